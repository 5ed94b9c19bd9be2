// The query command module: answers the "query" command of a database at
// "/db/info/cmd/##/op/query/". A client names an array ("in/searchPath"), an
// optional condition ("in/filter") and paths relative to each element
// ("in/tuplePath/#"); the module writes one "out/match/#" per matching element
// ("#1", "#2" ... in lower-case hex) with its "path" and, at the ids of the
// tuple paths, "tupleValue/#" with the values read there. A peer's query runs
// for the user of the peer's connection and reads nothing a peer may not read;
// the command ends "done" or "error" with "errCode", and a peer's slot is then
// removed from this database only, the peer keeping its copy.
//
// One module serves a database ("/db/info/cmdEnabled" says whether one does);
// it runs inline on the poll loop it is given, one change list at a time.
#pragma once

#include "lib/vmdb/vmdb.h"

struct VmdbCmdMod;

// Starts the module on the database of ctx (its own context is a clone of ctx
// with ctx's user) with callbacks on poll. On success *mod is the handle and
// the result that of the commit that set "cmdEnabled" (0 or more); otherwise
// nothing is kept: -5 when the database has a module already, or the failing
// step's code.
VmdbResult VmdbCmdMod_Init(VmdbCtx *ctx, VmdbPoll *poll, VmdbCmdMod **mod);
// Stops the module: sets "cmdEnabled" back to 0, so that a module may start on
// the database again, and frees the context and the handle. NULL does nothing.
void VmdbCmdMod_Exit(VmdbCmdMod *mod);

// The module's callback for changes of "/db/info/cmd/##/op/": answers every
// command whose operation was set. cbData is the handle; cbId is not used.
void VmdbCmdModDispatch(void *cbData, void *cbId, VmdbChange *changes);
// Runs the query of the command slot (absolute path) inside the caller's open
// transaction on the module's context: 1 when every match was written, else a
// negative code (the caller drops what was written).
VmdbResult VmdbCmdModQuery(VmdbCmdMod *mod, const char *slot);
