// The exception root and its classes. A message is either the constant empty
// text (not owned) or an array the exception owns; the trace comes from the
// platform's hook each time a message is set.
#include "lib/ulm/ulmException.h"

#include <cstring>

#include "lib/ulm/ulmPlatform.h"
#include "lib/ulm/ulmString.h"

namespace ulm {

using StringLib::String;

Throwable::Throwable() : owned(FALSE), message(""), messageLength(0), trace(nullptr) {}

Throwable::~Throwable() {
  FreeMessage();
  delete trace;
}

const char *Throwable::GetMessage() const {
  return message;
}

// Ends in the no-message state whether or not there was anything to free, so it can run twice, and
// each setter may call it before storing a new message. The owned flag is what keeps delete[] off
// the constant text.
void Throwable::FreeMessage() {
  if (owned && message != nullptr) {
    delete[] message;
  }
  owned = FALSE;
  message = "";
  messageLength = 0;
}

void Throwable::TakeTrace() {
  // The chain of an earlier call goes first, so an exception whose message is set twice keeps one
  // trace, that of the last set.
  delete trace;
  trace = CaptureTrace();
}

void Throwable::SetMessage() {
  FreeMessage();
  TakeTrace();
}

void Throwable::SetMessage(const char *text) {
  // Length runs before the null test of the counted form, so it has to accept a null text.
  SetMessage(text, StringLib::Length(text));
}

void Throwable::SetMessage(const char *chars, int32 length) {
  if (chars == nullptr || length <= 0) {
    SetMessage();
    return;
  }
  // Copied before the old message is freed, because chars may point into that very message.
  char *copy = StringLib::CopyRange(chars, 0, length);
  FreeMessage();
  owned = TRUE;
  message = copy;
  messageLength = length;
  TakeTrace();
}

void Throwable::SetMessageAdopting(char *array) {
  if (array == nullptr) {
    SetMessage();
    return;
  }
  // An array that already is the message must not be freed here, or message would point at
  // released memory.
  if (array != message) {
    FreeMessage();
  }
  owned = TRUE;
  message = array;
  messageLength = (int32)strlen(array);
  TakeTrace();
}

void Throwable::SetMessage(String &text) {
  if (!text.IsOwned()) {
    SetMessage(text.GetChars(), text.GetLength());
    return;
  }
  // The string's array becomes ours; the string keeps referring to it.
  int32 length = text.GetLength();
  // The length is read before Detach changes the string's state. From here the exception alone
  // frees the array, so text must not be used for its characters once the exception is gone.
  char *array = text.Detach();
  FreeMessage();
  owned = TRUE;
  message = array;
  messageLength = length;
  TakeTrace();
}

void Throwable::SetMessage(const String &text) {
  SetMessage(text.GetChars(), text.GetLength());
}

Exception::~Exception() = default;
RuntimeException::~RuntimeException() = default;
IllegalArgumentException::~IllegalArgumentException() = default;
UnimplementedException::~UnimplementedException() = default;
NumberFormatException::~NumberFormatException() = default;
NumberRangeException::~NumberRangeException() = default;
IndexOutOfBoundsException::~IndexOutOfBoundsException() = default;

namespace IO {

IOException::~IOException() = default;
EOFException::~EOFException() = default;
TimeoutException::~TimeoutException() = default;

IOException *NewIOException(int err) {
  String text;
  SystemErrorText(err, text);
  // The constructor takes the string as const, which selects the copying SetMessage, so the local
  // text can go when this function returns.
  return new IOException(text);
}

} // namespace IO

RuntimeException *NewRuntimeException(const char *text) {
  return new RuntimeException(text);
}

IllegalArgumentException *NewIllegalArgumentException(const char *text) {
  return new IllegalArgumentException(text);
}

UnimplementedException *NewUnimplementedException(const char *text) {
  return new UnimplementedException(text);
}

RuntimeException *NewRuntimeExceptionFrom(const Throwable *other) {
  // Only the message is carried over: the new object takes its own trace, and other is still the
  // caller's to delete.
  return new RuntimeException(other->GetMessage(), other->GetMessageLength());
}

// With prefix "load" and text "no file" the message is "load: no file". The second Concat has
// joined as both its output and its first operand.
RuntimeException *NewRuntimeExceptionWithPrefix(const char *prefix, const char *text) {
  String joined;
  StringLib::Concat(joined, prefix, ": ");
  StringLib::Concat(joined, joined, text);
  return new RuntimeException(joined);
}

} // namespace ulm
