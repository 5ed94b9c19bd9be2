// The formatters. Each builds its text first (numbers and object texts in a
// temporary string, dates and durations in a small array) and writes it with one
// Write call.
#include "lib/ulm/ulmFormat.h"

#include <cstring>

#include "lib/ulm/ulmInt.h"
#include "lib/ulm/ulmLog.h"

namespace ulm {
namespace IO {

using StringLib::String;

// Passes on the writer's own return value, which thereby becomes the result of the formatters that
// end here.
static int32 FormatWriteText(Writer *writer, const String &text) {
  return writer->Write(text.GetChars(), text.GetLength());
}

static int32 FormatWriteNull(Writer *writer) {
  return writer->Write("(null)", 6);
}

int32 WriteBool(Writer *writer, const void *value, int32) {
  // Reads a single byte, which has to match the member BoolArg stores into.
  return *static_cast<const uint8 *>(value) != 0 ? writer->Write("true", 4)
                                                 : writer->Write("false", 5);
}

int32 WriteInt(Writer *writer, const void *value, int32) {
  String text;
  StringLib::FormatInt(*static_cast<const int32 *>(value), text);
  return FormatWriteText(writer, text);
}

int32 WriteInt64(Writer *writer, const void *value, int32) {
  String text;
  StringLib::FormatInt64(*static_cast<const int64 *>(value), text);
  return FormatWriteText(writer, text);
}

int32 WriteHex(Writer *writer, const void *value, int32) {
  String text;
  StringLib::FormatHex(*static_cast<const uint32 *>(value), text);
  return FormatWriteText(writer, text);
}

int32 WriteHex64(Writer *writer, const void *value, int32) {
  String text;
  StringLib::FormatHex64(*static_cast<const uint64 *>(value), text);
  return FormatWriteText(writer, text);
}

// The pointer formatters get the address of the stored pointer, not the pointer itself, so one
// load is needed before the target can be used.
static const void *FormatPointerAt(const void *value) {
  return *static_cast<const void *const *>(value);
}

int32 WriteCString(Writer *writer, const void *value, int32) {
  const char *s = static_cast<const char *>(FormatPointerAt(value));
  if (s == nullptr) {
    return FormatWriteNull(writer);
  }
  return writer->Write(s, (int32)strlen(s));
}

int32 WriteString(Writer *writer, const void *value, int32) {
  // There is no null test here, unlike in WriteCString: StringArg takes a reference, so the stored
  // pointer leads to a string.
  return FormatWriteText(writer, *static_cast<const String *>(FormatPointerAt(value)));
}

int32 WriteObject(Writer *writer, const void *value, int32) {
  // The cast back from void is right only if the pointer was stored as an Interface pointer, which
  // ObjectArg's parameter sees to. Interface is a virtual base and can lie at another address than
  // the object itself, so a pointer to a derived class must not be stored directly. The const goes
  // because ToString is not a const method.
  Interface *object = static_cast<Interface *>(const_cast<void *>(FormatPointerAt(value)));
  if (object == nullptr) {
    return FormatWriteNull(writer);
  }
  String text;
  object->ToString(text);
  return FormatWriteText(writer, text);
}

int32 WritePointer(Writer *writer, const void *value, int32) {
  const void *p = FormatPointerAt(value);
  if (p == nullptr) {
    return FormatWriteNull(writer);
  }
  String text;
  StringLib::FormatPointer(p, text);
  return FormatWriteText(writer, text);
}

// Two digits of v, which lies in 0..99 for every field the library makes;
// others are shown modulo 100.
static char *FormatTwoDigits(char *p, int64 v) {
  // The sign is dropped and only the last two digits count: -5 becomes "05" and 123 becomes "23".
  // Two characters are written in every case, which the fixed array sizes of the callers rely on.
  if (v < 0) {
    v = -v;
  }
  v %= 100;
  *p++ = (char)('0' + v / 10);
  *p++ = (char)('0' + v % 10);
  return p;
}

// Writes hh:mm:ss.mmm with a leading minus for negative values. For -3723004 the magnitude gives 1
// hour and a rest of 123004, then 2 minutes and a rest of 3004, then 3 seconds and 4 milliseconds:
// "-01:02:03.004".
int32 WriteDuration(Writer *writer, const void *value, int32) {
  int64 d = *static_cast<const int64 *>(value);
  // The longest text is 13 characters, sign included. No NUL is added, as Write gets the length.
  char text[16];
  char *p = text;
  uint64 magnitude = (uint64)d;
  if (d < 0) {
    *p++ = '-';
    // Negated as an unsigned number, because the smallest int64 has no positive counterpart and
    // negating it as signed would overflow.
    magnitude = 0 - magnitude;
  }
  uint64 hours = magnitude / 3600000;
  uint64 r1 = magnitude % 3600000;
  uint64 minutes = r1 / 60000;
  uint64 r2 = r1 % 60000;
  // Hours wrap at 100 to keep the width fixed, so a duration of exactly 100 hours shows "00".
  p = FormatTwoDigits(p, (int64)(hours % 100));
  *p++ = ':';
  p = FormatTwoDigits(p, (int64)minutes);
  *p++ = ':';
  p = FormatTwoDigits(p, (int64)(r2 / 1000));
  *p++ = '.';
  // Three digits with leading zeros: 45 is written as "045".
  uint64 ms = r2 % 1000;
  *p++ = (char)('0' + ms / 100);
  *p++ = (char)('0' + ms / 10 % 10);
  *p++ = (char)('0' + ms % 10);
  return writer->Write(text, (int32)(p - text));
}

// The 19 characters of the date form.
static void FormatDateText(const TimeLib::DateTime &date, char text[19]) {
  char *p = text;
  // The year comes in two halves: century 20 and year 24 give "2024".
  p = FormatTwoDigits(p, date.century);
  p = FormatTwoDigits(p, date.year);
  *p++ = '-';
  p = FormatTwoDigits(p, date.month);
  *p++ = '-';
  p = FormatTwoDigits(p, date.day);
  *p++ = ' ';
  p = FormatTwoDigits(p, date.hour);
  *p++ = ':';
  p = FormatTwoDigits(p, date.minute);
  *p++ = ':';
  // The seconds fill the last two of the 19 places, so there is no room for a NUL and callers have
  // to pass the length.
  FormatTwoDigits(p, date.second);
}

int32 WriteTime(Writer *writer, const void *value, int32) {
  TimeLib::DateTime date;
  // The stored value is in milliseconds and the conversion takes whole seconds; the fraction is
  // not shown.
  TimeLib::ToLocalTime(*static_cast<const int64 *>(value) / 1000, date);
  char text[19];
  FormatDateText(date, text);
  return writer->Write(text, 19);
}

int32 WriteDate(Writer *writer, const void *value, int32) {
  char text[19];
  // The date is read through the stored pointer without a null test, so DateArg must be given a
  // real date that is still alive when the item is written.
  FormatDateText(*static_cast<const TimeLib::DateTime *>(FormatPointerAt(value)), text);
  return writer->Write(text, 19);
}

void FormatDate(const TimeLib::DateTime &date, String &out) {
  char text[19];
  FormatDateText(date, text);
  // Has to copy, because the array ends with this function.
  out.Reset(StringLib::COPY, text, 19);
}

static FormatArg FormatMake(Formatter formatter) {
  FormatArg item;
  item.formatter = formatter;
  // Clears the 64-bit member first, so that the rest is zero when a narrower member is set
  // afterwards.
  item.value.i64 = 0;
  return item;
}

FormatArg BoolArg(Bool value) {
  FormatArg item = FormatMake(WriteBool);
  // Any nonzero Bool is stored as 1, so the byte WriteBool reads is nonzero even if the value's
  // low byte was zero.
  item.value.b = value ? 1 : 0;
  return item;
}

FormatArg IntArg(int32 value) {
  FormatArg item = FormatMake(WriteInt);
  item.value.i32 = value;
  return item;
}

FormatArg Int64Arg(int64 value) {
  FormatArg item = FormatMake(WriteInt64);
  item.value.i64 = value;
  return item;
}

FormatArg HexArg(uint32 value) {
  FormatArg item = FormatMake(WriteHex);
  // Stored in the signed member and read back by WriteHex as unsigned from the same bytes, so
  // values with the top bit set come out unchanged.
  item.value.i32 = (int32)value;
  return item;
}

FormatArg Hex64Arg(uint64 value) {
  FormatArg item = FormatMake(WriteHex64);
  item.value.i64 = (int64)value;
  return item;
}

FormatArg CStringArg(const char *value) {
  FormatArg item = FormatMake(WriteCString);
  // Only the pointer is kept, so the characters have to stay in place until the item is written.
  item.value.ptr = value;
  return item;
}

FormatArg StringArg(const String &value) {
  FormatArg item = FormatMake(WriteString);
  // Keeps the address of the caller's string. A temporary is good only until the end of the full
  // expression that makes it, so an item stored for later needs a string that lives on.
  item.value.ptr = &value;
  return item;
}

FormatArg ObjectArg(Interface *value) {
  FormatArg item = FormatMake(WriteObject);
  item.value.ptr = value;
  return item;
}

FormatArg PointerArg(const void *value) {
  FormatArg item = FormatMake(WritePointer);
  item.value.ptr = value;
  return item;
}

FormatArg DurationArg(int64 milliseconds) {
  FormatArg item = FormatMake(WriteDuration);
  item.value.i64 = milliseconds;
  return item;
}

FormatArg TimeArg(int64 millisecondsSince1970) {
  FormatArg item = FormatMake(WriteTime);
  item.value.i64 = millisecondsSince1970;
  return item;
}

FormatArg DateArg(const TimeLib::DateTime *value) {
  FormatArg item = FormatMake(WriteDate);
  item.value.ptr = value;
  return item;
}

// Writes one line for each entry, using the most exact form its fields allow: function(file:line),
// function+offset when the file is unknown, module+offset when the function is unknown too, and
// the bare address when there is no module either. A null first writes nothing.
void WriteTraceEntries(Writer *writer, const Throwable::TraceEntry *first) {
  for (const Throwable::TraceEntry *e = first; e != nullptr; e = e->next) {
    String offset;
    StringLib::FormatHex(e->offset, offset);
    writer->Write("   at ", 6);
    if (!e->function.IsEmpty()) {
      FormatWriteText(writer, e->function);
      if (!e->file.IsEmpty()) {
        String line;
        StringLib::FormatInt(e->line, line);
        writer->Write("(", 1);
        FormatWriteText(writer, e->file);
        writer->Write(":", 1);
        FormatWriteText(writer, line);
        writer->Write(")", 1);
      } else {
        writer->Write("+", 1);
        FormatWriteText(writer, offset);
      }
    } else if (!e->module.IsEmpty()) {
      FormatWriteText(writer, e->module);
      writer->Write("+", 1);
      FormatWriteText(writer, offset);
    } else {
      String address;
      StringLib::FormatPointer(e->address, address);
      FormatWriteText(writer, address);
    }
    FormatWriteText(writer, NEWLINE);
  }
}

void WriteTrace(Writer *writer, const Throwable *exception) {
  const Throwable::TraceEntry *e = exception->GetTrace();
  // Leaves out the first two entries of the chain: of five, the last three are written. A null
  // trace or one of at most two entries ends the loop with null, and nothing is written.
  for (int skip = 0; skip < 2 && e != nullptr; skip++) {
    e = e->next;
  }
  WriteTraceEntries(writer, e);
}

} // namespace IO
} // namespace ulm
