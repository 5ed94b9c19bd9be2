// Inside the configuration file binding: the default files of the kinds and
// their test seam, the write lock with its retry, the sections of the VM
// configuration, preference, hints and host settings mappings, the device set
// of a VM configuration read, and the helpers every section shares. Outside code
// uses vmdbVmCfg.h and vmdbVmCfgUtil.h.
#pragma once

#include <functional>
#include <string>

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/poolRbTree.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"
#include "lib/vmdbvmcfg/vmdbVmCfgUtil.h"

// Numbered slots of a list in a file ("sharedFolder%d.", "pref.mruDest%d.") are
// read and cleared up to this many: a file that claims more gets its first
// ones, so that no count in a file can make a load run for ever.
#define VMDBVMCFG_MAX_SLOTS 1024

// Dictionary names of more characters are not copied into the raw key list: the
// element path would not fit.
#define VMDBVMCFG_MAX_RAW_NAME 128

// ---- Files of the kinds

// A new string with the kind's default file ("~" expanded for the user, from
// HOME), or NULL for a kind without one.
char *VmdbVmCfgKindPath(VmdbVmCfgFileKind kind);
// Test seam: the file that stands for a system file of the host or the site
// (kinds 2, 5 and 6) until the next call; NULL restores the system's file.
// Other kinds are refused (FALSE): their files follow HOME.
Bool VmdbVmCfgInt_SetSystemFile(VmdbVmCfgFileKind kind, const char *path);

// The file's write lock, asked for again after 10 ms waits while the waits add
// up to less than 100 ms and after 100 ms waits from then on, until the waits
// exceed 999 ms: at most 19 attempts over about one second.
Bool VmdbVmCfgLockFile(const char *path);
void VmdbVmCfgUnlockFile(const char *path);
// How many times the last VmdbVmCfgLockFile asked for the lock.
int VmdbVmCfgInt_LastLockAttempts(void);
// Test seam: called on the waiting thread after every attempt that did not get
// the lock, before the wait; NULL (the default) calls nothing.
typedef void (*VmdbVmCfgLockWaitFn)(const char *path, int attempt);
void VmdbVmCfgInt_SetLockWaitHook(VmdbVmCfgLockWaitFn hook);

// ---- Shared helpers

// The context's current path, restored when the object goes.
class VmdbVmCfgSavedPath {
 public:
  explicit VmdbVmCfgSavedPath(VmdbCtx *ctx) : ctx_(ctx) {
    if (Vmdb_GetCurrentPath(ctx, path_) < 0) {
      path_[0] = '\0';
    }
  }
  ~VmdbVmCfgSavedPath() {
    if (path_[0] != '\0') {
      Vmdb_SetCurrentPath(ctx_, path_);
    }
  }
  VmdbVmCfgSavedPath(const VmdbVmCfgSavedPath &) = delete;
  VmdbVmCfgSavedPath &operator=(const VmdbVmCfgSavedPath &) = delete;
  const char *Path() const { return path_; }

 private:
  VmdbCtx *ctx_;
  char path_[VMDB_MAX_PATH];
};

// Runs fn with node (relative to the current path; NULL: the current path
// itself) current; the current path comes back on every return.
template <typename Fn>
VmdbResult VmdbVmCfgAtNode(VmdbCtx *ctx, const char *node, Fn fn) {
  VmdbVmCfgSavedPath saved(ctx);
  VmdbResult ret = node != NULL ? Vmdb_SetCurrentPath(ctx, node) : VMDB_S_OK;
  return ret < 0 ? ret : fn();
}

// Writes a list back into numbered slots: the elements of array
// ("sharedFolder/#") in sibling order, each current while write(n) runs with n
// its place (0, 1, 2 ... whatever its id). *count gets the number of elements
// written; the first failure ends the walk.
VmdbResult VmdbVmCfgWriteElements(VmdbCtx *ctx, const char *array,
                                  const std::function<VmdbResult(int32 n)> &write, int32 *count);

// Logs "<what> failed ret = <text>\n" for a negative code, which it returns.
VmdbResult VmdbVmCfgLogFailure(const char *what, VmdbResult ret);
// TRUE when name reads back from a file as the same one name: not empty, and
// no blank, line end, "=" or "#" in it.
Bool VmdbVmCfgIsFileKeyName(const char *name);
// The key of a tree path below base: relative, without "#", "/" turned into ".",
// no final ".". A new string.
char *VmdbVmCfgUtilPathToKey(const char *base, const char *path);
// count cut to [0, VMDBVMCFG_MAX_SLOTS].
int32 VmdbVmCfgSlotCount(int32 count);

// ---- Mapping rows: one typed copy each, run in table order

