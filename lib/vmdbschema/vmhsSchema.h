// The host's schema below a host entry ("/host2/#/"): its facts, limits,
// devices and configuration, its VM list and remote capabilities, the utility
// command groups below "util/", and its setup. Each builder declares relative
// to the context's current path, the node its caller has entered, and leaves
// path, depth and the flag word of its entry level as it found them; every node
// without a word of its own takes the entry word (1 in the host tree). Command
// groups take 7 from their slots down, the command status fields as their
// sub-schema gives them.
#pragma once

#include "lib/vmdbschema/vmdbSchema.h"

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
