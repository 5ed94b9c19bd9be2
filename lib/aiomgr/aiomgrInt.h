// Back ends beyond the built-in ones, for tests: a test that needs a device this
// machine lacks (an optical drive, a tape) registers a back end of its own that
// models it, and opens handles on it by name like any other.
#pragma once

#include "lib/aiomgr/aiomgr.h"

// Adds backend to the registry that AIOMgr_Init made, in front of the built-in
// ones, so that a name it shares with one of them finds it first. The table stays
// the caller's and must outlive the registration. FALSE when the back end's init
// refuses, or the table is registered already.
Bool AIOMgrInt_RegisterBackend(const AIOMgrBackend *backend);

// Runs the back end's exit and drops its registration (AIOMgr_Exit does both for
// whatever is still registered). Handles still open on it must be closed first.
// FALSE when the table is not registered.
Bool AIOMgrInt_UnregisterBackend(const AIOMgrBackend *backend);
