// The library's start and stop, the host record behind the Host handle, and
// the helpers every client may call: the program path, client-made handles,
// path normalisation and the search for VM configuration files.
//
// The start takes its steps in a fixed order and records each one in the host
// record; a failure, and later the stop, undo exactly the steps recorded, in
// reverse, so a failed start leaves nothing half started and may be tried
// again.
#include "apps/lib/quillon/quillonHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/lib/quillon/quillonVM.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/connect/cnx.h"
#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/mksinterface/mksInterface.h"
#include "lib/poll/pollDefault.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/ssl/ssl.h"
#include "lib/user/commonState.h"
#include "lib/user/util.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmhostsvcs/vmhs.h"
#include "lib/vmhostsvcs/vmhsSnapshot.h"

#define QUILLON_LIBDIR "/usr/lib/qorvex"
// The longest path the VM file search builds; a longer one is skipped.
#define QUILLON_FIND_PATH_MAX 512

// The process has one host record at a time. It is set near the end of a successful start and
// cleared by the tear-down, so a non-null value also serves as the test for "already started" in
// the calls below.
static QuillonHost *quillonCurrentHost;

// --- The guest tables ----------------------------------------------------------------

const QuillonGuestOSRow QuillonGuestOSTable[] = {
    {"dos", 0x5001},
    {"win31", 0x5002},
    {"win95", 0x5003},
    {"win98", 0x5004},
    {"winMe", 0x5005},
    {"winNT", 0x5006},
    {"nt4", 0x5006},
    {"win2000Pro", 0x5007},
    {"win2000", 0x5007},
    {"win2000Serv", 0x5018},
    {"win2000AdvServ", 0x5019},
    {"winXPHome", 0x5016},
    {"whistler", 0x5016},
    {"winXPPro", 0x501a},
    {"winXPPro-64", 0x502d},
    {"winNetWeb", 0x501e},
    {"winNetStandard", 0x501f},
    {"winNetEnterprise", 0x5020},
    {"winNetBusiness", 0x5028},
    {"winNetStandard-64", 0x5034},
    {"winNetEnterprise-64", 0x5035},
    {"longhorn", 0x5026},
    {"longhorn-64", 0x5037},
    {"winVista", 0x5027},
    {"winVista-64", 0x5038},
    {"freebsd", 0x5015},
    {"freebsd-64", 0x5031},
    {"redhat", 0x5008},
    {"rhel2", 0x5009},
    {"rhel3", 0x500a},
    {"rhel3-64", 0x502e},
    {"rhel4", 0x502a},
    {"rhel4-64", 0x502f},
    {"suse", 0x500b},
    {"suse-64", 0x5032},
    {"sles", 0x500c},
    {"sles-64", 0x5033},
    {"nld9", 0x502b},
    {"oes", 0x502c},
    {"sjds", 0x500d},
    {"mandrake", 0x500e},
    {"mandrake-64", 0x5036},
    {"turbolinux", 0x500f},
    {"ubuntu", 0x503e},
    {"ubuntu-64", 0x503f},
    {"other24xlinux", 0x5010},
    {"other26xlinux", 0x5011},
    {"otherlinux", 0x5012},
    {"other24xlinux-64", 0x503a},
    {"other26xlinux-64", 0x503b},
    {"otherlinux-64", 0x503c},
    {"linux", 0x5012},
    {"solaris6", 0x5021},
    {"solaris7", 0x5022},
    {"solaris8", 0x5023},
    {"solaris9", 0x5024},
    {"solaris10", 0x5025},
    {"solaris10-64", 0x5030},
    {"os2", 0x5013},
    {"os2experimental", 0x5013},
    {"netware4", 0x501b},
    {"netware5", 0x501c},
    {"netware6", 0x501d},
    {"darwin", 0x503d},
    {"other", 0x5014},
    {"other-64", 0x5039},
    {"halcor", 0x5029},
    {NULL, QUILLON_GUEST_TABLE_END},
};

// Rows that use this bit carry no other, and no other row has it set, so a mask of 0x1 picks
// exactly the rows marked with it.
#define QUILLON_LINUX 0x1u

