// The process set-up of the fuzz harnesses, as the test main has it: messages
// never wait for standard input, warnings go to the (unopened) log only, and
// nothing reads the machine's own home folder: HOME names a place below a
// device, where no file can be read or made, even by root. A harness that
// needs a home (the preference layers) sets its own per input.
#include "fuzz/fuzzHooks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib/user/log.h"
#include "lib/user/msg.h"

// No file, not even a folder, can exist below a character device.
static const char fuzzHooksHome[] = "/dev/null/home";

void FuzzHooks_Install(void) {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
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
