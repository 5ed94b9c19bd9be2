// IPC peers of this process.
#pragma once

#include "lib/misc/basicTypes.h"

struct IPCThread;

// The peer record whose type mask holds all the given bits, or NULL.
IPCThread *IPC_FindThread(uint32 typeBits);
