// Inside the IPC layer: the records, the state, message buffers, transports and
// protocol versions that ipc.cpp, ipcPosix.cpp and ruxfer.cpp share, and that
// the tests look at.
#pragma once

#include <cstddef>

#include "lib/ipc/ipc.h"
#include "lib/misc/basicTypes.h"

#define IPC_THREAD_REFS 512
#define IPC_FREE_MAGIC 0xED6EE889u
#define IPC_CLASS0_SIZE 16384u
#define IPC_REPLY_BIT 0x8000
#define IPC_NUMBER_MASK 0x7fff
#define IPC_POLL_READ_FLAGS 0x15  // periodic, read, socket
#define IPC_POLL_WRITE_FLAGS 0x18 // one-shot, write, socket
#define IPC_ACCESS_LEVEL_FULL 7
#define IPC_NEGOTIATION_TIMEOUT_US 15000000
// What a transport's read answers besides a message (1) and end of file (0).
#define IPC_READ_ERROR (-1)
#define IPC_READ_WOULD_BLOCK (-2)
#define IPC_READ_DROPPED (-3) // a protocol error: the peer is disconnected already

// The wire header, little-endian as this platform: its fields fall on their
// natural offsets, so the structure is the wire layout (docs/64bit.md rule 5).
struct IPCMessageHeader {
  uint32 magic;
  uint32 length; // payload bytes after the header
  uint32 sequence;
  uint16 type;     // message number; IPC_REPLY_BIT in a reply
  uint16 priority; // the sender's; -1 travels as 0xFFFF
  uint64 timeStamp;
};
static_assert(sizeof(IPCMessageHeader) == IPC_HEADER_SIZE, "wire header");
static_assert(offsetof(IPCMessageHeader, type) == 12 &&
                  offsetof(IPCMessageHeader, priority) == 14 &&
                  offsetof(IPCMessageHeader, timeStamp) == 16,
              "wire header");

// One message: the header and then capacity payload bytes follow the fields,
// so that header and payload go over the wire in one piece.
struct IPCMessageBuffer {
  IPCMessageBuffer *next; // free list, write queue or receive queue
  IPCThread *peer;        // the sender of a received message, the receiver of a sent one
  int sizeClass;
  uint32 capacity;
  uint32 transferred; // bytes read or written, counted from the header's start
  int localNumber;    // this process's number once translated, else 0
  IPCMessageHeader header;
};
static_assert(sizeof(IPCMessageBuffer) % 8 == 0, "the payload follows 8-aligned");

static inline uint8 *IPCMsgBytes(IPCMessageBuffer *m) {
  return reinterpret_cast<uint8 *>(&m->header);
}
static inline uint8 *IPCMsgPayload(IPCMessageBuffer *m) {
  return IPCMsgBytes(m) + IPC_HEADER_SIZE;
}

struct IPCTransportOps {
  void (*notProvided1)(IPCTransport *transport); // NOT_REACHED
  void (*notProvided2)(IPCTransport *transport); // NOT_IMPLEMENTED
  int (*getFd)(IPCTransport *transport);
  // 1 and *message when one is complete, 0 at end of file, or IPC_READ_*.
  int (*read)(IPCThread *peer, IPCMessageBuffer **message);
  // From the front of the queue: -ESRCH once it is empty, -2 when the socket
  // would block, 0 when it took nothing, -1 on failure.
  int (*write)(IPCThread *peer);
  void (*close)(IPCThread *peer);
  void (*free)(IPCTransport *transport);
  int kind;
};

struct IPCSocket {
  IPCThread *owner;
  const IPCTransportOps *ops;
  int fd;
};

struct IPCTransport {
  const IPCTransportOps *ops;
  IPCSocket *socket;
  VmTimeType lastReceive; // refreshed on each receipt only while non-zero
  uint8 sameBuild;
};

// One protocol version and its number tables (-1: no such message, -2: the
// peer's version lacks it).
struct IPCVersion {
  int major, minor;
  const int32 *localToPeer;
  int localCount;
  const int32 *peerToLocal;
  int peerCount;
};

