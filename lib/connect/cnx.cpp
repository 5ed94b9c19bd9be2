// The daemon connection: parameters, the banner, the login, the service command
// with its tickets, and the socket handed out at the end. Every read of the
// protocol waits with a time limit (CnxInt_Places), so a silent daemon cannot
// hold the caller for ever; every failure closes the working socket and leaves
// a code and a text in the connection.
#include "lib/connect/cnx.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/connect/cnxInt.h"
#include "lib/connect/cnxUnix.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/runtime/fdUtil.h"
#include "lib/ssl/ssl.h"
#include "lib/string/str.h"
#include "lib/user/log.h"

// Size of a reply buffer, closing NUL included. CnxReadLine also counts the CR and LF against it,
// so with 1024 the longest text of one line is 1021 characters.
#define CNX_REPLY_SIZE 1024
#define CNX_LINE_MAX 1016
// The prefix holds the code and its blank, so matching it also proves that the first banner line
// is a 220 line with nothing to follow; a banner opening with "220-" is refused.
#define CNX_BANNER_PREFIX "220 Qorvex Authentication Daemon Version "
#define CNX_VERSION_MAJOR 1u
#define CNX_VERSION_MINOR 10u

/*
 * The system folders and the time limits
 */

static const CnxPlaces cnxDefaultPlaces = {
    "/var/run/qorvex", "/var/log/qorvex/authd_", "/usr/sbin/qorvex-authd",
    600 * 1000, // a daemon line
    30 * 1000,  // host look-up
    30 * 1000,  // TCP connect
    60 * 1000,  // a proxy line
    60 * 1000,  // TLS handshake
};
// One setting for the whole process, read without a lock at each use.
static const CnxPlaces *cnxPlaces = &cnxDefaultPlaces;

// Keeps the pointer and not a copy, so the caller's record must stay alive until another one is
// set. NULL brings the defaults back.
void CnxInt_SetPlaces(const CnxPlaces *places) {
  cnxPlaces = places != NULL ? places : &cnxDefaultPlaces;
}

const CnxPlaces *CnxInt_Places(void) {
  return cnxPlaces;
}

/*
 * Parameters
 */

CnxParams *Cnx_AllocParams(void) {
  // The zeroed record matters: the setters free the old string before they store a new one, which
  // on first use must be a NULL.
  return static_cast<CnxParams *>(calloc(1, sizeof(CnxParams)));
}

// Frees the old strings before copying the new ones, so neither argument may point at the record's
// own user or password.
static void CnxParamsSetUser(CnxParams *params, const char *user, const char *password) {
  free(params->user);
  Util_ZeroFreeString(params->password);
  params->credKind = CNX_CRED_USER;
  params->user = Util_SafeStrdup(user);
  params->password = Util_SafeStrdup(password != NULL ? password : "");
  // Asks CnxLogin to try the scrambled form first; it clears the flag again when no scrambled
  // password can be made.
  params->scramble = TRUE;
}

void CnxParams_SetTcp(CnxParams *params, const char *host, int port, const char *user,
                      const char *password) {
  params->transport = CNX_TRANSPORT_TCP;
  free(params->host);
  params->host = Util_SafeStrdup(host);
  params->port = port;
  // With no user the credentials already in the record stay as they are. A direct TCP connection
  // is later refused if there is still no user, unless the service is banner-only or the
  // credentials are of the proxy kind.
  if (user != NULL) {
    CnxParamsSetUser(params, user, password);
  }
}

void CnxParams_SetLocal(CnxParams *params, const char *user, const char *password) {
  params->transport = CNX_TRANSPORT_LOCAL;
  if (user != NULL) {
    CnxParamsSetUser(params, user, password);
  } else {
    // This kind lets CnxLogin succeed without sending a line.
    params->credKind = CNX_CRED_LOCAL;
  }
}

// Needs neither host nor login, because Cnx_Connect hands such a record to Cnx_HandOffToServerd
// before any of the protocol runs.
void CnxParams_SetServerd(CnxParams *params) {
  params->transport = CNX_TRANSPORT_SERVERD;
  params->credKind = CNX_CRED_NONE;
}

void CnxParams_SetProxy(CnxParams *params, const char *proxyHost, int proxyPort,
                        const char *noProxy) {
  // Call CnxParams_SetTcp first: for a record with another transport, or none yet, the proxy
  // settings are silently ignored.
  if (params->transport != CNX_TRANSPORT_TCP) {
    return;
  }
  params->useProxy = TRUE;
  free(params->proxyHost);
  free(params->noProxy);
  params->proxyHost = Util_SafeStrdup(proxyHost);
  params->proxyPort = proxyPort;
  params->noProxy = Util_SafeStrdup(noProxy);
}

static void CnxParamsSetService(CnxParams *params, int kind, const char *service) {
  params->serviceKind = kind;
  free(params->service);
  params->service = Util_SafeStrdup(service);
}

// The start flag picks between CONNECT and CONNECT_NOSTART in CnxServiceCommand, while debug is
// read by Cnx_StartVM to pick STARTDEBUG.
void CnxParams_SetConnect(CnxParams *params, const char *configPath, const char *service,
                          Bool start, Bool debug) {
  CnxParamsSetService(params, CNX_SERVICE_CONNECT, service);
  free(params->configPath);
  params->configPath = Util_SafeStrdup(configPath);
  params->start = start;
  params->debug = debug;
}

void CnxParams_SetGlobal(CnxParams *params, const char *service) {
  CnxParamsSetService(params, CNX_SERVICE_GLOBAL, service);
}

void CnxParams_SetKelda(CnxParams *params, const char *argument) {
  CnxParamsSetService(params, CNX_SERVICE_KELDA, argument);
}

void CnxParams_SetProxyService(CnxParams *params, const char *target) {
  CnxParamsSetService(params, CNX_SERVICE_PROXY, target);
  // Makes CnxLogin send nothing and lifts the need for a user name. Since the transport setters
  // may write the same field, this call has to come after them.
  params->credKind = CNX_CRED_PROXY;
}

// The connection ends after the banner: Cnx_Connect skips both login and service command for this
// kind.
void CnxParams_SetBannerOnly(CnxParams *params) {
  params->serviceKind = CNX_SERVICE_BANNER;
}

