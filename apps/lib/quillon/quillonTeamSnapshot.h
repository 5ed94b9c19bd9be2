// The snapshot operations of a team: each is handed to every member that has
// a VM handle (a member whose VM could not be opened is passed over), on the
// caller's job, which collects one result {member VM, error} per member and
// completes once all are in. A member that fails keeps its error there and
// stops no other. The root snapshots are those of the first member.
//
// Every call gives 3 for a handle that is not an open team; the job calls
// then complete the job with {0, 3}. A team without members completes the
// job at once, without a result.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

void QuillonVMTeam_CreateSnapshot(QuillonHandle team, const char *name, const char *description,
                                  uint32 options, QuillonHandle job);
// The same snapshot handle goes to every member: it names a snapshot of one
// VM only, and each member's revert or remove acts on that snapshot.
void QuillonVMTeam_RevertToSnapshot(QuillonHandle team, QuillonHandle snapshot, uint32 options,
                                    QuillonHandle job);
void QuillonVMTeam_RemoveSnapshot(QuillonHandle team, QuillonHandle snapshot, uint32 options,
                                  QuillonHandle job);
void QuillonVMTeam_ConsolidateSnapshots(QuillonHandle team, uint32 options, QuillonHandle job);

// The first member's: 0 roots (and no snapshot) when the team has no member
// or its first member has no VM handle.
QuillonErrorCode QuillonVMTeam_GetNumRootSnapshots(QuillonHandle team, int32 *count);
QuillonErrorCode QuillonVMTeam_GetRootSnapshot(QuillonHandle team, int32 index,
                                               QuillonHandle *snapshot);
