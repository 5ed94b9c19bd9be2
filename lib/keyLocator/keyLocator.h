// Key locators say where a key comes from without necessarily holding it:
// directly ("null", "rawkey"), through the application ("phrase", "ldap",
// "script", "role", resolved by a context's callback) or as a compound ("list" of
// locators, "pair": a locator with data encrypted under the key it names). A
// context supplies the callback and keeps a cache of at most 50 keys found,
// keyed by the unique id of every indirect locator. Locators are plain values
// owned by whoever made them; a list owns its members. Nothing here logs.
#pragma once

#include "lib/crypto/crypto.h"
#include "lib/misc/circList.h"

typedef enum KeyLocatorKind {
  KEYLOCATOR_TYPE_INVALID = 0,
  KEYLOCATOR_TYPE_NULL = 1,
  KEYLOCATOR_TYPE_RAWKEY = 2,
  KEYLOCATOR_TYPE_PHRASE = 3,
  KEYLOCATOR_TYPE_LDAP = 4,
  KEYLOCATOR_TYPE_SCRIPT = 5,
  KEYLOCATOR_TYPE_ROLE = 6,
  KEYLOCATOR_TYPE_LIST = 7,
  KEYLOCATOR_TYPE_PAIR = 8,
} KeyLocatorKind;

typedef enum KeyLocatorClass {
  KEYLOCATOR_CLASS_INVALID = 0,
  KEYLOCATOR_CLASS_DIRECT = 1,
  KEYLOCATOR_CLASS_INDIRECT = 2,
  KEYLOCATOR_CLASS_COMPOUND = 3,
} KeyLocatorClass;

typedef enum KeyLocatorRole {
  KEYLOCATOR_ROLE_OBFUSCATION = 0,
  KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
  KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
} KeyLocatorRole;

typedef int KeyLocatorError;
constexpr KeyLocatorError KEYLOCATOR_SUCCESS = 0;
constexpr KeyLocatorError KEYLOCATOR_ERROR_NOMEM = 1; // or a text failed to be written
constexpr KeyLocatorError KEYLOCATOR_ERROR_DECLINED = 2;
constexpr KeyLocatorError KEYLOCATOR_ERROR_CACHE_DISABLED = 3;
constexpr KeyLocatorError KEYLOCATOR_ERROR_CACHE_DUPLICATE = 4;
constexpr KeyLocatorError KEYLOCATOR_ERROR_BAD_CACHE = 5;
constexpr KeyLocatorError KEYLOCATOR_ERROR_WRONG_KIND = 6;
constexpr KeyLocatorError KEYLOCATOR_ERROR_BAD_LOCATOR = 7;
constexpr KeyLocatorError KEYLOCATOR_ERROR_CRYPTO = 10;
constexpr KeyLocatorError KEYLOCATOR_ERROR_NO_CALLBACK = 12;

#define KEYLOCATOR_MAX_CACHE_ENTRIES 50

// The record of an indirect locator; the callback reads it.
struct KeyLocatorIndirect {
  KeyLocatorKind type;
  char *uniqueId;
  union {
    struct {
      char *params; // attribute text: pass2key, cipher, rounds, salt
      uint32 paramsSize;
    } phrase;
    struct {
      char *first;  // may be NULL
      char *second; // may be NULL
      int32 number;
      Bool flag;
      char *third;
    } ldap;
    struct {
      char *path;
      uint8 *data; // may be NULL
      uint32 dataSize;
    } script;
    struct {
      KeyLocatorRole role;
    } role;
  } u;
};

struct KeyLocator;

struct KeyLocatorPair {
  KeyLocator *locator;        // names the wrapping key (owned)
  CryptoKeyedHash *keyedHash; // "HMAC-SHA-1" when made here
  uint8 *lockedData;          // encrypt-with-MAC form of the data
  uint32 lockedDataSize;
};

struct KeyLocator {
  CircList links; // membership in a "list"
  KeyLocatorKind type;
  union {
    CryptoKey *key;               // "rawkey": one reference
    KeyLocatorIndirect *indirect; // indirect kinds (owned)
    CircList list;                // "list": the members (owned, in order)
    KeyLocatorPair *pair;         // "pair" (owned)
  } u;
};

