// Host devices: the CD-ROM and floppy drives, sound devices, serial and
// parallel ports, hard disks and generic SCSI devices that the discovery finds,
// published as elements of "dev/#" below the local host node, where the VM
// settings and the autodetect resolution find them. The whole set is published
// once at start; afterwards the discovery's hot-plug notices add and remove
// single devices. Sound devices and parallel ports are published once only.
//
// What must stay true:
// - A class published in a transaction of its own is there whole or not at all.
// - Every hot-plug callback frees the list it is given, on every path.
// - A removal unsets the first matching element only; no match changes nothing.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"
#include "lib/vmhostsvcs/vmhsInt.h"

namespace {

// What one class publishes for each entry of its list.
struct VmhsHostDevClass {
  const char *routine;  // the publishing routine's name, for its warning
  const char *cls;      // "class", or NULL: "scsiDev" or "ideDev" by the entry's SCSI flag
  const char *subclass; // NULL: none
  bool usePath;         // "path" is the entry's path when it has one
  bool ownTransaction;  // the list is published whole or not at all
};

const VmhsHostDevClass kCDROMs = {"VmhsHostDevAddCDROMs", nullptr, "cdrom", false, true};
const VmhsHostDevClass kFloppies = {"VmhsHostDevAddFloppies", "floppy", nullptr, false, true};
const VmhsHostDevClass kSound = {"VmhsHostDevPopulateSound", "audio", nullptr, false, false};
const VmhsHostDevClass kSerial = {"VmhsHostDevAddSerialPorts", "serial", nullptr, false, true};
const VmhsHostDevClass kParallel = {"VmhsHostDevPopulateParallelPort", "parallel", nullptr, false,
                                    false};
const VmhsHostDevClass kDisks = {"VmhsHostDevAddDisks", nullptr, "disk", true, true};
const VmhsHostDevClass kSCSIs = {"VmhsHostDevAddSCSIs", "scsiDev", "generic", false, true};

// The hot-plug context: the host services' database context and the host node.
struct VmhsHostDevHotPlug {
  VmdbCtx *ctx;
  std::string hostPath;
};

const char *VmhsHostDevClassOf(const VmhsHostDevClass &c, const HostDeviceInfo *entry) {
  return c.cls != nullptr ? c.cls : HostDeviceInfo_IsSCSI(entry) ? "scsiDev" : "ideDev";
}

VmdbResult VmhsHostDevAddEntry(VmdbCtx *ctx, const std::string &hostPath, const VmhsHostDevClass &c,
                               const HostDeviceInfo *entry) {
  char rel[VMDB_MAX_PATH], elem[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, hostPath.c_str());
  if (ret >= 0) {
    ret = Vmdb_NewArrayIndex(ctx, "dev/#", rel);
  }
  if (ret >= 0) {
    ret = Vmdb_GetAbsPath(ctx, rel, elem);
  }
  if (ret < 0) {
    return ret;
  }
  std::string at = elem;
  const char *name = HostDeviceInfo_GetName(entry);
  const char *path = c.usePath && HostDeviceInfo_GetPath(entry) != nullptr
                         ? HostDeviceInfo_GetPath(entry)
                         : name;
  const char *cls = VmhsHostDevClassOf(c, entry);
  ret = Vmdb_Set(ctx, (at + "name/").c_str(), name);
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (at + "path/").c_str(), path);
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (at + "class/").c_str(), cls);
  }
  if (ret >= 0 && c.subclass != nullptr) {
    ret = Vmdb_Set(ctx, (at + "class/" + cls + "/subclass/").c_str(), c.subclass);
  }
  return ret;
}

// Publishes the list, in its order, as the class says.
VmdbResult VmhsHostDevAddList(VmdbCtx *ctx, const std::string &hostPath, const VmhsHostDevClass &c,
                              const HostDeviceInfo *list) {
  VMHSSavedPath saved(ctx);
  VmdbResult ret = c.ownTransaction ? Vmdb_BeginTransaction(ctx) : VMDB_S_OK;
  if (ret < 0) {
    Warning("%s: %s\n", c.routine, Vmdb_GetErrorText(ret));
    return ret;
  }
  for (const HostDeviceInfo *e = list; ret >= 0 && e != nullptr; e = HostDeviceInfo_GetNext(e)) {
    ret = VmhsHostDevAddEntry(ctx, hostPath, c, e);
  }
  if (c.ownTransaction) {
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    if (ret >= 0 && end < 0) {
      ret = end;
    }
  }
  if (ret < 0) {
    Warning("%s: %s\n", c.routine, Vmdb_GetErrorText(ret));
  }
  return ret;
}

typedef Bool (*VmhsHostDevFindFn)(Bool skipDuplicates, HostDeviceInfo **list);

