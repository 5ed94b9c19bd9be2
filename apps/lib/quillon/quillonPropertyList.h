// Property lists: typed values keyed by property id, in the order they were
// added, an id possibly several times (the n-th entry of an id has index n).
// A list is a handle of type 10; every job result and every set of inputs of an
// operation is one, and the VM message layer fills them with a question's
// properties. The entry list itself (QuillonPropertyList) also stands alone as
// the storage of a job's results.
//
// The byte form (Serialize, Deserialize) is a run of records without header,
// integers in host order (little-endian):
//   id 4 | type 4 | length 4 | data (length bytes)
// with data an int32 (4), a string and its NUL (length + 1), a byte (bool), an
// int64 (8, low word first) or the bytes of a blob. Handles cannot be written.
//
// Strings and blobs handed out are new copies: free() them. Entry-level calls
// take no lock: the caller holds the lock of the handle that owns the list.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

struct QuillonHandleRecord;

typedef int32 QuillonPropertyId;

// Value types.
enum {
  QUILLON_PROPTYPE_ANY = 0, // in lookups: any type
  QUILLON_PROPTYPE_INT = 1,
  QUILLON_PROPTYPE_STRING = 2,
  QUILLON_PROPTYPE_BOOL = 3,
  QUILLON_PROPTYPE_HANDLE = 4,
  QUILLON_PROPTYPE_INT64 = 5,
  QUILLON_PROPTYPE_BLOB = 6,
};

struct QuillonPropertyEntry {
  QuillonPropertyId id;
  int32 type;
  union {
    int32 i;
    char *s; // owned, or null
    Bool b;
    QuillonHandle h; // the list holds one reference
    int64 i64;
    struct {
      uint8 *data; // owned, or null
      int32 size;
    } blob;
  } value;
  Bool changed; // FALSE when made, TRUE after every typed set
  QuillonPropertyEntry *next;
};

struct QuillonPropertyList {
  QuillonPropertyEntry *head;
  QuillonPropertyEntry *tail;
};

// --- Handle level --------------------------------------------------------------

// 3 without out, 1002 when no handle is free.
QuillonErrorCode QuillonPropertyList_Create(QuillonHandle *out);
QuillonErrorCode QuillonPropertyList_Clear(QuillonHandle list);
// (list, id, out..., id, out..., 0). The out arguments follow the id's row in
// the property tables: int32 *; char ** (a new copy); Bool *; QuillonHandle *
// (a new reference); int64 *; a blob as int32 *size then uint8 **data (a new
// copy, none when the size is below 1). An id without entry leaves its outs as
// they were; an id without row ends the call with 6000; an entry of another
// type than its row with 2001.
QuillonErrorCode QuillonPropertyList_GetProperties(QuillonHandle list, ...);
// (list, reserved, id, index, out..., ..., 0): the index-th entry of each id;
// a missing one ends the call with its error.
QuillonErrorCode QuillonPropertyList_GetIndexedProperties(QuillonHandle list, int32 reserved, ...);
// (list, id, value..., ..., 0): one new entry per id, even when the id has one.
// Values by the row's type: int32; const char * (copied); Bool; QuillonHandle
// (a reference is taken); int64; a blob as uint8 *data then int32 size, the
// buffer (malloc) adopted by the list. 1000 for a handle that is no list.
QuillonErrorCode QuillonPropertyList_SetProperties(QuillonHandle list, ...);
// Creates, then sets; *out holds the list even when a value fails.
QuillonErrorCode QuillonPropertyList_CreateWithProperties(QuillonHandle *out, ...);

// The list's entries in the byte form (only the changed ones with changedOnly):
// 3 for no list or a list that holds a handle (*size 0, *buffer none); an
// empty list gives size 0 and no buffer. The buffer is the caller's.
QuillonErrorCode QuillonPropertyList_Serialize(QuillonHandleRecord *rec, Bool changedOnly,
                                               int32 *size, uint8 **buffer);
