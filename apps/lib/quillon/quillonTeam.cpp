// Team handles: creating and opening team files, the member list and its
// queries, the type's slots (properties, reload, save-as, destroy), deleting
// a team, and a VM's way to its team.
//
// A member whose VM cannot be opened stays in the list without VM handle, so
// the team file keeps naming it. Deleting a team ends in removing its file
// even when members cannot be edited: those are skipped.
#include "apps/lib/quillon/quillonTeam.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps/lib/quillon/quillonClientMetadataInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTeamInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/uuid/uuid.h"

// New files get this group from QuillonTeamInit and QuillonVMTeam_ReadStructure looks it up, so
// changing the name would make existing team files fail to open.
#define QUILLON_TEAM_GROUP "VMTeam"
#define QUILLON_TEAM_PROP_URL 61000
// Counts the terminator: QuillonVMTeam_FindVM accepts a path of 511 characters and finds nothing
// for one of 512.
#define QUILLON_TEAM_PATH_MAX 512

// --- Small helpers -----------------------------------------------------------------

QuillonTeamState *QuillonVMTeam_Lock(QuillonHandle team, QuillonHandleRecord **rec) {
  void *state = NULL;
  *rec = QuillonHandle_Lookup(team, QUILLON_HANDLETYPE_VMTEAM, &state);
  // A record without team state counts as no team. *rec is cleared with it, because
  // QuillonVMTeam_Delete decides by rec alone whether there is something to unlock.
  if (*rec == NULL || state == NULL) {
    *rec = NULL;
    return NULL;
  }
  // From here the caller owns the lock and must unlock *rec on every way out.
  QuillonHandle_Lock(*rec);
  return static_cast<QuillonTeamState *>(state);
}

static std::string QuillonTeamAbsolutePath(const char *path) {
  char *copy = Quillon_AbsolutePath(path);
  std::string abs = copy;
  free(copy);
  return abs;
}

// Takes a reference on the host that QuillonTeamDestroy gives back. The owner is a plain back
// pointer without a reference of its own.
static QuillonTeamState *QuillonTeamNewState(QuillonHandleRecord *owner, QuillonHandle host) {
  QuillonTeamState *team = new QuillonTeamState();
  team->owner = owner;
  team->host = host;
  QuillonHandle_AddRef(host);
  return team;
}

// Gives back what one member holds and blanks the record, so a second call finds no VM and no
// strings to free. teamId must be the id the member was watched with, since it is part of what
// identifies the callback.
void QuillonVMTeam_FreeMember(QuillonTeamMember *m, QuillonHandle teamId) {
  if (m->vm != 0) {
    QuillonHandle_RemoveEventCallback(m->vm, QUILLON_EVENT_POWER_STATE_CHANGED,
                                      QuillonVMTeam_OnMemberEvent,
                                      reinterpret_cast<void *>((UPtr)teamId));
    QuillonHandle_Release(m->vm);
  }
  QuillonHandle_Release(m->memberJob);
  free(m->url);
  free(m->vmId);
  *m = QuillonTeamMember();
}

// The team's id travels as client data instead of a pointer, so QuillonVMTeam_OnMemberEvent looks
// the team up again and drops the event if it is gone. Each call is paired with the removal in
// QuillonVMTeam_FreeMember.
static void QuillonTeamWatchMember(QuillonHandle vm, QuillonHandle teamId) {
  if (vm != 0) {
    QuillonHandle_AddEventCallback(vm, QUILLON_EVENT_POWER_STATE_CHANGED,
                                   QuillonVMTeam_OnMemberEvent,
                                   reinterpret_cast<void *>((UPtr)teamId));
  }
}

// The member's VM opened through the job: the opened handle, or 0.
static QuillonHandle QuillonTeamOpenMember(QuillonHandle host, const char *url, uint32 flags,
                                           QuillonHandle job) {
  // A member without URL gives 0 and so stays in the list without VM handle, as does one whose
  // open fails.
  if (url == NULL || url[0] == '\0') {
    return 0;
  }
  // The wait bit is meant for the team and is taken out before the flags reach the VM. Flags of 0
  // become just QUILLON_VMOPEN_NO_CONNECT_WAIT; flags of just QUILLON_VMTEAMOPEN_WAIT become 0.
  uint32 vmFlags = flags & ~(uint32)QUILLON_VMTEAMOPEN_WAIT;
  if (!(flags & QUILLON_VMTEAMOPEN_WAIT)) {
    vmFlags |= QUILLON_VMOPEN_NO_CONNECT_WAIT;
  }
  QuillonVM_Open(host, url, NULL, vmFlags, NULL, job);
  Bool complete = FALSE;
  QuillonJob_IsComplete(job, &complete);
  // The one case that does not block is an embedded library without the wait flag. A job still
  // running then counts as a failed open below, and the member gets 0.
  if (!complete && ((flags & QUILLON_VMTEAMOPEN_WAIT) || !QuillonLib_IsEmbedded())) {
    QuillonJob_Wait(job);
    QuillonJob_IsComplete(job, &complete);
  }
  QuillonHandle vm = 0;
  if (!complete || QuillonJob_GetError(job) != QUILLON_OK ||
      QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_OPENED_HANDLE, &vm, 0) != QUILLON_OK) {
    QuillonHandle_Release(vm);
    return 0;
  }
  return vm;
}

