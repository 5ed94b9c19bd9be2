// The storage devices of a VM configuration value: the four IDE slots
// "ide%d:%d" and the 64 SCSI slots "scsi%d:%d", each a disk, a CD-ROM or (SCSI
// only) a generic SCSI device, by the slot's ".deviceType" word.
//
// Disks and CD-ROMs are numbered across both buses, SCSI first: the counters
// of one read go on from the SCSI reader to the IDE reader. The SCSI writer also
// completes the presence of each controller: a controller holding a present
// device is present.
//
// The slot's ".key" text lands in "subclass/disk/key"; it is never logged here.
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

namespace {

// The read in VmdbVmCfgReadDiskNodes and the write in VmdbVmCfgWriteDiskKeys share this table, so
// a mode added here takes effect in both directions. The all-NULL row has to stay last.
const VmdbVmCfgEnumMap kDiskModeMap[] = {
    {"persistent", "persistent"},
    {"nonpersistent", "nonpersistent"},
    {"undoable", "undoable"},
    {"append", "append"},
    {"independent-persistent", "independent-persistent"},
    {"independent-nonpersistent", "independent-nonpersistent"},
    {NULL, "persistent"},
    {NULL, NULL},
};

// The device words of a SCSI disk on a host device, as the tree spells them.
const char *const kScsiDeviceDiskWords[] = {"rawDisk", "scsi-passthru-rdm", "scsi-nonpassthru-rdm"};

// The reader's verdict on a slot. It picks the numbering, the name and the nodes to fill. The
// writer does not use it: it goes by the "subclass" and "hostif" words in the tree instead.
typedef enum VmdbVmCfgSlotKind {
  VMDBVMCFG_SLOT_DISK_FILE,
  VMDBVMCFG_SLOT_DISK_FLAT,
  VMDBVMCFG_SLOT_DISK_DEVICE,
  VMDBVMCFG_SLOT_CDROM_IMAGE,
  VMDBVMCFG_SLOT_CDROM_RAW,
  VMDBVMCFG_SLOT_CDROM_DEVICE,
  VMDBVMCFG_SLOT_GENERIC,
} VmdbVmCfgSlotKind;

// One bus: its key and element formats and its class word.
struct VmdbVmCfgBus {
  // Decides how the device words are classified, whether a generic device is possible and whether
  // a host disk carries its own type node.
  Bool scsi;
  // Filled with controller and unit, so controller 0, unit 3 gives "scsi0:3", the prefix of the
  // slot's keys in the file.
  const char *keyFormat;
  const char *elementFormat;
  // Used as a path component too: "class/scsiDev/..." holds the nodes of a SCSI device.
  const char *cls;
  const char *cdromWord;   // what a CD-ROM on a host device writes
  const char *oldDiskWord; // a disk file below version 8 that is not flat
};

// The initializers go by position and must follow the field order of VmdbVmCfgBus. Both words at
// the end must classify back to the same kind on this bus, or a written slot would be read as
// something else.
const VmdbVmCfgBus kIdeBus = {FALSE,    "ide%d:%d",    "dev/#_ideDev%d:%d/",
                              "ideDev", "atapi-cdrom", "ata-hardDisk"};
const VmdbVmCfgBus kScsiBus = {TRUE,      "scsi%d:%d",  "dev/#_scsiDev%d:%d/",
                               "scsiDev", "scsi-cdrom", "scsi-hardDisk"};

} // namespace

