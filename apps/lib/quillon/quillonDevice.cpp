// Device handles: the VM's list kept in step with the devices of its node
// ("rux/cfgState/val/dev/#"), counting and finding devices, and in a working
// copy adding, removing and connecting them; the device kinds' slots.
//
// A refresh matches elements to handles by the element's name (the part after
// "/val/dev/#_", without case) through one map, so it grows with the number of
// devices, not with its square.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>

#include "apps/lib/quillon/quillonBackingInt.h"
#include "apps/lib/quillon/quillonDeviceInt.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/disklib/diskLib.h"
#include "lib/misc/panic.h"
#include "lib/vmdb/vmdb.h"

// Size of the buffers for short database values such as classes, keys and adapter indexes read as
// text. Paths use VMDB_MAX_PATH buffers instead.
#define QUILLON_DEVICE_TEXT 64

// The class names that turn a database class into a kind; 0: no handle.
static const struct {
  // Compared without case against the subclass of a bus device, "audio" plus its emulation for a
  // sound device, or else the plain class.
  const char *name;
  // A 0 here and a name not in the table end alike in QuillonDeviceFromVmdb: no handle is made and
  // QUILLON_FAIL is returned.
  int32 kind;
} quillonDeviceClasses[] = {
    {"disk", QUILLON_HANDLETYPE_DISK},
    {"cdrom", QUILLON_HANDLETYPE_CDROM},
    {"passthru", QUILLON_HANDLETYPE_SCSI_GENERIC},
    {"floppy", QUILLON_HANDLETYPE_FLOPPY},
    {"nic", QUILLON_HANDLETYPE_NIC},
    {"serial", QUILLON_HANDLETYPE_SERIAL_PORT},
    {"parallel", QUILLON_HANDLETYPE_PARALLEL_PORT},
    {"usbCtlr", QUILLON_HANDLETYPE_USB_CONTROLLER},
    {"audiosb16", QUILLON_HANDLETYPE_SOUND_SB16},
    {"audioes1371", QUILLON_HANDLETYPE_SOUND_ES1371},
    {"scsiCtlr", QUILLON_HANDLETYPE_SCSI_CONTROLLER},
    {"memory", 0},
    {"vcpu", 0},
    {"RTC", 0},
    {"video", 0},
    {"mouse", 0},
};

// Elements whose path holds one of these are never devices of the list.
static const char *const quillonDeviceSkipped[] = {"vcpu", "memory", "RTC", "video", "mouse"};

// Kinds addressed as controller and unit on an IDE or SCSI adapter. They share the units of one
// controller, so adding counts them together, and their database class names the bus while the
// subclass names the kind.
static Bool QuillonDeviceOnBus(int32 kind) {
  return kind == QUILLON_HANDLETYPE_DISK || kind == QUILLON_HANDLETYPE_CDROM ||
         kind == QUILLON_HANDLETYPE_SCSI_GENERIC;
}

// The range test leans on the numeric order of the handle type constants: a type numbered between
// DISK and SOUND_SB16 is accepted here without being named.
static Bool QuillonDeviceIsKind(int32 kind) {
  return kind == QUILLON_HANDLETYPE_SCSI_CONTROLLER || kind == QUILLON_HANDLETYPE_USB_CONTROLLER ||
         (kind >= QUILLON_HANDLETYPE_DISK && kind <= QUILLON_HANDLETYPE_SOUND_SB16);
}

// The class of a kind, for new elements: NULL for none.
static const char *QuillonDeviceClassOf(int32 kind) {
  // Disk, CD-ROM and passthru fall to NULL on purpose: their class depends on the adapter, so
  // QuillonVM_AddDevice picks "scsiDev" or "ideDev" itself before it would ask here.
  switch (kind) {
  case QUILLON_HANDLETYPE_SCSI_CONTROLLER:
    return "scsiCtlr";
  case QUILLON_HANDLETYPE_USB_CONTROLLER:
    return "usbCtlr";
  case QUILLON_HANDLETYPE_FLOPPY:
    return "floppy";
  case QUILLON_HANDLETYPE_NIC:
    return "nic";
  case QUILLON_HANDLETYPE_SERIAL_PORT:
    return "serial";
  case QUILLON_HANDLETYPE_PARALLEL_PORT:
    return "parallel";
  // Both sound kinds share one class; the "emulation/" value below it tells them apart, in writing
  // as well as in reading.
  case QUILLON_HANDLETYPE_SOUND_ES1371:
  case QUILLON_HANDLETYPE_SOUND_SB16:
    return "audio";
  default:
    return NULL;
  }
}

// The most devices of a kind a VM may hold (on no bus), or per controller.
static int32 QuillonDeviceKindLimit(int32 kind, int32 adapterType) {
  switch (kind) {
  case QUILLON_HANDLETYPE_SCSI_CONTROLLER:
  case QUILLON_HANDLETYPE_NIC:
  case QUILLON_HANDLETYPE_SERIAL_PORT:
    return 4;
  case QUILLON_HANDLETYPE_PARALLEL_PORT:
    return 3;
  case QUILLON_HANDLETYPE_FLOPPY:
    return 2;
  case QUILLON_HANDLETYPE_USB_CONTROLLER:
  case QUILLON_HANDLETYPE_SOUND_ES1371:
  case QUILLON_HANDLETYPE_SOUND_SB16:
    return 1;
  // Reached by the bus kinds, whose limit is per controller: two units on IDE, and 15 on SCSI,
  // where 16 slots exist but the automatic choice passes over slot 7.
  default:
    return adapterType == QUILLON_ADAPTER_IDE ? 2 : 15;
  }
}

// base + stride x controller + unit; 3 for a combination without a row.
static QuillonErrorCode QuillonDeviceUniqueId(int32 kind, int32 adapterType, int32 controller,
                                              int32 unit, int32 *id) {
  int32 base = 0;
  int32 stride = 50;
  // IDE takes disks and CD-ROMs only, so a passthru device there falls through to
  // QUILLON_INVALID_ARG. Example: controller 1, unit 0 gives 3000 + 2 x 1 + 0 = 3002.
  if (adapterType == QUILLON_ADAPTER_IDE &&
      (kind == QUILLON_HANDLETYPE_DISK || kind == QUILLON_HANDLETYPE_CDROM)) {
    base = 3000, stride = 2;
  } else if (adapterType == QUILLON_ADAPTER_SCSI && QuillonDeviceOnBus(kind)) {
    // The stride equals the 16 slots of a SCSI bus, so the ids of neighbouring controllers do not
    // overlap. Controller 1, unit 3 gives 2000 + 16 x 1 + 3 = 2019.
    base = 2000, stride = 16;
  } else if (adapterType != QUILLON_ADAPTER_NONE) {
    return QUILLON_INVALID_ARG;
  } else {
    // Devices on no bus are given controller 0 by the callers, so the stride drops out and the id
    // is base + unit: the NIC with unit 2 gets 4002.
    switch (kind) {
    case QUILLON_HANDLETYPE_SCSI_CONTROLLER:
      base = 1000;
      break;
    case QUILLON_HANDLETYPE_NIC:
      base = 4000;
      break;
    case QUILLON_HANDLETYPE_SOUND_ES1371:
    case QUILLON_HANDLETYPE_SOUND_SB16:
      // The unit is cleared because a device read from the database has its slot number as unit
      // for this kind. Without that the id would move with the slot; so it stays 5000, and 7000
      // for USB.
      base = 5000, unit = 0;
      break;
    case QUILLON_HANDLETYPE_USB_CONTROLLER:
      base = 7000, unit = 0;
      break;
    case QUILLON_HANDLETYPE_FLOPPY:
      base = 8000;
      break;
    case QUILLON_HANDLETYPE_SERIAL_PORT:
      base = 9000;
      break;
    case QUILLON_HANDLETYPE_PARALLEL_PORT:
      base = 10000;
      break;
    default:
      return QUILLON_INVALID_ARG;
    }
  }
  *id = base + stride * controller + unit;
  return QUILLON_OK;
}

