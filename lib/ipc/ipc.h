// IPC peers: this process and the processes it exchanges typed messages with
// over stream sockets (the per-VM process "RUX", display processes, the user
// interface, server daemons). The layer calls a peer a thread: one record per
// process at the other end of one socket, and one for this process, all taken
// from a pool of 64. This process is declared first, then one record per
// connected peer. The message table, the typed arguments, calls and dispatch
// are lib/ipc/ruxfer.h.
//
// Everything runs on the thread of the poll loop that owns the sockets, and no
// lock is taken. Handlers and callbacks may disconnect and free peers while a
// read loop, a dispatch or a call still holds the pointer; the layer holds such
// pointers in registered references, which it sets to NULL when the record is
// freed, and each slot's generation counts how often it was freed.
//
// A peer's data never ends this process: a peer that breaks the protocol is
// disconnected with its farewell flag set, so that the default vanish callback
// only logs it. A peer that is lost without saying goodbye ends this process
// under the default vanish callback: the processes of one VM live and die
// together.
#pragma once

#include "lib/misc/basicTypes.h"

struct IPCThread;
struct IPCTransport;
struct IPCMessageBuffer;
struct RUXferValues;

#define IPC_MAX_THREADS 64                                 // this process included
#define IPC_SIZE_CLASSES 7                                 // message buffers of 16 KiB << 0 .. 6
#define IPC_MAX_PAYLOAD (16384u << (IPC_SIZE_CLASSES - 1)) // 1 MiB
#define IPC_HEADER_SIZE 24
#define IPC_MAGIC 0x12911776u
#define IPC_TRANSPORT_SOCKET 999

// Peer types (type sets) and roles (role sets) the system's processes use.
#define IPC_TYPE_RUX 0x1 // the per-VM process
#define IPC_TYPE_UI 0x6  // the desktop user interface
#define IPC_ROLE_RUX 0x10000
#define IPC_ROLE_UI 0x20000
#define IPC_CURRENT_VERSION_MAJOR 11
#define IPC_CURRENT_VERSION_MINOR 6

// How a peer describes itself. The name is not copied: a declaration copies
// it, and IPC_GetThreadDesc points it at the record's copy.
struct IPCThreadDesc {
  const char *name;
  uint32 typeSet;
  uint32 roleSet;
  uint8 negotiate; // the protocol version stays open until negotiated
};

// Free lists of message buffers, one per size class.
struct IPCFreeLists {
  IPCMessageBuffer *head[IPC_SIZE_CLASSES];
};

struct IPCInitParams {
  IPCFreeLists *freeLists;  // NULL: the layer's own
  Bool destinationRequired; // every send must name its peer
};

typedef void (*IPCVanishFn)(IPCThread *peer, void *data, Bool unexpected);
typedef void (*IPCDisposeFn)(IPCThread *peer, void *data);

// Set-up and teardown.
void IPC_InitParams(IPCInitParams *params, IPCFreeLists *freeLists, Bool destinationRequired);
// Creates the layer's state and its empty message table; TRUE. params may be
// NULL. Free lists handed in are emptied by IPC_Free, but the block holding
// their heads stays the caller's.
Bool IPC_Init(const IPCInitParams *params);
// Disconnects every peer (as if it had said goodbye) and forgets this process.
void IPC_exit(void);
// IPC_exit, then frees every record, buffer, the message table and the state.
void IPC_Free(void);
// Drops every record and buffer without a word to the peers (their sockets stay
// open) and starts again as IPC_Init (NULL).
void IPC_Reset(void);

void IPC_InitThreadDesc(IPCThreadDesc *desc, const char *name, uint32 typeSet, uint32 roleSet,
                        uint8 negotiate);
void IPC_GetThreadDesc(IPCThread *peer, IPCThreadDesc *desc);
// A new record: this process's without a transport (declare it first), else a
// peer on the transport, which the record then owns (on failure it stays the
// caller's). NULL when the pool is used up.
IPCThread *IPC_DeclareThread(const IPCThreadDesc *desc, IPCTransport *transport);
// This process's record, and the message table registered.
IPCThread *IPC_DeclareSelf(const IPCThreadDesc *desc);
// For a process that the per-VM process started with its sockets: declares
// this process, the per-VM process on fd and, when secondDesc is given, the
// second peer on secondFd, and learns the ids they know each other by.
void IPC_ConnectToRux(const IPCThreadDesc *selfDesc, const IPCThreadDesc *secondDesc, int fd,
                      int secondFd, IPCThread **peer, IPCThread **secondPeer);
