/*
 * Runs the disk library against real files in a test folder and checks both what the calls return
 * and what ends up on disk. Tests write descriptors by hand or through the fixture's helpers, open
 * them with DiskLib_Open, work through the handle and close it, then often read the files directly
 * to see past the library. They cover access per extent, content ids, the disk database, parent
 * chains, refused names, lock files and growing. The last test drives the library's init and exit
 * counting itself, so it uses no fixture.
 */
#include "lib/disklib/diskLib.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/testDisk.h"
#include "lib/testing/testChild.h"

namespace {

using testDisk::DiskTest;

// One 512-byte sector of a single character, so that a test can tell by the letter which write or
// file a sector came from.
std::string Sector(char fill) {
  return std::string(512, fill);
}

// Reads the file itself, not the disk, so it shows what really reached the extent. The offset
// counts from the start of that file, which equals the disk sector only for a first extent at
// offset 0.
std::string ReadAt(const std::string &path, uint64 sector, uint64 count) {
  std::string all = DiskTest::Read(path);
  return all.substr(sector * 512, count * 512);
}

// A hand-written descriptor: 8 RW sectors of a.dat, 4 NOACCESS sectors of b.dat,
// 4 ZERO sectors and 4 RDONLY sectors of c.dat.
class MixedDisk : public DiskTest {
 protected:
  // The extents lie end to end in descriptor order: RW is sectors 0 to 7, NOACCESS 8 to 11, ZERO
  // 12 to 15 and RDONLY 16 to 19. The tests' sector numbers rest on this layout.
  void SetUp() override {
    DiskTest::SetUp();
    MakeExtentFile("a.dat", 8);
    MakeExtentFile("b.dat", 4);
    MakeExtentFile("c.dat", 4);
    // Filled with a letter so that a read of the RDONLY extent cannot be mistaken for zeros or for
    // the 'x' of an untouched buffer.
    Write(Path("c.dat"), std::string(4 * 512, 'c'));
    desc_ = Path("mixed.qdsk");
    Write(desc_, "# Disk DescriptorFile\n"
                 "version=1\n"
                 "CID=00000001\n"
                 "parentCID=ffffffff\n"
                 "createType=\"custom\"\n"
                 "\n"
                 "# Extent description\n"
                 "RW 8 FLAT \"a.dat\" 0\n"
                 "NOACCESS 4 FLAT \"b.dat\" 0\n"
                 "RW 4 ZERO\n"
                 "RDONLY 4 FLAT \"c.dat\" 0\n"
                 "\n# The Disk Data Base \n#DDB\n\n"
                 "ddb.adapterType = \"lsilogic\"\n");
  }
  std::string desc_;
};

// Goes through one disk opened three ways: writable, read-only and metadata only. Each open must
// refuse with its own status, PERMISSIONS for an extent's access, RDONLY for the open mode and
// NOIO for a handle without I/O.
TEST_F(MixedDisk, ExtentsReadWriteAndRefuseByTheirAccess) {
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(desc_.c_str(), 0, nullptr, &h), 0u);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  // 8 + 4 + 4 + 4 sectors; the NOACCESS and ZERO extents count towards the capacity too.
  EXPECT_EQ(info->capacity, 20u);
  DiskLib_FreeInfo(info);

