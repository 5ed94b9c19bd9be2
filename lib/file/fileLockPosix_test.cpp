#include "lib/file/fileLock.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"

namespace {

using qtest::Exists;
using qtest::ReadFile;
using qtest::WriteFile;

std::string LockLine(int pid) {
  char line[16];
  snprintf(line, sizeof line, "%10d\n", pid);
  return line;
}

// The id of a process that existed and is gone (reaped).
int DeadPid() {
  testChild::Child c = testChild::Child::Start([](int, int) { return 0; });
  int pid = c.pid;
  c.Finish();
  return pid;
}

// A child that takes a lock, reports the result and holds on until told to go.
testChild::Child LockingChild(const std::string &path, Bool readOnly) {
  return testChild::Child::Start([=](int report, int orders) {
    testChild::Report(report, std::to_string(FileLock_Lock(path.c_str(), readOnly)));
    testChild::AwaitOrder(orders);
    return 0;
  });
}

class FileLockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/fileLockXXXXXX"));
    path_ = tmp_.Path("disk.qdsk");
    WriteFile(path_, "contents");
  }
  void TearDown() override { ASSERT_TRUE(tmp_.Remove()); }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    DIR *d = opendir(tmp_.Dir().c_str());
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
        names.insert(e->d_name);
      }
    }
    closedir(d);
    return names;
  }
  qtest::TempDir tmp_;
  std::string path_;
};

TEST_F(FileLockTest, ReadersExcludeAWriterUntilTheyDie) {
  testChild::Child a = LockingChild(path_, TRUE);
  std::string result;
  ASSERT_TRUE(a.ReadLine(&result));
  EXPECT_EQ(result, "1");
  testChild::Child b = LockingChild(path_, TRUE);
  ASSERT_TRUE(b.ReadLine(&result));
  EXPECT_EQ(result, "1");

  EXPECT_EQ(ReadFile(path_ + ".READLOCK"), LockLine(a.pid) + LockLine(b.pid));
  EXPECT_FALSE(Exists(path_ + ".WRITELOCK"));
  EXPECT_FALSE(Exists(path_ + ".MULTILOCK"));

  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE), 0); // live readers
  EXPECT_EQ(ReadFile(path_ + ".READLOCK"), LockLine(a.pid) + LockLine(b.pid));

  a.Kill(SIGKILL);
  b.Kill(SIGKILL);
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE), 1);
  EXPECT_FALSE(Exists(path_ + ".READLOCK"));
  EXPECT_EQ(ReadFile(path_ + ".WRITELOCK"), LockLine(getpid()));

  // Another process cannot read now; the writer itself may, without a line.
  testChild::Child c = LockingChild(path_, TRUE);
  ASSERT_TRUE(c.ReadLine(&result));
  EXPECT_EQ(result, "0");
  EXPECT_EQ(c.Finish(), 0);
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE), 1);
  EXPECT_FALSE(Exists(path_ + ".READLOCK"));

  EXPECT_EQ(FileLock_Unlock(path_.c_str(), FALSE), 1);
  EXPECT_EQ(Entries(), std::set<std::string>{"disk.qdsk"});
  EXPECT_EQ(FileLock_Unlock(path_.c_str(), FALSE), 0); // nothing left to drop
}

TEST_F(FileLockTest, AWriterExcludesReadersAndWriters) {
  testChild::Child w = LockingChild(path_, FALSE);
  std::string result;
  ASSERT_TRUE(w.ReadLine(&result));
  EXPECT_EQ(result, "1");
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE), 0);
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE), 0);
  // Not this process's lock to drop.
  EXPECT_EQ(FileLock_Unlock(path_.c_str(), FALSE), 0);
  EXPECT_EQ(ReadFile(path_ + ".WRITELOCK"), LockLine(w.pid));
  EXPECT_EQ(w.Finish(), 0); // exits without unlocking
  EXPECT_EQ(FileLock_Lock(path_.c_str(), TRUE), 1);
  EXPECT_EQ(ReadFile(path_ + ".READLOCK"), LockLine(getpid()));
  EXPECT_FALSE(Exists(path_ + ".WRITELOCK"));
  EXPECT_EQ(FileLock_Unlock(path_.c_str(), TRUE), 1);
}

