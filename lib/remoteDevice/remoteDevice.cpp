// The remote device protocol: the device record and its type rows, the three
// ways of connecting, the framing of every message (a 20-byte little-endian
// header, then its payload), the dispatch of what the peer sends, and the end of
// a connection. Every way into the end calls the row's close handler exactly
// once; from then on no callback of the connection does anything, though the
// record itself lives until the last reply a back end still owes has let go.
#include "lib/remoteDevice/remoteDevice.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/connect/cnx.h"
#include "lib/misc/panic.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/ssl/ssl.h"
#include "lib/user/log.h"

// Carries the conversation between an opened device and its peer. RemoteDevice_Connect builds a
// connection, which sends its Hello and then goes round: a receive for a header, one for the
// payload, the dispatch to the device's row, and the next header. Replies come back from the row's
// code through RemoteDeviceSendData, during the message handler or later. The connection's state
// decides whether a late callback may still act, and its reference count decides when the record
// is deleted. The ways to end meet in RemoteDeviceCnxEnd, which passes the device to the row's
// close handler.
struct RemoteDevice {
  void *backend;
  RemoteDeviceEndFn end;
  void *endData;
  const RemoteDeviceTypeRow *row;
  uint32 type;
  std::string path;
};

namespace {

// A connection goes from CONNECTING to HEADER once its Hello is queued, then alternates between
// HEADER and PAYLOAD. CLOSING and FAILING lead only to ENDED, which can also follow directly from
// the other states and is final.
enum RemoteDeviceCnxState {
  REMDEV_CNX_CONNECTING,
  REMDEV_CNX_HEADER,  // awaiting a header
  REMDEV_CNX_PAYLOAD, // awaiting a payload
  REMDEV_CNX_CLOSING, // Close sent
  REMDEV_CNX_FAILING, // Error sent, discarding input
  REMDEV_CNX_ENDED,
};

} // namespace

// The live connection owns one of the refs, which RemoteDeviceCnxEnd gives up; the others belong
// to calls in progress and to replies still due. After the end, device, asock and payload are
// NULL, so a holder may only ask RemoteDeviceCnxIsOpen, try to send, and release.
struct RemoteDeviceCnx {
  RemoteDevice *device;
  const RemoteDeviceTypeRow *row;
  uint8 header[REMDEV_HEADER_LEN];
  uint8 discard[REMDEV_HEADER_LEN];
  uint8 *payload;
  uint32 type, param, length;
  AsyncSocket *asock;
  std::string name;
  RemoteDeviceCnxState state;
  int refs;
  RemoteDeviceRecord record;
};

