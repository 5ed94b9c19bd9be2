// The HTTP proxy: whether a host is reached through it (the no-proxy list of
// host name suffixes), and the CONNECT tunnel through which the daemon's banner
// is then read as on a direct connection.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib/connect/cnxInt.h"
#include "lib/ssl/ssl.h"

// Matches host names against the no-proxy suffixes and opens an HTTP CONNECT tunnel.
// CnxProxyTunnel checks the proxy settings, connects and puts the descriptor and its wrapper into
// the connection; CnxProxyRequest then sends the request, has the status line parsed and reads off
// the remaining headers. On success the wrapper is gone and only workingFd carries the tunnel
// onwards. Failures are recorded as CNX_ERR_PROXY.
#define CNX_PROXY_LINE 4096

Bool CnxUseProxy(const CnxParams *params, const char *host) {
  if (!params->useProxy) {
    return FALSE;
  }
  if (params->noProxy == NULL || host == NULL) {
    return TRUE;
  }
  size_t hostLen = strlen(host);
  const char *p = params->noProxy;
  for (;;) {
    // Entries are cut out by pointers alone, so the caller's list stays unmodified; blanks around
    // an entry are trimmed, so "a.com, b.com" yields "a.com" and "b.com".
    const char *comma = strchr(p, ',');
    const char *end = comma != NULL ? comma : p + strlen(p);
    const char *b = p;
    while (b < end && isspace((unsigned char)*b)) {
      b++;
    }
    const char *e = end;
    while (e > b && isspace((unsigned char)e[-1])) {
      e--;
    }
    size_t len = (size_t)(e - b);
    if (len > 0 && len <= hostLen && strncasecmp(host + hostLen - len, b, len) == 0) {
      return FALSE;
    }
    if (comma == NULL) {
      return TRUE;
    }
    p = comma + 1;
  }
}

// The status code and reason of a proxy's status line; FALSE with the fault.
static Bool CnxProxyParseStatus(const char *line, int *status, std::string *reason,
                                std::string *fault) {
  if (strncmp(line, "HTTP/", 5) != 0) {
    *fault = "Response status line did not begin with 'HTTP/'.";
    return FALSE;
  }
  const char *blank = strchr(line, ' ');
  if (blank == NULL) {
    *fault = "Premature end of status line while getting version number.";
    return FALSE;
  }
  const char *code = blank + 1;
  // Four characters are needed for code[3] and code + 4 to be readable: "200 " passes with an
  // empty reason, while "200" without the blank fails.
  if (strlen(code) < 4) {
    *fault = "Premature end of status line while getting status code.";
    return FALSE;
  }
  if (!isdigit((unsigned char)code[0]) || !isdigit((unsigned char)code[1]) ||
      !isdigit((unsigned char)code[2]) || code[3] != ' ') {
    *fault = "Invalid data read while getting status code.";
    return FALSE;
  }
  *status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  *reason = code + 4;
  while (!reason->empty() && (reason->back() == '\r' || reason->back() == '\n')) {
    reason->pop_back();
  }
  return TRUE;
}

Bool CnxProxyTunnel(CnxParams *params, CnxConnection *cnx) {
  if (params->proxyHost == NULL) {
    CnxSetError(cnx, CNX_ERR_PROXY, "Proxy host not specified.");
    return FALSE;
  }
  if (params->proxyPort == 0) {
    CnxSetError(cnx, CNX_ERR_PROXY, "Proxy port not specified.");
    return FALSE;
  }
  int fd = CnxTcpConnect(cnx, params->proxyHost, params->proxyPort, CNX_ERR_PROXY);
  if (fd < 0) {
    CnxSetError(cnx, CNX_ERR_PROXY, "Could not establish a connection to the proxy.");
    return FALSE;
  }
  // Both fields must be set before the request, because its error paths close the socket through
  // the connection.
  cnx->workingFd = fd;
  cnx->sock = SSLSock_New(fd, FALSE);
  return CnxProxyRequest(params, cnx);
}

Bool CnxProxyRequest(CnxParams *params, CnxConnection *cnx) {
  const int lineMs = CnxInt_Places()->proxyLineMs;
  const char *host = params->host != NULL ? params->host : "";
  // The target goes into the request line and a header: it must be one word.
  if (strpbrk(host, " \t\r\n") != NULL ||
      !CnxSendLine(cnx, FALSE, "CONNECT %s:%d HTTP/1.1", host, params->port) ||
      !CnxSendLine(cnx, FALSE, "Host: %s", host) || !CnxSendLine(cnx, FALSE, "%s", "")) {
    CnxCloseForError(cnx, CNX_ERR_PROXY, "Could not establish a tunnel through proxy.");
    return FALSE;
  }
  char line[CNX_PROXY_LINE];
  if (!CnxReadLine(cnx, line, sizeof line, lineMs)) {
    CnxSetError(cnx, CNX_ERR_PROXY, "Invalid response from proxy while requesting tunnel.");
    return FALSE;
  }
  int status = 0;
  std::string reason, fault;
  if (!CnxProxyParseStatus(line, &status, &reason, &fault)) {
    CnxCloseForError(cnx, CNX_ERR_PROXY, "%s", fault.c_str());
    return FALSE;
  }
  // Any 2xx status opens the tunnel; 199, 300 or 407 ends it.
  if (status < 200 || status > 299) {
    CnxCloseForError(cnx, CNX_ERR_PROXY, "Failed to connect to proxy %s:%d.  Error %d: %s.",
                     params->proxyHost, params->proxyPort, status, reason.c_str());
    return FALSE;
  }
  // The headers are discarded, but reading must stop at the blank line: what follows belongs to
  // the daemon.
  do {
    if (!CnxReadLine(cnx, line, sizeof line, lineMs)) {
      CnxSetError(cnx, CNX_ERR_PROXY, "Tunnel connection was closed unexpectedly.");
      return FALSE;
    }
  } while (line[0] != '\0');
  // Only the wrapper is let go here; the descriptor stays open in workingFd for the daemon's
  // protocol.
  SSLSock_Close(cnx->sock);
  cnx->sock = NULL;
  return cnx->workingFd >= 0;
}
