// Cloning VMs: linked clones of snapshots (recorded by their full path, not for
// templates), full clones of the current state with every disk copied (also
// encrypted ones, under their keys), files that exist already, too little room
// and a failed copy that takes back what the clone made.
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/testDisk.h"
#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"

namespace {

using snapshotTest::Rux;

// The fixture sets up a source VM described by web.rux, with the subfolder c as the place clones
// go. A test takes snapshots, writes more data to the disks and clones, then compares the names in
// c, the keys of the clone's configuration and the disk contents with the source. Record gets the
// progress reports through the fixture's progress_ and can ask to cancel. Free space is faked
// through a replaceable function that TearDown resets. The last test needs no VM and checks the
// rewriting of a search path by itself.
int64 fakeFree = 0;
// Ignores the path and returns fakeFree, so a test sets the free bytes exactly; a negative value
// plays the part of a failed query.
int64 FakeFreeSpace(const char *) {
  return fakeFree;
}

struct Progress {
  std::vector<int> seen;
  // 101 lies above every percentage up to 100, so nothing is cancelled unless a test lowers it.
  int cancelAbove = 101;
};

// Returning FALSE asks the clone to stop. The percentage is stored first, so the report that
// caused the cancel is also in seen: with cancelAbove at 50, a report of 50 goes on and 51 stops.
Bool Record(void *data, int percent) {
  Progress *p = (Progress *)data;
  p->seen.push_back(percent);
  return percent <= p->cancelAbove;
}

class SnapshotCloneTest : public snapshotTest::DiskVmFolder {
 protected:
  void SetUp() override {
    snapshotTest::DiskVmFolder::SetUp();
    config_ = Path("web.rux");
    // The folder starts out empty, so CloneFiles() lists just what a clone left there.
    ASSERT_EQ(mkdir(Path("c").c_str(), 0755), 0);
  }
  void TearDown() override {
    // The replaced function would outlive the test that set it, so it is cleared after every test.
    SnapshotSetFreeSpaceFn(nullptr);
    snapshotTest::DiskVmFolder::TearDown();
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
  // callers compare the returned uid with ASSERT_EQ instead.
  int Take() {
    int uid = 0;
    EXPECT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, &uid).code, 0u);
    return uid;
  }
  // A target starting with a slash is used as it stands, any other is placed under the test's
  // folder. A uid of 0 asks for the current state rather than a snapshot.
  SnapshotError Clone(int uid, bool linked, const std::string &target = "c/c.rux") {
    std::string path = target[0] == '/' ? target : Path(target);
    return Snapshot_Clone(config_.c_str(), uid, linked, path.c_str(), "the clone", Record,
                          &progress_);
  }
  // The names in the clone's folder.
  std::vector<std::string> CloneFiles() const { return testDisk::NamesIn(Path("c")); }
  std::string config_;
  Progress progress_;
};

