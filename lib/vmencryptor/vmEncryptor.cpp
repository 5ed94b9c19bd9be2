// Reading the key of a named item from a dictionary: the exported key text of
// its "%s.key" entry, put into a user-key list that opens what it sealed.
#include "lib/vmencryptor/vmEncryptor.h"

#include <cstdlib>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/dict/dictionary.h"
#include "lib/keyLocator/keySafe.h"

// Wipes and frees a key text.
static void VMEncryptorFreeText(char *text) {
  if (text != NULL) {
    Crypto_Wipe(text, strlen(text));
    free(text);
  }
}

VMEncryptorError VMEncryptor_ReadKeyFile(Dictionary *dict, const char *name, CryptoKey **key,
                                         KeySafeUserKeyList **userKeys) {
  if ((key == NULL && userKeys == NULL) || dict == NULL || name == NULL) {
    return VMENCRYPTOR_BAD_PARAM;
  }
  char *text = Dictionary_GetStringFmt(dict, NULL, "%s.key", name);
  if (text == NULL) {
    return VMENCRYPTOR_SUCCESS;
  }
  CryptoKey *newKey = NULL;
  CryptoError cerr = CryptoKey_Import(text, (uint32)strlen(text), NULL, &newKey);
  VMEncryptorFreeText(text);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    return VMENCRYPTOR_SUCCESS;
  }
  KeySafeUserKeyList *list = NULL;
  if (KeySafeUserKeyList_Create(&list) != KEYSAFE_SUCCESS ||
      KeySafeUserKeyList_AddKey(list, newKey) != KEYSAFE_SUCCESS) {
    KeySafeUserKeyList_Destroy(list);
    CryptoKey_Release(newKey);
    if (key != NULL) {
      *key = NULL;
    }
    if (userKeys != NULL) {
      *userKeys = NULL;
    }
    return VMENCRYPTOR_KEYSAFE_ERROR;
  }
  if (key != NULL) {
    *key = newKey;
  } else {
    CryptoKey_Release(newKey);
  }
  if (userKeys != NULL) {
    *userKeys = list;
  } else {
    KeySafeUserKeyList_Destroy(list);
  }
  return VMENCRYPTOR_SUCCESS;
}
