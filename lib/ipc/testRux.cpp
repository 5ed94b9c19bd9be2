// A per-VM process of our own for the tests of the IPC layer: it declares
// itself "RUX", answers the calls that the layer and its tests make, and
// misbehaves in the ways its --mode names (see ruxTestInt.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/ipc/ipc.h"
#include "lib/ipc/ruxTestInt.h"
#include "lib/ipc/ruxfer.h"
#include "lib/ipc/ruxferMessages.h"
#include "lib/misc/miscLog.h"
#include "lib/misc/panic.h"
#include "lib/poll/pollDefault.h"
#include "lib/thread/vthread.h"
#include "lib/user/log.h"
#include "lib/user/poll.h"

namespace {

// Settings from the command line, with defaults for whatever isn't given. ParseOptions fills them
// before anything else runs, and they don't change afterwards.
struct Options {
  int fd = STANDIN_FD;
  std::string mode;
  std::string peerName = "MKS";
  uint32 peerType = 0xFE;
  uint32 peerRole = IPC_ROLE_UI;
  int32 uiId = STANDIN_DEFAULT_UI_ID;
  int32 mksId = STANDIN_DEFAULT_MKS_ID;
  std::string log;
};

Options options;
// The process at the other end. It becomes NULL once it has vanished, so code that runs between
// turns checks it first.
IPCThread *peer;
// Ends the main loop. The callbacks set it, and Poll_Loop gets its address.
Bool done;
Bool negotiated;      // a peer negotiated with us
Bool commitRequested; // RUX_RequestCommit arrived
Bool acted;           // the mode's action after negotiation is done

// Each line goes out in a single write with no stdio buffer between, so whoever reads the output
// sees it at once, even if this process dies right after.
void Say(const std::string &line) {
  std::string text = line + "\n";
  ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
  (void)n;
}

std::string Hex(const void *data, int32 length) {
  std::string hex;
  char two[3];
  for (int32 i = 0; i < length; i++) {
    snprintf(two, sizeof two, "%02x", static_cast<const uint8 *>(data)[i]);
    hex += two;
  }
  return hex;
}

// Clearing the pointer keeps ActAfterTurn from sending to a peer that is gone.
void Vanished(IPCThread *, void *, Bool unexpected) {
  Say(unexpected ? "vanished unexpectedly" : "vanished");
  peer = NULL;
  done = TRUE;
}

// Standard input serves as a lifeline. Bytes that arrive are thrown away one at a time, and the
// end of the input or a read error stops the process, so it doesn't outlive the program that
// started it.
void ControlReadable(void *) {
  char c;
  ssize_t n = read(STDIN_FILENO, &c, 1);
  if (n > 0) {
    return;
  }
  done = TRUE;
  // An input at its end stays readable, so the periodic callback would fire again and again if it
  // stayed registered.
  Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, ControlReadable, NULL);
}

/*
 * Handlers.
 */

void QueryInterface(const RUXferValues *in, RUXferValues *out) {
  IPCQueryInterfaceHandler(in, out);
  if (out->v[3].i != 0) {
    negotiated = TRUE;
  }
}

int32 CallerId(const RUXferValues *, RUXferValues *) {
  return (int32)IPC_GetCurrentSenderID();
}

int32 CurrentThreadId(const RUXferValues *, RUXferValues *) {
  return (int32)IPC_GetMyID();
}

int32 UiThreadId(const RUXferValues *, RUXferValues *) {
  return options.uiId;
}

int32 MksThreadId(const RUXferValues *, RUXferValues *) {
  return options.mksId;
}

// Only notes the request. The negotiation that may follow is itself an exchange with the peer, so
// it is left to ActAfterTurn, after this handler has returned.
void RequestCommit(const RUXferValues *, RUXferValues *) {
  commitRequested = TRUE;
}

