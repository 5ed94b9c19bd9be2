// Configuration hooks: per-program lookups that the libraries call. Each program
// supplies its own answers; every lookup takes its default first, then the
// setting's name as a printf-style format.
#pragma once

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
