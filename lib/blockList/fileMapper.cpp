// FileMapper: block maps read from a map file, whose path is the argument of its
// init. One path at a time; a second init before done is refused.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/blockList/mapFile.h"
#include "lib/blockList/mapper.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"

namespace {

// Guards the path and the ready flag below, which all users of this back end share.
std::mutex fileMapperLock;
std::string fileMapperPath;
bool fileMapperReady = false;

MapText *FileMapperText(void *handle) {
  return static_cast<MapText *>(handle);
}

// Map files are regular files: a FIFO or a device would block the read or
// never end.
FILE *FileMapperOpenMap(const std::string &path) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer. The type is checked
  // on the open descriptor, so it is that of the very file that will be read.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return NULL;
  }
  struct stat st;
  // The F_SETFL call clears O_NONBLOCK again once the file is known to be regular.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EINVAL;
    return NULL;
  }
  FILE *f = fdopen(fd, "r");
  // The stream owns the descriptor only if fdopen succeeds; otherwise it is still ours to close.
  if (f == NULL) {
    close(fd);
  }
  return f;
}

BlockListStatus FileMapperInit(const char *argument) {
  if (argument == NULL || argument[0] == '\0') {
    Log("Map file name missing\n");
    return BLOCKLIST_ERR_BADARG;
  }
  std::lock_guard<std::mutex> guard(fileMapperLock);
  if (fileMapperReady) {
    Log("FileMapper is already initialized\n");
    return BLOCKLIST_ERR_INITTWICE;
  }
  fileMapperPath = argument;
  fileMapperReady = true;
  return BLOCKLIST_SUCCESS;
}

void FileMapperDone(void) {
  std::lock_guard<std::mutex> guard(fileMapperLock);
  fileMapperPath.clear();
  fileMapperReady = false;
}

// Copies the path under the lock and does the file work without it, so a slow read does not hold
// up init or done. The file is opened anew for each map.
BlockListStatus FileMapperOpen(const char *name, Bool, void *handle) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(fileMapperLock);
    if (!fileMapperReady) {
      return BLOCKLIST_ERR_NOTINIT;
    }
    path = fileMapperPath;
  }
  MapText *t = FileMapperText(handle);
  t->stream = FileMapperOpenMap(path);
  if (t->stream == NULL) {
    Log("Could not open map file\n");
    return BLOCKLIST_ERR_RPC;
  }
  BlockListStatus st = MapFile_FindSection(t->stream, name, &t->size);
  if (st != BLOCKLIST_SUCCESS) {
    MapFile_Clear(t);
  }
  return st;
}

// A map file has no lease, so there is nothing to extend.
BlockListStatus FileMapperRenew(void *) {
  return BLOCKLIST_SUCCESS;
}

BlockListStatus FileMapperRelease(void *handle) {
  MapFile_Clear(FileMapperText(handle));
  return BLOCKLIST_SUCCESS;
}

} // namespace

// Initialized by position. The size at the end is that of MapText, the type FileMapperOpen and
// FileMapperRelease take the handle for.
const MapperBackend fileMapperBackend = {
    "file",
    FileMapperInit,
    FileMapperOpen,
    MapText_Size,
    MapText_NextEntry,
    FileMapperRenew,
    MapText_PropertyKeys,
    MapText_PropertyValue,
    FileMapperRelease,
    FileMapperDone,
    sizeof(MapText),
};
