// The host's utility commands: the one table binding every command below the
// host node ("util/disk", "util/vm", "util/floppy", ..., "cmd/##/op/
// setHostSettings") to its handler, the watches that keep preference, hint and
// host-setting requests, and the helpers other parts of host services and the
// automation library call: disk creation, VM creation, directory creation.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct VMHSState;

// Registers the host table and the three request watches on the instance's
// command module; 0 or the first failing result, after the warning
// "VMHSCb_RegisterCallbacks failed: ret = %s".
VmdbResult VMHSCb_RegisterCallbacks(VMHSState *vmhs);
// Registers the "util/file" commands; VMHS_Init calls it unless flag bit 2 is set.
VmdbResult VMHSUtilFile_RegisterCallbacks(VMHSState *vmhs);

// The disk-library progress callback of createDisk and defragmentDisk: data is
// the VMDB context whose current path is the op node. FALSE cancels.
Bool VMHSDiskLibProgressFunc(void *data, uint64 done, uint64 total);
// Creates one disk from a disk-create argument node (createDisk's "in/", one
// element of createVM's "in/disks/#"). *diskLibErr gets the disk library's
// status, 0 when it did not fail. The context's current path is kept.
VmdbResult VMHSCreateDisk(VmdbCtx *ctx, const char *argPath,
                          Bool (*progress)(void *data, uint64 done, uint64 total),
                          void *progressData, Bool forceProgress, uint32 *diskLibErr);

// Creates a VM from the createVM op node at opPath (absolute, ending with "/"):
// its disks, then its configuration file. Writes no command status.
VmdbResult VMHSCbCreateVM(VmdbCtx *ctx, const char *opPath,
                          void (*progress)(void *data, int percent), void *progressData);

// Creates the directory and every missing parent (mode 0755): 0, -16 for a path
// over 4,096 characters, -5 when a part exists and is no directory, or the
// mapped errno.
VmdbResult VMHSUtilFileMakeDirs(const char *dir);
// VMHSUtilFileMakeDirs of the file's directory; -16 when it has none (also
// for a file directly below "/").
VmdbResult VMHSUtilFileMakeParentDir(const char *file);
// EACCES -37, ENOENT, ENOTDIR and ENAMETOOLONG -16, anything else -1 (logged).
VmdbResult VMHSUtilFileErrnoToVmdb(int err);
// rename(2), a failure mapped as VMHSUtilFileErrnoToVmdb maps it.
VmdbResult VMHSUtilFileRename(const char *src, const char *dst);
