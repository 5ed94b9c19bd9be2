// The snapshot operations of VM handles: on a VM that is not running, through
// the snapshot library (take, list, remove with and without children, combine,
// find by name or among the roots, each reading the tree afresh); on a running
// VM, against the stand-in VM process (the take and the disk combination as
// messages, byte for byte as it logs them, and reverts that pass through a
// power-off and, through host services, a power-on).
#include "apps/lib/quillon/quillonSnapshotOps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonSnapshotTestInt.h"
#include "apps/lib/quillon/quillonVMMsgTestInt.h"
#include "apps/lib/quillon/quillonVMPower.h"
#include "lib/testing/countOf.h"
#include "lib/testing/hexBytes.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

using qtest::QuillonSnapshotTest;

// The hex of a little-endian word, of a string with its NUL.
std::string W(uint32 v) {
  const uint8_t bytes[] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  return qtest::ToHex(bytes, sizeof bytes);
}
std::string S(const std::string &s) {
  return qtest::ToHex(reinterpret_cast<const uint8_t *>(s.c_str()), s.size() + 1);
}

// --- A VM that is not running ----------------------------------------------------------

TEST_F(QuillonSnapshotTest, TakeAndListInTreeOrder) {
  // None yet: a result with error 0 and an empty list.
  EXPECT_EQ(List(), "");
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_OK);
  ASSERT_EQ(Take("a", "the first"), QUILLON_OK);
  QuillonHandle handle = 0;
  EXPECT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &handle, 0), QUILLON_OK);
  EXPECT_EQ(handle, vm_);
  Quillon_ReleaseHandle(handle);
  EXPECT_EQ(CfgValue("ide0:0.fileName"), "vm-000001.qdsk");
  ASSERT_EQ(Take("b"), QUILLON_OK);
  ASSERT_EQ(Take(nullptr), QUILLON_OK);
  EXPECT_EQ(List(), "a,b,(none)");

  // The tree is read afresh: a snapshot taken behind the library's back shows.
  int uid = 0;
  ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Take(cfg_.c_str(), "d", nullptr, &uid)));
  EXPECT_EQ(List(), "a,b,(none),d");
  int32 roots = 0;
  EXPECT_EQ(QuillonVM_GetNumRootSnapshots(vm_, &roots), QUILLON_OK);
  EXPECT_EQ(roots, 1);
}

TEST_F(QuillonSnapshotTest, RemoveWithAndWithoutChildrenCombinesTheDisks) {
  ASSERT_EQ(Take("a"), QUILLON_OK);
  ASSERT_EQ(Take("b"), QUILLON_OK);
  ASSERT_EQ(Take("c"), QUILLON_OK);
  EXPECT_EQ(CfgValue("ide0:0.fileName"), "vm-000003.qdsk");
  QuillonHandle b = ByName("b");
  // Without children: c moves up to a, and the disk b left is merged away.
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVM_RemoveSnapshot(vm_, b, 0, job); }), QUILLON_OK);
  EXPECT_EQ(List(), "a,c");
  QuillonHandle c = ByName("c");
  EXPECT_EQ(Int(c, QUILLON_PROP_SNAPSHOT_PARENT_INDEX), 0);
  int32 children = 0;
  QuillonHandle a = ByName("a");
  EXPECT_EQ(QuillonSnapshot_GetNumChildren(a, &children), QUILLON_OK);
  EXPECT_EQ(children, 1);
  // With children: a and everything below it.
  ASSERT_EQ(Run([&](QuillonHandle job) {
              QuillonVM_RemoveSnapshot(vm_, a, QUILLON_SNAPSHOT_REMOVE_CHILDREN, job);
            }),
            QUILLON_OK);
  EXPECT_EQ(List(), "");
  // Every disk a snapshot held has been combined into the base.
  EXPECT_EQ(CfgValue("ide0:0.fileName"), "vm.qdsk");
  for (const char *gone : {"vm-000001.qdsk", "vm-000002.qdsk", "vm-000003.qdsk"}) {
    EXPECT_FALSE(qtest::Exists(dir_.Path(gone))) << gone;
  }
  // A snapshot handle that names nothing any more.
  EXPECT_EQ(Run([&](QuillonHandle job) { QuillonVM_RemoveSnapshot(vm_, b, 0, job); }),
            QUILLON_SNAPSHOT_NOTFOUND);
  EXPECT_EQ(Run([&](QuillonHandle job) { QuillonVM_RemoveSnapshot(vm_, 0, 0, job); }),
            QUILLON_INVALID_ARG);
  for (QuillonHandle h : {a, b, c}) {
    Quillon_ReleaseHandle(h);
  }
}

