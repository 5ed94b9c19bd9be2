// The command emulation: the exact bytes it answers, the sense of what it does
// not serve, the once-per-opcode message, that no answer goes beyond the
// caller's data length (buffers of exactly that length, under ASan), connect and
// disconnect, and the trace.
#include "lib/cdromlib/cdromlib.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/cdromlib/cdromFixtureTestInt.h"
#include "lib/cdromlib/cdromTestInt.h"
#include "lib/cdromlib/cdromlibInt.h"
#include "lib/misc/base64.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

namespace {

using cdromTest::Answer;
using cdromTest::Bytes;
using cdromTest::Command;
using cdromTest::Hex;

// One command on a device (or none).
Answer On(CDROMDevice *dev, const std::string &cdb, int32 dataLen,
          uint32 direction = CDROM_DIR_READ, CDROMStatus preset = CDROMStatus()) {
  return Command(dev, cdb, dataLen, direction, preset);
}

// The tests here share the fixture's dev: ConnectImage fills it and the commands that follow run
// on it, so a lock or a play started by one command is still in force for the next.
class CDROMEmulation : public cdromTest::LibraryTest {
 protected:
  // An image whose blocks are filled with their number.
  std::string Image(const std::string &name, int blocks) {
    std::string bytes;
    for (int b = 0; b < blocks; b++) {
      // The cast keeps the low eight bits, so numbers repeat from block 256 on; in the default
      // image of 100 blocks the last one is filled with 0x63.
      bytes += std::string(2048, (char)b);
    }
    qtest::WriteFile(Path(name), bytes);
    return Path(name);
  }
  CDROMDevice *ConnectImage(int blocks = 100) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void
    // and this one returns the device. After a failed connect the test therefore runs on with
    // whatever dev holds.
    EXPECT_EQ(CDROM_Connect(Image("disc.iso", blocks).c_str(), TRUE, FALSE, FALSE, FALSE, &dev),
              CDROM_CONNECTED);
    return dev;
  }
};

CDROMStatus Preset(uint8 key, uint8 asc, uint8 ascq) {
  // The empty braces zero the fields not set below, so a preset differs from a fresh status block
  // in its sense alone.
  CDROMStatus s = {};
  s.senseKey = key;
  s.asc = asc;
  s.ascq = ascq;
  return s;
}

// The answer is built from the sense handed in with the status block, which is why it is the same
// with and without a device. Byte 2 carries the key (02), byte 12 the additional code (3a), and
// byte 7 the 0a = 10 bytes that follow the first eight, 18 in total.
TEST_F(CDROMEmulation, RequestSenseAnswersTheStatusBlocksSenseAndClearsIt) {
  struct Case {
    const char *name;
    int32 dataLen;
    const char *expected;
  };
  const Case cases[] = {
      {"allocation 18", 255, "f0 00 02 00 00 00 00 0a 00 00 00 00 3a 00 00 00 00 00"},
      {"buffer of 10", 10, "f0 00 02 00 00 00 00 0a 00 00"},
      {"no buffer", 0, ""},
  };
  // The cast gives both list entries one type; a bare nullptr beside a CDROMDevice pointer would
  // leave the loop's list without a deducible element type.
  for (CDROMDevice *d : {(CDROMDevice *)nullptr, ConnectImage()}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (d != nullptr ? " on an image" : " without a device"));
      // Byte 4 of the command, 0x12, allows 18 bytes, so the 255-byte buffer still gets 18, while
      // the 10-byte buffer cuts the same answer short.
      Answer a = On(d, "03 00 00 00 12 00", c.dataLen, CDROM_DIR_READ, Preset(2, 0x3A, 0));
      EXPECT_EQ(a.result, CDROM_DONE);
      EXPECT_EQ(a.calls, 1);
      EXPECT_EQ(Hex(a.Counted()), c.expected);
      EXPECT_EQ(a.dataLen, (int32)Bytes(c.expected).size());
      // Reporting the sense uses it up: 2/3a/00 went in, and the status block comes back without
      // any.
      EXPECT_EQ(a.Sense(), "0/00/00");
    }
  }
}

