// The library's host record, as its own modules and its tests see it, and the
// guest tables of the VM file search.
#pragma once

#include "apps/lib/quillon/quillonHandleInt.h"
#include "lib/misc/basicTypes.h"

struct VmdbCtx;
struct VmdbDb;
struct VmdbPoll;
struct VMHSState;

struct QuillonHost {
  QuillonHandle handle; // the Host handle
  uint8 initFlags;
  VmdbPoll *poll; // one reference held
  VmdbDb *db;     // one reference held
  VmdbCtx *ctx;
  VMHSState *vmhs; // null with flag 2
  char *programPath;
  void *attached;
  void (*releaseAttached)(void *attached);
  // What the start has done, so that a failure and the stop undo just that.
  Bool processSetUp;
  Bool diskLibStarted;
  Bool mksStarted;
  Bool workersStarted;
};

// The process's current record (between the start and the stop), or null.
QuillonHost *QuillonHost_GetCurrent(void);
// The program path the client gave, or null; not a copy.
const char *QuillonHost_GetProgramPath(void);
// The Host type's slots, for the type registry.
QuillonHandleOps QuillonHostInt_TypeOps(void);

#define QUILLON_GUEST_FAMILY_ANY 0x5000u
#define QUILLON_GUEST_TABLE_END 0xFFFFFFFFu

struct QuillonGuestOSRow {
  const char *key; // "guestOS"; null ends the table
  uint32 family;
};
struct QuillonGuestFeatureRow {
  uint32 family; // QUILLON_GUEST_TABLE_END ends the table
  uint32 features;
};
extern const QuillonGuestOSRow QuillonGuestOSTable[];
extern const QuillonGuestFeatureRow QuillonGuestFeatureTable[];
