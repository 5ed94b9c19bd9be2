// The command line and operations of qorvex-tessel. Everything the user must
// read goes to standard output; diagnostics go to the log.
//
// Ctrl-C never leaves a half-made disk: while an operation runs, SIGINT is only
// noted; the progress callback then asks the disk library to cancel (which
// removes what a create or convert had written, and leaves a disk being grown
// or defragmented as it was), files that a failed create or convert left
// behind are removed, and the run ends with status 1. An operation without
// progress (rename) finishes first. An operation that has made a change it
// cannot take back runs to its end, and one that has finished reports its
// success whenever the signal came. Outside an operation the signal ends the
// run at once, as there is nothing to finish.
//
// Every operation that changes a disk owns it (DiskLibOwner) from before its
// first change until its last rename: a second operation on the same disk, in
// this or any program, is refused at once.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "apps/diskUtil/diskUtil.h"
#include "apps/diskUtil/diskUtilInt.h"
#include "lib/file/file.h"
#include "lib/file/pathUtil.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/string/str.h"
#include "lib/user/commonState.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/user/util.h"

// Turns one command line into one disk operation and an exit status. DiskUtilMain fills the
// options, opens the log, installs the signal handler and then calls a single create, convert,
// expand, defragment or rename function. These return a DiskLibError and print their own failure
// line; DiskUtilExplain then adds the reason, from a hint left by the operation or from the
// library's last failed file. Progress output, signal notes and error lines share progressOpen, so
// code that prints after progress may have run first calls DiskUtilEndProgress.
Bool diskUtilLogging = TRUE;
// Stays NULL until the options are parsed; the log gets a copy of the string, not this pointer.
char *diskUtilLogPath = NULL;

