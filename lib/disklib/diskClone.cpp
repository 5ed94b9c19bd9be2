// Whole disks: copying an open disk into a new disk of any create type (clone,
// the tool's convert), growing a disk, renaming, deleting and listing the files
// of a disk, and changing the parent a disk names.
//
// A file that is replaced (the monolithic sparse file after a grow by copy) is
// written completely under a temporary name beside it and then renamed over
// the old name, so that the old name always shows a whole disk and the only
// copy of the data never sits under the temporary name. A rename never puts a
// file over one that exists already.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/diskgeo/geometry.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/file/file.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// Copies, grows, renames, deletes and lists disks by working on the chain and link layers and on
// the files their extents name. A clone creates the destination, reopens it by name, copies the
// source's database entries and then its data, and takes the source's content id last. A grow
// either clones into a larger temporary disk and renames that over the old one, or lengthens or
// adds extents behind a journal; both ways it then reopens the disk to restore its facts and set
// new geometry. A rename plans its moves, checks them, rewrites the descriptor and only then moves
// files, going backwards if a move fails.
#define LIB_LOG "DISKLIB-LIB   :"

// The folder comes back from File_GetPathName as an allocated string, so it is copied and freed
// here. A NULL folder gives an empty string, which Joined later treats as "no folder".
std::string DiskLibDirOf(const std::string &path) {
  char *dir = NULL;
  File_GetPathName(path.c_str(), &dir, NULL);
  std::string d = dir != NULL ? dir : "";
  free(dir);
  return d;
}

// If no base name comes back, the whole path is used, so a name is not lost.
std::string DiskLibBaseOf(const std::string &path) {
  char *base = NULL;
  File_GetPathName(path.c_str(), NULL, &base);
  std::string b = base != NULL ? base : path;
  free(base);
  return b;
}

