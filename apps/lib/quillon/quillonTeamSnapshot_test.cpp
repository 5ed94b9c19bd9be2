// A team's snapshot operations on two powered-off members registered with
// host services, each with a disk of its own: what every member's tree holds
// afterwards (read back through the members), the results the job collects,
// members passed over, a member that fails, and what one snapshot handle
// handed to every member does.
#include "apps/lib/quillon/quillonTeamSnapshot.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonSnapshot.h"
#include "apps/lib/quillon/quillonSnapshotOps.h"
#include "apps/lib/quillon/quillonTeam.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "lib/disklib/diskLib.h"
#include "lib/snapshot/snapshot.h"

namespace {

typedef std::vector<std::pair<QuillonHandle, QuillonErrorCode>> Results;

// Results in handle order: members whose operation ends at once report first.
Results Sorted(Results results) {
  std::sort(results.begin(), results.end());
  return results;
}

class QuillonTeamSnapshotTest : public qtest::QuillonRegisteredVMTest {
 protected:
  // A VM on a disk "<name>.qdsk" of its own.
  QuillonHandle MakeDiskVM(const std::string &name, const std::string &disk = "") {
    std::string file = disk.empty() ? name + ".qdsk" : disk;
    if (disk.empty()) {
      qtest::MakeSmallDisk(dir_.Path("vms/" + file));
    }
    return MakeVM(name, "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"" + file + "\"\n");
  }
  // The call on job_; the job's error once it completed, its results in *out.
  template <typename Call>
  QuillonErrorCode Run(Call call, Results *out = nullptr) {
    QuillonJob_Reset(job_);
    call(job_);
    if (!Complete()) {
      return -1;
    }
    if (out != nullptr) {
      *out = qtest::JobResults(job_);
    }
    QuillonJob_SelectResult(job_, 0);
    return QuillonJob_GetError(job_);
  }
  // The names in the VM's tree, joined with ","; "(error N)" on failure.
  std::string List(QuillonHandle vm) {
    QuillonHandle job = 0;
    EXPECT_EQ(QuillonJob_Create(&job), QUILLON_OK);
    QuillonVM_ListSnapshots(vm, job);
    QuillonErrorCode error = QuillonJob_GetError(job);
    std::string out = error != QUILLON_OK ? "(error " + std::to_string(error) + ")" : "";
    int32 n = QuillonJob_GetResultListCount(job, QUILLON_PROP_JOB_SNAPSHOT_NAMES);
    for (int32 i = 0; error == QUILLON_OK && i < n; i++) {
      char *name = nullptr;
      EXPECT_EQ(QuillonJob_GetResultListString(job, QUILLON_PROP_JOB_SNAPSHOT_NAMES, i, &name),
                QUILLON_OK);
      out += (i > 0 ? "," : "") + std::string(name != nullptr ? name : "(none)");
      free(name);
    }
    Quillon_ReleaseHandle(job);
    return out;
  }
  // The display name of a snapshot handle ("(no handle)" for 0).
  static std::string Name(QuillonHandle snapshot) {
    char *name = nullptr;
    if (snapshot == 0 || QuillonHandle_GetProperties(snapshot, QUILLON_PROP_SNAPSHOT_DISPLAYNAME,
                                                     &name, 0) != QUILLON_OK) {
      return "(no handle)";
    }
    std::string out = name != nullptr ? name : "(none)";
    free(name);
    return out;
  }
  // Whether the VM's snapshot of that name is its current state.
  bool IsCurrent(QuillonHandle vm, const char *name) {
    QuillonHandle snapshot = 0;
    EXPECT_EQ(QuillonVM_GetSnapshotByName(vm, name, &snapshot), QUILLON_OK) << name;
    Bool current = FALSE;
    EXPECT_EQ(QuillonHandle_GetProperties(snapshot, QUILLON_PROP_SNAPSHOT_IS_CURRENT, &current, 0),
              QUILLON_OK);
    Quillon_ReleaseHandle(snapshot);
    return current != FALSE;
  }
  // The team's roots: "<count>:<name of root 0>".
  std::string Roots(QuillonHandle team) {
    int32 count = -1;
    EXPECT_EQ(QuillonVMTeam_GetNumRootSnapshots(team, &count), QUILLON_OK);
    QuillonHandle root = 77;
    EXPECT_EQ(QuillonVMTeam_GetRootSnapshot(team, 0, &root), QUILLON_OK);
    std::string out = std::to_string(count) + ":" + Name(root);
    Quillon_ReleaseHandle(root);
    return out;
  }
  // A configuration value ("" when absent).
  std::string CfgValue(const std::string &name, const std::string &key) {
    std::string text = "\n" + qtest::ReadFile(Config(name));
    size_t at = text.find("\n" + key + " = \"");
    if (at == std::string::npos) {
      return "";
    }
    at += key.size() + 5;
    return text.substr(at, text.find('"', at) - at);
  }
  // Deletes the VM's snapshot of that name behind the library's back,
  // without combining its disk.
  void DeleteBehindTheBack(QuillonHandle vm, const std::string &cfgName, const char *name) {
    QuillonHandle snapshot = 0;
    ASSERT_EQ(QuillonVM_GetSnapshotByName(vm, name, &snapshot), QUILLON_OK);
    int32 uid = 0;
    EXPECT_EQ(QuillonHandle_GetProperties(snapshot, QUILLON_PROP_SNAPSHOT_UID, &uid, 0),
              QUILLON_OK);
    Quillon_ReleaseHandle(snapshot);
    int u = uid;
    ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_Delete(Config(cfgName).c_str(), &u, 1, FALSE, FALSE)));
  }
};

