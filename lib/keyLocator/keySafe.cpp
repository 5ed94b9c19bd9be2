// Key safes and user-key lists. A safe's pairs are tried with every user key in
// list order, then, with a context, by asking the context for the keys the pairs
// name (roles first, pass phrases last). Failed tries leave no trace; the
// unsealed bytes and every pass phrase copy are wiped when they go.
#include "lib/keyLocator/keySafe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/cryptoAttrList.h"
#include "lib/misc/panic.h"
#include "lib/user/preference.h"

namespace {

// Indexed directly by the error value, so the order must follow KeySafeError and a new code needs
// its text at the matching position. Each text is a message id in parentheses followed by the
// English wording.
const char *const keySafeErrorTexts[] = {
    "@&!*@*@(msg.keysafe.success)The operation completed successfully",
    "@&!*@*@(msg.keysafe.mem)Memory exhausted",
    "@&!*@*@(msg.keysafe.failed)Cryptography failed",
    "@&!*@*@(msg.keysafe.needKey)Required key was not supplied",
    "@&!*@*@(msg.keysafe.badFormat)Import data format not recognized",
    "@&!*@*@(msg.keysafe.unknown)Unknown error",
    "@&!*@*@(msg.keysafe.locked)Operation not valid on locked key safe",
    "@&!*@*@(msg.keysafe.empty)Key safe contains no locators",
    "@&!*@*@(msg.keysafe.io)I/O error",
    "@&!*@*@(msg.keysafe.locator)Key locator error",
    "@&!*@*@(msg.keysafe.param)Bad parameter",
};
const char keySafeUnknownText[] = "@&!*@*@(msg.keysafe.inval)Unknown KeySafe error";

void WipeFree(void *p, size_t size) {
  if (p != nullptr) {
    Crypto_Wipe(p, size);
    free(p);
  }
}

char *UserKeyPassPhrase(void) {
  return Preference_GetString(KEYSAFE_USERKEY_PASSPHRASE_DEFAULT,
                              KEYSAFE_USERKEY_PASSPHRASE_SETTING);
}

// The links are embedded in the entry, so this holds for members only. The list head has no entry
// around it, and loops must stop before converting it.
KeySafeUserKey *EntryOf(const CircList *node) {
  return CIRCLIST_CONTAINER(node, KeySafeUserKey, links);
}

// Also called for half-built entries, whose unset fields are null from calloc. A linked entry must
// be unlinked first, or its neighbours would point at freed memory.
void EntryFree(KeySafeUserKey *e) {
  if (e != nullptr) {
    KeyLocator_Destroy(e->locator);
    CryptoKey_Release(e->key);
    Util_ZeroFreeString(e->passPhrase);
    free(e);
  }
}

// Linking before the head puts the entry at the end of the ring, so user keys are tried and
// exported in the order they were added. The count must change together with the ring, because
// GetKey and Export rely on it.
void EntryAppend(KeySafeUserKeyList *list, KeySafeUserKey *e) {
  CircList_LinkBefore(&list->keys, &e->links);
  list->numKeys++;
}

// Hands a copy of the pass phrase given as data to a "phrase" resolution.
Bool GivePassPhrase(KeyLocatorCtx *, void *data, const KeyLocatorIndirect *, uint8 **output,
                    uint32 *outputSize) {
  // The data pointer is the pass phrase itself, and null declines the request. The copy handed out
  // ends in a NUL that the size does not count.
  const char *phrase = (const char *)data;
  if (phrase == nullptr) {
    return FALSE;
  }
  *outputSize = (uint32)strlen(phrase);
  *output = (uint8 *)Util_SafeStrdup(phrase);
  return TRUE;
}

// Links a pair for every user key in front of the safe's list.
KeySafeError AddPairs(KeySafe *safe, const KeySafeUserKeyList *userKeys) {
  // Every pair wraps the same plain data, so any one of the user keys can open the safe, and the
  // safe must be unlocked here. Adding in front reverses the order: user keys A, B give pairs B, A
  // ahead of the older ones.
  for (const CircList *n = userKeys->keys.next; n != &userKeys->keys; n = n->next) {
    const KeySafeUserKey *e = EntryOf(n);
    KeyLocator *pair;
    if (KeyLocator_CreatePair(e->locator, e->key, safe->data, safe->dataSize, &pair) !=
        KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
    }
    KeyLocator_ListAddFirst(safe->locator, pair);
  }
  return KEYSAFE_SUCCESS;
}

// Unwraps into locals first, so a failed try leaves the safe locked. On success the safe takes
// over the buffer, and the non-null data pointer is what marks it as unlocked.
Bool TryPair(KeyLocatorCtx *ctx, KeySafe *safe, const KeyLocator *pair, CryptoKey *key) {
  uint8 *data;
  uint32 size;
  if (KeyLocator_UnwrapPair(ctx, pair, key, TRUE, &data, &size) != KEYLOCATOR_SUCCESS) {
    return FALSE;
  }
  safe->data = data;
  safe->dataSize = size;
  return TRUE;
}

Bool TryEntry(KeyLocatorCtx *ctx, KeySafe *safe, const KeySafeUserKey *e, const KeyLocator *pair) {
  const KeyLocator *inner = KeyLocator_GetPair(pair)->locator;
  // Phrase locators carry their own salt, so the key derived for the entry's locator need not fit
  // a pair made with another one. The pass phrase is therefore run through the pair's locator, and
  // an entry without a pass phrase cannot open such a pair.
  if (KeyLocator_GetType(inner) == KEYLOCATOR_TYPE_PHRASE &&
      KeyLocator_GetType(e->locator) == KEYLOCATOR_TYPE_PHRASE) {
    if (e->passPhrase == nullptr) {
      return FALSE;
    }
    CryptoKey *key;
    if (KeyLocator_GetKey(nullptr, inner, TRUE, GivePassPhrase, e->passPhrase, &key) !=
        KEYLOCATOR_SUCCESS) {
      return FALSE;
    }
    Bool ok = TryPair(ctx, safe, pair, key);
    CryptoKey_Release(key);
    return ok;
  }
  // For other kinds the key itself decides, whatever locator it was added with. A raw key listed
  // under a null locator can thus open a pair wrapped with it.
  return TryPair(ctx, safe, pair, e->key);
}

} // namespace

