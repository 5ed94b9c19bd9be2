// Red-black trees in allocator memory. Every link is followed as base + offset;
// one black sentinel per tree stands for every missing child and for the root's
// parent. Removal relinks the successor into the removed node's place instead of
// moving keys, so nodes keep their addresses.
#include "lib/vmdb/poolRbTree.h"

#include <cstring>

#define POOLRB_RED 1u
#define POOLRB_BLACK 0u

namespace {

// A search key of either kind. Nodes do not record which kind they hold, so isInt must match the
// way the tree was filled; only the matching one of str and num is read.
struct PoolRbKey {
  Bool isInt;
  const char *str;
  int32 num;
};

// The working view of one tree: base and sentinel at hand.
struct PoolRb {
  PoolRbTree *tree;
  VA base;
  MemOffset nil;

  // Base and sentinel are copied once, so a view can only be made after the header exists. The
  // const_cast lets the read-only queries use the same view as the changing ones.
  explicit PoolRb(const PoolRbTree *t)
      : tree(const_cast<PoolRbTree *>(t)), base(t->allocator.base), nil(t->header->sentinel) {}

  PoolRbTreeNode *N(MemOffset off) const { return (PoolRbTreeNode *)(base + off); }
  MemOffset O(const PoolRbTreeNode *n) const { return (MemOffset)((VA)n - base); }
  PoolRbTreeHeader *H() const { return tree->header; }
  // The sentinel must not reach callers, who know only NULL as "no node".
  PoolRbTreeNode *Public(MemOffset off) const { return off == nil ? NULL : N(off); }

  // Gives the sign of key minus node key. Integers are subtracted as unsigned, so the difference
  // wraps instead of overflowing, and its sign is read afterwards: 3 against 5 gives 0xFFFFFFFE,
  // that is -2, so -1. This agrees with plain integer order for keys less than 2^31 apart. Strings
  // follow strcmp, through the offset of the node's key copy.
  int Compare(const PoolRbKey &key, MemOffset off) const {
    const PoolRbTreeNode *n = N(off);
    if (key.isInt) {
      int32 diff = (int32)((uint32)key.num - n->key);
      return diff < 0 ? -1 : (diff > 0 ? 1 : 0);
    }
    return strcmp(key.str, (const char *)(base + n->key));
  }

  // Given the sentinel it returns the sentinel, because that links to itself.
  MemOffset Minimum(MemOffset x) const {
    while (N(x)->left != nil) {
      x = N(x)->left;
    }
    return x;
  }

  MemOffset Maximum(MemOffset x) const {
    while (N(x)->right != nil) {
      x = N(x)->right;
    }
    return x;
  }

  // The next node in order is the leftmost of the right subtree or, without one, the first
  // ancestor reached from its left side. In a tree with root 2 and children 1 and 3, 1 climbs to
  // 2, while 3 climbs past the root and yields the sentinel.
  MemOffset Successor(MemOffset x) const {
    if (N(x)->right != nil) {
      return Minimum(N(x)->right);
    }
    MemOffset y = N(x)->parent;
    while (y != nil && x == N(y)->right) {
      x = y;
      y = N(y)->parent;
    }
    return y;
  }

  MemOffset Predecessor(MemOffset x) const {
    if (N(x)->left != nil) {
      return Maximum(N(x)->left);
    }
    MemOffset y = N(x)->parent;
    while (y != nil && x == N(y)->left) {
      x = y;
      y = N(y)->parent;
    }
    return y;
  }

