// The remote host proxy: host handles that name a remote host, and VMs opened
// and powered through them, each over a TCP connection of its own in the
// plain message framing of the VM channel.
//
// A VM connection copies the host's name and port when the VM is opened, so it
// never reaches back into a host handle that may be gone. Its socket's
// callbacks carry the connection; the connection lives as long as its VM
// handle, and when the handle goes inside one of those callbacks (a reply's
// operation held its last reference) it is freed once the callback returns.
// Replies name their operation by id, and finish it only when it belongs to
// the VM of the connection the reply came on.
#include "apps/lib/quillon/quillonProxy.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonProxyInt.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/misc/panic.h"
#include "lib/quillonMsg/quillonMsg.h"
#include "lib/user/log.h"
#include "lib/user/poll.h"
#include "lib/user/preference.h"

// The job result that carries the new host handle.
#define QUILLON_REMOTE_RESULT_HOST 63026
// The open request's operation and its fixed length without the paths.
#define QUILLON_REMOTE_OP_OPEN 46
// Together with the request header this covers a four-byte flags word and the terminating NUL of
// each of the two paths, so only the path characters are added to it.
#define QUILLON_REMOTE_OPEN_FIXED 41
#define QUILLON_REMOTE_POWER_LENGTH 39
// The power event of a VM handle.
#define QUILLON_REMOTE_EVENT_POWER 4

// Made by QuillonRemote_ConnectHost and attached to the host data, which frees it through
// QuillonRemoteDestroyHostProxy. Its socket only proves that the host can be reached; VM
// connections take the name and port from here and open sockets of their own.
struct QuillonRemoteHostProxy {
  QuillonHandle host;
  char *hostName;
  // Between 0 and 65535, checked before the proxy is made, so the casts to uint16 lose nothing.
  int32 port;
  QuillonHandle pendingJob; // a reference is held until the connect ends
  AsyncSocket *asock;
  // Set exactly while the timer is registered. The timer carries the proxy's address, so every
  // path that frees the proxy has to unregister it first.
  Bool timerArmed;
};

// Owned by the VM state through its channel field. It is freed by QuillonRemoteCloseVM, or by
// QuillonRemoteLeave when the VM goes while one of its callbacks is still running.
struct QuillonRemoteVMConnection {
  char *hostName;
  uint16 port;
  // NULL once the VM handle has gone, so code that runs after an operation finishes must test it
  // again.
  QuillonVMState *vm;
  char *metadataPath; // freed once the open request is built
  char *configPath;
  AsyncSocket *asock;
  // TRUE only after the connect callback. The socket pointer is already set while the connect is
  // under way, so the pointer alone does not mean that requests can be sent.
  Bool connected;
  Bool timerArmed;
  uint32 openOpId; // the open operation while it connects
  QuillonRemoteReader reader;
  int busy;       // socket callbacks of this connection running now
  Bool destroyed; // its VM handle went during one of them
};

// One queued request: the copy that goes out, and whose it is.
struct QuillonRemoteSend {
  // The id is kept rather than a pointer, because the operation may finish and go before the send
  // completes; a lookup by id then simply finds nothing.
  uint32 opId;
  uint32 length;
  // The message continues past the end of the struct: the block is allocated as the offset of this
  // field plus length.
  uint8 bytes[1];
};

static void QuillonRemoteCloseVM(QuillonVMState *vm);
// The address of this table is also the mark of a remote VM: QuillonRemoteConnectionOf and
// QuillonRemote_IsRemoteVM compare against it before the channel is taken for a connection.
static const QuillonVMChannelOps quillonRemoteVMOps = {QuillonRemoteCloseVM};

/*
 * The reader
 */

void QuillonRemoteReader_Init(QuillonRemoteReader *r) {
  memset(r, 0, sizeof *r);
  r->readingHeader = TRUE;
}

// Tells the caller where the next bytes go and how many are needed: first a whole header, then
// everything of the message after it. QuillonRemoteReader_Got must be called only once exactly
// that many bytes have arrived.
void QuillonRemoteReader_Want(QuillonRemoteReader *r, uint8 **buf, uint32 *len) {
  if (r->readingHeader || r->message == NULL) {
    *buf = r->header;
    *len = sizeof r->header;
  } else {
    *buf = r->message + sizeof r->header;
    *len = r->total - (uint32)sizeof r->header;
  }
}

// The kind of a whole message.
static QuillonRemoteReadResult QuillonRemoteReaderClassify(QuillonRemoteReader *r) {
  // The message still belongs to the reader here, and stays buffered for the ignored kinds too,
  // until QuillonRemoteReader_Next lets it go.
  uint32 len = 0;
  const uint8 *msg = QuillonRemoteReader_Message(r, &len);
  if (msg[QUILLONMSG_OFF_FLAGS] & QUILLONMSG_FLAG_REQUEST) {
    return QUILLON_REMOTE_READ_IGNORED; // the proxy serves no requests
  }
  return QuillonMsg_CheckReply(msg, len) == 0 ? QUILLON_REMOTE_READ_REPLY
                                              : QUILLON_REMOTE_READ_IGNORED;
}

