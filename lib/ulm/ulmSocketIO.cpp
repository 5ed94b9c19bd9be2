// Reading and writing a socket stream through the reader and writer
// interfaces. Steady reading allocates nothing: the buffer grows only when
// Feed needs more room.
#include "lib/ulm/ulmSocketIO.h"

#include <cerrno>
#include <cstring>

#include "lib/ulm/ulmLog.h"
#include "lib/ulm/ulmSocketIOInt.h"
#include "lib/ulm/ulmSocketInt.h"

namespace ulm {
namespace IO {

using StringLib::String;
using SystemEventLib::LEVEL_INFO;
using SystemEventLib::LogAt;

// The buffer holds one byte more than capacity, so the NUL written behind the data fits even when
// it is full.
StreamReaderImpl::StreamReaderImpl(SocketStream *stream, const char *readerName)
    : consumed(0),
      limit(0),
      stream(stream),
      buffer(new char[kCapacity + 1]),
      buffered(0),
      capacity(kCapacity),
      position(0),
      chunk(kChunk) {
  name.Assign(StringLib::COPY, readerName, StringLib::Length(readerName));
}

StreamReaderImpl::~StreamReaderImpl() {
  delete[] buffer;
}

void StreamReaderImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "StreamReaderImpl");
}

const char *StreamReaderImpl::GetName() {
  return name.GetChars();
}

void StreamReaderImpl::Close() {}

int32 StreamReaderImpl::Get() {
  // Checked ahead of the buffer, so a reached limit answers 0 without waiting for the peer, and
  // bytes still buffered stay there for the next SetLimit.
  if (limit != 0 && consumed == limit) {
    return 0;
  }
  // The stream is read only once the buffer is drained, so fed bytes go out before newer ones from
  // the socket. A chunk of 4096 fits, as capacity starts at 8192 and never shrinks.
  if (buffered == 0) {
    int32 n;
    try {
      n = stream->Read(buffer, chunk, StreamWaitMillis());
    } catch (TimeoutException *thrown) {
      Caught<TimeoutException> e(thrown);
      LogAt(LEVEL_INFO, CStringArg("StreamReaderImpl::Get: Read TIMEOUT"));
      // A time-out is not remembered: the buffer stays empty, and the next Get asks the stream
      // again and may wait as long.
      return 0;
    } catch (Throwable *thrown) {
      Caught<> e(thrown);
      LogAt(LEVEL_INFO, CStringArg("StreamReaderImpl::Get: Read EXCEPTION"));
      return 0;
    }
    if (n <= 0) {
      return 0;
    }
    buffered = n;
    buffer[n] = '\0';
    position = 0;
  }
  int8 byte = (int8)buffer[position++];
  if (position == buffered) {
    position = 0;
    buffered = 0;
  }
  consumed++;
  return byte;
}

int32 StreamReaderImpl::Read(void *out, int32 length) {
  char *p = static_cast<char *>(out);
  int32 stored = 0;
  while (stored < length - 2) {
    int32 c = Get();
    if (c == 0) {
      break;
    }
    p[stored++] = (char)c;
  }
  return stored > 0 ? stored : -1;
}

void StreamReaderImpl::SetLimit(int32 count) {
  consumed = 0;
  limit = count;
}

void StreamReaderImpl::Feed(const char *bytes, int32 length) {
  if (length <= 0) {
    return;
  }
  // Bytes already handed out still take up room until the buffer is drained. With 11 buffered and
  // position 1, 9000 more exceed the 8181 left, so capacity becomes 9011; copying from the start
  // keeps position valid.
  if (capacity - buffered < length) {
    int32 grown = buffered + length;
    char *bigger = new char[(size_t)grown + 1];
    memcpy(bigger, buffer, (size_t)buffered);
    delete[] buffer;
    buffer = bigger;
    capacity = grown;
  }
  memcpy(buffer + buffered, bytes, (size_t)length);
  buffered += length;
  buffer[buffered] = '\0';
}

int32 StreamReaderImpl::Available() {
  // Without a limit, 0 means just an empty buffer; the connection is not asked.
  return limit != 0 ? limit - consumed : buffered - position;
}

StreamReader *NewStreamReader(SocketStream *stream, const char *name) {
  return new StreamReaderImpl(stream, name);
}

void StreamWriterImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "StreamWriterImpl");
}

int32 StreamWriterImpl::Write(const void *bytes, int32 length) {
  // An exception raised by the stream passes through unchanged; the checks below look at the
  // returned count.
  int32 n = stream->Write(bytes, length, StreamWaitMillis());
  if (n < 0) {
    throw NewIOException(errno);
  }
  if (n != length) {
    throw new IOException("write incomplete");
  }
  return n;
}

void StreamWriterImpl::Close() {
  stream->Close();
}

Writer *NewStreamWriter(SocketStream *stream) {
  return new StreamWriterImpl(stream);
}

} // namespace IO
} // namespace ulm
