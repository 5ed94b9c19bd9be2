// Internals the descriptor files share: the readers and writers of each stored
// form, the pieces of the text reader the encrypted form reuses, and the extent
// opening every reader ends with.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/descriptor.h"

struct ExtentOps;

#define DSCPTR_LOG "DISKLIB-DSCPTR:"

// Probe lines (the first text lines of a file asked what it is) are at most this long.
const uint32 PROBE_LINE_MAX = 1024;

static inline Bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

static inline Bool IsBlankLine(const std::string &line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return FALSE;
    }
  }
  return TRUE;
}

static inline Bool DescIsEmbedded(const DiskDescriptor *desc) {
  return desc->areaOffset != 0 && desc->areaSize != 0;
}

void DescAddExtent(DiskDescriptor *desc, uint32 type, uint32 access, uint64 sectors,
                   const char *fileSpec);

// A line source hands out one line per call; FALSE at the end of the text.
typedef std::function<Bool(std::string *)> LineSource;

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

// The text reader over any line source; on failure *reason names the rule broken.
DiskLibError DescriptorParse(DiskDescriptor *desc, const LineSource &next, const char **reason);
void LogParseFailure(const DiskDescriptor *desc, const char *reason);

// Takes the descriptor's keys, then opens the extents it lists: the last step of
// every reader of descriptor text.
DiskLibError DescriptorFinishOpen(DiskDescriptor *desc, uint32 openFlags,
                                  KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                  ExtentNode **nodes, DataKey **dataKey);

// The readers and writers of each kind.
DiskLibError DescriptorOpenText(DiskDescriptor *desc, uint32 openFlags, KeySafeUserKeyList *keyArg,
                                DataKeySet *keySet, ExtentNode **nodes, DataKey **dataKey);
DiskLibError DescriptorWriteText(DiskDescriptor *desc);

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
                                            Bool wantText, EncryptedPackage *pkg);
DiskLibError DescriptorOpenEncrypted(DiskDescriptor *desc, uint32 openFlags,
                                     KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                     ExtentNode **nodes, DataKey **dataKey);

DiskLibError DescriptorParseLegacy(DiskDescriptor *desc, uint32 openFlags,
                                   KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                   ExtentNode **nodes, DataKey **dataKey);
DiskLibError DescriptorWriteLegacy(DiskDescriptor *desc);

// How a disk without descriptor text is opened and described.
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

DiskLibError DescriptorOpenNoText(DiskDescriptor *desc, uint32 openFlags, const NoTextKind &k,
                                  ExtentNode **nodes);
DiskLibError DescriptorWriteLegacyInfo(DiskDescriptor *desc, ExtentNode *nodes);
