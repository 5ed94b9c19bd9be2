// The log file behind Log and Warning: its name, header line, the time-stamp and
// thread-name prefix of each line, keep-old rotation of earlier logs, byte-rate
// throttling and removal at exit.
//
// Each piece of a message reaches the file with a single write or writev, so
// lines from several threads never interleave inside a piece. The state lives in
// static storage without destructors, so logging keeps working while the process
// exits (exit handlers and panics log too).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "lib/misc/errnoString.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/config.h"
#include "lib/user/hostinfo.h"
#include "lib/user/infoLink.h"
#include "lib/user/log.h"
#include "lib/user/logInt.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"
#include "lib/user/util.h"

#define LOG_FORMAT_SIZE 4096
#define LOG_NAME_SIZE 4097
#define LOG_COPY_CHUNK 16384
#define LOG_THROTTLE_MARKER "\n<<< Log Throttled >>>\n"
// Sampling windows in microseconds. Throttling can start after more than 5 seconds, but once it is
// on, the rate is averaged over more than 60 seconds before it can end.
#define LOG_WINDOW_US 5000000
#define LOG_WINDOW_THROTTLED_US 60000000
#define LOG_TIME_STAMP_MAX 58
// Longest time stamp and thread name together. LogWriteText sizes its prefix buffer as this plus
// 3, which leaves room for the "| " separator.
#define LOG_PREFIX_NAME_MAX 62

// The log's whole mutable state apart from the clock, the hooks and the mutex. The strings are
// heap copies owned here and freed by hand, since the struct has no destructor. The initial values
// are also what LogInt_Reset goes back to.
struct LogState {
  // -1 while no file is open; LogWriteText then drops text instead of queueing it. It can stay
  // open after fileName is gone, as Log_Exit frees the name but leaves the descriptor.
  int fd = -1;
  Bool warningsLogOnly = TRUE;
  char *fileName = NULL;
  char *appName = NULL;
  char *version = NULL;
  Bool initialized = FALSE;
  Bool enabled = FALSE;
  Bool append = FALSE;
  Bool timeStamps = FALSE;
  Bool threadNames = FALSE;
  // From "log.keep": TRUE keeps the file at Log_RemoveFile, FALSE lets it go, and the default
  // keeps it unless isTemporary is set.
  int32 keep = TRISTATE_DEFAULT;
  int keepOld = 0;
  char *directory = NULL;
  void (*lockFn)(Bool lock) = NULL;
  uint32 throttleThreshold = 0;
  uint32 throttleRate = 0;
  // Bytes offered to the log while throttling is configured, including those then dropped.
  // Prefixes and headers are not counted.
  uint64 bytesLogged = 0;
  // Clock time and bytesLogged at the last rate sample; the next rate is measured from this pair.
  VmTimeType sampleTime = 0;
  uint64 sampleBytes = 0;
  // Size as tracked by adding up successful writes, compared with maxFileSize, where 0 means no
  // limit.
  uint64 fileSize = 0;
  uint64 maxFileSize = 0;
  Bool alwaysKeep = FALSE;
  Bool isTemporary = FALSE;
  // The last piece written had no newline, so the next one continues that line and gets no prefix.
  Bool midLine = FALSE;
  Bool throttled = FALSE;
  // Set during LogRotateBySize, so messages logged by the rotation itself cannot start another
  // one.
  Bool rotating = FALSE;
};

static LogState logState;
static LogClockFn logClock = NULL;
static LogHooks logHooks;

// Recursive, because logging happens inside log operations (failed renames,
// panics raised while a message is being written) on the same thread.
static pthread_mutex_t logMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

// Holds the log for a scope. The mutex is taken before lockFn and released after it, so lockFn
// runs with the mutex held. Guards nest on one thread, which happens when a log operation logs, so
// lockFn must accept nested calls too.
class LogLockGuard {
 public:
  LogLockGuard() {
    pthread_mutex_lock(&logMutex);
    if (logState.lockFn != NULL) {
      logState.lockFn(TRUE);
    }
  }
  ~LogLockGuard() {
    if (logState.lockFn != NULL) {
      logState.lockFn(FALSE);
    }
    pthread_mutex_unlock(&logMutex);
  }
  LogLockGuard(const LogLockGuard &) = delete;
  LogLockGuard &operator=(const LogLockGuard &) = delete;
};

} // namespace

// Clock for throttling and Log_Timing, replaceable through LogInt_SetClock. Line time stamps use
// time() and do not follow it.
static VmTimeType LogNow(void) {
  return logClock != NULL ? logClock() : Hostinfo_SystemTimerUS();
}

