// Reading and writing descriptors in every stored form, and recognising what a
// disk path is. Descriptor files come from wherever the user found the disk, so
// the reader trusts nothing in them: every line that does not parse gives
// INVALIDDISK with the rule it broke, and the extents a descriptor names are
// checked before anything opens them (see Extent_NameIsSafe).
//
// A descriptor file of its own is always replaced as a whole (written beside
// it and renamed over it); an embedded area is written in place only when the
// new text fits.
#include "lib/disklib/descriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/crypto/keySafe.h"
#include "lib/diskgeo/geometry.h"
#include "lib/disklib/blklst.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/ddb.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/nbd.h"
#include "lib/disklib/rawDevice.h"
#include "lib/disklib/sparse.h"
#include "lib/disklib/vpc.h"
#include "lib/file/file.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/panic.h"
#include "lib/misc/textLine.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

#define DSCPTR_LOG "DISKLIB-DSCPTR:"

namespace {

const char *const extentTypeNames[] = {"SPARSE", "FLAT",        "ZERO",        "QUARN",
                                       "VPCSPARSE", "NBD",      "VPCFLAT",     "LEGACYQUARN",
                                       "QUARNSPARSE", "EMPTY",  "V2I"};
// Type words the text reader accepts.
const uint32 readableTypes[] = {EXTENT_TYPE_SPARSE, EXTENT_TYPE_FLAT, EXTENT_TYPE_ZERO,
                                EXTENT_TYPE_QUARN, EXTENT_TYPE_QUARNSPARSE, EXTENT_TYPE_V2I};

const uint32 PROBE_LINE_MAX = 1024;
const uint32 LEGACY_PROBE_LINES = 22;
const uint32 LEGACY_MAX_EXTENTS = 10000;
const size_t LEGACY_MAX_PATH = 4096;
const size_t LEGACY_MAX_DEVICE_NAME = 64;

DescriptorDeviceFactsFunc deviceFactsFunc = NULL;

char *DescStrdup(const std::string &s) {
  return Util_SafeStrdup(s.c_str());
}

Bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

Bool IsBlankLine(const std::string &line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return FALSE;
    }
  }
  return TRUE;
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

