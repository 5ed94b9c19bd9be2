// Key safes: a byte string (in practice a data key's export text) sealed so that
// any one of several user keys opens it. The sealed form is a "list" key locator
// of "pair" locators, one per user key, each naming how to get that user key and
// carrying the bytes encrypted under it; its text form is the locator's text.
// User keys come from a user-key list (keys with their locators and, for pass
// phrases, the pass phrase) or from a key-locator context. Unsealed bytes are
// wiped whenever they are dropped. Nothing here logs.
#pragma once

#include "lib/crypto/crypto.h"
#include "lib/keyLocator/keyLocator.h"
#include "lib/misc/circList.h"

typedef int KeySafeError;
constexpr KeySafeError KEYSAFE_SUCCESS = 0;
constexpr KeySafeError KEYSAFE_ERROR_NOMEM = 1;
constexpr KeySafeError KEYSAFE_ERROR_CRYPTO = 2;
constexpr KeySafeError KEYSAFE_ERROR_NEED_KEY = 3;
constexpr KeySafeError KEYSAFE_ERROR_BAD_FORMAT = 4;
constexpr KeySafeError KEYSAFE_ERROR_UNKNOWN = 5;
constexpr KeySafeError KEYSAFE_ERROR_LOCKED = 6;
constexpr KeySafeError KEYSAFE_ERROR_NO_LOCATORS = 7;
constexpr KeySafeError KEYSAFE_ERROR_IO = 8;
constexpr KeySafeError KEYSAFE_ERROR_LOCATOR = 9;
constexpr KeySafeError KEYSAFE_ERROR_BAD_PARAM = 10;

// The setting that holds the pass phrase wrapping keys in exported user-key lists.
// Exports only travel between installations that agree on it. Never logged.
#define KEYSAFE_USERKEY_PASSPHRASE_SETTING "crypto.userKeyPassPhrase"
#define KEYSAFE_USERKEY_PASSPHRASE_DEFAULT "{b3E1f09A-7c2D-4e6B-a8F5-1d9C0e37B2a4}"

struct KeySafe {
  KeyLocator *locator; // a "list" of "pair" locators (owned)
  uint8 *data;         // the unsealed bytes, NULL while locked
  uint32 dataSize;
};

struct KeySafeUserKey {
  CircList links;
  KeyLocator *locator; // a "null" locator for a key given raw (owned)
  CryptoKey *key;      // one reference
  char *passPhrase;    // only for entries added from a pass phrase
};

struct KeySafeUserKeyList {
  uint32 numKeys;
  CircList keys; // KeySafeUserKey entries in insertion order
};

const char *KeySafeError_ToString(KeySafeError error);
const char *KeySafeError_ToMsgString(KeySafeError error);

KeySafeError KeySafe_Seal(const KeySafeUserKeyList *userKeys, const uint8 *data, uint32 size,
                          KeySafe **keySafe);
// *dataKey NULL: a new "AES-128" key is made and returned there.
KeySafeError KeySafe_SealKey(const KeySafeUserKeyList *userKeys, CryptoKey **dataKey,
                             KeySafe **keySafe, char **text, uint32 *textLength);
KeySafeError KeySafe_Unseal(KeyLocatorCtx *ctx, KeySafe *keySafe,
                            const KeySafeUserKeyList *userKeys);
KeySafeError KeySafe_UnsealKeyFromText(KeyLocatorCtx *ctx, const char *text, uint32 length,
                                       const KeySafeUserKeyList *userKeys, KeySafe **keySafe,
                                       CryptoKey **dataKey);
// The bytes stay the safe's.
KeySafeError KeySafe_GetData(const KeySafe *keySafe, const uint8 **data, uint32 *size);
void KeySafe_Relock(KeySafe *keySafe);
KeyLocator *KeySafe_GetLocator(const KeySafe *keySafe);
KeySafeError KeySafe_ChangeUserKeys(KeySafe *keySafe, const KeySafeUserKeyList *userKeys);
KeySafeError KeySafe_GetUserKeys(const KeySafe *keySafe, KeyLocatorCtx *ctx,
                                 KeySafeUserKeyList **userKeys);
KeySafeError KeySafe_ToText(const KeySafe *keySafe, char **text, uint32 *length);
// length counts the text without a terminator; the safe comes back locked.
KeySafeError KeySafe_FromText(const char *text, uint32 length, KeySafe **keySafe);
KeySafeError KeySafe_Clone(const KeySafe *keySafe, KeySafe **copy);
void KeySafe_Destroy(KeySafe *keySafe); // NULL is fine

KeySafeError KeySafeUserKeyList_Create(KeySafeUserKeyList **list);
KeySafeError KeySafeUserKeyList_AddKey(KeySafeUserKeyList *list, CryptoKey *key);
KeySafeError KeySafeUserKeyList_AddWithLocator(KeySafeUserKeyList *list, const KeyLocator *locator,
                                               CryptoKey *key);
KeySafeError KeySafeUserKeyList_AddPassword(KeySafeUserKeyList *list, const char *passPhrase,
                                            KeyLocatorCtx *ctx = nullptr);
Bool KeySafeUserKeyList_IsEmpty(const KeySafeUserKeyList *list);
uint32 KeySafeUserKeyList_GetCount(const KeySafeUserKeyList *list);
KeySafeError KeySafeUserKeyList_GetKey(const KeySafeUserKeyList *list, int index, CryptoKey **key);
KeySafeError KeySafeUserKeyList_Clone(const KeySafeUserKeyList *list, KeySafeUserKeyList **copy);
KeySafeError KeySafeUserKeyList_Append(KeySafeUserKeyList *list, const KeySafeUserKeyList *other);
void KeySafeUserKeyList_Destroy(KeySafeUserKeyList *list); // NULL is fine
KeySafeError KeySafeUserKeyList_Export(const KeySafeUserKeyList *list, char **text, uint32 *length);
KeySafeError KeySafeUserKeyList_Import(const char *text, uint32 length, KeySafeUserKeyList **list);
KeySafeError KeySafeUserKey_Export(const KeySafeUserKey *entry, char **text, uint32 *length);
KeySafeError KeySafeUserKey_Import(const char *text, uint32 length, KeySafeUserKey **entry);
void KeySafeUserKey_Destroy(KeySafeUserKey *entry); // NULL is fine