TEST_F(SnapshotCloneTest, ALinkedCloneBuildsOnTheSnapshotsDisks) {
  MakeDisk("web.qdsk");
  Write("web.rux", Rux({"web.qdsk"}, "nvram = \"web.nvram\"\nuuid.bios = \"11 22\"\n"
                                     "inVMTeam = \"TRUE\"\n"));
  Write("web.nvram", "nvram of the source");
  ASSERT_EQ(Take(), 1);
  // Data written after the first snapshot makes web-000001.qdsk differ from web.qdsk, so the
  // content check below would notice a clone built on the wrong disk.
  Fill(Value("web.rux", "ide0:0.fileName"), 0, 4, 's');
  ASSERT_EQ(Take(), 2); // its disk: web-000001.qdsk

  // The path as the caller gives it, relative to the working directory.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The result is checked only after changing back: a failing ASSERT here would return with the
  // working directory still changed.
  SnapshotError err = Snapshot_Clone(config_.c_str(), 2, TRUE, "c/c.rux", "the clone", Record,
                                     &progress_);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(err.code, 0u);

  // The clone owns one small disk of its own and no copy of the source's disks.
  EXPECT_EQ(CloneFiles(), (std::vector<std::string>{"c.nvram", "c.rux", "c.vmsd", "web-cl1.qdsk"}));
  EXPECT_EQ(Read("c/c.nvram"), "nvram of the source");
  EXPECT_EQ(Value("c/c.rux", "nvram"), "c.nvram");
  EXPECT_EQ(Value("c/c.rux", "cloneOf0"), config_);
  EXPECT_EQ(Value("c/c.rux", "displayName"), "the clone");
  EXPECT_EQ(Value("c/c.rux", "uuid.bios"), "");
  EXPECT_EQ(Value("c/c.rux", "inVMTeam"), "FALSE");
  // The source's default search path "." becomes its absolute folder behind the clone's own ".",
  // which lets the clone find the parent disks by name.
  EXPECT_EQ(Value("c/c.rux", "fileSearchPath"), ".;" + dir_);
  EXPECT_EQ(Value("c/c.rux", "ide0:0.fileName"), "web-cl1.qdsk");
  std::string hint = ParentHint("c/web-cl1.qdsk");
  EXPECT_EQ(hint.substr(hint.rfind('/') + 1), "web-000001.qdsk");
  EXPECT_TRUE(Content("c/web-cl1.qdsk") == Content("web-000001.qdsk"));
  // The source records the clone by its full path.
  EXPECT_EQ(Value("web.vmsd", "snapshot1.numClones"), "1");
  // Dictionary entries count from 0 and uids from 1 here, so the snapshot with uid 2 is entry
  // snapshot1.
  EXPECT_EQ(Value("web.vmsd", "snapshot1.clone0"), Path("c/c.rux"));
  // The clone opens and finds every file it depends on.
  SnapshotMissingFile *missing = nullptr;
  EXPECT_EQ(Snapshot_CheckMissingFiles(Path("c/c.rux").c_str(), TRUE, &missing).code, 0u);
  Snapshot_FreeMissingFile(missing);
}

TEST_F(SnapshotCloneTest, ATemplatesSnapshotRecordsNoClone) {
  MakeDisk("web.qdsk");
  Write("web.rux", Rux({"web.qdsk"}));
  ASSERT_EQ(Take(), 1);
  Write("web.rux", Read("web.rux") + "templateVM = \"TRUE\"\n");
  // Kept to compare the whole file afterwards: cloning a template's snapshot must leave its
  // dictionary as it was.
  std::string vmsd = Read("web.vmsd");
  EXPECT_EQ(Clone(0, false).code, (uint32)SNAPSHOT_TEMPLATE) << "only snapshots of templates";
  ASSERT_EQ(Clone(1, true).code, 0u);
  EXPECT_EQ(Read("web.vmsd"), vmsd);
  EXPECT_EQ(Value("c/c.rux", "templateVM"), "");
  EXPECT_TRUE(Exists("c/web-cl1.qdsk"));
}

TEST_F(SnapshotCloneTest, AFullCloneCopiesEveryDisk) {
  MakeDisk("web.qdsk");
  MakeDisk("db.qdsk");
  Write("web.rux", Rux({"web.qdsk", "db.qdsk"}, "nvram = \"web.nvram\"\n"));
  Write("web.nvram", "live nvram");
  Fill("web.qdsk", 0, 4, 'w');
  ASSERT_EQ(Take(), 1);
  // The copy of web has to merge two layers: the data at 0 lies in web.qdsk under the snapshot,
  // the data at 8 in web-000001.qdsk above it.
  Fill(Value("web.rux", "ide0:0.fileName"), 8, 4, 'x');
  Fill(Value("web.rux", "ide0:1.fileName"), 0, 4, 'd');
  // Changed after the snapshot, so the clone's nvram shows whether the live file or the snapshot's
  // was copied.
  Write("web.nvram", "live nvram 2");

  SnapshotError err = Clone(0, false);
  ASSERT_EQ(err.code, 0u) << DiskLib_Err2String(err.detail);
  EXPECT_EQ(CloneFiles(), (std::vector<std::string>{"c.nvram", "c.rux", "c.vmsd",
                                                    "db-000001-cl1.qdsk", "web-000001-cl1.qdsk"}));
  EXPECT_EQ(Read("c/c.nvram"), "live nvram 2");
  EXPECT_TRUE(Content("c/web-000001-cl1.qdsk") == Content("web-000001.qdsk"));
  EXPECT_TRUE(Content("c/db-000001-cl1.qdsk") == Content("db-000001.qdsk"));
  EXPECT_EQ(ParentHint("c/web-000001-cl1.qdsk"), "") << "a copy stands alone";
  // Every file lies in the clone's own folder, so the search path keeps its default and is not
  // stored.
  EXPECT_EQ(Value("c/c.rux", "fileSearchPath"), "");
  EXPECT_EQ(Value("c/c.rux", "numCloneOf"), "");
  EXPECT_EQ(Value("c/c.rux", "ide0:1.fileName"), "db-000001-cl1.qdsk");
  ASSERT_FALSE(progress_.seen.empty());
  EXPECT_EQ(progress_.seen.back(), 100);
}

