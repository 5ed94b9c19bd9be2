// Readers and writers on files, and three path helpers. Every failure of the
// system raises ulm::IO::IOException with the system's own text for the error;
// nothing is logged here. Every descriptor is opened close-on-exec.
//
// The descriptor readers and writers do not close their descriptor when they
// are deleted: the owner calls Close first. Close releases the descriptor once;
// a second Close raises (the system's text for a bad descriptor).
//
// A file that is rewritten whole (an object file, a store) is written through
// OpenReplacingWriter, never OpenFileWriter: until its Close succeeds the old
// file stays as it was.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace IO {

// The path separator "/".
extern const StringLib::String SEPARATOR;

// Reads the file. A read that reaches its end returns -1; an interrupted read
// raises like any failed one.
Reader *OpenFileReader(const char *path);
// Creates the file (mode 0666 less the umask) or empties it, and writes it from
// the start; writes land as they are made (for logs).
Writer *OpenFileWriter(const char *path);
// Creates the file (mode 0666 less the umask) or keeps it; every write lands
// at its end.
Writer *OpenFileAppender(const char *path);
// Writes a new version of the file: the bytes go to a temporary file beside
// it; Close syncs it and renames it over path (a symbolic link's target is
// replaced). An existing file keeps its permission bits, a new one gets mode
// less the umask. Deleting the writer without a successful Close removes the
// temporary file and leaves path as it was.
Writer *OpenReplacingWriter(const char *path, int mode = 0666);

// The size in bytes (stat, links followed).
int64 GetFileSize(const char *path);
// A new array of 4096 bytes (delete[]) with the absolute path, every link, "."
// and ".." resolved; a path that cannot be resolved raises.
char *GetCanonicalPath(const char *path);
// out becomes directory + "/" + name (owned); nothing is added or removed when
// directory already ends in "/".
void JoinPath(const StringLib::String &directory, const StringLib::String &name,
              StringLib::String &out);

} // namespace IO
} // namespace ulm
