// Script handles: making and opening scripts of object files and of plain-text
// files, loading their values and client metadata, the type's working-copy
// hooks, deleting them, and the script lists of VMs and teams.
//
// A plain-text script's code reaches its file only through a commit, and then
// replaces the whole file (a shorter script leaves no old tail behind).
#include "apps/lib/quillon/quillonScript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "apps/lib/quillon/quillonClientMetadataInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonScriptInt.h"
#include "lib/file/file.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/uuid/uuid.h"

using ulm::NodeLib::Node;

// Name of the group that holds a script's values. Scripts already on disk are looked up by it, so
// a changed name would make QuillonScriptLoad fail on them.
#define QUILLON_SCRIPT_GROUP "VMScript"
// The folder's name beside the owner's file. QuillonScriptList_Load and
// QuillonScript_DeleteScriptDirectory both build their paths from it.
#define QUILLON_SCRIPT_DIR "scripts"

// Private data of one script handle, hung on its record's privateData. An object-file script keeps
// its values in the handle's file and leaves plainPath null. A plain-text script has a tree
// without a path of its own, and its code lives at plainPath.
struct QuillonScriptData {
  Bool plainText;
  char *plainPath;              // owned; the plain-text file
  QuillonHandle clientMetadata; // one reference
};

// The path is duplicated, so the data doesn't depend on the caller's string, and it is dropped for
// an object-file script. The zeroed clientMetadata matters: QuillonScriptLoad takes 0 to mean that
// the metadata has not been made yet.
static QuillonScriptData *QuillonScriptNewData(Bool plainText, const char *plainPath) {
  QuillonScriptData *data = static_cast<QuillonScriptData *>(Util_SafeCalloc(1, sizeof *data));
  data->plainText = plainText;
  data->plainPath = plainText && plainPath != NULL ? Util_SafeStrdup(plainPath) : NULL;
  return data;
}

static void QuillonScriptDestroyData(void *privateData) {
  QuillonScriptData *data = static_cast<QuillonScriptData *>(privateData);
  free(data->plainPath);
  // Still 0 when loading failed before the metadata was made; there is nothing to let go of then.
  if (data->clientMetadata != 0) {
    QuillonHandle_Close(data->clientMetadata);
    QuillonHandle_Release(data->clientMetadata);
  }
  free(data);
}

// The whole content of a plain-text file: 9 when it cannot be opened or read.
static QuillonErrorCode QuillonScriptReadPlain(const char *path, std::string *text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return QUILLON_FILE_ERROR;
  }
  text->clear();
  char buf[8192];
  // Reads until end of file instead of asking for the size first. A file of 20000 bytes typically
  // comes as 8192, 8192 and 3616 bytes, then a read of 0 ends the loop.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return QUILLON_FILE_ERROR;
    }
    if (n == 0) {
      break;
    }
    // The count is passed because buf has no terminating null.
    text->append(buf, (size_t)n);
  }
  close(fd);
  return QUILLON_OK;
}

// Writes the four values of a fresh script and stops at the first failure. QuillonScript_Create
// passes an empty code. Loading a plain-text script passes the file's text, and so puts the other
// three values back to these defaults each time, as the text file has no place for them.
static QuillonErrorCode QuillonScriptSetDefaults(QuillonFile *file, Node *group, const char *code) {
  const char *const values[][2] = {
      {"Code", code},
      {"ErrorResponse", "exit"},
      {"Language", "kandor"},
      {"Description", ""},
  };
  for (const auto &v : values) {
    QuillonErrorCode err = QuillonFile_SetString(file, group, v[0], 0, v[1]);
    if (err != QUILLON_OK) {
      return err;
    }
  }
  return QUILLON_OK;
}

