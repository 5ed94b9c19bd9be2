// The full text form of a descriptor, in a file of its own or embedded in a
// sparse extent: its reader and its writer. Every line that does not parse gives
// INVALIDDISK with the rule it broke.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/descriptorInt.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/panic.h"
#include "lib/misc/textLine.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

namespace {

// Type words the text reader accepts.
const uint32 readableTypes[] = {EXTENT_TYPE_SPARSE, EXTENT_TYPE_FLAT,        EXTENT_TYPE_ZERO,
                                EXTENT_TYPE_QUARN,  EXTENT_TYPE_QUARNSPARSE, EXTENT_TYPE_V2I};

char *DescStrdup(const std::string &s) {
  return Util_SafeStrdup(s.c_str());
}

std::string TrimBlanks(const std::string &s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) {
    b++;
  }
  while (e > b && IsBlank(s[e - 1])) {
    e--;
  }
  return s.substr(b, e - b);
}

// Takes up to maxWords words split at blanks and leaves the remaining text, without its leading
// blanks, in *rest. Fewer words come back when the line ends early, so callers check the count
// before indexing.
std::vector<std::string> SplitWords(const std::string &line, size_t maxWords, std::string *rest) {
  std::vector<std::string> words;
  size_t i = 0;
  while (words.size() < maxWords) {
    while (i < line.size() && IsBlank(line[i])) {
      i++;
    }
    if (i >= line.size()) {
      break;
    }
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) {
      i++;
    }
    words.push_back(line.substr(start, i - start));
  }
  while (i < line.size() && IsBlank(line[i])) {
    i++;
  }
  *rest = line.substr(i);
  return words;
}

// The whole word must be a decimal number: "12x" fails at the 'x', and a value too large for 64
// bits fails through errno, which is why errno is cleared first.
Bool ParseInt64(const std::string &word, int64 *value) {
  if (word.empty()) {
    return FALSE;
  }
  char *end = NULL;
  errno = 0;
  long long v = strtoll(word.c_str(), &end, 10);
  if (errno != 0 || end == word.c_str() || *end != '\0') {
    return FALSE;
  }
  *value = v;
  return TRUE;
}

// Reads at most eight hex digits, so the result fits 32 bits; text behind them is ignored.
Bool ParseHex32(const std::string &value, uint32 *out) {
  unsigned int v;
  if (sscanf(value.c_str(), "%08x", &v) != 1) {
    return FALSE;
  }
  *out = v;
  return TRUE;
}

// Returns 0 for an unknown word, which ParseExtentLine takes as "not an extent line".
uint32 AccessFromWord(const std::string &word) {
  if (strcasecmp(word.c_str(), "RDONLY") == 0) {
    return DISKLIB_ACCESS_RDONLY;
  }
  if (strcasecmp(word.c_str(), "RW") == 0) {
    return DISKLIB_ACCESS_RW;
  }
  if (strcasecmp(word.c_str(), "NOACCESS") == 0) {
    return DISKLIB_ACCESS_NOACCESS;
  }
  return 0;
}

// Returns -1 for an unknown word. A type missing from readableTypes, such as EXTENT_TYPE_NBD, is
// unknown here even though it has a name.
int TypeFromWord(const std::string &word) {
  for (uint32 t : readableTypes) {
    if (strcasecmp(word.c_str(), Descriptor_ExtentTypeName(t)) == 0) {
      return (int)t;
    }
  }
  return -1;
}

// Lines of a file without their "\n" or "\r\n". In an embedded area a line whose
// end lies beyond the area ends the text.
struct FileLines {
  FILE *f;
  uint64 end; // 0: no limit
  uint64 pos;
  Bool Next(std::string *line) {
    char *text = NULL;
    size_t length = 0;
    if (TextLine_Read(f, &text, 0, &length) != TEXTLINE_LINE) {
      return FALSE;
    }
    pos = (uint64)ftello(f);
    // A line may end exactly at the limit: an area at 512 of 10240 bytes has end 10752, so a line
    // that stops at 10752 is kept and one that stops at 10753 is dropped.
    if (end != 0 && pos > end) {
      free(text);
      return FALSE;
    }
    // The zero bytes that pad an embedded area end the text of a line.
    line->assign(text, strnlen(text, length));
    free(text);
    return TRUE;
  }
};

// Marks the keys already met, so that a second line with the same key is refused rather than
// replacing the first value.
struct ParseState {
  Bool seenCID = FALSE;
  Bool seenParentCID = FALSE;
  Bool seenCreateType = FALSE;
  Bool seenParent = FALSE;
  Bool seenKeyID = FALSE;
  Bool seenKeys = FALSE;
};

DiskLibError ParseFail(const char **reason, const char *text,
                       DiskLibError err = DISKLIBERR_INVALIDDISK) {
  *reason = text;
  return err;
}