  // Lifts x's right child y into x's place and makes x its left child; y's old left subtree, whose
  // keys lie between the two, becomes x's right. The order of keys is unchanged and colors are
  // left to the caller. The right child must be a real node.
  void RotateLeft(MemOffset x) {
    PoolRbTreeNode *xn = N(x);
    MemOffset y = xn->right;
    PoolRbTreeNode *yn = N(y);
    xn->right = yn->left;
    // Only a real child gets a new parent, so the sentinel's parent link is not overwritten.
    if (yn->left != nil) {
      N(yn->left)->parent = x;
    }
    yn->parent = xn->parent;
    // x was the root, so the header has to follow; the sentinel has no child link to update.
    if (xn->parent == nil) {
      H()->root = y;
    } else if (x == N(xn->parent)->left) {
      N(xn->parent)->left = y;
    } else {
      N(xn->parent)->right = y;
    }
    yn->left = x;
    xn->parent = y;
  }

  // Mirror image of RotateLeft: x's left child must be a real node.
  void RotateRight(MemOffset x) {
    PoolRbTreeNode *xn = N(x);
    MemOffset y = xn->left;
    PoolRbTreeNode *yn = N(y);
    xn->left = yn->right;
    if (yn->right != nil) {
      N(yn->right)->parent = x;
    }
    yn->parent = xn->parent;
    if (xn->parent == nil) {
      H()->root = y;
    } else if (x == N(xn->parent)->right) {
      N(xn->parent)->right = y;
    } else {
      N(xn->parent)->left = y;
    }
    yn->right = x;
    xn->parent = y;
  }

  // Restores the colors after a red node was linked in. On each pass the only rule that can be
  // broken is that z and its parent are both red; black counts stay equal throughout. The loop
  // stops at the root, whose parent is the black sentinel.
  void InsertFixup(MemOffset z) {
    while (N(N(z)->parent)->color == POOLRB_RED) {
      MemOffset p = N(z)->parent;
      // The grandparent is real: a red parent cannot be the root, which is black between
      // operations.
      MemOffset g = N(p)->parent;
      if (p == N(g)->left) {
        MemOffset u = N(g)->right;
        // With a red uncle, the grandparent's black moves down to both its children. Black counts
        // hold, but the grandparent is now red and may clash with its own parent, so the check
        // resumes there.
        if (N(u)->color == POOLRB_RED) {
          N(p)->color = POOLRB_BLACK;
          N(u)->color = POOLRB_BLACK;
          N(g)->color = POOLRB_RED;
          z = g;
        } else {
          // An inner grandchild is first turned into an outer one, since a single rotation at the
          // grandparent cannot fix it. The rotation changes the links, so p and g are read again.
          if (z == N(p)->right) {
            z = p;
            RotateLeft(z);
            p = N(z)->parent;
            g = N(p)->parent;
          }
          N(p)->color = POOLRB_BLACK;
          N(g)->color = POOLRB_RED;
          RotateRight(g);
        }
      } else {
        // The mirror case. Inserting 1, 2, 3 ends here: 3 is red under red 2, and the uncle is the
        // black sentinel. 2 turns black, 1 turns red, and rotating left at 1 leaves 2 as root with
        // red children 1 and 3.
        MemOffset u = N(g)->left;
        if (N(u)->color == POOLRB_RED) {
          N(p)->color = POOLRB_BLACK;
          N(u)->color = POOLRB_BLACK;
          N(g)->color = POOLRB_RED;
          z = g;
        } else {
          if (z == N(p)->left) {
            z = p;
            RotateRight(z);
            p = N(z)->parent;
            g = N(p)->parent;
          }
          N(p)->color = POOLRB_BLACK;
          N(g)->color = POOLRB_RED;
          RotateLeft(g);
        }
      }
    }
    // The root can be red here, either as the first node or after the red-uncle step; blackening
    // it adds one to every path alike.
    N(H()->root)->color = POOLRB_BLACK;
  }

