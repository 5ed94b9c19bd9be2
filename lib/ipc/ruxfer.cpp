// The message layer: the table, sending and calls, the receive queue and the
// dispatch to handlers.
//
// One receive queue holds every peer's requests and replies in the order they
// arrived. A call waits by running wait steps; meanwhile safe calls from any
// peer are handled at once, posts and unsafe calls stay queued. A reply is
// taken only by the call it answers: the same sequence number, from the peer
// that was called. Dispatch state (current sender, access level, logical id,
// the safe call being handled) is saved and restored around each dispatch, so
// dispatches nest.
#include "lib/ipc/ruxfer.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/ipc/ipcInt.h"
#include "lib/ipc/ruxferInt.h"
#include "lib/misc/panic.h"
#include "lib/thread/vthread.h"
#include "lib/user/commonState.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"
#include "lib/user/poll.h"
#include "lib/user/util.h"

// A message numbered 127 goes out and comes in unchanged; 128 is the first to be mapped, by
// RUXferSendV on the way out and by RUXferReceiveMessage or RUXferNextRequest on the way in.
#define RUXFER_UNTRANSLATED_LIMIT 127 // numbers up to this are the same in every version
#define RUXFER_POLL_CLASS 1           // the class of the IPC sockets
#define RUXFER_WAIT_STEP_US 1000000
#define RUXFER_ALLOWED_MAX IPC_MAX_THREADS

// One registered message. The row owns inputFormat and outputFormat, which RUXfer_RegisterMessage
// allocates, but it borrows name and format, so those strings must live as long as the row.
struct RUXferRow {
  const char *name;
  uint32 roleSet;
  uint32 typeSet;
  const char *format;
  char *inputFormat;
  char *outputFormat; // NULL: no output part, so no reply
  RUXferFormat in, out;
  int outputWords;
  // At most one of the four handler pointers is set, because RUXferHandlerRow clears them together
  // before a setter stores its own.
  RUXferVoidHandler voidFn;
  RUXferIntHandler intFn;
  RUXferDoubleHandler doubleFn;
  RUXferInt64Handler int64Fn;
  IPCThread *implicitDest;
  // The generation of implicitDest when it was cached. RUXferDestination compares the two to
  // notice that the thread record now stands for somebody else or has been freed.
  uint32 implicitGeneration;
  RUXferKind kind;
  uint8 destinationRequired;
};

// A call waiting for its reply.
struct RUXferPending {
  // The three values that a reply must agree with. The record lives on the stack of RUXferSendV,
  // which links it before the write and unlinks it before returning.
  uint32 sequence;
  IPCThread *destination;
  uint32 generation;
  RUXferPending *next;
};

struct RUXferTable {
  RUXferRow row[RUXFER_MAX_MESSAGES];
  int safeCall;     // the number of the safe call being handled, 0 when none
  int waitingDepth; // wait steps that hold posts and unsafe calls back
  int forbidWait;
  IPCMessageBuffer *head, *tail;
  Bool allowing; // a RUXfer_WaitAllowing step is in force
  int allowedCount;
  IPCThread *allowed[RUXFER_ALLOWED_MAX];
  Bool everyTurn; // RUXferProcessQueue runs on every turn of the main class
  RUXferPending *pending;
};

// The table hangs off the current CommonState, so this is NULL both without a state and before
// RUXferTableCreate or after RUXfer_Exit.
static RUXferTable *RUXferGetTable(void) {
  CommonState *cs = CommonState_Get();
  return cs != NULL ? static_cast<RUXferTable *>(cs->slot[COMMONSTATE_IPC_2]) : NULL;
}

static const char *RUXferPeerName(const IPCThread *peer) {
  return peer != NULL && peer->name != NULL ? peer->name : "(null)";
}

static const char *RUXferRowName(const RUXferRow *row) {
  return row->name != NULL ? row->name : "(null)";
}

/*
 * The table.
 */

static void RUXferProcessQueueCallback(void *) {
  RUXferProcessQueue();
}

static void RUXferDropQueue(RUXferTable *t) {
  while (t->head != NULL) {
    IPCMessageBuffer *m = t->head;
    t->head = m->next;
    IPCMsgFree(m);
  }
  t->tail = NULL;
}

static void RUXferFreeRows(RUXferTable *t) {
  for (RUXferRow &r : t->row) {
    free(r.inputFormat);
    free(r.outputFormat);
  }
}

// Calling it again is harmless to an existing table. The zeroed allocation is the valid start: an
// empty queue, no waits, and rows whose name is NULL, which counts as not registered.
void RUXferTableCreate(void) {
  CommonState *cs = CommonState_Get();
  if (cs->slot[COMMONSTATE_IPC_2] == NULL) {
    cs->slot[COMMONSTATE_IPC_2] = Util_SafeCalloc(1, sizeof(RUXferTable));
  }
}

void RUXferTableFree(void) {
  RUXfer_Exit();
}

// Undoes RUXfer_Init and does nothing when there is no table. The slot is cleared before the
// memory goes, so RUXferGetTable cannot hand out the freed table.
void RUXfer_Exit(void) {
  RUXferTable *t = RUXferGetTable();
  if (t == NULL) {
    return;
  }
  // A table made by RUXferTableCreate alone has no poll callback. The arguments here have to match
  // those of Poll_Register in RUXfer_Init for the callback to be found.
  if (t->everyTurn) {
    Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_PERIODIC, RUXferProcessQueueCallback, NULL);
  }
  RUXferDropQueue(t);
  RUXferFreeRows(t);
  CommonState_Get()->slot[COMMONSTATE_IPC_2] = NULL;
  free(t);
}

// Starts from nothing even when called twice: RUXfer_Exit drops the old queue, rows and handlers
// first. Messages and handlers therefore have to be registered after this call, and again after a
// repeated one.
void RUXfer_Init(void) {
  if (CommonState_Get() == NULL) {
    CommonState_Set(NULL);
  }
  RUXfer_Exit();
  RUXferTableCreate();
  RUXferTable *t = RUXferGetTable();
  Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC, RUXferProcessQueueCallback, NULL, POLL_MAIN_LOOP,
                0);
  t->everyTurn = TRUE;
}

// Valid numbers run from 1 to RUXFER_MAX_MESSAGES - 1. Number 0 is kept out because safeCall and
// localNumber use it to mean "none".
static RUXferRow *RUXferGetRow(int number) {
  RUXferTable *t = RUXferGetTable();
  ASSERT_BUG(-1, t != NULL && number > 0 && number < RUXFER_MAX_MESSAGES);
  return &t->row[number];
}