// What the slot holds by its device type word (any case).
static VmdbVmCfgSlotKind VmdbVmCfgClassifySlot(const std::string &type, Bool scsi) {
  // Expects a word even for a slot without ".deviceType": VmdbVmCfgReadSlot supplies "disk" then,
  // which ends here as a disk file.
  const char *t = type.c_str();
  if (strcasecmp(t, "disk") == 0) {
    return VMDBVMCFG_SLOT_DISK_FILE;
  }
  // A hard disk word counts on its own bus. "ata-hardDisk" in an IDE slot is a disk file, but in a
  // SCSI slot it is handled like an unknown word and becomes a CD-ROM on a host device.
  if (strcasecmp(t, "ata-hardDisk") == 0) {
    return scsi ? VMDBVMCFG_SLOT_CDROM_DEVICE : VMDBVMCFG_SLOT_DISK_FILE;
  }
  if (strcasecmp(t, "scsi-hardDisk") == 0) {
    return scsi ? VMDBVMCFG_SLOT_DISK_FILE : VMDBVMCFG_SLOT_CDROM_DEVICE;
  }
  // The one word that marks a flat disk; it sets "hostif/file/flat" later on.
  if (strcasecmp(t, "plainDisk") == 0) {
    return VMDBVMCFG_SLOT_DISK_FLAT;
  }
  if (strcasecmp(t, "rawDisk") == 0) {
    return VMDBVMCFG_SLOT_DISK_DEVICE;
  }
  // The raw device mapping words mean a disk on SCSI alone, while "rawDisk" above is accepted on
  // both buses.
  if (strcasecmp(t, "scsi-passthru-rdm") == 0 || strcasecmp(t, "scsi-nonpassthru-rdm") == 0) {
    return scsi ? VMDBVMCFG_SLOT_DISK_DEVICE : VMDBVMCFG_SLOT_CDROM_DEVICE;
  }
  // On IDE this must not give the generic kind: VmdbVmCfgReadIde passes no counter for generic
  // devices, and VmdbVmCfgReadSlot would increment through NULL.
  if (strcasecmp(t, "scsi-passthru") == 0) {
    return scsi ? VMDBVMCFG_SLOT_GENERIC : VMDBVMCFG_SLOT_CDROM_DEVICE;
  }
  if (strcasecmp(t, "cdrom-image") == 0) {
    return VMDBVMCFG_SLOT_CDROM_IMAGE;
  }
  if (strcasecmp(t, "cdrom-raw") == 0) {
    return VMDBVMCFG_SLOT_CDROM_RAW;
  }
  // Catches "atapi-cdrom" and "scsi-cdrom" as well as each word not known above, so a misspelled
  // disk type turns up as a CD-ROM.
  return VMDBVMCFG_SLOT_CDROM_DEVICE;
}

// VmdbVmCfgReadSlot asks this twice, for the numbering and for the nodes, so a new disk kind has
// to be added here for both to agree.
static Bool VmdbVmCfgSlotIsDisk(VmdbVmCfgSlotKind kind) {
  return kind == VMDBVMCFG_SLOT_DISK_FILE || kind == VMDBVMCFG_SLOT_DISK_FLAT ||
         kind == VMDBVMCFG_SLOT_DISK_DEVICE;
}

// The tree's spelling of a SCSI host disk's device word.
static const char *VmdbVmCfgScsiDeviceWord(const std::string &type) {
  // Returns the table's spelling, not the file's: "SCSI-Passthru-RDM" becomes "scsi-passthru-rdm".
  // VmdbVmCfgWriteDiskKeys compares the stored word with case, so the file's own spelling would
  // miss its special case there.
  for (const char *word : kScsiDeviceDiskWords) {
    if (strcasecmp(type.c_str(), word) == 0) {
      return word;
    }
  }
  return kScsiDeviceDiskWords[0];
}

