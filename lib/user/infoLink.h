// Links to the web pages that explain a problem, by topic id.
#pragma once

#include "lib/misc/basicTypes.h"

void InfoLink_SetParam(const char *param, const char *value);
void InfoLink_ClearParams(void);
// New string (caller frees), or NULL for an unknown topic.
char *InfoLink_GetUrl(int topic, Bool withParams);
