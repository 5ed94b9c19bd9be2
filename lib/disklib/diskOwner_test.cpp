#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/testDisk.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/misc/waitUntil.h"

namespace {

class OwnerTest : public testDisk::DiskTest {
 protected:
  // The temporary name of a process that has ended.
  std::string DeadTemp(const std::string &path) {
    pid_t pid = fork();
    if (pid == 0) {
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(WaitUntil_Process(pid, 10000, &status), 1);
    return path + "." + std::to_string(pid) + ".dfgshkgrw-tmp";
  }
  static bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
};

// An owner holds the write lock of the descriptor and of every extent; a second
// owner is refused and told which file, the owner's own opens take no lock of
// their own, and everything is released at the end.
TEST_F(OwnerTest, OneOwnerAtATime) {
  std::string desc = MakeFlatDisk("d", 16);
  std::string flat = Path("d-flat.qdsk");
  DiskLibOwner *a = DiskLib_NewOwner();
  ASSERT_EQ(DiskLib_OwnDisk(a, desc.c_str()), 0u);
  EXPECT_TRUE(Exists(desc + ".WRITELOCK"));
  EXPECT_TRUE(Exists(flat + ".WRITELOCK"));
  EXPECT_TRUE(DiskLib_IsOwnedFile(desc.c_str()));

  DiskHandle *h = nullptr;
  EXPECT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
  if (h != nullptr) {
    DiskLib_Close(h);
  }
  EXPECT_TRUE(Exists(desc + ".WRITELOCK")); // the open let go of nothing

  DiskLibOwner *b = DiskLib_NewOwner();
  DiskLibError err = DiskLib_OwnDisk(b, desc.c_str());
  EXPECT_EQ(err, DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_LOCK_FAILED));
  EXPECT_EQ(DiskLib_GetLastFailedFile(), desc);
  EXPECT_STREQ(DiskLib_GetLastFailedReason(), "in use by another program");
  DiskLib_FreeOwner(b);

