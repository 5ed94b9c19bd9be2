// Platform services: the dynamic loader, identifiers, error texts and the ends
// of the process. The loader's error text is per thread, so it is read right
// after the failing call in the same thread.
#include "lib/ulm/ulmPlatform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "lib/misc/random.h"
#include "lib/string/str.h"

namespace ulm {

using StringLib::String;

namespace DLoadLib {

namespace {

class DynamicLibraryImpl : public virtual DynamicLibrary {
 public:
  DynamicLibraryImpl(void *handle, const char *name)
      : handle(handle), name(StringLib::COPY, name, StringLib::Length(name)) {}
  void ToString(String &out) override {
    StringLib::FormatObjectName(out, this, "DynamicLibraryImpl");
  }
  void *GetSymbol(const char *symbol) override;

 private:
  void *handle; // stays open: the library is never unloaded
  String name;
};

} // namespace

// dlerror hands out a failure's text once and then forgets it, so call this once per failure. It
// gives null when no failure is pending, which becomes an empty message here.
static const char *DLoadLibError() {
  const char *text = dlerror();
  return text == nullptr ? "" : text;
}

void *DynamicLibraryImpl::GetSymbol(const char *symbol) {
  dlerror(); // forget an older failure
  void *address = dlsym(handle, symbol);
  if (address == nullptr) {
    // A symbol that exists with a null value ends up here too. The loader then has no failure to
    // report, so the message is empty.
    throw new SymbolNotFoundException(DLoadLibError(), name.GetChars(), symbol);
  }
  return address;
}

DynamicLibraryException::DynamicLibraryException(const char *message, const char *library)
    : Exception(message), library(StringLib::COPY, library, StringLib::Length(library)) {}

DynamicLibraryException::~DynamicLibraryException() = default;

SymbolNotFoundException::SymbolNotFoundException(const char *message, const char *library,
                                                 const char *symbol)
    : DynamicLibraryException(message, library),
      symbol(StringLib::COPY, symbol, StringLib::Length(symbol)) {}

SymbolNotFoundException::~SymbolNotFoundException() = default;

DynamicLibrary *LoadLibrary(const char *name) {
  std::string path = std::string(name) + ".so";
  void *handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    throw new DynamicLibraryException(DLoadLibError(), name);
  }
  return new DynamicLibraryImpl(handle, name);
}

} // namespace DLoadLib

void GetSessionDirectory(String &out) {
  // REFER makes out point at the literal, which lives as long as the process. Its length is 16: 8
  // for "/var/tmp" and 8 for "/session".
  out.Assign(StringLib::REFER, "/var/tmp/session", 16);
}

void NewUuidText(String &out) {
  out.Clear();
  uint32 v[4];
  if (!Random_Crypto(sizeof v, v)) {
    throw NewRuntimeException("NewUuidText: no random source");
  }
  char text[64];
  // v[0] gives the first 8 places; the other three words give two 16-bit halves each, low half
  // first, so v[1] = 0x1234abcd prints as "abcd-1234". That makes 8 + 6 * 4 places and 4 dashes,
  // 36 characters.
  int n = Str_FormatChecked(text, sizeof text, "%8x-%4x-%4x-%4x-%4x%4x%4x", v[0], v[1] & 0xFFFF,
                            v[1] >> 16, v[2] & 0xFFFF, v[2] >> 16, v[3] & 0xFFFF, v[3] >> 16);
  out.Assign(StringLib::COPY, text, n);
}

void SystemErrorText(String &out) {
  SystemErrorText(errno, out);
}

void SystemErrorText(int err, String &out) {
  char buffer[1024];
  buffer[sizeof buffer - 1] = '\0';
  // This form of strerror_r returns the text, which may be a constant of the library's instead of
  // buffer, so the result is read through text. The last byte was zeroed before the call: if it is
  // no longer zero, the text fills all 1024 bytes and strlen would run past the end.
  const char *text = strerror_r(err, buffer, sizeof buffer);
  int32 length;
  if (text == nullptr) {
    length = 0;
  } else if (text == buffer && buffer[sizeof buffer - 1] != '\0') {
    length = (int32)sizeof buffer;
  } else {
    length = (int32)strlen(text);
  }
  out.Assign(StringLib::COPY, text, length);
}

Throwable::TraceEntry *CaptureTrace() {
  return nullptr;
}

void Abort() {
  abort();
}

void ExitNow(int status) {
  _exit(status);
}

} // namespace ulm
