// The poll interface (lib/user/poll.h) on poll(2), for the programs that run no
// GTK loop. Whoever owns a thread turns the loop, one class at a time:
// Poll_Loop (FALSE, ...) runs exactly one turn, which is what a caller that
// waits for a peer needs. Classes select what runs: a turn of class c fires only
// the entries whose class set holds bit c.
//
// The state has no lock: every call of the interface comes from one thread at a
// time (callbacks run inside a turn, so they may register and remove freely).
// A class table holds at most 64 descriptors.
#pragma once

#include "lib/user/poll.h"

#define POLL_DEFAULT_CLASSES 5    // classes 0 to 4
#define POLL_DEFAULT_MAX_SLOTS 64 // descriptors per class
#define POLL_DEFAULT_TABLE_FULL 3 // Poll_Register: a class table is full

// Creates the loop's state and installs it as the program's poll loop.
void Poll_InitDefault(void);
// Frees every entry and the state, and uninstalls the loop.
void Poll_ExitDefault(void);

// A read callback on fd in the main class.
int Poll_RegisterDevice(PollerFunction f, void *clientData, int fd, Bool periodic);
Bool Poll_UnregisterDevice(PollerFunction f, void *clientData, Bool periodic);