  std::vector<char> buf(20 * 512, 'x');
  struct ReadCase {
    uint64 start, count;
    uint32 code;
    const char *what;
  };
  // The range {19, 2} starts on the last sector and needs sector 20, which does not exist, so it
  // fails as a whole. An empty range at sector 20 is still valid.
  const ReadCase reads[] = {
      {12, 4, DISKLIBERR_SUCCESS, "the ZERO extent"},
      {16, 4, DISKLIBERR_SUCCESS, "the RDONLY extent"},
      {8, 1, DISKLIBERR_PERMISSIONS, "the NOACCESS extent"},
      {19, 2, DISKLIBERR_OUTOFRANGE, "past the end"},
      {20, 0, DISKLIBERR_SUCCESS, "nothing, at the end"},
  };
  for (const ReadCase &r : reads) {
    SCOPED_TRACE(r.what);
    std::fill(buf.begin(), buf.end(), 'x');
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Read(h, r.start, r.count, buf.data(), nullptr, nullptr)),
              r.code);
  }
  // The loop above checked only the statuses; these reads check the bytes as well.
  ASSERT_EQ(DiskLib_Read(h, 12, 4, buf.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(std::string(buf.data(), 4 * 512), std::string(4 * 512, '\0'));
  ASSERT_EQ(DiskLib_Read(h, 16, 4, buf.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(std::string(buf.data(), 4 * 512), std::string(4 * 512, 'c'));

  // A write over RW and NOACCESS: the RW part lands, the whole write fails.
  std::string data = Sector('1') + Sector('2') + Sector('3');
  // Sectors 6 and 7 are the end of a.dat and sector 8 is the first of b.dat, so '1' and '2' land
  // and '3' is refused. A failed write may therefore have changed part of its range.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Write(h, 6, 3, data.data(), nullptr, nullptr)),
            (uint32)DISKLIBERR_PERMISSIONS);
  EXPECT_EQ(ReadAt(Path("a.dat"), 6, 2), Sector('1') + Sector('2'));
  EXPECT_EQ(Read(Path("b.dat")), std::string(4 * 512, '\0'));
  // Writes to the ZERO extent are dropped; the RDONLY extent refuses them.
  EXPECT_EQ(DiskLib_Write(h, 12, 1, data.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Write(h, 16, 1, data.data(), nullptr, nullptr)),
            (uint32)DISKLIBERR_PERMISSIONS);

  // The same through the completion callback.
  struct Done {
    // Counted rather than flagged, so that a second completion of the same request would be
    // noticed.
    int calls = 0;
    DiskLibError status = 0;
    static void Cb(void *d, DiskLibError s) {
      static_cast<Done *>(d)->calls++;
      static_cast<Done *>(d)->status = s;
    }
  } done;
  // With a callback the call returns ASYNC even though the request has already completed by then;
  // the real status arrives only through the callback. Sector 7 is writable and sector 8 is not,
  // so that status is PERMISSIONS.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Write(h, 7, 2, data.data(), Done::Cb, &done)),
            (uint32)DISKLIBERR_ASYNC);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(DISKLIB_ERRCODE(done.status), (uint32)DISKLIBERR_PERMISSIONS);
  done = Done();
  // An empty request has nothing to wait for, yet it must still call back exactly once, or a
  // caller counting completions would hang.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Read(h, 0, 0, buf.data(), Done::Cb, &done)),
            (uint32)DISKLIBERR_ASYNC);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  // Read-only: reads work, writes are refused before anything changes.
  ASSERT_EQ(DiskLib_Open(desc_.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
  std::string before = Read(Path("a.dat"));
  EXPECT_EQ(DiskLib_Read(h, 0, 8, buf.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Write(h, 0, 1, data.data(), nullptr, nullptr)),
            (uint32)DISKLIBERR_RDONLY);
  EXPECT_EQ(Read(Path("a.dat")), before);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  // Metadata only: no I/O at all.
  ASSERT_EQ(DiskLib_Open(desc_.c_str(), DISKLIB_OPEN_INFO_ONLY, nullptr, &h), 0u);
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->openFlags, 0x11u);
  DiskLib_FreeInfo(info);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Read(h, 0, 1, buf.data(), nullptr, nullptr)),
            (uint32)DISKLIBERR_NOIO);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  // h still holds the old pointer value here. A closed handle has to be answered with INVAL, both
  // by a second close and by a read.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Close(h)), (uint32)DISKLIBERR_INVAL);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Read(h, 0, 1, buf.data(), nullptr, nullptr)),
            (uint32)DISKLIBERR_INVAL);
}

// A child disk records its parent's content id, so a changed parent is recognised by a new id. The
// id therefore has to be on disk before the first changed data: after a crash between the two, a
// child is refused for nothing rather than opened over altered data.
TEST_F(MixedDisk, TheCIDChangesOnceBeforeTheFirstDataWrite) {
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(desc_.c_str(), 0, nullptr, &h), 0u);
  EXPECT_EQ(DiskLib_GetCID(h), 1u);
  std::string data = Sector('w');
  char buf[512];
  ASSERT_EQ(DiskLib_Read(h, 0, 1, buf, nullptr, nullptr), 0u);
  EXPECT_NE(Read(desc_).find("CID=00000001\n"), std::string::npos); // reads change nothing

  ASSERT_EQ(DiskLib_Write(h, 0, 1, data.data(), nullptr, nullptr), 0u);
  uint32 cid = DiskLib_GetCID(h);
  EXPECT_NE(cid, 1u);
  char line[32];
  // The same eight hex digits as in the descriptor, so the search matches the whole line.
  snprintf(line, sizeof line, "CID=%08x\n", cid);
  EXPECT_NE(Read(desc_).find(line), std::string::npos); // on disk while still open
  ASSERT_EQ(DiskLib_Write(h, 1, 1, data.data(), nullptr, nullptr), 0u);
  // One new id covers all writes of an open; the second write leaves it alone.
  EXPECT_EQ(DiskLib_GetCID(h), cid);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  // When the new CID cannot be stored, no data is written either.
  ASSERT_EQ(DiskLib_Open(desc_.c_str(), 0, nullptr, &h), 0u);
  std::string saved = Read(desc_);
  // Removing the descriptor makes storing the new id fail while a.dat stays writable, so only the
  // order of the two steps keeps the data unchanged.
  ASSERT_EQ(unlink(desc_.c_str()), 0);
  std::string before = Read(Path("a.dat"));
  EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Write(h, 2, 1, data.data(), nullptr, nullptr)));
  EXPECT_EQ(Read(Path("a.dat")), before);
  // Put back before the close, which is expected to succeed.
  Write(desc_, saved);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// New keys go to the front of the database and a changed key keeps its place. Setting
