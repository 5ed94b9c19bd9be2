// The disk database store: a singly linked list that keeps the order in which
// keys were first set, newest first, so that a descriptor written back lists its
// "ddb." lines in a predictable order.
#include "lib/disklib/ddb.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// Begins every log line of this store; each use joins it to the format string that follows at
// compile time.
#define DDB_LOG "DISKLIB-DDB   :"

// Zeroed memory is already a valid empty store, because an empty list is just a NULL head.
DDB *DDB_New(void) {
  return static_cast<DDB *>(Util_SafeCalloc(1, sizeof(DDB)));
}

void DDB_Free(DDB *ddb) {
  if (ddb == NULL) {
    return;
  }
  DDBEntry *e = ddb->head;
  while (e != NULL) {
    // The link is read before the entry that holds it is freed.
    DDBEntry *next = e->next;
    free(e->key);
    free(e->value);
    free(e);
    e = next;
  }
  free(ddb);
}

// A known key keeps its place in the list and only its value changes; a new key goes in at the
// head, which is what keeps the order newest first. The key and value are copied, so the caller
// keeps its own strings.
void DDB_Set(DDB *ddb, const char *key, const char *value) {
  for (DDBEntry *e = ddb->head; e != NULL; e = e->next) {
    if (strcmp(e->key, key) == 0) {
      if (strcmp(e->value, value) != 0) {
        Log(DDB_LOG " \"%s\" = \"%s\" (was \"%s\")\n", key, value, e->value);
      }
      // The copy is made before the old value is freed, so value may point into the very entry
      // being changed.
      char *copy = Util_SafeStrdup(value);
      free(e->value);
      e->value = copy;
      return;
    }
  }
  DDBEntry *e = static_cast<DDBEntry *>(Util_SafeMalloc(sizeof *e));
  e->key = Util_SafeStrdup(key);
  e->value = Util_SafeStrdup(value);
  e->next = ddb->head;
  ddb->head = e;
}

void DDB_SetFormat(DDB *ddb, const char *key, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *value = Str_AllocVFormat(NULL, fmt, args);
  va_end(args);
  if (value == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  DDB_Set(ddb, key, value);
  // DDB_Set stored its own copy, so the formatted text ends here.
  free(value);
}

char *DDB_Get(const DDB *ddb, const char *key) {
  for (const DDBEntry *e = ddb->head; e != NULL; e = e->next) {
    if (strcmp(e->key, key) == 0) {
      return Util_SafeStrdup(e->value);
    }
  }
  return NULL;
}

Bool DDB_GetInt(const DDB *ddb, const char *key, int *value) {
  char *text = DDB_Get(ddb, key);
  if (text == NULL) {
    return FALSE;
  }
  // Leading digits are enough: "12abc" gives 12 and TRUE. "abc" gives FALSE and leaves *value as
  // the caller set it.
  Bool ok = sscanf(text, "%d", value) == 1;
  free(text);
  return ok;
}

char **DDB_GetKeys(const DDB *ddb) {
  size_t n = 0;
  for (const DDBEntry *e = ddb->head; e != NULL; e = e->next) {
    n++;
  }
  // One slot more than there are keys: the zeroed last slot is the terminating NULL, so an empty
  // store yields an array holding just NULL.
  char **keys = static_cast<char **>(Util_SafeCalloc(n + 1, sizeof(char *)));
  size_t i = 0;
  for (const DDBEntry *e = ddb->head; e != NULL; e = e->next) {
    keys[i++] = Util_SafeStrdup(e->key);
  }
  return keys;
}

void DDB_Dump(const DDB *ddb) {
  for (const DDBEntry *e = ddb->head; e != NULL; e = e->next) {
    Log(DDB_LOG " %20s = '%s'\n", e->key, e->value);
  }
}
