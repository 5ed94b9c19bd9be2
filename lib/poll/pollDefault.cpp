// The console poll loop. Entries live in three queues by type: timers sorted by
// due time (of two due at the same moment the newer one first), descriptor and
// every-turn entries newest first. A descriptor entry also sits in the slot of
// its descriptor in the table of every class of its class set, and a turn polls
// the slots of its own class.
//
// Entries are counted: a queue holds one reference, and a turn holds one on
// every entry it is about to fire, so a callback may remove any entry (itself
// included) and the record stays valid until the turn lets go. Records then go
// back to a free list and are reused; none is freed before Poll_ExitDefault.
// An entry's removed flag is set while it is on no queue; its sourceId holds the
// turn in which a periodic timer fired last, so that it fires once per turn.
#include "lib/poll/pollDefault.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/poll/pollDefaultInt.h"
#include "lib/user/commonState.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"

// A timer due this close to the turn's clock may wait for the next turn.
#define POLL_DEFAULT_SLACK_US 2000
// Entries of one turn are collected in a fixed array; more spill to the heap.
#define POLL_DEFAULT_BATCH 64

struct PollDefaultSlot {
  PollEntry *read;
  PollEntry *write;
  int fd;
  short events; // POLLIN with a read entry, POLLOUT with a write entry
};

struct PollDefaultClass {
  int count;
  PollDefaultSlot slot[POLL_DEFAULT_MAX_SLOTS];
};

struct PollDefaultState {
  PollEntry *queue[4]; // by PollType; 0 holds nothing
  PollEntry *freeList;
  PollDefaultClass classes[POLL_DEFAULT_CLASSES];
  uint32 turn;
};

static PollDefaultClockFn pollDefaultClock = Hostinfo_SystemTimerUS;
static PollDefaultPollFn pollDefaultPoll = poll;

void PollDefaultInt_SetClock(PollDefaultClockFn clock) {
  pollDefaultClock = clock != NULL ? clock : Hostinfo_SystemTimerUS;
}

void PollDefaultInt_SetPollFunc(PollDefaultPollFn fn) {
  pollDefaultPoll = fn != NULL ? fn : poll;
}

static PollDefaultState *PollDefaultGetState(void) {
  CommonState *cs = CommonState_Get();
  return cs != NULL ? static_cast<PollDefaultState *>(cs->slot[COMMONSTATE_POLL]) : NULL;
}

static Bool PollDefaultInClass(uint32 classSet, int c) {
  return (classSet & (1u << c)) != 0;
}

// The entries of one turn that are to fire, each holding a reference.
class PollDefaultBatch {
 public:
  PollDefaultBatch() = default;
  PollDefaultBatch(const PollDefaultBatch &) = delete;
  PollDefaultBatch &operator=(const PollDefaultBatch &) = delete;

  void Add(PollEntry *e) {
    e->refCount++;
    if (count_ < POLL_DEFAULT_BATCH) {
      fixed_[count_++] = e;
    } else {
      more_.push_back(e);
    }
  }
  size_t Size() const { return count_ + more_.size(); }
  PollEntry *At(size_t i) const { return i < count_ ? fixed_[i] : more_[i - count_]; }

 private:
  PollEntry *fixed_[POLL_DEFAULT_BATCH];
  size_t count_ = 0;
  std::vector<PollEntry *> more_;
};

static void PollDefaultRelease(PollDefaultState *s, PollEntry *e) {
  if (--e->refCount == 0) {
    e->next = s->freeList;
    e->prev = NULL;
    s->freeList = e;
  }
}

static void PollDefaultUnlink(PollDefaultState *s, PollEntry *e) {
  if (e->prev != NULL) {
    e->prev->next = e->next;
  } else {
    s->queue[e->type] = e->next;
  }
  if (e->next != NULL) {
    e->next->prev = e->prev;
  }
  e->next = e->prev = NULL;
  e->removed = TRUE;
}

