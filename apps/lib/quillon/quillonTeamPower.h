// A team's LAN segments and its power. The segments are the private networks
// that join the members; the library sends their table (message 30) to a
// member's VM process whenever the member starts, and to the running members
// after a commit. The power operations run the members group by group: power
// on and reset the smallest start group first, power off and suspend the
// largest; a group starts once every member of the one before is done (its
// operation, for power on and reset its segment table and its start delay).
//
// Every call gives 3 for a handle that is not an open team; the job calls
// then complete the job with {0, 3}. Segment handles handed out are new
// references.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"

// Team power operations.
enum {
  QUILLON_VMTEAM_POWER_ON = 0,
  QUILLON_VMTEAM_POWER_OFF = 1,
  QUILLON_VMTEAM_RESET = 2,
  QUILLON_VMTEAM_SUSPEND = 3,
};

// The team's power state (an int of the VM power-state bits): the bit of the
// operation under way OR-ed with the members' power states.
#define QUILLON_PROP_VMTEAM_POWER_STATE 61003

QuillonErrorCode QuillonVMTeam_GetNumLANSegments(QuillonHandle team, int32 *count);
// 3 outside 0 .. count - 1.
QuillonErrorCode QuillonVMTeam_GetLANSegment(QuillonHandle team, int32 index,
                                             QuillonHandle *segment);
// The segment whose PVN is exactly the text; 0 and success for none.
QuillonErrorCode QuillonVMTeam_FindLANSegment(QuillonHandle team, const char *pvn,
                                              QuillonHandle *segment);
// On a team working copy (7004 otherwise).
QuillonErrorCode QuillonVMTeam_AddLANSegment(QuillonHandle team, QuillonHandle *segment);
// On a team working copy: 5004 while a member that is on, suspending or
// suspended has an adapter on the segment; 2000 for a segment of no member
// of the list.
QuillonErrorCode QuillonVMTeam_RemoveLANSegment(QuillonHandle team, QuillonHandle segment);
// Sends the segment table to a powered-on member's VM process; a VM that is
// not on completes the job with {VM, 0} and nothing is sent.
void QuillonVMTeam_SendLANSegmentsToVM(QuillonHandle team, QuillonHandle vm, QuillonHandle job);

// The job collects one result {member VM, error} per member the operation
// handled; it completes once the last group is done. A member that fails
// keeps its error there and stops nothing else. Power on in launch mode 1
// starts the desktop program with the team file and completes at once with
// {0, 0} (3008 without a program, 1 when it cannot be started). A new power
// operation on a team drops the one under way, whose job completes with the
// results it has.
void QuillonVMTeam_PowerOn(QuillonHandle team, uint32 options, const char *argument,
                           int32 launchMode, QuillonHandle job);
void QuillonVMTeam_PowerOff(QuillonHandle team, uint32 options, QuillonHandle job);
void QuillonVMTeam_Reset(QuillonHandle team, uint32 options, QuillonHandle job);
void QuillonVMTeam_Suspend(QuillonHandle team, uint32 options, QuillonHandle job);
