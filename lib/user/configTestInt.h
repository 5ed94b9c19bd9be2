// For tests of code that reads the configuration: the configuration hooks
// answered from a table of name = value texts while the object lives, as a
// program's configuration would answer them ("TRUE"/"FALSE" and numbers for the
// typed getters); names not in the table get the caller's default. The hooks
// come back to their defaults with its end. Header-only.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

#include "lib/user/config.h"

namespace qtest {

class ScopedConfig {
 public:
  ScopedConfig() {
    Current() = this;
    ConfigHooks hooks = {};
    hooks.getString = GetString;
    hooks.getBool = GetBool;
    hooks.getLong = GetLong;
    Config_SetHooks(&hooks);
  }
  ~ScopedConfig() {
    Config_SetHooks(nullptr);
    Current() = nullptr;
  }
  ScopedConfig(const ScopedConfig &) = delete;
  ScopedConfig &operator=(const ScopedConfig &) = delete;

  void Set(const std::string &name, const std::string &value) { values_[name] = value; }
  void Clear(const std::string &name) { values_.erase(name); }

 private:
  static ScopedConfig *&Current() {
    static ScopedConfig *current = nullptr;
    return current;
  }
  // The value of the formatted name, or nullptr.
  static const std::string *Find(const char *fmt, va_list args) {
    char name[256];
    vsnprintf(name, sizeof name, fmt, args);
    auto &values = Current()->values_;
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
  static char *GetString(const char *defaultValue, const char *fmt, va_list args) {
    const std::string *v = Find(fmt, args);
    const char *s = v != nullptr ? v->c_str() : defaultValue;
    return s != nullptr ? strdup(s) : nullptr;
  }
  static Bool GetBool(Bool defaultValue, const char *fmt, va_list args) {
    const std::string *v = Find(fmt, args);
    if (v == nullptr) {
      return defaultValue;
    }
    return strcasecmp(v->c_str(), "TRUE") == 0 || *v == "1" ? TRUE : FALSE;
  }
  static int32 GetLong(int32 defaultValue, const char *fmt, va_list args) {
    const std::string *v = Find(fmt, args);
    return v != nullptr ? (int32)strtol(v->c_str(), nullptr, 0) : defaultValue;
  }

  std::map<std::string, std::string> values_;
};

} // namespace qtest
