// The library's start and stop, standalone with real host services and
// embedded on the caller's poll object and database, the small calls, and the
// search for VM configuration files over a tree made here.
#include "apps/lib/quillon/quillonHost.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonAsyncOpInt.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/preference/preferenceLayersInt.h"
#include "lib/ssl/ssl.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/user/poll.h"
#include "lib/user/preference.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

int ThreadCount() {
  int count = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) {
    return -1;
  }
  while (struct dirent *e = readdir(d)) {
    count += e->d_name[0] != '.';
  }
  closedir(d);
  return count;
}

// A home and a host defaults file of the test's own, so the preferences the
// start loads and the stop saves stay in the temporary folder.
class QuillonHostTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/quillonHostXXXXXX"));
    mkdir(dir_.Path("home").c_str(), 0755);
    mkdir(dir_.Path("lib").c_str(), 0755);
    home_ = std::make_unique<qtest::ScopedEnv>("HOME", dir_.Path("home").c_str());
    qtest::WriteFile(dir_.Path("config"), "libdir = \"" + dir_.Path("lib") + "\"\n");
    PreferenceInt_SetHostFile(dir_.Path("config").c_str());
  }
  void TearDown() override {
    PreferenceInt_SetHostFile(NULL);
    EXPECT_EQ(QuillonHost_GetCurrent(), nullptr);
    EXPECT_EQ(QuillonHandleInt_LiveCount(), 0);
  }
  qtest::TempDir dir_;
  std::unique_ptr<qtest::ScopedEnv> home_;
};

TEST_F(QuillonHostTest, StandaloneStartsHostServicesAndWorkersAndStopsThemAgain) {
  int before = ThreadCount();
  QuillonHandle host = 0;
  ASSERT_EQ(Quillon_InitEx(0, nullptr, nullptr, 2, &host), QUILLON_OK);
  ASSERT_NE(host, 0);
  EXPECT_EQ(QuillonHandle_GetType(host), QUILLON_HANDLETYPE_HOST);
  EXPECT_EQ(ThreadCount(), before + 2);
  EXPECT_EQ(QuillonAsyncOpInt_WorkerCount(), 2);

  // The library's database holds the host's node.
  QuillonHost *rec = QuillonHost_GetCurrent();
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(rec->vmhs, nullptr);
  char hostPath[VMDB_MAX_PATH];
  ASSERT_EQ(VMHS_GetLocalHostPath(rec->vmhs, hostPath), 0);
  EXPECT_EQ(VmdbTestRead(rec->ctx, (std::string(hostPath) + "setup/libdirPath/").c_str()),
            "/usr/lib/qorvex");

  // The Host handle is shared, with the first start's flags.
  int32 refs = QuillonHandle_GetRefCount(host);
  QuillonHandle again = Quillon_GetHostHandle();
  EXPECT_EQ(again, host);
  EXPECT_EQ(QuillonHandle_GetRefCount(host), refs + 1);
  QuillonHandle second = 0;
  EXPECT_EQ(Quillon_InitEx(QUILLON_INIT_EMBEDDED | QUILLON_INIT_NO_HOST_SERVICES, nullptr, nullptr,
                           0, &second),
            QUILLON_OK);
  EXPECT_EQ(second, host);
  EXPECT_EQ(QuillonLib_GetInitFlags(), 0u);
  EXPECT_FALSE(QuillonLib_IsEmbedded());
  Quillon_ReleaseHandle(again);
  Quillon_ReleaseHandle(second);

  Quillon_SetProgramPath("/opt/q/bin/kandor");
  Quillon_SetProgramPath("/opt/r/bin/kandor");
  EXPECT_STREQ(QuillonHost_GetProgramPath(), "/opt/r/bin/kandor");

  Quillon_Exit(host);
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(QuillonAsyncOpInt_WorkerCount(), 0);
  EXPECT_FALSE(QuillonAsyncOp_IsStarted());
  EXPECT_EQ(Quillon_GetHostHandle(), 0);
  EXPECT_FALSE(SSLSock_IsInitialized());
  EXPECT_FALSE(Poll_IsInitialized());

  // A second start after the stop is a whole new one.
  ASSERT_EQ(Quillon_Init(0, &host), QUILLON_OK);
  EXPECT_EQ(QuillonAsyncOpInt_WorkerCount(), 1);
  Quillon_Exit(host);
}

