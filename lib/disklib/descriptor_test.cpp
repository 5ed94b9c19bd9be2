/*
 * Checks how a disk descriptor is parsed from text, written back as text, and carried through
 * files by create, open, change and close. The text tests fill a descriptor in memory with
 * Descriptor_ParseText, look at its fields and, where the output matters, format it again. The
 * file tests go through DiskLib_Open and DiskLib_Close and compare what is on disk before and
 * after. The dirty flag links the two halves: the parser sets it when it fills in a default or
 * meets a key in its ddb. form, and closing a disk opened for writing then rewrites the file.
 */
#include "lib/disklib/descriptor.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "lib/crypto/crypto.h"
#include "lib/diskgeo/geometry.h"
#include "lib/disklib/ddb.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/testDisk.h"
#include "lib/file/fileIO.h"
#include "lib/keyLocator/keySafe.h"

namespace {

using testDisk::DiskTest;

// Builds by hand the empty descriptor that Descriptor_ParseText expects to fill. calloc leaves the
// extents, create type and dirty flag at zero; the name, the ddb, the two content ids and the lock
// need explicit starting values. The caller ends its life with Descriptor_Free.
DiskDescriptor *NewDescriptor(const char *fileName) {
  DiskDescriptor *d = static_cast<DiskDescriptor *>(calloc(1, sizeof(DiskDescriptor)));
  d->fileName = strdup(fileName);
  d->ddb = DDB_New();
  d->cid = DISKLIB_NO_PARENT_CID;
  d->parentCID = DISKLIB_NO_PARENT_CID;
  FileIO_Invalidate(&d->lock);
  return d;
}

// Returns the text the writer produces. The string is built from pointer and size, so it needs no
// terminator, and it is copied out before the buffer is destroyed. A formatting error is recorded
// by EXPECT_EQ, but the function still returns whatever was written.
std::string Format(const DiskDescriptor *d) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  EXPECT_EQ(Descriptor_FormatText(d, &buf), 0u);
  std::string s(static_cast<const char *>(GrowBuf_Get(&buf)), GrowBuf_GetSize(&buf));
  GrowBuf_Destroy(&buf);
  return s;
}

TEST(DescriptorText, ParsesAndWritesTheFullForm) {
  const std::string in = "# Disk DescriptorFile\n"
                         "version=1\n"
                         "CID=0000abcd\n"
                         "parentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n"
                         "\n"
                         "# Extent description\n"
                         "RW 2048 FLAT \"my disk-flat.qdsk\" 0\n"
                         "\n"
                         "# The Disk Data Base \n"
                         "#DDB\n"
                         "\n"
                         "ddb.a = \"1\"\n"
                         "ddb.b = \"two words\"\n"
                         "ddb.c = \"3\"\n";
  DiskDescriptor *d = NewDescriptor("/x/my disk.qdsk");
  const char *reason = nullptr;
  ASSERT_EQ(Descriptor_ParseText(d, in.data(), in.size(), &reason), 0u) << reason;
  EXPECT_EQ(d->version, 1u);
  EXPECT_EQ(d->cid, 0xabcdu);
  EXPECT_EQ(d->createType, (uint32)DISKLIB_CREATETYPE_MONOLITHICFLAT);
  ASSERT_EQ(d->numExtents, 1u);
  // The file spec is the raw rest of the extent line after the type word: the quotes and the
  // trailing offset stay in it, which lets the writer put the line back unchanged.
  EXPECT_STREQ(d->extents[0].fileSpec, "\"my disk-flat.qdsk\" 0");
  // The text names its version, content ids and create type with their plain keys, so the parser
  // had no default to fill in and there is nothing to write back.
  EXPECT_FALSE(d->dirty);
  // Read in file order, written newest first: the ddb lines come back reversed.
  std::string out = in;
  // Replaces from the first ddb line to the end of the text; the rest of the output must equal the
  // input byte for byte.
  out.replace(out.find("ddb.a = \"1\"\nddb.b = \"two words\"\nddb.c = \"3\"\n"), std::string::npos,
              "ddb.c = \"3\"\nddb.b = \"two words\"\nddb.a = \"1\"\n");
  EXPECT_EQ(Format(d), out);

  // A parent hint and a key id take their lines; without a hint the line is empty.
  d->parentFileNameHint = strdup("base.qdsk");
  // The key id is written as eight hex digits, so 0x12 becomes 00000012. It gets a line of its own
  // after createType, while the hint takes the place of the empty line before the extent heading.
  d->keyID = 0x12;
  std::string withParent = Format(d);
  EXPECT_NE(withParent.find("createType=\"monolithicFlat\"\nkeyID=00000012\n"
                            "parentFileNameHint=\"base.qdsk\"\n# Extent description\n"),
            std::string::npos);
  Descriptor_Free(d);
}

