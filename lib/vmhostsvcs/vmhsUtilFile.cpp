// The "util/file" commands that browse and shape the host's file system, and
// the directory-creation helpers the other commands call.
//
// ls turns its filter into an anchored expression in which only "*" is special:
// every other byte, "?" and "|" included, matches itself, so a filter never
// lists names it does not spell out.
#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file/file.h"
#include "lib/misc/errnoString.h"
#include "lib/user/log.h"
#include "lib/vmhostsvcs/vmhsCmd.h"
#include "lib/vmhostsvcs/vmhsInt.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilFileInt.h"
#include "lib/vmhostsvcs/vmhsUtilInt.h"

// Reads each command's inputs below the op path's "in/", works on the file system through the file
// library or direct system calls, writes the facts below "out/" and ends the op as done or failed.
// Handlers that publish several values do so in one transaction, whose end is told whether the
// writes succeeded. Failures travel as negative VmdbResult values; making directories and renaming
// get theirs from errno through one shared mapping. An unset input is no error for mkdir, mv and
// stat, which then end as done without acting, while parse refuses it. The table at the end ties
// op names to handlers.
#define VMHS_UTIL_FILE_MAX_PATH 4096
// The longest directory and filter together that ls takes.
#define VMHS_UTIL_FILE_MAX_LS 4095

// A missing folder, a file used as a folder and an overlong name share one result, so callers
// cannot tell them apart. Codes without a case, such as EIO or EEXIST, are logged with their
// number because the result no longer carries it.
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
// It is examined without its final "/", so that a file in its place is
// reported as existing rather than as a bad path.
static VmdbResult VMHSUtilFileMakeOneDir(std::string dir) {
  // The size test keeps the root "/" whole: taking its only byte off would leave an empty path,
  // for which stat reports ENOENT.
  if (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    // Only a missing entry leads on to mkdir. Other failures, such as no search permission on a
    // parent, go back to the caller as they are.
    if (errno != ENOENT) {
      return VMHSUtilFileErrnoToVmdb(errno);
    }
    // Another process may create the directory between stat and mkdir; EEXIST then counts as
    // success.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return VMHSUtilFileErrnoToVmdb(errno);
    }
    return VMDB_S_OK;
  }
  // stat follows links, so a link to a directory passes as a directory.
  return S_ISDIR(st.st_mode) ? VMDB_S_OK : VMDB_E_EXISTS;
}

// Works from the left, since a directory can only be made inside one that exists: for "/a/b/c" the
// loop handles "/a/" and "/a/b/", and the last return handles the whole path. Directories made
// before a failing prefix stay. Null and empty input succeed without touching anything.
VmdbResult VMHSUtilFileMakeDirs(const char *dir) {
  if (dir == nullptr || *dir == '\0') {
    return VMDB_S_OK;
  }
  size_t len = strlen(dir);
  // A path of exactly 4096 bytes still passes; 4097 bytes are refused before anything is created.
  if (len > VMHS_UTIL_FILE_MAX_PATH) {
    return VMDB_E_BAD_PATH;
  }
  std::string path(dir, len);
  // Starting at 1 steps over a leading slash and keeps path[i - 1] inside the string.
  for (size_t i = 1; i < len; i++) {
    // Only the first slash of a run ends a prefix, so "v//w" gives "v/" once and then the whole
    // path.
    if (path[i] == '/' && path[i - 1] != '/') {
      VmdbResult ret = VMHSUtilFileMakeOneDir(path.substr(0, i + 1));
      if (ret < 0) {
        return ret;
      }
    }
  }
  // After a trailing slash the loop has already made the last directory, and "/" alone needs
  // nothing. The check for an empty string at the top is what makes back() valid here.
  return path.back() == '/' ? VMDB_S_OK : VMHSUtilFileMakeOneDir(path);
}

