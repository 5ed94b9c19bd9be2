// The disk commands of "util/disk" and the disk creation that createVM reuses.
//
// Capacities and partition sizes cross the database in bytes, partition starts
// in sectors, always as 64-bit values. The key of a disk made for a protected
// VM goes only into the command's "out/key": never into the log, and its text
// is wiped before it is freed.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/rawDevice.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/misc/panic.h"
#include "lib/undopoint/undopoint.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsKeys.h"
#include "lib/vmhostsvcs/vmhsSnapshot.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilInt.h"

// The grain of new sparse disks, in sectors.
#define VMHS_UTIL_DISK_GRAIN 128
// The smallest disk createDisk makes, in bytes.
#define VMHS_UTIL_DISK_MIN_SIZE 1048576ull

// The disk library's catalogue message for a status, localized, as a new string.
static char *VMHSUtilDiskMessage(DiskLibError err) {
  // Null when the library has no message for the status, so callers need a fallback text. The
  // caller frees the result.
  const char *literal = DiskLib_Err2MsgString(err);
  return literal != nullptr ? Msg_GetString(literal) : nullptr;
}

// The error status of a command that failed: a disk-library failure as -1 with
// its message, a VMDB failure with its own text.
static void VMHSUtilDiskFailed(VmdbCtx *ctx, const char *opPath, VmdbResult ret, DiskLibError err) {
  // A disk-library failure takes precedence over ret, so callers may pass a plain VMDB_E_FAIL
  // along with err. A missing or empty library message falls back to the text of VMDB_E_FAIL.
  // createDisk does not come through here: it reports cancellation and system errors separately.
  if (DISKLIB_FAILED(err)) {
    char *text = VMHSUtilDiskMessage(err);
    VMHSCmdFailed(ctx, opPath, VMDB_E_FAIL,
                  text != nullptr && *text != '\0' ? text : Vmdb_GetErrorText(VMDB_E_FAIL));
    free(text);
    return;
  }
  VMHSCmdFailed(ctx, opPath, ret, Vmdb_GetErrorText(ret));
}

// The absolute path of rel below base (rel may climb with "..").
static std::string VMHSUtilDiskJoin(const char *base, const char *rel) {
  // A join that fails yields an empty string, which the callers pass on as the path.
  char out[VMDB_MAX_PATH];
  return VmdbPath_Join(base, rel, out) >= 0 ? out : "";
}

// A boolean input; its default when it cannot be read.
static Bool VMHSUtilDiskGetBool(VmdbCtx *ctx, const char *path) {
  Bool value = FALSE;
  return Vmdb_GetBool(ctx, path, &value) >= 0 && value;
}

// ---- Progress

