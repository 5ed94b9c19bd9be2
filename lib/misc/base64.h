// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

Bool Base64_Encode(const uint8 *src, size_t srcSize, char *dst, size_t dstMax, size_t *dstSize);
Bool Base64_Decode(const char *src, uint8 *dst, size_t dstMax, size_t *dstSize);
// The result counts the closing NUL, so 3 bytes give 4 + 1 = 5. It is 0 when the size would not
// fit in size_t. src is not read.
size_t Base64_EncodedLength(const uint8 *src, size_t srcLength);
size_t Base64_DecodedLength(const char *src, size_t length);
Bool Base64_IsValid(const char *src, size_t length);
Bool Base64_EncodeAlloc(const uint8 *src, size_t srcSize, char **dst);
Bool Base64_DecodeAlloc(const char *src, uint8 **dst, size_t *dstSize);
