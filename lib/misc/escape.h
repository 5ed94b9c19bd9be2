// Byte escapes of the form <escape byte><two hex digits>, and URL component escapes.
// Results are new NUL-terminated heap blocks; their lengths do not count the NUL.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

// bytesToEsc: 256 entries, non-zero for each byte value written escaped.
char *Escape_Encode(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                    size_t *sizeOut);
char *Escape_Decode(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);
void Escape_UrlComponent(const char *src, char *dst, size_t dstSize);
// The value of one hexadecimal digit (either case), or -1 for any other byte.
int Escape_HexDigitValue(unsigned char c);
