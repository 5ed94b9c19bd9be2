// A team's working copy: adding and taking out members, the start options'
// home in the copy, and the hooks that begin, commit and discard it.
//
// A member of a team working copy holds a working copy of its VM; the team's
// commit commits those (and the copies of VMs taken out) on the team's commit
// job, so each member's metadata names the team once the commit completes. A
// VM added and taken out again in one working copy leaves nothing behind.
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/lib/quillon/quillonClientMetadataInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTeamInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/misc/panic.h"
#include "lib/vmdb/vmdb.h"

// The hooks share the state in the copy's privateData: the begin hook creates and fills it, and
// the commit and discard hooks return QUILLON_INVALID_ARG when it is null.
QuillonErrorCode QuillonVMTeam_BeginEditHook(QuillonHandleRecord *edited,
                                             QuillonHandleRecord *copy);
QuillonErrorCode QuillonVMTeam_DiscardHook(QuillonHandleRecord *copy);
QuillonErrorCode QuillonVMTeam_CommitHook(QuillonHandleRecord *copy, Bool flag, Bool *async);

// The VM a handle stands for: the edited VM of a VM working copy.
static QuillonHandle QuillonTeamEditedVM(QuillonHandle vm) {
  // A handle that is not a VM working copy comes back unchanged, so callers can pass a VM or its
  // copy and compare the results directly.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, NULL);
  if (rec != NULL && rec->isWorkingCopy && rec->editedHandle != NULL) {
    return rec->editedHandle->id;
  }
  return vm;
}

// Whether the committed team (the one a working copy edits) lists the VM.
static Bool QuillonTeamCommittedHas(QuillonHandleRecord *rec, QuillonHandle vm) {
  // The committed team's members hold the VMs themselves, not working copies, so the caller must
  // pass the edited VM's id; a copy's id would not match.
  QuillonHandleRecord *edited = rec->editedHandle;
  QuillonTeamState *team = edited != NULL ? static_cast<QuillonTeamState *>(edited->privateData)
                                          : NULL;
  if (team == NULL) {
    return FALSE;
  }
  for (const QuillonTeamMember &m : team->members) {
    if (m.vm != 0 && m.vm == vm) {
      return TRUE;
    }
  }
  return FALSE;
}

// The pending entry of a VM taken out in this copy, by the VM or its copy; -1.
static int32 QuillonTeamFindPending(QuillonTeamState *team, QuillonHandle vm) {
  for (size_t i = 0; i < team->pending.size(); i++) {
    if (team->pending[i].copy == vm || QuillonTeamEditedVM(team->pending[i].copy) == vm) {
      return (int32)i;
    }
  }
  return -1;
}

// The last entry moves into the gap, so the order changes and indexes found earlier no longer
// hold: with three entries, dropping index 0 puts entry 2 there. The entry's reference goes too,
// so a caller that still needs the copy must hold its own.
static void QuillonTeamDropPending(QuillonTeamState *team, int32 index) {
  QuillonHandle_Release(team->pending[index].copy);
  team->pending[index] = team->pending.back();
  team->pending.pop_back();
}

