// The VMDB log. The file is created with O_NOFOLLOW and mode 0600 inside the
// directory that only this user may enter, so no other user can plant a link
// or read the trace.
#include "lib/vmdb/vmdbLog.h"
#include "lib/file/pathUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/util.h"

namespace {

std::mutex vmdbLogLock;
FILE *vmdbLogFile = NULL; // NULL until the first use
std::string vmdbLogPath;  // empty when writing to standard error

FILE *VmdbLogOpenFile(void) {
  char *dir = Util_GetSafeTmpDir(TRUE);
  std::string path;
  if (dir != NULL) {
    char name[64];
    snprintf(name, sizeof name, "/vmdb-%d.log", (int)Util_GetThreadId());
    path = std::string(dir) + name;
    free(dir);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
      FILE *f = fdopen(fd, "w");
      if (f != NULL) {
        vmdbLogPath = path;
        Warning("VMDB Log file: %s\n", path.c_str());
        return f;
      }
    }
    if (fd >= 0) {
      close(fd);
    }
  }
  Warning("Failed to open VMDB Log file: %s\n",
          path.empty() ? "(no private temporary directory)" : path.c_str());
  return stderr;
}

void VmdbLogWrite(const char *fmt, va_list ap) {
  std::lock_guard<std::mutex> hold(vmdbLogLock);
  if (vmdbLogFile == NULL) {
    vmdbLogFile = VmdbLogOpenFile();
  }
  vfprintf(vmdbLogFile, fmt, ap);
  fflush(vmdbLogFile);
}

void VmdbLogPrint(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VmdbLogWrite(fmt, ap);
  va_end(ap);
}

} // namespace

void VmdbLogOpen(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VmdbLogWrite(fmt, ap);
  va_end(ap);
}

void VmdbLogCnx(Bool sent, const char *text, const char *cnxPath) {
  VmdbLogPrint("%c %s %s \n", sent ? '>' : '<', text != NULL ? text : "",
               cnxPath != NULL ? cnxPath : "");
}

char *VmdbLog_GetPath(void) {
  std::lock_guard<std::mutex> hold(vmdbLogLock);
  return vmdbLogPath.empty() ? NULL : Util_SafeStrdup(vmdbLogPath.c_str());
}
