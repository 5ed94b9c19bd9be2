// File utilities that are only string work or sit on top of the file I/O layer:
// path splitting, extensions, search paths, temporary files and copying.
#include "lib/file/file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/file/fileInt.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"
#include "lib/user/util.h"

// Bytes per read of File_CopyFromFdToFd.
#define FILE_COPY_CHUNK (1024 * 1024)

// A null path counts as a missing file.
Bool File_Exists(const char *path) {
  return path != NULL && FileIO_Access(path, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

Bool File_IsFullPath(const char *path) {
  return path != NULL && path[0] == '/';
}

// Splits after the last slash: "/a/b.c" has it at index 2, so dirLen is 3 and the parts are "/a/"
// and "b.c". Without a slash dirLen is 0 and the whole path is the base; "/a/" gives an empty
// base. The path itself must not be null.
void File_SplitName(const char *path, char **volume, char **dir, char **base) {
  const char *slash = strrchr(path, '/');
  size_t dirLen = slash == NULL ? 0 : (size_t)(slash - path) + 1;
  if (volume != NULL) {
    *volume = Util_SafeStrdup("");
  }
  if (dir != NULL) {
    *dir = Util_SafeStrndup(path, dirLen);
  }
  if (base != NULL) {
    *base = Util_SafeStrdup(path + dirLen);
  }
}

void File_GetPathName(const char *path, char **dir, char **base) {
  char *volume;
  char *d;
  File_SplitName(path, &volume, &d, base);
  std::string joined = std::string(volume) + d;
  free(volume);
  free(d);
  // Takes off one slash only, so "/a//b" gives "/a/". For "/c" nothing is left, and File_MakeTemp
  // turns that empty result back into "/".
  if (!joined.empty() && joined.back() == '/') {
    joined.pop_back();
  }
  if (dir != NULL) {
    *dir = Util_SafeStrdup(joined.c_str());
  }
}

// Cuts at most one extension, the text from the last dot on. "disk.tar.gz" with ".gz" listed
// becomes "disk.tar" plus newExt. When nothing matches, newExt is still appended: "a.txt" with old
// ".log" and new ".bak" gives "a.txt.bak". numExts must not exceed the number of strings passed,
// because va_arg cannot detect the end.
char *File_ReplaceExtension(const char *path, const char *newExt, int numExts, ...) {
  std::string result = path;
  // The dot may belong to a directory: for "/a.d/file" this is ".d/file", which does not equal
  // ".d", so the path stays whole.
  const char *dot = strrchr(path, '.');
  if (dot != NULL) {
    va_list args;
    va_start(args, numExts);
    for (int i = 0; i < numExts; i++) {
      const char *oldExt = va_arg(args, const char *);
      if (oldExt != NULL && strcmp(dot, oldExt) == 0) {
        result.resize((size_t)(dot - path));
        break;
      }
    }
    va_end(args);
  }
  result += newExt;
  char *copy = strdup(result.c_str());
  ASSERT_MEM_ALLOC(copy);
  return copy;
}

// Tries the file under its own path first and turns to searchPath only when that fails. The first
// hit wins, so the order of the entries matters. *result is left untouched when nothing is found.
Bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *baseDir,
                               char **result) {
  std::string found;
  std::string candidate = File_IsFullPath(file) ? std::string(file)
                                                : std::string(baseDir) + "/" + file;
  if (File_Exists(candidate.c_str())) {
    found = candidate;
  } else if (searchPath != NULL) {
    char *base;
    // The search uses the base name alone: "sub/x.cfg" with the entry "/etc" is looked up as
    // "/etc/x.cfg".
    File_GetPathName(file, NULL, &base);
    std::string entries = searchPath;
    size_t start = 0;
    // The test is <= so that an empty entry at the end is still visited. "a;" has size 2: after
    // "a", start is 2 and one more round takes the empty entry, which leads to baseDir itself.
    // After the last entry start is size + 1, which ends the loop.
    while (start <= entries.size()) {
      size_t end = entries.find(';', start);
      if (end == std::string::npos) {
        end = entries.size();
      }
      std::string entry = entries.substr(start, end - start);
      start = end + 1;
      if (File_IsFullPath(entry.c_str())) {
        candidate = entry + "/" + base;
      } else if (strcasecmp(entry.c_str(), ".") == 0) {
        candidate = std::string(baseDir) + "/" + base;
      } else {
        candidate = std::string(baseDir) + "/" + entry + "/" + base;
      }
      if (File_Exists(candidate.c_str())) {
        found = candidate;
        break;
      }
    }
    free(base);
  }
  if (found.empty()) {
    return FALSE;
  }
  if (result != NULL) {
    *result = File_FullPath(found.c_str());
  }
  return TRUE;
}

// Counts up from 0 until a name is free: with vm0 and vm1 present, prefix "vm" gives vm2. On
// failure *path stays null and errno tells the reason. On success the caller owns both the
// descriptor and the name.
int File_MakeTempEx(const char *dir, const char *prefix, char **path) {
  *path = NULL;
  if (dir == NULL || prefix == NULL) {
    errno = EINVAL;
    return -1;
  }
  std::string base = std::string(dir) + "/" + prefix;
  for (unsigned int n = 0;; n++) {
    std::string name = base + std::to_string(n);
    // O_EXCL makes the test for a free name and its creation one step, so two processes cannot get
    // the same file. It also refuses a symbolic link at that name.
    int fd = open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_LARGEFILE, 0600);
    if (fd >= 0) {
      *path = Util_SafeStrdup(name.c_str());
      return fd;
    }
    // Only a taken name is worth another number; other errors would come back for the next name as
    // well.
    if (errno != EEXIST) {
      // Saved because building and appending the message can change errno, which the caller reads.
      int err = errno;
      Msg_Append(MSG_MAGIC "(msg.file.maketemp.openFailed)Failed to create temporary file "
                           "\"%s\": %s.\n",
                 name.c_str(), ErrnoString(err));
      errno = err;
      return -1;
    }
  }
}

