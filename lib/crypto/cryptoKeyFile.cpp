// Key files: a key's export text (plain or password-wrapped) and one '\n'. A key
// file is always replaced whole beside the old one and is readable by its owner
// only, whatever mode an older file had; its contents never reach the log.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "lib/crypto/cryptoAttrList.h"
#include "lib/file/fileIO.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/errnoString.h"
#include "lib/user/log.h"

CryptoError CryptoKey_WriteToFile(CryptoKey *key, const char *password, const char *path) {
  char *text;
  uint32 length;
  CryptoError err = CryptoKey_Export(key, password, &text, &length);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  FileReplace *replace;
  int sysErr = FileReplace_Begin(path, 0600, &replace);
  // fchmod sets the mode outright, while a mode given at creation is cut down by the umask. errno
  // is saved before Abort, which could overwrite it.
  if (sysErr == 0 && fchmod(FileReplace_Fd(replace), 0600) != 0) {
    sysErr = errno;
    FileReplace_Abort(replace);
  }
  if (sysErr != 0) {
    Log("%s: open: %s.\n", path, ErrnoString(sysErr));
    err = CRYPTO_ERROR_IOERROR;
  } else {
    // Wraps the descriptor that replace owns; nothing here closes it directly, and Abort or Commit
    // ends its use.
    FileIODescriptor fd = FileIO_CreateFDPosix(FileReplace_Fd(replace), O_WRONLY);
    FileIOResult res = FileIO_Write(&fd, text, length, nullptr);
    if (res == FILEIO_SUCCESS) {
      res = FileIO_Write(&fd, "\n", 1, nullptr);
    }
    if (res != FILEIO_SUCCESS) {
      Log("%s: write: %s.\n", path, FileIO_MsgError(res));
      FileReplace_Abort(replace);
      err = CRYPTO_ERROR_IOERROR;
    } else if ((sysErr = FileReplace_Commit(replace)) != 0) {
      Log("%s: close: error\n", path);
      err = CRYPTO_ERROR_IOERROR;
    }
  }
  // Reached after success and failure alike, since text holds key material in both cases.
  Crypto_Wipe(text, length);
  free(text);
  return err;
}

CryptoError CryptoKey_ReadFromFile(const char *path, const char *password, CryptoKey **key) {
  *key = nullptr;
  FileIODescriptor fd;
  FileIO_Invalidate(&fd);
  FileIOResult res = FileIO_Open(&fd, path, AccessRead, OpenExisting);
  if (res != FILEIO_SUCCESS) {
    Log("%s: open: %s.\n", path, FileIO_MsgError(res));
    return CRYPTO_ERROR_IOERROR;
  }
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  int64 size = FileIO_GetSize(&fd);
  char *buf = nullptr;
  // The size goes to Import as a uint32, so a larger file is refused rather than cut short. A
  // negative size means the query failed.
  if (size < 0 || size > (int64)UINT32_MAX) {
    Log("%s: stat: %s.\n", path, FileIO_MsgError(FILEIO_ERROR));
    err = CRYPTO_ERROR_IOERROR;
  } else if ((buf = (char *)malloc(size == 0 ? 1 : (size_t)size)) == nullptr) {
    err = CRYPTO_ERROR_NOMEM;
  } else if ((res = FileIO_Read(&fd, buf, (size_t)size, nullptr)) != FILEIO_SUCCESS) {
    Log("%s: read: %s.\n", path, FileIO_MsgError(res));
    err = CRYPTO_ERROR_IOERROR;
  } else {
    err = CryptoKey_Import(buf, (uint32)size, password, key);
  }
  // A failed close is only logged: by now err already tells how the read and the import went.
  if (FileIO_Close(&fd) != 0) {
    Log("%s: close: error\n", path);
  }
  // buf is non-null only once the size check has passed, so the cast can't see a negative size.
  // The wipe also covers a failed read or import.
  if (buf != nullptr) {
    Crypto_Wipe(buf, (size_t)size);
    free(buf);
  }
  return err;
}
