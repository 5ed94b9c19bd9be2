// Pipe buffers: the byte buffer of one direction of a VMDB pipe. A write buffer
// turns strings into items ("%x " length, one blank, the bytes) and ends each
// message with a NUL; a read buffer takes the received bytes and gives the items
// back one by one. Either may run its bytes through zlib (deflate on the write
// side, inflate on the read side), with a sync flush at the end of every message
// so that the peer can inflate each message as soon as it has arrived.
//
// A read buffer never holds more than its limit (VMDB_PIPE_MAX_MESSAGE unless set
// otherwise): a peer that sends an endless message, or a compressed one that
// inflates beyond the limit, gets "Pipe: Bad token" instead of our memory. An
// item may declare at most VMDB_PIPE_MAX_ITEM bytes.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/memAlloc.h"
#include "lib/vmdb/vmdbResult.h"

#define VMDB_PIPE_MAX_MESSAGE (64u << 20)
#define VMDB_PIPE_MAX_ITEM (16u << 20)

enum {
  VMDB_PIPEBUF_READ = 0,  // inflates what it is given
  VMDB_PIPEBUF_WRITE = 1, // deflates what it builds
};

struct VmdbPipeBufZ;

struct VmdbPipeBuf {
  char *data;
  uint32 capacity;
  uint32 writeEnd;     // bytes held; the next byte goes there
  uint32 writtenCount; // input bytes since the last reset (before compression)
  uint32 readPos;      // first unread byte
  VmdbPipeBufZ *z;     // the zlib stream when compressed
  int direction;
  Bool compressed;
  uint32 limit;        // most bytes the buffer may hold
  uint32 peakCapacity; // the largest capacity it had
};

// A new empty buffer (capacity 1024), or NULL when memory or zlib fails.
VmdbPipeBuf *VmdbPipeBuf_Alloc(int direction, Bool compressed);
void VmdbPipeBuf_Free(VmdbPipeBuf *buf); // NULL is fine
// Changes the most bytes the buffer may hold (tests use small ones).
void VmdbPipeBuf_SetLimit(VmdbPipeBuf *buf, uint32 limit);

// One item; NULL is written as the empty item "0 ". 0, VMDB_E_NO_MEMORY or
// VMDB_E_PIPE_WRITE_FAILED.
VmdbResult VmdbPipeBuf_WriteStr(VmdbPipeBuf *buf, const char *str);
VmdbResult VmdbPipeBuf_EndMessage(VmdbPipeBuf *buf);

// The next item of a complete message, into dst (size bytes, NUL added): 0 when
// more items of the message follow or another complete message is buffered, 1
// when this was the last item and no further complete message is here.
// VMDB_E_BUFFER_TOO_SMALL leaves the item unread; a malformed length gives
// VMDB_E_PIPE_READ_FAILED, a length above the item limit VMDB_E_PIPE_BAD_TOKEN.
VmdbResult VmdbPipeBuf_ReadStr(VmdbPipeBuf *buf, char *dst, uint32 size);
// The same into memory of the allocator (*out is NULL for an empty item).
VmdbResult VmdbPipeBuf_AllocReadStr(VmdbPipeBuf *buf, const MemAllocator *allocator, char **out);

// Received bytes: 0 when they completed a message (a NUL among them), 1 when
// more are needed, or a negative code (VMDB_E_PIPE_BAD_TOKEN past the limit).
VmdbResult VmdbPipeBuf_PutRaw(VmdbPipeBuf *buf, const void *bytes, uint32 count);

Bool VmdbPipeBuf_Reset(VmdbPipeBuf *buf, uint32 readPos, uint32 writeEnd);
const char *VmdbPipeBuf_GetReadPtr(const VmdbPipeBuf *buf);
uint32 VmdbPipeBuf_GetReadLen(const VmdbPipeBuf *buf);
void VmdbPipeBuf_Consume(VmdbPipeBuf *buf, uint32 count);
Bool VmdbPipeBuf_IsEmpty(const VmdbPipeBuf *buf);

// The capacity the buffer takes for a need of n bytes.
uint32 VmdbPipeBuf_CapacityFor(uint32 n);