const char *KeySafeError_ToString(KeySafeError error) {
  return error >= 0 && (size_t)error < ARRAYSIZE(keySafeErrorTexts) ? keySafeErrorTexts[error]
                                                                    : keySafeUnknownText;
}

const char *KeySafeError_ToMsgString(KeySafeError error) {
  const char *text = KeySafeError_ToString(error);
  // Skips the message id, so "@&!*@*@(msg.keysafe.io)I/O error" becomes "I/O error".
  const char *close = strchr(text, ')');
  return close != nullptr ? close + 1 : text;
}

// Copies the data and returns an unlocked safe. With null userKeys it has no pairs, and once
// relocked it answers KEYSAFE_ERROR_NO_LOCATORS to KeySafe_Unseal.
KeySafeError KeySafe_Seal(const KeySafeUserKeyList *userKeys, const uint8 *data, uint32 size,
                          KeySafe **keySafe) {
  *keySafe = nullptr;
  KeySafe *safe = (KeySafe *)calloc(1, sizeof *safe);
  if (safe == nullptr) {
    return KEYSAFE_ERROR_NOMEM;
  }
  // At least one byte is allocated, because malloc(0) may return null and a null data pointer
  // means locked.
  safe->data = (uint8 *)malloc(size == 0 ? 1 : size);
  if (safe->data == nullptr) {
    free(safe);
    return KEYSAFE_ERROR_NOMEM;
  }
  if (size > 0) {
    memcpy(safe->data, data, size);
  }
  safe->dataSize = size;
  KeySafeError err = KeyLocator_CreateList(&safe->locator) == KEYLOCATOR_SUCCESS
                         ? KEYSAFE_SUCCESS
                         : KEYSAFE_ERROR_LOCATOR;
  if (err == KEYSAFE_SUCCESS && userKeys != nullptr) {
    err = AddPairs(safe, userKeys);
  }
  if (err != KEYSAFE_SUCCESS) {
    KeySafe_Destroy(safe);
    return err;
  }
  *keySafe = safe;
  return KEYSAFE_SUCCESS;
}

