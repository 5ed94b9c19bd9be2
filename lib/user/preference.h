// Settings by name, each read with a default at every call: getters take the
// default first, then the name; setters the value, then the name.
//
// Every floor reads settings through these calls, but the settings themselves
// (the preference layers and their files, lib/preference) sit above most of
// the code that reads them. The program therefore hands the layers' store over
// once at start-up (Preference_SetStore); until it does, every getter answers
// its default (the path forms expand it) and every setter is dropped.
#pragma once

#include "lib/misc/basicTypes.h"

Bool Preference_GetBool(Bool defaultValue, const char *name);
int32 Preference_GetTriState(int32 defaultValue, const char *name);
int32 Preference_GetInt(int32 defaultValue, const char *name);
// New strings (caller frees); NULL for a NULL value. The path forms expand "~"
// and "$VAR" in the value (or the default); the host form reads the host's
// defaults only.
char *Preference_GetString(const char *defaultValue, const char *name);
char *Preference_GetPathName(const char *defaultValue, const char *name);
char *Preference_GetHostPathName(const char *defaultValue, const char *name);

void Preference_SetBool(Bool value, const char *name);
void Preference_SetTriState(int32 value, const char *name);
void Preference_SetInt(int32 value, const char *name);
// A NULL value removes the user's setting of the name.
void Preference_SetString(const char *value, const char *name);

// The store behind the calls above, one operation per call.
struct PreferenceStore {
  Bool (*getBool)(Bool defaultValue, const char *name);
  int32 (*getTriState)(int32 defaultValue, const char *name);
  int32 (*getInt)(int32 defaultValue, const char *name);
  char *(*getString)(const char *defaultValue, const char *name);
  char *(*getPathName)(const char *defaultValue, const char *name);
  char *(*getHostPathName)(const char *defaultValue, const char *name);
  void (*setBool)(Bool value, const char *name);
  void (*setTriState)(int32 value, const char *name);
  void (*setInt)(int32 value, const char *name);
  void (*setString)(const char *value, const char *name);
};

// The store must stay valid while the process runs; NULL restores the default.
void Preference_SetStore(const PreferenceStore *store);
// The store handed over last, or NULL.
const PreferenceStore *Preference_GetStore(void);