TEST_F(CDROMEmulation, InquiryAnswersARemovableCDROMOfAtMostNinetySixBytes) {
  const std::string first36 =
      "05 80 00 21 1f 00 00 00 4e 45 43 51 6f 72 76 65 51 6f 72 76 65 78 20 49 44 45 20 43 "
      "44 52 30 30 31 2e 30 30";
  struct Case {
    const char *cdb;
    int32 dataLen;
    uint16 count;
  };
  // The count is the smallest of the allocation length in byte 4, the buffer and 96: 0x24 gives
  // 36, 0xff into 255 bytes gives 96, and 0xff into 20 bytes gives 20.
  const Case cases[] = {
      {"12 00 00 00 24 00", 255, 36},
      {"12 00 00 00 ff 00", 255, 96},
      {"12 00 00 00 ff 00", 20, 20},
      {"12 00 00 00 ff 00", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cdb) + " into " + std::to_string(c.dataLen));
    // Runs without a device, since the answer does not depend on one, and starts from a stale
    // 5/24/00 to show that a successful command clears old sense.
    Answer a = On(nullptr, c.cdb, c.dataLen, CDROM_DIR_READ, Preset(5, 0x24, 0));
    EXPECT_EQ(a.result, CDROM_DONE);
    EXPECT_EQ(a.status.count, c.count);
    EXPECT_EQ(a.dataLen, (int32)c.count);
    EXPECT_EQ(a.Sense(), "0/00/00");
    size_t shown = std::min<size_t>(c.count, 36);
    // The text form takes three characters a byte less the last space, so 20 bytes are 59
    // characters. The subtraction is skipped for 0 bytes, where an unsigned 0 - 1 would wrap and
    // select the whole string.
    EXPECT_EQ(Hex(a.data.data(), shown), first36.substr(0, shown * 3 - (shown > 0)));
    if (c.count == 96) {
      // What lies beyond the first 36 bytes is zero padding up to the cap of 96.
      EXPECT_EQ(Hex(std::vector<uint8_t>(a.data.begin() + 36, a.data.begin() + 96)),
                Hex(std::vector<uint8_t>(60, 0)));
    }
  }
}

TEST_F(CDROMEmulation, ModeSenseAnswersItsThreePagesWithTheTenByteHeader) {
  // 28 bytes: an 8-byte header, then page 2a with its 2-byte head and 0x12 = 18 bytes. The
  // header's length field 00 1a is 26, the total less the field's own two bytes.
  const char *capabilities = "00 1a 01 00 00 00 00 00 2a 12 00 00 71 43 29 00 00 b0 00 02 00 20 "
                             "00 b0 00 00 00 00";
  struct Case {
    const char *name;
    const char *cdb;
    int32 dataLen;
    const char *sense;
    const char *answer;
  };
  // The top two bits of command byte 2 choose the kind of values and the low six the page: 0x6a is
  // the changeable values of page 2a, 0xea its saved ones. The two ways of cutting an answer
  // differ: an allocation of 10 lowers the length field to 10 - 2 = 08, while a 12-byte buffer
  // leaves it at 1a.
  const Case cases[] = {
      {"capabilities, 6-byte", "1a 00 2a 00 ff 00", 255, "0/00/00", capabilities},
      {"capabilities, 10-byte", "5a 00 2a 00 00 00 00 00 ff 00", 255, "0/00/00", capabilities},
      {"changeable values", "1a 00 6a 00 ff 00", 255, "0/00/00",
       "00 1a 01 00 00 00 00 00 2a 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"error recovery", "1a 00 01 00 ff 00", 255, "0/00/00",
       "00 0e 01 00 00 00 00 00 01 06 00 01 00 00 00 00"},
      {"audio control", "1a 00 0e 00 ff 00", 255, "0/00/00",
       "00 16 01 00 00 00 00 00 0e 0e 04 00 00 00 00 4b 01 ff 02 ff 04 00 08 00"},
      {"allocation 10", "1a 00 2a 00 0a 00", 255, "0/00/00", "00 08 01 00 00 00 00 00 2a 12"},
      {"buffer of 12", "1a 00 2a 00 ff 00", 12, "0/00/00", "00 1a 01 00 00 00 00 00 2a 12 00 00"},
      {"all pages", "1a 00 3f 00 ff 00", 255, "5/24/00", ""},
      {"saved values", "1a 00 ea 00 ff 00", 255, "5/39/00", ""},
  };
  ConnectImage();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = On(dev, c.cdb, c.dataLen);
    // A refused page still ends with CDROM_DONE; the refusal shows in the sense and in the missing
    // answer, so both are compared as well.
    EXPECT_EQ(a.result, CDROM_DONE);
    EXPECT_EQ(a.Sense(), c.sense);
    EXPECT_EQ(Hex(a.Counted()), c.answer);
  }
  EXPECT_NE(Logged().find("CDROM: Mode Sense for Unsupported Page 0x3F\n"), std::string::npos);
  EXPECT_NE(Logged().find("CDROM: Mode Sense Saved Parameters not Supported\n"), std::string::npos);

  // Without a device the medium type says "no disc"; a locked device says so in
  // the capabilities page.
  Answer none = On(nullptr, "1a 00 2a 00 ff 00", 255);
  EXPECT_EQ(none.data[2], 0x70);
  // The lock has to come before the next MODE SENSE: it turns byte 14 of the capabilities answer
  // from 0x29 into 0x2B, which is bit 1 set.
  EXPECT_EQ(On(dev, "1e 00 00 00 01 00", 0).result, CDROM_DONE);
  EXPECT_EQ(On(dev, "1a 00 2a 00 ff 00", 255).data[14], 0x2B);
}

