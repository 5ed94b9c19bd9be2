// The path language: resolution, relative forms, parents, schema forms and the
// length limit.
#include <gtest/gtest.h>

#include <string>

#include "lib/vmdb/vmdbInt.h"

namespace {

TEST(VmdbPath, Join) {
  // 202 characters with both slashes. Adding 50 and a final "/" makes 253, the longest path that
  // fits a 254-byte buffer with its NUL; adding 51 makes 254 and must fail.
  const std::string a200 = "/" + std::string(200, 'a') + "/";
  const std::string b50(50, 'b'), b51(51, 'b');
  struct Case {
    const char *base;
    const char *path;
    VmdbResult result;
    std::string expected;
  };
  // Only ".." components at the start of the path climb, and not above the root; in "x/../y" and
  // "./z" the dots stay as plain text.
  const Case cases[] = {
      {"/a/", "b", 0, "/a/b/"},
      {"/a/", "b/", 0, "/a/b/"},
      {"/a", "b", 0, "/a/b/"},
      {"/a/", "/x/y", 0, "/x/y/"},
      {"/a/b/", "../c", 0, "/a/c/"},
      {"/a/b/", "..", 0, "/a/"},
      {"/a/b/", "../../", 0, "/"},
      {"/", "../x", VMDB_E_BAD_PATH, ""},
      {"/a/", "x/../y", 0, "/a/x/../y/"},
      {"/a/", "./z", 0, "/a/./z/"},
      {"/a/", NULL, 0, "/a/"},
      {"/a/", "", 0, "/a/"},
      {a200.c_str(), b50.c_str(), 0, a200 + b50 + "/"}, // 253 characters
      {a200.c_str(), b51.c_str(), VMDB_E_BAD_PATH, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + (c.path != NULL ? c.path : "(null)"));
    char out[VMDB_MAX_PATH];
    EXPECT_EQ(VmdbPath_Join(c.base, c.path, out), c.result);
    // On failure nothing is written to out, so its contents are checked only after success.
    if (c.result == 0) {
      EXPECT_EQ(out, c.expected);
      EXPECT_LE(strlen(out), 253u);
    }
  }
  // The output may be the input buffer.
  char buf[VMDB_MAX_PATH] = "/a/b/";
  EXPECT_EQ(VmdbPath_Join(buf, "../c", buf), 0);
  EXPECT_STREQ(buf, "/a/c/");
}

TEST(VmdbPath, RelativeForms) {
  struct Case {
    const char *base;
    const char *path;
    bool xref;
    const char *expected;
  };
  // The xref pairs show the difference: from "/a/b/" to "/a/" the plain form shares "a/" and needs
  // one "../", while the xref form may not share the target's last component, so it climbs twice
  // and names "a/" again.
  const Case cases[] = {
      {"/a/b/", "/a/c/", false, "../c/"},
      {"/a/b/", "/a/b/", false, ""},
      {"/a/", "/a/b/c/", false, "b/c/"},
      {"/", "/a/b/", false, "a/b/"},
      {"/a/b/", "x/", false, "x/"},
      {"/a/b/", "/a/", false, "../"},
      {"/a/b/", "/a/", true, "../../a/"},
      {"/a/b/", "/x/y/", true, "../../x/y/"},
      {"/db/connection/#/type/sub/mountState/new/", "/db/connection/#/type/sub/mountState/req/#5/",
       true, "../req/#5/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.path);
    char out[VMDB_MAX_PATH];
    // An ASSERT, since out holds no text to compare if the call fails.
    ASSERT_EQ(c.xref ? VmdbPathMakeXrefRel(c.base, c.path, out)
                     : VmdbPath_MakeRel(c.base, c.path, out),
              0);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(VmdbPath, PartsAndForms) {
  char out[VMDB_MAX_PATH];
  EXPECT_EQ(VmdbPath_GetParent("/a/b/", out), 0);
  EXPECT_STREQ(out, "/a/");
  EXPECT_EQ(VmdbPath_GetParent("/a/b", out), 0);
  EXPECT_STREQ(out, "/a/");
  EXPECT_EQ(VmdbPath_GetParent("/", out), VMDB_E_BAD_PATH);
  EXPECT_EQ(VmdbPath_GetLeaf("/a/b/", out), 0);
  EXPECT_STREQ(out, "b");
  EXPECT_EQ(VmdbPath_GetLeaf("/", out), VMDB_E_BAD_PATH);

  // Each index is cut back to its marker: "#5" to "#" and "##3_7" to "##". A path already in
  // schema form must come back unchanged, as the next case shows.
  EXPECT_EQ(VmdbPath_ToSchemaPath("/vm/#5/cmd/##3_7/", out), 0);
  EXPECT_STREQ(out, "/vm/#/cmd/##/");
  EXPECT_EQ(VmdbPath_ToSchemaPath("/a/#/b/", out), 0);
  EXPECT_STREQ(out, "/a/#/b/");

  // The result is the part of the path that the pattern covers, with the real indexes in place of
  // the markers. A "#" in the pattern refuses a plain component such as "x".
  EXPECT_EQ(VmdbPath_MatchPrefix("/vm/#5/x/", "/vm/#/", out), 0);
  EXPECT_STREQ(out, "/vm/#5/");
  EXPECT_EQ(VmdbPath_MatchPrefix("/vm/#5/cmd/##2_1/op/", "/vm/#/cmd/##/", out), 0);
  EXPECT_STREQ(out, "/vm/#5/cmd/##2_1/");
  EXPECT_EQ(VmdbPath_MatchPrefix("/host/x/", "/vm/#/", out), VMDB_E_INVALID_ARG);
  EXPECT_EQ(VmdbPath_MatchPrefix("/vm/x/", "/vm/#/", out), VMDB_E_INVALID_ARG);

  struct Case {
    const char *path;
    bool elem;
    bool cmd;
  };
  // Only the last component decides, so "/a/#5/b/" is no element; a command element counts as an
  // array element too.
  const Case cases[] = {
      {"/a/#5/", true, false}, {"/a/#/", true, false},  {"/a/##3_1/", true, true},
      {"/a/##/", true, true},  {"/a/b/", false, false}, {"/a/#5/b/", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(VmdbPath_IsArrayElem(c.path), c.elem);
    EXPECT_EQ(VmdbPath_IsCmdArrayElem(c.path), c.cmd);
  }
  // Three outcomes: 1 for an index without "_", 0 for one with it, and an error when the last
  // component is no command element at all.
  EXPECT_EQ(Vmdb_IsLocalCmd("/vm/#1/cmd/##4/"), 1);
  EXPECT_EQ(Vmdb_IsLocalCmd("/vm/#1/cmd/##2_4/"), 0);
  EXPECT_EQ(Vmdb_IsLocalCmd("/vm/#1/"), VMDB_E_INVALID_ARG);
}

} // namespace