TEST_F(QuillonSnapshotTest, CombiningLeavesOneDiskWhereSnapshotsWentWithout) {
  ASSERT_EQ(Take("a"), QUILLON_OK);
  ASSERT_EQ(CfgValue("ide0:0.fileName"), "vm-000001.qdsk");
  // Deleted behind the library's back, without combining.
  int uid = 1;
  ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Delete(cfg_.c_str(), &uid, 1, FALSE, FALSE)));
  ASSERT_TRUE(qtest::Exists(dir_.Path("vm-000001.qdsk")));
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVM_ConsolidateSnapshots(vm_, 0, job); }),
            QUILLON_OK);
  EXPECT_EQ(CfgValue("ide0:0.fileName"), "vm.qdsk");
  EXPECT_FALSE(qtest::Exists(dir_.Path("vm-000001.qdsk")));
}

TEST_F(QuillonSnapshotTest, FindingByNameAndByPath) {
  // s (root) > s > t; p under the root s too, after a revert: s > {s > t, p}.
  ASSERT_EQ(Take("s"), QUILLON_OK);
  ASSERT_EQ(Take("s"), QUILLON_OK);
  ASSERT_EQ(Take("t"), QUILLON_OK);
  QuillonHandle root = 0;
  ASSERT_EQ(QuillonVM_GetRootSnapshot(vm_, 0, &root), QUILLON_OK);
  ASSERT_EQ(QuillonSnapshot_Revert(root), QUILLON_OK);
  ASSERT_EQ(Take("p"), QUILLON_OK);
  ASSERT_EQ(QuillonSnapshot_Revert(root), QUILLON_OK);
  ASSERT_EQ(Take("p"), QUILLON_OK);
  struct Case {
    const char *name;
    QuillonErrorCode error;
    int32 uid; // of the snapshot found
  };
  const Case cases[] = {
      {"s", QUILLON_OK, 1},   // twice a display name; the walk finds the root
      {"s/s", QUILLON_OK, 2}, // the child
      {"t", QUILLON_OK, 3},   // one display name, wherever it is
      {"T", QUILLON_OK, 3},   // without regard to case
      {"/S//s\\", QUILLON_OK, 2},
      {"s\\s/t", QUILLON_OK, 3},
      {"s/p", QUILLON_SNAPSHOT_NONUNIQUE_NAME, 0}, // two at one level
      {"p", QUILLON_SNAPSHOT_NOTFOUND, 0},         // twice, and not at the root level
      {"x", QUILLON_SNAPSHOT_NOTFOUND, 0},
      {"s/x", QUILLON_SNAPSHOT_NOTFOUND, 0},
      {"t/s", QUILLON_SNAPSHOT_NOTFOUND, 0},
      {"ss", QUILLON_SNAPSHOT_NOTFOUND, 0},
      {"", QUILLON_SNAPSHOT_NOTFOUND, 0},
      {"//\\", QUILLON_SNAPSHOT_NOTFOUND, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonHandle found = 77;
    EXPECT_EQ(QuillonVM_GetSnapshotByName(vm_, c.name, &found), c.error);
    if (c.error == QUILLON_OK) {
      EXPECT_EQ(Int(found, QUILLON_PROP_SNAPSHOT_UID), c.uid);
    } else {
      EXPECT_EQ(found, 0);
    }
    Quillon_ReleaseHandle(found);
  }
  QuillonHandle found = 0;
  EXPECT_EQ(QuillonVM_GetSnapshotByName(vm_, nullptr, &found), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonVM_GetSnapshotByName(vm_, "s", nullptr), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonVM_GetSnapshotByName(job_, "s", &found), QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(root);
}

TEST_F(QuillonSnapshotTest, RootSnapshotsByPosition) {
  // x > {y, z}; without x, y and z are both roots.
  ASSERT_EQ(Take("x"), QUILLON_OK);
  ASSERT_EQ(Take("y"), QUILLON_OK);
  QuillonHandle x = ByName("x");
  ASSERT_EQ(QuillonSnapshot_Revert(x), QUILLON_OK);
  ASSERT_EQ(Take("z"), QUILLON_OK);
  ASSERT_EQ(QuillonSnapshot_Delete(x, FALSE), QUILLON_OK);
  Quillon_ReleaseHandle(x);
  int32 roots = 0;
  ASSERT_EQ(QuillonVM_GetNumRootSnapshots(vm_, &roots), QUILLON_OK);
  ASSERT_EQ(roots, 2);
  std::string names;
  for (int32 i = 0; i <= roots; i++) {
    SCOPED_TRACE(i);
    QuillonHandle h = 77;
    EXPECT_EQ(QuillonVM_GetRootSnapshot(vm_, i, &h), QUILLON_OK);
    if (i == roots) {
      EXPECT_EQ(h, 0); // past the last root: no handle, and no error
      break;
    }
    EXPECT_EQ(Int(h, QUILLON_PROP_SNAPSHOT_PARENT_INDEX), -1);
    char *name = nullptr;
    EXPECT_EQ(QuillonHandle_GetProperties(h, QUILLON_PROP_SNAPSHOT_DISPLAYNAME, &name, 0),
              QUILLON_OK);
    names += name != nullptr ? name : "(none)";
    free(name);
    Quillon_ReleaseHandle(h);
  }
  EXPECT_EQ(names, "yz");
  EXPECT_EQ(QuillonVM_GetNumRootSnapshots(vm_, nullptr), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonVM_GetNumRootSnapshots(job_, &roots), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonVM_GetRootSnapshot(vm_, 0, nullptr), QUILLON_INVALID_ARG);
}

TEST_F(QuillonSnapshotTest, CallsWithoutAVM) {
  QuillonHandle none = 0;
  struct Case {
    const char *name;
    qtest::SnapshotCall call;
  };
  const Case cases[] = {
      {"take", [&](QuillonHandle job) { QuillonVM_CreateSnapshot(none, "a", nullptr, 0, job); }},
      {"remove", [&](QuillonHandle job) { QuillonVM_RemoveSnapshot(none, 0, 0, job); }},
      {"revert", [&](QuillonHandle job) { QuillonVM_RevertToSnapshot(none, 0, 0, job); }},
      {"combine", [&](QuillonHandle job) { QuillonVM_ConsolidateSnapshots(none, 0, job); }},
      {"list", [&](QuillonHandle job) { QuillonVM_ListSnapshots(none, job); }},
  };
  for (QuillonHandle h : {0, 99999, -1}) {
    none = h == -1 ? job_ : h;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(h));
      EXPECT_EQ(Run(c.call), QUILLON_INVALID_ARG);
    }
  }
  // A snapshot library failure is mapped: a configuration that cannot be read.
  ASSERT_EQ(unlink(cfg_.c_str()), 0);
  EXPECT_NE(Take("a"), QUILLON_OK);
  EXPECT_NE(List().find("(error "), std::string::npos);
}

