// IPC peers: the pool of records, the peer table, message buffers, disconnect
// and disposal, lookups, and the negotiation of the protocol version. The
// socket transport is ipcPosix.cpp.
//
// A record lives: free -> declared (in the table, with an id) -> vanished (its
// connection gone) -> disposed (its dispose callback ran) -> freed, which wipes
// it, counts its generation up and sets every registered reference to it to
// NULL.
#include "lib/ipc/ipc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/ipc/ipcInt.h"
#include "lib/ipc/ruxferInt.h"
#include "lib/ipc/ruxferMessages.h"
#include "lib/misc/panic.h"
#include "lib/thread/vthread.h"
#include "lib/user/commonState.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

// Ids grow across the process's life, also over IPC_Free and IPC_Reset.
static uint32 ipcNextId = 1;

// The capability names a peer may negotiate the current version under.
static const char *const ipcCapabilities[] = {"remoteUI-temp", "remoteMKS-temp", "zeltrane-temp"};

// Looked up by exact name when a record is declared.
static const struct {
  const char *name;
  int32 priority;
} ipcPriorityTable[] = {
    {"AIO", 7}, {"CONTROL", 1}, {"MKS", 6}, {"RUX", 4}, {"MKSCONTROL", 5}, {"UI", 2}, {"SERVER", 3},
};

// The state hangs in a slot of the process's common state. It is NULL before IPC_Init and after
// IPC_Free, which is why many accessors test for it.
IPCState *IPCGetState(void) {
  CommonState *cs = CommonState_Get();
  return cs != NULL ? static_cast<IPCState *>(cs->slot[COMMONSTATE_IPC_1]) : NULL;
}

// Only looks at the next id; IPCThreadAdd is what uses it up.
uint32 IPCNextThreadId(void) {
  return ipcNextId;
}

// A NULL or unlisted name gets -1.
static int32 IPCPriorityOf(const char *name) {
  for (const auto &p : ipcPriorityTable) {
    if (name != NULL && strcmp(p.name, name) == 0) {
      return p.priority;
    }
  }
  return -1;
}

// For log lines only: also answers for a NULL peer or a record without a name.
static const char *IPCName(const IPCThread *peer) {
  return peer != NULL && peer->name != NULL ? peer->name : "(null)";
}

/*
 * Records and references.
 */

static Bool IPCInPool(const IPCState *s, const IPCThread *peer, ptrdiff_t *offset) {
  // Compared as integers, since ordering pointers that may not belong to the same array is not
  // defined in C++.
  UPtr base = reinterpret_cast<UPtr>(s->pool);
  UPtr p = reinterpret_cast<UPtr>(peer);
  *offset = (ptrdiff_t)(p - base);
  // The remainder test rejects a pointer into the middle of a record: base plus one record size
  // passes, base plus one record size and 8 bytes does not.
  return p >= base && p < base + sizeof s->pool && (p - base) % sizeof(IPCThread) == 0;
}

// Tells whether the pointer is the start of a pool record in use. It looks only at the address and
// the flag, so an old pointer passes again once its record is reused; a registered reference, set
// to NULL on the free, does notice.
Bool IPCThreadIsLive(IPCThread *peer) {
  IPCState *s = IPCGetState();
  ptrdiff_t offset;
  return s != NULL && peer != NULL && IPCInPool(s, peer, &offset) && peer->inUse;
}

// The entry check of the functions that take a peer. It is silent for a live record and otherwise
// logs what can be known before it asserts.
void IPCThreadCheck(IPCThread *peer) {
  if (IPCThreadIsLive(peer)) {
    return;
  }
  IPCState *s = IPCGetState();
  ptrdiff_t offset = 0;
  // The fields are read only when the pointer really lies on a record, as anything else may not be
  // readable.
  Bool inPool = s != NULL && peer != NULL && IPCInPool(s, peer, &offset);
  Log("ThreadCheck failed!\n");
  if (peer == NULL) {
    Log("  thread = NULL\n");
  } else if (inPool) {
    Log("  thread = {threadName=%s, id=%d, vanished=%s, disposed=%s, inUse=%s}\n", IPCName(peer),
        (int)peer->id, peer->vanished ? "TRUE" : "FALSE", peer->disposed ? "TRUE" : "FALSE",
        peer->inUse ? "TRUE" : "FALSE");
  }
  Log("  offset = %d\n  pool size = %d\n", (int)offset, (int)sizeof(IPCThread));
  Util_Backtrace(0);
  ASSERT_BUG(-1, FALSE);
}

// Registers the address of a caller's pointer, which IPCThreadFree then sets to NULL if that
// record is freed. The variable must stay in place until it is unregistered.
void IPCThreadRef_Register(IPCThread **ref) {
  IPCState *s = IPCGetState();
  ASSERT_BUG(-1, s != NULL && s->refCount < IPC_THREAD_REFS);
  s->refs[s->refCount++] = ref;
}

// References form a stack: the last one registered must be the first to go, and any other order
// asserts. Every path out of a function that registered one therefore has to unregister it.
void IPCThreadRef_Unregister(IPCThread **ref) {
  IPCState *s = IPCGetState();
  ASSERT_BUG(-1, s != NULL && s->refCount > 0 && s->refs[s->refCount - 1] == ref);
  s->refCount--;
}

// The link is read before IPCMsgFree, which reuses it to chain the buffer into a free list.
static void IPCFreeQueue(IPCMessageBuffer *m) {
  while (m != NULL) {
    IPCMessageBuffer *next = m->next;
    IPCMsgFree(m);
    m = next;
  }
}

