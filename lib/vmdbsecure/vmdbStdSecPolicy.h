// The standard security policy: users and paths are sorted into security groups
// by rules kept in the database itself, below a policy tree such as "/access/",
// and a matrix of rights per (user group, path group) decides each read, write
// and unset. The policy watches its trees and reloads them when they change; a
// reload that fails keeps the rules in force. A policy file of name = "value"
// lines fills such a tree.
//
// References: a new policy has none; its creator adds the first. Attaching it to
// a database (Vmdb_SetSecPolicy) adds another, and freeing the database drops
// both, so once attached the creator's reference belongs to the database and the
// creator does not release it.
//
// Lock order: the policy's lock before the database's; the tree and sub-policy
// operations and the reload hold it; callbacks run with neither held.
#pragma once

#include <cstdio>

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct VmdbStdSecPolicy;

// The text of every refused operation, also sent to the system log when the
// policy denied it (not for lookup failures).
#define VMDB_STD_SEC_DENIED_FMT "VMDB: denied ( %s ) user=%s path=%s\n"

// Where denial lines go besides the log: priority as syslog(3) takes it, the
// text a finished line. NULL restores the system log. Returns the previous sink.
typedef void (*VmdbSecSyslogFn)(int priority, const char *text);
VmdbSecSyslogFn VmdbStdSecPolicy_SetSyslogSink(VmdbSecSyslogFn sink);

// NULL when the policy's context cannot be set up.
VmdbStdSecPolicy *VmdbStdSecPolicy_Create(VmdbDb *db, const char *user);
// The interface to attach to a database and to call addRef/release through.
VmdbSecPolicy *VmdbStdSecPolicy_Base(VmdbStdSecPolicy *policy);
// The standard policy behind an interface, or NULL when it is another kind.
VmdbStdSecPolicy *VmdbStdSecPolicy_FromBase(VmdbSecPolicy *base);

VmdbResult VmdbStdSecPolicy_AddPolicyTree(VmdbStdSecPolicy *policy, const char *root);
VmdbResult VmdbStdSecPolicy_RemovePolicyTree(VmdbStdSecPolicy *policy, const char *root);
VmdbResult VmdbStdSecPolicy_AddSubPolicy(VmdbStdSecPolicy *policy, const char *root,
                                         const char *prefix, const char *replacement);
VmdbResult VmdbStdSecPolicy_RemoveSubPolicy(VmdbStdSecPolicy *policy, const char *root,
                                            const char *prefix);
VmdbResult VmdbStdSecPolicy_PollRegister(VmdbStdSecPolicy *policy, VmdbPoll *poll);
void VmdbStdSecPolicy_PollUnregister(VmdbStdSecPolicy *policy);
void VmdbStdSecPolicy_DispatchCallbacks(VmdbStdSecPolicy *policy);

// ---- The policy file

// Writes the file's lines into the tree at prefix through ctx (the caller
// brackets it in one transaction). Values with blanks are quoted, as in every
// dictionary file: allow = "users admins W". 0, or the error of the first line
// that could not be read, parsed or written (its line number is logged); the
// caller then drops the transaction, so nothing of a bad file takes effect. An
// allow line with fewer than three words is ignored.
VmdbResult VmdbStdSecPolicyFile_ParseSecPolicyFile(VmdbCtx *ctx, FILE *file, const char *prefix);
// Opens path and parses it in one transaction of ctx, committed only when the
// whole file was taken. Failures are logged and put on the message list.
VmdbResult VmdbStdSecPolicyFile_Load(VmdbCtx *ctx, const char *path, const char *prefix);
// Writes the tree at prefix back as a policy file, replacing path safely.
VmdbResult VmdbStdSecPolicyFile_Write(VmdbCtx *ctx, const char *prefix, const char *path);

// The host set-up: loads the file into "/access/" of db, then creates the policy
// for user with the tree "/access/" and the sub-policy "/" -> "/", attaches it
// and registers it with poll (may be NULL). Nothing is attached when any step
// fails. *policy (may be NULL) gets the attached policy, owned by the database.
VmdbResult VmdbStdSecPolicy_SetupFromFile(VmdbDb *db, const char *user, const char *path,
                                          VmdbPoll *poll, VmdbStdSecPolicy **policy);
