// The one user key of the harnesses and of the seed maker: a fixed AES-128 key
// given raw (no pass phrase, so no input can ask for a million key-derivation
// rounds), so that seeds sealed by the seed maker open in the harnesses and
// the fuzzer reaches what lies behind a key safe.
#pragma once

#include "lib/crypto/crypto.h"
#include "lib/keyLocator/keySafe.h"

namespace fuzz {

// Kept for the life of the process; never freed.
inline CryptoKey *UserKey() {
  static CryptoKey *key = [] {
    static const uint8 bytes[16] = {0x51, 0x6f, 0x72, 0x76, 0x65, 0x78, 0x46, 0x75,
                                    0x7a, 0x7a, 0x4b, 0x65, 0x79, 0x30, 0x30, 0x31};
    CryptoCipher *cipher = nullptr;
    CryptoKey *k = nullptr;
    if (CryptoCipher_FromString("AES-128", &cipher) != 0 ||
        CryptoKey_Create(cipher, bytes, sizeof bytes, &k) != 0) {
      abort();
    }
    return k;
  }();
  return key;
}

// A list holding UserKey(); kept for the life of the process.
inline KeySafeUserKeyList *UserKeys() {
  static KeySafeUserKeyList *list = [] {
    KeySafeUserKeyList *l = nullptr;
    if (KeySafeUserKeyList_Create(&l) != KEYSAFE_SUCCESS ||
        KeySafeUserKeyList_AddKey(l, UserKey()) != KEYSAFE_SUCCESS) {
      abort();
    }
    return l;
  }();
  return list;
}

} // namespace fuzz
