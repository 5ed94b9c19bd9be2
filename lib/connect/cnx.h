// Connections through the authentication daemon: the parameters that say how to
// reach a daemon (TCP to a host, the same through an HTTP proxy tunnel, a daemon
// started by this process, or a hand-off to the local server daemon) and what to
// ask it for, and the connection that runs the daemon's line protocol (banner,
// login, service command, tickets) until the caller owns a connected socket on
// which the service runs.
//
// When the daemon's banner announces "SSL", TLS starts on the socket before
// anything else is sent, and the login, the service command and then the service
// itself run in that one TLS connection: such a connection is handed out as its
// socket wrapper (Cnx_GetSock), never as a bare descriptor.
//
// Functions that can fail return Bool (or a reply code) and leave a CnxError
// code and text in the connection. Passwords, scrambled passwords and tickets
// never reach the log, and the buffers that held them are zeroed.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

struct SSLSock;
struct CnxConnection;

typedef enum CnxError {
  CNX_ERR_NONE = 0,
  CNX_ERR_NOMEM = 1,         // a socket wrapper or a record could not be had
  CNX_ERR_CONNECT = 2,       // socket, host look-up, TCP or TLS connect, server daemon socket
  CNX_ERR_ARGS = 3,          // user name and password missing; an argument missing or unusable
  CNX_ERR_ACCESS = 4,        // login refused, 550, START on a remote host
  CNX_ERR_NOSOCKET = 5,      // no open socket to send or read a line on
  CNX_ERR_VERSION = 6,       // banner version; 500 to CONNECT_KELDA; 513
  CNX_ERR_AUTHD = 8,         // finding or starting the local daemon
  CNX_ERR_CONFIG = 9,        // 551, 553
  CNX_ERR_IO = 10,           // reading or writing failed; the time limit of a line passed
  CNX_ERR_PROTOCOL = 11,     // an unexpected reply; a malformed ticket; too many tickets
  CNX_ERR_MALFORMED = 12,    // a malformed reply line
  CNX_ERR_LOCALCONSOLE = 13, // 552
  CNX_ERR_PROXY = 14,        // the HTTP proxy tunnel failed
  CNX_ERR_SERVERD = 15,      // handing the socket over failed; non-blocking mode failed
} CnxError;

enum {
  CNX_CRED_NONE = 0,
  CNX_CRED_USER = 1,  // user name and password, login with USER
  CNX_CRED_LOCAL = 2, // no login: a local daemon without a user
  CNX_CRED_PROXY = 3, // no login: the PROXY service
};

enum {
  CNX_TRANSPORT_TCP = 1,
  CNX_TRANSPORT_LOCAL = 2,   // a daemon started by this process
  CNX_TRANSPORT_SERVERD = 3, // a hand-off to the local server daemon
};

enum {
  CNX_SERVICE_GLOBAL = 1,
  CNX_SERVICE_CONNECT = 2, // a VM's configuration and a service
  CNX_SERVICE_RAW = 3,     // no banner, no login, no command
  CNX_SERVICE_KELDA = 4,
  CNX_SERVICE_BANNER = 5, // the banner only
  CNX_SERVICE_PROXY = 6,
  CNX_SERVICE_RAW2 = 7, // as CNX_SERVICE_RAW
};

// How to reach a daemon and what to ask it for. Made zero-filled by
// Cnx_AllocParams, filled by the setters (which copy every string), freed by
// Cnx_FreeParams.
struct CnxParams {
  int credKind;
  char *user;
  char *password; // never NULL once a user is set; zeroed before it is freed
  Bool scramble;  // send the password scrambled (XPAS) rather than plain (PASS)
  int transport;
  char *host;
  int port;
  Bool useProxy;
  char *proxyHost;
  int proxyPort;
  char *noProxy; // comma-separated host name suffixes that bypass the proxy
  int serviceKind;
  char *configPath;
  char *service;
  Bool start; // CONNECT (start the VM process) rather than CONNECT_NOSTART
  Bool debug; // STARTDEBUG rather than START
};

CnxParams *Cnx_AllocParams(void);
void CnxParams_SetTcp(CnxParams *params, const char *host, int port, const char *user,
                      const char *password);
