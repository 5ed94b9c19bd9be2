// The "util/file" commands that browse and shape the host's file system, and
// the directory-creation helpers the other commands call.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/file.h"
#include "lib/user/log.h"
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsUtil.h"

#define VMHS_UTIL_FILE_MAX_PATH 4096

VmdbResult VMHSUtilFileErrnoToVmdb(int err) {
  switch (err) {
  case EACCES:
    return VMDB_E_ACCESS_DENIED;
  case ENOENT:
  case ENOTDIR:
  case ENAMETOOLONG:
    return VMDB_E_BAD_PATH;
  default:
    Log("Error code %d returned as fail.\n", err);
    return VMDB_E_FAIL;
  }
}

// One prefix of the path: made when missing, refused when it is no directory.
static VmdbResult VMHSUtilFileMakeOneDir(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return VMHSUtilFileErrnoToVmdb(errno);
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return VMHSUtilFileErrnoToVmdb(errno);
    }
    return VMDB_S_OK;
  }
  return S_ISDIR(st.st_mode) ? VMDB_S_OK : VMDB_E_EXISTS;
}

VmdbResult VMHSUtilFileMakeDirs(const char *dir) {
  if (dir == nullptr || *dir == '\0') {
    return VMDB_S_OK;
  }
  size_t len = strlen(dir);
  if (len > VMHS_UTIL_FILE_MAX_PATH) {
    return VMDB_E_BAD_PATH;
  }
  std::string path(dir, len);
  for (size_t i = 1; i < len; i++) {
    if (path[i] == '/' && path[i - 1] != '/') {
      VmdbResult ret = VMHSUtilFileMakeOneDir(path.substr(0, i + 1));
      if (ret < 0) {
        return ret;
      }
    }
  }
  return path.back() == '/' ? VMDB_S_OK : VMHSUtilFileMakeOneDir(path);
}

VmdbResult VMHSUtilFileMakeParentDir(const char *file) {
  char *dir = nullptr;
  File_GetPathName(file, &dir, nullptr);
  VmdbResult ret = dir == nullptr || *dir == '\0' ? VMDB_E_BAD_PATH : VMHSUtilFileMakeDirs(dir);
  free(dir);
  return ret;
}

static void VMHSCbUtilFileNotImplemented(VmdbCtx *ctx, const char *opPath) {
  VMHSCmdFailed(ctx, opPath, VMDB_E_NOT_IMPLEMENTED, Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
}

VmdbResult VMHSUtilFile_RegisterCallbacks(VMHSState *vmhs) {
  Bool imp = !VMHSIsSingleUser(vmhs);
  VmdbResult ret = VMDB_S_OK;
  for (const char *op : {"getWritablePath", "ls", "mv", "stat", "mkdir", "parse"}) {
    std::string path = vmhs->hostPath + "util/file/cmd/##/op/" + op + "/";
    ret = VMHSCmd_RegisterHandler(vmhs->cmds, path.c_str(), VMHSCbUtilFileNotImplemented, imp,
                                  FALSE);
    if (ret < 0) {
      Warning("VMHSUtilFile_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(ret));
      break;
    }
  }
  return ret;
}
