// The poll interface through which the database is called back: VMDB never runs
// a loop of its own. Contexts, connections and the work-queue pool ask a poll
// object to call them when a descriptor becomes readable or writable. The
// desktop program's object rides on the GTK main loop (lib/pollGtk); a console
// tool or a test supplies its own table with the same slots.
//
// The table is a struct of operations followed by a reference count and the
// registration list; callers test the timer slots before use and never call an
// empty slot. Data words are pointer-sized (docs/64bit.md rule 1).
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdbResult.h"

enum {
  VMDB_POLL_READ = 1,
  VMDB_POLL_WRITE = 2,
};

typedef void (*VmdbPollCallback)(UPtr data);

struct VmdbPoll {
  VmdbPoll *(*addRef)(VmdbPoll *poll);
  VmdbPoll *(*release)(VmdbPoll *poll);
  // 0 or VMDB_E_NO_MEMORY.
  VmdbResult (*addCallback)(VmdbPoll *poll, int condition, VmdbPollCallback cb, UPtr data, int fd);
  // Removes the newest registration with all three equal; nothing when none.
  void (*removeCallback)(VmdbPoll *poll, int condition, VmdbPollCallback cb, UPtr data);
  // Optional (may be NULL): periodic timers, the period in microseconds.
  VmdbResult (*addPeriodic)(VmdbPoll *poll, VmdbPollCallback cb, UPtr data, uint32 periodUs);
  void (*removePeriodic)(VmdbPoll *poll, VmdbPollCallback cb, UPtr data);
  int32 refCount;
  void *registrations; // owned by the implementation
};
