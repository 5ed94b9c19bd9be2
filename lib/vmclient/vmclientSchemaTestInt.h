// The nodes of the host, VM and user trees that the VM client's tests and its
// stand-in programs use, declared in one place until the trees' own builders
// declare them: the local host's setup, a server's hosts with their registered
// VMs, the VM element with the subtrees the client mounts and the console
// subtree's requests, the user's console preference, and what host services
// publish about the host.
#pragma once

#include <cstring>
#include <string>

#include "lib/vmdb/vmdb.h"

// One row of a schema table: a path to be appended to some base, the node's type, and one text
// whose meaning hangs on that type. Rows hold bare pointers, so the strings must outlive the call
// that reads the table; the tables below use literals, which last for the whole run.
struct VmclientTestNode {
  // Path relative to the base given to VmclientTestDeclare. It ends in a slash, as the bases do,
  // because the two are simply joined, and an empty path names the base itself. A # step stands
  // for the elements of an array, so /vm/#/ covers the /vm/#b1/ that the console tests open.
  const char *path;
  VmdbSchemaType type;
  const char *extra; // default value, or the target of a cross-reference
};

// Joins base and path for each row and declares them in table order; the tables list parents
// before their children. The first failure ends the walk and is returned, with the rows before it
// left declared. The count is passed in because an array handed over as a pointer no longer knows
// its length.
inline VmdbResult VmclientTestDeclare(VmdbDb *db, const std::string &base,
                                      const VmclientTestNode *nodes, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const VmclientTestNode &n = nodes[i];
    VmdbSchemaInfo info;
    // Clears the fields that are not set below, so of xrefTarget and defaultValue the one that
    // does not apply to the type stays null.
    memset(&info, 0, sizeof info);
    info.type = n.type;
    // The same rights go to each node, containers included, which is why the tables carry no
    // column for them; a node that refuses writes cannot be expressed here.
    info.flags = VMDB_SCHEMA_FLAG_READ | VMDB_SCHEMA_FLAG_SET | VMDB_SCHEMA_FLAG_UNSET;
    // The type decides where extra goes: the row for host/ in a VM makes /host2/#/ its target,
    // while the row for maxItems/ makes 4 its default value.
    if (n.type == VMDB_SCHEMA_XREF) {
      info.xrefTarget = const_cast<char *>(n.extra);
    } else {
      info.defaultValue = const_cast<char *>(n.extra);
    }
    VmdbResult r = Vmdb_DeclareSchema(db, (base + n.path).c_str(), &info);
    // Only negative results are errors. A result above zero lets the walk go on and is not passed
    // up, since the end returns VMDB_S_OK.
    if (r < 0) {
      return r;
    }
  }
  return VMDB_S_OK;
}

