// Inside the file commands: the name filter of ls, for its tests and its fuzz
// harness.
#pragma once

#include <regex.h>

#include <string>

#include "lib/vmdb/vmdb.h"

// Compiles an ls filter into *re (regfree it): "*" stands for any run of
// bytes, every other byte for itself, and the whole name must match. -1 with
// the message in *text when the expression cannot be compiled.
VmdbResult VMHSUtilFileCompileFilter(const std::string &filter, regex_t *re, std::string *text);
