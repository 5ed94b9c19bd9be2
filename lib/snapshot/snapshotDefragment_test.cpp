// Defragmenting a VM's disk: the threshold, the whole chain of the device with
// its content kept, an unknown device, and the disk library's temporary-folder
// setting during and after the operation.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotTestVm.h"

namespace {

using snapshotTest::Rux;

// Fixture with a chain of two files that are both fragmented, so one call on the device has work
// in the current file and in its parent.
class SnapshotDefragmentTest : public snapshotTest::DiskVmFolder {
 protected:
  void SetUp() override {
    snapshotTest::DiskVmFolder::SetUp();
    MakeDisk("web.qdsk");
    config_ = Path("web.rux");
    // web.qdsk (snapshot 1) -> web-000001.qdsk (current), both written back to front.
    Scatter("web.qdsk", 'a');
    // The base is scattered before the snapshot and the child after it, because each must hold
    // badly ordered grains of its own.
    Write("web.rux", Rux({"web.qdsk"}));
    int uid = 0;
    ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
    Scatter("web-000001.qdsk", 'k');
  }
  // Writes grains first + 5 down to first, so that they lie back to front.
  void Scatter(const std::string &name, char fill, int first = 0) const {
    // Writes one unit inside each of six grains of 128. With first 0 and fill a, grain 5 comes
    // first, at offset 643 with f, and grain 0 last, at offset 3 with a.
    for (int grain = first + 5; grain >= first; grain--) {
      Fill(name, (uint64)grain * 128 + 3, 1, (char)(fill + grain - first));
    }
  }
  uint32 Fragmentation(const std::string &name) const {
    DiskHandle *h = nullptr;
    uint32 percent = 0;
    EXPECT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
    EXPECT_EQ(DiskLib_GetFragmentation(h, &percent), 0u);
    DiskLib_Close(h);
    return percent;
  }
  std::string config_;
};

struct Seen {
  std::vector<int> percents;
  std::vector<std::string> tmpDirs;
};

// Notes the temporary folder from inside the callback, the only place where these tests can see
// it, since Snapshot_Defragment puts the setting back before it returns. A null becomes a text
// because a std::string cannot be built from one.
Bool Record(void *data, int percent) {
  Seen *s = (Seen *)data;
  s->percents.push_back(percent);
  const char *tmp = DiskLib_GetSettings()->tmpDirectory;
  s->tmpDirs.push_back(tmp != nullptr ? tmp : "(none)");
  return TRUE;
}

TEST_F(SnapshotDefragmentTest, TheThresholdPicksTheFiles) {
  ASSERT_GT(Fragmentation("web.qdsk"), 0u);
  ASSERT_GT(Fragmentation("web-000001.qdsk"), 0u);
  std::string content = Content("web-000001.qdsk");
  // A defragmented disk is a new file under the old name, so a changed inode shows a rewrite and
  // an equal one shows that the file was left alone.
  ino_t child = Inode("web-000001.qdsk"), base = Inode("web.qdsk");

  // A file is picked only when its percentage is greater than the threshold, so 100 picks none and
  // 0 picks whatever is fragmented at all.
  ASSERT_EQ(Snapshot_Defragment(config_.c_str(), "ide0:0", 100, nullptr, nullptr).code, 0u);
  EXPECT_EQ(Inode("web-000001.qdsk"), child) << "nothing is above 100";
  EXPECT_EQ(Inode("web.qdsk"), base);

  Seen seen;
  // The device name is matched without regard to case.
  ASSERT_EQ(Snapshot_Defragment(config_.c_str(), "IDE0:0", 0, Record, &seen).code, 0u);
  EXPECT_NE(Inode("web-000001.qdsk"), child) << "rewritten";
  EXPECT_NE(Inode("web.qdsk"), base);
  EXPECT_EQ(Fragmentation("web.qdsk"), 0u);
  EXPECT_EQ(Fragmentation("web-000001.qdsk"), 0u);
  // Read through the child, the content covers the parent's data too, so this one comparison
  // checks both rewritten files.
  EXPECT_TRUE(Content("web-000001.qdsk") == content);
  ASSERT_FALSE(seen.percents.empty());
  EXPECT_EQ(seen.percents.back(), 100);
  bool half = false;
  for (size_t i = 1; i < seen.percents.size(); i++) {
    EXPECT_GE(seen.percents[i], seen.percents[i - 1]) << i;
    half = half || seen.percents[i] == 50;
  }
  EXPECT_TRUE(half) << "two files share the progress";
}

TEST_F(SnapshotDefragmentTest, TheTemporaryFolderIsTheWorkingFolderForTheCall) {
  ASSERT_EQ(mkdir(Path("work").c_str(), 0755), 0);
  Write("web.rux", Read("web.rux") + "workingDir = \"" + Path("work") + "\"\n");
  DiskLibSettings *settings = DiskLib_GetSettings();
  const char *before = settings->tmpDirectory;
  struct Case {
    const char *what;
    const char *value;
  };
  const Case cases[] = {{"a folder", "/var/tmp"}, {"none", nullptr}};
  int first = 6;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    settings->tmpDirectory = c.value;
    Seen seen;
    // The previous round left the disk in order, and at threshold 0 a disk with no fragmentation
    // is passed over without a report. Each round therefore scatters six further grains: 6 to 11,
    // then 12 to 17.
    Scatter("web-000001.qdsk", 'p', first);
    first += 6;
    ASSERT_EQ(Snapshot_Defragment(config_.c_str(), "ide0:0", 0, Record, &seen).code, 0u);
    ASSERT_FALSE(seen.tmpDirs.empty());
    EXPECT_EQ(seen.tmpDirs[0], Path("work"));
    // This compares pointers, not text: the caller's own pointer must come back, null included.
    EXPECT_EQ(settings->tmpDirectory, c.value);
  }
  // The settings are shared by the whole process, so later tests would otherwise inherit the last
  // case's value.
  settings->tmpDirectory = before;
}

TEST_F(SnapshotDefragmentTest, FailuresNameTheirCause) {
  struct Case {
    const char *what;
    const char *config;
    const char *node;
    uint32 want;
  };
  const std::string config = config_;
  // A null argument is refused before the configuration is read, while an unknown device is
  // noticed only after the VM's disks have been searched.
  const Case cases[] = {
      {"unknown device", config.c_str(), "scsi0:0", SNAPSHOT_NOTFOUND},
      {"no device", config.c_str(), nullptr, SNAPSHOT_INVAL},
      {"no VM", nullptr, "ide0:0", SNAPSHOT_INVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Snapshot_Defragment(c.config, c.node, 0, nullptr, nullptr).code, c.want);
  }
  // A disk another process holds cannot be opened.
  snapshotTest::LockHolder holder(Path("web-000001.qdsk"));
  ASSERT_TRUE(holder.Held());
  // The files are opened with a lock, so the holder makes the first open fail. It is reported as a
  // general disk library error, with no code of its own for a locked disk.
  EXPECT_EQ(Snapshot_Defragment(config_.c_str(), "ide0:0", 0, nullptr, nullptr).code,
            (uint32)SNAPSHOT_DISKLIB);
}

} // namespace
