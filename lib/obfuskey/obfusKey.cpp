// The obfuscation key provider of this platform, which has no obfuscation key.
#include "lib/obfuskey/obfusKey.h"

#include "lib/crypto/crypto.h"

Bool ObfusKey_GenerateKey(CryptoKey **key) {
  if (key == NULL) {
    return FALSE;
  }
  *key = NULL;
  CryptoCipher *cipher = NULL;
  if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Generate(cipher, key) != CRYPTO_ERROR_SUCCESS) {
    *key = NULL;
    return FALSE;
  }
  return TRUE;
}

Bool ObfusKey_GetKey(int selector, CryptoKey **key) {
  (void)selector;
  if (key != NULL) {
    *key = NULL;
  }
  return FALSE;
}
