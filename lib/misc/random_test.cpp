#include "lib/misc/random.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>

TEST(RandomCrypto, FillsTheWholeBuffer) {
  // Each draw must overwrite every byte: a buffer left partly at its old value
  // would show up as a run of the fill byte in some draw.
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    unsigned char buf[4096];
    memset(buf, 0xA5, sizeof buf);
    ASSERT_TRUE(Random_Crypto(sizeof buf, buf));
    int tail = 0;
    while (tail < 64 && buf[sizeof buf - 1 - tail] == 0xA5) {
      tail++;
    }
    EXPECT_LT(tail, 4);
    seen.insert(std::string(reinterpret_cast<char *>(buf), 32));
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(Random_Crypto(0, nullptr));
}
