// Small helpers of the snapshot library: string lists, the rules that turn stored
// file names into paths, whole-file reads and writes, whole files moved into and
// out of checkpoint blocks, and the disk format a cloned snapshot disk gets.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/checkpointdumper/dumper.h"
#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// Largest disk that a single file always holds, in sectors (2 GB).
#define SNAPSHOT_SINGLE_FILE_LIMIT 4194304ull

/*
 * String lists.
 */

void StringList_Add(StringList **list, const char *string) {
  // New nodes go in at the front, so the list runs from the newest string to the oldest. The node
  // keeps its own copy of the string, which StringList_Free and StringList_Remove release together
  // with the node.
  StringList *node = (StringList *)Util_SafeMalloc(sizeof *node);
  node->string = Util_SafeStrdup(string);
  node->next = *list;
  *list = node;
}

void StringList_Free(StringList *list) {
  while (list != NULL) {
    // The link is read before the node is freed, because the node's memory must not be touched
    // afterwards. An empty list is fine and frees nothing.
    StringList *next = list->next;
    free(list->string);
    free(list);
    list = next;
  }
}

// Compares whole strings and minds case. A NULL on either side matches nothing, not even another
// NULL.
Bool StringList_Contains(const StringList *list, const char *string) {
  for (; list != NULL; list = list->next) {
    if (list->string != NULL && string != NULL && strcmp(list->string, string) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Walks the links rather than the nodes: link points at whatever points to the current node, the
// caller's head pointer included, so taking out the first node needs no special case. Only the
// first match goes; a second equal string stays until the next call.
Bool StringList_Remove(StringList **list, const char *string) {
  for (StringList **link = list; *link != NULL; link = &(*link)->next) {
    StringList *node = *link;
    if (node->string != NULL && string != NULL && strcmp(node->string, string) == 0) {
      *link = node->next;
      free(node->string);
      free(node);
      return TRUE;
    }
  }
  return FALSE;
}

/*
 * Names and paths.
 */

void SnapshotStripConfigExtension(char *name) {
  // Only the last extension counts, and its case matters: "a.b.cfg" becomes "a.b", while
  // "vm.rux.bak" and "vm.RUX" stay as they are.
  char *dot = strrchr(name, '.');
  if (dot != NULL && (strcmp(dot, ".cfg") == 0 || strcmp(dot, ".rux") == 0)) {
    *dot = '\0';
  }
}

// Cuts name in place at the first ".qdsk". Only the dot is overwritten, so a caller can put it
// back through the returned pointer and have the old name again. NULL means that nothing was cut.
char *SnapshotCutDiskExtension(char *name) {
  char *ext = strstr(name, ".qdsk");
  if (ext != NULL) {
    *ext = '\0';
  }
  return ext;
}

char *SnapshotBuildPath(const char *workingDir, const char *vmDir, const char *name) {
  std::string path;
  // A missing, empty or "." working directory means the VM's own folder. With vmDir "/vm/dir" and
  // the name "s.vmsn", "snaps" gives "/vm/dir/snaps/s.vmsn" and "/abs" gives "/abs/s.vmsn". The
  // caller frees the result.
  if (workingDir == NULL || *workingDir == '\0' || strcasecmp(workingDir, ".") == 0) {
    path = std::string(vmDir) + "/" + name;
  } else if (File_IsFullPath(workingDir)) {
    path = std::string(workingDir) + "/" + name;
  } else {
    path = std::string(vmDir) + "/" + workingDir + "/" + name;
  }
  return File_FullPath(path.c_str());
}

char *SnapshotMemFileName(const char *checkpoint) {
  // Either checkpoint extension is swapped for ".vmem", so "a.vmsn" and "a.vmss" both give
  // "a.vmem". Another extension is kept and the new one follows it: "a.bin" gives "a.bin.vmem".
  char *name = File_ReplaceExtension(checkpoint, ".vmem", 2, ".vmsn", ".vmss");
  if (name == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  return name;
}

Bool SnapshotFindFile(const SnapshotConfigInfo *info, const char *name, char **fullPath) {
  return File_FindFileInSearchPath(name, info->fileSearchPath, info->vmDir, fullPath);
}

// Calls fn(start, length) for each ';'-separated element; stops when it answers TRUE.
template <typename Fn>
static Bool SearchPathEach(const std::string &path, Fn fn) {
  // For "x;snaps;y" the calls are (0, 1), (2, 5) and (8, 1). Empty elements are passed on with
  // length 0, so an empty path still leads to one call.
  size_t start = 0;
  for (;;) {
    size_t end = path.find(';', start);
    // The last element has no ';' behind it and ends with the string.
    size_t stop = end == std::string::npos ? path.size() : end;
    if (fn(start, stop - start)) {
      return TRUE;
    }
    if (end == std::string::npos) {
      return FALSE;
    }
    start = end + 1;
  }
}

Bool SearchPath_Contains(const char *searchPath, const char *dir) {
  if (searchPath == NULL || dir == NULL) {
    return FALSE;
  }
  std::string path = searchPath;
  std::string d = dir;
  return SearchPathEach(path, [&](size_t start, size_t length) {
    // The lengths must agree first, so an element that merely begins with dir does not count:
    // "snaps" is not found in "x;snapshots".
    return length == d.size() && path.compare(start, length, d) == 0;
  });
}

// Puts dir in front and drops its next occurrence, so that using a directory again moves it
// forward instead of making the path grow. "b;a" with "a" is first "a;b;a" and ends as "a;b". Only
// one later copy goes: "a;b;a" with "a" comes out unchanged. The caller frees the result.
char *SearchPath_Prepend(const char *searchPath, const char *dir) {
  std::string d = dir != NULL ? dir : "";
  std::string path = d + ";" + (searchPath != NULL ? searchPath : "");
  size_t firstEnd = d.size(); // the ';' after the new first element
  size_t dupStart = std::string::npos, dupLength = 0;
  // The search starts behind the new first element, which would otherwise be found as its own
  // duplicate.
  size_t start = firstEnd + 1;
  for (;;) {
    size_t end = path.find(';', start);
    size_t stop = end == std::string::npos ? path.size() : end;
    if (stop - start == d.size() && path.compare(start, stop - start, d) == 0) {
      dupStart = start;
      dupLength = stop - start;
      break;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  if (dupStart != std::string::npos) {
    // One separator has to go with the element, or an empty element would stay behind. In "a;a;b"
    // the copy at 2 goes with the ';' after it; in "a;b;a" the copy at 4 is the last element, so
    // the ';' at 3 goes instead.
    if (dupStart + dupLength < path.size()) {
      path.erase(dupStart, dupLength + 1); // the element and the ';' after it
    } else {
      path.erase(dupStart - 1, dupLength + 1); // the last element and the ';' before it
    }
  }
  return Util_SafeStrdup(path.c_str());
}

/*
 * Whole files.
 */

// The new contents are written beside the old file and renamed over it, so a
// failed write leaves the old file as it was. The whole length is written.
SnapshotError SnapshotWriteFileData(const char *path, const void *data, uint64 length) {
  // This length stands for "no such file", and SnapshotReadFileData reports it for a missing file,
  // so writing back what was read also restores an absence. It must be tested before the size
  // checks below, which would treat it as an ordinary length. Deleting a file that is already gone
  // succeeds.
  if (length == SNAPSHOT_NO_LENGTH) {
    if (File_UnlinkIfExists(path) != 0) {
      return Snapshot_MakeError(SNAPSHOT_FILEIO, FILEIO_ERROR);
    }
    return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
  }
  // Where size_t is narrower than 64 bits, a longer length would be cut by the cast below. NULL
  // data is accepted only for an empty file.
  if (length > (uint64)SIZE_MAX || (data == NULL && length > 0)) {
    return Snapshot_MakeError(SNAPSHOT_FILEIO, FILEIO_ERROR);
  }
  int e = File_ReplaceContents(path, data != NULL ? data : "", (size_t)length, 0600);
  if (e != 0) {
    // A path that leads through something other than a directory is reported like a missing one.
    // The log line still gives the original reason.
    FileIOResult res = FileIO_ResultFromErrno(e == ENOTDIR ? ENOENT : e);
    Log("SNAPSHOT: Unable to write '%s': %s.\n", path, strerror(e));
    return Snapshot_MakeError(SNAPSHOT_FILEIO, res);
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

SnapshotError SnapshotReadFileData(const char *path, void **data, uint64 *length) {
  *data = NULL;
  *length = SNAPSHOT_NO_LENGTH;
  // A missing file and one whose size cannot be read both become -1 and are answered with
  // SNAPSHOT_NOTFOUND, with *data NULL and the "no such file" length left in place. An empty file
  // is different: it succeeds with length 0.
  int64 size = File_Exists(path) ? File_GetSizeByName(path) : -1;
  if (size < 0) {
    return Snapshot_MakeError(SNAPSHOT_NOTFOUND, 0);
  }
  *length = (uint64)size;
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult res = FileIO_Open(&fd, path, AccessRead, OpenExisting);
  if (res != FILEIO_SUCCESS) {
    return Snapshot_MakeError(SNAPSHOT_FILEIO, res);
  }
  *data = Util_SafeMalloc((size_t)size);
  size_t actual = 0;
  res = FileIO_Read(&fd, *data, (size_t)size, &actual);
  FileIO_Close(&fd);
  // Getting fewer bytes than the size taken above is a failure too. FILEIO_ERROR then replaces the
  // read's own result, which may be success. On success the caller frees *data.
  if (res != FILEIO_SUCCESS || actual != (size_t)size) {
    return Snapshot_MakeError(SNAPSHOT_FILEIO, res != FILEIO_SUCCESS ? res : FILEIO_ERROR);
  }
  return Snapshot_MakeError(SNAPSHOT_SUCCESS, 0);
}

/*
 * Whole files in checkpoint blocks.
 */

Bool SnapshotCheckpointFileItem(Dumper *d, Bool isWrite, const char *name, void **data,
                                uint64 *length, uint64 extra) {
  // data and length are inputs when writing and outputs when reading, where extra is not used and
  // the caller frees *data.
  if (isWrite) {
    // The tail counts as part of the block: 3 bytes with an extra of 10 make a block of 13, and a
    // later read returns all 13, zeros included.
    Bool ok = Dumper_BeginWriteBlock(d, name, -1, -1, *length + extra, 0);
    if (ok) {
      ok = Dumper_WriteBlockData(d, *data, (size_t)*length) == (size_t)*length;
      // The zero tail leaves room to rewrite the item in place later.
      for (uint64 left = extra; ok && left > 0;) {
        static const uint8 zeros[4096] = {};
        // The tail goes out in pieces of at most 4096 bytes; 10000 would be written as 4096, 4096
        // and 1808.
        size_t n = left < sizeof zeros ? (size_t)left : sizeof zeros;
        ok = Dumper_WriteBlockData(d, zeros, n) == n;
        left -= n;
      }
    }
    // The end call is made even after a failure, so its result is taken on its own line; inside
    // the && it would be skipped once ok is FALSE.
    Bool ended = Dumper_EndWriteBlock(d);
    return ok && ended;
  }
  // Any size is accepted here, and the call replaces the value with the size the block has.
  uint64 size = DUMPER_SIZE_ANY;
  *data = NULL;
  *length = 0;
  if (!Dumper_BeginReadBlock(d, name, -1, -1, &size)) {
    return FALSE;
  }
  *data = Util_SafeMalloc((size_t)size);
  *length = size;
  size_t got = Dumper_ReadBlockData(d, *data, (size_t)size);
  Dumper_EndReadBlock(d);
  return got == (size_t)size;
}

Bool SnapshotCheckpointRewriteItem(Dumper *d, const char *name, const void *data, uint64 length) {
  // The item is opened as for reading, which finds it and tells how much room it has. The block
  // keeps its size whatever is written.
  uint64 stored = DUMPER_SIZE_ANY;
  if (!Dumper_BeginReadBlock(d, name, -1, -1, &stored)) {
    return FALSE;
  }
  // Data longer than the block is refused before a byte is changed. The check also keeps stored -
  // length below from wrapping around.
  Bool ok = stored >= length;
  if (ok) {
    ok = Dumper_OverwriteBlockData(d, data, (size_t)length) == (size_t)length;
    // The rest is zeroed so that no bytes of the old contents follow the new ones: 8 bytes put
    // into a block of 13 are followed by 5 zeros.
    for (uint64 left = stored - length; ok && left > 0;) {
      static const uint8 zeros[4096] = {};
      size_t n = left < sizeof zeros ? (size_t)left : sizeof zeros;
      ok = Dumper_OverwriteBlockData(d, zeros, n) == n;
      left -= n;
    }
  }
  Dumper_EndReadBlock(d);
  return ok;
}

Bool SnapshotCheckpointIntItem(Dumper *d, Bool isWrite, const char *name, int32 *value) {
  // One call site can serve both saving and restoring: isWrite chooses whether *value is the
  // source or the target.
  return isWrite ? Dumper_WriteItem(d, name, -1, -1, value, sizeof *value)
                 : Dumper_ReadItem(d, name, -1, -1, value, sizeof *value);
}

/*
 * Clones of snapshot disks.
 */

DiskLibError SnapshotCloneCreateParams(DiskHandle *disk, const char *destination,
                                       DiskLibCreateParam *params) {
  DiskLibInfo *info = NULL;
  DiskLibError err = DiskLib_GetInfo(disk, &info);
  if (DISKLIB_FAILED(err)) {
    return err;
  }
  // Up to 4194304 sectors one file will do anywhere, so the destination is asked about large files
  // only for bigger disks.
  Bool single = info->capacity <= SNAPSHOT_SINGLE_FILE_LIMIT ||
                File_SupportsLargeFiles(destination);
  // Fields that the chosen case does not set stay zero.
  memset(params, 0, sizeof *params);
  // The name is borrowed, not copied: destination must live as long as params is in use.
  params->fileName = const_cast<char *>(destination);
  params->capacity = info->capacity;
  // The clone keeps the kind of its source, sparse or flat. A one-file disk turns into its split
  // counterpart when single is FALSE, while a split source stays split even if one file would hold
  // it.
  switch (info->createType) {
  case DISKLIB_CREATETYPE_MONOLITHICSPARSE:
    params->createType = single ? DISKLIB_CREATETYPE_MONOLITHICSPARSE
                                : DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
    params->grainSize = 128;
    break;
  case DISKLIB_CREATETYPE_MONOLITHICFLAT:
    params->createType = single ? DISKLIB_CREATETYPE_MONOLITHICFLAT
                                : DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT;
    params->allocate = FALSE;
    break;
  // The three legacy kinds all become legacy sparse disks.
  case DISKLIB_CREATETYPE_LEGACYSPARSE:
  case DISKLIB_CREATETYPE_LEGACYPLAIN:
  case DISKLIB_CREATETYPE_LEGACYSAFERAW:
    params->createType = DISKLIB_CREATETYPE_LEGACYSPARSE;
    params->dynamicAllocGT = FALSE;
    break;
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT:
    params->createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT;
    params->allocate = FALSE;
    break;
  // Split sparse sources come here, as does every type not named above.
  default:
    params->createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
    params->grainSize = 128;
    break;
  }
  if (params->createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE) {
    Log("SnapshotClone: cloned \"%s\" as a 2 GB sparse disk\n", destination);
  } else if (params->createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT) {
    Log("SnapshotClone: cloned \"%s\" as a 2 GB plain disk\n", destination);
  }
  // The capacity and the type have been taken from info by now. The early return above leaves
  // before there is an info to free.
  DiskLib_FreeInfo(info);
  return DISKLIBERR_SUCCESS;
}