// Reports the arguments as one line. The values 1, 2, 1.5, 2 to the power of 40, "ab" and the
// bytes 7, 8, 9 print as "AtomicIn 1 2 1.5 1099511627776 ab 3:070809". A buffer above 64 bytes
// prints as "..." after its length. The digits are appended outside the fixed array, so they
// aren't cut off with it.
void AtomicIn(const RUXferValues *in, RUXferValues *) {
  char line[256];
  snprintf(line, sizeof line, "AtomicIn %d %d %g %lld %s %d:", in->v[0].i, in->v[1].i, in->v[2].f,
           (long long)in->v[3].l, in->v[4].s != NULL ? in->v[4].s : "(none)", in->v[5].count);
  std::string hex = in->v[5].count <= 64 ? Hex(in->v[5].data, in->v[5].count) : "...";
  Say(line + hex);
}

void AtomicOut(const RUXferValues *, RUXferValues *out) {
  out->v[0].i = STANDIN_OUT_BYTE;
  out->v[1].i = STANDIN_OUT_INT;
  out->v[2].f = STANDIN_OUT_DOUBLE;
  out->v[3].l = STANDIN_OUT_INT64;
  out->v[4].s = STANDIN_OUT_STRING;
  out->v[5].data = STANDIN_OUT_BUFFER;
  out->v[5].count = STANDIN_OUT_BUFFER_LENGTH;
}

// Outputs the handlers hand out live until the next call.
std::string textOut;
std::vector<int32> intsOut;
std::vector<int64> int64sOut;
std::vector<double> doublesOut;
std::vector<uint8> bytesOut;
std::vector<const char *> stringsOut;

// The length comes from the count, since a buffer need not end in a NUL and may hold some inside.
std::string Text(const RUXferValue &b) {
  return std::string(static_cast<const char *>(b.data), (size_t)b.count);
}

// Sends the string back reversed: 3, "abc" and 4 give the outputs 7.0, 3 and "cba" and the result
// 6. A missing string counts as empty.
int32 AtomicMixed1(const RUXferValues *in, RUXferValues *out) {
  const char *s = in->v[1].s != NULL ? in->v[1].s : "";
  textOut.assign(s);
  // The range is copied to a temporary string before the assignment, so reading textOut backwards
  // while replacing it works.
  textOut.assign(textOut.rbegin(), textOut.rend());
  out->v[0].f = (double)in->v[0].i + (double)in->v[2].l;
  out->v[1].i = (int32)strlen(s);
  out->v[2].data = textOut.data();
  out->v[2].count = (int32)textOut.size();
  return in->v[0].i * 2;
}

// Returns the buffer as a string. A NUL inside it ends the string early, while the first output
// still gives the full byte count.
double AtomicMixed2(const RUXferValues *in, RUXferValues *out) {
  textOut = Text(in->v[2]);
  out->v[0].i = in->v[2].count;
  // Widened before the multiplication: 3000000 times 1000 would not fit 32 bits.
  out->v[1].l = (int64)in->v[1].i * 1000;
  out->v[2].s = textOut.c_str();
  return in->v[0].f * 2;
}

// The doubles 1.5 and 2.5 with the bytes 1, 2, 3 give the result 4.0 and the outputs 5 for the
// elements, 6 for the byte sum and the buffer as a string. Bytes are unsigned, so 0xff adds 255.
double ArrayMixed1(const RUXferValues *in, RUXferValues *out) {
  const double *f = static_cast<const double *>(in->v[0].data);
  const uint8 *a = static_cast<const uint8 *>(in->v[1].data);
  double sum = 0;
  int64 bytes = 0;
  for (int32 i = 0; i < in->v[0].count; i++) {
    sum += f[i];
  }
  for (int32 i = 0; i < in->v[1].count; i++) {
    bytes += a[i];
  }
  textOut = Text(in->v[2]);
  out->v[0].i = in->v[0].count + in->v[1].count;
  out->v[1].l = bytes;
  out->v[2].s = textOut.c_str();
  return sum;
}

