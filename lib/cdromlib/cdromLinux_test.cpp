// The host back end on the fake drive (tray, disc, media changes, door lock,
// driver options, audio), with the library's clock set by the test: the status
// cache, medium changes, eject failures, capacity, READ CD, audio, the options
// and the lock; and, through the real kernel, a loop device that is no CD-ROM.
#include <gtest/gtest.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/cdromlib/cdromFakeDriveTestInt.h"
#include "lib/cdromlib/cdromFixtureTestInt.h"
#include "lib/cdromlib/cdromTestInt.h"
#include "lib/cdromlib/cdromlibInt.h"
#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"

namespace {

using cdromTest::Answer;
using cdromTest::FakeDrive;
using cdromTest::Hex;

// Drive() adds this node and Connect() opens it by default. The message checks spell the same path
// out in full, so a change here has to be made there too.
const char *const kNode = "/dev/fakecd0";

// Each test describes a drive with Drive(), opens it with Connect() and sends commands as hex text
// through Cmd(). It then compares the library's answer with what the fake drive recorded. The
// drives and the clock are new for every test, while the disc image is written once for the suite.
class CDROMHost : public cdromTest::LibraryTest {
 protected:
  static void SetUpTestSuite() {
    LibraryTest::SetUpTestSuite();
    std::string bytes;
    // Each 2048-byte block is filled with one letter, so the first byte of a read shows which
    // block was served: block 2 gives 'C', block 5 gives 'F'. The letters repeat after 26 blocks,
    // so block 26 is 'A' again. The last of the 64 blocks is 63, or 0x3f.
    for (int b = 0; b < 64; b++) {
      bytes += std::string(2048, (char)('A' + b % 26));
    }
    qtest::WriteFile(Disc(), bytes);
  }
  void SetUp() override {
    LibraryTest::SetUp();
    drives.reset(new cdromTest::FakeDrives());
    // Every test starts at second 1000, so one test's time steps don't carry over into the next
    // test's cache or message intervals.
    now = 1000;
    CDROMInt_SetClock(Clock);
  }
  void TearDown() override {
    Release();
    // The loop device test drops the fake drives halfway, so there may be none left to ask.
    // Otherwise the counts must be read after Release() and before the drives are destroyed, so
    // that a handle the library failed to close shows up here.
    if (drives != nullptr) {
      EXPECT_EQ(drives->OpenHandles(), 0);
      EXPECT_EQ(drives->nodes.OpenCount(), 0u);
    }
    drives.reset();
    LibraryTest::TearDown();
  }
  // The library takes the clock as a plain function, which has no fixture object to read from.
  // That is why both this and now are static.
  static uint32 Clock() { return now; }
  static std::string Disc() { return Path("disc.iso"); }

