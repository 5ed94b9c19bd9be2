// The descriptor readers and writers behind ulmFileIO.h, for the library's own
// files (the standard streams) and tests.
#pragma once

#include "lib/ulm/ulmFileIO.h"

struct FileReplace;

namespace ulm {
namespace IO {

class PosixReader : public ReaderImpl {
 public:
  // Takes fd; name is copied (null: no name).
  PosixReader(int fd, const char *name);
  // One read; 0 (the end) is returned as -1.
  int32 Read(void *buffer, int32 length) override;
  void Close() override;

  int GetDescriptor() const { return fd; }

 protected:
  int fd; // -1 after a successful Close
};

// Descriptor 0; Close does nothing.
class StandardReader : public PosixReader {
 public:
  StandardReader();
  void Close() override;
};

class PosixWriter : public WriterImpl {
 public:
  PosixWriter(int fd, const char *name);
  // Writes until every byte is written; returns length.
  int32 Write(const void *bytes, int32 length) override;
  void Close() override;

  int GetDescriptor() const { return fd; }

 protected:
  int fd; // -1 after a successful Close
};

// Descriptor 1; Close does nothing.
class StandardWriter : public PosixWriter {
 public:
  StandardWriter();
  void Close() override;
};

// The writer of OpenReplacingWriter.
class ReplacingWriter : public WriterImpl {
 public:
  ReplacingWriter(FileReplace *replace, const char *path);
  ~ReplacingWriter() override;
  int32 Write(const void *bytes, int32 length) override;
  // Syncs the new file and renames it over the old one. A failure removes the
  // new file and raises; either way the writer is closed.
  void Close() override;

  const char *GetTempName() const;
  // The new file gets mode, whatever the old one had; raises IOException on a
  // failure.
  void SetMode(int mode);

 private:
  FileReplace *replace; // null once closed
};

// Writes all length bytes to fd; raises IOException on a failure.
void PosixWriteAll(int fd, const void *bytes, int32 length);

} // namespace IO
} // namespace ulm
