// Shared by the locator files: the locator pass phrase setting and the context.
#pragma once

#include "lib/keyLocator/keyLocator.h"
#include "lib/sync/syncMutex.h"

// The setting that holds the pass phrase wrapping every key that leaves the
// process in a cache export or a "rawkey" locator text. Both ends of such an
// exchange need the same value. Never logged.
#define KEYLOCATOR_PASSPHRASE_SETTING "crypto.locatorPassPhrase"
#define KEYLOCATOR_PASSPHRASE_DEFAULT "{2E9B5D13-6C0A-4F7E-9D21-3A5C0E8F6B72}"

// A new string; free it with Util_ZeroFreeString.
char *KeyLocatorPassPhrase(void);

struct KeyLocatorCacheEntry {
  CircList links;
  char *uniqueId;
  CryptoKey *key;
};

struct KeyLocatorCtx {
  SyncMutex mutex;
  Bool locked; // set while the mutex is held
  KeyLocatorPromptFn fn;
  void *data;
  Bool cacheEnabled;
  uint32 numEntries;
  CircList cache; // newest first
};
