// Property lists: the entry list, its typed accessors, the variable-argument
// calls on list handles and the byte form.
#include "apps/lib/quillon/quillonPropertyList.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "lib/misc/panic.h"

// Keeps a property list as a singly linked chain of typed entries in which one id may occur
// several times. Code that holds the list works on it through typed accessors built on one search.
// Clients that hold a handle use variable-argument calls, where the descriptor row of an id
// decides what is pulled from the arguments. A packed byte form carries entries out of a list and
// back into one, each record led by 12 bytes: id, type and data length. The entry functions take
// no lock; the handle calls hold the record's lock around them.
#define QUILLON_RECORD_HEADER 12

// --- Entries -----------------------------------------------------------------------

QuillonPropertyList *QuillonPropertyList_New(void) {
  // Zeroed memory is already a valid empty list, with head and tail both null.
  return static_cast<QuillonPropertyList *>(Util_SafeCalloc(1, sizeof(QuillonPropertyList)));
}

// Frees what the value owns and resets the field, but not the entry itself. Integers, booleans and
// 64-bit integers own nothing, so they fall to the default.
static void QuillonPropertyListFreeValue(QuillonPropertyEntry *e) {
  switch (e->type) {
  case QUILLON_PROPTYPE_STRING:
    free(e->value.s);
    e->value.s = NULL;
    break;
  case QUILLON_PROPTYPE_HANDLE:
    QuillonHandle_Release(e->value.h);
    e->value.h = 0;
    break;
  case QUILLON_PROPTYPE_BLOB:
    free(e->value.blob.data);
    e->value.blob.data = NULL;
    e->value.blob.size = 0;
    break;
  default:
    break;
  }
}

void QuillonPropertyList_FreeEntries(QuillonPropertyList *list) {
  QuillonPropertyEntry *e = list->head;
  // The list is emptied before any value is freed, so whatever runs while a handle is being
  // released finds an empty list and not half-freed entries.
  list->head = list->tail = NULL;
  while (e != NULL) {
    QuillonPropertyEntry *next = e->next;
    QuillonPropertyListFreeValue(e);
    free(e);
    e = next;
  }
}

// Frees the list structure as well as its entries, so the pointer is dead afterwards.
// QuillonPropertyList_FreeEntries, in contrast, leaves an empty list that can be filled again.
void QuillonPropertyList_FreeData(void *list) {
  QuillonPropertyList *l = static_cast<QuillonPropertyList *>(list);
  QuillonPropertyList_FreeEntries(l);
  free(l);
}

// Adds at the tail without looking for the id, so duplicates are possible and keep their order.
// The entry starts zeroed, which lets the setters free or release the old value without asking
// whether one was ever set. The list keeps ownership of the entry given through out.
QuillonErrorCode QuillonPropertyList_Append(QuillonPropertyList *list, QuillonPropertyId id,
                                            int32 type, QuillonPropertyEntry **out) {
  QuillonPropertyEntry *e =
      static_cast<QuillonPropertyEntry *>(Util_SafeCalloc(1, sizeof(QuillonPropertyEntry)));
  e->id = id;
  e->type = type;
  if (list->tail != NULL) {
    list->tail->next = e;
  } else {
    list->head = e;
  }
  list->tail = e;
  if (out != NULL) {
    *out = e;
  }
  return QUILLON_OK;
}

// Finds the index-th entry of an id, counting from 0 in list order. With ids 5, 7, 5, index 1 of
// id 5 is the third entry. The count goes by id alone, so an entry of another type still takes up
// an index.
QuillonErrorCode QuillonPropertyList_Find(QuillonPropertyList *list, QuillonPropertyId id,
                                          int32 type, int32 index, Bool create,
                                          QuillonPropertyEntry **out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = NULL;
  int32 seen = 0;
  for (QuillonPropertyEntry *e = list != NULL ? list->head : NULL; e != NULL; e = e->next) {
    // The counter moves only when the id matches, because the right side of && is not evaluated
    // otherwise.
    if (e->id == id && seen++ == index) {
      *out = e;
      // On a type mismatch the entry is still given in out, and nothing is created, so callers
      // must check the result before they use the value as their type.
      return type != QUILLON_PROPTYPE_ANY && e->type != type ? QUILLON_TYPE_MISMATCH : QUILLON_OK;
    }
  }
  // The new entry goes to the end whatever index was asked for: index 3 on an empty list makes
  // what is then index 0. The callers here that create pass index 0.
  if (create && list != NULL) {
    return QuillonPropertyList_Append(list, id, type, out);
  }
  return QUILLON_UNRECOGNIZED_PROPERTY;
}

