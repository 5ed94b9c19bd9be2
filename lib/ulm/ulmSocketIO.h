// A socket stream (lib/ulm/ulmSocket.h) as a reader and as a writer, so that
// code written for readers and writers (the tokenizer, the XML loader, the
// formatters) can read from and write to a TCP connection. Every wait for the
// peer lasts at most 30 seconds.
//
// The reader pulls the connection in chunks of 4096 bytes into a buffer of its
// own and hands the bytes out one at a time, with an optional limit on how
// many; bytes can be fed in from outside and come after those buffered. Get
// answers 0 at the end, after a time-out or a failure (logged at info), and
// for a NUL byte in the data, so Read ends at a NUL too. Read stores at most
// length - 2 bytes: a Read of 2 bytes or less always answers -1.
//
// Neither adapter owns its stream, locks, or is used by two threads at once;
// the writer's Close closes the stream.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmSocket.h"

namespace ulm {
namespace IO {

class StreamReader : public virtual Reader {
 public:
  // The next byte as a signed 8-bit value, 0 at the end.
  virtual int32 Get() = 0;
  // From now on at most count bytes are handed out (0: no limit).
  virtual void SetLimit(int32 count) = 0;
  // Appends the bytes behind those buffered.
  virtual void Feed(const char *bytes, int32 length) = 0;
  // With a limit the bytes it still allows, else the bytes buffered.
  virtual int32 Available() = 0;
};

// name is copied.
StreamReader *NewStreamReader(SocketStream *stream, const char *name);
// Write sends all bytes or raises IOException ("write incomplete" when the
// stream sent fewer, the system's text when it failed).
Writer *NewStreamWriter(SocketStream *stream);

} // namespace IO
} // namespace ulm
