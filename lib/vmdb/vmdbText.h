// Reads of the database for C++ callers: a value as a string, and the paths of
// an array's elements.
#pragma once

#include <string>
#include <vector>

#include "lib/vmdb/vmdb.h"

// The value at path as text; empty when it is unset or cannot be read. A value
// that only the schema's default gives counts as a value.
std::string VmdbText_Get(VmdbCtx *ctx, const std::string &path);
// The absolute paths of the elements of the array node at array (its path
// with the final "/"), in the database's order; the element template "#" is
// not an element.
std::vector<std::string> VmdbText_Elements(VmdbCtx *ctx, const std::string &array);