VmdbResult VMHSUtilFileMakeParentDir(const char *file) {
  char *dir = nullptr;
  File_GetPathName(file, &dir, nullptr);
  // Both "x.rux" and "/x.rux" split into an empty folder part. That is refused here, because
  // VMHSUtilFileMakeDirs would take the empty string as success.
  VmdbResult ret = dir == nullptr || *dir == '\0' ? VMDB_E_BAD_PATH : VMHSUtilFileMakeDirs(dir);
  free(dir);
  return ret;
}

VmdbResult VMHSUtilFileRename(const char *src, const char *dst) {
  // rename replaces an existing destination file. A move to another file system fails with EXDEV,
  // which has no case in the errno mapping and comes back as VMDB_E_FAIL.
  return rename(src, dst) == 0 ? VMDB_S_OK : VMHSUtilFileErrnoToVmdb(errno);
}

// ---- Reading the inputs of the utility commands

bool VMHSUtilGet(VmdbCtx *ctx, const std::string &path, std::string *value) {
  char *v = nullptr;
  VmdbResult r = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &v);
  // Only the plain success code together with a buffer counts as set. In the other cases *value
  // becomes empty, so callers that ignore the return value still hold a defined string.
  bool set = r == VMDB_S_OK && v != nullptr;
  *value = set ? v : "";
  free(v);
  return set;
}

Bool VMHSUtilGetBool(VmdbCtx *ctx, const std::string &path, Bool dflt) {
  Bool value = dflt;
  if (Vmdb_GetBool(ctx, path.c_str(), &value) < 0) {
    // Puts the default back in case the failed read changed value.
    value = dflt;
  }
  return value;
}

// The ending for handlers whose failure text is simply the one VMDB keeps for the code. ls ends by
// itself, as it may hold a more exact text.
static void VMHSUtilFileEnd(VmdbCtx *ctx, const char *opPath, VmdbResult ret) {
  if (ret < 0) {
    VMHSCmdFailed(ctx, opPath, ret, Vmdb_GetErrorText(ret));
  } else {
    VMHSCmdSetDone(ctx, opPath);
  }
}

// ---- getWritablePath

static void VMHSCbUtilFileGetWritablePath(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  std::string in;
  bool hasPath = VMHSUtilGet(ctx, op + "in/path/", &in);
  char *full = File_FullPath(hasPath ? in.c_str() : nullptr);
  if (full == nullptr) {
    VMHSCmdFailed(ctx, opPath, VMDB_E_FAIL, LastErrnoString());
    return;
  }
  std::string path = full;
  free(full);
  std::string remaining;
  // Climbs towards the root until something exists and collects the names taken off. For "d/a/b/c"
  // with only d present, remaining grows from "c" to "b/c" to "a/b/c" while path shrinks to d.
  while (!path.empty() && !File_Exists(path.c_str())) {
    char *dir = nullptr;
    char *base = nullptr;
    File_GetPathName(path.c_str(), &dir, &base);
    std::string next = dir != nullptr ? dir : "";
    std::string last = base != nullptr ? base : "";
    free(dir);
    free(base);
    if (next == path) {
      break; // nothing more to take off
    }
    remaining = remaining.empty() ? last : last + "/" + remaining;
    path = next;
  }
  // A name directly below the root has an empty folder part, so a path of which nothing exists
  // ends as "" and is reported as "/".
  if (path.empty()) {
    path = "/";
  }
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  if (ret >= 0) {
    // The walk stops at whatever exists, folder or not. For "d/file/x" it stops at the plain file
    // d/file, and the answer is FALSE.
    ret = Vmdb_SetBool(ctx, (op + "out/writable/").c_str(), File_IsWritableDir(path.c_str()));
    // When the whole path exists nothing was taken off, and remainingPath stays unset.
    if (ret >= 0 && !remaining.empty()) {
      ret = Vmdb_Set(ctx, (op + "out/remainingPath/").c_str(), remaining.c_str());
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (op + "out/existingPath/").c_str(), path.c_str());
    }
    // A transaction that was begun is ended on failure too, with the flag telling how the writes
    // went. An earlier error takes precedence over the result of ending.
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    ret = ret < 0 ? ret : end;
  }
  VMHSUtilFileEnd(ctx, opPath, ret);
}

// ---- ls

