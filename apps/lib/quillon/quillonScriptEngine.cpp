// The script engine's run: its state, reading lines and tokens, variables,
// looking commands up and stepping them through their states, opening the
// target and posting the one result on the caller's job. The command handlers
// are in quillonScriptEngineCmd.cpp.
#include "apps/lib/quillon/quillonScriptEngine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonDiscover.h"
#include "apps/lib/quillon/quillonGuest.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonScriptEngineInt.h"
#include "apps/lib/quillon/quillonTeam.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMPower.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"

// Script object properties.
enum {
  QUILLON_SCRIPT_PROP_LANGUAGE = 51000,
  QUILLON_SCRIPT_PROP_INTERPRETER = 51001,
  QUILLON_SCRIPT_PROP_CODE = 51002,
};

// Power-state bits.
#define QUILLON_SCRIPT_VM_ON_BITS 0xc
#define QUILLON_SCRIPT_TEAM_ON_BIT 0x8
// VMs and teams report power through different properties, so IsPoweredOn pairs each property with
// its own mask. A VM counts as on when either bit of 0xc is set, a team only when 0x8 is.
#define QUILLON_SCRIPT_PROP_VM_POWER 60029
#define QUILLON_SCRIPT_PROP_TEAM_POWER 61003

// --- The engine -------------------------------------------------------------------

static char *QuillonScriptEngineCopy(const char *s) {
  // NULL becomes an empty string, so the variable table holds no NULL entries and can be compared
  // and freed without checks.
  return Util_SafeStrdup(s != NULL ? s : "");
}

// Builds an engine with its own copies of the strings, its own inner job and references to the
// caller's job and the host. On failure the engine is already destroyed, *out is untouched and the
// caller's job is not completed; RunArgs and RunScript do that themselves.
QuillonErrorCode QuillonScriptEngine_Create(QuillonHandle callerJob, uint32 echoFlags,
                                            const char *programPath, int32 varCount, char **names,
                                            char **values, QuillonScriptEngine **out) {
  QuillonScriptEngine *e = new QuillonScriptEngine();
  e->echoFlags = echoFlags;
  e->lineNumber = 1;
  e->programPath = programPath != NULL ? Util_SafeStrdup(programPath) : NULL;
  e->varCount = 0;
  if (varCount > 0) {
    e->varNames = static_cast<char **>(Util_SafeCalloc((size_t)varCount, sizeof(char *)));
    e->varValues = static_cast<char **>(Util_SafeCalloc((size_t)varCount, sizeof(char *)));
    for (int32 i = 0; i < varCount; i++) {
      e->varNames[i] = QuillonScriptEngineCopy(names != NULL ? names[i] : NULL);
      e->varValues[i] = QuillonScriptEngineCopy(values != NULL ? values[i] : NULL);
    }
    // The count is set only once both arrays are filled, because Destroy and the lookups trust it
    // for the number of valid entries.
    e->varCount = varCount;
  }
  QuillonErrorCode err = QuillonJob_Create(&e->innerJob);
  if (err != QUILLON_OK) {
    // A zero handle makes Destroy skip removing a callback that was not yet added.
    e->innerJob = 0;
    QuillonScriptEngine_Destroy(e);
    return err;
  }
  // The engine keeps this reference until Destroy, so the job outlives every step of the run.
  QuillonHandle_AddRef(callerJob);
  e->callerJob = callerJob;
  e->host = Quillon_GetHostHandle();
  // Completions of the inner job come back through this callback and drive Step. Destroy must
  // remove it with the same function and client data before the engine is freed.
  QuillonHandle_AddEventCallback(e->innerJob, QUILLON_EVENT_JOB_COMPLETED,
                                 QuillonScriptEngine_OnJobDone, e);
  *out = e;
  return QUILLON_OK;
}

// Tokens of an argument run are separate copies and are freed here; tokens of a script line point
// into e->text and must not be. The flag must still describe the old tokens when this is called.
static void QuillonScriptEngineDropTokens(QuillonScriptEngine *e) {
  if (e->tokensOwned) {
    for (int32 i = 0; i < e->tokenCount; i++) {
      free(e->tokens[i]);
    }
  }
  e->tokenCount = 0;
}