// One class at start: the discovery's whole list, duplicates and all.
VmdbResult VmhsHostDevPopulateClass(VmdbCtx *ctx, const std::string &hostPath, const char *routine,
                                    VmhsHostDevFindFn find, const VmhsHostDevClass &c) {
  HostDeviceInfo *list = nullptr;
  if (!find(FALSE, &list)) {
    HostDeviceInfo_FreeList(list);
    return VMDB_S_OK;
  }
  VmdbResult ret = VmhsHostDevAddList(ctx, hostPath, c, list);
  HostDeviceInfo_FreeList(list);
  if (ret < 0) {
    Warning("%s: %s\n", routine, Vmdb_GetErrorText(ret));
  }
  return ret;
}

// ---- Hot-plug callbacks

void VmhsHostDevOnAdd(void *context, HostDeviceInfo *list, const char *callback,
                      const VmhsHostDevClass &c) {
  VmhsHostDevHotPlug *hp = static_cast<VmhsHostDevHotPlug *>(context);
  VmdbResult ret = VmhsHostDevAddList(hp->ctx, hp->hostPath, c, list);
  if (ret < 0) {
    Warning("%s: %s\n", callback, Vmdb_GetErrorText(ret));
  }
  HostDeviceInfo_FreeList(list);
}

// The removed device's name is both the wanted name and the wanted path.
void VmhsHostDevOnRemove(void *context, HostDeviceInfo *list, const char *callback, const char *cls,
                         const char *subclass) {
  VmhsHostDevHotPlug *hp = static_cast<VmhsHostDevHotPlug *>(context);
  for (const HostDeviceInfo *e = list; e != nullptr; e = HostDeviceInfo_GetNext(e)) {
    const char *name = HostDeviceInfo_GetName(e);
    const char *c = cls != nullptr ? cls : HostDeviceInfo_IsSCSI(e) ? "scsiDev" : "ideDev";
    VmdbResult ret = VmhsHostDevRemoveDevice(hp->ctx, hp->hostPath.c_str(), c, subclass, name,
                                             name);
    if (ret < 0) {
      Warning("%s: %s\n", callback, Vmdb_GetErrorText(ret));
      break;
    }
  }
  HostDeviceInfo_FreeList(list);
}

void VmhsHostDevOnDiskAdd(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnAdd(context, list, "VmhsHostDevOnDiskAdd", kDisks);
}
void VmhsHostDevOnDiskRemove(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnRemove(context, list, "VmhsHostDevOnDiskRemove", nullptr, "disk");
}
void VmhsHostDevOnCDROMAdd(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnAdd(context, list, "VmhsHostDevOnCDROMAdd", kCDROMs);
}
void VmhsHostDevOnCDROMRemove(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnRemove(context, list, "VmhsHostDevOnCDROMRemove", nullptr, "cdrom");
}
void VmhsHostDevOnFloppyAdd(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnAdd(context, list, "VmhsHostDevOnFloppyAdd", kFloppies);
}
void VmhsHostDevOnFloppyRemove(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnRemove(context, list, "VmhsHostDevOnFloppyRemove", "floppy", nullptr);
}
void VmhsHostDevOnGenericSCSIAdd(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnAdd(context, list, "VmhsHostDevOnGenericSCSIAdd", kSCSIs);
}
void VmhsHostDevOnGenericSCSIRemove(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnRemove(context, list, "VmhsHostDevOnGenericSCSIRemove", "scsiDev", "generic");
}
void VmhsHostDevOnSerialPortAdd(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnAdd(context, list, "VmhsHostDevOnSerialPortAdd", kSerial);
}
void VmhsHostDevOnSerialPortRemove(void *context, HostDeviceInfo *list) {
  VmhsHostDevOnRemove(context, list, "VmhsHostDevOnSerialPortRemove", "serial", nullptr);
}

// A value of at most 254 characters; unset reads as empty.
VmdbResult VmhsHostDevRead(VmdbCtx *ctx, const std::string &path, std::string *out) {
  char buf[255];
  VmdbResult ret = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
  if (ret == VMDB_E_NOT_FOUND) {
    out->clear();
    return VMDB_S_OK;
  }
  if (ret >= 0) {
    *out = buf;
  }
  return ret;
}

} // namespace

