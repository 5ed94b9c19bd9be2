// Path utilities built on the file layer: derived file names, checked
// directories, the process's private temporary directory and temporary files.
// Strings handed back are the caller's to free.
#pragma once

#include "lib/misc/basicTypes.h"

// A name derived from source: name (absolute, or in source's directory) with
// extension, or source's base name with its extension replaced; NULL on misuse.
char *Util_DeriveFileName(const char *source, const char *name, const char *ext);
// Expands path, creates the directory with mode when missing, and checks that it
// is a directory this process may read, write and search.
Bool Util_EnsureDirectory(const char *path, int mode);
// New string naming the process's private temporary directory (mode 0700, owned
// by the effective user), or NULL. The first success is kept for the process.
char *Util_GetSafeTmpDir(Bool useConf);
// A new temporary file: beside tag when it is a full path (named after its base
// name), else in the private temporary directory named after tag ("qorvex" for
// NULL). Its open descriptor and *path, or -1.
int Util_MakeSafeTemp(const char *tag, char **path);