static char *LogStrdup(const char *s) {
  if (s == NULL) {
    return NULL;
  }
  char *copy = strdup(s);
  ASSERT_MEM_ALLOC(copy);
  return copy;
}

// The log descriptor takes over the file open on newFd.
static void LogReplaceDescriptor(int newFd) {
  LogState &s = logState;
  if (s.fd < 0) {
    s.fd = newFd;
    return;
  }
  // dup3 puts the new file on the old descriptor number and closes the old file in one step, so
  // s.fd never names a closed descriptor in between. The close-on-exec flag has to be given again,
  // as a duplicate does not inherit it.
  if (dup3(newFd, s.fd, O_CLOEXEC) < 0) {
    close(s.fd);
    s.fd = newFd;
    return;
  }
  close(newFd);
}

// Retries partial and interrupted writes and gives up silently on other errors, as there is
// nowhere left to report them.
static void LogWriteAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data += n;
    length -= (size_t)n;
  }
}

// Writes straight to the descriptor, bypassing LogWriteText, so the header has no prefix, is not
// throttled and cannot set off a size rotation. The line ends in a newline, so midLine is cleared
// and the next text starts with a prefix.
static void LogWriteHeader(void) {
  LogState &s = logState;
  char header[LOG_FORMAT_SIZE];
  Str_Format(header, sizeof header, "Log for %s pid=%d version=%s build=%s option=%s\n",
             s.appName != NULL ? s.appName : "", (int)getpid(), s.version != NULL ? s.version : "",
             QORVEX_BUILD_NAME, "Release");
  ssize_t n = write(s.fd, header, strlen(header));
  if (n > 0) {
    s.fileSize += (uint64)n;
  }
  s.midLine = FALSE;
}

// Keep-old rotation: name-0 is the newest earlier log, name-(k-1) the oldest.
// The number goes before the extension of the file name itself; a '.' in a
// directory name does not count as one.
static std::string LogNumberedName(const std::string &base, int i, const std::string &ext) {
  return base + "-" + std::to_string(i) + ext;
}

// With "/tmp/ui.log" and keepOld 3, this removes ui-2.log, then renames ui-1.log to ui-2.log,
// ui-0.log to ui-1.log and ui.log to ui-0.log. Going from the oldest down frees each target name
// before it is needed. Zero or less keeps no earlier logs and touches nothing.
static void LogBackupOldLogs(const char *name, int keepOld) {
  if (keepOld <= 0) {
    return;
  }
  std::string full(name);
  size_t slash = full.rfind('/');
  size_t dot = full.rfind('.');
  // "/logs.d/ui" therefore has no extension and becomes "/logs.d/ui-0".
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) {
    dot = std::string::npos;
  }
  std::string base = dot == std::string::npos ? full : full.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : full.substr(dot);

  std::string oldest = LogNumberedName(base, keepOld - 1, ext);
  // A missing file is normal until keepOld logs have piled up, so ENOENT is not reported here or
  // for the renames.
  if (unlink(oldest.c_str()) != 0 && errno != ENOENT) {
    Log("LOG failed to remove %s failed: %s\n", oldest.c_str(), LastErrnoString());
  }
  for (int i = keepOld - 1; i >= 0; i--) {
    std::string from = i > 0 ? LogNumberedName(base, i - 1, ext) : full;
    std::string to = LogNumberedName(base, i, ext);
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      Log("LOG failed to rename %s -> %s failed: %s\n", from.c_str(), to.c_str(),
          LastErrnoString());
    }
  }
}