// TRUE when the line is an extent line; *err tells whether it was good.
Bool ParseExtentLine(DiskDescriptor *desc, const std::string &line) {
  std::string rest;
  std::vector<std::string> words = SplitWords(line, 3, &rest);
  if (words.size() < 3) {
    return FALSE;
  }
  uint32 access = AccessFromWord(words[0]);
  int64 sectors = 0;
  int type = TypeFromWord(words[2]);
  if (access == 0 || !ParseInt64(words[1], &sectors) || type < 0) {
    return FALSE;
  }
  if (sectors < 0) {
    return FALSE; // no extent has a negative size
  }
  size_t nl = rest.find('\n');
  if (nl != std::string::npos) {
    rest.erase(nl);
  }
  // The text behind the type is kept as it stands, quotes included: RW 1000 FLAT "a.dat" 0 gives
  // 1000 sectors and the spec "a.dat" 0. An extent with nothing there gets NULL.
  DescAddExtent(desc, (uint32)type, access, (uint64)sectors, rest.empty() ? NULL : rest.c_str());
  return TRUE;
}

// Splits a line at its first '=', unwraps the value and stores it by key, comparing keys without
// regard to case. Keys under "ddb." go to the ddb, apart from two that belong to the descriptor
// itself. A known key with a bad value fails with its own reason, an unknown key is only logged.
DiskLibError ParseKeyValue(DiskDescriptor *desc, ParseState *st, const std::string &line,
                           const char **reason) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) {
    return ParseFail(reason, "Wrong line format.");
  }
  std::string key = TrimBlanks(line.substr(0, eq));
  std::string raw = line.substr(eq + 1);
  size_t b = 0;
  while (b < raw.size() && IsBlank(raw[b])) {
    b++;
  }
  raw.erase(0, b);
  std::string value;
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
    // The value runs to the last quote of the same kind, so quotes inside it survive: "a"b" gives
    // a"b. If the opening quote is the only one, the line is malformed.
    size_t close = raw.rfind(raw[0]);
    if (close == 0) {
      return ParseFail(reason, "Wrong line format.");
    }
    value = raw.substr(1, close - 1);
  } else {
    while (!raw.empty() && (IsBlank(raw.back()) || raw.back() == '\r' || raw.back() == '\n')) {
      raw.pop_back();
    }
    value = raw;
  }

  const char *k = key.c_str();
  Bool viaDdb = FALSE;
  if (strncasecmp(k, "ddb.", 4) == 0) {
    const char *sub = k + 4;
    if (strcasecmp(sub, "createType") == 0) {
      // createType and the parent's name are also accepted under "ddb.". They are handled like the
      // plain keys below, so the check for duplicates covers both spellings.
      k = "createType";
      viaDdb = TRUE;
    } else if (strcasecmp(sub, "parentFileName") == 0) {
      k = "parentFileNameHint";
      viaDdb = TRUE;
    } else {
      // Stored without the "ddb." prefix, which Descriptor_FormatText puts back:
      // ddb.geometry.heads = "16" becomes the entry geometry.heads with value 16.
      DDB_Set(desc->ddb, sub, value.c_str());
      return DISKLIBERR_SUCCESS;
    }
  }

  if (strcasecmp(k, "version") == 0) {
    int64 v = 0;
    if (!ParseInt64(TrimBlanks(value), &v) || v < 0) {
      return ParseFail(reason, "Invalid version string.");
    }
    if (desc->version != 0) {
      return ParseFail(reason, "Multiple descriptor versions specified.");
    }
    if (v > DESCRIPTOR_MAX_VERSION) {
      // A too recent version has an error code of its own, so callers can tell it from a damaged
      // descriptor.
      return ParseFail(reason, "Descriptor version too new.", DISKLIBERR_UNSUPPORTEDDISKVERSION);
    }
    desc->version = (uint32)v;
  } else if (strcasecmp(k, "CID") == 0) {
    if (st->seenCID) {
      return ParseFail(reason, "Multiple CIDs specified.");
    }
    if (!ParseHex32(value, &desc->cid)) {
      return ParseFail(reason, "CID invalid");
    }
    st->seenCID = TRUE;
  } else if (strcasecmp(k, "parentCID") == 0) {
    if (st->seenParentCID) {
      return ParseFail(reason, "Multiple parentCIDs specified.");
    }
    if (!ParseHex32(value, &desc->parentCID)) {
      return ParseFail(reason, "parent CID invalid");
    }
    st->seenParentCID = TRUE;
  } else if (strcasecmp(k, "createType") == 0) {
    if (st->seenCreateType) {
      return ParseFail(reason, "Multiple create types specified.");
    }
    desc->createType = DiskLib_CreateTypeFromString(value.c_str());
    if (desc->createType == DISKLIB_CREATETYPE_NONE) {
      return ParseFail(reason, "Unknown create type.");
    }
    st->seenCreateType = TRUE;
    // A value found under "ddb." marks the descriptor dirty, because Descriptor_FormatText writes
    // it under its plain key.
    desc->dirty |= viaDdb;
  } else if (strcasecmp(k, "parentFileNameHint") == 0) {
    if (st->seenParent) {
      return ParseFail(reason, "Multiple parents specified.");
    }
    // Frees a name that desc held before this parse; a second line in the same text has been
    // refused above.
    free(desc->parentFileNameHint);
    desc->parentFileNameHint = DescStrdup(value);
    st->seenParent = TRUE;
    desc->dirty |= viaDdb;
  } else if (strcasecmp(k, "keyID") == 0) {
    if (st->seenKeyID) {
      return ParseFail(reason, "Multiple key IDs specified.");
    }
    if (!ParseHex32(value, &desc->keyID)) {
      // Unlike a bad CID, an unreadable key ID does not fail the parse; it becomes 0, for which
      // the writer puts out no keyID line.
      desc->keyID = 0;
    }
    st->seenKeyID = TRUE;
  } else if (strcasecmp(k, "encryptionKeys") == 0) {
    if (st->seenKeys) {
      return ParseFail(reason, "Multiple encryption keys specified.");
    }
    KeySafeError kerr = KeySafe_FromText(value.c_str(), (uint32)value.size(), &desc->keySafe);
    if (kerr != KEYSAFE_SUCCESS) {
      // Cleared so that no later code takes the result of a failed parse for a key safe.
      desc->keySafe = NULL;
      return ParseFail(reason, "Error parsing encryption keys.",
                       DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr));
    }
    st->seenKeys = TRUE;
  } else {
    Log(DSCPTR_LOG " Unrecognized ddb entry. ID='%s' Val='%s'\n", key.c_str(), value.c_str());
  }
  return DISKLIBERR_SUCCESS;
}

} // namespace

