// Map text, as map files hold it and lunquery prints it after its first line.
// A map has one or more sections:
//
//   Mapping for file NAME (SIZE bytes in Size):
//   [FILEOFFSET:LENGTH] --> [LUN/PROTOCOL:(LUNOFFSET --> LUNEND)]    one a line, in order
//   NUM_PROPERTIES: N
//   PROPERTY: KEY --- VALUE                                          N lines
//
// The text is outside input. A line holds at most 2047 characters and a LUN name
// 107; names, keys and values hold no white space. Lines beyond the limits,
// values that do not parse, negative numbers, empty extents and extents whose
// end would pass the largest offset are refused with 14 (RPC failure); nothing
// is read past a buffer.
#pragma once

#include <cstddef>
#include <cstdio>

#include "lib/blockList/mapper.h"

#define MAPFILE_LINE_MAX 2047

// The handle record of both mapper back ends: the stream the map is read from
// and what was read of it.
struct MapText {
  FILE *stream;
  char *buffer; // SlaveMapper: the program's output the stream reads
  uint64 size;  // of the mapped file, from the section's header
  char **keys;  // null-terminated, with values beside them
  char **values;
  size_t numProperties;
  uint64 lease; // SlaveMapper: the lease handle lunquery reported
};

// Reads lines until the header of the named section; the stream then stands at
// its first extent line. 4 when there is none.
BlockListStatus MapFile_FindSection(FILE *stream, const char *name, uint64 *size);
// Reads the next extent line, which must start at offset (1 otherwise).
BlockListStatus MapFile_NextEntry(FILE *stream, uint64 offset, MapperEntry *entry);
// Reads the property count and lines into text's key and value arrays.
BlockListStatus MapFile_ReadProperties(FILE *stream, MapText *text);
// Closes the stream and frees the buffer and the properties.
void MapFile_Clear(MapText *text);

// The lines lunquery answers with: "*RESULT* %d" and "Handle: 0x%x 0x%Lx".
Bool MapFile_ParseResult(const char *line, int *result);
Bool MapFile_ParseHandle(const char *line, uint32 *first, uint64 *lease);
// Reads one line of at most MAPFILE_LINE_MAX characters (a new string, no line
// end): 1 a line, 0 the end of the text, -1 a line too long, holding a NUL byte,
// or unreadable.
int MapFile_ReadLine(FILE *stream, char **line);

// The operations both back ends share on their MapText handle.
BlockListStatus MapText_Size(void *handle, uint64 *size);
BlockListStatus MapText_NextEntry(void *handle, uint64 offset, MapperEntry *entry);
// Reads the properties; a failure is also reported on standard error.
BlockListStatus MapText_PropertyKeys(void *handle, char ***keys);
BlockListStatus MapText_PropertyValue(void *handle, const char *key, char **value);
