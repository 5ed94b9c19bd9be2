// Deleting a VM whose configuration is older than version 8: every file such
// a VM leaves beside its configuration (backups, logs, the memory file, core
// dumps, the NVRAM file, screenshots, checkpoint and suspend files, profiling
// files, redo logs and disks), then the configuration file and the VM's
// folder. The paths come from the VM's configuration values, so each one is
// checked before anything goes: only what lies below the VM's folder or its
// working folder (both resolved) is deleted, a symbolic link loses only
// itself, and anything else is logged and left. Everything done is logged.
#pragma once

#include "lib/misc/basicTypes.h"

struct VmdbCtx;

// The VM node (its "cfgPath" and "rux/cfgState/val") on the context, whose
// current path is back as it was on return. Disks go first, when asked for: a
// disk that cannot be deleted ends it with -1, nothing else touched. Any other
// failure is logged and passed over: 0. -1 as well without a "cfgPath".
int QuillonLegacyVM_Delete(VmdbCtx *ctx, const char *vmNode, Bool deleteDisks);

// The same for a configuration file, its values read into a database of its
// own first (disks deleted too). -1 when the file cannot be read.
int QuillonLegacyVM_DeleteFiles(const char *configPath);
