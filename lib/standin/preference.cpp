// Preferences without files: values set in this process, else the caller's
// default. Enough for the libraries that read settings before the layers exist.
#include <map>
#include <string>
#include <strings.h>

#include "lib/misc/panic.h"
#include "lib/user/preference.h"
#include "lib/user/util.h"

namespace {

// Orders names without regard to case, so "Log.Level" and "log.level" are one entry, which keeps
// the spelling it was first stored under.
struct NoCase {
  bool operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Built on first use, so settings work even when another file's static initializer asks for them.
std::map<std::string, std::string, NoCase> &Values() {
  static std::map<std::string, std::string, NoCase> values;
  return values;
}

// The pointer leads into the map: it stays good while other names are added, but not once this
// name is erased or the map cleared.
const std::string *Find(const char *name) {
  auto it = Values().find(name);
  return it == Values().end() ? nullptr : &it->second;
}

Bool ParseBool(const std::string &v, Bool def) {
  static const char *const yes[] = {"", "true", "t", "yes", "y", "on", "1"};
  static const char *const no[] = {"false", "f", "no", "n", "off", "0"};
  for (const char *w : yes) {
    if (strcasecmp(v.c_str(), w) == 0) {
      return TRUE;
    }
  }
  for (const char *w : no) {
    if (strcasecmp(v.c_str(), w) == 0) {
      return FALSE;
    }
  }
  return def;
}

} // namespace

Bool Preference_Init(void) {
  return TRUE;
}

void Preference_Exit(void) {
  Values().clear();
}

Bool Preference_GetBool(Bool defaultValue, const char *name) {
  const std::string *v = Find(name);
  return v ? ParseBool(*v, defaultValue) : defaultValue;
}

// A stored "default", "auto" or "dontcare" gives TRISTATE_DEFAULT, not the caller's defaultValue,
// which serves only unset names. Unrecognised text such as "maybe" counts as false.
int32 Preference_GetTriState(int32 defaultValue, const char *name) {
  const std::string *v = Find(name);
  if (v == nullptr) {
    return defaultValue;
  }
  if (strcasecmp(v->c_str(), "default") == 0 || strcasecmp(v->c_str(), "auto") == 0 ||
      strcasecmp(v->c_str(), "dontcare") == 0) {
    return TRISTATE_DEFAULT;
  }
  return ParseBool(*v, FALSE) ? TRISTATE_TRUE : TRISTATE_FALSE;
}

// Base 0 reads "0x10" as 16 and "010" as 8. Text that does not start with a number gives 0, not
// the default.
int32 Preference_GetInt(int32 defaultValue, const char *name) {
  const std::string *v = Find(name);
  return v ? (int32)strtol(v->c_str(), nullptr, 0) : defaultValue;
}

char *Preference_GetString(const char *defaultValue, const char *name) {
  const std::string *v = Find(name);
  return Util_SafeStrdup(v ? v->c_str() : defaultValue);
}

// The default is expanded just like a stored value. The caller frees the result.
char *Preference_GetPathName(const char *defaultValue, const char *name) {
  char *value = Preference_GetString(defaultValue, name);
  if (value == NULL) {
    return NULL;
  }
  char *expanded = Util_ExpandString(value);
  free(value);
  return expanded;
}

void Preference_SetBool(Bool value, const char *name) {
  Values()[name] = value ? "TRUE" : "FALSE";
}

// Any negative value is stored as "DEFAULT", which Preference_GetTriState reads back as
// TRISTATE_DEFAULT.
void Preference_SetTriState(int32 value, const char *name) {
  Values()[name] = value < 0 ? "DEFAULT" : value ? "TRUE" : "FALSE";
}

void Preference_SetInt(int32 value, const char *name) {
  Values()[name] = std::to_string(value);
}

void Preference_SetString(const char *value, const char *name) {
  if (value == NULL) {
    // Erasing makes later lookups answer their own defaults again.
    Values().erase(name);
  } else {
    Values()[name] = value;
  }
}