// The path is relative to the VM's own vmdb path, which therefore has to be made current first. A
// failed read is an error and not a plain FALSE, so callers must check the result before using the
// value.
static QuillonErrorCode QuillonTeamReadVmdbBool(QuillonHandleRecord *vmRec, const char *path,
                                                Bool *value) {
  *value = FALSE;
  if (vmRec->vmdbCtx == NULL || vmRec->vmdbPath == NULL ||
      Vmdb_SetCurrentPath(vmRec->vmdbCtx, vmRec->vmdbPath) < 0 ||
      Vmdb_GetBool(vmRec->vmdbCtx, path, value) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  return QUILLON_OK;
}

// --- Adding and taking out ---------------------------------------------------------

// The team working copy and the VM, both locked (team first) for a change of
// membership; on failure neither is.
static QuillonErrorCode QuillonTeamEditLockBoth(QuillonHandle teamId, QuillonHandle vm,
                                                QuillonHandleRecord **rec, QuillonTeamState **team,
                                                QuillonHandleRecord **vmRec) {
  *team = QuillonVMTeam_Lock(teamId, rec);
  // No team means no lock was taken, so this return has nothing to undo, unlike the failures
  // below.
  if (*team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *vmRec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, NULL);
  QuillonErrorCode err = QUILLON_OK;
  if (!(*rec)->isWorkingCopy) {
    err = QUILLON_HANDLE_NOT_EDITING;
  } else if ((*team)->powerOp != NULL) {
    err = QUILLON_VM_IS_RUNNING;
  } else if (*vmRec == NULL) {
    err = QUILLON_INVALID_ARG;
  }
  // Only the team is locked at this point, since the VM's lock is taken after all checks have
  // passed; one unlock restores the state the caller started from.
  if (err != QUILLON_OK) {
    QuillonHandle_Unlock(*rec);
    return err;
  }
  QuillonHandle_Lock(*vmRec);
  return QUILLON_OK;
}

// The checks run in sequence on err, and the first failure decides the result. The membership
// changes only after all of them pass and a working copy of the VM is at hand, so a refused VM
// leaves the member and pending lists as they were.
QuillonErrorCode QuillonVMTeam_AddVM(QuillonHandle teamId, QuillonHandle vm) {
  QuillonHandleRecord *rec = NULL;
  QuillonHandleRecord *vmRec = NULL;
  QuillonTeamState *team = NULL;
  QuillonErrorCode err = QuillonTeamEditLockBoth(teamId, vm, &rec, &team, &vmRec);
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonHandle theVM = QuillonTeamEditedVM(vm);
  int32 pendingIndex = QuillonTeamFindPending(team, theVM);
  Bool templateVM = FALSE;
  Bool inTeam = FALSE;
  err = QuillonVM_CheckEditable(vm, QUILLON_VMEDIT_CONFIG);
  if (err == QUILLON_OK) {
    err = QuillonTeamReadVmdbBool(vmRec, "rux/cfgState/val/opt/templateVM/", &templateVM);
  }
  if (err == QUILLON_OK && templateVM) {
    err = QUILLON_TEMPLATE_VM;
  }
  if (err == QUILLON_OK) {
    err = QuillonTeamReadVmdbBool(vmRec, "rux/cfgState/val/inVMTeam/", &inTeam);
  }
  // A VM taken out in this same working copy can still read as being in a team, because its
  // removal is not committed yet. Its pending entry shows that case, and adding it back is
  // allowed.
  if (err == QUILLON_OK && inTeam && pendingIndex < 0) {
    err = QUILLON_VM_IS_IN_VMTEAM;
  }
  // A VM added in this copy already is a member once.
  for (const QuillonTeamMember &m : team->members) {
    if (err == QUILLON_OK && m.vm != 0 && (m.vm == vm || QuillonTeamEditedVM(m.vm) == theVM)) {
      err = QUILLON_VM_IS_IN_VMTEAM;
    }
  }
  QuillonHandle copy = 0;
  if (err == QUILLON_OK) {
    // Whichever way the copy is obtained, this function ends up with one reference of its own: a
    // copy passed in is used as it is, a VM taken out earlier gets its pending copy back, and
    // otherwise a new edit begins.
    if (vmRec->isWorkingCopy) {
      copy = vm;
      QuillonHandle_AddRef(copy);
    } else if (pendingIndex >= 0) {
      copy = team->pending[pendingIndex].copy;
      QuillonHandle_AddRef(copy);
    } else {
      err = QuillonHandle_BeginEdit(vm, 0, &copy);
    }
  }
  if (err == QUILLON_OK) {
    // A VM added back must leave the pending list, or the commit would handle its copy twice, and
    // with QUILLON_VMTEAM_DELETE_VM would delete a VM that is a member again. The local reference
    // keeps the copy alive when the entry's is released.
    pendingIndex = QuillonTeamFindPending(team, copy);
    if (pendingIndex >= 0) {
      QuillonTeamDropPending(team, pendingIndex);
    }
    QuillonVMTeam_AppendMember(rec, team, copy);
    char *teamIdText = NULL;
    QuillonFile_GetString(rec->file, rec->fileNode, "VMTeamId", 0, &teamIdText);
    err = QuillonVM_SetTeamMembership(copy, TRUE, QuillonHandle_GetFilePath(rec), teamIdText);
    free(teamIdText);
    QuillonHandle_Release(copy); // the member holds its own
    QuillonHandle_NotifyEvent(rec, QUILLON_EVENT_TEAM_MEMBER_ADDED, 0);
  }
  QuillonHandle_Unlock(vmRec);
  QuillonHandle_Unlock(rec);
  return err;
}

// Moves a member to the pending list. With byVM the list is searched for the VM itself, otherwise
// for its working copy, which is what the members of a team working copy hold. The caller must
// hold a reference on the copy for the whole call, because freeing the member lets go of the
// member's. When no member matches, nothing has changed.
QuillonErrorCode QuillonVMTeam_TakeOutMember(QuillonTeamState *team, QuillonHandleRecord *rec,
                                             Bool byVM, int32 flags, QuillonHandle vm,
                                             QuillonHandle copy) {
  QuillonHandle wanted = byVM ? vm : copy;
  size_t index = team->members.size();
  for (size_t i = 0; i < team->members.size(); i++) {
    if (team->members[i].vm != 0 && team->members[i].vm == wanted) {
      index = i;
      break;
    }
  }
  if (index == team->members.size()) {
    return QUILLON_NOT_FOUND;
  }
  QuillonVMTeam_FreeMember(&team->members[index], rec->id);
  team->members.erase(team->members.begin() + index);
  // The pending entry owns this reference; the commit, the discard or QuillonTeamDropPending
  // releases it.
  QuillonHandle_AddRef(copy);
  team->pending.push_back(QuillonTeamPending{copy, flags});
  QuillonErrorCode err = QuillonVM_SetTeamMembership(copy, FALSE, NULL, NULL);
  QuillonHandle_NotifyEvent(rec, QUILLON_EVENT_TEAM_MEMBER_REMOVED, 0);
  // A VM the committed team lists has to stay pending, so that the commit can write its removal or
  // delete it.
  if (byVM || QuillonTeamCommittedHas(rec, vm)) {
    return err;
  }
  // Added in this copy: nothing of it stays.
  int32 pendingIndex = QuillonTeamFindPending(team, copy);
  if (pendingIndex >= 0) {
    // Dropping the entry releases its reference, so another one is held until the edit has been
    // discarded. The membership error is not returned on this path, as the change it concerns is
    // thrown away with the edit.
    QuillonHandle_AddRef(copy);
    QuillonTeamDropPending(team, pendingIndex);
    QuillonHandle_DiscardEdit(copy);
    QuillonHandle_Release(copy);
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonVMTeam_RemoveVM(QuillonHandle teamId, QuillonHandle vm, int32 flags) {
  QuillonHandleRecord *rec = NULL;
  QuillonHandleRecord *vmRec = NULL;
  QuillonTeamState *team = NULL;
  QuillonErrorCode err = QuillonTeamEditLockBoth(teamId, vm, &rec, &team, &vmRec);
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonHandle theVM = vm;
  QuillonHandle copy = 0;
  // Members of a team working copy hold VM copies, so either form of the handle is turned into the
  // pair of VM and copy. A plain VM without a working copy cannot be a member here.
  if (vmRec->isWorkingCopy) {
    copy = vm;
    theVM = QuillonTeamEditedVM(vm);
  } else if (vmRec->workingCopy != NULL) {
    copy = vmRec->workingCopy->id;
  } else {
    err = QUILLON_NOT_FOUND;
  }
  QuillonHandleRecord *theRec = QuillonHandle_Lookup(theVM, QUILLON_HANDLETYPE_VM, NULL);
  QuillonVMState *state = theRec != NULL ? static_cast<QuillonVMState *>(theRec->privateData)
                                         : NULL;
  const uint32 busy = QUILLON_VMPOWER_POWERING_OFF | QUILLON_VMPOWER_POWERING_ON |
                      QUILLON_VMPOWER_POWERED_ON | QUILLON_VMPOWER_SUSPENDING |
                      QUILLON_VMPOWER_SUSPENDED | QUILLON_VMPOWER_RESETTING;
  // The power state blocks only VMs the committed team lists. One added in this working copy can
  // be taken out again while it runs, and a suspended member counts as busy.
  if (err == QUILLON_OK && state != NULL && (state->powerState & busy) &&
      QuillonTeamCommittedHas(rec, theVM)) {
    err = QUILLON_VM_IS_RUNNING;
  }
  if (err == QUILLON_OK) {
    err = QuillonVM_CheckEditable(copy, QUILLON_VMEDIT_FILES);
  }
  if (err == QUILLON_OK) {
    // The member's reference may be the last one on the copy, so this one keeps it valid until the
    // removal is finished.
    QuillonHandle_AddRef(copy);
    err = QuillonVMTeam_TakeOutMember(team, rec, FALSE, flags, theVM, copy);
    QuillonHandle_Release(copy);
  }
  QuillonHandle_Unlock(vmRec);
  QuillonHandle_Unlock(rec);
  return err;
}

// --- The working copy's hooks ------------------------------------------------------

QuillonErrorCode QuillonVMTeam_BeginEditHook(QuillonHandleRecord *edited,
                                             QuillonHandleRecord *copy) {
  QuillonTeamState *src = static_cast<QuillonTeamState *>(edited->privateData);
  if (src == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // A power operation keeps its progress in the member records, so no edit begins while one is
  // under way.
  if (src->powerOp != NULL) {
    return QUILLON_VMTEAM_IS_IN_POWER_OP;
  }
  QuillonTeamState *team = new QuillonTeamState();
  team->owner = copy;
  team->host = src->host;
  QuillonHandle_AddRef(team->host);
  QuillonHandle_Lock(copy);
  copy->privateData = team;
  // Scripts are left out of this read because they are copied from the edited team's list further
  // down.
  QuillonErrorCode err = QuillonVMTeam_ReadStructure(copy, team, FALSE);
  QuillonVMTeam_MarkSegmentsEditable(team);
  if (err == QUILLON_OK && src->clientMetadata != 0 && team->clientMetadata != 0) {
    err = QuillonHandle_LinkWorkingCopy(src->clientMetadata, team->clientMetadata);
  }
  if (err == QUILLON_OK) {
    err = QuillonScriptList_CopyForEdit(&src->scripts, &team->scripts);
  }
  if (err == QUILLON_OK) {
    for (const QuillonTeamMember &from : src->members) {
      // The record starts zeroed, so no job or progress flag of the edited team's member carries
      // over. The strings are duplicated because each record frees its own.
      QuillonTeamMember m = QuillonTeamMember();
      m.url = from.url != NULL ? Util_SafeStrdup(from.url) : NULL;
      m.vmId = from.vmId != NULL ? Util_SafeStrdup(from.vmId) : NULL;
      m.team = team;
      m.startGroup = from.startGroup;
      m.startCompletion = from.startCompletion;
      m.startDelay = from.startDelay;
      // A member whose VM cannot be edited stays in the list with handle 0, so its url and start
      // options are still written at commit.
      if (from.vm == 0 || QuillonHandle_BeginEdit(from.vm, 0, &m.vm) != QUILLON_OK) {
        m.vm = 0;
      }
      if (m.vm != 0) {
        // The client data is the working copy's id, so events reach the copy and not the edited
        // team. QuillonVMTeam_FreeMember must get the same id to remove this callback.
        QuillonHandle_AddEventCallback(m.vm, QUILLON_EVENT_POWER_STATE_CHANGED,
                                       QuillonVMTeam_OnMemberEvent,
                                       reinterpret_cast<void *>((UPtr)copy->id));
      }
      team->members.push_back(m);
    }
  }
  QuillonHandle_Unlock(copy);
  return err;
}

// Step one of the commit: the "VMList" written afresh from the members.
static QuillonErrorCode QuillonTeamWriteMembers(QuillonHandleRecord *copy, QuillonTeamState *team) {
  // The old elements go first, so members taken out vanish from the file and the new elements
  // follow the order of the member list.
  QuillonErrorCode err = QuillonFile_RemoveChildren(copy->file, team->vmList, "VM");
  for (const QuillonTeamMember &m : team->members) {
    if (err != QUILLON_OK) {
      break;
    }
    if (m.url == NULL) {
      continue;
    }
    ulm::NodeLib::Node *elem = NULL;
    err = QuillonFile_AddGroup(copy->file, team->vmList, "VM", -1, &elem);
    char *vmId = NULL;
    QuillonHandleRecord *vmRec = QuillonHandle_Lookup(m.vm, QUILLON_HANDLETYPE_VM, NULL);
    if (vmRec == NULL ||
        QuillonHandle_GetStringProperty(vmRec, QUILLON_TEAM_VM_ID, &vmId) != QUILLON_OK) {
      vmId = NULL;
    }
    // The id read from the VM wins, then the one stored with the member, then an empty text. It
    // may point into vmId, which is why that string is freed only after the write.
    const char *id = vmId != NULL ? vmId : m.vmId != NULL ? m.vmId : "";
    if (err == QUILLON_OK) {
      err = QuillonFile_SetString(copy->file, elem, "VMId", 0, id);
    }
    free(vmId);
    if (err == QUILLON_OK) {
      err = QuillonFile_SetString(copy->file, elem, "URL", 0, m.url);
    }
    if (err == QUILLON_OK) {
      err = QuillonFile_SetInteger(copy->file, elem, "StartGroup", NULL, 0, m.startGroup);
    }
    if (err == QUILLON_OK) {
      err = QuillonFile_SetInteger(copy->file, elem, "StartCompletion", NULL, 0, m.startCompletion);
    }
    if (err == QUILLON_OK) {
      // A delay of 5000 is written as 2147, while 2147 and anything below it is written unchanged;
      // the member record keeps the value it had.
      int32 delay = m.startDelay > QUILLON_VMTEAM_MAX_START_DELAY ? QUILLON_VMTEAM_MAX_START_DELAY
                                                                  : m.startDelay;
      err = QuillonFile_SetInteger(copy->file, elem, "StartDelay", NULL, 0, delay);
    }
  }
  return err;
}

// Writes the member list and scripts, adds new members to the edited team, then starts the VM
// commits on the commit job. When async comes back TRUE, those commits may still be running and
// the job's completion carries the commit on.
QuillonErrorCode QuillonVMTeam_CommitHook(QuillonHandleRecord *copy, Bool flag, Bool *async) {
  *async = FALSE;
  QuillonTeamState *team = static_cast<QuillonTeamState *>(copy->privateData);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode err = QuillonTeamWriteMembers(copy, team);
  if (err == QUILLON_OK) {
    err = QuillonScriptList_Commit(&team->scripts);
  }
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonHandleRecord *edited = copy->editedHandle;
  QuillonTeamState *target = edited != NULL ? static_cast<QuillonTeamState *>(edited->privateData)
                                            : NULL;
  if (target != NULL) {
    Bool appended = FALSE;
    for (const QuillonTeamMember &m : team->members) {
      if (m.vm == 0) {
        continue;
      }
      // The edited team must list the VM itself and not its copy. If the copy has members for VMs
      // 11, 12 and 13 and the edited team lists 11 and 12, only 13 is appended.
      QuillonHandle theVM = QuillonTeamEditedVM(m.vm);
      Bool known = FALSE;
      for (const QuillonTeamMember &t : target->members) {
        known = known || (t.vm != 0 && t.vm == theVM);
      }
      if (!known) {
        QuillonVMTeam_AppendMember(edited, target, theVM);
        appended = TRUE;
      }
    }
    if (appended) {
      QuillonHandle_NotifyEvent(edited, QUILLON_EVENT_TEAM_MEMBER_ADDED, 0);
    }
  }
  Bool anything = !team->pending.empty();
  for (const QuillonTeamMember &m : team->members) {
    anything = anything || m.vm != 0;
  }
  if (flag && anything) {
    err = QuillonHandle_EnsureCommitJob(copy);
    if (err != QUILLON_OK) {
      return err;
    }
    QuillonHandle job = copy->commitResumeJob;
    *async = TRUE;
    // A member's commit may finish at once, so the hold keeps the job from completing before all
    // operations have been announced. Two members and one pending VM make three
    // QuillonJob_ExpectMore calls, each ahead of its operation.
    QuillonJob_BeginHold(job);
    for (const QuillonTeamMember &m : team->members) {
      if (m.vm != 0) {
        QuillonJob_ExpectMore(job);
        QuillonHandle_CommitEdit(m.vm, 0, job);
      }
    }
    for (const QuillonTeamPending &p : team->pending) {
      QuillonJob_ExpectMore(job);
      if (p.flags & QUILLON_VMTEAM_DELETE_VM) {
        // The VM is found through the copy's link to it, so it is looked up before the edit is
        // discarded. Its changes are pointless once its files are to be deleted.
        QuillonHandle theVM = QuillonTeamEditedVM(p.copy);
        QuillonHandle_DiscardEdit(p.copy);
        QuillonVM_Unregister(theVM, QUILLON_VMUNREGISTER_DELETE_FILES, job);
      } else {
        QuillonHandle_CommitEdit(p.copy, 0, job);
      }
    }
  }
  // The references go whether or not a job was started, and the list is emptied before the hold
  // ends, because ending it may let the commit continue at once.
  for (QuillonTeamPending &p : team->pending) {
    QuillonHandle_Release(p.copy);
  }
  team->pending.clear();
  if (*async) {
    QuillonJob_EndHold(copy->commitResumeJob); // its completion goes on with the commit
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonVMTeam_DiscardHook(QuillonHandleRecord *copy) {
  QuillonTeamState *team = static_cast<QuillonTeamState *>(copy->privateData);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode result = QUILLON_OK;
  for (QuillonTeamMember &m : team->members) {
    if (m.vm != 0) {
      // The edit is discarded while the member still holds its handle; freeing the member releases
      // it. A copy that is no longer being edited does not count as a failure.
      QuillonErrorCode err = QuillonHandle_DiscardEdit(m.vm);
      if (err != QUILLON_HANDLE_NOT_EDITING) {
        result = err;
      }
    }
    QuillonVMTeam_FreeMember(&m, copy->id);
  }
  team->members.clear();
  for (QuillonHandle segment : team->segments) {
    QuillonHandle_Release(segment);
  }
  team->segments.clear();
  // VMs taken out but never committed lose their edits here, so their membership stays as it was
  // and none is deleted, whatever their flags say.
  for (QuillonTeamPending &p : team->pending) {
    QuillonErrorCode err = QuillonHandle_DiscardEdit(p.copy);
    if (err != QUILLON_HANDLE_NOT_EDITING) {
      result = err;
    }
    QuillonHandle_Release(p.copy);
  }
  team->pending.clear();
  QuillonScriptList_Discard(&team->scripts);
  if (team->clientMetadata != 0) {
    QuillonErrorCode err = QuillonHandle_DiscardEdit(team->clientMetadata);
    if (err != QUILLON_HANDLE_NOT_EDITING) {
      result = err;
    }
    QuillonHandle_Release(team->clientMetadata);
    // Clearing the handle keeps later code from discarding or releasing the client metadata a
    // second time.
    team->clientMetadata = 0;
  }
  return result;
}
