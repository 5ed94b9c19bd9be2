// Branching a VM's disks: the names of new children and clone disks, the
// children themselves, independent disks, encrypted disks and the clean-up of a
// branch that fails half-way.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"

namespace {

using snapshotTest::Rux;

// Exercises SnapshotNewDiskName and SnapshotBranch on disk files in a test folder. A test makes
// its disks, calls Open to read a configuration naming them into info_, runs the call, then checks
// the entries in memory and the files left on disk. info_ holds one VM at a time: Open frees the
// previous one and TearDown frees the last.
class SnapshotBranchTest : public snapshotTest::DiskVmFolder {
 protected:
  void TearDown() override {
    SnapshotConfigInfoFree(info_);
    snapshotTest::DiskVmFolder::TearDown();
  }
  // Reads the VM of the configuration text, its disks expanded.
  void Open(const std::string &rux) {
    SnapshotConfigInfoFree(info_);
    // Cleared at once because a failed ASSERT_EQ leaves only Open, not the test, and TearDown must
    // not free the old pointer a second time.
    info_ = nullptr;
    std::string config = MakeVm(rux);
    ASSERT_EQ(SnapshotConfigInfoGet(config.c_str(), SNAPSHOT_LOCK_NONE, &info_).code, 0u);
  }
  std::string Base(const char *path) const {
    std::string p = path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name comes back.
    return p.substr(p.rfind('/') + 1);
  }
  std::vector<std::string> EntryNames() const {
    std::vector<std::string> v;
    for (int i = 0; i < info_->currentState->numDisks; i++) {
      v.push_back(Base(info_->currentState->disks[i].fileName));
    }
    return v;
  }
  SnapshotConfigInfo *info_ = nullptr;
};

TEST_F(SnapshotBranchTest, NewNames) {
  MakeDisk("web.qdsk");
  // This disk has a parent, so its six digits are cut and it is named from "web". It also occupies
  // number 2, which is why the second case skips from 1 to 3.
  MakeChild("web.qdsk", "web-000002.qdsk");
  // Five digits do not match the six of a child number, so the suffix stays.
  MakeDisk("data-12345.qdsk");
  // The clone search starts after the number in the name: 2 is read, 3 is taken below, 4 is free.
  MakeDisk("web-cl2.qdsk");
  MakeDisk("web-clx.qdsk");
  MakeDisk("db-000003.qdsk"); // six digits, but a base disk: not cut
  Write("web-cl3.qdsk", "");  // taken
  struct Case {
    const char *disk;
    const char *existing; // an extra file, or nullptr
    Bool forClone;
    const char *want;
  };
  const Case cases[] = {
      {"web.qdsk", nullptr, FALSE, "web-000001.qdsk"},
      {"web.qdsk", "web-000001.qdsk", FALSE, "web-000003.qdsk"},
      {"web-000002.qdsk", nullptr, FALSE, "web-000001.qdsk"},
      {"data-12345.qdsk", nullptr, FALSE, "data-12345-000001.qdsk"},
      {"db-000003.qdsk", nullptr, FALSE, "db-000003-000001.qdsk"},
      {"web.qdsk", nullptr, TRUE, "web-cl1.qdsk"},
      {"web-cl2.qdsk", nullptr, TRUE, "web-cl4.qdsk"},
      {"web-clx.qdsk", nullptr, TRUE, "web-clx-cl1.qdsk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.disk) + (c.forClone ? " clone" : ""));
    // The second case leaves this file behind, and the third expects the same name to be free
    // again.
    unlink(Path("web-000001.qdsk").c_str());
    if (c.existing != nullptr) {
      Write(c.existing, "");
    }
    Open(Rux({c.disk}));
    DiskHandle *h = nullptr;
    // Opening for information is enough, since the naming only asks the handle whether the disk
    // has a parent.
    ASSERT_EQ(DiskLib_Open(Path(c.disk).c_str(), DISKLIB_OPEN_INFO_ONLY, nullptr, &h), 0u);
    char *name = SnapshotNewDiskName(info_, &info_->currentState->disks[0], h, c.forClone);
    DiskLib_Close(h);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), Path(c.want));
    free(name);
  }
}

