// The string layer of the ulm library: the String value that owns or borrows
// its characters, operations on it and on NUL-terminated strings, number parsing
// and formatting, base64, XML escaping onto a writer, node-path splitting, the
// character sink StringBuffer and the map from string keys to fixed-size values.
//
// A String is owned (an array made with new[] that it frees with delete[], always
// NUL-terminated after its length) or borrowed (someone else's characters, which
// must outlive it and need not end in a NUL at its length: a sub-string that
// refers into a longer text does not). Nothing here reads past a length.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"

namespace ulm {

namespace IO {
class Writer;
}

namespace StringLib {

// How a String takes characters it is given.
enum {
  ADOPT = 1, // take over an array the caller made with new[]
  REFER = 2, // borrow the caller's characters
  COPY = 3,  // make an owned copy
};

class String {
 public:
  // The empty string: a borrowed reference to a constant empty text.
  constexpr String() : state(REFER), chars(""), array(nullptr), length(0) {}
  // REFER borrows chars; any other mode, ADOPT too, makes an owned copy of
  // length bytes and a NUL (Init and Reset are the ones that adopt). A null
  // pointer gives the empty string. With REFER and constant
  // arguments this is constant initialisation, so library constants need no
  // start-up order.
  constexpr String(int mode, const char *chars, int32 length)
      : state(REFER), chars(""), array(nullptr), length(0) {
    if (chars == nullptr || length <= 0) {
      return;
    }
    if (mode == REFER) {
      this->chars = chars;
      this->length = length;
    } else {
      MakeCopy(chars, length);
    }
  }
  // REFER borrows other's characters; ADOPT takes other's array over when
  // other owns one (other then borrows it); otherwise an owned copy.
  String(int mode, String &other);
  // As above, never taking over.
  String(int mode, const String &other);
  // Copies are owned copies; a move takes the characters over.
  String(const String &other);
  String(String &&other) noexcept;
  String &operator=(const String &other);
  String &operator=(String &&other) noexcept;
  ~String();

  const char *GetChars() const { return chars; }
  int32 GetLength() const { return length; }
  Bool IsOwned() const { return state == ADOPT; }
  Bool IsEmpty() const { return length == 0; }

  // Each of these frees what the string owned (after reading its arguments,
  // so they may point into the string itself) and then takes the new text.
  // Init and Reset: COPY an owned copy, ADOPT takes a new[] array, REFER borrows.
  void Init(int mode, const char *chars, int32 length);
  void Reset(int mode, const char *chars, int32 length);
  // Assign: the rules of the constructors above.
  void Assign(int mode, const char *chars, int32 length);
  void Assign(int mode, String &other);
  void Assign(int mode, const String &other);
  // Becomes the empty string.
  void Clear();

  // An index from 0 to the length inclusive passes; any other raises
  // IndexOutOfBoundsException with an empty message.
  void CheckIndex(int32 index) const;
  // The characters first..last inclusive of source: REFER refers into source,
  // else an owned copy. first < 0 or first > last raises
  // IndexOutOfBoundsException with first in decimal; last at or beyond the
  // source's length raises it with last.
  void Substring(int mode, const String &source, int32 first, int32 last);
  // The characters as a NUL-terminated array the caller frees with delete[]: an
  // owned string hands its array over and then borrows it; a borrowed one
  // gives a new copy.
  char *Detach();
  // A new NUL-terminated copy (delete[]).
  char *CopyChars() const;

  // Positions, or -1. from must lie between 0 and the length (CheckIndex).
  int32 IndexOf(char c) const;
  int32 IndexOf(char c, int32 from) const;
  // An empty needle matches at 0.
  int32 IndexOf(const char *needle) const;
  int32 IndexOf(const String &needle) const;
  int32 IndexOfAny(const char *set) const;
  int32 IndexOfAny(const String &set) const;
  int32 LastIndexOf(char c) const;
  // Searched from length - needle length down to 0.
  int32 LastIndexOf(const char *needle) const;
  int32 LastIndexOf(const String &needle) const;
  // FALSE when offset < 0 or offset + count exceeds the length; else TRUE when
  // the count bytes at offset equal the text's first count bytes (strncmp).
  Bool RegionMatches(int32 offset, const char *text, int32 count) const;

 private:
  void MakeCopy(const char *from, int32 count);
  void Take(int mode, const char *from, int32 count, Bool modeTwoRefers);
  void Release();

