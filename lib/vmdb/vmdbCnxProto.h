// The connection protocol: the sections that two databases exchange over a pipe
// (VERSION, STATUS, SUBSCRIBE, PUBLISH, SCHEMA, TUPLES, END), written and read
// item by item on a connection's pipe. Writers never end the message: the caller
// flushes once the sections that belong together are written. The reader reads
// exactly one section of a complete message and acts on it.
//
// What a peer sends is outside input. Received paths stay inside the mount or
// subscription they arrive for: a base or record path with "." or ".."
// components, or one that would resolve outside the connection's local subtree,
// fails the section with "Pipe: Bad token", as does any malformed item.
#pragma once

#include "lib/vmdb/vmdbCnxInt.h"

#define VMDB_CNX_VERSION_MAJOR 1
#define VMDB_CNX_VERSION_MINOR 2

// The bit of each section, as readers accept them.
enum {
  VMDB_CNX_SEC_PUBLISH = 1,
  VMDB_CNX_SEC_SUBSCRIBE = 2,
  VMDB_CNX_SEC_SCHEMA = 4,
  VMDB_CNX_SEC_TUPLES = 8,
  VMDB_CNX_SEC_STATUS = 16,
  VMDB_CNX_SEC_END = 32,
  VMDB_CNX_SEC_VERSION = 128,
};

// Masks of accepted sections.
enum {
  VMDB_CNX_MASK_SUB_HANDSHAKE = VMDB_CNX_SEC_VERSION | VMDB_CNX_SEC_STATUS,
  VMDB_CNX_MASK_SUB_MOUNT = VMDB_CNX_SEC_PUBLISH | VMDB_CNX_SEC_SCHEMA | VMDB_CNX_SEC_TUPLES |
                            VMDB_CNX_SEC_STATUS | VMDB_CNX_SEC_END,
  VMDB_CNX_MASK_SUB_UPDATE = VMDB_CNX_SEC_SCHEMA | VMDB_CNX_SEC_TUPLES | VMDB_CNX_SEC_STATUS |
                             VMDB_CNX_SEC_END,
  VMDB_CNX_MASK_SUB_IDLE = VMDB_CNX_MASK_SUB_UPDATE,
  VMDB_CNX_MASK_PUB_IDLE = VMDB_CNX_SEC_VERSION | VMDB_CNX_SEC_SUBSCRIBE | VMDB_CNX_SEC_SCHEMA |
                           VMDB_CNX_SEC_TUPLES | VMDB_CNX_SEC_END,
};

// The id of the watch a publisher registers on each subscribed path (subtree,
// change list, deferrable) on the connection's context.
#define VMDB_CNX_SUBSCRIBED_WATCH ((void *)(UPtr)1)

// ---- Writers: 0 or the pipe's negative code (VMDB_E_PIPE_BROKEN without pipe).

VmdbResult VmdbCnxSendVersion(VmdbCnx *cnx);
VmdbResult VmdbCnxSendStatus(VmdbCnx *cnx, VmdbResult code);
// The remote paths of new mounts, in the order of their local paths.
VmdbResult VmdbCnxSendSubscribe(VmdbCnx *cnx, const char *const *remotePaths, int32 count);
VmdbResult VmdbCnxSendPublish(VmdbCnx *cnx);
// One SCHEMA (TUPLES) section per local path, with every schema node (stored
// tuple the peer may read) below it. A subscriber writes the base as the remote
// path it is mounted from.
VmdbResult VmdbCnxSendSchema(VmdbCnx *cnx, const char *const *paths, int32 count);
VmdbResult VmdbCnxSendTuples(VmdbCnx *cnx, const char *const *paths, int32 count);
// One TUPLES section for a change list below a local base path. A subscriber
// sends it to the remote path of the mount (VMDB_E_BAD_SUBSCRIPTION when the
// base is no longer mounted); unsets of command slots are never sent.
VmdbResult VmdbCnxSendUpdate(VmdbCnx *cnx, const char *basePath, const VmdbChange *changes);
// The END section: first the paths whose local data is to be dropped, then the
// others (local paths; a subscriber writes their remote paths).
VmdbResult VmdbCnxSendEnd(VmdbCnx *cnx, const char *const *dropPaths, int32 dropCount,
                          const char *const *keepPaths, int32 keepCount);

// ---- Reader

// Reads one section whose bit is in mask and acts on it; *section gets its bit.
// A negative result fails the connection. What each section does:
//   VERSION  stores the peer's numbers; a publisher answers VERSION and STATUS
//            (VMDB_E_PIPE_BAD_VERSION, flushed, when the versions differ);
//   STATUS   stores the code in lastStatus; a subscriber completes its oldest
//            asynchronous update with it;
//   SUBSCRIBE (publisher) records and watches the paths and answers SCHEMA,
//            TUPLES and PUBLISH, or STATUS with the reason it refused;
//   SCHEMA   declares the records below the local form of the base;
//   TUPLES   applies the records as a change from the connection; a publisher
//            answers STATUS (VMDB_E_BAD_SUBSCRIPTION for a base it does not
//            publish);
//   END      drops the named subscriptions (publisher) or mounts with their
//            local data (subscriber).
// The caller flushes what the section wrote and rewrites its published mount
// table after SUBSCRIBE and END.
VmdbResult VmdbCnxRecvSection(VmdbCnx *cnx, uint32 mask, uint32 *section);

// Removes local paths from the mount arrays: a publisher drops their watches; a
// subscriber removes their mount-table entries and, withData, their subtrees.
void VmdbCnxRemoveMounts(VmdbCnx *cnx, const char *const *localPaths, int32 count, Bool withData);
