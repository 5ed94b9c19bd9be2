// The stream wrapper: a descriptor, whether the wrapper owns it, and once TLS has
// started the TLS connection on it. TLS reaches the descriptor through a small
// I/O method of our own, so that its writes, like the plain ones, never raise
// SIGPIPE. A wrapper whose handshake failed is broken for good: it never goes on
// in clear text on a stream that was meant to be encrypted.
#include "lib/ssl/ssl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/log.h"

// A wrapper is in one of three states: clear text (ssl NULL, broken FALSE), TLS (ssl set), or
// broken (ssl NULL, broken TRUE). A failed start leads to the last one, and there is no way back
// from it.
struct SSLSock {
  int fd;
  Bool closeFd;
  SSL *ssl;    // set once TLS runs
  Bool broken; // a handshake failed: no more I/O
  Bool eof;    // the descriptor gave end of stream (for TLS's own checks)
  // Why TLS could not be started; empty at first and again after a successful handshake.
  char error[256];
};

/*
 * The descriptor as TLS sees it
 */

static int SSLBioWrite(BIO *bio, const char *buf, int len) {
  // SSLSockHandshake stored the wrapper in the BIO, so the wrapper must outlive the TLS
  // connection.
  SSLSock *sock = static_cast<SSLSock *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = send(sock->fd, buf, (size_t)len, MSG_NOSIGNAL);
    // send works on sockets only; a pipe or a file gets a plain write instead.
    if (n < 0 && errno == ENOTSOCK) {
      n = write(sock->fd, buf, (size_t)len);
    }
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The flag is what makes SSL_get_error answer "want write" rather than a system error, so that
    // the caller waits and tries again.
    BIO_set_retry_write(bio);
  }
  return (int)n;
}

static int SSLBioRead(BIO *bio, char *buf, int len) {
  SSLSock *sock = static_cast<SSLSock *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = read(sock->fd, buf, (size_t)len);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // As for writes, this turns an empty non-blocking descriptor into "want read" instead of a
    // failure.
    BIO_set_retry_read(bio);
  } else if (n == 0 && len > 0) {
    sock->eof = TRUE;
  }
  return (int)n;
}

static long SSLBioCtrl(BIO *bio, int cmd, long, void *) {
  switch (cmd) {
  // Nothing is buffered here, so there is nothing to do, but the answer must be 1: OpenSSL flushes
  // during the handshake and takes anything else for a failure.
  case BIO_CTRL_FLUSH:
    return 1;
  case BIO_CTRL_EOF:
    // Lets OpenSSL tell a stream that has ended from other read results.
    return static_cast<SSLSock *>(BIO_get_data(bio))->eof ? 1 : 0;
  default:
    return 0;
  }
}

static int SSLBioCreate(BIO *bio) {
  // A BIO that is not marked as initialized is refused by OpenSSL's read and write calls.
  BIO_set_init(bio, 1);
  return 1;
}

static BIO_METHOD *SSLBioMethod(void) {
  static BIO_METHOD *method = NULL;
  static std::once_flag once;
  // The method table is built once, even when several threads start TLS together, and is shared by
  // all connections for the life of the process.
  std::call_once(once, [] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qorvex socket");
    ASSERT_MEM_ALLOC(method);
    BIO_meth_set_write(method, SSLBioWrite);
    BIO_meth_set_read(method, SSLBioRead);
    BIO_meth_set_ctrl(method, SSLBioCtrl);
    BIO_meth_set_create(method, SSLBioCreate);
  });
  return method;
}

/*
 * The wrapper
 */

SSLSock *SSLSock_New(int fd, Bool closeFd) {
  // Zeroed memory is the clear text state: no TLS, not broken, no end of stream and an empty error
  // text.
  SSLSock *sock = static_cast<SSLSock *>(calloc(1, sizeof(SSLSock)));
  ASSERT_MEM_ALLOC(sock);
  sock->fd = fd;
  sock->closeFd = closeFd;
  return sock;
}

void SSLSock_SetCloseFd(SSLSock *sock, Bool closeFd) {
  sock->closeFd = closeFd;
}

