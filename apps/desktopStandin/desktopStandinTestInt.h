// The test places of the desktop stand-in: the run directory its tests moved
// (QORVEX_DESKTOP_STANDIN_RUN_DIR), for the library's connections and for the
// VM processes host services start.
#pragma once

#include <string>

#include "apps/lib/quillon/quillonHostInt.h"
#include "lib/connect/cnxInt.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace desktopStandin {

// Moves the run directory when the environment names one; the strings stay
// for the life of the process.
inline void UseTestPlaces() {
  static std::string runDir;
  static CnxPlaces places;
  const char *dir = getenv("QORVEX_DESKTOP_STANDIN_RUN_DIR");
  if (dir == nullptr || dir[0] == '\0') {
    return;
  }
  runDir = dir;
  places = *CnxInt_Places();
  places.runDir = runDir.c_str();
  CnxInt_SetPlaces(&places);
}

// The VM processes host services start make their entries there too.
inline void PassTestPlaces() {
  static std::string automationArg;
  const char *dir = getenv("QORVEX_DESKTOP_STANDIN_RUN_DIR");
  QuillonHost *host = QuillonHost_GetCurrent();
  automationArg = dir != nullptr && dir[0] != '\0' ? std::string("--automation-dir=") + dir
                                                   : std::string("--automation");
  const char *const args[] = {automationArg.c_str(), nullptr};
  if (host != nullptr && host->vmhs != nullptr) {
    VMHS_SetRuxExtraArgs(host->vmhs, args);
  }
}

} // namespace desktopStandin
