// The platform-neutral half of the file I/O layer: descriptor state, result texts
// and the lock step of open and close.
#include "lib/file/fileIO.h"

#include <cstdlib>
#include <cstring>

#include "lib/file/file.h"
#include "lib/file/fileLock.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

void FileIO_Invalidate(FileIODescriptor *file) {
  file->fd = -1;
  file->flags = 0;
  file->lockPath = NULL;
}

Bool FileIO_IsValid(const FileIODescriptor *file) {
  return file->fd != -1;
}

uint32 FileIO_GetFlags(const FileIODescriptor *file) {
  return file->flags;
}

void FileIO_CloseHook(FileIODescriptor *) {}

FileIOResult FileIO_Lock(FileIODescriptor *file, const char *path, uint32 access) {
  if ((access & AccessLock) == 0) {
    return FILEIO_SUCCESS;
  }
  if (FileLock_Lock(path, (access & AccessWrite) == 0) < 1) {
    Warning("FILEIO: Failed to get a lock for file '%s'.\n", path);
    FileIO_Invalidate(file);
    return FILEIO_LOCK_FAILED;
  }
  // The full path, so that a change of the current directory cannot make the
  // release miss the lock.
  char *full = File_FullPath(path);
  file->lockPath = full != NULL ? full : Util_SafeStrdup(path);
  // The release takes the same kind of lock, also for a descriptor that only
  // holds the lock and was never opened.
  file->flags |= access & (AccessLock | AccessWrite);
  return FILEIO_SUCCESS;
}

void FileIO_Unlock(FileIODescriptor *file) {
  if (file->lockPath == NULL) {
    return;
  }
  FileLock_Unlock(file->lockPath, (file->flags & AccessWrite) == 0);
  free(file->lockPath);
  file->lockPath = NULL;
}

static const char *const fileIOErrorTexts[] = {
    MSG_MAGIC "(msg.fileio.success)Success",
    MSG_MAGIC "(msg.fileio.cancel)The operation was cancelled by the user",
    MSG_MAGIC "(msg.fileio.generic)Generic error",
    MSG_MAGIC "(msg.fileio.exists)The file already exists",
    MSG_MAGIC "(msg.fileio.lock)Failed to lock the file",
    MSG_MAGIC "(msg.fileio.eof)Tried to read beyond the end of the file",
    MSG_MAGIC "(msg.fileio.notfound)Could not find the file",
    MSG_MAGIC "(msg.fileio.noPerm)Insufficient permissions to access the file",
    MSG_MAGIC "(msg.fileio.fBig)The file is too large",
    MSG_MAGIC "(msg.fileio.noSpc)There is no space left on the device",
    MSG_MAGIC "(msg.fileio.dQuot)There is no space left on the device",
};

const char *FileIO_ErrorText(FileIOResult status) {
  if ((int)status >= 0 && (size_t)status < ARRAYSIZE(fileIOErrorTexts)) {
    return fileIOErrorTexts[status];
  }
  return MSG_MAGIC "(msg.fileio.unknown)XXX Error message not implemented";
}

const char *FileIO_MsgError(FileIOResult status) {
  const char *text = FileIO_ErrorText(status);
  const char *close = strchr(text, ')');
  return close != NULL ? close + 1 : text;
}
