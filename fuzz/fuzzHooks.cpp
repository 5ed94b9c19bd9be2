// The process set-up of the fuzz harnesses, as the test main has it: the
// libraries' hooks point where a program points them (the panic entry, the log,
// the preference layers), messages never wait for standard input, warnings go
// to the (unopened) log only, and
// nothing reads the machine's own home folder: HOME names a place below a
// device, where no file can be read or made, even by root. A harness that
// needs a home (the preference layers) sets its own per input.
#include "fuzz/fuzzHooks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib/file/pathUtil.h"
#include "lib/ipc/ipc.h"
#include "lib/misc/miscLog.h"
#include "lib/misc/panic.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/thread/vthread.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"

// No file, not even a folder, can exist below a character device.
static const char fuzzHooksHome[] = "/dev/null/home";

void FuzzHooks_Install(void) {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  Panic_SetEntry(Panic_Report);
  MiscLog_SetFunc(Log_VWrite);
  static const LogHooks logHooks = {VThread_CurrentName, Util_GetSafeTmpDir, IPC_FindThread};
  Log_SetHooks(&logHooks);
  Preference_SetStore(Preference_LayerStore());
  Msg_SetInteractive(FALSE);
  Warning_SetLogOnly(TRUE);
  setenv("HOME", fuzzHooksHome, 1);
  setenv("USER", "fuzz", 1);
  // The process's local time and language must not change what a run does.
  setenv("TZ", "UTC", 1);
  setenv("LC_ALL", "C", 1);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  FuzzHooks_Install();
  return 0;
}
