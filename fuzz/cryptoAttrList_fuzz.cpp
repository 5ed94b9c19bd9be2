// Attribute texts (exported keys, wrapped data, key caches, user-key lists):
// parsing ends with a status; a parsed list written in either mode parses to the
// same pairs in the same order. The same bytes are also read as an exported key
// and as password-wrapped data, with a password the seeds were made with.
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzzUtil.h"
#include "lib/crypto/cryptoAttrList.h"

typedef std::vector<std::pair<std::string, std::string>> AttrPairs;

static AttrPairs CryptoAttrListFuzzPairs(const CryptoAttrList *list) {
  AttrPairs pairs;
  CryptoAttrListIter *iter = CryptoAttrListIter_Create(list);
  FUZZ_CHECK(iter != nullptr);
  const char *name, *value;
  while (CryptoAttrListIter_Next(iter, &name, &value)) {
    pairs.emplace_back(name, value);
  }
  CryptoAttrListIter_Free(iter);
  return pairs;
}

// The seed maker's password (fuzz/makeCorpus.cpp).
static const char cryptoAttrListFuzzPassword[] = "fuzz";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  uint32 length = (uint32)size;
  CryptoAttrList *list = nullptr;
  if (CryptoAttrList_Parse(text, length, &list) == CRYPTO_ERROR_SUCCESS) {
    AttrPairs pairs = CryptoAttrListFuzzPairs(list);
    for (Bool lineMode : {FALSE, TRUE}) {
      char *out = nullptr;
      uint32 outLength = 0;
      FUZZ_CHECK(CryptoAttrList_ToText(list, lineMode, &out, &outLength) == CRYPTO_ERROR_SUCCESS);
      CryptoAttrList *again = nullptr;
      FUZZ_CHECK(CryptoAttrList_Parse(out, outLength, &again) == CRYPTO_ERROR_SUCCESS);
      FUZZ_CHECK(CryptoAttrListFuzzPairs(again) == pairs);
      CryptoAttrList_Free(again);
      free(out);
    }
    uint8 *bytes = nullptr;
    uint32 byteCount = 0;
    if (CryptoAttrList_GetBase64(list, "key", &bytes, &byteCount) == CRYPTO_ERROR_SUCCESS) {
      free(bytes);
    }
    uint32 number;
    CryptoAttrList_GetUInt(list, "rounds", &number);
    CryptoAttrList_Free(list);
  }

  CryptoKey *key = nullptr;
  if (CryptoKey_Import(text, length, cryptoAttrListFuzzPassword, &key) == CRYPTO_ERROR_SUCCESS) {
    CryptoKey_Release(key);
  }
  uint8 *unwrapped = nullptr;
  uint32 unwrappedLength = 0;
  if (Crypto_PasswordUnwrapData(cryptoAttrListFuzzPassword, sizeof cryptoAttrListFuzzPassword - 1,
                                text, length, &unwrapped,
                                &unwrappedLength) == CRYPTO_ERROR_SUCCESS) {
    free(unwrapped);
  }
  fuzz::EndInput();
  return 0;
}
