// A team's snapshot operations: one fan-out that runs a VM snapshot operation
// on each member, and the root snapshot reads of the first member.
//
// The fan-out holds the caller's job while it starts the members' operations,
// so that a member that answers at once cannot complete the job before the
// next member is counted; the hold ends after the team's lock is let go of.
#include "apps/lib/quillon/quillonTeamSnapshot.h"

#include <functional>

#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonSnapshotOps.h"
#include "apps/lib/quillon/quillonTeamInt.h"

typedef std::function<void(QuillonHandle vm, QuillonHandle job)> QuillonTeamSnapshotOp;

// Runs the operation on every member that has a VM handle, on the job.
static void QuillonTeamSnapshotFanOut(QuillonHandle teamId, QuillonHandle job,
                                      const QuillonTeamSnapshotOp &run) {
  QuillonJob_ResetIfCompleted(job);
  QuillonJob_BeginHold(job);
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonVMTeam_Lock(teamId, &rec);
  if (team == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    QuillonJob_EndHold(job);
    return;
  }
  for (const QuillonTeamMember &m : team->members) {
    if (m.vm == 0) {
      continue;
    }
    QuillonJob_ExpectMore(job);
    run(QuillonVMTeam_MemberVM(m.vm), job);
  }
  QuillonHandle_Unlock(rec);
  QuillonJob_EndHold(job);
}

void QuillonVMTeam_CreateSnapshot(QuillonHandle team, const char *name, const char *description,
                                  uint32 options, QuillonHandle job) {
  QuillonTeamSnapshotFanOut(team, job, [&](QuillonHandle vm, QuillonHandle j) {
    QuillonVM_CreateSnapshot(vm, name, description, options, j);
  });
}

void QuillonVMTeam_RevertToSnapshot(QuillonHandle team, QuillonHandle snapshot, uint32 options,
                                    QuillonHandle job) {
  QuillonTeamSnapshotFanOut(team, job, [&](QuillonHandle vm, QuillonHandle j) {
    QuillonVM_RevertToSnapshot(vm, snapshot, options, j);
  });
}

void QuillonVMTeam_RemoveSnapshot(QuillonHandle team, QuillonHandle snapshot, uint32 options,
                                  QuillonHandle job) {
  QuillonTeamSnapshotFanOut(team, job, [&](QuillonHandle vm, QuillonHandle j) {
    QuillonVM_RemoveSnapshot(vm, snapshot, options, j);
  });
}

void QuillonVMTeam_ConsolidateSnapshots(QuillonHandle team, uint32 options, QuillonHandle job) {
  QuillonTeamSnapshotFanOut(team, job, [&](QuillonHandle vm, QuillonHandle j) {
    QuillonVM_ConsolidateSnapshots(vm, options, j);
  });
}

// Reads the first member's VM under the team's lock: 0 without reading for a
// team without members or whose first member has no VM handle; 3 for no team.
static QuillonErrorCode
QuillonTeamSnapshotReadFirst(QuillonHandle teamId,
                             const std::function<QuillonErrorCode(QuillonHandle vm)> &read) {
  QuillonHandleRecord *rec = NULL;
  QuillonTeamState *team = QuillonVMTeam_Lock(teamId, &rec);
  if (team == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode err = QUILLON_OK;
  if (!team->members.empty() && team->members[0].vm != 0) {
    err = read(QuillonVMTeam_MemberVM(team->members[0].vm));
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonVMTeam_GetNumRootSnapshots(QuillonHandle team, int32 *count) {
  if (count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = 0;
  return QuillonTeamSnapshotReadFirst(team, [&](QuillonHandle vm) {
    return QuillonVM_GetNumRootSnapshots(vm, count);
  });
}

QuillonErrorCode QuillonVMTeam_GetRootSnapshot(QuillonHandle team, int32 index,
                                               QuillonHandle *snapshot) {
  if (snapshot == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *snapshot = 0;
  return QuillonTeamSnapshotReadFirst(team, [&](QuillonHandle vm) {
    return QuillonVM_GetRootSnapshot(vm, index, snapshot);
  });
}
