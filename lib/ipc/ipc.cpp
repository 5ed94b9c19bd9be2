// IPC peers of this process. A process has none until it declares itself a
// peer when the IPC layer starts; until then every lookup answers none.
#include "lib/ipc/ipc.h"

IPCThread *IPC_FindThread(uint32) {
  return NULL;
}