namespace {

// Option state of one run.
struct DiskUtilOptions {
  Bool create = FALSE;
  Bool convert = FALSE;
  Bool expand = FALSE;
  Bool defragment = FALSE;
  Bool rename = FALSE;
  // Counts occurrences, not distinct options: "-c -c" gives 2 and is refused just like "-c -d".
  int majorCount = 0;
  uint32 adapterType = DISKLIB_ADAPTER_UNKNOWN;
  // In sectors. Both -s and -x write it, the later one winning, and 0 counts as a missing size for
  // a create.
  uint64 capacity = 0;
  // Set by -n as well as -r, as a heap copy that DiskUtilMain frees at the end; NULL is what makes
  // DiskUtilCreateOrConvert create instead of convert.
  char *source = NULL;
  char *typeText = NULL;
  char *diskName = NULL;
};

// The last percentage printed; it starts at -1 so that 0% is printed too.
int lastPercent = -1;
// A progress line has been printed without its line break.
Bool progressOpen = FALSE;

// SIGINT while an operation runs is only noted here; see the top of the file.
volatile sig_atomic_t deferSignals = 0;
// Written by the signal handler and read by normal code, hence the type. It is not cleared again,
// so once a signal is noted each later progress callback also answers FALSE.
volatile sig_atomic_t pendingSignal = 0;
Bool signalAnnounced = FALSE;

// One row per disk type id of -t.
struct DiskUtilType {
  const char *id;
  uint32 createType;
  // A printf format that takes the target name as its one argument.
  const char *line;
};

// Rows are found by id, so their order does not matter. The createType also decides in
// DiskUtilCreateOrConvert whether the new disk gets a grain size (ids 0 and 1) or is allocated in
// full (ids 2 and 3).
const DiskUtilType diskUtilTypes[] = {
    {"2", DISKLIB_CREATETYPE_MONOLITHICFLAT, "Creating monolithic preallocated disk '%s'\n"},
    {"0", DISKLIB_CREATETYPE_MONOLITHICSPARSE, "Creating a monolithic growable disk '%s'\n"},
    {"1", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, "Creating a split disk '%s'\n"},
    {"3", DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, "Creating a split preallocated disk '%s'\n"},
};

DiskLibError Inval(void) {
  return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

// The format must take the name, the error text and the numeric code, in that order (%s, %s, %d).
// An open progress line is ended first so that the message does not continue it.
void PrintError(const char *fmt, const char *name, DiskLibError err) {
  DiskUtilEndProgress();
  printf(fmt, name, DiskLib_Err2String(err), (int)err);
}

// The hold point of a test run: QORVEX_TESSEL_TEST_HOLD holds "<point> <n>
// <notifyFd> <resumeFd>".
struct TestHold {
  std::string point;
  uint64 count = 0;
  int notifyFd = -1;
  int resumeFd = -1;
  // TRUE once the hold has happened, and also when no usable hold was given, so one test covers
  // both cases.
  Bool done = FALSE;
};

// The variable is parsed on the first call only. With "Create 50 3 4" the run stops at the first
// "Create" progress of 50% or more, writes to descriptor 3 and waits on descriptor 4. Unless all
// four fields can be read, the hold is marked done and never happens.
TestHold *TheTestHold(void) {
  static TestHold hold;
  static Bool read = FALSE;
  if (!read) {
    read = TRUE;
    const char *spec = getenv(DISKUTIL_TEST_HOLD_VAR);
    char point[64];
    unsigned long long count = 0;
    if (spec == NULL ||
        sscanf(spec, "%63s %llu %d %d", point, &count, &hold.notifyFd, &hold.resumeFd) != 4) {
      hold.done = TRUE;
    } else {
      hold.point = point;
      hold.count = count;
    }
  }
  return &hold;
}

// The text of a signal note, written with nothing but write(2) so that the
// handler may use it.
void WriteSignalNote(int sig) {
  // Scratch space for the longest note. Three digits, the full stop and the line break take the
  // five bytes after "signal ", the last of them the string's own terminator, which write does not
  // need.
  char text[] = "\nReceived signal   .\n";
  char *digits = text + sizeof "\nReceived signal " - 1;
  // Keeps the number to three digits at most, which is all that the buffer has room for.
  int n = sig < 0 ? 0 : sig % 1000;
  int len = n >= 100 ? 3 : n >= 10 ? 2 : 1;
  // Digits are filled in from the right: for signal 11, the first pass writes the last '1' and
  // leaves n at 1, and the second writes the other.
  for (int k = len - 1; k >= 0; k--) {
    digits[k] = (char)('0' + n % 10);
    n /= 10;
  }
  char *end = digits + len;
  end[0] = '.';
  end[1] = '\n';
  ssize_t ignored = write(STDOUT_FILENO, text, (size_t)(end + 2 - text));
  (void)ignored;
}

// Only a SIGINT during an operation returns to the interrupted code. SIGSEGV ends the run even
// then, with a backtrace, because returning from it would repeat the fault.
void DiskUtilSignalHandler(int sig) {
  if (sig == SIGINT && deferSignals) {
    pendingSignal = sig;
    return;
  }
  WriteSignalNote(sig);
  if (sig == SIGSEGV) {
    Util_Backtrace(-1);
  }
  // Unlike exit, _exit neither flushes stdio nor runs exit handlers, which could be in the middle
  // of their own work when the signal arrives.
  _exit(1);
}

// Announces a signal noted during an operation, once, from normal context.
void AnnounceSignal(void) {
  // Reached from the progress callback and again from DiskUtilMain after a failure; the flag keeps
  // the second call silent. The second call matters for operations that fail without another
  // progress callback.
  if (pendingSignal != 0 && !signalAnnounced) {
    signalAnnounced = TRUE;
    progressOpen = FALSE; // the note starts on a line of its own
    // The note bypasses stdio, so text still buffered has to go out first or it would appear after
    // the note.
    fflush(stdout);
    WriteSignalNote((int)pendingSignal);
    Log("Received signal %d; stopping the operation.\n", (int)pendingSignal);
    Util_Backtrace(-1);
  }
}

// Copies an option argument, the later one winning.
void SetString(char **slot, const char *value) {
  // The copy replaces the earlier one, which is freed; on first use the slot is NULL and free does
  // nothing.
  free(*slot);
  *slot = Util_SafeStrdup(value);
}

} // namespace

// Stops the run at most once. The count is compared with "at least" because progress may jump over
// the exact percentage: a hold at 50 still happens when the steps go from 48 to 53.
void DiskUtilTestHold(const char *point, uint64 count) {
  TestHold *hold = TheTestHold();
  if (hold->done || hold->point != point || count < hold->count) {
    return;
  }
  hold->done = TRUE;
  fflush(stdout);
  char byte = 'h';
  // Tells the test that the point is reached, then waits up to 60 seconds for one byte back. If
  // any of the three steps fails, the rest are skipped, a line is logged and the run goes on.
  if (write(hold->notifyFd, &byte, 1) != 1 ||
      WaitUntil_Fd(hold->resumeFd, POLLIN, 60000, NULL) != 1 ||
      read(hold->resumeFd, &byte, 1) != 1) {
    Log("Test hold at '%s' ended without its resume.\n", point);
  }
}

namespace {

// When set, it replaces the reason that DiskUtilExplain would build from the library's last failed
// file.
std::string diskUtilHint;

// Besides the exact error, any error with the same text counts, so a lock failure is recognised
// even when its numeric code differs.
Bool IsLockFailure(DiskLibError err) {
  DiskLibError lock = DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_LOCK_FAILED);
  return err == lock || strcmp(DiskLib_Err2String(err), DiskLib_Err2String(lock)) == 0;
}

Bool Exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

} // namespace

void DiskUtilSetHint(const std::string &text) {
  diskUtilHint = text;
}

