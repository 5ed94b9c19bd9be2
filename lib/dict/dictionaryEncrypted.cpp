// Encrypted dictionaries. A locked dictionary holds only its clear part and the
// two encryption entries; unlocking decrypts "encryption.data" into ordinary
// lines, marked as sealed so that writing puts every one of them back inside the
// encrypted part, comments too. A failed unlock leaves the dictionary locked with
// both entries in place, so writing it again reproduces the file, and rekeying a
// locked dictionary is refused rather than throwing its encrypted contents away.
// Plaintext buffers are wiped before they are freed.
#include <cstdlib>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/dict/dictionaryInt.h"
#include "lib/dict/dictll.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/base64.h"
#include "lib/misc/growBuf.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

#define DICT_KEYSAFE_NAME "encryption.keySafe"
#define DICT_DATA_NAME "encryption.data"

namespace {

void WipeGrowBuf(GrowBuf *b) {
  Crypto_Wipe(GrowBuf_Get(b), GrowBuf_GetAllocatedSize(b));
  GrowBuf_Destroy(b);
}

const char *StringValue(Dictionary *dict, const char *name) {
  char **value = (char **)Dictionary_Get(dict, NULL, DICT_STRING, name);
  return *value != NULL ? *value : "";
}

Bool IsLeadingComment(const DictionaryLine *line) {
  return line->length > 0 && line->text[0] == '#';
}

// Keeps the clear part for writing it back: every entry read from it except the
// two encryption entries stays and is written in the clear again (as a plain
// entry unless the program made it a header entry) from its value, so its line
// goes; so do the lines without an entry, except the comments that began the
// file. Entries the program set without a flag go, as the encrypted data brings
// back what belongs to it.
void DictionaryKeepClearPart(Dictionary *dict) {
  Dictionary_Unset(dict, DICT_KEYSAFE_NAME);
  Dictionary_Unset(dict, DICT_DATA_NAME);
  for (DictionaryEntry *e = dict->firstEntry, *next; e != NULL; e = next) {
    next = e->next;
    if (!e->header && !e->plain && e->line == NULL) {
      char *name = Util_SafeStrdup(e->name); // Unset frees the entry's own copy
      Dictionary_Unset(dict, name);
      free(name);
    }
  }
  DictionaryLine *prev = NULL;
  Bool leading = TRUE;
  for (DictionaryLine *l = dict->firstLine, *next; l != NULL; l = next) {
    next = l->next;
    leading = leading && IsLeadingComment(l);
    if (leading) {
      prev = l;
      continue;
    }
    if (l->entry != NULL) {
      l->entry->line = NULL;
      if (!l->entry->header) {
        l->entry->plain = TRUE;
      }
    }
    (prev != NULL ? prev->next : dict->firstLine) = next;
    if (dict->lastLine == l) {
      dict->lastLine = prev;
    }
    free(l->text);
    free(l);
  }
}

// A line of the decrypted text that defines a name the clear part holds too (an
// entry written in both parts) becomes that entry's line, and unless the program
// has changed the entry, the entry takes the encrypted copy's value, which the
// MAC vouches for. FALSE when the line is no such definition.
Bool DictionaryJoinClearEntry(Dictionary *dict, char *line, size_t lineLen, char *name, char *value,
                              int level) {
  DictionaryEntry *e = name != NULL ? Dictionary_FindEntry(dict, name) : NULL;
  if (e == NULL || e->line != NULL || (!e->header && !e->plain)) {
    return FALSE;
  }
  if (!e->modified) {
    DictionarySetValue(e, &value, DICT_ANY);
    e->level = (unsigned)level & 15;
  }
  Util_ZeroFreeString(value);
  free(name);
  e->line = DictionaryAppendLine(dict, line, lineLen);
  e->line->entry = e;
  return TRUE;
}

void DictionaryAddPlaintext(Dictionary *dict, const char *text, size_t size, int level) {
  const char *p = text;
  const char *end = text + size;
  dict->lineNum = 0;
  while (p != NULL && p < end) {
    char *line, *name, *value;
    size_t lineLen;
    p = DictLLParseLineEx(p, (size_t)(end - p), &line, &lineLen, &name, &value);
    if (line == NULL) {
      break;
    }
    dict->lineNum++;
    DictionaryLine *last = dict->lastLine;
    if (!DictionaryJoinClearEntry(dict, line, lineLen, name, value, level)) {
      DictionaryAddLoadedLine(dict, line, lineLen, name, value, level);
    }
    if (dict->lastLine != last) {
      dict->lastLine->sealed = TRUE;
    }
  }
  dict->lineNum = 0;
}

// At least the size of the text DictionaryAppendBody writes: every kept line and
// its end, and every entry formatted as a new line (values escaped at most three
// bytes for one). The plaintext buffer gets this room up front, because a growing buffer
// would leave copies of the plaintext in blocks that realloc frees unwiped.
size_t DictionaryPlaintextBound(const Dictionary *dict) {
  size_t n = 2;
  for (const DictionaryLine *l = dict->firstLine; l != NULL; l = l->next) {
    n += l->length + 2; // a line ending in "\r" is written with one more
  }
  for (const DictionaryEntry *e = dict->firstEntry; e != NULL; e = e->next) {
    size_t valueLength = 64; // numbers, bools and tri-states
    if (e->type == DICT_ANY || e->type == DICT_STRING) {
      valueLength = e->value.stringValue != NULL ? strlen(e->value.stringValue) : 0;
    }
    n += strlen(e->name) + 3 * valueLength + 8;
  }
  return n;
}

} // namespace

