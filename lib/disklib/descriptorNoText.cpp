// Disks without descriptor text (the first member of a legacy sparse disk, a
// Virtual PC file, an NBD or block-list path): the descriptor is built from the
// facts the single extent reports about itself, and a legacy sparse disk's
// facts are written back into its extents' headers.
#include <cstdlib>

#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/descriptorInt.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

namespace {

// Builds a one-extent descriptor from the record an extent keeps about itself, and passes
// descriptor facts back into such records. DescriptorOpenNoText follows a NoTextKind, which
// supplies the extent operations and the choices in which the kinds differ: it locks if asked,
// opens the extent, reads its record, then fills desc and hands out the node.
// DescriptorWriteLegacyInfo goes the other way, collecting one record from desc and its ddb and
// giving it to each extent in the list. The ddb keys used are the same in both directions.
const char *AdapterNameOf(uint32 adapter) {
  switch (adapter) {
  case DISKLIB_ADAPTER_IDE:
    return "ide";
  case DISKLIB_ADAPTER_BUSLOGIC:
    return "buslogic";
  case DISKLIB_ADAPTER_LSILOGIC:
    return "lsilogic";
  case DISKLIB_ADAPTER_LEGACYBRENN:
    return "legacyBrenn";
  default:
    return NULL;
  }
}

} // namespace

DiskLibError DescriptorOpenNoText(DiskDescriptor *desc, uint32 openFlags, const NoTextKind &k,
                                  ExtentNode **nodes) {
  if (k.takeLock) {
    uint32 access = AccessRead;
    if ((openFlags & DISKLIB_OPEN_READONLY) == 0) {
      access |= AccessWrite;
    }
    // The lock needs both the global setting and the caller's flag; without them the file is still
    // opened through FileIO_Lock, for its access alone.
    if (DiskLib_GetSettings()->locking && (openFlags & DISKLIB_OPEN_LOCK)) {
      access |= AccessLock;
    }
    FileIOResult fres = FileIO_Lock(&desc->lock, desc->fileName, access);
    if (fres != FILEIO_SUCCESS) {
      Log(DSCPTR_LOG " Couldn't lock descriptor file: %d.\n", (int)fres);
      return DiskLib_MakeError(DISKLIBERR_FILEIO, fres);
    }
    desc->lock.flags = access;
    desc->lockAccess = access;
  }
  char *spec = k.quoteSpec ? Str_AllocFormat(NULL, " \"%s\" ", desc->fileName)
                           : Util_SafeStrdup(desc->fileName);
  DiskExtent *extent = NULL;
  // The lock flag is held back from the extent, since locking is settled above by takeLock.
  DiskLibError err = k.ops->open(openFlags & ~(uint32)DISKLIB_OPEN_LOCK, k.access, spec, "",
                                 sizeof(ExtentNode), 0, 0, NULL, &extent);
  free(spec);
  if (DISKLIB_FAILED(err)) {
    Log(DSCPTR_LOG " : \"%s\" : %s", desc->fileName, k.openFailed);
    return err;
  }
  LegacyExtentInfo *li = NULL;
  err = k.ops->getLegacyInfo(extent, &li);
  if (DISKLIB_FAILED(err)) {
    Log(DSCPTR_LOG " : \"%s\" : %s", desc->fileName, k.infoFailed);
    k.ops->close(extent);
    return err;
  }
  // Only the first member may stand for the disk; a later one is refused, and its record and
  // extent are released here.
  if (li->memberIndex != 0) {
    Log(DSCPTR_LOG " : \"%s\" : %s", desc->fileName, k.notFirst);
    free(li->parentFileName);
    free(li);
    k.ops->close(extent);
    return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
  }
  // The smaller value counts: a member of 1000 sectors on a disk of 4000 gives an extent of 1000.
  // For NBD the full capacity is taken instead.
  uint64 sectors = li->memberSize < li->capacity ? li->memberSize : li->capacity;
  DescAddExtent(desc, k.type, k.access, k.type == EXTENT_TYPE_NBD ? li->capacity : sectors, NULL);
  desc->createType = k.createType;
  desc->cid = k.cidFromRecord ? li->cid : 0;
  if (li->virtualHWVersion != 0) {
    DDB_SetFormat(desc->ddb, "virtualHWVersion", "%u", li->virtualHWVersion);
  }
  if (li->toolsVersion != 0) {
    DDB_SetFormat(desc->ddb, "toolsVersion", "%u", li->toolsVersion);
  }
  const char *adapter = AdapterNameOf(li->adapterType);
  if (adapter != NULL) {
    DDB_Set(desc->ddb, "adapterType", adapter);
  }
  // Only the low byte of the field decides. A disk with a parent takes over the parent's ID and
  // name and gets no geometry entries here.
  if (li->hasParent & 0xFF) {
    desc->parentCID = li->parentCID;
    desc->parentFileNameHint = Util_SafeStrdup(li->parentFileName);
  } else {
    desc->parentCID = DISKLIB_NO_PARENT_CID;
    DDB_SetFormat(desc->ddb, "geometry.cylinders", "%u", li->cylinders);
    DDB_SetFormat(desc->ddb, "geometry.heads", "%u", li->heads);
    DDB_SetFormat(desc->ddb, "geometry.sectors", "%u", li->sectors);
  }
  free(li->parentFileName);
  free(li);
  ExtentNode *node = Extent_Node(extent);
  node->access = k.access;
  node->next = NULL;
  node->start = 0;
  // extents[0] is the extent added above only if desc came in without extents; node and descriptor
  // then agree on the size.
  node->sectors = desc->extents[0].sectors;
  *nodes = node;
  return DISKLIBERR_SUCCESS;
}

