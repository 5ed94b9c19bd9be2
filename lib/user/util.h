// Path and process utilities.
#pragma once

#include "lib/misc/basicTypes.h"

// New string with a leading "~" or "~user" and every "$NAME" expanded, or NULL.
char *Util_ExpandString(const char *str);
// New string naming the process's private temporary directory, or NULL.
char *Util_GetSafeTmpDir(Bool useConf);
// Writes a backtrace of the calling thread to the log; -1 for no tracking number.
void Util_Backtrace(int bugNr);