namespace {

// State shared by the create and copy phases of one clone. DiskLib_CloneEx sets creating before
// the create call and clears it before the copy; createTotal is learned from the create phase's
// own reports. If creation reported nothing, createSeen stays FALSE and the copy's figures pass
// through unscaled.
struct CloneProgress {
  DiskLibProgressCB cb;
  void *data;
  Bool creating;
  Bool createSeen;
  uint64 createTotal;
};

// One bar over creation and copy: the create phase fills the first half.
Bool CloneProgressWrapper(void *data, uint64 done, uint64 total) {
  CloneProgress *p = static_cast<CloneProgress *>(data);
  uint64 d = done;
  uint64 t = total;
  if (p->creating) {
    p->createSeen = TRUE;
    p->createTotal = total;
  }
  if (p->createSeen) {
    uint64 T = p->createTotal;
    // With a create total of 1000, a create report of 250 is passed on as 250 of 2000. A later
    // copy report of 50 of 200 becomes 1000 + 50 * 1000 / 200 = 1250 of 2000, so the bar goes on
    // from the half where creation ended.
    if (p->creating) {
      t = 2 * T;
    } else {
      // A copy report with a zero total stays at the halfway mark instead of dividing by zero.
      d = T + (total != 0 ? done * T / total : 0);
      t = 2 * T;
    }
  }
  // Without a callback the result is TRUE, the same as a callback that accepts the report.
  return p->cb == NULL || p->cb(p->data, d, t);
}

// The new disk's keys serve twice in DiskLib_CloneEx: to open it after creation and to delete it
// after a failed copy. They are NULL when no encryption was asked for.
KeySafeUserKeyList *ParamKeys(const DiskLibCreateParam *param) {
  return param->cryptoParams != NULL ? param->cryptoParams->userKeys : NULL;
}

Bool CloneTypeSupported(uint32 type) {
  switch (type) {
  case DISKLIB_CREATETYPE_LEGACYPLAIN:
  case DISKLIB_CREATETYPE_LEGACYSAFERAW:
  case DISKLIB_CREATETYPE_FULLDEVICE:
  case DISKLIB_CREATETYPE_PARTITIONEDDEVICE:
    // Raw devices are never clone destinations: a clone would overwrite them.
    return FALSE;
  // Any other number passes here, so the caller must have checked the range of the type first, as
  // DiskLib_CloneEx does.
  default:
    return TRUE;
  }
}

// Lives on the stack of DiskLibCloneChain while a chain copy runs, so that function may not return
// while the completion callback is still to come.
struct CloneWait {
  DiskLibError status;
  Bool done;
};

// The status is stored before done is set, because the waiter reads the status once it sees done.
void CloneChainDone(void *data, DiskLibError status) {
  CloneWait *w = static_cast<CloneWait *>(data);
  w->status = status;
  w->done = TRUE;
}

// Finishes a clone and closes the destination on every path, so the caller must not use the handle
// afterwards. The first error wins: a later failure to end the I/O mode, set the information or
// close is returned only if nothing failed before it.
DiskLibError DiskLibCloneDone(DiskHandle *dest, DiskLibError result, uint32 sourceCID) {
  // Ends the mode that DiskLib_CloneEx switched on before the copy, also when the copy failed.
  DiskLibError err = DiskLib_SetIOMode(dest, 0);
  if (DISKLIB_SUCCEEDED(result) && DISKLIB_FAILED(err)) {
    result = err;
  }
  if (DISKLIB_SUCCEEDED(result)) {
    DiskLibInfo *info = NULL;
    result = DiskLib_GetInfo(dest, &info);
    if (DISKLIB_SUCCEEDED(result)) {
      // The clone holds the same content as the source, so it takes the same content id. A failed
      // copy does not get here and so never claims that content.
      info->cid = sourceCID;
      result = DiskLib_SetInfo(dest, info);
      DiskLib_FreeInfo(info);
    }
  }
  err = DiskLib_Close(dest);
  if (DISKLIB_SUCCEEDED(result) && DISKLIB_FAILED(err)) {
    result = err;
  }
  return result;
}

// Copies through the public read and write calls, one buffer at a time, and stops at the first
// error. With a step of 128 and a capacity of 300 sectors it moves 128, 128 and 44 sectors.
DiskLibError DiskLibCopySectors(DiskHandle *source, DiskHandle *dest, CloneProgress *record,
                                uint64 capacity) {
  uint32 chunk = DiskLib_GetSettings()->cloneStepSectors;
  // A step of zero would make every piece empty, and the loop below would never advance.
  if (chunk == 0) {
    chunk = 128;
  }
  // The cast widens the step before the multiplication, so the byte count is not worked out in 32
  // bits.
  std::vector<uint8> buf((size_t)chunk * DISKLIB_SECTOR_SIZE);
  for (uint64 p = 0; p < capacity;) {
    uint64 n = capacity - p < chunk ? capacity - p : chunk;
    // The same buffer is written out right below and filled again on the next turn, so the loop
    // relies on both calls being finished when they return.
    DiskLibError err = DiskLib_Read(source, p, n, buf.data(), NULL, NULL);
    if (DISKLIB_FAILED(err)) {
      Log(LIB_LOG " Read error: %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
    }
    err = DiskLib_Write(dest, p, n, buf.data(), NULL, NULL);
    if (DISKLIB_FAILED(err)) {
      Log(LIB_LOG " Write error: %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
    }
    p += n;
    CloneProgressWrapper(record, p, capacity);
  }
  return DISKLIBERR_SUCCESS;
}

// Starts the chain's own copy operation and turns it into a call that returns only with a final
// status. The operation may answer at once or through CloneChainDone.
DiskLibError DiskLibCloneChain(DiskHandle *source, DiskHandle *dest, CloneProgress *record) {
  CloneWait w = {DiskLib_MakeError(DISKLIBERR_ASYNC, 0), FALSE};
  DiskLibError err = Chain_Ops(source->chain)
                         ->copy(source->chain, dest->chain, CloneProgressWrapper, record,
                                CloneChainDone, &w);
  // Any code but ASYNC is already the final answer, and the wait record is not looked at.
  if (DISKLIB_ERRCODE(err) != DISKLIBERR_ASYNC) {
    return err;
  }
  // The callback may have run before the copy call returned; then there is nothing to wait for.
  // Otherwise requests on both disks are waited for, since the copy reads from one and writes to
  // the other.
  if (!w.done) {
    DiskLib_Wait(source);
    DiskLib_Wait(dest);
  }
  // Returning here without a result would leave the callback with a pointer into a stack frame
  // that is gone, so the process stops instead.
  if (!w.done) {
    Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
  }
  return w.status;
}

// A link opened for writing was checked when it was opened; one opened read-only
// (every parent, and the source of a convert) was not when its header called it
// clean. A copy of a damaged link would carry the damage (grain tables pointing
// into the header copy header bytes as data), so it needs repair first, as it
// does for every operation that opens it for writing.
DiskLibError DiskLibCheckReadOnlyLinks(DiskHandle *source) {
  // Walks the whole chain, parents included, because a clone reads its data through all of them.
  for (DiskChainNode *node = source->chain->links; node != NULL; node = node->next) {
    DiskLink *link = node->link;
    if ((link->openFlags & DISKLIB_OPEN_READONLY) == 0) {
      continue;
    }
    DiskLibCheckInfo check = {};
    void *plan = NULL;
    DiskLibError err = DiskLinkCheck(link, &check, &plan);
    // Either a repair plan or the needsRepair flag counts as damage. This is worked out before the
    // plan is freed, and the plan is freed before the error is tested, so the early return does
    // not leak it.
    Bool damaged = plan != NULL || check.needsRepair;
    DiskLinkFreeCheckResult(plan);
    if (DISKLIB_FAILED(err)) {
      return err;
    }
    if (damaged) {
      Log(LIB_LOG " '%s' needs repair; it is not copied.\n", link->desc->fileName);
      DiskLib_SetLastFailure(link->desc->fileName, "");
      return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
    }
  }
  return DISKLIBERR_SUCCESS;
}

// An empty folder must not put a slash in front, which would turn a relative name into one at the
// root.
std::string Joined(const std::string &dir, const std::string &base) {
  return dir.empty() ? base : dir + "/" + base;
}

// Takes over an allocated C string: it is copied and freed, and the caller must not use the
// pointer again. NULL becomes an empty string.
std::string OwnedString(char *s) {
  std::string r = s != NULL ? s : "";
  free(s);
  return r;
}

// Opens a disk and takes its one link's information.
DiskLibError OpenOneLink(const char *name, uint32 flags, KeySafeUserKeyList *keys, DiskHandle **h,
                         DiskChainInfo **ci) {
  *h = NULL;
  *ci = NULL;
  // On success the caller owns both the handle and the information and must release both; on
  // failure both are released here and set to NULL.
  DiskLibError err = DiskLib_Open(name, flags, keys, h);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  err = DiskChainGetInfo((*h)->chain, ci);
  // The callers work on links[0] alone, so a result with any other number of links is refused
  // rather than handled in part.
  if (DISKLIB_SUCCEEDED(err) && (*ci)->numLinks != 1) {
    err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  if (DISKLIB_FAILED(err)) {
    DiskChainFreeInfo(*ci);
    *ci = NULL;
    DiskLib_Close(*h);
    *h = NULL;
  }
  return err;
}

// Drops later names of a file already in the list (a damaged descriptor may name
// one file twice), so that each file is handled once.
std::vector<std::string> DistinctFiles(const std::vector<std::string> &names) {
  // Keeps the first name of each file and the order of the list. DiskLibRename compares the size
  // before and after to detect a file named twice; DiskLib_Unlink uses the result as its work
  // list.
  std::vector<std::string> out;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string &n : names) {
    struct stat st;
    // Files are compared by device and inode, so "d" and "./d" count as one. A symbolic link
    // counts as itself and not as its target, because lstat does not follow it. Names that cannot
    // be looked up are compared as text.
    if (lstat(n.c_str(), &st) == 0) {
      std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
        continue;
      }
      seen.push_back(id);
    } else if (std::find(out.begin(), out.end(), n) != out.end()) {
      continue;
    }
    out.push_back(n);
  }
  return out;
}

// The moves of one rename, made in the order they were added: from[i] goes to to[i], so both lists
// must stay equally long. Order matters, since only the last entry may replace an existing file.
struct RenamePlan {
  std::vector<std::string> from;
  std::vector<std::string> to;
  void Add(const std::string &a, const std::string &b) {
    from.push_back(a);
    to.push_back(b);
  }
};

// The recorded name of an extent becomes newBase: the extent takes a path in its
// descriptor's folder under that name (it is written relative to the folder).
void RenameExtent(ExtentInfo *e, const std::string &descDir, const std::string &newBase) {
  // The name belongs to the extent information and is freed with it, so the new one has to be an
  // allocated copy.
  free(e->fileName);
  e->fileName = Util_SafeStrdup(Joined(descDir, newBase).c_str());
}

// Moves the files of a one-link disk. With replace the last move (the disk's own
// file) may go over an existing file, which it replaces in one rename; otherwise
// no file is ever put over an existing one.
DiskLibError DiskLibRename(const char *oldName, const char *newName, KeySafeUserKeyList *keys,
                           Bool replace) {
  if (oldName == NULL || newName == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskHandle *h = NULL;
  DiskChainInfo *ci = NULL;
  DiskLibError err = OpenOneLink(oldName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_LOCK, keys, &h,
                                 &ci);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to replace '%s' : %d.\n", oldName, (int)err);
    return err;
  }
  DiskLinkInfo *li = ci->links[0];
  DiskLink *link = h->chain->links->link;
  std::string descName = link->desc->fileName;
  std::string descDir = DiskLibDirOf(descName);
  std::string newPath = newName;
  Bool rewrite = FALSE;
  RenamePlan plan;
  switch (li->createType) {
  case DISKLIB_CREATETYPE_MONOLITHICSPARSE:
    // The old name must go into the plan before RenameExtent, which frees it and puts the new one
    // in its place. The other cases keep the same order.
    plan.Add(li->extents[0]->fileName, newPath);
    RenameExtent(li->extents[0], descDir, DiskLibBaseOf(newPath));
    // With an encrypted descriptor the file is moved and its contents are left as they are.
    rewrite = link->desc->kind != DESC_KIND_ENCRYPTED;
    break;
  case DISKLIB_CREATETYPE_MONOLITHICFLAT:
  case DISKLIB_CREATETYPE_QUARN:
  case DISKLIB_CREATETYPE_QUARNSPARSE: {
    std::string flat = OwnedString(DiskLib_ExtentFileName(newName, -1, "flat"));
    // The data file is moved first and the descriptor last, and the descriptor is rewritten
    // because it records the data file's name.
    plan.Add(li->extents[0]->fileName, flat);
    RenameExtent(li->extents[0], descDir, DiskLibBaseOf(flat));
    plan.Add(descName, newPath);
    rewrite = TRUE;
    break;
  }
  // Every extent gets a name derived from the new disk name and its index, and nothing is
  // rewritten.
  case DISKLIB_CREATETYPE_LEGACYSPARSE:
    for (uint32 i = 0; i < li->numExtents; i++) {
      plan.Add(li->extents[i]->fileName, OwnedString(DiskLib_LegacyExtentName(newName, (int)i)));
    }
    break;
  // Only the descriptor's file moves for these types; what the extents name stays where it is.
  case DISKLIB_CREATETYPE_LEGACYPLAIN:
  case DISKLIB_CREATETYPE_LEGACYSAFERAW:
  case DISKLIB_CREATETYPE_FULLDEVICE:
  case DISKLIB_CREATETYPE_QUARNLEGACY:
    plan.Add(descName, newPath);
    break;
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE:
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT: {
    const char *suffix = li->createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE ? "s" : "f";
    // Each extent file takes a name built from the new disk name, its index and the suffix for
    // sparse or flat; the descriptor follows as the last move.
    for (uint32 i = 0; i < li->numExtents; i++) {
      std::string to = OwnedString(DiskLib_ExtentFileName(newName, (int)i, suffix));
      plan.Add(li->extents[i]->fileName, to);
      RenameExtent(li->extents[i], descDir, DiskLibBaseOf(to));
    }
    plan.Add(descName, newPath);
    rewrite = TRUE;
    break;
  }
  case DISKLIB_CREATETYPE_PARTITIONEDDEVICE: {
    std::string pt = li->numExtents > 0 ? li->extents[0]->fileName : "";
    std::string newPt = OwnedString(DiskLib_ExtentFileName(newName, -1, "pt"));
    // Several flat extents may lie in the file named by the first extent, so each of those lines
    // gets the new name while the file itself is planned once below. Extents with other names, or
    // of other types, keep theirs.
    for (uint32 i = 0; i < li->numExtents; i++) {
      ExtentInfo *e = li->extents[i];
      if (e->type == EXTENT_TYPE_FLAT && e->fileName != NULL &&
          strcasecmp(e->fileName, pt.c_str()) == 0) {
        RenameExtent(e, descDir, DiskLibBaseOf(newPt));
      }
    }
    plan.Add(descName, newPath);
    if (!pt.empty()) {
      plan.Add(pt, newPt);
    }
    rewrite = TRUE;
    break;
  }
  default:
    err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    break;
  }
  // A single-file type with more extent lines (a damaged descriptor) would keep
  // the old name in the lines the plan does not move.
  if (DISKLIB_SUCCEEDED(err) && li->numExtents != 1 &&
      (li->createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE ||
       li->createType == DISKLIB_CREATETYPE_MONOLITHICFLAT)) {
    Log(LIB_LOG " '%s' has %u extents.\n", oldName, li->numExtents);
    err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  // A file named twice (a damaged descriptor) cannot go to two new names: the
  // second move would fail after the first had been made.
  if (DISKLIB_SUCCEEDED(err) && DistinctFiles(plan.from).size() != plan.from.size()) {
    Log(LIB_LOG " '%s' names one file twice.\n", oldName);
    err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  // Nothing is moved over a file that exists (a rename must lose nothing).
  for (size_t i = 0; i < plan.to.size() && DISKLIB_SUCCEEDED(err); i++) {
    // With three planned moves, only index 2 may go over an existing file, and only if the caller
    // asked for replacement.
    Bool mayReplace = replace && i + 1 == plan.to.size();
    struct stat st;
    // A target that exists is accepted when it is the source file itself, for example under
    // another spelling of its path.
    if (!mayReplace && lstat(plan.to[i].c_str(), &st) == 0 &&
        !File_IsSameFile(plan.from[i].c_str(), plan.to[i].c_str())) {
      Log(LIB_LOG " '%s' already exists.\n", plan.to[i].c_str());
      DiskLib_SetLastFailedFile(plan.to[i].c_str());
      err = DiskLib_MakeError(DISKLIBERR_FILEEXISTS, 0);
    }
  }
  DiskChainInfo *oldInfo = NULL;
  if (DISKLIB_SUCCEEDED(err) && rewrite) {
    // The information in ci has been edited by now, so the old state is fetched afresh from the
    // chain before it is overwritten. It is needed if a move fails.
    DiskChainGetInfo(h->chain, &oldInfo);
    err = DiskChainSetInfo(h->chain, ci);
  }
  DiskChainFreeInfo(ci);
  // The descriptor is rewritten and closed before any file moves, and an error in either step
  // keeps the loop below from starting.
  DiskLibError cerr = DiskLib_Close(h);
  if (DISKLIB_SUCCEEDED(err)) {
    err = cerr;
  }
  // Counts the finished moves. If the third of three fails, it stands at 2, and the undo loop
  // takes back index 1 and then index 0.
  size_t moved = 0;
  for (; moved < plan.from.size() && DISKLIB_SUCCEEDED(err); moved++) {
    // The two calls take their names in opposite order: the replacing one gets the new name first,
    // the plain move gets the old name first.
    Bool ok = replace && moved + 1 == plan.from.size()
                  ? File_Replace(plan.to[moved].c_str(), plan.from[moved].c_str())
                  : File_Move(plan.from[moved].c_str(), plan.to[moved].c_str());
    if (!ok) {
      // A failed move that left errno at zero is reported as an I/O error, so that it cannot be
      // taken for success.
      err = DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
      break;
    }
  }
  if (DISKLIB_FAILED(err) && moved > 0) {
    // The disk goes back to its old names and descriptor.
    while (moved-- > 0) {
      if (!File_Move(plan.to[moved].c_str(), plan.from[moved].c_str())) {
        Log(LIB_LOG " Failed to move '%s' back to '%s'.\n", plan.to[moved].c_str(),
            plan.from[moved].c_str());
      }
    }
  }
  // The first handle is closed, so the disk is opened again under its old name. This runs even if
  // no file moved, because the descriptor may already name the new files.
  if (DISKLIB_FAILED(err) && rewrite && oldInfo != NULL) {
    DiskHandle *back = NULL;
    if (DISKLIB_SUCCEEDED(DiskLib_Open(oldName, DISKLIB_OPEN_INFO_ONLY, keys, &back))) {
      DiskChainSetInfo(back->chain, oldInfo);
      DiskLib_Close(back);
    }
  }
  DiskChainFreeInfo(oldInfo);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to replace '%s' : %d.\n", oldName, (int)err);
  }
  return err;
}

// Only regular files are deleted: a descriptor may name a device or a link.
int UnlinkRegular(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    Log(LIB_LOG " Not deleting '%s': not a regular file.\n", path);
    return 0;
  }
  return File_Unlink(path);
}

// Takes over the open handle and closes it on every path, so DiskLib_Grow must not close it again.
// The grown disk is built under the temporary name by a clone with a larger capacity, then put
// over the old name.
DiskLibError DiskLibGrowByCopy(DiskHandle *h, const char *fileName, uint64 newCapacity,
                               uint64 grainSize, uint32 adapter, uint64 spaceUsed,
                               KeySafeUserKeyList *keys, DiskLibProgressCB progress,
                               void *progressData) {
  DiskLibSettings *settings = DiskLib_GetSettings();
  // The copy carries this process's id: two grows never share one, and one left
  // by a process that died is known as such (DiskLib_RemoveLeftovers).
  std::string temp = OwnedString(DiskLib_TempName(fileName));
  // Made new, exclusively: a file of this name can only be a dead process's.
  if (File_UnlinkIfExists(temp.c_str()) != 0) {
    Log(LIB_LOG " Failed to unlink '%s' : %d\n", temp.c_str(), errno);
  }
  int64 freeBytes = File_GetFreeSpace(temp.c_str());
  // The used space is in bytes and the margin in sectors, hence the multiplication of the margin
  // alone.
  uint64 need = spaceUsed + settings->createSpaceSafetyMargin * DISKLIB_SECTOR_SIZE;
  // The sign is tested before the cast, because a failure value of -1 would otherwise become a
  // huge amount of free space.
  if (freeBytes < 0 || (uint64)freeBytes < need) {
    DiskLib_Close(h);
    return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
  }
  DiskLibCreateParam p = {};
  p.adapterType = adapter;
  p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  p.fileName = const_cast<char *>(temp.c_str());
  p.capacity = newCapacity;
  p.grainSize = grainSize;
  // The copy of an encrypted disk is encrypted too, for the same user keys: a
  // grow never leaves the data in the clear.
  DiskLibCryptoParams crypto = {};
  crypto.cipher = DiskLib_GetCipher(h);
  if (crypto.cipher != NULL) {
    crypto.encrypt = TRUE;
    crypto.userKeys = keys;
    p.cryptoParams = &crypto;
  }
  // The last argument keeps the larger capacity set above; without it the clone would fall back to
  // the source's size.
  DiskLibError err = DiskLib_CloneEx(h, &p, progress, progressData, TRUE);
  // The old disk is closed before the rename replaces its file.
  DiskLib_Close(h);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // The finished copy is renamed over the old file: no moment leaves the data
  // only under the temporary name.
  err = DiskLibRename(temp.c_str(), fileName, keys, TRUE);
  if (DISKLIB_FAILED(err)) {
    Log("Failed to renamed temporary disk: %s (%d).\n", DiskLib_Err2String(err), (int)err);
    // The copy is deleted only while the old name still exists. If the old file is gone, the copy
    // may be the sole holder of the data and must stay.
    if (File_Exists(fileName) && File_UnlinkIfExists(temp.c_str()) != 0) {
      Log("Failed to unlink '%s' : %d\n", temp.c_str(), errno);
    }
  }
  return err;
}

// Describes the extents that take a disk from the old to the new capacity. The returned entries
// point into the strings in names, so the caller must keep that list alive and unchanged for as
// long as it uses them.
std::vector<DiskLibExtentCreateParam> GrowExtents(DiskChainInfo *ci, uint32 type,
                                                  uint64 oldCapacity, uint64 newCapacity,
                                                  const std::string &descName,
                                                  std::vector<std::string> *names) {
  std::vector<DiskLibExtentCreateParam> out;
  DiskLinkInfo *top = ci->links[0];
  DiskLibSettings *settings = DiskLib_GetSettings();
  if (type == DISKLIB_CREATETYPE_MONOLITHICFLAT) {
    names->push_back(top->extents[0]->fileName);
    DiskLibExtentCreateParam e = {};
    e.perm = DISKLIB_ACCESS_RW;
    e.type = EXTENT_TYPE_FLAT;
    // A monolithic flat disk has its one extent described anew with the full new length, not the
    // added part, and with create off because the file is already there. DiskLib_Grow passes
    // replace for this type to match.
    e.length = newCapacity;
    e.allocate = TRUE;
    e.create = FALSE;
    out.push_back(e);
  } else {
    Bool sparse = type == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
    uint64 split = sparse ? settings->twoGBSparseExtentSize : settings->twoGBFlatExtentSize;
    // A split size of zero would keep the loop below in place for ever, so all the added space
    // then goes into one extent.
    if (split == 0) {
      split = newCapacity - oldCapacity;
    }
    uint32 index = top->numExtents;
    // Growing from 1000 to 5500 sectors with a split of 2000 gives extents of 2000, 2000 and 500.
    // If the disk has three extents, the new files are built from indexes 3, 4 and 5, so they do
    // not reuse the numbers of the old ones.
    for (uint64 pos = oldCapacity; pos < newCapacity; pos += split, index++) {
      uint64 n = newCapacity - pos < split ? newCapacity - pos : split;
      names->push_back(
          OwnedString(DiskLib_ExtentFileName(descName.c_str(), (int)index, sparse ? "s" : "f")));
      DiskLibExtentCreateParam e = {};
      e.perm = DISKLIB_ACCESS_RW;
      e.type = sparse ? EXTENT_TYPE_SPARSE : EXTENT_TYPE_FLAT;
      e.length = n;
      if (sparse) {
        // New sparse extents take the grain size the disk already uses, or 128 sectors if none is
        // recorded.
        e.grainSize = top->firstExtentValue != 0 ? top->firstExtentValue : 128;
        e.sparseLegacyType = 1;
      } else {
        e.allocate = TRUE;
        e.create = TRUE;
      }
      out.push_back(e);
    }
  }
  // The pointers are set only once the list is complete: adding a name can make the vector move
  // its strings and leave earlier pointers dangling.
  for (size_t i = 0; i < out.size(); i++) {
    out[i].backingFile = const_cast<char *>((*names)[i].c_str());
  }
  return out;
}

} // namespace

// Copies into a destination the caller has already opened, and closes that destination whatever
// the outcome; the source stays open. No create phase comes first, so progress is passed on
// unscaled.
DiskLibError DiskLib_CloneChain(DiskHandle *source, DiskHandle *dest, DiskLibProgressCB progress,
                                void *progressData, uint32 cid) {
  CloneProgress record = {progress, progressData, FALSE, FALSE, 0};
  DiskLibError err = DiskLibCloneChain(source, dest, &record);
  DiskLibError merr = DiskLib_SetIOMode(dest, 0);
  if (DISKLIB_SUCCEEDED(err) && DISKLIB_FAILED(merr)) {
    err = merr;
  }
  if (DISKLIB_SUCCEEDED(err)) {
    // The top link alone takes the content id; its parents stay as they are.
    DiskLink *top = dest->chain->links->link;
    DiskLinkInfo *li = NULL;
    err = Link_Ops(top)->getInfo(top, &li);
    if (DISKLIB_SUCCEEDED(err)) {
      li->cid = cid;
      err = Link_Ops(top)->setInfo(top, li);
      Link_Ops(top)->freeInfo(li);
    }
  }
  DiskLibError cerr = DiskLib_Close(dest);
  // A failed close counts only when all before it succeeded, so the first cause is what the caller
  // sees.
  return DISKLIB_SUCCEEDED(err) ? cerr : err;
}

// Returns an allocated string that the caller frees. Exactly 2^30 bytes gives "1.0 Gb", one byte
// less gives "1023 Mb", and 500 bytes gives "0 Kb", since the two smaller units are cut down to
// whole numbers.
char *DiskLib_FormatSize(uint64 bytes) {
  if (bytes > 0x3FFFFFFFull) {
    return Str_AllocFormat(NULL, "%.1f Gb", (double)bytes / (double)(1ull << 30));
  }
  if (bytes > 0xFFFFFull) {
    return Str_AllocFormat(NULL, "%lld Mb", (long long)(bytes >> 20));
  }
  return Str_AllocFormat(NULL, "%lld Kb", (long long)(bytes / 1024));
}

DiskLibError DiskLib_Clone(DiskHandle *source, DiskLibCreateParam *param,
                           DiskLibProgressCB progress, void *progressData) {
  return DiskLib_CloneEx(source, param, progress, progressData, FALSE);
}

// Creates the disk described by param and fills it from source. It writes to param: the adapter
// type is taken from the source if known, and the capacity too unless keep is set, which a grow
// uses to get a larger copy. The source stays open and belongs to the caller.
DiskLibError DiskLib_CloneEx(DiskHandle *source, DiskLibCreateParam *param,
                             DiskLibProgressCB progress, void *progressData, Bool keep) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (!DiskLib_IsOpenHandle(source) || param == NULL) {
    Log(LIB_LOG " Invalid handle\n");
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  // The range has to be checked first, since CloneTypeSupported accepts every number it does not
  // list.
  if (param->createType < 1 || param->createType > DISKLIB_CREATETYPE_MAX) {
    Log(LIB_LOG " Invalid type (%d)\n", (int)param->createType);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  if (!CloneTypeSupported(param->createType)) {
    Log(LIB_LOG " Unsupported create type (%d)\n", (int)param->createType);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfo(source, &info);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    return err;
  }
  // The needed facts are copied out because the information is freed before they are used.
  uint64 srcCapacity = info->capacity;
  uint32 srcCID = info->cid;
  uint32 srcCreateType = info->createType;
  // A source whose information still names a parent content id is refused, as its own links do not
  // hold the whole disk.
  Bool partial = info->parentCID != DISKLIB_NO_PARENT_CID;
  DiskLib_FreeInfo(info);
  if (partial) {
    err = DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
    Log(LIB_LOG " Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    return err;
  }
  err = DiskLibCheckReadOnlyLinks(source);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    return err;
  }
  char *adapter = NULL;
  DiskLib_DBGet(source, "adapterType", &adapter);
  uint32 a = adapter != NULL ? DiskLib_AdapterTypeFromString(adapter) : 0;
  free(adapter);
  if (a != DISKLIB_ADAPTER_UNKNOWN) {
    param->adapterType = a;
  }
  std::string name;
  // For a custom layout the capacity is the sum of the caller's extents. A difference from the
  // source is only logged here; a destination that turns out too small is refused after it has
  // been opened.
  if (param->createType == DISKLIB_CREATETYPE_CUSTOM) {
    uint64 total = 0;
    for (uint32 i = 0; i < param->numExtents && param->extents != NULL; i++) {
      total += param->extents[i].length;
    }
    if (total != srcCapacity) {
      Log(LIB_LOG " The total capacity of your disk is different than the source.\n");
    }
    // This name is used to open the new disk and to delete it after a failure: the descriptor file
    // if given, otherwise the first extent's file.
    name = param->descriptorFile != NULL ? param->descriptorFile
           : param->numExtents > 0 && param->extents != NULL &&
                   param->extents[0].backingFile != NULL
               ? param->extents[0].backingFile
               : "";
  } else {
    if (!keep) {
      param->capacity = srcCapacity;
    }
    name = param->fileName != NULL ? param->fileName : "";
  }

  CloneProgress record = {progress, progressData, TRUE, FALSE, 0};
  err = DiskLib_Create(param, CloneProgressWrapper, &record);
  // Returning here keeps the deletion at the end from running, so a file that already stood under
  // this name and made the creation fail is not removed.
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    return err;
  }
  DiskHandle *dest = NULL;
  // Only the lowest bit of the setting decides on buffered access.
  uint32 flags = (DiskLib_GetSettings()->bufferedMigrate & 1) ? DISKLIB_OPEN_BUFFERED : 0;
  err = DiskLib_Open(name.c_str(), flags, ParamKeys(param), &dest);
  if (DISKLIB_SUCCEEDED(err)) {
    DiskLibInfo *di = NULL;
    err = DiskLib_GetInfo(dest, &di);
    // Checked before any data is written. A larger destination is allowed, which is what a grow by
    // copy relies on; sectors past the source's end are not copied.
    if (DISKLIB_SUCCEEDED(err) && di->capacity < srcCapacity) {
      Log(LIB_LOG " The destination disk isn't large enough: %lld < %lld\n",
          (long long)di->capacity, (long long)srcCapacity);
      err = DiskLib_MakeError(DISKLIBERR_RAWTOOSMALL, 0);
    }
    DiskLib_FreeInfo(di);
    if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_SetIOMode(dest, 1);
    }
    if (DISKLIB_SUCCEEDED(err)) {
      // The database entries are set before the data is copied, and a key that the new disk
      // already has takes the source's value. The key strings and their array are allocated, so
      // each is freed here.
      char **keys = DiskLib_DBGetKeys(source);
      for (char **k = keys; k != NULL && *k != NULL; k++) {
        char *value = NULL;
        if (DISKLIB_SUCCEEDED(DiskLib_DBGet(source, *k, &value)) && value != NULL) {
          DiskLib_DBSet(dest, *k, value);
        }
        free(value);
        free(*k);
      }
      free(keys);
      // From here on CloneProgressWrapper maps reports to the second half of the bar.
      record.creating = FALSE;
      // If either side is of a type DiskLib_TypeIsQuarn accepts, data goes through plain sector
      // reads and writes; otherwise the chain's own copy operation does the work.
      if (DiskLib_TypeIsQuarn(param->createType) || DiskLib_TypeIsQuarn(srcCreateType)) {
        err = DiskLibCopySectors(source, dest, &record, srcCapacity);
      } else {
        err = DiskLibCloneChain(source, dest, &record);
      }
      err = DiskLibCloneDone(dest, err, srcCID);
    } else {
      DiskLib_Close(dest);
    }
  }
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
    // The destination is closed by now, through DiskLibCloneDone or the branch above, and what was
    // made of it is deleted. The caller still gets the error that stopped the clone.
    DiskLib_Unlink(name.c_str(), ParamKeys(param));
  }
  return err;
}

