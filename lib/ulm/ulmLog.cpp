// The leveled logger, its writer decorators and the local-time helpers.
//
// A root logger and its copies share one LoggerShared: the lock, the condition,
// the writer, the one open entry and the date stamp. Sharing the open entry is
// what keeps a copy's entry from interleaving with its root's. An entry is
// closed on every way out, also when its writer raises, so a failed write never
// leaves other threads waiting for ever.
#include "lib/ulm/ulmLog.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "lib/ulm/ulmFileIO.h"
#include "lib/ulm/ulmInt.h"
#include "lib/ulm/ulmPlatform.h"

namespace ulm {

using StringLib::String;

// --- Time --------------------------------------------------------------------------

namespace TimeLib {

// Widening tv_sec to 64 bits before the multiplication keeps the product in range where time_t is
// 32 bits wide. The microseconds are cut, not rounded, to milliseconds.
int64 NowMillis() {
  struct timeval now;
  GetTimeOfDay(&now);
  return (int64)now.tv_sec * 1000 + now.tv_usec / 1000;
}

void ToLocalTime(int64 seconds, DateTime &out) {
  tzset();
  struct tm tm;
  time_t t = (time_t)seconds;
  if (seconds < 0 || localtime_r(&t, &tm) == nullptr) {
    t = 0;
    localtime_r(&t, &tm);
  }
  // tm_year counts from 1900: 107 gives 107 / 100 + 19 = 20 and 107 % 100 = 7, the year 2007.
  out.century = tm.tm_year / 100 + 19;
  out.year = tm.tm_year % 100;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.reserved = 0;
  // tm_gmtoff is seconds east of UTC and the record wants minutes west, so an hour east, 3600,
  // becomes -60.
  out.zoneOffset = (int32)(-tm.tm_gmtoff / 60);
  out.daylightSaving = tm.tm_isdst != 0;
  // Clearing the whole array and copying at most one byte less than its size leaves a NUL at the
  // end even when the zone's name is cut.
  memset(out.zoneName, 0, sizeof out.zoneName);
  if (tm.tm_zone != nullptr) {
    strncpy(out.zoneName, tm.tm_zone, sizeof out.zoneName - 1);
  }
}

int64 FromLocalTime(const DateTime &date) {
  tzset();
  struct tm tm;
  time_t zero = 0;
  localtime_r(&zero, &tm); // loads the zone's data
  memset(&tm, 0, sizeof tm);
  tm.tm_year = date.century * 100 + date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_hour = date.hour;
  tm.tm_min = date.minute;
  tm.tm_sec = date.second;
  tm.tm_isdst = date.daylightSaving ? 1 : 0;
  int64 t = (int64)mktime(&tm);
  // mktime read the record as local time of this host; move it to the
  // record's own zone.
  t -= (int64)timezone;
  // Subtracting timezone, the host's standard offset in seconds west, has left the clock reading
  // as if it were UTC; the record's offset now makes it true UTC. On a host one hour east, 14:00
  // without daylight saving is 13:00 from mktime, 14:00 after the subtraction and 13:00 again with
  // zoneOffset -60.
  t += (int64)date.zoneOffset * 60;
  if (date.daylightSaving) {
    // mktime took an hour off for daylight saving and zoneOffset already contains that hour, so it
    // would count twice. On the same host 14:00 with zoneOffset -120 goes 12:00, 13:00, 11:00 and
    // here back to 12:00.
    t += 3600;
  }
  return t;
}

void LocalNow(DateTime &out) {
  ToLocalTime(NowMillis() / 1000, out);
}

} // namespace TimeLib

namespace SystemEventLib {

// --- Logger ------------------------------------------------------------------------

struct LoggerShared {
  ThreadLib::Mutex *lock;
  ThreadLib::Condition *changed;
  IO::Writer *writer;
  // Set and cleared under lock. While it is TRUE, the thread that set it has the writer and the
  // date stamp to itself without holding lock.
  Bool inEntry;
  int32 entryLevel;    // of the open entry, 0 when none
  // Starts at 0, which puts the first entry far more than dateInterval after it and so gives that
  // entry the date form.
  int64 lastDateStamp; // milliseconds since 1970
  int64 dateInterval;  // the date form returns after this long
};

Logger::Logger(IO::Writer *writer)
    : shared(new LoggerShared{ThreadLib::NewMutex(), ThreadLib::NewCondition(), writer, FALSE, 0, 0,
                              3600000}),
      level(LEVEL_INFO),
      source(nullptr) {}

// The copy holds a reference on its source, so shared, which only the root frees, outlives the
// copy, also when the source is itself a copy.
Logger::Logger(Logger *source) : shared(source->shared), level(source->level), source(source) {
  source->AddRef();
}

// A copy must not touch shared after the Release, which may delete the root and shared with it.
Logger::~Logger() {
  if (source != nullptr) {
    source->Release();
    return;
  }
  Delete(shared->writer);
  Delete(shared->changed);
  Delete(shared->lock);
  delete shared;
}

void Logger::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "Logger");
}

