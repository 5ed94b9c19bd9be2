// Attribute text, key export and import, and password wrapping. The texts written
// here are stored in key files, key safes and locator texts, so their bytes never
// change: pair order, escapes (lowercase hex) and number forms are fixed.
#include "lib/crypto/cryptoAttrList.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lib/crypto/cryptoInt.h"
#include "lib/misc/base64.h"
#include "lib/misc/escape.h"
#include "lib/user/log.h"

namespace {

// Both texts are NUL-terminated heap blocks in unescaped form, owned by the list. There is no
// destructor, so whoever drops a pair has to call WipeFreeText on both.
struct AttrPair {
  char *name;
  char *value;
};

// Frees a heap text after wiping it.
void WipeFreeText(char *s) {
  if (s != nullptr) {
    Crypto_Wipe(s, strlen(s));
    free(s);
  }
}

void WipeFreeBytes(void *p, size_t size) {
  if (p != nullptr) {
    Crypto_Wipe(p, size);
    free(p);
  }
}

// A bare '%' before two hex digits would read back as another byte, a ':' would end the item
// early, and an '=' in a name would move the split between name and value.
Bool AttrNeedsEscape(uint8 c) {
  return c < 0x20 || c > 0x7e || c == '%' || c == ':' || c == '=';
}

// A '%' with two hex digits inside the item is a byte; any other '%' is itself.
char *AttrUnescape(const char *p, size_t n) {
  char *out = (char *)malloc(n + 1);
  if (out == nullptr) {
    return nullptr;
  }
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    int hi, lo;
    // Both digits must lie inside the item, so "%4" stays as it is. In "%%41" the first '%' has no
    // hex digit after it and is copied, then "%41" gives 'A', so the result is "%A".
    if (p[i] == '%' && i + 2 < n && (hi = Escape_HexDigitValue(p[i + 1])) >= 0 &&
        (lo = Escape_HexDigitValue(p[i + 2])) >= 0) {
      out[o++] = (char)(hi << 4 | lo);
      i += 2;
    } else {
      out[o++] = p[i];
    }
  }
  out[o] = '\0';
  return out;
}

} // namespace

// Pairs stay in the order they were first set, which is the order ToText writes. Names are unique
// because additions go through AttrSetOwned. Once failed is TRUE, nothing here resets it.
struct CryptoAttrList {
  Bool failed;
  std::vector<AttrPair> pairs;
};

// Borrows the list, which must outlive it. The position is an index, not a pointer into the
// vector, so it survives a reallocation when pairs are added.
struct CryptoAttrListIter {
  const CryptoAttrList *list;
  size_t next;
};

namespace {

// Null means absent, which the "" from CryptoAttrList_Get cannot tell from an empty value. The
// pointer goes stale when a pair is added, since the vector may move.
AttrPair *AttrFind(const CryptoAttrList *list, const char *name) {
  for (const AttrPair &p : list->pairs) {
    if (strcmp(p.name, name) == 0) {
      return const_cast<AttrPair *>(&p);
    }
  }
  return nullptr;
}

// Takes ownership of name and value (both freed on failure).
CryptoError AttrSetOwned(CryptoAttrList *list, char *name, char *value) {
  // A failed strdup or AttrUnescape by the caller ends up here, so callers need no check of their
  // own.
  if (name == nullptr || value == nullptr) {
    WipeFreeText(name);
    WipeFreeText(value);
    list->failed = TRUE;
    return CRYPTO_ERROR_NOMEM;
  }
  AttrPair *existing = AttrFind(list, name);
  // The pair keeps its own name and place, and the new name is dropped as a duplicate. Setting
  // a=1, b=2 and then a=3 leaves a=3, b=2.
  if (existing != nullptr) {
    WipeFreeText(existing->value);
    existing->value = value;
    WipeFreeText(name);
    return CRYPTO_ERROR_SUCCESS;
  }
  try {
    // If the vector cannot grow, the pair is not in it and both texts still have to be freed here.
    list->pairs.push_back(AttrPair{name, value});
  } catch (const std::bad_alloc &) {
    WipeFreeText(name);
    WipeFreeText(value);
    list->failed = TRUE;
    return CRYPTO_ERROR_NOMEM;
  }
  return CRYPTO_ERROR_SUCCESS;
}

// Must apply the same test as AttrAppendEscaped, because ToText reserves its buffer from this sum.
// "x=y%" counts 1 + 3 + 1 + 3 = 8, the length of "x%3dy%25".
size_t AttrEscapedLength(const char *s) {
  size_t n = 0;
  for (; *s != '\0'; s++) {
    n += AttrNeedsEscape((uint8)*s) ? 3 : 1;
  }
  return n;
}

void AttrAppendEscaped(std::vector<char> &out, const char *s) {
  static const char digits[] = "0123456789abcdef";
  for (; *s != '\0'; s++) {
    // Unsigned, so that the shift gives an index from 0 to 15 even for bytes above 0x7f: 0xff
    // becomes "%ff", and ':' (0x3a) becomes "%3a".
    uint8 c = (uint8)*s;
    if (AttrNeedsEscape(c)) {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back((char)c);
    }
  }
}

// The plain or wrapped import, without the fall-back to the ciphers' own importers.
CryptoError ImportStandard(const char *text, uint32 length, const char *password, CryptoKey **key) {
  CryptoAttrList *list;
  CryptoError err = CryptoAttrList_Parse(text, length, &list);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  const char *type = CryptoAttrList_Get(list, "type");
  if (strcmp(type, "wrappedData") == 0) {
    err = ImportEncryptedKey(text, length, password, key);
  } else if (strcmp(type, "key") == 0) {
    CryptoCipher *cipher;
    err = CryptoCipher_FromString(CryptoAttrList_Get(list, "cipher"), &cipher);
    uint8 *bytes = nullptr;
    uint32 size = 0;
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoAttrList_GetBase64(list, "key", &bytes, &size);
    }
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(cipher, bytes, size, key);
    }
    WipeFreeBytes(bytes, size);
  } else {
    if (AttrFind(list, "type") == nullptr) {
      Log("CryptoKey_Import: not in export format\n");
    } else {
      Log("CryptoKey_Import: don't know import key type '%s'\n", type);
    }
    err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  }
  CryptoAttrList_Free(list);
  return err;
}

} // namespace

