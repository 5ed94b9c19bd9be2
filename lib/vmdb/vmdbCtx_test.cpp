// Contexts and the per-value operations: relative paths, defaults, one-of
// branches, cross-references, array elements, typed accessors, waiting,
// enumeration and the subtree helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// Covers the node kinds the tests need. /a/n/ has a default, /a/x/ is a link whose target is set
// at run time and must be an element of /a/arr/, /a/fixed/ leads to /t/ by declaration, /a/one/
// chooses between p and q, and /a/cmd/ holds command slots.
const char kSchema[] = R"(
  decl /a/ node
  decl /a/n/ int 7 =0
  decl /a/s/ str
  decl /a/b/ bool
  decl /a/bin/ bin
  decl /a/x/ xref:/a/arr/#/
  decl /a/fixed/ xref:/t/
  decl /t/ node
  decl /t/leaf/ str
  decl /a/arr/ node
  decl /a/arr/#/ node
  decl /a/arr/#/name/ str
  decl /a/one/ oneof
  decl /a/one/p/ node
  decl /a/one/p/v/ str
  decl /a/one/q/ node
  decl /a/one/q/v/ str
  decl /a/cmd/ node
  decl /a/cmd/##/ node
  decl /a/cmd/##/op/ str
  decl /a/cmd/##/user/ str
)";

// Gives each test a new script environment with kSchema declared. Script commands and direct calls
// on ctx() work on the same context, so a "cd" in a script also changes how later direct calls
// resolve relative paths.
class VmdbCtxTest : public testing::Test {
 protected:
  // A declaration that fails prints a negative result, so finding "=> -" in the output stops the
  // test before it runs on a partial schema.
  void SetUp() override { ASSERT_EQ(s.Run(kSchema).find("=> -"), std::string::npos); }

  // The last result code of a script.
  VmdbResult Last(const std::string &script) {
    // rfind picks the last command's result, and stoi stops after the number, so a value printed
    // behind it does no harm. The script must print at least one result.
    std::string out = s.Run(script);
    return std::stoi(out.substr(out.rfind("=> ") + 3));
  }

  VmdbCtx *ctx() { return s.ctx("main"); }

  VmdbScript s;
};

TEST_F(VmdbCtxTest, ReadsWritesAndRelativePaths) {
  // Result 0 means a stored value and 1 means none, with the default shown if there is one. The
  // failed "cd /nowhere/" leaves the current path at /a/, from where "../../x" climbs above the
  // root and gives -16. A plain node refuses text but accepts a set without a value.
  EXPECT_EQ(s.Run(R"(
    get /a/n/
    set /a/n 5
    get /a/n
    get /a/s/
    cd /a/
    get n
    get ../a/n/
    set s hello
    get /a/s
    cd /nowhere/
    get ../../x
    set /a/ text
    set /a/
    set /a/zz/ 1
  )"),
            "get /a/n/ => 1 \"0\"\n"
            "set /a/n 5 => 0\n"
            "get /a/n => 0 \"5\"\n"
            "get /a/s/ => 1 (none)\n"
            "cd /a/ => 0\n"
            "get n => 0 \"5\"\n"
            "get ../a/n/ => 0 \"5\"\n"
            "set s hello => 0\n"
            "get /a/s => 0 \"hello\"\n"
            "cd /nowhere/ => -2\n"
            "get ../../x => -16\n"
            "set /a/ text => -11\n"
            "set /a/ => 0\n"
            "set /a/zz/ 1 => -2\n");

  char buf[8];
  // The size counts the terminating NUL, so five bytes are one too few.
  EXPECT_EQ(Vmdb_Get(ctx(), "s", buf, 5), VMDB_E_BUFFER_TOO_SMALL); // "hello" needs 6
  EXPECT_EQ(Vmdb_Get(ctx(), "s", buf, 6), VMDB_S_OK);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(Vmdb_Get(ctx(), "s", buf, -1), VMDB_E_INVALID_ARG);
  // A size of 0 is accepted and still reports whether the value exists.
  EXPECT_EQ(Vmdb_Get(ctx(), "/a/s/", buf, 0), VMDB_S_OK);
  // The planted character shows that Vmdb_Get empties the buffer itself when there is no value.
  buf[0] = 'x';
  EXPECT_EQ(Vmdb_Get(ctx(), "/a/b/", buf, sizeof buf), VMDB_S_FALSE); // no value, no default
  EXPECT_STREQ(buf, "");
}

