// The device elements of a VM configuration value, and the devices that are
// neither storage nor ports: processors, memory, the SCSI and USB controllers,
// sound and mouse.
//
// Elements of devices have fixed ids per slot ("dev/#_vcpu/"), so that a slot
// always maps to the same element. A read enters every element it makes in the
// device set and at its end removes every other element of "dev/#": an element
// that another client made under an id of its own is gone after the next read,
// and its device comes back under the fixed id once the file holds it. Readers
// never set "present"; writers treat an element whose "present" is FALSE as no
// device.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/misc/panic.h"
#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

// Counts the entries of a true array only. A pointer would give a wrong number, so
// VmdbVmCfgIsOneOf, which receives its list as a pointer, must be handed the count as well.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

namespace {

// Several left-hand words share one right-hand word: "PS/2" and "ps2" both pair with "ps2", and
// five spellings pair with "imps2". Going from right to left is therefore not unique, and "msc",
// "mmanplusps2" and "explorerps2" do not occur on the left at all. The NULL pair must stay last,
// because VmdbVmCfgReadMouse and VmdbVmCfgWriteMouse both pass the table without a length.
const VmdbVmCfgEnumMap kMouseTypeMap[] = {
    {"autodetect", "autodetect"},
    {"ps2", "ps2"},
    {"PS/2", "ps2"},
    {"mouseman", "mouseman"},
    {"MouseMan serial", "mouseman"},
    {"mss", "mss"},
    {"Microsoft serial", "mss"},
    {"microsoft", "mss"},
    {"imps2", "imps2"},
    {"Intellimouse PS/2", "imps2"},
    {"imps/2", "imps2"},
    {"intellimouseps2", "imps2"},
    {"intellimouseps/2", "imps2"},
    {"mousesystems", "msc"},
    {"Mouse Systems", "msc"},
    {"mousemanplusps/2", "mmanplusps2"},
    {"Logitech MouseMan+ PS/2", "mmanplusps2"},
    {"explorerps/2", "explorerps2"},
    {"Intellimouse Explorer PS/2", "explorerps2"},
    {NULL, NULL},
};

// These two lists have no NULL at the end and are searched with their ARRAYSIZE. A word added here
// becomes one that VmdbVmCfgWriteScsiCtlr will put into the file.
const char *const kScsiSharedBusWords[] = {"physical", "virtual", "none"};
const char *const kScsiVirtualDevWords[] = {"ruxbuslogic", "ruxlsilogic", "buslogic", "lsilogic"};

} // namespace

/*
 * The device set
 */

VmdbVmCfgDeviceSet *VmdbVmCfgDeviceSet_Create(void) {
  // The caller owns the set and releases it with VmdbVmCfgDeviceSet_Destroy. One set has to serve
  // all readers of a load, since VmdbVmCfgRemoveGoneDevices judges every element by it.
  return PoolRbTree_Create();
}

// NULL is accepted, so a caller can clean up without checking whether it ever got a set.
void VmdbVmCfgDeviceSet_Destroy(VmdbVmCfgDeviceSet *set) {
  if (set != NULL) {
    PoolRbTree_Destroy(set);
  }
}

// Adding a path that is already there succeeds without a second insert. FALSE therefore means that
// the insert itself gave nothing, which VmdbVmCfgReadDevice reports as lack of memory.
Bool VmdbVmCfgDeviceSet_Add(VmdbVmCfgDeviceSet *set, const char *elementPath) {
  return VmdbVmCfgDeviceSet_Contains(set, elementPath) ||
         PoolRbTree_Insert(set, elementPath, 0) != NULL;
}

// The path is compared as a whole string, so it must be spelled as the walk over "dev/#" returns
// it, with the closing slash: "dev/#_vcpu/".
Bool VmdbVmCfgDeviceSet_Contains(const VmdbVmCfgDeviceSet *set, const char *elementPath) {
  return PoolRbTree_Find(set, elementPath) != NULL;
}

