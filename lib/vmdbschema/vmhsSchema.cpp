// The host's schema as tables: what the host is and what VMs on it may be
// given, its devices and configuration, its VM list and remote capabilities,
// the utility command groups below "util", its setup with the SSL settings,
// its settings, and the host tree root that includes them all; the user tree
// with the preferences and hints; and the top-level run of host services. A
// "1" of the host and user tables is the entry word of the builder (the host
// tree includes every one of them with 1); each command group takes 7 from its
// slots down, with the command status last. The lockout password and the
// hot-fix's obfuscation key are secret rows. The handlers of the commands
// belong to host services; these tables only declare their nodes.
#include "lib/vmdbschema/vmhsSchema.h"

#include "lib/vmdbschema/brixstateSchema.h"
#include "lib/vmdbschema/projSchema.h"
#include "lib/vmdbschema/vmSchema.h"

namespace {

// Declares the nodes of the host and user trees and runs them, with the VM, project and hot-fix
// trees, at the top of the database. Each sub-tree is an array of rows wrapped in a
// VmdbSchemaTable, and larger tables take in smaller ones by address under a path prefix.
// VmdbSchema_RunTopLevel passes the outermost tables through one context, while each
// VmdbSchema_Decl* function runs a single table where the caller's context stands. Row order
// matters: a parent comes before its children, and a value before the request queue or alias that
// copies it.
const char *const kOsTypeWords[] = {"unknown", "win32", "linux", NULL};
// NULL ends the list, which has no length of its own, so a new word has to go in front of it.
// Elements of the VM list start as "poweredOff".
const char *const kExecStateWords[] = {"poweredOff", "poweredOn", "suspended", NULL};
// The ctlrType row starts with "other", the last word: the default is named in the row and has to
// be in the list, but need not come first. A default outside the list makes the declaration fail
// with VMDB_E_TYPE_MISMATCH.
const char *const kDiskCtlrWords[] = {"ide", "scsi", "other", NULL};
// A file in a deployVM request that gives no type reads as "unknown", so a handler can tell a
// missing type from "text" and "qdsk".
const char *const kDeployFileWords[] = {"unknown", "text", "qdsk", NULL};
// The words repeat the names of the two nodes in sslSettingsRows that hold an enabled flag.
// Nothing ties the two together, so a new component needs a word here and a node with its flag
// there.
const char *const kSslComponentWords[] = {"authd", "mui", NULL};

// ---- Host information and configuration limits

// The vendor and model default to the quoted text, as the firmware tables
// would give it.
const VmdbSchemaRow hostInfoRows[] = {
    VMDB_ROW("hostname", STR, VMDB_INH, NULL),
    VMDB_ROW("domainname", STR, VMDB_INH, NULL),
    VMDB_ROW("os", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("os/type", VMDB_INH, "unknown", kOsTypeWords),
    VMDB_ROW("os/name", STR, VMDB_INH, NULL),
    VMDB_ROW("os/version", NODE, VMDB_INH, NULL),
    VMDB_ROW("os/version/string", STR, VMDB_INH, NULL),
    VMDB_ROW("os/version/major", INT, VMDB_INH, "0"),
    VMDB_ROW("os/version/minor", INT, VMDB_INH, "0"),
    VMDB_ROW("os/version/build", INT, VMDB_INH, "0"),
    VMDB_ROW("os/servicePack", STR, VMDB_INH, NULL),
    VMDB_ROW("memory", NODE, VMDB_INH, NULL),
    VMDB_ROW("memory/sizeHardwareMb", INT, VMDB_INH, "0"),
    VMDB_ROW("memory/sizeMb", INT, VMDB_INH, "0"),
    VMDB_ROW("memory/sizeAvailMb", INT, VMDB_INH, "0"),
    VMDB_ROW("memory/maxVMSupport", NODE, VMDB_INH, NULL),
    VMDB_ROW("memory/maxVMSupport/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("memory/maxVMSupport/#/vcpu", INT, VMDB_INH, "0"),
    VMDB_ROW("memory/maxVMSupport/#/sizeMb", INT, VMDB_INH, "0"),
    VMDB_ROW("nic", NODE, VMDB_INH, NULL),
    VMDB_ROW("nic/nicHardwareCount", INT, VMDB_INH, "0"),
    VMDB_ROW("nic/nicDedicatedCount", INT, VMDB_INH, "0"),
    VMDB_ROW("cpuNum", INT, VMDB_INH, "0"),
    VMDB_ROW("logCpuNum", INT, VMDB_INH, "-1"),
    VMDB_ROW("physCpuNum", INT, VMDB_INH, "-1"),
    VMDB_ROW("cpu", NODE, VMDB_INH, NULL),
    VMDB_ROW("cpu/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("cpu/#/id", INT, VMDB_INH, "0"),
    VMDB_ROW("cpu/#/mhz", INT, VMDB_INH, "0"),
    VMDB_ROW("cpu/#/desc", STR, VMDB_INH, NULL),
    VMDB_ROW("cpu/#/family", INT, VMDB_INH, "0"),
    VMDB_ROW("cpu/#/model", INT, VMDB_INH, "0"),
    VMDB_ROW("cpu/#/stepping", INT, VMDB_INH, "0"),
    VMDB_ROW("cpu/#/type", INT, VMDB_INH, "0"),
    VMDB_ROW("cpu/#/vendor", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("cpu/#/vendor/intel", NODE, VMDB_INH, NULL),
    VMDB_ROW("cpu/#/vendor/amd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cpu/#/vendor/unknown", NODE, VMDB_INH, NULL),
    VMDB_ROW("cpu/#/features", INT, VMDB_INH, "0"),
    VMDB_ROW("cpu/#/extfeatures", INT, VMDB_INH, "0"),
    VMDB_ROW("system", NODE, VMDB_INH, NULL),
    VMDB_ROW("system/vendor", STR, VMDB_INH, "\"Unknown\""),
    VMDB_ROW("system/model", STR, VMDB_INH, "\"Unknown\""),
    VMDB_ROW("system/uuid", STR, VMDB_INH, NULL),
};

// The device limits have real numbers as defaults: two IDE controllers with two devices each give
// four, and one SCSI controller gives seven. The memory limits start at 0, except hostLimitMb and
// vmLimitMb, whose -1 cannot be mistaken for a size. Guests are described twice, in the flat list
// guest/# and by family under gosinfos/#. These are separate rows, and the second set also has
// rawKey, defaultAudio and is64Bit, so a field wanted in both lists has to be added twice.
const VmdbSchemaRow cfgLimitsRows[] = {
    VMDB_ROW("allVMMemoryLimit", NODE, VMDB_INH, NULL),
    VMDB_ROW("allVMMemoryLimit/minMb", INT, VMDB_INH, "0"),
    VMDB_ROW("allVMMemoryLimit/maxMb", INT, VMDB_INH, "0"),
    VMDB_ROW("allVMMemoryLimit/defaultMb", INT, VMDB_INH, "0"),
    VMDB_ROW("allVMMemoryLimit/overheadMb", INT, VMDB_INH, "0"),
    VMDB_ROW("allVMMemoryLimit/hostLimitMb", INT, VMDB_INH, "-1"),
    VMDB_ROW("perVMMemoryLimit", NODE, VMDB_INH, NULL),
    VMDB_ROW("perVMMemoryLimit/vmLimitMb", INT, VMDB_INH, "-1"),
    VMDB_ROW("dev", NODE, VMDB_INH, NULL),
    VMDB_ROW("dev/audio", NODE, VMDB_INH, NULL),
    VMDB_ROW("dev/audio/max", INT, VMDB_INH, "1"),
    VMDB_ROW("dev/floppy", NODE, VMDB_INH, NULL),
    VMDB_ROW("dev/floppy/max", INT, VMDB_INH, "2"),
    VMDB_ROW("dev/ideDev", NODE, VMDB_INH, NULL),
    VMDB_ROW("dev/ideDev/maxCtlr", INT, VMDB_INH, "2"),
    VMDB_ROW("dev/ideDev/maxPerCtlr", INT, VMDB_INH, "2"),
    VMDB_ROW("dev/nic", NODE, VMDB_INH, NULL),
    VMDB_ROW("dev/nic/max", INT, VMDB_INH, "3"),
    VMDB_ROW("dev/parallel", NODE, VMDB_INH, NULL),
    VMDB_ROW("dev/parallel/max", INT, VMDB_INH, "3"),
    VMDB_ROW("dev/scsiDev", NODE, VMDB_INH, NULL),
    VMDB_ROW("dev/scsiDev/maxCtlr", INT, VMDB_INH, "1"),
    VMDB_ROW("dev/scsiDev/maxPerCtlr", INT, VMDB_INH, "7"),
    VMDB_ROW("dev/serial", NODE, VMDB_INH, NULL),
    VMDB_ROW("dev/serial/max", INT, VMDB_INH, "4"),
    VMDB_ROW("dev/usbCtlr", NODE, VMDB_INH, NULL),
    VMDB_ROW("dev/usbCtlr/max", INT, VMDB_INH, "1"),
    VMDB_ROW("guest", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest/#/family", STR, VMDB_INH, NULL),
    VMDB_ROW("guest/#/key", STR, VMDB_INH, NULL),
    VMDB_ROW("guest/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("guest/#/supported", BOOL, VMDB_INH, "0"),
    VMDB_ROW("guest/#/defaultScsiDisk", BOOL, VMDB_INH, "0"),
    VMDB_ROW("guest/#/defaultLsiAdapter", BOOL, VMDB_INH, "0"),
    VMDB_ROW("guest/#/defaultUsb", BOOL, VMDB_INH, "0"),
    VMDB_ROW("guest/#/defaultDiskSize", INT, VMDB_INH, "0"),
    VMDB_ROW("guest/#/defaultColorDepth", INT, VMDB_INH, "0"),
    VMDB_ROW("guest/#/maxVcpuNum", INT, VMDB_INH, "0"),
    VMDB_ROW("guest/#/memory", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest/#/memory/minHostMb", INT, VMDB_INH, "0"),
    VMDB_ROW("guest/#/memory/minMb", INT, VMDB_INH, "0"),
    VMDB_ROW("guest/#/memory/maxMb", INT, VMDB_INH, "0"),
    VMDB_ROW("guest/#/memory/defaultMb", INT, VMDB_INH, "0"),
    VMDB_ROW("guest/#/memory/warning", BOOL, VMDB_INH, "0"),
    VMDB_ROW("gosinfos", NODE, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/defaultFamily", STR, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families", NODE, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/key", STR, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/defaultGuest", STR, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/guests", NODE, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/guests/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/guests/#/family", STR, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/guests/#/key", STR, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/guests/#/rawKey", STR, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/guests/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/guests/#/supported", BOOL, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/defaultScsiDisk", BOOL, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/defaultLsiAdapter", BOOL, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/defaultUsb", BOOL, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/defaultAudio", BOOL, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/is64Bit", BOOL, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/defaultDiskSize", INT, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/defaultColorDepth", INT, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/maxVcpuNum", INT, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/memory", NODE, VMDB_INH, NULL),
    VMDB_ROW("gosinfos/#/families/#/guests/#/memory/minHostMb", INT, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/memory/minMb", INT, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/memory/maxMb", INT, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/memory/defaultMb", INT, VMDB_INH, "0"),
    VMDB_ROW("gosinfos/#/families/#/guests/#/memory/warning", BOOL, VMDB_INH, "0"),
};

// ---- Devices and host configuration

// One device of the host; only the IDE and SCSI classes have a subclass.
const VmdbSchemaRow hostDevRows[] = {
    VMDB_ROW("name", STR, VMDB_INH, NULL),
    VMDB_ROW("path", STR, VMDB_INH, NULL),
    VMDB_ROW("class", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("class/ideDev", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/ideDev/subclass", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("class/ideDev/subclass/disk", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/ideDev/subclass/cdrom", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/scsiDev", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/scsiDev/subclass", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("class/scsiDev/subclass/disk", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/scsiDev/subclass/cdrom", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/scsiDev/subclass/generic", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/scsiDev/subclass/generic/longName", STR, VMDB_INH, NULL),
    VMDB_ROW("class/floppy", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/nic", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/serial", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/parallel", NODE, VMDB_INH, NULL),
    VMDB_ROW("class/audio", NODE, VMDB_INH, NULL),
};

// "adapters" refers into a tree no schema of ours declares.
const VmdbSchemaRow hostConfigRows[] = {
    VMDB_ROW("datastoreChangeEvent", INT, VMDB_INH, "0"),
    VMDB_ROW("datastore", NODE, VMDB_INH, NULL),
    VMDB_ROW("datastore/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("datastore/#/uuid", STR, VMDB_INH, NULL),
    VMDB_ROW("datastore/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("datastore/#/localpath", STR, VMDB_INH, NULL),
    VMDB_ROW("datastore/#/localpathAlias", STR, VMDB_INH, NULL),
    VMDB_ROW("datastore/#/fstype", STR, VMDB_INH, NULL),
    VMDB_ROW("datastore/#/defaultVmDir", STR, VMDB_INH, NULL),
    VMDB_ROW("datastore/#/description", STR, VMDB_INH, NULL),
    VMDB_ROW("datastore/#/capacityMB", INT, VMDB_INH, "0"),
    VMDB_ROW("cdromDev", NODE, VMDB_INH, NULL),
    VMDB_ROW("cdromDev/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("cdromDev/#/path", STR, VMDB_INH, NULL),
    VMDB_ROW("floppyDev", NODE, VMDB_INH, NULL),
    VMDB_ROW("floppyDev/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("floppyDev/#/path", STR, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch", NODE, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch/#/network", STR, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch/#/device", STR, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch/#/type", STR, VMDB_INH, NULL),
    VMDB_ROW_XREF("networkSwitch/#/adapters", VMDB_INH, "/halcor/config/net/bond/#/slaves"),
    VMDB_ROW("networkSwitch/#/portGroup", NODE, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch/#/portGroup/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch/#/portGroup/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch/#/portGroup/#/id", INT, VMDB_INH, "0"),
    VMDB_ROW("networkSwitch/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch/#/virtualnet", STR, VMDB_INH, NULL),
    VMDB_ROW("networkSwitch/#/virtualdev", STR, VMDB_INH, NULL),
    VMDB_ROW("network", NODE, VMDB_INH, NULL),
    VMDB_ROW("network/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("network/#/network", STR, VMDB_INH, NULL),
    VMDB_ROW("network/#/device", STR, VMDB_INH, NULL),
    VMDB_ROW("network/#/id", INT, VMDB_INH, "0"),
    VMDB_ROW("network/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("network/#/virtualnet", STR, VMDB_INH, NULL),
    VMDB_ROW("network/#/virtualdev", STR, VMDB_INH, NULL),
};

// ---- The VM list and the remote capabilities

// Each element of "registeredvms" is itself a reference to an element of
// "list", which refers back to it.
const VmdbSchemaRow vmListRows[] = {
    VMDB_ROW("list", NODE, VMDB_INH, NULL),
    VMDB_ROW("list/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("list/#/canonicalCfgPath", STR, VMDB_INH, NULL),
    VMDB_ROW("list/#/cfgPath", STR, VMDB_INH, NULL),
    VMDB_ROW_XREF("list/#/vm", VMDB_INH, "/vm/#"),
    VMDB_ROW("list/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW_ENUM("list/#/execState", VMDB_INH, "poweredOff", kExecStateWords),
    VMDB_ROW_XREF("list/#/registeredvm", VMDB_INH, "../../../registeredvms/#/"),
    VMDB_ROW("list/#/ref", NODE, VMDB_INH, NULL),
    VMDB_ROW("list/#/ref/#", STR, VMDB_INH, NULL),
    VMDB_ROW("registeredvms", NODE, VMDB_INH, NULL),
    VMDB_ROW_XREF("registeredvms/#", VMDB_INH, "../../list/#/"),
    VMDB_ROW("runningvms", NODE, VMDB_INH, NULL),
    VMDB_ROW("runningvms/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("runningvms/#/cfgPath", STR, VMDB_INH, NULL),
    VMDB_ROW_XREF("runningvms/#/vm", VMDB_INH, "/vm/#"),
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/register", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/register/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/register/in/cfgPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/register/in/inVmList", BOOL, 7, "1"),
    VMDB_ROW("cmd/##/op/register/in/desc", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/register/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/register/out/cfgHash", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/registerBatch", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/registerBatch/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/registerBatch/in/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/registerBatch/in/#/cfgPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/registerBatch/in/#/desc", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/registerBatch/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/registerBatch/out/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/registerBatch/out/#/cfgHash", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/registerBatch/out/#/vmerr", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/registerBatch/out/#/err", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/unregister", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/unregister/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/unregister/in/cfgPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/unregister/in/inVmList", BOOL, 7, "1"),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// Each of these switches is off by default, so a capability that nobody has set reads as "0" and
// not as unset. A BOOL row must have a fitting default; with NULL or "true" the declaration would
// fail at that row, and the rest of the host tree after it would not be declared.
const VmdbSchemaRow remoteCapsRows[] = {
    VMDB_ROW("editSettings", BOOL, VMDB_INH, "0"),
    VMDB_ROW("newVM", BOOL, VMDB_INH, "0"),
    VMDB_ROW("registerVM", BOOL, VMDB_INH, "0"),
    VMDB_ROW("unregisterVM", BOOL, VMDB_INH, "0"),
    VMDB_ROW("deleteVM", BOOL, VMDB_INH, "0"),
    VMDB_ROW("snapshot", BOOL, VMDB_INH, "0"),
    VMDB_ROW("remoteCDROM", BOOL, VMDB_INH, "0"),
    VMDB_ROW("defaultCDROMRaw", BOOL, VMDB_INH, "0"),
    VMDB_ROW("editVMPrivateAccess", BOOL, VMDB_INH, "0"),
    VMDB_ROW("preTarn4Disks", BOOL, VMDB_INH, "0"),
    VMDB_ROW("editVMRunAsUser", BOOL, VMDB_INH, "0"),
    VMDB_ROW("editVMStartupShutdown", BOOL, VMDB_INH, "0"),
    VMDB_ROW("networkName", BOOL, VMDB_INH, "0"),
};

// ---- The utility command groups

const VmdbSchemaRow fileUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/getWritablePath", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getWritablePath/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getWritablePath/in/path", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getWritablePath/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getWritablePath/out/writable", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/getWritablePath/out/existingPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getWritablePath/out/remainingPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/ls", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/in/dir", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/in/filter", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/in/listDirs", BOOL, 7, "1"),
    VMDB_ROW("cmd/##/op/ls/in/listFiles", BOOL, 7, "1"),
    VMDB_ROW("cmd/##/op/ls/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/out/item", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/out/item/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/out/item/#/type", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/out/item/#/type/file", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/out/item/#/type/dir", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/out/item/#/path", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/ls/out/bytesFree", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/ls/out/supportsLargeFiles", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/mkdir", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/mkdir/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/mkdir/in/dir", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/mv", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/mv/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/mv/in/src", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/mv/in/dst", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/stat", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/stat/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/stat/in/path", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/stat/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/stat/out/size", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/atime", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/mtime", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/ctime", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/isFifo", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/isChr", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/isDir", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/isBlk", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/isReg", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/isLnk", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/stat/out/isSock", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/parse", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/parse/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/parse/in/filename", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/parse/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/parse/out/dirname", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/parse/out/basename", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/parse/out/suffix", STR, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// The key of a disk created encrypted never reaches a peer.
const VmdbSchemaRow diskUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/in/file", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/in/vmPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hwVersion", INT, 7, "-1"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/legacy", BOOL, 7, "0"),
    VMDB_ROW_ENUM("cmd/##/op/getDiskInfo/out/ctlrType", 7, "other", kDiskCtlrWords),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/capacity", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/toolsVersion", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/file", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/file/flat", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/file/mono", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/file/freeSpace", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/file/spaceUsed", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device/hostdev", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device/accessType", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device/accessType/wholeDisk", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device/accessType/partition", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device/accessType/partition/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device/accessType/partition/#/accessible", BOOL, 7,
             "0"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device/accessType/partition/#/start", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device/accessType/partition/#/size", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/device/accessType/partition/#/type", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskInfo/out/hostif/other", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/createDisk", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createDisk/in", NODE, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/op/createDisk/in/", 7, &vmdbSchemaDiskCreateArgsTable),
    VMDB_ROW("cmd/##/op/createDisk/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createDisk/out/key", STR, 0, NULL),
    VMDB_ROW("cmd/##/op/getDiskPartitions", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskPartitions/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskPartitions/in/hostdev", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskPartitions/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskPartitions/out/partition", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskPartitions/out/partition/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDiskPartitions/out/partition/#/accessible", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskPartitions/out/partition/#/start", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskPartitions/out/partition/#/size", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getDiskPartitions/out/partition/#/type", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/defragmentDisk", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/defragmentDisk/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/defragmentDisk/in/file", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/defragmentDisk/in/node", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/defragmentDisk/in/cfgFile", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/defragmentDisk/in/vmPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/defragmentDisk/in/progress", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/defragmentDisk/in/threshold", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/reparentDisk", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/reparentDisk/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/reparentDisk/in/child", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/reparentDisk/in/parent", STR, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// The smallest command group, showing the frame the others share. "cmd" keeps the entry word, the
// rows from the slot "cmd/##" down take 7, "op" names the chosen operation, and the command status
// is added beside it. As "op" is a ONEOF, choosing one operation drops the fields of another.
// createFloppy has no "out" node, so its outcome shows only in the status fields.
const VmdbSchemaRow floppyUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/createFloppy", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createFloppy/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createFloppy/in/file", STR, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// rawSupport starts at "1", so a caller that reads it before the handler has written an answer
// sees raw support reported. The value alone does not tell whether the command has run; that has
// to be taken from the command status.
const VmdbSchemaRow cdromUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/getRawSupport", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getRawSupport/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getRawSupport/in/device", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getRawSupport/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getRawSupport/out/rawSupport", BOOL, 7, "1"),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// The account's password and the deployment's secrets are for the host alone.
const VmdbSchemaRow vmUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/operationType", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/onlyCheck", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/isFlat", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/subBasename", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/appendNum", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/cfgDatastore", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/cfgFileName", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/datastore", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/datastore/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/datastore/#/name", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/disk", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/disk/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/disk/#/hostIndepPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/in/disk/#/diskSize", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/out/appendNum", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/out/datastore", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/out/datastore/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/out/datastore/#/rootPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/checkVmFileAvailability/out/cfgPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg/in/file", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg/in/createDir", BOOL, 7, "1"),
    VMDB_ROW("cmd/##/op/createVMCfg/in/access", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg/in/access/private", BOOL, 7, "1"),
    VMDB_ROW("cmd/##/op/createVMCfg/in/account", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg/in/account/interactive", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg/in/account/system", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg/in/account/user", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg/in/account/user/name", STR, 7, NULL),
    VMDB_ROW_SECRET("cmd/##/op/createVMCfg/in/account/user/pass", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createVMCfg/in/cfgVal", NODE, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/op/createVMCfg/in/cfgVal/", 7, &vmdbSchemaVMCfgTable),
    VMDB_ROW("cmd/##/op/createVM", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createVM/in", NODE, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/op/createVM/in/", 7, &vmdbSchemaVMCreateArgsTable),
    VMDB_ROW("cmd/##/op/createVM/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createVM/out/cfgHash", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/deleteVM", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/deleteVM/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/deleteVM/in/cfgPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/deleteVM/in/flags", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/deployVM", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/in/vmName", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/in/directory", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/in/cfgFile", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/in/flags", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/deployVM/in/files", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/in/files/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/in/files/#/name", STR, 7, NULL),
    VMDB_ROW_ENUM("cmd/##/op/deployVM/in/files/#/type", 7, "unknown", kDeployFileWords),
    VMDB_ROW("cmd/##/op/deployVM/in/nfcParams", NODE, 7, NULL),
    VMDB_ROW_SECRET("cmd/##/op/deployVM/in/nfcParams/clientSecret", STR, 7, NULL),
    VMDB_ROW_SECRET("cmd/##/op/deployVM/in/nfcParams/serverSecret", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/out/nfcParams", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/deployVM/out/nfcParams/portnum", INT, 7, "-1"),
    VMDB_ROW("cmd/##/op/deployVM/out/cfgHash", STR, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// "index" occurs twice, as the question under "in" and as the answer under "out". They are
// separate nodes, so writing the answer leaves the question as it was. Both read 0 until they are
// set.
const VmdbSchemaRow tipUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/getNextTip", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getNextTip/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getNextTip/in/index", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getNextTip/in/locale", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getNextTip/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getNextTip/out/text", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getNextTip/out/index", INT, 7, "0"),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// "private" reads "0" when a setVmAccess command leaves it out, while createVMCfg in vmUtilRows
// starts it at "1". The rows are independent, so a missing field does not mean the same in both
// commands. hasAdminPriv takes no arguments and has only an "out" node.
const VmdbSchemaRow accessUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmAccess", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmAccess/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmAccess/in/cfgPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmAccess/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmAccess/out/access", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmAccess/out/access/private", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/setVmAccess", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/setVmAccess/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/setVmAccess/in/cfgPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/setVmAccess/in/access", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/setVmAccess/in/access/private", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/hasAdminPriv", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/hasAdminPriv/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/hasAdminPriv/out/admin", BOOL, 7, "0"),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// minVmMemPct starts at 0 here but at 50 in hostSettingsRows. The schema makes no link between
// them: a caller that leaves the field out passes 0, not the percentage set for the host.
const VmdbSchemaRow memoryUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmMaxMb", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmMaxMb/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmMaxMb/in/hostMemForVms", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getVmMaxMb/in/minVmMemPct", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/getVmMaxMb/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getVmMaxMb/out/vmMaxMb", INT, 7, "0"),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// Both enum switches are off by default, so a caller has to set the kinds of printers it wants
// listed. The results stand directly below "out" as out/#, not in a named list such as
// getDiskPartitions/out/partition/#, so code reading results cannot assume one common shape.
// getDefaultPrinter has only an "out" node and sharePrinter only an "in" node.
const VmdbSchemaRow printerUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/enumPrinters", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/enumPrinters/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/enumPrinters/in/enumLocal", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/enumPrinters/in/enumNetwork", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/enumPrinters/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/enumPrinters/out/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/enumPrinters/out/#/printerName", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/enumPrinters/out/#/isLocal", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/enumPrinters/out/#/isShared", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/enumPrinters/out/#/shareName", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/getDefaultPrinter", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDefaultPrinter/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/getDefaultPrinter/out/printerName", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/sharePrinter", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/sharePrinter/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/sharePrinter/in/printerName", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/sharePrinter/in/shareName", STR, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// "queryPackage" is a plain node without children.
const VmdbSchemaRow packageUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/isAppPolicyPackaged", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/createPackage/in/appPolicy", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/appPolicy/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/appPolicy/#/file", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/appPref", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/appPref/file", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/id", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/isConfigFilePackaged", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/cfgPath", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/isVMPolicyFilePackaged", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/policyFile", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/displayName", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/obfuscate", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/encrypt", BOOL, 7, "0"),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/fileList", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/fileList/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/mvmList/#/mvm/fileList/#/file", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/dataFiles", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/dataFiles/#", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/dataFiles/#/file", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/projectGUID", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/productName", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/displayName", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/outputDir", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/notes", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/in/app", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/createPackage/in/compress", BOOL, 7, "1"),
    VMDB_ROW("cmd/##/op/createPackage/in/mediaType", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/createPackage/in/mediaSize", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/createPackage/in/diskLabel", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/out", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createPackage/out/numDisks", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/createPackage/out/compressedSize", INT, 7, "0"),
    VMDB_ROW("cmd/##/op/queryPackage", NODE, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// ---- Host setup and SSL settings

const VmdbSchemaRow sslSettingsRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/setSSLEnabled", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/setSSLEnabled/in", NODE, 7, NULL),
    VMDB_ROW_ENUM("cmd/##/op/setSSLEnabled/in/component", 7, "authd", kSslComponentWords),
    VMDB_ROW("cmd/##/op/setSSLEnabled/in/enabled", BOOL, 7, "1"),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
    VMDB_ROW("authd", NODE, VMDB_INH, NULL),
    VMDB_ROW("authd/enabled", BOOL, VMDB_INH, "1"),
    VMDB_ROW("mui", NODE, VMDB_INH, NULL),
    VMDB_ROW("mui/enabled", BOOL, VMDB_INH, "1"),
};

} // namespace

// Holds the command that asks for a change as well as the two flags that show the state. The
// command rows come first and take 7, yet "authd" and "mui" get the entry word: each row states
// its own word, and nothing carries over from the row above.
const VmdbSchemaTable vmdbSchemaSslSettingsTable = VMDB_SCHEMA_TABLE(sslSettingsRows, VMDB_INH);

namespace {

// The STR rows have no default and read as unset, which differs from an empty or a real path. The
// numbers buildNum and uiVersion read 0 until they are set, so there a missing value looks like a
// true 0. The SSL table goes in under "sslSettings", which puts its command slot in the host tree
// at host2/#/setup/sslSettings/cmd/##.
const VmdbSchemaRow hostSetupRows[] = {
    VMDB_ROW("ruxFilePath", NODE, VMDB_INH, NULL),
    VMDB_ROW("ruxFilePath/debug", STR, VMDB_INH, NULL),
    VMDB_ROW("ruxFilePath/release", STR, VMDB_INH, NULL),
    VMDB_ROW("libdirPath", STR, VMDB_INH, NULL),
    VMDB_ROW("ruxLoaderPath", STR, VMDB_INH, NULL),
    VMDB_ROW("useSELinux", BOOL, VMDB_INH, "0"),
    VMDB_ROW("secpolicyPath", STR, VMDB_INH, NULL),
    VMDB_ROW("migration", NODE, VMDB_INH, NULL),
    VMDB_ROW("migration/glisk", BOOL, VMDB_INH, "0"),
    VMDB_ROW("product", NODE, VMDB_INH, NULL),
    VMDB_ROW("product/type", STR, VMDB_INH, NULL),
    VMDB_ROW("product/name", STR, VMDB_INH, NULL),
    VMDB_ROW("product/versionString", STR, VMDB_INH, NULL),
    VMDB_ROW("product/versionDotted", STR, VMDB_INH, NULL),
    VMDB_ROW("product/buildNum", INT, VMDB_INH, "0"),
    VMDB_ROW("product/uiVersion", INT, VMDB_INH, "0"),
    VMDB_ROW("help", NODE, VMDB_INH, NULL),
    VMDB_ROW("help/url", NODE, VMDB_INH, NULL),
    VMDB_ROW("help/url/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("help/url/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("help/url/#/id", INT, VMDB_INH, "0"),
    VMDB_ROW("help/url/#/address", STR, VMDB_INH, NULL),
    VMDB_ROW("sslSettings", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("sslSettings/", VMDB_INH, &vmdbSchemaSslSettingsTable),
};

// ---- Host settings

// The lockout password stays home: peers may write it through a request or
// the host's command, never read it.
const char *const kPriorityWords[] = {"high", "normal", "low", "default", NULL};

// These rows serve as the value itself and, through copies, as the val of each request and the
// input of setHostSettings, so a new setting appears in all of them. With the entry word 1,
// lockoutPassword gets 0 in the value; its copies start from 7 and lose the read bit, which gives
// 6. allVMMemoryLimit is a ONEOF, so sizeMb with its "32" can be read only once the ONEOF names
// it.
const VmdbSchemaRow hostSettingsRows[] = {
    VMDB_ROW("generationNo", INT, VMDB_INH, "0"),
    VMDB_ROW("allVMMemoryLimit", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("allVMMemoryLimit/useDefault", NODE, VMDB_INH, NULL),
    VMDB_ROW("allVMMemoryLimit/sizeMb", INT, VMDB_INH, "32"),
    VMDB_ROW("minVmMemPct", INT, VMDB_INH, "50"),
    VMDB_ROW("lockoutEnabled", BOOL, VMDB_INH, "0"),
    VMDB_ROW("lockoutCreateVM", BOOL, VMDB_INH, "0"),
    VMDB_ROW("lockoutEditVM", BOOL, VMDB_INH, "0"),
    VMDB_ROW("lockoutManageNetworks", BOOL, VMDB_INH, "0"),
    VMDB_ROW("lockoutPasswordHashed", BOOL, VMDB_INH, "0"),
    VMDB_ROW_SECRET("lockoutPassword", STR, VMDB_INH, NULL),
    VMDB_ROW("autoStartEnabled", BOOL, VMDB_INH, "0"),
    VMDB_ROW("autoStartDefaultStartDelay", INT, VMDB_INH, "0"),
    VMDB_ROW("autoStartDefaultStopDelay", INT, VMDB_INH, "0"),
    VMDB_ROW("autoStartDefaultContinueWhenToolsRun", BOOL, VMDB_INH, "1"),
    VMDB_ROW("defaultVMPath", STR, VMDB_INH, NULL),
    VMDB_ROW("rux", NODE, VMDB_INH, NULL),
    VMDB_ROW("rux/priority", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("rux/priority/grabbed", VMDB_INH, "default", kPriorityWords),
    VMDB_ROW_ENUM("rux/priority/ungrabbed", VMDB_INH, "default", kPriorityWords),
    VMDB_ROW("rux/snapshot", NODE, VMDB_INH, NULL),
    VMDB_ROW("rux/snapshot/lazySave", BOOL, VMDB_INH, "1"),
    VMDB_ROW("rux/snapshot/lazyRestore", BOOL, VMDB_INH, "1"),
};

// ---- User tree: preferences and hints

const char *const kHotkeyWords[] = {"down", "up", "unused", NULL};
// Only autoFitFullScreen uses these words. The other autoFit rows are BOOLs of their own, so
// "none" applies to this one field and does not switch the rest off.
const char *const kAutoFitWords[] = {"none", "fitHostToGuest", "fitGuestToHost", NULL};
// "default" is a word of the list and also what the style row starts with, so a style never set
// and one put back to "default" read the same.
const char *const kToolbarStyleWords[] = {"icons",         "text",    "both",
                                          "selectiveText", "default", NULL};
// An untouched tree reads "suspend" here and "autoKeep" for the snapshot. The two choices on exit
// are separate fields, and the schema does not rule out any pairing of them.
const char *const kExitVMActionWords[] = {"suspend", "poweroff", NULL};
// Asking the user is one of the values and not the starting one, so "prompt" has to be set before
// it applies.
const char *const kExitSnapshotWords[] = {"autoRevert", "autoKeep", "autoCommit", "prompt", NULL};
// The row starts with "local", so a tree without a stored choice does not name a remote
// connection.
const char *const kCnxTypeWords[] = {"local", "remote", NULL};
// Shared by currentObj/type and openedObj/#/type, so a new kind of object becomes valid in both at
// once. Both rows start with "home", which must therefore stay in the list.
const char *const kObjTypeWords[] = {"home", "vm", "proj", "mvm", "app", "hotfix", "team", NULL};

// Included once each for console, admin, client and tarn, which keep separate lists of the same
// shape. An element's "present" starts at "1", so it counts as present once it exists, unlike
// vudo/mruDest/item/#/present, which starts at "0". currentObj holds its own type and path and is
// no reference, so the schema does not keep it in step with the list.
const VmdbSchemaRow openedObjsRows[] = {
    VMDB_ROW("currentObj", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("currentObj/type", VMDB_INH, "home", kObjTypeWords),
    VMDB_ROW("currentObj/path", STR, VMDB_INH, NULL),
    VMDB_ROW("openedObj", NODE, VMDB_INH, NULL),
    VMDB_ROW("openedObj/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("openedObj/#/present", BOOL, VMDB_INH, "1"),
    VMDB_ROW_ENUM("openedObj/#/type", VMDB_INH, "home", kObjTypeWords),
    VMDB_ROW("openedObj/#/path", STR, VMDB_INH, NULL),
    VMDB_ROW("openedObj/#/file", STR, VMDB_INH, NULL),
    VMDB_ROW("openedObj/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("openedObj/#/dest", STR, VMDB_INH, NULL),
    VMDB_ROW("openedObj/#/user", STR, VMDB_INH, NULL),
};

// The prefix of the including row supplies the bar's own node, so one set of rows serves menu,
// power, snapshot, proj and view. "ix" starts at -1, which can be told from the position 0, while
// "length" starts at 0.
const VmdbSchemaRow toolbarPositionRows[] = {
    VMDB_ROW("position", NODE, VMDB_INH, NULL),
    VMDB_ROW("position/ix", INT, VMDB_INH, "-1"),
    VMDB_ROW("position/newLine", BOOL, VMDB_INH, "0"),
    VMDB_ROW("position/length", INT, VMDB_INH, "0"),
};

// clang-format off
const VmdbSchemaRow toolbarItemsRows[] = {
    VMDB_ROW("items", NODE, VMDB_INH, NULL),
    VMDB_ROW("items/count", INT, VMDB_INH, "-1"),
    VMDB_ROW("item", NODE, VMDB_INH, NULL),
    VMDB_ROW("item/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("item/#/id", STR, VMDB_INH, NULL),
};
// clang-format on

// clang-format off
const VmdbSchemaRow hintsRows[] = {
    VMDB_ROW("hideAll", BOOL, VMDB_INH, "0"),
    VMDB_ROW("hint", NODE, VMDB_INH, NULL),
    VMDB_ROW("hint/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("hint/#/id", STR, VMDB_INH, NULL),
    VMDB_ROW("hint/#/enabled", BOOL, VMDB_INH, "1"),
};
// clang-format on

} // namespace

// Leaves the entry word in place, so in prefsRows the row after an include, such as "vudo/admin"
// after the console's table, goes on with the same word as the row before it.
const VmdbSchemaTable vmdbSchemaOpenedObjsTable = VMDB_SCHEMA_TABLE(openedObjsRows, VMDB_INH);
// Independent of the items table that follows it for most bars: this one declares "position", the
// other "items" and "item", so neither touches the nodes of the other.
const VmdbSchemaTable vmdbSchemaToolbarPositionTable = VMDB_SCHEMA_TABLE(toolbarPositionRows,
                                                                         VMDB_INH);
// "items" and "item" are two different nodes: items/count holds a number, -1 until it is set, and
// item/# holds the elements. The schema does not keep the count equal to the number of elements,
// so whoever adds an element also has to write the count.
const VmdbSchemaTable vmdbSchemaToolbarItemsTable = VMDB_SCHEMA_TABLE(toolbarItemsRows, VMDB_INH);
// Hints are kept by id, each with an enabled flag that starts at "1", next to a single hideAll
// that starts at "0". A hint without an element has no stored choice at all, and one whose id has
// just been written reads as enabled.
const VmdbSchemaTable vmdbSchemaHintsTable = VMDB_SCHEMA_TABLE(hintsRows, VMDB_INH);

namespace {

// "navBar" and each toolbar are valued nodes with children: whether the bar
// is shown, with its place (and, but for "menu", its buttons) below it.
const VmdbSchemaRow prefsRows[] = {
    VMDB_ROW("mks", NODE, VMDB_INH, NULL),
    VMDB_ROW("mks/hotkey", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("mks/hotkey/ctrl", VMDB_INH, "down", kHotkeyWords),
    VMDB_ROW_ENUM("mks/hotkey/shift", VMDB_INH, "up", kHotkeyWords),
    VMDB_ROW_ENUM("mks/hotkey/alt", VMDB_INH, "down", kHotkeyWords),
    VMDB_ROW("mks/grabOnKeyPress", BOOL, VMDB_INH, "0"),
    VMDB_ROW("mks/grabOnMouseClick", BOOL, VMDB_INH, "1"),
    VMDB_ROW("mks/grabOnMouseEnter", BOOL, VMDB_INH, "1"),
    VMDB_ROW("mks/ungrabOnMouseLeave", BOOL, VMDB_INH, "1"),
    VMDB_ROW("mks/hideCursorOnUngrab", BOOL, VMDB_INH, "1"),
    VMDB_ROW("mks/enableCopyPaste", BOOL, VMDB_INH, "1"),
    VMDB_ROW("mks/forceRemoteMks", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/tarnwellMode", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/defaultVMPath", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("vudo/defaultVMPath/default", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/defaultVMPath/path", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/defaultProjPath", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("vudo/defaultProjPath/default", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/defaultProjPath/path", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/autoFitWindowToGuest", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/autoFitGuestToKVM", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/autoFitGuestToWindow", BOOL, VMDB_INH, "0"),
    VMDB_ROW_ENUM("vudo/autoFitFullScreen", VMDB_INH, "fitHostToGuest", kAutoFitWords),
    VMDB_ROW("vudo/kvm", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/kvmMenuDelay", INT, VMDB_INH, "400"),
    VMDB_ROW("vudo/noChrome", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/virtDeskOnly", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/allowInsanePkgs", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/view", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/view/statusBar", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/view/navBar", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/view/navBar/type", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("vudo/view/navBar/type/favorites", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/view/navBar/type/registered", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/view/navBar/width", INT, VMDB_INH, "200"),
    VMDB_ROW("vudo/view/tabs", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/view/toolbars", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("vudo/view/toolbars/style", VMDB_INH, "default", kToolbarStyleWords),
    VMDB_ROW("vudo/view/toolbars/text", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/view/toolbars/menu", BOOL, VMDB_INH, "1"),
    VMDB_ROW_INCLUDE("vudo/view/toolbars/menu/", VMDB_INH, &vmdbSchemaToolbarPositionTable),
    VMDB_ROW("vudo/view/toolbars/power", BOOL, VMDB_INH, "1"),
    VMDB_ROW_INCLUDE("vudo/view/toolbars/power/", VMDB_INH, &vmdbSchemaToolbarPositionTable),
    VMDB_ROW_INCLUDE("vudo/view/toolbars/power/", VMDB_INH, &vmdbSchemaToolbarItemsTable),
    VMDB_ROW("vudo/view/toolbars/snapshot", BOOL, VMDB_INH, "1"),
    VMDB_ROW_INCLUDE("vudo/view/toolbars/snapshot/", VMDB_INH, &vmdbSchemaToolbarPositionTable),
    VMDB_ROW_INCLUDE("vudo/view/toolbars/snapshot/", VMDB_INH, &vmdbSchemaToolbarItemsTable),
    VMDB_ROW("vudo/view/toolbars/proj", BOOL, VMDB_INH, "1"),
    VMDB_ROW_INCLUDE("vudo/view/toolbars/proj/", VMDB_INH, &vmdbSchemaToolbarPositionTable),
    VMDB_ROW_INCLUDE("vudo/view/toolbars/proj/", VMDB_INH, &vmdbSchemaToolbarItemsTable),
    VMDB_ROW("vudo/view/toolbars/view", BOOL, VMDB_INH, "1"),
    VMDB_ROW_INCLUDE("vudo/view/toolbars/view/", VMDB_INH, &vmdbSchemaToolbarPositionTable),
    VMDB_ROW_INCLUDE("vudo/view/toolbars/view/", VMDB_INH, &vmdbSchemaToolbarItemsTable),
    VMDB_ROW("vudo/view/homepage", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/vmtuvel", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/vmtuvel/confirmOnExit", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/vmtuvel/exit", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("vudo/vmtuvel/exit/vmAction", VMDB_INH, "suspend", kExitVMActionWords),
    VMDB_ROW_ENUM("vudo/vmtuvel/exit/snapshotAction", VMDB_INH, "autoKeep", kExitSnapshotWords),
    VMDB_ROW("vudo/vmtuvel/deviceBarToplevel", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/vmtuvel/autohideFSBar", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/vmtuvel/showStatusBar", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/vmtuvel/maxVMPos", INT, VMDB_INH, "8"),
    VMDB_ROW("vudo/vmtuvel/vmPos", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/vmtuvel/vmPos/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/vmtuvel/vmPos/#/index", INT, VMDB_INH, "-1"),
    VMDB_ROW("vudo/vmtuvel/vmPos/#/vmPath", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/vmtuvel/vmPos/#/geometry", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/vmtuvel/vmPos/#/fullscreen", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/vmtuvel/webUpdateOnStartup", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/webBrowser", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/allowScreenCapture", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/allowMovieCapture", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/saveOpenedObjs", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/console", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("vudo/console/", VMDB_INH, &vmdbSchemaOpenedObjsTable),
    VMDB_ROW("vudo/admin", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("vudo/admin/", VMDB_INH, &vmdbSchemaOpenedObjsTable),
    VMDB_ROW("vudo/client", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("vudo/client/", VMDB_INH, &vmdbSchemaOpenedObjsTable),
    VMDB_ROW("vudo/tarn", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("vudo/tarn/", VMDB_INH, &vmdbSchemaOpenedObjsTable),
    VMDB_ROW_ENUM("vudo/cnxType", VMDB_INH, "local", kCnxTypeWords),
    VMDB_ROW("vudo/saveDest", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/saveDestUser", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/mruDest", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/mruDest/maxItems", INT, VMDB_INH, "8"),
    VMDB_ROW("vudo/mruDest/item", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/mruDest/item/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/mruDest/item/#/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/mruDest/item/#/index", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/mruDest/item/#/destString", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/mruDest/item/#/user", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/placement", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/placement/left", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/placement/top", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/placement/right", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/placement/bottom", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/snapshotManager", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/snapshotManager/left", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/snapshotManager/top", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/snapshotManager/right", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/snapshotManager/bottom", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/snapshotManager/splitterY", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/tip", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/tip/startup", BOOL, VMDB_INH, "1"),
    VMDB_ROW("vudo/tip/index", INT, VMDB_INH, "0"),
    VMDB_ROW("vudo/ignoreSigInt", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vudo/webUpdate", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/checkPeriod", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/checkPeriod/monthly", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/checkPeriod/weekly", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/checkPeriod/daily", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/checkPeriod/custom", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/checkPeriod/manual", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/checkValue", INT, VMDB_INH, "1"),
    VMDB_ROW("vudo/webUpdate/lastCheck", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/lastCheck/time", STR, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/lastCheck/status", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/lastCheck/status/done_none", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/lastCheck/status/done_updates", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/lastCheck/status/err_general", NODE, VMDB_INH, NULL),
    VMDB_ROW("vudo/webUpdate/lastCheck/status/err_connect", NODE, VMDB_INH, NULL),
};

} // namespace

// No row here is secret or has a word of its own, so the preferences follow the word of the place:
// 1 in the value under user/prefState, 7 in the copy that a request gets. vudo/defaultVMPath and
// vudo/defaultProjPath are ONEOFs holding either "default" or "path"; choosing one drops the text
// of the other, so both cannot be kept at once.
const VmdbSchemaTable vmdbSchemaPrefsTable = VMDB_SCHEMA_TABLE(prefsRows, VMDB_INH);
// In hostRows this goes in under settingsState/val and the request queue one level up, under
// settingsState, because the queue copies the val that stands beside it. A row added to the value
// after the queue had run would not be covered by that order.
const VmdbSchemaTable vmdbSchemaHostSettingsTable = VMDB_SCHEMA_TABLE(hostSettingsRows, VMDB_INH);

namespace {

// Each value is complete before its request queue; a hints request carries
// "param/reset", declared inside the request entry by a move.
const VmdbSchemaRow userRows[] = {
    VMDB_ROW("user", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/prefState", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/prefState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("user/prefState/val/", VMDB_INH, &vmdbSchemaPrefsTable),
    VMDB_ROW_INCLUDE("user/prefState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("user/hintsState", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/hintsState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("user/hintsState/val/", VMDB_INH, &vmdbSchemaHintsTable),
    VMDB_ROW_INCLUDE("user/hintsState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW_MOVE("user/hintsState", 7, "req/#"),
    VMDB_ROW("user/hintsState/req/#/param", NODE, 7, NULL),
    VMDB_ROW("user/hintsState/req/#/param/reset", BOOL, 7, "0"),
    VMDB_ROW("user/cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/cmd/##", NODE, 7, NULL),
    VMDB_ROW("user/cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("user/cmd/##/op/httpDownload", NODE, 7, NULL),
    VMDB_ROW("user/cmd/##/op/httpDownload/in", NODE, 7, NULL),
    VMDB_ROW("user/cmd/##/op/httpDownload/in/url", STR, 7, NULL),
    VMDB_ROW("user/cmd/##/op/httpDownload/in/filePath", STR, 7, NULL),
    VMDB_ROW("user/cmd/##/op/httpDownload/in/file", STR, 7, NULL),
    VMDB_ROW_INCLUDE("user/cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// ---- Project and hot-fix creation commands

// The whole project value is an input here, 7 like the rest of the slot; the
// hot-fix's obfuscation key goes to the host, never back to a peer.
const VmdbSchemaRow projUtilRows[] = {
    VMDB_ROW("cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("cmd/##", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("cmd/##/op/createProj", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createProj/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createProj/in/file", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createProj/in/createDir", BOOL, 7, "1"),
    VMDB_ROW("cmd/##/op/createProj/in/createContentsDir", BOOL, 7, "1"),
    VMDB_ROW("cmd/##/op/createProj/in/createObfuscationKey", BOOL, 7, "1"),
    VMDB_ROW("cmd/##/op/createProj/in/projVal", NODE, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/op/createProj/in/projVal/", 7, &vmdbSchemaProjValTable),
    VMDB_ROW("cmd/##/op/createHotFix", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createHotFix/in", NODE, 7, NULL),
    VMDB_ROW("cmd/##/op/createHotFix/in/file", STR, 7, NULL),
    VMDB_ROW_SECRET("cmd/##/op/createHotFix/in/obfusKey", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createHotFix/in/hfVal", NODE, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/op/createHotFix/in/hfVal/", 7, &vmdbSchemaHotfixMetaDataTable),
    VMDB_ROW("cmd/##/op/createHotFix/in/hfVal/vmConfig", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createHotFix/in/hfVal/vmPolicy", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createHotFix/in/hfVal/appPolicy", STR, 7, NULL),
    VMDB_ROW("cmd/##/op/createHotFix/in/hfVal/appPrefs", STR, 7, NULL),
    VMDB_ROW_INCLUDE("cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

} // namespace

// The move goes from user/hintsState into "req/#", so "param/reset" becomes
// user/hintsState/req/#/param/reset with the word 7, and hintsState itself gets no "param". It
// needs the queue's row before it, since the queue declares the entry. Requests for the
// preferences have no such parameter. httpDownload has inputs only, so its progress and result are
// found in the command status.
const VmdbSchemaTable vmdbSchemaUserTable = VMDB_SCHEMA_TABLE(userRows, VMDB_INH);
// The four STR rows after the hot-fix include add vmConfig, vmPolicy, appPolicy and appPrefs to
// the same hfVal node. The included table must not declare one of these names differently, or the
// row fails with VMDB_E_SCHEMA_MISMATCH. obfusKey asks for 7 and, being a secret row, gets 6. The
// three create switches of createProj start at "1", so a caller that does not want a directory or
// a key has to say so.
const VmdbSchemaTable vmdbSchemaProjUtilTable = VMDB_SCHEMA_TABLE(projUtilRows, VMDB_INH);

namespace {

// ---- The host tree root

// Settings first, complete before their queue and before the command whose
// input is a copy of them; 7 only from the command slots down; the network
// state last, at the host entry itself.
const VmdbSchemaRow hostRows[] = {
    VMDB_ROW("appdata", NODE, VMDB_INH, NULL),
    VMDB_ROW("appdata/Qorvex", NODE, VMDB_INH, NULL),
    VMDB_ROW("appdata/Qorvex/VMHS", NODE, VMDB_INH, NULL),
    VMDB_ROW("appdata/Qorvex/VMHS/singleUser", BOOL, VMDB_INH, "0"),
    VMDB_ROW("appdata/Qorvex/VMHS/ruxRestrictedMode", BOOL, VMDB_INH, "0"),
    VMDB_ROW("host2", NODE, VMDB_INH, NULL),
    VMDB_ROW("host2/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("host2/#/uuid", STR, VMDB_INH, NULL),
    VMDB_ROW("host2/#/settingsState", NODE, VMDB_INH, NULL),
    VMDB_ROW("host2/#/settingsState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/settingsState/val/", VMDB_INH, &vmdbSchemaHostSettingsTable),
    VMDB_ROW_INCLUDE("host2/#/settingsState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("host2/#/cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("host2/#/cmd/##", NODE, 7, NULL),
    VMDB_ROW("host2/#/cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("host2/#/cmd/##/op/setHostSettings", NODE, 7, NULL),
    VMDB_ROW("host2/#/cmd/##/op/setHostSettings/in", NODE, 7, NULL),
    VMDB_ROW_ALIAS("host2/#/cmd/##/op/setHostSettings/in/val", 7,
                   "../../../../../../settingsState/val"),
    VMDB_ROW_INCLUDE("host2/#/cmd/##/", 7, &vmdbSchemaCmdStatusTable),
    VMDB_ROW("host2/#/cfgLimits", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/cfgLimits/", VMDB_INH, &vmdbSchemaCfgLimitsTable),
    VMDB_ROW("host2/#/info", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/info/", VMDB_INH, &vmdbSchemaHostInfoTable),
    VMDB_ROW("host2/#/dev", NODE, VMDB_INH, NULL),
    VMDB_ROW("host2/#/dev/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/dev/#/", VMDB_INH, &vmdbSchemaHostDevTable),
    VMDB_ROW("host2/#/vms", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/vms/", VMDB_INH, &vmdbSchemaVMListTable),
    VMDB_ROW("host2/#/remoteCaps", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/remoteCaps/", VMDB_INH, &vmdbSchemaRemoteCapsTable),
    VMDB_ROW("host2/#/setup", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/setup/", VMDB_INH, &vmdbSchemaHostSetupTable),
    VMDB_ROW("host2/#/util", NODE, VMDB_INH, NULL),
    VMDB_ROW("host2/#/util/proj", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/proj/", VMDB_INH, &vmdbSchemaProjUtilTable),
    VMDB_ROW("host2/#/util/package", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/package/", VMDB_INH, &vmdbSchemaPackageUtilTable),
    VMDB_ROW("host2/#/util/file", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/file/", VMDB_INH, &vmdbSchemaFileUtilTable),
    VMDB_ROW("host2/#/util/disk", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/disk/", VMDB_INH, &vmdbSchemaDiskUtilTable),
    VMDB_ROW("host2/#/util/floppy", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/floppy/", VMDB_INH, &vmdbSchemaFloppyUtilTable),
    VMDB_ROW("host2/#/util/cdrom", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/cdrom/", VMDB_INH, &vmdbSchemaCdromUtilTable),
    VMDB_ROW("host2/#/util/vm", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/vm/", VMDB_INH, &vmdbSchemaVMUtilTable),
    VMDB_ROW("host2/#/util/tip", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/tip/", VMDB_INH, &vmdbSchemaTipUtilTable),
    VMDB_ROW("host2/#/util/access", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/access/", VMDB_INH, &vmdbSchemaAccessUtilTable),
    VMDB_ROW("host2/#/util/memory", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/memory/", VMDB_INH, &vmdbSchemaMemoryUtilTable),
    VMDB_ROW("host2/#/util/printer", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/printer/", VMDB_INH, &vmdbSchemaPrinterUtilTable),
    VMDB_ROW("host2/#/config", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/config/", VMDB_INH, &vmdbSchemaHostConfigTable),
    VMDB_ROW_INCLUDE("host2/#/", VMDB_INH, &vmdbSchemaNetStateTable),
};

// ---- The top-level run
//
// The user, host, access and VM trees; the projects and hot-fixes of a full
// start; and the second access and VM trees below "appdata/Qorvex/vmhs/",
// whose first two nodes the host tree has declared already (declared again
// alike, they stay as they were).

const VmdbSchemaRow topLevelStartRows[] = {
    VMDB_ROW_INCLUDE("", VMDB_INH, &vmdbSchemaUserTable),
    VMDB_ROW_INCLUDE("", VMDB_INH, &vmdbSchemaHostTable),
    VMDB_ROW_INCLUDE("", VMDB_INH, &vmdbSchemaVMTable),
};
// Empty prefixes put the trees side by side where the context stands, which is "/" in
// VmdbSchema_RunTopLevel. The host tree's references to /vm/# are declared ahead of the VM table:
// a reference only names a path, so this order works, while an alias needs its original first.
const VmdbSchemaTable topLevelStartTable = VMDB_SCHEMA_TABLE(topLevelStartRows, VMDB_INH);

// A table of its own, because VmdbSchema_RunTopLevel leaves these two out of a reduced start.
const VmdbSchemaRow topLevelProjRows[] = {
    VMDB_ROW_INCLUDE("", VMDB_INH, &vmdbSchemaProjTable),
    VMDB_ROW_INCLUDE("", VMDB_INH, &vmdbSchemaHotfixTable),
};
// The commands that create projects and hot-fixes do not belong here but to the host tree. A
// reduced start therefore still declares host2/#/util/proj with its inputs, though not the trees
// of this table.
const VmdbSchemaTable topLevelProjTable = VMDB_SCHEMA_TABLE(topLevelProjRows, VMDB_INH);

// Declares its own parents, so it does not rely on the host tree having run first. The third name
// is "vmhs" in lower case; the host tree has "VMHS" with the singleUser and ruxRestrictedMode
// flags, so the case of these names must be kept.
const VmdbSchemaRow topLevelVmhsRows[] = {
    VMDB_ROW("appdata", NODE, VMDB_INH, NULL),
    VMDB_ROW("appdata/Qorvex", NODE, VMDB_INH, NULL),
    VMDB_ROW("appdata/Qorvex/vmhs", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("appdata/Qorvex/vmhs/", VMDB_INH, &vmdbSchemaVMTable),
};
// Runs the same VM table as the start table, only under a longer prefix. A change to the VM table
// therefore changes both trees. Relative paths in an included table move along with the prefix,
// while an absolute path such as /vm/# would go on pointing to the tree at the root.
const VmdbSchemaTable topLevelVmhsTable = VMDB_SCHEMA_TABLE(topLevelVmhsRows, VMDB_INH);

} // namespace

// hostRows has already taken the address of this table and of those below, which compiles because
// the header declares them. An include keeps only the pointer, so the order of the definitions in
// this file is free; what counts is the order of the rows. In this table logCpuNum and physCpuNum
// start at -1 and so differ from any count, while cpuNum starts at 0.
const VmdbSchemaTable vmdbSchemaHostInfoTable = VMDB_SCHEMA_TABLE(hostInfoRows, VMDB_INH);
// Its lists nest three deep, as in gosinfos/#/families/#/guests/#. Each "#" is a template, and an
// entry such as #1 comes into being when something below it is set. Defaults belong to the
// template, so a guest entry of which only the key was written already reads "supported" as "0".
const VmdbSchemaTable vmdbSchemaCfgLimitsTable = VMDB_SCHEMA_TABLE(cfgLimitsRows, VMDB_INH);
// Reading longName takes two choices: "class" has to name scsiDev, and its subclass has to name
// generic. Choosing floppy as the class afterwards drops scsiDev with its subclass and longName,
// so a device is described again from the start when its class changes.
const VmdbSchemaTable vmdbSchemaHostDevTable = VMDB_SCHEMA_TABLE(hostDevRows, VMDB_INH);
// network/# and networkSwitch/# both have network, device, name, virtualnet and virtualdev. The
// switch adds type, adapters and port groups, and the network adds an id. They are independent
// lists: no reference leads from a network to its switch, so a reader has to match them by their
// values.
const VmdbSchemaTable vmdbSchemaHostConfigTable = VMDB_SCHEMA_TABLE(hostConfigRows, VMDB_INH);
// Reference paths climb from the reference node itself. From list/#/registeredvm three steps up
// pass the element and "list" and reach the node the table was run in, and registeredvms/#
// follows. From registeredvms/# two steps reach the same node, and list/# follows. A row moved to
// another depth needs its ".." steps counted again.
const VmdbSchemaTable vmdbSchemaVMListTable = VMDB_SCHEMA_TABLE(vmListRows, VMDB_INH);
// The rows take the word of the place where they are run. In the host tree this is 1, the read bit
// alone.
const VmdbSchemaTable vmdbSchemaRemoteCapsTable = VMDB_SCHEMA_TABLE(remoteCapsRows, VMDB_INH);
// A command "ls" that sets only "dir" reads listDirs and listFiles as "1", so both kinds are asked
// for unless one is switched off. Each item found is a file or a dir through the ONEOF "type".
// mkdir and mv have no "out" node, and the seven is* flags of stat are separate BOOLs, so the
// schema itself does not prevent two from being set.
const VmdbSchemaTable vmdbSchemaFileUtilTable = VMDB_SCHEMA_TABLE(fileUtilRows, VMDB_INH);
// The key under createDisk/out has the plain word 0. A secret row with 7 would give 6 and keep the
// other bits; 0 keeps none. "hostif" is a ONEOF of three kinds: "file" and "device" have fields
// below them, while "other" is a number itself. The arguments of createDisk come from a shared
// table that is run under createDisk/in/, so a change to that table also changes this command.
const VmdbSchemaTable vmdbSchemaDiskUtilTable = VMDB_SCHEMA_TABLE(diskUtilRows, VMDB_INH);
// Run at host2/#/util/floppy/ in the host tree. The prefix is what keeps its "cmd" apart from the
// "cmd" of the other groups.
const VmdbSchemaTable vmdbSchemaFloppyUtilTable = VMDB_SCHEMA_TABLE(floppyUtilRows, VMDB_INH);
// The device is named under "in" and the answer stands under "out", so each slot carries one
// question and one answer; asking about a second device takes another slot.
const VmdbSchemaTable vmdbSchemaCdromUtilTable = VMDB_SCHEMA_TABLE(cdromUtilRows, VMDB_INH);
// The secret rows "pass", "clientSecret" and "serverSecret" ask for 7 and get 6, so they lose the
// read bit but keep the others. "account" is a ONEOF: name and pass can be reached only while it
// names "user", and choosing "system" drops them. portnum under deployVM/out starts at -1, which
// no real port can be, so a reader can tell that it has not been written yet.
const VmdbSchemaTable vmdbSchemaVMUtilTable = VMDB_SCHEMA_TABLE(vmUtilRows, VMDB_INH);
// getNextTip works with an index on both sides, so a caller can keep the returned one and send it
// with its next command; vudo/tip/index in the preferences is a place of its own for such a
// number.
const VmdbSchemaTable vmdbSchemaTipUtilTable = VMDB_SCHEMA_TABLE(tipUtilRows, VMDB_INH);
// Reading and changing the access of a VM are two operations with the same "access/private" path,
// one below "out" and one below "in".
const VmdbSchemaTable vmdbSchemaAccessUtilTable = VMDB_SCHEMA_TABLE(accessUtilRows, VMDB_INH);
// Inputs and result are plain INTs starting at 0, so a vmMaxMb of 0 may also mean that no result
// has been written.
const VmdbSchemaTable vmdbSchemaMemoryUtilTable = VMDB_SCHEMA_TABLE(memoryUtilRows, VMDB_INH);
// Each printer found has its own entry with isLocal and isShared flags, so a listing of both kinds
// can still be sorted out afterwards.
const VmdbSchemaTable vmdbSchemaPrinterUtilTable = VMDB_SCHEMA_TABLE(printerUtilRows, VMDB_INH);
const VmdbSchemaTable vmdbSchemaPackageUtilTable = VMDB_SCHEMA_TABLE(packageUtilRows, VMDB_INH);
// Includes the SSL table, so running this table also declares a command group, not only data. In
// the host tree the setup rows get 1 and the SSL command slot still gets 7, as its rows name that
// word themselves.
const VmdbSchemaTable vmdbSchemaHostSetupTable = VMDB_SCHEMA_TABLE(hostSetupRows, VMDB_INH);
// The alias in setHostSettings climbs six steps from its own node: in, setHostSettings, op, ##,
// cmd, and then the host element, where settingsState/val follows. The settings are declared
// further up in hostRows, so the copy is made from a finished value. A level added between the
// host element and the alias needs one more "..".
const VmdbSchemaTable vmdbSchemaHostTable = VMDB_SCHEMA_TABLE(hostRows, VMDB_INH);

// ---- The builders

void VmdbSchema_DeclHostInfo(VmdbDeclCtx *ctx) {
  // The rows are relative to where the context stands, so the caller declares the parent node and
  // enters it first. The table leaves with VMDB_INH: after success path, depth and flag word are
  // as they were. On a context that has already failed nothing is declared. The vendor and model
  // defaults include their quotation marks, so an unset vendor reads as the word with quotes
  // around it.
  VmdbSchema_RunTable(ctx, &vmdbSchemaHostInfoTable);
}

// Declares the defaults along with the nodes, so the device limits can be read at once, before
// anything has been written to them.
void VmdbSchema_DeclCfgLimits(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaCfgLimitsTable);
}

// Describes a single device and has no list row of its own. The caller must stand inside the list
// element, as with the prefix "host2/#/dev/#/"; one level higher, name, path and class would
// belong to the list node.
void VmdbSchema_DeclHostDev(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaHostDevTable);
}

// The reference "adapters" has an absolute path, so it names the same place wherever this builder
// is run.
void VmdbSchema_DeclHostConfig(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaHostConfigTable);
}

// registeredvm and registeredvms/# find each other by climbing, so the list works below any
// parent. The two references to /vm/# are absolute and keep pointing to the tree at the root.
void VmdbSchema_DeclVMList(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaVMListTable);
}

// Puts the flags straight into the current node. The caller needs a node of its own for them,
// because there is no row here that would group them.
void VmdbSchema_DeclRemoteCaps(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaRemoteCapsTable);
}

// Run a second time at the same place this changes nothing: rows that are declared again alike are
// accepted with VMDB_S_FALSE, which is not a failure.
void VmdbSchema_DeclFileUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaFileUtilTable);
}

// Depends on two tables from other schemas, the disk creation arguments and the command status. If
// a row in one of them fails, the operations after it are not declared either.
void VmdbSchema_DeclDiskUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaDiskUtilTable);
}

// Two command groups run in the same node would share one "cmd/##/op", and their operations would
// become children of the same ONEOF. The host tree avoids this by giving each group its own node
// below "util".
void VmdbSchema_DeclFloppyUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaFloppyUtilTable);
}

// The rows below the slot carry 7 themselves, so the word the caller has set decides only about
// "cmd".
void VmdbSchema_DeclCdromUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaCdromUtilTable);
}

// Takes in the VM configuration and creation tables under the prefixes createVMCfg/in/cfgVal/ and
// createVM/in/, so the inputs follow those tables. A secret row in them would lose the read bit
// here too.
void VmdbSchema_DeclVMUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaVMUtilTable);
}

// Needs no other table than the command status, like the access, memory and printer groups.
void VmdbSchema_DeclTipUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaTipUtilTable);
}

// Only declares the commands and their fields; declaring a node named hasAdminPriv grants nothing
// by itself.
void VmdbSchema_DeclAccessUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaAccessUtilTable);
}

// The result stands under "out" in its own node, so neither of the two inputs is overwritten by
// it.
void VmdbSchema_DeclMemoryUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaMemoryUtilTable);
}

// Results under enumPrinters/out are numbered entries without a count, so a reader goes through
// the entries that exist.
void VmdbSchema_DeclPrinterUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaPrinterUtilTable);
}

// The lists appPolicy, mvmList, fileList and dataFiles are separate templates, and fileList lies
// inside an mvmList element, so each of those elements has its own files.
void VmdbSchema_DeclPackageUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaPackageUtilTable);
}

// Also runs the SSL table one level down, so VmdbSchema_DeclSslSettings is not needed in addition;
// calling it inside "sslSettings" would only declare the same rows again.
void VmdbSchema_DeclHostSetup(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaHostSetupTable);
}

// Both enabled flags start at "1", and so does the "enabled" input of setSSLEnabled. A command
// that sets nothing more than the operation therefore asks for SSL to be on for "authd".
void VmdbSchema_DeclSslSettings(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaSslSettingsTable);
}

// Declares the value only. A caller that wants requests for it runs the request queue afterwards,
// in the parent of the value's node, as hostRows does.
void VmdbSchema_DeclHostSettings(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaHostSettingsTable);
}

// Belongs to the host's utility groups, though it works on projects, and runs with the host tree
// even when the project tree itself is left out.
void VmdbSchema_DeclProjUtil(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaProjUtilTable);
}

// Declares "appdata" and "host2" in the current node, so the context has to stand at "/" for the
// tree to be found at /host2. The top-level run includes the same table directly and does not come
// through here.
void VmdbSchema_DeclHost(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaHostTable);
}

// Like the host builder, this expects the context at "/". The hints parameters are reached by a
// move row, and after the table the path is back where it was.
void VmdbSchema_DeclUser(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaUserTable);
}

// Adds no request queue and no "val" node; userRows supplies both around this table. Called alone,
// it puts "mks" and "vudo" straight into the current node.
void VmdbSchema_DeclPrefs(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaPrefsTable);
}

// Declares an empty list: the type of the current object already reads "home", but there is no
// openedObj entry until one is written.
void VmdbSchema_DeclOpenedObjs(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaOpenedObjsTable);
}

// The caller's node may itself hold a value, as the toolbar nodes do: they are BOOLs with
// children, and these rows only add to them.
void VmdbSchema_DeclToolbarPosition(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaToolbarPositionTable);
}

// Starts with a count of -1, so a toolbar without a stored arrangement can be told from one stored
// with 0 items.
void VmdbSchema_DeclToolbarItems(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaToolbarItemsTable);
}

// The rows hold state only. The "param/reset" flag of a hints request is not among them; it is
// declared in userRows.
void VmdbSchema_DeclHints(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaHintsTable);
}

// Declares the whole tree of host services in a fixed order and returns the outcome. A result
// below 0 means failure. VMDB_S_FALSE, which a repeated declaration gives, is positive and counts
// as success, so callers should test the sign and not compare with VMDB_S_OK. Nodes declared
// before a failure stay in the database.
VmdbResult VmdbSchema_RunTopLevel(VmdbDb *db, uint32 startFlags) {
  VmdbDeclCtx ctx;
  // One context serves all the tables. Its status is kept between them, so after a failure in the
  // first table the later ones declare nothing and the original code is not lost.
  VmdbDeclCtx_Init(&ctx, db, "/");
  // Always run, with or without the reduced flag: the user, host and root VM tables are what each
  // start has in common.
  VmdbSchema_RunTable(&ctx, &topLevelStartTable);
  // Tests a single bit, so other bits in startFlags have no effect here. With the bit clear, as
  // with startFlags 0, the project and hot-fix trees are declared.
  if ((startFlags & VMDB_SCHEMA_START_REDUCED) == 0) {
    VmdbSchema_RunTable(&ctx, &topLevelProjTable);
  }
  // Not part of the condition above: a reduced start gets this second VM tree too. Each table
  // returns to "/" at its end, so this one starts from the root whether or not the project table
  // ran.
  VmdbSchema_RunTable(&ctx, &topLevelVmhsTable);
  // Closes the run and turns the state of the context into the result; the context is a local
  // variable and is not used after this.
  return VmdbDeclCtx_Finish(&ctx);
}
