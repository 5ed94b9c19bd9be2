// The callback path tree: every watch registration of a database hangs in one
// PathTree in the database memory under its registered path, so all attached
// processes see the same registrations. A registration on an array template
// reaches every instance through the tree's template semantics. A node's value
// is the offset of its first entry; entries link by offsets.
#include <cstring>
#include <string>

#include "lib/user/log.h"
#include "lib/vmdb/pathTree.h"
#include "lib/vmdb/vmdbInt.h"

namespace {

// Stores lists of registrations as the node values of a path tree and matches committed changes
// against them. Each operation attaches a PathTree on the stack to the header in database memory,
// and CbtreeAttach installs the hooks through which the tree adds, removes, clones and frees these
// lists. Cbtree_Collect climbs from the changed path to the root, hands the change to
// VmdbCallbackCollect and marks the contexts it reached. Only Cbtree_Dump takes the database lock
// itself.
struct CbtreeEntry {
  MemOffset cbEntry; // the context's VmdbCbEntry
  MemOffset record;  // the context's VmdbCtxRecord
  MemOffset next;
};

CbtreeEntry *CbtreeMem(PathTree *t, MemOffset off) {
  return (CbtreeEntry *)MemAllocator_Ptr(&t->allocator, off);
}

// Frees only the list links. The VmdbCbEntry and context record they refer to belong to the
// context.
void CbtreeFreeValue(PathTree *t, UPtr value) {
  MemOffset off = (MemOffset)value;
  while (off != 0) {
    CbtreeEntry *e = CbtreeMem(t, off);
    off = e->next;
    t->allocator.free(&t->allocator, e);
  }
}

// Copies the links but shares the registrations they refer to. Prepending reverses the order, so
// A, B becomes B, A; call order is unaffected, as dispatch follows the context's own list.
Bool CbtreeClone(PathTree *t, UPtr value, UPtr *newValue) {
  MemOffset head = 0;
  for (MemOffset off = (MemOffset)value; off != 0; off = CbtreeMem(t, off)->next) {
    CbtreeEntry *src = CbtreeMem(t, off);
    CbtreeEntry *copy = (CbtreeEntry *)t->allocator.calloc(&t->allocator, 1, sizeof *copy);
    if (copy == NULL) {
      CbtreeFreeValue(t, head);
      return FALSE;
    }
    copy->cbEntry = src->cbEntry;
    copy->record = src->record;
    copy->next = head;
    head = MemAllocator_Offset(&t->allocator, copy);
  }
  *newValue = head;
  return TRUE;
}

Bool CbtreeAdd(PathTree *t, UPtr value, UPtr arg, UPtr *newValue) {
  // A zero argument adds no registration and keeps the node's list as it is.
  if (arg == 0) {
    *newValue = value;
    return TRUE;
  }
  // arg is the address of CbtreeInsert's stack entry, so its fields are copied and the pointer is
  // not kept.
  const CbtreeEntry *src = (const CbtreeEntry *)arg;
  CbtreeEntry *e = (CbtreeEntry *)t->allocator.calloc(&t->allocator, 1, sizeof *e);
  if (e == NULL) {
    return FALSE;
  }
  e->cbEntry = src->cbEntry;
  e->record = src->record;
  e->next = (MemOffset)value;
  *newValue = MemAllocator_Offset(&t->allocator, e);
  return TRUE;
}

Bool CbtreeRemoveEntry(PathTree *t, UPtr value, UPtr arg, UPtr *newValue) {
  MemOffset head = (MemOffset)value;
  // Starting at the local head lets the first entry be unlinked like any other: removing A from A,
  // B yields B, and removing the last one yields 0.
  MemOffset *link = &head;
  while (*link != 0) {
    CbtreeEntry *e = CbtreeMem(t, *link);
    if (e->cbEntry == (MemOffset)arg) {
      *link = e->next;
      t->allocator.free(&t->allocator, e);
      *newValue = head;
      return TRUE;
    }
    link = &e->next;
  }
  return FALSE;
}

void CbtreeAttach(VmdbDb *db, MemOffset header, PathTree *t) {
  PathTree_Attach(t, &db->allocator, header);
  // The hooks are function addresses of this process, so they are set on each attach.
  t->valueFreeFnEx = CbtreeFreeValue;
  t->cloneValueFn = CbtreeClone;
  t->addValueFn = CbtreeAdd;
  t->removeValueFn = CbtreeRemoveEntry;
}

} // namespace

MemOffset Cbtree_Create(VmdbDb *db) {
  PathTree t;
  memset(&t, 0, sizeof t);
  t.allocator = db->allocator;
  if (!PathTree_Init(&t, '/', 0, 10, 10)) {
    return 0;
  }
  return PathTree_HeaderOffset(&t);
}