TEST_F(QuillonTeamSnapshotTest, TakeAndConsolidateReachEveryMember) {
  QuillonHandle a = MakeDiskVM("a"), b = MakeDiskVM("b");
  ASSERT_NE(b, 0);
  QuillonHandle team = MakeTeam(dir_.Path("t.vmtm"), {a, b});
  vms_.push_back(team);
  EXPECT_EQ(Roots(team), "0:(no handle)");

  Results results;
  ASSERT_EQ(
      Run([&](QuillonHandle job) { QuillonVMTeam_CreateSnapshot(team, "base", "both", 0, job); },
          &results),
      QUILLON_OK);
  EXPECT_EQ(results, (Results{{a, QUILLON_OK}, {b, QUILLON_OK}}));
  EXPECT_EQ(List(a), "base");
  EXPECT_EQ(List(b), "base");
  EXPECT_EQ(CfgValue("a", "ide0:0.fileName"), "a-000001.qdsk");
  EXPECT_EQ(CfgValue("b", "ide0:0.fileName"), "b-000001.qdsk");
  QuillonHandle base = 0;
  ASSERT_EQ(QuillonVM_GetSnapshotByName(b, "base", &base), QUILLON_OK);
  char *description = nullptr;
  EXPECT_EQ(QuillonHandle_GetProperties(base, QUILLON_PROP_SNAPSHOT_DESCRIPTION, &description, 0),
            QUILLON_OK);
  EXPECT_STREQ(description, "both");
  free(description);
  Quillon_ReleaseHandle(base);
  EXPECT_EQ(Roots(team), "1:base");
  QuillonHandle past = 77;
  EXPECT_EQ(QuillonVMTeam_GetRootSnapshot(team, 1, &past), QUILLON_OK);
  EXPECT_EQ(past, 0);

  // Removed behind the library's back, the disks stay until the team
  // combines them, in every member.
  ASSERT_NO_FATAL_FAILURE(DeleteBehindTheBack(a, "a", "base"));
  ASSERT_NO_FATAL_FAILURE(DeleteBehindTheBack(b, "b", "base"));
  ASSERT_TRUE(qtest::Exists(dir_.Path("vms/a-000001.qdsk")));
  ASSERT_TRUE(qtest::Exists(dir_.Path("vms/b-000001.qdsk")));
  results.clear();
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVMTeam_ConsolidateSnapshots(team, 0, job); },
                &results),
            QUILLON_OK);
  EXPECT_EQ(results, (Results{{a, QUILLON_OK}, {b, QUILLON_OK}}));
  for (const char *name : {"a", "b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CfgValue(name, "ide0:0.fileName"), std::string(name) + ".qdsk");
    EXPECT_FALSE(qtest::Exists(dir_.Path("vms/" + std::string(name) + "-000001.qdsk")));
  }
}

