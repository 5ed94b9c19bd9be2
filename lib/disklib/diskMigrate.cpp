// Migration of disks of the legacy create types to the current ones, and
// re-encryption of a disk into a copy under new crypto parameters.
//
// The new disk is made beside the old one under a temporary name ("-migratetmp",
// "-reencrypttmp"); a redo log is copied into a new child of an empty temporary
// parent ("-parenttmp") that carries the content id the old redo log expects of
// its parent. Only when the new disk is whole does it take the old one's name:
// the old disk first moves to a name of its own ("-migrateold",
// "-reencryptold"), the new one is renamed into place, and the old one is
// deleted last. A failing move puts the old disk back, so the name always
// carries a whole disk. A plain legacy disk's migration moves no data: its new
// descriptor names the old files, so the old descriptor alone is set aside.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/rawDevice.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

#define MIGRATE_LOG "DISKLIB-MIGRATE   :"

// Carries a finished re-encryption from DiskLib_Reencrypt to DiskLib_ReencryptCommit or
// DiskLib_ReencryptAbort. It is zero-allocated, so a key list the caller did not pass stays NULL,
// and the two names are filled in only once the copy is complete.
struct DiskLibReencryptContext {
  KeySafeUserKeyList *newKeys; // copies, owned
  // Needed at commit time to move the original aside and delete it; the new keys open the copy
  // instead.
  KeySafeUserKeyList *oldKeys;
  char *fileName;
  char *tmpName;
};

namespace {

const char MIGRATE_TMP[] = "-migratetmp";
const char PARENT_TMP[] = "-parenttmp";
const char REENCRYPT_TMP[] = "-reencrypttmp";
const char MIGRATE_OLD[] = "-migrateold";
const char REENCRYPT_OLD[] = "-reencryptold";

// The first failure of an operation and the reason its log line gives.
struct Outcome {
  DiskLibError err = DISKLIBERR_SUCCESS;
  const char *reason = "";

  Bool Ok() const { return DISKLIB_SUCCEEDED(err); }
  // Returns whether the whole operation is still good, not whether e succeeded. After a first
  // failure a later Check with a success code still returns FALSE, and a later error replaces
  // neither err nor reason. That lets cleanup steps report through the same Outcome without hiding
  // the original cause.
  Bool Check(DiskLibError e, const char *why) {
    if (DISKLIB_FAILED(e) && Ok()) {
      err = e;
      reason = why;
    }
    return Ok();
  }
};

// Device and inode number together identify a file however its path is spelled, so two descriptors
// that reach one extent by different names still compare equal.
typedef std::pair<dev_t, ino_t> FileId;

// Uses lstat, so a symbolic link whose target is gone still counts as existing. Any lstat failure,
// a lack of permission included, reads as absent.
Bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Callback for DiskLib_EnumerateFiles: data is the caller's vector, and the two numbers passed
// along with each file are not needed here.
void EnumerateInto(void *data, const char *file, uint32, uint32) {
  static_cast<std::vector<std::string> *>(data)->push_back(file);
}

// The files of a disk (descriptor and extents) by identity; none when it does
// not open.
std::vector<FileId> FileIdsOf(const std::string &disk, KeySafeUserKeyList *keys) {
  std::vector<std::string> names;
  // A failed enumeration may have delivered some names already; they are dropped so that a partial
  // list is not taken for the disk's files.
  if (DISKLIB_FAILED(DiskLib_EnumerateFiles(disk.c_str(), keys, EnumerateInto, &names))) {
    names.clear();
  }
  // The disk's own path is added in either case, so a disk that cannot be enumerated still yields
  // the identity of its descriptor. A file listed twice gives a duplicate id, which does not
  // matter to the membership test in RemoveLeftover.
  names.push_back(disk);
  std::vector<FileId> ids;
  for (const std::string &n : names) {
    struct stat st;
    if (stat(n.c_str(), &st) == 0) {
      ids.push_back(FileId(st.st_dev, st.st_ino));
    }
  }
  return ids;
}

// Removes a temporary disk an earlier run left. One that shares a file with the
// disk being converted (the descriptor a plain migration makes over the old
// files) loses its own file only: the shared ones are the disk's data.
void RemoveLeftover(const std::string &tmp, const char *what, const std::vector<FileId> &disk,
                    KeySafeUserKeyList *keys) {
  if (!Exists(tmp)) {
    return;
  }
  Log(MIGRATE_LOG " %s: destination file '%s' already exists. Removing.\n", what, tmp.c_str());
  // The leftover is enumerated with the keys it was made under, which for a re-encrypted copy are
  // the new ones and not those of the disk being converted.
  std::vector<FileId> mine = FileIdsOf(tmp, keys);
  Bool shares = FALSE;
  for (const FileId &id : mine) {
    shares |= std::find(disk.begin(), disk.end(), id) != disk.end();
  }
  // One shared file is enough to choose the single-file removal. If the leftover descriptor lists
  // the extents of the live disk, DiskLib_Unlink on it would take those extents as well.
  if (shares) {
    File_Unlink(tmp.c_str());
  } else {
    DiskLib_Unlink(tmp.c_str(), keys);
  }
}

// Opens the disk for its facts only and closes it again, so no handle is left open on it when
// MoveDisk goes on to rename it. A disk that does not open gives DISKLIB_CREATETYPE_NONE, which
// sends MoveDisk to DiskLib_Rename and lets that call report the error.
uint32 CreateTypeOf(const std::string &disk, KeySafeUserKeyList *keys) {
  DiskHandle *h = NULL;
  if (DISKLIB_FAILED(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_INFO_ONLY, keys, &h))) {
    return DISKLIB_CREATETYPE_NONE;
  }
  DiskLibInfo *info = NULL;
  uint32 type = DISKLIB_SUCCEEDED(DiskLib_GetInfo(h, &info)) ? info->createType : 0;
  DiskLib_FreeInfo(info);
  DiskLib_Close(h);
  return type;
}

