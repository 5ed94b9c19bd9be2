// The error table: its rows in their order, the texts read through the message
// catalogue, and the mappers from the lower layers' statuses.
#include "apps/lib/quillon/quillonError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "apps/lib/quillon/quillonErrorInt.h"
#include "lib/disklib/diskLib.h"
#include "lib/user/msg.h"

namespace {

// Takes over the string Quillon_GetErrorText allocates: copies it, then frees it, so the tests can
// compare by value. A null result becomes "(null)", since building a std::string from a null
// pointer is undefined; the comparison then simply fails.
std::string Text(QuillonErrorCode code) {
  char *text = Quillon_GetErrorText(code);
  std::string s = text != nullptr ? text : "(null)";
  free(text);
  return s;
}

TEST(QuillonErrorTable, HoldsItsRowsInTheirOrderEndingWithFail) {
  size_t count = 0;
  const QuillonErrorRow *rows = QuillonErrorInt_Table(&count);
  // ASSERT, not EXPECT: a wrong count has to end the test here, because the lines below index rows
  // up to 74 and count - 1.
  ASSERT_EQ(count, 76u);
  EXPECT_EQ(rows[0].code, 0u);
  EXPECT_EQ(rows[count - 1].code, 1u); // the end of the table and the answer for the rest
  const std::string prefix = std::string(MSG_MAGIC) + "(msg.quillonErrMsgId.QUILLON_";
  for (size_t i = 0; i < count; i++) {
    SCOPED_TRACE(rows[i].message);
    // With a start position of 0, rfind can match only at the very beginning, so this is a
    // starts-with check; a prefix found later in the message gives npos.
    EXPECT_EQ(std::string(rows[i].message).rfind(prefix, 0), 0u);
    // Compares each row with those before it, so every pair is checked once and no code can have
    // two rows.
    for (size_t j = 0; j < i; j++) {
      EXPECT_NE(rows[i].code, rows[j].code);
    }
  }
  // A few rows by position: the order is fixed.
  EXPECT_EQ(rows[16].code, 1000u);
  // A position isn't a code. QUILLON_FAIL stands last instead of second, so sixteen codes (0 and 2
  // to 20) fill rows 0 to 15, 1000 is row 16 and 3013 is row 33.
  EXPECT_EQ(rows[33].code, 3013u);
  EXPECT_EQ(rows[55].code, 13000u);
  EXPECT_EQ(rows[74].code, 18001u);
}

TEST(QuillonErrorTable, TextsComeThroughTheCatalogue) {
  struct Case {
    QuillonErrorCode code;
    const char *text;
  };
  const Case cases[] = {
      {0, "The operation was successful"},
      {1, "Internal error"},
      {12345, "Internal error"}, // no row
      {16000, "Internal error"}, // a mapper's code without text
      {7004, "Internal error"},
      {13000, "The operation completed successfully."}, // shown as it stands
      {6002, "Cannot change a read-only property"},
      {1000, "The handle is not a valid Quillon object"},
      {18001, "This feature can only be supported on local host."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Text(c.code), c.text);
  }
  // EXPECT_STREQ compares characters, not addresses. The function returns the raw literal, magic
  // and id included, whereas Text() gives only the readable part.
  EXPECT_STREQ(Quillon_GetErrorMsgId(12345), Quillon_GetErrorMsgId(QUILLON_FAIL));
  EXPECT_STREQ(Quillon_GetErrorMsgId(QUILLON_FILE_NOT_FOUND),
               MSG_MAGIC "(msg.quillonErrMsgId.QUILLON_FILE_NOT_FOUND)A file was not found");
}

TEST(QuillonErrorTable, TheCpuTextHoldsTwoSentencesFiftyThreeBlanksApart) {
  const std::string first =
      "This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU.";
  const std::string second = "The virtual machine cannot be powered on.";
  // The blanks are built by count, so a change in their number fails the test.
  EXPECT_EQ(Text(QUILLON_VM_NOT_ENOUGH_CPUS), first + std::string(53, ' ') + second);
}

TEST(QuillonErrorMappers, DiskLibraryStatuses) {
  struct Case {
    const char *name;
    uint32 status;
    QuillonErrorCode code;
  };
  // The detail sits above the status code, at a place that depends on the code: from bit 12 for
  // FILEIO, bit 8 for IOMGR, bit 16 for SYSTEM. In the third FILEIO row 6 << 12 gives 6 although
  // bits 16 to 19 are set too. Expected values written as numbers such as 14004 or 17005 have no
  // enumerator in the header.
  const Case cases[] = {
      {"success", DISKLIBERR_SUCCESS, 0},
      {"FILENOTFOUND", DISKLIBERR_FILENOTFOUND, QUILLON_FILE_NOT_FOUND},
      {"FILENOTFOUND with a detail bit", DISKLIBERR_FILENOTFOUND | 0x100, QUILLON_FAIL},
      {"FileIO lock failed in bits 12-15", 4u << 12 | DISKLIBERR_FILEIO, 20},
      {"FileIO: only bits 12-15 count", 0xF0000u | 6u << 12 | DISKLIBERR_FILEIO, 6},
      {"FileIO without detail", DISKLIBERR_FILEIO, 0},
      {"AIO sector check", 5u << 8 | DISKLIBERR_IOMGR, 14004},
      {"AIO end of file", 7u << 8 | DISKLIBERR_IOMGR, 14005},
      {"AIO past its table", 9u << 8 | DISKLIBERR_IOMGR, QUILLON_FAIL},
      {"system error", 2u << 16 | DISKLIBERR_SYSTEM, QUILLON_FAIL},
      {"crypto wrong password", 8u << 8 | DISKLIBERR_CRYPTO, 17005},
      {"key safe parameter", 10u << 8 | DISKLIBERR_KEYSAFE, QUILLON_INVALID_ARG},
      {"NBD lost connection", 12u << 8 | DISKLIBERR_NBD, 14011},
      {"block list locked", 5u << 8 | DISKLIBERR_BLKLST, 20},
      {"block list past its table", 28u << 8 | DISKLIBERR_BLKLST, QUILLON_FAIL},
      {"NOSPACE", DISKLIBERR_NOSPACE, QUILLON_ERROR_DISK_FULL},
      {"INVALIDCHAIN", DISKLIBERR_INVALIDCHAIN, 16030},
      {"V2I", DISKLIBERR_V2I, QUILLON_FAIL},
      {"unknown code", 200, QUILLON_FAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quillon_ErrorFromDiskLib(c.status), c.code);
  }
}

TEST(QuillonErrorMappers, DatabaseAndSnapshotResults) {
  struct Case {
    int32 result;
    QuillonErrorCode code;
  };
  // Results from 0 to 3 all count as success; the failures are negative, and several may share a
  // code, as -25 and -12 do.
  const Case vmdb[] = {{0, 0},   {1, 0},      {2, 0},    {3, 0},      {-25, 4}, {-12, 4},
                       {-55, 6}, {-58, 4002}, {-37, 17}, {-14, 3006}, {-44, 1}, {-7, 2}};
  for (const Case &c : vmdb) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(Quillon_ErrorFromVmdb(c.result), c.code);
  }
  // The mapping isn't a fixed offset: 1 gives 13000 but 21 gives 13015, and 6 and 17 give general
  // codes outside the 13000 range.
  const Case snapshot[] = {{0, 0}, {1, 13000}, {6, 4002}, {17, 6}, {21, 13015}, {22, 1}};
  for (const Case &c : snapshot) {
    SCOPED_TRACE(c.result);
    // The struct is shared with the signed database results; the snapshot values are all
    // non-negative, so the cast keeps them.
    EXPECT_EQ(Quillon_ErrorFromSnapshot((uint32)c.result), c.code);
  }
}

