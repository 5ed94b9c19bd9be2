// Inside the daemon connection: the connection record, the line and reply
// layer, the proxy decision, the scrambled password form, and the one place
// where the system folders and the time limits are kept (tests move them).
#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/connect/cnx.h"
#include "lib/misc/basicTypes.h"

struct CnxTicket {
  char *ticket; // a secret: zeroed before it is freed
  char *host;
  int port;
};

typedef Bool (*CnxCompletion)(CnxConnection *cnx);

struct CnxConnection {
  int fd;
  int workingFd;
  CnxError error;
  char *errorText;
  int displayProtocols;
  Bool soap;
  SSLSock *sock; // over the working fd while the protocol runs; over fd after it, in TLS
  Bool ssl;
  char *host;
  CnxCompletion completion;
  Bool hasTicket;
  CnxTicket ticket;
  char *tlsHost;  // the name the daemon's certificate must carry
  int reconnects; // ticket reconnections of this connect
};

// The system folders and the time limits, all in one place.
struct CnxPlaces {
  const char *runDir;       // "/var/run/qorvex"
  const char *lockPrefix;   // "/var/log/qorvex/authd_"
  const char *authdDefault; // "/usr/sbin/qorvex-authd"
  int lineMs;               // 600 s without a byte of a daemon line
  int lookupMs;             // host name look-up
  int connectMs;            // TCP connect
  int proxyLineMs;          // a line of the proxy's reply
  int handshakeMs;          // the TLS handshake
};

// NULL restores the defaults; the strings must outlive their use.
void CnxInt_SetPlaces(const CnxPlaces *places);
const CnxPlaces *CnxInt_Places(void);
// Forgets the daemon path found before (the process-wide cache).
void CnxInt_ResetAuthdCache(void);

// Ticket reconnections allowed in one connect.
#define CNX_MAX_TICKET_RECONNECTS 4

// Closing for an error: releases the wrapper, closes the working fd and, with a
// text (printf-style), records code and text.
void CnxCloseForError(CnxConnection *cnx, CnxError code, const char *fmt, ...) PRINTF_DECL(3, 4);
void CnxSetError(CnxConnection *cnx, CnxError code, const char *fmt, ...) PRINTF_DECL(3, 4);

// One line of at most size - 1 bytes with its CR LF, read within limitMs of its
// start and of each byte; the line is given without CR LF.
Bool CnxReadLine(CnxConnection *cnx, char *buf, size_t size, int limitMs);
// A reply into buf (lines joined by "\n"); its code, 0 on failure.
int CnxReadReply(CnxConnection *cnx, char *buf, size_t size);
// Sends one command line (CR LF added). A command over 1016 characters or one
// holding CR or LF is refused (error 3) rather than cut or split. With secret,
// the formatted text is zeroed after sending.
Bool CnxSendLine(CnxConnection *cnx, Bool secret, const char *fmt, ...) PRINTF_DECL(3, 4);
// The reply text with the first four characters of every line removed.
void CnxStripReply(const char *reply, char *out, size_t size);

// The steps of the protocol on the working socket (cnx->sock over it), in the
// order Cnx_Connect runs them. CnxBanner reads and checks the banner, then
// starts TLS when it asks for it; CnxLogin logs in as the parameters say;
// CnxServiceCommand sends the service's command and reads its reply, keeping a
// ticket (hasTicket) that the caller then follows. Each closes the working
// socket and leaves a code and a text on failure.
Bool CnxBanner(CnxConnection *cnx);
Bool CnxLogin(CnxParams *params, CnxConnection *cnx);
Bool CnxServiceCommand(CnxParams *params, CnxConnection *cnx);

// Whether a TCP connect to host goes through the proxy.
Bool CnxUseProxy(const CnxParams *params, const char *host);
// TCP connect to host:port within the time limits: a non-blocking,
// close-on-exec socket, or -1 with code and a text left in the connection.
int CnxTcpConnect(CnxConnection *cnx, const char *host, int port, CnxError code);
// The HTTP CONNECT tunnel to the parameters' host and port: TRUE with the
// working fd set.
Bool CnxProxyTunnel(CnxParams *params, CnxConnection *cnx);
// The tunnel's request on the working socket already connected to the proxy
// (cnx->sock over it) and the proxy's reply up to its blank line; TRUE with the
// wrapper let go and the working fd kept, else error 14 with the socket closed.
Bool CnxProxyRequest(CnxParams *params, CnxConnection *cnx);

// The XPAS form: a new string, or NULL when memory runs out. key is 8 bytes.
char *CnxScramblePassword(const char *password, const char *key);
// The reverse; NULL for a text that is no such form.
char *CnxUnscramblePassword(const char *text, const char *key);
// The scramble key from the setting "cnx.xpasKey" (8 characters), else the
// default; a new string.
char *CnxScrambleKey(void);
