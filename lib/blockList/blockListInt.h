// For tests and fuzz harnesses of the block-list client: empty a protocol slot
// or drop a mapper back end that a test registered, and answer lunquery's runs
// without starting the program.
#pragma once

#include <string>
#include <vector>

#include "lib/blockList/blockList.h"

struct MapperBackend;

// Empties a slot that BlockList_RegisterProtocol filled; the built-in slots
// ("file", "slave", "brenn") cannot be emptied. FALSE when there is nothing to empty.
Bool BlockListInt_UnregisterProtocol(int slot);
// Drops a back end added with Mapper_RegisterBackend; FALSE when it is not there.
Bool BlockListInt_UnregisterMapper(const MapperBackend *backend);

// What a run of lunquery printed, given its argument list (without the program):
// FALSE when it could not be started. NULL restores running the program.
typedef Bool (*BlockListLunqueryRunner)(const std::vector<std::string> &args, std::string *output);
void BlockListInt_SetLunqueryRunner(BlockListLunqueryRunner runner);