// Each row is a whole descriptor text, parsed into a fresh descriptor. That matters for the rows
// about repeated keys: a value left over from an earlier row would itself count as the first
// occurrence.
TEST(DescriptorText, LinesAndTheirErrors) {
  struct Case {
    const char *name;
    std::string text;
    uint32 code;
    // The exact message expected, or null for a row that must parse, in which case the message is
    // not looked at.
    const char *reason;
  };
  // One valid extent line, added to rows that test something else, so that they can't fail merely
  // for having no extents.
  const std::string ext = "RW 100 FLAT \"f\" 0\n";
  // The rows also fix some less obvious rules. A plain key and its ddb. form fill the same slot,
  // so createType with ddb.createType is a repeat, and so is parentFileNameHint with
  // ddb.parentFileName. Repeats are refused even when both values agree. Version 2 is accepted and
  // 3 is too new. The carriage return of a CRLF line must not end up in the version number.
  const Case cases[] = {
      {"only comments", "# a\n#b\n\n   \t\n", DISKLIBERR_INVALIDDISK,
       "Descriptor file contains no extents."},
      {"createType twice", ext + "createType=\"custom\"\ncreateType=\"custom\"\n",
       DISKLIBERR_INVALIDDISK, "Multiple create types specified."},
      {"createType plain and ddb", ext + "createType=\"custom\"\nddb.createType=\"custom\"\n",
       DISKLIBERR_INVALIDDISK, "Multiple create types specified."},
      {"unknown createType", ext + "createType=\"bogus\"\n", DISKLIBERR_INVALIDDISK,
       "Unknown create type."},
      {"version 3", "version=3\n" + ext, DISKLIBERR_UNSUPPORTEDDISKVERSION,
       "Descriptor version too new."},
      {"version twice", "version=1\nversion=1\n" + ext, DISKLIBERR_INVALIDDISK,
       "Multiple descriptor versions specified."},
      {"version not a number", "version=x\n" + ext, DISKLIBERR_INVALIDDISK,
       "Invalid version string."},
      {"bad CID", "CID=zz\n" + ext, DISKLIBERR_INVALIDDISK, "CID invalid"},
      {"CID twice", "CID=1\nCID=2\n" + ext, DISKLIBERR_INVALIDDISK, "Multiple CIDs specified."},
      {"parent twice", "parentFileNameHint=\"a\"\nddb.parentFileName=\"b\"\n" + ext,
       DISKLIBERR_INVALIDDISK, "Multiple parents specified."},
      {"no equals sign", ext + "just words\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
      {"unclosed quote", ext + "a=\"b\n", DISKLIBERR_INVALIDDISK, "Wrong line format."},
      {"negative extent size", "RW -5 FLAT \"f\" 0\n", DISKLIBERR_INVALIDDISK,
       "Wrong line format."},
      {"unreadable type word", "RW 5 VPCFLAT \"f\"\n", DISKLIBERR_INVALIDDISK,
       "Wrong line format."},
      {"version 2", "version=2\n" + ext, DISKLIBERR_SUCCESS, nullptr},
      {"crlf lines", "version=1\r\n" + ext, DISKLIBERR_SUCCESS, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DiskDescriptor *d = NewDescriptor("/x/d.qdsk");
    const char *reason = nullptr;
    // DISKLIB_ERRCODE reduces the returned error to its code, which is what the table holds.
    EXPECT_EQ(DISKLIB_ERRCODE(Descriptor_ParseText(d, c.text.data(), c.text.size(), &reason)),
              c.code);
    if (c.reason != nullptr) {
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, c.reason);
    }
    Descriptor_Free(d);
  }
}

TEST(DescriptorText, DefaultsAndDerivedFields) {
  // No createType: twoGbMaxExtentSparse for a file of its own, and dirty.
  DiskDescriptor *d = NewDescriptor("/x/d.qdsk");
  // Three forms in one text: an extent with no file, a file name containing a space and followed
  // by an offset, and the create type under its ddb. key.
  std::string t = "RW 10 ZERO\nRDONLY 5 FLAT \"a b\" 7\nddb.createType = \"custom\"\n";
  const char *reason = nullptr;
  ASSERT_EQ(Descriptor_ParseText(d, t.data(), t.size(), &reason), 0u) << reason;
  EXPECT_EQ(d->createType, (uint32)DISKLIB_CREATETYPE_CUSTOM);
  EXPECT_TRUE(d->dirty); // the ddb. form is rewritten as the plain key
  EXPECT_EQ(d->extents[0].fileSpec, nullptr);
  EXPECT_EQ(d->extents[1].access, (uint32)DISKLIB_ACCESS_RDONLY);
  // The writer puts a space after the type word even when no file spec follows, so the ZERO line
  // ends in a blank. The second line comes back exactly as it was read.
  EXPECT_NE(Format(d).find("RW 10 ZERO \nRDONLY 5 FLAT \"a b\" 7\n"), std::string::npos);
  Descriptor_Free(d);

  d = NewDescriptor("/x/d.qdsk");
  // Access and type words are accepted in lower case. With no create type in the text the default
  // is filled in, and the descriptor becomes dirty so that the default reaches the file.
  t = "rw 10 flat \"f\" 0\n";
  ASSERT_EQ(Descriptor_ParseText(d, t.data(), t.size(), &reason), 0u);
  EXPECT_EQ(d->createType, (uint32)DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE);
  EXPECT_TRUE(d->dirty);
  Descriptor_Free(d);

  // monolithicSparse names its own file, whatever the extent line says.
  d = NewDescriptor("/x/self.qdsk");
  t = "createType=\"monolithicSparse\"\nRW 10 SPARSE \"other.qdsk\"\n";
  ASSERT_EQ(Descriptor_ParseText(d, t.data(), t.size(), &reason), 0u);
  // The name is the last component of the descriptor's own path, /x/self.qdsk, put in quotes and
  // without an offset.
  EXPECT_STREQ(d->extents[0].fileSpec, "\"self.qdsk\"");
  Descriptor_Free(d);
}

// A packaged field is a four-byte count, low byte first, followed by that many bytes. Each
// successful UnpackageBytes moves the cursor past one field and lowers the remaining size: "abc"
// takes 4 + 3 bytes and the empty field 4, which uses up the buffer.
TEST(DescriptorPackage, UnpackageBoundsEveryField) {
  GrowBuf b;
  GrowBuf_Init(&b);
  PackageBytes("abc", 3, &b);
  PackageBytes("", 0, &b);
  // The cursor points into the buffer's own memory, so the buffer has to stay alive until the last
  // field has been read.
  const uint8 *w = static_cast<const uint8 *>(GrowBuf_Get(&b));
  uint32 left = GrowBuf_GetSize(&b);
  const uint8 *bytes = nullptr;
  uint32 len = 0;
  ASSERT_TRUE(UnpackageBytes(&w, &left, &bytes, &len));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), len), "abc");
  ASSERT_TRUE(UnpackageBytes(&w, &left, &bytes, &len));
  EXPECT_EQ(len, 0u);
  EXPECT_FALSE(UnpackageBytes(&w, &left, &bytes, &len)); // nothing left
  const uint8 bad[] = {10, 0, 0, 0, 'x'};                // count beyond the bytes
  // The count says 10 but a single byte follows it, so the call must fail instead of returning a
  // length that runs past the array.
  w = bad;
  left = sizeof bad;
  EXPECT_FALSE(UnpackageBytes(&w, &left, &bytes, &len));
  GrowBuf_Destroy(&b);
}