  // The returned reference lets a test alter the drive in mid-run. It belongs to the current set
  // of drives, so a test that replaces the set must call this again.
  FakeDrive &Drive(bool withDisc) {
    FakeDrive &d = drives->Add(kNode);
    if (withDisc) {
      d.disc = Disc();
    }
    return d;
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test's later
  // lines still run after a failed connect.
  void Connect(const char *path = kNode, Bool raw = FALSE) {
    ASSERT_EQ(CDROM_Connect(path, FALSE, raw, FALSE, FALSE, &dev), CDROM_CONNECTED)
        << Msg_GetMessages();
  }

  static uint32 now;
  std::unique_ptr<cdromTest::FakeDrives> drives;
};
uint32 CDROMHost::now = 0;

TEST_F(CDROMHost, EmptyDriveIsAskedOncePerTimeToLive) {
  FakeDrive &drive = Drive(false);
  Connect();
  Answer first = Cmd("00", 0);
  EXPECT_EQ(first.Sense(), "2/3a/00");
  EXPECT_EQ(first.result, CDROM_DONE);
  int asked = drive.Count(CDROM_DRIVE_STATUS);
  size_t requests = drive.requests.size();

  // Config() sets a time-to-live of 8 seconds. At 1003 three of them are used up, which leaves the
  // 5 that the log line names.
  now += 3;
  Answer cached = Cmd("00", 0);
  EXPECT_EQ(cached.Sense(), "2/3a/00");
  EXPECT_EQ(cached.result, CDROM_DONE);
  EXPECT_EQ(drive.requests.size(), requests); // the drive was not asked
  EXPECT_NE(Logged().find("CDROM: Status cached (ttl=5 seconds)\n"), std::string::npos);

  // The time is now 1008. The cached answer given at 1003 must not have extended the time-to-live,
  // or the drive would not be asked again here.
  now += 5; // 8 seconds after the drive said so
  EXPECT_EQ(Cmd("00", 0).Sense(), "2/3a/00");
  EXPECT_EQ(drive.Count(CDROM_DRIVE_STATUS), asked + 1);
}

TEST_F(CDROMHost, DiscGoingInIsReportedOnceAsAMediumChange) {
  FakeDrive &drive = Drive(false);
  Connect();
  EXPECT_EQ(Cmd("00", 0).Sense(), "2/3a/00");
  drive.InsertDisc(Disc());
  // Within the time-to-live the cached answer stands; after it the change is seen.
  EXPECT_EQ(Cmd("00", 0).Sense(), "2/3a/00");
  // Eight seconds use up the whole time-to-live, so the next command has to ask the drive and
  // finds the disc.
  now += 8;
  Answer changed = Cmd("00", 0);
  EXPECT_EQ(changed.Sense(), "6/28/00");
  EXPECT_EQ(changed.result, CDROM_DONE);
  // The change was reported by the command before, so this one finds the drive ready. The fields
  // are compared one by one because ascq carries the audio status even when there is no error.
  Answer ready = Cmd("00", 0);
  EXPECT_EQ(ready.status.senseKey, 0);
  EXPECT_EQ(ready.status.asc, 0);
  EXPECT_EQ(ready.status.ascq, CDROM_AUDIO_NO_STATUS); // the drive's audio status
  // A READ(10) holds the block in bytes 2 to 5 and the count in bytes 7 and 8. This one asks for
  // one block at 2, whose letter is 'A' + 2.
  Answer read = Cmd("28 00 00 00 00 02 00 00 01 00", 2048);
  EXPECT_EQ(read.result, CDROM_DONE);
  EXPECT_EQ(read.data[0], 'C');
  // The reopened ioctl handle cleared the options again.
  EXPECT_EQ(drive.options, (unsigned)CDO_USE_FFLAGS);
}

TEST_F(CDROMHost, MediumChangeWhileLockedKeepsTheGuestsLock) {
  FakeDrive &drive = Drive(true);
  Connect();
  // The lock option takes effect as the medium opens for it.
  ASSERT_EQ(Cmd("1e 00 00 00 01 00", 0).Sense(), "0/00/00");
  EXPECT_TRUE(dev->locked);
  EXPECT_TRUE(drive.doorLocked);
  // Only the change flag is set and the disc stays the same, so the test covers the notice of a
  // change and not new contents.
  drive.mediaChanged = true; // the host swapped the disc behind the lock
  EXPECT_EQ(Cmd("00", 0).Sense(), "6/28/00");
  EXPECT_TRUE(dev->locked);
  EXPECT_TRUE(dev->opened);
  // In START STOP UNIT, byte 4 is 02 for eject and 03 for load. The refusal shows that the lock
  // still holds after the medium change, and the read that follows shows that the disc is still
  // usable.
  EXPECT_EQ(Cmd("1b 00 00 00 02 00", 0).Sense(), "2/53/00");
  EXPECT_EQ(Cmd("28 00 00 00 00 01 00 00 01 00", 2048).data[0], 'B');
}

TEST_F(CDROMHost, FailedEjectsWarnOncePerFourSecondsAndAnswerEachTime) {
  FakeDrive &drive = Drive(true);
  drive.hostUsers = 1; // the host has it mounted
  Connect();
  // The three attempts fall at 1000, 1001 and 1002. Each one reaches the drive and gets its own
  // sense, but only the first posts a message.
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    Answer eject = Cmd("1b 00 00 00 02 00", 0);
    EXPECT_EQ(eject.Sense(), "4/b6/00");
    EXPECT_EQ(eject.result, CDROM_DONE);
    now += 1;
  }
  EXPECT_EQ(drive.Count(CDROMEJECT), 3);
  EXPECT_EQ(messages.Count("msg.cdrom.ejectFailCode"), 1);
  now += 3; // more than 4 seconds after the message
  // The loop left the clock at 1003, so this attempt comes at 1006, six seconds after the message
  // at 1000, and the warning is posted again.
  EXPECT_EQ(Cmd("1b 00 00 00 02 00", 0).Sense(), "4/b6/00");
  EXPECT_EQ(messages.Count("msg.cdrom.ejectFailCode"), 2);

