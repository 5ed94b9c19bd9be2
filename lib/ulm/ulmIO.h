// Readers and writers: the two interfaces through which the ulm library moves
// bytes, their common bases, the in-memory reader and writer, the buffering
// writer, the writer that copies to standard output, and the process's standard
// input and output. The readers and writers on descriptors are in ulmFileIO.h.
//
// Every factory returns a new object that belongs to the caller, who deletes it
// (ulm::Delete). A buffering or copying writer owns its inner writer. No object
// here locks: each is used by one thread at a time.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace IO {

class Reader : public virtual Interface {
 public:
  // The source's name, for messages.
  virtual const char *GetName() = 0;
  // Places at most length bytes in buffer and returns their count, at least 1,
  // or -1 at the end of the input (a request of 0 bytes may return 0).
  virtual int32 Read(void *buffer, int32 length) = 0;
  virtual void Close() = 0;
};

// A reader with a name (empty until a subclass sets it).
class ReaderImpl : public virtual Reader {
 public:
  void ToString(StringLib::String &out) override;
  const char *GetName() override;

 protected:
  StringLib::String name;
};

class Writer : public virtual Interface {
 public:
  virtual const char *GetName() = 0;
  // Accepts all length bytes. Only the file writer's result means something
  // (the count written); no caller relies on it.
  virtual int32 Write(const void *bytes, int32 length) = 0;
  // Passes buffered bytes on.
  virtual void Flush() = 0;
  virtual void Close() = 0;
};

// A writer with a name (empty until a subclass sets it) that buffers nothing.
class WriterImpl : public virtual Writer {
 public:
  void ToString(StringLib::String &out) override;
  const char *GetName() override;
  void Flush() override;

 protected:
  StringLib::String name;
};

// A writer that collects text in memory. Driven as Reset, any number of Write
// calls, GetString.
class StringWriter : public virtual Writer {
 public:
  // Hands the text written so far to out: ADOPT gives out the buffer itself
  // (the writer then starts empty and the next call is Reset), REFER lets out
  // refer to it until the writer's next Write, Reset, Close or destruction,
  // COPY gives out a copy. Nothing written gives out the empty string.
  virtual void GetString(int mode, StringLib::String &out) = 0;
  virtual int32 GetLength() = 0;
  // Starts a new text.
  virtual void Reset() = 0;
};

// A reader over length borrowed bytes, which must outlive it.
Reader *NewStringReader(const char *chars, int32 length);
Reader *NewStringReader(const StringLib::String &text);
// A string writer with a buffer of that capacity (32 by default); it grows by
// half its size and 5 bytes whenever a write would leave no room for a NUL.
StringWriter *NewStringWriter(int32 capacity);
StringWriter *NewStringWriter();
// A writer that passes bytes on to inner only in whole buffers of bufferSize
// (1024 by default), and the rest on Flush or Close. Its destructor deletes
// inner and drops what is still buffered: Flush or Close first.
Writer *NewBufferedWriter(Writer *inner, int32 bufferSize);
Writer *NewBufferedWriter(Writer *inner);
// A writer that writes everything to inner and then to standard output. Close
// closes only inner.
Writer *NewConsoleCopyWriter(Writer *inner);

// The process's standard input (descriptor 0) and output (descriptor 1). They
// exist from the library's start-up until DestroyStandardStreams, which runs at
// process exit; callers that write to standard output from several threads
// serialise their calls themselves.
Reader *StandardInput();
Writer *StandardOutput();
// Makes the standard objects that are missing; runs during start-up.
void CreateStandardStreams();
// Deletes the standard objects that exist.
void DestroyStandardStreams();

} // namespace IO
} // namespace ulm