  // Links z in as a leaf and rebalances. The caller must have set it red with both child links on
  // the sentinel, and key must equal the key stored in it.
  void Insert(MemOffset z, const PoolRbKey &key) {
    MemOffset y = nil;
    MemOffset x = H()->root;
    Bool left = FALSE;
    while (x != nil) {
      y = x;
      // Going right on a tie puts a duplicate after the equal keys already there, so duplicates
      // are walked in insertion order.
      left = Compare(key, x) < 0; // equal keys go right
      x = left ? N(x)->left : N(x)->right;
    }
    N(z)->parent = y;
    if (y == nil) {
      H()->root = z;
    } else if (left) {
      N(y)->left = z;
    } else {
      N(y)->right = z;
    }
    InsertFixup(z);
    H()->count++;
  }

  // v takes u's place under u's parent; v may be the sentinel, whose parent link
  // is then written for the fix-up.
  void Transplant(MemOffset u, MemOffset v) {
    // Only the link from above and v's parent change; the children of both nodes are the caller's
    // job.
    MemOffset up = N(u)->parent;
    if (up == nil) {
      H()->root = v;
    } else if (u == N(up)->left) {
      N(up)->left = v;
    } else {
      N(up)->right = v;
    }
    N(v)->parent = up;
  }

  // Repairs the tree when every path through x is one black node short. The shortage is moved up
  // until it meets a red node, which is then painted black, or the root, where it affects all
  // paths equally; a rotation can also settle it on the spot. x may be the sentinel, which is why
  // its parent link had to be set before.
  void DeleteFixup(MemOffset x) {
    while (x != H()->root && N(x)->color == POOLRB_BLACK) {
      MemOffset p = N(x)->parent;
      if (x == N(p)->left) {
        // The sibling cannot be the sentinel: its side has at least one more black node than x's
        // side.
        MemOffset w = N(p)->right;
        // A red sibling is rotated above the parent, so x gets a black sibling and one of the
        // cases below applies.
        if (N(w)->color == POOLRB_RED) {
          N(w)->color = POOLRB_BLACK;
          N(p)->color = POOLRB_RED;
          RotateLeft(p);
          w = N(p)->right;
        }
        // Both children of the sibling are black, so it can turn red. Both sides of p are then
        // equally short, and the shortage moves up to p.
        if (N(N(w)->left)->color == POOLRB_BLACK && N(N(w)->right)->color == POOLRB_BLACK) {
          N(w)->color = POOLRB_RED;
          x = p;
        } else {
          // The outer child of the sibling must be red for the final rotation. If only the inner
          // one is, rotating the sibling brings a red node to the outside, and the sibling is read
          // again.
          if (N(N(w)->right)->color == POOLRB_BLACK) {
            N(N(w)->left)->color = POOLRB_BLACK;
            N(w)->color = POOLRB_RED;
            RotateRight(w);
            w = N(p)->right;
          }
          // The sibling takes over p's color and place, and p goes down black on x's side,
          // supplying the missing node. Setting x to the root ends the loop.
          N(w)->color = N(p)->color;
          N(p)->color = POOLRB_BLACK;
          N(N(w)->right)->color = POOLRB_BLACK;
          RotateLeft(p);
          x = H()->root;
        }
      } else {
        // The same cases with left and right exchanged; a change to one branch needs its mirror in
        // the other.
        MemOffset w = N(p)->left;
        if (N(w)->color == POOLRB_RED) {
          N(w)->color = POOLRB_BLACK;
          N(p)->color = POOLRB_RED;
          RotateRight(p);
          w = N(p)->left;
        }
        if (N(N(w)->right)->color == POOLRB_BLACK && N(N(w)->left)->color == POOLRB_BLACK) {
          N(w)->color = POOLRB_RED;
          x = p;
        } else {
          if (N(N(w)->left)->color == POOLRB_BLACK) {
            N(N(w)->right)->color = POOLRB_BLACK;
            N(w)->color = POOLRB_RED;
            RotateLeft(w);
            w = N(p)->left;
          }
          N(w)->color = N(p)->color;
          N(p)->color = POOLRB_BLACK;
          N(N(w)->left)->color = POOLRB_BLACK;
          RotateRight(p);
          x = H()->root;
        }
      }
    }
    // Pays the shortage if x is red; for a black x, which is then the root, it changes nothing.
    N(x)->color = POOLRB_BLACK;
  }

