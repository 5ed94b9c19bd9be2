// Message catalogue files are dictionaries keyed by message id. A file is
// always loaded on the side first, so that a bad one leaves the current
// catalogue as it was.
#include "lib/msgCatalog/msgCatalog.h"

#include <cstdlib>
#include <cstring>

#include "lib/dict/dictionary.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"

// Turns a message file into the catalogue that message lookups use. Msg_SetLocale builds a path
// from the locale and replaces the catalogue, while Msg_LoadMessageFile takes a ready path and
// merges into a catalogue that is already there. Both fill a fresh Dictionary and touch the
// current catalogue after the load has succeeded. The Dictionary then travels as the catalogue's
// untyped data, beside the functions that look up in it and free it.
#define MSGCATALOG_LIBDIR_DEFAULT "/usr/lib/qorvex"
// Longest part of an outside string quoted in a log line.
#define MSGCATALOG_LOG_QUOTE 160

static const char *MsgCatalogLookup(void *data, const char *id) {
  Dictionary *dict = static_cast<Dictionary *>(data);
  if (Dictionary_NotSet(dict, id)) {
    return NULL;
  }
  char **value = (char **)Dictionary_Get(dict, NULL, DICT_STRING, id);
  return value != NULL ? *value : NULL;
}

static void MsgCatalogFree(void *data) {
  Dictionary_Free(static_cast<Dictionary *>(data));
}

static void MsgCatalogInstall(Dictionary *dict, const char *locale) {
  MsgCatalog catalog = {dict, MsgCatalogLookup, MsgCatalogFree};
  Msg_SetCatalog(&catalog, locale);
}

// A locale names one folder below "messages": no separators, not "." or "..".
static Bool MsgCatalogIsSafeLocale(const char *locale) {
  return *locale != '\0' && strchr(locale, '/') == NULL && strcmp(locale, ".") != 0 &&
         strcmp(locale, "..") != 0;
}

char *Msg_GetMessageFilePath(const char *locale, const char *name, const char *extension) {
  if (locale == NULL || name == NULL || extension == NULL) {
    return NULL;
  }
  if (!MsgCatalogIsSafeLocale(locale)) {
    Log("MSG: Refusing the locale \"%.*s\": it does not name a folder of the message "
        "catalogues\n",
        MSGCATALOG_LOG_QUOTE, locale);
    return NULL;
  }
  char *libdir = Preference_GetPathName(MSGCATALOG_LIBDIR_DEFAULT, "libdir");
  char *path = Str_AllocFormat(NULL, "%s%smessages%s%s%s%s.%s",
                               libdir != NULL ? libdir : MSGCATALOG_LIBDIR_DEFAULT, "/", "/",
                               locale, "/", name, extension);
  free(libdir);
  ASSERT_MEM_ALLOC(path);
  return path;
}

// Clears the pending messages, so a failed load shows in the log and the FALSE result and leaves
// Msg_Present false.
static void MsgCatalogFailed(const char *path) {
  Msg_Reset(TRUE);
  Warning("Cannot load message dictionary \"%s\".\n", path);
}

Bool Msg_SetLocale(const char *locale, const char *catalogName) {
  if (locale == NULL) {
    Msg_SetCatalog(NULL, NULL);
    return TRUE;
  }
  char *path = Msg_GetMessageFilePath(locale, catalogName, "vmsg");
  if (path == NULL) {
    // No path exists at this point, so the warning names the locale instead.
    MsgCatalogFailed(locale);
    return FALSE;
  }
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, path, 0)) {
    Dictionary_Free(dict);
    MsgCatalogFailed(path);
    free(path);
    return FALSE;
  }
  free(path);
  // The dictionary now belongs to the catalogue, with MsgCatalogFree as its release function, so
  // it must not be freed here.
  MsgCatalogInstall(dict, locale);
  return TRUE;
}

Bool Msg_LoadMessageFile(const char *locale, const char *path) {
  if (path == NULL) {
    return FALSE;
  }
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, path, 0)) {
    Dictionary_Free(dict);
    MsgCatalogFailed(path);
    return FALSE;
  }
  MsgCatalog current = Msg_GetCatalog();
  // The data is untyped; the lookup function is the proof that it is a Dictionary and may be cast
  // below.
  if (current.data == NULL || current.lookup != MsgCatalogLookup) {
    MsgCatalogInstall(dict, locale);
  } else {
    // Merging ignores the locale argument: adding a file for "fr" to a "de" catalogue leaves the
    // locale "de".
    Dictionary_Merge(static_cast<Dictionary *>(current.data), dict);
    Dictionary_Free(dict);
  }
  return TRUE;
}
