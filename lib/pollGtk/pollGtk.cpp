// The poll loop on GTK. Registrations live in one list (newest first) guarded
// by a recursive mutex, so that other threads may register and remove while
// the GTK thread runs callbacks. A callback runs without the mutex held and
// the wrappers never touch an entry after calling out, so a callback may
// register, remove or free anything, itself included.
//
// Periodic timers run at most once a millisecond: GTK timeouts count whole
// milliseconds, and a shorter period would otherwise keep the loop spinning.
#include "lib/pollGtk/pollGtk.h"

#include <algorithm>
#include <gtk/gtk.h>

#include "lib/misc/panic.h"
#include "lib/sync/syncRecMutex.h"
#include "lib/user/commonState.h"
#include "lib/user/hostinfo.h"

struct PollGtkState {
  SyncRecMutex mutex;
  Bool haveMutex; // the mutex is used only when it could be created
  PollEntry *head;
};

static PollGtkState *PollGtkGetState(void) {
  CommonState *cs = CommonState_Get();
  return cs != NULL ? static_cast<PollGtkState *>(cs->slot[COMMONSTATE_POLL]) : NULL;
}

namespace {

class PollGtkLock {
 public:
  explicit PollGtkLock(PollGtkState *s) : s_(s) {
    if (s_->haveMutex) {
      SyncRecMutex_Lock(&s_->mutex);
    }
  }
  ~PollGtkLock() {
    if (s_->haveMutex) {
      SyncRecMutex_Unlock(&s_->mutex);
    }
  }
  PollGtkLock(const PollGtkLock &) = delete;
  PollGtkLock &operator=(const PollGtkLock &) = delete;

 private:
  PollGtkState *s_;
};

} // namespace

static void PollGtkUnlink(PollGtkState *s, PollEntry *e) {
  if (e->prev != NULL) {
    e->prev->next = e->next;
  } else {
    s->head = e->next;
  }
  if (e->next != NULL) {
    e->next->prev = e->prev;
  }
  e->next = e->prev = NULL;
}

// TRUE while the source being dispatched has not been removed meanwhile (its
// entry is then still allocated).
static Bool PollGtkSourceAlive(void) {
  GSource *source = g_main_current_source();
  return source == NULL || !g_source_is_destroyed(source);
}

// The GTK timeout handler of timers and every-turn entries; its result tells
// GTK whether the timeout repeats.
static gboolean PollGtkTimerWrapper(gpointer data) {
  PollGtkState *s = PollGtkGetState();
  if (s == NULL) {
    return FALSE;
  }
  PollEntry *e = static_cast<PollEntry *>(data);
  PollerFunction f;
  void *clientData;
  Bool keep = FALSE;
  {
    PollGtkLock lock(s);
    if (!PollGtkSourceAlive()) {
      return FALSE;
    }
    f = e->f;
    clientData = e->clientData;
    if (e->flags & POLL_FLAG_PERIODIC) {
      keep = !e->removed;
    } else if (!e->removed) {
      // Gone before the call: the callback may register itself again, and
      // unregistering it from inside finds nothing.
      PollGtkUnlink(s, e);
      free(e);
    }
  }
  f(clientData);
  return keep;
}

// The GTK input handler of descriptor entries.
static void PollGtkDeviceWrapper(gpointer data, gint, GdkInputCondition) {
  PollGtkState *s = PollGtkGetState();
  if (s == NULL) {
    return;
  }
  PollEntry *e = static_cast<PollEntry *>(data);
  PollerFunction f;
  void *clientData;
  {
    PollGtkLock lock(s);
    if (!PollGtkSourceAlive()) {
      return;
    }
    f = e->f;
    clientData = e->clientData;
    if (!(e->flags & POLL_FLAG_PERIODIC)) {
      gtk_input_remove(e->sourceId);
      if (!e->removed && e->refCount == 1) {
        PollGtkUnlink(s, e);
        free(e);
      }
    }
  }
  f(clientData);
}