// Must run after the last reader has entered its elements: whatever is not in the set by then is
// unset, and an empty set clears the whole list. The first failure ends the walk and leaves the
// remaining elements as they were.
VmdbResult VmdbVmCfgRemoveGoneDevices(VmdbCtx *ctx, const VmdbVmCfgDeviceSet *set) {
  char element[VMDB_MAX_PATH] = "dev/#";
  VmdbResult ret;
  // The same buffer is input and output: it starts as the bare list "dev/#" and then holds the
  // element just visited, from which the next step continues. A positive result marks the end of
  // the list, which the last line turns into VMDB_S_OK.
  while ((ret = Vmdb_GetNextSibling(ctx, element, element)) == VMDB_S_OK) {
    if (VmdbVmCfgDeviceSet_Contains(set, element)) {
      continue;
    }
    ret = Vmdb_Unset(ctx, element);
    if (ret < 0) {
      return ret;
    }
  }
  return ret < 0 ? ret : VMDB_S_OK;
}

/*
 * Elements
 */

std::string VmdbVmCfgFormat(const char *fmt, ...) {
  char buf[VMDB_MAX_PATH];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// An unset or NULL value comes back as an empty string with VMDB_S_OK, so callers cannot tell it
// from a value that is really empty. On failure *text keeps what it held before.
VmdbResult VmdbVmCfgGetText(VmdbCtx *ctx, const char *path, std::string *text) {
  char *value = NULL;
  VmdbResult ret = Vmdb_AllocGet(ctx, NULL, path, &value);
  if (ret >= 0) {
    *text = value != NULL ? value : "";
  }
  free(value);
  return ret < 0 ? ret : VMDB_S_OK;
}

// For values that are compared with fixed words. Text over 255 bytes gives an empty word and
// VMDB_S_FALSE, which is not negative: callers that test only for failure go on with a word that
// matches none of their lists.
VmdbResult VmdbVmCfgGetWord(VmdbCtx *ctx, const char *path, std::string *word) {
  VmdbResult ret = VmdbVmCfgGetText(ctx, path, word);
  if (ret < 0) {
    return ret;
  }
  if (word->size() > 255) {
    word->clear();
    return VMDB_S_FALSE;
  }
  return VMDB_S_OK;
}

// Returns the entry's text, or def when the entry is not set. With def NULL a missing entry
// becomes an empty string, so a caller that must tell "missing" from "empty" passes missing, as
// VmdbVmCfgReadAudio does. The key is handed over as an argument of "%s", so a percent sign in it
// is not taken as a format.
std::string VmdbVmCfgDictText(const VmdbVmCfgDictOps *ops, const std::string &key, const char *def,
                              Bool *missing) {
  if (missing != NULL) {
    *missing = ops->notSet(ops->dict, key.c_str());
  }
  char *text = ops->getString(ops->dict, def, "%s", key.c_str());
  // With a default given, NULL cannot stand for a missing entry, so the program stops here instead
  // of carrying on with an empty value.
  if (text == NULL && def != NULL) {
    NOT_IMPLEMENTED();
  }
  std::string value = text != NULL ? text : "";
  free(text);
  return value;
}

// Walks the whole list until a present match turns up and remembers an absent one on the way. With
// element A (ix 0, not present) followed by B (ix 0, present), A becomes the fallback but B is
// answered; without B the answer is A. Callers must therefore read "present" themselves, as
// VmdbVmCfgFindSlot does.
VmdbResult VmdbVmCfgFindDevice(VmdbCtx *ctx, const char *cls, int32 ctlrIx, int32 ix,
                               char element[VMDBVMCFG_DEVICE_PATH]) {
  std::string fallback;
  char current[VMDB_MAX_PATH] = "dev/#";
  VmdbResult ret;
  while ((ret = Vmdb_GetNextSibling(ctx, current, current)) == VMDB_S_OK) {
    std::string base = current;
    Bool present = FALSE;
    char word[256];
    ret = Vmdb_GetBool(ctx, (base + "present").c_str(), &present);
    if (ret >= 0) {
      ret = Vmdb_Get(ctx, (base + "class").c_str(), word, sizeof word);
    }
    if (ret < 0) {
      return ret;
    }
    Bool match = strcmp(word, cls) == 0;
    // The class word is both a value and the name of a subtree: "class" holds "scsiCtlr" and the
    // slot number lies in "class/scsiCtlr/ix". That number is not the element's own "ix", which
    // VmdbVmCfgReadDevice fills with values such as 150001.
    std::string classNode = base + "class/" + cls + "/";
    if (match && ix != VMDBVMCFG_ANY_INDEX) {
      int32 value = 0;
      ret = Vmdb_GetInt(ctx, (classNode + "ix").c_str(), &value);
      match = value == ix;
      if (ret >= 0 && match && ctlrIx != VMDBVMCFG_ANY_INDEX) {
        ret = Vmdb_GetInt(ctx, (classNode + "ctlrIx").c_str(), &value);
        match = value == ctlrIx;
      }
      if (ret < 0) {
        return ret;
      }
    }
    // The longest path that fits has 253 characters, as the copies below also take the closing
    // zero. A longer one is passed over as if it did not match; since the fallback goes through
    // this check too, it fits as well.
    if (!match || base.size() >= VMDBVMCFG_DEVICE_PATH) {
      continue;
    }
    if (present) {
      memcpy(element, base.c_str(), base.size() + 1);
      return VMDB_S_OK;
    }
    fallback = base;
  }
  if (ret < 0) {
    return ret;
  }
  if (fallback.empty()) {
    return VMDB_S_FALSE;
  }
  memcpy(element, fallback.c_str(), fallback.size() + 1);
  return VMDB_S_OK;
}

// The common frame of all device readers here: it fills the fields that every element has, then
// lets fill add those of the class. fill runs with the element as current path, so its paths are
// relative, such as "class/vcpu/num". It is not run once a common field has failed.
VmdbResult VmdbVmCfgReadDevice(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set,
                               const VmdbVmCfgDeviceEntry &entry,
                               const std::function<VmdbResult(void)> &fill) {
  // Entered before anything is written, so that VmdbVmCfgRemoveGoneDevices keeps the element. A
  // device whose reader skips this call loses its element at the end of the load.
  if (!VmdbVmCfgDeviceSet_Add(set, entry.element.c_str())) {
    return VMDB_E_NO_MEMORY;
  }
  return VmdbVmCfgAtNode(ctx, entry.element.c_str(), [&] {
    VmdbResult ret = VmdbVmCfgSetInt(ctx, "ix", entry.ix);
    if (ret >= 0) {
      ret = VmdbVmCfgSetString(ctx, "name", entry.name.c_str());
    }
    if (ret >= 0) {
      ret = VmdbVmCfgSetString(ctx, "key", entry.key.c_str());
    }
    if (ret >= 0) {
      ret = VmdbVmCfgSetString(ctx, "class", entry.cls);
    }
    if (ret >= 0) {
      ret = VmdbVmCfgSetString(ctx, "media", entry.removable ? "removable" : "fixed");
    }
    // Only removable devices have these two settings. Their dictionary keys are built from the
    // entry's key, so audio with the key "sound" reads "sound.startConnected"; a missing key gives
    // TRUE, the default that VmdbVmCfgWriteRemovable uses too.
    if (ret >= 0 && entry.removable) {
      ret = VmdbVmCfgReadBool(ctx, "media/removable/startConnected", ops,
                              (entry.key + ".startConnected").c_str(), TRUE);
    }
    if (ret >= 0 && entry.removable) {
      ret = VmdbVmCfgReadBool(ctx, "media/removable/allowGuestConnectionControl", ops,
                              (entry.key + ".allowGuestConnectionControl").c_str(), TRUE);
    }
    ret = ret < 0 ? ret : fill();
    return ret < 0 ? ret : VMDB_S_OK;
  });
}

// The element of the slot and whether it holds a device: FALSE without one.
static VmdbResult VmdbVmCfgFindSlot(VmdbCtx *ctx, const char *cls, int32 ctlrIx, int32 ix,
                                    char element[VMDBVMCFG_DEVICE_PATH], Bool *found,
                                    Bool *present) {
  *present = FALSE;
  // No matching element is an ordinary answer here: VMDB_S_FALSE becomes *found FALSE with
  // VMDB_S_OK, and element must then not be used.
  VmdbResult ret = VmdbVmCfgFindDevice(ctx, cls, ctlrIx, ix, element);
  *found = ret == VMDB_S_OK;
  if (ret < 0 || !*found) {
    return ret < 0 ? ret : VMDB_S_OK;
  }
  return Vmdb_GetBool(ctx, (std::string(element) + "present").c_str(), present);
}

// The common frame of the device writers. With a presenceKey the key is brought in line with the
// tree even when no element was found, which is how a device taken out of the tree gets switched
// off in the file. write runs with the element as current path and only for a device that counts
// as present.
VmdbResult VmdbVmCfgWriteDevice(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *cls,
                                int32 ctlrIx, int32 ix, const char *presenceKey,
                                Bool defaultPresent, Bool *changed,
                                const std::function<VmdbResult(void)> &write) {
  char element[VMDBVMCFG_DEVICE_PATH];
  Bool found = FALSE;
  Bool present = FALSE;
  VmdbResult ret = VmdbVmCfgFindSlot(ctx, cls, ctlrIx, ix, element, &found, &present);
  if (ret < 0) {
    return ret;
  }
  if (presenceKey != NULL) {
    VmdbVmCfgDictSetBool(ops, presenceKey, defaultPresent, present, changed);
  } else {
    // A device that always exists: its keys follow the element, if any.
    present = found;
  }
  // For an absent device the other keys are not touched, so the dictionary keeps its old settings
  // and they apply again if the device returns.
  ret = present ? VmdbVmCfgAtNode(ctx, element, write) : VMDB_S_OK;
  return ret < 0 ? ret : VMDB_S_OK;
}

// Although called during a write-back, this changes the tree and not the dictionary: "media" of
// the current element is set. It must therefore run inside the write step of VmdbVmCfgWriteDevice,
// where the element is current.
VmdbResult VmdbVmCfgWriteFixed(VmdbCtx *ctx) {
  return VmdbVmCfgSetString(ctx, "media", "fixed");
}

// Sets "media" in the tree, then takes the two connection settings from below "media/removable"
// into the dictionary under prefix. Like VmdbVmCfgWriteFixed it needs the device's element as the
// current path.
VmdbResult VmdbVmCfgWriteRemovable(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, const char *prefix,
                                   Bool *changed) {
  std::string p = prefix;
  VmdbResult ret = VmdbVmCfgSetString(ctx, "media", "removable");
  if (ret >= 0) {
    ret = VmdbVmCfgWriteBool(ctx, "media/removable/startConnected", ops,
                             (p + ".startConnected").c_str(), TRUE, changed);
  }
  if (ret >= 0) {
    ret = VmdbVmCfgWriteBool(ctx, "media/removable/allowGuestConnectionControl", ops,
                             (p + ".allowGuestConnectionControl").c_str(), TRUE, changed);
  }
  return ret;
}

// An exact comparison that respects case. The empty word, which VmdbVmCfgGetWord gives for unset
// or overlong values, is in neither SCSI list and so is never written.
static Bool VmdbVmCfgIsOneOf(const std::string &word, const char *const *words, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (word == words[i]) {
      return TRUE;
    }
  }
  return FALSE;
}

