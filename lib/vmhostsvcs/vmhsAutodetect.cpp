// Autodetect device backings: at each power-on, once the VM process's tree is
// mounted, every CD-ROM, floppy, serial, parallel and sound device of the VM
// that is set to "autodetect" gets a host device, written to
// "rux/autodetect/#_<key>/hostdev" where the VM process reads it.
//
// The candidates are the host devices published below the host node. Every
// device the VM names itself and every default from the preferences
// ("defaultDevice.<kind><n>", "defaultDevice.sound") is taken before any
// autodetect device is filled, so an autodetect device never gets a host
// device that another device of the VM uses, wherever that one stands.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"

namespace {

// The values index the candidate lists, the counters and kDefaultPref, so a new kind goes before
// VMHS_AUTO_KINDS and needs a preference name and a counter there. VMHS_AUTO_NONE equals the count
// and is therefore no valid index.
enum VmhsAutoKind {
  VMHS_AUTO_CDROM,
  VMHS_AUTO_FLOPPY,
  VMHS_AUTO_SERIAL,
  VMHS_AUTO_PARALLEL,
  VMHS_AUTO_SOUND,
  VMHS_AUTO_KINDS,
  VMHS_AUTO_NONE = VMHS_AUTO_KINDS,
};

// The default preference of each kind; "%d" is the kind's counter.
const char *const kDefaultPref[VMHS_AUTO_KINDS] = {
    "defaultDevice.cdrom%d",    "defaultDevice.floppy%d", "defaultDevice.serial%d",
    "defaultDevice.parallel%d", "defaultDevice.sound",
};

// A host device the VM may get. Once taken is set it stays set for the rest of the resolve, which
// keeps two autodetect devices from getting the same one.
struct VmhsAutoCandidate {
  std::string path;
  bool taken = false;
};

// An autodetect device without a default preference. It waits here until all devices of the VM
// have been walked; key names the node its choice is written to.
struct VmhsAutoUndecided {
  VmhsAutoKind kind;
  std::string key;
};

// Lives for one resolve call. The first pass fills candidates, the second marks them taken and
// fills undecided, the third matches the two.
struct VmhsAutoState {
  std::vector<VmhsAutoCandidate> candidates[VMHS_AUTO_KINDS]; // reverse host order
  // Numbers the autodetect devices of each kind in walk order; devices that name their host device
  // are not counted.
  int counter[VMHS_AUTO_KINDS] = {0, 0, 0, 0, 0};
  std::vector<VmhsAutoUndecided> undecided;
};

// IDE and SCSI share one kind, so drives on either bus draw from the same list. The class alone
// does not tell a CD-ROM from a disk: callers check the subclass first.
VmhsAutoKind VmhsAutoKindOfClass(const std::string &cls) {
  if (cls == "ideDev" || cls == "scsiDev") {
    return VMHS_AUTO_CDROM;
  }
  if (cls == "floppy") {
    return VMHS_AUTO_FLOPPY;
  }
  if (cls == "serial") {
    return VMHS_AUTO_SERIAL;
  }
  if (cls == "parallel") {
    return VMHS_AUTO_PARALLEL;
  }
  if (cls == "audio") {
    return VMHS_AUTO_SOUND;
  }
  return VMHS_AUTO_NONE;
}

// A value as text; an unset one reads as empty.
VmdbResult VmhsAutoRead(VmdbCtx *ctx, const std::string &path, std::string *out) {
  char *value = nullptr;
  VmdbResult ret = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &value);
  if (ret == VMDB_E_NOT_FOUND) {
    out->clear();
    return VMDB_S_OK;
  }
  if (ret >= 0) {
    *out = value != nullptr ? value : "";
  }
  free(value);
  return ret;
}