// Seals the exported form of a data key. A null *dataKey on entry makes a new AES-128 key that
// goes to the caller; otherwise the given key is used, and it is not released on failure. Either
// keySafe or text may be null when that result is not wanted.
KeySafeError KeySafe_SealKey(const KeySafeUserKeyList *userKeys, CryptoKey **dataKey,
                             KeySafe **keySafe, char **text, uint32 *textLength) {
  if (keySafe != nullptr) {
    *keySafe = nullptr;
  }
  if (text != nullptr) {
    *text = nullptr;
    *textLength = 0;
  }
  Bool generated = FALSE;
  if (*dataKey == nullptr) {
    CryptoCipher *cipher;
    if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Generate(cipher, dataKey) != CRYPTO_ERROR_SUCCESS) {
      *dataKey = nullptr;
      return KEYSAFE_ERROR_CRYPTO;
    }
    generated = TRUE;
  }
  char *exported;
  uint32 exportedSize;
  KeySafe *safe = nullptr;
  KeySafeError err = KEYSAFE_SUCCESS;
  // Exported without a pass phrase, since the pairs protect it. KeySafe_UnsealKeyFromText imports
  // it without one in the same way.
  if (CryptoKey_Export(*dataKey, nullptr, &exported, &exportedSize) != CRYPTO_ERROR_SUCCESS) {
    err = KEYSAFE_ERROR_CRYPTO;
  } else {
    err = KeySafe_Seal(userKeys, (const uint8 *)exported, exportedSize, &safe);
    WipeFree(exported, exportedSize);
  }
  if (err == KEYSAFE_SUCCESS && text != nullptr) {
    err = KeySafe_ToText(safe, text, textLength);
  }
  // The safe goes to the caller or is destroyed here, which covers failure as well as a caller who
  // wanted only the text. If sealing failed, safe is null and KeySafe_Destroy accepts that.
  if (err == KEYSAFE_SUCCESS && keySafe != nullptr) {
    *keySafe = safe;
  } else {
    KeySafe_Destroy(safe);
  }
  if (err != KEYSAFE_SUCCESS && generated) {
    CryptoKey_Release(*dataKey);
    *dataKey = nullptr;
  }
  return err;
}

KeySafeError KeySafe_Unseal(KeyLocatorCtx *ctx, KeySafe *keySafe,
                            const KeySafeUserKeyList *userKeys) {
  if (keySafe->data != nullptr) {
    return KEYSAFE_SUCCESS;
  }
  KeyLocator *list = keySafe->locator;
  if (KeyLocator_ListFirst(list) == nullptr) {
    return KEYSAFE_ERROR_NO_LOCATORS;
  }
  if (userKeys != nullptr) {
    // With user keys A, B and pairs 1, 2 the tries run A1, A2, B1, B2, so an earlier user key wins
    // over an earlier pair.
    for (const CircList *n = userKeys->keys.next; n != &userKeys->keys; n = n->next) {
      for (KeyLocator *pair = KeyLocator_ListFirst(list); pair != nullptr;
           pair = KeyLocator_ListNext(list, pair)) {
        // Members that are not pairs are skipped, because TryEntry uses the result of
        // KeyLocator_GetPair without checking it.
        if (KeyLocator_GetPair(pair) != nullptr && TryEntry(ctx, keySafe, EntryOf(n), pair)) {
          return KEYSAFE_SUCCESS;
        }
      }
    }
  }
  if (ctx == nullptr) {
    return KEYSAFE_ERROR_NEED_KEY;
  }
  static const KeyLocatorKind order[] = {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_SCRIPT,
                                         KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_TYPE_PHRASE};
  // Walks the list once per kind, so kind comes before position: with a phrase pair ahead of a
  // role pair, the role is still asked first. Kinds outside the array, such as null, are not asked
  // at all.
  for (KeyLocatorKind kind : order) {
    for (KeyLocator *pair = KeyLocator_ListFirst(list); pair != nullptr;
         pair = KeyLocator_ListNext(list, pair)) {
      KeyLocatorPair *p = KeyLocator_GetPair(pair);
      if (p == nullptr || KeyLocator_GetType(p->locator) != kind) {
        continue;
      }
      CryptoKey *key;
      // A failed lookup moves on to the next pair and its reason is dropped. The caller sees
      // KEYSAFE_ERROR_NEED_KEY if nothing opens.
      if (KeyLocator_GetKey(ctx, p->locator, TRUE, nullptr, nullptr, &key) != KEYLOCATOR_SUCCESS) {
        continue;
      }
      Bool ok = TryPair(ctx, keySafe, pair, key);
      CryptoKey_Release(key);
      if (ok) {
        return KEYSAFE_SUCCESS;
      }
    }
  }
  return KEYSAFE_ERROR_NEED_KEY;
}

