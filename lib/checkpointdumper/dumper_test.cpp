/*
 * Exercises the Dumper by saving checkpoint files to a temporary folder and reading them back,
 * mostly through the same handle. Files the Dumper wrote are also given to a separate reader, so
 * an error shared by its writing and reading halves still shows up. Other tests edit the saved
 * bytes at computed offsets, or replace the write operation, to bring about damaged files and
 * failing saves. The fixture holds one handle, one temporary folder and one log capture per test;
 * where a save is abandoned on purpose, the test frees the handle and allocates a new one before
 * going on.
 */
#include "lib/checkpointdumper/dumper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/checkpointdumper/checkpointReaderTestInt.h"
#include "lib/crypto/cryptoTestInt.h"
#include "lib/testing/tempDir.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

using qtest::ReadFile;
using qtest::WriteFile;

// Bytes that compress, but not to nothing.
std::string Pattern(size_t n, unsigned seed = 1) {
  // Every seventh byte is the top byte of a linear congruential sequence, the others run through
  // 'a' to 'm' by position. Two seeds thus differ only in the noise bytes: seed 1 starts with
  // 0x41, then "bcdefg", then the next noise byte. The bytes do not depend on n, so a shorter
  // pattern is a prefix of a longer one with the same seed.
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t k = 0; k < n; k++) {
    x = x * 1103515245u + 12345u;
    s[k] = (char)((k % 7 == 0) ? (x >> 24) : 'a' + (int)(k % 13));
  }
  return s;
}

// Reads a little-endian value whatever the host's byte order. The cast to uint8_t comes first
// because a signed char such as 0xD2 would widen to 0xFFFFFFD2 and set all the higher bits. The
// caller makes sure that at + 4 bytes exist.
uint32_t GetU32(const std::string &s, size_t at) {
  return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8 |
         (uint32_t)(uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

// Counterpart of GetU32: overwrites four bytes in place, lowest first, and never lengthens the
// string.
void PutU32(std::string *s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) {
    (*s)[at + k] = (char)(v >> (8 * k));
  }
}

// Shared fixture: Save writes a small known file, ReadBlock reads one block through the handle,
// and Independent has the separate reader check a file.
class DumperTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/dumperXXXXXX"));
    ASSERT_TRUE(log_.Start());
    d_ = Dumper_Alloc();
  }
  // Runs after a failed ASSERT in the test body too, so a file still open in the handle is closed
  // there.
  void TearDown() override { Dumper_Free(d_); }
  std::string Path(const std::string &name) const { return tmp_.Dir() + "/" + name; }

  // One group "G" with the given blocks (named b0, b1, ...) and an inline item.
  bool Save(const std::string &path, const std::vector<std::string> &blocks, Bool v8, int level,
            CryptoKey *key = nullptr) {
    // Room for two groups is reserved though one is written. The table keeps an unused entry, and
    // the group data starts behind both: at 12 + 2 * 72 = 156 or 12 + 2 * 80 = 172.
    if (!Dumper_BeginSave(d_, 2, path.c_str(), v8, level, key) || !Dumper_BeginGroup(d_, "G")) {
      return false;
    }
    int32 n = 42;
    bool ok = Dumper_WriteItem(d_, "n", 0, -1, &n, sizeof n);
    for (size_t k = 0; ok && k < blocks.size(); k++) {
      std::string name = "b" + std::to_string(k);
      // The size is announced before the data, and Dumper_EndWriteBlock succeeds only when exactly
      // that many bytes followed. The && chain stops at the first failure and leaves the save
      // unfinished in the handle.
      ok = Dumper_BeginWriteBlock(d_, name.c_str(), -1, -1, blocks[k].size(), 0) &&
           Dumper_WriteBlockData(d_, blocks[k].data(), blocks[k].size()) == blocks[k].size() &&
           Dumper_EndWriteBlock(d_);
    }
    return ok && Dumper_EndGroup(d_) && Dumper_EndSave(d_, 1);
  }

  // Reads block b<k> of group "G" whole; false when it cannot.
  bool ReadBlock(const char *name, std::string *out, uint64 want = DUMPER_SIZE_ANY) {
    // Goes in as the expected size and comes back as the size that can be read, so the buffer
    // below follows the answer and not the wish.
    uint64 size = want;
    if (!Dumper_BeginReadBlock(d_, name, -1, -1, &size)) {
      return false;
    }
    out->assign((size_t)size, '\0');
    size_t got = Dumper_ReadBlockData(d_, &(*out)[0], (size_t)size);
    // Called after a short read as well, so that later reads go on at the block's stored end. The
    // result rests on the byte count alone.
    Dumper_EndReadBlock(d_);
    out->resize(got);
    return got == size;
  }

  // The reader's lines for path; its block files go to the temporary folder.
  std::string Independent(const std::string &path) {
    // The reader leaves one file per block, named group.name.i.j; block b0 without indices becomes
    // "G.b0.-1.-1". A later call on a file with the same names replaces what tests find there.
    qtest::CommandResult r = qtest::ReadCheckpointIndependently(Path("reader.py"), path,
                                                                tmp_.Dir());
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  qtest::TempDir tmp_;
  qtest::LogCapture log_;
  // Stays null when an assertion in SetUp fails; TearDown still runs then, and Dumper_Free accepts
  // null.
  Dumper *d_ = nullptr;
};

