// The daemon connection's readers: what the authentication daemon and an HTTP
// proxy send, and the scrambled password form. The daemon's bytes are written
// whole into one end of a socket pair, whose writing side is then shut, and the
// connection's working socket is the other end (as lib/connect's tests drive
// it): every read finds its byte or the end of the stream, so nothing waits, and
// the same input takes the same path. The time limits are a second all the
// same. Only the steps after the transport run, so no host is looked up and no
// ticket is followed.
//
// The first input byte says what runs; the rest is what the peer sends (at most
// FUZZ_CNX_MAX_BYTES, so that it fits the socket's buffer in one write):
//   bits 0-2  0 the banner alone; 1 banner, login and GLOBAL; 2 banner, login and
//             CONNECT (a ticket may come back); 3 the same with CONNECT_KELDA;
//             4 banner and PROXY (no login); 5 the proxy's reply to the tunnel
//             request; 6 the rest as a scrambled password; 7 replies, one after
//             another, into a buffer of the size bits 3-4 choose
//   bit 3     send the password scrambled (XPAS) rather than plain (PASS)
//   bit 4     CONNECT rather than CONNECT_NOSTART
//   bit 5     a local daemon without a user: no login
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzzUtil.h"
#include "lib/connect/cnx.h"
#include "lib/connect/cnxInt.h"
#include "lib/ssl/ssl.h"

#define FUZZ_CNX_MAX_BYTES 65536u

