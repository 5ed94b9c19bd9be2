// The two roots of the ulm library: ulm::Interface, the virtual base of every
// interface and object, and ulm::Throwable, the root of every exception.
//
// Exceptions are heap objects thrown as pointers: the raiser makes one with new
// (or a New... factory) and throws the pointer; the handler that ends an
// exception deletes it. Every handler takes it into a ulm::Caught at once:
//
//   try {
//     ...
//   } catch (ulm::IO::IOException *thrown) {
//     ulm::Caught<ulm::IO::IOException> e(thrown);   // deleted when e goes
//     Report(e->GetMessage());
//   }
//
// A handler that passes the exception on calls e.Rethrow(), which rethrows the
// same object with its own type and leaves the deleting to the next handler.
#pragma once

#include "lib/misc/basicTypes.h"

namespace ulm {

namespace StringLib {
class String;
}

// The root of all interfaces. Interfaces derive from it as a virtual base, so an
// object with several interfaces holds one Interface part.
class Interface {
 public:
  virtual ~Interface() = default;
  // Fills out with the object's text form: for the library's own classes the
  // class name, "@" and the address (StringLib::FormatObjectName).
  virtual void ToString(StringLib::String &out) = 0;
};

// The root of all exceptions.
class Throwable {
 public:
  // One frame of a call stack; the fields are strings, so the type is completed
  // in lib/ulm/ulmString.h. Destroying an entry destroys the chain behind it.
  struct TraceEntry;

  Throwable(const Throwable &) = delete;
  Throwable &operator=(const Throwable &) = delete;
  virtual ~Throwable();

  // The message; never null, valid while the exception lives.
  virtual const char *GetMessage() const;
  int32 GetMessageLength() const { return messageLength; }
  // The recorded call stack, or null (no stacks are recorded on this platform).
  const TraceEntry *GetTrace() const { return trace; }

 protected:
  // No message until a SetMessage form runs.
  Throwable();

  // Each form replaces the message and takes a trace from ulm::CaptureTrace.
  void SetMessage();                                // the empty message
  void SetMessage(const char *text);                // an owned copy; null gives ""
  void SetMessage(const char *chars, int32 length); // an owned copy of length bytes
  void SetMessageAdopting(char *array);             // takes a new[] array
  // Takes over the characters when text owns them (text then only refers to
  // them), else copies.
  void SetMessage(StringLib::String &text);
  void SetMessage(const StringLib::String &text); // an owned copy

 private:
  void FreeMessage();
  void TakeTrace();

  Bool owned;
  const char *message;
  int32 messageLength;
  TraceEntry *trace;
};

// Every exception class takes no text (the empty message), a NUL-terminated
// text (null gives the empty message), counted characters or a string; the
// text is copied.
class Exception : public Throwable {
 public:
  Exception() { SetMessage(); }
  explicit Exception(const char *text) { SetMessage(text); }
  Exception(const char *chars, int32 length) { SetMessage(chars, length); }
  explicit Exception(const StringLib::String &text) { SetMessage(text); }
  ~Exception() override;
};

#define ULM_DERIVED_EXCEPTION(Class, Base)                                                         \
  class Class : public Base {                                                                      \
   public:                                                                                         \
    using Base::Base;                                                                              \
    ~Class() override;                                                                             \
  }

// Base64 coding, string maps, the logger and the thread layer.
ULM_DERIVED_EXCEPTION(RuntimeException, Exception);
// A caller's argument that the operation refuses (a node of another parent).
ULM_DERIVED_EXCEPTION(IllegalArgumentException, RuntimeException);
// Input that needs a feature the library does not have.
ULM_DERIVED_EXCEPTION(UnimplementedException, RuntimeException);

// Text that is not a number: the message is the text from the first character
// that does not belong.
ULM_DERIVED_EXCEPTION(NumberFormatException, Exception);

// A number outside the range of its type.
ULM_DERIVED_EXCEPTION(NumberRangeException, NumberFormatException);

// An index outside a string; the message is the offending index, or empty.
ULM_DERIVED_EXCEPTION(IndexOutOfBoundsException, Exception);

namespace IO {

// A failed system call of file or socket I/O; the message is the system's text
// for the error (ulm::IO::NewIOException).
ULM_DERIVED_EXCEPTION(IOException, Exception);

// The input ended where a character was required. Not an IOException, so a
// handler of I/O errors does not catch it.
ULM_DERIVED_EXCEPTION(EOFException, Exception);

// A peer that did not answer in time.
ULM_DERIVED_EXCEPTION(TimeoutException, Exception);

// A new IOException carrying the system's text for the error number err.
IOException *NewIOException(int err);

} // namespace IO

// Factories: a new exception with an owned copy of text (null gives the empty
// message); the caller throws it.
RuntimeException *NewRuntimeException(const char *text);
IllegalArgumentException *NewIllegalArgumentException(const char *text);
UnimplementedException *NewUnimplementedException(const char *text);
// A runtime exception carrying a copy of other's message.
RuntimeException *NewRuntimeExceptionFrom(const Throwable *other);
// Message prefix + ": " + text.
RuntimeException *NewRuntimeExceptionWithPrefix(const char *prefix, const char *text);

// Destroys an object through its virtual destructor; null is fine.
template <class T>
inline void Delete(T *object) {
  delete object;
}

// The owner of a caught exception: deletes it when the handler ends.
template <class T = Throwable>
class Caught {
 public:
  explicit Caught(T *thrown) : exception(thrown) {}
  Caught(const Caught &) = delete;
  Caught &operator=(const Caught &) = delete;
  ~Caught() { delete exception; }

  T *operator->() const { return exception; }
  T *Get() const { return exception; }
  const char *GetMessage() const { return exception->GetMessage(); }
  // Rethrows the exception being handled, with its own type, for the next
  // handler to end. Only inside the handler that caught it.
  [[noreturn]] void Rethrow() {
    exception = nullptr;
    throw;
  }
  // Hands the exception over without deleting it.
  T *Release() {
    T *e = exception;
    exception = nullptr;
    return e;
  }

 private:
  T *exception;
};

} // namespace ulm
