// The nodes of the host, VM and user trees that the VM client's tests and its
// stand-in programs use, declared in one place until the trees' own builders
// declare them: the local host's setup, a server's hosts with their registered
// VMs, the VM element with the subtrees the client mounts and the console
// subtree's requests, and the user's console preference.
#pragma once

#include <cstring>

#include "lib/vmdb/vmdb.h"

inline VmdbResult VmclientTestDeclareSchema(VmdbDb *db) {
  struct Node {
    const char *path;
    VmdbSchemaType type;
    const char *extra; // default value, or the target of a cross-reference
  };
  const Node nodes[] = {
      {"/host2/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/libdirPath/", VMDB_SCHEMA_STR, nullptr},
      {"/host2/#/setup/ruxFilePath/", VMDB_SCHEMA_NODE, nullptr},
      {"/host2/#/setup/ruxFilePath/release/", VMDB_SCHEMA_STR, nullptr},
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
      {"/vm/#/mks/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/mks/present/", VMDB_SCHEMA_BOOL, "0"},
      {"/vm/#/mks/served/", VMDB_SCHEMA_STR, nullptr},
  };
  VmdbSchemaInfo info;
  for (const Node &n : nodes) {
    memset(&info, 0, sizeof info);
    info.type = n.type;
    info.flags = VMDB_SCHEMA_FLAG_READ | VMDB_SCHEMA_FLAG_SET | VMDB_SCHEMA_FLAG_UNSET;
    if (n.type == VMDB_SCHEMA_XREF) {
      info.xrefTarget = const_cast<char *>(n.extra);
    } else {
      info.defaultValue = const_cast<char *>(n.extra);
    }
    VmdbResult r = Vmdb_DeclareSchema(db, n.path, &info);
    if (r < 0) {
      return r;
    }
  }
  // The console's state requests and screen capture jobs.
  for (const char *state : {"grabState", "windowState"}) {
    std::string base = std::string("/vm/#/mks/") + state + "/";
    const Node queue[] = {
        {"", VMDB_SCHEMA_NODE, nullptr},
        {"val/", VMDB_SCHEMA_STR, nullptr},
        {"req/", VMDB_SCHEMA_NODE, nullptr},
        {"req/#/", VMDB_SCHEMA_NODE, nullptr},
        {"req/#/val/", VMDB_SCHEMA_STR, nullptr},
        {"req/#/status/", VMDB_SCHEMA_ONEOF, nullptr},
        {"req/#/status/done/", VMDB_SCHEMA_NODE, nullptr},
        {"req/#/status/error/", VMDB_SCHEMA_NODE, nullptr},
        {"req/#/status/error/id/", VMDB_SCHEMA_INT, "0"},
        {"req/#/status/error/text/", VMDB_SCHEMA_STR, nullptr},
        {"new/", VMDB_SCHEMA_XREF, "../req/#/"},
    };
    for (const Node &n : queue) {
      memset(&info, 0, sizeof info);
      info.type = n.type;
      info.flags = VMDB_SCHEMA_FLAG_READ | VMDB_SCHEMA_FLAG_SET | VMDB_SCHEMA_FLAG_UNSET;
      if (n.type == VMDB_SCHEMA_XREF) {
        info.xrefTarget = const_cast<char *>(n.extra);
      } else {
        info.defaultValue = const_cast<char *>(n.extra);
      }
      VmdbResult r = Vmdb_DeclareSchema(db, (base + n.path).c_str(), &info);
      if (r < 0) {
        return r;
      }
    }
  }
  const Node rest[] = {
      {"/vm/#/mks/captureScreenJob/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/mks/captureScreenJob/#/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/mks/captureScreenJob/#/run/", VMDB_SCHEMA_BOOL, "0"},
      {"/vm/#/mks/captureScreenJob/#/status/", VMDB_SCHEMA_ONEOF, nullptr},
      {"/vm/#/mks/captureScreenJob/#/status/done/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/mks/captureScreenJob/#/status/error/", VMDB_SCHEMA_NODE, nullptr},
      {"/vm/#/mks/captureScreenJob/#/status/error/id/", VMDB_SCHEMA_INT, "0"},
      {"/vm/#/mks/captureScreenJob/#/status/error/text/", VMDB_SCHEMA_STR, nullptr},
      {"/user/", VMDB_SCHEMA_NODE, nullptr},
      {"/user/prefState/", VMDB_SCHEMA_NODE, nullptr},
      {"/user/prefState/val/", VMDB_SCHEMA_NODE, nullptr},
      {"/user/prefState/val/mks/", VMDB_SCHEMA_NODE, nullptr},
      {"/user/prefState/val/mks/forceRemoteMks/", VMDB_SCHEMA_BOOL, "0"},
  };
  for (const Node &n : rest) {
    memset(&info, 0, sizeof info);
    info.type = n.type;
    info.flags = VMDB_SCHEMA_FLAG_READ | VMDB_SCHEMA_FLAG_SET | VMDB_SCHEMA_FLAG_UNSET;
    info.defaultValue = const_cast<char *>(n.extra);
    VmdbResult r = Vmdb_DeclareSchema(db, n.path, &info);
    if (r < 0) {
      return r;
    }
  }
  return VMDB_S_OK;
}