// Checks which layout and which block storage follow from the level and the wantVersion8 request,
// first with the separate reader, then through the Dumper.
TEST_F(DumperTest, LayoutFollowsLevelAndRequest) {
  struct Case {
    const char *name;
    Bool v8;
    int level;
    const char *header;
    const char *type10000; // how a block of 10,000 bytes is stored
    const char *type10001;
  };
  // Type 63 is a plain block, type 62 a compressed one. 10,000 bytes is the last size never
  // compressed, so b0 stays plain at all levels and b1, one byte longer, is compressed at levels 1
  // and 9. The "level 1" case does not ask for version 8 and gets it anyway, because compression
  // needs that layout.
  const Case cases[] = {
      {"level 0", FALSE, 0, "header magic=bed0bed0 version=7 groups=1", "type=63", "type=63"},
      {"level 0, newer layout", TRUE, 0, "header magic=bed2bed2 version=8 groups=1", "type=63",
       "type=63"},
      {"level 1", FALSE, 1, "header magic=bed2bed2 version=8 groups=1", "type=63", "type=62"},
      {"level 9", TRUE, 9, "header magic=bed2bed2 version=8 groups=1", "type=63", "type=62"},
  };
  std::vector<std::string> blocks = {Pattern(10000, 1), Pattern(10001, 2), Pattern(3, 3)};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so from the second on the save replaces an existing file.
    std::string path = Path("layout.vmsn");
    ASSERT_TRUE(Save(path, blocks, c.v8, c.level));
    std::string lines = Independent(path);
    EXPECT_NE(lines.find(c.header), std::string::npos) << lines;
    EXPECT_NE(lines.find("item G b0 -1 -1 " + std::string(c.type10000)), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("item G b1 -1 -1 " + std::string(c.type10001)), std::string::npos)
        << lines;
    // 42 is 0x2a, stored lowest byte first.
    EXPECT_NE(lines.find("item G n 0 -1 type=4 inline=2a000000"), std::string::npos) << lines;
    for (size_t k = 0; k < blocks.size(); k++) {
      EXPECT_TRUE(ReadFile(Path("G.b" + std::to_string(k) + ".-1.-1")) == blocks[k]) << k;
    }
    std::string file = ReadFile(path);
    // The group table: 2 reserved entries of 72 or 80 bytes, the group right behind.
    size_t entry = c.v8 || c.level > 0 ? 80 : 72;
    EXPECT_NE(lines.find("group G position=" + std::to_string(12 + 2 * entry)), std::string::npos)
        << lines;
    if (entry == 72) {
      // In the 72-byte entry the group's position is a 32-bit field at offset 64, behind the
      // 12-byte header; for the first group it holds 156.
      EXPECT_EQ(GetU32(file, 12 + 64), 12 + 2 * 72u);
    }

    ASSERT_EQ(Dumper_BeginRestoreComplete(d_, path.c_str(), FALSE, nullptr), DUMPER_SUCCESS);
    ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "G"));
    // Read out of order: the later blocks first, the inline item last.
    std::string got;
    EXPECT_TRUE(ReadBlock("b2", &got));
    EXPECT_EQ(got, blocks[2]);
    EXPECT_TRUE(ReadBlock("b1", &got));
    EXPECT_EQ(got, blocks[1]);
    EXPECT_TRUE(ReadBlock("b0", &got));
    EXPECT_EQ(got, blocks[0]);
    int32 n = 0;
    EXPECT_TRUE(Dumper_ReadItem(d_, "n", 0, -1, &n, sizeof n));
    EXPECT_EQ(n, 42);
    Dumper_EndRestoreGroup(d_, "G");
    EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
  }
}

