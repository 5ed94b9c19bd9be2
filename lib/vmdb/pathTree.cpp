// Path tree with template semantics. Every node's children sit in a sorted string
// map from name to node offset; the instances of a template follow it in name
// order, since every name that begins with the template's text sorts right
// behind it. Counts run up to the root on every added and removed value, so a
// node whose count is 0 holds nothing and can be pruned without a visit.
#include "lib/vmdb/pathTree.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/vmdb/sortedStrMap.h"

namespace {

typedef std::vector<std::string> PathTreeComponents;

// Splits a path on the separator; FALSE when it does not begin with one.
Bool PathTreeSplit(const char *path, char separator, PathTreeComponents *out) {
  if (path == NULL || path[0] != separator) {
    return FALSE;
  }
  const char *p = path + 1;
  while (*p != '\0') {
    const char *end = strchr(p, separator);
    size_t len = end == NULL ? strlen(p) : (size_t)(end - p);
    if (len > 0) {
      out->emplace_back(p, len);
    }
    p += len;
    if (*p == separator) {
      p++;
    }
  }
  return TRUE;
}

// The working half of the tree. It holds only pointers to a tree and to that tree's own allocator
// table, so one is made for each call and must not outlive the tree. Links are stored as offsets
// and turned into pointers by N at the moment of use, because another process may see the same
// nodes at other addresses.
struct PathTreeOps {
  PathTree *tree;
  MemAllocator *a;

  explicit PathTreeOps(const PathTree *t)
      : tree(const_cast<PathTree *>(t)), a(const_cast<MemAllocator *>(&t->allocator)) {}

  PathTreeHeader *H() const { return tree->header; }
  PathTreeNode *N(MemOffset off) const { return (PathTreeNode *)MemAllocator_Ptr(a, off); }
  MemOffset O(const PathTreeNode *n) const { return MemAllocator_Offset(a, n); }
  const char *Name(const PathTreeNode *n) const {
    return (const char *)MemAllocator_Ptr(a, n->name);
  }

  // FALSE means that no child was ever attached: the first Attach makes the map, and it stays even
  // when its last entry is removed.
  Bool Map(const PathTreeNode *n, SortedStrMap *map) const {
    if (n->children == 0) {
      return FALSE;
    }
    SortedStrMap_Attach(map, a, n->children);
    return TRUE;
  }

  // The position of child in its parent's map (names may repeat).
  Bool IndexOf(const PathTreeNode *parent, const PathTreeNode *child, uint32 *index) const {
    SortedStrMap map;
    uint32 i;
    if (!Map(parent, &map) || !SortedStrMap_Find(&map, Name(child), &i)) {
      return FALSE;
    }
    const char *name = Name(child);
    MemOffset off = O(child);
    // Find may land on any of several equal names, so back up to the first of them and let the
    // offsets tell the nodes apart.
    while (i > 0 && strcmp(SortedStrMap_KeyAt(&map, i - 1), name) == 0) {
      i--;
    }
    for (; i < SortedStrMap_Count(&map) && strcmp(SortedStrMap_KeyAt(&map, i), name) == 0; i++) {
      if (SortedStrMap_ValueAt(&map, i) == off) {
        *index = i;
        return TRUE;
      }
    }
    return FALSE;
  }

  PathTreeNode *FindChild(const PathTreeNode *n, const char *name) const {
    SortedStrMap map;
    uint32 i;
    if (!Map(n, &map) || !SortedStrMap_Find(&map, name, &i)) {
      return NULL;
    }
    return N((MemOffset)SortedStrMap_ValueAt(&map, i));
  }

  // Includes n itself and ends behind the root, whose parent offset 0 becomes NULL. The sum is
  // made in 64 bits so that a negative delta subtracts from the unsigned count.
  void CountUp(PathTreeNode *n, int64 delta) {
    for (; n != NULL; n = N(n->parent)) {
      n->count = (uint32)((int64)n->count + delta);
    }
  }

  // A node that is in no child map yet.
  PathTreeNode *NewNode(const char *name, UPtr value) {
    char *copy = MemAllocator_Strdup(a, name);
    if (copy == NULL) {
      return NULL;
    }
    PathTreeNode *n = (PathTreeNode *)a->calloc(a, 1, sizeof *n);
    if (n == NULL) {
      a->free(a, copy);
      return NULL;
    }
    n->name = MemAllocator_Offset(a, copy);
    n->value = value;
    H()->nodeCount++;
    return n;
  }