void QuillonScriptEngine_Destroy(QuillonScriptEngine *e) {
  if (e == NULL) {
    return;
  }
  {
    // Whoever posted the results lets go of the engine first.
    std::lock_guard<std::recursive_mutex> hold(e->mutex);
  }
  if (e->innerJob != 0) {
    // The callback goes before anything it uses is released, since it is handed the raw engine
    // pointer.
    QuillonHandle_RemoveEventCallback(e->innerJob, QUILLON_EVENT_JOB_COMPLETED,
                                      QuillonScriptEngine_OnJobDone, e);
    Quillon_ReleaseHandle(e->innerJob);
  }
  Quillon_ReleaseHandle(e->target);
  Quillon_ReleaseHandle(e->callerJob);
  Quillon_ReleaseHandle(e->host);
  QuillonScriptEngineDropTokens(e);
  for (int32 i = 0; i < e->varCount; i++) {
    free(e->varNames[i]);
    free(e->varValues[i]);
  }
  free(e->varNames);
  free(e->varValues);
  free(e->text);
  free(e->programPath);
  free(e->targetName);
  free(e->message);
  delete e;
}

// The engine goes once the results are posted, on the poll loop, after the
// entry that posted them has let go of it.
static void QuillonScriptEngineDestroyOp(QuillonAsyncOp *op) {
  QuillonScriptEngine_Destroy(static_cast<QuillonScriptEngine *>(op->target));
  QuillonAsyncOp_Finish(QUILLON_OK, op);
}

// Destruction is queued rather than done in place because the callers up the stack still use the
// engine after the results are posted: NextLine reads nextLinePending, and the entry point unlocks
// the mutex.
static void QuillonScriptEngineQueueDestroy(QuillonScriptEngine *e) {
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_DEFERRED, QuillonScriptEngineDestroyOp, NULL,
                                            0, 0);
  op->target = e;
  QuillonAsyncOp_Queue(op);
}

// --- Variables --------------------------------------------------------------------

const char *QuillonScriptEngine_GetVariable(QuillonScriptEngine *e, const char *name) {
  // Names match without regard to case. The returned pointer belongs to the table and stays good
  // only until that variable is set again or the engine goes; NULL means not set, which differs
  // from an empty value.
  for (int32 i = 0; name != NULL && i < e->varCount; i++) {
    if (strcasecmp(e->varNames[i], name) == 0) {
      return e->varValues[i];
    }
  }
  return NULL;
}

// Replaces the value of an existing name, keeping its first spelling, or appends a new pair. The
// old value is freed before the new one is copied, so value must not be the pointer GetVariable
// returned for the same name.
void QuillonScriptEngine_SetVariable(QuillonScriptEngine *e, const char *name, const char *value) {
  for (int32 i = 0; i < e->varCount; i++) {
    if (strcasecmp(e->varNames[i], name) == 0) {
      free(e->varValues[i]);
      e->varValues[i] = QuillonScriptEngineCopy(value);
      return;
    }
  }
  // Both arrays grow by one slot, and varCount goes up only after the slot is filled.
  size_t n = (size_t)e->varCount + 1;
  e->varNames = static_cast<char **>(realloc(e->varNames, n * sizeof(char *)));
  e->varValues = static_cast<char **>(realloc(e->varValues, n * sizeof(char *)));
  if (e->varNames == NULL || e->varValues == NULL) {
    UtilAllocFailed(-1, __FILE__, __LINE__);
  }
  e->varNames[e->varCount] = QuillonScriptEngineCopy(name);
  e->varValues[e->varCount] = QuillonScriptEngineCopy(value);
  e->varCount++;
}

