/*
 * Pins the public texts of the VMDB result codes through Vmdb_GetErrorText. One test compares each
 * code with its exact text, including codes just outside the table and the limits of the integer
 * type. The other walks a range across both ends of the table and asks for a constant, non-empty
 * text each time. The tests share no state and need no setup.
 */
#include <gtest/gtest.h>

#include "lib/vmdb/vmdbResult.h"

// Every code of the table, with its exact text.
TEST(VmdbResult, TextsOfTheTable) {
  struct Case {
    VmdbResult code;
    const char *text;
  };
  // The codes are written as numbers, not as enum names, so renumbering the enum or shifting the
  // table by one entry fails here. The last four cases lie outside: -59 and 4 are the nearest
  // neighbours of the known codes, and INT32_MIN cannot be negated, so it must be turned away
  // before the table is indexed.
  const Case cases[] = {
      {3, "The master of a snapshot has changed"},
      {2, "Schema path not found"},
      {1, "False"},
      {0, "OK"},
      {-1, "VMDB failure"},
      {-2, "Schema path not found"},
      {-3, "Not implemented"},
      {-4, "Illegal operation occurred at the root node"},
      {-5, "File or directory already exists"},
      {-6, "Invalid argument"},
      {-7, "Not enough memory"},
      {-8, "Already subscribed"},
      {-9, "Invalid pointer"},
      {-10, "Invalid type"},
      {-11, "Type mismatch"},
      {-12, "The master of a snapshot has changed"},
      {-13, "Schema mismatch"},
      {-14, "Pipe connection has been broken"},
      {-15, "Not a local path"},
      {-16, "Invalid path"},
      {-17, "Nested cross reference"},
      {-18, "Null cross reference"},
      {-19, "A one-of constraint has been violated"},
      {-20, "Stale data"},
      {-21, "Transaction is already in progress"},
      {-22, "Circular cross reference"},
      {-23, "The supplied buffer is too small"},
      {-24, "Not in transaction"},
      {-25, "Unrecognized VMDB error code"},
      {-26, "Pipe: Would block"},
      {-27, "Pipe: End of message"},
      {-28, "Pipe: Bad version"},
      {-29, "Pipe: Bad token"},
      {-30, "Cannot commit across distributed paths"},
      {-31, "Pipe: Write failed"},
      {-32, "Pipe: Read failed"},
      {-33, "Pipe: Read error"},
      {-34, "VMDB: Null poll"},
      {-35, "VMDB: Null"},
      {-36, "VMDB: Not null"},
      {-37, "No permission to perform this operation"},
      {-38, "Invalid subject SID"},
      {-39, "Invalid object SID"},
      {-40, "A needed callback function was not provided"},
      {-41, "The operation has timed out"},
      {-42, "The provided shared memory was not formatted"},
      {-43, "Operation inconsistent with current state"},
      {-44, "Message"},
      {-45, "Failed to connect to peer process"},
      {-46, "Failed to launch peer process"},
      {-47, "No security sub-policy for the given path"},
      {-48, "Operation cancelled"},
      {-49, "Method called from the wrong process"},
      {-50, "The requested operation is already in progress"},
      {-51, "Cannot find a valid peer process to connect to"},
      {-52, "Bad subscription path or no longer subscribed"},
      {-53, "The virtual device can only be used on the host"},
      {-54, "A needed key was not supplied"},
      {-55, "File not found"},
      {-56, "An asynchronous commit has yet to complete"},
      {-57, "Message has already been displayed"},
      {-58, "RUX file is corrupt"},
      {-59, "Unrecognized VMDB error code"},
      {4, "Unrecognized VMDB error code"},
      {INT32_MIN, "Unrecognized VMDB error code"},
      {INT32_MAX, "Unrecognized VMDB error code"},
  };
  for (const Case &c : cases) {
    // Prints the code with a failure, since several codes share one text and the text alone would
    // not tell them apart.
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(Vmdb_GetErrorText(c.code), c.text);
  }
}

TEST(VmdbResult, EveryCodeHasStaticText) {
  // Runs two codes past each end: -60 and -59 below the table, 4 and 5 above the last positive
  // code.
  for (VmdbResult code = -60; code <= 5; code++) {
    SCOPED_TRACE(code);
    const char *text = Vmdb_GetErrorText(code);
    // An assertion that ends the test, because the strlen below cannot take a null pointer.
    ASSERT_NE(text, nullptr);
    // On two char pointers EXPECT_EQ compares addresses, not contents, so a text built anew for
    // each call would fail.
    EXPECT_EQ(text, Vmdb_GetErrorText(code)); // the same constant every time
    EXPECT_GT(strlen(text), 0u);
  }
}