class DescriptorFiles : public DiskTest {};

// The form written at creation has no content ids and no create type. Opening such a file fills in
// defaults, and the close writes them out. The disk is created as custom, yet the file ends up
// saying twoGbMaxExtentSparse, because the creation form never recorded the type.
TEST_F(DescriptorFiles, CreationFormThenFullFormAtFirstWriteBack) {
  std::string desc = Path("new.qdsk");
  std::string flat = Path("new-flat.qdsk");
  DiskLibExtentCreateParam e[2] = {};
  e[0].backingFile = const_cast<char *>(flat.c_str());
  e[0].perm = DISKLIB_ACCESS_RW;
  e[0].length = 64;
  e[0].type = EXTENT_TYPE_FLAT;
  e[0].create = TRUE;
  // This name does not reach the descriptor: the ZERO line expected below carries no file. The
  // extent also leaves create unset, as it has no storage to make.
  std::string zero = "zero";
  e[1].backingFile = const_cast<char *>(zero.c_str());
  e[1].perm = DISKLIB_ACCESS_RDONLY;
  e[1].length = 16;
  e[1].type = EXTENT_TYPE_ZERO;
  DiskLibCreateParam p = {};
  p.createType = DISKLIB_CREATETYPE_CUSTOM;
  p.descriptorFile = const_cast<char *>(desc.c_str());
  p.numExtents = 2;
  p.extents = e;
  ASSERT_EQ(DiskLinkCreate(&p, nullptr, nullptr), 0u);
  EXPECT_EQ(Read(desc), "# Disk Descriptor file\n"
                        "version=1\n"
                        "# Extent description\n"
                        "RW 64 FLAT \"new-flat.qdsk\" 0\n"
                        "RDONLY 16 ZERO\n"
                        "\n# The Disk Data Base \n#DDB\n\n");
  // The flat file has its full size as soon as it is created: 64 sectors of 512 bytes, or 32768
  // bytes.
  EXPECT_EQ(Read(flat).size(), 64u * 512);
  // A second create over the same files is refused.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLinkCreate(&p, nullptr, nullptr)), (uint32)DISKLIBERR_FILEEXISTS);

  // Opening for writing: the reader's defaults make it dirty, so closing writes
  // the full form (nothing else changed).
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, nullptr, &h), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  EXPECT_EQ(Read(desc), "# Disk DescriptorFile\n"
                        "version=1\n"
                        "CID=ffffffff\n"
                        "parentCID=ffffffff\n"
                        "createType=\"twoGbMaxExtentSparse\"\n"
                        "\n"
                        "# Extent description\n"
                        "RW 64 FLAT \"new-flat.qdsk\" 0\n"
                        "RDONLY 16 ZERO \n"
                        "\n# The Disk Data Base \n#DDB\n\n");
}