// Open, reload and begin-edit: the "VMScript" group, a plain-text script's
// code and defaults, and the client metadata, made or bound to the new tree.
// The record is locked by the caller.
static QuillonErrorCode QuillonScriptLoad(QuillonHandleRecord *rec) {
  QuillonScriptData *data = static_cast<QuillonScriptData *>(rec->privateData);
  Node *group = NULL;
  QuillonErrorCode err = QuillonFile_GetGroup(rec->file, NULL, QUILLON_SCRIPT_GROUP, 0, &group);
  if (err != QUILLON_OK) {
    return err;
  }
  // Set anew on each load, because a node of an earlier tree must not be used with the present
  // one.
  rec->fileNode = group;
  // The code is read from disk on each load, begin-edit included. A working copy therefore starts
  // from what the text file holds now, not from the "Code" value in the edited handle's tree.
  if (data->plainText) {
    std::string code;
    err = QuillonScriptReadPlain(data->plainPath, &code);
    if (err == QUILLON_OK) {
      err = QuillonScriptSetDefaults(rec->file, group, code.c_str());
    }
    if (err != QUILLON_OK) {
      return err;
    }
  }
  // The first load makes the metadata handle. Later loads bind that same handle to the new group,
  // so the number a client got earlier stays the script's metadata handle.
  if (data->clientMetadata == 0) {
    return QuillonClientMetadata_Open(rec->file, group, rec, &data->clientMetadata);
  }
  return QuillonClientMetadata_Reload(data->clientMetadata, rec->file, group);
}

// --- The type's slots --------------------------------------------------------------------

static QuillonErrorCode QuillonScriptReload(QuillonHandleRecord *rec, QuillonHandle *extra) {
  // A script's reload has no second handle to report.
  if (extra != NULL) {
    *extra = 0;
  }
  return QuillonScriptLoad(rec);
}

// Gives the working copy private data of its own, since the destroy slot frees it per record, then
// loads it like any other script. The copy's file must be set before the call, as the load looks
// up the group there. After a failure the new data stays on the copy, to be freed with it.
static QuillonErrorCode QuillonScriptBeginEdit(QuillonHandleRecord *edited,
                                               QuillonHandleRecord *copy) {
  QuillonScriptData *source = static_cast<QuillonScriptData *>(edited->privateData);
  if (source == NULL) {
    return QUILLON_INVALID_ARG;
  }
  copy->privateData = QuillonScriptNewData(source->plainText, source->plainPath);
  QuillonErrorCode err = QuillonScriptLoad(copy);
  QuillonScriptData *data = static_cast<QuillonScriptData *>(copy->privateData);
  // Linking comes after the load, which is what makes the copy's metadata handle.
  if (err == QUILLON_OK && source->clientMetadata != 0) {
    err = QuillonHandle_LinkWorkingCopy(source->clientMetadata, data->clientMetadata);
  }
  return err;
}

// After a discard or a commit the copy's client metadata lets go of the
// edited one's, so that the script can be edited again at once.
static QuillonErrorCode QuillonScriptDiscard(QuillonHandleRecord *copy) {
  QuillonScriptData *data = static_cast<QuillonScriptData *>(copy->privateData);
  if (data != NULL && data->clientMetadata != 0) {
    // Closed but not released: the reference stays in the private data until
    // QuillonScriptDestroyData gives it back, so the field must keep its value.
    QuillonHandle_Close(data->clientMetadata);
  }
  return QUILLON_OK;
}

static QuillonErrorCode QuillonScriptCommit(QuillonHandleRecord *copy, Bool flag, Bool *async) {
  (void)flag;
  // The work is finished on return, so there is nothing to wait for. QuillonScriptList_Commit
  // passes null here.
  if (async != NULL) {
    *async = FALSE;
  }
  QuillonScriptData *data = static_cast<QuillonScriptData *>(copy->privateData);
  if (data == NULL || !data->plainText) {
    return QUILLON_OK; // the object file is saved by the commit itself
  }
  char *code = NULL;
  QuillonErrorCode err = QuillonFile_GetString(copy->file, copy->fileNode, "Code", 0, &code);
  if (err != QUILLON_OK) {
    return err;
  }
  // A missing value is written as an empty file.
  const char *text = code != NULL ? code : "";
  // The length leaves out the terminating null: a code of "exit" writes 4 bytes.
  int status = File_ReplaceContents(data->plainPath, text, strlen(text), 0644);
  // Freed only after the write, because text may point into it.
  free(code);
  return status == 0 ? QUILLON_OK : QUILLON_FILE_ERROR;
}