// virtualHWVersion, then geometry.cylinders, then the existing adapterType thus leaves them as
// cylinders, version, adapter.
TEST_F(MixedDisk, DiskDatabaseWritesBackNewestFirst) {
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(desc_.c_str(), 0, nullptr, &h), 0u);
  struct stat before, after;
  ASSERT_EQ(stat(desc_.c_str(), &before), 0);
  ASSERT_EQ(DiskLib_DBSet(h, "virtualHWVersion", "4"), 0u);
  ASSERT_EQ(stat(desc_.c_str(), &after), 0);
  // A different inode shows that the descriptor was replaced and not rewritten in place, so an
  // interrupted write cannot leave half a descriptor under its name.
  EXPECT_NE(before.st_ino, after.st_ino); // a whole new file renamed over the old one
  ASSERT_EQ(DiskLib_DBSet(h, "geometry.cylinders", "20"), 0u);
  ASSERT_EQ(DiskLib_DBSet(h, "adapterType", "ide"), 0u); // changes in place
  std::string text = Read(desc_);                        // written at once
  EXPECT_NE(text.find("#DDB\n\n"
                      "ddb.geometry.cylinders = \"20\"\n"
                      "ddb.virtualHWVersion = \"4\"\n"
                      "ddb.adapterType = \"ide\"\n"),
            std::string::npos)
      << text;
  char *v = nullptr;
  // A missing key is no error: the status is success and the value is NULL, so callers must test
  // the pointer as well as the status.
  ASSERT_EQ(DiskLib_DBGet(h, "nothere", &v), 0u);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_DBSet(h, nullptr, "x")), (uint32)DISKLIBERR_INVAL);
  // The list is NULL-terminated and belongs to the caller, who frees each key and then the array.
  // Keys come without the "ddb." they have in the file.
  char **keys = DiskLib_DBGetKeys(h);
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys[0], "geometry.cylinders");
  for (char **k = keys; *k != nullptr; k++) {
    free(*k);
  }
  free(keys);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  ASSERT_EQ(DiskLib_Open(desc_.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_DBSet(h, "a", "b")), (uint32)DISKLIBERR_RDONLY);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// An extent name in a descriptor may lead only to a regular file within the disk's folder. Each