  // With the host's user gone, the same command succeeds, so the earlier failures left nothing
  // behind that blocks an eject.
  drive.hostUsers = 0;
  EXPECT_EQ(Cmd("1b 00 00 00 02 00", 0).Sense(), "0/00/00");
  EXPECT_TRUE(drive.trayOpen);
  EXPECT_EQ(Cmd("1b 00 00 00 03 00", 0).Sense(), "0/00/00"); // load
  EXPECT_FALSE(drive.trayOpen);
}

TEST_F(CDROMHost, EjectWhileLockedIsRefusedWithoutAskingTheDrive) {
  FakeDrive &drive = Drive(true);
  Connect();
  ASSERT_EQ(Cmd("1e 00 00 00 01 00", 0).Sense(), "0/00/00");
  // MODE SENSE for page 2A. The answer has an eight-byte header, so byte 14 is byte 6 of the page.
  // In 0x2B the bit 0x02 is the lock state; the other bits describe the loading mechanism and what
  // the drive can do.
  Answer a = Cmd("1a 00 2a 00 ff 00", 255);
  EXPECT_EQ(a.data[2], 0x01);  // a data disc
  EXPECT_EQ(a.data[14], 0x2B); // locked
  EXPECT_EQ(Cmd("1b 00 00 00 02 00", 0).Sense(), "2/53/00");
  // The library refuses from its own lock state: no eject request was sent, so the drive had no
  // part in the answer.
  EXPECT_EQ(drive.Count(CDROMEJECT), 0);
  EXPECT_FALSE(drive.trayOpen);
  ASSERT_EQ(Cmd("1e 00 00 00 00 00", 0).Sense(), "0/00/00");
  EXPECT_FALSE(dev->locked);
  EXPECT_FALSE(drive.doorLocked);
  // Giving up the lock also closes the medium, which was held open for as long as the lock was on.
  EXPECT_FALSE(dev->opened);
  EXPECT_EQ(Cmd("1b 00 00 00 02 00", 0).Sense(), "0/00/00");
  EXPECT_TRUE(drive.trayOpen);
}

TEST_F(CDROMHost, LockAndAutoCloseAreClearedWhileConnectedAndSetBackAtRelease) {
  FakeDrive &drive = Drive(true);
  // The tray is out with a disc lying in it, so an auto-close would have something to pull in when
  // the medium is opened.
  drive.trayOpen = true;
  // The options must start with both bits set, or the checks after the release could not tell
  // restored options from untouched ones.
  ASSERT_EQ(drive.options, (unsigned)(CDO_LOCK | CDO_AUTO_CLOSE | CDO_USE_FFLAGS));
  Connect();
  EXPECT_EQ(drive.options, (unsigned)CDO_USE_FFLAGS);
  // The device remembers exactly the bits it took away, so the release can set those back and
  // leave the others alone.
  EXPECT_EQ(dev->clearedOptions, (uint32)(CDO_LOCK | CDO_AUTO_CLOSE));
  EXPECT_FALSE(drive.doorLocked);
  // With auto-close cleared, asking for the medium does not pull the tray in.
  EXPECT_EQ(Cmd("28 00 00 00 00 00 00 00 01 00", 2048).Sense(), "2/3a/00");
  EXPECT_TRUE(drive.trayOpen);
  ASSERT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_RELEASE), CDROM_DISCONNECTED);
  EXPECT_EQ(drive.options, (unsigned)(CDO_LOCK | CDO_AUTO_CLOSE | CDO_USE_FFLAGS));
  EXPECT_EQ(drive.useCount, 0);
}

