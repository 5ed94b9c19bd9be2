// The in-memory reader and writer and the two decorating writers. The string
// writer grows geometrically (by half and 5 bytes), so n bytes cost O(n)
// copying; the buffered writer hands its inner writer only whole buffers.
#include "lib/ulm/ulmIO.h"

#include <cstring>

#include "lib/ulm/ulmIOInt.h"

namespace ulm {
namespace IO {

using StringLib::String;

void ReaderImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "ReaderImpl");
}

const char *ReaderImpl::GetName() {
  return name.GetChars();
}

void WriterImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "WriterImpl");
}

const char *WriterImpl::GetName() {
  return name.GetChars();
}

void WriterImpl::Flush() {}

// --- String reader ----------------------------------------------------------------

StringReaderImpl::StringReaderImpl(const char *chars, int32 length)
    : chars(chars), length(length < 0 ? 0 : length), position(0) {}

void StringReaderImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "StringReaderImpl");
}

const char *StringReaderImpl::GetName() {
  return "<string>";
}

int32 StringReaderImpl::Read(void *buffer, int32 requested) {
  // The end is tested before the request size, so at the end even a request for 0 bytes returns
  // -1. A reader over no bytes gives -1 at once.
  if (position == length) {
    return -1;
  }
  int32 n = length - position;
  if (requested < n) {
    // A negative request is treated as 0; cast to size_t in the memcpy it would become a huge
    // count.
    n = requested < 0 ? 0 : requested;
  }
  memcpy(buffer, chars + position, (size_t)n);
  position += n;
  return n;
}

void StringReaderImpl::Close() {
  chars = nullptr;
  // Moving to the end makes Read return before it could use the null chars.
  position = length;
}

Reader *NewStringReader(const char *chars, int32 length) {
  return new StringReaderImpl(chars, length);
}

Reader *NewStringReader(const String &text) {
  return new StringReaderImpl(text.GetChars(), text.GetLength());
}

// --- String writer ----------------------------------------------------------------

StringWriterImpl::StringWriterImpl(int32 capacity)
    : buffer(new char[capacity < 1 ? 1 : (size_t)capacity]),
      capacity(capacity < 1 ? 1 : capacity),
      length(0) {}

StringWriterImpl::~StringWriterImpl() {
  delete[] buffer;
}

void StringWriterImpl::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "StringWriterImpl");
}

const char *StringWriterImpl::GetName() {
  return "<string>";
}

int32 StringWriterImpl::Write(const void *bytes, int32 n) {
  if (n <= 0) {
    return 0;
  }
  // Added in 64 bits, since length + n can exceed the int32 range.
  int64 needed = (int64)length + n;
  // Reaching the capacity already counts as too small, which keeps one byte free for the NUL that
  // GetString stores. With capacity 32, 31 bytes fit, while 32 bytes grow the buffer to 48 + 5 =
  // 53.
  if (needed >= capacity || buffer == nullptr) {
    int64 grown = (int64)((double)needed * 1.5) + 5;
    if (grown > INT32_MAX) {
      // Growth is capped at INT32_MAX, and the call fails only when the text itself would leave no
      // byte for the NUL there. The throw comes before any change, so the text so far stays
      // intact.
      if (needed >= INT32_MAX) {
        throw NewRuntimeException("StringWriter: text too long");
      }
      grown = INT32_MAX;
    }
    // The new buffer is allocated and filled before the old one is freed, so a failed allocation
    // loses nothing. A null buffer, left by Close or an adopting GetString, has length 0 and
    // nothing to copy.
    char *bigger = new char[(size_t)grown];
    if (buffer != nullptr) {
      memcpy(bigger, buffer, (size_t)length);
    }
    delete[] buffer;
    buffer = bigger;
    capacity = (int32)grown;
  }
  memcpy(buffer + length, bytes, (size_t)n);
  length += n;
  return n;
}

void StringWriterImpl::Flush() {}

void StringWriterImpl::Close() {
  delete[] buffer;
  buffer = nullptr;
  // With capacity 0 and a null buffer the next Write takes the growing branch, and GetString gives
  // the empty string meanwhile.
  capacity = 0;
  length = 0;
}

