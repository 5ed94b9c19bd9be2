/*
 * Checks the encrypted block file against a second implementation of its format. Tests write
 * through the EncFile calls, close the handle, and compare the bytes on disk, or the plaintext a
 * Python script recovers from them, with a copy kept in memory. A file is a row of 4096-byte
 * blocks: block 0 holds the header, and block k holds plaintext bytes (k - 1) * 4064 to k * 4064 -
 * 1, followed by a 16-byte IV and a 16-byte MAC. The MAC covers the block number too, so a block
 * moved elsewhere fails. The handle must be closed before the script runs, since changed blocks
 * can still be in its cache.
 */
#include "lib/encFile/encFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/crypto/cryptoTestInt.h"
#include "lib/testing/hexBytes.h"
#include "lib/testing/tempDir.h"

namespace {

// An independent reader: checks every block's MAC and decrypts the plaintext.
// Prints the numbers of the blocks whose MAC fails, then writes the plaintext.
const char kReader[] = R"(
import struct, sys
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.argv[1])
data = open(sys.argv[2], 'rb').read()
magic, version, D, ivs, macs, R, size = struct.unpack_from('<IIIIIIQ', data, 0)
assert magic == 0x8943dd9e and version == 1, 'header'
S = D + ivs + macs + R
plain, bad = bytearray(), []
for k in range(len(data) // S):
    blk = data[k * S:(k + 1) * S]
    h = hmac.HMAC(key, hashes.SHA1())
    h.update(struct.pack('<Q', k) + blk[:D + ivs])
    if h.finalize()[:16] != blk[D + ivs:D + ivs + macs]:
        bad.append(k)
        plain += b'?' * D
        continue
    if k > 0:
        dec = Cipher(algorithms.AES(key), modes.CBC(blk[D:D + ivs])).decryptor()
        plain += dec.update(blk[:D]) + dec.finalize()
print('bad=' + ','.join(str(k) for k in bad))
open(sys.argv[3], 'wb').write(bytes(plain[:size]))
)";

using qtest::ReadFile;
using qtest::ToHex;
using qtest::WriteFile;

// Gives each test its own temporary directory, an AES-128 key and a copy of the reader script.
// gtest builds a new fixture object per test, so files and keys do not carry over from one test to
// the next.
class EncFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory comes first because Path, and with it the script's place, depends on it.
    ASSERT_TRUE(tmp_.Make("/tmp/encFileXXXXXX"));
    key_ = MakeKey(1);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before a test can start Python on it.
    std::ofstream(Path("reader.py")) << kReader;
  }
  void TearDown() override {
    CryptoKey_Release(key_);
    ASSERT_TRUE(tmp_.Remove());
  }
  // Derives 16 key bytes from the seed: seed 1 gives 0x10 to 0x1f, seed 2 gives 0x20 to 0x2f.
  // Different small seeds therefore give different keys, which the wrong-key checks rely on. The
  // caller releases the key with CryptoKey_Release.
  static CryptoKey *MakeKey(uint8 seed) {
    CryptoCipher *cipher;
    EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
    uint8 bytes[16];
    for (int i = 0; i < 16; i++) {
      bytes[i] = (uint8)(seed * 16 + i);
    }
    CryptoKey *key = nullptr;
    EXPECT_EQ(CryptoKey_Create(cipher, bytes, 16, &key), 0u);
    return key;
  }
  std::string Path(const char *name) const { return tmp_.Path(name); }
  // Opens for writing and compares the result with expect, so a test of a refused open passes the
  // error it wants. The handle starts as null and stays so unless EncFile_Open stores one. A
  // mismatch here is recorded but does not stop the test.
  EncFile *Open(const std::string &path, CryptoKey *key, EncFileResult expect = 0,
                FileIOOpenAction action = OpenOrCreate) {
    EncFile *f = nullptr;
    EXPECT_EQ(EncFile_Open(&f, path.c_str(), AccessWrite, action, key), expect) << path;
    return f;
  }
  // Runs the independent reader; returns its list of bad blocks.
  std::string Verify(const std::string &path, std::string *plain) {
    const uint8 *keyData;
    uint32 keySize;
    CryptoKey_GetKeyData(key_, &keyData, &keySize);
    // The script takes the key in hex, the encrypted file and the output path, in that order. It
    // recomputes each MAC over the 8-byte block number, the data and the IV, and puts question
    // marks in place of a block that fails. Block 0 is checked but not decrypted, and the output
    // is cut to the size in the header.
    std::string cmd = "python3 " + Path("reader.py") + " " + ToHex(keyData, keySize) + " " + path +
                      " " + Path("plain.out");
    FILE *p = popen(cmd.c_str(), "r");
    char line[256] = "";
    // A wrong magic or version trips the script's assert before it prints, so it shows up here as
    // a missing line and below as a nonzero exit status.
    EXPECT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(pclose(p), 0) << cmd;
    *plain = ReadFile(Path("plain.out"));
    // Drops the newline; without one, find gives npos and substr keeps the whole line.
    std::string s = line;
    return s.substr(0, s.find('\n'));
  }
  qtest::TempDir tmp_;
  CryptoKey *key_;
};

