// Single lines of dictionary files. A definition reads
//   [blanks] name [blanks] = [blanks] value [blanks] [# comment]
// where the value is either quoted ("..." without inner quotes) or a run of bytes
// without blanks and "#". Values carry "|" escapes (| and two hex digits stand
// for one byte); the writer always quotes and escapes every byte that would not
// read back unchanged, so any value survives a round trip.
#include "lib/dict/dictll.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/dict/dictionaryInt.h"
#include "lib/misc/escape.h"
#include "lib/misc/panic.h"
#include "lib/misc/textLine.h"

#define DICTLL_ESCAPE '|'

static inline Bool DictLLIsBlank(char c) {
  return c == ' ' || c == '\t';
}

static char *DictLLUnescape(const char *p, size_t len) {
  char *value = Escape_Decode(DICTLL_ESCAPE, p, len, NULL);
  ASSERT_MEM_ALLOC(value);
  return value;
}

// Parses one line (without its end of line); TRUE and new name and value
// strings for a definition.
static Bool DictLLParseDefinition(const char *p, const char *end, char **name, char **value) {
  while (p < end && DictLLIsBlank(*p)) {
    p++;
  }
  const char *nameStart = p;
  while (p < end && *p != '\0' && !DictLLIsBlank(*p) && *p != '#' && *p != '=') {
    p++;
  }
  const char *nameEnd = p;
  if (nameEnd == nameStart) {
    return FALSE;
  }
  while (p < end && DictLLIsBlank(*p)) {
    p++;
  }
  if (p == end || *p != '=') {
    return FALSE;
  }
  p++;
  while (p < end && DictLLIsBlank(*p)) {
    p++;
  }
  const char *valueStart;
  const char *valueEnd;
  if (p < end && *p == '"') {
    valueStart = ++p;
    while (p < end && *p != '\0' && *p != '"') {
      p++;
    }
    if (p == end || *p != '"') {
      return FALSE; // no closing quote
    }
    valueEnd = p++;
  } else {
    valueStart = p;
    while (p < end && *p != '\0' && !DictLLIsBlank(*p) && *p != '#') {
      p++;
    }
    valueEnd = p;
  }
  while (p < end && DictLLIsBlank(*p)) {
    p++;
  }
  if (p != end && *p != '#') {
    return FALSE; // text after the value
  }
  *name = Util_SafeStrndup(nameStart, (size_t)(nameEnd - nameStart));
  *value = DictLLUnescape(valueStart, (size_t)(valueEnd - valueStart));
  return TRUE;
}

static char *DictLLCopy(const char *p, size_t len) {
  char *copy = (char *)Util_SafeMalloc(len + 1);
  memcpy(copy, p, len);
  copy[len] = '\0';
  return copy;
}

const char *DictLLParseLineEx(const char *buf, size_t len, char **line, size_t *lineLen,
                              char **name, char **value) {
  *line = NULL;
  *lineLen = 0;
  *name = NULL;
  *value = NULL;
  if (len == 0) {
    return NULL;
  }
  const char *nl = (const char *)memchr(buf, '\n', len);
  const char *next = nl != NULL ? nl + 1 : buf + len;
  const char *end = nl != NULL ? nl : buf + len;
  if (nl != NULL && end > buf && end[-1] == '\r') {
    end--;
  }
  *lineLen = (size_t)(end - buf);
  *line = DictLLCopy(buf, *lineLen);
  DictLLParseDefinition(buf, end, name, value);
  return next;
}

const char *DictLL_ParseLine(const char *buf, size_t len, char **line, char **name, char **value) {
  size_t lineLen;
  return DictLLParseLineEx(buf, len, line, &lineLen, name, value);
}

int DictLLReadLineEx(FILE *stream, char **line, size_t *lineLen, char **name, char **value) {
  *line = NULL;
  *lineLen = 0;
  *name = NULL;
  *value = NULL;
  char *text = NULL;
  size_t length = 0;
  int status = TextLine_Read(stream, &text, 0, &length);
  if (status != TEXTLINE_LINE) {
    return status == TEXTLINE_EOF ? 1 : 0;
  }
  *line = text;
  *lineLen = length;
  DictLLParseDefinition(text, text + length, name, value);
  return 2;
}

int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value) {
  size_t lineLen;
  return DictLLReadLineEx(stream, line, &lineLen, name, value);
}

// Bytes that a value cannot hold literally between quotes: control characters
// other than tab, the quote, the comment and escape characters, and DEL.
namespace {
struct DictLLEscapes {
  int table[256] = {};
  DictLLEscapes() {
    for (int c = 0; c < 0x20; c++) {
      table[c] = c != '\t';
    }
    table[(unsigned char)'"'] = 1;
    table[(unsigned char)'#'] = 1;
    table[(unsigned char)'|'] = 1;
    table[0x7F] = 1;
  }
};
} // namespace

static const int *DictLLEscapeTable(void) {
  static const DictLLEscapes escapes;
  return escapes.table;
}

Bool DictLL_FormatLine(GrowBuf *out, const char *name, const char *value) {
  if (name == NULL) {
    if (value != NULL && *value != '\0' && !GrowBuf_Append(out, value, strlen(value))) {
      return FALSE;
    }
    return GrowBuf_Append(out, "\n", 1);
  }
  if (value == NULL) {
    value = "";
  }
  size_t escapedLen = 0;
  char *escaped = Escape_Encode(DICTLL_ESCAPE, DictLLEscapeTable(), value, strlen(value),
                                &escapedLen);
  if (escaped == NULL) {
    return FALSE;
  }
  uint32 oldSize = GrowBuf_GetSize(out);
  Bool ok = GrowBuf_Append(out, name, strlen(name)) && GrowBuf_Append(out, " = \"", 4) &&
            GrowBuf_Append(out, escaped, escapedLen) && GrowBuf_Append(out, "\"\n", 2);
  Util_Zero(escaped, escapedLen); // the value may be a secret
  free(escaped);
  if (!ok) {
    GrowBuf_SetSize(out, oldSize); // no half line
  }
  return ok;
}

Bool DictLL_PutLine(FILE *stream, const char *name, const char *value) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  if (!DictLL_FormatLine(&buf, name, value)) {
    GrowBuf_Destroy(&buf);
    errno = ENOMEM;
    return FALSE;
  }
  size_t size = GrowBuf_GetSize(&buf);
  Bool ok = fwrite(GrowBuf_Get(&buf), 1, size, stream) == size;
  GrowBuf_Destroy(&buf);
  return ok;
}