std::vector<std::string> SplitWords(const std::string &line, size_t maxWords,
                                    std::string *rest) {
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

Bool ParseHex32(const std::string &value, uint32 *out) {
  unsigned int v;
  if (sscanf(value.c_str(), "%08x", &v) != 1) {
    return FALSE;
  }
  *out = v;
  return TRUE;
}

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

int TypeFromWord(const std::string &word) {
  for (uint32 t : readableTypes) {
    if (strcasecmp(word.c_str(), extentTypeNames[t]) == 0) {
      return (int)t;
    }
  }
  return -1;
}

void DescAddExtent(DiskDescriptor *desc, uint32 type, uint32 access, uint64 sectors,
                   const char *fileSpec) {
  desc->extents = static_cast<DescriptorExtent *>(
      Util_SafeRealloc(desc->extents, (desc->numExtents + 1) * sizeof(DescriptorExtent)));
  DescriptorExtent *e = &desc->extents[desc->numExtents++];
  e->type = type;
  e->access = access;
  e->sectors = sectors;
  e->fileSpec = Util_SafeStrdup(fileSpec);
}

Bool DescIsEmbedded(const DiskDescriptor *desc) {
  return desc->areaOffset != 0 && desc->areaSize != 0;
}

// A line source hands out one line per call; FALSE at the end of the text.
typedef std::function<Bool(std::string *)> LineSource;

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

// Lines of a decrypted buffer: a line ends at CR or LF, which stays in it.
struct MemoryLines {
  const char *text;
  size_t length;
  size_t pos;
  Bool Next(std::string *line) {
    if (pos >= length) {
      return FALSE;
    }
    size_t start = pos;
    while (pos < length && text[pos] != '\r' && text[pos] != '\n') {
      pos++;
    }
    if (pos < length) {
      pos++;
    }
    line->assign(text + start, strnlen(text + start, pos - start));
    return TRUE;
  }
};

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
  DescAddExtent(desc, (uint32)type, access, (uint64)sectors, rest.empty() ? NULL : rest.c_str());
  return TRUE;
}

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
      k = "createType";
      viaDdb = TRUE;
    } else if (strcasecmp(sub, "parentFileName") == 0) {
      k = "parentFileNameHint";
      viaDdb = TRUE;
    } else {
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
    desc->dirty |= viaDdb;
  } else if (strcasecmp(k, "parentFileNameHint") == 0) {
    if (st->seenParent) {
      return ParseFail(reason, "Multiple parents specified.");
    }
    free(desc->parentFileNameHint);
    desc->parentFileNameHint = DescStrdup(value);
    st->seenParent = TRUE;
    desc->dirty |= viaDdb;
  } else if (strcasecmp(k, "keyID") == 0) {
    if (st->seenKeyID) {
      return ParseFail(reason, "Multiple key IDs specified.");
    }
    if (!ParseHex32(value, &desc->keyID)) {
      desc->keyID = 0;
    }
    st->seenKeyID = TRUE;
  } else if (strcasecmp(k, "encryptionKeys") == 0) {
    if (st->seenKeys) {
      return ParseFail(reason, "Multiple encryption keys specified.");
    }
    KeySafeError kerr = KeySafe_FromText(value.c_str(), (uint32)value.size(), &desc->keySafe);
    if (kerr != KEYSAFE_SUCCESS) {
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

DiskLibError DescriptorParse(DiskDescriptor *desc, const LineSource &next,
                             const char **reason) {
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
    if (desc->extents[i].sectors > UINT64_MAX / DISKLIB_SECTOR_SIZE - total) {
      return ParseFail(reason, "Extents too large.");
    }
    total += desc->extents[i].sectors;
  }
  if (desc->createType == DISKLIB_CREATETYPE_NONE) {
    desc->createType = DescIsEmbedded(desc) ? DISKLIB_CREATETYPE_MONOLITHICSPARSE
                                            : DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
    desc->dirty = TRUE;
  }
  if (desc->createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE) {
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

// The quoted file name at the start of an extent's file specification, or "".
std::string SpecFileName(const char *spec) {
  if (spec == NULL) {
    return "";
  }
  const char *q = strchr(spec, '"');
  const char *q2 = q != NULL ? strchr(q + 1, '"') : NULL;
  return q2 != NULL ? std::string(q + 1, q2 - q - 1) : "";
}

void CloseExtentNodes(ExtentNode *node) {
  while (node != NULL) {
    ExtentNode *next = node->next;
    Extent_Ops(node->extent)->close(node->extent);
    node = next;
  }
}

DiskLibError DescriptorOpenExtents(DiskDescriptor *desc, uint32 openFlags,
                                   ExtentNode **nodesOut) {
  DiskLibSettings *settings = DiskLib_GetSettings();
  uint32 access = AccessRead;
  if ((openFlags & DISKLIB_OPEN_READONLY) == 0) {
    access |= AccessWrite;
  }
  if (openFlags & DISKLIB_OPEN_SYNC) {
    access |= AccessSync;
  }
  if (settings->locking && (openFlags & DISKLIB_OPEN_LOCK)) {
    access |= AccessLock;
  }
  FileIOResult fres = FileIO_Lock(&desc->lock, desc->fileName, access);
  if (fres != FILEIO_SUCCESS) {
    Log(DSCPTR_LOG " Couldn't lock descriptor file: %d.\n", (int)fres);
    return DiskLib_MakeError(DISKLIBERR_FILEIO, fres);
  }
  desc->lock.flags = access;
  desc->lockAccess = access;

  char *dir = NULL;
  char *base = NULL;
  File_GetPathName(desc->fileName, &dir, &base);
  if (dir[0] == '\0') {
    free(dir);
    dir = Util_SafeStrdup(".");
  }
  Bool confined = !DiskLib_TypeIsDeviceBacked(desc->createType);
  // Every distinct extent file of the link is locked once; the descriptor's own
  // file (an embedded descriptor) is locked already.
  std::vector<std::string> lockedNames;
  lockedNames.push_back(base);

  ExtentNode *head = NULL;
  ExtentNode **tail = &head;
  uint64 start = 0;
  DiskLibError err = DISKLIBERR_SUCCESS;
  for (uint32 i = 0; i < desc->numExtents; i++) {
    const DescriptorExtent *de = &desc->extents[i];
    uint32 flags = openFlags;
    if (de->type != EXTENT_TYPE_QUARN && de->type != EXTENT_TYPE_LEGACYQUARN &&
        de->type != EXTENT_TYPE_QUARNSPARSE) {
      flags &= ~(uint32)DISKLIB_OPEN_LOCK;
      if ((de->type == EXTENT_TYPE_FLAT || de->type == EXTENT_TYPE_SPARSE) && confined &&
          (openFlags & DISKLIB_OPEN_LOCK)) {
        std::string name = SpecFileName(de->fileSpec);
        Bool seen = FALSE;
        for (const std::string &n : lockedNames) {
          seen |= n == name;
        }
        if (!seen && !name.empty()) {
          flags |= DISKLIB_OPEN_LOCK;
          lockedNames.push_back(name);
        }
      }
    }
    if (confined) {
      flags |= DISKLIB_OPEN_CONFINED;
    }
    const ExtentOps *ops = Extent_OpsForType(de->type);
    DiskExtent *extent = NULL;
    if (ops == NULL) {
      Log(DSCPTR_LOG " Extent type %s is not supported.\n", Descriptor_ExtentTypeName(de->type));
      err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
    } else {
      err = ops->open(flags, de->access, de->fileSpec, dir, sizeof(ExtentNode), start,
                      de->sectors, NULL, &extent);
    }
    if (DISKLIB_FAILED(err)) {
      break;
    }
    ExtentNode *node = Extent_Node(extent);
    node->access = de->access;
    node->next = NULL;
    node->start = start;
    node->sectors = de->sectors;
    *tail = node;
    tail = &node->next;
    start += de->sectors;
    if ((openFlags & DISKLIB_OPEN_INFO_ONLY) == 0) {
      Log(DSCPTR_LOG " Opened [%d]: %s (%#x)\n", (int)i, de->fileSpec ? de->fileSpec : "",
          flags & ~(uint32)DISKLIB_OPEN_CONFINED);
    }
  }
  free(dir);
  free(base);
  if (DISKLIB_FAILED(err)) {
    CloseExtentNodes(head);
    Log(DSCPTR_LOG " Failed to open extents for %sdescriptor file in normal mode\n",
        DescIsEmbedded(desc) ? "embedded " : "");
    return err;
  }
  *nodesOut = head;
  return DISKLIBERR_SUCCESS;
}

// Unlocks the descriptor's key safe into the chain's key set and finds this
// link's data key.
DiskLibError DescriptorTakeKeys(DiskDescriptor *desc, uint32 openFlags,
                                KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                DataKey **dataKey, const char **reason) {
  if (desc->keySafe != NULL && keyArg != NULL) {
    KeySafeError kerr = KeySafe_Unseal(NULL, desc->keySafe, keyArg);
    if (kerr == KEYSAFE_SUCCESS) {
      const uint8 *data = NULL;
      uint32 size = 0;
      if (KeySafe_GetData(desc->keySafe, &data, &size) == KEYSAFE_SUCCESS &&
          DataKeySet_FromText(keySet, reinterpret_cast<const char *>(data), size) == 0) {
        Log(DSCPTR_LOG "no keys successfully imported\n");
      }
      KeySafe_Relock(desc->keySafe);
    } else if (kerr != KEYSAFE_ERROR_NEED_KEY) {
      *reason = " Failed to interpret encryption keys.";
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
    }
  }
  if (desc->keyID != 0) {
    *dataKey = DataKeySet_Find(keySet, desc->keyID);
    if (*dataKey == NULL && (openFlags & DISKLIB_OPEN_INFO_ONLY) == 0) {
      *reason = " Encryption key not available.";
      return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
    }
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError DescriptorFinishOpen(DiskDescriptor *desc, uint32 openFlags,
                                  KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                  ExtentNode **nodes, DataKey **dataKey) {
  const char *reason = NULL;
  DiskLibError err = DescriptorTakeKeys(desc, openFlags, keyArg, keySet, dataKey, &reason);
  if (DISKLIB_FAILED(err)) {
    Log(DSCPTR_LOG "%s\n", reason);
    return err;
  }
  return DescriptorOpenExtents(desc, openFlags, nodes);
}

DiskLibError DescriptorOpenText(DiskDescriptor *desc, uint32 openFlags,
                                KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                ExtentNode **nodes, DataKey **dataKey) {
  FILE *f = fopen(desc->fileName, "r");
  if (f == NULL) {
    int e = errno;
    Log(DSCPTR_LOG " Couldn't open descriptor file '%s'.\n", desc->fileName);
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  if (desc->areaOffset != 0 && fseeko(f, (off_t)desc->areaOffset, SEEK_SET) != 0) {
    int e = errno;
    fclose(f);
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  FileLines lines = {f, desc->areaOffset != 0 ? desc->areaOffset + desc->areaSize : 0,
                     desc->areaOffset};
  const char *reason = NULL;
  DiskLibError err =
      DescriptorParse(desc, [&](std::string *l) { return lines.Next(l); }, &reason);
  fclose(f);
  if (DISKLIB_FAILED(err)) {
    LogParseFailure(desc, reason);
    return err;
  }
  return DescriptorFinishOpen(desc, openFlags, keyArg, keySet, nodes, dataKey);
}

// ----- Encrypted descriptors -----

uint32 GetLE32(const uint8 *p) {
  return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

void PutLE32(uint8 *p, uint32 v) {
  for (int i = 0; i < 4; i++) {
    p[i] = (uint8)(v >> (8 * i));
  }
}

struct EncryptedPackage {
  std::vector<uint8> bytes;
  const uint8 *noIOInfo = NULL;
  const uint8 *keySafeText = NULL;
  uint32 keySafeLength = 0;
  const uint8 *cipherText = NULL;
  uint32 cipherLength = 0;
};

// Reads and splits a package; wantText also requires the encrypted text.
DiskLibError ReadEncryptedDescriptorFromAIO(AIOMgrHandle *aio, uint64 offset, uint64 size,
                                            Bool wantText, EncryptedPackage *pkg) {
  if (size > DESCRIPTOR_MAX_ENCRYPTED_SIZE) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: Encrypted descriptor above max size\n");
    return DiskLib_MakeError(DISKLIBERR_NOTENCDESC, 0);
  }
  pkg->bytes.assign((size_t)size, 0);
  struct iovec v = {pkg->bytes.data(), (size_t)size};
  AIOMgrError aerr = AIOMgr_Queue(aio, &v, 1, FALSE, offset, size, NULL, NULL, NULL);
  if (AIOMGR_FAILED(aerr)) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: AIOMgr_Queue failed\n");
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  const uint8 *window = pkg->bytes.data();
  uint32 remaining = (uint32)size;
  uint32 length = 0;
  if (!UnpackageBytes(&window, &remaining, &pkg->noIOInfo, &length) ||
      length != DESCRIPTOR_NOIO_INFO_SIZE ||
      !UnpackageBytes(&window, &remaining, &pkg->keySafeText, &pkg->keySafeLength)) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: UnpackageBytes failed (2)\n");
    return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
  }
  if (wantText && !UnpackageBytes(&window, &remaining, &pkg->cipherText, &pkg->cipherLength)) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: error unpackaging descriptor\n");
    return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError GetKeyFromKeySafe(KeySafe *safe, CryptoKey **key) {
  const uint8 *data = NULL;
  uint32 size = 0;
  KeySafeError kerr = KeySafe_GetData(safe, &data, &size);
  if (kerr != KEYSAFE_SUCCESS) {
    Log(DSCPTR_LOG "GetKeyFromKeySafe: KeySafe_GetData failed\n");
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
  }
  CryptoError cerr = CryptoKey_Import(reinterpret_cast<const char *>(data), size, NULL, key);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log(DSCPTR_LOG "GetKeyFromKeySafe: CryptoKey_Import failed\n");
    return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
  }
  if (CryptoCipher_GetType(CryptoKey_GetCipher(*key)) != CRYPTO_CIPHER_SYMMETRIC) {
    Log(DSCPTR_LOG "GetKeyFromKeySafe: imported key not symmetric\n");
    CryptoKey_Release(*key);
    *key = NULL;
    return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError DescriptorOpenEncrypted(DiskDescriptor *desc, uint32 openFlags,
                                     KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                     ExtentNode **nodes, DataKey **dataKey) {
  if (keyArg == NULL) {
    return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
  }
  AIOMgrHandle *aio = NULL;
  AIOMgrError aerr = AIOMgr_Open(&aio, desc->fileName, AccessRead, OpenExisting, "Simple");
  if (AIOMGR_FAILED(aerr)) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromFile: AIOMgr_Open failed\n");
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  EncryptedPackage pkg;
  DiskLibError err = ReadEncryptedDescriptorFromAIO(aio, desc->areaOffset, desc->areaSize,
                                                    TRUE, &pkg);
  AIOMgr_Close(aio);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  KeySafe *safe = NULL;
  KeySafeError kerr = KeySafe_FromText(reinterpret_cast<const char *>(pkg.keySafeText),
                                       pkg.keySafeLength, &safe);
  if (kerr != KEYSAFE_SUCCESS) {
    Log(DSCPTR_LOG "ReadEncryptedDescriptorFromAIO: KeySafe_Import failed\n");
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
  }
  if (KeySafe_Unseal(NULL, safe, keyArg) != KEYSAFE_SUCCESS) {
    Log(DSCPTR_LOG "DescriptorOpenEncrypted: KeySafe_Unlock failed\n");
    KeySafe_Destroy(safe);
    return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
  }
  CryptoKey *key = NULL;
  err = GetKeyFromKeySafe(safe, &key);
  if (DISKLIB_FAILED(err)) {
    KeySafe_Destroy(safe);
    return err;
  }
  CryptoKeyedHash *mac = NULL;
  uint8 *plain = NULL;
  uint32 plainLength = 0;
  CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    cerr = CryptoKey_DecryptWithMAC(key, mac, pkg.cipherText, pkg.cipherLength, &plain,
                                    &plainLength);
  }
  CryptoKey_Release(key);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Log(DSCPTR_LOG "DescriptorOpenEncrypted: CryptoKey_DecryptWithMAC failed\n");
    KeySafe_Destroy(safe);
    return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
  }
  MemoryLines lines = {reinterpret_cast<const char *>(plain), plainLength, 0};
  const char *reason = NULL;
  err = DescriptorParse(desc, [&](std::string *l) { return lines.Next(l); }, &reason);
  Crypto_Wipe(plain, plainLength);
  free(plain);
  if (DISKLIB_FAILED(err)) {
    LogParseFailure(desc, reason);
    KeySafe_Destroy(safe);
    return err;
  }
  desc->descKeySafe = safe;
  return DescriptorFinishOpen(desc, openFlags, keyArg, keySet, nodes, dataKey);
}

// ----- Legacy "#vm|" descriptors -----

struct LegacyState {
  Bool raw;
  std::string device;
  uint64 deviceCapacity = 0;
  uint64 position = 0;
  Bool haveDriveType = FALSE;
};

Bool LegacyScan(const std::string &line, const char *fmt, int *value) {
  return sscanf(line.c_str(), fmt, value) == 1;
}

DiskLibError LegacyExtentLine(DiskDescriptor *desc, LegacyState *st, const std::string &line,
                              const char **reason) {
  const char *why = NULL;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) {
    i++;
  }
  size_t ws = i;
  while (i < line.size() && !IsBlank(line[i])) {
    i++;
  }
  std::string perm = line.substr(ws, i - ws);
  while (i < line.size() && IsBlank(line[i])) {
    i++;
  }
  std::string file;
  if (i >= line.size()) {
    why = "Perm Line Error";
  } else if (!st->raw) {
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string::npos) {
        why = "FileName error";
      } else {
        file = line.substr(i + 1, close - i - 1);
        i = close + 1;
      }
    } else {
      size_t s = i;
      while (i < line.size() && !IsBlank(line[i])) {
        i++;
      }
      file = line.substr(s, i - s);
    }
    if (why == NULL && file.size() > LEGACY_MAX_PATH) {
      why = "MaxPath error";
    }
    if (why == NULL && i >= line.size()) {
      why = "FileName error";
    }
  }
  long long first = 0;
  long long second = 0;
  if (why == NULL && sscanf(line.c_str() + i, "%lld %lld", &first, &second) != 2) {
    // A line with only one number is malformed: its second number is undefined.
    why = "FirstSecond error";
  }
  uint32 access = 0;
  if (why == NULL) {
    if (perm == "RDONLY") {
      access = DISKLIB_ACCESS_RDONLY;
    } else if (perm == "ACCESS") {
      access = DISKLIB_ACCESS_RW;
    } else if (st->raw && strncmp(perm.c_str(), "NO_ACCESS", 9) == 0) {
      access = DISKLIB_ACCESS_NOACCESS;
    } else {
      why = "Unknown permStr.";
    }
  }
  if (why != NULL) {
    Log(DSCPTR_LOG " Failed to parse descriptor line in legacy %s:%s\n",
        st->raw ? "raw" : "plain", why);
    *reason = "Wrong format in descriptor line.";
    return DISKLIBERR_INVALIDDISK;
  }
  if (first < 0 || second < 0) {
    *reason = "Bad format in descriptor line.";
    return DISKLIBERR_INVALIDDISK;
  }
  if (!st->raw) {
    if (second == 0 || (uint64)first != st->position) {
      *reason = "Bad format in descriptor line.";
      return DISKLIBERR_INVALIDDISK;
    }
    if (desc->numExtents >= LEGACY_MAX_EXTENTS) {
      *reason = "Too many extents.";
      return DISKLIBERR_INVALIDDISK;
    }
    std::string spec = "\"" + file + "\" 0 ";
    DescAddExtent(desc, EXTENT_TYPE_FLAT, access, (uint64)second, spec.c_str());
    st->position += (uint64)second;
    return DISKLIBERR_SUCCESS;
  }
  if (st->device.empty()) {
    *reason = "Device not found.";
    return DISKLIBERR_INVALIDDISK;
  }
  if ((uint64)first < st->position) {
    *reason = "Bad offset in descriptor line.";
    return DISKLIBERR_INVALIDDISK;
  }
  if (second < first) {
    *reason = "Bad format in descriptor line.";
    return DISKLIBERR_INVALIDDISK;
  }
  if ((uint64)first > st->position) {
    std::string gap = "\"" + st->device + "\" " + std::to_string(st->position) + " ";
    DescAddExtent(desc, EXTENT_TYPE_FLAT, DISKLIB_ACCESS_NOACCESS,
                  (uint64)first - st->position, gap.c_str());
  }
  std::string spec = "\"" + st->device + "\" " + std::to_string((uint64)first) + " ";
  DescAddExtent(desc, EXTENT_TYPE_FLAT, access, (uint64)(second - first + 1), spec.c_str());
  st->position = (uint64)second + 1;
  return DISKLIBERR_SUCCESS;
}

DiskLibError LegacyParse(DiskDescriptor *desc, const char **reason) {
  FILE *f = fopen(desc->fileName, "r");
  if (f == NULL) {
    *reason = "Couldn't open file";
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)errno);
  }
  LegacyState st;
  // The variant: a DEVICE line marks a raw-device descriptor.
  st.raw = FALSE;
  {
    char *text = NULL;
    size_t length = 0;
    while (TextLine_Read(f, &text, 0, &length) == TEXTLINE_LINE) {
      if (strncmp(text, "DEVICE", 6) == 0) {
        st.raw = TRUE;
      }
      free(text);
    }
    if (fseeko(f, 0, SEEK_SET) != 0) {
      fclose(f);
      *reason = "Couldn't seek";
      return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)errno);
    }
  }
  DiskLibError err = DISKLIBERR_SUCCESS;
  char *text = NULL;
  size_t length = 0;
  while (DISKLIB_SUCCEEDED(err) && TextLine_Read(f, &text, 0, &length) == TEXTLINE_LINE) {
    std::string line(text, strnlen(text, length));
    free(text);
    int v = 0;
    char word[260];
    if (LegacyScan(line, "#vm|VERSION %d", &v)) {
      DDB_SetFormat(desc->ddb, "virtualHWVersion", "%d", v);
    } else if (LegacyScan(line, "#vm|TOOLSVERSION %d", &v)) {
      DDB_SetFormat(desc->ddb, "toolsVersion", "%d", v);
    } else if (!st.raw && (LegacyScan(line, "#vm|CAPACITY %d", &v) ||
                           LegacyScan(line, "CAPACITY %d", &v))) {
      if (v == 0) {
        *reason = "Capacity of 0 sectors.";
        err = DISKLIBERR_INVALIDDISK;
      }
    } else if (!st.raw && LegacyScan(line, "CYLINDERS %d", &v)) {
      DDB_SetFormat(desc->ddb, "geometry.cylinders", "%d", v);
    } else if (!st.raw && LegacyScan(line, "HEADS %d", &v)) {
      DDB_SetFormat(desc->ddb, "geometry.heads", "%d", v);
    } else if (!st.raw && LegacyScan(line, "SECTORS %d", &v)) {
      DDB_SetFormat(desc->ddb, "geometry.sectors", "%d", v);
    } else if (!st.raw && sscanf(line.c_str(), "DRIVETYPE %16s", word) == 1) {
      DDB_Set(desc->ddb, "adapterType", strcasecmp(word, "scsi") == 0 ? "buslogic" : "ide");
      st.haveDriveType = TRUE;
    } else if (line.empty() || line[0] == '#') {
      continue;
    } else if (st.raw && sscanf(line.c_str(), "DEVICE %256s", word) == 1) {
      if (strlen(word) > LEGACY_MAX_DEVICE_NAME) {
        *reason = "Extent name too long.";
        err = DISKLIBERR_INVALIDDISK;
        break;
      }
      DiskGeometry phys = {};
      DiskGeometry bios = {};
      Bool ide = FALSE;
      DescriptorDeviceFactsFunc facts = deviceFactsFunc != NULL ? deviceFactsFunc : DeviceFacts_Get;
      if (DISKLIB_FAILED(facts(word, &st.deviceCapacity, &phys, &bios, &ide))) {
        *reason = "Couldn't get Device Facts";
        err = DISKLIBERR_INVALIDDISK;
        break;
      }
      st.device = word;
      DDB_SetFormat(desc->ddb, "geometry.cylinders", "%u", phys.cylinders);
      DDB_SetFormat(desc->ddb, "geometry.heads", "%u", phys.heads);
      DDB_SetFormat(desc->ddb, "geometry.sectors", "%u", phys.sectors);
      DDB_SetFormat(desc->ddb, "geometry.biosCylinders", "%u", bios.cylinders);
      DDB_SetFormat(desc->ddb, "geometry.biosHeads", "%u", bios.heads);
      DDB_SetFormat(desc->ddb, "geometry.biosSectors", "%u", bios.sectors);
      DDB_Set(desc->ddb, "adapterType", ide ? "ide" : "buslogic");
    } else {
      err = LegacyExtentLine(desc, &st, line, reason);
    }
  }
  fclose(f);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  if (!st.raw && !st.haveDriveType) {
    *reason = "No driveType.";
    return DISKLIBERR_INVALIDDISK;
  }
  if (st.raw && !st.device.empty() && st.position < st.deviceCapacity) {
    std::string gap = "\"" + st.device + "\" " + std::to_string(st.position) + " ";
    DescAddExtent(desc, EXTENT_TYPE_FLAT, DISKLIB_ACCESS_NOACCESS,
                  st.deviceCapacity - st.position, gap.c_str());
  }
  if (desc->numExtents == 0) {
    *reason = "No extent.";
    return DISKLIBERR_INVALIDDISK;
  }
  desc->cid = 0;
  desc->parentCID = DISKLIB_NO_PARENT_CID;
  desc->createType = st.raw ? DISKLIB_CREATETYPE_LEGACYSAFERAW : DISKLIB_CREATETYPE_LEGACYPLAIN;
  return DISKLIBERR_SUCCESS;
}

