// TCP to a daemon or a proxy: the host name looked up and the connect made,
// each within its own time limit. The look-up runs in the C library's
// asynchronous resolver; one that does not finish in time is cancelled, or,
// when the resolver is already at it, left to finish and freed by a later
// look-up.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/connect/cnxInt.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"

namespace {

struct CnxLookup {
  gaicb cb;
  addrinfo hints;
  char *name;
};

std::mutex cnxLookupLock;
std::vector<CnxLookup *> cnxAbandoned; // look-ups the resolver still runs

void CnxLookupFree(CnxLookup *lookup) {
  if (lookup->cb.ar_result != NULL) {
    freeaddrinfo(lookup->cb.ar_result);
  }
  free(lookup->name);
  delete lookup;
}

// Frees the abandoned look-ups that have finished since.
void CnxLookupReap(void) {
  std::lock_guard<std::mutex> hold(cnxLookupLock);
  for (size_t i = 0; i < cnxAbandoned.size();) {
    if (gai_error(&cnxAbandoned[i]->cb) != EAI_INPROGRESS) {
      CnxLookupFree(cnxAbandoned[i]);
      cnxAbandoned.erase(cnxAbandoned.begin() + (long)i);
    } else {
      i++;
    }
  }
}

// The IPv4 addresses of host within timeoutMs: 0 and *result (freeaddrinfo),
// or a resolver error (EAI_AGAIN with *timedOut set when the time ran out).
int CnxLookupHost(const char *host, int timeoutMs, addrinfo **result, Bool *timedOut) {
  CnxLookupReap();
  *result = NULL;
  *timedOut = FALSE;
  CnxLookup *lookup = new CnxLookup();
  lookup->name = strdup(host);
  ASSERT_MEM_ALLOC(lookup->name);
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->cb.ar_name = lookup->name;
  lookup->cb.ar_request = &lookup->hints;
  gaicb *list[1] = {&lookup->cb};
  int err = getaddrinfo_a(GAI_NOWAIT, list, 1, NULL);
  if (err != 0) {
    CnxLookupFree(lookup);
    return err;
  }
  int64 deadline = WaitUntil_NowMs() + timeoutMs;
  for (;;) {
    err = gai_error(&lookup->cb);
    if (err != EAI_INPROGRESS) {
      break;
    }
    int left = WaitUntil_RemainingMs(deadline);
    if (left <= 0) {
      break;
    }
    struct timespec ts = {left / 1000, (long)(left % 1000) * 1000000};
    const gaicb *wait[1] = {&lookup->cb};
    gai_suspend(wait, 1, &ts);
  }
  if (err == EAI_INPROGRESS) {
    *timedOut = TRUE;
    if (gai_cancel(&lookup->cb) == EAI_CANCELED) {
      CnxLookupFree(lookup);
    } else {
      std::lock_guard<std::mutex> hold(cnxLookupLock);
      cnxAbandoned.push_back(lookup);
    }
    return EAI_AGAIN;
  }
  if (err == 0) {
    *result = lookup->cb.ar_result;
    lookup->cb.ar_result = NULL;
  }
  CnxLookupFree(lookup);
  return err;
}

} // namespace

int CnxTcpConnect(CnxConnection *cnx, const char *host, int port, CnxError code) {
  const CnxPlaces *places = CnxInt_Places();
  struct protoent pe, *proto = NULL;
  char pbuf[1024];
  if (getprotobyname_r("tcp", &pe, pbuf, sizeof pbuf, &proto) != 0 || proto == NULL) {
    CnxSetError(cnx, code, "Cannot find TCP protocol: %s", "no entry for tcp");
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto->p_proto);
  if (fd < 0) {
    CnxSetError(cnx, code, "Cannot open TCP socket: %s", strerror(errno));
    return -1;
  }
  addrinfo *addrs = NULL;
  Bool timedOut = FALSE;
  int err = host != NULL ? CnxLookupHost(host, places->lookupMs, &addrs, &timedOut) : EAI_NONAME;
  if (err != 0 || addrs == NULL) {
    CnxSetError(cnx, code, "Host address lookup for server %s failed: %s", host != NULL ? host : "",
                timedOut ? "the look-up timed out" : gai_strerror(err));
    if (addrs != NULL) {
      freeaddrinfo(addrs);
    }
    close(fd);
    return -1;
  }
  struct sockaddr_in addr;
  memcpy(&addr, addrs->ai_addr, sizeof addr);
  freeaddrinfo(addrs);
  addr.sin_port = htons((uint16)port);
  int result = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  int connectErr = result == 0 ? 0 : errno;
  if (connectErr == EINPROGRESS) {
    short revents = 0;
    int r = WaitUntil_Fd(fd, POLLOUT, places->connectMs, &revents);
    if (r == 1) {
      socklen_t len = sizeof connectErr;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &connectErr, &len) != 0) {
        connectErr = errno;
      }
    } else {
      connectErr = r == 0 ? ETIMEDOUT : errno;
    }
  }
  if (connectErr != 0) {
    CnxSetError(cnx, code, "Cannot connect to host %s: %s", host, strerror(connectErr));
    close(fd);
    return -1;
  }
  return fd;
}