  // Only for a node that is not attached yet: the parent's map files a child under its name, and
  // IndexOf would look for the new one in vain. Copying first keeps the old name on failure.
  Bool Rename(PathTreeNode *n, const char *name) {
    char *copy = MemAllocator_Strdup(a, name);
    if (copy == NULL) {
      return FALSE;
    }
    a->free(a, MemAllocator_Ptr(a, n->name));
    n->name = MemAllocator_Offset(a, copy);
    return TRUE;
  }

  Bool Attach(PathTreeNode *parent, PathTreeNode *child) {
    SortedStrMap map;
    // The first child creates the map. The descriptor on the stack is thrown away; what lasts is
    // the header offset kept in the parent.
    if (parent->children == 0) {
      memset(&map, 0, sizeof map);
      map.allocator = *a;
      if (!SortedStrMap_Init(&map, H()->childCapacity, H()->childGrowth)) {
        return FALSE;
      }
      parent->children = SortedStrMap_HeaderOffset(&map);
    } else {
      SortedStrMap_Attach(&map, a, parent->children);
    }
    if (!SortedStrMap_Insert(&map, Name(child), O(child))) {
      return FALSE;
    }
    child->parent = O(parent);
    return TRUE;
  }

  // Children first, in name order; then the value callback, the child map, the
  // name and the node.
  void FreeSubtree(PathTreeNode *n) {
    SortedStrMap map;
    if (Map(n, &map)) {
      for (uint32 i = 0; i < SortedStrMap_Count(&map); i++) {
        FreeSubtree(N((MemOffset)SortedStrMap_ValueAt(&map, i)));
      }
      SortedStrMap_Destroy(&map);
    }
    if (tree->valueFreeFn != NULL) {
      tree->valueFreeFn(n->value);
    } else if (tree->valueFreeFnEx != NULL) {
      tree->valueFreeFnEx(tree, n->value);
    }
    a->free(a, MemAllocator_Ptr(a, n->name));
    a->free(a, n);
    H()->nodeCount--;
  }

  PathTreeNode *AddChild(PathTreeNode *parent, const char *name, UPtr value) {
    PathTreeNode *n = NewNode(name, value);
    if (n == NULL) {
      return NULL;
    }
    if (!Attach(parent, n)) {
      FreeSubtree(n);
      return NULL;
    }
    return n;
  }

  // Unlinks before freeing, because IndexOf needs the node's name. The ancestors' counts are not
  // corrected here: ApplyRemove calls this only at count 0, and RemoveFrom subtracts the remaining
  // count itself.
  void RemoveNode(PathTreeNode *n) {
    PathTreeNode *parent = N(n->parent);
    if (parent == NULL) {
      return; // the root stays
    }
    uint32 i;
    if (IndexOf(parent, n, &i)) {
      SortedStrMap map;
      SortedStrMap_Attach(&map, a, parent->children);
      SortedStrMap_RemoveAt(&map, i);
    }
    FreeSubtree(n);
  }

  // A copy of src's subtree under parent, named newName (or src's name).
  PathTreeNode *Copy(const PathTreeNode *src, const char *newName, PathTreeNode *parent) {
    // The default value is taken over as it is; any other must be cloned, because source and copy
    // are freed separately. Without a cloneValueFn such a subtree cannot be copied.
    UPtr value = H()->defaultValue;
    if (src->value != H()->defaultValue) {
      if (tree->cloneValueFn == NULL || !tree->cloneValueFn(tree, src->value, &value)) {
        return NULL;
      }
    }
    PathTreeNode *n = NewNode(Name(src), value);
    if (n == NULL) {
      if (tree->valueFreeFn != NULL) {
        tree->valueFreeFn(value);
      } else if (tree->valueFreeFnEx != NULL) {
        tree->valueFreeFnEx(tree, value);
      }
      return NULL;
    }
    // The copy starts with the source's whole count, so the recursion needs no CountUp; AddFrom
    // adds it once to the ancestors.
    n->count = src->count;
    SortedStrMap map;
    if (Map(src, &map)) {
      for (uint32 i = 0; i < SortedStrMap_Count(&map); i++) {
        if (Copy(N((MemOffset)SortedStrMap_ValueAt(&map, i)), NULL, n) == NULL) {
          FreeSubtree(n);
          return NULL;
        }
      }
    }
    // Attached last: until then the copy hangs in no map, so a failure can free it without leaving
    // a trace in the tree.
    if ((newName != NULL && !Rename(n, newName)) || !Attach(parent, n)) {
      FreeSubtree(n);
      return NULL;
    }
    return n;
  }

