// The schema: declarations, redeclarations, type checks, aliases and the
// declaration helpers.
#include <gtest/gtest.h>

#include <string>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// Runs one script against a fresh database and compares the whole transcript. Order matters,
// because later lines redeclare nodes that earlier lines made. A new node gives 0 and an equal
// redeclaration gives 1. Another type, default or enum word list gives -13, even when only the
// order of the words differs. A default that does not fit its type gives -11 and leaves no node,
// so the final get of /a/bad/ finds nothing. The xref ../arr/# counted from /a/xr/ is /a/arr/#/,
// hence equal to the absolute form.
TEST(VmdbSchema, DeclarationsAndRedeclarations) {
  VmdbScript s;
  EXPECT_EQ(s.Run(R"(
    decl /a/ node
    decl /a/n int 7 =0
    decl /a/n/ int 7 =0
    decl /a/n/ int 1 =0
    decl /a/n/ str 7 =0
    decl /a/n/ int 7 =1
    decl /a/e/ enum:on|off|auto =auto
    decl /a/e/ enum:on|auto =auto
    decl /a/e/ enum:on|auto|off =auto
    decl /x/y/ str
    decl /a/bad/ int 7 =abc
    decl /a/b/ bool =true
    decl /a/k/ enum:on|off =maybe
    decl /a/bin/ bin =YWJj
    decl /a/bin2/ bin =a!b
    decl /a/arr/ node
    decl /a/arr/#/ str
    decl /a/arr/#/ str
    decl /a/cmd/ node
    decl /a/cmd/##/ node
    decl /a/one/ oneof
    decl /a/one/x/ node
    decl /a/xr/ xref:/a/arr/#/
    decl /a/xr/ xref:../arr/#
    decl /a/xr/ xref:../arr/
    get /a/n/
    get /a/bad/
  )"),
            "decl /a/ node => 0\n"
            "decl /a/n int 7 =0 => -6\n"
            "decl /a/n/ int 7 =0 => 0\n"
            "decl /a/n/ int 1 =0 => 1\n"
            "decl /a/n/ str 7 =0 => -13\n"
            "decl /a/n/ int 7 =1 => -13\n"
            "decl /a/e/ enum:on|off|auto =auto => 0\n"
            "decl /a/e/ enum:on|auto =auto => -13\n"
            "decl /a/e/ enum:on|auto|off =auto => -13\n"
            "decl /x/y/ str => -2\n"
            "decl /a/bad/ int 7 =abc => -11\n"
            "decl /a/b/ bool =true => -11\n"
            "decl /a/k/ enum:on|off =maybe => -11\n"
            "decl /a/bin/ bin =YWJj => 0\n"
            "decl /a/bin2/ bin =a!b => -11\n"
            "decl /a/arr/ node => 0\n"
            "decl /a/arr/#/ str => 0\n"
            "decl /a/arr/#/ str => 1\n"
            "decl /a/cmd/ node => 0\n"
            "decl /a/cmd/##/ node => 0\n"
            "decl /a/one/ oneof => 0\n"
            "decl /a/one/x/ node => 0\n"
            "decl /a/xr/ xref:/a/arr/#/ => 0\n"
            "decl /a/xr/ xref:../arr/# => 1\n"
            "decl /a/xr/ xref:../arr/ => -13\n"
            "get /a/n/ => 1 \"0\"\n"
            "get /a/bad/ => -2\n");
  // A redeclaration with other flags keeps the first ones.
  EXPECT_EQ(Vmdb_CheckSchemaFlags(s.db(), "/a/n/", VMDB_SCHEMA_FLAG_UNSET), VMDB_S_OK);
  // An undeclared path reports not found, which callers can tell apart from a flag that is denied.
  EXPECT_EQ(Vmdb_CheckSchemaFlags(s.db(), "/nowhere/", 1), VMDB_E_NOT_FOUND);
}

// Each case gets its own database, so /t/v/ can be declared with a new type every time without a
// mismatch.
TEST(VmdbSchema, TypeChecksOfSetValues) {
  struct Case {
    const char *type;
    const char *value;
    VmdbResult result;
  };
  // The int rows show that leading digits are enough: 12abc passes, abc does not. The script keeps
  // everything after the one space behind the path, so " 7" arrives with its blank. A pair of
  // quotes arrives as the empty string, which bool refuses.
  const Case cases[] = {
      {"bool", "1", 0},
      {"bool", "0", 0},
      {"bool", "true", -11},
      {"bool", "\"\"", -11},
      {"int", "42", 0},
      {"int", " 7", 0},
      {"int", "12abc", 0},
      {"int", "abc", -11},
      {"int", "x", -11},
      {"enum:red|green", "green", 0},
      {"enum:red|green", "blue", -11},
      {"str", "any text", 0},
      {"bin", "YWJj", 0},
      {"bin", "no spaces", -11},
      {"oneof", "a", 0},
      {"oneof", "c", -11},
      {"oneof", "a/b", -11},
      {"node", "text", -11},
      {"xref:/rmtDb/#/", "/rmtDb/#3/", 0},
      {"xref:/rmtDb/#/", "/rmtDb/", -11},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    VmdbScript s;
    // The children a and b are there for the oneof rows, whose value must name a declared child.
    // They have to exist before the set, or "a" would be refused like "c".
    std::string script = std::string("decl /t/ node\ndecl /t/v/ ") + c.type + "\n" +
                         "decl /t/v/a/ node\ndecl /t/v/b/ node\n" + "set /t/v/ " + c.value + "\n";
    std::string out = s.Run(script);
    // Only the last command, the set, is judged. For "set /t/v/ abc => -11" this leaves "-11" and
    // a newline, where stoi stops.
    std::string last = out.substr(out.rfind("=> ") + 3);
    EXPECT_EQ(std::stoi(last), c.result) << out;
  }
}