// Below the element: the class nodes of a disk.
static VmdbResult VmdbVmCfgReadDiskNodes(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                         const VmdbVmCfgBus &bus, const std::string &p,
                                         const std::string &type, VmdbVmCfgSlotKind kind) {
  // Relative to the device's element, which has to be the current path, for example
  // "class/ideDev/subclass/disk/". Each step below runs while the result is not negative, so the
  // first failure ends the chain and is returned.
  std::string sub = std::string("class/") + bus.cls + "/subclass/disk/";
  VmdbResult ret = VmdbVmCfgSetString(ctx, (std::string("class/") + bus.cls + "/subclass").c_str(),
                                      "disk");
  if (ret >= 0) {
    ret = VmdbVmCfgReadString(ctx, (sub + "file").c_str(), ops, (p + ".fileName").c_str(), NULL);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadBool(ctx, (sub + "writethru").c_str(), ops, (p + ".writeThrough").c_str(),
                            FALSE);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadString(ctx, (sub + "key").c_str(), ops, (p + ".key").c_str(), NULL);
  }
  if (ret >= 0 && kind == VMDBVMCFG_SLOT_DISK_DEVICE) {
    ret = VmdbVmCfgSetString(ctx, (sub + "hostif").c_str(), "device");
    // An IDE host disk gets no type node, as the writer uses "rawDisk" for it without looking in
    // the tree.
    if (ret >= 0 && bus.scsi) {
      ret = VmdbVmCfgSetString(ctx, (sub + "hostif/device/type").c_str(),
                               VmdbVmCfgScsiDeviceWord(type));
    }
  } else if (ret >= 0) {
    ret = VmdbVmCfgSetString(ctx, (sub + "hostif").c_str(), "file");
    if (ret >= 0) {
      // TRUE for "plainDisk" and FALSE for the other file words. It is set in both cases, so the
      // node does not depend on an earlier value.
      ret = VmdbVmCfgSetBool(ctx, (sub + "hostif/file/flat").c_str(),
                             kind == VMDBVMCFG_SLOT_DISK_FLAT);
    }
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadEnum(ctx, (sub + "mode").c_str(), ops, (p + ".mode").c_str(), "persistent",
                            kDiskModeMap);
  }
  return ret;
}

// Below the element: the class nodes of a CD-ROM.
static VmdbResult VmdbVmCfgReadCdromNodes(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                          const VmdbVmCfgBus &bus, const std::string &p,
                                          VmdbVmCfgSlotKind kind) {
  std::string sub = std::string("class/") + bus.cls + "/subclass/cdrom/";
  Bool nameMissing = FALSE;
  // Read ahead of the branches for the autodetection test at the end; the name itself goes into
  // the tree by its own read.
  std::string fileName = VmdbVmCfgDictText(ops, p + ".fileName", NULL, &nameMissing);
  VmdbResult ret = VmdbVmCfgSetString(ctx, (std::string("class/") + bus.cls + "/subclass").c_str(),
                                      "cdrom");
  if (ret >= 0 && kind == VMDBVMCFG_SLOT_CDROM_IMAGE) {
    ret = VmdbVmCfgSetString(ctx, (sub + "hostif").c_str(), "image");
    // An image has just a path, so it leaves here and the host device nodes below are not filled.
    return ret < 0 ? ret
                   : VmdbVmCfgReadString(ctx, (sub + "hostif/image/filePath").c_str(), ops,
                                         (p + ".fileName").c_str(), NULL);
  }
  std::string dev = sub + "hostif/device/";
  if (ret >= 0) {
    ret = VmdbVmCfgSetString(ctx, (sub + "hostif").c_str(), "device");
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadString(ctx, (dev + "hostdev").c_str(), ops, (p + ".fileName").c_str(), NULL);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgSetBool(ctx, (dev + "raw").c_str(), kind == VMDBVMCFG_SLOT_CDROM_RAW);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadBool(ctx, (dev + "exclusive").c_str(), ops, (p + ".exclusive").c_str(),
                            FALSE);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgReadBool(ctx, (dev + "clientDevice").c_str(), ops, (p + ".clientDevice").c_str(),
                            FALSE);
  }
  if (ret >= 0) {
    // The file's flag is the starting value, and the IDE rule can raise it but not lower it. With
    // ide1:0.fileName = "Auto Detect" and autodetect FALSE the node becomes TRUE, while the same
    // keys on scsi0:1 leave it FALSE.
    Bool autodetect = ops->getBool(ops->dict, FALSE, "%s.autodetect", p.c_str());
    // An IDE drive without a host device named looks for one.
    if (!bus.scsi && (nameMissing || strcasecmp(fileName.c_str(), "auto detect") == 0)) {
      autodetect = TRUE;
    }
    ret = VmdbVmCfgSetBool(ctx, (dev + "autodetect").c_str(), autodetect);
  }
  return ret;
}