static void PollDefaultPushFront(PollDefaultState *s, PollEntry *e) {
  PollEntry **head = &s->queue[e->type];
  e->prev = NULL;
  e->next = *head;
  if (*head != NULL) {
    (*head)->prev = e;
  }
  *head = e;
  e->removed = FALSE;
}

// Before the first timer due at the same time or later.
static void PollDefaultInsertTimer(PollDefaultState *s, PollEntry *e) {
  PollEntry *prev = NULL;
  PollEntry *next = s->queue[POLL_REALTIME];
  while (next != NULL && next->deadline < e->deadline) {
    prev = next;
    next = next->next;
  }
  e->prev = prev;
  e->next = next;
  if (prev != NULL) {
    prev->next = e;
  } else {
    s->queue[POLL_REALTIME] = e;
  }
  if (next != NULL) {
    next->prev = e;
  }
  e->removed = FALSE;
}

static PollDefaultSlot *PollDefaultFindSlot(PollDefaultClass *table, int fd) {
  for (int i = 0; i < table->count; i++) {
    if (table->slot[i].fd == fd) {
      return &table->slot[i];
    }
  }
  return NULL;
}

static void PollDefaultDropFromSlots(PollDefaultState *s, PollEntry *e) {
  for (int c = 0; c < POLL_DEFAULT_CLASSES; c++) {
    if (!PollDefaultInClass(e->classSet, c)) {
      continue;
    }
    PollDefaultClass *table = &s->classes[c];
    PollDefaultSlot *slot = PollDefaultFindSlot(table, (int)e->info);
    if (slot == NULL) {
      continue;
    }
    if (slot->read == e) {
      slot->read = NULL;
      slot->events &= ~POLLIN;
    }
    if (slot->write == e) {
      slot->write = NULL;
      slot->events &= ~POLLOUT;
    }
    if (slot->events == 0) {
      *slot = table->slot[table->count - 1];
      table->count--;
    }
  }
}

// Off its queue and out of its slots; the queue's reference is dropped.
static void PollDefaultRemove(PollDefaultState *s, PollEntry *e) {
  PollDefaultUnlink(s, e);
  if (e->type == POLL_DEVICE) {
    PollDefaultDropFromSlots(s, e);
  }
  PollDefaultRelease(s, e);
}

static PollEntry *PollDefaultNewEntry(PollDefaultState *s) {
  PollEntry *e = s->freeList;
  if (e != NULL) {
    s->freeList = e->next;
    memset(e, 0, sizeof *e);
  } else {
    e = static_cast<PollEntry *>(calloc(1, sizeof *e));
    ASSERT_MEM_ALLOC(e);
  }
  return e;
}