void CnxParams_SetRaw(CnxParams *params) {
  params->serviceKind = CNX_SERVICE_RAW;
}

// Wipes how to reach the daemon and who logs in, but keeps the service kind, service, config path,
// start and debug. Cnx_Connect depends on this: after a ticket it fills in a new host and login,
// and the same command is sent again.
void CnxParams_Clear(CnxParams *params) {
  // Transport 0 is a record that was never given one.
  if (params->credKind < CNX_CRED_NONE || params->credKind > CNX_CRED_PROXY ||
      params->transport < 0 || params->transport > CNX_TRANSPORT_SERVERD) {
    // Checked before anything is freed, since kinds out of range mean that the record is damaged
    // or already gone.
    NOT_REACHED();
  }
  free(params->user);
  Util_ZeroFreeString(params->password);
  params->user = params->password = NULL;
  params->credKind = CNX_CRED_NONE;
  params->scramble = FALSE;
  free(params->host);
  free(params->proxyHost);
  free(params->noProxy);
  params->host = params->proxyHost = params->noProxy = NULL;
  params->transport = 0;
  params->port = params->proxyPort = 0;
  // The proxy goes with the rest, so the host named by a ticket is dialled directly.
  params->useProxy = FALSE;
}

// Also releases the config path and service that CnxParams_Clear leaves alone. NULL is accepted,
// which lets callers clean up after a failed allocation without a test.
void Cnx_FreeParams(CnxParams *params) {
  if (params == NULL) {
    return;
  }
  if (params->serviceKind < 0 || params->serviceKind > CNX_SERVICE_RAW2) {
    NOT_REACHED();
  }
  CnxParams_Clear(params);
  free(params->configPath);
  free(params->service);
  free(params);
}

// Picks the transport by host and the command by configPath. For example, host "a" with port 0 and
// neither path nor service gives TCP to a:902 and "GLOBAL server-vmdb"; with a path it gives
// "CONNECT path rux-vmdb". The caller owns the result, which is NULL when memory runs out.
CnxParams *Cnx_BuildParams(const char *host, int port, const char *user, const char *password,
                           const char *configPath, const char *service) {
  CnxParams *params = Cnx_AllocParams();
  if (params == NULL) {
    return NULL;
  }
  if (host != NULL) {
    CnxParams_SetTcp(params, host, port == 0 ? 902 : port, user, password);
  } else {
    CnxParams_SetLocal(params, user, password);
  }
  if (service == NULL) {
    service = configPath != NULL ? "rux-vmdb" : "server-vmdb";
  }
  if (configPath != NULL) {
    CnxParams_SetConnect(params, configPath, service, TRUE, FALSE);
  } else {
    CnxParams_SetGlobal(params, service);
  }
  return params;
}

CnxParams *Cnx_BuildRawParams(const char *host, int port) {
  CnxParams *params = Cnx_AllocParams();
  if (params == NULL) {
    return NULL;
  }
  if (host != NULL) {
    // The empty user name is there to be non-NULL: CnxTransportAndBanner refuses a direct TCP
    // connection without a user, even though a raw service never logs in.
    CnxParams_SetTcp(params, host, port == 0 ? 905 : port, "", "");
  } else {
    CnxParams_SetLocal(params, NULL, NULL);
  }
  CnxParams_SetRaw(params);
  return params;
}

CnxParams *Cnx_BuildServerdParams(const char *service) {
  CnxParams *params = Cnx_AllocParams();
  if (params == NULL) {
    return NULL;
  }
  CnxParams_SetServerd(params);
  // The service kind has to be the global one, as Cnx_Connect refuses any other for this
  // transport.
  CnxParams_SetGlobal(params, service);
  return params;
}

/*
 * The connection record
 */

Bool Cnx_Init(void) {
  return TRUE;
}

Bool Cnx_Exit(void) {
  return TRUE;
}

CnxConnection *Cnx_AllocConnection(void) {
  CnxConnection *cnx = static_cast<CnxConnection *>(calloc(1, sizeof(CnxConnection)));
  if (cnx != NULL) {
    // Descriptor 0 is a valid one, so -1 marks "none". workingFd holds the socket while the
    // protocol runs; CnxFinish moves it to fd when all is done.
    cnx->fd = -1;
    cnx->workingFd = -1;
  }
  return cnx;
}

// The ticket is wiped and not just freed, because it serves as both user name and password for the
// next login. Clearing hasTicket is what lets the loop in Cnx_Connect end.
static void CnxDropTicket(CnxConnection *cnx) {
  Util_ZeroFreeString(cnx->ticket.ticket);
  free(cnx->ticket.host);
  cnx->ticket.ticket = cnx->ticket.host = NULL;
  cnx->ticket.port = 0;
  cnx->hasTicket = FALSE;
}

static void CnxClearError(CnxConnection *cnx) {
  cnx->error = CNX_ERR_NONE;
  free(cnx->errorText);
  cnx->errorText = NULL;
}

// Closes whatever the connection still owns. Sockets handed out with take are not touched, since
// taking them sets the field back to -1.
void Cnx_FreeConnection(CnxConnection *cnx) {
  if (cnx == NULL) {
    return;
  }
  SSLSock_Close(cnx->sock);
  if (cnx->fd >= 0) {
    close(cnx->fd);
  }
  if (cnx->workingFd >= 0) {
    close(cnx->workingFd);
  }
  CnxClearError(cnx);
  free(cnx->host);
  free(cnx->tlsHost);
  CnxDropTicket(cnx);
  memset(cnx, 0, sizeof *cnx);
  free(cnx);
}

static void CnxVSetError(CnxConnection *cnx, CnxError code, const char *fmt, va_list args) {
  char text[1024];
  // The new text is built before the old one is freed, so an argument may point into the old error
  // text. Text beyond the buffer is cut.
  Str_VFormat(text, sizeof text, fmt, args);
  free(cnx->errorText);
  cnx->error = code;
  // An empty message is kept as NULL, so readers of errorText have to expect an error code without
  // a text.
  cnx->errorText = text[0] != '\0' ? Util_SafeStrdup(text) : NULL;
}

