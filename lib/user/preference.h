// Settings, read through five preference layers with a default at every call.
// Getters take the default first, then the name; setters the value, then the
// name. Lookup order:
//   0  libdir + "/settings"        fixed settings, above the user
//   1  "~/.qorvex/preferences"     the user's preferences; the only layer written
//   2  "~/.qorvex/config"          the user's defaults
//   3  "/etc/qorvex/config"        the host's defaults ("/etc/qorvex-console/config"
//                                  in console mode); gives "libdir"
//   4  libdir + "/config"          the site's defaults
// libdir is layer 3's "libdir", by default "/usr/lib/qorvex". Every change goes
// to layer 1 and is saved by a periodic check on the poll loop (and at exit);
// the same check picks up changes other processes wrote to the file. The check
// needs the program's poll loop (lib/user/poll.h) installed before
// Preference_Init; without one only Preference_Exit saves.
//
// The state has no lock: preferences are used from the poll loop's thread.
// Values set before initialisation are kept in memory, answered by the getters
// and carried into layer 1 by Preference_Init.
#pragma once

#include "lib/misc/basicTypes.h"

struct KeySafeUserKeyList;

// Allocate the state before Preference_Init: without the periodic check (the
// caller saves through Preference_Exit), or in console mode.
Bool Preference_Alloc(void);
Bool Preference_AllocConsole(void);
Bool Preference_Init(void);
// userKeys (copied; may be NULL) unlock encrypted layer files.
Bool Preference_InitWithKey(const KeySafeUserKeyList *userKeys);
// Saves layer 1 when it changed, stops the check and frees everything.
void Preference_Exit(void);

Bool Preference_GetBool(Bool defaultValue, const char *name);
int32 Preference_GetTriState(int32 defaultValue, const char *name);
int32 Preference_GetInt(int32 defaultValue, const char *name);
// New strings (caller frees); NULL for a NULL value. The path forms expand "~"
// and "$VAR" in the value (or the default); the host form reads layer 3 only.
char *Preference_GetString(const char *defaultValue, const char *name);
char *Preference_GetPathName(const char *defaultValue, const char *name);
char *Preference_GetHostPathName(const char *defaultValue, const char *name);

void Preference_SetBool(Bool value, const char *name);
void Preference_SetTriState(int32 value, const char *name);
void Preference_SetInt(int32 value, const char *name);
// A NULL value removes the user's setting of the name.
void Preference_SetString(const char *value, const char *name);

// Every "hint." setting of the user back to TRUE.
void Preference_ResetHints(void);
// Counts changes: sets, hint resets and loads of the user file.
int Preference_GetGeneration(void);
void Preference_Log(void);
// Forgets pending changes and checks again in a second.
void Preference_RestartCheck(void);
