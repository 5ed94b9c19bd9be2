// The five preference layers behind the settings calls of lib/user/preference.h.
// Lookups take the first layer that defines a name; lookup order:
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
// A program hands Preference_LayerStore() to Preference_SetStore at start-up,
// before anything reads or changes a setting.
//
// The state has no lock: preferences are used from the poll loop's thread.
// Values set before initialisation are kept in memory, answered by the getters
// and carried into layer 1 by Preference_Init.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/user/preference.h"

struct KeySafeUserKeyList;

// The layers as the store of the settings calls.
const PreferenceStore *Preference_LayerStore(void);

// Allocate the state before Preference_Init: without the periodic check (the
// caller saves through Preference_Exit), or in console mode.
Bool Preference_Alloc(void);
Bool Preference_AllocConsole(void);
Bool Preference_Init(void);
// userKeys (copied; may be NULL) unlock encrypted layer files.
Bool Preference_InitWithKey(const KeySafeUserKeyList *userKeys);
// Saves layer 1 when it changed, stops the check and frees everything.
void Preference_Exit(void);

// Every "hint." setting of the user back to TRUE.
void Preference_ResetHints(void);
// Counts changes: sets, hint resets and loads of the user file.
int Preference_GetGeneration(void);
void Preference_Log(void);
// Forgets pending changes and checks again in a second.
void Preference_RestartCheck(void);
