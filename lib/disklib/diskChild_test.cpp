/*
 * Runs redo-log children and chain maintenance against real disk files in a test folder. Each test
 * writes patterns through a disk handle and records the same writes in an in-memory Model, then
 * reads the whole disk back and compares, often again after a reopen. Where the layout matters,
 * the tests also read headers, grain tables or raw file bytes. Failed, cancelled and refused
 * operations are checked for leaving files, handles and folder as they were. The last group
 * repeats the work on encrypted chains and searches the files for plain patterns.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseTestDisk.h"
#include "lib/disklib/testDisk.h"
#include "lib/file/file.h"
#include "lib/file/fileIOInt.h"
#include "lib/keyLocator/keySafe.h"

namespace {

// Whether a temporary copy of disk (of any process: its name holds the process
// id) lies beside it.
Bool HasTemporary(const std::string &disk) {
  std::string dir = disk.substr(0, disk.rfind('/'));
  std::string base = disk.substr(disk.rfind('/') + 1);
  char **names = nullptr;
  // If the listing fails with a negative count, the loop is skipped and the answer is FALSE.
  int n = File_ListDirectory(dir.c_str(), &names);
  Bool found = FALSE;
  for (int i = 0; i < n; i++) {
    std::string name = names[i];
    // Results are or-ed together instead of returning at the first match, because every name in
    // the list still has to be freed.
    found |= name.compare(0, base.size(), base) == 0 &&
             name.find(".dfgshkgrw-tmp") != std::string::npos;
    free(names[i]);
  }
  free(names);
  return found;
}

using sparseTest::Fill;
using sparseTest::Model;

// In sectors: 4 MiB, or 64 grains of 128 sectors, small enough to read back whole after each step.
const uint64 CAPACITY = 8192;

// Fixture with the helpers the tests share. Writes go through Put and PutZeros, which keep disk
// and Model in step, and Shows compares the two.
class ChildTest : public sparseTest::SparseDiskTest {
 protected:
  // The default flags open the disk with its parents. Passing 0 opens the named file alone, which
  // is how a child is prepared for an attach.
  DiskHandle *Open(const std::string &disk, uint32 flags = DISKLIB_OPEN_PARENTS) {
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(disk.c_str(), flags, nullptr, &h), 0u);
    return h;
  }
  // The seed sets the pattern, so different seeds tell apart which write a sector came from. Model
  // may be null when the contents are not compared later.
  void Put(DiskHandle *h, uint64 start, uint64 count, uint64 seed, Model *model) {
    std::vector<uint8> buf(count * 512);
    Fill(&buf, seed);
    ASSERT_EQ(DiskLib_Write(h, start, count, buf.data(), nullptr, nullptr), 0u);
    if (model != nullptr) {
      model->Write(start, buf);
    }
  }
  // Writes real zeros, so a grain that is already allocated stays allocated but holds nothing but
  // zeros, which is what a shrink looks for.
  void PutZeros(DiskHandle *h, uint64 start, uint64 count, Model *model) {
    std::vector<uint8> buf(count * 512, 0);
    ASSERT_EQ(DiskLib_Write(h, start, count, buf.data(), nullptr, nullptr), 0u);
    if (model != nullptr) {
      model->Write(start, buf);
    }
  }
  ::testing::AssertionResult Shows(DiskHandle *h, const Model &model) {
    // Reads all CAPACITY sectors, including those no test wrote, so data appearing in the wrong
    // place is noticed too.
    std::vector<uint8> buf(CAPACITY * 512);
    DiskLibError err = DiskLib_Read(h, 0, CAPACITY, buf.data(), nullptr, nullptr);
    if (err != 0) {
      return ::testing::AssertionFailure() << "read: " << err;
    }
    return model.Matches(0, buf);
  }
  // A child of base (which stays closed), the child's name.
  std::string MakeChild(const std::string &base, const std::string &name) {
    // The base is open only while the child is created, so a test can later open the pair together
    // or one by one.
    DiskHandle *p = Open(base, 0);
    std::string child = Path(name);
    DiskLibCreateParam cp;
    EXPECT_EQ(DiskLib_InitChildCreateParam(p, child.c_str(), &cp), 0u);
    EXPECT_EQ(DiskLib_CreateChild(p, &cp), 0u);
    DiskLib_Close(p);
    return child;
  }
  // The grain entries of a single sparse file's first table.
  std::vector<uint32> FirstTable(const std::string &file) {
    // Follows the header to the grain directory, whose first word is the sector of the first grain
    // table. In the entries returned, 0 is an unallocated grain, 1 a zero grain, and from 2 up the
    // sector of the grain's data.
    SparseExtentHeader h = Header(file);
    std::vector<uint32> gd = Words(file, h.gdOffset, 1);
    return Words(file, gd[0], h.numGTEsPerGT);
  }
};

// Checks the defaults offered for a child and then the refusals, each made by changing one thing
// in the same parameters.
TEST_F(ChildTest, ChildParamsAndRefusals) {
  std::string flat = Path("parent.qdsk");
  ASSERT_EQ(Create(flat, DISKLIB_CREATETYPE_MONOLITHICFLAT, CAPACITY), 0u);
  DiskHandle *p = Open(flat, 0);
  std::string childName = Path("c.qdsk");
  DiskLibCreateParam cp;
  ASSERT_EQ(DiskLib_InitChildCreateParam(p, childName.c_str(), &cp), 0u);
  // The parent is flat, yet the child is sparse; 8192 sectors lie far below the 0x400000 limit, so
  // one file is enough.
  EXPECT_EQ(cp.createType, (uint32)DISKLIB_CREATETYPE_MONOLITHICSPARSE);
  EXPECT_EQ(cp.grainSize, 128u);
  EXPECT_EQ(cp.capacity, CAPACITY);

  cp.createType = DISKLIB_CREATETYPE_MONOLITHICFLAT;
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_CreateChild(p, &cp)), (uint32)DISKLIBERR_INVAL);
  // Legacy is a possible child type as such, but not under this parent, which isn't legacy.
  cp.createType = DISKLIB_CREATETYPE_LEGACYSPARSE;
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_CreateChild(p, &cp)), (uint32)DISKLIBERR_INVAL);
  cp.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  DiskLibCryptoParams crypto = {};
  // Encryption requested with no user keys at all.
  crypto.encrypt = TRUE;
  cp.cryptoParams = &crypto;
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_CreateChild(p, &cp)), (uint32)DISKLIBERR_NOKEY);
  // The refusals so far must come before any file is created.
  EXPECT_FALSE(File_Exists(Path("c.qdsk").c_str()));
  DiskLib_Close(p);
  // The handle is closed by now, so the open-handle check has to turn it down.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_CreateChild(p, &cp)), (uint32)DISKLIBERR_INVAL);
}

TEST_F(ChildTest, RedoLogReadsThroughItsParentAndTakesTheWrites) {
  std::string base = Path("base.qdsk");
  ASSERT_EQ(Create(base, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model parentModel;
  DiskHandle *b = Open(base, 0);
  // Sectors 0 to 299 fill grains 0 and 1 and part of grain 2; the next write lies inside grain 39.
  // The rest of the base stays unallocated.
  Put(b, 0, 300, 1, &parentModel);
  Put(b, 5000, 100, 2, &parentModel);
  DiskLib_Close(b);
  uint32 parentCID = CIDOf(base);
  std::string child = MakeChild(base, "child.qdsk");

  DiskHandle *c = Open(child);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(c, &info), 0u);
  // Until its first write a child has the CID of its parent, which is how it is recognised as
  // unwritten.
  EXPECT_EQ(info->cid, parentCID);
  EXPECT_TRUE(info->unwritten);
  EXPECT_EQ(info->numLinks, 2u);
  DiskLib_FreeInfo(info);
  EXPECT_TRUE(Shows(c, parentModel));
  Model childModel = parentModel;
  // Starts in the middle of grain 1, so the child's copy of that grain must take sectors 128 to
  // 199 from the parent. Sectors 300 to 399 lie beyond the parent's first write.
  Put(c, 200, 200, 3, &childModel);
  // Neither disk holds anything here yet.
  Put(c, 7000, 10, 4, &childModel);
  EXPECT_TRUE(Shows(c, childModel));
  DiskLib_Close(c);

  // The parent is unchanged and the child names it by its base name.
  b = Open(base, DISKLIB_OPEN_READONLY);
  EXPECT_TRUE(Shows(b, parentModel));
  DiskLib_Close(b);
  EXPECT_EQ(CIDOf(base), parentCID);
  // Looks at the child's descriptor alone, without its parent. Both files share a folder, so the
  // hint is the bare file name.
  DiskHandle *alone = Open(child, DISKLIB_OPEN_INFO_ONLY);
  ASSERT_EQ(DiskLib_GetInfo(alone, &info), 0u);
  EXPECT_STREQ(info->parentFileNameHint, "base.qdsk");
  EXPECT_EQ(info->parentCID, parentCID);
  DiskLib_FreeInfo(info);
  DiskLib_Close(alone);
}

TEST_F(ChildTest, AttachCombineAndAFailedAttachKeepsBothHandles) {
  std::string base = Path("base.qdsk");
  ASSERT_EQ(Create(base, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model model;
  DiskHandle *b = Open(base, 0);
  Put(b, 0, 1000, 1, &model);
  DiskLib_Close(b);
  std::string child = MakeChild(base, "child.qdsk");
  DiskHandle *c = Open(child);
  // Sectors 500 to 1199 overlap the parent's 0 to 999 and run past them, so the combine later has
  // both to overwrite grains and to add new ones.
  Put(c, 500, 700, 2, &model);
  Put(c, 3000, 64, 3, &model);
  DiskLib_Close(c);
  // A zero grain in the child (kept by a shrink) hides what the parent holds.
  c = Open(child, 0);
  // This first shrink by copy makes the child a file that keeps zero grains; the zeros written
  // after the reopen rely on it.
  ASSERT_EQ(DiskLib_Shrink(c, nullptr, nullptr, nullptr, nullptr, 0), 0u);
  DiskLib_Close(c);
  c = Open(child);
  // Exactly grain 1, which the parent fills. If the zeros were dropped instead of kept as a zero
  // grain, the parent's data would show again.
  PutZeros(c, 128, 128, &model);
  ASSERT_EQ(DiskLib_Shrink(c, nullptr, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_TRUE(Shows(c, model));
  uint32 childCID = CIDOf(child);
  DiskLib_Close(c);

  // Attach: the parent opened for writing goes under the child opened alone.
  DiskHandle *p = Open(base, 0);
  c = Open(child, 0);
  uint64 need = 0;
  ASSERT_EQ(DiskLib_Attach(p, c), 0u);
  // The parent handle was consumed by the attach, so from here on the test closes only the child.
  EXPECT_FALSE(DiskLib_IsOpenHandle(p));
  EXPECT_TRUE(Shows(c, model));
  ASSERT_EQ(DiskLib_GetCombineSpaceNeeded(c, 0, 2, &need), 0u);
  EXPECT_GT(need, 0u);
  // One link leaves nothing to merge. The next call fails for its range: links 1 and 2 are asked
  // for in a chain that has only links 0 and 1.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Combine(c, 0, 1, nullptr, nullptr, nullptr, nullptr)),
            (uint32)DISKLIBERR_INVAL);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Combine(c, 1, 2, nullptr, nullptr, nullptr, nullptr)),
            (uint32)DISKLIBERR_INVAL);
  ASSERT_EQ(DiskLib_Combine(c, 0, 2, nullptr, nullptr, nullptr, nullptr), 0u);
  DiskLib_Close(c);

  // The parent alone now reads as the child did, and carries the child's CID.
  p = Open(base, DISKLIB_OPEN_READONLY);
  EXPECT_TRUE(Shows(p, model));
  DiskLib_Close(p);
  // Taking over the child's CID marks the base as having the child's contents.
  EXPECT_EQ(CIDOf(base), childCID);

  // A child whose parent CID no longer matches does not attach; both handles stay
  // open, readable and closable.
  std::string other = Path("other.qdsk");
  ASSERT_EQ(Create(other, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  p = Open(other, 0);
  c = Open(child, 0);
  // The new disk has a CID of its own, so the child's parent CID can't match it.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Attach(p, c)), (uint32)DISKLIBERR_CID_MISMATCH);
  EXPECT_TRUE(DiskLib_IsOpenHandle(p));
  EXPECT_TRUE(DiskLib_IsOpenHandle(c));
  std::vector<uint8> buf(512);
  // Reading through both handles shows that their request pools were set up again after the failed
  // attach.
  EXPECT_EQ(DiskLib_Read(p, 0, 1, buf.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(DiskLib_Read(c, 500, 1, buf.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(DiskLib_Close(p), 0u);
  EXPECT_EQ(DiskLib_Close(c), 0u);
}

// Writes grains against their guest order, defragments, and checks both the reported figure and
// the order in the grain table.
TEST_F(ChildTest, DefragmentPutsGrainsInGuestOrder) {
  std::string disk = Path("frag.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model model;
  DiskHandle *h = Open(disk, 0);
  // Even grains from 20 down to 0 are allocated as they are written, so their order in the file is
  // the reverse of the guest's.
  for (int g = 20; g >= 0; g -= 2) {
    Put(h, (uint64)g * 128, 128, 100 + g, &model);
  }
  Put(h, 21 * 128, 128, 7, &model); // next to grain 20, later in the file
  uint32 before = 0;
  ASSERT_EQ(DiskLib_GetFragmentation(h, &before), 0u);
  EXPECT_GT(before, 0u);
  // A database entry that must survive the move to a new file.
  ASSERT_EQ(DiskLib_DBSet(h, "uuid", "1 2 3"), 0u);
  DiskLib_Close(h);
  struct stat st1, st2;
  ASSERT_EQ(stat(disk.c_str(), &st1), 0);

  h = Open(disk, 0);
  ASSERT_EQ(DiskLib_Defragment(h, nullptr, nullptr), 0u);
  EXPECT_TRUE(Shows(h, model));
  // Starts at a value other than the expected 0, so a call that reports success without setting it
  // would be noticed.
  uint32 after = 99;
  ASSERT_EQ(DiskLib_GetFragmentation(h, &after), 0u);
  EXPECT_EQ(after, 0u);
  DiskLib_Close(h);
  ASSERT_EQ(stat(disk.c_str(), &st2), 0);
  EXPECT_NE(st1.st_ino, st2.st_ino); // a new file renamed into place
  EXPECT_FALSE(HasTemporary(disk));

  std::vector<uint32> gt = FirstTable(disk);
  uint32 last = 0;
  for (uint32 j = 0; j < gt.size(); j++) {
    // Entries 0 and 1 have no place in the file and are skipped; the remaining ones must rise with
    // the grain number.
    if (gt[j] >= 2) {
      EXPECT_GT(gt[j], last) << "grain " << j;
      last = gt[j];
    }
  }
  h = Open(disk, DISKLIB_OPEN_READONLY);
  EXPECT_TRUE(Shows(h, model));
  char *v = nullptr;
  ASSERT_EQ(DiskLib_DBGet(h, "uuid", &v), 0u);
  EXPECT_STREQ(v, "1 2 3");
  free(v);
  DiskLib_Close(h);
}

// Runs the same case for option 0, which copies to a new file, and option 1, which works in the
// file itself. Both have to free the same space and leave the same grain table.
TEST_F(ChildTest, ShrinkDropsZeroGrainsByCopyAndInPlace) {
  for (uint32 option : {0u, 1u}) {
    SCOPED_TRACE(option == 0 ? "by copy" : "in place");
    std::string disk = Path("shrink" + std::to_string(option) + ".qdsk");
    ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
    Model model;
    DiskHandle *h = Open(disk, 0);
    // Grains that held data and were then zeroed: allocated, all zeros.
    for (int g = 0; g < 12; g++) {
      Put(h, (uint64)g * 128, 128, g, &model);
    }
    Put(h, 40 * 128, 128, 40, &model);
    // Zeroes grains 1, 4, 7 and 10. With grain 40 below, that makes five grains to drop.
    for (int g = 1; g < 12; g += 3) {
      PutZeros(h, (uint64)g * 128, 128, &model);
    }
    PutZeros(h, 40 * 128, 128, &model); // the last grain of the file
    DiskLib_Close(h);
    uint64 sizeBefore = SizeOf(disk);
    h = Open(disk, 0);
    ASSERT_EQ(DiskLib_Shrink(h, nullptr, nullptr, nullptr, nullptr, option), 0u);
    EXPECT_TRUE(Shows(h, model));
    DiskLib_Close(h);
    // Five grains of 128 sectors at 512 bytes are 327680 bytes, and the file must shrink by
    // exactly that.
    EXPECT_EQ(SizeOf(disk), sizeBefore - 5 * 128 * 512);
    std::vector<uint32> gt = FirstTable(disk);
    for (int g = 0; g < 41; g++) {
      // Same rule as the loop that wrote the zeros: below 12, the grains 1, 4, 7 and 10 leave a
      // remainder of 1 when divided by 3.
      Bool zero = (g < 12 && g % 3 == 1) || g == 40;
      Bool data = g < 12 && !zero;
      EXPECT_EQ(gt[g] >= 2, data) << "grain " << g;
      // A disk without a parent has nothing to hide, so dropped grains become unallocated (0) and
      // not zero grains (1).
      EXPECT_NE(gt[g], 1u) << "grain " << g;
    }
    h = Open(disk, DISKLIB_OPEN_READONLY);
    EXPECT_TRUE(Shows(h, model));
    DiskLib_Close(h);
  }
}

// On a child a dropped grain would let the parent's data through, so the shrink has to record
// zeros explicitly.
TEST_F(ChildTest, ShrinkOfAChildKeepsZerosAsZeroGrains) {
  std::string base = Path("base.qdsk");
  ASSERT_EQ(Create(base, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model model;
  DiskHandle *b = Open(base, 0);
  Put(b, 0, 512, 1, &model);
  DiskLib_Close(b);
  std::string child = MakeChild(base, "c.qdsk");
  DiskHandle *c = Open(child);
  PutZeros(c, 128, 128, &model);
  Put(c, 256, 128, 2, &model);
  // Shrinking in place is refused for a child; the copying form that follows is accepted.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Shrink(c, nullptr, nullptr, nullptr, nullptr, 1)),
            (uint32)DISKLIBERR_INVAL);
  ASSERT_EQ(DiskLib_Shrink(c, nullptr, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_TRUE(Shows(c, model));
  DiskLib_Close(c);
  SparseExtentHeader h = Header(child);
  // Zero grains need header version 2 and their flag, which tell a reader that a table entry of 1
  // isn't a sector number.
  EXPECT_EQ(h.version, 2u);
  EXPECT_NE(h.flags & SPARSEFLAG_ZERO_GRAINS, 0u);
  EXPECT_EQ(FirstTable(child)[1], 1u);

  c = Open(child, DISKLIB_OPEN_READONLY);
  // A read-only handle can't be shrunk, but the space estimate below changes nothing and works on
  // it.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Shrink(c, nullptr, nullptr, nullptr, nullptr, 0)),
            (uint32)DISKLIBERR_RDONLY);
  uint64 bytes = 0;
  ASSERT_EQ(DiskLib_GetCloneSpaceNeeded(c, &bytes), 0u);
  EXPECT_GT(bytes, 0u);
  DiskLib_Close(c);
}

// Once a child keeps zero grains, zeros written over several whole grains that
// only its parent fills must hide the parent in every one of them.
TEST_F(ChildTest, ZerosOverSeveralGrainsOfAChildHideTheParent) {
  // With 8 entries a grain table covers 8 * 128 = 1024 sectors, so the zeros written below reach
  // into a second table.
  DiskLib_GetSettings()->defaultGTEsPerGT = 8;
  std::string base = Path("base.qdsk");
  ASSERT_EQ(Create(base, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model model;
  DiskHandle *b = Open(base, 0);
  // Sectors 0 to 2047 are filled in the base, so any grain the child fails to cover shows up as
  // wrong data.
  Put(b, 0, 2048, 1, &model);
  DiskLib_Close(b);
  std::string child = MakeChild(base, "c.qdsk");
  DiskHandle *c = Open(child);
  ASSERT_EQ(DiskLib_Shrink(c, nullptr, nullptr, nullptr, nullptr, 0), 0u);
  // The first grain is the child's already; the whole grains after it are not.
  Put(c, 130, 10, 2, &model);
  // Covers sectors 129 to 1024: the rest of grain 1, the whole grains 2 to 7, and the first sector
  // of grain 8, which belongs to the next table.
  PutZeros(c, 129, 896, &model);
  EXPECT_TRUE(Shows(c, model));
  DiskLib_Close(c);
  // The second look, after a reopen, depends on what reached the file and not on state held by the
  // old handle.
  c = Open(child);
  EXPECT_TRUE(Shows(c, model));
  DiskLib_Close(c);
}

// Takes the descriptor of a flat disk from plain to encrypted and back; the data is read after
// each change and must not be affected.
TEST_F(ChildTest, DescriptorsSwitchBetweenPlainAndEncryptedForms) {
  std::string disk = Path("d.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICFLAT, CAPACITY), 0u);
  KeySafeUserKeyList *keys = nullptr;
  ASSERT_EQ(KeySafeUserKeyList_Create(&keys), KEYSAFE_SUCCESS);
  ASSERT_EQ(KeySafeUserKeyList_AddPassword(keys, "open sesame"), KEYSAFE_SUCCESS);
  Model model;
  DiskHandle *h = Open(disk, 0);
  Put(h, 10, 20, 5, &model);
  uint32 none = 99;
  // Flat extents have no grains to scatter, so the figure is 0. The preset 99 shows that it was
  // really written.
  ASSERT_EQ(DiskLib_GetFragmentation(h, &none), 0u);
  EXPECT_EQ(none, 0u);
  // Missing keys are refused by the library call itself. With keys the chain refuses, because
  // there is no encryption to rekey.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Rekey(h, nullptr)), (uint32)DISKLIBERR_NOKEY);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Rekey(h, keys)), (uint32)DISKLIBERR_NOTENCRYPTED);
  ASSERT_EQ(DiskLib_ReencryptDescriptor(h, keys), 0u);
  DiskLib_Close(h);
  EXPECT_EQ(Read(disk).find("createType"), std::string::npos); // no plain text left

  h = nullptr;
  EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Open(disk.c_str(), 0, nullptr, &h)));
  ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, keys, &h), 0u);
  EXPECT_TRUE(Shows(h, model));
  // No keys this time: the descriptor returns to plain text, and the raw file read below finds its
  // type line again.
  ASSERT_EQ(DiskLib_ReencryptDescriptor(h, nullptr), 0u);
  DiskLib_Close(h);
  EXPECT_NE(Read(disk).find("createType=\"monolithicFlat\""), std::string::npos);
  h = Open(disk, 0);
  EXPECT_TRUE(Shows(h, model));
  DiskLib_Close(h);

  // A legacy sparse disk has no descriptor of that kind.
  std::string legacy = Path("l.dsk");
  ASSERT_EQ(Create(legacy, DISKLIB_CREATETYPE_LEGACYSPARSE, 4096, DISKLIB_ADAPTER_IDE), 0u);
  h = Open(legacy, 0);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_ReencryptDescriptor(h, keys)), (uint32)DISKLIBERR_NOTNORMAL);
  DiskLib_Close(h);
  KeySafeUserKeyList_Destroy(keys);
}

// Writes of data (past the metadata) to the temporary copy of a disk file fail.
const off_t DATA_START = 128 * 512;
// Tells whether fd is open on a temporary copy by resolving its /proc/self/fd link, since the
// system calls replaced below get a descriptor and no name.
Bool TempFile(int fd) {
  char link[64];
  char name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink doesn't terminate the string; one byte is held back for the terminator added below.
  ssize_t n = readlink(link, name, sizeof name - 1);
  if (n <= 0) {
    return FALSE;
  }
  name[n] = '\0';
  return strstr(name, ".dfgshkgrw-tmp") != nullptr;
}
// writev has no offset argument, so the current file position tells whether the write lies past
// the metadata. Other writes pass through to the real call, so the copy gets as far as its first
// data before it fails.
ssize_t FailTempWritev(int fd, const struct iovec *iov, int count) {
  if (TempFile(fd) && lseek(fd, 0, SEEK_CUR) >= DATA_START) {
    errno = EIO;
    return -1;
  }
  return FileIO_RealSysCalls()->writev(fd, iov, count);
}
// The counterpart for positioned writes, where the offset is given directly.
ssize_t FailTempPwrite(int fd, const void *buf, size_t len, off_t offset) {
  if (TempFile(fd) && offset >= DATA_START) {
    errno = EIO;
    return -1;
  }
  return FileIO_RealSysCalls()->pwrite(fd, buf, len, offset);
}

TEST_F(ChildTest, AFailedCopyLeavesTheOldFileAndNoTemporaryOne) {
  std::string disk = Path("keep.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model model;
  DiskHandle *h = Open(disk, 0);
  for (int g = 10; g >= 0; g--) {
    Put(h, (uint64)g * 128, 128, g, &model);
  }
  DiskLib_Close(h);
  std::string before = Read(disk);
  // A copy of the real table with two entries replaced, so all other calls behave as usual.
  FileIOSysCalls calls = *FileIO_RealSysCalls();
  calls.writev = FailTempWritev;
  calls.pwrite = FailTempPwrite;
  FileIO_SetSysCalls(&calls);
  h = Open(disk, 0);
  DiskLibError defrag = DiskLib_Defragment(h, nullptr, nullptr);
  // The handle must still serve the old file after the defragment has failed.
  EXPECT_TRUE(Shows(h, model));
  DiskLib_Close(h);
  EXPECT_FALSE(HasTemporary(disk));
  DiskLibError grow = DiskLib_Grow(disk.c_str(), nullptr, 2 * CAPACITY, nullptr, nullptr);
  // Undone ahead of the ASSERT lines below, which could leave the test early and keep the failing
  // calls in force.
  FileIO_SetSysCalls(nullptr);
  EXPECT_TRUE(DISKLIB_FAILED(defrag));
  EXPECT_TRUE(DISKLIB_FAILED(grow));
  EXPECT_FALSE(HasTemporary(disk));
  h = Open(disk, DISKLIB_OPEN_READONLY);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  // The failed grow must not have changed the capacity on disk.
  EXPECT_EQ(info->capacity, CAPACITY);
  DiskLib_FreeInfo(info);
  EXPECT_TRUE(Shows(h, model));
  DiskLib_Close(h);
}

} // namespace

namespace {

// Progress callback that asks for a stop the first time it is called.
Bool StopAtOnce(void *, uint64, uint64) {
  return FALSE;
}

// A defragment, shrink or grow by copy that is cancelled (the tool's Ctrl-C)
// leaves the disk file as it was and no temporary copy.
TEST_F(ChildTest, ACancelledCopyLeavesTheOldFileAndNoTemporaryOne) {
  std::string disk = Path("stop.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  Model model;
  DiskHandle *h = Open(disk, 0);
  // Every third grain from 30 down to 0, which gives the defragment something to reorder. Zeroing
  // grain 3 afterwards gives the shrink something to drop.
  for (int g = 30; g >= 0; g -= 3) {
    Put(h, (uint64)g * 128, 128, g, &model);
  }
  PutZeros(h, 3 * 128, 128, &model);
  DiskLib_Close(h);
  const std::string before = Read(disk);
  const char *ops[] = {"defragment", "shrink", "grow"};
  // One disk serves all three operations in turn, which works because each has to leave it byte
  // for byte as it was.
  for (const char *op : ops) {
    SCOPED_TRACE(op);
    DiskLibError err;
    // Grow takes a file name and not a handle, so the disk is closed for that round.
    if (strcmp(op, "grow") == 0) {
      err = DiskLib_Grow(disk.c_str(), nullptr, 2 * CAPACITY, StopAtOnce, nullptr);
    } else {
      h = Open(disk, 0);
      err = strcmp(op, "defragment") == 0
                ? DiskLib_Defragment(h, StopAtOnce, nullptr)
                : DiskLib_Shrink(h, StopAtOnce, nullptr, nullptr, nullptr, 0);
      EXPECT_TRUE(Shows(h, model));
      DiskLib_Close(h);
    }
    EXPECT_EQ(DISKLIB_ERRCODE(err), (uint32)DISKLIBERR_CANCELLED);
    EXPECT_FALSE(HasTemporary(disk));
    EXPECT_EQ(Read(disk), before);
  }
}

} // namespace

namespace {

// A child opened alone cannot take its database back after growing, so a grow
// of it is refused before any file changes, whatever the child's type.
TEST_F(ChildTest, GrowingAChildAloneChangesNoFile) {
  const uint32 types[] = {DISKLIB_CREATETYPE_MONOLITHICSPARSE,
                          DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE};
  // 8192 sectors split at 2048 give four extents, matching the names -s001 to -s004 listed below.
  DiskLib_GetSettings()->twoGBSparseExtentSize = 2048;
  for (uint32 type : types) {
    SCOPED_TRACE(type);
    // Both rounds use the same file names, so the folder is emptied before each.
    ASSERT_EQ(system(("rm -f '" + dir_ + "'/*").c_str()), 0);
    std::string base = Path("base.qdsk");
    ASSERT_EQ(Create(base, type, CAPACITY), 0u);
    std::string child = MakeChild(base, "child.qdsk");
    DiskHandle *c = Open(child);
    Put(c, 100, 300, 1, nullptr);
    DiskLib_Close(c);
    std::vector<std::string> names = {"base.qdsk", "child.qdsk"};
    for (int i = 1; i <= 4 && type != DISKLIB_CREATETYPE_MONOLITHICSPARSE; i++) {
      names.push_back("base-s00" + std::to_string(i) + ".qdsk");
      names.push_back("child-s00" + std::to_string(i) + ".qdsk");
    }
    std::vector<std::string> before;
    for (const std::string &n : names) {
      // An absent file is recorded as "(none)", so one that appears or vanishes counts as a change
      // too.
      before.push_back(File_Exists(Path(n).c_str()) ? Read(Path(n)) : "(none)");
    }
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Grow(child.c_str(), nullptr, 2 * CAPACITY, nullptr, nullptr)),
              (uint32)DISKLIBERR_PARTIALCHAIN);
    for (size_t i = 0; i < names.size(); i++) {
      std::string now = File_Exists(Path(names[i]).c_str()) ? Read(Path(names[i])) : "(none)";
      // Compared inside EXPECT_TRUE so that a failure prints the file name and not the contents of
      // two disk files.
      EXPECT_TRUE(now == before[i]) << names[i];
    }
  }
}

} // namespace

namespace {

// A header that holds fewer sectors than the descriptor gives its extent is a
// damaged disk: a copying defragment or shrink refuses it, before any extent
// is copied, rather than drop the sectors past the header's size.
TEST_F(ChildTest, ACopyNeverDropsSectorsTheHeaderDoesNotHold) {
  DiskLib_GetSettings()->twoGBSparseExtentSize = 2048;
  struct Case {
    const char *what;
    uint32 type;
    // For the split disk this is the last extent only; the other three stay intact and must still
    // not be touched.
    const char *shortFile; // the file whose header loses sectors
  };
  const Case cases[] = {{"single file", DISKLIB_CREATETYPE_MONOLITHICSPARSE, "d.qdsk"},
                        {"split, the last extent", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE,
                         "d-s004.qdsk"}};
  for (const Case &c : cases) {
    ASSERT_EQ(system(("rm -f '" + dir_ + "'/*").c_str()), 0);
    std::string disk = Path("d.qdsk");
    ASSERT_EQ(Create(disk, c.type, CAPACITY), 0u);
    Model model;
    DiskHandle *h = Open(disk, 0);
    // Eight rounds, each filling 128 sectors at 512 past a multiple of 1024, which puts two such
    // grains into each 2048-sector extent.
    for (uint64 g = 0; g < CAPACITY; g += 1024) {
      Put(h, g + 512, 128, g, &model); // every extent has a grain after a hole
    }
    // The last two grains of the disk lie in the part that the changed header no longer covers.
    Put(h, CAPACITY - 256, 256, 2, &model);
    DiskLib_Close(h);
    std::string shortFile = Path(c.shortFile);
    SparseExtentHeader hdr = Header(shortFile);
    // The single file goes from 8192 to 4096 sectors and the last extent from 2048 to 1024, while
    // the descriptor keeps the old sizes.
    hdr.capacity /= 2;
    PutHeader(shortFile, hdr);
    std::vector<std::string> before;
    // Index 0 is the disk file and 1 to 4 are its extents. The single-file case has none, and they
    // are recorded as empty strings.
    for (int i = 0; i <= 4; i++) {
      std::string f = i == 0 ? disk : Path("d-s00" + std::to_string(i) + ".qdsk");
      before.push_back(File_Exists(f.c_str()) ? Read(f) : "");
    }
    const char *ops[] = {"defragment", "shrink"};
    for (const char *op : ops) {
      SCOPED_TRACE(std::string(c.what) + ", " + op);
      h = Open(disk, 0);
      ASSERT_NE(h, nullptr);
      // The disk still opens and reads in full, so it is the maintenance call that has to notice
      // the mismatch.
      EXPECT_TRUE(Shows(h, model));
      DiskLibError err = strcmp(op, "defragment") == 0
                             ? DiskLib_Defragment(h, nullptr, nullptr)
                             : DiskLib_Shrink(h, nullptr, nullptr, nullptr, nullptr, 0);
      EXPECT_EQ(DISKLIB_ERRCODE(err), (uint32)DISKLIBERR_INVALIDDISK);
      EXPECT_TRUE(Shows(h, model));
      DiskLib_Close(h);
      for (int i = 0; i <= 4; i++) {
        std::string f = i == 0 ? disk : Path("d-s00" + std::to_string(i) + ".qdsk");
        EXPECT_TRUE((File_Exists(f.c_str()) ? Read(f) : "") == before[i]) << f;
      }
    }
  }
}

// ----- Encrypted chains -----

class EncryptedChildTest : public ChildTest {
 protected:
  // Returns the error instead of expecting success, because many callers check that an open is
  // refused. The handle is cleared first, so no old one is left over.
  DiskLibError OpenWith(const std::string &disk, uint32 flags, KeySafeUserKeyList *keys,
                        DiskHandle **h) {
    *h = nullptr;
    return DiskLib_Open(disk.c_str(), flags, keys, h);
  }
  // All other fields are zero, so the cipher and the key set are left for DiskLib_CreateChild to
  // work out. The keys remain the caller's.
  static DiskLibCryptoParams Encrypt(KeySafeUserKeyList *keys) {
    DiskLibCryptoParams c = {};
    c.encrypt = TRUE;
    c.userKeys = keys;
    return c;
  }
  // The count of files in the test folder whose bytes hold the pattern of seed.
  size_t FilesHolding(uint64 seed) {
    // Searches for the first 64 bytes of the pattern. A result of 0 means that no file in the
    // folder shows the data in plain form.
    std::vector<uint8> buf(512);
    Fill(&buf, seed);
    std::string needle(buf.begin(), buf.begin() + 64);
    size_t n = 0;
    for (const std::string &name : testDisk::NamesIn(dir_)) {
      n += Read(Path(name)).find(needle) != std::string::npos;
    }
    return n;
  }
};

// Follows an encrypted base and child from creation through a rekey, checking at each step which
// user keys open which file.
TEST_F(EncryptedChildTest, ChildCarriesEveryKeyOfItsChainAndRekeyMovesThemToNewUserKeys) {
  testDisk::UserKeys first;
  testDisk::UserKeys second;
  std::string base = Path("base.qdsk");
  ASSERT_EQ(CreateEncrypted(base, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY, first.get()), 0u);
  Model model;
  DiskHandle *h = nullptr;
  ASSERT_EQ(OpenWith(base, 0, first.get(), &h), 0u);
  Put(h, 0, 300, 1, &model);
  // Kept for comparison with the child, which must have a data key of its own.
  uint32 baseKey = DiskLib_GetKeyId(h);

  // An encrypted child asked for without keys makes no file.
  std::string child = Path("child.qdsk");
  DiskLibCreateParam cp;
  ASSERT_EQ(DiskLib_InitChildCreateParam(h, child.c_str(), &cp), 0u);
  DiskLibCryptoParams none = Encrypt(nullptr);
  cp.cryptoParams = &none;
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_CreateChild(h, &cp)), (uint32)DISKLIBERR_NOKEY);
  EXPECT_FALSE(File_Exists(child.c_str()));
  DiskLibCryptoParams childCrypto = Encrypt(first.get());
  cp.cryptoParams = &childCrypto;
  ASSERT_EQ(DiskLib_CreateChild(h, &cp), 0u);
  // The key set made for the chain is gone by now, and the field is back to the null it held
  // before the call.
  EXPECT_EQ(childCrypto.keySet, nullptr);
  EXPECT_EQ(childCrypto.cipher, DiskLib_GetCipher(h)) << "the parent's cipher";
  ASSERT_EQ(DiskLib_Close(h), 0u);

  ASSERT_EQ(OpenWith(child, DISKLIB_OPEN_PARENTS, first.get(), &h), 0u);
  uint32 childKey = DiskLib_GetKeyId(h);
  EXPECT_NE(childKey, 0u);
  EXPECT_NE(childKey, baseKey);
  EXPECT_TRUE(Shows(h, model)) << "the parent's data through the child";
  Put(h, 200, 400, 2, &model);
  EXPECT_TRUE(Shows(h, model));
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(FilesHolding(1), 0u);
  EXPECT_EQ(FilesHolding(2), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(OpenWith(child, DISKLIB_OPEN_PARENTS, nullptr, &h)),
            (uint32)DISKLIBERR_NEEDKEY);
  EXPECT_EQ(DISKLIB_ERRCODE(OpenWith(child, DISKLIB_OPEN_PARENTS, second.get(), &h)),
            (uint32)DISKLIBERR_NEEDKEY);

  // Rekey: the child's descriptor gets a key safe for the second keys that
  // holds the base's key too.
  ASSERT_EQ(OpenWith(child, 0, first.get(), &h), 0u);
  // Opened alone, the child lacks its base, and the rekey is refused for an incomplete chain.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Rekey(h, second.get())), (uint32)DISKLIBERR_PARTIALCHAIN);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ASSERT_EQ(OpenWith(child, DISKLIB_OPEN_PARENTS, first.get(), &h), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Rekey(h, nullptr)), (uint32)DISKLIBERR_NOKEY);
  ASSERT_EQ(DiskLib_Rekey(h, second.get()), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(OpenWith(child, DISKLIB_OPEN_PARENTS, first.get(), &h)),
            (uint32)DISKLIBERR_NEEDKEY);
  ASSERT_EQ(OpenWith(child, DISKLIB_OPEN_PARENTS, second.get(), &h), 0u);
  // The data key is the same as before: a rekey changes the user keys that protect it, so no data
  // has to be written again.
  EXPECT_EQ(DiskLib_GetKeyId(h), childKey);
  EXPECT_TRUE(Shows(h, model));
  ASSERT_EQ(DiskLib_Close(h), 0u);
  // The base alone still opens with its own keys only.
  ASSERT_EQ(OpenWith(base, 0, first.get(), &h), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(OpenWith(base, 0, second.get(), &h)), (uint32)DISKLIBERR_NEEDKEY);

  // A plain child of the encrypted base reads the base with the keys.
  std::string plain = Path("plain.qdsk");
  ASSERT_EQ(OpenWith(base, 0, first.get(), &h), 0u);
  // Filling cp afresh also clears the cryptoParams left from the encrypted child, which is what
  // makes this child plain.
  ASSERT_EQ(DiskLib_InitChildCreateParam(h, plain.c_str(), &cp), 0u);
  ASSERT_EQ(DiskLib_CreateChild(h, &cp), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ASSERT_EQ(OpenWith(plain, DISKLIB_OPEN_PARENTS, first.get(), &h), 0u);
  // The cipher reported for the chain is that of its top link, which is plain even though the base
  // is encrypted.
  EXPECT_EQ(DiskLib_GetCipher(h), nullptr);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// Covers both ways to grow: the sparse file is copied to a new one and the flat file is extended
// in place. Each starts at half of CAPACITY.
TEST_F(EncryptedChildTest, GrowingAnEncryptedDiskKeepsItEncrypted) {
  testDisk::UserKeys keys;
  struct Case {
    const char *name;
    uint32 type;
  };
  const Case cases[] = {
      {"copied.qdsk", DISKLIB_CREATETYPE_MONOLITHICSPARSE},
      {"inplace.qdsk", DISKLIB_CREATETYPE_MONOLITHICFLAT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string disk = Path(c.name);
    ASSERT_EQ(CreateEncrypted(disk, c.type, CAPACITY / 2, keys.get(), TRUE), 0u);
    Model model;
    DiskHandle *h = nullptr;
    ASSERT_EQ(OpenWith(disk, 0, keys.get(), &h), 0u);
    Put(h, 100, 200, 3, &model);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    ASSERT_EQ(DiskLib_Grow(disk.c_str(), keys.get(), CAPACITY, nullptr, nullptr), 0u);
    EXPECT_EQ(DISKLIB_ERRCODE(OpenWith(disk, 0, nullptr, &h)), (uint32)DISKLIBERR_NEEDKEY);
    ASSERT_EQ(OpenWith(disk, 0, keys.get(), &h), 0u);
    EXPECT_TRUE(Shows(h, model));
    // The last ten sectors exist only since the grow, so this checks that the added space is
    // encrypted as well.
    Put(h, CAPACITY - 10, 10, 4, &model);
    EXPECT_TRUE(Shows(h, model));
    ASSERT_EQ(DiskLib_Close(h), 0u);
    EXPECT_EQ(FilesHolding(3), 0u);
    EXPECT_EQ(FilesHolding(4), 0u);
  }
}

TEST_F(EncryptedChildTest, MaintenanceKeepsEveryLinkUnderItsOwnKey) {
  testDisk::UserKeys keys;
  std::string base = Path("base.qdsk");
  ASSERT_EQ(CreateEncrypted(base, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY, keys.get()), 0u);
  Model model;
  DiskHandle *h = nullptr;
  ASSERT_EQ(OpenWith(base, 0, keys.get(), &h), 0u);
  // Grains written out of order and some zeroed: work for defragment and shrink.
  for (int g = 20; g >= 0; g -= 2) {
    // Seeds run from 100 to 120 with the grain number, so the pattern of a given grain can be
    // searched for at the end.
    Put(h, (uint64)g * 128, 128, 100 + g, &model);
  }
  PutZeros(h, 4 * 128, 128, &model);
  ASSERT_EQ(DiskLib_Defragment(h, nullptr, nullptr), 0u);
  EXPECT_TRUE(Shows(h, model));
  ASSERT_EQ(DiskLib_Close(h), 0u);
  for (uint32 option : {0u, 1u}) {
    SCOPED_TRACE(option);
    ASSERT_EQ(OpenWith(base, 0, keys.get(), &h), 0u);
    // Zeroes another grain in each round, grain 10 and then grain 11, before the shrink with that
    // option runs.
    PutZeros(h, (10 + option) * 128, 128, &model);
    ASSERT_EQ(DiskLib_Shrink(h, nullptr, nullptr, nullptr, nullptr, option), 0u);
    EXPECT_TRUE(Shows(h, model));
    ASSERT_EQ(DiskLib_Close(h), 0u);
    ASSERT_EQ(OpenWith(base, 0, keys.get(), &h), 0u);
    EXPECT_TRUE(Shows(h, model));
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }

  // An encrypted child combined into its parent: the parent then holds the
  // child's data under its own key.
  ASSERT_EQ(OpenWith(base, 0, keys.get(), &h), 0u);
  std::string child = Path("child.qdsk");
  DiskLibCreateParam cp;
  ASSERT_EQ(DiskLib_InitChildCreateParam(h, child.c_str(), &cp), 0u);
  DiskLibCryptoParams childCrypto = Encrypt(keys.get());
  cp.cryptoParams = &childCrypto;
  ASSERT_EQ(DiskLib_CreateChild(h, &cp), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ASSERT_EQ(OpenWith(child, DISKLIB_OPEN_PARENTS, keys.get(), &h), 0u);
  // Sectors 60 to 359 start and end inside grains, so the child's grains mix its own data with
  // data decrypted from the base.
  Put(h, 60, 300, 9, &model);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  DiskHandle *parent = nullptr;
  // Base and child are opened separately, each with the keys, and joined by the attach, so the
  // combine has to read under one data key and write under another.
  ASSERT_EQ(OpenWith(base, 0, keys.get(), &parent), 0u);
  ASSERT_EQ(OpenWith(child, 0, keys.get(), &h), 0u);
  ASSERT_EQ(DiskLib_Attach(parent, h), 0u);
  ASSERT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ASSERT_EQ(OpenWith(base, DISKLIB_OPEN_READONLY, keys.get(), &h), 0u);
  EXPECT_TRUE(Shows(h, model));
  ASSERT_EQ(DiskLib_Close(h), 0u);
  // Seed 9 was written through the child and merged into the base; neither file may show it in
  // plain form.
  EXPECT_EQ(FilesHolding(9), 0u);
  // Seed 104 is what grain 4 held before it was zeroed.
  EXPECT_EQ(FilesHolding(104), 0u);
}

} // namespace