  // Takes z out of the links and rebalances, without freeing it or touching the count. Here x is
  // what moves into the vacated spot, and lostColor is the color that disappeared from there.
  void Splice(MemOffset z) {
    PoolRbTreeNode *zn = N(z);
    MemOffset x;
    uint32 lostColor = zn->color;
    if (zn->left == nil) {
      x = zn->right;
      Transplant(z, zn->right);
    } else if (zn->right == nil) {
      x = zn->left;
      Transplant(z, zn->left);
    } else {
      // With two children, the successor y replaces z. As a minimum it has no left child, so it
      // can be lifted out easily. For z = 5 with children 3 and 8, where 8 has no left child, 8
      // moves up, takes 3 as its left child and keeps its own right subtree.
      MemOffset y = Minimum(zn->right);
      PoolRbTreeNode *yn = N(y);
      lostColor = yn->color;
      x = yn->right;
      // y stays above x here, so no Transplant sets x's parent; if x is the sentinel, the fix-up
      // would otherwise start from a wrong parent.
      if (yn->parent == z) {
        N(x)->parent = y;
      } else {
        Transplant(y, yn->right);
        yn->right = zn->right;
        N(yn->right)->parent = y;
      }
      Transplant(z, y);
      yn->left = zn->left;
      N(yn->left)->parent = y;
      // With z's color on y, nothing changes in color at z's place; only the spot y came from can
      // lack a black node.
      yn->color = zn->color;
    }
    // Losing a red node alters no black count, so there is nothing to repair.
    if (lostColor == POOLRB_BLACK) {
      DeleteFixup(x);
    }
    // The sentinel links only to itself between operations.
    PoolRbTreeNode *s = N(nil);
    s->parent = s->left = s->right = nil;
    s->color = POOLRB_BLACK;
  }

  // Hands a value to the tree's callback, if it has one.
  void FreeValue(UPtr value) const {
    // At most one callback runs; the setters clear the other kind.
    if (tree->valueFreeFn != NULL) {
      tree->valueFreeFn(value);
    } else if (tree->valueFreeFnEx != NULL) {
      tree->valueFreeFnEx(tree, value);
    }
  }

  // Gives back a node's memory (and its key's copy); the node is out of the tree.
  void FreeStorage(PoolRbTreeNode *n, Bool isInt) {
    // For integer trees the key field is the number itself, not an offset, and must not be freed.
    if (!isInt) {
      tree->allocator.free(&tree->allocator, (void *)(base + n->key));
    }
    tree->allocator.free(&tree->allocator, n);
  }

  void FreeNode(MemOffset off, Bool isInt) {
    PoolRbTreeNode *n = N(off);
    FreeValue(n->value);
    FreeStorage(n, isInt);
  }

  // Frees a whole subtree without rebalancing (Destroy and Clear).
  void FreeSubtree(MemOffset off, Bool isInt) {
    // Recurses to the left and loops to the right, so the stack depth is bounded by the tree's
    // height. The right link is read before the node is freed.
    while (off != nil) {
      FreeSubtree(N(off)->left, isInt);
      MemOffset right = N(off)->right;
      FreeNode(off, isInt);
      off = right;
    }
  }

  // Among duplicates this returns the one met first on the way down, which need not be the first
  // in order; LowerBound gives that one.
  MemOffset Find(const PoolRbKey &key) const {
    MemOffset x = H()->root;
    while (x != nil) {
      int c = Compare(key, x);
      if (c == 0) {
        return x;
      }
      x = c < 0 ? N(x)->left : N(x)->right;
    }
    return nil;
  }

