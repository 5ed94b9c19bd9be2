// The per-process block of module-state slots. A library that is loaded by a
// program adopts the program's block (CommonState_Set) so both share one state.
#pragma once

#include "lib/misc/basicTypes.h"

enum {
  COMMONSTATE_POLL = 0,
  COMMONSTATE_IPC_1 = 1,
  COMMONSTATE_IPC_2 = 2,
  COMMONSTATE_MSG = 3,
  COMMONSTATE_IPC_4 = 4,
  COMMONSTATE_IPC_5 = 5,
  COMMONSTATE_PREFERENCE = 6,
  COMMONSTATE_SLOTS = 10,
};

struct CommonState {
  void *slot[COMMONSTATE_SLOTS];
};

CommonState *CommonState_Alloc(void);
// NULL allocates a new block; otherwise the given block becomes the process's.
void CommonState_Set(CommonState *state);
// The process's block, or NULL while none has been set.
CommonState *CommonState_Get(void);
