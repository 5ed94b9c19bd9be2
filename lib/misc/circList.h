// Circular doubly linked lists. A list is a head node that links to itself when
// empty; a walk starts at head->next and stops when it comes back to the head.
// Nodes are embedded in their records (links are pointer-sized, docs/64bit.md
// rule 1); CIRCLIST_CONTAINER finds the record again.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

struct CircList {
  CircList *prev;
  CircList *next;
};

#define CIRCLIST_CONTAINER(node, type, member) ((type *)((char *)(node)-offsetof(type, member)))

// Makes node a one-node ring (an empty list when it is a head).
static inline void CircList_Init(CircList *node) {
  node->prev = node;
  node->next = node;
}

static inline Bool CircList_IsNonEmpty(const CircList *head) {
  return head->next != head;
}

// Links node, or the whole ring it belongs to, between pos->prev and pos. Given
// the head, that appends at the end.
static inline void CircList_LinkBefore(CircList *pos, CircList *node) {
  CircList *first = node;
  CircList *last = node->prev;
  CircList *before = pos->prev;
  before->next = first;
  first->prev = before;
  last->next = pos;
  pos->prev = last;
}

// Links node, or the whole ring it belongs to, between pos and pos->next. Given
// the head, that makes it the first.
static inline void CircList_LinkAfter(CircList *pos, CircList *node) {
  CircList *first = node;
  CircList *last = node->prev;
  CircList *after = pos->next;
  pos->next = first;
  first->prev = pos;
  last->next = after;
  after->prev = last;
}

// Takes node out of its ring and leaves it a one-node ring.
static inline void CircList_Unlink(CircList *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  CircList_Init(node);
}
