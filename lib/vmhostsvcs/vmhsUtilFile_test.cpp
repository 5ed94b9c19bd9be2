// The "util/file" commands against the shell's own tools: the writable part of
// a path, listings beside `ls -a`, facts beside `stat`, name splitting, and
// the directory-creation helpers with the results of their failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <vector>

#include "lib/file/file.h"
#include "lib/testing/command.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilTestInt.h"

namespace {

// Runs the commands through the database as a client would and compares what they write with shell
// output, stat results or fixed tables. The fixture adds a folder "d" before each test; Do runs a
// command and returns its op path, Status tells how it ended, and Get, Text and Items read the
// values below that path. One test only looks up the registrations. The last two call the
// directory, rename and errno helpers directly, without a command.
class VmhsUtilFile : public VmhsUtilFixture {
 protected:
  void SetUp() override {
    VmhsUtilFixture::SetUp();
    // mkdir fails if "d" already exists, so a leftover folder stops the test here instead of
    // mixing into its listings.
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  }
  std::string Do(const std::string &op, const Inputs &in = {}) {
    return VmhsUtilFixture::Do("util/file/cmd/##", op, in);
  }
  // A string value; the database keeps an empty one as no value.
  std::string Text(const std::string &path) { return VmdbText_Get(ctx(), path); }
  // The listing of an ls command: element id -> "type name".
  std::map<std::string, std::string> Items(const std::string &op) {
    std::map<std::string, std::string> items;
    for (const std::string &e : VmdbText_Elements(ctx(), op + "out/item/")) {
      // An element path ends like "#00000000/". Searching back from the last byte before the slash
      // finds the "#", and pop_back drops the slash, which leaves "#00000000" as the key.
      std::string id = e.substr(e.rfind('#', e.size() - 2));
      id.pop_back();
      // Type and name are joined by a blank, so a single comparison checks both.
      items[id] = Get(e + "type/") + " " + Get(e + "path/");
    }
    return items;
  }
  static std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(VmhsUtilFile, WritablePathSplitsAtTheLastExistingFolder) {
  Write("d/file", "x");
  // The cases stop at a folder with several names left, with none, with one, and at a plain file.
  struct Case {
    const char *in; // below the test folder
    std::string existing;
    const char *remaining;
  } cases[] = {
      {"d/a/b/c", Path("d"), "a/b/c"},
      {"d", Path("d"), "(unset)"},
      {"d/a", Path("d"), "a"},
      {"d/file/x", Path("d/file"), "x"}, // a file exists, but is no folder to write into
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::string op = Do("getWritablePath", {{"in/path/", Path(c.in)}});
    ASSERT_EQ(Status(), "done");
    EXPECT_EQ(Get(op + "out/existingPath/"), c.existing);
    EXPECT_EQ(Get(op + "out/remainingPath/"), c.remaining);
    // "1" is expected only where the walk stops at the folder d.
    EXPECT_EQ(Get(op + "out/writable/"), c.existing == Path("d") ? "1" : "0");
  }
  // Nothing of this path exists, so the walk takes off both names and must report the root rather
  // than an empty path.
  std::string op = Do("getWritablePath", {{"in/path/", "/qorvexNoSuchFolder/a"}});
  EXPECT_EQ(Get(op + "out/existingPath/"), "/");
  EXPECT_EQ(Get(op + "out/remainingPath/"), "qorvexNoSuchFolder/a");
}

TEST_F(VmhsUtilFile, LsListsWhatLsDashAListsFoldersFirst) {
  for (const char *sub : {"d/sub1", "d/sub2"}) {
    ASSERT_EQ(mkdir(Path(sub).c_str(), 0755), 0);
  }
  for (const char *f : {"d/one", "d/two.qdsk", "d/three"}) {
    Write(f, "data");
  }
  // One link leads to a folder and one to nothing: the first must be listed as a folder, the
  // second as a file.
  ASSERT_EQ(symlink(Path("d/sub1").c_str(), Path("d/toSub").c_str()), 0);
  ASSERT_EQ(symlink(Path("d/missing").c_str(), Path("d/dangling").c_str()), 0);

  std::string op = Do("ls", {{"in/dir/", Path("d")}, {"in/filter/", "*"}});
  ASSERT_EQ(Status(), "done");
  std::map<std::string, std::string> items = Items(op);
  // The directory's own order, as `ls -aU` shows it; links followed.
  qtest::CommandResult ls = qtest::RunCommand("ls -aU '" + Path("d") + "'");
  ASSERT_EQ(ls.status, 0);
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  for (const std::string &name : Lines(ls.output)) {
    struct stat st;
    // The same rule as in the command: links are followed and a failed stat means a file, which
    // puts "dangling" among the files.
    bool isDir = stat(Path("d/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    (isDir ? dirs : files).push_back(name);
  }
  ASSERT_EQ(dirs.size(), 5u); // ".", "..", two folders and the link to one
  // "one", "two.qdsk", "three" and the dangling link.
  ASSERT_EQ(files.size(), 4u);
  std::map<std::string, std::string> expected;
  char id[16];
  // Rebuilds the command's numbering from the shell's order. Five folders take #00000000 to
  // #00000004, and the four files below take #80000000 to #80000003.
  for (size_t i = 0; i < dirs.size(); i++) {
    snprintf(id, sizeof id, "#%.8x", (unsigned)i);
    expected[id] = "dir " + dirs[i];
  }
  for (size_t i = 0; i < files.size(); i++) {
    snprintf(id, sizeof id, "#%.8x", 0x80000000u + (unsigned)i);
    expected[id] = "file " + files[i];
  }
  // Comparing whole maps also catches an item too many or too few, and a wrong order.
  EXPECT_EQ(items, expected);
  // Free space can change from one moment to the next, so only a value other than zero is asked
  // for.
  EXPECT_NE(Get(op + "out/bytesFree/"), "0");
  EXPECT_EQ(Get(op + "out/supportsLargeFiles/"), "1");

  // Each kind alone, and neither.
  op = Do("ls", {{"in/dir/", Path("d") + "/"}, {"in/listFiles/", "0"}});
  // The folder was given with a trailing slash here, which must not change what is listed.
  EXPECT_EQ(Items(op).size(), dirs.size());
  op = Do("ls", {{"in/dir/", Path("d")}, {"in/listDirs/", "0"}});
  EXPECT_EQ(Items(op).size(), files.size());
  op = Do("ls", {{"in/dir/", Path("d")}, {"in/listDirs/", "0"}, {"in/listFiles/", "0"}});
  EXPECT_EQ(Status(), "done");
  // The folder is not opened in this case, yet the command ends as done and still reports free
  // space.
  EXPECT_TRUE(Items(op).empty());
  EXPECT_NE(Get(op + "out/bytesFree/"), "0");
}

TEST_F(VmhsUtilFile, LsMatchesTheFilterAgainstTheWholeName) {
  // The names sit in groups that a shell pattern or an unescaped expression would mix up:
  // "disk?.qdsk" beside "diskA.qdsk", "a|b" beside "a" and "b", "dot." beside "dotX".
  for (const char *f : {"disk.qdsk", "disk.qdsk.lck", "disk?.qdsk", "diskA.qdsk", "a|b", "b", "a",
                        "x(1)", "[ab]", "dot.", "dotX"}) {
    Write(std::string("d/") + f, "");
  }
  struct Case {
    const char *filter;
    std::vector<std::string> names; // sorted
  } cases[] = {
      {"*.qdsk", {"disk.qdsk", "disk?.qdsk", "diskA.qdsk"}},
      {"disk?.qdsk", {"disk?.qdsk"}},
      {"a|b", {"a|b"}},
      {"x(1)", {"x(1)"}},
      {"[ab]", {"[ab]"}},
      {"dot.", {"dot."}},
      {"*.lck", {"disk.qdsk.lck"}},
      {"(", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter);
    std::string op = Do("ls",
                        {{"in/dir/", Path("d")}, {"in/filter/", c.filter}, {"in/listDirs/", "0"}});
    // This matters most for the filter "(": unescaped it would not compile and the command would
    // fail. As an ordinary byte it just matches no name.
    ASSERT_EQ(Status(), "done");
    std::vector<std::string> names;
    for (const auto &item : Items(op)) {
      names.push_back(item.second.substr(5)); // after "file "
    }
    // Items arrive in the directory's order, which depends on the file system, so they are sorted
    // to compare with the table.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(VmhsUtilFile, LsRefusesWhatItCannotList) {
  std::string op = Do("ls", {{"in/dir/", Path("missing")}});
  // The text is the system's message for the failed opendir.
  EXPECT_EQ(Status(), "error -55 No such file or directory");
  op = Do("ls",
          {{"in/dir/", Path("d")}, {"in/filter/", std::string(4095 - Path("d").size(), '*')}});
  // Folder and filter add up to 4095 bytes, and the extra byte the command counts makes 4096, one
  // over the limit. With one star fewer the sum is exactly 4095 and passes.
  EXPECT_EQ(Status(), "error -6 Invalid argument");
  op = Do("ls",
          {{"in/dir/", Path("d")}, {"in/filter/", std::string(4094 - Path("d").size(), '*')}});
  // Thousands of stars still compile, because a run of them becomes a single ".*".
  EXPECT_EQ(Status(), "done");
}

TEST_F(VmhsUtilFile, StatAgreesWithTheShell) {
  Write("d/data", std::string(12345, 'x'));
  Write("d/empty", "");
  for (const char *name : {"d/data", "d/empty", "d"}) {
    SCOPED_TRACE(name);
    std::string op = Do("stat", {{"in/path/", Path(name)}});
    ASSERT_EQ(Status(), "done");
    qtest::CommandResult st = qtest::RunCommand("stat -c '%s %Y %F' '" + Path(name) + "'");
    ASSERT_EQ(st.status, 0);
    std::istringstream in(st.output);
    std::string size, mtime, type;
    in >> size >> mtime;
    // The type may contain blanks, so after the two numbers the rest of the line is read whole.
    std::getline(in >> std::ws, type);
    EXPECT_EQ(Get(op + "out/size/"), size);
    EXPECT_EQ(Get(op + "out/mtime/"), mtime);
    // Access and change time are compared with the modification time too, since the command writes
    // that one value to all three.
    EXPECT_EQ(Get(op + "out/atime/"), mtime);
    EXPECT_EQ(Get(op + "out/ctime/"), mtime);
    EXPECT_EQ(Get(op + "out/isDir/"), type == "directory" ? "1" : "0");
    // For an empty file the shell prints "regular empty file", so only the start of the text is
    // compared.
    EXPECT_EQ(Get(op + "out/isReg/"), type.find("regular") == 0 ? "1" : "0");
    for (const char *flag : {"isFifo", "isChr", "isBlk", "isLnk", "isSock"}) {
      EXPECT_EQ(Get(op + "out/" + flag + "/"), "0") << flag;
    }
  }
  Do("stat", {{"in/path/", Path("missing")}});
  EXPECT_EQ(Status(), "error -16 Invalid path");
  std::string op = Do("stat");
  EXPECT_EQ(Status(), "done");
  // Without a path the handler writes no size, so this "0" is what the database itself gives for
  // the value.
  EXPECT_EQ(Get(op + "out/size/"), "0");
}

TEST_F(VmhsUtilFile, ParseSplitsDirectoryBaseAndSuffix) {
  // "/x.rux" and "x.rux" give the same three parts: a file at the root and one without a folder
  // both have an empty dirname.
  struct Case {
    const char *name;
    const char *dir;
    const char *base;
    const char *suffix;
  } cases[] = {
      {"/vm/a.b.rux", "/vm", "a.b", ".rux"},
      {"/vm/README", "/vm", "README", ""},
      {"x.rux", "", "x", ".rux"},
      {"/x.rux", "", "x", ".rux"},
      {"/vm/.hidden", "/vm", "", ".hidden"},
      {"/a.d/file", "/a.d", "file", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string op = Do("parse", {{"in/filename/", c.name}});
    ASSERT_EQ(Status(), "done");
    // Text is used because several cases expect an empty part, which Get would not show as an
    // empty string.
    EXPECT_EQ(Text(op + "out/dirname/"), c.dir);
    EXPECT_EQ(Text(op + "out/basename/"), c.base);
    EXPECT_EQ(Text(op + "out/suffix/"), c.suffix);
  }
  // Unlike stat or mkdir, parse treats a missing input as an error.
  Do("parse");
  EXPECT_EQ(Status(), "error -6 Invalid argument");
}

TEST_F(VmhsUtilFile, MkdirAndMvShapeTheFileSystem) {
  Write("d/file", "x");
  Do("mkdir", {{"in/dir/", Path("d/a/b/c")}});
  EXPECT_EQ(Status(), "done");
  EXPECT_TRUE(File_IsDirectory(Path("d/a/b/c").c_str()));
  // d/file is a plain file where a folder is needed, so the check of that prefix ends the command
  // before "sub" is tried.
  Do("mkdir", {{"in/dir/", Path("d/file/sub")}});
  EXPECT_EQ(Status(), "error -5 File or directory already exists");
  Do("mkdir");
  EXPECT_EQ(Status(), "done");

  Do("mv", {{"in/src/", Path("d/file")}, {"in/dst/", Path("d/a/moved")}});
  EXPECT_EQ(Status(), "done");
  EXPECT_EQ(Read("d/a/moved"), "x");
  EXPECT_FALSE(File_Exists(Path("d/file").c_str()));
  // The file was moved away above, so rename fails with ENOENT, which maps to the bad path result.
  Do("mv", {{"in/src/", Path("d/file")}, {"in/dst/", Path("d/back")}});
  EXPECT_EQ(Status(), "error -16 Invalid path");
  Do("mv", {{"in/src/", Path("d/a/moved")}});
  EXPECT_EQ(Status(), "done");
  EXPECT_EQ(Read("d/a/moved"), "x") << "an unset destination moves nothing";
}

TEST_F(VmhsUtilFile, CommandsAreRegisteredInline) {
  for (const char *op : {"getWritablePath", "ls", "mv", "stat", "mkdir", "parse"}) {
    SCOPED_TRACE(op);
    // Both start as TRUE, so reading FALSE afterwards shows that the lookup filled them in.
    Bool imp = TRUE;
    Bool worker = TRUE;
    // A concrete command id, "##1", has to be found through the registered "##" pattern.
    std::string path = host_ + "util/file/cmd/##1/op/" + op + "/";
    ASSERT_TRUE(VMHSCmd_IsRegistered(vmhs_->cmds, path.c_str(), &imp, &worker));
    EXPECT_FALSE(imp) << "single-user host services run as the process";
    EXPECT_FALSE(worker);
  }
}

using VmhsUtilFileDirs = VmhsFixture;

TEST_F(VmhsUtilFileDirs, MakeDirsAndMakeParentDirMapFailures) {
  Write("file", "x");
  // One slash and 4096 letters make 4097 bytes, one more than the limit.
  std::string longPath = "/" + std::string(4096, 'a');
  // The order of the rows matters: "existing" relies on the folder a that "nested" made.
  struct Case {
    const char *name;
    std::string path;
    bool parent; // VMHSUtilFileMakeParentDir instead of VMHSUtilFileMakeDirs
    VmdbResult result;
    const char *made; // a folder that exists afterwards
  } cases[] = {
      {"nested", Path("a/b/c"), false, VMDB_S_OK, "a/b/c"},
      {"trailing slash", Path("t/u/"), false, VMDB_S_OK, "t/u"},
      {"double slash", Path("v//w"), false, VMDB_S_OK, "v/w"},
      {"existing", Path("a"), false, VMDB_S_OK, "a"},
      {"empty", "", false, VMDB_S_OK, nullptr},
      {"below a file", Path("file/x"), false, VMDB_E_EXISTS, nullptr},
      {"is a file", Path("file"), false, VMDB_E_EXISTS, nullptr},
      {"too long", longPath, false, VMDB_E_BAD_PATH, nullptr},
      {"parent", Path("p/q/x.rux"), true, VMDB_S_OK, "p/q"},
      {"parent without folder", "x.rux", true, VMDB_E_BAD_PATH, nullptr},
      {"parent at the root", "/x.rux", true, VMDB_E_BAD_PATH, nullptr},
      {"parent below a file", Path("file/x.rux"), true, VMDB_E_EXISTS, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VmdbResult r = c.parent ? VMHSUtilFileMakeParentDir(c.path.c_str())
                            : VMHSUtilFileMakeDirs(c.path.c_str());
    EXPECT_EQ(r, c.result);
    if (c.made != nullptr) {
      EXPECT_TRUE(File_IsDirectory(Path(c.made).c_str()));
    }
  }
  // The refusal comes before anything is created at the root.
  EXPECT_FALSE(File_Exists("/x.rux"));
}

TEST_F(VmhsUtilFileDirs, ErrnoMapsToResults) {
  // EIO and EEXIST have no case of their own and stand for the default branch.
  const struct {
    int err;
    VmdbResult result;
  } cases[] = {
      {EACCES, VMDB_E_ACCESS_DENIED},  {ENOENT, VMDB_E_BAD_PATH}, {ENOTDIR, VMDB_E_BAD_PATH},
      {ENAMETOOLONG, VMDB_E_BAD_PATH}, {EIO, VMDB_E_FAIL},        {EEXIST, VMDB_E_FAIL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(VMHSUtilFileErrnoToVmdb(c.err), c.result);
  }
  Write("f", "x");
  // The target's folder is missing, so rename fails with ENOENT.
  EXPECT_EQ(VMHSUtilFileRename(Path("f").c_str(), Path("nofolder/f").c_str()), VMDB_E_BAD_PATH);
  // Succeeds only if the failed rename before it left "f" in place.
  EXPECT_EQ(VMHSUtilFileRename(Path("f").c_str(), Path("g").c_str()), VMDB_S_OK);
}

} // namespace