static int PollDefaultRegister(uint32 classSet, uint32 flags, PollerFunction f, void *clientData,
                               PollType type, int64 info) {
  PollDefaultState *s = PollDefaultGetState();
  ASSERT_BUG(-1, s != NULL);
  if ((int)type == 0 || (int)type == -1 || (type == POLL_REALTIME && classSet != POLL_CS_MAIN)) {
    NOT_IMPLEMENTED();
  }
  if (type != POLL_REALTIME && type != POLL_DEVICE && type != POLL_MAIN_LOOP) {
    NOT_REACHED();
  }
  if (type == POLL_DEVICE) {
    if ((flags & (POLL_FLAG_READ | POLL_FLAG_WRITE)) == 0) {
      flags |= POLL_FLAG_READ;
    }
    // Every class must have room before any slot is taken.
    for (int c = 0; c < POLL_DEFAULT_CLASSES; c++) {
      PollDefaultClass *table = &s->classes[c];
      if (PollDefaultInClass(classSet, c) && table->count == POLL_DEFAULT_MAX_SLOTS &&
          PollDefaultFindSlot(table, (int)info) == NULL) {
        Warning("%s:%d reached array limit\n", __FILE__, __LINE__);
        return POLL_DEFAULT_TABLE_FULL;
      }
    }
  }

  PollEntry *e = PollDefaultNewEntry(s);
  e->refCount = 1;
  e->classSet = classSet;
  e->flags = flags;
  e->f = f;
  e->clientData = clientData;
  e->type = type;
  switch (type) {
  case POLL_REALTIME:
    ASSERT_BUG(-1, info >= 0);
    e->info = (flags & POLL_FLAG_PERIODIC) ? info : 0;
    e->deadline = pollDefaultClock() + info;
    ASSERT_BUG(-1, e->deadline > 0);
    PollDefaultInsertTimer(s, e);
    break;
  case POLL_DEVICE:
    e->info = info;
    for (int c = 0; c < POLL_DEFAULT_CLASSES; c++) {
      if (!PollDefaultInClass(classSet, c)) {
        continue;
      }
      PollDefaultClass *table = &s->classes[c];
      PollDefaultSlot *slot = PollDefaultFindSlot(table, (int)info);
      if (slot == NULL) {
        slot = &table->slot[table->count++];
        memset(slot, 0, sizeof *slot);
        slot->fd = (int)info;
      }
      if (flags & POLL_FLAG_WRITE) {
        slot->write = e;
        slot->events |= POLLOUT;
      }
      if (flags & POLL_FLAG_READ) {
        slot->read = e;
        slot->events |= POLLIN;
      }
    }
    PollDefaultPushFront(s, e);
    break;
  default: // every turn
    e->deadline = 0;
    e->info = 0;
    PollDefaultPushFront(s, e);
    break;
  }
  return 0;
}

static Bool PollDefaultMatches(const PollEntry *e, uint32 classSet, uint32 flags, PollerFunction f,
                               void *clientData) {
  return e->f == f && e->clientData == clientData && e->classSet == classSet && e->flags == flags;
}

// The interface names no type: timers and every-turn entries are searched
// first, then descriptors, whose flags without read or write count as read.
static Bool PollDefaultUnregister(uint32 classSet, uint32 flags, PollerFunction f,
                                  void *clientData) {
  PollDefaultState *s = PollDefaultGetState();
  ASSERT_BUG(-1, s != NULL);
  uint32 deviceFlags = flags;
  if ((deviceFlags & (POLL_FLAG_READ | POLL_FLAG_WRITE)) == 0) {
    deviceFlags |= POLL_FLAG_READ;
  }
  const struct {
    PollType type;
    uint32 flags;
  } order[] = {{POLL_REALTIME, flags}, {POLL_MAIN_LOOP, flags}, {POLL_DEVICE, deviceFlags}};
  for (const auto &o : order) {
    for (PollEntry *e = s->queue[o.type]; e != NULL; e = e->next) {
      if (PollDefaultMatches(e, classSet, o.flags, f, clientData)) {
        PollDefaultRemove(s, e);
        return TRUE;
      }
    }
  }
  return FALSE;
}

// An every-turn or descriptor entry: skipped when an earlier callback removed
// it; a one-shot entry is removed first, so that it may register itself again.
static void PollDefaultFire(PollDefaultState *s, PollEntry *e) {
  if (e->removed) {
    return;
  }
  e->refCount++;
  if (!(e->flags & POLL_FLAG_PERIODIC)) {
    PollDefaultRemove(s, e);
  }
  e->f(e->clientData);
  PollDefaultRelease(s, e);
}

static void PollDefaultFireBatch(PollDefaultState *s, const PollDefaultBatch &batch) {
  for (size_t i = 0; i < batch.Size(); i++) {
    PollDefaultFire(s, batch.At(i));
  }
  for (size_t i = 0; i < batch.Size(); i++) {
    PollDefaultRelease(s, batch.At(i));
  }
}

// A periodic timer is due again one period after the turn's clock, and back on
// its queue before its callback runs; a one-shot timer is gone before it.
static void PollDefaultFireTimer(PollDefaultState *s, PollEntry *e, VmTimeType now) {
  PollDefaultUnlink(s, e);
  if (e->flags & POLL_FLAG_PERIODIC) {
    e->refCount++;
    e->deadline = now + e->info;
    e->sourceId = s->turn;
    PollDefaultInsertTimer(s, e);
  }
  e->f(e->clientData);
  PollDefaultRelease(s, e);
}