// Returns a new string, which the caller frees, with each %name% replaced by its value. With name
// set to "vm1", "a%name%b" gives "avm1b". An unknown name and "%%" both give nothing, and inserted
// values are not scanned again in the same call.
char *QuillonScriptEngine_ExpandVariables(QuillonScriptEngine *e, const char *text) {
  if (text == NULL) {
    return NULL;
  }
  std::string out;
  const char *p = text;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char *name = p + 1;
    const char *close = strchr(name, '%');
    // Without a closing percent sign the rest of the text is the name: "50%x" looks up "x" and
    // gives "50" when that is not set.
    std::string key(name, close != NULL ? (size_t)(close - name) : strlen(name));
    const char *value = key.empty() ? NULL : QuillonScriptEngine_GetVariable(e, key.c_str());
    if (value != NULL) {
      out += value;
    }
    p = close != NULL ? close + 1 : name + key.size();
  }
  return Util_SafeStrdup(out.c_str());
}

// Numbers start at 1, which is the command name, so 2 is the first argument. The result is an
// expanded copy that the caller frees; a number out of range gives NULL.
char *QuillonScriptEngine_Token(QuillonScriptEngine *e, int32 number) {
  if (number < 1 || number > e->tokenCount) {
    return NULL;
  }
  return QuillonScriptEngine_ExpandVariables(e, e->tokens[number - 1]);
}

// --- Lines and tokens -------------------------------------------------------------

int32 QuillonScriptEngine_SplitTokens(char *line, char **tokens) {
  // Splits in place: ends are overwritten with '\0' and the tokens point into line, so line must
  // outlive them. The line copy "a b" c # x gives three tokens: copy, a b and c. Anything past
  // QUILLON_SCRIPT_MAX_TOKENS is dropped without an error.
  int32 n = 0;
  char *p = line;
  while (n < QUILLON_SCRIPT_MAX_TOKENS) {
    while (*p == ' ' || *p == '\t') {
      p++;
    }
    // A # starts a comment only where a token could begin, so a#b stays one token.
    if (*p == '\0' || *p == '#') {
      break;
    }
    // A quote counts only at the start of a token. An empty pair gives an empty token, an unclosed
    // quote takes the rest of the line, and text right after the closing quote begins a new token.
    if (*p == '"') {
      p++;
      tokens[n++] = p;
      char *close = strchr(p, '"');
      if (close == NULL) {
        break;
      }
      *close = '\0';
      p = close + 1;
      continue;
    }
    tokens[n++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') {
      p++;
    }
    if (*p == '\0') {
      break;
    }
    *p++ = '\0';
  }
  return n;
}

static Bool QuillonScriptEngineIsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// A CR LF or LF CR pair is one line end.
static char *QuillonScriptEnginePastLineEnd(QuillonScriptEngine *e, char *p, char first) {
  // first is the line-end character already passed. Only a different one completes a pair, so two
  // LF in a row remain two line ends and the line count stays right.
  if (p < e->textEnd && QuillonScriptEngineIsLineEnd(*p) && *p != first) {
    p++;
  }
  return p;
}

// Skips blanks, empty lines and comments, counting their line ends, then cuts out the next command
// line and splits it. Returns FALSE when only such filler was left.
Bool QuillonScriptEngine_ReadLine(QuillonScriptEngine *e) {
  char *p = e->pos;
  while (p < e->textEnd) {
    char c = *p;
    if (c == ' ' || c == '\t') {
      p++;
    } else if (QuillonScriptEngineIsLineEnd(c)) {
      p = QuillonScriptEnginePastLineEnd(e, p + 1, c);
      e->lineNumber++;
    } else if (c == '#') {
      // Stops on the line end without passing it, so the branch above counts it.
      while (p < e->textEnd && !QuillonScriptEngineIsLineEnd(*p)) {
        p++;
      }
    } else {
      break;
    }
  }
  e->pos = p;
  if (p >= e->textEnd) {
    return FALSE;
  }
  char *end = p;
  while (end < e->textEnd && !QuillonScriptEngineIsLineEnd(*end)) {
    end++;
  }
  // The end and its character are saved because the '\0' below destroys the character, and
  // SkipLineEnd needs it to recognise a two-character line end.
  e->lineEnd = end;
  e->lineEndChar = *end; // the string end at the end of the text
  *end = '\0';
  // Must come before tokensOwned is cleared, as that flag decides whether the old tokens are
  // freed.
  QuillonScriptEngineDropTokens(e);
  e->tokensOwned = FALSE;
  e->tokenCount = QuillonScriptEngine_SplitTokens(p, e->tokens);
  return TRUE;
}

