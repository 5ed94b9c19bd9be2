// What every stored form of a descriptor shares: recognising what a disk path
// is, opening the extents a descriptor names and the keys it carries, and
// handing each kind to its reader and writer. Descriptor files come from
// wherever the user found the disk, so nothing in them is trusted: the extents
// a descriptor names are checked before anything opens them (see
// Extent_NameIsSafe).
//
// A descriptor file of its own is always replaced as a whole (written beside
// it and renamed over it); an embedded area is written in place only when the
// new text fits.
#include "lib/disklib/descriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/diskgeo/geometry.h"
#include "lib/disklib/blklst.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptorInt.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/nbd.h"
#include "lib/disklib/rawDevice.h"
#include "lib/disklib/sparse/sparse.h"
#include "lib/disklib/vpc.h"
#include "lib/file/file.h"
#include "lib/file/fileReplace.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/panic.h"
#include "lib/misc/textLine.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

namespace {

// Indexed by the extent type number in Descriptor_ExtentTypeName, so the order of the names has to
// follow the numbering of the types.
const char *const extentTypeNames[] = {"SPARSE",      "FLAT",  "ZERO",    "QUARN",
                                       "VPCSPARSE",   "NBD",   "VPCFLAT", "LEGACYQUARN",
                                       "QUARNSPARSE", "EMPTY", "V2I"};

// The quoted file name at the start of an extent's file specification, or "".
std::string SpecFileName(const char *spec) {
  if (spec == NULL) {
    return "";
  }
  const char *q = strchr(spec, '"');
  // Both quotes are required. A specification of "a.vmdk" 63, with the name in quotes, gives
  // a.vmdk; one with no closing quote gives the empty string, which the caller takes as no file to
  // lock.
  const char *q2 = q != NULL ? strchr(q + 1, '"') : NULL;
  return q2 != NULL ? std::string(q + 1, q2 - q - 1) : "";
}

void CloseExtentNodes(ExtentNode *node) {
  while (node != NULL) {
    // The node sits in memory that was requested together with its extent (see the
    // sizeof(ExtentNode) passed to open), so its link has to be read before the extent is closed.
    ExtentNode *next = node->next;
    Extent_Ops(node->extent)->close(node->extent);
    node = next;
  }
}

// Every extent gets the link's data key (none for a plain link), so that its
// transfers are encrypted under it.
DiskLibError DescriptorOpenExtents(DiskDescriptor *desc, uint32 openFlags, DataKey *dataKey,
                                   ExtentNode **nodesOut) {
  DiskLibSettings *settings = DiskLib_GetSettings();
  uint32 access = AccessRead;
  if ((openFlags & DISKLIB_OPEN_READONLY) == 0) {
    access |= AccessWrite;
  }
  if (openFlags & DISKLIB_OPEN_SYNC) {
    access |= AccessSync;
  }
  // A lock is asked for only when the settings enable locking and this open wants it; either one
  // alone is not enough.
  if (settings->locking && (openFlags & DISKLIB_OPEN_LOCK)) {
    access |= AccessLock;
  }
  // The descriptor is locked before any extent is opened. From here the lock belongs to desc, and
  // Descriptor_Free gives it up, also when an extent fails later on.
  FileIOResult fres = FileIO_Lock(&desc->lock, desc->fileName, access);
  if (fres != FILEIO_SUCCESS) {
    Log(DSCPTR_LOG " Couldn't lock descriptor file: %d.\n", (int)fres);
    DiskLib_SetLastFailedFile(desc->fileName);
    return DiskLib_MakeError(DISKLIBERR_FILEIO, fres);
  }
  desc->lock.flags = access;
  desc->lockAccess = access;

  char *dir = NULL;
  char *base = NULL;
  File_GetPathName(desc->fileName, &dir, &base);
  // A descriptor named without a directory has its extents looked up in the current one.
  if (dir[0] == '\0') {
    free(dir);
    dir = Util_SafeStrdup(".");
  }
  // For a create type that is not backed by a device, every extent is opened with
  // DISKLIB_OPEN_CONFINED. Extents of device-backed types are opened without it, and their files
  // are not entered in the list of locked names.
  Bool confined = !DiskLib_TypeIsDeviceBacked(desc->createType);
  // Every distinct extent file of the link is locked once; the descriptor's own
  // file (an embedded descriptor) is locked already.
  std::vector<std::string> lockedNames;
  lockedNames.push_back(base);

  ExtentNode *head = NULL;
  ExtentNode **tail = &head;
  uint64 start = 0;
  DiskLibError err = DISKLIBERR_SUCCESS;
  for (uint32 i = 0; i < desc->numExtents; i++) {
    const DescriptorExtent *de = &desc->extents[i];
    uint32 flags = openFlags;
    // The three QUARN types keep the caller's lock flag. The others lose it, and only flat and
    // sparse extents of a confined link get it back, the first time their file name turns up. With
    // extents in a.vmdk, a.vmdk and b.vmdk, the first and third are opened with the lock and the
    // second without, so the link does not compete with itself for a.vmdk.
    if (de->type != EXTENT_TYPE_QUARN && de->type != EXTENT_TYPE_LEGACYQUARN &&
        de->type != EXTENT_TYPE_QUARNSPARSE) {
      flags &= ~(uint32)DISKLIB_OPEN_LOCK;
      if ((de->type == EXTENT_TYPE_FLAT || de->type == EXTENT_TYPE_SPARSE) && confined &&
          (openFlags & DISKLIB_OPEN_LOCK)) {
        std::string name = SpecFileName(de->fileSpec);
        Bool seen = FALSE;
        for (const std::string &n : lockedNames) {
          seen |= n == name;
        }
        if (!seen && !name.empty()) {
          flags |= DISKLIB_OPEN_LOCK;
          lockedNames.push_back(name);
        }
      }
    }
    if (confined) {
      flags |= DISKLIB_OPEN_CONFINED;
    }
    const ExtentOps *ops = Extent_OpsForType(de->type);
    DiskExtent *extent = NULL;
    // A type without operations ends the open like any other extent failure, through the shared
    // check below.
    if (ops == NULL) {
      Log(DSCPTR_LOG " Extent type %s is not supported.\n", Descriptor_ExtentTypeName(de->type));
      err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
    } else {
      // The extra size reserves room for the ExtentNode that Extent_Node returns for this extent,
      // so the node needs no allocation of its own.
      err = ops->open(flags, de->access, de->fileSpec, dir, sizeof(ExtentNode), start, de->sectors,
                      dataKey, &extent);
    }
    if (DISKLIB_FAILED(err)) {
      break;
    }
    ExtentNode *node = Extent_Node(extent);
    node->access = de->access;
    node->next = NULL;
    node->start = start;
    node->sectors = de->sectors;
    *tail = node;
    // Appending through the tail pointer keeps the list in descriptor order, which is also the
    // order of the start sectors.
    tail = &node->next;
    // Extents lie end to end: with lengths of 100 and 50 sectors, the first starts at 0, the
    // second at 100, and a third would start at 150.
    start += de->sectors;
    if ((openFlags & DISKLIB_OPEN_INFO_ONLY) == 0) {
      Log(DSCPTR_LOG " Opened [%d]: %s (%#x)\n", (int)i, de->fileSpec ? de->fileSpec : "",
          flags & ~(uint32)DISKLIB_OPEN_CONFINED);
    }
  }
  free(dir);
  free(base);
  if (DISKLIB_FAILED(err)) {
    // Only the extents opened before the failing one are in the list. *nodesOut is not written on
    // this path, so the caller never sees a half-built chain.
    CloseExtentNodes(head);
    Log(DSCPTR_LOG " Failed to open extents for %sdescriptor file in normal mode\n",
        DescIsEmbedded(desc) ? "embedded " : "");
    return err;
  }
  *nodesOut = head;
  return DISKLIBERR_SUCCESS;
}

// Unlocks the descriptor's key safe into the chain's key set and finds this
// link's data key.
DiskLibError DescriptorTakeKeys(DiskDescriptor *desc, uint32 openFlags, KeySafeUserKeyList *keyArg,
                                DataKeySet *keySet, DataKey **dataKey, const char **reason) {
  // Without a key safe or without user keys this step is skipped, and the link's key can still be
  // found if the key set already holds it.
  if (desc->keySafe != NULL && keyArg != NULL) {
    KeySafeError kerr = KeySafe_Unseal(NULL, desc->keySafe, keyArg);
    if (kerr == KEYSAFE_SUCCESS) {
      const uint8 *data = NULL;
      uint32 size = 0;
      if (KeySafe_GetData(desc->keySafe, &data, &size) == KEYSAFE_SUCCESS &&
          DataKeySet_FromText(keySet, reinterpret_cast<const char *>(data), size) == 0) {
        // An import that yields no key is not an error yet. It matters only if this link names a
        // key, and the lookup below then fails.
        Log(DSCPTR_LOG "no keys successfully imported\n");
      }
      // The safe is locked again as soon as its text has been read into the key set, whether or
      // not any key was found there.
      KeySafe_Relock(desc->keySafe);
    } else if (kerr != KEYSAFE_ERROR_NEED_KEY) {
      *reason = " Failed to interpret encryption keys.";
      // KEYSAFE_ERROR_NEED_KEY does not come here: user keys that do not fit the safe are
      // tolerated until it is clear that this link needs a data key.
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
    }
  }
  // A key identifier of 0 marks a plain link, and *dataKey then stays as the caller set it.
  if (desc->keyID != 0) {
    *dataKey = DataKeySet_Find(keySet, desc->keyID);
    // An open for information only may go on without the key, with *dataKey left NULL.
    if (*dataKey == NULL && (openFlags & DISKLIB_OPEN_INFO_ONLY) == 0) {
      *reason = " Encryption key not available.";
      return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
    }
  }
  return DISKLIBERR_SUCCESS;
}

// Asked only after a name has matched a network form, so this decides between the address and a
// local file of the same name.
Bool DescriptorIsNetworkName(const char *fileName) {
  // A name that merely looks like a network address is still a file when it exists.
  return !File_Exists(fileName);
}

} // namespace

