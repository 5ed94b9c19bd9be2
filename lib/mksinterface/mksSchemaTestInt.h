// The part of a VM's tree that the console interface's tests need: the "mks"
// nodes the interface reads and writes, and beside them the guest's resolution
// capability and jobs and the execution state. MksTest_DeclMKS has the shape of
// the VM schema's console builder and stands in for it; the VM tree around it
// is declared by MksTest_DeclVM at "/vm/#/".
//
// The types follow the console subtree except for three values a display
// process writes that the tests must be able to fill with words and numbers
// the interface does not expect: "grabState/val" and "windowState/val" are
// STR (no default), "remote/connected" is INT.
#pragma once

#include "lib/vmdbschema/vmdbSchema.h"

static const VmdbSchemaRow mksTestRows[] = {
    VMDB_ROW("present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("view", NODE, VMDB_INH, NULL),
    VMDB_ROW("view/val", INT, 7, "0"),
    VMDB_ROW("view/clip", NODE, 7, NULL),
    VMDB_ROW("view/clip/x", INT, 7, "0"),
    VMDB_ROW("view/clip/y", INT, 7, "0"),
    VMDB_ROW("view/clip/width", INT, 7, "0"),
    VMDB_ROW("view/clip/height", INT, 7, "0"),
    VMDB_ROW("virtualScreen", NODE, VMDB_INH, NULL),
    VMDB_ROW("virtualScreen/width", INT, VMDB_INH, "0"),
    VMDB_ROW("virtualScreen/height", INT, VMDB_INH, "0"),
    VMDB_ROW("windowState", NODE, VMDB_INH, NULL),
    VMDB_ROW("windowState/val", STR, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("windowState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("grabState", NODE, VMDB_INH, NULL),
    VMDB_ROW("grabState/val", STR, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("grabState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("ctrlAltDelEvent", BOOL, 7, "0"),
    VMDB_ROW("focusEvent", BOOL, 7, "0"),
    VMDB_ROW("releaseEvent", BOOL, 7, "0"),
    VMDB_ROW("fullscreenDesktop", INT, 7, "0"),
    VMDB_ROW("uiHookedKeys", NODE, VMDB_INH, NULL),
    VMDB_ROW("uiHookedKeys/keylist", STR, 7, NULL),
    VMDB_ROW("uiHookedKeys/pressed", STR, VMDB_INH, NULL),
    VMDB_ROW("consoles", NODE, VMDB_INH, NULL),
    VMDB_ROW("consoles/local", NODE, VMDB_INH, NULL),
    VMDB_ROW("consoles/local/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("consoles/local/#/uiWindow", INT, VMDB_INH, "0"),
    VMDB_ROW("consoles/local/#/mksWindow", INT, VMDB_INH, "0"),
    VMDB_ROW("msg", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("msg/", VMDB_INH, &vmdbSchemaMsgTable),
    VMDB_ROW("allowButtonDownMotionUngrab", BOOL, 7, "0"),
    VMDB_ROW("allowKeyboardUngrab", BOOL, 7, "1"),
    VMDB_ROW("remote", NODE, VMDB_INH, NULL),
    VMDB_ROW("remote/connected", INT, 7, "0"),
    VMDB_ROW("remote/attemptReconnect", BOOL, 7, "0"),
    VMDB_ROW("remote/cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("remote/cmd/##", NODE, 7, NULL),
    VMDB_ROW("remote/cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("remote/cmd/##/op/reconnect", NODE, 7, NULL),
    VMDB_ROW("remote/cmd/##/op/reconnect/in", NODE, 7, NULL),
    VMDB_ROW("remote/cmd/##/op/reconnect/in/sslRequired", BOOL, 7, "0"),
    VMDB_ROW_INCLUDE("remote/cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};
static const VmdbSchemaTable mksTestTable = VMDB_SCHEMA_TABLE(mksTestRows, VMDB_INH);

// At a VM's "mks/" node.
inline void MksTest_DeclMKS(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &mksTestTable);
}

static const VmdbSchemaRow mksTestVmRows[] = {
    VMDB_ROW("cfgPath", STR, VMDB_INH, NULL),
    VMDB_ROW("mks", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest/caps", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest/caps/resolutionSet", BOOL, VMDB_INH, "0"),
    VMDB_ROW("guest/resolutionSetJob", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest/resolutionSetJob/#", NODE, 7, NULL),
    VMDB_ROW("guest/resolutionSetJob/#/in", NODE, 7, NULL),
    VMDB_ROW("guest/resolutionSetJob/#/in/width", INT, 7, "0"),
    VMDB_ROW("guest/resolutionSetJob/#/in/height", INT, 7, "0"),
    VMDB_ROW("guest/resolutionSetJob/#/run", BOOL, 7, "0"),
    VMDB_ROW_INCLUDE("guest/resolutionSetJob/#/", 7, &vmdbSchemaReqStatusTable),
    VMDB_ROW("rux", NODE, VMDB_INH, NULL),
    VMDB_ROW("rux/execState", NODE, VMDB_INH, NULL),
    VMDB_ROW("rux/execState/val", STR, VMDB_INH, NULL),
};
static const VmdbSchemaTable mksTestVmTable = VMDB_SCHEMA_TABLE(mksTestVmRows, VMDB_INH);

// At a VM element: its "mks" subtree and what lies beside it.
inline void MksTest_DeclVM(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &mksTestVmTable);
  VmdbDeclCtx_Enter(ctx, __FILE__, __LINE__, "mks");
  MksTest_DeclMKS(ctx);
  VMDB_DECL_LEAVE(ctx);
}

// Declares "/vm/#/" with the VM's nodes into db: the run's status.
inline VmdbResult MksTest_DeclVMTree(VmdbDb *db) {
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, db, "/");
  VMDB_DECL_NODE(&ctx, "vm", VMDB_SCHEMA_NODE, NULL);
  VmdbDeclCtx_Enter(&ctx, __FILE__, __LINE__, "vm");
  VMDB_DECL_NODE(&ctx, "#", VMDB_SCHEMA_NODE, NULL);
  VmdbDeclCtx_Enter(&ctx, __FILE__, __LINE__, "#");
  MksTest_DeclVM(&ctx);
  VMDB_DECL_LEAVE(&ctx);
  VMDB_DECL_LEAVE(&ctx);
  return VmdbDeclCtx_Finish(&ctx);
}