Bool VMHSDiskLibProgressFunc(void *data, uint64 done, uint64 total) {
  // The context's current path must be the op node, because the status paths are derived from it.
  // With done 50 of 200 the command shows 25; a done beyond the total, such as 300 of 200, is held
  // at 100.
  VmdbCtx *ctx = (VmdbCtx *)data;
  // A total of 0 reports nothing done rather than dividing by it.
  uint64 percent = total == 0 ? 0 : done * 100 / total;
  int32 shown = percent > 100 ? 100 : (int32)percent;
  char opPath[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_GetCurrentPath(ctx, opPath);
  if (ret >= 0) {
    ret = VMHSCmdSetProgress(ctx, opPath, shown);
  }
  Bool cancel = FALSE;
  if (ret >= 0) {
    // Two levels above the op node is the command's element: from "cmd/5/op/createDisk/" this
    // reads "cmd/5/cancel/".
    ret = Vmdb_GetBool(ctx, VMHSUtilDiskJoin(opPath, "../../cancel/").c_str(), &cancel);
  }
  if (ret < 0) {
    Warning("VMHSDiskLibProgressFunc failed: ret = %s\n", Vmdb_GetErrorText(ret));
    // Trouble with the database is logged but does not stop the disk operation; only a cancel flag
    // that was read as set does.
    return TRUE;
  }
  return !cancel;
}

// ---- Creating a disk

namespace {

// What VMHSCreateDisk holds until it returns.
struct VMHSUtilDiskNew {
  // Owns the partition list, the crypto parameters, the key and the user keys, and gives them up
  // at whichever return VMHSCreateDisk takes. The two strings inside param, fileName and
  // devicePath, are not covered by the destructor; VMHSCreateDisk frees them itself.
  std::string file;
  DiskLibCreateParam param = {};
  PartitionList *partitions = nullptr;
  Bool encryptDisk = FALSE;
  Bool encryptDescriptor = FALSE;
  DiskLibCryptoParams *crypto = nullptr;
  CryptoKey *key = nullptr;
  KeySafeUserKeyList *userKeys = nullptr;

  ~VMHSUtilDiskNew() {
    PartitionList_Free(partitions);
    DiskLib_FreeCryptoParams(crypto);
    CryptoKey_Release(key);
    KeySafeUserKeyList_Destroy(userKeys);
  }
};

} // namespace

// The crypto parameters of a new disk of the VM at vmPath (none without one).
static VmdbResult VMHSUtilDiskCrypto(VmdbCtx *ctx, const std::string &vmPath,
                                     VMHSUtilDiskNew *disk) {
  // Without a VM both encrypt flags stay FALSE, and VMHSUtilDiskFinish then neither encrypts nor
  // exports a key.
  if (vmPath.empty()) {
    return VMDB_S_OK;
  }
  VmdbResult ret = VMHSGetVMCryptoParams(ctx, vmPath.c_str(), &disk->encryptDisk,
                                         &disk->encryptDescriptor, &disk->crypto, &disk->key,
                                         &disk->userKeys);
  if (ret < 0) {
    Log(VMHS_LOG "Failed to create crypto param for new disk: %d\n", ret);
  }
  return ret;
}

// The create parameters of a disk backed by a file.
static VmdbResult VMHSUtilDiskFileParams(VmdbCtx *ctx, Bool legacy, const std::string &vmPath,
                                         VMHSUtilDiskNew *disk) {
  // Reads relative paths, so the context must already stand at the argument node, as
  // VMHSCreateDisk arranges.
  int64 size = 0;
  VmdbResult ret = Vmdb_GetInt64(ctx, "hostif/file/size/", &size);
  if (ret < 0) {
    return ret;
  }
  if ((uint64)size < VMHS_UTIL_DISK_MIN_SIZE) {
    return VMDB_E_INVALID_ARG;
  }
  DiskLibCreateParam *p = &disk->param;
  // The library counts in sectors; a remainder smaller than one sector is dropped by the division.
  p->capacity = (uint64)size / DISKLIB_SECTOR_SIZE;
  Bool quarn = VMHSUtilDiskGetBool(ctx, "hostif/file/quarn/");
  Bool flat = VMHSUtilDiskGetBool(ctx, "hostif/file/flat/");
  Bool mono = VMHSUtilDiskGetBool(ctx, "hostif/file/mono/");
  // Decided ahead of the other kinds, so mono, flat and legacy have no influence on this type.
  if (quarn) {
    p->createType = DISKLIB_CREATETYPE_QUARN;
    return VMDB_S_OK;
  }
  // For a legacy request, mono alone and flat alone are refused; both together pass and become a
  // monolithic flat disk below, and neither gives the legacy sparse type.
  if (legacy && (mono || flat)) {
    // The legacy format has only the split sparse kind; a monolithic flat disk
    // is made in the current format.
    if (!(mono && flat)) {
      return VMDB_E_NOT_IMPLEMENTED;
    }
  }
  // The two flags span four kinds: mono and flat is monolithic flat, mono alone monolithic sparse,
  // flat alone split flat, and neither split sparse. VMHSUtilDiskWriteHostif maps the types back
  // to the same flags, so the two must be changed together.
  if (mono) {
    p->createType = flat ? DISKLIB_CREATETYPE_MONOLITHICFLAT : DISKLIB_CREATETYPE_MONOLITHICSPARSE;
  } else if (flat) {
    p->createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT;
  } else {
    p->createType = legacy ? DISKLIB_CREATETYPE_LEGACYSPARSE
                           : DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
  }
  // The disk library makes every grain table at creation: it refuses dynamic
  // grain-table allocation, so a legacy sparse disk asks for none.
  p->allocate = flat;
  // Flat disks and legacy sparse disks leave the grain size at the 0 that param was initialized
  // with.
  if (!flat && p->createType != DISKLIB_CREATETYPE_LEGACYSPARSE) {
    p->grainSize = VMHS_UTIL_DISK_GRAIN;
  }
  return VMHSUtilDiskCrypto(ctx, vmPath, disk);
}

// The partitions a partitionedDevice disk maps: the device's list with the
// accessible flags of the argument's elements.
static VmdbResult VMHSUtilDiskPartitions(VmdbCtx *ctx, const std::string &hostdev,
                                         VMHSUtilDiskNew *disk, uint32 *diskLibErr) {
  // The list read from the device is the base; the argument only sets flags in it. A partition
  // that the argument does not mention keeps the flag it was read with, and an argument element
  // whose start is not in the list changes nothing.
  DiskLibError err = GetPartitionList(hostdev.c_str(), &disk->partitions);
  if (DISKLIB_FAILED(err)) {
    Log(VMHS_LOG "failed to get partition info on '%s' : %s (%d).\n", hostdev.c_str(),
        DiskLib_Err2String(err), (int)err);
    *diskLibErr = err;
    return VMDB_E_FAIL;
  }
  for (const std::string &elem : VmdbText_Elements(ctx, "hostif/device/accessType/partition/")) {
    int64 start = 0;
    int64 size = 0;
    VmdbResult ret = Vmdb_GetInt64(ctx, (elem + "start/").c_str(), &start);
    if (ret >= 0) {
      ret = Vmdb_GetInt64(ctx, (elem + "size/").c_str(), &size);
    }
    if (ret < 0) {
      return ret;
    }
    std::string type = VmdbText_Get(ctx, elem + "type/");
    // A longer type is cut to 255 characters before it is compared with the device's type name.
    if (type.size() > 255) {
      type.resize(255);
    }
    Bool accessible = VMHSUtilDiskGetBool(ctx, (elem + "accessible/").c_str());
    for (uint32 i = 0; i < disk->partitions->numPartitions; i++) {
      DevicePartition *p = &disk->partitions->partitions[i];
      // The start sector identifies a partition. Size and type then have to agree as well, so a
      // description that no longer fits the device is refused instead of opening a different
      // partition to the guest.
      if (p->start != (uint64)start) {
        continue;
      }
      // The argument gives the size in bytes and the list in sectors: with 512-byte sectors,
      // 1048576 bytes match a partition of 2048.
      if (p->size != (uint64)size / DISKLIB_SECTOR_SIZE || p->typeName == nullptr ||
          type != p->typeName) {
        return VMDB_E_INVALID_ARG;
      }
      p->selected = accessible;
    }
  }
  // Only borrowed by param; the list still belongs to disk and is freed by its destructor, after
  // DiskLib_Create has used it.
  disk->param.partitions = disk->partitions;
  return VMDB_S_OK;
}

// The create parameters of a disk backed by a host device.
static VmdbResult VMHSUtilDiskDeviceParams(VmdbCtx *ctx, Bool legacy, VMHSUtilDiskNew *disk,
                                           uint32 *diskLibErr) {
  // The access word selects a full-device or a partitioned-device disk. Neither exists in the
  // legacy format, and an unknown or empty word is an invalid argument.
  std::string access = VmdbText_Get(ctx, "hostif/device/accessType/");
  std::string hostdev = VmdbText_Get(ctx, "hostif/device/hostdev/");
  if (access == "wholeDisk") {
    if (legacy) {
      return VMDB_E_NOT_IMPLEMENTED;
    }
    disk->param.createType = DISKLIB_CREATETYPE_FULLDEVICE;
    // A copy owned by param, freed at the end of VMHSCreateDisk.
    disk->param.devicePath = Util_SafeStrdup(hostdev.c_str());
    return VMDB_S_OK;
  }
  if (access == "partition") {
    if (legacy) {
      return VMDB_E_NOT_IMPLEMENTED;
    }
    disk->param.createType = DISKLIB_CREATETYPE_PARTITIONEDDEVICE;
    return VMHSUtilDiskPartitions(ctx, hostdev, disk, diskLibErr);
  }
  return VMDB_E_INVALID_ARG;
}

// The adapter of a controller word: 0 for none that a disk can have.
static uint32 VMHSUtilDiskAdapter(VmdbCtx *ctx, const std::string &ctlrType) {
  // "ide" is enough by itself, while "scsi" also needs scsiAdapterType to be "buslogic" or
  // "lsilogic". Anything else comes back as unknown, which VMHSCreateDisk turns into an invalid
  // argument before a disk is made.
  if (ctlrType == "ide") {
    return DISKLIB_ADAPTER_IDE;
  }
  if (ctlrType != "scsi") {
    return DISKLIB_ADAPTER_UNKNOWN;
  }
  std::string scsi = VmdbText_Get(ctx, "scsiAdapterType/");
  if (scsi == "buslogic") {
    return DISKLIB_ADAPTER_BUSLOGIC;
  }
  return scsi == "lsilogic" ? DISKLIB_ADAPTER_LSILOGIC : DISKLIB_ADAPTER_UNKNOWN;
}

// The disk's files are there: its encryption, its hardware version and the
// key for the client.
static VmdbResult VMHSUtilDiskFinish(VmdbCtx *ctx, VMHSUtilDiskNew *disk, const char *hwText,
                                     DiskLibProgressCB progress, void *progressData,
                                     uint32 *diskLibErr) {
  // The order matters: the data is encrypted first, then the disk is opened with the user keys to
  // store the hardware version, then the descriptor is encrypted through that same handle, and the
  // key is handed out only after the handle has closed without error. A library failure goes to
  // *diskLibErr and returns VMDB_E_FAIL.
  const char *file = disk->file.c_str();
  DiskLibError err = DISKLIBERR_SUCCESS;
  if (disk->encryptDisk) {
    DiskLibReencryptContext *rctx = nullptr;
    err = DiskLib_Reencrypt(file, nullptr, disk->crypto, progress, progressData, &rctx);
    if (DISKLIB_FAILED(err)) {
      Log(VMHS_LOG "failed to start encrypt disk '%s' : %s (%d).\n", file, DiskLib_Err2String(err),
          (int)err);
      *diskLibErr = err;
      return VMDB_E_FAIL;
    }
    err = DiskLib_ReencryptCommit(rctx);
    if (DISKLIB_FAILED(err)) {
      Log(VMHS_LOG "failed to commit encrypt disk '%s' : %s (%d).\n", file, DiskLib_Err2String(err),
          (int)err);
      // A commit that fails leaves the context from DiskLib_Reencrypt open, so it has to be
      // aborted here.
      DiskLib_ReencryptAbort(rctx);
      *diskLibErr = err;
      return VMDB_E_FAIL;
    }
  }
  DiskHandle *h = nullptr;
  err = DiskLib_Open(file, DISKLIB_OPEN_INFO_ONLY, disk->userKeys, &h);
  if (DISKLIB_FAILED(err)) {
    Log(VMHS_LOG "failed to open disk '%s' : %s (%d).\n", file, DiskLib_Err2String(err), (int)err);
    *diskLibErr = err;
    return VMDB_E_FAIL;
  }
  // From here to the close a failure is kept in err instead of returned, so the handle is closed
  // on these paths too.
  err = DiskLib_DBSet(h, "virtualHWVersion", hwText);
  if (DISKLIB_FAILED(err)) {
    Log(VMHS_LOG "failed to set DDB entry '%s' : %s (%d).\n", "virtualHWVersion",
        DiskLib_Err2String(err), (int)err);
  } else if (disk->encryptDescriptor) {
    err = DiskLib_ReencryptDescriptor(h, disk->userKeys);
    if (DISKLIB_FAILED(err)) {
      Log(VMHS_LOG "failed to encrypt disk descriptor: %s (%d).\n", DiskLib_Err2String(err),
          (int)err);
    }
  }
  // The first error wins: a close failure counts only when the steps before it succeeded.
  DiskLibError closeErr = DiskLib_Close(h);
  if (DISKLIB_SUCCEEDED(err)) {
    err = closeErr;
  }
  if (DISKLIB_FAILED(err)) {
    *diskLibErr = err;
    return VMDB_E_FAIL;
  }
  // A disk with neither its data nor its descriptor encrypted has no key to hand to the client.
  if (!disk->encryptDisk && !disk->encryptDescriptor) {
    return VMDB_S_OK;
  }
  char *text = nullptr;
  uint32 length = 0;
  if (CryptoKey_Export(disk->key, nullptr, &text, &length) != CRYPTO_ERROR_SUCCESS) {
    Log(VMHS_LOG "failed to export the key of disk '%s'.\n", file);
    return VMDB_E_FAIL;
  }
  // The current path is still the argument node, so for createDisk "in/" plus "../out/key/" leads
  // to the op node's "out/key/".
  char arg[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_GetCurrentPath(ctx, arg);
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, VMHSUtilDiskJoin(arg, "../out/key/").c_str(), text);
  }
  // Reached after a failed write as well, so the key text is wiped whether or not the client got
  // it.
  Crypto_Wipe(text, length);
  free(text);
  return ret;
}