TEST(QuillonErrorMappers, FailureSentencesOfTheVmProcess) {
  const std::string memory =
      "Not enough physical memory is available to power on this virtual machine.";
  const std::string cpus =
      "This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU";
  struct Case {
    const char *name;
    std::string text;
    Bool found;
    QuillonErrorCode code;
  };
  // In the first row the CPU sentence comes first in the text, yet 3011 wins: the order of the
  // checks decides, not the position. The leading "x " and "Error: " show that a sentence may
  // stand anywhere in the text.
  const Case cases[] = {
      {"memory and CPU sentences: the memory one", "x " + cpus + ". " + memory, TRUE, 3011},
      {"the CPU sentence ending the text without its full stop", "Error: " + cpus, TRUE, 3013},
      {"no guest OS", "The configuration file does not specify a guest operating system.", TRUE,
       3010},
      {"memory without its full stop", memory.substr(0, memory.size() - 1), FALSE, -1},
      {"case matters",
       "not enough physical memory is available to power on this virtual "
       "machine.",
       FALSE, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case to a value that is no error code, so the rows expecting FALSE also
    // prove that the mapper left it untouched.
    QuillonErrorCode code = -1;
    EXPECT_EQ(Quillon_ErrorFromMessageText(c.text.c_str(), &code), c.found);
    EXPECT_EQ(code, c.code);
  }
  QuillonErrorCode code = -1;
  EXPECT_FALSE(Quillon_ErrorFromMessageText(nullptr, &code));
  // The text does match here, so it is the null output pointer alone that makes the answer FALSE.
  EXPECT_FALSE(Quillon_ErrorFromMessageText(memory.c_str(), nullptr));
}

} // namespace
