// How a property read and a property write travel: to the list of a property
// list, the object file, the configuration database or the type's own code,
// by the descriptor row. Blobs live as Base64 text in files and the database.
#include "apps/lib/quillon/quillonProperty.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps/lib/quillon/quillonBackingInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "lib/misc/base64.h"
#include "lib/misc/panic.h"
#include "lib/vmdb/vmdb.h"

// The longest text a database read takes.
#define QUILLON_VMDB_TEXT 2048

// One value read, before it is handed out.
struct QuillonPropertyOut {
  // A read fills the member of the type asked for, though an integer from the object file fills i,
  // b and i64 at once. The others keep these zeros, so QuillonPropertyDropOut can run over the
  // whole struct whatever was read. s and blob are heap memory that passes to the caller on
  // success.
  int32 i = 0;
  char *s = NULL;
  Bool b = FALSE;
  QuillonHandle h = 0;
  int64 i64 = 0;
  int32 blobSize = 0;
  uint8 *blob = NULL;
};

// --- Rows --------------------------------------------------------------------------

const QuillonPropertyDesc *QuillonHandle_GetPropertyDesc(QuillonHandleRecord *rec, int32 id) {
  // A property list is not described by a table on its record, so the id is looked up through
  // QuillonProperty_FindInTableList. That row tells the variable-argument calls which type of
  // argument follows.
  if (rec->type == QUILLON_HANDLETYPE_PROPERTY_LIST) {
    return QuillonProperty_FindInTableList(id);
  }
  // A row with id 0 ends the table, and a null table counts as empty. The first row with the id
  // wins.
  for (const QuillonPropertyDesc *row = rec->propertyTable; row != NULL && row->id != 0; row++) {
    if (row->id == id) {
      return row;
    }
  }
  return NULL;
}

