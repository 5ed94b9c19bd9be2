// Seam of the preference layers for their tests: the host defaults file
// (layer 3, which also names libdir) instead of "/etc/qorvex/config". The user's
// files follow HOME.
#pragma once

// Takes effect at the next Preference_Init; NULL restores the system's file.
void PreferenceInt_SetHostFile(const char *path);
