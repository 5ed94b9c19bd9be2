// The configuration lookups go to the program's hooks, or answer their
// defaults where the program set none.
#include "lib/user/config.h"

#include <atomic>

#include "lib/misc/panic.h"

// Forwards each configuration lookup or change to a table of function pointers held for the whole
// process. A variadic wrapper fetches the current table, tests the one pointer it needs, and
// either packs its arguments into a va_list for the hook or gives a fixed answer. The name is
// never formatted here; that is left to the hook.
static std::atomic<const ConfigHooks *> configHooks{nullptr};

void Config_SetHooks(const ConfigHooks *hooks) {
  static ConfigHooks copy;
  if (hooks == NULL) {
    configHooks.store(nullptr);
    return;
  }
  copy = *hooks;
  // Published only after the copy is filled, so the first reader to see a non-null pointer finds
  // the whole table.
  configHooks.store(&copy);
}

// The hooks the program set; every field NULL when it set none.
static const ConfigHooks &ConfigGetHooks(void) {
  // Value-initialised, so its pointers are all NULL and callers need to test only the field, not
  // the table as well.
  static const ConfigHooks none = ConfigHooks();
  const ConfigHooks *h = configHooks.load();
  return h != nullptr ? *h : none;
}

char *Config_GetString(const char *defaultValue, const char *fmt, ...) {
  const ConfigHooks &h = ConfigGetHooks();
  if (h.getString == NULL) {
    // Duplicated so that the caller can free the result whether or not a hook answered.
    return Util_SafeStrdup(defaultValue);
  }
  va_list args;
  va_start(args, fmt);
  // Kept in a local because va_end must run after the hook has used args and before the return.
  char *value = h.getString(defaultValue, fmt, args);
  va_end(args);
  return value;
}

Bool Config_GetBool(Bool defaultValue, const char *fmt, ...) {
  const ConfigHooks &h = ConfigGetHooks();
  if (h.getBool == NULL) {
    return defaultValue;
  }
  va_list args;
  va_start(args, fmt);
  Bool value = h.getBool(defaultValue, fmt, args);
  va_end(args);
  return value;
}

int32 Config_GetLong(int32 defaultValue, const char *fmt, ...) {
  const ConfigHooks &h = ConfigGetHooks();
  if (h.getLong == NULL) {
    return defaultValue;
  }
  va_list args;
  va_start(args, fmt);
  int32 value = h.getLong(defaultValue, fmt, args);
  va_end(args);
  return value;
}

char *Config_GetPathName(const char *defaultValue, const char *fmt, ...) {
  const ConfigHooks &h = ConfigGetHooks();
  if (h.getPathName == NULL) {
    // The default is ignored here, unlike in Config_GetString, so a caller that passes one must
    // still handle NULL.
    return NULL;
  }
  va_list args;
  va_start(args, fmt);
  char *value = h.getPathName(defaultValue, fmt, args);
  va_end(args);
  return value;
}

void Config_SetBool(Bool value, const char *fmt, ...) {
  const ConfigHooks &h = ConfigGetHooks();
  if (h.setBool != NULL) {
    va_list args;
    va_start(args, fmt);
    h.setBool(value, fmt, args);
    va_end(args);
  }
}

void Config_SetLong(int32 value, const char *fmt, ...) {
  const ConfigHooks &h = ConfigGetHooks();
  if (h.setLong != NULL) {
    va_list args;
    va_start(args, fmt);
    h.setLong(value, fmt, args);
    va_end(args);
  }
}

void Config_SetString(const char *value, const char *fmt, ...) {
  const ConfigHooks &h = ConfigGetHooks();
  if (h.setString != NULL) {
    va_list args;
    va_start(args, fmt);
    h.setString(value, fmt, args);
    va_end(args);
  }
}

Bool Config_Write(void) {
  const ConfigHooks &h = ConfigGetHooks();
  return h.write != NULL ? h.write() : TRUE;
}

Bool Config_GetCryptoKey(const char *name, CryptoKey **key, KeySafe **keySafe) {
  const ConfigHooks &h = ConfigGetHooks();
  // Without a hook, *key and *keySafe are left unwritten, so check the result before reading them.
  return h.getCryptoKey != NULL ? h.getCryptoKey(name, key, keySafe) : FALSE;
}
