// The small platform services of the ulm library: shared libraries loaded by
// base name with their symbols, the session directory, random identifiers in
// the text form of a UUID, the system's error texts, the trace hook of the
// exceptions, and two ways to end the process.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmString.h"

namespace ulm {
namespace DLoadLib {

class DynamicLibrary : public virtual Interface {
 public:
  // The symbol's address; a symbol that is missing, or whose value is null,
  // raises SymbolNotFoundException.
  virtual void *GetSymbol(const char *symbol) = 0;
};

// A library that cannot be loaded. The message is the dynamic loader's text.
class DynamicLibraryException : public Exception {
 public:
  DynamicLibraryException(const char *message, const char *library);
  ~DynamicLibraryException() override;
  // The name given to LoadLibrary, without ".so".
  const StringLib::String &GetLibraryName() const { return library; }

 private:
  StringLib::String library;
};

class SymbolNotFoundException : public DynamicLibraryException {
 public:
  SymbolNotFoundException(const char *message, const char *library, const char *symbol);
  ~SymbolNotFoundException() override;
  const StringLib::String &GetSymbolName() const { return symbol; }

 private:
  StringLib::String symbol;
};

// Opens name + ".so" (a name without "/" along the loader's usual path) with
// every symbol bound at once. The object belongs to the caller; deleting it
// leaves the library loaded for the rest of the process.
DynamicLibrary *LoadLibrary(const char *name);

} // namespace DLoadLib

// out refers to the constant text "/var/tmp/session".
void GetSessionDirectory(StringLib::String &out);
// out becomes a new random identifier of 36 characters: the pattern
// "%8x-%4x-%4x-%4x-%4x%4x%4x", blank-padded, over values from the system's
// random source. Raises RuntimeException when that source cannot be read.
void NewUuidText(StringLib::String &out);
// out becomes an owned copy of the system's text for errno (read first), or
// for the error number err.
void SystemErrorText(StringLib::String &out);
void SystemErrorText(int err, StringLib::String &out);
// The call stack for an exception's trace; none is recorded on this platform.
Throwable::TraceEntry *CaptureTrace();
// Ends the process through the system abort.
[[noreturn]] void Abort();
// Ends the process at once with status: no exit handlers, no flushing.
[[noreturn]] void ExitNow(int status);

} // namespace ulm