static void PollDefaultRunTimers(PollDefaultState *s, int c) {
  VmTimeType now = pollDefaultClock();
  for (;;) {
    PollEntry *due = NULL;
    for (PollEntry *e = s->queue[POLL_REALTIME];
         e != NULL && e->deadline <= now + POLL_DEFAULT_SLACK_US; e = e->next) {
      if (!PollDefaultInClass(e->classSet, c)) {
        continue;
      }
      if ((e->flags & POLL_FLAG_PERIODIC) ? e->sourceId != s->turn : e->deadline <= now) {
        due = e;
        break;
      }
    }
    if (due == NULL) {
      return;
    }
    PollDefaultFireTimer(s, due, now);
  }
}

// Microseconds the turn may wait for its descriptors: until the class's next
// timer, at most the timeout.
static VmTimeType PollDefaultWaitUs(PollDefaultState *s, int c, int timeoutUs) {
  if (timeoutUs <= 0) {
    return 0;
  }
  VmTimeType wait = timeoutUs;
  VmTimeType now = pollDefaultClock();
  for (PollEntry *e = s->queue[POLL_REALTIME]; e != NULL; e = e->next) {
    if (PollDefaultInClass(e->classSet, c)) {
      VmTimeType left = e->deadline > now ? e->deadline - now : 0;
      return left < wait ? left : wait;
    }
  }
  return wait;
}

// A descriptor that is no longer open is in the table: the code that closed it
// forgot to remove its callback first. Tell everything about the class and stop.
NORETURN static void PollDefaultBadDescriptor(PollDefaultState *s, int c) {
  const PollDefaultClass *table = &s->classes[c];
  for (int i = 0; i < table->count; i++) {
    short ev = table->slot[i].events;
    Log("POLL fds %d: %c%c\n", table->slot[i].fd, (ev & (POLLIN | POLLERR | POLLHUP)) ? 'r' : '-',
        (ev & (POLLOUT | POLLERR | POLLHUP)) ? 'w' : '-');
  }
  Log("POLL class %d cs %#x\n", c, 1u << c);
  for (PollEntry *e = s->queue[POLL_DEVICE]; e != NULL; e = e->next) {
    Bool good = fcntl((int)e->info, F_GETFD) != -1;
    Log("POLL func %p(%p) cs %#x flags %#x count %d onQueue %d fd %d %s\n",
        reinterpret_cast<void *>(e->f), e->clientData, e->classSet, e->flags, e->refCount,
        e->removed ? 0 : 1, (int)e->info, good ? "good" : "bad");
  }
  Panic("NOT_REACHED %s:%d bugNr=%d\n", __FILE__, __LINE__, -1);
}

static void PollDefaultRunDevices(PollDefaultState *s, int c, VmTimeType waitUs) {
  PollDefaultClass *table = &s->classes[c];
  if (table->count == 0 && waitUs == 0) {
    return;
  }
  struct pollfd fds[POLL_DEFAULT_MAX_SLOTS];
  int count = table->count;
  for (int i = 0; i < count; i++) {
    fds[i].fd = table->slot[i].fd;
    fds[i].events = table->slot[i].events;
    fds[i].revents = 0;
  }
  int ready = pollDefaultPoll(fds, (nfds_t)count, (int)((waitUs + 999) / 1000));
  if (ready < 0 && errno == EBADF) {
    PollDefaultBadDescriptor(s, c);
  }
  if (ready <= 0) {
    return;
  }
  PollDefaultBatch batch;
  int seen = 0;
  for (int i = 0; i < count && seen < ready; i++) {
    short rev = fds[i].revents;
    if (rev == 0) {
      continue;
    }
    seen++;
    if (rev & POLLNVAL) {
      // What EBADF says elsewhere: a registered descriptor was closed.
      PollDefaultBadDescriptor(s, c);
    }
    PollEntry *readEntry = table->slot[i].read;
    PollEntry *writeEntry = table->slot[i].write;
    Bool readFires = (rev & (POLLIN | POLLERR | POLLHUP)) && readEntry != NULL;
    if (readFires) {
      batch.Add(readEntry);
    }
    if ((rev & (POLLOUT | POLLERR | POLLHUP)) && writeEntry != NULL &&
        !(readFires && writeEntry == readEntry)) {
      batch.Add(writeEntry);
    }
  }
  PollDefaultFireBatch(s, batch);
}