void CnxSetError(CnxConnection *cnx, CnxError code, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  CnxVSetError(cnx, code, fmt, args);
  va_end(args);
}

// Releases the wrapper and closes the working socket.
static void CnxCloseWorking(CnxConnection *cnx) {
  // The wrapper goes first because it still works on the descriptor. It was made without ownership
  // of it, so the descriptor needs its own close.
  SSLSock_Close(cnx->sock);
  cnx->sock = NULL;
  if (cnx->workingFd >= 0) {
    close(cnx->workingFd);
    cnx->workingFd = -1;
  }
}

// The socket is closed before the message is formatted, so no argument may point into the SSL
// wrapper; copy such text first, as CnxBanner does. With a NULL fmt the socket is closed and the
// earlier code and text stay.
void CnxCloseForError(CnxConnection *cnx, CnxError code, const char *fmt, ...) {
  CnxCloseWorking(cnx);
  if (fmt != NULL) {
    va_list args;
    va_start(args, fmt);
    CnxVSetError(cnx, code, fmt, args);
    va_end(args);
  }
}

// Without take the descriptor is only lent and the connection still closes it. With take the
// caller owns it, unless a wrapper is present: then the answer is -1 and nothing changes hands.
int Cnx_GetFd(CnxConnection *cnx, Bool take) {
  int fd = cnx->fd;
  if (take && fd >= 0) {
    if (cnx->sock != NULL) {
      Log("CNX: the connection runs in SSL; its socket goes with its wrapper\n");
      return -1;
    }
    cnx->fd = -1;
  }
  return fd;
}

SSLSock *Cnx_GetSock(CnxConnection *cnx, Bool take) {
  if (cnx->fd < 0) {
    return NULL;
  }
  // CnxFinish drops a plain wrapper, so one is made here on demand around the finished socket.
  if (cnx->sock == NULL) {
    cnx->sock = SSLSock_New(cnx->fd, FALSE);
  }
  SSLSock *sock = cnx->sock;
  if (take) {
    // Ownership moves in one step: the wrapper now closes the descriptor itself, and the
    // connection forgets both, so that Cnx_FreeConnection does not close the same number a second
    // time.
    SSLSock_SetCloseFd(sock, TRUE);
    cnx->sock = NULL;
    cnx->fd = -1;
  }
  return sock;
}

// The socket of a protocol still under way, for instance after Cnx_StartVM without waiting. Taking
// it frees the wrapper but leaves the descriptor open for the caller.
int Cnx_GetPendingFd(CnxConnection *cnx, Bool take) {
  int fd = cnx->workingFd;
  if (take && fd >= 0) {
    SSLSock_Close(cnx->sock);
    cnx->sock = NULL;
    cnx->workingFd = -1;
  }
  return fd;
}

Bool Cnx_UsesSSL(const CnxConnection *cnx) {
  return cnx->ssl;
}

void Cnx_SetUsesSSL(CnxConnection *cnx, Bool ssl) {
  cnx->ssl = ssl;
}

const char *Cnx_GetHost(const CnxConnection *cnx) {
  return cnx->host;
}

int Cnx_GetDisplayProtocols(const CnxConnection *cnx) {
  return cnx->displayProtocols;
}

// Writes *text only when there is both an error and a text, so the caller should set it to NULL
// beforehand. The copy belongs to the caller.
CnxError Cnx_GetError(const CnxConnection *cnx, char **text) {
  if (cnx->error != CNX_ERR_NONE && cnx->errorText != NULL && text != NULL) {
    *text = Util_SafeStrdup(cnx->errorText);
  }
  return cnx->error;
}

const char *Cnx_GetErrorText(const CnxConnection *cnx) {
  if (cnx == NULL) {
    return "NULL connection handle";
  }
  return cnx->errorText;
}

Bool Cnx_HasPendingInput(const CnxConnection *cnx) {
  if (cnx->workingFd < 0) {
    return FALSE;
  }
  // Bytes already decrypted inside the wrapper do not show in a poll of the descriptor, so they
  // are asked for first; the poll itself does not wait.
  if (cnx->sock != NULL && SSLSock_Pending(cnx->sock) > 0) {
    return TRUE;
  }
  return WaitUntil_Fd(cnx->workingFd, POLLIN, 0, NULL) == 1;
}

/*
 * Lines and replies
 */

Bool CnxSendLine(CnxConnection *cnx, Bool secret, const char *fmt, ...) {
  if (cnx->fd < 0 && cnx->workingFd < 0) {
    cnx->error = CNX_ERR_NOSOCKET;
    return FALSE;
  }
  // Room for 1016 characters, CR, LF and a NUL. vsnprintf is given 1017 bytes, so a line of
  // exactly 1016 passes, and a longer one shows in n, which is the length it would have had.
  char line[CNX_LINE_MAX + 3];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(line, CNX_LINE_MAX + 1, fmt, args);
  va_end(args);
  // A command is never cut or split: a cut path names another file, and a line
  // break inside a value would send a command of the peer's choosing.
  if (n < 0 || n > CNX_LINE_MAX || strpbrk(line, "\r\n") != NULL) {
    Util_Zero(line, sizeof line);
    if (n > CNX_LINE_MAX) {
      CnxCloseForError(cnx, CNX_ERR_ARGS, "Command for qorvex-authd is too long (%d bytes).", n);
    } else {
      CnxCloseForError(cnx, CNX_ERR_ARGS, "Command for qorvex-authd holds a line break.");
    }
    return FALSE;
  }
  // Copies the closing NUL as well, but len leaves it out: "USER bob" has n = 8 and goes out as 10
  // bytes.
  memcpy(line + n, "\r\n", 3);
  size_t len = (size_t)n + 2;
  size_t done = 0;
  // One limit for the whole line: partial writes do not extend it, unlike in CnxReadLine, where
  // each byte starts the wait anew.
  int64 deadline = WaitUntil_NowMs() + cnxPlaces->lineMs;
  int fd = cnx->workingFd >= 0 ? cnx->workingFd : cnx->fd;
  Bool ok = TRUE;
  // Keeps the cause apart from errno, which the wiping and closing below could change before the
  // message is built.
  int err = 0;
  while (done < len) {
    // A write may take only part of the line, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into EPIPE, where a plain send would raise SIGPIPE and could end the process.
    ssize_t w = cnx->sock != NULL ? SSLSock_Write(cnx->sock, line + done, len - done)
                                  : send(fd, line + done, len - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += (size_t)w;
      continue;
    }
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w < 0 && errno == EAGAIN) {
      int r = WaitUntil_Fd(fd, POLLOUT, WaitUntil_RemainingMs(deadline), NULL);
      if (r == 1) {
        continue;
      }
      // A timeout sets no errno of its own, so ETIMEDOUT is put in for the message; EPIPE below
      // does the same for a write of zero bytes.
      err = r == 0 ? ETIMEDOUT : errno;
    } else {
      err = w == 0 ? EPIPE : errno;
    }
    ok = FALSE;
    break;
  }
  // Wiped on success and on failure alike, so a password does not stay behind on the stack.
  if (secret) {
    Util_Zero(line, sizeof line);
  }
  if (!ok) {
    CnxCloseForError(cnx, CNX_ERR_IO, "Error writing to qorvex-authd socket. Reason: %s",
                     strerror(err));
  }
  return ok;
}