// Lengths keep the order of the input, while the strings come back reversed: "a", NULL, "bcd" give
// 1, -1, 3 and "bcd", NULL, "a". An integer 9 gives 9, 18, 27.
double ArrayMixed2(const RUXferValues *in, RUXferValues *out) {
  const char *const *s = static_cast<const char *const *>(in->v[1].data);
  int32 n = in->v[1].count;
  intsOut.clear();
  stringsOut.clear();
  for (int32 i = 0; i < n; i++) {
    intsOut.push_back(s[i] != NULL ? (int32)strlen(s[i]) : -1);
    // Only the pointer is stored. The text still belongs to the request, which has to live until
    // the reply has been built.
    stringsOut.insert(stringsOut.begin(), s[i]);
  }
  int64 d = in->v[2].i;
  int64sOut = {d, 2 * d, 3 * d};
  out->v[0].data = intsOut.data();
  out->v[0].count = n;
  out->v[1].data = int64sOut.data();
  out->v[1].count = 3;
  out->v[2].data = stringsOut.data();
  out->v[2].count = n;
  return in->v[0].f + in->v[3].count;
}

// Halves each 64-bit integer as a double, so 3 gives 1.5, and adds one to each byte, where 255
// wraps to 0.
int32 ArrayMixed3(const RUXferValues *in, RUXferValues *out) {
  const int64 *l = static_cast<const int64 *>(in->v[2].data);
  doublesOut.clear();
  for (int32 i = 0; i < in->v[2].count; i++) {
    doublesOut.push_back((double)l[i] / 2);
  }
  bytesOut.clear();
  for (int32 i = 0; i < in->v[0].count; i++) {
    bytesOut.push_back((uint8)(static_cast<const uint8 *>(in->v[0].data)[i] + 1));
  }
  textOut = "n=" + std::to_string(in->v[2].count);
  out->v[0].data = doublesOut.data();
  out->v[0].count = (int32)doublesOut.size();
  out->v[1].data = bytesOut.data();
  out->v[1].count = (int32)bytesOut.size();
  out->v[2].s = textOut.c_str();
  return in->v[1].i + 1;
}

int32 ReturnInt(const RUXferValues *in, RUXferValues *) {
  return in->v[0].i;
}

double ReturnDouble(const RUXferValues *in, RUXferValues *) {
  return in->v[0].f;
}

// Hands back the request's own pointer, so a missing string comes back as missing.
void ReturnString(const RUXferValues *in, RUXferValues *out) {
  out->v[0].s = in->v[0].s;
}

// Runs before the peer is polled, so that its first message already finds a handler.
void RegisterHandlers(void) {
  RUXfer_SetVoidHandler(RUXFER_MSG_IPC_InitialMessage, 0, IPCInitialMessageHandler);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPC_QueryInterface, 0, QueryInterface);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPC_Farewell, 0, IPCFarewellHandler);
  RUXfer_SetIntHandler(RUXFER_MSG_IPC_CallerID, 0, CallerId);
  RUXfer_SetIntHandler(RUXFER_MSG_IPC_GetCurrentThreadID, 0, CurrentThreadId);
  RUXfer_SetIntHandler(RUXFER_MSG_Main_UIThreadID, IPC_TYPE_RUX, UiThreadId);
  RUXfer_SetIntHandler(RUXFER_MSG_Main_MKSThreadID, IPC_TYPE_RUX, MksThreadId);
  RUXfer_SetVoidHandler(RUXFER_MSG_RUX_RequestCommit, IPC_TYPE_RUX, RequestCommit);
  // The test rows: received here, and sent from here to the peer's types.
  const uint32 testTypes = 6;
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicIn, testTypes, AtomicIn);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicOut, testTypes, AtomicOut);
  RUXfer_SetIntHandler(RUXFER_MSG_IPCTest_AtomicMixed1, testTypes, AtomicMixed1);
  RUXfer_SetDoubleHandler(RUXFER_MSG_IPCTest_AtomicMixed2, testTypes, AtomicMixed2);
  RUXfer_SetDoubleHandler(RUXFER_MSG_IPCTest_ArrayMixed1, testTypes, ArrayMixed1);
  RUXfer_SetDoubleHandler(RUXFER_MSG_IPCTest_ArrayMixed2, testTypes, ArrayMixed2);
  RUXfer_SetIntHandler(RUXFER_MSG_IPCTest_ArrayMixed3, testTypes, ArrayMixed3);
  RUXfer_SetIntHandler(RUXFER_MSG_IPCTest_ReturnInt, testTypes, ReturnInt);
  RUXfer_SetDoubleHandler(RUXFER_MSG_IPCTest_ReturnDouble, testTypes, ReturnDouble);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_ReturnString, testTypes, ReturnString);
}