// --- A running VM: the stand-in VM process ----------------------------------------------

class QuillonSnapshotRunningTest : public QuillonSnapshotTest {
 protected:
  // A stand-in process of its own configuration, and the VM of that file
  // opened offline, which connects to it.
  void StartRunning(const std::vector<std::string> &controls = {},
                    const cnxTest::ScopedPlaces *places = nullptr,
                    qtest::VMProcess *process = nullptr) {
    places = places != nullptr ? places : &places_;
    process_ = process != nullptr ? process : &ownProcess_;
    ASSERT_TRUE(process_->Start(*places, "run.rux", controls));
    cfg_ = process_->Cfg();
    ASSERT_NO_FATAL_FAILURE(Open(QUILLON_VMOPEN_OFFLINE));
    ASSERT_TRUE(HasChannel()) << process_->Log();
  }
  bool HasChannel() {
    QuillonHandleRecord *rec = QuillonHandle_Lookup(vm_, QUILLON_HANDLETYPE_VM, nullptr);
    QuillonHandle_Lock(rec);
    bool has = state_->channel != nullptr;
    QuillonHandle_Unlock(rec);
    return has;
  }
  uint32 Power() {
    int32 power = 0;
    EXPECT_EQ(QuillonHandle_GetProperties(vm_, 60029, &power, 0), QUILLON_OK);
    return (uint32)power;
  }

  cnxTest::ScopedPlaces places_;
  qtest::VMProcess ownProcess_;
  qtest::VMProcess *process_ = nullptr; // the one started last
};

