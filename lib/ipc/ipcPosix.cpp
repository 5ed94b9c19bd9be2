// The socket transport of the IPC layer: non-blocking reads that continue where
// they stopped (inside the header or the payload), a write queue per peer that
// waits for write readiness instead of blocking, the write limits, and the dump
// of a bad message.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/ipc/ipc.h"
#include "lib/ipc/ipcInt.h"
#include "lib/ipc/ruxferInt.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/poll.h"
#include "lib/user/util.h"

// Incoming bytes go from the poll loop to IPCReadAll, which asks the transport for one complete
// message at a time and hands each to RUXferReceiveMessage. Outgoing messages enter at
// IPCQueueWrite and leave through IPCWrite; when the socket is full, a one-shot callback picks up
// where the send stopped. Each buffer's transferred count, measured from the start of its header,
// makes both directions resumable. Record flags mirror what is registered with the poll loop, so
// closing or forgetting a socket removes exactly those callbacks.
#define IPC_DUMP_SIZE 16384

static const char *IPCPeerName(const IPCThread *peer) {
  return peer != NULL && peer->name != NULL ? peer->name : "(null)";
}

void IPCSocketMakeNonBlocking(int fd) {
  // F_SETFL replaces the whole flag set, so the current flags are fetched first and kept.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    int err = errno;
    Log("Bug 5646: fd=%d retval=%d errno=%d (%s)\n", fd, flags, err, ErrnoString(err));
    Util_Backtrace(0);
    NOT_IMPLEMENTED();
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    NOT_IMPLEMENTED();
  }
}

/*
 * The socket operations.
 */

static void IPCSocketNotProvided1(IPCTransport *) {
  NOT_REACHED();
}

static void IPCSocketNotProvided2(IPCTransport *) {
  NOT_IMPLEMENTED();
}

static int IPCSocketGetFd(IPCTransport *transport) {
  return transport->socket != NULL ? transport->socket->fd : -1;
}

// Exactly the missing bytes, again after EINTR: the count, 0 at end of file, or
// IPC_READ_WOULD_BLOCK / IPC_READ_ERROR.
static ssize_t IPCSocketReadSome(int fd, uint8 *to, size_t count) {
  for (;;) {
    // A short count is a normal result; the caller adds it up and asks for the rest.
    ssize_t n = read(fd, to, count);
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? IPC_READ_WOULD_BLOCK : IPC_READ_ERROR;
  }
}

// Progress lives in the partial buffer, so a call can stop at any byte. If 10 header bytes arrive,
// the next request is for 14; a header announcing 100 payload bytes then makes want 24 + 100 - 24
// = 100, and after those it is 0 and the message is complete. A message without payload completes
// as soon as its header does.
static int IPCSocketRead(IPCThread *peer, IPCMessageBuffer **message) {
  IPCSocket *sock = peer->transport->socket;
  if (sock->fd == -1) {
    NOT_IMPLEMENTED();
  }
  if (peer->vanished) {
    Log("%s IPCRead: Ignoring read from vanished thread '%s'\n", IPC_GetMyName(),
        IPCPeerName(peer));
    // This answer makes IPCReadAll stop without disconnecting the peer a second time.
    return IPC_READ_WOULD_BLOCK;
  }
  IPCMessageBuffer *m = peer->partialRead;
  if (m == NULL) {
    // The length is unknown until the header is in, so reading starts in the smallest size class.
    m = IPCMsgAlloc(0);
    m->peer = peer;
    peer->partialRead = m;
  }
  for (;;) {
    uint32 want;
    if (m->transferred < IPC_HEADER_SIZE) {
      // Never asks beyond the header: bytes of the payload or of the next message stay in the
      // socket until their place is known.
      want = IPC_HEADER_SIZE - m->transferred;
    } else {
      uint32 length = m->header.length;
      if (length > IPC_MAX_PAYLOAD) {
        // Nothing this big is ever sent: the peer does not speak the protocol.
        peer->partialRead = NULL;
        Warning("IPC Message length %u is beyond the limit of %u bytes -- disconnecting thread "
                "%s.\n",
                length, IPC_MAX_PAYLOAD, IPCPeerName(peer));
        // The record's pointer to this buffer was cleared above, so the disconnect below cannot
        // reach freed memory through it.
        IPCMsgFree(m);
        IPC_DisconnectFarewell(peer);
        return IPC_READ_DROPPED;
      }
      if (length > m->capacity) {
        // Growing may return a different buffer, hence the update of partialRead. The keep count
        // leaves out the header, which IPCMsgGrow carries over itself.
        m = IPCMsgGrow(m, length, m->transferred - IPC_HEADER_SIZE);
        peer->partialRead = m;
      }
      want = IPC_HEADER_SIZE + length - m->transferred;
      if (want == 0) {
        // The caller owns the finished buffer from here; the next read starts a new one.
        peer->partialRead = NULL;
        *message = m;
        return 1;
      }
    }
    ssize_t n = IPCSocketReadSome(sock->fd, IPCMsgBytes(m) + m->transferred, want);
    if (n <= 0) {
      // An unfinished message stays in partialRead, and the next call continues it.
      return (int)n;
    }
    m->transferred += (uint32)n;
  }
}

