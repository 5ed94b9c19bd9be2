// Check and repair: the public calls, a VM's checks and repairs, and a team's,
// which walk its members from the one reported last.
//
// A check reads files and values but changes nothing, except a team member's
// team path, which follows the team file without a report. A repair that
// cannot mend what was found leaves the handle marked, so that another kind
// can be tried; every repair that ran clears the mark. Files are written only
// through the object files' save, which replaces them whole.
#include "apps/lib/quillon/quillonRepair.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTeamInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"

#define QUILLON_REPAIR_VM_PARENT_TEAM 60005
#define QUILLON_REPAIR_VM_ID 60025
#define QUILLON_REPAIR_VM_TEAM_ID 60026
#define QUILLON_REPAIR_VM_IN_TEAM 60028

// --- Small helpers -----------------------------------------------------------------

static void QuillonRepairMark(QuillonHandleRecord *rec, int32 kind) {
  rec->needsRepair = kind != 0 ? 1 : 0;
}

// The job gets {0, error} unless it is none.
static void QuillonRepairComplete(QuillonHandle job, QuillonErrorCode error) {
  if (job != 0) {
    QuillonJob_Complete(job, 0, error);
  }
}

// The end of a repair: with no error the object file is saved and its result
// counts; the mark is cleared and the job completed.
static void QuillonRepairFinish(QuillonHandleRecord *rec, QuillonErrorCode error,
                                QuillonHandle job) {
  if (error == QUILLON_OK && rec->file != NULL) {
    error = QuillonFile_Save(rec->file);
  }
  rec->needsRepair = 0;
  QuillonRepairComplete(job, error);
}

// --- A VM --------------------------------------------------------------------------

// The team link of a VM whose metadata names teamPath.
static int32 QuillonRepairCheckTeamLink(QuillonHandleRecord *rec, const char *teamPath,
                                        char **path) {
  Bool idMatches = FALSE;
  Bool listed = FALSE;
  QuillonErrorCode err = QuillonVM_CheckTeamLink(rec, teamPath, &idMatches, &listed);
  if (err != QUILLON_OK && err != QUILLON_FILE_NOT_FOUND) {
    return QUILLON_REPAIR_UNREADABLE;
  }
  if (err == QUILLON_OK && listed && idMatches) {
    return 0;
  }
  *path = Util_SafeStrdup(teamPath);
  return err == QUILLON_OK && idMatches ? QUILLON_REPAIR_NOT_IN_TEAM : QUILLON_REPAIR_TEAM_BROKEN;
}

static int32 QuillonRepairCheckVMFiles(QuillonHandleRecord *rec, char **path) {
  char *config = NULL;
  QuillonErrorCode err = QuillonHandle_GetPathProperty(rec->id, QUILLON_PROP_VM_CONFIG_PATH,
                                                       &config);
  if (err != QUILLON_OK || config == NULL) {
    free(config);
    return QUILLON_REPAIR_UNREADABLE;
  }
  if (!File_Exists(config)) {
    *path = config;
    return QUILLON_REPAIR_CONFIG_MISSING;
  }
  free(config);
  Bool inTeam = FALSE;
  if (rec->vmdbCtx != NULL) {
    err = QuillonHandle_GetBoolProperty(rec, QUILLON_REPAIR_VM_IN_TEAM, &inTeam);
    if (err == QUILLON_NOT_FOUND) {
      return 0;
    }
    if (err != QUILLON_OK) {
      return QUILLON_REPAIR_UNREADABLE;
    }
  }
  char *teamPath = NULL;
  err = QuillonHandle_GetPathProperty(rec->id, QUILLON_REPAIR_VM_PARENT_TEAM, &teamPath);
  int32 kind = 0;
  if (err != QUILLON_OK || teamPath == NULL || teamPath[0] == '\0') {
    kind = rec->vmdbCtx != NULL && inTeam ? QUILLON_REPAIR_TEAM_BROKEN : 0;
  } else {
    kind = QuillonRepairCheckTeamLink(rec, teamPath, path);
  }
  free(teamPath);
  return kind;
}

// Under the VM's lock. A VM found clean before is clean again.
static int32 QuillonRepairCheckVM(QuillonHandleRecord *rec, char **path) {
  int32 kind = rec->checkCount > 0 ? 0 : QuillonRepairCheckVMFiles(rec, path);
  if (kind == 0) {
    rec->checkCount++;
  } else {
    rec->checkCount = 0;
  }
  QuillonRepairMark(rec, kind);
  return kind;
}