TEST_F(CDROMEmulation, GetConfigurationAnswersTheSameFortyBytesBoundByLength) {
  // The length field 0x24 is 36, the 40 bytes less the field's own four, and it keeps that value
  // when the answer is cut. Bytes 6 and 7 are 00 10 with the image connected and 00 00 without a
  // device.
  const std::string full = "00 00 00 24 00 00 00 10 00 00 03 04 00 10 01 00 00 01 03 04 00 00 "
                           "00 02 00 02 03 04 00 00 00 00 00 03 03 04 29 00 00 00";
  // Connect before the table is built, because its rows copy the value dev has at that moment.
  ConnectImage();
  struct Case {
    const char *name;
    CDROMDevice *dev;
    const char *cdb;
    int32 dataLen;
    std::string answer;
  };
  const Case cases[] = {
      {"allocation 8", dev, "46 00 00 00 00 00 00 00 08 00", 8, "00 00 00 24 00 00 00 10"},
      {"allocation 8, no device", nullptr, "46 00 00 00 00 00 00 00 08 00", 8,
       "00 00 00 24 00 00 00 00"},
      {"every byte", dev, "46 02 00 05 00 00 00 00 ff 00", 64, full},
      {"buffer of 20", dev, "46 00 00 00 00 00 00 00 ff 00", 20, full.substr(0, 20 * 3 - 1)},
  };
  // The row with request type 2 and start feature 5 expects the full list as well: both values are
  // logged but do not filter the answer.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = On(c.dev, c.cdb, c.dataLen);
    EXPECT_EQ(a.result, CDROM_DONE);
    EXPECT_EQ(Hex(a.Counted()), c.answer);
  }
  EXPECT_NE(Logged().find("CDROM: Emulate GET CONFIGURATION RT 2 start feature 5\n"),
            std::string::npos);
}

TEST_F(CDROMEmulation, ReadCapacityIntoFourBytesReportsEightAndWritesNothing) {
  ConnectImage(100);
  Answer small = On(dev, "25 00 00 00 00 00 00 00 00 00", 4);
  EXPECT_EQ(small.result, CDROM_DONE);
  // A buffer below 8 bytes gets nothing rather than a cut answer, yet the count still says 8, so
  // here the count does not tell how many bytes were written. The ee bytes are the buffer's fill,
  // left as it was.
  EXPECT_EQ(small.status.count, 8);
  EXPECT_EQ(Hex(small.data), "ee ee ee ee");
  Answer full = On(dev, "25 00 00 00 00 00 00 00 00 00", 8);
  // The first four bytes are the last block's address, not the number of blocks: 100 blocks give
  // 99 = 0x63. The other four are the block size, 0x800 = 2048.
  EXPECT_EQ(Hex(full.data), "00 00 00 63 00 00 08 00");
}

