// The AIO manager's registry and entry points, and its three built-in back ends.
// "Simple", "Unbuf" and "UnbufSAN" open files through FileIO with the caller's
// flags and perform every transfer inside the queue call; they differ only in the
// routine that moves the bytes. Statuses are built by AIOMgr_MakeError alone.
#include "lib/aiomgr/aiomgr.h"
#include "lib/aiomgr/aiomgrInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/ioctl.h>

#include "lib/file/fileIO.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

// Prefix of the warnings this code logs itself. The statistics lines use tags of their own,
// "AIOMGR-S" and "AIOMGR-U".
#define AIOMGR_LOG "AIOMGR:"

namespace {

// The routine that seeks and moves the bytes of one request.
typedef AIOMgrError (*AIOTransferFunc)(AIOMgrFileRecord *priv, const struct iovec *entries,
                                       int numEntries, Bool write, uint64 offset, uint64 length,
                                       uint64 *bytes, Bool *transferDone);

// One of these per registration, zeroed when allocated. The stats have to stay the first member: a
// handle keeps only a pointer to them, and AIOUnbufQueue casts that pointer back to the whole
// record to find the transfer routine.
struct AIOGlobalPriv {
  AIOMgrStats stats;
  AIOTransferFunc transfer; // Unbuf and UnbufSAN only
};

// Head of a singly linked list, newest registration first. AIOMgr_Open takes the first match from
// the head, so a later registration hides an earlier one of the same name.
AIOMgrRegistration *aioRegistry = NULL;

// How often UnbufSAN repeats a transfer that a shared device answered with EBUSY
// (another host held a reservation for a moment).
const int AIO_SAN_BUSY_RETRIES = 5;

// Each text is the magic, an id in parentheses, then the English words. AIOMgr_Err2String cuts at
// the first ')' after the magic, so an id must not contain one.
const char *const aioMsgSuccess = MSG_MAGIC
    "(msg.aiomgr.success)The command completed successfully";
const char *const aioMsgAsync = MSG_MAGIC "(msg.aiomgr.async)Command completes asynchronously";
const char *const aioMsgInvalid = MSG_MAGIC "(msg.aiomgr.invalid)Invalid IO manager type";
const char *const aioMsgSectorCheck = MSG_MAGIC
    "(msg.aiomgr.sectorcheck)Disk sector size check failed";
const char *const aioMsgEndOfFile = MSG_MAGIC "(msg.aiomgr.endoffile)Read beyond the end of file";
const char *const aioMsgUnknown = MSG_MAGIC "(msg.aiomgr.unknown)Invalid IO Manager error";

AIOMgrFileRecord *AIOPriv(AIOMgrHandle *handle) {
  return static_cast<AIOMgrFileRecord *>(handle->priv);
}

AIOMgrError AIOMgrErrnoError(int err) {
  // A failure never turns into success, even when the system left errno clear.
  return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, err != 0 ? (uint32)err : (uint32)EIO);
}

// Both sizes are for the private records alone. AIORegister and AIOMgr_Open add their own headers
// and hand out zeroed memory.
void AIOSizes(size_t *globalSize, size_t *handleSize) {
  *globalSize = sizeof(AIOGlobalPriv);
  *handleSize = sizeof(AIOMgrFileRecord);
}

Bool AIOSimpleInit(AIOMgrRegistration *) {
  return TRUE;
}

// Prints nothing for a back end that was not used. Since an open is counted before it is tried,
// one failed open is enough to produce the line.
void AIOLogStats(const char *tag, AIOMgrRegistration *reg) {
  const AIOMgrStats &s = static_cast<AIOGlobalPriv *>(reg->priv)->stats;
  if (s.opens > 0) {
    Log("%s : stat o=%d r=%d w=%d i=%d br=%lld bw=%lld\n", tag, (int)s.opens, (int)s.reads,
        (int)s.writes, (int)s.ioctls, (long long)s.bytesRead, (long long)s.bytesWritten);
  }
}

void AIOSimpleExit(AIOMgrRegistration *reg) {
  AIOLogStats("AIOMGR-S", reg);
}

void AIOUnbufExit(AIOMgrRegistration *reg) {
  AIOLogStats("AIOMGR-U", reg);
}