// Needs virtualHWVersion and, for a disk without a parent, all three geometry entries. If one is
// missing, it warns and returns success with the headers untouched. toolsVersion and the adapter
// type may be absent and are then passed as 0.
DiskLibError DescriptorWriteLegacyInfo(DiskDescriptor *desc, ExtentNode *nodes) {
  LegacyExtentInfo li = {};
  li.numExtents = desc->numExtents;
  li.cid = desc->cid;
  int v = 0;
  li.toolsVersion = DDB_GetInt(desc->ddb, "toolsVersion", &v) ? (uint32)v : 0;
  Bool haveHw = DDB_GetInt(desc->ddb, "virtualHWVersion", &v);
  li.virtualHWVersion = haveHw ? (uint32)v : 0;
  char *adapter = DDB_Get(desc->ddb, "adapterType");
  li.adapterType = adapter != NULL ? DiskLib_AdapterTypeFromString(adapter) : 0;
  free(adapter);
  Bool complete = haveHw;
  if (desc->parentFileNameHint != NULL && desc->parentFileNameHint[0] != '\0') {
    li.hasParent = 1;
    li.parentCID = desc->parentCID;
    // Borrowed from desc, so this record must not be freed the way DescriptorOpenNoText frees the
    // one it receives.
    li.parentFileName = desc->parentFileNameHint;
  } else {
    int c, h, s;
    complete = complete && DDB_GetInt(desc->ddb, "geometry.cylinders", &c) &&
               DDB_GetInt(desc->ddb, "geometry.heads", &h) &&
               DDB_GetInt(desc->ddb, "geometry.sectors", &s);
    if (complete) {
      li.cylinders = (uint32)c;
      li.heads = (uint32)h;
      li.sectors = (uint32)s;
    }
  }
  if (!complete) {
    Warning(DSCPTR_LOG "Attempt to write incomplete descriptor aborted.  Bad.\n");
    return DISKLIBERR_SUCCESS;
  }
  for (ExtentNode *n = nodes; n != NULL; n = n->next) {
    // Each extent gets the same record through its own operations, and the first failure ends the
    // loop.
    DiskLibError err = Extent_Ops(n->extent)->setLegacyInfo(n->extent, &li);
    if (DISKLIB_FAILED(err)) {
      Log(DSCPTR_LOG "SetLegacyInfo failed\n");
      return err;
    }
  }
  return DISKLIBERR_SUCCESS;
}
