// The removable devices of a VM configuration value that are not storage on a
// bus: floppies 0 and 1, serial ports 0 to 3, parallel ports 0 to 2 and network
// adapters 0 to 3. Each is numbered by its place among the present devices of
// its kind and named by its slot.
//
// A word of the file that the tree does not know (an adapter's emulation, its
// address type) is matched without regard to case; one still unknown leaves
// the tree as it was, and the writer leaves the file's word alone.
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

// Copies floppies, serial ports, parallel ports and network adapters between a configuration
// file's dictionary and the device elements of the tree. Reading goes through VmdbVmCfgReadPorts,
// which tests each slot, makes an element for a present one and runs the kind's callback there;
// writing goes through VmdbVmCfgWritePorts, which finds the element by slot number and runs the
// opposite callback. So the callbacks use paths relative to the element and keys that start with
// the slot's prefix, such as "serial0.fileType". A negative result ends the walk over the slots
// and goes back to the caller.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

namespace {

// Serves both VmdbVmCfgReadEnum and VmdbVmCfgWriteEnum for a serial pipe, each called with the
// default "server", so the two directions must go on sharing this one table.
const VmdbVmCfgEnumMap kEndPointMap[] = {
    {"client", "client"},
    {"server", "server"},
    {NULL, "server"},
    {NULL, NULL},
};

// The spellings the tree holds. The reader finds them in any case and stores the spelling given
// here, while the writer compares the tree's word exactly, so a new word has to be added here
// before either direction takes it.
const char *const kNicEmulationWords[] = {"vlance", "ruxnet", "e1000"};
// The writer puts a device name into the file only when it starts with one of these, case
// included: "bond0" is written, "eth0" is not. The reader takes the file's name without this test.
const char *const kNicDevNamePrefixes[] = {"dizoz", "brix", "bond"};

// Connection types: the file's word (any case on reading) and the tree's.
const struct {
  // Compared without regard to case on reading and written exactly as spelled here. Only
  // "hostonly" differs from its tree word "hostOnly"; comparing the tree's node with this field
  // would miss that row.
  const char *fileWord;
  const char *treeWord;
} kNicConnections[] = {
    {"bridged", "bridged"}, {"hostonly", "hostOnly"},       {"nat", "nat"},
    {"custom", "custom"},   {"monitor_dev", "monitor_dev"}, {"pvn", "pvn"},
};

} // namespace

// The word of words that equals word without regard to case, else NULL.
static const char *VmdbVmCfgPortWord(const std::string &word, const char *const *words,
                                     size_t count) {
  // The result points into the table and not into word, so it stays valid after the caller's
  // string is gone and carries the table's spelling: "E1000" gives "e1000".
  for (size_t i = 0; i < count; i++) {
    if (strcasecmp(word.c_str(), words[i]) == 0) {
      return words[i];
    }
  }
  return NULL;
}

// One kind of port: the slots of the file that hold a device become
// elements, numbered from base by their place among the present ones.
static VmdbResult
VmdbVmCfgReadPorts(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set, int32 slots,
                   const char *keyFormat, const char *elementFormat, const char *cls, int32 base,
                   const char *nameFormat,
                   const std::function<Bool(int32 n, const std::string &p)> &present,
                   const std::function<VmdbResult(int32 n, const std::string &p)> &fill) {
  VmdbResult ret = VMDB_S_OK;
  // Counts present devices only, unlike n, which counts slots. With serial1 and serial3 present,
  // the elements get ix 90001 and 90002, yet they keep the names "Serial 2" and "Serial 4".
  int32 position = 0;
  for (int32 n = 0; ret >= 0 && n < slots; n++) {
    // The three formats arrive as parameters, so each must hold exactly one conversion for an
    // int32, as "%d" does in the calls below.
    std::string p = VmdbVmCfgFormat(keyFormat, n);
    // An absent slot makes no element and is not entered in the device set, so an element left in
    // the tree by an earlier read is removed by the read's last step, VmdbVmCfgRemoveGoneDevices.
    if (!present(n, p)) {
      continue;
    }
    // Raised before use, so the first present device gets base + 1 and not base.
    position++;
    // The element path is built from the slot and not from the position, so a device keeps its
    // path when another slot before it comes or goes. TRUE marks it as removable, which makes
    // VmdbVmCfgReadDevice also take the two connection keys under p.
    VmdbVmCfgDeviceEntry entry = {VmdbVmCfgFormat(elementFormat, n),
                                  base + position,
                                  VmdbVmCfgFormat(nameFormat, n + 1),
                                  p,
                                  cls,
                                  TRUE};
    ret = VmdbVmCfgReadDevice(ctx, ops, set, entry, [&] {
      // Stores the slot number, a different value from the ix of the entry: the second of two
      // present ports in slots 1 and 3 has 3 here and base + 2 there. VmdbVmCfgWritePorts asks for
      // its elements by this slot number.
      VmdbResult r = VmdbVmCfgSetInt(ctx, (std::string("class/") + cls + "/ix").c_str(), n);
      return r < 0 ? r : fill(n, p);
    });
  }
  return ret;
}