// --- The structure -----------------------------------------------------------------

QuillonErrorCode QuillonVMTeam_ReadStructure(QuillonHandleRecord *rec, QuillonTeamState *team,
                                             Bool withScripts) {
  // Binds the team state to the nodes of the file now loaded, both on open and on reload. The
  // first step that fails ends the work, and segments are opened only after both lists are in
  // place.
  ulm::NodeLib::Node *group = NULL;
  QuillonErrorCode err = QuillonFile_GetGroup(rec->file, NULL, QUILLON_TEAM_GROUP, 0, &group);
  if (err != QUILLON_OK) {
    return err;
  }
  rec->fileNode = group;
  // On reload the existing metadata handle is pointed at the new group instead of being replaced,
  // so a handle given out by QuillonTeamClientMetadata stays the team's current one.
  if (team->clientMetadata != 0) {
    err = QuillonClientMetadata_Reload(team->clientMetadata, rec->file, group);
  } else {
    err = QuillonClientMetadata_Open(rec->file, group, rec, &team->clientMetadata);
  }
  if (err == QUILLON_OK && withScripts) {
    err = QuillonScriptList_Load(rec, &team->scripts);
  }
  if (err == QUILLON_OK) {
    // A team file without this group, or without the VM list below, gets it added instead of being
    // refused; an absent VM list then reads as a team with no members.
    err = QuillonFile_GetOrAddGroup(rec->file, group, "NetworkList", &team->networkList);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_GetOrAddGroup(rec->file, group, "VMList", &team->vmList);
  }
  if (err == QUILLON_OK) {
    QuillonVMTeam_OpenSegments(rec, team);
  }
  return err;
}

static int32 QuillonTeamReadInt(QuillonFile *file, ulm::NodeLib::Node *elem, const char *name,
                                int32 fallback) {
  int32 value = fallback;
  // The fallback is set again on failure, so the result does not depend on what the getter left in
  // value.
  if (QuillonFile_GetInteger(file, elem, name, NULL, 0, &value) != QUILLON_OK) {
    value = fallback;
  }
  return value;
}

void QuillonVMTeam_ReadMember(QuillonTeamState *team, QuillonTeamMember *member,
                              ulm::NodeLib::Node *elem, Bool readIds) {
  QuillonFile *file = team->owner->file;
  // With readIds FALSE only the start options are refreshed, and the member keeps its URL and VM
  // id. The VM handle is not touched either way.
  if (readIds) {
    // Freeing first lets a record be read more than once without losing the old strings. This
    // needs a record whose pointers are NULL or owned, which a value-initialized member satisfies.
    free(member->url);
    free(member->vmId);
    member->url = NULL;
    member->vmId = NULL;
    if (QuillonFile_GetString(file, elem, "URL", 0, &member->url) != QUILLON_OK) {
      member->url = NULL;
    }
    if (QuillonFile_GetString(file, elem, "VMId", 0, &member->vmId) != QUILLON_OK) {
      member->vmId = NULL;
    }
  }
  member->team = team;
  // An element that names none of the three options starts in group 1 with completion 1 and no
  // delay. Members added through QuillonVMTeam_AppendMember get other values.
  member->startGroup = QuillonTeamReadInt(file, elem, "StartGroup", 1);
  member->startCompletion = QuillonTeamReadInt(file, elem, "StartCompletion", 1);
  member->startDelay = QuillonTeamReadInt(file, elem, "StartDelay", 0);
}

void QuillonVMTeam_AppendMember(QuillonHandleRecord *rec, QuillonTeamState *team,
                                QuillonHandle vm) {
  QuillonTeamMember m = QuillonTeamMember();
  m.team = team;
  m.startGroup = 0;
  // Puts the new member one past the highest group in use: groups 0 and 2 give 3, and the first
  // member of an empty team gets 0.
  for (const QuillonTeamMember &other : team->members) {
    if (other.startGroup + 1 > m.startGroup) {
      m.startGroup = other.startGroup + 1;
    }
  }
  m.startCompletion = 1;
  m.startDelay = 10;
  QuillonHandleRecord *vmRec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, NULL);
  if (vmRec != NULL) {
    // A VM working copy has no path of its own: the edited VM's file is meant.
    const char *url = QuillonHandle_GetFilePath(vmRec);
    m.url = url != NULL ? Util_SafeStrdup(url) : NULL;
    if (QuillonHandle_GetStringProperty(vmRec, QUILLON_TEAM_VM_ID, &m.vmId) != QUILLON_OK) {
      m.vmId = NULL;
    }
  }
  // The list holds its own reference beside the caller's; QuillonVMTeam_FreeMember gives it back
  // and ends the watch started below.
  QuillonHandle_AddRef(vm);
  m.vm = vm;
  QuillonTeamWatchMember(vm, rec->id);
  // Ownership of the strings and the VM reference passes to the list entry, so the local m must
  // not be freed.
  team->members.push_back(m);
}

