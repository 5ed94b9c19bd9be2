// Base64 with the standard alphabet and "=" padding, no line breaks. Decoding
// skips white space, stops at the first "=" or the NUL, and never writes past the
// destination. The decoding table is a constant, so it needs no start-up and is
// safe to use from any thread.
#include "lib/misc/base64.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table entries besides the 6-bit values.
enum : int8_t {
  BASE64_INVALID = -1,
  BASE64_SPACE = -2,
  BASE64_END = -3, // "=" or the NUL
};

constexpr std::array<int8_t, 256> Base64MakeTable() {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    t[i] = BASE64_INVALID;
  }
  for (int i = 0; i < 64; i++) {
    t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  t[' '] = t['\t'] = t['\n'] = t['\r'] = t['\v'] = t['\f'] = BASE64_SPACE;
  t['='] = t[0] = BASE64_END;
  return t;
}

constexpr std::array<int8_t, 256> kDecode = Base64MakeTable();

} // namespace

Bool Base64_Encode(const uint8 *src, size_t srcSize, char *dst, size_t dstMax, size_t *dstSize) {
  size_t need = Base64_EncodedLength(src, srcSize);
  if (need == 0 || need > dstMax || dst == NULL) {
    if (dstSize != NULL) {
      *dstSize = 0;
    }
    return FALSE;
  }
  char *out = dst;
  size_t i = 0;
  for (; i + 3 <= srcSize; i += 3) {
    uint32 v = (uint32)src[i] << 16 | (uint32)src[i + 1] << 8 | src[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 0x3F];
    *out++ = kAlphabet[(v >> 6) & 0x3F];
    *out++ = kAlphabet[v & 0x3F];
  }
  size_t rest = srcSize - i;
  if (rest > 0) {
    uint32 v = (uint32)src[i] << 16 | (rest == 2 ? (uint32)src[i + 1] << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 0x3F];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *out++ = '=';
  }
  *out = '\0';
  if (dstSize != NULL) {
    *dstSize = (size_t)(out - dst);
  }
  return TRUE;
}

Bool Base64_Decode(const char *src, uint8 *dst, size_t dstMax, size_t *dstSize) {
  size_t n = 0;
  uint32 bits = 0;
  int count = 0;
  Bool ok = TRUE;
  if (src == NULL) {
    ok = FALSE;
  } else {
    for (const uint8 *p = (const uint8 *)src;; p++) {
      int8_t v = kDecode[*p];
      if (v == BASE64_SPACE) {
        continue;
      }
      if (v == BASE64_END) {
        break;
      }
      if (v == BASE64_INVALID || n >= dstMax) {
        ok = FALSE;
        break;
      }
      bits = (bits << 6 | (uint32)v) & 0xFFFFFF;
      count += 6;
      if (count >= 8) {
        count -= 8;
        dst[n++] = (uint8)(bits >> count);
      }
    }
  }
  if (dstSize != NULL) {
    *dstSize = n;
  }
  return ok;
}

size_t Base64_EncodedLength(const uint8 *, size_t srcLength) {
  size_t groups = srcLength / 3 + (srcLength % 3 != 0);
  if (groups > (SIZE_MAX - 1) / 4) {
    return 0; // cannot be represented; callers treat it as failure
  }
  return groups * 4 + 1;
}

size_t Base64_DecodedLength(const char *src, size_t length) {
  size_t n = length / 4 * 3;
  if (src == NULL || length < 2) {
    return n;
  }
  if (src[length - 1] == '=') {
    n--;
  }
  if (src[length - 2] == '=' && n > 0) {
    n--;
  }
  return n;
}

Bool Base64_IsValid(const char *src, size_t length) {
  for (size_t i = 0; i < length; i++) {
    uint8 c = (uint8)src[i];
    if (c != '=' && (c == 0 || kDecode[c] < 0)) {
      return FALSE;
    }
  }
  return TRUE;
}

Bool Base64_EncodeAlloc(const uint8 *src, size_t srcSize, char **dst) {
  *dst = NULL;
  size_t need = Base64_EncodedLength(src, srcSize);
  if (need == 0) {
    return FALSE;
  }
  char *text = (char *)malloc(need);
  if (text == NULL) {
    return FALSE;
  }
  if (!Base64_Encode(src, srcSize, text, need, NULL)) {
    free(text);
    return FALSE;
  }
  *dst = text;
  return TRUE;
}

Bool Base64_DecodeAlloc(const char *src, uint8 **dst, size_t *dstSize) {
  *dst = NULL;
  if (dstSize != NULL) {
    *dstSize = 0;
  }
  if (src == NULL) {
    return FALSE;
  }
  // Every four characters give at most three bytes, padded or not, so this is
  // always enough for the decoder's room check.
  size_t len = strlen(src);
  size_t max = (len / 4 + 1) * 3;
  uint8 *bytes = (uint8 *)malloc(max);
  if (bytes == NULL) {
    return FALSE;
  }
  size_t n;
  if (!Base64_Decode(src, bytes, max, &n)) {
    free(bytes);
    return FALSE;
  }
  *dst = bytes;
  if (dstSize != NULL) {
    *dstSize = n;
  }
  return TRUE;
}
