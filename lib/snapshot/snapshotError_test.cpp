// Snapshot status words: how they are made, which mean a cancel, and their texts.
#include <gtest/gtest.h>
#include <string>

#include "lib/snapshot/snapshot.h"

namespace {

// The codes are written as plain numbers, 3 for FILEIO and 5 for DISKLIB, so renumbering them
// fails here.
TEST(SnapshotError, MakeKeepsDetailOnlyForLowerLayers) {
  struct Case {
    uint32 code, detail, wantCode, wantDetail;
  };
  const Case cases[] = {
      {5, 0x100, 0, 0}, // a successful disk status, whatever rides above its code
      {5, 0x2B, 5, 0x2B}, {3, 0, 3, 0}, {3, 7, 3, 7}, {7, 99, 7, 0}, {0, 5, 0, 0},
  };
  // The last case, 0 with detail 5, checks that a success carries no detail either.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.detail));
    SnapshotError e = Snapshot_MakeError(c.code, c.detail);
    EXPECT_EQ(e.code, c.wantCode);
    EXPECT_EQ(e.detail, c.wantDetail);
  }
}

TEST(SnapshotError, CancelAndTexts) {
  struct Case {
    SnapshotError err;
    bool cancel;
    // NULL where only the cancel answer is checked.
    const char *text;
  };
  // 33 is 0x21, so 0x121 has the same low byte as a cancel and yet must not count as one. 22 is
  // the first code past the table, and the text for 3 with 7 comes from the file layer.
  const Case cases[] = {
      {{5, 33}, true, "Operation was cancelled"},
      {{3, 1}, true, nullptr},
      {{5, 0x121}, false, nullptr},
      {{2, 0}, false, "Out of memory"},
      {{22, 0}, false, "Invalid snapshot error"},
      {{14, 0}, false, "A snapshot operation is already in progress"},
      {{9, 0}, false, "Snapshots are not allowed on this virtual machine"},
      {{21, 0},
       false,
       "One of the disks in this virtual machine is already in use by a virtual "
       "machine or by a snapshot"},
      {{3, 7}, false, "Insufficient permissions to access the file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.err.code) + "/" + std::to_string(c.err.detail));
    EXPECT_EQ(Snapshot_ErrorIsCancel(c.err), c.cancel);
    if (c.text != nullptr) {
      EXPECT_STREQ(Snapshot_Err2String(c.err), c.text);
    }
  }
  // The unstripped form keeps the magic and the id.
  EXPECT_STREQ(Snapshot_Err2MsgString({0, 0}),
               "@&!*@*@(msg.snapshot.\"SUCCESS\")The operation completed successfully");
  // Without the magic in front, parentheses are ordinary text and stay.
  EXPECT_STREQ(SnapshotMsgStripId("plain (text)"), "plain (text)");
}

} // namespace