// Releases everything the record owns and wipes it. It does not touch the peer table, so the
// caller takes the record out first, as IPCDefaultDispose does, or empties the table itself.
void IPCThreadFree(IPCThread *peer) {
  IPCState *s = IPCGetState();
  IPCThreadCheck(peer);
  RUXferDropMessagesOf(peer);
  if (peer->transport != NULL) {
    peer->transport->ops->free(peer->transport);
    free(peer->transport);
  }
  // Messages being handled belong to the dispatches that run them.
  peer->handling = NULL;
  IPCFreeQueue(peer->partialRead);
  IPCFreeQueue(peer->writeHead);
  free(peer->name);
  free(peer->capabilityName);
  // Carried over the wipe and raised, so a record of generation 4 comes back as 5 and its earlier
  // use can be told from the next.
  uint32 generation = peer->generation;
  memset(peer, 0, sizeof *peer);
  peer->generation = generation + 1;
  if (s->myThread == peer) {
    Log("%s:%d destroying myThread -- bug 5775?\n", __FILE__, __LINE__);
    Util_Backtrace(0);
    s->myThread = NULL;
  }
  if (s->currentSender == peer) {
    s->currentSender = NULL;
  }
  // Every registered pointer to this record becomes NULL, which is how code that was in the middle
  // of a call learns that its peer is gone.
  for (int i = 0; i < s->refCount; i++) {
    if (*s->refs[i] == peer) {
      *s->refs[i] = NULL;
    }
  }
}

// Takes a record out of the table without freeing it. This process's record is held apart from the
// peers, so it is handled first; a record found in neither place leaves the counts alone.
void IPCThreadRemove(IPCThread *peer) {
  IPCState *s = IPCGetState();
  if (peer == s->myThread) {
    s->myThread = NULL;
    s->recordCount--;
    return;
  }
  for (int i = 0; i < s->peerCount; i++) {
    if (s->peers[i] == peer) {
      // Closes the gap so the slots stay dense and in order: with A, B, C and B removed, one
      // pointer moves, the count becomes 2 and the third slot is NULL.
      memmove(&s->peers[i], &s->peers[i + 1], (size_t)(s->peerCount - i - 1) * sizeof s->peers[0]);
      s->peers[--s->peerCount] = NULL;
      s->recordCount--;
      return;
    }
  }
}

// Removal comes first: IPCThreadFree sets myThread to NULL, after which IPCThreadRemove would no
// longer recognise this process's record and recordCount would stay too high.
static void IPCDefaultDispose(IPCThread *peer, void *) {
  IPCThreadRemove(peer);
  IPCThreadFree(peer);
}

// Puts a filled record into the table. One without a transport is this process itself, one with a
// transport is a peer. A full table returns FALSE before anything has changed.
static Bool IPCThreadAdd(IPCState *s, IPCThread *t) {
  // The count covers this process's record as well as the peers, vanished ones included until they
  // are removed.
  if (s->recordCount > IPC_MAX_THREADS - 1) {
    return FALSE;
  }
  if (t->transport != NULL) {
    // This process is declared before its peers.
    ASSERT_BUG(-1, s->myThread != NULL && s->peerCount < IPC_MAX_THREADS - 1);
  } else {
    // There is one record for this process; declaring a second asserts.
    ASSERT_BUG(-1, s->myThread == NULL);
  }
  // A provisional local number; the id calls further down may replace it with the one the other
  // side uses.
  t->id = t->logicalId = ipcNextId++;
  t->priority = IPCPriorityOf(t->name);
  s->recordCount++;
  if (t->transport == NULL) {
    s->myThread = t;
  } else {
    s->peers[s->peerCount++] = t;
    IPCSocketMakeNonBlocking(t->transport->ops->getFd(t->transport));
  }
  // Roles are only added here. A peer that leaves does not take its roles out of the union;
  // IPC_exit clears it.
  s->roleSetUnion |= t->roleSet;
  return TRUE;
}

// Takes a free record from the pool, fills it and adds it to the table. On success the record owns
// the transport and IPCThreadFree releases it; on NULL the caller still does. A NULL transport
// declares this process.
IPCThread *IPC_DeclareThread(const IPCThreadDesc *desc, IPCTransport *transport) {
  IPCState *s = IPCGetState();
  ASSERT_BUG(-1, s != NULL);
  IPCThread *t = NULL;
  // Free records are all zero apart from the generation, so fields not set below start as zero or
  // NULL.
  for (IPCThread &r : s->pool) {
    if (!r.inUse) {
      t = &r;
      break;
    }
  }
  if (t == NULL) {
    Log("Not enough IPCThread objects in the pool.\n");
    Log("IPC_DeclareThread failed (null) (was bug 5615)\n");
    return NULL;
  }
  t->inUse = TRUE;
  // The record keeps its own copy, and an empty string for NULL, so the lookups by name can
  // compare without a test.
  t->name = Util_SafeStrdup(desc->name != NULL ? desc->name : "");
  t->typeSet = desc->typeSet;
  t->roleSet = desc->roleSet;
  t->negotiate = desc->negotiate;
  t->transport = transport;
  t->accessLevel = 0;
  t->vanish = IPCDefaultVanish;
  t->dispose = IPCDefaultDispose;
  t->capabilityName = Util_SafeStrdup("trusted");
  // With no negotiation, or with a peer of the same build, the current version holds at once.
  // Otherwise the version stays NULL until the negotiation sets it.
  if (!t->negotiate || (transport != NULL && transport->sameBuild)) {
    t->version = IPCVersion_Current();
  }
  if (!IPCThreadAdd(s, t)) {
    t->transport = NULL; // it stays the caller's
    IPCThreadFree(t);
    return NULL;
  }
  if (transport != NULL) {
    transport->socket->owner = t;
  }
  return t;
}

// Has to come before any peer is declared, because IPCThreadAdd asserts that this process's record
// exists by then.
IPCThread *IPC_DeclareSelf(const IPCThreadDesc *desc) {
  IPCThread *self = IPC_DeclareThread(desc, NULL);
  if (self == NULL) {
    NOT_IMPLEMENTED();
  }
  RUXfer_RegisterMessages();
  return self;
}

// Stores the name pointer without copying, so the string must last until the description has been
// used; IPC_DeclareThread makes the copy.
void IPC_InitThreadDesc(IPCThreadDesc *desc, const char *name, uint32 typeSet, uint32 roleSet,
                        uint8 negotiate) {
  desc->name = name;
  desc->typeSet = typeSet;
  desc->roleSet = roleSet;
  desc->negotiate = negotiate;
}

void IPC_GetThreadDesc(IPCThread *peer, IPCThreadDesc *desc) {
  IPCThreadCheck(peer);
  // The name in the description is the record's own string and is valid only as long as the
  // record.
  IPC_InitThreadDesc(desc, peer->name, peer->typeSet, peer->roleSet, peer->negotiate);
}

/*
 * Buffers.
 */