TEST_F(EncFileTest, NewFileIsOneHeaderBlock) {
  std::string path = Path("new.enc");
  EncFile *f = Open(path, key_);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(EncFile_GetSize(f), 0);
  EXPECT_EQ(EncFile_Close(f), 0);
  std::string data = ReadFile(path);
  // A file that was never written to still gets a whole header block: 4064 + 16 + 16 = 4096.
  ASSERT_EQ(data.size(), 4096u);
  // The fields are little-endian: magic 0x8943dd9e, version 1, 0x0fe0 = 4064 data bytes per block,
  // IV 16, MAC 16, reserved 0, then the plaintext size in 64 bits.
  EXPECT_EQ(ToHex((const uint8 *)data.data(), 32), "9edd4389"
                                                   "01000000"
                                                   "e00f0000"
                                                   "10000000"
                                                   "10000000"
                                                   "00000000"
                                                   "0000000000000000");
  EXPECT_EQ(EncFile_CheckSignature(path.c_str()), 0);
  std::string plain;
  EXPECT_EQ(Verify(path, &plain), "bad=");
  EXPECT_EQ(plain, "");
  WriteFile(Path("plain.txt"), "hello");
  // Five bytes are fewer than the 32-byte header, yet the answer is a bad magic and not a read
  // error.
  EXPECT_EQ(EncFile_CheckSignature(Path("plain.txt").c_str()), ENCFILE_ERROR_BAD_MAGIC);
  EXPECT_EQ(EncFile_CheckSignature(Path("missing").c_str()), FILEIO_FILE_NOT_FOUND);
}

TEST_F(EncFileTest, SingleBytesGiveTheExpectedSizes) {
  struct Case {
    uint64 offset;
    size_t fileSize;
  };
  // The offsets probe block edges. Byte 4063 is the last one of block 1, so header and one block
  // make 8192. Byte 4064 opens block 2, giving 3 * 4096 = 12288. For 10000, 10000 / 4064 = 2 puts
  // the byte in block 3, and four blocks make 16384.
  const Case cases[] = {{0, 8192}, {4063, 8192}, {4064, 12288}, {10000, 16384}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    std::string path = Path("one.enc");
    // Without this, OpenOrCreate would find the previous case's file and keep its size and
    // contents.
    remove(path.c_str());
    EncFile *f = Open(path, key_);
    ASSERT_EQ(EncFile_Seek(f, (int64)c.offset, FILEIO_SEEK_BEGIN), (int64)c.offset);
    ASSERT_EQ(EncFile_Write(f, "X", 1, nullptr), 0);
    ASSERT_EQ(EncFile_Close(f), 0);
    std::string data = ReadFile(path);
    EXPECT_EQ(data.size(), c.fileSize);
    uint8 size[8];
    // Builds the expected size field lowest byte first, whatever the byte order of the machine.
    // Offset 4063 gives 4064 = 0x0fe0, hence e0, 0f and six zero bytes.
    for (int i = 0; i < 8; i++) {
      size[i] = (uint8)((c.offset + 1) >> (8 * i));
    }
    EXPECT_EQ(ToHex((const uint8 *)data.data() + 24, 8), ToHex(size, 8));
    std::string plain;
    EXPECT_EQ(Verify(path, &plain), "bad=");
    // Bytes skipped by the seek must come back as zeros.
    EXPECT_TRUE(plain == std::string(c.offset, '\0') + "X");
  }
}