// case puts one name into a fresh descriptor and opens it; absolute names and names with ".." are
// refused even where they would lead to a file that is allowed under its plain name.
TEST_F(DiskTest, ExtentNamesStayInTheDisksFolder) {
  MakeExtentFile("inside.dat", 8);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/null", Path("devlink").c_str()), 0);
  // Links that lead out of the folder, one that stays in it, and files that are
  // no regular files at all.
  ASSERT_EQ(symlink("../../etc/passwd", Path("passwd.bin").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", Path("abspasswd.bin").c_str()), 0);
  ASSERT_EQ(symlink("/etc", Path("etc").c_str()), 0);
  ASSERT_EQ(symlink("inside.dat", Path("inlink.dat").c_str()), 0);
  ASSERT_EQ(symlink("sub/s-s001.qdsk", Path("sparselink.qdsk").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo.dat").c_str(), 0600), 0);
  std::string outside = Path("inside.dat");
  // A sparse extent file of the library's own, in the disk's folder.
  std::string split = Path("sub/s.qdsk");
  MakeSplitSparseDisk(split);
  struct Case {
    const char *name;
    std::string extent;
    uint32 code;
    // Defaults to FLAT, so only the sparse rows name a type.
    const char *type = "FLAT";
  };
  const Case cases[] = {
      {"relative", "inside.dat", DISKLIBERR_SUCCESS},
      {"absolute", outside, DISKLIBERR_INVALIDDISK},
      {"dot dot", "sub/../inside.dat", DISKLIBERR_INVALIDDISK},
      {"a link to a device", "devlink", DISKLIBERR_INVALIDDISK},
      {"a device", "/dev/zero", DISKLIBERR_INVALIDDISK},
      {"relative sparse", "sub/s-s001.qdsk", DISKLIBERR_SUCCESS, "SPARSE"},
      {"absolute sparse", Path("sub/s-s001.qdsk"), DISKLIBERR_INVALIDDISK, "SPARSE"},
      {"dot dot sparse", "sub/../sub/s-s001.qdsk", DISKLIBERR_INVALIDDISK, "SPARSE"},
      {"a device as sparse", "devlink", DISKLIBERR_INVALIDDISK, "SPARSE"},
      {"a link out of the folder", "passwd.bin", DISKLIBERR_INVALIDDISK},
      {"an absolute link", "abspasswd.bin", DISKLIBERR_INVALIDDISK},
      {"through a linked folder", "etc/passwd", DISKLIBERR_INVALIDDISK},
      {"a link out of the folder as sparse", "passwd.bin", DISKLIBERR_INVALIDDISK, "SPARSE"},
      {"a link that stays in the folder", "inlink.dat", DISKLIBERR_SUCCESS},
      {"a sparse link that stays in the folder", "sparselink.qdsk", DISKLIBERR_SUCCESS, "SPARSE"},
      {"a FIFO", "fifo.dat", DISKLIBERR_INVALIDDISK},
      {"a FIFO as sparse", "fifo.dat", DISKLIBERR_INVALIDDISK, "SPARSE"},
      {"a folder", "sub", DISKLIBERR_INVALIDDISK},
  };
  // Taken before the loop and compared after it, to show that no open changed the size or
  // modification time of the file the links point to.
  struct stat passwd;
  ASSERT_EQ(stat("/etc/passwd", &passwd), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string desc = Path("d.qdsk");
    // The two types need different extent lines. A flat one gives 8 sectors, the name and an
    // offset, as in RW 8 FLAT "inside.dat" 0; a sparse one gives 4096 sectors and the name without
    // an offset.
    const Bool flat = strcmp(c.type, "FLAT") == 0;
    Write(desc, std::string("version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"") +
                    (flat ? "monolithicFlat" : "twoGbMaxExtentSparse") + "\"\nRW " +
                    (flat ? "8 FLAT \"" : "4096 SPARSE \"") + c.extent +
                    (flat ? "\" 0\n" : "\"\n"));
    // Opened both for writing and read-only, since a refusal must not depend on the wish to write.
    for (uint32 flags : {0u, (uint32)DISKLIB_OPEN_READONLY}) {
      SCOPED_TRACE(flags);
      DiskHandle *h = nullptr;
      EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(desc.c_str(), flags, nullptr, &h)), c.code);
      if (h != nullptr) {
        DiskLib_Close(h);
      }
    }
    if (c.code != DISKLIBERR_SUCCESS) {
      // The refusal names the file and says why.
      EXPECT_NE(std::string(DiskLib_GetLastFailedFile()).find(c.extent), std::string::npos)
          << DiskLib_GetLastFailedFile();
      // Callers show this text to the user, so a refusal without a reason counts as a failure.
      EXPECT_STRNE(DiskLib_GetLastFailedReason(), "");
    }
  }
  struct stat after;
  ASSERT_EQ(stat("/etc/passwd", &after), 0);
  EXPECT_EQ(after.st_size, passwd.st_size);
  EXPECT_EQ(after.st_mtime, passwd.st_mtime);
  // A character device is no disk at all.
  DiskHandle *h = nullptr;
  // Given as the disk itself, a device gets INVAL, unlike the INVALIDDISK it gets as an extent.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open("/dev/null", 0, nullptr, &h)), (uint32)DISKLIBERR_INVAL);
}

// A FIFO, a socket or a folder given as the disk itself is refused before
// anything opens it: a FIFO would block the first read for ever.
TEST_F(DiskTest, OnlyRegularFilesOpenAsDisks) {
  // The test itself opens neither of these; if the library opened the FIFO before checking its
  // type, this test would hang rather than fail.
  ASSERT_EQ(mkfifo(Path("fifo.qdsk").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("folder.qdsk").c_str(), 0700), 0);
  for (const char *name : {"fifo.qdsk", "folder.qdsk"}) {
    // Locked read-only with buffering, locked for writing and metadata only: the type check has to
    // come first in each of these modes.
    for (uint32 flags : {(uint32)DISKLIB_OPEN_LOCK | DISKLIB_OPEN_READONLY | DISKLIB_OPEN_BUFFERED,
                         (uint32)DISKLIB_OPEN_LOCK, (uint32)DISKLIB_OPEN_INFO_ONLY}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(flags));
      DiskHandle *h = nullptr;
      EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(Path(name).c_str(), flags, nullptr, &h)),
                (uint32)DISKLIBERR_INVALIDDISK);
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(DiskLib_GetLastFailedFile(), Path(name));
      // No lock file stays behind.
      for (const char *lock : {".READLOCK", ".WRITELOCK", ".MULTILOCK"}) {
        EXPECT_NE(access(Path(std::string(name) + lock).c_str(), F_OK), 0) << lock;
      }
    }
  }
}

