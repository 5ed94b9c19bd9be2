// The IPC peer lookup in its least form: this process has no IPC state yet.
#include "lib/ipc/ipc.h"

IPCThread *IPC_FindThread(uint32) {
  return NULL;
}
