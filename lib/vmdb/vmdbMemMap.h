// Shared memory maps: a database kept in a file that several processes map
// whole (shared, read and write), so that they share its tuples, schema,
// contexts and connections. Region layout, host byte order (docs/64bit.md,
// "The region heap and what lives in it"):
//      0  header size, 32-bit: VMDB_MEMMAP_HEADER_SIZE, where the heap starts
//      4  total size of the region in bytes, 32-bit
//      8  signature, 64 bytes: marks a formatted region
//     72  database name, 4096 bytes, NUL-terminated: the directory of the file,
//         in which every named lock and wait queue of the database lives
//   4168  the region lock, a SyncMutex (296 bytes here) named "<name>/memMx.<address>"
//   4464  user count, 32-bit, atomic: processes that have the region mapped
//   4468  offset of the database header from the heap's start, 0 until created
//   4472  the region heap, to the end of the region
//
// Everything lives in a directory of the user's own with mode 0700; the map
// file is made 0600 under a temporary name (O_EXCL, never through a link) and
// appears under its name only once formatted; opening refuses a directory or
// a file that is not the user's own and private to it.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

#define VMDB_MEMMAP_HEADER_SIZE 4472u
#define VMDB_MEMMAP_MIN_SIZE 5484u
#define VMDB_MEMMAP_NAME_OFFSET 72u
#define VMDB_MEMMAP_NAME_SIZE 4096u
#define VMDB_MEMMAP_LOCK_OFFSET 4168u
#define VMDB_MEMMAP_USERS_OFFSET 4464u
#define VMDB_MEMMAP_DB_OFFSET 4468u

// A process's handle on a map.
struct VmdbSimpleMemMap {
  int fd;     // -1 when none
  void *addr; // the mapped region
  char *fileName;
  uint32 size; // of the whole region
};

// Opens the map file fileName (which must name a file in a directory),
// creating and formatting it with size bytes when no process uses it; when
// others have it mapped, attaches with the size they use. 0 and *map, or
// VMDB_E_INVALID_ARG (no file path, size below VMDB_MEMMAP_MIN_SIZE),
// VMDB_E_NOT_FORMATTED (not a map, or one in use whose header is damaged),
// VMDB_E_FAIL with errno set (the system refused, or the directory or file is
// not private to the user). A map nobody uses is made anew even when damaged;
// a damaged region lock in it is left alone rather than destroyed.
VmdbResult Vmdb_AllocSimpleMemMap(const char *fileName, uint32 size, VmdbSimpleMemMap **map);
// Unmaps and frees the handle; the last user clears the header and removes the file.
void Vmdb_FreeSimpleMemMap(VmdbSimpleMemMap *map);
int Vmdb_GetMemMapFd(const VmdbSimpleMemMap *map);
uint32 Vmdb_GetMemMapSize(const VmdbSimpleMemMap *map);

// Sets the zeroed database record db up on the map's heap: 0 when it created
// the database there, 1 when it attached to the one already there, negative
// on failure (VMDB_E_NOT_FORMATTED when the header offset names no allocated
// block of the heap). Release it with Vmdb_FreeDb; the record stays the caller's.
VmdbResult Vmdb_InitDbOnMemMap(VmdbDb *db, VmdbSimpleMemMap *map);