/*
 * Processors and memory: always there
 */

VmdbResult VmdbVmCfgReadVcpu(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set) {
  // The entry's fields are, in order, the element path, the element's "ix", the name to show, the
  // key, the class word and whether the media is removable. The key "vcpu" only fills the
  // element's "key"; the file's entry is "numvcpus".
  VmdbVmCfgDeviceEntry entry = {"dev/#_vcpu/", 140001, "Processors", "vcpu", "vcpu", FALSE};
  VmdbResult ret = VmdbVmCfgReadDevice(ctx, ops, set, entry, [&] {
    return VmdbVmCfgReadInt(ctx, "class/vcpu/num", ops, "numvcpus", 1);
  });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadVcpu", ret);
}

VmdbResult VmdbVmCfgWriteVcpu(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  // No index is matched, because there is one such slot, and no presence key is given, because the
  // file has none. If the tree holds no processor element, "numvcpus" stays as it is.
  return VmdbVmCfgWriteDevice(
      ctx, ops, "vcpu", VMDBVMCFG_ANY_INDEX, VMDBVMCFG_ANY_INDEX, NULL, FALSE, changed,
      [&] { return VmdbVmCfgWriteInt(ctx, "class/vcpu/num", ops, "numvcpus", 1, changed); });
}

// A file without these keys gives 32 for the size and TRUE for the scaling. VmdbVmCfgWriteMemory
// passes the same defaults, and the two must be changed together or a missing key would mean one
// thing on load and another on write-back.
VmdbResult VmdbVmCfgReadMemory(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set) {
  VmdbVmCfgDeviceEntry entry = {"dev/#_memory/", 10001, "Memory", "memory", "memory", FALSE};
  VmdbResult ret = VmdbVmCfgReadDevice(ctx, ops, set, entry, [&] {
    VmdbResult r = VmdbVmCfgReadInt(ctx, "class/memory/sizeMb", ops, "memsize", 32);
    return r < 0 ? r
                 : VmdbVmCfgReadBool(ctx, "class/memory/allowAutoScaleDown", ops,
                                     "MemAllowAutoScaleDown", TRUE);
  });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadMemory", ret);
}