void DescAddExtent(DiskDescriptor *desc, uint32 type, uint32 access, uint64 sectors,
                   const char *fileSpec) {
  // The array grows by one with each call and may move, so a pointer to an earlier extent does not
  // stay valid across a call.
  desc->extents = static_cast<DescriptorExtent *>(
      Util_SafeRealloc(desc->extents, (desc->numExtents + 1) * sizeof(DescriptorExtent)));
  // The count goes up only once the larger array exists, so it matches the number of usable
  // entries.
  DescriptorExtent *e = &desc->extents[desc->numExtents++];
  e->type = type;
  e->access = access;
  e->sectors = sectors;
  e->fileSpec = Util_SafeStrdup(fileSpec);
}

// The common last step of opening. Keys come first because each extent is given the data key when
// it is opened. A failure here leaves desc to the caller, which frees it.
DiskLibError DescriptorFinishOpen(DiskDescriptor *desc, uint32 openFlags,
                                  KeySafeUserKeyList *keyArg, DataKeySet *keySet,
                                  ExtentNode **nodes, DataKey **dataKey) {
  const char *reason = NULL;
  DiskLibError err = DescriptorTakeKeys(desc, openFlags, keyArg, keySet, dataKey, &reason);
  if (DISKLIB_FAILED(err)) {
    Log(DSCPTR_LOG "%s\n", reason);
    return err;
  }
  return DescriptorOpenExtents(desc, openFlags, *dataKey, nodes);
}