// Reads the argument, checks it, fills the create parameters for a file or a device, creates the
// disk and then lets VMHSUtilDiskFinish encrypt and label it. Early returns are possible only
// until fileName is allocated; after that errors travel in ret to the common end, which frees the
// strings.
VmdbResult VMHSCreateDisk(VmdbCtx *ctx, const char *argPath,
                          Bool (*progress)(void *data, uint64 done, uint64 total),
                          void *progressData, Bool forceProgress, uint32 *diskLibErr) {
  // Gives the code below a valid target when the caller passes no diskLibErr.
  uint32 dlErr = 0;
  uint32 *errOut = diskLibErr != nullptr ? diskLibErr : &dlErr;
  *errOut = 0;
  VMHSSavedPath saved(ctx);
  // Relative paths here and in the helpers resolve against this node. The helpers must leave the
  // current path alone, since VMHSUtilDiskFinish reads it back to find the output node.
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, argPath);
  if (ret < 0) {
    return ret;
  }
  VMHSUtilDiskNew disk;
  disk.file = VmdbText_Get(ctx, "file/");
  std::string vmPath = VmdbText_Get(ctx, "vmPath/");
  Bool createDir = VMHSUtilDiskGetBool(ctx, "createDir/");
  std::string ctlrType = VmdbText_Get(ctx, "ctlrType/");
  std::string hostif = VmdbText_Get(ctx, "hostif/");
  Bool legacy = VMHSUtilDiskGetBool(ctx, "legacy/");
  Bool progressOn = VMHSUtilDiskGetBool(ctx, "progress/") || forceProgress;
  int32 hwVersion = 0;
  // Unlike the boolean inputs, which fall back to FALSE, a version that cannot be read ends the
  // creation.
  ret = Vmdb_GetInt(ctx, "hwVersion/", &hwVersion);
  if (ret < 0) {
    return ret;
  }
  // 0, 1 and negative numbers become 4; 2 is kept as it is.
  if (hwVersion < 2) {
    hwVersion = 4;
  }
  // The disk keeps two digits of it: a larger version is no version it knows.
  if (hwVersion > 99) {
    return VMDB_E_INVALID_ARG;
  }
  // Two digits and the terminator. The checks above leave 2 to 99, so the text is never cut.
  char hwText[3];
  snprintf(hwText, sizeof hwText, "%d", (int)hwVersion);
  if (disk.file.empty()) {
    return VMDB_E_INVALID_ARG;
  }
  if (createDir) {
    // Has to come before the disk is created in that directory. A bare file name without a
    // directory part makes this fail with -16.
    ret = VMHSUtilFileMakeParentDir(disk.file.c_str());
    if (ret < 0) {
      return ret;
    }
  }
  disk.param.adapterType = VMHSUtilDiskAdapter(ctx, ctlrType);
  if (disk.param.adapterType == DISKLIB_ADAPTER_UNKNOWN) {
    return VMDB_E_INVALID_ARG;
  }
  disk.param.fileName = Util_SafeStrdup(disk.file.c_str());
  if (hostif == "file") {
    ret = VMHSUtilDiskFileParams(ctx, legacy, vmPath, &disk);
  } else if (hostif == "device") {
    ret = VMHSUtilDiskDeviceParams(ctx, legacy, &disk, errOut);
  } else {
    ret = VMDB_E_INVALID_ARG;
  }
  if (ret >= 0) {
    DiskLib_DumpCreateParam(&disk.param);
    // Callback and data are dropped together when progress is off. Without the callback the cancel
    // flag is not polled either, so such a creation runs to its end.
    DiskLibError err = DiskLib_Create(&disk.param, progressOn ? progress : nullptr,
                                      progressOn ? progressData : nullptr);
    if (DISKLIB_FAILED(err)) {
      Log(VMHS_LOG "failed to create disk '%s' : %s (%d).\n", disk.file.c_str(),
          DiskLib_Err2String(err), (int)err);
      *errOut = err;
      ret = VMDB_E_FAIL;
    }
  }
  if (ret >= 0) {
    ret = VMHSUtilDiskFinish(ctx, &disk, hwText, progressOn ? progress : nullptr,
                             progressOn ? progressData : nullptr, errOut);
  }
  // The common end for success and failure from the allocation of fileName on. What the destructor
  // of disk owns is freed after this, at the return.
  free(disk.param.fileName);
  free(disk.param.devicePath);
  return ret;
}