typedef enum VmdbVmCfgRowType {
  VMDBVMCFG_ROW_TEXT = 0,
  VMDBVMCFG_ROW_BOOL = 1,
  VMDBVMCFG_ROW_INT = 2,
  VMDBVMCFG_ROW_ENUM = 3,
} VmdbVmCfgRowType;

// A tree node (relative to the section's node) and its file key. Reading and
// writing may use different defaults (a NULL text is no default) and, for one
// key whose capitals differ, a different spelling of the key.
struct VmdbVmCfgRow {
  VmdbVmCfgRowType type;
  const char *node;
  const char *key;
  const char *readText; // TEXT and ENUM
  const char *writeText;
  int32 readNum; // BOOL and INT
  int32 writeNum;
  const VmdbVmCfgEnumMap *map; // ENUM
  Bool written;
  const char *writeKey; // NULL: key
};

constexpr VmdbVmCfgRow VmdbVmCfgTextRow(const char *node, const char *key,
                                        const char *readDefault = NULL,
                                        const char *writeDefault = NULL, Bool written = TRUE) {
  return {VMDBVMCFG_ROW_TEXT, node, key, readDefault, writeDefault, 0, 0, NULL, written, NULL};
}
constexpr VmdbVmCfgRow VmdbVmCfgBoolRow(const char *node, const char *key, Bool readDefault,
                                        Bool writeDefault, Bool written = TRUE,
                                        const char *writeKey = NULL) {
  return {VMDBVMCFG_ROW_BOOL, node,         key,  NULL,    NULL,
          readDefault,        writeDefault, NULL, written, writeKey};
}
constexpr VmdbVmCfgRow VmdbVmCfgIntRow(const char *node, const char *key, int32 readDefault,
                                       int32 writeDefault, Bool written = TRUE) {
  return {VMDBVMCFG_ROW_INT, node, key, NULL, NULL, readDefault, writeDefault, NULL, written, NULL};
}
constexpr VmdbVmCfgRow VmdbVmCfgEnumRow(const char *node, const char *key,
                                        const VmdbVmCfgEnumMap *map,
                                        const char *defaultWord = NULL) {
  return {VMDBVMCFG_ROW_ENUM, node, key, defaultWord, defaultWord, 0, 0, map, TRUE, NULL};
}

// The first failure ends the run with its code.
VmdbResult VmdbVmCfgReadRows(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const VmdbVmCfgRow *rows,
                             size_t count);
// Rows not written are passed over.
VmdbResult VmdbVmCfgWriteRows(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const VmdbVmCfgRow *rows,
                              size_t count, Bool *changed);

// ---- VM configuration: the device set of one read
//
// Every device element a read produced, by its path relative to the value node
// ("dev/#_vcpu/"); the read's last step removes every other element of "dev/#".
typedef PoolRbTree VmdbVmCfgDeviceSet;

VmdbVmCfgDeviceSet *VmdbVmCfgDeviceSet_Create(void); // NULL when memory runs out
void VmdbVmCfgDeviceSet_Destroy(VmdbVmCfgDeviceSet *set);
Bool VmdbVmCfgDeviceSet_Add(VmdbVmCfgDeviceSet *set, const char *elementPath);
Bool VmdbVmCfgDeviceSet_Contains(const VmdbVmCfgDeviceSet *set, const char *elementPath);
VmdbResult VmdbVmCfgRemoveGoneDevices(VmdbCtx *ctx, const VmdbVmCfgDeviceSet *set);

// ---- VM configuration: device elements
//
// Every reader and writer of a device runs at the configuration value node and
// comes back to it. A reader never sets an element's "present"; a writer treats
// an element whose "present" is FALSE as no device.

// A printf-formatted key or path.
std::string VmdbVmCfgFormat(const char *fmt, ...) PRINTF_DECL(1, 2);

// What a reader sets on every element it makes: key is the slot's key prefix,
// from which a removable device also takes ".startConnected" and
// ".allowGuestConnectionControl" (TRUE without the keys).
struct VmdbVmCfgDeviceEntry {
  std::string element; // "dev/#_floppy0/"
  int32 ix;
  std::string name;
  std::string key;
  const char *cls;
  Bool removable;
};

// Enters the element in the set, makes it current, sets the common nodes and
// runs fill there (its paths relative to the element); the current path comes
// back on every return.
VmdbResult VmdbVmCfgReadDevice(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set,
                               const VmdbVmCfgDeviceEntry &entry,
                               const std::function<VmdbResult(void)> &fill);
// A writer's slot: finds the element, writes presenceKey from its "present"
// (FALSE without element) and, when present, runs write with the element
// current. presenceKey NULL writes no presence key.
VmdbResult VmdbVmCfgWriteDevice(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *cls,
                                int32 ctlrIx, int32 ix, const char *presenceKey,
                                Bool defaultPresent, Bool *changed,
                                const std::function<VmdbResult(void)> &write);