  // count records successful adds, not distinct values: adding the same arg twice makes it 2.
  Bool AddAt(PathTreeNode *n, UPtr arg) {
    UPtr value;
    if (tree->addValueFn == NULL || !tree->addValueFn(tree, n->value, arg, &value)) {
      return FALSE;
    }
    n->value = value;
    CountUp(n, 1);
    return TRUE;
  }

  // Walks down from n along comps[i] onwards, creating what is missing, and adds arg at the end. A
  // step onto a template first adds the rest of the path to the instances beside it, then goes on
  // in the template itself; a step onto a missing instance starts from a copy of the template.
  PathTreeNode *AddFrom(PathTreeNode *n, const PathTreeComponents &comps, size_t i, UPtr arg) {
    for (; i < comps.size(); i++) {
      const char *c = comps[i].c_str();
      PathTreeNode *child = FindChild(n, c);
      if (child == NULL && PathTree_IsInstanceName(c)) {
        PathTreeNode *templ = FindChild(n, PathTree_TemplateOf(c));
        if (templ != NULL) {
          child = Copy(templ, c, n);
          if (child == NULL) {
            return NULL;
          }
          // With a template "#" of count 2, adding at a plain path below a new "#5" copies those 2
          // and raises n and its ancestors by 2; the final AddAt then brings #5 to 3 and the
          // ancestors up by 1 more.
          CountUp(n, child->count);
        }
      }
      if (child == NULL) {
        child = AddChild(n, c, H()->defaultValue);
        if (child == NULL) {
          return NULL;
        }
      }
      if (PathTree_IsTemplateName(c)) {
        ApplyAdd(n, child, comps, i + 1, arg);
      }
      n = child;
    }
    return AddAt(n, arg) ? n : NULL;
  }

  // Visits the instances of templ among n's children: the names behind it that
  // begin with its text and whose template it is.
  template <typename Fn>
  Bool ForEachInstance(PathTreeNode *n, const PathTreeNode *templ, Fn fn) {
    uint32 i;
    if (!IndexOf(n, templ, &i)) {
      return TRUE;
    }
    const char *tname = Name(templ);
    size_t tlen = strlen(tname);
    SortedStrMap map;
    SortedStrMap_Attach(&map, a, n->children);
    i++;
    while (i < SortedStrMap_Count(&map)) {
      const char *name = SortedStrMap_KeyAt(&map, i);
      if (strncmp(name, tname, tlen) != 0) {
        break;
      }
      const char *of = PathTree_TemplateOf(name);
      // In the order #, ##, ##a, #1, a walk for "#" meets ##, which has no template, and ##a,
      // which belongs to "##"; both are skipped rather than ending the walk, and #1 is still
      // visited.
      if (of == NULL || strcmp(of, tname) != 0) {
        i++;
        continue;
      }
      PathTreeNode *inst = N((MemOffset)SortedStrMap_ValueAt(&map, i));
      Bool removedInstance = FALSE;
      if (!fn(inst, &removedInstance)) {
        return FALSE;
      }
      // Removing the visited entry moves the next one into position i, so advancing then would
      // miss it. fn may remove no other entry of this map.
      if (!removedInstance) {
        i++;
      }
    }
    return TRUE;
  }

  Bool ApplyAdd(PathTreeNode *n, const PathTreeNode *templ, const PathTreeComponents &comps,
                size_t i, UPtr arg) {
    return ForEachInstance(n, templ, [&](PathTreeNode *inst, Bool *) -> Bool {
      return i < comps.size() ? AddFrom(inst, comps, i, arg) != NULL : AddAt(inst, arg);
    });
  }

