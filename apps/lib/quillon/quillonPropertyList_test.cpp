// Property lists: entries in order with repeated ids, typed accessors, the
// variable-argument calls and the byte form, read back by a reader of its own.
#include "apps/lib/quillon/quillonPropertyList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/testing/tempDir.h"

namespace {

// Ids with rows in the job's table: 63002 a string, 63003 an int, 63001 a
// handle, 63027 an int64; 64006 a bool of the operation results.
enum { kString = 63002, kInt = 63003, kHandle = 63001, kInt64 = 63027, kBool = 64006 };

// Gives each test a fresh, empty property list, reached in two ways: the handle list_ for the
// variable-argument calls, and the record rec_ for the byte form. Entries() opens the same storage
// to the entry-level calls, so a value set through one way can be read back through the other.
// Tests run on one thread and take no lock around entry-level calls.
class QuillonPropertyListTest : public qtest::QuillonTest {
 protected:
  void SetUp() override {
    QuillonTest::SetUp();
    ASSERT_EQ(QuillonPropertyList_Create(&list_), QUILLON_OK);
    // Serialize and Deserialize take the record instead of the handle, so it is looked up once
    // here and stays usable as long as list_ holds its reference.
    rec_ = QuillonHandle_Lookup(list_, QUILLON_HANDLETYPE_PROPERTY_LIST, nullptr);
    ASSERT_NE(rec_, nullptr);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the list goes before the base fixture is torn down, and rec_ must
    // not be used after this line.
    QuillonHandle_Release(list_);
    QuillonTest::TearDown();
  }
  // The cast holds because the record was looked up as a property list, whose private data is the
  // entry list.
  QuillonPropertyList *Entries() { return static_cast<QuillonPropertyList *>(rec_->privateData); }