TEST_F(CDROMHost, ForcedReleaseOfALockedDriveUnlocksIt) {
  FakeDrive &drive = Drive(true);
  Connect();
  ASSERT_EQ(Cmd("1e 00 00 00 01 00", 0).Sense(), "0/00/00");
  // A plain release is refused while the guest holds the lock. The refusal must leave the device
  // connected and the door locked, since the forced release below works on the same dev.
  EXPECT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_RELEASE), CDROM_DISCONNECT_REFUSED);
  EXPECT_TRUE(drive.doorLocked);
  EXPECT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_FORCE), CDROM_DISCONNECTED);
  EXPECT_FALSE(drive.doorLocked);
  EXPECT_EQ(drive.useCount, 0);
  EXPECT_EQ(drive.options, (unsigned)(CDO_LOCK | CDO_AUTO_CLOSE | CDO_USE_FFLAGS));
}

TEST_F(CDROMHost, CapacityComesFromTheDriveOrIsAFullDisc) {
  Drive(true);
  Connect();
  // READ CAPACITY answers with the last block and not the number of blocks: 64 blocks give 0x3f.
  // The second half is the block size, 0x800 or 2048 bytes.
  EXPECT_EQ(Hex(Cmd("25", 8).data), "00 00 00 3f 00 00 08 00");
  ASSERT_EQ(CDROM_Disconnect(&dev, CDROM_DISCONNECT_RELEASE), CDROM_DISCONNECTED);

  // A driver that is not the uniform one: no ioctl handle, the capacity of a
  // full disc (when such drives are allowed at all).
  drives.reset();
  // The old set is destroyed by the bare reset before this one is made. With this line alone the
  // new set would be constructed while the old one still existed.
  drives.reset(new cdromTest::FakeDrives());
  FakeDrive &old = Drive(true);
  old.uniform = false;
  // Config() leaves allowNonUniform at zero, so the drive is refused at first. Only the second
  // connect, after Init() with the option set, gets through.
  EXPECT_EQ(CDROM_Connect(kNode, FALSE, FALSE, FALSE, FALSE, &dev), CDROM_CONNECT_FAILED);
  EXPECT_NE(std::string(Msg_GetMessages())
                .find("Your Linux kernel CD-ROM driver does not appear to use the Uniform "
                      "CD-ROM Driver with /dev/fakecd0.  It cannot be connected as a virtual "
                      "CD-ROM.\n"),
            std::string::npos);
  Msg_Reset(FALSE);
  CDROMConfig config = cdromTest::Config();
  config.allowNonUniform = 1;
  Init(config);
  // Hints from before are dropped so that the count below covers this connect alone.
  messages.hints.clear();
  Connect();
  EXPECT_EQ(dev->ioctl, nullptr);
  ASSERT_EQ(messages.hints.size(), 1u);
  EXPECT_NE(messages.hints[0].find("does not appear to use the Uniform CD-ROM Driver. As a "
                                   "result, you may see problems"),
            std::string::npos);
  Answer capacity = Cmd("25", 8);
  EXPECT_EQ(capacity.Sense(), "0/00/00");
  EXPECT_EQ(Hex(capacity.data), "00 3f ae 13 00 00 08 00"); // last block 4173331
}

TEST_F(CDROMHost, EjectOrLoadWithNeitherHandleAnswersNoMedium) {
  // Two things are missing on purpose: a driver that is not uniform leaves no ioctl handle, and an
  // empty drive leaves no medium to open.
  FakeDrive &drive = Drive(false);
  drive.uniform = false;
  CDROMConfig config = cdromTest::Config();
  config.allowNonUniform = 1;
  Init(config);
  Connect();
  for (const char *cdb : {"1b 00 00 00 02 00", "1b 00 00 00 03 00"}) {
    SCOPED_TRACE(cdb);
    Answer a = Cmd(cdb, 0);
    EXPECT_EQ(a.Sense(), "2/3a/00");
    EXPECT_EQ(a.result, CDROM_DONE);
  }
  EXPECT_EQ(drive.Count(CDROMEJECT), 0);
}