// What the emulation answers by itself, with and without a device.
TEST_F(CDROMEmulation, CommandsItAnswersItself) {
  struct Case {
    const char *name;
    bool device;
    const char *cdb;
    int32 dataLen;
    const char *sense;
    int result;
    const char *answer;
  };
  // Sense and result are separate columns because one does not follow from the other: without a
  // device, TEST UNIT READY sets 2/3a/00 and ends with CDROM_DONE, while a read sets the same
  // sense and ends with CDROM_CHECK.
  const Case cases[] = {
      {"test unit ready, empty", false, "00", 0, "2/3a/00", CDROM_DONE, ""},
      {"test unit ready", true, "00", 0, "0/00/00", CDROM_DONE, ""},
      {"start, empty", false, "1b 00 00 00 01 00", 0, "2/3a/00", CDROM_DONE, ""},
      {"stop, empty", false, "1b 00 00 00 00 00", 0, "0/00/00", CDROM_DONE, ""},
      {"allow removal, empty", false, "1e 00 00 00 00 00", 0, "0/00/00", CDROM_DONE, ""},
      {"mode select", true, "15 10 00 00 0c 00", 12, "5/24/00", CDROM_DONE, ""},
      {"mode select (10)", true, "55 10 00 00 00 00 00 00 0c 00", 12, "5/24/00", CDROM_DONE, ""},
      {"seek", true, "2b 00 00 00 00 10 00 00 00 00", 0, "0/00/00", CDROM_DONE, ""},
      {"stop play", true, "4e", 0, "0/00/00", CDROM_DONE, ""},
      {"read header", true, "44 00 00 00 00 00 00 00 10 00", 16, "5/20/00", CDROM_CHECK, ""},
      {"read track information", true, "52 01 00 00 00 01 00 00 24 00", 36, "5/20/00", CDROM_CHECK,
       ""},
      {"get event status", true, "4a 01 00 00 10 00 00 00 08 00", 8, "5/24/00", CDROM_DONE, ""},
      {"load/unload", true, "a6 00 00 00 03 00 00 00 00 00", 0, "5/24/00", CDROM_DONE, ""},
      {"set speed", true, "bb 00 ff ff 00 00", 0, "0/00/00", CDROM_DONE, ""},
      {"set write speed", true, "bb 00 ff ff 00 b0", 0, "5/24/00", CDROM_DONE, ""},
      {"mechanism status", true, "bd 00 00 00 00 00 00 00 00 08", 255, "0/00/00", CDROM_DONE,
       "00 00 00 00 00 00 00 00"},
      {"mechanism status, long", true, "bd 00 00 00 00 00 00 00 01 00", 255, "0/00/00", CDROM_DONE,
       "00 00 00 00 00 00 00 00"},
      {"disc information, empty", false, "51 00 00 00 00 00 00 00 22 00", 34, "2/3a/00", CDROM_DONE,
       ""},
      {"disc information", true, "51 00 00 00 00 00 00 00 22 00", 34, "0/00/00", CDROM_DONE,
       "00 20 0e 01 01 01 01 00 00 00 00 00 00 00 00 00 00 ff ff ff 00 ff ff ff 00 00 00 00 00 "
       "00 00 00 00 00"},
      {"read, empty", false, "28 00 00 00 00 00 00 00 01 00", 2048, "2/3a/00", CDROM_CHECK, ""},
      {"read capacity, empty", false, "25", 8, "2/3a/00", CDROM_DONE, ""},
      {"unknown opcode", true, "23 00 00 00 00 00 00 00 ff 00", 255, "5/20/00", CDROM_CHECK, ""},
  };
  ConnectImage();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = On(c.device ? dev : nullptr, c.cdb, c.dataLen);
    // A command that answered twice, or not at all, could still leave the right bytes behind, so
    // the number of callbacks is checked on its own.
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.Sense(), c.sense);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(Hex(a.Counted()), c.answer);
  }
  std::string logged = Logged();
  EXPECT_NE(logged.find("CDROM: Unknown command 0x23.\n"), std::string::npos);
  EXPECT_NE(logged.find("CDROM: We are not a CD Changer.\n"), std::string::npos);
}

TEST_F(CDROMEmulation, UnservedCommandPostsItsMessageOncePerOpcode) {
  ConnectImage();
  // The second pass must give the same sense and result as the first; only the message is left
  // out.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Answer scan = On(dev, "ba 00 00 00 00 10 00 00 00 10 00 00", 0);
    EXPECT_EQ(scan.Sense(), "5/24/00");
    EXPECT_EQ(scan.result, CDROM_DONE);
  }
  // Fatal on purpose, since the lines below index the first post.
  ASSERT_EQ(messages.posts.size(), 1u);
  EXPECT_EQ(messages.posts[0].severity, MSG_WARNING);
  EXPECT_EQ(messages.posts[0].id, "msg.cdrom.notImplementedEmpty");
  EXPECT_NE(messages.posts[0].text.find(
                "The command packet was: ba 00 00 00 00 10 00 00 00 10 00 00\n"),
            std::string::npos);
  // Another opcode is another first time.
  EXPECT_EQ(On(dev, "bc", 0).Sense(), "5/24/00");
  EXPECT_EQ(messages.posts.size(), 2u);
  EXPECT_NE(Logged().find("CDROM: Command 0xBA not implemented.\n"), std::string::npos);
}