TEST_F(FileLockTest, UnlockDropsOnlyThisProcessesOwnLine) {
  testChild::Child a = LockingChild(path_, TRUE);
  std::string result;
  ASSERT_TRUE(a.ReadLine(&result));
  ASSERT_EQ(result, "1");
  std::string before = ReadFile(path_ + ".READLOCK");
  EXPECT_EQ(FileLock_Unlock(path_.c_str(), TRUE), 0); // never taken here
  EXPECT_EQ(ReadFile(path_ + ".READLOCK"), before);

  // Two read locks of one process are two lines; each unlock drops one.
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE), 1);
  ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE), 1);
  EXPECT_EQ(ReadFile(path_ + ".READLOCK"),
            LockLine(a.pid) + LockLine(getpid()) + LockLine(getpid()));
  EXPECT_EQ(FileLock_Unlock(path_.c_str(), TRUE), 1);
  EXPECT_EQ(ReadFile(path_ + ".READLOCK"), LockLine(a.pid) + LockLine(getpid()));

  // A dead reader is dropped by the next reader that leaves.
  a.Kill(SIGKILL);
  EXPECT_EQ(FileLock_Unlock(path_.c_str(), TRUE), 1);
  EXPECT_EQ(Entries(), std::set<std::string>{"disk.qdsk"});
}