// Takes the step after a filled buffer. A finished body is classified at once; a finished header
// is checked and sized, and then either completes a message without a body or asks for the rest
// with QUILLON_REMOTE_READ_MORE.
QuillonRemoteReadResult QuillonRemoteReader_Got(QuillonRemoteReader *r) {
  if (!r->readingHeader) {
    // Switched back before the message is classified, so the next Want asks for a header again
    // whatever kind this message turns out to be.
    r->readingHeader = TRUE;
    return QuillonRemoteReaderClassify(r);
  }
  free(r->message);
  r->message = NULL;
  r->total = 0;
  if (QuillonMsg_CheckHeader(r->header, sizeof r->header) != 0) {
    return QUILLON_REMOTE_READ_DROPPED;
  }
  uint32 headerLength = 0;
  uint32 bodyLength = 0;
  QuillonMsg_GetUint32(r->header, sizeof r->header, QUILLONMSG_OFF_HEADER_LENGTH, &headerLength);
  QuillonMsg_GetUint32(r->header, sizeof r->header, QUILLONMSG_OFF_BODY_LENGTH, &bodyLength);
  // Added in 64 bits because both lengths come from the other side. A header length of 16 with a
  // body length of 0xFFFFFFFF would wrap to 15 in 32 bits and pass the limit below.
  uint64 total = (uint64)headerLength + bodyLength;
  // Tested before anything is allocated. A total of exactly 1048576 bytes is still taken, 1048577
  // is not.
  if (total > QUILLON_REMOTE_MAX_MESSAGE) {
    return QUILLON_REMOTE_READ_TOO_LONG;
  }
  r->total = (uint32)total;
  r->message = static_cast<uint8 *>(Util_SafeMalloc(r->total));
  // The header is copied to the front so that the message is one contiguous block; the body is
  // then received right behind it.
  memcpy(r->message, r->header, sizeof r->header);
  // Without a body there is nothing more to wait for, and a receive of zero bytes must not be
  // asked for, so the message is classified now.
  if (r->total == sizeof r->header) {
    return QuillonRemoteReaderClassify(r);
  }
  r->readingHeader = FALSE;
  return QUILLON_REMOTE_READ_MORE;
}

// The bytes stay the reader's. They are good until QuillonRemoteReader_Next or the next header, so
// a caller has to be done with them before it moves on.
const uint8 *QuillonRemoteReader_Message(const QuillonRemoteReader *r, uint32 *len) {
  if (r->message != NULL) {
    *len = r->total;
    return r->message;
  }
  *len = sizeof r->header;
  return r->header;
}

void QuillonRemoteReader_Next(QuillonRemoteReader *r) {
  free(r->message);
  r->message = NULL;
  r->total = 0;
  r->readingHeader = TRUE;
}

// Frees the buffered message only; the reader itself is a field of its connection.
void QuillonRemoteReader_Destroy(QuillonRemoteReader *r) {
  QuillonRemoteReader_Next(r);
}

// Builds the open request as header, flags, metadata path, configuration path. With a metadata
// path of 5 characters and no configuration path the length is 41 + 5 + 0 = 46 bytes. The cookie
// is the operation's id, by which the reply finds it again. The caller frees the result.
char *QuillonRemoteInt_NewOpenRequest(uint32 cookie, uint32 flags, const char *metadataPath,
                                      const char *configPath, uint32 *length) {
  const char *meta = metadataPath != NULL ? metadataPath : "";
  const char *config = configPath != NULL ? configPath : "";
  size_t metaLen = strlen(meta);
  size_t configLen = strlen(config);
  *length = (uint32)(QUILLON_REMOTE_OPEN_FIXED + metaLen + configLen);
  char *msg = QuillonMsg_NewRequest(*length, QUILLON_REMOTE_OP_OPEN, cookie, 0);
  QuillonMsg_PutUint32(msg, *length, QUILLONMSG_REQUEST_LENGTH, flags);
  char *p = msg + QUILLONMSG_REQUEST_LENGTH + 4;
  // Each copy takes the terminating NUL along. An absent path is sent as a single NUL, so the
  // second path can still be found by skipping the first.
  memcpy(p, meta, metaLen + 1);
  memcpy(p + metaLen + 1, config, configLen + 1);
  return msg;
}

/*
 * Shared helpers
 */

