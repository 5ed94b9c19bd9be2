// The typed copies between a dictionary and the tree, the whole-dictionary copy
// into the raw key list, and the schema-driven rewrite of a dictionary file.
// Every copy compares first and writes only what differs, so that reading a
// file into a tree that already holds it commits nothing, and writing a tree
// back into the file it came from changes no entry.
#include "lib/vmdbvmcfg/vmdbVmCfgUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/dict/dictionary.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

// Moves configuration values between a dictionary and the tree in both directions and can rebuild
// a dictionary file from a subtree. The mapping rows pick a typed copy by their type; a read copy
// takes the key through the access table filled here and ends in a tree setter, while a write copy
// takes the node's value and ends in a dictionary setter that raises the caller's changed flag.
// The file rewrite uses no rows: it loads the old file, empties it, walks the subtree with a
// callback that adds one entry per value node, then writes the result. Negative results are errors
// and stop the copy in progress.
void VmdbVmCfgInitDictOps(VmdbVmCfgDictOps *ops, Dictionary *dict) {
  ops->dict = dict;
  ops->getString = Dictionary_GetStringFmt;
  ops->setString = Dictionary_SetStringFmt;
  ops->getInt = Dictionary_GetIntFmt;
  ops->setInt = Dictionary_SetIntFmt;
  ops->getBool = Dictionary_GetBoolFmt;
  ops->setBool = Dictionary_SetBoolFmt;
  ops->setAny = Dictionary_SetAnyFmt;
  ops->notSet = Dictionary_NotSet;
  ops->iterate = Dictionary_Iterate;
}

// An empty a matches an empty b, so a missing string and a stored "" never count as a difference
// and cause no write.
Bool VmdbVmCfgStrEqual(const char *a, const char *b) {
  if (a == NULL || a[0] == '\0') {
    return b == NULL || b[0] == '\0';
  }
  // Here a has text, so a NULL b is a difference and must be caught before strcmp().
  return b != NULL && strcmp(a, b) == 0;
}

// Hands ret back unchanged, so a call can be wrapped in it inside a return statement; results of
// zero and above are not logged.
VmdbResult VmdbVmCfgLogFailure(const char *what, VmdbResult ret) {
  if (ret < 0) {
    Log("%s failed ret = %s\n", what, Vmdb_GetErrorText(ret));
  }
  return ret;
}

Bool VmdbVmCfgIsFileKeyName(const char *name) {
  if (name == NULL || name[0] == '\0') {
    return FALSE;
  }
  // A blank, a line break, "=" or "#" inside the name would disturb the line it stands on.
  // "mvm.1f.name" passes, "mvm.a b" does not.
  return strpbrk(name, " \t\r\n=#") == NULL;
}

// Forces a count into 0..VMDBVMCFG_MAX_SLOTS, so that a negative or huge number cannot drive a
// loop over slots.
int32 VmdbVmCfgSlotCount(int32 count) {
  if (count < 0) {
    return 0;
  }
  return count > VMDBVMCFG_MAX_SLOTS ? VMDBVMCFG_MAX_SLOTS : count;
}

// Calls write for each element of the array with a running number from 0. The count is stored on
// failure too and then tells how many elements succeeded: if the third write fails, *count is 2
// and the third's error is returned.
VmdbResult VmdbVmCfgWriteElements(VmdbCtx *ctx, const char *array,
                                  const std::function<VmdbResult(int32 n)> &write, int32 *count) {
  char element[VMDB_MAX_PATH];
  snprintf(element, sizeof element, "%s", array);
  int32 n = 0;
  VmdbResult ret;
  // The buffer is both the position and the result, so each round continues from the element found
  // before. Another result than VMDB_S_OK ends the loop; a negative one is passed on below, a
  // positive one just means there are no more elements.
  while ((ret = Vmdb_GetNextSibling(ctx, element, element)) == VMDB_S_OK) {
    ret = VmdbVmCfgAtNode(ctx, element, [&] { return write(n); });
    if (ret < 0) {
      break;
    }
    n++;
  }
  *count = n;
  return ret < 0 ? ret : VMDB_S_OK;
}

/*
 * Tree setters
 */

VmdbResult VmdbVmCfgSetString(VmdbCtx *ctx, const char *path, const char *value) {
  char *current = NULL;
  VmdbResult ret = Vmdb_AllocGet(ctx, NULL, path, &current);
  if (ret < 0) {
    return ret;
  }
  // The comparison uses what the node shows, so a NULL or "" value leaves an unset node without
  // text unset. Text equal to a schema default is not stored either, unlike the numbers below.
  Bool same = VmdbVmCfgStrEqual(current, value);
  free(current);
  return same ? VMDB_S_OK : Vmdb_Set(ctx, path, value);
}

