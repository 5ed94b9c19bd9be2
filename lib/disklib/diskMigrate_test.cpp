// Migration of legacy disks and re-encryption: the disks are made by the
// library (legacy sparse disks by create, plain legacy descriptors written by
// hand over files the library made), converted, and read back; the folder holds
// exactly the disk's files afterwards, and the log says what happened.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/diskgeo/geometry.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparse/sparseTestDisk.h"
#include "lib/disklib/testDisk.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/user/log.h"

namespace {

using sparseTest::Fill;
using sparseTest::Model;

// Fixture for the tests below. It starts the log in a file inside the test folder, so that LogText
// can check messages, and it keeps a Model beside each disk as the expected contents. The helpers
// open by path and leave no handle open, except OpenWith, whose caller must close what it returns.
class MigrateTest : public sparseTest::SparseDiskTest {
 protected:
  void SetUp() override {
    sparseTest::SparseDiskTest::SetUp();
    logPath_ = Path("test.log");
    ASSERT_TRUE(Log_InitEx(strdup(logPath_.c_str()), nullptr, "test", "migrate", "1", TRUE, FALSE,
                           0, 0, 0, FALSE, 0));
  }
  void TearDown() override {
    // The log file lies in the test folder, so the log ends before the base fixture is torn down,
    // the reverse of the order in SetUp.
    Log_Exit();
    sparseTest::SparseDiskTest::TearDown();
  }
  // The text runs from the start of the test, so a test that loops over cases also sees the lines
  // of earlier rounds. Searching for a message with the disk's path in it ties the match to one
  // case.
  std::string LogText() const { return Read(logPath_); }

  // The names in the test folder (without the log) or in one of its folders.
  std::vector<std::string> Names(const std::string &sub = "") const {
    // Tests compare the whole vector, so the order testDisk::NamesIn gives counts, and one stray
    // temporary file is enough to fail them. The log is taken out because every test here has one.
    std::vector<std::string> out = testDisk::NamesIn(sub.empty() ? dir_ : Path(sub));
    out.erase(std::remove(out.begin(), out.end(), "test.log"), out.end());
    return out;
  }
  // A rename within a file system keeps the inode number and a copy gets a new one, so equal
  // numbers before and after show that a file was moved. A path that stat cannot read gives 0.
  static ino_t Inode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  DiskHandle *OpenWith(const std::string &disk, uint32 flags, KeySafeUserKeyList *keys) {
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(disk.c_str(), flags, keys, &h), 0u);
    return h;
  }
  // Writes the same bytes to the disk and to the model; start and count are in sectors, so a count
  // of 10 is 5120 bytes. When the write fails, ASSERT leaves only this function and the model
  // stays as it was.
  void Put(DiskHandle *h, uint64 start, uint64 count, uint64 seed, Model *model) {
    std::vector<uint8> buf(count * 512);
    Fill(&buf, seed);
    ASSERT_EQ(DiskLib_Write(h, start, count, buf.data(), nullptr, nullptr), 0u);
    model->Write(start, buf);
  }
  ::testing::AssertionResult Shows(DiskHandle *h, const Model &model, uint64 capacity) {
    // Reads the whole capacity in one go from sector 0, so sectors no test wrote are compared too,
    // and a stray write elsewhere on the disk shows up.
    std::vector<uint8> buf(capacity * 512);
    DiskLibError err = DiskLib_Read(h, 0, capacity, buf.data(), nullptr, nullptr);
    if (err != 0) {
      return ::testing::AssertionFailure() << "read: " << err;
    }
    return model.Matches(0, buf);
  }
  ::testing::AssertionResult DiskShows(const std::string &disk, uint32 flags,
                                       KeySafeUserKeyList *keys, const Model &model) {
    // The disk is opened afresh, so the comparison covers what a close and a new open bring back.
    // The caller closes its own handle first. Flags must include DISKLIB_OPEN_PARENTS for a child
    // whose model also holds its parent's data.
    DiskHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(disk.c_str(), flags, keys, &h);
    if (err != 0) {
      return ::testing::AssertionFailure() << "open: " << err;
    }
    DiskLibInfo *info = nullptr;
    EXPECT_EQ(DiskLib_GetInfo(h, &info), 0u);
    ::testing::AssertionResult r = Shows(h, model, info->capacity);
    DiskLib_FreeInfo(info);
    EXPECT_EQ(DiskLib_Close(h), 0u);
    return r;
  }
  // The info is used after the handle is closed and belongs to the caller, who frees it with
  // DiskLib_FreeInfo. It is null when the disk did not open.
  static DiskLibInfo *InfoOf(const std::string &disk, KeySafeUserKeyList *keys = nullptr) {
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_INFO_ONLY, keys, &h), 0u);
    DiskLibInfo *info = nullptr;
    if (h != nullptr) {
      EXPECT_EQ(DiskLib_GetInfo(h, &info), 0u);
      DiskLib_Close(h);
    }
    return info;
  }

  std::string logPath_;
};

