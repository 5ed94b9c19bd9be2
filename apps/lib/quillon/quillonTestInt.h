// What the automation library's tests share: a fresh handle table for every
// test, and with it, for the tests that need them, the console poll loop and
// the worker threads that turn it, as the library's start makes them; or the
// library itself started, embedded on a test poll object or standalone, with
// a home and host defaults in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTeam.h"
#include "apps/lib/quillon/quillonVM.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/pathUtil.h"
#include "lib/misc/waitUntil.h"
#include "lib/poll/pollDefault.h"
#include "lib/preference/preferenceLayersInt.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace qtest {

// Host services' private folder is chosen once per process, maybe in an
// earlier test's folder, which is gone by now: made again.
inline void MakeSafeTmpDir() {
  char *safe = Util_GetSafeTmpDir(TRUE);
  std::string dir = safe != nullptr ? safe : "";
  free(safe);
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    mkdir(dir.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) {
      break;
    }
  }
}

// A growable IDE disk of 2048 sectors (one file, or of the given type) at path;
// FALSE, with a failure, when it could not be made.
inline bool MakeSmallDisk(const std::string &path,
                          DiskLibCreateType type = DISKLIB_CREATETYPE_MONOLITHICSPARSE) {
  std::string name = path;
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_IDE;
  p.createType = type;
  p.fileName = &name[0];
  p.capacity = 2048;
  p.grainSize = 128;
  DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
  EXPECT_EQ(err, 0u) << path;
  return err == 0;
}

class QuillonTest : public testing::Test {
 protected:
  void SetUp() override {
    QuillonLib_SetInitFlags(0);
    ASSERT_EQ(QuillonHandleTypes_Init(), QUILLON_OK);
  }
  void TearDown() override {
    // Every test lets go of every handle it made.
    EXPECT_EQ(QuillonHandleInt_LiveCount(), 0);
  }
};

// Standalone: the console poll loop turned by workers.
class QuillonWorkersTest : public QuillonTest {
 protected:
  void SetUp() override {
    QuillonTest::SetUp();
    Poll_InitDefault();
    ASSERT_EQ(QuillonAsyncOp_StartWorkers(workers_), QUILLON_OK);
  }
  void TearDown() override {
    QuillonAsyncOp_WaitAllEnded();
    QuillonAsyncOp_StopWorkers();
    Poll_ExitDefault();
    QuillonTest::TearDown();
  }
  int32 workers_ = 1;
};

// Embedded: no workers, operations start in the thread that queues them.
class QuillonEmbeddedTest : public QuillonTest {
 protected:
  void SetUp() override {
    QuillonTest::SetUp();
    QuillonLib_SetInitFlags(QUILLON_INIT_EMBEDDED);
    ASSERT_EQ(QuillonAsyncOp_StartWorkers(0), QUILLON_OK);
  }
  void TearDown() override {
    QuillonAsyncOp_StopWorkers();
    QuillonLib_SetInitFlags(0);
    QuillonTest::TearDown();
  }
};

// A job for each operation in turn: Await waits for the current one, keeps it
// as last_ (its results stay readable there) and makes a fresh one, since a
// job's completion is counted at once but flagged later, on the workers, and
// only a flagged one is reset.
class JobSteps {
 protected:
  void MakeJob() { ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK); }
  void ReleaseJobs() {
    Quillon_ReleaseHandle(job_);
    Quillon_ReleaseHandle(last_);
    job_ = last_ = 0;
  }
  // The job's error once it completed, within the limit; -1 otherwise.
  QuillonErrorCode Await(int ms = 30000) {
    int64 deadline = WaitUntil_NowMs() + ms;
    int fd = QuillonJob_GetWakeupFd(job_);
    Bool complete = FALSE;
    while (QuillonJob_IsComplete(job_, &complete) == QUILLON_OK && !complete) {
      if (WaitUntil_RemainingMs(deadline) <= 0) {
        return -1;
      }
      WaitUntil_Fd(fd, POLLIN, WaitUntil_RemainingMs(deadline), nullptr);
    }
    QuillonErrorCode error = QuillonJob_GetError(job_);
    Quillon_ReleaseHandle(last_);
    last_ = job_;
    EXPECT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
    return error;
  }

  QuillonHandle job_ = 0;
  QuillonHandle last_ = 0; // the job of the operation awaited last
};

