// The asynchronous I/O manager: the lowest layer of the disk library. Every
// extent file, raw device and descriptor file is opened as an AIOMgrHandle
// through a named back end ("Simple", "Unbuf", "UnbufSAN"), and every call on a
// handle goes to that back end's table of operations. The built-in back ends
// finish each request inside the call that queues it; callers are still written
// for back ends that complete later (callback, asynchronous status, poll).
//
// Tokens, callback data and the back ends' private records are pointer-sized
// (docs/64bit.md rule 1).
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/uio.h>

#include "lib/file/fileIO.h"
#include "lib/misc/basicTypes.h"

// Bits 0-3 the kind, the rest a detail whose place depends on the kind.
typedef uint32 AIOMgrError;

enum {
  AIOMGR_KIND_SUCCESS = 0,     // bits 4-31: a returned value (the ioctl result)
  AIOMGR_KIND_ASYNC = 1,       // the completion arrives through the callback
  AIOMGR_KIND_SYSTEM = 2,      // errno in bits 8-23
  AIOMGR_KIND_FILEIO = 3,      // FileIO result in bits 4-7
  AIOMGR_KIND_INVALID = 4,     // no such back end
  AIOMGR_KIND_SECTORCHECK = 5, // defined, never produced
  AIOMGR_KIND_NBD = 6,         // NBD client code in bits 4-31
  AIOMGR_KIND_ENDOFFILE = 7,   // read beyond the end of the file
};

#define AIOMGR_KIND(err) ((uint32)(err)&0xF)
#define AIOMGR_SUCCEEDED(err) (AIOMGR_KIND(err) == AIOMGR_KIND_SUCCESS)
#define AIOMGR_FAILED(err) (!AIOMGR_SUCCEEDED(err))
#define AIOMGR_ERRNO(err) (((uint32)(err) >> 8) & 0xFFFF)
#define AIOMGR_FILEIO(err) (((uint32)(err) >> 4) & 0xF)
#define AIOMGR_VALUE(err) ((uint32)(err) >> 4)

// The access bit that marks a descriptor whose ioctls once needed raised rights.
// The manager keeps it among the FileIO flags; the ioctl runs with the rights the
// process already has (see AIOMgr_IoctlFull).
#define AIOMGR_ACCESS_PRIVILEGED_IOCTL 0x1000

// Lengths of one queued request stay below this (callers never queue more).
#define AIOMGR_MAX_REQUEST_BYTES 0xFFFFFFFEull

struct AIOMgrHandle;
struct AIOMgrRegistration;

typedef void (*AIOMgrCallback)(void *data, void *token, uint64 bytes, AIOMgrError status);

// One back end: sixteen slots in this order.
struct AIOMgrBackend {
  const char *name;                                      // 0
  void (*sizes)(size_t *globalSize, size_t *handleSize); // 1
  Bool (*init)(AIOMgrRegistration *reg);                 // 2
  void (*exit)(AIOMgrRegistration *reg);                 // 3
  AIOMgrError (*open)(AIOMgrRegistration *reg, AIOMgrHandle *handle, const char *path,
                      uint32 access, int action); // 4
  void (*close)(AIOMgrHandle *handle);            // 5
  AIOMgrError (*queue)(AIOMgrHandle *handle, const struct iovec *entries, int numEntries,
                       Bool write, uint64 offset, uint64 length, void *token,
                       AIOMgrCallback callback, void *data); // 6
  void *reserved;                                            // 7
  AIOMgrError (*ioctl)(AIOMgrHandle *handle, unsigned long request, void *arg, void *token,
                       AIOMgrCallback callback, void *data);    // 8
  Bool (*poll)(AIOMgrHandle *handle, void *a, void *b);         // 9
  AIOMgrError (*getSize)(AIOMgrHandle *handle, uint64 *size);   // 10
  AIOMgrError (*truncate)(AIOMgrHandle *handle, uint64 length); // 11
  AIOMgrError (*sync)(AIOMgrHandle *handle);                    // 12
  Bool (*query)(AIOMgrHandle *handle);                          // 13
  void (*hint)(AIOMgrHandle *handle, Bool flag);                // 14
  void (*broadcast)(AIOMgrRegistration *reg);                   // 15
};

