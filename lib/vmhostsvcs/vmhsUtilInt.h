// The handlers of the host's utility commands, shared between the table in
// vmhsUtil.cpp and the files that hold them.
#pragma once

#include <string>

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct VMHSState;

// util/disk (vmhsUtilDisk.cpp)
void VMHSCbUtilDiskGetDiskInfo(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskCreateDisk(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskGetDiskPartitions(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskDefragmentDisk(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskReparentDisk(VmdbCtx *ctx, const char *opPath);

// util/vm (vmhsUtilVM.cpp); deleteVM gets the VMHSState as its argument.
void VMHSCbUtilVMDeleteVM(VmdbCtx *ctx, const char *opPath, UPtr vmhs);
void VMHSCbUtilVMCreateVMCfg(VmdbCtx *ctx, const char *opPath);

// floppies, CD-ROMs, tips, access, memory, printers, projects and host
// settings (vmhsUtilMisc.cpp); setHostSettings gets the VMHSState.
void VMHSCbUtilFloppyCreateFloppy(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilCdromGetRawSupport(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilTipGetNextTip(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilAccessGetVmAccess(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilAccessSetVmAccess(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilAccessHasAdminPriv(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilMemoryGetVmMaxMb(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilPrinterEnumPrinters(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilPrinterGetDefaultPrinter(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilPrinterSharePrinter(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilProjCreateProj(VmdbCtx *ctx, const char *opPath);
void VMHSCbSetHostSettings(VmdbCtx *ctx, const char *opPath, UPtr vmhs);

// The request watches (vmhsUtilMisc.cpp), called with the instance.
void VMHSCbSettingsStateChanged(VMHSState *vmhs, VmdbChange *changes);
void VMHSCbPrefStateChanged(VMHSState *vmhs, VmdbChange *changes);

// The helpers of the access, memory and project commands (vmhsUtilMisc.cpp).
// Records (user NULL: clears) the private user of the VM whose configuration
// is cfgPath: 0, or -1 with *errText a constant text.
VmdbResult VMHSSetVmPrivateUser(VmdbCtx *ctx, const char *cfgPath, const char *user,
                                const char **errText);
// The text of a new obfuscation key in *text (free with Util_ZeroFreeString): 0 or -1.
VmdbResult VMHSCreateObfuscationKeyText(char **text);
// The memory ceiling of one VM in MB for the host's memory for VMs (MB) and the
// smallest share of a VM's memory that must stay in host memory (percent).
int32 VMHSGetVmMaxMb(int32 hostMemForVms, int32 minVmMemPct);

// The inputs of the utility commands (vmhsUtilFile.cpp): the string at path,
// FALSE when it is unset or cannot be read; the boolean, dflt when unreadable.
bool VMHSUtilGet(VmdbCtx *ctx, const std::string &path, std::string *value);
Bool VMHSUtilGetBool(VmdbCtx *ctx, const std::string &path, Bool dflt);
