// The socket stream reader and writer behind ulmSocketIO.h, for the library's
// own files and tests.
#pragma once

#include "lib/ulm/ulmSocketIO.h"

namespace ulm {
namespace IO {

class StreamReaderImpl : public virtual StreamReader {
 public:
  enum { kCapacity = 8192, kChunk = 4096 };
  StreamReaderImpl(SocketStream *stream, const char *name);
  StreamReaderImpl(const StreamReaderImpl &) = delete;
  StreamReaderImpl &operator=(const StreamReaderImpl &) = delete;
  ~StreamReaderImpl() override;
  // "StreamReaderImpl".
  void ToString(StringLib::String &out) override;
  const char *GetName() override;
  int32 Read(void *buffer, int32 length) override;
  // Does nothing.
  void Close() override;
  int32 Get() override;
  void SetLimit(int32 count) override;
  void Feed(const char *bytes, int32 length) override;
  int32 Available() override;

  int32 GetCapacity() const { return capacity; }

 private:
  int32 consumed; // handed out since the last SetLimit
  int32 limit;    // 0: none
  SocketStream *stream;
  char *buffer; // capacity + 1 bytes
  int32 buffered;
  int32 capacity;
  int32 position;
  int32 chunk;
  StringLib::String name;
};

class StreamWriterImpl : public WriterImpl {
 public:
  explicit StreamWriterImpl(SocketStream *stream) : stream(stream) {}
  // "StreamWriterImpl".
  void ToString(StringLib::String &out) override;
  int32 Write(const void *bytes, int32 length) override;
  // The stream's Close.
  void Close() override;

 private:
  SocketStream *stream;
};

} // namespace IO
} // namespace ulm