TEST_F(QuillonSnapshotRunningTest, ATakeIsAMessageTheProcessTakesOnItsConfiguration) {
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  struct Case {
    const char *name;
    const char *description;
    uint32 options;
    std::string body;
    size_t size; // 16 + the two lengths
  };
  const Case cases[] = {
      {"nm", "dsc", 5, W(5) + "0001" + W(2) + W(3) + S("nm") + S("dsc"), 16 + 2 + 3},
      {"only", nullptr, 0, W(0) + "0001" + W(4) + W(0) + S("only") + "00", 16 + 4},
      {nullptr, "text", 0, W(0) + "0001" + W(0) + W(4) + S("text") + "00", 16 + 4},
  };
  std::string names;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(c.body.size(), 2 * c.size);
    ASSERT_EQ(Run([&](QuillonHandle job) {
                QuillonVM_CreateSnapshot(vm_, c.name, c.description, c.options, job);
              }),
              QUILLON_OK)
        << process_->Log();
    EXPECT_TRUE(process_->Logged(" op 38 options 0 body " + c.body + "\n")) << process_->Log();
    names += std::string(names.empty() ? "" : ",") + (c.name != nullptr ? c.name : "(none)");
    // It shows in the snapshot dictionary, as one taken powered on.
    EXPECT_EQ(List(), names);
  }
  QuillonHandle taken = ByName("nm");
  EXPECT_EQ(Int(taken, QUILLON_PROP_SNAPSHOT_POWER_STATE), QUILLON_VMPOWER_POWERED_ON);
  QuillonHandle other = 0;
  EXPECT_EQ(QuillonVM_GetSnapshotByName(vm_, "text", &other), QUILLON_SNAPSHOT_NOTFOUND);
  char *description = nullptr;
  ASSERT_EQ(QuillonVM_GetRootSnapshot(vm_, 0, &other), QUILLON_OK);
  Quillon_ReleaseHandle(other);
  EXPECT_EQ(QuillonHandle_GetProperties(taken, QUILLON_PROP_SNAPSHOT_DESCRIPTION, &description, 0),
            QUILLON_OK);
  EXPECT_STREQ(description, "dsc");
  free(description);
  Quillon_ReleaseHandle(taken);
  EXPECT_TRUE(HasChannel());
}

TEST_F(QuillonSnapshotRunningTest, TheProcessAnswersATakeWithItsError) {
  ASSERT_NO_FATAL_FAILURE(StartRunning({"--automation-error=38:13004"}));
  EXPECT_EQ(Take("a"), QUILLON_SNAPSHOT_EXISTS);
  EXPECT_EQ(List(), "");
}

TEST_F(QuillonSnapshotRunningTest, ARemovalSendsTheCombinationAfterTheLibrarysRemoval) {
  ASSERT_NO_FATAL_FAILURE(StartRunning());
  ASSERT_EQ(Take("a"), QUILLON_OK);
  ASSERT_EQ(Take("b"), QUILLON_OK);
  QuillonHandle a = ByName("a");
  // A removal that fails sends nothing.
  EXPECT_EQ(Run([&](QuillonHandle job) { QuillonVM_RemoveSnapshot(vm_, 0, 0, job); }),
            QUILLON_INVALID_ARG);
  EXPECT_FALSE(process_->Logged(" op 39 ")) << process_->Log();
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVM_RemoveSnapshot(vm_, a, 1, job); }), QUILLON_OK);
  EXPECT_EQ(List(), "");
  std::string log = process_->Log();
  EXPECT_EQ(qtest::CountOf(log, " op 39 options 0 body " + W(0) + W(0) + "\n"), 1u) << log;
  // The combination alone carries the caller's options.
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVM_ConsolidateSnapshots(vm_, 7, job); }),
            QUILLON_OK);
  EXPECT_TRUE(process_->Logged(" op 39 options 0 body " + W(7) + W(0) + "\n")) << process_->Log();
  Quillon_ReleaseHandle(a);
}