DiskLibError DescriptorParseLegacy(DiskDescriptor *desc, uint32 openFlags,
                                   KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                   ExtentNode **nodes, DataKey **dataKey) {
  const char *reason = NULL;
  DiskLibError err = LegacyParse(desc, &reason);
  if (DISKLIB_FAILED(err)) {
    Log(DSCPTR_LOG " Failed to parse in legacy mode : %s\n", reason != NULL ? reason : "");
    return err;
  }
  return DescriptorFinishOpen(desc, openFlags, keyArg, keySet, nodes, dataKey);
}

// ----- Disks without descriptor text -----

struct NoTextKind {
  const ExtentOps *ops;
  uint32 type;
  uint32 access;
  uint32 createType;
  Bool quoteSpec;
  Bool takeLock;
  Bool cidFromRecord;
  const char *openFailed;
  const char *infoFailed;
  const char *notFirst;
};

const char *AdapterNameOf(uint32 adapter) {
  switch (adapter) {
  case DISKLIB_ADAPTER_IDE:
    return "ide";
  case DISKLIB_ADAPTER_BUSLOGIC:
    return "buslogic";
  case DISKLIB_ADAPTER_LSILOGIC:
    return "lsilogic";
  case DISKLIB_ADAPTER_LEGACYBRENN:
    return "legacyBrenn";
  default:
    return NULL;
  }
}

