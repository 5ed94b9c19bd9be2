// Host disk handles: creating, opening, describing and deleting virtual disks
// on the host through the disk library, and the Host calls that reach them by
// handle type.
//
// A handle owns its open disk: the type's destroy operation closes it, so the
// disk library's hold on the files lasts exactly as long as the handle. A
// creation that fails once the disk library has made the files deletes them
// again, so a failed creation never leaves a disk behind that the client was
// told does not exist; a disk that was there before is never touched, since
// the disk library refuses to create over an existing file.
#include "apps/lib/quillon/quillonHostDisk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonHostDiskInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "lib/disklib/diskLib.h"
#include "lib/misc/panic.h"

// Turns a client's property list into a new disk, or an existing path into a description, and puts
// the open disk behind a handle whose slots answer from the figures in QuillonHostDiskData. A
// creation is queued: the start step makes the disk and leaves its handle in the operation's
// number2, and the done step passes that handle to the job. Two tables translate between client
// codes and the disk library's, with 0 for no match. Until QuillonHostDiskNewHandle succeeds, the
// code that allocated the data must destroy it, which closes the disk too.
#define QUILLON_HOSTDISK_DEFAULT_HW_VERSION 4
// Counted in sectors: 128 sectors of 512 bytes make a grain of 64 KB. Only the sparse types set
// it.
#define QUILLON_HOSTDISK_GRAIN_SECTORS 128
// Written by QuillonHostDiskStampVersion and read back by QuillonHostDiskDescribe, so both must
// use the same key.
#define QUILLON_HOSTDISK_HW_VERSION_KEY "virtualHWVersion"
#define QUILLON_HOSTDISK_ADAPTER_KEY "adapterType"

// --- The tables ----------------------------------------------------------------------

struct QuillonHostDiskTypeRow {
  int32 diskType;
  uint32 createType;
};

// Type 9 is created as a quarn disk too but never reported: a quarn disk opens
// as type 8.
static const QuillonHostDiskTypeRow quillonHostDiskTypes[] = {
    {QUILLON_HOSTDISK_MONOLITHIC_SPARSE, DISKLIB_CREATETYPE_MONOLITHICSPARSE},
    {QUILLON_HOSTDISK_MONOLITHIC_FLAT, DISKLIB_CREATETYPE_MONOLITHICFLAT},
    {QUILLON_HOSTDISK_SPLIT_SPARSE, DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE},
    {QUILLON_HOSTDISK_SPLIT_FLAT, DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT},
    {QUILLON_HOSTDISK_LEGACY_SPARSE, DISKLIB_CREATETYPE_LEGACYSPARSE},
    {QUILLON_HOSTDISK_FULL_DEVICE, DISKLIB_CREATETYPE_FULLDEVICE},
    {QUILLON_HOSTDISK_PARTITIONED_DEVICE, DISKLIB_CREATETYPE_PARTITIONEDDEVICE},
    {QUILLON_HOSTDISK_QUARN, DISKLIB_CREATETYPE_QUARN},
};

// Serves both directions: creation searches by adapterType and takes diskLibType, while opening
// searches by name and takes adapterType. A row with diskLibType 0 can therefore be reported but
// not created.
struct QuillonHostDiskAdapterRow {
  int32 adapterType;
  const char *name;   // the disk's "adapterType" key
  uint32 diskLibType; // what creation passes; 0: never created
};

static const QuillonHostDiskAdapterRow quillonHostDiskAdapters[] = {
    {QUILLON_HOSTDISK_ADAPTER_BUSLOGIC, "buslogic", DISKLIB_ADAPTER_BUSLOGIC},
    {QUILLON_HOSTDISK_ADAPTER_LSILOGIC, "lsilogic", DISKLIB_ADAPTER_LSILOGIC},
    {QUILLON_HOSTDISK_ADAPTER_IDE, "ide", DISKLIB_ADAPTER_IDE},
    {QUILLON_HOSTDISK_ADAPTER_LEGACY, "legacyBrenn", 0},
};