// Keyed by family number, not by guest name: a name is first turned into its family through
// QuillonGuestOSTable, then looked up here. Names that share a family therefore share its
// features. The scan stops at the end row, so new rows must go before it.
const QuillonGuestFeatureRow QuillonGuestFeatureTable[] = {
    {0x5001, 0x0},           {0x5002, 0x2},
    {0x5003, 0x6},           {0x5004, 0x6},
    {0x5005, 0x6},           {0x5006, 0xa},
    {0x5007, 0x1a},          {0x5018, 0x1a},
    {0x5019, 0x1a},          {0x5016, 0x2a},
    {0x501a, 0x2a},          {0x502d, 0x2a},
    {0x5017, 0x2},           {0x501e, 0x4a},
    {0x501f, 0x4a},          {0x5034, 0x4a},
    {0x5020, 0x4a},          {0x5035, 0x4a},
    {0x5028, 0x4a},          {0x501b, 0x80},
    {0x501c, 0x80},          {0x501d, 0x80},
    {0x5026, 0xa},           {0x5037, 0xa},
    {0x5027, 0xa},           {0x5038, 0xa},
    {0x5008, QUILLON_LINUX}, {0x5009, QUILLON_LINUX},
    {0x500a, QUILLON_LINUX}, {0x500b, QUILLON_LINUX},
    {0x500c, QUILLON_LINUX}, {0x500d, QUILLON_LINUX},
    {0x500e, QUILLON_LINUX}, {0x500f, QUILLON_LINUX},
    {0x5010, QUILLON_LINUX}, {0x5011, QUILLON_LINUX},
    {0x5012, QUILLON_LINUX}, {0x502a, QUILLON_LINUX},
    {0x502b, QUILLON_LINUX}, {0x502c, QUILLON_LINUX},
    {0x502e, QUILLON_LINUX}, {0x502f, QUILLON_LINUX},
    {0x5032, QUILLON_LINUX}, {0x5033, QUILLON_LINUX},
    {0x5036, QUILLON_LINUX}, {0x503a, QUILLON_LINUX},
    {0x503b, QUILLON_LINUX}, {0x503c, QUILLON_LINUX},
    {0x503e, QUILLON_LINUX}, {0x503f, QUILLON_LINUX},
    {0x5029, QUILLON_LINUX}, {0x5013, 0x0},
    {0x503d, 0x0},           {0x5014, 0x0},
    {0x5039, 0x0},           {0x5015, 0x0},
    {0x5031, 0x0},           {0x5021, 0x0},
    {0x5022, 0x0},           {0x5023, 0x0},
    {0x5024, 0x0},           {0x5025, 0x0},
    {0x5030, 0x0},           {QUILLON_GUEST_TABLE_END, 0x0},
};

// --- The host record -----------------------------------------------------------------

static void QuillonHostDestroy(void *privateData) {
  // Reached in two ways: through the handle layer's destroy hook once a Host handle exists, or
  // straight from QuillonHostTearDown when the start failed before one was made. The record is
  // gone afterwards, so callers must copy out what they still need.
  QuillonHost *host = static_cast<QuillonHost *>(privateData);
  // The attached object is released through the function stored beside it, so both must be set for
  // anything to happen.
  if (host->attached != NULL && host->releaseAttached != NULL) {
    host->releaseAttached(host->attached);
  }
  free(host->programPath);
  free(host);
}

// The zeroed struct leaves every hook except destroy null.
QuillonHandleOps QuillonHostInt_TypeOps(void) {
  QuillonHandleOps ops = {};
  ops.destroy = QuillonHostDestroy;
  return ops;
}

// Lends the record without taking a reference. It gives null before a start has published the
// record and after the stop, so callers must test for that.
QuillonHost *QuillonHost_GetCurrent(void) {
  return quillonCurrentHost;
}

// The string belongs to the host record: it is freed by the next Quillon_SetProgramPath and by the
// stop, so a caller that keeps it longer needs its own copy. It is also null while no path has
// been set.
const char *QuillonHost_GetProgramPath(void) {
  return quillonCurrentHost != NULL ? quillonCurrentHost->programPath : NULL;
}

// --- Start and stop ------------------------------------------------------------------

// The process set-up of a standalone start: the common state, the console
// loop, the preferences, the TLS layer and the connection library.
static void QuillonHostSetUpProcess(uint32 flags) {
  // Made when the process has none yet, so a state that is already in place is kept.
  if (CommonState_Get() == NULL) {
    CommonState_Set(CommonState_Alloc());
  }
  Poll_InitDefault();
  // The allocation has to come before Preference_Init, which loads the preferences.
  if (flags & QUILLON_INIT_ALLOC_PREFERENCES) {
    Preference_Alloc();
  }
  Preference_Init();
  // A missing TLS library never stops the start.
  SSLSock_Init(NULL, QUILLON_LIBDIR, "libdir");
  Cnx_Init();
}