// The connect limit in microseconds, from the setting.
static int64 QuillonRemoteConnectTimeoutUs(void) {
  int32 ms = Preference_GetInt(QUILLON_REMOTE_CONNECT_TIMEOUT_DEFAULT_MS,
                               QUILLON_REMOTE_PREF_CONNECT_TIMEOUT);
  // Zero, negative and more than an hour all fall back to the default, so a bad setting can
  // neither end the connect at once nor keep it waiting for very long.
  if (ms <= 0 || ms > 3600 * 1000) {
    ms = QUILLON_REMOTE_CONNECT_TIMEOUT_DEFAULT_MS;
  }
  // Widened before the multiplication: the longest allowed setting, 3600000 ms, gives 3600000000
  // microseconds, which does not fit in an int32.
  return (int64)ms * 1000;
}

// A failed or short send finishes its operation with 3008.
static void QuillonRemoteOnSent(void *buf, int len, AsyncSocket *asock, void *clientData) {
  (void)buf;
  QuillonRemoteSend *s = static_cast<QuillonRemoteSend *>(clientData);
  // A good send changes nothing here: the operation stays open until its reply arrives or the
  // connection is dropped.
  if (len != (int)s->length || AsyncSocket_GetError(asock) != 0) {
    QuillonAsyncOp *op = QuillonAsyncOp_FindById(s->opId);
    if (op != NULL) {
      Log("QUILLON: the remote request of operation %u could not be sent\n", s->opId);
      QuillonAsyncOp_Finish(QUILLON_ERROR_CANNOT_CONNECT_TO_VM, op);
    }
  }
  free(s);
}

// Queues a copy of msg for op; FALSE when it cannot be queued.
static Bool QuillonRemoteSendFor(AsyncSocket *asock, QuillonAsyncOp *op, const char *msg,
                                 uint32 length) {
  // The copy has to outlive this call, since the socket reads from it until QuillonRemoteOnSent
  // runs, while callers may free their own message as soon as this returns.
  QuillonRemoteSend *s = static_cast<QuillonRemoteSend *>(
      Util_SafeMalloc(offsetof(QuillonRemoteSend, bytes) + length));
  s->opId = op->id;
  s->length = length;
  memcpy(s->bytes, msg, length);
  QuillonAsyncOp_LockPoll();
  int r = asock != NULL ? AsyncSocket_Send(asock, s->bytes, (int)length, QuillonRemoteOnSent, s)
                        : ASOCKERR_CLOSED;
  QuillonAsyncOp_UnlockPoll();
  // The request was not queued, so the copy is freed here. Once it is queued, QuillonRemoteOnSent
  // owns it and frees it.
  if (r != ASOCKERR_SUCCESS) {
    free(s);
    return FALSE;
  }
  return TRUE;
}

/*
 * Host handles
 */

static void QuillonRemoteHostTimeout(void *clientData);

// Runs when the host data lets go of its attachment. Holding the poll lock while the timer and the
// socket are taken down keeps poll callbacks from running on a proxy that is about to be freed.
static void QuillonRemoteDestroyHostProxy(void *attached) {
  QuillonRemoteHostProxy *proxy = static_cast<QuillonRemoteHostProxy *>(attached);
  QuillonAsyncOp_LockPoll();
  if (proxy->timerArmed) {
    Poll_UnregisterTimer(QuillonRemoteHostTimeout, proxy, FALSE);
  }
  if (proxy->asock != NULL) {
    AsyncSocket_Close(proxy->asock);
  }
  QuillonAsyncOp_UnlockPoll();
  // This is 0 when the connect has already ended, because QuillonRemoteHostConnectEnded takes the
  // job out of the proxy before it releases it.
  QuillonHandle_Release(proxy->pendingJob);
  free(proxy->hostName);
  free(proxy);
}

// The release function serves as the type mark of the attachment, so attached is treated as a
// proxy only when it was set up by QuillonRemote_ConnectHost.
Bool QuillonRemote_HasProxy(const QuillonHost *host) {
  return host != NULL && host->attached != NULL &&
         host->releaseAttached == QuillonRemoteDestroyHostProxy;
}

// The host connect ends: the job gets its result, and the handle loses the
// reference it was made with (which may destroy it, and the proxy with it).
static void QuillonRemoteHostConnectEnded(QuillonRemoteHostProxy *proxy, QuillonErrorCode error) {
  if (proxy->timerArmed) {
    Poll_UnregisterTimer(QuillonRemoteHostTimeout, proxy, FALSE);
    proxy->timerArmed = FALSE;
  }
  // Copied out first, because the release of the host handle at the end may free the proxy;
  // nothing may read the proxy after that.
  QuillonHandle job = proxy->pendingJob;
  QuillonHandle host = proxy->host;
  // Clearing this marks the connect as ended: a later socket error then only closes the socket,
  // and destroying the proxy does not release the job a second time.
  proxy->pendingJob = 0;
  if (error != QUILLON_OK) {
    if (proxy->asock != NULL) {
      AsyncSocket_Close(proxy->asock);
      proxy->asock = NULL;
    }
    QuillonJob_CompleteWithHandle(job, 0, error, QUILLON_REMOTE_RESULT_HOST, 0);
  } else {
    QuillonJob_CompleteWithHandle(job, 0, QUILLON_OK, QUILLON_REMOTE_RESULT_HOST, host);
  }
  QuillonHandle_Release(job);
  // Comes last, after the job has been given the handle; on failure this drops the reference the
  // handle was allocated with.
  QuillonHandle_Release(host);
}

