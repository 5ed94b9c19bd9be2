// Host device discovery on Linux: the probes over device nodes and /proc, the
// lists and the registered hot-plug tables, and the CD-ROM check. A list comes
// from the HAL back end for the kinds the running version serves.
#include "lib/hostdeviceinfo/hostDeviceInfo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/serial.h>
#include <scsi/sg.h>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <sys/stat.h>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceHal.h"
#include "lib/hostdeviceinfo/hostDeviceInfoInt.h"
#include "lib/hostdeviceinfo/hostDeviceNode.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

// The name a user gives for "whichever drive the host calls its CD-ROM".
#define HOSTDEVICEINFO_AUTO_DETECT "auto detect"
#define HOSTDEVICEINFO_DEV_CDROM "/dev/cdrom"

// One node of the list of registered tables. The node is allocated when a table is added and freed
// on removal or reset; the table it points to is never freed here.
struct HostDeviceInfoRegistration {
  HostDeviceInfoCallbacks *callbacks;
  HostDeviceInfoRegistration *next;
};

// Head of the registrations, newest first, because a new one is linked in at the front.
static HostDeviceInfoRegistration *hostDeviceInfoTables = NULL;
// Set from the result of HostDeviceHal_Start; while it is FALSE, HostDeviceInfoFromHal refuses
// every kind and the Find calls probe.
static Bool hostDeviceInfoHalRunning = FALSE;

/*
 * Lists.
 */

HostDeviceInfo *HostDeviceInfo_New(const char *name, HostDeviceInfo *next) {
  // The zeroed block leaves path, longName and halUdi NULL, so a caller fills only what it knows
  // and HostDeviceInfo_FreeList can still free each field.
  HostDeviceInfo *info = (HostDeviceInfo *)Util_SafeCalloc(1, sizeof *info);
  info->name = Util_SafeStrdup(name);
  info->next = next;
  return info;
}

// Keeps an unset optional string NULL in the copy instead of handing NULL to the string
// duplication.
static char *HostDeviceInfoDup(const char *s) {
  return s != NULL ? Util_SafeStrdup(s) : NULL;
}

HostDeviceInfo *HostDeviceInfo_CopyList(const HostDeviceInfo *list) {
  HostDeviceInfo *copy = NULL;
  for (const HostDeviceInfo *i = list; i != NULL; i = i->next) {
    // Each new entry is linked before the copies made so far, which turns a, b, c into c, b, a. A
    // caller that needs the source order has to reverse the result.
    copy = HostDeviceInfo_New(i->name, copy);
    copy->path = HostDeviceInfoDup(i->path);
    copy->longName = HostDeviceInfoDup(i->longName);
    copy->halUdi = HostDeviceInfoDup(i->halUdi);
    copy->isSCSI = i->isSCSI;
    copy->number = i->number;
  }
  return copy;
}

HostDeviceInfo *HostDeviceInfo_AppendList(HostDeviceInfo *first, HostDeviceInfo *second) {
  // With no entry to link from, the second list is the whole result. HostDeviceInfo_FindHostCDROMs
  // relies on this when the IDE search leaves NULL.
  if (first == NULL) {
    return second;
  }
  HostDeviceInfo *last = first;
  while (last->next != NULL) {
    last = last->next;
  }
  last->next = second;
  return first;
}

void HostDeviceInfo_ReverseList(HostDeviceInfo *list, HostDeviceInfo **head) {
  HostDeviceInfo *reversed = NULL;
  while (list != NULL) {
    // The link is overwritten on the next line, so the rest of the list must be remembered first.
    // The head is written only after the loop, which lets callers pass the same variable as list
    // and head.
    HostDeviceInfo *next = list->next;
    list->next = reversed;
    reversed = list;
    list = next;
  }
  *head = reversed;
}

void HostDeviceInfo_FreeList(HostDeviceInfo *list) {
  while (list != NULL) {
    // Read before the entry is freed, since the link lives inside it.
    HostDeviceInfo *next = list->next;
    free(list->name);
    free(list->path);
    free(list->longName);
    free(list->halUdi);
    free(list);
    list = next;
  }
}