int IPCMsgClass(uint32 size) {
  // Finds the smallest class that holds the size, each class being twice the one before. A size of
  // exactly IPC_CLASS0_SIZE gives 0 and one byte more gives 1; sizes beyond the largest class
  // still give the last one.
  int c = 0;
  while (c < IPC_SIZE_CLASSES - 1 && (IPC_CLASS0_SIZE << c) < size) {
    c++;
  }
  return c;
}

// Reuses a buffer from the free list of the size's class and allocates only when that list is
// empty. The payload is not cleared, so it may hold bytes of an earlier message.
IPCMessageBuffer *IPCMsgAlloc(uint32 size) {
  IPCState *s = IPCGetState();
  ASSERT_BUG(-1, size <= IPC_MAX_PAYLOAD && s != NULL);
  int c = IPCMsgClass(size);
  IPCMessageBuffer *m = s->freeLists->head[c];
  if (m != NULL) {
    s->freeLists->head[c] = m->next;
  } else {
    m = static_cast<IPCMessageBuffer *>(malloc(sizeof(IPCMessageBuffer) + (IPC_CLASS0_SIZE << c)));
    if (m == NULL) {
      NOT_IMPLEMENTED();
    }
    m->sizeClass = c;
    // The capacity is that of the whole class, not the size asked for, so IPCMsgGrow can often
    // keep the same buffer.
    m->capacity = IPC_CLASS0_SIZE << c;
  }
  m->next = NULL;
  m->peer = NULL;
  m->transferred = 0;
  m->localNumber = 0;
  memset(&m->header, 0, sizeof m->header);
  m->header.magic = IPC_FREE_MAGIC;
  return m;
}

// Puts the buffer at the head of its class's list instead of giving the memory back. Since this
// overwrites the link, the buffer must already be out of any queue.
void IPCMsgFree(IPCMessageBuffer *m) {
  IPCState *s = IPCGetState();
  m->header.magic = IPC_FREE_MAGIC;
  m->peer = NULL;
  m->next = s->freeLists->head[m->sizeClass];
  s->freeLists->head[m->sizeClass] = m;
}

// Returns a buffer of at least the given size with the header and the first keep payload bytes
// preserved. The old pointer must not be used afterwards, as it may have gone to the free list.
// The link is not carried over, so a buffer still in a queue must not be grown.
IPCMessageBuffer *IPCMsgGrow(IPCMessageBuffer *m, uint32 size, uint32 keep) {
  if (size <= m->capacity) {
    return m;
  }
  IPCMessageBuffer *bigger = IPCMsgAlloc(size);
  // Also replaces the free mark that IPCMsgAlloc put into the new header.
  memcpy(&bigger->header, &m->header, sizeof m->header);
  memcpy(IPCMsgPayload(bigger), IPCMsgPayload(m), keep);
  bigger->peer = m->peer;
  bigger->transferred = m->transferred;
  IPCMsgFree(m);
  return bigger;
}

static void IPCReleaseFreeLists(IPCState *s) {
  if (s->freeLists == NULL) {
    return;
  }
  // Walks by reference, so each head ends up NULL. This matters for lists supplied by the caller:
  // their buffers are freed here, but the structure stays the caller's and is left empty.
  for (IPCMessageBuffer *&head : s->freeLists->head) {
    while (head != NULL) {
      IPCMessageBuffer *next = head->next;
      free(head);
      head = next;
    }
  }
  if (s->ownFreeLists) {
    free(s->freeLists);
  }
  s->freeLists = NULL;
}

/*
 * Set-up and teardown.
 */

void IPC_InitParams(IPCInitParams *params, IPCFreeLists *freeLists, Bool destinationRequired) {
  // NULL lists make IPC_Init allocate its own.
  params->freeLists = freeLists;
  params->destinationRequired = destinationRequired;
}

// May be called again on existing state: the records and free lists stay, while the settings below
// go back to their defaults.
Bool IPC_Init(const IPCInitParams *params) {
  if (CommonState_Get() == NULL) {
    CommonState_Set(NULL);
  }
  CommonState *cs = CommonState_Get();
  if (cs->slot[COMMONSTATE_IPC_1] == NULL) {
    cs->slot[COMMONSTATE_IPC_1] = Util_SafeCalloc(1, sizeof(IPCState));
  }
  IPCState *s = IPCGetState();
  RUXferTableCreate();
  // Lists chosen by an earlier call are kept, since buffers may already hang in them; the ones in
  // params are then ignored.
  if (s->freeLists == NULL) {
    if (params != NULL && params->freeLists != NULL) {
      s->freeLists = params->freeLists;
      s->ownFreeLists = FALSE;
    } else {
      s->freeLists = static_cast<IPCFreeLists *>(Util_SafeCalloc(1, sizeof(IPCFreeLists)));
      s->ownFreeLists = TRUE;
    }
  }
  s->destinationRequired = params != NULL && params->destinationRequired;
  s->currentAccessLevel = IPC_ACCESS_LEVEL_FULL;
  s->negotiationTimeoutUs = IPC_NEGOTIATION_TIMEOUT_US;
  s->initialized = TRUE;
  return TRUE;
}

// Closes every live connection as a clean goodbye. The records stay in the pool until IPC_Free,
// and a second call returns at once because initialized is already FALSE.
void IPC_exit(void) {
  IPCState *s = IPCGetState();
  if (s == NULL || !s->initialized) {
    return;
  }
  Log("IPC_exit: disconnecting all threads\n");
  for (int i = 0; i < s->peerCount; i++) {
    IPCThread *p = s->peers[i];
    if (p != NULL && !p->vanished) {
      p->farewell = TRUE;
      // The default callback replaces the peer's own, so no application callback runs during the
      // shutdown. With the farewell mark set it only logs; without the mark it would end the
      // process.
      p->vanish = IPCDefaultVanish;
      p->vanishData = NULL;
      IPC_Disconnect(p);
    }
  }
  s->myThread = NULL;
  s->initialized = FALSE;
  s->roleSetUnion = 0;
}