TEST_F(VmdbCtxTest, PathLengthLimit) {
  // Declared paths of 253 characters work; one more is refused everywhere.
  std::string longName(253 - strlen("/a/") - 1, 'k');
  // The name has 253 - 3 - 1 = 249 characters, so "/a/", the name and the closing slash make
  // exactly 253.
  std::string ok = "/a/" + longName + "/";
  ASSERT_EQ(ok.size(), 253u);
  EXPECT_EQ(Last("decl " + ok + " str\nset " + ok + " v\nget " + ok + "\n"), 0);
  std::string tooLong = "/a/" + longName + "x/";
  EXPECT_EQ(Last("decl " + tooLong + " str\n"), VMDB_E_BAD_PATH);
  EXPECT_EQ(Last("set " + tooLong + " v\n"), VMDB_E_BAD_PATH);
  EXPECT_EQ(Last("get " + tooLong + "\n"), VMDB_E_BAD_PATH);
  // The limit applies to the resolved path: the relative name has only 250 characters, but "/a/"
  // and the closing slash bring it to 254.
  EXPECT_EQ(Last("cd /a/\nget " + longName + "x\n"), VMDB_E_BAD_PATH);
}

TEST_F(VmdbCtxTest, OneOfBranches) {
  // Warnings must reach stderr for the capture to see them; the setting is put back after the
  // script so that later tests stay quiet.
  Warning_SetLogOnly(FALSE);
  testing::internal::CaptureStderr();
  // Values below a branch are refused with -19 until the one-of names that branch. Selecting p a
  // second time keeps what is stored below it. Inside the transaction q can be filled right after
  // it is selected, because VmdbCtxOneOfCheck sees pending operations. "r" is not a declared
  // branch and gives -11.
  std::string out = s.Run(R"(
    get /a/one/p/v/
    set /a/one/p/v/ early
    set /a/one/ p
    set /a/one/p/v/ first
    set /a/one/ p
    get /a/one/p/v/
    begin
    set /a/one/ q
    set /a/one/q/v/ second
    commit
    get /a/one/p/v/
    get /a/one/q/v/
    set /a/one/ r
    walk /a/one/
  )");
  std::string err = testing::internal::GetCapturedStderr();
  Warning_SetLogOnly(TRUE);
  EXPECT_EQ(out, "get /a/one/p/v/ => -19\n"
                 "set /a/one/p/v/ early => -19\n"
                 "set /a/one/ p => 0\n"
                 "set /a/one/p/v/ first => 0\n"
                 "set /a/one/ p => 0\n"
                 "get /a/one/p/v/ => 0 \"first\"\n"
                 "begin => 0\n"
                 "set /a/one/ q => 0\n"
                 "set /a/one/q/v/ second => 0\n"
                 "commit => 0\n"
                 "get /a/one/p/v/ => -19\n"
                 "get /a/one/q/v/ => 0 \"second\"\n"
                 "set /a/one/ r => -11\n"
                 "walk /a/one/ => 0 /a/one/ /a/one/q/ /a/one/q/v/\n");
  // The old branch's value went in the same commit: no tuple keeps it.
  EXPECT_EQ(VmdbDbFindTuple(s.db(), "/a/one/p/v/")->present, 0);
  // Reads below an unselected branch are not worth a warning.
  EXPECT_EQ(err.find("VmdbCtxGet"), std::string::npos) << err;
}

// A transaction may clear an element and fill it anew: the commit applies the
// element's removal before the sets below it. A later unset of the same path
// replaces an earlier set.
TEST_F(VmdbCtxTest, ElementClearedAndRefilledInOneCommit) {
  // The two transactions hold the same kinds of operation in opposite order: unset then set leaves
  // "fresh", set then unset leaves no element, which isunset reports as 1.
  EXPECT_EQ(s.Run(R"(
    set /a/arr/#3/name/ old
    begin
    unset /a/arr/#3/
    set /a/arr/#3/name/ fresh
    commit
    get /a/arr/#3/name/
    begin
    set /a/arr/#3/name/ lost
    unset /a/arr/#3/
    commit
    get /a/arr/#3/name/
    isunset /a/arr/#3/
  )"),
            "set /a/arr/#3/name/ old => 0\n"
            "begin => 0\n"
            "unset /a/arr/#3/ => 0\n"
            "set /a/arr/#3/name/ fresh => 0\n"
            "commit => 0\n"
            "get /a/arr/#3/name/ => 0 \"fresh\"\n"
            "begin => 0\n"
            "set /a/arr/#3/name/ lost => 0\n"
            "unset /a/arr/#3/ => 0\n"
            "commit => 0\n"
            "get /a/arr/#3/name/ => 1 (none)\n"
            "isunset /a/arr/#3/ => 1\n");
  EXPECT_EQ(VmdbDbFindTuple(s.db(), "/a/arr/#3/name/"), nullptr); // no tombstone left
}