void CnxParams_SetLocal(CnxParams *params, const char *user, const char *password);
void CnxParams_SetServerd(CnxParams *params);
// Only for TCP parameters.
void CnxParams_SetProxy(CnxParams *params, const char *proxyHost, int proxyPort,
                        const char *noProxy);
void CnxParams_SetConnect(CnxParams *params, const char *configPath, const char *service,
                          Bool start, Bool debug);
void CnxParams_SetGlobal(CnxParams *params, const char *service);
void CnxParams_SetKelda(CnxParams *params, const char *argument);
void CnxParams_SetProxyService(CnxParams *params, const char *target);
void CnxParams_SetBannerOnly(CnxParams *params);
void CnxParams_SetRaw(CnxParams *params);
// Drops the credentials and the transport's fields; the service fields stay.
void CnxParams_Clear(CnxParams *params);
void Cnx_FreeParams(CnxParams *params); // NULL is fine

// TCP to host (port 902 when 0) or a local daemon (host NULL); the service
// "rux-vmdb" with a configuration path, else "server-vmdb", when none is given.
CnxParams *Cnx_BuildParams(const char *host, int port, const char *user, const char *password,
                           const char *configPath, const char *service);
CnxParams *Cnx_BuildRawParams(const char *host, int port);
CnxParams *Cnx_BuildServerdParams(const char *service);

Bool Cnx_Init(void);
Bool Cnx_Exit(void);
CnxConnection *Cnx_AllocConnection(void);
void Cnx_FreeConnection(CnxConnection *cnx); // closes what it still holds; NULL is fine

Bool Cnx_Connect(CnxParams *params, CnxConnection *cnx);
// The connected socket, or -1. With take the caller owns it from then on. A
// connection that runs in TLS gives no bare descriptor to take (-1): take its
// wrapper with Cnx_GetSock.
int Cnx_GetFd(CnxConnection *cnx, Bool take);
// The connected socket as a wrapper that owns the descriptor (plain, or carrying
// the connection's TLS), or NULL; with take the caller owns the wrapper and the
// connection lets go of the socket.
SSLSock *Cnx_GetSock(CnxConnection *cnx, Bool take);
int Cnx_GetPendingFd(CnxConnection *cnx, Bool take);
Bool Cnx_UsesSSL(const CnxConnection *cnx);
void Cnx_SetUsesSSL(CnxConnection *cnx, Bool ssl);
const char *Cnx_GetHost(const CnxConnection *cnx);
int Cnx_GetDisplayProtocols(const CnxConnection *cnx);
// The code; with a text and an out pointer, a new copy of the text (caller frees).
CnxError Cnx_GetError(const CnxConnection *cnx, char **text);
const char *Cnx_GetErrorText(const CnxConnection *cnx);
// TRUE when the working socket (or the TLS on it) has input now.
Bool Cnx_HasPendingInput(const CnxConnection *cnx);

// Connects with Cnx_BuildParams and hands out the socket as a non-blocking
// wrapper that owns it (carrying TLS when the daemon announced it). 0 or the
// error code.
CnxError Cnx_ConnectSocket(const char *host, int port, const char *user, const char *password,
                           const char *configPath, const char *service, SSLSock **sock);
CnxError Cnx_ConnectRawSocket(const char *host, int port, SSLSock **sock);
CnxError Cnx_ConnectServerdSocket(const char *service, SSLSock **sock);
// TRUE when a local daemon can be started (it is started and let go again).
Bool Cnx_CheckLocalDaemon(void);
Bool Cnx_ServerUsesSoap(CnxParams *params, CnxConnection *cnx);
// START of a VM through a local daemon; without wait the reply is read later by
// Cnx_FinishStart.
Bool Cnx_StartVM(CnxParams *params, Bool wait, CnxConnection *cnx);
Bool Cnx_FinishStart(CnxConnection *cnx, void *argument);

// Display protocol bits of a banner.
enum {
  CNX_DISPLAY_IPC = 1,
  CNX_DISPLAY_VNC = 2,
};
// "MKSDisplayProtocol:" and a word per bit ("IPC ", "VNC "); FALSE when it does
// not fit.
Bool Cnx_FormatDisplayProtocols(int protocols, char *buf, size_t size);
