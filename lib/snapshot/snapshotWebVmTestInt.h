// Test helper of the snapshot library: the VM web.rux on the disk web.qdsk in a
// fresh folder, with the log captured, for the tests of the operations on a
// VM's snapshots and files.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/disklib/testDisk.h"
#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotTestVm.h"
#include "lib/user/logCaptureTestInt.h"

namespace snapshotTest {

// The VM web.rux on the disk web.qdsk, with the log captured.
class WebVm : public DiskVmFolder {
 protected:
  void SetUp() override {
    DiskVmFolder::SetUp();
    ASSERT_TRUE(log_.Start());
    MakeDisk("web.qdsk");
    config_ = Path("web.rux");
    Write("web.rux", Rux({"web.qdsk"}));
  }
  // The names of the folder's disk files.
  std::vector<std::string> Disks() const {
    std::vector<std::string> v;
    for (const std::string &n : testDisk::NamesIn(dir_)) {
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".qdsk") == 0) {
        v.push_back(n);
      }
    }
    return v;
  }
  int Take() {
    int uid = 0;
    EXPECT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
    return uid;
  }
  qtest::LogCapture log_;
  std::string config_;
};

} // namespace snapshotTest
