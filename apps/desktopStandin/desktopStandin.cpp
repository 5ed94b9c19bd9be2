// qorvex-desktop-standin: the desktop program as a power-on in launch mode 1
// sees it. Started as "qorvex -q -x <file>", it starts the automation library,
// opens the VM of that configuration file registered with host services,
// powers it on through host services' "powerOn" command (host services start
// the VM process) and ends once the VM is powered off. A team file (".vmtm")
// is opened as a team and powered on in launch mode 0, group by group, and
// the program ends once every member is powered off. Every wait has a limit.
//
// Exit status: 0 once the VM (every member) powered off; 2 for a wrong
// command line; 3 when the library does not start; 4 when the open fails; 5
// when the power-on fails; 6 when the VM still runs at the end of the limit.
//
// QORVEX_DESKTOP_STANDIN_LOG names a file that receives one line per step.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps/desktopStandin/desktopStandinTestInt.h"
#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTeam.h"
#include "apps/lib/quillon/quillonTeamPower.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMPower.h"
#include "lib/misc/waitUntil.h"

namespace {

#define DESKTOP_STANDIN_STEP_MS 60000
#define DESKTOP_STANDIN_RUN_MS 120000
#define DESKTOP_STANDIN_POWER_STATE 60029
#define DESKTOP_STANDIN_POWERED_OFF 0x2
#define DESKTOP_STANDIN_POWERED_ON 0x8
#define DESKTOP_STANDIN_SUSPENDED 0x20

void StandinLog(const std::string &line) {
  const char *path = getenv("QORVEX_DESKTOP_STANDIN_LOG");
  FILE *f = path != nullptr ? fopen(path, "a") : nullptr;
  if (f != nullptr) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

// The job's error once it completed within the limit; -1 otherwise.
QuillonErrorCode StandinAwait(QuillonHandle job) {
  int64 deadline = WaitUntil_NowMs() + DESKTOP_STANDIN_STEP_MS;
  int fd = QuillonJob_GetWakeupFd(job);
  Bool complete = FALSE;
  while (QuillonJob_IsComplete(job, &complete) == QUILLON_OK && !complete) {
    if (WaitUntil_RemainingMs(deadline) <= 0) {
      return -1;
    }
    WaitUntil_Fd(fd, POLLIN, WaitUntil_RemainingMs(deadline), nullptr);
  }
  return QuillonJob_GetError(job);
}

uint32 StandinPower(QuillonHandle vm) {
  int32 power = 0;
  QuillonHandle_GetProperties(vm, DESKTOP_STANDIN_POWER_STATE, &power, 0);
  return (uint32)power;
}

// Whether every member of the team is powered off.
bool StandinTeamOff(QuillonHandle team) {
  int32 count = 0;
  QuillonVMTeam_GetNumVMs(team, &count);
  for (int32 i = 0; i < count; i++) {
    QuillonHandle vm = 0;
    bool off = QuillonVMTeam_GetVM(team, i, &vm) != QUILLON_OK || vm == 0 ||
               (StandinPower(vm) & DESKTOP_STANDIN_POWERED_OFF);
    Quillon_ReleaseHandle(vm);
    if (!off) {
      return false;
    }
  }
  return true;
}

// A team file: the team opened, powered on in launch mode 0, and watched
// until every member is off.
int StandinRunTeam(QuillonHandle host, const char *teamPath) {
  QuillonHandle team = 0;
  QuillonErrorCode err = QuillonVMTeam_Open(host, teamPath, QUILLON_VMTEAMOPEN_WAIT, &team);
  StandinLog("openTeam " + std::to_string(err));
  if (err != QUILLON_OK) {
    return 4;
  }
  QuillonHandle job = 0;
  QuillonJob_Create(&job);
  QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_VMDB, job);
  err = StandinAwait(job);
  // The job's error is its first result's: look at each member's.
  int32 results = 0;
  QuillonJob_GetNumResults(job, &results);
  for (int32 i = 0; err == QUILLON_OK && i < results; i++) {
    QuillonJob_SelectResult(job, i);
    err = QuillonJob_GetError(job);
  }
  StandinLog("powerOnTeam " + std::to_string(err));
  Quillon_ReleaseHandle(job);
  int status = 5;
  if (err == QUILLON_OK) {
    int64 deadline = WaitUntil_NowMs() + DESKTOP_STANDIN_RUN_MS;
    while (!StandinTeamOff(team) && WaitUntil_RemainingMs(deadline) > 0) {
      poll(nullptr, 0, 100);
    }
    status = StandinTeamOff(team) ? 0 : 6;
    StandinLog(status == 0 ? "poweredOff" : "still running");
  }
  Quillon_ReleaseHandle(team);
  return status;
}

bool StandinIsTeamFile(const char *path) {
  size_t n = strlen(path);
  return n > 5 && strcasecmp(path + n - 5, ".vmtm") == 0;
}

int StandinRun(const char *cfgPath) {
  desktopStandin::UseTestPlaces();
  QuillonHandle host = 0;
  if (Quillon_Init(0, &host) != QUILLON_OK) {
    StandinLog("the library did not start");
    return 3;
  }
  desktopStandin::PassTestPlaces();
  if (StandinIsTeamFile(cfgPath)) {
    int teamStatus = StandinRunTeam(host, cfgPath);
    Quillon_Exit(host);
    return teamStatus;
  }
  int status = 0;
  QuillonHandle job = 0;
  QuillonHandle vm = 0;
  QuillonJob_Create(&job);
  QuillonVM_Open(host, nullptr, cfgPath, 0, nullptr, job);
  QuillonErrorCode err = StandinAwait(job);
  if (err == QUILLON_OK) {
    QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_HANDLE, &vm, 0);
  }
  StandinLog("open " + std::to_string(err));
  Quillon_ReleaseHandle(job);
  job = 0;
  if (err != QUILLON_OK || vm == 0) {
    status = 4;
  } else {
    QuillonJob_Create(&job);
    QuillonVM_PowerOn(vm, 0, nullptr, QUILLON_LAUNCH_VMDB, nullptr, job);
    err = StandinAwait(job);
    StandinLog("powerOn " + std::to_string(err));
    Quillon_ReleaseHandle(job);
    if (err != QUILLON_OK) {
      status = 5;
    } else {
      // The VM runs until it is powered off or suspended; its state is
      // looked at now and then, for at most the limit.
      const uint32 ended = DESKTOP_STANDIN_POWERED_OFF | DESKTOP_STANDIN_SUSPENDED;
      int64 deadline = WaitUntil_NowMs() + DESKTOP_STANDIN_RUN_MS;
      while (!(StandinPower(vm) & ended) && WaitUntil_RemainingMs(deadline) > 0) {
        poll(nullptr, 0, 100);
      }
      uint32 power = StandinPower(vm);
      status = (power & ended) ? 0 : 6;
      StandinLog(status != 0                                ? "still running"
                 : (power & DESKTOP_STANDIN_SUSPENDED) != 0 ? "suspended"
                                                            : "poweredOff");
    }
  }
  Quillon_ReleaseHandle(vm);
  Quillon_Exit(host);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  // "-q" and "-x" in any order before the file, which comes last.
  bool quit = false;
  bool powerOn = false;
  for (int i = 1; i + 1 < argc; i++) {
    quit = quit || strcmp(argv[i], "-q") == 0;
    powerOn = powerOn || strcmp(argv[i], "-x") == 0;
  }
  if (argc < 2 || !quit || !powerOn || argv[argc - 1][0] == '-') {
    fprintf(stderr, "usage: %s -q -x <configuration file>\n", argv[0]);
    return 2;
  }
  StandinLog(std::string("start ") + argv[argc - 1]);
  return StandinRun(argv[argc - 1]);
}