static ssize_t IPCSocketWriteSome(int fd, const uint8 *from, size_t count) {
  for (;;) {
    // A peer that closed its end must not raise SIGPIPE here.
    ssize_t n = send(fd, from, count, MSG_NOSIGNAL);
    // The descriptor may be something other than a socket, which send refuses; plain write serves
    // it.
    if (n < 0 && errno == ENOTSOCK) {
      n = write(fd, from, count);
    }
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

static int IPCSocketWrite(IPCThread *peer) {
  IPCSocket *sock = peer->transport->socket;
  for (;;) {
    IPCMessageBuffer *m = peer->writeHead;
    if (m == NULL) {
      return -ESRCH;
    }
    uint32 total = IPC_HEADER_SIZE + m->header.length;
    ssize_t n = IPCSocketWriteSome(sock->fd, IPCMsgBytes(m) + m->transferred,
                                   total - m->transferred);
    if (n < 0) {
      // The message stays at the head with its count intact, so a later call sends only the
      // remainder.
      return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    }
    if (n == 0) {
      return 0;
    }
    m->transferred += (uint32)n;
    // Bytes are credited as they leave, packets only when complete: if 50 of a 124-byte message go
    // out, 74 bytes and one packet remain counted.
    peer->queuedBytes -= n;
    if (m->transferred == total) {
      peer->writeHead = m->next;
      if (peer->writeHead == NULL) {
        // Without this, the next IPCQueueWrite would link its message to the buffer freed below.
        peer->writeTail = NULL;
      }
      peer->queuedPackets--;
      IPCMsgFree(m);
    }
    if (peer->yieldAfterWrite) {
      sched_yield();
    }
  }
}

static void IPCWriteReady(void *data);

static void IPCSocketClose(IPCThread *peer) {
  IPCSocket *sock = peer->transport->socket;
  // Callbacks come off the poll loop before the descriptor is closed, since the system may reuse
  // its number at once.
  if (peer->polled) {
    Poll_Unregister(POLL_CS_IPC, IPC_POLL_READ_FLAGS, IPCReadAll, peer);
    peer->polled = FALSE;
  }
  if (peer->writeWait) {
    Bool removed = Poll_Unregister(POLL_CS_IPC, IPC_POLL_WRITE_FLAGS, IPCWriteReady, peer);
    ASSERT_BUG(-1, removed);
    peer->writeWait = FALSE;
  }
  if (sock->fd >= 0) {
    close(sock->fd);
  }
  // IPCTransport_Free asserts that the owner is cleared before it frees the socket.
  sock->owner = NULL;
  sock->fd = -1;
}

static void IPCSocketFree(IPCTransport *transport) {
  free(transport->socket);
  transport->socket = NULL;
}

static const IPCTransportOps ipcSocketOps = {
    IPCSocketNotProvided1, IPCSocketNotProvided2, IPCSocketGetFd, IPCSocketRead,
    IPCSocketWrite,        IPCSocketClose,        IPCSocketFree,  IPC_TRANSPORT_SOCKET,
};

IPCTransport *IPCTransport_Create(int kind, int fd, Bool sameBuild) {
  if (kind != IPC_TRANSPORT_SOCKET) {
    NOT_IMPLEMENTED();
  }
  IPCTransport *t =
      static_cast<IPCTransport *>(Util_SafeCallocBug(17650, 1, sizeof *t, __FILE__, __LINE__));
  IPCSocket *sock =
      static_cast<IPCSocket *>(Util_SafeCallocBug(17650, 1, sizeof *sock, __FILE__, __LINE__));
  // The zeroed allocation leaves the owner NULL, so a transport that was never polled can be freed
  // directly.
  sock->ops = &ipcSocketOps;
  sock->fd = fd;
  t->ops = &ipcSocketOps;
  t->socket = sock;
  t->sameBuild = sameBuild ? 1 : 0;
  return t;
}

void IPCTransport_Free(IPCTransport *transport) {
  if (transport != NULL) {
    ASSERT_BUG(-1, transport->socket == NULL || transport->socket->owner == NULL);
    transport->ops->free(transport);
    free(transport);
  }
}

// Off the poll loop without closing the socket.
void IPCSocketForget(IPCThread *peer) {
  if (peer->polled) {
    Poll_Unregister(POLL_CS_IPC, IPC_POLL_READ_FLAGS, IPCReadAll, peer);
    peer->polled = FALSE;
  }
  if (peer->writeWait) {
    Poll_Unregister(POLL_CS_IPC, IPC_POLL_WRITE_FLAGS, IPCWriteReady, peer);
    peer->writeWait = FALSE;
  }
}

int IPC_PollThread(IPCThread *peer) {
  IPCThreadCheck(peer);
  peer->transport->socket->owner = peer;
  uint32 flags = peer->transport->ops->kind == IPC_TRANSPORT_SOCKET ? IPC_POLL_READ_FLAGS : 5;
  int r = Poll_Register(POLL_CS_IPC, flags, IPCReadAll, peer, POLL_DEVICE,
                        peer->transport->ops->getFd(peer->transport));
  if (r == 0) {
    // Set only on success, so that closing does not unregister a callback that was never there.
    peer->polled = TRUE;
  }
  return r;
}

/*
 * Reading and writing.
 */

void IPCReadAll(void *data) {
  IPCState *s = IPCGetState();
  IPCThread *peer = static_cast<IPCThread *>(data);
  // The message handler below may free the record, which turns this local pointer into NULL.
  IPCThreadRef_Register(&peer);
  for (;;) {
    IPCMessageBuffer *m = NULL;
    int r = peer->transport->ops->read(peer, &m);
    // After a dropped connection the peer may already be NULL, so this branch must not touch it.
    if (r == IPC_READ_WOULD_BLOCK || r == IPC_READ_DROPPED) {
      break;
    }
    if (r == 0 || r == IPC_READ_ERROR) {
      if (!peer->vanished) {
        IPC_Disconnect(peer);
      }
      break;
    }
    RUXferReceiveMessage(m);
    // The NULL test has to precede the look at vanished. Under suspension, unread messages simply
    // wait in the socket.
    if (s->readingSuspended != 0 || peer == NULL || peer->vanished) {
      break;
    }
  }
  IPCThreadRef_Unregister(&peer);
}

static void IPCWriteReady(void *data) {
  IPCThread *peer = static_cast<IPCThread *>(data);
  // The callback is one-shot and already spent. Clearing the flag first lets IPCWrite register it
  // again if the socket fills up once more.
  peer->writeWait = FALSE;
  IPCWrite(peer);
}

void IPCWrite(IPCThread *peer) {
  if (peer->vanished) {
    Log("%s IPCWrite: Ignoring write to vanished thread '%s'\n", IPC_GetMyName(),
        IPCPeerName(peer));
    return;
  }
  int r = peer->transport->ops->write(peer);
  if (r == -2) {
    // IPCWrite also runs for each newly queued message while a callback is pending; the flag
    // prevents a second registration.
    if (!peer->writeWait) {
      Poll_Register(POLL_CS_IPC, IPC_POLL_WRITE_FLAGS, IPCWriteReady, peer, POLL_DEVICE,
                    peer->transport->ops->getFd(peer->transport));
      peer->writeWait = TRUE;
    }
  } else if (r == 0 || r == -1) {
    IPC_Disconnect(peer);
  }
}

// Takes ownership of the buffer in every case. TRUE does not promise delivery: it is also returned
// for a vanished peer and when the write itself fails.
Bool IPCQueueWrite(IPCMessageBuffer *m) {
  IPCState *s = IPCGetState();
  IPCThread *peer = m->peer;
  if (peer->vanished) {
    // Nothing will take it: it is dropped rather than kept for nobody.
    Log("%s IPCWrite: Ignoring write to vanished thread '%s'\n", IPC_GetMyName(),
        IPCPeerName(peer));
    IPCMsgFree(m);
    return TRUE;
  }
  m->next = NULL;
  m->transferred = 0;
  if (peer->writeTail != NULL) {
    peer->writeTail->next = m;
  } else {
    peer->writeHead = m;
  }
  peer->writeTail = m;
  peer->queuedPackets++;
  peer->queuedBytes += m->header.length + IPC_HEADER_SIZE;
  // Checked before anything is written, so the new message counts even if the socket could take it
  // at once. With a limit of 1000 bytes and 900 queued, a 100-byte payload makes 1024 and
  // disconnects the peer.
  if ((s->maxPackets > 0 && peer->queuedPackets > s->maxPackets) ||
      (s->maxBytes > 0 && peer->queuedBytes > s->maxBytes)) {
    Warning("IPC: IPCThread (%s) exceeded write buffer limit: %d packets, %d bytes.\n",
            IPCPeerName(peer), (int)peer->queuedPackets,
            (int)(peer->queuedBytes > INT_MAX ? INT_MAX : peer->queuedBytes));
    IPC_DisconnectFarewell(peer);
    return FALSE;
  }
  IPCWrite(peer);
  return TRUE;
}

/*
 * The dump of a bad message: the message and whatever else the peer has sent.
 */

static uint8 ipcDumpArea[IPC_DUMP_SIZE];

// The count includes the header. Reading here consumes the peer's stream, so no further messages
// can be parsed from it afterwards.
void IPCDump(IPCThread *peer, IPCMessageBuffer *m, uint32 bytesRead) {
  Log("IPCDUMP input from thread %p %s:\n", static_cast<void *>(peer), IPCPeerName(peer));
  Log("IPCDUMP already read %d bytes\n", (int)bytesRead);
  uint32 have = bytesRead < IPC_DUMP_SIZE ? bytesRead : IPC_DUMP_SIZE;
  memcpy(ipcDumpArea, IPCMsgBytes(m), have);
  if (peer != NULL && peer->transport != NULL &&
      peer->transport->ops->kind == IPC_TRANSPORT_SOCKET && peer->transport->socket->fd >= 0) {
    int fd = peer->transport->socket->fd;
    // Ends when the area is full, the socket has nothing more, or the peer closed. A blocking
    // descriptor would make it wait for more data.
    while (have < IPC_DUMP_SIZE) {
      Log("IPCDUMP trying to read %d bytes\n", (int)(IPC_DUMP_SIZE - have));
      ssize_t n = read(fd, ipcDumpArea + have, IPC_DUMP_SIZE - have);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          Log("IPCDUMP done\n");
        } else {
          Log("IPCDUMP read failed: %s\n", LastErrnoString());
        }
        break;
      }
      Log("IPCDUMP read %d bytes\n", (int)n);
      if (n == 0) {
        Log("IPCDUMP eof\n");
        break;
      }
      have += (uint32)n;
    }
  } else {
    Log("IPCDUMP not socket\n");
  }
  Log("IPCDUMP read %d bytes total\n", (int)have);
  Log_HexDump("IPCDUMP   ", ipcDumpArea, have);
}