// A reader list whose last line has no newline: the next reader's line starts a
// line of its own, so its unlock finds it and the other reader stays listed.
TEST_F(FileLockTest, AReaderListWithoutItsLastNewlineKeepsEachLine) {
  testChild::Child a = LockingChild(path_, TRUE);
  std::string result;
  ASSERT_TRUE(a.ReadLine(&result));
  ASSERT_EQ(result, "1");
  struct Case {
    const char *what;
    std::string list;
    std::string kept; // the list after this process's lock and unlock
  };
  std::string other = LockLine(a.pid);
  other.pop_back();
  const Case cases[] = {
      {"a live reader", other, LockLine(a.pid)},
      {"a reader of another host", other + " elsewhere", other + " elsewhere\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path_ + ".READLOCK", c.list);
    ASSERT_EQ(FileLock_Lock(path_.c_str(), TRUE), 1);
    EXPECT_EQ(ReadFile(path_ + ".READLOCK"), c.list + "\n" + LockLine(getpid()));
    EXPECT_EQ(FileLock_Unlock(path_.c_str(), TRUE), 1);
    EXPECT_EQ(ReadFile(path_ + ".READLOCK"), c.kept);
  }
  a.Kill(SIGKILL);
}

TEST_F(FileLockTest, StaleAndCorruptLockFilesAreRemoved) {
  struct Case {
    const char *suffix;
    std::string contents;
    Bool readOnly;
  };
  const Case cases[] = {
      {".WRITELOCK", "not a number\n", FALSE},
      {".WRITELOCK", "", TRUE},
      {".WRITELOCK", LockLine(DeadPid()), FALSE},
      {".WRITELOCK", LockLine(DeadPid()), TRUE},
      {".WRITELOCK", "        -7\n", FALSE},
      {".MULTILOCK", LockLine(DeadPid()), FALSE},
      {".MULTILOCK", "garbage", TRUE},
      {".READLOCK", "junk\n" + LockLine(DeadPid()) + "\n", FALSE},
      // An id beyond int, which would wrap to 1 (always alive).
      {".WRITELOCK", "4294967297\n", FALSE},
      {".READLOCK", "4294967297\n", FALSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.contents);
    WriteFile(path_ + c.suffix, c.contents);
    EXPECT_EQ(FileLock_Lock(path_.c_str(), c.readOnly), 1);
    EXPECT_EQ(ReadFile(path_ + (c.readOnly ? ".READLOCK" : ".WRITELOCK")), LockLine(getpid()));
    EXPECT_FALSE(Exists(path_ + ".MULTILOCK"));
    EXPECT_EQ(FileLock_Unlock(path_.c_str(), c.readOnly), 1);
    EXPECT_EQ(Entries(), std::set<std::string>{"disk.qdsk"});
  }
}

TEST_F(FileLockTest, LockFilesThatAreNotRegularFilesNeverBlock) {
  // A FIFO would block the reader for good and a device would never end. A
  // one-line lock file of that kind is malformed and removed; a reader list of
  // that kind is an error. Each call runs in a child so that a hang fails the
  // case instead of the suite.
  struct Case {
    const char *suffix;
    bool fifo; // else a link to "/dev/zero"
    bool unlock;
    Bool readOnly;
    const char *result;
    std::set<std::string> left; // suffixes beside the locked file afterwards
  };
  const Case cases[] = {
      {".READLOCK", true, false, TRUE, "-1", {".READLOCK"}},
      {".READLOCK", true, false, FALSE, "-1", {".READLOCK"}},
      {".READLOCK", false, false, TRUE, "-1", {".READLOCK"}},
      {".READLOCK", false, false, FALSE, "-1", {".READLOCK"}},
      {".READLOCK", true, true, TRUE, "0", {".READLOCK"}},
      {".WRITELOCK", true, false, FALSE, "1", {".WRITELOCK"}},
      {".WRITELOCK", false, false, TRUE, "1", {".READLOCK"}},
      {".WRITELOCK", true, true, FALSE, "0", {}},
      {".MULTILOCK", false, false, TRUE, "1", {".READLOCK"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.fifo ? " fifo" : " /dev/zero") +
                 (c.unlock ? " unlock" : " lock") + (c.readOnly ? " read" : " write"));
    std::string entry = path_ + c.suffix;
    ASSERT_EQ(c.fifo ? mkfifo(entry.c_str(), 0600) : symlink("/dev/zero", entry.c_str()), 0);
    testChild::Child child = testChild::Child::Start([&](int report, int) {
      int r = c.unlock ? FileLock_Unlock(path_.c_str(), c.readOnly)
                       : FileLock_Lock(path_.c_str(), c.readOnly);
      testChild::Report(report, std::to_string(r));
      return 0;
    });
    std::string result;
    EXPECT_TRUE(child.ReadLine(&result));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(child.Finish(), 0);
    std::set<std::string> left = {"disk.qdsk"};
    for (const std::string &suffix : c.left) {
      left.insert("disk.qdsk" + suffix);
    }
    EXPECT_EQ(Entries(), left);
    for (const std::string &name : Entries()) {
      if (name != "disk.qdsk") {
        unlink(tmp_.Path(name).c_str());
      }
    }
  }
}

TEST_F(FileLockTest, ABusyMultilockMakesTheLockGiveUp) {
  // A live process (this test's parent) holds the multilock for good.
  WriteFile(path_ + ".MULTILOCK", LockLine(getppid()));
  EXPECT_EQ(FileLock_Lock(path_.c_str(), FALSE), -1);
  EXPECT_FALSE(Exists(path_ + ".WRITELOCK"));
  EXPECT_EQ(ReadFile(path_ + ".MULTILOCK"), LockLine(getppid()));
}

TEST_F(FileLockTest, ReadOnlyLocationGrantsReadLocksWithoutFiles) {
  if (testChild::IsNobodyChild()) {
    std::string path = getenv(testChild::ChildVar());
    EXPECT_EQ(FileLock_Lock(path.c_str(), TRUE), 1);
    EXPECT_EQ(FileLock_Unlock(path.c_str(), TRUE), 1);
    EXPECT_EQ(FileLock_Lock(path.c_str(), FALSE), -1);
    return;
  }
  ASSERT_EQ(chmod(tmp_.Dir().c_str(), 0755), 0); // root's: others may read, not write
  std::string output;
  EXPECT_EQ(testChild::RunCurrentTestAsNobody(path_, &output), 0) << output;
  EXPECT_EQ(Entries(), std::set<std::string>{"disk.qdsk"});
}

TEST_F(FileLockTest, RedoFilesOfDeadWritersAreSwept) {
  std::string dead = tmp_.Path("disk.TMPREDO_abcdef");
  std::string alive = tmp_.Path("disk.TMPREDO_ghijkl");
  std::string other = tmp_.Path("disk.TMPREDO_x");
  for (const std::string &p : {dead, alive, other}) {
    WriteFile(p, "redo");
  }
  WriteFile(dead + ".WRITELOCK", LockLine(DeadPid()));
  WriteFile(alive + ".WRITELOCK", LockLine(getppid()));
  WriteFile(other + ".WRITELOCK", LockLine(DeadPid())); // not the redo pattern
  EXPECT_EQ(FileLock_RemoveStaleRedoFiles(tmp_.Dir().c_str()), 1);
  EXPECT_FALSE(Exists(dead));
  EXPECT_FALSE(Exists(dead + ".WRITELOCK"));
  EXPECT_TRUE(Exists(alive));
  EXPECT_TRUE(Exists(alive + ".WRITELOCK"));
  EXPECT_TRUE(Exists(other));
}

} // namespace
