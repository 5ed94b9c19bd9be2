// The message channel to a VM's process. Replies are read header first (43
// bytes), then the body a successful reply announces; a body over 1 MiB ends
// the channel, a malformed header is dropped and the next one read. A reply
// finishes an operation only when its cookie names a running operation that
// sent its request on this channel, so a peer can neither finish another VM's
// operations nor make the library follow an address it sent.
#include "apps/lib/quillon/quillonVMMsg.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/connect/cnxUnix.h"
#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/log.h"
#include "lib/user/poll.h"

#define QUILLON_VM_PID_WAIT_S 1
// The waits between connection tries.
#define QUILLON_VM_RETRY_FIRST_MS 10
#define QUILLON_VM_RETRY_MAX_MS 250

struct QuillonVMMsgChannel {
  AsyncSocket *asock;
  QuillonVMMsgOwner owner;
  QuillonMsgReader reader;
  std::vector<uint32> sent; // ids of the operations whose requests went out here
  Bool finishing;           // a matched reply's operation is finishing
  Bool closed;              // the socket is closed; freed once no callback runs
  int busy;                 // callbacks of this channel running now
  uint8 scratch[2];         // data of a VM that is gone, dropped
};

// One queued request: the copy that goes out, and whose it is.
struct QuillonVMMsgSend {
  uint32 opId;
  uint32 length;
  uint8 bytes[1];
};

static void QuillonVMMsgOnReplyData(void *buf, int len, AsyncSocket *asock, void *clientData);
static void QuillonVMMsgOnClosed(int error, AsyncSocket *asock, void *clientData);

/*
 * Locks and lifetime
 */

// The owner's handle record, locked; null when it has none or it is gone.
static QuillonHandleRecord *QuillonVMMsgLockOwner(const QuillonVMMsgChannel *ch) {
  if (ch->owner.vm == 0) {
    return NULL;
  }
  QuillonHandleRecord *rec = QuillonHandle_Lookup(ch->owner.vm, QUILLON_LOOKUP_ANY, NULL);
  if (rec != NULL) {
    QuillonHandle_Lock(rec);
  }
  return rec;
}

static void QuillonVMMsgUnlockOwner(QuillonHandleRecord *rec) {
  if (rec != NULL) {
    QuillonHandle_Unlock(rec);
  }
}

static void QuillonVMMsgFree(QuillonVMMsgChannel *ch) {
  QuillonMsgReader_Destroy(&ch->reader);
  delete ch;
}

// Closes the socket once; pending sends finish through their completion.
static void QuillonVMMsgCloseSocket(QuillonVMMsgChannel *ch) {
  if (ch->closed) {
    return;
  }
  ch->closed = TRUE;
  if (ch->asock != NULL && AsyncSocket_GetState(ch->asock) != AsyncSocketClosed) {
    AsyncSocket_Close(ch->asock);
  }
  ch->asock = NULL;
}

// Leaves a callback: a channel closed meanwhile is freed by the last one out.
static void QuillonVMMsgLeave(QuillonVMMsgChannel *ch) {
  if (--ch->busy == 0 && ch->closed) {
    QuillonVMMsgFree(ch);
  }
}

// The channel ends: the owner is told and forgets it, the socket closes, and
// the operations waiting on it finish.
static void QuillonVMMsgEnd(QuillonVMMsgChannel *ch, Bool lost) {
  QuillonHandleRecord *rec = QuillonVMMsgLockOwner(ch);
  if (ch->owner.onClosed != NULL) {
    ch->owner.onClosed(ch->owner.data, ch, lost);
  }
  QuillonVMMsgCloseSocket(ch);
  QuillonVMMsgUnlockOwner(rec);
  if (lost && ch->owner.vmState != NULL) {
    QuillonAsyncOp_FinishForVM(ch->owner.vmState);
  }
  QuillonAsyncOp_ChannelClosed(ch);
}

/*
 * Setting up
 */

QuillonErrorCode QuillonVMMsg_Attach(int fd, const QuillonVMMsgOwner *owner,
                                     QuillonVMMsgChannel **channel) {
  *channel = NULL;
  if (fd < 0) {
    return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  }
  QuillonVMMsgChannel *ch = new QuillonVMMsgChannel();
  ch->owner = *owner;
  QuillonMsgReader_Init(&ch->reader, TRUE);
  AsyncSocketPollParams params = {0, POLL_CS_MAIN};
  int error = 0;
  uint8 *buf;
  uint32 want;
  QuillonMsgReader_Want(&ch->reader, &buf, &want);
  QuillonAsyncOp_LockPoll();
  ch->asock = AsyncSocket_AttachToFd(fd, &params, &error);
  Bool ok = ch->asock != NULL &&
            AsyncSocket_SetErrorFn(ch->asock, QuillonVMMsgOnClosed, ch) == ASOCKERR_SUCCESS &&
            AsyncSocket_Recv(ch->asock, buf, (int)want, QuillonVMMsgOnReplyData, ch) ==
                ASOCKERR_SUCCESS;
  if (!ok) {
    if (ch->asock != NULL) {
      AsyncSocket_Close(ch->asock);
    } else {
      close(fd);
    }
  } else {
    *channel = ch; // before any callback of the channel can run
  }
  QuillonAsyncOp_UnlockPoll();
  if (!ok) {
    Log("QUILLON: cannot attach the VM channel (error %d)\n", error);
    QuillonVMMsgFree(ch);
    return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  }
  return QUILLON_OK;
}