TEST_F(MigrateTest, CurrentDisksNeedNoMigrationAndStayAsTheyAre) {
  std::string disk = Path("new.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 4096), 0u);
  std::string before = Read(disk);
  EXPECT_EQ(DiskLib_Migrate(disk.c_str(), TRUE, nullptr, nullptr), 0u);
  EXPECT_EQ(Read(disk), before);
  EXPECT_EQ(Names(), std::vector<std::string>{"new.qdsk"});
  // The message says "failed" with code 0 although the call returned success: a disk that needs no
  // migration is reported this way, and the wording is pinned here.
  EXPECT_NE(LogText().find("DISKLIB-MIGRATE   : \"" + disk +
                           "\" : failed to migrate (0) No need to Migrate.\n"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Migrate(nullptr, TRUE, nullptr, nullptr)),
            (uint32)DISKLIBERR_INVAL);
  EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Migrate(Path("none.qdsk").c_str(), TRUE, nullptr, nullptr)));
}

TEST_F(MigrateTest, PlainLegacyDisksBecomeFlatDisksOverTheirMovedFiles) {
  struct Case {
    const char *what;
    std::vector<uint64> files; // sectors of each plain file
    const char *createType;
    std::vector<std::string> after;
  };
  // Both cases come to 1008 sectors, which is the 1 x 16 x 63 geometry written into the descriptor
  // below. In each "after" list the extents come before the descriptor, because the inode check
  // pairs after[i] with plain file i.
  const Case cases[] = {
      {"one file", {1008}, "monolithicFlat", {"old-flat.qdsk", "old.qdsk"}},
      {"two files",
       {504, 504},
       "twoGbMaxExtentFlat",
       {"old-f001.qdsk", "old-f002.qdsk", "old.qdsk"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string sub = "case" + std::to_string(n++);
    ASSERT_EQ(mkdir(Path(sub).c_str(), 0700), 0);
    std::string text = "DRIVETYPE ide\n#vm|VERSION 4\nCYLINDERS 1\nHEADS 16\nSECTORS 63\n";
    uint64 at = 0;
    std::vector<ino_t> inodes;
    for (size_t i = 0; i < c.files.size(); i++) {
      std::string name = "plain" + std::to_string(i) + ".dat";
      MakeExtentFile(sub + "/" + name, c.files[i]);
      inodes.push_back(Inode(Path(sub + "/" + name)));
      // Each ACCESS line gives a file's first sector on the disk and its length: 0 504, then 504
      // 504 for the two files. After the loop "at" is the capacity, 1008.
      text += "ACCESS \"" + name + "\" " + std::to_string(at) + " " + std::to_string(c.files[i]) +
              "\n";
      at += c.files[i];
    }
    text += "#vm|TOOLSVERSION 7\n";
    std::string disk = Path(sub + "/old.qdsk");
    Write(disk, text);
    Model model;
    DiskHandle *h = OpenWith(disk, 0, nullptr);
    Put(h, 0, 10, 1, &model);
    // Sectors 988 to 1007, the end of the disk. With two files they are sectors 484 to 503 of the
    // second, so extents joined in the wrong order or at the wrong offset would show.
    Put(h, at - 20, 20, 2, &model);
    // Taken after the last write, so it is the content id the legacy disk has when the migration
    // starts and that the new descriptor must carry on.
    uint32 oldCID = DiskLib_GetCID(h);
    ASSERT_EQ(DiskLib_Close(h), 0u);

    ASSERT_EQ(DiskLib_Migrate(disk.c_str(), TRUE, nullptr, nullptr), 0u);
    EXPECT_NE(LogText().find("DISKLIB-MIGRATE   : \"" + disk + "\" : migrated successfully.\n"),
              std::string::npos);
    EXPECT_EQ(Names(sub), c.after);
    // The plain files moved: the new extents are the same files.
    for (size_t i = 0; i < inodes.size(); i++) {
      EXPECT_EQ(Inode(Path(sub + "/" + c.after[i])), inodes[i]) << c.after[i];
    }
    std::string desc = Read(disk);
    EXPECT_NE(desc.find(std::string("createType=\"") + c.createType + "\""), std::string::npos)
        << desc;
    DiskLibInfo *info = InfoOf(disk);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->createType, DiskLib_CreateTypeFromString(c.createType));
    EXPECT_EQ(info->cid, oldCID);
    EXPECT_EQ(info->capacity, at);
    DiskLib_FreeInfo(info);
    // These values come from the handwritten descriptor: DRIVETYPE ide, VERSION 4, TOOLSVERSION 7
    // and HEADS 16 must reappear as entries of the new disk's database.
    EXPECT_EQ(DBValue(disk, "adapterType"), "ide");
    EXPECT_EQ(DBValue(disk, "virtualHWVersion"), "4");
    EXPECT_EQ(DBValue(disk, "toolsVersion"), "7");
    EXPECT_EQ(DBValue(disk, "geometry.heads"), "16");
    EXPECT_TRUE(DiskShows(disk, 0, nullptr, model));
  }
}

TEST_F(MigrateTest, AFailedSwapPutsThePlainDiskBack) {
  MakeExtentFile("plain.dat", 1008);
  std::string disk = Path("old.qdsk");
  const std::string text = "DRIVETYPE ide\nACCESS \"plain.dat\" 0 1008\n";
  Write(disk, text);
  // A file of another owner holds the name the moved plain file would take.
  Write(Path("old-flat.qdsk"), "not mine");
  // The clash is met only when the plain file is to take its final name, so the steps before it
  // must be undone. The exact list of names shows that plain.dat is back and no temporary
  // descriptor remains.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Migrate(disk.c_str(), TRUE, nullptr, nullptr)),
            (uint32)DISKLIBERR_FILEEXISTS);
  EXPECT_EQ(Names(), (std::vector<std::string>{"old-flat.qdsk", "old.qdsk", "plain.dat"}));
  EXPECT_EQ(Read(disk), text);
  EXPECT_EQ(Read(Path("old-flat.qdsk")), "not mine");
  EXPECT_NE(LogText().find("failed to migrateLegacyPlain"), std::string::npos);
  // A leftover of the migration over the plain file loses its descriptor only.
  unlink(Path("old-flat.qdsk").c_str());
  // This leftover names the real plain.dat as its extent. Deleting it as a whole disk, extents
  // included, would destroy the only copy of the data, so the migration below can succeed only if
  // the descriptor alone is removed.
  Write(Path("old.qdsk-migratetmp"),
        "# Disk Descriptor file\nversion=1\n# Extent description\n"
        "RW 1008 FLAT \"plain.dat\" 0\n\n# The Disk Data Base \n#DDB\n\n");
  ASSERT_EQ(DiskLib_Migrate(disk.c_str(), TRUE, nullptr, nullptr), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"old-flat.qdsk", "old.qdsk"}));
  EXPECT_NE(LogText().find("MigrateLegacyPlain: destination file '" + disk +
                           "-migratetmp' already exists. Removing.\n"),
            std::string::npos);
}

