// Diagnostic dumps of a database: the schema or the stored values as an
// indented tree, the mount table, stored tuples, change lists and the
// registered callbacks. Values of secret paths are masked. The plain forms write
// to standard output; the others to the given stream.
#pragma once

#include <cstdio>

#include "lib/vmdb/vmdb.h"

// The tree below path, between the banners of a schema dump (schema TRUE:
// templates stand for array elements) or of a value dump (elements shown, a
// ONEOF node followed into the alternative its value names).
void VmdbDumpSchema(VmdbCtx *ctx, const char *path, Bool schema);
void VmdbDumpSchemaTo(FILE *out, VmdbCtx *ctx, const char *path, Bool schema);
// "local -> 0xRECORD (connection path)" per mount.
void VmdbDumpMounts(FILE *out, VmdbDb *db);
// "path = value (version)" per stored tuple below path, " not set" for an unset
// one; with out NULL, "  SET(path, value)" and "UNSET(path, value)" warnings.
void VmdbDumpTuples(FILE *out, VmdbDb *db, const char *path);
// "GET|SET|UNSET|LOCAL_UNSET path -> value (version) (result)" per change.
void VmdbDumpChanges(FILE *out, VmdbDb *db, const VmdbChange *changes);
// Every context's registrations, and their number.
void VmdbDumpCallbacks(FILE *out, VmdbDb *db);
int32 VmdbCountCallbacks(VmdbDb *db);
