// A flat dump of declared schemas, one line per node, so that what the builders
// build can be compared line by line with the schema tables they come from.
// The option names a set of builders; each is run at a place of its own in a
// database, and every node the set added is written out.
#pragma once

#include <cstdio>

#include "lib/vmdb/vmdb.h"

// Whether the option names a set ("--shared", "--vm", "--user", "--host",
// "--proj", "--full", "--reduced").
Bool VmdbSchemaDump_IsOption(const char *option);

// Declares the set that option names into db and returns the run's status;
// -6 for an option that names no set.
//   --vm: the VM tree (VmdbSchema_DeclVM) at "/" with the word 1, as host
//   services declare it; -1 when the builder did not leave the path, the depth
//   and the entry word as it found them.
//   --user, --host: the user tree (VmdbSchema_DeclUser) or the host tree root
//   (VmdbSchema_DeclHost) in the same way; --proj: the projects
//   (VmdbSchema_DeclProj) and then the hot-fixes (VmdbSchema_DeclHotfix).
//   --full, --reduced: the top-level run of host services
//   (VmdbSchema_RunTopLevel), without and with the reduced-start flag.
//   --shared: every other builder on its own (the shared sub-schemas, the
//   creation arguments, the VM tree and its parts, the host's subtrees, the
//   network state, the host settings and creation commands, the preferences
//   and hints, the project value and its parts, the policies and their value
//   sources, the package record, the hot-fix value and metadata), each run
//   with the entry word F
//   = 1 and 7 at "/B/F/" (NODE, F) below "/B/" (NODE, 1), B the builder's full
//   name, followed by a node "probe" at "/B/F/" with the word the builder left
//   there. The request queue finds a sample state value at "/B/F/val/" first:
//   "val" (NODE, F), "val/n" (INT, "0", F) and "val/key" (STR, 0).
VmdbResult VmdbSchemaDump_Declare(VmdbDb *db, const char *option);

// Writes one line per schema node except "/" and the database's own "/db/" and
// "/rmtDb/" trees, in byte order of the path, with seven tab-separated fields:
// the path; the type (NODE, STR, INT, BOOL, ENUM, XREF, ONEOF, BIN, or ALIAS
// for a node declared as an alias, whose copies show their own types); the
// flags in decimal; the default as declared (empty for none); the ENUM words,
// comma-separated, in order; the XREF target, absolute; the path an alias copy
// reads through to. Paths end in "/". Returns the number of lines, or -1 when
// writing failed.
int32 VmdbSchemaDump_Write(VmdbDb *db, FILE *out);
