// Raw pass-through on the fake drive: what SG_IO and the CD-ROM packet request
// answer for every scripted errno, sense, residual, buflen and host status, the
// sense area, the lock the guest takes, commands outstanding together, and the
// connects that raw mode refuses.
#include <gtest/gtest.h>
#include <linux/cdrom.h>
#include <memory>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/cdromlib/cdromFakeDriveTestInt.h"
#include "lib/cdromlib/cdromFixtureTestInt.h"
#include "lib/cdromlib/cdromTestInt.h"
#include "lib/cdromlib/cdromlibInt.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"

namespace {

using cdromTest::Answer;
using cdromTest::Bytes;
using cdromTest::FakeDrive;
using cdromTest::Hex;
using cdromTest::PacketAnswer;

const char *const kNode = "/dev/fakecd0";
// Asks for two blocks from block 4. The test disc holds 2048-byte blocks, so a full transfer is
// 4096 bytes covering blocks 4 and 5.
const char *const kRead2 = "28 00 00 00 00 04 00 00 02 00";

// Builds 18 bytes of fixed-format sense with the key, asc and ascq at offsets 2, 12 and 13, where
// CDROMGenericCopySense() reads them. Byte 7 counts the bytes after the first eight, hence 18 - 8
// = 10.
std::vector<uint8_t> Sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

// Fixture that gives each test a fresh set of fake drives with one drive at kNode. Tests script
// answers by queueing them in drive->packets, and a command with nothing queued is answered from
// the disc image.
class CDROMPassThrough : public cdromTest::LibraryTest {
 protected:
  static void SetUpTestSuite() {
    LibraryTest::SetUpTestSuite();
    std::string bytes;
    // Each block is filled with its own letter, block 0 with 'a' up to block 15 with 'p', so one
    // byte of returned data tells which block it came from.
    for (int b = 0; b < 16; b++) {
      bytes += std::string(2048, (char)('a' + b));
    }
    qtest::WriteFile(Path("disc.iso"), bytes);
  }
  void SetUp() override {
    LibraryTest::SetUp();
    drives.reset(new cdromTest::FakeDrives());
    drive = &drives->Add(kNode);
    drive->disc = Path("disc.iso");
  }
  // The open counts are read through drives, so they must be checked after Release() and before
  // drives is reset.
  void TearDown() override {
    Release();
    EXPECT_EQ(drives->OpenHandles(), 0);
    EXPECT_EQ(drives->nodes.OpenCount(), 0u);
    drives.reset();
    LibraryTest::TearDown();
  }
  // Connects in raw mode through SG_IO or, when sgIo is false, the packet request. The ASSERTs
  // leave only this helper when they fail, so the calling test would still run on.
  void ConnectRaw(bool sgIo, bool allowNonUniform = false) {
    CDROMConfig config = cdromTest::Config();
    config.useSgIo = sgIo;
    config.allowNonUniform = allowNonUniform;
    Init(config);
    ASSERT_EQ(CDROM_Connect(kNode, FALSE, TRUE, FALSE, FALSE, &dev), CDROM_CONNECTED)
        << Msg_GetMessages();
    ASSERT_NE(dev->ops->passThrough, nullptr);
  }
  Answer Cmd(const std::string &cdb, int32 dataLen, uint32 direction = CDROM_DIR_READ,
             const std::vector<uint8_t> &toDevice = {}) {
    return LibraryTest::Cmd(cdb, dataLen, direction, CDROMStatus(), toDevice);
  }