// Moves past the end of the line just run and tells whether text is left. A last line without a
// line end gives FALSE, which lets Finish post the results.
Bool QuillonScriptEngine_SkipLineEnd(QuillonScriptEngine *e) {
  char *p = e->lineEnd;
  if (p == NULL || p >= e->textEnd) {
    return FALSE;
  }
  // The character at lineEnd is now '\0', so the saved one is passed on. For CR LF it is CR, the
  // LF after it differs, and both are skipped.
  p = QuillonScriptEnginePastLineEnd(e, p + 1, e->lineEndChar);
  e->pos = p;
  return p < e->textEnd;
}

// Accepts plain digits only and returns -1 for NULL, an empty string, a sign, a blank or a unit:
// "12" gives 12, while "12s" and "+5" give -1.
int32 QuillonScriptEngine_ParseSeconds(const char *text) {
  if (text == NULL || *text < '0' || *text > '9') {
    return -1;
  }
  int32 seconds = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      return -1;
    }
    seconds = seconds * 10 + (*p - '0');
    // Tested after each digit, so a long run of digits is refused as soon as it passes the limit
    // instead of being added up to its end.
    if (seconds > QUILLON_SCRIPT_MAX_SLEEP_SECONDS) {
      return -1;
    }
  }
  return seconds;
}

// --- Running ----------------------------------------------------------------------

static void QuillonScriptEngineReadNextLine(QuillonScriptEngine *e) {
  // Running out of lines is success, so a script that is empty or holds only comments ends with
  // QUILLON_OK.
  if (!QuillonScriptEngine_ReadLine(e)) {
    QuillonScriptEngine_PostResults(e, QUILLON_OK);
    return;
  }
  QuillonScriptEngine_Lookup(e);
}

// Keeps the stack flat. A command that finishes at once calls Finish, which calls back in here;
// the nested call only sets the flag, and the outer loop reads the next line. A command that waits
// on the inner job leaves the flag clear, the loop ends, and OnJobDone resumes the run later.
void QuillonScriptEngine_NextLine(QuillonScriptEngine *e) {
  if (e->readingLines) {
    e->nextLinePending = TRUE;
    return;
  }
  e->readingLines = TRUE;
  do {
    // Cleared before the read, because the command started by the read may set it again.
    e->nextLinePending = FALSE;
    QuillonScriptEngineReadNextLine(e);
  } while (e->nextLinePending);
  e->readingLines = FALSE;
}

const QuillonScriptCommand *QuillonScriptEngine_FindCommand(const char *name) {
  for (int32 i = 0; name != NULL && i < quillonScriptCommandCount; i++) {
    if (strcasecmp(quillonScriptCommandTable[i].name, name) == 0) {
      return &quillonScriptCommandTable[i];
    }
  }
  return NULL;
}

void QuillonScriptEngine_Echo(QuillonScriptEngine *e) {
  // Both bits are needed. The tokens are printed as written, before variables are expanded, so
  // %name% appears literally.
  if ((e->echoFlags & QUILLON_SCRIPT_ECHO) && (e->echoFlags & QUILLON_SCRIPT_ECHO_TOKENS)) {
    for (int32 i = 0; i < e->tokenCount; i++) {
      printf("%s ", e->tokens[i]);
    }
  }
}

void QuillonScriptEngine_Lookup(QuillonScriptEngine *e) {
  // An argument run with nothing after the program path ends here. A script line from ReadLine
  // starts with a character that is neither blank nor #, so it has at least one token.
  if (e->tokenCount == 0) {
    QuillonScriptEngine_Fail(e, QUILLON_UNRECOGNIZED_COMMAND, "No command provided");
    return;
  }
  QuillonScriptEngine_Echo(e);
  // The command name is looked up unexpanded; variables work in arguments only.
  const QuillonScriptCommand *command = QuillonScriptEngine_FindCommand(e->tokens[0]);
  if (command == NULL) {
    QuillonScriptEngine_Fail(e, QUILLON_UNRECOGNIZED_COMMAND, "Unrecognized command: %s",
                             e->tokens[0]);
    return;
  }
  e->command = command;
  e->handler = command->handler;
  e->state = QUILLON_SCRIPT_STATE_NEW;
  QuillonScriptEngine_Step(e);
}