TEST_F(MigrateTest, RawDeviceLegacyDisksAreNotMigrated) {
  MakeExtentFile("dev", 1000);
  // An ordinary file of 1000 sectors stands in for the device. The facts function set next is
  // global to the descriptor code, so it is reset straight after the call, ahead of the checks.
  testDisk::FakeDevice() = Path("dev");
  Descriptor_SetDeviceFactsFunc(testDisk::FakeDeviceFacts);
  std::string disk = Path("raw.qdsk");
  const std::string text = "DEVICE " + testDisk::FakeDevice() + "\nACCESS 100 199\n";
  Write(disk, text);
  DiskLibError err = DiskLib_Migrate(disk.c_str(), TRUE, nullptr, nullptr);
  Descriptor_SetDeviceFactsFunc(nullptr);
  EXPECT_EQ(DISKLIB_ERRCODE(err), (uint32)DISKLIBERR_INVAL);
  EXPECT_EQ(Read(disk), text);
  EXPECT_NE(LogText().find("failed to migrate (1) Not Implemented yet....\n"), std::string::npos)
      << LogText();
}

TEST_F(MigrateTest, LegacySparseDisksAndRedoLogsBecomeSparseDisksOfTheirContents) {
  std::string base = Path("base.dsk");
  ASSERT_EQ(Create(base, DISKLIB_CREATETYPE_LEGACYSPARSE, 8192, DISKLIB_ADAPTER_IDE), 0u);
  DiskLibInfo *bi = InfoOf(base);
  // Asked of the disk and not assumed to be the 8192 requested, because the write at capacity - 8
  // below must land on its very last sectors.
  uint64 capacity = bi->capacity;
  DiskLib_FreeInfo(bi);
  Model model;
  DiskHandle *h = OpenWith(base, 0, nullptr);
  Put(h, 0, 200, 1, &model);
  Put(h, 1000, 50, 2, &model);
  std::string child = Path("child.dsk");
  DiskLibCreateParam cp;
  // The child's parameters are derived from the open parent, so the child of a legacy sparse disk
  // is a legacy sparse disk as well, which the next check makes sure of.
  ASSERT_EQ(DiskLib_InitChildCreateParam(h, child.c_str(), &cp), 0u);
  ASSERT_EQ(cp.createType, (uint32)DISKLIB_CREATETYPE_LEGACYSPARSE);
  ASSERT_EQ(DiskLib_CreateChild(h, &cp), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  bi = InfoOf(base);
  // Read once the writes are done and the disk is closed. It is the id the child must still record
  // as its parent's, and the one the base must keep through its own migration, or the link between
  // them would break.
  uint32 baseCID = bi->cid;
  DiskLib_FreeInfo(bi);
  h = OpenWith(child, DISKLIB_OPEN_PARENTS, nullptr);
  // One model follows the chain as seen from the child. Sectors 100 to 399 go to the child, so 100
  // to 199 hide the base's data while 0 to 99 and 1000 to 1049 still come from the base.
  Put(h, 100, 300, 3, &model);
  Put(h, capacity - 8, 8, 4, &model);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  DiskLibInfo *ci = InfoOf(child);
  uint32 childCID = ci->cid;
  std::string hint = ci->parentFileNameHint != nullptr ? ci->parentFileNameHint : "";
  DiskLib_FreeInfo(ci);
  ASSERT_EQ(hint, "base.dsk");
  // Migrating the child may read its parent but must not change it, so the base is compared byte
  // for byte afterwards.
  std::string baseBytes = Read(base);

  // The redo log over its legacy parent.
  ASSERT_EQ(DiskLib_Migrate(child.c_str(), TRUE, nullptr, nullptr), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"base.dsk", "child.dsk"}));
  EXPECT_EQ(Read(base), baseBytes);
  std::string childText = Read(child);
  EXPECT_NE(childText.find("createType=\"monolithicSparse\""), std::string::npos);
  EXPECT_NE(childText.find("parentFileNameHint=\"base.dsk\""), std::string::npos);
  // Opened without its parents, so links[0] is the child itself. The chain info gives its own id
  // and the recorded parent id side by side.
  DiskHandle *c = OpenWith(child, DISKLIB_OPEN_INFO_ONLY, nullptr);
  DiskChainInfo *chainInfo = nullptr;
  ASSERT_EQ(DiskChainGetInfo(c->chain, &chainInfo), 0u);
  EXPECT_EQ(chainInfo->links[0]->cid, childCID);
  EXPECT_EQ(chainInfo->links[0]->parentCID, baseCID);
  EXPECT_EQ(chainInfo->links[0]->createType, (uint32)DISKLIB_CREATETYPE_MONOLITHICSPARSE);
  DiskChainFreeInfo(chainInfo);
  DiskLib_Close(c);
  EXPECT_TRUE(DiskShows(child, DISKLIB_OPEN_PARENTS, nullptr, model));

  // Then the base: the child still finds it (same name, same content id).
  ASSERT_EQ(DiskLib_Migrate(base.c_str(), FALSE, nullptr, nullptr), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"base-s001.dsk", "base.dsk", "child.dsk"}));
  DiskLibInfo *after = InfoOf(base);
  EXPECT_EQ(after->createType, (uint32)DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE);
  EXPECT_EQ(after->cid, baseCID);
  DiskLib_FreeInfo(after);
  EXPECT_EQ(DBValue(base, "adapterType"), "ide");
  // The child is not touched by this second migration, yet it must open over a parent of another
  // type and show the same contents.
  EXPECT_TRUE(DiskShows(child, DISKLIB_OPEN_PARENTS, nullptr, model));
  EXPECT_EQ(LogText().find("Create Parent failed"), std::string::npos);
}

