// Identity-change wrappers: thin calls of the kernel's set*id system calls with
// 32-bit ids (the older 16-bit calls where the kernel lacks those). They return
// the call's result, 0 or -1 with errno set, and never gain a right the process
// does not already have: the kernel refuses what the process may not do.
//
// Nothing in this system flips its effective user around a call. A privileged
// operation is made directly when the process already runs as root, and is
// otherwise simply attempted as the current user.
#pragma once

#include <sys/types.h>

int Privilege_SetUid(uid_t uid);
int Privilege_SetGid(gid_t gid);
// -1 (as the id type) leaves an id unchanged.
int Privilege_SetResUid(uid_t ruid, uid_t euid, uid_t suid);
int Privilege_SetResGid(gid_t rgid, gid_t egid, gid_t sgid);
int Privilege_SetReUid(uid_t ruid, uid_t euid);
int Privilege_SetReGid(gid_t rgid, gid_t egid);