// Moves a disk to another name: its descriptor alone when only the descriptor
// is its own (or the rename cannot move the disk's type), else every file.
DiskLibError MoveDisk(const std::string &from, const std::string &to, KeySafeUserKeyList *keys,
                      Bool descriptorOnly) {
  // With descriptorOnly set, the type is not looked up and the disk is not opened. Otherwise just
  // the custom type falls through to the plain file move below, which leaves the extents where
  // they are.
  if (!descriptorOnly && CreateTypeOf(from, keys) != DISKLIB_CREATETYPE_CUSTOM) {
    return DiskLib_Rename(from.c_str(), to.c_str(), keys);
  }
  // An occupied target is refused and recorded as the last failed file, so an old disk set aside
  // by an earlier run is not replaced by this move.
  if (Exists(to)) {
    DiskLib_SetLastFailedFile(to.c_str());
    return DiskLib_MakeError(DISKLIBERR_FILEEXISTS, 0);
  }
  // errno can be 0 after a failed move; EIO stands in for it, so that the failure is not turned
  // into an error built from errno 0.
  if (!File_Move(from.c_str(), to.c_str())) {
    return DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
  }
  return DISKLIBERR_SUCCESS;
}

// Tells the caller of ReplaceDisk which of the two moves failed, since the error code alone does
// not. A failed deletion of the old disk is not among the values, because the replacement has
// succeeded by then.
enum ReplaceFailure {
  REPLACE_NONE,
  REPLACE_OLD_STAYED, // the old disk could not leave its name
  REPLACE_NEW_REFUSED // the new disk could not take it; the old one is back
};

// Puts the disk tmp in the place of the disk name (see the top of the file).
DiskLibError ReplaceDisk(const std::string &name, const std::string &tmp, const char *asideSuffix,
                         KeySafeUserKeyList *oldKeys, KeySafeUserKeyList *newKeys,
                         Bool descriptorOnly, ReplaceFailure *failure) {
  *failure = REPLACE_NONE;
  // With name "d" and the suffix "-migrateold", the steps are: "d" becomes "d-migrateold",
  // "d-migratetmp" becomes "d", and "d-migrateold" is deleted. The handles on both disks are
  // closed by the callers before this starts.
  std::string aside = name + asideSuffix;
  DiskLibError err = MoveDisk(name, aside, oldKeys, descriptorOnly);
  if (DISKLIB_FAILED(err)) {
    *failure = REPLACE_OLD_STAYED;
    return err;
  }
  // The copy is renamed under newKeys, while each step on the old disk uses oldKeys; in a
  // re-encryption the two lists differ and must not be swapped.
  err = DiskLib_Rename(tmp.c_str(), name.c_str(), newKeys);
  if (DISKLIB_FAILED(err)) {
    *failure = REPLACE_NEW_REFUSED;
    // The move back repeats the first move with its ends exchanged and the same descriptorOnly, so
    // it touches the same set of files. Its own failure is only logged; the caller gets the error
    // of the rename that caused it.
    DiskLibError back = MoveDisk(aside, name, oldKeys, descriptorOnly);
    if (DISKLIB_FAILED(back)) {
      Log(MIGRATE_LOG " \"%s\" : could not move the old disk back from '%s': %s (%d).\n",
          name.c_str(), aside.c_str(), DiskLib_Err2String(back), (int)back);
    }
    return err;
  }
  DiskLibError gone = DISKLIBERR_SUCCESS;
  // In descriptor-only mode the new descriptor lists the old extents, so just the descriptor file
  // set aside may go. DiskLib_Unlink works on a whole disk and is kept for the case where the new
  // disk has files of its own.
  if (!descriptorOnly) {
    gone = DiskLib_Unlink(aside.c_str(), oldKeys);
  } else if (File_Unlink(aside.c_str()) != 0) {
    gone = DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
  }
  if (DISKLIB_FAILED(gone)) {
    // The new disk has the name; the old one only costs its space.
    Log(MIGRATE_LOG " \"%s\" : the old disk stays as '%s': %s (%d).\n", name.c_str(), aside.c_str(),
        DiskLib_Err2String(gone), (int)gone);
  }
  return DISKLIBERR_SUCCESS;
}