const char *Logger::GetName() {
  return shared->writer->GetName();
}

int32 Logger::Write(const void *bytes, int32 length) {
  return shared->writer->Write(bytes, length);
}

void Logger::Flush() {
  shared->writer->Flush();
}

void Logger::Close() {
  shared->writer->Close();
}

static const String *LoggerLevelName(int32 value) {
  for (const LevelName *l = LEVEL_NAMES; !l->name.IsEmpty(); l++) {
    if (l->value == value) {
      return &l->name;
    }
  }
  return nullptr;
}

// Runs without lock, under the protection of inEntry. An elapsed time of exactly dateInterval
// still takes the short form: 3600000 ms prints as 01:00:00.000.
void Logger::WriteHeader(int64 now, int32 entryLevel) {
  int64 elapsed = now - shared->lastDateStamp;
  IO::Writer *w = shared->writer;
  // A clock set back gives a negative elapsed time: a new date stamp then
  // says where the entries stand.
  if (elapsed >= 0 && elapsed <= shared->dateInterval) {
    IO::Format(w, IO::CStringArg("["), IO::DurationArg(elapsed));
  } else {
    IO::Format(w, IO::CStringArg("[DATE "), IO::TimeArg(now));
    // Moved only after the date has been written: if that write raises, the next entry tries the
    // date again.
    shared->lastDateStamp = now;
  }
  const String *name = LoggerLevelName(entryLevel);
  if (name != nullptr) {
    IO::Format(w, IO::CStringArg(" "), IO::StringArg(*name), IO::CStringArg("] "));
  } else {
    IO::Format(w, IO::CStringArg(" "), IO::IntArg(entryLevel), IO::CStringArg("] "));
  }
}

// Because the stamp is taken before the wait, an entry that waited can be older than a date stamp
// written meanwhile; its negative elapsed time then gives it a date of its own. A thread must end
// its entry before it begins another on the same root or a copy, or it waits for itself.
void Logger::BeginEntry(int32 entryLevel) {
  // The stamp is the time the entry was asked for, not when its turn came.
  int64 now = TimeLib::NowMillis();
  shared->lock->Lock();
  // A loop, because another thread may have opened its entry between the signal and this thread's
  // getting the lock.
  while (shared->inEntry) {
    shared->changed->Wait(shared->lock);
  }
  shared->inEntry = TRUE;
  shared->entryLevel = entryLevel;
  shared->lock->Unlock();
  try {
    WriteHeader(now, entryLevel);
  } catch (...) {
    AbandonEntry();
    throw;
  }
}

// EndEntry closes its entry through here too. Clearing inEntry under lock before the signal lets a
// thread waiting in BeginEntry find it FALSE.
void Logger::AbandonEntry() {
  shared->lock->Lock();
  shared->inEntry = FALSE;
  shared->entryLevel = 0;
  shared->changed->Signal();
  shared->lock->Unlock();
}

void Logger::EndEntry() {
  // Kept in a local because AbandonEntry sets the shared level to 0 before the panic test.
  int32 entryLevel = shared->entryLevel;
  if (entryLevel == 0) {
    throw NewRuntimeException("Missing log level");
  }
  try {
    shared->writer->Write(NEWLINE.GetChars(), NEWLINE.GetLength());
    shared->writer->Flush();
  } catch (...) {
    AbandonEntry();
    // A panic entry ends the process even when its text could not be written.
    if (entryLevel == LEVEL_PANIC) {
      Abort();
    }
    throw;
  }
  AbandonEntry();
  if (entryLevel == LEVEL_PANIC) {
    Abort();
  }
}

void Logger::AddRef() {
  references.Inc();
}

void Logger::Release() {
  if (references.Dec()) {
    delete this;
  }
}

Bool Logger::SetLevel(const String &name) {
  for (const LevelName *l = LEVEL_NAMES; !l->name.IsEmpty(); l++) {
    if (l->name.GetLength() == name.GetLength() &&
        memcmp(l->name.GetChars(), name.GetChars(), (size_t)name.GetLength()) == 0) {
      level = l->value;
      return TRUE;
    }
  }
  return FALSE;
}

const String &Logger::GetLevelName() const {
  const String *name = LoggerLevelName(level);
  if (name == nullptr) {
    throw NewRuntimeException("Unknown log level");
  }
  return *name;
}

