// Checking and repairing VMs and teams whose files got out of step outside the
// library: a VM's configuration moved or deleted, a VM naming a team file that
// is gone or no longer lists it, a team member whose VM cannot be opened. A
// check marks the handle when it finds a problem; a client then asks for a
// repair of a given kind, usually after asking the user where a file went.
//
// A clean check is remembered: later checks with keep TRUE answer 0 without
// reading a file until a check with keep FALSE forgets it.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// Problems a check finds (0: none).
enum {
  QUILLON_REPAIR_TEAM_MEMBER_MISSING = 3, // a team member without VM: its URL
  QUILLON_REPAIR_TEAM_MEMBER_FOREIGN = 4, // its metadata names another VM or team: its URL
  QUILLON_REPAIR_UNREADABLE = 5,          // a value the check needs cannot be read
  QUILLON_REPAIR_TEAM_BROKEN = 6,         // the team file named is missing or another team's
  QUILLON_REPAIR_CONFIG_MISSING = 7,      // the configuration file: its path
  QUILLON_REPAIR_NOT_IN_TEAM = 9,         // the team file does not list the VM: its path
};

// Repairs of a VM.
enum {
  QUILLON_REPAIR_VM_RELINK_TEAM = 2,  // path: a team file that lists the VM
  QUILLON_REPAIR_VM_CONFIG_MOVED = 3, // path: the configuration's new place
  QUILLON_REPAIR_VM_LEAVE_TEAM = 5,
};

// Repairs of a team, on the member the last check reported.
enum {
  QUILLON_REPAIR_TEAM_FIND_VM = 1,   // path: the member's metadata file, opened
  QUILLON_REPAIR_TEAM_MEMBER_VM = 3, // path: the member's configuration moved there
  QUILLON_REPAIR_TEAM_DROP_MEMBER = 4,
};

// Flag of QuillonHandle_Repair: a VM's repair leaves the job to the caller.
#define QUILLON_REPAIR_NO_COMPLETE 0x1

// The problem kind: VMs and teams are checked, every other handle (and an
// invalid one) answers 0. *path gets a new string or null; *second starts at
// -1 (0 after a VM's check, the member's index after a team's). Both outs may
// be null. reserved is not used.
int32 QuillonHandle_CheckRepair(QuillonHandle handle, Bool keep, int32 reserved, char **path,
                                int32 *second);
// The result arrives in the job: 3 for an invalid handle, 11000 when the last
// check found nothing, 11001 when that repair cannot mend what was found, or
// the object files' and working copies' errors. For a team, flags are the
// open flags of a VM it opens.
void QuillonHandle_Repair(QuillonHandle handle, int32 mode, int32 flags, const char *path,
                          QuillonHandle job);