TEST_F(SnapshotBranchTest, SnapshotBranchSharesIndependentDisks) {
  MakeDisk("web.qdsk");
  MakeDisk("ind.qdsk");
  std::string before = Read("web.qdsk");
  Open(Rux({"web.qdsk", "ind.qdsk"}, "ide0:1.mode = \"independent-persistent\"\n"));
  ASSERT_EQ(SnapshotBranch(info_, FALSE).code, 0u);
  EXPECT_EQ(EntryNames(), (std::vector<std::string>{"web-000001.qdsk", "ind.qdsk"}));
  EXPECT_EQ(ParentHint("web-000001.qdsk"), "web.qdsk");
  EXPECT_EQ(Read("web.qdsk"), before);
  // Only a linked clone adds its children to the sentinels.
  EXPECT_EQ(info_->sentinels, nullptr);

  // A second branch of the child is named from the first base.
  ASSERT_EQ(SnapshotBranch(info_, FALSE).code, 0u);
  // The entry now names web-000001, whose suffix is cut because it is a child; number 1 is taken,
  // so 2 follows.
  EXPECT_EQ(EntryNames()[0], "web-000002.qdsk");
  EXPECT_EQ(ParentHint("web-000002.qdsk"), "web-000001.qdsk");
}

TEST_F(SnapshotBranchTest, LinkedCloneRefusesIndependentDisksAndCleansUp) {
  MakeDisk("web.qdsk");
  MakeDisk("ind.qdsk");
  Open(Rux({"web.qdsk", "ind.qdsk"}, "ide0:1.mode = \"independent-nonpersistent\"\n"));
  // The first disk is branched before the loop reaches the independent one, so the refusal has a
  // child to remove.
  EXPECT_EQ(SnapshotBranch(info_, TRUE).code, (uint32)SNAPSHOT_INVAL);
  EXPECT_FALSE(Exists("web-cl1.qdsk")) << "the child made first is deleted";
  EXPECT_TRUE(Exists("web.qdsk"));

  // The failed branch had already put the clone's name into the entry in memory, so the VM is read
  // anew.
  Open(Rux({"web.qdsk"}));
  ASSERT_EQ(SnapshotBranch(info_, TRUE).code, 0u);
  EXPECT_EQ(EntryNames()[0], "web-cl1.qdsk");
  ASSERT_NE(info_->sentinels, nullptr);
  EXPECT_STREQ(info_->sentinels->string, "web-cl1.qdsk");
}

TEST_F(SnapshotBranchTest, FailureOfALaterDiskDeletesEarlierChildren) {
  MakeDisk("web.qdsk");
  MakeDisk("two.qdsk");
  std::string before = Read("web.qdsk");
  Open(Rux({"web.qdsk", "two.qdsk"}));
  // Spoiled only after Open, so that reading the VM succeeds and the branch is what meets the bad
  // file, with web's child already made.
  Write("two.qdsk", "not a disk\n");
  SnapshotError err = SnapshotBranch(info_, FALSE);
  EXPECT_EQ(err.code, (uint32)SNAPSHOT_DISKLIB);
  EXPECT_FALSE(Exists("web-000001.qdsk"));
  EXPECT_FALSE(Exists("two-000001.qdsk"));
  EXPECT_EQ(Read("web.qdsk"), before);
}

TEST_F(SnapshotBranchTest, ChildrenOfEncryptedDisksAreEncrypted) {
  MakeDisk("sec.qdsk", true);
  ASSERT_TRUE(IsEncrypted("sec.qdsk"));
  Open(Rux({"sec.qdsk"}));
  // Without the keys no child is made, least of all one in the clear.
  SnapshotError err = SnapshotBranch(info_, FALSE);
  EXPECT_EQ(err.code, (uint32)SNAPSHOT_DISKLIB);
  EXPECT_EQ(DISKLIB_ERRCODE(err.detail), (uint32)DISKLIBERR_NEEDKEY);
  EXPECT_FALSE(Exists("sec-000001.qdsk"));

  // The same info can be used again: the branch stopped at opening the disk, before its entry was
  // changed.
  info_->userKeys = userKeys_;
  ASSERT_EQ(SnapshotBranch(info_, FALSE).code, 0u);
  EXPECT_TRUE(IsEncrypted("sec-000001.qdsk"));
  DiskHandle *h = nullptr;
  // Opened without the info-only flag, because an encrypted disk may open for its information even
  // without keys.
  EXPECT_NE(DiskLib_Open(Path("sec-000001.qdsk").c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h), 0u);
  ASSERT_EQ(DiskLib_Open(Path("sec-000001.qdsk").c_str(), DISKLIB_OPEN_PARENTS, userKeys_, &h), 0u);
  DiskLib_Close(h);

  // The current disk is sec-000001, a child, so its number is cut before "-cl1" is added.
  ASSERT_EQ(SnapshotBranch(info_, TRUE).code, 0u);
  EXPECT_EQ(EntryNames()[0], "sec-cl1.qdsk");
  EXPECT_TRUE(IsEncrypted("sec-cl1.qdsk"));
}

} // namespace
