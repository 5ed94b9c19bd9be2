/*
 * Checks the text of the dump functions against a small database built by script. The fixture
 * declares a schema with an array, a ONEOF, a cross-reference and a password, then stores a few
 * values. Each test sends a dump through Capture, which turns what was written to a stream into a
 * string, and compares it with the expected text. The last test also makes change records, a mount
 * entry and callback registrations, and removes the records and the mount entry again itself.
 */
#include "lib/vmdb/vmdbDump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// The stream's buffer and size are settled only once it is flushed or closed, so fclose has to
// come before the copy. The buffer then belongs to the caller, hence the free.
std::string Capture(const std::function<void(FILE *)> &fn) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  fn(f);
  fclose(f);
  std::string out(buf, size);
  free(buf);
  return out;
}

class DumpTest : public testing::Test {
 protected:
  // The script leaves #1 with a name and the branch done, and #2 with the branch err. The n of #2
  // is set and then unset, which gives the tests a tuple that has a version but no value.
  void SetUp() override {
    std::string out = s_.Run(R"(
      decl /top/ node 7
      decl /top/vm/ node 7
      decl /top/vm/#/ node 1
      decl /top/vm/#/name/ str 7 =none
      decl /top/vm/#/n/ int 3 =0
      decl /top/vm/#/on/ bool 1 =1
      decl /top/vm/#/mode/ enum:a|b 7 =a
      decl /top/vm/#/st/ oneof 7
      decl /top/vm/#/st/done/ node 7
      decl /top/vm/#/st/err/ int 7 =5
      decl /top/vm/#/link/ xref:../name 7
      decl /top/vm/#/bin/ bin 7
      decl /top/cfg/ node 6
      decl /top/cfg/password/ str 7
      set /top/vm/#1/name/ alpha
      set /top/vm/#1/st/ done
      set /top/vm/#2/n/ 4
      set /top/vm/#2/st/ err
      set /top/cfg/password/ hunter2
      unset /top/vm/#2/n/
    )");
    // A negative result in the script's output stops the test here, because a fatal failure in
    // SetUp keeps the test body from running on a half-built database.
    ASSERT_EQ(out.find("=> -"), std::string::npos) << out;
    ctx_ = s_.ctx("main");
  }

  VmdbScript s_;
  VmdbCtx *ctx_ = nullptr;
};

// Children come in byte order, not in order of declaration. The brackets follow the number in the
// declaration: 7 gives [], 3 and 6 give <>, 1 gives (). Since vm/# takes one line for two path
// components, its children go from (00/00) to (02/01), the second number being the indentation
// level.
TEST_F(DumpTest, SchemaTree) {
  EXPECT_EQ(Capture([&](FILE *f) { VmdbDumpSchemaTo(f, ctx_, "/top/", TRUE); }),
            "====================VMDB=SCHEMA=BEGIN======================\n"
            "(00/00)<cfg> {\n"
            "(01/01)  [password, STR];\n"
            "(00/00)}\n"
            "(00/00)(vm/#) {\n"
            "(02/01)  [bin, <Unknown><unknown type>];\n"
            "(02/01)  [link, XREF:../name];\n"
            "(02/01)  [mode, ENUM:{a, b}, a];\n"
            "(02/01)  <n, INT>;\n"
            "(02/01)  [name, STR, \"none\"];\n"
            "(02/01)  (on, BOOL, true);\n"
            "(02/01)  [st, ONEOF] {\n"
            "(03/02)    [done];\n"
            "(03/02)    [err, INT, 5];\n"
            "(02/01)  }\n"
            "(00/00)}\n"
            "========================VMDB=END===========================\n");
}