// errno for a TLS call that did not move data; -1, or 0 for a proper close.
static ssize_t SSLSockFailed(SSLSock *sock, int result, int defaultErrno) {
  // Saved first, because the calls that follow may change errno.
  int savedErrno = errno;
  int e = SSL_get_error(sock->ssl, result);
  ssize_t r = -1;
  switch (e) {
  // Either direction can be wanted by a read or a write, since TLS has messages of its own. The
  // caller just sees EAGAIN, as on a plain non-blocking descriptor.
  case SSL_ERROR_WANT_READ:
  case SSL_ERROR_WANT_WRITE:
    errno = EAGAIN;
    break;
  case SSL_ERROR_ZERO_RETURN:
    r = 0;
    break;
  case SSL_ERROR_SYSCALL:
    // The callers set errno to 0 before the TLS call, so a 0 here means that no system call
    // failed, and the caller's default is used: ECONNRESET for reads, EPIPE for writes.
    errno = savedErrno != 0 ? savedErrno : defaultErrno;
    break;
  default: {
    unsigned long err = ERR_peek_last_error();
    // A stream that ends without TLS's close notice is reported as a reset connection, so it
    // cannot pass for a proper end of the data.
    errno = ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? ECONNRESET : EIO;
    break;
  }
  }
  // The error queue belongs to the thread, not the connection. An entry left in it would mislead
  // the next SSL_get_error, perhaps on another connection.
  ERR_clear_error();
  return r;
}

ssize_t SSLSock_Read(SSLSock *sock, void *buf, size_t len) {
  // Must come before the test for ssl: after a failed handshake ssl is NULL too, and the read
  // would go on in clear text.
  if (sock->broken) {
    errno = EIO;
    return -1;
  }
  if (sock->ssl == NULL) {
    return read(sock->fd, buf, len);
  }
  if (len == 0) {
    return 0;
  }
  ERR_clear_error();
  errno = 0;
  // The TLS call takes an int, so a longer request is cut to INT_MAX and simply returns less than
  // was asked for.
  int n = SSL_read(sock->ssl, buf, len > INT_MAX ? INT_MAX : (int)len);
  return n > 0 ? n : SSLSockFailed(sock, n, ECONNRESET);
}

ssize_t SSLSock_Write(SSLSock *sock, const void *buf, size_t len) {
  if (sock->broken) {
    errno = EIO;
    return -1;
  }
  if (sock->ssl == NULL) {
    // On a socket whose peer has gone the write fails with EPIPE instead of
    // raising SIGPIPE, which would end the process.
    ssize_t n = send(sock->fd, buf, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      n = write(sock->fd, buf, len);
    }
    return n;
  }
  if (len == 0) {
    return 0;
  }
  ERR_clear_error();
  errno = 0;
  // Fewer bytes than len may be taken, because of the cut to INT_MAX and the partial writes
  // switched on in SSLSockHandshake. The caller goes on with the rest.
  int n = SSL_write(sock->ssl, buf, len > INT_MAX ? INT_MAX : (int)len);
  if (n > 0) {
    return n;
  }
  ssize_t r = SSLSockFailed(sock, n, EPIPE);
  if (r == 0) { // the peer closed TLS: nothing more can be written
    errno = EPIPE;
    r = -1;
  }
  return r;
}

int SSLSock_Close(SSLSock *sock) {
  if (sock == NULL) {
    return 0;
  }
  if (sock->ssl != NULL) {
    // When the descriptor stays with the caller, no close notice is sent and its mode is left
    // alone.
    if (sock->closeFd && !sock->broken) {
      // One try at the close notice; the descriptor goes right after, so it
      // must not wait for a peer that reads nothing.
      int flags = fcntl(sock->fd, F_GETFL);
      if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK);
      }
      ERR_clear_error();
      SSL_shutdown(sock->ssl);
      ERR_clear_error();
    }
    // This frees the BIO as well but does not touch the descriptor, which is closed below if the
    // wrapper owns it.
    SSL_free(sock->ssl);
  }
  int result = sock->closeFd ? close(sock->fd) : 0;
  free(sock);
  return result;
}

