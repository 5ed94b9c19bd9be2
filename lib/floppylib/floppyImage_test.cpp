// Floppy images and what both back ends share: the controller's result bytes
// after a transfer (the multi-track cases), the geometry an image is given with
// the log lines that say why, transfers past the end of an image, and the
// answers of a read-only image and of a closed drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/floppylib/floppyTestInt.h"
#include "lib/testing/tempDir.h"

namespace {

using floppyTest::SectorPattern;

// Runs the shared FloppyLib entry points against image files the tests write themselves, and
// checks status, result bytes, log lines and file contents. A transfer test writes an image, opens
// it through OpenImage, loads the controller with Command and calls the entry point with null
// callbacks, so the outcome is read right after the call. SectorPattern starts sector n with the
// low byte of n * 7 + 1, so a wrong offset shows in the first byte read.
class FloppyImageTest : public floppyTest::FloppyTest {
 protected:
  // FloppyImage_Open does not set connected, so the helper does it when the status has no
  // open-failed bit. A successful open returns 0.
  uint32 OpenImage(const std::string &path) {
    Unit(path);
    FloppyImage_Open(fdc);
    if ((fdc->status & FLOPPY_STATUS_OPEN_FAILED) == 0) {
      fdc->current->connected = TRUE;
    }
    return fdc->status;
  }
};

// The address reported is that of the sector after the transfer. From sector 10, 12 sectors lead
// to 22, and 22 - 18 = 4. With the multi-track bit 0x80 in the opcode that is sector 4 of head 1;
// without it, or when starting on head 1, it is sector 4 of the next cylinder.
TEST_F(FloppyImageTest, ResultBytesFollowTheTrack) {
  struct Case {
    const char *name;
    uint8 opcode;
    uint32 c, h, r, count, eot;
    std::vector<uint8_t> result; // ST0 ST1 ST2 C H R N, then 1B FF
  };
  const Case cases[] = {
      {"within the track", 0x66, 3, 0, 1, 4, 18, {0x00, 0, 0, 3, 0, 5, 2, 0x1B, 0xFF}},
      {"to the track's end", 0x66, 3, 0, 15, 3, 18, {0x00, 0, 0, 3, 0, 18, 2, 0x1B, 0xFF}},
      {"multi-track onto head 1", 0xE6, 3, 0, 10, 12, 18, {0x00, 0, 0, 3, 1, 4, 2, 0x1B, 0xFF}},
      {"no multi-track: next cylinder",
       0x66,
       3,
       0,
       10,
       12,
       18,
       {0x00, 0, 0, 4, 0, 4, 2, 0x1B, 0xFF}},
      {"multi-track from head 1", 0xE6, 3, 1, 10, 12, 18, {0x04, 0, 0, 4, 0, 4, 2, 0x1B, 0xFF}},
  };
  std::string image = Path("a.img");
  qtest::WriteFile(image, SectorPattern(2880));
  ASSERT_EQ(OpenImage(image), 0u);
  // The cases share one open image, so a position left by the command before would show up as a
  // wrong first byte.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Command(c.opcode, c.c, c.h, c.r, c.count, FLOPPY_DIR_READ, c.eot);
    FloppyLib_Read(fdc, nullptr, nullptr);
    EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_DATA_KEPT);
    // A read has seven result bytes; the two after them are compared as well.
    EXPECT_EQ(Result(9), c.result);
    EXPECT_EQ(fdc->current->result, (int32)(c.count * 512));
    // The first byte read is that of the sector the command named.
    uint32 sector = (c.c * 2 + c.h) * 18 + c.r - 1;
    // The first case reads sector (3 * 2 + 0) * 18 + 1 - 1 = 108, and 108 * 7 + 1 = 757 leaves 245
    // in a byte.
    EXPECT_EQ(fdc->buffer[0], (uint8)(sector * 7 + 1));
  }
}