  DiskLib_FreeOwner(a);
  EXPECT_FALSE(Exists(desc + ".WRITELOCK"));
  EXPECT_FALSE(Exists(flat + ".WRITELOCK"));
  EXPECT_FALSE(DiskLib_IsOwnedFile(desc.c_str()));
  b = DiskLib_NewOwner();
  EXPECT_EQ(DiskLib_OwnDisk(b, desc.c_str()), 0u);
  DiskLib_FreeOwner(b);
}

// Files found beside a disk are never trusted beyond the disk's own files: a
// grow journal or a convert's folder of a dead process takes back only names
// the disk's files have, and only what that process made.
TEST_F(OwnerTest, LeftoversTakeBackOnlyTheDisksOwnFiles) {
  std::string desc = MakeFlatDisk("d", 16);
  std::string flat = Path("d-flat.qdsk");
  Write(Path("notes.txt"), "keep me");
  Write(Path("other.bin"), std::string(4096, 'o'));
  Write(Path("d-f002.qdsk"), std::string(4096, 'x')); // an extent the grow added
  std::string outside = dir_ + ".outside";
  Write(outside, "keep me too");
  // The flat file grew beyond its descriptor's 16 sectors.
  ASSERT_EQ(truncate(flat.c_str(), 64 * 512), 0);
  std::string journal = DeadTemp(desc);
  Write(journal, "# disk grow journal\n"
                 "new " +
                     outside +
                     "\n"
                     "new " +
                     Path("notes.txt") +
                     "\n"
                     "new " +
                     Path("d-f002.qdsk") +
                     "\n"
                     "size 0 " +
                     Path("other.bin") +
                     "\n"
                     "size 0 " +
                     flat + "\n");
  // Folders of converts into names beside it: one claims the disk's own extent
  // and a file that is no disk file, one holds a new disk whose descriptor was
  // never linked (its extent was).
  std::string stage = DeadTemp(desc);
  ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
  ASSERT_EQ(link(flat.c_str(), (stage + "/d-flat.qdsk").c_str()), 0);
  ASSERT_EQ(link(Path("notes.txt").c_str(), (stage + "/notes.txt").c_str()), 0);
  std::string fresh = Path("n.qdsk");
  std::string freshStage = DeadTemp(fresh);
  ASSERT_EQ(mkdir(freshStage.c_str(), 0700), 0);
  Write(freshStage + "/n.qdsk", "descriptor");
  Write(freshStage + "/n-flat.qdsk", "extent");
  ASSERT_EQ(link((freshStage + "/n-flat.qdsk").c_str(), Path("n-flat.qdsk").c_str()), 0);
  // A copy of a process that still runs (the one that started this test).
  std::string live = desc + "." + std::to_string(getppid()) + ".dfgshkgrw-tmp";
  Write(live, "busy");

  DiskLibOwner *o = DiskLib_NewOwner();
  ASSERT_EQ(DiskLib_OwnDisk(o, desc.c_str()), 0u);
  ASSERT_EQ(DiskLib_OwnDisk(o, fresh.c_str()), 0u);
  DiskLib_RemoveLeftovers(o);
  DiskLib_FreeOwner(o);

  EXPECT_EQ(Read(Path("notes.txt")), "keep me");
  EXPECT_EQ(Read(outside), "keep me too");
  EXPECT_EQ(Read(Path("other.bin")).size(), 4096u);
  EXPECT_FALSE(Exists(Path("d-f002.qdsk")));
  EXPECT_FALSE(Exists(journal));
  struct stat st;
  ASSERT_EQ(stat(flat.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16 * 512); // cut back to what the descriptor gives it
  EXPECT_EQ(st.st_nlink, 1u);      // and no longer claimed by a folder
  EXPECT_FALSE(Exists(stage));
  EXPECT_FALSE(Exists(freshStage));
  EXPECT_FALSE(Exists(Path("n-flat.qdsk")));
  EXPECT_EQ(Read(live), "busy");
  DiskHandle *h = nullptr;
  EXPECT_EQ(DiskLib_Open(desc.c_str(), 0, nullptr, &h), 0u);
  if (h != nullptr) {
    DiskLib_Close(h);
  }
  unlink(outside.c_str());
}

// A grow lengthens only a flat file, whose length follows its sectors. A sparse
// file full of data is longer than its sectors: a journal that names it (or a
// monolithic sparse disk's one file) must not cut its grains off.
TEST_F(OwnerTest, AJournalNeverCutsASparseFile) {
  struct Case {
    const char *name;
    uint32 createType;
    const char *named; // the file the journal names
  };
  const Case cases[] = {
      {"monolithic sparse", DISKLIB_CREATETYPE_MONOLITHICSPARSE, "m.qdsk"},
      {"split sparse", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, "s-s001.qdsk"},
  };
  const uint64 sectors = 1024;
  std::string data(sectors * 512, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = (char)(i * 7 + i / 512);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string desc = Path(std::string(c.named).substr(0, 1) + ".qdsk");
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = c.createType;
    p.fileName = const_cast<char *>(desc.c_str());
    p.capacity = sectors;
    p.grainSize = 8;
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, nullptr, &h), 0u);
    ASSERT_EQ(DiskLib_Write(h, 0, sectors, (uint8 *)&data[0], nullptr, nullptr), 0u);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    std::string file = Path(c.named);
    int64 before = File_GetSizeByName(file.c_str());
    ASSERT_GT(before, (int64)(sectors * 512)); // the grains and their tables
    Write(DeadTemp(desc), "# disk grow journal\nsize 0 " + file + "\n");

    DiskLibOwner *o = DiskLib_NewOwner();
    ASSERT_EQ(DiskLib_OwnDisk(o, desc.c_str()), 0u);
    DiskLib_RemoveLeftovers(o);
    DiskLib_FreeOwner(o);

    EXPECT_EQ(File_GetSizeByName(file.c_str()), before);
    h = nullptr;
    ASSERT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
    std::string back(data.size(), '\0');
    EXPECT_EQ(DiskLib_Read(h, 0, sectors, (uint8 *)&back[0], nullptr, nullptr), 0u);
    EXPECT_TRUE(back == data);
    DiskLib_Close(h);
  }
}

} // namespace
