// The stand-in's snapshot table: the commands host services forward into
// "rux/snapshot/cmd/##" of a running VM, and the "rux/chkptState" requests of
// a legacy VM.
#pragma once

#include <string>

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

// Starts serving on a context of its own on the stand-in's database and loop.
// log writes one line of the stand-in's log.
bool RuxStandinSnapshot_Start(VmdbDb *db, VmdbPoll *poll, const std::string &vmNode,
                              const std::string &cfgPath, void (*log)(const std::string &line));
void RuxStandinSnapshot_Stop(void);
// Message 38 of the automation channel, a snapshot of the running VM: its body
// (options, two bytes, the lengths of name and description at 6 and 10, then
// each string present with its NUL) names the snapshot, which is taken through
// the snapshot library on cfgPath and recorded as one of a running VM. The
// reply's error: 0, 10001 for a body that does not hold what it announces, 1
// when the take fails.
uint32 RuxStandinSnapshot_TakeRequest(const std::string &cfgPath, const uint8 *body, uint32 len,
                                      void (*log)(const std::string &line));