TEST_F(DumpTest, ValueTree) {
  // Elements stand for the template, a ONEOF shows only its chosen branch,
  // "@@" marks unset values, and secrets are masked.
  EXPECT_EQ(Capture([&](FILE *f) { VmdbDumpSchemaTo(f, ctx_, "/top/", FALSE); }),
            "=======================VMDB=BEGIN==========================\n"
            "(00/00)<cfg> {\n"
            "(01/01)  [password, STR, \"********\"];\n"
            "(00/00)}\n"
            "(00/00)(vm/#) {\n"
            "(01/01)  (#1) {\n"
            "(02/02)    [bin, <Unknown>@@<unknown type>];\n"
            "(02/02)    [link, XREF@@, ];\n"
            "(02/02)    [mode, ENUM@@, a];\n"
            "(02/02)    <n, INT@@, 0>;\n"
            "(02/02)    [name, STR, \"alpha\"];\n"
            "(02/02)    (on, BOOL@@, true);\n"
            "(02/02)    [st, ONEOF, done] {\n"
            "(03/03)      [done];\n"
            "(02/02)    }\n"
            "(01/01)  }\n"
            "(01/01)  (#2) {\n"
            "(02/02)    [bin, <Unknown>@@<unknown type>];\n"
            "(02/02)    [link, XREF@@, ];\n"
            "(02/02)    [mode, ENUM@@, a];\n"
            "(02/02)    <n, INT@@, 0>;\n"
            "(02/02)    [name, STR@@, \"none\"];\n"
            "(02/02)    (on, BOOL@@, true);\n"
            "(02/02)    [st, ONEOF, err] {\n"
            "(03/03)      [err, INT@@, 5];\n"
            "(02/02)    }\n"
            "(01/01)  }\n"
            "(00/00)}\n"
            "========================VMDB=END===========================\n");
  // The missing node is reported between the banners, while the path in the next check fails
  // before the first banner is written.
  EXPECT_EQ(Capture([&](FILE *f) { VmdbDumpSchemaTo(f, ctx_, "/nothing/", FALSE); }),
            "=======================VMDB=BEGIN==========================\n"
            "error = -2\n"
            "========================VMDB=END===========================\n");
  EXPECT_EQ(Capture([&](FILE *f) { VmdbDumpSchemaTo(f, ctx_, "../../..", TRUE); }),
            "error = -16\n");
}

TEST_F(DumpTest, TuplesChangesAndCallbacks) {
  VmdbDb *db = s_.db();
  // The set of n made version 1 and the unset version 2, so the tuple is still listed.
  EXPECT_EQ(Capture([&](FILE *f) { VmdbDumpTuples(f, db, "/top/vm/#2/"); }),
            "/top/vm/#2/n/ =  (2) not set\n"
            "/top/vm/#2/st/ = err (1)\n");
  EXPECT_EQ(Capture([&](FILE *f) { VmdbDumpTuples(f, db, "/top/cfg/"); }),
            "/top/cfg/password/ = ******** (1)\n");

  // The records copy their texts (last argument TRUE), so the list must be freed with TRUE as
  // well.
  VmdbChange *list = VmdbChangeNew(db, VMDB_ACTION_SET, "/top/vm/#1/name/", "x", TRUE);
  list->seq = 7;
  list->next = VmdbChangeNew(db, VMDB_ACTION_UNSET, "/top/vm/#1/n/", nullptr, TRUE);
  list->next->local = 1;
  list->next->result = -20;
  list->next->next = VmdbChangeNew(db, VMDB_ACTION_READ, "/top/cfg/password/", "hunter2", TRUE);
  EXPECT_EQ(Capture([&](FILE *f) { VmdbDumpChanges(f, db, list); }),
            "SET /top/vm/#1/name/ -> x (7) (0)\n"
            "LOCAL_UNSET /top/vm/#1/n/ ->  (0) (-20)\n"
            "GET /top/cfg/password/ -> ******** (0) (0)\n");
  VmdbChangeFreeList(db, list, TRUE);

  // The mount table is changed under the database lock. The record is a zeroed block, so the dump
  // shows its offset and an empty connection path.
  VmdbDb_Lock(db);
  PoolRbTree mounts;
  VmdbTree(db, db->header->mounts, &mounts);
  void *record = VmdbAlloc(db, 64);
  PoolRbTree_Insert(&mounts, "/top/cfg/", VmdbOffset(db, record));
  VmdbDb_Unlock(db);
  char line[64];
  snprintf(line, sizeof line, "/top/cfg/ -> 0x%x ()\n", (unsigned)VmdbOffset(db, record));
  EXPECT_EQ(Capture([&](FILE *f) { VmdbDumpMounts(f, db); }), line);
  VmdbDb_Lock(db);
  // The entry leaves the table before its record is freed, otherwise the table would hold an
  // offset to freed memory.
  PoolRbTree_Remove(&mounts, PoolRbTree_Find(&mounts, "/top/cfg/"));
  VmdbDb_Unlock(db);
  VmdbFree(db, record);

  EXPECT_EQ(VmdbCountCallbacks(db), 0);
  // Three registrations less one leave two. They are numbered by path, so /top/cfg/ is CB 0
  // although /top/vm/ was registered first.
  s_.Run("register /top/vm/ sl a\nregister /top/cfg/ s b\nregister /top/cfg/ - c\n"
         "unregister /top/cfg/ c\n");
  EXPECT_EQ(VmdbCountCallbacks(db), 2);
  std::string dump = Capture([&](FILE *f) { VmdbDumpCallbacks(f, db); });
  EXPECT_EQ(dump.substr(0, 18), "Call back list : \n");
  EXPECT_NE(dump.find("CB 0 : /top/cfg/ (1) \n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("CB 1 : /top/vm/ (3) \n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Total number of callbacks = 2\n"), std::string::npos) << dump;
}

} // namespace