void DictionaryReleaseKeys(Dictionary *dict) {
  KeySafe_Destroy(dict->keySafe);
  dict->keySafe = NULL;
  CryptoKey_Release(dict->dataKey);
  dict->dataKey = NULL;
}

Bool Dictionary_IsEncrypted(Dictionary *dict) {
  return dict->keySafe != NULL || (Dictionary_IsDefined(dict, DICT_DATA_NAME) &&
                                   Dictionary_IsDefined(dict, DICT_KEYSAFE_NAME));
}

KeySafe *Dictionary_GetKeySafe(Dictionary *dict) {
  return dict->keySafe;
}

// The key safe opens with the user keys, the password or what the key-locator
// context finds for its locators (ctx may be NULL).
static Bool DictionaryUnlock(Dictionary *dict, KeyLocatorCtx *ctx,
                             const KeySafeUserKeyList *userKeys, const char *password, int level) {
  VERIFY(dict != NULL);
  if (dict->keySafe != NULL || Dictionary_NotSet(dict, DICT_KEYSAFE_NAME)) {
    return TRUE;
  }
  if (ctx == NULL && userKeys == NULL && password == NULL) {
    return FALSE;
  }
  KeySafeUserKeyList *keys = NULL;
  KeySafeError kerr = userKeys != NULL ? KeySafeUserKeyList_Clone(userKeys, &keys)
                                       : KeySafeUserKeyList_Create(&keys);
  if (kerr == KEYSAFE_SUCCESS && password != NULL) {
    kerr = KeySafeUserKeyList_AddPassword(keys, password, NULL);
  }
  KeySafe *safe = NULL;
  CryptoKey *dataKey = NULL;
  if (kerr == KEYSAFE_SUCCESS) {
    const char *text = StringValue(dict, DICT_KEYSAFE_NAME);
    kerr = KeySafe_UnsealKeyFromText(ctx, text, (uint32)strlen(text), keys, &safe, &dataKey);
  }
  KeySafeUserKeyList_Destroy(keys);
  if (kerr != KEYSAFE_SUCCESS) {
    return FALSE;
  }
  if (Dictionary_NotSet(dict, DICT_DATA_NAME)) {
    Dictionary_Unset(dict, DICT_KEYSAFE_NAME);
    dict->keySafe = safe;
    dict->dataKey = dataKey;
    return TRUE;
  }
  uint8 *sealed;
  size_t sealedSize;
  if (!Base64_DecodeAlloc(StringValue(dict, DICT_DATA_NAME), &sealed, &sealedSize) ||
      sealedSize > UINT32_MAX) {
    Warning("Dictionary_Unlock: base-64 decoding failed\n");
    KeySafe_Destroy(safe);
    CryptoKey_Release(dataKey);
    return FALSE;
  }
  CryptoKeyedHash *mac;
  uint8 *plain = NULL;
  uint32 plainSize = 0;
  CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    cerr = CryptoKey_DecryptWithMAC(dataKey, mac, sealed, (uint32)sealedSize, &plain, &plainSize);
  }
  free(sealed);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Warning("Dictionary_Unlock: CryptoKey_DecryptWithMAC failed: %s.\n",
            CryptoError_ToMsgString(cerr));
    KeySafe_Destroy(safe);
    CryptoKey_Release(dataKey);
    return FALSE;
  }
  DictionaryKeepClearPart(dict);
  DictionaryAddPlaintext(dict, (const char *)plain, plainSize, level);
  Crypto_Wipe(plain, plainSize);
  free(plain);
  dict->keySafe = safe;
  dict->dataKey = dataKey;
  return TRUE;
}

