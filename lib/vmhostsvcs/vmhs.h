// Host services: the VM manager inside a program's own database. An instance is
// started on a database, publishes the local host's node below "/host2/#" and
// keeps the table of managed VMs, one node "/vm/#<id>/" per configuration file.
//
// The start declares the host, user and VM trees, publishes the host's setup,
// maps the user's files and starts the query command module. Managing a VM
// write-locks its configuration file (single-user start), loads it into its
// node and registers the VM's commands and watches; unmanaging only marks the
// VM, and the poll loop removes it on its next turn, so a command handler may
// unmanage the VM it serves.
//
// Every call returns a VMDB result code: 0 or positive on success; -44
// ("Message") means the text is in the instance's last error.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct VMHSState;

// Starts a managed VM's process: (instance, VM path, configuration path, launch
// argument).
typedef VmdbResult (*VMHSLaunchFn)(VMHSState *vmhs, const char *vmPath, const char *cfgPath,
                                   uint32 launchArg);
typedef void (*VMHSProgressFn)(void);

// Instance flags.
constexpr uint32 VMHS_FLAG_SINGLE_USER = 1;
constexpr uint32 VMHS_FLAG_REDUCED = 4;

// Manage flags: start the VM's process once managed; do not mount its "mks".
constexpr uint32 VMHS_MANAGE_START = 1;
constexpr uint32 VMHS_MANAGE_NO_MKS = 0x80000000u;

#define VMHS_MAX_EXTRA_ARGS 100

// user may be NULL; launch NULL takes the built-in launcher. On failure with -44
// *errText (when given) gets a copy of the last error (caller frees). A flags
// word without VMHS_FLAG_SINGLE_USER is refused with -3: commands run with the
// rights of this process, so one instance cannot serve several users.
VmdbResult VMHS_Init(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, const char *user,
                     uint32 flags, VMHSState **vmhs, char **errText);
// The start of a program's own database, without a user: VMHS_Init declares
// the whole schema on a bare database (with VMHS_FLAG_REDUCED no projects and
// hot-fixes).
VmdbResult VMHS_InitDefault(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, uint32 flags,
                            VMHSState **vmhs, char **errText);
// Marks every VM, waits until no worker runs, then removes the VMs and frees
// the instance. NULL is fine.
void VMHS_Exit(VMHSState *vmhs);

// Buffers are VMDB_MAX_PATH bytes.
VmdbResult VMHS_GetLocalHostPath(VMHSState *vmhs, char *hostPath);
// The VM path of a configuration file, managed or not; 1 and nothing written
// without an instance.
VmdbResult VMHS_GetVMPath(VMHSState *vmhs, const char *cfgPath, char *vmPath);

// 0 managed, 1 already managed.
VmdbResult VMHS_ManageVM(VMHSState *vmhs, const char *cfgPath, uint32 flags, uint32 launchArg,
                         char *vmPath);
// 0 marked, 1 not managed. The poll loop removes a marked VM: unsetOnRemoval
// removes its whole tree; otherwise it stays with "cfgStatus" "unmanaged".
VmdbResult VMHS_UnmanageVM(VMHSState *vmhs, const char *vmPath, Bool unsetOnRemoval);
// -2 when the VM is not managed, -43 while its process is mounted or mounting.
VmdbResult VMHS_ConnectVM(VMHSState *vmhs, const char *vmPath, const char *cnxPath,
                          const char *const *subtrees);
// 1 when the VM was not locked.
VmdbResult VMHS_UnlockVM(VMHSState *vmhs, const char *vmPath, const char *password);

VmdbResult VMHS_ManageProj(VMHSState *vmhs, const char *projFile, uint32 flags, char *projPath);
VmdbResult VMHS_UnmanageProj(VMHSState *vmhs, const char *projPath, Bool unsetOnRemoval);
VmdbResult VMHS_ManageHotFix(VMHSState *vmhs, const char *hotFixFile, uint32 flags,
                             char *hotFixPath);
VmdbResult VMHS_UnmanageHotFix(VMHSState *vmhs, const char *hotFixPath, Bool unsetOnRemoval);

// Owned by the instance; NULL when none.
const char *VMHS_GetLastError(VMHSState *vmhs);

// NULL-terminated list (copied) or NULL; more than VMHS_MAX_EXTRA_ARGS: -6 and
// the list is cleared.
VmdbResult VMHS_SetRuxExtraArgs(VMHSState *vmhs, const char *const *args);
void VMHS_SetProgressCallback(VMHSState *vmhs, VMHSProgressFn progress);
void VMHS_SetLocale(VMHSState *vmhs, const char *locale);
