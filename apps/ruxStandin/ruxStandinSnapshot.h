// The stand-in's snapshot table: the commands host services forward into
// "rux/snapshot/cmd/##" of a running VM, and the "rux/chkptState" requests of
// a legacy VM.
#pragma once

#include <string>

#include "lib/vmdb/vmdb.h"

// Starts serving on a context of its own on the stand-in's database and loop.
// log writes one line of the stand-in's log.
bool RuxStandinSnapshot_Start(VmdbDb *db, VmdbPoll *poll, const std::string &vmNode,
                              const std::string &cfgPath, void (*log)(const std::string &line));
void RuxStandinSnapshot_Stop(void);