static void QuillonHostTearDownProcess(void) {
  Cnx_Exit();
  SSLWrap_FreeCertPaths();
  Preference_Exit();
  Poll_ExitDefault();
}

// Host services' clone from a snapshot, with the clone given a metadata file of
// its own: 0, or 1 with *err the snapshot library's error (success when only
// the clone's files could not be tidied).
static int QuillonHostCloneFromSnapshot(const char *cfgPath, int uid, Bool linked,
                                        const char *newCfgPath, const char *displayName,
                                        SnapshotProgressFunc progress, void *progressData,
                                        SnapshotError *err) {
  return QuillonVM_CloneFromSnapshot(cfgPath, uid, linked, newCfgPath, displayName, progress,
                                     progressData, err) == QUILLON_OK
             ? 0
             : 1;
}

// Undoes every step the record says was taken, last first. The record itself
// goes with the Host handle when there is one, else here.
static void QuillonHostTearDown(QuillonHost *host) {
  // The workers go first because they turn the poll loop, which must not run while the services,
  // database and poll object below are being released.
  if (host->workersStarted) {
    QuillonAsyncOp_StopWorkers();
    host->workersStarted = FALSE;
  }
  // Copied now because the record is freed further down, before the process set-up is undone.
  Bool processSetUp = host->processSetUp;
  // The clone hook is installed right after host services start, so a non-null vmhs also tells
  // that the hook is ours to clear.
  if (host->vmhs != NULL) {
    VMHSSnapshot_SetCloneHook(NULL);
  }
  VMHS_Exit(host->vmhs);
  host->vmhs = NULL;
  // The context was allocated on the database, so it goes before the database reference does.
  Vmdb_FreeCtx(host->ctx);
  host->ctx = NULL;
  // Drops one reference: the first one of a database the library made, or the extra one taken on
  // the caller's. The caller's own reference is untouched.
  if (host->db != NULL) {
    Vmdb_ReleaseDb(host->db);
    host->db = NULL;
  }
  if (host->mksStarted) {
    MKSInterface_Exit();
    host->mksStarted = FALSE;
  }
  // As with the database, this gives back one reference, so a caller's poll object outlives the
  // library's use of it.
  if (host->poll != NULL) {
    host->poll->release(host->poll);
    host->poll = NULL;
  }
  if (host->diskLibStarted) {
    DiskLib_Exit();
    host->diskLibStarted = FALSE;
  }
  // Cleared before the record is freed, so QuillonHost_GetCurrent cannot hand out a dead pointer.
  // When a start fails before publishing the record, the test is false and nothing changes.
  if (quillonCurrentHost == host) {
    quillonCurrentHost = NULL;
  }
  // Kept in a local because the close frees the record, while the two releases still need the
  // handle value.
  QuillonHandle handle = host->handle;
  if (handle != 0) {
    // The library's reference and the client's; the close frees the record.
    QuillonHandle_Close(handle);
    QuillonHandle_Release(handle);
    QuillonHandle_Release(handle);
  } else {
    // No handle was made, so nothing else owns the record.
    QuillonHostDestroy(host);
  }
  if (processSetUp) {
    QuillonHostTearDownProcess();
  }
  QuillonLib_SetInitFlags(0);
}

QuillonErrorCode Quillon_Init(uint32 flags, QuillonHandle *hostHandle) {
  return Quillon_InitEx(flags, NULL, NULL, 0, hostHandle);
}