// Shared by all three built-in back ends. When it fails, AIOMgr_Open frees the handle without
// calling close, so nothing that needs closing may be left behind on that path.
AIOMgrError AIOOpenCommon(AIOMgrRegistration *reg, AIOMgrHandle *handle, const char *path,
                          uint32 access, int action) {
  AIOMgrFileRecord *priv = AIOPriv(handle);
  // Lets the later calls count without knowing the registration. The counters live inside the
  // registration's block, so a handle must be closed before its back end is dropped.
  priv->stats = &static_cast<AIOGlobalPriv *>(reg->priv)->stats;
  priv->transferDone = TRUE;
  FileIO_Invalidate(&priv->fd);
  priv->stats->opens++;
  FileIOResult res = FileIO_Open(&priv->fd, path, access, (FileIOOpenAction)action);
  // For FILEIO_ERROR this reads errno, so no call that could change errno may come between the
  // open and this line.
  return AIOMgr_MakeError(AIOMGR_KIND_FILEIO, res);
}

void AIOClose(AIOMgrHandle *handle) {
  AIOMgrFileRecord *priv = AIOPriv(handle);
  FileIO_CloseHook(&priv->fd);
  FileIO_Close(&priv->fd);
}

// One positioned vector transfer of the whole length: no seek, and the
// descriptor's position is left where it was.
AIOMgrError AIOPlainTransfer(AIOMgrFileRecord *priv, const struct iovec *entries, int numEntries,
                             Bool write, uint64 offset, uint64 length, uint64 *bytes, Bool *) {
  // AIOMgr_MakeError consults errno when the result is FILEIO_ERROR. Cleared here, an old value
  // can't be reported as the cause of this transfer's failure.
  errno = 0;
  size_t actual = 0;
  FileIOResult res =
      write ? FileIO_WritevAt(&priv->fd, entries, numEntries, offset, (size_t)length, &actual)
            : FileIO_ReadvAt(&priv->fd, entries, numEntries, offset, (size_t)length, &actual);
  // Success reports the count FileIO returned, failure the length that was asked for. Reading 512
  // bytes at 768 from a file of 1024 gives the end-of-file kind with 512, though only 256 bytes
  // lie there.
  if (res == FILEIO_SUCCESS) {
    *bytes = actual;
    return AIOMgr_MakeError(AIOMGR_KIND_SUCCESS, 0);
  }
  *bytes = length;
  return AIOMgr_MakeError(AIOMGR_KIND_FILEIO, res);
}

// Makes at most six attempts, the first and five repeats, with no pause between them. Each repeat
// moves the whole request again from the same offset. Any outcome other than EBUSY ends the loop
// at once; if the sixth attempt is still busy, its EBUSY status is what the caller gets.
AIOMgrError AIOSanTransfer(AIOMgrFileRecord *priv, const struct iovec *entries, int numEntries,
                           Bool write, uint64 offset, uint64 length, uint64 *bytes,
                           Bool *transferDone) {
  AIOMgrError err = 0;
  for (int attempt = 0; attempt <= AIO_SAN_BUSY_RETRIES; attempt++) {
    err = AIOPlainTransfer(priv, entries, numEntries, write, offset, length, bytes, transferDone);
    if (!(AIOMGR_KIND(err) == AIOMGR_KIND_SYSTEM && AIOMGR_ERRNO(err) == EBUSY)) {
      break;
    }
  }
  if (AIOMGR_SUCCEEDED(err)) {
    *transferDone = TRUE;
  }
  return err;
}

// Init has to choose the routine, because AIOUnbufQueue calls through this pointer and the record
// starts out zeroed.
Bool AIOUnbufInit(AIOMgrRegistration *reg) {
  static_cast<AIOGlobalPriv *>(reg->priv)->transfer = AIOPlainTransfer;
  return TRUE;
}

Bool AIOUnbufSanInit(AIOMgrRegistration *reg) {
  static_cast<AIOGlobalPriv *>(reg->priv)->transfer = AIOSanTransfer;
  return TRUE;
}

