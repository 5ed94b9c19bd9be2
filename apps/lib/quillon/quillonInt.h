// The library's process-wide start state that every module of it reads: the
// init flags. The library's start stores them before any handle exists and its
// exit clears them; a test that drives the modules without a start sets them
// itself. Until they are set the library runs standalone: queued operations
// start on the worker threads' poll loop, and completions and event callbacks
// run there too.
#pragma once

#include "lib/misc/basicTypes.h"

// Bits of the init flags.
enum {
  QUILLON_INIT_EMBEDDED = 1,         // the caller's loop; no worker threads
  QUILLON_INIT_NO_HOST_SERVICES = 2, // the caller's process runs them already
  QUILLON_INIT_ALLOC_PREFERENCES = 4,
};

void QuillonLib_SetInitFlags(uint32 flags);
uint32 QuillonLib_GetInitFlags(void);
// Embedded: callbacks run at once in the calling thread (the synchronous mode).
Bool QuillonLib_IsEmbedded(void);