const char *HostDeviceInfo_GetName(const HostDeviceInfo *info) {
  return info->name;
}
const char *HostDeviceInfo_GetPath(const HostDeviceInfo *info) {
  return info->path;
}
const char *HostDeviceInfo_GetLongName(const HostDeviceInfo *info) {
  return info->longName;
}
Bool HostDeviceInfo_IsSCSI(const HostDeviceInfo *info) {
  return info->isSCSI;
}
HostDeviceInfo *HostDeviceInfo_GetNext(const HostDeviceInfo *info) {
  return info->next;
}

/*
 * Hot-plug tables.
 */

void HostDeviceInfo_AddCallbacks(HostDeviceInfoCallbacks *callbacks) {
  HostDeviceInfoRegistration *r =
      (HostDeviceInfoRegistration *)Util_SafeMalloc(sizeof(HostDeviceInfoRegistration));
  r->callbacks = callbacks;
  r->next = hostDeviceInfoTables;
  hostDeviceInfoTables = r;
}

void HostDeviceInfo_RemoveCallbacks(HostDeviceInfoCallbacks *callbacks) {
  // Walks the address of each link rather than the nodes, so unlinking the head and unlinking a
  // later node are the same assignment. Only the newest match goes: a table added twice needs two
  // removals.
  for (HostDeviceInfoRegistration **r = &hostDeviceInfoTables; *r != NULL; r = &(*r)->next) {
    if ((*r)->callbacks == callbacks) {
      HostDeviceInfoRegistration *gone = *r;
      *r = gone->next;
      free(gone);
      return;
    }
  }
  Warning("HALRemoveCallbacks: Attempted to remvoe a callback that wasn't set.\n");
}

// Maps a kind and a direction to one slot of the table. The result may be NULL, which
// HostDeviceInfoInt_Notify checks before calling. A new kind needs a case here as well as its pair
// of slots.
static HostDeviceInfoCallback HostDeviceInfoSlot(const HostDeviceInfoCallbacks *t, int kind,
                                                 Bool added) {
  switch (kind) {
  case HOSTDEVICE_KIND_CDROM:
    return added ? t->cdromAdded : t->cdromRemoved;
  case HOSTDEVICE_KIND_HARD_DISK:
    return added ? t->hardDiskAdded : t->hardDiskRemoved;
  case HOSTDEVICE_KIND_FLOPPY:
    return added ? t->floppyAdded : t->floppyRemoved;
  case HOSTDEVICE_KIND_GENERIC_SCSI:
    return added ? t->genericSCSIAdded : t->genericSCSIRemoved;
  case HOSTDEVICE_KIND_SERIAL:
    return added ? t->serialPortAdded : t->serialPortRemoved;
  default:
    NOT_IMPLEMENTED();
  }
}

void HostDeviceInfoInt_Notify(int kind, Bool added, const HostDeviceInfo *entry) {
  // A shallow copy cut off from its neighbours, so that HostDeviceInfo_CopyList duplicates this
  // entry alone. Its strings still belong to the caller's entry and must not be freed through it.
  HostDeviceInfo one = *entry;
  one.next = NULL;
  for (HostDeviceInfoRegistration *r = hostDeviceInfoTables; r != NULL; r = r->next) {
    HostDeviceInfoCallback slot = HostDeviceInfoSlot(r->callbacks, kind, added);
    if (slot != NULL) {
      // Copied anew for each table because every callback frees what it receives.
      slot(r->callbacks->context, HostDeviceInfo_CopyList(&one));
    }
  }
}

void HostDeviceInfoInt_Reset(void) {
  while (hostDeviceInfoTables != NULL) {
    HostDeviceInfoRegistration *next = hostDeviceInfoTables->next;
    free(hostDeviceInfoTables);
    hostDeviceInfoTables = next;
  }
  hostDeviceInfoHalRunning = FALSE;
}