// Sends one compressed block through the handle in pieces whose edges meet neither the zlib work
// buffer's nor each other's.
TEST_F(DumperTest, LargeCompressedBlockStreamsThroughTheBuffer) {
  // Several work buffers of output, written in uneven pieces and read the same way.
  std::string big;
  // Stops after 12 pieces of 65537 bytes, 786444 in all, just above three buffers of 262144. The
  // changing seed gives each piece its own noise.
  for (unsigned k = 0; big.size() < 3 * DUMPER_ZLIB_BUFFER_SIZE; k++) {
    big += Pattern(65537, k);
  }
  std::string path = Path("big.vmsn");
  ASSERT_TRUE(Dumper_BeginSave(d_, 1, path.c_str(), TRUE, 1, nullptr));
  ASSERT_TRUE(Dumper_BeginGroup(d_, "G"));
  // Uses both indices and asks for data aligned to 4096 bytes, the mask being the alignment less
  // one.
  ASSERT_TRUE(Dumper_BeginWriteBlock(d_, "big", 1, 2, big.size(), 4095));
  for (size_t at = 0; at < big.size(); at += 100003) {
    // The last piece is what is left: seven writes of 100003 bytes make 700021, and the eighth
    // carries 86423. The reads below end likewise with 8674 bytes after ten of 77777.
    size_t n = std::min<size_t>(100003, big.size() - at);
    ASSERT_EQ(Dumper_WriteBlockData(d_, big.data() + at, n), n);
  }
  ASSERT_TRUE(Dumper_EndWriteBlock(d_));
  ASSERT_TRUE(Dumper_EndGroup(d_));
  ASSERT_TRUE(Dumper_EndSave(d_, 1));
  std::string lines = Independent(path);
  EXPECT_NE(lines.find("item G big 1 2 type=62"), std::string::npos) << lines;
  EXPECT_TRUE(ReadFile(Path("G.big.1.2")) == big);

  ASSERT_EQ(Dumper_BeginRestoreComplete(d_, path.c_str(), FALSE, nullptr), DUMPER_SUCCESS);
  ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "G"));
  uint64 size = DUMPER_SIZE_ANY;
  ASSERT_TRUE(Dumper_BeginReadBlock(d_, "big", 1, 2, &size));
  EXPECT_EQ(size, big.size());
  std::string got(big.size(), '\0');
  for (size_t at = 0; at < big.size(); at += 77777) {
    size_t n = std::min<size_t>(77777, big.size() - at);
    ASSERT_EQ(Dumper_ReadBlockData(d_, &got[at], n), n);
  }
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(Dumper_EndReadBlock(d_));
  Dumper_EndRestoreGroup(d_, "G");
  EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
}

// Fills a handle to its limit, then checks that one more group is refused both when writing and
// when a header claims it.
TEST_F(DumperTest, TooManyGroups) {
  std::string path = Path("many.vmsn");
  ASSERT_TRUE(Dumper_BeginSave(d_, DUMPER_MAX_GROUPS, path.c_str(), TRUE, 0, nullptr));
  for (int g = 0; g < DUMPER_MAX_GROUPS; g++) {
    std::string name = "g" + std::to_string(g);
    ASSERT_TRUE(Dumper_BeginGroup(d_, name.c_str()));
    ASSERT_TRUE(Dumper_EndGroup(d_));
  }
  log_.Mark();
  EXPECT_FALSE(Dumper_BeginGroup(d_, "one too many"));
  EXPECT_NE(log_.Text().find("DUMPER: Too many groups\n"), std::string::npos);
  // The refused group changed nothing: the save still ends with exactly 192 groups, the last being
  // "g191".
  EXPECT_TRUE(Dumper_EndSave(d_, DUMPER_MAX_GROUPS));
  ASSERT_EQ(Dumper_BeginRestoreComplete(d_, path.c_str(), FALSE, nullptr), DUMPER_SUCCESS);
  EXPECT_TRUE(Dumper_BeginRestoreGroup(d_, "g191"));
  Dumper_EndRestoreGroup(d_, "g191");
  EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));

  // A header that counts more groups than a handle holds is refused.
  std::string file = ReadFile(path);
  // The group count is the third 32-bit header field, behind magic and version. 193 is one more
  // than a handle holds.
  PutU32(&file, 8, DUMPER_MAX_GROUPS + 1);
  WriteFile(path, file);
  EXPECT_EQ(Dumper_BeginRestoreComplete(d_, path.c_str(), FALSE, nullptr), DUMPER_BAD_FORMAT);
}

