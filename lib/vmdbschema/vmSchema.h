// The schema of a virtual machine: the access tree and the VM element with
// everything below it. Host services declare it at "/" of their database and
// again below "/appdata/Qorvex/vmhs/"; utilities that read one VM into a
// private database declare it at that database's "/". Every caller enters
// with the word 1.
//
// Each builder declares relative to the context's current path and leaves
// path and depth as it found them; the word it leaves at its entry level is
// the entry word, except where a builder says otherwise.
#pragma once

#include "lib/vmdbschema/vmdbSchema.h"

// "access" (the policies' groups, rules, VMs and sessions) and then "vm/#"
// with its status, configuration status, process, message, console, LED and
// guest subtrees, the published snapshot tree, the snapshot, VM and user
// command tables.
void VmdbSchema_DeclVM(VmdbDeclCtx *ctx);
// The per-VM process subtree, at a VM element's "rux/": versions, switches,
// the checkpoint, raw configuration, configuration and execution state
// queues, devices, guest tools, jobs, statistics, the snapshot commands and
// the process's command tables. Leaves 1 at its entry level.
void VmdbSchema_DeclRux(VmdbDeclCtx *ctx);
// The migration, hot add and remove, guest automation and drag and drop
// command tables, at the "rux" level.
void VmdbSchema_DeclRuxCmds(VmdbDeclCtx *ctx);
// The console subtree, at a VM element's "mks/".
void VmdbSchema_DeclMKS(VmdbDeclCtx *ctx);
// The LED subtree ("led/") and the guest subtree ("guest/").
void VmdbSchema_DeclLed(VmdbDeclCtx *ctx);
void VmdbSchema_DeclGuest(VmdbDeclCtx *ctx);
// A whole configuration value at its root: 298 nodes, the 149 of the value
// and the 149 of its device list "dev/#".
void VmdbSchema_DeclVMCfg(VmdbDeclCtx *ctx);
// The snapshot command table with "stunned", and the user command table with
// "username".
void VmdbSchema_DeclSnapshotCmds(VmdbDeclCtx *ctx);
void VmdbSchema_DeclVMUserCmds(VmdbDeclCtx *ctx);

// The tables of the builders above, for include rows of other tables.
extern const VmdbSchemaTable vmdbSchemaVMTable;
extern const VmdbSchemaTable vmdbSchemaRuxTable;
extern const VmdbSchemaTable vmdbSchemaRuxCmdsTable;
extern const VmdbSchemaTable vmdbSchemaMKSTable;
extern const VmdbSchemaTable vmdbSchemaLedTable;
extern const VmdbSchemaTable vmdbSchemaGuestTable;
extern const VmdbSchemaTable vmdbSchemaVMCfgTable;
extern const VmdbSchemaTable vmdbSchemaSnapshotCmdsTable;
extern const VmdbSchemaTable vmdbSchemaVMUserCmdsTable;