// Progress runs on a clone of the context: VMHSCreateDisk moves the current path of ctx to "in/",
// while VMHSDiskLibProgressFunc needs a context that stays at the op node.
void VMHSCbUtilDiskCreateDisk(VmdbCtx *ctx, const char *opPath) {
  VmdbCtx *clone = nullptr;
  VmdbResult ret = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH,
                                 &clone);
  std::string op(opPath);
  if (ret >= 0) {
    // Set before the work begins, so the client learns that it may cancel while the disk is being
    // made.
    ret = Vmdb_SetBool(ctx, VMHSUtilDiskJoin(opPath, "../../allowCancel/").c_str(), TRUE);
  }
  uint32 err = 0;
  if (ret >= 0) {
    // Cleared so that a value found after a failure stems from this creation and not from an
    // earlier call.
    errno = 0;
    ret = VMHSCreateDisk(ctx, (op + "in/").c_str(), VMHSDiskLibProgressFunc, clone, FALSE, &err);
  }
  // Saved before the clone is freed, since that call may change errno.
  int savedErrno = errno;
  Vmdb_FreeCtx(clone);
  if (ret >= 0) {
    // The causes are tested from the most specific to the most general: cancelled, another library
    // failure, a plain failure for which errno has a text, and last the VMDB result. Cancellation
    // comes before the library test so that it is reported as such and not as a disk error.
    VMHSCmdSetDone(ctx, opPath);
  } else if (err == DISKLIBERR_CANCELLED) {
    VMHSCmdFailed(ctx, opPath, VMDB_E_CANCELLED, Vmdb_GetErrorText(VMDB_E_CANCELLED));
  } else if (DISKLIB_FAILED(err)) {
    char *text = VMHSUtilDiskMessage(err);
    VMHSCmdFailed(ctx, opPath, VMDB_E_MESSAGE, text != nullptr ? text : DiskLib_Err2String(err));
    free(text);
  } else if (ret == VMDB_E_FAIL && savedErrno != 0) {
    VMHSCmdFailed(ctx, opPath, VMDB_E_FAIL, strerror(savedErrno));
  } else {
    VMHSCmdFailed(ctx, opPath, ret, Vmdb_GetErrorText(ret));
  }
}