// Buffers of exactly the data length: AddressSanitizer stops any answer that
// goes beyond it.
TEST_F(CDROMEmulation, NoAnswerGoesBeyondTheCallersDataLength) {
  struct Case {
    const char *name;
    const char *cdb;
    int32 dataLen;
    const char *sense;
    uint16 count;
  };
  // Tables and status answers are cut to the buffer and count what fitted. Block reads are all or
  // nothing: two blocks need 4096 bytes, so 4095 is refused, as is 2047 for one block of READ CD
  // and a negative length.
  const Case cases[] = {
      {"mode sense", "5a 00 2a 00 00 00 00 00 ff 00", 9, "0/00/00", 9},
      {"disc information", "51 00 00 00 00 00 00 00 22 00", 5, "0/00/00", 5},
      {"table of contents", "43 00 00 00 00 00 00 00 14 00", 6, "0/00/00", 6},
      {"full table of contents", "43 00 02 00 00 00 00 00 ff 00", 30, "0/00/00", 30},
      {"sub-channel", "42 00 40 01 00 00 00 00 10 00", 3, "0/00/00", 3},
      {"read of two blocks", "28 00 00 00 00 00 00 00 02 00", 4095, "5/24/00", 0},
      {"read into nothing", "28 00 00 00 00 00 00 00 01 00", -1, "5/24/00", 0},
      {"read cd", "be 00 00 00 00 00 00 00 01 10 00 00", 2047, "5/24/00", 0},
      {"inquiry", "12 00 00 00 ff 00", 7, "0/00/00", 7},
      {"mechanism status", "bd 00 00 00 00 00 00 00 00 08", 3, "0/00/00", 3},
  };
  ConnectImage(4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = On(dev, c.cdb, c.dataLen);
    EXPECT_EQ(a.Sense(), c.sense);
    EXPECT_EQ(a.status.count, c.count);
    // A count of 0 marks the refused reads; their buffer must still hold its fill pattern from end
    // to end, which shows that no part of a block was written before the refusal.
    if (c.count == 0) {
      EXPECT_EQ(Hex(a.data), Hex(std::vector<uint8_t>(a.data.size(), cdromTest::kFill)));
      EXPECT_EQ(a.result, CDROM_CHECK);
    }
  }
}

TEST_F(CDROMEmulation, ConnectRefusesWithoutSettingsPathOrFile) {
  // The reset drops the process-wide settings. The image file does exist, so their absence is what
  // makes this connect fail, and Init has to run again before the next cases mean anything.
  CDROMInt_Reset();
  EXPECT_EQ(CDROM_Connect(Image("a.iso", 1).c_str(), TRUE, FALSE, FALSE, FALSE, &dev),
            CDROM_CONNECT_FAILED);
  Init(cdromTest::Config());
  EXPECT_EQ(CDROM_Connect(nullptr, TRUE, FALSE, FALSE, FALSE, &dev), CDROM_CONNECT_FAILED);

  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  for (Bool image : {TRUE, FALSE}) {
    SCOPED_TRACE(image ? "image" : "host drive");
    // Emptied for both back ends, so that the single post expected below belongs to this pass.
    messages.posts.clear();
    EXPECT_EQ(CDROM_Connect(Path("folder").c_str(), image, FALSE, FALSE, FALSE, &dev),
              CDROM_CONNECT_FAILED);
    ASSERT_EQ(messages.posts.size(), 1u);
    EXPECT_EQ(messages.posts[0].severity, MSG_WARNING);
    EXPECT_EQ(messages.posts[0].id, "msg.cdrom.connectDir");
    EXPECT_NE(messages.posts[0].text.find("CDROM not allowed as '" + Path("folder") +
                                          "'. CDROM cannot be connected as directory."),
              std::string::npos);
  }
  // After these failed connects no half-made device record is left in the caller's pointer.
  EXPECT_EQ(dev, nullptr);
}

