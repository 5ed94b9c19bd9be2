// Block-list disks: a disk file on shared storage, read straight from the
// logical units (LUNs) it lies on. A name "blklst://DISK@HOST[?PROTOCOL[/PARAMS]]"
// opens as a whole disk whose extent back end ("blklst") gets the file's block
// map from the block-list client (lib/blockList) and turns every request into
// I/O on the LUNs, split where the map's extents end. LUNs named "<ZERO>..." need
// no device and read as zeros. Only read-only opens reach the LUNs: a read-write
// open fails with BLKLST.
//
// The LUNs' devices are found, reserved and released, and the map's lease is
// renewed, through a service of the host (BlklstLunService). This host has none:
// by default every open fails with BLKLST before any LUN is touched, and the
// platform's SCSI enumeration entries are never called.
#pragma once

#include "lib/misc/basicTypes.h"

struct BlockListHandle;
struct DiskExtent;

Bool BlklstExtent_IsBlklstName(const char *name);
// The disk name, the host, the protocol and its parameters of a block-list name
// (new strings; protocol and params are empty without a question mark). FALSE
// for a name that is not one.
Bool BlklstExtent_SplitName(const char *name, char **disk, char **host, char **protocol,
                            char **params);
// The long text of a block-list status 1-26, "Unknown error code" otherwise.
const char *Blklst_ErrorText(uint32 status);

// The map of an open block-list extent, for the link's disk database: the value
// of the map's property "ddb." + key (a new string, NULL without one), and the
// keys of the "ddb." properties without the prefix (null-terminated; the caller
// frees each and the array).
BlockListHandle *BlklstExtent_GetHandle(DiskExtent *extent);
char *BlklstExtent_DBGet(BlockListHandle *handle, const char *key);
char **BlklstExtent_DBGetKeys(BlockListHandle *handle);

// What the extent needs of the host.
struct BlklstLunService {
  // Starts device enumeration for one open: 0, or the block-list status the open
  // fails with. Every successful start is followed by one stop.
  uint32 (*start)(void);
  void (*stop)(void);
  // Resolves a LUN ("NAME/PROTOCOL") to the path of its device (a new string)
  // and reserves it; FALSE when it cannot. A reserved LUN is released once.
  Bool (*reserve)(const char *lun, char **devicePath);
  void (*release)(const char *lun);
  // Calls renew(context) every periodSeconds until stopped: an id, or -1.
  int (*startRenewal)(int periodSeconds, void (*renew)(void *context), void *context);
  void (*stopRenewal)(int id);
};

// The table stays the caller's while block-list extents are open; NULL restores
// the default, which answers "unavailable".
void BlklstExtent_SetLunService(const BlklstLunService *service);

struct ExtentOps;
extern const ExtentOps blklstExtentOps;