// ---- Describing a disk

// The disk database value of key as a number; dflt when the disk has none.
static DiskLibError VMHSUtilDiskDBInt(DiskHandle *h, const char *key, const char *file, int32 dflt,
                                      int32 *value) {
  // A failed lookup leaves *value untouched. Text that is present is read by strtol: "8" gives 8,
  // and text without leading digits gives 0, not dflt.
  char *text = nullptr;
  DiskLibError err = DiskLib_DBGet(h, key, &text);
  if (DISKLIB_FAILED(err)) {
    Log(VMHS_LOG "failed to get entry '%s' on '%s' : %s (%d).\n", key, file,
        DiskLib_Err2String(err), (int)err);
    return err;
  }
  *value = text != nullptr ? (int32)strtol(text, nullptr, 10) : dflt;
  free(text);
  return DISKLIBERR_SUCCESS;
}

// The partitions of a list into new elements of the array at array.
static VmdbResult VMHSUtilDiskWritePartitions(VmdbCtx *ctx, const std::string &array,
                                              const PartitionList *list) {
  // A null list writes nothing. The first failing write ends the loop, and the elements written
  // before it stay.
  for (uint32 i = 0; list != nullptr && i < list->numPartitions; i++) {
    const DevicePartition &p = list->partitions[i];
    char rel[VMDB_MAX_PATH];
    VmdbResult ret = Vmdb_NewArrayIndex(ctx, array.c_str(), rel);
    std::string elem(rel);
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, (elem + "accessible/").c_str(), p.selected);
    }
    if (ret >= 0) {
      ret = Vmdb_SetInt64(ctx, (elem + "start/").c_str(), (int64)p.start);
    }
    if (ret >= 0) {
      // Sectors become bytes here, and VMHSUtilDiskPartitions divides by the same constant, so a
      // client can hand a listed partition back to createDisk unchanged. The start stays in
      // sectors on both sides.
      ret = Vmdb_SetInt64(ctx, (elem + "size/").c_str(), (int64)(p.size * DISKLIB_SECTOR_SIZE));
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (elem + "type/").c_str(), p.typeName != nullptr ? p.typeName : "");
    }
    if (ret < 0) {
      return ret;
    }
  }
  return VMDB_S_OK;
}

