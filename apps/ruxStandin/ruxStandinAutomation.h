// The stand-in's automation side: the run-directory entry of its configuration
// and the "testAutomation-fd" socket in a private folder it links to, where the
// automation library connects, hears the stand-in's pid and hands over one end
// of its message channel. See ruxStandinAutomation.cpp for the controls.
#pragma once

#include <string>

struct VmdbCtx;
struct VmdbPoll;

struct RuxStandinAutomationEnv {
  VmdbPoll *poll; // the stand-in's loop, which serves the sockets once it runs
  VmdbCtx *ctx;   // sets "execState" (pushed to the host over the VMDB pipe)
  std::string vmNode;
  std::string cfgPath;
  std::string logPath; // "" for no log
  bool *quit;          // set when the stand-in is to end (a power off or suspend)
  // Writes the suspend state (as a suspend through the host does), so that
  // the next process resumes; called for a suspend over the channel of a VM
  // that runs with a host (not with --automation-only). May be null.
  void (*writeSuspendState)(void);
};

// Reads the automation controls among the arguments before "-@" and, when
// asked for the automation side, makes the entry and listens, with the entry,
// socket and folder removed again at exit (or on SIGTERM). -1: the stand-in
// goes on, with or without its automation side; else the exit status: 5 when
// the automation side cannot be made; with --automation-only, 0 once it has
// served only its automation socket until a power off or suspend (or for two
// minutes).
int RuxStandinAutomation_Start(int argc, char **argv, const RuxStandinAutomationEnv &env);

// The path of the run-directory entry for cfgPath, in runDir when that is not
// "" (the tests' own run directory); false when it cannot be named.
bool RuxStandinAutomation_EntryPath(const std::string &runDir, const std::string &cfgPath,
                                    std::string *entryPath);