// Where the output part of a format starts: its first output pair.
static size_t RUXferOutputStart(const char *format) {
  size_t len = strlen(format);
  // A format is a row of two-character pairs, so the scan moves by two and looks at the first
  // character of a pair. When the third pair is the first to begin with one of the four output
  // marks, the result is 4: characters 0 to 3 are the input part, the rest is the output part.
  // Without an output mark the result is the whole length.
  for (size_t i = 0; i + 1 < len; i += 2) {
    if (strchr("<&|$", format[i]) != NULL) {
      return i;
    }
  }
  return len;
}

// May be called again for the same number: the old format copies are freed and the cached implicit
// destination is forgotten. Handlers already set are left in place. A NULL format gives a message
// with no inputs and no outputs, hence no reply.
void RUXfer_RegisterMessage(int number, const char *name, RUXferKind kind, uint32 roleSet,
                            const char *format, uint32 typeSet, Bool destinationRequired) {
  RUXferRow *row = RUXferGetRow(number);
  free(row->inputFormat);
  free(row->outputFormat);
  row->inputFormat = row->outputFormat = NULL;
  row->name = name;
  row->roleSet = roleSet;
  row->typeSet = typeSet;
  row->format = format;
  row->kind = kind;
  row->destinationRequired = destinationRequired ? 1 : 0;
  row->implicitDest = NULL;
  row->in.count = row->out.count = 0;
  row->in.words = row->out.words = 0;
  row->outputWords = 0;
  if (format == NULL) {
    return;
  }
  size_t split = RUXferOutputStart(format);
  row->inputFormat = Util_SafeStrndup(format, split);
  if (format[split] != '\0') {
    row->outputFormat = Util_SafeStrdup(format + split);
  }
  // The grammar first, then the calling model's limit of argument words.
  if (!RUXferParseFormat(row->inputFormat, FALSE, 1000, &row->in) ||
      !RUXferParseFormat(row->outputFormat, TRUE, 1000, &row->out)) {
    Log("RUXfer: message %d (%s) has a format that cannot be used: \"%s\"\n", number, name, format);
    NOT_REACHED();
  }
  // Inputs and outputs share one argument list, so their words are added up before the limit is
  // applied; either part may pass alone and the sum still fail.
  if (row->in.words + row->out.words > RUXFER_MAX_WORDS) {
    Log("RUXfer: message %d (%s) takes more than %d argument words\n", number, name,
        RUXFER_MAX_WORDS);
    NOT_IMPLEMENTED();
  }
  row->outputWords = row->out.words;
}

const char *RUXfer_MessageName(int number) {
  RUXferTable *t = RUXferGetTable();
  return t != NULL && number > 0 && number < RUXFER_MAX_MESSAGES ? t->row[number].name : NULL;
}

// The type of the last output with storage, which a handler's result fills;
// 0 when there is none.
static char RUXferResultType(const RUXferRow *row) {
  // Walks back from the end past 'v' outputs, which have no storage. For outputs d, s, v the
  // result is 's', so an int handler would be rejected for that message. An array as the last
  // stored output gives 0, as a handler cannot return one.
  for (int k = row->out.count - 1; k >= 0; k--) {
    const RUXferUnit &u = row->out.unit[k];
    if (u.type != 'v') {
      return u.array ? 0 : u.type;
    }
  }
  return 0;
}

// The common part of the setters. The message must have been registered already, since its outputs
// decide which result types fit. The typeSet given here replaces the one from registration, and
// RUXferDestination goes by the new value when it checks or looks up a receiver.
static RUXferRow *RUXferHandlerRow(int number, uint32 typeSet, const char *resultTypes) {
  RUXferRow *row = RUXferGetRow(number);
  ASSERT_BUG(-1, row->name != NULL);
  if (resultTypes != NULL) {
    char type = RUXferResultType(row);
    ASSERT_BUG(-1, type != 0 && strchr(resultTypes, type) != NULL);
  }
  row->voidFn = NULL;
  row->intFn = NULL;
  row->doubleFn = NULL;
  row->int64Fn = NULL;
  row->typeSet = typeSet;
  return row;
}

void RUXfer_SetVoidHandler(int number, uint32 typeSet, RUXferVoidHandler fn) {
  RUXferHandlerRow(number, typeSet, NULL)->voidFn = fn;
}

void RUXfer_SetIntHandler(int number, uint32 typeSet, RUXferIntHandler fn) {
  // Both 'd' and 'a' results travel in the int member of a value, so one handler type serves them.
  // A NULL fn skips the type check, which lets a handler be removed whatever outputs the message
  // has.
  RUXferHandlerRow(number, typeSet, fn != NULL ? "da" : NULL)->intFn = fn;
}

void RUXfer_SetDoubleHandler(int number, uint32 typeSet, RUXferDoubleHandler fn) {
  RUXferHandlerRow(number, typeSet, fn != NULL ? "f" : NULL)->doubleFn = fn;
}

void RUXfer_SetInt64Handler(int number, uint32 typeSet, RUXferInt64Handler fn) {
  RUXferHandlerRow(number, typeSet, fn != NULL ? "l" : NULL)->int64Fn = fn;
}

static Bool RUXferHasHandler(const RUXferRow *row) {
  return row->voidFn != NULL || row->intFn != NULL || row->doubleFn != NULL || row->int64Fn != NULL;
}

/*
 * The queue.
 */

static void RUXferAppend(RUXferTable *t, IPCMessageBuffer *m) {
  // The queue takes over the message. Its peer must be set, for queuedMessages counts what the
  // queue holds for that peer.
  m->next = NULL;
  if (t->tail != NULL) {
    t->tail->next = m;
  } else {
    t->head = m;
  }
  t->tail = m;
  m->peer->queuedMessages++;
}

// prev has to be the direct predecessor of m, or NULL when m is the head. The peer's
// queuedMessages is left alone; RUXferNextRequest, RUXferProcessQueue and RUXferTakeReply lower it
// themselves.
static void RUXferUnlink(RUXferTable *t, IPCMessageBuffer *prev, IPCMessageBuffer *m) {
  if (prev != NULL) {
    prev->next = m->next;
  } else {
    t->head = m->next;
  }
  if (t->tail == m) {
    t->tail = prev;
  }
  m->next = NULL;
}

