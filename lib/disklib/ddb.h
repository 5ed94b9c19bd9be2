// The disk database of a descriptor: string keys and values, newest key first.
// Keys compare byte-exactly ("adapterType" and "adaptertype" are two keys).
#pragma once

#include "lib/misc/basicTypes.h"

struct DDBEntry {
  char *key;
  char *value;
  DDBEntry *next;
};

struct DDB {
  DDBEntry *head;
};

DDB *DDB_New(void);
void DDB_Free(DDB *ddb); // NULL is fine
void DDB_Set(DDB *ddb, const char *key, const char *value);
void DDB_SetFormat(DDB *ddb, const char *key, const char *fmt, ...) PRINTF_DECL(3, 4);
// A new copy of the value, or NULL when the key is absent.
char *DDB_Get(const DDB *ddb, const char *key);
Bool DDB_GetInt(const DDB *ddb, const char *key, int *value);
// A new NULL-terminated array of new key copies, newest first.
char **DDB_GetKeys(const DDB *ddb);
void DDB_Dump(const DDB *ddb);