// Prints at most one line of reason below the failure line, and nothing when neither a hint nor a
// failed file is known. DiskUtilMain empties the last failed file before the operation, so a name
// found here was set since then.
void DiskUtilExplain(DiskLibError err) {
  DiskUtilEndProgress();
  if (!diskUtilHint.empty()) {
    printf("%s\n", diskUtilHint.c_str());
    return;
  }
  std::string file = DiskLib_GetLastFailedFile();
  std::string reason = DiskLib_GetLastFailedReason();
  if (file.empty()) {
    return;
  }
  // The name as the disk gives it (a link is not resolved), with its folder.
  char *cwd = File_IsFullPath(file.c_str()) ? NULL : File_Cwd(NULL);
  // Only a relative name gets the current folder in front: "a.qdsk" in /vm becomes "/vm/a.qdsk".
  // When the folder cannot be found, the name is printed as it stands.
  if (cwd != NULL) {
    file = std::string(cwd) + "/" + file;
    free(cwd);
  }
  if (IsLockFailure(err)) {
    char *dir = NULL;
    File_GetPathName(file.c_str(), &dir, NULL);
    std::string folder = dir != NULL && dir[0] != '\0' ? dir : ".";
    free(dir);
    // The tests run from the most specific cause to the least: a lock held by another program,
    // shown by the reason or by a lock file beside the disk, then a folder that cannot take a lock
    // file, then no known cause.
    if (reason == "in use by another program" || Exists(file + ".WRITELOCK") ||
        Exists(file + ".READLOCK")) {
      printf("The file '%s' is in use by another program.\n", file.c_str());
    } else if (!File_IsWritableDir(folder.c_str())) {
      printf("The file '%s' cannot be locked: its folder '%s' cannot be written.\n", file.c_str(),
             folder.c_str());
    } else {
      printf("The file '%s' cannot be locked.\n", file.c_str());
    }
  } else if (DISKLIB_ERRCODE(err) == DISKLIBERR_FILEEXISTS) {
    printf("The file '%s' already exists.\n", file.c_str());
  } else if (DISKLIB_ERRCODE(err) == DISKLIBERR_NEEDSREPAIR) {
    printf("The file '%s' needs repair.\n", file.c_str());
  } else if (!reason.empty()) {
    printf("'%s': %s.\n", file.c_str(), reason.c_str());
  }
}

// Does nothing when no progress line is open, so callers may call it more than once without
// printing blank lines.
void DiskUtilEndProgress(void) {
  if (progressOpen) {
    printf("\n");
    progressOpen = FALSE;
  }
}

// Does not return: it exits with status 1. Callers in DiskUtilMain depend on that, as they have no
// return of their own after a bad command line.
void DiskUtilUsage(void) {
  const char *prog = DISKUTIL_PROGRAM_NAME;
  printf("%s - build %d.\n"
         "Usage: %s OPTIONS diskName %s\n"
         "Offline disk manipulation utility\n"
         "  Options:\n"
         "     -c                   : create disk; need to specify other create options\n"
         "     -d                   : defragment the specified virtual disk\n"
         "%s     -n <source-disk>     : rename the specified virtual disk; need to\n"
         "                            specify destination disk-name\n"
         "%s     -q                   : do not log messages\n"
         "     -r <source-disk>     : convert the specified disk; need to specify\n"
         "                            destination disk-type\n"
         "     -x <new-capacity>    : expand the disk to the specified capacity\n"
         "\n"
         "     Additional options for create and convert:\n"
         "        -a <adapter>      : (for use with -c only) adapter type (ide, buslogic or "
         "lsilogic)\n"
         "        -s <size>         : capacity of the virtual disk\n"
         "        -t <disk-type>    : disk type id\n"
         "\n"
         "     Disk types:\n"
         "        0                 : single growable virtual disk\n"
         "        1                 : growable virtual disk split in 2Gb files\n"
         "        2                 : preallocated virtual disk\n"
         "        3                 : preallocated virtual disk split in 2Gb files\n"
         "\n"
         "     The capacity can be specified in sectors, Kb, Mb or Gb.\n"
         "     The acceptable ranges:\n"
         "                           ide adapter : [100.0Mb, %u.0Gb]\n"
         "                           scsi adapter: [100.0Mb, %u.0Gb]\n"
         "        ex 1: %s -c -s 850Mb -a ide -t 0 myIdeDisk.qdsk\n"
         "        ex 2: %s -d myDisk.qdsk\n"
         "        ex 3: %s -r sourceDisk.qdsk -t 0 destinationDisk.qdsk\n"
         "        ex 4: %s -x 36Gb myDisk.qdsk\n"
         "        ex 5: %s -n sourceName.qdsk destinationName.qdsk\n"
         "%s%s\n",
         DISKUTIL_PRODUCT_TITLE, DISKUTIL_BUILD_NUMBER, prog, "", "", "", DISKUTIL_MAX_GB,
         DISKUTIL_MAX_GB, prog, prog, prog, prog, prog, "", "");
  fflush(stdout);
  exit(1);
}

// Returns sectors. The unit is taken from the last two characters, ignoring case, and without one
// of the three units the number is already in sectors: "850Mb" gives 850 * 2048 = 1740800, "1.5Gb"
// gives 3145728 and "4096" stays 4096. Text that does not start with a number ends the program.
uint64 DiskUtilParseCapacity(const char *text) {
  float number = 0;
  if (sscanf(text, "%f", &number) != 1) {
    printf("Invalid capacity string: '%s'.\n", text);
    fflush(stdout);
    exit(1);
  }
  float factor = 1;
  size_t len = strlen(text);
  if (len >= 2) {
    const char *unit = text + len - 2;
    if (strcasecmp(unit, "Gb") == 0) {
      factor = 2097152;
    } else if (strcasecmp(unit, "Mb") == 0) {
      factor = 2048;
    } else if (strcasecmp(unit, "Kb") == 0) {
      factor = 2;
    }
  }
  float sectors = number * factor;
  // Negative, not-a-number and oversized texts become sizes the range refuses.
  if (!(sectors >= 1)) {
    return 0;
  }
  // As a float this constant rounds to 2^64, the first value that does not fit in a uint64.
  // Converting such a value would be undefined, so it is replaced by the largest one.
  if (sectors >= 18446744073709551615.0f) {
    return ~0ull;
  }
  return (uint64)sectors;
}