/*
 * Misbehaviour.
 */

// A header (and no payload) written past the layer.
void WriteRawHeader(uint32 magic, uint32 length, uint16 type) {
  uint8 header[IPC_HEADER_SIZE] = {0};
  uint32 sequence = 1;
  memcpy(header, &magic, 4);
  memcpy(header + 4, &length, 4);
  memcpy(header + 8, &sequence, 4);
  memcpy(header + 12, &type, 2);
  ssize_t n = write(options.fd, header, sizeof header);
  Say(n == (ssize_t)sizeof header ? "raw header sent" : "raw header failed");
}

// Runs once, before the first turn of the loop. Modes that depend on something the peer does fall
// through here and are left to ActAfterTurn.
void ActAtStart(void) {
  const std::string &m = options.mode;
  if (m == STANDIN_MODE_EARLY) {
    static const uint8 three[3] = {7, 8, 9};
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, peer, 1, 2, 1.5, (int64)1 << 40, "ab", three, 3);
    Say("sent early");
  } else if (m == STANDIN_MODE_BAD_MAGIC) {
    WriteRawHeader(0xdeadbeef, 0, RUXFER_MSG_RUX_RequestCommit);
  } else if (m == STANDIN_MODE_HUGE) {
    // One byte more than the largest payload, so the length alone has to be enough for a refusal.
    WriteRawHeader(IPC_MAGIC, IPC_MAX_PAYLOAD + 1, RUXFER_MSG_RUX_RequestCommit);
  } else if (m == STANDIN_MODE_NUMBER_1024) {
    WriteRawHeader(IPC_MAGIC, 0, 1024);
  } else if (m == STANDIN_MODE_FAREWELL_TWICE) {
    RUXfer_Send(RUXFER_MSG_IPC_Farewell, peer);
    RUXfer_Send(RUXFER_MSG_IPC_Farewell, peer);
    Say("said goodbye twice");
    // The main loop then isn't entered at all, and the process goes straight to its cleanup.
    done = TRUE;
  }
}

// After each turn: what the mode does once its moment has come.
void ActAfterTurn(void) {
  const std::string &m = options.mode;
  // The flags that trigger a mode stay set, so without this check the action would be repeated
  // after each turn.
  if (acted || peer == NULL) {
    return;
  }
  if (m == STANDIN_MODE_ROLE && negotiated) {
    acted = TRUE;
    RUXfer_Send(RUXFER_MSG_MKSServer_RequestInitial, peer);
    Say("sent role violation");
  } else if (m == STANDIN_MODE_UNSAFE_LOW && negotiated) {
    acted = TRUE;
    // Stays -1 if the call brings no result, and the line printed below then shows it.
    int32 result = -1;
    RUXfer_Send(RUXFER_MSG_IPCTest_ReturnInt, peer, 5, &result);
    Say("unsafe call returned " + std::to_string(result));
  } else if (m == STANDIN_MODE_NEGOTIATE && commitRequested) {
    acted = TRUE;
    int major = 0, minor = 0;
    Bool ok = IPC_VersionNegotiateThread(peer, STANDIN_CAPABILITY, &major, &minor);
    Say(std::string(ok ? "negotiated " : "not negotiated ") + std::to_string(major) + "." +
        std::to_string(minor));
  }
}

