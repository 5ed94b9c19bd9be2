// Acting for another user while testing files. The process keeps its own
// identity (it serves many users from threads that share it); instead the
// calling thread records whom it acts for, and Impersonate_Access judges file
// access for that user from the file's owner, group and mode. Begin and End pair
// up on one thread and do not nest.
#pragma once

#include "lib/misc/basicTypes.h"

// Starts acting for user on this thread. The second argument is reserved (NULL).
// FALSE when the user is unknown to the host, or the thread already acts for
// someone: then nothing may be granted on the user's behalf.
Bool Impersonate_Begin(const char *user, void *reserved);
// Ends it; FALSE when the thread was not acting for anyone.
Bool Impersonate_End(void);
// Whether the user this thread acts for could open path (R_OK, W_OK) or read its
// status (F_OK); outside Begin/End, whether the process itself can.
Bool Impersonate_Access(const char *path, int mode);
