// Key locators, their resolution through a context's callback, and the key cache.
// The cache only changes under the context's mutex; the callback always runs
// without it. Cache entries hold their own key references, so a key handed out
// survives its eviction.
#include "lib/keyLocator/keyLocatorInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "lib/crypto/cryptoAttrList.h"
#include "lib/misc/base64.h"
#include "lib/misc/panic.h"
#include "lib/user/preference.h"

namespace {

// Wiping before free keeps key material, pass phrases and similar bytes from lingering in the
// heap. The size must be the real length of the buffer, since that many bytes are overwritten; a
// null pointer is accepted whatever the size.
void WipeFree(void *p, size_t size) {
  if (p != nullptr) {
    Crypto_Wipe(p, size);
    free(p);
  }
}

// Returns a zeroed locator with its links ready for use, or null when memory runs out. Because the
// union starts as zeros, KeyLocator_Destroy can take a locator whose payload was not filled in
// yet. A list also needs its embedded head initialised, since an empty ring is not the same as
// zeroed pointers.
KeyLocator *KeyLocatorAlloc(KeyLocatorKind kind) {
  KeyLocator *l = (KeyLocator *)calloc(1, sizeof *l);
  if (l != nullptr) {
    CircList_Init(&l->links);
    l->type = kind;
    if (kind == KEYLOCATOR_TYPE_LIST) {
      CircList_Init(&l->u.list);
    }
  }
  return l;
}

// Groups the kinds by how a key is reached. Direct kinds end the resolving loop in
// KeyLocator_GetKey, indirect ones hold a KeyLocatorIndirect and go through a callback, and
// compound ones contain other locators. Callers rely on this before touching the union, so a new
// kind needs an entry here as well as in KeyLocator_Destroy, IndirectFree and IndirectClone where
// it owns data.
KeyLocatorClass KindClass(KeyLocatorKind kind) {
  switch (kind) {
  case KEYLOCATOR_TYPE_NULL:
  case KEYLOCATOR_TYPE_RAWKEY:
    return KEYLOCATOR_CLASS_DIRECT;
  case KEYLOCATOR_TYPE_PHRASE:
  case KEYLOCATOR_TYPE_LDAP:
  case KEYLOCATOR_TYPE_SCRIPT:
  case KEYLOCATOR_TYPE_ROLE:
    return KEYLOCATOR_CLASS_INDIRECT;
  case KEYLOCATOR_TYPE_LIST:
  case KEYLOCATOR_TYPE_PAIR:
    return KEYLOCATOR_CLASS_COMPOUND;
  default:
    return KEYLOCATOR_CLASS_INVALID;
  }
}

// Accepts null and half-built objects: fields not reached yet are still zero from calloc. The type
// must be set before the first possible failure, as it selects which union member is freed.
void IndirectFree(KeyLocatorIndirect *ind) {
  if (ind == nullptr) {
    return;
  }
  free(ind->uniqueId);
  switch (ind->type) {
  case KEYLOCATOR_TYPE_PHRASE:
    WipeFree(ind->u.phrase.params, ind->u.phrase.paramsSize);
    break;
  case KEYLOCATOR_TYPE_LDAP:
    free(ind->u.ldap.first);
    free(ind->u.ldap.second);
    free(ind->u.ldap.third);
    break;
  case KEYLOCATOR_TYPE_SCRIPT:
    free(ind->u.script.path);
    WipeFree(ind->u.script.data, ind->u.script.dataSize);
    break;
  // A role holds a plain value in the union, so there is nothing more to free for it.
  default:
    break;
  }
  free(ind);
}

// A fresh indirect locator with a new unique id: base64 of 8 random bytes.
KeyLocatorError IndirectAlloc(KeyLocatorKind kind, KeyLocator **locator) {
  *locator = nullptr;
  // Both allocations are made before either is checked, so a single branch can release whichever
  // one succeeded.
  KeyLocator *l = KeyLocatorAlloc(kind);
  KeyLocatorIndirect *ind = (KeyLocatorIndirect *)calloc(1, sizeof *ind);
  if (l == nullptr || ind == nullptr) {
    free(l);
    free(ind);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  // From here on the locator owns the indirect part, so the later error paths need only
  // KeyLocator_Destroy.
  l->u.indirect = ind;
  ind->type = kind;
  // The id is what the key cache is searched by. It is drawn once here and copied by
  // IndirectClone, so a clone finds the same cached key as its source.
  uint8 id[8];
  if (CryptoRandom_GetBytes(id, sizeof id) != CRYPTO_ERROR_SUCCESS) {
    KeyLocator_Destroy(l);
    return KEYLOCATOR_ERROR_CRYPTO;
  }
  if (!Base64_EncodeAlloc(id, sizeof id, &ind->uniqueId)) {
    KeyLocator_Destroy(l);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  *locator = l;
  return KEYLOCATOR_SUCCESS;
}

// A null source is a valid absent value and leaves ok alone. The flag is cleared on a failed copy
// and is not set back to TRUE, so a caller can chain several copies and test it once at the end.
char *DupOrNull(const char *s, Bool *ok) {
  if (s == nullptr) {
    return nullptr;
  }
  char *copy = strdup(s);
  if (copy == nullptr) {
    *ok = FALSE;
  }
  return copy;
}

// Follows the same ok convention as DupOrNull, for counted bytes.
uint8 *DupBytes(const uint8 *p, uint32 size, Bool *ok) {
  if (p == nullptr) {
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failed allocation, so an empty but non-null
  // source gets a one-byte buffer.
  uint8 *copy = (uint8 *)malloc(size == 0 ? 1 : size);
  if (copy == nullptr) {
    *ok = FALSE;
  } else if (size > 0) {
    memcpy(copy, p, size);
  }
  return copy;
}

// Makes a deep copy, including the unique id, or returns null if any part could not be allocated.
// The type is copied first so that IndirectFree can clean up a partial copy.
KeyLocatorIndirect *IndirectClone(const KeyLocatorIndirect *src) {
  KeyLocatorIndirect *ind = (KeyLocatorIndirect *)calloc(1, sizeof *ind);
  if (ind == nullptr) {
    return nullptr;
  }
  Bool ok = TRUE;
  ind->type = src->type;
  ind->uniqueId = DupOrNull(src->uniqueId, &ok);
  switch (src->type) {
  case KEYLOCATOR_TYPE_PHRASE:
    // One byte more than paramsSize is copied to take the terminator along, so the source text
    // must be followed by one. With a paramsSize of 40, 41 bytes are copied and the recorded size
    // stays 40.
    ind->u.phrase.params = (char *)DupBytes((const uint8 *)src->u.phrase.params,
                                            src->u.phrase.paramsSize + 1, &ok);
    ind->u.phrase.paramsSize = src->u.phrase.paramsSize;
    break;
  case KEYLOCATOR_TYPE_LDAP:
    ind->u.ldap.first = DupOrNull(src->u.ldap.first, &ok);
    ind->u.ldap.second = DupOrNull(src->u.ldap.second, &ok);
    ind->u.ldap.number = src->u.ldap.number;
    ind->u.ldap.flag = src->u.ldap.flag;
    ind->u.ldap.third = DupOrNull(src->u.ldap.third, &ok);
    break;
  case KEYLOCATOR_TYPE_SCRIPT:
    ind->u.script.path = DupOrNull(src->u.script.path, &ok);
    ind->u.script.data = DupBytes(src->u.script.data, src->u.script.dataSize, &ok);
    ind->u.script.dataSize = src->u.script.dataSize;
    break;
  case KEYLOCATOR_TYPE_ROLE:
    ind->u.role.role = src->u.role.role;
    break;
  default:
    break;
  }
  // Checked once after all copies; members that failed are null, which both free and WipeFree
  // accept.
  if (!ok) {
    IndirectFree(ind);
    return nullptr;
  }
  return ind;
}

// The locked flag is set after the mutex is taken and cleared before it is released, so it is
// written only by the thread that holds the mutex.
void CtxLock(KeyLocatorCtx *ctx) {
  SyncMutex_Lock(&ctx->mutex);
  ctx->locked = TRUE;
}

void CtxUnlock(KeyLocatorCtx *ctx) {
  ctx->locked = FALSE;
  SyncMutex_Unlock(&ctx->mutex);
}

// Call with the lock held. A disabled cache or a null id counts as a miss. The entry returned
// still belongs to the cache and may be freed once the lock is dropped, so take a reference to its
// key before unlocking.
KeyLocatorCacheEntry *CacheFind(KeyLocatorCtx *ctx, const char *uniqueId) {
  if (!ctx->cacheEnabled || uniqueId == nullptr) {
    return nullptr;
  }
  for (CircList *n = ctx->cache.next; n != &ctx->cache; n = n->next) {
    KeyLocatorCacheEntry *e = CIRCLIST_CONTAINER(n, KeyLocatorCacheEntry, links);
    if (strcasecmp(e->uniqueId, uniqueId) == 0) {
      return e;
    }
  }
  return nullptr;
}

// Drops the cache's own key reference; holders of other references are unaffected. The entry must
// be linked, and numEntries is left for the caller to adjust.
void CacheEntryFree(KeyLocatorCacheEntry *e) {
  CircList_Unlink(&e->links);
  free(e->uniqueId);
  CryptoKey_Release(e->key);
  free(e);
}

// Call with the lock held, or another thread could be walking the ring. Each pass unlinks the
// first entry, so the loop ends when only the head is left.
void CacheEmpty(KeyLocatorCtx *ctx) {
  while (CircList_IsNonEmpty(&ctx->cache)) {
    CacheEntryFree(CIRCLIST_CONTAINER(ctx->cache.next, KeyLocatorCacheEntry, links));
  }
  ctx->numEntries = 0;
}

// With the lock held.
KeyLocatorError CacheAdd(KeyLocatorCtx *ctx, const char *uniqueId, CryptoKey *key) {
  if (!ctx->cacheEnabled) {
    return KEYLOCATOR_ERROR_CACHE_DISABLED;
  }
  // A key already cached under this id is kept; the new one does not replace it.
  if (CacheFind(ctx, uniqueId) != nullptr) {
    return KEYLOCATOR_ERROR_CACHE_DUPLICATE;
  }
  KeyLocatorCacheEntry *e = (KeyLocatorCacheEntry *)calloc(1, sizeof *e);
  // The entry is not linked yet, so plain free is used here and not CacheEntryFree, which would
  // unlink it. If calloc failed, e is null and free does nothing.
  if (e == nullptr || (e->uniqueId = strdup(uniqueId)) == nullptr) {
    free(e);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  // Eviction waits until the new entry is allocated, so running out of memory costs no cached key.
  // New entries go in at the head, so the tail is the one added longest ago; lookups do not move
  // entries. At the limit the count goes down by one and back up by one, and stays at
  // KEYLOCATOR_MAX_CACHE_ENTRIES.
  if (ctx->numEntries >= KEYLOCATOR_MAX_CACHE_ENTRIES) {
    CacheEntryFree(CIRCLIST_CONTAINER(ctx->cache.prev, KeyLocatorCacheEntry, links));
    ctx->numEntries--;
  }
  // The cache takes its own reference, so the caller keeps its reference and must still release
  // it.
  e->key = CryptoKey_Ref(key);
  CircList_Init(&e->links);
  CircList_LinkAfter(&ctx->cache, &e->links);
  ctx->numEntries++;
  return KEYLOCATOR_SUCCESS;
}

// The result of CacheAdd is dropped on purpose: the caller already has its key, and a disabled
// cache, a duplicate or a lack of memory must not turn that into a failure. Do not call it with
// the lock already held.
void CacheAddLocked(KeyLocatorCtx *ctx, const char *uniqueId, CryptoKey *key) {
  CtxLock(ctx);
  CacheAdd(ctx, uniqueId, key);
  CtxUnlock(ctx);
}

// A "phrase": the callback gives the pass phrase; the parameters give the rest.
KeyLocatorError ResolvePhrase(KeyLocatorCtx *ctx, const KeyLocatorIndirect *ind,
                              KeyLocatorPromptFn fn, void *data, KeyLocator **result) {
  uint8 *phrase = nullptr;
  uint32 phraseSize = 0;
  // When the callback returns TRUE, the buffer it hands over belongs to this function and is
  // released with free, so it must come from malloc.
  if (!fn(ctx, data, ind, &phrase, &phraseSize)) {
    return KEYLOCATOR_ERROR_DECLINED;
  }
  // Stays the answer if any link of the chain below fails, so a missing parameter and a failed
  // derivation look the same to the caller.
  KeyLocatorError err = KEYLOCATOR_ERROR_CRYPTO;
  CryptoAttrList *params = nullptr;
  CryptoPass2Key *pass2Key;
  CryptoCipher *cipher;
  uint32 rounds;
  uint8 *salt = nullptr;
  uint32 saltSize = 0;
  CryptoKey *key = nullptr;
  // The steps depend on each other from left to right, and the first failure stops the rest. The
  // bound on rounds keeps the cast to int32 from turning a large count negative: 2147483647
  // passes, 2147483648 is refused. The attribute names must match those written by
  // KeyLocator_CreatePhrase.
  if (CryptoAttrList_Parse(ind->u.phrase.params, ind->u.phrase.paramsSize, &params) == 0 &&
      CryptoPass2Key_FromString(CryptoAttrList_Get(params, "pass2key"), &pass2Key) == 0 &&
      CryptoCipher_FromString(CryptoAttrList_Get(params, "cipher"), &cipher) == 0 &&
      CryptoAttrList_GetUInt(params, "rounds", &rounds) == 0 && rounds <= INT32_MAX &&
      CryptoAttrList_GetBase64(params, "salt", &salt, &saltSize) == 0 &&
      CryptoPass2Key_MakeKey(pass2Key, cipher, (int32)rounds, phrase, phraseSize, &salt, &saltSize,
                             &key) == 0) {
    // The raw locator takes its own reference, so the one obtained from MakeKey is still released
    // below.
    err = KeyLocator_CreateRawKey(key, result);
  }
  CryptoKey_Release(key);
  WipeFree(salt, saltSize);
  CryptoAttrList_Free(params);
  WipeFree(phrase, phraseSize);
  return err;
}

// "ldap", "script", "role": the callback answers with a locator text.
KeyLocatorError ResolveByText(KeyLocatorCtx *ctx, const KeyLocatorIndirect *ind,
                              KeyLocatorPromptFn fn, void *data, KeyLocator **result) {
  uint8 *answer = nullptr;
  uint32 answerSize = 0;
  if (!fn(ctx, data, ind, &answer, &answerSize)) {
    return KEYLOCATOR_ERROR_DECLINED;
  }
  KeyLocatorError err;
  // The answer is counted text without a terminator. A size of 5 for "abcd" plus its NUL is
  // refused, while a size of 4 is accepted and terminated in the copy below.
  if (answer == nullptr || answerSize == 0 || answer[answerSize - 1] == '\0') {
    err = KEYLOCATOR_ERROR_BAD_LOCATOR;
  } else {
    // The size is widened before the addition, so with a 64-bit size_t an answerSize of 4294967295
    // does not wrap to zero.
    char *text = (char *)malloc((size_t)answerSize + 1);
    if (text == nullptr) {
      err = KEYLOCATOR_ERROR_NOMEM;
    } else {
      memcpy(text, answer, answerSize);
      text[answerSize] = '\0';
      err = KeyLocator_FromUrl(text, result);
      // Both the terminated copy and the callback's buffer are wiped, as the locator text may
      // itself carry a key.
      WipeFree(text, answerSize);
    }
  }
  WipeFree(answer, answerSize);
  return err;
}

// Does one step of resolving: one callback, one new locator, which may again be indirect. The
// input is not changed or freed. Lists and pairs give KEYLOCATOR_ERROR_WRONG_KIND, since a
// callback cannot be asked about them. Must run without the context's lock.
KeyLocatorError ResolveStep(KeyLocatorCtx *ctx, const KeyLocator *locator, KeyLocatorPromptFn fn,
                            void *data, KeyLocator **result) {
  *result = nullptr;
  if (KindClass(locator->type) != KEYLOCATOR_CLASS_INDIRECT) {
    return KEYLOCATOR_ERROR_WRONG_KIND;
  }
  // The context's callback is used only when the caller gives none. Function and data are replaced
  // together, because the data pointer has meaning only for the function it was registered with.
  if (fn == nullptr && ctx != nullptr) {
    fn = ctx->fn;
    data = ctx->data;
  }
  if (fn == nullptr) {
    return KEYLOCATOR_ERROR_NO_CALLBACK;
  }
  if (locator->type == KEYLOCATOR_TYPE_PHRASE) {
    return ResolvePhrase(ctx, locator->u.indirect, fn, data, result);
  }
  return ResolveByText(ctx, locator->u.indirect, fn, data, result);
}

} // namespace

// Gives the pass phrase under which cached keys are exported and imported, so both runs must see
// the same setting. The caller owns the string and releases it with Util_ZeroFreeString.
char *KeyLocatorPassPhrase(void) {
  return Preference_GetString(KEYLOCATOR_PASSPHRASE_DEFAULT, KEYLOCATOR_PASSPHRASE_SETTING);
}

// The callback and its data are stored as given, so the data must stay valid as long as the
// context is used. The zeroed struct leaves the key cache disabled until KeyLocator_EnableKeyCache
// is called.
Bool KeyLocator_CreateCtx(KeyLocatorPromptFn fn, void *data, KeyLocatorCtx **ctx) {
  *ctx = nullptr;
  KeyLocatorCtx *c = (KeyLocatorCtx *)calloc(1, sizeof *c);
  if (c == nullptr) {
    return FALSE;
  }
  if (!SyncMutex_Init(&c->mutex, nullptr)) {
    free(c);
    return FALSE;
  }
  c->fn = fn;
  c->data = data;
  CircList_Init(&c->cache);
  *ctx = c;
  return TRUE;
}

// Releases the cached keys, then the mutex and the context; null is accepted. Taking the lock does
// not protect against a thread that arrives later, so the caller must make sure that nobody else
// still uses the context.
void KeyLocator_DestroyCtx(KeyLocatorCtx *ctx) {
  if (ctx == nullptr) {
    return;
  }
  CtxLock(ctx);
  CacheEmpty(ctx);
  CtxUnlock(ctx);
  SyncMutex_Destroy(&ctx->mutex);
  free(ctx);
}

void KeyLocator_EnableKeyCache(KeyLocatorCtx *ctx) {
  CtxLock(ctx);
  ctx->cacheEnabled = TRUE;
  CtxUnlock(ctx);
}

// Only turns the flag off: the entries stay linked but CacheFind no longer returns them, and they
// are visible again after enabling.
void KeyLocator_DisableKeyCache(KeyLocatorCtx *ctx) {
  CtxLock(ctx);
  ctx->cacheEnabled = FALSE;
  CtxUnlock(ctx);
}

// Has an effect only while the cache is enabled, so to drop the keys as well, clear first and
// disable afterwards.
void KeyLocator_ClearKeyCache(KeyLocatorCtx *ctx) {
  CtxLock(ctx);
  if (ctx->cacheEnabled) {
    CacheEmpty(ctx);
  }
  CtxUnlock(ctx);
}

// Writes the cache as an attribute list: "size", then "uniqueId0" with "expKey0", "uniqueId1" with
// "expKey1" and so on, numbered from the head of the ring. Each key is exported under the pass
// phrase. The lock is held throughout, so the recorded size matches the entries written. On
// success the caller owns the text.
KeyLocatorError KeyLocator_ExportKeyCache(KeyLocatorCtx *ctx, char **text, uint32 *length) {
  *text = nullptr;
  *length = 0;
  CtxLock(ctx);
  if (!ctx->cacheEnabled) {
    CtxUnlock(ctx);
    return KEYLOCATOR_ERROR_CACHE_DISABLED;
  }
  char *pass = KeyLocatorPassPhrase();
  CryptoAttrList *list = nullptr;
  Bool ok = pass != nullptr && CryptoAttrList_Create(&list) == CRYPTO_ERROR_SUCCESS;
  if (ok) {
    CryptoAttrList_SetUInt(list, "size", ctx->numEntries);
  }
  int i = 0;
  for (CircList *n = ctx->cache.next; ok && n != &ctx->cache; n = n->next, i++) {
    KeyLocatorCacheEntry *e = CIRCLIST_CONTAINER(n, KeyLocatorCacheEntry, links);
    // Large enough for both names: "uniqueId" with the longest int takes 8 + 11 characters and a
    // terminator, 20 bytes in all.
    char name[32];
    snprintf(name, sizeof name, "uniqueId%d", i);
    CryptoAttrList_Set(list, name, e->uniqueId);
    char *exported;
    uint32 exportedSize;
    if (CryptoKey_Export(e->key, pass, &exported, &exportedSize) != CRYPTO_ERROR_SUCCESS) {
      ok = FALSE;
      break;
    }
    snprintf(name, sizeof name, "expKey%d", i);
    ok = CryptoAttrList_SetBase64(list, name, (const uint8 *)exported, exportedSize) == 0;
    WipeFree(exported, exportedSize);
  }
  // The plain Set calls above are not checked one by one; GetError is asked once for them here,
  // before any text is produced. It is skipped when ok is already FALSE, as the list may then not
  // exist.
  if (ok && !CryptoAttrList_GetError(list)) {
    ok = CryptoAttrList_ToText(list, FALSE, text, length) == CRYPTO_ERROR_SUCCESS;
  } else {
    ok = FALSE;
  }
  CryptoAttrList_Free(list);
  Util_ZeroFreeString(pass);
  CtxUnlock(ctx);
  return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_CRYPTO;
}

// Replaces the cache with the content of an exported text, all or nothing. The old entries go
// before the text is even parsed, so a failed import leaves an empty cache and not the former one.
// A disabled cache is refused before anything is touched.
KeyLocatorError KeyLocator_ImportKeyCache(KeyLocatorCtx *ctx, const char *text, uint32 length) {
  CtxLock(ctx);
  if (!ctx->cacheEnabled) {
    CtxUnlock(ctx);
    return KEYLOCATOR_ERROR_CACHE_DISABLED;
  }
  CacheEmpty(ctx);
  char *pass = KeyLocatorPassPhrase();
  CryptoAttrList *list = nullptr;
  uint32 size = 0;
  KeyLocatorError err = KEYLOCATOR_SUCCESS;
  if (pass == nullptr) {
    err = KEYLOCATOR_ERROR_NOMEM;
  } else if (CryptoAttrList_Parse(text, length, &list) != CRYPTO_ERROR_SUCCESS ||
             CryptoAttrList_GetUInt(list, "size", &size) != CRYPTO_ERROR_SUCCESS) {
    // The size comes from the text, so it is bounded before the loop. Beyond the limit, CacheAdd
    // would evict entries that were just imported.
    err = KEYLOCATOR_ERROR_CRYPTO;
  } else if (size > KEYLOCATOR_MAX_CACHE_ENTRIES) {
    err = KEYLOCATOR_ERROR_BAD_CACHE;
  }
  for (uint32 i = 0; err == KEYLOCATOR_SUCCESS && i < size; i++) {
    char name[32];
    snprintf(name, sizeof name, "uniqueId%u", i);
    const char *uniqueId = CryptoAttrList_Get(list, name);
    // An empty id ends the import; leaving the loop here is fine because nothing has been
    // allocated for this round yet.
    if (*uniqueId == '\0') {
      err = KEYLOCATOR_ERROR_BAD_CACHE;
      break;
    }
    snprintf(name, sizeof name, "expKey%u", i);
    uint8 *exported;
    uint32 exportedSize;
    CryptoKey *key = nullptr;
    if (CryptoAttrList_GetBase64(list, name, &exported, &exportedSize) != 0) {
      err = KEYLOCATOR_ERROR_CRYPTO;
      break;
    }
    if (CryptoKey_Import((const char *)exported, exportedSize, pass, &key) != 0) {
      err = KEYLOCATOR_ERROR_CRYPTO;
    } else {
      // A repeated id comes back as KEYLOCATOR_ERROR_CACHE_DUPLICATE and fails the whole import.
      // The cache has its own reference by then, so the imported one is released either way.
      err = CacheAdd(ctx, uniqueId, key);
      CryptoKey_Release(key);
    }
    WipeFree(exported, exportedSize);
  }
  // Undoes the entries added before the failure, so that no partial cache is left.
  if (err != KEYLOCATOR_SUCCESS) {
    CacheEmpty(ctx);
  }
  CryptoAttrList_Free(list);
  Util_ZeroFreeString(pass);
  CtxUnlock(ctx);
  return err;
}

KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator) {
  *locator = KeyLocatorAlloc(KEYLOCATOR_TYPE_NULL);
  return *locator != nullptr ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

KeyLocatorError KeyLocator_CreateList(KeyLocator **locator) {
  *locator = KeyLocatorAlloc(KEYLOCATOR_TYPE_LIST);
  return *locator != nullptr ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

// Shares the key by taking a reference; the caller's own reference is not consumed.
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator) {
  *locator = KeyLocatorAlloc(KEYLOCATOR_TYPE_RAWKEY);
  if (*locator == nullptr) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  (*locator)->u.key = CryptoKey_Ref(key);
  return KEYLOCATOR_SUCCESS;
}

// Creates a phrase locator with fresh derivation parameters. No phrase is asked for or stored
// here: ResolvePhrase gets it from the callback and combines it with this text, so the same phrase
// gives the same key again.
KeyLocatorError KeyLocator_CreatePhrase(KeyLocator **locator) {
  KeyLocator *l;
  KeyLocatorError err = IndirectAlloc(KEYLOCATOR_TYPE_PHRASE, &l);
  if (err != KEYLOCATOR_SUCCESS) {
    *locator = nullptr;
    return err;
  }
  *locator = nullptr;
  CryptoCipher *cipher;
  uint8 salt[16];
  CryptoAttrList *params = nullptr;
  err = KEYLOCATOR_ERROR_CRYPTO;
  if (CryptoCipher_FromString(CryptoDefault_PhraseCipher, &cipher) == 0 &&
      CryptoRandom_GetBytes(salt, sizeof salt) == 0 && CryptoAttrList_Create(&params) == 0) {
    CryptoAttrList_Set(params, "pass2key", "PBKDF2-HMAC-SHA-1");
    CryptoAttrList_Set(params, "cipher", CryptoCipher_GetName(cipher));
    CryptoAttrList_SetUInt(params, "rounds", 1000);
    // The salt is stored in the text because the same key cannot be derived without it. GetError
    // covers the unchecked Set calls above, and the text is written straight into the locator,
    // which owns it from then on.
    if (CryptoAttrList_SetBase64(params, "salt", salt, sizeof salt) == 0 &&
        !CryptoAttrList_GetError(params) &&
        CryptoAttrList_ToText(params, FALSE, &l->u.indirect->u.phrase.params,
                              &l->u.indirect->u.phrase.paramsSize) == 0) {
      err = KEYLOCATOR_SUCCESS;
    }
  }
  Crypto_Wipe(salt, sizeof salt);
  CryptoAttrList_Free(params);
  if (err != KEYLOCATOR_SUCCESS) {
    KeyLocator_Destroy(l);
    return err;
  }
  *locator = l;
  return KEYLOCATOR_SUCCESS;
}

// Copies its strings. The first two may be null, but third is required; a null there is reported
// as KEYLOCATOR_ERROR_NOMEM, like a failed copy.
KeyLocatorError KeyLocator_CreateLdap(const char *first, const char *second, int32 number,
                                      Bool flag, const char *third, KeyLocator **locator) {
  KeyLocator *l;
  KeyLocatorError err = IndirectAlloc(KEYLOCATOR_TYPE_LDAP, &l);
  *locator = nullptr;
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  Bool ok = third != nullptr;
  KeyLocatorIndirect *ind = l->u.indirect;
  ind->u.ldap.first = DupOrNull(first, &ok);
  ind->u.ldap.second = DupOrNull(second, &ok);
  ind->u.ldap.number = number;
  ind->u.ldap.flag = flag;
  ind->u.ldap.third = DupOrNull(third, &ok);
  if (!ok) {
    KeyLocator_Destroy(l);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  *locator = l;
  return KEYLOCATOR_SUCCESS;
}

// Copies path and data. A null path gives KEYLOCATOR_ERROR_NOMEM, while null data is allowed and
// is recorded with size 0 whatever size was passed.
KeyLocatorError KeyLocator_CreateScript(const char *path, const uint8 *data, uint32 size,
                                        KeyLocator **locator) {
  KeyLocator *l;
  KeyLocatorError err = IndirectAlloc(KEYLOCATOR_TYPE_SCRIPT, &l);
  *locator = nullptr;
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  Bool ok = path != nullptr;
  KeyLocatorIndirect *ind = l->u.indirect;
  ind->u.script.path = DupOrNull(path, &ok);
  ind->u.script.data = DupBytes(data, size, &ok);
  ind->u.script.dataSize = data != nullptr ? size : 0;
  if (!ok) {
    KeyLocator_Destroy(l);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  *locator = l;
  return KEYLOCATOR_SUCCESS;
}

// IndirectAlloc sets the output to null before it can fail, so no cleanup is needed here.
KeyLocatorError KeyLocator_CreateRole(KeyLocatorRole role, KeyLocator **locator) {
  KeyLocatorError err = IndirectAlloc(KEYLOCATOR_TYPE_ROLE, locator);
  if (err == KEYLOCATOR_SUCCESS) {
    (*locator)->u.indirect->u.role.role = role;
  }
  return err;
}

// Encrypts the data under the given key and stores it beside a copy of the locator that leads to
// that key. The key itself is not kept: to read the data, resolve the locator and pass the key to
// KeyLocator_UnwrapPair. The caller keeps its locator, key and data.
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *locator, CryptoKey *key, const uint8 *data,
                                      uint32 size, KeyLocator **pair) {
  *pair = nullptr;
  KeyLocator *l = KeyLocatorAlloc(KEYLOCATOR_TYPE_PAIR);
  KeyLocatorPair *p = (KeyLocatorPair *)calloc(1, sizeof *p);
  if (l == nullptr || p == nullptr) {
    free(l);
    free(p);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  l->u.pair = p;
  // The pair is already attached to l, so a failure in any of these steps is cleaned up by one
  // KeyLocator_Destroy.
  KeyLocatorError err = KeyLocator_Clone(locator, &p->locator);
  if (err == KEYLOCATOR_SUCCESS &&
      (CryptoKeyedHash_FromString("HMAC-SHA-1", &p->keyedHash) != 0 ||
       CryptoKey_EncryptWithMAC(key, p->keyedHash, data, size, &p->lockedData,
                                &p->lockedDataSize) != 0)) {
    err = KEYLOCATOR_ERROR_CRYPTO;
  }
  if (err != KEYLOCATOR_SUCCESS) {
    KeyLocator_Destroy(l);
    return err;
  }
  *pair = l;
  return KEYLOCATOR_SUCCESS;
}

// Makes a deep, unlinked copy, recursing through lists and pairs; raw keys are shared by reference
// and not duplicated. On failure the output is null and the partial copy is destroyed.
KeyLocatorError KeyLocator_Clone(const KeyLocator *locator, KeyLocator **copy) {
  *copy = nullptr;
  KeyLocator *l = KeyLocatorAlloc(locator->type);
  if (l == nullptr) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  Bool ok = TRUE;
  switch (KindClass(locator->type)) {
  case KEYLOCATOR_CLASS_DIRECT:
    if (locator->type == KEYLOCATOR_TYPE_RAWKEY) {
      l->u.key = CryptoKey_Ref(locator->u.key);
    }
    break;
  case KEYLOCATOR_CLASS_INDIRECT:
    ok = (l->u.indirect = IndirectClone(locator->u.indirect)) != nullptr;
    break;
  case KEYLOCATOR_CLASS_COMPOUND:
    if (locator->type == KEYLOCATOR_TYPE_LIST) {
      for (CircList *n = locator->u.list.next; ok && n != &locator->u.list; n = n->next) {
        KeyLocator *member;
        ok = KeyLocator_Clone(CIRCLIST_CONTAINER(n, KeyLocator, links), &member) == 0;
        if (ok) {
          // Linking before the head appends at the tail, so the copy keeps the order of the
          // members.
          CircList_LinkBefore(&l->u.list, &member->links);
        }
      }
    } else {
      const KeyLocatorPair *src = locator->u.pair;
      KeyLocatorPair *p = (KeyLocatorPair *)calloc(1, sizeof *p);
      l->u.pair = p;
      ok = p != nullptr && KeyLocator_Clone(src->locator, &p->locator) == 0;
      if (ok) {
        p->keyedHash = src->keyedHash;
        p->lockedData = DupBytes(src->lockedData, src->lockedDataSize, &ok);
        p->lockedDataSize = src->lockedDataSize;
      }
    }
    break;
  default:
    ok = FALSE;
  }
  if (!ok) {
    KeyLocator_Destroy(l);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  *copy = l;
  return KEYLOCATOR_SUCCESS;
}

// Frees a locator with all it contains and accepts null. It does not unlink the locator from a
// list it belongs to, so remove it with KeyLocator_ListRemove first, or the list keeps a dangling
// pointer.
void KeyLocator_Destroy(KeyLocator *locator) {
  if (locator == nullptr) {
    return;
  }
  switch (locator->type) {
  case KEYLOCATOR_TYPE_NULL:
    break;
  case KEYLOCATOR_TYPE_RAWKEY:
    CryptoKey_Release(locator->u.key);
    break;
  case KEYLOCATOR_TYPE_PHRASE:
  case KEYLOCATOR_TYPE_LDAP:
  case KEYLOCATOR_TYPE_SCRIPT:
  case KEYLOCATOR_TYPE_ROLE:
    IndirectFree(locator->u.indirect);
    break;
  case KEYLOCATOR_TYPE_LIST:
    while (CircList_IsNonEmpty(&locator->u.list)) {
      KeyLocator *member = CIRCLIST_CONTAINER(locator->u.list.next, KeyLocator, links);
      // Unlinking comes before freeing, since the loop reads the head's next pointer again and
      // would otherwise follow a freed member.
      CircList_Unlink(&member->links);
      KeyLocator_Destroy(member);
    }
    break;
  case KEYLOCATOR_TYPE_PAIR:
    // The pair part may be missing when its allocation failed in KeyLocator_Clone.
    if (locator->u.pair != nullptr) {
      KeyLocator_Destroy(locator->u.pair->locator);
      WipeFree(locator->u.pair->lockedData, locator->u.pair->lockedDataSize);
      free(locator->u.pair);
    }
    break;
  default:
    NOT_REACHED();
  }
  free(locator);
}

KeyLocatorKind KeyLocator_GetType(const KeyLocator *locator) {
  return locator->type;
}

KeyLocatorClass KeyLocator_GetClass(const KeyLocator *locator) {
  return KindClass(locator->type);
}

// Returns a borrowed pointer that lives as long as the locator, or null for any other kind.
KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *locator) {
  return locator->type == KEYLOCATOR_TYPE_PAIR ? locator->u.pair : nullptr;
}

KeyLocatorIndirect *KeyLocator_GetIndirect(const KeyLocator *locator) {
  return KindClass(locator->type) == KEYLOCATOR_CLASS_INDIRECT ? locator->u.indirect : nullptr;
}

// Finds the key behind a locator: first in the cache, then by resolving step by step until a
// direct locator is reached. For example, a script may answer with a phrase locator, which then
// yields a raw key after a second callback. On success the caller owns one reference to the key.
KeyLocatorError KeyLocator_GetKey(KeyLocatorCtx *ctx, const KeyLocator *locator, Bool useCache,
                                  KeyLocatorPromptFn fn, void *data, CryptoKey **key) {
  *key = nullptr;
  Bool cacheable = ctx != nullptr && useCache &&
                   KindClass(locator->type) == KEYLOCATOR_CLASS_INDIRECT;
  if (cacheable) {
    CtxLock(ctx);
    KeyLocatorCacheEntry *e = CacheFind(ctx, locator->u.indirect->uniqueId);
    if (e != nullptr) {
      *key = CryptoKey_Ref(e->key);
    }
    CtxUnlock(ctx);
    if (*key != nullptr) {
      return KEYLOCATOR_SUCCESS;
    }
  }
  KeyLocator *current;
  // Works on a clone because each step destroys its input, while the caller's locator must stay
  // intact; its unique id is also needed at the end.
  KeyLocatorError err = KeyLocator_Clone(locator, &current);
  while (err == KEYLOCATOR_SUCCESS && KindClass(current->type) != KEYLOCATOR_CLASS_DIRECT) {
    KeyLocator *next;
    err = ResolveStep(ctx, current, fn, data, &next);
    KeyLocator_Destroy(current);
    // After a failed step next takes over from the destroyed locator, so the cleanup below does
    // not touch the old one again.
    current = next;
  }
  if (err == KEYLOCATOR_SUCCESS) {
    if (current->type == KEYLOCATOR_TYPE_RAWKEY) {
      *key = CryptoKey_Ref(current->u.key);
    } else {
      // A null locator is direct but has no key to give.
      err = KEYLOCATOR_ERROR_WRONG_KIND;
    }
  }
  KeyLocator_Destroy(current);
  if (err == KEYLOCATOR_SUCCESS && cacheable) {
    // Stored under the id of the locator the caller passed in, not of the intermediate ones, so
    // the next call skips the whole chain. Another thread may have added the same id during the
    // callback; its entry then stays and this key is still returned.
    CacheAddLocked(ctx, locator->u.indirect->uniqueId, *key);
  }
  return err;
}

// Decrypts a pair's data with a key the caller already has; no callback runs. On success the
// caller owns the data.
KeyLocatorError KeyLocator_UnwrapPair(KeyLocatorCtx *ctx, const KeyLocator *pair, CryptoKey *key,
                                      Bool useCache, uint8 **data, uint32 *size) {
  *data = nullptr;
  *size = 0;
  const KeyLocatorPair *p = KeyLocator_GetPair(pair);
  if (p == nullptr || CryptoKey_DecryptWithMAC(key, p->keyedHash, p->lockedData, p->lockedDataSize,
                                               data, size) != 0) {
    return KEYLOCATOR_ERROR_CRYPTO;
  }
  // The key has just passed the MAC check on this pair, so it can be cached under the pair's inner
  // locator. A later KeyLocator_GetKey on that locator then finds it without asking the callback.
  if (ctx != nullptr && useCache && KindClass(p->locator->type) == KEYLOCATOR_CLASS_INDIRECT) {
    CacheAddLocked(ctx, p->locator->u.indirect->uniqueId, key);
  }
  return KEYLOCATOR_SUCCESS;
}

// A locator that is not a list gives FALSE, so FALSE alone does not promise that
// KeyLocator_ListFirst returns a member.
Bool KeyLocator_ListIsEmpty(const KeyLocator *list) {
  return list->type == KEYLOCATOR_TYPE_LIST && !CircList_IsNonEmpty(&list->u.list);
}

// Returns a borrowed member. The emptiness test matters because in an empty ring next is the head
// itself, which is not the links field of a member.
KeyLocator *KeyLocator_ListFirst(const KeyLocator *list) {
  if (list->type != KEYLOCATOR_TYPE_LIST || !CircList_IsNonEmpty(&list->u.list)) {
    return nullptr;
  }
  return CIRCLIST_CONTAINER(list->u.list.next, KeyLocator, links);
}

KeyLocator *KeyLocator_ListLast(const KeyLocator *list) {
  if (list->type != KEYLOCATOR_TYPE_LIST || !CircList_IsNonEmpty(&list->u.list)) {
    return nullptr;
  }
  return CIRCLIST_CONTAINER(list->u.list.prev, KeyLocator, links);
}

// The list is needed to recognise its head, which marks the end of the ring. When destroying
// members during a walk, fetch the next one before removing the current one.
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member) {
  if (list->type != KEYLOCATOR_TYPE_LIST || member->links.next == &list->u.list) {
    return nullptr;
  }
  return CIRCLIST_CONTAINER(member->links.next, KeyLocator, links);
}

KeyLocator *KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *member) {
  if (list->type != KEYLOCATOR_TYPE_LIST || member->links.prev == &list->u.list) {
    return nullptr;
  }
  return CIRCLIST_CONTAINER(member->links.prev, KeyLocator, links);
}

// Gives ownership of the member back to the caller without freeing it. Membership is not checked,
// so the caller must pass a member of this very list.
Bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *member) {
  if (list->type != KEYLOCATOR_TYPE_LIST) {
    return FALSE;
  }
  CircList_Unlink(&member->links);
  return TRUE;
}

// On TRUE the list owns the added locator and frees it in KeyLocator_Destroy; on FALSE it stays
// with the caller. The locator must not be in another list at the time. This holds for the other
// insert functions too.
Bool KeyLocator_ListInsertAfter(KeyLocator *list, KeyLocator *member, KeyLocator *add) {
  if (list->type != KEYLOCATOR_TYPE_LIST) {
    return FALSE;
  }
  CircList_LinkAfter(&member->links, &add->links);
  return TRUE;
}

Bool KeyLocator_ListInsertBefore(KeyLocator *list, KeyLocator *member, KeyLocator *add) {
  if (list->type != KEYLOCATOR_TYPE_LIST) {
    return FALSE;
  }
  CircList_LinkBefore(&member->links, &add->links);
  return TRUE;
}

Bool KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *add) {
  if (list->type != KEYLOCATOR_TYPE_LIST) {
    return FALSE;
  }
  // The head sits between last and first member, so linking after it puts the locator in front.
  CircList_LinkAfter(&list->u.list, &add->links);
  return TRUE;
}

Bool KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *add) {
  if (list->type != KEYLOCATOR_TYPE_LIST) {
    return FALSE;
  }
  // Linking before the head makes the locator the last member: a list of A and B becomes A, B,
  // add.
  CircList_LinkBefore(&list->u.list, &add->links);
  return TRUE;
}