// The element's name from its "/val/dev/#_" on, in lower case; empty for none.
static std::string QuillonDeviceElementKey(const char *path) {
  // Accepts the path of an element as well as that of a node below it, since the name is cut at
  // the next slash. ".../val/dev/#_Ab1/" and ".../val/dev/#_Ab1/class/nic/" both give "ab1", which
  // is what lets a refresh match handles to elements.
  const char *p = path != NULL ? strstr(path, "/val/dev/#_") : NULL;
  if (p == NULL) {
    return std::string();
  }
  p += strlen("/val/dev/#_");
  std::string key(p, strcspn(p, "/"));
  for (char &c : key) {
    // The cast matters: tolower is undefined for a negative char other than EOF, which a byte
    // above 127 becomes where char is signed.
    c = (char)tolower((unsigned char)c);
  }
  return key;
}

// The element of a device path ("<...>/val/dev/#_<name>/"), or empty.
static std::string QuillonDeviceElementOf(const char *path) {
  const char *cls = path != NULL ? strstr(path, "/class/") : NULL;
  // The + 1 keeps the slash in front of "class", so the result ends in "/" and a field name such
  // as "key/" can be appended directly.
  return cls != NULL ? std::string(path, cls - path + 1) : std::string();
}

static QuillonVMDevice *QuillonDeviceData(QuillonHandle h, QuillonHandleRecord **rec) {
  // Returns NULL for a handle that is not a VM device and for one whose record holds no private
  // data. *rec is written in either case, so callers test the returned pointer before they use the
  // record.
  void *data = NULL;
  QuillonHandleRecord *r = QuillonHandle_Lookup(h, QUILLON_HANDLETYPE_VM_DEVICE, &data);
  if (rec != NULL) {
    *rec = r;
  }
  return r != NULL ? static_cast<QuillonVMDevice *>(data) : NULL;
}

static void QuillonDeviceAppend(QuillonVMState *vm, QuillonHandle h) {
  // The array grows by one entry per call and the list takes over the reference the caller holds.
  // A caller that also hands the handle out must add a reference of its own.
  vm->devices = static_cast<QuillonHandle *>(
      Util_SafeRealloc(vm->devices, (vm->deviceCount + 1) * sizeof *vm->devices));
  vm->devices[vm->deviceCount++] = h;
}

// --- Creating a handle from the database -------------------------------------------

