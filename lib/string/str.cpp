// Bounded strings. Every checked operation names the line of its own check and
// the code address of its caller when it ends the program, so that the panic
// points at the call that passed the short buffer. Buffers are never read past
// their size, even when the text in them lacks its NUL.
#include "lib/string/str.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "lib/misc/panic.h"

// Must be expanded inside the public function itself, so that the return
// address is that of its caller. The message carries the low 32 bits of the
// address: the text is fixed, and it is only a hint for whoever reads the panic.
#define STR_BUFFER_TOO_SMALL()                                                                     \
  Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__,                                       \
        (unsigned int)(uintptr_t)__builtin_return_address(0))

int Str_VFormat(char *buf, size_t size, const char *fmt, va_list args) {
  if (size == 0) {
    return -1;
  }
  int n = vsnprintf(buf, size, fmt, args);
  if (n < 0 || (size_t)n >= size) {
    buf[size - 1] = '\0';
    return -1;
  }
  return n;
}

int Str_Format(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = Str_VFormat(buf, size, fmt, args);
  va_end(args);
  return n;
}

int Str_FormatChecked(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = Str_VFormat(buf, size, fmt, args);
  va_end(args);
  if (n < 0) {
    STR_BUFFER_TOO_SMALL();
  }
  return n;
}

char *Str_CopyChecked(char *dst, const char *src, size_t size) {
  size_t s = strlen(src);
  if (s >= size) {
    STR_BUFFER_TOO_SMALL();
  }
  memcpy(dst, src, s + 1);
  return dst;
}

char *Str_AppendChecked(char *dst, const char *src, size_t size) {
  // A destination without a NUL inside its size counts as full.
  size_t d = strnlen(dst, size);
  size_t s = strlen(src);
  if (d + s < d || d + s >= size) {
    STR_BUFFER_TOO_SMALL();
  }
  memcpy(dst + d, src, s + 1);
  return dst;
}

char *Str_AppendNChecked(char *dst, size_t size, const char *src, size_t n) {
  size_t d = strnlen(dst, size);
  // Only the bytes that will be appended count: min(n, strlen(src)).
  size_t s = strnlen(src, n);
  if (d + s < d || d + s >= size) {
    STR_BUFFER_TOO_SMALL();
  }
  memcpy(dst + d, src, s);
  dst[d + s] = '\0';
  return dst;
}

char *Str_AllocVFormat(size_t *length, const char *fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int n = vsnprintf(NULL, 0, fmt, measure);
  va_end(measure);
  if (n < 0) {
    return NULL;
  }
  char *buf = (char *)malloc((size_t)n + 1);
  if (buf == NULL) {
    return NULL;
  }
  va_list print;
  va_copy(print, args);
  int written = vsnprintf(buf, (size_t)n + 1, fmt, print);
  va_end(print);
  if (written != n) {
    free(buf);
    return NULL;
  }
  if (length != NULL) {
    *length = (size_t)n;
  }
  return buf;
}

char *Str_AllocFormat(size_t *length, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *s = Str_AllocVFormat(length, fmt, args);
  va_end(args);
  return s;
}

char *Str_ToLower(char *s) {
  for (char *p = s; *p != '\0'; p++) {
    if (*p >= 'A' && *p <= 'Z') {
      *p = (char)(*p - 'A' + 'a');
    }
  }
  return s;
}

char *Str_ToUpper(char *s) {
  for (char *p = s; *p != '\0'; p++) {
    if (*p >= 'a' && *p <= 'z') {
      *p = (char)(*p - 'a' + 'A');
    }
  }
  return s;
}

int Str_WideVFormat(wchar_t *buf, size_t size, const wchar_t *fmt, va_list args) {
  if (size == 0) {
    return -1;
  }
  int n = vswprintf(buf, size, fmt, args);
  // The wide formatter leaves a truncated buffer without its NUL.
  if (n < 0 || (size_t)n >= size) {
    buf[size - 1] = L'\0';
    return -1;
  }
  return n;
}

int Str_WideFormat(wchar_t *buf, size_t size, const wchar_t *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = Str_WideVFormat(buf, size, fmt, args);
  va_end(args);
  return n;
}

int Str_WideFormatChecked(wchar_t *buf, size_t size, const wchar_t *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = Str_WideVFormat(buf, size, fmt, args);
  va_end(args);
  if (n < 0) {
    STR_BUFFER_TOO_SMALL();
  }
  return n;
}

wchar_t *Str_WideCopyChecked(wchar_t *dst, const wchar_t *src, size_t size) {
  size_t s = wcslen(src);
  if (s >= size) {
    STR_BUFFER_TOO_SMALL();
  }
  wmemcpy(dst, src, s + 1);
  return dst;
}

wchar_t *Str_WideAppendChecked(wchar_t *dst, const wchar_t *src, size_t size) {
  size_t d = wcsnlen(dst, size);
  size_t s = wcslen(src);
  if (d + s < d || d + s >= size) {
    STR_BUFFER_TOO_SMALL();
  }
  wmemcpy(dst + d, src, s + 1);
  return dst;
}

wchar_t *Str_WideAppendNChecked(wchar_t *dst, size_t size, const wchar_t *src, size_t n) {
  size_t d = wcsnlen(dst, size);
  size_t s = wcsnlen(src, n);
  if (d + s < d || d + s >= size) {
    STR_BUFFER_TOO_SMALL();
  }
  wmemcpy(dst + d, src, s);
  dst[d + s] = L'\0';
  return dst;
}

wchar_t *Str_AllocWideVFormat(size_t *length, const wchar_t *fmt, va_list args) {
  // The wide formatter answers -1 both for "too small" and for text it cannot
  // convert; only the first is worth another, larger attempt. Its result is an
  // int, so no output can be longer than INT_MAX wide characters.
  const size_t maxCapacity = (size_t)INT_MAX + 1;
  size_t capacity = 2 * wcslen(fmt);
  if (capacity == 0) {
    capacity = 1;
  }
  wchar_t *buf = NULL;
  for (;;) {
    if (capacity > SIZE_MAX / sizeof(wchar_t)) {
      break;
    }
    wchar_t *grown = (wchar_t *)realloc(buf, capacity * sizeof(wchar_t));
    if (grown == NULL) {
      break;
    }
    buf = grown;
    va_list attempt;
    va_copy(attempt, args);
    errno = 0;
    int n = Str_WideVFormat(buf, capacity, fmt, attempt);
    int error = errno;
    va_end(attempt);
    if (n >= 0) {
      if (length != NULL) {
        *length = (size_t)n;
      }
      return buf;
    }
    if (error == EILSEQ || error == EINVAL || capacity >= maxCapacity) {
      break;
    }
    capacity *= 2;
  }
  free(buf);
  return NULL;
}

wchar_t *Str_AllocWideFormat(size_t *length, const wchar_t *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  wchar_t *s = Str_AllocWideVFormat(length, fmt, args);
  va_end(args);
  return s;
}