TEST_F(QuillonSnapshotRunningTest, RevertingPowersTheVMOffAndLeavesItOff) {
  struct Case {
    const char *name;
    bool takenOn; // taken of the running VM
    uint32 options;
  };
  const Case cases[] = {
      {"a snapshot taken powered off", false, 0},
      {"one taken powered on, with option 4", true, QUILLON_SNAPSHOT_REVERT_STAY_OFF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cnxTest::ScopedPlaces places;
    qtest::VMProcess process;
    ASSERT_NO_FATAL_FAILURE(StartRunning({}, &places, &process));
    if (c.takenOn) {
      ASSERT_EQ(Take("s"), QUILLON_OK);
    } else {
      int uid = 0;
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Take(cfg_.c_str(), "s", nullptr, &uid)));
    }
    qtest::WriteFile(cfg_, qtest::ReadFile(cfg_) + "memsize = \"512\"\n");
    QuillonHandle s = ByName("s");
    ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVM_RevertToSnapshot(vm_, s, c.options, job); }),
              QUILLON_OK)
        << process_->Log();
    EXPECT_EQ(process_->Wait(), 0);
    EXPECT_TRUE(process_->Logged(" op 1 options 0 body 00000000\n")) << process_->Log();
    EXPECT_FALSE(Power() & QUILLON_VMPOWER_POWERED_ON);
    EXPECT_TRUE(Power() & QUILLON_VMPOWER_POWERED_OFF);
    EXPECT_EQ(CfgValue("memsize"), "");
    Quillon_ReleaseHandle(s);
  }
}

// Host services in the library's process, which start the stand-in VM process
// (with its automation side in the test's run directory) for each power-on.
class QuillonSnapshotHostedTest : public QuillonSnapshotRunningTest {
 protected:
  QuillonSnapshotHostedTest() { hostServices_ = true; }
  void SetUp() override {
    rux_ = std::make_unique<qtest::ScopedEnv>("QORVEX_RUX_FULLPATH", QORVEX_RUX_STANDIN);
    QuillonSnapshotRunningTest::SetUp();
    log_ = dir_.Path("rux.log");
    ruxLog_ = std::make_unique<qtest::ScopedEnv>("QORVEX_RUX_STANDIN_LOG", log_.c_str());
    qtest::MakeSafeTmpDir();
    args_ = {"--automation-dir=" + places_.Run()};
    std::vector<const char *> argv = {args_[0].c_str(), nullptr};
    ASSERT_EQ(VMHS_SetRuxExtraArgs(QuillonHost_GetCurrent()->vmhs, argv.data()), 0);
    cfg_ = dir_.Path("hosted.rux");
    qtest::WriteFile(cfg_, "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                           "guestOS = \"otherlinux\"\n");
    ASSERT_NO_FATAL_FAILURE(Open(0)); // registered with host services
  }
  void TearDown() override {
    QuillonSnapshotRunningTest::TearDown();
    ruxLog_.reset();
    rux_.reset();
  }
  QuillonErrorCode PowerOn() {
    return Run([&](QuillonHandle job) {
      QuillonVM_PowerOn(vm_, 0, nullptr, QUILLON_LAUNCH_VMDB, nullptr, job);
    });
  }

  std::unique_ptr<qtest::ScopedEnv> rux_, ruxLog_;
  std::vector<std::string> args_;
  std::string log_;
};

TEST_F(QuillonSnapshotHostedTest, ASnapshotTakenPoweredOnComesBackPoweredOn) {
  ASSERT_EQ(PowerOn(), QUILLON_OK);
  ASSERT_TRUE(HasChannel());
  ASSERT_EQ(Take("on"), QUILLON_OK);
  QuillonHandle on = ByName("on");
  ASSERT_EQ(Int(on, QUILLON_PROP_SNAPSHOT_POWER_STATE), QUILLON_VMPOWER_POWERED_ON);
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVM_RevertToSnapshot(vm_, on, 0, job); }),
            QUILLON_OK)
      << qtest::ReadFile(log_);
  // Powered off, then a new process powered on through host services.
  std::string log = qtest::ReadFile(log_);
  EXPECT_EQ(qtest::CountOf(log, " op 1 options 0 body 00000000\n"), 1u) << log;
  EXPECT_EQ(qtest::CountOf(log, "\nexecState poweredOn\n"), 2u) << log;
  EXPECT_TRUE(HasChannel());
  EXPECT_TRUE(Power() & QUILLON_VMPOWER_POWERED_ON);
  EXPECT_FALSE(Power() & (QUILLON_VMPOWER_POWERED_OFF | QUILLON_VMPOWER_POWERING_ON));
  Bool current = FALSE;
  EXPECT_EQ(QuillonHandle_GetProperties(on, QUILLON_PROP_SNAPSHOT_IS_CURRENT, &current, 0),
            QUILLON_OK);
  EXPECT_TRUE(current);
  Quillon_ReleaseHandle(on);
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVM_PowerOff(vm_, 0, job); }), QUILLON_OK);
}

} // namespace
