// Wait queues: a waiter gets a descriptor that becomes readable when the queue is
// woken, so waiting fits poll loops as well as blocking code. An anonymous queue
// (a pipe) serves the threads of one process; a named queue (one FIFO per
// generation, "<path>.<generation in hex>") serves every process that knows the
// path. A queue may live in shared memory: all its fields are changed atomically.
//
// Layout: 64-bit words (generation, pipe pair) are naturally aligned and the
// structure keeps its natural x86-64 size, 288 bytes (docs/64bit.md rule 4).
//
// Named queues live in a directory that belongs to the user and is closed to
// everyone else (mode 0700); SyncWaitQ_Init refuses any other directory, and a
// FIFO is used only when it is a FIFO of the user's own with mode 0600 or less.
#pragma once

#include "lib/misc/basicTypes.h"

// Room for the path, its NUL included.
#define SYNCWAITQ_PATH_SIZE 256

struct SyncWaitQ {
  uint8 initialized;
  uint64 generation;              // compare-and-swap only
  uint32 waiters;                 // set by every joining waiter, cleared by a wake-up
  char path[SYNCWAITQ_PATH_SIZE]; // empty for an anonymous queue
  uint64 pipe;                    // anonymous queue: read end (low 32 bits), write end (high)
};

static_assert(sizeof(SyncWaitQ) == 288, "the wait queue's shared layout");

// path NULL or "" makes an anonymous queue. FALSE when the pipe cannot be made,
// the path is too long, or its directory is not the user's own with mode 0700.
Bool SyncWaitQ_Init(SyncWaitQ *q, const char *path);
void SyncWaitQ_Destroy(SyncWaitQ *q);
// A descriptor that becomes readable once the current generation is woken, or -1.
// The caller gives it back with SyncWaitQ_Remove.
int SyncWaitQ_Add(SyncWaitQ *q);
Bool SyncWaitQ_Remove(SyncWaitQ *q, int fd);
Bool SyncWaitQ_WakeUp(SyncWaitQ *q);
// The current generation (read atomically).
uint64 SyncWaitQ_Generation(const SyncWaitQ *q);