// The "out/hostif" of a disk by its create type.
static VmdbResult VMHSUtilDiskWriteHostif(VmdbCtx *ctx, const std::string &file,
                                          const DiskLibInfo *info) {
  const char *dev = info->deviceName != nullptr ? info->deviceName : "";
  VmdbResult ret = VMDB_S_OK;
  switch (info->createType) {
  case DISKLIB_CREATETYPE_MONOLITHICSPARSE:
  case DISKLIB_CREATETYPE_MONOLITHICFLAT:
  case DISKLIB_CREATETYPE_LEGACYSPARSE:
  case DISKLIB_CREATETYPE_LEGACYPLAIN:
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE:
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT: {
    // The reverse of the choice in VMHSUtilDiskFileParams: a split sparse disk has both flags
    // FALSE, and a legacy plain disk is flat without being monolithic.
    Bool mono = info->createType == DISKLIB_CREATETYPE_MONOLITHICSPARSE ||
                info->createType == DISKLIB_CREATETYPE_MONOLITHICFLAT;
    Bool flat = info->createType == DISKLIB_CREATETYPE_MONOLITHICFLAT ||
                info->createType == DISKLIB_CREATETYPE_LEGACYPLAIN ||
                info->createType == DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT;
    ret = Vmdb_Set(ctx, "out/hostif/", "file");
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, "out/hostif/file/mono/", mono);
    }
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, "out/hostif/file/flat/", flat);
    }
    int64 freeSpace = File_GetFreeSpace(file.c_str());
    // -1 means that the free space could not be determined; the value is then left unwritten
    // rather than published as a size.
    if (ret >= 0 && freeSpace != -1) {
      ret = Vmdb_SetInt64(ctx, "out/hostif/file/freeSpace/", freeSpace);
    }
    if (ret >= 0) {
      ret = Vmdb_SetInt64(ctx, "out/hostif/file/spaceUsed/", (int64)info->spaceUsed);
    }
    return ret;
  }
  case DISKLIB_CREATETYPE_FULLDEVICE:
  case DISKLIB_CREATETYPE_LEGACYSAFERAW:
  case DISKLIB_CREATETYPE_PARTITIONEDDEVICE:
    ret = Vmdb_Set(ctx, "out/hostif/", "device");
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, "out/hostif/device/hostdev/", dev);
    }
    // Only a full-device disk returns as "wholeDisk". The other two kinds are both "partition",
    // but just the partitioned-device kind gets its list written.
    if (ret >= 0 && info->createType == DISKLIB_CREATETYPE_FULLDEVICE) {
      return Vmdb_Set(ctx, "out/hostif/device/accessType/", "wholeDisk");
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, "out/hostif/device/accessType/", "partition");
    }
    if (ret >= 0 && info->createType == DISKLIB_CREATETYPE_PARTITIONEDDEVICE) {
      ret = VMHSUtilDiskWritePartitions(ctx, "out/hostif/device/accessType/partition/#",
                                        info->partitionList);
    }
    return ret;
  default:
    // A create type outside the cases above is passed on as its number, so the client still sees
    // what the library reported.
    ret = Vmdb_Set(ctx, "out/hostif/", "other");
    return ret < 0 ? ret : Vmdb_SetInt(ctx, "out/hostif/other/", (int32)info->createType);
  }
}

// getDiskInfo's work on an open disk; *err gets a disk-library failure.
static VmdbResult VMHSUtilDiskDescribe(VmdbCtx *ctx, const std::string &file, DiskHandle *h,
                                       DiskLibError *err) {
  // Collects what it needs from the disk first and writes the outputs only when all of it was
  // read. info and adapter are freed at the single end, so a failure after DiskLib_GetInfo must
  // set ret and not return.
  const char *name = file.c_str();
  DiskLibInfo *info = nullptr;
  *err = DiskLib_GetInfo(h, &info);
  if (DISKLIB_FAILED(*err)) {
    Log(VMHS_LOG "failed to get info on '%s' : %s (%d).\n", name, DiskLib_Err2String(*err),
        (int)*err);
    return VMDB_E_FAIL;
  }
  VmdbResult ret = VMDB_S_OK;
  char *adapter = nullptr;
  int32 hwVersion = -1;
  int32 toolsVersion = 0;
  if (info->parentCID != DISKLIB_NO_PARENT_CID) {
    // *err still holds the success of DiskLib_GetInfo here, so the command ends with the text of
    // the invalid argument and not with a disk-library message.
    ret = VMDB_E_INVALID_ARG; // a child of a chain
  } else if (DISKLIB_FAILED(*err = DiskLib_DBGet(h, "adapterType", &adapter))) {
    Log(VMHS_LOG "failed to get DDB entry 'adapterType' from '%s' : %s (%d).\n", name,
        DiskLib_Err2String(*err), (int)*err);
    ret = VMDB_E_FAIL;
  } else if (DISKLIB_FAILED(*err = VMHSUtilDiskDBInt(h, "virtualHWVersion", name, -1,
                                                     &hwVersion)) ||
             DISKLIB_FAILED(*err = VMHSUtilDiskDBInt(h, "toolsVersion", name, 0, &toolsVersion))) {
    // Reached only when a lookup fails. A disk that merely lacks the entries passes, with -1 as
    // its hardware version and 0 as its tools version.
    ret = VMDB_E_FAIL;
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, "out/hwVersion/", hwVersion);
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, "out/toolsVersion/", toolsVersion);
  }
  if (ret >= 0) {
    // Compared without regard to case. A disk without an adapter entry, or with one not named
    // here, counts as "other".
    const char *ctlr = "other";
    if (adapter != nullptr && strcasecmp(adapter, "ide") == 0) {
      ctlr = "ide";
    } else if (adapter != nullptr &&
               (strcasecmp(adapter, "buslogic") == 0 || strcasecmp(adapter, "lsilogic") == 0)) {
      ctlr = "scsi";
    }
    ret = Vmdb_Set(ctx, "out/ctlrType/", ctlr);
  }
  // Written only for the legacy types; for the rest the node is not touched.
  if (ret >= 0 && (info->createType == DISKLIB_CREATETYPE_LEGACYSPARSE ||
                   info->createType == DISKLIB_CREATETYPE_LEGACYPLAIN ||
                   info->createType == DISKLIB_CREATETYPE_LEGACYSAFERAW)) {
    ret = Vmdb_SetBool(ctx, "out/legacy/", TRUE);
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt64(ctx, "out/capacity/", (int64)(info->capacity * DISKLIB_SECTOR_SIZE));
  }
  if (ret >= 0) {
    ret = VMHSUtilDiskWriteHostif(ctx, file, info);
  }
  free(adapter);
  DiskLib_FreeInfo(info);
  return ret;
}