VmdbResult VmhsHostDev_Populate(VmdbCtx *ctx) {
  char host[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_GetAbsPath(ctx, "", host);
  if (ret < 0) {
    Warning("VmhsHostDev_Populate: %s\n", Vmdb_GetErrorText(ret));
    return ret;
  }
  std::string hostPath = host;
  struct {
    const char *routine;
    VmhsHostDevFindFn find;
    const VmhsHostDevClass *c;
  } const classes[] = {
      {"VmhsHostDevPopulateCDROM", HostDeviceInfo_FindHostCDROMs, &kCDROMs},
      {"VmhsHostDevPopulateFloppy", HostDeviceInfo_FindHostFloppies, &kFloppies},
      {"VmhsHostDevPopulateSound", HostDeviceInfo_FindHostSoundDevices, &kSound},
      {"VmhsHostDevPopulateSerialPort", HostDeviceInfo_FindHostSerialPorts, &kSerial},
      {"VmhsHostDevPopulateParallelPort", HostDeviceInfo_FindHostParallelPorts, &kParallel},
      {"VmhsHostDevPopulateHardDisk", HostDeviceInfo_FindHostHardDisks, &kDisks},
  };
  for (const auto &c : classes) {
    if (ret >= 0) {
      ret = VmhsHostDevPopulateClass(ctx, hostPath, c.routine, c.find, *c.c);
    }
  }
  if (ret >= 0) {
    ret = VmhsHostDevPopulateBrixState(ctx, host);
  }
  if (ret >= 0) {
    if (Preference_GetBool(FALSE, "scsi.skipProbing")) {
      Log("scsi.skipProbing = TRUE. Skipping scsi device probing.\n");
    } else {
      ret = VmhsHostDevPopulateClass(ctx, hostPath, "VmhsHostDevPopulateSCSI",
                                     HostDeviceInfo_FindHostGenericSCSI, kSCSIs);
    }
  }
  if (ret < 0) {
    Warning("VmhsHostDev_Populate: %s\n", Vmdb_GetErrorText(ret));
  }
  Vmdb_SetCurrentPath(ctx, host);
  return ret < 0 ? ret : VMDB_S_OK;
}

HostDeviceInfoCallbacks *VmhsHostDev_AddCallbacks(VmdbCtx *ctx, const char *hostPath) {
  VmhsHostDevHotPlug *hp = new (std::nothrow) VmhsHostDevHotPlug{ctx, hostPath};
  HostDeviceInfoCallbacks *table = new (std::nothrow) HostDeviceInfoCallbacks;
  if (hp == nullptr || table == nullptr) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  table->hardDiskAdded = VmhsHostDevOnDiskAdd;
  table->hardDiskRemoved = VmhsHostDevOnDiskRemove;
  table->cdromAdded = VmhsHostDevOnCDROMAdd;
  table->cdromRemoved = VmhsHostDevOnCDROMRemove;
  table->floppyAdded = VmhsHostDevOnFloppyAdd;
  table->floppyRemoved = VmhsHostDevOnFloppyRemove;
  table->genericSCSIAdded = VmhsHostDevOnGenericSCSIAdd;
  table->genericSCSIRemoved = VmhsHostDevOnGenericSCSIRemove;
  table->serialPortAdded = VmhsHostDevOnSerialPortAdd;
  table->serialPortRemoved = VmhsHostDevOnSerialPortRemove;
  table->context = hp;
  HostDeviceInfo_AddCallbacks(table);
  return table;
}

void VmhsHostDev_RemoveCallbacks(HostDeviceInfoCallbacks *callbacks) {
  if (callbacks == nullptr) {
    return;
  }
  HostDeviceInfo_RemoveCallbacks(callbacks);
  delete static_cast<VmhsHostDevHotPlug *>(callbacks->context);
  delete callbacks;
}

VmdbResult VmhsHostDevRemoveDevice(VmdbCtx *ctx, const char *hostPath, const char *cls,
                                   const char *subclass, const char *name, const char *path) {
  VMHSSavedPath saved(ctx);
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  if (ret < 0) {
    Warning("VmhsHostDevRemoveDevice: %s\n", Vmdb_GetErrorText(ret));
    return ret;
  }
  for (const std::string &elem : VmdbText_Elements(ctx, std::string(hostPath) + "dev/")) {
    std::string c, n, value;
    ret = VmhsHostDevRead(ctx, elem + "class/", &c);
    if (ret >= 0) {
      ret = VmhsHostDevRead(ctx, elem + "name/", &n);
    }
    if (ret < 0) {
      break;
    }
    if (strcasecmp(c.c_str(), cls) != 0 || strcasecmp(n.c_str(), name) != 0) {
      continue;
    }
    if (subclass != nullptr) {
      ret = VmhsHostDevRead(ctx, elem + "class/" + c + "/subclass/", &value);
      if (ret < 0) {
        break;
      }
      if (strcasecmp(value.c_str(), subclass) != 0) {
        continue;
      }
    }
    if (path != nullptr) {
      ret = VmhsHostDevRead(ctx, elem + "path/", &value);
      if (ret < 0) {
        break;
      }
      if (strcmp(value.c_str(), path) != 0) {
        continue;
      }
    }
    ret = Vmdb_Unset(ctx, elem.c_str());
    break;
  }
  if (ret < 0) {
    Warning("VmhsHostDevRemoveDevice: %s\n", Vmdb_GetErrorText(ret));
    Vmdb_EndTransaction(ctx, FALSE);
    return ret;
  }
  ret = Vmdb_EndTransaction(ctx, TRUE);
  return ret < 0 ? ret : VMDB_S_OK;
}