// Moves the current command on by one state. It goes from NEW through OPENING and the wait for
// tools, where the command's flags ask for them, to READY, from which the handler is called.
// Lookup enters with NEW; later calls come from OnJobDone, or from OpenTarget for a team.
void QuillonScriptEngine_Step(QuillonScriptEngine *e) {
  switch (e->state) {
  case QUILLON_SCRIPT_STATE_NEW:
    // minTokens counts the command name too, so a command with one required argument has 2.
    if (e->tokenCount < e->command->minTokens) {
      QuillonScriptEngine_Fail(
          e, QUILLON_INVALID_ARG,
          "Not enough arguments. Command: %s. Num args required %d. Num args provided: %d",
          e->tokens[0], e->command->minTokens, e->tokenCount);
      return;
    }
    if (e->command->flags & QUILLON_SCRIPT_HAS_TARGET) {
      // The state must change before the open starts, because OpenTarget calls Step itself for a
      // team and would otherwise land in NEW again.
      e->state = QUILLON_SCRIPT_STATE_OPENING;
      char *name = QuillonScriptEngine_Token(e, 2);
      QuillonScriptEngine_OpenTarget(e, name);
      free(name);
      return;
    }
    e->state = QUILLON_SCRIPT_STATE_READY;
    e->handler(e);
    return;
  case QUILLON_SCRIPT_STATE_OPENING: {
    QuillonErrorCode err = QuillonScriptEngine_GetTarget(e);
    if (err != QUILLON_OK) {
      QuillonScriptEngine_Fail(e, err, "Cannot open VM: %s",
                               e->targetName != NULL ? e->targetName : "");
      return;
    }
    if (e->command->flags & QUILLON_SCRIPT_WAITS_FOR_TOOLS) {
      e->state = QUILLON_SCRIPT_STATE_WAITING_FOR_TOOLS;
      // One inner job serves all steps in turn, so it is reset before each use. GetTarget has
      // already taken the opened handle from it.
      QuillonJob_Reset(e->innerJob);
      QuillonVM_WaitForTools(e->target, QUILLON_SCRIPT_TOOLS_WAIT_SECONDS, e->innerJob);
      return;
    }
    e->state = QUILLON_SCRIPT_STATE_READY;
    e->handler(e);
    return;
  }
  case QUILLON_SCRIPT_STATE_WAITING_FOR_TOOLS:
    // No error check is needed here: OnJobDone ends the run on a failed job and calls Step only
    // after success.
    e->state = QUILLON_SCRIPT_STATE_READY;
    e->handler(e);
    return;
  default:
    // From READY on, the handler steers itself: each further completion of the inner job calls it
    // again, and it tells its own stages apart by e->state.
    e->handler(e);
    return;
  }
}

static Bool QuillonScriptEngineEndsWith(const char *path, const char *suffix) {
  size_t n = strlen(path);
  size_t m = strlen(suffix);
  // The length test comes first, so a path shorter than the suffix does not make the pointer start
  // before the string.
  return n >= m && strcasecmp(path + n - m, suffix) == 0;
}