DiskLibError DescriptorOpenNoText(DiskDescriptor *desc, uint32 openFlags, const NoTextKind &k,
                                  ExtentNode **nodes) {
  if (k.takeLock) {
    uint32 access = AccessRead;
    if ((openFlags & DISKLIB_OPEN_READONLY) == 0) {
      access |= AccessWrite;
    }
    if (DiskLib_GetSettings()->locking && (openFlags & DISKLIB_OPEN_LOCK)) {
      access |= AccessLock;
    }
    FileIOResult fres = FileIO_Lock(&desc->lock, desc->fileName, access);
    if (fres != FILEIO_SUCCESS) {
      Log(DSCPTR_LOG " Couldn't lock descriptor file: %d.\n", (int)fres);
      return DiskLib_MakeError(DISKLIBERR_FILEIO, fres);
    }
    desc->lock.flags = access;
    desc->lockAccess = access;
  }
  char *spec = k.quoteSpec ? Str_AllocFormat(NULL, " \"%s\" ", desc->fileName)
                           : Util_SafeStrdup(desc->fileName);
  DiskExtent *extent = NULL;
  DiskLibError err = k.ops->open(openFlags & ~(uint32)DISKLIB_OPEN_LOCK, k.access, spec, "",
                                 sizeof(ExtentNode), 0, 0, NULL, &extent);
  free(spec);
  if (DISKLIB_FAILED(err)) {
    Log(DSCPTR_LOG " : \"%s\" : %s", desc->fileName, k.openFailed);
    return err;
  }
  LegacyExtentInfo *li = NULL;
  err = k.ops->getLegacyInfo(extent, &li);
  if (DISKLIB_FAILED(err)) {
    Log(DSCPTR_LOG " : \"%s\" : %s", desc->fileName, k.infoFailed);
    k.ops->close(extent);
    return err;
  }
  if (li->memberIndex != 0) {
    Log(DSCPTR_LOG " : \"%s\" : %s", desc->fileName, k.notFirst);
    free(li->parentFileName);
    free(li);
    k.ops->close(extent);
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  uint64 sectors = li->memberSize < li->capacity ? li->memberSize : li->capacity;
  DescAddExtent(desc, k.type, k.access, k.type == EXTENT_TYPE_NBD ? li->capacity : sectors,
                NULL);
  desc->createType = k.createType;
  desc->cid = k.cidFromRecord ? li->cid : 0;
  if (li->virtualHWVersion != 0) {
    DDB_SetFormat(desc->ddb, "virtualHWVersion", "%u", li->virtualHWVersion);
  }
  if (li->toolsVersion != 0) {
    DDB_SetFormat(desc->ddb, "toolsVersion", "%u", li->toolsVersion);
  }
  const char *adapter = AdapterNameOf(li->adapterType);
  if (adapter != NULL) {
    DDB_Set(desc->ddb, "adapterType", adapter);
  }
  if (li->hasParent & 0xFF) {
    desc->parentCID = li->parentCID;
    desc->parentFileNameHint = Util_SafeStrdup(li->parentFileName);
  } else {
    desc->parentCID = DISKLIB_NO_PARENT_CID;
    DDB_SetFormat(desc->ddb, "geometry.cylinders", "%u", li->cylinders);
    DDB_SetFormat(desc->ddb, "geometry.heads", "%u", li->heads);
    DDB_SetFormat(desc->ddb, "geometry.sectors", "%u", li->sectors);
  }
  free(li->parentFileName);
  free(li);
  ExtentNode *node = Extent_Node(extent);
  node->access = k.access;
  node->next = NULL;
  node->start = 0;
  node->sectors = desc->extents[0].sectors;
  *nodes = node;
  return DISKLIBERR_SUCCESS;
}

// ----- Writers -----

DiskLibError DescriptorWriteText(DiskDescriptor *desc) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  DiskLibError err = Descriptor_FormatText(desc, &buf);
  if (DISKLIB_SUCCEEDED(err)) {
    err = Descriptor_WriteFile(desc->fileName, desc->areaOffset, desc->areaSize,
                               GrowBuf_Get(&buf), GrowBuf_GetSize(&buf));
  }
  GrowBuf_Destroy(&buf);
  return err;
}

