// Inside host services: starting a managed VM's process and the socket
// hand-shake with it, the daemon's temporary directory, the end of a failed
// launch and the callbacks that wait for a launch to end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbPipe.h"

struct VMHSState;
struct VMHSVMRecord;

// Called once when a launch ends: (record, success, error text or NULL, arg).
typedef void (*VMHSVMLaunchCbFn)(VMHSVMRecord *vm, Bool success, const char *errText, void *arg);

// The preference that limits the socket hand-shake, in seconds.
#define VMHS_PREF_LAUNCH_TIMEOUT "vmhs.ruxLaunchTimeout"
#define VMHS_LAUNCH_TIMEOUT_DEFAULT 60

// "%s/vmhsdaemon-%d" below the temporary directory, else the first usable
// "%s/vmhsdaemon-%d-%d" (counter 0 to 99); only a directory of ours with mode
// 0700 is used. A new string, or NULL.
char *VMHSGetSafeTmpDirDaemon(void);

// The executable for a configuration file: "setup/ruxFilePath/debug" when the
// VM's "rux/cfgState/val/opt/runWithDebugInfo" is TRUE, else ".../release".
// *path is new (caller frees); -1 when the value is empty.
VmdbResult VMHSGetRUX(VMHSState *vmhs, const char *cfgPath, Bool *debug, char **path);

// Starts the executable with the extra arguments, "-@", "pipe=<socket>;vm=<id>"
// and the configuration path, and connects to the socket once the process
// listens on it. 0 with a pipe (one reference, the caller's) and the pid;
// *pid is set once the process is started, also when the hand-shake fails;
// -46 when the process could not start or ended first, -45 when the socket
// cannot be named, the peer is not that process or the time limit passed (the
// process is then killed and reaped), -7 without a VM id or directory.
VmdbResult VMHSVMExecRUX(VMHSState *vmhs, const char *exe, const std::vector<std::string> &extra,
                         const char *cfgPath, VmdbPipe **pipe, pid_t *pid);

// The default launch function: the process, its connection and its mounts.
VmdbResult VMHSLaunchVM(VMHSState *vmhs, const char *vmPath, const char *cfgPath, uint32 launchArg);
// Whether a process the default launch started was reaped, and its wait
// status; only the last few are kept.
Bool VMHSLaunchReaped(pid_t pid, int *status);
// The instance goes: the watches on the processes it started leave its poll
// and close their descriptors; a process not ended yet is reaped later.
void VMHSLaunchForgetProcesses(VMHSState *vmhs);

// Ends a launch that failed: the state goes back to none, the pending power
// request and its command get the failure, the waiting callbacks run. Always 0.
VmdbResult VMHSLaunchFailed(VMHSState *vmhs, const char *vmPath, VmdbResult code,
                            const char *errText);

// -43 once the connection is mounting or further.
VmdbResult VMHSVMAddLaunchCallback(VMHSVMRecord *vm, VMHSVMLaunchCbFn fn, void *arg);
// Runs and empties the list; callbacks added meanwhile run in the same pass.
void VMHSVMCallLaunchCallbacks(VMHSVMRecord *vm, Bool success, const char *errText);

// The deferral switch: holds the record's deferrable watches back while the
// connection changes (raised), or delivers them (lowered).
void VMHSVMSetDeferred(VMHSVMRecord *vm, Bool deferred);

// Mounts the process's "rux" and the extra subtrees (NULL-terminated) of the
// connection at cnxPath into the VM's node; called under the VM table lock.
VmdbResult VMHSVMConnectRux(VMHSVMRecord *vm, const char *cnxPath, const char *const *extras);
// Starts the unmount of the VM's process.
VmdbResult VMHSVMUnmountRux(VMHSVMRecord *vm);

// Starts the VM's process for the pending request or for the job at jobPath
// (NULL: none); a failure ends them and the waiting callbacks.
VmdbResult VMHSVMStartProcess(VMHSVMRecord *vm, const char *jobPath);

// The power commands' handler and the watches that start the process.
void VMHSVMCbPower(VmdbCtx *ctx, const char *opPath);
void VMHSVMCbExecStateNew(VMHSVMRecord *vm, VmdbChange *changes);
void VMHSVMCbUpgradeJobRun(VMHSVMRecord *vm, VmdbChange *changes);
// An incoming migration ("from") while no process is connected: the command
// waits below "/appdata/Qorvex/vmhs" while the process starts, and goes to it
// once it is mounted; anything else, or a launch that fails, ends the command.
void VMHSVMCbMigrateCmd(VMHSVMRecord *vm, VmdbChange *changes);
// Ends the command at cmdPath with "status" "error", the code and the text
// (printf style), in a transaction of its own when ownTransaction is set (-21
// when one is open already). Its first failure, or the commit's result.
VmdbResult VMHSVMSetCmdError(VmdbCtx *ctx, const char *cmdPath, Bool ownTransaction,
                             VmdbResult code, const char *fmt, ...) PRINTF_DECL(5, 6);
