// What an IPC peer sends. The first input byte chooses:
//   bit 0 clear: the rest is the byte stream of a peer on a socket, read by the
//     layer in pieces (bits 2-7: how large) and dispatched to handlers that
//     touch every value they are given; bit 1: the peer has the protocol
//     version from the start, else it must negotiate first. Nothing faults,
//     nothing waits, and the peer is at most disconnected.
//   bit 0 set: the rest is one payload, decoded by the format that bits 1-7
//     choose among the table's argument and result parts (and a few with
//     records); what decodes is encoded again and decodes to the same values.
#include <algorithm>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzzIpc.h"
#include "fuzz/fuzzUtil.h"
#include "lib/ipc/ipc.h"
#include "lib/ipc/ipcInt.h"
#include "lib/ipc/ruxfer.h"
#include "lib/ipc/ruxferInt.h"
#include "lib/ipc/ruxferMessages.h"
#include "lib/poll/pollDefault.h"

// Whatever a handler reads of its inputs goes here, so that nothing is skipped.
static volatile uint64 ipcFuzzSink;

static void IpcFuzzTouch(const RUXferValues *in) {
  uint64 sum = 0;
  for (int k = 0; k < in->count; k++) {
    const RUXferValue &v = in->v[k];
    sum += (uint64)v.i + (uint64)v.l;
    if (v.s != NULL) {
      sum += strlen(v.s);
    }
    if (v.format != NULL) {
      sum += strlen(v.format);
    }
    if (v.data == NULL) {
      continue;
    }
    size_t size = (size_t)v.count;
    if (v.array && v.type == 's') {
      for (size_t i = 0; i < size; i++) {
        const char *s = static_cast<const char *const *>(v.data)[i];
        sum += s != NULL ? strlen(s) : 0;
      }
      continue;
    }
    if (v.array) {
      size *= v.type == 'l' || v.type == 'f' ? 8 : v.type == 'a' ? 1 : 4;
    }
    for (size_t i = 0; i < size; i++) {
      sum += static_cast<const uint8 *>(v.data)[i];
    }
  }
  ipcFuzzSink = ipcFuzzSink + sum;
}

static void IpcFuzzVoid(const RUXferValues *in, RUXferValues *) {
  IpcFuzzTouch(in);
}

static int32 IpcFuzzInt(const RUXferValues *in, RUXferValues *) {
  IpcFuzzTouch(in);
  return 1;
}

static double IpcFuzzDouble(const RUXferValues *in, RUXferValues *) {
  IpcFuzzTouch(in);
  return 0.5;
}

// An echo of a string input, as the test rows answer.
static void IpcFuzzEcho(const RUXferValues *in, RUXferValues *out) {
  IpcFuzzTouch(in);
  out->v[0].s = in->v[0].s;
}

static void IpcFuzzVanish(IPCThread *, void *, Bool) {}

static void IpcFuzzDrain(int fd) {
  char sink[65536];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

static void IpcFuzzStream(uint8_t mode, const uint8_t *data, size_t size) {
  Poll_InitDefault();
  IPC_Init(NULL);
  RUXfer_Init();
  IPCThreadDesc self, other;
  IPC_InitThreadDesc(&self, "MKS", 8, IPC_ROLE_UI, 0);
  IPC_DeclareSelf(&self);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPC_InitialMessage, 0, IPCInitialMessageHandler);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPC_QueryInterface, 0, IPCQueryInterfaceHandler);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPC_Farewell, 0, IPCFarewellHandler);
  RUXfer_SetIntHandler(RUXFER_MSG_IPC_CallerID, 0, IpcFuzzInt);
  RUXfer_SetVoidHandler(RUXFER_MSG_RUX_AddRedo, IPC_TYPE_RUX, IpcFuzzVoid);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicIn, 6, IpcFuzzVoid);
  RUXfer_SetIntHandler(RUXFER_MSG_IPCTest_AtomicMixed1, 6, IpcFuzzInt);
  RUXfer_SetDoubleHandler(RUXFER_MSG_IPCTest_AtomicMixed2, 6, IpcFuzzDouble);
  RUXfer_SetDoubleHandler(RUXFER_MSG_IPCTest_ArrayMixed1, 6, IpcFuzzDouble);
  RUXfer_SetDoubleHandler(RUXFER_MSG_IPCTest_ArrayMixed2, 6, IpcFuzzDouble);
  RUXfer_SetIntHandler(RUXFER_MSG_IPCTest_ArrayMixed3, 6, IpcFuzzInt);
  RUXfer_SetIntHandler(RUXFER_MSG_IPCTest_ReturnInt, 6, IpcFuzzInt);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_ReturnString, 6, IpcFuzzEcho);
  RUXfer_SetVoidHandler(RUXFER_MSG_VUIQuestionX, IPC_TYPE_RUX, IpcFuzzVoid);
  RUXfer_SetVoidHandler(RUXFER_MSG_VMServerd_VMQuery, 34, IpcFuzzVoid);

  int fd[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0);
  uint8 negotiate = (mode & 2) ? 0 : 1;
  IPC_InitThreadDesc(&other, "peer", 6 | IPC_TYPE_RUX, IPC_ROLE_RUX, negotiate);
  IPCThread *peer = IPC_DeclareThread(&other,
                                      IPCTransport_Create(IPC_TRANSPORT_SOCKET, fd[0], FALSE));
  FUZZ_CHECK(peer != NULL);
  IPC_SetVanishCallback(peer, IpcFuzzVanish, NULL);
  FUZZ_CHECK(IPC_PollThread(peer) == 0);

  size_t piece = 1 + (size_t)(mode >> 2) * 37; // 1 to 2332 bytes a write
  IPCThread *ref = peer;
  IPCThreadRef_Register(&ref);
  for (size_t at = 0; at < size && ref != NULL && !ref->vanished;) {
    size_t n = std::min(piece, size - at);
    ssize_t sent = send(fd[1], data + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      at += (size_t)sent;
    }
    Poll_LoopTimeout(FALSE, NULL, 0, 0);
    IpcFuzzDrain(fd[1]);
  }
  // Until the layer has read all it was sent (or let the peer go).
  for (int turn = 0; turn < 1000 && ref != NULL && !ref->vanished; turn++) {
    int unread = 0;
    FUZZ_CHECK(ioctl(fd[0], FIONREAD, &unread) == 0);
    if (unread == 0) {
      break;
    }
    Poll_LoopTimeout(FALSE, NULL, 0, 0);
    IpcFuzzDrain(fd[1]);
  }
  Poll_LoopTimeout(FALSE, NULL, 0, 0);
  IPCThreadRef_Unregister(&ref);
  IPC_Free();
  Poll_ExitDefault();
  close(fd[1]);
}

