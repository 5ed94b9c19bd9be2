// Links to the web pages that explain a problem, by topic id.
#pragma once

#include "lib/misc/basicTypes.h"

void InfoLink_SetParam(const char *param, const char *value);
void InfoLink_ClearParams(void);
// New string (caller frees), or NULL for an unknown topic.
char *InfoLink_GetUrl(int topic, Bool withParams);

// The table of topics in its order: how many rows, and row index's id and
// name (FALSE past its end).
int InfoLink_GetTopicCount(void);
Bool InfoLink_GetTopic(int index, int *id, const char **name);
