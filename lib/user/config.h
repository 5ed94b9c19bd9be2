// Configuration hooks: per-program lookups that the libraries call. Each lookup
// takes its default first, then the setting's name as a printf-style format.
// A program answers them through the hooks it sets at start-up
// (Config_SetHooks); without them every lookup answers as the desktop program
// does, which keeps no global configuration: getters give their defaults (a
// path, NULL), changes are dropped, Config_Write succeeds and no key is known.
#pragma once

#include <cstdarg>

#include "lib/misc/basicTypes.h"

struct CryptoKey;
struct KeySafe;

// A new heap copy (caller frees), or NULL.
char *Config_GetString(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
// A new heap string, or NULL when no path is configured.
char *Config_GetPathName(const char *defaultValue, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetBool(Bool value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetLong(int32 value, const char *fmt, ...) PRINTF_DECL(2, 3);
void Config_SetString(const char *value, const char *fmt, ...) PRINTF_DECL(2, 3);
Bool Config_Write(void);
Bool Config_GetCryptoKey(const char *name, CryptoKey **key, KeySafe **keySafe);

// A program's answers. Each hook receives the name's format and its arguments
// as the caller gave them; a NULL hook keeps the default answer above.
struct ConfigHooks {
  char *(*getString)(const char *defaultValue, const char *fmt, va_list args);
  Bool (*getBool)(Bool defaultValue, const char *fmt, va_list args);
  int32 (*getLong)(int32 defaultValue, const char *fmt, va_list args);
  char *(*getPathName)(const char *defaultValue, const char *fmt, va_list args);
  void (*setBool)(Bool value, const char *fmt, va_list args);
  void (*setLong)(int32 value, const char *fmt, va_list args);
  void (*setString)(const char *value, const char *fmt, va_list args);
  Bool (*write)(void);
  Bool (*getCryptoKey)(const char *name, CryptoKey **key, KeySafe **keySafe);
};

// Copied; NULL restores every default.
void Config_SetHooks(const ConfigHooks *hooks);