TEST_F(CDROMEmulation, DisconnectOfALockedDeviceIsRefusedUnlessForced) {
  ConnectImage();
  ASSERT_EQ(On(dev, "1e 00 00 00 01 00", 0).result, CDROM_DONE);
  ASSERT_TRUE(dev->locked);
  for (int mode : {CDROM_DISCONNECT_CLOSE, CDROM_DISCONNECT_RELEASE}) {
    SCOPED_TRACE(mode);
    // A refusal must change nothing: the record stays, and its medium stays open for the guest
    // that locked it.
    EXPECT_EQ(CDROM_Disconnect(&dev, mode), CDROM_DISCONNECT_REFUSED);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->opened);
  }
  EXPECT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_FORCE), CDROM_DISCONNECTED);
  EXPECT_EQ(dev, nullptr);
  // The forced disconnect already set dev to NULL; disconnecting again counts as done, not as an
  // error.
  EXPECT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_RELEASE), CDROM_DISCONNECTED);

  // CLOSE closes the medium and keeps the record for another connect's use.
  ConnectImage();
  // TEST UNIT READY needs the medium, so it is open afterwards and the CLOSE below has something
  // to close.
  ASSERT_EQ(On(dev, "00", 0).Sense(), "0/00/00");
  ASSERT_TRUE(dev->opened);
  EXPECT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_CLOSE), CDROM_DISCONNECTED);
  ASSERT_NE(dev, nullptr);
  EXPECT_FALSE(dev->opened);
  // The statement runs in a child process, so the abort on an unknown mode leaves this process and
  // its dev as they were.
  EXPECT_DEATH(CDROM_Disconnect(&dev, 4), "NOT_REACHED");
}

TEST_F(CDROMEmulation, TraceLogsTheSenseOrTheFirstDataInBytes) {
  CDROMConfig config = cdromTest::Config();
  config.trace = 1;
  config.dumpInBytes = 100;
  // The settings go in before the connect and the commands, so that both are logged under them.
  // The dump limit of 100 is above the 96 bytes of the INQUIRY answer, which is therefore dumped
  // to its end.
  Init(config);
  ConnectImage();
  Answer inquiry = On(dev, "12 00 00 00 ff 00", 255);
  ASSERT_EQ(inquiry.status.count, 96);
  // An unserved opcode, the second command on this device: it ends with sense 5/20/00, so its line
  // M00002 shows the sense instead of data.
  On(dev, "23", 0);
  std::string logged = Logged();
  const uint8 *d = inquiry.data.data();
  char line[128];
  snprintf(line, sizeof line, "CDROM: M00001: rin bytes 96 of 96, checksum 0x%08x\n",
           Util_Checksum(d, 96));
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  EXPECT_NE(logged.find("CDROM: M00001: rdh "), std::string::npos);
  char *tail = nullptr;
  // Bytes 64 to 95, the last 32 of the answer, are expected as base64 on an rdb line of their own.
  // The encoder allocates the text, and the test frees it.
  ASSERT_TRUE(Base64_EncodeAlloc(d + 64, 32, &tail));
  EXPECT_NE(logged.find(std::string("CDROM: M00001: rdb ") + tail + "\n"), std::string::npos);
  free(tail);
  EXPECT_NE(logged.find("CDROM: M00002: key 05 ASC 20 ASCQ 00 (sense key)\n"), std::string::npos);
  EXPECT_NE(logged.find("CDROM: CdromID 'M' assigned to '" + Path("disc.iso") +
                        "', image: Y  generic: N  excl: N  rawBoot: N \n"),
            std::string::npos);
}

TEST_F(CDROMEmulation, PlayingAudioStopsBeforeADataCommand) {
  ConnectImage();
  // PLAY AUDIO from block 0 for 0x10 = 16 blocks. An image cannot play, which the log says, but
  // the command succeeds and the device counts as playing.
  ASSERT_EQ(On(dev, "45 00 00 00 00 00 00 00 10 00", 0).result, CDROM_DONE);
  EXPECT_EQ(dev->audioStatus, 0x11u);
  // READ CD of one block at address 1. It has to end the playing state before it reads, so the
  // audio status falls from 0x11 to 0x15.
  Answer read = On(dev, "be 00 00 00 00 01 00 00 01 10 00 00", 2048);
  EXPECT_EQ(read.result, CDROM_DONE);
  EXPECT_EQ(dev->audioStatus, 0x15u);
  std::string logged = Logged();
  size_t play = logged.find("Image_CDROM: Unable to issue PLAY command.\n");
  size_t stop = logged.find("Image_CDROM: Unable to issue STOP command.\n");
  ASSERT_NE(play, std::string::npos);
  // Both positions must be real before they are compared: npos is the largest size_t, so a missing
  // STOP line would otherwise pass as coming after PLAY.
  ASSERT_NE(stop, std::string::npos);
  EXPECT_LT(play, stop);
}

} // namespace