namespace {

// Short limits: with the peer's side shut no read waits, but none may wait long
// if one did.
const CnxPlaces cnxFuzzPlaces = {
    "/dev/null/run", "/dev/null/authd_", "/dev/null/authd", 1000, 1000, 1000, 1000, 1000};

// A connection whose working socket reads bytes, and the peer's end (*peer).
CnxConnection *CnxFuzzConnection(const std::string &bytes, int *peer) {
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  if (!bytes.empty()) {
    FUZZ_CHECK(write(sv[1], bytes.data(), bytes.size()) == (ssize_t)bytes.size());
  }
  FUZZ_CHECK(shutdown(sv[1], SHUT_WR) == 0);
  *peer = sv[1];
  CnxConnection *cnx = Cnx_AllocConnection();
  FUZZ_CHECK(cnx != nullptr);
  cnx->workingFd = sv[0];
  cnx->sock = SSLSock_New(sv[0], FALSE);
  // The name a daemon of our own speaks for, as a local connection has it.
  cnx->tlsHost = strdup("localhost");
  return cnx;
}

// A failed step closes the working socket and says why.
void CnxFuzzFailed(CnxConnection *cnx) {
  FUZZ_CHECK(cnx->workingFd == -1 && cnx->sock == nullptr);
  FUZZ_CHECK(cnx->error != CNX_ERR_NONE);
}

void CnxFuzzDaemon(uint8_t mode, CnxConnection *cnx) {
  CnxParams *params = Cnx_AllocParams();
  FUZZ_CHECK(params != nullptr);
  if (mode & 0x20) {
    CnxParams_SetLocal(params, nullptr, nullptr);
  } else {
    CnxParams_SetTcp(params, "daemon.invalid", 902, "alice", "pa55 w0rd");
    params->scramble = (mode & 0x08) != 0;
  }
  int kind = mode & 7;
  switch (kind) {
  case 1:
    CnxParams_SetGlobal(params, "server-vmdb");
    break;
  case 2:
    CnxParams_SetConnect(params, "/vms/a vm/a.rux", "rux-vmdb", (mode & 0x10) != 0, FALSE);
    break;
  case 3:
    CnxParams_SetKelda(params, "kelda-1");
    break;
  case 4:
    CnxParams_SetProxyService(params, "host.invalid:902");
    break;
  default:
    CnxParams_SetBannerOnly(params);
    break;
  }
  Bool ok = CnxBanner(cnx);
  if (ok) {
    int protocols = Cnx_GetDisplayProtocols(cnx);
    FUZZ_CHECK(protocols != 0 && (protocols & ~(CNX_DISPLAY_IPC | CNX_DISPLAY_VNC)) == 0);
    if (kind != 0) {
      ok = CnxLogin(params, cnx) && CnxServiceCommand(params, cnx);
    }
  }
  if (!ok) {
    CnxFuzzFailed(cnx);
  } else if (cnx->hasTicket) {
    // A ticket is taken only whole: a secret, a host and a port.
    FUZZ_CHECK(kind == 2);
    FUZZ_CHECK(cnx->ticket.ticket != nullptr && cnx->ticket.host != nullptr);
    FUZZ_CHECK(cnx->ticket.ticket[0] != '\0' && strchr(cnx->ticket.ticket, ',') == nullptr);
    FUZZ_CHECK(cnx->ticket.host[0] != '\0' && strchr(cnx->ticket.host, ',') == nullptr);
    FUZZ_CHECK(cnx->ticket.port >= 0 && cnx->ticket.port <= 65535);
  }
  Cnx_FreeParams(params);
}

void CnxFuzzProxy(CnxConnection *cnx) {
  CnxParams *params = Cnx_AllocParams();
  FUZZ_CHECK(params != nullptr);
  CnxParams_SetTcp(params, "daemon.invalid", 902, "alice", "pw");
  CnxParams_SetProxy(params, "proxy.invalid", 3128, nullptr);
  if (CnxProxyRequest(params, cnx)) {
    // The tunnel stands: the socket stays for the daemon's banner.
    FUZZ_CHECK(cnx->workingFd >= 0 && cnx->sock == nullptr);
  } else {
    FUZZ_CHECK(cnx->workingFd == -1 && cnx->error == CNX_ERR_PROXY);
  }
  Cnx_FreeParams(params);
}

void CnxFuzzReplies(uint8_t mode, CnxConnection *cnx) {
  static const size_t sizes[] = {1, 16, 256, 1024};
  size_t size = sizes[(mode >> 3) & 3];
  std::string buf(size, '\0');
  // Each reply takes at least one line of the input, so this ends.
  for (;;) {
    int code = CnxReadReply(cnx, &buf[0], size);
    if (code == 0) {
      CnxFuzzFailed(cnx);
      break;
    }
    FUZZ_CHECK(strlen(buf.c_str()) < size);
  }
}

// Any text, with the key a login uses (no setting here: the default): a
// password that unscrambles scrambles back to no longer a text, which
// unscrambles to it again.
void CnxFuzzUnscramble(const std::string &text) {
  char *key = CnxScrambleKey();
  char *password = CnxUnscramblePassword(text.c_str(), key);
  if (password != nullptr) {
    char *again = CnxScramblePassword(password, key);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(strlen(again) <= text.size());
    char *back = CnxUnscramblePassword(again, key);
    FUZZ_CHECK(back != nullptr && strcmp(back, password) == 0);
    free(back);
    free(again);
    free(password);
  }
  free(key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t mode = fuzz::TakeByte(&data, &size);
  std::string bytes = fuzz::Bytes(data, size < FUZZ_CNX_MAX_BYTES ? size : FUZZ_CNX_MAX_BYTES);
  if ((mode & 7) == 6) {
    CnxFuzzUnscramble(fuzz::Text(data, size));
    fuzz::EndInput();
    return 0;
  }
  CnxInt_SetPlaces(&cnxFuzzPlaces);
  int peer = -1;
  CnxConnection *cnx = CnxFuzzConnection(bytes, &peer);
  switch (mode & 7) {
  case 5:
    CnxFuzzProxy(cnx);
    break;
  case 7:
    CnxFuzzReplies(mode, cnx);
    break;
  default:
    CnxFuzzDaemon(mode, cnx);
    break;
  }
  Cnx_FreeConnection(cnx);
  close(peer);
  CnxInt_SetPlaces(nullptr);
  fuzz::EndInput();
  return 0;
}