// Reads one CRLF line through cnx->sock, which must exist, and returns it without its line end. It
// takes a single byte at a time so that nothing beyond the line is consumed: the next bytes may
// belong to a TLS handshake or to the stream handed to the caller.
Bool CnxReadLine(CnxConnection *cnx, char *buf, size_t size, int limitMs) {
  size_t n = 0;
  int64 deadline = WaitUntil_NowMs() + limitMs;
  for (;;) {
    // Polling is skipped while the wrapper holds decrypted bytes, as the descriptor could stay
    // quiet although data is there.
    if (SSLSock_Pending(cnx->sock) == 0) {
      int r = WaitUntil_Fd(cnx->workingFd, POLLIN, WaitUntil_RemainingMs(deadline), NULL);
      if (r == 0) {
        CnxCloseForError(cnx, CNX_ERR_IO, "Connection terminated by server");
        return FALSE;
      }
      if (r < 0) {
        CnxCloseForError(cnx, CNX_ERR_IO, "Error reading from qorvex-authd socket. Reason: %s",
                         strerror(errno));
        return FALSE;
      }
    }
    char c;
    ssize_t got = SSLSock_Read(cnx->sock, &c, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      // Goes back to waiting with the deadline unchanged, so interruptions alone cannot stretch
      // the limit.
      continue;
    }
    if (got < 0) {
      CnxCloseForError(cnx, CNX_ERR_IO, "Error reading from qorvex-authd socket. Reason: %s",
                       strerror(errno));
      return FALSE;
    }
    if (got == 0) {
      // The end of the stream: no byte will come, however long one waits.
      CnxCloseForError(cnx, CNX_ERR_IO, "Connection terminated by server");
      return FALSE;
    }
    // The limit is for silence and not for the line: each byte received grants a full limitMs
    // again.
    deadline = WaitUntil_NowMs() + limitMs;
    buf[n++] = c;
    // Tested after each byte, so a line that fills the buffer is refused even if that byte is its
    // line feed.
    if (n >= size) {
      buf[size - 1] = '\0';
      CnxCloseForError(cnx, CNX_ERR_MALFORMED,
                       "Buffer overrun while reading from network connection");
      return FALSE;
    }
    if (c == '\n') {
      // A line feed without a carriage return before it is refused, and n < 2 keeps the look-back
      // inside the buffer. For "OK" CR LF, n is 4 and the NUL replaces the CR at index 2.
      if (n < 2 || buf[n - 2] != '\r') {
        buf[n - 1] = '\0';
        CnxCloseForError(cnx, CNX_ERR_MALFORMED, "Malformed response from server");
        return FALSE;
      }
      buf[n - 2] = '\0';
      // A complete line wipes out any earlier error, so a failure must be reported after the last
      // successful read.
      CnxClearError(cnx);
      return TRUE;
    }
  }
}

// The code at the start of line and whether more lines follow; FALSE when the
// line has no code followed by a blank or a hyphen. 0 is no code: it is what
// CnxReadReply gives for a failure.
static Bool CnxParseCode(const char *line, int *code, Bool *more) {
  // "331 Password" gives code 331 and no more lines; "220-Hello" gives 220 and more to come.
  if (strlen(line) < 4) {
    return FALSE;
  }
  char *end;
  // strtol reports an overflow only through errno and does not clear it on success.
  errno = 0;
  long v = strtol(line, &end, 10);
  if (end == line || errno != 0 || v <= 0 || v > INT_MAX || (*end != ' ' && *end != '-')) {
    return FALSE;
  }
  *code = (int)v;
  *more = *end == '-';
  return TRUE;
}

// Collects a whole reply into buf, lines joined by line feeds with their codes kept, and returns
// the code. 0 means failure, with the error already set. size must be at least 1.
int CnxReadReply(CnxConnection *cnx, char *buf, size_t size) {
  if (cnx->workingFd < 0) {
    cnx->error = CNX_ERR_NOSOCKET;
    return 0;
  }
  buf[0] = '\0';
  char line[CNX_REPLY_SIZE];
  int code = 0;
  Bool more = TRUE;
  Bool first = TRUE;
  Bool full = FALSE;
  size_t used = 0;
  while (more) {
    if (!CnxReadLine(cnx, line, sizeof line, cnxPlaces->lineMs)) {
      return 0;
    }
    if (first) {
      if (!CnxParseCode(line, &code, &more)) {
        CnxCloseForError(cnx, CNX_ERR_MALFORMED, "Badly formed response from qorvex-authd: '%s'",
                         line);
        return 0;
      }
      first = FALSE;
    } else if (strncmp(line, "    ", 4) == 0) {
      // A line indented by four blanks carries no code and cannot end the reply. In "200-a", "
      // b", "200 c", only the last line stops the loop.
      more = TRUE;
    } else {
      int next;
      if (!CnxParseCode(line, &next, &more)) {
        CnxCloseForError(cnx, CNX_ERR_MALFORMED, "Badly formed response from qorvex-authd: '%s'",
                         line);
        return 0;
      }
      if (next != code) {
        CnxCloseForError(cnx, CNX_ERR_MALFORMED,
                         "Error code mismatch in multi-line qorvex-authd response. First line "
                         "error code %d, next line %d.",
                         code, next);
        return 0;
      }
    }
    // A ticket reply holds a secret: its lines are never logged.
    Bool secret = code == 630;
    size_t len = strlen(line);
    size_t sep = used > 0 ? 1 : 0;
    // Leaves a byte for the NUL: with size 1024 and 1000 bytes used, a line of 22 fits exactly,
    // since 1000 + 1 + 22 = 1023.
    if (!full && used + sep + len <= size - 1) {
      if (sep) {
        buf[used++] = '\n';
      }
      memcpy(buf + used, line, len + 1);
      used += len;
    } else {
      if (!full) {
        Log("Buffer full, discarding the rest of the data\n");
        if (!secret) {
          Log("buffer: %s\n", buf);
        }
        // Stays set, so a later short line is not joined on after a gap. Reading goes on to the
        // end of the reply, or its remaining lines would be taken for the answer to the next
        // command. The code is still returned.
        full = TRUE;
      }
      if (!secret) {
        Log("discarded: %s\n", line);
      }
    }
    Util_Zero(line, sizeof line);
  }
  return code;
}