// In the legacy form an extent line gives a start sector and a length, and the name may stand with
// or without quotes. Each extent begins where the one before it ended: a.dat covers 0 to 99 and
// b.dat starts at 100 with 50 sectors, which makes a capacity of 150. Lines starting with "#vm|"
// carry values, while other lines starting with "#" are comments that must survive a rewrite.
TEST_F(DescriptorFiles, LegacyPlainFormReadsAndWritesBack) {
  MakeExtentFile("a.dat", 100);
  MakeExtentFile("b.dat", 50);
  std::string desc = Path("old.qdsk");
  const std::string text = "DRIVETYPE scsi\n"
                           "#vm|VERSION 2\n"
                           "CYLINDERS 3\nHEADS 4\nSECTORS 5\n"
                           "# a comment\n"
                           "ACCESS \"a.dat\" 0 100\n"
                           "RDONLY b.dat 100 50\n"
                           "#vm|TOOLSVERSION 7\n";
  Write(desc, text);
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, nullptr, &h), 0u);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->createType, (uint32)DISKLIB_CREATETYPE_LEGACYPLAIN);
  EXPECT_EQ(info->capacity, 150u);
  EXPECT_EQ(info->cid, 0u);
  DiskLib_FreeInfo(info);
  struct Key {
    const char *key, *value;
  };
  // The legacy lines are reached through ordinary ddb keys: the scsi drive type reads as the
  // buslogic adapter, and the two "#vm|" lines as virtualHWVersion and toolsVersion.
  const Key keys[] = {{"adapterType", "buslogic"}, {"virtualHWVersion", "2"},
                      {"toolsVersion", "7"},       {"geometry.cylinders", "3"},
                      {"geometry.heads", "4"},     {"geometry.sectors", "5"}};
  for (const Key &k : keys) {
    SCOPED_TRACE(k.key);
    char *v = nullptr;
    ASSERT_EQ(DiskLib_DBGet(h, k.key, &v), 0u);
    EXPECT_STREQ(v, k.value);
    // DiskLib_DBGet hands the value over to the caller, who frees it.
    free(v);
  }
  // The RDONLY extent refuses writes; the ACCESS one takes them.
  char buf[512] = {1};
  // Sector 120 lies in the second extent, 20 sectors into b.dat; sector 10 below lies in a.dat.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Write(h, 120, 1, buf, nullptr, nullptr)),
            (uint32)DISKLIBERR_PERMISSIONS);
  ASSERT_EQ(DiskLib_Write(h, 10, 1, buf, nullptr, nullptr), 0u);
  // Changing a value is what makes the close rewrite the descriptor, here with version 4 in place
  // of 2.
  ASSERT_EQ(DiskLib_DBSet(h, "virtualHWVersion", "4"), 0u);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  // Every other line stays; the version lines move to the end with the new values.
  EXPECT_EQ(Read(desc), "DRIVETYPE scsi\n"
                        "CYLINDERS 3\nHEADS 4\nSECTORS 5\n"
                        "# a comment\n"
                        "ACCESS \"a.dat\" 0 100\n"
                        "RDONLY b.dat 100 50\n"
                        "#vm|VERSION 4\n#vm|TOOLSVERSION 7\n");
}