// Produces a file in each header state and checks which of them a restore opens, with and without
// acceptUnfinished.
TEST_F(DumperTest, HeaderStates) {
  std::string good = Path("good.vmsn");
  ASSERT_TRUE(Save(good, {Pattern(20)}, TRUE, 0));
  std::string invalidated = Path("invalidated.vmsn");
  ASSERT_TRUE(Save(invalidated, {Pattern(20)}, TRUE, 0));
  // Opened for writing because ending the restore with invalidate set changes the magic inside the
  // file.
  ASSERT_EQ(Dumper_BeginRestoreComplete(d_, invalidated.c_str(), TRUE, nullptr), DUMPER_SUCCESS);
  ASSERT_TRUE(Dumper_EndRestore(d_, TRUE));
  EXPECT_EQ(GetU32(ReadFile(invalidated), 0), DUMPER_MAGIC_INVALIDATED);

  // Never saved: a group written, then the handle dropped without a header.
  std::string unsaved = Path("unsaved.vmsn");
  ASSERT_TRUE(Dumper_BeginSave(d_, 1, unsaved.c_str(), TRUE, 0, nullptr));
  ASSERT_TRUE(Dumper_BeginGroup(d_, "G"));
  ASSERT_TRUE(Dumper_EndGroup(d_));
  // The file was new and so was made at its own name; it stays behind without a valid magic, which
  // is why the table expects DUMPER_BAD_MAGIC for it and not DUMPER_OPEN_FAILED.
  Dumper_Free(d_);
  d_ = Dumper_Alloc();

  std::string partial = Path("partial.vmsn");
  ASSERT_TRUE(Dumper_BeginSave(d_, 2, partial.c_str(), TRUE, 0, nullptr));
  ASSERT_TRUE(Dumper_BeginGroup(d_, "G"));
  ASSERT_TRUE(Dumper_EndGroup(d_));
  // The count must match the one group ended so far: with another count the call would write
  // nothing and still answer TRUE. The magic checked below shows that it did write.
  ASSERT_TRUE(Dumper_PartialSave(d_, 1));
  Dumper_Free(d_);
  d_ = Dumper_Alloc();
  EXPECT_EQ(GetU32(ReadFile(partial), 0), DUMPER_MAGIC_PARTIAL);

  std::string newer = Path("newer.vmsn");
  std::string file = ReadFile(good);
  // Offset 4 is the version field; 9 is one above the newest layout this header describes.
  PutU32(&file, 4, 9);
  WriteFile(newer, file);
  std::string empty = Path("empty.vmsn");
  ASSERT_TRUE(Dumper_BeginSave(d_, 0, empty.c_str(), FALSE, 0, nullptr));
  ASSERT_TRUE(Dumper_EndSave(d_, 0));

  struct Case {
    const char *what;
    std::string path;
    Bool acceptUnfinished;
    DumperError want;
  };
  // acceptUnfinished changes the outcome for the partial file alone; an invalidated or never saved
  // file is refused even with it.
  const Case cases[] = {
      {"complete", good, FALSE, DUMPER_SUCCESS},
      {"zero groups", empty, FALSE, DUMPER_SUCCESS},
      {"invalidated", invalidated, FALSE, DUMPER_BAD_MAGIC},
      {"invalidated, unfinished accepted", invalidated, TRUE, DUMPER_BAD_MAGIC},
      {"never saved", unsaved, TRUE, DUMPER_BAD_MAGIC},
      {"unfinished", partial, FALSE, DUMPER_BAD_MAGIC},
      {"unfinished, accepted", partial, TRUE, DUMPER_SUCCESS},
      {"version 9", newer, FALSE, DUMPER_NEWER_VERSION},
      {"missing", Path("missing.vmsn"), FALSE, DUMPER_OPEN_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Dumper_BeginRestore(d_, c.path.c_str(), FALSE, c.acceptUnfinished, nullptr), c.want);
    if (c.want == DUMPER_SUCCESS) {
      EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
    } else {
      EXPECT_FALSE(Dumper_EndRestore(d_, FALSE)); // nothing stays open
    }
  }
}

// Covers lookups that find nothing and sizes that differ from the stored ones, with the log lines
// they do or do not leave.
TEST_F(DumperTest, MissingItemsAndSizes) {
  std::string path = Path("items.vmsn");
  ASSERT_TRUE(Save(path, {Pattern(300)}, TRUE, 0));
  ASSERT_EQ(Dumper_BeginRestoreComplete(d_, path.c_str(), FALSE, nullptr), DUMPER_SUCCESS);
  ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "G"));
  int32 v = 7;
  log_.Mark();
  // Missing index 3 goes unlogged while missing index 0 below is reported, so a caller can probe
  // for the end of an indexed series without filling the log.
  EXPECT_FALSE(Dumper_ReadItem(d_, "absent", 3, -1, &v, sizeof v));
  EXPECT_EQ(log_.Text().find("not found"), std::string::npos) << log_.Text();
  EXPECT_FALSE(Dumper_ReadItem(d_, "absent", 0, -1, &v, sizeof v));
  EXPECT_NE(log_.Text().find("DUMPER: Item absent [0, -1] not found\n"), std::string::npos);

  // A size mismatch delivers nothing.
  int64 wide = 7;
  // Item "n" holds 4 bytes and 8 are asked for; the buffer must keep its old value instead of
  // receiving half a number.
  EXPECT_FALSE(Dumper_ReadItem(d_, "n", 0, -1, &wide, sizeof wide));
  EXPECT_EQ(wide, 7);
  EXPECT_FALSE(Dumper_ReadItem(d_, "n", 0, -1, &v, sizeof v)); // taken by the failed read
  EXPECT_EQ(v, 7);

  struct Case {
    uint64 want;
    uint64 size;
    bool logs;
  };
  // The size answered is the smaller of the wanted and the stored one: 400 against 300 gives 300,
  // 100 gives 100. Both mismatches are logged, DUMPER_SIZE_ANY is not.
  const Case cases[] = {{DUMPER_SIZE_ANY, 300, false}, {400, 300, true}, {100, 100, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    // Selecting the group again starts its search afresh, so each case can find b0 after the case
    // before has read it.
    ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "G"));
    log_.Mark();
    uint64 size = c.want;
    ASSERT_TRUE(Dumper_BeginReadBlock(d_, "b0", -1, -1, &size));
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(log_.Text().find("DUMPER: requested ") != std::string::npos, c.logs);
    std::string got(size, '\0');
    EXPECT_EQ(Dumper_ReadBlockData(d_, &got[0], size), size);
    EXPECT_EQ(got, Pattern(300).substr(0, size));
    // In the 100-byte case 200 bytes are still unread here; ending the block succeeds all the
    // same.
    EXPECT_TRUE(Dumper_EndReadBlock(d_));
  }
  Dumper_EndRestoreGroup(d_, "G");
  EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
}