// Disk type codes start at 1, which leaves 0 free to mean that no row matched.
int32 QuillonHostDisk_TypeFromDiskLib(uint32 createType) {
  for (const QuillonHostDiskTypeRow &row : quillonHostDiskTypes) {
    if (row.createType == createType) {
      return row.diskType;
    }
  }
  return 0;
}

// 0 when the name has no code.
static int32 QuillonHostDiskAdapterFromName(const char *name) {
  for (const QuillonHostDiskAdapterRow &row : quillonHostDiskAdapters) {
    // Case does not matter, so "LsiLogic" finds the lsilogic row. A null name matches no row and
    // gives 0.
    if (name != NULL && strcasecmp(row.name, name) == 0) {
      return row.adapterType;
    }
  }
  return 0;
}

// The disk library's open flags of a client's flags.
static uint32 QuillonHostDiskOpenFlags(int32 flags) {
  // Each known bit is translated on its own; bits outside these three are dropped without an
  // error.
  uint32 open = 0;
  if (flags & QUILLON_HOSTDISK_OPEN_INFO_ONLY) {
    open |= DISKLIB_OPEN_INFO_ONLY;
  }
  if (flags & QUILLON_HOSTDISK_OPEN_LOCK) {
    open |= DISKLIB_OPEN_LOCK;
  }
  if (flags & QUILLON_HOSTDISK_OPEN_READ_ONLY) {
    open |= DISKLIB_OPEN_READONLY;
  }
  return open;
}

// A whole decimal number that fits 32 bits, nothing before or after it.
static Bool QuillonHostDiskParseVersion(const char *text, int32 *out) {
  // Empty text must be refused here: strtol would give 0 for it and stop at the end of the string,
  // which the checks below would take for a valid number.
  if (text == NULL || *text == '\0') {
    return FALSE;
  }
  for (const char *p = text; *p != '\0'; p++) {
    // Refuses what strtol itself would let through, such as leading blanks or a plus sign. A minus
    // counts only as the first character with something after it: "-4" passes, "-" and "4-" do
    // not.
    if ((*p < '0' || *p > '9') && !(p == text && *p == '-' && p[1] != '\0')) {
      return FALSE;
    }
  }
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure. Where long has 64 bits, 3000000000 converts without an error and is refused by
  // the INT32_MAX comparison instead.
  errno = 0;
  char *end = NULL;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return FALSE;
  }
  *out = (int32)value;
  return TRUE;
}

// --- The creation record -------------------------------------------------------------

