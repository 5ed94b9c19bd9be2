// Dictionaries: name = "value" files kept line by line, so that writing one back
// changes only the lines whose values changed and appends new names at the end.
// Values stay text until read with a type. Names compare without regard to case.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/misc/basicTypes.h"

struct Dictionary;
struct DictionaryEntry;

// Value types; the value pointers passed to Get and Set point at a char * (types
// 0 and 1), a Bool, an int32, a double or an int32 tristate (-1, 0, 1).
typedef enum DictionaryValueType {
  DICT_ANY = 0,
  DICT_STRING = 1,
  DICT_BOOL = 2,
  DICT_INT = 3,
  DICT_DOUBLE = 4,
  DICT_TRISTATE = 5,
} DictionaryValueType;

// Flags or'ed into the type of Dictionary_Set; they only matter for writing.
#define DICT_TYPE_MASK 0x0fff
#define DICT_HEADER 0x1000 // written before the other kept lines
#define DICT_PLAIN 0x2000  // written in the clear in an encrypted dictionary

// Levels: where a value came from.
#define DICT_LEVEL_SET 0     // set by the program
#define DICT_LEVEL_DEFAULT 1 // a default created by a typed read

Dictionary *Dictionary_Create(void);
void Dictionary_Free(Dictionary *dict); // NULL is fine
void Dictionary_ClearKeepKeys(Dictionary *dict);

Bool Dictionary_Load(Dictionary *dict, const char *path, int level);
Bool Dictionary_Append(Dictionary *dict, const char *path, int level);
Bool Dictionary_LoadFromString(Dictionary *dict, const char *text, int level, Bool append);
// Replaces the file safely: a failed write leaves the old file in place.
Bool Dictionary_Write(Dictionary *dict, const char *path);

void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int type, const char *name);
void Dictionary_Set(Dictionary *dict, const void *value, int type, const char *name);
void Dictionary_Unset(Dictionary *dict, const char *name);
Bool Dictionary_IsDefined(Dictionary *dict, const char *name);
Bool Dictionary_NotSet(Dictionary *dict, const char *name);
DictionaryEntry *Dictionary_FindEntry(Dictionary *dict, const char *name);
Bool Dictionary_IsModified(Dictionary *dict);
void Dictionary_Touch(Dictionary *dict, const char *name);

// Operations on whole dictionaries.
void Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, int type, const void *value);
void Dictionary_Merge(Dictionary *dst, Dictionary *src);
typedef void (*DictionaryIterateFn)(const char *name, const char *value, int index, void *data);
int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *data, Bool includeDefaults);
// New buffer (caller frees) and its size; no buffer when the result is empty.
void Dictionary_Serialize(Dictionary *dict, char **buf, size_t *size);
void Dictionary_SerializeNonDefaults(Dictionary *dict, char **buf, size_t *size);
void Dictionary_Log(Dictionary *dict);
Bool Dictionary_SetFromString(Dictionary *dict, const char *text, int level, Bool failIfDefined,
                              Bool markModified);
Bool Dictionary_AddFromString(Dictionary *dict, const char *text);
void Dictionary_SetHeaderLines(const char *const *lines, Dictionary *dict);
Bool Dictionary_CheckExecLine(Dictionary *dict, const char *fileName);
Bool Dictionary_SetExecLine(Dictionary *dict, const char *execPath);
Bool Dictionary_MakeExecutable(const char *path);
void Dictionary_SetMustPatchManually(Dictionary *dict, Bool mustPatch);
char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *prefix,
                                const char *suffix);

// Typed access under printf-style names (formatted into 1,024 bytes).
const char *Dictionary_GetAnyFmt(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
    PRINTF_DECL(3, 4);
void Dictionary_SetAnyFmt(Dictionary *dict, const char *value, const char *fmt, ...)
    PRINTF_DECL(3, 4);
char *Dictionary_GetStringFmt(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
    PRINTF_DECL(3, 4);
void Dictionary_SetStringFmt(Dictionary *dict, const char *value, const char *fmt, ...)
    PRINTF_DECL(3, 4);
Bool Dictionary_GetBoolFmt(Dictionary *dict, Bool defaultValue, const char *fmt, ...)
    PRINTF_DECL(3, 4);
void Dictionary_SetBoolFmt(Dictionary *dict, Bool value, const char *fmt, ...) PRINTF_DECL(3, 4);
int32 Dictionary_GetIntFmt(Dictionary *dict, int32 defaultValue, const char *fmt, ...)
    PRINTF_DECL(3, 4);
void Dictionary_SetIntFmt(Dictionary *dict, int32 value, const char *fmt, ...) PRINTF_DECL(3, 4);
double Dictionary_GetDoubleFmt(Dictionary *dict, double defaultValue, const char *fmt, ...)
    PRINTF_DECL(3, 4);
void Dictionary_SetDoubleFmt(Dictionary *dict, double value, const char *fmt, ...)
    PRINTF_DECL(3, 4);

// ---------------------------------------------------------------------------
// Encrypted dictionaries (lib/dict/dictionaryEncrypted.cpp). The file keeps its
// leading comments, header and plain entries in the clear, then
// "encryption.keySafe" (the key safe's text) and "encryption.data" (base64 of the
// rest, encrypted with MAC under the data key). Loading gives a locked dictionary
// holding just those; unlocking replaces them with the decrypted contents.
struct KeySafe;
struct KeySafeUserKeyList;
struct KeyLocatorCtx;

Bool Dictionary_IsEncrypted(Dictionary *dict);
// TRUE when unlocked or never encrypted. userKeys and password may each be NULL.
Bool Dictionary_Unlock(Dictionary *dict, const KeySafeUserKeyList *userKeys, const char *password,
                       int level);
Bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path,
                              const KeySafeUserKeyList *userKeys, const char *password, int level);
// The same with a key-locator context (may be NULL) that finds the keys the key
// safe's locators name: pass phrases it asks for, keys in its cache.
Bool Dictionary_UnlockWithCtx(Dictionary *dict, KeyLocatorCtx *ctx,
                              const KeySafeUserKeyList *userKeys, int level);
Bool Dictionary_LoadAndUnlockWithCtx(Dictionary *dict, const char *path, KeyLocatorCtx *ctx,
                                     const KeySafeUserKeyList *userKeys, int level);
// Seals a new data key for userKeys, or with NULL makes the dictionary plain. A
// locked dictionary cannot be rekeyed (FALSE, its encrypted contents kept).
Bool Dictionary_Rekey(Dictionary *dict, const KeySafeUserKeyList *userKeys);
KeySafe *Dictionary_GetKeySafe(Dictionary *dict); // NULL when plain or locked
