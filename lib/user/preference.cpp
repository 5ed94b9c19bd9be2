// Settings reads and changes go to the store the program handed over, or answer
// their defaults while there is none.
#include "lib/user/preference.h"

#include <atomic>
#include <cstdlib>

#include "lib/misc/panic.h"
#include "lib/user/util.h"

// Atomic, so a thread reading a setting while the store is being replaced sees either the old
// pointer or the new one. Only the pointer is kept, not a copy of the table.
static std::atomic<const PreferenceStore *> preferenceStore{nullptr};

void Preference_SetStore(const PreferenceStore *store) {
  preferenceStore.store(store);
}

const PreferenceStore *Preference_GetStore(void) {
  return preferenceStore.load();
}

// Gives a path default the expansion a path getter promises even without a store: with
// HOME=/home/a, "~/x" becomes "/home/a/x". The result is the caller's to free, and NULL when the
// default is NULL or cannot be expanded.
static char *PreferenceExpandDefault(const char *defaultValue) {
  return defaultValue != NULL ? Util_ExpandString(defaultValue) : NULL;
}

Bool Preference_GetBool(Bool defaultValue, const char *name) {
  // The pointer is loaded once, so the null test and the call use the same store even if another
  // thread changes it in between. The other getters and the setters follow the same pattern.
  const PreferenceStore *s = Preference_GetStore();
  return s != nullptr ? s->getBool(defaultValue, name) : defaultValue;
}

int32 Preference_GetTriState(int32 defaultValue, const char *name) {
  const PreferenceStore *s = Preference_GetStore();
  return s != nullptr ? s->getTriState(defaultValue, name) : defaultValue;
}

int32 Preference_GetInt(int32 defaultValue, const char *name) {
  const PreferenceStore *s = Preference_GetStore();
  return s != nullptr ? s->getInt(defaultValue, name) : defaultValue;
}

// Without a store the default is duplicated rather than returned itself, because callers free the
// result.
char *Preference_GetString(const char *defaultValue, const char *name) {
  const PreferenceStore *s = Preference_GetStore();
  return s != nullptr ? s->getString(defaultValue, name) : Util_SafeStrdup(defaultValue);
}

char *Preference_GetPathName(const char *defaultValue, const char *name) {
  const PreferenceStore *s = Preference_GetStore();
  return s != nullptr ? s->getPathName(defaultValue, name) : PreferenceExpandDefault(defaultValue);
}

char *Preference_GetHostPathName(const char *defaultValue, const char *name) {
  const PreferenceStore *s = Preference_GetStore();
  return s != nullptr ? s->getHostPathName(defaultValue, name)
                      : PreferenceExpandDefault(defaultValue);
}

// A value set while there is no store is not remembered, so a store installed later does not
// receive it.
void Preference_SetBool(Bool value, const char *name) {
  const PreferenceStore *s = Preference_GetStore();
  if (s != nullptr) {
    s->setBool(value, name);
  }
}

void Preference_SetTriState(int32 value, const char *name) {
  const PreferenceStore *s = Preference_GetStore();
  if (s != nullptr) {
    s->setTriState(value, name);
  }
}

void Preference_SetInt(int32 value, const char *name) {
  const PreferenceStore *s = Preference_GetStore();
  if (s != nullptr) {
    s->setInt(value, name);
  }
}

void Preference_SetString(const char *value, const char *name) {
  const PreferenceStore *s = Preference_GetStore();
  if (s != nullptr) {
    s->setString(value, name);
  }
}
