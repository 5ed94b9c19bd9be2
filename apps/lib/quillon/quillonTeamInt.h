// The team record behind a team handle (working copies included), as the
// library's own modules see it: the members in the order of the team file's
// "VM" elements, the VM working copies taken out in this working copy, and
// the team's file structure. Guarded by the team handle's lock.
#pragma once

#include <string>
#include <vector>

#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonScriptInt.h"
#include "apps/lib/quillon/quillonTeam.h"

struct QuillonTeamState;

// The member VMs' properties the team reads.
#define QUILLON_TEAM_VM_ID 60025
#define QUILLON_TEAM_VM_PARENT_TEAM 60005

struct QuillonTeamMember {
  char *url;        // the member's metadata file
  char *vmId;       // the member's "VMId"
  QuillonHandle vm; // a VM working copy in a team working copy; 0: not opened
  QuillonTeamState *team;
  int32 startGroup;
  int32 startCompletion; // 1: the member waits its delay before it counts as finished
  int32 startDelay;      // seconds, at most QUILLON_VMTEAM_MAX_START_DELAY
  QuillonHandle memberJob;
  Bool delayDone, messageDone, issued, reported;
  QuillonErrorCode error;
  Bool matched; // while reloading
  Bool counted; // its result is in the caller's job of the power operation
};

struct QuillonTeamPending {
  QuillonHandle copy; // a VM working copy, one reference
  int32 flags;
};

struct QuillonTeamState {
  QuillonHandleRecord *owner;
  QuillonHandle host;                  // one reference
  std::vector<QuillonHandle> segments; // one reference each
  ulm::NodeLib::Node *networkList;
  ulm::NodeLib::Node *vmList;
  QuillonHandle clientMetadata;
  QuillonScriptList scripts;
  std::vector<QuillonTeamMember> members;
  std::vector<QuillonTeamPending> pending;
  // The member the last check or repair is about.
  int32 repairIndex;
  void *powerOp; // the team power operation under way, or null
};

QuillonHandleOps QuillonVMTeamInt_TypeOps(void);

// The team record of a team handle with the handle's lock taken; null, and no
// lock, for an id that names no open team.
QuillonTeamState *QuillonVMTeam_Lock(QuillonHandle team, QuillonHandleRecord **rec);
// Lets go of a member record: its event callback on the team teamId, its VM
// handle, its job and its strings.
void QuillonVMTeam_FreeMember(QuillonTeamMember *member, QuillonHandle teamId);

// The "VMTeam" group, the client metadata, the script list (withScripts), the
// "NetworkList" and "VMList" groups.
QuillonErrorCode QuillonVMTeam_ReadStructure(QuillonHandleRecord *rec, QuillonTeamState *team,
                                             Bool withScripts);
// A "VM" element's fields; missing start options read as group 1, completion
// 1, delay 0.
void QuillonVMTeam_ReadMember(QuillonTeamState *team, QuillonTeamMember *member,
                              ulm::NodeLib::Node *elem, Bool readIds);
// A new member for vm (one more reference) with the defaults of an added VM:
// one group above the highest, completion 1, delay 10.
void QuillonVMTeam_AppendMember(QuillonHandleRecord *rec, QuillonTeamState *team, QuillonHandle vm);
// The removal shared by QuillonVMTeam_RemoveVM and QuillonVMTeam_Delete.
QuillonErrorCode QuillonVMTeam_TakeOutMember(QuillonTeamState *team, QuillonHandleRecord *rec,
                                             Bool byVM, int32 flags, QuillonHandle vm,
                                             QuillonHandle copy);
// Event 4 of a member VM, raised again on the team (client data: the team's id).
void QuillonVMTeam_OnMemberEvent(QuillonHandle vm, int32 kind, QuillonHandle extra,
                                 void *clientData);

// LAN segments and power (quillonTeamPower.cpp).
// The VM a member handle stands for: the edited VM of a VM working copy.
QuillonHandle QuillonVMTeam_MemberVM(QuillonHandle vm);
// One segment handle per "Network" group; a group whose segment cannot be
// loaded gets none (its group stays in the file).
void QuillonVMTeam_OpenSegments(QuillonHandleRecord *rec, QuillonTeamState *team);
// The segments of a team working copy become working copies of nothing.
void QuillonVMTeam_MarkSegmentsEditable(QuillonTeamState *team);
// The segment table: 117 bytes per segment, in segment order. 6001 for a PVN
// that does not fit its field; otherwise the result of the last segment's
// reads (a segment that cannot be read is left out).
QuillonErrorCode QuillonVMTeam_BuildLANSegmentTable(QuillonTeamState *team, int32 *count,
                                                    std::string *table);
// Sends the table (options 0) to every member that is on or powering on; the
// job completes once every send has.
void QuillonVMTeam_BroadcastLANSegments(QuillonHandleRecord *rec, QuillonHandle job);
// The after-commit hook of a team working copy: the table to the running members.
QuillonErrorCode QuillonVMTeam_AfterCommitHook(QuillonHandleRecord *copy);
// Property 61003.
QuillonErrorCode QuillonVMTeam_GetIntProperty(QuillonHandleRecord *rec, int32 id, int32 *out);
// A team going away: the power operation under way ends, its job completed.
void QuillonVMTeam_DropPowerOp(QuillonTeamState *team);