  std::unique_ptr<cdromTest::FakeDrives> drives;
  // Set from what drives->Add() returns, so it must not be used once drives has been reset.
  FakeDrive *drive = nullptr;
};

TEST_F(CDROMPassThrough, SgIoAnswersTheTransferSizeAndTheDrivesOwnSense) {
  ConnectRaw(true);
  Answer read = Cmd(kRead2, 4096);
  EXPECT_EQ(read.result, CDROM_DONE);
  EXPECT_EQ(read.Sense(), "0/00/00");
  EXPECT_EQ(read.dataLen, 4096);
  EXPECT_EQ(read.status.count, 4096);
  // Block 4 is 'a' + 4 = 'e' and the last byte belongs to block 5, 'f', so both blocks arrived in
  // order.
  EXPECT_EQ(read.data[0], 'e');
  EXPECT_EQ(read.data[4095], 'f');
  // The ten command bytes arrive as twelve: the request always copies and sends CDROM_CDB_LEN
  // bytes, here with zeros at the end.
  EXPECT_EQ(Hex(drive->lastCdb), "28 00 00 00 00 04 00 00 02 00 00 00");

  struct Case {
    const char *name;
    PacketAnswer answer;
    int result;
    const char *sense;
    int32 dataLen;
    // Whether the completion goes through CDROMGenericFailed(), which logs. Sense read from a
    // completed command is an ordinary answer and leaves no log line.
    bool logged;
  };
  PacketAnswer resid;
  // 4096 requested less 1024 not transferred gives the 3072 expected below.
  resid.resid = 1024;
  PacketAnswer ownSense;
  ownSense.sense = Sense(0x03, 0x11, 0x05);
  PacketAnswer driverSense;
  driverSense.sense = Sense(0x05, 0x24, 0x00);
  // This driver status bit sends the completion down its failure path, so the scripted 5/24/00 is
  // dropped and the caller sees 2/00/00.
  driverSense.driverStatus = 0x08;
  PacketAnswer busy;
  // Host status 4 is the one value mapped to sense key 4; other non-zero values, such as the 7
  // below, give key 2.
  busy.hostStatus = 4;
  PacketAnswer otherHost;
  otherHost.hostStatus = 7;
  PacketAnswer failed;
  failed.err = EINVAL;
  const Case cases[] = {
      {"residual", resid, CDROM_DONE, "0/00/00", 3072, false},
      {"sense of its own", ownSense, CDROM_CHECK, "3/11/05", 0, false},
      {"sense the driver reports", driverSense, CDROM_CHECK, "2/00/00", 0, true},
      {"bus busy", busy, CDROM_CHECK, "4/00/00", 0, true},
      {"other host status", otherHost, CDROM_CHECK, "2/00/00", 0, true},
      {"failed request", failed, CDROM_CHECK, "2/00/00", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows across cases, so the search starts at its length before this command;
    // otherwise an earlier case's line would match.
    size_t before = Logged().size();
    drive->packets.push_back(c.answer);
    Answer a = Cmd(kRead2, 4096);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.Sense(), c.sense);
    EXPECT_EQ(a.dataLen, c.dataLen);
    EXPECT_EQ(a.status.count, (uint16)c.dataLen);
    EXPECT_EQ(Logged().find("CDROM_SG: AIOCallbackSGIO: Unexpected errno: ", before) !=
                  std::string::npos,
              c.logged);
  }
  EXPECT_NE(Logged().find("CDROM_SG: AIOCallbackSGIO: Unexpected errno: Invalid argument (22)\n"),
            std::string::npos);
  // The drive's sense bytes reach the caller's sense area.
  drive->packets.push_back(ownSense);
  // Only 16 of the 18 scripted bytes are compared, because the SG_IO request caps mx_sb_len at 16.
  Answer a = Cmd(kRead2, 4096);
  EXPECT_EQ(Hex(std::vector<uint8_t>(a.sense.begin(), a.sense.begin() + 16)),
            Hex(std::vector<uint8_t>(ownSense.sense.begin(), ownSense.sense.begin() + 16)));
}

TEST_F(CDROMPassThrough, WriteAndNoDataCommandsAnswerDataLengthZero) {
  ConnectRaw(true);
  std::vector<uint8_t> block(2048, 'W');
  Answer write = Cmd("2a 00 00 00 00 00 00 00 01 00", 2048, CDROM_DIR_WRITE, block);
  EXPECT_EQ(write.result, CDROM_DONE);
  // A successful write reports length 0 although 2048 bytes went out: the completion gives a
  // length only for other directions. What the drive received is checked through written instead.
  EXPECT_EQ(write.dataLen, 0);
  EXPECT_EQ(write.status.count, 0);
  EXPECT_EQ(drive->written, block);

  // A direction the caller does not know sends no data: this drive refuses the write.
  drive->written.clear();
  // Direction 7 matches no case in CDROMGeneric_SgIo(), which falls back to SG_DXFER_NONE. The
  // callback must still run exactly once.
  Answer unknown = Cmd("2a 00 00 00 00 00 00 00 01 00", 2048, 7, block);
  EXPECT_NE(Logged().find("CDROM_SG: Unknown direction. Setting to NONE.\n"), std::string::npos);
  EXPECT_EQ(unknown.calls, 1);
  EXPECT_EQ(unknown.dataLen, 0);
  EXPECT_TRUE(drive->written.empty());
}

TEST_F(CDROMPassThrough, PacketRequestReadsItsErrnoSenseAndBuflen) {
  ConnectRaw(false);
  ASSERT_TRUE(dev->sendPacketHeuristic); // every kernel from 2.6 on
  Answer read = Cmd(kRead2, 4096);
  EXPECT_EQ(read.result, CDROM_DONE);
  EXPECT_EQ(read.dataLen, 4096);
  EXPECT_EQ(read.data[2048], 'f');

  struct Case {
    const char *name;
    PacketAnswer answer;
    // Selects how the completion reads buflen: when true, a value below the requested length is
    // taken as the residual; when false, it is the transferred length itself.
    bool heuristic;
    int result;
    const char *sense;
    int32 dataLen;
    const char *logged;
  };
  PacketAnswer noMedium;
  noMedium.err = ENOMEDIUM;
  PacketAnswer eio;
  // EIO counts as a completed command, so the sense is still read and 5/24/00 reaches the caller
  // without a log line.
  eio.err = EIO;
  eio.stat = 2;
  eio.sense = Sense(0x05, 0x24, 0x00);
  PacketAnswer stat;
  // A non-zero stat with sense key 0 would otherwise look like success; CDROMGenericCopySense()
  // turns it into 5/00/00.
  stat.stat = 2;
  PacketAnswer denied;
  denied.err = EPERM;
  PacketAnswer full;
  // A residual of 0 means nothing was left over: 2048 - 0 = 2048.
  full.buflen = 0;
  PacketAnswer short48;
  // One answer serves two cases: 2048 - 48 = 2000 with the heuristic, plain 48 without it.
  short48.buflen = 48;
  const Case cases[] = {
      {"no medium", noMedium, true, CDROM_CHECK, "2/3a/00", 0, nullptr},
      {"drive error", eio, true, CDROM_CHECK, "5/24/00", 0, nullptr},
      {"status without sense", stat, true, CDROM_CHECK, "5/00/00", 0, nullptr},
      {"other errno", denied, true, CDROM_CHECK, "2/00/00", 0,
       "CDROM_SG: AIOCallbackSG: Unexpected errno: Operation not permitted (1)\n"},
      {"whole read, heuristic", full, true, CDROM_DONE, "0/00/00", 2048, nullptr},
      {"residual 48, heuristic", short48, true, CDROM_DONE, "0/00/00", 2000, nullptr},
      {"buflen 48, no heuristic", short48, false, CDROM_DONE, "0/00/00", 48, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Logged().size();
    // CDROMHost_PassThrough() copies this flag into each request, so it has to be set before the
    // command is issued.
    dev->sendPacketHeuristic = c.heuristic;
    drive->packets.push_back(c.answer);
    Answer a = Cmd("28 00 00 00 00 04 00 00 01 00", 2048);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.Sense(), c.sense);
    EXPECT_EQ(a.dataLen, c.dataLen);
    EXPECT_EQ(a.status.count, (uint16)c.dataLen);
    std::string logged = Logged().substr(before);
    if (c.logged != nullptr) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged.find("CDROM_SG:"), std::string::npos) << logged;
    }
  }
}