QuillonErrorCode QuillonHostDisk_BuildCreateParam(const char *path, const char *devicePath,
                                                  int32 diskType, int32 adapterType, int64 capacity,
                                                  DiskLibCreateParam *param) {
  if (path == NULL || param == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Stays 0 both for an unknown adapter and for the legacy one, whose row holds 0. The adapter is
  // checked before the disk type, so when both are wrong the caller gets the adapter's error.
  uint32 adapter = 0;
  for (const QuillonHostDiskAdapterRow &row : quillonHostDiskAdapters) {
    if (row.adapterType == adapterType) {
      adapter = row.diskLibType;
    }
  }
  if (adapter == 0) {
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
  if (diskType < QUILLON_HOSTDISK_MONOLITHIC_SPARSE || diskType > QUILLON_HOSTDISK_QUARN_DEVICE) {
    return QUILLON_INVALID_ARG;
  }
  // Opening can report these three types, but creation refuses them before param is touched.
  if (diskType == QUILLON_HOSTDISK_LEGACY_SPARSE || diskType == QUILLON_HOSTDISK_FULL_DEVICE ||
      diskType == QUILLON_HOSTDISK_PARTITIONED_DEVICE) {
    return QUILLON_ERROR_NOT_SUPPORTED;
  }
  if (diskType == QUILLON_HOSTDISK_QUARN_DEVICE && devicePath == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Each case below sets only the fields its type needs, so the rest must start as zero: a flat
  // disk keeps a grain size of 0, and every type but 9 keeps a null device path.
  memset(param, 0, sizeof *param);
  param->adapterType = adapter;
  param->fileName = const_cast<char *>(path);
  // From bytes to sectors of 512, dropping the remainder: 1000000 bytes give 1953 sectors, which
  // is 999936 bytes.
  param->capacity = (uint64)capacity >> 9;
  switch (diskType) {
  case QUILLON_HOSTDISK_MONOLITHIC_SPARSE:
    param->createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
    param->grainSize = QUILLON_HOSTDISK_GRAIN_SECTORS;
    break;
  case QUILLON_HOSTDISK_MONOLITHIC_FLAT:
    param->createType = DISKLIB_CREATETYPE_MONOLITHICFLAT;
    param->allocate = TRUE;
    break;
  case QUILLON_HOSTDISK_SPLIT_SPARSE:
    param->createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
    param->grainSize = QUILLON_HOSTDISK_GRAIN_SECTORS;
    break;
  case QUILLON_HOSTDISK_SPLIT_FLAT:
    param->createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT;
    param->allocate = FALSE;
    break;
  case QUILLON_HOSTDISK_QUARN:
    param->createType = DISKLIB_CREATETYPE_QUARN;
    param->allocate = FALSE;
    break;
  // The range check and the refusal of types 5 to 7 leave only type 9 to arrive here. A new disk
  // type needs a case of its own, or it would be created as a quarn disk on a device.
  default: // QUILLON_HOSTDISK_QUARN_DEVICE
    param->createType = DISKLIB_CREATETYPE_QUARN;
    param->allocate = TRUE;
    param->devicePath = const_cast<char *>(devicePath);
    break;
  }
  return QUILLON_OK;
}

// --- The handle type -----------------------------------------------------------------

static void QuillonHostDiskDestroy(void *privateData) {
  QuillonHostDiskData *data = static_cast<QuillonHostDiskData *>(privateData);
  // Also used for data that never reached a handle, where a description may have stopped halfway.
  // Strings not yet filled in are null from the calloc, and free accepts that.
  if (data->disk != NULL) {
    DiskLib_Close(data->disk);
  }
  free(data->path);
  free(data->devicePath);
  free(data);
}

// Lets the setters tell a known but read-only property from an unknown one. A property added to a
// getter must be added here as well, or setting it would be answered as unrecognized.
static Bool QuillonHostDiskIsOwnId(int32 id) {
  switch (id) {
  case QUILLON_PROP_HOSTDISK_PATH:
  case QUILLON_PROP_HOSTDISK_DEVICE_PATH:
  case QUILLON_PROP_HOSTDISK_TYPE:
  case QUILLON_PROP_HOSTDISK_ADAPTER_TYPE:
  case QUILLON_PROP_HOSTDISK_HW_VERSION:
  case QUILLON_PROP_HOSTDISK_CAPACITY:
    return TRUE;
  default:
    return FALSE;
  }
}

static QuillonErrorCode QuillonHostDiskGetString(QuillonHandleRecord *rec, int32 id, char **out) {
  QuillonHostDiskData *data = static_cast<QuillonHostDiskData *>(rec->privateData);
  // A record exists for a moment before QuillonHostDiskNewHandle stores its data, so every getter
  // checks for null first.
  if (data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  switch (id) {
  case QUILLON_PROP_HOSTDISK_PATH:
    *out = data->path != NULL ? Util_SafeStrdup(data->path) : NULL;
    return QUILLON_OK;
  // A disk without a device behind it is no error: the caller gets QUILLON_OK and a null string.
  // Otherwise the string is a new copy, so it does not depend on the handle's life.
  case QUILLON_PROP_HOSTDISK_DEVICE_PATH:
    *out = data->devicePath != NULL ? Util_SafeStrdup(data->devicePath) : NULL;
    return QUILLON_OK;
  default:
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
}

static QuillonErrorCode QuillonHostDiskGetInt(QuillonHandleRecord *rec, int32 id, int32 *out) {
  QuillonHostDiskData *data = static_cast<QuillonHostDiskData *>(rec->privateData);
  if (data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  switch (id) {
  case QUILLON_PROP_HOSTDISK_TYPE:
    *out = data->diskType;
    return QUILLON_OK;
  case QUILLON_PROP_HOSTDISK_ADAPTER_TYPE:
    *out = data->adapterType;
    return QUILLON_OK;
  case QUILLON_PROP_HOSTDISK_HW_VERSION:
    *out = data->hwVersion;
    return QUILLON_OK;
  default:
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
}

static QuillonErrorCode QuillonHostDiskGetInt64(QuillonHandleRecord *rec, int32 id, int64 *out) {
  QuillonHostDiskData *data = static_cast<QuillonHostDiskData *>(rec->privateData);
  if (data == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Capacity is the only 64-bit property, and QuillonHostDiskGetInt does not know it, so a client
  // must ask for it with the 64-bit getter.
  if (id != QUILLON_PROP_HOSTDISK_CAPACITY) {
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
  *out = data->capacity;
  return QUILLON_OK;
}

// Every property of a host disk is read-only.
static QuillonErrorCode QuillonHostDiskRefuseSet(QuillonHandleRecord *rec, int32 id) {
  if (rec->privateData == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // The setter's value type plays no part: setting the path through the integer setter is still
  // answered as read-only, though the integer getter calls the same id unrecognized.
  return QuillonHostDiskIsOwnId(id) ? QUILLON_READ_ONLY_PROPERTY_ERROR
                                    : QUILLON_UNRECOGNIZED_PROPERTY;
}

static QuillonErrorCode QuillonHostDiskSetString(QuillonHandleRecord *rec, int32 id,
                                                 const char *value) {
  (void)value;
  return QuillonHostDiskRefuseSet(rec, id);
}

static QuillonErrorCode QuillonHostDiskSetInt(QuillonHandleRecord *rec, int32 id, int32 value) {
  (void)value;
  return QuillonHostDiskRefuseSet(rec, id);
}

static QuillonErrorCode QuillonHostDiskSetInt64(QuillonHandleRecord *rec, int32 id, int64 value) {
  (void)value;
  return QuillonHostDiskRefuseSet(rec, id);
}

QuillonHandleOps QuillonHostDiskInt_TypeOps(void) {
  // Zeroed first, so a slot that is not assigned below stays null instead of holding garbage.
  QuillonHandleOps ops = {};
  ops.getString = QuillonHostDiskGetString;
  ops.setString = QuillonHostDiskSetString;
  ops.getInt = QuillonHostDiskGetInt;
  ops.setInt = QuillonHostDiskSetInt;
  ops.getInt64 = QuillonHostDiskGetInt64;
  ops.setInt64 = QuillonHostDiskSetInt64;
  ops.destroy = QuillonHostDiskDestroy;
  return ops;
}

// A new handle of type 12 that owns data from here on; on failure data stays
// the caller's.
static QuillonErrorCode QuillonHostDiskNewHandle(QuillonHostDiskData *data, QuillonHandle *out) {
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_HOST_DISK, NULL, NULL, out);
  if (rec == NULL) {
    *out = 0;
    return QUILLON_TOO_MANY_HANDLES;
  }
  // The handle's number already exists at this point, so the data is stored under the record's
  // lock. Nothing after this can fail, which is why ownership passes here.
  QuillonHandle_Lock(rec);
  rec->privateData = data;
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

// --- Creation ------------------------------------------------------------------------

static Bool QuillonHostDiskProgress(void *data, uint64 done, uint64 total) {
  (void)data;
  (void)done;
  (void)total;
  return TRUE;
}

// The figures of a creation, read from the client's list.
struct QuillonHostDiskRequest {
  std::string path;
  std::string devicePath;
  // Keeps a device path that is absent apart from one that is an empty string, which devicePath
  // alone could not do.
  Bool hasDevicePath = FALSE;
  int32 diskType = 0;
  int64 capacity = 0;
  int32 hwVersion = QUILLON_HOSTDISK_DEFAULT_HW_VERSION;
  int32 adapterType = QUILLON_HOSTDISK_ADAPTER_BUSLOGIC;
};

static QuillonErrorCode QuillonHostDiskReadRequest(QuillonHandle params,
                                                   QuillonHostDiskRequest *req) {
  void *listData = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(params, QUILLON_HANDLETYPE_PROPERTY_LIST,
                                                  &listData);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // The list is taken from the record again under its lock, not from listData, which was fetched
  // before the lock was held. It stays locked until every entry is read, so the figures belong
  // together.
  QuillonHandle_Lock(rec);
  QuillonPropertyList *list = static_cast<QuillonPropertyList *>(rec->privateData);
  char *path = NULL;
  char *device = NULL;
  // The required entries are read in the order path, type, capacity, and the first failure stops
  // the chain, so with several missing the client hears of the first one.
  QuillonErrorCode err = QuillonPropertyList_GetString(list, QUILLON_PROP_HOSTDISK_PATH, 0, &path);
  if (err == QUILLON_OK) {
    err = QuillonPropertyList_GetInt(list, QUILLON_PROP_HOSTDISK_TYPE, 0, &req->diskType);
  }
  if (err == QUILLON_OK) {
    err = QuillonPropertyList_GetInt64(list, QUILLON_PROP_HOSTDISK_CAPACITY, 0, &req->capacity);
  }
  if (err == QUILLON_OK) {
    // Missing entries keep their defaults.
    QuillonPropertyList_GetInt(list, QUILLON_PROP_HOSTDISK_HW_VERSION, 0, &req->hwVersion);
    QuillonPropertyList_GetInt(list, QUILLON_PROP_HOSTDISK_ADAPTER_TYPE, 0, &req->adapterType);
    // An entry that is present but null counts as absent. That is an error only for type 9; other
    // types go on without a device.
    if (QuillonPropertyList_GetString(list, QUILLON_PROP_HOSTDISK_DEVICE_PATH, 0, &device) ==
            QUILLON_OK &&
        device != NULL) {
      req->devicePath = device;
      req->hasDevicePath = TRUE;
    } else if (req->diskType == QUILLON_HOSTDISK_QUARN_DEVICE) {
      err = QUILLON_MISSING_REQUIRED_PROPERTY;
    }
  }
  QuillonHandle_Unlock(rec);
  // A path entry that exists but holds null passes the read above with QUILLON_OK, so it is caught
  // separately here.
  if (err == QUILLON_OK && path == NULL) {
    err = QUILLON_INVALID_ARG;
  }
  if (path != NULL) {
    req->path = path;
  }
  // The request now has its own copies, so both strings are freed whatever the outcome.
  free(path);
  free(device);
  return err;
}

// Opens the new disk and writes its hardware version. A read-only disk takes
// the write through a writable open first.
static DiskLibError QuillonHostDiskStampVersion(const char *path, int32 flags, int32 hwVersion,
                                                DiskHandle **out) {
  uint32 open = QuillonHostDiskOpenFlags(flags);
  DiskHandle *disk = NULL;
  // The version cannot be written through a read-only open, so that bit is masked out here. With
  // lock and read-only asked for, this first open takes lock alone and the second takes both.
  DiskLibError dle = DiskLib_Open(path, open & ~DISKLIB_OPEN_READONLY, NULL, &disk);
  if (DISKLIB_FAILED(dle)) {
    return dle;
  }
  std::string version = std::to_string(hwVersion);
  dle = DiskLib_DBSet(disk, QUILLON_HOSTDISK_HW_VERSION_KEY, version.c_str());
  if (DISKLIB_SUCCEEDED(dle) && (open & DISKLIB_OPEN_READONLY)) {
    // Closed before the reopen, so that our own writable handle does not stand in the way of the
    // new one. Setting disk to NULL keeps the cleanup below from closing the old handle a second
    // time.
    DiskLib_Close(disk);
    disk = NULL;
    dle = DiskLib_Open(path, open, NULL, &disk);
  }
  if (DISKLIB_FAILED(dle)) {
    if (disk != NULL) {
      DiskLib_Close(disk);
    }
    return dle;
  }
  *out = disk;
  return dle;
}

static QuillonErrorCode QuillonHostDiskMake(QuillonHandle params, int32 flags, QuillonHandle *out) {
  *out = 0;
  QuillonHostDiskRequest req;
  QuillonErrorCode err = QuillonHostDiskReadRequest(params, &req);
  if (err != QUILLON_OK) {
    return err;
  }
  // param will point into req's strings, so req must stay unchanged and alive until DiskLib_Create
  // has returned.
  const char *device = req.hasDevicePath ? req.devicePath.c_str() : NULL;
  DiskLibCreateParam param;
  err = QuillonHostDisk_BuildCreateParam(req.path.c_str(), device, req.diskType, req.adapterType,
                                         req.capacity, &param);
  if (err != QUILLON_OK) {
    return err;
  }
  // The library never creates over an existing file and removes what its own
  // failed create made: until it succeeds, nothing here is ours to delete.
  DiskLibError dle = DiskLib_Create(&param, QuillonHostDiskProgress, NULL);
  if (DISKLIB_FAILED(dle)) {
    return Quillon_ErrorFromDiskLib(dle);
  }
  DiskHandle *disk = NULL;
  dle = QuillonHostDiskStampVersion(req.path.c_str(), flags, req.hwVersion, &disk);
  if (DISKLIB_FAILED(dle)) {
    err = Quillon_ErrorFromDiskLib(dle);
  } else {
    QuillonHostDiskData *data =
        static_cast<QuillonHostDiskData *>(Util_SafeCalloc(1, sizeof *data));
    data->path = Util_SafeStrdup(req.path.c_str());
    data->devicePath = device != NULL ? Util_SafeStrdup(device) : NULL;
    // These are the client's own figures, not read back from the disk. A handle made as type 9
    // thus reports 9, while opening the same disk later gives 8.
    data->diskType = req.diskType;
    data->adapterType = req.adapterType;
    data->capacity = req.capacity;
    data->hwVersion = req.hwVersion;
    data->disk = disk;
    err = QuillonHostDiskNewHandle(data, out);
    if (err != QUILLON_OK) {
      QuillonHostDiskDestroy(data); // closes the disk
    }
  }
  // On either failure the disk is closed by now, in QuillonHostDiskStampVersion or by
  // QuillonHostDiskDestroy, so the files are deleted with no handle of ours open on them.
  if (err != QUILLON_OK) {
    // A disk the client is told was not made must not stay behind.
    DiskLib_Unlink(req.path.c_str(), NULL);
  }
  return err;
}

static void QuillonHostDiskCreateStart(QuillonAsyncOp *op) {
  QuillonHandle disk = 0;
  QuillonErrorCode err = QuillonHostDiskMake(op->secondHandle, op->number1, &disk);
  // Gives back the reference QuillonHostDisk_Create took on the list, which is no longer needed
  // once the disk is made. The field is zeroed so that the reference is not given back twice.
  QuillonHandle_Release(op->secondHandle);
  op->secondHandle = 0;
  // Must be stored before QuillonAsyncOp_Finish, since QuillonHostDiskCreateDone takes the disk
  // from this field. After a failure it holds 0.
  op->number2 = disk;
  QuillonAsyncOp_Finish(err, op);
}

// The result, then the operation lets go of its own reference on the disk.
static void QuillonHostDiskCreateDone(QuillonErrorCode error, QuillonAsyncOp *op,
                                      QuillonHandle job) {
  QuillonHandle disk = op->number2;
  op->number2 = 0;
  // The job has to take the handle before our reference goes. In the other order the last
  // reference would be released and the disk closed before the client could see it.
  QuillonJob_CompleteWithHandle(job, 0, error, QUILLON_PROP_HOSTDISK_JOB_HANDLE, disk);
  QuillonHandle_Release(disk);
}

void QuillonHostDisk_Create(QuillonHandle params, int32 flags, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_CREATE_HOST_DISK, QuillonHostDiskCreateStart,
                                            QuillonHostDiskCreateDone, 0, job);
  // The operation reads the list only when it starts, which may be after the client has released
  // it, so it needs a reference of its own.
  QuillonHandle_AddRef(params);
  op->secondHandle = params;
  op->number1 = flags;
  // Queued last, because the start step may run at once and needs the list and the flags in place.
  QuillonAsyncOp_Queue(op);
}

// --- Opening and describing ----------------------------------------------------------

// Describes the open disk into data (every field but the path).
static QuillonErrorCode QuillonHostDiskDescribe(DiskHandle *disk, QuillonHostDiskData *data) {
  DiskLibInfo *info = NULL;
  DiskLibError dle = DiskLib_GetInfo(disk, &info);
  if (DISKLIB_FAILED(dle)) {
    return Quillon_ErrorFromDiskLib(dle);
  }
  // Stored in data straight away, so that if a later step fails QuillonHostDiskDestroy frees it
  // with the rest.
  data->devicePath = info->deviceName != NULL ? Util_SafeStrdup(info->deviceName) : NULL;
  // The disk library counts in sectors, the handle in bytes: 2048 sectors of 512 bytes become
  // 1048576.
  data->capacity = (int64)(info->capacity * DISKLIB_SECTOR_SIZE);
  data->diskType = QuillonHostDisk_TypeFromDiskLib(info->createType);
  // Freed before the type is judged, so that none of the returns below has to do it. Nothing in
  // data points into info, as the device name was copied.
  DiskLib_FreeInfo(info);
  if (data->diskType == 0) {
    return QUILLON_HOSTDISK_ERR_UNDESCRIBED;
  }
  char *adapter = NULL;
  dle = DiskLib_DBGet(disk, QUILLON_HOSTDISK_ADAPTER_KEY, &adapter);
  if (DISKLIB_FAILED(dle)) {
    return Quillon_ErrorFromDiskLib(dle);
  }
  data->adapterType = QuillonHostDiskAdapterFromName(adapter);
  free(adapter);
  if (data->adapterType == 0) {
    return QUILLON_HOSTDISK_ERR_UNDESCRIBED;
  }
  char *version = NULL;
  dle = DiskLib_DBGet(disk, QUILLON_HOSTDISK_HW_VERSION_KEY, &version);
  if (DISKLIB_FAILED(dle)) {
    return Quillon_ErrorFromDiskLib(dle);
  }
  // Text that is not a plain number, such as "4.0", gives the error below, while a failed read of
  // the key has already returned the disk library's mapped error.
  Bool parsed = QuillonHostDiskParseVersion(version, &data->hwVersion);
  free(version);
  if (!parsed) {
    return QUILLON_HOSTDISK_ERR_INVALID;
  }
  return QUILLON_OK;
}

void QuillonHostDisk_Open(const char *path, int32 flags, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  if (path == NULL) {
    QuillonJob_CompleteWithHandle(job, 0, QUILLON_INVALID_ARG, QUILLON_PROP_HOSTDISK_JOB_HANDLE, 0);
    return;
  }
  DiskHandle *disk = NULL;
  DiskLibError dle = DiskLib_Open(path, QuillonHostDiskOpenFlags(flags), NULL, &disk);
  if (DISKLIB_FAILED(dle)) {
    QuillonJob_CompleteWithHandle(job, 0, Quillon_ErrorFromDiskLib(dle),
                                  QUILLON_PROP_HOSTDISK_JOB_HANDLE, 0);
    return;
  }
  QuillonHostDiskData *data = static_cast<QuillonHostDiskData *>(Util_SafeCalloc(1, sizeof *data));
  data->path = Util_SafeStrdup(path);
  // From here data owns the disk, so a failure needs only QuillonHostDiskDestroy to close it and
  // free the strings.
  data->disk = disk;
  QuillonErrorCode err = QuillonHostDiskDescribe(disk, data);
  QuillonHandle handle = 0;
  if (err == QUILLON_OK) {
    err = QuillonHostDiskNewHandle(data, &handle);
  }
  if (err != QUILLON_OK) {
    // The handle is 0 both when the description failed and when no handle could be allocated. In
    // both cases data is still ours to destroy.
    if (handle == 0) {
      QuillonHostDiskDestroy(data); // closes the disk
    }
    QuillonJob_CompleteWithHandle(job, 0, err, QUILLON_PROP_HOSTDISK_JOB_HANDLE, 0);
    return;
  }
  QuillonJob_CompleteWithHandle(job, 0, QUILLON_OK, QUILLON_PROP_HOSTDISK_JOB_HANDLE, handle);
  QuillonHandle_Release(handle); // the job's result holds it
}

QuillonErrorCode QuillonHostDisk_GetInfo(const char *path, int64 *capacity, int64 *secondSize,
                                         int32 *diskType, char **devicePath) {
  if (path == NULL) {
    return QUILLON_INVALID_ARG;
  }
  DiskHandle *disk = NULL;
  DiskLibError dle = DiskLib_Open(path, DISKLIB_OPEN_INFO_ONLY, NULL, &disk);
  if (DISKLIB_FAILED(dle)) {
    return Quillon_ErrorFromDiskLib(dle);
  }
  DiskLibInfo *info = NULL;
  dle = DiskLib_GetInfo(disk, &info);
  // The caller's places are written only on success; after a failure they keep what they held
  // before.
  if (DISKLIB_SUCCEEDED(dle)) {
    if (capacity != NULL) {
      *capacity = (int64)(info->capacity * DISKLIB_SECTOR_SIZE);
    }
    if (secondSize != NULL) {
      *secondSize = (int64)info->spaceUsed;
    }
    if (diskType != NULL) {
      *diskType = QuillonHostDisk_TypeFromDiskLib(info->createType);
    }
    if (devicePath != NULL) {
      *devicePath = info->deviceName != NULL ? Util_SafeStrdup(info->deviceName) : NULL;
    }
    DiskLib_FreeInfo(info);
  }
  // Reached whether or not the information could be read, so the disk does not stay open. dle
  // still holds the result of DiskLib_GetInfo, and that is what the caller gets.
  DiskLib_Close(disk);
  return Quillon_ErrorFromDiskLib(dle);
}

// --- Objects on the host by type -----------------------------------------------------

// A job handed on from an earlier operation starts empty, whatever the answer.
void QuillonHost_CreateObject(int32 type, QuillonHandle params, int32 flags, QuillonHandle job) {
  // QuillonHostDisk_Create resets the job as well, but a refused type completes the job here
  // without getting that far.
  QuillonJob_ResetIfCompleted(job);
  if (type != QUILLON_HANDLETYPE_HOST_DISK) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  QuillonHostDisk_Create(params, flags, job);
}

void QuillonHost_OpenObject(int32 type, const char *path, int32 flags, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  if (type != QUILLON_HANDLETYPE_HOST_DISK) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  QuillonHostDisk_Open(path, flags, job);
}

void QuillonHost_DeleteObject(int32 type, QuillonHandle handle, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  // Wider than the exact comparison in creating and opening: a type derived from the host disk
  // type is accepted too.
  if (!QuillonHandleType_IsA(type, QUILLON_HANDLETYPE_HOST_DISK)) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  // The path is fetched as a copy of our own before anything is closed, because closing can free
  // the handle's data and the path in it, and the unlink still needs it.
  char *path = NULL;
  if (QuillonHandle_GetProperties(handle, QUILLON_PROP_HOSTDISK_PATH, &path, 0) != QUILLON_OK) {
    // Nothing names a disk: there is nothing to delete.
    QuillonJob_Complete(job, 0, QUILLON_OK);
    return;
  }
  if (path == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  // Only a host disk's own path is ever deleted, never a path another kind of
  // object happens to hold.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(handle, QUILLON_HANDLETYPE_HOST_DISK, NULL);
  if (rec == NULL) {
    free(path);
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  // Held over both the close and the unlink, so that whoever takes this lock next finds the
  // deletion finished and not half done.
  QuillonHandle_Lock(rec);
  QuillonHandle_Close(handle); // lets go of the disk and its locks
  // A failure here does not bring the handle back: it stays closed, and the job gets the mapped
  // error.
  DiskLibError dle = DiskLib_Unlink(path, NULL);
  QuillonHandle_Unlock(rec);
  free(path);
  QuillonJob_Complete(job, 0, Quillon_ErrorFromDiskLib(dle));
}
