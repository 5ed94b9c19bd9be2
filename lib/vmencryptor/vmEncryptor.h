// Keys of encrypted VMs: the key of one named item of a dictionary (a disk node
// of a VM configuration), stored in the item's "%s.key" entry as the key's
// exported text (no password). An entry that is absent or does not import is no
// error: the item simply has no key. Keys and lists handed out are the caller's
// (CryptoKey_Release, KeySafeUserKeyList_Destroy); key texts are wiped before
// they are freed and never logged.
#pragma once

#include "lib/misc/basicTypes.h"

struct CryptoKey;
struct Dictionary;
struct KeySafeUserKeyList;

typedef int VMEncryptorError;
constexpr VMEncryptorError VMENCRYPTOR_SUCCESS = 0;
constexpr VMEncryptorError VMENCRYPTOR_KEYSAFE_ERROR = 5;
constexpr VMEncryptorError VMENCRYPTOR_BAD_PARAM = 9;
constexpr VMEncryptorError VMENCRYPTOR_CRYPTO_ERROR = 10;

// How a VM is protected: its configuration's "cryptoState" word.
typedef enum VMEncryptorCryptoState {
  VMENCRYPTOR_STATE_NONE = 0,
  VMENCRYPTOR_STATE_ENCRYPTED = 1,
  VMENCRYPTOR_STATE_OBFUSCATED = 2,
  VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED = 3,
} VMEncryptorCryptoState;

// "none", "encrypted", "obfuscated", "encryptedObfuscated" in any case; any
// other word (or NULL) is none.
VMEncryptorCryptoState VMEncryptor_ParseCryptoState(const char *word);
// Property 1: the obfuscated part; 3: the encrypted part; 0, 2 and 4 to 7:
// either part (the VM is protected at all); anything else: FALSE.
Bool VMEncryptor_CryptoStateHas(VMEncryptorCryptoState state, int property);

// A new random "AES-128" key and a list holding it with a "rawkey" locator.
// Either out may be NULL, not both (BAD_PARAM); CRYPTO_ERROR when no key can be
// made, KEYSAFE_ERROR when the list cannot; the given outs are NULL on failure.
VMEncryptorError VMEncryptor_CreateDataKey(CryptoKey **key, KeySafeUserKeyList **userKeys);

// The key of an exported key text (no password) and a list holding it. Either
// out may be NULL, not both (BAD_PARAM). CRYPTO_ERROR, the outs left as the
// caller set them, when the text does not import; KEYSAFE_ERROR, the given outs
// NULL, when the list cannot be made.
VMEncryptorError VMEncryptor_ImportKey(const char *text, CryptoKey **key,
                                       KeySafeUserKeyList **userKeys);

// Reads "<name>.key" of dict. Either out may be NULL, not both (BAD_PARAM). With
// a key, *key gets it and *userKeys a new list that holds it (a "rawkey" entry);
// without one (no entry, or a text that does not import) the outs are left as
// the caller set them and the result is SUCCESS. KEYSAFE_ERROR when the list
// cannot be made; the given outs are then NULL.
VMEncryptorError VMEncryptor_ReadKeyFile(Dictionary *dict, const char *name, CryptoKey **key,
                                         KeySafeUserKeyList **userKeys);
