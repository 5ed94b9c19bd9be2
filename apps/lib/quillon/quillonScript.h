// Scripts: text for the command-line tool's script engine, kept as handles of
// type 7. A script lives in an object file (".vmac", element "VMScript") or in
// a plain-text file whose whole content is its code; a plain-text script still
// has a file object, in memory only, and only its code goes back to the file,
// when a working copy of it is committed. Properties (strings): 51000
// "Language" ("kandor"), 51001 "Interpreter", 51002 "Code", 51003
// "ErrorResponse" ("exit"), 51004 "Description".
//
// 3 for a missing argument or a handle that is not the Host handle; 1002
// without a free handle; 9 for a plain-text file that cannot be opened, read
// or written; 13 for an object file of another kind; and the object files'
// codes.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// Flag of QuillonScript_Create: path names an existing plain-text file.
#define QUILLON_SCRIPT_PLAIN_TEXT 0x1

// A new script with the defaults and empty code. Without the flag, path (when
// given) is a new object file written at once (16 when it exists).
QuillonErrorCode QuillonScript_Create(QuillonHandle host, const char *path, int32 flags,
                                      QuillonHandle *script);
// The script of an object file of kind 7, or of a plain-text file (any file
// that is no object file of the library); an open script of the same object
// file is handed out again with a new reference.
QuillonErrorCode QuillonScript_Open(QuillonHandle host, const char *path, QuillonHandle *script);
// Deletes the script's file and closes the handle (the client still releases
// it); 7 while a commit of it runs.
QuillonErrorCode QuillonScript_Delete(QuillonHandle script);