void QuillonVMTeam_OnMemberEvent(QuillonHandle vm, int32 kind, QuillonHandle extra,
                                 void *clientData) {
  (void)vm;
  (void)kind;
  QuillonHandleRecord *rec = NULL;
  // Passes a member's power event on as an event of the team. An id that no longer leads to a team
  // ends here without notice.
  if (QuillonVMTeam_Lock((QuillonHandle)(UPtr)clientData, &rec) == NULL) {
    return;
  }
  QuillonHandle_NotifyEvent(rec, QUILLON_EVENT_POWER_STATE_CHANGED, extra);
  QuillonHandle_Unlock(rec);
}

// One member record per "VM" element of the team file, without VM handles.
static std::vector<QuillonTeamMember> QuillonTeamReadMembers(QuillonHandleRecord *rec,
                                                             QuillonTeamState *team) {
  std::vector<QuillonTeamMember> members;
  // The index counts only elements named "VM". One that cannot be fetched is skipped, so the list
  // can be shorter than count.
  int32 count = QuillonFile_CountChildren(rec->file, team->vmList, "VM");
  for (int32 i = 0; i < count; i++) {
    ulm::NodeLib::Node *elem = NULL;
    if (QuillonFile_GetGroup(rec->file, team->vmList, "VM", i, &elem) != QUILLON_OK) {
      continue;
    }
    QuillonTeamMember m = QuillonTeamMember();
    QuillonVMTeam_ReadMember(team, &m, elem, TRUE);
    members.push_back(m);
  }
  return members;
}

// --- Create and open ---------------------------------------------------------------

static QuillonErrorCode QuillonTeamInit(QuillonHandleRecord *rec, QuillonTeamState *team) {
  QuillonErrorCode err = QuillonScriptList_StartOwnerFile(rec, QUILLON_TEAM_GROUP, "VMTeamId",
                                                          &team->clientMetadata, &team->scripts);
  // Must be read after QuillonScriptList_StartOwnerFile, which sets up the owner's group; both
  // lists are added beneath it.
  ulm::NodeLib::Node *group = rec->fileNode;
  if (err == QUILLON_OK) {
    err = QuillonFile_AddGroup(rec->file, group, "NetworkList", -1, &team->networkList);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_AddGroup(rec->file, group, "VMList", -1, &team->vmList);
  }
  if (err == QUILLON_OK) {
    // Saving here means the file on disk already has both empty lists before the caller gets a
    // handle.
    err = QuillonFile_Save(rec->file);
  }
  return err;
}