// A transport of the kind (IPC_TRANSPORT_SOCKET only) on fd. With sameBuild the
// peer speaks the current protocol version from the start.
IPCTransport *IPCTransport_Create(int kind, int fd, Bool sameBuild);
// Frees a transport that no record took; its descriptor stays open.
void IPCTransport_Free(IPCTransport *transport);
// Starts reading the peer's socket on the poll loop; 0 or the poll layer's result.
int IPC_PollThread(IPCThread *peer);

// Peers and connections.
void IPC_Disconnect(IPCThread *peer);
void IPC_DisconnectFarewell(IPCThread *peer);
// fn NULL restores the default (with data NULL).
void IPC_SetVanishCallback(IPCThread *peer, IPCVanishFn fn, void *data);
void IPC_GetVanishCallback(IPCThread *peer, IPCVanishFn *fn, void **data);
void IPC_SetDisposeCallback(IPCThread *peer, IPCDisposeFn fn, void *data);
void IPC_GetDisposeCallback(IPCThread *peer, IPCDisposeFn *fn, void **data);
// The default vanish callback: logs an expected loss; an unexpected one closes
// every other connection and ends the calling thread.
void IPCDefaultVanish(IPCThread *peer, void *data, Bool unexpected);
// Most packets and bytes queued to one peer; 0 for no limit.
void IPC_SetWriteLimits(int32 packets, int32 bytes);
// A call to the peer that waits longer than this (microseconds) disconnects it; 0: none.
void IPC_SetCallTimeout(IPCThread *peer, int64 timeoutUs);
void IPC_SetYieldAfterWrite(IPCThread *peer, Bool yield);
// Nests: reading stops after each message while any suspension is in force.
void IPC_SuspendReading(Bool suspend);
// This process's id becomes the one the peer knows it by.
void IPC_AssignMyID(IPCThread *peer);

// Lookups: this process first, then the peers in the order they were added.
IPCThread *IPC_FindThread(uint32 typeBits); // type set holds all the bits
IPCThread *IPC_FindThreadByID(uint32 id);
IPCThread *IPC_FindThreadByName(const char *name);
int IPC_CountThreads(uint32 typeBits);
int IPC_CountThreadsByRole(uint32 roleBits); // role set shares a bit
// This process's record; NULL (and a log line) when none is declared.
IPCThread *IPC_GetMyThread(void);

// Accessors. Those that take a peer stop the program when it is no live record.
const char *IPC_GetMyName(void); // "" when none
uint32 IPC_GetMyTypeSet(void);
uint32 IPC_GetMyID(void);
uint32 IPC_GetMyRoleSet(void);
IPCThread *IPC_GetCurrentSender(void); // of the message being dispatched
uint32 IPC_GetCurrentSenderTypeSet(void);
uint32 IPC_GetCurrentSenderID(void);
uint32 IPC_GetCurrentAccessLevel(void);
uint32 IPC_GetRoleSetUnion(void);
const char *IPC_GetThreadName(IPCThread *peer);
uint32 IPC_GetThreadID(IPCThread *peer);
int32 IPC_GetThreadPriority(IPCThread *peer);
Bool IPC_IsThreadVanished(IPCThread *peer);
uint32 IPC_GetThreadAccessLevel(IPCThread *peer);
void IPC_SetThreadAccessLevel(IPCThread *peer, uint32 level);
// FALSE while no version is negotiated.
Bool IPC_GetThreadVersion(IPCThread *peer, int *major, int *minor);
int32 IPC_GetThreadQueuedPackets(IPCThread *peer);
int64 IPC_GetThreadQueuedBytes(IPCThread *peer);
int IPC_GetThreadFd(IPCThread *peer); // -1 without a socket
// The socket of the first per-VM peer; -1 in the per-VM process itself.
int IPC_GetRuxFd(void);
IPCThread *IPC_GetThreadByIndex(int index); // peer slots; NULL beyond
int64 IPC_GetVersionNegotiationTimeout(void);
void IPC_SetVersionNegotiationTimeout(int64 timeoutUs);
int IPC_CompareVersions(int major1, int minor1, int major2, int minor2);

// Version negotiation. IPC_CheckInitial: TRUE when the peer speaks the layer's
// own protocol 2.0 or 2.1. IPC_VersionNegotiateThread offers the peer this
// process's versions, newest first, under the capability name; TRUE when it
// took one (*major and *minor are its answer).
Bool IPC_CheckInitial(IPCThread *peer);
Bool IPC_VersionNegotiateThread(IPCThread *peer, const char *capabilityName, int *major,
                                int *minor);

// The handlers of IPC_InitialMessage, IPC_QueryInterface and IPC_Farewell
// (lib/ipc/ruxfer.h), which a process registers for itself.
void IPCInitialMessageHandler(const RUXferValues *in, RUXferValues *out);
void IPCQueryInterfaceHandler(const RUXferValues *in, RUXferValues *out);
void IPCFarewellHandler(const RUXferValues *in, RUXferValues *out);