void RUXferDropMessagesOf(IPCThread *peer) {
  RUXferTable *t = RUXferGetTable();
  if (t == NULL) {
    return;
  }
  IPCMessageBuffer *prev = NULL;
  for (IPCMessageBuffer *m = t->head; m != NULL;) {
    // The successor is read before m can be freed, and prev moves on only past messages that stay,
    // so that it remains the true predecessor when several in a row are dropped.
    IPCMessageBuffer *next = m->next;
    if (m->peer == peer) {
      RUXferUnlink(t, prev, m);
      IPCMsgFree(m);
    } else {
      prev = m;
    }
    m = next;
  }
}

int RUXferQueueLength(void) {
  RUXferTable *t = RUXferGetTable();
  int n = 0;
  for (IPCMessageBuffer *m = t != NULL ? t->head : NULL; m != NULL; m = m->next) {
    n++;
  }
  return n;
}

void RUXferDumpMessage(const char *reason, IPCMessageBuffer *m) {
  const IPCMessageHeader &h = m->header;
  Log("IPC Message(%s) from thread %s: msg %p magic=0x%x length=%d seq=%d type=%d%s pri=%d "
      "ts=0x%llx\n",
      reason, RUXferPeerName(m->peer), static_cast<void *>(m), h.magic, (int)h.length,
      (int)h.sequence, (int)(uint16)h.type, (h.type & IPC_REPLY_BIT) ? " reply" : "",
      (int)(int16)h.priority, (unsigned long long)h.timeStamp);
  // The length comes from the peer and may exceed what was ever stored. Beyond the buffer's
  // capacity only the header is dumped, so the dump does not read past the buffer.
  uint32 read = h.length <= m->capacity ? h.length + IPC_HEADER_SIZE : IPC_HEADER_SIZE;
  IPCDump(m->peer, m, read);
  Util_Backtrace(0);
}

// A message that its sender should not have sent: dropped, and the sender
// disconnected as if it had said goodbye.
static void RUXferRefuse(IPCMessageBuffer *m) {
  // The sender is picked up before the message that names it is freed. The inUse and vanished
  // tests keep a peer that is already gone from being disconnected a second time.
  IPCThread *sender = m->peer;
  IPCMsgFree(m);
  if (sender != NULL && sender->inUse && !sender->vanished) {
    IPC_DisconnectFarewell(sender);
  }
}

/*
 * Dispatch.
 */

// Calls the row's handler; the reply built from its outputs, or NULL.
static IPCMessageBuffer *RUXferCallHandler(const RUXferRow *row, const RUXferValues *in) {
  RUXferValues out;
  // Outputs start as zero, so one that the handler leaves unset is marshalled as 0 or NULL rather
  // than as stack contents.
  memset(&out, 0, sizeof out);
  out.count = row->out.count;
  for (int k = 0; k < out.count; k++) {
    out.v[k].type = row->out.unit[k].type;
    out.v[k].array = row->out.unit[k].array;
  }
  // Finds the output that a returned value fills, the last one with storage. It is the same one
  // RUXferResultType checked when the handler was set, so last is not -1 for the three handler
  // types that return something.
  int last = -1;
  for (int k = out.count - 1; k >= 0 && last < 0; k--) {
    if (out.v[k].type != 'v') {
      last = k;
    }
  }
  if (row->voidFn != NULL) {
    row->voidFn(in, &out);
  } else if (row->intFn != NULL) {
    out.v[last].i = row->intFn(in, &out);
  } else if (row->doubleFn != NULL) {
    out.v[last].f = row->doubleFn(in, &out);
  } else {
    out.v[last].l = row->int64Fn(in, &out);
  }
  if (row->outputFormat == NULL) {
    return NULL;
  }
  // The buffer starts without payload and is passed to RUXferMarshal by address, so reply has to
  // be read anew after the call, also on the failure path that frees it.
  IPCMessageBuffer *reply = IPCMsgAlloc(0);
  uint32 length;
  if (!RUXferMarshal(&row->out, &out, &reply, &length)) {
    Log("RUXfer: the reply to %s does not fit in a message -- not sent.\n", RUXferRowName(row));
    IPCMsgFree(reply);
    return NULL;
  }
  reply->header.length = length;
  return reply;
}

