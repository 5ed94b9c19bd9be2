// Message catalogues: one file of id = "text" lines per locale and catalogue
// name, below the library directory's "messages" folder. Loading one makes it
// the catalogue that the messages of lib/user/msg.h are looked up in.
#pragma once

#include "lib/misc/basicTypes.h"

// locale NULL drops the catalogue. A catalogue that cannot be loaded leaves the
// current one in place; the reason is logged.
Bool Msg_SetLocale(const char *locale, const char *catalogName);
// Adds the entries of the file at path to the current catalogue (or makes it the
// catalogue of locale when there is none).
Bool Msg_LoadMessageFile(const char *locale, const char *path);
// <libdir>/messages/<locale>/<name>.<extension>; NULL for a locale that is not
// one folder name (empty, ".", ".." or holding a "/").
char *Msg_GetMessageFilePath(const char *locale, const char *name, const char *extension);