static void QuillonRemoteOnHostConnected(AsyncSocket *asock, void *clientData) {
  QuillonRemoteHostProxy *proxy = static_cast<QuillonRemoteHostProxy *>(clientData);
  proxy->asock = asock;
  QuillonRemoteHostConnectEnded(proxy, QUILLON_OK);
}

// Serves both phases of the socket. While a job is pending the error ends the connect; afterwards
// the handle stays usable for opening VMs, since that needs only the name and port.
static void QuillonRemoteOnHostError(int error, AsyncSocket *asock, void *clientData) {
  (void)asock;
  QuillonRemoteHostProxy *proxy = static_cast<QuillonRemoteHostProxy *>(clientData);
  if (proxy->pendingJob == 0) {
    // The connection was up and carries nothing: it just goes.
    AsyncSocket_Close(proxy->asock);
    proxy->asock = NULL;
    return;
  }
  Log("QUILLON: cannot connect to %s:%d (%d)\n", proxy->hostName, proxy->port, error);
  QuillonRemoteHostConnectEnded(proxy, QUILLON_ERROR_CANNOT_CONNECT_TO_HOST);
}

static void QuillonRemoteHostTimeout(void *clientData) {
  QuillonRemoteHostProxy *proxy = static_cast<QuillonRemoteHostProxy *>(clientData);
  // The timer has fired and is no longer registered, so the flag is cleared before the shared
  // ending would try to unregister it.
  proxy->timerArmed = FALSE;
  Log("QUILLON: connecting to %s:%d took too long\n", proxy->hostName, proxy->port);
  QuillonRemoteHostConnectEnded(proxy, QUILLON_ERROR_CANNOT_CONNECT_TO_HOST);
}

// Allocates the handle, attaches the proxy and starts the connect. From then on the job is
// completed in QuillonRemoteHostConnectEnded, reached from the connect callback, the error
// callback, the timer, or directly when the connect cannot start.
void QuillonRemote_ConnectHost(const char *hostName, int32 port, const char *userName,
                               const char *password, int32 options, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  if (hostName == NULL || userName != NULL || password != NULL || options != 0 || port < 0 ||
      port > 0xFFFF) {
    QuillonJob_CompleteWithHandle(job, 0, QUILLON_INVALID_ARG, QUILLON_REMOTE_RESULT_HOST, 0);
    return;
  }
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_HOST, NULL, NULL, &id);
  if (rec == NULL) {
    QuillonJob_CompleteWithHandle(job, 0, QUILLON_TOO_MANY_HANDLES, QUILLON_REMOTE_RESULT_HOST, 0);
    return;
  }
  QuillonRemoteHostProxy *proxy =
      static_cast<QuillonRemoteHostProxy *>(Util_SafeCalloc(1, sizeof *proxy));
  proxy->host = id;
  proxy->hostName = Util_SafeStrdup(hostName);
  proxy->port = port;
  // The proxy's own reference keeps the job alive until the connect ends; it is given back there,
  // or when the proxy is destroyed first.
  QuillonHandle_AddRef(job);
  proxy->pendingJob = job;
  QuillonHost *data = static_cast<QuillonHost *>(Util_SafeCalloc(1, sizeof *data));
  data->handle = id;
  data->attached = proxy;
  data->releaseAttached = QuillonRemoteDestroyHostProxy;
  // The data is complete before it is stored in the record, and stored before the connect starts,
  // because a connect that fails at once already releases the handle and must find the proxy
  // attached.
  QuillonHandle_Lock(rec);
  rec->privateData = data;
  QuillonHandle_Unlock(rec);

  AsyncSocketPollParams params = {0, POLL_CS_MAIN};
  int error = 0;
  // Held from the connect to the timer, so that a callback on the poll loop cannot end the
  // connect, and perhaps free the proxy, while it is still being set up.
  QuillonAsyncOp_LockPoll();
  proxy->asock = AsyncSocket_Connect(hostName, (uint16)port, QuillonRemoteOnHostConnected, proxy,
                                     &params, &error);
  if (proxy->asock == NULL ||
      AsyncSocket_SetErrorFn(proxy->asock, QuillonRemoteOnHostError, proxy) != ASOCKERR_SUCCESS) {
    Log("QUILLON: cannot start connecting to %s:%d (%d)\n", hostName, port, error);
    QuillonRemoteHostConnectEnded(proxy, QUILLON_ERROR_CANNOT_CONNECT_TO_HOST);
  } else {
    proxy->timerArmed = TRUE;
    Poll_RegisterTimer(QuillonRemoteHostTimeout, proxy, QuillonRemoteConnectTimeoutUs(), FALSE);
  }
  QuillonAsyncOp_UnlockPoll();
}