  // TRUE when a value was taken out anywhere below.
  Bool ApplyRemove(PathTreeNode *n, const PathTreeNode *templ, const PathTreeComponents &comps,
                   size_t i, UPtr arg) {
    Bool removed = FALSE;
    // The callback answers TRUE even where nothing was removed, so an instance without the value
    // does not stop the walk.
    ForEachInstance(n, templ, [&](PathTreeNode *inst, Bool *gone) -> Bool {
      if (RemoveFrom(inst, comps, i, arg)) {
        removed = TRUE;
        if (inst->count == 0) {
          RemoveNode(inst);
          *gone = TRUE;
        }
      }
      return TRUE;
    });
    return removed;
  }

  // Nodes are pruned only along a walk that took a value out, so removing what
  // was never added changes nothing.
  Bool RemoveFrom(PathTreeNode *n, const PathTreeComponents &comps, size_t i, UPtr arg) {
    // At the end of the path the node only gives up the value; pruning it is left to the call one
    // level up, which knows the parent.
    if (i == comps.size()) {
      UPtr value;
      if (tree->removeValueFn == NULL || !tree->removeValueFn(tree, n->value, arg, &value)) {
        return FALSE;
      }
      n->value = value;
      CountUp(n, -1);
      return TRUE;
    }
    const char *c = comps[i].c_str();
    PathTreeNode *child = FindChild(n, c);
    if (child == NULL) {
      return FALSE;
    }
    Bool removed = FALSE;
    // Instances go first, while the template is still in the map for ForEachInstance to start
    // from; the pruning below may take it out.
    if (PathTree_IsTemplateName(c)) {
      removed = ApplyRemove(n, child, comps, i + 1, arg);
    }
    if (RemoveFrom(child, comps, i + 1, arg)) {
      removed = TRUE;
    }
    if (removed) {
      uint32 left = child->count;
      Bool prune = left == 0;
      // An instance left with as many values as its template is taken to hold just the inherited
      // ones and goes too, since a later add copies the template again. With "#" at 1 and "#5" at
      // 2, removing one value below #5 leaves 1: #5 is freed, and n and its ancestors lose that 1
      // as well.
      if (!prune && PathTree_IsInstanceName(c)) {
        PathTreeNode *templ = FindChild(n, PathTree_TemplateOf(c));
        prune = templ != NULL && templ->count == left;
      }
      if (prune) {
        // left was read before this frees child. The removed value is already off the ancestors'
        // counts, so only the rest is subtracted, which is 0 for an empty node.
        RemoveNode(child);
        CountUp(n, -(int64)left);
      }
    }
    return removed;
  }
};

// Runs fn(ops, root, components) for a path of the tree; failed when the path
// does not split or memory runs out on the way.
template <typename R, typename Fn>
R PathTreeAtPath(const PathTree *tree, const char *path, R failed, Fn fn) {
  try {
    PathTreeComponents comps;
    if (!PathTreeSplit(path, (char)tree->header->separator, &comps)) {
      return failed;
    }
    PathTreeOps ops(tree);
    return fn(ops, ops.N(tree->header->root), comps);
  } catch (const std::bad_alloc &) {
    return failed;
  }
}

} // namespace

// The caller sets tree->allocator first. The header must be in place before the root is made,
// because NewNode counts nodes in it; a failure leaves tree->header NULL.
Bool PathTree_Init(PathTree *tree, char separator, UPtr defaultValue, uint32 childCapacity,
                   uint32 childGrowth) {
  MemAllocator *a = &tree->allocator;
  PathTreeHeader *h = (PathTreeHeader *)a->calloc(a, 1, sizeof *h);
  if (h == NULL) {
    return FALSE;
  }
  h->separator = (uint8)separator;
  h->defaultValue = defaultValue;
  h->childCapacity = childCapacity;
  h->childGrowth = childGrowth;
  tree->header = h;
  PathTreeOps ops(tree);
  PathTreeNode *root = ops.NewNode("", defaultValue);
  if (root == NULL) {
    a->free(a, h);
    tree->header = NULL;
    return FALSE;
  }
  h->root = ops.O(root);
  return TRUE;
}

PathTree *PathTree_CreateEx(const MemAllocator *allocator, char separator, UPtr defaultValue,
                            uint32 childCapacity, uint32 childGrowth) {
  MemAllocator a = *allocator;
  PathTree *tree = (PathTree *)a.calloc(&a, 1, sizeof *tree);
  if (tree == NULL) {
    return NULL;
  }
  tree->allocator = a;
  // The descriptor lies in the allocator's memory too, and this flag tells PathTree_Destroy to
  // free it.
  tree->ownsSelf = TRUE;
  if (!PathTree_Init(tree, separator, defaultValue, childCapacity, childGrowth)) {
    a.free(&a, tree);
    return NULL;
  }
  return tree;
}