CryptoError CryptoAttrList_Create(CryptoAttrList **list) {
  *list = new (std::nothrow) CryptoAttrList();
  if (*list == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  (*list)->failed = FALSE;
  return CRYPTO_ERROR_SUCCESS;
}

// Splits first and unescapes each half afterwards, so an escaped ':' or '=' never acts as a
// separator: "a%3ab=x%3dy%25" is one pair, "a:b" with the value "x=y%".
CryptoError CryptoAttrList_Parse(const char *text, uint32 length, CryptoAttrList **list) {
  *list = nullptr;
  CryptoAttrList *l;
  CryptoError err = CryptoAttrList_Create(&l);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  uint32 pos = 0;
  while (pos < length) {
    uint32 start = pos;
    while (pos < length && text[pos] != ':' && text[pos] != '\n' && text[pos] != '\r') {
      pos++;
    }
    uint32 end = pos;
    // Steps over the separator. Empty items are skipped, which is what lets "\r\n" and "::" count
    // as one break.
    pos++;
    if (end == start) {
      continue;
    }
    const char *item = text + start;
    // The first '=' splits the item, so later ones belong to the value. For "k=v=w" nameLen is 1
    // and the value takes 5 - 1 - 1 = 3 bytes, "v=w". Without '=' the whole item is the name and
    // the value is an empty heap text.
    const char *eq = (const char *)memchr(item, '=', end - start);
    size_t nameLen = eq != nullptr ? (size_t)(eq - item) : end - start;
    char *name = AttrUnescape(item, nameLen);
    char *value = eq != nullptr ? AttrUnescape(eq + 1, end - start - nameLen - 1)
                                : (char *)calloc(1, 1);
    err = AttrSetOwned(l, name, value);
    if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoAttrList_Free(l);
      return err;
    }
  }
  *list = l;
  return CRYPTO_ERROR_SUCCESS;
}

void CryptoAttrList_Free(CryptoAttrList *list) {
  if (list == nullptr) {
    return;
  }
  for (AttrPair &p : list->pairs) {
    WipeFreeText(p.name);
    WipeFreeText(p.value);
  }
  delete list;
}

CryptoError CryptoAttrList_Set(CryptoAttrList *list, const char *name, const char *value) {
  return AttrSetOwned(list, strdup(name), strdup(value));
}