TEST_F(FloppyImageTest, GeometryFromBootSectorSizeOrDefault) {
  // A boot sector as a formatter writes it, with the fields the detection reads.
  auto boot = [](uint32 total, uint32 spt, uint32 heads) {
    // Fields not set below stay zero. That includes the 32-bit total, so the total must be nonzero
    // and fit 16 bits.
    std::string s(512, '\0');
    s[11] = 0x00;
    s[12] = 0x02;
    // Low byte first: 1440 is 0x05A0 and is stored as A0 05.
    s[19] = (char)(total & 0xFF);
    s[20] = (char)(total >> 8);
    s[24] = (char)spt;
    s[26] = (char)heads;
    s[510] = 0x55;
    s[511] = (char)0xAA;
    return s;
  };
  struct Case {
    const char *name;
    std::string first; // the first bytes; the rest up to size are zeros
    uint64 size;
    bool force144;
    uint32 c, h, s;
    // Pieces of log text that must appear; their order is not checked.
    std::vector<std::string> logged;
  };
  // For the 737280-byte image the size alone would give 80/2/9 too, since 1440 / 160 = 9, so the
  // log line is what proves that the boot sector was used. The forced case takes the same bytes
  // and must still end at 80/2/18.
  const Case cases[] = {
      {"1.44 MB, no signature",
       "",
       1474560,
       false,
       80,
       2,
       18,
       {"Floppy geometry 80/2/18 detected from image size."}},
      {"360 KB", "", 368640, false, 40, 2, 9, {"Floppy geometry 40/2/9 detected from image size."}},
      {"1.68 MB",
       "",
       1720320,
       false,
       80,
       2,
       21,
       {"Floppy geometry 80/2/21 detected from image size."}},
      {"not sector aligned",
       "",
       1474561,
       false,
       80,
       2,
       18,
       {"Image of size (1474561) is not sector aligned. Read and writes will be zero-padded.",
        "Expected: signature aa55, sector size 512, sectors 2881",
        "Could not detect floppy geometry from image file.", "Default 80/2/18 geometry used."}},
      {"empty",
       "",
       0,
       false,
       80,
       2,
       18,
       {"Image of size (0) is not sector aligned.", "Default 80/2/18 geometry used."}},
      {"boot sector",
       boot(1440, 9, 2),
       737280,
       false,
       80,
       2,
       9,
       {"Floppy geometry 80/2/9 detected from boot sector."}},
      {"boot sector with too many cylinders",
       boot(2880, 9, 1),
       1474560,
       false,
       80,
       2,
       18,
       {"Invalid number of cylinders (320 while only 255 allowed)",
        "Floppy geometry 80/2/18 detected from image size."}},
      {"boot sector, forced",
       boot(1440, 9, 2),
       737280,
       true,
       80,
       2,
       18,
       {"Enforcing 1.44MB floppy geometry from config option.", "Default 80/2/18 geometry used."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = Path("g.img");
    std::string bytes = c.first;
    // Zeros fill the file up to the size under test, so a boot sector can pass only through the
    // bytes the case supplies.
    bytes.resize(c.size, '\0');
    qtest::WriteFile(image, bytes);
    if (c.force144) {
      config.Set("floppy.force144mb", "TRUE");
    } else {
      // The option outlasts a case, so it has to be taken away again for cases that do not force
      // it.
      config.Clear("floppy.force144mb");
    }
    // Marked before the open, so that the search below looks at this case's lines.
    MarkLog();
    ASSERT_EQ(OpenImage(image), 0u);
    FloppyDevice *dev = fdc->current;
    EXPECT_EQ(dev->cylinders, c.c);
    EXPECT_EQ(dev->heads, c.h);
    EXPECT_EQ(dev->sectorsPerTrack, c.s);
    EXPECT_EQ(dev->imageSize, c.size);
    EXPECT_EQ(dev->changeState, (uint8)FLOPPY_MEDIUM_CHANGED);
    for (const std::string &line : c.logged) {
      EXPECT_NE(Logged().find("FLOPPYLIB-IMAGE: " + line), std::string::npos) << line << "\n"
                                                                              << Logged();
    }
    // The next case rewrites the same path and opens it in the same controller, so the handle has
    // to go first.
    FloppyLib_Disconnect(fdc);
    EXPECT_EQ(dev->handle, nullptr);
  }
  // The last case leaves the option set; later tests must not inherit it.
  config.Clear("floppy.force144mb");
}

// Cylinder 79, head 1, sector 18 is sector (79 * 2 + 1) * 18 + 17 = 2879 counted from zero, the
// last of 2880.
TEST_F(FloppyImageTest, TransfersPastTheEnd) {
  std::string image = Path("a.img");
  qtest::WriteFile(image, SectorPattern(2880));
  ASSERT_EQ(OpenImage(image), 0u);
  // Two sectors from the last one: the last, then zeros, all counted.
  Command(0xE6, 79, 1, 18, 2, FLOPPY_DIR_READ);
  FloppyLib_Read(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->current->result, 1024);
  EXPECT_EQ(std::string((char *)fdc->buffer, 512), SectorPattern(2880).substr(2879 * 512));
  EXPECT_EQ(std::string((char *)fdc->buffer + 512, 512), std::string(512, '\0'));

  // Three sectors written from the last one grow the image by two.
  MarkLog();
  memset(fdc->buffer, 0x5A, 3 * 512);
  Command(0xC5, 79, 1, 18, 3, FLOPPY_DIR_WRITE);
  FloppyLib_Write(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_DATA_KEPT);
  // One of the three sectors replaces the last one; the other two add 1024 bytes.
  EXPECT_EQ(fdc->current->imageSize, 1474560u + 1024u);
  EXPECT_NE(Logged().find("Growing floppy '" + image + "' by 1024 bytes to 1475584 bytes."),
            std::string::npos)
      << Logged();
  struct stat st;
  // Asks the file system, so the growth is proven in the file and not just in the device's
  // imageSize.
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1475584);
}

// A size of 0 matches no known format, so the image opens as 80/2/18 and its first sector lies at
// byte 0.
TEST_F(FloppyImageTest, EmptyImageGrowsWithWrites) {
  std::string image = Path("empty.img");
  qtest::WriteFile(image, "");
  ASSERT_EQ(OpenImage(image), 0u);
  MarkLog();
  memset(fdc->buffer, 0x33, 512);
  Command(0xC5, 0, 0, 1, 1, FLOPPY_DIR_WRITE);
  FloppyLib_Write(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_DATA_KEPT);
  EXPECT_NE(Logged().find("Growing floppy '" + image + "' by 512 bytes to 512 bytes."),
            std::string::npos);
  EXPECT_EQ(qtest::ReadFile(image), std::string(512, '\x33'));
}

TEST_F(FloppyImageTest, OpenRefusesWhatIsNoImage) {
  std::string dir = Path("folder");
  // A directory exists and can be read, so it gets as far as the plain-file test.
  mkdir(dir.c_str(), 0755);
  struct Case {
    std::string path;
    uint32 status;
    const char *message;
  };
  const Case cases[] = {
      {Path("missing.img"), 32, "msg.floppyImage.nofile"},
      {dir, 32, "msg.floppyImage.notImage"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Empties the messages, so that the path can be found only if this open reported it.
    Msg_Reset(FALSE);
    EXPECT_EQ(OpenImage(c.path), c.status);
    EXPECT_EQ(fdc->current->changeState, (uint8)FLOPPY_MEDIUM_NONE);
    EXPECT_NE(std::string(Msg_GetMessages()).find(c.path), std::string::npos);
  }
  Msg_Reset(FALSE);
}

TEST_F(FloppyImageTest, ReadOnlyImageIsWriteProtected) {
  std::string image = Path("ro.img");
  qtest::WriteFile(image, SectorPattern(2880));
  chmod(image.c_str(), 0444);
  if (access(image.c_str(), W_OK) == 0) {
    // Root writes through any mode: a read-only open is what the image gets then.
    ASSERT_EQ(OpenImage(image), 0u);
    fdc->current->readOnly = TRUE;
  } else {
    // The read-write open fails on this file mode, and the second attempt sets readOnly.
    ASSERT_EQ(OpenImage(image), 0u);
    EXPECT_TRUE(fdc->current->readOnly);
  }
  Command(0xC5, 0, 0, 1, 1, FLOPPY_DIR_WRITE);
  FloppyLib_Write(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_RESULT);
  // 0x40 is an abnormal end and 0x02 says not writable. The address stays at sector 1, as nothing
  // was transferred.
  EXPECT_EQ(Result(), std::vector<uint8_t>({0x40, 0x02, 0x00, 0, 0, 1, 2}));
  FloppyLib_SenseDriveStatus(fdc);
  EXPECT_EQ(fdc->result[0], 0x68);
  // The refused write must leave the file as it was.
  EXPECT_EQ(qtest::ReadFile(image), SectorPattern(2880));
}

TEST_F(FloppyImageTest, PassThroughAnswersReadIdAndReadTrack) {
  std::string image = Path("a.img");
  qtest::WriteFile(image, SectorPattern(2880));
  ASSERT_EQ(OpenImage(image), 0u);
  Command(0x4A, 0, 0, 0, 0, FLOPPY_DIR_READ, 18, 0);
  FloppyLib_PassThrough(fdc, nullptr, nullptr);
  // The head bit 0x04 is part of the fixed answer, although the command names head 0.
  EXPECT_EQ(Result(), std::vector<uint8_t>({0x04, 0, 0, 0, 1, 6, 2}));
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_RESULT);
  Command(0x42, 1, 0, 1, 18, FLOPPY_DIR_READ);
  FloppyLib_PassThrough(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_DATA_KEPT);
  // Cylinder 1, head 0 begins at sector (1 * 2 + 0) * 18 = 36.
  EXPECT_EQ(fdc->buffer[0], (uint8)(36 * 7 + 1));
}

TEST_F(FloppyImageTest, FormatFillsTheTrack) {
  std::string image = Path("a.img");
  qtest::WriteFile(image, SectorPattern(2880));
  ASSERT_EQ(OpenImage(image), 0u);
  // The command names cylinder 0 while the sector ID below says 2, so the test shows that the ID
  // picks the track.
  Command(0x4D, 0, 1, 0, 0, FLOPPY_DIR_WRITE);
  fdc->cmd[5] = 0xF6; // filler
  fdc->buffer[0] = 2; // C of the first sector ID
  fdc->buffer[1] = 1; // H
  FloppyLib_FormatTrack(fdc, nullptr, nullptr);
  EXPECT_EQ(fdc->status, (uint32)FLOPPY_STATUS_RESULT);
  // The head 1 and drive 0 of the command come back, not the head of the sector ID.
  EXPECT_EQ(fdc->result[0], 0x04);
  std::string bytes = qtest::ReadFile(image);
  EXPECT_EQ(bytes.substr((2 * 2 + 1) * 18 * 512, 18 * 512), std::string(18 * 512, '\xF6'));
  // The first four tracks, 36864 bytes, must keep their pattern.
  EXPECT_EQ(bytes.substr(0, 4 * 18 * 512), SectorPattern(2880).substr(0, 4 * 18 * 512));
}

} // namespace