// Opens a log file for appending and makes sure the name is the file that was
// opened: no symbolic link, and nothing swapped in between the open and the
// checks. Failures go to the pending messages.
static Bool LogOpenFile(const char *name, int *fdOut) {
  // Reading is needed because LogCopyCurrent later reads the log back through this descriptor.
  // O_APPEND sends each write to the end of the file, even after that copy has moved the offset to
  // the start.
  int fd = open(name, O_RDWR | O_CREAT | O_APPEND | O_LARGEFILE | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, because lstat below may overwrite errno. ELOOP alone does not prove that the
    // name itself is a link, as a loop among its directories gives the same error.
    int err = errno;
    struct stat ls;
    if (err == ELOOP && lstat(name, &ls) == 0 && S_ISLNK(ls.st_mode)) {
      Msg_Append("@&!*@*@(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", name);
    } else {
      Msg_Append("@&!*@*@(msg.log.openFailed)Cannot open/create log file '%s': %s\n", name,
                 ErrnoString(err));
    }
    return FALSE;
  }

  struct stat fs, ls;
  Bool ok = FALSE;
  if (fstat(fd, &fs) != 0) {
    Msg_Append("@&!*@*@(msg.log.openFstatFailed)Cannot fstat file %s: '%s'\n", name,
               LastErrnoString());
  } else if (lstat(name, &ls) != 0) {
    Msg_Append("@&!*@*@(msg.log.openLstatFailed)Cannot stat file %s: '%s'\n", name,
               LastErrnoString());
  } else if (S_ISLNK(ls.st_mode)) {
    Msg_Append("@&!*@*@(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", name);
  } else if (fs.st_dev != ls.st_dev || fs.st_ino != ls.st_ino) {
    Msg_Append("@&!*@*@(msg.log.openChanged)Log file '%s' has changed.\n", name);
  } else {
    ok = TRUE;
  }
  if (!ok) {
    close(fd);
    return FALSE;
  }
  *fdOut = fd;
  return TRUE;
}

// Copies the whole current log into the file open on newFd. On failure the new
// file is closed and removed, and the reason is on the pending messages.
static Bool LogCopyCurrent(int newFd, const char *newName) {
  LogState &s = logState;
  enum { COPY_OK, COPY_TRUNCATE, COPY_SEEK, COPY_WRITE } failure = COPY_OK;
  int err = 0;

  // In append mode the target's existing contents stay and the current log is added after them.
  if (!s.append && ftruncate(newFd, 0) != 0) {
    failure = COPY_TRUNCATE;
    err = errno;
  } else if (lseek(s.fd, 0, SEEK_SET) < 0) {
    failure = COPY_SEEK;
    err = errno;
  } else {
    char buf[LOG_COPY_CHUNK];
    // The break in the inner write loop leaves that loop alone; this condition then ends the copy
    // once a failure is recorded.
    while (failure == COPY_OK) {
      ssize_t n = read(s.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0) {
        break;
      }
      if (n < 0) {
        failure = COPY_WRITE;
        err = errno;
        break;
      }
      const char *p = buf;
      while (n > 0) {
        ssize_t w = write(newFd, p, (size_t)n);
        if (w < 0 && errno == EINTR) {
          continue;
        }
        if (w <= 0) {
          failure = COPY_WRITE;
          // A write that returns 0 does not set errno, so a reason is supplied.
          err = w < 0 ? errno : ENOSPC;
          break;
        }
        p += w;
        n -= w;
      }
    }
  }

  switch (failure) {
  case COPY_OK:
    return TRUE;
  case COPY_TRUNCATE:
    Msg_Append("@&!*@*@(msg.log.copyFtruncateFailed)Cannot truncate log file '%s': %s\n", newName,
               ErrnoString(err));
    break;
  case COPY_SEEK:
    Msg_Append("@&!*@*@(msg.log.copyLseekFailed)Cannot seek to start of file '%s': %s\n",
               s.fileName, ErrnoString(err));
    break;
  case COPY_WRITE:
    Msg_Append("@&!*@*@(msg.log.copyWriteFailed)Write error copying data to '%s': %s\n", newName,
               ErrnoString(err));
    break;
  }
  close(newFd);
  if (unlink(newName) != 0) {
    Msg_Append("@&!*@*@(msg.log.switchUnlinkFailed)Failed to remove log file '%s': %s\n", newName,
               LastErrnoString());
  }
  return FALSE;
}

// The new name becomes the log's; the old one is freed.
static void LogSwitchBookkeeping(char *newName, Bool isTemporary) {
  LogState &s = logState;
  // When the name is unchanged, LogSwitchFile passes s.fileName itself, which must not be freed.
  // Otherwise the log takes ownership of newName.
  if (s.fileName != newName) {
    free(s.fileName);
    s.fileName = newName;
  }
  // InfoLink_SetParam makes its own copy, so the link for topic 8 stays valid after this name is
  // freed.
  InfoLink_SetParam("logFile", newName);
  s.isTemporary = isTemporary;
  // Asks the file for its size, because in append mode it may hold earlier text. Callers write the
  // header first, so it is included and replaces the count LogWriteHeader kept.
  struct stat st;
  if (fstat(s.fd, &st) != 0) {
    Log("LOG fstat failed: %s\n", LastErrnoString());
    s.fileSize = 0;
  } else {
    s.fileSize = (uint64)st.st_size;
  }
}