// Frees every record in use: those in the table, this process's and any that
// was forgotten on the way out.
static void IPCFreeAllRecords(IPCState *s) {
  for (int i = s->peerCount - 1; i >= 0; i--) {
    IPCThread *p = s->peers[i];
    // After a normal IPC_exit the peers have all vanished. This closes those still connected when
    // IPC_exit returned early because the state was not initialized.
    if (p != NULL && !p->vanished) {
      p->farewell = TRUE;
      IPC_Disconnect(p);
    }
  }
  s->peerCount = 0;
  s->myThread = NULL;
  // Goes through the pool, not the table, so a record that was removed from the table but not
  // freed is found too.
  for (IPCThread &r : s->pool) {
    if (r.inUse) {
      IPCThreadFree(&r);
    }
  }
  s->recordCount = 0;
}

// Tears down in the order of dependence: connections, then records, then free lists, then the
// state that holds them.
void IPC_Free(void) {
  IPCState *s = IPCGetState();
  if (s == NULL) {
    return;
  }
  IPC_exit();
  RUXferTableFree();
  IPCFreeAllRecords(s);
  // Must follow the records, because freeing them hands their queued buffers back to these lists.
  IPCReleaseFreeLists(s);
  CommonState_Get()->slot[COMMONSTATE_IPC_1] = NULL;
  free(s);
}

// Throws the state away without telling anyone: no farewell, no vanish callback and no dispose
// callback. It then starts afresh with default parameters, so free lists supplied earlier have to
// be passed in again through IPC_Init if they are wanted.
void IPC_Reset(void) {
  IPCState *s = IPCGetState();
  if (s != NULL) {
    RUXferTableFree();
    for (IPCThread &r : s->pool) {
      if (r.inUse) {
        if (r.transport != NULL && !r.vanished) {
          IPCSocketForget(&r); // off the poll loop; the socket stays open
        }
        IPCThreadFree(&r);
      }
    }
    IPCReleaseFreeLists(s);
    CommonState_Get()->slot[COMMONSTATE_IPC_1] = NULL;
    free(s);
  }
  IPC_Init(NULL);
}

/*
 * Connections.
 */

void IPC_Disconnect(IPCThread *peer) {
  // Ends a connection once; a second call for the same peer asserts. The record itself stays in
  // the table until IPCDisposeVanished finds it idle.
  IPCState *s = IPCGetState();
  IPCThreadCheck(peer);
  ASSERT_BUG(-1, !peer->vanished);
  // Set before the close and the callback, so code reached from either already sees the peer as
  // gone.
  peer->vanished = TRUE;
  s->vanishedCount++;
  if (peer->transport != NULL) {
    peer->transport->ops->close(peer);
  }
  Log("%s IPC closed the connection with thread %s (%p)\n", IPC_GetMyName(), IPCName(peer),
      static_cast<void *>(peer));
  // A half-read message and everything still unsent are dropped, and the counters must fall to
  // zero with them.
  IPCFreeQueue(peer->partialRead);
  peer->partialRead = NULL;
  IPCFreeQueue(peer->writeHead);
  peer->writeHead = peer->writeTail = NULL;
  peer->queuedPackets = 0;
  peer->queuedBytes = 0;
  ASSERT_BUG(-1, peer->vanish != NULL);
  // Kept last because the callback may free the record, or not return at all. Its third argument
  // is TRUE when no farewell came before.
  peer->vanish(peer, peer->vanishData, !peer->farewell);
}

void IPC_DisconnectFarewell(IPCThread *peer) {
  IPCThreadCheck(peer);
  peer->farewell = TRUE;
  IPC_Disconnect(peer);
}

// A clean exit is only logged. An unexpected one is taken as fatal: the other connections are
// closed, the state is emptied and the process leaves through VThread_Exit.
void IPCDefaultVanish(IPCThread *peer, void *, Bool unexpected) {
  IPCState *s = IPCGetState();
  if (!unexpected) {
    Log("%s IPC The \"%s\" thread exited cleanly.\n", IPC_GetMyName(), IPCName(peer));
    return;
  }
  Log("%s IPC Exiting because the \"%s\" thread is unexpectedly gone.\n", IPC_GetMyName(),
      IPCName(peer));
  for (int i = 0; i < s->peerCount; i++) {
    IPCThread *p = s->peers[i];
    // The lost peer is skipped because IPC_Disconnect has closed it already. The others are closed
    // directly through the transport, so their vanish callbacks do not run.
    if (p != NULL && p != peer && !p->vanished && p->transport != NULL) {
      p->transport->ops->close(p);
    }
    s->peers[i] = NULL;
  }
  // Emptied before the exit, so code that runs during it finds no peers to talk to.
  s->peerCount = 0;
  s->myThread = NULL;
  s->initialized = FALSE;
  VThread_Exit(TRUE);
}

// NULL brings back the default and drops the data, so the callback pointer is never NULL, as
// IPC_Disconnect asserts.
void IPC_SetVanishCallback(IPCThread *peer, IPCVanishFn fn, void *data) {
  IPCThreadCheck(peer);
  peer->vanish = fn != NULL ? fn : IPCDefaultVanish;
  peer->vanishData = fn != NULL ? data : NULL;
}

void IPC_GetVanishCallback(IPCThread *peer, IPCVanishFn *fn, void **data) {
  IPCThreadCheck(peer);
  *fn = peer->vanish;
  *data = peer->vanishData;
}

// NULL restores the default. A callback set here takes over the whole job of removing and freeing
// the record; if it does not free it, IPCDisposeVanished logs that the record was not deallocated.
void IPC_SetDisposeCallback(IPCThread *peer, IPCDisposeFn fn, void *data) {
  IPCThreadCheck(peer);
  peer->dispose = fn != NULL ? fn : IPCDefaultDispose;
  peer->disposeData = fn != NULL ? data : NULL;
}

void IPC_GetDisposeCallback(IPCThread *peer, IPCDisposeFn *fn, void **data) {
  IPCThreadCheck(peer);
  *fn = peer->dispose;
  *data = peer->disposeData;
}