// One slot into its element, when the file has a device there.
static VmdbResult VmdbVmCfgReadSlot(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                    VmdbVmCfgDeviceSet *set, const VmdbVmCfgBus &bus, int32 c,
                                    int32 d, int32 *disks, int32 *cdroms, int32 *generics) {
  std::string p = VmdbVmCfgFormat(bus.keyFormat, c, d);
  // An absent slot uses up no number: with disks at scsi0:0 and scsi0:5 alone, the second is still
  // "Hard Disk 2".
  if (!ops->getBool(ops->dict, FALSE, "%s.present", p.c_str())) {
    return VMDB_S_OK;
  }
  std::string type = VmdbVmCfgDictText(ops, p + ".deviceType", "disk");
  VmdbVmCfgSlotKind kind = VmdbVmCfgClassifySlot(type, bus.scsi);
  // Filled by position, so the order must match the declaration of VmdbVmCfgDeviceEntry. The
  // branches below replace the index and the name, and disks also clear the removable flag.
  VmdbVmCfgDeviceEntry entry = {VmdbVmCfgFormat(bus.elementFormat, c, d), 0, "", p, bus.cls, TRUE};
  if (VmdbVmCfgSlotIsDisk(kind)) {
    // The index takes the counter before the increment and the name takes it after, so these two
    // lines must keep their order. With *disks at 0 the index is 20001, the name "Hard Disk 1",
    // and the counter ends at 1.
    entry.ix = 20001 + *disks;
    entry.name = VmdbVmCfgFormat("Hard Disk %d", ++*disks);
    entry.removable = FALSE;
  } else if (kind == VMDBVMCFG_SLOT_GENERIC) {
    // Incremented first, so the first generic device gets 100001. Unlike disks and CD-ROMs they
    // all share one name.
    entry.ix = 100000 + ++*generics;
    entry.name = "Generic SCSI";
  } else {
    // Counted apart from the disks: the first CD-ROM is 30001 and "CD-ROM 1" however many disks
    // came before. With counters starting at 0, the 68 slots of both buses cannot carry the disk
    // indexes from 20001 up to this range.
    entry.ix = 30001 + *cdroms;
    entry.name = VmdbVmCfgFormat("CD-ROM %d", ++*cdroms);
  }
  std::string classNode = std::string("class/") + bus.cls + "/";
  // The callback captures the locals by reference, so it has to run before this function returns
  // and must not be stored.
  return VmdbVmCfgReadDevice(ctx, ops, set, entry, [&] {
    // The slot's address within its bus, not the running index in entry.ix. For scsi1:4 this
    // stores ctlrIx 1 and ix 4, the same pair by which the writer asks for the device.
    VmdbResult ret = VmdbVmCfgSetInt(ctx, (classNode + "ctlrIx").c_str(), c);
    if (ret >= 0) {
      ret = VmdbVmCfgSetInt(ctx, (classNode + "ix").c_str(), d);
    }
    if (ret < 0) {
      return ret;
    }
    if (VmdbVmCfgSlotIsDisk(kind)) {
      return VmdbVmCfgReadDiskNodes(ctx, ops, bus, p, type, kind);
    }
    if (kind == VMDBVMCFG_SLOT_GENERIC) {
      ret = VmdbVmCfgSetString(ctx, (classNode + "subclass").c_str(), "passthru");
      return ret < 0 ? ret
                     : VmdbVmCfgReadString(ctx, (classNode + "subclass/passthru/hostdev").c_str(),
                                           ops, (p + ".fileName").c_str(), NULL);
    }
    return VmdbVmCfgReadCdromNodes(ctx, ops, bus, p, kind);
  });
}

// Both counters are read and advanced. If this leaves *disks at 2, the first IDE disk read with
// the same counter becomes "Hard Disk 3" with index 20003.
VmdbResult VmdbVmCfgReadScsi(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, int32 *disks, int32 *cdroms,
                             VmdbVmCfgDeviceSet *set) {
  VmdbResult ret = VMDB_S_OK;
  // Local because generic devices exist on this bus alone; no later reader has to go on from the
  // count.
  int32 generics = 0;
  // Both loop conditions test the result, so a failing slot ends the whole scan and its code
  // reaches the log call.
  for (int32 c = 0; ret >= 0 && c < 4; c++) {
    for (int32 t = 0; ret >= 0 && t < 16; t++) {
      ret = VmdbVmCfgReadSlot(ctx, ops, set, kScsiBus, c, t, disks, cdroms, &generics);
    }
  }
  return VmdbVmCfgLogFailure("VmdbVmCfgReadScsi", ret);
}