// Moves logging to newName (owned by the log from here on). On failure the old
// file stays in use and the reasons are on the pending messages.
static Bool LogSwitchFile(char *newName, Bool isTemporary, Bool rotate) {
  LogState &s = logState;
  // With logging off the name is still consumed and the switch counts as a success, so Log_InitEx
  // does not end the program over a file nobody wants.
  if (!s.enabled) {
    free(newName);
    return TRUE;
  }
  // After Log_Exit the descriptor can be open with no name. That counts as having no current log,
  // since there is no name to rename or remove.
  Bool haveCurrent = s.fd >= 0 && s.fileName != NULL;
  if (haveCurrent && strcmp(newName, s.fileName) == 0) {
    free(newName);
    LogSwitchBookkeeping(s.fileName, isTemporary);
    return TRUE;
  }

  // The new log starts empty: rotation was asked for and append is off. Older files under newName
  // are numbered away first, so neither the rename nor the open below destroys them.
  Bool fresh = rotate && !s.append;
  if (s.keepOld >= 1 && !isTemporary && fresh) {
    LogBackupOldLogs(newName, s.keepOld);
  }
  // A rename keeps the same file behind s.fd, so earlier lines move along and no second header is
  // needed. It fails across file systems, for example, and then the copy below does the work.
  if (fresh && haveCurrent && rename(s.fileName, newName) == 0) {
    LogSwitchBookkeeping(newName, isTemporary);
    return TRUE;
  }

  int newFd;
  if (LogOpenFile(newName, &newFd)) {
    if (!haveCurrent) {
      LogReplaceDescriptor(newFd);
      if (fresh && ftruncate(s.fd, 0) != 0) {
        Log("LOG failed to truncate %s: %s\n", newName, LastErrnoString());
      }
      LogWriteHeader();
      LogSwitchBookkeeping(newName, isTemporary);
      return TRUE;
    }
    // Without rotation the old file is left where it is and logging goes on at the end of the new
    // one.
    if (!rotate) {
      LogReplaceDescriptor(newFd);
      LogWriteHeader();
      LogSwitchBookkeeping(newName, isTemporary);
      return TRUE;
    }
    struct stat cur, neu;
    // Device and inode together identify a file. Copying it onto itself in append mode would keep
    // reading back what it had just added, and never reach the end.
    if (fstat(s.fd, &cur) == 0 && fstat(newFd, &neu) == 0 && cur.st_dev == neu.st_dev &&
        cur.st_ino == neu.st_ino) {
      // Two names of one file: nothing to move.
      close(newFd);
      LogSwitchBookkeeping(newName, isTemporary);
      return TRUE;
    }
    if (LogCopyCurrent(newFd, newName)) {
      // LogSwitchBookkeeping frees s.fileName, so the old name is copied for the unlink. The old
      // file is removed after the switch, so a failed copy leaves it intact and the warning below
      // lands in the new log.
      char *oldName = LogStrdup(s.fileName);
      LogReplaceDescriptor(newFd);
      LogSwitchBookkeeping(newName, isTemporary);
      if (unlink(oldName) != 0) {
        Warning("Failed to unlink log file '%s': %s\n", oldName, LastErrnoString());
      }
      free(oldName);
      return TRUE;
    }
  }

  Msg_Append("@&!*@*@(msg.log.switchFailed)Unable to open log file \"%s\". Check your "
             "configuration to make sure that the path specified for the log file is valid, "
             "and that you have write privileges in this directory.\n",
             newName);
  if (haveCurrent) {
    Msg_Append("@&!*@*@(msg.log.switchFailedHasOldFile)The current log file is still '%s'.\n",
               s.fileName);
  }
  free(newName);
  return FALSE;
}

// Decides whether a text offered to the log is dropped. When throttling begins
// the text is replaced by the marker, which is written once.
static Bool LogIsThrottled(const char **text, size_t *length) {
  LogState &s = logState;
  if (s.throttleRate == 0) {
    return FALSE;
  }
  // Dropped text counts as well, so throttling lasts as long as the program keeps offering too
  // much, not just while it gets written.
  s.bytesLogged += *length;
  if (s.bytesLogged < s.throttleThreshold) {
    return FALSE;
  }
  VmTimeType window = s.throttled ? LOG_WINDOW_THROTTLED_US : LOG_WINDOW_US;
  VmTimeType now = LogNow();
  // The clock went backwards: sampling restarts from here, and the current throttling state
  // stands.
  if (now < s.sampleTime) {
    s.sampleTime = now;
    s.sampleBytes = s.bytesLogged;
    return s.throttled;
  }
  VmTimeType elapsed = now - s.sampleTime;
  if (elapsed <= window) {
    return s.throttled;
  }
  // With a limit of 1000, a sample at 10 s with 2,000,000 bytes and now 16 s with 2,012,000:
  // 12,000 / 6 = 2000, so throttling begins. The elapsed time exceeds 5 seconds here, so the
  // divisor is at least 5.
  uint64 rate = (s.bytesLogged - s.sampleBytes) / (uint64)(elapsed / 1000000);
  Bool answer;
  if (rate > s.throttleRate) {
    // The old state is the answer: FALSE on the first excess lets the marker through in place of
    // the text, TRUE on later ones drops it. The marker opens with a newline to end a half-written
    // line.
    answer = s.throttled;
    s.throttled = TRUE;
    *text = LOG_THROTTLE_MARKER;
    *length = sizeof LOG_THROTTLE_MARKER - 1;
  } else {
    s.throttled = FALSE;
    answer = FALSE;
  }
  s.sampleTime = now;
  s.sampleBytes = s.bytesLogged;
  return answer;
}