TEST_F(SnapshotCloneTest, AFullCloneOfAnEncryptedDiskStaysEncrypted) {
  MakeDisk("web.qdsk", true);
  Fill("web.qdsk", 0, 4, 'e', userKeys_);
  Write("web.rux", Rux({"web.qdsk"}));
  SnapshotConfigInfo *info = nullptr;
  // The internal functions are used because the keys must be set on the info before cloning, and
  // Snapshot_Clone has no parameter for them.
  ASSERT_EQ(SnapshotConfigInfoGet(config_.c_str(), 2, &info).code, 0u);
  // Borrowed from the fixture: SnapshotConfigInfoFree does not release userKeys.
  info->userKeys = userKeys_;
  ASSERT_EQ(
      SnapshotClone(info, 0, FALSE, Path("c/c.rux").c_str(), nullptr, Record, &progress_).code, 0u);
  SnapshotConfigInfoFree(info);
  EXPECT_TRUE(IsEncrypted("c/web-cl1.qdsk"));
  EXPECT_EQ(Content("c/web-cl1.qdsk"), "") << "no data without the keys";
  std::string content = Content("web.qdsk", userKeys_);
  // An unreadable disk yields an empty string, so without this check two failed reads would count
  // as equal.
  ASSERT_FALSE(content.empty());
  EXPECT_TRUE(Content("c/web-cl1.qdsk", userKeys_) == content);
}

TEST_F(SnapshotCloneTest, ExistingFilesAreNeverOverwritten) {
  MakeDisk("web.qdsk");
  Write("web.rux", Rux({"web.qdsk"}));
  ASSERT_EQ(Take(), 1);
  for (const char *existing : {"c/c.rux", "c/c.nvram", "c/c.vmsd"}) {
    SCOPED_TRACE(existing);
    Write(existing, "kept");
    for (bool linked : {false, true}) {
      EXPECT_EQ(Clone(1, linked).code, (uint32)SNAPSHOT_NOPERM);
      // substr(2) drops the leading "c/"; the file that was there must be the sole one left.
      EXPECT_EQ(CloneFiles(), (std::vector<std::string>{std::string(existing).substr(2)}));
      EXPECT_EQ(Read(existing), "kept");
    }
    // Removed so that the next round meets exactly one existing file.
    File_Unlink(Path(existing).c_str());
  }
}