// The slots of one kind back into the file, each with its presence key, the
// removable device's connection keys and then its own keys.
static VmdbResult
VmdbVmCfgWritePorts(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, int32 slots, const char *keyFormat,
                    const char *cls, const std::function<Bool(int32 n)> &defaultPresent,
                    Bool *changed, const std::function<VmdbResult(const std::string &p)> &write) {
  // Every slot is visited, whether or not the tree has an element for it, because a device that is
  // gone must still have its presence key written as FALSE.
  for (int32 n = 0; n < slots; n++) {
    std::string p = VmdbVmCfgFormat(keyFormat, n);
    VmdbResult ret =
        VmdbVmCfgWriteDevice(ctx, ops, cls, VMDBVMCFG_ANY_INDEX, n, (p + ".present").c_str(),
                             defaultPresent(n), changed, [&] {
                               // Runs only for a present device, with its element current. For an
                               // absent one the slot's other keys, such as ".fileName", are not
                               // touched here.
                               VmdbResult r = VmdbVmCfgWriteRemovable(ctx, ops, p.c_str(), changed);
                               return r < 0 ? r : write(p);
                             });
    // Slots already handled keep what was written to the dictionary; there is no undo at this
    // level.
    if (ret < 0) {
      return ret;
    }
  }
  return VMDB_S_OK;
}

// A missing key counts as FALSE, so a serial port, parallel port or adapter that the file does not
// mention does not exist. Floppies do not use this, since their default depends on the slot.
static Bool VmdbVmCfgPresentKey(const VmdbVmCfgDictOps *ops, const std::string &p) {
  return ops->getBool(ops->dict, FALSE, "%s.present", p.c_str());
}

/*
 * Floppies
 */

VmdbResult VmdbVmCfgReadFloppy(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set) {
  VmdbResult ret = VmdbVmCfgReadPorts(
      ctx, ops, set, 2, "floppy%d", "dev/#_floppy%d/", "floppy", 40000, "Floppy %d",
      [&](int32 n, const std::string &p) {
        // The first drive is there unless the file says otherwise.
        return ops->getBool(ops->dict, n == 0, "%s.present", p.c_str());
      },
      [&](int32 n, const std::string &p) -> VmdbResult {
        // A missing type means a host device. A word other than "device" and "file" matches
        // neither branch below: the element is still made, but its hostif node is not touched.
        std::string type = VmdbVmCfgDictText(ops, p + ".fileType", "device");
        // Floppies are the only ports here with a default name: floppy0 without a file name stands
        // for "/dev/fd0" and floppy1 for "/dev/fd1".
        std::string name = VmdbVmCfgDictText(ops, p + ".fileName",
                                             n == 0 ? "/dev/fd0" : "/dev/fd1");
        VmdbResult r = VMDB_S_OK;
        if (strcasecmp(type.c_str(), "device") == 0) {
          r = VmdbVmCfgSetString(ctx, "class/floppy/hostif", "device");
          if (r >= 0) {
            r = VmdbVmCfgSetString(ctx, "class/floppy/hostif/device/hostdev", name.c_str());
          }
          if (r >= 0) {
            r = VmdbVmCfgReadBool(ctx, "class/floppy/hostif/device/autodetect", ops,
                                  (p + ".autodetect").c_str(), FALSE);
          }
          if (r >= 0) {
            r = VmdbVmCfgReadBool(ctx, "class/floppy/hostif/device/clientDevice", ops,
                                  (p + ".clientDevice").c_str(), FALSE);
          }
        } else if (strcasecmp(type.c_str(), "file") == 0) {
          // The tree says "image" where the file says "file"; VmdbVmCfgWriteFloppy turns the word
          // back.
          r = VmdbVmCfgSetString(ctx, "class/floppy/hostif", "image");
          if (r >= 0) {
            r = VmdbVmCfgSetString(ctx, "class/floppy/hostif/image/filePath", name.c_str());
          }
        }
        return r;
      });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadFloppy", ret);
}