// Each line that is neither blank nor a comment is tried as an extent and then as key=value; the
// first one that is neither ends the parse. Checks that need the whole text, and the defaults,
// follow after the last line. Extents are only listed here, not opened, and desc keeps what was
// read before a failure.
DiskLibError DescriptorParse(DiskDescriptor *desc, const LineSource &next, const char **reason) {
  ParseState st;
  std::string line;
  *reason = NULL;
  while (next(&line)) {
    if (line.empty() || line[0] == '#' || IsBlankLine(line)) {
      continue;
    }
    // Lines from memory keep their end; it is no part of any word or value.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    // Extents come first because their file names may contain '=': RW 100 FLAT "a=b" 0 would
    // otherwise be split as a key and a value.
    if (ParseExtentLine(desc, line)) {
      continue;
    }
    DiskLibError err = ParseKeyValue(desc, &st, line, reason);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
  }
  if (desc->numExtents == 0) {
    return ParseFail(reason, "Descriptor file contains no extents.");
  }
  uint64 total = 0;
  for (uint32 i = 0; i < desc->numExtents; i++) {
    // Keeps the size of the disk in bytes within 64 bits. Comparing with the room left, instead of
    // adding first, means the sum cannot wrap: with room for 100 more sectors, an extent of 101
    // fails.
    if (desc->extents[i].sectors > UINT64_MAX / DISKLIB_SECTOR_SIZE - total) {
      return ParseFail(reason, "Extents too large.");
    }
    total += desc->extents[i].sectors;
  }
  if (desc->createType == DISKLIB_CREATETYPE_NONE) {
    // Without a createType line the place of the text decides, and dirty records that the
    // descriptor now differs from what was read.
    desc->createType = DescIsEmbedded(desc) ? DISKLIB_CREATETYPE_MONOLITHICSPARSE
                                            : DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
    desc->dirty = TRUE;
  }
  if (desc->createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE) {
    // The single file of such a disk is the descriptor's own file, so the stored name gives way to
    // the current base name, and a renamed disk still finds its extent. extents[0] exists, as an
    // empty list has failed above.
    char *base = NULL;
    File_GetPathName(desc->fileName, NULL, &base);
    free(desc->extents[0].fileSpec);
    desc->extents[0].fileSpec = Str_AllocFormat(NULL, "\"%s\"", base);
    free(base);
  }
  return DISKLIBERR_SUCCESS;
}

void LogParseFailure(const DiskDescriptor *desc, const char *reason) {
  Log(DSCPTR_LOG " Failed to parse %sdescriptor file in normal mode: %s\n",
      DescIsEmbedded(desc) ? "embedded " : "",
      reason != NULL ? reason : "Possible invalid line in descriptor");
}