VmdbResult VmdbVmCfgReadIde(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, int32 *disks, int32 *cdroms,
                            VmdbVmCfgDeviceSet *set) {
  VmdbResult ret = VMDB_S_OK;
  for (int32 c = 0; ret >= 0 && c < 2; c++) {
    for (int32 d = 0; ret >= 0 && d < 2; d++) {
      // NULL is enough for the generic counter, since VmdbVmCfgClassifySlot does not give that
      // kind for an IDE slot.
      ret = VmdbVmCfgReadSlot(ctx, ops, set, kIdeBus, c, d, disks, cdroms, NULL);
    }
  }
  return VmdbVmCfgLogFailure("VmdbVmCfgReadIde", ret);
}

/*
 * Writing
 */

// At the element: a disk's keys. One without a host interface has no device
// type to write, so only its presence is written; so for a CD-ROM.
static VmdbResult VmdbVmCfgWriteDiskKeys(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                         const VmdbVmCfgBus &bus, const std::string &p,
                                         uint32 cfgVersion, Bool *changed) {
  std::string sub = std::string("class/") + bus.cls + "/subclass/disk/";
  std::string hostif;
  VmdbResult ret = VmdbVmCfgGetWord(ctx, (sub + "hostif").c_str(), &hostif);
  // Also returns a non-negative status when the word is neither of the two, so an incomplete disk
  // does not make the whole write fail.
  if (ret < 0 || (hostif != "device" && hostif != "file")) {
    return ret;
  }
  ret = VmdbVmCfgWriteString(ctx, (sub + "file").c_str(), ops, (p + ".fileName").c_str(), NULL,
                             changed);
  if (ret >= 0) {
    ret = VmdbVmCfgWriteBool(ctx, (sub + "writethru").c_str(), ops, (p + ".writeThrough").c_str(),
                             FALSE, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteString(ctx, (sub + "key").c_str(), ops, (p + ".key").c_str(), NULL,
                               changed);
  }
  std::string type;
  if (ret >= 0 && hostif == "device") {
    // A SCSI disk takes its word from the tree, as stored by the reader; on IDE "rawDisk" is the
    // one word that reads back as a host disk.
    if (bus.scsi) {
      ret = VmdbVmCfgGetWord(ctx, (sub + "hostif/device/type").c_str(), &type);
    } else {
      type = "rawDisk";
    }
  } else if (ret >= 0) {
    Bool flat = FALSE;
    ret = Vmdb_GetBool(ctx, (sub + "hostif/file/flat").c_str(), &flat);
    // From version 8 the word is "disk", whatever the flat flag says. Below that a flat disk gives
    // "plainDisk" and another one "ata-hardDisk" or "scsi-hardDisk" by bus.
    type = cfgVersion >= 8 ? "disk" : flat ? "plainDisk" : bus.oldDiskWord;
  }
  if (ret < 0) {
    return ret;
  }
  // For this type the tree's mode is not consulted: the key is set to "persistent" even if the
  // mode node says "append".
  if (bus.scsi && type == "scsi-passthru-rdm") {
    VmdbVmCfgDictSetString(ops, (p + ".mode").c_str(), "persistent", "persistent", changed);
  } else {
    ret = VmdbVmCfgWriteEnum(ctx, (sub + "mode").c_str(), ops, (p + ".mode").c_str(), "persistent",
                             kDiskModeMap, changed);
  }
  if (ret >= 0) {
    // The third argument is the value a missing key stands for, and it must match the "disk"
    // default in VmdbVmCfgReadSlot. The word is set after the steps that can fail before it, so a
    // failed mode write leaves the old type in place.
    VmdbVmCfgDictSetString(ops, (p + ".deviceType").c_str(), "disk", type.c_str(), changed);
    ret = VmdbVmCfgWriteFixed(ctx);
  }
  return ret;
}

// At the element: a CD-ROM's keys.
static VmdbResult VmdbVmCfgWriteCdromKeys(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                          const VmdbVmCfgBus &bus, const std::string &p,
                                          Bool *changed) {
  std::string hostifNode = std::string("class/") + bus.cls + "/subclass/cdrom/hostif";
  std::string base = hostifNode + "/";
  std::string fileName = p + ".fileName";
  std::string hostif;
  std::string type;
  VmdbResult ret = VmdbVmCfgGetWord(ctx, hostifNode.c_str(), &hostif);
  if (ret < 0 || (hostif != "image" && hostif != "device")) {
    // No host interface chosen: no device type is made up for it.
    return ret;
  }
  if (hostif == "image") {
    type = "cdrom-image";
    ret = VmdbVmCfgWriteString(ctx, (base + "image/filePath").c_str(), ops, fileName.c_str(), NULL,
                               changed);
    // An image has no client device node. Without this, a TRUE left from a host device formerly in
    // the slot would stay in the file.
    VmdbVmCfgDictSetBool(ops, (p + ".clientDevice").c_str(), FALSE, FALSE, changed);
  } else {
    Bool raw = FALSE;
    Bool autodetect = FALSE;
    ret = Vmdb_GetBool(ctx, (base + "device/raw").c_str(), &raw);
    // "atapi-cdrom" or "scsi-cdrom" when not raw. The reader knows neither by name; both reach the
    // host device kind through its final return.
    type = raw ? "cdrom-raw" : bus.cdromWord;
    if (ret >= 0) {
      ret = VmdbVmCfgWriteBool(ctx, (base + "device/exclusive").c_str(), ops,
                               (p + ".exclusive").c_str(), FALSE, changed);
    }
    if (ret >= 0) {
      ret = VmdbVmCfgWriteBool(ctx, (base + "device/clientDevice").c_str(), ops,
                               (p + ".clientDevice").c_str(), FALSE, changed);
    }
    if (ret >= 0) {
      // Fetched before the name is written, because it decides whether the host device node may
      // touch ".fileName" at all.
      ret = Vmdb_GetBool(ctx, (base + "device/autodetect").c_str(), &autodetect);
    }
    if (ret >= 0 && autodetect) {
      // The mark of autodetection replaces a named drive without counting as
      // a change.
      if (!ops->notSet(ops->dict, fileName.c_str())) {
        ops->setString(ops->dict, "auto detect", "%s", fileName.c_str());
      }
    } else if (ret >= 0) {
      // Reached with autodetection off, so a stored "auto detect" is replaced by the tree's host
      // device.
      ret = VmdbVmCfgWriteString(ctx, (base + "device/hostdev").c_str(), ops, fileName.c_str(),
                                 NULL, changed);
    }
    if (ret >= 0) {
      // Unlike the name above, this key is written with the changed flag, so switching
      // autodetection can still cause the file to be written.
      ret = VmdbVmCfgWriteBool(ctx, (base + "device/autodetect").c_str(), ops,
                               (p + ".autodetect").c_str(), FALSE, changed);
    }
  }
  if (ret >= 0) {
    VmdbVmCfgDictSetString(ops, (p + ".deviceType").c_str(), "disk", type.c_str(), changed);
    ret = VmdbVmCfgWriteRemovable(ctx, ops, p.c_str(), changed);
  }
  return ret;
}

// At the element: the keys of what the slot holds.
static VmdbResult VmdbVmCfgWriteSlotKeys(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                         const VmdbVmCfgBus &bus, const std::string &p,
                                         uint32 cfgVersion, Bool *changed) {
  std::string classNode = std::string("class/") + bus.cls + "/";
  std::string sub;
  VmdbResult ret = VmdbVmCfgGetWord(ctx, (classNode + "subclass").c_str(), &sub);
  if (ret < 0) {
    return ret;
  }
  if (sub == "disk") {
    return VmdbVmCfgWriteDiskKeys(ctx, ops, bus, p, cfgVersion, changed);
  }
  if (sub == "cdrom") {
    return VmdbVmCfgWriteCdromKeys(ctx, ops, bus, p, changed);
  }
  // An unknown subclass, or "passthru" on IDE, adds no keys and is no error; the slot's presence
  // is handled by VmdbVmCfgWriteSlot.
  if (sub != "passthru" || !bus.scsi) {
    return VMDB_S_OK;
  }
  VmdbVmCfgDictSetString(ops, (p + ".deviceType").c_str(), "disk", "scsi-passthru", changed);
  ret = VmdbVmCfgWriteString(ctx, (classNode + "subclass/passthru/hostdev").c_str(), ops,
                             (p + ".fileName").c_str(), NULL, changed);
  return ret < 0 ? ret : VmdbVmCfgWriteRemovable(ctx, ops, p.c_str(), changed);
}

// One slot back into the file; *present is raised when it holds a device.
static VmdbResult VmdbVmCfgWriteSlot(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                     const VmdbVmCfgBus &bus, int32 c, int32 d, uint32 cfgVersion,
                                     Bool *present, Bool *changed) {
  std::string p = VmdbVmCfgFormat(bus.keyFormat, c, d);
  // The callback does two jobs: it reports the device to the caller through *present and writes
  // the slot's keys. It captures by reference, so it must run during this call.
  return VmdbVmCfgWriteDevice(
      ctx, ops, bus.cls, c, d, (p + ".present").c_str(), FALSE, changed, [&] {
        *present = TRUE;
        return VmdbVmCfgWriteSlotKeys(ctx, ops, bus, p, cfgVersion, changed);
      });
}

VmdbResult VmdbVmCfgWriteScsi(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion,
                              Bool *changed) {
  for (int32 c = 0; c < 4; c++) {
    char element[VMDBVMCFG_DEVICE_PATH];
    // Starts as the controller's own flag and can then only be raised by its slots: a controller
    // marked absent with a disk at unit 3 still ends up present.
    Bool ctlrPresent = FALSE;
    VmdbResult ret = VmdbVmCfgFindDevice(ctx, "scsiCtlr", VMDBVMCFG_ANY_INDEX, c, element);
    // Tests for exactly VMDB_S_OK, because element is used as a path next. Another non-negative
    // result leaves the flag FALSE, and the slots are still visited.
    if (ret == VMDB_S_OK) {
      ret = Vmdb_GetBool(ctx, (std::string(element) + "present").c_str(), &ctlrPresent);
    }
    for (int32 t = 0; ret >= 0 && t < 16; t++) {
      ret = VmdbVmCfgWriteSlot(ctx, ops, kScsiBus, c, t, cfgVersion, &ctlrPresent, changed);
    }
    // Keys set so far stay in the dictionary. VmdbVmCfg_UpdateFile does not write a dictionary to
    // disk when the mapping returns a failure.
    if (ret < 0) {
      return ret;
    }
    // A controller that becomes present only by its devices takes the first
    // controller's emulation.
    std::string key = VmdbVmCfgFormat("scsi%d", c);
    // A separate flag, since *changed may already be TRUE from a slot and could not tell whether
    // this one key was altered.
    Bool added = FALSE;
    // Has to follow the slot loop, when ctlrPresent has its final value.
    VmdbVmCfgDictSetBool(ops, (key + ".present").c_str(), FALSE, ctlrPresent, &added);
    if (added) {
      *changed = TRUE;
      // The key may also have changed from present to absent, and then no emulation is written.
      if (ctlrPresent) {
        // If controller 2 gains its first disk and scsi0.virtualDev is "lsilogic",
        // scsi2.virtualDev becomes "lsilogic"; without a scsi0 entry it is "buslogic". Controller
        // 0 is handled first and just gets its own value back.
        std::string first = VmdbVmCfgDictText(ops, "scsi0.virtualDev", "buslogic");
        VmdbVmCfgDictSetString(ops, (key + ".virtualDev").c_str(), "buslogic", first.c_str(),
                               changed);
      }
    }
  }
  return VMDB_S_OK;
}

VmdbResult VmdbVmCfgWriteIde(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, uint32 cfgVersion,
                             Bool *changed) {
  for (int32 c = 0; c < 2; c++) {
    for (int32 d = 0; d < 2; d++) {
      // VmdbVmCfgWriteSlot needs a place to report a device, but no IDE controller key is derived
      // from it, so the value is dropped after each slot.
      Bool present = FALSE;
      VmdbResult ret = VmdbVmCfgWriteSlot(ctx, ops, kIdeBus, c, d, cfgVersion, &present, changed);
      if (ret < 0) {
        return ret;
      }
    }
  }
  return VMDB_S_OK;
}