const char *Descriptor_ExtentTypeName(uint32 type) {
  // The type can come from a descriptor file, so a number past the table is named "XXX" rather
  // than used as an index.
  return type < ARRAYSIZE(extentTypeNames) ? extentTypeNames[type] : "XXX";
}

// These words are more than log text: Descriptor_FormatCreation writes them at the start of each
// extent line, so changing one changes the stored format.
const char *Descriptor_AccessName(uint32 access) {
  switch (access) {
  case DISKLIB_ACCESS_RDONLY:
    return "RDONLY";
  case DISKLIB_ACCESS_RW:
    return "RW";
  case DISKLIB_ACCESS_NOACCESS:
    return "NOACCESS";
  default:
    return "XXX";
  }
}

// Tries the forms from the most to the least specific: network names, then binary headers through
// the I/O manager, then text through stdio. An *areaOffset other than 0 means an embedded
// descriptor. A file that matches nothing is still a success, with the kind DESC_KIND_NOTDISK;
// errors are kept for files that cannot be examined.
DiskLibError DescriptorDetermineType(const char *fileName, uint32 openFlags, uint32 *kind,
                                     uint64 *areaOffset, uint64 *areaSize) {
  *areaOffset = 0;
  *areaSize = 0;
  if (BlklstExtent_IsBlklstName(fileName) && DescriptorIsNetworkName(fileName)) {
    *kind = DESC_KIND_BLKLST;
    return DISKLIBERR_SUCCESS;
  }
  if (NbdExtent_IsNbdName(fileName) && DescriptorIsNetworkName(fileName)) {
    *kind = DESC_KIND_NBD;
    return DISKLIBERR_SUCCESS;
  }
  // The probe asks for the same read, write and lock access as the caller wants, so a file that
  // cannot be had that way fails here, before any parsing.
  uint32 access = AccessRead;
  if ((openFlags & DISKLIB_OPEN_READONLY) == 0) {
    access |= AccessWrite;
  }
  if (DiskLib_GetSettings()->locking && (openFlags & DISKLIB_OPEN_LOCK)) {
    access |= AccessLock;
  }
  AIOMgrHandle *aio = NULL;
  AIOMgrError aerr = AIOMgr_Open(&aio, fileName, access, OpenExisting, "Simple");
  if (AIOMGR_FAILED(aerr)) {
    DiskLib_SetLastFailedFile(fileName);
    // A missing file gets an error code of its own, so that callers can tell it from a file that
    // exists but cannot be opened.
    if (AIOMGR_KIND(aerr) == AIOMGR_KIND_FILEIO && AIOMGR_FILEIO(aerr) == FILEIO_FILE_NOT_FOUND) {
      return DiskLib_MakeError(DISKLIBERR_FILENOTFOUND, 0);
    }
    return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
  }
  uint64 offset = 0;
  uint64 size = 0;
  uint64 fileSize = 0;
  if (SparseUtil_IsLegacySparse(aio, NULL, NULL)) {
    *kind = DESC_KIND_COWD;
  } else if (SparseUtil_GetEmbeddedDescriptorArea(aio, 0, &offset, &size, NULL)) {
    EncryptedPackage pkg;
    // An area reaching past the end of the file comes from a damaged header:
    // reading it finds no more text and writing it would grow the file.
    if (offset != 0 && (AIOMGR_FAILED(AIOMgr_GetSize(aio, &fileSize)) || offset > fileSize ||
                        size > fileSize - offset)) {
      // The size is compared with what is left after the offset, since adding the two could wrap
      // around. In a file of 1000 bytes, an area at 512 may be at most 488 bytes long.
      Log(DSCPTR_LOG " Embedded descriptor area of '%s' lies outside the file.\n", fileName);
      AIOMgr_Close(aio);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    }
    // Offset 0 means a sparse extent that carries no descriptor. Otherwise the area counts as
    // encrypted when its first two package fields can be split off, and as plain text when they
    // cannot.
    if (offset == 0) {
      *kind = DESC_KIND_NOTDISK;
    } else if (DISKLIB_SUCCEEDED(ReadEncryptedDescriptorFromAIO(aio, offset, size, FALSE, &pkg))) {
      *kind = DESC_KIND_ENCRYPTED;
    } else {
      *kind = DESC_KIND_TEXT;
    }
    *areaOffset = offset;
    *areaSize = size;
  } else if (VpcSparse_IsVpcSparse(aio)) {
    *kind = DESC_KIND_VPCSPARSE;
  } else if (VpcFlat_IsVpcFlat(aio)) {
    *kind = DESC_KIND_VPCFLAT;
  } else {
    *kind = DESC_KIND_NOTDISK;
    // An encrypted descriptor in a file of its own is recognised only by reading it whole, so the
    // size limit keeps large files from being loaded just to look at them. Its area is the entire
    // file at offset 0.
    EncryptedPackage pkg;
    if (AIOMGR_SUCCEEDED(AIOMgr_GetSize(aio, &fileSize)) && fileSize > 0 &&
        fileSize <= DESCRIPTOR_MAX_ENCRYPTED_SIZE &&
        DISKLIB_SUCCEEDED(ReadEncryptedDescriptorFromAIO(aio, 0, fileSize, FALSE, &pkg))) {
      *kind = DESC_KIND_ENCRYPTED;
      *areaSize = fileSize;
    }
  }
  AIOMgr_Close(aio);
  // A kind found by its header is final. Only a file that matched none of them goes on to the text
  // probes.
  if (*kind != DESC_KIND_NOTDISK || *areaOffset != 0) {
    return DISKLIBERR_SUCCESS;
  }

  FILE *f = fopen(fileName, "r");
  if (f == NULL) {
    int e = errno;
    Log(DSCPTR_LOG "DescriptorDetermineType: Unexpected error opening '%s': %d\n", fileName, e);
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
  }
  fclose(f);
  // The legacy form is tested before the search for a version line, so a file that passes as
  // legacy is never taken for current text.
  if (Descriptor_IsLegacy(fileName)) {
    *kind = DESC_KIND_LEGACY;
    return DISKLIBERR_SUCCESS;
  }
  f = fopen(fileName, "r");
  if (f == NULL) {
    return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)errno);
  }
  for (;;) {
    char *text = NULL;
    // The end of the file, a read error or a line that TextLine_Read does not return as a full
    // line ends the search, and the kind stays DESC_KIND_NOTDISK.
    if (TextLine_Read(f, &text, PROBE_LINE_MAX, NULL) != TEXTLINE_LINE) {
      break;
    }
    std::string line(text);
    free(text);
    if (line.empty() || line[0] == '#' || IsBlankLine(line)) {
      continue;
    }
    // The number alone makes sscanf return 1 and a character after it makes 2; both pass, so
    // "version=1" and "version=1 " are accepted while "version=x" gives 0. Whether the version is
    // a supported one is not decided here.
    int v = 0;
    char c = 0;
    if (strncmp(line.c_str(), "version=", 8) == 0 &&
        sscanf(line.c_str(), "version=%d%c", &v, &c) >= 1) {
      *kind = DESC_KIND_TEXT;
    }
    // The first line that is neither blank nor a comment settles the matter, so a version line
    // further down does not count.
    break;
  }
  fclose(f);
  return DISKLIBERR_SUCCESS;
}