Bool Dictionary_Unlock(Dictionary *dict, const KeySafeUserKeyList *userKeys, const char *password,
                       int level) {
  return DictionaryUnlock(dict, NULL, userKeys, password, level);
}

Bool Dictionary_UnlockWithCtx(Dictionary *dict, KeyLocatorCtx *ctx,
                              const KeySafeUserKeyList *userKeys, int level) {
  return DictionaryUnlock(dict, ctx, userKeys, NULL, level);
}

Bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path,
                              const KeySafeUserKeyList *userKeys, const char *password, int level) {
  return Dictionary_Load(dict, path, level) && Dictionary_Unlock(dict, userKeys, password, level);
}

Bool Dictionary_LoadAndUnlockWithCtx(Dictionary *dict, const char *path, KeyLocatorCtx *ctx,
                                     const KeySafeUserKeyList *userKeys, int level) {
  return Dictionary_Load(dict, path, level) && Dictionary_UnlockWithCtx(dict, ctx, userKeys, level);
}

Bool Dictionary_Rekey(Dictionary *dict, const KeySafeUserKeyList *userKeys) {
  VERIFY(dict != NULL);
  if (!Dictionary_NotSet(dict, DICT_KEYSAFE_NAME)) {
    // Its contents can only be reached by unlocking it first.
    Warning("Dictionary_Rekey called on a locked, encrypted dictionary.\n");
    return FALSE;
  }
  if (userKeys == NULL) {
    DictionaryReleaseKeys(dict);
    return TRUE;
  }
  // The new keys are made first, so a failure leaves the old ones (and never a
  // dictionary that would silently be written in the clear).
  CryptoKey *dataKey = NULL;
  KeySafe *safe = NULL;
  if (KeySafe_SealKey(userKeys, &dataKey, &safe, NULL, NULL) != KEYSAFE_SUCCESS) {
    return FALSE;
  }
  DictionaryReleaseKeys(dict);
  dict->keySafe = safe;
  dict->dataKey = dataKey;
  return TRUE;
}

Bool DictionaryAppendEncryptedPart(const Dictionary *dict, GrowBuf *out) {
  for (const DictionaryEntry *e = dict->firstEntry; e != NULL; e = e->next) {
    if (e->plain && !e->header) {
      char *text = DictionaryFileValueText(e);
      Bool ok = DictLL_FormatLine(out, e->name, text);
      free(text);
      if (!ok) {
        return FALSE;
      }
    }
  }
  GrowBuf plain;
  GrowBuf_Init(&plain);
  size_t bound = DictionaryPlaintextBound(dict);
  if (bound >= UINT32_MAX || !GrowBuf_Enlarge(&plain, (uint32)bound) ||
      !DictionaryAppendBody(dict, &plain, FALSE)) {
    WipeGrowBuf(&plain);
    return FALSE;
  }
  CryptoKeyedHash *mac;
  uint8 *sealed = NULL;
  uint32 sealedSize = 0;
  CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac);
  if (cerr == CRYPTO_ERROR_SUCCESS) {
    cerr = CryptoKey_EncryptWithMAC(dict->dataKey, mac, (const uint8 *)GrowBuf_Get(&plain),
                                    GrowBuf_GetSize(&plain), &sealed, &sealedSize);
  }
  WipeGrowBuf(&plain);
  if (cerr != CRYPTO_ERROR_SUCCESS) {
    Warning("DictionaryEncryptData: error encrypting data: %s.\n", CryptoError_ToMsgString(cerr));
    return FALSE;
  }
  char *data;
  if (!Base64_EncodeAlloc(sealed, sealedSize, &data)) {
    NOT_REACHED();
  }
  free(sealed);
  char *safeText;
  uint32 safeLength;
  KeySafeError kerr = KeySafe_ToText(dict->keySafe, &safeText, &safeLength);
  if (kerr != KEYSAFE_SUCCESS) {
    Warning("DictionaryEncryptData: error exporting key safe: %s.\n",
            KeySafeError_ToMsgString(kerr));
    free(data);
    return FALSE;
  }
  Bool ok = DictLL_FormatLine(out, DICT_KEYSAFE_NAME, safeText) &&
            DictLL_FormatLine(out, DICT_DATA_NAME, data);
  free(safeText);
  free(data);
  return ok;
}
