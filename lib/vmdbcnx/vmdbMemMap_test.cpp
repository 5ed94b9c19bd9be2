// Databases in shared memory maps, between real processes: a child creates
// the map and the database, this process attaches, and each sees the other's
// commits on its own poll loop; a connection that the child owns serves this
// process's commits through the owner; the last user removes the file; a map
// left by users that died is made anew; and only private files in private
// directories are used.
#include "lib/vmdb/vmdbMemMap.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/sync/syncMutex.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/vmdbCnxInt.h"
#include "lib/vmdbcnx/vmdbCnxTestInt.h"

namespace {

const uint32 kMapSize = 4u << 20;

uint32 Word(const VmdbSimpleMemMap *map, uint32 offset) {
  return *(const uint32 *)((const uint8 *)map->addr + offset);
}

// A process that opens the map, sets a database up in it (declaring /a/b/ when
// it creates it), optionally mounts a publisher's /vm/#1/ at /rmtDb/#1/, and
// takes orders "set PATH VALUE", "get PATH" and "quit".
class MapUser {
 public:
  bool Start(const std::string &map, uint32 size, const std::string &publisher = "") {
    child_ = testChild::Child::Start(
        [=](int report, int orders) { return Serve(map, size, publisher, report, orders); });
    return child_.pid > 0 && child_.ReadLine(&ready_);
  }
  const std::string &ready() const { return ready_; }

  std::string Ask(const std::string &order) {
    std::string line = order + "\n";
    if (write(child_.toChild, line.data(), line.size()) != (ssize_t)line.size() ||
        !child_.ReadLine(&line)) {
      return "(no answer)";
    }
    return line;
  }
  int Quit() { return child_.Finish(10000); }
  void Kill() { child_.Kill(SIGKILL); }
  ~MapUser() {
    if (child_.pid > 0) {
      child_.Kill(SIGKILL);
    }
  }

 private:
  static int Serve(const std::string &mapName, uint32 size, const std::string &publisher,
                   int report, int orders) {
    VmdbSimpleMemMap *map = nullptr;
    VmdbResult r = Vmdb_AllocSimpleMemMap(mapName.c_str(), size, &map);
    if (r < 0) {
      testChild::Report(report, "map " + std::to_string(r));
      return 1;
    }
    VmdbDb *db = (VmdbDb *)calloc(1, sizeof *db);
    VmdbResult init = Vmdb_InitDbOnMemMap(db, map);
    VmdbTestPoll loop;
    VmdbCtx *ctx = nullptr;
    if (init < 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      testChild::Report(report, "db " + std::to_string(init));
      return 2;
    }
    if (init == 0) {
      VmdbSchemaInfo info;
      memset(&info, 0, sizeof info);
      info.flags = 7;
      Vmdb_DeclareSchema(db, "/a/", &info);
      info.type = VMDB_SCHEMA_STR;
      Vmdb_DeclareSchema(db, "/a/b/", &info);
    }
    VmdbTestUseWait(ctx, &loop);
    Vmdb_PollRegister(ctx, loop.poll());
    char cnx[VMDB_MAX_PATH] = "";
    if (!publisher.empty()) {
      r = VmdbTestSubscribe(db, loop.poll(), publisher, "owner", cnx);
      if (r == 0) {
        r = VmdbMnt_Mount(ctx, cnx, "/vm/#1/", "/rmtDb/#1/", 10000);
      }
      if (r < 0) {
        testChild::Report(report, "mount " + std::to_string(r));
        return 3;
      }
    }
    testChild::Report(report, "ready " + std::to_string(init) + " " + cnx);
    bool quit = false;
    struct Orders {
      int fd;
      int report;
      VmdbCtx *ctx;
      bool *quit;
    } o = {orders, report, ctx, &quit};
    loop.poll()->addCallback(
        loop.poll(), VMDB_POLL_READ,
        [](UPtr data) {
          Orders *o = (Orders *)data;
          std::string line;
          if (!testChild::ReadLine(o->fd, &line, 1000)) {
            *o->quit = true;
            return;
          }
          std::istringstream in(line);
          std::string cmd, path, value;
          in >> cmd >> path;
          std::getline(in >> std::ws, value);
          if (cmd == "set") {
            testChild::Report(o->report,
                              std::to_string(Vmdb_Set(o->ctx, path.c_str(), value.c_str())));
          } else if (cmd == "get") {
            char buf[256] = "";
            Vmdb_Get(o->ctx, path.c_str(), buf, sizeof buf);
            testChild::Report(o->report, buf);
          } else {
            *o->quit = true;
            testChild::Report(o->report, "bye");
          }
        },
        (UPtr)&o, orders);
    while (!quit) {
      loop.RunOnce(10000);
    }
    if (cnx[0] != '\0') {
      VmdbCnx_Destroy(db, cnx);
    }
    loop.RunUntilIdle();
    Vmdb_FreeCtx(ctx);
    loop.RunUntilIdle();
    Vmdb_FreeDb(db);
    free(db);
    Vmdb_FreeSimpleMemMap(map);
    return 0;
  }