// The adapter type the top link's database names; ide when it names none.
uint32 AdapterOf(DiskHandle *h) {
  char *a = NULL;
  Chain_Ops(h->chain)->dbGet(h->chain, "adapterType", &a, FALSE);
  // A name that maps to the unknown adapter type also ends as IDE, so the creation parameters
  // built from this result never carry the unknown value. The string from dbGet belongs to this
  // function, which frees it.
  uint32 t = a != NULL ? DiskLib_AdapterTypeFromString(a) : 0;
  free(a);
  return t != DISKLIB_ADAPTER_UNKNOWN ? t : (uint32)DISKLIB_ADAPTER_IDE;
}

// Compares the free space at tmp with the space the old disk uses plus a margin given in sectors.
// With 512-byte sectors, a margin of 2048 adds 1,048,576 bytes.
Bool EnoughSpace(const std::string &tmp, const DiskLibInfo *info) {
  int64 freeBytes = File_GetFreeSpace(tmp.c_str());
  uint64 need = info->spaceUsed +
                DiskLib_GetSettings()->createSpaceSafetyMargin * DISKLIB_SECTOR_SIZE;
  // The sign is tested before the cast: a negative result means the free space is unknown, and as
  // an unsigned number it would pass for a huge amount.
  return freeBytes >= 0 && (uint64)freeBytes >= need;
}

// Clears the caller's handle even when the close fails, so a second call on the same variable does
// nothing and exit paths can call it unconditionally. A failure reaches the log only, never the
// caller's Outcome; code that must fail on a bad close calls DiskLib_Close itself.
void CloseLogged(DiskHandle **h, const char *name, const char *which) {
  if (*h == NULL) {
    return;
  }
  DiskLibError err = DiskLib_Close(*h);
  *h = NULL;
  if (DISKLIB_FAILED(err) && which != NULL) {
    Log(MIGRATE_LOG " \"%s\" : %s disk close failed: %s.\n", name, which, DiskLib_Err2String(err));
  }
}

// An empty growable parent of capacity whose content id is the one the redo log
// of info expects of its parent.
DiskLibError MigrateCreateParent(DiskLibProgressCB progress, void *progressData,
                                 const DiskLibInfo *info, const std::string &tmpParent,
                                 uint32 adapter) {
  Outcome o;
  DiskLibCreateParam p = {};
  p.adapterType = adapter;
  p.createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
  p.fileName = const_cast<char *>(tmpParent.c_str());
  p.capacity = info->capacity;
  p.grainSize = 128;
  Bool made = o.Check(DiskLib_Create(&p, progress, progressData), "Creation of parent failed");
  DiskHandle *h = NULL;
  DiskLibInfo *pi = NULL;
  // The steps are chained so that each runs only if the one before it worked. h and pi start as
  // NULL, which lets the code below clean up after a stop at any point.
  if (made && o.Check(DiskLib_Open(tmpParent.c_str(), 0, NULL, &h), "Couldn't open parent") &&
      o.Check(DiskLib_GetInfo(h, &pi), "Couldn't get info")) {
    pi->cid = info->parentCID;
    o.Check(DiskLib_SetInfo(h, pi), "Couldn't set info for Parent");
  }
  DiskLib_FreeInfo(pi);
  if (h != NULL) {
    // The close is checked because the content id was just changed through this handle. If an
    // earlier step failed, Check keeps that first error.
    DiskLibError cerr = DiskLib_Close(h);
    o.Check(cerr, "Couldn't close parent");
  }
  if (!o.Ok()) {
    // The file is removed only if this call created it. On success it stays, and CopyRedoLog
    // deletes it after the copy.
    if (made) {
      DiskLib_Unlink(tmpParent.c_str(), NULL);
    }
    Log(MIGRATE_LOG " Create Parent failed %s (%d) %s.\n", tmpParent.c_str(), (int)o.err, o.reason);
  }
  return o.err;
}