DiskLibError DescriptorWriteLegacy(DiskDescriptor *desc) {
  FILE *f = fopen(desc->fileName, "r");
  if (f == NULL) {
    int e = errno;
    Log(DSCPTR_LOG " Couldn't open descriptor file.\n");
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  std::string out;
  char *text = NULL;
  size_t length = 0;
  while (TextLine_Read(f, &text, 0, &length) == TEXTLINE_LINE) {
    int v;
    if (!(sscanf(text, "#vm|VERSION %d", &v) == 1 || sscanf(text, "#vm|TOOLSVERSION %d", &v) == 1)) {
      out.append(text, length);
      out += "\n";
    }
    free(text);
  }
  fclose(f);
  char *hw = DDB_Get(desc->ddb, "virtualHWVersion");
  char *tools = DDB_Get(desc->ddb, "toolsVersion");
  if (hw != NULL) {
    out += std::string("#vm|VERSION ") + hw + "\n";
  }
  if (tools != NULL) {
    out += std::string("#vm|TOOLSVERSION ") + tools + "\n";
  }
  free(hw);
  free(tools);
  int e = File_ReplaceContents(desc->fileName, out.data(), out.size(), 0600);
  if (e != 0) {
    Log(DSCPTR_LOG " Couldn't write descriptor file: %d.\n", e);
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError DescriptorWriteLegacyInfo(DiskDescriptor *desc, ExtentNode *nodes) {
  LegacyExtentInfo li = {};
  li.numExtents = desc->numExtents;
  li.cid = desc->cid;
  int v = 0;
  li.toolsVersion = DDB_GetInt(desc->ddb, "toolsVersion", &v) ? (uint32)v : 0;
  Bool haveHw = DDB_GetInt(desc->ddb, "virtualHWVersion", &v);
  li.virtualHWVersion = haveHw ? (uint32)v : 0;
  char *adapter = DDB_Get(desc->ddb, "adapterType");
  li.adapterType = adapter != NULL ? DiskLib_AdapterTypeFromString(adapter) : 0;
  free(adapter);
  Bool complete = haveHw;
  if (desc->parentFileNameHint != NULL && desc->parentFileNameHint[0] != '\0') {
    li.hasParent = 1;
    li.parentCID = desc->parentCID;
    li.parentFileName = desc->parentFileNameHint;
  } else {
    int c, h, s;
    complete = complete && DDB_GetInt(desc->ddb, "geometry.cylinders", &c) &&
               DDB_GetInt(desc->ddb, "geometry.heads", &h) &&
               DDB_GetInt(desc->ddb, "geometry.sectors", &s);
    if (complete) {
      li.cylinders = (uint32)c;
      li.heads = (uint32)h;
      li.sectors = (uint32)s;
    }
  }
  if (!complete) {
    Warning(DSCPTR_LOG "Attempt to write incomplete descriptor aborted.  Bad.\n");
    return DISKLIBERR_SUCCESS;
  }
  for (ExtentNode *n = nodes; n != NULL; n = n->next) {
    DiskLibError err = Extent_Ops(n->extent)->setLegacyInfo(n->extent, &li);
    if (DISKLIB_FAILED(err)) {
      Log(DSCPTR_LOG "SetLegacyInfo failed\n");
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}

Bool DescriptorIsNetworkName(const char *fileName) {
  // A name that merely looks like a network address is still a file when it exists.
  return !File_Exists(fileName);
}

} // namespace

// ----- Public entries -----

const char *Descriptor_ExtentTypeName(uint32 type) {
  return type < ARRAYSIZE(extentTypeNames) ? extentTypeNames[type] : "XXX";
}

const char *Descriptor_AccessName(uint32 access) {
  switch (access) {
  case DISKLIB_ACCESS_RDONLY:
    return "RDONLY";
  case DISKLIB_ACCESS_RW:
    return "RW";
  case DISKLIB_ACCESS_NOACCESS:
    return "NOACCESS";
  default:
    return "XXX";
  }
}

void Descriptor_SetDeviceFactsFunc(DescriptorDeviceFactsFunc func) {
  deviceFactsFunc = func;
}

void PackageBytes(const void *bytes, uint32 length, GrowBuf *out) {
  uint8 count[4];
  PutLE32(count, length);
  if (!GrowBuf_Append(out, count, 4) || !GrowBuf_Append(out, bytes, length)) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
}

Bool UnpackageBytes(const uint8 **window, uint32 *remaining, const uint8 **bytes,
                    uint32 *length) {
  if (*remaining < 4) {
    return FALSE;
  }
  uint32 count = GetLE32(*window);
  if (count > *remaining - 4) {
    return FALSE;
  }
  *bytes = *window + 4;
  *length = count;
  *window += 4 + count;
  *remaining -= 4 + count;
  return TRUE;
}

Bool Descriptor_IsLegacy(const char *fileName) {
  FILE *f = fopen(fileName, "r");
  if (f == NULL) {
    return FALSE;
  }
  Bool device = FALSE;
  Bool driveType = FALSE;
  for (uint32 i = 0; i < LEGACY_PROBE_LINES; i++) {
    char *text = NULL;
    if (TextLine_Read(f, &text, PROBE_LINE_MAX, NULL) != TEXTLINE_LINE) {
      break;
    }
    device |= strncmp(text, "DEVICE", 6) == 0;
    driveType |= strncmp(text, "DRIVETYPE", 9) == 0;
    free(text);
  }
  fclose(f);
  return device != driveType;
}

DiskLibError DescriptorDetermineType(const char *fileName, uint32 openFlags, uint32 *kind,
                                     uint64 *areaOffset, uint64 *areaSize) {
  *areaOffset = 0;
  *areaSize = 0;
  if (BlklstExtent_IsBlklstName(fileName) && DescriptorIsNetworkName(fileName)) {
    *kind = DESC_KIND_BLKLST;
    return DISKLIBERR_SUCCESS;
  }
  if (NbdExtent_IsNbdName(fileName) && DescriptorIsNetworkName(fileName)) {
    *kind = DESC_KIND_NBD;
    return DISKLIBERR_SUCCESS;
  }
  uint32 access = AccessRead;
  if ((openFlags & DISKLIB_OPEN_READONLY) == 0) {
    access |= AccessWrite;
  }
  if (DiskLib_GetSettings()->locking && (openFlags & DISKLIB_OPEN_LOCK)) {
    access |= AccessLock;
  }
  AIOMgrHandle *aio = NULL;
  AIOMgrError aerr = AIOMgr_Open(&aio, fileName, access, OpenExisting, "Simple");
  if (AIOMGR_FAILED(aerr)) {
    if (AIOMGR_KIND(aerr) == AIOMGR_KIND_FILEIO &&
        AIOMGR_FILEIO(aerr) == FILEIO_FILE_NOT_FOUND) {
      return DiskLib_MakeError(DISKLIBERR_FILENOTFOUND, 0);
    }
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  uint64 offset = 0;
  uint64 size = 0;
  uint64 fileSize = 0;
  if (SparseUtil_IsLegacySparse(aio, NULL, NULL)) {
    *kind = DESC_KIND_COWD;
  } else if (SparseUtil_GetEmbeddedDescriptorArea(aio, 0, &offset, &size, NULL)) {
    EncryptedPackage pkg;
    // An area reaching past the end of the file comes from a damaged header:
    // reading it finds no more text and writing it would grow the file.
    if (offset != 0 && (AIOMGR_FAILED(AIOMgr_GetSize(aio, &fileSize)) || offset > fileSize ||
                        size > fileSize - offset)) {
      Log(DSCPTR_LOG " Embedded descriptor area of '%s' lies outside the file.\n", fileName);
      AIOMgr_Close(aio);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    }
    if (offset == 0) {
      *kind = DESC_KIND_NOTDISK;
    } else if (DISKLIB_SUCCEEDED(ReadEncryptedDescriptorFromAIO(aio, offset, size, FALSE, &pkg))) {
      *kind = DESC_KIND_ENCRYPTED;
    } else {
      *kind = DESC_KIND_TEXT;
    }
    *areaOffset = offset;
    *areaSize = size;
  } else if (VpcSparse_IsVpcSparse(aio)) {
    *kind = DESC_KIND_VPCSPARSE;
  } else if (VpcFlat_IsVpcFlat(aio)) {
    *kind = DESC_KIND_VPCFLAT;
  } else {
    *kind = DESC_KIND_NOTDISK;
    EncryptedPackage pkg;
    if (AIOMGR_SUCCEEDED(AIOMgr_GetSize(aio, &fileSize)) && fileSize > 0 &&
        fileSize <= DESCRIPTOR_MAX_ENCRYPTED_SIZE &&
        DISKLIB_SUCCEEDED(ReadEncryptedDescriptorFromAIO(aio, 0, fileSize, FALSE, &pkg))) {
      *kind = DESC_KIND_ENCRYPTED;
      *areaSize = fileSize;
    }
  }
  AIOMgr_Close(aio);
  if (*kind != DESC_KIND_NOTDISK || *areaOffset != 0) {
    return DISKLIBERR_SUCCESS;
  }

  FILE *f = fopen(fileName, "r");
  if (f == NULL) {
    int e = errno;
    Log(DSCPTR_LOG "DescriptorDetermineType: Unexpected error opening '%s': %d\n", fileName, e);
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  fclose(f);
  if (Descriptor_IsLegacy(fileName)) {
    *kind = DESC_KIND_LEGACY;
    return DISKLIBERR_SUCCESS;
  }
  f = fopen(fileName, "r");
  if (f == NULL) {
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)errno);
  }
  for (;;) {
    char *text = NULL;
    if (TextLine_Read(f, &text, PROBE_LINE_MAX, NULL) != TEXTLINE_LINE) {
      break;
    }
    std::string line(text);
    free(text);
    if (line.empty() || line[0] == '#' || IsBlankLine(line)) {
      continue;
    }
    int v = 0;
    char c = 0;
    if (strncmp(line.c_str(), "version=", 8) == 0 &&
        sscanf(line.c_str(), "version=%d%c", &v, &c) >= 1) {
      *kind = DESC_KIND_TEXT;
    }
    break;
  }
  fclose(f);
  return DISKLIBERR_SUCCESS;
}

DiskLibError Descriptor_ParseText(DiskDescriptor *desc, const char *text, size_t length,
                                  const char **reason) {
  MemoryLines lines = {text, length, 0};
  return DescriptorParse(desc, [&](std::string *l) { return lines.Next(l); }, reason);
}

DiskLibError Descriptor_Open(const char *fileName, uint32 openFlags,
                             KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                             ExtentNode **extentNodes, DataKey **dataKey,
                             DiskDescriptor **descOut) {
  DiskDescriptor *desc = static_cast<DiskDescriptor *>(Util_SafeCalloc(1, sizeof *desc));
  desc->fileName = Util_SafeStrdup(fileName);
  desc->ddb = DDB_New();
  desc->cid = DISKLIB_NO_PARENT_CID;
  desc->parentCID = DISKLIB_NO_PARENT_CID;
  FileIO_Invalidate(&desc->lock);
  *extentNodes = NULL;
  *dataKey = NULL;

  DiskLibError err =
      DescriptorDetermineType(fileName, openFlags, &desc->kind, &desc->areaOffset, &desc->areaSize);
  if (DISKLIB_SUCCEEDED(err)) {
    switch (desc->kind) {
    case DESC_KIND_TEXT:
      err = DescriptorOpenText(desc, openFlags, keyArg, keySet, extentNodes, dataKey);
      break;
    case DESC_KIND_LEGACY:
      err = DescriptorParseLegacy(desc, openFlags, keyArg, keySet, extentNodes, dataKey);
      break;
    case DESC_KIND_ENCRYPTED:
      err = DescriptorOpenEncrypted(desc, openFlags, keyArg, keySet, extentNodes, dataKey);
      break;
    case DESC_KIND_COWD: {
      NoTextKind k = {&sparseExtentOps, EXTENT_TYPE_SPARSE, DISKLIB_ACCESS_RW,
                      DISKLIB_CREATETYPE_LEGACYSPARSE, TRUE, TRUE, TRUE,
                      "Failed to open first BigCOWMember.\n", "Failed to open first BigCOWMember.\n",
                      "This is not the first COWMember.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    case DESC_KIND_VPCSPARSE: {
      NoTextKind k = {&vpcSparseExtentOps, EXTENT_TYPE_VPCSPARSE, DISKLIB_ACCESS_RDONLY,
                      DISKLIB_CREATETYPE_CUSTOM, TRUE, TRUE, FALSE,
                      "Failed to open first VPC sparse member.\n",
                      "Failed to get info on first VPC Sparse member.\n",
                      "This is not the first VPC sparse member.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    case DESC_KIND_VPCFLAT: {
      NoTextKind k = {&vpcFlatExtentOps, EXTENT_TYPE_VPCFLAT, DISKLIB_ACCESS_RDONLY,
                      DISKLIB_CREATETYPE_CUSTOM, TRUE, TRUE, FALSE,
                      "Failed to open first VPC flat member.\n",
                      "Failed to get info on first VPC flat member.\n",
                      "This is not the first VPC flat member.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    case DESC_KIND_NBD: {
      NoTextKind k = {&nbdExtentOps, EXTENT_TYPE_NBD, DISKLIB_ACCESS_RW,
                      DISKLIB_CREATETYPE_CUSTOM, FALSE, FALSE, FALSE,
                      "Failed to open NBD extent.\n", "Failed to get info on NBD extent.\n",
                      "This is not the first COWMember.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    case DESC_KIND_BLKLST: {
      NoTextKind k = {&blklstExtentOps, EXTENT_TYPE_BLKLST, DISKLIB_ACCESS_RW,
                      DISKLIB_CREATETYPE_CUSTOM, FALSE, FALSE, TRUE,
                      "Failed to open BLKLST extent.\n",
                      "Failed to get info on block list extent.\n",
                      "This is not the first COWMember.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    default:
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      break;
    }
  }
  if (DISKLIB_FAILED(err)) {
    DataKey_Release(*dataKey);
    *dataKey = NULL;
    Descriptor_Free(desc);
    return err;
  }
  *descOut = desc;
  return DISKLIBERR_SUCCESS;
}

void Descriptor_Free(DiskDescriptor *desc) {
  if (desc == NULL) {
    return;
  }
  FileIO_Unlock(&desc->lock);
  free(desc->fileName);
  free(desc->parentFileNameHint);
  for (uint32 i = 0; i < desc->numExtents; i++) {
    free(desc->extents[i].fileSpec);
  }
  free(desc->extents);
  DDB_Free(desc->ddb);
  KeySafe_Destroy(desc->keySafe);
  KeySafe_Destroy(desc->descKeySafe);
  free(desc);
}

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
    t += std::string(Descriptor_AccessName(e->access)) + " " + std::to_string(e->sectors) + " " +
         Descriptor_ExtentTypeName(e->type) + " " + (e->fileSpec != NULL ? e->fileSpec : "") +
         "\n";
  }
  t += "\n# The Disk Data Base \n#DDB\n\n";
  for (const DDBEntry *e = desc->ddb->head; e != NULL; e = e->next) {
    t += std::string("ddb.") + e->key + " = \"" + e->value + "\"\n";
  }
  if (!GrowBuf_Append(out, t.data(), t.size())) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError Descriptor_WriteFile(const char *fileName, uint64 areaOffset, uint64 areaSize,
                                  const void *bytes, uint32 length) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult fres = FileIO_Open(&fd, fileName, AccessRead | AccessWrite, OpenExisting);
  if (fres != FILEIO_SUCCESS) {
    Log(DSCPTR_LOG " Couldn't open descriptor file for writing.\n");
    return DiskLib_MakeError(DISKLIBERR_FILEIO, fres);
  }
  if (areaOffset == 0) {
    FileIO_Close(&fd);
    int e = File_ReplaceContents(fileName, bytes, length, 0600);
    if (e != 0) {
      Log(DSCPTR_LOG " Couldn't write descriptor file: %d\n", e);
      return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
    }
    return DISKLIBERR_SUCCESS;
  }
  // An embedded area keeps its old text when the new one does not fit.
  if (length > areaSize) {
    FileIO_Close(&fd);
    Log(DSCPTR_LOG " Descriptor of %u bytes does not fit its area of %llu bytes.\n", length,
        (unsigned long long)areaSize);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  std::vector<uint8> area((size_t)areaSize, 0);
  memcpy(area.data(), bytes, length);
  fres = FileIO_Pwrite(&fd, area.data(), area.size(), areaOffset);
  FileIO_Close(&fd);
  if (fres != FILEIO_SUCCESS) {
    Log(DSCPTR_LOG " Couldn't pad descriptor file.\n");
    return DiskLib_MakeError(DISKLIBERR_FILEIO, fres);
  }
  return DISKLIBERR_SUCCESS;
}

DiskLibError Descriptor_WriteEncrypted(DiskDescriptor *desc) {
  if (desc->descKeySafe == NULL) {
    return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
  }
  GrowBuf text;
  GrowBuf_Init(&text);
  DiskLibError err = Descriptor_FormatText(desc, &text);
  if (DISKLIB_FAILED(err)) {
    GrowBuf_Destroy(&text);
    return err;
  }
  uint8 noIO[DESCRIPTOR_NOIO_INFO_SIZE] = {};
  char *adapter = DDB_Get(desc->ddb, "adapterType");
  if (adapter == NULL) {
    Log(DSCPTR_LOG "ComposeNoIOInfo: couldn't get adapterType\n");
  } else {
    memcpy(noIO, adapter, strnlen(adapter, 16));
    free(adapter);
  }
  int hw = 3;
  if (!DDB_GetInt(desc->ddb, "virtualHWVersion", &hw)) {
    Log(DSCPTR_LOG "ComposeNoIOInfo: couldn't get hwVersion\n");
    hw = 3;
  }
  PutLE32(noIO + 16, (uint32)hw);
  PutLE32(noIO + 20, desc->cid);

  CryptoKey *key = NULL;
  err = GetKeyFromKeySafe(desc->descKeySafe, &key);
  uint8 *cipher = NULL;
  uint32 cipherLength = 0;
  if (DISKLIB_SUCCEEDED(err)) {
    CryptoKeyedHash *mac = NULL;
    CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
    if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoKey_EncryptWithMAC(key, mac, static_cast<const uint8 *>(GrowBuf_Get(&text)),
                                      GrowBuf_GetSize(&text), &cipher, &cipherLength);
    }
    if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log(DSCPTR_LOG "EncryptDescriptorFile: CryptoKey_EncryptWithMAC failed\n");
      err = DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
    }
  }
  CryptoKey_Release(key);
  Crypto_Wipe(GrowBuf_Get(&text), GrowBuf_GetSize(&text));
  GrowBuf_Destroy(&text);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  char *safeText = NULL;
  uint32 safeLength = 0;
  KeySafeError kerr = KeySafe_ToText(desc->descKeySafe, &safeText, &safeLength);
  if (kerr != KEYSAFE_SUCCESS) {
    Log(DSCPTR_LOG "AssembleEncryptedDescriptor: KeySafe_Export failed\n");
    free(cipher);
    return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
  }
  GrowBuf pkg;
  GrowBuf_Init(&pkg);
  PackageBytes(noIO, sizeof noIO, &pkg);
  PackageBytes(safeText, safeLength, &pkg);
  PackageBytes(cipher, cipherLength, &pkg);
  free(safeText);
  free(cipher);
  err = Descriptor_WriteFile(desc->fileName, desc->areaOffset,
                             desc->areaOffset != 0 ? desc->areaSize : 0, GrowBuf_Get(&pkg),
                             GrowBuf_GetSize(&pkg));
  if (DISKLIB_SUCCEEDED(err) && desc->areaOffset == 0) {
    desc->areaSize = GrowBuf_GetSize(&pkg);
  }
  GrowBuf_Destroy(&pkg);
  return err;
}

DiskLibError Descriptor_Write(DiskDescriptor *desc, ExtentNode *extentNodes) {
  if (!desc->dirty) {
    return DISKLIBERR_SUCCESS;
  }
  DiskLibError err;
  switch (desc->kind) {
  case DESC_KIND_TEXT:
    err = DescriptorWriteText(desc);
    break;
  case DESC_KIND_LEGACY:
    err = DescriptorWriteLegacy(desc);
    break;
  case DESC_KIND_COWD:
    err = DescriptorWriteLegacyInfo(desc, extentNodes);
    break;
  case DESC_KIND_ENCRYPTED:
    err = Descriptor_WriteEncrypted(desc);
    break;
  case DESC_KIND_VPCSPARSE:
  case DESC_KIND_VPCFLAT:
  case DESC_KIND_NBD:
  case DESC_KIND_BLKLST:
    err = DISKLIBERR_SUCCESS;
    break;
  default:
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    break;
  }
  if (DISKLIB_SUCCEEDED(err)) {
    desc->dirty = FALSE;
  }
  return err;
}