// The handle names one VM's snapshot; every other member acts on its own
// snapshot of that name, wherever it stands in its tree. A member without
// one gets 13003 and is left as it is, while the others go on.
TEST_F(QuillonTeamSnapshotTest, EveryMemberActsOnItsOwnSnapshotOfThatName) {
  QuillonHandle a = MakeDiskVM("a"), b = MakeDiskVM("b");
  ASSERT_NE(b, 0);
  // Only the second member has a snapshot of its own: the team's roots are
  // the first member's, and the second member's "base" is not a root.
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVM_CreateSnapshot(b, "own", nullptr, 0, job); }),
            QUILLON_OK);
  QuillonHandle team = MakeTeam(dir_.Path("t.vmtm"), {a, b});
  vms_.push_back(team);
  EXPECT_EQ(Roots(team), "0:(no handle)");
  for (const char *name : {"base", "later"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(
        Run([&](QuillonHandle job) { QuillonVMTeam_CreateSnapshot(team, name, nullptr, 0, job); }),
        QUILLON_OK);
  }
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVM_CreateSnapshot(a, "solo", nullptr, 0, job); }),
            QUILLON_OK);
  EXPECT_EQ(Roots(team), "1:base");
  QuillonHandle root = 0;
  ASSERT_EQ(QuillonVMTeam_GetRootSnapshot(team, 0, &root), QUILLON_OK);
  ASSERT_EQ(Name(root), "base");

  Results results;
  EXPECT_EQ(Run([&](QuillonHandle job) { QuillonVMTeam_RevertToSnapshot(team, root, 0, job); },
                &results),
            QUILLON_OK);
  EXPECT_EQ(Sorted(results), Sorted({{a, QUILLON_OK}, {b, QUILLON_OK}}));
  EXPECT_TRUE(IsCurrent(a, "base"));
  EXPECT_TRUE(IsCurrent(b, "base")) << "the second member was not reverted";

  // A snapshot that only the first member has.
  QuillonHandle solo = 0;
  ASSERT_EQ(QuillonVM_GetSnapshotByName(a, "solo", &solo), QUILLON_OK);
  results.clear();
  Run([&](QuillonHandle job) { QuillonVMTeam_RevertToSnapshot(team, solo, 0, job); }, &results);
  EXPECT_EQ(Sorted(results), Sorted({{a, QUILLON_OK}, {b, QUILLON_SNAPSHOT_NOTFOUND}}));
  EXPECT_TRUE(IsCurrent(a, "solo"));
  EXPECT_TRUE(IsCurrent(b, "base"));
  Quillon_ReleaseHandle(solo);

  results.clear();
  EXPECT_EQ(Run([&](QuillonHandle job) { QuillonVMTeam_RemoveSnapshot(team, root, 0, job); },
                &results),
            QUILLON_OK);
  EXPECT_EQ(Sorted(results), Sorted({{a, QUILLON_OK}, {b, QUILLON_OK}}));
  EXPECT_EQ(List(a), "later,solo");
  EXPECT_EQ(List(b), "own,later");
  Quillon_ReleaseHandle(root);
}

TEST_F(QuillonTeamSnapshotTest, AFailingMemberStopsNoOther) {
  // The first member's disk is not there: its snapshot cannot be taken.
  QuillonHandle a = MakeDiskVM("a", "gone.qdsk"), b = MakeDiskVM("b");
  ASSERT_NE(b, 0);
  QuillonHandle team = MakeTeam(dir_.Path("t.vmtm"), {a, b});
  vms_.push_back(team);
  Results results;
  QuillonErrorCode error =
      Run([&](QuillonHandle job) { QuillonVMTeam_CreateSnapshot(team, "s", nullptr, 0, job); },
          &results);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, a);
  EXPECT_NE(results[0].second, QUILLON_OK);
  EXPECT_EQ(error, results[0].second); // the job's error is the first result's
  EXPECT_EQ(results[1], std::make_pair(b, (QuillonErrorCode)QUILLON_OK));
  EXPECT_EQ(List(a), "");
  EXPECT_EQ(List(b), "s");
}

