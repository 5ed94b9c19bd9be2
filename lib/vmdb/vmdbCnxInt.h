// The connection record shared by the connection protocol, the connection
// objects and mounts. A connection binds a database to one peer through a pipe
// on a poll object, in the subscriber ("sub") or publisher ("pub") role. The
// record is allocated from the database's allocator; its texts and mount arrays
// come from the same allocator (the copy in the record). Pointer fields serve
// the owning process only (docs/64bit.md rule 1).
#pragma once

#include "lib/vmdb/syncMutex.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbPollPipe.h"

enum {
  VMDB_CNX_SUB = 0,
  VMDB_CNX_PUB = 1,
};

// An asynchronous update sent or waiting to be sent, oldest first.
struct VmdbCnxAsyncUpdate {
  VmdbCnxAsyncUpdate *next;
  char *basePath;           // the local mount path the changes lie under
  VmdbCtxRecord *committer; // kept quiet on completion when it asked for that
  VmdbChange *changes;      // owned, with their texts
};

struct VmdbCnx {
  uint32 id;               // in the process's connection table
  uint32 ownerAttachment;  // attachment number of the handle that created it
  SyncMutex lock1;         // all work on the connection
  SyncMutex lock2;         // hand-off of a cross-process call
  SyncMutex lock3;         // one cross-process call at a time
  char *path;              // its element of "/db/connection/#", e.g. "/db/connection/#1a/"
  MemOffset pendingSchema; // tree header: schema paths declared since the last update
  char *user;
  Bool registered;         // in the database's connection table
  int32 mode;              // VMDB_CNX_SUB or VMDB_CNX_PUB
  VmdbWQItem *wakeItem;
  uint32 callOp;           // the cross-process call in progress (0 none)
  UPtr callArgs[3];
  VmdbResult callResult;
  int32 refCount;          // atomic
  Bool destroyed;
  char *tag;               // the id of its entry followed by "_"
  char *rolePath;          // "type/sub/" or "type/pub/" below path
  VmdbPollPipe *pipe;      // NULL once closed
  VmdbPoll *poll;
  // Mount arrays, index by index. Subscriber: remote paths and the local paths
  // they are mounted at; publisher: only localPaths, the subscribed paths.
  char **remotePaths;
  char **localPaths;
  int32 numPaths;
  VmdbCtx *ctx;
  int32 stuckWrites;
  MemAllocator allocator;
  int32 peerMajor;
  int32 peerMinor;
  VmdbCnxAsyncUpdate *asyncHead;
  VmdbCnxAsyncUpdate *asyncTail;
  Bool updateInFlight;
  Bool dispatching;
  VmdbResult lastStatus;   // the code of the last STATUS read
};