  // First node whose key is not less than the given one. With 10, 20, 30 and key 15, the walk goes
  // from 20 left to 10, finds no right child and returns the successor of 10, which is 20. Past
  // the largest key it returns the sentinel.
  MemOffset LowerBound(const PoolRbKey &key) const {
    MemOffset x = H()->root;
    while (x != nil) {
      int c = Compare(key, x);
      if (c < 0) {
        if (N(x)->left == nil) {
          return x;
        }
        x = N(x)->left;
      } else if (c > 0) {
        if (N(x)->right == nil) {
          return Successor(x);
        }
        x = N(x)->right;
      } else {
        // Rotations can put equal keys on either side of the match, so it steps back to the first
        // of the run. The cost grows with the number of duplicates.
        for (MemOffset p = Predecessor(x); p != nil && Compare(key, p) == 0; p = Predecessor(x)) {
          x = p;
        }
        return x;
      }
    }
    return nil;
  }

  // First node with a greater key. With 10, 20, 30, key 20 gives 30 and key 30 gives the sentinel;
  // a run of equal keys is walked through to its end.
  MemOffset UpperBound(const PoolRbKey &key) const {
    MemOffset x = H()->root;
    while (x != nil) {
      int c = Compare(key, x);
      if (c < 0) {
        if (N(x)->left == nil) {
          return x;
        }
        x = N(x)->left;
      } else if (c > 0) {
        if (N(x)->right == nil) {
          return Successor(x);
        }
        x = N(x)->right;
      } else {
        while (x != nil && Compare(key, x) == 0) {
          x = Successor(x);
        }
        return x;
      }
    }
    return nil;
  }
};

PoolRbKey PoolRbStrKey(const char *s) {
  PoolRbKey k = {FALSE, s, 0};
  return k;
}

PoolRbKey PoolRbIntKey(int32 i) {
  PoolRbKey k = {TRUE, NULL, i};
  return k;
}

} // namespace

// Expects tree->allocator to be set already. The header is stored in the descriptor only after
// both allocations succeeded, and a failure gives back what was taken.
static Bool PoolRbTreeInitCommon(PoolRbTree *tree) {
  MemAllocator *a = &tree->allocator;
  PoolRbTreeHeader *h = (PoolRbTreeHeader *)a->calloc(a, 1, sizeof *h);
  if (h == NULL) {
    return FALSE;
  }
  PoolRbTreeNode *s = (PoolRbTreeNode *)a->calloc(a, 1, sizeof *s);
  if (s == NULL) {
    a->free(a, h);
    return FALSE;
  }
  MemOffset sOff = MemAllocator_Offset(a, s);
  s->parent = s->left = s->right = sOff;
  s->color = POOLRB_BLACK;
  h->root = sOff;
  h->sentinel = sOff;
  h->count = 0;
  tree->header = h;
  return TRUE;
}

// The descriptor comes from the same allocator as the tree. ownsSelf marks it for release in
// Destroy, in contrast to storage the caller brought to Init.
static PoolRbTree *PoolRbTreeCreateExCommon(const MemAllocator *allocator) {
  MemAllocator a = *allocator;
  PoolRbTree *tree = (PoolRbTree *)a.calloc(&a, 1, sizeof *tree);
  if (tree == NULL) {
    return NULL;
  }
  tree->allocator = a;
  tree->ownsSelf = TRUE;
  if (!PoolRbTreeInitCommon(tree)) {
    a.free(&a, tree);
    return NULL;
  }
  return tree;
}

static PoolRbTree *PoolRbTreeCreateCommon(void) {
  MemAllocator a;
  if (!MemAllocator_InitMalloc(&a)) {
    return NULL;
  }
  return PoolRbTreeCreateExCommon(&a);
}

// Header and sentinel stay, so the tree can be filled again. Callbacks run while the nodes are
// being freed, when links and count are not yet reset, so they must not use the tree.
static void PoolRbTreeClearCommon(PoolRbTree *tree, Bool isInt) {
  PoolRb rb(tree);
  rb.FreeSubtree(tree->header->root, isInt);
  tree->header->root = rb.nil;
  tree->header->count = 0;
}

