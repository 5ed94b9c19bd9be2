// Publishing a VM's snapshot tree from its snapshot dictionary. The whole
// publication is one commit, so readers never see a half-built tree, and a
// failure of the snapshot library changes nothing.
#include "lib/vmhostsvcs/vmhsSnapshot.h"

#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/snapshot/snapshot.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsSnapshotInt.h"

// Copies the snapshot tree that the snapshot library reads from a VM's configuration file into
// that VM's "snapshot/" node. VMHSVMLoadSnapshot filters out VMs below configuration version 8 and
// hands the rest to VMHSSnapshotPublishTree, which reads the tree and writes it through
// VMHSSnapshotWriteTree and VMHSSnapshotWriteMRU. Those two use paths relative to the VM, so the
// VM must be the context's current path before they run. VMHSSnapshotPublishMRU rewrites only the
// most-recently-used list, under the same transaction rules.
Bool VMHSSnapshot_IsSupported(VmdbCtx *ctx, const char *vmPath) {
  char path[VMDB_MAX_PATH];
  int32 version = 0;
  if (VmdbPath_Join(vmPath, "rux/cfgVersion/", path) < 0 || Vmdb_GetInt(ctx, path, &version) < 0) {
    return FALSE;
  }
  return version >= 8;
}

// A failing Vmdb_IsUnset differs from VMDB_S_OK too, so an unreadable node counts as no current
// snapshot.
Bool VMHSSnapshot_HasCurrent(VmdbCtx *ctx, const char *vmPath) {
  char path[VMDB_MAX_PATH];
  if (VmdbPath_Join(vmPath, "snapshot/current/", path) < 0) {
    return FALSE;
  }
  return Vmdb_IsUnset(ctx, path) == VMDB_S_OK; // 0: a value is there
}

const char *VMHSSnapshotTypeWord(int type) {
  switch (type) {
  case SNAPSHOT_TYPE_POWEREDOFF:
    return "poweredOff";
  case SNAPSHOT_TYPE_POWEREDON:
    return "poweredOn";
  case SNAPSHOT_TYPE_SUSPENDED:
    return "suspended";
  default:
    return "undefined";
  }
}

// One new element of the array at path (relative) with "cfgFile" = file.
static VmdbResult VMHSSnapshotAddCfgFile(VmdbCtx *ctx, const char *array, const char *file) {
  char elem[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_NewArrayIndex(ctx, array, elem);
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (std::string(elem) + "cfgFile/").c_str(), file);
  }
  return ret;
}

// A list in its file order: the library keeps it newest first.
static std::vector<const char *> VMHSSnapshotListInOrder(const StringList *list) {
  std::vector<const char *> out;
  for (const StringList *l = list; l != nullptr; l = l->next) {
    // Inserting at the front reverses the list: c, b, a comes out as a, b, c. The pointers still
    // belong to the list, so the result must not outlive the tree.
    out.insert(out.begin(), l->string);
  }
  return out;
}

// Old items go first, so a shorter list leaves none behind. The first 0 uid ends the list:
// maxItems 4 with uids 7, 3, 0, 9 writes index 0 with 7 and index 1 with 3, and 9 is not reached.
static VmdbResult VMHSSnapshotWriteMRU(VmdbCtx *ctx, int32 maxItems, const int *uids) {
  VmdbResult ret = Vmdb_Unset(ctx, "snapshot/mru/");
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, "snapshot/mru/maxItems/", maxItems);
  }
  for (int32 i = 0; ret >= 0 && uids != nullptr && i < maxItems && uids[i] != 0; i++) {
    char elem[VMDB_MAX_PATH];
    ret = Vmdb_NewArrayIndex(ctx, "snapshot/mru/item/#", elem);
    if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (std::string(elem) + "index/").c_str(), i);
    }
    if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (std::string(elem) + "snapshotUID/").c_str(), uids[i]);
    }
  }
  return ret;
}