TEST_F(QuillonHostTest, StandaloneStartsWithTheLibraryFolderEmpty) {
  // The library folder of the host defaults is the test's empty "lib".
  DIR *d = opendir(dir_.Path("lib").c_str());
  ASSERT_NE(d, nullptr);
  closedir(d);
  QuillonHandle host = 0;
  ASSERT_EQ(Quillon_Init(0, &host), QUILLON_OK);
  Quillon_Exit(host);
}

// What the embedded test's operation saw.
bool opRan;
void StartAndFinish(QuillonAsyncOp *op) {
  opRan = true;
  QuillonAsyncOp_Finish(QUILLON_OK, op);
}

TEST_F(QuillonHostTest, EmbeddedRunsOnTheCallersLoopAndLeavesTheCallersStateAlone) {
  // The caller's own process set-up, kept across the library's start and stop.
  Preference_Init();
  Preference_SetString("kept", "test.quillon.embedded");
  SSLSock_Init(NULL, "/usr/lib/qorvex", "libdir");

  VmdbTestPoll loop;
  VmdbDb *db = nullptr;
  ASSERT_EQ(Vmdb_AllocDb(&db), 0);
  int before = ThreadCount();
  QuillonHandle host = 0;
  ASSERT_EQ(Quillon_InitEx(QUILLON_INIT_EMBEDDED | QUILLON_INIT_NO_HOST_SERVICES, loop.poll(), db,
                           4, &host),
            QUILLON_OK);
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(QuillonAsyncOpInt_WorkerCount(), 0);
  EXPECT_TRUE(QuillonLib_IsEmbedded());
  EXPECT_EQ(QuillonHost_GetCurrent()->vmhs, nullptr);
  EXPECT_FALSE(Vmdb_SchemaHasPath(db, "/host2/"));
  EXPECT_GT(loop.poll()->refCount, 1);

  QuillonHandle job = 0;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  opRan = false;
  QuillonAsyncOp_Queue(QuillonAsyncOp_Alloc(QUILLON_OP_DEFERRED, StartAndFinish,
                                            QuillonAsyncOp_StandardCompletion, 0, job));
  EXPECT_TRUE(opRan);
  Bool complete = FALSE;
  EXPECT_EQ(QuillonJob_IsComplete(job, &complete), QUILLON_OK);
  EXPECT_TRUE(complete);
  Quillon_ReleaseHandle(job);

  Quillon_Exit(host);
  EXPECT_FALSE(QuillonLib_IsEmbedded());
  EXPECT_EQ(loop.poll()->refCount, 1); // the library let go of its reference
  char *kept = Preference_GetString(NULL, "test.quillon.embedded");
  EXPECT_STREQ(kept, "kept");
  free(kept);
  EXPECT_TRUE(SSLSock_IsInitialized());
  EXPECT_EQ(Vmdb_ReleaseDb(db), 0);

  SSLWrap_FreeCertPaths();
  Preference_Exit();
}

TEST_F(QuillonHostTest, EmbeddedWithoutAPollObjectFailsAndUndoesItsSteps) {
  QuillonHandle host = 7;
  EXPECT_EQ(Quillon_InitEx(QUILLON_INIT_EMBEDDED | QUILLON_INIT_NO_HOST_SERVICES, nullptr, nullptr,
                           0, &host),
            QUILLON_OUT_OF_MEMORY);
  EXPECT_EQ(host, 0);
  EXPECT_EQ(Quillon_GetHostHandle(), 0);
  EXPECT_EQ(QuillonLib_GetInitFlags(), 0u);
  // And the next start is whole.
  VmdbTestPoll loop;
  ASSERT_EQ(Quillon_InitEx(QUILLON_INIT_EMBEDDED | QUILLON_INIT_NO_HOST_SERVICES, loop.poll(),
                           nullptr, 0, &host),
            QUILLON_OK);
  Quillon_Exit(host);
  EXPECT_EQ(loop.poll()->refCount, 1);
  EXPECT_EQ(Quillon_InitEx(0, nullptr, nullptr, 0, nullptr), QUILLON_INVALID_ARG);
}