static void PoolRbTreeDestroyCommon(PoolRbTree *tree, Bool isInt) {
  if (tree == NULL) {
    return;
  }
  // A copy, because the descriptor holding the allocator may itself be freed at the end.
  MemAllocator a = tree->allocator;
  if (tree->header != NULL) {
    PoolRbTreeClearCommon(tree, isInt);
    // The sentinel goes first, as its offset is read from the header.
    a.free(&a, MemAllocator_Ptr(&a, tree->header->sentinel));
    a.free(&a, tree->header);
    // For a descriptor that is not owned, this makes a second Destroy do nothing.
    tree->header = NULL;
  }
  if (tree->ownsSelf) {
    a.free(&a, tree);
  }
}

// The node's storage is freed last, since unlinking still reads its links and color. The node must
// belong to this tree.
static void PoolRbTreeRemoveCommon(PoolRbTree *tree, PoolRbTreeNode *node, Bool isInt) {
  PoolRb rb(tree);
  MemOffset off = rb.O(node);
  // The value callback runs before the node leaves the tree.
  rb.FreeValue(node->value);
  rb.Splice(off);
  rb.FreeStorage(node, isInt);
  tree->header->count--;
}

// Removes from first up to but not including end. A NULL end means through the last node, and a
// NULL first removes nothing.
static void PoolRbTreeRemoveRangeCommon(PoolRbTree *tree, PoolRbTreeNode *first,
                                        PoolRbTreeNode *end, Bool isInt) {
  PoolRb rb(tree);
  MemOffset endOff = end == NULL ? rb.nil : rb.O(end);
  MemOffset cur = first == NULL ? rb.nil : rb.O(first);
  while (cur != rb.nil && cur != endOff) {
    // Taken before the node is freed. It stays valid because removal relinks nodes and never moves
    // them.
    MemOffset next = rb.Successor(cur);
    PoolRbTreeRemoveCommon(tree, rb.N(cur), isInt);
    cur = next;
  }
}

/*
 * String keys.
 */

PoolRbTree *PoolRbTree_Create(void) {
  return PoolRbTreeCreateCommon();
}

PoolRbTree *PoolRbTree_CreateEx(const MemAllocator *allocator) {
  return PoolRbTreeCreateExCommon(allocator);
}

Bool PoolRbTree_Init(PoolRbTree *tree) {
  return PoolRbTreeInitCommon(tree);
}

// Clearing the descriptor leaves it without callbacks and not owned. Destroy on it would still
// free the shared nodes and header, just not the descriptor.
void PoolRbTree_Attach(PoolRbTree *tree, const MemAllocator *allocator, MemOffset headerOffset) {
  memset(tree, 0, sizeof *tree);
  tree->allocator = *allocator;
  tree->header = (PoolRbTreeHeader *)MemAllocator_Ptr(allocator, headerOffset);
}

MemOffset PoolRbTree_HeaderOffset(const PoolRbTree *tree) {
  return MemAllocator_Offset(&tree->allocator, tree->header);
}

void PoolRbTree_Destroy(PoolRbTree *tree) {
  PoolRbTreeDestroyCommon(tree, FALSE);
}

uint32 PoolRbTree_Count(const PoolRbTree *tree) {
  return tree->header->count;
}

// Setting either kind drops the other, even when fn is NULL. The result is the previous callback
// of this kind only.
PoolRbTreeValueFreeFn PoolRbTree_SetValueFreeFn(PoolRbTree *tree, PoolRbTreeValueFreeFn fn) {
  PoolRbTreeValueFreeFn old = tree->valueFreeFn;
  tree->valueFreeFn = fn;
  tree->valueFreeFnEx = NULL;
  return old;
}

