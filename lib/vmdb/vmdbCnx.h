// Connections of a database to peers, and mounts of their trees. A connection
// runs the connection protocol over a stream pipe on a poll object, in the
// subscriber role (the programs of this system) or the publisher role (the peer
// they talk to). Each one has an entry "/db/connection/#<id>/" in the
// database's own tree: its "lastError" tells watchers why it closed, unsetting
// the entry destroys it, and its "mountState" takes mount requests from any
// context, thread or attached process.
//
// All wire work happens on the poll thread of the connection, from callbacks;
// the blocking steps (the opening handshake, a synchronous update, a new
// mount) wait on the pipe with the protocol's time limit of 180 s each.
//
// Connections without a user name act as the empty user "", never as a
// context without a user: a security policy decides what such a peer may do,
// as for any other user it does not know. Only in-process privileged contexts
// pass every check.
#pragma once

#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbPipe.h"
#include "lib/vmdb/vmdbPoll.h"

enum {
  VMDB_CNX_MODE_SUB = 0,
  VMDB_CNX_MODE_PUB = 1,
};

// Creates a connection on pipe (the connection holds its own reference) and
// polls it on poll; cnxPath (254 bytes, may be NULL) gets the path of its
// entry. A subscriber has done the handshake when this returns 0. Negative:
// "Not enough memory" (-7), the handshake's failure (for example -28 for a
// peer of another protocol version), or what the database refused.
VmdbResult VmdbCnx_Create(VmdbDb *db, int32 mode, VmdbPipe *pipe, VmdbPoll *poll, const char *user,
                          char *cnxPath);
VmdbResult VmdbCnx_CreateAnon(VmdbDb *db, int32 mode, VmdbPipe *pipe, VmdbPoll *poll,
                              char *cnxPath);
// Closes and frees the connection of that entry, or every connection when
// cnxPath is NULL. VMDB_E_NOT_FOUND when the path names none. Freeing waits
// until no callback of the connection runs.
VmdbResult VmdbCnx_Destroy(VmdbDb *db, const char *cnxPath);
// Publisher role: waits until everything queued has been sent and handles what
// arrived meanwhile. 1 when the path names no publisher; NULL: every one.
VmdbResult VmdbCnx_Flush(VmdbDb *db, const char *cnxPath);
// 0 with the path of the connection that serves path (a mount lies at or above
// it), or 1 and an empty buffer when the path is this database's own.
VmdbResult VmdbCnx_GetMountCnxPath(VmdbDb *db, const char *path, char *cnxPath);

// Mounts remotePath of the connection's peer at localPath and waits up to
// timeoutMs for the connection to report: 0, the connection's code, -41 when
// the time ran out, -1 for a duplicate or when the current path cannot be kept.
// The context needs a wait function that runs the connection's poll loop when
// both share a thread.
VmdbResult VmdbMnt_Mount(VmdbCtx *ctx, const char *cnxPath, const char *remotePath,
                         const char *localPath, int32 timeoutMs);
// Removes the mount at localPath, or every mount of the connection when NULL;
// doUnset also removes the local copies. Waits up to 10 s.
VmdbResult VmdbMnt_Unmount(VmdbCtx *ctx, const char *cnxPath, const char *localPath, Bool doUnset);