static VmdbResult VMHSSnapshotWriteTree(VmdbCtx *ctx, const char *vmPath,
                                        const SnapshotTree *tree) {
  // This drops the most-recently-used list as well, which is why the list is written again at the
  // end.
  VmdbResult ret = Vmdb_Unset(ctx, "snapshot/");
  std::vector<std::string> elems;
  // The first pass only creates the elements, because a parent, sibling or child may have a higher
  // index than the node that refers to it. elems[i] is the absolute path of tree->snapshots[i].
  for (int i = 0; ret >= 0 && i < tree->numSnapshots; i++) {
    char rel[VMDB_MAX_PATH];
    char abs[VMDB_MAX_PATH];
    ret = Vmdb_NewArrayIndex(ctx, "snapshot/tree/#", rel);
    if (ret >= 0) {
      ret = Vmdb_GetAbsPath(ctx, rel, abs);
    }
    if (ret >= 0) {
      elems.push_back(abs);
      // Claims the id, so that the next new index is another one.
      ret = Vmdb_SetInt(ctx, (std::string(abs) + "snapshotUID/").c_str(), tree->snapshots[i].uid);
    }
  }
  // Writes a reference as the path of the element it names. With three snapshots, index 2 writes a
  // path, -1 means no link and writes nothing, and 3 fails the publication with
  // VMDB_E_INVALID_ARG.
  auto ref = [&](const std::string &at, int index) -> VmdbResult {
    if (index < 0) {
      return VMDB_S_OK;
    }
    if (index >= (int)elems.size()) {
      return VMDB_E_INVALID_ARG;
    }
    return Vmdb_Set(ctx, at.c_str(), elems[index].c_str());
  };
  for (int i = 0; ret >= 0 && i < tree->numSnapshots; i++) {
    const SnapshotTreeNode &n = tree->snapshots[i];
    const std::string &e = elems[i];
    ret = Vmdb_Set(ctx, (e + "displayName/").c_str(),
                   n.displayName != nullptr ? n.displayName : "");
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (e + "description/").c_str(),
                     n.description != nullptr ? n.description : "");
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (e + "type/").c_str(), VMHSSnapshotTypeWord(n.type));
    }
    if (ret >= 0) {
      ret = Vmdb_SetInt64(ctx, (e + "createTime/").c_str(), (int64)n.createTime);
    }
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, (e + "hasIndependentDisks/").c_str(), n.hasIndependentDisk);
    }
    if (ret >= 0) {
      ret = ref(e + "parent/", n.parent);
    }
    if (ret >= 0) {
      ret = ref(e + "sibling/", n.nextSibling);
    }
    if (ret >= 0) {
      ret = ref(e + "firstChild/", n.firstChild);
    }
    for (const char *clone : VMHSSnapshotListInOrder(n.clones)) {
      if (ret >= 0) {
        ret = VMHSSnapshotAddCfgFile(ctx, (e + "clones/#").c_str(), clone);
      }
    }
  }
  if (ret >= 0) {
    ret = Vmdb_SetCurrentPath(ctx, vmPath);
  }
  if (ret >= 0) {
    // A negative current index leaves the node unset, and VMHSSnapshot_HasCurrent then returns
    // FALSE.
    ret = ref("snapshot/current/", tree->current);
  }
  // The top is the snapshot at index 0. Without the count check an empty tree would fail here,
  // since index 0 is out of range for it.
  if (ret >= 0 && tree->numSnapshots > 0) {
    ret = ref("snapshot/top/", 0);
  }
  for (const char *parent : VMHSSnapshotListInOrder(tree->cloneOf)) {
    if (ret >= 0) {
      ret = VMHSSnapshotAddCfgFile(ctx, "snapshot/cloneOf/#", parent);
    }
  }
  if (ret >= 0) {
    ret = VMHSSnapshotWriteMRU(ctx, tree->mruCount, tree->mru);
  }
  return ret;
}