void HostDeviceInfo_Init(int mode) {
  if (mode == 0) {
    return;
  }
  if (mode != 1 && mode != 2) {
    NOT_REACHED();
  }
  // Once HAL runs, later calls change nothing: mode 1 followed by mode 2 stays without notices.
  // After a failed start the flag is still FALSE, so another call tries again.
  if (hostDeviceInfoHalRunning) {
    return;
  }
  hostDeviceInfoHalRunning = HostDeviceHal_Start(mode == 2);
}

/*
 * Probes.
 */

struct HostDeviceInfoCheck {
  // The file type bits of st_mode that the node must have, block or character.
  mode_t type;
  // The one major number accepted, except that the SCSI disk check takes a whole family.
  unsigned major;
  unsigned long request; // 0: none
  size_t argSize;        // bytes of the request's argument
};

static const HostDeviceInfoCheck hostDeviceInfoSCSICDROMCheck = {S_IFBLK, 11, CDROM_DRIVE_STATUS,
                                                                 0};
static const HostDeviceInfoCheck hostDeviceInfoSoundCheck = {S_IFCHR, 14, SNDCTL_DSP_GETBLKSIZE,
                                                             sizeof(int)};
static const HostDeviceInfoCheck hostDeviceInfoFloppyCheck = {S_IFBLK, 2, FDGETDRVPRM,
                                                              sizeof(struct floppy_drive_params)};
static const HostDeviceInfoCheck hostDeviceInfoSerialCheck = {S_IFCHR, 4, TIOCGSERIAL,
                                                              sizeof(struct serial_struct)};
// With no request to send, the node type and the major number alone decide.
static const HostDeviceInfoCheck hostDeviceInfoParallelCheck = {S_IFCHR, 99, 0, 0};
static const HostDeviceInfoCheck hostDeviceInfoGenericSCSICheck = {S_IFCHR, 21, SG_GET_SCSI_ID,
                                                                   sizeof(struct sg_scsi_id)};
// Major 8 covers only the first SCSI disks; HostDeviceInfoCheckDevice recognises this very object
// by its address and accepts the other disk majors too.
static const HostDeviceInfoCheck hostDeviceInfoSCSIDiskCheck = {S_IFBLK, 8, BLKGETSIZE,
                                                                sizeof(unsigned long)};

// Linux gives each of these majors 16 disks, so sda to sdp sit under 8 and sdq to sdz under 65.
// Both ends of the second range count: 71 passes, 72 does not.
static Bool HostDeviceInfoIsSCSIDiskMajor(unsigned major) {
  return major == 8 || (major >= 65 && major <= 71);
}

