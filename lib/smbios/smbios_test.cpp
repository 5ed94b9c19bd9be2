/*
 * Checks the SMBIOS reader against synthetic memory images: each case builds a structure table,
 * places it and an entry point in a 1 MB image, writes that to a temporary file and points the
 * reader at it. The results are then compared with the expected names, or with NULL where no
 * answer may come.
 */
#include "lib/smbios/smbios.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "lib/smbios/smbiosInt.h"
#include "lib/smbios/smbiosTestImage.h"
#include "lib/testing/tempDir.h"

namespace {

using smbiosTest::Image;

const uint8_t kUuid[16] = {0x4c, 0x4c, 0x45, 0x44, 0x00, 0x4d, 0x10, 0x80,
                           0x80, 0x36, 0xb4, 0xc0, 0x4f, 0x4d, 0x38, 0x31};
// Below the scanned range, which starts at 0xF0000, so table bytes are never searched for an entry
// point.
const uint32_t kTable = 0xE0000;

class SMBIOSTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/smbiosTestXXXXXX"));
    path_ = tmp_.Path("mem");
  }
  void TearDown() override {
    // The path outlives the fixture, so it must not keep naming a file that is about to be
    // removed.
    SMBIOSInt_SetMemoryPath(NULL);
    EXPECT_TRUE(tmp_.Remove());
  }
  // Points the reader at an image whose table holds the structures.
  void Use(const std::vector<uint8_t> &table, bool goodChecksum = true) {
    Image img;
    img.PutTable(kTable, table);
    img.PutEntry(0xF0A53, kTable, (uint32_t)table.size(), 3); // any byte offset will do
    if (!goodChecksum) {
      // Byte 10 lies before the "_DMI_" part at 16, so only the outer checksum breaks: its sum
      // goes from 0 to 1.
      img.mem[0xF0A53 + 10] ^= 1;
    }
    ASSERT_TRUE(img.Write(path_));
    SMBIOSInt_SetMemoryPath(path_.c_str());
  }
  qtest::TempDir tmp_;
  std::string path_;
};

TEST_F(SMBIOSTest, ReadsManufacturerAndProduct) {
  using smbiosTest::Structure;
  using smbiosTest::SystemInfo;
  using smbiosTest::Table;
  struct Case {
    const char *name;
    std::vector<uint8_t> table;
    bool found;
    const char *manufacturer, *product;
  };
  // In the last case the length byte claims 0x1b (27) bytes of a 12-byte table, so the walk stops
  // at its first structure.
  const Case cases[] = {
      {"both named, after another structure",
       Table({Structure(0, {1, 2, 3, 4}, {"BIOS Vendor"}),
              SystemInfo({"Qorvex Labs", "Test Board"}, kUuid)}),
       true, "Qorvex Labs", "Test Board"},
      {"string numbers 0 and past the set", Table({SystemInfo({"Only One"}, kUuid, 0, 2)}), true,
       "Unknown", "Unknown"},
      {"the first system structure counts",
       Table({SystemInfo({"First", "A"}, kUuid), SystemInfo({"Second", "B"}, kUuid)}), true,
       "First", "A"},
      {"no system structure", Table({Structure(0, {1, 2}, {"BIOS"})}), false, "", ""},
      {"a string set that runs off the table",
       {1, 0x1b, 0, 0, 1, 2, 'n', 'o', ' ', 'e', 'n', 'd'},
       false,
       "",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.table);
    SMBIOSSystemInfo *info = SMBIOS_GetSystemInfo();
    ASSERT_EQ(info != nullptr, c.found);
    if (info != nullptr) {
      EXPECT_STREQ(info->manufacturer, c.manufacturer);
      EXPECT_STREQ(info->product, c.product);
    }
    SMBIOS_FreeSystemInfo(info);
  }
}

TEST_F(SMBIOSTest, NoEntryPointNoAnswer) {
  Use(smbiosTest::Table({smbiosTest::SystemInfo({"M", "P"}, kUuid)}), false);
  EXPECT_EQ(SMBIOS_GetSystemInfo(), nullptr); // the checksum does not add up
  // All zeros: long enough to be scanned, but without a signature.
  Image empty;
  ASSERT_TRUE(empty.Write(path_));
  EXPECT_EQ(SMBIOS_GetSystemInfo(), nullptr);
  SMBIOSInt_SetMemoryPath(tmp_.Path("missing").c_str());
  EXPECT_EQ(SMBIOS_GetSystemInfo(), nullptr);
  SMBIOSInt_SetMemoryPath(NULL);
  // Where the real memory is readable, the answer depends on the machine, so nothing is expected
  // of it.
  if (access(SMBIOS_MEMORY_PATH, R_OK) != 0) {
    EXPECT_EQ(SMBIOS_GetSystemInfo(), nullptr); // this machine has no readable /dev/mem
  }
}

} // namespace