/*
 * VM connections
 */

static void QuillonRemoteVMTimeout(void *clientData);
static void QuillonRemoteOnReceive(void *buf, int len, AsyncSocket *asock, void *clientData);

// Gives NULL for a VM that is not remote as well as for one already closed, since closing clears
// channelOps.
static QuillonRemoteVMConnection *QuillonRemoteConnectionOf(const QuillonVMState *vm) {
  if (vm == NULL || vm->channelOps != &quillonRemoteVMOps) {
    return NULL;
  }
  return static_cast<QuillonRemoteVMConnection *>(vm->channel);
}

Bool QuillonRemote_IsRemoteVM(const QuillonVMState *vm) {
  return vm != NULL && vm->channelOps == &quillonRemoteVMOps;
}

// Closes the socket and stops the connect timer; the record stays.
static void QuillonRemoteCloseSocket(QuillonRemoteVMConnection *conn) {
  // The flag and the pointer are cleared as they are used, so this can be called again on a
  // connection that is already closed, as happens when a dropped connection's VM goes later.
  if (conn->timerArmed) {
    Poll_UnregisterTimer(QuillonRemoteVMTimeout, conn, FALSE);
    conn->timerArmed = FALSE;
  }
  if (conn->asock != NULL) {
    AsyncSocket_Close(conn->asock);
    conn->asock = NULL;
  }
  conn->connected = FALSE;
}

static void QuillonRemoteFree(QuillonRemoteVMConnection *conn) {
  QuillonRemoteReader_Destroy(&conn->reader);
  free(conn->hostName);
  free(conn->metadataPath);
  free(conn->configPath);
  free(conn);
}

// The VM handle goes (its destroy, under the poll mutex it takes here).
static void QuillonRemoteCloseVM(QuillonVMState *vm) {
  // Must be read before the two fields are cleared, as the lookup depends on channelOps.
  QuillonRemoteVMConnection *conn = QuillonRemoteConnectionOf(vm);
  vm->channel = NULL;
  vm->channelOps = NULL;
  if (conn == NULL) {
    return;
  }
  QuillonAsyncOp_LockPoll();
  QuillonRemoteCloseSocket(conn);
  conn->vm = NULL;
  // A callback further up the stack still uses the record, so it is only marked here and the
  // outermost QuillonRemoteLeave frees it.
  if (conn->busy > 0) {
    conn->destroyed = TRUE;
  } else {
    QuillonRemoteFree(conn);
  }
  QuillonAsyncOp_UnlockPoll();
}

// The connection is lost (or given up): every operation of the VM that waits
// on it ends with 3008.
static void QuillonRemoteDrop(QuillonRemoteVMConnection *conn, const char *why) {
  Log("QUILLON: the connection to the remote VM ends: %s\n", why);
  // Closed before the operations end, so that anything their completions start finds no connection
  // and fails instead of sending on a lost one.
  QuillonRemoteCloseSocket(conn);
  static const int32 kinds[] = {QUILLON_OP_REMOTE_HOST, QUILLON_OP_POWER_ON, QUILLON_OP_POWER_OFF,
                                QUILLON_OP_RESET, QUILLON_OP_SUSPEND};
  for (int32 kind : kinds) {
    QuillonAsyncOp *op;
    // Searches afresh after each finish, because finishing may release the last reference to the
    // VM and set conn->vm to NULL. The record itself survives, since the callers hold busy above
    // zero.
    while (conn->vm != NULL && (op = QuillonAsyncOp_Find(conn->vm, kind, NULL)) != NULL) {
      QuillonAsyncOp_Finish(QUILLON_ERROR_CANNOT_CONNECT_TO_VM, op);
    }
  }
}

// A socket callback ends: a connection whose VM went meanwhile is freed.
static Bool QuillonRemoteLeave(QuillonRemoteVMConnection *conn) {
  // Pairs with the busy++ at the start of each callback. With busy at 1 and the VM gone, the count
  // falls to 0 and the record is freed, so callers must not touch conn after this.
  conn->busy--;
  if (conn->destroyed && conn->busy == 0) {
    QuillonRemoteFree(conn);
    return FALSE;
  }
  return !conn->destroyed;
}

static void QuillonRemoteOnVMError(int error, AsyncSocket *asock, void *clientData) {
  (void)asock;
  QuillonRemoteVMConnection *conn = static_cast<QuillonRemoteVMConnection *>(clientData);
  conn->busy++;
  Log("QUILLON: remote VM connection to %s:%u failed (%d)\n", conn->hostName, conn->port, error);
  QuillonRemoteDrop(conn, "the socket failed");
  QuillonRemoteLeave(conn);
}

