// The ulm library's leveled logger, separate from the program's log file, and
// its local-time helpers.
//
// A Logger is a writer that frames each entry with a header: "[DATE " and the
// local date and time when more than an hour has passed since the last date
// stamp (always for the first entry), else "[" and the time elapsed since that
// stamp as hh:mm:ss.mmm; then " ", the level name and "] ". Entries end with a
// line feed and a flush. Entries of all threads, on a root logger and its
// copies, never interleave: a thread that begins an entry while another's is
// open waits for it. An entry at level "panic" aborts the process once written.
//
// One logger may be installed for the process; the library's own log
// statements (LogAt) test its level first and do nothing without one.
//
//   ulm::SystemEventLib::LogAt(ulm::SystemEventLib::LEVEL_INFO,
//                              ulm::IO::CStringArg("opened "), ulm::IO::StringArg(path));
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmFormat.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmString.h"
#include "lib/ulm/ulmThread.h"

namespace ulm {

namespace TimeLib {

// Broken-down local time.
struct DateTime {
  int32 century; // the year / 100, for example 20
  int32 year;    // within the century, 0 to 99
  int32 month;   // 1 to 12
  int32 day;     // of the month
  int32 hour;
  int32 minute;
  int32 second;
  int32 reserved;   // always 0
  int32 zoneOffset; // minutes west of UTC
  Bool daylightSaving;
  char zoneName[32]; // at most 31 characters and a NUL
};

// Milliseconds since 1970 from the time of day.
int64 NowMillis();
// The local time of seconds since 1970; a negative value, or one the system
// cannot convert, gives second 0.
void ToLocalTime(int64 seconds, DateTime &out);
// Seconds since 1970 of a record; FromLocalTime(ToLocalTime(t)) is t.
int64 FromLocalTime(const DateTime &date);
void LocalNow(DateTime &out);

} // namespace TimeLib

namespace SystemEventLib {

// An entry is written when its level is at most the logger's.
enum {
  LEVEL_NONE = 0,    // "none": writes nothing
  LEVEL_QUIET = 1,   // "quiet"
  LEVEL_PANIC = 2,   // "panic": the end of the entry aborts the process
  LEVEL_ERROR = 3,   // "error"
  LEVEL_WARNING = 4, // "warning"
  LEVEL_INFO = 5,    // "info": a new logger's level
  LEVEL_VERBOSE = 6, // "verbose"
  LEVEL_TRIVIA = 7,  // "trivia"
};

struct LoggerShared;

class Logger : public virtual IO::Writer {
 public:
  // A root logger with its own lock and stamps (NewLogger).
  explicit Logger(IO::Writer *writer);
  // A copy of source (CopyLogger).
  explicit Logger(Logger *source);
  // A root frees its lock, condition, writer and stamps; a copy drops its
  // reference on its source. Holders of a shared logger call Release instead.
  ~Logger() override;

  void ToString(StringLib::String &out) override;
  // The writer's operations, unchanged: text written between BeginEntry and
  // EndEntry lands in the writer as it is.
  const char *GetName() override;
  int32 Write(const void *bytes, int32 length) override;
  void Flush() override;
  void Close() override;
  // Waits until no entry is open, opens one at level and writes its header.
  virtual void BeginEntry(int32 level);
  // Writes the line feed, flushes and closes the entry; aborts after a panic
  // entry. Without an open entry raises RuntimeException "Missing log level".
  virtual void EndEntry();
  // Closes the open entry without writing anything, for an entry given up
  // because its writer failed.
  void AbandonEntry();

  // References: the Release that drops the last one deletes the logger. Both
  // raise "RefCount::Inc" or "RefCount::Dec" on a logger already released.
  void AddRef();
  void Release();

  int32 GetLevel() const { return level; }
  // Sets the level by its exact name ("info"); FALSE for any other name.
  Bool SetLevel(const StringLib::String &name);
  // Raises RuntimeException "Unknown log level" for a level outside the table.
  const StringLib::String &GetLevelName() const;

 private:
  void WriteHeader(int64 now, int32 entryLevel);

  LoggerShared *shared; // the root's; copies share it
  ThreadLib::RefCount references;
  int32 level;
  Logger *source; // null for a root
};

// The scope of one entry written by hand: begins it, and when the scope is left
// without End (an exception from the writer) closes it so that other threads
// can log again.
class LogEntry {
 public:
  LogEntry(Logger *logger, int32 level) : logger(logger) { logger->BeginEntry(level); }
  LogEntry(const LogEntry &) = delete;
  LogEntry &operator=(const LogEntry &) = delete;
  ~LogEntry() {
    if (logger != nullptr) {
      logger->AbandonEntry();
    }
  }
  void End() {
    Logger *l = logger;
    logger = nullptr;
    l->EndEntry();
  }

 private:
  Logger *logger;
};

// A root logger that owns writer.
Logger *NewLogger(IO::Writer *writer);
// A copy sharing source's lock, writer and stamps, starting at source's level.
Logger *CopyLogger(Logger *source);

// Writes the items into the entry BeginEntry opened, then EndEntry. A writer
// failure closes the entry and passes on.
template <class... Items>
void LogItems(Logger *logger, const IO::FormatArg &first, const Items &...rest) {
  try {
    IO::Format(logger, first, rest...);
  } catch (...) {
    logger->AbandonEntry();
    throw;
  }
  logger->EndEntry();
}

void SetLogger(Logger *logger);
Logger *GetLogger();

// A log statement at level: nothing unless a logger is installed whose level
// is level or more.
template <class... Items>
void LogAt(int32 level, const IO::FormatArg &first, const Items &...rest) {
  Logger *logger = GetLogger();
  if (logger != nullptr && logger->GetLevel() >= level) {
    logger->BeginEntry(level);
    LogItems(logger, first, rest...);
  }
}

// A log statement at level made of prefix, the exception's message, between
// (null: nothing) and the exception's trace (IO::WriteTrace): how the pool, the
// timers and the dispatcher report an exception they end.
void LogException(int32 level, const char *prefix, const Throwable *exception, const char *between);

// A writer that passes everything to inner and, when level is at most
// logger's, logs each call on logger: "TraceWriter: " and the bytes in double
// quotes, "TraceWriter::Flush", "TraceWriter::Close". Owns inner, not logger.
IO::Writer *NewTraceWriter(Logger *logger, int32 level, IO::Writer *inner);
// A writer that accepts and discards everything; the settings are kept unused.
IO::Writer *NewRolloverWriter(const char *basePath, const char *writerName, int32 firstSetting,
                              int32 secondSetting);
// baseName + ".log", emptied (OpenFileWriter) or appended to (OpenFileAppender).
IO::Writer *OpenLogFile(const char *baseName, Bool append);

} // namespace SystemEventLib
} // namespace ulm