// The library started. Embedded (the default): no threads, every operation,
// completion and event at once in the calling thread. Standalone: the worker
// threads on the console loop. Host services start when asked for, on the
// caller's database when one is given. dir_ is the test's own folder.
class QuillonLibTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/quillonLibXXXXXX"));
    chmod(dir_.Dir().c_str(), 0755);
    mkdir(dir_.Path("home").c_str(), 0755);
    home_ = std::make_unique<ScopedEnv>("HOME", dir_.Path("home").c_str());
    WriteFile(dir_.Path("config"), "libdir = \"" + dir_.Path("home") + "\"\n");
    PreferenceInt_SetHostFile(dir_.Path("config").c_str());
    uint32 flags = (hostServices_ ? 0 : QUILLON_INIT_NO_HOST_SERVICES) |
                   (standalone_ ? 0 : QUILLON_INIT_EMBEDDED);
    ASSERT_EQ(Quillon_InitEx(flags, standalone_ ? nullptr : loop_.poll(), db_, 1, &host_),
              QUILLON_OK);
  }
  void TearDown() override {
    Quillon_Exit(host_);
    PreferenceInt_SetHostFile(NULL);
    // Every test lets go of every handle it made.
    EXPECT_EQ(QuillonHandleInt_LiveCount(), 0);
  }
  // Embedded, a job completes while the loop runs; ten seconds at most.
  bool CompleteJob(QuillonHandle job) {
    int64 deadline = WaitUntil_NowMs() + 10000;
    Bool complete = FALSE;
    while (QuillonJob_IsComplete(job, &complete) == QUILLON_OK && !complete) {
      if (WaitUntil_RemainingMs(deadline) <= 0) {
        ADD_FAILURE() << "the job did not complete";
        return false;
      }
      loop_.RunOnce(20);
    }
    return complete;
  }
  bool standalone_ = false;
  bool hostServices_ = false; // started on the library's database
  VmdbDb *db_ = nullptr;      // the caller's database, or the library's own
  TempDir dir_;
  std::unique_ptr<ScopedEnv> home_;
  VmdbTestPoll loop_;
  QuillonHandle host_ = 0;
};

// The results of a job: {handle, error} each (the handles are not held).
inline std::vector<std::pair<QuillonHandle, QuillonErrorCode>> JobResults(QuillonHandle job) {
  std::vector<std::pair<QuillonHandle, QuillonErrorCode>> out;
  int32 count = 0;
  QuillonJob_GetNumResults(job, &count);
  for (int32 i = 0; i < count; i++) {
    QuillonHandle handle = 0;
    int32 error = -1;
    EXPECT_EQ(QuillonJob_SelectResult(job, i), QUILLON_OK);
    EXPECT_EQ(QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_HANDLE, &handle,
                                          QUILLON_PROP_JOB_ERROR, &error, 0),
              QUILLON_OK);
    Quillon_ReleaseHandle(handle);
    out.push_back({handle, error});
  }
  return out;
}

// What xmlstarlet reads at xpath in file ("" for nothing).
inline std::string Xml(const std::string &file, const std::string &xpath) {
  std::string cmd = "xmlstarlet sel -t -v '" + xpath + "' '" + file + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return "(no xmlstarlet)";
  }
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  pclose(p);
  return out;
}

// A wait function for the library's database (VMDB_P_WAIT_FN) that turns the
// test's loop, waitLoop, instead of blocking it.
inline VmdbTestPoll *waitLoop = nullptr;
inline void TurnWaitLoop(int32 *remainingMs) {
  int64 before = WaitUntil_NowMs();
  waitLoop->RunOnce(10);
  if (remainingMs != nullptr && *remainingMs != -1) {
    int64 took = WaitUntil_NowMs() - before;
    *remainingMs = took >= *remainingMs ? 0 : *remainingMs - (int32)took;
  }
}