// Runs the dispose callback of each vanished peer that has no queued messages and no calls in
// progress. Peers still busy are passed over and looked at again on a later call, so a record is
// not freed under a running dispatch.
void IPCDisposeVanished(void) {
  IPCState *s = IPCGetState();
  if (s == NULL || s->vanishedCount == 0) {
    return;
  }
  for (int i = 0; i < s->peerCount;) {
    IPCThread *p = s->peers[i];
    if (p == NULL || !p->inUse || !p->vanished || p->disposed || p->queuedMessages != 0 ||
        p->callsInProgress != 0) {
      i++;
      continue;
    }
    // Marked before the callback runs, so a nested call cannot dispose of the same record again.
    p->disposed = TRUE;
    s->vanishedCount--;
    // Becomes NULL if the callback frees the record; p itself cannot tell, since its memory stays
    // in the pool.
    IPCThread *ref = p;
    IPCThreadRef_Register(&ref);
    IPCDisposeFn dispose = p->dispose;
    dispose(p, p->disposeData);
    IPCThreadRef_Unregister(&ref);
    if (ref != NULL) {
      Log("%s:%d Thread %s not deallocated canDisp=%p\n", __FILE__, __LINE__, IPCName(ref),
          reinterpret_cast<void *>(dispose));
    }
    // When the callback removed A from A, B, C, slot 0 now holds B, so the index must stay at 0 or
    // B would be skipped.
    if (i < s->peerCount && s->peers[i] == p) {
      i++; // still in its slot; otherwise the later slots moved up
    }
  }
}

void IPC_SetWriteLimits(int32 packets, int32 bytes) {
  IPCState *s = IPCGetState();
  s->maxPackets = packets;
  s->maxBytes = bytes;
}

void IPC_SetCallTimeout(IPCThread *peer, int64 timeoutUs) {
  IPCThreadCheck(peer);
  peer->callTimeoutUs = timeoutUs;
}

void IPC_SetYieldAfterWrite(IPCThread *peer, Bool yield) {
  IPCThreadCheck(peer);
  peer->yieldAfterWrite = yield;
}

// Suspensions are counted, so each TRUE needs its own FALSE: two suspends and one resume leave the
// count at 1.
void IPC_SuspendReading(Bool suspend) {
  IPCState *s = IPCGetState();
  s->readingSuspended += suspend ? 1 : -1;
}

/*
 * Ids.
 */

// The peer's answer to a call with one number in reply; FALSE when the peer
// went away before it answered.
static Bool IPCCallForNumber(IPCThread *peer, int number, int32 *value) {
  // The peer can vanish and be freed while the call waits. The registered copy then turns NULL,
  // whereas the parameter would point at a wiped record.
  IPCThread *ref = peer;
  IPCThreadRef_Register(&ref);
  RUXfer_Send(number, peer, value);
  IPCThreadRef_Unregister(&ref);
  return ref != NULL && !ref->vanished;
}

// Asks the peer which id it knows this process by and takes that id over. The record is tested
// after the call because it may have gone during it.
void IPC_AssignMyID(IPCThread *peer) {
  IPCState *s = IPCGetState();
  int32 id = 0;
  if (!IPCCallForNumber(peer, RUXFER_MSG_IPC_CallerID, &id) || s->myThread == NULL) {
    return;
  }
  for (int i = 0; i < s->peerCount; i++) {
    if (s->peers[i] != NULL && s->peers[i]->id == (uint32)id) {
      // A clash is only reported and the id is still taken: with a peer already at 3 and an answer
      // of 3, both have 3, and IPC_FindThreadByID returns this process's record.
      Warning("Duplicate ID %d for myThread and thread %s\n", id, IPCName(s->peers[i]));
    }
  }
  s->myThread->id = s->myThread->logicalId = (uint32)id;
}

// Takes over the id the peer has for this process, then the peer's own id. The latter goes to slot
// 0, so the peer must be the first one declared, as it is in IPC_ConnectToRux.
static void IPCAssignThreadIDs(IPCThread *peer) {
  IPCState *s = IPCGetState();
  int32 id = 0;
  if (!IPCCallForNumber(peer, RUXFER_MSG_IPC_CallerID, &id) || s->myThread == NULL) {
    return;
  }
  s->myThread->id = s->myThread->logicalId = (uint32)id;
  if (IPCCallForNumber(peer, RUXFER_MSG_IPC_GetCurrentThreadID, &id) && s->peers[0] != NULL) {
    s->peers[0]->id = s->peers[0]->logicalId = (uint32)id;
  }
}

// Declares this process, then RUX, then the optional second peer, and lastly replaces the local
// ids with those RUX uses. RUX has to come before the second peer because IPCAssignThreadIDs
// writes to slot 0.
void IPC_ConnectToRux(const IPCThreadDesc *selfDesc, const IPCThreadDesc *secondDesc, int fd,
                      int secondFd, IPCThread **peer, IPCThread **secondPeer) {
  IPC_DeclareSelf(selfDesc);
  IPCThreadDesc ruxDesc;
  IPC_InitThreadDesc(&ruxDesc, "RUX", IPC_TYPE_RUX, IPC_ROLE_RUX, 1);
  IPCThread *rux = IPC_DeclareThread(&ruxDesc, IPCTransport_Create(IPC_TRANSPORT_SOCKET, fd, TRUE));
  if (rux == NULL || IPC_PollThread(rux) != 0) {
    NOT_IMPLEMENTED();
  }
  if (peer != NULL) {
    *peer = rux;
  }
  IPCThread *second = NULL;
  if (secondDesc != NULL) {
    second = IPC_DeclareThread(secondDesc,
                               IPCTransport_Create(IPC_TRANSPORT_SOCKET, secondFd, TRUE));
    if (second == NULL) {
      NOT_IMPLEMENTED();
    }
    if (secondPeer != NULL) {
      *secondPeer = second;
    }
    if (IPC_PollThread(second) != 0) {
      NOT_IMPLEMENTED();
    }
  }
  IPCAssignThreadIDs(rux);
  if (second != NULL) {
    // The call goes to RUX, but the second peer can be freed while it waits, so it needs a
    // reference of its own.
    IPCThread *ref = second;
    IPCThreadRef_Register(&ref);
    int32 id = 0;
    // Only the exact name "UI" selects the UI's id; any other name, or none, asks for the MKS one.
    Bool isUI = secondDesc->name != NULL && strcmp(secondDesc->name, "UI") == 0;
    if (IPCCallForNumber(rux, isUI ? RUXFER_MSG_Main_UIThreadID : RUXFER_MSG_Main_MKSThreadID,
                         &id) &&
        ref != NULL) {
      // The local number is replaced by the one RUX gives, so both processes mean the same peer by
      // it.
      ref->id = ref->logicalId = (uint32)id;
    }
    IPCThreadRef_Unregister(&ref);
  }
}

