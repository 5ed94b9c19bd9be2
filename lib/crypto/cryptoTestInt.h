// Keys for the tests of the crypto library and the modules above it.
#pragma once

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"

namespace cryptoTest {

// A fresh random AES-128 key; the caller releases it.
inline CryptoKey *NewKey() {
  CryptoCipher *cipher;
  EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  CryptoKey *key = nullptr;
  EXPECT_EQ(CryptoKey_Generate(cipher, &key), 0u);
  return key;
}

} // namespace cryptoTest