// Works with two handles in turn. The first reads the disk's facts and grows it; the second,
// opened after the growth, writes those facts back and sets geometry for the new size. An error in
// the first part skips the second.
DiskLibError DiskLib_Grow(const char *fileName, KeySafeUserKeyList *userKeys, uint64 newCapacity,
                          DiskLibProgressCB progress, void *progressData) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (fileName == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskHandle *h = NULL;
  DiskLibError err = DiskLib_Open(fileName, 0, userKeys, &h);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Unable to open disk '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
        (int)err);
    Log(LIB_LOG " Failed to grow disk '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
        (int)err);
    return err;
  }
  DiskLibInfo *info = NULL;
  DiskChainInfo *ci = NULL;
  err = DiskLib_GetInfo(h, &info);
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskChainGetInfo(h->chain, &ci);
  }
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Unable to get information for '%s' : %s (%d).\n", fileName,
        DiskLib_Err2String(err), (int)err);
  }
  uint32 adapter = DISKLIB_ADAPTER_IDE;
  std::vector<std::pair<std::string, std::string>> ddb;
  // Turned off when DiskLibGrowByCopy takes over the handle, so that it is not closed twice.
  Bool handleOpen = TRUE;
  if (DISKLIB_SUCCEEDED(err)) {
    char *a = NULL;
    DiskLib_DBGet(h, "adapterType", &a);
    if (a != NULL) {
      uint32 t = DiskLib_AdapterTypeFromString(a);
      adapter = t != DISKLIB_ADAPTER_UNKNOWN ? t : adapter;
    }
    free(a);
    // The database is saved in memory before anything changes, because a grow by copy puts a new
    // file in place of the old one.
    char **keys = DiskLib_DBGetKeys(h);
    for (char **k = keys; k != NULL && *k != NULL; k++) {
      char *v = NULL;
      DiskLib_DBGet(h, *k, &v);
      if (v != NULL) {
        ddb.emplace_back(*k, v);
      }
      free(v);
      free(*k);
    }
    free(keys);
    char *type = DiskLib_CreateTypeName(info->createType);
    std::string oldSize = OwnedString(DiskLib_FormatSize(info->capacity * DISKLIB_SECTOR_SIZE));
    std::string newSize = OwnedString(DiskLib_FormatSize(newCapacity * DISKLIB_SECTOR_SIZE));
    Log(LIB_LOG " Growing disk '%s' : createType = %s\n", fileName, type != NULL ? type : "");
    Log(LIB_LOG " Growing disk '%s' : capacity = %lld sectors - %s\n", fileName,
        (long long)info->capacity, oldSize.c_str());
    Log(LIB_LOG " Growing disk '%s' : new capacity = %lld sectors - %s\n", fileName,
        (long long)newCapacity, newSize.c_str());
    // An equal capacity is refused as well, and the test uses the size as requested, before
    // rounding.
    if (newCapacity <= info->capacity) {
      Log(LIB_LOG " capacity needs to be bigger than : %lld (%lld)\n.", (long long)info->capacity,
          (long long)newCapacity);
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    // A child opened alone cannot take its database and geometry back after
    // growing; refuse before any file changes rather than leave it half grown.
    if (DISKLIB_SUCCEEDED(err) && !h->chain->complete) {
      err = DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
    }
    uint64 grain = ci->links[0]->firstExtentValue;
    if (DISKLIB_SUCCEEDED(err) && DiskLib_TypeIsHostedSparse(info->createType) && grain != 0) {
      // Rounds up to whole grains: with a grain of 128, a request for 1000 sectors becomes 1127 /
      // 128 * 128 = 1024. The geometry below is computed from the rounded size.
      newCapacity = (newCapacity + grain - 1) / grain * grain;
    }
    if (DISKLIB_SUCCEEDED(err) && !DiskLib_TypeCanGrow(info->createType)) {
      Log(LIB_LOG " Grow operation not implemented for createType = %s\n",
          type != NULL ? type : "");
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    }
    free(type);
    if (DISKLIB_SUCCEEDED(err) && info->createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE) {
      handleOpen = FALSE;
      err = DiskLibGrowByCopy(h, fileName, newCapacity, grain != 0 ? grain : 128, adapter,
                              info->spaceUsed, userKeys, progress, progressData);
    } else if (DISKLIB_SUCCEEDED(err)) {
      std::vector<std::string> names;
      std::string descName = h->chain->links->link->desc->fileName;
      // The descriptions point into names, which therefore stays in scope until the grow call has
      // returned.
      std::vector<DiskLibExtentCreateParam> extents =
          GrowExtents(ci, info->createType, info->capacity, newCapacity, descName, &names);
      DiskLibCreateParam check = {};
      // The extents are wrapped in a custom create parameter because that is the form the space
      // check takes.
      check.createType = DISKLIB_CREATETYPE_CUSTOM;
      check.numExtents = (uint32)extents.size();
      check.extents = extents.data();
      err = DiskLib_CheckSpace(&check);
      Bool replace = info->createType == DISKLIB_CREATETYPE_MONOLITHICFLAT;
      char *journal = NULL;
      if (DISKLIB_SUCCEEDED(err)) {
        // Until the descriptor names them, the new files and the longer file
        // are undone by the next operation when this process dies.
        std::vector<const char *> added, grown;
        std::vector<uint64> oldBytes;
        for (const DiskLibExtentCreateParam &e : extents) {
          // Files to be created and files to be lengthened are listed apart, since undoing means
          // deleting the former and cutting the latter back. Each grown file has its old byte size
          // at the same index in oldBytes; a failed size query is stored as 0.
          if (DiskLink_ExtentMakesFile(&e)) {
            added.push_back(e.backingFile);
          } else {
            grown.push_back(e.backingFile);
            int64 size = File_GetSizeByName(e.backingFile);
            oldBytes.push_back(size > 0 ? (uint64)size : 0);
          }
        }
        // Both name lists end with NULL, while oldBytes has no end mark and goes by the positions
        // in grown.
        added.push_back(NULL);
        grown.push_back(NULL);
        err = DiskLib_WriteGrowJournal(descName.c_str(), added.data(), grown.data(),
                                       oldBytes.data(), &journal);
      }
      // The grow must not start unless the journal was written, or a process that died in the
      // middle would leave no record of what to undo.
      if (DISKLIB_SUCCEEDED(err)) {
        err = Chain_Ops(h->chain)->grow(h->chain, extents.data(), (uint32)extents.size(), replace,
                                        progress, progressData);
      }
      // The journal goes once the grow has returned, with success or failure; it is there for a
      // process that dies during the call.
      if (journal != NULL) {
        if (unlink(journal) != 0) {
          Log(LIB_LOG " Failed to unlink '%s' : %d\n", journal, errno);
        }
        free(journal);
      }
    }
    if (DISKLIB_FAILED(err)) {
      Log(LIB_LOG " Unable to grow disk '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
          (int)err);
    }
  }
  DiskChainFreeInfo(ci);
  if (handleOpen) {
    DiskLib_Close(h);
  }
  h = NULL;
  if (DISKLIB_SUCCEEDED(err)) {
    // The first handle is closed on both ways of growing, so the disk is opened afresh and shows
    // what is now on disk.
    err = DiskLib_Open(fileName, 0, userKeys, &h);
    if (DISKLIB_FAILED(err)) {
      Log(LIB_LOG " Unable to open disk '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
          (int)err);
    }
  }
  if (DISKLIB_SUCCEEDED(err)) {
    // A disk grown by a copy has the copy's data key; the rest of its facts are
    // the old disk's.
    info->keyId = DiskLib_GetKeyId(h);
    err = DiskLib_SetInfo(h, info);
    if (DISKLIB_FAILED(err)) {
      Log(LIB_LOG " Unable to set info '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
          (int)err);
    }
  }
  if (DISKLIB_SUCCEEDED(err)) {
    // The saved entries go back first and the geometry is set after them, so that the values for
    // the new capacity are the ones that remain.
    for (const auto &kv : ddb) {
      DiskLib_DBSet(h, kv.first.c_str(), kv.second.c_str());
    }
    DiskGeometry g = {};
    if (!Geometry_Compute(adapter, newCapacity, &g)) {
      Log(LIB_LOG " Invalid disk size of %lld sectors specified\n", (long long)newCapacity);
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
    } else {
      err = DiskLib_SetGeometryKeys(h, &g, FALSE);
      if (DISKLIB_FAILED(err)) {
        Log(LIB_LOG " Unable to set geometry '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
            (int)err);
      }
    }
  }
  // The handle is still NULL when the growth itself failed, as the reopening was then skipped.
  if (h != NULL) {
    DiskLibError cerr = DiskLib_Close(h);
    if (DISKLIB_SUCCEEDED(err)) {
      err = cerr;
    }
  }
  DiskLib_FreeInfo(info);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to grow disk '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
        (int)err);
  }
  return err;
}