TEST_F(SnapshotCloneTest, TooLittleRoomIsReportedInUnitsOf64K) {
  MakeDisk("web.qdsk");
  Fill("web.qdsk", 0, 300, 'r');
  Write("web.rux", Rux({"web.qdsk"}));
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(Path("web.qdsk").c_str(), DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READONLY,
                         nullptr, &h),
            0u);
  uint64 needed = 0;
  ASSERT_EQ(DiskLib_GetCloneSpaceNeeded(h, &needed), 0u);
  DiskLib_Close(h);
  SnapshotSetFreeSpaceFn(FakeFreeSpace);
  // One byte short must fail, while exactly the needed size, tried last, must succeed.
  fakeFree = (int64)needed - 1;
  SnapshotError err = Clone(0, false);
  EXPECT_EQ(err.code, (uint32)SNAPSHOT_DISKLIB);
  EXPECT_EQ(DISKLIB_ERRCODE(err.detail), (uint32)DISKLIBERR_NOSPACE);
  // The bits above the low eight carry the room needed in units of 64K, rounded up: 65537 bytes
  // would give 131072 / 65536 = 2.
  EXPECT_EQ(err.detail >> 8, (needed + 65535) / 65536);
  EXPECT_EQ(CloneFiles(), std::vector<std::string>{});
  fakeFree = -1;
  EXPECT_EQ(Clone(0, false).code, (uint32)SNAPSHOT_NOTPATH);
  fakeFree = (int64)needed;
  EXPECT_EQ(Clone(0, false).code, 0u);
}

TEST_F(SnapshotCloneTest, AFailedSecondCopyTakesBackEverything) {
  MakeDisk("web.qdsk");
  MakeDisk("db.qdsk");
  Fill("db.qdsk", 0, 600, 'd');
  Write("web.rux", Rux({"web.qdsk", "db.qdsk"}, "nvram = \"web.nvram\"\n"));
  Write("web.nvram", "nvram");
  progress_.cancelAbove = 50; // the first copy ends at 50
  SnapshotError err = Clone(0, false);
  EXPECT_EQ(err.code, (uint32)SNAPSHOT_DISKLIB);
  EXPECT_TRUE(Snapshot_ErrorIsCancel(err));
  // A last report above 50 shows that the cancel came during the second copy, when the first disk
  // was already complete.
  EXPECT_GT(progress_.seen.back(), 50);
  EXPECT_EQ(CloneFiles(), std::vector<std::string>{});
  EXPECT_TRUE(Exists("web.nvram"));
}

TEST_F(SnapshotCloneTest, RequestsThatCannotBeMet) {
  MakeDisk("web.qdsk");
  Write("web.rux", Rux({"web.qdsk"}));
  ASSERT_EQ(Take(), 1);
  struct Case {
    const char *what;
    int uid;
    bool linked;
    uint32 want;
  };
  const Case cases[] = {
      {"linked clone of the current state", 0, true, SNAPSHOT_INVAL},
      {"no such snapshot, linked", 7, true, SNAPSHOT_NOTFOUND},
      {"no such snapshot, full", 7, false, SNAPSHOT_NOTFOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Clone(c.uid, c.linked).code, c.want);
    EXPECT_EQ(CloneFiles(), std::vector<std::string>{});
  }
  EXPECT_EQ(Snapshot_Clone(config_.c_str(), 1, TRUE, Path("c/c.rux").c_str(), nullptr, nullptr,
                           nullptr)
                .code,
            (uint32)SNAPSHOT_INVAL)
      << "the progress function is required";
  // A snapshot's current disk that is independent cannot be linked.
  Write("web.rux", Read("web.rux") + "ide0:0.mode = \"independent-persistent\"\n");
  ASSERT_EQ(Take(), 2);
  EXPECT_EQ(Clone(2, true).code, (uint32)SNAPSHOT_INVAL);
  EXPECT_EQ(CloneFiles(), std::vector<std::string>{});
}

TEST(SnapshotAbsoluteSearchPathTest, RelativeEntriesComeUnderTheFolder) {
  struct Case {
    const char *path, *want;
  };
  // In the second case "./" is not exactly "." and so gets the folder in front, the empty entry
  // between the semicolons vanishes, "/abs/one" stays and "." becomes the folder itself.
  const Case cases[] = {
      {".", "/vms/web"},
      {"./;disks;;/abs/one;.", "/vms/web/./;/vms/web/disks;/abs/one;/vms/web"},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char *got = SnapshotAbsoluteSearchPath(c.path, "/vms/web");
    EXPECT_STREQ(got, c.want);
    free(got);
  }
}

} // namespace