// Finds the disk, opens it read-only and lets VMHSUtilDiskDescribe fill "out/". The steps are
// chained by ret, so one that fails skips those after it, while the cleanup and the final status
// still run.
void VMHSCbUtilDiskGetDiskInfo(VmdbCtx *ctx, const char *opPath) {
  VMHSSavedPath saved(ctx);
  DiskLibError err = DISKLIBERR_SUCCESS;
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, opPath);
  std::string file = VmdbText_Get(ctx, "in/file/");
  std::string vmPath = VmdbText_Get(ctx, "in/vmPath/");
  if (ret >= 0 && file.empty()) {
    ret = VMDB_E_INVALID_ARG;
  }
  KeySafeUserKeyList *userKeys = nullptr;
  // With a VM given, the name is looked up along the VM's search path, with the configuration
  // file's directory as the second starting point; a name that is not found is used as it came.
  // The lookup precedes the key request because the key is asked for by the resolved file. vmPath
  // must end with "/", since paths are appended to it.
  if (ret >= 0 && !vmPath.empty()) {
    std::string searchPath = VmdbText_Get(ctx, vmPath + "rux/cfgState/val/opt/fileSearchPath/");
    std::string cfgPath = VmdbText_Get(ctx, vmPath + "cfgPath/");
    char *dir = nullptr;
    File_GetPathName(cfgPath.c_str(), &dir, nullptr);
    char *found = nullptr;
    if (File_FindFileInSearchPath(file.c_str(), searchPath.c_str(), dir, &found) &&
        found != nullptr) {
      file = found;
    }
    free(found);
    free(dir);
    VMHSGetDiskKey(ctx, file.c_str(), vmPath.c_str(), nullptr, &userKeys);
  }
  DiskHandle *h = nullptr;
  if (ret >= 0) {
    // Only the named link: a child of a chain must show its own parent.
    err = DiskLib_Open(file.c_str(), DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, userKeys, &h);
    if (DISKLIB_FAILED(err)) {
      Log(VMHS_LOG "failed to open '%s' : %s (%d).\n", file.c_str(), DiskLib_Err2String(err),
          (int)err);
      ret = VMDB_E_FAIL;
    }
  }
  if (ret >= 0) {
    ret = VMHSUtilDiskDescribe(ctx, file, h, &err);
  }
  // h is null when the open failed or was never tried.
  if (h != nullptr) {
    DiskLib_Close(h);
  }
  // The keys are released only now because the open above uses them.
  KeySafeUserKeyList_Destroy(userKeys);
  if (ret >= 0) {
    VMHSCmdSetDone(ctx, opPath);
  } else {
    VMHSUtilDiskFailed(ctx, opPath, ret, err);
  }
}

// ---- Partitions, defragmentation and parents

void VMHSCbUtilDiskGetDiskPartitions(VmdbCtx *ctx, const char *opPath) {
  VMHSSavedPath saved(ctx);
  DiskLibError err = DISKLIBERR_SUCCESS;
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, opPath);
  std::string hostdev = VmdbText_Get(ctx, "in/hostdev/");
  if (ret >= 0 && hostdev.empty()) {
    ret = VMDB_E_INVALID_ARG;
  }
  PartitionList *list = nullptr;
  if (ret >= 0) {
    // An error goes into err as well as ret, so the final status can carry the library's own
    // message.
    err = GetPartitionList(hostdev.c_str(), &list);
    ret = DISKLIB_FAILED(err) ? VMDB_E_FAIL : VMDB_S_OK;
  }
  if (ret >= 0) {
    ret = VMHSUtilDiskWritePartitions(ctx, "out/partition/#", list);
  }
  // Freed only after the partitions were written, which reads the type names out of the list.
  PartitionList_Free(list);
  if (ret >= 0) {
    VMHSCmdSetDone(ctx, opPath);
  } else {
    VMHSUtilDiskFailed(ctx, opPath, ret, err);
  }
}