QuillonErrorCode Quillon_InitEx(uint32 flags, VmdbPoll *poll, VmdbDb *db, int32 workerCount,
                                QuillonHandle *hostHandle) {
  if (hostHandle == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // A second start ignores its flags, poll object, database and worker count. It gives back the
  // running host's handle, with one more reference.
  if (quillonCurrentHost != NULL) {
    *hostHandle = Quillon_GetHostHandle();
    return QUILLON_OK;
  }
  *hostHandle = 0;
  // The zeroed record means "no step taken yet". Each step below fills in its field after it
  // succeeds, which lets every failure exit call the same QuillonHostTearDown.
  QuillonHost *host = static_cast<QuillonHost *>(Util_SafeCalloc(1, sizeof *host));

  QuillonErrorCode err = QuillonHandleTypes_Init();
  if (err != QUILLON_OK) {
    QuillonHostTearDown(host);
    return err;
  }
  Bool embedded = (flags & QUILLON_INIT_EMBEDDED) != 0;
  // The record keeps the low eight bits, while the library-wide copy set next receives the full
  // value.
  host->initFlags = (uint8)flags;
  QuillonLib_SetInitFlags(flags);
  if (!embedded) {
    QuillonHostSetUpProcess(flags);
    host->processSetUp = TRUE;
  }

  if (!DiskLib_Init()) {
    QuillonHostTearDown(host);
    return QUILLON_OUT_OF_MEMORY;
  }
  host->diskLibStarted = TRUE;

  // A poll object and a database the library makes are its own with their
  // first reference; the caller's get one more.
  if (embedded) {
    // An embedded start without a poll object leaves this null and ends just below with
    // QUILLON_OUT_OF_MEMORY.
    host->poll = poll != NULL ? poll->addRef(poll) : NULL;
  } else {
    host->poll = QuillonPoll_Create();
  }
  if (host->poll == NULL) {
    QuillonHostTearDown(host);
    return QUILLON_OUT_OF_MEMORY;
  }
  if (db != NULL) {
    Vmdb_AddRefDb(db);
    host->db = db;
  } else if (Vmdb_AllocDb(&host->db) < 0) {
    // Reset so that the tear-down does not try to release a database that was never allocated.
    host->db = NULL;
    QuillonHostTearDown(host);
    return QUILLON_VMDB_ERROR;
  }

  // The steps run left to right and stop at the first failure. If the wait function or the poll
  // registration fails, the new context is already in the record, and the tear-down frees it.
  if (Vmdb_AllocCtx(host->db, &host->ctx) < 0 ||
      Vmdb_SetCtxParam(host->ctx, VMDB_P_WAIT_FN, (UPtr)QuillonAsyncOp_VmdbWait) < 0 ||
      Vmdb_PollRegister(host->ctx, host->poll) < 0) {
    QuillonHostTearDown(host);
    return QUILLON_VMDB_ERROR;
  }

  if (!(flags & QUILLON_INIT_NO_HOST_SERVICES)) {
    // Flags of 0 give mode 1; with QUILLON_INIT_ALLOC_PREFERENCES set the mode is 5.
    uint32 mode = (flags & QUILLON_INIT_ALLOC_PREFERENCES) ? 5 : 1;
    if (VMHS_InitDefault(host->db, host->poll, NULL, mode, &host->vmhs, NULL) < 0) {
      // Null tells the tear-down that the clone hook has not been installed.
      host->vmhs = NULL;
      QuillonHostTearDown(host);
      return QUILLON_VMDB_ERROR;
    }
    // A clone from a snapshot gets a metadata file of its own.
    VMHSSnapshot_SetCloneHook(QuillonHostCloneFromSnapshot);
  }

  if (!embedded) {
    if (!MKSInterface_Init(host->db, host->poll)) {
      QuillonHostTearDown(host);
      return QUILLON_VMDB_ERROR;
    }
    host->mksStarted = TRUE;
  }

  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_HOST, NULL, NULL,
                                                 &host->handle);
  if (rec == NULL) {
    // A zero handle sends the tear-down down its direct path, which frees the record itself.
    host->handle = 0;
    QuillonHostTearDown(host);
    return QUILLON_TOO_MANY_HANDLES;
  }
  rec->privateData = host;
  // With the reference from the allocation this makes two, matching the two releases in
  // QuillonHostTearDown. Both must exist before the next step that can fail.
  QuillonHandle_AddRef(host->handle); // the client's
  // Published before the workers start, so code running on them can already find the host.
  quillonCurrentHost = host;

  err = QuillonAsyncOp_StartWorkers(workerCount);
  if (err != QUILLON_OK) {
    // The handle exists by now, so the record is freed through its close. The caller's *hostHandle
    // is still 0 from the top of the function.
    QuillonHostTearDown(host);
    return err;
  }
  host->workersStarted = TRUE;

  AsyncSocket_Init();
  *hostHandle = host->handle;
  return QUILLON_OK;
}

void Quillon_Exit(QuillonHandle hostHandle) {
  QuillonHost *host = quillonCurrentHost;
  if (host == NULL) {
    return;
  }
  // The wait comes before the handle is checked, which is why a call with 0 or another handle
  // still waits for the operations but stops nothing.
  QuillonAsyncOp_WaitAllEnded();
  if (hostHandle == 0 || hostHandle != host->handle) {
    return;
  }
  QuillonHostTearDown(host);
}

