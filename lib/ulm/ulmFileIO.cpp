// Readers and writers on descriptors. A reader makes one read call per Read and
// reports the end as -1; a writer loops over short writes. The errno of a
// failed call becomes the exception's text before anything else can change it.
#include "lib/ulm/ulmFileIO.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "lib/file/fileReplace.h"
#include "lib/ulm/ulmFileIOInt.h"

namespace ulm {
namespace IO {

using StringLib::String;

// --- Descriptor reader and writer -----------------------------------------------

// One close; the descriptor becomes -1 only when it succeeded.
static void FileIOClose(int &fd) {
  // Close is tried once and not repeated. After a success fd is -1, so a second call runs
  // close(-1), which fails with EBADF and raises; that is how a double Close is noticed.
  if (close(fd) != 0) {
    throw NewIOException(errno);
  }
  fd = -1;
}

PosixReader::PosixReader(int fd, const char *path) : fd(fd) {
  name.Assign(StringLib::COPY, path, StringLib::Length(path));
}

int32 PosixReader::Read(void *buffer, int32 length) {
  // A length of zero or less asks for no bytes. The call then gives 0, which is returned as -1 and
  // looks like the end of the input, so callers should ask for at least one byte.
  ssize_t n = read(fd, buffer, length < 0 ? 0 : (size_t)length);
  if (n < 0) {
    throw NewIOException(errno);
  }
  return n == 0 ? -1 : (int32)n;
}

void PosixReader::Close() {
  FileIOClose(fd);
}

StandardReader::StandardReader() : PosixReader(0, nullptr) {
  // The base constructor ran with a null path; the fixed name is only referred to, which is fine
  // for a literal that lives as long as the program.
  name.Assign(StringLib::REFER, "<input>", 7);
}

void StandardReader::Close() {}

void PosixWriteAll(int fd, const void *bytes, int32 length) {
  const char *p = static_cast<const char *>(bytes);
  size_t left = length < 0 ? 0 : (size_t)length;
  // A short write moves the start and the loop sends the rest: if 4 of 10 bytes are taken, p
  // advances by 4 and the next call offers 6. When a later call fails the exception says nothing
  // of the bytes already written.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      throw NewIOException(errno);
    }
    p += n;
    left -= (size_t)n;
  }
}

PosixWriter::PosixWriter(int fd, const char *path) : fd(fd) {
  name.Assign(StringLib::COPY, path, StringLib::Length(path));
}

int32 PosixWriter::Write(const void *bytes, int32 length) {
  PosixWriteAll(fd, bytes, length);
  return length;
}

void PosixWriter::Close() {
  FileIOClose(fd);
}

StandardWriter::StandardWriter() : PosixWriter(1, nullptr) {
  name.Assign(StringLib::REFER, "<output>", 8);
}

void StandardWriter::Close() {}

// --- Replacing writer ---------------------------------------------------------------

ReplacingWriter::ReplacingWriter(FileReplace *replace, const char *path) : replace(replace) {
  name.Assign(StringLib::COPY, path, StringLib::Length(path));
}

ReplacingWriter::~ReplacingWriter() {
  // Close sets replace to null, so after a Close this passes null and Abort has to accept it.
  // Without a Close it drops the new version.
  FileReplace_Abort(replace);
}

int32 ReplacingWriter::Write(const void *bytes, int32 length) {
  if (replace == nullptr) {
    // Gives the same error that a closed descriptor gives, so callers see one behaviour from both
    // kinds of writer.
    throw NewIOException(EBADF);
  }
  PosixWriteAll(FileReplace_Fd(replace), bytes, length);
  return length;
}

void ReplacingWriter::Close() {
  if (replace == nullptr) {
    throw NewIOException(EBADF);
  }
  FileReplace *r = replace;
  // Cleared before the commit, so that even when the commit fails the writer counts as closed and
  // the destructor does not pass the same object to Abort.
  replace = nullptr;
  int err = FileReplace_Commit(r);
  if (err != 0) {
    throw NewIOException(err);
  }
}

void ReplacingWriter::SetMode(int mode) {
  if (replace == nullptr) {
    throw NewIOException(EBADF);
  }
  // Works on the open temporary file, so it has to come before Close. The umask plays no part in
  // fchmod.
  if (fchmod(FileReplace_Fd(replace), (mode_t)mode) != 0) {
    throw NewIOException(errno);
  }
}

const char *ReplacingWriter::GetTempName() const {
  return replace == nullptr ? nullptr : FileReplace_TempName(replace);
}

// --- Opening ------------------------------------------------------------------------

static int FileIOOpen(const char *path, int flags) {
  // O_CLOEXEC is part of the open call, which leaves no moment in which another thread could start
  // a program that inherits the descriptor. The mode counts only when O_CREAT makes the file.
  int fd = open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw NewIOException(errno);
  }
  return fd;
}

Reader *OpenFileReader(const char *path) {
  return new PosixReader(FileIOOpen(path, O_RDONLY), path);
}

Writer *OpenFileWriter(const char *path) {
  // O_TRUNC empties the file at the open, before the first Write.
  return new PosixWriter(FileIOOpen(path, O_WRONLY | O_CREAT | O_TRUNC), path);
}

Writer *OpenFileAppender(const char *path) {
  // With O_APPEND the system moves to the end for each write, so bytes added by another writer in
  // between are not overwritten.
  return new PosixWriter(FileIOOpen(path, O_WRONLY | O_CREAT | O_APPEND), path);
}

Writer *OpenReplacingWriter(const char *path, int mode) {
  FileReplace *replace;
  int err = FileReplace_Begin(path, mode, &replace);
  if (err != 0) {
    throw NewIOException(err);
  }
  return new ReplacingWriter(replace, path);
}

int64 GetFileSize(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    throw NewIOException(errno);
  }
  return (int64)st.st_size;
}

char *GetCanonicalPath(const char *path) {
  static_assert(PATH_MAX <= 4096, "realpath writes at most PATH_MAX bytes");
  char *resolved = new char[4096];
  if (realpath(path, resolved) == nullptr) {
    // Saved first, because delete[] may change errno.
    int err = errno;
    delete[] resolved;
    throw NewIOException(err);
  }
  return resolved;
}

void JoinPath(const String &directory, const String &name, String &out) {
  // Built in a local string, so out may be the same object as directory or name without spoiling
  // the input half way.
  String joined;
  StringLib::Concat(joined, directory, SEPARATOR);
  StringLib::Concat(joined, joined, name);
  out = std::move(joined);
}

} // namespace IO
} // namespace ulm
