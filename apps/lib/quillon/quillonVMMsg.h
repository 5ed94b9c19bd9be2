// The message channel to a VM's process: one end of a socket pair handed to
// the process on its "testAutomation-fd" socket, the other kept here as an
// asynchronous socket on which requests go out and replies come in. A reply
// is matched to its operation by the cookie, the operation's id, and only to
// an operation that sent its request on this channel; what the reply says
// finishes it. The channel belongs to its owner (a VM handle), which it tells
// about each matched reply and about its end.
//
// Every call and every callback runs on the poll loop, or takes the poll
// mutex; changes of the channel happen under the owner's handle lock.
#pragma once

#include <atomic>

#include "apps/lib/quillon/quillonError.h"
#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"
#include "lib/quillonMsg/quillonMsg.h"

struct QuillonAsyncOp;
struct QuillonVMMsgChannel;

// The automation socket in the folder the VM's run-directory entry links to.
#define QUILLON_VM_AUTOMATION_SOCKET "testAutomation"

struct QuillonVMMsgOwner {
  QuillonHandle vm; // locked around the channel's changes; 0 for none
  void *vmState;    // its private data (the operations of the VM), or null
  void *data;       // for the hooks
  // A reply matched to op, before op finishes with the reply's error: the
  // owner updates its state from it. TRUE asks to close the channel once op
  // has finished. May be null.
  Bool (*onReply)(void *data, QuillonAsyncOp *op, const QuillonMsgReply *reply);
  // The channel ends: lost (the process closed it, a fault, a reply too long)
  // or closed as onReply asked. The owner forgets the channel, which is freed
  // once the operations waiting on it have finished: when lost, those of the
  // VM (QuillonAsyncOp_FinishForVM), then those that sent a request on it
  // (power off and suspend with 0, others with 3006). Runs under the VM's
  // lock. May be null.
  void (*onClosed)(void *data, QuillonVMMsgChannel *channel, Bool lost);
};

// Connects to the process of the VM whose configuration this is, waits up to
// 1 s for its pid, and hands it one end of a new socket pair, only when the
// peer is who it says and its folder is safe (CnxUnix_ConnectTrusted); the
// other end becomes the channel. 0, or 3008 with *channel null. *channel is
// set under the poll mutex before the channel's first callback can run, so the
// owner passes the place where it keeps its channel.
QuillonErrorCode QuillonVMMsg_Connect(const char *configPath, const QuillonVMMsgOwner *owner,
                                      QuillonVMMsgChannel **channel);
// QuillonVMMsg_Connect until it succeeds, limitMs pass or *stop (may be null)
// is set, waiting between tries 10 ms at first, twice as long each time, at
// most 250 ms, and never past the limit. The last try's result.
QuillonErrorCode QuillonVMMsg_ConnectRetry(const char *configPath, const QuillonVMMsgOwner *owner,
                                           int limitMs, const std::atomic<bool> *stop,
                                           QuillonVMMsgChannel **channel);
// Makes fd (taken over, closed on failure) a channel and starts reading
// replies. 0 or 3008.
QuillonErrorCode QuillonVMMsg_Attach(int fd, const QuillonVMMsgOwner *owner,
                                     QuillonVMMsgChannel **channel);
// Queues op's request (op->message, copied) with op's id as its cookie, as
// QuillonMsg_NewRequest made it. 3008 without a channel or a message, or when
// the send cannot be queued (the caller finishes op with it); a send that
// fails later finishes op with 3008.
QuillonErrorCode QuillonVMMsg_Send(QuillonVMMsgChannel *channel, QuillonAsyncOp *op);
// The reply being finished (header, then body for a reply with error 0): for
// the completion of the operation it matched; null outside it.
const uint8 *QuillonVMMsg_Reply(const QuillonVMMsgChannel *channel, uint32 *length);
// The owner closes the channel (its handle goes): no hook runs; the operations
// still waiting on it finish as for a lost channel. Null is fine.
void QuillonVMMsg_Close(QuillonVMMsgChannel *channel);
// The operations that sent a request on the channel and still wait: power off
// and suspend finish with 0, the others with 3006.
void QuillonAsyncOp_ChannelClosed(QuillonVMMsgChannel *channel);
// The send completion of the channel: a failed send finishes its operation
// with 3008.
struct AsyncSocket;
void QuillonAsyncOp_OnSendError(void *buf, int len, AsyncSocket *asock, void *clientData);
