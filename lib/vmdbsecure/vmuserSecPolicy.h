// The per-user security policy. Every user session has rights at two levels, on
// the host and on each registered VM (bits: 1 user, 2 writer, 4 admin), computed
// from the host's user database and from the user's access to files; fixed
// tables of path prefixes say which rights reading, writing or unsetting a path
// needs. A context acts for a session: its user name is the session id in
// decimal digits.
//
// The state lives in allocator memory with offset links, so several instances,
// in one process or in processes that map the same region, can share it. The
// owning instance (instance location TRUE) publishes the state under
// "/access/vmuser/" and serves the session commands there; an instance whose
// location is FALSE mirrors that tree from its database through watches.
//
// References: a new instance has none; its creator adds the first. Attaching it
// to a database adds another and freeing the database drops both, so once
// attached the creator's reference belongs to the database. An instance that
// holds no reference any more frees its own context; the last reference on the
// shared state frees the state.
//
// Every operation takes the interface of the database's policy and does nothing
// (NULL, FALSE, VMDB_E_INVALID_ARG) when that is not a per-user policy.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/misc/circList.h"
#include "lib/vmdb/vmdb.h"

// Rights and access masks.
enum {
  VMUSP_RIGHT_USER = 1,
  VMUSP_RIGHT_WRITER = 2,
  VMUSP_RIGHT_ADMIN = 4,
};

typedef void (*VmuSPSessionFn)(int32 sessionId, void *data);
// TRUE when password is user's password on this host. The password buffer is the
// caller's; the function keeps no copy.
typedef Bool (*VmuSPAuthenticateFn)(void *data, const char *user, const char *password);

// An element of the lists below: the value is a copy owned by the element.
struct VmuSPListItem {
  CircList links;
  int32 sessionId; // VmuSP_GetVmUsers
  char *cfgPath;   // VmuSP_GetUserVms
};
// Frees a list's elements and the head.
void VmuSP_FreeList(CircList *list);

// ---- Instances

// allocator NULL: the private malloc allocator. lockName names the state's lock
// for other processes ("" or NULL: a lock of this process only).
VmdbSecPolicy *VmuSP_Create(VmdbDb *db, const MemAllocator *allocator, const char *lockName);
VmdbSecPolicy *VmuSP_AttachFromPool(VmdbDb *db, const MemAllocator *allocator, MemOffset state);
// Frees an instance that holds no reference; the shared state stays.
void VmuSP_DetachFromPool(VmdbSecPolicy *policy);
MemOffset VmuSP_GetPoolOffset(VmdbSecPolicy *policy);
Bool VmuSP_IsVmuSP(VmdbSecPolicy *policy);

// ---- Settings

void VmuSP_SetHostId(VmdbSecPolicy *policy, const char *hostId);
void VmuSP_SetKeldUser(VmdbSecPolicy *policy, const char *user);
void VmuSP_EnableKeldUser(VmdbSecPolicy *policy, Bool enable);
// The management user while enabled, else NULL; not a copy.
const char *VmuSP_GetKeldUser(VmdbSecPolicy *policy);
void VmuSP_SetInstanceLocation(VmdbSecPolicy *policy, Bool owner);
// The file whose writability for a user gives the writer right on the host.
void VmuSP_SetHostRightsFile(VmdbSecPolicy *policy, const char *path);
void VmuSP_SetSessionStartCallback(VmdbSecPolicy *policy, VmuSPSessionFn fn, void *data);
void VmuSP_SetSessionEndCallback(VmdbSecPolicy *policy, VmuSPSessionFn fn, void *data);
// How the owning instance checks the password of a createSession command.
// Without one, the host's PAM service "qorvex" decides (vmuserAuth.h).
void VmuSP_SetAuthenticator(VmdbSecPolicy *policy, VmuSPAuthenticateFn fn, void *data);

// ---- Rights

// 0 allowed, VMDB_E_ACCESS_DENIED refused. A NULL session is a context without a
// user and is allowed; anything but a session id in decimal digits is refused.
VmdbResult VmuSP_GetSecAccess(VmdbSecPolicy *policy, const char *session, const char *path, int op,
                              const char *value);
// New copy (free()) of the session's user name; NULL when not in use.
char *VmuSP_GetUsername(VmdbSecPolicy *policy, const char *session);
Bool VmuSP_IsAdminUser(VmdbSecPolicy *policy, const char *user);
// New copy (free()) of the VM's private user, or NULL.
char *VmuSP_GetVmPrivateUser(VmdbSecPolicy *policy, const char *cfgPath);
// The rights of a session: on the host (VM position -1) or on a VM; -1 when the
// session or the entry does not exist.
int32 VmuSP_GetRights(VmdbSecPolicy *policy, int32 sessionId, int32 vmPos);

// ---- Sessions and VMs (owner)

int32 VmuSP_NewSession(VmdbSecPolicy *policy, const char *user);
VmdbResult VmuSP_DeleteSession(VmdbSecPolicy *policy, int32 sessionId);
// The VM's position, or a negative VMDB code.
int32 VmuSP_AddVm(VmdbSecPolicy *policy, const char *cfgPath, const char *vmPath,
                  const char *regIndex, const char *listIndex);
VmdbResult VmuSP_RemoveVm(VmdbSecPolicy *policy, const char *cfgPath);
Bool VmuSP_SetPrivateUser(VmdbSecPolicy *policy, const char *cfgPath, const char *user);
// New lists (VmuSP_FreeList); VmuSP_GetVmUsers gives NULL when no VM has the path.
CircList *VmuSP_GetVmUsers(VmdbSecPolicy *policy, const char *cfgPath);
CircList *VmuSP_GetUserVms(VmdbSecPolicy *policy, int32 sessionId);

// ---- Client

// The new session's id, or -1.
int32 VmuSP_CreateRemoteSession(VmdbSecPolicy *policy, const char *user, const char *password);
Bool VmuSP_DestroyRemoteSession(VmdbSecPolicy *policy, int32 sessionId);

// ---- Watches

// The owner watches the session commands; a mirror the published state.
VmdbResult VmuSP_PollRegister(VmdbSecPolicy *policy, VmdbPoll *poll);
void VmuSP_PollUnregister(VmdbSecPolicy *policy);
// A mirror's first reading of "/access/vmuser/".
VmdbResult VmuSP_LoadFromVmdb(VmdbSecPolicy *policy);