void QuillonScriptEngine_OpenTarget(QuillonScriptEngine *e, const char *name) {
  Quillon_ReleaseHandle(e->target);
  e->target = 0;
  // Clearing the type matters as much as clearing the handle: GetTarget takes a team type to mean
  // that the target is already set, and a leftover one from an earlier line would make it ignore
  // the inner job.
  e->targetType = QUILLON_HANDLETYPE_NONE;
  free(e->targetName);
  e->targetName = QuillonScriptEngine_ExpandVariables(e, name);
  if (e->targetName == NULL || e->targetName[0] == '\0') {
    QuillonScriptEngine_Fail(e, QUILLON_FILE_NOT_FOUND, "No VM name provided");
    return;
  }
  // Names from the command line are made into full paths; names in a script are used as written.
  char *path = e->argumentMode ? File_FullPath(e->targetName) : Util_SafeStrdup(e->targetName);
  if (path == NULL) {
    QuillonScriptEngine_Fail(e, QUILLON_FILE_NOT_FOUND, "Cannot open VM: %s", e->targetName);
    return;
  }
  uint32 flags = e->command->openFlags | QUILLON_VMOPEN_UNATTENDED;
  // The suffix, in any case, picks the way to open. The two kinds of VM file go into different
  // path arguments and finish through the inner job, so Step continues from OnJobDone.
  if (QuillonScriptEngineEndsWith(path, ".rux") || QuillonScriptEngineEndsWith(path, ".cfg")) {
    QuillonJob_Reset(e->innerJob);
    QuillonVM_Open(e->host, NULL, path, flags, NULL, e->innerJob);
  } else if (QuillonScriptEngineEndsWith(path, ".ruxf")) {
    QuillonJob_Reset(e->innerJob);
    QuillonVM_Open(e->host, path, NULL, flags, NULL, e->innerJob);
  } else if (QuillonScriptEngineEndsWith(path, ".vmtm")) {
    QuillonHandle team = 0;
    // A team is opened with the wait flag and its handle is there on return. No job completion
    // will follow, so the target is stored and Step is called directly.
    QuillonErrorCode err = QuillonVMTeam_Open(e->host, path, flags | QUILLON_VMTEAMOPEN_WAIT,
                                              &team);
    if (err != QUILLON_OK) {
      QuillonScriptEngine_Fail(e, err, "Cannot open VMTeam: %s", path);
    } else {
      e->target = team;
      e->targetType = QUILLON_HANDLETYPE_VMTEAM;
      QuillonScriptEngine_Step(e);
    }
  } else {
    QuillonScriptEngine_Fail(e, QUILLON_FILE_NOT_FOUND, "Cannot open VM: %s", path);
  }
  free(path);
}

// Takes over the result of the open and checks that the command can use it. For a VM the handle
// comes from the inner job; for a team OpenTarget has stored it already.
QuillonErrorCode QuillonScriptEngine_GetTarget(QuillonScriptEngine *e) {
  if (e->targetType != QUILLON_HANDLETYPE_VMTEAM) {
    QuillonErrorCode err = QuillonJob_GetError(e->innerJob);
    if (err != QUILLON_OK) {
      return err;
    }
    QuillonHandle vm = 0;
    err = QuillonHandle_GetProperties(e->innerJob, QUILLON_PROP_JOB_OPENED_HANDLE, &vm, 0);
    if (err != QUILLON_OK || vm == 0) {
      // A job that succeeded but holds no handle still counts as a failure, so the handler is not
      // run with a zero target.
      return err != QUILLON_OK ? err : QUILLON_FAIL;
    }
    e->target = vm;
  }
  e->targetType = QuillonHandle_GetType(e->target);
  // Only VMs are tested; a team passes. A config path that cannot be read counts as not running.
  if (e->targetType == QUILLON_HANDLETYPE_VM &&
      (e->command->flags & QUILLON_SCRIPT_NEEDS_RUNNING)) {
    char *cfg = NULL;
    Bool running = QuillonHandle_GetPathProperty(e->target, QUILLON_PROP_VM_CONFIG_PATH, &cfg) ==
                       QUILLON_OK &&
                   cfg != NULL && QuillonVM_IsRunning(cfg);
    free(cfg);
    if (!running) {
      return QUILLON_VM_NOT_RUNNING;
    }
  }
  return QUILLON_OK;
}

// A property that cannot be read, or a target that is neither a VM nor a team, gives FALSE, so
// FALSE does not prove that the target is off.
Bool QuillonScriptEngine_IsPoweredOn(QuillonScriptEngine *e) {
  int32 power = 0;
  if (e->targetType == QUILLON_HANDLETYPE_VM) {
    return QuillonHandle_GetProperties(e->target, QUILLON_SCRIPT_PROP_VM_POWER, &power, 0) ==
               QUILLON_OK &&
           (power & QUILLON_SCRIPT_VM_ON_BITS) != 0;
  }
  if (e->targetType == QUILLON_HANDLETYPE_VMTEAM) {
    return QuillonHandle_GetProperties(e->target, QUILLON_SCRIPT_PROP_TEAM_POWER, &power, 0) ==
               QUILLON_OK &&
           (power & QUILLON_SCRIPT_TEAM_ON_BIT) != 0;
  }
  return FALSE;
}