// Turns a finished request into the answer the caller expects. Without a callback the status is
// returned and the byte count is dropped. With one, the callback gets the real status and the
// return value is kind 1 even if the request failed. AIOMGR_SUCCEEDED is false for kind 1, so it
// must not be used to judge such a return.
AIOMgrError AIOFinish(AIOMgrError err, uint64 bytes, void *token, AIOMgrCallback callback,
                      void *data) {
  if (callback == NULL) {
    return err;
  }
  // Runs on the caller's own stack before the queue or ioctl call returns. Whatever the callback
  // touches must be ready beforehand, and a lock held across the call is still held here.
  callback(data, token, bytes, err);
  return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
}

// Counts the requested length before the transfer, so failed requests are included.
// AIOMgr_ReadWhole counts only what it moved, which keeps a read that falls back to the queue from
// being counted twice.
void AIOCount(AIOMgrFileRecord *priv, Bool write, uint64 length) {
  VERIFY(length <= AIOMGR_MAX_REQUEST_BYTES);
  if (write) {
    priv->stats->writes++;
    priv->stats->bytesWritten += length;
  } else {
    priv->stats->reads++;
    priv->stats->bytesRead += length;
  }
}

AIOMgrError AIOSimpleQueue(AIOMgrHandle *handle, const struct iovec *entries, int numEntries,
                           Bool write, uint64 offset, uint64 length, void *token,
                           AIOMgrCallback callback, void *data) {
  AIOMgrFileRecord *priv = AIOPriv(handle);
  AIOCount(priv, write, length);
  uint64 bytes = 0;
  // The NULL is fine because AIOPlainTransfer ignores its last parameter.
  AIOMgrError err = AIOPlainTransfer(priv, entries, numEntries, write, offset, length, &bytes,
                                     NULL);
  return AIOFinish(err, bytes, token, callback, data);
}

// Declared ahead because the tables below name it before its definition.
AIOMgrError AIOUnbufQueue(AIOMgrHandle *handle, const struct iovec *entries, int numEntries,
                          Bool write, uint64 offset, uint64 length, void *token,
                          AIOMgrCallback callback, void *data);

// Ioctls run with the rights the process has: a process that runs as root may do
// them, any other is answered by the kernel. Nothing here switches the effective
// user, which would change it for every thread of the process at once.
AIOMgrError AIOIoctl(AIOMgrHandle *handle, unsigned long request, void *arg, void *token,
                     AIOMgrCallback callback, void *data) {
  AIOMgrFileRecord *priv = AIOPriv(handle);
  priv->stats->ioctls++;
  int res = ioctl(priv->fd.fd, request, arg);
  // errno is read directly after the ioctl, before anything can overwrite it. A result that isn't
  // negative travels in the status from bit 4 up: 5 becomes 0x50, which is still kind 0, and
  // AIOMGR_VALUE gets the 5 back.
  AIOMgrError err = res < 0 ? AIOMgrErrnoError(errno)
                            : AIOMgr_MakeError(AIOMGR_KIND_SUCCESS, (uint32)res);
  return AIOFinish(err, 0, token, callback, data);
}

// No request is ever left pending, since each one finishes inside the call that made it.
Bool AIOPoll(AIOMgrHandle *, void *, void *) {
  return FALSE;
}

// On failure *size is left as it was. errno is cleared first so that a failure which sets none is
// reported as EIO and not as some older error.
AIOMgrError AIOGetSize(AIOMgrHandle *handle, uint64 *size) {
  errno = 0;
  int64 s = FileIO_GetSize(&AIOPriv(handle)->fd);
  if (s < 0) {
    return AIOMgrErrnoError(errno);
  }
  *size = (uint64)s;
  return 0;
}

AIOMgrError AIOTruncate(AIOMgrHandle *handle, uint64 length) {
  errno = 0;
  if (!FileIO_Truncate(&AIOPriv(handle)->fd, length)) {
    return AIOMgrErrnoError(errno);
  }
  return 0;
}

AIOMgrError AIOSync(AIOMgrHandle *handle) {
  errno = 0;
  if (FileIO_Sync(&AIOPriv(handle)->fd) != 0) {
    return AIOMgrErrnoError(errno);
  }
  return 0;
}

Bool AIOQuery(AIOMgrHandle *) {
  return FALSE;
}

void AIOHint(AIOMgrHandle *, Bool) {}

void AIOBroadcast(AIOMgrRegistration *) {}

