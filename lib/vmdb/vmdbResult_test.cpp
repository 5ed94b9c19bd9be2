#include <gtest/gtest.h>

#include "lib/vmdb/vmdbResult.h"

TEST(VmdbResult, TextsOfTheTable) {
  struct Case {
    VmdbResult code;
    const char *text;
  };
  const Case cases[] = {
      {3, "The master of a snapshot has changed"},
      {2, "Schema path not found"},
      {1, "False"},
      {0, "OK"},
      {-1, "VMDB failure"},
      {-2, "Schema path not found"},
      {-7, "Not enough memory"},
      {-12, "The master of a snapshot has changed"},
      {-24, "Not in transaction"},
      {-25, "Unrecognized VMDB error code"},
      {-26, "Pipe: Would block"},
      {-31, "Pipe: Write failed"},
      {-32, "Pipe: Read failed"},
      {-37, "No permission to perform this operation"},
      {-42, "The provided shared memory was not formatted"},
      {-49, "Method called from the wrong process"},
      {-57, "Message has already been displayed"},
      {-58, "RUX file is corrupt"},
      {-59, "Unrecognized VMDB error code"},
      {4, "Unrecognized VMDB error code"},
      {INT32_MIN, "Unrecognized VMDB error code"},
      {INT32_MAX, "Unrecognized VMDB error code"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(Vmdb_GetErrorText(c.code), c.text);
  }
}

TEST(VmdbResult, EveryCodeHasStaticText) {
  for (VmdbResult code = -60; code <= 5; code++) {
    SCOPED_TRACE(code);
    const char *text = Vmdb_GetErrorText(code);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, Vmdb_GetErrorText(code)); // the same constant every time
    EXPECT_GT(strlen(text), 0u);
  }
}
