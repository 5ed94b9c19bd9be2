// Teams: a group of VMs kept in a team file (".vmtm") and powered together.
// A team handle (type 5) lists its member VMs with their start options; the
// membership changes only through a working copy of the team, whose commit
// also commits every member VM's working copy, so each member's metadata file
// names the team ("VMTeamId", "ParentVMTeamPathName").
//
// Every call gives 3 for a handle that is not an open team. Paths handed out
// are the caller's to free; VM handles handed out are new references.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"

// Open flags beyond those of the VM open.
enum {
  QUILLON_VMTEAMOPEN_WAIT = 0x200, // wait for each member's open
};

// Flags of QuillonVMTeam_RemoveVM and QuillonVMTeam_Delete.
enum {
  QUILLON_VMTEAM_DELETE_VM = 0x1, // the VM goes too
};

// The longest start delay, in seconds; longer ones are stored as this.
#define QUILLON_VMTEAM_MAX_START_DELAY 2147

// A new team; with a path the file (and its missing folders) is made: 16 when
// it exists.
QuillonErrorCode QuillonVMTeam_Create(QuillonHandle host, const char *path, QuillonHandle *team);
QuillonErrorCode QuillonVMTeam_OpenDefault(QuillonHandle host, const char *path,
                                           QuillonHandle *team);
// The open handle of the same file when there is one; 13 for a file of another
// object. A member whose VM cannot be opened stays, without VM handle.
QuillonErrorCode QuillonVMTeam_Open(QuillonHandle host, const char *path, uint32 flags,
                                    QuillonHandle *team);
// Takes every member out (or, with flag 1, deletes it), then deletes the team
// file, its scripts and its folder when that is empty; the job ends with
// {0, error}. A member that cannot be edited is skipped.
void QuillonVMTeam_Delete(QuillonHandle team, int32 flags, QuillonHandle job);
QuillonErrorCode QuillonVMTeam_GetNumVMs(QuillonHandle team, int32 *count);
// 2000 outside 0 .. count - 1.
QuillonErrorCode QuillonVMTeam_GetVM(QuillonHandle team, int32 index, QuillonHandle *vm);
// 4000 for a member without VM handle.
QuillonErrorCode QuillonVMTeam_GetVMPath(QuillonHandle team, int32 index, char **path);
// The member whose configuration is the same file; 0 and success for none.
QuillonErrorCode QuillonVMTeam_FindVM(QuillonHandle team, const char *configPath,
                                      QuillonHandle *vm);
// Each out may be null; 2000 for a VM that is not a member.
QuillonErrorCode QuillonVMTeam_GetVMStartOptions(QuillonHandle team, QuillonHandle vm, int32 *group,
                                                 int32 *completion, int32 *delay);
// On a team working copy (7004 otherwise).
QuillonErrorCode QuillonVMTeam_SetVMStartOptions(QuillonHandle team, QuillonHandle vm, int32 group,
                                                 int32 completion, int32 delay);
// On a team working copy: 4003 for a template VM, 5000 for a VM of a team.
QuillonErrorCode QuillonVMTeam_AddVM(QuillonHandle team, QuillonHandle vm);
QuillonErrorCode QuillonVMTeam_RemoveVM(QuillonHandle team, QuillonHandle vm, int32 flags);

// The team a VM's metadata names, opened; 0 and success for a VM of no team.
QuillonErrorCode QuillonVM_GetParentTeam(QuillonHandle vm, QuillonHandle *team);