KeySafeError KeySafe_UnsealKeyFromText(KeyLocatorCtx *ctx, const char *text, uint32 length,
                                       const KeySafeUserKeyList *userKeys, KeySafe **keySafe,
                                       CryptoKey **dataKey) {
  if (keySafe != nullptr) {
    *keySafe = nullptr;
  }
  if (dataKey != nullptr) {
    *dataKey = nullptr;
  }
  KeySafe *safe;
  KeySafeError err = KeySafe_FromText(text, length, &safe);
  if (err != KEYSAFE_SUCCESS) {
    return err;
  }
  err = KeySafe_Unseal(ctx, safe, userKeys);
  // The contents are read as a key only when the caller wants one. If that import fails, the
  // opened safe is destroyed below as well.
  if (err == KEYSAFE_SUCCESS && dataKey != nullptr &&
      CryptoKey_Import((const char *)safe->data, safe->dataSize, nullptr, dataKey) !=
          CRYPTO_ERROR_SUCCESS) {
    *dataKey = nullptr;
    err = KEYSAFE_ERROR_CRYPTO;
  }
  if (err == KEYSAFE_SUCCESS && keySafe != nullptr) {
    *keySafe = safe;
  } else {
    KeySafe_Destroy(safe);
  }
  return err;
}

// Lends the safe's own buffer. It is gone after KeySafe_Relock or KeySafe_Destroy, and the caller
// must not free it.
KeySafeError KeySafe_GetData(const KeySafe *keySafe, const uint8 **data, uint32 *size) {
  if (keySafe->data == nullptr) {
    *data = nullptr;
    *size = 0;
    return KEYSAFE_ERROR_LOCKED;
  }
  *data = keySafe->data;
  *size = keySafe->dataSize;
  return KEYSAFE_SUCCESS;
}

// Goes back to the locked state but keeps the pairs, so KeySafe_Unseal can open the safe again.
// The cleared pointer lets a second call do nothing.
void KeySafe_Relock(KeySafe *keySafe) {
  WipeFree(keySafe->data, keySafe->dataSize);
  keySafe->data = nullptr;
  keySafe->dataSize = 0;
}

KeyLocator *KeySafe_GetLocator(const KeySafe *keySafe) {
  return keySafe->locator;
}

// A locked safe is refused because the plain data is needed to wrap it for the new keys. Existing
// pairs stay, with the new ones in front of them.
KeySafeError KeySafe_ChangeUserKeys(KeySafe *keySafe, const KeySafeUserKeyList *userKeys) {
  if (keySafe->data == nullptr) {
    return KEYSAFE_ERROR_LOCKED;
  }
  return AddPairs(keySafe, userKeys);
}

// Collects a user key for each pair whose key the lookup can supply. The safe may be locked, and
// no check is made that a key really opens its pair.
KeySafeError KeySafe_GetUserKeys(const KeySafe *keySafe, KeyLocatorCtx *ctx,
                                 KeySafeUserKeyList **userKeys) {
  KeySafeUserKeyList *list;
  KeySafeError err = KeySafeUserKeyList_Create(&list);
  *userKeys = nullptr;
  if (err != KEYSAFE_SUCCESS) {
    return err;
  }
  KeyLocator *safeList = keySafe->locator;
  for (KeyLocator *pair = KeyLocator_ListFirst(safeList); pair != nullptr;
       pair = KeyLocator_ListNext(safeList, pair)) {
    KeyLocatorPair *p = KeyLocator_GetPair(pair);
    CryptoKey *key;
    // Pairs without an available key are passed over, so success can come with a shorter list, or
    // even an empty one.
    if (p == nullptr ||
        KeyLocator_GetKey(ctx, p->locator, TRUE, nullptr, nullptr, &key) != KEYLOCATOR_SUCCESS) {
      continue;
    }
    err = KeySafeUserKeyList_AddWithLocator(list, p->locator, key);
    CryptoKey_Release(key);
    if (err != KEYSAFE_SUCCESS) {
      KeySafeUserKeyList_Destroy(list);
      return err;
    }
  }
  *userKeys = list;
  return KEYSAFE_SUCCESS;
}