static void LogRotateBySize(void) {
  LogState &s = logState;
  if (s.rotating || s.fileName == NULL) {
    return;
  }
  s.rotating = TRUE;
  // The descriptor still points to the renamed file here, so rename failures are logged there.
  if (s.keepOld > 0) {
    LogBackupOldLogs(s.fileName, s.keepOld);
  }
  int newFd;
  if (LogOpenFile(s.fileName, &newFd)) {
    LogReplaceDescriptor(newFd);
    s.fileSize = 0;
    LogWriteHeader();
  } else {
    Msg_Append("@&!*@*@(msg.log.switchFailed)Unable to open log file \"%s\". Check your "
               "configuration to make sure that the path specified for the log file is "
               "valid, and that you have write privileges in this directory.\n",
               s.fileName);
    // With no file to write to, logging stops: LogWriteText drops text while fd is -1.
    close(s.fd);
    s.fd = -1;
  }
  s.rotating = FALSE;
}

// The one way text reaches the file.
static void LogWriteText(const char *text, size_t length) {
  LogLockGuard guard;
  LogState &s = logState;
  if (!s.enabled || s.fd < 0) {
    return;
  }
  // Comes before the prefix and the split into lines, as it may swap the whole text for the
  // marker.
  if (LogIsThrottled(&text, &length)) {
    return;
  }

  char prefix[LOG_PREFIX_NAME_MAX + 3];
  size_t prefixLen = 0;
  // Built once per call, so the lines of one text share a stamp. A stamp such as "Jan 05 12:34:56:
  // " takes 17 bytes, which leaves 62 - 17 = 45 for the thread name; longer names are cut.
  if (s.timeStamps) {
    time_t now = time(NULL);
    struct tm tm;
    if (localtime_r(&now, &tm) != NULL) {
      prefixLen = strftime(prefix, LOG_TIME_STAMP_MAX + 1, "%b %d %H:%M:%S: ", &tm);
    }
  }
  if (s.threadNames) {
    const char *name = Log_ThreadName();
    size_t room = LOG_PREFIX_NAME_MAX - prefixLen;
    size_t nameLen = name != NULL ? strnlen(name, room) : 0;
    memcpy(prefix + prefixLen, name, nameLen);
    prefixLen += nameLen;
    memcpy(prefix + prefixLen, "| ", 2);
    prefixLen += 2;
  }

  const char *piece = text;
  const char *end = text + length;
  // Splits the text after each newline. "a\nb" gives two prefixed pieces and leaves midLine set,
  // so a following "c\n" is joined to b without a prefix. Empty text writes nothing.
  while (piece < end) {
    const char *nl = static_cast<const char *>(memchr(piece, '\n', (size_t)(end - piece)));
    size_t pieceLen = nl != NULL ? (size_t)(nl + 1 - piece) : (size_t)(end - piece);
    ssize_t n;
    if (prefixLen == 0 || s.midLine) {
      n = write(s.fd, piece, pieceLen);
    } else {
      struct iovec iov[2];
      iov[0].iov_base = prefix;
      iov[0].iov_len = prefixLen;
      iov[1].iov_base = const_cast<char *>(piece);
      iov[1].iov_len = pieceLen;
      // Prefix and piece go out in one call, because two writes could let another process
      // appending to the file get in between.
      n = writev(s.fd, iov, 2);
    }
    if (n > 0) {
      s.fileSize += (uint64)n;
    }
    s.midLine = piece[pieceLen - 1] != '\n';
    piece += pieceLen;
  }

  // Checked after the whole text, so one text is not split between two files, though the file may
  // pass the limit by that text's length.
  if (s.maxFileSize != 0 && s.fileSize > s.maxFileSize) {
    LogRotateBySize();
  }
}