static void QuillonRemoteVMTimeout(void *clientData) {
  QuillonRemoteVMConnection *conn = static_cast<QuillonRemoteVMConnection *>(clientData);
  // Cleared first, because the timer has just fired and QuillonRemoteCloseSocket would otherwise
  // unregister it.
  conn->timerArmed = FALSE;
  conn->busy++;
  QuillonRemoteDrop(conn, "connecting took too long");
  QuillonRemoteLeave(conn);
}

// Asks for the reader's next bytes.
static Bool QuillonRemoteAskNext(QuillonRemoteVMConnection *conn) {
  uint8 *buf;
  uint32 want;
  QuillonRemoteReader_Want(&conn->reader, &buf, &want);
  return conn->asock != NULL && AsyncSocket_Recv(conn->asock, buf, (int)want,
                                                 QuillonRemoteOnReceive, conn) == ASOCKERR_SUCCESS;
}

// Ends the connect phase: the timer stops, the first header is asked for, and the open request
// goes out. Reading starts before sending, so a reply has a receive waiting for it.
static void QuillonRemoteOnVMConnected(AsyncSocket *asock, void *clientData) {
  QuillonRemoteVMConnection *conn = static_cast<QuillonRemoteVMConnection *>(clientData);
  conn->busy++;
  if (conn->timerArmed) {
    Poll_UnregisterTimer(QuillonRemoteVMTimeout, conn, FALSE);
    conn->timerArmed = FALSE;
  }
  conn->asock = asock;
  conn->connected = TRUE;
  // Looked up by id because the open may have ended while the socket was connecting.
  QuillonAsyncOp *op = QuillonAsyncOp_FindById(conn->openOpId);
  conn->openOpId = 0;
  if (op == NULL) {
    QuillonRemoteCloseSocket(conn); // the open ended meanwhile
  } else if (!QuillonRemoteAskNext(conn)) {
    QuillonRemoteDrop(conn, "cannot read from it");
  } else {
    uint32 length = 0;
    char *msg = QuillonRemoteInt_NewOpenRequest(op->id, conn->vm->openFlags, conn->metadataPath,
                                                conn->configPath, &length);
    // The request holds its own copies of the paths and is sent once per connection, so they are
    // not needed any more.
    free(conn->metadataPath);
    free(conn->configPath);
    conn->metadataPath = NULL;
    conn->configPath = NULL;
    Bool sent = QuillonRemoteSendFor(conn->asock, op, msg, length);
    free(msg);
    if (!sent) {
      QuillonAsyncOp_Finish(QUILLON_ERROR_CANNOT_CONNECT_TO_VM, op);
    }
  }
  QuillonRemoteLeave(conn);
}

// A reply that passed its check: the operation of this VM it names finishes.
static void QuillonRemoteDispatchReply(QuillonRemoteVMConnection *conn, const uint8 *msg,
                                       uint32 len) {
  QuillonMsgReply reply;
  if (QuillonMsg_ParseReply(msg, len, &reply) != 0) {
    return;
  }
  QuillonAsyncOp *op = QuillonAsyncOp_FindById(reply.cookie);
  // The cookie comes from the remote side and could name an operation of another VM; comparing the
  // VM states keeps one connection from finishing another's work.
  if (op == NULL || conn->vm == NULL || op->vmState != conn->vm) {
    Log("QUILLON: a remote reply for no operation of this VM (%u) is dropped\n", reply.cookie);
    return;
  }
  QuillonVMState *vm = conn->vm;
  QuillonErrorCode error = (QuillonErrorCode)reply.error;
  switch (op->type) {
  case QUILLON_OP_POWER_ON:
  case QUILLON_OP_POWER_OFF:
  case QUILLON_OP_RESET:
  case QUILLON_OP_SUSPEND: {
    Bool notify = FALSE;
    // The state is brought up to date before the operation finishes, so the job's completion
    // already sees it. Finishing may also free the VM, so it has to be the last use of vm here.
    QuillonVM_UpdatePowerState(vm, op, reply.replyFlags, error != QUILLON_OK, &notify);
    if (notify) {
      QuillonHandle_NotifyEvent(vm->handle, QUILLON_REMOTE_EVENT_POWER, 0);
    }
    QuillonAsyncOp_Finish(error, op);
    break;
  }
  case QUILLON_OP_REMOTE_HOST:
    if (error == QUILLON_OK) {
      uint32 state = 0;
      // A successful open reply must carry the power state right after the reply header. If it is
      // too short for that, the open fails even though the remote side reported success.
      if (!QuillonMsg_GetUint32(msg, len, QUILLONMSG_REPLY_LENGTH, &state)) {
        // The power state is missing: the reply is malformed.
        error = (QuillonErrorCode)QUILLONMSG_INVALID_HEADER;
      } else {
        QuillonHandle_Lock(vm->handle);
        vm->powerState = state;
        QuillonHandle_Unlock(vm->handle);
      }
    }
    QuillonAsyncOp_Finish(error, op);
    break;
  default:
    // The operation is left unfinished: no reply is expected for its kind.
    Log("QUILLON: a remote reply for operation kind %d is dropped\n", op->type);
    break;
  }
}