// The integer and boolean setters: the value is written unless the node holds
// it stored already, so that a node showing only its schema default gets it.
static VmdbResult VmdbVmCfgSetNumber(VmdbCtx *ctx, const char *path, int32 value, Bool isBool) {
  int32 current = 0;
  VmdbResult ret;
  if (isBool) {
    Bool b = FALSE;
    ret = Vmdb_GetBool(ctx, path, &b);
    current = b ? 1 : 0;
    // Any nonzero value becomes 1 before the comparison; otherwise a TRUE given as 2 would differ
    // from a stored 1 and be written again on every read.
    value = value ? 1 : 0;
  } else {
    ret = Vmdb_GetInt(ctx, path, &current);
  }
  if (ret < 0) {
    return ret;
  }
  // Equality alone is not enough: an unset node with the schema default 0 also yields 0, and the
  // second test lets that 0 be stored.
  if (current == value && Vmdb_IsUnset(ctx, path) == 0) {
    return ret;
  }
  return isBool ? Vmdb_SetBool(ctx, path, value != 0) : Vmdb_SetInt(ctx, path, value);
}

VmdbResult VmdbVmCfgSetInt(VmdbCtx *ctx, const char *path, int32 value) {
  return VmdbVmCfgSetNumber(ctx, path, value, FALSE);
}

VmdbResult VmdbVmCfgSetBool(VmdbCtx *ctx, const char *path, Bool value) {
  return VmdbVmCfgSetNumber(ctx, path, value, TRUE);
}

/*
 * Dictionary setters
 */