// A full path such as "/var/x/log" gives directory "/var/x" and prefix "log", so the first name
// tried is "/var/x/log0".
int File_MakeTemp(const char *tag, char **path) {
  *path = NULL;
  if (tag != NULL && File_IsFullPath(tag)) {
    char *dir;
    char *prefix;
    File_GetPathName(tag, &dir, &prefix);
    // "/name" splits into "" and "name": the root is the directory then.
    int fd = File_MakeTempEx(*dir == '\0' ? "/" : dir, prefix, path);
    free(dir);
    free(prefix);
    return fd;
  }
  char *dir = File_GetTmpDir(TRUE);
  if (dir == NULL) {
    return -1;
  }
  int fd = File_MakeTempEx(dir, tag != NULL ? tag : "qorvex", path);
  free(dir);
  return fd;
}

char *File_GetTmpDir(Bool usePref) {
  // Room for exactly the six candidates added below: preference, TMPDIR, "/tmp", "~", the current
  // directory and "/". Another candidate needs a larger array.
  std::string candidates[6];
  int count = 0;
  if (usePref) {
    char *pref = Preference_GetString(NULL, "tmpDirectory");
    if (pref != NULL) {
      candidates[count++] = pref;
      free(pref);
    }
  }
  const char *env = getenv("TMPDIR");
  if (env != NULL) {
    candidates[count++] = env;
  }
  candidates[count++] = "/tmp";
  candidates[count++] = "~";
  char *cwd = File_Cwd(NULL);
  if (cwd != NULL) {
    candidates[count++] = cwd;
    free(cwd);
  }
  candidates[count++] = "/";
  // The first writable directory wins, so the order above is the order of preference. The expanded
  // string itself is returned and belongs to the caller; rejected ones are freed here, where free
  // also accepts the null of a failed expansion.
  for (int i = 0; i < count; i++) {
    char *expanded = Util_ExpandString(candidates[i].c_str());
    if (expanded != NULL && File_IsWritableDir(expanded)) {
      return expanded;
    }
    free(expanded);
  }
  Warning("File_GetTmpDir: Couldn't get a temporary directory\n");
  return NULL;
}

// Appends a result's literal: a fixed text of the I/O layer without directives,
// passed as the literal so that its id is looked up like any other.
static void FileAppendResult(FileIOResult result) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  Msg_Append(FileIO_ErrorText(result));
#pragma GCC diagnostic pop
}

// Copies in chunks of 1 MiB until the read reports EOF. The descriptors are passed by value and
// not closed here; that stays with the caller. On failure the messages are already appended, and
// what was written so far remains in dst.
Bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst) {
  char *buf = static_cast<char *>(Util_SafeMalloc(FILE_COPY_CHUNK));
  Bool ok = TRUE;
  for (;;) {
    size_t got = 0;
    FileIOResult r = FileIO_Read(&src, buf, FILE_COPY_CHUNK, &got);
    // EOF is not an error here, as it may arrive together with the last bytes.
    if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
      Msg_Append(MSG_MAGIC "(msg.File.CopyFromFdToFd.read.failure)Read error: ");
      FileAppendResult(r);
      Msg_Append(MSG_MAGIC "(msg.File.doubleEnter).\n\n");
      ok = FALSE;
      break;
    }
    // Written before EOF is tested, or the tail would be lost. With 1.5 MiB, a second read that
    // returns 0.5 MiB along with EOF still has its bytes written before the loop ends.
    FileIOResult w = FileIO_Write(&dst, buf, got, NULL);
    if (w != FILEIO_SUCCESS) {
      Msg_Append(MSG_MAGIC "(msg.File.CopyFromFdToFd.write.failure)Write error: ");
      FileAppendResult(w);
      Msg_Append(MSG_MAGIC "(msg.File.doubleEnter).\n\n");
      ok = FALSE;
      break;
    }
    if (r == FILEIO_READ_ERROR_EOF) {
      break;
    }
  }
  free(buf);
  return ok;
}

