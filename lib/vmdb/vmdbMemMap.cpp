// Shared memory map files. Two open-file-description locks on the map file
// keep its users in step: every user holds a shared lock on byte 1 for as long
// as it has the region mapped (the kernel drops it when a process dies), and
// opening, closing and creating the database header take an exclusive lock on
// byte 0. So whether anybody else still uses a map is known even after a crash:
// the last user clears and removes it, and a map that nobody holds is cleared
// and made anew by the next one to open it. A new file is formatted under a
// temporary name and linked into place, so no process ever maps a
// half-formatted region; one found unlinked once the lock is held (its last
// user left meanwhile) is opened again.
#include "lib/vmdb/vmdbMemMap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/sync/syncMutex.h"
#include "lib/user/log.h"
#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/vmdbCnxInt.h"

static_assert(VMDB_MEMMAP_LOCK_OFFSET + sizeof(SyncMutex) == VMDB_MEMMAP_USERS_OFFSET,
              "the region lock ends where the user count starts");
static_assert(VMDB_MEMMAP_HEADER_SIZE % REGION_HEAP_ALIGNMENT == 0, "the heap is 8-aligned");

namespace {

const char kSignature[64] = "Qorvex VMDB shared memory region, layout 1";
// Named locks are "<directory>/<name>-<attachment>.<address>": the directory
// leaves them room within the wait queues' path limit.
const size_t kMaxDirLength = SYNCWAITQ_PATH_SIZE - 48;
const int kOpenAttempts = 16;

uint32 *MapWord(void *addr, uint32 offset) {
  return (uint32 *)((uint8 *)addr + offset);
}

SyncMutex *MapLock(void *addr) {
  return (SyncMutex *)((uint8 *)addr + VMDB_MEMMAP_LOCK_OFFSET);
}

Bool MapIsFormatted(void *addr) {
  return memcmp((uint8 *)addr + 8, kSignature, sizeof kSignature) == 0;
}

// The bytes of the region heap in a map of size bytes.
uint32 MapHeapSize(uint32 size) {
  return (size - VMDB_MEMMAP_HEADER_SIZE) & ~(REGION_HEAP_ALIGNMENT - 1);
}

// Whether the region lock of a formatted map is one that MapCreate made: a
// named queue whose path (NUL-terminated within its field) is
// "<database name>/memMx.<address>", free or held. A damaged one is never used
// or destroyed: destroying it would unlink whatever its path names, or close
// this process's descriptors for an anonymous queue.
Bool MapLockIsSound(void *addr) {
  const char *dir = (const char *)addr + VMDB_MEMMAP_NAME_OFFSET;
  if (memchr(dir, '\0', VMDB_MEMMAP_NAME_SIZE) == NULL) {
    return FALSE;
  }
  const SyncMutex *m = MapLock(addr);
  const char *path = m->wq.path;
  std::string prefix = std::string(dir) + "/memMx.";
  uint32 unlocked = __atomic_load_n(&m->unlocked, __ATOMIC_SEQ_CST);
  return __atomic_load_n(&m->wq.initialized, __ATOMIC_SEQ_CST) == 1 && unlocked <= 1 &&
         memchr(path, '\0', sizeof m->wq.path) != NULL &&
         strncmp(path, prefix.c_str(), prefix.size()) == 0;
}

// Whether the region lock and the heap header of a formatted map of size
// bytes hold what MapCreate left there (the database header offset is checked
// where it is used, in Vmdb_InitDbOnMemMap).
Bool MapHeaderIsSound(void *addr, uint32 size) {
  const RegionHeapHeader *heap =
      (const RegionHeapHeader *)((uint8 *)addr + VMDB_MEMMAP_HEADER_SIZE);
  return MapLockIsSound(addr) && heap->size == MapHeapSize(size) &&
         (heap->firstFree == REGION_HEAP_END || heap->firstFree < MapHeapSize(size));
}

VmdbResult MapSystemFailure(void) {
  int err = errno;
  Warning("Vmdb_AllocSimpleMemMap: Couldn't create the memory mapping: %s (%d)\n", ErrnoString(err),
          err);
  errno = err;
  return VMDB_E_FAIL;
}

// The directory must be the user's own and closed to everyone else.
Bool MapCheckDir(const std::string &dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    return FALSE;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    Warning("Vmdb_AllocSimpleMemMap: refusing %s: not a directory of this user with mode 0700\n",
            dir.c_str());
    errno = EACCES;
    return FALSE;
  }
  return TRUE;
}