/*
 * Lookups and accessors.
 */

// This process's record, then the peer slots.
template <typename Match>
static IPCThread *IPCFind(Match match) {
  // Stops at the first match. A vanished peer is still found as long as it has not been removed
  // from the table.
  IPCState *s = IPCGetState();
  if (s == NULL) {
    return NULL;
  }
  if (s->myThread != NULL && match(s->myThread)) {
    return s->myThread;
  }
  for (int i = 0; i < s->peerCount; i++) {
    if (s->peers[i] != NULL && match(s->peers[i])) {
      return s->peers[i];
    }
  }
  return NULL;
}

// All the bits asked for must be present: 6 matches a type set of 7 but not one of 2. Zero matches
// the first record there is.
IPCThread *IPC_FindThread(uint32 typeBits) {
  return IPCFind([&](const IPCThread *t) { return (t->typeSet & typeBits) == typeBits; });
}

IPCThread *IPC_FindThreadByID(uint32 id) {
  return IPCFind([&](const IPCThread *t) { return t->id == id; });
}

IPCThread *IPC_FindThreadByName(const char *name) {
  // A NULL name matches nothing.
  return IPCFind([&](const IPCThread *t) { return name != NULL && strcmp(t->name, name) == 0; });
}

// Counts by the rule of IPC_FindThread: all the given bits, this process included.
int IPC_CountThreads(uint32 typeBits) {
  IPCState *s = IPCGetState();
  int n = 0;
  if (s == NULL) {
    return 0;
  }
  if (s->myThread != NULL && (s->myThread->typeSet & typeBits) == typeBits) {
    n++;
  }
  for (int i = 0; i < s->peerCount; i++) {
    if (s->peers[i] != NULL && (s->peers[i]->typeSet & typeBits) == typeBits) {
      n++;
    }
  }
  return n;
}

// One shared bit is enough here, unlike in IPC_CountThreads: 6 counts a record whose role set is
// 2. Zero therefore counts nothing.
int IPC_CountThreadsByRole(uint32 roleBits) {
  IPCState *s = IPCGetState();
  int n = 0;
  if (s == NULL) {
    return 0;
  }
  if (s->myThread != NULL && (s->myThread->roleSet & roleBits) != 0) {
    n++;
  }
  for (int i = 0; i < s->peerCount && s->peers[i] != NULL; i++) {
    if ((s->peers[i]->roleSet & roleBits) != 0) {
      n++;
    }
  }
  return n;
}

// For callers that expect this process to be declared: a missing record is logged with a
// backtrace. The small accessors below use IPCMine, which stays silent.
IPCThread *IPC_GetMyThread(void) {
  IPCState *s = IPCGetState();
  if (s == NULL || s->myThread == NULL) {
    Log("%s:%d no thread\n", __FILE__, __LINE__);
    Util_Backtrace(0);
    return NULL;
  }
  return s->myThread;
}

static IPCThread *IPCMine(void) {
  IPCState *s = IPCGetState();
  return s != NULL ? s->myThread : NULL;
}

// Gives an empty string, not NULL, so the log lines of the teardown can print it after the record
// is gone.
const char *IPC_GetMyName(void) {
  IPCThread *t = IPCMine();
  return t != NULL ? t->name : "";
}

uint32 IPC_GetMyTypeSet(void) {
  IPCThread *t = IPCMine();
  return t != NULL ? t->typeSet : 0;
}

uint32 IPC_GetMyID(void) {
  IPCThread *t = IPCMine();
  return t != NULL ? t->id : 0;
}

uint32 IPC_GetMyRoleSet(void) {
  IPCThread *t = IPCMine();
  return t != NULL ? t->roleSet : 0;
}

// NULL when there is no sender, and also after the sender's record was freed, since IPCThreadFree
// clears it.
IPCThread *IPC_GetCurrentSender(void) {
  IPCState *s = IPCGetState();
  return s != NULL ? s->currentSender : NULL;
}

uint32 IPC_GetCurrentSenderTypeSet(void) {
  IPCThread *t = IPC_GetCurrentSender();
  return t != NULL ? t->typeSet : 0;
}

uint32 IPC_GetCurrentSenderID(void) {
  IPCThread *t = IPC_GetCurrentSender();
  return t != NULL ? t->id : 0;
}

uint32 IPC_GetCurrentAccessLevel(void) {
  IPCState *s = IPCGetState();
  return s != NULL ? s->currentAccessLevel : 0;
}

// The roles of everyone declared since the last IPC_exit, including peers that have left.
uint32 IPC_GetRoleSetUnion(void) {
  IPCState *s = IPCGetState();
  return s != NULL ? s->roleSetUnion : 0;
}

const char *IPC_GetThreadName(IPCThread *peer) {
  IPCThreadCheck(peer);
  return peer->name;
}

uint32 IPC_GetThreadID(IPCThread *peer) {
  IPCThreadCheck(peer);
  return peer->id;
}

int32 IPC_GetThreadPriority(IPCThread *peer) {
  IPCThreadCheck(peer);
  return peer->priority;
}

Bool IPC_IsThreadVanished(IPCThread *peer) {
  IPCThreadCheck(peer);
  return peer->vanished;
}

uint32 IPC_GetThreadAccessLevel(IPCThread *peer) {
  IPCThreadCheck(peer);
  return peer->accessLevel;
}

void IPC_SetThreadAccessLevel(IPCThread *peer, uint32 level) {
  IPCThreadCheck(peer);
  peer->accessLevel = level;
}

// FALSE, with both outputs untouched, while no version is agreed with the peer.
Bool IPC_GetThreadVersion(IPCThread *peer, int *major, int *minor) {
  IPCThreadCheck(peer);
  if (peer->version == NULL) {
    return FALSE;
  }
  *major = peer->version->major;
  *minor = peer->version->minor;
  return TRUE;
}

int32 IPC_GetThreadQueuedPackets(IPCThread *peer) {
  IPCThreadCheck(peer);
  return peer->queuedPackets;
}

