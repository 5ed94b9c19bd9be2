// The tool's run: the command line read, the library started, the command or
// script handed to the script engine, its one result awaited and printed, the
// library stopped. Every failure prints one "Error:" line.
#include "apps/kandor/kandor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonScript.h"
#include "apps/lib/quillon/quillonScriptEngine.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"

#define KANDOR_TOOL "kandor"

// Used as a printf format with one argument, the tool's name, for the single %s in the first line.
// A literal percent sign added to this text must be written as %%. The examples spell the name
// out, so changing KANDOR_TOOL does not change them.
static const char kandorUsage[] =
    "Usage: %s COMMAND [PARAMETERS]\n"
    "\n"
    "COMMAND          PARAMETERS                  DESCRIPTION\n"
    "list                                         List all running VMs\n"
    "start            Path to rux or vmtm file    Start a VM or Team\n"
    "stop             Path to rux or vmtm file    Stop a VM or Team\n"
    "reset            Path to rux or vmtm file    Reset a VM or Team\n"
    "suspend          Path to rux or vmtm file    Suspend a VM or Team\n"
    "upgradevm        Path to rux file            Upgrade VM file format, virtual hw\n"
    "installtools     Path to rux file            Install Tools in Guest OS\n"
    "listSnapshots    Path to rux file            List all snapshots in a VM\n"
    "snapshot         Path to rux file            Create a snapshot of a VM\n"
    "                 Snapshot name\n"
    "deleteSnapshot   Path to rux file            Remove a snapshot from a VM\n"
    "                 Snapshot name\n"
    "revertToSnapshot Path to rux file            Set VM state to a snapshot\n"
    "                 Snapshot name\n"
    "\n"
    "\n"
    "Examples:\n"
    "  kandor list\n"
    "  kandor reset myteam.vmtm\n"
    "  kandor upgradevm w2k.rux\n"
    "\n";

// Does not return: it ends the process with status 1. KandorMain relies on that, since it reads
// argv[1], and argv[2] for a script, right after its argument count checks.
void KandorUsage(void) {
  printf("%s version %s\n\n", KANDOR_TOOL, KANDOR_VERSION_TEXT);
  printf(kandorUsage, KANDOR_TOOL);
  fflush(stdout);
  exit(1);
}

// Only the two-character prefix decides, in either case, so every argument that starts with -d or
// -D counts as a define, wherever it stands.
static Bool KandorIsDefine(const char *arg) {
  return arg != NULL && arg[0] == '-' && (arg[1] == 'd' || arg[1] == 'D');
}

// Works in two passes: the first counts the defines so that both arrays can be allocated at their
// exact size, the second fills them in step, so names[i] belongs to values[i]. With no defines the
// count is 0 and both arrays stay NULL. The caller owns the result and hands it to
// KandorFreeDefines.
void KandorCollectDefines(int argc, char **argv, int32 *count, char ***names, char ***values) {
  *count = 0;
  *names = NULL;
  *values = NULL;
  int32 n = 0;
  for (int i = 0; i < argc; i++) {
    n += KandorIsDefine(argv[i]) ? 1 : 0;
  }
  if (n == 0) {
    return;
  }
  char **nameArray = static_cast<char **>(Util_SafeCalloc((size_t)n, sizeof(char *)));
  char **valueArray = static_cast<char **>(Util_SafeCalloc((size_t)n, sizeof(char *)));
  int32 at = 0;
  for (int i = 0; i < argc; i++) {
    if (!KandorIsDefine(argv[i])) {
      continue;
    }
    // Splits at the first equals sign, so -Dopt=a=b gives the name opt and the value a=b. Without
    // an equals sign, as in -Dopt, the value is an empty string, not NULL.
    char *name = Util_SafeStrdup(argv[i] + 2);
    char *equals = strchr(name, '=');
    const char *value = "";
    if (equals != NULL) {
      *equals = '\0';
      value = equals + 1;
    }
    char *copy;
    // A closing quote is dropped only when there was an opening one: "a b" becomes a b, while a"
    // stays as it is. A value of one lone quote leaves an empty copy, and the length test keeps
    // the index from going below zero.
    if (value[0] == '"') {
      copy = Util_SafeStrdup(value + 1);
      size_t len = strlen(copy);
      if (len > 0 && copy[len - 1] == '"') {
        copy[len - 1] = '\0';
      }
    } else {
      copy = Util_SafeStrdup(value);
    }
    nameArray[at] = Util_SafeStrdup(name);
    valueArray[at] = copy;
    at++;
    // value may point into name, so name can be freed only after the copy has been made.
    free(name);
  }
  *count = at;
  *names = nameArray;
  *values = valueArray;
}

void KandorFreeDefines(int32 count, char **names, char **values) {
  for (int32 i = 0; i < count; i++) {
    free(names[i]);
    free(values[i]);
  }
  free(names);
  free(values);
}

// The heading gives the engine's count, even when it is 0. An entry whose text cannot be fetched
// is skipped, so fewer lines than that may follow.
void KandorPrintResults(QuillonHandle job, int32 id, const char *label) {
  int32 count = QuillonJob_GetResultListCount(job, id);
  printf("%s: %d\n", label, count);
  for (int32 i = 0; i < count; i++) {
    char *text = NULL;
    if (QuillonJob_GetResultListString(job, id, i, &text) == QUILLON_OK && text != NULL) {
      puts(text);
    }
    free(text);
  }
}