TEST_F(MigrateTest, TooLittleSpaceLeavesTheLegacyDiskAlone) {
  std::string disk = Path("old.dsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_LEGACYSPARSE, 8192, DISKLIB_ADAPTER_IDE), 0u);
  std::string before = Read(disk);
  // A margin of 2^50 is far beyond the size of the 8192-sector disk, so the space check refuses
  // before anything is made, whatever the test machine has free.
  DiskLib_GetSettings()->createSpaceSafetyMargin = 1ull << 50;
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Migrate(disk.c_str(), TRUE, nullptr, nullptr)),
            (uint32)DISKLIBERR_NOSPACE);
  EXPECT_EQ(Names(), std::vector<std::string>{"old.dsk"});
  EXPECT_EQ(Read(disk), before);
  EXPECT_NE(LogText().find("failed to migrateLegacySparse (13) Not enough disk space for "
                           "migration.\n"),
            std::string::npos);
}

// ----- Re-encryption -----

class ReencryptTest : public MigrateTest {
 protected:
  // All other fields are zero, keySet among them. The key list is the caller's pointer and not a
  // copy, so it must outlive the parameters.
  static DiskLibCryptoParams Params(Bool encrypt, KeySafeUserKeyList *keys) {
    DiskLibCryptoParams p = {};
    p.encrypt = encrypt;
    p.userKeys = keys;
    return p;
  }
  // The bytes of a disk's data key as hex and base64, for a look through the log.
  std::vector<std::string> KeyTexts(const std::string &disk, KeySafeUserKeyList *keys) {
    DiskHandle *h = OpenWith(disk, 0, keys);
    std::vector<std::string> out;
    // The key of the chain's first link, the disk itself. The list stays empty when the disk does
    // not open or has no data key.
    DataKey *key = h != nullptr ? h->chain->links->link->dataKey : nullptr;
    if (key != nullptr) {
      const uint8 *bytes = nullptr;
      uint32 n = 0;
      // The bytes are not freed here, and both texts are made from them before the handle is
      // closed.
      CryptoKey_GetKeyData(key->key, &bytes, &n);
      out.push_back(qtest::ToHex(bytes, n));
      CryptoAttrList *l = nullptr;
      CryptoAttrList_Create(&l);
      // The attribute list serves only as the base64 encoder: the value is set, read back as text
      // and copied into the result before the list is freed.
      CryptoAttrList_SetBase64(l, "k", bytes, n);
      out.push_back(CryptoAttrList_Get(l, "k"));
      CryptoAttrList_Free(l);
    }
    if (h != nullptr) {
      DiskLib_Close(h);
    }
    return out;
  }
};

