// Code-set conversion through iconv between UTF-8, UTF-16 and the code set of
// the current locale. Output is gathered in a growable buffer that doubles until
// the input fits; every result carries a terminator wide enough for its code set.
#include "lib/misc/codeSet.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iconv.h>
#include <langinfo.h>

#include "lib/misc/growBuf.h"

namespace {

enum CodeSetOutcome {
  CODESET_DONE,    // all input converted, nothing irreversibly
  CODESET_PARTIAL, // stopped at bad input or an irreversible character
  CODESET_FAILED,  // no converter, or out of memory
};

// Doubles the buffer (the first block when there is none).
bool CodeSetGrow(GrowBuf *b) {
  uint32 allocated = GrowBuf_GetAllocatedSize(b);
  return allocated != UINT32_MAX && GrowBuf_Enlarge(b, allocated + 1);
}

// Converts in into b; on CODESET_PARTIAL, b keeps what was converted before the
// stop.
CodeSetOutcome CodeSetConvert(const char *from, const char *to, const char *in, size_t inSize,
                              GrowBuf *b) {
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) {
    return CODESET_FAILED;
  }
  char *inPtr = const_cast<char *>(in);
  size_t inLeft = inSize;
  bool flushing = false;
  bool needRoom = true;
  CodeSetOutcome outcome = CODESET_DONE;
  for (;;) {
    if (needRoom && !CodeSetGrow(b)) {
      outcome = CODESET_FAILED;
      break;
    }
    needRoom = false;
    uint32 size = GrowBuf_GetSize(b);
    char *outPtr = (char *)GrowBuf_Get(b) + size;
    size_t outLeft = GrowBuf_GetAllocatedSize(b) - size;
    size_t outStart = outLeft;
    // Once the input is used up, a last call writes any shift sequence that
    // returns the output to its initial state.
    size_t status = flushing ? iconv(cd, NULL, NULL, &outPtr, &outLeft)
                             : iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    int err = errno;
    GrowBuf_SetSize(b, size + (uint32)(outStart - outLeft));
    if (status == (size_t)-1) {
      if (err == E2BIG) {
        needRoom = true;
        continue;
      }
      outcome = CODESET_PARTIAL;
      break;
    }
    if (status > 0 && !flushing) {
      outcome = CODESET_PARTIAL; // characters were converted irreversibly
      break;
    }
    if (flushing) {
      break;
    }
    flushing = true;
  }
  iconv_close(cd);
  return outcome;
}

// strict: a conversion that stops early is a failure rather than a partial result.
Bool CodeSetDo(const char *from, const char *to, size_t termSize, bool strict, const char *bufIn,
               size_t sizeIn, char **bufOut, size_t *sizeOut) {
  *bufOut = NULL;
  if (sizeOut != NULL) {
    *sizeOut = 0;
  }
  if (bufIn == NULL && sizeIn != 0) {
    return FALSE;
  }
  static const char zeros[4] = {0, 0, 0, 0};
  GrowBuf b;
  GrowBuf_Init(&b);
  CodeSetOutcome outcome = CodeSetConvert(from, to, bufIn == NULL ? "" : bufIn, sizeIn, &b);
  if (outcome == CODESET_FAILED || (strict && outcome == CODESET_PARTIAL)) {
    GrowBuf_Destroy(&b);
    return FALSE;
  }
  uint32 size = GrowBuf_GetSize(&b);
  if (!GrowBuf_Append(&b, zeros, termSize) || !GrowBuf_Trim(&b)) {
    GrowBuf_Destroy(&b);
    return FALSE;
  }
  *bufOut = (char *)GrowBuf_Detach(&b);
  if (sizeOut != NULL) {
    *sizeOut = size;
  }
  return TRUE;
}

const char *CodeSetCurrent(void) {
  return nl_langinfo(CODESET);
}

} // namespace

Bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return CodeSetDo("UTF-8", CodeSetCurrent(), 4, false, bufIn, sizeIn, bufOut, sizeOut);
}

Bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return CodeSetDo(CodeSetCurrent(), "UTF-8", 1, false, bufIn, sizeIn, bufOut, sizeOut);
}

Bool CodeSet_CurrentToUtf16(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return CodeSetDo(CodeSetCurrent(), "UTF-16", 4, false, bufIn, sizeIn, bufOut, sizeOut);
}

Bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return CodeSetDo("UTF-16LE", "UTF-8", 1, true, bufIn, sizeIn, bufOut, sizeOut);
}

Bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return CodeSetDo("UTF-8", "UTF-16LE", 4, true, bufIn, sizeIn, bufOut, sizeOut);
}