  testChild::Child child_;
  std::string ready_;
};

class MemMapTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/vmdbMapXXXXXX"));
    dir_ = tmp_.Dir();
    name_ = dir_ + "/db.map";
  }
  void TearDown() override {
    Detach();
    EXPECT_TRUE(tmp_.Remove());
  }

  // Attaches this process: the map, a database and a context on the loop.
  VmdbResult Attach(uint32 size) {
    VmdbResult r = Vmdb_AllocSimpleMemMap(name_.c_str(), size, &map_);
    if (r < 0) {
      return r;
    }
    db_ = (VmdbDb *)calloc(1, sizeof *db_);
    r = Vmdb_InitDbOnMemMap(db_, map_);
    if (r >= 0 && Vmdb_AllocCtx(db_, &ctx_) == 0) {
      VmdbTestUseWait(ctx_, &loop_);
      Vmdb_SetCtxParam(ctx_, VMDB_P_CALLBACK_FN, (UPtr)&OnChange);
      Vmdb_SetCtxParam(ctx_, VMDB_P_CALLBACK_CTX, (UPtr)this);
      Vmdb_PollRegister(ctx_, loop_.poll());
    }
    return r;
  }

  void Detach() {
    if (ctx_ != nullptr) {
      Vmdb_FreeCtx(ctx_);
      ctx_ = nullptr;
      loop_.RunUntilIdle();
    }
    if (db_ != nullptr) {
      Vmdb_FreeDb(db_);
      free(db_);
      db_ = nullptr;
    }
    Vmdb_FreeSimpleMemMap(map_);
    map_ = nullptr;
  }

  static void OnChange(void *data, void *, VmdbChange *changes) {
    MemMapTest *t = (MemMapTest *)data;
    for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      t->seen_.push_back(std::string(c->path) + "=" + (c->value != nullptr ? c->value : ""));
    }
  }

  bool Saw(const std::string &change) {
    return VmdbTestRunUntil(&loop_, [&] {
      for (const std::string &s : seen_) {
        if (s == change) {
          return true;
        }
      }
      return false;
    });
  }

  std::string Get(const char *path) {
    char buf[256] = "";
    VmdbResult r = Vmdb_Get(ctx_, path, buf, sizeof buf);
    return r < 0 ? "(error " + std::to_string(r) + ")" : buf;
  }

  bool Exists() { return access(name_.c_str(), F_OK) == 0; }

  qtest::TempDir tmp_;
  std::string dir_;
  std::string name_;
  VmdbTestPoll loop_;
  VmdbSimpleMemMap *map_ = nullptr;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  std::vector<std::string> seen_;
};