  QuillonHandle list_ = 0;
  QuillonHandleRecord *rec_ = nullptr;
};

TEST_F(QuillonPropertyListTest, AnIdSetTwiceHoldsTwoEntriesInOrder) {
  // The closing 0 stands where the next id would be and ends the arguments. Nothing checks the
  // value types at compile time, so each must match its id's row: a string for 63002, an int for
  // 63003.
  ASSERT_EQ(QuillonPropertyList_SetProperties(list_, kString, "first", kInt, 5, kString, "second",
                                              0),
            QUILLON_OK);
  EXPECT_EQ(QuillonPropertyList_CountId(Entries(), kString), 2);
  char *s = nullptr;
  int32 i = 0;
  // A get without index reads entry 0, so the older of the two strings comes back even though
  // "second" was set later.
  EXPECT_EQ(QuillonPropertyList_GetProperties(list_, kString, &s, kInt, &i, 0), QUILLON_OK);
  EXPECT_STREQ(s, "first");
  EXPECT_EQ(i, 5);
  free(s);
  EXPECT_EQ(QuillonPropertyList_GetIndexedProperties(list_, 0, kString, 1, &s, 0), QUILLON_OK);
  EXPECT_STREQ(s, "second");
  free(s);
  // Cleared so that the last check can tell an untouched out argument from the pointer just freed.
  s = nullptr;
  // Two entries have the indexes 0 and 1, so index 2 is the first one that misses.
  EXPECT_EQ(QuillonPropertyList_GetIndexedProperties(list_, 0, kString, 2, &s, 0),
            QUILLON_UNRECOGNIZED_PROPERTY);
  EXPECT_EQ(s, nullptr);
  // The entries made by the call are not marked changed.
  EXPECT_FALSE(Entries()->head->changed);
}

TEST_F(QuillonPropertyListTest, GetsLeaveMissingValuesAndStopAtIdsWithoutRow) {
  ASSERT_EQ(QuillonPropertyList_SetProperties(list_, kInt, 3, 0), QUILLON_OK);
  // Starts as TRUE because a get that wrote a zero for the missing entry would then show.
  Bool b = TRUE;
  int32 i = 0;
  EXPECT_EQ(QuillonPropertyList_GetProperties(list_, kBool, &b, kInt, &i, 0), QUILLON_OK);
  EXPECT_TRUE(b); // no entry: left as it was
  EXPECT_EQ(i, 3);
  // Reset so that the 3 read before cannot pass for a fresh read: the call has to stop at 99999
  // and never reach kInt.
  i = 0;
  EXPECT_EQ(QuillonPropertyList_GetProperties(list_, 99999, &b, kInt, &i, 0),
            QUILLON_UNRECOGNIZED_PROPERTY);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(QuillonPropertyList_SetProperties(list_, 99999, 1, 0), QUILLON_UNRECOGNIZED_PROPERTY);
  // The same bad handle gives two different errors: 1000 from the set, 3 from the get.
  EXPECT_EQ(QuillonPropertyList_SetProperties(12345, kInt, 1, 0), QUILLON_INVALID_HANDLE);
  EXPECT_EQ(QuillonPropertyList_GetProperties(12345, kInt, &i, 0), QUILLON_INVALID_ARG);
  // An entry of another type than its row is not read as its row's type.
  ASSERT_EQ(QuillonPropertyList_SetString(Entries(), kBool, "yes"), QUILLON_OK);
  EXPECT_EQ(QuillonPropertyList_GetProperties(list_, kBool, &b, 0), QUILLON_TYPE_MISMATCH);
}

// Ids 1 to 4 have no row in the property tables. Entry-level calls work with them all the same,
// because the type comes from the function called and not from a row.
TEST_F(QuillonPropertyListTest, TypedAccessorsKeepTheirTypes) {
  QuillonPropertyList *l = Entries();
  ASSERT_EQ(QuillonPropertyList_SetInt(l, 1, 7), QUILLON_OK);
  EXPECT_TRUE(l->head->changed);
  EXPECT_EQ(QuillonPropertyList_SetString(l, 1, "x"), QUILLON_TYPE_MISMATCH);
  int32 i = 0;
  EXPECT_EQ(QuillonPropertyList_GetInt(l, 1, 0, &i), QUILLON_OK);
  EXPECT_EQ(i, 7); // unchanged
  char *s = nullptr;
  EXPECT_EQ(QuillonPropertyList_GetString(l, 1, 0, &s), QUILLON_TYPE_MISMATCH);
  EXPECT_EQ(QuillonPropertyList_GetString(l, 2, 0, &s), QUILLON_UNRECOGNIZED_PROPERTY);
  EXPECT_EQ(QuillonPropertyList_GetInt(l, 1, 0, nullptr), QUILLON_INVALID_ARG);

  // The entry keeps size 5 but has no bytes, and a get reports that as size 0 with no buffer.
  ASSERT_EQ(QuillonPropertyList_SetBlob(l, 3, 5, nullptr), QUILLON_OK);
  int32 size = -1;
  // Any non-null pointer would do. Together with the -1 in size it shows that the get writes both
  // outs even when there is nothing to copy.
  uint8 *bytes = reinterpret_cast<uint8 *>(&size);
  EXPECT_EQ(QuillonPropertyList_GetBlob(l, 3, 0, &size, &bytes), QUILLON_OK);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(bytes, nullptr);
  const uint8 data[] = {1, 2, 3};
  // Replaces the blob in the existing entry, since sets address index 0; the get below therefore
  // still uses index 0.
  ASSERT_EQ(QuillonPropertyList_SetBlob(l, 3, 3, data), QUILLON_OK);
  EXPECT_EQ(QuillonPropertyList_GetBlob(l, 3, 0, &size, &bytes), QUILLON_OK);
  ASSERT_EQ(size, 3);
  EXPECT_EQ(memcmp(bytes, data, 3), 0);
  free(bytes);

  // Beyond the int32 range (lowest value -2147483648), so losing the high word would change the
  // result.
  ASSERT_EQ(QuillonPropertyList_SetInt64(l, 4, -5000000000LL), QUILLON_OK);
  int64 big = 0;
  EXPECT_EQ(QuillonPropertyList_GetInt64(l, 4, 0, &big), QUILLON_OK);
  EXPECT_EQ(big, -5000000000LL);
}

// Follows the count of one handle: 1 when created, 2 once the list holds it, 3 after the get hands
// out a reference, 2 after that is released, and 1 when Clear drops the list's own.
TEST_F(QuillonPropertyListTest, HandlesInAListAreCounted) {
  QuillonHandle other;
  ASSERT_EQ(QuillonPropertyList_Create(&other), QUILLON_OK);
  ASSERT_EQ(QuillonPropertyList_SetProperties(list_, kHandle, other, 0), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_GetRefCount(other), 2);
  QuillonHandle got = 0;
  EXPECT_EQ(QuillonPropertyList_GetProperties(list_, kHandle, &got, 0), QUILLON_OK);
  EXPECT_EQ(got, other);
  EXPECT_EQ(QuillonHandle_GetRefCount(other), 3);
  QuillonHandle_Release(got);
  EXPECT_EQ(QuillonPropertyList_Clear(list_), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_GetRefCount(other), 1);
  QuillonHandle_Release(other);
  EXPECT_EQ(QuillonPropertyList_Clear(12345), QUILLON_INVALID_ARG);
}

TEST_F(QuillonPropertyListTest, CreateWithPropertiesKeepsTheListWhenAValueFails) {
  QuillonHandle made = 0;
  // The int is stored before 99999 fails, so the list holds one entry and the caller has to
  // release it despite the error.
  EXPECT_EQ(QuillonPropertyList_CreateWithProperties(&made, kInt, 1, 99999, 2, 0),
            QUILLON_UNRECOGNIZED_PROPERTY);
  ASSERT_NE(made, 0);
  int32 i = 0;
  EXPECT_EQ(QuillonPropertyList_GetProperties(made, kInt, &i, 0), QUILLON_OK);
  EXPECT_EQ(i, 1);
  QuillonHandle_Release(made);
}

// The python3 reader: one line per record, "id type length value".
std::string ReadWithPython(const std::string &path) {
  // The script stands in single quotes for the shell, so it may only use double quotes itself. It
  // unpacks three little-endian int32 (12 bytes), then n bytes of data, and moves on by 12 + n.
  // Type 1 is read as an int and anything else as ASCII text, which covers just the two types the
  // test writes.
  std::string cmd = "python3 -c '\n"
                    "import struct, sys\n"
                    "b = open(sys.argv[1], \"rb\").read()\n"
                    "o = 0\n"
                    "while o < len(b):\n"
                    "    i, t, n = struct.unpack_from(\"<iii\", b, o)\n"
                    "    d = b[o + 12:o + 12 + n]\n"
                    "    v = struct.unpack(\"<i\", d)[0] if t == 1 else d.decode(\"ascii\")\n"
                    "    print(i, t, n, repr(v))\n"
                    "    o += 12 + n\n"
                    "' " +
                    path;
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  // Reads to the end before pclose, so the script can finish its output. A null pipe skips the
  // loop and returns an empty string, which the caller's comparison rejects.
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
    out += buf;
  }
  if (p != nullptr) {
    // Python exits with a nonzero status on an uncaught error, such as a record cut short, so this
    // also catches bytes that do not parse.
    EXPECT_EQ(pclose(p), 0);
  }
  return out;
}

