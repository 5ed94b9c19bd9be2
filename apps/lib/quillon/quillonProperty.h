// Handle properties: clients read and change objects through numbered
// properties. Each handle type has a constant table of descriptor rows; a row
// says what type a value has and where it lives: a key in the handle's object
// file (read and written at once), a path in the configuration database (read
// below the handle's node, written only through a working copy's open command),
// code of the type, or nowhere (ids that only property lists carry).
//
// Property lists take every id; their value types come from the table list,
// searched in a fixed order, the first row found winning.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "lib/misc/basicTypes.h"

struct QuillonHandleRecord;

// Where a value lives.
enum {
  QUILLON_STORAGE_FILE = 0,
  QUILLON_STORAGE_VMDB = 1,
  QUILLON_STORAGE_OP = 2,
  QUILLON_STORAGE_NONE = 3,
};

// Row flags.
enum {
  QUILLON_PROPFLAG_READ_ONLY = 1, // a write gives 6002
};

// The ids the library's own code names.
enum {
  QUILLON_PROP_JOB_ERROR = 63000,
  QUILLON_PROP_JOB_HANDLE = 63001,
  QUILLON_PROP_JOB_ERROR_TEXT = 63002,
  QUILLON_PROP_JOB_FOUND_VM_PATH = 63006,
  QUILLON_PROP_JOB_OPENED_HANDLE = 63009,
  QUILLON_PROP_VM_URL = 60000,
  QUILLON_PROP_VM_NUM_CPUS = 60001,
  QUILLON_PROP_VM_TYPE = 60002,
  QUILLON_PROP_VM_CONFIG_PATH = 60003,
  QUILLON_PROP_VM_NAME = 60008,
};

// One descriptor row; a table ends with a row whose id is 0.
struct QuillonPropertyDesc {
  int32 id;
  int32 type;    // QUILLON_PROPTYPE_*
  int32 storage; // QUILLON_STORAGE_*
  uint32 flags;  // QUILLON_PROPFLAG_*
  // File: the key below the handle's node; database: the path read, relative
  // to the handle's node; otherwise a label (or none).
  const char *path;
  // Database rows of handles outside the device tree: where a working copy's
  // command takes the value, relative to its command node; none: not writable.
  const char *setPath;
  // Given back (result 0) when an object-file read finds no value.
  const char *defaultString;
  int32 defaultInt;
  Bool defaultBool;
  // Strings written to and read from the database pass through these maps
  // ("[key=value][key=value]..."): the write map turns the client's word into
  // the word the VM's configuration holds, the read map turns it back.
  const char *writeMap;
  const char *readMap;
};

// The table of a handle type, or none.
const QuillonPropertyDesc *QuillonProperty_GetTypeTable(int32 type);
// The table of a device kind's backing of one type, or none when the kind has
// no backing of that type.
const QuillonPropertyDesc *QuillonProperty_GetBackingTable(int32 kind, int32 backingType);
// The first row of the id in the table list, or none.
const QuillonPropertyDesc *QuillonProperty_FindInTableList(int32 id);

// (handle, id, out..., ..., 0): the out arguments by the row's type, as for
// property lists. 1000 for an invalid handle, 6000 for an id without row, or
// the first read's error (reading stops there; outs are cleared first).
QuillonErrorCode QuillonHandle_GetProperties(QuillonHandle handle, ...);
// (handle, id, value..., ..., 0): values by the row's type, as for property
// lists (but a blob's bytes are copied). Each set that succeeds raises event 1.
// On a property list the first entry of each id is replaced.
QuillonErrorCode QuillonHandle_SetProperties(QuillonHandle handle, ...);
// A string property made absolute: a value without "/" is joined to the
// folder of the handle's object file. 3 without out or for an invalid handle.
QuillonErrorCode QuillonHandle_GetPathProperty(QuillonHandle handle, int32 id, char **out);

// --- For the modules that own handle types ------------------------------------

const QuillonPropertyDesc *QuillonHandle_GetPropertyDesc(QuillonHandleRecord *rec, int32 id);
// 0 and no row for a property list; 6000 without table or row; 2001 when a
// wanted type (not 0) differs.
QuillonErrorCode QuillonHandle_FindPropertyDesc(QuillonHandleRecord *rec, int32 id,
                                                int32 wantedType, const QuillonPropertyDesc **row);

// Typed reads: each takes the handle's lock and clears its outs first.
QuillonErrorCode QuillonHandle_GetStringProperty(QuillonHandleRecord *rec, int32 id, char **out);
QuillonErrorCode QuillonHandle_GetIntProperty(QuillonHandleRecord *rec, int32 id, int32 *out);
QuillonErrorCode QuillonHandle_GetBoolProperty(QuillonHandleRecord *rec, int32 id, Bool *out);
QuillonErrorCode QuillonHandle_GetHandleProperty(QuillonHandleRecord *rec, int32 id,
                                                 QuillonHandle *out);
QuillonErrorCode QuillonHandle_GetInt64Property(QuillonHandleRecord *rec, int32 id, int64 *out);
QuillonErrorCode QuillonHandle_GetBlobProperty(QuillonHandleRecord *rec, int32 id, int32 *size,
                                               uint8 **out);

// Typed writes, with the handle's lock held; desc may be null for a property
// list.
QuillonErrorCode QuillonHandle_SetStringProperty(QuillonHandleRecord *rec,
                                                 const QuillonPropertyDesc *desc, int32 id,
                                                 const char *value);
QuillonErrorCode QuillonHandle_SetIntProperty(QuillonHandleRecord *rec,
                                              const QuillonPropertyDesc *desc, int32 id,
                                              int32 value);
QuillonErrorCode QuillonHandle_SetBoolProperty(QuillonHandleRecord *rec,
                                               const QuillonPropertyDesc *desc, int32 id,
                                               Bool value);
QuillonErrorCode QuillonHandle_SetHandleProperty(QuillonHandleRecord *rec,
                                                 const QuillonPropertyDesc *desc, int32 id,
                                                 QuillonHandle value);
QuillonErrorCode QuillonHandle_SetInt64Property(QuillonHandleRecord *rec,
                                                const QuillonPropertyDesc *desc, int32 id,
                                                int64 value);
QuillonErrorCode QuillonHandle_SetBlobProperty(QuillonHandleRecord *rec,
                                               const QuillonPropertyDesc *desc, int32 id,
                                               int32 size, const uint8 *data);

// One value of any type.
struct QuillonPropertyValue {
  int32 type;
  int32 i;
  const char *s;
  Bool b;
  QuillonHandle h;
  int64 i64;
  int32 blobSize;
  const uint8 *blobData;
};
// Sets the value by the row's type (1 for a type outside 1-6) and, with notify
// and success, raises event 1 on the handle.
QuillonErrorCode QuillonHandle_SetPropertyValue(QuillonHandleRecord *rec,
                                                const QuillonPropertyDesc *desc,
                                                const QuillonPropertyValue *value, Bool notify);

// value through map: a new string, the mapped word or a copy of value.
QuillonErrorCode QuillonProperty_MapValue(const char *value, const char *map, char **out);

// A new property list with every row of the record's table but its handles.
QuillonErrorCode QuillonHandle_GetPropertyList(QuillonHandleRecord *rec, QuillonHandle *out);
// Copies every row of the destination's table but handles from the source.
QuillonErrorCode QuillonHandle_CopyProperties(QuillonHandleRecord *source,
                                              QuillonHandleRecord *destination);