PathTree *PathTree_Create(char separator, UPtr defaultValue, uint32 childCapacity,
                          uint32 childGrowth) {
  MemAllocator a;
  if (!MemAllocator_InitMalloc(&a)) {
    return NULL;
  }
  return PathTree_CreateEx(&a, separator, defaultValue, childCapacity, childGrowth);
}

void PathTree_Attach(PathTree *tree, const MemAllocator *allocator, MemOffset headerOffset) {
  // Callbacks live in the descriptor and not in the shared header, so an attached view starts
  // without them: values are freed with no callback, and PathTree_AddValue fails until addValueFn
  // is set. ownsSelf is cleared too, so Destroy leaves the descriptor to the caller.
  memset(tree, 0, sizeof *tree);
  tree->allocator = *allocator;
  tree->header = (PathTreeHeader *)MemAllocator_Ptr(allocator, headerOffset);
}

MemOffset PathTree_HeaderOffset(const PathTree *tree) {
  return MemAllocator_Offset(&tree->allocator, tree->header);
}

void PathTree_Destroy(PathTree *tree) {
  if (tree == NULL) {
    return;
  }
  // Copied out because tree may be freed below, and the table inside it would go with it.
  MemAllocator a = tree->allocator;
  if (tree->header != NULL) {
    PathTreeOps ops(tree);
    // The header goes last because FreeSubtree still counts down in it. Other views attached to
    // this header must not be used afterwards.
    ops.FreeSubtree(ops.N(tree->header->root));
    a.free(&a, tree->header);
    tree->header = NULL;
  }
  if (tree->ownsSelf) {
    a.free(&a, tree);
  }
}

// Counts nodes with the root, so a new tree answers 1; PathTree_NodeCount counts added values
// instead.
uint32 PathTree_Count(const PathTree *tree) {
  return tree->header->nodeCount;
}

// Setting one kind of callback clears the other. Only the previous one of the same kind is
// returned, so NULL can also mean that the other kind was set.
PathTreeValueFreeFn PathTree_SetValueFreeFn(PathTree *tree, PathTreeValueFreeFn fn) {
  PathTreeValueFreeFn old = tree->valueFreeFn;
  tree->valueFreeFn = fn;
  tree->valueFreeFnEx = NULL;
  return old;
}

PathTreeValueFreeFnEx PathTree_SetValueFreeFnEx(PathTree *tree, PathTreeValueFreeFnEx fn) {
  PathTreeValueFreeFnEx old = tree->valueFreeFnEx;
  tree->valueFreeFnEx = fn;
  tree->valueFreeFn = NULL;
  return old;
}

PathTreeNode *PathTree_Root(const PathTree *tree) {
  return PathTreeOps(tree).N(tree->header->root);
}

PathTreeNode *PathTree_Parent(const PathTree *tree, const PathTreeNode *node) {
  return PathTreeOps(tree).N(node->parent);
}

const char *PathTree_NodeName(const PathTree *tree, const PathTreeNode *node) {
  return PathTreeOps(tree).Name(node);
}

UPtr PathTree_NodeValue(const PathTree *tree, const PathTreeNode *node) {
  (void)tree;
  return node->value;
}

void PathTree_SetNodeValue(PathTree *tree, PathTreeNode *node, UPtr value) {
  (void)tree;
  // Overwrites without a free callback and without changing a count; a caller that must release
  // the old value reads it first.
  node->value = value;
}

uint32 PathTree_NodeCount(const PathTree *tree, const PathTreeNode *node) {
  (void)tree;
  return node->count;
}

uint32 PathTree_ChildCount(const PathTree *tree, const PathTreeNode *node) {
  SortedStrMap map;
  return PathTreeOps(tree).Map(node, &map) ? SortedStrMap_Count(&map) : 0;
}

// Indexes follow name order and shift when a child is added or removed.
PathTreeNode *PathTree_ChildAt(const PathTree *tree, const PathTreeNode *node, uint32 index) {
  PathTreeOps ops(tree);
  SortedStrMap map;
  if (!ops.Map(node, &map) || index >= SortedStrMap_Count(&map)) {
    return NULL;
  }
  return ops.N((MemOffset)SortedStrMap_ValueAt(&map, index));
}

