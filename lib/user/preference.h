// Settings, read through the preference layers with a default at every call.
// Getters take the default first, then the name; setters the value, then the name.
#pragma once

#include "lib/misc/basicTypes.h"

Bool Preference_Init(void);
void Preference_Exit(void);

Bool Preference_GetBool(Bool defaultValue, const char *name);
int32 Preference_GetTriState(int32 defaultValue, const char *name);
int32 Preference_GetInt(int32 defaultValue, const char *name);
// New strings (caller frees); NULL for a NULL value.
char *Preference_GetString(const char *defaultValue, const char *name);
char *Preference_GetPathName(const char *defaultValue, const char *name);

void Preference_SetBool(Bool value, const char *name);
void Preference_SetTriState(int32 value, const char *name);
void Preference_SetInt(int32 value, const char *name);
void Preference_SetString(const char *value, const char *name);