// a.dat exists with 100 sectors, so a row can't fail for want of its extent file. The gap row
// starts at 5 instead of 0, although 5 + 95 still fits the file. The capacity row is refused for
// its explicit 0, even though its extent alone would give 100 sectors.
TEST_F(DescriptorFiles, LegacyFormErrors) {
  MakeExtentFile("a.dat", 100);
  struct Case {
    const char *name;
    const char *text;
  };
  const Case cases[] = {
      {"no drive type", "ACCESS a.dat 0 100\n"},
      {"gap between extents", "DRIVETYPE ide\nACCESS a.dat 5 95\n"},
      {"unknown permission", "DRIVETYPE ide\nWRITE a.dat 0 100\n"},
      {"one number", "DRIVETYPE ide\nACCESS a.dat 0\n"},
      {"no extent", "DRIVETYPE ide\n"},
      {"zero capacity", "DRIVETYPE ide\nCAPACITY 0\nACCESS a.dat 0 100\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Write(Path("bad.qdsk"), c.text);
    DiskHandle *h = nullptr;
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(Path("bad.qdsk").c_str(), 0, nullptr, &h)),
              (uint32)DISKLIBERR_INVALIDDISK);
  }
}

// In the device form the two numbers are a start and an end, not a start and a length. Read as a
// length, "100 199" would reach sector 298 and make sector 250 readable, which the table below
// rules out.
TEST_F(DescriptorFiles, LegacyRawDeviceFillsHolesWithNoAccess) {
  // The device is a file here, named through the test's device facts.
  MakeExtentFile("dev", 1000);
  testDisk::FakeDevice() = Path("dev");
  Descriptor_SetDeviceFactsFunc(testDisk::FakeDeviceFacts);
  Write(Path("raw.qdsk"),
        "DEVICE " + testDisk::FakeDevice() + "\nACCESS 100 199\nRDONLY 300 399\n");
  DiskHandle *h = nullptr;
  DiskLibError err = DiskLib_Open(Path("raw.qdsk").c_str(), DISKLIB_OPEN_READONLY, nullptr, &h);
  // The hook is global, so it is taken out before the result is asserted; a failed open then can't
  // leave it in place for later tests.
  Descriptor_SetDeviceFactsFunc(nullptr);
  ASSERT_EQ(err, 0u);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->createType, (uint32)DISKLIB_CREATETYPE_LEGACYSAFERAW);
  // The capacity is that of the whole device, holes included, not the sum of the two extents.
  EXPECT_EQ(info->capacity, 1000u);
  DiskLib_FreeInfo(info);
  char *v = nullptr;
  // The descriptor text has no geometry line, so this value was added while the file was being
  // opened.
  ASSERT_EQ(DiskLib_DBGet(h, "geometry.biosCylinders", &v), 0u);
  EXPECT_STREQ(v, "20");
  free(v);
  char buf[512];
  struct Case {
    uint64 sector;
    uint32 code;
  };
  // Holes before, between and after the extents are NOACCESS.
  const Case cases[] = {{0, DISKLIBERR_PERMISSIONS},
                        {150, DISKLIBERR_SUCCESS},
                        {250, DISKLIBERR_PERMISSIONS},
                        {350, DISKLIBERR_SUCCESS},
                        {999, DISKLIBERR_PERMISSIONS}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sector);
    EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Read(h, c.sector, 1, buf, nullptr, nullptr)), c.code);
  }
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

