// Inside the VM commands of "util/vm": the configuration writer that createVM
// shares with createVMCfg, the deletion of a VM's files and disks, and the
// progress of createVM's disks, for the file that holds them and its tests.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct KeySafeUserKeyList;

// Writes the configuration file of the createVMCfg or createVM op node at
// opPath; for -44 *errText (may be NULL) gets a new text.
VmdbResult VMHSCreateVMCfg(VmdbCtx *ctx, const char *opPath, char **errText);
// Deletes the files of the VM node vmPath, whose "cfgPath" and
// "rux/cfgState/val" are filled: its disks (when deleteDisks), then the files
// its configuration names, then the configuration file, then the folder when
// it is empty. A file other than a disk goes only when it is a regular file
// whose real path lies inside the VM's folder or its working folder; disks go
// only through the disk library. *errText (may be NULL) gets a new text on
// failure. The context's current path is kept.
VmdbResult VMHSDeleteVmFiles(VmdbCtx *ctx, const char *vmPath, Bool deleteDisks, char **errText);
// Deletes a virtual disk with the disk library, which refuses what is no
// virtual disk: 0 (also when it is gone already), -6 for no name, -1.
VmdbResult VMHS_DeleteDisk(const char *file, KeySafeUserKeyList *userKeys);
// The path with the text after the last "." of its last component replaced by
// ext (appended directly when that component has no "."): a new string, NULL
// when it would be longer than 4,095 characters.
char *VMHSReplaceExtension(const char *path, const char *ext);

// The progress of createVM's disks, handed to VMHSCreateVMProgressFunc.
struct VMHSCreateVMProgress {
  int32 count; // the disk elements
  int32 index; // the disk being created
  void (*progress)(void *data, int percent);
  void *progressData;
};
// Reports index * 100 / count + done * 100 / (total * count) to the caller's
// function; never cancels.
Bool VMHSCreateVMProgressFunc(void *data, uint64 done, uint64 total);