// A file saved with a key must look enciphered from its first byte and open with that key, not
// without one or with another.
TEST_F(DumperTest, EncryptedFileOpensOnlyWithItsKey) {
  CryptoKey *key = cryptoTest::NewKey();
  CryptoKey *other = cryptoTest::NewKey();
  std::string path = Path("secret.vmsn");
  std::string block = Pattern(50000, 9);
  ASSERT_TRUE(Save(path, {block}, TRUE, 6, key));
  std::string raw = ReadFile(path);
  // The bytes on disk begin with none of the DUMPER_MAGIC values: the header is enciphered along
  // with the rest.
  EXPECT_EQ(GetU32(raw, 0), 0x8943dd9eu);
  EXPECT_EQ(raw.find(block.substr(1000, 64)), std::string::npos); // no data in the clear

  // Which error is answered is left open; the test asks only that neither attempt succeeds. The
  // same handle then opens the file with the right key, so a failed open leaves it usable.
  EXPECT_NE(Dumper_BeginRestoreComplete(d_, path.c_str(), FALSE, nullptr), DUMPER_SUCCESS);
  EXPECT_NE(Dumper_BeginRestoreComplete(d_, path.c_str(), FALSE, other), DUMPER_SUCCESS);
  ASSERT_EQ(Dumper_BeginRestoreComplete(d_, path.c_str(), FALSE, key), DUMPER_SUCCESS);
  EXPECT_FALSE(Dumper_IsPlainWritable(d_));
  ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "G"));
  std::string got;
  EXPECT_TRUE(ReadBlock("b0", &got));
  EXPECT_TRUE(got == block);
  Dumper_EndRestoreGroup(d_, "G");
  EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));

  // A plain save is plain-writable and readable without a key.
  std::string plain = Path("plain.vmsn");
  ASSERT_TRUE(Dumper_BeginSave(d_, 1, plain.c_str(), TRUE, 0, nullptr));
  EXPECT_TRUE(Dumper_IsPlainWritable(d_));
  ASSERT_TRUE(Dumper_EndSave(d_, 0));
  CryptoKey_Release(key);
  CryptoKey_Release(other);
}

// Checks that a shorter save leaves nothing of the longer file it replaces, and that a failed save
// leaves the old file alone.
TEST_F(DumperTest, SavingOverAFileReplacesIt) {
  std::string path = Path("over.vmsn");
  ASSERT_TRUE(Save(path, {Pattern(100000, 1)}, FALSE, 0));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Save(path, {Pattern(10, 2)}, FALSE, 0));
  std::string lines = Independent(path);
  // The reader's "end" line carries the position behind the end marker. It must equal the file's
  // size; bytes left from the 100000-byte block would make the file longer.
  std::string end = lines.substr(lines.find("end ") + 4);
  EXPECT_EQ(std::to_string(ReadFile(path).size()) + "\n", end) << "old bytes behind the end";

  // A save that fails keeps the old file.
  std::string before = ReadFile(path);
  ASSERT_TRUE(Dumper_BeginSave(d_, 1, path.c_str(), FALSE, 0, nullptr));
  ASSERT_TRUE(Dumper_BeginGroup(d_, "G"));
  ASSERT_TRUE(Dumper_EndGroup(d_));
  // One group was ended and two are expected, so the final header is not accepted and no rename
  // takes place.
  EXPECT_FALSE(Dumper_EndSave(d_, 2)); // a group went missing
  // The failed Dumper_EndSave leaves the file with the handle; freeing the handle is what drops
  // the new file.
  Dumper_Free(d_);
  d_ = Dumper_Alloc();
  EXPECT_EQ(ReadFile(path), before);
  std::string left = qtest::RunCommand("ls -a " + tmp_.Dir()).output;
  // The block file and reader.py come from the Independent call above. Any other name would be a
  // remnant of the dropped save.
  EXPECT_EQ(left, ".\n..\nG.b0.-1.-1\nover.vmsn\nreader.py\n") << "nothing left beside it";
}