TEST_F(MemMapTest, OnlyPrivateMapFilesAreUsed) {
  std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/link.map").c_str()), 0);
  int fd = ::open((dir_ + "/shared.map").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0644), 0);
  close(fd);
  fd = ::open((dir_ + "/zeros.map").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  close(fd);

  const struct {
    std::string name;
    uint32 size;
    VmdbResult result;
  } cases[] = {
      {"db.map", kMapSize, VMDB_E_INVALID_ARG},              // no directory
      {name_, VMDB_MEMMAP_MIN_SIZE - 1, VMDB_E_INVALID_ARG}, // too small
      {open + "/db.map", kMapSize, VMDB_E_FAIL},             // directory open to others
      {dir_ + "/link.map", kMapSize, VMDB_E_FAIL},           // a link at the name
      {dir_ + "/shared.map", kMapSize, VMDB_E_FAIL},         // a file others may read
      {dir_ + "/zeros.map", kMapSize, VMDB_E_NOT_FORMATTED}, // not a map
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VmdbSimpleMemMap *map = nullptr;
    EXPECT_EQ(Vmdb_AllocSimpleMemMap(c.name.c_str(), c.size, &map), c.result);
    EXPECT_EQ(map, nullptr);
  }
  EXPECT_EQ(access((dir_ + "/elsewhere").c_str(), F_OK), -1); // nothing made through the link
  EXPECT_EQ(access((open + "/db.map").c_str(), F_OK), -1);

  // A new map: private, with the header of this platform's layout.
  ASSERT_EQ(Attach(kMapSize), 0);
  struct stat st;
  ASSERT_EQ(lstat(name_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Word(map_, 0), 4472u); // the heap starts 8-aligned after the 296-byte lock
  EXPECT_EQ(Word(map_, 4), kMapSize);
  EXPECT_EQ(Word(map_, VMDB_MEMMAP_USERS_OFFSET), 1u);
  EXPECT_NE(Word(map_, VMDB_MEMMAP_DB_OFFSET), 0u);
  EXPECT_STREQ((const char *)map_->addr + 72, dir_.c_str());
  EXPECT_EQ(Vmdb_GetMemMapSize(map_), kMapSize);
  Detach();
  EXPECT_FALSE(Exists());
}

TEST_F(MemMapTest, TwoProcessesShareOneDatabase) {
  MapUser a;
  ASSERT_TRUE(a.Start(name_, kMapSize));
  EXPECT_EQ(a.ready(), "ready 0 ");
  // Attaching takes the size the creator chose, whatever was asked for.
  ASSERT_EQ(Attach(VMDB_MEMMAP_MIN_SIZE), 1);
  EXPECT_EQ(map_->size, kMapSize);
  EXPECT_EQ(Word(map_, VMDB_MEMMAP_USERS_OFFSET), 2u);

  // A's commit runs this process's watch on this process's loop.
  ASSERT_EQ(Vmdb_RegisterCallback(ctx_, "/a/b/", VMDB_CB_CHANGE_LIST, this), 0);
  EXPECT_EQ(a.Ask("set /a/b/ hello"), "0");
  EXPECT_TRUE(Saw("/a/b/=hello"));
  EXPECT_EQ(Get("/a/b/"), "hello");
  EXPECT_EQ(Vmdb_Set(ctx_, "/a/b/", "from B"), 0);
  EXPECT_EQ(a.Ask("get /a/b/"), "from B");

  // Everything in the directory is this user's and private to it.
  DIR *d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") {
      continue;
    }
    SCOPED_TRACE(n);
    struct stat st;
    ASSERT_EQ(lstat((dir_ + "/" + n).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    entries++;
  }
  closedir(d);
  EXPECT_GT(entries, 1); // the map and the named wait queues

  // The file stays while one user is left, and goes with the last.
  EXPECT_EQ(a.Quit(), 0);
  EXPECT_TRUE(Exists());
  EXPECT_EQ(Word(map_, VMDB_MEMMAP_USERS_OFFSET), 1u);
  EXPECT_EQ(Get("/a/b/"), "from B");
  Detach();
  EXPECT_FALSE(Exists());
}

TEST_F(MemMapTest, CommitsUnderAnotherProcessesMountGoThroughItsOwner) {
  VmdbTestPeer publisher;
  std::string socket = dir_ + "/pub.sock";
  ASSERT_TRUE(publisher.Start(socket));
  MapUser a;
  ASSERT_TRUE(a.Start(name_, kMapSize, socket));
  ASSERT_EQ(a.ready().compare(0, 8, "ready 0 "), 0) << a.ready();
  std::string cnx = a.ready().substr(8);
  ASSERT_EQ(Attach(kMapSize), 1);

  // A's mount serves this process too.
  EXPECT_EQ(Get("/rmtDb/#1/name/"), "alpha");
  char served[VMDB_MAX_PATH];
  EXPECT_EQ(VmdbCnx_GetMountCnxPath(db_, "/rmtDb/#1/name/", served), 0);
  EXPECT_EQ(served, cnx);

  // This process has no pipe: its synchronous commit is run by A.
  EXPECT_EQ(Vmdb_Set(ctx_, "/rmtDb/#1/name/", "from B"), 0);
  EXPECT_EQ(publisher.Ask("get /vm/#1/name/"), "from B");
  EXPECT_EQ(Get("/rmtDb/#1/name/"), "from B");
  // A refusal comes back the same way.
  EXPECT_EQ(Vmdb_Set(ctx_, "/rmtDb/#1/state/", "on"), VMDB_E_ACCESS_DENIED);

  // An asynchronous one is queued at A and lands here once answered.
  ASSERT_EQ(Vmdb_RegisterCallback(ctx_, "/rmtDb/#1/name/", VMDB_CB_CHANGE_LIST, this), 0);
  Vmdb_SetCommitMode(db_, 0);
  EXPECT_EQ(Vmdb_Set(ctx_, "/rmtDb/#1/name/", "async B"), 0);
  EXPECT_TRUE(Saw("/rmtDb/#1/name/=async B"));
  Vmdb_SetCommitMode(db_, 1);
  EXPECT_EQ(publisher.Ask("get /vm/#1/name/"), "async B");

  // Destroying it from here hands the teardown to A as well.
  EXPECT_EQ(VmdbCnx_Destroy(db_, cnx.c_str()), 0);
  EXPECT_EQ(VmdbCnx_GetMountCnxPath(db_, "/rmtDb/#1/name/", served), 1);
  // A finishes the teardown on its own loop: its nodes go soon after.
  EXPECT_TRUE(VmdbTestRunUntil(&loop_, [&] {
    return Vmdb_CountNodes(db_, "/rmtDb/#1/", FALSE) == 0 &&
           Vmdb_CountNodes(db_, "/db/connection/", FALSE) == 0;
  }));
  EXPECT_TRUE(publisher.WaitEvent("event connections 0"));

  Detach();
  EXPECT_EQ(a.Quit(), 0);
  EXPECT_EQ(publisher.Quit(), 0);
  EXPECT_FALSE(Exists());
}

TEST_F(MemMapTest, MapOfUsersThatDiedIsMadeAnew) {
  MapUser a;
  ASSERT_TRUE(a.Start(name_, kMapSize));
  EXPECT_EQ(a.Ask("set /a/b/ left behind"), "0");
  a.Kill();
  ASSERT_TRUE(Exists());
  ASSERT_EQ(Attach(2 * kMapSize), 0); // a new database
  EXPECT_EQ(map_->size, 2 * kMapSize);
  EXPECT_EQ(Word(map_, VMDB_MEMMAP_USERS_OFFSET), 1u);
  EXPECT_FALSE(Vmdb_SchemaHasPath(db_, "/a/b/"));
  Detach();
  EXPECT_FALSE(Exists());
}

TEST_F(MemMapTest, DamagedMapsAreRefusedOrMadeAnewSafely) {
  // The image of a sound map with its database, as a crashed user leaves it.
  const uint32 size = 1u << 18;
  ASSERT_EQ(Attach(size), 0);
  std::vector<uint8> image((uint8 *)map_->addr, (uint8 *)map_->addr + size);
  Detach();
  const size_t lock = VMDB_MEMMAP_LOCK_OFFSET;
  const size_t path = lock + offsetof(SyncMutex, wq) + offsetof(SyncWaitQ, path);
  int sentinel = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(sentinel, 0);
  struct stat sentinelStat;
  ASSERT_EQ(fstat(sentinel, &sentinelStat), 0);
  // Still open and still the same file (a closed number is soon reused).
  auto sentinelOpen = [&] {
    struct stat st;
    return fstat(sentinel, &st) == 0 && st.st_ino == sentinelStat.st_ino &&
           st.st_dev == sentinelStat.st_dev;
  };
  auto put32 = [](std::vector<uint8> &m, size_t at, uint32 v) { memcpy(&m[at], &v, 4); };
  struct Case {
    const char *name;
    bool liveUser; // another open file still holds the map
    std::function<void(std::vector<uint8> &)> damage;
    VmdbResult result;
    VmdbResult init = VMDB_S_OK; // of the database, when attached
  };
  uint32 dbOffset;
  memcpy(&dbOffset, &image[VMDB_MEMMAP_DB_OFFSET], 4);
  const Case cases[] = {
      {"sound, in use", true, [](std::vector<uint8> &) {}, VMDB_S_OK, VMDB_S_FALSE},
      {"database header inside another block", true,
       [&](std::vector<uint8> &m) { put32(m, VMDB_MEMMAP_DB_OFFSET, dbOffset + 8); }, VMDB_S_OK,
       VMDB_E_NOT_FORMATTED},
      {"lock word neither free nor held", true,
       [&](std::vector<uint8> &m) { put32(m, lock + offsetof(SyncMutex, unlocked), 7); },
       VMDB_E_NOT_FORMATTED},
      {"lock path elsewhere", true,
       [&](std::vector<uint8> &m) { strcpy((char *)&m[path], "/tmp/memMx.1"); },
       VMDB_E_NOT_FORMATTED},
      {"lock path without its end", true,
       [&](std::vector<uint8> &m) { memset(&m[path], 'x', SYNCWAITQ_PATH_SIZE); },
       VMDB_E_NOT_FORMATTED},
      {"database header past the heap", true,
       [&](std::vector<uint8> &m) { put32(m, VMDB_MEMMAP_DB_OFFSET, size); }, VMDB_S_OK,
       VMDB_E_NOT_FORMATTED},
      {"heap of another size", true,
       [&](std::vector<uint8> &m) { put32(m, VMDB_MEMMAP_HEADER_SIZE, 64); }, VMDB_E_NOT_FORMATTED},
      // Left behind: made anew, and an anonymous lock queue naming this
      // process's descriptor must not close it.
      {"anonymous lock, left behind", false,
       [&](std::vector<uint8> &m) {
         m[path] = '\0';
         uint64 pair = (uint64)(uint32)sentinel << 32 | (uint32)sentinel;
         memcpy(&m[lock + offsetof(SyncMutex, wq) + offsetof(SyncWaitQ, pipe)], &pair, 8);
       },
       VMDB_S_OK},
      {"lock path without its end, left behind", false,
       [&](std::vector<uint8> &m) { memset(&m[path], 'x', size - path); }, VMDB_S_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8> damaged = image;
    c.damage(damaged);
    int fd = ::open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, damaged.data(), damaged.size()), (ssize_t)damaged.size());
    struct flock use = {};
    use.l_type = F_RDLCK;
    use.l_whence = SEEK_SET;
    use.l_start = 1;
    use.l_len = 1;
    if (c.liveUser) {
      ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &use), 0);
    }
    VmdbSimpleMemMap *map = nullptr;
    EXPECT_EQ(Vmdb_AllocSimpleMemMap(name_.c_str(), size, &map), c.result);
    EXPECT_EQ(map != nullptr, c.result == VMDB_S_OK);
    EXPECT_TRUE(sentinelOpen());
    if (map != nullptr) {
      VmdbDb *db = (VmdbDb *)calloc(1, sizeof *db);
      EXPECT_EQ(Vmdb_InitDbOnMemMap(db, map), c.init);
      Vmdb_FreeDb(db);
      free(db);
    }
    Vmdb_FreeSimpleMemMap(map);
    close(fd);
    unlink(name_.c_str());
  }
  close(sentinel);
}

} // namespace
