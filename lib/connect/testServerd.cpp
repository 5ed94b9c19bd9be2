// A stand-in server daemon for the tests: listens on the UNIX socket it is
// given, says "ready" on standard output, and for the one connection it accepts
// sends its 4-byte process id (only N bytes of it with --send N, then waits for
// the peer to go), takes the passed descriptor and the five strings behind it,
// reports them as "fd received" and "strings A|B|C|D|E", and writes "hello\n"
// through the passed descriptor.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/connect/cnxUnix.h"
#include "lib/misc/waitUntil.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    return 2;
  }
  int send = argc >= 4 && std::string(argv[2]) == "--send" ? atoi(argv[3]) : 4;
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  if (lfd < 0 || bind(lfd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(lfd, 4) != 0) {
    return 3;
  }
  printf("ready\n");
  fflush(stdout);
  if (WaitUntil_Fd(lfd, POLLIN, 30000, nullptr) != 1) {
    return 4;
  }
  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return 5;
  }
  int pid = (int)getpid();
  if (write(fd, &pid, (size_t)send) != send) {
    return 6;
  }
  if (send < 4) {
    char c;
    while (WaitUntil_Fd(fd, POLLIN, 30000, nullptr) == 1 && read(fd, &c, 1) > 0) {
    }
    return 0;
  }
  if (WaitUntil_Fd(fd, POLLIN, 20000, nullptr) != 1) {
    return 7;
  }
  int passed = CnxUnix_ReceiveFd(fd);
  if (passed == -EPIPE) {
    return 8;
  }
  if (passed < 0) {
    printf("no fd\n");
    return 9;
  }
  printf("fd received\n");
  std::string strings;
  int nuls = 0;
  while (nuls < 5 && WaitUntil_Fd(fd, POLLIN, 20000, nullptr) == 1) {
    char c;
    if (read(fd, &c, 1) != 1) {
      break;
    }
    if (c == '\0') {
      nuls++;
      strings += nuls < 5 ? "|" : "";
    } else {
      strings += c;
    }
  }
  printf("strings %s\n", strings.c_str());
  fflush(stdout);
  ssize_t n = write(passed, "hello\n", 6);
  close(passed);
  close(fd);
  unlink(argv[1]);
  return n == 6 ? 0 : 10;
}