static QuillonErrorCode QuillonDeviceFromVmdb(QuillonHandleRecord *vmRec, const char *elem,
                                              QuillonHandle *out) {
  // Reads the element first and allocates last: class, position, kind and unique id must all be
  // settled before a handle is taken, so the early returns have nothing to undo.
  VmdbCtx *ctx = vmRec->vmdbCtx;
  char cls[QUILLON_DEVICE_TEXT];
  std::string e(elem);
  if (Vmdb_Get(ctx, (e + "class/").c_str(), cls, sizeof cls) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  // The node below which the fields of the class live. It becomes the handle's vmdbPath, for bus
  // devices after it has been extended by the subclass.
  std::string node = e + "class/" + cls + "/";
  int32 controller = 0;
  int32 unit = 0;
  int32 slot = 0;
  int32 adapterType = QUILLON_ADAPTER_NONE;
  std::string name = cls;
  if (strcmp(cls, "ideDev") == 0 || strcmp(cls, "scsiDev") == 0) {
    char sub[QUILLON_DEVICE_TEXT];
    // Controller and unit are kept at the class level, so they have to be read before node moves
    // down to the subclass.
    if (Vmdb_GetInt(ctx, (node + "ctlrIx/").c_str(), &controller) < 0 ||
        Vmdb_GetInt(ctx, (node + "ix/").c_str(), &unit) < 0 ||
        Vmdb_Get(ctx, (node + "subclass/").c_str(), sub, sizeof sub) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    slot = unit;
    // The first letter is enough, as the enclosing test admits only "ideDev" and "scsiDev".
    adapterType = cls[0] == 'i' ? QUILLON_ADAPTER_IDE : QUILLON_ADAPTER_SCSI;
    // For a SCSI disk node now ends in "class/scsiDev/subclass/disk/", and "disk" rather than
    // "scsiDev" is looked up in the table.
    node += std::string("subclass/") + sub + "/";
    name = sub;
  } else if (strcmp(cls, "audio") == 0) {
    char emulation[QUILLON_DEVICE_TEXT];
    if (Vmdb_Get(ctx, (node + "emulation/").c_str(), emulation, sizeof emulation) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    // Other emulations are turned away here with QUILLON_INVALID_ARG, not with the QUILLON_FAIL
    // that an unknown class gets further down.
    if (strcmp(emulation, "sb16") != 0 && strcmp(emulation, "es1371") != 0) {
      return QUILLON_INVALID_ARG;
    }
    name = std::string("audio") + emulation;
  }
  // These kinds number their devices by "ix/", apart from the slot they occupy; the number goes
  // into the unique id.
  if (strcmp(cls, "floppy") == 0 || strcmp(cls, "serial") == 0 || strcmp(cls, "parallel") == 0 ||
      strcmp(cls, "nic") == 0 || strcmp(cls, "scsiCtlr") == 0) {
    if (Vmdb_GetInt(ctx, (node + "ix/").c_str(), &unit) < 0) {
      return QUILLON_VMDB_ERROR;
    }
  }
  // A bus device already has its slot, equal to its unit. The others read it from the element
  // itself, not from the class node.
  if (adapterType == QUILLON_ADAPTER_NONE) {
    if (Vmdb_GetInt(ctx, (e + "slotNum/").c_str(), &slot) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    if (strcmp(cls, "floppy") != 0 && strcmp(cls, "serial") != 0 && strcmp(cls, "parallel") != 0 &&
        strcmp(cls, "nic") != 0 && strcmp(cls, "scsiCtlr") != 0) {
      // The remaining classes, such as USB and sound, have no index of their own, so the slot
      // stands in for it.
      unit = slot;
    }
  }
  // -1 stands for a name without a row and 0 for a row without a handle; the test after the loop
  // treats both the same.
  int32 kind = -1;
  for (const auto &c : quillonDeviceClasses) {
    if (strcasecmp(c.name, name.c_str()) == 0) {
      kind = c.kind;
    }
  }
  if (kind <= 0) {
    return QUILLON_FAIL;
  }
  int32 id = 0;
  // Done before the allocation so that an impossible combination, such as passthru on IDE, costs
  // no handle.
  QuillonErrorCode err = QuillonDeviceUniqueId(kind, adapterType, controller, unit, &id);
  if (err != QUILLON_OK) {
    return err;
  }
  QuillonHandle h = 0;
  // The VM's record is the parent; reading the connection state later reaches the VM's path
  // through it.
  QuillonHandleRecord *rec = QuillonHandle_Alloc(kind, NULL, vmRec, &h);
  if (rec == NULL) {
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonVMDevice *dev = static_cast<QuillonVMDevice *>(Util_SafeCalloc(1, sizeof *dev));
  dev->uniqueId = id;
  dev->adapterType = adapterType;
  dev->controller = controller;
  dev->unit = unit;
  dev->slot = slot;
  // The record is filled under its own lock, while the VM's lock is already held by the refresh:
  // VM first, then device.
  QuillonHandle_Lock(rec);
  rec->privateData = dev;
  rec->vmdbCtx = ctx;
  // The record gets its own copies of both paths, so it does not depend on the local string or on
  // the VM record's commandPath.
  rec->vmdbPath = Util_SafeStrdup(node.c_str());
  rec->commandPath = vmRec->commandPath != NULL ? Util_SafeStrdup(vmRec->commandPath) : NULL;
  // Comes last because it works from the record, whose context and path must be in place by then.
  err = QuillonBacking_FromVmdb(rec, dev);
  QuillonHandle_Unlock(rec);
  if (err != QUILLON_OK) {
    // dev is not freed here: it already hangs on the record as privateData, which is what the
    // kinds' destroy slot is given to free.
    QuillonHandle_Close(h);
    QuillonHandle_Release(h);
    return err;
  }
  *out = h;
  return QUILLON_OK;
}

// --- Refreshing --------------------------------------------------------------------

static void QuillonDeviceDrop(QuillonHandle h) {
  // Closes the handle and gives up the list's reference. Callers must take the handle out of
  // vm->devices or overwrite the entry themselves.
  QuillonHandle_Close(h);
  QuillonHandle_Release(h);
}

// Works by mark and sweep: every handle is marked stale, each present element clears the mark of
// its handle or gets a new one, and what is still stale at the end is dropped. Handles that
// clients hold therefore stay the same across refreshes as long as their element is present.
QuillonErrorCode QuillonVM_RefreshDevices(QuillonVMState *vm) {
  QuillonHandleRecord *rec = vm->handle;
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  VmdbCtx *ctx = rec->vmdbCtx;
  if (ctx == NULL || rec->vmdbPath == NULL) {
    // Without a node there are no devices to show.
    for (int32 i = 0; i < vm->deviceCount; i++) {
      QuillonDeviceDrop(vm->devices[i]);
    }
    // Pointer and count are reset together, so a later append starts again from a null array and
    // no loop walks freed entries.
    free(vm->devices);
    vm->devices = NULL;
    vm->deviceCount = 0;
    QuillonHandle_Unlock(rec);
    return QUILLON_OK;
  }
  std::unordered_map<std::string, QuillonHandle> byName;
  for (int32 i = 0; i < vm->deviceCount; i++) {
    // The mark is set even on handles that do not get into the map. A handle that is no longer
    // open is thus not matched and leaves the list in the sweep.
    QuillonHandle_SetStale(vm->devices[i], TRUE);
    QuillonHandleRecord *d = QuillonHandle_Lookup(vm->devices[i], QUILLON_LOOKUP_OPEN, NULL);
    if (d != NULL) {
      // emplace keeps the first entry for a name. A second handle with the same name is not found
      // by the walk, stays stale and is dropped.
      byName.emplace(QuillonDeviceElementKey(d->vmdbPath), vm->devices[i]);
    }
  }
  QuillonErrorCode err = QUILLON_OK;
  char saved[VMDB_MAX_PATH];
  // The walk moves the context's current path, so the old one is kept and put back at the end. An
  // empty string marks that there was none to restore.
  if (Vmdb_GetCurrentPath(ctx, saved) < 0) {
    saved[0] = '\0';
  }
  std::string arr = std::string(rec->vmdbPath) + "rux/cfgState/val/dev/#";
  char next[VMDB_MAX_PATH];
  char elem[VMDB_MAX_PATH];
  // A failure to enter the VM's node is turned into a failed result, so the loop is passed over
  // and the check behind it reports QUILLON_VMDB_ERROR.
  VmdbResult r = Vmdb_SetCurrentPath(ctx, rec->vmdbPath) < 0
                     ? VMDB_E_FAIL
                     : Vmdb_GetNextSibling(ctx, arr.c_str(), next);
  while (err == QUILLON_OK && r == VMDB_S_OK) {
    // The absolute form is needed twice: for the reads below it and as the place from which the
    // next sibling is sought.
    if (Vmdb_GetAbsPath(ctx, next, elem) < 0) {
      err = QUILLON_VMDB_ERROR;
      break;
    }
    Bool skipped = FALSE;
    // The match is on the whole path, not just on the element's name.
    for (const char *s : quillonDeviceSkipped) {
      skipped = skipped || strstr(elem, s) != NULL;
    }
    if (!skipped) {
      Bool present = FALSE;
      auto found = byName.find(QuillonDeviceElementKey(elem));
      QuillonHandleRecord *d = NULL;
      QuillonVMDevice *dev = NULL;
      // dev stays NULL for an element without a usable handle, and this alone decides between
      // updating and creating below.
      if (found != byName.end()) {
        dev = QuillonDeviceData(found->second, &d);
      }
      if (Vmdb_GetBool(ctx, (std::string(elem) + "present/").c_str(), &present) < 0) {
        err = QUILLON_VMDB_ERROR;
      } else if (present && dev != NULL) {
        std::string node(d->vmdbPath);
        if (QuillonDeviceOnBus(d->type)) {
          // Controller and unit sit above the subclass: ".../class/ideDev/subclass/disk/" is cut
          // to ".../class/ideDev/". If the path has no subclass part, rfind gives npos and the
          // whole path is used.
          std::string cls = node.substr(0, node.rfind("subclass/"));
          if (Vmdb_GetInt(ctx, (cls + "ctlrIx/").c_str(), &dev->controller) < 0 ||
              Vmdb_GetInt(ctx, (cls + "ix/").c_str(), &dev->unit) < 0) {
            err = QUILLON_VMDB_ERROR;
          }
          dev->slot = dev->unit;
        } else if (d->type != QUILLON_HANDLETYPE_USB_CONTROLLER &&
                   d->type != QUILLON_HANDLETYPE_SOUND_ES1371 &&
                   d->type != QUILLON_HANDLETYPE_SOUND_SB16 &&
                   Vmdb_GetInt(ctx, (node + "ix/").c_str(), &dev->unit) < 0) {
          err = QUILLON_VMDB_ERROR;
        }
        if (err == QUILLON_OK) {
          // The id is derived from the position, so it must follow when the device has moved: a
          // SCSI disk going from 0:1 to 0:2 changes from 2001 to 2002.
          err = QuillonDeviceUniqueId(d->type, dev->adapterType, dev->controller, dev->unit,
                                      &dev->uniqueId);
        }
        int32 implied = QUILLON_BACKING_NONE;
        if (err == QUILLON_OK) {
          err = QuillonBacking_ImpliedType(d, &implied);
        }
        // The backing is read anew only when its type has changed. With an unchanged type the
        // device keeps the backing it has.
        if (err == QUILLON_OK && implied != QuillonBacking_TypeOf(dev)) {
          err = QuillonBacking_FromVmdb(d, dev);
        }
        // Cleared after an error above too, so a handle whose element was found present is not
        // swept away by its own failed update.
        QuillonHandle_SetStale(found->second, FALSE);
      } else if (present) {
        QuillonHandle h = 0;
        // Only a VM handle that is no working copy gains devices here. In a working copy a present
        // element must match a handle it has already, or the refresh ends with
        // QUILLON_INVALID_ARG.
        err = rec->isWorkingCopy ? QUILLON_INVALID_ARG : QuillonDeviceFromVmdb(rec, elem, &h);
        if (err == QUILLON_OK) {
          QuillonDeviceAppend(vm, h);
        }
      }
      // An element not present stands for a device that is not there: a
      // handle of it stays stale and goes below; without one it is skipped.
    }
    if (err == QUILLON_OK) {
      r = Vmdb_GetNextSibling(ctx, elem, next);
    }
  }
  // VMDB_E_NOT_FOUND is an ordinary end, such as for a VM without a device array; other negative
  // results are failures.
  if (err == QUILLON_OK && r < 0 && r != VMDB_E_NOT_FOUND) {
    err = QUILLON_VMDB_ERROR;
  }
  // Closes the gaps in place and keeps the order. kept is at most i, so no unread entry is
  // overwritten: of four handles with the second stale, the third moves to 1, the fourth to 2, and
  // the count becomes 3.
  int32 kept = 0;
  for (int32 i = 0; i < vm->deviceCount; i++) {
    if (QuillonHandle_IsStale(vm->devices[i])) {
      QuillonDeviceDrop(vm->devices[i]);
    } else {
      vm->devices[kept++] = vm->devices[i];
    }
  }
  vm->deviceCount = kept;
  if (saved[0] != '\0') {
    Vmdb_SetCurrentPath(ctx, saved);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// --- Counting and finding ----------------------------------------------------------

// The index-th matching device (index -1: none, only counting) into *out.
static QuillonErrorCode QuillonDeviceMatch(QuillonHandle vmHandle, int32 adapterType,
                                           int32 controller, int32 kind, int32 index, int32 *count,
                                           QuillonHandle *out) {
  // One walk serves counting and finding: the count passes no out and the finder passes no count.
  // The VM stays locked throughout, so the list cannot be refreshed under the walk.
  void *data = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vmHandle, QUILLON_HANDLETYPE_VM, &data);
  // A controller must be given as 0 or more even where it is ignored, and "any adapter" goes only
  // with "any kind".
  if (rec == NULL || controller < 0 ||
      (adapterType == QUILLON_ADAPTER_ANY && kind != QUILLON_DEVICE_ANY_KIND)) {
    return QUILLON_INVALID_ARG;
  }
  QuillonVMState *vm = static_cast<QuillonVMState *>(data);
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  // An index beyond the whole list is refused at once, while one within the list but past the last
  // match ends in QUILLON_DEVICE_NOT_FOUND. With 5 devices, 2 of them NICs, index 1 finds the
  // second NIC, 3 is not found and 5 is invalid.
  if (out != NULL && (index < 0 || index >= vm->deviceCount)) {
    err = QUILLON_INVALID_ARG;
  }
  int32 n = 0;
  for (int32 i = 0; err == QUILLON_OK && i < vm->deviceCount; i++) {
    QuillonHandleRecord *d = NULL;
    QuillonVMDevice *dev = QuillonDeviceData(vm->devices[i], &d);
    if (dev == NULL) {
      err = QUILLON_INVALID_ARG;
      break;
    }
    // "Any adapter" takes the whole list, whatever the controller. Devices on no bus carry
    // QUILLON_ADAPTER_NONE and controller 0, so they are found under just those values.
    Bool match = adapterType == QUILLON_ADAPTER_ANY ||
                 ((kind == QUILLON_DEVICE_ANY_KIND || QuillonHandleType_IsA(d->type, kind)) &&
                  dev->adapterType == adapterType && dev->controller == controller);
    if (match) {
      if (out != NULL && n == index) {
        // The caller gets a reference of its own, apart from the list's, and has to release it; a
        // later refresh may drop the list's.
        QuillonHandle_AddRef(vm->devices[i]);
        *out = vm->devices[i];
        break;
      }
      n++;
    }
  }
  // Relies on the caller having set *out to 0, since a match is recognised by its being no longer
  // 0.
  if (err == QUILLON_OK && out != NULL && *out == 0) {
    err = QUILLON_DEVICE_NOT_FOUND;
  }
  if (count != NULL) {
    *count = n;
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonVM_GetNumDevices(QuillonHandle vm, int32 adapterType, int32 controller,
                                         int32 kind, int32 *count) {
  if (count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = 0;
  // With no out pointer the index is not checked, so -1 passes and no n can equal it.
  return QuillonDeviceMatch(vm, adapterType, controller, kind, -1, count, NULL);
}

QuillonErrorCode QuillonVM_GetDevice(QuillonHandle vm, int32 adapterType, int32 controller,
                                     int32 kind, int32 index, QuillonHandle *device) {
  if (device == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *device = 0;
  return QuillonDeviceMatch(vm, adapterType, controller, kind, index, NULL, device);
}

// --- Adding ------------------------------------------------------------------------

struct QuillonDeviceSettings {
  QuillonPropertyList *list; // null: none given
  // FALSE means that no list was given or the property could not be read. Callers with a default
  // put it into v beforehand and ignore the result; callers that require the setting test it.
  Bool Int(int32 id, int32 *v) {
    return list != NULL && QuillonPropertyList_GetInt(list, id, 0, v) == QUILLON_OK;
  }
  Bool Flag(int32 id, Bool *v) {
    return list != NULL && QuillonPropertyList_GetBool(list, id, 0, v) == QUILLON_OK;
  }
  // Copies the text and frees the list's string, so callers own nothing. given tells a setting
  // that is there but empty from one that is absent, as both return "".
  std::string Text(int32 id, Bool *given) {
    char *s = NULL;
    *given = list != NULL && QuillonPropertyList_GetString(list, id, 0, &s) == QUILLON_OK;
    std::string out = s != NULL ? s : "";
    free(s);
    return out;
  }
};

// Writes through the copy's context, relative to the current path.
static Bool QuillonDeviceSet(VmdbCtx *ctx, const char *path, const std::string &v) {
  return Vmdb_Set(ctx, path, v.c_str()) >= 0;
}
static Bool QuillonDeviceSetInt(VmdbCtx *ctx, const char *path, int32 v) {
  return Vmdb_SetInt(ctx, path, v) >= 0;
}

// Goes through checks on bus and kind, required settings, limits and free numbers, then writes the
// element and makes its handle last. err carries the first failure, and each stage runs only while
// it is QUILLON_OK, so nothing is written for a request that fails a check. The whole runs under
// the VM's lock, which keeps the chosen slot free until the device is listed.
QuillonErrorCode QuillonVM_AddDevice(QuillonHandle copy, int32 kind, QuillonHandle settings,
                                     int32 backingType, QuillonHandle backingSettings,
                                     QuillonHandle *device) {
  if (device == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *device = 0;
  void *data = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(copy, QUILLON_HANDLETYPE_VM, &data);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonVMState *vm = static_cast<QuillonVMState *>(data);
  QuillonDeviceSettings s{NULL};
  if (settings != 0) {
    void *list = NULL;
    if (QuillonHandle_Lookup(settings, QUILLON_HANDLETYPE_PROPERTY_LIST, &list) == NULL) {
      return QUILLON_INVALID_ARG;
    }
    s.list = static_cast<QuillonPropertyList *>(list);
  }
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  int32 adapterType = QUILLON_ADAPTER_NONE;
  int32 controller = 0;
  // -1 asks for the lowest free slot; a caller's setting replaces it.
  int32 slot = -1;
  s.Int(QUILLON_PROP_DEVICE_SLOT, &slot);
  const QuillonHandleTypeInfo *info = QuillonHandleType_GetInfo(kind);
  if (!rec->isWorkingCopy || rec->commandPath == NULL) {
    err = QUILLON_HANDLE_NOT_EDITING;
  } else if (QuillonDeviceOnBus(kind)) {
    if (!s.Int(QUILLON_PROP_DEVICE_ADAPTER_TYPE, &adapterType)) {
      err = QUILLON_MISSING_REQUIRED_PROPERTY;
    } else if (adapterType == QUILLON_ADAPTER_IDE) {
      // Optional on IDE, where controller 0 is the default. On SCSI it is required.
      s.Int(QUILLON_PROP_DEVICE_CONTROLLER, &controller);
    } else if (adapterType == QUILLON_ADAPTER_SCSI) {
      if (!s.Int(QUILLON_PROP_DEVICE_CONTROLLER, &controller)) {
        err = QUILLON_MISSING_REQUIRED_PROPERTY;
      } else if (controller < 0) {
        err = QUILLON_INVALID_ARG;
      } else {
        // A SCSI controller is itself a device of the VM and its unit is the controller number. It
        // has to be in the list before anything can be put on it, so a disk for controller 1 fails
        // until a controller with unit 1 is added.
        Bool have = FALSE;
        for (int32 i = 0; i < vm->deviceCount; i++) {
          QuillonHandleRecord *d = NULL;
          QuillonVMDevice *dev = QuillonDeviceData(vm->devices[i], &d);
          have = have || (dev != NULL && d->type == QUILLON_HANDLETYPE_SCSI_CONTROLLER &&
                          dev->unit == controller);
        }
        err = have ? (QuillonErrorCode)QUILLON_OK : (QuillonErrorCode)QUILLON_DEVICE_BAD_BUS;
      }
    } else {
      err = QUILLON_DEVICE_BAD_BUS;
    }
  }
  // Tested after the bus settings, so a disk without an adapter type reports the missing property
  // first.
  if (err == QUILLON_OK &&
      (!QuillonDeviceIsKind(kind) || info == NULL || !(info->flags & QUILLON_TYPE_INSTANTIABLE))) {
    err = QUILLON_DEVICE_NOT_ADDABLE;
  }
  // Required settings, before any count.
  int32 scsiIx = -1;
  Bool givenType = FALSE, givenAddress = FALSE, givenShared = FALSE, givenVirtual = FALSE;
  std::string shared, virtualDev, nicEmulation, addressType, address;
  if (err == QUILLON_OK && kind == QUILLON_HANDLETYPE_SCSI_CONTROLLER) {
    shared = s.Text(1100, &givenShared);
    virtualDev = s.Text(1101, &givenVirtual);
    // An explicit -1 counts as not given. The number is not chosen here because disks refer to the
    // controller by it.
    if (!s.Int(1000, &scsiIx) || scsiIx == -1 || !givenShared || !givenVirtual) {
      err = QUILLON_MISSING_REQUIRED_PROPERTY;
    }
  }
  if (err == QUILLON_OK && kind == QUILLON_HANDLETYPE_NIC) {
    Bool given = FALSE;
    nicEmulation = s.Text(2000, &given);
    // Emulation and address type have defaults, the address has none: it is demanded for a
    // "static" type, and for other types it is written only if given.
    if (!given) {
      nicEmulation = "vlance";
    }
    addressType = s.Text(2002, &givenType);
    if (!givenType) {
      addressType = "generated";
    }
    address = s.Text(2001, &givenAddress);
    if (strcasecmp(addressType.c_str(), "static") == 0 && !givenAddress) {
      err = QUILLON_MISSING_REQUIRED_PROPERTY;
    }
  }
  // Matches QuillonDeviceUniqueId, which has no id for such a device on IDE. Checking here stops
  // the request before the element is written.
  if (err == QUILLON_OK && kind == QUILLON_HANDLETYPE_SCSI_GENERIC &&
      adapterType != QUILLON_ADAPTER_SCSI) {
    err = QUILLON_INVALID_PROPERTY_VALUE;
  }
  // The kind's limit, the lowest free "ix", and the slot.
  int32 ix = 0;
  if (err == QUILLON_OK) {
    int32 same = 0;
    int32 onBus = 0;
    // Bit sets, bit n for number n in use. Numbers outside 0 to 63 are left out, as a shift by
    // them would be undefined.
    uint64 ixUsed = 0;
    uint64 slotUsed = 0;
    for (int32 i = 0; i < vm->deviceCount; i++) {
      QuillonHandleRecord *d = NULL;
      QuillonVMDevice *dev = QuillonDeviceData(vm->devices[i], &d);
      if (dev == NULL) {
        continue;
      }
      // Devices on no bus have the same adapter type and controller, so together they form one
      // "bus" and share its 50 slots.
      Bool sameBus = dev->adapterType == adapterType && dev->controller == controller;
      if (sameBus) {
        onBus++;
        if (dev->slot >= 0 && dev->slot < 64) {
          slotUsed |= 1ull << dev->slot;
        }
      }
      // On a bus each device counts whatever its kind, because disks and CD-ROMs take units from
      // the same controller. Elsewhere only devices of the same kind count, so the first NIC gets
      // ix 0 beside an existing serial port.
      if (QuillonDeviceOnBus(kind) ? sameBus : (d->type == kind && sameBus)) {
        same++;
        if (dev->unit >= 0 && dev->unit < 64) {
          ixUsed |= 1ull << dev->unit;
        }
      }
    }
    int32 slots = adapterType == QUILLON_ADAPTER_SCSI  ? 16
                  : adapterType == QUILLON_ADAPTER_IDE ? 2
                                                       : 50;
    // One less than the 16 slots on SCSI, for slot 7, which the search below leaves out; SCSI
    // adapters conventionally use ID 7 themselves.
    int32 busLimit = adapterType == QUILLON_ADAPTER_SCSI ? 15 : slots;
    if (same >= QuillonDeviceKindLimit(kind, adapterType)) {
      err = QUILLON_DEVICE_LIMIT;
    } else if (kind != QUILLON_HANDLETYPE_USB_CONTROLLER) {
      if (onBus >= busLimit) {
        err = QUILLON_DEVICE_LIMIT;
      } else if (slot < -1 || slot >= slots) {
        err = QUILLON_INVALID_ARG;
      } else if (slot >= 0 && (slotUsed & (1ull << slot))) {
        err = QUILLON_DEVICE_LIMIT;
      } else if (slot == -1) {
        // With SCSI slots 0 to 6 in use the search passes 7 and settles on 8. Running off the end
        // leaves slot equal to slots, which the next test turns into QUILLON_DEVICE_LIMIT.
        for (slot = 0; slot < slots; slot++) {
          if (!(slotUsed & (1ull << slot)) && !(adapterType == QUILLON_ADAPTER_SCSI && slot == 7)) {
            break;
          }
        }
        if (slot >= slots) {
          err = QUILLON_DEVICE_LIMIT;
        }
      }
      if (err == QUILLON_OK && s.list != NULL) {
        // The slot goes back into the caller's list, so the caller can read there which one was
        // chosen.
        QuillonPropertyList_SetInt(s.list, QUILLON_PROP_DEVICE_SLOT, slot);
      }
    }
    // Lowest clear bit: with 0 and 2 in use the set is binary 101 and ix becomes 1. Stopping at 63
    // keeps the shift within 64 bits.
    while (ix < 63 && (ixUsed & (1ull << ix))) {
      ix++;
    }
  }
  // The element, through the copy's context.
  const char *cls = QuillonDeviceOnBus(kind)
                        ? (adapterType == QUILLON_ADAPTER_SCSI ? "scsiDev" : "ideDev")
                        : QuillonDeviceClassOf(kind);
  if (err == QUILLON_OK && cls == NULL) {
    err = QUILLON_DEVICE_NOT_ADDABLE;
  }
  char *path = NULL;
  // The unit is the slot on a bus, the number from the settings for a SCSI controller, and the
  // lowest free ix for the rest.
  int32 unit = QuillonDeviceOnBus(kind) ? slot : ix;
  if (kind == QUILLON_HANDLETYPE_SCSI_CONTROLLER) {
    unit = scsiIx;
  }
  if (err == QUILLON_OK) {
    // Distinguishes elements of one class: "0:1" for controller 0, slot 1, or "2" for unit 2.
    // Kinds limited to one device get an empty suffix.
    char suffix[QUILLON_DEVICE_TEXT] = "";
    if (QuillonDeviceOnBus(kind)) {
      snprintf(suffix, sizeof suffix, "%d:%d", controller, slot);
    } else if (kind != QUILLON_HANDLETYPE_USB_CONTROLLER &&
               kind != QUILLON_HANDLETYPE_SOUND_ES1371 && kind != QUILLON_HANDLETYPE_SOUND_SB16) {
      snprintf(suffix, sizeof suffix, "%d", unit);
    }
    // On success path belongs to this function until the handle takes it over, and the context's
    // current path is the new class node. The writes below count on that: plain names are fields
    // of the class, "../../" is the element.
    err = QuillonDevice_NewNodePath(rec, cls, suffix, &path);
  }
  VmdbCtx *ctx = rec->vmdbCtx;
  Bool ok = err == QUILLON_OK;
  if (ok) {
    // Disks and the controllers cannot be disconnected by a user; the other kinds are removable
    // and also get the two connection settings, both TRUE unless the caller says otherwise.
    Bool fixed = kind == QUILLON_HANDLETYPE_DISK || kind == QUILLON_HANDLETYPE_USB_CONTROLLER ||
                 kind == QUILLON_HANDLETYPE_SCSI_CONTROLLER;
    ok = Vmdb_SetBool(ctx, "../../present/", TRUE) >= 0 &&
         QuillonDeviceSet(ctx, "../../class/", cls) &&
         QuillonDeviceSet(ctx, "../../media/", fixed ? "fixed" : "removable");
    if (ok && !fixed) {
      Bool start = TRUE, guest = TRUE;
      s.Flag(550, &start);
      s.Flag(551, &guest);
      ok = Vmdb_SetBool(ctx, "../../media/removable/startConnected/", start) >= 0 &&
           Vmdb_SetBool(ctx, "../../media/removable/allowGuestConnectionControl/", guest) >= 0;
    }
  }
  if (ok) {
    Bool b = FALSE;
    Bool given = FALSE;
    switch (kind) {
    case QUILLON_HANDLETYPE_DISK:
    case QUILLON_HANDLETYPE_CDROM:
    case QUILLON_HANDLETYPE_SCSI_GENERIC:
      // These must precede the step to the subclass: "ix/" and "ctlrIx/" are relative to the class
      // node, where QuillonDeviceFromVmdb and the refresh read them.
      ok = QuillonDeviceSetInt(ctx, "ix/", slot) &&
           QuillonDeviceSetInt(ctx, "../../slotNum/", slot) &&
           QuillonDeviceSetInt(ctx, "ctlrIx/", controller);
      if (ok) {
        const char *sub = kind == QUILLON_HANDLETYPE_DISK    ? "disk"
                          : kind == QUILLON_HANDLETYPE_CDROM ? "cdrom"
                                                             : "passthru";
        // Takes path by address because the handle must end up with the subclass node, as handles
        // read from the database do. The "writethru/" below is written relative to that node.
        err = QuillonDevice_SetSubclass(rec, sub, &path);
        ok = err == QUILLON_OK;
      }
      if (ok && kind == QUILLON_HANDLETYPE_DISK && s.Flag(1201, &b)) {
        ok = Vmdb_SetBool(ctx, "writethru/", b) >= 0;
      }
      break;
    case QUILLON_HANDLETYPE_FLOPPY:
    case QUILLON_HANDLETYPE_PARALLEL_PORT:
    case QUILLON_HANDLETYPE_SERIAL_PORT:
      ok = QuillonDeviceSetInt(ctx, "ix/", ix) && QuillonDeviceSetInt(ctx, "../../slotNum/", slot);
      if (ok && kind == QUILLON_HANDLETYPE_SERIAL_PORT && s.Flag(5100, &b)) {
        ok = Vmdb_SetBool(ctx, "yieldCpuOnPoll/", b) >= 0;
      }
      break;
    case QUILLON_HANDLETYPE_NIC:
      ok = QuillonDeviceSetInt(ctx, "ix/", ix) &&
           QuillonDeviceSetInt(ctx, "../../slotNum/", slot) &&
           QuillonDeviceSet(ctx, "emulation/", nicEmulation) &&
           QuillonDeviceSet(ctx, "addressType/", addressType) &&
           (!givenAddress || QuillonDeviceSet(ctx, "address/", address));
      break;
    case QUILLON_HANDLETYPE_SOUND_ES1371:
    case QUILLON_HANDLETYPE_SOUND_SB16: {
      const char *emu = kind == QUILLON_HANDLETYPE_SOUND_ES1371 ? "es1371" : "sb16";
      std::string hostdev = s.Text(15001, &given);
      // The host device lies below the chosen emulation, as in "emulation/sb16/hostdev/", and is
      // written only if given, even when given as an empty text.
      ok = QuillonDeviceSetInt(ctx, "../../slotNum/", slot) &&
           QuillonDeviceSet(ctx, "emulation/", emu) &&
           (!given || QuillonDeviceSet(ctx, (std::string("emulation/") + emu + "/hostdev/").c_str(),
                                       hostdev));
      break;
    }
    case QUILLON_HANDLETYPE_USB_CONTROLLER:
      if (s.Flag(1200, &b)) {
        ok = Vmdb_SetBool(ctx, "autoconnectDevices/", b) >= 0;
      }
      break;
    case QUILLON_HANDLETYPE_SCSI_CONTROLLER:
      ok = QuillonDeviceSetInt(ctx, "../../slotNum/", slot) &&
           QuillonDeviceSetInt(ctx, "ix/", scsiIx) &&
           QuillonDeviceSet(ctx, "virtualDev/", virtualDev) &&
           QuillonDeviceSet(ctx, "sharedBus/", shared);
      break;
    default:
      break;
    }
  }
  // A failed write shows only in ok and becomes a database error here. A failure from setting the
  // subclass has put its own code in err, which is kept.
  if (err == QUILLON_OK && !ok) {
    err = QUILLON_VMDB_ERROR;
  }
  // The handle: a working copy that edits no existing device.
  QuillonHandle h = 0;
  if (err == QUILLON_OK) {
    int32 id = 0;
    int32 busType = QuillonDeviceOnBus(kind) ? adapterType : QUILLON_ADAPTER_NONE;
    // The same formula as for devices read from the database, so the device has the same id before
    // and after it is committed: serial port ix 1 gives 9001 both times.
    err = QuillonDeviceUniqueId(kind, busType, QuillonDeviceOnBus(kind) ? controller : 0, unit,
                                &id);
    QuillonHandleRecord *d = err == QUILLON_OK ? QuillonHandle_Alloc(kind, NULL, rec, &h) : NULL;
    if (err == QUILLON_OK && d == NULL) {
      err = QUILLON_TOO_MANY_HANDLES;
    }
    if (d != NULL) {
      QuillonVMDevice *dev = static_cast<QuillonVMDevice *>(Util_SafeCalloc(1, sizeof *dev));
      dev->uniqueId = id;
      dev->adapterType = busType;
      dev->controller = QuillonDeviceOnBus(kind) ? controller : 0;
      dev->unit = unit;
      dev->slot = slot;
      d->privateData = dev;
      d->vmdbCtx = ctx;
      d->vmdbPath = path;
      // The record owns the string now; clearing the pointer keeps the free at the end from
      // releasing it a second time.
      path = NULL;
      d->commandPath = Util_SafeStrdup(rec->commandPath);
      // The 0 leaves the handle without an edited device, which is how QuillonVM_ConnectDevice
      // recognises a device that was added in this copy.
      err = QuillonHandle_LinkWorkingCopy(0, h);
      if (err == QUILLON_OK && backingType != 0 && backingType != QUILLON_BACKING_NONE) {
        err = QuillonBacking_FromSettings(d, dev, backingType, backingSettings);
      }
    }
    if (err == QUILLON_OK) {
      // The reference from the allocation goes to the list, and the added one goes to the caller,
      // who releases it independently.
      QuillonDeviceAppend(vm, h);
      QuillonHandle_AddRef(h);
      *device = h;
    } else if (h != 0) {
      QuillonDeviceDrop(h);
    }
  }
  free(path);
  QuillonHandle_Unlock(rec);
  return err;
}

// --- Removing and connecting -------------------------------------------------------

QuillonErrorCode QuillonVM_RemoveDevice(QuillonHandle copy, QuillonHandle device,
                                        Bool deleteFiles) {
  // The order protects the device: files go first, then the element is marked removed, and only
  // then does the handle leave the list. A failure on the way leaves the device listed.
  void *data = NULL;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(copy, QUILLON_HANDLETYPE_VM, &data);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonVMState *vm = static_cast<QuillonVMState *>(data);
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  QuillonHandleRecord *d = NULL;
  int32 at = -1;
  if (!rec->isWorkingCopy || rec->commandPath == NULL) {
    err = QUILLON_HANDLE_NOT_EDITING;
  } else if (QuillonDeviceData(device, &d) == NULL) {
    err = QUILLON_INVALID_ARG;
  } else {
    // The handle may be a valid device of another VM or of the edited original, so it has to be
    // found in this copy's own list.
    for (int32 i = 0; i < vm->deviceCount && at < 0; i++) {
      at = vm->devices[i] == device ? i : -1;
    }
    err = at < 0 ? (QuillonErrorCode)QUILLON_DEVICE_NOT_FOUND : (QuillonErrorCode)QUILLON_OK;
  }
  // Kinds that can be backed by a file accept the request, but only for a disk is a file deleted
  // here. For the rest, such as a NIC, asking for deletion is an error.
  if (err == QUILLON_OK && deleteFiles) {
    int32 t = d->type;
    if (t != QUILLON_HANDLETYPE_DISK && t != QUILLON_HANDLETYPE_CDROM &&
        t != QUILLON_HANDLETYPE_FLOPPY && t != QUILLON_HANDLETYPE_SERIAL_PORT &&
        t != QUILLON_HANDLETYPE_PARALLEL_PORT) {
      err = QUILLON_INVALID_ARG;
    } else if (t == QUILLON_HANDLETYPE_DISK) {
      // A disk backed by a file takes that disk, every file of it, along.
      char file[VMDB_MAX_PATH];
      std::string node(d->vmdbPath);
      char hostif[QUILLON_DEVICE_TEXT] = "";
      Vmdb_Get(d->vmdbCtx, (node + "hostif/").c_str(), hostif, sizeof hostif);
      // A disk on a host device is left alone. One without a file name has nothing to delete and
      // is simply removed, without an error.
      if (strcmp(hostif, "device") != 0 &&
          Vmdb_Get(d->vmdbCtx, (node + "file/").c_str(), file, sizeof file) >= 0 &&
          file[0] != '\0') {
        std::string full = file;
        // A relative name is taken from the directory of the VM's configuration file: "a.dsk"
        // beside "/vms/one/one.cfg" becomes "/vms/one/a.dsk".
        if (file[0] != '/' && vm->configPath != NULL) {
          const char *slash = strrchr(vm->configPath, '/');
          if (slash != NULL) {
            full = std::string(vm->configPath, slash - vm->configPath + 1) + file;
          }
        }
        if (DiskLib_Unlink(full.c_str(), NULL) != DISKLIBERR_SUCCESS) {
          err = QUILLON_FAIL;
        }
      }
    }
  }
  if (err == QUILLON_OK) {
    err = QuillonDevice_MarkRemoved(rec, d->vmdbPath);
  }
  if (err == QUILLON_OK) {
    // The last handle fills the gap, so the order changes: removing index 0 of three puts the
    // former third device at 0. Indexes obtained before a removal are no longer valid.
    vm->devices[at] = vm->devices[vm->deviceCount - 1];
    vm->deviceCount--;
    // Must come last, since d and its vmdbPath belong to the handle being let go.
    QuillonDeviceDrop(device);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// Changes no state itself: it adds a request, the device's key and the wanted state, to the copy's
// command input. The current state is read elsewhere, from "rux/remDev/#" by QuillonDeviceGetBool.
QuillonErrorCode QuillonVM_ConnectDevice(QuillonHandle copy, QuillonHandle device, Bool connected) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(copy, QUILLON_HANDLETYPE_VM, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  QuillonHandleRecord *d = NULL;
  if (!rec->isWorkingCopy || rec->commandPath == NULL) {
    err = QUILLON_HANDLE_NOT_EDITING;
  } else if (QuillonDeviceData(device, &d) == NULL) {
    err = QUILLON_INVALID_ARG;
  } else if (d->vmdbCtx == NULL) {
    err = QUILLON_FAIL;
  } else if (d->editedHandle == NULL || d->editedHandle->vmdbPath == NULL) {
    err = QUILLON_INVALID_ARG; // added in this copy: it has no key yet
  }
  char key[QUILLON_DEVICE_TEXT];
  if (err == QUILLON_OK) {
    // The key is taken from the edited device's element, not the copy's, because the element in
    // the copy's command input need not hold one.
    std::string elem = QuillonDeviceElementOf(d->editedHandle->vmdbPath);
    if (elem.empty() || Vmdb_Get(rec->vmdbCtx, (elem + "key/").c_str(), key, sizeof key) < 0) {
      err = QUILLON_VMDB_ERROR;
    }
  }
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  if (err == QUILLON_OK &&
      (Vmdb_SetCurrentPath(rec->vmdbCtx, rec->vmdbPath) < 0 ||
       Vmdb_SetCurrentPath(rec->vmdbCtx, rec->commandPath) < 0 ||
       Vmdb_NewArrayIndex(rec->vmdbCtx, "in/remDev/#", rel) < 0 ||
       Vmdb_GetAbsPath(rec->vmdbCtx, rel, abs) < 0 ||
       Vmdb_Set(rec->vmdbCtx, (std::string(abs) + "key/").c_str(), key) < 0 ||
       Vmdb_SetBool(rec->vmdbCtx, (std::string(abs) + "connected/").c_str(), connected) < 0)) {
    err = QUILLON_VMDB_ERROR;
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// --- The kinds' slots --------------------------------------------------------------

static Bool QuillonDeviceIsRemovable(int32 type) {
  // Like QuillonDeviceIsKind this leans on the order of the type constants, here from CDROM to
  // PARALLEL_PORT. Disks and the controllers fall outside, as they do for the removable media
  // written when adding.
  return (type >= QUILLON_HANDLETYPE_CDROM && type <= QUILLON_HANDLETYPE_PARALLEL_PORT) ||
         type == QUILLON_HANDLETYPE_SOUND_ES1371 || type == QUILLON_HANDLETYPE_SOUND_SB16;
}

// Answered from the handle's own fields without touching the database, so the values are those of
// the last refresh or change.
static QuillonErrorCode QuillonDeviceGetInt(QuillonHandleRecord *rec, int32 id, int32 *out) {
  QuillonVMDevice *dev = static_cast<QuillonVMDevice *>(rec->privateData);
  if (dev == NULL) {
    return QUILLON_INVALID_ARG;
  }
  if (id == QUILLON_PROP_DEVICE_UNIQUE_ID) {
    *out = dev->uniqueId;
  } else if (id == QUILLON_PROP_DEVICE_ADAPTER_TYPE) {
    *out = dev->adapterType;
  } else {
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
  return QUILLON_OK;
}

static QuillonErrorCode QuillonDeviceSetIntOp(QuillonHandleRecord *rec, int32 id, int32 value) {
  QuillonVMDevice *dev = static_cast<QuillonVMDevice *>(rec->privateData);
  if (dev == NULL) {
    return QUILLON_INVALID_ARG;
  }
  if (id != QUILLON_PROP_DEVICE_ADAPTER_TYPE) {
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
  // Changes the field in memory only; neither the database nor the unique id is touched here.
  dev->adapterType = value;
  return QUILLON_OK;
}

// Connected now: the first "rux/remDev/#" element carrying the device's key.
static QuillonErrorCode QuillonDeviceGetBool(QuillonHandleRecord *rec, int32 id, Bool *out) {
  if (id != QUILLON_PROP_DEVICE_CONNECTED) {
    return QUILLON_UNRECOGNIZED_PROPERTY;
  }
  if (!QuillonDeviceIsRemovable(rec->type)) {
    return QUILLON_INVALID_HANDLE;
  }
  // The list of removable devices belongs to the VM, not to the device, so the parent's path is
  // needed as well as the device's own.
  QuillonHandleRecord *vmRec = rec->parent;
  if (rec->vmdbCtx == NULL || rec->vmdbPath == NULL || vmRec == NULL || vmRec->vmdbPath == NULL) {
    return QUILLON_FAIL;
  }
  *out = FALSE;
  VmdbCtx *ctx = rec->vmdbCtx;
  char key[QUILLON_DEVICE_TEXT];
  std::string elem = QuillonDeviceElementOf(rec->vmdbPath);
  if (Vmdb_Get(ctx, (elem + "key/").c_str(), key, sizeof key) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  std::string arr = std::string(vmRec->vmdbPath) + "rux/remDev/#";
  char next[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  if (Vmdb_SetCurrentPath(ctx, vmRec->vmdbPath) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  VmdbResult r = Vmdb_GetNextSibling(ctx, arr.c_str(), next);
  while (r == VMDB_S_OK) {
    char other[QUILLON_DEVICE_TEXT];
    if (Vmdb_GetAbsPath(ctx, next, abs) < 0 ||
        Vmdb_Get(ctx, (std::string(abs) + "key/").c_str(), other, sizeof other) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    // The first element with the key decides and ends the walk. States other than exactly
    // "connected" read as FALSE.
    if (strcasecmp(other, key) == 0) {
      char state[QUILLON_DEVICE_TEXT];
      if (Vmdb_Get(ctx, (std::string(abs) + "connectState/val/").c_str(), state, sizeof state) <
          0) {
        return QUILLON_VMDB_ERROR;
      }
      *out = strcmp(state, "connected") == 0;
      return QUILLON_OK;
    }
    r = Vmdb_GetNextSibling(ctx, abs, next);
  }
  // A device without an element in the list is not an error: *out is still FALSE from above and
  // the result is QUILLON_OK.
  return r < 0 && r != VMDB_E_NOT_FOUND ? QUILLON_VMDB_ERROR : QUILLON_OK;
}

static QuillonErrorCode QuillonDeviceBeginEdit(QuillonHandleRecord *edited,
                                               QuillonHandleRecord *copy) {
  QuillonVMDevice *src = static_cast<QuillonVMDevice *>(edited->privateData);
  if (src == NULL || copy->parent == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonVMDevice *dev = static_cast<QuillonVMDevice *>(Util_SafeMalloc(sizeof *dev));
  *dev = *src;
  // The struct copy brought the edited device's backing along. It is cleared so that a failure
  // below, followed by the destroy slot, does not drop a backing that belongs to the edited
  // device.
  dev->backing = 0;
  copy->privateData = dev;
  // The copy works through the context and command path of the VM's working copy, so its changes
  // go where those of the VM go.
  copy->vmdbCtx = copy->parent->vmdbCtx;
  free(copy->commandPath);
  copy->commandPath = copy->parent->commandPath != NULL ? Util_SafeStrdup(copy->parent->commandPath)
                                                        : NULL;
  return QuillonBacking_CopyForEdit(copy, dev, src->backing);
}

static void QuillonDeviceDestroy(void *privateData) {
  QuillonVMDevice *dev = static_cast<QuillonVMDevice *>(privateData);
  // The backing handle is held in dev, so it must be dropped before the memory goes.
  QuillonBacking_Drop(dev);
  free(dev);
}

QuillonHandleOps QuillonDeviceInt_TypeOps(void) {
  // Slots not assigned here stay null from the empty initialiser.
  QuillonHandleOps ops = {};
  ops.getInt = QuillonDeviceGetInt;
  ops.setInt = QuillonDeviceSetIntOp;
  ops.getBool = QuillonDeviceGetBool;
  ops.beginEdit = QuillonDeviceBeginEdit;
  ops.destroy = QuillonDeviceDestroy;
  return ops;
}

// --- Network adapters on LAN segments ----------------------------------------------

// Calls fn(element) for each present "nic" element whose host interface is
// "pvn", until it returns FALSE. 4 for a database failure.
template <typename Fn>
static QuillonErrorCode QuillonDeviceEachPvnNic(QuillonHandleRecord *rec, Fn fn) {
  // The walk shared by finding and detaching. The caller holds the VM's lock and has made sure
  // that the record has a context and a path.
  VmdbCtx *ctx = rec->vmdbCtx;
  std::string arr = std::string(rec->vmdbPath) + "rux/cfgState/val/dev/#";
  char next[VMDB_MAX_PATH];
  char elem[VMDB_MAX_PATH];
  if (Vmdb_SetCurrentPath(ctx, rec->vmdbPath) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  VmdbResult r = Vmdb_GetNextSibling(ctx, arr.c_str(), next);
  while (r == VMDB_S_OK) {
    // One buffer serves twice: it holds the class first and, once that has proved to be "nic", the
    // host interface.
    char text[QUILLON_DEVICE_TEXT];
    Bool present = FALSE;
    if (Vmdb_GetAbsPath(ctx, next, elem) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    std::string e(elem);
    if (Vmdb_GetBool(ctx, (e + "present/").c_str(), &present) < 0 ||
        Vmdb_Get(ctx, (e + "class/").c_str(), text, sizeof text) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    if (present && strcmp(text, "nic") == 0) {
      if (Vmdb_Get(ctx, (e + "class/nic/hostif/").c_str(), text, sizeof text) < 0) {
        return QUILLON_VMDB_ERROR;
      }
      if (strcmp(text, "pvn") == 0) {
        // fn is given the error by address. FALSE with QUILLON_OK means "done", FALSE with an
        // error means "failed", and this value is returned either way.
        QuillonErrorCode err = QUILLON_OK;
        if (!fn(e, &err)) {
          return err;
        }
      }
    }
    // Continues from the absolute path, so the walk does not depend on what fn does to the
    // context's current path.
    r = Vmdb_GetNextSibling(ctx, elem, next);
  }
  return r < 0 && r != VMDB_E_NOT_FOUND ? QUILLON_VMDB_ERROR : QUILLON_OK;
}

QuillonErrorCode QuillonVM_FindNICOnLANSegment(QuillonHandle vm, const char *segmentId, Bool *found,
                                               int32 *index) {
  // index is written only when a NIC is found, so callers look at found first.
  if (found == NULL || index == NULL || segmentId == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *found = FALSE;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  // A VM without a node has no NICs to search: the result is QUILLON_OK with found FALSE.
  if (rec->vmdbCtx != NULL && rec->vmdbPath != NULL) {
    err = QuillonDeviceEachPvnNic(rec, [&](const std::string &e, QuillonErrorCode *stop) {
      char id[QUILLON_DEVICE_TEXT];
      if (Vmdb_Get(rec->vmdbCtx, (e + "class/nic/hostif/pvn/pvnID/").c_str(), id, sizeof id) < 0) {
        *stop = QUILLON_VMDB_ERROR;
        return FALSE;
      }
      if (strcasecmp(id, segmentId) != 0) {
        return TRUE;
      }
      // The first NIC on the segment wins. The walk stops here whether its number could be read or
      // not, and only stop tells the two apart.
      if (Vmdb_GetInt(rec->vmdbCtx, (e + "class/nic/ix/").c_str(), index) < 0) {
        *stop = QUILLON_VMDB_ERROR;
      } else {
        *found = TRUE;
      }
      return FALSE;
    });
  }
  QuillonHandle_Unlock(rec);
  return err;
}

QuillonErrorCode QuillonVM_DetachNICsFromLANSegments(QuillonHandle copy) {
  QuillonHandleRecord *rec = QuillonHandle_Lookup(copy, QUILLON_HANDLETYPE_VM, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  if (!rec->isWorkingCopy || rec->commandPath == NULL) {
    err = QUILLON_HANDLE_NOT_EDITING;
  } else if (rec->vmdbPath != NULL) {
    std::string command = rec->commandPath;
    // Reads the configuration state but writes to the command input, so the array being walked
    // does not change under the loop. A failed write ends it, with the earlier writes left in
    // place.
    err = QuillonDeviceEachPvnNic(rec, [&](const std::string &e, QuillonErrorCode *stop) {
      // Always found, as the walked array's path contains "/val/dev/". With command "C/" the
      // element ".../cfgState/val/dev/#_x/" maps to "C/in/val/dev/#_x/".
      size_t at = e.find("/val/dev/");
      std::string input = command + "in" + e.substr(at);
      // The class is written before the host interface, which lies below "class/nic/".
      if (Vmdb_Set(rec->vmdbCtx, (input + "class/").c_str(), "nic") < 0 ||
          Vmdb_Set(rec->vmdbCtx, (input + "class/nic/hostif/").c_str(), "bridged") < 0) {
        *stop = QUILLON_VMDB_ERROR;
        return FALSE;
      }
      return TRUE;
    });
  }
  QuillonHandle_Unlock(rec);
  return err;
}
