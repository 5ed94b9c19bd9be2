// Pipe buffers. The buffer grows by the capacity rule (1 KB, powers of two up to
// 64 KB, then 64 KB steps) and shrinks again when a reset leaves little in it.
// With compression the zlib stream lives as long as the buffer: one deflate
// stream for everything written, one inflate stream for everything received.
#include "lib/vmdb/vmdbPipeBuf.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/user/log.h"

struct VmdbPipeBufZ {
  z_stream s;
};

uint32 VmdbPipeBuf_CapacityFor(uint32 n) {
  if (n <= 1024) {
    return 1024;
  }
  if (n < 65536) {
    uint32 cap = 1024;
    while (cap < n) {
      cap *= 2;
    }
    return cap;
  }
  uint64 rounded = ((uint64)n + 65535) / 65536 * 65536;
  return rounded > 0xFFFF0000u ? 0xFFFF0000u : (uint32)rounded;
}

// Sets the capacity the rule gives for n bytes; FALSE when memory fails (the
// buffer keeps its old bytes).
static Bool VmdbPipeBufResize(VmdbPipeBuf *buf, uint32 n) {
  uint32 cap = VmdbPipeBuf_CapacityFor(n);
  if (cap == buf->capacity) {
    return TRUE;
  }
  char *p = (char *)realloc(buf->data, cap);
  if (p == NULL) {
    return FALSE;
  }
  buf->data = p;
  buf->capacity = cap;
  if (cap > buf->peakCapacity) {
    buf->peakCapacity = cap;
  }
  return TRUE;
}

// The code for a buffer that would pass its limit.
static VmdbResult VmdbPipeBufOverLimit(VmdbPipeBuf *buf) {
  if (buf->direction == VMDB_PIPEBUF_READ) {
    Warning("VmdbPipeBuf_PutRaw: a message is longer than %u bytes\n", (unsigned)buf->limit);
    return VMDB_E_PIPE_BAD_TOKEN;
  }
  Warning("VmdbPipeBuf_WriteStr: a message is longer than %u bytes\n", (unsigned)buf->limit);
  return VMDB_E_PIPE_WRITE_FAILED;
}

static VmdbResult VmdbPipeBufGrow(VmdbPipeBuf *buf, uint64 need) {
  if (need > buf->limit) {
    return VmdbPipeBufOverLimit(buf);
  }
  if (need <= buf->capacity) {
    return VMDB_S_OK;
  }
  return VmdbPipeBufResize(buf, (uint32)need) ? VMDB_S_OK : VMDB_E_NO_MEMORY;
}

VmdbPipeBuf *VmdbPipeBuf_Alloc(int direction, Bool compressed) {
  VmdbPipeBuf *buf = (VmdbPipeBuf *)calloc(1, sizeof *buf);
  if (buf == NULL) {
    return NULL;
  }
  buf->direction = direction;
  buf->compressed = compressed;
  buf->limit = VMDB_PIPE_MAX_MESSAGE;
  if (!VmdbPipeBufResize(buf, 0)) {
    free(buf);
    return NULL;
  }
  if (compressed) {
    buf->z = (VmdbPipeBufZ *)calloc(1, sizeof *buf->z);
    int r = Z_MEM_ERROR;
    if (buf->z != NULL) {
      r = direction == VMDB_PIPEBUF_WRITE
              ? deflateInit2(&buf->z->s, 1, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY)
              : inflateInit2(&buf->z->s, 11);
    }
    if (r != Z_OK) {
      free(buf->z);
      free(buf->data);
      free(buf);
      return NULL;
    }
  }
  return buf;
}

void VmdbPipeBuf_Free(VmdbPipeBuf *buf) {
  if (buf == NULL) {
    return;
  }
  if (buf->z != NULL) {
    if (buf->direction == VMDB_PIPEBUF_WRITE) {
      deflateEnd(&buf->z->s);
    } else {
      inflateEnd(&buf->z->s);
    }
    free(buf->z);
  }
  free(buf->data);
  free(buf);
}

void VmdbPipeBuf_SetLimit(VmdbPipeBuf *buf, uint32 limit) {
  buf->limit = limit;
}

// The bytes zlib may still write: up to the capacity, never past the limit.
static uint32 VmdbPipeBufRoom(const VmdbPipeBuf *buf) {
  uint32 end = buf->capacity < buf->limit ? buf->capacity : buf->limit;
  return end > buf->writeEnd ? end - buf->writeEnd : 0;
}

