// Snapshot handles: a VM handle and a snapshot uid, nothing cached. Each read
// and each call takes the VM's lock (which the handle shares), reads the
// snapshot tree from the VM's configuration, finds the uid in it, answers and
// frees the tree before the lock goes.
//
// A snapshot handle holds a reference on its VM handle: the lock it shares is
// the VM record's own, which must outlive every handle that uses it.
#include "apps/lib/quillon/quillonSnapshot.h"

#include <cstdlib>
#include <cstring>

#include "apps/lib/quillon/quillonError.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonSnapshotInt.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/misc/panic.h"
#include "lib/snapshot/snapshot.h"

// The device type whose disks a snapshot lists.
#define QUILLON_SNAPSHOT_DISK_DEVICE QUILLON_HANDLETYPE_DISK

// --- The handle type -----------------------------------------------------------------

static void QuillonSnapshotDestroy(void *privateData) {
  // Gives back the VM reference that QuillonSnapshot_Create took. The VM's id is read from the
  // data, so the data is freed last.
  QuillonSnapshotData *data = static_cast<QuillonSnapshotData *>(privateData);
  QuillonHandle_Release(data->vm);
  free(data);
}

QuillonErrorCode QuillonSnapshot_Create(QuillonHandleRecord *vmRec, int32 uid, QuillonHandle *out) {
  // A null VM record and a failed allocation end the same way: QUILLON_TOO_MANY_HANDLES, with the
  // output set to 0 when there is one.
  QuillonHandle id = 0;
  QuillonHandleRecord *rec =
      vmRec != NULL ? QuillonHandle_Alloc(QUILLON_HANDLETYPE_SNAPSHOT, NULL, vmRec, &id) : NULL;
  if (rec == NULL) {
    if (out != NULL) {
      *out = 0;
    }
    return QUILLON_TOO_MANY_HANDLES;
  }
  QuillonSnapshotData *data = static_cast<QuillonSnapshotData *>(Util_SafeCalloc(1, sizeof *data));
  data->vm = vmRec->id;
  data->uid = uid;
  // The data keeps the VM by id, and this reference keeps that id usable for as long as the
  // snapshot handle lives. QuillonSnapshotDestroy releases it.
  QuillonHandle_AddRef(vmRec->id);
  // The record already has its id before its data is set, so the pointer is stored under the lock.
  // Until then privateData is null, which QuillonSnapshotVM accepts and answers with no VM.
  QuillonHandle_Lock(rec);
  rec->privateData = data;
  QuillonHandle_Unlock(rec);
  if (out != NULL) {
    *out = id;
  } else {
    // Nobody receives the id, so the reference from the allocation is dropped here instead of
    // being leaked.
    QuillonHandle_Release(id);
  }
  return QUILLON_OK;
}

// The VM state of a snapshot's VM handle, or null when that handle is no
// open VM.
static QuillonVMState *QuillonSnapshotVM(const QuillonSnapshotData *data,
                                         QuillonHandleRecord **vmRec) {
  // The lookup runs anew on each call, so a VM handle closed since the snapshot handle was made is
  // noticed here. Callers need to test only the returned state, because *vmRec is null whenever it
  // is.
  void *state = NULL;
  *vmRec = data != NULL ? QuillonHandle_Lookup(data->vm, QUILLON_HANDLETYPE_VM, &state) : NULL;
  return *vmRec != NULL ? static_cast<QuillonVMState *>(state) : NULL;
}

// The VM's snapshot tree, read now: 0, or the error (3 without configuration
// path) with *tree null.
static QuillonErrorCode QuillonSnapshotGetTree(const QuillonVMState *vm, SnapshotTree **tree) {
  *tree = NULL;
  if (vm->configPath == NULL) {
    return QUILLON_INVALID_ARG;
  }
  SnapshotError err = Snapshot_GetTree(vm->configPath, tree);
  if (!Snapshot_IsSuccess(err)) {
    // A failed read may have left a partial tree, which is freed so that callers never own one
    // after an error.
    Snapshot_FreeTree(*tree);
    *tree = NULL;
    return Quillon_ErrorFromSnapshot(err.code);
  }
  return QUILLON_OK;
}

// The tree's entry of the uid, or -1.
static int QuillonSnapshotFind(const SnapshotTree *tree, int32 uid) {
  // The result is a position in this one tree. It must not be kept beyond the lock, since the next
  // read builds a new tree in which the uid may stand elsewhere or be missing.
  for (int i = 0; i < tree->numSnapshots; i++) {
    if (tree->snapshots[i].uid == uid) {
      return i;
    }
  }
  return -1;
}