// Adds a builder for child disks whose parent name and parent id the test chooses freely, so that
// wrong links can be made as easily as right ones.
class ChainTest : public DiskTest {
 protected:
  // A child of parent (a file name in the folder) holding its own flat extent.
  std::string MakeChild(const std::string &name, const std::string &parentHint, uint32 parentCID,
                        uint64 sectors, const std::string &extent = "") {
    // Without an extent name the child gets a new file of its own. With one, that existing file is
    // used as it is, which lets a test write the same child again and again without making its
    // data file anew.
    std::string ext = extent.empty() ? name + "-flat.dat" : extent;
    if (extent.empty()) {
      MakeExtentFile(ext, sectors);
    }
    char cid[64];
    // The child's own id is 0x5000 plus the length of its name, so "child" gets 00005005. Two
    // children whose names are equally long share an id.
    snprintf(cid, sizeof cid, "CID=%08x\nparentCID=%08x\n", 0x5000u + (uint32)name.size(),
             parentCID);
    std::string desc = Path(name + ".qdsk");
    Write(desc, std::string("# Disk DescriptorFile\nversion=1\n") + cid +
                    "createType=\"monolithicFlat\"\nparentFileNameHint=\"" + parentHint +
                    "\"\n# Extent description\nRW " + std::to_string(sectors) + " FLAT \"" + ext +
                    "\" 0\n\n# The Disk Data Base \n#DDB\n\n");
    return desc;
  }
};

// A flat child holds every one of its sectors, so an ordinary read never has to go to the parent.
// The test therefore checks the parent path by calling the dispatch directly, and the ordinary
// path separately.
TEST_F(ChainTest, TwoLinksReadThroughTheParent) {
  std::string base = MakeFlatDisk("base", 16);
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(base.c_str(), 0, nullptr, &h), 0u);
  std::string pdata = Sector('p');
  ASSERT_EQ(DiskLib_Write(h, 3, 1, pdata.data(), nullptr, nullptr), 0u);
  ASSERT_EQ(DiskLib_DBSet(h, "toolsVersion", "9"), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  // Read only after the write above, because that write gave the base a new id; the earlier one
  // would make the child's open fail with CID_MISMATCH.
  uint32 baseCID = CIDOf(base);
  std::string child = MakeChild("child", "base.qdsk", baseCID, 16);

  ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h), 0u);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  // The link count shows that the parent opened too; without it the checks below would prove
  // nothing about the parent.
  EXPECT_EQ(info->numLinks, 2u);
  EXPECT_EQ(info->parentCID, DISKLIB_NO_PARENT_CID); // the chain reaches its base
  EXPECT_FALSE(info->unwritten);
  DiskLib_FreeInfo(info);
  // The disk database falls through to the parent.
  char *v = nullptr;
  ASSERT_EQ(DiskLib_DBGet(h, "toolsVersion", &v), 0u);
  EXPECT_STREQ(v, "9");
  free(v);

  // A range the child does not hold is read from its parent by the dispatch.
  DiskChain *chain = h->chain;
  // The first link of the list is the child, the one that the disk was opened by.
  DiskLink *top = chain->links->link;
  std::vector<char> buf(512, 'x');
  // A request for one sector built by hand: numSectors, numBytes and the single entry all have to
  // describe the same 512 bytes.
  IOVector *piece = IOVector_Alloc(1);
  piece->read = TRUE;
  piece->startSector = 3;
  piece->numSectors = 1;
  piece->numBytes = 512;
  piece->numEntries = 1;
  piece->entries[0].iov_base = buf.data();
  piece->entries[0].iov_len = 512;
  struct Done {
    // Starts at a failure value, so a callback that never ran cannot pass for success.
    DiskLibError status = 1;
    static void Cb(void *d, DiskLibError s) { static_cast<Done *>(d)->status = s; }
  } done;
  IOTracker *t = IOTracker_New(512, Done::Cb, &done, TRUE);
  // Reporting the child's extent as absent with USE_PARENT sends the piece down to the base, where
  // sector 3 holds 'p'. The tracker expects 512 bytes and calls back once they are done.
  DiskChainDispatch(chain, top, top->extents->extent, piece, t, EXTENT_ABSENT_USE_PARENT, nullptr);
  EXPECT_EQ(done.status, 0u);
  EXPECT_EQ(std::string(buf.data(), 512), pdata);
  // Through the normal path the child's own (zero) sector is what reads.
  ASSERT_EQ(DiskLib_Read(h, 3, 1, buf.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(std::string(buf.data(), 512), std::string(512, '\0'));
  // Writes go to the child; the parent is open read-only and untouched.
  std::string before = Read(Path("base-flat.qdsk"));
  // The temporary sector lives until the end of this statement, which is enough only because a
  // write without a callback finishes before it returns.
  ASSERT_EQ(DiskLib_Write(h, 3, 1, Sector('c').data(), nullptr, nullptr), 0u);
  EXPECT_EQ(Read(Path("base-flat.qdsk")), before);
  ASSERT_EQ(DiskLib_Close(h), 0u);

  // Without the parents flag only the named link opens, and the chain is partial.
  ASSERT_EQ(DiskLib_Open(child.c_str(), 0, nullptr, &h), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_DBGet(h, "toolsVersion", &v)), (uint32)DISKLIBERR_PARTIALCHAIN);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_DBSet(h, "a", "b")), (uint32)DISKLIBERR_PARTIALCHAIN);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// Each case changes one thing about the link to the parent: the name, the id or the file behind