static void PollDefaultLoopTimeout(Bool loop, Bool *exit, int c, int timeoutUs) {
  PollDefaultState *s = PollDefaultGetState();
  ASSERT_BUG(-1, s != NULL);
  ASSERT_BUG(-1, c >= 0 && c < POLL_DEFAULT_CLASSES);
  if (exit != NULL && *exit) {
    Warning("Poll: Asked to return before even starting!\n");
    return;
  }
  do {
    s->turn++;
    {
      PollDefaultBatch batch;
      for (PollEntry *e = s->queue[POLL_MAIN_LOOP]; e != NULL; e = e->next) {
        if (PollDefaultInClass(e->classSet, c)) {
          batch.Add(e);
        }
      }
      PollDefaultFireBatch(s, batch);
    }
    if (exit != NULL && *exit) {
      return;
    }
    PollDefaultRunTimers(s, c);
    if (exit != NULL && *exit) {
      return;
    }
    PollDefaultRunDevices(s, c, PollDefaultWaitUs(s, c, timeoutUs));
    if (exit != NULL && *exit) {
      return;
    }
  } while (loop);
}

static void PollDefaultFreeList(PollEntry *e) {
  while (e != NULL) {
    PollEntry *next = e->next;
    free(e);
    e = next;
  }
}

static void PollDefaultDestroy(void) {
  PollDefaultState *s = PollDefaultGetState();
  if (s == NULL) {
    return;
  }
  for (PollEntry *head : s->queue) {
    PollDefaultFreeList(head);
  }
  PollDefaultFreeList(s->freeList);
  CommonState_Get()->slot[COMMONSTATE_POLL] = NULL;
  free(s);
}

static const PollImpl pollDefaultImpl = {
    NULL, PollDefaultDestroy, PollDefaultLoopTimeout, PollDefaultRegister, PollDefaultUnregister,
};

void Poll_InitDefault(void) {
  if (CommonState_Get() == NULL) {
    CommonState_Set(NULL);
  }
  CommonState *cs = CommonState_Get();
  if (cs->slot[COMMONSTATE_POLL] == NULL) {
    cs->slot[COMMONSTATE_POLL] = Util_SafeCalloc(1, sizeof(PollDefaultState));
  }
  Poll_InitWithImpl(&pollDefaultImpl);
}

void Poll_ExitDefault(void) {
  Poll_Exit(); // runs PollDefaultDestroy
}

int Poll_RegisterDevice(PollerFunction f, void *clientData, int fd, Bool periodic) {
  return Poll_Register(POLL_CS_MAIN, periodic ? 7 : 6, f, clientData, POLL_DEVICE, fd);
}

Bool Poll_UnregisterDevice(PollerFunction f, void *clientData, Bool periodic) {
  return Poll_Unregister(POLL_CS_MAIN, periodic ? 7 : 6, f, clientData);
}

int PollDefaultInt_SlotCount(int c) {
  PollDefaultState *s = PollDefaultGetState();
  return s != NULL ? s->classes[c].count : 0;
}

int PollDefaultInt_SlotEvents(int c, int fd) {
  PollDefaultState *s = PollDefaultGetState();
  PollDefaultSlot *slot = s != NULL ? PollDefaultFindSlot(&s->classes[c], fd) : NULL;
  return slot != NULL ? slot->events : -1;
}
