// The library's answers read by independent decoders: the test driver runs one
// command on an image or the fake drive, and sg_inq, sdparm and sg_decode_sense
// (sg3-utils and sdparm) decode what it printed.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"

namespace {

// Each test calls Run(), which leaves the driver's output in out.hex, and then hands that file to
// a decoder. A second Run() overwrites the file, so its Decode() has to come first.
class CDROMRun : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, so no test goes on without its
    // directory or image.
    ASSERT_TRUE(tmp.Make("/tmp/cdromRunXXXXXX"));
    std::string src = tmp.Path("src");
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    qtest::WriteFile(src + "/hello.txt", std::string(50000, 'h'));
    iso = tmp.Path("disc.iso");
    qtest::CommandResult r =
        qtest::RunCommand("genisoimage -quiet -o " + iso + " " + src + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // The driver's output for the arguments, also kept in out.hex for a decoder.
  std::string Run(const std::string &args) {
    // Standard error is dropped because the output is compared as text and read by the decoders,
    // and messages must not mix with the hex.
    qtest::CommandResult r =
        qtest::RunCommand(std::string(CDROMLIB_RUN_PATH) + " " + args + " 2>/dev/null");
    // This has to be EXPECT: a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 0) << args;
    qtest::WriteFile(tmp.Path("out.hex"), r.output);
    return r.output;
  }
  std::string Decode(const std::string &tool) {
    qtest::CommandResult r = qtest::RunCommand(tool + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  static bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
  }

  qtest::TempDir tmp;
  std::string iso;
};

TEST_F(CDROMRun, InquiryDecodesAsARemovableCDROMDevice) {
  // The allocation length is in hex: 24 is 36 bytes, the standard part of the answer, and ff
  // leaves room for all 96. Both must decode alike.
  for (const char *allocation : {"24", "ff"}) {
    SCOPED_TRACE(allocation);
    std::string out = Run("--image " + iso + " 12 00 00 00 " + allocation + " 00");
    EXPECT_TRUE(Has(out, std::string("# count ") + (allocation[0] == '2' ? "36" : "96")));
    std::string decoded = Decode("sg_inq --inhex=" + tmp.Path("out.hex"));
    for (const char *part :
         {"PDT=5", "RMB=1", "Peripheral device type: cd/dvd", "Vendor identification: NECQorve",
          "Product identification: Qorvex IDE CDR00", "Product revision level: 1.00"}) {
      EXPECT_TRUE(Has(decoded, part)) << part << "\n" << decoded;
    }
  }
}

TEST_F(CDROMRun, CapabilitiesPageDecodesWithTheTenByteHeader) {
  std::string out = Run("--image " + iso + " 1a 00 2a 00 ff 00");
  // The count is what was answered, 28 bytes, while the length remains the buffer's 255. The
  // leading 00 1a says that 26 bytes follow, and 28 is an eight-byte header plus a 20-byte page.
  EXPECT_TRUE(Has(out, "# count 28\n# length 255\n00 1a ")) << out;
  std::string decoded = Decode("sdparm --inhex=" + tmp.Path("out.hex") + " --pdt=5");
  for (const char *part :
       {"CD/DVD (MM) capabilities and mechanical status (MMC) mode page:", "AUDIO_P       1",
        "MULT_S        1", "EJECT         1", "LOCK          1", "LS            0",
        "MRSS          176", "BSS           32"}) {
    EXPECT_TRUE(Has(decoded, part)) << part << "\n" << decoded;
  }
}

TEST_F(CDROMRun, RequestSenseDecodesAsTheSenseItCarried) {
  struct Case {
    const char *device;
    const char *sense;
    const char *key;
    const char *additional;
  };
  const Case cases[] = {
      {"--empty-drive", "2/3a/00", "Sense key: Not Ready", "Medium not present"},
      {"--image", "6/28/00", "Sense key: Unit Attention",
       "Not ready to ready change, medium may have changed"},
      {"--image", "5/24/00", "Sense key: Illegal Request", "Invalid field in cdb"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sense);
    // Only --image takes a file name. The third character tells it from --empty-drive.
    std::string device = std::string(c.device) + (c.device[2] == 'i' ? " " + iso : "");
    std::string out = Run(device + " --sense " + c.sense + " 03 00 00 00 12 00");
    // Allocation length 12 is hex for 18, the size of fixed-format sense. The first byte f0 is
    // response code 70 with the valid bit set.
    EXPECT_TRUE(Has(out, "# count 18\n# length 18\nf0 00 ")) << out;
    std::string decoded = Decode("sg_decode_sense --file=" + tmp.Path("out.hex"));
    EXPECT_TRUE(Has(decoded, c.key)) << decoded;
    EXPECT_TRUE(Has(decoded, c.additional)) << decoded;
  }
}

TEST_F(CDROMRun, RawReadOnTheFakeDriveIsTheImagesBlocks) {
  std::string out =
      Run("--drive " + iso + " --raw --sgio --len 4096 28 00 00 00 00 10 00 00 02 00");
  EXPECT_TRUE(Has(out, "# result 1975\n# sense 0/00/00\n# count 4096\n# length 4096\n")) << out;
  // Block 0x10 is 16 and two blocks are 4096 bytes, hence skip=16 and count=2. The od options and
  // the sed match the driver's rows of 16 bytes; without -v, od would replace repeated rows with
  // an asterisk.
  qtest::CommandResult dd = qtest::RunCommand("dd if=" + iso +
                                              " bs=2048 skip=16 count=2 status=none | od -An "
                                              "-v -tx1 -w16 | sed 's/^ //'");
  ASSERT_EQ(dd.status, 0);
  // The 14 is the length of the "# length 4096" line with its newline, so the comparison starts at
  // the first hex row.
  EXPECT_EQ(out.substr(out.find("# length 4096\n") + 14), dd.output);
}

} // namespace