static QuillonErrorCode QuillonScriptClientMetadata(QuillonHandleRecord *rec, QuillonHandle *out) {
  QuillonScriptData *data = static_cast<QuillonScriptData *>(rec->privateData);
  if (data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // This reference is for the caller, who has to release it; the script keeps its own.
  QuillonHandle_AddRef(data->clientMetadata);
  *out = data->clientMetadata;
  return QUILLON_OK;
}

// The slots not set here stay null through the empty initializer.
QuillonHandleOps QuillonScriptInt_TypeOps(void) {
  QuillonHandleOps ops = {};
  ops.reload = QuillonScriptReload;
  ops.beginEdit = QuillonScriptBeginEdit;
  ops.discard = QuillonScriptDiscard;
  ops.destroy = QuillonScriptDestroyData;
  ops.commit = QuillonScriptCommit;
  ops.clientMetadata = QuillonScriptClientMetadata;
  return ops;
}

// --- Making, opening and deleting ------------------------------------------------------

static QuillonHost *QuillonScriptHost(QuillonHandle host) {
  void *priv = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(host, QUILLON_HANDLETYPE_HOST, &priv);
  // Null for anything but a host handle; the callers answer that with QUILLON_INVALID_ARG.
  return rec != NULL ? static_cast<QuillonHost *>(priv) : NULL;
}

// A new script handle on file (the handle takes over the caller's reference),
// locked, with its private data; null without a free handle.
static QuillonHandleRecord *QuillonScriptNewHandle(QuillonFile *file, Bool plain, const char *path,
                                                   QuillonHandle *id) {
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_SCRIPT, file, NULL, id);
  // Done whether or not a handle was found. Callers must not release file themselves after this
  // call and reach it through rec->file.
  QuillonFile_Release(file);
  if (rec != NULL) {
    rec->privateData = QuillonScriptNewData(plain, path);
    // Each successful call must be followed by QuillonScriptHandOut, which undoes this lock.
    QuillonHandle_Lock(rec);
  }
  return rec;
}

// Lets go of a new script's lock and hands it out; after a failure the release
// destroys it.
static QuillonErrorCode QuillonScriptHandOut(QuillonHandleRecord *rec, QuillonHandle id,
                                             QuillonErrorCode err, QuillonHandle *script) {
  // The lock goes first, since the release below may destroy the record.
  QuillonHandle_Unlock(rec);
  if (err != QUILLON_OK) {
    QuillonHandle_Release(id);
    return err;
  }
  *script = id;
  return QUILLON_OK;
}

// Builds the tree step by step under the new handle's lock: group, client metadata, default
// values, and last the file on disk. An object-file script may have no path; it then lives in
// memory and nothing is saved.
QuillonErrorCode QuillonScript_Create(QuillonHandle host, const char *path, int32 flags,
                                      QuillonHandle *script) {
  if (script == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *script = 0;
  // *script is already 0 here, so every failure from now on leaves the caller with no handle.
  QuillonHost *hostRec = QuillonScriptHost(host);
  Bool plain = (flags & QUILLON_SCRIPT_PLAIN_TEXT) != 0;
  if (hostRec == NULL || (plain && path == NULL)) {
    return QUILLON_INVALID_ARG;
  }
  QuillonFile *file = NULL;
  // A plain-text script's tree gets no path, so that the object file's XML is not tied to the text
  // file.
  QuillonErrorCode err = QuillonFile_Create(hostRec, plain ? NULL : path, QUILLON_OBJECT_SCRIPT,
                                            &file);
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonScriptNewHandle(file, plain, path, &id);
  if (rec == NULL) {
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonScriptData *data = static_cast<QuillonScriptData *>(rec->privateData);
  Node *group = NULL;
  err = QuillonFile_AddGroup(rec->file, NULL, QUILLON_SCRIPT_GROUP, -1, &group);
  if (err == QUILLON_OK) {
    // Set before the metadata is made, so that the record already points at its group.
    rec->fileNode = group;
    err = QuillonClientMetadata_Create(rec->file, group, rec, &data->clientMetadata);
  }
  if (err == QUILLON_OK) {
    err = QuillonScriptSetDefaults(rec->file, group, "");
  }
  if (err == QUILLON_OK && plain) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = QUILLON_FILE_ERROR;
    } else {
      close(fd);
    }
  } else if (err == QUILLON_OK && path != NULL) {
    // Saved last, so the file holds the group, the metadata and the defaults from the start.
    err = QuillonFile_Save(rec->file);
  }
  return QuillonScriptHandOut(rec, id, err, script);
}