// Takes sectors, with both limits allowed. The adapter type has no name because it is not used:
// the same range applies to IDE and SCSI.
Bool DiskUtilCheckCapacity(uint64 capacity, uint32) {
  if (capacity >= DISKUTIL_MIN_CAPACITY && capacity <= DISKUTIL_MAX_CAPACITY) {
    return TRUE;
  }
  printf("The specified disk size does not fall within acceptable range.\n"
         "The acceptable ranges:\n"
         "                      ide adapter : [100.0Mb, %u.0Gb]\n"
         "                      scsi adapter: [100.0Mb, %u.0Gb]\n",
         DISKUTIL_MAX_GB, DISKUTIL_MAX_GB);
  return FALSE;
}

// Called back by the disk library with the operation's label as data; returning FALSE asks it to
// cancel. A line is printed only when the whole percentage changes, however often the library
// calls.
Bool DiskUtilProgress(void *data, uint64 done, uint64 total) {
  if (pendingSignal != 0) {
    AnnounceSignal();
    return FALSE;
  }
  // Without a total there is no percentage, and the division below would be by zero.
  if (total == 0) {
    return TRUE;
  }
  // Integer division rounds down, so 2 of 3 gives 66, and 100 appears only once done has reached
  // total.
  int percent = (int)(done * 100 / total);
  if (percent != lastPercent) {
    // The carriage return makes each line overwrite the one before. At 100% the line break is
    // printed with it, so the progress line no longer counts as open.
    printf("\r  %s: %d%% done.%s", (const char *)data, percent, percent == 100 ? "\n" : "");
    fflush(stdout);
    lastPercent = percent;
    progressOpen = percent != 100;
    DiskUtilTestHold((const char *)data, (uint64)percent);
  }
  return TRUE;
}

// Recognises names that end in "-f" or "-s", three digits and ".qdsk", with something before the
// tag. In "disk-s001.qdsk" the dot is at 9 and the tag starts at 4, so the suggested name is
// "disk.qdsk". "-s001.qdsk" has its dot at 5 and is refused, as no disk name would remain.
Bool DiskUtilIsExtentFile(const char *path, Bool suggest) {
  const char *dot = strrchr(path, '.');
  if (dot == NULL || strcmp(dot + 1, "qdsk") != 0 || dot - path < 6) {
    return FALSE;
  }
  const char *tag = dot - 5;
  if (tag[0] != '-' || (tag[1] != 'f' && tag[1] != 's') || tag[2] < '0' || tag[2] > '9' ||
      tag[3] < '0' || tag[3] > '9' || tag[4] < '0' || tag[4] > '9') {
    return FALSE;
  }
  if (suggest) {
    std::string descriptor = std::string(path, (size_t)(tag - path)) + ".qdsk";
    printf("The file '%s' appears to be a sub-component of a virtual disk.\nDid you mean '%s'?\n",
           path, descriptor.c_str());
  }
  return TRUE;
}

Bool DiskUtilSetSignalHandlers(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = DiskUtilSignalHandler;
  sigemptyset(&sa.sa_mask);
  // A noted SIGINT must not make a write in progress fail.
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, NULL) != 0) {
    Warning("Failed to set a handler for SIGINT.\n");
    return FALSE;
  }
  // A second fault inside the handler ends the process the default way.
  sa.sa_flags = SA_RESETHAND;
  if (sigaction(SIGSEGV, &sa, NULL) != 0) {
    Warning("Failed to set a handler for SIGSEGV.\n");
    return FALSE;
  }
  return TRUE;
}

// Prints the failure itself and leaves the handle NULL. For an invalid disk whose name looks like
// an extent, the suggested name takes the place of the error line; other errors do not reach the
// name check because of the order of the two tests.
DiskLibError DiskUtilOpenDisk(const char *path, uint32 flags, DiskHandle **handle) {
  *handle = NULL;
  DiskLibError err = DiskLib_Open(path, flags, NULL, handle);
  if (DISKLIB_FAILED(err)) {
    if (err != DISKLIBERR_INVALIDDISK || !DiskUtilIsExtentFile(path, TRUE)) {
      PrintError("Failed to open the disk '%s' : %s (%d).\n", path, err);
    }
    *handle = NULL;
  }
  return err;
}