// Shares no number with the SCSI majors, which lets HostDeviceInfoCheckDevCDROM put a device in
// one list or the other but never both.
static Bool HostDeviceInfoIsIDEMajor(unsigned major) {
  static const unsigned ide[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
  return std::find(std::begin(ide), std::end(ide), major) != std::end(ide);
}

// Opens the node and tells whether it is the device the check wants; the minor
// number goes to *minor. The node is closed in every case.
static Bool HostDeviceInfoCheckDevice(const char *path, const HostDeviceInfoCheck &check,
                                      uint32 *minor) {
  // Without O_NONBLOCK the open could fail on a drive with no disc or wait for carrier on a serial
  // port.
  int fd = HostDeviceNode_Open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    return FALSE;
  }
  struct stat st;
  // Examines the opened descriptor, not the path again, so the node checked is the node that gets
  // the request. When fstat fails, the type test is skipped and st stays unread.
  Bool ok = HostDeviceNode_Fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == check.type;
  if (ok) {
    unsigned major = HostDeviceNode_Major(st.st_rdev);
    // The address comparison works because the checks are passed by reference all the way from the
    // static tables; a copy of the SCSI disk check would accept major 8 only.
    ok = major == check.major ||
         (&check == &hostDeviceInfoSCSIDiskCheck && HostDeviceInfoIsSCSIDiskMajor(major));
  }
  if (ok && check.request != 0) {
    // Big enough and aligned for every argument the checks pass.
    union {
      unsigned char bytes[128];
      unsigned long ul;
      int i;
    } arg;
    memset(&arg, 0, sizeof arg);
    // Presets scsi_id to -1, so a driver that reports success without filling the structure fails
    // the test for a non-negative id below.
    if (check.request == SG_GET_SCSI_ID) {
      memset(&arg, 0xFF, sizeof(struct sg_scsi_id));
    }
    // CDROM_DRIVE_STATUS takes the slot number itself in place of a pointer; the other requests
    // get the zeroed or preset buffer.
    void *argp = check.request == CDROM_DRIVE_STATUS ? (void *)(uintptr_t)CDSL_CURRENT : &arg;
    // For a CD-ROM drive any status but -1 is enough, so a drive that is empty or has its tray
    // open is still listed.
    ok = HostDeviceNode_Ioctl(fd, check.request, argp) != -1;
    if (ok && check.request == FDGETDRVPRM) {
      ok = ((struct floppy_drive_params *)arg.bytes)->cmos != 0;
    } else if (ok && check.request == TIOCGSERIAL) {
      // Type 0 is the serial driver's unknown port: the node exists, but no UART was found behind
      // it.
      ok = ((struct serial_struct *)arg.bytes)->type != 0;
    } else if (ok && check.request == SG_GET_SCSI_ID) {
      ok = ((struct sg_scsi_id *)arg.bytes)->scsi_id >= 0;
    } else if (ok && check.request == BLKGETSIZE) {
      // The size is in 512-byte sectors; a disk that reports 0, such as a card reader without a
      // card, is left out.
      ok = arg.ul >= 1;
    }
  }
  // The minor is stored only on success, so callers may read it only after TRUE.
  if (ok) {
    *minor = HostDeviceNode_Minor(st.st_rdev);
  }
  HostDeviceNode_Close(fd);
  return ok;
}

static Bool HostDeviceInfoHasNumber(const HostDeviceInfo *list, uint32 number) {
  for (; list != NULL; list = list->next) {
    if (list->number == number) {
      return TRUE;
    }
  }
  return FALSE;
}

// Prepends an entry unless skipping duplicates leaves it out.
static void HostDeviceInfoAdd(HostDeviceInfo **list, const char *name, uint32 number, Bool isSCSI,
                              Bool skipDuplicates, Bool withPath) {
  // Compares the minor number alone, within the list being built. The first name found for a
  // number wins, which makes the order of the probed names matter.
  if (skipDuplicates && HostDeviceInfoHasNumber(*list, number)) {
    return;
  }
  *list = HostDeviceInfo_New(name, *list);
  (*list)->number = number;
  (*list)->isSCSI = isSCSI;
  if (withPath) {
    (*list)->path = Util_SafeStrdup(name);
  }
}

// Probes each name with the check, in order.
static void HostDeviceInfoProbeNames(const std::vector<std::string> &names,
                                     const HostDeviceInfoCheck &check, Bool isSCSI,
                                     Bool skipDuplicates, Bool withPath, HostDeviceInfo **list) {
  // Entries are prepended, so the list comes out last name first and the callers reverse it.
  for (const std::string &name : names) {
    uint32 minor;
    if (HostDeviceInfoCheckDevice(name.c_str(), check, &minor)) {
      HostDeviceInfoAdd(list, name.c_str(), minor, isSCSI, skipDuplicates, withPath);
    }
  }
}

// Both ends are included: "/dev/fd" with 0 and 6 gives the seven names fd0 to fd6.
static std::vector<std::string> HostDeviceInfoNumbered(const char *prefix, int first, int last) {
  std::vector<std::string> names;
  for (int n = first; n <= last; n++) {
    names.push_back(prefix + std::to_string(n));
  }
  return names;
}

