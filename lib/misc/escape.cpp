// Byte escapes: an escape byte followed by two hexadecimal digits stands for one
// byte. Decoding is lenient: anything that is not a whole escape is kept as it
// stands, so decoding text that was never encoded changes nothing.
#include "lib/misc/escape.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/growBuf.h"

namespace {

const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

bool EscapeIsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

int Escape_HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

char *Escape_Encode(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                    size_t *sizeOut) {
  const unsigned char *in = (const unsigned char *)bufIn;
  // The output is sized before it is written and allocated once: the text may
  // be a secret (a value of an encrypted dictionary), and a buffer that grows
  // would leave copies of it in freed memory.
  size_t escapes = 0;
  for (size_t i = 0; i < sizeIn; i++) {
    escapes += bytesToEsc[in[i]] != 0;
  }
  if (escapes > (SIZE_MAX - 1 - sizeIn) / 2) {
    return NULL;
  }
  size_t size = sizeIn + 2 * escapes;
  char *out = (char *)malloc(size + 1);
  if (out == NULL) {
    return NULL;
  }
  char *p = out;
  for (size_t i = 0; i < sizeIn; i++) {
    if (bytesToEsc[in[i]] == 0) {
      *p++ = (char)in[i];
    } else {
      *p++ = escByte;
      *p++ = kHexUpper[in[i] >> 4];
      *p++ = kHexUpper[in[i] & 0xF];
    }
  }
  *p = '\0';
  if (sizeOut != NULL) {
    *sizeOut = size;
  }
  return out;
}

char *Escape_Decode(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut) {
  if (sizeIn == SIZE_MAX) {
    return NULL;
  }
  const unsigned char *in = (const unsigned char *)bufIn;
  const unsigned char esc = (unsigned char)escByte;
  // Decoding never lengthens the text.
  unsigned char *out = (unsigned char *)malloc(sizeIn + 1);
  if (out == NULL) {
    return NULL;
  }
  size_t n = 0;
  enum { NORMAL, FIRST_DIGIT, SECOND_DIGIT } state = NORMAL;
  int high = 0;
  for (size_t i = 0; i < sizeIn; i++) {
    unsigned char c = in[i];
    out[n++] = c;
    switch (state) {
    case NORMAL:
      if (c == esc) {
        state = FIRST_DIGIT;
      }
      break;
    case FIRST_DIGIT:
      high = Escape_HexDigitValue(c);
      state = high < 0 ? NORMAL : SECOND_DIGIT;
      break;
    case SECOND_DIGIT: {
      int low = Escape_HexDigitValue(c);
      if (low >= 0) {
        n -= 3;
        out[n++] = (unsigned char)(high << 4 | low);
      }
      state = NORMAL;
      break;
    }
    }
  }
  out[n] = '\0';
  unsigned char *trimmed = (unsigned char *)realloc(out, n + 1);
  if (trimmed != NULL) {
    out = trimmed;
  }
  if (sizeOut != NULL) {
    *sizeOut = n;
  }
  return (char *)out;
}

void Escape_UrlComponent(const char *src, char *dst, size_t dstSize) {
  if (dst == NULL || dstSize == 0) {
    return;
  }
  size_t n = 0;
  // Before each byte more than four bytes of room are left, so an escape and
  // the NUL always fit.
  for (const unsigned char *p = (const unsigned char *)src; p != NULL && *p != '\0'; p++) {
    if (dstSize - n <= 4) {
      break;
    }
    if (EscapeIsAsciiAlnum(*p)) {
      dst[n++] = (char)*p;
    } else {
      dst[n++] = '%';
      dst[n++] = kHexLower[*p >> 4];
      dst[n++] = kHexLower[*p & 0xF];
    }
  }
  dst[n] = '\0';
}