TEST_F(ReencryptTest, PlainToEncryptedAndBackCommitsOrAborts) {
  struct Case {
    const char *what;
    uint32 type;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"growable", DISKLIB_CREATETYPE_MONOLITHICSPARSE, {"d.qdsk"}},
      {"preallocated", DISKLIB_CREATETYPE_MONOLITHICFLAT, {"d-flat.qdsk", "d.qdsk"}},
      {"growable split", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, {"d-s001.qdsk", "d.qdsk"}},
  };
  testDisk::UserKeys keys;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string sub = "case" + std::to_string(n++);
    ASSERT_EQ(mkdir(Path(sub).c_str(), 0700), 0);
    std::string disk = Path(sub + "/d.qdsk");
    ASSERT_EQ(Create(disk, c.type, 4096, DISKLIB_ADAPTER_LSILOGIC, TRUE), 0u);
    Model model;
    DiskHandle *h = OpenWith(disk, 0, nullptr);
    Put(h, 10, 100, 1, &model);
    ASSERT_EQ(DiskLib_Close(h), 0u);
    // The id is read through a second open after the writing handle is closed; h is assigned
    // inside the call so that the next line can close it.
    uint32 cid = DiskLib_GetCID(h = OpenWith(disk, DISKLIB_OPEN_INFO_ONLY, nullptr));
    DiskLib_Close(h);
    std::string before = Read(disk);

    // Aborted: only the old disk is left.
    DiskLibCryptoParams encrypt = Params(TRUE, keys.get());
    DiskLibReencryptContext *ctx = nullptr;
    // Success only means that an encrypted copy lies beside the old disk. The old one stays in
    // place until the context is given to Commit, which swaps them, or to Abort, which drops the
    // copy.
    ASSERT_EQ(DiskLib_Reencrypt(disk.c_str(), nullptr, &encrypt, nullptr, nullptr, &ctx), 0u);
    ASSERT_NE(ctx, nullptr);
    // The parameters are input only: no key set is handed back in them, and the same struct serves
    // the second call below.
    EXPECT_EQ(encrypt.keySet, nullptr);
    std::vector<std::string> withCopy = Names(sub);
    EXPECT_GT(withCopy.size(), c.files.size());
    EXPECT_TRUE(std::find(withCopy.begin(), withCopy.end(), "d.qdsk-reencrypttmp") !=
                withCopy.end());
    DiskLib_ReencryptAbort(ctx);
    EXPECT_EQ(Names(sub), c.files);
    EXPECT_EQ(Read(disk), before);

    // Committed: only the new disk, which opens with the new keys only.
    ASSERT_EQ(DiskLib_Reencrypt(disk.c_str(), nullptr, &encrypt, nullptr, nullptr, &ctx), 0u);
    ASSERT_EQ(DiskLib_ReencryptCommit(ctx), 0u);
    EXPECT_EQ(Names(sub), c.files);
    DiskHandle *none = nullptr;
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(disk.c_str(), 0, nullptr, &none)),
              (uint32)DISKLIBERR_NEEDKEY);
    EXPECT_TRUE(DiskShows(disk, 0, keys.get(), model));
    DiskLibInfo *info = InfoOf(disk, keys.get());
    EXPECT_EQ(info->createType, c.type);
    EXPECT_EQ(info->cid, cid);
    DiskLib_FreeInfo(info);
    std::vector<uint8> marker(512);
    // Seed 1 is the one Put used for sectors 10 to 109, so the first 64 bytes of this pattern are
    // plain text that must not be found in any file. This relies on Fill starting alike for a seed
    // whatever the buffer's length.
    Fill(&marker, 1);
    for (const std::string &f : c.files) {
      EXPECT_EQ(Read(Path(sub + "/" + f)).find(std::string(marker.begin(), marker.begin() + 64)),
                std::string::npos)
          << f;
    }
    std::string log = LogText();
    for (const std::string &k : KeyTexts(disk, keys.get())) {
      EXPECT_EQ(log.find(k), std::string::npos) << "a key in the log";
    }

    // Under other keys: the old ones no longer open it.
    testDisk::UserKeys other;
    DiskLibCryptoParams again = Params(TRUE, other.get());
    // The second argument opens the old disk and the parameters hold the keys for the new one, so
    // both are needed when changing keys.
    ASSERT_EQ(DiskLib_Reencrypt(disk.c_str(), keys.get(), &again, nullptr, nullptr, &ctx), 0u);
    ASSERT_EQ(DiskLib_ReencryptCommit(ctx), 0u);
    EXPECT_EQ(Names(sub), c.files);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(disk.c_str(), 0, keys.get(), &none)),
              (uint32)DISKLIBERR_NEEDKEY);
    EXPECT_TRUE(DiskShows(disk, 0, other.get(), model));

    // And back to plain text.
    DiskLibCryptoParams plain = Params(FALSE, nullptr);
    ASSERT_EQ(DiskLib_Reencrypt(disk.c_str(), other.get(), &plain, nullptr, nullptr, &ctx), 0u);
    ASSERT_EQ(DiskLib_ReencryptCommit(ctx), 0u);
    EXPECT_EQ(Names(sub), c.files);
    EXPECT_TRUE(DiskShows(disk, 0, nullptr, model));
  }
}

