// Helpers for straight-line schema declarations: join names to a declaration
// path, fill the node record and report failures with the declaring source
// position, so that a builder reads as a list of nodes.
#include <cstring>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"

// Joins node names onto a caller's path buffer and turns flat argument lists into schema
// declarations. Entering and leaving a node rewrite that buffer in place, while the declaring
// calls join into a buffer of their own, so they leave the builder's position alone. Failures are
// logged with the declaring position and the code is passed on unchanged for the caller to
// collect.
VmdbResult VmdbDecl_PathJoin(char *path, const char *name) {
  return VmdbPath_Join(path, name, path);
}

VmdbResult VmdbDecl_Enter(char *path, const char *name) {
  return VmdbDecl_PathJoin(path, name);
}

// Going up is a join as well: "/db/info/" with "../" becomes "/db/".
VmdbResult VmdbDecl_Leave(char *path) {
  return VmdbDecl_PathJoin(path, "../");
}

VmdbResult VmdbDecl_Check(const char *file, int line, VmdbResult code) {
  if (code < 0) {
    Warning("%s:%d: Schema declaration error: %d, %s\n", file, line, code, Vmdb_GetErrorText(code));
  }
  return code;
}

// Declares the node name below path; info has everything but the path.
static VmdbResult VmdbDeclDeclare(VmdbDb *db, const char *path, const char *name,
                                  VmdbSchemaInfo *info) {
  char p[VMDB_MAX_PATH];
  if (VmdbPath_Join(path, name, p) < 0) {
    return VMDB_E_BAD_PATH;
  }
  return Vmdb_DeclareSchema(db, p, info);
}

VmdbResult VmdbDecl_Node(VmdbDb *db, const char *path, const char *name, uint32 flags,
                         UPtr typeOrWords, const char *defaultValue) {
  VmdbSchemaInfo info;
  // Zeroing leaves the fields that don't apply to the node's type NULL or 0.
  memset(&info, 0, sizeof info);
  info.flags = flags;
  info.defaultValue = const_cast<char *>(defaultValue);
  // One argument carries two things: values below 65536 are a VmdbSchemaType, larger ones a
  // pointer to an array of enum words. The array must end with NULL, which is what stops the
  // count.
  if (typeOrWords >= 65536) {
    char **words = (char **)typeOrWords;
    int32 count = 0;
    while (words[count] != NULL) {
      count++;
    }
    info.type = VMDB_SCHEMA_ENUM;
    info.enumWords = words;
    info.enumCount = count;
  } else {
    info.type = (VmdbSchemaType)typeOrWords;
  }
  return VmdbDeclDeclare(db, path, name, &info);
}

VmdbResult VmdbDecl_Xref(VmdbDb *db, const char *path, const char *name, uint32 flags,
                         const char *target) {
  VmdbSchemaInfo info;
  memset(&info, 0, sizeof info);
  info.flags = flags;
  info.type = VMDB_SCHEMA_XREF;
  info.xrefTarget = const_cast<char *>(target);
  return VmdbDeclDeclare(db, path, name, &info);
}

VmdbResult VmdbDecl_Alias(VmdbDb *db, const char *path, const char *name, const char *target) {
  char p[VMDB_MAX_PATH];
  if (VmdbPath_Join(path, name, p) < 0) {
    return VMDB_E_BAD_PATH;
  }
  // The target is passed on as written, so a relative one such as "../../../val" is not resolved
  // here.
  return Vmdb_DeclareAlias(db, p, target);
}

VmdbResult VmdbDecl_SetFlags(VmdbDb *db, const char *path, const char *name, uint32 flags) {
  char p[VMDB_MAX_PATH];
  if (VmdbPath_Join(path, name, p) < 0) {
    return VMDB_E_BAD_PATH;
  }
  return Vmdb_SetSchemaFlags(db, p, flags);
}