// The returned code covers only finding and opening the script. QUILLON_OK means it was handed to
// the engine; how the script itself ended is learned from the job, which KandorMain waits on
// afterwards.
QuillonErrorCode KandorRunScriptFile(int argc, char **argv, Bool scriptWord, QuillonHandle host,
                                     QuillonHandle job) {
  char *path = File_FullPath(argv[scriptWord ? 2 : 1]);
  if (path == NULL) {
    return QUILLON_FILE_NOT_FOUND;
  }
  QuillonHandle script = 0;
  QuillonErrorCode err = QuillonScript_Open(host, path, &script);
  free(path);
  if (err != QUILLON_OK) {
    return err;
  }
  int32 count = 0;
  char **names = NULL;
  char **values = NULL;
  KandorCollectDefines(argc, argv, &count, &names, &values);
  QuillonScriptEngine_RunScript(script, 0, argv[0], count, names, values, job);
  KandorFreeDefines(count, names, values);
  Quillon_ReleaseHandle(script);
  return QUILLON_OK;
}

// Takes the text from the last dot, so a.b.vmac gives .vmac. The result points into arg, or is an
// empty string when there is no dot, so callers can compare it without a NULL check.
static const char *KandorExtension(const char *arg) {
  const char *dot = strrchr(arg, '.');
  return dot != NULL ? dot : "";
}

// The error line: the engine's message, else the code's text.
static void KandorPrintError(QuillonHandle job, QuillonErrorCode err) {
  char *message = NULL;
  // A job of 0 means that there is no engine message to ask for, so the text of err is printed
  // instead.
  if (job != 0 &&
      QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_ERROR_TEXT, &message, 0) == QUILLON_OK &&
      message != NULL) {
    printf("Error: %s\n", message);
  } else {
    char *text = Quillon_GetErrorText(err);
    printf("Error: %s.\n", text != NULL ? text : "");
    free(text);
  }
  free(message);
}

// Control passes through one err value: each stage runs only if the earlier ones succeeded, and
// every path after the usage checks reaches the same cleanup at the end. A .vmac first argument or
// the word script runs a script file; anything else goes to the engine as a command, without being
// checked against the usage list.
int KandorMain(int argc, char **argv) {
  if (argc < 2) {
    KandorUsage();
  }
  const char *command = argv[1];
  const char *extension = KandorExtension(command);
  // With the word script the file is the second argument, hence the demand for three entries in
  // argv. Case is ignored, so SCRIPT works too.
  Bool scriptWord = strcasecmp(extension, ".vmac") != 0 && strcasecmp(command, "script") == 0;
  if (scriptWord && argc < 3) {
    KandorUsage();
  }
  QuillonHandle host = 0;
  QuillonHandle job = 0;
  int result = 0;
  QuillonErrorCode err = Quillon_Init(0, &host);
  if (err == QUILLON_OK) {
    Quillon_SetProgramPath(argv[0]);
    err = Quillon_CreateHandle(QUILLON_HANDLETYPE_JOB, &job);
    if (err != QUILLON_OK) {
      job = 0;
    }
  }
  if (err == QUILLON_OK) {
    if (strcasecmp(extension, ".vmac") == 0) {
      err = KandorRunScriptFile(argc, argv, FALSE, host, job);
    } else if (scriptWord) {
      err = KandorRunScriptFile(argc, argv, TRUE, host, job);
    } else {
      int32 count = 0;
      char **names = NULL;
      char **values = NULL;
      KandorCollectDefines(argc, argv, &count, &names, &values);
      // The engine gets the whole command line, with the defines still in it, and the same defines
      // again as separate pairs.
      QuillonScriptEngine_RunArgs(argc, argv, 0, count, names, values, job);
      KandorFreeDefines(count, names, values);
    }
    if (err == QUILLON_OK) {
      // The wait supplies the outcome of the command or script, and the result lists are read from
      // the job only after it.
      err = QuillonJob_Wait(job);
    } else {
      // Nothing ran: only the code's text.
      Quillon_ReleaseHandle(job);
      job = 0;
    }
  }
  if (err == QUILLON_OK) {
    // Only these three commands have results to print; any other command that succeeds prints
    // nothing here.
    if (strcasecmp(command, "list") == 0) {
      KandorPrintResults(job, QUILLON_PROP_JOB_RUNNING_VMS, "Total running VMs");
    } else if (strcasecmp(command, "listSnapshots") == 0) {
      KandorPrintResults(job, QUILLON_PROP_JOB_SNAPSHOT_NAMES, "Total snapshots");
    } else if (strcasecmp(command, "upgradevm") == 0) {
      KandorPrintResults(job, QUILLON_PROP_VM_UPGRADE_MESSAGE, "Upgrade VM results");
    }
  } else {
    KandorPrintError(job, err);
    result = -1;
  }
  fflush(stdout);
  // The job is released before the library is shut down through its host handle.
  Quillon_ReleaseHandle(job);
  if (host != 0) {
    Quillon_Exit(host);
  }
  return result;
}
