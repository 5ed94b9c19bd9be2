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

// Reads "<name>.key" of dict. Either out may be NULL, not both (BAD_PARAM). With
// a key, *key gets it and *userKeys a new list that holds it (a "rawkey" entry);
// without one (no entry, or a text that does not import) the outs are left as
// the caller set them and the result is SUCCESS. KEYSAFE_ERROR when the list
// cannot be made; the given outs are then NULL.
VMEncryptorError VMEncryptor_ReadKeyFile(Dictionary *dict, const char *name, CryptoKey **key,
                                         KeySafeUserKeyList **userKeys);
