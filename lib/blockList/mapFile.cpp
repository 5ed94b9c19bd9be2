// Reading map text. Each line is matched the way its scanf format would match
// it (a blank in the format matches any run of white space, numbers may have
// blanks and a sign before them), but by hand: every number is checked for
// overflow, every text for its length, and nothing is copied into a fixed
// buffer before its length is known.
#include "lib/blockList/mapFile.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/misc/textLine.h"
#include "lib/user/log.h"

// A string literal, so that it joins the format text written right after it.
#define MSW_LOG "MSW:"

namespace {

// Borrows the line: the text must end in NUL and stay allocated until the last call. The pointer
// only moves forward, and a failed call may leave it in mid-text, so callers chain the calls with
// && and give up at the first false.
class MapScanner {
 public:
  explicit MapScanner(const char *text) : p_(text) {}

  // Each blank of lit matches zero or more white space characters; every other
  // character must match itself.
  bool Literal(const char *lit) {
    for (; *lit != '\0'; lit++) {
      // One blank takes a whole run of white space, or nothing: "] --> [" also matches "]-->[".
      if (isspace((unsigned char)*lit)) {
        SkipSpace();
      } else if (*p_ == *lit) {
        p_++;
      } else {
        return false;
      }
    }
    return true;
  }

  // %lld: a signed decimal number that fits.
  bool Int64(int64 *value) {
    SkipSpace();
    bool negative = false;
    if (*p_ == '+' || *p_ == '-') {
      negative = *p_ == '-';
      p_++;
    }
    if (!isdigit((unsigned char)*p_)) {
      return false;
    }
    uint64 magnitude = 0;
    // The negative range reaches one further: the magnitude of INT64_MIN is 9223372036854775808.
    const uint64 limit = negative ? (uint64)INT64_MAX + 1 : (uint64)INT64_MAX;
    while (isdigit((unsigned char)*p_)) {
      uint64 digit = (uint64)(*p_ - '0');
      // Tested before multiplying, so the product cannot wrap. With the positive limit and digit 8
      // the quotient is 922337203685477579, so a magnitude of 922337203685477580 is refused.
      if (magnitude > (limit - digit) / 10) {
        return false;
      }
      magnitude = magnitude * 10 + digit;
      p_++;
    }
    *value = negative ? (int64)(0 - magnitude) : (int64)magnitude;
    return true;
  }

  // Reads at full width first, so that 4294967297 is refused instead of being cut to 1. On failure
  // *value is left as it was.
  bool Int32(int *value) {
    int64 v = 0;
    if (!Int64(&v) || v < INT32_MIN || v > INT32_MAX) {
      return false;
    }
    *value = (int)v;
    return true;
  }

  // %x and %Lx: hexadecimal digits (after an optional "0x") that fit in bits.
  bool Hex(uint64 *value, int bits) {
    SkipSpace();
    // The prefix counts only when a digit follows it; a bare "0x" reads as the number 0 and stops
    // at the x. The order of the tests keeps p_[2] from being read beyond the final NUL.
    if (p_[0] == '0' && (p_[1] == 'x' || p_[1] == 'X') && isxdigit((unsigned char)p_[2])) {
      p_ += 2;
    }
    if (!isxdigit((unsigned char)*p_)) {
      return false;
    }
    uint64 v = 0;
    // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
    const uint64 max = bits >= 64 ? UINT64_MAX : (1ull << bits) - 1;
    while (isxdigit((unsigned char)*p_)) {
      int c = tolower((unsigned char)*p_);
      uint64 digit = (uint64)(isdigit(c) ? c - '0' : c - 'a' + 10);
      // For 32 bits, 0x100000000 fails at its last digit: v is 0x10000000 and the quotient
      // 0x0fffffff.
      if (v > (max - digit) / 16) {
        return false;
      }
      v = v * 16 + digit;
      p_++;
    }
    *value = v;
    return true;
  }

  // %s: a word of at least one character.
  bool Word(std::string *word) {
    SkipSpace();
    const char *start = p_;
    while (*p_ != '\0' && !isspace((unsigned char)*p_)) {
      p_++;
    }
    word->assign(start, (size_t)(p_ - start));
    return p_ > start;
  }

  // %[^stop]: at least one character up to stop, white space included.
  bool Until(char stop, std::string *text) {
    // Unlike Word, this skips no white space first, so blanks before a LUN name end up in the
    // text. The stop character is left for the caller to match.
    const char *start = p_;
    while (*p_ != '\0' && *p_ != stop) {
      p_++;
    }
    text->assign(start, (size_t)(p_ - start));
    return p_ > start;
  }

 private:
  void SkipSpace() {
    while (isspace((unsigned char)*p_)) {
      p_++;
    }
  }

