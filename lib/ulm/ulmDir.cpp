// The directory reader over opendir and readdir.
#include "lib/ulm/ulmDir.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

#include "lib/string/str.h"
#include "lib/ulm/ulmLog.h"

namespace ulm {
namespace IO {

using StringLib::String;

namespace {

// Owns the open stream and closes it when deleted. Copying is ruled out because two readers would
// close the same stream twice.
class DirReaderImpl : public DirReader {
 public:
  DirReaderImpl(DIR *stream, const String &path, int64 modified)
      : stream(stream), path(StringLib::COPY, path), modified(modified) {}
  DirReaderImpl(const DirReaderImpl &) = delete;
  DirReaderImpl &operator=(const DirReaderImpl &) = delete;
  ~DirReaderImpl() override {
    if (stream != nullptr) {
      closedir(stream);
    }
  }
  int64 GetModifiedTime() override { return modified; }
  Bool NextEntry(DirEntry &entry) override;

 private:
  DIR *stream;
  String path;
  int64 modified;
};

} // namespace

Bool DirReaderImpl::NextEntry(DirEntry &entry) {
  // Goes round again for each entry that stat cannot examine. A skipped entry has already set
  // entry.path, so the fields of entry count only after TRUE.
  for (;;) {
    struct dirent *d = readdir(stream);
    if (d == nullptr) {
      return FALSE;
    }
    int32 nameLength = StringLib::Length(d->d_name);
    // Room for the "/" and the closing NUL: "/tmp" and "a" need 4 + 1 + 2 = 7 bytes, and the
    // string's length is then 6.
    int32 size = path.GetLength() + nameLength + 2;
    char *full = StringLib::NewArray(size);
    Str_FormatChecked(full, (size_t)size, "%s/%s", path.GetChars(), d->d_name);
    entry.path.Init(StringLib::ADOPT, full, size - 1);
    struct stat st;
    if (stat(full, &st) != 0) {
      SystemEventLib::LogAt(SystemEventLib::LEVEL_INFO, CStringArg("Couldn't stat "),
                            StringArg(entry.path));
      continue;
    }
    // The name is copied because the next readdir may overwrite d.
    entry.name.Assign(StringLib::COPY, d->d_name, nameLength);
    entry.isDirectory = S_ISDIR(st.st_mode) ? TRUE : FALSE;
    return TRUE;
  }
}

DirReader *OpenDirectory(const String &path) {
  String copy(StringLib::COPY, path); // NUL-terminated
  struct stat st;
  if (stat(copy.GetChars(), &st) != 0) {
    return nullptr;
  }
  DIR *stream = opendir(copy.GetChars());
  if (stream == nullptr) {
    return nullptr;
  }
  // The cast comes before the multiplication so that the milliseconds are computed in 64 bits.
  return new DirReaderImpl(stream, copy, (int64)st.st_mtime * 1000);
}

void RenameFile(const char *oldPath, const char *newPath) {
  if (rename(oldPath, newPath) != 0) {
    // errno is read straight after the failed call, before another call can change it.
    throw NewIOException(errno);
  }
}

void RemoveFile(const char *path) {
  if (remove(path) != 0) {
    throw NewIOException(errno);
  }
}

} // namespace IO
} // namespace ulm