TEST_F(ReencryptTest, ARedoLogGetsItsOwnKeyOverThePlainParent) {
  testDisk::UserKeys keys;
  std::string base = Path("base.qdsk");
  ASSERT_EQ(Create(base, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 4096), 0u);
  Model model;
  DiskHandle *h = OpenWith(base, 0, nullptr);
  Put(h, 0, 64, 1, &model);
  // A snapshot taken before the child is written. The shared model moves on with the child, and
  // this one proves at the end that the base did not.
  const Model baseModel = model;
  std::string child = Path("child.qdsk");
  DiskLibCreateParam cp;
  ASSERT_EQ(DiskLib_InitChildCreateParam(h, child.c_str(), &cp), 0u);
  ASSERT_EQ(DiskLib_CreateChild(h, &cp), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  h = OpenWith(child, DISKLIB_OPEN_PARENTS, nullptr);
  // Sectors 32 to 95: 32 to 63 replace the parent's data, 64 to 95 are new, and 0 to 31 are still
  // read from the plain parent after the child is encrypted.
  Put(h, 32, 64, 2, &model);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  uint32 childCID = DiskLib_GetCID(h = OpenWith(child, DISKLIB_OPEN_INFO_ONLY, nullptr));
  DiskLib_Close(h);

  DiskLibCryptoParams encrypt = Params(TRUE, keys.get());
  DiskLibReencryptContext *ctx = nullptr;
  ASSERT_EQ(DiskLib_Reencrypt(child.c_str(), nullptr, &encrypt, nullptr, nullptr, &ctx), 0u);
  // Only one temporary file appears: the redo log alone is copied, not the chain below it.
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"base.qdsk", "child.qdsk", "child.qdsk-reencrypttmp"}));
  ASSERT_EQ(DiskLib_ReencryptCommit(ctx), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"base.qdsk", "child.qdsk"}));
  DiskHandle *none = nullptr;
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(child.c_str(), DISKLIB_OPEN_PARENTS, nullptr, &none)),
            (uint32)DISKLIBERR_NEEDKEY);
  EXPECT_TRUE(DiskShows(child, DISKLIB_OPEN_PARENTS, keys.get(), model));
  DiskLibInfo *info = InfoOf(child, keys.get());
  EXPECT_EQ(info->cid, childCID);
  EXPECT_STREQ(info->parentFileNameHint, "base.qdsk");
  DiskLib_FreeInfo(info);
  EXPECT_TRUE(DiskShows(base, 0, nullptr, baseModel)) << "the base stays as it was";
}

