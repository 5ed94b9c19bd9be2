// A team's LAN segments, their table for the members' VM processes, and the
// team power operations that run the members group by group.
//
// A power operation lives in the team's record from its start until no member
// needs it any more, and holds a reference on the team for that time. Its
// step job collects the member operations of the current group; each member
// then gets its segment table (power on and reset) on its own member job and
// waits its start delay on a one-shot timer, which holds a reference on the
// team of its own. A member is done once it has an error, or once its
// operation, its table and its delay are; the next group starts when every
// member of the current one is done. Each member handled puts one result
// into the caller's job, once.
//
// Locks: the poll mutex first, then the team's handle lock. Completions and
// timers arrive on the poll loop (with the poll mutex held) and find the team
// by its id and the operation by its serial, so that what belongs to a
// dropped operation changes nothing.
#include "apps/lib/quillon/quillonTeamPower.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonDevice.h"
#include "apps/lib/quillon/quillonDiscover.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonGuest.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPvnInt.h"
#include "apps/lib/quillon/quillonTeamInt.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "apps/lib/quillon/quillonVMPower.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/poll.h"

#define QUILLON_SEGMENT_RECORD 117
#define QUILLON_SEGMENT_PVN_FIELD 64
#define QUILLON_TEAM_US_PER_SECOND 1000000LL

// --- Small helpers -----------------------------------------------------------------

QuillonHandle QuillonVMTeam_MemberVM(QuillonHandle vm) {
  QuillonHandleRecord *rec = QuillonHandle_LookupEdited(vm, QUILLON_HANDLETYPE_VM, NULL);
  return rec != NULL ? rec->id : vm;
}

// The power-state bits of a member's VM (of the VM it edits, for a copy); 0
// when they cannot be read.
static uint32 QuillonTeamPowerOf(QuillonHandle vm) {
  void *data = NULL;
  QuillonHandleRecord *rec = QuillonHandle_LookupEdited(vm, QUILLON_HANDLETYPE_VM, &data);
  if (rec == NULL || data == NULL) {
    return 0;
  }
  QuillonHandle_Lock(rec);
  uint32 power = static_cast<QuillonVMState *>(rec->privateData)->powerState;
  QuillonHandle_Unlock(rec);
  return power;
}

// The team record of any allocated team id, locked: the power steps hold a
// reference and reach the team even after it was closed.
static QuillonTeamState *QuillonTeamPowerLock(QuillonHandle id, QuillonHandleRecord **rec) {
  void *state = NULL;
  *rec = QuillonHandle_Lookup(id, QUILLON_LOOKUP_ANY, &state);
  if (*rec == NULL || (*rec)->type != QUILLON_HANDLETYPE_VMTEAM || state == NULL) {
    *rec = NULL;
    return NULL;
  }
  QuillonHandle_Lock(*rec);
  if ((*rec)->privateData == NULL) {
    QuillonHandle_Unlock(*rec);
    *rec = NULL;
    return NULL;
  }
  return static_cast<QuillonTeamState *>((*rec)->privateData);
}

static void QuillonTeamPowerPut32(std::string *out, size_t at, uint32 value) {
  for (int i = 0; i < 4; i++) {
    (*out)[at + i] = (char)((value >> (8 * i)) & 0xff);
  }
}

// --- LAN segments ------------------------------------------------------------------

void QuillonVMTeam_OpenSegments(QuillonHandleRecord *rec, QuillonTeamState *team) {
  int32 count = QuillonFile_CountChildren(rec->file, team->networkList, "Network");
  for (int32 i = 0; i < count; i++) {
    ulm::NodeLib::Node *group = NULL;
    QuillonHandle segment = 0;
    QuillonErrorCode err = QuillonFile_GetGroup(rec->file, team->networkList, "Network", i, &group);
    if (err == QUILLON_OK) {
      err = QuillonLanSegment_Open(rec, group, &segment);
    }
    if (err != QUILLON_OK) {
      Log("QUILLON: LAN segment %d of %s cannot be loaded (%d)\n", i,
          QuillonHandle_GetFilePath(rec) != NULL ? QuillonHandle_GetFilePath(rec) : "a team", err);
      continue;
    }
    team->segments.push_back(segment);
  }
}

void QuillonVMTeam_MarkSegmentsEditable(QuillonTeamState *team) {
  for (QuillonHandle segment : team->segments) {
    QuillonHandle_LinkWorkingCopy(0, segment);
  }
}

