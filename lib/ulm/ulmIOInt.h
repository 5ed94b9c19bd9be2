// The in-memory and decorating readers and writers behind the factories of
// ulmIO.h, for the library's own files and tests.
#pragma once

#include "lib/ulm/ulmIO.h"

namespace ulm {
namespace IO {

class StringReaderImpl : public virtual Reader {
 public:
  StringReaderImpl(const char *chars, int32 length);
  void ToString(StringLib::String &out) override;
  const char *GetName() override;
  int32 Read(void *buffer, int32 length) override;
  // Every later Read returns -1.
  void Close() override;

 private:
  const char *chars; // borrowed
  int32 length;
  int32 position;
};

class StringWriterImpl : public virtual StringWriter {
 public:
  explicit StringWriterImpl(int32 capacity);
  ~StringWriterImpl() override;
  void ToString(StringLib::String &out) override;
  const char *GetName() override;
  int32 Write(const void *bytes, int32 length) override;
  void Flush() override;
  // Frees the buffer; a later Write starts a new one.
  void Close() override;
  void GetString(int mode, StringLib::String &out) override;
  int32 GetLength() override;
  void Reset() override;

  int32 GetCapacity() const { return capacity; }
  Bool HasBuffer() const { return buffer != nullptr; }

 private:
  char *buffer;   // new[], or null
  int32 capacity; // size of buffer
  int32 length;   // below capacity while a buffer is held: room for a NUL
};

class BufferedWriter : public WriterImpl {
 public:
  BufferedWriter(Writer *inner, int32 bufferSize);
  ~BufferedWriter() override;
  void ToString(StringLib::String &out) override;
  int32 Write(const void *bytes, int32 length) override;
  void Flush() override;
  void Close() override;

  int32 GetFill() const { return fill; }

 private:
  Writer *inner; // owned
  char *buffer;  // owned, bufferSize bytes
  int32 bufferSize;
  int32 fill;
};

class ConsoleCopyWriter : public WriterImpl {
 public:
  explicit ConsoleCopyWriter(Writer *inner);
  ~ConsoleCopyWriter() override;
  void ToString(StringLib::String &out) override;
  int32 Write(const void *bytes, int32 length) override;
  void Flush() override;
  void Close() override;

 private:
  Writer *inner; // owned
};

} // namespace IO
} // namespace ulm