// What RecordingOpen answers as the opened file; null stands for an open that failed.
void *gOpened;
void *RecordingOpen(Dumper *d, const char *path, Bool create, uint32 access, CryptoKey *key) {
  (void)d;
  (void)path;
  (void)create;
  (void)access;
  (void)key;
  return gOpened;
}

// Swaps the open operation and a file operation, and checks that failures from both reach the
// caller.
TEST_F(DumperTest, FileOperationsAreReplaceable) {
  // The default open installs the defaults; an installed open installs nothing.
  DumperOpenFn def = Dumper_SetOpenFunction(d_, RecordingOpen);
  EXPECT_NE(def, nullptr);
  gOpened = nullptr;
  EXPECT_FALSE(Dumper_BeginSave(d_, 1, Path("x.vmsn").c_str(), TRUE, 0, nullptr));
  // Puts the default back for the saves below; the answer is the operation being replaced.
  EXPECT_EQ(Dumper_SetOpenFunction(d_, def), RecordingOpen);

  // A write that stops short fails the save, whose old file stays.
  std::string path = Path("short.vmsn");
  ASSERT_TRUE(Save(path, {Pattern(1000)}, TRUE, 0));
  std::string before = ReadFile(path);
  ASSERT_TRUE(Dumper_BeginSave(d_, 1, path.c_str(), TRUE, 0, nullptr));
  ASSERT_NE(Dumper_GetFile(d_), nullptr);
  DumperFileOps ops = {};
  ops.write = [](Dumper *, const void *, size_t length) -> size_t { return length / 2; };
  // Has to come after Dumper_BeginSave, since the default open installs its own operations on
  // success and would undo an earlier call.
  Dumper_SetFileOps(d_, &ops);
  EXPECT_EQ(Dumper_GetFileOps(d_)->write, ops.write);
  EXPECT_NE(Dumper_GetFileOps(d_)->read, nullptr); // empty fields are the defaults
  ASSERT_TRUE(Dumper_BeginGroup(d_, "G"));
  // Beginning the group still succeeds; the short write shows by the time the group is ended.
  EXPECT_FALSE(Dumper_EndGroup(d_));
  EXPECT_FALSE(Dumper_EndSave(d_, 0) && Dumper_EndSave(d_, 1));
  Dumper_Free(d_);
  d_ = Dumper_Alloc();
  EXPECT_EQ(ReadFile(path), before);
}