// Bytes that TLS has already decrypted and holds back. Polling the descriptor does not show them,
// so a caller should look here before it waits for more input.
int SSLSock_Pending(const SSLSock *sock) {
  return sock->ssl != NULL && !sock->broken ? SSL_pending(sock->ssl) : 0;
}

int SSLSock_GetFd(const SSLSock *sock) {
  return sock->fd;
}

Bool SSLSock_UsesTLS(const SSLSock *sock) {
  // A broken wrapper counts as using TLS, although it has no connection any more, because it was
  // meant to be encrypted.
  return sock->ssl != NULL || sock->broken;
}

const char *SSLSock_GetErrorText(const SSLSock *sock) {
  // The text is part of the wrapper and goes away with SSLSock_Close.
  return sock->error;
}

/*
 * Starting TLS
 */

static void SSLSockSetError(SSLSock *sock, const char *fmt, const char *arg) {
  // fmt needs exactly one %s. Text that does not fit into the 256 bytes is cut.
  snprintf(sock->error, sizeof sock->error, fmt, arg);
}

// The reason a handshake step failed, for the error text.
static void SSLSockHandshakeError(SSLSock *sock, int result) {
  int savedErrno = errno;
  int e = SSL_get_error(sock->ssl, result);
  long verify = SSL_get_verify_result(sock->ssl);
  // Looked at first, since a rejected certificate names the cause better than the general TLS
  // error that it leads to.
  if (verify != X509_V_OK) {
    SSLSockSetError(sock, "certificate verify failed: %s", X509_verify_cert_error_string(verify));
  } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
    SSLSockSetError(sock, "%s",
                    savedErrno != 0 ? strerror(savedErrno) : "the peer closed the connection");
  } else {
    char text[200];
    unsigned long err = ERR_peek_last_error();
    if (err == 0) {
      snprintf(text, sizeof text, "TLS error %d", e);
    } else {
      ERR_error_string_n(err, text, sizeof text);
    }
    SSLSockSetError(sock, "%s", text);
  }
  ERR_clear_error();
}

// Runs the handshake of ssl on the wrapper within timeoutMs; the descriptor is
// non-blocking meanwhile and gets its mode back afterwards.
static Bool SSLSockHandshake(SSLSock *sock, SSL *ssl, int timeoutMs) {
  // From here on ssl belongs to this function: it ends up in the wrapper or is freed, on every
  // path.
  BIO *bio = BIO_new(SSLBioMethod());
  if (bio == NULL) {
    SSL_free(ssl);
    SSLSockSetError(sock, "%s", "out of memory");
    sock->broken = TRUE;
    return FALSE;
  }
  BIO_set_data(bio, sock);
  // One BIO serves both directions, and the connection takes it over.
  SSL_set_bio(ssl, bio, bio);
  // The first mode lets SSL_write return once part of the data is out. The second allows a write
  // to be repeated after EAGAIN from a buffer at another address.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Set before the handshake, because SSLSockHandshakeError reads the connection from the wrapper.
  sock->ssl = ssl;

  int flags = fcntl(sock->fd, F_GETFL);
  Bool wasBlocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
  if (wasBlocking) {
    fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK);
  }
  // One deadline for all rounds: a peer that sends a little at a time does not get the full
  // timeout again with every message.
  int64 deadline = WaitUntil_NowMs() + timeoutMs;
  Bool ok = FALSE;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      ok = TRUE;
      break;
    }
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      SSLSockHandshakeError(sock, r);
      break;
    }
    // Waits for the direction that TLS asked for; a handshake step may be held up by sending as
    // well as by receiving.
    int ready = WaitUntil_Fd(sock->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                             WaitUntil_RemainingMs(deadline), NULL);
    if (ready == 0) {
      SSLSockSetError(sock, "%s", "the handshake timed out");
      break;
    }
    if (ready < 0) {
      SSLSockSetError(sock, "%s", strerror(errno));
      break;
    }
  }
  if (wasBlocking) {
    fcntl(sock->fd, F_SETFL, flags);
  }
  // The connection is dropped and the wrapper marked in the same step, so later reads and writes
  // fail with EIO instead of finding ssl NULL and going out in clear text.
  if (!ok) {
    SSL_free(ssl);
    sock->ssl = NULL;
    sock->broken = TRUE;
    return FALSE;
  }
  sock->error[0] = '\0';
  return TRUE;
}

