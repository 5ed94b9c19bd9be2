// Threads of a program: each has a small id (0 to 63) and a name, may watch its
// parent, has an exit callback and priority control. Ids 0 to 3 are the
// program's fixed threads (the desktop program registers its main thread as 2,
// "vudo"); further fixed ids are reserved with VThread_Init, and
// VThread_CreateThread hands out the rest.
//
// The table is shared without a lock: a record is changed by the thread that owns
// it, or by its creator while the new thread waits to be registered.
#pragma once

#include <sys/types.h>

#include "lib/misc/basicTypes.h"

typedef int VThreadID;

#define VTHREAD_INVALID_ID ((VThreadID)-1)
#define VTHREAD_MAX_THREADS 64
#define VTHREAD_NAME_MAX 31
#define VTHREAD_FIRST_FREE_ID 4 // ids below are the program's fixed threads
#define VTHREAD_UI_ID 2         // the desktop program's main thread

typedef void (*VThreadStartFn)(void *arg);
typedef void (*VThreadExitFn)(int status);

// The calling thread's id; a thread that never registered reads as 0.
VThreadID VThread_CurrentId(void);
// The name in the calling thread's record; the log puts it in front of lines.
const char *VThread_CurrentName(void);

// Registers the calling thread under a fixed id (below VTHREAD_MAX_THREADS).
void VThread_InitThread(VThreadID id, const char *name);
// Resets the table above the fixed ids and reserves count more fixed ids after
// them. Only a thread without an id may call it.
void VThread_Init(int count);
// Starts fn(arg) on a new thread under id (or the first free id for
// VTHREAD_INVALID_ID) and name; the new thread runs the per-thread signal set-up
// first and ends through VThread_Exit(TRUE) when fn returns. With fn NULL only
// the record is made. The id, or VTHREAD_INVALID_ID with the reason appended to
// the pending messages.
VThreadID VThread_CreateThread(VThreadStartFn fn, void *arg, VThreadID id, const char *name);
// Waits for the thread to end (unless it is the caller) and frees its record.
void VThread_DestroyThread(VThreadID id);

// Sets the thread's nice value to the base priority plus offset. FALSE (errno
// kept) when the system refuses.
Bool VThread_SetPriority(VThreadID id, int offset);
// Adds the deltas to the three priority counters and applies the offset they
// call for; returns the first counter.
int VThread_AdjustPriority(VThreadID id, int delta0, int delta1, int delta2);

void VThread_SetParent(VThreadID id, VThreadID parent);
void VThread_SetWatched(VThreadID id, Bool watched);
// Installs the calling process's exit callback (once; NULL clears it).
void VThread_SetExitHook(VThreadExitFn fn);
// TRUE unless a watched parent or watched child of the caller has died.
Bool VThread_CheckWatched(void);
void VThread_ExitIfWatchedDied(void);
// Ends the calling thread: a thread started here ends alone, the main thread and
// threads the system did not start end the process (status 0 when clean, else 1).
NORETURN void VThread_Exit(Bool clean);

// Waits for the thread to end; FALSE when it did not end within the time limit.
Bool VThread_Join(VThreadID id);
void VThread_Wake(VThreadID id);
// Sends SIGTERM to the thread and joins it; FALSE when either fails.
Bool VThread_Kill(VThreadID id);

pid_t VThread_GetNativeId(VThreadID id);
void VThread_SetNativeId(VThreadID id);