namespace {

// Indexed by remoteDeviceType, so the order must follow the REMDEV_TYPE values: the four CD-ROM
// kinds 0 to 3 share a row, 4 is the floppy.
const RemoteDeviceTypeRow *const remoteDeviceRows[REMDEV_TYPE_COUNT] = {
    &remoteCDROMRow, &remoteCDROMRow, &remoteCDROMRow, &remoteCDROMRow, &remoteFloppyRow,
};

std::vector<RemoteDeviceCnx *> &RemoteDeviceLive() {
  static std::vector<RemoteDeviceCnx *> live;
  return live;
}

// Written byte by byte, so the result does not depend on the host's byte order: 0xFEEDF00D goes
// out as 0D F0 ED FE.
void RemoteDevicePut32(uint8 *p, uint32 v) {
  p[0] = (uint8)v;
  p[1] = (uint8)(v >> 8);
  p[2] = (uint8)(v >> 16);
  p[3] = (uint8)(v >> 24);
}

// Each byte is widened to uint32 before its shift; as an int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32 RemoteDeviceGet32(const uint8 *p) {
  return (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
}

// Offsets: magic 0, version 4 (two bytes), zeros 6, type 8, param 12, length 16.
// RemoteDeviceOnHeader and RemoteDeviceOnErrorSent read by the same offsets and must change with
// them.
void RemoteDevicePutHeader(uint8 *m, uint32 type, uint32 param, uint32 length) {
  RemoteDevicePut32(m, REMDEV_MAGIC);
  m[4] = REMDEV_VERSION;
  m[5] = 0;
  m[6] = 0;
  m[7] = 0;
  RemoteDevicePut32(m + 8, type);
  RemoteDevicePut32(m + 12, param);
  RemoteDevicePut32(m + 16, length);
}

// A message without a payload of its own (length says what follows it), for the
// socket layer to send and RemoteDeviceFreeSent to free.
uint8 *RemoteDeviceHeaderMessage(uint32 type, uint32 param, uint32 length) {
  uint8 *m = static_cast<uint8 *>(malloc(REMDEV_HEADER_LEN));
  if (m == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  RemoteDevicePutHeader(m, type, param, length);
  return m;
}

// Starts with one reference, the live connection's own, and joins the live list before any socket
// exists, so that a failure to connect ends the same way as a later one. Missing strings become
// empty, since std::string cannot be built from NULL.
RemoteDeviceCnx *RemoteDeviceCnxNew(RemoteDevice *device, const RemoteDeviceConnectParams *params) {
  RemoteDeviceCnx *cnx = new RemoteDeviceCnx();
  cnx->device = device;
  cnx->row = device->row;
  cnx->name = params->name != NULL ? params->name : "";
  cnx->state = REMDEV_CNX_CONNECTING;
  cnx->refs = 1;
  RemoteDeviceRecord &r = cnx->record;
  r.type = device->type;
  r.path = device->path;
  r.mode = params->mode;
  r.name = cnx->name;
  r.host = params->host != NULL ? params->host : "";
  r.port = params->port;
  r.cfgPath = params->cfgPath != NULL ? params->cfgPath : "";
  r.fd = -1;
  r.encrypted = params->encrypted != 0;
  RemoteDeviceLive().push_back(cnx);
  return cnx;
}

// The end: the close handler once, then the socket goes (the sends it still
// held are dropped) and the record goes with its last hold.
void RemoteDeviceCnxEnd(RemoteDeviceCnx *cnx, int reason, int detail) {
  // Makes the end happen once: a callback or close handler that leads back here finds the state
  // set below and returns.
  if (cnx->state == REMDEV_CNX_ENDED) {
    return;
  }
  cnx->state = REMDEV_CNX_ENDED;
  auto &live = RemoteDeviceLive();
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (*it == cnx) {
      live.erase(it);
      break;
    }
  }
  RemoteDevice *device = cnx->device;
  // The close handler may free the device at once, so the connection forgets it before the call.
  cnx->device = NULL;
  cnx->row->close(device, reason, detail);
  if (cnx->asock != NULL) {
    AsyncSocket *asock = cnx->asock;
    cnx->asock = NULL;
    AsyncSocket_Close(asock);
  }
  // Freed only after the socket is closed, because a receive in progress still points into this
  // buffer.
  free(cnx->payload);
  cnx->payload = NULL;
  // This may delete cnx. A caller that touches it after ending the connection needs a hold of its
  // own.
  RemoteDeviceCnxRelease(cnx);
}

void RemoteDeviceFreeSent(void *buf, int, AsyncSocket *, void *) {
  free(buf);
}

void RemoteDeviceOnSocketError(int error, AsyncSocket *asock, void *data) {
  RemoteDeviceCnx *cnx = static_cast<RemoteDeviceCnx *>(data);
  if (cnx->state == REMDEV_CNX_ENDED) {
    return;
  }
  Log("REMDEV: %d ConnectionError:%d\n", AsyncSocket_GetID(asock), error);
  RemoteDeviceCnxEnd(cnx, REMDEV_END_CONNECTION, error);
}

// Queues a message; a socket that takes no more ends the connection.
Bool RemoteDeviceSend(RemoteDeviceCnx *cnx, uint8 *message, uint32 length,
                      AsyncSocketSendFn sendFn) {
  // On success the buffer belongs to sendFn, which frees it. On failure it is freed here and the
  // connection ended, so after FALSE a caller must not use cnx unless it holds it.
  if (AsyncSocket_Send(cnx->asock, message, (int)length, sendFn, cnx) != ASOCKERR_SUCCESS) {
    free(message);
    RemoteDeviceCnxEnd(cnx, REMDEV_END_CONNECTION, AsyncSocket_GetError(cnx->asock));
    return FALSE;
  }
  return TRUE;
}

void RemoteDeviceAskHeader(RemoteDeviceCnx *cnx);

/*
 * Error and Close
 */

void RemoteDeviceOnSpin(void *buf, int len, AsyncSocket *asock, void *data) {
  // Each run asks for one more byte, which keeps draining the peer until the Error is out and the
  // state leaves FAILING. Only the first receive asks for a full header's length.
  RemoteDeviceCnx *cnx = static_cast<RemoteDeviceCnx *>(data);
  if (cnx->state != REMDEV_CNX_FAILING || len < 1) {
    return;
  }
  Warning("SOCKET %d ", AsyncSocket_GetID(asock));
  Warning("REMDEV:receive spinning: got %d\n", (int)static_cast<uint8 *>(buf)[0]);
  AsyncSocket_Recv(asock, cnx->discard, 1, RemoteDeviceOnSpin, cnx);
}

void RemoteDeviceOnErrorSent(void *buf, int, AsyncSocket *, void *data) {
  RemoteDeviceCnx *cnx = static_cast<RemoteDeviceCnx *>(data);
  // The code is read back from the param field of the header just sent, so an Error for a wrong
  // magic ends with detail 3. The buffer is freed whatever the state, as nobody else owns it.
  uint32 code = RemoteDeviceGet32(static_cast<uint8 *>(buf) + 12);
  free(buf);
  if (cnx->state == REMDEV_CNX_FAILING) {
    RemoteDeviceCnxEnd(cnx, REMDEV_END_ERROR_SENT, (int)code);
  }
}

// Sends Error and throws away whatever arrives until it is sent.
void RemoteDeviceSendError(RemoteDeviceCnx *cnx, uint32 code) {
  // Leaving the open states first makes RemoteDeviceSendData drop replies that come after the
  // Error.
  cnx->state = REMDEV_CNX_FAILING;
  free(cnx->payload);
  cnx->payload = NULL;
  if (!RemoteDeviceSend(cnx, RemoteDeviceHeaderMessage(REMDEV_ERROR, code, 0), REMDEV_HEADER_LEN,
                        RemoteDeviceOnErrorSent)) {
    return;
  }
  AsyncSocket_Recv(cnx->asock, cnx->discard, REMDEV_HEADER_LEN, RemoteDeviceOnSpin, cnx);
}

void RemoteDeviceOnCloseSent(void *buf, int, AsyncSocket *, void *data) {
  RemoteDeviceCnx *cnx = static_cast<RemoteDeviceCnx *>(data);
  free(buf);
  if (cnx->state == REMDEV_CNX_CLOSING) {
    RemoteDeviceCnxEnd(cnx, REMDEV_END_CLOSED, 0);
  }
}

/*
 * Receiving
 */

void RemoteDeviceDispatch(RemoteDeviceCnx *cnx) {
  // Every type from 4 up is folded into one value, which takes the default case together with
  // Hello.
  uint32 type = cnx->type >= 4 ? 4 : cnx->type;
  switch (type) {
  case REMDEV_CLOSE:
    RemoteDeviceCnxEnd(cnx, REMDEV_END_PEER_CLOSED, 0);
    return;
  case REMDEV_ERROR:
    RemoteDeviceCnxEnd(cnx, REMDEV_END_ERROR_RECEIVED, (int)cnx->param);
    return;
  case REMDEV_DATA: {
    // The payload is taken out of the connection, because the handler may end it and
    // RemoteDeviceCnxEnd would free the buffer a second time.
    uint8 *payload = cnx->payload;
    cnx->payload = NULL;
    // Keeps cnx valid for the state check below even if the handler ends the connection.
    RemoteDeviceCnxHold(cnx);
    cnx->state = REMDEV_CNX_HEADER;
    cnx->row->message(cnx, cnx->device, cnx->param, payload, cnx->length);
    free(payload);
    // The state is still HEADER only if the handler neither closed nor ended the connection;
    // otherwise no further message is wanted. The next request is read without waiting for the
    // reply to this one, so several commands can be pending at once.
    if (cnx->state == REMDEV_CNX_HEADER) {
      RemoteDeviceAskHeader(cnx);
    }
    RemoteDeviceCnxRelease(cnx);
    return;
  }
  default: // a Hello, or a type this side does not know
    RemoteDeviceSendError(cnx, REMDEV_ERR_TYPE);
    return;
  }
}

void RemoteDeviceOnMessage(void *, int, AsyncSocket *, void *data) {
  RemoteDeviceCnx *cnx = static_cast<RemoteDeviceCnx *>(data);
  if (cnx->state == REMDEV_CNX_PAYLOAD) {
    RemoteDeviceDispatch(cnx);
  }
}

void RemoteDeviceOnHeader(void *, int, AsyncSocket *asock, void *data) {
  RemoteDeviceCnx *cnx = static_cast<RemoteDeviceCnx *>(data);
  if (cnx->state != REMDEV_CNX_HEADER) {
    return;
  }
  const uint8 *h = cnx->header;
  if (RemoteDeviceGet32(h) != REMDEV_MAGIC) {
    RemoteDeviceSendError(cnx, REMDEV_ERR_MAGIC);
    return;
  }
  // Older versions pass and only a newer one is refused: with REMDEV_VERSION 1, a header of
  // version 2 is answered with REMDEV_ERR_VERSION. Bytes 6 and 7 are not looked at.
  uint32 version = (uint32)h[4] | (uint32)h[5] << 8;
  if (version > REMDEV_VERSION) {
    RemoteDeviceSendError(cnx, REMDEV_ERR_VERSION);
    return;
  }
  cnx->type = RemoteDeviceGet32(h + 8);
  cnx->param = RemoteDeviceGet32(h + 12);
  cnx->length = RemoteDeviceGet32(h + 16);
  // Without a payload there is nothing to receive, so the message is dispatched at once, with a
  // NULL payload.
  if (cnx->length == 0) {
    cnx->state = REMDEV_CNX_PAYLOAD;
    RemoteDeviceDispatch(cnx);
    return;
  }
  // Nothing is allocated for more than the largest record the device serves.
  cnx->payload = cnx->length <= cnx->row->maxPayload ? static_cast<uint8 *>(malloc(cnx->length))
                                                     : NULL;
  // A length above the row's limit and a failed allocation get the same answer, REMDEV_ERR_NOMEM.
  if (cnx->payload == NULL) {
    RemoteDeviceSendError(cnx, REMDEV_ERR_NOMEM);
    return;
  }
  cnx->state = REMDEV_CNX_PAYLOAD;
  if (AsyncSocket_Recv(asock, cnx->payload, (int)cnx->length, RemoteDeviceOnMessage, cnx) !=
      ASOCKERR_SUCCESS) {
    RemoteDeviceCnxEnd(cnx, REMDEV_END_CONNECTION, AsyncSocket_GetError(asock));
  }
}

void RemoteDeviceAskHeader(RemoteDeviceCnx *cnx) {
  cnx->state = REMDEV_CNX_HEADER;
  if (AsyncSocket_Recv(cnx->asock, cnx->header, REMDEV_HEADER_LEN, RemoteDeviceOnHeader, cnx) !=
      ASOCKERR_SUCCESS) {
    RemoteDeviceCnxEnd(cnx, REMDEV_END_CONNECTION, AsyncSocket_GetError(cnx->asock));
  }
}

/*
 * Connecting
 */

void RemoteDeviceSendHello(RemoteDeviceCnx *cnx) {
  // The length counts the closing zero byte: "ide1:0" announces 7, and header and name make 27
  // bytes on the wire. An empty name still sends its zero byte.
  uint32 length = (uint32)cnx->name.size() + 1;
  uint8 *header = RemoteDeviceHeaderMessage(REMDEV_HELLO, 0, length);
  if (!RemoteDeviceSend(cnx, header, REMDEV_HEADER_LEN, RemoteDeviceFreeSent)) {
    return;
  }
  uint8 *name = static_cast<uint8 *>(malloc(length));
  if (name == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  memcpy(name, cnx->name.c_str(), length);
  if (!RemoteDeviceSend(cnx, name, length, RemoteDeviceFreeSent)) {
    return;
  }
  // No answer to the Hello is awaited; from here on the connection counts as open and the peer may
  // send requests.
  RemoteDeviceAskHeader(cnx);
}

// A socket of the connection: the error callback and the Hello.
void RemoteDeviceStart(RemoteDeviceCnx *cnx, AsyncSocket *asock) {
  cnx->asock = asock;
  cnx->record.fd = AsyncSocket_GetFd(asock);
  AsyncSocket_SetErrorFn(asock, RemoteDeviceOnSocketError, cnx);
  RemoteDeviceSendHello(cnx);
}

void RemoteDeviceOnConnected(AsyncSocket *asock, void *data) {
  RemoteDeviceCnx *cnx = static_cast<RemoteDeviceCnx *>(data);
  // Sending needs cnx->asock, which RemoteDeviceConnectTcp stores after AsyncSocket_Connect has
  // returned. The state check skips a connection that ended while it was still connecting.
  if (cnx->state == REMDEV_CNX_CONNECTING) {
    RemoteDeviceSendHello(cnx);
  }
  (void)asock;
}

void RemoteDeviceConnectTcp(RemoteDeviceCnx *cnx, const RemoteDeviceConnectParams *params) {
  int error = 0;
  AsyncSocket *asock = AsyncSocket_Connect(params->host, params->port, RemoteDeviceOnConnected, cnx,
                                           NULL, &error);
  if (asock == NULL) {
    RemoteDeviceCnxEnd(cnx, REMDEV_END_CONNECTION, error);
    return;
  }
  cnx->asock = asock;
  cnx->record.fd = AsyncSocket_GetFd(asock);
  AsyncSocket_SetErrorFn(asock, RemoteDeviceOnSocketError, cnx);
}

void RemoteDeviceAttach(RemoteDeviceCnx *cnx, SSLSock *sock) {
  int error = 0;
  AsyncSocket *asock = AsyncSocket_AttachToStream(sock, NULL, &error);
  if (asock == NULL) {
    // No async socket has taken over the stream, so it must be closed here or its descriptor would
    // leak.
    SSLSock_Close(sock);
    RemoteDeviceCnxEnd(cnx, REMDEV_END_CONNECTION, error);
    return;
  }
  RemoteDeviceStart(cnx, asock);
}

void RemoteDeviceConnectDaemon(RemoteDeviceCnx *cnx, const RemoteDeviceConnectParams *params) {
  SSLSock *sock = NULL;
  // The password goes to the daemon connection only, which wipes what it copies.
  CnxError err = Cnx_ConnectSocket(params->host, params->port, params->user, params->password,
                                   params->cfgPath, "remoteDevice", &sock);
  if (err != CNX_ERR_NONE || sock == NULL) {
    Log("REMDEV: connecting through the daemon at %s:%d failed (%d)\n",
        params->host != NULL ? params->host : "(local)", (int)params->port, (int)err);
    RemoteDeviceCnxEnd(cnx, REMDEV_END_CONNECTION, 0);
    return;
  }
  RemoteDeviceAttach(cnx, sock);
}

void RemoteDeviceConnectFd(RemoteDeviceCnx *cnx, const RemoteDeviceConnectParams *params) {
  cnx->record.fd = params->fd;
  if (params->fd < 0) {
    RemoteDeviceCnxEnd(cnx, REMDEV_END_CONNECTION, 0);
    return;
  }
  if (params->encrypted) {
    // No encrypted transport stands on a handed-over descriptor.
    Log("REMDEV: an encrypted connection on socket %d is not supported\n", params->fd);
    // RemoteDevice_Connect takes the descriptor over, so a refusal has to close it too.
    close(params->fd);
    RemoteDeviceCnxEnd(cnx, REMDEV_END_CONNECTION, 0);
    return;
  }
  RemoteDeviceAttach(cnx, SSLSock_New(params->fd, TRUE));
}

} // namespace

void RemoteDeviceCnxHold(RemoteDeviceCnx *cnx) {
  cnx->refs++;
}

void RemoteDeviceCnxRelease(RemoteDeviceCnx *cnx) {
  if (--cnx->refs == 0) {
    delete cnx;
  }
}

Bool RemoteDeviceCnxIsOpen(const RemoteDeviceCnx *cnx) {
  // False while still connecting as well, so no Data message can go out ahead of the Hello.
  return cnx->state == REMDEV_CNX_HEADER || cnx->state == REMDEV_CNX_PAYLOAD;
}

uint8 *RemoteDeviceAllocData(uint32 length) {
  // The cast widens the sum: in 32 bits, a length of 0xFFFFFFF0 plus 20 would wrap to 4. Zeroed
  // memory means that bytes a reply leaves unset go out as zeros.
  uint8 *m = static_cast<uint8 *>(calloc(1, REMDEV_HEADER_LEN + (size_t)length));
  if (m == NULL) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
  return m + REMDEV_HEADER_LEN;
}

void RemoteDeviceFreeData(uint8 *payload) {
  if (payload != NULL) {
    free(payload - REMDEV_HEADER_LEN);
  }
}

void RemoteDeviceSendData(RemoteDeviceCnx *cnx, uint8 *payload, uint32 length) {
  // The payload is consumed in either case, so a late reply may be handed over without a check
  // first.
  if (!RemoteDeviceCnxIsOpen(cnx)) {
    RemoteDeviceFreeData(payload);
    return;
  }
  // Steps back into the room RemoteDeviceAllocData left, so header and payload go out as one
  // buffer. A payload of 304 + 2048 bytes is sent as 2372.
  uint8 *message = payload - REMDEV_HEADER_LEN;
  RemoteDevicePutHeader(message, REMDEV_DATA, 0, length);
  RemoteDeviceSend(cnx, message, REMDEV_HEADER_LEN + length, RemoteDeviceFreeSent);
}

void RemoteDeviceSendClose(RemoteDeviceCnx *cnx) {
  if (!RemoteDeviceCnxIsOpen(cnx)) {
    return;
  }
  // Set before the send, so that replies and a second Close are refused from now on and
  // RemoteDeviceOnCloseSent finds the state it checks for.
  cnx->state = REMDEV_CNX_CLOSING;
  RemoteDeviceSend(cnx, RemoteDeviceHeaderMessage(REMDEV_CLOSE, 0, 0), REMDEV_HEADER_LEN,
                   RemoteDeviceOnCloseSent);
}

void *RemoteDevice_Backend(RemoteDevice *device) {
  return device->backend;
}

void RemoteDeviceEnd(RemoteDevice *device, int reason, int detail) {
  // The callback runs while the device still exists; afterwards every pointer to it is stale.
  if (device->end != NULL) {
    device->end(device->endData, reason, detail);
  }
  delete device;
}

RemoteDevice *RemoteDevice_Open(const RemoteDeviceOpenParams *params) {
  if (params == NULL) {
    return NULL;
  }
  // Keeps the index inside remoteDeviceRows.
  if (params->remoteDeviceType >= REMDEV_TYPE_COUNT) {
    Warning("Invalid remoteDeviceType %d\n", (int)params->remoteDeviceType);
    return NULL;
  }
  const RemoteDeviceTypeRow *row = remoteDeviceRows[params->remoteDeviceType];
  void *backend = row->open(params);
  if (backend == NULL) {
    Warning("Unable to open remoteDevice\n");
    return NULL;
  }
  RemoteDevice *device = new RemoteDevice();
  device->backend = backend;
  device->row = row;
  device->type = params->remoteDeviceType;
  device->path = params->path != NULL ? params->path : "";
  return device;
}

void RemoteDevice_Connect(const RemoteDeviceConnectParams *params, RemoteDevice *device,
                          RemoteDeviceEndFn end, void *data) {
  if (params->mode > REMDEV_CONNECT_FD) {
    NOT_REACHED();
  }
  // Stored before anything connects, because a connection that fails at once reports its end
  // within this call. The caller must therefore not use the device after handing it over.
  device->end = end;
  device->endData = data;
  RemoteDeviceCnx *cnx = RemoteDeviceCnxNew(device, params);
  RemoteDeviceCnxHold(cnx); // the end may come inside
  switch (params->mode) {
  case REMDEV_CONNECT_TCP:
    RemoteDeviceConnectTcp(cnx, params);
    break;
  case REMDEV_CONNECT_DAEMON:
    RemoteDeviceConnectDaemon(cnx, params);
    break;
  default:
    RemoteDeviceConnectFd(cnx, params);
    break;
  }
  RemoteDeviceCnxRelease(cnx);
}

size_t RemoteDeviceInt_Count(void) {
  return RemoteDeviceLive().size();
}

const RemoteDeviceRecord *RemoteDeviceInt_Get(size_t index) {
  auto &live = RemoteDeviceLive();
  // The record lives inside the connection, so the pointer is good only as long as that connection
  // is; do not keep it across a turn of the poll loop.
  return index < live.size() ? &live[index]->record : nullptr;
}

void RemoteDeviceInt_EndAll(int reason, int detail) {
  // Works on a copy, since RemoteDeviceCnxEnd erases each connection from the live list and would
  // upset a loop over the list itself.
  std::vector<RemoteDeviceCnx *> ending = RemoteDeviceLive();
  for (RemoteDeviceCnx *cnx : ending) {
    RemoteDeviceCnxEnd(cnx, reason, detail);
  }
}