// One property read of a snapshot record: the tree and the snapshot's entry
// while the VM's lock is held. read gets the entry (-1 when the uid is not in
// the tree) and answers.
template <typename Read>
static QuillonErrorCode QuillonSnapshotRead(QuillonHandleRecord *rec, Read read) {
  // Taken before privateData is read, to match the locked store in QuillonSnapshot_Create.
  QuillonHandle_Lock(rec);
  QuillonSnapshotData *data = static_cast<QuillonSnapshotData *>(rec->privateData);
  QuillonHandleRecord *vmRec = NULL;
  QuillonVMState *vm = QuillonSnapshotVM(data, &vmRec);
  QuillonErrorCode err = QUILLON_INVALID_ARG;
  if (vm != NULL) {
    // The snapshot's record shares this lock, so the same thread takes it a second time here and
    // it has to be re-entrant. Each of the two locks needs its own unlock below.
    QuillonHandle_Lock(vmRec);
    SnapshotTree *tree = NULL;
    err = QuillonSnapshotGetTree(vm, &tree);
    if (err == QUILLON_OK) {
      // The tree is freed right after this call, so read must copy whatever it hands out, as the
      // string getter does with its strdup.
      err = read(tree, QuillonSnapshotFind(tree, data->uid), data);
    }
    // Reached after a failed read too; tree is null then.
    Snapshot_FreeTree(tree);
    QuillonHandle_Unlock(vmRec);
  }
  QuillonHandle_Unlock(rec);
  return err;
}

// On success *out is a copy that the caller owns, or null when the snapshot has no such text. It
// is also null after an error, so the return value is what tells the two apart.
QuillonErrorCode QuillonSnapshot_GetStringProperty(QuillonHandleRecord *rec, int32 id, char **out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = NULL;
  return QuillonSnapshotRead(rec,
                             [&](const SnapshotTree *tree, int at, const QuillonSnapshotData *) {
                               if (at < 0) {
                                 return QUILLON_INVALID_ARG;
                               }
                               const SnapshotTreeNode &node = tree->snapshots[at];
                               const char *value;
                               switch (id) {
                               case QUILLON_PROP_SNAPSHOT_DISPLAYNAME:
                                 value = node.displayName;
                                 break;
                               case QUILLON_PROP_SNAPSHOT_DESCRIPTION:
                                 value = node.description;
                                 break;
                               default:
                                 return QUILLON_INVALID_ARG;
                               }
                               *out = value != NULL ? Util_SafeStrdup(value) : NULL;
                               return QUILLON_OK;
                             });
}

// The power-state bit of a tree entry's type.
static int32 QuillonSnapshotPowerState(int type) {
  // Turns one snapshot type into one power-state flag. A type without a case here gives 0, that
  // is, no flag set.
  switch (type) {
  case SNAPSHOT_TYPE_POWEREDOFF:
    return QUILLON_VMPOWER_POWERED_OFF;
  case SNAPSHOT_TYPE_POWEREDON:
    return QUILLON_VMPOWER_POWERED_ON;
  case SNAPSHOT_TYPE_SUSPENDED:
    return QUILLON_VMPOWER_SUSPENDED;
  default:
    return 0;
  }
}

QuillonErrorCode QuillonSnapshot_GetIntProperty(QuillonHandleRecord *rec, int32 id, int32 *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  return QuillonSnapshotRead(rec,
                             [&](const SnapshotTree *tree, int at, const QuillonSnapshotData *) {
                               if (at < 0) {
                                 return QUILLON_INVALID_ARG;
                               }
                               const SnapshotTreeNode &node = tree->snapshots[at];
                               switch (id) {
                               case QUILLON_PROP_SNAPSHOT_UID:
                                 *out = node.uid;
                                 return QUILLON_OK;
                               // A position in the tree as it was just read, not a uid. A negative
                               // value means no parent, and the number can go stale once snapshots
                               // are added or removed.
                               case QUILLON_PROP_SNAPSHOT_PARENT_INDEX:
                                 *out = node.parent;
                                 return QUILLON_OK;
                               case QUILLON_PROP_SNAPSHOT_POWER_STATE:
                                 *out = QuillonSnapshotPowerState(node.type);
                                 return QUILLON_OK;
                               default:
                                 return QUILLON_INVALID_ARG;
                               }
                             });
}