// Writes only the locator list, whose pairs carry the wrapped data. The plain data is left out, so
// a safe read back with KeySafe_FromText starts locked.
KeySafeError KeySafe_ToText(const KeySafe *keySafe, char **text, uint32 *length) {
  *text = nullptr;
  *length = 0;
  if (KeyLocator_ToUrl(keySafe->locator, text) != KEYLOCATOR_SUCCESS) {
    *text = nullptr;
    return KEYSAFE_ERROR_LOCATOR;
  }
  *length = (uint32)strlen(*text);
  return KEYSAFE_SUCCESS;
}

KeySafeError KeySafe_FromText(const char *text, uint32 length, KeySafe **keySafe) {
  *keySafe = nullptr;
  // KeyLocator_FromUrl gets no length, so the text is copied with a NUL added: 10 characters take
  // 11 bytes. The caller's text need not be terminated.
  char *copy = (char *)malloc((size_t)length + 1);
  KeySafe *safe = (KeySafe *)calloc(1, sizeof *safe);
  if (copy == nullptr || safe == nullptr) {
    free(copy);
    free(safe);
    return KEYSAFE_ERROR_NOMEM;
  }
  memcpy(copy, text, length);
  copy[length] = '\0';
  KeyLocatorError lerr = KeyLocator_FromUrl(copy, &safe->locator);
  free(copy);
  // A locator that parses but is not a list is refused as well, because the other functions walk
  // it as a list of pairs.
  if (lerr != KEYLOCATOR_SUCCESS || KeyLocator_GetType(safe->locator) != KEYLOCATOR_TYPE_LIST) {
    KeySafe_Destroy(safe);
    return lerr == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
  }
  *keySafe = safe;
  return KEYSAFE_SUCCESS;
}

KeySafeError KeySafe_Clone(const KeySafe *keySafe, KeySafe **copy) {
  *copy = nullptr;
  KeySafe *safe = (KeySafe *)calloc(1, sizeof *safe);
  if (safe == nullptr) {
    return KEYSAFE_ERROR_NOMEM;
  }
  if (KeyLocator_Clone(keySafe->locator, &safe->locator) != KEYLOCATOR_SUCCESS) {
    free(safe);
    return KEYSAFE_ERROR_LOCATOR;
  }
  if (keySafe->data != nullptr) {
    safe->data = (uint8 *)malloc(keySafe->dataSize == 0 ? 1 : keySafe->dataSize);
    if (safe->data == nullptr) {
      KeySafe_Destroy(safe);
      return KEYSAFE_ERROR_NOMEM;
    }
    memcpy(safe->data, keySafe->data, keySafe->dataSize);
    safe->dataSize = keySafe->dataSize;
  }
  *copy = safe;
  return KEYSAFE_SUCCESS;
}

void KeySafe_Destroy(KeySafe *keySafe) {
  if (keySafe != nullptr) {
    KeyLocator_Destroy(keySafe->locator);
    KeySafe_Relock(keySafe);
    free(keySafe);
  }
}

KeySafeError KeySafeUserKeyList_Create(KeySafeUserKeyList **list) {
  *list = (KeySafeUserKeyList *)calloc(1, sizeof **list);
  if (*list == nullptr) {
    return KEYSAFE_ERROR_NOMEM;
  }
  // Zeroed memory is not an empty ring: the loops here end when they get back to the head, so the
  // head must point to itself.
  CircList_Init(&(*list)->keys);
  return KEYSAFE_SUCCESS;
}