struct KeyLocatorCtx;

// Asked for a pass phrase ("phrase") or for the text form of a locator that stands
// for the key ("ldap", "script", "role", NUL-terminated, the length not counting
// the NUL). The output is a new buffer that the caller frees (wiping a pass
// phrase first). FALSE declines.
typedef Bool (*KeyLocatorPromptFn)(KeyLocatorCtx *ctx, void *data,
                                   const KeyLocatorIndirect *indirect, uint8 **output,
                                   uint32 *outputSize);

Bool KeyLocator_CreateCtx(KeyLocatorPromptFn fn, void *data, KeyLocatorCtx **ctx);
void KeyLocator_DestroyCtx(KeyLocatorCtx *ctx); // NULL is fine
void KeyLocator_EnableKeyCache(KeyLocatorCtx *ctx);
void KeyLocator_DisableKeyCache(KeyLocatorCtx *ctx); // the entries stay
void KeyLocator_ClearKeyCache(KeyLocatorCtx *ctx);
// Attribute text; every key is wrapped with the locator pass phrase setting.
KeyLocatorError KeyLocator_ExportKeyCache(KeyLocatorCtx *ctx, char **text, uint32 *length);
KeyLocatorError KeyLocator_ImportKeyCache(KeyLocatorCtx *ctx, const char *text, uint32 length);

KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator);
KeyLocatorError KeyLocator_CreateList(KeyLocator **locator);
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator);
KeyLocatorError KeyLocator_CreatePhrase(KeyLocator **locator);
KeyLocatorError KeyLocator_CreateLdap(const char *first, const char *second, int32 number,
                                      Bool flag, const char *third, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateScript(const char *path, const uint8 *data, uint32 size,
                                        KeyLocator **locator);
KeyLocatorError KeyLocator_CreateRole(KeyLocatorRole role, KeyLocator **locator);
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *locator, CryptoKey *key, const uint8 *data,
                                      uint32 size, KeyLocator **pair);
KeyLocatorError KeyLocator_Clone(const KeyLocator *locator, KeyLocator **copy);
void KeyLocator_Destroy(KeyLocator *locator); // NULL is fine

KeyLocatorKind KeyLocator_GetType(const KeyLocator *locator);
KeyLocatorClass KeyLocator_GetClass(const KeyLocator *locator);
KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *locator);
KeyLocatorIndirect *KeyLocator_GetIndirect(const KeyLocator *locator);

// The key is a new reference. fn and data, when NULL, default to the context's.
KeyLocatorError KeyLocator_GetKey(KeyLocatorCtx *ctx, const KeyLocator *locator, Bool useCache,
                                  KeyLocatorPromptFn fn, void *data, CryptoKey **key);
KeyLocatorError KeyLocator_UnwrapPair(KeyLocatorCtx *ctx, const KeyLocator *pair, CryptoKey *key,
                                      Bool useCache, uint8 **data, uint32 *size);

Bool KeyLocator_ListIsEmpty(const KeyLocator *list);
KeyLocator *KeyLocator_ListFirst(const KeyLocator *list);
KeyLocator *KeyLocator_ListLast(const KeyLocator *list);
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member);
KeyLocator *KeyLocator_ListPrev(const KeyLocator *list, const KeyLocator *member);
Bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *member); // not freed
Bool KeyLocator_ListInsertAfter(KeyLocator *list, KeyLocator *member, KeyLocator *add);
Bool KeyLocator_ListInsertBefore(KeyLocator *list, KeyLocator *member, KeyLocator *add);
Bool KeyLocator_ListAddFirst(KeyLocator *list, KeyLocator *add);
Bool KeyLocator_ListAddLast(KeyLocator *list, KeyLocator *add);

// The text form "qorvex:key/..." (lib/keyLocator/keyLocatorUrl.cpp). "rawkey"
// keys travel wrapped with the locator pass phrase setting.
KeyLocatorError KeyLocator_ToUrl(const KeyLocator *locator, char **text);
KeyLocatorError KeyLocator_FromUrl(const char *text, KeyLocator **locator);
