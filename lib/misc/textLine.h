// Reading one text line of any length from a stream.
#pragma once

#include <cstddef>
#include <cstdio>

#include "lib/misc/basicTypes.h"

enum {
  TEXTLINE_ERROR = 0, // errno says why
  TEXTLINE_EOF = 1,
  TEXTLINE_LINE = 2,
};

// The line (a new string without "\n" or "\r\n") goes to *line; maxLength 0 means
// no limit. Lines may hold NUL bytes: *length tells the whole length.
int TextLine_Read(FILE *stream, char **line, size_t maxLength, size_t *length);