// Builds the whole schema from a few tables, some of them declared at several bases. r carries the
// outcome from step to step: once it is negative the later steps are skipped and that first error
// comes back. The steps run from parents to children, so a new subtree belongs after the step that
// declares the node it hangs on.
inline VmdbResult VmclientTestDeclareSchema(VmdbDb *db) {
  // Full paths from the root, declared with an empty base. The request queues under rux/ are
  // spelled out here and do not use the shared queue table below, because their new/ is a string
  // and not a cross-reference, their requests carry param/cmdPath/, and their status/ is a string
  // where the console requests have a one-of.
  static const VmclientTestNode nodes[] = {
      {"/host2/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/libdirPath/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/ruxFilePath/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/ruxFilePath/release/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/ruxFilePath/debug/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/secpolicyPath/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/product/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/product/type/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/product/name/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/product/versionString/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/product/versionDotted/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/product/buildNum/", VMDB_SCHEMA_INT, "0"},
      {"/host2/#/setup/product/uiVersion/", VMDB_SCHEMA_INT, "0"},
      {"/host2/#/setup/help/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/help/url/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/help/url/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/help/url/#/name/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/help/url/#/id/", VMDB_SCHEMA_INT, "0"},
      {"/host2/#/setup/help/url/#/address/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/uuid/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/remoteCaps/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/remoteCaps/editSettings/", VMDB_SCHEMA_BOOL, "0"},
      {"/host2/#/remoteCaps/newVM/", VMDB_SCHEMA_BOOL, "0"},
      {"/host2/#/remoteCaps/snapshot/", VMDB_SCHEMA_BOOL, "0"},
      {"/host2/#/remoteCaps/defaultCDROMRaw/", VMDB_SCHEMA_BOOL, "0"},
      {"/host2/#/remoteCaps/deleteVM/", VMDB_SCHEMA_BOOL, "0"},
      {"/appdata/", VMDB_SCHEMA_NODE, nullptr},
      {"/appdata/Qorvex/", VMDB_SCHEMA_NODE, nullptr},
      {"/appdata/Qorvex/VMHS/", VMDB_SCHEMA_NODE, nullptr},
      {"/appdata/Qorvex/VMHS/singleUser/", VMDB_SCHEMA_BOOL, "0"},
      {"/host2/#/info/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/info/hostname/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/vms/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/vms/registeredvms/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/vms/registeredvms/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/vms/registeredvms/#/vm/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/vms/registeredvms/#/name/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/vms/registeredvms/#/canonicalCfgPath/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/vms/registeredvms/#/execState/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/host/", VMDB_SCHEMA_XREF, "/host2/#/"},
      {"/vm/#/present/", VMDB_SCHEMA_BOOL, "0"},
      {"/vm/#/cfgPath/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/cfgStatus/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/status/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/execState/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/execState/val/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/cfgState/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/cfgState/val/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/cfgState/val/name/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/localMksOwner/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/ruxMounted/", VMDB_SCHEMA_BOOL, "0"},
      {"/vm/#/rux/execState/new/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/execState/req/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/execState/req/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/execState/req/#/status/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/execState/req/#/param/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/execState/req/#/param/cmdPath/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/cfgState/new/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/cfgState/req/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/cfgState/req/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/cfgState/req/#/status/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/cfgState/req/#/param/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/cfgState/req/#/param/cmdPath/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/rawCfgState/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/rawCfgState/new/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/rawCfgState/req/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/rawCfgState/req/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/rawCfgState/req/#/status/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/rawCfgState/req/#/param/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/rawCfgState/req/#/param/cmdPath/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/chkptState/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/chkptState/new/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/chkptState/req/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/chkptState/req/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/chkptState/req/#/status/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/chkptState/req/#/param/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/chkptState/req/#/param/cmdPath/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/cfgState/val/generationNo/", VMDB_SCHEMA_INT, "0"},
      {"/vm/#/rux/upgradeJob/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/upgradeJob/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/upgradeJob/#/run/", VMDB_SCHEMA_BOOL, "0"},
      {"/vm/#/rux/migrateState/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/migrateState/cmd/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/migrateState/cmd/##/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/migrateState/cmd/##/op/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/rux/cfgVersion/", VMDB_SCHEMA_INT, "0"},
      {"/vm/#/rux/hwVersion/", VMDB_SCHEMA_INT, "0"},
      {"/vm/#/rux/readOnlyCfg/", VMDB_SCHEMA_BOOL, "0"},
      {"/vm/#/rux/caps/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/rux/caps/hasIndependentDisks/", VMDB_SCHEMA_BOOL, "0"},
      {"/vm/#/msg/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/msg/status/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/msg/status/text/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/led/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/led/hdd/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/guest/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/guest/os/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/user/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/user/username/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/cmd/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/cmd/##/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/cmd/##/op/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/snapshot/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/snapshot/current/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/user/cmd/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/user/cmd/##/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/user/cmd/##/op/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/snapshot/top/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/snapshot/tree/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/snapshot/tree/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/snapshot/cloneOf/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/snapshot/cloneOf/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/snapshot/cloneOf/#/cfgFile/", VMDB_SCHEMA_STR, nullptr},
      {"/vm/#/snapshot/mru/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/snapshot/mru/maxItems/", VMDB_SCHEMA_INT, "4"},
      {"/vm/#/snapshot/mru/item/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/snapshot/mru/item/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/mks/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/mks/present/", VMDB_SCHEMA_BOOL, "0"},
      {"/vm/#/mks/served/", VMDB_SCHEMA_STR, nullptr},
  };
  // A console state with its request queue, and a screen capture job: each
  // with a status that is done or an error with its id and text.
  static const VmclientTestNode queue[] = {
      {"", VMDB_SCHEMA_NODE, nullptr},          {"val/", VMDB_SCHEMA_STR, nullptr},
      {"req/", VMDB_SCHEMA_NODE, nullptr},      {"req/#/", VMDB_SCHEMA_NODE, nullptr},
      {"req/#/val/", VMDB_SCHEMA_STR, nullptr}, {"new/", VMDB_SCHEMA_XREF, "../req/#/"},
  };
  // The empty path is captureScreenJob/ itself and each element below it is one job. There is no
  // val/, req/ or new/: a job is asked for by setting its own run/ from the default 0 to 1, as the
  // refusal test does with #3.
  static const VmclientTestNode job[] = {
      {"", VMDB_SCHEMA_NODE, nullptr},
      {"#/", VMDB_SCHEMA_NODE, nullptr},
      {"#/run/", VMDB_SCHEMA_BOOL, "0"},
  };
  // A one-of reads as the name of its chosen child, which is why the console test can wait for
  // status/ to read error and then look at id/ and text/. There is no row for the base, since the
  // request or job element that holds the status is declared by another table first.
  static const VmclientTestNode status[] = {
      {"status/", VMDB_SCHEMA_ONEOF, nullptr},          {"status/done/", VMDB_SCHEMA_NODE, nullptr},
      {"status/error/", VMDB_SCHEMA_NODE, nullptr},     {"status/error/id/", VMDB_SCHEMA_INT, "0"},
      {"status/error/text/", VMDB_SCHEMA_STR, nullptr},
  };
  // These rows must come before the other /user/ steps, which hang on /user/ and /user/prefState/.
  // Here val/ is a container for the preferences, not the string of the shared queue table, so the
  // rest of the prefState queue is added separately further down. defaultVMPath/ is a string with
  // a child of its own, default/.
  static const VmclientTestNode user[] = {
      {"/user/", VMDB_SCHEMA_NODE, nullptr},
      {"/user/prefState/", VMDB_SCHEMA_NODE, nullptr},
      {"/user/prefState/val/", VMDB_SCHEMA_NODE, nullptr},
      {"/user/prefState/val/mks/", VMDB_SCHEMA_NODE, nullptr},
      {"/user/prefState/val/mks/forceRemoteMks/", VMDB_SCHEMA_BOOL, "0"},
      {"/user/prefState/val/vudo/", VMDB_SCHEMA_NODE, nullptr},
      {"/user/prefState/val/vudo/defaultVMPath/", VMDB_SCHEMA_STR, nullptr},
      {"/user/prefState/val/vudo/defaultVMPath/default/", VMDB_SCHEMA_STR, nullptr},
  };
  const std::string mks = "/vm/#/mks/";
  const std::string capture = mks + "captureScreenJob/";
  // The row count comes from dividing the sizes, which works as long as the table is a true array
  // in this scope; through a pointer parameter the division would give a wrong number.
  VmdbResult r = VmclientTestDeclare(db, "", nodes, sizeof nodes / sizeof nodes[0]);
  // Both console states have the same shape. For grabState/ the base becomes /vm/#/mks/grabState/,
  // and the queue rows add val/, req/#/val/ and new/ beneath it. The range holds char pointers, so
  // mks has to be a std::string for the plus to join them.
  for (const char *state : {"grabState/", "windowState/"}) {
    if (r >= 0) {
      // The relative target of new/ is what lets one table serve several bases: from
      // /vm/#/mks/grabState/new/, the step ../req/#/ leads to /vm/#/mks/grabState/req/#/, the
      // state's own requests. A full path there would tie the table to a single state.
      r = VmclientTestDeclare(db, mks + state, queue, sizeof queue / sizeof queue[0]);
    }
    if (r >= 0) {
      // Hung on the request element, not on the state, so that each request has an outcome of its
      // own, for example /vm/#/mks/grabState/req/#/status/error/id/. The queue rows must already
      // be in, as they declare req/#/.
      r = VmclientTestDeclare(db, mks + state + "req/#/", status, sizeof status / sizeof status[0]);
    }
  }
  if (r >= 0) {
    r = VmclientTestDeclare(db, capture, job, sizeof job / sizeof job[0]);
  }
  if (r >= 0) {
    r = VmclientTestDeclare(db, capture + "#/", status, sizeof status / sizeof status[0]);
  }
  if (r >= 0) {
    r = VmclientTestDeclare(db, "", user, sizeof user / sizeof user[0]);
  }
  if (r >= 0) {
    // Skips the first two of the six queue rows, the base and val/, which the user table has
    // already declared with val/ as a container. Four rows are left: req/, req/#/, req/#/val/ and
    // new/. This depends on the order of the queue table, so a row put in front of val/ would
    // shift what is skipped.
    r = VmclientTestDeclare(db, "/user/prefState/", queue + 2, sizeof queue / sizeof queue[0] - 2);
  }
  // The host's command arrays and request queues that host services watch.
  static const VmclientTestNode hostCmds[] = {
      {"cmd/", VMDB_SCHEMA_NODE, nullptr},
      {"cmd/##/", VMDB_SCHEMA_NODE, nullptr},
      {"cmd/##/op/", VMDB_SCHEMA_STR, nullptr},
  };
  const std::string host = "/host2/#/";
  if (r >= 0) {
    r = VmclientTestDeclare(db, host, hostCmds, sizeof hostCmds / sizeof hostCmds[0]);
  }
  if (r >= 0) {
    // A count of 1 takes only the first queue row, the one with the empty path, so this declares
    // the single container /host2/#/util/ and nothing of the queue. That row has to stay first in
    // its table.
    r = VmclientTestDeclare(db, host + "util/", queue, 1);
  }
  // Each of the ten groups gets its container and a command array, four nodes in all; for disk/
  // they are util/disk/, util/disk/cmd/, util/disk/cmd/##/ and util/disk/cmd/##/op/. After a
  // failure the loop still turns, but does nothing.
  for (const char *group : {"disk/", "vm/", "floppy/", "cdrom/", "tip/", "access/", "memory/",
                            "printer/", "proj/", "file/"}) {
    if (r >= 0) {
      r = VmclientTestDeclare(db, host + "util/" + group, queue, 1);
    }
    if (r >= 0) {
      r = VmclientTestDeclare(db, host + "util/" + group, hostCmds,
                              sizeof hostCmds / sizeof hostCmds[0]);
    }
  }
  if (r >= 0) {
    // All six rows, so settingsState/ has val/, its requests and new/, but no status/ below the
    // requests: the status table is applied to the console states and capture jobs only.
    r = VmclientTestDeclare(db, host + "settingsState/", queue, sizeof queue / sizeof queue[0]);
  }
  if (r >= 0) {
    // Has to follow the user table, which declares /user/; hintsState/ itself comes from the empty
    // path of the queue table.
    r = VmclientTestDeclare(db, "/user/hintsState/", queue, sizeof queue / sizeof queue[0]);
  }
  // What host services publish about the host: its devices, its virtual
  // networks, its information and its configuration limits.
  static const VmclientTestNode hostFacts[] = {
      {"dev/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/name/", VMDB_SCHEMA_STR, nullptr},
      {"dev/#/path/", VMDB_SCHEMA_STR, nullptr},
      {"dev/#/class/", VMDB_SCHEMA_ONEOF, nullptr},
      {"dev/#/class/ideDev/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/ideDev/subclass/", VMDB_SCHEMA_ONEOF, nullptr},
      {"dev/#/class/ideDev/subclass/disk/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/ideDev/subclass/cdrom/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/scsiDev/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/scsiDev/subclass/", VMDB_SCHEMA_ONEOF, nullptr},
      {"dev/#/class/scsiDev/subclass/disk/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/scsiDev/subclass/cdrom/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/scsiDev/subclass/generic/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/floppy/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/nic/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/serial/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/parallel/", VMDB_SCHEMA_NODE, nullptr},
      {"dev/#/class/audio/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/val/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/val/brix/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/val/brix/#/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/val/brix/#/present/", VMDB_SCHEMA_BOOL, "0"},
      {"brixState/val/brix/#/vnet/", VMDB_SCHEMA_INT, "-1"},
      {"brixState/val/brix/#/name/", VMDB_SCHEMA_STR, nullptr},
      {"brixState/val/brix/#/adapter/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/val/brix/#/adapter/present/", VMDB_SCHEMA_BOOL, "0"},
      {"brixState/val/brix/#/nat/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/val/brix/#/nat/present/", VMDB_SCHEMA_BOOL, "0"},
      {"brixState/val/services/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/val/services/nat/", VMDB_SCHEMA_STR, nullptr},
      {"brixState/val/nic/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/val/nic/#/", VMDB_SCHEMA_NODE, nullptr},
      {"brixState/val/nic/#/name/", VMDB_SCHEMA_STR, nullptr},
      {"brixState/val/nic/#/type/", VMDB_SCHEMA_STR, nullptr},
      {"info/system/", VMDB_SCHEMA_NODE, nullptr},
      {"info/system/vendor/", VMDB_SCHEMA_STR, nullptr},
      {"info/system/model/", VMDB_SCHEMA_STR, nullptr},
      {"info/system/uuid/", VMDB_SCHEMA_STR, nullptr},
      {"info/os/", VMDB_SCHEMA_NODE, nullptr},
      {"info/os/type/", VMDB_SCHEMA_STR, nullptr},
      {"info/os/name/", VMDB_SCHEMA_STR, nullptr},
      {"info/os/version/", VMDB_SCHEMA_NODE, nullptr},
      {"info/os/version/string/", VMDB_SCHEMA_STR, nullptr},
      {"info/os/version/major/", VMDB_SCHEMA_INT, "0"},
      {"info/os/version/minor/", VMDB_SCHEMA_INT, "0"},
      {"info/os/version/build/", VMDB_SCHEMA_INT, "0"},
      {"info/os/servicePack/", VMDB_SCHEMA_STR, nullptr},
      {"info/memory/", VMDB_SCHEMA_NODE, nullptr},
      {"info/memory/sizeMb/", VMDB_SCHEMA_INT, "0"},
      {"info/memory/sizeAvailMb/", VMDB_SCHEMA_INT, "0"},
      {"info/nic/", VMDB_SCHEMA_NODE, nullptr},
      {"info/nic/nicHardwareCount/", VMDB_SCHEMA_INT, "0"},
      {"info/cpuNum/", VMDB_SCHEMA_INT, "0"},
      {"info/logCpuNum/", VMDB_SCHEMA_INT, "-1"},
      {"info/physCpuNum/", VMDB_SCHEMA_INT, "-1"},
      {"info/cpu/", VMDB_SCHEMA_NODE, nullptr},
      {"info/cpu/#/", VMDB_SCHEMA_NODE, nullptr},
      {"info/cpu/#/id/", VMDB_SCHEMA_INT, "0"},
      {"info/cpu/#/mhz/", VMDB_SCHEMA_INT, "0"},
      {"info/cpu/#/desc/", VMDB_SCHEMA_STR, nullptr},
      {"info/cpu/#/family/", VMDB_SCHEMA_INT, "0"},
      {"info/cpu/#/model/", VMDB_SCHEMA_INT, "0"},
      {"info/cpu/#/stepping/", VMDB_SCHEMA_INT, "0"},
      {"info/cpu/#/type/", VMDB_SCHEMA_INT, "0"},
      {"info/cpu/#/vendor/", VMDB_SCHEMA_STR, nullptr},
      {"info/cpu/#/features/", VMDB_SCHEMA_INT, "0"},
      {"info/cpu/#/extfeatures/", VMDB_SCHEMA_INT, "0"},
      {"cfgLimits/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/allVMMemoryLimit/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/allVMMemoryLimit/minMb/", VMDB_SCHEMA_INT, "0"},
      {"cfgLimits/allVMMemoryLimit/maxMb/", VMDB_SCHEMA_INT, "0"},
      {"cfgLimits/allVMMemoryLimit/defaultMb/", VMDB_SCHEMA_INT, "0"},
      {"cfgLimits/allVMMemoryLimit/hostLimitMb/", VMDB_SCHEMA_INT, "-1"},
      {"cfgLimits/perVMMemoryLimit/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/perVMMemoryLimit/vmLimitMb/", VMDB_SCHEMA_INT, "-1"},
      {"cfgLimits/dev/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/dev/nic/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/dev/nic/max/", VMDB_SCHEMA_INT, "3"},
      {"cfgLimits/dev/scsiDev/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/dev/scsiDev/maxCtlr/", VMDB_SCHEMA_INT, "1"},
      {"cfgLimits/dev/scsiDev/maxPerCtlr/", VMDB_SCHEMA_INT, "7"},
      {"cfgLimits/guest/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/gosinfos/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/gosinfos/#/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/gosinfos/#/defaultFamily/", VMDB_SCHEMA_STR, nullptr},
      {"cfgLimits/gosinfos/#/families/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/gosinfos/#/families/#/", VMDB_SCHEMA_NODE, nullptr},
      {"cfgLimits/gosinfos/#/families/#/key/", VMDB_SCHEMA_STR, nullptr},
      {"cfgLimits/gosinfos/#/families/#/name/", VMDB_SCHEMA_STR, nullptr},
      {"cfgLimits/gosinfos/#/families/#/defaultGuest/", VMDB_SCHEMA_STR, nullptr},
      {"cfgLimits/gosinfos/#/families/#/guests/", VMDB_SCHEMA_NODE, nullptr},
  };
  // One guest operating system, in the flat list and in its family.
  static const VmclientTestNode guest[] = {
      {"", VMDB_SCHEMA_NODE, nullptr},
      {"family/", VMDB_SCHEMA_STR, nullptr},
      {"key/", VMDB_SCHEMA_STR, nullptr},
      {"rawKey/", VMDB_SCHEMA_STR, nullptr},
      {"name/", VMDB_SCHEMA_STR, nullptr},
      {"supported/", VMDB_SCHEMA_BOOL, "0"},
      {"defaultScsiDisk/", VMDB_SCHEMA_BOOL, "0"},
      {"defaultLsiAdapter/", VMDB_SCHEMA_BOOL, "0"},
      {"defaultUsb/", VMDB_SCHEMA_BOOL, "0"},
      {"defaultAudio/", VMDB_SCHEMA_BOOL, "0"},
      {"is64Bit/", VMDB_SCHEMA_BOOL, "0"},
      {"defaultDiskSize/", VMDB_SCHEMA_INT, "0"},
      {"defaultColorDepth/", VMDB_SCHEMA_INT, "0"},
      {"maxVcpuNum/", VMDB_SCHEMA_INT, "0"},
      {"memory/", VMDB_SCHEMA_NODE, nullptr},
      {"memory/minHostMb/", VMDB_SCHEMA_INT, "0"},
      {"memory/minMb/", VMDB_SCHEMA_INT, "0"},
      {"memory/defaultMb/", VMDB_SCHEMA_INT, "0"},
      {"memory/warning/", VMDB_SCHEMA_BOOL, "0"},
  };
  if (r >= 0) {
    // The info/ rows have no row for info/ itself, as the first table declares it with hostname/.
    // This table in turn declares cfgLimits/guest/ and the guests/ list of the families, on which
    // the loop below depends.
    r = VmclientTestDeclare(db, host, hostFacts, sizeof hostFacts / sizeof hostFacts[0]);
  }
  // The 19 guest rows are declared twice, so a field added to the table shows up in both places.
  // The same field is reached as cfgLimits/guest/#/memory/minMb/ and as
  // cfgLimits/gosinfos/#/families/#/guests/#/memory/minMb/. The schema does not link the two, so a
  // value set in one does not appear in the other by itself.
  for (const char *at : {"cfgLimits/guest/#/", "cfgLimits/gosinfos/#/families/#/guests/#/"}) {
    if (r >= 0) {
      r = VmclientTestDeclare(db, host + at, guest, sizeof guest / sizeof guest[0]);
    }
  }
  return r;
}