// Public entry with replacement turned off: a file that already has one of the new names makes the
// rename fail.
DiskLibError DiskLib_Rename(const char *oldName, const char *newName,
                            KeySafeUserKeyList *userKeys) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  return DiskLibRename(oldName, newName, userKeys, FALSE);
}

// Collects the file names from the descriptor, closes the disk and then deletes. Only the one link
// is touched, never a parent.
DiskLibError DiskLib_Unlink(const char *fileName, KeySafeUserKeyList *userKeys) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (fileName == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskHandle *h = NULL;
  DiskChainInfo *ci = NULL;
  DiskLibError err = OpenOneLink(fileName, DISKLIB_OPEN_INFO_ONLY, userKeys, &h, &ci);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to unlink '%s' : %d\n", fileName, (int)err);
    return err;
  }
  std::string descName = h->chain->links->link->desc->fileName;
  DiskLib_Close(h);
  DiskLinkInfo *li = ci->links[0];
  std::vector<std::string> files;
  // For types that do not own their extents, such names are not collected, and just the descriptor
  // is deleted along with the file added below for partitioned devices.
  if (DiskLib_TypeOwnsFiles(li->createType)) {
    for (uint32 i = 0; i < li->numExtents; i++) {
      if (li->extents[i]->fileName != NULL && li->extents[i]->fileName[0] != '\0') {
        files.push_back(li->extents[i]->fileName);
      }
    }
  }
  if (li->createType == DISKLIB_CREATETYPE_PARTITIONEDDEVICE) {
    files.push_back(OwnedString(DiskLib_ExtentFileName(fileName, -1, "pt")));
  }
  DiskChainFreeInfo(ci);
  // Extent files go before the descriptor, and the first failure ends the call, so the descriptor
  // is still there to name the files that are left.
  for (const std::string &f : DistinctFiles(files)) {
    if (UnlinkRegular(f.c_str()) != 0) {
      err = DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
      Log(LIB_LOG " Failed to unlink '%s' : %d\n", f.c_str(), (int)err);
      return err;
    }
  }
  // When the descriptor sits inside an extent file, as in a monolithic sparse disk, it went with
  // that file above. The existence test keeps this from being reported as an error.
  if (File_Exists(descName.c_str()) && UnlinkRegular(descName.c_str()) != 0) {
    err = DiskLib_MakeErrnoError(errno != 0 ? errno : EIO);
    Log(LIB_LOG " Failed to unlink '%s' : %d\n", descName.c_str(), (int)err);
  }
  return err;
}

