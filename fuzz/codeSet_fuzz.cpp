// Code-set conversion of outside bytes (file names, guest strings): every
// conversion ends with a status, and UTF-8 that converts to UTF-16 converts
// back to the same bytes.
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/misc/codeSet.h"

typedef Bool (*CodeSetFuzzFn)(const char *, size_t, char **, size_t *);

// Converts; the result, or nothing on failure.
static bool CodeSetFuzzConvert(CodeSetFuzzFn fn, const std::string &in, std::string *out) {
  char *buf = nullptr;
  size_t size = 0;
  if (!fn(in.data(), in.size(), &buf, &size)) {
    FUZZ_CHECK(buf == nullptr);
    return false;
  }
  FUZZ_CHECK(buf != nullptr);
  out->assign(buf, size);
  free(buf);
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in = fuzz::Bytes(data, size);
  std::string out;
  CodeSetFuzzConvert(CodeSet_Utf8ToCurrent, in, &out);
  CodeSetFuzzConvert(CodeSet_CurrentToUtf8, in, &out);
  CodeSetFuzzConvert(CodeSet_CurrentToUtf16, in, &out);
  if (CodeSetFuzzConvert(CodeSet_Utf16leToUtf8, in, &out)) {
    std::string back;
    FUZZ_CHECK(CodeSetFuzzConvert(CodeSet_Utf8ToUtf16le, out, &back));
  }
  if (CodeSetFuzzConvert(CodeSet_Utf8ToUtf16le, in, &out)) {
    std::string back;
    FUZZ_CHECK(CodeSetFuzzConvert(CodeSet_Utf16leToUtf8, out, &back));
    FUZZ_CHECK(back == in);
  }
  fuzz::EndInput();
  return 0;
}