// The expression of a filter: "*" any run of bytes, every other byte itself,
// the whole name matched.
static std::string VMHSUtilFileFilterToRegex(const std::string &filter) {
  // The anchors force a match of the whole name: "*.qdsk" becomes "^.*\.qdsk$" and "a|b" becomes
  // "^a\|b$".
  std::string re = "^";
  for (size_t i = 0; i < filter.size(); i++) {
    char c = filter[i];
    if (c == '*') {
      if (i == 0 || filter[i - 1] != '*') {
        re += ".*"; // a run of stars is one: the same names, a smaller expression
      }
    } else {
      // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out
      // first.
      if (c != '\0' && strchr("$()+.?[\\]^{}|", c) != nullptr) {
        re += '\\';
      }
      re += c;
    }
  }
  re += '$';
  return re;
}

VmdbResult VMHSUtilFileCompileFilter(const std::string &filter, regex_t *re, std::string *text) {
  // The escapes depend on REG_EXTENDED: in a basic expression "\(" would open a group instead of
  // standing for the byte. REG_NOSUB is enough because only match or no match is asked.
  int rc = regcomp(re, VMHSUtilFileFilterToRegex(filter).c_str(), REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char why[256];
    regerror(rc, re, why, sizeof why);
    *text = "Error compiling regex with pattern " + filter + ": " + why + "\n";
    return VMDB_E_FAIL;
  }
  return VMDB_S_OK;
}

// Carries the target and the two counters through one listing. Files count from 0x80000000, so in
// id order the folders come before the files although both are written as the directory yields
// them.
struct VMHSUtilFileLsOut {
  VmdbCtx *ctx;
  std::string items; // the op path's "out/item/"
  uint32 dirs = 0;
  uint32 files = 0x80000000u;
};

static VmdbResult VMHSUtilFileLsAdd(VMHSUtilFileLsOut *out, bool isDir, const char *name) {
  char elem[16];
  // Eight hex digits give ids of equal width, so text order is number order: the first folder is
  // "#00000000/", the first file "#80000000/". With the terminator that takes 11 of the 16 bytes.
  snprintf(elem, sizeof elem, "#%.8x/", isDir ? out->dirs++ : out->files++);
  std::string at = out->items + elem;
  VmdbResult ret = Vmdb_Set(out->ctx, (at + "type/").c_str(), isDir ? "dir" : "file");
  if (ret >= 0) {
    ret = Vmdb_Set(out->ctx, (at + "path/").c_str(), name);
  }
  return ret;
}

