// Bounded strings: formatting, copying and joining into caller buffers whose size
// counts the terminating NUL. Checked operations treat an overflow as a programming
// error and end the program; unchecked ones answer -1 and leave a NUL-terminated,
// truncated text. Wide operations count wide characters (wchar_t).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cwchar>

#include "lib/misc/basicTypes.h"

int Str_Format(char *buf, size_t size, const char *fmt, ...) PRINTF_DECL(3, 4);
int Str_VFormat(char *buf, size_t size, const char *fmt, va_list args) PRINTF_DECL(3, 0);
int Str_FormatChecked(char *buf, size_t size, const char *fmt, ...) PRINTF_DECL(3, 4);
char *Str_CopyChecked(char *dst, const char *src, size_t size);
char *Str_AppendChecked(char *dst, const char *src, size_t size);
char *Str_AppendNChecked(char *dst, size_t size, const char *src, size_t n);

// New heap string (caller frees), or NULL; *length (when given) gets its length.
char *Str_AllocFormat(size_t *length, const char *fmt, ...) PRINTF_DECL(2, 3);
char *Str_AllocVFormat(size_t *length, const char *fmt, va_list args) PRINTF_DECL(2, 0);

char *Str_ToLower(char *s);
char *Str_ToUpper(char *s);

int Str_WideFormat(wchar_t *buf, size_t size, const wchar_t *fmt, ...);
int Str_WideVFormat(wchar_t *buf, size_t size, const wchar_t *fmt, va_list args);
int Str_WideFormatChecked(wchar_t *buf, size_t size, const wchar_t *fmt, ...);
wchar_t *Str_WideCopyChecked(wchar_t *dst, const wchar_t *src, size_t size);
wchar_t *Str_WideAppendChecked(wchar_t *dst, const wchar_t *src, size_t size);
wchar_t *Str_WideAppendNChecked(wchar_t *dst, size_t size, const wchar_t *src, size_t n);
wchar_t *Str_AllocWideFormat(size_t *length, const wchar_t *fmt, ...);
wchar_t *Str_AllocWideVFormat(size_t *length, const wchar_t *fmt, va_list args);