// Checks a translated request, runs its handler and queues the reply. It owns m, which must be off
// the queue by now, and gets rid of it on each path: RUXferRefuse for a rejected request,
// IPCMsgFree at the end otherwise.
static void RUXferDispatch(IPCMessageBuffer *m) {
  IPCState *s = IPCGetState();
  RUXferTable *t = RUXferGetTable();
  IPCThread *sender = m->peer;
  int number = m->localNumber;
  RUXferRow *row = &t->row[number];
  IPCThread *self = s->myThread;

  // One role bit in common is enough. With sender roles 0x10000, a message registered for 0x30000
  // passes and one registered for 0x20000 is refused.
  if ((sender->roleSet & row->roleSet) == 0) {
    Log("(%s) Illegal message from %s: '%s' (threadRoleSet 0x%x msgRoleSet 0x%x)\n",
        IPC_GetMyName(), RUXferPeerName(sender), RUXferRowName(row), sender->roleSet, row->roleSet);
    RUXferRefuse(m);
    return;
  }
  if (!RUXferHasHandler(row)) {
    Log("NOT_REACHED: Message #%d (%s)\n", number, RUXferRowName(row));
    RUXferRefuse(m);
    return;
  }
  uint32 logicalId = self != NULL ? self->logicalId : 0;
  // An unsafe call is taken only from a caller with strictly higher priority: with ours at 3, a
  // caller at 4 passes and one at 3 is refused. The exception is a sender whose id equals our
  // logical id, which is what the id becomes while an unsafe call of that sender is being handled,
  // so it may call back into us.
  if (row->kind == RUXFER_UNSAFE_CALL && logicalId != sender->id) {
    int32 myPriority = self != NULL ? self->priority : -1;
    int32 callerPriority = (int16)m->header.priority;
    if (t->waitingDepth > 0) {
      Log("Attempt to handle unsafe call to %s while not in ground state (logical %d, real %d)\n",
          RUXferRowName(row), (int)logicalId, self != NULL ? (int)self->id : 0);
      RUXferRefuse(m);
      return;
    }
    if (myPriority >= callerPriority) {
      Log("Unsafe call (%s) from lower priority process (my priority %d, caller priority %d)\n",
          RUXferRowName(row), (int)myPriority, (int)callerPriority);
      RUXferRefuse(m);
      return;
    }
  }

  // Everything a nested dispatch may change, kept to be put back.
  int savedSafeCall = t->safeCall;
  uint32 savedAccessLevel = s->currentAccessLevel;
  IPCThread *savedSender = s->currentSender;
  IPCThread *savedSelf = self;
  // The handler may wait, and meanwhile threads can go away. Registered references are looked at
  // again afterwards, and NULL in one of them means that its thread is gone; the plain copies self
  // and sender must not be used after the handler for that reason.
  IPCThreadRef_Register(&savedSender);
  IPCThreadRef_Register(&savedSelf);
  IPCThread *ref = sender;
  IPCThreadRef_Register(&ref);
  s->currentSender = sender;
  // A role under the mask gives full access unless the sender also has IPC_ROLE_UI; in that case,
  // or with no such role, the sender's own accessLevel counts.
  s->currentAccessLevel = ((sender->roleSet & 0x2b0000) && !(sender->roleSet & IPC_ROLE_UI))
                              ? IPC_ACCESS_LEVEL_FULL
                              : sender->accessLevel;
  // For an unsafe call we take on the caller's identity, which the priority test above consults.
  // For a safe call the number is noted instead, and RUXferSendV panics if the handler then tries
  // to send an unsafe call.
  if (row->kind == RUXFER_UNSAFE_CALL && self != NULL) {
    self->logicalId = sender->id;
  } else if (row->kind == RUXFER_SAFE_CALL) {
    t->safeCall = number;
  }

  RUXferDecoded in;
  if (!RUXferUnmarshal(&row->in, IPCMsgPayload(m), m->header.length, &in)) {
    RUXferDumpMessage("Invalid message", m);
    Log("Could not unmarshall message (number %d) -- disconnecting thread %s.\n", number,
        RUXferPeerName(ref));
    if (ref != NULL && !ref->vanished) {
      IPC_DisconnectFarewell(ref);
    }
  } else {
    if (self != NULL) {
      // The handling list is threaded through the same next link as the queue, another reason why
      // m must have been unlinked. Nested dispatches push in front, so m is normally at the head
      // again when its handler returns, and it is popped only if it is.
      m->next = self->handling;
      self->handling = m;
    }
    IPCMessageBuffer *reply = RUXferCallHandler(row, &in.values);
    if (savedSelf != NULL && savedSelf->handling == m) {
      savedSelf->handling = m->next;
    }
    if (reply != NULL && ref != NULL) {
      // The reply repeats the request's sequence, by which the caller finds it, and the request's
      // number as the caller wrote it. No translation is needed on the way back.
      reply->header.magic = m->header.magic;
      reply->header.sequence = m->header.sequence;
      reply->header.priority = m->header.priority;
      reply->header.timeStamp = m->header.timeStamp;
      reply->header.type = (uint16)(m->header.type | IPC_REPLY_BIT);
      reply->peer = ref;
      IPCQueueWrite(reply);
    } else if (reply != NULL) {
      Log("%s:%d thread disconnected during call of %s\n", __FILE__, __LINE__, RUXferRowName(row));
      IPCMsgFree(reply);
    }
  }

  if (savedSelf != NULL) {
    // Put back through savedSelf, since our own thread record may have gone during the handler.
    // The references are unregistered before return because they are locals of this function.
    savedSelf->logicalId = logicalId;
  }
  t->safeCall = savedSafeCall;
  s->currentSender = savedSender;
  s->currentAccessLevel = savedAccessLevel;
  IPCThreadRef_Unregister(&ref);
  IPCThreadRef_Unregister(&savedSelf);
  IPCThreadRef_Unregister(&savedSender);
  // Freed last, because the decoded inputs may point into the payload and the reply header is
  // copied from it.
  IPCMsgFree(m);
}

static Bool RUXferAllowedSender(const RUXferTable *t, const IPCThread *sender) {
  if (!t->allowing) {
    return TRUE;
  }
  for (int i = 0; i < t->allowedCount; i++) {
    if (t->allowed[i] == sender) {
      return TRUE;
    }
  }
  return FALSE;
}

// The first request of the queue that may run now, translated; NULL when none.
static IPCMessageBuffer *RUXferNextRequest(RUXferTable *t, IPCMessageBuffer **prevOut) {
  // In the ground state any kind may run; while something holds the queue, only safe calls may.
  // The comparison below relies on RUXFER_POST being the lowest kind and RUXFER_SAFE_CALL the
  // highest.
  RUXferKind lowest = t->waitingDepth == 0 ? RUXFER_POST : RUXFER_SAFE_CALL;
again:
  IPCMessageBuffer *prev = NULL;
  for (IPCMessageBuffer *m = t->head; m != NULL; prev = m, m = m->next) {
    IPCThread *sender = m->peer;
    // Replies are left for RUXferTakeReply. Requests of a peer without a version stay queued, even
    // those with a number up to 127 that needs no mapping, until its negotiation is done.
    if ((m->header.type & IPC_REPLY_BIT) || sender->version == NULL) {
      continue;
    }
    if (m->localNumber == 0) { // an early message: translate it now
      int raw = m->header.type & IPC_NUMBER_MASK;
      int32 number = IPCVersion_Map(sender->version->peerToLocal, sender->version->peerCount, raw);
      if (number < 1 || number >= RUXFER_MAX_MESSAGES) {
        Log("RUXferProcessQueue: Message type translation failed for message %d (%d).\n", raw,
            number);
        RUXferUnlink(t, prev, m);
        sender->queuedMessages--;
        RUXferRefuse(m);
        // Refusing the message freed it and may have disconnected the sender, which can remove
        // more of the queue. Neither prev nor m can be relied on after that, so the scan starts
        // over from the head.
        goto again;
      }
      m->localNumber = number;
    }
    const RUXferRow *row = &t->row[m->localNumber];
    // A number without a row is refused when it comes up, whatever waits.
    RUXferKind kind = row->name != NULL ? row->kind : RUXFER_SAFE_CALL;
    // Safe calls pass whoever sent them. The list set by RUXfer_WaitAllowing restricts posts and
    // unsafe calls, and those of other peers keep their place in the queue.
    if (kind < lowest || (kind != RUXFER_SAFE_CALL && !RUXferAllowedSender(t, sender))) {
      continue;
    }
    *prevOut = prev;
    return m;
  }
  return NULL;
}