// Sets and saves a value of the VM's object file.
static QuillonErrorCode QuillonRepairSetVMValue(QuillonHandleRecord *rec, const char *name,
                                                const char *value) {
  QuillonErrorCode err = QuillonFile_SetString(rec->file, rec->fileNode, name, 0, value);
  return err == QUILLON_OK ? QuillonFile_Save(rec->file) : err;
}

// The leave-team repair: the object file forgets the team, then the VM's node
// does, through a working copy committed on the job (*jobTaken) unless the
// handle is one itself.
static QuillonErrorCode QuillonRepairLeaveTeam(QuillonHandleRecord *rec, QuillonHandle job,
                                               Bool *jobTaken) {
  QuillonErrorCode err = QUILLON_OK;
  const char *names[] = {"VMTeamId", "ParentVMTeamPathName"};
  for (const char *name : names) {
    if (err == QUILLON_OK) {
      err = QuillonFile_RemoveChildren(rec->file, rec->fileNode, name);
    }
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_Save(rec->file);
  }
  if (err != QUILLON_OK) {
    return err;
  }
  rec->needsRepair = 0;
  if (rec->isWorkingCopy) {
    return rec->commandPath != NULL
               ? QuillonHandle_SetBoolProperty(rec, NULL, QUILLON_REPAIR_VM_IN_TEAM, FALSE)
               : QUILLON_OK;
  }
  if (rec->vmdbCtx == NULL) {
    return QUILLON_OK; // an offline VM has no node to tell
  }
  QuillonHandle copy = 0;
  err = QuillonHandle_BeginEdit(rec->id, 0, &copy);
  QuillonHandleRecord *copyRec = err == QUILLON_OK
                                     ? QuillonHandle_Lookup(copy, QUILLON_HANDLETYPE_VM, NULL)
                                     : NULL;
  if (err == QUILLON_OK && (copyRec == NULL || copyRec->commandPath == NULL)) {
    err = QUILLON_VMDB_ERROR;
  }
  if (err == QUILLON_OK) {
    err = QuillonHandle_SetBoolProperty(copyRec, NULL, QUILLON_REPAIR_VM_IN_TEAM, FALSE);
  }
  if (err == QUILLON_OK) {
    *jobTaken = TRUE;
    QuillonHandle_CommitEdit(copy, 0, job);
  } else if (copy != 0) {
    QuillonHandle_DiscardEdit(copy); // made here and not committed
  }
  QuillonHandle_Release(copy);
  return err;
}

// Under the VM's lock; the job is completed unless noComplete, or a commit
// took it over. The error is returned either way.
static QuillonErrorCode QuillonRepairVM(QuillonHandleRecord *rec, int32 mode, Bool noComplete,
                                        const char *path, QuillonHandle job) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(rec->privateData);
  QuillonErrorCode err = QUILLON_OK;
  Bool jobTaken = FALSE;
  if (vm == NULL) {
    err = QUILLON_INVALID_ARG;
  } else if (mode == QUILLON_REPAIR_VM_RELINK_TEAM) {
    Bool idMatches = FALSE;
    Bool listed = FALSE;
    if (path == NULL || QuillonVM_CheckTeamLink(rec, path, &idMatches, &listed) != QUILLON_OK ||
        !idMatches || !listed) {
      err = QUILLON_NEED_DIFFERENT_REPAIR;
    } else {
      char *abs = Quillon_AbsolutePath(path);
      err = QuillonRepairSetVMValue(rec, "ParentVMTeamPathName", abs);
      free(abs);
    }
  } else if (mode == QUILLON_REPAIR_VM_CONFIG_MOVED) {
    if (path == NULL || !File_IsFile(path)) {
      err = QUILLON_NEED_DIFFERENT_REPAIR;
    } else {
      char *abs = Quillon_AbsolutePath(path);
      err = QuillonRepairSetVMValue(rec, "ruxPathName", abs);
      if (err == QUILLON_OK) {
        free(vm->configPath);
        vm->configPath = abs;
      } else {
        free(abs);
      }
    }
  } else if (mode == QUILLON_REPAIR_VM_LEAVE_TEAM) {
    err = QuillonRepairLeaveTeam(rec, job, &jobTaken);
  } else {
    err = QUILLON_NEED_DIFFERENT_REPAIR;
  }
  if (!jobTaken && !noComplete) {
    if (err != QUILLON_OK) {
      QuillonRepairComplete(job, err);
    } else {
      QuillonRepairFinish(rec, QUILLON_OK, job);
    }
  } else if (err == QUILLON_OK) {
    rec->needsRepair = 0;
  }
  return err;
}

