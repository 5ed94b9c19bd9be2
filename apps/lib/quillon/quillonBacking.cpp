// Backing handles: the backing type a device's node implies, backings made
// from the database or from a client's settings (written into the working
// copy's command), their copies for editing, and the preparation of the
// device's node in the command input before a property write.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps/lib/quillon/quillonBackingInt.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "lib/misc/panic.h"
#include "lib/vmdb/vmdb.h"

// Size of the buffer for the tree values from which QuillonBacking_ImpliedType derives a type.
#define QUILLON_BACKING_TEXT 64

// The private state: the record itself, one plain block.
struct QuillonBackingData {
  // Points back to the record that holds this block as its private data. The block owns nothing,
  // which is why QuillonHandle_FreeData is enough as the destroy slot.
  QuillonHandleRecord *rec;
};

// Both a missing handle and a handle whose type reads as 0 give QUILLON_BACKING_NONE, so callers
// have a single value to test for.
int32 QuillonBacking_TypeOf(const QuillonVMDevice *dev) {
  int32 type = dev->backing != 0 ? QuillonHandle_GetType(dev->backing) : 0;
  return type != 0 ? type : QUILLON_BACKING_NONE;
}

// Only reads the tree. The type is preset to none, so an error or an unknown "hostif/" value
// leaves it at none, the latter with QUILLON_OK. Example: a CD-ROM with "hostif/" at "device" and
// clientDevice true gives the remote device backing; with "image" it gives the file backing.
QuillonErrorCode QuillonBacking_ImpliedType(QuillonHandleRecord *device, int32 *type) {
  *type = QUILLON_BACKING_NONE;
  VmdbCtx *ctx = device->vmdbCtx;
  std::string node = device->vmdbPath != NULL ? device->vmdbPath : "";
  // A device without a context or a path has nothing to derive from, which counts as having no
  // backing and not as an error.
  if (ctx == NULL || node.empty()) {
    return QUILLON_OK;
  }
  char text[QUILLON_BACKING_TEXT];
  switch (device->type) {
  case QUILLON_HANDLETYPE_DISK:
  case QUILLON_HANDLETYPE_CDROM:
  case QUILLON_HANDLETYPE_FLOPPY:
  case QUILLON_HANDLETYPE_SERIAL_PORT:
  case QUILLON_HANDLETYPE_PARALLEL_PORT: {
    // Node names are appended directly, so the device's path must end with a slash.
    if (Vmdb_Get(ctx, (node + "hostif/").c_str(), text, sizeof text) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    if (strcmp(text, "device") == 0) {
      Bool client = FALSE;
      // Only CD-ROM and floppy drives are asked for clientDevice; for disks and ports client stays
      // FALSE, and "device" gives the plain device backing.
      if ((device->type == QUILLON_HANDLETYPE_CDROM || device->type == QUILLON_HANDLETYPE_FLOPPY) &&
          Vmdb_GetBool(ctx, (node + "hostif/device/clientDevice/").c_str(), &client) < 0) {
        return QUILLON_VMDB_ERROR;
      }
      *type = client ? QUILLON_HANDLETYPE_VD_REMOTE_DEVICE_BACKING
                     : QUILLON_HANDLETYPE_VD_DEVICE_BACKING;
    } else if (strcmp(text, "file") == 0 || strcmp(text, "image") == 0) {
      *type = QUILLON_HANDLETYPE_VD_FILE_BACKING;
    } else if (strcmp(text, "pipe") == 0) {
      *type = QUILLON_HANDLETYPE_VD_PIPE_BACKING;
    }
    return QUILLON_OK;
  }
  // These kinds have one possible backing, so the tree is not read.
  case QUILLON_HANDLETYPE_SCSI_GENERIC:
  case QUILLON_HANDLETYPE_SOUND_ES1371:
  case QUILLON_HANDLETYPE_SOUND_SB16:
    *type = QUILLON_HANDLETYPE_VD_DEVICE_BACKING;
    return QUILLON_OK;
  case QUILLON_HANDLETYPE_NIC:
    // For a network card only whether the name is empty counts: any name means a switch backing,
    // an empty one the legacy kind.
    if (Vmdb_Get(ctx, (node + "networkName/").c_str(), text, sizeof text) < 0) {
      return QUILLON_VMDB_ERROR;
    }
    *type = text[0] != '\0' ? QUILLON_HANDLETYPE_VD_SWITCH_BACKING
                            : QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING;
    return QUILLON_OK;
  default:
    return QUILLON_OK;
  }
}

// A backing handle of the type below the device, with the device's context
// and paths.
static QuillonErrorCode QuillonBackingCreate(QuillonHandleRecord *device, int32 type,
                                             QuillonHandle *out) {
  *out = 0;
  // All checks come before the allocation, so a refused type leaves no handle to undo and *out
  // stays 0. A type must be a backing and one that can be instantiated, not just a base type.
  const QuillonHandleTypeInfo *info = QuillonHandleType_GetInfo(type);
  if (info == NULL || !QuillonHandleType_IsA(type, QUILLON_HANDLETYPE_VD_BACKING) ||
      !(info->flags & QUILLON_TYPE_INSTANTIABLE)) {
    return QUILLON_INVALID_ARG;
  }
  // The table belongs to the pair of device type and backing type; no table means that the two do
  // not go together.
  const QuillonPropertyDesc *table = QuillonProperty_GetBackingTable(device->type, type);
  if (table == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle h = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(type, NULL, device, &h);
  if (rec == NULL) {
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonBackingData *data = static_cast<QuillonBackingData *>(Util_SafeMalloc(sizeof *data));
  data->rec = rec;
  rec->privateData = data;
  rec->propertyTable = table;
  // The context pointer is shared with the device, while both paths are copied for this record.
  // Carrying the device's own paths lets QuillonBackingInputNode work on a backing record just as
  // on a device record.
  rec->vmdbCtx = device->vmdbCtx;
  rec->vmdbPath = device->vmdbPath != NULL ? Util_SafeStrdup(device->vmdbPath) : NULL;
  rec->commandPath = device->commandPath != NULL ? Util_SafeStrdup(device->commandPath) : NULL;
  *out = h;
  return QUILLON_OK;
}

// Gives up the one reference that dev holds. Clearing the field makes a second call do nothing.
void QuillonBacking_Drop(QuillonVMDevice *dev) {
  if (dev->backing != 0) {
    QuillonHandle_Close(dev->backing);
    QuillonHandle_Release(dev->backing);
    dev->backing = 0;
  }
}

// Takes over the caller's reference on h. Call it only once the new handle is complete, because
// the old backing is gone from here on.
static void QuillonBackingReplace(QuillonVMDevice *dev, QuillonHandle h) {
  QuillonBacking_Drop(dev);
  dev->backing = h;
}

// Refuses working copies, whose backings come from QuillonBacking_CopyForEdit or
// QuillonBacking_FromSettings. When the tree implies no backing, the result is QUILLON_OK and
// dev->backing stays as it was.
QuillonErrorCode QuillonBacking_FromVmdb(QuillonHandleRecord *device, QuillonVMDevice *dev) {
  if (device->isWorkingCopy) {
    return QUILLON_INVALID_ARG;
  }
  int32 type = QUILLON_BACKING_NONE;
  QuillonErrorCode err = QuillonBacking_ImpliedType(device, &type);
  if (err != QUILLON_OK || type == QUILLON_BACKING_NONE) {
    return err;
  }
  QuillonHandle h = 0;
  err = QuillonBackingCreate(device, type, &h);
  if (err == QUILLON_OK) {
    QuillonBackingReplace(dev, h);
  }
  return err;
}

QuillonErrorCode QuillonBacking_CopyForEdit(QuillonHandleRecord *device, QuillonVMDevice *dev,
                                            QuillonHandle edited) {
  // Overwritten without a release, unlike in QuillonBacking_Drop: dev must not own a backing when
  // it is passed in.
  dev->backing = 0;
  int32 type = edited != 0 ? QuillonHandle_GetType(edited) : 0;
  // An original without a backing gives a copy without one, and that is a success.
  if (type == 0) {
    return QUILLON_OK;
  }
  QuillonHandle h = 0;
  QuillonErrorCode err = QuillonBackingCreate(device, type, &h);
  if (err == QUILLON_OK) {
    // Ties the new backing to the one being edited. Until this succeeds dev does not hold h, so
    // the failure path has to close and release it here.
    err = QuillonHandle_LinkWorkingCopy(edited, h);
    if (err != QUILLON_OK) {
      QuillonHandle_Close(h);
      QuillonHandle_Release(h);
      return err;
    }
    dev->backing = h;
  }
  return err;
}

// --- Settings into the command ------------------------------------------------------

// The device's node in the command input, made current, with the class and
// subclass names as their nodes' values.
static QuillonErrorCode QuillonBackingInputNode(QuillonHandleRecord *rec) {
  const char *path = rec->vmdbPath;
  // Everything after "/val/dev/" is moved below the command's "in/val/dev/". A path without that
  // part cannot be mapped and is refused, as is a record without a command path.
  const char *dev = path != NULL ? strstr(path, "/val/dev/") : NULL;
  if (rec->vmdbCtx == NULL || rec->commandPath == NULL || dev == NULL) {
    return QUILLON_INVALID_ARG;
  }
  VmdbCtx *ctx = rec->vmdbCtx;
  std::string input = std::string("in/val/dev/") + (dev + strlen("/val/dev/"));
  // The "in/..." paths below are relative, so the command has to be the current path before the
  // first of them is used.
  if (Vmdb_SetCurrentPath(ctx, rec->commandPath) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  // "<elem>/class/<cls>/[subclass/<sub>/]": each name is its node's value.
  for (const char *word : {"/class/", "/subclass/"}) {
    // The leading slash matters: "/class/" does not match inside "/subclass/", so each word finds
    // its own place. A path without a subclass just skips the second round.
    size_t at = input.find(word);
    if (at == std::string::npos) {
      continue;
    }
    size_t start = at + strlen(word);
    // For "in/val/dev/##3/class/floppy/" the name is "floppy" and the node
    // "in/val/dev/##3/class/", which receives that name as its value. Cutting at start - 1 drops
    // the slash that is then put back.
    std::string name = input.substr(start, input.find('/', start) - start);
    std::string node = input.substr(0, start - 1) + "/";
    if (!name.empty() && Vmdb_Set(ctx, node.c_str(), name.c_str()) < 0) {
      return QUILLON_VMDB_ERROR;
    }
  }
  char abs[VMDB_MAX_PATH];
  // The absolute path is taken while the command is still current, and then the device's node
  // becomes current. That position is part of the result: the callers' later writes, such as
  // "hostif/", are relative to it.
  if (Vmdb_GetAbsPath(ctx, input.c_str(), abs) < 0 || Vmdb_SetCurrentPath(ctx, abs) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  return QUILLON_OK;
}

// Writes settings relative to the current path, so QuillonBackingInputNode must have run before.
// The flag ok is sticky: after the first failed write the later ones are skipped, and
// QuillonBacking_FromSettings turns it into an error at the end.
struct QuillonBackingWriter {
  VmdbCtx *ctx;
  QuillonPropertyList *list;
  Bool ok = TRUE;
  Bool Has(int32 id) {
    QuillonPropertyEntry *e = NULL;
    return list != NULL && QuillonPropertyList_Find(list, id, 0, 0, FALSE, &e) == QUILLON_OK;
  }
  // A property that cannot be read leaves s null and yields an empty string. The string handed out
  // belongs to the caller and is freed here once copied.
  std::string Text(int32 id) {
    char *s = NULL;
    QuillonPropertyList_GetString(list, id, 0, &s);
    std::string out = s != NULL ? s : "";
    free(s);
    return out;
  }
  void Set(const char *path, const std::string &v) {
    ok = ok && Vmdb_Set(ctx, path, v.c_str()) >= 0;
  }
  // This setter and the two below write nothing for an absent property and leave ok alone, which
  // is what makes a setting optional.
  void SetText(const char *path, int32 id) {
    if (Has(id)) {
      Set(path, Text(id));
    }
  }
  void SetFlag(const char *path, int32 id) {
    Bool b = FALSE;
    if (Has(id) && QuillonPropertyList_GetBool(list, id, 0, &b) == QUILLON_OK) {
      ok = ok && Vmdb_SetBool(ctx, path, b) >= 0;
    }
  }
  void SetInt(const char *path, int32 id) {
    int32 i = 0;
    if (Has(id) && QuillonPropertyList_GetInt(list, id, 0, &i) == QUILLON_OK) {
      ok = ok && Vmdb_SetInt(ctx, path, i) >= 0;
    }
  }
};

static QuillonErrorCode QuillonBackingWrite(QuillonHandleRecord *device, int32 type,
                                            QuillonBackingWriter &w) {
  Bool device32 = type == QUILLON_HANDLETYPE_VD_DEVICE_BACKING;
  Bool client33 = type == QUILLON_HANDLETYPE_VD_REMOTE_DEVICE_BACKING;
  Bool file34 = type == QUILLON_HANDLETYPE_VD_FILE_BACKING;
  auto need = [&](int32 id) { return w.Has(id); };
  // In each case the type and the required properties are checked before the first write through
  // w, so a refusal leaves no partial settings. The return value reports only such refusals; a
  // failed database write shows in w.ok.
  switch (device->type) {
  case QUILLON_HANDLETYPE_DISK:
    if (!file34 && !device32) {
      return QUILLON_INVALID_ARG;
    }
    // Disks name their backing through 15000 whether it is a file or a device; the other device
    // kinds use 15001 for a host device.
    if (!need(15000)) {
      return QUILLON_MISSING_REQUIRED_PROPERTY;
    }
    w.SetText("file/", 15000);
    w.Set("hostif/", file34 ? "file" : "device");
    // Size, layout and mode go with a file only, and each of them is optional.
    if (file34) {
      w.SetInt("hostif/file/size/", 18007);
      w.SetFlag("hostif/file/mono/", 15004);
      w.SetFlag("hostif/file/flat/", 15005);
      w.SetText("mode/", 1202);
    }
    return QUILLON_OK;
  case QUILLON_HANDLETYPE_CDROM:
  case QUILLON_HANDLETYPE_FLOPPY:
    if (file34) {
      if (!need(15000)) {
        return QUILLON_MISSING_REQUIRED_PROPERTY;
      }
      w.Set("hostif/", "image");
      w.SetText("hostif/image/filePath/", 15000);
    } else if (device32 || client33) {
      if (!need(15001)) {
        return QUILLON_MISSING_REQUIRED_PROPERTY;
      }
      w.Set("hostif/", "device");
      w.SetText("hostif/device/hostdev/", 15001);
      if (device->type == QUILLON_HANDLETYPE_CDROM) {
        w.SetFlag("hostif/device/raw/", 16000);
        w.SetFlag("hostif/device/exclusive/", 16001);
      }
      // Written for both kinds, TRUE or FALSE, since this flag is what QuillonBacking_ImpliedType
      // uses to tell them apart when it reads the node back.
      w.ok = w.ok && Vmdb_SetBool(w.ctx, "hostif/device/clientDevice/", client33) >= 0;
    } else {
      // The refusal depends on the drive: a floppy reports QUILLON_FAIL, a CD-ROM
      // QUILLON_INVALID_ARG.
      return device->type == QUILLON_HANDLETYPE_FLOPPY ? QUILLON_FAIL : QUILLON_INVALID_ARG;
    }
    return QUILLON_OK;
  case QUILLON_HANDLETYPE_SCSI_GENERIC:
    if (!device32) {
      return QUILLON_INVALID_ARG;
    }
    if (!need(15001)) {
      return QUILLON_MISSING_REQUIRED_PROPERTY;
    }
    // No "hostif/" choice is written, as this device kind has a single possible backing.
    w.SetText("hostdev/", 15001);
    return QUILLON_OK;
  case QUILLON_HANDLETYPE_NIC:
    if (type == QUILLON_HANDLETYPE_VD_SWITCH_BACKING) {
      if (!need(18000)) {
        return QUILLON_MISSING_REQUIRED_PROPERTY;
      }
      w.SetText("networkName/", 18000);
      return QUILLON_OK;
    }
    if (type != QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING) {
      return QUILLON_INVALID_ARG;
    }
    if (!need(18002)) {
      return QUILLON_MISSING_REQUIRED_PROPERTY;
    }
    {
      // The kind compares without case and is written in the tree's own
      // spelling: the tree takes only its alternatives' names ("NAT" is "nat").
      static const char *const kinds[] = {"monitor_dev", "custom", "bridged", "hostOnly", "nat"};
      std::string given = w.Text(18002);
      std::string kind;
      for (const char *k : kinds) {
        if (strcasecmp(given.c_str(), k) == 0) {
          kind = k;
        }
      }
      // Empty text matches none of the kinds and ends here too.
      if (kind.empty()) {
        return QUILLON_INVALID_PROPERTY_VALUE;
      }
      Bool monitor = kind == "monitor_dev";
      Bool custom = kind == "custom";
      // 18003 is required for these two kinds only, and lands in a different node for each:
      // "devName/" for monitor_dev, "hostif/custom/brix/" for custom. With bridged, hostOnly or
      // nat it is ignored even when given.
      if ((monitor || custom) && !need(18003)) {
        return QUILLON_MISSING_REQUIRED_PROPERTY;
      }
      if (monitor) {
        w.SetText("devName/", 18003);
      }
      w.Set("hostif/", kind);
      if (custom) {
        w.SetText("hostif/custom/brix/", 18003);
      }
    }
    return QUILLON_OK;
  case QUILLON_HANDLETYPE_SERIAL_PORT:
  case QUILLON_HANDLETYPE_PARALLEL_PORT:
    if (file34) {
      if (!need(15000)) {
        return QUILLON_MISSING_REQUIRED_PROPERTY;
      }
      w.Set("hostif/", "file");
      w.SetText("hostif/file/filePath/", 15000);
    } else if (device32) {
      if (!need(15001)) {
        return QUILLON_MISSING_REQUIRED_PROPERTY;
      }
      w.Set("hostif/", "device");
      // Only a serial port gets past the next test with a pipe; a parallel port with a pipe
      // backing falls through to QUILLON_INVALID_ARG.
      w.SetText("hostif/device/hostdev/", 15001);
    } else if (type == QUILLON_HANDLETYPE_VD_PIPE_BACKING &&
               device->type == QUILLON_HANDLETYPE_SERIAL_PORT) {
      if (!need(15002)) {
        return QUILLON_MISSING_REQUIRED_PROPERTY;
      }
      w.Set("hostif/", "pipe");
      w.SetText("hostif/pipe/filePath/", 15002);
      // Without 17000 the end point is left untouched. If it is given, "Client" in any case
      // becomes "client" and every other text becomes "server".
      if (w.Has(17000)) {
        std::string end = w.Text(17000);
        w.Set("hostif/pipe/endPoint/",
              strcasecmp(end.c_str(), "client") == 0 ? "client" : "server");
      }
      w.SetFlag("hostif/pipe/tryNoRxLoss/", 17001);
    } else {
      return QUILLON_INVALID_ARG;
    }
    return QUILLON_OK;
  case QUILLON_HANDLETYPE_SOUND_ES1371:
  case QUILLON_HANDLETYPE_SOUND_SB16: {
    if (!device32) {
      return QUILLON_INVALID_ARG;
    }
    if (!need(15001)) {
      return QUILLON_MISSING_REQUIRED_PROPERTY;
    }
    Bool es = device->type == QUILLON_HANDLETYPE_SOUND_ES1371;
    // The emulation's name is both the value of "emulation/" and the branch below it that takes
    // the host device.
    w.Set("emulation/", es ? "es1371" : "sb16");
    w.SetText(es ? "emulation/es1371/hostdev/" : "emulation/sb16/hostdev/", 15001);
    return QUILLON_OK;
  }
  default:
    return QUILLON_INVALID_ARG;
  }
}

// Checks the settings, writes them into the working copy's command, then makes the handle that
// stands for them. dev->backing is replaced last, so a failure at any step keeps the previous
// handle.
QuillonErrorCode QuillonBacking_FromSettings(QuillonHandleRecord *device, QuillonVMDevice *dev,
                                             int32 type, QuillonHandle settings) {
  if (!device->isWorkingCopy) {
    return QUILLON_INVALID_ARG;
  }
  // Controllers have no backing: the call succeeds without looking at the type or the settings.
  if (device->type == QUILLON_HANDLETYPE_SCSI_CONTROLLER ||
      device->type == QUILLON_HANDLETYPE_USB_CONTROLLER) {
    return QUILLON_OK;
  }
  void *data = NULL;
  if (QuillonHandle_Lookup(settings, QUILLON_HANDLETYPE_PROPERTY_LIST, &data) == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonPropertyList *list = static_cast<QuillonPropertyList *>(data);
  const QuillonPropertyDesc *table = QuillonProperty_GetBackingTable(device->type, type);
  if (table == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Every entry must match a table row in both id and value type before anything is written; the
  // row with id 0 ends the table. So 15001 given with another value type than its row's is refused
  // as unrecognized, just like an unknown id.
  for (QuillonPropertyEntry *e = list->head; e != NULL; e = e->next) {
    const QuillonPropertyDesc *row = table;
    while (row->id != 0 && !(row->id == e->id && row->type == e->type)) {
      row++;
    }
    if (row->id == 0) {
      return QUILLON_UNRECOGNIZED_PROPERTY;
    }
  }
  QuillonErrorCode err = QuillonBackingInputNode(device);
  QuillonBackingWriter w{device->vmdbCtx, list};
  if (err == QUILLON_OK) {
    err = QuillonBackingWrite(device, type, w);
  }
  // Looked at only when the arguments were accepted, so a refusal from QuillonBackingWrite takes
  // precedence over a database error.
  if (err == QUILLON_OK && !w.ok) {
    err = QUILLON_VMDB_ERROR;
  }
  QuillonHandle h = 0;
  if (err == QUILLON_OK) {
    err = QuillonBackingCreate(device, type, &h);
  }
  if (err == QUILLON_OK) {
    // The 0 says that there is no original: this backing is new in the edit, unlike the one in
    // QuillonBacking_CopyForEdit.
    err = QuillonHandle_LinkWorkingCopy(0, h);
    if (err == QUILLON_OK) {
      QuillonBackingReplace(dev, h);
    } else {
      QuillonHandle_Close(h);
      QuillonHandle_Release(h);
    }
  }
  return err;
}

// --- Client entry points -----------------------------------------------------------

static QuillonHandleRecord *QuillonBackingDevice(QuillonHandle device, QuillonVMDevice **dev) {
  void *data = NULL;
  // On a failed lookup the record is null and *dev is not to be used, so callers test the record
  // first.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(device, QUILLON_HANDLETYPE_VM_DEVICE, &data);
  *dev = static_cast<QuillonVMDevice *>(data);
  return rec;
}

QuillonErrorCode QuillonVMDevice_GetBacking(QuillonHandle device, QuillonHandle *backing) {
  QuillonVMDevice *dev = NULL;
  QuillonHandleRecord *rec = QuillonBackingDevice(device, &dev);
  if (rec == NULL || backing == NULL) {
    return QUILLON_INVALID_ARG;
  }
  QuillonHandle_Lock(rec);
  *backing = dev->backing;
  // The reference is taken under the same lock as the read, so a concurrent
  // QuillonVMDevice_SetBacking cannot drop the handle in between. The caller has to release it.
  QuillonHandle_AddRef(dev->backing);
  QuillonHandle_Unlock(rec);
  return QUILLON_OK;
}

QuillonErrorCode QuillonVMDevice_SetBacking(QuillonHandle device, int32 backingType,
                                            QuillonHandle settings) {
  QuillonVMDevice *dev = NULL;
  QuillonHandleRecord *rec = QuillonBackingDevice(device, &dev);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Held across the whole change, so the tree writes and the exchange of the handle are one step
  // for other users of this lock.
  QuillonHandle_Lock(rec);
  QuillonErrorCode err = QUILLON_OK;
  // Tested first, so a missing backing type is an invalid argument even for the device kinds
  // refused below.
  if (backingType == QUILLON_BACKING_NONE) {
    err = QUILLON_INVALID_ARG;
  } else if (rec->type == QUILLON_HANDLETYPE_SCSI_CONTROLLER ||
             rec->type == QUILLON_HANDLETYPE_USB_CONTROLLER ||
             rec->type == QUILLON_HANDLETYPE_DISK) {
    // Disks are refused here along with the controllers, so the disk case of QuillonBackingWrite
    // is not reached through this entry point.
    err = QUILLON_DEVICE_NO_BACKING;
  } else {
    err = QuillonBacking_FromSettings(rec, dev, backingType, settings);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// --- Property writes ----------------------------------------------------------------

QuillonErrorCode QuillonDevice_PrepareWrite(QuillonHandleRecord *rec, int32 id) {
  // A backing's properties live in its device's node, so the device kind that decides the node
  // comes from the parent; a backing without a parent is refused.
  Bool backing = QuillonHandleType_IsA(rec->type, QUILLON_HANDLETYPE_VD_BACKING);
  QuillonHandleRecord *device = backing ? rec->parent : rec;
  if (device == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // Also leaves the device's node as the current path for the property write that follows.
  QuillonErrorCode err = QuillonBackingInputNode(rec);
  if (err != QUILLON_OK) {
    return err;
  }
  const char *path = NULL;
  const char *value = NULL;
  int32 kind = device->type;
  if (backing) {
    // The property being written decides which alternative "hostif/" must name. Example: 17000 on
    // a serial port selects "pipe". An id that settles nothing leaves value null, and the node
    // keeps its choice.
    path = "hostif/";
    switch (kind) {
    case QUILLON_HANDLETYPE_DISK:
      // 15000 is absent on purpose of the choice: a disk uses it for files and devices alike, so
      // it implies neither.
      value = id == 1203 ? "device" : (id == 15004 || id == 15005 || id == 18007) ? "file" : NULL;
      break;
    case QUILLON_HANDLETYPE_CDROM:
      value = (id == 15001 || id == 16000 || id == 16001) ? "device" : id == 15000 ? "image" : NULL;
      break;
    case QUILLON_HANDLETYPE_FLOPPY:
      value = id == 15000 ? "image" : id == 15001 ? "device" : NULL;
      break;
    case QUILLON_HANDLETYPE_SERIAL_PORT:
    case QUILLON_HANDLETYPE_PARALLEL_PORT:
      // The pipe ids count for serial ports only; on a parallel port they select nothing.
      value = (kind == QUILLON_HANDLETYPE_SERIAL_PORT &&
               (id == 15002 || id == 17000 || id == 17001))
                  ? "pipe"
              : id == 15000 ? "file"
              : id == 15001 ? "device"
                            : NULL;
      break;
    case QUILLON_HANDLETYPE_SOUND_ES1371:
    case QUILLON_HANDLETYPE_SOUND_SB16:
      path = "emulation/";
      value = id == 15001 ? (kind == QUILLON_HANDLETYPE_SOUND_ES1371 ? "es1371" : "sb16") : NULL;
      break;
    default:
      break;
    }
  } else if (id == 550 || id == 551) {
    Bool onBus = kind == QUILLON_HANDLETYPE_DISK || kind == QUILLON_HANDLETYPE_CDROM ||
                 kind == QUILLON_HANDLETYPE_SCSI_GENERIC;
    // Both paths lead to "media/" directly below the device's element. From
    // "##3/class/scsi/subclass/cdrom/" four steps up reach "##3/"; from "##3/class/floppy/", which
    // has no subclass level, two are enough.
    path = onBus ? "../../../../media/" : "../../media/";
    // A disk's media node is left alone; the other kinds are marked removable before the property
    // is written.
    value = kind == QUILLON_HANDLETYPE_DISK ? NULL : "removable";
  }
  // A null value means that there is no choice to write: the call still succeeds, with only the
  // current path moved and the class names set.
  if (value != NULL && Vmdb_Set(rec->vmdbCtx, path, value) < 0) {
    return QUILLON_VMDB_ERROR;
  }
  return QUILLON_OK;
}

// --- The backing types' slots --------------------------------------------------------

QuillonHandleOps QuillonBackingInt_TypeOps(void) {
  // The empty initializer leaves every slot but destroy null.
  QuillonHandleOps ops = {};
  ops.destroy = QuillonHandle_FreeData;
  return ops;
}