Bool MapCheckFile(int fd, const char *name) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return FALSE;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    Warning("Vmdb_AllocSimpleMemMap: refusing %s: not a private file of this user\n", name);
    errno = EACCES;
    return FALSE;
  }
  return TRUE;
}

// TRUE while name still names the file open on fd.
Bool MapStillLinked(int fd, const char *name) {
  struct stat open, linked;
  return fstat(fd, &open) == 0 && lstat(name, &linked) == 0 && open.st_dev == linked.st_dev &&
         open.st_ino == linked.st_ino;
}

// A lock on one byte of the file through its open file description.
int MapFileLock(int fd, int cmd, short type, off_t byte) {
  struct flock l;
  memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  int r;
  while ((r = fcntl(fd, cmd, &l)) != 0 && errno == EINTR) {
  }
  if (r == 0 && cmd == F_OFD_GETLK) {
    return l.l_type == F_UNLCK ? 0 : 1;
  }
  return r;
}

void MapLockFile(int fd) {
  if (MapFileLock(fd, F_OFD_SETLKW, F_WRLCK, 0) != 0) {
    NOT_IMPLEMENTED();
  }
}

void MapUnlockFile(int fd) {
  MapFileLock(fd, F_OFD_SETLK, F_UNLCK, 0);
}

// Marks this open file as a user of the region until it is closed.
Bool MapHoldUse(int fd) {
  return MapFileLock(fd, F_OFD_SETLK, F_RDLCK, 1) == 0;
}

// Whether another open file (of any process alive) uses the region.
Bool MapOthersUse(int fd) {
  return MapFileLock(fd, F_OFD_GETLK, F_WRLCK, 1) != 0;
}

// Under the file lock: one user leaves; when no other one holds the region,
// its header is cleared and the file removed.
void MapLeave(int fd, void *addr, const char *name) {
  if (!MapIsFormatted(addr)) {
    return;
  }
  uint32 *users = MapWord(addr, VMDB_MEMMAP_USERS_OFFSET);
  uint32 left = __atomic_load_n(users, __ATOMIC_SEQ_CST);
  if (left > 0) {
    left = __atomic_sub_fetch(users, 1, __ATOMIC_SEQ_CST);
  }
  (void)left; // the count is for readers of the region; the locks decide
  if (!MapOthersUse(fd)) {
    if (MapLockIsSound(addr)) {
      SyncMutex_Destroy(MapLock(addr));
    } else {
      Warning("Vmdb_AllocSimpleMemMap: %s: damaged region lock left alone\n", name);
    }
    memset(addr, 0, VMDB_MEMMAP_HEADER_SIZE);
    unlink(name);
  }
}

// A new map file of size bytes, formatted, mapped by this process as its first
// user and linked at name. 0, 1 when another process linked one there first,
// or a failure.
VmdbResult MapCreate(const char *name, const std::string &dir, uint32 size, VmdbSimpleMemMap *map) {
  static uint32 counter;
  char temp[VMDB_MAX_PATH + 64];
  snprintf(temp, sizeof temp, "%s.new-%d-%u", name, (int)getpid(),
           __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST));
  int fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return MapSystemFailure();
  }
  VmdbResult ret = VMDB_S_OK;
  void *addr = MAP_FAILED;
  if (ftruncate(fd, size) != 0 || !MapHoldUse(fd) ||
      (addr = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
    ret = MapSystemFailure();
  }
  Bool lockMade = FALSE;
  if (ret == VMDB_S_OK) {
    memset(addr, 0, VMDB_MEMMAP_HEADER_SIZE);
    *MapWord(addr, 0) = VMDB_MEMMAP_HEADER_SIZE;
    *MapWord(addr, 4) = size;
    memcpy((uint8 *)addr + VMDB_MEMMAP_NAME_OFFSET, dir.c_str(), dir.size() + 1);
    *MapWord(addr, VMDB_MEMMAP_USERS_OFFSET) = 1;
    char lockPath[SYNCWAITQ_PATH_SIZE];
    snprintf(lockPath, sizeof lockPath, "%s/memMx.%p", dir.c_str(), (void *)MapLock(addr));
    uint32 heapSize = MapHeapSize(size);
    lockMade = SyncMutex_Init(MapLock(addr), lockPath);
    if (!lockMade || RegionHeap_Format((uint8 *)addr + VMDB_MEMMAP_HEADER_SIZE, heapSize) != 0) {
      errno = EINVAL;
      ret = MapSystemFailure();
    } else {
      memcpy((uint8 *)addr + 8, kSignature, sizeof kSignature); // formatted from here on
    }
  }
  if (ret == VMDB_S_OK && link(temp, name) != 0) {
    ret = errno == EEXIST ? VMDB_S_FALSE : MapSystemFailure();
  }
  unlink(temp);
  if (ret == VMDB_S_OK) {
    map->fd = fd;
    map->addr = addr;
    map->size = size;
    return ret;
  }
  int err = errno;
  if (lockMade) {
    SyncMutex_Destroy(MapLock(addr));
  }
  if (addr != MAP_FAILED) {
    munmap(addr, size);
  }
  close(fd);
  errno = err;
  return ret;
}