// Runs requests until none may run now. TRUE means that at least one was taken off, even if the
// dispatch refused it; RUXferWaitStep uses this to skip its poll. An empty queue still goes
// through when a vanished peer is waiting to be disposed of.
Bool RUXferProcessQueue(void) {
  RUXferTable *t = RUXferGetTable();
  IPCState *s = IPCGetState();
  if (t == NULL || s == NULL || (t->head == NULL && s->vanishedCount == 0)) {
    return FALSE;
  }
  Bool dispatched = FALSE;
  for (;;) {
    IPCMessageBuffer *prev = NULL;
    IPCMessageBuffer *m = RUXferNextRequest(t, &prev);
    if (m == NULL) {
      break;
    }
    // Unlinked before the dispatch, because a handler that waits scans this same queue and would
    // otherwise run the message again. The next turn searches from the head, as the handler may
    // have changed the queue.
    RUXferUnlink(t, prev, m);
    m->peer->queuedMessages--;
    RUXferDispatch(m);
    dispatched = TRUE;
  }
  IPCDisposeVanished();
  return dispatched;
}

/*
 * Receiving.
 */

static RUXferPending *RUXferFindPending(RUXferTable *t, uint32 sequence, const IPCThread *sender) {
  for (RUXferPending *p = t->pending; p != NULL; p = p->next) {
    // The generation is compared too, because an IPCThread record can be used again: the same
    // pointer with a newer generation is a different peer, and its reply must not satisfy the old
    // call.
    if (p->sequence == sequence && p->destination == sender &&
        p->generation == sender->generation) {
      return p;
    }
  }
  return NULL;
}

// Takes over m in every outcome: refused, dropped, queued or dispatched. The caller must not touch
// it afterwards. Requests are translated to the local number before the range check; a peer that
// fails the magic or range check is disconnected.
void RUXferReceiveMessage(IPCMessageBuffer *m) {
  RUXferTable *t = RUXferGetTable();
  IPCThread *sender = m->peer;
  if (m->header.magic != IPC_MAGIC) {
    RUXferDumpMessage("Bug 5900", m);
    Warning("IPC Magic number does not match -- disconnecting thread %s.\n",
            RUXferPeerName(sender));
    RUXferRefuse(m);
    return;
  }
  Bool reply = (m->header.type & IPC_REPLY_BIT) != 0;
  int raw = m->header.type & IPC_NUMBER_MASK;
  int32 number = raw;
  // A reply carries the number that its request went out with, in the peer's numbering. It is
  // matched by sequence, so it is not mapped. For an early request localNumber stays 0, which
  // tells RUXferNextRequest to translate it later.
  if (!reply && raw > RUXFER_UNTRANSLATED_LIMIT) {
    if (sender->version == NULL) {
      Log("RUXfer_ReceiveMessage (%s): Early message %s%d for thread %s (%d)\n", IPC_GetMyName(),
          "", raw, RUXferPeerName(sender), (int)sender->typeSet);
      RUXferAppend(t, m);
      return;
    }
    number = IPCVersion_Map(sender->version->peerToLocal, sender->version->peerCount, raw);
    if (number < 1) {
      Log("RUXferReceiveMessage: Message type translation failed for message %d (%d).\n", number,
          raw);
    }
  }
  if (number < 1 || number >= RUXFER_MAX_MESSAGES) {
    RUXferDumpMessage("Bug 5205", m);
    Warning("Message number %d is out of the range of valid messages -- disconnecting thread %s.\n",
            raw, RUXferPeerName(sender));
    RUXferRefuse(m);
    return;
  }
  // A lastReceive of 0 is left at 0, so the time is refreshed just for transports where it has
  // already been set.
  if (sender->transport != NULL && sender->transport->lastReceive != 0) {
    sender->transport->lastReceive = Hostinfo_SystemTimerUS();
  }
  if (reply) {
    // RUXferNextRequest skips replies, so one without a waiting call would sit in the queue with
    // nobody to take it. It is dropped here, but the peer stays connected, since a late answer is
    // no offence.
    if (RUXferFindPending(t, m->header.sequence, sender) == NULL) {
      // No call of ours waits for it: a late answer, or one the peer made up.
      Log("RUXferReceiveMessage: Reply %d (seq %d) from thread %s answers no call -- dropped.\n",
          raw, (int)m->header.sequence, RUXferPeerName(sender));
      IPCMsgFree(m);
      return;
    }
    RUXferAppend(t, m);
    return;
  }
  m->localNumber = number;
  const RUXferRow *row = &t->row[number];
  // A safe call runs at once, ahead of posts that arrived earlier and in the middle of a wait. The
  // caller may be blocked until it gets the answer, so holding it back could leave two processes
  // waiting for each other.
  if (row->name != NULL && row->kind == RUXFER_SAFE_CALL) {
    RUXferDispatch(m);
    return;
  }
  RUXferAppend(t, m);
  // With the queue held, the message stays until a later RUXferProcessQueue. Otherwise it runs
  // now, after the runnable messages that came before it.
  if (t->waitingDepth == 0) {
    RUXferProcessQueue();
  }
}

/*
 * Wait steps.
 */

static void RUXferWaitStep(Bool allowPosts, int64 timeoutUs) {
  RUXferTable *t = RUXferGetTable();
  ASSERT_BUG(-1, t != NULL && t->forbidWait <= 0);
  if (!allowPosts) {
    t->waitingDepth++;
  }
  if (!RUXferProcessQueue()) {
    // One poll lasts a second at most: 2,500,000 us left gives a poll of 1,000,000, and the caller
    // comes back for the rest. A negative rest becomes 0.
    if (timeoutUs > RUXFER_WAIT_STEP_US) {
      timeoutUs = RUXFER_WAIT_STEP_US;
    }
    Poll_LoopTimeout(FALSE, NULL, RUXFER_POLL_CLASS, (int)(timeoutUs > 0 ? timeoutUs : 0));
    VThread_ExitIfWatchedDied();
  }
  if (!allowPosts) {
    t->waitingDepth--;
  }
}

void RUXfer_Wait(Bool allowPosts) {
  RUXferWaitStep(allowPosts, RUXFER_WAIT_STEP_US);
}