// Each comparison adds 0 or 1. A null list counts as empty.
int32 QuillonPropertyList_CountId(QuillonPropertyList *list, QuillonPropertyId id) {
  int32 count = 0;
  for (QuillonPropertyEntry *e = list != NULL ? list->head : NULL; e != NULL; e = e->next) {
    count += e->id == id;
  }
  return count;
}

// Moves the entries of one id to the end of another list without copying, so ownership of their
// values moves too. Order is kept: taking id 5 out of 5, 7, 5 leaves 7 in from and adds both 5s to
// to. The two lists must be different ones, since from is still being walked while to's tail is
// linked.
void QuillonPropertyList_MoveEntries(QuillonPropertyList *from, QuillonPropertyId id,
                                     QuillonPropertyList *to) {
  // p points at the link that leads to the current entry, so unlinking the head needs no special
  // case.
  QuillonPropertyEntry **p = &from->head;
  QuillonPropertyEntry *last = NULL;
  while (*p != NULL) {
    QuillonPropertyEntry *e = *p;
    if (e->id != id) {
      // Remembers the last entry that stays. After an unlink p is left in place, as its link
      // already leads to the next entry.
      last = e;
      p = &e->next;
      continue;
    }
    *p = e->next;
    e->next = NULL;
    if (to->tail != NULL) {
      to->tail->next = e;
    } else {
      to->head = e;
    }
    to->tail = e;
  }
  // The old tail may have been moved away. If nothing stayed, last is still null and matches the
  // null head.
  from->tail = last;
}

// --- Typed accessors ---------------------------------------------------------------