// The initializers go by position and must follow the slot order of AIOMgrBackend; the NULL is the
// reserved slot. The table's address is its identity: AIOMgr_Open and AIOMgr_Allocate compare
// against it, not against the name.
const AIOMgrBackend aioSimple = {
    "Simple",       AIOSizes, AIOSimpleInit, AIOSimpleExit, AIOOpenCommon, AIOClose,
    AIOSimpleQueue, NULL,     AIOIoctl,      AIOPoll,       AIOGetSize,    AIOTruncate,
    AIOSync,        AIOQuery, AIOHint,       AIOBroadcast,
};

const AIOMgrBackend aioUnbuf = {
    "Unbuf",       AIOSizes, AIOUnbufInit, AIOUnbufExit, AIOOpenCommon, AIOClose,
    AIOUnbufQueue, NULL,     AIOIoctl,     AIOPoll,      AIOGetSize,    AIOTruncate,
    AIOSync,       AIOQuery, AIOHint,      AIOBroadcast,
};

// Differs from "Unbuf" only in its name and init. The shared exit means that both log their totals
// under "AIOMGR-U".
const AIOMgrBackend aioUnbufSan = {
    "UnbufSAN",    AIOSizes, AIOUnbufSanInit, AIOUnbufExit, AIOOpenCommon, AIOClose,
    AIOUnbufQueue, NULL,     AIOIoctl,        AIOPoll,      AIOGetSize,    AIOTruncate,
    AIOSync,       AIOQuery, AIOHint,         AIOBroadcast,
};

AIOMgrError AIOUnbufQueue(AIOMgrHandle *handle, const struct iovec *entries, int numEntries,
                          Bool write, uint64 offset, uint64 length, void *token,
                          AIOMgrCallback callback, void *data) {
  AIOMgrFileRecord *priv = AIOPriv(handle);
  AIOCount(priv, write, length);
  // The global record follows its registration; the stats are its first member.
  AIOGlobalPriv *global = reinterpret_cast<AIOGlobalPriv *>(priv->stats);
  uint64 bytes = 0;
  // The plain transfer is called by name, so that it is not a call of its own.
  AIOMgrError err = global->transfer == AIOPlainTransfer
                        ? AIOPlainTransfer(priv, entries, numEntries, write, offset, length, &bytes,
                                           &priv->transferDone)
                        : global->transfer(priv, entries, numEntries, write, offset, length, &bytes,
                                           &priv->transferDone);
  return AIOFinish(err, bytes, token, callback, data);
}

// Builds the registration and the back end's global record as one block, so a single free releases
// both. The caller must rule out duplicates, as this doesn't look for them.
Bool AIORegister(const AIOMgrBackend *backend) {
  size_t globalSize = 0;
  size_t handleSize = 0;
  backend->sizes(&globalSize, &handleSize);
  // Rounds up to a multiple of 16 so that the record behind the header stays suitably aligned. A
  // header of 56 bytes gives (56 + 15) & ~15 = 64.
  size_t header = (sizeof(AIOMgrRegistration) + 15) & ~(size_t)15;
  AIOMgrRegistration *reg =
      static_cast<AIOMgrRegistration *>(Util_SafeCalloc(1, header + globalSize));
  reg->size = header + globalSize;
  reg->zero = 0;
  reg->backend = backend;
  reg->priv = reinterpret_cast<char *>(reg) + header;
  reg->handlePrivSize = handleSize;
  reg->enabled = TRUE;
  // Init runs on a filled-in registration that is not linked yet. A refusal therefore leaves the
  // registry as it was, and exit is not run for it.
  if (!backend->init(reg)) {
    free(reg);
    return FALSE;
  }
  reg->next = aioRegistry;
  aioRegistry = reg;
  return TRUE;
}

} // namespace

// Packs a kind and its detail into one word. For FileIO failures the answer can depend on errno at
// the moment of the call, so call it straight after the operation that failed.
AIOMgrError AIOMgr_MakeError(uint32 kind, uint32 detail) {
  switch (kind) {
  // A detail of 0 yields plain success, which is why AIOMgrErrnoError puts EIO in its place.
  // ENOENT, 2, becomes 2 << 8 | 2 = 0x202.
  case AIOMGR_KIND_SYSTEM:
    return detail == 0 ? 0 : (detail << 8 | AIOMGR_KIND_SYSTEM);
  case AIOMGR_KIND_FILEIO:
    switch (detail) {
    case FILEIO_SUCCESS:
      return 0;
    // The general FileIO error says little, so a set errno replaces it and the kind changes to
    // SYSTEM. With EACCES, 13, the status is 0xD02; with errno clear it stays kind 3.
    case FILEIO_ERROR:
      return errno != 0 ? AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, (uint32)errno)
                        : (FILEIO_ERROR << 4 | AIOMGR_KIND_FILEIO);
    case FILEIO_READ_ERROR_EOF:
      return AIOMGR_KIND_ENDOFFILE;
    default:
      return detail << 4 | AIOMGR_KIND_FILEIO;
    }
  default:
    return detail << 4 | (kind & 0xF);
  }
}