// --- Small calls ---------------------------------------------------------------------

void Quillon_SetProgramPath(const char *path) {
  QuillonHost *host = quillonCurrentHost;
  if (host == NULL || path == NULL) {
    return;
  }
  // The copy is made before the old string is freed, so passing in the pointer from
  // QuillonHost_GetProgramPath works.
  char *copy = Util_SafeStrdup(path);
  free(host->programPath);
  host->programPath = copy;
}

QuillonHandle Quillon_GetHostHandle(void) {
  QuillonHost *host = quillonCurrentHost;
  if (host == NULL) {
    return 0;
  }
  QuillonHandle_AddRef(host->handle);
  return host->handle;
}

QuillonErrorCode Quillon_CreateHandle(int32 type, QuillonHandle *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  switch (type) {
  case QUILLON_HANDLETYPE_JOB:
    return QuillonJob_Create(out);
  case QUILLON_HANDLETYPE_PROPERTY_LIST:
    return QuillonPropertyList_Create(out);
  default:
    return QUILLON_FAIL;
  }
}

// For example "/vms//a/" first becomes "/vms/a/" and then "/vms/a".
void Quillon_NormalizePath(char *path) {
  if (path == NULL) {
    return;
  }
  // Rewriting in place works because out never gets ahead of in: a pair reads two characters and
  // writes one.
  if (strstr(path, "//") != NULL) {
    char *in = path;
    char *out = path;
    while (*in != '\0') {
      if (in[0] == '/' && in[1] == '/') {
        *out++ = '/';
        in += 2;
      } else {
        *out++ = *in++;
      }
    }
    *out = '\0';
  }
  // Measured after the rewrite, which may have shortened the string. A lone "/" has length 1 and
  // stays, so the root never becomes an empty path.
  size_t len = strlen(path);
  if (len >= 2 && path[len - 1] == '/') {
    path[len - 1] = '\0';
  }
}

// The path must not be null, since its first character is read at once. The caller owns the result
// and releases it with free. "." and ".." parts are left as they are.
char *Quillon_AbsolutePath(const char *path) {
  std::string abs;
  if (path[0] != '/') {
    // With a null buffer getcwd allocates the string itself, hence the free below. If the working
    // folder cannot be read, the path is joined to "/" instead. From "/home/u", "a//b/" gives
    // "/home/u/a/b".
    char *cwd = getcwd(NULL, 0);
    abs = cwd != NULL ? std::string(cwd) + "/" : std::string("/");
    free(cwd);
  }
  abs += path;
  char *copy = Util_SafeStrdup(abs.c_str());
  Quillon_NormalizePath(copy);
  return copy;
}

// --- The VM file search --------------------------------------------------------------

static uint32 QuillonHostGuestFamily(const char *guestOS) {
  // Names compare without regard to case and the first matching row wins: "NT4" gives 0x5006, the
  // same family as "winNT". A name not in the table gives the end value, which callers treat as
  // unknown.
  for (const QuillonGuestOSRow *row = QuillonGuestOSTable; row->key != NULL; row++) {
    if (strcasecmp(row->key, guestOS) == 0) {
      return row->family;
    }
  }
  return QUILLON_GUEST_TABLE_END;
}

static uint32 QuillonHostGuestFeatures(uint32 family) {
  for (const QuillonGuestFeatureRow *row = QuillonGuestFeatureTable;
       row->family != QUILLON_GUEST_TABLE_END; row++) {
    if (row->family == family) {
      return row->features;
    }
  }
  // A family without a row has no features, so it fails any non-zero mask.
  return 0;
}

static Bool QuillonHostIsConfigName(const char *name) {
  size_t len = strlen(name);
  // The length test keeps the pointer from landing before the start of a short name. A file named
  // just ".rux" passes.
  return len >= 4 && strcasecmp(name + len - 4, ".rux") == 0;
}