// Passes the default n == 0, the same one the reader uses, so that only the first drive is taken
// as present when the file has no key for it.
VmdbResult VmdbVmCfgWriteFloppy(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgWritePorts(
      ctx, ops, 2, "floppy%d", "floppy", [](int32 n) { return n == 0; }, changed,
      [&](const std::string &p) -> VmdbResult {
        std::string hostif;
        std::string type = p + ".fileType";
        std::string name = p + ".fileName";
        // A text longer than 255 bytes comes back as an empty word, which ends up in the branch
        // for no chosen interface and not in a failure.
        VmdbResult r = VmdbVmCfgGetWord(ctx, "class/floppy/hostif", &hostif);
        if (r < 0) {
          return r;
        }
        if (hostif == "image") {
          VmdbVmCfgDictSetString(ops, type.c_str(), "device", "file", changed);
          return VmdbVmCfgWriteString(ctx, "class/floppy/hostif/image/filePath", ops, name.c_str(),
                                      NULL, changed);
        }
        // Type and file name stay as the file has them. The connection keys have already been
        // written by VmdbVmCfgWritePorts at this point.
        if (hostif != "device") {
          // No host interface chosen: nothing to say but the presence.
          return VMDB_S_OK;
        }
        VmdbVmCfgDictSetString(ops, type.c_str(), "device", "device", changed);
        r = VmdbVmCfgWriteString(ctx, "class/floppy/hostif/device/hostdev", ops, name.c_str(), NULL,
                                 changed);
        if (r >= 0) {
          r = VmdbVmCfgWriteBool(ctx, "class/floppy/hostif/device/autodetect", ops,
                                 (p + ".autodetect").c_str(), FALSE, changed);
        }
        if (r >= 0) {
          r = VmdbVmCfgWriteBool(ctx, "class/floppy/hostif/device/clientDevice", ops,
                                 (p + ".clientDevice").c_str(), FALSE, changed);
        }
        return r;
      });
}

/*
 * Serial and parallel ports
 */

VmdbResult VmdbVmCfgReadSerial(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set) {
  VmdbResult ret = VmdbVmCfgReadPorts(
      ctx, ops, set, 4, "serial%d", "dev/#_serial%d/", "serial", 90000, "Serial %d",
      [&](int32, const std::string &p) { return VmdbVmCfgPresentKey(ops, p); },
      [&](int32, const std::string &p) -> VmdbResult {
        std::string type = VmdbVmCfgDictText(ops, p + ".fileType", "device");
        std::string name = p + ".fileName";
        // Belongs to the port and not to one of its host interfaces, so it is read before the type
        // is looked at and is set even when the type is unknown.
        VmdbResult r = VmdbVmCfgReadBool(ctx, "class/serial/yieldCpuOnPoll", ops,
                                         (p + ".yieldOnMsrRead").c_str(), FALSE);
        if (r < 0) {
          return r;
        }
        if (strcasecmp(type.c_str(), "device") == 0) {
          r = VmdbVmCfgSetString(ctx, "class/serial/hostif", "device");
          if (r >= 0) {
            r = VmdbVmCfgReadBool(ctx, "class/serial/hostif/device/autodetect", ops,
                                  (p + ".autodetect").c_str(), FALSE);
          }
          if (r >= 0) {
            // No default name, unlike the floppies: a NULL default is passed for a missing file
            // name.
            r = VmdbVmCfgReadString(ctx, "class/serial/hostif/device/hostdev", ops, name.c_str(),
                                    NULL);
          }
        } else if (strcasecmp(type.c_str(), "file") == 0) {
          r = VmdbVmCfgSetString(ctx, "class/serial/hostif", "file");
          if (r >= 0) {
            r = VmdbVmCfgReadString(ctx, "class/serial/hostif/file/filePath", ops, name.c_str(),
                                    NULL);
          }
        } else if (strcasecmp(type.c_str(), "pipe") == 0) {
          // The same ".fileName" key serves all three types, but each type has its own node for
          // it: hostdev for a device, filePath below "file" or "pipe" for the others.
          r = VmdbVmCfgSetString(ctx, "class/serial/hostif", "pipe");
          if (r >= 0) {
            r = VmdbVmCfgReadString(ctx, "class/serial/hostif/pipe/filePath", ops, name.c_str(),
                                    NULL);
          }
          if (r >= 0) {
            r = VmdbVmCfgReadEnum(ctx, "class/serial/hostif/pipe/endPoint", ops,
                                  (p + ".pipe.endPoint").c_str(), "server", kEndPointMap);
          }
          if (r >= 0) {
            r = VmdbVmCfgReadBool(ctx, "class/serial/hostif/pipe/tryNoRxLoss", ops,
                                  (p + ".tryNoRxLoss").c_str(), FALSE);
          }
        }
        return r;
      });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadSerial", ret);
}