// The defragmentation of one disk file of a VM without snapshots of the
// current kind.
static VmdbResult VMHSUtilDiskDefragment(VmdbCtx *ctx, DiskLibError *err) {
  // Relative reads, and with progress on ctx itself goes to VMHSDiskLibProgressFunc: the caller
  // must have set the current path to the op node. No clone is needed as in createDisk, because
  // the path does not move during the work.
  std::string file = VmdbText_Get(ctx, "in/file/");
  if (file.empty()) {
    return VMDB_E_INVALID_ARG;
  }
  Bool progress = VMHSUtilDiskGetBool(ctx, "in/progress/");
  std::string node = VmdbText_Get(ctx, "in/node/");
  std::string cfgFile = VmdbText_Get(ctx, "in/cfgFile/");
  // The undo-point library opens an encrypted configuration with a key list;
  // the disk node's own keys open its disk.
  UndopointInfo *info = Undopoint_InitInfo(cfgFile.c_str(), nullptr);
  // The configuration must be readable even when no node is given, since it also supplies the
  // working directory.
  if (info == nullptr) {
    Log("Unable to initialize undopoint info for %s\n", cfgFile.c_str());
    return VMDB_E_INVALID_ARG;
  }
  DiskLibSettings *settings = DiskLib_GetSettings();
  const char *oldTmp = settings->tmpDirectory;
  char *workingDir = Undopoint_GetWorkingDir(info);
  // The library's temporary files go to the VM's working directory for the time of this
  // defragmentation. The settings only borrow the string.
  settings->tmpDirectory = workingDir;
  char *diskFile = nullptr;
  char *redoLog = nullptr;
  KeySafeUserKeyList *keys = nullptr;
  if (!node.empty() &&
      Undopoint_GetDiskInfo(info, node.c_str(), &diskFile, &redoLog, nullptr, &keys)) {
    file = diskFile;
    // When the disk has a redo log that exists as a file, the log is defragmented in place of the
    // disk file. An empty node, or one the library does not know, leaves the file from the
    // argument.
    if (redoLog != nullptr && File_IsFile(redoLog)) {
      file = redoLog;
    }
  }
  DiskHandle *h = nullptr;
  *err = DiskLib_Open(file.c_str(), DISKLIB_OPEN_LOCK, keys, &h);
  if (DISKLIB_SUCCEEDED(*err)) {
    *err = DiskLib_Defragment(h, progress ? VMHSDiskLibProgressFunc : nullptr,
                              progress ? ctx : nullptr);
    // Closed whether or not the defragmentation succeeded; a close failure is reported only if
    // there was no earlier one.
    DiskLibError closeErr = DiskLib_Close(h);
    if (DISKLIB_SUCCEEDED(*err)) {
      *err = closeErr;
    }
  }
  // Must come before workingDir is freed, or the settings would point to freed memory.
  settings->tmpDirectory = oldTmp;
  free(workingDir);
  free(diskFile);
  free(redoLog);
  KeySafeUserKeyList_Destroy(keys);
  Undopoint_FreeInfo(info);
  return DISKLIB_FAILED(*err) ? VMDB_E_FAIL : VMDB_S_OK;
}

void VMHSCbUtilDiskDefragmentDisk(VmdbCtx *ctx, const char *opPath) {
  // A VM that keeps snapshots has its disks defragmented by the snapshot
  // library, which ends the command itself.
  if (VMHSSnapshot_Defragment(ctx, opPath)) {
    return;
  }
  VMHSSavedPath saved(ctx);
  DiskLibError err = DISKLIBERR_SUCCESS;
  // The "in/" reads of VMHSUtilDiskDefragment and its progress reports both depend on this path.
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, opPath);
  if (ret >= 0) {
    ret = VMHSUtilDiskDefragment(ctx, &err);
  }
  if (ret >= 0) {
    VMHSCmdSetDone(ctx, opPath);
  } else {
    VMHSUtilDiskFailed(ctx, opPath, ret, err);
  }
}

void VMHSCbUtilDiskReparentDisk(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  // Works with full paths built from op, so the current path is neither changed nor saved; opPath
  // has to end with "/".
  std::string child = VmdbText_Get(ctx, op + "in/child/");
  std::string parent = VmdbText_Get(ctx, op + "in/parent/");
  // Both files are required, and a missing one is refused before the disk library is called.
  if (child.empty() || parent.empty()) {
    VMHSCmdFailed(ctx, opPath, VMDB_E_INVALID_ARG, Vmdb_GetErrorText(VMDB_E_INVALID_ARG));
    return;
  }
  DiskLibError err = DiskLib_Reparent(child.c_str(), parent.c_str(), nullptr);
  if (DISKLIB_FAILED(err)) {
    VMHSUtilDiskFailed(ctx, opPath, VMDB_E_FAIL, err);
    return;
  }
  VMHSCmdSetDone(ctx, opPath);
}
