/*
 * Checks the wait queues from both sides: a waiter's descriptor must stay quiet until its
 * generation is woken, then become readable. Tests that hold for pipes and FIFOs alike run once
 * per kind through a bool parameter; those about FIFO names, other processes and refused files use
 * named queues only. The fixture gives each test a fresh directory, and queues start at generation
 * 0, whose FIFO is the path plus a bare dot. Several tests rely on that name to plant or look for
 * files.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/sync/syncWaitQ.h"
#include "lib/sync/syncWaitQInt.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"

namespace {

bool Readable(int fd, int timeoutMs = 0) {
  return testChild::WaitReadable(fd, timeoutMs);
}

// lstat looks at the name itself, so even a symbolic link to nothing counts as left behind.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class WaitQTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp creates the directory with mode 0700 for the current user, which SyncWaitQ_Init
    // demands of a named queue.
    ASSERT_TRUE(tmp_.Make("/tmp/qorvex-waitq-XXXXXX"));
    dir_ = tmp_.Dir();
    path_ = dir_ + "/wq";
  }
  void TearDown() override { ASSERT_TRUE(tmp_.Remove()); }
  bool Named() const { return GetParam(); }
  const char *Path() const { return Named() ? path_.c_str() : nullptr; }

  qtest::TempDir tmp_;
  std::string dir_;
  std::string path_;
};

TEST_P(WaitQTest, WakeUpReachesEveryWaiterOfTheGeneration) {
  SyncWaitQ q;
  ASSERT_TRUE(SyncWaitQ_Init(&q, Path()));

  // Nobody waits: the generation stays.
  EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
  // With the waiters flag still 0, the wake-up returns before it advances the generation.
  EXPECT_EQ(SyncWaitQ_Generation(&q), 0u);

  // Both descriptors lead to the same pipe or FIFO. The wake-up writes a single byte that neither
  // side reads, so it keeps both readable.
  int a = SyncWaitQ_Add(&q);
  int b = SyncWaitQ_Add(&q);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_FALSE(Readable(a));
  EXPECT_FALSE(Readable(b));

  EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
  EXPECT_EQ(SyncWaitQ_Generation(&q), 1u);
  EXPECT_TRUE(Readable(a, 5000));
  EXPECT_TRUE(Readable(b, 5000));
  EXPECT_TRUE(SyncWaitQ_Remove(&q, a));
  EXPECT_TRUE(SyncWaitQ_Remove(&q, b));

  // A waiter of the next generation waits for the next wake-up.
  int c = SyncWaitQ_Add(&q);
  ASSERT_GE(c, 0);
  EXPECT_FALSE(Readable(c));
  EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
  EXPECT_TRUE(Readable(c, 5000));
  EXPECT_TRUE(SyncWaitQ_Remove(&q, c));
  EXPECT_EQ(SyncWaitQ_Generation(&q), 2u);

  SyncWaitQ_Destroy(&q);
  // Destroy cleared the initialized field, so Remove returns before close and descriptor 0 stays
  // open.
  EXPECT_FALSE(SyncWaitQ_Remove(&q, 0)); // uninitialised queue
}

TEST_P(WaitQTest, WaiterRacingAWakeUpIsReadyAtOnce) {
  SyncWaitQ q;
  ASSERT_TRUE(SyncWaitQ_Init(&q, Path()));
  // Runs inside Add, once the descriptor for generation 0 is held. The wake-up moves the
  // generation to 1, so Add's second look differs and it returns a fresh pipe that already holds a
  // byte.
  syncWaitQJoinHook = [](SyncWaitQ *queue) {
    syncWaitQJoinHook = nullptr;
    EXPECT_TRUE(SyncWaitQ_WakeUp(queue));
  };
  int fd = SyncWaitQ_Add(&q);
  // Cleared again in case Add returned before reaching the hook; the pointer is global and would
  // fire in a later test.
  syncWaitQJoinHook = nullptr;
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(SyncWaitQ_Generation(&q), 1u);
  EXPECT_TRUE(SyncWaitQ_Remove(&q, fd));
  if (Named()) {
    EXPECT_FALSE(Exists(path_ + ".")); // the raced generation leaves no FIFO
  }
  SyncWaitQ_Destroy(&q);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitQTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "Named" : "Anonymous";
                         });

// Its tests are TEST_F and have no parameter, so they must use path_ directly: Named() and Path()
// call GetParam().
class NamedWaitQTest : public WaitQTest {};

TEST_F(NamedWaitQTest, OneFifoPerGenerationNamedInHex) {
  SyncWaitQ q;
  ASSERT_TRUE(SyncWaitQ_Init(&q, path_.c_str()));
  // Eleven rounds reach generation 10, whose suffix ".a" tells hexadecimal from decimal.
  for (int g = 0; g < 11; g++) {
    int fd = SyncWaitQ_Add(&q);
    ASSERT_GE(fd, 0);
    char name[64];
    snprintf(name, sizeof name, g == 0 ? "." : ".%x", g);
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(lstat((path_ + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
    EXPECT_FALSE(Exists(path_ + name)); // the wake-up removes it
    EXPECT_TRUE(Readable(fd, 5000));
    SyncWaitQ_Remove(&q, fd);
  }
  SyncWaitQ_Destroy(&q);
}

TEST_F(NamedWaitQTest, WakingWithoutAnyFifoSucceeds) {
  SyncWaitQ q;
  ASSERT_TRUE(SyncWaitQ_Init(&q, path_.c_str()));
  // Without the flag WakeUp would return early. With it, the generation advances and the open
  // fails with ENOENT, which counts as success.
  q.waiters = 1; // a waiter that left before opening its FIFO
  EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
  EXPECT_EQ(SyncWaitQ_Generation(&q), 1u);
  SyncWaitQ_Destroy(&q);
}

TEST_F(NamedWaitQTest, WakesAWaiterInAnotherProcess) {
  SyncWaitQ q;
  ASSERT_TRUE(SyncWaitQ_Init(&q, path_.c_str()));
  // The queue itself is plain data: the child builds its own copy from the path.
  testChild::Child child = testChild::Child::Start([&](int report, int) {
    SyncWaitQ mine;
    if (!SyncWaitQ_Init(&mine, path_.c_str())) {
      return 2;
    }
    int fd = SyncWaitQ_Add(&mine);
    if (fd < 0) {
      return 3;
    }
    testChild::Report(report, "joined");
    return testChild::WaitReadable(fd, 10000) ? 0 : 4;
  });
  std::string line;
  // The parent must not wake before the child has its FIFO open: it would find no reader, report
  // success, and leave the child waiting until its timeout.
  ASSERT_TRUE(child.ReadLine(&line));
  EXPECT_EQ(line, "joined");
  q.waiters = 1; // set by the child in its own copy
  EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
  EXPECT_EQ(child.Finish(), 0);
  SyncWaitQ_Destroy(&q);
}

TEST_F(NamedWaitQTest, RefusesForeignOrOpenPlaces) {
  struct Case {
    const char *name;
    std::function<void(const std::string &dir, const std::string &fifo)> plant;
    bool initOk;
  };
  const Case cases[] = {
      {"directory open to others",
       [](const std::string &d, const std::string &) { chmod(d.c_str(), 0755); }, false},
      {"FIFO readable by others",
       [](const std::string &, const std::string &f) {
         // With the umask at 0 the FIFO really gets mode 0644; a umask of 077 would make it 0600,
         // which Add accepts.
         mode_t old = umask(0);
         mkfifo(f.c_str(), 0644);
         umask(old);
       },
       true},
      {"symbolic link in place of the FIFO",
       [](const std::string &d, const std::string &f) {
         // The target is itself a private FIFO, so only the refusal to follow links (O_NOFOLLOW)
         // can make Add fail.
         mkfifo((d + "/elsewhere").c_str(), 0600);
         if (symlink((d + "/elsewhere").c_str(), f.c_str()) != 0) {
           ADD_FAILURE() << "symlink";
         }
       },
       true},
      {"regular file in place of the FIFO",
       [](const std::string &, const std::string &f) {
         // Owner and mode pass here, which leaves the file type as the reason for refusal.
         int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
         close(fd);
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::TempDir tmp;
    ASSERT_TRUE(tmp.Make("/tmp/qorvex-waitq-XXXXXX"));
    std::string dir = tmp.Dir();
    std::string path = dir + "/wq";
    c.plant(dir, path + ".");
    SyncWaitQ q;
    EXPECT_EQ(SyncWaitQ_Init(&q, path.c_str()), c.initOk);
    if (c.initOk) {
      // Init examines only the directory, so a planted file first matters when Add opens
      // generation 0's name.
      EXPECT_EQ(SyncWaitQ_Add(&q), -1);
      SyncWaitQ_Destroy(&q);
    }
    ASSERT_TRUE(tmp.Remove());
  }

  // The 256 x's alone fill the path field and leave no room for the NUL.
  std::string tooLong = dir_ + "/" + std::string(SYNCWAITQ_PATH_SIZE, 'x');
  SyncWaitQ q;
  EXPECT_FALSE(SyncWaitQ_Init(&q, tooLong.c_str()));
}

TEST_F(NamedWaitQTest, RefusesAFifoOfAnotherUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a FIFO away";
  }
  struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(mkfifo((path_ + ".").c_str(), 0600), 0);
  ASSERT_EQ(chown((path_ + ".").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  SyncWaitQ q;
  ASSERT_TRUE(SyncWaitQ_Init(&q, path_.c_str()));
  // Root can open the FIFO despite its mode, so the owner comparison after the open is what
  // refuses it.
  EXPECT_EQ(SyncWaitQ_Add(&q), -1);
  SyncWaitQ_Destroy(&q);
}

} // namespace
