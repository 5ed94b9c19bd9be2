// Reading one text line of any length with fgets. The free part of the buffer is
// filled with 0xFF before each read, so the last zero byte in it marks where
// fgets stopped: lines that contain NUL bytes come back whole.
#include "lib/misc/textLine.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/misc/growBuf.h"

namespace {

// The line's length so far: a carriage return at the end may still turn out to
// be part of the line end.
size_t TextLineLength(const GrowBuf *b) {
  uint32 size = GrowBuf_GetSize(b);
  if (size > 0 && ((const char *)GrowBuf_Get(b))[size - 1] == '\r') {
    return size - 1;
  }
  return size;
}

int TextLineFail(GrowBuf *b, int err) {
  GrowBuf_Destroy(b);
  errno = err;
  return TEXTLINE_ERROR;
}

} // namespace

int TextLine_Read(FILE *stream, char **line, size_t maxLength, size_t *length) {
  *line = NULL;
  if (length != NULL) {
    *length = 0;
  }
  GrowBuf b;
  GrowBuf_Init(&b);
  for (;;) {
    if (maxLength != 0 && TextLineLength(&b) > maxLength) {
      return TextLineFail(&b, E2BIG);
    }
    uint32 size = GrowBuf_GetSize(&b);
    if (size > UINT32_MAX - 2 || !GrowBuf_Enlarge(&b, size + 2)) {
      return TextLineFail(&b, ENOMEM);
    }
    char *chunk = (char *)GrowBuf_Get(&b) + size;
    size_t room = GrowBuf_GetAllocatedSize(&b) - size;
    if (room > INT_MAX) {
      room = INT_MAX;
    }
    memset(chunk, 0xFF, room);
    if (fgets(chunk, (int)room, stream) == NULL) {
      if (ferror(stream)) {
        int err = errno;
        GrowBuf_Destroy(&b);
        errno = err;
        return TEXTLINE_ERROR;
      }
      if (size == 0) {
        GrowBuf_Destroy(&b);
        return TEXTLINE_EOF;
      }
      break; // the last line of the file has no newline
    }
    const char *end = (const char *)memrchr(chunk, '\0', room);
    size_t n = end == NULL ? 0 : (size_t)(end - chunk);
    if (n > 0 && chunk[n - 1] == '\n') {
      GrowBuf_SetSize(&b, size + (uint32)n - 1);
      size = GrowBuf_GetSize(&b);
      if (size > 0 && ((char *)GrowBuf_Get(&b))[size - 1] == '\r') {
        GrowBuf_SetSize(&b, size - 1);
      }
      break;
    }
    GrowBuf_SetSize(&b, size + (uint32)n);
  }
  uint32 size = GrowBuf_GetSize(&b);
  if (maxLength != 0 && size > maxLength) {
    return TextLineFail(&b, E2BIG);
  }
  if (!GrowBuf_Append(&b, "", 1) || !GrowBuf_Trim(&b)) {
    return TextLineFail(&b, ENOMEM);
  }
  *line = (char *)GrowBuf_Detach(&b);
  if (length != NULL) {
    *length = size;
  }
  return TEXTLINE_LINE;
}