TEST_F(ReencryptTest, RefusalsLeaveNoCopyAndFailedCommitsKeepTheOldDisk) {
  testDisk::UserKeys keys;
  std::string disk = Path("d.qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 4096), 0u);
  Model model;
  DiskHandle *h = OpenWith(disk, 0, nullptr);
  Put(h, 0, 8, 5, &model);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  DiskLibCryptoParams encrypt = Params(TRUE, keys.get());
  // Starts as a non-null value that is never used as a pointer, so the null check after the first
  // refusal proves that the call itself cleared it.
  DiskLibReencryptContext *ctx = reinterpret_cast<DiskLibReencryptContext *>(1);

  // Too little space: nothing is made.
  uint64 margin = DiskLib_GetSettings()->createSpaceSafetyMargin;
  DiskLib_GetSettings()->createSpaceSafetyMargin = 1ull << 50;
  EXPECT_EQ(DISKLIB_ERRCODE(
                DiskLib_Reencrypt(disk.c_str(), nullptr, &encrypt, nullptr, nullptr, &ctx)),
            (uint32)DISKLIBERR_NOSPACE);
  DiskLib_GetSettings()->createSpaceSafetyMargin = margin;
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(Names(), std::vector<std::string>{"d.qdsk"});
  EXPECT_NE(LogText().find("failed to reencrypt (13) Not enough disk space for reencryption.\n"),
            std::string::npos);

  // Encryption asked for without keys.
  DiskLibCryptoParams noKeys = Params(TRUE, nullptr);
  EXPECT_EQ(DISKLIB_ERRCODE(
                DiskLib_Reencrypt(disk.c_str(), nullptr, &noKeys, nullptr, nullptr, &ctx)),
            (uint32)DISKLIBERR_NOKEY);
  EXPECT_EQ(Names(), std::vector<std::string>{"d.qdsk"});

  // The old disk cannot leave its name: the copy goes, the old disk stays.
  ASSERT_EQ(DiskLib_Reencrypt(disk.c_str(), nullptr, &encrypt, nullptr, nullptr, &ctx), 0u);
  // Placed between the two calls, because Reencrypt must succeed first and the commit then finds
  // the name for the old disk taken.
  Write(Path("d.qdsk-reencryptold"), "in the way");
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_ReencryptCommit(ctx)), (uint32)DISKLIBERR_FILEEXISTS);
  // No abort is called here, so the failed commit has removed the copy by itself, and it has left
  // the file in the way alone.
  EXPECT_EQ(Names(), (std::vector<std::string>{"d.qdsk", "d.qdsk-reencryptold"}));
  EXPECT_TRUE(DiskShows(disk, 0, nullptr, model));
  unlink(Path("d.qdsk-reencryptold").c_str());
}

