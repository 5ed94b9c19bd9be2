// Helpers for the tests of the ulm library: catching an exception by its class
// with its message, a writer that records every call it receives, and strings
// to and from the library's.
#pragma once

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmPlatform.h"
#include "lib/ulm/ulmString.h"

namespace ulmtest {

// An owned copy of text, NUL bytes kept.
inline ulm::StringLib::String Copy(const std::string &text) {
  return ulm::StringLib::String(ulm::StringLib::COPY, text.data(), (int32)text.size());
}

inline std::string Str(const ulm::StringLib::String &s) {
  return std::string(s.GetChars(), (size_t)s.GetLength());
}

// The system's text for an error number, as IOException carries it.
inline std::string SystemText(int err) {
  ulm::StringLib::String text;
  ulm::SystemErrorText(err, text);
  return Str(text);
}

// What a call raised: whether it raised E (or a subclass), and the message.
struct Raised {
  bool raised = false; // an E
  bool other = false;  // a Throwable that is no E
  std::string message;
};

template <class E, class F>
Raised Raises(F call) {
  Raised r;
  try {
    call();
  } catch (E *thrown) {
    ulm::Caught<E> e(thrown);
    r.raised = true;
    r.message = e->GetMessage();
  } catch (ulm::Throwable *thrown) {
    ulm::Caught<> e(thrown);
    r.other = true;
    r.message = e->GetMessage();
  }
  return r;
}

// Records each Write as one string; Flush and Close are counted. failAfter
// writes succeed, then every Write raises IOException (EIO).
class RecordingWriter : public ulm::IO::WriterImpl {
 public:
  int32 Write(const void *bytes, int32 length) override {
    if (failAfter >= 0 && (int)calls.size() >= failAfter) {
      throw ulm::IO::NewIOException(EIO);
    }
    calls.emplace_back(static_cast<const char *>(bytes), length);
    return length;
  }
  void Flush() override { flushes++; }
  void Close() override { closes++; }

  std::string Text() const {
    std::string all;
    for (const std::string &c : calls) {
      all += c;
    }
    return all;
  }

  std::vector<std::string> calls;
  int flushes = 0;
  int closes = 0;
  int failAfter = -1;
};

} // namespace ulmtest