TEST_F(CDROMPassThrough, EveryCommandGoesToTheDriveAndTheGuestsLockIsKept) {
  ConnectRaw(false);
  drive->packets.push_back(PacketAnswer());
  Cmd("03 00 00 00 12 00", 18);
  EXPECT_EQ(drive->lastCdb[0], 0x03); // even REQUEST SENSE
  // Prevents medium removal: byte 4 set to 1 locks the door, which both the device state and the
  // drive must then show.
  EXPECT_EQ(Cmd("1e 00 00 00 01 00", 0, CDROM_DIR_NONE).result, CDROM_DONE);
  EXPECT_TRUE(dev->locked);
  EXPECT_TRUE(drive->doorLocked);
  // A plain release is refused while the guest holds the lock and leaves dev connected, so the
  // forced disconnect after it can still use it and unlock the door.
  EXPECT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_RELEASE), CDROM_DISCONNECT_REFUSED);
  EXPECT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_FORCE), CDROM_DISCONNECTED);
  EXPECT_FALSE(drive->doorLocked);
  EXPECT_EQ(drive->options, (unsigned)(CDO_LOCK | CDO_AUTO_CLOSE | CDO_USE_FFLAGS));
}

TEST_F(CDROMPassThrough, CommandsOutstandingTogetherAnswerEachWithItsOwnSense) {
  ConnectRaw(true);
  // Holds completions back until CDROM_FinishPending(), so both requests exist at once.
  drives->deferCompletions = true;
  PacketAnswer good;
  good.data = std::vector<uint8_t>(2048, 'g');
  PacketAnswer bad;
  bad.sense = Sense(0x03, 0x11, 0x00);
  // Answers are taken in the order the commands are issued: slot 0 gets the data, slot 1 the
  // error.
  drive->packets = {good, bad};
  // Everything one command writes to on completion. It must stay in place until the callback has
  // run, since the request keeps pointers to the status, data, length and sense area, and pending
  // points at this slot's answer.
  struct Slot {
    uint8 cdb[12] = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0};
    std::vector<uint8> data = std::vector<uint8>(2048, 0);
    uint8 sense[CDROM_SENSE_AREA_LEN] = {};
    CDROMStatus status = {};
    int32 dataLen = 2048;
    Answer answer;
    cdromTest::Pending pending{&answer};
  };
  Slot slots[2];
  for (Slot &s : slots) {
    CDROM_Command(dev, s.cdb, &s.status, s.data.data(), &s.dataLen, CDROM_DIR_READ, s.sense,
                  cdromTest::Pending::Done, &s.pending);
    EXPECT_EQ(s.answer.calls, 0);
  }
  EXPECT_EQ(drives->Pending(), 2u);
  CDROM_FinishPending(dev);
  EXPECT_EQ(slots[0].answer.calls, 1);
  EXPECT_EQ(slots[0].answer.result, CDROM_DONE);
  EXPECT_EQ(slots[0].data[0], 'g');
  EXPECT_EQ(slots[0].status.count, 2048);
  EXPECT_EQ(slots[1].answer.calls, 1);
  EXPECT_EQ(slots[1].answer.result, CDROM_CHECK);
  EXPECT_EQ(cdromTest::SenseText(slots[1].status), "3/11/00");
  EXPECT_EQ(slots[1].sense[2], 0x03);
  // Slot 0's sense area is filled from its own request's buffer, so the key 3 of the failed
  // command must not show up here.
  EXPECT_EQ(slots[0].sense[2], 0x00);
}