static bool IpcFuzzSameValue(const RUXferUnit &u, const RUXferValue &a, const RUXferValue &b) {
  if (u.array) {
    if (a.count != b.count) {
      return false;
    }
    size_t n = (size_t)a.count;
    if (u.type == 's') {
      for (size_t i = 0; i < n; i++) {
        const char *x = static_cast<const char *const *>(a.data)[i];
        const char *y = static_cast<const char *const *>(b.data)[i];
        if ((x == NULL) != (y == NULL) || (x != NULL && strcmp(x, y) != 0)) {
          return false;
        }
      }
      return true;
    }
    size_t size = n * (u.type == 'l' || u.type == 'f' ? 8 : u.type == 'a' ? 1 : 4);
    return size == 0 || memcmp(a.data, b.data, size) == 0;
  }
  switch (u.type) {
  case 'd':
  case 'a':
    return a.i == b.i;
  case 'l':
    return a.l == b.l;
  case 'f':
    return memcmp(&a.f, &b.f, sizeof a.f) == 0;
  case 's':
    return (a.s == NULL) == (b.s == NULL) && (a.s == NULL || strcmp(a.s, b.s) == 0);
  case 'b':
    return a.count == b.count && (a.count == 0 || memcmp(a.data, b.data, (size_t)a.count) == 0);
  default:
    return true;
  }
}

static void IpcFuzzPayload(uint8_t mode, const uint8_t *data, size_t size) {
  const std::vector<std::string> &formats = fuzz::IpcFormats();
  const std::string &text = formats[(size_t)(mode >> 1) % formats.size()];
  RUXferFormat format;
  FUZZ_CHECK(
      RUXferParseFormat(text.c_str(), fuzz::IpcIsOutputPart(text), RUXFER_MAX_WORDS, &format));
  if (size > IPC_MAX_PAYLOAD) {
    size = IPC_MAX_PAYLOAD; // no message is longer
  }
  RUXferDecoded decoded;
  if (!RUXferUnmarshal(&format, data, (uint32)size, &decoded)) {
    return;
  }
  IpcFuzzTouch(&decoded.values);
  if (text.find('.') != std::string::npos) {
    return; // a decoded record keeps its encoding, not values to encode again
  }
  Poll_InitDefault();
  IPC_Init(NULL);
  IPCMessageBuffer *m = IPCMsgAlloc(0);
  uint32 length = 0;
  FUZZ_CHECK(RUXferMarshal(&format, &decoded.values, &m, &length));
  RUXferDecoded again;
  FUZZ_CHECK(RUXferUnmarshal(&format, IPCMsgPayload(m), length, &again));
  for (int k = 0; k < format.count; k++) {
    FUZZ_CHECK(IpcFuzzSameValue(format.unit[k], decoded.values.v[k], again.values.v[k]));
  }
  IPCMsgFree(m);
  IPC_Free();
  Poll_ExitDefault();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t mode = fuzz::TakeByte(&data, &size);
  if (mode & 1) {
    IpcFuzzPayload(mode, data, size);
  } else {
    IpcFuzzStream(mode, data, size);
  }
  fuzz::EndInput();
  return 0;
}