TEST_F(QuillonPropertyListTest, TheByteFormIsReadByAnotherReader) {
  QuillonPropertyList *l = Entries();
  ASSERT_EQ(QuillonPropertyList_SetInt(l, 1, 7), QUILLON_OK);
  ASSERT_EQ(QuillonPropertyList_SetString(l, 2, "abc"), QUILLON_OK);
  int32 size = 0;
  uint8 *buf = nullptr;
  ASSERT_EQ(QuillonPropertyList_Serialize(rec_, FALSE, &size, &buf), QUILLON_OK);
  // Two records of 16 bytes: 12 of header plus 4 for the int, and 12 plus 4 for "abc" with its
  // NUL.
  ASSERT_EQ(size, 32);
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/quillonListXXXXXX"));
  std::string path = tmp.Path("list.bin");
  // The size is passed on because the bytes contain zeros, at which a plain C string would end.
  qtest::WriteFile(path, std::string(reinterpret_cast<char *>(buf), size));
  EXPECT_EQ(ReadWithPython(path), "1 1 4 7\n2 2 4 'abc\\x00'\n");

  // And back into a list of its own.
  QuillonHandle again;
  ASSERT_EQ(QuillonPropertyList_Create(&again), QUILLON_OK);
  QuillonHandleRecord *againRec = QuillonHandle_Lookup(again, QUILLON_HANDLETYPE_PROPERTY_LIST,
                                                       nullptr);
  ASSERT_EQ(QuillonPropertyList_Deserialize(againRec, buf, size), QUILLON_OK);
  QuillonPropertyList *al = static_cast<QuillonPropertyList *>(againRec->privateData);
  int32 i = 0;
  char *s = nullptr;
  EXPECT_EQ(QuillonPropertyList_GetInt(al, 1, 0, &i), QUILLON_OK);
  EXPECT_EQ(QuillonPropertyList_GetString(al, 2, 0, &s), QUILLON_OK);
  EXPECT_EQ(i, 7);
  EXPECT_STREQ(s, "abc");
  free(s);
  free(buf);
  QuillonHandle_Release(again);

  // Only the changed entries, on request.
  ASSERT_EQ(QuillonPropertyList_SetProperties(list_, kInt, 9, 0), QUILLON_OK);
  // The int 9 came from SetProperties, which leaves entries unmarked, so only the two typed sets
  // are written: 32 bytes again, where a full write would give 48.
  ASSERT_EQ(QuillonPropertyList_Serialize(rec_, TRUE, &size, &buf), QUILLON_OK);
  EXPECT_EQ(size, 32);
  free(buf);
}