KeySafeError KeySafeUserKeyList_AddWithLocator(KeySafeUserKeyList *list, const KeyLocator *locator,
                                               CryptoKey *key) {
  KeySafeUserKey *e = (KeySafeUserKey *)calloc(1, sizeof *e);
  if (e == nullptr) {
    return KEYSAFE_ERROR_NOMEM;
  }
  CircList_Init(&e->links);
  // A raw key is never written into a sealed or exported form.
  KeyLocatorError lerr = KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_RAWKEY
                             ? KeyLocator_CreateNull(&e->locator)
                             : KeyLocator_Clone(locator, &e->locator);
  if (lerr != KEYLOCATOR_SUCCESS) {
    free(e);
    return KEYSAFE_ERROR_LOCATOR;
  }
  e->key = CryptoKey_Ref(key);
  EntryAppend(list, e);
  return KEYSAFE_SUCCESS;
}

// Wraps the key in a raw-key locator, which KeySafeUserKeyList_AddWithLocator replaces with a null
// one. The entry can still open safes with its key, but its locator does not tell where to find
// that key.
KeySafeError KeySafeUserKeyList_AddKey(KeySafeUserKeyList *list, CryptoKey *key) {
  KeyLocator *raw;
  if (KeyLocator_CreateRawKey(key, &raw) != KEYLOCATOR_SUCCESS) {
    return KEYSAFE_ERROR_NOMEM;
  }
  KeySafeError err = KeySafeUserKeyList_AddWithLocator(list, raw, key);
  KeyLocator_Destroy(raw);
  return err;
}

KeySafeError KeySafeUserKeyList_AddPassword(KeySafeUserKeyList *list, const char *passPhrase,
                                            KeyLocatorCtx *ctx) {
  KeySafeUserKey *e = (KeySafeUserKey *)calloc(1, sizeof *e);
  if (e == nullptr) {
    return KEYSAFE_ERROR_NOMEM;
  }
  CircList_Init(&e->links);
  KeyLocatorError lerr = KeyLocator_CreatePhrase(&e->locator);
  if (lerr == KEYLOCATOR_SUCCESS) {
    lerr = KeyLocator_GetKey(ctx, e->locator, TRUE, GivePassPhrase, (void *)passPhrase, &e->key);
  }
  if (lerr != KEYLOCATOR_SUCCESS) {
    EntryFree(e);
    return lerr == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
  }
  // Kept so that TryEntry can derive another key for pairs whose phrase locator has a different
  // salt.
  e->passPhrase = Util_SafeStrdup(passPhrase);
  EntryAppend(list, e);
  return KEYSAFE_SUCCESS;
}

Bool KeySafeUserKeyList_IsEmpty(const KeySafeUserKeyList *list) {
  return list->numKeys == 0;
}

uint32 KeySafeUserKeyList_GetCount(const KeySafeUserKeyList *list) {
  return list->numKeys;
}

KeySafeError KeySafeUserKeyList_GetKey(const KeySafeUserKeyList *list, int index, CryptoKey **key) {
  *key = nullptr;
  // With three entries 0 to 2 are valid, while -1 and 3 return KEYSAFE_ERROR_BAD_PARAM and leave
  // *key null.
  if (index < 0 || (uint32)index >= list->numKeys) {
    return KEYSAFE_ERROR_BAD_PARAM;
  }
  const CircList *n = list->keys.next;
  for (int i = 0; i < index && n != &list->keys; i++) {
    n = n->next;
  }
  if (n == &list->keys) {
    return KEYSAFE_ERROR_BAD_PARAM;
  }
  *key = CryptoKey_Ref(EntryOf(n)->key);
  return KEYSAFE_SUCCESS;
}

KeySafeError KeySafeUserKeyList_Append(KeySafeUserKeyList *list, const KeySafeUserKeyList *other) {
  for (const CircList *n = other->keys.next; n != &other->keys; n = n->next) {
    const KeySafeUserKey *src = EntryOf(n);
    KeySafeUserKey *e = (KeySafeUserKey *)calloc(1, sizeof *e);
    if (e == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
    }
    CircList_Init(&e->links);
    if (KeyLocator_Clone(src->locator, &e->locator) != KEYLOCATOR_SUCCESS) {
      free(e);
      return KEYSAFE_ERROR_LOCATOR;
    }
    e->key = CryptoKey_Ref(src->key);
    EntryAppend(list, e);
  }
  return KEYSAFE_SUCCESS;
}