QuillonErrorCode QuillonSnapshot_GetBoolProperty(QuillonHandleRecord *rec, int32 id, Bool *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = FALSE;
  return QuillonSnapshotRead(rec,
                             [&](const SnapshotTree *tree, int, const QuillonSnapshotData *data) {
                               // Only the id is checked, not whether the uid was found. Unlike the
                               // other getters, this one therefore answers FALSE with QUILLON_OK
                               // for a snapshot that no longer exists.
                               if (id != QUILLON_PROP_SNAPSHOT_IS_CURRENT) {
                                 return QUILLON_INVALID_ARG;
                               }
                               // Without a walk: a snapshot that has gone is simply not the current
                               // one.
                               *out = tree->current >= 0 && tree->current < tree->numSnapshots &&
                                      tree->snapshots[tree->current].uid == data->uid;
                               return QUILLON_OK;
                             });
}

QuillonErrorCode QuillonSnapshot_GetInt64Property(QuillonHandleRecord *rec, int32 id, int64 *out) {
  if (out == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *out = 0;
  return QuillonSnapshotRead(rec,
                             [&](const SnapshotTree *tree, int at, const QuillonSnapshotData *) {
                               // A missing snapshot and an unknown property id give the same
                               // error, and *out stays 0 in both cases.
                               if (at < 0 || id != QUILLON_PROP_SNAPSHOT_CREATE_TIME) {
                                 return QUILLON_INVALID_ARG;
                               }
                               *out = (int64)tree->snapshots[at].createTime;
                               return QUILLON_OK;
                             });
}

QuillonHandleOps QuillonSnapshotInt_TypeOps(void) {
  // Starts with every slot null, so the kinds of access not assigned below stay unset for this
  // type.
  QuillonHandleOps ops = {};
  ops.getString = QuillonSnapshot_GetStringProperty;
  ops.getInt = QuillonSnapshot_GetIntProperty;
  ops.getBool = QuillonSnapshot_GetBoolProperty;
  ops.getInt64 = QuillonSnapshot_GetInt64Property;
  ops.destroy = QuillonSnapshotDestroy;
  return ops;
}

// --- Calls on a snapshot handle ------------------------------------------------------

// A snapshot handle and its VM, the VM's lock held while it lives; ok() is
// FALSE when either handle is not what it should be.
class QuillonSnapshotAccess {
 public:
  // Goes from the snapshot handle to its data and from there to the VM, and locks only when both
  // steps worked. When the VM lookup fails, data_ may be set while vm_ is null, so vm_ alone
  // decides ok().
  explicit QuillonSnapshotAccess(QuillonHandle snapshot) {
    void *data = NULL;
    if (QuillonHandle_Lookup(snapshot, QUILLON_HANDLETYPE_SNAPSHOT, &data) != NULL) {
      data_ = static_cast<QuillonSnapshotData *>(data);
      vm_ = QuillonSnapshotVM(data_, &vmRec_);
    }
    if (vm_ != NULL) {
      QuillonHandle_Lock(vmRec_);
    }
  }
  ~QuillonSnapshotAccess() {
    // Uses the same test as the constructor, so an access that never locked does not unlock.
    if (vm_ != NULL) {
      QuillonHandle_Unlock(vmRec_);
    }
  }
  // A copy would unlock the VM a second time when it is destroyed.
  QuillonSnapshotAccess(const QuillonSnapshotAccess &) = delete;
  QuillonSnapshotAccess &operator=(const QuillonSnapshotAccess &) = delete;

  bool ok() const { return vm_ != NULL; }
  QuillonVMState *vm() const { return vm_; }
  // Valid only after ok() has returned TRUE, because data_ is null for a handle that is no
  // snapshot.
  int32 uid() const { return data_->uid; }

 private:
  QuillonSnapshotData *data_ = NULL;
  QuillonHandleRecord *vmRec_ = NULL;
  QuillonVMState *vm_ = NULL;
};

QuillonErrorCode QuillonSnapshot_Delete(QuillonHandle snapshot, Bool removeChildren) {
  QuillonSnapshotAccess a(snapshot);
  if (!a.ok()) {
    return QUILLON_INVALID_ARG;
  }
  // Snapshot_Delete takes an array of uids and its length; the address of this local serves as an
  // array of one.
  int uid = a.uid();
  // powerState is a set of flags, so the one bit is masked out and not compared as a whole.
  // Deleting is allowed while the VM runs, and the call is told about it.
  Bool poweredOn = (a.vm()->powerState & QUILLON_VMPOWER_POWERED_ON) != 0;
  SnapshotError err = Snapshot_Delete(a.vm()->configPath, &uid, 1, removeChildren, poweredOn);
  return Quillon_ErrorFromSnapshot(err.code);
}

QuillonErrorCode QuillonSnapshot_Revert(QuillonHandle snapshot) {
  QuillonSnapshotAccess a(snapshot);
  if (!a.ok()) {
    return QUILLON_INVALID_ARG;
  }
  // A revert is refused while the powered-on flag is set. The VM's lock is held from this test
  // through the revert, so both see the same state.
  if (a.vm()->powerState & QUILLON_VMPOWER_POWERED_ON) {
    return QUILLON_VM_IS_RUNNING;
  }
  // Receives the type from the revert call; it is not used further.
  int type = 0;
  SnapshotError err = Snapshot_RevertToSnapshot(a.vm()->configPath, a.uid(), &type);
  return Quillon_ErrorFromSnapshot(err.code);
}

QuillonErrorCode QuillonSnapshot_GetNumChildren(QuillonHandle snapshot, int32 *count) {
  if (count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = 0;
  QuillonSnapshotAccess a(snapshot);
  if (!a.ok()) {
    return QUILLON_INVALID_ARG;
  }
  SnapshotTree *tree = NULL;
  QuillonErrorCode err = QuillonSnapshotGetTree(a.vm(), &tree);
  if (err != QUILLON_OK) {
    return err;
  }
  // Counts direct children only. The parent field is a position, so it is turned into a uid before
  // comparing. With uids 1, 2, 3, 4 and parents -1, 0, 0, 1, snapshot 1 has two children, while 4
  // counts for 2. A uid that is no longer in the tree gives 0 and QUILLON_OK.
  for (int i = 0; i < tree->numSnapshots; i++) {
    int parent = tree->snapshots[i].parent;
    if (parent >= 0 && parent < tree->numSnapshots && tree->snapshots[parent].uid == a.uid()) {
      (*count)++;
    }
  }
  Snapshot_FreeTree(tree);
  return QUILLON_OK;
}

// The two disk lists of the snapshot: 3 for a device type that is not a disk.
static QuillonErrorCode QuillonSnapshotGetDisks(const QuillonSnapshotAccess &a, int32 deviceType,
                                                StringList **nodes, StringList **files) {
  *nodes = *files = NULL;
  if (deviceType != QUILLON_SNAPSHOT_DISK_DEVICE) {
    return QUILLON_INVALID_ARG;
  }
  if (a.vm()->configPath == NULL) {
    return QUILLON_INVALID_ARG;
  }
  SnapshotError err = Snapshot_GetDisks(a.vm()->configPath, a.uid(), nodes, files);
  // After a failure both lists are freed and null, so callers can walk and free them without
  // looking at the error first.
  if (!Snapshot_IsSuccess(err)) {
    StringList_Free(*nodes);
    StringList_Free(*files);
    *nodes = *files = NULL;
  }
  return Quillon_ErrorFromSnapshot(err.code);
}

QuillonErrorCode QuillonSnapshot_GetNumDisks(QuillonHandle snapshot, int32 deviceType,
                                             int32 *count) {
  if (count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *count = 0;
  QuillonSnapshotAccess a(snapshot);
  if (!a.ok()) {
    return QUILLON_INVALID_ARG;
  }
  StringList *nodes = NULL;
  StringList *files = NULL;
  QuillonErrorCode err = QuillonSnapshotGetDisks(a, deviceType, &nodes, &files);
  // The files list is what defines the number of disks. After an error it is null, so the count
  // stays 0.
  for (const StringList *l = files; l != NULL; l = l->next) {
    (*count)++;
  }
  StringList_Free(nodes);
  StringList_Free(files);
  return err;
}

// The index-th string of the list, or null.
static const char *QuillonSnapshotNth(const StringList *list, int32 index) {
  // In a list of "a" and "b", index 1 gives "b" and index 2 runs off the end to null. A negative
  // index never enters the loop. The string still belongs to the list.
  for (int32 i = 0; list != NULL && index >= 0; list = list->next, i++) {
    if (i == index) {
      return list->string;
    }
  }
  return NULL;
}

QuillonErrorCode QuillonSnapshot_GetDiskInfo(QuillonHandle snapshot, int32 deviceType, int32 index,
                                             char **fileName, char **nodeName) {
  if (fileName == NULL || nodeName == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *fileName = *nodeName = NULL;
  QuillonSnapshotAccess a(snapshot);
  if (!a.ok()) {
    return QUILLON_INVALID_ARG;
  }
  StringList *nodes = NULL;
  StringList *files = NULL;
  QuillonErrorCode err = QuillonSnapshotGetDisks(a, deviceType, &nodes, &files);
  // Both lists are read at the same index, which relies on their entries being in the same order.
  const char *file = QuillonSnapshotNth(files, index);
  const char *node = QuillonSnapshotNth(nodes, index);
  // The strings are copied because both lists are freed below. An index without a file leaves both
  // outputs null with QUILLON_OK, and a missing node alone leaves only *nodeName null.
  if (err == QUILLON_OK && file != NULL) {
    *fileName = Util_SafeStrdup(file);
    *nodeName = node != NULL ? Util_SafeStrdup(node) : NULL;
  }
  StringList_Free(nodes);
  StringList_Free(files);
  return err;
}

QuillonErrorCode QuillonSnapshot_GetFiles(QuillonHandle snapshot, char ***files, int32 *count) {
  if (files == NULL || count == NULL) {
    return QUILLON_INVALID_ARG;
  }
  *files = NULL;
  *count = 0;
  QuillonHandleRecord *rec = QuillonHandle_Lookup(snapshot, QUILLON_HANDLETYPE_SNAPSHOT, NULL);
  if (rec == NULL) {
    // A bad handle gives QUILLON_INVALID_HANDLE here, not the QUILLON_INVALID_ARG of the calls
    // above.
    return QUILLON_INVALID_HANDLE;
  }
  QuillonHandle_Lock(rec);
  // Looks the handle up again, now under the lock, so one closed since the first lookup ends with
  // the preset QUILLON_INVALID_HANDLE.
  QuillonSnapshotAccess a(snapshot);
  QuillonErrorCode result = QUILLON_INVALID_HANDLE;
  if (a.ok() && a.vm()->configPath == NULL) {
    result = QUILLON_INVALID_ARG;
  } else if (a.ok()) {
    StringList *list = NULL;
    int n = 0;
    SnapshotError err = Snapshot_GetFiles(a.vm()->configPath, a.uid(), &list, &n);
    result = Quillon_ErrorFromSnapshot(err.code);
    if (result == QUILLON_OK) {
      int32 total = 0;
      // The array is sized by walking the list itself, not by the count n from the call, so the
      // copy loop below cannot write past its end.
      for (const StringList *l = list; l != NULL; l = l->next) {
        total++;
      }
      // At least one element is allocated, so an empty list still gives an array to free, with
      // *count 0. The array and each string in it then belong to the caller.
      char **out = static_cast<char **>(Util_SafeCalloc(total > 0 ? total : 1, sizeof *out));
      int32 i = 0;
      for (const StringList *l = list; l != NULL; l = l->next) {
        out[i++] = Util_SafeStrdup(l->string);
      }
      *files = out;
      *count = total;
    }
    StringList_Free(list);
  }
  QuillonHandle_Unlock(rec);
  return result;
}

QuillonErrorCode QuillonSnapshot_GetNamePath(QuillonHandle snapshot, QuillonHandle *vm,
                                             std::vector<std::string> *names) {
  *vm = 0;
  // Neither output may be null. Both are cleared before the handle is checked, so a failure leaves
  // nothing from an earlier call.
  names->clear();
  QuillonHandleRecord *rec = QuillonHandle_Lookup(snapshot, QUILLON_HANDLETYPE_SNAPSHOT, NULL);
  if (rec == NULL) {
    return QUILLON_INVALID_ARG;
  }
  // The VM handle is passed on without a new reference and is set even when the snapshot is not
  // found. A caller that keeps it longer than the snapshot handle must take a reference itself.
  return QuillonSnapshotRead(rec, [&](const SnapshotTree *tree, int at,
                                      const QuillonSnapshotData *data) {
    *vm = data->vm;
    // The parent links lead to the root in fewer steps than the tree has
    // entries; the bound only guards a damaged tree.
    for (int steps = 0; at >= 0 && steps < tree->numSnapshots; steps++) {
      // A name that is null or empty stops the walk with at still 0 or more, and the test after
      // the loop turns that into a failure: a path with a gap is not returned.
      const char *name = tree->snapshots[at].displayName;
      if (name == NULL || name[0] == '\0') {
        break;
      }
      // The walk climbs from the snapshot to the root, so each name goes in front. For C under B
      // under A the list grows from C to B, C and then A, B, C.
      names->insert(names->begin(), name);
      at = tree->snapshots[at].parent;
    }
    // Success needs a walk that passed the root, which leaves at negative, and at least one name.
    // A uid not in the tree starts at -1, skips the loop and fails on the empty list.
    if (at >= 0 || names->empty()) {
      names->clear();
      return QUILLON_SNAPSHOT_NOTFOUND;
    }
    return QUILLON_OK;
  });
}