// A start that fails late, at host services on a database whose host tree
// has the wrong shape, undoes every step it took: the console loop, the TLS
// layer, the disk library and the handle table are as before, the caller's
// database has its reference back, and the next start is whole.
TEST_F(QuillonHostTest, AStartThatFailsUndoesEveryStep) {
  VmdbScript s;
  ASSERT_EQ(s.Run("decl /host2/ str\n").find("=> -"), std::string::npos);
  int32 refs = Vmdb_AddRefDb(s.db());
  Vmdb_ReleaseDb(s.db());
  int before = ThreadCount();
  QuillonHandle host = 7;
  EXPECT_EQ(Quillon_InitEx(0, nullptr, s.db(), 1, &host), QUILLON_VMDB_ERROR);
  EXPECT_EQ(host, 0);
  EXPECT_EQ(Quillon_GetHostHandle(), 0);
  EXPECT_FALSE(Poll_IsInitialized());
  EXPECT_FALSE(SSLSock_IsInitialized());
  EXPECT_FALSE(QuillonAsyncOp_IsStarted());
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(Vmdb_AddRefDb(s.db()), refs);
  Vmdb_ReleaseDb(s.db());

  ASSERT_EQ(Quillon_Init(0, &host), QUILLON_OK);
  EXPECT_TRUE(Poll_IsInitialized());
  EXPECT_TRUE(SSLSock_IsInitialized());
  Quillon_Exit(host);
}