// Copies the redo log old (opened alone, with the facts info) into the new child
// param->fileName: the child is made under a temporary parent attached beneath
// old, takes what old holds, and then old's content id and parent hint. The
// temporary parent is gone afterwards and old is closed.
void CopyRedoLog(DiskHandle **old, const DiskLibInfo *info, DiskLibCreateParam *param,
                 const std::string &tmpParent, uint32 adapter, KeySafeUserKeyList *newKeys,
                 Bool wholeDB, const char *name, DiskLibProgressCB progress, void *progressData,
                 Outcome *o) {
  // Each step runs only while o is good, but the closing steps at the end run regardless. The
  // order is fixed: create the parent, create the child under it, attach the parent beneath old,
  // copy, then reopen the child to correct its facts.
  DiskLibSettings *settings = DiskLib_GetSettings();
  DiskHandle *parent = NULL;
  DiskHandle *child = NULL;
  Bool parentMade = o->Check(MigrateCreateParent(progress, progressData, info, tmpParent, adapter),
                             "Couldn't create parent");
  if (parentMade) {
    o->Check(DiskLib_Open(tmpParent.c_str(), DISKLIB_OPEN_READONLY, NULL, &parent),
             "Couldn't open parent");
  }
  if (o->Ok()) {
    o->Check(DiskLib_CreateChild(parent, param), "Couldn't create Child");
  }
  // The old redo log reads through an empty parent of the content id it expects.
  if (o->Ok() && o->Check(DiskLib_Attach(parent, *old), "Couldn't Attach")) {
    // Once attached, the parent is reached through old, so the local handle is dropped. The
    // CloseLogged call for parent at the end therefore acts only when the attach did not happen or
    // failed.
    parent = NULL;
  }
  if (o->Ok()) {
    // Bit 1 of bufferedMigrate selects buffered access for the new disk here; bit 2 does the same
    // for the source disk in the callers. A value of 3 buffers both sides.
    uint32 flags = (settings->bufferedMigrate & 1) ? DISKLIB_OPEN_BUFFERED | DISKLIB_OPEN_PARENTS
                                                   : DISKLIB_OPEN_PARENTS;
    o->Check(DiskLib_Open(param->fileName, flags, newKeys, &child), "Couldn't Open the new Chain");
  }
  if (o->Ok()) {
    // Re-encryption keeps the whole database and fails if an entry cannot be written. Migration
    // carries over just the two version entries below, and one that is absent or cannot be written
    // does not stop it.
    if (wholeDB) {
      o->Check(DiskLib_CopyDB(*old, child), "Couldn't DBSet");
    } else {
      for (const char *key : {"toolsVersion", "virtualHWVersion"}) {
        char *value = NULL;
        if (DISKLIB_SUCCEEDED(DiskLib_DBGet(*old, key, &value)) && value != NULL) {
          DiskLib_DBSet(child, key, value);
        }
        free(value);
      }
    }
  }
  if (o->Ok()) {
    o->Check(DiskLib_SetIOMode(child, 1), "Clone Failed");
  }
  if (o->Ok()) {
    // DiskLib_CloneChain is given the child handle, and child is cleared before the call, so the
    // handle is not closed again here whether the clone succeeds or fails. The source's content id
    // goes along for the new disk.
    DiskHandle *dest = child;
    child = NULL;
    o->Check(DiskLib_CloneChain(*old, dest, progress, progressData, info->cid), "Clone Failed");
  }
  // The clone used up the earlier handle, so the child is opened afresh, for its facts only, to
  // write the parent hint.
  if (o->Ok() && o->Check(DiskLib_Open(param->fileName, DISKLIB_OPEN_INFO_ONLY, newKeys, &child),
                          "Couldn't Open the new Chain")) {
    DiskLibInfo *ni = NULL;
    if (o->Check(DiskLib_GetInfo(child, &ni), "Couldn't get Info on new Handle")) {
      // The child was created under the temporary parent, which is about to be deleted; the hint
      // must name the parent of the old redo log instead. The string is duplicated because info
      // and ni are freed separately.
      free(ni->parentFileNameHint);
      ni->parentFileNameHint = Util_SafeStrdup(info->parentFileNameHint);
      o->Check(DiskLib_SetInfo(child, ni), "Couldn't get Info on new Handle");
    }
    DiskLib_FreeInfo(ni);
  }
  // The handles are closed before the temporary parent is deleted below, since old may still have
  // it attached.
  CloseLogged(&child, name, "new");
  CloseLogged(old, name, "old");
  CloseLogged(&parent, name, "parent");
  // A parent that is already gone is no error, but one that cannot be deleted fails the operation,
  // and the caller then discards the new disk.
  if (parentMade && Exists(tmpParent)) {
    o->Check(DiskLib_Unlink(tmpParent.c_str(), NULL), "Couldn't Unlink Parent");
  }
}

