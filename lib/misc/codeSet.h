// Conversion between UTF-8, UTF-16 and the locale's code set. Results are new heap
// blocks followed by their terminator; lengths do not count the terminator.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

Bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_CurrentToUtf16(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