// Drops the first four characters of each line, the code with its separator or the indent:
// "200-a", "    b", "200 c" become "a", "b", "c". A shorter line becomes empty. The output is cut
// to size, which must be at least 1, and always ends in a NUL.
void CnxStripReply(const char *reply, char *out, size_t size) {
  size_t o = 0;
  const char *p = reply;
  while (*p != '\0' && o + 1 < size) {
    const char *nl = strchr(p, '\n');
    size_t len = nl != NULL ? (size_t)(nl - p) : strlen(p);
    size_t skip = len < 4 ? len : 4;
    for (size_t i = skip; i < len && o + 1 < size; i++) {
      out[o++] = p[i];
    }
    if (nl == NULL) {
      break;
    }
    if (o + 1 < size) {
      out[o++] = '\n';
    }
    p = nl + 1;
  }
  out[o] = '\0';
}

/*
 * Banner, login and service
 */

Bool CnxBanner(CnxConnection *cnx) {
  char banner[CNX_REPLY_SIZE];
  if (CnxReadReply(cnx, banner, sizeof banner) == 0) {
    return FALSE;
  }
  const size_t prefixLen = strlen(CNX_BANNER_PREFIX);
  unsigned major = 0, minor = 0;
  // The major number must be equal and the minor at most ours: 1.0 to 1.10 pass, while 1.11 and
  // 2.0 are refused. A version that does not parse as two numbers fails too.
  Bool ok = strncmp(banner, CNX_BANNER_PREFIX, prefixLen) == 0 &&
            sscanf(banner + prefixLen, "%u.%u", &major, &minor) == 2 &&
            major == CNX_VERSION_MAJOR && minor <= CNX_VERSION_MINOR;
  if (!ok) {
    const char *version = strstr(banner, "Version ");
    CnxCloseForError(cnx, CNX_ERR_VERSION,
                     "qorvex-authd version (%s) does not match that of client (%u.%u)",
                     version != NULL ? version + strlen("Version ") : banner, CNX_VERSION_MAJOR,
                     CNX_VERSION_MINOR);
    return FALSE;
  }
  // The banner itself arrives in plain text and may ask for TLS. The handshake then runs on the
  // same socket before CnxLogin, so that the user name and password travel encrypted.
  if (strstr(banner, "SSL") != NULL) {
    cnx->ssl = TRUE;
    if (!SSLSock_Connect(cnx->sock, cnx->tlsHost, cnxPlaces->handshakeMs)) {
      char reason[256];
      // Copied out because CnxCloseForError releases the wrapper, and its text with it, before
      // formatting the message.
      Str_Format(reason, sizeof reason, "%s", SSLSock_GetErrorText(cnx->sock));
      CnxCloseForError(cnx, CNX_ERR_CONNECT, "Cannot establish an SSL connection to %s: %s",
                       cnx->tlsHost != NULL ? cnx->tlsHost : "", reason);
      return FALSE;
    }
  }
  int protocols = 0;
  const char *mks = strstr(banner, "MKSDisplayProtocol:");
  if (mks != NULL) {
    mks += strlen("MKSDisplayProtocol:");
    if (strstr(mks, "IPC") != NULL) {
      protocols |= CNX_DISPLAY_IPC;
    }
    if (strstr(mks, "VNC") != NULL) {
      protocols |= CNX_DISPLAY_VNC;
    }
  }
  // A daemon that names no known display protocol is taken to offer IPC.
  cnx->displayProtocols = protocols != 0 ? protocols : CNX_DISPLAY_IPC;
  cnx->soap = strstr(banner, "ServerDaemonProtocol:SOAP") != NULL;
  return TRUE;
}

// Builds the same form that CnxBanner looks for, with a blank after each name: both bits give
// "MKSDisplayProtocol:IPC VNC ".
Bool Cnx_FormatDisplayProtocols(int protocols, char *buf, size_t size) {
  return Str_Format(buf, size, "MKSDisplayProtocol:%s%s",
                    (protocols & CNX_DISPLAY_IPC) != 0 ? "IPC " : "",
                    (protocols & CNX_DISPLAY_VNC) != 0 ? "VNC " : "") >= 0;
}