CryptoError CryptoAttrList_SetBase64(CryptoAttrList *list, const char *name, const uint8 *bytes,
                                     uint32 length) {
  char *text;
  // This failure does not set the failed flag, so callers have to keep the returned error as well
  // as ask CryptoAttrList_GetError.
  if (!Base64_EncodeAlloc(bytes, length, &text)) {
    Log("base-64 encoding failed\n");
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return AttrSetOwned(list, strdup(name), text);
}

CryptoError CryptoAttrList_SetUInt(CryptoAttrList *list, const char *name, uint32 value) {
  // Room for the ten digits of 4294967295 and the NUL.
  char text[16];
  snprintf(text, sizeof text, "%u", value);
  return CryptoAttrList_Set(list, name, text);
}

// The pointer dies when the same name is set again or the list is freed.
const char *CryptoAttrList_Get(const CryptoAttrList *list, const char *name) {
  const AttrPair *p = AttrFind(list, name);
  return p != nullptr ? p->value : "";
}

CryptoError CryptoAttrList_GetBase64(const CryptoAttrList *list, const char *name, uint8 **bytes,
                                     uint32 *length) {
  *bytes = nullptr;
  *length = 0;
  const AttrPair *p = AttrFind(list, name);
  if (p == nullptr) {
    return CRYPTO_ERROR_NAME_NOT_FOUND;
  }
  uint8 *decoded;
  size_t size;
  if (!Base64_DecodeAlloc(p->value, &decoded, &size)) {
    Log("base-64 decoding failed\n");
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (size > UINT32_MAX) {
    WipeFreeBytes(decoded, size);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *bytes = decoded;
  *length = (uint32)size;
  return CRYPTO_ERROR_SUCCESS;
}

// Reads decimal, 0x hex and leading-0 octal: "1000", "0x3e8" and "01750" all give 1000. Trailing
// characters fail, as in "12a", and the output is 0 on failure.
CryptoError CryptoAttrList_GetUInt(const CryptoAttrList *list, const char *name, uint32 *value) {
  *value = 0;
  const AttrPair *p = AttrFind(list, name);
  if (p == nullptr) {
    return CRYPTO_ERROR_NAME_NOT_FOUND;
  }
  const char *s = p->value;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
    s++;
  }
  Bool negative = *s == '-';
  const char *digits = s + (*s == '-' || *s == '+');
  // Without a digit strtoull returns 0, so an empty value would pass the checks below as a valid
  // 0.
  if (Escape_HexDigitValue(*digits) < 0 || Escape_HexDigitValue(*digits) > 9) {
    return CRYPTO_ERROR_OPERATION_FAILED; // no number at all
  }
  char *end;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 0);
  // strtoull negates in unsigned arithmetic, so "-1" comes back as the largest 64-bit value and
  // the cast leaves 4294967295. The range test therefore covers only texts without a minus:
  // 4294967296 fails.
  if (errno != 0 || *end != '\0' || (!negative && v > UINT32_MAX)) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *value = (uint32)v;
  return CRYPTO_ERROR_SUCCESS;
}

Bool CryptoAttrList_GetError(const CryptoAttrList *list) {
  return list->failed;
}

CryptoError CryptoAttrList_ToText(const CryptoAttrList *list, Bool lineMode, char **text,
                                  uint32 *length) {
  *text = nullptr;
  *length = 0;
  std::vector<char> out;
  try {
    // The whole text is sized first: a growing vector would leave copies of the
    // values (key bytes among them) in blocks it frees without wiping.
    size_t total = 0;
    for (const auto &pair : list->pairs) {
      // The 2 is the '=' and one ':' or '\n'. Separator mode writes no final ':', so there the sum
      // is one byte high.
      total += AttrEscapedLength(pair.name) + AttrEscapedLength(pair.value) + 2;
    }
    out.reserve(total);
    for (size_t i = 0; i < list->pairs.size(); i++) {
      if (i > 0 && !lineMode) {
        out.push_back(':');
      }
      AttrAppendEscaped(out, list->pairs[i].name);
      out.push_back('=');
      AttrAppendEscaped(out, list->pairs[i].value);
      if (lineMode) {
        out.push_back('\n');
      }
    }
  } catch (const std::bad_alloc &) {
    Crypto_Wipe(out.data(), out.size());
    return CRYPTO_ERROR_NOMEM;
  }
  if (out.size() >= UINT32_MAX) {
    Crypto_Wipe(out.data(), out.size());
    return CRYPTO_ERROR_NOMEM;
  }
  char *result = (char *)malloc(out.size() + 1);
  if (result != nullptr) {
    // An empty list may have a null data pointer, which memcpy must not be given. The result is
    // then "" with length 0.
    if (!out.empty()) {
      memcpy(result, out.data(), out.size());
    }
    result[out.size()] = '\0';
  }
  // The vector was sized once, so its block is the only copy.
  Crypto_Wipe(out.data(), out.capacity());
  if (result == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  *text = result;
  *length = (uint32)out.size();
  return CRYPTO_ERROR_SUCCESS;
}

CryptoAttrListIter *CryptoAttrListIter_Create(const CryptoAttrList *list) {
  return new (std::nothrow) CryptoAttrListIter{list, 0};
}

Bool CryptoAttrListIter_HasMore(const CryptoAttrListIter *iter) {
  return iter->next < iter->list->pairs.size();
}

Bool CryptoAttrListIter_Next(CryptoAttrListIter *iter, const char **name, const char **value) {
  if (!CryptoAttrListIter_HasMore(iter)) {
    *name = *value = nullptr;
    return FALSE;
  }
  const AttrPair &p = iter->list->pairs[iter->next++];
  *name = p.name;
  *value = p.value;
  return TRUE;
}

void CryptoAttrListIter_Free(CryptoAttrListIter *iter) {
  delete iter;
}

CryptoError CryptoKey_Export(CryptoKey *key, const char *password, char **text, uint32 *length) {
  *text = nullptr;
  *length = 0;
  // A cipher with its own exporter takes over completely and is handed the password as well.
  if (key->cipher->exportKey != nullptr) {
    return key->cipher->exportKey(key, password, text, length);
  }
  CryptoAttrList *list;
  CryptoError err = CryptoAttrList_Create(&list);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // The results of the plain sets are ignored because the failed flag keeps them. Only the base-64
  // result is held in err, since an encoding failure leaves the flag alone.
  CryptoAttrList_Set(list, "type", "key");
  CryptoAttrList_Set(list, "cipher", key->cipher->name);
  err = CryptoAttrList_SetBase64(list, "key", key->keyData, key->keyDataSize);
  char *plain = nullptr;
  uint32 plainLength = 0;
  if (CryptoAttrList_GetError(list)) {
    err = CRYPTO_ERROR_NOMEM;
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoAttrList_ToText(list, FALSE, &plain, &plainLength);
  }
  CryptoAttrList_Free(list);
  // One exit for failure and for export without a password: after a failure plain is still null
  // and its length 0, so the caller gets no text.
  if (err != CRYPTO_ERROR_SUCCESS || password == nullptr) {
    *text = plain;
    *length = plainLength;
    return err;
  }
  err = Crypto_PasswordWrapData(password, (uint32)strlen(password), (const uint8 *)plain,
                                plainLength, text, length);
  WipeFreeBytes(plain, plainLength);
  return err;
}

CryptoError ImportEncryptedKey(const char *text, uint32 length, const char *password,
                               CryptoKey **key) {
  *key = nullptr;
  if (password == nullptr) {
    Log("ImportEncryptedKey: cannot import encrypted key without password\n");
    return CRYPTO_ERROR_NEED_PASSWORD;
  }
  uint8 *plain;
  uint32 plainLength;
  CryptoError err = Crypto_PasswordUnwrapData(password, (uint32)strlen(password), text, length,
                                              &plain, &plainLength);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // The null password stops a second level: if the unwrapped text is itself wrapped, the nested
  // call ends with CRYPTO_ERROR_NEED_PASSWORD instead of going deeper.
  err = ImportStandard((const char *)plain, plainLength, nullptr, key);
  WipeFreeBytes(plain, plainLength);
  return err;
}

CryptoError CryptoKey_Import(const char *text, uint32 length, const char *password,
                             CryptoKey **key) {
  *key = nullptr;
  // If this fails, its error is replaced by the last importer's error, or by
  // CRYPTO_ERROR_OPERATION_FAILED if no cipher had an importer. To learn that a password was
  // missing or wrong, call ImportEncryptedKey directly.
  CryptoError err = ImportStandard(text, length, password, key);
  if (err == CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  Bool tried = FALSE;
  for (const char *name : {"AES-128", "AES-192", "AES-256"}) {
    CryptoCipher *cipher;
    if (CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS ||
        cipher->importKey == nullptr) {
      continue;
    }
    tried = TRUE;
    err = cipher->importKey(text, length, password, key);
    if (err == CRYPTO_ERROR_SUCCESS) {
      return err;
    }
  }
  return tried ? err : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError Crypto_PasswordWrapData(const char *password, uint32 passwordLength, const uint8 *data,
                                    uint32 dataLength, char **text, uint32 *textLength) {
  *text = nullptr;
  *textLength = 0;
  const char *cipherName = CryptoDefault_PasswordWrapCipher;
  CryptoCipher *cipher;
  CryptoError err = CryptoCipher_FromString(cipherName, &cipher);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Log("crypto: can't find `%s' cipher: %s.\n", cipherName, CryptoError_ToString(err));
    return err;
  }
  CryptoPass2Key *pass2Key;
  CryptoKeyedHash *mac;
  if ((err = CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2Key)) != 0 ||
      (err = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac)) != 0) {
    return err;
  }
  const int32 rounds = 1000;
  // A null salt asks CryptoPass2Key_MakeKey for a new one, which comes back in salt and is stored
  // in the text so that unwrapping can derive the same key.
  uint8 *salt = nullptr;
  uint32 saltSize = 0;
  CryptoKey *key;
  err = CryptoPass2Key_MakeKey(pass2Key, cipher, rounds, (const uint8 *)password, passwordLength,
                               &salt, &saltSize, &key);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  uint8 *sealed = nullptr;
  uint32 sealedSize = 0;
  err = CryptoKey_EncryptWithMAC(key, mac, data, dataLength, &sealed, &sealedSize);
  CryptoAttrList *list = nullptr;
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoAttrList_Create(&list);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    CryptoAttrList_Set(list, "type", "wrappedData");
    CryptoAttrList_Set(list, "pass2key", CryptoPass2Key_GetName(pass2Key));
    CryptoAttrList_Set(list, "cipher", CryptoCipher_GetName(cipher));
    CryptoAttrList_SetUInt(list, "rounds", (uint32)rounds);
    err = CryptoAttrList_SetBase64(list, "salt", salt, saltSize);
    // Leaves err alone, so a failed salt is still seen by the next test. The order of these calls
    // is the order of the stored pairs.
    CryptoAttrList_Set(list, "mac", CryptoKeyedHash_GetName(mac));
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoAttrList_SetBase64(list, "data", sealed, sealedSize);
    }
    if (err == CRYPTO_ERROR_SUCCESS && CryptoAttrList_GetError(list)) {
      err = CRYPTO_ERROR_NOMEM;
    }
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoAttrList_ToText(list, FALSE, text, textLength);
    }
  }
  CryptoAttrList_Free(list);
  CryptoKey_Release(key);
  WipeFreeBytes(salt, saltSize);
  WipeFreeBytes(sealed, sealedSize);
  return err;
}