// The early test saves formatting when logging is off; LogWriteText checks again under the lock.
void Log_VWrite(const char *fmt, va_list args) {
  if (!logState.enabled) {
    return;
  }
  char buf[LOG_FORMAT_SIZE];
  Str_VFormat(buf, sizeof buf, fmt, args);
  LogWriteText(buf, strlen(buf));
}

void Log(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Log_VWrite(fmt, args);
  va_end(args);
}

void Log_SetHooks(const LogHooks *hooks) {
  LogLockGuard guard;
  logHooks = hooks != NULL ? *hooks : LogHooks();
}

LogHooks LogInt_GetHooks(void) {
  LogLockGuard guard;
  return logHooks;
}

// Returns NULL when no hook is installed. LogWriteText calls the hook with the log locked.
const char *Log_ThreadName(void) {
  return logHooks.threadName != NULL ? logHooks.threadName() : NULL;
}

// Formats for itself instead of going through Log_VWrite, because the same text may also go to
// stderr. That copy appears even if logging is off or the text was throttled, and it has no
// prefix.
void Warning(const char *fmt, ...) {
  char buf[LOG_FORMAT_SIZE];
  va_list args;
  va_start(args, fmt);
  Str_VFormat(buf, sizeof buf, fmt, args);
  va_end(args);
  size_t length = strlen(buf);
  LogWriteText(buf, length);
  if (!logState.warningsLogOnly) {
    LogWriteAll(STDERR_FILENO, buf, length);
  }
}

void Warning_SetLogOnly(Bool logOnly) {
  logState.warningsLogOnly = logOnly;
}

Bool Warning_IsLogOnly(void) {
  return logState.warningsLogOnly;
}

Bool Log_Init(char *fileName, const char *configKey, const char *prefix) {
  return Log_InitWithConfig(fileName, configKey, prefix, PRODUCT_TITLE, QORVEX_VERSION_TEXT);
}

// Reads the settings and passes them to Log_InitEx. Negative throttle values become 0: a rate of 0
// turns throttling off, and a threshold of 0 applies the rate from the first byte. Earlier logs
// are rotated when the name is derived, not when the caller gives one. The final 0 means no size
// limit.
Bool Log_InitWithConfig(char *fileName, const char *configKey, const char *prefix,
                        const char *appName, const char *version) {
  Bool logging = Preference_GetBool(TRUE, "logging");
  Bool append = Preference_GetBool(FALSE, "log.append");
  int keepOld = Preference_GetInt(3, "log.keepold");
  int32 threshold = Preference_GetInt(1000000, "log.throttleThreshold");
  int32 rate = Preference_GetInt(1000, "log.throttleBytesPerSec");
  return Log_InitEx(fileName, configKey, prefix, appName, version, logging, append, keepOld,
                    threshold < 0 ? 0 : (uint32)threshold, rate < 0 ? 0 : (uint32)rate,
                    fileName == NULL, 0);
}

// The name of the log file when none is given: the configured one, else one in
// the log directory, else a per-process one in the private temporary directory.
static char *LogDeriveName(const char *configKey, const char *prefix, Bool *isTemporary) {
  LogState &s = logState;
  *isTemporary = FALSE;
  if (configKey != NULL) {
    // The configuration is read instead of the preferences when the hook finds a peer.
    Bool ipcPeer = logHooks.findIpcPeer != NULL && logHooks.findIpcPeer(1) != NULL;
    char *name = ipcPeer ? Config_GetPathName(NULL, "%s", configKey)
                         : Preference_GetPathName(NULL, configKey);
    if (name != NULL && *name != '\0') {
      return name;
    }
    free(name);
  }

  // With directory "/var/log", prefix "ui" gives "/var/log/qorvex-ui.log" and an empty prefix
  // "/var/log/qorvex.log". In the temporary directory the same prefixes give "ui-$PID.log" and
  // "$PID.log", with $PID left for Util_ExpandString.
  const char *dash = *prefix != '\0' ? "-" : "";
  char text[LOG_NAME_SIZE];
  if (s.directory != NULL) {
    Str_Format(text, sizeof text, "%s%s%s%s.log", s.directory, "/qorvex", dash, prefix);
  } else {
    char *tmpDir = logHooks.safeTmpDir != NULL ? logHooks.safeTmpDir(TRUE) : NULL;
    if (tmpDir == NULL) {
      Panic("Cannot get temporary directory for log file.\n");
    }
    Str_Format(text, sizeof text, "%s/%s%s$PID.log", tmpDir, prefix, dash);
    free(tmpDir);
    *isTemporary = TRUE;
  }
  char *name = Util_ExpandString(text);
  if (name == NULL) {
    Msg_Reset(TRUE);
    Panic("Cannot get log file name.\n");
  }
  return name;
}

