// Descriptors: what a link is made of (content ids, parent, create type, extents,
// disk database), read from and written to its stored forms: the text descriptor
// file ("# Disk DescriptorFile"), the same text embedded in a sparse extent, the
// shorter form a create writes first, the encrypted package, and the legacy
// "#vm|" forms. Disks without descriptor text
// get a descriptor built from their extent's own facts.
#pragma once

#include "lib/disklib/diskLib.h"
#include "lib/file/fileIO.h"
#include "lib/misc/growBuf.h"

struct DDB;
struct DataKey;
struct DataKeySet;
struct ExtentNode;
struct KeySafe;
struct KeySafeUserKeyList;

// What a path is.
enum {
  DESC_KIND_TEXT = 0,
  DESC_KIND_LEGACY = 1,
  DESC_KIND_COWD = 2,
  DESC_KIND_QUARN = 3,
  DESC_KIND_NOTDISK = 4,
  DESC_KIND_ENCRYPTED = 5,
  DESC_KIND_VPCSPARSE = 6,
  DESC_KIND_VPCFLAT = 7,
  DESC_KIND_NBD = 8,
  DESC_KIND_BLKLST = 9,
};

#define DESCRIPTOR_MAX_VERSION 2
// An encrypted descriptor larger than this is refused before anything is read.
#define DESCRIPTOR_MAX_ENCRYPTED_SIZE 0x1000000u
#define DESCRIPTOR_NOIO_INFO_SIZE 24

struct DescriptorExtent {
  uint32 type;   // EXTENT_TYPE_*
  uint32 access; // DISKLIB_ACCESS_*
  uint64 sectors;
  char *fileSpec; // the rest of the extent line, or NULL
};

struct DiskDescriptor {
  char *fileName;
  uint64 areaOffset; // of an embedded descriptor; 0 for a file of its own
  uint64 areaSize;
  uint32 kind;
  FileIODescriptor lock;
  uint32 lockAccess;
  Bool dirty;
  uint32 version;
  uint32 cid;
  uint32 parentCID;
  uint32 keyID;
  KeySafe *keySafe;     // from "encryptionKeys"
  KeySafe *descKeySafe; // the unlocked key safe of an encrypted descriptor
  char *parentFileNameHint;
  uint32 createType;
  DDB *ddb;
  uint32 numExtents;
  DescriptorExtent *extents;
};

DiskLibError Descriptor_Open(const char *fileName, uint32 openFlags, KeySafeUserKeyList *keyArg,
                             DataKeySet *keySet, ExtentNode **extentNodes, DataKey **dataKey,
                             DiskDescriptor **desc);
// Writes a dirty descriptor back with the writer of its kind.
DiskLibError Descriptor_Write(DiskDescriptor *desc, ExtentNode *extentNodes);
void Descriptor_Free(DiskDescriptor *desc); // NULL is fine
DiskLibError Descriptor_FormatText(const DiskDescriptor *desc, GrowBuf *out);
// The short form a new link's descriptor starts with: the version, the extent
// lines of the create parameter (extent files in dir named by their base name)
// and an empty disk database. The reader's defaults fill the rest, and the full
// form replaces it at the first write-back. An encrypted link (keyID not 0) is
// version 2 and carries its key identifier and the text of the key safe that
// seals its chain's data keys.
void Descriptor_FormatCreation(const DiskLibCreateParam *param, const char *dir, uint32 keyID,
                               const char *keySafeText, GrowBuf *out);
// Stores bytes as a descriptor file of its own (replacing it) or in an embedded area.
DiskLibError Descriptor_WriteFile(const char *fileName, uint64 areaOffset, uint64 areaSize,
                                  const void *bytes, uint32 length);
DiskLibError DescriptorDetermineType(const char *fileName, uint32 openFlags, uint32 *kind,
                                     uint64 *areaOffset, uint64 *areaSize);

// Parses descriptor text held in memory into desc (no extent is opened); on
// failure *reason names the offending rule.
DiskLibError Descriptor_ParseText(DiskDescriptor *desc, const char *text, size_t length,
                                  const char **reason);
Bool Descriptor_IsLegacy(const char *fileName);

// The length-prefixed fields of the encrypted package.
void PackageBytes(const void *bytes, uint32 length, GrowBuf *out);
Bool UnpackageBytes(const uint8 **window, uint32 *remaining, const uint8 **bytes, uint32 *length);
// Stores the descriptor as an encrypted package sealed under its descriptor key safe.
DiskLibError Descriptor_WriteEncrypted(DiskDescriptor *desc);

const char *Descriptor_ExtentTypeName(uint32 type);
const char *Descriptor_AccessName(uint32 access);

// Device facts of a raw-device legacy descriptor; replaceable by tests.
struct DiskGeometry;
typedef DiskLibError (*DescriptorDeviceFactsFunc)(const char *device, uint64 *capacity,
                                                  DiskGeometry *physical, DiskGeometry *bios,
                                                  Bool *ide);
void Descriptor_SetDeviceFactsFunc(DescriptorDeviceFactsFunc func); // NULL: the real one