// The same path is classified twice. Its form suggests a network address, but an existing file of
// that name takes precedence, so the answer depends on what is on disk at the time of the call.
TEST_F(DescriptorFiles, NetworkLookingNamesThatExistAreFiles) {
  std::string odd = Path("host@disk:1.qdsk");
  uint32 kind = 99;
  uint64 off = 0, size = 0;
  // Not there: an NBD address, whose client is not available here.
  EXPECT_EQ(DescriptorDetermineType(odd.c_str(), 0, &kind, &off, &size), 0u);
  EXPECT_EQ(kind, (uint32)DESC_KIND_NBD);
  DiskHandle *h = nullptr;
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(odd.c_str(), 0, nullptr, &h)), (uint32)DISKLIBERR_NBD);
  // There: a file like any other.
  MakeExtentFile("host@disk:1-flat.qdsk", 8);
  Write(odd, "# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicFlat\"\n"
             "RW 8 FLAT \"host@disk:1-flat.qdsk\" 0\n");
  EXPECT_EQ(DescriptorDetermineType(odd.c_str(), 0, &kind, &off, &size), 0u);
  EXPECT_EQ(kind, (uint32)DESC_KIND_TEXT);
  ASSERT_EQ(DiskLib_Open(odd.c_str(), 0, nullptr, &h), 0u);
  EXPECT_EQ(DiskLib_Close(h), 0u);

  Write(Path("text.txt"), "hello\nversion=1\n");
  // Text that isn't a descriptor is no error at this level: the call succeeds and reports the kind
  // as NOTDISK. DiskLib_Open is what turns that into INVALIDDISK.
  EXPECT_EQ(DescriptorDetermineType(Path("text.txt").c_str(), 0, &kind, &off, &size), 0u);
  EXPECT_EQ(kind, (uint32)DESC_KIND_NOTDISK);
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(Path("text.txt").c_str(), 0, nullptr, &h)),
            (uint32)DISKLIBERR_INVALIDDISK);
  // A missing file whose name does not look like an address is reported as not found, unlike the
  // missing name above.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(Path("missing.qdsk").c_str(), 0, nullptr, &h)),
            (uint32)DISKLIBERR_FILENOTFOUND);
}