TEST_F(QuillonHostTest, SmallCalls) {
  // Before the start a program path is not kept.
  Quillon_SetProgramPath("/usr/bin/kandor");
  EXPECT_EQ(QuillonHost_GetProgramPath(), nullptr);
  EXPECT_EQ(Quillon_GetHostHandle(), 0);
  ASSERT_EQ(QuillonHandleTypes_Init(), QUILLON_OK);

  struct Case {
    int32 type;
    bool out;
    QuillonErrorCode error;
    int32 made;
  };
  const Case cases[] = {
      {QUILLON_HANDLETYPE_VM, true, QUILLON_FAIL, 0},
      {QUILLON_HANDLETYPE_JOB, false, QUILLON_INVALID_ARG, 0},
      {QUILLON_HANDLETYPE_JOB, true, QUILLON_OK, QUILLON_HANDLETYPE_JOB},
      {QUILLON_HANDLETYPE_PROPERTY_LIST, true, QUILLON_OK, QUILLON_HANDLETYPE_PROPERTY_LIST},
      {QUILLON_HANDLETYPE_HOST, true, QUILLON_FAIL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    QuillonHandle h = 5;
    EXPECT_EQ(Quillon_CreateHandle(c.type, c.out ? &h : nullptr), c.error);
    if (c.out) {
      EXPECT_EQ(QuillonHandle_GetType(h), c.made);
      Quillon_ReleaseHandle(h);
    }
  }

  const char *const paths[][2] = {
      {"/a//b/", "/a/b"}, {"/a///b", "/a//b"}, {"/", "/"}, {"//", "/"},
      {"a/", "a"},        {"/a/b", "/a/b"},    {"", ""},
  };
  for (const auto &p : paths) {
    SCOPED_TRACE(p[0]);
    std::string buf = p[0];
    Quillon_NormalizePath(&buf[0]);
    EXPECT_STREQ(buf.c_str(), p[1]);
  }
}

// --- The VM file search --------------------------------------------------------------

class QuillonFindTest : public QuillonHostTest {
 protected:
  void SetUp() override {
    QuillonHostTest::SetUp();
    ASSERT_TRUE(tree_.Make("/tmp/quillonFindXXXXXX"));
    const std::string t = tree_.Dir();
    for (const char *d : {"/sub", "/sub/deeper", "/sub/empty"}) {
      ASSERT_EQ(mkdir((t + d).c_str(), 0755), 0);
    }
    qtest::WriteFile(t + "/a.rux", "guestOS = \"otherlinux\"\n");
    qtest::WriteFile(t + "/B.RUX", "guestOS = \"winXPHome\"\n");
    // Names no family: only a search that reads it leaves it out.
    qtest::WriteFile(t + "/unknown.rux", "guestOS = \"nosuch\"\n");
    qtest::WriteFile(t + "/sub/c.Rux", "guestOS = \"WinXPPro\"\n");
    qtest::WriteFile(t + "/sub/deeper/d.rux", "guestOS = \"LINUX\"\n");
    qtest::WriteFile(t + "/sub/notes.txt", "guestOS = \"linux\"\n");
    qtest::WriteFile(t + "/rux", "guestOS = \"linux\"\n");
    qtest::WriteFile(t + "/sub/a.ruxf", "<Quillon/>");
    // A folder link back up: followed, the walk would never end.
    ASSERT_EQ(symlink("..", (t + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink(t.c_str(), (t + "/sub/deeper/top.rux").c_str()), 0);
    // A path beyond 512 bytes is passed over, never cut to a shorter one.
    std::string deep = t + "/" + std::string(250, 'x');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    deep += "/" + std::string(250, 'y');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    qtest::WriteFile(deep + "/far.rux", "guestOS = \"linux\"\n");
    ASSERT_EQ(Quillon_InitEx(0, nullptr, nullptr, 1, &host_), QUILLON_OK);
  }
  void TearDown() override {
    Quillon_Exit(host_);
    QuillonHostTest::TearDown();
  }

  // The found paths, relative to the tree; the walk's own result last.
  std::set<std::string> Find(uint32 family, uint32 mask, QuillonErrorCode *walkError) {
    QuillonHandle job = 0;
    EXPECT_EQ(QuillonJob_Create(&job), QUILLON_OK);
    Quillon_FindVMFiles(host_, 0, tree_.Dir().c_str(), family, mask, job);
    EXPECT_EQ(QuillonJob_Wait(job), QUILLON_OK);
    int32 count = 0;
    EXPECT_EQ(QuillonJob_GetNumResults(job, &count), QUILLON_OK);
    std::set<std::string> found;
    for (int32 i = 0; i < count; i++) {
      EXPECT_EQ(QuillonJob_SelectResult(job, i), QUILLON_OK);
      char *path = nullptr;
      QuillonHandle about = -1;
      EXPECT_EQ(QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_HANDLE, &about, 0), QUILLON_OK);
      EXPECT_EQ(about, 0);
      QuillonErrorCode read = QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_FOUND_VM_PATH,
                                                          &path, 0);
      if (i == count - 1) {
        EXPECT_NE(read, QUILLON_OK); // the walk's own result names no file
        *walkError = QuillonJob_GetError(job);
      } else {
        EXPECT_EQ(QuillonJob_GetError(job), QUILLON_OK);
        EXPECT_EQ(read, QUILLON_OK);
        if (path != nullptr) {
          EXPECT_TRUE(found.insert(path + tree_.Dir().size()).second) << path;
        }
      }
      free(path);
    }
    Quillon_ReleaseHandle(job);
    return found;
  }

  qtest::TempDir tree_;
  QuillonHandle host_ = 0;
};

TEST_F(QuillonFindTest, FindsConfigurationFilesByFamilyAndFeatures) {
  using Paths = std::set<std::string>;
  struct Case {
    const char *name;
    uint32 family;
    uint32 mask;
    Paths found;
  };
  const Case cases[] = {
      {"any, unread", 0x5000, 0,
       Paths{"/a.rux", "/B.RUX", "/unknown.rux", "/sub/c.Rux", "/sub/deeper/d.rux"}},
      {"other Linux", 0x5012, 0, Paths{"/a.rux", "/sub/deeper/d.rux"}},
      {"Windows XP Professional", 0x501a, 0, Paths{"/sub/c.Rux"}},
      {"any with the Linux bit", 0x5000, 0x1, Paths{"/a.rux", "/sub/deeper/d.rux"}},
      {"any with an XP bit", 0x5000, 0x20, Paths{"/B.RUX", "/sub/c.Rux"}},
      {"XP Professional without its bit", 0x501a, 0x1, Paths{}},
      {"a family nobody has", 0x5017, 0, Paths{}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonErrorCode walk = -1;
    EXPECT_EQ(Find(c.family, c.mask, &walk), c.found);
    EXPECT_EQ(walk, QUILLON_OK);
  }
}

TEST_F(QuillonFindTest, RefusesBadArgumentsThroughTheJob) {
  QuillonHandle job = 0;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  struct Case {
    const char *name;
    QuillonHandle host;
    int32 reserved;
    const char *dir;
    QuillonErrorCode error;
  };
  const std::string missing = tree_.Path("missing");
  const Case cases[] = {
      {"reserved set", host_, 1, "/tmp", QUILLON_INVALID_ARG},
      {"no folder", host_, 0, nullptr, QUILLON_INVALID_ARG},
      {"not a host", job, 0, "/tmp", QUILLON_INVALID_ARG},
      {"a missing folder", host_, 0, missing.c_str(), QUILLON_FILE_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonJob_Reset(job);
    Quillon_FindVMFiles(c.host, c.reserved, c.dir, 0x5000, 0, job);
    EXPECT_EQ(QuillonJob_Wait(job), c.error);
    int32 count = 0;
    EXPECT_EQ(QuillonJob_GetNumResults(job, &count), QUILLON_OK);
    EXPECT_EQ(count, 1);
  }
  // A job that already completed a search reports the refusal of the next
  // call, not its old success.
  QuillonJob_Reset(job);
  Quillon_FindVMFiles(host_, 0, tree_.Dir().c_str(), 0x5000, 0, job);
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_OK);
  Quillon_FindVMFiles(host_, 1, "/tmp", 0x5000, 0, job);
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(job);
}

} // namespace
