// The snapshot request's body as the stand-in reads it: the layouts the
// automation library writes, and bodies that announce more than they hold.
#include "apps/ruxStandin/ruxStandinRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/testing/hexBytes.h"

namespace {

// Runs the parser over a table of bodies written as hex, one 32-bit options word, two bytes, two
// 32-bit lengths and the strings, all little-endian. Each row gives the expected verdict and, for
// an accepted body, the expected fields.
TEST(RuxStandinRequest, TakeBodies) {
  struct Case {
    const char *name;
    const char *hex;
    bool ok;
    uint32 options;
    // Null means the flag must be false and the string empty, which is also what an empty name
    // before a description gives.
    const char *snapshotName; // null: none
    const char *description;  // null: none
  };
  // Accepted bodies may carry bytes past the last string, as the parser does not require the body
  // to end there.
  const Case cases[] = {
      {"both",
       "05000000"
       "0001"
       "02000000"
       "03000000"
       "6e6d00"
       "64736300",
       true, 5, "nm", "dsc"},
      {"a name alone, with the spare byte",
       "00000000"
       "0001"
       "02000000"
       "00000000"
       "6e6d00"
       "00",
       true, 0, "nm", nullptr},
      {"a description alone",
       "00000000"
       "0001"
       "00000000"
       "03000000"
       "64736300"
       "00",
       true, 0, nullptr, "dsc"},
      {"an empty name before a description",
       "00000000"
       "0001"
       "00000000"
       "03000000"
       "00"
       "64736300",
       true, 0, nullptr, "dsc"},
      {"neither",
       "07000000"
       "0001"
       "00000000"
       "00000000"
       "0000",
       true, 7, nullptr, nullptr},
      {"shorter than its lengths",
       "00000000"
       "0001"
       "02000000",
       false, 0, nullptr, nullptr},
      {"a name without its NUL",
       "00000000"
       "0001"
       "02000000"
       "00000000"
       "6e6d",
       false, 0, nullptr, nullptr},
      {"a NUL inside the name",
       "00000000"
       "0001"
       "02000000"
       "00000000"
       "6e0000",
       false, 0, nullptr, nullptr},
      {"a length past the end",
       "00000000"
       "0001"
       "ffffffff"
       "ffffffff"
       "6e6d00",
       false, 0, nullptr, nullptr},
      {"a description that runs out",
       "00000000"
       "0001"
       "02000000"
       "05000000"
       "6e6d00"
       "616200",
       false, 0, nullptr, nullptr},
      {"empty", "", false, 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the row's name into a failure message, since the rows share the same assertion lines.
    std::vector<uint8_t> body = qtest::FromHex(c.hex);
    RuxStandinTakeRequest req;
    // A wrong verdict ends the whole test, so later rows do not run.
    ASSERT_EQ(RuxStandinRequest_ParseTake(body.data(), body.size(), &req), c.ok);
    // A refused body may leave fields partly filled: the description that runs out fails after
    // "nm" was stored.
    if (!c.ok) {
      continue;
    }
    EXPECT_EQ(req.options, c.options);
    EXPECT_EQ(req.hasName, c.snapshotName != nullptr);
    EXPECT_EQ(req.name, c.snapshotName != nullptr ? c.snapshotName : "");
    EXPECT_EQ(req.hasDescription, c.description != nullptr);
    EXPECT_EQ(req.description, c.description != nullptr ? c.description : "");
  }
}

} // namespace