// The transport, then (unless the service is raw) the banner.
static Bool CnxTransportAndBanner(CnxParams *params, CnxConnection *cnx) {
  // Set anew on each attempt, since a ticket can send the next one to another host.
  free(cnx->tlsHost);
  cnx->tlsHost = NULL;
  switch (params->transport) {
  case CNX_TRANSPORT_TCP:
    // A proxy is used only if one is set and CnxUseProxy agrees for this host. The tunnel has to
    // leave its socket in workingFd, where the wrapper below picks it up.
    if (params->useProxy && CnxUseProxy(params, params->host)) {
      if (!CnxProxyTunnel(params, cnx)) {
        return FALSE;
      }
    } else {
      // Refused before dialling. This test covers the direct path only; through a proxy, missing
      // credentials are noticed in CnxLogin.
      if (params->user == NULL && params->serviceKind != CNX_SERVICE_BANNER &&
          params->credKind != CNX_CRED_PROXY) {
        CnxSetError(cnx, CNX_ERR_ARGS, "Must specify username and password");
        return FALSE;
      }
      int fd = CnxTcpConnect(cnx, params->host, params->port, CNX_ERR_CONNECT);
      if (fd < 0) {
        return FALSE;
      }
      cnx->workingFd = fd;
    }
    // TLS gets the name of the daemon's host, also when the connection runs through a proxy.
    cnx->tlsHost = Util_SafeStrdup(params->host);
    break;
  case CNX_TRANSPORT_LOCAL:
    if (!Cnx_StartLocalDaemon(params, cnx)) {
      return FALSE;
    }
    // A daemon of our own on a socket pair speaks for this host.
    cnx->tlsHost = Util_SafeStrdup("localhost");
    break;
  default:
    // Reached with transport 0, and with the serverd transport when the caller is Cnx_StartVM.
    CnxSetError(cnx, CNX_ERR_ARGS, "No way to reach qorvex-authd was given.");
    return FALSE;
  }
  // Raw services return with no wrapper and not a byte read, so the caller sees the stream from
  // its very start.
  if (params->serviceKind == CNX_SERVICE_RAW || params->serviceKind == CNX_SERVICE_RAW2) {
    return TRUE;
  }
  cnx->sock = SSLSock_New(cnx->workingFd, FALSE);
  return CnxBanner(cnx);
}

// Sends USER and, if asked, the password. Local and proxy credentials need no exchange and succeed
// at once. On failure the working socket is closed and the error is set.
Bool CnxLogin(CnxParams *params, CnxConnection *cnx) {
  if (params->credKind == CNX_CRED_LOCAL || params->credKind == CNX_CRED_PROXY) {
    return TRUE;
  }
  if (params->credKind != CNX_CRED_USER) {
    CnxCloseForError(cnx, CNX_ERR_ARGS, "Must specify username and password");
    return FALSE;
  }
  char *scrambled = NULL;
  if (params->scramble) {
    char *key = CnxScrambleKey();
    scrambled = CnxScramblePassword(params->password, key);
    free(key);
    if (scrambled == NULL) {
      // Without a scrambled form the login below uses PASS with the password as given.
      params->scramble = FALSE;
    }
  }
  char reply[CNX_REPLY_SIZE];
  int code = 0;
  if (CnxSendLine(cnx, FALSE, "USER %s", params->user)) {
    code = CnxReadReply(cnx, reply, sizeof reply);
    // Only 331 asks for a password. If USER is answered with 230 the login is complete, and other
    // codes go straight to the switch.
    if (code == 331) {
      Bool sent = scrambled != NULL ? CnxSendLine(cnx, TRUE, "XPAS %s", scrambled)
                                    : CnxSendLine(cnx, TRUE, "PASS %s", params->password);
      code = sent ? CnxReadReply(cnx, reply, sizeof reply) : 0;
    }
  }
  Util_ZeroFreeString(scrambled);
  switch (code) {
  // The send or the read has failed and has already closed the socket and set the error. reply may
  // be unset here, which is why this case must not use it.
  case 0:
    return FALSE;
  case 230:
    return TRUE;
  case 530:
    CnxCloseForError(cnx, CNX_ERR_ACCESS, "Login (username/password) incorrect");
    return FALSE;
  default:
    CnxCloseForError(cnx, CNX_ERR_PROTOCOL, "%s", reply);
    return FALSE;
  }
}

// Closes the connection for a refusal that CONNECT and START share; stripped is
// the reply text without its codes.
static void CnxFailVmReply(CnxConnection *cnx, int code, const char *stripped) {
  // Codes 550, 551 and the unknown ones pass on the daemon's own text; 552 and 553 get a fixed
  // message.
  switch (code) {
  case 550:
    CnxCloseForError(cnx, CNX_ERR_ACCESS, "%s", stripped);
    break;
  case 551:
    CnxCloseForError(cnx, CNX_ERR_CONFIG, "%s", stripped);
    break;
  case 553:
    CnxCloseForError(cnx, CNX_ERR_CONFIG, "Virtual machine config file does not exist.");
    break;
  case 552:
    CnxCloseForError(cnx, CNX_ERR_LOCALCONSOLE,
                     "Check to see if it is running in a Local Console.");
    break;
  default:
    CnxCloseForError(cnx, CNX_ERR_PROTOCOL, "%s", stripped);
    break;
  }
}

// "T,H,P" after "630 Ticket ": kept in the connection, or error 11.
static Bool CnxParseTicket(CnxConnection *cnx, const char *text) {
  // "abc,host1,902" gives ticket "abc", host "host1" and port 902. The split is at the first two
  // commas and the rest must be a number to its end, so a further comma or a second line makes the
  // ticket malformed.
  const char *c1 = strchr(text, ',');
  const char *c2 = c1 != NULL ? strchr(c1 + 1, ',') : NULL;
  long port = -1;
  if (c2 != NULL) {
    char *end;
    errno = 0;
    port = strtol(c2 + 1, &end, 10);
    if (end == c2 + 1 || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
      port = -1;
    }
  }
  // port stays -1 when a comma is missing or the number is bad, so past the first test both comma
  // pointers are known to be set. The other two tests refuse an empty ticket or host.
  if (port < 0 || c1 == text || c2 == c1 + 1) {
    CnxDropTicket(cnx);
    // The reply holds the ticket, a secret: its text is not kept.
    CnxCloseForError(cnx, CNX_ERR_PROTOCOL, "Malformed ticket in reply from qorvex-authd.");
    return FALSE;
  }
  CnxDropTicket(cnx);
  cnx->ticket.ticket = Util_SafeStrndup(text, (size_t)(c1 - text));
  cnx->ticket.host = Util_SafeStrndup(c1 + 1, (size_t)(c2 - c1 - 1));
  cnx->ticket.port = (int)port;
  cnx->hasTicket = TRUE;
  return TRUE;
}