static int PollGtkRegister(uint32 classSet, uint32 flags, PollerFunction f, void *clientData,
                           PollType type, int64 info) {
  PollGtkState *s = PollGtkGetState();
  ASSERT_BUG(-1, s != NULL);
  PollGtkLock lock(s);
  PollEntry *e = static_cast<PollEntry *>(Util_SafeCalloc(1, sizeof(PollEntry)));
  e->refCount = 1;
  e->next = s->head;
  if (s->head != NULL) {
    s->head->prev = e;
  }
  s->head = e;
  e->f = f;
  e->clientData = clientData;
  e->flags = flags;
  e->type = type;
  e->classSet = classSet;

  switch (type) {
  case POLL_REALTIME: {
    ASSERT_BUG(-1, info >= 0);
    Bool periodic = (flags & POLL_FLAG_PERIODIC) != 0;
    e->info = periodic ? info : 0;
    e->deadline = Hostinfo_SystemTimerUS() + info;
    ASSERT_BUG(-1, e->deadline > 0);
    guint32 ms = (guint32)std::min<int64>(info / 1000, G_MAXUINT32);
    if (periodic && ms == 0) {
      ms = 1;
    }
    e->sourceId = gtk_timeout_add(ms, PollGtkTimerWrapper, e);
    break;
  }
  case POLL_DEVICE: {
    int cond = 0;
    if (flags & POLL_FLAG_READ) {
      cond |= GDK_INPUT_READ;
    }
    if (flags & POLL_FLAG_WRITE) {
      cond |= GDK_INPUT_WRITE;
    }
    if (cond == 0) {
      cond = GDK_INPUT_READ;
    }
    cond |= GDK_INPUT_EXCEPTION;
    e->info = info;
    e->condition = (uint32)cond;
    e->sourceId = gtk_input_add_full((gint)info, (GdkInputCondition)cond, PollGtkDeviceWrapper,
                                     NULL, e, NULL);
    break;
  }
  case POLL_MAIN_LOOP:
    e->info = 0;
    e->sourceId = gtk_timeout_add(0, PollGtkTimerWrapper, e);
    break;
  default:
    NOT_IMPLEMENTED();
  }
  return 0;
}

static void PollGtkRemoveSource(const PollEntry *e) {
  switch (e->type) {
  case POLL_REALTIME:
  case POLL_MAIN_LOOP:
    gtk_timeout_remove(e->sourceId);
    break;
  case POLL_DEVICE:
    gtk_input_remove(e->sourceId);
    break;
  default:
    NOT_IMPLEMENTED();
  }
}

static Bool PollGtkUnregister(uint32 classSet, uint32 flags, PollerFunction f, void *clientData) {
  PollGtkState *s = PollGtkGetState();
  ASSERT_BUG(-1, s != NULL);
  PollGtkLock lock(s);
  for (PollEntry *e = s->head; e != NULL; e = e->next) {
    if (e->f == f && e->classSet == classSet && e->clientData == clientData && e->flags == flags) {
      PollGtkRemoveSource(e);
      PollGtkUnlink(s, e);
      free(e);
      return TRUE;
    }
  }
  return FALSE;
}

static void PollGtkLoopTimeout(Bool, Bool *, int, int) {
  NOT_IMPLEMENTED();
}

static void PollGtkRemoveAll(PollGtkState *s) {
  PollGtkLock lock(s);
  while (s->head != NULL) {
    PollEntry *e = s->head;
    PollGtkRemoveSource(e);
    PollGtkUnlink(s, e);
    free(e);
  }
}

static void PollGtkDestroy(void) {
  PollGtkState *s = PollGtkGetState();
  if (s == NULL) {
    return;
  }
  PollGtkRemoveAll(s);
  if (s->haveMutex) {
    SyncRecMutex_Destroy(&s->mutex);
  }
  CommonState_Get()->slot[COMMONSTATE_POLL] = NULL;
  free(s);
}

static const PollImpl pollGtkImpl = {
    NULL, PollGtkDestroy, PollGtkLoopTimeout, PollGtkRegister, PollGtkUnregister,
};

void Poll_InitGtk(void) {
  if (CommonState_Get() == NULL) {
    CommonState_Set(NULL);
  }
  CommonState *cs = CommonState_Get();
  if (cs->slot[COMMONSTATE_POLL] == NULL) {
    PollGtkState *s = static_cast<PollGtkState *>(Util_SafeCalloc(1, sizeof(PollGtkState)));
    s->haveMutex = SyncRecMutex_Init(&s->mutex, NULL);
    cs->slot[COMMONSTATE_POLL] = s;
  }
  Poll_InitWithImpl(&pollGtkImpl);
}

void Poll_ExitGtk(void) {
  PollGtkState *s = PollGtkGetState();
  if (s != NULL) {
    PollGtkRemoveAll(s);
  }
}

void Poll_DestroyGtk(void) {
  Poll_Exit(); // runs PollGtkDestroy
}
