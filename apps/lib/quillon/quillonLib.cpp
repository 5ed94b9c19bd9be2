// The library's process-wide start state.
#include <atomic>

#include "apps/lib/quillon/quillonInt.h"

// Keeps one process-wide word of start flags in an atomic, so threads may set and read it without
// a lock.
static std::atomic<uint32> quillonInitFlags{0};

void QuillonLib_SetInitFlags(uint32 flags) {
  quillonInitFlags.store(flags);
}

uint32 QuillonLib_GetInitFlags(void) {
  return quillonInitFlags.load();
}

Bool QuillonLib_IsEmbedded(void) {
  return (quillonInitFlags.load() & QUILLON_INIT_EMBEDDED) != 0;
}
