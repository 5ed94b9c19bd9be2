// Host information from the system: the host's fully qualified name.
#include "lib/user/hostinfo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/utsname.h>
#include <vector>

#include "lib/misc/panic.h"

// Published once with a compare-and-swap; a thread that loses the race frees its
// own copy and uses the winner's.
static std::atomic<char *> hostinfoCachedName{nullptr};

const char *Hostinfo_HostName(void) {
  char *cached = hostinfoCachedName.load(std::memory_order_acquire);
  if (cached != NULL) {
    return cached;
  }
  struct utsname un;
  if (uname(&un) != 0) {
    return NULL;
  }
  struct hostent he, *result = NULL;
  std::vector<char> buf(8192);
  int herr = 0;
  if (gethostbyname_r(un.nodename, &he, buf.data(), buf.size(), &result, &herr) != 0 ||
      result == NULL || result->h_name == NULL) {
    return NULL;
  }
  char *mine = Util_SafeStrdup(result->h_name);
  char *expected = nullptr;
  if (!hostinfoCachedName.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    free(mine);
    return expected;
  }
  return mine;
}