static Bool QuillonHostMatchesGuest(const char *path, uint32 family, uint32 mask) {
  // With no filter at all the file is accepted without being opened, so even an unreadable or
  // damaged one is reported.
  if (family == QUILLON_GUEST_FAMILY_ANY && mask == 0) {
    return TRUE;
  }
  Dictionary *dict = Dictionary_Create();
  Bool match = FALSE;
  if (Dictionary_Load(dict, path, DICT_LEVEL_SET)) {
    char **guestOS = static_cast<char **>(Dictionary_Get(dict, NULL, DICT_STRING, "guestOS"));
    uint32 found = guestOS != NULL && *guestOS != NULL ? QuillonHostGuestFamily(*guestOS)
                                                       : QUILLON_GUEST_TABLE_END;
    // One shared bit is enough for the mask. "winXPPro" is family 0x501a with features 0x2a, so
    // mask 0x20 matches and mask 0x10 does not. A file with a missing or unknown guestOS never
    // gets through here, even when any family is asked for.
    match = found != QUILLON_GUEST_TABLE_END &&
            (family == QUILLON_GUEST_FAMILY_ANY || found == family) &&
            (mask == 0 || (QuillonHostGuestFeatures(found) & mask) != 0);
  }
  Dictionary_Free(dict);
  return match;
}

static void QuillonHostAddFound(QuillonHandle job, const char *path) {
  // The match is announced to the job before its result is added and signed off after the path is
  // set, so the job is not finished by a match while the walk goes on.
  QuillonJob_ExpectMore(job);
  QuillonJob_AddResult(job, 0, QUILLON_OK);
  QuillonJob_SetResultString(job, QUILLON_PROP_JOB_FOUND_VM_PATH, path);
  QuillonJob_OpDone(job);
}

// Depth first. A folder that cannot be listed below the top is passed over.
static QuillonErrorCode QuillonHostSearch(const std::string &dir, uint32 family, uint32 mask,
                                          QuillonHandle job) {
  char **names = NULL;
  int count = File_ListDirectory(dir.c_str(), &names);
  if (count < 0) {
    // Just the top folder's error reaches the job, because the recursive call below drops its
    // return value.
    return errno == ENOENT ? QUILLON_FILE_NOT_FOUND : QUILLON_FILE_ERROR;
  }
  for (int i = 0; i < count; i++) {
    std::string path = dir + "/" + names[i];
    struct stat st;
    // lstat looks at the entry itself, so a link is seen as a link and not as its target. Entries
    // that vanish or cannot be examined are skipped without an error.
    if (path.size() > QUILLON_FIND_PATH_MAX || lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      QuillonHostSearch(path, family, mask, job);
      continue;
    }
    // stat replaces st with the target's details. A broken link is skipped too, while a link to a
    // file goes on to the name and guest tests.
    if (S_ISLNK(st.st_mode) && (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) {
      continue; // a link to a folder could lead back up
    }
    if (QuillonHostIsConfigName(names[i]) && QuillonHostMatchesGuest(path.c_str(), family, mask)) {
      QuillonHostAddFound(job, path.c_str());
    }
  }
  // The list and each name in it are separate allocations owned by this call.
  for (int i = 0; i < count; i++) {
    free(names[i]);
  }
  free(names);
  return QUILLON_OK;
}

static void QuillonHostFindStart(QuillonAsyncOp *op) {
  QuillonErrorCode err = QuillonHostSearch(op->string1, (uint32)op->number1, (uint32)op->number2,
                                           op->job);
  // The walk's own result completes the job.
  QuillonJob_ExpectMore(op->job);
  // The hold ends after the walk's own result has been counted as expected, so the job cannot
  // complete in between. QuillonAsyncOp_Finish then delivers that result.
  QuillonJob_EndHold(op->job);
  QuillonAsyncOp_Finish(err, op);
}

void Quillon_FindVMFiles(QuillonHandle hostHandle, int32 reserved, const char *dir, uint32 family,
                         uint32 mask, QuillonHandle job) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(hostHandle, QUILLON_HANDLETYPE_HOST, NULL);
  if (rec == NULL || dir == NULL || job == 0 || reserved != 0) {
    // Bad arguments are reported through the job, as this call returns nothing.
    QuillonJob_ResetIfCompleted(job);
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  // Taken before the operation is queued, so matches found along the way cannot complete the job.
  // QuillonHostFindStart ends it.
  QuillonJob_BeginHold(job);
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_FIND_VM_FILES, QuillonHostFindStart,
                                            QuillonAsyncOp_StandardCompletion, 0, job);
  // The operation may run after this call has returned, so it needs its own copy of the folder
  // name.
  op->string1 = Util_SafeStrdup(dir);
  // The operation carries signed numbers; QuillonHostFindStart casts both back to uint32, so the
  // bits survive, even a mask with its top bit set.
  op->number1 = (int32)family;
  op->number2 = (int32)mask;
  QuillonAsyncOp_Queue(op);
}