VmdbResult VmdbVmCfgWriteMemory(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgWriteDevice(
      ctx, ops, "memory", VMDBVMCFG_ANY_INDEX, VMDBVMCFG_ANY_INDEX, NULL, FALSE, changed, [&] {
        // The second setting is attempted only if the first succeeded; a failure there leaves the
        // dictionary with "memsize" already updated.
        VmdbResult r = VmdbVmCfgWriteInt(ctx, "class/memory/sizeMb", ops, "memsize", 32, changed);
        return r < 0 ? r
                     : VmdbVmCfgWriteBool(ctx, "class/memory/allowAutoScaleDown", ops,
                                          "MemAllowAutoScaleDown", TRUE, changed);
      });
}

/*
 * SCSI controllers 0 to 3
 */

VmdbResult VmdbVmCfgReadScsiCtlr(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                 VmdbVmCfgDeviceSet *set) {
  VmdbResult ret = VMDB_S_OK;
  // Counts the controllers found, while n is the slot. With only scsi0 and scsi2 present, scsi2
  // gets the element "dev/#_scsiCtlr2/" and "class/scsiCtlr/ix" 2, but the element's "ix" is
  // 150002. That "ix" shifts when a lower controller comes or goes, so the slot has to be found by
  // the class's "ix".
  int32 position = 0;
  for (int32 n = 0; ret >= 0 && n < 4; n++) {
    std::string key = VmdbVmCfgFormat("scsi%d", n);
    if (!ops->getBool(ops->dict, FALSE, "%s.present", key.c_str())) {
      continue;
    }
    position++;
    VmdbVmCfgDeviceEntry entry = {VmdbVmCfgFormat("dev/#_scsiCtlr%d/", n),
                                  150000 + position,
                                  VmdbVmCfgFormat("SCSI Controller %d", n),
                                  key,
                                  "scsiCtlr",
                                  FALSE};
    ret = VmdbVmCfgReadDevice(ctx, ops, set, entry, [&] {
      // Any text in the file is carried into the tree unchecked against the known words; only a
      // missing key becomes "buslogic". The check against kScsiVirtualDevWords happens on the way
      // back.
      std::string virtualDev = VmdbVmCfgDictText(ops, key + ".virtualDev", "buslogic");
      VmdbResult r = VmdbVmCfgSetString(ctx, "class/scsiCtlr/virtualDev", virtualDev.c_str());
      if (r >= 0) {
        r = VmdbVmCfgReadString(ctx, "class/scsiCtlr/sharedBus", ops, (key + ".sharedBus").c_str(),
                                NULL);
      }
      // This is the number by which VmdbVmCfgWriteScsiCtlr finds the slot again. Without it the
      // controller would not be matched, and its ".present" key would be written as FALSE.
      return r < 0 ? r : VmdbVmCfgSetInt(ctx, "class/scsiCtlr/ix", n);
    });
  }
  return VmdbVmCfgLogFailure("VmdbVmCfgReadScsiCtlr", ret);
}