// A context for one connection: TLS 1.2 or newer, no renegotiation.
static SSL_CTX *SSLSockNewContext(const SSL_METHOD *method) {
  SSL_CTX *ctx = SSL_CTX_new(method);
  if (ctx == NULL) {
    return NULL;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  return ctx;
}

// FALSE (with the text) when the wrapper cannot start TLS at all.
static Bool SSLSockMayStart(SSLSock *sock) {
  // A second start is refused, but a running connection is not marked as broken by it; only the
  // error text changes.
  if (sock->ssl != NULL || sock->broken) {
    SSLSockSetError(sock, "%s", "the connection has started TLS already");
    return FALSE;
  }
  return TRUE;
}

Bool SSLSock_Connect(SSLSock *sock, const char *hostName, int timeoutMs) {
  if (!SSLSockMayStart(sock)) {
    return FALSE;
  }
  // Without a name, a valid certificate for any host would be accepted, so the start fails
  // instead.
  if (hostName == NULL || hostName[0] == '\0') {
    SSLSockSetError(sock, "%s", "no host name to check the certificate against");
    sock->broken = TRUE;
    return FALSE;
  }
  SSL_CTX *ctx = SSLSockNewContext(TLS_client_method());
  SSL *ssl = NULL;
  if (ctx != NULL) {
    // The peer's certificate is checked against the system's default authorities, and with
    // SSL_VERIFY_PEER a failed check ends the handshake.
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    ssl = SSL_new(ctx);
    SSL_CTX_free(ctx); // the connection holds its own reference
  }
  if (ssl == NULL) {
    SSLSockSetError(sock, "%s", "out of memory");
    sock->broken = TRUE;
    return FALSE;
  }
  unsigned char addr[sizeof(struct in6_addr)];
  // An address has to be matched against the certificate's IP entries rather than its DNS names,
  // and it is not sent as a server name, which TLS allows for host names only.
  Bool isAddress = inet_pton(AF_INET, hostName, addr) == 1 ||
                   inet_pton(AF_INET6, hostName, addr) == 1;
  Bool named;
  if (isAddress) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostName) == 1;
  } else {
    // A '*' must stand for a whole label: "*.example.com" can match, "w*.example.com" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The first call tells the server which host is wanted, the second sets the name its
    // certificate must carry. Either one failing stops the start before anything is sent.
    named = SSL_set_tlsext_host_name(ssl, hostName) == 1 && SSL_set1_host(ssl, hostName) == 1;
  }
  if (!named) {
    SSL_free(ssl);
    SSLSockSetError(sock, "cannot check a certificate for %s", hostName);
    sock->broken = TRUE;
    ERR_clear_error();
    return FALSE;
  }
  SSL_set_connect_state(ssl);
  return SSLSockHandshake(sock, ssl, timeoutMs);
}

/*
 * The layer's state and the accepting side's files
 */

namespace {

// Shared by all connections; the lock guards the paths, which can be replaced while another thread
// is accepting.
struct SSLWrapState {
  std::mutex lock;
  Bool loaded = FALSE;
  char *certPath = NULL;
  char *keyPath = NULL;
};

SSLWrapState &SSLWrap(void) {
  static SSLWrapState *state = new SSLWrapState; // lives as long as the process
  return *state;
}

char *SSLWrapCopy(const char *s) {
  if (s == NULL) {
    return NULL;
  }
  char *copy = strdup(s);
  ASSERT_MEM_ALLOC(copy);
  return copy;
}

} // namespace

