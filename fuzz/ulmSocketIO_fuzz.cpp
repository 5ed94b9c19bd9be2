// What a peer sends on a socket, read through the stream reader: a program of
// reads, limits and fed bytes, or the XML loader over the reader. Whatever the
// bytes, reading ends at the end of the stream, never with a fault; Read never
// stores more than length - 2 bytes, Get gives signed bytes, and a limit holds.
//   byte 0: bit 0 loads the bytes as XML; bits 1-5 the number of program bytes
//   the program: per byte, bits 0-1 the step (Get, Read, SetLimit, Feed) and
//   bits 2-7 its size
//   the rest: what the peer sends (at most 64 KiB), then it closes
#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzzUtil.h"
#include "lib/ulm/ulmNodeFactory.h"
#include "lib/ulm/ulmSocketIO.h"
#include "lib/ulm/ulmSocketInt.h"
#include "lib/ulm/ulmXmlLoader.h"

namespace {

const size_t kMaxSent = 64 * 1024;

class SocketIOFuzzHandler : public ulm::IO::StreamHandler {
 public:
  void Released() override {}
  int32 Received(char *, int32) override { return -1; }
  void Closed() override {}
};

// One dispatcher for the process: it never runs, it only keeps the streams.
ulm::IO::Dispatcher *SocketIOFuzzDispatcher() {
  static ulm::IO::Dispatcher *dispatcher = ulm::IO::NewDispatcher();
  return dispatcher;
}

void SocketIOFuzzProgram(ulm::IO::StreamReader *r, const std::string &program) {
  int32 limit = 0;
  int32 handedOut = 0;
  for (unsigned char step : program) {
    int32 n = step >> 2;
    switch (step & 3) {
    case 0: {
      int32 c = r->Get();
      FUZZ_CHECK(c >= -128 && c <= 127);
      if (c != 0) {
        handedOut++;
      }
      break;
    }
    case 1: {
      char buffer[64];
      int32 got = r->Read(buffer, n);
      FUZZ_CHECK(got == -1 || (got >= 1 && got <= n - 2));
      if (got > 0) {
        handedOut += got;
      }
      break;
    }
    case 2:
      r->SetLimit(n);
      limit = n;
      handedOut = 0;
      break;
    default: {
      std::string fed((size_t)n, (char)('a' + n % 26));
      r->Feed(fed.data(), n);
      break;
    }
    }
    FUZZ_CHECK(limit == 0 || handedOut <= limit);
  }
  char rest[256];
  while (r->Read(rest, sizeof rest) > 0) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t mode = fuzz::TakeByte(&data, &size);
  size_t programLength = ((mode >> 1) & 31);
  programLength = programLength < size ? programLength : size;
  std::string program = fuzz::Bytes(data, programLength);
  std::string sent = fuzz::Bytes(data + programLength, size - programLength);
  if (sent.size() > kMaxSent) {
    sent.resize(kMaxSent);
  }

  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  int buffer = (int)kMaxSent * 4;
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  for (size_t done = 0; done < sent.size();) {
    ssize_t n = write(fds[1], sent.data() + done, sent.size() - done);
    FUZZ_CHECK(n > 0);
    done += (size_t)n;
  }
  close(fds[1]);

  SocketIOFuzzHandler handler;
  ulm::IO::SocketStream *stream = SocketIOFuzzDispatcher()->Adopt(fds[0], &handler);
  {
    std::unique_ptr<ulm::IO::StreamReader> r(ulm::IO::NewStreamReader(stream, "fuzz"));
    if ((mode & 1) != 0) {
      std::unique_ptr<ulm::XMLParseLib::Evaluator> factory(ulm::XMLParseLib::NewNodeFactory());
      std::unique_ptr<ulm::XMLParseLib::Loader> loader(
          ulm::XMLParseLib::NewLoader(r.get(), factory.get()));
      try {
        ulm::NodeLib::Node *document = loader->Load();
        document->Release();
      } catch (ulm::Throwable *thrown) {
        ulm::Caught<> e(thrown);
        loader->Discard();
      }
    } else {
      SocketIOFuzzProgram(r.get(), program);
    }
  }
  stream->Close();
  fuzz::EndInput();
  return 0;
}