// Opens an existing map file and attaches as one more user. 0, 1 when there
// is no map to attach to (none, gone meanwhile, or cleared here because
// nobody used it), or a failure.
VmdbResult MapAttach(const char *name, VmdbSimpleMemMap *map) {
  int fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT ? VMDB_S_FALSE : MapSystemFailure();
  }
  if (!MapCheckFile(fd, name)) {
    int err = errno;
    close(fd);
    errno = err;
    return VMDB_E_FAIL;
  }
  MapLockFile(fd);
  if (!MapStillLinked(fd, name)) {
    MapUnlockFile(fd);
    close(fd);
    return VMDB_S_FALSE;
  }
  struct stat st;
  VmdbResult ret = VMDB_S_OK;
  void *addr = MAP_FAILED;
  if (fstat(fd, &st) != 0) {
    ret = MapSystemFailure();
  } else if (st.st_size < (off_t)VMDB_MEMMAP_MIN_SIZE) {
    ret = VMDB_E_NOT_FORMATTED;
  } else if ((addr = mmap(NULL, VMDB_MEMMAP_MIN_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) ==
             MAP_FAILED) {
    ret = MapSystemFailure();
  }
  uint32 size = 0;
  if (ret == VMDB_S_OK) {
    size = *MapWord(addr, 4);
    if (!MapIsFormatted(addr) || *MapWord(addr, 0) != VMDB_MEMMAP_HEADER_SIZE ||
        size < VMDB_MEMMAP_MIN_SIZE || (off_t)size > st.st_size) {
      ret = VMDB_E_NOT_FORMATTED;
    } else if (!MapOthersUse(fd)) {
      // Left behind by users that are gone: cleared, removed and made anew.
      MapLeave(fd, addr, name);
      ret = VMDB_S_FALSE;
    } else if (!MapHeaderIsSound(addr, size)) {
      Warning("Vmdb_AllocSimpleMemMap: refusing %s: damaged header\n", name);
      ret = VMDB_E_NOT_FORMATTED;
    }
    munmap(addr, VMDB_MEMMAP_MIN_SIZE);
    addr = MAP_FAILED;
  }
  if (ret == VMDB_S_OK && (!MapHoldUse(fd) || (addr = mmap(NULL, size, PROT_READ | PROT_WRITE,
                                                           MAP_SHARED, fd, 0)) == MAP_FAILED)) {
    ret = MapSystemFailure();
  }
  if (ret == VMDB_S_OK) {
    __atomic_add_fetch(MapWord(addr, VMDB_MEMMAP_USERS_OFFSET), 1, __ATOMIC_SEQ_CST);
    map->fd = fd;
    map->addr = addr;
    map->size = size;
  }
  MapUnlockFile(fd);
  if (ret != VMDB_S_OK) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return ret;
}

// Whether the database header offset off (from the heap's start) names an
// allocated block of the heap of a size bytes map that lies wholly inside it.
Bool MapDbHeaderIsAllocated(const uint8 *heap, uint32 size, MemOffset off) {
  uint32 heapSize = MapHeapSize(size);
  const uint32 first = REGION_HEAP_HEADER_SIZE + REGION_HEAP_BLOCK_HEADER_SIZE;
  if (off < first || off >= heapSize || off % REGION_HEAP_ALIGNMENT != 0) {
    return FALSE;
  }
  const RegionHeapBlock *b = (const RegionHeapBlock *)(heap + off - REGION_HEAP_BLOCK_HEADER_SIZE);
  return b->next == 0 && b->prev == 0 && b->size > REGION_HEAP_BLOCK_HEADER_SIZE &&
         b->size <= heapSize - (off - REGION_HEAP_BLOCK_HEADER_SIZE);
}

} // namespace

