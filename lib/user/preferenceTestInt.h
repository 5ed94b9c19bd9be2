// Settings for tests of the code below the preference layers: a store in
// memory that a test installs for its own run and takes away again.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

#include "lib/misc/panic.h"
#include "lib/user/preference.h"
#include "lib/user/util.h"

namespace prefTest {

struct NoCase {
  bool operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

inline std::map<std::string, std::string, NoCase> &Values() {
  static std::map<std::string, std::string, NoCase> values;
  return values;
}

inline const char *Find(const char *name) {
  auto it = Values().find(name);
  return it != Values().end() ? it->second.c_str() : nullptr;
}

// Values are kept as the preference files write them: "TRUE", "FALSE",
// "DEFAULT" and decimal numbers.
inline bool BoolWord(const char *v, Bool *b) {
  if (strcasecmp(v, "TRUE") == 0 || strcasecmp(v, "yes") == 0 || strcmp(v, "1") == 0) {
    *b = TRUE;
  } else if (strcasecmp(v, "FALSE") == 0 || strcasecmp(v, "no") == 0 || strcmp(v, "0") == 0) {
    *b = FALSE;
  } else {
    return false;
  }
  return true;
}
inline Bool GetBool(Bool def, const char *name) {
  const char *v = Find(name);
  Bool b;
  return v != nullptr && BoolWord(v, &b) ? b : def;
}
inline int32 GetTriState(int32 def, const char *name) {
  const char *v = Find(name);
  Bool b;
  if (v == nullptr) {
    return def;
  }
  if (BoolWord(v, &b)) {
    return b ? TRISTATE_TRUE : TRISTATE_FALSE;
  }
  return strcasecmp(v, "DEFAULT") == 0 ? TRISTATE_DEFAULT : TRISTATE_FALSE;
}
inline int32 GetInt(int32 def, const char *name) {
  const char *v = Find(name);
  return v == nullptr ? def : (int32)strtol(v, nullptr, 10);
}
inline char *GetString(const char *def, const char *name) {
  const char *v = Find(name);
  return Util_SafeStrdup(v != nullptr ? v : def);
}
inline char *GetPathName(const char *def, const char *name) {
  const char *v = Find(name);
  v = v != nullptr ? v : def;
  return v != nullptr ? Util_ExpandString(v) : nullptr;
}
inline void SetBool(Bool value, const char *name) {
  Values()[name] = value ? "TRUE" : "FALSE";
}
inline void SetInt(int32 value, const char *name) {
  Values()[name] = std::to_string(value);
}
inline void SetTriState(int32 value, const char *name) {
  Values()[name] = value == TRISTATE_DEFAULT ? "DEFAULT" : value ? "TRUE" : "FALSE";
}
inline void SetString(const char *value, const char *name) {
  if (value == nullptr) {
    Values().erase(name);
  } else {
    Values()[name] = value;
  }
}

inline const PreferenceStore *Store() {
  static const PreferenceStore store = {GetBool,     GetTriState, GetInt,  GetString,
                                        GetPathName, GetPathName, SetBool, SetTriState,
                                        SetInt,      SetString};
  return &store;
}

// Installs the store in memory, empty, for the life of the object, and puts the
// one installed before back afterwards.
class ScopedStore {
 public:
  ScopedStore() : previous_(Preference_GetStore()) {
    Values().clear();
    Preference_SetStore(Store());
  }
  ~ScopedStore() {
    Values().clear();
    Preference_SetStore(previous_);
  }
  ScopedStore(const ScopedStore &) = delete;
  ScopedStore &operator=(const ScopedStore &) = delete;
  // Forgets every value.
  void Clear() { Values().clear(); }

 private:
  const PreferenceStore *previous_;
};

} // namespace prefTest