PoolRbTreeValueFreeFnEx PoolRbTree_SetValueFreeFnEx(PoolRbTree *tree, PoolRbTreeValueFreeFnEx fn) {
  PoolRbTreeValueFreeFnEx old = tree->valueFreeFnEx;
  tree->valueFreeFnEx = fn;
  tree->valueFreeFn = NULL;
  return old;
}

// The tree keeps its own copy of the key, and duplicates are added, not replaced. Both allocations
// come before any linking, so on NULL the tree is unchanged.
PoolRbTreeNode *PoolRbTree_Insert(PoolRbTree *tree, const char *key, UPtr value) {
  MemAllocator *a = &tree->allocator;
  char *copy = MemAllocator_Strdup(a, key);
  if (copy == NULL) {
    return NULL;
  }
  PoolRbTreeNode *n = (PoolRbTreeNode *)a->calloc(a, 1, sizeof *n);
  if (n == NULL) {
    a->free(a, copy);
    return NULL;
  }
  PoolRb rb(tree);
  // The zeros from calloc are not the sentinel's offset, so each link must be set explicitly.
  n->parent = n->left = n->right = rb.nil;
  n->color = POOLRB_RED;
  n->key = MemAllocator_Offset(a, copy);
  n->value = value;
  rb.Insert(rb.O(n), PoolRbStrKey(key));
  return n;
}

void PoolRbTree_Remove(PoolRbTree *tree, PoolRbTreeNode *node) {
  PoolRbTreeRemoveCommon(tree, node, FALSE);
}

void PoolRbTree_RemoveRange(PoolRbTree *tree, PoolRbTreeNode *first, PoolRbTreeNode *end) {
  PoolRbTreeRemoveRangeCommon(tree, first, end, FALSE);
}

void PoolRbTree_Clear(PoolRbTree *tree) {
  PoolRbTreeClearCommon(tree, FALSE);
}

PoolRbTreeNode *PoolRbTree_Find(const PoolRbTree *tree, const char *key) {
  PoolRb rb(tree);
  return rb.Public(rb.Find(PoolRbStrKey(key)));
}

PoolRbTreeNode *PoolRbTree_LowerBound(const PoolRbTree *tree, const char *key) {
  PoolRb rb(tree);
  return rb.Public(rb.LowerBound(PoolRbStrKey(key)));
}

PoolRbTreeNode *PoolRbTree_UpperBound(const PoolRbTree *tree, const char *key) {
  PoolRb rb(tree);
  return rb.Public(rb.UpperBound(PoolRbStrKey(key)));
}

PoolRbTreeNode *PoolRbTree_First(const PoolRbTree *tree) {
  PoolRb rb(tree);
  MemOffset root = tree->header->root;
  return root == rb.nil ? NULL : rb.N(rb.Minimum(root));
}

// Needs a real node, whereas Prev accepts NULL and then starts from the last one.
PoolRbTreeNode *PoolRbTree_Next(const PoolRbTree *tree, const PoolRbTreeNode *node) {
  PoolRb rb(tree);
  return rb.Public(rb.Successor(rb.O(node)));
}

PoolRbTreeNode *PoolRbTree_Prev(const PoolRbTree *tree, const PoolRbTreeNode *node) {
  PoolRb rb(tree);
  if (node == NULL) {
    MemOffset root = tree->header->root;
    return root == rb.nil ? NULL : rb.N(rb.Maximum(root));
  }
  return rb.Public(rb.Predecessor(rb.O(node)));
}

// Points into the tree's own copy, valid until the node is removed. For string trees only.
const char *PoolRbTree_NodeKey(const PoolRbTree *tree, const PoolRbTreeNode *node) {
  return (const char *)(tree->allocator.base + node->key);
}

/*
 * Integer keys.
 */