// Slots default to absent, matching VmdbVmCfgPresentKey on reading. The callback writes only the
// keys of the chosen interface, so a port changed from "pipe" to "file" keeps its old
// ".pipe.endPoint" in the dictionary, where the reader ignores it for that type.
VmdbResult VmdbVmCfgWriteSerial(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgWritePorts(
      ctx, ops, 4, "serial%d", "serial", [](int32) { return FALSE; }, changed,
      [&](const std::string &p) -> VmdbResult {
        std::string hostif;
        std::string type = p + ".fileType";
        std::string name = p + ".fileName";
        // Written before the interface is known, so a port with none chosen still gets this key.
        VmdbResult r = VmdbVmCfgWriteBool(ctx, "class/serial/yieldCpuOnPoll", ops,
                                          (p + ".yieldOnMsrRead").c_str(), FALSE, changed);
        if (r >= 0) {
          r = VmdbVmCfgGetWord(ctx, "class/serial/hostif", &hostif);
        }
        if (r < 0) {
          return r;
        }
        if (hostif == "device") {
          VmdbVmCfgDictSetString(ops, type.c_str(), "device", "device", changed);
          r = VmdbVmCfgWriteString(ctx, "class/serial/hostif/device/hostdev", ops, name.c_str(),
                                   NULL, changed);
          return r < 0 ? r
                       : VmdbVmCfgWriteBool(ctx, "class/serial/hostif/device/autodetect", ops,
                                            (p + ".autodetect").c_str(), FALSE, changed);
        }
        if (hostif == "pipe") {
          VmdbVmCfgDictSetString(ops, type.c_str(), "device", "pipe", changed);
          r = VmdbVmCfgWriteString(ctx, "class/serial/hostif/pipe/filePath", ops, name.c_str(),
                                   NULL, changed);
          if (r >= 0) {
            r = VmdbVmCfgWriteEnum(ctx, "class/serial/hostif/pipe/endPoint", ops,
                                   (p + ".pipe.endPoint").c_str(), "server", kEndPointMap, changed);
          }
          return r < 0 ? r
                       : VmdbVmCfgWriteBool(ctx, "class/serial/hostif/pipe/tryNoRxLoss", ops,
                                            (p + ".tryNoRxLoss").c_str(), FALSE, changed);
        }
        if (hostif == "file") {
          VmdbVmCfgDictSetString(ops, type.c_str(), "device", "file", changed);
          return VmdbVmCfgWriteString(ctx, "class/serial/hostif/file/filePath", ops, name.c_str(),
                                      NULL, changed);
        }
        // An empty or unknown interface leaves ".fileType" and ".fileName" as they were.
        return VMDB_S_OK;
      });
}

