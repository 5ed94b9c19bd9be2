// The few log lines of the base libraries (bad vectors handed to the vector
// copies, a failing kernel random source). The base floor has no log file of
// its own: a program points these lines at its log once at start-up.
#pragma once

#include <cstdarg>

#include "lib/misc/basicTypes.h"

typedef void (*MiscLogFunc)(const char *fmt, va_list args);

// NULL restores the default: the line goes to standard error.
void MiscLog_SetFunc(MiscLogFunc func);

void MiscLog_Write(const char *fmt, ...) PRINTF_DECL(1, 2);
