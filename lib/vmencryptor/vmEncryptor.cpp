// The keys of encrypted VMs: the crypto-state words, new data keys, and the key
// of a named item of a dictionary (the exported key text of its "%s.key" entry),
// each put into a user-key list that opens what it sealed.
#include "lib/vmencryptor/vmEncryptor.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/dict/dictionary.h"
#include "lib/keyLocator/keySafe.h"

// Wipes and frees a key text.
static void VMEncryptorFreeText(char *text) {
  // The wipe covers the characters up to the terminator and has to come before free, because the
  // memory must not be touched afterwards. NULL is accepted and does nothing.
  if (text != NULL) {
    Crypto_Wipe(text, strlen(text));
    free(text);
  }
}

// Scans the table for the first case-blind match. "ENCRYPTED" matches the second row and gives
// state 1, while a word that matches no row drops out of the loop to the final return.
VMEncryptorCryptoState VMEncryptor_ParseCryptoState(const char *word) {
  static const struct {
    const char *word;
    VMEncryptorCryptoState state;
  } kWords[] = {
      {"none", VMENCRYPTOR_STATE_NONE},
      {"encrypted", VMENCRYPTOR_STATE_ENCRYPTED},
      {"obfuscated", VMENCRYPTOR_STATE_OBFUSCATED},
      {"encryptedObfuscated", VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED},
  };
  for (const auto &w : kWords) {
    // The NULL test comes first because strcasecmp must not be given a null pointer; a NULL word
    // therefore fails on each row.
    if (word != NULL && strcasecmp(word, w.word) == 0) {
      return w.state;
    }
  }
  return VMENCRYPTOR_STATE_NONE;
}

Bool VMEncryptor_CryptoStateHas(VMEncryptorCryptoState state, int property) {
  bool encrypted = state == VMENCRYPTOR_STATE_ENCRYPTED ||
                   state == VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED;
  bool obfuscated = state == VMENCRYPTOR_STATE_OBFUSCATED ||
                    state == VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED;
  switch (property) {
  case 1:
    return obfuscated;
  case 3:
    return encrypted;
  case 0:
  case 2:
  case 4:
  case 5:
  case 6:
  case 7:
    return encrypted || obfuscated;
  default:
    return FALSE;
  }
}

// Hands key and its new list to the given outs; releases what is not asked for.
static VMEncryptorError VMEncryptorHandOut(CryptoKey *newKey, CryptoKey **key,
                                           KeySafeUserKeyList **userKeys) {
  // newKey is taken over here: on each path it goes to *key or is released, so callers must not
  // release it after the call.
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
    // Releases only the hold of this function. The list must still be able to use the key
    // afterwards, since a caller may ask for the list alone.
    CryptoKey_Release(newKey);
  }
  if (userKeys != NULL) {
    *userKeys = list;
  } else {
    KeySafeUserKeyList_Destroy(list);
  }
  return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError VMEncryptor_CreateDataKey(CryptoKey **key, KeySafeUserKeyList **userKeys) {
  if (key == NULL && userKeys == NULL) {
    return VMENCRYPTOR_BAD_PARAM;
  }
  // The outs are cleared before any key is made, so a crypto failure leaves them NULL.
  // VMEncryptor_ImportKey does not do this, because VMEncryptor_ReadKeyFile needs them untouched.
  if (key != NULL) {
    *key = NULL;
  }
  if (userKeys != NULL) {
    *userKeys = NULL;
  }
  CryptoCipher *cipher = NULL;
  CryptoKey *newKey = NULL;
  if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Generate(cipher, &newKey) != CRYPTO_ERROR_SUCCESS) {
    return VMENCRYPTOR_CRYPTO_ERROR;
  }
  return VMEncryptorHandOut(newKey, key, userKeys);
}

VMEncryptorError VMEncryptor_ImportKey(const char *text, CryptoKey **key,
                                       KeySafeUserKeyList **userKeys) {
  if ((key == NULL && userKeys == NULL) || text == NULL) {
    return VMENCRYPTOR_BAD_PARAM;
  }
  CryptoKey *newKey = NULL;
  // Returns before any out is written, which lets VMEncryptor_ReadKeyFile treat a bad text as no
  // key.
  if (CryptoKey_Import(text, (uint32)strlen(text), NULL, &newKey) != CRYPTO_ERROR_SUCCESS) {
    return VMENCRYPTOR_CRYPTO_ERROR;
  }
  return VMEncryptorHandOut(newKey, key, userKeys);
}

VMEncryptorError VMEncryptor_ReadKeyFile(Dictionary *dict, const char *name, CryptoKey **key,
                                         KeySafeUserKeyList **userKeys) {
  if ((key == NULL && userKeys == NULL) || dict == NULL || name == NULL) {
    return VMENCRYPTOR_BAD_PARAM;
  }
  // For the name "scsi0:1" this looks up "scsi0:1.key". The NULL default makes an absent entry
  // distinguishable from an empty text.
  char *text = Dictionary_GetStringFmt(dict, NULL, "%s.key", name);
  if (text == NULL) {
    return VMENCRYPTOR_SUCCESS;
  }
  VMEncryptorError err = VMEncryptor_ImportKey(text, key, userKeys);
  // Runs whether or not the import worked, so the key text is wiped on both paths.
  VMEncryptorFreeText(text);
  // Only the crypto error is turned into success; a list that cannot be made is still reported.
  return err == VMENCRYPTOR_CRYPTO_ERROR ? VMENCRYPTOR_SUCCESS : err; // no usable key: none
}