TEST_F(CDROMPassThrough, RawModeIsRefusedWhereTheDriveCannotTakeIt) {
  // Each case takes one ability away from the fake drive and expects the message that names the
  // reason.
  struct Case {
    const char *name;
    bool audioBufferSize;
    bool uniform;
    const char *message;
  };
  const Case cases[] = {
      {"raw check fails", false, true,
       "Due to known deficiencies in the host IDE driver, your CD-ROM device will not work "
       "properly as configured."},
      {"no ioctl handle", true, false,
       "It requires that the host CD-ROM driver be capable of the CDROM_SEND_PACKET ioctl, "
       "introduced with the 2.4.x Linux kernels."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    drive->audioBufferSize = c.audioBufferSize;
    drive->uniform = c.uniform;
    CDROMConfig config = cdromTest::Config();
    config.allowNonUniform = 1;
    CDROM_Init(&config);
    // Cleared for each case so that the text found below comes from this connect.
    Msg_Reset(FALSE);
    EXPECT_EQ(CDROM_Connect(kNode, FALSE, TRUE, FALSE, FALSE, &dev), CDROM_CONNECT_FAILED);
    EXPECT_EQ(dev, nullptr);
    EXPECT_NE(std::string(Msg_GetMessages()).find(c.message), std::string::npos)
        << Msg_GetMessages();
    EXPECT_EQ(drives->OpenHandles(), 0);
    // A refused connect has to leave the drive with the same options as a finished session does,
    // and with no handle open.
    EXPECT_EQ(drive->options, (unsigned)(CDO_LOCK | CDO_AUTO_CLOSE | CDO_USE_FFLAGS));
  }
}

} // namespace