VmdbResult VmdbVmCfgReadParallel(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                 VmdbVmCfgDeviceSet *set) {
  VmdbResult ret = VmdbVmCfgReadPorts(
      ctx, ops, set, 3, "parallel%d", "dev/#_parallel%d/", "parallel", 80000, "Parallel %d",
      [&](int32, const std::string &p) { return VmdbVmCfgPresentKey(ops, p); },
      [&](int32, const std::string &p) -> VmdbResult {
        // Parallel ports know only "device" and "file". A "pipe", valid for a serial port, makes
        // an element here without setting hostif.
        std::string type = VmdbVmCfgDictText(ops, p + ".fileType", "device");
        std::string name = p + ".fileName";
        VmdbResult r = VMDB_S_OK;
        if (strcasecmp(type.c_str(), "device") == 0) {
          r = VmdbVmCfgSetString(ctx, "class/parallel/hostif", "device");
          if (r >= 0) {
            r = VmdbVmCfgReadBool(ctx, "class/parallel/hostif/device/autodetect", ops,
                                  (p + ".autodetect").c_str(), FALSE);
          }
          if (r >= 0) {
            r = VmdbVmCfgReadString(ctx, "class/parallel/hostif/device/hostdev", ops, name.c_str(),
                                    NULL);
          }
          if (r >= 0) {
            // The one flag in these port mappings that defaults to TRUE. VmdbVmCfgWriteParallel
            // passes TRUE as well, and the two must change together.
            r = VmdbVmCfgReadBool(ctx, "class/parallel/hostif/device/bidirectional", ops,
                                  (p + ".bidirectional").c_str(), TRUE);
          }
        } else if (strcasecmp(type.c_str(), "file") == 0) {
          r = VmdbVmCfgSetString(ctx, "class/parallel/hostif", "file");
          if (r >= 0) {
            r = VmdbVmCfgReadString(ctx, "class/parallel/hostif/file/filePath", ops, name.c_str(),
                                    NULL);
          }
        }
        return r;
      });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadParallel", ret);
}

// Mirrors the reader: autodetect and bidirectional exist only for a host device, so a port bound
// to a file writes just its type and path.
VmdbResult VmdbVmCfgWriteParallel(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgWritePorts(
      ctx, ops, 3, "parallel%d", "parallel", [](int32) { return FALSE; }, changed,
      [&](const std::string &p) -> VmdbResult {
        std::string hostif;
        std::string type = p + ".fileType";
        std::string name = p + ".fileName";
        VmdbResult r = VmdbVmCfgGetWord(ctx, "class/parallel/hostif", &hostif);
        if (r < 0) {
          return r;
        }
        if (hostif == "device") {
          VmdbVmCfgDictSetString(ops, type.c_str(), "device", "device", changed);
          r = VmdbVmCfgWriteString(ctx, "class/parallel/hostif/device/hostdev", ops, name.c_str(),
                                   NULL, changed);
          if (r >= 0) {
            r = VmdbVmCfgWriteBool(ctx, "class/parallel/hostif/device/autodetect", ops,
                                   (p + ".autodetect").c_str(), FALSE, changed);
          }
          return r < 0 ? r
                       : VmdbVmCfgWriteBool(ctx, "class/parallel/hostif/device/bidirectional", ops,
                                            (p + ".bidirectional").c_str(), TRUE, changed);
        }
        if (hostif == "file") {
          VmdbVmCfgDictSetString(ops, type.c_str(), "device", "file", changed);
          return VmdbVmCfgWriteString(ctx, "class/parallel/hostif/file/filePath", ops, name.c_str(),
                                      NULL, changed);
        }
        return VMDB_S_OK;
      });
}

/*
 * Network adapters
 */