// Stops at the first key that fails, so on an error the caller must not use the geometry, which
// may be only partly filled.
DiskLibError DiskUtilGetGeometry(DiskHandle *handle, DiskUtilGeometry *geometry) {
  static const char *const keys[] = {"geometry.cylinders", "geometry.heads", "geometry.sectors"};
  int32 *fields[] = {&geometry->cylinders, &geometry->heads, &geometry->sectors};
  for (int i = 0; i < 3; i++) {
    char *value = NULL;
    DiskLibError err = DiskLib_DBGet(handle, keys[i], &value);
    if (DISKLIB_SUCCEEDED(err) && value == NULL) {
      // A descriptor without its geometry is not a disk this tool can change.
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    }
    if (DISKLIB_FAILED(err)) {
      printf("Failed to get geometry: %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
    }
    *fields[i] = (int32)strtol(value, NULL, 10);
    free(value);
  }
  return DISKLIBERR_SUCCESS;
}

// The three values are set one after another and a failure returns at once, leaving the earlier
// ones set in the handle.
DiskLibError DiskUtilSetGeometry(DiskHandle *handle, const DiskUtilGeometry *geometry) {
  static const char *const keys[] = {"geometry.cylinders", "geometry.heads", "geometry.sectors"};
  const int32 values[] = {geometry->cylinders, geometry->heads, geometry->sectors};
  for (int i = 0; i < 3; i++) {
    char text[128];
    Str_Format(text, sizeof text, "%d", (int)values[i]);
    DiskLibError err = DiskLib_DBSet(handle, keys[i], text);
    if (DISKLIB_FAILED(err)) {
      printf("Failed to set geometry: %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

/*
 * Create and convert.
 */

static DiskLibError DiskUtilCreate(DiskLibCreateParam *params) {
  DiskUtilNewFiles files(params);
  // "Create" is the label that DiskUtilProgress prints, and also the name of its hold point. A
  // create cancelled by a signal comes back as a failure and so goes through the same clean-up as
  // any other.
  DiskLibError err = DiskLib_Create(params, DiskUtilProgress, (void *)"Create");
  if (DISKLIB_FAILED(err)) {
    // Whatever the library did not take back goes now: no half-made disk stays.
    files.RemoveNew();
  }
  return err;
}

// A NULL source means create, which needs a type, a size and an adapter; a convert needs only the
// type. These arguments are checked before the target is touched. The source is opened read-only
// and stays open during the copy, so each return after that has to close it.
DiskLibError DiskUtilCreateOrConvert(const char *source, const char *target, const char *typeText,
                                     uint32 adapterType, uint64 capacity) {
  DiskHandle *src = NULL;
  if (source != NULL) {
    if (typeText == NULL) {
      printf("The type of the destination disk is missing.\n");
      return Inval();
    }
    DiskLibError err = DiskUtilOpenDisk(source, DISKUTIL_OPEN_RO, &src);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  } else {
    if (typeText == NULL || capacity == 0 || adapterType == DISKLIB_ADAPTER_UNKNOWN) {
      printf("One or more of the required options (disktype, disksize, adaptertype) are missing "
             "or invalid.\n");
      return Inval();
    }
    if (!DiskUtilCheckCapacity(capacity, adapterType)) {
      return Inval();
    }
  }

  const DiskUtilType *row = NULL;
  for (const DiskUtilType &t : diskUtilTypes) {
    if (strcasecmp(typeText, t.id) == 0) {
      row = &t;
      break;
    }
  }
  if (row == NULL) {
    printf("Invalid disk type '%s'.\n", typeText);
    if (src != NULL) {
      DiskLib_Close(src);
    }
    return Inval();
  }
  printf(row->line, target);
  fflush(stdout);

  DiskLibCreateParam params;
  // Fields not set below are passed to the library as zero; the growable types leave allocate at
  // zero, the preallocated ones grainSize.
  memset(&params, 0, sizeof params);
  params.adapterType = adapterType;
  params.createType = row->createType;
  params.cryptoParams = NULL;
  params.fileName = const_cast<char *>(target);
  params.capacity = capacity;
  if (row->createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE ||
      row->createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE) {
    params.grainSize = 128;
  } else {
    params.allocate = TRUE;
  }

  const char *verb = src != NULL ? "convert" : "create";
  DiskLibError err = src != NULL ? DiskUtilCloneDisk(src, &params) : DiskUtilCreate(&params);
  DiskUtilEndProgress();
  if (DISKLIB_FAILED(err)) {
    printf("Failed to %s disk: %s (%d).\n", verb, DiskLib_Err2String(err), (int)err);
  } else {
    printf("Virtual disk %s successful.\n", src != NULL ? "conversion" : "creation");
  }

  // Only a new disk gets its hardware version here; a converted one skips this step. An error in
  // this step becomes the result of the whole operation.
  if (DISKLIB_SUCCEEDED(err) && src == NULL) {
    DiskHandle *h = NULL;
    err = DiskLib_Open(target, DISKUTIL_OPEN_RW, NULL, &h);
    if (DISKLIB_FAILED(err)) {
      PrintError("Failed to open newly created disk '%s' : %s (%d).\n", target, err);
    } else {
      err = DiskLib_DBSet(h, "virtualHWVersion", "4");
      if (DISKLIB_FAILED(err)) {
        PrintError("Failed to set hardware version in '%s' : %s (%d).\n", target, err);
      }
      DiskLib_Close(h);
    }
  }
  if (src != NULL) {
    DiskLib_Close(src);
  }
  return err;
}

/*
 * Expand, defragment, rename.
 */

// Takes the disk for this run (see the top of the file). FALSE when another
// program is using it; the caller prints its failure line.
static DiskLibError DiskUtilOwn(const char *diskName, DiskLibOwner **owner) {
  *owner = DiskLib_NewOwner();
  // The owner object exists whether or not this call succeeds, so callers free it on both paths.
  DiskLibError err = DiskLib_OwnDisk(*owner, diskName);
  if (DISKLIB_SUCCEEDED(err)) {
    // Has to wait until the disk is owned: before that, the files could belong to another program
    // still at work on them.
    DiskLib_RemoveLeftovers(*owner);
    DiskUtilTestHold("owned", 0);
  }
  return err;
}

static DiskLibError DiskUtilExpandOwned(const char *diskName, uint64 capacity);

// Holds the ownership around DiskUtilExpandOwned, so that the many early returns in there all pass
// through the one release here.
DiskLibError DiskUtilExpand(const char *diskName, uint64 capacity) {
  DiskLibOwner *owner = NULL;
  DiskLibError err = DiskUtilOwn(diskName, &owner);
  if (DISKLIB_FAILED(err)) {
    // The same lines as an open that meets the lock of another program.
    PrintError("Failed to open the disk '%s' : %s (%d).\n", diskName, err);
    PrintError("Failed to open disk '%s' : %s (%d).\n", diskName, err);
  } else {
    err = DiskUtilExpandOwned(diskName, capacity);
  }
  DiskLib_FreeOwner(owner);
  return err;
}

// Works in two openings of the disk. The first reads the old geometry, capacity and adapter type
// and is closed again; the disk is then grown by path, and the second opening compares the
// geometry and restores the old one if needed.
static DiskLibError DiskUtilExpandOwned(const char *diskName, uint64 capacity) {
  DiskHandle *h = NULL;
  DiskLibError err = DiskUtilOpenDisk(diskName, DISKUTIL_OPEN_RW, &h);
  if (DISKLIB_FAILED(err)) {
    PrintError("Failed to open disk '%s' : %s (%d).\n", diskName, err);
    return err;
  }
  DiskUtilGeometry oldGeo = {};
  err = DiskUtilGetGeometry(h, &oldGeo);
  if (DISKLIB_FAILED(err)) {
    DiskLib_Close(h);
    return err;
  }
  // Needed only for the hint after a failed growth. If the information cannot be read it stays 0,
  // and as the accepted capacity is above 0, no hint is given.
  uint64 current = 0;
  DiskLibInfo *info = NULL;
  if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(h, &info))) {
    current = info->capacity;
  }
  DiskLib_FreeInfo(info);
  char *adapter = NULL;
  err = DiskLib_DBGet(h, "adapterType", &adapter);
  DiskLib_Close(h);
  if (DISKLIB_SUCCEEDED(err) && adapter == NULL) {
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  if (DISKLIB_FAILED(err)) {
    PrintError("Failed to get adapter type in '%s' : %s (%d).\n", diskName, err);
    return err;
  }
  uint32 adapterType = DISKLIB_ADAPTER_UNKNOWN;
  if (strcasecmp(adapter, "ide") == 0) {
    adapterType = DISKLIB_ADAPTER_IDE;
  } else if (strcasecmp(adapter, "buslogic") == 0) {
    adapterType = DISKLIB_ADAPTER_BUSLOGIC;
  } else if (strcasecmp(adapter, "lsilogic") == 0) {
    adapterType = DISKLIB_ADAPTER_LSILOGIC;
  } else {
    printf("Invalid adapter type '%s' in '%s''\n", adapter, diskName);
  }
  free(adapter);
  // An unknown adapter was already reported above, and the test order keeps the range message from
  // being printed as well.
  if (adapterType == DISKLIB_ADAPTER_UNKNOWN || !DiskUtilCheckCapacity(capacity, adapterType)) {
    return Inval();
  }
  char *fullPath = File_FullPath(diskName);
  if (fullPath == NULL || !DiskUtilCheckSnapshotUse(diskName, TRUE)) {
    free(fullPath);
    return Inval();
  }

  err = DiskUtilGrowDisk(fullPath, capacity);
  if (DISKLIB_FAILED(err)) {
    PrintError("Failed to expand the disk '%s': %s (%d).\n", diskName, err);
    // Explains a refused size: growing a 10Gb disk (20971520 sectors) to 8Gb (16777216) sets the
    // hint, which DiskUtilExplain prints later. The multiplication turns sectors into bytes for
    // the formatter.
    if (DISKLIB_ERRCODE(err) == DISKLIBERR_INVAL && capacity <= current) {
      char *size = DiskLib_FormatSize(current * DISKLIB_SECTOR_SIZE);
      DiskUtilSetHint(std::string("The new capacity must be larger than the disk's current "
                                  "capacity (") +
                      size + ").");
      free(size);
    }
    free(fullPath);
    return err;
  }
  DiskUtilEndProgress();
  err = DiskLib_Open(fullPath, DISKUTIL_OPEN_RW, NULL, &h);
  if (DISKLIB_FAILED(err)) {
    PrintError("Failed to open grown disk '%s' : %s (%d).\n", fullPath, err);
    free(fullPath);
    return err;
  }
  free(fullPath);
  DiskUtilGeometry newGeo = {};
  err = DiskUtilGetGeometry(h, &newGeo);
  if (DISKLIB_FAILED(err)) {
    DiskLib_Close(h);
    return err;
  }
  printf("The old geometry C/H/S of the disk is: %d/%d/%d\n", oldGeo.cylinders, oldGeo.heads,
         oldGeo.sectors);
  // Equal heads and sectors mean that only the cylinder count can have changed, and the new
  // geometry stays. Otherwise all three old values are written back.
  if (newGeo.sectors == oldGeo.sectors && newGeo.heads == oldGeo.heads) {
    printf("The new geometry C/H/S of the disk is: %d/%d/%d\n", newGeo.cylinders, newGeo.heads,
           newGeo.sectors);
  } else {
    printf("Preserving old geometry.\n");
    err = DiskUtilSetGeometry(h, &oldGeo);
    if (DISKLIB_FAILED(err)) {
      DiskLib_Close(h);
      return err;
    }
  }
  DiskLib_Close(h);
  printf("Disk expansion completed successfully.\n"
         "\n"
         "WARNING: If the virtual disk is partitioned, you must use a third-party\n"
         "         utility in the virtual machine to expand the size of the\n"
         "         partitions. For more information, see:\n"
         "         https://docs.qorvex.org/tessel/resizing-partitions\n");
  return DISKLIBERR_SUCCESS;
}

DiskLibError DiskUtilDefragment(const char *diskName) {
  if (!DiskUtilCheckSnapshotUse(diskName, FALSE)) {
    return Inval();
  }
  char *fullPath = File_FullPath(diskName);
  DiskHandle *h = NULL;
  DiskLibOwner *owner = NULL;
  // Without a full path the owner stays NULL and the steps below are skipped, as each runs only
  // while err is a success.
  DiskLibError err = fullPath != NULL ? DiskUtilOwn(fullPath, &owner) : Inval();
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskLib_Open(fullPath, DISKUTIL_OPEN_RW, NULL, &h);
  }
  free(fullPath);
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskUtilDefragmentDisk(h);
  }
  if (h != NULL) {
    // The disk is closed (its last file renamed) before the run lets go of it.
    DiskLibError cerr = DiskLib_Close(h);
    // The first error wins: a failure to close is reported only when the work before it succeeded.
    if (DISKLIB_SUCCEEDED(err)) {
      err = cerr;
    }
  }
  DiskLib_FreeOwner(owner);
  DiskUtilEndProgress();
  if (DISKLIB_FAILED(err)) {
    printf("Failed to defragment: %s (%d).\n", DiskLib_Err2String(err), (int)err);
  } else {
    printf("Defragmentation completed successfully.\n");
  }
  return err;
}

// Checks names and snapshot use first, then owns the source and the target names, and only then
// renames. Each step runs only if the one before succeeded, and the owner is freed on either
// outcome.
DiskLibError DiskUtilRename(const char *source, const char *destination) {
  char *dir = NULL;
  File_GetPathName(destination, &dir, NULL);
  size_t len = strlen(destination);
  // Refuses an empty name, one ending in '/', an existing folder, and a name whose folder does not
  // exist. The length is tested first, so the last character is not read from an empty string. A
  // bare "b.qdsk" has no folder part to check.
  Bool invalid = len == 0 || destination[len - 1] == '/' || File_IsDirectory(destination) ||
                 (dir != NULL && *dir != '\0' && !(File_Exists(dir) && File_IsDirectory(dir)));
  free(dir);
  if (invalid) {
    printf("Invalid destination file name '%s' is specified.\n", destination);
    printf("Failed to rename: %s (%d).\n", DiskLib_Err2String(Inval()), (int)Inval());
    return Inval();
  }
  // Only tests that the source has a full path; the steps below use the name as the user gave it.
  char *fullSource = File_FullPath(source);
  if (fullSource == NULL) {
    printf("Failed to rename: %s (%d).\n", DiskLib_Err2String(Inval()), (int)Inval());
    return Inval();
  }
  free(fullSource);
  if (!DiskUtilCheckSnapshotUse(source, TRUE)) {
    return Inval();
  }
  // The disk and the names it will have are this run's until it is done.
  DiskLibOwner *owner = NULL;
  DiskLibError err = DiskUtilOwn(source, &owner);
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskUtilOwnRenameTarget(owner, source, destination);
  }
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskUtilRenameDisk(source, destination);
  }
  DiskLib_FreeOwner(owner);
  if (DISKLIB_SUCCEEDED(err)) {
    printf("Renaming completed successfully.\n");
  } else {
    printf("Failed to rename: %s (%d).\n", DiskLib_Err2String(err), (int)err);
  }
  return err;
}

