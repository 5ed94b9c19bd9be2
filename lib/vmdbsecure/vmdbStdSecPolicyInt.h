// Internals of the standard policy shared with its file reader and writer.
#pragma once

#include <string>
#include <vector>

#include "lib/vmdb/vmdb.h"

// The absolute paths of parent's children, array templates included.
VmdbResult VmdbStdSecChildren(VmdbCtx *ctx, const std::string &parent,
                              std::vector<std::string> *children);
// A value as text ("" for none); *present tells none from empty (may be NULL).
VmdbResult VmdbStdSecRead(VmdbCtx *ctx, const std::string &path, std::string *value, bool *present);