// Calls cb once per extent with the name, the number of extents and the index; an extent without a
// name is passed as an empty string. The descriptor gets no call of its own.
DiskLibError DiskLib_EnumerateFiles(const char *fileName, KeySafeUserKeyList *userKeys,
                                    DiskLibEnumerateCB cb, void *data) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (fileName == NULL || cb == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskHandle *h = NULL;
  DiskChainInfo *ci = NULL;
  DiskLibError err = OpenOneLink(fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, userKeys,
                                 &h, &ci);
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to enum '%s' : %d\n", fileName, (int)err);
    return err;
  }
  // The disk is closed before the callbacks run, but the names belong to ci and are freed after
  // the loop, so a callback that wants to keep one must copy it.
  DiskLib_Close(h);
  DiskLinkInfo *li = ci->links[0];
  for (uint32 i = 0; i < li->numExtents; i++) {
    cb(data, li->extents[i]->fileName != NULL ? li->extents[i]->fileName : "", li->numExtents, i);
  }
  DiskChainFreeInfo(ci);
  return DISKLIBERR_SUCCESS;
}

// Changes the recorded parent name and nothing else: the information is read, the hint replaced
// and the whole written back, with the parent content id as it was. The new parent is not opened
// or compared here.
DiskLibError DiskLib_Reparent(const char *fileName, const char *newParentHint,
                              KeySafeUserKeyList *userKeys) {
  if (!DiskLib_IsInitialized()) {
    return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
  }
  if (fileName == NULL || newParentHint == NULL) {
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  DiskHandle *h = NULL;
  DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY, userKeys, &h);
  DiskLibInfo *info = NULL;
  if (DISKLIB_SUCCEEDED(err)) {
    err = DiskLib_GetInfo(h, &info);
  }
  if (DISKLIB_FAILED(err)) {
    Log(LIB_LOG " Failed to reparent '%s' : %s (%d).\n", fileName, DiskLib_Err2String(err),
        (int)err);
    // The handle is NULL if the open failed, and set if only reading the information failed.
    if (h != NULL) {
      DiskLib_Close(h);
    }
    return err;
  }
  // The hint belongs to the information and is freed with it, so the old one is released and the
  // new one is an allocated copy.
  free(info->parentFileNameHint);
  info->parentFileNameHint = Util_SafeStrdup(newParentHint);
  err = DiskLib_SetInfo(h, info);
  DiskLib_FreeInfo(info);
  DiskLibError cerr = DiskLib_Close(h);
  return DISKLIB_SUCCEEDED(err) ? cerr : err;
}