// Visits all four slots, not just the elements in the tree, so that the ".present" key of a
// removed controller is updated too. A failure ends the loop, leaving earlier slots already
// written to the dictionary.
VmdbResult VmdbVmCfgWriteScsiCtlr(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  VmdbResult ret = VMDB_S_OK;
  for (int32 n = 0; ret >= 0 && n < 4; n++) {
    std::string key = VmdbVmCfgFormat("scsi%d", n);
    ret = VmdbVmCfgWriteDevice(
        ctx, ops, "scsiCtlr", VMDBVMCFG_ANY_INDEX, n, (key + ".present").c_str(), FALSE, changed,
        [&] {
          std::string sharedBus;
          std::string virtualDev;
          VmdbResult r = VmdbVmCfgWriteFixed(ctx);
          if (r >= 0) {
            r = VmdbVmCfgGetWord(ctx, "class/scsiCtlr/sharedBus", &sharedBus);
          }
          if (r < 0) {
            return r;
          }
          // Words the controller does not know leave the file's value.
          if (VmdbVmCfgIsOneOf(sharedBus, kScsiSharedBusWords, ARRAYSIZE(kScsiSharedBusWords))) {
            VmdbVmCfgDictSetString(ops, (key + ".sharedBus").c_str(), NULL, sharedBus.c_str(),
                                   changed);
          }
          // An overlong word comes back empty with a positive result, matches nothing and leaves
          // the key alone. For slot 1, "lsilogic" goes into "scsi1.virtualDev", whereas an
          // unlisted word such as "other" writes nothing.
          r = VmdbVmCfgGetWord(ctx, "class/scsiCtlr/virtualDev", &virtualDev);
          if (r >= 0 &&
              VmdbVmCfgIsOneOf(virtualDev, kScsiVirtualDevWords, ARRAYSIZE(kScsiVirtualDevWords))) {
            VmdbVmCfgDictSetString(ops, (key + ".virtualDev").c_str(), "buslogic",
                                   virtualDev.c_str(), changed);
          }
          return r;
        });
  }
  return ret;
}