// The answer to "the file exists": the preset, or the user's choice.
static int FileExistsAnswer(const char *path, int prompt, int attempt) {
  if (prompt == FILE_PROMPT_ASK) {
    // The button's index is returned as the answer, so the order must follow the enum: Retry 0,
    // Overwrite 1, Cancel 2.
    static const char *const buttons[] = {
        MSG_MAGIC "(button.file.create.retry)Retry",
        MSG_MAGIC "(button.file.create.overwrite)Overwrite",
        MSG_MAGIC "(button.cancel)Cancel",
        NULL,
    };
    return Msg_Question(buttons, FILE_PROMPT_CANCEL,
                        MSG_MAGIC "(msg.File.CreatePrompt.question)The '%s' file that %s was "
                                  "about to create already exists.\nTo allow %s to overwrite "
                                  "the content of the file, select Overwrite.\nTo allow %s to "
                                  "retry the operation after you have moved the file to "
                                  "another location, select Retry.\nTo cancel the operation, "
                                  "select Cancel.\n",
                        path, PRODUCT_TITLE, PRODUCT_TITLE, PRODUCT_TITLE);
  }
  // A preset Retry gets one more attempt: repeating it without end would hang.
  if (prompt == FILE_PROMPT_RETRY && attempt > 0) {
    return FILE_PROMPT_CANCEL;
  }
  return prompt;
}

FileIOResult File_CreatePrompt(FileIODescriptor *file, const char *path, uint32 access,
                               int prompt) {
  // CreateNew makes the open itself detect an existing file, with no gap between a test and the
  // creation. The action changes to CreateOrTruncate only after an Overwrite answer.
  FileIOOpenAction action = CreateNew;
  access |= AccessWrite;
  // A preset Retry opens twice at most: attempt 0 returns Retry, attempt 1 turns into Cancel. A
  // user who is asked may retry without limit.
  for (int attempt = 0;; attempt++) {
    FileIOResult r = FileIO_Open(file, path, access, action);
    if (r != FILEIO_OPEN_ERROR_EXIST) {
      return r;
    }
    int answer = FileExistsAnswer(path, prompt, attempt);
    if (answer == FILE_PROMPT_OVERWRITE) {
      action = CreateOrTruncate;
    } else if (answer != FILE_PROMPT_RETRY) {
      return FILEIO_CANCELLED;
    }
  }
}

// Codes not listed, EIO among them, become the general FILEIO_ERROR, so a nonzero errno does not
// map to success.
FileIOResult FileIO_ResultFromErrno(int err) {
  switch (err) {
  case 0:
    return FILEIO_SUCCESS;
  case EACCES:
  case EPERM:
    return FILEIO_NO_PERMISSION;
  case EEXIST:
    return FILEIO_OPEN_ERROR_EXIST;
  case ENOENT:
    return FILEIO_FILE_NOT_FOUND;
  case EFBIG:
    return FILEIO_FILE_TOO_BIG;
  case ENOSPC:
    return FILEIO_WRITE_ERROR_NOSPC;
  case EDQUOT:
    return FILEIO_WRITE_ERROR_DQUOT;
  default:
    return FILEIO_ERROR;
  }
}

// Fills a temporary file from src and puts it in dstPath's place, returning 0 or an errno value. A
// failure after FileReplace_Begin goes through FileReplace_Abort, and success through
// FileReplace_Commit, so the replacement is ended once on either path. With a null model no owner,
// mode or times are set here.
int FileCopyIntoReplacement(FileIODescriptor src, const char *dstPath, const struct stat *model) {
  FileReplace *replace;
  int err = FileReplace_Begin(dstPath, 0600, &replace);
  if (err != 0) {
    return err;
  }
  int fd = FileReplace_Fd(replace);
  if (model != NULL) {
    // The copy takes the place of the original: its owner (where this process may
    // set it), mode and times come along.
    if (geteuid() == 0 && fchown(fd, model->st_uid, model->st_gid) != 0) {
      err = errno;
    }
    // st_mode also holds the file type; the mask keeps the permission bits, so 0100644 becomes
    // 0644.
    if (err == 0 && fchmod(fd, model->st_mode & 07777) != 0) {
      err = errno;
    }
  }
  if (err == 0 && !File_CopyFromFdToFd(src, FileIO_CreateFDPosix(fd, O_WRONLY))) {
    // A failed copy must yield a nonzero code. With errno 0 passed on, the incomplete file would
    // go on to the commit.
    err = errno != 0 ? errno : EIO;
  }
  // Set after the copy, since each write would move the modification time again. A failure is
  // ignored, so times alone do not make the copy fail.
  if (err == 0 && model != NULL) {
    struct timespec times[2] = {model->st_atim, model->st_mtim};
    (void)futimens(fd, times);
  }
  if (err != 0) {
    FileReplace_Abort(replace);
    return err;
  }
  return FileReplace_Commit(replace);
}

