// The text form of data-key sets, as a descriptor's key safe hands it over:
// reading ends with a count, never a fault. The keys read are written back to
// a text that reads again into the same identifiers, and each key encrypts and
// decrypts a sector back to itself. The input is also taken as a key safe that
// the harnesses' user key (fuzz/fuzzKeys.h) may open, as a disk's descriptor
// gives it, whose unsealed bytes are read as a key set the same way.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzKeys.h"
#include "fuzz/fuzzUtil.h"
#include "lib/crypto/crypto.h"
#include "lib/disklib/dataKey.h"
#include "lib/keyLocator/keySafe.h"

static std::vector<uint32> DataKeyFuzzIds(const DataKeySet *set) {
  std::vector<uint32> ids;
  for (DataKeySetEntry *e = set->head; e != nullptr; e = e->next) {
    ids.push_back(e->keyID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

static void DataKeyFuzzRead(const char *text, uint32 length) {
  DataKeySet *set = DataKeySet_New();
  int added = DataKeySet_FromText(set, text, length);
  FUZZ_CHECK(added >= 0 && (size_t)added == DataKeyFuzzIds(set).size());
  char *out = nullptr;
  uint32 outLength = 0;
  FUZZ_CHECK(DataKeySet_ToText(set, &out, &outLength) == CRYPTO_ERROR_SUCCESS);
  DataKeySet *again = DataKeySet_New();
  FUZZ_CHECK(DataKeySet_FromText(again, out, outLength) == added);
  FUZZ_CHECK(DataKeyFuzzIds(again) == DataKeyFuzzIds(set));
  Crypto_Wipe(out, outLength);
  free(out);
  uint8 plain[512];
  uint8 sector[512];
  for (size_t i = 0; i < sizeof plain; i++) {
    plain[i] = (uint8)i;
  }
  for (DataKeySetEntry *e = set->head; e != nullptr; e = e->next) {
    DataKey_CryptSector(TRUE, e->key, e->keyID, plain, sector);
    DataKey_CryptSector(FALSE, e->key, e->keyID, sector, sector);
    FUZZ_CHECK(memcmp(sector, plain, sizeof plain) == 0);
  }
  DataKeySet_Free(again);
  DataKeySet_Free(set);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  uint32 length = (uint32)size;
  DataKeyFuzzRead(text, length);

  KeySafe *safe = nullptr;
  if (KeySafe_FromText(text, length, &safe) == KEYSAFE_SUCCESS) {
    if (KeySafe_Unseal(nullptr, safe, fuzz::UserKeys()) == KEYSAFE_SUCCESS) {
      const uint8 *bytes = nullptr;
      uint32 byteCount = 0;
      FUZZ_CHECK(KeySafe_GetData(safe, &bytes, &byteCount) == KEYSAFE_SUCCESS);
      DataKeyFuzzRead(reinterpret_cast<const char *>(bytes), byteCount);
    }
    KeySafe_Destroy(safe);
  }
  fuzz::EndInput();
  return 0;
}