// The entries of a folder, in the folder's order; empty when it cannot be read.
static std::vector<std::string> HostDeviceInfoList(const char *dir) {
  std::vector<std::string> out;
  char **names = NULL;
  int n = HostDeviceNode_ListDirectory(dir, &names);
  // A negative count skips the loop, and freeing the NULL array does nothing. Otherwise each name
  // is copied before it is freed, and the array goes last.
  for (int i = 0; i < n; i++) {
    out.push_back(names[i]);
    free(names[i]);
  }
  free(names);
  return out;
}

static Bool HostDeviceInfoStartsWith(const std::string &s, const char *prefix) {
  // A string shorter than the prefix compares unequal, so "h" does not start with "hd", while "sg"
  // does start with "sg".
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// The /proc/ide drives whose media text holds the word, as "/dev/hdX".
static std::vector<std::string> HostDeviceInfoIDEDrives(const std::vector<std::string> &entries,
                                                        const char *media) {
  std::vector<std::string> drives;
  for (const std::string &e : entries) {
    if (!HostDeviceInfoStartsWith(e, "hd")) {
      continue;
    }
    char text[256];
    std::string file = "/proc/ide/" + e + "/media";
    // One byte is held back for the terminator written below, as at most 255 bytes are read.
    ssize_t n = HostDeviceNode_ReadFile(file.c_str(), text, sizeof text - 1);
    // A drive whose media file can't be read is passed over without ending the search.
    if (n < 0) {
      continue;
    }
    text[n] = '\0';
    // A substring search, so a line end after the word does no harm.
    if (strstr(text, media) != NULL) {
      drives.push_back("/dev/" + e);
    }
  }
  return drives;
}

// Adds "/dev/cdrom" to the IDE or the SCSI list when its major says it belongs there.
static void HostDeviceInfoCheckDevCDROM(Bool scsi, Bool skipDuplicates, HostDeviceInfo **list) {
  struct stat st;
  if (HostDeviceNode_Stat(HOSTDEVICEINFO_DEV_CDROM, &st) != 0) {
    Warning("HostDeviceInfoCheckDevCDROM: can't stat /dev/cdrom: %s\n", LastErrnoString());
    return;
  }
  unsigned major = HostDeviceNode_Major(st.st_rdev);
  Bool isDevice = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
  // The major means something only for a device node, hence the type test before either lookup.
  Bool ide = isDevice && HostDeviceInfoIsIDEMajor(major);
  Bool scsiMajor = isDevice && (HostDeviceInfoIsSCSIDiskMajor(major) || major == 11);
  if (!ide && !scsiMajor) {
    Log("HostDeviceInfoCheckDevCDROM: unable to determine type of device /dev/cdrom\n");
    return;
  }
  // Exactly one of ide and scsiMajor is true here, so FALSE on both sides means an IDE device
  // wanted by the IDE search.
  if (scsi == scsiMajor) {
    HostDeviceInfoAdd(list, HOSTDEVICEINFO_DEV_CDROM, HostDeviceNode_Minor(st.st_rdev), scsi,
                      skipDuplicates, FALSE);
  }
}

static Bool HostDeviceInfoFindHostIDECDROMs(Bool skipDuplicates, HostDeviceInfo **list) {
  std::vector<std::string> entries = HostDeviceInfoList("/proc/ide");
  if (entries.empty()) {
    Log("HostDeviceInfoFindHostIDECDROMs: /proc/ide could not be explored. Unable to enumerate "
        "host IDE cdroms.\n");
    *list = NULL;
    return FALSE;
  }
  HostDeviceInfo *found = NULL;
  for (const std::string &dev : HostDeviceInfoIDEDrives(entries, "cdrom")) {
    struct stat st;
    // The media text has already settled what the drive is, so the node is not opened; stat only
    // supplies the minor, and a drive without a node is dropped.
    if (HostDeviceNode_Stat(dev.c_str(), &st) == 0) {
      HostDeviceInfoAdd(&found, dev.c_str(), HostDeviceNode_Minor(st.st_rdev), FALSE,
                        skipDuplicates, FALSE);
    }
  }
  // Added before the reversal, so it ends up last. When duplicates are skipped, it is left out if
  // a listed drive has the same minor.
  HostDeviceInfoCheckDevCDROM(FALSE, skipDuplicates, &found);
  HostDeviceInfo_ReverseList(found, list);
  return TRUE;
}

static void HostDeviceInfoFindHostSCSICDROMs(Bool skipDuplicates, HostDeviceInfo **list) {
  std::vector<std::string> names;
  // Pairs the two names of each drive, scd first. If scd0 and sr0 both have minor 0, skipping
  // duplicates keeps /dev/scd0.
  for (int n = 0; n <= 15; n++) {
    names.push_back("/dev/scd" + std::to_string(n));
    names.push_back("/dev/sr" + std::to_string(n));
  }
  HostDeviceInfo *found = NULL;
  HostDeviceInfoProbeNames(names, hostDeviceInfoSCSICDROMCheck, TRUE, skipDuplicates, FALSE,
                           &found);
  HostDeviceInfoCheckDevCDROM(TRUE, skipDuplicates, &found);
  HostDeviceInfo_ReverseList(found, list);
}

// The back end's copy of the kind, when HAL runs and serves it.
static Bool HostDeviceInfoFromHal(int kind, HostDeviceInfo **list) {
  // On FALSE the list is left untouched and the caller must probe.
  if (!hostDeviceInfoHalRunning || !HostDeviceHal_ServesKind(kind)) {
    return FALSE;
  }
  *list = HostDeviceHal_CopyList(kind);
  return TRUE;
}

Bool HostDeviceInfo_FindHostCDROMs(Bool skipDuplicates, HostDeviceInfo **list) {
  if (HostDeviceInfoFromHal(HOSTDEVICE_KIND_CDROM, list)) {
    return TRUE;
  }
  HostDeviceInfo *ide = NULL;
  HostDeviceInfo *scsi = NULL;
  // The result can be ignored because a failed search sets ide to NULL, and the SCSI drives are
  // then returned alone.
  HostDeviceInfoFindHostIDECDROMs(skipDuplicates, &ide);
  HostDeviceInfoFindHostSCSICDROMs(skipDuplicates, &scsi);
  *list = HostDeviceInfo_AppendList(ide, scsi);
  return TRUE;
}

Bool HostDeviceInfo_FindHostHardDisks(Bool skipDuplicates, HostDeviceInfo **list) {
  if (HostDeviceInfoFromHal(HOSTDEVICE_KIND_HARD_DISK, list)) {
    return TRUE;
  }
  // Every SCSI disk name, sda to sdz.
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'z'; c++) {
    names.push_back(std::string("/dev/sd") + c);
  }
  HostDeviceInfo *scsi = NULL;
  HostDeviceInfoProbeNames(names, hostDeviceInfoSCSIDiskCheck, TRUE, skipDuplicates, TRUE, &scsi);
  HostDeviceInfo_ReverseList(scsi, &scsi);

  HostDeviceInfo *ide = NULL;
  for (const std::string &dev : HostDeviceInfoIDEDrives(HostDeviceInfoList("/proc/ide"), "disk")) {
    // No minor is read for these, so all carry 0; skipping duplicates here would keep just the
    // first disk.
    HostDeviceInfoAdd(&ide, dev.c_str(), 0, FALSE, FALSE, TRUE);
  }
  HostDeviceInfo_ReverseList(ide, &ide);
  *list = HostDeviceInfo_AppendList(ide, scsi);
  return TRUE;
}