static void QuillonRemoteOnReceive(void *buf, int len, AsyncSocket *asock, void *clientData) {
  (void)buf;
  (void)len;
  (void)asock;
  QuillonRemoteVMConnection *conn = static_cast<QuillonRemoteVMConnection *>(clientData);
  // Keeps the connection alive over the dispatch below, which may finish an operation that held
  // the last reference to the VM.
  conn->busy++;
  Bool giveUp = FALSE;
  switch (QuillonRemoteReader_Got(&conn->reader)) {
  case QUILLON_REMOTE_READ_MORE:
    break;
  case QUILLON_REMOTE_READ_REPLY: {
    uint32 length = 0;
    const uint8 *msg = QuillonRemoteReader_Message(&conn->reader, &length);
    QuillonRemoteDispatchReply(conn, msg, length);
    // Only after the dispatch, which still reads the message from the reader's buffer. This works
    // even if the VM went meanwhile, as the record is not freed before QuillonRemoteLeave.
    QuillonRemoteReader_Next(&conn->reader);
    break;
  }
  case QUILLON_REMOTE_READ_IGNORED:
  case QUILLON_REMOTE_READ_DROPPED:
    QuillonRemoteReader_Next(&conn->reader);
    break;
  case QUILLON_REMOTE_READ_TOO_LONG:
    giveUp = TRUE;
    break;
  }
  // Once the VM has gone its socket is closed, so there is nothing left to read or drop. The test
  // of asock below covers a socket closed while the VM stays.
  if (!conn->destroyed) {
    if (giveUp) {
      QuillonRemoteDrop(conn, "a message is too long");
    } else if (conn->asock != NULL && !QuillonRemoteAskNext(conn)) {
      QuillonRemoteDrop(conn, "cannot read from it");
    }
  }
  QuillonRemoteLeave(conn);
}

/*
 * Opening a VM
 */

static void QuillonRemoteOpenStart(QuillonAsyncOp *op) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  QuillonRemoteVMConnection *conn = QuillonRemoteConnectionOf(vm);
  if (conn == NULL) {
    QuillonAsyncOp_Finish(QUILLON_INVALID_ARG, op);
    return;
  }
  AsyncSocketPollParams params = {0, POLL_CS_MAIN};
  int error = 0;
  // Keeps the connect callback from running before the id, the error callback and the timer are in
  // place.
  QuillonAsyncOp_LockPoll();
  conn->openOpId = op->id;
  conn->asock = AsyncSocket_Connect(conn->hostName, conn->port, QuillonRemoteOnVMConnected, conn,
                                    &params, &error);
  Bool ok = conn->asock != NULL &&
            AsyncSocket_SetErrorFn(conn->asock, QuillonRemoteOnVMError, conn) == ASOCKERR_SUCCESS;
  if (ok) {
    conn->timerArmed = TRUE;
    Poll_RegisterTimer(QuillonRemoteVMTimeout, conn, QuillonRemoteConnectTimeoutUs(), FALSE);
  } else {
    Log("QUILLON: cannot start connecting to %s:%u (%d)\n", conn->hostName, conn->port, error);
    QuillonRemoteCloseSocket(conn);
  }
  QuillonAsyncOp_UnlockPoll();
  // Finished outside the poll lock and as the last step, because it may release the VM handle and
  // free conn with it.
  if (!ok) {
    QuillonAsyncOp_Finish(QUILLON_ERROR_CANNOT_CONNECT_TO_VM, op);
  }
}

// The success result carries the VM handle itself; on failure the operation's error text is passed
// on when there is one.
static void QuillonRemoteOpenDone(QuillonErrorCode error, QuillonAsyncOp *op, QuillonHandle job) {
  if (error == QUILLON_OK) {
    QuillonJob_CompleteWithHandle(job, op->vm, error, QUILLON_PROP_JOB_OPENED_HANDLE, op->vm);
  } else if (op->errorText != NULL) {
    QuillonJob_CompleteWithString(job, op->vm, error, QUILLON_PROP_JOB_ERROR_TEXT, op->errorText);
  } else {
    QuillonJob_Complete(job, op->vm, error);
  }
}