// --- A team ------------------------------------------------------------------------

static char *QuillonRepairTeamId(QuillonHandleRecord *rec) {
  char *id = NULL;
  if (QuillonFile_GetString(rec->file, rec->fileNode, "VMTeamId", 0, &id) != QUILLON_OK) {
    id = NULL;
  }
  return id;
}

static void QuillonRepairDropMemberVM(QuillonTeamMember *m, QuillonHandle teamId) {
  QuillonHandle_RemoveEventCallback(m->vm, QUILLON_EVENT_POWER_STATE_CHANGED,
                                    QuillonVMTeam_OnMemberEvent,
                                    reinterpret_cast<void *>((UPtr)teamId));
  QuillonHandle_Release(m->vm);
  m->vm = 0;
}

// One member: its VM, its metadata against the team, then the VM's own check.
static int32 QuillonRepairCheckMember(QuillonHandleRecord *rec, QuillonTeamMember *m,
                                      const char *teamId, Bool keep, char **path) {
  if (m->vm == 0) {
    *path = m->url != NULL ? Util_SafeStrdup(m->url) : NULL;
    return QUILLON_REPAIR_TEAM_MEMBER_MISSING;
  }
  Bool same = TRUE;
  const char *teamPath = QuillonHandle_GetFilePath(rec);
  QuillonErrorCode err = teamPath != NULL
                             ? QuillonVM_SetParentTeamPath(m->vm, teamPath, teamId, m->vmId, &same)
                             : QUILLON_OK; // a team in memory has no file to name
  if (err != QUILLON_OK) {
    return QUILLON_REPAIR_UNREADABLE;
  }
  if (!same) {
    QuillonRepairDropMemberVM(m, rec->id);
    *path = m->url != NULL ? Util_SafeStrdup(m->url) : NULL;
    return QUILLON_REPAIR_TEAM_MEMBER_FOREIGN;
  }
  QuillonHandleRecord *vmRec = QuillonHandle_Lookup(m->vm, QUILLON_HANDLETYPE_VM, NULL);
  if (vmRec == NULL) {
    return QUILLON_REPAIR_UNREADABLE;
  }
  QuillonHandle_Lock(vmRec);
  if (!keep) {
    vmRec->checkCount = 0;
  }
  int32 kind = QuillonRepairCheckVM(vmRec, path);
  QuillonHandle_Unlock(vmRec);
  return kind;
}

// Under the team's lock: every member from the one reported last.
static int32 QuillonRepairCheckTeam(QuillonHandleRecord *rec, QuillonTeamState *team, Bool keep,
                                    char **path, int32 *second) {
  if (!keep || team->repairIndex < 0 || team->repairIndex >= (int32)team->members.size()) {
    team->repairIndex = 0;
  }
  char *teamId = QuillonRepairTeamId(rec);
  int32 kind = 0;
  for (int32 i = team->repairIndex; i < (int32)team->members.size() && kind == 0; i++) {
    kind = QuillonRepairCheckMember(rec, &team->members[i], teamId, keep, path);
    if (kind != 0) {
      team->repairIndex = i;
      *second = i;
    }
  }
  free(teamId);
  if (kind == 0) {
    team->repairIndex = 0;
  }
  return kind;
}

// A member found again: the VM opened at a new place, kept when it is the
// member's VM of this team.
struct QuillonRepairFind {
  QuillonHandle team;  // one reference
  QuillonHandle job;   // the caller's, one reference
  QuillonHandle inner; // the open's
  int32 index;
};