// Builds an empty descriptor, finds the kind of the file and lets the opener of that kind fill it.
// On success the caller owns the descriptor, the extent nodes and the data key; on failure the
// descriptor and any data key are released here and *descOut is not written.
DiskLibError Descriptor_Open(const char *fileName, uint32 openFlags, KeySafeUserKeyList *keyArg,
                             DataKeySet *keySet, ExtentNode **extentNodes, DataKey **dataKey,
                             DiskDescriptor **descOut) {
  if ((openFlags & DISKLIB_OPEN_LOCK) && DiskLib_IsOwnedFile(fileName)) {
    // An operation of this process owns the disk and holds its locks already.
    openFlags &= ~(uint32)DISKLIB_OPEN_LOCK;
  }
  // Zeroed fields, together with the invalidated lock below, let Descriptor_Free run after a
  // failure at any later point.
  DiskDescriptor *desc = static_cast<DiskDescriptor *>(Util_SafeCalloc(1, sizeof *desc));
  desc->fileName = Util_SafeStrdup(fileName);
  desc->ddb = DDB_New();
  desc->cid = DISKLIB_NO_PARENT_CID;
  desc->parentCID = DISKLIB_NO_PARENT_CID;
  FileIO_Invalidate(&desc->lock);
  *extentNodes = NULL;
  *dataKey = NULL;

  DiskLibError err = DescriptorDetermineType(fileName, openFlags, &desc->kind, &desc->areaOffset,
                                             &desc->areaSize);
  if (DISKLIB_SUCCEEDED(err)) {
    switch (desc->kind) {
    case DESC_KIND_TEXT:
      err = DescriptorOpenText(desc, openFlags, keyArg, keySet, extentNodes, dataKey);
      break;
    case DESC_KIND_LEGACY:
      err = DescriptorParseLegacy(desc, openFlags, keyArg, keySet, extentNodes, dataKey);
      break;
    case DESC_KIND_ENCRYPTED:
      err = DescriptorOpenEncrypted(desc, openFlags, keyArg, keySet, extentNodes, dataKey);
      break;
    case DESC_KIND_COWD: {
      // The forms without descriptor text share one opener. The structure hands it what differs
      // between them: the extent operations, the type, access and create type to record, and the
      // messages for each way it can fail.
      NoTextKind k = {&sparseExtentOps,
                      EXTENT_TYPE_SPARSE,
                      DISKLIB_ACCESS_RW,
                      DISKLIB_CREATETYPE_LEGACYSPARSE,
                      TRUE,
                      TRUE,
                      TRUE,
                      "Failed to open first BigCOWMember.\n",
                      "Failed to open first BigCOWMember.\n",
                      "This is not the first COWMember.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    case DESC_KIND_VPCSPARSE: {
      // Both VPC kinds are recorded as read-only, and Descriptor_Write has nothing to store for
      // them.
      NoTextKind k = {&vpcSparseExtentOps,
                      EXTENT_TYPE_VPCSPARSE,
                      DISKLIB_ACCESS_RDONLY,
                      DISKLIB_CREATETYPE_CUSTOM,
                      TRUE,
                      TRUE,
                      FALSE,
                      "Failed to open first VPC sparse member.\n",
                      "Failed to get info on first VPC Sparse member.\n",
                      "This is not the first VPC sparse member.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    case DESC_KIND_VPCFLAT: {
      NoTextKind k = {&vpcFlatExtentOps,
                      EXTENT_TYPE_VPCFLAT,
                      DISKLIB_ACCESS_RDONLY,
                      DISKLIB_CREATETYPE_CUSTOM,
                      TRUE,
                      TRUE,
                      FALSE,
                      "Failed to open first VPC flat member.\n",
                      "Failed to get info on first VPC flat member.\n",
                      "This is not the first VPC flat member.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    case DESC_KIND_NBD: {
      NoTextKind k = {&nbdExtentOps,
                      EXTENT_TYPE_NBD,
                      DISKLIB_ACCESS_RW,
                      DISKLIB_CREATETYPE_CUSTOM,
                      FALSE,
                      FALSE,
                      FALSE,
                      "Failed to open NBD extent.\n",
                      "Failed to get info on NBD extent.\n",
                      "This is not the first COWMember.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    case DESC_KIND_BLKLST: {
      NoTextKind k = {&blklstExtentOps,
                      EXTENT_TYPE_BLKLST,
                      DISKLIB_ACCESS_RW,
                      DISKLIB_CREATETYPE_CUSTOM,
                      FALSE,
                      FALSE,
                      TRUE,
                      "Failed to open BLKLST extent.\n",
                      "Failed to get info on block list extent.\n",
                      "This is not the first COWMember.\n"};
      err = DescriptorOpenNoText(desc, openFlags, k, extentNodes);
      break;
    }
    // A file that is no disk ends here, as does any kind without an opener, so DESC_KIND_NOTDISK
    // becomes an error only at this point.
    default:
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      break;
    }
  }
  if (DISKLIB_FAILED(err)) {
    // The data key may have been found before an extent failed to open. It is released and cleared
    // so that the caller is not left with a pointer to it.
    DataKey_Release(*dataKey);
    *dataKey = NULL;
    Descriptor_Free(desc);
    return err;
  }
  *descOut = desc;
  return DISKLIBERR_SUCCESS;
}

// Releases the lock and everything the descriptor owns, including both key safes. The opened
// extent nodes are not part of it and remain the caller's to close.
void Descriptor_Free(DiskDescriptor *desc) {
  if (desc == NULL) {
    return;
  }
  FileIO_Unlock(&desc->lock);
  free(desc->fileName);
  free(desc->parentFileNameHint);
  for (uint32 i = 0; i < desc->numExtents; i++) {
    free(desc->extents[i].fileSpec);
  }
  free(desc->extents);
  DDB_Free(desc->ddb);
  KeySafe_Destroy(desc->keySafe);
  KeySafe_Destroy(desc->descKeySafe);
  free(desc);
}

// An area offset of 0 selects replacing the whole file; any other offset selects writing in place,
// inside the given area.
DiskLibError Descriptor_WriteFile(const char *fileName, uint64 areaOffset, uint64 areaSize,
                                  const void *bytes, uint32 length) {
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  // Opening for writing comes first in both cases. A replacement by rename needs only a writable
  // directory, so without this step a missing or write-protected descriptor would be replaced
  // without an error.
  FileIOResult fres = FileIO_Open(&fd, fileName, AccessRead | AccessWrite, OpenExisting);
  if (fres != FILEIO_SUCCESS) {
    Log(DSCPTR_LOG " Couldn't open descriptor file for writing.\n");
    return DiskLib_MakeError(DISKLIBERR_FILEIO, fres);
  }
  if (areaOffset == 0) {
    FileIO_Close(&fd);
    // The mode 0600 limits the new file to reading and writing by its owner.
    int e = File_ReplaceContents(fileName, bytes, length, 0600);
    if (e != 0) {
      Log(DSCPTR_LOG " Couldn't write descriptor file: %d\n", e);
      return DiskLib_MakeError(DISKLIBERR_SYSTEM, (uint32)e);
    }
    return DISKLIBERR_SUCCESS;
  }
  // An embedded area keeps its old text when the new one does not fit.
  if (length > areaSize) {
    FileIO_Close(&fd);
    Log(DSCPTR_LOG " Descriptor of %u bytes does not fit its area of %llu bytes.\n", length,
        (unsigned long long)areaSize);
    return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
  }
  // The whole area is written, with zeros after the text, so that nothing of a longer old text
  // survives. In an area of 1024 bytes, a text of 700 bytes is followed by 324 zeros.
  std::vector<uint8> area((size_t)areaSize, 0);
  memcpy(area.data(), bytes, length);
  fres = FileIO_Pwrite(&fd, area.data(), area.size(), areaOffset);
  FileIO_Close(&fd);
  if (fres != FILEIO_SUCCESS) {
    Log(DSCPTR_LOG " Couldn't pad descriptor file.\n");
    return DiskLib_MakeError(DISKLIBERR_FILEIO, fres);
  }
  return DISKLIBERR_SUCCESS;
}

// Picks the writer by the kind found at open, so a descriptor goes back in the form it was read
// from. A descriptor without changes costs no I/O.
DiskLibError Descriptor_Write(DiskDescriptor *desc, ExtentNode *extentNodes) {
  if (!desc->dirty) {
    return DISKLIBERR_SUCCESS;
  }
  DiskLibError err;
  switch (desc->kind) {
  case DESC_KIND_TEXT:
    err = DescriptorWriteText(desc);
    break;
  case DESC_KIND_LEGACY:
    err = DescriptorWriteLegacy(desc);
    break;
  case DESC_KIND_COWD:
    err = DescriptorWriteLegacyInfo(desc, extentNodes);
    break;
  case DESC_KIND_ENCRYPTED:
    err = Descriptor_WriteEncrypted(desc);
    break;
  // These forms have no descriptor text to update, so the change is dropped and reported as
  // written.
  case DESC_KIND_VPCSPARSE:
  case DESC_KIND_VPCFLAT:
  case DESC_KIND_NBD:
  case DESC_KIND_BLKLST:
    err = DISKLIBERR_SUCCESS;
    break;
  default:
    err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
    break;
  }
  if (DISKLIB_SUCCEEDED(err)) {
    // Cleared only after a successful write, so that a failed one is tried again by the next call.
    desc->dirty = FALSE;
  }
  return err;
}
