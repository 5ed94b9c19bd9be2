// A team's snapshot operations: one fan-out that runs a VM snapshot operation
// on each member, and the root snapshot reads of the first member.
//
// The fan-out holds the caller's job while it starts the members' operations,
// so that a member that answers at once cannot complete the job before the
// next member is counted; the hold ends after the team's lock is let go of.
#include "apps/lib/quillon/quillonTeamSnapshot.h"

#include <functional>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonHandle.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonSnapshotInt.h"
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

// A snapshot handle names one VM's snapshot. Every other member acts on its
// own snapshot of the same name (the names a team's take gives each member):
// the name alone when it is unique in that member's tree, else the same path
// of names from the root. A member without such a snapshot gets the lookup's
// error (13003, 13017) and is left as it is.
class QuillonTeamSnapshotMatch {
 public:
  explicit QuillonTeamSnapshotMatch(QuillonHandle snapshot) : snapshot_(snapshot) {
    pathError_ = QuillonSnapshot_GetNamePath(snapshot, &owner_, &names_);
  }

  // Runs op on the member's own snapshot handle, or completes one operation of
  // the job with the reason there is none.
  void Run(QuillonHandle vm, QuillonHandle job,
           const std::function<void(QuillonHandle snapshot)> &op) const {
    if (pathError_ == QUILLON_INVALID_ARG || vm == owner_) {
      op(snapshot_); // the member's own call answers a handle that is no snapshot
      return;
    }
    QuillonHandle own = 0;
    QuillonErrorCode err = pathError_;
    if (err == QUILLON_OK) {
      err = QuillonVM_GetSnapshotByName(vm, names_.back().c_str(), &own);
    }
    if (err == QUILLON_SNAPSHOT_NONUNIQUE_NAME && names_.size() > 1 && Joinable()) {
      std::string path;
      for (const std::string &name : names_) {
        path += (path.empty() ? "" : "/") + name;
      }
      err = QuillonVM_GetSnapshotByName(vm, path.c_str(), &own);
    }
    if (err != QUILLON_OK) {
      QuillonJob_Complete(job, vm, err);
      return;
    }
    op(own);
    Quillon_ReleaseHandle(own); // the operation holds its own reference
  }

 private:
  // A name holding a separator cannot stand in a path.
  bool Joinable() const {
    for (const std::string &name : names_) {
      if (name.find_first_of("/\\") != std::string::npos) {
        return false;
      }
    }
    return true;
  }

  QuillonHandle snapshot_;
  QuillonHandle owner_ = 0;
  std::vector<std::string> names_;
  QuillonErrorCode pathError_;
};

void QuillonVMTeam_RevertToSnapshot(QuillonHandle team, QuillonHandle snapshot, uint32 options,
                                    QuillonHandle job) {
  QuillonTeamSnapshotMatch match(snapshot);
  QuillonTeamSnapshotFanOut(team, job, [&](QuillonHandle vm, QuillonHandle j) {
    match.Run(vm, j, [&](QuillonHandle s) { QuillonVM_RevertToSnapshot(vm, s, options, j); });
  });
}

void QuillonVMTeam_RemoveSnapshot(QuillonHandle team, QuillonHandle snapshot, uint32 options,
                                  QuillonHandle job) {
  QuillonTeamSnapshotMatch match(snapshot);
  QuillonTeamSnapshotFanOut(team, job, [&](QuillonHandle vm, QuillonHandle j) {
    match.Run(vm, j, [&](QuillonHandle s) { QuillonVM_RemoveSnapshot(vm, s, options, j); });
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