TEST_F(VmdbCtxTest, CrossReferences) {
  // Reading /a/x/ itself yields the link, while paths below it reach the element, for writes as
  // well as reads. /t/ is not an element of /a/arr/, so that set fails with -11 and the link to #7
  // remains for the checks below.
  EXPECT_EQ(s.Run(R"(
    set /a/arr/#7/name/ seven
    set /a/x/ /a/arr/#7/
    get /a/x/
    get /a/x/name/
    set /a/x/name/ changed
    get /a/arr/#7/name/
    set /a/x/ /t/
    set /t/leaf/ here
    get /a/fixed/leaf/
  )"),
            "set /a/arr/#7/name/ seven => 0\n"
            "set /a/x/ /a/arr/#7/ => 0\n"
            "get /a/x/ => 0 \"/a/arr/#7/\"\n"
            "get /a/x/name/ => 0 \"seven\"\n"
            "set /a/x/name/ changed => 0\n"
            "get /a/arr/#7/name/ => 0 \"changed\"\n"
            "set /a/x/ /t/ => -11\n"
            "set /t/leaf/ here => 0\n"
            "get /a/fixed/leaf/ => 0 \"here\"\n");
  // Stored relative to the node, read back absolute.
  VmdbTuple *t = VmdbDbFindTuple(s.db(), "/a/x/");
  ASSERT_NE(t, nullptr);
  // Taken from "/a/x/", the ".." leads to "/a/", so the stored text names "/a/arr/#7/" again.
  EXPECT_STREQ(VmdbText(s.db(), t->value), "../arr/#7/");
  char abs[VMDB_MAX_PATH];
  // The path is given without its closing slash, and the result has one.
  EXPECT_EQ(Vmdb_GetAbsPath(ctx(), "/a/x/name", abs), 0);
  EXPECT_STREQ(abs, "/a/arr/#7/name/");
  // With the link unset there is no target to continue from, so the read below it fails instead of
  // reporting a missing value.
  EXPECT_EQ(Last("unset /a/x/\nget /a/x/name/\n"), VMDB_E_NULL_XREF);

  // A link that leads back to itself ends in an error, not a hang.
  EXPECT_EQ(s.Run("decl /loop/ xref:/loop/\nget /loop/v/\nset /loop/v/ x\ncd /loop/v/\n"),
            "decl /loop/ xref:/loop/ => 0\n"
            "get /loop/v/ => -22\n"
            "set /loop/v/ x => -22\n"
            "cd /loop/v/ => -22\n");
}

