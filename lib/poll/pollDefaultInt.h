// What the console poll loop's tests need of it: its clock and its poll(2)
// replaced, and a look at the descriptor table of a class.
#pragma once

#include <poll.h>

#include "lib/misc/basicTypes.h"

typedef VmTimeType (*PollDefaultClockFn)(void);
typedef int (*PollDefaultPollFn)(struct pollfd *fds, nfds_t count, int timeoutMs);

// NULL restores the system's monotonic microsecond timer.
void PollDefaultInt_SetClock(PollDefaultClockFn clock);
// NULL restores poll(2).
void PollDefaultInt_SetPollFunc(PollDefaultPollFn fn);

// Descriptors in the table of class c.
int PollDefaultInt_SlotCount(int c);
// The poll(2) events of fd in the table of class c; -1 when it has no slot.
int PollDefaultInt_SlotEvents(int c, int fd);
