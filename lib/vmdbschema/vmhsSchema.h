// The host's schema: the host tree root with the switches of host services
// and, below a host entry ("/host2/#/"), its settings, facts, limits, devices
// and configuration, its VM list and remote capabilities, the utility command
// groups below "util/" and its setup; the user tree with the preferences and
// hints; and the top-level run that declares a whole database of host
// services. Each builder declares relative to the context's current path, the
// node its caller has entered, and leaves path, depth and the flag word of its
// entry level as it found them; every node without a word of its own takes the
// entry word (1 in the host and user trees). Command groups take 7 from their
// slots down, the command status fields as their sub-schema gives them.
#pragma once

#include "lib/vmdbschema/vmdbSchema.h"

// The start flag of host services that asks for the reduced start: no
// projects and no hot-fixes.
#define VMDB_SCHEMA_START_REDUCED 4u

// The top-level run of host services on their database: at "/" with depth 0
// and the word 1, the user tree, the host tree, the access and VM trees,
// unless startFlags has VMDB_SCHEMA_START_REDUCED the projects and hot-fixes,
// and the access and VM trees again below "/appdata/Qorvex/vmhs/". Returns the
// run's status: the first failure's code, or -1 when a failure left the depth
// other than 0.
VmdbResult VmdbSchema_RunTopLevel(VmdbDb *db, uint32 startFlags);

// "appdata/Qorvex/VMHS/" with the two switches of host services, and
// "host2/#" with everything below a host entry, the network state last.
void VmdbSchema_DeclHost(VmdbDeclCtx *ctx);
// The host settings value, at "settingsState/val/" of a host or a project.
void VmdbSchema_DeclHostSettings(VmdbDeclCtx *ctx);
// "util/proj/": the project and hot-fix creation commands.
void VmdbSchema_DeclProjUtil(VmdbDeclCtx *ctx);

// "user": the preferences and the hints, each a state with its request queue,
// and the download command.
void VmdbSchema_DeclUser(VmdbDeclCtx *ctx);
// The preferences value tree; the current and opened objects of one UI mode;
// the position and the buttons of one toolbar; the hints value tree.
void VmdbSchema_DeclPrefs(VmdbDeclCtx *ctx);
void VmdbSchema_DeclOpenedObjs(VmdbDeclCtx *ctx);
void VmdbSchema_DeclToolbarPosition(VmdbDeclCtx *ctx);
void VmdbSchema_DeclToolbarItems(VmdbDeclCtx *ctx);
void VmdbSchema_DeclHints(VmdbDeclCtx *ctx);

// "info/": name, operating system, memory, processors, firmware identity.
void VmdbSchema_DeclHostInfo(VmdbDeclCtx *ctx);
// "cfgLimits/": memory limits, device maxima, the guest operating systems.
void VmdbSchema_DeclCfgLimits(VmdbDeclCtx *ctx);
// One element of "dev/#/", a host device; and "config/", the datastores,
// device paths, switches and networks.
void VmdbSchema_DeclHostDev(VmdbDeclCtx *ctx);
void VmdbSchema_DeclHostConfig(VmdbDeclCtx *ctx);
// "vms/": the VMs the host knows, registered and running, with the register
// and unregister commands; and "remoteCaps/", one flag per operation a client
// may offer.
void VmdbSchema_DeclVMList(VmdbDeclCtx *ctx);
void VmdbSchema_DeclRemoteCaps(VmdbDeclCtx *ctx);
// The command groups of "util/file/", "util/disk/", "util/floppy/",
// "util/cdrom/", "util/vm/", "util/tip/", "util/access/", "util/memory/",
// "util/printer/" and "util/package/".
void VmdbSchema_DeclFileUtil(VmdbDeclCtx *ctx);
void VmdbSchema_DeclDiskUtil(VmdbDeclCtx *ctx);
void VmdbSchema_DeclFloppyUtil(VmdbDeclCtx *ctx);
void VmdbSchema_DeclCdromUtil(VmdbDeclCtx *ctx);
void VmdbSchema_DeclVMUtil(VmdbDeclCtx *ctx);
void VmdbSchema_DeclTipUtil(VmdbDeclCtx *ctx);
void VmdbSchema_DeclAccessUtil(VmdbDeclCtx *ctx);
void VmdbSchema_DeclMemoryUtil(VmdbDeclCtx *ctx);
void VmdbSchema_DeclPrinterUtil(VmdbDeclCtx *ctx);
void VmdbSchema_DeclPackageUtil(VmdbDeclCtx *ctx);
// "setup/": installation paths, product, help links and "sslSettings/" with
// its command (VmdbSchema_DeclSslSettings).
void VmdbSchema_DeclHostSetup(VmdbDeclCtx *ctx);
void VmdbSchema_DeclSslSettings(VmdbDeclCtx *ctx);

// The tables of the builders above, for include rows of other tables.
extern const VmdbSchemaTable vmdbSchemaHostTable;
extern const VmdbSchemaTable vmdbSchemaHostSettingsTable;
extern const VmdbSchemaTable vmdbSchemaProjUtilTable;
extern const VmdbSchemaTable vmdbSchemaUserTable;
extern const VmdbSchemaTable vmdbSchemaPrefsTable;
extern const VmdbSchemaTable vmdbSchemaOpenedObjsTable;
extern const VmdbSchemaTable vmdbSchemaToolbarPositionTable;
extern const VmdbSchemaTable vmdbSchemaToolbarItemsTable;
extern const VmdbSchemaTable vmdbSchemaHintsTable;
extern const VmdbSchemaTable vmdbSchemaHostInfoTable;
extern const VmdbSchemaTable vmdbSchemaCfgLimitsTable;
extern const VmdbSchemaTable vmdbSchemaHostDevTable;
extern const VmdbSchemaTable vmdbSchemaHostConfigTable;
extern const VmdbSchemaTable vmdbSchemaVMListTable;
extern const VmdbSchemaTable vmdbSchemaRemoteCapsTable;
extern const VmdbSchemaTable vmdbSchemaFileUtilTable;
extern const VmdbSchemaTable vmdbSchemaDiskUtilTable;
extern const VmdbSchemaTable vmdbSchemaFloppyUtilTable;
extern const VmdbSchemaTable vmdbSchemaCdromUtilTable;
extern const VmdbSchemaTable vmdbSchemaVMUtilTable;
extern const VmdbSchemaTable vmdbSchemaTipUtilTable;
extern const VmdbSchemaTable vmdbSchemaAccessUtilTable;
extern const VmdbSchemaTable vmdbSchemaMemoryUtilTable;
extern const VmdbSchemaTable vmdbSchemaPrinterUtilTable;
extern const VmdbSchemaTable vmdbSchemaPackageUtilTable;
extern const VmdbSchemaTable vmdbSchemaHostSetupTable;
extern const VmdbSchemaTable vmdbSchemaSslSettingsTable;