// it. A parent that cannot be opened as a disk gives OPENPARENT, one that opens but does not fit
// gives CID_MISMATCH, and a disk naming itself gives INVALIDDISK.
TEST_F(ChainTest, ParentProblemsHaveTheirStatuses) {
  std::string base = MakeFlatDisk("base", 16);
  uint32 baseCID = CIDOf(base);
  MakeFlatDisk("small", 8);
  MakeExtentFile("data.bin", 16);
  // Made once and shared by every version of the child, which is why MakeChild gets its name
  // below.
  MakeExtentFile("kid-flat.dat", 16);
  struct Case {
    const char *name;
    std::string hint;
    uint32 parentCID;
    uint32 code;
  };
  // baseCID ^ 1 differs from the real id in one bit, so a match has to be exact. small.qdsk is
  // named with its correct id, so only its 8 sectors against the child's 16 can cause the refusal.
  const Case cases[] = {
      {"good", "base.qdsk", baseCID, DISKLIBERR_SUCCESS},
      {"absolute hint", Path("base.qdsk"), baseCID, DISKLIBERR_SUCCESS},
      {"CID mismatch", "base.qdsk", baseCID ^ 1, DISKLIBERR_CID_MISMATCH},
      {"parent of another capacity", "small.qdsk", CIDOf(Path("small.qdsk")),
       DISKLIBERR_CID_MISMATCH},
      {"missing parent", "gone.qdsk", baseCID, DISKLIBERR_OPENPARENT},
      {"self parent", "kid.qdsk", baseCID, DISKLIBERR_INVALIDDISK},
      {"self parent by full path", Path("kid.qdsk"), baseCID, DISKLIBERR_INVALIDDISK},
      {"a data file as parent", "data.bin", baseCID, DISKLIBERR_OPENPARENT},
      {"a device as parent", "/dev/zero", baseCID, DISKLIBERR_OPENPARENT},
      {"a network name as parent", "host@x:1", baseCID, DISKLIBERR_OPENPARENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the same kid.qdsk, which is what lets the self-parent rows name it.
    std::string kid = MakeChild("kid", c.hint, c.parentCID, 16, "kid-flat.dat");
    DiskHandle *h = nullptr;
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(kid.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &h)),
              c.code);
    if (h != nullptr) {
      EXPECT_EQ(DiskLib_Close(h), 0u);
    }
  }
}

// Following parent hints has to end, even where each link fits the next. The first part makes two
// disks that name each other, the second a straight chain one link longer than allowed; both are
// answered with TOOMANYREDO.
TEST_F(ChainTest, ACycleOfParentHintsIsRefused) {
  MakeExtentFile("a-flat.dat", 8);
  MakeExtentFile("b-flat.dat", 8);
  // a's parent is b and b's parent is a, with matching content ids.
  Write(Path("a.qdsk"),
        "version=1\nCID=0000000a\nparentCID=0000000b\ncreateType=\"monolithicFlat\"\n"
        "parentFileNameHint=\"b.qdsk\"\nRW 8 FLAT \"a-flat.dat\" 0\n");
  // The hint is written as "./a.qdsk" while the test opens the full path, so comparing the names
  // as text would not reveal the cycle.
  Write(Path("b.qdsk"),
        "version=1\nCID=0000000b\nparentCID=0000000a\ncreateType=\"monolithicFlat\"\n"
        "parentFileNameHint=\"./a.qdsk\"\nRW 8 FLAT \"b-flat.dat\" 0\n");
  for (uint32 flags : {0u, (uint32)DISKLIB_OPEN_READONLY}) {
    SCOPED_TRACE(flags);
    DiskHandle *h = nullptr;
    EXPECT_EQ(DISKLIB_ERRCODE(
                  DiskLib_Open(Path("a.qdsk").c_str(), flags | DISKLIB_OPEN_PARENTS, nullptr, &h)),
              (uint32)DISKLIBERR_TOOMANYREDO);
  }
  // A long chain of distinct links is bounded too.
  std::string prev = "a.qdsk";
  // Makes DISKCHAIN_MAX_LINKS + 1 disks, each naming the one before it, and l0 naming a file that
  // does not exist. All share the id 0000000a, so no mismatch stops the walk early, and the ZERO
  // extents need no data files.
  for (int i = 0; i < DISKCHAIN_MAX_LINKS + 1; i++) {
    std::string name = "l" + std::to_string(i);
    Write(Path(name + ".qdsk"),
          "version=1\nCID=0000000a\nparentCID=0000000a\ncreateType=\"monolithicFlat\"\n"
          "parentFileNameHint=\"" +
              (i == 0 ? std::string("zz.qdsk") : "l" + std::to_string(i - 1) + ".qdsk") +
              "\"\nRW 8 ZERO\n");
  }
  // Opening the last one asks for one link too many. The limit must stop the walk before it gets
  // past l0, or the missing zz.qdsk would give OPENPARENT instead.
  DiskHandle *h = nullptr;
  EXPECT_EQ(DISKLIB_ERRCODE(
                DiskLib_Open(Path("l" + std::to_string(DISKCHAIN_MAX_LINKS) + ".qdsk").c_str(),
                             DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READONLY, nullptr, &h)),
            (uint32)DISKLIBERR_TOOMANYREDO);
}