TEST_F(VmdbCtxTest, ArrayElementsAndVersions) {
  char path[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_NewArrayIndex(ctx(), "/a/arr/#", path), 0);
  EXPECT_STREQ(path, "a/arr/#1/"); // relative to the current path "/"
  ASSERT_EQ(Vmdb_NewArrayIndex(ctx(), "/a/arr/#", path), 0);
  EXPECT_STREQ(path, "a/arr/#2/"); // nothing was written, yet the id moved on
  // The returned path is relative to "/", so a slash is put in front before use. Each set stores
  // the element whose id was just handed out.
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(Vmdb_NewArrayIndex(ctx(), "/a/arr/#/", path), 0);
    ASSERT_EQ(Vmdb_Set(ctx(), (std::string("/") + path + "name").c_str(), "x"), 0);
  }
  // Ids 3..18 in hex; element order is byte order of the ids.
  std::string out = s.Run("children /a/arr/\nsize /a/arr/#/\nsize /a/arr/#10/\n");
  EXPECT_EQ(out,
            "children /a/arr/ => 1 a/arr/#/ a/arr/#10/ a/arr/#11/ a/arr/#12/ a/arr/#3/ a/arr/#4/ "
            "a/arr/#5/ a/arr/#6/ a/arr/#7/ a/arr/#8/ a/arr/#9/ a/arr/#a/ a/arr/#b/ a/arr/#c/ "
            "a/arr/#d/ a/arr/#e/ a/arr/#f/\n"
            "size /a/arr/#/ => 0 16\n"
            "size /a/arr/#10/ => 0 16\n");
  Bool last = FALSE;
  // "#f" is last although "#12" has the higher number, because ids are compared as text and "1"
  // sorts before "f".
  EXPECT_EQ(Vmdb_IsLastArrayElem(ctx(), "/a/arr/#f/", &last), 0);
  EXPECT_TRUE(last);
  // A path that is not an array element is refused.
  EXPECT_EQ(Vmdb_IsLastArrayElem(ctx(), "/a/n/", &last), VMDB_E_INVALID_ARG);

  // Versions: a tombstone keeps its version; an element's removal forgets it.
  VmdbDb *db = s.db();
  s.Run("set /a/s/ one\nset /a/s/ two\nunset /a/s/\nset /a/s/ three\n");
  // The four writes, the unset among them, count 1, 2, 3, 4.
  EXPECT_EQ(VmdbDbFindTuple(db, "/a/s/")->version, 4u);
  s.Run("set /a/arr/#3/name/ again\nunset /a/arr/#3/\nisunset /a/arr/#3/\n");
  EXPECT_EQ(VmdbDbFindTuple(db, "/a/arr/#3/name/"), nullptr);
  s.Run("set /a/arr/#3/name/ new\n");
  // The removed element left no tuple to count on from, so the new value starts at 1.
  EXPECT_EQ(VmdbDbFindTuple(db, "/a/arr/#3/name/")->version, 1u);
  EXPECT_EQ(Vmdb_IsUnset(ctx(), "/a/arr/#3/"), 0);
  // An element that never existed counts as unset too.
  EXPECT_EQ(Vmdb_IsUnset(ctx(), "/a/arr/#99/"), 1);

  // Pending elements of the open transaction count, pending removals do not.
  EXPECT_EQ(s.Run(R"(
    begin
    set /a/arr/#1/name/ pending
    unset /a/arr/#10/
    size /a/arr/#/
    drop
  )"),
            "begin => 0\n"
            "set /a/arr/#1/name/ pending => 0\n"
            "unset /a/arr/#10/ => 0\n"
            "size /a/arr/#/ => 0 16\n"
            "drop => 0\n");
}

// New element ids skip what is stored or pending, share one counter between
// "#" and "##" arrays, and a pending removal frees its id again.
TEST_F(VmdbCtxTest, NewElementIdsSkipTakenOnes) {
  // The counter gives 1, skips the stored 2 and gives 3, then gives 4 to the "##" array. With 5
  // pending the next id is 6. 7 is stored, but its pending removal frees it. Dropping that
  // transaction does not turn the counter back, so the last id is 8, returned relative to /a/.
  EXPECT_EQ(s.Run(R"(
    set /a/arr/#2/name/ stored
    set /a/arr/#7/name/ stored
    newindex /a/arr/#
    newindex /a/arr/#/
    newindex /a/cmd/##
    begin
    set /a/arr/#5/name/ pending
    newindex /a/arr/#/
    drop
    begin
    unset /a/arr/#7/
    newindex /a/arr/#/
    drop
    cd /a/
    newindex cmd/##/
  )"),
            "set /a/arr/#2/name/ stored => 0\n"
            "set /a/arr/#7/name/ stored => 0\n"
            "newindex /a/arr/# => 0 a/arr/#1/\n"
            "newindex /a/arr/#/ => 0 a/arr/#3/\n"
            "newindex /a/cmd/## => 0 a/cmd/##4/\n"
            "begin => 0\n"
            "set /a/arr/#5/name/ pending => 0\n"
            "newindex /a/arr/#/ => 0 a/arr/#6/\n"
            "drop => 0\n"
            "begin => 0\n"
            "unset /a/arr/#7/ => 0\n"
            "newindex /a/arr/#/ => 0 a/arr/#7/\n"
            "drop => 0\n"
            "cd /a/ => 0\n"
            "newindex cmd/##/ => 0 cmd/##8/\n");
}