static VmdbResult VmdbVmCfgReadNicNodes(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                        const std::string &p) {
  // A missing key reads as "vlance" and so sets the node, whereas an unknown word leaves the node
  // untouched.
  std::string emulation = VmdbVmCfgDictText(ops, p + ".virtualDev", "vlance");
  const char *known = VmdbVmCfgPortWord(emulation, kNicEmulationWords,
                                        ARRAYSIZE(kNicEmulationWords));
  VmdbResult r = known != NULL ? VmdbVmCfgSetString(ctx, "class/nic/emulation", known) : VMDB_S_OK;
  if (r >= 0) {
    r = VmdbVmCfgReadString(ctx, "class/nic/devName", ops, (p + ".devName").c_str(), NULL);
  }
  // Without the key the node is not touched at all, so a name already in the tree stays.
  if (r >= 0 && !ops->notSet(ops->dict, (p + ".networkName").c_str())) {
    r = VmdbVmCfgReadString(ctx, "class/nic/networkName", ops, (p + ".networkName").c_str(), NULL);
  }
  if (r >= 0) {
    int32 features = ops->getInt(ops->dict, 0, "%s.features", p.c_str());
    // Zero stands both for a missing key and for a written 0, and in either case the node is left
    // alone. VmdbVmCfgWriteNicKeys does not write this value back.
    if (features != 0) {
      r = VmdbVmCfgSetInt(ctx, "class/nic/features", features);
    }
  }
  if (r < 0) {
    return r;
  }
  std::string connection = VmdbVmCfgDictText(ops, p + ".connectionType", "bridged");
  // At most one row matches. "HostOnly" in the file equals "hostonly" without case and puts
  // "hostOnly" in the tree; an unknown word runs through all rows and leaves hostif as it was.
  for (const auto &c : kNicConnections) {
    if (strcasecmp(connection.c_str(), c.fileWord) != 0) {
      continue;
    }
    r = VmdbVmCfgSetString(ctx, "class/nic/hostif", c.treeWord);
    // Only "custom" and "pvn" carry a further value. The node names differ from the keys: ".vnet"
    // goes to "custom/brix".
    if (r >= 0 && strcmp(c.treeWord, "custom") == 0) {
      r = VmdbVmCfgReadString(ctx, "class/nic/hostif/custom/brix", ops, (p + ".vnet").c_str(),
                              NULL);
    } else if (r >= 0 && strcmp(c.treeWord, "pvn") == 0) {
      r = VmdbVmCfgReadString(ctx, "class/nic/hostif/pvn/pvnID", ops, (p + ".pvnID").c_str(), NULL);
    }
    break;
  }
  if (r < 0) {
    return r;
  }
  // There is no default here, so a missing key matches none of the three words and keeps "none",
  // as does an unknown word.
  std::string addressType = VmdbVmCfgDictText(ops, p + ".addressType", NULL);
  const char *addressKey = NULL;
  const char *word = "none";
  if (strcasecmp(addressType.c_str(), "static") == 0) {
    word = "static";
    addressKey = ".address";
  } else if (strcasecmp(addressType.c_str(), "generated") == 0) {
    word = "generated";
    // "generated" and "keld" share this key, while a static address has its own. The file can
    // therefore hold both addresses, and the type decides which one the tree gets.
    addressKey = ".generatedAddress";
  } else if (strcasecmp(addressType.c_str(), "keld") == 0) {
    word = "keld";
    addressKey = ".generatedAddress";
  }
  r = VmdbVmCfgSetString(ctx, "class/nic/addressType", word);
  if (r < 0) {
    return r;
  }
  if (addressKey == NULL) {
    // Empties the node, so an address from an earlier read does not stay beside the type "none".
    return VmdbVmCfgSetString(ctx, "class/nic/address", "");
  }
  return VmdbVmCfgReadString(ctx, "class/nic/address", ops, (p + addressKey).c_str(), NULL);
}

// Everything beyond presence and numbering is in VmdbVmCfgReadNicNodes; ix starts at 50001 for the
// first present adapter.
VmdbResult VmdbVmCfgReadNic(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, VmdbVmCfgDeviceSet *set) {
  VmdbResult ret = VmdbVmCfgReadPorts(
      ctx, ops, set, 4, "ethernet%d", "dev/#_nic%d/", "nic", 50000, "Ethernet %d",
      [&](int32, const std::string &p) { return VmdbVmCfgPresentKey(ops, p); },
      [&](int32, const std::string &p) { return VmdbVmCfgReadNicNodes(ctx, ops, p); });
  return VmdbVmCfgLogFailure("VmdbVmCfgReadNic", ret);
}