// Tries three things in turn: a handle already open on this path, an object file, and plain text.
// Only QUILLON_INVALID_XML leads to the last; other load errors go back to the caller.
QuillonErrorCode QuillonScript_Open(QuillonHandle host, const char *path, QuillonHandle *script) {
  if (script == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *script = 0;
  QuillonHost *hostRec = QuillonScriptHost(host);
  if (hostRec == NULL || path == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Sharing the open handle avoids two trees for one file, whose changes would not see each other.
  if (QuillonHandle_FindOpenByPath(path, QUILLON_FIND_BY_FILE, QUILLON_HANDLETYPE_SCRIPT, script)) {
    return QUILLON_OK;
  }
  QuillonFile *file = NULL;
  int32 kind = 0;
  Bool plain = FALSE;
  QuillonErrorCode err = QuillonFile_Load(hostRec, path, &file, &kind);
  if (err == QUILLON_INVALID_XML) {
    // No object file of ours: the whole file is the script's code.
    plain = TRUE;
    err = QuillonFile_Create(hostRec, NULL, QUILLON_OBJECT_SCRIPT, &file);
    if (err == QUILLON_OK) {
      // The empty group has to exist, because QuillonScriptLoad looks it up and fails without it.
      err = QuillonFile_AddGroup(file, NULL, QUILLON_SCRIPT_GROUP, -1, NULL);
    }
  } else if (err == QUILLON_OK && kind != QUILLON_OBJECT_SCRIPT) {
    // A readable object file of another kind is refused, not taken for plain text.
    err = QUILLON_ERROR_INCORRECT_FILE_TYPE;
  }
  if (err != QUILLON_OK) {
    QuillonFile_Release(file);
    return err;
  }
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonScriptNewHandle(file, plain, path, &id);
  if (rec == NULL) {
    return QUILLON_TOO_MANY_HANDLES;
  }
  // The load is an argument, so it finishes under the lock before QuillonScriptHandOut lets go of
  // it.
  return QuillonScriptHandOut(rec, id, QuillonScriptLoad(rec), script);
}

// Removes the script from disk and closes its handle. The caller's reference stays and still has
// to be released, as QuillonScriptListDrop does after QuillonScriptList_Delete.
QuillonErrorCode QuillonScript_Delete(QuillonHandle script) {
  void *priv = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(script, QUILLON_HANDLETYPE_SCRIPT, &priv);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  // A script in use is left untouched, on disk as well as in memory.
  if (rec->busyFlags != 0) {
    QuillonHandle_Unlock(rec);
    return QUILLON_ERROR_OBJECT_IS_BUSY;
  }
  QuillonScriptData *data = static_cast<QuillonScriptData *>(priv);
  if (data->plainText && data->plainPath != NULL) {
    File_UnlinkIfExists(data->plainPath);
  }
  QuillonErrorCode err = QuillonFile_DeleteFromDisk(rec->file);
  if (err == QUILLON_OK) {
    // The handle lets go of its tree only after a successful delete. The node pointer belongs to
    // that tree and is cleared with it.
    QuillonFile_Release(rec->file);
    rec->file = NULL;
    rec->fileNode = NULL;
  }
  QuillonHandle_Unlock(rec);
  if (err == QUILLON_OK) {
    QuillonHandle_Close(script);
  }
  return err;
}

// --- Script lists -------------------------------------------------------------------------

static void QuillonScriptListDrop(QuillonScriptList *list, Bool close) {
  // With close FALSE the handles are only released, which is for working copies that
  // QuillonHandle_DiscardEdit has already dealt with. The folder path is not touched here; callers
  // keep or free it.
  for (int32 i = 0; i < list->count; i++) {
    if (close) {
      QuillonHandle_Close(list->scripts[i]);
    }
    QuillonHandle_Release(list->scripts[i]);
  }
  free(list->scripts);
  list->scripts = NULL;
  list->count = 0;
}

// The list takes over the caller's reference. With two scripts held, the array grows to three and
// the new one goes to index 2; a null array starts at one.
static void QuillonScriptListAppend(QuillonScriptList *list, QuillonHandle script) {
  list->scripts = static_cast<QuillonHandle *>(
      Util_SafeRealloc(list->scripts, (list->count + 1) * sizeof *list->scripts));
  list->scripts[list->count++] = script;
}

// Sets up a new owner's file: the group with a random id, its client metadata, then the script
// list. owner->file must be set. The list comes last, and a failure on the way returns without
// loading it.
QuillonErrorCode QuillonScriptList_StartOwnerFile(QuillonHandleRecord *owner, const char *groupName,
                                                  const char *idKey, QuillonHandle *clientMetadata,
                                                  QuillonScriptList *list) {
  ulm::NodeLib::Node *group = NULL;
  QuillonErrorCode err = QuillonFile_AddGroup(owner->file, NULL, groupName, -1, &group);
  if (err != QUILLON_OK) {
    return err;
  }
  owner->fileNode = group;
  char *uuid = UUID_CreateRandom();
  err = QuillonFile_SetString(owner->file, group, idKey, 0, uuid);
  free(uuid);
  if (err == QUILLON_OK) {
    err = QuillonClientMetadata_Create(owner->file, group, owner, clientMetadata);
  }
  if (err == QUILLON_OK) {
    err = QuillonScriptList_Load(owner, list);
  }
  return err;
}

// Rebuilds the list from the files in the scripts folder beside the owner's file, making that
// folder if needed. Any previous list is dropped, so handles kept from QuillonScriptList_Get are
// closed by this.
QuillonErrorCode QuillonScriptList_Load(QuillonHandleRecord *owner, QuillonScriptList *list) {
  free(list->dir);
  list->dir = NULL;
  // The old handles go first, so a script that opens again is a live handle.
  QuillonScriptListDrop(list, TRUE);
  const char *ownerPath = QuillonHandle_GetFilePath(owner);
  // An owner without a file has an empty list and a null dir, which makes QuillonScriptList_Add
  // refuse.
  if (ownerPath == NULL) {
    return QUILLON_OK;
  }
  const char *slash = strrchr(ownerPath, '/');
  // Keeps the slash: "/vms/a/a.rux" gives the 7 characters "/vms/a/" and then "/vms/a/scripts". A
  // path without a slash gives the relative "scripts".
  std::string dir = slash != NULL ? std::string(ownerPath, slash + 1 - ownerPath) : std::string();
  dir += QUILLON_SCRIPT_DIR;
  list->dir = Util_SafeStrdup(dir.c_str());
  File_CreateDirectory(list->dir); // a folder there already is fine
  char **names = NULL;
  int count = File_ListDirectory(list->dir, &names);
  QuillonHost *host = QuillonHost_GetCurrent();
  for (int i = 0; i < count; i++) {
    std::string path = dir + "/" + names[i];
    QuillonHandle script = 0;
    // Folders and files that do not open as scripts are passed over, and the load still succeeds.
    // A file that is not XML counts as a plain-text script.
    if (!File_IsDirectory(path.c_str()) && host != NULL &&
        QuillonScript_Open(host->handle, path.c_str(), &script) == QUILLON_OK) {
      QuillonScriptListAppend(list, script);
    }
    free(names[i]);
  }
  free(names);
  return QUILLON_OK;
}

QuillonErrorCode QuillonScriptList_Add(QuillonHandleRecord *owner, QuillonScriptList *list,
                                       const char *name, int32 flags, QuillonHandle *script) {
  if (script == NULL || name == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *script = 0;
  if (owner->type != QUILLON_HANDLETYPE_VM && owner->type != QUILLON_HANDLETYPE_VMTEAM) {
    return QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE;
  }
  QuillonHost *host = QuillonHost_GetCurrent();
  // A null dir means the owner has no file yet, so there is no folder to put the script in.
  if (list->dir == NULL || host == NULL) {
    return QUILLON_INVALID_ARG;
  }
  std::string path = std::string(list->dir) + "/" + name;
  QuillonHandle made = 0;
  QuillonErrorCode err = QuillonScript_Create(host->handle, path.c_str(), flags, &made);
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonScriptListAppend(list, made);
  // The list keeps the reference from QuillonScript_Create; this second one belongs to the caller.
  QuillonHandle_AddRef(made);
  *script = made;
  return QUILLON_OK;
}

QuillonErrorCode QuillonScriptList_Get(QuillonScriptList *list, int32 index,
                                       QuillonHandle *script) {
  if (script == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *script = 0;
  // With two scripts, 0 and 1 are valid, while -1 and 2 answer QUILLON_NOT_FOUND with *script at
  // 0.
  if (index < 0 || index >= list->count) {
    return QUILLON_NOT_FOUND;
  }
  QuillonHandle_AddRef(list->scripts[index]);
  *script = list->scripts[index];
  return QUILLON_OK;
}

// Leaves a valid empty list, so a second call does no harm.
void QuillonScriptList_Free(QuillonScriptList *list) {
  QuillonScriptListDrop(list, TRUE);
  free(list->dir);
  list->dir = NULL;
}

QuillonErrorCode QuillonScriptList_Delete(QuillonScriptList *list) {
  for (int32 i = 0; i < list->count; i++) {
    QuillonScript_Delete(list->scripts[i]);
  }
  QuillonScriptListDrop(list, TRUE);
  // The scripts' handles are let go before their folder is removed, and this step alone decides
  // the result.
  if (list->dir != NULL && !File_DeleteDirectoryTree(list->dir)) {
    return QUILLON_FILE_ERROR;
  }
  return QUILLON_OK;
}

// Writes the code of the list's plain-text scripts to their files by calling the commit hook
// directly, under each script's lock. It stops at the first failure, and files written before that
// stay written.
QuillonErrorCode QuillonScriptList_Commit(QuillonScriptList *list) {
  for (int32 i = 0; i < list->count; i++) {
    QuillonHandleRecord *rec = QuillonHandle_Lookup(list->scripts[i], QUILLON_HANDLETYPE_SCRIPT,
                                                    NULL);
    // A handle that no longer resolves to a script is skipped and does not fail the commit.
    if (rec == NULL) {
      continue;
    }
    QuillonHandle_Lock(rec);
    QuillonErrorCode err = QuillonScriptCommit(rec, TRUE, NULL);
    QuillonHandle_Unlock(rec);
    if (err != QUILLON_OK) {
      return err;
    }
  }
  return QUILLON_OK;
}

// For lists of working copies made by QuillonScriptList_CopyForEdit: ends each edit, then drops
// the references.
void QuillonScriptList_Discard(QuillonScriptList *list) {
  for (int32 i = 0; i < list->count; i++) {
    QuillonHandle_DiscardEdit(list->scripts[i]);
  }
  QuillonScriptListDrop(list, FALSE);
}

// Begins an edit of each script and collects the copies in the same order. The destination must
// hold no scripts yet, because copies are appended, and its dir must be null or owned, because it
// is freed.
QuillonErrorCode QuillonScriptList_CopyForEdit(QuillonScriptList *source,
                                               QuillonScriptList *destination) {
  free(destination->dir);
  destination->dir = source->dir != NULL ? Util_SafeStrdup(source->dir) : NULL;
  for (int32 i = 0; i < source->count; i++) {
    QuillonHandle copy = 0;
    QuillonErrorCode err = QuillonHandle_BeginEdit(source->scripts[i], 0, &copy);
    if (err != QUILLON_OK) {
      // All or nothing for the handles: if the third of three cannot be edited, the two copies
      // already made are discarded and the list ends up empty.
      QuillonScriptList_Discard(destination);
      return err;
    }
    QuillonScriptListAppend(destination, copy);
  }
  return QUILLON_OK;
}

// Looks at the last dot only and ignores case: "start.VMAC" matches, "a.xml.bak" and "README" do
// not.
static Bool QuillonScriptIsObjectFileName(const char *name) {
  const char *dot = strrchr(name, '.');
  return dot != NULL && (strcasecmp(dot, ".xml") == 0 || strcasecmp(dot, ".vmac") == 0);
}

// Works from the VM's folder alone, without handles or a list. It removes just the files named
// like object files, so other files a user keeps there survive.
void QuillonScript_DeleteScriptDirectory(const char *vmDir) {
  if (vmDir == NULL) {
    return;
  }
  std::string dir = std::string(vmDir) + "/" + QUILLON_SCRIPT_DIR;
  char **names = NULL;
  int count = File_ListDirectory(dir.c_str(), &names);
  for (int i = 0; i < count; i++) {
    if (QuillonScriptIsObjectFileName(names[i])) {
      File_Unlink((dir + "/" + names[i]).c_str());
    }
    free(names[i]);
  }
  free(names);
  // Succeeds only on an empty folder. If other files remain, the folder stays and a warning is
  // logged.
  if (!File_DeleteEmptyDirectory(dir.c_str())) {
    Warning("Couldn't remove directory `%s'.\n", dir.c_str());
  }
}