// Reads records into the list, each setting the first entry of its id. Fewer
// than 13 bytes do nothing. A record that runs past the buffer or its own
// length, a string without its NUL inside its record, a handle or an unknown
// type empties the list and gives 3; an id held with another type empties it
// and gives 2001.
QuillonErrorCode QuillonPropertyList_Deserialize(QuillonHandleRecord *rec, const uint8 *buffer,
                                                 int32 size);

// --- Entry level ---------------------------------------------------------------

QuillonPropertyList *QuillonPropertyList_New(void);
// Frees every entry (their strings and blobs, releasing their handles).
void QuillonPropertyList_FreeEntries(QuillonPropertyList *list);
// The type's destroy operation: the entries and the list.
void QuillonPropertyList_FreeData(void *list);

// The index-th entry of the id: 3 without out; 2001 when a type is given and
// differs (*out is still the entry); 6000 without match, unless create appends
// a new entry of (id, type).
QuillonErrorCode QuillonPropertyList_Find(QuillonPropertyList *list, QuillonPropertyId id,
                                          int32 type, int32 index, Bool create,
                                          QuillonPropertyEntry **out);
QuillonErrorCode QuillonPropertyList_Append(QuillonPropertyList *list, QuillonPropertyId id,
                                            int32 type, QuillonPropertyEntry **out);

// Gets: 3 without out, 6000 without entry, 2001 for another type. Sets address
// index 0, make the entry when missing, refuse another type with 2001 and
// mark the entry changed.
QuillonErrorCode QuillonPropertyList_GetString(QuillonPropertyList *list, QuillonPropertyId id,
                                               int32 index, char **out);
QuillonErrorCode QuillonPropertyList_SetString(QuillonPropertyList *list, QuillonPropertyId id,
                                               const char *value);
QuillonErrorCode QuillonPropertyList_GetInt(QuillonPropertyList *list, QuillonPropertyId id,
                                            int32 index, int32 *out);
QuillonErrorCode QuillonPropertyList_SetInt(QuillonPropertyList *list, QuillonPropertyId id,
                                            int32 value);
QuillonErrorCode QuillonPropertyList_GetBool(QuillonPropertyList *list, QuillonPropertyId id,
                                             int32 index, Bool *out);
QuillonErrorCode QuillonPropertyList_SetBool(QuillonPropertyList *list, QuillonPropertyId id,
                                             Bool value);
// A new reference for the caller.
QuillonErrorCode QuillonPropertyList_GetHandle(QuillonPropertyList *list, QuillonPropertyId id,
                                               int32 index, QuillonHandle *out);
QuillonErrorCode QuillonPropertyList_SetHandle(QuillonPropertyList *list, QuillonPropertyId id,
                                               QuillonHandle value);
QuillonErrorCode QuillonPropertyList_GetInt64(QuillonPropertyList *list, QuillonPropertyId id,
                                              int32 index, int64 *out);
QuillonErrorCode QuillonPropertyList_SetInt64(QuillonPropertyList *list, QuillonPropertyId id,
                                              int64 value);
// Size 0 and no buffer when the entry's size is below 1 or it has no bytes.
QuillonErrorCode QuillonPropertyList_GetBlob(QuillonPropertyList *list, QuillonPropertyId id,
                                             int32 index, int32 *size, uint8 **out);
// Keeps size; copies the bytes only when data is given and size is above 0.
QuillonErrorCode QuillonPropertyList_SetBlob(QuillonPropertyList *list, QuillonPropertyId id,
                                             int32 size, const uint8 *data);

int32 QuillonPropertyList_CountId(QuillonPropertyList *list, QuillonPropertyId id);
// Moves every entry of the id, in order, to the end of the other list.
void QuillonPropertyList_MoveEntries(QuillonPropertyList *from, QuillonPropertyId id,
                                     QuillonPropertyList *to);