void QuillonScriptEngine_OnJobDone(QuillonHandle, int32, QuillonHandle, void *clientData) {
  QuillonScriptEngine *e = static_cast<QuillonScriptEngine *>(clientData);
  // The mutex is recursive, so a thread already inside the engine can take it again; other threads
  // wait until the current step is over.
  std::lock_guard<std::recursive_mutex> hold(e->mutex);
  // Once the results are posted the engine only waits for its queued destruction, so a late
  // completion must not start another step.
  if (e->done) {
    return;
  }
  QuillonErrorCode err = QuillonJob_GetError(e->innerJob);
  if (err != QUILLON_OK) {
    char *text = Quillon_GetErrorText(err);
    QuillonScriptEngine_Fail(e, err, "Command failed: %s", text != NULL ? text : "");
    free(text);
    return;
  }
  QuillonScriptEngine_Step(e);
}

void QuillonScriptEngine_Fail(QuillonScriptEngine *e, QuillonErrorCode error, const char *fmt,
                              ...) {
  char text[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // The old message is freed only after formatting, so it may itself be among the arguments. Text
  // beyond 4095 characters is cut.
  free(e->message);
  e->message = Util_SafeStrdup(text);
  QuillonScriptEngine_Finish(e, error);
}

// Where a command ends, in success or failure. Success in a script with text left goes on to the
// next line; anything else posts the results, so the first failing command stops the script.
void QuillonScriptEngine_Finish(QuillonScriptEngine *e, QuillonErrorCode error) {
  if (e->done) {
    return;
  }
  // For a failed upgradevm the target's own upgrade message, when it has one, replaces the general
  // text.
  if (error != QUILLON_OK && e->command != NULL && strcasecmp(e->command->name, "upgradevm") == 0 &&
      e->target != 0) {
    char *upgrade = NULL;
    if (QuillonHandle_GetProperties(e->target, QUILLON_PROP_VM_UPGRADE_MESSAGE, &upgrade, 0) ==
            QUILLON_OK &&
        upgrade != NULL) {
      std::string text = std::string("Command failed: ") + upgrade + "\n";
      free(e->message);
      e->message = Util_SafeStrdup(text.c_str());
    }
    free(upgrade);
  }
  if (error == QUILLON_OK && !e->argumentMode && QuillonScriptEngine_SkipLineEnd(e)) {
    // Counts the line end just passed, so a failure in the next command is reported with its own
    // line number.
    e->lineNumber++;
    QuillonScriptEngine_NextLine(e);
    return;
  }
  QuillonScriptEngine_PostResults(e, error);
}

static void QuillonScriptEnginePost(QuillonScriptEngine *e, QuillonErrorCode error,
                                    Bool withDetail) {
  if (e->done) {
    return;
  }
  // Set before anything is posted, so a nested or later call returns at once and the caller's job
  // gets one result.
  e->done = TRUE;
  QuillonHandle job = e->callerJob;
  QuillonJob_AddResult(job, 0, error);
  // Line number and message are left out when the script failed before any line of it ran.
  if (error != QUILLON_OK && withDetail) {
    QuillonJob_SetResultInt(job, QUILLON_PROP_JOB_SCRIPT_LINE, e->lineNumber);
    if (e->message != NULL) {
      QuillonJob_SetResultString(job, QUILLON_PROP_JOB_ERROR_TEXT, e->message);
    }
  }
  QuillonJob_SetResultInt(job, QUILLON_PROP_JOB_ERROR, error);
  QuillonJob_SetResultInt(job, QUILLON_PROP_JOB_SCRIPT_CODE, 0);
  // Lists gathered by the commands sit on the inner job, which Destroy releases, so they are
  // copied to the caller's job first.
  QuillonJob_CopyResultList(e->innerJob, QUILLON_PROP_JOB_RUNNING_VMS, job);
  QuillonJob_CopyResultList(e->innerJob, QUILLON_PROP_JOB_SNAPSHOT_NAMES, job);
  QuillonJob_CopyResultList(e->innerJob, QUILLON_PROP_VM_UPGRADE_MESSAGE, job);
  // Queued before OpDone, yet the job stays valid for that call: RunArgs, RunScript and OnJobDone
  // hold the mutex, which Destroy must take before it releases the engine's reference.
  QuillonScriptEngineQueueDestroy(e);
  QuillonJob_OpDone(job);
}

void QuillonScriptEngine_PostResults(QuillonScriptEngine *e, QuillonErrorCode error) {
  QuillonScriptEnginePost(e, error, TRUE);
}

// --- Starting a run ---------------------------------------------------------------

void QuillonScriptEngine_RunArgs(int argc, char **argv, uint32 echoFlags, int32 varCount,
                                 char **names, char **values, QuillonHandle job) {
  QuillonScriptEngine *e = NULL;
  QuillonErrorCode err = QuillonScriptEngine_Create(job, echoFlags, argc > 0 ? argv[0] : NULL,
                                                    varCount, names, values, &e);
  if (err != QUILLON_OK) {
    // There is no engine to post through, so the caller's job is completed directly.
    QuillonJob_Complete(job, 0, err);
    return;
  }
  // Held for the whole synchronous part, so a completion on another thread cannot step the engine
  // while it is still being set up.
  std::lock_guard<std::recursive_mutex> hold(e->mutex);
  e->argumentMode = TRUE;
  e->tokensOwned = TRUE;
  // argv[0] is the program path and not a token, hence the one extra. The test must come before
  // the copy loop, which has no bound of its own.
  if (argc > QUILLON_SCRIPT_MAX_TOKENS + 1) {
    QuillonScriptEngine_Fail(e, QUILLON_INVALID_ARG, "Too many arguments");
    return;
  }
  for (int i = 1; i < argc; i++) {
    e->tokens[e->tokenCount++] = Util_SafeStrdup(argv[i]);
  }
  QuillonScriptEngine_Lookup(e);
}

void QuillonScriptEngine_RunScript(QuillonHandle script, uint32 echoFlags, const char *programPath,
                                   int32 varCount, char **names, char **values, QuillonHandle job) {
  QuillonScriptEngine *e = NULL;
  QuillonErrorCode err = QuillonScriptEngine_Create(job, echoFlags, programPath, varCount, names,
                                                    values, &e);
  if (err != QUILLON_OK) {
    QuillonJob_Complete(job, 0, err);
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(e->mutex);
  char *code = NULL;
  err = QuillonHandle_GetProperties(script, QUILLON_SCRIPT_PROP_CODE, &code, 0);
  if (err != QUILLON_OK) {
    free(code);
    QuillonScriptEnginePost(e, err, FALSE);
    return;
  }
  char *language = NULL;
  char *interpreter = NULL;
  // Only a language that is readable, not empty and other than kandor is refused; a script without
  // one runs.
  Bool wrongLanguage = QuillonHandle_GetProperties(script, QUILLON_SCRIPT_PROP_LANGUAGE, &language,
                                                   0) == QUILLON_OK &&
                       language != NULL && language[0] != '\0' &&
                       strcasecmp(language, "kandor") != 0;
  QuillonHandle_GetProperties(script, QUILLON_SCRIPT_PROP_INTERPRETER, &interpreter, 0);
  free(language);
  free(interpreter);
  if (wrongLanguage) {
    free(code);
    QuillonScriptEnginePost(e, QUILLON_SCRIPT_WRONG_LANGUAGE, FALSE);
    return;
  }
  // The engine takes over the buffer and frees it in Destroy. It must be writable, as lines and
  // tokens are cut by writing '\0' into it.
  e->text = code != NULL ? code : Util_SafeStrdup("");
  // Measured once, before the first line is cut; a later strlen would stop at the first '\0'
  // written into the text.
  e->textEnd = e->text + strlen(e->text);
  e->pos = e->text;
  e->lineNumber = 1;
  QuillonScriptEngine_NextLine(e);
}
