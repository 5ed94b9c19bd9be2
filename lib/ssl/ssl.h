// The stream wrapper through which the socket layers read and write a connected
// socket. A wrapper starts plain: every call acts on the descriptor. Once
// SSLSock_Connect (or, on the accepting side, SSLSock_Accept) has run, the same
// wrapper carries one TLS connection (1.2 or newer) on that descriptor, and every
// later read and write goes through it. A TLS connection lives in its wrapper: it
// is handed on by handing on the wrapper, never by wrapping the descriptor again
// (a second handshake on a running stream would break it).
//
// Reads and writes keep read(2)/write(2)-like results in both forms. Bytes that
// TLS has already decrypted wait inside the wrapper, where polling the descriptor
// cannot see them: a reader asks SSLSock_Pending before it waits on the
// descriptor.
#pragma once

#include <sys/types.h>

#include "lib/misc/basicTypes.h"

struct SSLSock;

// A new plain wrapper of fd; with closeFd the wrapper owns the descriptor and
// closes it in SSLSock_Close. Running out of memory ends the program.
SSLSock *SSLSock_New(int fd, Bool closeFd);
// Whether SSLSock_Close closes the descriptor; for the holder that hands the
// wrapper (and with it the descriptor) to a new owner.
void SSLSock_SetCloseFd(SSLSock *sock, Bool closeFd);
// As read(2) and write(2) on the descriptor: a byte count, 0 at end of stream
// (read), or -1 with errno set (EAGAIN on a non-blocking socket that is not
// ready). Writing to a socket whose peer has gone fails with EPIPE and never
// raises SIGPIPE. In TLS, 0 means the peer closed the TLS connection properly;
// a stream cut without that, or a TLS failure, gives -1 with ECONNRESET (or EIO).
ssize_t SSLSock_Read(SSLSock *sock, void *buf, size_t len);
ssize_t SSLSock_Write(SSLSock *sock, const void *buf, size_t len);
// Ends TLS with a close notice when the wrapper owns the descriptor, closes the
// descriptor when owned (close's result, else 0) and frees the wrapper. NULL is
// fine.
int SSLSock_Close(SSLSock *sock);
// Bytes already decrypted and held in the wrapper: 0 for a plain wrapper.
int SSLSock_Pending(const SSLSock *sock);
int SSLSock_GetFd(const SSLSock *sock);
// TRUE once the wrapper carries TLS.
Bool SSLSock_UsesTLS(const SSLSock *sock);

// Starts TLS as the client on the wrapped socket (blocking or not) before
// anything else is read or written through it, and finishes the handshake within
// timeoutMs. The server's certificate must chain to a trusted root (the system's,
// or the file and folder that SSL_CERT_FILE and SSL_CERT_DIR name) and name
// hostName (a DNS name, or an address for a dotted or IPv6 address). TRUE when
// the connection runs; FALSE leaves the wrapper unusable for this stream, with
// the reason in SSLSock_GetErrorText. Nothing falls back to clear text.
Bool SSLSock_Connect(SSLSock *sock, const char *hostName, int timeoutMs);
// The accepting side: serves the certificate and private key of
// SSLWrap_SetCertPaths (or the defaults set by SSLSock_Init). Asks for no
// client certificate.
Bool SSLSock_Accept(SSLSock *sock, int timeoutMs);
// Why the last SSLSock_Connect or SSLSock_Accept failed ("" when it did not);
// the wrapper keeps the text.
const char *SSLSock_GetErrorText(const SSLSock *sock);

// The library directory for SSLSock_Init: called with (libdir, key), it returns
// a new string or NULL.
typedef char *(*SSLLibDirFunc)(const char *libdir, const char *key);

// Makes the layer ready once: TLS is linked into the program, so nothing is
// loaded by name; the directory function, when given, is still asked (its answer
// is only logged). Sets the certificate and key paths to their defaults
// ("/etc/qorvex/ssl/rui.crt", "/etc/qorvex/ssl/rui.key"). A second call does
// nothing until SSLWrap_FreeCertPaths unloads the layer again.
void SSLSock_Init(SSLLibDirFunc dirFunc, const char *libdir, const char *key);
// TRUE between SSLSock_Init and SSLWrap_FreeCertPaths.
Bool SSLSock_IsInitialized(void);
// Keeps copies of the paths the accepting side serves (the old ones are freed).
void SSLWrap_SetCertPaths(const char *certPath, const char *keyPath);
// When the layer is ready: marks it unloaded and frees both paths.
void SSLWrap_FreeCertPaths(void);
// The kept paths, NULL when none.
const char *SSLWrap_GetCertPath(void);
const char *SSLWrap_GetKeyPath(void);
