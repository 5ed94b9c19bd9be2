// The host agent: what the library asks of the local host's own services
// through its database context, without a VM handle. A VM's configuration file
// is made by host services' createVM handler, run at once in this thread on a
// command written below the host's node; the command goes again in every case,
// so no command is left behind for host services to find later.
#pragma once

#include "apps/lib/quillon/quillonError.h"
#include "lib/misc/basicTypes.h"

// Makes the configuration file configPath (and its folder) with those
// versions. 0; 3 for a null path; 4 for any failure of the database or of
// host services. Logs the handler's progress as 90 % of the whole.
QuillonErrorCode QuillonHostAgent_CreateVM(const char *configPath, int32 cfgVersion,
                                           int32 hwVersion);
// The host's default VM folder ("settingsState/val/defaultVMPath" below the
// local host's node, at most 254 characters) as a new string in *path. 3
// without path; 4 when the database cannot give it.
QuillonErrorCode QuillonHostAgent_GetDefaultVMPath(char **path);
