/*
 * Checks file replacement against a real directory: new contents, kept permission bits, the umask,
 * abort, links and error codes. The fixture makes a fresh temporary directory for each test and
 * removes it afterwards, and its entry count shows whether a temporary file was left beside the
 * target. Most tests use the one-call form; the abort test drives begin, write and abort itself so
 * that it can look at the target in between.
 */
#include "lib/file/fileReplace.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/testing/tempDir.h"

namespace {

using qtest::ReadFile;
using qtest::WriteFile;

class FileReplaceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.Make("/tmp/fileReplaceXXXXXX")); }
  void TearDown() override { ASSERT_TRUE(tmp_.Remove()); }
  std::string Path(const char *name) const { return tmp_.Path(name); }
  int Entries() const {
    int n = 0;
    DIR *d = opendir(tmp_.Dir().c_str());
    while (struct dirent *e = readdir(d)) {
      // Adds 1 unless the name is "." or "..", so a hidden temporary name such as ".a.rux.Ab12Cd"
      // is counted too.
      n += e->d_name[0] != '.' || (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."));
    }
    closedir(d);
    return n;
  }
  qtest::TempDir tmp_;
};

TEST_F(FileReplaceTest, ReplacesContentsAndKeepsMode) {
  std::string p = Path("a.rux");
  WriteFile(p, "old contents that are longer\n");
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  // The mode passed, 0666, differs from the old file's 0640, so the check below shows which of
  // them won.
  ASSERT_EQ(File_ReplaceContents(p.c_str(), "new\n", 4, 0666), 0);
  EXPECT_EQ(ReadFile(p), "new\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), 1) << "no temporary file is left behind";
}

TEST_F(FileReplaceTest, NewFileTakesModeUnderUmask) {
  std::string p = Path("new.cfg");
  mode_t old = umask(022);
  // 0666 with the umask bits 022 taken off gives 0644.
  ASSERT_EQ(File_ReplaceContents(p.c_str(), "x", 1, 0666), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FileReplaceTest, AbortKeepsTheOldFile) {
  std::string p = Path("keep");
  WriteFile(p, "good\n");
  FileReplace *r;
  ASSERT_EQ(FileReplace_Begin(p.c_str(), 0600, &r), 0);
  ASSERT_EQ(write(FileReplace_Fd(r), "half", 4), 4);
  EXPECT_EQ(ReadFile(p), "good\n") << "nothing reaches the name before the commit";
  FileReplace_Abort(r);
  EXPECT_EQ(ReadFile(p), "good\n");
  EXPECT_EQ(Entries(), 1);
}

TEST_F(FileReplaceTest, FollowsSymbolicLinks) {
  std::string target = Path("target");
  std::string link = Path("link");
  WriteFile(target, "old\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(File_ReplaceContents(link.c_str(), "new\n", 4, 0644), 0);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(ReadFile(target), "new\n");
}

TEST_F(FileReplaceTest, Failures) {
  EXPECT_EQ(File_ReplaceContents(Path("missing/x").c_str(), "x", 1, 0644), ENOENT);
  EXPECT_EQ(File_ReplaceContents(tmp_.Dir().c_str(), "x", 1, 0644), EISDIR);
  EXPECT_EQ(Entries(), 0);
}

} // namespace
