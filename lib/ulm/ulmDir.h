// Listing directories, and renaming and removing files with the library's I/O
// exception. A directory reader gives each entry's name, its full path (the
// directory path as given, "/", the name) and whether it is a directory (links
// followed), in the order the system returns them, "." and ".." included.
// Entries that cannot be examined (removed meanwhile, a dangling link, no
// permission) are skipped after an info entry in the library's log.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace IO {

struct DirEntry {
  StringLib::String name;
  StringLib::String path;
  Bool isDirectory = FALSE;
};

class DirReader {
 public:
  virtual ~DirReader() = default;
  // The directory's modification time when it was opened, in milliseconds
  // since 1970.
  virtual int64 GetModifiedTime() = 0;
  // Fills entry with the next entry; FALSE when none is left.
  virtual Bool NextEntry(DirEntry &entry) = 0;
};

// A reader of the directory at path, or null when it cannot be examined or
// opened (nothing is logged). The caller deletes it.
DirReader *OpenDirectory(const StringLib::String &path);
// rename(2) and remove(3): IOException with the system's text on a failure.
void RenameFile(const char *oldPath, const char *newPath);
void RemoveFile(const char *path);

} // namespace IO
} // namespace ulm