// Creates dstPath as a new file, or replaces an existing one when the answer allows it. Cancel
// returns FALSE without appending a message here. src is first read after an open succeeded or an
// overwrite was chosen, so retries do not consume it.
Bool File_CopyFromFdToName(FileIODescriptor src, const char *dstPath, int prompt) {
  for (int attempt = 0;; attempt++) {
    FileIODescriptor dst;
    FileIO_Invalidate(&dst);
    // CreateNew also means that the unlink below removes only a file this call has created, not
    // one that was there before.
    FileIOResult r = FileIO_Open(&dst, dstPath, AccessWrite, CreateNew);
    if (r == FILEIO_SUCCESS) {
      Bool ok = File_CopyFromFdToFd(src, dst);
      // Some file systems report a failed write only at close, so an error here makes the whole
      // copy count as failed.
      if (FileIO_Close(&dst) != 0) {
        Msg_Append(MSG_MAGIC "(msg.File.CopyFromFdToName.close.failure)Unable to close the "
                             "'%s' file: %s.\n\n",
                   dstPath, LastErrnoString());
        ok = FALSE;
      }
      if (!ok) {
        // A half-written new file would pass for a copy.
        (void)unlink(dstPath);
      }
      return ok;
    }
    if (r == FILEIO_OPEN_ERROR_EXIST) {
      int answer = FileExistsAnswer(dstPath, prompt, attempt);
      if (answer == FILE_PROMPT_RETRY) {
        continue;
      }
      if (answer != FILE_PROMPT_OVERWRITE) {
        return FALSE;
      }
      int err = FileCopyIntoReplacement(src, dstPath, NULL);
      if (err == 0) {
        return TRUE;
      }
      // Turned into an I/O layer result so that a failed replacement shares the message below with
      // a failed open.
      r = FileIO_ResultFromErrno(err);
    }
    Msg_Append(MSG_MAGIC "(msg.File.CopyFromFdToName.create.failure)Unable to create a new "
                         "'%s' file: ",
               dstPath);
    FileAppendResult(r);
    Msg_Append(MSG_MAGIC "(msg.File.doubleEnter).\n\n");
    return FALSE;
  }
}

// Opens the source first, so a missing or unreadable source leaves the destination untouched. A
// failed close of the source gives FALSE even though the finished copy stays in place.
Bool File_CopyFromNameToName(const char *srcPath, const char *dstPath, int prompt) {
  FileIODescriptor src;
  FileIO_Invalidate(&src);
  FileIOResult r = FileIO_Open(&src, srcPath, AccessRead, OpenExisting);
  if (r != FILEIO_SUCCESS) {
    Msg_Append(MSG_MAGIC "(msg.File.CopyFromNameToName.open.failure)Unable to open the '%s' "
                         "file for read access: ",
               srcPath);
    FileAppendResult(r);
    Msg_Append(MSG_MAGIC "(msg.File.doubleEnter).\n\n");
    return FALSE;
  }
  Bool ok = File_CopyFromFdToName(src, dstPath, prompt);
  if (FileIO_Close(&src) != 0) {
    Msg_Append(MSG_MAGIC "(msg.File.CopyFromNameToName.close.failure)Unable to close the '%s' "
                         "file: %s.\n\n",
               srcPath, LastErrnoString());
    ok = FALSE;
  }
  return ok;
}

int64 File_GetSizeAlias(const char *path) {
  return File_GetSizeByName(path);
}

// ctime_r gives local time in a fixed layout such as "Thu Jan  1 00:00:00 1970" plus a newline.
// That needs 26 bytes, so 64 leave room for years of more than four digits.
char *TimeUtil_TimeToString(int64 time) {
  time_t t = (time_t)time;
  char buf[64];
  if (ctime_r(&t, buf) == NULL) {
    return NULL;
  }
  size_t len = strlen(buf);
  if (len > 0 && buf[len - 1] == '\n') {
    buf[len - 1] = '\0';
  }
  return Util_SafeStrdup(buf);
}

char *File_GetModTimeString(const char *path) {
  int64 t = File_GetModTime(path);
  // -1 is the failure value of File_GetModTime, so it gives NULL and not a date in 1969.
  return t == -1 ? NULL : TimeUtil_TimeToString(t);
}