Bool SSLSock_Accept(SSLSock *sock, int timeoutMs) {
  if (!SSLSockMayStart(sock)) {
    return FALSE;
  }
  SSL_CTX *ctx = SSLSockNewContext(TLS_server_method());
  if (ctx == NULL) {
    SSLSockSetError(sock, "%s", "out of memory");
    sock->broken = TRUE;
    return FALSE;
  }
  Bool loaded;
  {
    SSLWrapState &st = SSLWrap();
    // Held while the files are loaded, and for the error text too, because both use path strings
    // that SSLWrap_SetCertPaths may free.
    std::lock_guard<std::mutex> hold(st.lock);
    // The files are read anew for every connection, so replaced ones take effect without a
    // restart. The last check makes sure that the key belongs to the certificate.
    loaded = st.certPath != NULL && st.keyPath != NULL &&
             SSL_CTX_use_certificate_chain_file(ctx, st.certPath) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx, st.keyPath, SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_check_private_key(ctx) == 1;
    if (!loaded) {
      SSLSockSetError(sock, "cannot use the certificate %s and its key",
                      st.certPath != NULL ? st.certPath : "(none)");
    }
  }
  SSL *ssl = loaded ? SSL_new(ctx) : NULL;
  SSL_CTX_free(ctx);
  ERR_clear_error();
  if (ssl == NULL) {
    // If the files could not be used, the text set above already says so and must not be
    // overwritten.
    if (loaded) {
      SSLSockSetError(sock, "%s", "out of memory");
    }
    sock->broken = TRUE;
    return FALSE;
  }
  SSL_set_accept_state(ssl);
  return SSLSockHandshake(sock, ssl, timeoutMs);
}

void SSLSock_Init(SSLLibDirFunc dirFunc, const char *libdir, const char *key) {
  SSLWrapState &st = SSLWrap();
  std::lock_guard<std::mutex> hold(st.lock);
  // Only the first call has an effect, until SSLWrap_FreeCertPaths resets the state.
  if (st.loaded) {
    return;
  }
  // The directory is only logged. The result of dirFunc is released with free, so it has to come
  // from malloc or be NULL.
  char *dir = dirFunc != NULL ? dirFunc(libdir, key) : SSLWrapCopy(libdir);
  Log("SSL: %s linked in%s%s\n", OpenSSL_version(OPENSSL_VERSION),
      dir != NULL ? "; library directory " : "", dir != NULL ? dir : "");
  free(dir);
  OPENSSL_init_ssl(0, NULL);
  st.loaded = TRUE;
  // Paths set before this call are replaced by the defaults, so SSLWrap_SetCertPaths has to come
  // after it to last.
  free(st.certPath);
  free(st.keyPath);
  st.certPath = SSLWrapCopy("/etc/qorvex/ssl/rui.crt");
  st.keyPath = SSLWrapCopy("/etc/qorvex/ssl/rui.key");
}

Bool SSLSock_IsInitialized(void) {
  SSLWrapState &st = SSLWrap();
  std::lock_guard<std::mutex> hold(st.lock);
  return st.loaded;
}

void SSLWrap_SetCertPaths(const char *certPath, const char *keyPath) {
  SSLWrapState &st = SSLWrap();
  std::lock_guard<std::mutex> hold(st.lock);
  free(st.certPath);
  free(st.keyPath);
  // The strings are copied and stay the caller's. If either path is NULL, SSLSock_Accept fails
  // until both are set.
  st.certPath = SSLWrapCopy(certPath);
  st.keyPath = SSLWrapCopy(keyPath);
}

void SSLWrap_FreeCertPaths(void) {
  SSLWrapState &st = SSLWrap();
  std::lock_guard<std::mutex> hold(st.lock);
  if (!st.loaded) {
    return;
  }
  // Clearing the flag lets a later SSLSock_Init run in full again and set the default paths.
  st.loaded = FALSE;
  free(st.certPath);
  free(st.keyPath);
  st.certPath = NULL;
  st.keyPath = NULL;
}

const char *SSLWrap_GetCertPath(void) {
  // The string stays the layer's own and is valid only until the paths are next replaced or freed;
  // NULL when none is set.
  return SSLWrap().certPath;
}

const char *SSLWrap_GetKeyPath(void) {
  return SSLWrap().keyPath;
}