TEST_F(VmdbCtxTest, LocalCommandRemovalAndWalks) {
  s.Run("set /a/cmd/##3_1/op/ remote\nset /a/cmd/##4/op/ local\n");
  VmdbCtx *c = ctx();
  // Without the force argument an own slot stays in place although the call returns 0. The slot
  // with a connection prefix, ##3_1, goes at once, and TRUE removes the own one as well.
  EXPECT_EQ(Vmdb_LocalArrayUnset(c, "/a/cmd/##4/", FALSE), 0); // ours: peers must see it go
  EXPECT_EQ(Vmdb_IsUnset(c, "/a/cmd/##4/"), 0);
  EXPECT_EQ(Vmdb_LocalArrayUnset(c, "/a/cmd/##3_1/", FALSE), 0);
  EXPECT_EQ(Vmdb_IsUnset(c, "/a/cmd/##3_1/"), 1);
  EXPECT_EQ(Vmdb_LocalArrayUnset(c, "/a/cmd/##4/", TRUE), 0);
  EXPECT_EQ(Vmdb_IsUnset(c, "/a/cmd/##4/"), 1);
  // Only command slots are accepted, even with force.
  EXPECT_EQ(Vmdb_LocalArrayUnset(c, "/a/n/", TRUE), VMDB_E_BAD_PATH);

  // The set without a value creates element #2 with nothing stored in it, so the walk below can
  // show that it visits declared children that hold no value.
  s.Run("set /a/arr/#1/name/ x\nset /a/arr/#2/\n");
  std::string order;
  auto visit = [](VmdbCtx *, const char *p, void *data) -> VmdbResult {
    *(std::string *)data += std::string(p) + " ";
    return VMDB_S_OK;
  };
  // The last argument asks for children before their parent, so /a/arr/ comes at the end.
  EXPECT_EQ(Vmdb_WalkTree(c, "/a/arr/", visit, &order, TRUE), 0);
  EXPECT_EQ(order, "/a/arr/#1/name/ /a/arr/#1/ /a/arr/#2/name/ /a/arr/#2/ /a/arr/ ");
  EXPECT_EQ(Vmdb_WalkTree(c, "/nowhere/", visit, &order, FALSE), VMDB_E_INVALID_ARG);
  auto stop = [](VmdbCtx *, const char *, void *) -> VmdbResult { return -77; };
  // A negative result from the visitor ends the walk and is returned unchanged.
  EXPECT_EQ(Vmdb_WalkTree(c, "/a/", stop, NULL, FALSE), -77);

  // Command authentication needs the connection the command came over.
  char *pair[2] = {NULL, NULL};
  s.Run("set /a/cmd/##3_2/user/ bob\n");
  // pair[0] stays NULL, while pair[1] gets a copy of the slot's user that the caller must free.
  EXPECT_EQ(Vmdb_GetCmdAuthInfo(c, NULL, "/a/cmd/##3_2/", pair), 2);
  EXPECT_EQ(pair[0], nullptr);
  EXPECT_STREQ(pair[1], "bob");
  free(pair[1]);
  EXPECT_EQ(Vmdb_GetCmdAuthInfo(c, NULL, "/a/n/", pair), VMDB_E_INVALID_ARG);
  // The tag belongs to the connection and not to the slot: the number before the underscore in
  // ##3_2 selects /db/connection/#3/, where the last check of this test reads the tag back.
  EXPECT_EQ(Vmdb_SetCnxTag(c, "/a/cmd/##3_2/", "tagged"), 0);
  char *tag = NULL;
  EXPECT_EQ(Vmdb_GetCnxTag(c, NULL, "/a/cmd/##3_2/", &tag), 0);
  EXPECT_STREQ(tag, "tagged");
  free(tag);
  EXPECT_EQ(s.Run("get /db/connection/#3/tag/\n"), "get /db/connection/#3/tag/ => 0 \"tagged\"\n");
}