// Host services started on the library's database, whose waits turn the test's
// loop; VMs registered with them from configurations in dir_/vms. Every handle
// in vms_ is released at the end.
class QuillonRegisteredVMTest : public QuillonLibTest {
 protected:
  QuillonRegisteredVMTest() { hostServices_ = true; }
  void SetUp() override {
    QuillonLibTest::SetUp();
    waitLoop = &loop_;
    QuillonHost *host = QuillonHost_GetCurrent();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(Vmdb_SetCtxParam(host->ctx, VMDB_P_WAIT_FN, (UPtr)TurnWaitLoop), 0);
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
    mkdir(dir_.Path("vms").c_str(), 0755);
  }
  void TearDown() override {
    for (QuillonHandle vm : vms_) {
      Quillon_ReleaseHandle(vm);
    }
    Quillon_ReleaseHandle(job_);
    QuillonLibTest::TearDown();
    waitLoop = nullptr;
  }
  bool Complete() { return CompleteJob(job_); }
  std::string Config(const std::string &name) { return dir_.Path("vms/" + name + ".rux"); }
  std::string Meta(const std::string &name) { return dir_.Path("vms/" + name + ".ruxf"); }
  // A VM registered with host services; the fixture releases it.
  QuillonHandle MakeVM(const std::string &name, const std::string &extra = "") {
    WriteFile(Config(name), "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                            "displayName = \"" +
                                name + "\"\n" + extra);
    QuillonVM_Open(host_, nullptr, Config(name).c_str(), 0, nullptr, job_);
    QuillonHandle vm = 0;
    if (!Complete() || QuillonJob_GetError(job_) != QUILLON_OK ||
        QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &vm, 0) != QUILLON_OK) {
      ADD_FAILURE() << "VM " << name << " did not open: " << QuillonJob_GetError(job_);
      return 0;
    }
    vms_.push_back(vm);
    return vm;
  }
  // Commits a working copy on job_ and lets go of it: the job's error.
  QuillonErrorCode Commit(QuillonHandle copy) {
    QuillonHandle_CommitEdit(copy, 0, job_);
    if (!Complete()) {
      return -1;
    }
    QuillonErrorCode err = QuillonJob_GetError(job_);
    Quillon_ReleaseHandle(copy);
    return err;
  }
  // A new team at path with the VMs as members, committed; the caller
  // releases it.
  QuillonHandle MakeTeam(const std::string &path, std::initializer_list<QuillonHandle> members) {
    QuillonHandle team = 0, copy = 0;
    EXPECT_EQ(QuillonVMTeam_Create(host_, path.c_str(), &team), QUILLON_OK);
    EXPECT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
    for (QuillonHandle vm : members) {
      EXPECT_EQ(QuillonVMTeam_AddVM(copy, vm), QUILLON_OK);
    }
    EXPECT_EQ(Commit(copy), QUILLON_OK);
    return team;
  }
  // A team file at path of the VMs, which no handle holds open, with the
  // first "from" in it made "to"; false when it has no "from".
  bool MakeTeamFile(const std::string &path, std::initializer_list<QuillonHandle> members,
                    const std::string &from, const std::string &to) {
    QuillonHandle made = MakeTeam(path, members);
    QuillonJob_Reset(job_); // its result holds the team
    EXPECT_EQ(QuillonHandle_GetRefCount(made), 1);
    Quillon_ReleaseHandle(made);
    EXPECT_FALSE(QuillonHandle_IsValid(made));
    std::string text = ReadFile(path);
    size_t at = text.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << from << " in " << text;
      return false;
    }
    WriteFile(path, text.replace(at, from.size(), to));
    return true;
  }

  QuillonHandle job_ = 0;
  std::vector<QuillonHandle> vms_;
};

} // namespace qtest
