// Automation errors as exceptions: the code survives with its text, a code
// without text keeps its number, and a catch of the model's base sees the text.
#include "apps/lib/cui/cuiQuillonError.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuillonError, KeepsTheCodeWithItsText) {
  struct Case {
    int code;
    const char *text;
  };
  const Case cases[] = {
      {4000, "The virtual machine cannot be found"},
      {3006, "The virtual machine needs to be powered on"},
      {8000, "The index parameter does not correspond to a result set"},
      {14, "The operation was cancelled"},
      {7004, "Internal error"},  // no text of its own, but still its own code
      {16000, "Internal error"}, // a lower layer's code
      {1, "Internal error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    quillon::Error e(c.code);
    EXPECT_EQ(e.GetCode(), c.code);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(quillon::GetErrorText(c.code), c.text);
  }
}

TEST(QuillonError, FromATextIsTheGenericFailure) {
  quillon::Error e("the team file names no VM");
  EXPECT_EQ(e.GetCode(), 1);
  EXPECT_STREQ(e.what(), "the team file names no VM");
}

TEST(QuillonError, IsCaughtAsTheModelsErrorWithItsText) {
  std::string text;
  int code = 0;
  try {
    throw quillon::Error(5004);
  } catch (const cui::Error &e) {
    text = e.what();
    const quillon::Error *q = dynamic_cast<const quillon::Error *>(&e);
    ASSERT_NE(q, nullptr);
    code = q->GetCode();
  }
  EXPECT_EQ(text, "The LAN Segment cannot be removed until all virtual machines connected to it "
                  "have been powered off");
  EXPECT_EQ(code, 5004);
}

} // namespace
