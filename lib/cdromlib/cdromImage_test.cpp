// The image back end on images made by genisoimage and on plain files: its
// capacity against isoinfo, its blocks against dd, its table of contents and
// sub-channel answers, READ CD, and the file's life across locks, ejects and a
// replacement or removal on the host.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/cdromlib/cdromFixtureTestInt.h"
#include "lib/cdromlib/cdromTestInt.h"
#include "lib/cdromlib/cdromlibInt.h"
#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"

namespace {

using cdromTest::Answer;
using cdromTest::Hex;

// Works on files in the suite's shared folder, so a name used by two tests is simply written
// again. The device that Connect leaves in dev is released by the base class when the test ends.
class CDROMImage : public cdromTest::LibraryTest {
 protected:
  // A plain file of size bytes, each 2048-byte block filled with mark + its number.
  std::string File(const std::string &name, size_t size, char mark = 0) {
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; i++) {
      // The block number shows in every byte: with mark 'q', block 3 is filled with 't'. A test
      // can therefore tell from one byte which block, and which file, was read.
      bytes[i] = (char)(mark + i / 2048);
    }
    qtest::WriteFile(Path(name), bytes);
    return Path(name);
  }
  void Connect(const std::string &path) {
    // A fatal assertion ends only this helper, not the test that called it.
    ASSERT_EQ(CDROM_Connect(path.c_str(), TRUE, FALSE, FALSE, FALSE, &dev), CDROM_CONNECTED);
  }
  // An ISO image of a folder with a few files, made by genisoimage.
  std::string Iso() {
    std::string src = Path("src");
    mkdir(src.c_str(), 0700);
    qtest::WriteFile(src + "/readme.txt", "a CD-ROM image for the image back end\n");
    std::string big;
    // Each line takes at least 2 bytes, so the file has at least 80000 bytes, or 40 blocks. With
    // the 16 blocks an ISO image reserves at its start, the volume is surely larger than the 40
    // blocks the test requires.
    for (int i = 0; i < 40000; i++) {
      big += std::to_string(i * 7919 % 10007) + "\n";
    }
    qtest::WriteFile(src + "/numbers.txt", big);
    std::string iso = Path("made.iso");
    // Standard error is merged in, so a failure prints what the tool complained about.
    qtest::CommandResult r =
        qtest::RunCommand("genisoimage -quiet -V QORVEX -o " + iso + " " + src + " 2>&1");
    // Not ASSERT_EQ, which cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 0) << r.output;
    return iso;
  }
};

// "28 00 <block> 00 <count>" as a READ (10) command.
std::string Read10(uint32 block, uint16 count) {
  // Block and count go out high byte first: block 16 and count 2 give "28 00 00 00 00 10 00 00 02
  // 00".
  char cdb[64];
  snprintf(cdb, sizeof cdb, "28 00 %02x %02x %02x %02x 00 %02x %02x 00", block >> 24,
           (block >> 16) & 0xFF, (block >> 8) & 0xFF, block & 0xFF, count >> 8, count & 0xFF);
  return cdb;
}

// Takes its expected values from other programs reading the same image: the size from isoinfo and
// the contents from dd.
TEST_F(CDROMImage, GenisoimageImageAnswersItsVolumeSizeAndBlocksAsDdReadsThem) {
  std::string iso = Iso();
  qtest::CommandResult info = qtest::RunCommand("isoinfo -d -i " + iso);
  ASSERT_EQ(info.status, 0);
  size_t at = info.output.find("Volume size is: ");
  ASSERT_NE(at, std::string::npos) << info.output;
  // The label is 16 characters long, and stoul stops at the end of the digits that follow it.
  uint32 volumeSize = (uint32)std::stoul(info.output.substr(at + 16));
  // Keeps the fixed cases below inside the volume; the highest block they read is 27, from block
  // 20 with count 8.
  ASSERT_GT(volumeSize, 40u);
  Connect(iso);

  Answer capacity = Cmd("25", 8);
  EXPECT_EQ(capacity.result, CDROM_DONE);
  EXPECT_EQ(capacity.Sense(), "0/00/00");
  char expected[64];
  // READ CAPACITY answers the address of the last block, not the count, followed by the block
  // length 00 00 08 00, which is 2048.
  snprintf(expected, sizeof expected, "%02x %02x %02x %02x 00 00 08 00", (volumeSize - 1) >> 24,
           ((volumeSize - 1) >> 16) & 0xFF, ((volumeSize - 1) >> 8) & 0xFF,
           (volumeSize - 1) & 0xFF);
  EXPECT_EQ(Hex(capacity.data), expected);

  struct Case {
    uint32 block;
    uint16 count;
  };
  // The first block, the volume descriptors that begin at block 16, reads of several blocks, and
  // the last block, where an error of one in the size would show.
  const Case cases[] = {{0, 1}, {16, 1}, {16, 2}, {17, 1}, {volumeSize - 1, 1}, {20, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.block) + " count " + std::to_string(c.count));
    qtest::CommandResult dd =
        qtest::RunCommand("dd if=" + iso + " bs=2048 skip=" + std::to_string(c.block) +
                          " count=" + std::to_string(c.count) + " status=none");
    // Makes sure dd delivered every block, so that the comparison below covers the full length.
    ASSERT_EQ(dd.output.size(), (size_t)c.count * 2048);
    Answer read = Cmd(Read10(c.block, c.count), c.count * 2048);
    EXPECT_EQ(read.result, CDROM_DONE);
    EXPECT_EQ(read.Sense(), "0/00/00");
    // A plain truth check, so a mismatch does not print kilobytes of binary data.
    EXPECT_TRUE(std::string(read.data.begin(), read.data.end()) == dd.output);
  }
  // Past the end of the image.
  Answer past = Cmd(Read10(volumeSize, 1), 2048);
  // Block numbers start at 0, so volumeSize is the first one outside the image. Unlike a refused
  // field, this ends with CDROM_CHECK as well as sense data.
  EXPECT_EQ(past.result, CDROM_CHECK);
  EXPECT_EQ(past.Sense(), "5/20/00");
}