// The listing itself; *text gets the status text of a failure.
static VmdbResult VMHSUtilFileList(VMHSUtilFileLsOut *out, const std::string &dir,
                                   const std::string &filter, Bool listDirs, Bool listFiles,
                                   std::string *text) {
  // The folder is opened before the filter is compiled, so a missing folder is reported first, and
  // the exit for a bad filter has to close d.
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    *text = LastErrnoString();
    return VMDB_E_FILE_NOT_FOUND;
  }
  regex_t re;
  if (VMHSUtilFileCompileFilter(filter, &re, text) < 0) {
    closedir(d);
    return VMDB_E_FAIL;
  }
  std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
  VmdbResult ret = VMDB_S_OK;
  // A failed add ends the loop through the test of ret, so the expression and the directory are
  // still released below.
  for (struct dirent *e = readdir(d); e != nullptr && ret >= 0; e = readdir(d)) {
    if (regexec(&re, e->d_name, 0, nullptr, 0) != 0) {
      continue;
    }
    struct stat st;
    // Links are followed: one to a folder lists as "dir". An entry whose stat fails, such as a
    // dangling link, counts as a file.
    bool isDir = stat((prefix + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (isDir ? listDirs : listFiles) {
      ret = VMHSUtilFileLsAdd(out, isDir, e->d_name);
    }
  }
  regfree(&re);
  closedir(d);
  if (ret < 0) {
    *text = Vmdb_GetErrorText(ret);
  }
  return ret;
}

static void VMHSCbUtilFileLs(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  std::string dir;
  std::string filter;
  VMHSUtilGet(ctx, op + "in/dir/", &dir);
  // Without a filter each name matches, hidden ones, "." and ".." included.
  if (!VMHSUtilGet(ctx, op + "in/filter/", &filter)) {
    filter = "*";
  }
  Bool listDirs = VMHSUtilGetBool(ctx, op + "in/listDirs/", TRUE);
  Bool listFiles = VMHSUtilGetBool(ctx, op + "in/listFiles/", TRUE);
  std::string text;
  VmdbResult ret = VMDB_S_OK;
  // One byte is counted on top of the two strings, so together they may hold 4094 bytes.
  if (dir.size() + filter.size() + 1 > VMHS_UTIL_FILE_MAX_LS) {
    ret = VMDB_E_INVALID_ARG;
  }
  VMHSUtilFileLsOut out;
  out.ctx = ctx;
  out.items = op + "out/item/";
  if (ret >= 0) {
    ret = Vmdb_Unset(ctx, out.items.c_str()); // an earlier listing goes, whatever follows
  }
  // Becomes true only once a transaction has begun, which keeps the ending below from closing one
  // that never started.
  bool opened = false;
  if (ret >= 0) {
    // One commit for the whole listing: clients see it complete or not at all.
    ret = Vmdb_BeginTransaction(ctx);
    opened = ret >= 0;
  }
  // With both kinds switched off the folder is not opened; the command can still succeed and
  // report the free space.
  if (ret >= 0 && (listDirs || listFiles)) {
    ret = VMHSUtilFileList(&out, dir, filter, listDirs, listFiles, &text);
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt64(ctx, (op + "out/bytesFree/").c_str(), File_GetFreeSpace(dir.c_str()));
  }
  if (ret >= 0) {
    ret = Vmdb_SetBool(ctx, (op + "out/supportsLargeFiles/").c_str(),
                       File_SupportsLargeFiles(dir.c_str()));
  }
  if (opened) {
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    ret = ret < 0 ? ret : end;
  }
  if (ret < 0) {
    Log("VMHSCbUtilFileLs failed: %s (%s)\n", Vmdb_GetErrorText(ret), dir.c_str());
    // A failed listing leaves its own reason in text. A refused length or a later failed write
    // leaves it empty, and the text of the code is used.
    VMHSCmdFailed(ctx, opPath, ret, text.empty() ? Vmdb_GetErrorText(ret) : text.c_str());
    return;
  }
  VMHSCmdSetDone(ctx, opPath);
}

// ---- mkdir, mv

static void VMHSCbUtilFileMkdir(VmdbCtx *ctx, const char *opPath) {
  std::string dir;
  VmdbResult ret = VMDB_S_OK;
  if (VMHSUtilGet(ctx, std::string(opPath) + "in/dir/", &dir)) {
    ret = VMHSUtilFileMakeDirs(dir.c_str());
  }
  VMHSUtilFileEnd(ctx, opPath, ret);
}

static void VMHSCbUtilFileMv(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  std::string src;
  std::string dst;
  VmdbResult ret = VMDB_S_OK;
  if (VMHSUtilGet(ctx, op + "in/src/", &src) && VMHSUtilGet(ctx, op + "in/dst/", &dst)) {
    ret = VMHSUtilFileRename(src.c_str(), dst.c_str());
  }
  VMHSUtilFileEnd(ctx, opPath, ret);
}

// ---- stat

// The facts of an existing path, written below the op path's "out/".
static VmdbResult VMHSUtilFileGetStat(VmdbCtx *ctx, const std::string &op, const char *path) {
  // Checked before the transaction begins, so a missing path writes nothing.
  if (!File_Exists(path)) {
    return VMDB_E_BAD_PATH;
  }
  int64 size = File_GetSizeByName(path);
  int64 mtime = File_GetModTime(path);
  std::string out = op + "out/";
  VmdbResult ret = Vmdb_BeginTransaction(ctx);
  if (ret < 0) {
    return ret;
  }
  ret = Vmdb_SetInt64(ctx, (out + "size/").c_str(), size);
  // The modification time fills all three, so clients see the same value for access, modification
  // and change.
  for (const char *t : {"atime/", "mtime/", "ctime/"}) {
    if (ret >= 0) {
      ret = Vmdb_SetInt64(ctx, (out + t).c_str(), mtime);
    }
  }
  const struct {
    const char *name;
    Bool value;
  } flags[] = {
      {"isFifo/", FALSE}, {"isDir/", File_IsDirectory(path)}, {"isChr/", FALSE},
      {"isBlk/", FALSE},  {"isReg/", File_IsFile(path)},      {"isLnk/", FALSE},
      {"isSock/", FALSE},
  };
  // False flags are written too, so each flag has a value after success. Only isDir and isReg
  // depend on the path.
  for (const auto &f : flags) {
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, (out + f.name).c_str(), f.value);
    }
  }
  VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
  return ret < 0 ? ret : end;
}

