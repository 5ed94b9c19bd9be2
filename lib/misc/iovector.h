// Scatter/gather requests: one sector-addressed disk transfer whose data lies in
// several memory buffers. The disk code builds, splits, clones and copies them;
// the file layer gathers and scatters their buffers when it coalesces transfers.
//
// Entries use the system iovec layout. Records made by IOVector_Alloc, _Split and
// _Clone carry their entries inline and are released with IOVector_Free; a record
// filled by IOVector_InitSingle belongs to its caller and is never freed here.
#pragma once

#include <cstddef>
#include <sys/uio.h>

#include "lib/misc/basicTypes.h"

// The base of an entry that stands for sectors without a data buffer (length 0).
#define IOVECTOR_PLACEHOLDER_BASE ((void *)(uintptr_t)0xF0F0)

struct IOVector {
  Bool read; // TRUE for a read request, FALSE for a write
  uint64 startSector;
  uint64 numSectors;
  uint64 numBytes; // the sum of the entry lengths
  uint32 numEntries;
  struct iovec *entries;
  struct iovec *allocEntries; // a separate entry array owned by this record, or NULL
};

// A new record with room for numEntries inline entries; the other fields are zero.
IOVector *IOVector_Alloc(uint32 numEntries);
// Fills a caller-owned record with one entry over numSectors * sectorSize bytes.
void IOVector_InitSingle(IOVector *v, struct iovec *entry, uint64 startSector, uint64 numSectors,
                         uint32 sectorSize, void *buf, Bool read);
// Copies src into dst. The entries go into the caller's array when they fit,
// else into a new array that dst owns (dst->allocEntries, freed by the caller).
void IOVector_DuplicateInto(const IOVector *src, uint32 capacity, struct iovec *entries,
                            IOVector *dst);
IOVector *IOVector_Clone(const IOVector *v);
void IOVector_Free(IOVector *v); // NULL is fine
// A new vector for the first n sectors; v then describes the rest. A cut entry is
// shortened in the shared entry array, so v and the result share no bytes.
IOVector *IOVector_Split(IOVector *v, uint64 n, uint32 sectorSize);
Bool IOVector_IsZero(const IOVector *v);

// Gather / scatter at most len bytes; they return the bytes moved.
size_t IOVector_CopyToFlat(const struct iovec *entries, uint32 numEntries, void *buf, size_t len);
size_t IOVector_CopyFromFlat(const void *buf, size_t len, const struct iovec *entries,
                             uint32 numEntries);
// Copy len bytes starting at byte offset of the entries; they return the bytes copied.
size_t IOVector_CopyOut(const struct iovec *entries, uint32 numEntries, void *dst, size_t len,
                        size_t offset);
size_t IOVector_CopyIn(const void *src, size_t len, const struct iovec *entries, uint32 numEntries,
                       size_t offset);
// Copies the bytes of the sectors both vectors cover from src to dst; the byte
// position of a vector is its start sector shifted left by sectorShift.
uint64 IOVector_CopyOverlap(const IOVector *src, const IOVector *dst, uint32 sectorShift);
