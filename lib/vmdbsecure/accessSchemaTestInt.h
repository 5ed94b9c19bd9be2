// The access tree's declarations as the VM state schema gives them, for tests
// of the security policies that run without the schema module: "/access/" with
// the standard policy's groups and rules, the per-user policy's "vmuser" tree and
// its session commands with the command status fields.
#pragma once

#include "lib/vmdb/vmdb.h"

namespace accessSchemaTest {

// Sets up the "/access/" tree in a database so that tests can use its paths. Declare walks a fixed
// table from top to bottom and hands each row to Node, which supplies the arguments that are the
// same for every row. The first negative result stops the walk and goes back to the caller; nodes
// declared before it are not undone here. One field follows the table because it passes a list of
// strings where the others pass a type code.
inline VmdbResult Node(VmdbDb *db, const char *path, uint32 flags, VmdbSchemaType type,
                       const char *def = nullptr) {
  // The type travels as a pointer-sized integer because the same argument can also carry the
  // address of a value list, as the last call in Declare does.
  return VmdbDecl_Node(db, "", path, flags, (UPtr)type, def);
}

inline VmdbResult Declare(VmdbDb *db) {
  // The list is static, so its address stays valid after Declare returns, and the closing null
  // marks its end because no count is passed with it.
  static const char *const access[] = {"R", "W", "N", nullptr};
  struct Row {
    const char *path;
    // Flags are set per row and can differ from the parent's: under "/access/vmuser/cmd/##/" the
    // op rows, cancel and user carry 7, while allowCancel and the status rows carry 1.
    uint32 flags;
    VmdbSchemaType type;
    // The default is text whatever the type, such as "-1" for an integer and "0" or "1" for a
    // boolean; null means the row gives none.
    const char *def;
  };
  // Parents stand before their children, for instance "/access/vmuser/vm/", then
  // "/access/vmuser/vm/#/", then its "pos/" field; keep that order when adding rows, since they
  // are declared one by one as listed.
  const Row rows[] = {
      {"/access/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/secgroups/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/secgroups/#/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/secgroups/#/rule/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/secgroups/#/group/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/rules/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/rules/#/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/rules/#/#/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/rules/#/#/group/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/rules/#/group/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/kelduser/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/hostId/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/vm/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/vm/#/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/vm/#/cfg/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/vm/#/vmPath/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/vm/#/privateUser/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/vm/#/regIndex/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/vm/#/listIndex/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/vm/#/pos/", 1, VMDB_SCHEMA_INT, "-1"},
      {"/access/vmuser/user/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/user/#/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/user/#/username/", 1, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/user/#/hostRights/", 1, VMDB_SCHEMA_INT, "-1"},
      {"/access/vmuser/user/#/userId/", 1, VMDB_SCHEMA_INT, "-1"},
      {"/access/vmuser/user/#/isLocalUser/", 1, VMDB_SCHEMA_BOOL, "1"},
      {"/access/vmuser/user/#/vmList/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/user/#/vmList/#/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/user/#/vmList/#/pos/", 1, VMDB_SCHEMA_INT, "-1"},
      {"/access/vmuser/user/#/vmList/#/vmRights/", 1, VMDB_SCHEMA_INT, "-1"},
      {"/access/vmuser/user/#/vmList/#/getsAdmin/", 1, VMDB_SCHEMA_BOOL, "0"},
      {"/access/vmuser/cmd/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/", 7, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/op/", 7, VMDB_SCHEMA_ONEOF, nullptr},
      {"/access/vmuser/cmd/##/op/createSession/", 7, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/op/createSession/in/", 7, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/op/createSession/in/username/", 7, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/cmd/##/op/createSession/in/passwd/", 7, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/cmd/##/op/createSession/out/", 7, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/op/createSession/out/id/", 7, VMDB_SCHEMA_INT, "-1"},
      {"/access/vmuser/cmd/##/op/destroySession/", 7, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/op/destroySession/in/", 7, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/op/destroySession/in/id/", 7, VMDB_SCHEMA_INT, "-1"},
      {"/access/vmuser/cmd/##/cancel/", 7, VMDB_SCHEMA_BOOL, "0"},
      {"/access/vmuser/cmd/##/user/", 7, VMDB_SCHEMA_STR, nullptr},
      {"/access/vmuser/cmd/##/allowCancel/", 1, VMDB_SCHEMA_BOOL, "0"},
      {"/access/vmuser/cmd/##/status/", 1, VMDB_SCHEMA_ONEOF, nullptr},
      {"/access/vmuser/cmd/##/status/done/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/status/inProgress/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/status/inProgress/percentDone/", 1, VMDB_SCHEMA_INT, "-1"},
      {"/access/vmuser/cmd/##/status/error/", 1, VMDB_SCHEMA_NODE, nullptr},
      {"/access/vmuser/cmd/##/status/error/errCode/", 1, VMDB_SCHEMA_INT, "-1"},
      {"/access/vmuser/cmd/##/status/error/errMsg/", 1, VMDB_SCHEMA_STR, nullptr},
  };
  for (const Row &r : rows) {
    VmdbResult ret = Node(db, r.path, r.flags, r.type, r.def);
    if (ret < 0) {
      return ret;
    }
  }
  // This field cannot be a table row, since Row holds a VmdbSchemaType and not an address. Its
  // parent "/access/rules/#/#/" comes from the loop above, and the default "N" is one of the
  // listed strings.
  return VmdbDecl_Node(db, "", "/access/rules/#/#/access/", 1, (UPtr)access, "N");
}

} // namespace accessSchemaTest
