// VM list files: the user's list of VMs, teams and folders kept in a dictionary
// file, by default "~/.qorvex/favorites.vmls" (which takes over the older
// "~/.qorvex/vmlist" the first time it is made). Each entry is a key (a config
// path, or a folder's "folder%d") with at most ten named text properties, written
// as "vmlist%d.config" and "vmlist%d.%s" lines numbered from 1 on every write.
//
// Files are shared between processes through lock files: reads take the read
// lock, an update holds the write lock from its beginning to its end, and each
// waits about ten seconds for a lock before it gives up with a warning. Every
// failure of the file layer is a warning and a FALSE, -1 or empty result; the
// messages of the failed step never reach the user. Entries and strings handed
// out are the caller's, freed with VMList_FreeEntries. One thread uses the module.
#pragma once

#include "lib/misc/basicTypes.h"

#define VMLIST_MAX_FILES 4
#define VMLIST_MAX_PROPERTIES 10

// A property given to VMList_SetEntry: a name of letters only, and its value.
struct VMListProperty {
  const char *name;
  const char *value;
};

// A property of an entry read from a file.
struct VMListEntryProperty {
  char *name;
  char *value;
};

// An entry as read. Arrays of entries end with one whose key is NULL and whose
// property count is -1.
struct VMListEntry {
  int32 number;       // its number in the file
  char *key;          // as stored
  char *canonicalKey; // the key's real path when it resolves, else the key itself
  int32 propCount;
  VMListEntryProperty props[VMLIST_MAX_PROPERTIES];
};

struct VMListUpdate;

// Clears the table of open files the first time; TRUE.
Bool VMList_Init(void);
// TRUE when the file (NULL: the favourites file) exists and is readable and writable.
Bool VMList_IsUsable(const char *path);
// Makes the file (NULL: the favourites file, copied from the old list file when
// that one is usable) holding an empty list; TRUE when the file was made.
Bool VMList_Create(const char *path);
// Opens the file (NULL: the favourites file), making it first when create is
// set; its slot (0 to 3), or -1. A fifth open file is a fault of the caller.
int VMList_Open(const char *path, Bool create);
void VMList_Close(int slot);

// Every entry of the file, canonical keys filled in; the count, and no array
// when it is 0.
int VMList_ReadAll(int slot, VMListEntry **entries);
// A copy of the entry whose canonical key is the path's (free it as an array of
// one), or NULL.
VMListEntry *VMList_FindEntry(int slot, const char *path);
void VMList_FreeEntries(VMListEntry *entries, int count); // NULL is fine

// An update: the file's entries under the write lock, changed in memory and
// written back as a whole. NULL when the slot is bad or the lock not taken.
VMListUpdate *VMList_BeginUpdate(int slot);
// Gives the entry of path the properties: a property of the same name gets the
// new value, the others are added; an entry the file lacks is added at the end.
// FALSE, and nothing changed, for an empty path, a property name that is not
// all letters, or when the entry would get more than ten properties.
Bool VMList_SetEntry(VMListUpdate *update, const char *path, const VMListProperty *props,
                     int count);
// Clears every entry of path; TRUE when one was cleared or the file had none.
Bool VMList_RemoveEntry(VMListUpdate *update, const char *path);
// Writes the file now and keeps the update open: a later VMList_AbortUpdate
// writes back the entries the file held at VMList_BeginUpdate. FALSE (the file
// as it was) when the write failed.
Bool VMList_WriteUpdate(VMListUpdate *update);
// Writes the file (unless VMList_WriteUpdate did and nothing changed since),
// lets go of the lock and frees the update; FALSE when the write failed, and
// the file is then as it was.
Bool VMList_CommitUpdate(VMListUpdate *update);
// Lets go of the lock and frees the update; the file is as it was at the start.
void VMList_AbortUpdate(VMListUpdate *update);
