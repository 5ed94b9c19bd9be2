// The schema of managed projects and hot-fixes: the project element with its
// state and commands, the project value (application policy and preferences,
// the default VM policy, managed VMs, package records, the directory server,
// host settings), the policies and their value sources, and the hot-fix
// element with its value and metadata.
//
// Host services declare "proj" and "hotfix" at "/" with the word 1, unless
// they start reduced; the project value and the hot-fix metadata are declared
// a second time inside the host's creation commands with the word 7. Every
// builder declares relative to the context's current path and leaves path,
// depth and the word of its entry level as it found them; none sets a word of
// its own except the command slots (7 from "##" down) and the cache nodes of
// a value source (7). Passwords and keys are secret rows: peers never read
// them.
#pragma once

#include "lib/vmdbschema/vmdbSchema.h"

// "proj/#" with its state (the project value and its request queue), its
// presence and the commands "addMVM" and "createRecoveryKey".
void VmdbSchema_DeclProj(VmdbDeclCtx *ctx);
// The project value, at "projState/val/" or at the creation command's
// "in/projVal/".
void VmdbSchema_DeclProjVal(VmdbDeclCtx *ctx);
// One managed VM entry, with its VM policy and the policy's request queue.
void VmdbSchema_DeclProjMVM(VmdbDeclCtx *ctx);

// The application policy; a zone description; the network rules of one zone;
// a guest zone entry of a VM policy; a quarantine policy.
void VmdbSchema_DeclAppPolicy(VmdbDeclCtx *ctx);
void VmdbSchema_DeclZoneDescription(VmdbDeclCtx *ctx);
void VmdbSchema_DeclZoneNetRules(VmdbDeclCtx *ctx);
void VmdbSchema_DeclGuestZone(VmdbDeclCtx *ctx);
void VmdbSchema_DeclQuarantine(VmdbDeclCtx *ctx);
// The VM policy of a managed VM.
void VmdbSchema_DeclVMPolicy(VmdbDeclCtx *ctx);
// The four alternatives of a policy value source ("explicit", "script",
// "http", "ldap"), inside the ONEOF node of the setting; the variants differ
// only in the type of their four value nodes.
void VmdbSchema_DeclIntSource(VmdbDeclCtx *ctx);
void VmdbSchema_DeclBoolSource(VmdbDeclCtx *ctx);
void VmdbSchema_DeclStrSource(VmdbDeclCtx *ctx);

// One package record of the project value; "hotfix/#" with its state; the
// hot-fix value; the hot-fix metadata.
void VmdbSchema_DeclProjPkg(VmdbDeclCtx *ctx);
void VmdbSchema_DeclHotfix(VmdbDeclCtx *ctx);
void VmdbSchema_DeclHotfixVal(VmdbDeclCtx *ctx);
void VmdbSchema_DeclHotfixMetaData(VmdbDeclCtx *ctx);

// The tables of the builders above, for include rows of other tables.
extern const VmdbSchemaTable vmdbSchemaProjTable;
extern const VmdbSchemaTable vmdbSchemaProjValTable;
extern const VmdbSchemaTable vmdbSchemaProjMVMTable;
extern const VmdbSchemaTable vmdbSchemaAppPolicyTable;
extern const VmdbSchemaTable vmdbSchemaZoneDescriptionTable;
extern const VmdbSchemaTable vmdbSchemaZoneNetRulesTable;
extern const VmdbSchemaTable vmdbSchemaGuestZoneTable;
extern const VmdbSchemaTable vmdbSchemaQuarantineTable;
extern const VmdbSchemaTable vmdbSchemaVMPolicyTable;
extern const VmdbSchemaTable vmdbSchemaIntSourceTable;
extern const VmdbSchemaTable vmdbSchemaBoolSourceTable;
extern const VmdbSchemaTable vmdbSchemaStrSourceTable;
extern const VmdbSchemaTable vmdbSchemaProjPkgTable;
extern const VmdbSchemaTable vmdbSchemaHotfixTable;
extern const VmdbSchemaTable vmdbSchemaHotfixValTable;
extern const VmdbSchemaTable vmdbSchemaHotfixMetaDataTable;