TEST_F(DescriptorFiles, EncryptedDescriptorNeedsItsKeys) {
  std::string desc = MakeFlatDisk("secret", 32);
  CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  CryptoKey *userKey = nullptr;
  ASSERT_EQ(CryptoKey_Generate(cipher, &userKey), 0u);
  KeySafeUserKeyList *keys = nullptr;
  ASSERT_EQ(KeySafeUserKeyList_Create(&keys), 0);
  ASSERT_EQ(KeySafeUserKeyList_AddKey(keys, userKey), 0);
  CryptoKey *descKey = nullptr;
  KeySafe *safe = nullptr;
  // KeySafe_SealKey produces a new descriptor key and a safe holding it, sealed under the user key
  // list. The safe is then unsealed with the same list, because the close below has to encrypt
  // with the key inside it. The separate reference to that key is no longer needed and is
  // released.
  ASSERT_EQ(KeySafe_SealKey(keys, &descKey, &safe, nullptr, nullptr), 0);
  ASSERT_EQ(KeySafe_Unseal(nullptr, safe, keys), 0);
  CryptoKey_Release(descKey);

  // Turn the descriptor into its encrypted package.
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, nullptr, &h), 0u);
  ASSERT_EQ(DiskLib_DBSet(h, "adapterType", "lsilogic"), 0u);
  // Reaches through the handle to the descriptor of the disk's first link and changes it in place.
  // The test keeps no claim on the safe after handing it over. Setting dirty forces the close to
  // write, and the changed kind selects the encrypted form.
  DiskDescriptor *d = h->chain->links->link->desc;
  d->descKeySafe = safe;
  d->kind = DESC_KIND_ENCRYPTED;
  d->dirty = TRUE;
  ASSERT_EQ(DiskLib_Close(h), 0u);
  std::string package = Read(desc);
  EXPECT_EQ(package.find("Disk DescriptorFile"), std::string::npos);
  // 28 is the four-byte count plus the 24 bytes it announces. Asserting this first also keeps the
  // substr calls below within the string.
  ASSERT_GT(package.size(), 28u);
  EXPECT_EQ(package.substr(0, 4), std::string("\x18\0\0\0", 4)); // the 24-byte facts
  // The adapter type set above can be read here without a key, while the descriptor's heading
  // can't be found in the package.
  EXPECT_EQ(package.substr(4, 8), "lsilogic");

  uint32 kind = 0;
  uint64 off = 0, size = 0;
  // The kind and size can be determined without keys; the open that follows does need them.
  ASSERT_EQ(DescriptorDetermineType(desc.c_str(), 0, &kind, &off, &size), 0u);
  EXPECT_EQ(kind, (uint32)DESC_KIND_ENCRYPTED);
  EXPECT_EQ(size, package.size());
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(desc.c_str(), 0, nullptr, &h)),
            (uint32)DISKLIBERR_NEEDKEY);
  KeySafeUserKeyList *wrong = nullptr;
  CryptoKey *otherKey = nullptr;
  ASSERT_EQ(CryptoKey_Generate(cipher, &otherKey), 0u);
  ASSERT_EQ(KeySafeUserKeyList_Create(&wrong), 0);
  ASSERT_EQ(KeySafeUserKeyList_AddKey(wrong, otherKey), 0);
  // A key list that can't unseal the safe gives the same error as no list.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Open(desc.c_str(), 0, wrong, &h)), (uint32)DISKLIBERR_NEEDKEY);
  ASSERT_EQ(DiskLib_Open(desc.c_str(), 0, keys, &h), 0u);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->capacity, 32u);
  EXPECT_EQ(info->createType, (uint32)DISKLIB_CREATETYPE_MONOLITHICFLAT);
  DiskLib_FreeInfo(info);
  ASSERT_EQ(DiskLib_DBSet(h, "toolsVersion", "5"), 0u); // written back encrypted
  ASSERT_EQ(DiskLib_Close(h), 0u);
  // Neither the name nor the value was written in the clear; reopening with the right keys shows
  // that the setting was stored.
  EXPECT_EQ(Read(desc).find("toolsVersion"), std::string::npos);
  ASSERT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READONLY, keys, &h), 0u);
  char *v = nullptr;
  ASSERT_EQ(DiskLib_DBGet(h, "toolsVersion", &v), 0u);
  EXPECT_STREQ(v, "5");
  free(v);
  ASSERT_EQ(DiskLib_Close(h), 0u);
  KeySafeUserKeyList_Destroy(wrong);
  KeySafeUserKeyList_Destroy(keys);
  CryptoKey_Release(otherKey);
  CryptoKey_Release(userKey);
}

} // namespace