CryptoError Crypto_PasswordUnwrapData(const char *password, uint32 passwordLength, const char *text,
                                      uint32 textLength, uint8 **data, uint32 *dataLength) {
  *data = nullptr;
  *dataLength = 0;
  CryptoAttrList *list;
  CryptoError err = CryptoAttrList_Parse(text, textLength, &list);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  CryptoPass2Key *pass2Key;
  CryptoCipher *cipher;
  CryptoKeyedHash *mac;
  uint32 rounds = 0;
  // Null from the start, because the chain below may stop at any step and the cleanup at the end
  // is shared.
  uint8 *salt = nullptr, *sealed = nullptr;
  uint32 saltSize = 0, sealedSize = 0;
  CryptoKey *key = nullptr;
  if ((err = CryptoPass2Key_FromString(CryptoAttrList_Get(list, "pass2key"), &pass2Key)) == 0 &&
      (err = CryptoCipher_FromString(CryptoAttrList_Get(list, "cipher"), &cipher)) == 0 &&
      (err = CryptoAttrList_GetUInt(list, "rounds", &rounds)) == 0 &&
      (err = CryptoAttrList_GetBase64(list, "salt", &salt, &saltSize)) == 0 &&
      (err = CryptoKeyedHash_FromString(CryptoAttrList_Get(list, "mac"), &mac)) == 0 &&
      (err = CryptoAttrList_GetBase64(list, "data", &sealed, &sealedSize)) == 0) {
    // MakeKey takes an int32, and a larger count would turn negative in the cast. "rounds=-1"
    // reads as 4294967295 and is refused here.
    err = rounds > INT32_MAX
              ? CRYPTO_ERROR_OPERATION_FAILED
              : CryptoPass2Key_MakeKey(pass2Key, cipher, (int32)rounds, (const uint8 *)password,
                                       passwordLength, &salt, &saltSize, &key);
    // Any decryption failure is reported as a bad password: a wrong password gives a wrong key,
    // and the failure looks the same as damaged data.
    if (err == CRYPTO_ERROR_SUCCESS &&
        CryptoKey_DecryptWithMAC(key, mac, sealed, sealedSize, data, dataLength) !=
            CRYPTO_ERROR_SUCCESS) {
      Log("Crypto_PasswordUnwrapData: decryption failed\n");
      err = CRYPTO_ERROR_BAD_PASSWORD;
    }
  }
  CryptoKey_Release(key);
  WipeFreeBytes(salt, saltSize);
  WipeFreeBytes(sealed, sealedSize);
  CryptoAttrList_Free(list);
  return err;
}