TEST_F(QuillonPropertyListTest, AListThatHoldsAHandleCannotBeWritten) {
  QuillonHandle other;
  ASSERT_EQ(QuillonPropertyList_Create(&other), QUILLON_OK);
  // An entry that could be written comes before the handle, so the refusal must also leave no
  // half-made buffer behind.
  ASSERT_EQ(QuillonPropertyList_SetInt(Entries(), 1, 7), QUILLON_OK);
  ASSERT_EQ(QuillonPropertyList_SetHandle(Entries(), 2, other), QUILLON_OK);
  int32 size = 99;
  uint8 *buf = reinterpret_cast<uint8 *>(&size);
  EXPECT_EQ(QuillonPropertyList_Serialize(rec_, FALSE, &size, &buf), QUILLON_INVALID_ARG);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(buf, nullptr);
  // Drops only the test's own reference; list_ keeps the other until it is released in TearDown.
  QuillonHandle_Release(other);
  // An empty list is no bytes at all.
  QuillonHandle empty;
  ASSERT_EQ(QuillonPropertyList_Create(&empty), QUILLON_OK);
  EXPECT_EQ(QuillonPropertyList_Serialize(QuillonHandle_Lookup(empty, QUILLON_LOOKUP_ANY, nullptr),
                                          FALSE, &size, &buf),
            QUILLON_OK);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(buf, nullptr);
  QuillonHandle_Release(empty);
}