PathTreeNode *PathTree_FindChild(const PathTree *tree, const PathTreeNode *node, const char *name) {
  return PathTreeOps(tree).FindChild(node, name);
}

PathTreeNode *PathTree_AddChild(PathTree *tree, PathTreeNode *node, const char *name, UPtr value) {
  return PathTreeOps(tree).AddChild(node, name, value);
}

void PathTree_RemoveNode(PathTree *tree, PathTreeNode *node) {
  PathTreeOps(tree).RemoveNode(node);
}

Bool PathTree_IsTemplateName(const char *name) {
  return strcmp(name, "#") == 0 || strcmp(name, "##") == 0;
}

// "#5" and "##a" are instances, and so is "###", whose template is "##".
Bool PathTree_IsInstanceName(const char *name) {
  return name[0] == '#' && name[1] != '\0' && !PathTree_IsTemplateName(name);
}

const char *PathTree_TemplateOf(const char *name) {
  if (!PathTree_IsInstanceName(name)) {
    return NULL;
  }
  return name[1] == '#' ? "##" : "#";
}

PathTreeNode *PathTree_AddPath(PathTree *tree, const char *path, UPtr value) {
  // Plain insertion: missing steps get the default value, "#5" is not copied from a "#" beside it,
  // and no count changes.
  return PathTreeAtPath<PathTreeNode *>(
      tree, path, NULL,
      [&](PathTreeOps &ops, PathTreeNode *n, const PathTreeComponents &comps) -> PathTreeNode * {
        for (const std::string &c : comps) {
          PathTreeNode *child = ops.FindChild(n, c.c_str());
          if (child == NULL) {
            child = ops.AddChild(n, c.c_str(), tree->header->defaultValue);
            if (child == NULL) {
              return NULL;
            }
          }
          n = child;
        }
        n->value = value;
        return n;
      });
}

PathTreeNode *PathTree_FindPath(const PathTree *tree, const char *path) {
  return PathTreeAtPath<PathTreeNode *>(
      tree, path, NULL, [](PathTreeOps &ops, PathTreeNode *n, const PathTreeComponents &comps) {
        for (size_t i = 0; i < comps.size() && n != NULL; i++) {
          n = ops.FindChild(n, comps[i].c_str());
        }
        return n;
      });
}

// Answers the deepest node reached, taking the template where an instance is missing. With only
// "/vm/#/cfg/" in the tree, "/vm/#7/cfg/" gives the template's cfg with *exact TRUE, and
// "/vm/#7/net/" gives the "#" node with *exact FALSE.
PathTreeNode *PathTree_Lookup(const PathTree *tree, const char *path, Bool *exact) {
  *exact = FALSE;
  return PathTreeAtPath<PathTreeNode *>(
      tree, path, NULL, [&](PathTreeOps &ops, PathTreeNode *n, const PathTreeComponents &comps) {
        for (const std::string &c : comps) {
          PathTreeNode *child = ops.FindChild(n, c.c_str());
          if (child == NULL && PathTree_IsInstanceName(c.c_str())) {
            child = ops.FindChild(n, PathTree_TemplateOf(c.c_str()));
          }
          if (child == NULL) {
            return n;
          }
          n = child;
        }
        *exact = TRUE;
        return n;
      });
}

PathTreeNode *PathTree_AddValue(PathTree *tree, const char *path, UPtr arg) {
  return PathTreeAtPath<PathTreeNode *>(
      tree, path, NULL, [&](PathTreeOps &ops, PathTreeNode *root, const PathTreeComponents &comps) {
        return ops.AddFrom(root, comps, 0, arg);
      });
}

Bool PathTree_RemoveValue(PathTree *tree, const char *path, UPtr arg) {
  return PathTreeAtPath<Bool>(tree, path, FALSE,
                              [&](PathTreeOps &ops, PathTreeNode *root,
                                  const PathTreeComponents &comps) {
                                // The result is dropped, so TRUE means that the path was walked,
                                // not that a value was found; FALSE is left for a path that does
                                // not split or a lack of memory.
                                ops.RemoveFrom(root, comps, 0, arg);
                                return TRUE;
                              });
}