Logger *NewLogger(IO::Writer *writer) {
  return new Logger(writer);
}

Logger *CopyLogger(Logger *source) {
  return new Logger(source);
}

// Holds no reference: whoever installs a logger keeps it alive until another, or null, is
// installed.
static std::atomic<Logger *> installedLogger{nullptr};

void SetLogger(Logger *logger) {
  installedLogger.store(logger);
}

Logger *GetLogger() {
  return installedLogger.load();
}

void LogException(int32 level, const char *prefix, const Throwable *exception,
                  const char *between) {
  Logger *logger = GetLogger();
  if (logger == nullptr || logger->GetLevel() < level) {
    return;
  }
  LogEntry entry(logger, level);
  IO::Format(logger, IO::CStringArg(prefix), IO::CStringArg(exception->GetMessage()));
  if (between != nullptr) {
    IO::Format(logger, IO::CStringArg(between));
  }
  IO::WriteTrace(logger, exception);
  entry.End();
}

// --- Trace writer ----------------------------------------------------------------

namespace {

class TraceWriter : public IO::WriterImpl {
 public:
  TraceWriter(Logger *logger, int32 level, IO::Writer *inner)
      : logger(logger), level(level), inner(inner) {}
  ~TraceWriter() override { Delete(inner); }
  void ToString(String &out) override { StringLib::FormatObjectName(out, this, "TraceWriter"); }
  int32 Write(const void *bytes, int32 length) override;
  void Flush() override;
  void Close() override;

 private:
  void Note(const char *text);

  Logger *logger; // not owned
  int32 level;
  IO::Writer *inner; // owned
};

} // namespace

// The entry is complete before inner is called, so a write that fails in inner has still been
// logged. The bytes go into the entry unescaped; 14 is the length of the opening text with its
// quote.
int32 TraceWriter::Write(const void *bytes, int32 length) {
  if (level <= logger->GetLevel()) {
    LogEntry entry(logger, level);
    logger->Write("TraceWriter: \"", 14);
    logger->Write(bytes, length);
    logger->Write("\"", 1);
    entry.End();
  }
  return inner->Write(bytes, length);
}

void TraceWriter::Note(const char *text) {
  if (level <= logger->GetLevel()) {
    LogEntry entry(logger, level);
    logger->Write(text, (int32)strlen(text));
    entry.End();
  }
}

void TraceWriter::Flush() {
  Note("TraceWriter::Flush");
  inner->Flush();
}

void TraceWriter::Close() {
  Note("TraceWriter::Close");
  inner->Close();
}

// logger must outlive the last call on the trace writer. Its own writer must not be this trace
// writer, or a traced call would begin an entry inside an open one and wait for ever.
IO::Writer *NewTraceWriter(Logger *logger, int32 level, IO::Writer *inner) {
  return new TraceWriter(logger, level, inner);
}

// --- Rollover writer ---------------------------------------------------------------

namespace {

// Rotation was never defined: the writer keeps its settings and discards what
// it is given.
class RolloverWriter : public IO::WriterImpl {
 public:
  RolloverWriter(const char *basePath, const char *writerName, int32 firstSetting,
                 int32 secondSetting)
      : lock(ThreadLib::NewMutex()),
        output(nullptr),
        basePath(StringLib::COPY, basePath, StringLib::Length(basePath)),
        firstSetting(firstSetting),
        secondSetting(secondSetting),
        currentSize(secondSetting >= 1 ? -1 : 0),
        fresh(TRUE) {
    name.Assign(StringLib::COPY, writerName, StringLib::Length(writerName));
  }
  ~RolloverWriter() override {
    Delete(output);
    Delete(lock);
  }
  void ToString(String &out) override { StringLib::FormatObjectName(out, this, "RolloverWriter"); }
  int32 Write(const void *, int32 length) override { return length; }
  void Flush() override {
    if (output != nullptr) {
      output->Flush();
    }
  }
  void Close() override {}

 private:
  ThreadLib::Mutex *lock;
  IO::Writer *output; // never set
  String basePath;
  int32 firstSetting;
  int32 secondSetting;
  int32 currentSize;
  Bool fresh;
};

} // namespace

IO::Writer *NewRolloverWriter(const char *basePath, const char *writerName, int32 firstSetting,
                              int32 secondSetting) {
  return new RolloverWriter(basePath, writerName, firstSetting, secondSetting);
}

IO::Writer *OpenLogFile(const char *baseName, Bool append) {
  String path;
  StringLib::Concat(path, baseName, ".log");
  return append ? IO::OpenFileAppender(path.GetChars()) : IO::OpenFileWriter(path.GetChars());
}

} // namespace SystemEventLib
} // namespace ulm