PoolIntRbTree *PoolIntRbTree_Create(void) {
  // Both kinds share one layout, and the header does not record the key kind. Destroy, Remove,
  // RemoveRange and Clear must therefore be the variants matching the keys, as they decide whether
  // key memory is freed.
  return PoolRbTreeCreateCommon();
}

PoolIntRbTree *PoolIntRbTree_CreateEx(const MemAllocator *allocator) {
  return PoolRbTreeCreateExCommon(allocator);
}

Bool PoolIntRbTree_Init(PoolIntRbTree *tree) {
  return PoolRbTreeInitCommon(tree);
}

void PoolIntRbTree_Destroy(PoolIntRbTree *tree) {
  PoolRbTreeDestroyCommon(tree, TRUE);
}

uint32 PoolIntRbTree_Count(const PoolIntRbTree *tree) {
  return tree->header->count;
}

PoolRbTreeValueFreeFn PoolIntRbTree_SetValueFreeFn(PoolIntRbTree *tree, PoolRbTreeValueFreeFn fn) {
  return PoolRbTree_SetValueFreeFn(tree, fn);
}

PoolRbTreeValueFreeFnEx PoolIntRbTree_SetValueFreeFnEx(PoolIntRbTree *tree,
                                                       PoolRbTreeValueFreeFnEx fn) {
  return PoolRbTree_SetValueFreeFnEx(tree, fn);
}

PoolRbTreeNode *PoolIntRbTree_Insert(PoolIntRbTree *tree, int32 key, UPtr value) {
  MemAllocator *a = &tree->allocator;
  PoolRbTreeNode *n = (PoolRbTreeNode *)a->calloc(a, 1, sizeof *n);
  if (n == NULL) {
    return NULL;
  }
  PoolRb rb(tree);
  n->parent = n->left = n->right = rb.nil;
  n->color = POOLRB_RED;
  // The number is stored in place as its 32 bits, which is the form Compare subtracts, so one
  // allocation suffices.
  n->key = (uint32)key;
  n->value = value;
  rb.Insert(rb.O(n), PoolRbIntKey(key));
  return n;
}

void PoolIntRbTree_Remove(PoolIntRbTree *tree, PoolRbTreeNode *node) {
  PoolRbTreeRemoveCommon(tree, node, TRUE);
}

void PoolIntRbTree_RemoveRange(PoolIntRbTree *tree, PoolRbTreeNode *first, PoolRbTreeNode *end) {
  PoolRbTreeRemoveRangeCommon(tree, first, end, TRUE);
}

void PoolIntRbTree_Clear(PoolIntRbTree *tree) {
  PoolRbTreeClearCommon(tree, TRUE);
}

PoolRbTreeNode *PoolIntRbTree_Find(const PoolIntRbTree *tree, int32 key) {
  PoolRb rb(tree);
  return rb.Public(rb.Find(PoolRbIntKey(key)));
}

PoolRbTreeNode *PoolIntRbTree_LowerBound(const PoolIntRbTree *tree, int32 key) {
  PoolRb rb(tree);
  return rb.Public(rb.LowerBound(PoolRbIntKey(key)));
}

PoolRbTreeNode *PoolIntRbTree_UpperBound(const PoolIntRbTree *tree, int32 key) {
  PoolRb rb(tree);
  return rb.Public(rb.UpperBound(PoolRbIntKey(key)));
}

// Stepping follows links and compares no keys, so the string versions of First, Next and Prev
// serve here too.
PoolRbTreeNode *PoolIntRbTree_First(const PoolIntRbTree *tree) {
  return PoolRbTree_First(tree);
}

PoolRbTreeNode *PoolIntRbTree_Next(const PoolIntRbTree *tree, const PoolRbTreeNode *node) {
  return PoolRbTree_Next(tree, node);
}

PoolRbTreeNode *PoolIntRbTree_Prev(const PoolIntRbTree *tree, const PoolRbTreeNode *node) {
  return PoolRbTree_Prev(tree, node);
}
