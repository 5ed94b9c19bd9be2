// Dictionary files: whatever a file holds, loading it ends with a status, never
// a fault. A loaded dictionary written back and loaded again holds the same
// names and values, and writing that one gives the same bytes again. Encrypted
// files are opened with the harnesses' user key (fuzz/fuzzKeys.h).
#include <string>

#include "fuzz/fuzzKeys.h"
#include "fuzz/fuzzUtil.h"
#include "lib/dict/dictionary.h"

// Names and values, in order, as the dictionary answers them.
static std::string DictionaryFuzzContents(Dictionary *dict) {
  char *buf = nullptr;
  size_t size = 0;
  Dictionary_Serialize(dict, &buf, &size);
  std::string out(buf != nullptr ? buf : "", size);
  free(buf);
  return out;
}

// Loads path and opens it with the harnesses' key when it is encrypted.
static Bool DictionaryFuzzLoad(Dictionary *dict, const std::string &path) {
  if (!Dictionary_Load(dict, path.c_str(), 0)) {
    return FALSE;
  }
  if (Dictionary_IsEncrypted(dict)) {
    Dictionary_Unlock(dict, fuzz::UserKeys(), NULL, 0);
  }
  return TRUE;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  std::string in = dir.Write("in.cfg", data, size);

  Dictionary *first = Dictionary_Create();
  Bool loaded = DictionaryFuzzLoad(first, in);
  std::string contents = DictionaryFuzzContents(first);

  // The round trip. An encrypted part is sealed again with a new IV, so only a
  // plain dictionary must give the same bytes twice.
  std::string out1 = dir.Path("out1.cfg");
  if (Dictionary_Write(first, out1.c_str())) {
    Dictionary *second = Dictionary_Create();
    // A line that did not load is not written back, so what was written loads
    // and holds what the first load took.
    Bool reloaded = DictionaryFuzzLoad(second, out1);
    FUZZ_CHECK(reloaded || !loaded);
    FUZZ_CHECK(Dictionary_IsEncrypted(second) == Dictionary_IsEncrypted(first));
    FUZZ_CHECK(DictionaryFuzzContents(second) == contents);
    if (!Dictionary_IsEncrypted(first)) {
      std::string out2 = dir.Path("out2.cfg");
      FUZZ_CHECK(Dictionary_Write(second, out2.c_str()));
      FUZZ_CHECK(qtest::ReadFile(out2) == qtest::ReadFile(out1));
    }
    Dictionary_Free(second);
  }
  Dictionary_Free(first);

  // The same text given as a string (up to its first NUL, as a C string).
  std::string text = fuzz::Text(data, size);
  Dictionary *fromString = Dictionary_Create();
  Dictionary_LoadFromString(fromString, text.c_str(), 0, FALSE);
  Dictionary_Free(fromString);

  fuzz::EndInput();
  return 0;
}