// Drops the old list head without freeing anything, so call it at the start or after AIOMgr_Exit.
// "UnbufSAN" ends up at the head of the list.
Bool AIOMgr_Init(void) {
  aioRegistry = NULL;
  AIORegister(&aioSimple);
  AIORegister(&aioUnbuf);
  AIORegister(&aioUnbufSan);
  return TRUE;
}

// Shuts down the newest registration first and leaves the list empty, so AIOMgr_Init may follow.
// Close all handles before this: a built-in handle's record points into the memory freed here.
void AIOMgr_Exit(void) {
  while (aioRegistry != NULL) {
    AIOMgrRegistration *reg = aioRegistry;
    reg->backend->exit(reg);
    aioRegistry = reg->next;
    free(reg);
  }
}

// Affects later opens only, because an open handle calls its table directly. A disabled entry is
// skipped in the lookup, so an older one of the same name can be found instead.
void AIOMgr_EnableBackend(Bool enabled, const AIOMgrBackend *backend) {
  for (AIOMgrRegistration *reg = aioRegistry; reg != NULL; reg = reg->next) {
    if (reg->backend == backend) {
      reg->enabled = enabled;
    }
  }
}

Bool AIOMgrInt_RegisterBackend(const AIOMgrBackend *backend) {
  // Compares table addresses, not names. A second table called "Simple" is accepted, the same
  // table twice is not.
  for (AIOMgrRegistration *reg = aioRegistry; reg != NULL; reg = reg->next) {
    if (reg->backend == backend) {
      return FALSE;
    }
  }
  return AIORegister(backend);
}

Bool AIOMgrInt_UnregisterBackend(const AIOMgrBackend *backend) {
  // Walks the links rather than the entries, so that removing the head and removing a later entry
  // are the same assignment.
  for (AIOMgrRegistration **link = &aioRegistry; *link != NULL; link = &(*link)->next) {
    AIOMgrRegistration *reg = *link;
    if (reg->backend == backend) {
      reg->backend->exit(reg);
      *link = reg->next;
      free(reg);
      return TRUE;
    }
  }
  return FALSE;
}

AIOMgrError AIOMgr_Open(AIOMgrHandle **handle, const char *path, uint32 access, int action,
                        const char *backendName) {
  VERIFY(path != NULL);
  const char *name = backendName != NULL ? backendName : "Simple";
  AIOMgrRegistration *reg = aioRegistry;
  while (reg != NULL && !(reg->enabled && strcasecmp(reg->backend->name, name) == 0)) {
    reg = reg->next;
  }
  if (reg == NULL) {
    Warning(AIOMGR_LOG " AIOMgr (%s) not found\n", name);
    return AIOMgr_MakeError(AIOMGR_KIND_INVALID, 0);
  }
  size_t header = (sizeof(AIOMgrHandle) + 15) & ~(size_t)15;
  // One zeroed block again: the handle, padding to 16, then the back end's private record.
  AIOMgrHandle *h = static_cast<AIOMgrHandle *>(Util_SafeCalloc(1, header + reg->handlePrivSize));
  h->size = header + reg->handlePrivSize;
  h->count = 1;
  h->backend = reg->backend;
  h->priv = reinterpret_cast<char *>(h) + header;
  AIOMgrError err = reg->backend->open(reg, h, path, access, action);
  // The back end's close is not called for a failed open, and *handle keeps its old value.
  if (AIOMGR_FAILED(err)) {
    free(h);
    return err;
  }
  // Allows AIOMgr_ReadWhole to go around the queue. "UnbufSAN" is left out because that path would
  // skip its EBUSY repeats. A registered back end is left out even when it is named "Simple",
  // since its private record need not be an AIOMgrFileRecord.
  h->plainReads = h->backend == &aioSimple || h->backend == &aioUnbuf;
  *handle = h;
  return err;
}

