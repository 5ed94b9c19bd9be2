// main() of every test binary above the base libraries: GoogleTest's, with the
// process set-up that a program of ours makes at start-up. The libraries' hooks
// point where a program points them (the panic entry, the log and its thread
// names, the preference layers); death tests fork a fresh process image (safe
// with threads), and messages never wait for standard input.
#include <gtest/gtest.h>

#include "lib/file/pathUtil.h"
#include "lib/ipc/ipc.h"
#include "lib/misc/miscLog.h"
#include "lib/misc/panic.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/thread/vthread.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  Panic_SetEntry(Panic_Report);
  MiscLog_SetFunc(Log_VWrite);
  LogHooks logHooks = {VThread_CurrentName, Util_GetSafeTmpDir, IPC_FindThread};
  Log_SetHooks(&logHooks);
  Preference_SetStore(Preference_LayerStore());
  Msg_SetInteractive(FALSE);
  return RUN_ALL_TESTS();
}
