// The obfuscation key of the platform: the key that a key locator of the role
// "obfuscation" stands for. This platform supplies none, so such a key safe
// stays closed. Keys handed out are the caller's (CryptoKey_Release).
#pragma once

#include "lib/misc/basicTypes.h"

struct CryptoKey;

// A new random "AES-128" key; FALSE with *key NULL when none can be made.
Bool ObfusKey_GenerateKey(CryptoKey **key);
// The platform's key of selector (0: the obfuscation role); FALSE with *key NULL
// when the platform has none, which is always the case here.
Bool ObfusKey_GetKey(int selector, CryptoKey **key);
