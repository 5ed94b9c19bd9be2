// The typed copies between a loaded dictionary and the tree, from which every
// file mapping is built: read one key (with its default) into one tree path, or
// write one tree value back into one key, only when it differs from what the
// dictionary yields. A mapping reaches its dictionary only through the access
// table, and raises the caller's changed flag whenever it altered the
// dictionary; nothing lowers it. The changed flag alone decides whether a file
// is written.
//
// A typed read of a missing key leaves an entry that holds only the default:
// such entries are neither iterated nor written, so reading never changes a file.
#pragma once

#include "lib/dict/dictionary.h"
#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct KeyLocatorCtx;
struct KeySafeUserKeyList;

// The access table of one loaded dictionary. The name arguments are printf
// formats; the mappings pass "%s" and the name.
struct VmdbVmCfgDictOps {
  Dictionary *dict;
  // A new string: the value, the default's copy, or NULL.
  char *(*getString)(Dictionary *dict, const char *defaultValue, const char *fmt, ...);
  void (*setString)(Dictionary *dict, const char *value, const char *fmt, ...);
  int32 (*getInt)(Dictionary *dict, int32 defaultValue, const char *fmt, ...);
  void (*setInt)(Dictionary *dict, int32 value, const char *fmt, ...);
  Bool (*getBool)(Dictionary *dict, Bool defaultValue, const char *fmt, ...);
  void (*setBool)(Dictionary *dict, Bool value, const char *fmt, ...);
  // Untyped text: it takes the type of an entry that has one.
  void (*setAny)(Dictionary *dict, const char *value, const char *fmt, ...);
  // TRUE when the name has no entry, or only one that holds a default.
  Bool (*notSet)(Dictionary *dict, const char *name);
  int (*iterate)(Dictionary *dict, DictionaryIterateFn fn, void *data, Bool includeDefaults);
};

void VmdbVmCfgInitDictOps(VmdbVmCfgDictOps *ops, Dictionary *dict);

// A word map between a file and the tree: {file word, tree word} pairs ending
// with a NULL tree word. A NULL file word is the catch-all that stands for any
// other file value. File words compare without regard to case, tree words
// exactly.
struct VmdbVmCfgEnumMap {
  const char *fileWord;
  const char *treeWord;
};

// NULL and "" are equal; other strings compare byte by byte.
Bool VmdbVmCfgStrEqual(const char *a, const char *b);

// ---- Tree setters: they write only what differs from the tree's value. The
// integer and boolean setters also store a value equal to the schema default
// that an unset node shows.
VmdbResult VmdbVmCfgSetString(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult VmdbVmCfgSetInt(VmdbCtx *ctx, const char *path, int32 value);
VmdbResult VmdbVmCfgSetBool(VmdbCtx *ctx, const char *path, Bool value);

// ---- Dictionary setters: they set the name only when the value differs from
// what the dictionary yields for it (its value, else the default); a NULL string
// sets nothing.
VmdbResult VmdbVmCfgDictSetString(const VmdbVmCfgDictOps *ops, const char *name,
                                  const char *defaultValue, const char *value, Bool *changed);
VmdbResult VmdbVmCfgDictSetInt(const VmdbVmCfgDictOps *ops, const char *name, int32 defaultValue,
                               int32 value, Bool *changed);
VmdbResult VmdbVmCfgDictSetBool(const VmdbVmCfgDictOps *ops, const char *name, Bool defaultValue,
                                Bool value, Bool *changed);

// ---- Read copies, dictionary to tree
VmdbResult VmdbVmCfgReadString(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                               const char *name, const char *defaultValue);
VmdbResult VmdbVmCfgReadInt(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                            const char *name, int32 defaultValue);
VmdbResult VmdbVmCfgReadBool(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                             const char *name, Bool defaultValue);
// The file word (or the default word) found in the map gives the tree word; at
// the catch-all the search starts once more with the default word. A map without
// catch-all and without a match leaves the tree alone.
VmdbResult VmdbVmCfgReadEnum(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                             const char *name, const char *defaultWord,
                             const VmdbVmCfgEnumMap *map);

// ---- Write copies, tree to dictionary
// An unset node writes nothing; a stored node without text counts as empty.
VmdbResult VmdbVmCfgWriteString(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                                const char *name, const char *defaultValue, Bool *changed);
VmdbResult VmdbVmCfgWriteInt(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                             const char *name, int32 defaultValue, Bool *changed);
VmdbResult VmdbVmCfgWriteBool(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                              const char *name, Bool defaultValue, Bool *changed);
// The first pair whose tree word is the node's value gives the file word; a
// catch-all pair leaves the key; no pair at all fails with -2. A node that holds
// no value and shows no word writes nothing.
VmdbResult VmdbVmCfgWriteEnum(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                              const char *name, const char *defaultWord,
                              const VmdbVmCfgEnumMap *map, Bool *changed);

// ---- Whole dictionaries

// An iteration callback (data: the context) that copies one entry into the
// element "#_<name>" below the current path, as its "key" and "value". Names of
// 129 characters or more, and names that cannot be an element id, are skipped
// with a warning.
void VmdbVmCfgDictIterator(const char *name, const char *value, int index, void *ctx);

// Rewrites a whole dictionary file from the subtree at basePath, guided by the
// schema alone: every value node below it becomes the entry named by its path
// relative to the base ("mvm/#1f/name/" gives "mvm.1f.name"), in the walk's
// order. skipList (NULL-terminated, may be NULL) names schema-path prefixes,
// relative to the base, that are left out. An encrypted file stays encrypted.
// With lock set the file's write lock is held around the write. A lock that
// cannot be had or a write that fails gives -44 with the text in the pending
// messages.
VmdbResult VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *basePath, const char *filePath,
                                   Bool stopIfUnreadable, KeyLocatorCtx *keyLoc,
                                   const KeySafeUserKeyList *keyList, Bool lock,
                                   const char *const *skipList);