// The entry a set addresses: index 0 of the id, made when missing.
static QuillonErrorCode QuillonPropertyListForSet(QuillonPropertyList *list, QuillonPropertyId id,
                                                  int32 type, QuillonPropertyEntry **e) {
  if (list == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // An existing entry of another type makes the set fail with QUILLON_TYPE_MISMATCH and stay
  // unchanged. The changed mark is set here, before the caller stores its value; entries made by
  // appending or by reading the byte form do not get it on those paths.
  QuillonErrorCode err = QuillonPropertyList_Find(list, id, type, 0, TRUE, e);
  if (err == QUILLON_OK) {
    (*e)->changed = TRUE;
  }
  return err;
}

// Gives a duplicate that the caller must free, so the text outlives later changes to the entry. On
// failure out is left as it was.
QuillonErrorCode QuillonPropertyList_GetString(QuillonPropertyList *list, QuillonPropertyId id,
                                               int32 index, char **out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyList_Find(list, id, QUILLON_PROPTYPE_STRING, index, FALSE,
                                                  &e);
  if (err == QUILLON_OK) {
    *out = Util_SafeStrdup(e->value.s);
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_SetString(QuillonPropertyList *list, QuillonPropertyId id,
                                               const char *value) {
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyListForSet(list, id, QUILLON_PROPTYPE_STRING, &e);
  if (err == QUILLON_OK) {
    // Copied before the old string is freed, so value may point at the entry's own string.
    char *copy = Util_SafeStrdup(value);
    free(e->value.s);
    e->value.s = copy;
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_GetInt(QuillonPropertyList *list, QuillonPropertyId id,
                                            int32 index, int32 *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyList_Find(list, id, QUILLON_PROPTYPE_INT, index, FALSE, &e);
  if (err == QUILLON_OK) {
    *out = e->value.i;
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_SetInt(QuillonPropertyList *list, QuillonPropertyId id,
                                            int32 value) {
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyListForSet(list, id, QUILLON_PROPTYPE_INT, &e);
  if (err == QUILLON_OK) {
    e->value.i = value;
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_GetBool(QuillonPropertyList *list, QuillonPropertyId id,
                                             int32 index, Bool *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyList_Find(list, id, QUILLON_PROPTYPE_BOOL, index, FALSE,
                                                  &e);
  if (err == QUILLON_OK) {
    *out = e->value.b;
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_SetBool(QuillonPropertyList *list, QuillonPropertyId id,
                                             Bool value) {
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyListForSet(list, id, QUILLON_PROPTYPE_BOOL, &e);
  if (err == QUILLON_OK) {
    e->value.b = value;
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_GetHandle(QuillonPropertyList *list, QuillonPropertyId id,
                                               int32 index, QuillonHandle *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyList_Find(list, id, QUILLON_PROPTYPE_HANDLE, index, FALSE,
                                                  &e);
  if (err == QUILLON_OK) {
    // The reference is taken for the caller, who has to release it; the list keeps its own.
    QuillonHandle_AddRef(e->value.h);
    *out = e->value.h;
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_SetHandle(QuillonPropertyList *list, QuillonPropertyId id,
                                               QuillonHandle value) {
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyListForSet(list, id, QUILLON_PROPTYPE_HANDLE, &e);
  if (err == QUILLON_OK) {
    // The new reference is taken before the old one is dropped. If both are the same handle, the
    // reverse order could drop its last reference before it is taken again.
    QuillonHandle_AddRef(value);
    QuillonHandle_Release(e->value.h);
    e->value.h = value;
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_GetInt64(QuillonPropertyList *list, QuillonPropertyId id,
                                              int32 index, int64 *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyList_Find(list, id, QUILLON_PROPTYPE_INT64, index, FALSE,
                                                  &e);
  if (err == QUILLON_OK) {
    *out = e->value.i64;
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_SetInt64(QuillonPropertyList *list, QuillonPropertyId id,
                                              int64 value) {
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyListForSet(list, id, QUILLON_PROPTYPE_INT64, &e);
  if (err == QUILLON_OK) {
    e->value.i64 = value;
  }
  return err;
}

QuillonErrorCode QuillonPropertyList_GetBlob(QuillonPropertyList *list, QuillonPropertyId id,
                                             int32 index, int32 *size, uint8 **out) {
  if (size == NULL || out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyList_Find(list, id, QUILLON_PROPTYPE_BLOB, index, FALSE,
                                                  &e);
  if (err != QUILLON_OK) {
    return err;
  }
  // Covers an entry whose size was stored without data as well as an empty one, so a size above 0
  // always comes with a buffer. That buffer is a copy the caller must free.
  if (e->value.blob.size < 1 || e->value.blob.data == NULL) {
    *size = 0;
    *out = NULL;
    return QUILLON_OK;
  }
  *out = static_cast<uint8 *>(Util_SafeMalloc(e->value.blob.size));
  memcpy(*out, e->value.blob.data, e->value.blob.size);
  *size = e->value.blob.size;
  return QUILLON_OK;
}

QuillonErrorCode QuillonPropertyList_SetBlob(QuillonPropertyList *list, QuillonPropertyId id,
                                             int32 size, const uint8 *data) {
  QuillonPropertyEntry *e;
  QuillonErrorCode err = QuillonPropertyListForSet(list, id, QUILLON_PROPTYPE_BLOB, &e);
  if (err != QUILLON_OK) {
    return err;
  }
  free(e->value.blob.data);
  e->value.blob.data = NULL;
  // The size is stored as given, even when data is null or size is below 1, so code that reads a
  // blob has to check both fields before copying.
  e->value.blob.size = size;
  if (data != NULL && size > 0) {
    e->value.blob.data = static_cast<uint8 *>(Util_SafeMalloc(size));
    memcpy(e->value.blob.data, data, size);
  }
  return QUILLON_OK;
}

// --- Handle level --------------------------------------------------------------------

QuillonErrorCode QuillonPropertyList_Create(QuillonHandle *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle id = 0;
  // The record is allocated first, so that running out of handles leaves no entry list to free.
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_PROPERTY_LIST, NULL, NULL, &id);
  if (rec == NULL) {
    return QUILLON_TOO_MANY_HANDLES;
  }
  rec->privateData = QuillonPropertyList_New();
  *out = id;
  return QUILLON_OK;
}

// The list handle's record and entry list, or null.
static QuillonHandleRecord *QuillonPropertyListLookup(QuillonHandle handle,
                                                      QuillonPropertyList **list) {
  void *data = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_HANDLETYPE_PROPERTY_LIST, &data);
  *list = static_cast<QuillonPropertyList *>(data);
  return rec;
}

QuillonErrorCode QuillonPropertyList_Clear(QuillonHandle handle) {
  QuillonPropertyList *list;
  QuillonHandleRecord *rec = QuillonPropertyListLookup(handle, &list);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // The handle stays valid and its list can be filled again; only the entries go.
  QuillonHandle_Lock(rec);
  QuillonPropertyList_FreeEntries(list);
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

// Stores one entry into the caller's variables by the row's type.
static QuillonErrorCode QuillonPropertyListStore(const QuillonPropertyEntry *e, int32 type,
                                                 va_list *args) {
  // Pulls exactly the out pointers that the type calls for, one for most types and two for a blob.
  // Strings and blobs are given as copies to free, handles with a reference to release.
  switch (type) {
  case QUILLON_PROPTYPE_INT:
    *va_arg(*args, int32 *) = e->value.i;
    return QUILLON_OK;
  case QUILLON_PROPTYPE_STRING:
    *va_arg(*args, char **) = Util_SafeStrdup(e->value.s);
    return QUILLON_OK;
  case QUILLON_PROPTYPE_BOOL:
    *va_arg(*args, Bool *) = e->value.b;
    return QUILLON_OK;
  case QUILLON_PROPTYPE_HANDLE:
    QuillonHandle_AddRef(e->value.h);
    *va_arg(*args, QuillonHandle *) = e->value.h;
    return QUILLON_OK;
  case QUILLON_PROPTYPE_INT64:
    *va_arg(*args, int64 *) = e->value.i64;
    return QUILLON_OK;
  case QUILLON_PROPTYPE_BLOB: {
    int32 *size = va_arg(*args, int32 *);
    uint8 **data = va_arg(*args, uint8 **);
    *size = e->value.blob.size;
    *data = NULL;
    if (e->value.blob.size >= 1 && e->value.blob.data != NULL) {
      *data = static_cast<uint8 *>(Util_SafeMalloc(e->value.blob.size));
      memcpy(*data, e->value.blob.data, e->value.blob.size);
    } else {
      *size = 0;
    }
    return QUILLON_OK;
  }
  default:
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
}

// Skips the outs of a row whose entry is missing.
static void QuillonPropertyListSkipOuts(int32 type, va_list *args) {
  (void)va_arg(*args, void *);
  if (type == QUILLON_PROPTYPE_BLOB) {
    (void)va_arg(*args, void *);
  }
}

// Shared loop of the two get calls. It reads an id, an index if indexed, and then the out
// pointers, until an id below 1. The argument list is passed by pointer so that what the helpers
// consume stays consumed here.
static QuillonErrorCode QuillonPropertyListVGet(QuillonHandle handle, Bool indexed, va_list *args) {
  QuillonPropertyList *list;
  QuillonHandleRecord *rec = QuillonPropertyListLookup(handle, &list);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode err = QUILLON_OK;
  QuillonHandle_Lock(rec);
  for (;;) {
    QuillonPropertyId id = va_arg(*args, int);
    if (id < 1) {
      break;
    }
    int32 index = indexed ? va_arg(*args, int) : 0;
    // The row tells how many out pointers follow and of what kind. Without it the rest of the
    // arguments cannot be parsed, so reading stops; values stored before that point stay with the
    // caller.
    const QuillonPropertyDesc *row = QuillonProperty_FindInTableList(id);
    if (row == NULL) {
      err = QUILLON_UNRECOGNIZED_PROPERTY;
      break;
    }
    QuillonPropertyEntry *e;
    // An entry of another type than its row would be read as the wrong value.
    err = QuillonPropertyList_Find(list, id, row->type, index, FALSE, &e);
    // In a plain get a missing entry is no error: its variables stay untouched and the next id is
    // read, so callers should initialise them. In an indexed get it ends the call with an error,
    // which lets a caller step the index up until nothing is found.
    if (err == QUILLON_UNRECOGNIZED_PROPERTY && !indexed) {
      err = QUILLON_OK;
      QuillonPropertyListSkipOuts(row->type, args);
      continue;
    }
    if (err != QUILLON_OK) {
      break;
    }
    err = QuillonPropertyListStore(e, row->type, args);
    if (err != QUILLON_OK) {
      break;
    }
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonPropertyList_GetProperties(QuillonHandle list, ...) {
  va_list args;
  va_start(args, list);
  QuillonErrorCode err = QuillonPropertyListVGet(list, FALSE, &args);
  va_end(args);
  return err;
}

// Arguments come as id, index, out pointers, closed by a 0 id. For an integer property, (id, 1,
// &value, 0) reads the second entry of that id. The reserved argument is not read.
QuillonErrorCode QuillonPropertyList_GetIndexedProperties(QuillonHandle list, int32 reserved, ...) {
  va_list args;
  va_start(args, reserved);
  QuillonErrorCode err = QuillonPropertyListVGet(list, TRUE, &args);
  va_end(args);
  return err;
}

// Adds one entry per id and value pair until an id below 1. On an unknown id it stops, and the
// entries added before it remain. An invalid handle gives QUILLON_INVALID_HANDLE here, while the
// get calls answer QUILLON_INVALID_ARG.
static QuillonErrorCode QuillonPropertyListVSet(QuillonHandle handle, va_list *args) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_HANDLETYPE_PROPERTY_LIST, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_HANDLE;
  }
  QuillonErrorCode err = QUILLON_OK;
  QuillonHandle_Lock(rec);
  QuillonPropertyList *list = static_cast<QuillonPropertyList *>(rec->privateData);
  if (list == NULL) {
    QuillonHandle_Unlock(rec);
    return QUILLON_INVALID_ARG;
  }
  for (;;) {
    QuillonPropertyId id = va_arg(*args, int);
    if (id < 1) {
      break;
    }
    const QuillonPropertyDesc *row = QuillonProperty_FindInTableList(id);
    // Checked before appending, so that an id without a usable type leaves no empty entry and the
    // switch below can take its default to be a blob.
    if (row == NULL || row->type < QUILLON_PROPTYPE_INT || row->type > QUILLON_PROPTYPE_BLOB) {
      err = QUILLON_UNRECOGNIZED_PROPERTY;
      break;
    }
    QuillonPropertyEntry *e;
    // Existing entries are not replaced. Setting an integer id to 1 and then to 2 in one call
    // leaves two entries, and a plain get then returns 1.
    QuillonPropertyList_Append(list, id, row->type, &e);
    switch (row->type) {
    case QUILLON_PROPTYPE_INT:
      e->value.i = va_arg(*args, int);
      break;
    case QUILLON_PROPTYPE_STRING:
      e->value.s = Util_SafeStrdup(va_arg(*args, const char *));
      break;
    case QUILLON_PROPTYPE_BOOL:
      // Only the low byte counts: 2 becomes true, 0x100 becomes false.
      e->value.b = (va_arg(*args, int) & 0xFF) != 0;
      break;
    case QUILLON_PROPTYPE_HANDLE:
      e->value.h = va_arg(*args, int);
      // The list takes a reference of its own, so the caller still has to release the one it
      // holds.
      QuillonHandle_AddRef(e->value.h);
      break;
    case QUILLON_PROPTYPE_INT64:
      e->value.i64 = va_arg(*args, int64);
      break;
    default: // blob: the buffer is adopted
      // The data pointer comes before the size here, whereas the get calls take the size pointer
      // first. After adoption the list frees the buffer with free, so it must come from malloc and
      // the caller must not free it.
      e->value.blob.data = va_arg(*args, uint8 *);
      e->value.blob.size = va_arg(*args, int);
      break;
    }
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonPropertyList_SetProperties(QuillonHandle list, ...) {
  va_list args;
  va_start(args, list);
  QuillonErrorCode err = QuillonPropertyListVSet(list, &args);
  va_end(args);
  return err;
}

// If an id is refused, out still holds the new list with the entries added so far, and the caller
// has to release it.
QuillonErrorCode QuillonPropertyList_CreateWithProperties(QuillonHandle *out, ...) {
  QuillonErrorCode err = QuillonPropertyList_Create(out);
  if (err != QUILLON_OK) {
    return err;
  }
  va_list args;
  va_start(args, out);
  err = QuillonPropertyListVSet(*out, &args);
  va_end(args);
  return err;
}

// --- The byte form -------------------------------------------------------------------

static void QuillonPropertyListPut32(uint8 *p, uint32 v) {
  // Copied bytewise because records are packed and p may be unaligned: a string record for "ab" is
  // 12 + 3 = 15 bytes, so the next one starts at offset 15. The bytes are in the machine's own
  // order.
  memcpy(p, &v, 4);
}

static uint32 QuillonPropertyListGet32(const uint8 *p) {
  uint32 v;
  memcpy(&v, p, 4);
  return v;
}

// The data length of an entry in the byte form; -1 for a handle.
static int64 QuillonPropertyListDataLength(const QuillonPropertyEntry *e) {
  switch (e->type) {
  case QUILLON_PROPTYPE_INT:
    return 4;
  case QUILLON_PROPTYPE_STRING:
    // The terminating NUL is counted, so "ab" takes 3 bytes and a null string takes 1.
    return (e->value.s != NULL ? (int64)strlen(e->value.s) : 0) + 1;
  case QUILLON_PROPTYPE_BOOL:
    return 1;
  case QUILLON_PROPTYPE_INT64:
    return 8;
  case QUILLON_PROPTYPE_BLOB:
    return e->value.blob.data != NULL && e->value.blob.size > 0 ? e->value.blob.size : 0;
  default:
    return -1;
  }
}

// Works in two passes under one lock: the first adds up the size, the second writes. Both must
// skip the same entries and use the same lengths, or the writes would not fit the allocation. The
// caller frees the buffer.
QuillonErrorCode QuillonPropertyList_Serialize(QuillonHandleRecord *rec, Bool changedOnly,
                                               int32 *size, uint8 **buffer) {
  if (size == NULL || buffer == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *size = 0;
  *buffer = NULL;
  if (rec == NULL || rec->type != QUILLON_HANDLETYPE_PROPERTY_LIST) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  QuillonPropertyList *list = static_cast<QuillonPropertyList *>(rec->privateData);
  QuillonErrorCode err = list != NULL ? QUILLON_OK : QUILLON_INVALID_ARG;
  int64 total = 0;
  for (QuillonPropertyEntry *e = list != NULL ? list->head : NULL; e != NULL; e = e->next) {
    // Skipped before its length is asked for, so an unchanged handle entry does not make a
    // changed-only call fail.
    if (changedOnly && !e->changed) {
      continue;
    }
    int64 length = QuillonPropertyListDataLength(e);
    // One selected handle fails the whole call rather than being left out silently.
    if (length < 0) {
      err = QUILLON_INVALID_ARG;
      break;
    }
    // Summed in 64 bits, so that a total beyond the 32-bit size field is noticed below instead of
    // wrapping.
    total += QUILLON_RECORD_HEADER + length;
  }
  if (err == QUILLON_OK && total > INT32_MAX) {
    err = QUILLON_INVALID_ARG; // the size field cannot say it
  }
  // With nothing to write the result is QUILLON_OK with size 0 and a null buffer.
  if (err != QUILLON_OK || total == 0) {
    QuillonHandle_Unlock(rec);
    return err;
  }
  uint8 *out = static_cast<uint8 *>(Util_SafeCalloc(1, total));
  uint8 *p = out;
  for (QuillonPropertyEntry *e = list->head; e != NULL; e = e->next) {
    if (changedOnly && !e->changed) {
      continue;
    }
    uint32 length = (uint32)QuillonPropertyListDataLength(e);
    QuillonPropertyListPut32(p, (uint32)e->id);
    QuillonPropertyListPut32(p + 4, (uint32)e->type);
    QuillonPropertyListPut32(p + 8, length);
    uint8 *data = p + QUILLON_RECORD_HEADER;
    switch (e->type) {
    case QUILLON_PROPTYPE_INT:
      QuillonPropertyListPut32(data, (uint32)e->value.i);
      break;
    case QUILLON_PROPTYPE_STRING:
      // For a null string the one byte is already 0 from the zeroed allocation, so it reads back
      // as an empty string.
      if (e->value.s != NULL) {
        memcpy(data, e->value.s, length); // with its NUL
      }
      break;
    case QUILLON_PROPTYPE_BOOL:
      data[0] = e->value.b ? 1 : 0;
      break;
    case QUILLON_PROPTYPE_INT64:
      // The low half goes first: 0x100000002 is written as 2 and then 1. The reading side joins
      // the halves in the same order.
      QuillonPropertyListPut32(data, (uint32)(uint64)e->value.i64);
      QuillonPropertyListPut32(data + 4, (uint32)((uint64)e->value.i64 >> 32));
      break;
    default: // blob
      if (length > 0) {
        memcpy(data, e->value.blob.data, length);
      }
      break;
    }
    p = data + length;
  }
  QuillonHandle_Unlock(rec);
  *size = (int32)total;
  *buffer = out;
  return QUILLON_OK;
}

// One record's data into its entry; 3 when the data does not hold its value.
static QuillonErrorCode QuillonPropertyListReadValue(QuillonPropertyList *list,
                                                     QuillonPropertyId id, int32 type,
                                                     const uint8 *data, uint32 length) {
  QuillonPropertyEntry *e;
  // Takes index 0 of the id, so a later record with the same id and type overwrites the earlier
  // value, and one with another type fails with QUILLON_TYPE_MISMATCH.
  QuillonErrorCode err = QuillonPropertyList_Find(list, id, type, 0, TRUE, &e);
  if (err != QUILLON_OK) {
    return err;
  }
  switch (type) {
  case QUILLON_PROPTYPE_INT:
    // Only too little data is refused. In a longer record the bytes after the value are ignored,
    // and the caller still steps over the full length.
    if (length < 4) {
      return QUILLON_INVALID_ARG;
    }
    e->value.i = (int32)QuillonPropertyListGet32(data);
    return QUILLON_OK;
  case QUILLON_PROPTYPE_BOOL:
    if (length < 1) {
      return QUILLON_INVALID_ARG;
    }
    e->value.b = data[0] != 0;
    return QUILLON_OK;
  case QUILLON_PROPTYPE_INT64:
    if (length < 8) {
      return QUILLON_INVALID_ARG;
    }
    // The shift binds tighter than the or, so only the second half moves up. Each half is widened
    // first, as shifting a 32-bit value by 32 is undefined.
    e->value.i64 = (int64)((uint64)QuillonPropertyListGet32(data) |
                           (uint64)QuillonPropertyListGet32(data + 4) << 32);
    return QUILLON_OK;
  case QUILLON_PROPTYPE_STRING: {
    // The text ends inside its own record, or it is no string.
    if (length == 0 || memchr(data, '\0', length) == NULL) {
      return QUILLON_INVALID_ARG;
    }
    // The copy ends at the first NUL; later bytes of the record are dropped.
    char *copy = Util_SafeStrdup(reinterpret_cast<const char *>(data));
    free(e->value.s);
    e->value.s = copy;
    return QUILLON_OK;
  }
  default: { // blob
    uint8 *copy = NULL;
    if (length > 0) {
      copy = static_cast<uint8 *>(Util_SafeMalloc(length));
      memcpy(copy, data, length);
    }
    free(e->value.blob.data);
    e->value.blob.data = copy;
    // The cast cannot turn negative, because the caller has checked length against a buffer whose
    // size is an int32.
    e->value.blob.size = (int32)length;
    return QUILLON_OK;
  }
  }
}

// Merges the records into whatever the list already holds: a known id gets its first entry
// overwritten, a new one is appended. Entries that no record names stay as they are.
QuillonErrorCode QuillonPropertyList_Deserialize(QuillonHandleRecord *rec, const uint8 *buffer,
                                                 int32 size) {
  if (rec == NULL || rec->type != QUILLON_HANDLETYPE_PROPERTY_LIST || buffer == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  QuillonPropertyList *list = static_cast<QuillonPropertyList *>(rec->privateData);
  if (list == NULL) {
    QuillonHandle_Unlock(rec);
    return QUILLON_INVALID_ARG;
  }
  QuillonErrorCode err = QUILLON_OK;
  // Keeps the first header read inside the buffer; the loop condition does the same for the later
  // ones.
  if (size >= QUILLON_RECORD_HEADER + 1) {
    int64 offset = 0;
    do {
      const uint8 *p = buffer + offset;
      QuillonPropertyId id = (QuillonPropertyId)QuillonPropertyListGet32(p);
      int32 type = (int32)QuillonPropertyListGet32(p + 4);
      uint32 length = QuillonPropertyListGet32(p + 8);
      // Compared in 64 bits by subtracting from what is left, so a huge length cannot wrap round.
      // With size 15 at offset 0, a length of 3 fits and 4 is refused.
      if ((int64)length > size - offset - QUILLON_RECORD_HEADER) {
        err = QUILLON_INVALID_ARG; // runs past the buffer
      } else if (type < QUILLON_PROPTYPE_INT || type > QUILLON_PROPTYPE_BLOB ||
                 type == QUILLON_PROPTYPE_HANDLE) {
        err = QUILLON_INVALID_ARG;
      } else {
        err = QuillonPropertyListReadValue(list, id, type, p + QUILLON_RECORD_HEADER, length);
      }
      if (err != QUILLON_OK) {
        // A bad record empties the list completely, including entries it held before this call, so
        // no partly read state is left behind.
        QuillonPropertyList_FreeEntries(list);
        break;
      }
      offset += QUILLON_RECORD_HEADER + (int64)length;
    } while (offset + QUILLON_RECORD_HEADER < size);
  }
  QuillonHandle_Unlock(rec);
  return err;
}
