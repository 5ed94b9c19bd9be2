/*
 * Tests the file library against real directories, mounts and processes rather than fakes. The
 * fixture gives each of its tests one directory under /tmp and one under /dev/shm, so that a move
 * between them crosses file systems and takes the copying path instead of a plain rename. Tests
 * that change process-wide state, such as resource limits or message callbacks, run that part in a
 * child process. Two permission tests run twice: the privileged parent sets up owners and modes,
 * then the same test body runs again as an unprivileged user and does the checks. Changing owners
 * needs a privileged parent.
 */
#include "lib/file/file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/testing/command.h"
#include "lib/testing/takeString.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"

namespace {

// Serves as both user and group number in the chown calls below, so the files belong to neither
// root's user nor root's group.
const uid_t kNobody = 65534;

using qtest::ReadFile;
using qtest::WriteFile;

// lstat looks at the name itself, so a dangling symbolic link still counts as existing. The
// deletion tests need this to tell a removed link from a link whose target is gone.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Two equal results mean the same file was renamed, different ones that a new file took the name.
// A failed lstat gives 0, and a link reports its own inode, not its target's.
ino_t Inode(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mask 07777 drops the file type and keeps the permission, set-id and sticky bits. A missing
// file gives 0, the same as a file with no bits set.
mode_t Mode(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The output of a shell command, without its final newline.
std::string Shell(const std::string &cmd) {
  std::string out = qtest::RunCommand(cmd).output;
  // Strips the whole run of trailing newlines and spaces, so "a b \n" becomes "a b"; the space
  // inside stays.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

using qtest::Take;

// Holds two directories that must lie on different file systems. If /tmp and /dev/shm shared one,
// rename would succeed directly and the tests of moves across file systems would no longer reach
// the copy code.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/fileXXXXXX"));
    dir_ = tmp_.Dir();
    ASSERT_TRUE(shmTmp_.Make("/dev/shm/fileXXXXXX"));
    shm_ = shmTmp_.Dir();
    // Tests search the collected message text with strstr, so text left by an earlier test could
    // satisfy a later check if it were not reset here.
    Msg_Reset(FALSE);
  }
  void TearDown() override {
    bool removed = tmp_.Remove();
    // Remove stands on the left of && so that it runs even when the first removal failed. The
    // assertion waits until both are done because a failing ASSERT returns from the function at
    // once.
    removed = shmTmp_.Remove() && removed;
    ASSERT_TRUE(removed);
    Msg_Reset(FALSE);
  }
  std::string Path(const std::string &name) const { return tmp_.Path(name); }
  qtest::TempDir tmp_;
  qtest::TempDir shmTmp_; // on another file system (tmpfs)
  std::string dir_;       // tmp_'s
  std::string shm_;       // shmTmp_'s
};

TEST(FileNames, SplitAndJoin) {
  struct Case {
    const char *path;
    const char *splitDir; // File_SplitName
    const char *dir;      // File_GetPathName
    const char *base;
  };
  // File_SplitName keeps the trailing slash, so directory plus base gives the path back: "/a/b/"
  // and "c" make "/a/b/c". File_GetPathName drops it, so "/c" and "c" both have an empty directory
  // and differ only in the first form.
  const Case cases[] = {
      {"/a/b/c", "/a/b/", "/a/b", "c"}, {"c", "", "", "c"}, {"/c", "/", "", "c"},
      {"a/b/", "a/b/", "a/b", ""},      {"", "", "", ""},   {"./x.rux", "./", ".", "x.rux"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char *volume, *splitDir, *splitBase, *dir, *base;
    File_SplitName(c.path, &volume, &splitDir, &splitBase);
    EXPECT_EQ(Take(volume), "");
    EXPECT_EQ(Take(splitDir), c.splitDir);
    EXPECT_EQ(Take(splitBase), c.base);
    File_GetPathName(c.path, &dir, &base);
    EXPECT_EQ(Take(dir), c.dir);
    EXPECT_EQ(Take(base), c.base);
  }
  File_GetPathName("/a/b", nullptr, nullptr); // the outs may be left out

  struct Ext {
    const char *path, *expected;
  };
  // An extension is replaced only when it is in the list passed below; otherwise the new one is
  // appended. "disk.cfg" loses ".cfg" and becomes "disk.nvram", while "disk.dat" becomes
  // "disk.dat.nvram".
  const Ext exts[] = {{"disk.cfg", "disk.nvram"},
                      {"disk.dat", "disk.dat.nvram"},
                      {"/d/vm.rux", "/d/vm.nvram"},
                      {"noext", "noext.nvram"},
                      {"disk.CFG", "disk.CFG.nvram"}}; // exact compare
  for (const Ext &e : exts) {
    SCOPED_TRACE(e.path);
    // The 2 matches the number of extensions that follow it and has to change with them.
    EXPECT_EQ(Take(File_ReplaceExtension(e.path, ".nvram", 2, ".cfg", ".rux")), e.expected);
  }
  EXPECT_TRUE(File_IsFullPath("/x"));
  EXPECT_FALSE(File_IsFullPath("x"));
  EXPECT_FALSE(File_IsFullPath(""));
}

TEST_F(FileTest, FullPathAndCurrentDirectory) {
  ASSERT_EQ(mkdir(Path("x").c_str(), 0755), 0);
  // This directory must exist, because realpath resolves existing paths only. From inside x,
  // "../y" is joined to base + "/x/../y" and then resolved to base + "/y"; with "nothere" in the
  // path realpath fails and the joined text is returned as it is.
  ASSERT_EQ(mkdir(Path("y").c_str(), 0755), 0);
  char old[PATH_MAX];
  // The working directory belongs to the whole process and x is deleted in TearDown, so the old
  // one is saved here and restored at the end for the tests that follow.
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(Path("x").c_str()), 0);
  char real[PATH_MAX];
  // getcwd reports a path without symbolic links, so the expected base is resolved as well;
  // otherwise the comparison would fail where /tmp is itself a link.
  ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
  std::string base = real;
  struct Case {
    const char *path;
    std::string expected;
  };
  const Case cases[] = {
      {"/x/../y", "/x/../y"},                           // full paths stay as they are
      {"../y", base + "/y"},                            // relative ones are resolved
      {"../nothere/../y", base + "/x/../nothere/../y"}, // unresolvable: joined only
      {"", base + "/x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Take(File_FullPath(c.path)), c.expected);
  }
  EXPECT_EQ(Take(File_FullPath(nullptr)), base + "/x");
  EXPECT_EQ(Take(File_Cwd(nullptr)), base + "/x");
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(FileTest, TestsOfExistenceAndType) {
  WriteFile(Path("f"), "12345");
  ASSERT_EQ(symlink(Path("f").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(link(Path("f").c_str(), Path("hard").c_str()), 0);
  // Same contents as f but a different inode, which shows that File_IsSameFile compares identity
  // and not data. The hard link and the symbolic link both lead stat to f's own inode.
  WriteFile(Path("copy"), "12345");
  EXPECT_TRUE(File_Exists(Path("f").c_str()));
  EXPECT_FALSE(File_Exists(Path("missing").c_str()));
  EXPECT_TRUE(File_IsFile(Path("link").c_str()));
  EXPECT_FALSE(File_IsFile(dir_.c_str()));
  EXPECT_TRUE(File_IsDirectory(dir_.c_str()));
  EXPECT_EQ(File_GetFileType(Path("f").c_str()), S_IFREG);
  EXPECT_EQ(File_GetFileType(Path("missing").c_str()), 0);
  EXPECT_TRUE(File_IsSameFile(Path("f").c_str(), Path("hard").c_str()));
  EXPECT_TRUE(File_IsSameFile(Path("f").c_str(), Path("link").c_str()));
  EXPECT_FALSE(File_IsSameFile(Path("f").c_str(), Path("copy").c_str()));
  EXPECT_FALSE(File_IsSameFile(Path("f").c_str(), Path("missing").c_str()));
  EXPECT_EQ(File_GetSizeByName(Path("f").c_str()), 5);
  EXPECT_EQ(File_GetSizeAlias(Path("missing").c_str()), -1);

  // Element 0 is the access time and element 1 the modification time. Fixing the latter gives the
  // two checks below a known value.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("f").c_str(), times, 0), 0);
  EXPECT_EQ(File_GetModTime(Path("f").c_str()), 1000000000);
  time_t t = 1000000000;
  char expected[64];
  ctime_r(&t, expected);
  // ctime_r ends its text with a newline, which the expected string must not have.
  expected[strlen(expected) - 1] = '\0';
  EXPECT_EQ(Take(File_GetModTimeString(Path("f").c_str())), expected);
  EXPECT_EQ(File_GetModTimeString(Path("missing").c_str()), nullptr);
}

TEST_F(FileTest, SearchPathLookup) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("abs").c_str(), 0755), 0);
  WriteFile(Path("here.txt"), "");
  WriteFile(Path("sub/in-sub.txt"), "");
  WriteFile(Path("abs/in-abs.txt"), "");
  // Covers three kinds of entry: "sub" is taken relative to the directory passed as the third
  // argument, the second entry is a full path, and "." stands for the passed directory itself.
  std::string search = "sub;" + Path("abs") + ";.";
  struct Case {
    const char *file;
    const char *found; // below dir_, or nullptr
  };
  // The third case names directories that do not exist, x/y, and is still found in abs: the search
  // goes by the last part of the name.
  const Case cases[] = {
      {"here.txt", "here.txt"},
      {"in-sub.txt", "sub/in-sub.txt"},
      {"x/y/in-abs.txt", "abs/in-abs.txt"},
      {"nowhere.txt", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    char *result = nullptr;
    EXPECT_EQ(File_FindFileInSearchPath(c.file, search.c_str(), dir_.c_str(), &result),
              c.found != nullptr);
    if (c.found != nullptr) {
      EXPECT_EQ(Take(result), Path(c.found));
    }
  }
  // A full path to an existing file is found even with an empty search list and a useless start
  // directory, and the result pointer may be null.
  EXPECT_TRUE(File_FindFileInSearchPath(Path("here.txt").c_str(), "", "/nonexistent", nullptr));
}

TEST_F(FileTest, TemporaryFilesAreNumberedAndPrivate) {
  // Occupies numbers 0 and 1, so the next free name with this prefix is tmp2.
  WriteFile(Path("tmp0"), "");
  WriteFile(Path("tmp1"), "");
  char *name = nullptr;
  int fd = File_MakeTempEx(dir_.c_str(), "tmp", &name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Take(name), Path("tmp2"));
  EXPECT_EQ(Mode(Path("tmp2")), 0600u);
  close(fd);

  fd = File_MakeTemp(Path("log").c_str(), &name); // a full path: its directory and prefix
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Take(name), Path("log0"));
  close(fd);

  EXPECT_EQ(File_MakeTempEx(Path("nodir").c_str(), "tmp", &name), -1);
  // name still held the pointer from the call before, so this shows that a failure overwrites it
  // with null rather than leaving a stale value.
  EXPECT_EQ(name, nullptr);
  EXPECT_NE(strstr(Msg_GetMessages(), "Failed to create temporary file"), nullptr);
}

TEST_F(FileTest, TemporaryDirectoryPreferenceAndEnvironment) {
  // Copied into a string because the pointer from getenv may not outlive the setenv and unsetenv
  // calls below. The separate flag tells an unset variable from an empty one.
  std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  bool hadTmpdir = getenv("TMPDIR") != nullptr;
  setenv("TMPDIR", shm_.c_str(), 1);
  Preference_SetString(dir_.c_str(), "tmpDirectory");
  // With TRUE the preference comes before TMPDIR; with FALSE the preference is passed over and
  // TMPDIR decides.
  EXPECT_EQ(Take(File_GetTmpDir(TRUE)), dir_);
  EXPECT_EQ(Take(File_GetTmpDir(FALSE)), shm_);
  Preference_SetString(Path("missing").c_str(), "tmpDirectory"); // not usable: skipped
  EXPECT_EQ(Take(File_GetTmpDir(TRUE)), shm_);
  Preference_SetString(nullptr, "tmpDirectory");
  unsetenv("TMPDIR");
  EXPECT_EQ(Take(File_GetTmpDir(TRUE)), "/tmp");
  char *name;
  int fd = File_MakeTemp("h6probe", &name);
  ASSERT_GE(fd, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test. The number after
  // the prefix is left open because other files in the shared /tmp may have taken the first ones.
  EXPECT_EQ(std::string(name).rfind("/tmp/h6probe", 0), 0u);
  close(fd);
  unlink(name);
  free(name);
  if (hadTmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  }
}

TEST_F(FileTest, CopyNeverTruncatesADestinationInPlace) {
  std::string src = Path("src"), dst = Path("dst");
  WriteFile(src, "new contents");
  EXPECT_TRUE(File_CopyFromNameToName(src.c_str(), dst.c_str(), FILE_PROMPT_CANCEL));
  EXPECT_EQ(ReadFile(dst), "new contents");

  WriteFile(dst, "old contents");
  ASSERT_EQ(chmod(dst.c_str(), 0640), 0);
  // The old and the new file exist side by side until the rename, so their inode numbers cannot
  // coincide; writing into the old file would leave this number unchanged.
  ino_t before = Inode(dst);
  struct Case {
    int prompt;
    Bool ok;
    const char *after;
  };
  // The order matters: the two refusing cases expect the old contents, so the overwriting case has
  // to come last.
  const Case cases[] = {
      {FILE_PROMPT_CANCEL, FALSE, "old contents"},
      {FILE_PROMPT_RETRY, FALSE, "old contents"}, // one more attempt, then it gives up
      {FILE_PROMPT_OVERWRITE, TRUE, "new contents"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.prompt);
    Msg_Reset(FALSE);
    EXPECT_EQ(File_CopyFromNameToName(src.c_str(), dst.c_str(), c.prompt), c.ok);
    EXPECT_EQ(ReadFile(dst), c.after);
    EXPECT_FALSE(Msg_Present()); // giving up on an existing file is no error
  }
  // The new contents came in through a new file renamed into place, which kept
  // the old one's permission bits.
  EXPECT_NE(Inode(dst), before);
  EXPECT_EQ(Mode(dst), 0640u);

  EXPECT_FALSE(File_CopyFromNameToName(Path("missing").c_str(), dst.c_str(), 1));
  EXPECT_NE(strstr(Msg_GetMessages(), "for read access"), nullptr);
  Msg_Reset(FALSE);
  // Here the source can be read but the destination's folder is missing, so the failure comes from
  // creating the file and carries a different message from the one above.
  EXPECT_FALSE(File_CopyFromNameToName(src.c_str(), Path("nodir/x").c_str(), 1));
  EXPECT_NE(strstr(Msg_GetMessages(), "Unable to create a new"), nullptr);
}

TEST_F(FileTest, CopyAsksWhenTheDestinationExists) {
  std::string src = Path("src"), dst = Path("dst");
  WriteFile(src, "new");
  WriteFile(dst, "old");
  // In a child: the question callback answers Retry once, then Overwrite.
  testChild::Child c = testChild::Child::Start([&](int report, int) {
    // Static, so the lambda below can count its calls without capturing anything.
    static int asked = 0;
    MsgCallbacks cb = {};
    cb.question = [](int, const char *const *buttons, const char *text, const char *) -> int {
      asked++;
      // The button list ends with a null pointer, so a null at index 3 means at most three
      // buttons. An unexpected question is answered with Cancel, which makes the copy fail and the
      // child exit with 1.
      bool ok = strstr(text, "already exists") != nullptr && buttons[3] == nullptr;
      return ok ? (asked == 1 ? FILE_PROMPT_RETRY : FILE_PROMPT_OVERWRITE) : FILE_PROMPT_CANCEL;
    };
    Msg_SetCallbacks(&cb);
    Bool ok = File_CopyFromNameToName(src.c_str(), dst.c_str(), FILE_PROMPT_ASK);
    testChild::Report(report, std::to_string(asked));
    return ok ? 0 : 1;
  });
  std::string asked;
  ASSERT_TRUE(c.ReadLine(&asked));
  // Retry looks at the destination again, finds it still there and asks a second time; Overwrite
  // then ends the exchange, so two questions are expected.
  EXPECT_EQ(asked, "2");
  EXPECT_EQ(c.Finish(), 0);
  EXPECT_EQ(ReadFile(dst), "new");
}

TEST_F(FileTest, MoveWithinAndAcrossFileSystems) {
  struct Case {
    std::string from, to;
  };
  const Case cases[] = {
      {Path("a"), Path("b")},          // rename
      {shm_ + "/c", Path("c")},        // tmpfs to disk: copy, then remove the source
      {shm_ + "/d", Path("existing")}, // across, over an existing file
  };
  WriteFile(Path("existing"), "old");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    WriteFile(c.from, "moved " + c.from);
    // An uncommon mode and an old fixed time: a newly created copy would have neither by chance,
    // so the checks below show that both were carried over from the source, even onto an existing
    // destination.
    ASSERT_EQ(chmod(c.from.c_str(), 0751), 0);
    struct timespec times[2] = {{1200000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, c.from.c_str(), times, 0), 0);
    EXPECT_TRUE(File_Move(c.from.c_str(), c.to.c_str()));
    EXPECT_FALSE(Exists(c.from));
    EXPECT_EQ(ReadFile(c.to), "moved " + c.from);
    EXPECT_EQ(Mode(c.to), 0751u);
    EXPECT_EQ(File_GetModTime(c.to.c_str()), 1200000000);
  }
  // A link moves as a link.
  WriteFile(shm_ + "/target", "t");
  // The link text is relative, so after the move it names nothing in the new folder. It must still
  // be carried over unchanged, and the file it pointed at must stay where it was.
  ASSERT_EQ(symlink("target", (shm_ + "/ln").c_str()), 0);
  EXPECT_TRUE(File_Move((shm_ + "/ln").c_str(), Path("ln").c_str()));
  char buf[64] = {0};
  // readlink adds no terminator; the zeroed buffer with one byte held back supplies it. The 6 is
  // the length of "target".
  EXPECT_EQ(readlink(Path("ln").c_str(), buf, sizeof buf - 1), 6);
  EXPECT_STREQ(buf, "target");
  EXPECT_TRUE(Exists(shm_ + "/target"));
}

TEST_F(FileTest, FailedMovesLeaveBothSidesAlone) {
  ASSERT_EQ(mkdir(Path("full").c_str(), 0755), 0);
  WriteFile(Path("full/inside"), "keep");
  WriteFile(Path("src"), "source");
  WriteFile(shm_ + "/src", "source");
  struct Case {
    std::string from, to;
  };
  const Case cases[] = {
      {Path("src"), Path("full")},          // not EXDEV: no copy is tried
      {shm_ + "/src", Path("full")},        // across, onto a directory
      {shm_ + "/src", Path("nodir/x")},     // across, into a missing directory
      {Path("missing"), shm_ + "/missing"}, // nothing to move
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_FALSE(File_Move(c.from.c_str(), c.to.c_str()));
    // The last case has no source to begin with, so its contents are read only when the file is
    // there.
    if (Exists(c.from)) {
      EXPECT_EQ(ReadFile(c.from), "source");
    }
  }
  EXPECT_EQ(ReadFile(Path("full/inside")), "keep");
  EXPECT_FALSE(Exists(Path("nodir")));
  // No temporary file was left behind in the destination folder.
  std::set<std::string> names;
  DIR *d = opendir(dir_.c_str());
  while (struct dirent *e = readdir(d)) {
    names.insert(e->d_name);
  }
  closedir(d);
  // The raw listing includes hidden names, so a leftover temporary file beginning with a dot would
  // make the sets differ.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "full", "src"}));
}

TEST_F(FileTest, MoveFailingMidCopyKeepsTheDestination) {
  WriteFile(shm_ + "/src", std::string(100000, 'n'));
  WriteFile(Path("dst"), "old");
  // A file size limit makes the copy across file systems fail part-way.
  testChild::Child c = testChild::Child::Start([&](int, int) {
    // Going over the file size limit raises SIGXFSZ, which kills the process by default. Ignored,
    // it lets write fail with EFBIG, the error the move is expected to report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is 1000 bytes against a source of 100000, so the copy stops part-way. It is set in
    // the child because it binds the whole process and an unprivileged one cannot raise its hard
    // limit again.
    struct rlimit limit = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 2;
    }
    Bool ok = File_Move((shm_ + "/src").c_str(), Path("dst").c_str());
    // errno is tested before Msg_GetMessages is called, so that call cannot disturb it. Exit
    // status 1 means a wrong result, while the 2 above means the limit could not be set.
    return !ok && errno == EFBIG && strstr(Msg_GetMessages(), "Write error") != nullptr ? 0 : 1;
  });
  EXPECT_EQ(c.Finish(), 0);
  EXPECT_EQ(ReadFile(Path("dst")), "old");
  EXPECT_EQ(ReadFile(shm_ + "/src").size(), 100000u);
  char **names = nullptr;
  // File_ListDirectory leaves out "." and ".." but counts other hidden names, so a result of 1
  // means that dst stands alone.
  ASSERT_EQ(File_ListDirectory(dir_.c_str(), &names), 1) << "a temporary file was left behind";
  EXPECT_EQ(Take(names[0]), "dst");
  free(names);
}

TEST_F(FileTest, MoveAndReplaceOntoALinkReplaceTheLinkItself) {
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0755), 0);
  // Kept in a subdirectory so that the final listing of the top directory should contain nothing
  // but "elsewhere".
  const std::string target = Path("elsewhere/precious");
  struct Case {
    const char *label;
    bool replace;     // File_Replace instead of File_Move
    std::string from; // on disk or on tmpfs
  };
  const Case cases[] = {
      {"move within", false, Path("src")},
      {"move across", false, shm_ + "/src"},
      {"replace within", true, Path("src")},
      {"replace across", true, shm_ + "/src"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(target, "keep");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    std::string link = Path("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    WriteFile(c.from, "new");
    // 0604 differs from the target's 0640, so the resulting mode tells whose bits were used.
    // File_Replace reads the old name through the link with stat and therefore takes 0640.
    ASSERT_EQ(chmod(c.from.c_str(), 0604), 0);
    // The arguments run in opposite orders: File_Replace takes the name to be replaced first,
    // File_Move the source first.
    EXPECT_TRUE(c.replace ? File_Replace(link.c_str(), c.from.c_str())
                          : File_Move(c.from.c_str(), link.c_str()));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(link), "new");
    // A move keeps the moved file's bits; a replacement takes the replaced file's.
    EXPECT_EQ(Mode(link), c.replace ? 0640u : 0604u);
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_FALSE(Exists(c.from));
    // Frees the name for the next round, where symlink would otherwise fail with EEXIST.
    ASSERT_EQ(unlink(link.c_str()), 0);
  }
  char **names = nullptr;
  ASSERT_EQ(File_ListDirectory(dir_.c_str(), &names), 1) << "a temporary file was left behind";
  EXPECT_EQ(Take(names[0]), "elsewhere");
  free(names);
}

TEST_F(FileTest, MoveReportsASourceThatCannotBeRemoved) {
  // This branch runs in the unprivileged child, after the parent's setup further down. The
  // variable holds two directories joined by a colon: "/dev/shm/fileA:/tmp/fileB/nobody" gives
  // "/dev/shm/fileA/src" and "/tmp/fileB/nobody/dst".
  if (testChild::IsNobodyChild()) {
    std::string dirs = getenv(testChild::ChildVar());
    std::string from = dirs.substr(0, dirs.find(':')) + "/src";
    std::string to = dirs.substr(dirs.find(':') + 1) + "/dst";
    errno = 0;
    EXPECT_FALSE(File_Move(from.c_str(), to.c_str()));
    // Removing a name needs write permission on its folder, not on the file. The copy has
    // succeeded by then, so both files exist and the move still returns FALSE.
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(ReadFile(to), "source"); // the copy is complete
    EXPECT_EQ(ReadFile(from), "source");
    EXPECT_NE(strstr(Msg_GetMessages(), "could not be removed"), nullptr);
    return;
  }
  // The source lies in root's folder on tmpfs, the destination in nobody's on disk.
  WriteFile(shm_ + "/src", "source");
  // 0755 lets the other user enter the folder and read the source but not remove names from it,
  // which is the failure wanted. The same mode on dir_ below lets that user reach its own
  // subfolder.
  ASSERT_EQ(chmod(shm_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((shm_ + "/src").c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("nobody").c_str(), 0700), 0);
  ASSERT_EQ(chown(Path("nobody").c_str(), kNobody, kNobody), 0);
  std::string output;
  EXPECT_EQ(testChild::RunCurrentTestAsNobody(shm_ + ":" + Path("nobody"), &output), 0) << output;
}

TEST_F(FileTest, ReplaceRenamesTheNewFileIntoPlace) {
  std::string old = Path("old"), repl = Path("new");
  WriteFile(old, "old");
  ASSERT_EQ(chmod(old.c_str(), 0604), 0);
  WriteFile(repl, "replacement");
  ino_t newInode = Inode(repl);
  EXPECT_TRUE(File_Replace(old.c_str(), repl.c_str()));
  EXPECT_EQ(ReadFile(old), "replacement");
  // An unchanged inode number shows that the new file itself was renamed and not copied.
  EXPECT_EQ(Inode(old), newInode);
  EXPECT_EQ(Mode(old), 0604u);
  EXPECT_FALSE(Exists(repl));

  // From another file system the new file is copied in beside the old one.
  WriteFile(shm_ + "/new", "from tmpfs");
  EXPECT_TRUE(File_Replace(old.c_str(), (shm_ + "/new").c_str()));
  EXPECT_EQ(ReadFile(old), "from tmpfs");
  EXPECT_EQ(Mode(old), 0604u);
  EXPECT_FALSE(Exists(shm_ + "/new"));

  // The old file exists, so its mode is copied first, and chmod on the missing new file fails
  // before a rename is tried.
  EXPECT_FALSE(File_Replace(old.c_str(), Path("missing").c_str()));
  EXPECT_EQ(ReadFile(old), "from tmpfs");
  EXPECT_NE(strstr(Msg_GetMessages(), "Failed to duplicate file permissions"), nullptr);
  Msg_Reset(FALSE);
  // With no old file there is no mode to copy, so the chmod is skipped and the rename is the step
  // that fails.
  EXPECT_FALSE(File_Replace(Path("none").c_str(), Path("missing").c_str()));
  EXPECT_NE(strstr(Msg_GetMessages(), "Failed to rename"), nullptr);
}

TEST_F(FileTest, DeletingFollowsNoLinks) {
  std::string outside = Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/precious", "keep");
  std::string tree = Path("tree");
  ASSERT_EQ(system(("mkdir -p '" + tree + "/a/b' && echo x > '" + tree + "/a/b/f'").c_str()), 0);
  // The walk sees this as a link and removes the name without entering the directory behind it.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), (tree + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);

  EXPECT_TRUE(File_DeleteDirectoryTree(tree.c_str()));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep");
  EXPECT_TRUE(File_DeleteDirectoryTree(tree.c_str())); // gone already

  ASSERT_EQ(symlink(outside.c_str(), Path("toplink").c_str()), 0);
  // A link given as the top of the tree is refused altogether: lstat reports a link, not a
  // directory, so nothing is deleted.
  EXPECT_FALSE(File_DeleteDirectoryTree(Path("toplink").c_str()));
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep");

  ASSERT_EQ(symlink((outside + "/precious").c_str(), Path("l").c_str()), 0);
  EXPECT_EQ(File_Unlink(Path("l").c_str()), 0);
  EXPECT_FALSE(Exists(Path("l")));
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep");
  // The name is already gone: plain File_Unlink reports that as -1, while File_UnlinkIfExists
  // treats ENOENT as success.
  EXPECT_EQ(File_Unlink(Path("l").c_str()), -1);
  EXPECT_EQ(File_UnlinkIfExists(Path("l").c_str()), 0);
  EXPECT_EQ(File_UnlinkIfExists(outside.c_str()), -1); // a directory is not unlinked
}

TEST_F(FileTest, DirectoriesAreCreatedListedAndRemoved) {
  mode_t mask = umask(022);
  EXPECT_TRUE(File_CreateDirectory(Path("d").c_str()));
  // The directory is requested with 0777, and the umask 022 leaves 0755.
  EXPECT_EQ(Mode(Path("d")), 0755u);
  umask(mask);
  EXPECT_FALSE(File_CreateDirectory(Path("d").c_str()));
  WriteFile(Path("d/one"), "");
  WriteFile(Path("d/two"), "");
  char **names = nullptr;
  ASSERT_EQ(File_ListDirectory(Path("d").c_str(), &names), 2);
  // Collected in a set because directory order is not defined. The names and the array are
  // separate allocations, so the array is freed on its own afterwards.
  std::set<std::string> got = {Take(names[0]), Take(names[1])};
  free(names);
  EXPECT_EQ(got, (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(File_ListDirectory(Path("missing").c_str(), &names), -1);
  EXPECT_FALSE(File_DeleteEmptyDirectory(Path("d").c_str()));
  unlink(Path("d/one").c_str());
  unlink(Path("d/two").c_str());
  EXPECT_TRUE(File_DeleteEmptyDirectory(Path("d").c_str()));
}

TEST_F(FileTest, OwnerAndModeAreCopied) {
  WriteFile(Path("model"), "");
  WriteFile(Path("target"), "");
  ASSERT_EQ(chown(Path("model").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(Path("model").c_str(), 0640), 0);
  EXPECT_TRUE(File_CopyOwnerAndMode(Path("model").c_str(), Path("target").c_str()));
  struct stat st;
  ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(File_CopyOwnerAndMode(Path("missing").c_str(), Path("target").c_str()));
}

TEST_F(FileTest, WritableDirectoriesForAnUnprivilegedUser) {
  struct Case {
    const char *name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    Bool writable;
  };
  // Exactly one class of bits counts, and it must have both write (2) and search (1). The owner's
  // 0600 gives 6 & 3 = 2 and fails, the group's 0750 gives 5 & 3 = 1 and fails, and 0703 gives
  // others 3 and passes.
  const Case cases[] = {
      {"own", kNobody, 0, 0700, TRUE},   {"ownNoSearch", kNobody, 0, 0600, FALSE},
      {"rootClosed", 0, 0, 0755, FALSE}, {"rootOpen", 0, 0, 0777, TRUE},
      {"group", 0, kNobody, 0770, TRUE}, {"groupRead", 0, kNobody, 0750, FALSE},
      {"othersOnly", 0, 0, 0703, TRUE},
  };
  if (testChild::IsNobodyChild()) {
    std::string base = getenv(testChild::ChildVar());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(File_IsWritableDir((base + "/" + c.name).c_str()), c.writable);
    }
    return;
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const Case &c : cases) {
    ASSERT_EQ(mkdir(Path(c.name).c_str(), c.mode), 0);
    // mkdir takes the umask off the requested mode, so 0777 could arrive as 0755; chmod then sets
    // the exact bits.
    ASSERT_EQ(chmod(Path(c.name).c_str(), c.mode), 0);
    ASSERT_EQ(chown(Path(c.name).c_str(), c.owner, c.group), 0);
    EXPECT_TRUE(File_IsWritableDir(Path(c.name).c_str())); // root may always
  }
  EXPECT_FALSE(File_IsWritableDir(Path("missing").c_str()));
  std::string output;
  EXPECT_EQ(testChild::RunCurrentTestAsNobody(dir_, &output), 0) << output;
}

TEST_F(FileTest, SpaceCapacityAndDeviceAgreeWithTheSystemTools) {
  // The last path is a link into proc, so the mount lookup must resolve it and climb to the mount
  // point before it finds a device.
  const std::string paths[] = {dir_, shm_, "/", "/proc/self"};
  for (const std::string &p : paths) {
    SCOPED_TRACE(p);
    auto dfReading = [&p](long long *avail, long long *size) {
      // -B1 makes df print bytes, the unit the library returns, and tail drops the heading line.
      std::istringstream df(Shell("df -B1 --output=avail,size '" + p + "' | tail -n 1"));
      df >> *avail >> *size;
    };
    // Other processes write meanwhile (a preallocated disk takes gigabytes at
    // once): free space lies between the readings taken before and after it,
    // give or take 64 MB, in one of a few tries.
    const long long slack = 64ll * 1024 * 1024;
    long long before = -1, after = -1, size = -1;
    int64 free = -1;
    bool agreed = false;
    for (int attempt = 0; attempt < 10 && !agreed; attempt++) {
      dfReading(&before, &size);
      free = File_GetFreeSpace(p.c_str());
      dfReading(&after, &size);
      // Free space may rise or fall between the readings, so the smaller and the larger of them
      // form the range, widened by the slack at both ends.
      agreed = free >= std::min(before, after) - slack && free <= std::max(before, after) + slack;
    }
    EXPECT_TRUE(agreed) << free << " against " << before << " and " << after;
    EXPECT_EQ(File_GetCapacity(p.c_str()), size);
    EXPECT_EQ(Take(File_GetMountDevice(p.c_str())),
              Shell("findmnt -n -o SOURCE --target '" + p + "' | tail -n 1"));
  }
  // A path that does not exist yet is answered by its nearest existing parent.
  EXPECT_EQ(File_GetCapacity((shm_ + "/not/yet").c_str()), File_GetCapacity(shm_.c_str()));
  // Unlike the capacity query, the device lookup does not climb from a missing path: it resolves
  // the whole path first and returns null when that fails.
  EXPECT_EQ(File_GetMountDevice((shm_ + "/not/yet").c_str()), nullptr);
  EXPECT_FALSE(File_IsRemote(dir_.c_str()));
  EXPECT_TRUE(File_IsRemote(Path("missing").c_str())); // cannot be examined
}

TEST_F(FileTest, LargeFilesAreProbedWithoutLeavingAFile) {
  for (const std::string &d : {dir_, shm_}) {
    SCOPED_TRACE(d);
    // disk.qdsk need not exist, since the answer depends on its directory. Where the file system
    // type does not settle it, a temporary file is written at an offset of 2 GB and removed again.
    EXPECT_TRUE(File_SupportsLargeFiles((d + "/disk.qdsk").c_str()));
    char **names;
    // An empty directory still yields an allocated array holding just the null terminator, which
    // is why it is freed below.
    EXPECT_EQ(File_ListDirectory(d.c_str(), &names), 0);
    free(names);
  }
}

} // namespace