// Shared end of the plain searches: probes, then restores the order of the names. Finding nothing
// still gives TRUE, with a NULL list.
static Bool HostDeviceInfoProbe(const std::vector<std::string> &names,
                                const HostDeviceInfoCheck &check, Bool isSCSI, Bool skipDuplicates,
                                HostDeviceInfo **list) {
  HostDeviceInfo *found = NULL;
  HostDeviceInfoProbeNames(names, check, isSCSI, skipDuplicates, FALSE, &found);
  HostDeviceInfo_ReverseList(found, list);
  return TRUE;
}

Bool HostDeviceInfo_FindHostFloppies(Bool skipDuplicates, HostDeviceInfo **list) {
  if (HostDeviceInfoFromHal(HOSTDEVICE_KIND_FLOPPY, list)) {
    return TRUE;
  }
  return HostDeviceInfoProbe(HostDeviceInfoNumbered("/dev/fd", 0, 6), hostDeviceInfoFloppyCheck,
                             FALSE, skipDuplicates, list);
}

Bool HostDeviceInfo_FindHostSerialPorts(Bool skipDuplicates, HostDeviceInfo **list) {
  return HostDeviceInfoProbe(HostDeviceInfoNumbered("/dev/ttyS", 0, 7), hostDeviceInfoSerialCheck,
                             FALSE, skipDuplicates, list);
}

