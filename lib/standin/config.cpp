// Configuration hooks with the desktop program's answers: it keeps no global
// configuration, so every lookup answers its default and every store is dropped.
#include "lib/misc/panic.h"
#include "lib/user/config.h"

char *Config_GetString(const char *defaultValue, const char *, ...) {
  return Util_SafeStrdup(defaultValue);
}

Bool Config_GetBool(Bool defaultValue, const char *, ...) {
  return defaultValue;
}

int32 Config_GetLong(int32 defaultValue, const char *, ...) {
  return defaultValue;
}

char *Config_GetPathName(const char *, const char *, ...) {
  return NULL;
}

void Config_SetBool(Bool, const char *, ...) {}

void Config_SetLong(int32, const char *, ...) {}

void Config_SetString(const char *, const char *, ...) {}

Bool Config_Write(void) {
  return TRUE;
}

Bool Config_GetCryptoKey(const char *, CryptoKey **, KeySafe **) {
  return FALSE;
}