static void VMHSCbUtilFileStat(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  std::string path;
  VmdbResult ret = VMDB_S_OK;
  if (VMHSUtilGet(ctx, op + "in/path/", &path)) {
    ret = VMHSUtilFileGetStat(ctx, op, path.c_str());
  }
  VMHSUtilFileEnd(ctx, opPath, ret);
}

// ---- parse

static void VMHSCbUtilFileParse(VmdbCtx *ctx, const char *opPath) {
  std::string op(opPath);
  std::string name;
  if (!VMHSUtilGet(ctx, op + "in/filename/", &name)) {
    VMHSUtilFileEnd(ctx, opPath, VMDB_E_INVALID_ARG);
    return;
  }
  char *dir = nullptr;
  char *base = nullptr;
  File_GetPathName(name.c_str(), &dir, &base);
  std::string last = base != nullptr ? base : "";
  // Only the base name is searched: "/a.d/file" has no suffix, and "/vm/a.b.rux" gives "a.b" and
  // ".rux". A leading dot counts as well, so ".hidden" is all suffix with an empty stem.
  size_t dot = last.rfind('.');
  std::string suffix = dot == std::string::npos ? "" : last.substr(dot);
  std::string stem = dot == std::string::npos ? last : last.substr(0, dot);
  // dir is passed on as it is below, so a missing half has to stop the command before the
  // transaction.
  VmdbResult ret = dir == nullptr || base == nullptr ? VMDB_E_NO_MEMORY
                                                     : Vmdb_BeginTransaction(ctx);
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (op + "out/dirname/").c_str(), dir);
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (op + "out/suffix/").c_str(), suffix.c_str());
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (op + "out/basename/").c_str(), stem.c_str());
    }
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    ret = ret < 0 ? ret : end;
  }
  free(dir);
  free(base);
  VMHSUtilFileEnd(ctx, opPath, ret);
}

// ---- Registration

VmdbResult VMHSUtilFile_RegisterCallbacks(VMHSState *vmhs) {
  static const struct {
    const char *op;
    VMHSCmdHandler handler;
  } ops[] = {
      {"getWritablePath", VMHSCbUtilFileGetWritablePath},
      {"ls", VMHSCbUtilFileLs},
      {"mv", VMHSCbUtilFileMv},
      {"stat", VMHSCbUtilFileStat},
      {"mkdir", VMHSCbUtilFileMkdir},
      {"parse", VMHSCbUtilFileParse},
  };
  Bool imp = !VMHSIsSingleUser(vmhs);
  VmdbResult ret = VMDB_S_OK;
  for (const auto &o : ops) {
    // The "##" takes the place of a command's id: the path registered for ls also covers
    // "util/file/cmd/##1/op/ls/".
    std::string path = vmhs->hostPath + "util/file/cmd/##/op/" + o.op + "/";
    ret = VMHSCmd_RegisterHandler(vmhs->cmds, path.c_str(), o.handler, imp, FALSE);
    if (ret < 0) {
      Warning("VMHSUtilFile_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(ret));
      // Stops at the first failure and returns its code; handlers registered before it stay
      // registered.
      break;
    }
  }
  return ret;
}