TEST_F(CDROMHost, ReadCDServesUserDataAndAudioFramesOnly) {
  FakeDrive &drive = Drive(true);
  Connect();
  // Type 1 with user data only is filed as a known bug (the first unserved READ CD
  // of the process, so its message is posted).
  Answer filed = Cmd("be 04 00 00 00 03 00 00 01 10 00 00", 4096);
  EXPECT_EQ(filed.Sense(), "5/24/00");
  EXPECT_EQ(filed.result, CDROM_CHECK);
  ASSERT_EQ(messages.posts.size(), 1u);
  EXPECT_EQ(messages.posts[0].id, "msg.cdrom.notImplementedBug");
  EXPECT_NE(messages.posts[0].text.find("This is already filed internally as bug number "
                                        "2938.\n"),
            std::string::npos);
  EXPECT_NE(Logged().find("ATAPI_CDROM: Read CDDA with unexpected format 0x10\n"),
            std::string::npos);
  // Bits 2 to 4 of byte 1 give the expected sector type, so 0x04 is type 1, 0x08 type 2, 0x0c type
  // 3 and 0x18 type 6. Byte 9 picks the fields: 0x10 is user data alone, 0xf8 is the whole frame.
  // In the served audio cases the fake fills the frame with the block number, hence 7 and 9.
  struct Case {
    const char *name;
    const char *cdb;
    const char *sense;
    int result;
    uint16 count;
    int first; // the first data byte, or -1
  };
  const Case cases[] = {
      {"user data", "be 00 00 00 00 03 00 00 10 10 00 00", "0/00/00", CDROM_DONE, 2048, 'D'},
      {"mode 1 user data", "be 08 00 00 00 04 00 00 01 10 00 00", "0/00/00", CDROM_DONE, 2048, 'E'},
      {"audio, any type", "be 00 00 00 00 07 00 00 01 f8 00 00", "0/00/00", CDROM_DONE, 2352, 7},
      {"audio", "be 04 00 00 00 09 00 00 01 f8 00 00", "0/00/00", CDROM_DONE, 2352, 9},
      {"sub-channel data", "be 00 00 00 00 03 00 00 01 10 01 00", "5/24/00", CDROM_CHECK, 0, -1},
      {"mode 1, every field", "be 08 00 00 00 03 00 00 01 f8 00 00", "5/24/00", CDROM_CHECK, 0, -1},
      {"mode 2", "be 0c 00 00 00 03 00 00 01 10 00 00", "5/24/00", CDROM_DONE, 0, -1},
      {"type 6", "be 18 00 00 00 03 00 00 01 10 00 00", "5/24/00", CDROM_CHECK, 0, -1},
      {"nothing", "be 00 00 00 00 03 00 00 00 10 00 00", "0/00/00", CDROM_DONE, 0, -1},
      {"audio into a data block", "be 00 00 00 00 07 00 00 01 f8 00 00", "5/24/00", CDROM_CHECK, 0,
       -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An audio frame takes 2352 bytes, so the 2048-byte buffer is too small for even one and the
    // command has to be refused.
    Answer a = Cmd(c.cdb, std::string(c.name) == "audio into a data block" ? 2048 : 4096);
    EXPECT_EQ(a.Sense(), c.sense);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.status.count, c.count);
    // Checking the last counted byte as well as the first shows that the whole block or frame was
    // filled.
    if (c.first >= 0) {
      EXPECT_EQ(a.data[0], c.first);
      EXPECT_EQ(a.data[c.count - 1], c.first);
    }
  }
  // Only the two served audio cases reached the drive. The one with the small buffer was refused
  // before any audio request was made.
  EXPECT_EQ(drive.Count(CDROMREADAUDIO), 2);
  std::string logged = Logged();
  EXPECT_NE(logged.find("ATAPI_CDROM: Passing READ_CD to READ_CDDA (was 1997)\n"),
            std::string::npos);
  EXPECT_NE(logged.find("ATAPI_CDROM: Received READ_CD Type: 3 Sector: 3 Length: 1 Flags 0x10\n"),
            std::string::npos);
  EXPECT_EQ(messages.posts.size(), 1u); // once per opcode
}