void AIOMgr_Close(AIOMgrHandle *handle) {
  if (handle == NULL) {
    return;
  }
  // The back end goes first, since its private record lies in the block freed next.
  handle->backend->close(handle);
  free(handle);
}

AIOMgrError AIOMgr_IoctlFull(AIOMgrHandle *handle, unsigned long request, void *arg, void *token,
                             AIOMgrCallback callback, void *data) {
  return handle->backend->ioctl(handle, request, arg, token, callback, data);
}

AIOMgrError AIOMgr_Ioctl(AIOMgrHandle *handle, unsigned long request, void *arg) {
  return AIOMgr_IoctlFull(handle, request, arg, NULL, NULL, NULL);
}

Bool AIOMgr_Poll(AIOMgrHandle *handle, void *a, void *b) {
  return handle->backend->poll(handle, a, b);
}

AIOMgrError AIOMgr_GetSize(AIOMgrHandle *handle, uint64 *size) {
  return handle->backend->getSize(handle, size);
}

AIOMgrError AIOMgr_Truncate(AIOMgrHandle *handle, uint64 length) {
  return handle->backend->truncate(handle, length);
}

// There is no slot for this in the table, so it reaches into the handle's AIOMgrFileRecord itself.
// That is valid only for the three built-in back ends, hence the test of the table's address.
AIOMgrError AIOMgr_Allocate(AIOMgrHandle *handle, uint64 offset, uint64 length) {
  VERIFY(handle != NULL);
  if (handle->backend != &aioSimple && handle->backend != &aioUnbuf &&
      handle->backend != &aioUnbufSan) {
    errno = EOPNOTSUPP;
    return AIOMgrErrnoError(EOPNOTSUPP);
  }
  errno = 0;
  FileIOResult res = FileIO_Allocate(&AIOPriv(handle)->fd, offset, length);
  // Handled apart from AIOMgr_MakeError so that a failure with errno clear becomes EIO, kind 2,
  // and not kind 3.
  if (res == FILEIO_ERROR) {
    return AIOMgrErrnoError(errno);
  }
  return AIOMgr_MakeError(AIOMGR_KIND_FILEIO, res);
}

AIOMgrError AIOMgr_Sync(AIOMgrHandle *handle) {
  VERIFY(handle != NULL);
  return handle->backend->sync(handle);
}

void AIOMgr_Hint(AIOMgrHandle *handle, Bool flag) {
  handle->backend->hint(handle, flag);
}

const char *AIOMgr_Err2MsgString(AIOMgrError err) {
  switch (AIOMGR_KIND(err)) {
  case AIOMGR_KIND_SUCCESS:
    return aioMsgSuccess;
  case AIOMGR_KIND_ASYNC:
    return aioMsgAsync;
  case AIOMGR_KIND_SYSTEM:
    return ErrnoString((int)AIOMGR_ERRNO(err));
  case AIOMGR_KIND_FILEIO:
    return FileIO_ErrorText((FileIOResult)AIOMGR_FILEIO(err));
  case AIOMGR_KIND_INVALID:
    return aioMsgInvalid;
  case AIOMGR_KIND_SECTORCHECK:
    return aioMsgSectorCheck;
  case AIOMGR_KIND_ENDOFFILE:
    return aioMsgEndOfFile;
  // Takes in AIOMGR_KIND_NBD, whose codes have no text here, and the unused kinds 8 to 15.
  default:
    return aioMsgUnknown;
  }
}

// Gives the readable part of the message: "(msg.aiomgr.invalid)Invalid IO manager type" behind the
// magic becomes "Invalid IO manager type". A text without the magic, or without a ')', comes back
// whole. The result points into the message, so the caller must not free it.
const char *AIOMgr_Err2String(AIOMgrError err) {
  const char *msg = AIOMgr_Err2MsgString(err);
  if (strncmp(msg, MSG_MAGIC, MSG_MAGIC_LEN) == 0) {
    const char *close = strchr(msg + MSG_MAGIC_LEN, ')');
    if (close != NULL) {
      return close + 1;
    }
  }
  return msg;
}