QuillonErrorCode QuillonVMTeam_GetNumLANSegments(QuillonHandle teamId, int32 *count) {
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = count != NULL ? QuillonVMTeam_Lock(teamId, &rec) : NULL;
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = (int32)team->segments.size();
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

QuillonErrorCode QuillonVMTeam_GetLANSegment(QuillonHandle teamId, int32 index,
                                             QuillonHandle *segment) {
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = segment != NULL ? QuillonVMTeam_Lock(teamId, &rec) : NULL;
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *segment = 0;
  QuillonErrorCode err = QUILLON_INVALID_ARG;
  if (index >= 0 && index < (int32)team->segments.size()) {
    *segment = team->segments[index];
    QuillonHandle_AddRef(*segment);
    err = QUILLON_OK;
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// The segment's PVN text (a new string), or null.
static char *QuillonTeamSegmentPvn(QuillonHandle segment) {
  QuillonHandleRecord *seg = QuillonHandle_Lookup(segment, QUILLON_HANDLETYPE_LAN_SEGMENT, NULL);
  char *pvn = NULL;
  if (seg == NULL ||
      QuillonHandle_GetStringProperty(seg, QUILLON_PROP_SEGMENT_PVN, &pvn) != QUILLON_OK) {
    free(pvn);
    return NULL;
  }
  return pvn;
}

QuillonErrorCode QuillonVMTeam_FindLANSegment(QuillonHandle teamId, const char *pvn,
                                              QuillonHandle *segment) {
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = pvn != NULL && segment != NULL ? QuillonVMTeam_Lock(teamId, &rec) : NULL;
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *segment = 0;
  for (QuillonHandle s : team->segments) {
    char *text = QuillonTeamSegmentPvn(s);
    Bool same = text != NULL && strcmp(text, pvn) == 0;
    free(text);
    if (same) {
      *segment = s;
      QuillonHandle_AddRef(s);
      break;
    }
  }
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

// A team working copy, locked, for a change of its segments; on failure none.
static QuillonTeamState *QuillonTeamLockForSegments(QuillonHandle teamId, QuillonHandleRecord **rec,
                                                    QuillonErrorCode *err) {
  QuillonTeamState *team = QuillonVMTeam_Lock(teamId, rec);
  *err = team == NULL             ? QUILLON_INVALID_ARG
         : !(*rec)->isWorkingCopy ? QUILLON_HANDLE_NOT_EDITING
         : team->powerOp != NULL  ? QUILLON_VM_IS_RUNNING
                                  : QUILLON_OK;
  if (team != NULL && *err != QUILLON_OK) {
    QuillonHandle_Unlock(*rec);
    return NULL;
  }
  return team;
}

QuillonErrorCode QuillonVMTeam_AddLANSegment(QuillonHandle teamId, QuillonHandle *segment) {
  if (segment == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *segment = 0;
  QuillonHandleRecord *rec = NULL;
  QuillonErrorCode err = QUILLON_OK;
  QuillonTeamState *team = QuillonTeamLockForSegments(teamId, &rec, &err);
  if (team == NULL) {
    return err;
  }
  int32 index = QuillonFile_CountChildren(rec->file, team->networkList, "Network");
  ulm::NodeLib::Node *group = NULL;
  err = QuillonFile_AddGroup(rec->file, team->networkList, "Network", -1, &group);
  QuillonHandle made = 0;
  if (err == QUILLON_OK) {
    err = QuillonLanSegment_Create(rec, group, &made);
    if (err != QUILLON_OK) {
      QuillonFile_RemoveChild(rec->file, team->networkList, "Network", index);
    }
  }
  if (err == QUILLON_OK) {
    QuillonHandle_LinkWorkingCopy(0, made);
    team->segments.push_back(made); // the team's reference
    QuillonHandle_AddRef(made);     // the caller's
    *segment = made;
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// Whether a member that is on, suspending or suspended has an adapter on the
// segment: 5004 then; 4000 for a member VM that cannot be looked at.
static QuillonErrorCode QuillonTeamSegmentInUse(QuillonTeamState *team, const char *pvn) {
  for (const QuillonTeamMember &m : team->members) {
    if (m.vm == 0) {
      continue;
    }
    Bool found = FALSE;
    int32 index = 0;
    QuillonErrorCode err = QuillonVM_FindNICOnLANSegment(QuillonVMTeam_MemberVM(m.vm), pvn, &found,
                                                         &index);
    if (err == QUILLON_INVALID_ARG) {
      return QUILLON_VM_NOT_FOUND;
    }
    if (err != QUILLON_OK) {
      return err;
    }
    const uint32 running = QUILLON_VMPOWER_POWERED_ON | QUILLON_VMPOWER_SUSPENDING |
                           QUILLON_VMPOWER_SUSPENDED;
    if (found && (QuillonTeamPowerOf(m.vm) & running)) {
      return QUILLON_REMOVE_NETWORK_IN_USE;
    }
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonVMTeam_RemoveLANSegment(QuillonHandle teamId, QuillonHandle segment) {
  QuillonHandleRecord *rec = NULL;
  QuillonErrorCode err = QUILLON_OK;
  QuillonTeamState *team = QuillonTeamLockForSegments(teamId, &rec, &err);
  if (team == NULL) {
    return err;
  }
  char *pvn = QuillonTeamSegmentPvn(segment);
  err = pvn == NULL ? QUILLON_INVALID_ARG : QuillonTeamSegmentInUse(team, pvn);
  size_t at = team->segments.size();
  for (size_t i = 0; err == QUILLON_OK && i < team->segments.size(); i++) {
    char *text = QuillonTeamSegmentPvn(team->segments[i]);
    Bool same = text != NULL && strcmp(text, pvn) == 0;
    free(text);
    if (same) {
      at = i;
      break;
    }
  }
  free(pvn);
  if (err == QUILLON_OK && at == team->segments.size()) {
    err = QUILLON_NOT_FOUND;
  }
  if (err == QUILLON_OK) {
    // The element is the segment's own group, wherever it sits among them: a
    // group without a segment handle before it moves no position.
    QuillonHandle found = team->segments[at];
    QuillonHandleRecord *segRec = QuillonHandle_Lookup(found, QUILLON_HANDLETYPE_LAN_SEGMENT, NULL);
    ulm::NodeLib::Node *node = segRec != NULL ? segRec->fileNode : NULL;
    int32 count = QuillonFile_CountChildren(rec->file, team->networkList, "Network");
    int32 index = -1;
    for (int32 i = 0; node != NULL && i < count; i++) {
      ulm::NodeLib::Node *group = NULL;
      if (QuillonFile_GetGroup(rec->file, team->networkList, "Network", i, &group) == QUILLON_OK &&
          group == node) {
        index = i;
        break;
      }
    }
    QuillonHandle_Close(found);
    if (index >= 0) {
      err = QuillonFile_RemoveChild(rec->file, team->networkList, "Network", index);
    }
    team->segments.erase(team->segments.begin() + at);
    QuillonHandle_Release(found);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonVMTeam_BuildLANSegmentTable(QuillonTeamState *team, int32 *count,
                                                    std::string *table) {
  table->clear();
  *count = 0;
  QuillonErrorCode err = QUILLON_OK;
  for (QuillonHandle s : team->segments) {
    QuillonHandleRecord *seg = QuillonHandle_Lookup(s, QUILLON_HANDLETYPE_LAN_SEGMENT, NULL);
    char *pvn = NULL;
    int32 bandwidth = 0;
    int32 loss = 0;
    err = seg == NULL ? QUILLON_INVALID_ARG
                      : QuillonHandle_GetStringProperty(seg, QUILLON_PROP_SEGMENT_PVN, &pvn);
    if (err == QUILLON_OK) {
      err = QuillonHandle_GetIntProperty(seg, QUILLON_PROP_SEGMENT_BANDWIDTH, &bandwidth);
    }
    if (err == QUILLON_OK) {
      err = QuillonHandle_GetIntProperty(seg, QUILLON_PROP_SEGMENT_LOSS, &loss);
    }
    const char *text = pvn != NULL ? pvn : "";
    if (err == QUILLON_OK && strlen(text) >= QUILLON_SEGMENT_PVN_FIELD) {
      // A cut id would name another network: no table rather than a wrong one.
      free(pvn);
      table->clear();
      *count = 0;
      return QUILLON_INVALID_PROPERTY_VALUE;
    }
    if (err == QUILLON_OK) {
      std::string r(QUILLON_SEGMENT_RECORD, '\0');
      QuillonTeamPowerPut32(&r, 0, 1);
      QuillonTeamPowerPut32(&r, 4, QUILLON_SEGMENT_RECORD);
      QuillonTeamPowerPut32(&r, 9, 0xFFFFFFFFu);
      memcpy(&r[13], text, strlen(text));
      QuillonTeamPowerPut32(&r, 77, (uint32)bandwidth);
      QuillonTeamPowerPut32(&r, 81, (uint32)bandwidth);
      QuillonTeamPowerPut32(&r, 85, (uint32)bandwidth);
      QuillonTeamPowerPut32(&r, 89, 1);
      QuillonTeamPowerPut32(&r, 93, (uint32)loss);
      QuillonTeamPowerPut32(&r, 97, 1);
      QuillonTeamPowerPut32(&r, 101, 1);
      table->append(r);
      (*count)++;
    }
    free(pvn);
  }
  return err;
}

static const uint8 *QuillonTeamTableBytes(const std::string &table) {
  return reinterpret_cast<const uint8 *>(table.data());
}

void QuillonVMTeam_SendLANSegmentsToVM(QuillonHandle teamId, QuillonHandle vm, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonAsyncOp_LockPoll();
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonVMTeam_Lock(teamId, &rec);
  if (team == NULL || vm == 0) {
    if (team != NULL) {
      QuillonHandle_Unlock(rec);
    }
    QuillonAsyncOp_UnlockPoll();
    QuillonJob_Complete(job, vm, QUILLON_INVALID_ARG);
    return;
  }
  QuillonErrorCode err = QUILLON_OK;
  if (QuillonTeamPowerOf(vm) & QUILLON_VMPOWER_POWERED_ON) {
    err = QUILLON_NOT_FOUND;
    for (const QuillonTeamMember &m : team->members) {
      if (m.vm != 0 && (m.vm == vm || QuillonVMTeam_MemberVM(m.vm) == vm)) {
        err = QUILLON_OK;
        break;
      }
    }
    std::string table;
    int32 count = 0;
    if (err == QUILLON_OK) {
      err = QuillonVMTeam_BuildLANSegmentTable(team, &count, &table);
    }
    if (err == QUILLON_OK) {
      err = QuillonVM_SendLANSegmentMessage(
          QuillonVMTeam_MemberVM(vm), QuillonTeamTableBytes(table), (uint32)table.size(), 1, job);
      if (err == QUILLON_OK) {
        QuillonHandle_Unlock(rec);
        QuillonAsyncOp_UnlockPoll();
        return; // the message completes the job
      }
    }
  }
  QuillonHandle_Unlock(rec);
  QuillonAsyncOp_UnlockPoll();
  QuillonJob_Complete(job, vm, err);
}

void QuillonVMTeam_BroadcastLANSegments(QuillonHandleRecord *rec, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonJob_BeginHold(job);
  QuillonTeamState *team = static_cast<QuillonTeamState *>(rec->privateData);
  std::vector<QuillonHandle> vms;
  for (size_t i = 0; team != NULL && i < team->members.size(); i++) {
    const QuillonTeamMember &m = team->members[i];
    if (m.vm != 0 &&
        (QuillonTeamPowerOf(m.vm) & (QUILLON_VMPOWER_POWERING_ON | QUILLON_VMPOWER_POWERED_ON))) {
      vms.push_back(QuillonVMTeam_MemberVM(m.vm));
    }
  }
  for (QuillonHandle vm : vms) {
    std::string table;
    int32 count = 0;
    if (QuillonVMTeam_BuildLANSegmentTable(team, &count, &table) != QUILLON_OK) {
      continue;
    }
    QuillonJob_ExpectMore(job);
    QuillonErrorCode err = QuillonVM_SendLANSegmentMessage(vm, QuillonTeamTableBytes(table),
                                                           (uint32)table.size(), 0, job);
    if (err != QUILLON_OK) {
      QuillonJob_Complete(job, vm, err);
    }
  }
  QuillonJob_EndHold(job);
}

QuillonErrorCode QuillonVMTeam_AfterCommitHook(QuillonHandleRecord *copy) {
  QuillonErrorCode err = QuillonHandle_EnsureCommitJob(copy);
  if (err != QUILLON_OK) {
    return err;
  }
  // The edited team holds the committed segments and the members' own VMs.
  QuillonVMTeam_BroadcastLANSegments(copy->editedHandle != NULL ? copy->editedHandle : copy,
                                     copy->commitResumeJob);
  return QUILLON_OK;
}

// --- The power operation -----------------------------------------------------------

struct QuillonTeamDelay;

struct QuillonTeamPowerOp {
  uint32 serial; // tells this operation from a later one
  int32 operation;
  QuillonHandle team;      // one reference, for the operation's life
  QuillonHandle callerJob; // one reference
  QuillonHandle stepJob;   // the current group's member operations
  uint32 powerOnOptions;
  uint32 powerOffOptions;
  std::string argument;
  Bool hasArgument;
  int32 launchMode;
  int32 group;
  Bool starting; // the group's members are being issued
  std::vector<QuillonTeamDelay *> delays;
};

// A pending start delay. Its timer holds a reference on the team.
struct QuillonTeamDelay {
  QuillonHandle team; // one reference
  QuillonHandle vm;   // the member's VM handle
  uint32 serial;
  Bool orphaned; // its operation was dropped while the timer was due
};

// Kinds of the member step.
enum {
  QUILLON_TEAM_STEP_OPERATION = 0,
  QUILLON_TEAM_STEP_DELAY = 1,
  QUILLON_TEAM_STEP_MESSAGE = 2,
};

static uint32 quillonTeamPowerSerial = 0;

static void QuillonTeamNextGroup(QuillonHandleRecord *rec, QuillonTeamState *team,
                                 QuillonTeamPowerOp *op);
static void QuillonTeamMemberStep(QuillonHandleRecord *rec, QuillonTeamState *team,
                                  QuillonTeamPowerOp *op, QuillonHandle vm, int32 kind,
                                  QuillonErrorCode error);

static Bool QuillonTeamOnOrReset(const QuillonTeamPowerOp *op) {
  return op->operation == QUILLON_VMTEAM_POWER_ON || op->operation == QUILLON_VMTEAM_RESET;
}

// The team's operation when it is still the one of that serial.
static QuillonTeamPowerOp *QuillonTeamCurrentOp(QuillonTeamState *team, uint32 serial) {
  QuillonTeamPowerOp *op = static_cast<QuillonTeamPowerOp *>(team->powerOp);
  return op != NULL && op->serial == serial ? op : NULL;
}

static QuillonTeamMember *QuillonTeamMemberOf(QuillonTeamState *team, QuillonHandle vm) {
  for (QuillonTeamMember &m : team->members) {
    if (vm != 0 && m.vm != 0 && (m.vm == vm || QuillonVMTeam_MemberVM(m.vm) == vm)) {
      return &m;
    }
  }
  return NULL;
}

// A start delay counts only with start completion 1: a member with another
// completion waits for nothing, so it never holds up its group.
static Bool QuillonTeamWaitsDelay(const QuillonTeamMember &m) {
  return m.startCompletion == 1 && m.startDelay > 0;
}

static Bool QuillonTeamNeeds(const QuillonTeamPowerOp *op, const QuillonTeamMember &m) {
  if (m.vm == 0 || m.issued) {
    return FALSE;
  }
  uint32 p = QuillonTeamPowerOf(m.vm);
  switch (op->operation) {
  case QUILLON_VMTEAM_POWER_ON:
    return !(p & (QUILLON_VMPOWER_POWERING_ON | QUILLON_VMPOWER_POWERED_ON));
  case QUILLON_VMTEAM_RESET:
    return (p & QUILLON_VMPOWER_POWERED_ON) != 0;
  default:
    return (p & QUILLON_VMPOWER_POWERED_ON) &&
           !(p & (QUILLON_VMPOWER_POWERED_OFF | QUILLON_VMPOWER_SUSPENDED));
  }
}

static Bool QuillonTeamMemberDone(const QuillonTeamPowerOp *op, const QuillonTeamMember &m) {
  if (m.error != QUILLON_OK || !m.issued) {
    return TRUE;
  }
  if (!m.reported) {
    return FALSE;
  }
  if (QuillonTeamOnOrReset(op)) {
    return m.messageDone && (m.delayDone || !QuillonTeamWaitsDelay(m));
  }
  return TRUE;
}

static void QuillonTeamDropMemberJob(QuillonTeamMember *m, QuillonHandle teamId);

// Lets go of what the operation holds but the team and the caller's job: its
// step job, its pending delays and the members' jobs.
static void QuillonTeamReleaseOp(QuillonTeamState *team, QuillonTeamPowerOp *op);

static void QuillonTeamStepDone(QuillonHandle job, int32 kind, QuillonHandle extra,
                                void *clientData);

// The operation is over: the caller's job completes once its results are in.
static void QuillonTeamEndOp(QuillonHandleRecord *rec, QuillonTeamState *team,
                             QuillonTeamPowerOp *op) {
  team->powerOp = NULL;
  QuillonTeamReleaseOp(team, op);
  QuillonHandle callerJob = op->callerJob;
  QuillonHandle teamRef = op->team;
  delete op;
  QuillonJob_EndHold(callerJob);
  QuillonHandle_Release(callerJob);
  QuillonHandle_NotifyEvent(rec, QUILLON_EVENT_POWER_STATE_CHANGED, 0);
  QuillonHandle_Release(teamRef); // with the lock held: the team goes only once it is let go of
}

// Every member of the current group done: the next group starts.
static void QuillonTeamCheckGroup(QuillonHandleRecord *rec, QuillonTeamState *team,
                                  QuillonTeamPowerOp *op) {
  if (op->starting) {
    return; // the group's members are still being issued
  }
  for (const QuillonTeamMember &m : team->members) {
    if (m.vm != 0 && m.startGroup == op->group && !QuillonTeamMemberDone(op, m)) {
      return;
    }
  }
  QuillonTeamNextGroup(rec, team, op);
}

// The member got somewhere: once it is done, its one result goes into the
// caller's job; then its group may be done.
static void QuillonTeamMemberFinished(QuillonHandleRecord *rec, QuillonTeamState *team,
                                      QuillonTeamPowerOp *op, QuillonTeamMember *m) {
  if (!m->counted && QuillonTeamMemberDone(op, *m)) {
    m->counted = TRUE;
    QuillonJob_ExpectMore(op->callerJob);
    QuillonJob_Complete(op->callerJob, QuillonVMTeam_MemberVM(m->vm), m->error);
  }
  QuillonTeamCheckGroup(rec, team, op);
}

static void QuillonTeamDelayFired(void *clientData) {
  QuillonTeamDelay *d = static_cast<QuillonTeamDelay *>(clientData);
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonTeamPowerLock(d->team, &rec);
  if (team != NULL) {
    QuillonTeamPowerOp *op = d->orphaned ? NULL : QuillonTeamCurrentOp(team, d->serial);
    if (op != NULL) {
      for (size_t i = 0; i < op->delays.size(); i++) {
        if (op->delays[i] == d) {
          op->delays.erase(op->delays.begin() + i);
          break;
        }
      }
      QuillonTeamMemberStep(rec, team, op, d->vm, QUILLON_TEAM_STEP_DELAY, QUILLON_OK);
    }
    QuillonHandle_Unlock(rec);
  }
  QuillonHandle_Release(d->team);
  delete d;
}

// The member's start delay on a one-shot timer of the main loop class.
static void QuillonTeamArmDelay(QuillonHandleRecord *rec, QuillonTeamState *team,
                                QuillonTeamPowerOp *op, QuillonTeamMember *m) {
  if (!Poll_IsInitialized()) {
    // No loop runs timers here: the delay counts as passed.
    QuillonTeamMemberStep(rec, team, op, m->vm, QUILLON_TEAM_STEP_DELAY, QUILLON_OK);
    return;
  }
  QuillonTeamDelay *d = new QuillonTeamDelay();
  d->team = rec->id;
  QuillonHandle_AddRef(d->team);
  d->vm = m->vm;
  d->serial = op->serial;
  op->delays.push_back(d);
  QuillonAsyncOp_LockPoll();
  Poll_RegisterTimer(QuillonTeamDelayFired, d, (int64)m->startDelay * QUILLON_TEAM_US_PER_SECOND,
                     FALSE);
  QuillonAsyncOp_UnlockPoll();
}

// The team of a job's completion event (client data: the team's id), locked,
// and its operation under way (null for none).
static QuillonTeamState *QuillonTeamLockForEvent(void *clientData, QuillonHandleRecord **rec,
                                                 QuillonTeamPowerOp **op) {
  QuillonTeamState *team = QuillonTeamPowerLock((QuillonHandle)(UPtr)clientData, rec);
  *op = team != NULL ? static_cast<QuillonTeamPowerOp *>(team->powerOp) : NULL;
  return team;
}

static void QuillonTeamMemberJobDone(QuillonHandle job, int32 kind, QuillonHandle extra,
                                     void *clientData) {
  (void)kind;
  (void)extra;
  QuillonHandleRecord *rec = NULL;
  QuillonTeamPowerOp *op = NULL;
  QuillonTeamState *team = QuillonTeamLockForEvent(clientData, &rec, &op);
  if (team == NULL) {
    return;
  }
  QuillonTeamMember *m = NULL;
  for (QuillonTeamMember &each : team->members) {
    if (each.memberJob == job) {
      m = &each;
    }
  }
  if (op != NULL && m != NULL && m->issued && !m->messageDone) {
    QuillonTeamMemberStep(rec, team, op, m->vm, QUILLON_TEAM_STEP_MESSAGE,
                          QuillonJob_GetError(job));
  }
  QuillonHandle_Unlock(rec);
}

// The member's segment table, on its member job (options 1).
static void QuillonTeamMemberMessage(QuillonHandleRecord *rec, QuillonTeamState *team,
                                     QuillonTeamMember *m) {
  m->messageDone = TRUE;
  QuillonErrorCode err = QUILLON_OK;
  if (m->memberJob == 0) {
    err = QuillonJob_Create(&m->memberJob);
    if (err == QUILLON_OK) {
      err = QuillonHandle_AddEventCallback(m->memberJob, QUILLON_EVENT_JOB_COMPLETED,
                                           QuillonTeamMemberJobDone,
                                           reinterpret_cast<void *>((UPtr)rec->id));
    }
    if (err != QUILLON_OK) {
      QuillonHandle_Release(m->memberJob);
      m->memberJob = 0;
      m->error = err; // no job to report on
      return;
    }
  }
  QuillonHandle vm = QuillonVMTeam_MemberVM(m->vm);
  QuillonHandle job = m->memberJob;
  std::string table;
  int32 count = 0;
  err = QuillonVMTeam_BuildLANSegmentTable(team, &count, &table);
  if (err == QUILLON_OK) {
    m->messageDone = FALSE;
    QuillonJob_ResetIfCompleted(job);
    err = QuillonVM_SendLANSegmentMessage(vm, QuillonTeamTableBytes(table), (uint32)table.size(), 1,
                                          job);
  } else {
    m->messageDone = FALSE;
    QuillonJob_ResetIfCompleted(job);
  }
  if (err != QUILLON_OK) {
    QuillonJob_Complete(job, vm, err);
  }
}

static void QuillonTeamMemberStep(QuillonHandleRecord *rec, QuillonTeamState *team,
                                  QuillonTeamPowerOp *op, QuillonHandle vm, int32 kind,
                                  QuillonErrorCode error) {
  QuillonTeamMember *m = QuillonTeamMemberOf(team, vm);
  if (m == NULL || !m->issued || m->startGroup != op->group) {
    return;
  }
  m->reported = TRUE;
  if (error != QUILLON_OK) {
    m->error = error;
  }
  if (m->error == QUILLON_OK && kind == QUILLON_TEAM_STEP_DELAY) {
    m->delayDone = TRUE;
  } else if (m->error == QUILLON_OK && kind == QUILLON_TEAM_STEP_MESSAGE) {
    m->messageDone = TRUE;
  } else if (m->error == QUILLON_OK && kind == QUILLON_TEAM_STEP_OPERATION &&
             QuillonTeamOnOrReset(op)) {
    uint32 serial = op->serial;
    QuillonHandle memberVM = m->vm;
    QuillonTeamMemberMessage(rec, team, m);
    // The message may have completed at once, and with it more than this member.
    op = QuillonTeamCurrentOp(team, serial);
    m = op != NULL ? QuillonTeamMemberOf(team, memberVM) : NULL;
    if (m == NULL || m->startGroup != op->group) {
      return;
    }
    if (m->error == QUILLON_OK && QuillonTeamWaitsDelay(*m)) {
      QuillonTeamArmDelay(rec, team, op, m);
      return;
    }
    if (m->error == QUILLON_OK && !m->messageDone) {
      return; // the message's completion goes on
    }
  }
  QuillonTeamMemberFinished(rec, team, op, m);
}

// The step job completed: each member operation's result goes to its member.
static void QuillonTeamStepDone(QuillonHandle job, int32 kind, QuillonHandle extra,
                                void *clientData) {
  (void)kind;
  (void)extra;
  QuillonHandleRecord *rec = NULL;
  QuillonTeamPowerOp *op = NULL;
  QuillonTeamState *team = QuillonTeamLockForEvent(clientData, &rec, &op);
  if (team == NULL) {
    return;
  }
  if (op == NULL || op->stepJob != job) {
    QuillonHandle_Unlock(rec);
    return;
  }
  std::vector<std::pair<QuillonHandle, QuillonErrorCode>> results;
  int32 count = 0;
  QuillonJob_GetNumResults(job, &count);
  for (int32 i = 0; i < count; i++) {
    QuillonHandle vm = 0;
    int32 error = QUILLON_OK;
    if (QuillonJob_SelectResult(job, i) == QUILLON_OK &&
        QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_HANDLE, &vm, QUILLON_PROP_JOB_ERROR,
                                    &error, 0) == QUILLON_OK) {
      results.push_back({vm, error});
    } else {
      QuillonHandle_Release(vm);
    }
  }
  uint32 serial = op->serial;
  for (const auto &r : results) {
    QuillonTeamPowerOp *current = QuillonTeamCurrentOp(team, serial);
    if (current != NULL) {
      QuillonTeamMemberStep(rec, team, current, r.first, QUILLON_TEAM_STEP_OPERATION, r.second);
    }
    QuillonHandle_Release(r.first);
  }
  QuillonHandle_Unlock(rec);
}

static void QuillonTeamStartMember(QuillonTeamPowerOp *op, QuillonHandle vm) {
  switch (op->operation) {
  case QUILLON_VMTEAM_POWER_ON:
    QuillonVM_PowerOn(vm, op->powerOnOptions, NULL, op->launchMode,
                      op->hasArgument ? op->argument.c_str() : NULL, op->stepJob);
    break;
  case QUILLON_VMTEAM_POWER_OFF:
    QuillonVM_PowerOff(vm, op->powerOffOptions, op->stepJob);
    break;
  case QUILLON_VMTEAM_RESET:
    QuillonVM_Reset(vm, op->powerOnOptions, op->stepJob);
    break;
  default:
    QuillonVM_Suspend(vm, op->powerOffOptions, op->stepJob);
    break;
  }
}

static void QuillonTeamNextGroup(QuillonHandleRecord *rec, QuillonTeamState *team,
                                 QuillonTeamPowerOp *op) {
  Bool any = FALSE;
  int32 group = 0;
  Bool smallest = QuillonTeamOnOrReset(op);
  for (const QuillonTeamMember &m : team->members) {
    if (QuillonTeamNeeds(op, m) &&
        (!any || (smallest ? m.startGroup < group : m.startGroup > group))) {
      group = m.startGroup;
      any = TRUE;
    }
  }
  if (!any) {
    QuillonTeamEndOp(rec, team, op);
    return;
  }
  op->group = group;
  op->starting = TRUE;
  QuillonHandle stepJob = op->stepJob;
  QuillonHandle_AddRef(stepJob);
  QuillonJob_BeginHold(stepJob);
  std::vector<QuillonHandle> running; // already on, in a group powered on or reset
  for (QuillonTeamMember &m : team->members) {
    if (m.vm == 0 || m.startGroup != group) {
      continue;
    }
    if (QuillonTeamNeeds(op, m)) {
      m.issued = TRUE;
      QuillonJob_ExpectMore(stepJob);
      QuillonTeamStartMember(op, QuillonVMTeam_MemberVM(m.vm));
    } else if (!m.issued && QuillonTeamOnOrReset(op)) {
      m.issued = TRUE;
      running.push_back(m.vm);
    }
  }
  uint32 serial = op->serial;
  // Those already on still get their table and wait their delay.
  for (QuillonHandle vm : running) {
    QuillonTeamPowerOp *current = QuillonTeamCurrentOp(team, serial);
    if (current != NULL) {
      QuillonTeamMemberStep(rec, team, current, vm, QUILLON_TEAM_STEP_OPERATION, QUILLON_OK);
    }
  }
  op = QuillonTeamCurrentOp(team, serial);
  if (op != NULL) {
    op->starting = FALSE;
  }
  QuillonJob_EndHold(stepJob);
  QuillonHandle_Release(stepJob);
  op = QuillonTeamCurrentOp(team, serial);
  if (op != NULL && op->group == group) {
    QuillonTeamCheckGroup(rec, team, op);
  }
}

static void QuillonTeamDropMemberJob(QuillonTeamMember *m, QuillonHandle teamId) {
  if (m->memberJob != 0) {
    QuillonHandle_RemoveEventCallback(m->memberJob, QUILLON_EVENT_JOB_COMPLETED,
                                      QuillonTeamMemberJobDone,
                                      reinterpret_cast<void *>((UPtr)teamId));
    QuillonHandle_Release(m->memberJob);
    m->memberJob = 0;
  }
}

static void QuillonTeamReleaseOp(QuillonTeamState *team, QuillonTeamPowerOp *op) {
  for (QuillonTeamDelay *d : op->delays) {
    QuillonAsyncOp_LockPoll();
    Bool removed = Poll_IsInitialized() && Poll_UnregisterTimer(QuillonTeamDelayFired, d, FALSE);
    QuillonAsyncOp_UnlockPoll();
    if (removed) {
      QuillonHandle_Release(d->team);
      delete d;
    } else {
      d->orphaned = TRUE; // its callback is on its way and lets go of it
    }
  }
  op->delays.clear();
  if (op->stepJob != 0) {
    QuillonHandle_RemoveEventCallback(op->stepJob, QUILLON_EVENT_JOB_COMPLETED, QuillonTeamStepDone,
                                      reinterpret_cast<void *>((UPtr)team->owner->id));
    QuillonHandle_Release(op->stepJob);
    op->stepJob = 0;
  }
}

// The operation under way ends before its time: its job completes with the
// results it has. releaseTeam: its reference on the team goes too (not when
// the team is being destroyed).
static void QuillonTeamDropOp(QuillonTeamState *team, Bool releaseTeam) {
  QuillonTeamPowerOp *op = static_cast<QuillonTeamPowerOp *>(team->powerOp);
  if (op == NULL) {
    return;
  }
  team->powerOp = NULL;
  QuillonTeamReleaseOp(team, op);
  QuillonJob_CompleteAll(op->callerJob);
  QuillonHandle_Release(op->callerJob);
  if (releaseTeam) {
    QuillonHandle_Release(op->team); // the caller holds the lock: the team stays for now
  }
  delete op;
}

void QuillonVMTeam_DropPowerOp(QuillonTeamState *team) {
  QuillonTeamDropOp(team, FALSE);
}

QuillonErrorCode QuillonVMTeam_GetIntProperty(QuillonHandleRecord *rec, int32 id, int32 *out) {
  QuillonTeamState *team = static_cast<QuillonTeamState *>(rec->privateData);
  if (id != QUILLON_PROP_VMTEAM_POWER_STATE || team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  static const uint32 busy[] = {QUILLON_VMPOWER_POWERING_ON, QUILLON_VMPOWER_POWERING_OFF,
                                QUILLON_VMPOWER_RESETTING, QUILLON_VMPOWER_SUSPENDING};
  const QuillonTeamPowerOp *op = static_cast<const QuillonTeamPowerOp *>(team->powerOp);
  uint32 power = op != NULL ? busy[op->operation] : 0;
  for (const QuillonTeamMember &m : team->members) {
    if (m.vm != 0) {
      power |= QuillonTeamPowerOf(m.vm);
    }
  }
  *out = (int32)power;
  return QUILLON_OK;
}

// Power on in launch mode 1: the desktop program powers the team on itself.
static QuillonErrorCode QuillonTeamLaunchDesktop(QuillonHandleRecord *rec) {
  char *program = QuillonVM_FindUIProgram();
  const char *path = QuillonHandle_GetFilePath(rec);
  if (program == NULL) {
    return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  }
  if (path == NULL) {
    free(program);
    return QUILLON_FAIL; // a team in memory has no file to hand over
  }
  char q[] = "-q";
  char x[] = "-x";
  char *file = Util_SafeStrdup(path);
  char *argv[] = {program, q, x, file, NULL};
  Bool spawned = Quillon_SpawnProgram(program, argv, FALSE, TRUE);
  free(file);
  free(program);
  return spawned ? QUILLON_OK : QUILLON_FAIL;
}

static void QuillonTeamStartPower(QuillonHandle teamId, int32 operation, uint32 options,
                                  const char *argument, int32 launchMode, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonJob_BeginHold(job);
  QuillonAsyncOp_LockPoll();
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonVMTeam_Lock(teamId, &rec);
  if (team == NULL) {
    QuillonAsyncOp_UnlockPoll();
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    QuillonJob_EndHold(job);
    return;
  }
  if (operation == QUILLON_VMTEAM_POWER_ON && launchMode == QUILLON_LAUNCH_UI) {
    QuillonErrorCode err = QuillonTeamLaunchDesktop(rec);
    QuillonHandle_Unlock(rec);
    QuillonAsyncOp_UnlockPoll();
    QuillonJob_Complete(job, 0, err);
    QuillonJob_EndHold(job);
    return;
  }
  // One operation per team: the one under way ends with what it has.
  QuillonTeamDropOp(team, TRUE);
  QuillonTeamPowerOp *op = new QuillonTeamPowerOp();
  op->serial = ++quillonTeamPowerSerial;
  op->operation = operation;
  QuillonErrorCode err = QuillonJob_Create(&op->stepJob);
  if (err == QUILLON_OK) {
    err = QuillonHandle_AddEventCallback(op->stepJob, QUILLON_EVENT_JOB_COMPLETED,
                                         QuillonTeamStepDone,
                                         reinterpret_cast<void *>((UPtr)rec->id));
  }
  if (err != QUILLON_OK) {
    QuillonHandle_Release(op->stepJob);
    delete op;
    QuillonHandle_Unlock(rec);
    QuillonAsyncOp_UnlockPoll();
    QuillonJob_Complete(job, 0, err);
    QuillonJob_EndHold(job);
    return;
  }
  op->team = rec->id;
  QuillonHandle_AddRef(op->team);
  op->callerJob = job;
  QuillonHandle_AddRef(job);
  if (operation == QUILLON_VMTEAM_POWER_ON || operation == QUILLON_VMTEAM_RESET) {
    op->powerOnOptions = options;
  } else {
    op->powerOffOptions = options;
  }
  op->hasArgument = argument != NULL;
  op->argument = argument != NULL ? argument : "";
  op->launchMode = launchMode;
  for (QuillonTeamMember &m : team->members) {
    // A message of an operation dropped meanwhile must not count for this one.
    QuillonTeamDropMemberJob(&m, rec->id);
    m.issued = m.reported = m.messageDone = m.delayDone = m.counted = FALSE;
    m.error = QUILLON_OK;
  }
  team->powerOp = op;
  QuillonHandle_NotifyEvent(rec, QUILLON_EVENT_POWER_STATE_CHANGED, 0);
  QuillonTeamNextGroup(rec, team, op);
  QuillonHandle_Unlock(rec);
  QuillonAsyncOp_UnlockPoll();
}

void QuillonVMTeam_PowerOn(QuillonHandle team, uint32 options, const char *argument,
                           int32 launchMode, QuillonHandle job) {
  QuillonTeamStartPower(team, QUILLON_VMTEAM_POWER_ON, options, argument, launchMode, job);
}

void QuillonVMTeam_PowerOff(QuillonHandle team, uint32 options, QuillonHandle job) {
  QuillonTeamStartPower(team, QUILLON_VMTEAM_POWER_OFF, options, NULL, 0, job);
}

void QuillonVMTeam_Reset(QuillonHandle team, uint32 options, QuillonHandle job) {
  QuillonTeamStartPower(team, QUILLON_VMTEAM_RESET, options, NULL, 0, job);
}

void QuillonVMTeam_Suspend(QuillonHandle team, uint32 options, QuillonHandle job) {
  QuillonTeamStartPower(team, QUILLON_VMTEAM_SUSPEND, options, NULL, 0, job);
}
