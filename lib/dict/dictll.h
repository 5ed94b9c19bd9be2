// Single lines of the dictionary file format: name = "value" with "|" escapes.
#pragma once

#include <cstddef>
#include <cstdio>

#include "lib/misc/basicTypes.h"
#include "lib/misc/growBuf.h"

// Parses the first line of buf; returns the position after it, NULL when len is 0.
// *line is always a new copy; *name and *value are new strings for a definition,
// else NULL.
const char *DictLL_ParseLine(const char *buf, size_t len, char **line, char **name, char **value);
// 0 read error, 1 end of file, 2 a line.
int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);
Bool DictLL_FormatLine(GrowBuf *out, const char *name, const char *value);
Bool DictLL_PutLine(FILE *stream, const char *name, const char *value);