  int32 state; // ADOPT: chars is array, ours; REFER: borrowed
  const char *chars;
  char *array;
  int32 length;
};

// Functions on NUL-terminated strings. Arrays they return are made with new[]
// and belong to the caller (DeleteArray).
int32 Length(const char *s);
Bool Equals(const char *a, const char *b);
int Compare(const char *a, const char *b);
// strncmp over the shorter length; when that prefix is equal the shorter string
// is smaller.
int Compare(const String &a, const String &b);
// strncmp of the characters, never past either string's length.
int CompareN(const String &a, const String &b, int32 count);
int CompareN(const String &a, const char *b, int32 count);
char *NewArray(int32 size);
char *NewZeroedArray(int32 size);
void DeleteArray(char *array); // null is fine
char *Duplicate(const char *s);
// count bytes from chars + offset, and a NUL.
char *CopyRange(const char *chars, int32 offset, int32 count);
// a then b and a NUL; a null argument counts as empty.
char *Concat(const char *a, const char *b);
char *Concat(const String &a, const String &b);
// The same into out, which becomes owned (a or b may be out itself).
void Concat(String &out, const char *a, const String &b);
void Concat(String &out, const String &a, const char *b);
void Concat(String &out, const String &a, const String &b);
void Concat(String &out, const char *a, const char *b);
int32 IndexOf(const char *s, char c);
int32 LastIndexOf(const char *s, char c);
int32 IndexOf(const char *s, const char *needle);
int32 LastIndexOf(const char *s, const char *needle);

// h = h * 31 + byte, each byte taken as a signed 8-bit value, 32-bit
// wrap-around; the result with bit 31 cleared.
int32 Hash(const char *chars, int32 length);

// Decimal (ParseInt) and hexadecimal (ParseHex, with an optional 0x or 0X)
// 32-bit numbers as strtol reads them, leading white space and a sign allowed;
// blanks, tabs, line feeds and carriage returns may follow. A value outside
// the 32-bit range raises NumberRangeException (empty message); anything else
// after the number raises NumberFormatException with the text from there. An
// empty or blank text gives 0.
int32 ParseInt(const char *chars, int32 length);
int32 ParseHex(const char *chars, int32 length);
int32 ParseInt(const String &text);
int32 ParseHex(const String &text);
// 64-bit numbers, wrapping modulo 2^64: an optional "+" or "-" and decimal
// digits only; hexadecimal digits after an optional lower-case "0x" (only when
// digits follow it). The first other character raises NumberFormatException
// with the text from there. An empty text, or a sign alone, gives 0.
int64 ParseInt64(const char *chars, int32 length);
uint64 ParseHex64(const char *chars, int32 length);

// out becomes an owned copy of the value printed with "%d", "%08x", "%8p",
// "%u", "%lld", "%016llx" and "%f".
void FormatInt(int32 value, String &out);
void FormatHex(uint32 value, String &out);
void FormatPointer(const void *value, String &out);
void FormatUnsigned(uint32 value, String &out);
void FormatInt64(int64 value, String &out);
void FormatHex64(uint64 value, String &out);
void FormatFloat(float value, String &out);
// The text form of an object: className, "@" and the address as "%8p" prints it.
void FormatObjectName(String &out, const void *address, const char *className);

// Base64 with the standard alphabet and "=" padding, no line breaks and no NUL
// written. targetLength holds the room in target and receives the length
// coded; a null target only asks for that length. Raises RuntimeException
// "target buffer too small", and for decoding "sourceLen not a multiple of 4"
// (also for a size query) and "bad character" (a character outside the
// alphabet, or "=" anywhere but at the end of the last group). Decoding needs
// room for three bytes per group, the padded ones included.
void Base64Encode(const uint8 *source, int32 sourceLength, char *target, int32 &targetLength);
void Base64Decode(const char *source, int32 sourceLength, uint8 *target, int32 &targetLength);

// Node paths: names separated by "/", each optionally followed by an index in
// "[" and "]". name and rest refer into path. Leading "/" are skipped; an empty
// remainder gives an empty name and rest and leaves index alone. Without "["
// the index is 0; "[]" is 0; a "[" without "]" raises NumberRangeException;
// an index that is not a number raises as ParseInt does.
void SplitPath(const String &path, String &name, int32 &index, String &rest);
// The name of the last step.
void LastPathComponent(const String &path, String &name);

// XML character data onto writer: "<", ">", "&", "'" and the double quote as
// entity references, other control bytes but tab, line feed and carriage
// return as "%" and two lower-case hexadecimal digits, everything else
// unchanged. One Write for each reference, each escape and each run of
// unchanged bytes.
void WriteEscaped(IO::Writer *writer, const String &text);
// The same text into out (owned).
void Escape(const String &text, String &out);

// An abstract character sink.
class StringBuffer : public virtual Interface {
 public:
  virtual void Append(char c) = 0;
};

class _StringMapIterator : public virtual Interface {
 public:
  // TRUE with the next entry's key (referring to the map's own characters, valid
  // while the entry lives) and a copy of its value; FALSE at the end and ever
  // after.
  virtual Bool Next(String &key, void *value) = 0;
};

// A map from string keys to values of one fixed size, copied in and out as
// bytes. Value pointers that receive a value may be null.
class _StringMap : public virtual Interface {
 public:
  // TRUE when the key was there (its old value copied to oldValue first when
  // asked), FALSE when a new entry was added.
  virtual Bool Put(const String &key, const void *value, void *oldValue = nullptr) = 0;
  virtual Bool Get(const String &key, void *value) = 0;
  virtual Bool Remove(const String &key, void *value = nullptr) = 0;
  virtual void Clear() = 0;
  // A new iterator (the caller deletes it); the map must not change while it
  // is used.
  virtual _StringMapIterator *NewIterator() = 0;
};

// A new empty map with a zeroed array of bucketCount buckets. It grows when an
// entry would take the count past bucketCount × loadFactor.
_StringMap *NewStringMap(int32 valueSize, int32 bucketCount, float loadFactor);

} // namespace StringLib

// One frame of a call stack (ulm::CaptureTrace). Destroying an entry destroys
// the whole chain behind it.
struct Throwable::TraceEntry {
  TraceEntry() = default;
  TraceEntry(const TraceEntry &) = delete;
  TraceEntry &operator=(const TraceEntry &) = delete;
  ~TraceEntry();

  const void *address = nullptr;
  uint32 offset = 0;
  StringLib::String module;
  StringLib::String function;
  StringLib::String file;
  int32 line = 0;
  TraceEntry *next = nullptr;
};

} // namespace ulm