TEST_F(QuillonTeamSnapshotTest, AMemberWithoutVMHandleIsPassedOver) {
  QuillonHandle a = MakeDiskVM("a"), b = MakeDiskVM("b");
  ASSERT_NE(b, 0);
  std::string path = dir_.Path("t.vmtm");
  // The first member's metadata file "moved": the team names a place where it is not.
  ASSERT_TRUE(MakeTeamFile(path, {a, b}, Meta("a"), dir_.Path("gone/a.ruxf")));
  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_OpenDefault(host_, path.c_str(), &team), QUILLON_OK);
  vms_.push_back(team);
  QuillonHandle first = 77;
  ASSERT_EQ(QuillonVMTeam_GetVM(team, 0, &first), QUILLON_OK);
  ASSERT_EQ(first, 0);

  Results results;
  ASSERT_EQ(
      Run([&](QuillonHandle job) { QuillonVMTeam_CreateSnapshot(team, "s", nullptr, 0, job); },
          &results),
      QUILLON_OK);
  EXPECT_EQ(results, (Results{{b, QUILLON_OK}}));
  EXPECT_EQ(List(a), "");
  EXPECT_EQ(List(b), "s");
  // The roots are the first member's, which has no VM handle.
  EXPECT_EQ(Roots(team), "0:(no handle)");
  results.clear();
  ASSERT_EQ(Run([&](QuillonHandle job) { QuillonVMTeam_ConsolidateSnapshots(team, 0, job); },
                &results),
            QUILLON_OK);
  EXPECT_EQ(results, (Results{{b, QUILLON_OK}}));
}

TEST_F(QuillonTeamSnapshotTest, NoMembersAndNoTeam) {
  QuillonHandle a = MakeDiskVM("a");
  ASSERT_NE(a, 0);
  QuillonHandle empty = MakeTeam(dir_.Path("t.vmtm"), {});
  vms_.push_back(empty);
  struct Case {
    const char *name;
    QuillonHandle team;
    QuillonErrorCode error;
    Results results;
  };
  const Case cases[] = {
      {"a team without members", empty, QUILLON_ERROR_BAD_VM_INDEX, {}},
      {"no handle", 0, QUILLON_INVALID_ARG, {{0, QUILLON_INVALID_ARG}}},
      {"a VM", a, QUILLON_INVALID_ARG, {{0, QUILLON_INVALID_ARG}}},
  };
  QuillonHandle snapshot = 0;
  typedef void (*Call)(QuillonHandle team, QuillonHandle snapshot, QuillonHandle job);
  const std::pair<const char *, Call> calls[] = {
      {"create", [](QuillonHandle t, QuillonHandle,
                    QuillonHandle j) { QuillonVMTeam_CreateSnapshot(t, "s", nullptr, 0, j); }},
      {"revert", [](QuillonHandle t, QuillonHandle s,
                    QuillonHandle j) { QuillonVMTeam_RevertToSnapshot(t, s, 0, j); }},
      {"remove", [](QuillonHandle t, QuillonHandle s,
                    QuillonHandle j) { QuillonVMTeam_RemoveSnapshot(t, s, 0, j); }},
      {"consolidate", [](QuillonHandle t, QuillonHandle,
                         QuillonHandle j) { QuillonVMTeam_ConsolidateSnapshots(t, 0, j); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &call : calls) {
      SCOPED_TRACE(call.first);
      Results results;
      EXPECT_EQ(Run([&](QuillonHandle job) { call.second(c.team, snapshot, job); }, &results),
                c.error);
      EXPECT_EQ(results, c.results);
    }
    int32 count = -1;
    QuillonHandle root = 77;
    QuillonErrorCode want = c.error == QUILLON_INVALID_ARG ? QUILLON_INVALID_ARG : QUILLON_OK;
    EXPECT_EQ(QuillonVMTeam_GetNumRootSnapshots(c.team, &count), want);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(QuillonVMTeam_GetRootSnapshot(c.team, 0, &root), want);
    EXPECT_EQ(root, 0);
  }
  EXPECT_EQ(List(a), ""); // nothing reached the VM
  EXPECT_EQ(QuillonVMTeam_GetNumRootSnapshots(empty, nullptr), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonVMTeam_GetRootSnapshot(empty, 0, nullptr), QUILLON_INVALID_ARG);
}

} // namespace