VmdbResult VMHSSnapshotPublishTree(VmdbCtx *ctx, const char *vmPath, char **errText) {
  if (errText != nullptr) {
    *errText = nullptr;
  }
  VMHSSavedPath saved(ctx);
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, vmPath);
  char cfgPath[VMDB_MAX_PATH] = "";
  char exec[VMDB_MAX_PATH] = "";
  if (ret >= 0) {
    ret = Vmdb_Get(ctx, "cfgPath/", cfgPath, sizeof cfgPath);
  }
  if (ret < 0) {
    return ret;
  }
  // An execution state that cannot be read is taken as not powered on, so it is derived from the
  // tree below.
  if (Vmdb_Get(ctx, "rux/execState/val/", exec, sizeof exec) < 0) {
    exec[0] = '\0';
  }
  // Only a transaction opened here is ended here. Inside the caller's transaction a failure is
  // just returned, and the caller decides what happens to the writes.
  bool opened = Vmdb_NotInTransaction(ctx) != FALSE;
  if (opened && (ret = Vmdb_BeginTransaction(ctx)) < 0) {
    return ret;
  }
  SnapshotTree *tree = nullptr;
  SnapshotError err = Snapshot_GetTree(cfgPath, &tree);
  if (!Snapshot_IsSuccess(err)) {
    if (errText != nullptr) {
      *errText = Msg_GetString(Snapshot_Err2MsgString(err));
    }
    Log("Snapshot_GetTree(%s) failed: %s.\n", cfgPath, Snapshot_Err2String(err));
    if (opened) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
    return VMDB_E_MESSAGE;
  }
  // While the VM is not powered on, its state follows from its files: suspended when the tree has
  // a suspend state, else powered off. The state of a running VM is left alone.
  if (strcasecmp(exec, "poweredOn") != 0) {
    ret = Vmdb_Set(ctx, "rux/execState/val/", tree->hasSuspendState ? "suspended" : "poweredOff");
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, "rux/caps/hasIndependentDisks/", tree->currentHasIndependentDisk);
    }
  }
  if (ret >= 0) {
    ret = VMHSSnapshotWriteTree(ctx, vmPath, tree);
  }
  // The writes above use strings owned by the tree, so it is freed only after them, on success and
  // failure alike.
  Snapshot_FreeTree(tree);
  if (opened) {
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    // The first failure is the one reported; the result of ending the transaction counts only when
    // the writes succeeded.
    ret = ret < 0 ? ret : end;
  }
  if (ret < 0) {
    Log("VMHSSnapshotPublishTree failed: ret = %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

// NULL uids give an empty list that still carries maxItems.
VmdbResult VMHSSnapshotPublishMRU(VmdbCtx *ctx, const char *vmPath, int32 maxItems,
                                  const int *uids) {
  bool opened = Vmdb_NotInTransaction(ctx) != FALSE;
  VmdbResult ret = opened ? Vmdb_BeginTransaction(ctx) : VMDB_S_OK;
  if (ret < 0) {
    return ret;
  }
  VMHSSavedPath saved(ctx);
  ret = Vmdb_SetCurrentPath(ctx, vmPath);
  if (ret >= 0) {
    ret = VMHSSnapshotWriteMRU(ctx, maxItems, uids);
  }
  if (opened) {
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    ret = ret < 0 ? ret : end;
  }
  if (ret < 0) {
    Log("VMHSSnapshotPublishMRU failed: ret = %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

VmdbResult VMHSVMLoadSnapshot(VmdbCtx *ctx, VMHSVMRecord *vm, char **errText) {
  // *errText is not touched on this path, so the caller must set it to NULL beforehand if it frees
  // it afterwards.
  if (!VMHSSnapshot_IsSupported(ctx, vm->vmPath.c_str())) {
    return VMDB_S_OK;
  }
  VmdbResult ret = VMHSSnapshotPublishTree(ctx, vm->vmPath.c_str(), errText);
  if (ret < 0) {
    Warning("VMHSVMLoadSnapshot failed: %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}
