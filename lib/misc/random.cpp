// Random bytes from the kernel's non-blocking pool. Every failure is logged with
// errno and reported as FALSE; nothing here ends the program.
#include "lib/misc/random.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "lib/misc/miscLog.h"

Bool Random_Crypto(size_t size, void *buffer) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    MiscLog_Write("Random_Crypto: Failed to open: %d\n", errno);
    return FALSE;
  }
  char *p = (char *)buffer;
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      int err = n == 0 ? 0 : errno;
      close(fd);
      MiscLog_Write("Random_Crypto: Short read: %d\n", err);
      return FALSE;
    }
    p += n;
    size -= (size_t)n;
  }
  if (close(fd) < 0) {
    MiscLog_Write("Random_Crypto: Failed to close: %d\n", errno);
    return FALSE;
  }
  return TRUE;
}