TEST_F(VmdbCtxTest, TypedAccessors) {
  struct Case {
    const char *text;
    VmdbResult result;
    int32 value;
  };
  // Values are read as 32 bits: 4294967295 just fits and comes back as -1, one more is a mismatch.
  // Digits followed by other text give the leading number.
  const Case cases[] = {
      {"4294967295", 0, -1},
      {"4294967296", VMDB_E_TYPE_MISMATCH, 0},
      {"12abc", 0, 12},
      {"-5", 0, -5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(Vmdb_Set(ctx(), "/a/n/", c.text), 0);
    int32 v = 0;
    EXPECT_EQ(Vmdb_GetInt(ctx(), "/a/n/", &v), c.result);
    // The output is compared only on success, since a failed read promises no value.
    if (c.result == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
  // This number needs more than 32 bits, so it shows that the 64-bit pair does not pass through
  // the 32-bit one.
  ASSERT_EQ(Vmdb_SetInt64(ctx(), "/a/n/", -1234567890123LL), 0);
  int64 big = 0;
  EXPECT_EQ(Vmdb_GetInt64(ctx(), "/a/n/", &big), 0);
  EXPECT_EQ(big, -1234567890123LL);
  Bool changed = TRUE;
  // The first call stores TRUE where there was no value and reports a change; the second finds the
  // same value and reports none.
  EXPECT_EQ(Vmdb_SetBoolIfChanged(ctx(), "/a/b/", TRUE, &changed), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Vmdb_SetBoolIfChanged(ctx(), "/a/b/", TRUE, &changed), 0);
  EXPECT_FALSE(changed);
  Bool b = FALSE;
  EXPECT_EQ(Vmdb_GetBool(ctx(), "/a/b/", &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(Vmdb_SetIntIfChanged(ctx(), "/a/n/", 3, &changed), 0);
  EXPECT_TRUE(changed);
  // A value that is not set equals both NULL and the empty string. 0 means equal and 1 means
  // different, as the stored 3 against "4" shows.
  EXPECT_EQ(Vmdb_TestEqual(ctx(), "/a/s/", NULL), 0);
  EXPECT_EQ(Vmdb_TestEqual(ctx(), "/a/s/", ""), 0);
  EXPECT_EQ(Vmdb_TestEqual(ctx(), "/a/n/", "4"), 1);

  // The zero byte and 255 make sure that the length comes from the size argument and that high
  // bytes survive the round trip.
  const uint8 bytes[] = {'a', 'b', 'c', 0, 255};
  ASSERT_EQ(Vmdb_SetBinary(ctx(), "/a/bin/", bytes, 3), 0);
  char text[16];
  ASSERT_EQ(Vmdb_Get(ctx(), "/a/bin/", text, sizeof text), 0);
  // Binary values are stored as base64 text, which a plain Vmdb_Get returns as it is.
  EXPECT_STREQ(text, "YWJj");
  ASSERT_EQ(Vmdb_SetBinary(ctx(), "/a/bin/", bytes, 5), 0);
  uint8 back[8];
  uint32 size = 2;
  EXPECT_EQ(Vmdb_GetBinary(ctx(), "/a/bin/", back, &size), VMDB_E_BUFFER_TOO_SMALL);
  // When the buffer is too small, size reports the bytes needed, so a caller can allocate and try
  // again.
  EXPECT_EQ(size, 5u);
  // size is both input and output, so it must be set to the capacity again before each call.
  size = sizeof back;
  EXPECT_EQ(Vmdb_GetBinary(ctx(), "/a/bin/", back, &size), 0);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(memcmp(back, bytes, 5), 0);
}

TEST(VmdbBase64, EncodeDecode) {
  char text[16];
  EXPECT_EQ(VmdbBase64_Encode("abc", 3, text, sizeof text), 4);
  EXPECT_STREQ(text, "YWJj");
  // Four bytes fill one group of three and start a second, which is padded: 2 * 4 = 8 characters.
  EXPECT_EQ(VmdbBase64_Encode("abcd", 4, text, sizeof text), 8);
  EXPECT_STREQ(text, "YWJjZA==");
  EXPECT_EQ(VmdbBase64_Encode("abcd", 4, text, 8), -1); // no room for the NUL
  uint8 out[8];
  // The decoder skips the space, but a character outside the alphabet, such as "*" below, fails
  // the whole text.
  EXPECT_EQ(VmdbBase64_Decode("YW Jj", out, sizeof out), 3);
  EXPECT_EQ(memcmp(out, "abc", 3), 0);
  EXPECT_EQ(VmdbBase64_Decode("YWJjZA==", out, sizeof out), 4);
  EXPECT_EQ(VmdbBase64_Decode("YW*j", out, sizeof out), -1);
  // The text decodes to four bytes, one more than the buffer holds.
  EXPECT_EQ(VmdbBase64_Decode("YWJjZA==", out, 3), -1);
  EXPECT_EQ(VmdbBase64_DecodedLength("YWJjZA=="), 4u);
  // Eight characters and the NUL, the same limit that made the encoder refuse a buffer of 8 above.
  EXPECT_EQ(VmdbBase64_EncodedSize(4), 9u);
  EXPECT_TRUE(VmdbBase64_IsValid("YWJj+/=="));
  // The validity check is stricter than the decoder, which accepted this same text.
  EXPECT_FALSE(VmdbBase64_IsValid("YW Jj"));
}

TEST_F(VmdbCtxTest, ContextParametersAndClones) {
  UPtr v = 0;
  EXPECT_EQ(Vmdb_SetCtxParam(ctx(), 99, 1), VMDB_E_INVALID_ARG);
  // The completion function can be set but has no read side.
  EXPECT_EQ(Vmdb_GetCtxParam(ctx(), VMDB_P_COMPLETION_FN, &v), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Vmdb_SetCtxParam(ctx(), VMDB_P_NAME, (UPtr) "watcher"), 0);
  EXPECT_EQ(Vmdb_GetCtxParam(ctx(), VMDB_P_NAME, &v), 0);
  EXPECT_STREQ((const char *)v, "watcher");

  char *user = (char *)"untouched";
  // The main context has no user, so the call succeeds and leaves the caller's pointer as it was.
  EXPECT_EQ(Vmdb_GetCtxUser(ctx(), NULL, &user), 0);
  EXPECT_STREQ(user, "untouched");

  VmdbCtx *owned = NULL;
  ASSERT_EQ(Vmdb_AllocUserCtx(s.db(), "alice", &owned), 0);
  ASSERT_EQ(Vmdb_SetCurrentPath(owned, "/a/arr/"), 0);
  VmdbCtx *clone = NULL;
  // Only the user and the path are requested, and both are then read back from the clone.
  ASSERT_EQ(Vmdb_CloneCtx(owned, VMDB_CLONE_USER | VMDB_CLONE_PATH, &clone), 0);
  char path[VMDB_MAX_PATH];
  Vmdb_GetCurrentPath(clone, path);
  EXPECT_STREQ(path, "/a/arr/");
  user = NULL;
  EXPECT_EQ(Vmdb_GetCtxUser(clone, NULL, &user), 0);
  EXPECT_STREQ(user, "alice");
  free(user);
  Vmdb_FreeCtx(clone);
  Vmdb_FreeCtx(owned);
  // Freeing NULL does nothing.
  Vmdb_FreeCtx(NULL);
}

int waitCalls = 0;
// Stands in for a real wait by taking 50 from the remaining time without sleeping, so the tests
// can count the rounds a timeout allows. Each check resets waitCalls first because it is shared.
void CountingWait(int32 *remaining) {
  waitCalls++;
  *remaining -= 50;
}

TEST_F(VmdbCtxTest, WaitForValue) {
  // Without a wait function the call cannot wait for the value and says so.
  EXPECT_EQ(Vmdb_WaitForValue(ctx(), "/a/s/", "x", TRUE, 0), VMDB_E_NO_CALLBACK);
  Vmdb_SetCtxParam(ctx(), VMDB_P_WAIT_FN, (UPtr)&CountingWait);
  waitCalls = 0;
  // A timeout of 0 still allows one wait before giving up.
  EXPECT_EQ(Vmdb_WaitForValue(ctx(), "/a/s/", "x", TRUE, 0), VMDB_S_FALSE);
  EXPECT_EQ(waitCalls, 1);
  waitCalls = 0;
  // The remaining time goes 200, 150, 100, 50, 0, which makes four waits.
  EXPECT_EQ(Vmdb_WaitForValue(ctx(), "/a/s/", "x", TRUE, 200), VMDB_S_FALSE);
  EXPECT_EQ(waitCalls, 4);
  ASSERT_EQ(Vmdb_Set(ctx(), "/a/s/", "x"), 0);
  waitCalls = 0;
  EXPECT_EQ(Vmdb_WaitForValue(ctx(), "/a/s/", "x", TRUE, 1000), 0);
  // FALSE turns the condition round: the value "x" already differs from "y", so neither of these
  // two calls waits.
  EXPECT_EQ(Vmdb_WaitForValue(ctx(), "/a/s/", "y", FALSE, 1000), 0);
  EXPECT_EQ(waitCalls, 0);
}

TEST_F(VmdbCtxTest, SubtreeCopyCompareAndAnswers) {
  s.Run(R"(
    set /a/arr/#1/name/ one
    set /a/arr/#2/name/ two
    set /a/n/ 9
  )");
  VmdbCtx *c = ctx();
  // 1 means that the trees differ; after the copy the same comparison gives 0.
  EXPECT_EQ(Vmdb_CompareTree(c, c, "/a/arr/#1/", "/a/arr/#2/"), 1);
  EXPECT_EQ(Vmdb_CopyTree(c, c, "/a/arr/#1/", "/a/arr/#2/"), 0);
  EXPECT_EQ(Vmdb_CompareTree(c, c, "/a/arr/#1/", "/a/arr/#2/"), 0);
  // The target element need not exist beforehand: #3 comes into being through the copy.
  EXPECT_EQ(Vmdb_CopySubtree(c, "/a/arr/#1/", "/a/arr/#3/"), 0);
  EXPECT_EQ(s.Run("get /a/arr/#3/name/\n"), "get /a/arr/#3/name/ => 0 \"one\"\n");

  ASSERT_EQ(Vmdb_BeginTransaction(c), 0);
  // Vmdb_CopySubtree refuses to run inside an open transaction, whereas Vmdb_CopyTuples adds its
  // writes to it, and they appear after the commit.
  EXPECT_EQ(Vmdb_CopySubtree(c, "/a/arr/#1/", "/a/arr/#4/"), VMDB_E_IN_TRANSACTION);
  EXPECT_EQ(Vmdb_CopyTuples(c, c, "/a/arr/#1/", "/a/arr/#4/"), 0);
  EXPECT_EQ(Vmdb_Set(c, "/a/s/", "mark"), 0); // makes the transaction a modifying one
  EXPECT_EQ(Vmdb_EndTransaction(c, TRUE), 0);
  EXPECT_EQ(s.Run("get /a/arr/#4/name/\n"), "get /a/arr/#4/name/ => 0 \"one\"\n");

  EXPECT_TRUE(Vmdb_PathIsSchemaPath(c, "/a/arr/#4/name/", "/a/arr/#/name/"));
  // This comparison needs the closing slash, while Vmdb_CheckSchemaPath below accepts a path
  // without it, even for an element that holds no data.
  EXPECT_FALSE(Vmdb_PathIsSchemaPath(c, "/a/arr/#4/name", "/a/arr/#/name/"));
  EXPECT_TRUE(Vmdb_PathIsSet(c, "/a/n/"));
  // A declared path without a value and an undeclared one both count as not set.
  EXPECT_FALSE(Vmdb_PathIsSet(c, "/a/x/"));
  EXPECT_FALSE(Vmdb_PathIsSet(c, "/a/none/"));
  EXPECT_EQ(Vmdb_CheckSchemaPath(c, "/a/arr/#9/name"), 0);
  EXPECT_EQ(Vmdb_CheckSchemaPath(c, "/a/none/"), 1);
  EXPECT_EQ(Vmdb_HoldsOnlyCmds(c, "/a/"), 0);
  EXPECT_EQ(Vmdb_HoldsOnlyCmds(c, "/a/arr/#1/"), 0);
}

TEST(VmdbAnswer, QuestionNodes) {
  const char *schema = R"(
    decl /q/ node
    decl /q/input/ node
    decl /q/input/choice/ int
    decl /q/choiceType/ oneof
    decl /q/choiceType/yesNo/ node
    decl /q/choiceType/retryAbort/ node
    decl /q/choiceType/custom/ node
    decl /q/choiceType/custom/choice/ node
    decl /q/choiceType/custom/choice/#/ node
    decl /q/choiceType/custom/choice/#/id/ int
    decl /q/choiceType/custom/choice/#/text/ str
  )";
  struct Case {
    const char *type;
    int choice;
    const char *answer;
  };
  // yesNo and retryAbort take the choice as a position, so yesNo has no answer for 2. custom
  // compares it with the id values: 7 finds the second entry, while 3 matches neither 5 nor 7 and
  // yields "Cancel".
  const Case cases[] = {
      {"yesNo", 1, "No"}, {"yesNo", 0, "Yes"},    {"retryAbort", 1, "Abort"},
      {"yesNo", 2, NULL}, {"custom", 7, "Seven"}, {"custom", 3, "Cancel"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.choice));
    // A new environment for each case keeps one case's answers out of the next.
    VmdbScript s;
    s.Run(schema);
    // The custom entries are written in every case, but the one-of admits them only when custom is
    // selected; the results of these sets are not checked. The closing "cd" matters because the
    // answer is looked up from the context's current path.
    s.Run(std::string("set /q/choiceType/ ") + c.type + "\nset /q/input/choice/ " +
          std::to_string(c.choice) +
          "\nset /q/choiceType/custom/choice/#1/id/ 5\n"
          "set /q/choiceType/custom/choice/#1/text/ Five\n"
          "set /q/choiceType/custom/choice/#2/id/ 7\n"
          "set /q/choiceType/custom/choice/#2/text/ Seven\ncd /q/\n");
    char *answer = NULL;
    // An unanswered question is not an error: the result is not negative and answer stays NULL.
    EXPECT_GE(Vmdb_GetAnswerText(s.ctx("main"), &answer), 0);
    if (c.answer == NULL) {
      EXPECT_EQ(answer, nullptr);
    } else {
      ASSERT_NE(answer, nullptr);
      EXPECT_STREQ(answer, c.answer);
    }
    free(answer);
  }
}

} // namespace