// legacyPlain (and quarnLegacy): a new descriptor over the old files.
DiskLibError MigrateFlatDescriptor(const char *name, DiskLibProgressCB progress, void *progressData,
                                   Bool quarn) {
  std::string tmp = std::string(name) + MIGRATE_TMP;
  // The identities of the live disk's files are taken first: a leftover from an interrupted run of
  // this function lists those same files as its extents.
  RemoveLeftover(tmp, "MigrateLegacyPlain", FileIdsOf(name, NULL), NULL);
  Outcome o;
  DiskHandle *old = NULL;
  DiskChainInfo *ci = NULL;
  if (o.Check(DiskLib_Open(name, 0, NULL, &old), "Couldn't open file")) {
    o.Check(DiskChainGetInfo(old->chain, &ci), "Couldn't get Info for parent");
  }
  std::vector<DiskLibExtentCreateParam> extents;
  DiskLinkInfo *li = o.Ok() ? ci->links[0] : NULL;
  // A quarn disk is described by its first extent alone; a plain disk contributes each extent of
  // the top link, in order. li is NULL after an earlier failure, so o.Ok() has to be tested before
  // numExtents is read.
  for (uint32 i = 0; o.Ok() && i < li->numExtents && (!quarn || i == 0); i++) {
    const ExtentInfo *e = li->extents[i];
    // An extent that is a block device ends the migration before anything has been created, so the
    // old disk is unchanged.
    if (e->fileName != NULL && Device_IsBlockDevice(e->fileName)) {
      o.Check(DiskLib_MakeError(DISKLIBERR_INVAL, 0),
              "Partition based extent migration not Implemented");
      break;
    }
    DiskLibExtentCreateParam x = {};
    // Borrows the string from ci, which is why ci is freed only after DiskLib_CreateFromParam has
    // used the extents.
    x.backingFile = e->fileName;
    x.perm = e->access;
    x.length = e->sectors;
    x.type = quarn ? EXTENT_TYPE_QUARN : EXTENT_TYPE_FLAT;
    extents.push_back(x);
  }
  Bool made = FALSE;
  if (o.Ok()) {
    DiskLibCreateParam p = {};
    p.adapterType = AdapterOf(old);
    // The custom type lets the descriptor be made over an explicit list of existing files; the
    // final type is written below, once the descriptor exists.
    p.createType = DISKLIB_CREATETYPE_CUSTOM;
    p.descriptorFile = const_cast<char *>(tmp.c_str());
    p.numExtents = (uint32)extents.size();
    p.extents = extents.data();
    made = o.Check(DiskLib_CreateFromParam(&p, progress, progressData),
                   "Couldn't create new DescriptorFile");
  }
  DiskHandle *nh = NULL;
  if (o.Ok() && o.Check(DiskLib_Open(tmp.c_str(), DISKLIB_OPEN_INFO_ONLY, NULL, &nh),
                        "Couldn't Open the new Chain")) {
    DiskLibInfo *info = NULL;
    if (o.Check(DiskLib_GetInfo(old, &info), "Couldn't Set Info")) {
      // The facts of the old disk are written to the new descriptor with only the type changed.
      // One plain extent gives MONOLITHICFLAT, three give TWOGBMAXEXTENTFLAT, and a quarn disk
      // gives QUARN whatever its count.
      info->createType = quarn                 ? DISKLIB_CREATETYPE_QUARN
                         : extents.size() == 1 ? DISKLIB_CREATETYPE_MONOLITHICFLAT
                                               : DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT;
      o.Check(DiskLib_SetInfo(nh, info), "Couldn't Set Info");
    }
    DiskLib_FreeInfo(info);
    if (o.Ok()) {
      o.Check(DiskLib_CopyDB(old, nh), "Couldn't DBSet");
    }
  }
  DiskChainFreeInfo(ci);
  CloseLogged(&nh, name, "new");
  CloseLogged(&old, name, "old");
  if (o.Ok()) {
    ReplaceFailure failure;
    // TRUE restricts the exchange to descriptors, so the old descriptor is set aside and deleted
    // while the extents stay in place for the new one.
    DiskLibError err = ReplaceDisk(name, tmp, MIGRATE_OLD, NULL, NULL, TRUE, &failure);
    o.Check(err, failure == REPLACE_OLD_STAYED ? "Couldn't Unlink old disk"
                                               : "Couldn't rename tmpFileName");
  }
  if (!o.Ok()) {
    if (made && Exists(tmp)) {
      // Its extents are the old disk's files.
      File_Unlink(tmp.c_str());
    }
    Log(MIGRATE_LOG " \"%s\" : failed to %s (%d) %s.\n", name,
        quarn ? "migrateLegacyQuarn" : "migrateLegacyPlain", (int)o.err, o.reason);
  }
  return o.err;
}