// Holds a disk open in this process and lets child processes try the same files. Locks belong to
// the extent files as well as to the descriptor, so a second descriptor over the same data must
// not be a way round them.
TEST_F(DiskTest, LockFilesKeepASecondWriterOut) {
  std::string desc = MakeFlatDisk("locked", 16);
  std::string split = Path("split.qdsk");
  MakeSplitSparseDisk(split);
  // Other descriptors naming the same extent files.
  std::string flatAlias = Path("flatAlias.qdsk");
  Write(flatAlias, "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
                   "RW 16 FLAT \"locked-flat.qdsk\" 0\n");
  std::string sparseAlias = Path("sparseAlias.qdsk");
  Write(sparseAlias, "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"twoGbMaxExtentSparse\"\n"
                     "RW 4096 SPARSE \"split-s001.qdsk\"\n");

  // Another process asks for a disk: refused as a writer and as a reader.
  auto tryOpen = [&](const std::string &path, uint32 flags) {
    // The child sets up the library for itself, sends the bare status code back as text and closes
    // whatever it opened, so that an attempt that succeeds leaves no lock behind for the next one.
    testChild::Child c = testChild::Child::Start([&](int report, int) {
      DiskLib_Init();
      DiskHandle *other = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &other);
      testChild::Report(report, std::to_string(DISKLIB_ERRCODE(err)));
      if (other != nullptr) {
        DiskLib_Close(other);
      }
      DiskLib_Exit();
      return 0;
    });
    std::string line;
    // The line is read before waiting for the child to end; the expected exit status of 0 shows
    // that it got through its cleanup.
    EXPECT_TRUE(c.ReadLine(&line));
    EXPECT_EQ(c.Finish(), 0);
    return line;
  };
  // A refused lock comes back as a FILEIO status; only its code is compared, not the detail.
  const std::string refused = std::to_string(DISKLIBERR_FILEIO);
  struct Case {
    const char *what;
    std::string disk, extent, alias;
  };
  const Case cases[] = {
      {"flat", desc, Path("locked-flat.qdsk"), flatAlias},
      {"split sparse", split, Path("split-s001.qdsk"), sparseAlias},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DiskHandle *h = nullptr;
    // Opened for writing: the lock files must appear beside the descriptor and beside the extent.
    ASSERT_EQ(DiskLib_Open(c.disk.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
    struct stat st;
    EXPECT_EQ(stat((c.disk + ".WRITELOCK").c_str(), &st), 0);
    EXPECT_EQ(stat((c.extent + ".WRITELOCK").c_str(), &st), 0);
    EXPECT_EQ(tryOpen(c.disk, DISKLIB_OPEN_LOCK), refused);
    EXPECT_EQ(tryOpen(c.disk, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_READONLY), refused);
    // The extents are held too, whichever descriptor names them.
    EXPECT_EQ(tryOpen(c.alias, DISKLIB_OPEN_LOCK), refused);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    // The close has to remove both lock files; the two opens after it show that descriptor and
    // extent are really free again.
    EXPECT_NE(stat((c.disk + ".WRITELOCK").c_str(), &st), 0);
    EXPECT_NE(stat((c.extent + ".WRITELOCK").c_str(), &st), 0);
    EXPECT_EQ(tryOpen(c.disk, DISKLIB_OPEN_LOCK), "0");
    EXPECT_EQ(tryOpen(c.alias, DISKLIB_OPEN_LOCK), "0");

    // Readers share.
    ASSERT_EQ(DiskLib_Open(c.disk.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_READONLY, nullptr, &h),
              0u);
    EXPECT_EQ(tryOpen(c.disk, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_READONLY), "0");
    EXPECT_EQ(tryOpen(c.disk, DISKLIB_OPEN_LOCK), refused);
    ASSERT_EQ(DiskLib_Close(h), 0u);
  }
}

// Adds a second flat extent of 8 sectors to a disk of 8 and checks the descriptor the grow leaves
// behind. Since that descriptor replaces the old one whole, everything else in it has to be
// written again as well.
TEST_F(DiskTest, GrowingALinkReplacesItsDescriptorWhole) {
  std::string desc = MakeFlatDisk("g", 8);
  std::string added = Path("g-2.dat");
  DiskLibExtentCreateParam e = {};
  // The parameter only points into the string, so added has to outlive both grows.
  e.backingFile = const_cast<char *>(added.c_str());
  e.perm = DISKLIB_ACCESS_RW;
  e.length = 8;
  e.type = EXTENT_TYPE_FLAT;
  e.create = TRUE;
  DiskHandle *h = nullptr;
  // Opened for metadata only: the grow is called on the chain directly and needs no handle that
  // can do I/O.
  ASSERT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_INFO_ONLY, nullptr, &h), 0u);
  struct stat before, after;
  ASSERT_EQ(stat(desc.c_str(), &before), 0);
  ASSERT_EQ(Chain_Ops(h->chain)->grow(h->chain, &e, 1, FALSE, nullptr, nullptr), 0u);
  ASSERT_EQ(stat(desc.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino); // a new file renamed into place
  // A file that exists already is never overwritten.
  EXPECT_EQ(DISKLIB_ERRCODE(Chain_Ops(h->chain)->grow(h->chain, &e, 1, FALSE, nullptr, nullptr)),
            (uint32)DISKLIBERR_FILEEXISTS);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  // The whole descriptor is written again: the new extent list, and the content
  // id and create type a crash before the grow's end must not lose.
  std::string text = Read(desc);
  EXPECT_NE(text.find("RW 8 FLAT \"g-flat.qdsk\" 0\nRW 8 FLAT \"g-2.dat\" 0\n"), std::string::npos);
  EXPECT_NE(text.find("createType=\"monolithicFlat\""), std::string::npos);
  EXPECT_NE(text.find("CID="), std::string::npos);
  ASSERT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  // 8 + 8 sectors. A refused second grow that had still added its extent line would show as 24.
  EXPECT_EQ(info->capacity, 16u);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_Close(h), 0u);
}

