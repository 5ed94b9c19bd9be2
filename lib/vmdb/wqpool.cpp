// The work-queue pool: how a commit wakes watchers on their own poll loops.
// Each attachment keeps, per poll object, one queue in the database memory with
// a wait queue whose descriptor sits on that poll loop; posting an item marks it
// pending and wakes the wait queue, and the owner's loop then runs the item's
// function. Posting works from any thread (and, with named wait queues, from any
// attached process); items run only on the owner's poll thread, without the
// pool lock, and removals during a run wait until the run ends.
#include <cstdio>
#include <cstring>

#include "lib/misc/panic.h"
#include "lib/sync/syncWaitQ.h"
#include "lib/user/log.h"
#include "lib/vmdb/handleTable.h"
#include "lib/vmdb/vmdbInt.h"

struct VmdbWQPoolState {
  MemOffset name;
  MemOffset queues;
  SyncRecMutex lock;
  uint32 destroyed;
};

struct VmdbWQQueue {
  MemOffset next;
  uint32 owner; // attachment number
  SyncWaitQ wq;
  UPtr poll; // the owner's VmdbPoll
  int32 waitFd;
  MemOffset items;
  int32 busy;
  int32 id; // in the owner process's handle table
  uint32 refCount;
  MemAllocator allocator;
  MemOffset state;
};

struct VmdbWQItem {
  MemOffset queue;
  uint32 pending; // atomic exchange
  MemOffset next;
  MemOffset prev;
  UPtr fn;
  UPtr data;
  uint8 removed;
};