QuillonErrorCode QuillonVMMsg_Connect(const char *configPath, const QuillonVMMsgOwner *owner,
                                      QuillonVMMsgChannel **channel) {
  *channel = NULL;
  if (configPath == NULL || configPath[0] == '\0') {
    return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  }
  int mine, theirs;
  if (!CnxUnix_SocketPair(&mine, &theirs)) {
    return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  }
  char name[64];
  snprintf(name, sizeof name, "%s-fd", QUILLON_VM_AUTOMATION_SOCKET);
  int sock = CnxUnix_ConnectTrusted(configPath, name, QUILLON_VM_PID_WAIT_S);
  Bool passed = sock >= 0 && CnxUnix_PassFd(sock, theirs, NULL, FALSE, FALSE, NULL) == 0;
  if (sock >= 0) {
    close(sock);
  }
  close(theirs);
  if (!passed) {
    close(mine);
    Log("QUILLON: cannot hand a channel to the VM process of %s\n", configPath);
    return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  }
  return QuillonVMMsg_Attach(mine, owner, channel);
}

QuillonErrorCode QuillonVMMsg_ConnectRetry(const char *configPath, const QuillonVMMsgOwner *owner,
                                           int limitMs, const std::atomic<bool> *stop,
                                           QuillonVMMsgChannel **channel) {
  int64 deadline = WaitUntil_NowMs() + limitMs;
  int delayMs = QUILLON_VM_RETRY_FIRST_MS;
  for (;;) {
    QuillonErrorCode r = QuillonVMMsg_Connect(configPath, owner, channel);
    int leftMs = WaitUntil_RemainingMs(deadline);
    if (r == QUILLON_OK || leftMs <= 0 || (stop != NULL && stop->load())) {
      return r;
    }
    // A process that is starting takes its time: no need to ask it often.
    poll(NULL, 0, std::min(delayMs, leftMs));
    delayMs = std::min(delayMs * 2, QUILLON_VM_RETRY_MAX_MS);
  }
}

void QuillonVMMsg_Close(QuillonVMMsgChannel *channel) {
  if (channel == NULL) {
    return;
  }
  QuillonAsyncOp_LockPoll();
  channel->busy++;
  QuillonVMMsgCloseSocket(channel);
  QuillonAsyncOp_ChannelClosed(channel);
  QuillonVMMsgLeave(channel);
  QuillonAsyncOp_UnlockPoll();
}

/*
 * Sending
 */

void QuillonAsyncOp_OnSendError(void *buf, int len, AsyncSocket *asock, void *clientData) {
  (void)buf;
  QuillonVMMsgSend *s = static_cast<QuillonVMMsgSend *>(clientData);
  if (len != (int)s->length || AsyncSocket_GetError(asock) != 0) {
    QuillonAsyncOp *op = QuillonAsyncOp_FindById(s->opId);
    if (op != NULL) {
      Log("QUILLON: the request of operation %u could not be sent\n", s->opId);
      QuillonAsyncOp_Finish(QUILLON_ERROR_CANNOT_CONNECT_TO_VM, op);
    }
  }
  free(s);
}

QuillonErrorCode QuillonVMMsg_Send(QuillonVMMsgChannel *channel, QuillonAsyncOp *op) {
  if (channel == NULL || op == NULL || op->message == NULL ||
      op->messageLength < QUILLONMSG_REQUEST_LENGTH) {
    return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  }
  QuillonVMMsgSend *s = static_cast<QuillonVMMsgSend *>(
      Util_SafeMalloc(offsetof(QuillonVMMsgSend, bytes) + op->messageLength));
  s->opId = op->id;
  s->length = op->messageLength;
  memcpy(s->bytes, op->message, op->messageLength);
  QuillonAsyncOp_LockPoll();
  int r = ASOCKERR_CLOSED;
  if (!channel->closed) {
    channel->sent.push_back(op->id);
    r = AsyncSocket_Send(channel->asock, s->bytes, (int)s->length, QuillonAsyncOp_OnSendError, s);
    if (r != ASOCKERR_SUCCESS) {
      channel->sent.pop_back();
    }
  }
  QuillonAsyncOp_UnlockPoll();
  if (r != ASOCKERR_SUCCESS) {
    free(s);
    return QUILLON_ERROR_CANNOT_CONNECT_TO_VM;
  }
  return QUILLON_OK;
}

/*
 * Receiving
 */

const uint8 *QuillonVMMsg_Reply(const QuillonVMMsgChannel *channel, uint32 *length) {
  if (channel == NULL || !channel->finishing) {
    *length = 0;
    return NULL;
  }
  return QuillonMsgReader_Message(&channel->reader, length);
}

