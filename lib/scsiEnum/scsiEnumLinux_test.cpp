/*
 * Runs each of the five SCSI enumeration entries in a death-test child and matches the panic
 * message, with its source path and line number, on stderr.
 */
#include <gtest/gtest.h>

#include "lib/scsiEnum/scsiEnum.h"

namespace {

TEST(ScsiEnumDeathTest, EveryEntryEndsTheProcessNamingItself) {
  struct Case {
    const char *name;
    void (*entry)(void);
  } cases[] = {
      {"1", ScsiEnum_Unsupported1}, {"2", ScsiEnum_Unsupported2}, {"3", ScsiEnum_Unsupported3},
      {"4", ScsiEnum_Unsupported4}, {"5", ScsiEnum_Unsupported5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.entry(), "NOT_IMPLEMENTED lib/scsiEnum/scsiEnumLinux:[0-9]+");
  }
}

} // namespace