/*
 * USB controller, sound, mouse
 */

// Files of hardware version 3 and below that lack "usb.present" have the
// controller.
static Bool VmdbVmCfgUsbImplied(const VmdbVmCfgDictOps *ops, uint32 hwVersion) {
  // Only a missing key implies the controller: "usb.present" set to FALSE switches it off in any
  // version. Version 0 also falls under the limit.
  return hwVersion <= 3 && ops->notSet(ops->dict, "usb.present");
}

VmdbResult VmdbVmCfgReadUsbCtlr(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set,
                                uint32 hwVersion) {
  Bool present = VmdbVmCfgUsbImplied(ops, hwVersion) ||
                 ops->getBool(ops->dict, FALSE, "%s", "usb.present");
  VmdbResult ret = VMDB_S_OK;
  // When the controller is absent nothing enters the device set, so an element left from an
  // earlier load is removed at the end of this one.
  if (present) {
    VmdbVmCfgDeviceEntry entry = {"dev/#_usbCtlr/", 60001, "USB Controller", "usb",
                                  "usbCtlr",        FALSE};
    ret = VmdbVmCfgReadDevice(ctx, ops, set, entry, [&] {
      return VmdbVmCfgReadBool(ctx, "class/usbCtlr/autoconnectDevices", ops,
                               "usb.generic.autoconnect", TRUE);
    });
  }
  return VmdbVmCfgLogFailure("VmdbVmCfgReadUsbCtlr", ret);
}