/*
 * The program.
 */

void DiskUtilMain(int argc, char **argv) {
  // Does not return: each path ends in exit, directly or through DiskUtilUsage. Options are
  // checked in full before the log is opened and before any disk is touched.
  CommonState_Set(CommonState_Alloc());
  Preference_Alloc();
  Preference_Init();

  if (!DiskLib_Init()) {
    printf("Failed to initialize the disk library.\n");
    fflush(stdout);
    exit(1);
  }
  if (argc < 2) {
    DiskUtilUsage();
  }

  static DiskUtilOptions opt;
  int c;
  while ((c = getopt(argc, argv, "a:cdkn:pqr:s:t:x:")) != -1) {
    switch (c) {
    case 'a':
      if (strcasecmp(optarg, "ide") == 0) {
        opt.adapterType = DISKLIB_ADAPTER_IDE;
      } else if (strcasecmp(optarg, "buslogic") == 0) {
        opt.adapterType = DISKLIB_ADAPTER_BUSLOGIC;
      } else if (strcasecmp(optarg, "lsilogic") == 0) {
        opt.adapterType = DISKLIB_ADAPTER_LSILOGIC;
      } else {
        printf("Invalid adapter type: '%s'\n", optarg);
        DiskUtilUsage();
      }
      break;
    case 'c':
      opt.create = TRUE;
      opt.majorCount++;
      break;
    case 'd':
      opt.defragment = TRUE;
      opt.majorCount++;
      break;
    // Accepted without any effect, so command lines that contain them still run.
    case 'k':
    case 'p':
      break;
    case 'n':
      opt.rename = TRUE;
      opt.majorCount++;
      SetString(&opt.source, optarg);
      break;
    case 'q':
      diskUtilLogging = FALSE;
      break;
    case 'r':
      opt.convert = TRUE;
      opt.majorCount++;
      SetString(&opt.source, optarg);
      break;
    case 's':
      opt.capacity = DiskUtilParseCapacity(optarg);
      break;
    case 't':
      SetString(&opt.typeText, optarg);
      break;
    case 'x':
      opt.expand = TRUE;
      opt.majorCount++;
      opt.capacity = DiskUtilParseCapacity(optarg);
      break;
    default:
      // getopt has named the option; an option that takes an argument and came
      // without one is its missing-argument case.
      if (optopt != 0 && strchr("anrstx", optopt) != NULL) {
        printf("Argument is needed for this option.\n");
      }
      DiskUtilUsage();
    }
  }
  // Exactly one argument must be left after the options, the disk name; none and two are both
  // refused.
  if (optind != argc - 1) {
    printf("Diskname or some other argument is missing.\n");
    DiskUtilUsage();
  }
  opt.diskName = Util_SafeStrdup(argv[optind]);
  if (opt.majorCount != 1) {
    printf("Exactly one major option should be specified.\n");
    DiskUtilUsage();
  }
  if (opt.convert && opt.adapterType != DISKLIB_ADAPTER_UNKNOWN) {
    printf("The -a option cannot be used with the -r option.\n");
    DiskUtilUsage();
  }

  char *tmpDir = Util_GetSafeTmpDir(FALSE);
  if (tmpDir == NULL) {
    printf("Failed to get a safe temporary directory name.\n");
    fflush(stdout);
    exit(1);
  }
  diskUtilLogPath = Str_AllocFormat(NULL, "%s%s%s", tmpDir, "/", DISKUTIL_LOG_NAME);
  free(tmpDir);
  if (diskUtilLogPath == NULL) {
    printf("Failed to create a string for %s.\n", DISKUTIL_LOG_NAME);
    fflush(stdout);
    exit(1);
  }
  Log_InitEx(Util_SafeStrdup(diskUtilLogPath), NULL, NULL, DISKUTIL_LOG_APP_NAME,
             DISKUTIL_LOG_VERSION, diskUtilLogging, FALSE, 16, 0, 0, TRUE, 0);
  if (diskUtilLogging) {
    printf("Using log file %s\n", diskUtilLogPath);
    fflush(stdout);
  }

  // Comes after the log is open, because a failure here, and a signal noted later, write to it.
  if (!DiskUtilSetSignalHandlers()) {
    exit(1);
  }

  // From here Ctrl-C is only noted; until now it would have ended the run at once.
  deferSignals = 1;
  DiskLib_SetLastFailedFile("");
  DiskLibError err;
  if (opt.create || opt.convert) {
    err = DiskUtilCreateOrConvert(opt.source, opt.diskName, opt.typeText, opt.adapterType,
                                  opt.capacity);
  } else if (opt.expand) {
    err = DiskUtilExpand(opt.diskName, opt.capacity);
  } else if (opt.defragment) {
    err = DiskUtilDefragment(opt.diskName);
  } else if (opt.rename) {
    err = DiskUtilRename(opt.source, opt.diskName);
  } else {
    printf("None of the major options is present.\n");
    DiskUtilUsage();
  }
  fflush(stdout);
  // Placed before pendingSignal is read below, so that a signal sent during this hold counts as
  // one that came after the operation.
  DiskUtilTestHold("done", 0);
  // A signal noted after the operation finished changes nothing: what it did
  // stands, and so does its answer.
  Bool interrupted = pendingSignal != 0 && DISKLIB_FAILED(err);
  if (interrupted) {
    AnnounceSignal();
  } else if (pendingSignal != 0) {
    Log("Received signal %d once the operation had finished; it stands.\n", (int)pendingSignal);
  }
  if (DISKLIB_FAILED(err)) {
    DiskUtilExplain(err);
  }

  free(opt.source);
  free(opt.typeText);
  free(opt.diskName);
  opt.source = opt.typeText = opt.diskName = NULL;
  // Runs while signals are still deferred, so Ctrl-C cannot cut the library's shutdown short.
  DiskLib_Exit();
  // From here on nothing is left half done: a late Ctrl-C may end the run.
  deferSignals = 0;
  if (interrupted) {
    exit(1);
  }
  // A create refused for its arguments shows the usage text, which also ends the run with status
  // 1.
  if (opt.create && DISKLIB_ERRCODE(err) == DISKLIBERR_INVAL) {
    DiskUtilUsage();
  }
  exit(DISKLIB_SUCCEEDED(err) ? 0 : 1);
}
