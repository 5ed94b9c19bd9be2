// Key-locator texts ("qorvex:key/..."), as they come in key safes of files from
// elsewhere: parsing ends with a status, and a parsed locator written back as
// text parses to a locator that writes the same text. Asking a parsed locator
// for its key never prompts (the prompt declines). The same text is also read
// as an exported key cache.
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/keyLocator/keyLocator.h"

static Bool KeyLocatorFuzzDecline(KeyLocatorCtx *, void *, const KeyLocatorIndirect *, uint8 **,
                                  uint32 *) {
  return FALSE;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz::Text(data, size);
  KeyLocator *locator = nullptr;
  if (KeyLocator_FromUrl(text.c_str(), &locator) == KEYLOCATOR_SUCCESS) {
    FUZZ_CHECK(locator != nullptr);
    char *url = nullptr;
    if (KeyLocator_ToUrl(locator, &url) == KEYLOCATOR_SUCCESS) {
      KeyLocator *again = nullptr;
      FUZZ_CHECK(KeyLocator_FromUrl(url, &again) == KEYLOCATOR_SUCCESS);
      char *url2 = nullptr;
      FUZZ_CHECK(KeyLocator_ToUrl(again, &url2) == KEYLOCATOR_SUCCESS);
      // A raw key travels wrapped under a new salt, so only the other kinds
      // must read back as the very same text.
      if (std::string(url).find("rawkey") == std::string::npos) {
        FUZZ_CHECK(std::string(url) == url2);
      }
      free(url2);
      KeyLocator_Destroy(again);
      free(url);
    }
    KeyLocator *copy = nullptr;
    if (KeyLocator_Clone(locator, &copy) == KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(copy);
    }
    KeyLocatorCtx *ctx = nullptr;
    FUZZ_CHECK(KeyLocator_CreateCtx(KeyLocatorFuzzDecline, nullptr, &ctx));
    CryptoKey *key = nullptr;
    if (KeyLocator_GetKey(ctx, locator, FALSE, nullptr, nullptr, &key) == KEYLOCATOR_SUCCESS) {
      CryptoKey_Release(key);
    }
    KeyLocator_DestroyCtx(ctx);
    KeyLocator_Destroy(locator);
  }

  // The same text as an exported key cache.
  KeyLocatorCtx *ctx = nullptr;
  FUZZ_CHECK(KeyLocator_CreateCtx(KeyLocatorFuzzDecline, nullptr, &ctx));
  KeyLocator_EnableKeyCache(ctx);
  if (KeyLocator_ImportKeyCache(ctx, text.c_str(), (uint32)text.size()) == KEYLOCATOR_SUCCESS) {
    char *exported = nullptr;
    uint32 length = 0;
    if (KeyLocator_ExportKeyCache(ctx, &exported, &length) == KEYLOCATOR_SUCCESS) {
      free(exported);
    }
  }
  KeyLocator_DestroyCtx(ctx);
  fuzz::EndInput();
  return 0;
}