static QuillonErrorCode QuillonRepairTakeFoundVM(QuillonHandleRecord *rec, QuillonTeamState *team,
                                                 int32 index, QuillonHandle vm) {
  if (index < 0 || index >= (int32)team->members.size() || team->members[index].vm != 0) {
    return QUILLON_NEED_DIFFERENT_REPAIR; // the team changed meanwhile
  }
  QuillonTeamMember *m = &team->members[index];
  QuillonHandleRecord *vmRec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, NULL);
  if (vmRec == NULL) {
    return QUILLON_NEED_DIFFERENT_REPAIR;
  }
  char *vmId = NULL;
  char *vmTeamId = NULL;
  char *teamId = QuillonRepairTeamId(rec);
  QuillonHandle_GetStringProperty(vmRec, QUILLON_REPAIR_VM_ID, &vmId);
  QuillonHandle_GetStringProperty(vmRec, QUILLON_REPAIR_VM_TEAM_ID, &vmTeamId);
  Bool matches = vmId != NULL && m->vmId != NULL && strcmp(vmId, m->vmId) == 0 &&
                 vmTeamId != NULL && teamId != NULL && strcmp(vmTeamId, teamId) == 0;
  free(vmId);
  free(vmTeamId);
  free(teamId);
  if (!matches) {
    return QUILLON_NEED_DIFFERENT_REPAIR;
  }
  char *url = NULL;
  QuillonErrorCode err = QuillonHandle_GetStringProperty(vmRec, QUILLON_PROP_VM_URL, &url);
  ulm::NodeLib::Node *elem = NULL;
  if (err == QUILLON_OK && url == NULL) {
    err = QUILLON_NEED_DIFFERENT_REPAIR;
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_GetGroup(rec->file, team->vmList, "VM", index, &elem);
  }
  if (err == QUILLON_OK) {
    err = QuillonFile_SetString(rec->file, elem, "URL", 0, url);
  }
  if (err != QUILLON_OK) {
    free(url);
    return err;
  }
  free(m->url);
  m->url = url;
  QuillonHandle_AddRef(vm);
  m->vm = vm;
  QuillonHandle_AddEventCallback(vm, QUILLON_EVENT_POWER_STATE_CHANGED, QuillonVMTeam_OnMemberEvent,
                                 reinterpret_cast<void *>((UPtr)rec->id));
  return QUILLON_OK;
}

// The team's repair ends: on success the team file is saved; the mark goes.
static void QuillonRepairTeamDone(QuillonHandleRecord *rec, QuillonErrorCode err,
                                  QuillonHandle job) {
  if (err == QUILLON_OK) {
    err = QuillonFile_Save(rec->file);
  }
  rec->needsRepair = 0;
  QuillonRepairComplete(job, err);
}

static void QuillonRepairFoundVM(QuillonHandle inner, int32 kind, QuillonHandle extra,
                                 void *clientData) {
  (void)kind;
  (void)extra;
  QuillonRepairFind *find = static_cast<QuillonRepairFind *>(clientData);
  QuillonHandle vm = 0;
  QuillonErrorCode err = QuillonJob_GetError(inner);
  if (err == QUILLON_OK &&
      QuillonHandle_GetProperties(inner, QUILLON_PROP_JOB_OPENED_HANDLE, &vm, 0) != QUILLON_OK) {
    err = QUILLON_NEED_DIFFERENT_REPAIR;
  }
  if (err != QUILLON_OK) {
    err = QUILLON_NEED_DIFFERENT_REPAIR; // no VM there
  }
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonVMTeam_Lock(find->team, &rec);
  if (team == NULL) {
    QuillonRepairComplete(find->job, QUILLON_INVALID_ARG);
  } else {
    if (err == QUILLON_OK) {
      err = QuillonRepairTakeFoundVM(rec, team, find->index, vm);
    }
    QuillonRepairTeamDone(rec, err, find->job);
    QuillonHandle_Unlock(rec);
  }
  QuillonHandle_Release(vm);
  QuillonHandle_Release(find->job);
  QuillonHandle_Release(find->team);
  QuillonHandle_Release(find->inner);
  delete find;
}

// Opens the VM of path for the member at index; the repair ends when the open does.
static QuillonErrorCode QuillonRepairFindMemberVM(QuillonHandleRecord *rec, QuillonTeamState *team,
                                                  int32 openFlags, const char *path,
                                                  QuillonHandle job) {
  QuillonRepairFind *find = new QuillonRepairFind();
  find->index = team->repairIndex;
  QuillonErrorCode err = QuillonJob_Create(&find->inner);
  if (err == QUILLON_OK) {
    err = QuillonHandle_AddEventCallback(find->inner, QUILLON_EVENT_JOB_COMPLETED,
                                         QuillonRepairFoundVM, find);
  }
  if (err != QUILLON_OK) {
    QuillonHandle_Release(find->inner);
    delete find;
    return err;
  }
  find->team = rec->id;
  QuillonHandle_AddRef(rec->id);
  find->job = job;
  QuillonHandle_AddRef(job);
  QuillonHandle inner = find->inner;
  QuillonVM_Open(team->host, path, NULL, (uint32)openFlags | QUILLON_VMOPEN_NO_CONNECT_WAIT, NULL,
                 inner); // its completion may have run already
  return QUILLON_OK;
}