// A record as the byte form lays it out.
std::string Record(int32 id, int32 type, const std::string &data, int32 length = -1) {
  std::string r(12, '\0');
  // With the default of -1 the header tells the true data size. Any length from 0 up is written as
  // given, which lets a case claim more bytes than it has.
  int32 n = length >= 0 ? length : (int32)data.size();
  memcpy(&r[0], &id, 4);
  memcpy(&r[4], &type, 4);
  memcpy(&r[8], &n, 4);
  return r + data;
}

std::string Int(int32 v) {
  return std::string(reinterpret_cast<char *>(&v), 4);
}

TEST_F(QuillonPropertyListTest, ReadingTheByteFormTrustsNoLength) {
  struct Case {
    const char *name;
    std::string bytes;
    QuillonErrorCode status;
    int32 entriesAfter; // entries of the list, which holds one int 5 of id 1 before
  };
  const std::string seven = Record(1, 1, Int(7));
  // Each case starts from one int 5 of id 1. The 12-byte input is below the minimum of 13 and
  // changes nothing. In "a length past the buffer" a good record comes first, so the count of 0
  // shows that a later failure also removes what was already there. The huge length is 2147483647,
  // where adding the 12 header bytes would overflow an int32. The zeros appended to two cases keep
  // the buffer long enough, so that only the record's own length can be at fault.
  const Case cases[] = {
      {"exactly 12 bytes: nothing", Record(1, 1, ""), QUILLON_OK, 1},
      {"an int replaces the value", seven, QUILLON_OK, 1},
      {"a new id is added", Record(2, 2, std::string("hi\0", 3)), QUILLON_OK, 2},
      {"the id with another type", Record(1, 2, std::string("x\0", 2)), QUILLON_TYPE_MISMATCH, 0},
      {"a length past the buffer", seven + Record(3, 6, "abcd", 1000), QUILLON_INVALID_ARG, 0},
      {"a huge length", Record(3, 6, "abcd", -1 & 0x7FFFFFFF), QUILLON_INVALID_ARG, 0},
      {"a string without its NUL", Record(2, 2, "abc"), QUILLON_INVALID_ARG, 0},
      {"a NUL only past its record", Record(2, 2, "ab", 2) + std::string(12, '\0'),
       QUILLON_INVALID_ARG, 0},
      {"an int shorter than 4 bytes", Record(1, 1, "ab") + std::string(12, '\0'),
       QUILLON_INVALID_ARG, 0},
      {"a handle", Record(4, 4, Int(1)), QUILLON_INVALID_ARG, 0},
      {"an unknown type", Record(4, 9, Int(1)), QUILLON_INVALID_ARG, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the same list, whatever the one before left in it.
    QuillonPropertyList_FreeEntries(Entries());
    ASSERT_EQ(QuillonPropertyList_SetInt(Entries(), 1, 5), QUILLON_OK);
    EXPECT_EQ(QuillonPropertyList_Deserialize(rec_, reinterpret_cast<const uint8 *>(c.bytes.data()),
                                              (int32)c.bytes.size()),
              c.status);
    int32 count = 0;
    for (QuillonPropertyEntry *e = Entries()->head; e != nullptr; e = e->next) {
      count++;
    }
    EXPECT_EQ(count, c.entriesAfter);
  }
  int32 i = 0;
  QuillonPropertyList_FreeEntries(Entries());
  // The cases check only status and count; this one reads the value, from a list that had no entry
  // of the id.
  ASSERT_EQ(QuillonPropertyList_Deserialize(rec_, reinterpret_cast<const uint8 *>(seven.data()),
                                            (int32)seven.size()),
            QUILLON_OK);
  EXPECT_EQ(QuillonPropertyList_GetInt(Entries(), 1, 0, &i), QUILLON_OK);
  EXPECT_EQ(i, 7);
  // The size is above the 13-byte minimum, so the missing buffer itself has to be refused.
  EXPECT_EQ(QuillonPropertyList_Deserialize(rec_, nullptr, 20), QUILLON_INVALID_ARG);
}

} // namespace
