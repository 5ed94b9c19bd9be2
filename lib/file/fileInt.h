// Internals shared by the files of the file module.
#pragma once

#include <sys/stat.h>

#include "lib/file/fileIO.h"

// Copies src into a temporary file beside dstPath and renames it over dstPath
// (lib/file/fileReplace.h). With a model, the copy gets the model's owner (when
// this process may set it), mode and times; without one it keeps those of the
// file it replaces. Returns 0 or an errno value; dstPath is unchanged on failure.
int FileCopyIntoReplacement(FileIODescriptor src, const char *dstPath, const struct stat *model);