namespace {

// The process's handle table: poll callbacks carry a queue's id, never its
// address, so a callback for a queue that is gone finds nothing.
VmdbHandleTable<int32, VmdbWQQueue> &WQTable() {
  static auto *table = new VmdbHandleTable<int32, VmdbWQQueue>; // lives as long as the process
  return *table;
}

int32 WQTableAdd(VmdbWQQueue *q) {
  return WQTable().Add(q);
}

void WQTableRemove(int32 id) {
  WQTable().Remove(id);
}

template <typename T>
T *WQMem(const MemAllocator *a, MemOffset off) {
  return (T *)MemAllocator_Ptr(a, off);
}

VmdbWQPoolState *WQState(VmdbWQQueue *q) {
  return WQMem<VmdbWQPoolState>(&q->allocator, q->state);
}

void WQRun(UPtr data);

void WQFreeQueue(VmdbWQQueue *q) {
  MemAllocator a = q->allocator;
  WQTableRemove(q->id);
  VmdbPoll *poll = (VmdbPoll *)q->poll;
  if (poll != NULL) {
    poll->removeCallback(poll, VMDB_POLL_READ, WQRun, (UPtr)q->id);
    poll->release(poll);
  }
  if (q->waitFd >= 0) {
    SyncWaitQ_Remove(&q->wq, q->waitFd);
  }
  for (MemOffset off = q->items; off != 0;) {
    VmdbWQItem *item = WQMem<VmdbWQItem>(&a, off);
    off = item->next;
    a.free(&a, item);
  }
  SyncWaitQ_Destroy(&q->wq);
  a.free(&a, q);
}

// Returns TRUE when the queue was freed.
Bool WQRelease(VmdbWQQueue *q) {
  if (__atomic_sub_fetch(&q->refCount, 1, __ATOMIC_SEQ_CST) == 0) {
    WQFreeQueue(q);
    return TRUE;
  }
  return FALSE;
}

void WQFreeState(const MemAllocator *allocator, VmdbWQPoolState *s) {
  MemAllocator a = *allocator;
  SyncRecMutex_Destroy(&s->lock);
  if (s->name != 0) {
    a.free(&a, MemAllocator_Ptr(&a, s->name));
  }
  a.free(&a, s);
}

// Under the pool lock: unlinks a queue that has no items left and drops the
// pool's reference to it.
void WQRetireIfEmpty(VmdbWQPoolState *s, VmdbWQQueue *q) {
  if (q->items != 0) {
    return;
  }
  const MemAllocator *a = &q->allocator;
  MemOffset off = MemAllocator_Offset(a, q);
  for (MemOffset *link = &s->queues; *link != 0; link = &WQMem<VmdbWQQueue>(a, *link)->next) {
    if (*link == off) {
      *link = q->next;
      break;
    }
  }
  WQTableRemove(q->id);
  WQRelease(q);
}

void WQUnlinkItem(VmdbWQQueue *q, VmdbWQItem *item) {
  MemAllocator a = q->allocator;
  if (item->prev != 0) {
    WQMem<VmdbWQItem>(&a, item->prev)->next = item->next;
  } else {
    q->items = item->next;
  }
  if (item->next != 0) {
    WQMem<VmdbWQItem>(&a, item->next)->prev = item->prev;
  }
  a.free(&a, item);
}

void WQRearm(VmdbWQQueue *q) {
  VmdbPoll *poll = (VmdbPoll *)q->poll;
  poll->removeCallback(poll, VMDB_POLL_READ, WQRun, (UPtr)q->id);
  SyncWaitQ_Remove(&q->wq, q->waitFd);
  q->waitFd = SyncWaitQ_Add(&q->wq);
  if (q->waitFd < 0 ||
      poll->addCallback(poll, VMDB_POLL_READ, WQRun, (UPtr)q->id, q->waitFd) != 0) {
    NOT_IMPLEMENTED();
  }
}

void WQRun(UPtr data) {
  int32 id = (int32)data;
  VmdbWQQueue *q = WQTable().Find(id, [](VmdbWQQueue *queue) {
    __atomic_add_fetch(&queue->refCount, 1, __ATOMIC_SEQ_CST);
    return queue;
  });
  if (q == NULL) {
    return;
  }
  MemAllocator a = q->allocator;
  VmdbWQPoolState *s = WQState(q);
  VERIFY(SyncRecMutex_Lock(&s->lock));
  q->busy++;
  // Join the next generation before looking at the items, so that a post made
  // while they run wakes the loop again.
  WQRearm(q);
  MemOffset off = q->items;
  SyncRecMutex_Unlock(&s->lock);

  while (off != 0) {
    VmdbWQItem *item = WQMem<VmdbWQItem>(&a, off);
    if (!item->removed && __atomic_exchange_n(&item->pending, 0, __ATOMIC_SEQ_CST) != 0) {
      ((VmdbPollCallback)item->fn)(item->data);
    }
    VERIFY(SyncRecMutex_Lock(&s->lock));
    off = item->next;
    SyncRecMutex_Unlock(&s->lock);
  }

  VERIFY(SyncRecMutex_Lock(&s->lock));
  Bool destroyed = FALSE;
  if (--q->busy == 0) {
    for (MemOffset cur = q->items; cur != 0;) {
      VmdbWQItem *item = WQMem<VmdbWQItem>(&a, cur);
      cur = item->next;
      if (item->removed) {
        WQUnlinkItem(q, item);
      }
    }
    WQRetireIfEmpty(s, q);
    destroyed = s->destroyed && s->queues == 0;
  }
  SyncRecMutex_Unlock(&s->lock);
  WQRelease(q);
  if (destroyed) {
    WQFreeState(&a, s);
  }
}

VmdbResult WQInitState(const MemAllocator *allocator, const char *name, uint32 attachment,
                       VmdbWQPoolState **out) {
  MemAllocator a = *allocator;
  VmdbWQPoolState *s = (VmdbWQPoolState *)a.calloc(&a, 1, sizeof *s);
  if (s == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  char lockPath[SYNCWAITQ_PATH_SIZE];
  lockPath[0] = '\0';
  if (name != NULL) {
    char *copy = MemAllocator_Strdup(&a, name);
    if (copy == NULL) {
      a.free(&a, s);
      return VMDB_E_NO_MEMORY;
    }
    s->name = MemAllocator_Offset(&a, copy);
    snprintf(lockPath, sizeof lockPath, "%s/wqpoolMx%d.%p", name, (int)attachment,
             (void *)&s->lock);
  }
  if (!SyncRecMutex_Init(&s->lock, lockPath)) {
    if (s->name != 0) {
      a.free(&a, MemAllocator_Ptr(&a, s->name));
    }
    a.free(&a, s);
    return VMDB_E_FAIL;
  }
  *out = s;
  return VMDB_S_OK;
}

} // namespace

VmdbResult VmdbWQPool_InitState(const MemAllocator *allocator, const char *name, uint32 attachment,
                                MemOffset *state) {
  VmdbWQPoolState *s = NULL;
  VmdbResult ret = WQInitState(allocator, name, attachment, &s);
  *state = ret == VMDB_S_OK ? MemAllocator_Offset(allocator, s) : 0;
  return ret;
}

void VmdbWQPool_FreeState(const MemAllocator *allocator, MemOffset state) {
  VmdbWQPoolState *s = WQMem<VmdbWQPoolState>(allocator, state);
  if (s == NULL) {
    return;
  }
  VERIFY(SyncRecMutex_Lock(&s->lock));
  if (s->queues != 0) {
    s->destroyed = 1; // the last queue frees the state
    SyncRecMutex_Unlock(&s->lock);
    return;
  }
  SyncRecMutex_Unlock(&s->lock);
  WQFreeState(allocator, s);
}

VmdbResult VmdbWQPool_Create(const MemAllocator *allocator, const char *name, uint32 attachment,
                             VmdbWQPool *pool) {
  memset(pool, 0, sizeof *pool);
  VmdbResult ret = WQInitState(allocator, name, attachment, &pool->state);
  if (ret == VMDB_S_OK) {
    pool->allocator = *allocator;
    pool->owned = TRUE;
    pool->attachment = attachment;
  }
  return ret;
}

void VmdbWQPool_Destroy(VmdbWQPool *pool) {
  if (pool->state != NULL) {
    VmdbWQPool_FreeState(&pool->allocator, MemAllocator_Offset(&pool->allocator, pool->state));
    pool->state = NULL;
  }
}

void VmdbWQPool_View(VmdbDb *db, VmdbWQPool *pool) {
  pool->allocator = db->allocator;
  pool->owned = FALSE;
  pool->attachment = db->attachment;
  pool->state = (VmdbWQPoolState *)VmdbMem(db, db->header->workQueue);
}

VmdbResult VmdbWQPool_Register(VmdbWQPool *pool, VmdbPoll *poll, VmdbPollCallback fn, UPtr data,
                               VmdbWQItem **out) {
  if (pool == NULL || pool->state == NULL || poll == NULL || fn == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  MemAllocator *a = &pool->allocator;
  VmdbWQPoolState *s = pool->state;
  VERIFY(SyncRecMutex_Lock(&s->lock));
  VmdbWQQueue *q = NULL;
  for (MemOffset off = s->queues; off != 0;) {
    VmdbWQQueue *cur = WQMem<VmdbWQQueue>(a, off);
    if (cur->owner == pool->attachment && cur->poll == (UPtr)poll) {
      q = cur;
      break;
    }
    off = cur->next;
  }
  Bool created = FALSE;
  if (q == NULL) {
    q = (VmdbWQQueue *)a->calloc(a, 1, sizeof *q);
    if (q == NULL) {
      SyncRecMutex_Unlock(&s->lock);
      return VMDB_E_NO_MEMORY;
    }
    char wqPath[SYNCWAITQ_PATH_SIZE];
    wqPath[0] = '\0';
    const char *name = (const char *)MemAllocator_Ptr(a, s->name);
    if (name != NULL) {
      snprintf(wqPath, sizeof wqPath, "%s/wqppollWQ%d.%p", name, (int)pool->attachment,
               (void *)&q->wq);
    }
    if (!SyncWaitQ_Init(&q->wq, wqPath)) {
      a->free(a, q);
      SyncRecMutex_Unlock(&s->lock);
      return VMDB_E_NO_MEMORY;
    }
    q->owner = pool->attachment;
    q->allocator = *a;
    q->state = MemAllocator_Offset(a, s);
    q->poll = (UPtr)poll->addRef(poll);
    q->waitFd = SyncWaitQ_Add(&q->wq);
    if (q->waitFd < 0) {
      NOT_IMPLEMENTED();
    }
    q->id = WQTableAdd(q);
    q->refCount = 1;
    if (poll->addCallback(poll, VMDB_POLL_READ, WQRun, (UPtr)q->id, q->waitFd) != 0) {
      NOT_IMPLEMENTED();
    }
    q->next = s->queues;
    s->queues = MemAllocator_Offset(a, q);
    created = TRUE;
  }
  VmdbWQItem *item = (VmdbWQItem *)a->calloc(a, 1, sizeof *item);
  if (item == NULL) {
    if (created) {
      WQRetireIfEmpty(s, q);
    }
    SyncRecMutex_Unlock(&s->lock);
    return VMDB_E_NO_MEMORY;
  }
  item->queue = MemAllocator_Offset(a, q);
  item->fn = (UPtr)fn;
  item->data = data;
  item->next = q->items;
  if (q->items != 0) {
    WQMem<VmdbWQItem>(a, q->items)->prev = MemAllocator_Offset(a, item);
  }
  q->items = MemAllocator_Offset(a, item);
  SyncRecMutex_Unlock(&s->lock);
  *out = item;
  return VMDB_S_OK;
}

VmdbResult VmdbWQPool_Unregister(VmdbWQPool *pool, VmdbWQItem *item) {
  if (item == NULL) {
    return VMDB_S_OK;
  }
  VmdbWQPoolState *s = pool->state;
  VmdbWQQueue *q = WQMem<VmdbWQQueue>(&pool->allocator, item->queue);
  if (q->owner != pool->attachment) {
    return VMDB_E_WRONG_PROCESS;
  }
  VERIFY(SyncRecMutex_Lock(&s->lock));
  Bool destroyed = FALSE;
  if (q->busy > 0) {
    item->removed = 1;
  } else {
    WQUnlinkItem(q, item);
    WQRetireIfEmpty(s, q);
    // A pool freed while this was its last item is freed with the item.
    destroyed = s->destroyed && s->queues == 0;
  }
  SyncRecMutex_Unlock(&s->lock);
  if (destroyed) {
    WQFreeState(&pool->allocator, s);
  }
  return VMDB_S_OK;
}

VmdbResult VmdbWQPool_Post(VmdbWQPool *pool, VmdbWQItem *item) {
  VmdbWQQueue *q = WQMem<VmdbWQQueue>(&pool->allocator, item->queue);
  __atomic_store_n(&item->pending, 1, __ATOMIC_SEQ_CST);
  return SyncWaitQ_WakeUp(&q->wq) ? VMDB_S_OK : VMDB_E_FAIL;
}

VmdbResult VmdbWQPool_GetPoll(VmdbWQPool *pool, VmdbWQItem *item, VmdbPoll **poll) {
  VmdbWQQueue *q = WQMem<VmdbWQQueue>(&pool->allocator, item->queue);
  if (q->owner != pool->attachment) {
    return VMDB_E_WRONG_PROCESS;
  }
  VmdbPoll *p = (VmdbPoll *)q->poll;
  *poll = p->addRef(p);
  return VMDB_S_OK;
}