TEST_F(CDROMHost, AudioPlaysPausesAndStopsBeforeDataCommands) {
  FakeDrive &drive = Drive(true);
  Connect();
  // From the current position is not served; the message comes once.
  for (int i = 0; i < 2; i++) {
    Answer a = Cmd("47 00 00 ff ff ff 00 10 00 00", 0);
    EXPECT_EQ(a.Sense(), "5/24/00");
    EXPECT_EQ(a.result, CDROM_DONE);
  }
  // Both attempts got the same sense, but the message was posted once and no play request reached
  // the drive.
  EXPECT_EQ(messages.Count("msg.cdrom.notImplementedEmpty"), 1);
  EXPECT_EQ(drive.Count(CDROMPLAYMSF), 0);
  // A data disc does not play.
  EXPECT_EQ(Cmd("47 00 00 00 02 00 00 10 00 00", 0).Sense(), "5/64/00");
  EXPECT_NE(Logged().find("ATAPI_CDROM: CDROMPLAYMSF failed: Input/output error (5).\n"),
            std::string::npos);
  // The same refusal for PLAY AUDIO(10), which names a start block and a length instead of two
  // times.
  EXPECT_EQ(Cmd("45 00 00 00 00 00 00 00 10 00", 0).Sense(), "5/64/00");

  drive.discStatus = CDS_AUDIO;
  EXPECT_EQ(Cmd("45 00 00 00 00 00 00 00 00 00", 0).Sense(), "0/00/00"); // length 0
  // The two requests are the ones that failed on the data disc, so both play commands use the same
  // ioctl. The play of length 0 succeeded without adding a third.
  EXPECT_EQ(drive.Count(CDROMPLAYMSF), 2);
  EXPECT_EQ(Cmd("45 00 00 00 00 10 00 00 20 00", 0).Sense(), "0/00/00");
  // The audio status codes are 0x11 for playing, 0x12 for paused and 0x15 for no status.
  EXPECT_EQ(dev->audioStatus, 0x11u);
  // Bit 0 of byte 8 selects pause (0) or resume (1). A second pause is an error because the drive
  // is no longer playing.
  EXPECT_EQ(Cmd("4b 00 00 00 00 00 00 00 00 00", 0).Sense(), "0/00/00");
  EXPECT_EQ(dev->audioStatus, 0x12u);
  EXPECT_EQ(Cmd("4b 00 00 00 00 00 00 00 00 00", 0).Sense(), "b/b9/00"); // not playing
  EXPECT_EQ(Cmd("4b 00 00 00 00 00 00 00 01 00", 0).Sense(), "0/00/00");
  EXPECT_EQ(dev->audioStatus, 0x11u);
  // A data command stops the play first.
  EXPECT_EQ(Cmd("be 00 00 00 00 00 00 00 01 10 00 00", 2048).Sense(), "0/00/00");
  EXPECT_EQ(drive.Count(CDROMSTOP), 1);
  EXPECT_EQ(dev->audioStatus, 0x15u);
}