// The running operation that sent the request with this cookie on this
// channel, taken off the channel's list; null for none.
static QuillonAsyncOp *QuillonVMMsgTakeOp(QuillonVMMsgChannel *ch, uint32 cookie) {
  auto it = std::find(ch->sent.begin(), ch->sent.end(), cookie);
  if (it == ch->sent.end()) {
    return NULL;
  }
  QuillonAsyncOp *op = QuillonAsyncOp_FindById(cookie);
  ch->sent.erase(it);
  return op;
}

// A whole reply: its operation updates the owner and finishes. TRUE when the
// channel was closed as the owner asked.
static Bool QuillonVMMsgDeliver(QuillonVMMsgChannel *ch) {
  const QuillonMsgReply &reply = ch->reader.reply;
  QuillonAsyncOp *op = QuillonVMMsgTakeOp(ch, reply.cookie);
  if (op == NULL) {
    Log("QUILLON: a reply for no waiting operation (cookie %u) dropped\n", reply.cookie);
    return FALSE;
  }
  QuillonHandleRecord *rec = QuillonVMMsgLockOwner(ch);
  Bool close = ch->owner.onReply != NULL && ch->owner.onReply(ch->owner.data, op, &reply);
  QuillonVMMsgUnlockOwner(rec);
  ch->finishing = TRUE;
  QuillonAsyncOp_Finish((QuillonErrorCode)reply.error, op);
  ch->finishing = FALSE;
  if (close && !ch->closed) {
    QuillonVMMsgEnd(ch, FALSE);
  }
  return ch->closed;
}

// Asks for what comes next; FALSE when the socket refuses.
static Bool QuillonVMMsgAskNext(QuillonVMMsgChannel *ch) {
  uint8 *buf;
  uint32 want;
  QuillonMsgReader_Want(&ch->reader, &buf, &want);
  return AsyncSocket_Recv(ch->asock, buf, (int)want, QuillonVMMsgOnReplyData, ch) ==
         ASOCKERR_SUCCESS;
}

static void QuillonVMMsgOnReplyData(void *buf, int len, AsyncSocket *asock, void *clientData) {
  (void)len;
  QuillonVMMsgChannel *ch = static_cast<QuillonVMMsgChannel *>(clientData);
  if (ch->closed) {
    return;
  }
  ch->busy++;
  if (ch->owner.vm != 0 && QuillonHandle_Lookup(ch->owner.vm, QUILLON_LOOKUP_ANY, NULL) == NULL) {
    // The VM is no longer known: what still comes is read and dropped.
    if (buf != ch->scratch) {
      QuillonMsgReader_Next(&ch->reader);
    }
    AsyncSocket_Recv(asock, ch->scratch, sizeof ch->scratch, QuillonVMMsgOnReplyData, ch);
    QuillonVMMsgLeave(ch);
    return;
  }
  Bool ended = FALSE;
  switch (QuillonMsgReader_Got(&ch->reader)) {
  case QUILLONMSG_READ_MORE:
    break;
  case QUILLONMSG_READ_TOO_LONG:
    Log("QUILLON: a reply announces %u bytes, more than %u: the channel is closed\n",
        ch->reader.reply.bodyLength, QUILLONMSG_MAX_BODY);
    QuillonVMMsgEnd(ch, TRUE);
    ended = TRUE;
    break;
  case QUILLONMSG_READ_DROPPED:
    Log("QUILLON: a malformed reply header dropped\n");
    QuillonMsgReader_Next(&ch->reader);
    break;
  case QUILLONMSG_READ_MESSAGE:
    ended = QuillonVMMsgDeliver(ch);
    if (!ended) {
      QuillonMsgReader_Next(&ch->reader);
    }
    break;
  }
  if (!ended && !ch->closed && !QuillonVMMsgAskNext(ch)) {
    QuillonVMMsgEnd(ch, TRUE);
  }
  QuillonVMMsgLeave(ch);
}

static void QuillonVMMsgOnClosed(int error, AsyncSocket *asock, void *clientData) {
  (void)asock;
  QuillonVMMsgChannel *ch = static_cast<QuillonVMMsgChannel *>(clientData);
  if (ch->closed) {
    return;
  }
  Log("QUILLON: the VM channel closed (%d)\n", error);
  ch->busy++;
  QuillonVMMsgEnd(ch, TRUE);
  QuillonVMMsgLeave(ch);
}

void QuillonAsyncOp_ChannelClosed(QuillonVMMsgChannel *channel) {
  while (!channel->sent.empty()) {
    uint32 id = channel->sent.front();
    channel->sent.erase(channel->sent.begin());
    QuillonAsyncOp *op = QuillonAsyncOp_FindById(id);
    if (op == NULL || (op->flags & QUILLON_OP_EXEMPT)) {
      continue;
    }
    // The VM went away as it was asked to.
    QuillonAsyncOp_Finish(op->type == QUILLON_OP_POWER_OFF || op->type == QUILLON_OP_SUSPEND
                              ? QUILLON_OK
                              : QUILLON_VM_NOT_RUNNING,
                          op);
  }
}
