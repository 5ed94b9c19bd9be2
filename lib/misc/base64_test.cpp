/*
 * Checks the encoder and decoder against known pairs, a round trip of all byte values, tight
 * buffers and malformed text. Results start with junk values, so a call that fails to set them is
 * noticed. Both the caller's-buffer functions and the allocating ones are run, and the latter's
 * results are freed by the test.
 */
#include "lib/misc/base64.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const uint8 *Bytes(const std::string &s) {
  return reinterpret_cast<const uint8 *>(s.data());
}

// The buffer has exactly the size that Base64_EncodedLength gives. That size includes the NUL and
// n does not, hence n + 1.
std::string Encode(const std::string &bytes) {
  std::vector<char> dst(Base64_EncodedLength(Bytes(bytes), bytes.size()));
  size_t n = 12345;
  EXPECT_TRUE(Base64_Encode(Bytes(bytes), bytes.size(), dst.data(), dst.size(), &n));
  EXPECT_EQ(n + 1, dst.size());
  EXPECT_EQ(dst[n], '\0');
  return std::string(dst.data(), n);
}

} // namespace

TEST(Base64, RfcVectors) {
  struct Case {
    const char *bytes;
    const char *text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes = c.bytes;
    EXPECT_EQ(Encode(bytes), c.text);

    char *text = nullptr;
    ASSERT_TRUE(Base64_EncodeAlloc(Bytes(bytes), bytes.size(), &text));
    EXPECT_STREQ(text, c.text);
    free(text);

    EXPECT_EQ(Base64_DecodedLength(c.text, strlen(c.text)), bytes.size());
    std::vector<uint8> dst(bytes.size() + 1);
    size_t n = 12345;
    // The decoder is told the exact room, so this also shows that no spare byte is needed. The
    // vector has one extra so that the empty case still has a real buffer.
    ASSERT_TRUE(Base64_Decode(c.text, dst.data(), bytes.size(), &n));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dst.data()), n), bytes);

    uint8 *decoded = nullptr;
    n = 12345;
    ASSERT_TRUE(Base64_DecodeAlloc(c.text, &decoded, &n));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded), n), bytes);
    free(decoded);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  // 256 is 85 groups of three and one byte over, so the padded ending is covered as well.
  for (int i = 0; i < 256; i++) {
    all += static_cast<char>(255 - i);
  }
  std::string text = Encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_TRUE(Base64_IsValid(text.c_str(), text.size()));
  uint8 *decoded = nullptr;
  size_t n = 0;
  ASSERT_TRUE(Base64_DecodeAlloc(text.c_str(), &decoded, &n));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded), n), all);
  free(decoded);
}

TEST(Base64, EncodeNeedsRoomForTheNul) {
  const uint8 three[3] = {'a', 'b', 'c'};
  EXPECT_EQ(Base64_EncodedLength(three, 3), 5u);
  char four[4];
  size_t n = 0;
  // The 4 characters would fit, but the NUL would not, so the call is refused.
  EXPECT_FALSE(Base64_Encode(three, 3, four, sizeof four, &n));
  char five[5];
  EXPECT_TRUE(Base64_Encode(three, 3, five, sizeof five, &n));
  EXPECT_STREQ(five, "YWJj");
  EXPECT_EQ(n, 4u);
}

TEST(Base64, DecodeEdges) {
  struct Case {
    const char *text;
    size_t room;
    bool ok;
    const char *bytes; // what was decoded, also on failure
  };
  const Case cases[] = {
      {"Zm9v\nYmFy\r\n", 6, true, "foobar"},
      {" Zm 9v\tYm\r\nFy ", 6, true, "foobar"},
      {"Zg==Zm9v", 6, true, "f"}, // ends at the first "="
      {"Zg", 6, true, "f"},       // padding is not required
      {"Zm9vYg==", 4, true, "foob"},
      {"Zm9vYg==", 3, false, "foo"}, // a character arrived with no room left
      {"Zm9v", 3, true, "foo"},
      {"Zm9v*mFy", 6, false, "foo"}, // outside the alphabet
      {"Zm9v-_", 6, false, "foo"},   // the URL alphabet is not this one
      {"", 0, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // One byte beyond the stated room is filled with 0xEE to show up a write past the end. In the
    // case with room 3, "Y" arrives when 3 bytes are already written, so decoding fails there and
    // keeps "foo".
    std::vector<uint8> dst(c.room + 1, 0xEE);
    size_t n = 12345;
    EXPECT_EQ(Base64_Decode(c.text, dst.data(), c.room, &n), c.ok);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dst.data()), n), c.bytes);
    EXPECT_EQ(dst[c.room], 0xEE) << "wrote past the destination";
  }

  uint8 *decoded = reinterpret_cast<uint8 *>(1);
  size_t n = 7;
  EXPECT_FALSE(Base64_DecodeAlloc("Zm9v!", &decoded, &n));
  EXPECT_EQ(decoded, nullptr);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(Base64_DecodeAlloc("Zm9v\nYg", &decoded, &n)); // unpadded, with a break
  EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded), n), "foob");
  free(decoded);
}

// The decoded length is worked out from the text length and trailing "=" alone. "Zg" therefore
// gives 2 / 4 * 3 = 0 although it decodes to one byte, and "Zm 9" gives 3 in spite of its space.
TEST(Base64, ValidityAndDecodedLength) {
  struct Case {
    const char *text;
    bool valid;
    size_t decodedLength;
  };
  const Case cases[] = {
      {"Zm9vYmFy", true, 6}, {"Zm9vYg==", true, 4}, {"Zm9vYmE=", true, 5}, {"ab+/", true, 3},
      {"Zm 9", false, 3},    {"Zm9\n", false, 3},   {"Zm-_", false, 3},    {"Zg", true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64_IsValid(c.text, strlen(c.text)), c.valid);
    EXPECT_EQ(Base64_DecodedLength(c.text, strlen(c.text)), c.decodedLength);
  }
  // The length, not the NUL, bounds this check, so an inner NUL is invalid here, while the decoder
  // takes it as the end.
  EXPECT_FALSE(Base64_IsValid("Zm\0v", 4));
}