KeySafeError KeySafeUserKeyList_Clone(const KeySafeUserKeyList *list, KeySafeUserKeyList **copy) {
  KeySafeError err = KeySafeUserKeyList_Create(copy);
  // A failed append may have added some entries already, so the partial copy is destroyed and not
  // returned.
  if (err == KEYSAFE_SUCCESS && (err = KeySafeUserKeyList_Append(*copy, list)) != 0) {
    KeySafeUserKeyList_Destroy(*copy);
    *copy = nullptr;
  }
  return err;
}

void KeySafeUserKeyList_Destroy(KeySafeUserKeyList *list) {
  if (list == nullptr) {
    return;
  }
  // Takes the first entry each round and unlinks it before freeing, so the loop does not read
  // links of freed memory.
  while (CircList_IsNonEmpty(&list->keys)) {
    KeySafeUserKey *e = EntryOf(list->keys.next);
    CircList_Unlink(&e->links);
    EntryFree(e);
  }
  free(list);
}

KeySafeError KeySafeUserKey_Export(const KeySafeUserKey *entry, char **text, uint32 *length) {
  *text = nullptr;
  *length = 0;
  char *locatorText;
  if (KeyLocator_ToUrl(entry->locator, &locatorText) != KEYLOCATOR_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  KeySafeError err = KEYSAFE_ERROR_CRYPTO;
  char *pass = UserKeyPassPhrase();
  char *exported = nullptr;
  uint32 exportedSize = 0;
  CryptoAttrList *list = nullptr;
  // The locator text is stored with its NUL, hence the +1, and KeySafeUserKey_Import insists on
  // finding it. The first failing step skips the rest and leaves err as it was set.
  if (pass != nullptr && CryptoAttrList_Create(&list) == CRYPTO_ERROR_SUCCESS &&
      CryptoAttrList_SetBase64(list, "locator", (const uint8 *)locatorText,
                               (uint32)strlen(locatorText) + 1) == CRYPTO_ERROR_SUCCESS &&
      CryptoKey_Export(entry->key, pass, &exported, &exportedSize) == CRYPTO_ERROR_SUCCESS &&
      CryptoAttrList_SetBase64(list, "key", (const uint8 *)exported, exportedSize) ==
          CRYPTO_ERROR_SUCCESS &&
      !CryptoAttrList_GetError(list) &&
      CryptoAttrList_ToText(list, FALSE, text, length) == CRYPTO_ERROR_SUCCESS) {
    err = KEYSAFE_SUCCESS;
  }
  WipeFree(exported, exportedSize);
  CryptoAttrList_Free(list);
  Util_ZeroFreeString(pass);
  WipeFree(locatorText, strlen(locatorText));
  return err;
}

KeySafeError KeySafeUserKey_Import(const char *text, uint32 length, KeySafeUserKey **entry) {
  *entry = nullptr;
  CryptoAttrList *list;
  if (CryptoAttrList_Parse(text, length, &list) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_CRYPTO;
  }
  KeySafeUserKey *e = (KeySafeUserKey *)calloc(1, sizeof *e);
  uint8 *locatorText = nullptr, *exported = nullptr;
  uint32 locatorSize = 0, exportedSize = 0;
  KeySafeError err = KEYSAFE_SUCCESS;
  char *pass = nullptr;
  // The first failing step sets the error and skips the later ones. All buffers start out null, so
  // a single cleanup below serves every outcome.
  if (e == nullptr) {
    err = KEYSAFE_ERROR_NOMEM;
  } else if (CryptoAttrList_GetBase64(list, "locator", &locatorText, &locatorSize) != 0) {
    err = KEYSAFE_ERROR_CRYPTO;
  } else if (locatorSize == 0 || locatorText[locatorSize - 1] != '\0') {
    // KeyLocator_FromUrl reads up to a NUL, so the decoded text must end in one. Size zero is
    // tested first, because locatorSize - 1 would wrap around.
    err = KEYSAFE_ERROR_BAD_FORMAT;
  } else if (KeyLocator_FromUrl((const char *)locatorText, &e->locator) != 0) {
    err = KEYSAFE_ERROR_LOCATOR;
  } else if (CryptoAttrList_GetBase64(list, "key", &exported, &exportedSize) != 0 ||
             (pass = UserKeyPassPhrase()) == nullptr ||
             CryptoKey_Import((const char *)exported, exportedSize, pass, &e->key) != 0) {
    err = KEYSAFE_ERROR_CRYPTO;
  }
  Util_ZeroFreeString(pass);
  WipeFree(locatorText, locatorSize);
  WipeFree(exported, exportedSize);
  CryptoAttrList_Free(list);
  if (err != KEYSAFE_SUCCESS) {
    EntryFree(e);
    return err;
  }
  // The entry is returned outside any list. KeySafeUserKeyList_Import links it with EntryAppend;
  // other callers release it with KeySafeUserKey_Destroy.
  CircList_Init(&e->links);
  *entry = e;
  return KEYSAFE_SUCCESS;
}

KeySafeError KeySafeUserKeyList_Export(const KeySafeUserKeyList *list, char **text,
                                       uint32 *length) {
  *text = nullptr;
  *length = 0;
  CryptoAttrList *attrs;
  if (CryptoAttrList_Create(&attrs) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_CRYPTO;
  }
  KeySafeError err = KEYSAFE_SUCCESS;
  int i = 0;
  // Each entry's text goes in as Base64 under userkey0, userkey1 and so on, in list order, so the
  // import rebuilds the same order.
  for (const CircList *n = list->keys.next; n != &list->keys; n = n->next, i++) {
    char *entryText;
    uint32 entryLength;
    err = KeySafeUserKey_Export(EntryOf(n), &entryText, &entryLength);
    if (err != KEYSAFE_SUCCESS) {
      break;
    }
    char name[32];
    snprintf(name, sizeof name, "userkey%d", i);
    if (CryptoAttrList_SetBase64(attrs, name, (const uint8 *)entryText, entryLength) != 0) {
      err = KEYSAFE_ERROR_CRYPTO;
    }
    // Done before the error is looked at, because leaving the loop first would leak the entry's
    // text unwiped.
    WipeFree(entryText, entryLength);
    if (err != KEYSAFE_SUCCESS) {
      break;
    }
  }
  if (err == KEYSAFE_SUCCESS) {
    CryptoAttrList_SetUInt(attrs, "numkeys", list->numKeys);
    if (CryptoAttrList_GetError(attrs) ||
        CryptoAttrList_ToText(attrs, FALSE, text, length) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO;
    }
  }
  CryptoAttrList_Free(attrs);
  return err;
}

KeySafeError KeySafeUserKeyList_Import(const char *text, uint32 length, KeySafeUserKeyList **list) {
  *list = nullptr;
  CryptoAttrList *attrs;
  if (CryptoAttrList_Parse(text, length, &attrs) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_CRYPTO;
  }
  KeySafeUserKeyList *l;
  KeySafeError err = KeySafeUserKeyList_Create(&l);
  uint32 count = 0;
  if (err == KEYSAFE_SUCCESS &&
      CryptoAttrList_GetUInt(attrs, "numkeys", &count) != CRYPTO_ERROR_SUCCESS) {
    err = KEYSAFE_ERROR_CRYPTO;
  }
  // The stored count decides what is read: with numkeys 2, userkey0 and userkey1 must both exist
  // and a userkey2 would be ignored.
  for (uint32 i = 0; err == KEYSAFE_SUCCESS && i < count; i++) {
    char name[32];
    snprintf(name, sizeof name, "userkey%u", i);
    uint8 *entryText;
    uint32 entryLength;
    if (CryptoAttrList_GetBase64(attrs, name, &entryText, &entryLength) != 0) {
      err = KEYSAFE_ERROR_CRYPTO;
      break;
    }
    KeySafeUserKey *e;
    err = KeySafeUserKey_Import((const char *)entryText, entryLength, &e);
    WipeFree(entryText, entryLength);
    if (err == KEYSAFE_SUCCESS) {
      EntryAppend(l, e);
    }
  }
  CryptoAttrList_Free(attrs);
  if (err != KEYSAFE_SUCCESS) {
    // The import gives the whole list or nothing, so entries already read are freed too. If
    // creating the list failed, l is null, which the destroy function accepts.
    KeySafeUserKeyList_Destroy(l);
    return err;
  }
  *list = l;
  return KEYSAFE_SUCCESS;
}

void KeySafeUserKey_Destroy(KeySafeUserKey *entry) {
  EntryFree(entry);
}