// Needs a library that is not initialized at the start, because the first check expects NOINIT.
// After that it covers the counting of init and exit, the name tables and the type predicates.
TEST(DiskLibApi, LifeTablesAndArguments) {
  DiskHandle *h = nullptr;
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open("x", 0, nullptr, &h)), (uint32)DISKLIBERR_NOINIT);
  // Two inits and one exit leave the library running, as the next call proves: it complains about
  // the NULL path with INVAL and not with NOINIT.
  ASSERT_TRUE(DiskLib_Init());
  ASSERT_TRUE(DiskLib_Init());
  DiskLib_Exit();
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(nullptr, 0, nullptr, &h)), (uint32)DISKLIBERR_INVAL);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_SetIOMode(h, 4)), (uint32)DISKLIBERR_INVAL);
  // Names match without regard to case, and an unknown name gives 0, the value that stands for no
  // type.
  EXPECT_EQ(DiskLib_CreateTypeFromString("MONOLITHICSPARSE"), 2u);
  EXPECT_EQ(DiskLib_CreateTypeFromString("nonsense"), 0u);
  EXPECT_EQ(DiskLib_CreateTypeName(0), nullptr);
  // The name is a copy that the caller frees; for type 0 there is none and the result is NULL.
  char *name = DiskLib_CreateTypeName(DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT);
  EXPECT_STREQ(name, "twoGbMaxExtentFlat");
  free(name);
  EXPECT_EQ(DiskLib_AdapterTypeFromString("LsiLogic"), (uint32)DISKLIB_ADAPTER_LSILOGIC);
  EXPECT_EQ(DiskLib_AdapterTypeFromString("scsi"), 0u);
  struct Row {
    uint32 type;
    Bool legacy, child, flat, device;
  };
  // The last row is type 0, for which each predicate must say no. Legacy plain counts as flat and
  // legacy safe raw as device-backed, so being legacy is independent of the other properties.
  const Row rows[] = {{DISKLIB_CREATETYPE_MONOLITHICSPARSE, FALSE, TRUE, FALSE, FALSE},
                      {DISKLIB_CREATETYPE_LEGACYPLAIN, TRUE, FALSE, TRUE, FALSE},
                      {DISKLIB_CREATETYPE_LEGACYSAFERAW, TRUE, FALSE, FALSE, TRUE},
                      {DISKLIB_CREATETYPE_FULLDEVICE, FALSE, FALSE, FALSE, TRUE},
                      {0, FALSE, FALSE, FALSE, FALSE}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(DiskLib_TypeIsLegacy(r.type), r.legacy);
    EXPECT_EQ(DiskLib_TypeCanBeChild(r.type), r.child);
    EXPECT_EQ(DiskLib_TypeIsFlat(r.type), r.flat);
    EXPECT_EQ(DiskLib_TypeIsDeviceBacked(r.type), r.device);
  }
  DiskLib_Exit();
  DiskLib_Exit(); // one too many: only a warning
  // The extra exit must not drive the count below zero. The library is down now, and that is
  // checked before the handle, so the answer is NOINIT and not INVAL.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Close(h)), (uint32)DISKLIBERR_NOINIT);
}

} // namespace