Bool HostDeviceInfo_FindHostParallelPorts(Bool, HostDeviceInfo **list) {
  std::vector<std::string> entries = HostDeviceInfoList("/proc/sys/dev/parport");
  if (entries.empty()) {
    Log("HostDeviceInfo_FindHostParallelPorts: /proc/sys/dev/parport could not be explored. "
        "Unable to enumerate host parallel ports.\n");
    *list = NULL;
    return FALSE;
  }
  std::vector<std::string> names;
  for (const std::string &e : entries) {
    if (HostDeviceInfoStartsWith(e, "parport")) {
      names.push_back("/dev/" + e);
    }
  }
  // Duplicates are never skipped, whatever the caller asks, which is why the parameter has no
  // name.
  return HostDeviceInfoProbe(names, hostDeviceInfoParallelCheck, FALSE, FALSE, list);
}

Bool HostDeviceInfo_FindHostSoundDevices(Bool skipDuplicates, HostDeviceInfo **list) {
  std::vector<std::string> names = HostDeviceInfoNumbered("/dev/dsp", 0, 3);
  // Put in front so that /dev/dsp is the name kept when a numbered node has the same minor.
  names.insert(names.begin(), "/dev/dsp");
  return HostDeviceInfoProbe(names, hostDeviceInfoSoundCheck, FALSE, skipDuplicates, list);
}

Bool HostDeviceInfo_FindHostGenericSCSI(Bool skipDuplicates, HostDeviceInfo **list) {
  if (HostDeviceInfoFromHal(HOSTDEVICE_KIND_GENERIC_SCSI, list)) {
    return TRUE;
  }
  std::vector<std::string> names;
  for (const std::string &e : HostDeviceInfoList("/dev")) {
    if (HostDeviceInfoStartsWith(e, "sg")) {
      names.push_back("/dev/" + e);
    }
  }
  // The folder's order is arbitrary, so the names are sorted as text: sg10 comes before sg2.
  std::sort(names.begin(), names.end());
  return HostDeviceInfoProbe(names, hostDeviceInfoGenericSCSICheck, TRUE, skipDuplicates, list);
}

// A device name can come from any client of the configuration database, so the
// CD-ROM request goes only to a block device: another driver might read the same
// request number as something else entirely.
Bool CDROM_RawVerify(const char *deviceName) {
  const char *path = strcasecmp(deviceName, HOSTDEVICEINFO_AUTO_DETECT) == 0
                         ? HOSTDEVICEINFO_DEV_CDROM
                         : deviceName;
  int fd = HostDeviceNode_Open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    Warning("CDROM_RawVerify: could not open device '%s': %s.\n", deviceName, LastErrnoString());
    return FALSE;
  }
  struct stat st;
  // A failed fstat or another node type skips the request but still reaches the close below.
  Bool ok = HostDeviceNode_Fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  if (ok) {
    int bufferSize = 0;
    ok = HostDeviceNode_Ioctl(fd, CDROMAUDIOBUFSIZ, &bufferSize) != -1;
  }
  HostDeviceNode_Close(fd);
  return ok;
}