TEST_F(CDROMHost, TableOfContentsAndPositionComeFromTheDrive) {
  FakeDrive &drive = Drive(true);
  // Block 16 is 0x10 in the position answers. As a time it is frame 16 + 150 = 166, which is
  // 00:02:16, so the bytes read 00 02 10.
  drive.position = 16;
  Connect();
  struct Case {
    const char *cdb;
    const char *answer;
  };
  // The first two bytes of a table of contents count what follows them: 0x12 is 18 of the 20
  // bytes. The lead-out, track aa, starts at block 0x40, just past the 64 blocks. With 02 in byte
  // 1, addresses come as times: 64 + 150 = 214 frames is 00:02:64, or 00 02 40. The last case
  // shows an allocation length of 4 cutting the answer short.
  const Case cases[] = {
      {"43 00 00 00 00 00 00 00 ff 00",
       "00 12 01 01 00 14 01 00 00 00 00 00 00 14 aa 00 00 00 00 40"},
      {"43 02 00 00 00 00 00 00 ff 00",
       "00 12 01 01 00 14 01 00 00 00 02 00 00 14 aa 00 00 00 02 40"},
      {"43 00 00 00 00 00 02 00 ff 00", "00 0a 01 01 00 14 aa 00 00 00 00 40"},
      {"43 00 01 00 00 00 00 00 ff 00", "00 0a 01 01 00 14 01 00 00 00 00 00"},
      {"42 00 40 01 00 00 00 00 10 00", "00 15 00 00 01 14 01 01 00 00 00 10 00 00 00 10"},
      {"42 02 40 01 00 00 00 00 10 00", "00 15 00 00 01 14 01 01 00 00 02 10 00 00 02 10"},
      {"42 00 40 01 00 00 00 00 04 00", "00 15 00 00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cdb);
    Answer a = Cmd(c.cdb, 255);
    EXPECT_EQ(a.Sense(), "0/00/00");
    // The buffer is 255 bytes long and keeps its fill beyond the answer, so only the bytes the
    // count names are compared.
    EXPECT_EQ(Hex(a.Counted()), c.answer);
  }
  EXPECT_EQ(Cmd("43 00 02 00 00 00 00 00 ff 00", 255).Sense(), "5/24/00"); // full table
}

TEST_F(CDROMHost, ReadFailuresTellAMissingDiscFromABadOne) {
  FakeDrive &drive = Drive(true);
  Connect();
  // Block 0x3f is the last of the 64 and still reads. The next command goes one block further,
  // which makes the boundary exact.
  EXPECT_EQ(Cmd("28 00 00 00 00 3f 00 00 01 00", 2048).Sense(), "0/00/00");
  Answer past = Cmd("28 00 00 00 00 40 00 00 01 00", 2048); // past the disc's end
  EXPECT_EQ(past.Sense(), "5/64/00");
  EXPECT_EQ(past.result, CDROM_CHECK);
  EXPECT_NE(Logged().find("ATAPI_CDROM: readv(/dev/fakecd0) failed: Input/output error (5).\n"),
            std::string::npos);
  drive.disc.clear(); // gone without the drive noticing a change
  Answer gone = Cmd("28 00 00 00 00 01 00 00 01 00", 2048);
  // The read fails here as it did past the end, yet the sense is now "no medium" and not 5/64/00,
  // because the disc is gone.
  EXPECT_EQ(gone.Sense(), "2/3a/00");
  EXPECT_EQ(gone.result, CDROM_CHECK);
}

TEST_F(CDROMHost, CompletionsThatComeLaterAnswerOnceWhenTheHandleIsPolled) {
  Drive(true);
  Connect();
  // The medium is opened before completions are deferred, so the read below is the only request
  // left waiting.
  ASSERT_EQ(Cmd("00", 0).Sense(), "0/00/15"); // opens the medium
  drives->deferCompletions = true;
  uint8 cdb[12] = {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0, 0, 0};
  std::vector<uint8> data(2048, 0);
  uint8 sense[CDROM_SENSE_AREA_LEN] = {};
  CDROMStatus status = {};
  int32 dataLen = 2048;
  Answer answer;
  cdromTest::Pending pending{&answer};
  // The command is issued directly because Cmd() answers only once a command is complete, and this
  // test has to look at the state in between. The buffers and pending must stay alive until the
  // completion has run.
  CDROM_Command(dev, cdb, &status, data.data(), &dataLen, CDROM_DIR_READ, sense,
                cdromTest::Pending::Done, &pending);
  EXPECT_EQ(answer.calls, 0);
  EXPECT_EQ(drives->Pending(), 1u);
  CDROM_FinishPending(dev);
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.result, CDROM_DONE);
  EXPECT_EQ(data[0], 'F');
  // Polling again with nothing outstanding must not run the callback a second time.
  CDROM_FinishPending(dev);
  EXPECT_EQ(answer.calls, 1);
}

TEST_F(CDROMHost, AutoDetectIsTheHostsCDROMNode) {
  // Only /dev/cdrom is added and kNode does not exist, so the connect can succeed only if the
  // special name was turned into this path.
  drives->Add("/dev/cdrom").disc = Disc();
  Connect("AUTO DETECT");
  EXPECT_STREQ(dev->path, "/dev/cdrom");
  EXPECT_EQ(Cmd("28 00 00 00 00 00 00 00 01 00", 2048).data[0], 'A');
}

