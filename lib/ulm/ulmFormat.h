// Typed values written to a writer: one formatter per kind of value, each
// writing its whole text with exactly one Write call, and Format, which writes
// up to nine typed items in a row. The logger frames its entries with the
// duration and date forms of this file.
//
//   ulm::IO::Format(writer, ulm::IO::CStringArg("size "), ulm::IO::IntArg(n));
#pragma once

#include <initializer_list>

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmString.h"

namespace ulm {

namespace TimeLib {
struct DateTime;
}

namespace IO {

// A formatter writes the value at value (of the type it expects) and returns
// what its Write returned; arg is not read.
typedef int32 (*Formatter)(Writer *writer, const void *value, int32 arg);

// One typed item: a formatter and the value it reads, stored in the item. Made
// by the ...Arg functions below, which pair each formatter with its type.
struct FormatArg {
  Formatter formatter;
  union {
    uint8 b;
    int32 i32;
    int64 i64;
    const void *ptr;
  } value;
};

// "true" or "false" (any nonzero byte is true).
int32 WriteBool(Writer *writer, const void *value, int32 arg);
// "%d", "%lld", "%08x", "%016llx".
int32 WriteInt(Writer *writer, const void *value, int32 arg);
int32 WriteInt64(Writer *writer, const void *value, int32 arg);
int32 WriteHex(Writer *writer, const void *value, int32 arg);
int32 WriteHex64(Writer *writer, const void *value, int32 arg);
// A NUL-terminated text without the NUL; null writes "(null)".
int32 WriteCString(Writer *writer, const void *value, int32 arg);
// A StringLib::String's bytes (value points to a pointer to it).
int32 WriteString(Writer *writer, const void *value, int32 arg);
// An Interface's ToString text; null writes "(null)".
int32 WriteObject(Writer *writer, const void *value, int32 arg);
// An address as "%8p"; null writes "(null)".
int32 WritePointer(Writer *writer, const void *value, int32 arg);
// Milliseconds as hh:mm:ss.mmm (hours modulo 100), 12 bytes; a negative
// duration gets a leading "-".
int32 WriteDuration(Writer *writer, const void *value, int32 arg);
// Milliseconds since 1970 in the local date form "2007-03-05 14:07:09"; a
// negative time (or one the system cannot convert) gives second 0.
int32 WriteTime(Writer *writer, const void *value, int32 arg);
// A TimeLib::DateTime record in the date form.
int32 WriteDate(Writer *writer, const void *value, int32 arg);

FormatArg BoolArg(Bool value);
FormatArg IntArg(int32 value);
FormatArg Int64Arg(int64 value);
FormatArg HexArg(uint32 value);
FormatArg Hex64Arg(uint64 value);
FormatArg CStringArg(const char *value);
FormatArg StringArg(const StringLib::String &value); // must outlive the item
FormatArg ObjectArg(Interface *value);
FormatArg PointerArg(const void *value);
FormatArg DurationArg(int64 milliseconds);
FormatArg TimeArg(int64 millisecondsSince1970);
FormatArg DateArg(const TimeLib::DateTime *value);

// Writes each item in order and returns the last formatter's result.
template <class... Items>
int32 Format(Writer *writer, const FormatArg &first, const Items &...rest) {
  static_assert(sizeof...(rest) <= 8, "Format takes one to nine items");
  int32 result = first.formatter(writer, &first.value, 0);
  for (const FormatArg *item : std::initializer_list<const FormatArg *>{&rest...}) {
    result = item->formatter(writer, &item->value, 0);
  }
  return result;
}

// out becomes an owned copy of the record's date form.
void FormatDate(const TimeLib::DateTime &date, StringLib::String &out);

// One line per entry of the chain: "   at ", the frame, "\n". Null writes
// nothing.
void WriteTraceEntries(Writer *writer, const Throwable::TraceEntry *first);
// The exception's trace from its third entry (the first two are the recording
// code's); nothing without one.
void WriteTrace(Writer *writer, const Throwable *exception);

} // namespace IO
} // namespace ulm