VmdbResult VmdbVmCfgDictSetString(const VmdbVmCfgDictOps *ops, const char *name,
                                  const char *defaultValue, const char *value, Bool *changed) {
  // The catch-all of an enum map arrives here as a NULL file word, and this return is what keeps
  // the key as it is.
  if (value == NULL) {
    return VMDB_S_OK;
  }
  // Asking with the default makes a missing key count as holding it: with default "nvram" and
  // value "nvram" nothing is added to the file. The returned string is a copy and is freed below.
  char *current = ops->getString(ops->dict, defaultValue, "%s", name);
  if (!VmdbVmCfgStrEqual(current, value)) {
    ops->setString(ops->dict, value, "%s", name);
    *changed = TRUE;
  }
  free(current);
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgDictSetInt(const VmdbVmCfgDictOps *ops, const char *name, int32 defaultValue,
                               int32 value, Bool *changed) {
  if (ops->getInt(ops->dict, defaultValue, "%s", name) != value) {
    ops->setInt(ops->dict, value, "%s", name);
    *changed = TRUE;
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgDictSetBool(const VmdbVmCfgDictOps *ops, const char *name, Bool defaultValue,
                                Bool value, Bool *changed) {
  // The negations reduce both sides to 0 or 1, so two different nonzero values for TRUE are no
  // change.
  if (!ops->getBool(ops->dict, defaultValue, "%s", name) != !value) {
    ops->setBool(ops->dict, value, "%s", name);
    *changed = TRUE;
  }
  return VMDB_S_OK;
}

/*
 * Read copies
 */

VmdbResult VmdbVmCfgReadString(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                               const char *name, const char *defaultValue) {
  // With neither an entry nor a default this is NULL, which clears a node that shows text and
  // leaves one without text untouched.
  char *value = ops->getString(ops->dict, defaultValue, "%s", name);
  VmdbResult ret = VmdbVmCfgSetString(ctx, path, value);
  free(value);
  return ret;
}

VmdbResult VmdbVmCfgReadInt(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                            const char *name, int32 defaultValue) {
  return VmdbVmCfgSetInt(ctx, path, ops->getInt(ops->dict, defaultValue, "%s", name));
}

VmdbResult VmdbVmCfgReadBool(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                             const char *name, Bool defaultValue) {
  return VmdbVmCfgSetBool(ctx, path, ops->getBool(ops->dict, defaultValue, "%s", name));
}

VmdbResult VmdbVmCfgReadEnum(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                             const char *name, const char *defaultWord,
                             const VmdbVmCfgEnumMap *map) {
  char *word = ops->getString(ops->dict, defaultWord, "%s", name);
  // s borrows word or defaultWord, so word may be freed only after the search has ended.
  const char *s = word;
  Bool triedDefault = FALSE;
  const char *treeWord = NULL;
  const VmdbVmCfgEnumMap *pair = map;
  while (pair->treeWord != NULL) {
    if (pair->fileWord == NULL) {
      // Reaching the catch-all with an unknown word restarts the search with the default: for
      // "bogus" and default "true", the second pass finds the row of "true". triedDefault limits
      // this to one restart; without it a default missing from the map would loop forever. Rows
      // after a catch-all are never reached, so it has to come last.
      if (defaultWord != NULL && !triedDefault) {
        triedDefault = TRUE;
        s = defaultWord;
        pair = map;
        continue;
      }
      treeWord = pair->treeWord;
      break;
    }
    if (s != NULL && strcasecmp(s, pair->fileWord) == 0) {
      treeWord = pair->treeWord;
      break;
    }
    pair++;
  }
  free(word);
  return treeWord != NULL ? VmdbVmCfgSetString(ctx, path, treeWord) : VMDB_S_OK;
}

/*
 * Write copies
 */

VmdbResult VmdbVmCfgWriteString(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                                const char *name, const char *defaultValue, Bool *changed) {
  char *value = NULL;
  VmdbResult ret = Vmdb_AllocGet(ctx, NULL, path, &value);
  if (ret < 0) {
    return ret;
  }
  // The value fetched above may be just the schema default, which must not get into the file;
  // asking whether the node is unset tells the two apart.
  VmdbResult unset = Vmdb_IsUnset(ctx, path);
  if (unset < 0 || unset == 1) {
    free(value);
    return unset < 0 ? unset : VMDB_S_OK;
  }
  // A NULL would be ignored by the dictionary setter, so a stored node without text is passed as
  // "" and empties the entry.
  VmdbVmCfgDictSetString(ops, name, defaultValue, value != NULL ? value : "", changed);
  free(value);
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgWriteInt(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                             const char *name, int32 defaultValue, Bool *changed) {
  // There is no unset check here, unlike for strings: the number the node shows, schema default
  // included, is compared with the key and written if it differs.
  int32 value = 0;
  VmdbResult ret = Vmdb_GetInt(ctx, path, &value);
  if (ret < 0) {
    return ret;
  }
  return VmdbVmCfgDictSetInt(ops, name, defaultValue, value, changed);
}

VmdbResult VmdbVmCfgWriteBool(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                              const char *name, Bool defaultValue, Bool *changed) {
  Bool value = FALSE;
  VmdbResult ret = Vmdb_GetBool(ctx, path, &value);
  if (ret < 0) {
    return ret;
  }
  return VmdbVmCfgDictSetBool(ops, name, defaultValue, value, changed);
}

VmdbResult VmdbVmCfgWriteEnum(VmdbCtx *ctx, const char *path, const VmdbVmCfgDictOps *ops,
                              const char *name, const char *defaultWord,
                              const VmdbVmCfgEnumMap *map, Bool *changed) {
  char *value = NULL;
  VmdbResult ret = Vmdb_AllocGet(ctx, NULL, path, &value);
  if (ret < 0) {
    return ret;
  }
  if (value == NULL || value[0] == '\0') {
    // No word to look up: a node that holds nothing leaves the key as it is.
    VmdbResult unset = Vmdb_IsUnset(ctx, path);
    // A stored empty value (unset is 0) goes on to the lookup, where a map may have a row for "";
    // without one it fails like any unknown word.
    if (unset != 0) {
      free(value);
      return unset < 0 ? unset : VMDB_S_OK;
    }
  }
  const VmdbVmCfgEnumMap *pair = map;
  // The first row wins when several share a tree word, so the order of the map decides which file
  // word is written. Tree words are compared exactly, case included.
  while (pair->treeWord != NULL && strcmp(pair->treeWord, value != NULL ? value : "") != 0) {
    pair++;
  }
  free(value);
  if (pair->treeWord == NULL) {
    return VMDB_E_NOT_FOUND;
  }
  return VmdbVmCfgDictSetString(ops, name, defaultWord, pair->fileWord, changed);
}

/*
 * Mapping rows
 */

VmdbResult VmdbVmCfgReadRows(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const VmdbVmCfgRow *rows,
                             size_t count) {
  for (size_t i = 0; i < count; i++) {
    const VmdbVmCfgRow &r = rows[i];
    VmdbResult ret;
    switch (r.type) {
    case VMDBVMCFG_ROW_TEXT:
      ret = VmdbVmCfgReadString(ctx, r.node, ops, r.key, r.readText);
      break;
    case VMDBVMCFG_ROW_BOOL:
      // Boolean rows keep their default in the numeric field, where any nonzero number means TRUE.
      ret = VmdbVmCfgReadBool(ctx, r.node, ops, r.key, r.readNum != 0);
      break;
    case VMDBVMCFG_ROW_INT:
      ret = VmdbVmCfgReadInt(ctx, r.node, ops, r.key, r.readNum);
      break;
    case VMDBVMCFG_ROW_ENUM:
      ret = VmdbVmCfgReadEnum(ctx, r.node, ops, r.key, r.readText, r.map);
      break;
    default:
      NOT_REACHED();
    }
    if (ret < 0) {
      return ret;
    }
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgWriteRows(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const VmdbVmCfgRow *rows,
                              size_t count, Bool *changed) {
  for (size_t i = 0; i < count; i++) {
    const VmdbVmCfgRow &r = rows[i];
    // Rows without this mark are read from the file but never written back.
    if (!r.written) {
      continue;
    }
    // A row may be read under one key and written under another; its read and write defaults are
    // separate fields as well. The write default must be what a missing key stands for, since a
    // value equal to it is not added.
    const char *key = r.writeKey != NULL ? r.writeKey : r.key;
    VmdbResult ret;
    switch (r.type) {
    case VMDBVMCFG_ROW_TEXT:
      ret = VmdbVmCfgWriteString(ctx, r.node, ops, key, r.writeText, changed);
      break;
    case VMDBVMCFG_ROW_BOOL:
      ret = VmdbVmCfgWriteBool(ctx, r.node, ops, key, r.writeNum != 0, changed);
      break;
    case VMDBVMCFG_ROW_INT:
      ret = VmdbVmCfgWriteInt(ctx, r.node, ops, key, r.writeNum, changed);
      break;
    case VMDBVMCFG_ROW_ENUM:
      ret = VmdbVmCfgWriteEnum(ctx, r.node, ops, key, r.writeText, r.map, changed);
      break;
    default:
      NOT_REACHED();
    }
    if (ret < 0) {
      return ret;
    }
  }
  return VMDB_S_OK;
}

/*
 * Whole dictionaries
 */

void VmdbVmCfgDictIterator(const char *name, const char *value, int index, void *data) {
  (void)index;
  VmdbCtx *ctx = (VmdbCtx *)data;
  // A "/" in the name would split the element id into two path steps, so such a name cannot be
  // stored.
  if (strlen(name) > VMDBVMCFG_MAX_RAW_NAME || strchr(name, '/') != NULL) {
    Warning("VmdbVmCfgDictIterator: Skipped key: %s\n", name);
    return;
  }
  // Puts the current path back on return; without it the next entry's element would be created
  // below this one.
  VmdbVmCfgSavedPath saved(ctx);
  std::string element = std::string("#_") + name;
  if (Vmdb_SetCurrentPath(ctx, element.c_str()) < 0) {
    return;
  }
  // The value is stored only once the key has been accepted.
  if (VmdbVmCfgSetString(ctx, "key", name) >= 0) {
    VmdbVmCfgSetString(ctx, "value", value);
  }
}

char *VmdbVmCfgUtilPathToKey(const char *base, const char *path) {
  char rel[VMDB_MAX_PATH];
  // A path that cannot be made relative to base is used whole.
  if (VmdbPath_MakeRel(base, path, rel) < 0) {
    snprintf(rel, sizeof rel, "%s", path);
  }
  std::string key;
  for (const char *p = rel; *p != '\0'; p++) {
    // "mvm/#1f/name/" loses its "#" and turns each "/" into ".", giving "mvm.1f.name."; the final
    // dot is removed after the loop. The caller frees the result.
    if (*p == '#') {
      continue;
    }
    key += *p == '/' ? '.' : *p;
  }
  if (!key.empty() && key.back() == '.') {
    key.pop_back();
  }
  return Util_SafeStrdup(key.c_str());
}

namespace {

// Reaches the walk's callback through its data pointer. Both members are borrowed from
// VmdbVmCfgUtil_WriteFile(), which outlives the walk.
struct VmdbVmCfgWriteFileData {
  Dictionary *dict;
  const char *const *skipList;
};

} // namespace

static Bool VmdbVmCfgUtilSkipped(const char *schemaPath, const char *const *skipList) {
  for (const char *const *p = skipList; p != NULL && *p != NULL; p++) {
    // This is a plain text prefix: "hint/" covers the subtree, while "hint" would also cover a
    // sibling such as "hints/".
    if (strncmp(schemaPath, *p, strlen(*p)) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

static VmdbResult VmdbVmCfgUtilWriteFileCb(VmdbCtx *ctx, const char *path, void *data) {
  const VmdbVmCfgWriteFileData *d = (const VmdbVmCfgWriteFileData *)data;
  char rel[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_GetRelPath(ctx, path, rel);
  if (ret < 0) {
    return ret;
  }
  // An empty relative path is the base node itself, which has no name to write.
  if (rel[0] == '\0') {
    return VMDB_S_OK;
  }
  char schemaRel[VMDB_MAX_PATH];
  ret = VmdbPath_ToSchemaPath(rel, schemaRel);
  if (ret < 0) {
    return ret;
  }
  // The schema path is compared, not the instance path, so one prefix applies to every element
  // whatever its id.
  if (VmdbVmCfgUtilSkipped(schemaRel, d->skipList)) {
    return VMDB_S_OK;
  }
  VmdbDb *db = Vmdb_GetDb(ctx);
  VmdbSchemaInfo info;
  ret = Vmdb_GetSchema(db, path, &info);
  if (ret < 0) {
    return ret;
  }
  // The type is copied out because the info is released before it is tested.
  VmdbSchemaType type = info.type;
  Vmdb_FreeSchemaInfo(db, &info);
  if (type == VMDB_SCHEMA_NODE) {
    return VMDB_S_OK;
  }
  char *value = NULL;
  ret = Vmdb_AllocGet(ctx, NULL, path, &value);
  if (ret < 0) {
    return ret;
  }
  char *key = VmdbVmCfgUtilPathToKey("", rel);
  if (VmdbVmCfgIsFileKeyName(key)) {
    Dictionary_SetStringFmt(d->dict, value, "%s", key);
  } else {
    // An element id that no file line could hold under its name.
    Warning("VmdbVmCfgUtil_WriteFile: Skipped key: %s\n", key);
  }
  free(key);
  free(value);
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *basePath, const char *filePath,
                                   Bool stopIfUnreadable, KeyLocatorCtx *keyLoc,
                                   const KeySafeUserKeyList *keyList, Bool lock,
                                   const char *const *skipList) {
  if (basePath == NULL || basePath[0] == '\0' || filePath == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  VmdbVmCfgSavedPath saved(ctx);
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, filePath, 0)) {
    // Fetching the messages also clears them, so a load failure that is tolerated does not reach
    // the caller as pending text.
    Log("VmdbVmCfgUtil_WriteFile: Could not load dictionary file %s: %s\n", filePath,
        Msg_GetMessagesAndReset());
    if (stopIfUnreadable) {
      Dictionary_Free(dict);
      return VMDB_E_FILE_NOT_FOUND;
    }
    // Whatever a failed load left behind is dropped, and the rewrite starts from an empty
    // dictionary.
    Dictionary_Free(dict);
    dict = Dictionary_Create();
  }
  // Unlocking must come before the clearing and the write: without the right key the call ends
  // here and the file keeps its old content.
  if (!Dictionary_UnlockWithCtx(dict, keyLoc, keyList, 0)) {
    Dictionary_Free(dict);
    return VMDB_E_NEED_KEY;
  }
  // Drops the old entries but keeps the encryption keys, which is the reason the old file was
  // loaded at all.
  Dictionary_ClearKeepKeys(dict);
  VmdbVmCfgWriteFileData data = {dict, skipList};
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, basePath);
  if (ret >= 0) {
    // The walk starts at the current path just set, and the callback relies on that path to make
    // its names relative to basePath.
    ret = Vmdb_WalkTree(ctx, "", VmdbVmCfgUtilWriteFileCb, &data, FALSE);
  }
  // The lock is taken after a successful walk, so a walk that fails leaves the file untouched.
  if (ret >= 0) {
    if (lock && !VmdbVmCfgLockFile(filePath)) {
      Msg_Append("@&!*@*@(msg.vmdbvmcfg.cantLock)Failed to obtain a write lock on the file %s",
                 filePath);
      ret = VMDB_E_MESSAGE;
    } else {
      if (!Dictionary_Write(dict, filePath)) {
        // The messages stay pending for the caller; the log gets a copy.
        Log("VmdbCfgUtil_WriteFile: Could not write to dictionary file %s: %s\n", filePath,
            Msg_GetMessages());
        ret = VMDB_E_MESSAGE;
      }
      // Runs after a failed write as well, so the lock is never left behind.
      if (lock) {
        VmdbVmCfgUnlockFile(filePath);
      }
    }
  }
  Dictionary_Free(dict);
  return ret;
}
