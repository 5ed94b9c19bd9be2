// The stand-in's "rux-vmdb" service: its own database published to whoever
// connects to the "rux-vmdb" socket beside "testAutomation-fd" (the folder its
// run-directory entry links to), as a running VM serves the host services that
// attach to it through the authentication daemon. See ruxStandinVmdb.cpp for
// the controls.
#pragma once

#include <string>

#include "lib/vmdb/vmdb.h"

// Reads the controls among the arguments before "-@" and, when asked for the
// service, listens (the automation side must have made the entry first). The
// service runs on the stand-in's loop, its socket removed at exit (or on
// SIGTERM). FALSE when the service was asked for and cannot be made. log writes
// one line of the stand-in's log.
bool RuxStandinVmdb_Start(int argc, char **argv, VmdbDb *db, VmdbPoll *poll,
                          const std::string &vmNode, const std::string &cfgPath,
                          void (*log)(const std::string &line));
// TRUE with --without-host: no host on the pipe; the VM runs on its own.
bool RuxStandinVmdb_WithoutHost(void);
void RuxStandinVmdb_Stop(void);