// Builds the candidate lists from the host's "dev/" elements. Devices of other classes, and IDE or
// SCSI devices whose subclass is not "cdrom", are passed over; a failed read of class, name or
// path ends the resolve.
VmdbResult VmhsAutoFillInAllHostDevices(VmdbCtx *ctx, const std::string &hostPath,
                                        VmhsAutoState *st) {
  VmdbResult ret = VMDB_S_OK;
  for (const std::string &elem : VmdbText_Elements(ctx, hostPath + "dev/")) {
    std::string cls, name, path, subclass;
    ret = VmhsAutoRead(ctx, elem + "class/", &cls);
    if (ret >= 0) {
      ret = VmhsAutoRead(ctx, elem + "name/", &name);
    }
    if (ret >= 0) {
      ret = VmhsAutoRead(ctx, elem + "path/", &path);
    }
    if (ret >= 0 && (cls == "ideDev" || cls == "scsiDev")) {
      ret = VmhsAutoRead(ctx, elem + "class/" + cls + "/subclass/", &subclass);
      if (subclass != "cdrom") {
        continue;
      }
    }
    if (ret < 0) {
      Warning("VMHSVMFillInAllHostDevices: %s.\n", Vmdb_GetErrorText(ret));
      return ret;
    }
    VmhsAutoKind kind = VmhsAutoKindOfClass(cls);
    if (kind != VMHS_AUTO_NONE) {
      VmhsAutoCandidate c;
      c.path = path;
      // Inserting at the front reverses the order: with /dev/hdc and then /dev/hdd published, the
      // list is hdd, hdc, and the first autodetect drive gets hdd.
      st->candidates[kind].insert(st->candidates[kind].begin(), c);
    }
  }
  return VMDB_S_OK;
}