// Limits whose posts and unsafe calls may run during one wait step. A count of 0 shuts out those
// of every peer, while safe calls go on. The earlier list is saved whole and put back, so a
// handler run by this step may do the same with a list of its own.
void RUXfer_WaitAllowing(Bool allowPosts, int count, IPCThread *const *peers) {
  RUXferTable *t = RUXferGetTable();
  ASSERT_BUG(-1, t != NULL && count >= 0 && count <= RUXFER_ALLOWED_MAX);
  Bool savedAllowing = t->allowing;
  int savedCount = t->allowedCount;
  IPCThread *saved[RUXFER_ALLOWED_MAX];
  memcpy(saved, t->allowed, sizeof saved);
  t->allowing = TRUE;
  t->allowedCount = count;
  for (int i = 0; i < count; i++) {
    t->allowed[i] = peers[i];
  }
  RUXfer_Wait(allowPosts);
  t->allowing = savedAllowing;
  t->allowedCount = savedCount;
  memcpy(t->allowed, saved, sizeof saved);
}

// Counts, so two calls with TRUE need two with FALSE before RUXferWaitStep passes its assertion
// again. Calls that need a reply or a negotiation use that step as well.
void RUXfer_ForbidWait(Bool forbid) {
  RUXferTable *t = RUXferGetTable();
  t->forbidWait += forbid ? 1 : -1;
}

// Shares waitingDepth with the wait steps, so holds and waits add up, and calls must be paired.
// Letting go does not run the queue by itself; the next received post or the poll callback does.
void RUXfer_HoldQueue(Bool hold) {
  RUXferTable *t = RUXferGetTable();
  t->waitingDepth += hold ? 1 : -1;
}

/*
 * Sending.
 */

// Where the outputs of a reply go: one pointer per output, and the count's for
// an array or the length's for a buffer.
struct RUXferOutputPointers {
  void *target[RUXFER_MAX_VALUES];
  int32 *count[RUXFER_MAX_VALUES];
};

// Takes the inputs off the argument list in format order; the arguments must match the format
// exactly, as nothing can check them. An array or a buffer takes a pointer and then an int count,
// '.' takes a format and its fields, and 'v' takes nothing. Pointers are kept, not copied, so the
// caller's data must last until RUXferMarshal has run.
static void RUXferReadInputs(const RUXferFormat *f, va_list *ap, RUXferValues *in) {
  memset(in, 0, sizeof *in);
  in->count = f->count;
  for (int k = 0; k < f->count; k++) {
    const RUXferUnit &u = f->unit[k];
    RUXferValue &v = in->v[k];
    v.type = u.type;
    v.array = u.array;
    if (u.array) {
      switch (u.type) {
      case 'd':
        v.data = va_arg(*ap, const int32 *);
        break;
      case 'a':
        v.data = va_arg(*ap, const uint8 *);
        break;
      case 'l':
        v.data = va_arg(*ap, const int64 *);
        break;
      case 'f':
        v.data = va_arg(*ap, const double *);
        break;
      default:
        v.data = va_arg(*ap, const char *const *);
        break;
      }
      v.count = va_arg(*ap, int);
      continue;
    }
    switch (u.type) {
    case 'd':
    case 'a':
      // An 'a' is one byte, but a char passed through "..." is promoted to int, so it has to be
      // read as one.
      v.i = va_arg(*ap, int);
      break;
    case 'l':
      v.l = va_arg(*ap, int64);
      break;
    case 'f':
      v.f = va_arg(*ap, double);
      break;
    case 's':
      v.s = va_arg(*ap, const char *);
      break;
    case 'b':
      v.data = va_arg(*ap, const void *);
      v.count = va_arg(*ap, int);
      break;
    case '.':
      v.format = va_arg(*ap, const char *);
      v.fields = va_arg(*ap, const RUXferValues *);
      break;
    default: // 'v'
      break;
    }
  }
}

// Continues on the list where RUXferReadInputs stopped, which is why a caller writes its inputs
// first and the output pointers after them. Strings, buffers and arrays take the address of a
// pointer, as the storage is allocated by RUXferStoreOutputs.
static void RUXferReadOutputPointers(const RUXferFormat *f, va_list *ap,
                                     RUXferOutputPointers *out) {
  memset(out, 0, sizeof *out);
  for (int k = 0; k < f->count; k++) {
    const RUXferUnit &u = f->unit[k];
    if (u.array) {
      switch (u.type) {
      case 'd':
        out->target[k] = va_arg(*ap, int32 **);
        break;
      case 'a':
        out->target[k] = va_arg(*ap, uint8 **);
        break;
      case 'l':
        out->target[k] = va_arg(*ap, int64 **);
        break;
      case 'f':
        out->target[k] = va_arg(*ap, double **);
        break;
      default:
        out->target[k] = va_arg(*ap, char ***);
        break;
      }
      out->count[k] = va_arg(*ap, int32 *);
      continue;
    }
    switch (u.type) {
    case 'd':
      out->target[k] = va_arg(*ap, int32 *);
      break;
    case 'a':
      out->target[k] = va_arg(*ap, int8 *);
      break;
    case 'l':
      out->target[k] = va_arg(*ap, int64 *);
      break;
    case 'f':
      out->target[k] = va_arg(*ap, double *);
      break;
    case 's':
      out->target[k] = va_arg(*ap, char **);
      break;
    case 'b':
      out->target[k] = va_arg(*ap, void **);
      out->count[k] = va_arg(*ap, int32 *);
      break;
    default: // 'v'
      break;
    }
  }
}

static void *RUXferCopy(const void *data, size_t size) {
  // An empty array or buffer reaches the caller as NULL with a count of 0, not as an allocation of
  // no bytes.
  if (size == 0) {
    return NULL;
  }
  void *copy = Util_SafeMalloc(size);
  memcpy(copy, data, size);
  return copy;
}

