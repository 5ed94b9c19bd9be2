/*
 * Checks the UUID text forms, the kind stamps and where the host UUID comes from. Text and kind
 * tests work on fixed bytes; the host tests write a memory image to a file, point the SMBIOS
 * reader at it, reset the cached host UUID and then ask for it. The reset has to follow each
 * change of image or preference, or the earlier answer comes back. Location UUIDs are tested last,
 * first with the host as found and then with a firmware UUID.
 */
#include "lib/uuid/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "lib/smbios/smbiosInt.h"
#include "lib/smbios/smbiosTestImage.h"
#include "lib/testing/takeString.h"
#include "lib/testing/tempDir.h"
#include "lib/user/preference.h"
#include "lib/uuid/uuidInt.h"

namespace {

using qtest::Take;

// Formats the host id the way the module's fallback does, so it is the expected text wherever the
// firmware gives nothing usable.
std::string HostId() {
  char id[16];
  snprintf(id, sizeof id, "%08lx", (unsigned long)(uint32_t)gethostid());
  return id;
}

TEST(UUIDText, ReadsAndWritesTheSpacedAndPackedForms) {
  struct Case {
    const char *text;
    bool ok;
    const char *packed;
  };
  // The second row shows that single digits and capitals are read and come out normalised. The
  // refused rows hold fifteen values, a value of 0x100, one that only fits 0xff when cut to its
  // low bits, a space in place of the "-", and nothing at all.
  const Case cases[] = {
      {"56 4d 2a 00 ff 10 01 02-03 04 05 06 07 08 09 0a", true,
       "564d2a00-ff10-0102-0304-05060708090a"},
      {"56 4D 2A 0 FF 10 1 2-3 4 5 6 7 8 9 a", true, "564d2a00-ff10-0102-0304-05060708090a"},
      {"56 4d 2a 00 ff 10 01 02-03 04 05 06 07 08 09", false, nullptr},
      {"56 4d 2a 00 ff 10 01 02-03 04 05 06 07 08 09 100", false, nullptr},
      {"56 4d 2a 00 ff 10 01 02-03 04 05 06 07 08 09 100000005", false, nullptr},
      {"56 4d 2a 00 ff 10 01 02 03 04 05 06 07 08 09 0a", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint8 u[UUID_SIZE];
    ASSERT_EQ(UUID_FromText(u, c.text), c.ok);
    char packed[40];
    EXPECT_EQ(UUID_ToPackedText(c.text, packed, sizeof packed) != nullptr, c.ok);
    if (c.ok) {
      EXPECT_STREQ(packed, c.packed);
      EXPECT_EQ(Take(UUID_ToText(u)), "56 4d 2a 00 ff 10 01 02-03 04 05 06 07 08 09 0a");
    }
  }
  // One byte short of the 36 characters and the NUL, so the valid first row is refused for size
  // alone.
  char small[36];
  EXPECT_EQ(UUID_ToPackedText(cases[0].text, small, sizeof small), nullptr);
}

TEST(UUIDKinds, AreStampedIntoTheFirstBytes) {
  struct Case {
    UUIDKind kind;
    uint8 b0, b1;
  };
  const Case cases[] = {
      {UUID_KIND_LOCATION, 'V', 'M'}, {UUID_KIND_RANDOM, 'R', 7}, {UUID_KIND_TYPED_RANDOM, 'P', 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    // Byte 1 starts as 7 to show who writes it: a location turns it into 'M', while the two random
    // kinds must leave it alone.
    uint8 u[UUID_SIZE] = {0, 7};
    UUID_SetKind(u, c.kind);
    EXPECT_EQ(u[0], c.b0);
    EXPECT_EQ(u[1], c.b1);
    // Each stamp is tried against each kind, so a stamped UUID has to answer to its own kind and
    // to no other.
    for (const Case &other : cases) {
      EXPECT_EQ(UUID_IsKind(u, other.kind), other.kind == c.kind);
    }
  }
  uint8 u[UUID_SIZE] = {'P', 9};
  EXPECT_TRUE(UUID_IsTypedRandom(u, 9));
  EXPECT_FALSE(UUID_IsTypedRandom(u, 8));
  EXPECT_DEATH(UUID_SetKind(u, (UUIDKind)5), "NOT_REACHED");
}

TEST(UUIDRandom, CarriesItsKindAndNeverRepeats) {
  std::string a = Take(UUID_CreateRandom()), b = Take(UUID_CreateRandom());
  EXPECT_NE(a, b);
  uint8 u[UUID_SIZE];
  ASSERT_TRUE(UUID_FromText(u, a.c_str()));
  EXPECT_TRUE(UUID_IsKind(u, UUID_KIND_RANDOM));
  // The string Take returns lives until the end of the full expression, so c_str() stays valid
  // during the call.
  ASSERT_TRUE(UUID_FromText(u, Take(UUID_CreateRandomTyped(0x42)).c_str()));
  EXPECT_TRUE(UUID_IsTypedRandom(u, 0x42));
}

const uint8_t kFirmwareUuid[16] = {0x4c, 0x4c, 0x45, 0x44, 0x00, 0x4d, 0x10, 0x80,
                                   0x80, 0x36, 0xb4, 0xc0, 0x4f, 0x4d, 0x38, 0x31};
const char kFirmwareText[] = "4c 4c 45 44 00 4d 10 80-80 36 b4 c0 4f 4d 38 31";
// Below the scanned range, which starts at 0xF0000, so the table can be reached only through the
// address in the entry point.
const uint32_t kTable = 0xE8000;

class UUIDHostTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/uuidTestXXXXXX"));
    mem_ = tmp_.Path("mem");
    UUIDInt_ResetHostUUID();
  }
  // The memory path, the cached UUID and the preference are process-wide and would leak into the
  // next test; only tmp_ belongs to the fixture.
  void TearDown() override {
    SMBIOSInt_SetMemoryPath(NULL);
    UUIDInt_ResetHostUUID();
    Preference_SetString(NULL, "uuid.getHostUuid");
    EXPECT_TRUE(tmp_.Remove());
  }
  qtest::TempDir tmp_;
  std::string mem_;
};

TEST_F(UUIDHostTest, ComesFromTheFirmwareWhenItHasAGoodOne) {
  using namespace smbiosTest;
  const uint8_t allFF[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Two structures are listed, yet the matching count is 3: Table adds one more at the end. For
  // the same reason the table with a single system structure goes with a count of 2.
  std::vector<uint8_t> good =
      Table({Structure(0, {1, 2}, {"BIOS"}), SystemInfo({"Maker", "Board"}, kFirmwareUuid)});
  struct Case {
    const char *name;
    std::vector<uint8_t> table;
    uint32_t count;
    uint32_t entryOffset;
    bool readFirmware;
    std::string expected;
  };
  // In the third row a count of 2 stops the walk before the table's end, which discards the UUID
  // already found. In the fourth, 0xF0018 lies between the scan steps 0xF0010 and 0xF0020 and is
  // never looked at.
  const Case cases[] = {
      {"a real UUID", good, 3, 0xF0010, true, kFirmwareText},
      {"sixteen 0xff bytes", Table({SystemInfo({"M", "P"}, allFF)}), 2, 0xF0000, true, HostId()},
      {"a structure count that does not reach the table's end", good, 2, 0xF0000, true, HostId()},
      {"an entry point off the 16-byte grid", good, 3, 0xF0018, true, HostId()},
      {"the preference turns the firmware off", good, 3, 0xF0010, false, HostId()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Image img;
    img.PutTable(kTable, c.table);
    img.PutLegacyEntry(c.entryOffset, kTable, (uint32_t)c.table.size(), c.count);
    ASSERT_TRUE(img.Write(mem_));
    SMBIOSInt_SetMemoryPath(mem_.c_str());
    Preference_SetBool(c.readFirmware, "uuid.getHostUuid");
    // Without this the answer of the previous row would be returned, whatever the new image holds.
    UUIDInt_ResetHostUUID();
    EXPECT_EQ(Take(UUID_GetHostUUID()), c.expected);
    EXPECT_EQ(Take(UUID_GetHostUUID()), c.expected); // the same copy again
  }
}

TEST_F(UUIDHostTest, FallsBackToTheHostIdWithoutMemoryAccess) {
  SMBIOSInt_SetMemoryPath(tmp_.Path("missing").c_str());
  EXPECT_EQ(Take(UUID_GetHostUUID()), HostId());
  SMBIOSInt_SetMemoryPath(NULL);
  UUIDInt_ResetHostUUID();
  // Where the real memory device can be read, the answer depends on the machine's firmware, so
  // nothing is expected of it there.
  if (access(SMBIOS_MEMORY_PATH, R_OK) != 0) {
    EXPECT_EQ(Take(UUID_GetHostUUID()), HostId());
  }
}

TEST_F(UUIDHostTest, LocationUUIDsAreStableForAPath) {
  std::string file = tmp_.Path("vm.rux");
  // The file has to exist, since a canonical path can be found only for something that is there.
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string a = Take(UUID_MakeLocation(file.c_str(), TRUE));
  // 0x56 and 0x4d are 'V' and 'M', the stamp of a location UUID.
  EXPECT_EQ(a.substr(0, 5), "56 4d");
  EXPECT_EQ(a.size(), 47u);
  struct Case {
    std::string path;
    bool canonicalise;
    bool same;
  };
  // The "./" rows name the same file: resolved they hash the same text as file, taken as given
  // they hash a different one. The unresolved file row matches only because the temporary path is
  // canonical already.
  const Case cases[] = {
      {file, TRUE, true},
      {tmp_.Path("./vm.rux"), TRUE, true},   // resolved first
      {tmp_.Path("./vm.rux"), FALSE, false}, // taken as given
      {file, FALSE, true},                   // already canonical
      {tmp_.Path("other.rux"), TRUE, false}, // missing: used as given
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    std::string b = Take(UUID_MakeLocation(c.path.c_str(), c.canonicalise));
    EXPECT_EQ(b == a, c.same);
    EXPECT_EQ(b, Take(UUID_MakeLocation(c.path.c_str(), c.canonicalise)));
  }
  // Another host gives other UUIDs for the same path.
  using namespace smbiosTest;
  Image img;
  std::vector<uint8_t> table = Table({SystemInfo({"M", "P"}, kFirmwareUuid)});
  img.PutTable(kTable, table);
  img.PutLegacyEntry(0xF0000, kTable, (uint32_t)table.size(), 2);
  ASSERT_TRUE(img.Write(mem_));
  SMBIOSInt_SetMemoryPath(mem_.c_str());
  // The host UUID was cached by the calls above; dropping it lets the firmware's one take its
  // place in the digest.
  UUIDInt_ResetHostUUID();
  EXPECT_NE(Take(UUID_MakeLocation(file.c_str(), TRUE)), a);
}

} // namespace