// The device's backing node, or empty when it has none.
VmdbResult VmhsAutoGetDeviceBackingPath(VmdbCtx *ctx, const std::string &elem, std::string *cls,
                                        std::string *backing) {
  backing->clear();
  Bool present = FALSE;
  VmdbResult ret = Vmdb_GetBool(ctx, (elem + "present/").c_str(), &present);
  // An element without a "present" value counts as no device: backing stays empty and the caller
  // skips it without an error.
  if (ret == VMDB_E_NOT_FOUND) {
    return VMDB_S_OK;
  }
  if (ret >= 0 && present) {
    ret = VmhsAutoRead(ctx, elem + "class/", cls);
  }
  if (ret < 0 || !present) {
    return ret;
  }
  // For an IDE CD-ROM the result is "class/ideDev/subclass/cdrom/hostif/device/" below the
  // element. A "hostif" other than "device" leaves backing empty, since such a device uses no host
  // device.
  std::string at = elem + "class/" + *cls + "/";
  std::string value;
  if (*cls == "ideDev" || *cls == "scsiDev") {
    ret = VmhsAutoRead(ctx, at + "subclass/", &value);
    if (ret >= 0 && value == "cdrom") {
      at += "subclass/cdrom/";
      ret = VmhsAutoRead(ctx, at + "hostif/", &value);
      if (ret >= 0 && value == "device") {
        *backing = at + "hostif/device/";
      }
    }
  } else if (*cls == "floppy" || *cls == "serial" || *cls == "parallel") {
    ret = VmhsAutoRead(ctx, at + "hostif/", &value);
    if (ret >= 0 && value == "device") {
      *backing = at + "hostif/device/";
    }
  } else if (*cls == "audio") {
    // Sound has no "hostif"; the value of "emulation" is itself the name of the node that holds
    // the backing.
    ret = VmhsAutoRead(ctx, at + "emulation/", &value);
    if (ret >= 0 && !value.empty()) {
      *backing = at + "emulation/" + value + "/";
    }
  }
  if (ret < 0) {
    Warning("VMHSVMGetDeviceBackingPath: %s.\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

// Ignores letter case, so a VM naming "/DEV/HDD" takes the candidate "/dev/hdd". A path that
// matches no candidate changes nothing.
void VmhsAutoMarkTaken(VmhsAutoState *st, VmhsAutoKind kind, const std::string &path) {
  for (VmhsAutoCandidate &c : st->candidates[kind]) {
    if (strcasecmp(c.path.c_str(), path.c_str()) == 0) {
      c.taken = true;
      return;
    }
  }
}

VmdbResult VmhsAutoSetBacking(VmdbCtx *ctx, const std::string &vmPath, const std::string &key,
                              const std::string &hostdev) {
  // Key "ide0:0" gives "rux/autodetect/#_ide0:0/hostdev/" below the VM path.
  std::string at = vmPath + "rux/autodetect/#_" + key + "/hostdev/";
  VmdbResult ret = Vmdb_Set(ctx, at.c_str(), hostdev.c_str());
  if (ret < 0) {
    Warning("VMHSVMSetAutodetectBacking: %s.\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

// Settles one device. An autodetect device with a default preference is written at once and its
// default marked taken; without one it joins undecided. Any device with autodetect set to false
// only marks the host device it names.
VmdbResult VmhsAutoGetDeviceBacking(VmdbCtx *ctx, const std::string &vmPath,
                                    const std::string &elem, VmhsAutoKind kind,
                                    const std::string &backing, VmhsAutoState *st) {
  Bool autodetect = FALSE;
  VmdbResult ret = Vmdb_GetBool(ctx, (backing + "autodetect/").c_str(), &autodetect);
  std::string value;
  if (ret >= 0 && autodetect) {
    std::string key;
    ret = VmhsAutoRead(ctx, elem + "key/", &key);
    if (ret >= 0) {
      char pref[64];
      // The second autodetect CD-ROM gives "defaultDevice.cdrom1". The sound name has no "%d", and
      // printf ignores the surplus argument.
      snprintf(pref, sizeof pref, kDefaultPref[kind], st->counter[kind]);
      // Advances whether or not a default exists, so the number in the preference is the device's
      // position among the autodetect devices of its kind.
      if (kind != VMHS_AUTO_SOUND) {
        st->counter[kind]++;
      }
      char *def = Preference_GetString(nullptr, pref);
      if (def != nullptr) {
        VmhsAutoSetBacking(ctx, vmPath, key, def); // a failed default is logged only
        VmhsAutoMarkTaken(st, kind, def);
        free(def);
      } else {
        st->undecided.push_back({kind, key});
      }
    }
  } else if (ret >= 0) {
    ret = VmhsAutoRead(ctx, backing + "hostdev/", &value);
    if (ret >= 0 && !value.empty()) {
      VmhsAutoMarkTaken(st, kind, value);
    }
  }
  if (ret == VMDB_E_NOT_FOUND) {
    ret = VMDB_S_OK;
  }
  if (ret < 0) {
    Warning("VMHSVMGetDeviceBacking: %s.\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

// Must finish before any undecided device is filled. With ide0:0 on autodetect and ide1:0 naming
// /dev/hdd, filling during the walk would give hdd to ide0:0 before ide1:0 is seen.
VmdbResult VmhsAutoRemoveUsedHostDevicesAndFindADDevices(VmdbCtx *ctx, const std::string &vmPath,
                                                         VmhsAutoState *st) {
  for (const std::string &elem : VmdbText_Elements(ctx, vmPath + "rux/cfgState/val/dev/")) {
    std::string cls, backing;
    VmdbResult ret = VmhsAutoGetDeviceBackingPath(ctx, elem, &cls, &backing);
    if (ret >= 0 && !backing.empty()) {
      ret = VmhsAutoGetDeviceBacking(ctx, vmPath, elem, VmhsAutoKindOfClass(cls), backing, st);
    }
    if (ret < 0) {
      Warning("VMHSVMRemoveUsedHostDevicesAndFindADDevices: %s.\n", Vmdb_GetErrorText(ret));
      return ret;
    }
  }
  return VMDB_S_OK;
}

// Gives each waiting device, in walk order, the first free candidate of its kind. When none is
// left the device gets no node and the call still succeeds: three drives and two candidates leave
// the third unset.
VmdbResult VmhsAutoFillInAutodetectDevicesWithHostDevices(VmdbCtx *ctx, const std::string &vmPath,
                                                          VmhsAutoState *st) {
  for (const VmhsAutoUndecided &u : st->undecided) {
    for (VmhsAutoCandidate &c : st->candidates[u.kind]) {
      if (c.taken) {
        continue;
      }
      VmdbResult ret = VmhsAutoSetBacking(ctx, vmPath, u.key, c.path);
      if (ret < 0) {
        Warning("VMHSVMFillInAutodetectDevicesWithHostDevices: %s.\n", Vmdb_GetErrorText(ret));
        return ret;
      }
      c.taken = true;
      break;
    }
  }
  return VMDB_S_OK;
}

} // namespace

// Both paths must end in "/", as child names are appended directly. The state is built anew on
// each call, so changes in host devices or preferences count at the next one. A failure in the
// last pass leaves the choices already written in place.
VmdbResult VMHSVMResolveAutodetectDeviceBackings(VmdbCtx *ctx, const char *hostPath,
                                                 const char *vmPath) {
  VmhsAutoState st;
  VmdbResult ret = VmhsAutoFillInAllHostDevices(ctx, hostPath, &st);
  if (ret >= 0) {
    ret = VmhsAutoRemoveUsedHostDevicesAndFindADDevices(ctx, vmPath, &st);
  }
  if (ret < 0) {
    Warning("VMHSVMFindAutodetectAndHostDevices: %s.\n", Vmdb_GetErrorText(ret));
  }
  if (ret >= 0) {
    ret = VmhsAutoFillInAutodetectDevicesWithHostDevices(ctx, vmPath, &st);
  }
  if (ret < 0) {
    Warning("VMHSVMResolveAutodetectDeviceBackings: %s.\n", Vmdb_GetErrorText(ret));
    return ret;
  }
  return VMDB_S_OK;
}
