// Waiting with a time limit: on a descriptor, on a child process, or until a
// deadline. Every wait of the system on a peer, a descriptor or a process goes
// through here, so none can block its caller (the main loop above all) for ever
// by accident. Time limits are milliseconds; a negative limit waits without one
// and is meant for callers that have their own way out.
#pragma once

#include <sys/types.h>

#include "lib/misc/basicTypes.h"

// The monotonic clock in milliseconds, for deadlines.
int64 WaitUntil_NowMs(void);
// Milliseconds left until deadlineMs (0 once it has passed).
int WaitUntil_RemainingMs(int64 deadlineMs);

// Waits until fd shows one of events (poll(2) bits), repeating interrupted polls.
// 1: ready, *revents (may be NULL) says what poll reported (POLLERR, POLLHUP and
// POLLNVAL included); 0: the time limit passed; -1: poll failed, errno set.
int WaitUntil_Fd(int fd, short events, int timeoutMs, short *revents);

// Waits until the child process pid ends, and reaps it. 1: it ended, *status
// (may be NULL) has its wait status; 0: the time limit passed and it still runs;
// -1: it is not a child of this process (or another error), errno set.
int WaitUntil_Process(pid_t pid, int timeoutMs, int *status);
