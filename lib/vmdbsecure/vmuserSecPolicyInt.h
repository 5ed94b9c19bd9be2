// Internals of the per-user policy shared by its rights half (vmuserSecPolicy.cpp)
// and its sessions half (vmuserSession.cpp). Everything in VmuSPState and the
// records lives in the allocator's memory and links by offsets (docs/64bit.md
// rule 2); the slot and prefix tables keep offsets in their value words. The
// instance object is private to its process.
#pragma once

#include <string>

#include "lib/misc/panic.h"
#include "lib/sync/syncRecMutex.h"
#include "lib/vmdbsecure/lookupTable.h"
#include "lib/vmdbsecure/pathInfoTable.h"
#include "lib/vmdbsecure/vmuserSecPolicy.h"

#define VMUSP_FILE "lib/vmdbsecure/vmuserSecPolicy"
#define VMUSP_CHECK_ALLOC(p)                                                                       \
  ((p) != NULL ? (void)0 : Panic("MEM_ALLOC %s:%d\n", VMUSP_FILE, __LINE__))
#define VMUSP_NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", VMUSP_FILE, __LINE__)
#define VMUSP_NOT_REACHED() Panic("NOT_REACHED %s:%d\n", VMUSP_FILE, __LINE__)

enum {
  VMUSP_OBJ_HOST = 0,
  VMUSP_OBJ_VM = 1,
};

// Approval functions of path rules, by kind (the state is shared, so no
// function addresses are kept in it).
enum {
  VMUSP_APPROVE_NONE = 0,
  VMUSP_APPROVE_CFG_PATH = 1,
  VMUSP_APPROVE_VM_CMD = 2,
};

struct VmuSPPathRule {
  uint8 masks[3];     // read, write, unset
  uint8 approvals[3]; // VMUSP_APPROVE_*
};

struct VmuSPObject {
  int32 pos;       // 0 for the host
  int32 type;      // VMUSP_OBJ_*
  MemOffset table; // the PathInfoTable of its paths
};

struct VmuSPVm {
  MemOffset cfgPath;
  MemOffset privateUser; // 0: none
  MemOffset vmPath;
  MemOffset regIndex; // 0: none
  MemOffset listIndex;
};

struct VmuSPVmRights {
  int32 pos;
  int32 rights;
  uint8 getsAdmin;
};

struct VmuSPUser {
  int32 sessionId;
  MemOffset userName;
  int32 hostRights;
  uint8 isLocal;
  LookupTable vms; // VM position -> VmuSPVmRights
};

struct VmuSPPending {
  MemOffset userName;
  MemOffset cfgPath;
};

struct VmuSPState {
  uint32 refCount;
  SyncRecMutex lock;
  MemOffset hostId;
  MemOffset keldUser;
  uint8 keldUserEnabled;
  uint8 instanceLocation;
  PathInfoTable objects;
  PathInfoTable vmPaths;
  PathInfoTable registeredVmPaths;
  PathInfoTable vmListPaths;
  PathInfoTable vmStatsPaths;
  PathInfoTable hostPaths;
  LookupTable vms;
  LookupTable sessions;
  LookupTable pending;
  MemOffset hostRightsFile;
};

struct VmuSP {
  VmdbSecPolicy iface;
  VmdbCtx *ctx;
  VmdbDb *db;
  VmdbPoll *poll;
  VmuSPState *state;
  MemAllocator allocator;
  // Private to this process and instance.
  int32 instanceRefs;
  VmuSPSessionFn startFn;
  void *startData;
  VmuSPSessionFn endFn;
  void *endData;
  VmuSPAuthenticateFn authFn;
  void *authData;
  Bool ownerWatch;
  Bool mirrorWatches;
};

// The own context's callback ids are handlers of this kind.
typedef void (*VmuSPHandler)(VmuSP *sp, VmdbChange *changes);

VmuSP *VmuSPFrom(VmdbSecPolicy *policy);

// ---- Memory

static inline void *VmuSPMem(const VmuSP *sp, MemOffset off) {
  return MemAllocator_Ptr(&sp->allocator, off);
}
static inline MemOffset VmuSPOff(const VmuSP *sp, const void *p) {
  return MemAllocator_Offset(&sp->allocator, p);
}
static inline const char *VmuSPStr(const VmuSP *sp, MemOffset off) {
  return (const char *)VmuSPMem(sp, off);
}
MemOffset VmuSPDup(VmuSP *sp, const char *s); // 0 for NULL
void VmuSPFreeStr(VmuSP *sp, MemOffset off);
void *VmuSPCalloc(VmuSP *sp, size_t size);
void VmuSPFree(VmuSP *sp, void *p);

class VmuSPLock {
 public:
  explicit VmuSPLock(VmuSP *sp) : sp_(sp) { VERIFY(SyncRecMutex_Lock(&sp_->state->lock)); }
  ~VmuSPLock() { VERIFY(SyncRecMutex_Unlock(&sp_->state->lock)); }
  VmuSPLock(const VmuSPLock &) = delete;
  VmuSPLock &operator=(const VmuSPLock &) = delete;

 private:
  VmuSP *sp_;
};

// ---- Lookups (under the lock, or where the tables cannot change)

// Strict: decimal digits only, within int32. FALSE for anything else.
Bool VmuSPParseId(const char *text, int32 *id);
VmuSPUser *VmuSPSession(VmuSP *sp, int32 id);
VmuSPVm *VmuSPVmAt(VmuSP *sp, int32 pos);
// The position of the VM with that configuration path, or -1.
int32 VmuSPFindVm(VmuSP *sp, const char *cfgPath);
VmuSPVmRights *VmuSPEntry(VmuSP *sp, VmuSPUser *u, int32 pos);

// ---- Rights

int32 VmuSPUserKind(VmuSP *sp, const char *user);
int32 VmuSPCreateRights(VmuSP *sp, const char *user);
int32 VmuSPVmRightsFor(VmuSP *sp, const char *user, const char *cfgPath, const char *privateUser);

// ---- Tables

// Enters the object prefixes of the VM at pos (removing any it had).
void VmuSPEnterVmPrefixes(VmuSP *sp, int32 pos);
void VmuSPRemoveVmPrefixes(VmuSP *sp, int32 pos);
// Frees a user record with its entries.
void VmuSPFreeUser(VmuSP *sp, VmuSPUser *u);
void VmuSPFreeVm(VmuSP *sp, VmuSPVm *vm);
// Stores rights for a session on a VM, replacing an entry there.
void VmuSPSetEntry(VmuSP *sp, VmuSPUser *u, int32 pos, int32 rights, Bool getsAdmin);
void VmuSPRemoveEntry(VmuSP *sp, VmuSPUser *u, int32 pos);
// Frees every session, VM and pending record (the last release).
void VmuSPFreeSessionsAndVms(VmuSP *sp);

// ---- Publishing (the owning instance)

// Runs fn in one transaction of the instance's context and commits it; a VMDB
// failure ends the program (the published tree would no longer match).
template <typename Fn>
void VmuSPPublish(VmuSP *sp, Fn fn) {
  VmdbResult r = Vmdb_BeginTransaction(sp->ctx);
  if (r >= 0) {
    r = fn();
    VmdbResult end = Vmdb_EndTransaction(sp->ctx, r >= 0);
    r = r >= 0 ? end : r;
  }
  if (r < 0) {
    VMUSP_NOT_IMPLEMENTED();
  }
}

std::string VmuSPFormat(const char *fmt, ...) PRINTF_DECL(1, 2);