// Under the team's lock, on the member the last check reported.
static void QuillonRepairTeam(QuillonHandleRecord *rec, QuillonTeamState *team, int32 kind,
                              int32 flags, const char *path, QuillonHandle job) {
  int32 index = team->repairIndex;
  QuillonErrorCode err = QUILLON_OK;
  if (index < 0 || index >= (int32)team->members.size()) {
    err = QUILLON_NEED_DIFFERENT_REPAIR;
  } else if (kind == QUILLON_REPAIR_TEAM_FIND_VM) {
    if (path == NULL || team->members[index].vm != 0) {
      err = QUILLON_NEED_DIFFERENT_REPAIR;
    } else {
      err = QuillonRepairFindMemberVM(rec, team, flags, path, job);
      if (err == QUILLON_OK) {
        return; // the open's completion ends the repair
      }
    }
  } else if (kind == QUILLON_REPAIR_TEAM_DROP_MEMBER) {
    err = QuillonFile_RemoveChild(rec->file, team->vmList, "VM", index);
    if (err == QUILLON_OK) {
      QuillonVMTeam_FreeMember(&team->members[index], rec->id);
      team->members.erase(team->members.begin() + index);
    }
  } else if (kind == QUILLON_REPAIR_TEAM_MEMBER_VM) {
    QuillonHandleRecord *vmRec = QuillonHandle_Lookup(team->members[index].vm,
                                                      QUILLON_HANDLETYPE_VM, NULL);
    if (path == NULL || !File_Exists(path) || vmRec == NULL) {
      err = QUILLON_NEED_DIFFERENT_REPAIR;
    } else {
      QuillonHandle_Lock(vmRec);
      err = QuillonRepairVM(vmRec, QUILLON_REPAIR_VM_CONFIG_MOVED, TRUE, path, 0);
      QuillonHandle_Unlock(vmRec);
    }
  } else {
    err = QUILLON_NEED_DIFFERENT_REPAIR;
  }
  QuillonRepairTeamDone(rec, err, job);
}

// --- The public calls --------------------------------------------------------------

int32 QuillonHandle_CheckRepair(QuillonHandle handle, Bool keep, int32 reserved, char **path,
                                int32 *second) {
  (void)reserved;
  char *found = NULL;
  int32 index = -1;
  int32 kind = 0;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec != NULL) {
    QuillonHandle_Lock(rec);
    if (!keep) {
      rec->needsRepair = 0;
      rec->checkCount = 0;
    }
    if (rec->type == QUILLON_HANDLETYPE_VM && rec->privateData != NULL) {
      index = 0;
      kind = QuillonRepairCheckVM(rec, &found);
    } else if (rec->type == QUILLON_HANDLETYPE_VMTEAM && rec->privateData != NULL) {
      kind = QuillonRepairCheckTeam(rec, static_cast<QuillonTeamState *>(rec->privateData), keep,
                                    &found, &index);
    }
    QuillonRepairMark(rec, kind);
    QuillonHandle_Unlock(rec);
  }
  if (path != NULL) {
    *path = found;
  } else {
    free(found);
  }
  if (second != NULL) {
    *second = index;
  }
  return kind;
}

void QuillonHandle_Repair(QuillonHandle handle, int32 mode, int32 flags, const char *path,
                          QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    QuillonRepairComplete(job, QUILLON_INVALID_ARG);
    return;
  }
  QuillonHandle_Lock(rec);
  if (rec->needsRepair != 1) {
    QuillonRepairFinish(rec, QUILLON_NOTHING_TO_REPAIR, job);
  } else if (rec->type == QUILLON_HANDLETYPE_VM) {
    QuillonRepairVM(rec, mode, (flags & QUILLON_REPAIR_NO_COMPLETE) != 0, path, job);
  } else if (rec->type == QUILLON_HANDLETYPE_VMTEAM && rec->privateData != NULL) {
    QuillonRepairTeam(rec, static_cast<QuillonTeamState *>(rec->privateData), mode, flags, path,
                      job);
  } else {
    QuillonRepairFinish(rec, QUILLON_OK, job);
  }
  QuillonHandle_Unlock(rec);
}