  const char *p_;
};

// Takes what MapFile_ReadLine returned, 0 or less. Both cases give the same status; only the log
// tells them apart.
BlockListStatus MapFileBadLine(int result) {
  Log(MSW_LOG " Map text line %s.\n",
      result < 0 ? "is longer than 2047 characters, holds a NUL byte or cannot be read"
                 : "is missing");
  return BLOCKLIST_ERR_RPC;
}

// The extra zeroed slot is the NULL that ends the array, so an empty list still gives an array
// that can be walked.
char **MapFileArray(const std::vector<std::string> &items) {
  char **array = static_cast<char **>(Util_SafeCalloc(items.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < items.size(); i++) {
    array[i] = Util_SafeStrdup(items[i].c_str());
  }
  return array;
}

// Accepts NULL, which is what a zeroed MapText holds before any properties are read.
void MapFileFreeArray(char **array) {
  for (char **p = array; p != NULL && *p != NULL; p++) {
    free(*p);
  }
  free(array);
}

} // namespace

// Sets *line only when it returns 1; the caller then frees it.
int MapFile_ReadLine(FILE *stream, char **line) {
  size_t length = 0;
  char *text = NULL;
  int res = TextLine_Read(stream, &text, MAPFILE_LINE_MAX, &length);
  if (res == TEXTLINE_EOF) {
    return 0;
  }
  // A length beyond strlen means a NUL inside the line. The scanner would see only the part before
  // it, so the whole line is refused.
  if (res != TEXTLINE_LINE || strlen(text) != length) {
    free(text);
    return -1;
  }
  *line = text;
  return 1;
}

// Lines that are not the wanted header are passed over, whether extents, properties or blank. An
// unreadable line ends the search with an error, even if the section would follow later.
BlockListStatus MapFile_FindSection(FILE *stream, const char *name, uint64 *size) {
  for (;;) {
    char *line = NULL;
    int res = MapFile_ReadLine(stream, &line);
    if (res == 0) {
      return BLOCKLIST_ERR_NOFILE;
    }
    if (res < 0) {
      return MapFileBadLine(res);
    }
    MapScanner s(line);
    std::string file;
    int64 bytes = 0;
    bool header = s.Literal("Mapping for file ") && s.Word(&file) && s.Literal(" (") &&
                  s.Int64(&bytes) && s.Literal(" bytes in Size):");
    free(line);
    // The whole name must match, and a negative size matters only in the section asked for.
    if (header && file == name) {
      if (bytes < 0) {
        Log(MSW_LOG " Section \"%s\" gives a negative size.\n", name);
        return BLOCKLIST_ERR_RPC;
      }
      *size = (uint64)bytes;
      return BLOCKLIST_SUCCESS;
    }
  }
}

// Fills entry only after all checks have passed. The end of the text is an error here, because the
// caller asks for entries only while the map is short of the file's size.
BlockListStatus MapFile_NextEntry(FILE *stream, uint64 offset, MapperEntry *entry) {
  char *line = NULL;
  int res = MapFile_ReadLine(stream, &line);
  if (res <= 0) {
    return MapFileBadLine(res);
  }
  MapScanner s(line);
  int64 fileOffset = 0, length = 0, lunOffset = 0, lunEnd = 0;
  int protocol = 0;
  std::string lun;
  int got = 0;
  // The condition does all the work. Each ++got counts a value read and, being above 0, keeps the
  // chain going; "[0:4096] --> [lun0/1:(0)]" stops with got at 5.
  if (s.Literal("[") && s.Int64(&fileOffset) && ++got && s.Literal(":") && s.Int64(&length) &&
      ++got && s.Literal("] --> [") && s.Until('/', &lun) && ++got && s.Literal("/") &&
      s.Int32(&protocol) && ++got && s.Literal(":(") && s.Int64(&lunOffset) && ++got &&
      s.Literal(" --> ") && s.Int64(&lunEnd) && ++got) {
  }
  free(line);
  if (got < 6) {
    Log("Unexpected value in mapping file.\nCould only map %d tokens (%d expected)\n", got, 6);
    return BLOCKLIST_ERR_RPC;
  }
  size_t blanks = lun.find_first_not_of(" \t");
  // A name of nothing but blanks is erased completely and then fails the length check.
  lun.erase(0, blanks == std::string::npos ? lun.size() : blanks);
  if (lun.empty() || lun.size() > MAPPER_LUN_NAME_MAX) {
    Log(MSW_LOG " LUN name of %zu characters in mapping file (1 to %d allowed).\n", lun.size(),
        MAPPER_LUN_NAME_MAX);
    return BLOCKLIST_ERR_RPC;
  }
  // The sign tests come first, so neither subtraction can overflow. A file offset of
  // 9223372036854775000 leaves room for 807 bytes, so a length of 1000 is refused.
  if (fileOffset < 0 || length <= 0 || lunOffset < 0 || length > INT64_MAX - fileOffset ||
      length > INT64_MAX - lunOffset) {
    Log(MSW_LOG " Extent [%lld:%lld] on LUN offset %lld in mapping file is out of range.\n",
        (long long)fileOffset, (long long)length, (long long)lunOffset);
    return BLOCKLIST_ERR_RPC;
  }
  if ((uint64)fileOffset != offset) {
    Log("Non-sequential map queries are not handled by the file mapper engine.\n");
    return BLOCKLIST_ERR_GENERIC;
  }
  // The copy includes the NUL: 107 characters and the end fill lunName's 108 bytes exactly.
  memcpy(entry->lunName, lun.c_str(), lun.size() + 1);
  entry->protocol = protocol;
  entry->lunOffset = (uint64)lunOffset;
  entry->length = (uint64)length;
  return BLOCKLIST_SUCCESS;
}

BlockListStatus MapFile_ReadProperties(FILE *stream, MapText *text) {
  char *line = NULL;
  int count = -1;
  if (MapFile_ReadLine(stream, &line) > 0) {
    MapScanner s(line);
    if (!(s.Literal("NUM_PROPERTIES:") && s.Int32(&count))) {
      count = -1;
    }
    free(line);
  }
  if (count < 0) {
    Log("Could not determine the number of properties.\n");
    return BLOCKLIST_ERR_RPC;
  }
  // The count is the text's word: the arrays grow with the lines really read.
  std::vector<std::string> keys, values;
  for (int i = 0; i < count; i++) {
    bool ok = false;
    if (MapFile_ReadLine(stream, &line) > 0) {
      MapScanner s(line);
      std::string key, value;
      ok = s.Literal("PROPERTY: ") && s.Word(&key) && s.Literal(" --- ") && s.Word(&value);
      free(line);
      if (ok) {
        keys.push_back(key);
        values.push_back(value);
      }
    }
    if (!ok) {
      Log("Could not scan PROPERTY string\n");
      return BLOCKLIST_ERR_RPC;
    }
  }
  // The old arrays go only now, so a failure above leaves text unchanged. Key pointers handed out
  // earlier are stale from here on.
  MapFileFreeArray(text->keys);
  MapFileFreeArray(text->values);
  text->keys = MapFileArray(keys);
  text->values = MapFileArray(values);
  text->numProperties = keys.size();
  return BLOCKLIST_SUCCESS;
}

// The stream is closed before the buffer it may be reading from is freed. Resetting the fields
// lets the record be cleared again.
void MapFile_Clear(MapText *text) {
  if (text->stream != NULL) {
    fclose(text->stream);
    text->stream = NULL;
  }
  free(text->buffer);
  text->buffer = NULL;
  MapFileFreeArray(text->keys);
  MapFileFreeArray(text->values);
  text->keys = NULL;
  text->values = NULL;
  text->numProperties = 0;
}

Bool MapFile_ParseResult(const char *line, int *result) {
  MapScanner s(line);
  return s.Literal("*RESULT* ") && s.Int32(result);
}

// Neither output is written unless the whole line matches: the lease is read last, and first is
// set after it.
Bool MapFile_ParseHandle(const char *line, uint32 *first, uint64 *lease) {
  MapScanner s(line);
  uint64 a = 0;
  if (!(s.Literal("Handle: 0x") && s.Hex(&a, 32) && s.Literal(" 0x") && s.Hex(lease, 64))) {
    return FALSE;
  }
  *first = (uint32)a;
  return TRUE;
}

BlockListStatus MapText_Size(void *handle, uint64 *size) {
  *size = static_cast<MapText *>(handle)->size;
  return BLOCKLIST_SUCCESS;
}

BlockListStatus MapText_NextEntry(void *handle, uint64 offset, MapperEntry *entry) {
  MapText *t = static_cast<MapText *>(handle);
  if (t->stream == NULL) {
    return BLOCKLIST_ERR_RPC;
  }
  return MapFile_NextEntry(t->stream, offset, entry);
}

// Must follow the last extent, since it reads on from where the stream stands. The keys belong to
// the handle.
BlockListStatus MapText_PropertyKeys(void *handle, char ***keys) {
  MapText *t = static_cast<MapText *>(handle);
  BlockListStatus st = BLOCKLIST_ERR_RPC;
  if (t->stream != NULL) {
    st = MapFile_ReadProperties(t->stream, t);
  }
  if (st != BLOCKLIST_SUCCESS) {
    Warning("Could not parse property list!\n");
    return st;
  }
  *keys = t->keys;
  return BLOCKLIST_SUCCESS;
}

// A missing key is a success with a NULL value. Of equal keys the first one answers; the caller
// frees the copy.
BlockListStatus MapText_PropertyValue(void *handle, const char *key, char **value) {
  MapText *t = static_cast<MapText *>(handle);
  *value = NULL;
  for (size_t i = 0; i < t->numProperties; i++) {
    if (strcmp(t->keys[i], key) == 0) {
      *value = Util_SafeStrdup(t->values[i]);
      break;
    }
  }
  return BLOCKLIST_SUCCESS;
}