// Copies the data into a new sparse disk, unlike MigrateFlatDescriptor, so it needs free space for
// a second copy. A disk with a parent keeps its place in the chain by way of CopyRedoLog.
DiskLibError MigrateLegacySparse(const char *name, Bool monolithic, DiskLibProgressCB progress,
                                 void *progressData) {
  DiskLibSettings *settings = DiskLib_GetSettings();
  std::string tmp = std::string(name) + MIGRATE_TMP;
  std::string tmpParent = std::string(name) + PARENT_TMP;
  std::vector<FileId> own = FileIdsOf(name, NULL);
  RemoveLeftover(tmp, "MigrateLegacySparse", own, NULL);
  RemoveLeftover(tmpParent, "MigrateLegacySparse", own, NULL);
  Outcome o;
  DiskHandle *old = NULL;
  DiskLibInfo *info = NULL;
  uint32 flags = (settings->bufferedMigrate & 2) ? DISKLIB_OPEN_BUFFERED : 0;
  // EnoughSpace reads info, so it must come last in this chain, after the open and the query have
  // both succeeded.
  if (o.Check(DiskLib_Open(name, flags, NULL, &old), "Couldn't open file") &&
      o.Check(DiskLib_GetInfo(old, &info), "Couldn't open file") && !EnoughSpace(tmp, info)) {
    o.Check(DiskLib_MakeError(DISKLIBERR_NOSPACE, 0), "Not enough disk space for migration");
  }
  Bool started = FALSE;
  if (o.Ok()) {
    uint32 adapter = AdapterOf(old);
    DiskLibCreateParam p = {};
    p.adapterType = adapter;
    p.createType = monolithic ? DISKLIB_CREATETYPE_MONOLITHICSPARSE
                              : DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
    p.fileName = const_cast<char *>(tmp.c_str());
    p.capacity = info->capacity;
    p.grainSize = 128;
    // Set before the copy begins, so that a clone that fails halfway is cleaned up below. If the
    // open or the space check fails, it stays FALSE and nothing is deleted.
    started = TRUE;
    // Without a parent the disk is cloned in one call. A redo log holds only its own changes, so
    // it goes through CopyRedoLog, which keeps it a child instead of flattening it.
    if (info->parentCID == DISKLIB_NO_PARENT_CID) {
      o.Check(DiskLib_Clone(old, &p, progress, progressData), "Clone Failed");
      // This close is checked, and a failure keeps the old disk from being replaced. Clearing old
      // turns the CloseLogged call below into a no-op.
      DiskLibError cerr = DiskLib_Close(old);
      old = NULL;
      o.Check(cerr, "Couldn't close the disk?");
    } else {
      CopyRedoLog(&old, info, &p, tmpParent, adapter, NULL, FALSE, name, progress, progressData,
                  &o);
    }
  }
  CloseLogged(&old, name, "old");
  DiskLib_FreeInfo(info);
  if (o.Ok()) {
    ReplaceFailure failure;
    // FALSE moves and later deletes the old disk with its extents, because the new disk has files
    // of its own.
    DiskLibError err = ReplaceDisk(name, tmp, MIGRATE_OLD, NULL, NULL, FALSE, &failure);
    o.Check(err, failure == REPLACE_OLD_STAYED ? "Couldn't unlink" : "Couldn't rename tmp file");
  }
  if (!o.Ok()) {
    if (started) {
      for (const std::string &t : {tmp, tmpParent}) {
        if (Exists(t)) {
          DiskLib_Unlink(t.c_str(), NULL);
        }
      }
    }
    Log(MIGRATE_LOG " \"%s\" : failed to migrateLegacySparse (%d) %s.\n", name, (int)o.err,
        o.reason);
  }
  return o.err;
}

void FreeContext(DiskLibReencryptContext *ctx) {
  if (ctx == NULL) {
    return;
  }
  KeySafeUserKeyList_Destroy(ctx->newKeys);
  KeySafeUserKeyList_Destroy(ctx->oldKeys);
  free(ctx->fileName);
  free(ctx->tmpName);
  free(ctx);
}

} // namespace

// Copies the database entries one by one and goes on after a failed write. If writes 2 and 4 of 5
// fail, the other three are still copied and the error of write 4 is returned. Entries that cannot
// be read are skipped without an error. The key array ends with NULL, and both the array and its
// strings are freed here.
DiskLibError DiskLib_CopyDB(DiskHandle *source, DiskHandle *dest) {
  DiskLibError result = DISKLIBERR_SUCCESS;
  char **keys = DiskLib_DBGetKeys(source);
  for (char **k = keys; k != NULL && *k != NULL; k++) {
    char *value = NULL;
    if (DISKLIB_SUCCEEDED(DiskLib_DBGet(source, *k, &value)) && value != NULL) {
      DiskLibError err = DiskLib_DBSet(dest, *k, value);
      if (DISKLIB_FAILED(err)) {
        result = err;
      }
    }
    free(value);
    free(*k);
  }
  free(keys);
  return result;
}