// Does the work of VmdbVmCfgWriteDevice by hand, because the meaning of a missing presence key
// depends on hwVersion and not on one fixed default.
VmdbResult VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed,
                                 uint32 hwVersion) {
  char element[VMDBVMCFG_DEVICE_PATH];
  Bool found = FALSE;
  Bool present = FALSE;
  VmdbResult ret = VmdbVmCfgFindSlot(ctx, "usbCtlr", VMDBVMCFG_ANY_INDEX, VMDBVMCFG_ANY_INDEX,
                                     element, &found, &present);
  if (ret < 0) {
    return ret;
  }
  // Has to be asked before "usb.present" is set, since setting it ends the implied state. In a
  // version 3 file without the key, a controller removed from the tree needs an explicit FALSE, or
  // the next load would bring it back.
  if (VmdbVmCfgUsbImplied(ops, hwVersion)) {
    // The file says nothing: write what the tree holds, either way.
    ops->setBool(ops->dict, present, "%s", "usb.present");
    *changed = TRUE;
  } else {
    // Here a missing key means no controller, the same default of FALSE that VmdbVmCfgReadUsbCtlr
    // uses.
    VmdbVmCfgDictSetBool(ops, "usb.present", FALSE, present, changed);
  }
  if (!present) {
    return VMDB_S_OK;
  }
  return VmdbVmCfgAtNode(ctx, element, [&] {
    return VmdbVmCfgWriteBool(ctx, "class/usbCtlr/autoconnectDevices", ops,
                              "usb.generic.autoconnect", TRUE, changed);
  });
}

// Picks one of two emulations, each with its own subtree and its own key for the host device:
// "sound.fileName" for es1371 and "sound.device" for sb16. Without "sound.virtualDev", version 3
// gives es1371 and version 2 gives sb16.
VmdbResult VmdbVmCfgReadAudio(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set,
                              uint32 hwVersion) {
  VmdbResult ret = VMDB_S_OK;
  if (ops->getBool(ops->dict, FALSE, "%s", "sound.present")) {
    Bool missing = FALSE;
    std::string emulation = VmdbVmCfgDictText(ops, "sound.virtualDev", NULL, &missing);
    if (missing) {
      emulation = hwVersion > 2 ? "es1371" : "sb16";
    }
    VmdbVmCfgDeviceEntry entry = {"dev/#_audio/", 70001, "Audio", "sound", "audio", TRUE};
    ret = VmdbVmCfgReadDevice(ctx, ops, set, entry, [&] {
      // Case does not matter here, so "ES1371" counts as es1371. Every other text, an empty one
      // included, is read as sb16.
      if (strcasecmp(emulation.c_str(), "es1371") == 0) {
        Bool autodetect = ops->getBool(ops->dict, FALSE, "%s", "sound.autodetect");
        std::string hostdev = VmdbVmCfgDictText(ops, "sound.fileName", "/dev/dsp");
        // "-1" as file name is the mark that VmdbVmCfgWriteAudio leaves for autodetection, and it
        // overrides "sound.autodetect" set to FALSE. The tree's "hostdev" still receives "-1"
        // itself.
        if (strcasecmp(hostdev.c_str(), "-1") == 0) {
          autodetect = TRUE;
        }
        VmdbResult r = VmdbVmCfgSetString(ctx, "class/audio/emulation", "es1371");
        if (r >= 0) {
          r = VmdbVmCfgSetBool(ctx, "class/audio/emulation/es1371/autodetect", autodetect);
        }
        return r < 0 ? r
                     : VmdbVmCfgSetString(ctx, "class/audio/emulation/es1371/hostdev",
                                          hostdev.c_str());
      }
      VmdbResult r = VmdbVmCfgSetString(ctx, "class/audio/emulation", "sb16");
      if (r >= 0) {
        r = VmdbVmCfgReadBool(ctx, "class/audio/emulation/sb16/autodetect", ops, "sound.autodetect",
                              FALSE);
      }
      return r < 0 ? r
                   : VmdbVmCfgReadString(ctx, "class/audio/emulation/sb16/hostdev", ops,
                                         "sound.device", "/dev/dsp");
    });
  }
  return VmdbVmCfgLogFailure("VmdbVmCfgReadAudio", ret);
}