TEST_F(CDROMHost, DriveWithoutADoorLockIsUsedAfterAHint) {
  FakeDrive &drive = Drive(true);
  drive.lockable = false;
  Connect();
  ASSERT_EQ(messages.hints.size(), 1u);
  EXPECT_NE(messages.hints[0].find("does not appear to support software control over the door "
                                   "lock."),
            std::string::npos);
  EXPECT_NE(Logged().find("ATAPI_CDROM: Disabling better CDROM handling b/c no Door Locking\n"),
            std::string::npos);
  // The lack of a lock costs the guest only the lock: reads still work.
  EXPECT_EQ(Cmd("28 00 00 00 00 00 00 00 01 00", 2048).Sense(), "0/00/00");
}

TEST_F(CDROMHost, NodesThatAreNoCDROMDriveAreRefusedAtConnect) {
  FakeDrive &disk = Drive(false);
  disk.cdrom = false;
  EXPECT_EQ(CDROM_Connect(kNode, FALSE, FALSE, FALSE, FALSE, &dev), CDROM_CONNECT_FAILED);
  EXPECT_NE(std::string(Msg_GetMessages())
                .find("CD-ROM: '/dev/fakecd0' exists, but does not appear to be a CD-ROM "
                      "device.\n"),
            std::string::npos);
  Msg_Reset(FALSE);
  // This node was never added to the fakes, so the open itself fails. The first case is different:
  // there the node exists but is no CD-ROM drive.
  EXPECT_EQ(CDROM_Connect("/dev/fakecd9", FALSE, FALSE, FALSE, FALSE, &dev), CDROM_CONNECT_FAILED);
  EXPECT_NE(std::string(Msg_GetMessages())
                .find("Unable to open host CD-ROM drive \"/dev/fakecd9\": No such file or "
                      "directory.\n"),
            std::string::npos);
  // A refused connect must close whatever it opened while probing the node.
  EXPECT_EQ(drives->nodes.OpenCount(), 0u);
}

// Through the real kernel: a loop device is a block device that answers no
// CD-ROM request.
TEST_F(CDROMHost, LoopDeviceIsNoCDROMDrive) {
  // Without the rights to make a loop device the test is skipped, not failed. A losetup that fails
  // in spite of them, as in some containers, is skipped below as well.
  if (geteuid() != 0 || access("/dev/loop-control", W_OK) != 0) {
    GTEST_SKIP() << "making a loop device needs root";
  }
  qtest::WriteFile(Path("backing"), std::string(1 << 20, '\0'));
  qtest::CommandResult r = qtest::RunCommand("losetup --find --show " + Path("backing"));
  if (r.status != 0 || r.output.empty()) {
    GTEST_SKIP() << "losetup could not make a loop device here";
  }
  // losetup prints the node it picked followed by a newline, which must not become part of the
  // path.
  std::string node = r.output.substr(0, r.output.find('\n'));
  drives.reset(); // the host's own nodes
  // Config() would pick the fake back end by default. Naming "Simple" makes the connect go to the
  // real node.
  Init(cdromTest::Config("Simple"));
  Msg_Reset(FALSE);
  EXPECT_EQ(CDROM_Connect(node.c_str(), FALSE, FALSE, FALSE, FALSE, &dev), CDROM_CONNECT_FAILED);
  std::string pending = Msg_GetMessages();
  // The loop device is detached before the texts are checked, so no later check can leave it
  // behind on the host.
  EXPECT_EQ(qtest::RunCommand("losetup -d " + node).status, 0);
  EXPECT_NE(pending.find("CD-ROM: '" + node +
                         "' exists, but does not appear to be a CD-ROM "
                         "device.\n"),
            std::string::npos)
      << pending;
  // The pattern stops at the opening quote of the reason, so the test does not depend on which
  // error the kernel gives.
  EXPECT_NE(Logged().find("CDROM: Verify Ioctl '" + node + "' failed: '"), std::string::npos);
}

} // namespace