TEST_F(ReencryptTest, ACopyThatCannotTakeTheNamePutsTheOldDiskBack) {
  // A custom disk whose extent has the name the copy's extent would take.
  std::string disk = Path("d.qdsk");
  std::string extent = Path("d-s001.qdsk");
  DiskLibExtentCreateParam e = {};
  e.backingFile = const_cast<char *>(extent.c_str());
  e.perm = DISKLIB_ACCESS_RW;
  e.length = 2048;
  e.type = EXTENT_TYPE_FLAT;
  e.create = TRUE;
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
  p.createType = DISKLIB_CREATETYPE_CUSTOM;
  // A custom disk is named through descriptorFile, and its extents are listed one by one. This one
  // is a single flat file of 2048 sectors, 1 MiB.
  p.descriptorFile = const_cast<char *>(disk.c_str());
  p.numExtents = 1;
  p.extents = &e;
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  Model model;
  DiskHandle *h = OpenWith(disk, 0, nullptr);
  Put(h, 0, 16, 6, &model);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  std::string descriptor = Read(disk);
  testDisk::UserKeys keys;
  DiskLibCryptoParams encrypt = Params(TRUE, keys.get());
  DiskLibReencryptContext *ctx = nullptr;
  // The name clash does not stop the copy from being made, as it has a temporary name; it comes
  // out only when the commit renames.
  ASSERT_EQ(DiskLib_Reencrypt(disk.c_str(), nullptr, &encrypt, nullptr, nullptr, &ctx), 0u);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_ReencryptCommit(ctx)), (uint32)DISKLIBERR_FILEEXISTS);
  // The old descriptor must be back under its name with the same text, and its extent must still
  // hold the data, although the commit had already begun the swap.
  EXPECT_EQ(Read(disk), descriptor);
  EXPECT_TRUE(DiskShows(disk, 0, nullptr, model));
  EXPECT_NE(LogText().find("DiskLib_ReencryptCommit: Failed to rename temp file"),
            std::string::npos);
  // The context is still given to Abort after this failed commit, and the list below shows that
  // just the two files of the old disk remain.
  DiskLib_ReencryptAbort(ctx);
  EXPECT_EQ(Names(), (std::vector<std::string>{"d-s001.qdsk", "d.qdsk"}));
}

} // namespace
