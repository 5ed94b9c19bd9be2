// The few types every module shares: sized integers, Bool and the tristate.
// C-shaped modules use these at their edge so that their interfaces read the same
// everywhere; inside, plain C++ types are fine.
#pragma once

#include <cstddef>
#include <cstdint>

typedef bool Bool;
#ifndef TRUE
#define TRUE true
#endif
#ifndef FALSE
#define FALSE false
#endif

typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;

// Pointer-sized words (see docs/64bit.md): anything that may hold an address.
typedef uintptr_t VA;
typedef uintptr_t UPtr;

// Tristate values (settings and dictionary entries).
enum {
  TRISTATE_DEFAULT = -1,
  TRISTATE_FALSE = 0,
  TRISTATE_TRUE = 1,
};

#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

#if defined(__GNUC__)
#define PRINTF_DECL(fmtPos, argPos) __attribute__((format(printf, fmtPos, argPos)))
#define NORETURN __attribute__((noreturn))
#else
#define PRINTF_DECL(fmtPos, argPos)
#define NORETURN
#endif

// Microseconds; 64-bit time values of the clocks.
typedef int64_t VmTimeType;