TEST(VmdbSchema, CompareGetAndCount) {
  VmdbScript s;
  VmdbDb *db = s.db();
  s.Run("decl /c/ node\ndecl /c/e/ enum:b|a 1 =a\ndecl /c/r/ xref:/rmtDb/#/\n");
  VmdbSchemaInfo info;
  // Lookup accepts a path without the final slash, though declaring such a path fails with -6.
  ASSERT_EQ(Vmdb_GetSchema(db, "/c/e", &info), VMDB_S_OK);
  EXPECT_EQ(info.type, VMDB_SCHEMA_ENUM);
  EXPECT_EQ(info.flags, 1u);
  ASSERT_EQ(info.enumCount, 2);
  EXPECT_STREQ(info.enumWords[0], "b"); // words keep their order
  EXPECT_STREQ(info.enumWords[1], "a");
  EXPECT_STREQ(info.defaultValue, "a");
  EXPECT_EQ(Vmdb_CompareSchema(db, "/c/e/", &info), VMDB_S_OK);
  // The info holds allocated data, so it is released before the next Vmdb_GetSchema fills the same
  // struct.
  Vmdb_FreeSchemaInfo(db, &info);
  EXPECT_EQ(Vmdb_CompareSchema(db, "/c/none/", &info), VMDB_E_NOT_FOUND);

  ASSERT_EQ(Vmdb_GetSchema(db, "/c/r/", &info), VMDB_S_OK);
  // From /c/r/ two steps up reach the root, and rmtDb/# then leads to the declared target.
  EXPECT_STREQ(info.xrefTarget, "../../rmtDb/#"); // relative to the node
  Vmdb_FreeSchemaInfo(db, &info);
  EXPECT_EQ(Vmdb_GetSchema(db, "/c/missing/", &info), VMDB_E_NOT_FOUND);

  // The start node counts as well: /c/, /c/e/ and /c/r/ make 3.
  EXPECT_EQ(Vmdb_CountNodes(db, "/c/", TRUE), 3);
  int32 all = Vmdb_CountNodes(db, "/", TRUE);
  int32 counted = 0;
  VmdbDb_ForEach(
      db, "/", TRUE,
      [](void *data, const char *, const char *, const void *) {
        (*(int32 *)data)++;
        return 0;
      },
      &counted);
  EXPECT_EQ(counted, all); // the root is counted too
  EXPECT_TRUE(Vmdb_SchemaHasPath(db, "/"));

  // Setting flags on /c/ also reaches /c/e/ and replaces its old value 1 instead of adding to it,
  // so 4 passes below and 1 is denied.
  EXPECT_EQ(Vmdb_SetSchemaFlags(db, "/c/", 4), VMDB_S_OK);
  EXPECT_EQ(Vmdb_CheckSchemaFlags(db, "/c/e/", 4), VMDB_S_OK);
  EXPECT_EQ(Vmdb_CheckSchemaFlags(db, "/c/e/", 1), VMDB_E_ACCESS_DENIED);
}

