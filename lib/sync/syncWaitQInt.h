// Internals of the wait queues that their tests reach.
#pragma once

#include "lib/sync/syncWaitQ.h"

// Called, when set, by SyncWaitQ_Add after the waiter has its descriptor and
// before it checks the generation again: a test wakes the queue here to take the
// path of a waiter that raced with a wake-up.
extern void (*syncWaitQJoinHook)(SyncWaitQ *q);
