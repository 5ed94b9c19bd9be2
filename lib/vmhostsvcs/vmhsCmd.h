// Commands of host services: a registry maps operation paths (a base path,
// "cmd/##/op/" and the operation name) to handlers, and its dispatcher runs a
// handler when a client sets a command element's "op": inline on the poll loop,
// or on a worker thread of its own for long operations, at most ten of them per
// instance. Handlers end every command with a status through the writers here.
//
// A command element made through a connection is removed from this database
// once its final status is written: the peer keeps its own copy. A locally
// made one stays with its status.
#pragma once

#include <string>

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct VMHSState;
struct VMHSCmdRegistry;

typedef void (*VMHSCmdHandler)(VmdbCtx *ctx, const char *opPath);
typedef void (*VMHSCmdHandlerWithArg)(VmdbCtx *ctx, const char *opPath, UPtr arg);

// Kinds of VMHSCmdSetStatus.
enum {
  VMHS_CMD_ERROR = 0,
  VMHS_CMD_DONE = 1,
  VMHS_CMD_PROGRESS = 2,
};

VmdbResult VMHSCmd_Init(VmdbCtx *ownerCtx, VMHSState *vmhs, VMHSCmdRegistry **registry);
void VMHSCmd_Exit(VMHSCmdRegistry *registry); // NULL is fine
VmdbResult VMHSCmd_SetCurrentPath(VMHSCmdRegistry *registry, const char *path);
VmdbResult VMHSCmd_Register(VMHSCmdRegistry *registry, const char *opPath, VMHSCmdHandler handler,
                            VMHSCmdHandlerWithArg handlerWithArg, Bool impersonate, Bool worker,
                            UPtr arg);
VmdbResult VMHSCmd_RegisterHandler(VMHSCmdRegistry *registry, const char *opPath,
                                   VMHSCmdHandler handler, Bool impersonate, Bool worker);
VmdbResult VMHSCmd_RegisterHandlerWithArg(VMHSCmdRegistry *registry, const char *opPath,
                                          VMHSCmdHandlerWithArg handler, Bool impersonate,
                                          UPtr arg);

// The writers of a command's status at its operation path. Done and error
// remove an element made through a connection.
VmdbResult VMHSCmdSetStatus(VmdbCtx *ctx, const char *opPath, int kind, VmdbResult code,
                            const char *text, int32 percent);
VmdbResult VMHSCmdSetDone(VmdbCtx *ctx, const char *opPath);
VmdbResult VMHSCmdSetError(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *fmt, ...)
    PRINTF_DECL(4, 5);
VmdbResult VMHSCmdSetProgress(VmdbCtx *ctx, const char *opPath, int32 percent);
// Logs "Cmd <op path> failed: <text>" and writes the error status.
VmdbResult VMHSCmdFailed(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *text);

// The request a queue's "new" names, resolved against the changed path; empty
// when it names none.
std::string VMHSRequestOf(const VmdbChange *change);

// Final statuses copied from elsewhere; none overwrites a final status already
// written. A request's result also unsets its queue's "new".
VmdbResult VMHSSetCmdResult(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *text);
VmdbResult VMHSSetReqResult(VmdbCtx *ctx, const char *reqPath, VmdbResult code, const char *text);
VmdbResult VMHSSetJobResult(VmdbCtx *ctx, const char *jobPath, VmdbResult code, const char *text);

// Busy marks of a VM, one per pending command; VMHSIsBusy answers 0 when the VM
// has one, 1 when it has none.
VmdbResult VMHSSetBusy(VmdbCtx *ctx, const char *vmPath, const char *cmdPath, Bool set);
VmdbResult VMHSIsBusy(VmdbCtx *ctx, const char *vmPath);
// 0 powered off (also when unreadable), 1 powered on, 2 suspended.
int VMHSGetExecState(VmdbCtx *ctx, const char *vmPath);

// Who sent a command (the element path): a new string in *user or *session.
VmdbResult VMHSGetCmdUser(VmdbCtx *ctx, const char *cmdPath, char **user);
VmdbResult VMHSGetCmdSession(VmdbCtx *ctx, const char *cmdPath, char **session);

// Whether the dispatcher found the registered record for an operation path:
// for the tests of the tables.
Bool VMHSCmd_IsRegistered(VMHSCmdRegistry *registry, const char *opPath, Bool *impersonate,
                          Bool *worker);
