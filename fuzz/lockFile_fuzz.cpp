// Lock files beside a locked file: their lines come from other processes and
// other hosts, and may be damaged. The first input byte says which of
// ".WRITELOCK" and ".READLOCK" exist and what is asked; the rest, split at its
// first NUL, gives their contents. Taking and releasing a lock ends with a
// status and never waits on a lock file of the input (the short-lived
// ".MULTILOCK" is never made by the input). Stale redo files are looked for in
// the same folder.
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/file/fileLock.h"

// At most 20 lines of at most 80 bytes: kept again, they fit an unlock's limit.
static bool LockFileFuzzFewReaders(const std::string &list) {
  int lines = 0;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    end = end == std::string::npos ? list.size() : end;
    if (end - start > 80 || ++lines > 20) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t mode = fuzz::TakeByte(&data, &size);
  std::string rest = fuzz::Bytes(data, size);
  size_t nul = rest.find('\0');
  std::string writeLock = rest.substr(0, nul);
  std::string readLock = nul == std::string::npos ? "" : rest.substr(nul + 1);

  fuzz::Scratch dir;
  std::string locked = dir.Write("vm.rux", "x", 1);
  if (mode & 1) {
    dir.Write("vm.rux.WRITELOCK", writeLock.data(), writeLock.size());
  }
  if (mode & 2) {
    dir.Write("vm.rux.READLOCK", readLock.data(), readLock.size());
  }
  if (mode & 8) {
    dir.Write("base.TMPREDO_abcdef", "", 0);
    dir.Write("base.TMPREDO_abcdef.WRITELOCK", writeLock.data(), writeLock.size());
  }
  Bool readOnly = (mode & 4) != 0;
  if (FileLock_Lock(locked.c_str(), readOnly) == 1) {
    // A lock taken is released, unless the other readers' lines, written
    // again, pass the 1,998 characters an unlock may keep.
    if (LockFileFuzzFewReaders(readLock)) {
      FUZZ_CHECK(FileLock_Unlock(locked.c_str(), readOnly) == 1);
    } else {
      FileLock_Unlock(locked.c_str(), readOnly);
    }
  }
  FileLock_Lock(locked.c_str(), !readOnly);
  FileLock_Unlock(locked.c_str(), !readOnly);
  FileLock_RemoveStaleRedoFiles(dir.Dir().c_str());
  fuzz::EndInput();
  return 0;
}
