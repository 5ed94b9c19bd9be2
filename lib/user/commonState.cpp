// The per-process block of module-state slots. The block is never freed: a
// library that adopted it may still hold it while the program exits.
#include <atomic>

#include "lib/misc/panic.h"
#include "lib/user/commonState.h"

static std::atomic<CommonState *> commonState{nullptr};

CommonState *CommonState_Alloc(void) {
  return static_cast<CommonState *>(Util_SafeCalloc(1, sizeof(CommonState)));
}

void CommonState_Set(CommonState *state) {
  commonState.store(state != NULL ? state : CommonState_Alloc());
}

CommonState *CommonState_Get(void) {
  return commonState.load();
}