// Adds bytes at the write end, through zlib when compressed; endOfMessage asks
// deflate for a sync flush. Compressed, a message may fill the buffer up to the
// limit exactly, as a plain one may.
static VmdbResult VmdbPipeBufAppend(VmdbPipeBuf *buf, const void *bytes, uint32 count,
                                    Bool endOfMessage) {
  if (count == 0) {
    return VMDB_S_OK;
  }
  if (!buf->compressed) {
    VmdbResult r = VmdbPipeBufGrow(buf, (uint64)buf->writeEnd + count);
    if (r < 0) {
      return r;
    }
    memcpy(buf->data + buf->writeEnd, bytes, count);
    buf->writeEnd += count;
    buf->writtenCount += count;
    return VMDB_S_OK;
  }
  z_stream *s = &buf->z->s;
  buf->writtenCount += count;
  s->next_in = (Bytef *)bytes;
  s->avail_in = count;
  s->next_out = (Bytef *)buf->data + buf->writeEnd;
  s->avail_out = VmdbPipeBufRoom(buf);
  for (;;) {
    if (s->avail_out == 0) {
      uint32 more = s->avail_in > 1024 ? s->avail_in : 1024;
      uint64 need = (uint64)buf->writeEnd + more;
      if (need > buf->limit && buf->writeEnd < buf->limit) {
        need = buf->limit;
      }
      VmdbResult r = VmdbPipeBufGrow(buf, need);
      if (r < 0) {
        return r;
      }
      s->next_out = (Bytef *)buf->data + buf->writeEnd;
      s->avail_out = VmdbPipeBufRoom(buf);
      if (s->avail_out == 0) {
        return VmdbPipeBufOverLimit(buf);
      }
    }
    uInt inBefore = s->avail_in;
    uInt outBefore = s->avail_out;
    int r;
    if (buf->direction == VMDB_PIPEBUF_WRITE) {
      r = deflate(s, endOfMessage ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      if (r != Z_OK && !(r == Z_BUF_ERROR && s->avail_in == 0)) {
        Warning("VmdbPipeBuf: deflate failed: %d\n", r);
        return VMDB_E_PIPE_WRITE_FAILED;
      }
    } else {
      r = inflate(s, Z_NO_FLUSH);
      if (r == Z_STREAM_END && s->avail_in != 0) {
        r = Z_DATA_ERROR; // nothing may follow the end of the stream
      }
      if (r != Z_OK && r != Z_STREAM_END && !(r == Z_BUF_ERROR && s->avail_in == 0)) {
        Warning("VmdbPipeBuf: inflate failed: %d\n", r);
        return VMDB_E_PIPE_WRITE_FAILED;
      }
    }
    buf->writeEnd += outBefore - s->avail_out;
    if (s->avail_in == 0 && s->avail_out > 0) {
      return VMDB_S_OK;
    }
    // Inflated up to the limit with every byte taken: what zlib may still
    // hold comes out with the next bytes, and fails there.
    if (buf->direction == VMDB_PIPEBUF_READ && s->avail_in == 0 && buf->writeEnd == buf->limit) {
      return VMDB_S_OK;
    }
    if (s->avail_in == inBefore && s->avail_out == outBefore) {
      Warning("VmdbPipeBuf: zlib made no progress\n");
      return VMDB_E_PIPE_WRITE_FAILED;
    }
  }
}

VmdbResult VmdbPipeBuf_WriteStr(VmdbPipeBuf *buf, const char *str) {
  size_t len = str != NULL ? strlen(str) : 0;
  if (len > buf->limit) {
    return VmdbPipeBufOverLimit(buf);
  }
  // "%x " by hand: this runs for every item of a large transfer.
  char head[16];
  int n = 0;
  uint32 v = (uint32)len;
  do {
    head[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  for (int i = 0; i < n / 2; i++) {
    char t = head[i];
    head[i] = head[n - 1 - i];
    head[n - 1 - i] = t;
  }
  head[n++] = ' ';
  VmdbResult r = VmdbPipeBufAppend(buf, head, (uint32)n, FALSE);
  if (r == VMDB_S_OK) {
    r = VmdbPipeBufAppend(buf, str, (uint32)len, FALSE);
  }
  return r;
}

VmdbResult VmdbPipeBuf_EndMessage(VmdbPipeBuf *buf) {
  static const char nul = '\0';
  return VmdbPipeBufAppend(buf, &nul, 1, TRUE);
}

// Finds the next item: its bytes start at *start and are *len long.
static VmdbResult VmdbPipeBufParseItem(const VmdbPipeBuf *buf, const char *who, uint32 *start,
                                       uint32 *len) {
  const char *p = buf->data + buf->readPos;
  const char *end = buf->data + buf->writeEnd;
  uint32 digits = 0;
  uint64 value = 0;
  while (p + digits < end && isxdigit((unsigned char)p[digits])) {
    if (digits < 9) {
      char c = p[digits];
      value = value * 16 + (uint64)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    digits++;
  }
  if (digits == 0 || p + digits >= end || p[digits] != ' ') {
    Warning("%s: Couldn't parse the string\n", who);
    return VMDB_E_PIPE_READ_FAILED;
  }
  if (digits > 8 || value > VMDB_PIPE_MAX_ITEM) {
    Warning("%s: an item is longer than %u bytes\n", who, (unsigned)VMDB_PIPE_MAX_ITEM);
    return VMDB_E_PIPE_BAD_TOKEN;
  }
  *start = buf->readPos + digits + 1;
  *len = (uint32)value;
  return VMDB_S_OK;
}

// Moves past the item that ends at pos and, at the end of a message, moves the
// rest of the buffer to its start: 0 when the message goes on or another one is
// complete, 1 when none is.
static VmdbResult VmdbPipeBufFinishItem(VmdbPipeBuf *buf, uint32 pos) {
  buf->readPos = pos;
  if (buf->data[pos] != '\0') {
    return VMDB_S_OK;
  }
  uint32 rest = buf->writeEnd - (pos + 1);
  memmove(buf->data, buf->data + pos + 1, rest);
  if (!VmdbPipeBuf_Reset(buf, 0, rest)) {
    buf->readPos = 0; // a failed shrink keeps the larger block
    buf->writeEnd = rest;
  }
  return memchr(buf->data, '\0', rest) != NULL ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult VmdbPipeBuf_ReadStr(VmdbPipeBuf *buf, char *dst, uint32 size) {
  uint32 start;
  uint32 len;
  VmdbResult r = VmdbPipeBufParseItem(buf, "VmdbPipeBuf_ReadStr", &start, &len);
  if (r < 0) {
    return r;
  }
  if (size <= len) {
    return VMDB_E_BUFFER_TOO_SMALL;
  }
  if ((uint64)start + len >= buf->writeEnd) {
    return VMDB_E_PIPE_READ_FAILED;
  }
  size_t copy = strnlen(buf->data + start, len);
  memcpy(dst, buf->data + start, copy);
  dst[copy] = '\0';
  return VmdbPipeBufFinishItem(buf, start + len);
}

VmdbResult VmdbPipeBuf_AllocReadStr(VmdbPipeBuf *buf, const MemAllocator *allocator, char **out) {
  *out = NULL;
  uint32 start;
  uint32 len;
  VmdbResult r = VmdbPipeBufParseItem(buf, "VmdbPipeBuf_AllocReadStr", &start, &len);
  if (r < 0) {
    return r;
  }
  if ((uint64)start + len >= buf->writeEnd) {
    return VMDB_E_PIPE_READ_FAILED;
  }
  if (len > 0) {
    MemAllocator a = *allocator;
    char *s = (char *)a.alloc(&a, (size_t)len + 1);
    if (s == NULL) {
      return VMDB_E_NO_MEMORY;
    }
    size_t copy = strnlen(buf->data + start, len);
    memcpy(s, buf->data + start, copy);
    s[copy] = '\0';
    *out = s;
  }
  return VmdbPipeBufFinishItem(buf, start + len);
}

VmdbResult VmdbPipeBuf_PutRaw(VmdbPipeBuf *buf, const void *bytes, uint32 count) {
  uint32 old = buf->writeEnd;
  VmdbResult r = VmdbPipeBufAppend(buf, bytes, count, FALSE);
  if (r < 0) {
    return r;
  }
  if (memchr(buf->data + old, '\0', buf->writeEnd - old) != NULL) {
    return VMDB_S_OK;
  }
  if (buf->writeEnd == buf->capacity) {
    r = VmdbPipeBufGrow(buf, (uint64)buf->writeEnd + 1);
    if (r < 0) {
      return r;
    }
  }
  return VMDB_S_FALSE;
}

Bool VmdbPipeBuf_Reset(VmdbPipeBuf *buf, uint32 readPos, uint32 writeEnd) {
  if (!VmdbPipeBufResize(buf, writeEnd + 1)) {
    return FALSE;
  }
  buf->readPos = readPos;
  buf->writeEnd = writeEnd;
  if (readPos == writeEnd) {
    buf->writtenCount = 0;
  }
  return TRUE;
}

const char *VmdbPipeBuf_GetReadPtr(const VmdbPipeBuf *buf) {
  return buf->data + buf->readPos;
}

uint32 VmdbPipeBuf_GetReadLen(const VmdbPipeBuf *buf) {
  return buf->writeEnd - buf->readPos;
}

void VmdbPipeBuf_Consume(VmdbPipeBuf *buf, uint32 count) {
  uint32 left = buf->writeEnd - buf->readPos;
  buf->readPos += count < left ? count : left;
}

Bool VmdbPipeBuf_IsEmpty(const VmdbPipeBuf *buf) {
  return buf->writtenCount == 0;
}