QuillonErrorCode QuillonVMTeam_Create(QuillonHandle host, const char *path, QuillonHandle *out) {
  void *hostState = NULL;
  if (out == NULL || QuillonHandle_Lookup(host, QUILLON_HANDLETYPE_HOST, &hostState) == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  // Without a path the file layer is given NULL, not an empty string; abs is then only a
  // placeholder.
  std::string abs = path != NULL ? QuillonTeamAbsolutePath(path) : std::string();
  QuillonFile *file = NULL;
  QuillonErrorCode err = QuillonFile_Create(static_cast<QuillonHost *>(hostState),
                                            path != NULL ? abs.c_str() : NULL,
                                            QUILLON_OBJECT_VMTEAM, &file);
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_VMTEAM, file, NULL, &id);
  if (rec == NULL) {
    // The file already exists at this point, so a failed handle allocation has to remove it as
    // well as drop the reference.
    QuillonFile_DeleteFromDisk(file);
    QuillonFile_Release(file);
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonHandle_Lock(rec);
  QuillonTeamState *team = QuillonTeamNewState(rec, host);
  // Attached before the team is filled in, so that after a failure releasing the handle is enough
  // to tear the partial state down.
  rec->privateData = team;
  err = QuillonTeamInit(rec, team);
  if (err != QUILLON_OK) {
    // No empty file is left in place of a team.
    QuillonFile_DeleteFromDisk(file);
  }
  // The unlock comes before the release in the error branch, because that release can end the
  // record's life.
  QuillonHandle_Unlock(rec);
  QuillonFile_Release(file); // the handle holds its own
  if (err != QUILLON_OK) {
    QuillonHandle_Release(id);
    return err;
  }
  *out = id;
  return QUILLON_OK;
}

// Opens with no flags set, so member VMs are told not to wait for their connection.
QuillonErrorCode QuillonVMTeam_OpenDefault(QuillonHandle host, const char *path,
                                           QuillonHandle *team) {
  return QuillonVMTeam_Open(host, path, 0, team);
}

QuillonErrorCode QuillonVMTeam_Open(QuillonHandle host, const char *path, uint32 flags,
                                    QuillonHandle *out) {
  void *hostState = NULL;
  if (out == NULL || path == NULL ||
      QuillonHandle_Lookup(host, QUILLON_HANDLETYPE_HOST, &hostState) == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  std::string abs = QuillonTeamAbsolutePath(path);
  // A team already open is returned as it is: no second record is made for the same file, and
  // flags have no effect on its members.
  if (QuillonHandle_FindOpenByPath(abs.c_str(), QUILLON_FIND_BY_FILE, QUILLON_HANDLETYPE_VMTEAM,
                                   out)) {
    return QUILLON_OK;
  }
  QuillonFile *file = NULL;
  int32 kind = 0;
  QuillonErrorCode err = QuillonFile_Load(static_cast<QuillonHost *>(hostState), abs.c_str(), &file,
                                          &kind);
  if (err != QUILLON_OK) {
    return err;
  }
  // The file loaded well but describes something else, so the loaded file is released before any
  // handle exists.
  if (kind != QUILLON_OBJECT_VMTEAM) {
    QuillonFile_Release(file);
    return QUILLON_ERROR_INCORRECT_FILE_TYPE;
  }
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_VMTEAM, file, NULL, &id);
  QuillonFile_Release(file); // the handle holds its own
  if (rec == NULL) {
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonHandle job = 0;
  // One job serves all member opens in turn. Its error is looked at only after the state is
  // attached, so this failure leaves by the common exit below.
  err = QuillonJob_Create(&job);
  QuillonHandle_Lock(rec);
  QuillonTeamState *team = QuillonTeamNewState(rec, host);
  rec->privateData = team;
  if (err == QUILLON_OK) {
    err = QuillonVMTeam_ReadStructure(rec, team, TRUE);
  }
  if (err == QUILLON_OK) {
    team->members = QuillonTeamReadMembers(rec, team);
  }
  // A member that fails to open gets handle 0 and does not change err, so the team still opens.
  // After an earlier error the list is empty and nothing runs here.
  for (QuillonTeamMember &m : team->members) {
    m.vm = QuillonTeamOpenMember(host, m.url, flags, job);
    QuillonTeamWatchMember(m.vm, id);
  }
  QuillonHandle_Unlock(rec);
  QuillonHandle_Release(job);
  if (err != QUILLON_OK) {
    QuillonHandle_Release(id);
    return err;
  }
  *out = id;
  return QUILLON_OK;
}

// --- Queries -----------------------------------------------------------------------

// QuillonVMTeam_Lock for a call whose other arguments are argsOk.
static QuillonTeamState *QuillonTeamLockWith(QuillonHandle teamId, QuillonHandleRecord **rec,
                                             bool argsOk) {
  // Gives the queries a single NULL test for a bad team and for bad arguments. In the second case
  // the lock is already given back, so a caller seeing NULL must not unlock.
  QuillonTeamState *team = QuillonVMTeam_Lock(teamId, rec);
  if (team != NULL && !argsOk) {
    QuillonHandle_Unlock(*rec);
    return NULL;
  }
  return team;
}

static QuillonTeamMember *QuillonTeamFindMember(QuillonTeamState *team, QuillonHandle vm) {
  for (QuillonTeamMember &m : team->members) {
    // Handle 0 must not match, or it would find the first member whose VM could not be opened.
    if (vm != 0 && m.vm == vm) {
      return &m;
    }
  }
  return NULL;
}

// Members without VM handle are counted too, so a valid index can still yield handle 0 from
// QuillonVMTeam_GetVM.
QuillonErrorCode QuillonVMTeam_GetNumVMs(QuillonHandle teamId, int32 *count) {
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonTeamLockWith(teamId, &rec, count != NULL);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = (int32)team->members.size();
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

// The caller receives a reference of its own and must release it. A member that is not open gives
// QUILLON_OK with handle 0, and an index out of range leaves *vm as it was.
QuillonErrorCode QuillonVMTeam_GetVM(QuillonHandle teamId, int32 index, QuillonHandle *vm) {
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonTeamLockWith(teamId, &rec, vm != NULL);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode err = QUILLON_NOT_FOUND;
  if (index >= 0 && index < (int32)team->members.size()) {
    *vm = team->members[index].vm;
    QuillonHandle_AddRef(*vm);
    err = QUILLON_OK;
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonVMTeam_GetVMPath(QuillonHandle teamId, int32 index, char **path) {
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonTeamLockWith(teamId, &rec, path != NULL);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *path = NULL;
  QuillonErrorCode err = QUILLON_NOT_FOUND;
  if (index >= 0 && index < (int32)team->members.size()) {
    QuillonHandle vm = team->members[index].vm;
    // Two different misses: QUILLON_NOT_FOUND is an index outside the list, QUILLON_VM_NOT_FOUND a
    // listed member whose VM is not open.
    err = vm == 0 ? QUILLON_VM_NOT_FOUND
                  : QuillonHandle_GetPathProperty(vm, QUILLON_PROP_VM_CONFIG_PATH, path);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonVMTeam_FindVM(QuillonHandle teamId, const char *configPath,
                                      QuillonHandle *vm) {
  // Finding no member is not an error here: the result is QUILLON_OK with *vm at 0, so callers
  // must test the handle as well. A handle found carries a reference for the caller.
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonTeamLockWith(teamId, &rec, vm != NULL && configPath != NULL);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *vm = 0;
  // A longer path names no member: none of theirs can be that long.
  if (strlen(configPath) >= QUILLON_TEAM_PATH_MAX) {
    QuillonHandle_Unlock(rec);
    return QUILLON_OK;
  }
  // Normalizing works in place and configPath is const, so a copy is needed. The length test above
  // leaves at most 511 characters plus the terminator for it.
  char wanted[QUILLON_TEAM_PATH_MAX];
  strcpy(wanted, configPath);
  Quillon_NormalizePath(wanted);
  QuillonErrorCode err = QUILLON_OK;
  for (const QuillonTeamMember &m : team->members) {
    if (m.vm == 0) {
      continue;
    }
    char *path = NULL;
    err = QuillonHandle_GetPathProperty(m.vm, QUILLON_PROP_VM_CONFIG_PATH, &path);
    // The cheap text comparison comes first; File_IsSameFile is asked only when the texts differ,
    // and catches two spellings of one file.
    Bool same = err == QUILLON_OK && path != NULL &&
                (strcmp(path, wanted) == 0 || File_IsSameFile(path, wanted));
    free(path);
    // A path that cannot be read ends the search with that error. Later members are not tried and
    // *vm stays 0.
    if (err != QUILLON_OK) {
      break;
    }
    if (same) {
      *vm = m.vm;
      QuillonHandle_AddRef(m.vm);
      break;
    }
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// Each output pointer may be NULL when its value is not wanted. If the VM is not a member, none of
// them is written.
QuillonErrorCode QuillonVMTeam_GetVMStartOptions(QuillonHandle teamId, QuillonHandle vm,
                                                 int32 *group, int32 *completion, int32 *delay) {
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonTeamLockWith(teamId, &rec, vm != 0);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonTeamMember *m = QuillonTeamFindMember(team, vm);
  if (m != NULL) {
    if (group != NULL) {
      *group = m->startGroup;
    }
    if (completion != NULL) {
      *completion = m->startCompletion;
    }
    if (delay != NULL) {
      *delay = m->startDelay;
    }
  }
  QuillonHandle_Unlock(rec);
  // After the unlock m is only compared with NULL; reading through it here would race with changes
  // to the list.
  return m != NULL ? QUILLON_OK : QUILLON_NOT_FOUND;
}

QuillonErrorCode QuillonVMTeam_SetVMStartOptions(QuillonHandle teamId, QuillonHandle vm,
                                                 int32 group, int32 completion, int32 delay) {
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonTeamLockWith(teamId, &rec, vm != 0);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode err = QUILLON_OK;
  QuillonTeamMember *m = NULL;
  // Start options can change only on a working copy, and only in its member list; nothing is
  // written to the team file here.
  if (!rec->isWorkingCopy) {
    err = QUILLON_HANDLE_NOT_EDITING;
  } else if ((m = QuillonTeamFindMember(team, vm)) == NULL) {
    err = QUILLON_NOT_FOUND;
  } else {
    m->startGroup = group;
    m->startCompletion = completion;
    // A delay above the maximum is cut to it without an error, so reading the options back can
    // give less than was set.
    m->startDelay = delay > QUILLON_VMTEAM_MAX_START_DELAY ? QUILLON_VMTEAM_MAX_START_DELAY : delay;
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// --- The type's slots --------------------------------------------------------------

static QuillonErrorCode QuillonTeamGetString(QuillonHandleRecord *rec, int32 id, char **out) {
  if (id != QUILLON_TEAM_PROP_URL) {
    return QUILLON_INVALID_ARG;
  }
  // A team without file path gives QUILLON_OK with a NULL string; only an unknown property id is
  // an error.
  const char *path = QuillonHandle_GetFilePath(rec);
  *out = path != NULL ? Util_SafeStrdup(path) : NULL;
  return QUILLON_OK;
}

static QuillonErrorCode QuillonTeamClientMetadata(QuillonHandleRecord *rec, QuillonHandle *out) {
  QuillonTeamState *team = static_cast<QuillonTeamState *>(rec->privateData);
  if (team == NULL || team->clientMetadata == 0) {
    return QUILLON_INVALID_ARG;
  }
  // The caller gets a reference of its own, beside the one the team keeps until
  // QuillonTeamDestroy.
  QuillonHandle_AddRef(team->clientMetadata);
  *out = team->clientMetadata;
  return QUILLON_OK;
}

// Builds a new member list from the reloaded file and moves over the open VM of each old member
// with the same URL. Entries left without VM are opened, and what remains of the old list is
// freed. *extra receives the first VM opened here, with a reference for the caller.
static QuillonErrorCode QuillonTeamReload(QuillonHandleRecord *rec, QuillonHandle *extra) {
  if (extra != NULL) {
    *extra = 0;
  }
  QuillonTeamState *team = static_cast<QuillonTeamState *>(rec->privateData);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Dropped before the structure is read again, because QuillonVMTeam_ReadStructure opens the
  // segments anew.
  for (QuillonHandle segment : team->segments) {
    QuillonHandle_Release(segment);
  }
  team->segments.clear();
  QuillonErrorCode err = QuillonVMTeam_ReadStructure(rec, team, TRUE);
  if (err != QUILLON_OK) {
    return err;
  }
  // The mark lets an old member serve one new entry at most. If the file now lists a URL twice and
  // the team had it once, the first entry takes the open VM and the second is opened anew.
  for (QuillonTeamMember &old : team->members) {
    old.matched = FALSE;
  }
  std::vector<QuillonTeamMember> fresh = QuillonTeamReadMembers(rec, team);
  Bool opened = FALSE;
  QuillonHandle job = 0;
  for (QuillonTeamMember &m : fresh) {
    for (QuillonTeamMember &old : team->members) {
      if (!old.matched && old.url != NULL && m.url != NULL && strcasecmp(old.url, m.url) == 0) {
        old.matched = TRUE;
        m.vm = old.vm; // its event callback goes with it
        // Without this, freeing the old list below would remove the callback and release the
        // handle that the new entry now owns.
        old.vm = 0;
        break;
      }
    }
    if (m.vm == 0 && m.url != NULL) {
      // The job is made when the first member needs one and then reused. If creating it fails,
      // this member stays without VM and the next one tries again.
      if (job == 0 && QuillonJob_Create(&job) != QUILLON_OK) {
        job = 0;
      }
      m.vm = job != 0 ? QuillonTeamOpenMember(team->host, m.url, 0, job) : 0;
      if (m.vm != 0) {
        QuillonTeamWatchMember(m.vm, rec->id);
        opened = TRUE;
        if (extra != NULL && *extra == 0) {
          *extra = m.vm;
          QuillonHandle_AddRef(m.vm);
        }
      }
    }
  }
  QuillonHandle_Release(job);
  // Has to run before the assignment below, which would otherwise overwrite the old members'
  // strings and handles without giving them back.
  for (QuillonTeamMember &old : team->members) {
    QuillonVMTeam_FreeMember(&old, rec->id);
  }
  team->members = fresh;
  // One event covers however many members were opened, and it is sent once the new list is in
  // place. A reload that only drops members or keeps open ones sends none.
  if (opened) {
    QuillonHandle_NotifyEvent(rec, QUILLON_EVENT_TEAM_MEMBER_ADDED, 0);
  }
  return QUILLON_OK;
}

static QuillonErrorCode QuillonTeamSaveAs(QuillonHandleRecord *rec) {
  QuillonTeamState *team = static_cast<QuillonTeamState *>(rec->privateData);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  const char *path = QuillonFile_GetPath(rec->file);
  QuillonErrorCode result = QUILLON_OK;
  // Tells each open member the team's new path. A failure does not stop the loop, and the first
  // error is the one returned: results of OK, A, B give A.
  for (const QuillonTeamMember &m : team->members) {
    if (m.vm == 0) {
      continue;
    }
    Bool changed = FALSE;
    QuillonErrorCode err = QuillonVM_SetParentTeamPath(m.vm, path, NULL, NULL, &changed);
    if (result == QUILLON_OK) {
      result = err;
    }
  }
  // Scripts are loaded only if no script directory is set yet; a set already loaded is kept.
  if (team->scripts.dir == NULL) {
    QuillonErrorCode err = QuillonScriptList_Load(rec, &team->scripts);
    if (result == QUILLON_OK) {
      result = err;
    }
  }
  return result;
}

static void QuillonTeamDestroy(void *privateData) {
  QuillonTeamState *team = static_cast<QuillonTeamState *>(privateData);
  // The owner record must still be valid while this runs, since its id and working copy flag are
  // needed to free the members.
  QuillonHandleRecord *rec = team->owner;
  QuillonVMTeam_DropPowerOp(team);
  for (QuillonHandle segment : team->segments) {
    QuillonHandle_Close(segment);
    QuillonHandle_Release(segment);
  }
  for (QuillonTeamMember &m : team->members) {
    // The edit is discarded before QuillonVMTeam_FreeMember, which blanks m.vm.
    if (rec->isWorkingCopy && m.vm != 0) {
      QuillonHandle_DiscardEdit(m.vm); // a copy let go of without commit or discard
    }
    QuillonVMTeam_FreeMember(&m, rec->id);
  }
  // Copies still pending here were never committed, so each edit is discarded before its reference
  // goes.
  for (QuillonTeamPending &p : team->pending) {
    QuillonHandle_DiscardEdit(p.copy);
    QuillonHandle_Release(p.copy);
  }
  QuillonHandle_Release(team->host);
  if (team->clientMetadata != 0) {
    QuillonHandle_Close(team->clientMetadata);
    QuillonHandle_Release(team->clientMetadata);
  }
  QuillonScriptList_Free(&team->scripts);
  delete team;
}

// The working copy's hooks (quillonTeamEdit.cpp).
QuillonErrorCode QuillonVMTeam_BeginEditHook(QuillonHandleRecord *edited,
                                             QuillonHandleRecord *copy);
QuillonErrorCode QuillonVMTeam_DiscardHook(QuillonHandleRecord *copy);
QuillonErrorCode QuillonVMTeam_CommitHook(QuillonHandleRecord *copy, Bool flag, Bool *async);

QuillonHandleOps QuillonVMTeamInt_TypeOps(void) {
  // Slots not assigned below stay null.
  QuillonHandleOps ops = {};
  ops.getString = QuillonTeamGetString;
  ops.getInt = QuillonVMTeam_GetIntProperty;
  ops.reload = QuillonTeamReload;
  ops.beginEdit = QuillonVMTeam_BeginEditHook;
  ops.discard = QuillonVMTeam_DiscardHook;
  ops.saveAs = QuillonTeamSaveAs;
  ops.destroy = QuillonTeamDestroy;
  ops.commit = QuillonVMTeam_CommitHook;
  ops.afterCommit = QuillonVMTeam_AfterCommitHook;
  ops.clientMetadata = QuillonTeamClientMetadata;
  return ops;
}

// --- Deleting ----------------------------------------------------------------------

struct QuillonTeamDelete {
  QuillonHandle team; // one reference
  QuillonHandle job;  // the caller's, one reference
  // Collects the work on the members. Its completion runs QuillonTeamDeleteDone, which then
  // completes the caller's job.
  QuillonHandle inner;
  QuillonErrorCode error; // a member that could not be taken out: nothing is deleted
};

static void QuillonTeamDeleteDone(QuillonHandle inner, int32 kind, QuillonHandle extra,
                                  void *clientData) {
  (void)inner;
  (void)kind;
  (void)extra;
  // Second half of the delete, run when the inner job completes. It owns del and frees it at the
  // end. del->error alone tells whether a member stood in the way; in that case the scripts and
  // the team file stay.
  QuillonTeamDelete *del = static_cast<QuillonTeamDelete *>(clientData);
  QuillonErrorCode err = del->error;
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonVMTeam_Lock(del->team, &rec);
  if (team == NULL) {
    err = err != QUILLON_OK ? err : QUILLON_INVALID_ARG;
  } else {
    for (QuillonTeamPending &p : team->pending) {
      QuillonHandle_Release(p.copy);
    }
    team->pending.clear();
    if (err == QUILLON_OK) {
      for (QuillonHandle segment : team->segments) {
        QuillonHandle_Close(segment);
        QuillonHandle_Release(segment);
      }
      team->segments.clear();
      QuillonScriptList_Delete(&team->scripts);
      const char *path = QuillonFile_GetPath(rec->file);
      std::string dir;
      // The directory is copied before the file is deleted, while the path is still there to read.
      // "/a/b/t" gives "/a/b"; "/t" gives an empty string, and then no directory is removed.
      if (path != NULL && strrchr(path, '/') != NULL) {
        dir = std::string(path, strrchr(path, '/') - path);
      }
      if (QuillonFile_DeleteFromDisk(rec->file) != QUILLON_OK) {
        err = QUILLON_FILE_ACCESS_ERROR;
      } else if (!dir.empty()) {
        rmdir(dir.c_str()); // only when it is empty now
      }
    }
    QuillonHandle_Unlock(rec);
    if (del->error == QUILLON_OK) {
      QuillonHandle_Close(del->team);
    }
  }
  // The caller's job completes only after the files are dealt with, so whoever waits on it sees
  // the finished result. The references taken in QuillonVMTeam_Delete follow.
  QuillonJob_Complete(del->job, 0, err);
  QuillonHandle_Release(del->job);
  QuillonHandle_Release(del->team);
  QuillonHandle_Release(del->inner);
  delete del;
}

// Starts the delete and reports through job alone, including refusals. Members are handled here
// under the team's lock, while scripts and team file are left to QuillonTeamDeleteDone.
void QuillonVMTeam_Delete(QuillonHandle teamId, int32 flags, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonVMTeam_Lock(teamId, &rec);
  // The order matters: rec and team may be read only once team is known not to be NULL.
  QuillonErrorCode err = team == NULL            ? QUILLON_INVALID_ARG
                         : rec->isWorkingCopy    ? QUILLON_HANDLE_IS_WORKING_COPY
                         : team->powerOp != NULL ? QUILLON_VM_IS_RUNNING
                                                 : QUILLON_OK;
  QuillonTeamDelete *del = NULL;
  if (err == QUILLON_OK) {
    del = new QuillonTeamDelete();
    del->team = teamId;
    QuillonHandle_AddRef(teamId);
    del->job = job;
    QuillonHandle_AddRef(job);
    err = QuillonJob_Create(&del->inner);
    if (err == QUILLON_OK) {
      // Registered before any member work starts, so the completion cannot be missed. From then on
      // del belongs to the callback.
      err = QuillonHandle_AddEventCallback(del->inner, QUILLON_EVENT_JOB_COMPLETED,
                                           QuillonTeamDeleteDone, del);
    }
    // The callback will not run, so the references taken above are given back by hand.
    if (err != QUILLON_OK) {
      QuillonHandle_Release(del->inner);
      QuillonHandle_Release(del->job);
      QuillonHandle_Release(del->team);
      delete del;
    }
  }
  if (err != QUILLON_OK) {
    if (rec != NULL) {
      QuillonHandle_Unlock(rec);
    }
    QuillonJob_Complete(job, 0, err);
    return;
  }
  // The hold keeps the inner job from completing while members are still being added. Without it,
  // the first member to finish could start removing the team file too early.
  QuillonJob_BeginHold(del->inner);
  // The loop works on its own list with its own references, so it does not depend on team->members
  // while members are being taken out.
  std::vector<QuillonHandle> vms;
  for (const QuillonTeamMember &m : team->members) {
    if (m.vm != 0) {
      vms.push_back(m.vm);
      QuillonHandle_AddRef(m.vm);
    }
  }
  for (QuillonHandle vm : vms) {
    // The first member that could not be taken out stops the rest. Work already started on earlier
    // members goes on and is not undone.
    if (del->error != QUILLON_OK) {
      break;
    }
    if (flags & QUILLON_VMTEAM_DELETE_VM) {
      // Announced before the operation starts, so the job already counts it even if it finishes at
      // once. The commit below follows the same order.
      QuillonJob_ExpectMore(del->inner);
      QuillonVM_Unregister(vm, QUILLON_VMUNREGISTER_DELETE_FILES, del->inner);
      continue;
    }
    QuillonHandle copy = 0;
    if (QuillonHandle_BeginEdit(vm, 0, &copy) != QUILLON_OK) {
      continue; // a member that cannot be edited keeps its metadata
    }
    err = QuillonVMTeam_TakeOutMember(team, rec, TRUE, flags, vm, copy);
    if (err != QUILLON_OK) {
      del->error = err;
      QuillonHandle_DiscardEdit(copy);
    } else {
      QuillonJob_ExpectMore(del->inner);
      QuillonHandle_CommitEdit(copy, 0, del->inner);
    }
    // Drops only this function's reference to the copy, whether it was committed or discarded.
    QuillonHandle_Release(copy);
  }
  for (QuillonHandle vm : vms) {
    QuillonHandle_Release(vm);
  }
  // Has to come before the hold ends, since QuillonTeamDeleteDone takes the team's lock itself.
  // That function also frees del, so del must not be used after the next call.
  QuillonHandle_Unlock(rec);
  QuillonJob_EndHold(del->inner); // may complete it, and so the delete, at once
}

// --- A VM's team -------------------------------------------------------------------

QuillonErrorCode QuillonVM_GetParentTeam(QuillonHandle vm, QuillonHandle *team) {
  // A VM that belongs to no team gives QUILLON_OK with *team at 0, so callers must test the handle
  // too. Otherwise the handle comes from QuillonVMTeam_Open, which returns the team already open
  // on that path or opens it.
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *team = 0;
  char *path = NULL;
  QuillonErrorCode err = QuillonHandle_GetPathProperty(vm, QUILLON_TEAM_VM_PARENT_TEAM, &path);
  if (err == QUILLON_NOT_FOUND) {
    err = QUILLON_OK; // no team path at all
  }
  // An empty path is treated like a missing one: nothing is opened.
  if (err == QUILLON_OK && path != NULL && path[0] != '\0') {
    QuillonHandle host = Quillon_GetHostHandle();
    err = QuillonVMTeam_Open(host, path, 0, team);
    QuillonHandle_Release(host);
  }
  free(path);
  return err;
}