DiskLibError DescriptorOpenText(DiskDescriptor *desc, uint32 openFlags, KeySafeUserKeyList *keyArg,
                                DataKeySet *keySet, ExtentNode **nodes, DataKey **dataKey) {
  FILE *f = fopen(desc->fileName, "r");
  if (f == NULL) {
    // errno is saved before the call to Log, which could change it.
    int e = errno;
    Log(DSCPTR_LOG " Couldn't open descriptor file '%s'.\n", desc->fileName);
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  if (desc->areaOffset != 0 && fseeko(f, (off_t)desc->areaOffset, SEEK_SET) != 0) {
    int e = errno;
    fclose(f);
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  // An end of 0 means no limit, for a descriptor in a file of its own.
  FileLines lines = {f, desc->areaOffset != 0 ? desc->areaOffset + desc->areaSize : 0,
                     desc->areaOffset};
  const char *reason = NULL;
  DiskLibError err = DescriptorParse(
      desc, [&](std::string *l) { return lines.Next(l); }, &reason);
  // The text has been read completely, so the file is closed before any extent is opened, on
  // success and failure alike.
  fclose(f);
  if (DISKLIB_FAILED(err)) {
    LogParseFailure(desc, reason);
    return err;
  }
  return DescriptorFinishOpen(desc, openFlags, keyArg, keySet, nodes, dataKey);
}

// The text is built completely in memory first, so a failure in formatting leaves the stored
// descriptor as it was. With an embedded descriptor, the area's offset and size tell
// Descriptor_WriteFile where the text belongs.
DiskLibError DescriptorWriteText(DiskDescriptor *desc) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  DiskLibError err = Descriptor_FormatText(desc, &buf);
  if (DISKLIB_SUCCEEDED(err)) {
    err = Descriptor_WriteFile(desc->fileName, desc->areaOffset, desc->areaSize, GrowBuf_Get(&buf),
                               GrowBuf_GetSize(&buf));
  }
  GrowBuf_Destroy(&buf);
  return err;
}

// Runs the same parser over text in memory, without opening extents. The text needs no terminating
// zero, as length bounds it.
DiskLibError Descriptor_ParseText(DiskDescriptor *desc, const char *text, size_t length,
                                  const char **reason) {
  MemoryLines lines = {text, length, 0};
  return DescriptorParse(
      desc, [&](std::string *l) { return lines.Next(l); }, reason);
}

// Builds the text in a string and appends it to out in one step at the end, so out gains nothing
// when the key safe can't be converted. What it writes follows the rules of DescriptorParse, and a
// change to either side has to suit the other.
DiskLibError Descriptor_FormatText(const DiskDescriptor *desc, GrowBuf *out) {
  std::string t = "# Disk DescriptorFile\n";
  char line[64];
  Str_Format(line, sizeof line, "version=%u\n", desc->version);
  t += line;
  Str_Format(line, sizeof line, "CID=%08x\n", desc->cid);
  t += line;
  Str_Format(line, sizeof line, "parentCID=%08x\n", desc->parentCID);
  t += line;
  char *type = DiskLib_CreateTypeName(desc->createType);
  t += std::string("createType=\"") + (type != NULL ? type : "") + "\"\n";
  free(type);
  // 0 stands for "no key ID", the same value the reader falls back to.
  if (desc->keyID != 0) {
    Str_Format(line, sizeof line, "keyID=%08x\n", desc->keyID);
    t += line;
  }
  if (desc->keySafe != NULL) {
    char *text = NULL;
    uint32 length = 0;
    KeySafeError kerr = KeySafe_ToText(desc->keySafe, &text, &length);
    if (kerr != KEYSAFE_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
    }
    t += "encryptionKeys=\"" + std::string(text, length) + "\"\n";
    free(text);
  }
  if (desc->parentFileNameHint != NULL) {
    t += std::string("parentFileNameHint=\"") + desc->parentFileNameHint + "\"\n";
  } else {
    t += "\n";
  }
  t += "# Extent description\n";
  for (uint32 i = 0; i < desc->numExtents; i++) {
    const DescriptorExtent *e = &desc->extents[i];
    // fileSpec already carries its quotes, so it is written as it is. Without one, the line ends
    // in a blank, which SplitWords skips, and the reader arrives at NULL again.
    t += std::string(Descriptor_AccessName(e->access)) + " " + std::to_string(e->sectors) + " " +
         Descriptor_ExtentTypeName(e->type) + " " + (e->fileSpec != NULL ? e->fileSpec : "") + "\n";
  }
  t += "\n# The Disk Data Base \n#DDB\n\n";
  for (const DDBEntry *e = desc->ddb->head; e != NULL; e = e->next) {
    // Quotes inside a value are not escaped; the reader copes because it looks for the last quote
    // on the line.
    t += std::string("ddb.") + e->key + " = \"" + e->value + "\"\n";
  }
  if (!GrowBuf_Append(out, t.data(), t.size())) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  return DISKLIBERR_SUCCESS;
}