void Cbtree_Destroy(VmdbDb *db, MemOffset header) {
  PathTree t;
  CbtreeAttach(db, header, &t);
  PathTree_Destroy(&t);
}

Bool CbtreeInsert(VmdbDb *db, const char *path, VmdbCbEntry *entry, VmdbCtxRecord *rec) {
  PathTree t;
  CbtreeAttach(db, db->header->callbackTree, &t);
  CbtreeEntry temp;
  temp.cbEntry = VmdbOffset(db, entry);
  temp.record = VmdbOffset(db, rec);
  temp.next = 0;
  return PathTree_AddValue(&t, path, (UPtr)&temp) != NULL;
}

Bool CbtreeRemove(VmdbDb *db, const char *path, VmdbCbEntry *entry) {
  PathTree t;
  CbtreeAttach(db, db->header->callbackTree, &t);
  // The argument here is the entry's offset, unlike in CbtreeInsert, which passes a pointer to a
  // CbtreeEntry.
  return PathTree_RemoveValue(&t, path, VmdbOffset(db, entry));
}

void Cbtree_RemoveAll(VmdbDb *db, MemOffset firstEntry) {
  for (MemOffset off = firstEntry; off != 0;) {
    VmdbCbEntry *e = (VmdbCbEntry *)VmdbMem(db, off);
    CbtreeRemove(db, VmdbText(db, e->path), e);
    // Still readable, because removal frees the tree's link and not the VmdbCbEntry.
    off = e->next;
  }
}

VmdbResult Cbtree_Collect(VmdbDb *db, const VmdbChange *change, VmdbCtxRecord *committer) {
  PathTree t;
  CbtreeAttach(db, db->header->callbackTree, &t);
  Bool exact = FALSE;
  PathTreeNode *node = PathTree_Lookup(&t, change->path, &exact);
  Bool first = TRUE;
  for (; node != NULL; node = PathTree_Parent(&t, node), first = FALSE) {
    // Only a node that is exactly the changed path serves registrations without the subtree flag.
    // A change to /vm/#4/name/ passes by a plain registration on /vm/#/ but reaches a subtree one
    // on /.
    Bool all = first && exact;
    for (MemOffset off = (MemOffset)PathTree_NodeValue(&t, node); off != 0;) {
      const CbtreeEntry *e = CbtreeMem(&t, off);
      off = e->next;
      VmdbCbEntry *cbEntry = (VmdbCbEntry *)VmdbMem(db, e->cbEntry);
      VmdbCtxRecord *rec = (VmdbCtxRecord *)VmdbMem(db, e->record);
      VmdbCallback *cb = (VmdbCallback *)VmdbMem(db, cbEntry->callback);
      if (!all && (cb->flags & VMDB_CB_SUBTREE) == 0) {
        continue;
      }
      // A committer that asked to be kept quiet still learns of a failure: an
      // asynchronous update refused after its commit returned 0 is reported
      // nowhere else.
      if (rec == committer && rec->noSelfNotify && change->result >= 0) {
        continue;
      }
      VmdbResult r = VmdbCallbackCollect(db, cb, change);
      // An error ends the climb; registrations already served keep the change.
      if (r < 0) {
        return r;
      }
      rec->pending = 1;
    }
  }
  return VMDB_S_OK;
}

// size counts tree nodes, including those without registrations, while the number in parentheses
// counts the registrations at one node.
static void CbtreeDumpNode(VmdbDb *db, PathTree *t, PathTreeNode *node, int depth, uint32 *size) {
  (*size)++;
  int values = 0;
  std::string regs;
  for (MemOffset off = (MemOffset)PathTree_NodeValue(t, node); off != 0;) {
    const CbtreeEntry *e = CbtreeMem(t, off);
    off = e->next;
    const VmdbCbEntry *cbEntry = (const VmdbCbEntry *)VmdbMem(db, e->cbEntry);
    char buf[VMDB_MAX_PATH + 64];
    snprintf(buf, sizeof buf, " [ %s,%p ]", VmdbText(db, cbEntry->path),
             VmdbMem(db, cbEntry->callback));
    regs += buf;
    values++;
  }
  Warning("%*s%s(%d) %s\n", depth * 2, "", PathTree_NodeName(t, node), values, regs.c_str());
  for (uint32 i = 0; i < PathTree_ChildCount(t, node); i++) {
    CbtreeDumpNode(db, t, PathTree_ChildAt(t, node, i), depth + 1, size);
  }
}

void Cbtree_Dump(VmdbDb *db) {
  VmdbDb_Lock(db);
  PathTree t;
  CbtreeAttach(db, db->header->callbackTree, &t);
  uint32 size = 0;
  CbtreeDumpNode(db, &t, PathTree_Root(&t), 0, &size);
  Warning("Size = %d\n", (int)size);
  VmdbDb_Unlock(db);
}