// Opens the disk only to learn its create type, then closes it before the matching helper opens it
// again and renames it. The monolithic flag matters just for legacy sparse disks; the flat helpers
// derive the new type from the extents.
DiskLibError DiskLib_Migrate(const char *fileName, Bool monolithic, DiskLibProgressCB progress,
                             void *progressData) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (fileName == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  Outcome o;
  DiskHandle *h = NULL;
  DiskLibInfo *info = NULL;
  if (o.Check(DiskLib_Open(fileName, 0, NULL, &h), "Couldn't open file")) {
    o.Check(DiskLib_GetInfo(h, &info), "Couldn't get Info");
    DiskLib_Close(h);
  }
  Bool migrated = FALSE;
  if (o.Ok()) {
    switch (info->createType) {
    case DISKLIB_CREATETYPE_LEGACYSPARSE:
      migrated = o.Check(MigrateLegacySparse(fileName, monolithic, progress, progressData),
                         "Couldn't MigrateLegacySparse");
      break;
    case DISKLIB_CREATETYPE_LEGACYPLAIN:
      migrated = o.Check(MigrateFlatDescriptor(fileName, progress, progressData, FALSE),
                         "Couldn't MigrateLegacyPlain");
      break;
    case DISKLIB_CREATETYPE_QUARNLEGACY:
      migrated = o.Check(MigrateFlatDescriptor(fileName, progress, progressData, TRUE),
                         "Couldn't MigrateLegacyQuarn");
      break;
    case DISKLIB_CREATETYPE_LEGACYSAFERAW:
      o.Check(DiskLib_MakeError(DISKLIBERR_INVAL, 0), "Not Implemented yet...");
      break;
    default:
      // Set directly and not through Check, because err must stay a success: a disk of any other
      // type is left as it is and the caller gets no error, while the log gives this reason.
      o.reason = "No need to Migrate";
      break;
    }
  }
  DiskLib_FreeInfo(info);
  if (migrated) {
    Log(MIGRATE_LOG " \"%s\" : migrated successfully.\n", fileName);
  } else {
    Log(MIGRATE_LOG " \"%s\" : failed to migrate (%d) %s.\n", fileName, (int)o.err, o.reason);
  }
  return o.err;
}

// First half of a two-step operation: it builds the re-encrypted copy beside the disk and leaves
// the original under its name. On success the caller owns *context and passes it to
// DiskLib_ReencryptCommit to make the exchange, or to DiskLib_ReencryptAbort to drop the copy. On
// failure the copy is removed and *context is NULL.
DiskLibError DiskLib_Reencrypt(const char *fileName, KeySafeUserKeyList *oldKeys,
                               DiskLibCryptoParams *newParams, DiskLibProgressCB progress,
                               void *progressData, DiskLibReencryptContext **context) {
  if (context != NULL) {
    *context = NULL;
  }
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (fileName == NULL || newParams == NULL || context == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskLibSettings *settings = DiskLib_GetSettings();
  DiskLibReencryptContext *ctx =
      static_cast<DiskLibReencryptContext *>(Util_SafeCalloc(1, sizeof *ctx));
  std::string tmp = std::string(fileName) + REENCRYPT_TMP;
  std::string tmpParent = std::string(fileName) + PARENT_TMP;
  KeySafeUserKeyList *newKeys = newParams->userKeys;
  Outcome o;
  DiskHandle *old = NULL;
  DiskLibInfo *info = NULL;
  uint32 adapter = DISKLIB_ADAPTER_IDE;
  Bool monolithic = FALSE;
  Bool flat = FALSE;
  // This first open includes the parents and reads facts only, to fix the adapter and the layout.
  // The handle is closed before leftovers are removed, and the disk is then opened a second time
  // without the parents for copying.
  if (o.Check(DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_PARENTS, oldKeys, &old),
              "Couldn't open file") &&
      o.Check(DiskLib_GetInfo(old, &info), "Couldn't get Info")) {
    adapter = AdapterOf(old);
    monolithic = DiskLib_TypeIsMonolithic(info->createType);
    flat = DiskLib_TypeIsFlat(info->createType);
  }
  CloseLogged(&old, fileName, "old");
  DiskLib_FreeInfo(info);
  info = NULL;
  Bool started = FALSE;
  if (o.Ok()) {
    std::vector<FileId> own = FileIdsOf(fileName, oldKeys);
    // The leftover copy is opened with the new keys, whereas the temporary parent is created
    // without encryption and so takes none.
    RemoveLeftover(tmp, "Reencrypt", own, newKeys);
    RemoveLeftover(tmpParent, "Reencrypt", own, NULL);
    uint32 flags = (settings->bufferedMigrate & 2) ? DISKLIB_OPEN_BUFFERED : 0;
    if (o.Check(DiskLib_Open(fileName, flags, oldKeys, &old), "Couldn't open file") &&
        o.Check(DiskLib_GetInfo(old, &info), "Couldn't get Info")) {
      Bool hasParent = info->parentCID != DISKLIB_NO_PARENT_CID;
      // A flat layout is kept only for a disk without a parent; the copy of a redo log is made
      // sparse.
      flat = flat && !hasParent;
      if (!EnoughSpace(tmp, info)) {
        o.Check(DiskLib_MakeError(DISKLIBERR_NOSPACE, 0), "Not enough disk space for reencryption");
      }
    }
  }
  if (o.Ok()) {
    DiskLibCreateParam p = {};
    p.adapterType = adapter;
    // Keeps the single-file or split layout of the source. A monolithic flat disk without a parent
    // stays MONOLITHICFLAT, but with a parent, flat was cleared above and the copy becomes
    // MONOLITHICSPARSE.
    p.createType = monolithic ? (flat ? DISKLIB_CREATETYPE_MONOLITHICFLAT
                                      : DISKLIB_CREATETYPE_MONOLITHICSPARSE)
                              : (flat ? DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT
                                      : DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE);
    p.cryptoParams = newParams;
    p.fileName = const_cast<char *>(tmp.c_str());
    p.capacity = info->capacity;
    p.grainSize = flat ? 0 : 128;
    p.allocate = FALSE;
    started = TRUE;
    if (info->parentCID == DISKLIB_NO_PARENT_CID) {
      o.Check(DiskLib_Clone(old, &p, progress, progressData), "Clone Failed");
    } else {
      CopyRedoLog(&old, info, &p, tmpParent, adapter, newKeys, TRUE, fileName, progress,
                  progressData, &o);
    }
  }
  // CopyRedoLog has already closed and cleared old, so this applies to the clone path and to early
  // failures. Unlike CloseLogged, a failed close here also fails the operation.
  if (old != NULL) {
    DiskLibError cerr = DiskLib_Close(old);
    old = NULL;
    if (DISKLIB_FAILED(cerr)) {
      Log(MIGRATE_LOG " \"%s\" : old disk close failed: %s.\n", fileName, DiskLib_Err2String(cerr));
      o.Check(cerr, "Couldn't close the old disk");
    }
  }
  DiskLib_FreeInfo(info);
  // The lists are cloned because the commit may come long after this call, when the caller's own
  // lists could be gone.
  if (o.Ok() && oldKeys != NULL &&
      KeySafeUserKeyList_Clone(oldKeys, &ctx->oldKeys) != KEYSAFE_SUCCESS) {
    o.Check(DiskLib_MakeError(DISKLIBERR_KEYSAFE, 0), "Couldn't clone the old user ring");
  }
  if (o.Ok() && newKeys != NULL &&
      KeySafeUserKeyList_Clone(newKeys, &ctx->newKeys) != KEYSAFE_SUCCESS) {
    o.Check(DiskLib_MakeError(DISKLIBERR_KEYSAFE, 0), "Couldn't clone the new user ring");
  }
  if (!o.Ok()) {
    FreeContext(ctx);
    if (started) {
      if (Exists(tmp)) {
        // Uses the caller's newKeys and not the copy in ctx, which FreeContext has just released.
        DiskLib_Unlink(tmp.c_str(), newKeys);
      }
      if (Exists(tmpParent)) {
        DiskLib_Unlink(tmpParent.c_str(), NULL);
      }
    }
    Log(MIGRATE_LOG " \"%s\" : failed to reencrypt (%d) %s.\n", fileName, (int)o.err, o.reason);
    return o.err;
  }
  ctx->fileName = Util_SafeStrdup(fileName);
  ctx->tmpName = Util_SafeStrdup(tmp.c_str());
  *context = ctx;
  return DISKLIBERR_SUCCESS;
}