// Stores the settings, then opens or moves the log through LogSwitchFile, which takes ownership of
// fileName whether or not it succeeds. The settings must be stored first, as the switch reads
// enabled, append and keepOld and the header uses appName and version. It may be called again to
// move a running log.
Bool Log_InitEx(char *fileName, const char *configKey, const char *prefix, const char *appName,
                const char *version, Bool logging, Bool append, int keepOld,
                uint32 throttleThreshold, uint32 throttleRate, Bool rotate, uint64 maxFileSize) {
  LogLockGuard guard;
  LogState &s = logState;

  free(s.appName);
  s.appName = LogStrdup(appName);
  free(s.version);
  s.version = LogStrdup(version);
  s.keep = Preference_GetTriState(TRISTATE_DEFAULT, "log.keep");
  s.enabled = logging;
  s.append = append;
  s.timeStamps = Preference_GetBool(TRUE, "log.timeStamp");
  s.threadNames = Preference_GetBool(TRUE, "log.threadName");
  s.rotating = FALSE;
  s.keepOld = keepOld;
  s.throttleThreshold = throttleThreshold;
  s.throttleRate = throttleRate;
  s.maxFileSize = maxFileSize;

  // Neither a name nor a key to find one: the settings change, and the file in use, if there is
  // one, stays.
  if (fileName == NULL && configKey == NULL) {
    s.initialized = TRUE;
    return TRUE;
  }

  Bool isTemporary = FALSE;
  char *name = fileName;
  if (name == NULL) {
    name = LogDeriveName(configKey, prefix != NULL ? prefix : "", &isTemporary);
  }
  if (!LogSwitchFile(name, isTemporary, rotate)) {
    // FALSE is returned to the caller just when an earlier file can carry on.
    if (s.fd < 0) {
      // Nothing can be written anywhere: the program cannot go on.
      Msg_Post(MSG_ERROR, "@&!*@*@(msg.log.initFailed)Unable to proceed without a log file.\n");
      Util_ExitProcess(1);
    }
    // The earlier file is still open and in use; the reasons stay pending.
    s.initialized = TRUE;
    return FALSE;
  }
  s.initialized = TRUE;
  return TRUE;
}

// Frees the strings but leaves fd and enabled alone, so later messages still reach the file.
// Log_RemoveFile needs both initialized and fileName, so it has to be called before this.
void Log_Exit(void) {
  LogLockGuard guard;
  LogState &s = logState;
  s.lockFn = NULL;
  s.initialized = FALSE;
  free(s.fileName);
  s.fileName = NULL;
  free(s.directory);
  s.directory = NULL;
  free(s.appName);
  s.appName = NULL;
  free(s.version);
  s.version = NULL;
}

// Keeps a copy for the next name LogDeriveName makes up; the current log does not move. NULL goes
// back to the temporary directory.
void Log_SetDirectory(const char *dir) {
  LogLockGuard guard;
  char *copy = NULL;
  if (dir != NULL) {
    copy = strdup(dir);
    ASSERT_MEM_ALLOC(copy);
  }
  free(logState.directory);
  logState.directory = copy;
}

// The string belongs to the log and is freed by the next switch, removal or Log_Exit. NULL if
// there is no named file.
const char *Log_GetFileName(void) {
  return logState.fileName;
}

// A rate of 0 makes LogIsThrottled return at once. The next Log_InitEx sets a rate again.
void Log_DisableThrottling(void) {
  LogLockGuard guard;
  logState.throttleRate = 0;
  logState.throttled = FALSE;
}

void Log_SetAlwaysKeep(Bool alwaysKeep) {
  LogLockGuard guard;
  // Once set (by a panic), the log is only removed by force.
  if (alwaysKeep) {
    logState.alwaysKeep = TRUE;
  }
}