// Reads name and value pairs and fails on an unknown name. The count includes the program's name,
// so complete pairs make it odd. A lone "--fd" makes it 2, which skips the loop and is refused at
// the end.
Bool ParseOptions(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    const char *value = argv[i + 1];
    if (name == "--fd") {
      options.fd = atoi(value);
    } else if (name == "--mode") {
      options.mode = value;
    } else if (name == "--peer-name") {
      options.peerName = value;
    } else if (name == "--peer-type") {
      // Base 0 accepts decimal as well as hex with 0x.
      options.peerType = (uint32)strtoul(value, NULL, 0);
    } else if (name == "--peer-role") {
      options.peerRole = (uint32)strtoul(value, NULL, 0);
    } else if (name == "--ui-id") {
      options.uiId = atoi(value);
    } else if (name == "--mks-id") {
      options.mksId = atoi(value);
    } else if (name == "--log") {
      options.log = value;
    } else {
      return FALSE;
    }
  }
  return argc % 2 == 1;
}

} // namespace

// Exits with 2 for bad options, 3 if the log can't be opened, 4 if the peer can't be declared, and
// 0 after a normal end.
int main(int argc, char **argv) {
  if (!ParseOptions(argc, argv)) {
    fprintf(stderr,
            "usage: %s --fd N [--mode M] [--peer-name S] [--peer-type T] "
            "[--peer-role R] [--ui-id N] [--mks-id N] [--log PATH]\n",
            argv[0]);
    return 2;
  }
  Panic_SetEntry(Panic_Report);
  MiscLog_SetFunc(Log_VWrite);
  LogHooks logHooks = {VThread_CurrentName, NULL, IPC_FindThread};
  Log_SetHooks(&logHooks);
  if (!options.log.empty() && !Log_InitEx(strdup(options.log.c_str()), NULL, "standin",
                                          "ipcTestRux", "1", TRUE, FALSE, 0, 0, 0, FALSE, 0)) {
    return 3;
  }

  // Poll, IPC and message layer come up in this order, since each builds on the one before. The
  // cleanup at the end frees IPC before it ends poll and closes the log last.
  Poll_InitDefault();
  IPC_Init(NULL);
  RUXfer_Init();
  IPCThreadDesc self, other;
  IPC_InitThreadDesc(&self, "RUX", IPC_TYPE_RUX, IPC_ROLE_RUX, 1);
  IPC_DeclareSelf(&self);
  IPC_InitThreadDesc(&other, options.peerName.c_str(), options.peerType, options.peerRole, 0);
  peer = IPC_DeclareThread(&other, IPCTransport_Create(IPC_TRANSPORT_SOCKET, options.fd, FALSE));
  if (peer == NULL) {
    return 4;
  }
  // Set before polling starts, so that a connection lost on the first message is reported too.
  IPC_SetVanishCallback(peer, Vanished, NULL);
  RegisterHandlers();
  // In the slow-read mode the peer isn't polled here, so what it sends stays in the socket while
  // the process keeps running.
  if (options.mode != STANDIN_MODE_SLOW_READ) {
    IPC_PollThread(peer);
  }
  Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, ControlReadable, NULL,
                POLL_DEVICE, STDIN_FILENO);
  // Printed once handlers and callbacks are in place, and ahead of any line that the mode itself
  // prints.
  Say("ready");
  ActAtStart();
  while (!done) {
    Poll_Loop(FALSE, &done, 0);
    ActAfterTurn();
  }
  Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, ControlReadable, NULL);
  IPC_Free();
  Poll_ExitDefault();
  Log_Exit();
  return 0;
}