// Second half of the re-encryption: exchanges the disk and its copy through ReplaceDisk. An old
// disk that could be set aside but not deleted still counts as success and is only logged.
DiskLibError DiskLib_ReencryptCommit(DiskLibReencryptContext *ctx) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (ctx == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  ReplaceFailure failure;
  DiskLibError err = ReplaceDisk(ctx->fileName, ctx->tmpName, REENCRYPT_OLD, ctx->oldKeys,
                                 ctx->newKeys, FALSE, &failure);
  if (failure == REPLACE_OLD_STAYED) {
    Log(MIGRATE_LOG " DiskLib_ReencryptCommit: Failed to unlink\n");
    // The original never left its name, so the copy is dropped. The abort also frees ctx, which
    // must not be used after this return.
    DiskLib_ReencryptAbort(ctx);
    return err;
  }
  if (failure == REPLACE_NEW_REFUSED) {
    Log(MIGRATE_LOG " DiskLib_ReencryptCommit: Failed to rename temp file\n");
    return err;
  }
  FreeContext(ctx);
  return err;
}

// Deletes the copy under the new keys and frees the context, leaving the original alone. NULL is
// accepted. If the copy cannot be deleted, that is only logged and the context is freed all the
// same, so a second abort with the same pointer is not allowed.
void DiskLib_ReencryptAbort(DiskLibReencryptContext *ctx) {
  if (ctx == NULL) {
    return;
  }
  if (ctx->tmpName != NULL && Exists(ctx->tmpName)) {
    DiskLibError err = DiskLib_Unlink(ctx->tmpName, ctx->newKeys);
    if (DISKLIB_FAILED(err)) {
      Log(MIGRATE_LOG " \"%s\" : the copy '%s' could not be deleted: %s (%d).\n", ctx->fileName,
          ctx->tmpName, DiskLib_Err2String(err), (int)err);
    }
  }
  FreeContext(ctx);
}