// Returns FALSE just when the unlink fails; keeping the file on purpose, or having none, counts as
// success.
Bool Log_RemoveFile(Bool force) {
  LogLockGuard guard;
  LogState &s = logState;
  if (!s.initialized) {
    Log("LOG trying to remove log file when not initialized.\n");
    return TRUE;
  }
  if (!force &&
      (s.alwaysKeep || s.keep == TRISTATE_TRUE || (s.keep == TRISTATE_DEFAULT && !s.isTemporary))) {
    return TRUE;
  }
  if (s.fileName == NULL) {
    return TRUE;
  }
  // Logged while the file is still open, since text is dropped once fd is -1.
  Log("LOG removing %s.\n", s.fileName);
  if (s.fd >= 0) {
    close(s.fd);
    s.fd = -1;
  }
  Bool removed = unlink(s.fileName) == 0;
  free(s.fileName);
  s.fileName = NULL;
  return removed;
}

// Logs 16 bytes per line as hex pairs, then as characters, with '.' for bytes outside 32 to 126. A
// length of 0 logs nothing.
void Log_HexDump(const char *prefix, const void *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  if (prefix == NULL) {
    prefix = "";
  }
  for (size_t off = 0; off < length; off += 16) {
    size_t run = length - off < 16 ? length - off : 16;
    char hex[16 * 3 + 1];
    char chars[16 + 1];
    // Blanks first, so a short last line keeps its character column aligned. With 18 bytes, the
    // second line has two pairs and 42 spaces before the characters.
    memset(hex, ' ', 16 * 3);
    memset(chars, ' ', 16);
    hex[16 * 3] = '\0';
    chars[16] = '\0';
    for (size_t i = 0; i < run; i++) {
      unsigned char b = bytes[off + i];
      hex[3 * i] = digits[b >> 4];
      hex[3 * i + 1] = digits[b & 0xf];
      chars[i] = b >= 32 && b <= 126 ? (char)b : '.';
    }
    Log("%s%s%s\n", prefix, hex, chars);
  }
}

// Measures from the time in *record and stores the current time there, so calls can be chained. A
// count of 0 starts timing, 1 reports the elapsed time, and a larger count adds the average: 500
// us over 4 gives 125.00us.
void Log_Timing(VmTimeType *record, int count, const char *name) {
  VmTimeType now = LogNow();
  uint32 elapsed = (uint32)(now - *record);
  *record = now;
  if (count == 0) {
    if (name != NULL) {
      Log("%s: start timing\n", name);
    }
    return;
  }
  if (name == NULL) {
    name = "";
  }
  if (count == 1) {
    Log("%s: elapsed time %uus\n", name, elapsed);
  } else {
    Log("%s: elapsed time %uus / %d = %.2fus\n", name, elapsed, count, (double)elapsed / count);
  }
}

// Counts samples in power-of-two buckets owned by the caller. When limit samples are in, the table
// is logged and *sampleCount returns to 0, which makes the next call clear the buckets. The caller
// must therefore start with *sampleCount at 0.
void Log_Histogram(uint32 value, uint32 *buckets, int numBuckets, const char *name,
                   int *sampleCount, int limit) {
  if (numBuckets <= 0) {
    return;
  }
  if (*sampleCount == 0) {
    memset(buckets, 0, sizeof *buckets * (size_t)numBuckets);
  }
  // The position of the highest set bit: 5 has 29 leading zeros, so 31 - 29 = 2, the bucket for 4
  // to 7. Zero is handled apart because __builtin_clz is undefined for it. Values too large for
  // the table go to the last bucket.
  int index = value <= 1 ? 0 : 31 - __builtin_clz(value);
  if (index > numBuckets - 1) {
    index = numBuckets - 1;
  }
  buckets[index]++;
  if (++*sampleCount < limit) {
    return;
  }
  if (name == NULL) {
    name = "";
  }
  for (int i = 0; i < numBuckets; i += 4) {
    std::string line;
    for (int j = i; j < numBuckets && j < i + 4; j++) {
      char pair[32];
      // Lower bound of the bucket. Shifting a 32-bit value by 32 or more is undefined, so buckets
      // past 31 show 0.
      uint32 bound = j < 32 ? (uint32)1 << j : 0;
      Str_Format(pair, sizeof pair, "%s%8u,%-5d", j == i ? "" : " ", bound, (int)buckets[j]);
      line += pair;
    }
    Log("%s: %s\n", name, line.c_str());
  }
  *sampleCount = 0;
}

void LogInt_SetClock(LogClockFn clock) {
  logClock = clock;
}

// Log_Exit frees the strings before the state is overwritten, or their pointers would be lost. It
// leaves the descriptor open, so that is closed here. The clock and hooks are outside LogState and
// stay as they are.
void LogInt_Reset(void) {
  LogLockGuard guard;
  Log_Exit();
  if (logState.fd >= 0) {
    close(logState.fd);
  }
  logState = LogState();
}
