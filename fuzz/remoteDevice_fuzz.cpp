// What the VM's side of the remote device protocol sends: headers, payloads of
// any announced size and the CD-ROM and floppy records inside them, read by a
// device served on one end of a socketpair while the harness writes the input
// into the other end and drains the replies. The first byte chooses the device
// (even: a CD-ROM image, odd: a floppy image); the rest is the peer's bytes, cut
// to 64 KB. Every connection ends exactly once, and nothing outlives the input.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzzUtil.h"
#include "lib/aiomgr/aiomgr.h"
#include "lib/poll/pollDefault.h"
#include "lib/remoteDevice/remoteDevice.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/user/log.h"
#include "lib/user/poll.h"

namespace {

const size_t kMaxInput = 64 * 1024;
const int kMaxTurns = 2000;

int remdevFuzzEnds = 0;

void RemdevFuzzEnd(void *, int, int) {
  remdevFuzzEnds++;
}

// Takes what this side sent; FALSE once the other end is closed.
bool RemdevFuzzDrain(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      continue;
    }
    return !(n == 0 || (errno != EAGAIN && errno != EINTR));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t kind = fuzz::TakeByte(&data, &size);
  if (size > kMaxInput) {
    size = kMaxInput;
  }
  fuzz::Scratch scratch;
  bool floppy = (kind & 1) != 0;
  std::string image = floppy ? std::string(368640, '\0') : std::string(32 * 2048, 'c');
  std::string path = scratch.Write(floppy ? "a.img" : "disc.iso", image.data(), image.size());

  Poll_InitDefault();
  FUZZ_CHECK(AIOMgr_Init());
  remdevFuzzEnds = 0;
  RemoteDeviceOpenParams open = {floppy ? (uint32)REMDEV_TYPE_FLOPPY
                                        : (uint32)REMDEV_TYPE_CDROM_IMAGE,
                                 path.c_str(), "file", 0};
  RemoteDevice *device = RemoteDevice_Open(&open);
  FUZZ_CHECK(device != nullptr);
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  RemoteDeviceConnectParams params = {};
  params.mode = REMDEV_CONNECT_FD;
  params.name = "fuzz0";
  params.fd = pair[0];
  RemoteDevice_Connect(&params, device, RemdevFuzzEnd, nullptr);

  size_t sent = 0;
  bool open_ = true;
  for (int turn = 0; turn < kMaxTurns && remdevFuzzEnds == 0; turn++) {
    if (sent < size) {
      ssize_t n = write(pair[1], data + sent, size - sent);
      if (n > 0) {
        sent += (size_t)n;
      }
    } else if (open_) {
      shutdown(pair[1], SHUT_WR); // the peer has nothing more to say
      open_ = false;
    }
    Poll_LoopTimeout(FALSE, nullptr, 0, 0);
    if (!RemdevFuzzDrain(pair[1])) {
      break;
    }
  }
  close(pair[1]);
  for (int turn = 0; turn < kMaxTurns && remdevFuzzEnds == 0; turn++) {
    Poll_LoopTimeout(FALSE, nullptr, 0, 0);
  }
  RemoteDeviceInt_EndAll(REMDEV_END_CLOSED, 0);
  FUZZ_CHECK(remdevFuzzEnds == 1);
  FUZZ_CHECK(RemoteDeviceInt_Count() == 0);
  AIOMgr_Exit();
  Poll_ExitDefault();
  fuzz::EndInput();
  return 0;
}