// Sends the command for the service kind and judges the reply. TRUE means either connected or, for
// CONNECT, that a ticket was stored; the caller tells them apart by hasTicket.
Bool CnxServiceCommand(CnxParams *params, CnxConnection *cnx) {
  char reply[CNX_REPLY_SIZE];
  char stripped[CNX_REPLY_SIZE];
  const char *service = params->service != NULL ? params->service : "";
  Bool sent;
  switch (params->serviceKind) {
  case CNX_SERVICE_GLOBAL:
    sent = CnxSendLine(cnx, FALSE, "GLOBAL %s", service);
    break;
  case CNX_SERVICE_KELDA:
    sent = CnxSendLine(cnx, FALSE, "CONNECT_KELDA %s", service);
    break;
  case CNX_SERVICE_PROXY:
    sent = CnxSendLine(cnx, FALSE, "PROXY %s", service);
    break;
  case CNX_SERVICE_CONNECT:
    // The format supplies the blank before the service and the command word brings its own, as in
    // "CONNECT /vm/a.cfg rux-vmdb".
    sent = CnxSendLine(cnx, FALSE, "%s%s %s", params->start ? "CONNECT " : "CONNECT_NOSTART ",
                       params->configPath != NULL ? params->configPath : "", service);
    break;
  default:
    return TRUE;
  }
  int code = sent ? CnxReadReply(cnx, reply, sizeof reply) : 0;
  if (code == 0) {
    return FALSE;
  }
  // A 200 alone is not enough for GLOBAL, CONNECT_KELDA and CONNECT: the text must say "Connect"
  // as well. PROXY accepts any 200.
  Bool connected = code == 200 && strncmp(reply, "200 Connect ", 12) == 0;
  switch (params->serviceKind) {
  case CNX_SERVICE_PROXY:
    if (code == 200) {
      return TRUE;
    }
    break;
  case CNX_SERVICE_KELDA:
    if (code == 500) {
      CnxCloseForError(cnx, CNX_ERR_VERSION, "%s", reply);
      return FALSE;
    }
    /* fall through */
  case CNX_SERVICE_GLOBAL:
    if (code == 550) {
      CnxCloseForError(cnx, CNX_ERR_ACCESS, "%s", reply);
      return FALSE;
    }
    if (connected) {
      return TRUE;
    }
    break;
  case CNX_SERVICE_CONNECT:
    CnxStripReply(reply, stripped, sizeof stripped);
    switch (code) {
    case 200:
      if (connected) {
        return TRUE;
      }
      break;
    case 630:
      if (strncmp(reply, "630 Ticket ", 11) == 0) {
        Bool ok = CnxParseTicket(cnx, reply + 11);
        // Both buffers still hold the ticket in clear, so they are wiped once it has been parsed.
        Util_Zero(reply, sizeof reply);
        Util_Zero(stripped, sizeof stripped);
        return ok;
      }
      Util_Zero(stripped, sizeof stripped);
      CnxCloseForError(cnx, CNX_ERR_PROTOCOL, "Malformed ticket in reply from qorvex-authd.");
      Util_Zero(reply, sizeof reply);
      return FALSE;
    case 513:
      CnxCloseForError(cnx, CNX_ERR_VERSION, "Error creating ticket.");
      return FALSE;
    default:
      CnxFailVmReply(cnx, code, stripped);
      return FALSE;
    }
    break;
  }
  // Collects the replies that no case accepted, such as a 200 without the expected text.
  CnxCloseForError(cnx, CNX_ERR_PROTOCOL, "%s", reply);
  return FALSE;
}

