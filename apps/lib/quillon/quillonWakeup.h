// A wake-up pipe: one byte in a non-blocking pipe tells a sleeping thread or a
// poll loop that something changed. However often it is signalled between two
// drains, one byte is written, and a waiter never misses the last signal: the
// signalled word changes only by atomic exchange.
#pragma once

#include <atomic>

#include "lib/misc/basicTypes.h"

struct QuillonWakeup {
  Bool open;
  std::atomic<int32> signalled;
  int readFd;
  int writeFd;
};

// FALSE when the pipe cannot be made.
Bool QuillonWakeup_Open(QuillonWakeup *w);
void QuillonWakeup_Close(QuillonWakeup *w); // a closed one is fine
void QuillonWakeup_Signal(QuillonWakeup *w);
// Reads the byte; TRUE when the pipe was signalled.
Bool QuillonWakeup_Drain(QuillonWakeup *w);
// Sleeps until a signal arrives (no time limit: the caller waits for work it
// started itself) and drains it.
void QuillonWakeup_Wait(QuillonWakeup *w);