// Stores a decoded reply through the caller's pointers, copying what points
// into the reply.
static void RUXferStoreOutputs(const RUXferFormat *f, const RUXferValues *values,
                               const RUXferOutputPointers *out) {
  for (int k = 0; k < f->count; k++) {
    const RUXferUnit &u = f->unit[k];
    const RUXferValue &v = values->v[k];
    void *target = out->target[k];
    if (u.array) {
      size_t n = (size_t)v.count;
      void *copy = NULL;
      // A string array becomes one allocation for the table and one for each string. Once stored
      // they belong to the caller, who has to free the strings before the table.
      if (u.type == 's' && n > 0) {
        const char *const *strings = static_cast<const char *const *>(v.data);
        char **table = static_cast<char **>(Util_SafeMalloc(n * sizeof(char *)));
        for (size_t i = 0; i < n; i++) {
          table[i] = Util_SafeStrdup(strings[i]);
        }
        copy = table;
      } else if (n > 0) {
        // Bytes are copied with their padding to a multiple of four: 5 bytes take (5 + 3) / 4 * 4
        // = 8. Three 'd' values take 12 bytes, three 'l' or 'f' values 24.
        size_t size = u.type == 'l' || u.type == 'f' ? n * 8
                      : u.type == 'a'                ? (n + 3) / 4 * 4
                                                     : n * 4;
        copy = RUXferCopy(v.data, size);
      }
      // The target is the address of some typed pointer, so the pointer is stored by memcpy
      // instead of through a cast to one type. A NULL target means the caller does not want the
      // array, and the copy is freed again; the count is still stored if asked for.
      if (target != NULL) {
        memcpy(target, &copy, sizeof copy);
      } else if (u.type == 's') {
        for (size_t i = 0; i < n; i++) {
          free(static_cast<char **>(copy)[i]);
        }
        free(copy);
      } else {
        free(copy);
      }
      if (out->count[k] != NULL) {
        *out->count[k] = v.count;
      }
      continue;
    }
    // A buffer is exempt because it has two pointers: the caller may pass NULL for the data and
    // still want the length.
    if (target == NULL && u.type != 'b') {
      continue;
    }
    switch (u.type) {
    case 'd':
      *static_cast<int32 *>(target) = v.i;
      break;
    case 'a':
      *static_cast<int8 *>(target) = (int8)v.i;
      break;
    case 'l':
      *static_cast<int64 *>(target) = v.l;
      break;
    case 'f':
      *static_cast<double *>(target) = v.f;
      break;
    case 's':
      *static_cast<char **>(target) = Util_SafeStrdup(v.s);
      break;
    case 'b':
      if (target != NULL) {
        *static_cast<void **>(target) = RUXferCopy(v.data, (size_t)v.count);
      }
      if (out->count[k] != NULL) {
        *out->count[k] = v.count;
      }
      break;
    default:
      break;
    }
  }
}

// Settles who receives a message. A named destination must share a type bit with the message
// unless the message's typeSet is 0: for typeSet 6, a thread of type 4 passes and one of type 1
// fails. Without a destination, the first thread found for the typeSet is used.
static IPCThread *RUXferDestination(RUXferRow *row, IPCThread *destination) {
  IPCState *s = IPCGetState();
  if (destination != NULL) {
    IPCThreadCheck(destination);
    if (row->typeSet != 0 && (destination->typeSet & row->typeSet) == 0) {
      Log("Thread %s (%d) msg %s (%d)\n", RUXferPeerName(destination), (int)destination->typeSet,
          RUXferRowName(row), (int)row->typeSet);
      ASSERT_BUG(-1, FALSE);
    }
    return destination;
  }
  if (s->destinationRequired) {
    Log("Must specify destination thread for this module '%s'.\n", IPC_GetMyName());
    ASSERT_BUG(-1, FALSE);
  }
  if (row->destinationRequired) {
    Log("Must specify destination thread for message '%s'.\n", RUXferRowName(row));
    Panic("PANIC %s:%d\n", __FILE__, __LINE__);
  }
  ASSERT_BUG(-1, row->typeSet != 0);
  if (row->implicitDest == NULL) {
    IPCThread *found = IPC_FindThread(row->typeSet);
    if (found == NULL) {
      Log("Cannot find a thread of type %d for msg '%s'\n", (int)row->typeSet, RUXferRowName(row));
      ASSERT_BUG(-1, FALSE);
    }
    // The choice is kept for later sends of this message, even if other threads of the type
    // appear. When that thread has been freed the send asserts rather than quietly picking
    // another; registering the message again clears the choice.
    row->implicitDest = found;
    row->implicitGeneration = found->generation;
  } else if (row->implicitDest->generation != row->implicitGeneration) {
    Log("Previous thread which received implicit messages has been freed.\n");
    ASSERT_BUG(-1, FALSE);
  }
  return row->implicitDest;
}

static int64 RUXferLeftUs(VmTimeType start, int64 limitUs) {
  // With a limit of 5,000,000 us and 3,000,000 passed, 2,000,000 are left. Past the limit the
  // result is 0, which the callers take as a time-out.
  int64 left = limitUs - (Hostinfo_SystemTimerUS() - start);
  return left > 0 ? left : 0;
}

// Waits until the destination has a protocol version; FALSE when it went away
// or the negotiation time-out passed (and it was disconnected).
static Bool RUXferAwaitVersion(const RUXferRow *row, IPCThread **ref) {
  // ref points to the sender's registered reference, which is read again on each turn because the
  // thread can go away during a wait step. That is also why NULL and vanished are tested before
  // version.
  IPCState *s = IPCGetState();
  if ((*ref)->version != NULL) {
    return TRUE;
  }
  Log("RUxfer: Waiting for version negotiation...\n");
  VmTimeType start = Hostinfo_SystemTimerUS();
  for (;;) {
    if (*ref == NULL || (*ref)->vanished) {
      return FALSE;
    }
    if ((*ref)->version != NULL) {
      break;
    }
    int64 left = RUXferLeftUs(start, s->negotiationTimeoutUs);
    if (left == 0) {
      Log("IPC: Version negotiation timeout (%s), disconnecting thread %s.\n", RUXferRowName(row),
          RUXferPeerName(*ref));
      IPC_Disconnect(*ref);
      return FALSE;
    }
    // Posts and unsafe calls are held back here, so a send that has to negotiate first runs no
    // handlers but those of safe calls.
    RUXferWaitStep(FALSE, left);
  }
  Log("RUxfer: done.\n");
  return TRUE;
}

// The reply that answers sequence from the destination, unlinked; NULL when
// none has come.
static IPCMessageBuffer *RUXferTakeReply(RUXferTable *t, uint32 sequence, IPCThread *destination) {
  IPCMessageBuffer *prev = NULL;
  for (IPCMessageBuffer *m = t->head; m != NULL; prev = m, m = m->next) {
    if ((m->header.type & IPC_REPLY_BIT) && m->header.sequence == sequence &&
        m->peer == destination) {
      RUXferUnlink(t, prev, m);
      m->peer->queuedMessages--;
      return m;
    }
  }
  return NULL;
}