// Runs with the adapter's element current and p as its prefix, such as "ethernet0". Nodes are read
// one group at a time with writes in between, so a failure part way leaves the earlier keys
// written.
static VmdbResult VmdbVmCfgWriteNicKeys(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops,
                                        const std::string &p, Bool *changed) {
  std::string hostif;
  VmdbResult r = VmdbVmCfgGetWord(ctx, "class/nic/hostif", &hostif);
  if (r < 0) {
    return r;
  }
  for (const auto &c : kNicConnections) {
    // An exact comparison, because the reader stores the table's own spelling. When no row
    // matches, as with an empty hostif, the file keeps its connection type.
    if (hostif != c.treeWord) {
      continue;
    }
    VmdbVmCfgDictSetString(ops, (p + ".connectionType").c_str(), "bridged", c.fileWord, changed);
    if (hostif == "custom") {
      r = VmdbVmCfgWriteString(ctx, "class/nic/hostif/custom/brix", ops, (p + ".vnet").c_str(),
                               NULL, changed);
    } else if (hostif == "pvn") {
      r = VmdbVmCfgWriteString(ctx, "class/nic/hostif/pvn/pvnID", ops, (p + ".pvnID").c_str(), NULL,
                               changed);
    }
    break;
  }
  std::string emulation;
  if (r >= 0) {
    r = VmdbVmCfgGetWord(ctx, "class/nic/emulation", &emulation);
  }
  if (r < 0) {
    return r;
  }
  // A word of the file that the tree does not know stays in the file.
  std::string inFile = VmdbVmCfgDictText(ops, p + ".virtualDev", "vlance");
  // A missing key counts as known through the "vlance" default, so a new adapter can get its
  // emulation written. An unknown word in the file blocks the write even when the tree holds, say,
  // "e1000".
  Bool fileKnown = VmdbVmCfgPortWord(inFile, kNicEmulationWords, ARRAYSIZE(kNicEmulationWords)) !=
                   NULL;
  for (const char *word : kNicEmulationWords) {
    if (fileKnown && emulation == word) {
      VmdbVmCfgDictSetString(ops, (p + ".virtualDev").c_str(), "vlance", word, changed);
    }
  }
  std::string devName;
  r = VmdbVmCfgGetWord(ctx, "class/nic/devName", &devName);
  if (r < 0) {
    return r;
  }
  for (const char *prefix : kNicDevNamePrefixes) {
    // Tests the beginning only, so "bond0" and "bond12" both pass. A name without a listed prefix,
    // or one longer than 255 bytes, which reads as empty, leaves the file's key alone.
    if (strncmp(devName.c_str(), prefix, strlen(prefix)) == 0) {
      VmdbVmCfgDictSetString(ops, (p + ".devName").c_str(), NULL, devName.c_str(), changed);
      break;
    }
  }
  std::string networkName;
  // Taken whole and not as a word: VmdbVmCfgGetWord would turn a name of more than 255 bytes into
  // an empty one, which would then be written.
  r = VmdbVmCfgGetText(ctx, "class/nic/networkName", &networkName);
  if (r < 0) {
    return r;
  }
  VmdbVmCfgDictSetString(ops, (p + ".networkName").c_str(), NULL, networkName.c_str(), changed);
  std::string addressType;
  std::string address;
  // Both nodes are read before either key is written, so a failed read cannot leave a new type
  // beside an old address.
  r = VmdbVmCfgGetWord(ctx, "class/nic/addressType", &addressType);
  if (r >= 0) {
    r = VmdbVmCfgGetText(ctx, "class/nic/address", &address);
  }
  if (r < 0) {
    return r;
  }
  const char *addressKey = NULL;
  if (strcasecmp(addressType.c_str(), "static") == 0) {
    addressKey = ".address";
  } else if (strcasecmp(addressType.c_str(), "generated") == 0 ||
             strcasecmp(addressType.c_str(), "keld") == 0) {
    addressKey = ".generatedAddress";
  }
  // With "none", or another word not matched above, neither key is written. This is what keeps an
  // unknown address type in the file, since the reader turned it into "none" in the tree. A change
  // from "static" to "generated" writes ".generatedAddress" and leaves the old ".address" in
  // place.
  if (addressKey != NULL) {
    VmdbVmCfgDictSetString(ops, (p + ".addressType").c_str(), NULL, addressType.c_str(), changed);
    VmdbVmCfgDictSetString(ops, (p + addressKey).c_str(), NULL, address.c_str(), changed);
  }
  return VMDB_S_OK;
}

// Covers the same four slots as VmdbVmCfgReadNic; an adapter beyond "ethernet3" is neither read
// nor written, so both counts have to be changed together.
VmdbResult VmdbVmCfgWriteNic(VmdbCtx *ctx, const VmdbVmCfgDictOps *ops, Bool *changed) {
  return VmdbVmCfgWritePorts(
      ctx, ops, 4, "ethernet%d", "nic", [](int32) { return FALSE; }, changed,
      [&](const std::string &p) { return VmdbVmCfgWriteNicKeys(ctx, ops, p, changed); });
}
