/*
 * Checks that known, unknown and last-error numbers give a text, comparing the known ones with
 * what strerror returns.
 */
#include "lib/misc/errnoString.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>

TEST(ErrnoString, GivesTheSystemText) {
  EXPECT_STREQ(ErrnoString(ENOENT), strerror(ENOENT));
  const char *unknown = ErrnoString(123456);
  ASSERT_NE(unknown, nullptr);
  EXPECT_NE(unknown[0], '\0');
  EXPECT_LT(open("/nonexistent/qorvex", O_RDONLY), 0);
  EXPECT_STREQ(LastErrnoString(), strerror(ENOENT));
}