struct IPCThread {
  char *name;
  uint32 typeSet, roleSet;
  uint8 negotiate;
  int32 priority;
  uint32 id;
  uint32 logicalId; // the peer this process acts for; id at rest
  Bool vanished, disposed, inUse, farewell;
  IPCTransport *transport;       // NULL for this process
  IPCMessageBuffer *handling;    // this process: messages being handled, newest first
  IPCMessageBuffer *partialRead; // the message being received
  IPCMessageBuffer *writeHead, *writeTail;
  Bool writeWait; // a write-ready callback is registered
  int32 queuedPackets;
  int64 queuedBytes;
  IPCVanishFn vanish;
  void *vanishData;
  IPCDisposeFn dispose;
  void *disposeData;
  int32 queuedMessages;  // in the receive queue
  int32 callsInProgress; // calls from this process waiting for its reply
  uint32 accessLevel;
  int64 callTimeoutUs;
  char *capabilityName;
  const IPCVersion *version; // NULL until negotiated
  Bool polled, yieldAfterWrite;
  uint32 generation; // survives the wipe of the record
};

struct IPCState {
  Bool initialized;
  IPCThread *myThread;
  uint32 sequence;
  int recordCount; // this process included
  int peerCount;
  IPCThread pool[IPC_MAX_THREADS];
  IPCThread *peers[IPC_MAX_THREADS - 1];
  IPCFreeLists *freeLists;
  Bool ownFreeLists;
  IPCThread *currentSender;
  uint32 currentAccessLevel;
  int vanishedCount; // vanished and not disposed
  int readingSuspended;
  IPCThread **refs[IPC_THREAD_REFS];
  int refCount;
  Bool destinationRequired;
  int32 maxPackets, maxBytes;
  uint32 roleSetUnion;
  int64 negotiationTimeoutUs;
};

// The state; NULL before IPC_Init.
IPCState *IPCGetState(void);
// Stops the program unless peer is a live record of the pool.
void IPCThreadCheck(IPCThread *peer);
Bool IPCThreadIsLive(IPCThread *peer);

// References to peers that callbacks may free: *ref becomes NULL when its
// record is freed. Registered and unregistered in stack order.
void IPCThreadRef_Register(IPCThread **ref);
void IPCThreadRef_Unregister(IPCThread **ref);

// Buffers: the smallest class with room for size bytes of payload.
int IPCMsgClass(uint32 size);
IPCMessageBuffer *IPCMsgAlloc(uint32 size);
void IPCMsgFree(IPCMessageBuffer *m);
// m itself when it has room, else a buffer of the size's class with the header
// and the first keep payload bytes of m (which is freed).
IPCMessageBuffer *IPCMsgGrow(IPCMessageBuffer *m, uint32 size, uint32 keep);

// Writing: queue on the owning peer and write what the socket takes. FALSE
// when the write limits disconnected the peer.
Bool IPCQueueWrite(IPCMessageBuffer *m);
void IPCWrite(IPCThread *peer);
// The read callback of a peer's socket.
void IPCReadAll(void *peer);
// Switches a peer's descriptor to non-blocking mode (or stops the program).
void IPCSocketMakeNonBlocking(int fd);
// Takes a peer's socket off the poll loop without closing it.
void IPCSocketForget(IPCThread *peer);
// Logs a bad message and what else the peer sent.
void IPCDump(IPCThread *peer, IPCMessageBuffer *m, uint32 bytesRead);

// Disposes of the vanished peers nothing holds any more.
void IPCDisposeVanished(void);
// Out of the peer table (or no longer this process's record), and freed.
void IPCThreadRemove(IPCThread *peer);
void IPCThreadFree(IPCThread *peer);

// The versions this process speaks, newest (the current one) first.
const IPCVersion *IPCVersion_Table(int *count);
const IPCVersion *IPCVersion_Current(void);
// The number a table maps n to, or -1 beyond it.
int32 IPCVersion_Map(const int32 *table, int count, int n);
void IPCSetThreadVersion(IPCThread *peer, const IPCVersion *version);

// The process-wide counter behind record ids (tests read where it stands).
uint32 IPCNextThreadId(void);