VmdbResult VmdbVmCfgWriteAudio(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgWriteDevice(
      ctx, ops, "audio", VMDBVMCFG_ANY_INDEX, VMDBVMCFG_ANY_INDEX, "sound.present", FALSE, changed,
      [&] {
        std::string emulation;
        // Compared with exact case, which suits the lower-case words that VmdbVmCfgReadAudio puts
        // into the tree.
        VmdbResult r = VmdbVmCfgGetWord(ctx, "class/audio/emulation", &emulation);
        if (r < 0 || (emulation != "es1371" && emulation != "sb16")) {
          // An emulation without a file form: the presence alone is written.
          return r;
        }
        r = VmdbVmCfgWriteRemovable(ctx, ops, "sound", changed);
        if (r < 0) {
          return r;
        }
        // The check above guarantees that this names one of the two subtrees the reader fills, for
        // example "class/audio/emulation/sb16/".
        std::string base = "class/audio/emulation/" + emulation + "/";
        Bool autodetect = FALSE;
        VmdbVmCfgDictSetString(ops, "sound.virtualDev", NULL, emulation.c_str(), changed);
        r = Vmdb_GetBool(ctx, (base + "autodetect").c_str(), &autodetect);
        if (r < 0) {
          return r;
        }
        // Autodetection puts its marks into the file without counting as a change.
        if (emulation == "es1371") {
          if (autodetect) {
            ops->setString(ops->dict, "-1", "%s", "sound.fileName");
          } else {
            r = VmdbVmCfgWriteString(ctx, (base + "hostdev").c_str(), ops, "sound.fileName",
                                     "/dev/dsp", changed);
          }
        } else if (autodetect) {
          ops->setInt(ops->dict, -1, "%s", "sound.deviceNr");
          ops->setString(ops->dict, "/dev/dsp", "%s", "sound.device");
        } else {
          r = VmdbVmCfgWriteString(ctx, (base + "hostdev").c_str(), ops, "sound.device", "/dev/dsp",
                                   changed);
        }
        // This write is handed changed, unlike the marks above, so switching autodetection on or
        // off can be reported through "sound.autodetect".
        return r < 0 ? r
                     : VmdbVmCfgWriteBool(ctx, (base + "autodetect").c_str(), ops,
                                          "sound.autodetect", FALSE, changed);
      });
}

// The host type goes through kMouseTypeMap with "autodetect" as its default, while the device name
// is plain text that becomes empty when "mouse.fileName" is missing.
VmdbResult VmdbVmCfgReadMouse(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set) {
  VmdbVmCfgDeviceEntry entry = {"dev/#_mouse/", 110001, "Mouse", "mouse", "mouse", FALSE};
  VmdbResult ret = VmdbVmCfgReadDevice(ctx, ops, set, entry, [&] {
    VmdbResult r = VmdbVmCfgReadEnum(ctx, "class/mouse/hostType", ops, "mouse.hostType",
                                     "autodetect", kMouseTypeMap);
    return r < 0 ? r : VmdbVmCfgReadString(ctx, "class/mouse/hostdev", ops, "mouse.fileName", "");
  });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadMouse", ret);
}

VmdbResult VmdbVmCfgWriteMouse(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgWriteDevice(
      ctx, ops, "mouse", VMDBVMCFG_ANY_INDEX, VMDBVMCFG_ANY_INDEX, NULL, FALSE, changed, [&] {
        // Uses the same table and default as the reader, so a word added to kMouseTypeMap affects
        // both directions. The device name is written only if this step succeeded.
        VmdbResult r = VmdbVmCfgWriteEnum(ctx, "class/mouse/hostType", ops, "mouse.hostType",
                                          "autodetect", kMouseTypeMap, changed);
        return r < 0 ? r
                     : VmdbVmCfgWriteString(ctx, "class/mouse/hostdev", ops, "mouse.fileName", "",
                                            changed);
      });
}