// Lets all writes fail once a compressed block is open, at two different moments of the
// compression.
TEST_F(DumperTest, CompressedWriteThatFailsEnds) {
  // Noise: the stream fills the work buffer while the data is still coming.
  std::string noise(3 * DUMPER_ZLIB_BUFFER_SIZE, '\0');
  uint32_t x = 5;
  for (char &ch : noise) {
    x = x * 1664525u + 1013904223u;
    ch = (char)(x >> 24);
  }
  struct Case {
    const char *what;
    size_t written; // bytes of data handed over before the end
  };
  // Noise hardly shrinks, so 786432 bytes overflow the 262144-byte work buffer and must be written
  // out while data still arrives. 20000 bytes fit in it, yet exceed the compression limit of
  // 10000, so their stream meets the failing write at the end of the block.
  const Case cases[] = {{"while writing", noise.size()}, {"at the end", 20000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Path("failing.vmsn");
    // Removes the file of the case before, so that both cases start as a new file.
    unlink(path.c_str());
    ASSERT_TRUE(Dumper_BeginSave(d_, 1, path.c_str(), TRUE, 6, nullptr));
    ASSERT_TRUE(Dumper_BeginGroup(d_, "G"));
    ASSERT_TRUE(Dumper_BeginWriteBlock(d_, "z", -1, -1, c.written, 0));
    DumperFileOps ops = {};
    ops.write = [](Dumper *, const void *, size_t) -> size_t { return 0; };
    Dumper_SetFileOps(d_, &ops);
    // The count is not checked: in the smaller case the data may be taken into the buffer before
    // any write fails. Dumper_EndWriteBlock is where both cases must report it.
    Dumper_WriteBlockData(d_, noise.data(), c.written);
    EXPECT_FALSE(Dumper_EndWriteBlock(d_));
    EXPECT_FALSE(Dumper_EndSave(d_, 1));
    Dumper_Free(d_);
    d_ = Dumper_Alloc();
  }
}

// Reserves a block, writes on behind it, then goes back to fill it in.
TEST_F(DumperTest, ReservedBlockIsFilledLater) {
  std::string path = Path("reserved.vmsn");
  ASSERT_TRUE(Dumper_BeginSave(d_, 1, path.c_str(), TRUE, 6, nullptr));
  ASSERT_TRUE(Dumper_BeginGroup(d_, "G"));
  uint64 before = Dumper_GetPosition(d_);
  // Although the handle has level 6 and 20000 bytes exceed the limit, the block is stored plain:
  // its place must be fixed before the data exists.
  ASSERT_TRUE(Dumper_ReserveBlock(d_, "later", 5, -1, 20000, 511));
  uint64 end = Dumper_GetPosition(d_);
  // The position now lies behind the reserved data, so the data starts 20000 bytes earlier, on a
  // multiple of 512 because of the mask 511. The item's header and padding lie between before and
  // dataStart.
  uint64 dataStart = end - 20000;
  EXPECT_EQ(dataStart % 512, 0u);
  EXPECT_GT(dataStart, before);
  int32 n = 1;
  ASSERT_TRUE(Dumper_WriteItem(d_, "after", -1, -1, &n, sizeof n));
  uint64 resume = Dumper_GetPosition(d_);
  std::string fill = Pattern(20000, 4);
  Dumper_SetPosition(d_, dataStart);
  // Goes straight to the write operation, as no block is open for Dumper_WriteBlockData.
  ASSERT_EQ(Dumper_GetFileOps(d_)->write(d_, fill.data(), fill.size()), fill.size());
  // Needed before the group ends: the filled data stops where item "after" begins, and the group's
  // terminator would otherwise overwrite that item.
  Dumper_SetPosition(d_, resume);
  ASSERT_TRUE(Dumper_EndGroup(d_));
  ASSERT_TRUE(Dumper_EndSave(d_, 1));
  std::string lines = Independent(path);
  EXPECT_NE(lines.find("item G later 5 -1 type=63 stored=20000 size=20000 offset=" +
                       std::to_string(dataStart)),
            std::string::npos)
      << lines;
  EXPECT_TRUE(ReadFile(Path("G.later.5.-1")) == fill);
}

// Damages a saved file in four ways and checks that the reading stops at the damaged part without
// delivering wrong data as whole.
TEST_F(DumperTest, DamagedFilesFailCleanly) {
  std::string block = Pattern(200000, 5);
  std::string path = Path("good.vmsn");
  ASSERT_TRUE(Dumper_BeginSave(d_, 1, path.c_str(), TRUE, 6, nullptr));
  ASSERT_TRUE(Dumper_BeginGroup(d_, "G"));
  ASSERT_TRUE(Dumper_BeginWriteBlock(d_, "z", -1, -1, block.size(), 0));
  ASSERT_EQ(Dumper_WriteBlockData(d_, block.data(), block.size()), block.size());
  ASSERT_TRUE(Dumper_EndWriteBlock(d_));
  int32 tail = 99;
  ASSERT_TRUE(Dumper_WriteItem(d_, "tail", -1, -1, &tail, sizeof tail));
  ASSERT_TRUE(Dumper_EndGroup(d_));
  ASSERT_TRUE(Dumper_EndSave(d_, 1));
  std::string file = ReadFile(path);
  // Header and one descriptor, the item head (tag, "z", two u64 and the pad
  // length), then the stream; behind it the inline item, the group terminator
  // and the end marker.
  const size_t data = 12 + 80 + 3 + 18;
  ASSERT_EQ((uint8_t)file[data], 0x78u); // the zlib header
  // Takes off what follows the stream: item "tail" (2 bytes of head, 4 of name, 4 of value), the
  // terminator and the end marker.
  size_t stored = file.size() - data - (2 + 4 + 4) - 2 - 2;

  // Damage inside the stream, a stream cut short (its stored length smaller),
  // and an inline item claiming 9 bytes.
  std::string damaged = file;
  for (size_t k = data + stored / 2; k < data + stored / 2 + 64; k++) {
    // Inverting guarantees that each of the 64 bytes really changes.
    damaged[k] = (char)~damaged[k];
  }
  std::string cut = file;
  size_t storedField = data - 18;
  // Changes the low half of the 8-byte field; the high half is already zero for a stream this
  // small.
  PutU32(&cut, storedField, (uint32_t)(stored / 2));
  std::string bigInline = file;
  size_t tagAt = data + stored;
  // Keeps the two top bits of the tag and puts 9 into the low six, one above the 8 bytes an inline
  // value may carry.
  bigInline[tagAt] = (char)((bigInline[tagAt] & ~0x3F) | 9);

  // A compressed block claiming more than a stream of its stored length can
  // hold: a size no reader may allocate for.
  std::string huge = file;
  for (int k = 0; k < 8; k++) {
    huge[data - 10 + k] = k == 5 ? 0x01 : 0; // size field: 1 << 40
  }

  struct Case {
    const char *what;
    std::string bytes;
    bool blockWhole;
    bool tailFound;
  };
  // The tail is found after a damaged stream because the stored length still leads past it. With
  // that length halved, the search goes on in the middle of the stream and misses the tail. The
  // 9-byte inline item lies behind the block, which therefore still reads whole.
  const Case cases[] = {
      {"good", file, true, true},
      {"damaged stream", damaged, false, true},
      {"short stream", cut, false, false}, // the group no longer ends at its terminator
      {"inline of 9 bytes", bigInline, true, false},
      {"size beyond any stream", huge, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = Path("case.vmsn");
    WriteFile(p, c.bytes);
    ASSERT_EQ(Dumper_BeginRestoreComplete(d_, p.c_str(), FALSE, nullptr), DUMPER_SUCCESS);
    ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "G"));
    std::string got;
    // For the oversized case this must fail in Dumper_BeginReadBlock, before the helper allocates
    // a buffer of the claimed 1 << 40 bytes.
    bool whole = ReadBlock("z", &got);
    EXPECT_EQ(whole, c.blockWhole);
    if (whole) {
      EXPECT_TRUE(got == block);
    }
    int32 v = 0;
    EXPECT_EQ(Dumper_ReadItem(d_, "tail", -1, -1, &v, sizeof v) == TRUE, c.tailFound);
    Dumper_EndRestoreGroup(d_, "G");
    EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
  }
}