// Three steps up from /s/req/#/val/ is /s/, so the alias leads to /s/val/. A read that falls
// through to the target returns 1; once the path has its own value it returns 0. Writes stay on
// the alias side, so /s/val/mode/ remains fast. The child list merges the # template, #1 from the
// target and #2 set through the alias.
TEST(VmdbSchema, AliasReadsThroughAndListsElements) {
  VmdbScript s;
  EXPECT_EQ(s.Run(R"(
    decl /s/ node
    decl /s/val/ node
    decl /s/val/mode/ str
    decl /s/val/list/ node
    decl /s/val/list/#/ str
    decl /s/req/ node
    decl /s/req/#/ node
    alias /s/req/#/val/ ../../../val
    set /s/val/mode/ fast
    set /s/val/list/#1/ one
    set /s/req/#5/val/list/#2/ two
    get /s/req/#5/val/mode/
    set /s/req/#5/val/mode/ slow
    get /s/req/#5/val/mode/
    get /s/val/mode/
    children /s/req/#5/val/list/
  )"),
            "decl /s/ node => 0\n"
            "decl /s/val/ node => 0\n"
            "decl /s/val/mode/ str => 0\n"
            "decl /s/val/list/ node => 0\n"
            "decl /s/val/list/#/ str => 0\n"
            "decl /s/req/ node => 0\n"
            "decl /s/req/#/ node => 0\n"
            "alias /s/req/#/val/ ../../../val => 0\n"
            "set /s/val/mode/ fast => 0\n"
            "set /s/val/list/#1/ one => 0\n"
            "set /s/req/#5/val/list/#2/ two => 0\n"
            "get /s/req/#5/val/mode/ => 1 \"fast\"\n"
            "set /s/req/#5/val/mode/ slow => 0\n"
            "get /s/req/#5/val/mode/ => 0 \"slow\"\n"
            "get /s/val/mode/ => 0 \"fast\"\n"
            "children /s/req/#5/val/list/ => 1 s/req/#5/val/list/#/ s/req/#5/val/list/#1/ "
            "s/req/#5/val/list/#2/\n");
  VmdbSchemaInfo info;
  ASSERT_EQ(Vmdb_GetSchema(s.db(), "/s/req/#/val/mode/", &info), VMDB_S_OK);
  // Both strings are relative to the mode node: four steps up and val/ give the target /s/val/,
  // while one step up gives the alias node itself.
  EXPECT_STREQ(info.aliasLink, "../../../../val/");
  EXPECT_STREQ(info.aliasBase, "../");
  Vmdb_FreeSchemaInfo(s.db(), &info);
}

TEST(VmdbDecl, HelpersWalkAndReport) {
  VmdbScript s;
  VmdbDb *db = s.db();
  // Enter and Leave edit this buffer in place, so each Enter needs its Leave before the path is
  // used for the parent again.
  char path[VMDB_MAX_PATH] = "/";
  // The array goes in where a schema type is expected and makes the node an enum. NULL ends the
  // list and is not counted, hence 3 words below.
  const char *words[] = {"low", "high", "max", NULL};
  ASSERT_EQ(VmdbDecl_Node(db, path, "d", 1, VMDB_SCHEMA_NODE, NULL), VMDB_S_OK);
  ASSERT_EQ(VmdbDecl_Enter(path, "d"), VMDB_S_OK);
  EXPECT_STREQ(path, "/d/");
  EXPECT_EQ(VmdbDecl_Node(db, path, "level", 1, (UPtr)words, "high"), VMDB_S_OK);
  EXPECT_EQ(VmdbDecl_Node(db, path, "level", 1, (UPtr)words, "high"), VMDB_S_FALSE);
  EXPECT_EQ(VmdbDecl_Xref(db, path, "link", 1, "/rmtDb/#/"), VMDB_S_OK);
  ASSERT_EQ(VmdbDecl_Leave(path), VMDB_S_OK);
  EXPECT_STREQ(path, "/");
  EXPECT_EQ(VmdbDecl_SetFlags(db, path, "d", 7), VMDB_S_OK);
  // The node was declared with flags 1, so 4 passes only because setting 7 on d reached its child.
  EXPECT_EQ(Vmdb_CheckSchemaFlags(db, "/d/level/", 4), VMDB_S_OK);

  VmdbSchemaInfo info;
  ASSERT_EQ(Vmdb_GetSchema(db, "/d/level/", &info), VMDB_S_OK);
  EXPECT_EQ(info.type, VMDB_SCHEMA_ENUM);
  ASSERT_EQ(info.enumCount, 3);
  EXPECT_STREQ(info.enumWords[2], "max");
  Vmdb_FreeSchemaInfo(db, &info);

  std::string longName(260, 'x');
  EXPECT_EQ(VmdbDecl_Node(db, "/", longName.c_str(), 1, VMDB_SCHEMA_STR, NULL), VMDB_E_BAD_PATH);

  // The warning must reach stderr for the capture to see it; log-only mode is switched back on
  // afterwards.
  Warning_SetLogOnly(FALSE);
  testing::internal::CaptureStderr();
  // The node is already an enum, so declaring it as str fails. The check reports the given file
  // and line and hands the same result back.
  VmdbResult r = VmdbDecl_Check("decl.cpp", 42,
                                VmdbDecl_Node(db, "/d/", "level", 1, VMDB_SCHEMA_STR, NULL));
  std::string err = testing::internal::GetCapturedStderr();
  Warning_SetLogOnly(TRUE);
  EXPECT_EQ(r, VMDB_E_SCHEMA_MISMATCH);
  EXPECT_NE(err.find("decl.cpp:42: Schema declaration error: -13, Schema mismatch\n"),
            std::string::npos)
      << err;
}

} // namespace