void StringWriterImpl::GetString(int mode, String &out) {
  // When nothing was written, even ADOPT leaves the buffer with the writer.
  if (length == 0 || buffer == nullptr) {
    out.Clear();
    return;
  }
  // The index is within the buffer because length stays below capacity. The NUL is not counted in
  // the length.
  buffer[length] = '\0';
  out.Reset(mode, buffer, length);
  if (mode == StringLib::ADOPT) {
    // The buffer is out's now; a Write before the Reset starts a new one.
    buffer = nullptr;
    length = 0;
  }
}

int32 StringWriterImpl::GetLength() {
  return length;
}

void StringWriterImpl::Reset() {
  // After an adopting GetString, capacity still holds the size of the buffer given away, so the
  // new one is just as large. A buffer still held is reused, and later writes overwrite what a
  // REFER string points to.
  if (buffer == nullptr) {
    if (capacity < 1) {
      capacity = 1; // after Close; the next Write grows it
    }
    buffer = new char[(size_t)capacity];
  }
  length = 0;
}

StringWriter *NewStringWriter(int32 capacity) {
  return new StringWriterImpl(capacity);
}

StringWriter *NewStringWriter() {
  return new StringWriterImpl(32);
}

// --- Buffered writer ------------------------------------------------------------

BufferedWriter::BufferedWriter(Writer *inner, int32 bufferSize)
    : inner(inner),
      buffer(new char[bufferSize < 1 ? 1 : (size_t)bufferSize]),
      bufferSize(bufferSize < 1 ? 1 : bufferSize),
      fill(0) {}

BufferedWriter::~BufferedWriter() {
  Delete(inner);
  delete[] buffer;
}

void BufferedWriter::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "BufferedWriter");
}

int32 BufferedWriter::Write(const void *bytes, int32 n) {
  const char *p = static_cast<const char *>(bytes);
  if (n <= 0) {
    return 0;
  }
  int32 space = bufferSize - fill;
  // A write that fills the buffer exactly is kept too; the full buffer goes out when a later Write
  // brings more bytes, or on Flush.
  if (n <= space) {
    memcpy(buffer + fill, p, (size_t)n);
    fill += n;
    return n;
  }
  memcpy(buffer + fill, p, (size_t)space);
  // fill has not changed yet, so if this call throws, the bytes held before the Write are still in
  // place and still counted.
  inner->Write(buffer, bufferSize);
  p += space;
  int32 rest = n - space;
  // The loop stops at a rest of exactly bufferSize, so between 1 and bufferSize bytes stay behind.
  // With a buffer of 4, "0123456789AB" passes on "0123" and "4567" and keeps "89AB".
  while (rest > bufferSize) {
    memcpy(buffer, p, (size_t)bufferSize);
    inner->Write(buffer, bufferSize);
    p += bufferSize;
    rest -= bufferSize;
  }
  memcpy(buffer, p, (size_t)rest);
  fill = rest;
  return n;
}

void BufferedWriter::Flush() {
  if (fill > 0) {
    // fill is cleared only after the inner write returns, so a throw leaves the bytes counted as
    // pending.
    inner->Write(buffer, fill);
    fill = 0;
  }
  inner->Flush();
}

void BufferedWriter::Close() {
  // Must come before the inner Close, as the buffered rest still has to go through inner.
  Flush();
  inner->Close();
}

Writer *NewBufferedWriter(Writer *inner, int32 bufferSize) {
  return new BufferedWriter(inner, bufferSize);
}

Writer *NewBufferedWriter(Writer *inner) {
  return new BufferedWriter(inner, 1024);
}

// --- Console-copy writer ----------------------------------------------------------

ConsoleCopyWriter::ConsoleCopyWriter(Writer *inner) : inner(inner) {}

ConsoleCopyWriter::~ConsoleCopyWriter() {
  Delete(inner);
}

void ConsoleCopyWriter::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "ConsoleCopyWriter");
}

int32 ConsoleCopyWriter::Write(const void *bytes, int32 n) {
  // The inner writer goes first, so if it throws, nothing reaches standard output.
  inner->Write(bytes, n);
  // Looked up on each call, since the object is missing before start-up and after
  // DestroyStandardStreams; the result is then n.
  Writer *out = StandardOutput();
  return out != nullptr ? out->Write(bytes, n) : n;
}

void ConsoleCopyWriter::Flush() {
  inner->Flush();
  if (Writer *out = StandardOutput()) {
    out->Flush();
  }
}

void ConsoleCopyWriter::Close() {
  inner->Close();
}

Writer *NewConsoleCopyWriter(Writer *inner) {
  return new ConsoleCopyWriter(inner);
}

} // namespace IO
} // namespace ulm
