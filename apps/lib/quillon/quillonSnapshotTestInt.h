// For the snapshot tests: the library standalone, a VM with one disk of its
// own (vm.rux on ide0:0 "vm.qdsk") opened offline, calls run on fresh jobs,
// and a few ways to read and change its snapshot dictionary behind the
// library's back.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonSnapshot.h"
#include "apps/lib/quillon/quillonSnapshotOps.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/misc/waitUntil.h"
#include "lib/snapshot/snapshot.h"

namespace qtest {

typedef std::function<void(QuillonHandle job)> SnapshotCall;

class QuillonSnapshotTest : public QuillonLibTest {
 protected:
  QuillonSnapshotTest() { standalone_ = true; }
  void SetUp() override {
    QuillonLibTest::SetUp();
    cfg_ = dir_.Path("vm.rux");
    WriteFile(cfg_, "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                    "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"vm.qdsk\"\n");
    ASSERT_NO_FATAL_FAILURE(MakeDisk(dir_.Path("vm.qdsk")));
    ASSERT_NO_FATAL_FAILURE(Open(QUILLON_VMOPEN_OFFLINE));
  }
  // The VM of cfg_ opened with the flags, in place of the one open before.
  void Open(uint32 flags) {
    Quillon_ReleaseHandle(vm_);
    vm_ = 0;
    ASSERT_EQ(Run([&](QuillonHandle job) {
                QuillonVM_Open(host_, nullptr, cfg_.c_str(), flags, nullptr, job);
              }),
              QUILLON_OK);
    ASSERT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &vm_, 0), QUILLON_OK);
    void *state = nullptr;
    ASSERT_NE(QuillonHandle_Lookup(vm_, QUILLON_HANDLETYPE_VM, &state), nullptr);
    state_ = static_cast<QuillonVMState *>(state);
  }
  void TearDown() override {
    Quillon_ReleaseHandle(job_);
    Quillon_ReleaseHandle(vm_);
    QuillonAsyncOp_WaitAllEnded();
    QuillonLibTest::TearDown();
  }
  static void MakeDisk(const std::string &path) { ASSERT_TRUE(qtest::MakeSmallDisk(path)); }
  // The call on a fresh job; the job's error once it completed (-1 when it did
  // not within 40 s).
  QuillonErrorCode Run(const SnapshotCall &call, int ms = 40000) {
    Quillon_ReleaseHandle(job_);
    job_ = 0;
    EXPECT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
    int fd = QuillonJob_GetWakeupFd(job_); // before the job can complete
    call(job_);
    Bool complete = FALSE;
    if (fd < 0 || (QuillonJob_IsComplete(job_, &complete) == QUILLON_OK && !complete &&
                   WaitUntil_Fd(fd, POLLIN, ms, nullptr) != 1)) {
      ADD_FAILURE() << "the job did not complete";
      return -1;
    }
    return QuillonJob_GetError(job_);
  }
  QuillonErrorCode Take(const char *name, const char *description = nullptr) {
    return Run(
        [&](QuillonHandle job) { QuillonVM_CreateSnapshot(vm_, name, description, 0, job); });
  }
  // The names the library lists, joined with ","; "(error N)" on failure.
  std::string List() {
    QuillonErrorCode error = Run([&](QuillonHandle job) { QuillonVM_ListSnapshots(vm_, job); });
    if (error != QUILLON_OK) {
      return "(error " + std::to_string(error) + ")";
    }
    std::string out;
    int32 n = QuillonJob_GetResultListCount(job_, QUILLON_PROP_JOB_SNAPSHOT_NAMES);
    for (int32 i = 0; i < n; i++) {
      char *name = nullptr;
      EXPECT_EQ(QuillonJob_GetResultListString(job_, QUILLON_PROP_JOB_SNAPSHOT_NAMES, i, &name),
                QUILLON_OK);
      out += (i > 0 ? "," : "") + std::string(name != nullptr ? name : "(none)");
      free(name);
    }
    return out;
  }
  // The snapshot of that name (a new reference), 0 on failure.
  QuillonHandle ByName(const char *name) {
    QuillonHandle snapshot = 0;
    EXPECT_EQ(QuillonVM_GetSnapshotByName(vm_, name, &snapshot), QUILLON_OK) << name;
    return snapshot;
  }
  int32 Int(QuillonHandle snapshot, int32 id) {
    int32 v = -99;
    EXPECT_EQ(QuillonHandle_GetProperties(snapshot, id, &v, 0), QUILLON_OK) << id;
    return v;
  }
  // The snapshot dictionary changed as change says, written back.
  void EditVmsd(const std::function<void(Dictionary *)> &change) {
    std::string vmsd = dir_.Path("vm.vmsd");
    Dictionary *dict = Dictionary_Create();
    ASSERT_TRUE(Dictionary_Load(dict, vmsd.c_str(), DICT_LEVEL_SET));
    change(dict);
    ASSERT_TRUE(Dictionary_Write(dict, vmsd.c_str()));
    Dictionary_Free(dict);
  }
  // The record index in the dictionary of the snapshot with that uid.
  static int VmsdIndex(Dictionary *dict, int uid) {
    int n = Dictionary_GetIntFmt(dict, 0, "snapshot.numSnapshots");
    for (int i = 0; i < n; i++) {
      if (Dictionary_GetIntFmt(dict, -1, "snapshot%d.uid", i) == uid) {
        return i;
      }
    }
    return -1;
  }
  // A configuration value ("" when absent).
  std::string CfgValue(const std::string &key) {
    std::string text = "\n" + ReadFile(cfg_);
    size_t at = text.find("\n" + key + " = \"");
    if (at == std::string::npos) {
      return "";
    }
    at += key.size() + 5;
    return text.substr(at, text.find('"', at) - at);
  }

  std::string cfg_;
  QuillonHandle job_ = 0;
  QuillonHandle vm_ = 0;
  QuillonVMState *state_ = nullptr;
};

} // namespace qtest