// The protocol is done: the working socket becomes the connection's socket. A
// TLS wrapper stays with it (the TLS state is the stream); a plain one goes.
static void CnxFinish(CnxParams *params, CnxConnection *cnx) {
  if (cnx->sock != NULL && !SSLSock_UsesTLS(cnx->sock)) {
    SSLSock_Close(cnx->sock);
    cnx->sock = NULL;
  }
  cnx->fd = cnx->workingFd;
  cnx->workingFd = -1;
  // The caller gets a blocking socket whatever mode the protocol needed. If the flags cannot be
  // read, the mode is left alone.
  int flags = fcntl(cnx->fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    fcntl(cnx->fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  if (params->transport == CNX_TRANSPORT_TCP) {
    free(cnx->host);
    // After a ticket this is the host the ticket named, because params was rewritten on the way.
    cnx->host = Util_SafeStrdup(params->host);
  }
}

// Runs attempts until one ends without a ticket, then moves the socket to cnx->fd. params is
// changed when a ticket arrives: its host, port and login are replaced, so it cannot be reused for
// the first host.
Bool Cnx_Connect(CnxParams *params, CnxConnection *cnx) {
  if (params == NULL || cnx == NULL) {
    return FALSE;
  }
  CnxClearError(cnx);
  if (params->transport == CNX_TRANSPORT_SERVERD) {
    if (params->serviceKind != CNX_SERVICE_GLOBAL) {
      // Fails without setting an error code; CnxConnectAndHandOut reports such a case as
      // CNX_ERR_CONNECT.
      return FALSE;
    }
    return Cnx_HandOffToServerd(params, cnx);
  }
  cnx->reconnects = 0;
  for (;;) {
    if (!CnxTransportAndBanner(params, cnx)) {
      return FALSE;
    }
    int kind = params->serviceKind;
    if (kind != CNX_SERVICE_RAW && kind != CNX_SERVICE_BANNER && kind != CNX_SERVICE_RAW2) {
      if (!CnxLogin(params, cnx) || !CnxServiceCommand(params, cnx)) {
        return FALSE;
      }
    }
    if (!cnx->hasTicket) {
      break;
    }
    // Bounds the loop, as daemons that keep answering with tickets would otherwise send the caller
    // round for ever.
    if (++cnx->reconnects > CNX_MAX_TICKET_RECONNECTS) {
      CnxDropTicket(cnx);
      CnxCloseForError(cnx, CNX_ERR_PROTOCOL,
                       "qorvex-authd sent more than %d tickets in a row; giving up.",
                       CNX_MAX_TICKET_RECONNECTS);
      return FALSE;
    }
    Log("Connection has ticket.  Reconnecting\n");
    // The order counts: the old socket is closed before workingFd is overwritten, and the old
    // login is cleared before the new one is stored.
    CnxCloseWorking(cnx);
    CnxParams_Clear(params);
    // The ticket serves as both user name and password.
    CnxParams_SetTcp(params, cnx->ticket.host, cnx->ticket.port, cnx->ticket.ticket,
                     cnx->ticket.ticket);
    // Only now, since the setter above copies its strings out of the ticket.
    CnxDropTicket(cnx);
  }
  CnxFinish(params, cnx);
  return TRUE;
}

/*
 * Whole connections for callers
 */

static CnxError CnxConnectAndHandOut(CnxParams *params, SSLSock **sock) {
  // Owns params from here on and frees it on every path, so callers can pass a fresh record
  // straight in. A NULL params means that building it failed, hence the out-of-memory code.
  if (sock == NULL) {
    Cnx_FreeParams(params);
    return CNX_ERR_ARGS;
  }
  *sock = NULL;
  CnxConnection *cnx = Cnx_AllocConnection();
  if (params == NULL || cnx == NULL) {
    Cnx_FreeParams(params);
    Cnx_FreeConnection(cnx);
    return CNX_ERR_NOMEM;
  }
  CnxError result = CNX_ERR_NONE;
  if (!Cnx_Connect(params, cnx)) {
    // Some failures leave no code in the connection; the caller must still not be told that all
    // went well.
    result = cnx->error != CNX_ERR_NONE ? cnx->error : CNX_ERR_CONNECT;
    Warning("Error %d: %s\n", result, cnx->errorText != NULL ? cnx->errorText : "");
  } else {
    // The wrapper carries the connection's TLS, if any: the stream is handed
    // on as it is, never wrapped and started again.
    SSLSock *s = Cnx_GetSock(cnx, TRUE);
    // The wrapper was taken with its descriptor, so freeing the connection below does not close
    // the stream. It is handed on non-blocking, undoing the blocking mode set by CnxFinish.
    if (s == NULL || !FdUtil_SetNonBlocking(SSLSock_GetFd(s))) {
      SSLSock_Close(s);
      result = CNX_ERR_SERVERD;
    } else {
      *sock = s;
    }
  }
  Cnx_FreeParams(params);
  Cnx_FreeConnection(cnx);
  return result;
}

CnxError Cnx_ConnectSocket(const char *host, int port, const char *user, const char *password,
                           const char *configPath, const char *service, SSLSock **sock) {
  return CnxConnectAndHandOut(Cnx_BuildParams(host, port, user, password, configPath, service),
                              sock);
}

CnxError Cnx_ConnectRawSocket(const char *host, int port, SSLSock **sock) {
  return CnxConnectAndHandOut(Cnx_BuildRawParams(host, port), sock);
}

CnxError Cnx_ConnectServerdSocket(const char *service, SSLSock **sock) {
  return CnxConnectAndHandOut(Cnx_BuildServerdParams(service), sock);
}

// Tells only whether the daemon could be started: no banner is read, and freeing the connection
// closes the socket again.
Bool Cnx_CheckLocalDaemon(void) {
  CnxParams *params = Cnx_AllocParams();
  CnxConnection *cnx = Cnx_AllocConnection();
  Bool ok = FALSE;
  if (params != NULL && cnx != NULL) {
    CnxParams_SetLocal(params, NULL, NULL);
    ok = Cnx_StartLocalDaemon(params, cnx);
  }
  Cnx_FreeParams(params);
  Cnx_FreeConnection(cnx);
  return ok;
}

// Makes a full connection just to learn what the banner said, then closes it. FALSE also stands
// for a failed connection, so look at the error to tell the two apart.
Bool Cnx_ServerUsesSoap(CnxParams *params, CnxConnection *cnx) {
  if (!Cnx_Connect(params, cnx)) {
    return FALSE;
  }
  SSLSock_Close(cnx->sock);
  cnx->sock = NULL;
  if (cnx->fd >= 0) {
    close(cnx->fd);
    cnx->fd = -1;
  }
  return cnx->soap;
}

// The reply to START.
static Bool CnxStartReply(CnxConnection *cnx) {
  char reply[CNX_REPLY_SIZE];
  char stripped[CNX_REPLY_SIZE];
  int code = CnxReadReply(cnx, reply, sizeof reply);
  if (code == 0) {
    return FALSE;
  }
  CnxStripReply(reply, stripped, sizeof stripped);
  // As with CONNECT, the code needs its matching text; a 200 that says something else counts as a
  // protocol error.
  if (code == 200 && strncmp(reply, "200 Start ", 10) == 0) {
    return TRUE;
  }
  if (code == 200) {
    CnxCloseForError(cnx, CNX_ERR_PROTOCOL, "%s", reply);
  } else {
    CnxFailVmReply(cnx, code, stripped);
  }
  return FALSE;
}

// Sends START or STARTDEBUG after banner and login. On success the socket stays in workingFd, as
// CnxFinish is not called here.
Bool Cnx_StartVM(CnxParams *params, Bool wait, CnxConnection *cnx) {
  if (params == NULL || cnx == NULL) {
    return FALSE;
  }
  CnxClearError(cnx);
  if (params->transport == CNX_TRANSPORT_TCP) {
    CnxSetError(cnx, CNX_ERR_ACCESS, "Starting a VM on remote machine is not supported");
    return FALSE;
  }
  if (!CnxTransportAndBanner(params, cnx) || !CnxLogin(params, cnx) ||
      !CnxSendLine(cnx, FALSE, "%s%s", params->debug ? "STARTDEBUG " : "START ",
                   params->configPath != NULL ? params->configPath : "")) {
    return FALSE;
  }
  if (!wait) {
    // The reply is left unread. The caller can watch for it with Cnx_HasPendingInput and must call
    // Cnx_FinishStart to learn the outcome.
    cnx->completion = CnxStartReply;
    return TRUE;
  }
  return CnxStartReply(cnx);
}

Bool Cnx_FinishStart(CnxConnection *cnx, void *) {
  if (cnx == NULL || cnx->completion == NULL) {
    return FALSE;
  }
  CnxCompletion completion = cnx->completion;
  // Cleared before the call, so one start is finished at most once; a second call returns FALSE.
  cnx->completion = NULL;
  return completion(cnx);
}