int64 IPC_GetThreadQueuedBytes(IPCThread *peer) {
  IPCThreadCheck(peer);
  return peer->queuedBytes;
}

int IPC_GetThreadFd(IPCThread *peer) {
  IPCThreadCheck(peer);
  // This process's own record has no transport and gives -1.
  return peer->transport != NULL ? peer->transport->ops->getFd(peer->transport) : -1;
}

int IPC_GetRuxFd(void) {
  IPCState *s = IPCGetState();
  // Asked in RUX itself there is no connection to RUX; without this test the search below would
  // return this process's own record.
  if (s == NULL || (s->myThread != NULL && s->myThread->typeSet == IPC_TYPE_RUX)) {
    return -1;
  }
  IPCThread *rux = IPC_FindThread(IPC_TYPE_RUX);
  return rux != NULL && rux->transport != NULL ? rux->transport->ops->getFd(rux->transport) : -1;
}

// An index outside the table gives NULL. Removing a peer moves the later ones down, so an index
// should not be kept across a disposal.
IPCThread *IPC_GetThreadByIndex(int index) {
  IPCState *s = IPCGetState();
  return s != NULL && index >= 0 && index < s->peerCount ? s->peers[index] : NULL;
}

int64 IPC_GetVersionNegotiationTimeout(void) {
  IPCState *s = IPCGetState();
  return s != NULL ? s->negotiationTimeoutUs : 0;
}

void IPC_SetVersionNegotiationTimeout(int64 timeoutUs) {
  IPCState *s = IPCGetState();
  s->negotiationTimeoutUs = timeoutUs;
}

int IPC_CompareVersions(int major1, int minor1, int major2, int minor2) {
  return major1 != major2 ? major1 - major2 : minor1 - minor2;
}

/*
 * Protocol versions. Only the current version's tables are whole; of the older
 * ones the numbers that moved or went are known, and every other message keeps
 * its number unless a moved one took it.
 */

namespace {

// Owns the number tables of one version. IPCVersion points into these vectors, so they must not be
// resized once the table has been built.
struct IPCVersionData {
  int major, minor, peerCount;
  std::vector<int32> localToPeer, peerToLocal;
};

struct IPCVersionChange {
  int major, minor;
  int local;
  int32 peer; // -2: the version lacks it
};

const IPCVersionChange ipcVersionChanges[] = {
    {10, 34, 150, 190}, {10, 34, 151, 191}, {10, 34, 160, 260}, //
    {9, 11, 143, -2},   {8, 10, 143, -2},                       //
    {6, 20, 126, -2},   {6, 20, 127, -2},   {6, 20, 136, -2},   {6, 20, 143, -2},
    {6, 20, 160, 250},  {4, 2, 160, 240},   {2, 0, 160, 240},
};

// Gone from both 4.2 and 2.0.
const int ipcGoneBefore6[] = {5, 126, 127, 131, 136, 143, 150, 151};

// Builds the number tables in both directions for each version, newest first. IPCVersion_Current
// and the negotiation depend on that order.
std::vector<IPCVersionData> IPCBuildVersions() {
  const struct {
    int major, minor, peerCount;
  } rows[] = {{11, 6, 551}, {10, 34, 802}, {9, 11, 781}, {8, 10, 760},
              {6, 20, 719}, {4, 2, 676},   {2, 0, 674}};
  const int localCount = 551;
  int rowCount;
  const RUXferRowDef *defs = RUXferTable_Rows(&rowCount);
  std::vector<IPCVersionData> versions;
  for (const auto &r : rows) {
    // A slot left at -1 means that no message is known under that number; -2 means that the
    // message exists here but the version lacks it.
    IPCVersionData v{r.major, r.minor, r.peerCount, std::vector<int32>(localCount, -1),
                     std::vector<int32>(r.peerCount, -1)};
    std::vector<int32> moved(localCount, 0); // what an explicit change says, 0: nothing
    auto change = [&](int local, int32 peer) { moved[local] = peer; };
    if (r.major == 10) {
      // In 10.34 the numbers 130 to 143 lie three higher, so 130 becomes 133 and 143 becomes 146.
      for (int n = 130; n <= 143; n++) {
        change(n, n + 3);
      }
    }
    for (const IPCVersionChange &c : ipcVersionChanges) {
      if (c.major == r.major && c.minor == r.minor) {
        change(c.local, c.peer);
      }
    }
    if (r.major == 4 || r.major == 2) {
      for (int n : ipcGoneBefore6) {
        change(n, -2);
      }
    }
    // Marks the peer numbers claimed by moved messages before any is assigned, because a move can
    // claim a number above or below the message being looked at.
    std::vector<bool> taken(r.peerCount, false);
    for (int n = 0; n < localCount; n++) {
      if (moved[n] > 0) {
        taken[moved[n]] = true;
      }
    }
    for (int i = 0; i < rowCount; i++) {
      int n = defs[i].number;
      if (n >= localCount) {
        continue;
      }
      // An explicit change wins; otherwise the message keeps its number unless that is claimed. In
      // 10.34 the message 141 moves to 144, so an unmoved 144 gets -2.
      int32 peer = moved[n] != 0 ? moved[n] : (taken[n] ? -2 : n);
      v.localToPeer[n] = peer;
      // Messages the version lacks get no entry in the reverse table.
      if (peer > 0 && peer < r.peerCount) {
        v.peerToLocal[peer] = n;
      }
    }
    versions.push_back(std::move(v));
  }
  return versions;
}

} // namespace

// Built on the first call and kept for the life of the process, so peers may hold plain pointers
// to its entries.
const IPCVersion *IPCVersion_Table(int *count) {
  static const std::vector<IPCVersionData> data = IPCBuildVersions();
  // Has to be initialised after data, because its entries point into the vectors stored there.
  static const std::vector<IPCVersion> table = [] {
    std::vector<IPCVersion> t;
    for (const IPCVersionData &v : data) {
      t.push_back({v.major, v.minor, v.localToPeer.data(), (int)v.localToPeer.size(),
                   v.peerToLocal.data(), (int)v.peerToLocal.size()});
    }
    return t;
  }();
  *count = (int)table.size();
  return table.data();
}

const IPCVersion *IPCVersion_Current(void) {
  int count;
  // The first row is the newest version.
  return IPCVersion_Table(&count);
}