// Leaves a block after 1200 of its 50000 bytes and checks that the next blocks are still found,
// stored plain (level 0) and compressed (level 1). The 300-byte block is plain at both levels.
TEST_F(DumperTest, EndingABlockEarlyGoesOnAtItsEnd) {
  std::vector<std::string> blocks = {Pattern(50000, 1), Pattern(50000, 2), Pattern(300, 3)};
  for (int level : {0, 1}) {
    SCOPED_TRACE(level);
    std::string path = Path("early.vmsn");
    ASSERT_TRUE(Save(path, blocks, TRUE, level));
    ASSERT_EQ(Dumper_BeginRestoreComplete(d_, path.c_str(), FALSE, nullptr), DUMPER_SUCCESS);
    ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "G"));
    int32 n = 0;
    ASSERT_TRUE(Dumper_ReadItem(d_, "n", 0, -1, &n, sizeof n));
    uint64 size = DUMPER_SIZE_ANY;
    ASSERT_TRUE(Dumper_BeginReadBlock(d_, "b0", -1, -1, &size));
    char some[100];
    ASSERT_EQ(Dumper_ReadBlockData(d_, some, sizeof some), sizeof some);
    ASSERT_TRUE(Dumper_SkipBlockData(d_, 1000));
    ASSERT_EQ(Dumper_ReadBlockData(d_, some, sizeof some), sizeof some);
    // 100 bytes read and 1000 skipped put the second read at offset 1100. In the compressed block,
    // skipping must count bytes of data, not of the stream.
    EXPECT_EQ(std::string(some, sizeof some), blocks[0].substr(1100, 100));
    EXPECT_TRUE(Dumper_EndReadBlock(d_));
    std::string got;
    EXPECT_TRUE(ReadBlock("b1", &got));
    EXPECT_TRUE(got == blocks[1]);
    EXPECT_TRUE(ReadBlock("b2", &got));
    EXPECT_EQ(got, blocks[2]);
    Dumper_EndRestoreGroup(d_, "G");
    // Without a group selected (after a failed selection) it does nothing.
    EXPECT_FALSE(Dumper_BeginRestoreGroup(d_, "absent"));
    Dumper_EndRestoreGroup(d_, "absent");
    EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
  }
}

// Replaces a block's data inside a finished file. Level 0 keeps the block plain and the restore is
// opened for writing, as Dumper_OverwriteBlockData requires both.
TEST_F(DumperTest, OverwriteInPlace) {
  std::string path = Path("rewrite.vmsn");
  ASSERT_TRUE(Save(path, {Pattern(40000, 1)}, TRUE, 0));
  ASSERT_EQ(Dumper_BeginRestoreComplete(d_, path.c_str(), TRUE, nullptr), DUMPER_SUCCESS);
  ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "G"));
  uint64 size = DUMPER_SIZE_ANY;
  ASSERT_TRUE(Dumper_BeginReadBlock(d_, "b0", -1, -1, &size));
  // Has the same length as the old data, so the item's header and everything behind the block stay
  // valid.
  std::string fresh = Pattern(40000, 2);
  EXPECT_EQ(Dumper_OverwriteBlockData(d_, fresh.data(), fresh.size()), fresh.size());
  EXPECT_TRUE(Dumper_EndReadBlock(d_));
  Dumper_EndRestoreGroup(d_, "G");
  EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
  // Run for its checks and for the block file it extracts, which the next line compares.
  Independent(path);
  EXPECT_TRUE(ReadFile(Path("G.b0.-1.-1")) == fresh);
}

// A deletion is logged with its path; a file that is already gone gives FALSE and no log line.
TEST_F(DumperTest, DeleteFile) {
  std::string path = Path("gone.vmsn");
  WriteFile(path, "x");
  log_.Mark();
  EXPECT_TRUE(Dumper_DeleteFile(path.c_str()));
  EXPECT_NE(log_.Text().find("DUMPER: Deleted checkpoint file " + path + "\n"), std::string::npos);
  log_.Mark();
  EXPECT_FALSE(Dumper_DeleteFile(path.c_str()));
  EXPECT_EQ(log_.Text(), "");
}

} // namespace