TEST_F(EncFileTest, DataRoundTripsAndDamageStaysInItsBlock) {
  std::string path = Path("data.enc");
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    // i * 7 alone would repeat every 256 bytes; i / 300 shifts the pattern so that data stored at
    // a wrong offset shows.
    data[i] = (char)(i * 7 + i / 300);
  }
  EncFile *f = Open(path, key_);
  // Uneven pieces, then an overwrite in the middle.
  size_t pos = 0;
  // The pieces run 1, 5, 13, 29 and so on up to 8189, then the remaining 3656. Writes thus start
  // and end at many places inside blocks, and the larger ones cross block edges.
  for (size_t piece = 1; pos < data.size(); piece = piece * 2 + 3) {
    size_t n = std::min(piece, data.size() - pos);
    size_t written = 0;
    ASSERT_EQ(EncFile_Write(f, data.data() + pos, n, &written), 0);
    EXPECT_EQ(written, n);
    pos += n;
  }
  // Bytes 5000 to 13999 start inside block 2, cover block 3 whole and end inside block 4, so the
  // overwrite meets both partial and whole blocks.
  data.replace(5000, 9000, std::string(9000, 'z'));
  ASSERT_EQ(EncFile_Seek(f, 5000, FILEIO_SEEK_BEGIN), 5000);
  ASSERT_EQ(EncFile_Write(f, data.data() + 5000, 9000, nullptr), 0);
  ASSERT_EQ(EncFile_Close(f), 0);

  std::string plain;
  EXPECT_EQ(Verify(path, &plain), "bad=");
  EXPECT_TRUE(plain == data);

  f = Open(path, key_, 0, OpenExisting);
  std::string back(data.size(), '\0');
  size_t got = 0;
  ASSERT_EQ(EncFile_Read(f, &back[0], back.size(), &got), 0);
  EXPECT_TRUE(back == data);
  // The end is the plaintext size, 20000, not the length on disk, which is 6 * 4096.
  EXPECT_EQ(EncFile_Seek(f, -10, FILEIO_SEEK_END), 19990);
  char tail[100];
  // A read that crosses the end reports EOF but still delivers what was there, 10 of the 100
  // bytes. At the end itself the same result comes with got 0, so a caller has to look at got as
  // well.
  EXPECT_EQ(EncFile_Read(f, tail, 100, &got), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::string(tail, 10), data.substr(19990));
  EXPECT_EQ(EncFile_Read(f, tail, 1, &got), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(EncFile_Seek(f, 10, FILEIO_SEEK_BEGIN), 10);
  // 10 - 1000 would be negative; the position stops at 0 and the seek does not fail.
  EXPECT_EQ(EncFile_Seek(f, -1000, FILEIO_SEEK_CURRENT), 0);
  EXPECT_EQ(EncFile_Close(f), 0);

  // One flipped byte in block 2 (plaintext 4064..8127).
  std::string raw = ReadFile(path);
  raw[2 * 4096 + 100] ^= 1;
  WriteFile(path, raw);
  EXPECT_EQ(Verify(path, &plain), "bad=2");
  f = Open(path, key_, 0, OpenExisting);
  struct Case {
    int64 offset;
    EncFileResult result;
  };
  // The first and last bytes of blocks 1 and 2, the first of block 3 and the last of the file. The
  // neighbours stay readable because each block has its own IV and MAC. One handle serves all
  // cases, so a failed block must not spoil later reads.
  const Case cases[] = {
      {0, 0},    {4063, 0}, {4064, ENCFILE_ERROR_BAD_MAC}, {8127, ENCFILE_ERROR_BAD_MAC},
      {8128, 0}, {19999, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    char byte;
    ASSERT_EQ(EncFile_Seek(f, c.offset, FILEIO_SEEK_BEGIN), c.offset);
    EXPECT_EQ(EncFile_Read(f, &byte, 1, nullptr), c.result);
    if (c.result == 0) {
      EXPECT_EQ(byte, data[c.offset]);
    }
  }
  EXPECT_EQ(EncFile_Close(f), 0);
}

// Reads and writes of many whole blocks at once hold what one block at a time
// holds: around a cached dirty block, across the partial last block, past a gap,
// and a damaged block in the middle of a run stops the read exactly before it.
TEST_F(EncFileTest, RunsOfWholeBlocksGoTogether) {
  std::string path = Path("runs.enc");
  // Plaintext bytes per block. Byte n * D is the first byte of block n + 1, as block 0 is the
  // header.
  const size_t D = 4064;
  std::string data(40 * D + 1234, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = (char)(i * 31 + i / 4064);
  }
  EncFile *f = Open(path, key_);
  ASSERT_EQ(EncFile_Write(f, data.data(), 100, nullptr), 0); // partial block 1, cached
  ASSERT_EQ(EncFile_Seek(f, 0, FILEIO_SEEK_BEGIN), 0);
  ASSERT_EQ(EncFile_Write(f, data.data(), 5, nullptr), 0);
  size_t written = 0;
  // Starts at byte 5 inside the cached block 1, covers blocks 2 to 40 whole and ends 1234 bytes
  // into block 41.
  ASSERT_EQ(EncFile_Write(f, data.data() + 5, data.size() - 5, &written), 0);
  EXPECT_EQ(written, data.size() - 5);
  // A dirty cached block inside a run that overwrites it, and one before it.
  ASSERT_EQ(EncFile_Seek(f, 3 * D + 7, FILEIO_SEEK_BEGIN), (int64)(3 * D + 7));
  // This byte is in block 4, and the write below covers blocks 3 to 7. Were the cached block 4
  // written out after that run, its old contents would replace the new ones.
  ASSERT_EQ(EncFile_Write(f, "xy", 2, nullptr), 0);
  data.replace(3 * D + 7, 2, "xy");
  ASSERT_EQ(EncFile_Seek(f, 2 * D, FILEIO_SEEK_BEGIN), (int64)(2 * D));
  std::string over(5 * D, 'o');
  ASSERT_EQ(EncFile_Write(f, over.data(), over.size(), nullptr), 0);
  data.replace(2 * D, over.size(), over);
  ASSERT_EQ(EncFile_Seek(f, 10 * D + 1, FILEIO_SEEK_BEGIN), (int64)(10 * D + 1));
  ASSERT_EQ(EncFile_Write(f, "q", 1, nullptr), 0); // dirty, then read past by a run
  data[10 * D + 1] = 'q';
  ASSERT_EQ(EncFile_Seek(f, 0, FILEIO_SEEK_BEGIN), 0);
  std::string back(data.size(), '\0');
  size_t got = 0;
  // The change to block 11 may exist only in the cache, so a run taken from disk alone would
  // return the old byte instead of 'q'.
  ASSERT_EQ(EncFile_Read(f, &back[0], back.size(), &got), 0);
  EXPECT_EQ(got, data.size());
  EXPECT_TRUE(back == data);
  // Whole blocks written past a gap of zeros.
  ASSERT_EQ(EncFile_Seek(f, 50 * D, FILEIO_SEEK_BEGIN), (int64)(50 * D));
  std::string far(3 * D, 'f');
  ASSERT_EQ(EncFile_Write(f, far.data(), far.size(), nullptr), 0);
  data.resize(50 * D, '\0');
  data += far;
  ASSERT_EQ(EncFile_Close(f), 0);

  std::string plain;
  EXPECT_EQ(Verify(path, &plain), "bad=");
  EXPECT_TRUE(plain == data);

  // Block 7 damaged: a read from 0 stops after the six blocks before it.
  std::string raw = ReadFile(path);
  raw[7 * 4096 + 9] ^= 4;
  WriteFile(path, raw);
  f = Open(path, key_, 0, OpenExisting);
  back.assign(data.size(), '\0');
  EXPECT_EQ(EncFile_Read(f, &back[0], back.size(), &got), ENCFILE_ERROR_BAD_MAC);
  // Block 7 starts at plaintext byte 6 * D. got must be exact, as it tells the caller which bytes
  // of the buffer are valid.
  EXPECT_EQ(got, 6 * D);
  EXPECT_TRUE(back.compare(0, 6 * D, data, 0, 6 * D) == 0);
  // The same handle then reads blocks 9 to 28, past the damage, in one call.
  ASSERT_EQ(EncFile_Seek(f, 8 * D, FILEIO_SEEK_BEGIN), (int64)(8 * D));
  EXPECT_EQ(EncFile_Read(f, &back[0], 20 * D, &got), 0);
  EXPECT_TRUE(back.compare(0, 20 * D, data, 8 * D, 20 * D) == 0);
  EXPECT_EQ(EncFile_Close(f), 0);
}

TEST_F(EncFileTest, OpeningChecksKeyAndHeader) {
  std::string path = Path("h.enc");
  EncFile *f = Open(path, key_);
  ASSERT_EQ(EncFile_Write(f, "abc", 3, nullptr), 0);
  ASSERT_EQ(EncFile_Close(f), 0);
  const std::string good = ReadFile(path);

  Open(path, nullptr, ENCFILE_ERROR_NEED_KEY, OpenExisting);
  CryptoKey *other = MakeKey(2);
  // The header fields name no key, so a wrong key shows as a MAC failure.
  Open(path, other, ENCFILE_ERROR_BAD_MAC, OpenExisting);
  CryptoKey_Release(other);

  struct Case {
    const char *name;
    size_t offset;
    uint32 value;
    EncFileResult result;
  };
  // The changed header keeps its old MAC, so a result other than BAD_MAC shows that the field was
  // judged before the MAC. The size 4065 is one past the limit, because the file's single data
  // block holds 4064 bytes.
  const Case cases[] = {
      {"magic", 0, 0x12345678, ENCFILE_ERROR_BAD_MAGIC},
      {"version 2", 4, 2, ENCFILE_ERROR_BAD_VERSION},
      {"data size 8", 8, 8, ENCFILE_ERROR_CORRUPT},
      {"data size 16, smaller than the header", 8, 16, ENCFILE_ERROR_CORRUPT},
      // Not a whole number of cipher blocks: refused as a foreign layout before
      // its size against the header's is considered.
      {"data size 24, not a block multiple and smaller than the header", 8, 24,
       ENCFILE_ERROR_BAD_MAC},
      {"data size not a block multiple", 8, 4060, ENCFILE_ERROR_BAD_MAC},
      {"IV size 8", 12, 8, ENCFILE_ERROR_BAD_MAC},
      {"reserved 5000", 20, 5000, ENCFILE_ERROR_CORRUPT},
      {"plaintext larger than the file", 24, 4065, ENCFILE_ERROR_CORRUPT},
      {"header block damaged", 100, 1, ENCFILE_ERROR_BAD_MAC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    for (int i = 0; i < 4; i++) {
      bad[c.offset + i] = (char)(c.value >> (8 * i));
    }
    WriteFile(path, bad);
    Open(path, key_, c.result, OpenExisting);
  }
  // The header block is intact, but only 100 bytes of the data block are left.
  WriteFile(path, good.substr(0, 4096 + 100));
  Open(path, key_, ENCFILE_ERROR_CORRUPT, OpenExisting);
}

TEST_F(EncFileTest, TruncateKeepsTheFileAndReadsZerosAfterGrowing) {
  std::string path = Path("t.enc");
  EncFile *f = Open(path, key_);
  std::string data(9000, 'q');
  ASSERT_EQ(EncFile_Write(f, data.data(), data.size(), nullptr), 0);
  ASSERT_EQ(EncFile_Close(f), 0);
  f = Open(path, key_, 0, OpenExisting);
  // 9000 bytes fill three data blocks. A cut at 5000 ends inside block 2 and leaves block 3
  // unused.
  ASSERT_TRUE(EncFile_Truncate(f, 5000));
  EXPECT_EQ(EncFile_GetSize(f), 5000);
  ASSERT_EQ(EncFile_Close(f), 0);
  EXPECT_EQ(ReadFile(path).size(), 4u * 4096) << "the file keeps its length";

  // A fresh handle takes the size from disk, which shows that the cut was stored.
  f = Open(path, key_, 0, OpenExisting);
  char c;
  ASSERT_EQ(EncFile_Seek(f, 5000, FILEIO_SEEK_BEGIN), 5000);
  EXPECT_EQ(EncFile_Read(f, &c, 1, nullptr), FILEIO_READ_ERROR_EOF);
  ASSERT_TRUE(EncFile_Truncate(f, 9000));
  EXPECT_EQ(EncFile_Seek(f, 0, FILEIO_SEEK_CURRENT), 5000) << "the position is kept";
  // Filled with 'x' so that a read that reports success but stores nothing fails the comparison
  // below.
  std::string back(4000, 'x');
  ASSERT_EQ(EncFile_Read(f, &back[0], back.size(), nullptr), 0);
  EXPECT_TRUE(back == std::string(4000, '\0')) << "the old bytes past the cut stay gone";
  ASSERT_EQ(EncFile_Close(f), 0);
  std::string plain;
  EXPECT_EQ(Verify(path, &plain), "bad=");
  EXPECT_TRUE(plain == std::string(5000, 'q') + std::string(4000, '\0'));
}

TEST_F(EncFileTest, PlainFilesPassThrough) {
  std::string path = Path("plain");
  // With a null key the bytes go to disk as they are, with no header or MACs.
  EncFile *f = Open(path, nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(EncFile_Write(f, "plain text", 10, nullptr), 0);
  EXPECT_EQ(EncFile_GetSize(f), 10);
  EXPECT_GE(EncFile_GetDescriptor(f)->fd, 0);
  ASSERT_EQ(EncFile_Close(f), 0);
  EXPECT_EQ(ReadFile(path), "plain text");
}

TEST_F(EncFileTest, RekeyAndCopy) {
  std::string path = Path("vm.vmss");
  WriteFile(path, "suspended state");
  EncFileRekey *rekey;
  // The old key is null because the file is still plain. The encrypted result is prepared apart
  // from the file, and the commit puts it in place.
  ASSERT_EQ(EncFile_BeginRekey(path.c_str(), nullptr, key_, &rekey), 0);
  EXPECT_EQ(ReadFile(path), "suspended state") << "the file itself is untouched";
  ASSERT_EQ(EncFile_CommitRekey(rekey), 0);
  EXPECT_EQ(EncFile_CheckSignature(path.c_str()), 0);
  std::string plain;
  EXPECT_EQ(Verify(path, &plain), "bad=");
  EXPECT_EQ(plain, "suspended state");
  int entries = 0;
  DIR *d = opendir(tmp_.Dir().c_str());
  while (struct dirent *e = readdir(d)) {
    // A temporary named after the file would be counted as a second entry.
    entries += strncmp(e->d_name, "vm.vmss", 7) == 0;
  }
  closedir(d);
  EXPECT_EQ(entries, 1) << "no temporary is left";

  // Back to plain through a copy that replaces an existing target.
  std::string target = Path("copy");
  WriteFile(target, "old contents");
  ASSERT_EQ(EncFile_Copy(path.c_str(), key_, target.c_str(), nullptr, TRUE), 0);
  EXPECT_EQ(ReadFile(target), "suspended state");
  // Without replace an existing target is refused and kept.
  WriteFile(target, "keep me");
  EXPECT_EQ(EncFile_Copy(path.c_str(), key_, target.c_str(), nullptr, FALSE),
            FILEIO_OPEN_ERROR_EXIST);
  EXPECT_EQ(ReadFile(target), "keep me");
  // A failing copy leaves no target behind.
  CryptoKey *other = MakeKey(3);
  std::string fresh = Path("fresh");
  EXPECT_EQ(EncFile_Copy(path.c_str(), other, fresh.c_str(), nullptr, FALSE),
            ENCFILE_ERROR_BAD_MAC);
  struct stat st;
  EXPECT_NE(stat(fresh.c_str(), &st), 0);
  CryptoKey_Release(other);

  EncFile_AbortRekey(nullptr);
  ASSERT_EQ(EncFile_BeginRekey(path.c_str(), key_, nullptr, &rekey), 0);
  // The abort drops the prepared plain version; the signature check below shows the file is still
  // encrypted.
  EncFile_AbortRekey(rekey);
  EXPECT_EQ(EncFile_CheckSignature(path.c_str()), 0);

  // The raw numbers pin the codes along with their texts, so renumbering them fails here.
  // ErrorText keeps the message id in front, while MsgError gives the bare text.
  EXPECT_STREQ(EncFile_ErrorText(13),
               "@&!*@*@(msg.encfile.badmac)Message authentication code mismatch.");
  EXPECT_STREQ(EncFile_MsgError(17), "Cannot open encrypted file without key.");
  EXPECT_STREQ(EncFile_MsgError(5), "Tried to read beyond the end of the file");
}

// The block buffers held plaintext: closing wipes them before they are freed.
TEST_F(EncFileTest, ClosingLeavesNoPlaintextInFreedMemory) {
  using cryptoTest::FreedSecretWatch;
  if (!FreedSecretWatch::Available()) {
    GTEST_SKIP() << "needs the sanitizer runtime's release hook";
  }
  const std::string secret = "plaintext-that-must-not-linger";
  std::string path = Path("wiped.enc");
  // Built before Arm on purpose: the initializer list holds its own copy of the string, and that
  // copy is freed at the end of this statement.
  const std::vector<std::string> secrets = {secret};
  FreedSecretWatch::Arm(secrets);
  EncFile *f = Open(path, key_);
  ASSERT_EQ(EncFile_Seek(f, 5000, FILEIO_SEEK_BEGIN), 5000);
  ASSERT_EQ(EncFile_Write(f, secret.data(), secret.size(), nullptr), 0);
  ASSERT_EQ(EncFile_Close(f), 0);
  // The second handle covers the read path, where the plaintext reaches the buffers by decryption.
  f = Open(path, key_, 0, OpenExisting);
  char back[64];
  ASSERT_EQ(EncFile_Seek(f, 5000, FILEIO_SEEK_BEGIN), 5000);
  ASSERT_EQ(EncFile_Read(f, back, secret.size(), nullptr), 0);
  ASSERT_EQ(EncFile_Close(f), 0);
  // Must come before the next check, whose temporary string holds the plaintext and would be
  // noticed when freed.
  EXPECT_EQ(FreedSecretWatch::Disarm(), 0) << "a freed buffer still held the plaintext";
  EXPECT_EQ(std::string(back, secret.size()), secret);
}

} // namespace
