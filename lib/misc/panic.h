// The program's fatal entry and the standard ways of calling it. The libraries
// call Panic; it hands the message to the entry that the program set at start-up
// (Panic_SetEntry), and nothing returns from it. These forms are for states the
// code itself cannot reach and for exhausted memory; outside input never ends
// the program.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/misc/basicTypes.h"

NORETURN void Panic(const char *fmt, ...) PRINTF_DECL(1, 2);

// A program's fatal entry: reports the message and ends the process.
typedef void (*PanicEntry)(const char *fmt, va_list args);
// NULL restores the default: the message on standard error, then abort(). An
// entry that returns is followed by the default.
void Panic_SetEntry(PanicEntry entry);

#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
#define ASSERT_BUG(bug, cond)                                                                      \
  ((cond) ? (void)0 : Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug)))
#define ASSERT_MEM_ALLOC(p) ((p) != NULL ? (void)0 : Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__))
// Like assert, but kept in every build.
#define VERIFY(cond) ASSERT_BUG(-1, cond)

// Allocation that ends the program when memory runs out. The file and line of
// the caller go into the message; a bug number other than -1 is named too.
static inline void UtilAllocFailed(int bugNumber, const char *file, int line) {
  if (bugNumber == -1) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
  }
  Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n", file, line,
        bugNumber);
}

static inline void *Util_SafeMallocBug(int bugNumber, size_t size, const char *file, int line) {
  void *p = malloc(size == 0 ? 1 : size);
  if (p == NULL) {
    UtilAllocFailed(bugNumber, file, line);
  }
  return p;
}

static inline void *Util_SafeCallocBug(int bugNumber, size_t count, size_t size, const char *file,
                                       int line) {
  void *p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (p == NULL) {
    UtilAllocFailed(bugNumber, file, line);
  }
  return p;
}

static inline void *Util_SafeReallocBug(int bugNumber, void *ptr, size_t size, const char *file,
                                        int line) {
  void *p = realloc(ptr, size == 0 ? 1 : size);
  if (p == NULL) {
    UtilAllocFailed(bugNumber, file, line);
  }
  return p;
}

// Copy of a string, NULL for NULL.
static inline char *Util_SafeStrdupBug(int bugNumber, const char *s, const char *file, int line) {
  if (s == NULL) {
    return NULL;
  }
  char *p = strdup(s);
  if (p == NULL) {
    UtilAllocFailed(bugNumber, file, line);
  }
  return p;
}

static inline char *Util_SafeStrndupBug(int bugNumber, const char *s, size_t n, const char *file,
                                        int line) {
  if (s == NULL) {
    return NULL;
  }
  char *p = strndup(s, n);
  if (p == NULL) {
    UtilAllocFailed(bugNumber, file, line);
  }
  return p;
}

#define Util_SafeMalloc(size) Util_SafeMallocBug(-1, (size), __FILE__, __LINE__)
#define Util_SafeCalloc(count, size) Util_SafeCallocBug(-1, (count), (size), __FILE__, __LINE__)
#define Util_SafeRealloc(ptr, size) Util_SafeReallocBug(-1, (ptr), (size), __FILE__, __LINE__)
#define Util_SafeStrdup(s) Util_SafeStrdupBug(-1, (s), __FILE__, __LINE__)
#define Util_SafeStrndup(s, n) Util_SafeStrndupBug(-1, (s), (n), __FILE__, __LINE__)

// Zero a buffer that held a secret, in a way the compiler keeps.
static inline void Util_Zero(void *buf, size_t size) {
  if (buf != NULL) {
    volatile unsigned char *p = (volatile unsigned char *)buf;
    while (size-- > 0) {
      *p++ = 0;
    }
  }
}

// Free a string that held a secret, zeroing it first.
static inline void Util_ZeroFreeString(char *s) {
  if (s != NULL) {
    Util_Zero(s, strlen(s));
    free(s);
  }
}