// For a property list this succeeds with *row still null, since a list takes ids without a row of
// its own. Callers must therefore test the record's type before they use the row.
QuillonErrorCode QuillonHandle_FindPropertyDesc(QuillonHandleRecord *rec, int32 id,
                                                int32 wantedType, const QuillonPropertyDesc **row) {
  *row = NULL;
  if (rec->type == QUILLON_HANDLETYPE_PROPERTY_LIST) {
    return QUILLON_OK;
  }
  const QuillonPropertyDesc *found = QuillonHandle_GetPropertyDesc(rec, id);
  // An id without a row and a row of another type give different errors. QUILLON_PROPTYPE_ANY
  // skips the type check.
  if (found == NULL) {
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
  if (wantedType != QUILLON_PROPTYPE_ANY && found->type != wantedType) {
    return QUILLON_TYPE_MISMATCH;
  }
  *row = found;
  return QUILLON_OK;
}

// --- Value maps --------------------------------------------------------------------

QuillonErrorCode QuillonProperty_MapValue(const char *value, const char *map, char **out) {
  // A map is a run of groups, "[key=mapped]". With "[on=1][off=0]" the value "OFF" gives "0", as
  // keys match without regard to case, and "auto" comes back unchanged. The result is a new string
  // that the caller frees.
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = NULL;
  // No value is not an error: *out stays null, and QuillonPropertyWriteVmdb later writes that as
  // an empty string.
  if (value == NULL) {
    return QUILLON_OK;
  }
  size_t length = strlen(value);
  // For "OFF" the first key has length 2 and is passed over, the search goes on from its "=" to
  // the next "[", and there the length 3 and the letters match. A null map skips the loop, so the
  // value is copied as it is.
  for (const char *p = map != NULL ? strchr(map, '[') : NULL; p != NULL; p = strchr(p, '[')) {
    const char *key = p + 1;
    size_t keyLength = strcspn(key, "=]");
    const char *sep = key + keyLength;
    // The lengths are compared first because strncasecmp looks at no more than length characters:
    // without this, "on" would also match a key "only". An empty value matches a group with an
    // empty key, such as "[=none]".
    if (keyLength == length && strncasecmp(key, value, length) == 0) {
      if (*sep != '=') {
        break; // a group without "=": the value stays
      }
      const char *mapped = sep + 1;
      *out = Util_SafeStrndup(mapped, strcspn(mapped, "]"));
      return QUILLON_OK;
    }
    // p has to leave the "[" just handled, or strchr would find the same group for ever. When the
    // map ends inside a key, the search resumes one character on.
    p = *sep != '\0' ? sep : key;
  }
  *out = Util_SafeStrdup(value);
  return QUILLON_OK;
}

// --- Blobs as text -----------------------------------------------------------------

static QuillonErrorCode QuillonPropertyDecodeBlob(const char *text, QuillonPropertyOut *out) {
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // enough: 8 characters give up to 6 bytes and get 9. The extra byte keeps the request above zero
  // for an empty text.
  size_t length = strlen(text);
  uint8 *buf = static_cast<uint8 *>(Util_SafeMalloc(length + 1));
  size_t decoded = 0;
  if (!Base64_Decode(text, buf, length + 1, &decoded)) {
    // On failure the buffer goes here and out is left as it was, so nothing half decoded can reach
    // a caller.
    free(buf);
    return QUILLON_FAIL;
  }
  out->blob = buf;
  out->blobSize = (int32)decoded;
  return QUILLON_OK;
}

// The Base64 text of a blob to be written; 3 for bad arguments, 1 without text.
static QuillonErrorCode QuillonPropertyEncodeBlob(const QuillonPropertyValue *v, char **text) {
  *text = NULL;
  // Null data is refused even with size 0, while a size of 0 with a data pointer goes on to the
  // encoder. *text is set to null before this check because the callers free it whatever the
  // result.
  if (v->blobSize < 0 || v->blobData == NULL) {
    return QUILLON_INVALID_ARG;
  }
  if (!Base64_EncodeAlloc(v->blobData, (size_t)v->blobSize, text)) {
    return QUILLON_FAIL;
  }
  return QUILLON_OK;
}

// --- Reading -----------------------------------------------------------------------

static QuillonErrorCode QuillonPropertyReadList(QuillonHandleRecord *rec, int32 id, int32 type,
                                                QuillonPropertyOut *out) {
  QuillonPropertyList *list = static_cast<QuillonPropertyList *>(rec->privateData);
  if (list == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // The type asked for picks the getter, as there is no row to check it against. A type outside
  // these six fails.
  switch (type) {
  case QUILLON_PROPTYPE_INT:
    return QuillonPropertyList_GetInt(list, id, 0, &out->i);
  case QUILLON_PROPTYPE_STRING:
    return QuillonPropertyList_GetString(list, id, 0, &out->s);
  case QUILLON_PROPTYPE_BOOL:
    return QuillonPropertyList_GetBool(list, id, 0, &out->b);
  case QUILLON_PROPTYPE_HANDLE:
    return QuillonPropertyList_GetHandle(list, id, 0, &out->h);
  case QUILLON_PROPTYPE_INT64:
    return QuillonPropertyList_GetInt64(list, id, 0, &out->i64);
  case QUILLON_PROPTYPE_BLOB:
    return QuillonPropertyList_GetBlob(list, id, 0, &out->blobSize, &out->blob);
  default:
    return QUILLON_FAIL;
  }
}

// Strings and blobs are read as text, the other types as a 32-bit integer. A handle without an
// open file is treated as one whose file lacks the entry, so the row's defaults apply to both.
// Other errors pass through without a default.
static QuillonErrorCode QuillonPropertyReadFile(QuillonHandleRecord *rec,
                                                const QuillonPropertyDesc *row, int32 type,
                                                QuillonPropertyOut *out) {
  QuillonErrorCode err;
  if (type == QUILLON_PROPTYPE_STRING || type == QUILLON_PROPTYPE_BLOB) {
    char *text = NULL;
    err = rec->file != NULL ? QuillonFile_GetString(rec->file, rec->fileNode, row->path, 0, &text)
                            : QUILLON_NOT_FOUND;
    // Only a string has a default text. A blob that is not found, or a string whose row names no
    // default, keeps QUILLON_NOT_FOUND.
    if (err == QUILLON_NOT_FOUND && type == QUILLON_PROPTYPE_STRING && row->defaultString != NULL) {
      out->s = Util_SafeStrdup(row->defaultString);
      return QUILLON_OK;
    }
    // Strings end here, with or without an error, and so do failed blobs. The text is put in
    // out->s even on failure, so that QuillonPropertyLockedRead frees it with the rest.
    if (err != QUILLON_OK || type == QUILLON_PROPTYPE_STRING) {
      out->s = text;
      return err;
    }
    err = QuillonPropertyDecodeBlob(text != NULL ? text : "", out);
    // The decoded bytes have a buffer of their own, so the text is freed whether decoding worked
    // or not.
    free(text);
    return err;
  }
  int32 value = 0;
  err = rec->file != NULL
            ? QuillonFile_GetInteger(rec->file, rec->fileNode, row->path, NULL, 0, &value)
            : QUILLON_NOT_FOUND;
  // A missing int64 gets no default and stays QUILLON_NOT_FOUND, which
  // QuillonHandle_CopyProperties passes over. Int and bool turn into a success with the row's
  // default.
  if (err == QUILLON_NOT_FOUND && type != QUILLON_PROPTYPE_INT64) {
    value = type == QUILLON_PROPTYPE_BOOL ? row->defaultBool : row->defaultInt;
    err = QUILLON_OK;
  }
  if (err == QUILLON_OK) {
    // One integer serves all three types: 5 reads as int 5, bool TRUE and int64 5. A negative
    // value keeps its sign in the wider member.
    out->i = value;
    out->b = value != 0;
    out->i64 = value;
  }
  return err;
}

// The handle's context at its node: its parent's path first, then its own,
// which may be relative to it.
static QuillonErrorCode QuillonPropertyEnterNode(QuillonHandleRecord *rec) {
  // Either path may be absent, and its step is then left out. The context is not put back
  // afterwards, so each read or write sets the path it needs before it touches the database.
  if (rec->parent != NULL && rec->parent->vmdbPath != NULL &&
      Vmdb_SetCurrentPath(rec->vmdbCtx, rec->parent->vmdbPath) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  if (rec->vmdbPath != NULL && Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  return QUILLON_OK;
}

static QuillonErrorCode QuillonPropertyReadVmdb(QuillonHandleRecord *rec,
                                                const QuillonPropertyDesc *row, int32 type,
                                                QuillonPropertyOut *out) {
  // Having no place to read from is QUILLON_NOT_FOUND, while a failed read further down is
  // QUILLON_VMDB_ERROR. The difference matters to QuillonHandle_CopyProperties, which skips the
  // first and stops at the second.
  if (rec->vmdbCtx == NULL || row->path == NULL) {
    return QUILLON_NOT_FOUND;
  }
  QuillonErrorCode err = QuillonPropertyEnterNode(rec);
  if (err != QUILLON_OK) {
    return err;
  }
  VmdbCtx *ctx = rec->vmdbCtx;
  switch (type) {
  case QUILLON_PROPTYPE_STRING:
  case QUILLON_PROPTYPE_BLOB: {
    char buf[QUILLON_VMDB_TEXT];
    // Emptied first, so buf holds a proper string for the steps below whatever the read leaves in
    // it.
    buf[0] = '\0';
    if (Vmdb_Get(ctx, row->path, buf, sizeof buf) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    // Blobs leave before the map is looked at: a readMap rewrites strings alone, from the stored
    // word to the one handed out. writeMap does the reverse job in QuillonPropertyWriteVmdb.
    if (type == QUILLON_PROPTYPE_BLOB) {
      return QuillonPropertyDecodeBlob(buf, out);
    }
    if (row->readMap != NULL) {
      return QuillonProperty_MapValue(buf, row->readMap, &out->s);
    }
    out->s = Util_SafeStrdup(buf);
    return QUILLON_OK;
  }
  case QUILLON_PROPTYPE_BOOL: {
    Bool b = FALSE;
    if (Vmdb_GetBool(ctx, row->path, &b) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    out->b = b;
    return QUILLON_OK;
  }
  default: { // int, and int64 read as a 32-bit value
    int32 i = 0;
    if (Vmdb_GetInt(ctx, row->path, &i) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    out->i = i;
    out->i64 = i;
    return QUILLON_OK;
  }
  }
}

// A type without the callback for this kind of value answers as if the property did not exist.
// Whatever a callback puts in out is then owned by out: a failing read releases it, and a
// successful one passes it to the caller.
static QuillonErrorCode QuillonPropertyReadOp(QuillonHandleRecord *rec, int32 id, int32 type,
                                              QuillonPropertyOut *out) {
  const QuillonHandleOps *ops = rec->ops;
  switch (type) {
  case QUILLON_PROPTYPE_INT:
    return ops->getInt != NULL ? ops->getInt(rec, id, &out->i) : QUILLON_UNRECOGNIZED_PROPERTY;
  case QUILLON_PROPTYPE_STRING:
    return ops->getString != NULL ? ops->getString(rec, id, &out->s)
                                  : QUILLON_UNRECOGNIZED_PROPERTY;
  case QUILLON_PROPTYPE_BOOL:
    return ops->getBool != NULL ? ops->getBool(rec, id, &out->b) : QUILLON_UNRECOGNIZED_PROPERTY;
  case QUILLON_PROPTYPE_HANDLE:
    return ops->getHandle != NULL ? ops->getHandle(rec, id, &out->h)
                                  : QUILLON_UNRECOGNIZED_PROPERTY;
  case QUILLON_PROPTYPE_INT64:
    return ops->getInt64 != NULL ? ops->getInt64(rec, id, &out->i64)
                                 : QUILLON_UNRECOGNIZED_PROPERTY;
  default:
    return ops->getBlob != NULL ? ops->getBlob(rec, id, &out->blobSize, &out->blob)
                                : QUILLON_UNRECOGNIZED_PROPERTY;
  }
}

// Under the handle's lock.
static QuillonErrorCode QuillonPropertyRead(QuillonHandleRecord *rec, int32 id, int32 type,
                                            QuillonPropertyOut *out) {
  const QuillonPropertyDesc *row;
  // The type is checked here once for all storages, so the readers below can rely on the row
  // holding the type asked for.
  QuillonErrorCode err = QuillonHandle_FindPropertyDesc(rec, id, type, &row);
  if (err != QUILLON_OK) {
    return err;
  }
  // This has to come before the switch, because row is null for a property list.
  if (rec->type == QUILLON_HANDLETYPE_PROPERTY_LIST) {
    return QuillonPropertyReadList(rec, id, type, out);
  }
  switch (row->storage) {
  case QUILLON_STORAGE_FILE:
    // Neither the file nor the database can supply a handle. Such values come from a property list
    // or from the type's own callback.
    return type == QUILLON_PROPTYPE_HANDLE ? QUILLON_FAIL
                                           : QuillonPropertyReadFile(rec, row, type, out);
  case QUILLON_STORAGE_VMDB:
    return type == QUILLON_PROPTYPE_HANDLE ? QUILLON_FAIL
                                           : QuillonPropertyReadVmdb(rec, row, type, out);
  case QUILLON_STORAGE_OP:
    return QuillonPropertyReadOp(rec, id, type, out);
  // Success without a value: out keeps its zeros, so a string comes back null and a number 0.
  case QUILLON_STORAGE_NONE:
    return QUILLON_OK;
  default:
    return QUILLON_FAIL;
  }
}

// A failed read hands out nothing.
static void QuillonPropertyDropOut(QuillonPropertyOut *out) {
  // Afterwards the struct is back to its zeros, so the getters that copy from it after a failed
  // read hand out null or 0 and no freed pointer.
  free(out->s);
  free(out->blob);
  QuillonHandle_Release(out->h);
  *out = QuillonPropertyOut();
}

// Typed reads of a handle record go through here. QuillonHandle_GetPropertyList and
// QuillonHandle_CopyProperties call it while they already hold the same lock, so the handle's lock
// must let one thread take it more than once.
static QuillonErrorCode QuillonPropertyLockedRead(QuillonHandleRecord *rec, int32 id, int32 type,
                                                  QuillonPropertyOut *out) {
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QuillonPropertyRead(rec, id, type, out);
  QuillonHandle_Unlock(rec);
  if (err != QUILLON_OK) {
    QuillonPropertyDropOut(out);
  }
  return err;
}

// On success the caller owns the string and frees it. It may be null even then, for instance when
// the row has no storage, so callers test the pointer as well as the error.
QuillonErrorCode QuillonHandle_GetStringProperty(QuillonHandleRecord *rec, int32 id, char **out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = NULL;
  QuillonPropertyOut v;
  QuillonErrorCode err = QuillonPropertyLockedRead(rec, id, QUILLON_PROPTYPE_STRING, &v);
  *out = v.s;
  return err;
}

// *out is 0 after a failure, the same as a stored 0, so the error code alone tells them apart.
QuillonErrorCode QuillonHandle_GetIntProperty(QuillonHandleRecord *rec, int32 id, int32 *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  QuillonPropertyOut v;
  QuillonErrorCode err = QuillonPropertyLockedRead(rec, id, QUILLON_PROPTYPE_INT, &v);
  *out = v.i;
  return err;
}

QuillonErrorCode QuillonHandle_GetBoolProperty(QuillonHandleRecord *rec, int32 id, Bool *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = FALSE;
  QuillonPropertyOut v;
  QuillonErrorCode err = QuillonPropertyLockedRead(rec, id, QUILLON_PROPTYPE_BOOL, &v);
  *out = v.b;
  return err;
}

// The handle's reference passes to the caller, who releases it. A read that fails has already
// released whatever it got.
QuillonErrorCode QuillonHandle_GetHandleProperty(QuillonHandleRecord *rec, int32 id,
                                                 QuillonHandle *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  QuillonPropertyOut v;
  QuillonErrorCode err = QuillonPropertyLockedRead(rec, id, QUILLON_PROPTYPE_HANDLE, &v);
  *out = v.h;
  return err;
}

// The full 64 bits come only from a property list or a callback. The file and the database supply
// a 32-bit integer that is widened with its sign.
QuillonErrorCode QuillonHandle_GetInt64Property(QuillonHandleRecord *rec, int32 id, int64 *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  QuillonPropertyOut v;
  QuillonErrorCode err = QuillonPropertyLockedRead(rec, id, QUILLON_PROPTYPE_INT64, &v);
  *out = v.i64;
  return err;
}

// Both pointers are required and cleared together, so a failure never leaves a size without its
// data. On success the caller frees the bytes.
QuillonErrorCode QuillonHandle_GetBlobProperty(QuillonHandleRecord *rec, int32 id, int32 *size,
                                               uint8 **out) {
  if (size == NULL || out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *size = 0;
  *out = NULL;
  QuillonPropertyOut v;
  QuillonErrorCode err = QuillonPropertyLockedRead(rec, id, QUILLON_PROPTYPE_BLOB, &v);
  *size = v.blobSize;
  *out = v.blob;
  return err;
}

// --- Writing -----------------------------------------------------------------------

static QuillonErrorCode QuillonPropertyWriteList(QuillonHandleRecord *rec, int32 id,
                                                 const QuillonPropertyValue *v) {
  QuillonPropertyList *list = static_cast<QuillonPropertyList *>(rec->privateData);
  if (list == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // The value's own type picks the setter, and neither a descriptor row nor its read-only flag is
  // looked at for a list.
  switch (v->type) {
  case QUILLON_PROPTYPE_INT:
    return QuillonPropertyList_SetInt(list, id, v->i);
  case QUILLON_PROPTYPE_STRING:
    return QuillonPropertyList_SetString(list, id, v->s);
  case QUILLON_PROPTYPE_BOOL:
    return QuillonPropertyList_SetBool(list, id, v->b);
  case QUILLON_PROPTYPE_HANDLE:
    return QuillonPropertyList_SetHandle(list, id, v->h);
  case QUILLON_PROPTYPE_INT64:
    return QuillonPropertyList_SetInt64(list, id, v->i64);
  case QUILLON_PROPTYPE_BLOB:
    return QuillonPropertyList_SetBlob(list, id, v->blobSize, v->blobData);
  default:
    return QUILLON_FAIL;
  }
}

static QuillonErrorCode QuillonPropertyWriteFile(QuillonHandleRecord *rec,
                                                 const QuillonPropertyDesc *row,
                                                 const QuillonPropertyValue *v) {
  if (v->type == QUILLON_PROPTYPE_HANDLE) {
    return QUILLON_FAIL;
  }
  // A read without a file can fall back on the row's default, but a write has nowhere to go and
  // says so.
  if (rec->file == NULL) {
    return QUILLON_NOT_FOUND;
  }
  switch (v->type) {
  case QUILLON_PROPTYPE_STRING:
    return QuillonFile_SetString(rec->file, rec->fileNode, row->path, 0, v->s);
  case QUILLON_PROPTYPE_BLOB: {
    char *text;
    QuillonErrorCode err = QuillonPropertyEncodeBlob(v, &text);
    if (err == QUILLON_OK) {
      err = QuillonFile_SetString(rec->file, rec->fileNode, row->path, 0, text);
    }
    // text is null when the encoding failed, which free accepts, so one exit serves both outcomes.
    free(text);
    return err;
  }
  case QUILLON_PROPTYPE_BOOL:
    return QuillonFile_SetInteger(rec->file, rec->fileNode, row->path, NULL, 0, v->b ? 1 : 0);
  case QUILLON_PROPTYPE_INT64:
    // The file keeps the low 32 bits: 4294967301 is stored as 5. Going through the unsigned types
    // keeps the cut well defined for negative values too.
    return QuillonFile_SetInteger(rec->file, rec->fileNode, row->path, NULL, 0,
                                  (int32)(uint32)(uint64)v->i64);
  default:
    return QuillonFile_SetInteger(rec->file, rec->fileNode, row->path, NULL, 0, v->i);
  }
}

// Devices and backings make their node inside the command current first.
static QuillonErrorCode QuillonPropertyPrepareDeviceNode(QuillonHandleRecord *rec, int32 id) {
  return QuillonDevice_PrepareWrite(rec, id);
}

// A path into a device of the configuration ("in/val/dev/#_vcpu/class/vcpu/num")
// names its class first: the class node receives the class's name.
static QuillonErrorCode QuillonPropertySetClassNode(VmdbCtx *ctx, const char *path) {
  // In the example path "/class/" starts at offset 17. The node is the first 23 characters,
  // "in/val/dev/#_vcpu/class", and the name runs from offset 24 to the next slash: "vcpu". So
  // "vcpu" is written to the class node before the caller writes "num" below it.
  const char *dev = strstr(path, "val/dev/");
  const char *cls = dev != NULL ? strstr(dev, "/class/") : NULL;
  // A path that names no device, or a device without a class part, needs no class node.
  if (cls == NULL) {
    return QUILLON_OK;
  }
  std::string node(path, cls + strlen("/class") - path);
  const char *name = cls + strlen("/class/");
  std::string className(name, strcspn(name, "/"));
  if (className.empty()) {
    return QUILLON_OK;
  }
  return Vmdb_Set(ctx, node.c_str(), className.c_str()) < 0 ? QUILLON_VMDB_ERROR : QUILLON_OK;
}

static QuillonErrorCode QuillonPropertyWriteVmdb(QuillonHandleRecord *rec,
                                                 const QuillonPropertyDesc *row,
                                                 const QuillonPropertyValue *v) {
  // Types of the device tree read and write at the same path, below the node prepared for them.
  // The others have a separate setPath, and a row without one cannot be written:
  // QUILLON_NOT_FOUND.
  Bool deviceTree = (QuillonHandleType_GetInfo(rec->type)->flags & QUILLON_TYPE_DEVICE_TREE) != 0;
  const char *path = deviceTree ? row->path : row->setPath;
  if (rec->vmdbCtx == NULL || path == NULL) {
    return QUILLON_NOT_FOUND;
  }
  if (v->type == QUILLON_PROPTYPE_HANDLE) {
    return QUILLON_FAIL;
  }
  char *text = NULL; // the string or Base64 text to write
  QuillonErrorCode err = QUILLON_OK;
  // The text is made before the database is touched, so a blob that cannot be encoded leaves no
  // class or device node behind. From here on each step runs only while err is still QUILLON_OK,
  // and all of them meet at the one free.
  if (v->type == QUILLON_PROPTYPE_STRING) {
    err = row->writeMap != NULL ? QuillonProperty_MapValue(v->s, row->writeMap, &text)
                                : (text = Util_SafeStrdup(v->s), QUILLON_OK);
  } else if (v->type == QUILLON_PROPTYPE_BLOB) {
    err = QuillonPropertyEncodeBlob(v, &text);
  }
  if (err == QUILLON_OK && rec->commandPath == NULL) {
    err = QUILLON_INVALID_ARG; // only a working copy with an open command writes
  }
  // The command becomes the current path first because the class node and the value are then
  // written relative to it.
  if (err == QUILLON_OK && Vmdb_SetCurrentPath(rec->vmdbCtx, rec->commandPath) < 0) {
    err = QUILLON_VMDB_ERROR;
  }
  // The node has to be ready before the value goes in below it. Device types prepare it through
  // QuillonPropertyPrepareDeviceNode, the rest by naming the class.
  if (err == QUILLON_OK) {
    err = deviceTree ? QuillonPropertyPrepareDeviceNode(rec, row->id)
                     : QuillonPropertySetClassNode(rec->vmdbCtx, path);
  }
  if (err == QUILLON_OK) {
    VmdbResult r;
    switch (v->type) {
    case QUILLON_PROPTYPE_STRING:
    case QUILLON_PROPTYPE_BLOB:
      // A null text, which a mapped null string gives, is written as an empty string.
      r = Vmdb_Set(rec->vmdbCtx, path, text != NULL ? text : "");
      break;
    case QUILLON_PROPTYPE_BOOL:
      r = Vmdb_SetBool(rec->vmdbCtx, path, v->b);
      break;
    case QUILLON_PROPTYPE_INT64:
      // Cut to the low 32 bits as in the file, which matches the 32-bit read of an int64.
      r = Vmdb_SetInt(rec->vmdbCtx, path, (int32)(uint32)(uint64)v->i64);
      break;
    default:
      r = Vmdb_SetInt(rec->vmdbCtx, path, v->i);
      break;
    }
    err = r < 0 ? QUILLON_VMDB_ERROR : QUILLON_OK;
  }
  free(text);
  return err;
}

static QuillonErrorCode QuillonPropertyWriteOp(QuillonHandleRecord *rec, int32 id,
                                               const QuillonPropertyValue *v) {
  // As with reading, a type without the callback for this value reports the property as unknown.
  const QuillonHandleOps *ops = rec->ops;
  switch (v->type) {
  case QUILLON_PROPTYPE_INT:
    return ops->setInt != NULL ? ops->setInt(rec, id, v->i) : QUILLON_UNRECOGNIZED_PROPERTY;
  case QUILLON_PROPTYPE_STRING:
    return ops->setString != NULL ? ops->setString(rec, id, v->s) : QUILLON_UNRECOGNIZED_PROPERTY;
  case QUILLON_PROPTYPE_BOOL:
    return ops->setBool != NULL ? ops->setBool(rec, id, v->b) : QUILLON_UNRECOGNIZED_PROPERTY;
  case QUILLON_PROPTYPE_HANDLE:
    return ops->setHandle != NULL ? ops->setHandle(rec, id, v->h) : QUILLON_UNRECOGNIZED_PROPERTY;
  case QUILLON_PROPTYPE_INT64:
    return ops->setInt64 != NULL ? ops->setInt64(rec, id, v->i64) : QUILLON_UNRECOGNIZED_PROPERTY;
  default:
    return ops->setBlob != NULL ? ops->setBlob(rec, id, v->blobSize, v->blobData)
                                : QUILLON_UNRECOGNIZED_PROPERTY;
  }
}

// With the handle's lock held. row is null only for a property list.
static QuillonErrorCode QuillonPropertyWrite(QuillonHandleRecord *rec,
                                             const QuillonPropertyDesc *row, int32 id,
                                             const QuillonPropertyValue *v) {
  // Lists are handled before the row is looked at, since for them it may be null.
  if (rec->type == QUILLON_HANDLETYPE_PROPERTY_LIST) {
    return QuillonPropertyWriteList(rec, id, v);
  }
  if (row == NULL) {
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
  // This check stands before the switch, so read-only holds for each storage, even for rows that
  // store nothing.
  if (row->flags & QUILLON_PROPFLAG_READ_ONLY) {
    return QUILLON_READ_ONLY_PROPERTY_ERROR;
  }
  switch (row->storage) {
  case QUILLON_STORAGE_FILE:
    return QuillonPropertyWriteFile(rec, row, v);
  case QUILLON_STORAGE_VMDB:
    return QuillonPropertyWriteVmdb(rec, row, v);
  case QUILLON_STORAGE_OP:
    return QuillonPropertyWriteOp(rec, id, v);
  // The value is accepted and dropped, as the matching read succeeds with nothing.
  case QUILLON_STORAGE_NONE:
    return QUILLON_OK;
  default:
    return QUILLON_FAIL;
  }
}

// The row of a typed write: the one given, or the record's own of that type.
static QuillonErrorCode QuillonPropertyTypedWrite(QuillonHandleRecord *rec,
                                                  const QuillonPropertyDesc *desc, int32 id,
                                                  const QuillonPropertyValue *v) {
  if (desc == NULL) {
    // For a property list this leaves desc null, which QuillonPropertyWrite allows. For other
    // handles it finds the row and checks the type in one step.
    QuillonErrorCode err = QuillonHandle_FindPropertyDesc(rec, id, v->type, &desc);
    if (err != QUILLON_OK) {
      return err;
    }
  } else if (desc->type != v->type && rec->type != QUILLON_HANDLETYPE_PROPERTY_LIST) {
    return QUILLON_TYPE_MISMATCH;
  }
  return QuillonPropertyWrite(rec, desc, id, v);
}

// Unlike the getters, this setter and its siblings below take no lock and raise no event: the
// caller holds the lock and notifies. Pass a null desc to have the row looked up by id.
QuillonErrorCode QuillonHandle_SetStringProperty(QuillonHandleRecord *rec,
                                                 const QuillonPropertyDesc *desc, int32 id,
                                                 const char *value) {
  QuillonPropertyValue v{};
  v.type = QUILLON_PROPTYPE_STRING;
  v.s = value;
  return QuillonPropertyTypedWrite(rec, desc, id, &v);
}

QuillonErrorCode QuillonHandle_SetIntProperty(QuillonHandleRecord *rec,
                                              const QuillonPropertyDesc *desc, int32 id,
                                              int32 value) {
  QuillonPropertyValue v{};
  v.type = QUILLON_PROPTYPE_INT;
  v.i = value;
  return QuillonPropertyTypedWrite(rec, desc, id, &v);
}

QuillonErrorCode QuillonHandle_SetBoolProperty(QuillonHandleRecord *rec,
                                               const QuillonPropertyDesc *desc, int32 id,
                                               Bool value) {
  QuillonPropertyValue v{};
  v.type = QUILLON_PROPTYPE_BOOL;
  v.b = value;
  return QuillonPropertyTypedWrite(rec, desc, id, &v);
}

// Only a property list or the type's setHandle callback can take a handle. Rows stored in the file
// or the database answer QUILLON_FAIL.
QuillonErrorCode QuillonHandle_SetHandleProperty(QuillonHandleRecord *rec,
                                                 const QuillonPropertyDesc *desc, int32 id,
                                                 QuillonHandle value) {
  QuillonPropertyValue v{};
  v.type = QUILLON_PROPTYPE_HANDLE;
  v.h = value;
  return QuillonPropertyTypedWrite(rec, desc, id, &v);
}

QuillonErrorCode QuillonHandle_SetInt64Property(QuillonHandleRecord *rec,
                                                const QuillonPropertyDesc *desc, int32 id,
                                                int64 value) {
  QuillonPropertyValue v{};
  v.type = QUILLON_PROPTYPE_INT64;
  v.i64 = value;
  return QuillonPropertyTypedWrite(rec, desc, id, &v);
}

QuillonErrorCode QuillonHandle_SetBlobProperty(QuillonHandleRecord *rec,
                                               const QuillonPropertyDesc *desc, int32 id,
                                               int32 size, const uint8 *data) {
  QuillonPropertyValue v{};
  v.type = QUILLON_PROPTYPE_BLOB;
  v.blobSize = size;
  v.blobData = data;
  return QuillonPropertyTypedWrite(rec, desc, id, &v);
}

// The row's type replaces the one in the value, so the caller must have filled the member that
// belongs to the row. The caller's struct is copied and stays unchanged.
QuillonErrorCode QuillonHandle_SetPropertyValue(QuillonHandleRecord *rec,
                                                const QuillonPropertyDesc *desc,
                                                const QuillonPropertyValue *value, Bool notify) {
  int32 type = desc != NULL ? desc->type : value->type;
  if (type < QUILLON_PROPTYPE_INT || type > QUILLON_PROPTYPE_BLOB) {
    return QUILLON_FAIL;
  }
  QuillonPropertyValue v = *value;
  v.type = type;
  QuillonErrorCode err = QuillonPropertyWrite(rec, desc, desc != NULL ? desc->id : 0, &v);
  // The event follows a successful write only. QuillonHandle_SetProperties passes FALSE here and
  // raises it itself after it has given up the lock.
  if (err == QUILLON_OK && notify) {
    QuillonHandle_NotifyEvent(rec, QUILLON_EVENT_PROPERTIES_CHANGED, 0);
  }
  return err;
}

// --- The variable-argument calls ---------------------------------------------------

QuillonErrorCode QuillonHandle_GetProperties(QuillonHandle handle, ...) {
  // The arguments are pairs of an id and a pointer to receive the value, ended by an id below 1:
  // (handle, id, &value, 0). The pointer must fit the row's type, as va_arg cannot check it.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_HANDLE;
  }
  va_list args;
  va_start(args, handle);
  QuillonErrorCode err = QUILLON_OK;
  for (;;) {
    int32 id = va_arg(args, int);
    if (id < 1) {
      break;
    }
    const QuillonPropertyDesc *row = QuillonHandle_GetPropertyDesc(rec, id);
    // Without a row nobody knows what argument follows the id, so the rest of the list cannot be
    // read and the call has to stop.
    if (row == NULL) {
      err = QUILLON_UNRECOGNIZED_PROPERTY;
      break;
    }
    switch (row->type) {
    case QUILLON_PROPTYPE_INT:
      err = QuillonHandle_GetIntProperty(rec, id, va_arg(args, int32 *));
      break;
    case QUILLON_PROPTYPE_STRING:
      err = QuillonHandle_GetStringProperty(rec, id, va_arg(args, char **));
      break;
    case QUILLON_PROPTYPE_BOOL:
      err = QuillonHandle_GetBoolProperty(rec, id, va_arg(args, Bool *));
      break;
    case QUILLON_PROPTYPE_HANDLE:
      err = QuillonHandle_GetHandleProperty(rec, id, va_arg(args, QuillonHandle *));
      break;
    case QUILLON_PROPTYPE_INT64:
      err = QuillonHandle_GetInt64Property(rec, id, va_arg(args, int64 *));
      break;
    case QUILLON_PROPTYPE_BLOB: {
      // A blob takes two pointers, the size first. They are read into locals because the order in
      // which a call evaluates its arguments is not fixed, and two va_arg in one call could swap
      // them.
      int32 *size = va_arg(args, int32 *);
      uint8 **data = va_arg(args, uint8 **);
      err = QuillonHandle_GetBlobProperty(rec, id, size, data);
      break;
    }
    default:
      err = QUILLON_UNRECOGNIZED_PROPERTY;
      break;
    }
    // The first failure ends the call. Values handed out before it stay with the caller, who still
    // has to free strings and blobs and release handles.
    if (err != QUILLON_OK) {
      break;
    }
  }
  va_end(args);
  return err;
}

// Each property is a write of its own: lock, store, unlock, event. When one fails, those before it
// stay written and their events have gone out.
QuillonErrorCode QuillonHandle_SetProperties(QuillonHandle handle, ...) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_HANDLE;
  }
  va_list args;
  va_start(args, handle);
  QuillonErrorCode err = QUILLON_OK;
  for (;;) {
    int32 id = va_arg(args, int);
    if (id < 1) {
      break;
    }
    const QuillonPropertyDesc *row = QuillonHandle_GetPropertyDesc(rec, id);
    if (row == NULL) {
      err = QUILLON_UNRECOGNIZED_PROPERTY;
      break;
    }
    QuillonPropertyValue v{};
    v.type = row->type;
    switch (row->type) {
    case QUILLON_PROPTYPE_INT:
      v.i = va_arg(args, int);
      break;
    case QUILLON_PROPTYPE_STRING:
      v.s = va_arg(args, const char *);
      break;
    case QUILLON_PROPTYPE_BOOL:
      // A Bool passes through "..." as an int, and only its low byte counts: 1 is true, 256 is
      // false.
      v.b = (va_arg(args, int) & 0xFF) != 0;
      break;
    case QUILLON_PROPTYPE_HANDLE:
      v.h = va_arg(args, int);
      break;
    case QUILLON_PROPTYPE_INT64:
      v.i64 = va_arg(args, int64);
      break;
    case QUILLON_PROPTYPE_BLOB:
      // Here the data comes before the size, the other way round than in
      // QuillonHandle_GetProperties.
      v.blobData = va_arg(args, const uint8 *);
      v.blobSize = va_arg(args, int);
      break;
    default:
      break;
    }
    // The lock is held for this one write and given up before the event, so the notification
    // starts without the lock taken here.
    QuillonHandle_Lock(rec);
    // A property list takes the id with the row's type; other handles check
    // the row of their own table.
    err = rec->type == QUILLON_HANDLETYPE_PROPERTY_LIST
              ? QuillonPropertyWriteList(rec, id, &v)
              : QuillonHandle_SetPropertyValue(rec, row, &v, FALSE);
    QuillonHandle_Unlock(rec);
    if (err != QUILLON_OK) {
      break;
    }
    QuillonHandle_NotifyEvent(rec, QUILLON_EVENT_PROPERTIES_CHANGED, 0);
  }
  va_end(args);
  return err;
}

// --- Paths, copies and lists -------------------------------------------------------

QuillonErrorCode QuillonHandle_GetPathProperty(QuillonHandle handle, int32 id, char **out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = NULL;
  // A handle that cannot be found is QUILLON_INVALID_ARG here, not the QUILLON_INVALID_HANDLE of
  // the calls above.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_LOOKUP_OPEN, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  char *value = NULL;
  QuillonErrorCode err = QuillonHandle_GetStringProperty(rec, id, &value);
  // Only a bare file name is completed. A value with a slash anywhere, even a relative
  // "sub/d.qdsk", goes back as it is, and so does a null value or an error.
  if (err != QUILLON_OK || value == NULL || strchr(value, '/') != NULL) {
    *out = value;
    return err;
  }
  // The getter has already given up its lock, so it is taken again while the record's file and
  // edited handle are used.
  QuillonHandle_Lock(rec);
  const char *filePath = NULL;
  QuillonHandleRecord *edited = rec->isWorkingCopy ? rec->editedHandle : NULL;
  // A working copy is placed by the file of the handle it edits, and its own file is used only
  // when that gives no path.
  if (edited != NULL && edited->file != NULL) {
    filePath = QuillonFile_GetPath(edited->file);
  }
  if (filePath == NULL && rec->file != NULL) {
    filePath = QuillonFile_GetPath(rec->file);
  }
  // With the file "/vms/a/a.rux" and the value "d.qdsk", the prefix is the 7 characters up to and
  // including the last slash, and the result is "/vms/a/d.qdsk". Without a file path or a slash in
  // it, the bare name is returned.
  const char *slash = filePath != NULL ? strrchr(filePath, '/') : NULL;
  if (slash != NULL) {
    std::string joined(filePath, slash + 1 - filePath);
    joined += value;
    free(value);
    value = Util_SafeStrdup(joined.c_str());
  }
  QuillonHandle_Unlock(rec);
  *out = value;
  return QUILLON_OK;
}

// One row's value read into a list entry of the row's type; *skip for a string
// without value.
static QuillonErrorCode QuillonPropertyCopyRow(QuillonHandleRecord *rec,
                                               const QuillonPropertyDesc *row,
                                               QuillonPropertyList *list, Bool *skip) {
  QuillonPropertyOut v;
  QuillonErrorCode err = QuillonPropertyLockedRead(rec, row->id, row->type, &v);
  *skip = row->type == QUILLON_PROPTYPE_STRING &&
          (err == QUILLON_NOT_FOUND || (err == QUILLON_OK && v.s == NULL));
  // A skipped string is reported as success, so the caller's loop goes on to the next row. For
  // other types QUILLON_NOT_FOUND is an error that ends the list.
  if (err != QUILLON_OK || *skip) {
    QuillonPropertyDropOut(&v);
    return *skip ? QUILLON_OK : err;
  }
  QuillonPropertyEntry *e;
  // From here on the entry takes over the string or blob pointer from v, so v must not be dropped
  // on this path.
  QuillonPropertyList_Append(list, row->id, row->type, &e);
  switch (row->type) {
  case QUILLON_PROPTYPE_INT:
    e->value.i = v.i;
    break;
  case QUILLON_PROPTYPE_STRING:
    e->value.s = v.s;
    break;
  case QUILLON_PROPTYPE_BOOL:
    e->value.b = v.b;
    break;
  case QUILLON_PROPTYPE_INT64:
    e->value.i64 = v.i64;
    break;
  // Handle rows never get here, as QuillonHandle_GetPropertyList leaves them out.
  default: // blob
    e->value.blob.data = v.blob;
    e->value.blob.size = v.blobSize;
    break;
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonHandle_GetPropertyList(QuillonHandleRecord *rec, QuillonHandle *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  QuillonHandle listHandle;
  QuillonErrorCode err = QuillonPropertyList_Create(&listHandle);
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonHandleRecord *listRec = QuillonHandle_Lookup(listHandle, QUILLON_HANDLETYPE_PROPERTY_LIST,
                                                      NULL);
  QuillonPropertyList *list = static_cast<QuillonPropertyList *>(listRec->privateData);
  // Held over the whole loop so that the list shows one state of the handle. The reads inside take
  // the same lock again.
  QuillonHandle_Lock(rec);
  for (const QuillonPropertyDesc *row = rec->propertyTable; row != NULL && row->id != 0; row++) {
    if (row->type == QUILLON_PROPTYPE_HANDLE) {
      continue;
    }
    Bool skip;
    err = QuillonPropertyCopyRow(rec, row, list, &skip);
    if (err != QUILLON_OK) {
      break;
    }
  }
  QuillonHandle_Unlock(rec);
  if (err != QUILLON_OK) {
    // The list is released with the entries it has so far, and *out stays 0: the caller gets a
    // complete list or none.
    QuillonHandle_Release(listHandle);
    return err;
  }
  *out = listHandle;
  return QUILLON_OK;
}

// The destination's table decides what is copied, and each of its ids is read from the source with
// the destination's type. An id the source does not know, or knows with another type, ends the
// copy with that error. Handle rows are left out.
QuillonErrorCode QuillonHandle_CopyProperties(QuillonHandleRecord *source,
                                              QuillonHandleRecord *destination) {
  QuillonErrorCode err = QUILLON_OK;
  QuillonHandle_Lock(source);
  QuillonHandle_Lock(destination);
  for (const QuillonPropertyDesc *row = destination->propertyTable; row != NULL && row->id != 0;
       row++) {
    if (row->type == QUILLON_PROPTYPE_HANDLE) {
      continue;
    }
    QuillonPropertyOut v;
    err = QuillonPropertyLockedRead(source, row->id, row->type, &v);
    // A value the source lacks is passed over, and the destination keeps what it has.
    if (err == QUILLON_NOT_FOUND) {
      err = QUILLON_OK;
      continue;
    }
    if (err != QUILLON_OK) {
      break;
    }
    // value only borrows the string and blob of v, so v is dropped after the write and not before.
    // The other members are copied whatever the type, as the write looks at the one that
    // value.type names.
    QuillonPropertyValue value{};
    value.type = row->type;
    value.i = v.i;
    value.s = v.s;
    value.b = v.b;
    value.i64 = v.i64;
    value.blobSize = v.blobSize;
    value.blobData = v.blob;
    // The write goes straight to QuillonPropertyWrite because the destination is already locked,
    // and no event is raised. A failure ends the copy with the earlier rows already written.
    err = QuillonPropertyWrite(destination, row, row->id, &value);
    QuillonPropertyDropOut(&v);
    if (err != QUILLON_OK) {
      break;
    }
  }
  QuillonHandle_Unlock(destination);
  QuillonHandle_Unlock(source);
  return err;
}