VmdbResult Vmdb_AllocSimpleMemMap(const char *fileName, uint32 size, VmdbSimpleMemMap **out) {
  if (out == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  *out = NULL;
  if (fileName == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  const char *slash = strrchr(fileName, '/');
  if (slash == NULL) {
    Warning("Vmdb_AllocSimpleMemMap: memMapName is not a file path\n");
    return VMDB_E_INVALID_ARG;
  }
  std::string dir(fileName, slash == fileName ? 1 : (size_t)(slash - fileName));
  if (size < VMDB_MEMMAP_MIN_SIZE || size > REGION_HEAP_MAX_SIZE || slash[1] == '\0' ||
      dir.size() > kMaxDirLength || strlen(fileName) >= VMDB_MAX_PATH) {
    return VMDB_E_INVALID_ARG;
  }
  if (!MapCheckDir(dir)) {
    return errno == EACCES ? VMDB_E_FAIL : MapSystemFailure();
  }
  VmdbSimpleMemMap map;
  memset(&map, 0, sizeof map);
  map.fd = -1;
  VmdbResult ret = VMDB_S_FALSE;
  for (int attempt = 0; attempt < kOpenAttempts && ret == VMDB_S_FALSE; attempt++) {
    ret = MapAttach(fileName, &map);
    if (ret == VMDB_S_FALSE) {
      ret = MapCreate(fileName, dir, size, &map);
    }
  }
  if (ret == VMDB_S_FALSE) {
    errno = EBUSY;
    return MapSystemFailure();
  }
  if (ret < 0) {
    return ret;
  }
  VmdbSimpleMemMap *m = (VmdbSimpleMemMap *)Util_SafeMalloc(sizeof *m);
  *m = map;
  m->fileName = Util_SafeStrdup(fileName);
  *out = m;
  return VMDB_S_OK;
}

void Vmdb_FreeSimpleMemMap(VmdbSimpleMemMap *map) {
  if (map == NULL) {
    return;
  }
  if (map->addr != NULL) {
    MapLockFile(map->fd);
    if (MapStillLinked(map->fd, map->fileName)) {
      MapLeave(map->fd, map->addr, map->fileName);
    }
    MapUnlockFile(map->fd);
    munmap(map->addr, map->size);
  }
  if (map->fd >= 0) {
    close(map->fd);
  }
  free(map->fileName);
  free(map);
}

int Vmdb_GetMemMapFd(const VmdbSimpleMemMap *map) {
  return map->fd;
}

uint32 Vmdb_GetMemMapSize(const VmdbSimpleMemMap *map) {
  return map->size;
}

VmdbResult Vmdb_InitDbOnMemMap(VmdbDb *db, VmdbSimpleMemMap *map) {
  if (db == NULL || map == NULL || map->addr == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  // Connections of other attachments live in this database too.
  VmdbCnx_InstallHooks();
  uint8 *base = (uint8 *)map->addr;
  MemAllocator a;
  if (!MemAllocator_InitRegionHeap(&a, base + VMDB_MEMMAP_HEADER_SIZE, 0, MapLock(base))) {
    return VMDB_E_NOT_FORMATTED;
  }
  char name[VMDB_MEMMAP_NAME_SIZE];
  memcpy(name, base + VMDB_MEMMAP_NAME_OFFSET, sizeof name);
  name[sizeof name - 1] = '\0';
  uint32 *headerOffset = MapWord(base, VMDB_MEMMAP_DB_OFFSET);
  MapLockFile(map->fd); // one creator of the database header
  MemOffset off = __atomic_load_n(headerOffset, __ATOMIC_SEQ_CST);
  if (off != 0 && !MapDbHeaderIsAllocated(base + VMDB_MEMMAP_HEADER_SIZE, map->size, off)) {
    MapUnlockFile(map->fd);
    Warning("Vmdb_InitDbOnMemMap: %s: damaged database header offset\n", map->fileName);
    return VMDB_E_NOT_FORMATTED;
  }
  VmdbDb_InitHandle(db, &a, NULL, off, FALSE);
  VmdbResult ret = VMDB_S_FALSE;
  if (off == 0) {
    ret = VmdbDb_CreateHeader(db, name);
    if (ret == VMDB_S_OK) {
      __atomic_store_n(headerOffset, VmdbDb_GetHeaderOffset(db), __ATOMIC_SEQ_CST);
      Vmdb_AddRefDb(db);
    }
  }
  MapUnlockFile(map->fd);
  return ret;
}