// Waits for the reply and stores its outputs. If the peer goes away, the time runs out or the
// reply cannot be decoded, it returns with the caller's outputs untouched.
static void RUXferAwaitReply(int number, const RUXferRow *row, uint32 sequence, IPCThread **ref,
                             const RUXferOutputPointers *outputs) {
  RUXferTable *t = RUXferGetTable();
  VmTimeType start = Hostinfo_SystemTimerUS();
  IPCMessageBuffer *reply = NULL;
  for (;;) {
    if (*ref == NULL) {
      return;
    }
    // The queue is searched before the vanished test, so a reply that arrived just before the peer
    // went away is still used.
    reply = RUXferTakeReply(t, sequence, *ref);
    if (reply != NULL) {
      break;
    }
    if ((*ref)->vanished) {
      return;
    }
    int64 step = RUXFER_WAIT_STEP_US;
    // A callTimeoutUs of 0 or less means no limit: the loop then goes on in steps of a second
    // until the reply comes or the peer is gone.
    if ((*ref)->callTimeoutUs > 0) {
      step = RUXferLeftUs(start, (*ref)->callTimeoutUs);
      if (step == 0) {
        Log("IPC: Call timeout, disconnecting thread %s.\n", RUXferPeerName(*ref));
        IPC_Disconnect(*ref);
        return;
      }
    }
    RUXferWaitStep(FALSE, step);
  }
  RUXferDecoded decoded;
  if (RUXferUnmarshal(&row->out, IPCMsgPayload(reply), reply->header.length, &decoded)) {
    RUXferStoreOutputs(&row->out, &decoded.values, outputs);
  } else {
    RUXferDumpMessage("Invalid reply", reply);
    Log("Could not unmarshall message reply (number %d) -- disconnecting thread %s.\n", number,
        RUXferPeerName(*ref));
    if (*ref != NULL && !(*ref)->vanished) {
      IPC_DisconnectFarewell(*ref);
    }
  }
  // Freed after RUXferStoreOutputs has copied what the decoded values point to.
  IPCMsgFree(reply);
}

// The whole path of a send: find the receiver, read the arguments, marshal, negotiate if needed,
// translate the number, write, and wait when the message has outputs. The sequence number is used
// up even if nothing is sent in the end.
static void RUXferSendV(int number, IPCThread *destination, va_list *ap) {
  IPCState *s = IPCGetState();
  RUXferTable *t = RUXferGetTable();
  ASSERT_BUG(-1, s != NULL && s->initialized && t != NULL);
  RUXferRow *row = RUXferGetRow(number);
  ASSERT_BUG(-1, row->name != NULL);
  uint32 sequence = s->sequence++;
  IPCThread *dest = RUXferDestination(row, destination);
  if (dest == s->myThread) {
    NOT_IMPLEMENTED();
  }
  // A safe call can be handled in the middle of somebody's wait, so its handler must not start an
  // unsafe call, which the receiver may have to hold back. Breaking this rule ends in a panic.
  if (row->kind == RUXFER_UNSAFE_CALL && t->safeCall != 0) {
    Panic("RUXFER: Attempt to send message %s while processing safe call %s\n", RUXferRowName(row),
          RUXferRowName(&t->row[t->safeCall]));
  }
  RUXferValues in;
  RUXferOutputPointers outputs;
  RUXferReadInputs(&row->in, ap, &in);
  RUXferReadOutputPointers(&row->out, ap, &outputs);

  IPCThread *ref = dest;
  IPCThreadRef_Register(&ref);
  // Counts the sends under way to this peer. It is lowered at the end through ref, and only if the
  // thread still exists.
  dest->callsInProgress++;
  IPCMessageBuffer *m = IPCMsgAlloc(0);
  uint32 length;
  // Marshalled before the first wait, since handlers that run during the negotiation might change
  // the data that the caller's pointers refer to.
  if (!RUXferMarshal(&row->in, &in, &m, &length)) {
    Log("RUXfer: message %s does not fit in %u bytes\n", RUXferRowName(row), IPC_MAX_PAYLOAD);
    ASSERT_BUG(-1, FALSE);
  }
  int32 wire = number;
  Bool send = TRUE;
  if (number > RUXFER_UNTRANSLATED_LIMIT) {
    send = RUXferAwaitVersion(row, &ref);
    if (send) {
      // A result below 1 means that the peer's version has no such message. The send is then given
      // up with a log line and the connection stays.
      wire = IPCVersion_Map(ref->version->localToPeer, ref->version->localCount, number);
      if (wire < 1) {
        Log("RUxfer: ipc version mismatch %d %d\n", number, wire);
        send = FALSE;
      }
    }
  }
  if (!send) {
    IPCMsgFree(m);
  } else {
    m->header.magic = IPC_MAGIC;
    m->header.length = length;
    m->header.sequence = sequence;
    m->header.type = (uint16)wire;
    // Without a thread of our own the priority is -1, which is stored as 65535 in the unsigned
    // field; RUXferDispatch casts it to int16 and gets -1 back.
    m->header.priority = (uint16)(s->myThread != NULL ? s->myThread->priority : -1);
    m->header.timeStamp = 0;
    m->peer = ref;
    if (row->outputFormat == NULL) {
      IPCQueueWrite(m);
    } else {
      RUXferPending pending = {sequence, ref, ref->generation, t->pending};
      // Linked before the write, so that a reply is recognised by RUXferReceiveMessage however
      // early it comes.
      t->pending = &pending;
      if (IPCQueueWrite(m)) {
        RUXferAwaitReply(number, row, sequence, &ref, &outputs);
      }
      // The table is fetched again because a handler run during the wait may have replaced or
      // removed it. The record is searched for by address, and if the list no longer holds it
      // nothing is unlinked. It must not stay linked, as it is gone when this block ends.
      RUXferTable *now = RUXferGetTable();
      if (now != NULL) {
        RUXferPending **p = &now->pending;
        while (*p != NULL && *p != &pending) {
          p = &(*p)->next;
        }
        if (*p != NULL) {
          *p = pending.next;
        }
      }
    }
  }
  if (ref != NULL) {
    ref->callsInProgress--;
  }
  IPCThreadRef_Unregister(&ref);
}

// Arguments after destination are the inputs in format order, then the output pointers. Nothing is
// returned: when a call fails the outputs keep their former values, so a caller that must tell the
// difference should set them beforehand. The list is passed by address so that both readers
// advance the same one.
void RUXfer_Send(int number, IPCThread *destination, ...) {
  va_list ap;
  va_start(ap, destination);
  RUXferSendV(number, destination, &ap);
  va_end(ap);
}