// Sets up the handle, VM state and connection together, then queues an operation whose start opens
// the socket. The host is used only during this call.
void QuillonRemote_OpenVM(QuillonHost *host, const char *metadataPath, const char *configPath,
                          uint32 flags, QuillonHandle job) {
  QuillonJob_ResetIfCompleted(job);
  if (!QuillonRemote_HasProxy(host)) {
    QuillonJob_Complete(job, 0, QUILLON_INVALID_ARG);
    return;
  }
  const QuillonRemoteHostProxy *proxy = static_cast<const QuillonRemoteHostProxy *>(host->attached);
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_VM, NULL, NULL, &id);
  if (rec == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_TOO_MANY_HANDLES);
    return;
  }
  QuillonRemoteVMConnection *conn =
      static_cast<QuillonRemoteVMConnection *>(Util_SafeCalloc(1, sizeof *conn));
  conn->hostName = Util_SafeStrdup(proxy->hostName);
  conn->port = (uint16)proxy->port;
  conn->metadataPath = metadataPath != NULL ? Util_SafeStrdup(metadataPath) : NULL;
  conn->configPath = configPath != NULL ? Util_SafeStrdup(configPath) : NULL;
  // The record is zeroed, but the reader also has to be told that it starts with a header.
  QuillonRemoteReader_Init(&conn->reader);
  QuillonVMState *vm = static_cast<QuillonVMState *>(Util_SafeCalloc(1, sizeof *vm));
  vm->processSocket = -1;
  vm->handle = rec;
  vm->openFlags = flags;
  vm->channel = conn;
  vm->channelOps = &quillonRemoteVMOps;
  conn->vm = vm;
  QuillonHandle_Lock(rec);
  rec->privateData = vm;
  QuillonHandle_Unlock(rec);
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_REMOTE_HOST, QuillonRemoteOpenStart,
                                            QuillonRemoteOpenDone, id, job);
  // Without an operation this was the only reference taken here, so the handle and its connection
  // are given up; the job then completes without a handle.
  QuillonHandle_Release(id); // the operation holds its own
  if (op == NULL) {
    QuillonJob_Complete(job, 0, QUILLON_OUT_OF_MEMORY);
    return;
  }
  QuillonAsyncOp_Queue(op);
}

/*
 * Power
 */

void QuillonRemote_StartPowerOp(QuillonAsyncOp *op) {
  QuillonVMState *vm = static_cast<QuillonVMState *>(op->vmState);
  QuillonAsyncOp_LockPoll();
  // Looked up under the poll lock, because callbacks on the poll loop change the socket and the
  // connected flag.
  QuillonRemoteVMConnection *conn = QuillonRemoteConnectionOf(vm);
  AsyncSocket *asock = conn != NULL && conn->connected ? conn->asock : NULL;
  Bool sent = FALSE;
  if (asock != NULL) {
    QuillonHandle_NotifyEvent(vm->handle, QUILLON_REMOTE_EVENT_POWER, 0);
    // An earlier message is freed before it is replaced; the new one stays with the operation,
    // while the send works on its own copy.
    free(op->message);
    op->message = QuillonMsg_NewRequest(QUILLON_REMOTE_POWER_LENGTH, (uint32)op->type, op->id, 0);
    op->messageLength = QUILLON_REMOTE_POWER_LENGTH;
    QuillonMsg_PutUint32(op->message, op->messageLength, QUILLONMSG_REQUEST_LENGTH,
                         (uint32)op->number1);
    sent = QuillonRemoteSendFor(asock, op, op->message, op->messageLength);
  }
  QuillonAsyncOp_UnlockPoll();
  if (!sent) {
    QuillonAsyncOp_Finish(QUILLON_ERROR_CANNOT_CONNECT_TO_VM, op);
  }
}

void QuillonRemote_PowerOn(QuillonHandleRecord *rec, QuillonVMState *vm, uint32 options,
                           const char *programPath, int32 launchMode, void *extra,
                           QuillonHandle job) {
  (void)launchMode;
  (void)extra;
  // The record stays locked from here until the operation is queued, so the power state and the
  // list of operations change together for others that take this lock.
  QuillonHandle_Lock(rec);
  QuillonAsyncOp *op = QuillonAsyncOp_Alloc(QUILLON_OP_POWER_ON, QuillonRemote_StartPowerOp,
                                            QuillonAsyncOp_StandardCompletion, rec->id, job);
  if (op == NULL) {
    QuillonHandle_Unlock(rec);
    QuillonJob_Complete(job, 0, QUILLON_OUT_OF_MEMORY);
    return;
  }
  op->number1 = (int32)options;
  op->string1 = programPath != NULL ? Util_SafeStrdup(programPath) : NULL;
  vm->powerOnOptions = options;
  vm->powerState |= QUILLON_VMPOWER_POWERING_ON;
  // Passes the new operation along so that it is spared while the others of this VM end; it is
  // queued only after they are out of the way.
  QuillonAsyncOp_CancelForVM(rec->id, op);
  QuillonAsyncOp_Queue(op);
  QuillonHandle_Unlock(rec);
}