struct AIOMgrRegistration {
  size_t size; // header plus the global private record
  uint32 zero;
  const AIOMgrBackend *backend;
  void *priv; // the global private record, after the header
  size_t handlePrivSize;
  Bool enabled;
  AIOMgrRegistration *next;
};

struct AIOMgrHandle {
  size_t size; // header plus the per-handle private record
  uint32 count;
  // A built-in back end whose reads are one positioned transfer each ("Simple",
  // "Unbuf"): its private record is an AIOMgrFileRecord.
  Bool plainReads;
  const AIOMgrBackend *backend;
  void *priv; // the per-handle private record, after the header
};

// What the built-in back ends count over all their handles (logged at exit).
struct AIOMgrStats {
  uint32 opens;
  uint32 reads;
  uint32 writes;
  uint32 ioctls;
  uint64 bytesRead;
  uint64 bytesWritten;
};

// The built-in back ends' record of one handle.
struct AIOMgrFileRecord {
  FileIODescriptor fd;
  AIOMgrStats *stats;
  Bool transferDone; // Unbuf and UnbufSAN only
};

Bool AIOMgr_Init(void);
void AIOMgr_Exit(void);
void AIOMgr_EnableBackend(Bool enabled, const AIOMgrBackend *backend);

// A NULL name means "Simple"; names compare without case. On failure nothing is
// stored in *handle.
AIOMgrError AIOMgr_Open(AIOMgrHandle **handle, const char *path, uint32 access, int action,
                        const char *backendName);
void AIOMgr_Close(AIOMgrHandle *handle);
// offset and length in bytes; length is the sum of the entries. Without a callback
// the transfer's status is returned; with one, the callback has run once when the
// call returns kind 1. Inline: a transfer's caller reaches the back end directly.
inline AIOMgrError AIOMgr_Queue(AIOMgrHandle *handle, const struct iovec *entries, int numEntries,
                                Bool write, uint64 offset, uint64 length, void *token,
                                AIOMgrCallback callback, void *data) {
  return handle->backend->queue(handle, entries, numEntries, write, offset, length, token, callback,
                                data);
}
// A read into one buffer of length bytes (0 < length <= AIOMGR_MAX_REQUEST_BYTES)
// moved at once on a handle whose reads are plain (see plainReads), counted as
// AIOMgr_Queue counts it: TRUE when it moved whole. Inline, so that the caller's
// frame is the only one of ours the system call returns through. FALSE leaves
// nothing counted: the caller queues the read, which tells what happened.
__attribute__((always_inline)) inline Bool AIOMgr_ReadWhole(AIOMgrHandle *handle, void *buf,
                                                            uint64 length, uint64 offset) {
  if (!handle->plainReads || length == 0 || length > AIOMGR_MAX_REQUEST_BYTES) {
    return FALSE;
  }
  AIOMgrFileRecord *rec = static_cast<AIOMgrFileRecord *>(handle->priv);
  errno = 0; // as the queued transfer leaves it
  if (!FileIO_PreadWhole(&rec->fd, buf, (size_t)length, offset)) {
    return FALSE;
  }
  rec->stats->reads++;
  rec->stats->bytesRead += length;
  return TRUE;
}
AIOMgrError AIOMgr_IoctlFull(AIOMgrHandle *handle, unsigned long request, void *arg, void *token,
                             AIOMgrCallback callback, void *data);
AIOMgrError AIOMgr_Ioctl(AIOMgrHandle *handle, unsigned long request, void *arg);
Bool AIOMgr_Poll(AIOMgrHandle *handle, void *a, void *b);
AIOMgrError AIOMgr_GetSize(AIOMgrHandle *handle, uint64 *size);
AIOMgrError AIOMgr_Truncate(AIOMgrHandle *handle, uint64 length);
AIOMgrError AIOMgr_Sync(AIOMgrHandle *handle);
// Reserves a byte range of the file (FileIO_Allocate) for the built-in back ends;
// kind 2 with EOPNOTSUPP where that cannot be done, and the caller writes zeros.
AIOMgrError AIOMgr_Allocate(AIOMgrHandle *handle, uint64 offset, uint64 length);
void AIOMgr_Hint(AIOMgrHandle *handle, Bool flag);

const char *AIOMgr_Err2MsgString(AIOMgrError err);
const char *AIOMgr_Err2String(AIOMgrError err);
AIOMgrError AIOMgr_MakeError(uint32 kind, uint32 detail);