TEST_F(CDROMImage, BlockCountIsTheFileSizeRoundedUpToWholeBlocks) {
  struct Case {
    size_t size;
    const char *capacity;
  };
  // The answers hold the last block's address: 2048 bytes are one block, so 0; one byte more makes
  // a second block, so 1; 204800 bytes are 100 blocks, so 99, or 0x63.
  const Case cases[] = {
      {2048, "00 00 00 00 00 00 08 00"},
      {2049, "00 00 00 01 00 00 08 00"},
      {204800, "00 00 00 63 00 00 08 00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    Connect(File("sized.iso", c.size));
    EXPECT_EQ(Hex(Cmd("25", 8).data), c.capacity);
    // The device has to go before the next round, which connects into the same dev and rewrites
    // the same file.
    ASSERT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_RELEASE), CDROM_DISCONNECTED);
  }
  // The half block at the end of a 2049-byte image reads past the file's end.
  Connect(File("odd.iso", 2049));
  // Block 1 is counted in the capacity but has just one byte in the file. The read fails as a
  // whole instead of returning a short or padded block.
  EXPECT_EQ(Cmd(Read10(1, 1), 2048).Sense(), "5/20/00");
}

TEST_F(CDROMImage, TableOfContentsIsOneDataTrackAndTheLeadOut) {
  // With 100 blocks the lead-out is at 0x64 as a block address. As minute, second and frame it is
  // 100 + 150 = 250 frames, which is 00 03 19.
  Connect(File("hundred.iso", 100 * 2048));
  struct Case {
    const char *name;
    const char *cdb;
    const char *sense;
    std::string answer;
  };
  // The length 0x2e is 46, the 48 bytes less the length field itself. Four descriptors of 11 bytes
  // follow, for points a0, a1, a2 and track 1.
  const std::string fullToc = "00 2e 01 01 "
                              "01 14 00 a0 00 00 00 00 01 00 00 "
                              "01 14 00 a1 00 00 00 00 01 00 00 "
                              "01 14 00 a2 00 00 00 00 00 03 19 "
                              "01 14 00 01 00 00 00 00 00 00 00";
  // The row with allocation length 4 still announces 0x12 bytes, since the length field describes
  // the uncut answer. The row with 0x40 in byte 9 must match the one that asks for format 1 in
  // byte 2.
  const Case cases[] = {
      {"format 0, LBA", "43 00 00 00 00 00 00 00 ff 00", "0/00/00",
       "00 12 01 01 00 14 01 00 00 00 00 00 00 14 aa 00 00 00 00 64"},
      {"format 0, MSF", "43 02 00 00 00 00 00 00 ff 00", "0/00/00",
       "00 12 01 01 00 14 01 00 00 00 02 00 00 14 aa 00 00 00 03 19"},
      {"allocation 4", "43 00 00 00 00 00 00 00 04 00", "0/00/00", "00 12 01 01"},
      {"session information", "43 00 01 00 00 00 00 00 ff 00", "0/00/00",
       "00 0a 01 01 00 14 01 00 00 00 00 00"},
      {"session information in byte 9", "43 00 00 00 00 00 00 00 ff 40", "0/00/00",
       "00 0a 01 01 00 14 01 00 00 00 00 00"},
      {"full table", "43 02 02 00 00 00 00 00 ff 00", "0/00/00", fullToc},
      {"format 3", "43 00 03 00 00 00 00 00 ff 00", "5/24/00", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Cmd(c.cdb, 255);
    // Holds for the unsupported format 3 too, where the sense data alone carries the refusal.
    EXPECT_EQ(a.result, CDROM_DONE);
    EXPECT_EQ(a.Sense(), c.sense);
    EXPECT_EQ(Hex(a.Counted()), c.answer);
  }
}

TEST_F(CDROMImage, SubChannelAnswersTheCurrentPositionOnly) {
  Connect(File("disc.iso", 10 * 2048));
  struct Case {
    const char *cdb;
    const char *sense;
    const char *answer;
  };
  // In order: the full 16 bytes; the header alone because just 4 bytes are allowed; the header
  // alone because bit 0x40 of byte 2 is clear; and format 2, which is refused.
  const Case cases[] = {
      {"42 00 40 01 00 00 00 00 10 00", "0/00/00",
       "00 00 00 00 01 16 01 01 00 00 00 00 00 00 00 00"},
      {"42 00 40 01 00 00 00 00 04 00", "0/00/00", "00 00 00 00"},
      {"42 00 00 01 00 00 00 00 10 00", "0/00/00", "00 00 00 00"},
      {"42 00 40 02 00 00 00 00 18 00", "5/24/00", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cdb);
    Answer a = Cmd(c.cdb, 255);
    EXPECT_EQ(a.result, CDROM_DONE);
    EXPECT_EQ(a.Sense(), c.sense);
    EXPECT_EQ(Hex(a.Counted()), c.answer);
  }
  EXPECT_NE(Logged().find("ATAPI_CDROM: We don't do subchannel requests of type 0x2\n"),
            std::string::npos);
}

TEST_F(CDROMImage, ReadCDReadsOneUserDataBlockWhateverTheLength) {
  Connect(File("disc.iso", 32 * 2048, 'A'));
  struct Case {
    const char *name;
    const char *cdb;
    const char *sense;
    int result;
    uint16 count;
  };
  // Block 5 is asked for in both address forms: 00:02:05 is 2 * 75 + 5 = 155 frames, less 150
  // gives 5. The MSF end 00:02:15 is in hex, so frame 21 and again 16 blocks. An empty range
  // succeeds with no data, while an end before the start is refused.
  const Case cases[] = {
      {"16 blocks of user data", "be 00 00 00 00 05 00 00 10 10 00 00", "0/00/00", CDROM_DONE,
       2048},
      {"mode 1, MSF", "b9 08 00 00 02 05 00 02 15 10 00 00", "0/00/00", CDROM_DONE, 2048},
      {"every field", "be 00 00 00 00 05 00 00 10 f8 00 00", "5/24/00", CDROM_DONE, 0},
      {"nothing", "be 00 00 00 00 05 00 00 00 10 00 00", "0/00/00", CDROM_DONE, 0},
      {"backwards", "b9 00 00 00 02 15 00 02 05 10 00 00", "5/24/00", CDROM_DONE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer has room for all 16 blocks, so the fill byte found at offset 2048 proves that the
    // read stopped after one by itself and not for lack of space.
    Answer a = Cmd(c.cdb, 16 * 2048);
    EXPECT_EQ(a.Sense(), c.sense);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.status.count, c.count);
    if (c.count > 0) {
      // First and last byte of the block are both checked; 'A' + 5 is the mark of block 5.
      EXPECT_EQ(a.data[0], 'A' + 5);
      EXPECT_EQ(a.data[2047], 'A' + 5);
      EXPECT_EQ(a.data[2048], cdromTest::kFill); // the other 15 blocks are not read
    }
  }
  EXPECT_NE(Logged().find("Image_CDROM: Received READ_CD Type: 0 Sector: 5 Length: 16 Flags "
                          "0xf8\n"),
            std::string::npos);
}

// One sequence in which each step relies on the state the step before left: lock, refused eject,
// replacement, unlock, allowed eject, removal and return of the file.
TEST_F(CDROMImage, EjectAndRemovalCloseTheFileSoThatTheHostsNextFileIsRead) {
  std::string path = File("disc.iso", 4 * 2048, 'a');
  Connect(path);
  EXPECT_FALSE(dev->opened); // opened at the first command that needs it
  // PREVENT ALLOW MEDIUM REMOVAL with the prevent bit set. Locking opens the file, which the two
  // checks below confirm.
  ASSERT_EQ(Cmd("1e 00 00 00 01 00", 0).Sense(), "0/00/00");
  EXPECT_TRUE(dev->locked);
  EXPECT_TRUE(dev->opened);

  Answer eject = Cmd("1b 00 00 00 02 00", 0);
  // The refusal is seen in the sense data only; the command itself completes and the file stays
  // open.
  EXPECT_EQ(eject.Sense(), "2/53/00");
  EXPECT_EQ(eject.result, CDROM_DONE);
  EXPECT_TRUE(dev->opened);
  EXPECT_NE(Logged().find("ATAPI_CDROM: Eject requested while drive locked!\n"), std::string::npos);

  // The host replaces the file while the guest holds it: the open file is read.
  std::string next = File("next.iso", 4 * 2048, 'x');
  // The rename gives the path to a new file, while the handle already open still refers to the old
  // one, so the read below must find 'a'.
  ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
  EXPECT_EQ(Cmd(Read10(0, 1), 2048).data[0], 'a');

  // Allowing removal closes the old file. Nothing is reopened until the next command needs the
  // medium.
  ASSERT_EQ(Cmd("1e 00 00 00 00 00", 0).Sense(), "0/00/00");
  EXPECT_FALSE(dev->locked);
  EXPECT_FALSE(dev->opened);
  // TEST UNIT READY is enough to open the path again, and this time it finds the replacement.
  EXPECT_EQ(Cmd("00", 0).Sense(), "0/00/00");
  EXPECT_TRUE(dev->opened);
  EXPECT_EQ(Cmd(Read10(0, 1), 2048).data[0], 'x');

  // An eject that is allowed closes the file; a removed file answers "no medium".
  EXPECT_EQ(Cmd("1b 00 00 00 02 00", 0).Sense(), "0/00/00");
  EXPECT_FALSE(dev->opened);
  // The file must be closed by the eject before this, or the device would go on reading the
  // removed file through its open handle.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Sense 2/3a/00 is "medium not present". The device stays connected, and each later command
  // tries the path again.
  EXPECT_EQ(Cmd("00", 0).Sense(), "2/3a/00");
  Answer read = Cmd(Read10(0, 1), 2048);
  EXPECT_EQ(read.Sense(), "2/3a/00");
  EXPECT_EQ(read.result, CDROM_CHECK);
  EXPECT_NE(Logged().find("CDROM: Image_CDROM: image open for '" + path + "' failed: "),
            std::string::npos);
  // And a file put back is read again.
  File("disc.iso", 4 * 2048, 'q');
  // The earlier failed opens are not remembered. Block 3 is the last of the four, and its bytes
  // are 't'.
  EXPECT_EQ(Cmd(Read10(3, 1), 2048).data[0], 'q' + 3);
}

TEST_F(CDROMImage, ConnectOfAMissingFileLeavesItsReasonForTheCaller) {
  std::string path = Path("missing.iso");
  EXPECT_EQ(CDROM_Connect(path.c_str(), TRUE, FALSE, FALSE, FALSE, &dev), CDROM_CONNECT_FAILED);
  // A failed connect leaves no device behind, so the release at the end of the test has nothing to
  // disconnect.
  EXPECT_EQ(dev, nullptr);
  // The back end appends its reason to the message list and does not post it, so the caller can
  // still read it here.
  EXPECT_NE(std::string(Msg_GetMessages())
                .find("File \"" + path +
                      "\" does not exist and therefore cannot be connected as a CD-ROM image."),
            std::string::npos);
  EXPECT_NE(Logged().find("CDROM: Failed to connect '" + path + "'.\n"), std::string::npos);
}

TEST_F(CDROMImage, AudioCommandsOnlyKeepTheAudioStatus) {
  Connect(File("disc.iso", 4 * 2048));
  struct Case {
    const char *cdb;
    uint32 audioStatus;
    const char *warning;
  };
  // Status 0x11 is playing, 0x12 paused and 0x15 no audio status. The two 4b rows differ in the
  // resume bit of byte 8 alone.
  const Case cases[] = {
      {"45 00 00 00 00 00 00 00 10 00", 0x11, "Image_CDROM: Unable to issue PLAY command.\n"},
      {"4b 00 00 00 00 00 00 00 00 00", 0x12,
       "Image_CDROM: Unable to issue PAUSE/RESUME command.\n"},
      {"4b 00 00 00 00 00 00 00 01 00", 0x11,
       "Image_CDROM: Unable to issue PAUSE/RESUME command.\n"},
      {"47 00 00 00 02 00 00 03 00 00", 0x11, "Image_CDROM: Unable to issue PLAYMSF command.\n"},
      {"2b 00 00 00 00 00 00 00 00 00", 0x15, "Image_CDROM: Unable to issue STOP command.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cdb);
    // PAUSE and RESUME log the same text, so the search starts where the log ended before this
    // command; otherwise the earlier row's warning would satisfy the later one.
    size_t before = Logged().size();
    Answer a = Cmd(c.cdb, 0);
    EXPECT_EQ(a.result, CDROM_DONE);
    EXPECT_EQ(a.Sense(), "0/00/00");
    EXPECT_EQ(dev->audioStatus, c.audioStatus);
    EXPECT_NE(Logged().find(c.warning, before), std::string::npos);
  }
}

} // namespace
