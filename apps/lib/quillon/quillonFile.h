// Object files: the small XML files in which the automation library keeps its VM
// metadata (".ruxf"), teams (".vmtm"), scripts (".vmac") and batches, and the
// typed access to them through groups and values.
//
// A file is one element tree, written without a declaration, indentation or a
// final line end:
//   <Quillon version="1">             root; no version attribute reads as 1
//   <VMTeam>                          the object element: VM, VMTeam, VMScript, Batch
//   <name type="string">a&#x3C;b</name>   a value element holds one text
//   <VMList/></VMTeam></Quillon>      a group element holds further elements
// Names are compared without regard to case; several elements of one name are
// addressed by index in document order. Every element the library adds is
// preceded by a text node holding "\n", and whatever else a file holds
// (indentation, comments) stays and is written back as it is.
//
// Strings are written with "<", ">", "&" and the control bytes other than tab,
// line feed and carriage return as "&#x" + two upper-case hexadecimal digits +
// ";". Reading a value gives back the character of every character reference,
// the character of each of the five predefined entities, and any other entity
// reference "&name;" unchanged. Group and value names must be non-empty runs of
// letters, digits and "_%:-" (3 otherwise), so that nothing a caller names can
// change the markup. A save goes through a file written beside the old one: a
// save that fails leaves the old file as it was.
//
// A file object has no lock of its own: callers serialise their calls on it.
// Strings handed back are the caller's to free with free().
#pragma once

#include "apps/lib/quillon/quillonError.h"
#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmNode.h"

struct QuillonFile;
// The library's host record; opaque here.
struct QuillonHost;

// The object kinds: the handle types of the objects.
enum {
  QUILLON_OBJECT_VM = 4,
  QUILLON_OBJECT_VMTEAM = 5,
  QUILLON_OBJECT_SCRIPT = 7,
  QUILLON_OBJECT_BATCH = 9,
};

// A (name, value) table for integer values, ended by a null name. Names are
// matched without regard to case; the first match wins.
struct QuillonNameTable {
  const char *name;
  int32 value;
};

// Loads the file at path into a new file object with one reference. kind, when
// given, receives the object kind. 3 without path or out; 6 for a missing file;
// 9 when it cannot be read; 2002 for text that does not parse, a missing root
// or object element or a version other than 0 or 1.
QuillonErrorCode QuillonFile_Load(QuillonHost *host, const char *path, QuillonFile **out,
                                  int32 *kind);
// A new file object with the root and version="1". With a path, the file is
// created on disk first, empty, with any missing folders (16 when it exists, 6
// when it cannot be made); without one the object lives in memory.
QuillonErrorCode QuillonFile_Create(QuillonHost *host, const char *path, int32 kind,
                                    QuillonFile **out);
void QuillonFile_AddRef(QuillonFile *file);
// The last release frees the object; a lock it holds stays taken.
void QuillonFile_Release(QuillonFile *file);

QuillonHost *QuillonFile_GetHost(QuillonFile *file);
// Null for an object in memory.
const char *QuillonFile_GetPath(QuillonFile *file);
ulm::NodeLib::Node *QuillonFile_GetRoot(QuillonFile *file);
int32 QuillonFile_GetObjectKind(QuillonFile *file);
int32 QuillonFile_GetVersion(QuillonFile *file);

// Writes the root element to the path; an object in memory saves nothing. 6
// when the file is missing, 17 without write access, 1 when writing fails.
QuillonErrorCode QuillonFile_Save(QuillonFile *file);
// Gives an object in memory its path and creates the file (1 when it has one
// already, 16 when the path exists, 6 when it cannot be made); a lock the
// object records is taken on the new file (20 when that fails).
QuillonErrorCode QuillonFile_SetPath(QuillonFile *file, const char *path);
// Unlinks the file (a missing one counts as deleted) and forgets the path.
QuillonErrorCode QuillonFile_DeleteFromDisk(QuillonFile *file);
// The destination's tree becomes a deep copy of the source's, with its kind.
QuillonErrorCode QuillonFile_CopyFrom(QuillonFile *destination, QuillonFile *source);
// access: FILEIO_ACCESS_* bits. 6 missing, 17 refused, 0 otherwise (also for
// null or an object in memory).
QuillonErrorCode QuillonFile_CheckAccess(QuillonFile *file, int32 access);

// Takes a read lock (readOnly) or the write lock through the lock files beside
// the file; 20 when the object holds that kind already or it cannot be taken.
QuillonErrorCode QuillonFile_Lock(QuillonFile *file, Bool readOnly);
QuillonErrorCode QuillonFile_Unlock(QuillonFile *file, Bool readOnly);
// Holding no lock: whether another process holds one that keeps this kind
// out. Holding one: whether it is of this kind.
Bool QuillonFile_IsLocked(QuillonFile *file, Bool readOnly);

// Groups and values. parent null means the root; a parent with a type
// attribute other than "group" gives 2001. index counts the children of that
// name from 0; 2000 when there is no such child.
QuillonErrorCode QuillonFile_GetGroup(QuillonFile *file, ulm::NodeLib::Node *parent,
                                      const char *name, int32 index, ulm::NodeLib::Node **out);
// index -1 appends; index n inserts before the n-th element of that name.
QuillonErrorCode QuillonFile_AddGroup(QuillonFile *file, ulm::NodeLib::Node *parent,
                                      const char *name, int32 index, ulm::NodeLib::Node **out);
QuillonErrorCode QuillonFile_GetOrAddGroup(QuillonFile *file, ulm::NodeLib::Node *parent,
                                           const char *name, ulm::NodeLib::Node **out);
// The number of child elements of that name; 0 on any error.
int32 QuillonFile_CountChildren(QuillonFile *file, ulm::NodeLib::Node *parent, const char *name);
// Removes and destroys the element, leaving its neighbours one line end apart.
QuillonErrorCode QuillonFile_RemoveChild(QuillonFile *file, ulm::NodeLib::Node *parent,
                                         const char *name, int32 index);
QuillonErrorCode QuillonFile_RemoveChildren(QuillonFile *file, ulm::NodeLib::Node *parent,
                                            const char *name);
// The decoded text of a value of type "string" (or untyped), as a new string;
// a null out does nothing and succeeds.
QuillonErrorCode QuillonFile_GetString(QuillonFile *file, ulm::NodeLib::Node *parent,
                                       const char *name, int32 index, char **out);
// Sets the index-th value of that name, appending it when there is none; index
// -1 always appends. A null value is the empty string.
QuillonErrorCode QuillonFile_SetString(QuillonFile *file, ulm::NodeLib::Node *parent,
                                       const char *name, int32 index, const char *value);
// A value of type "integer" (or untyped) in decimal, or its name in table;
// 2002 for text that is neither.
QuillonErrorCode QuillonFile_GetInteger(QuillonFile *file, ulm::NodeLib::Node *parent,
                                        const char *name, const QuillonNameTable *table,
                                        int32 index, int32 *out);
// Writes the value in decimal, or its name in table (3 when it has none).
QuillonErrorCode QuillonFile_SetInteger(QuillonFile *file, ulm::NodeLib::Node *parent,
                                        const char *name, const QuillonNameTable *table,
                                        int32 index, int32 value);
