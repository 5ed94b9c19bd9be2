// main() of every test binary: death tests fork a fresh process image (safe with
// threads), and messages never wait for standard input.
#include <gtest/gtest.h>

#include "lib/user/msg.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Msg_SetInteractive(FALSE);
  return RUN_ALL_TESTS();
}
