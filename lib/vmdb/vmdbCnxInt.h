// The connection record shared by the connection protocol, the connection
// objects and mounts. A connection binds a database to one peer through a pipe
// on a poll object, in the subscriber ("sub") or publisher ("pub") role. The
// record is allocated from the database's allocator; its texts and mount arrays
// come from the same allocator (the copy in the record).
//
// Who may touch what (docs/64bit.md rules 1 and 2): the record lives in the
// database memory, so in a shared map every attached process sees it at its
// own address. Pointer fields and the allocator copy serve the owning process
// only. Everything another process needs is a plain value or an offset: the
// ids, the mode and the registered flag, the inline connection path, the user
// text, the locks, the cross-process call words, the reference count and the
// offsets of the wake item and of the context record.
#pragma once

#include "lib/sync/syncMutex.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbPollPipe.h"

enum {
  VMDB_CNX_SUB = 0,
  VMDB_CNX_PUB = 1,
};

// Operations of the cross-process call.
enum {
  VMDB_CNX_OP_SYNC_UPDATE = 1,
  VMDB_CNX_OP_TEARDOWN = 2,
  VMDB_CNX_OP_FLUSH = 3,
  VMDB_CNX_OP_ASYNC_UPDATE = 4,
};

// An asynchronous update sent or waiting to be sent, oldest first.
struct VmdbCnxAsyncUpdate {
  VmdbCnxAsyncUpdate *next;
  char *basePath;           // the local mount path the changes lie under
  VmdbCtxRecord *committer; // kept quiet on completion when it asked for that
  VmdbChange *changes;      // owned, with their texts
};

struct VmdbCnx {
  uint32 id;                // in the owner process's connection table
  uint32 ownerAttachment;   // attachment number of the handle that created it
  SyncMutex lock1;          // all work on the connection
  SyncMutex lock2;          // hand-off of a cross-process call
  SyncMutex lock3;          // one cross-process call at a time
  char path[VMDB_MAX_PATH]; // its element of "/db/connection/#", e.g. "/db/connection/#1a/"
  MemOffset pendingSchema;  // tree header: schema paths declared since the last update
  MemOffset user;           // text, 0 for none
  Bool registered;          // in the database's connection table
  int32 mode;               // VMDB_CNX_SUB or VMDB_CNX_PUB
  VmdbWQItem *wakeItem;
  uint32 callOp;    // the cross-process call in progress (0 none)
  UPtr callArgs[3]; // offsets when the call comes from another attachment
  VmdbResult callResult;
  int32 refCount; // atomic
  Bool destroyed;
  char *tag;          // the id of its entry followed by "_"
  char *rolePath;     // "type/sub/" or "type/pub/" below path
  VmdbPollPipe *pipe; // NULL once closed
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
  VmdbResult lastStatus; // the code of the last STATUS read

  MemOffset wakeItemOffset; // wakeItem, for the other attachments
  MemOffset ctxRecord;      // the record of ctx, for the other attachments
  uint32 callPending;       // 1 from a requester's post until the owner takes the call
  Bool stuckCheck;          // the publisher's stuck-write timer is on the poll object
};

// ---- The connection objects (vmdbCnx.cpp)

// Installs the connection module's table in vmdbCnxHooks (once per process).
void VmdbCnx_InstallHooks(void);
// The commit's hand-over of a change list that lies under a mount served by
// cnx: synchronous (the peer's STATUS is awaited and the list then applied
// here) or asynchronous (queued; in copying mode the list is the connection's
// once 0 is returned). From another attachment of a shared database the work
// is handed to the owner process.
VmdbResult VmdbCnx_Update(VmdbCnx *cnx, VmdbDb *db, const char *basePath, VmdbChange *changes,
                          VmdbCtxRecord *committer, Bool async);
// Closes the connection with a code (the record stays, without pipe).
void VmdbCnxClose(VmdbCnx *cnx, VmdbResult code);
// Runs the pump: reads what arrived, dispatches, sends and re-arms. With lock 1.
VmdbResult VmdbCnxPump(VmdbCnx *cnx);
// Appends to the mount arrays (a subscriber's new mount).
VmdbResult VmdbCnxAddMount(VmdbCnx *cnx, const char *localPath, const char *remotePath);

// ---- Mounts (vmdbMount.cpp)

// Carries out the request "mountState/new" names (the connection's context
// callback, with lock 1).
void VmdbCnxServeMountRequest(VmdbCnx *cnx);
// Rewrites the connection's published mount table from its mount arrays.
void VmdbCnxUpdateMountStateVal(VmdbCnx *cnx);
