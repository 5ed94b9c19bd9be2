// Tokens and integers out of strings. The cursor is an index into the string that
// each call advances; tokens are new strings the caller frees.
#pragma once

#include "lib/misc/basicTypes.h"

char *StrUtil_GetNextToken(unsigned int *index, const char *str, const char *delimiters);
int32 StrUtil_GetNextIntToken(Bool *valid, unsigned int *index, const char *str,
                              const char *delimiters);
int32 StrUtil_StrToInt(Bool *valid, const char *str);
