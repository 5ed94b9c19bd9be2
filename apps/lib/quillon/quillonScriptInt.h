// The script list of a VM or a team (the scripts in the folder "scripts"
// beside the owner's object file), as the owners' operations use it, and the
// script type's slots for the registry.
#pragma once

#include "apps/lib/quillon/quillonHandleInt.h"
#include "lib/misc/basicTypes.h"

struct QuillonScriptList {
  char *dir; // "scripts" beside the owner's file, or null
  int32 count;
  QuillonHandle *scripts; // one reference each
};

// Loads the list afresh from the folder beside the owner's object file (made
// when missing): every entry that is not a folder and opens as a script. An
// owner without an object file keeps an empty list.
QuillonErrorCode QuillonScriptList_Load(QuillonHandleRecord *owner, QuillonScriptList *list);
// The start of a new VM or team object file: its top group (made the record's
// node) with a fresh random id under idKey, its client metadata and its
// script list.
QuillonErrorCode QuillonScriptList_StartOwnerFile(QuillonHandleRecord *owner, const char *groupName,
                                                  const char *idKey, QuillonHandle *clientMetadata,
                                                  QuillonScriptList *list);
// A new script named name in the list's folder, appended; the caller gets a
// new reference. 1001 for an owner that is neither a VM nor a team.
QuillonErrorCode QuillonScriptList_Add(QuillonHandleRecord *owner, QuillonScriptList *list,
                                       const char *name, int32 flags, QuillonHandle *script);
// The index-th script with a new reference; 2000 outside 0 .. count - 1.
QuillonErrorCode QuillonScriptList_Get(QuillonScriptList *list, int32 index, QuillonHandle *script);
// Closes and releases every script and frees the list's contents.
void QuillonScriptList_Free(QuillonScriptList *list);
// The owner is deleted: every script's file, then the whole folder.
QuillonErrorCode QuillonScriptList_Delete(QuillonScriptList *list);
// The owner's commit hook: each script copy's own commit hook, stopping at the
// first error.
QuillonErrorCode QuillonScriptList_Commit(QuillonScriptList *list);
// The owner's discard hook: every script copy is discarded and released.
void QuillonScriptList_Discard(QuillonScriptList *list);
// The owner's begin-edit hook: destination gets the folder and a working copy
// of each script; the first failure undoes the copies made and is returned.
QuillonErrorCode QuillonScriptList_CopyForEdit(QuillonScriptList *source,
                                               QuillonScriptList *destination);

// A deleted VM's folder: unlinks every ".xml" and ".vmac" of its "scripts"
// folder, then removes the folder, logging when that fails.
void QuillonScript_DeleteScriptDirectory(const char *vmDir);

QuillonHandleOps QuillonScriptInt_TypeOps(void);