// A number outside the table gives -1, so a number received from a peer can be looked up directly.
// A -2 in the table is passed on as it is.
int32 IPCVersion_Map(const int32 *table, int count, int n) {
  return n >= 0 && n < count ? table[n] : -1;
}

void IPCSetThreadVersion(IPCThread *peer, const IPCVersion *version) {
  IPCThreadCheck(peer);
  peer->version = version;
}

/*
 * Version negotiation.
 */

void IPCInitialMessageHandler(const RUXferValues *, RUXferValues *out) {
  // The minor number goes first, in the order in which IPC_CheckInitial passes its outputs.
  out->v[0].i = 1; // minor
  out->v[1].i = 2; // major
  Log("IPC version negotiation version: %s returning %d.%d to %s\n", IPC_GetMyName(), 2, 1,
      IPCName(IPC_GetCurrentSender()));
}

// Asks the peer for the version of the negotiation itself, which comes before that of the
// messages. It accepts 2.0 and 2.1; 2.2 or 1.0 is refused and logged.
Bool IPC_CheckInitial(IPCThread *peer) {
  // Starting at -1 makes the check below fail if no answer was stored.
  int32 minor = -1, major = -1;
  IPCThread *ref = peer;
  IPCThreadRef_Register(&ref);
  RUXfer_Send(RUXFER_MSG_IPC_InitialMessage, peer, &minor, &major);
  IPCThreadRef_Unregister(&ref);
  if (ref == NULL || ref->vanished) {
    Log("IPC_CheckInitial: IPC protocol version negotiation failed because thread "
        "disconnected.\n");
    return FALSE;
  }
  if (major == 2 && (minor == 0 || minor == 1)) {
    return TRUE;
  }
  Log("IPC version negotiation version mismatch: %s: %d.%d, %s: %d.%d\n", IPC_GetMyName(), 2, 1,
      IPCName(ref), major, minor);
  return FALSE;
}

// Answers a proposal made by IPC_VersionNegotiateThread. Only the current version under a known
// capability name is accepted; the reply carries the current version either way, so a refused peer
// learns what is spoken here.
void IPCQueryInterfaceHandler(const RUXferValues *in, RUXferValues *out) {
  const char *name = in->v[0].s;
  int major = in->v[1].i;
  int minor = in->v[2].i;
  Bool accept = FALSE;
  if (major == IPC_CURRENT_VERSION_MAJOR && minor == IPC_CURRENT_VERSION_MINOR && name != NULL) {
    for (const char *c : ipcCapabilities) {
      accept = accept || strcmp(c, name) == 0;
    }
  }
  IPCThread *sender = IPC_GetCurrentSender();
  // A refusal leaves the sender's record as it was.
  if (accept && sender != NULL) {
    free(sender->capabilityName);
    sender->capabilityName = Util_SafeStrdup(name);
    sender->version = IPCVersion_Current();
  }
  out->v[0].i = IPC_CURRENT_VERSION_MAJOR;
  out->v[1].i = IPC_CURRENT_VERSION_MINOR;
  out->v[2].i = 0;
  out->v[3].i = accept ? 1 : 0;
  Log("IPC %s version: %s returning %d.%d to %s that tried %d.%d\n", name != NULL ? name : "(null)",
      IPC_GetMyName(), IPC_CURRENT_VERSION_MAJOR, IPC_CURRENT_VERSION_MINOR, IPCName(sender), major,
      minor);
}

// Proposes the versions from newest to oldest until the peer accepts one: 11.6 first, then 10.34,
// down to 2.0. The outputs are written only when the peer stays connected, and then hold its last
// answer.
Bool IPC_VersionNegotiateThread(IPCThread *peer, const char *capabilityName, int *major,
                                int *minor) {
  int count;
  const IPCVersion *versions = IPCVersion_Table(&count);
  int32 answerMajor = 0, answerMinor = 0, zero = 0;
  int8 accepted = 0;
  IPCThread *ref = peer;
  IPCThreadRef_Register(&ref);
  for (int i = 0; i < count; i++) {
    // Cleared for each round, so the answer to one proposal cannot count for the next.
    accepted = 0;
    RUXfer_Send(RUXFER_MSG_IPC_QueryInterface, ref, capabilityName, versions[i].major,
                versions[i].minor, &answerMajor, &answerMinor, &zero, &accepted);
    // This test comes before any use of the record, which may have been freed during the call. The
    // reference is still unregistered, since the stack must be left as it was found.
    if (ref == NULL || ref->vanished) {
      IPCThreadRef_Unregister(&ref);
      Log("IPC_VersionNegotiateThread: IPC version negotiation failed because thread "
          "disconnected.\n");
      return FALSE;
    }
    if (accepted) {
      IPCThreadRef_Unregister(&ref);
      free(ref->capabilityName);
      ref->capabilityName = Util_SafeStrdup(capabilityName);
      // Points into the static table and is not freed with the record.
      ref->version = &versions[i];
      *major = answerMajor;
      *minor = answerMinor;
      return TRUE;
    }
  }
  IPCThreadRef_Unregister(&ref);
  *major = answerMajor;
  *minor = answerMinor;
  // After a refusal of every version the peer has neither capability nor version, and
  // IPC_GetThreadVersion returns FALSE for it.
  free(ref->capabilityName);
  ref->capabilityName = NULL;
  ref->version = NULL;
  Log("IPC %s version: %s tried %d.%d which %s rejected with %d.%d\n",
      capabilityName != NULL ? capabilityName : "(null)", IPC_GetMyName(),
      IPC_CURRENT_VERSION_MAJOR, IPC_CURRENT_VERSION_MINOR, IPCName(ref), answerMajor, answerMinor);
  return FALSE;
}

// Notes that the sender is about to leave, so the disconnect that follows counts as expected and
// the default vanish callback does not end this process. A repeated goodbye is only warned about.
void IPCFarewellHandler(const RUXferValues *, RUXferValues *) {
  IPCThread *sender = IPC_GetCurrentSender();
  if (sender == NULL) {
    return;
  }
  if (sender->farewell) {
    Warning("Thread %s (%p) has already said goodbye.\n", IPCName(sender),
            static_cast<void *>(sender));
  } else {
    sender->farewell = TRUE;
  }
}