// At an element: "media" set to "fixed", or to "removable" with the slot's two
// connection keys written back from it.
VmdbResult VmdbVmCfgWriteFixed(VmdbCtx *ctx);
VmdbResult VmdbVmCfgWriteRemovable(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *prefix,
                                   Bool *changed);
// The text at path, whole; "" when unset.
VmdbResult VmdbVmCfgGetText(VmdbCtx *ctx, const char *path, std::string *text);
// A word of at most 255 bytes at path: a longer text gives "" and 1, so that it
// matches no word.
VmdbResult VmdbVmCfgGetWord(VmdbCtx *ctx, const char *path, std::string *word);
// The key's text; def when missing. A text with a default that cannot be
// allocated ends the program.
std::string VmdbVmCfgDictText(const VmdbVmCfgDictOps *ops, const std::string &key, const char *def,
                              Bool *missing = NULL);

// Processors, SCSI controllers, memory, USB controller, sound and mouse.
VmdbResult VmdbVmCfgReadVcpu(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgWriteVcpu(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadScsiCtlr(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                 VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgWriteScsiCtlr(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadMemory(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgWriteMemory(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadUsbCtlr(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set,
                                uint32 hwVersion);
VmdbResult VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed,
                                 uint32 hwVersion);
VmdbResult VmdbVmCfgReadAudio(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set,
                              uint32 hwVersion);
VmdbResult VmdbVmCfgWriteAudio(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadMouse(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgWriteMouse(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);

// IDE and SCSI disks, CD-ROMs and generic SCSI devices. The disk and CD-ROM
// counters go on from the SCSI reader to the IDE reader of the same read.
VmdbResult VmdbVmCfgReadScsi(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, int32 *disks, int32 *cdroms,
                             VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgReadIde(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, int32 *disks, int32 *cdroms,
                            VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgWriteScsi(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion,
                              Bool *changed);
VmdbResult VmdbVmCfgWriteIde(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion,
                             Bool *changed);

// Floppies, serial and parallel ports, network adapters.
VmdbResult VmdbVmCfgReadFloppy(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgWriteFloppy(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadSerial(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgWriteSerial(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadParallel(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                 VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgWriteParallel(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadNic(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set);
VmdbResult VmdbVmCfgWriteNic(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);

// ---- VM configuration: the sections that are no device. Each runs at the
// configuration value node and comes back to it.

VmdbResult VmdbVmCfgReadMisc(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *cfgPath);
VmdbResult VmdbVmCfgWriteMisc(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgWriteGuestOS(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadOpt(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion);
VmdbResult VmdbVmCfgWriteOpt(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion,
                             Bool *changed);
// Also run by the host settings mapping, at the "rux" node of a settings value.
VmdbResult VmdbVmCfgReadPriority(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWritePriority(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadSharedFolders(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteSharedFolders(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadUndopoint(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion);
VmdbResult VmdbVmCfgWriteUndopoint(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion,
                                   Bool *changed);
VmdbResult VmdbVmCfgReadToolScripts(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteToolScripts(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadPowerType(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWritePowerType(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadGuestIsolation(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteGuestIsolation(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
// At the raw key list node.
VmdbResult VmdbVmCfgReadRawKeys(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteRawKeys(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);

// ---- Preferences, at the preference value node (the read) or the request's
// value node (the write)

VmdbResult VmdbVmCfgReadPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWritePrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadMksPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteMksPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
VmdbResult VmdbVmCfgReadUIPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteUIPrefs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
// At "vudo/view/", for the toolbar name.
VmdbResult VmdbVmCfgReadToolbarPosition(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                        const char *toolbar);
VmdbResult VmdbVmCfgWriteToolbarPosition(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                         const char *toolbar, Bool *changed);
VmdbResult VmdbVmCfgReadToolbarItems(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                     const char *toolbar);
VmdbResult VmdbVmCfgWriteToolbarItems(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                      const char *toolbar, Bool *changed);
// At "vudo/", for the mode ("console", "tarn").
VmdbResult VmdbVmCfgReadOpenedObjs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *mode);
VmdbResult VmdbVmCfgWriteOpenedObjs(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *mode,
                                    Bool *changed);
// At "vudo/".
VmdbResult VmdbVmCfgReadMRUDest(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteMRUDest(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
// At "vudo/vmtuvel/".
VmdbResult VmdbVmCfgReadVMPos(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteVMPos(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);

// ---- Hints, at the hints value node (the read) or the request's value node

VmdbResult VmdbVmCfgReadHints(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteHints(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);

// ---- Host settings, at a settings value node

VmdbResult VmdbVmCfgReadSettings(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteSettings(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed);
