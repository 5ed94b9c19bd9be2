// Key safes and exported user keys as they come in files from elsewhere: every
// text ends with a status. A key safe that parses is written back to a text that
// parses again, and opening it with the harnesses' user key (fuzz/fuzzKeys.h)
// never prompts.
#include <string>

#include "fuzz/fuzzKeys.h"
#include "fuzz/fuzzUtil.h"
#include "lib/keyLocator/keySafe.h"

static Bool KeySafeFuzzDecline(KeyLocatorCtx *, void *, const KeyLocatorIndirect *, uint8 **,
                               uint32 *) {
  return FALSE;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  uint32 length = (uint32)size;
  KeyLocatorCtx *ctx = nullptr;
  FUZZ_CHECK(KeyLocator_CreateCtx(KeySafeFuzzDecline, nullptr, &ctx));

  KeySafe *safe = nullptr;
  if (KeySafe_FromText(text, length, &safe) == KEYSAFE_SUCCESS) {
    char *out = nullptr;
    uint32 outLength = 0;
    FUZZ_CHECK(KeySafe_ToText(safe, &out, &outLength) == KEYSAFE_SUCCESS);
    KeySafe *again = nullptr;
    FUZZ_CHECK(KeySafe_FromText(out, outLength, &again) == KEYSAFE_SUCCESS);
    KeySafe_Destroy(again);
    free(out);
    if (KeySafe_Unseal(ctx, safe, fuzz::UserKeys()) == KEYSAFE_SUCCESS) {
      const uint8 *bytes;
      uint32 byteCount;
      FUZZ_CHECK(KeySafe_GetData(safe, &bytes, &byteCount) == KEYSAFE_SUCCESS);
      KeySafeUserKeyList *users = nullptr;
      if (KeySafe_GetUserKeys(safe, ctx, &users) == KEYSAFE_SUCCESS) {
        KeySafeUserKeyList_Destroy(users);
      }
      KeySafe_Relock(safe);
    }
    KeySafe_Destroy(safe);
  }

  safe = nullptr;
  CryptoKey *dataKey = nullptr;
  if (KeySafe_UnsealKeyFromText(ctx, text, length, fuzz::UserKeys(), &safe, &dataKey) ==
      KEYSAFE_SUCCESS) {
    CryptoKey_Release(dataKey);
    KeySafe_Destroy(safe);
  }

  KeySafeUserKeyList *list = nullptr;
  if (KeySafeUserKeyList_Import(text, length, &list) == KEYSAFE_SUCCESS) {
    char *out = nullptr;
    uint32 outLength = 0;
    if (KeySafeUserKeyList_Export(list, &out, &outLength) == KEYSAFE_SUCCESS) {
      free(out);
    }
    KeySafeUserKeyList_Destroy(list);
  }
  KeySafeUserKey *entry = nullptr;
  if (KeySafeUserKey_Import(text, length, &entry) == KEYSAFE_SUCCESS) {
    KeySafeUserKey_Destroy(entry);
  }
  KeyLocator_DestroyCtx(ctx);
  fuzz::EndInput();
  return 0;
}
