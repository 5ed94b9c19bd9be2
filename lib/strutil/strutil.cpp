// Tokens and integers out of strings. A cursor is left on the delimiter that
// ended its token, so the next call starts by skipping delimiters again and a
// run of delimiters never yields an empty token.
#include "lib/strutil/strutil.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"

char *StrUtil_GetNextToken(unsigned int *index, const char *str, const char *delimiters) {
  size_t length = strlen(str);
  if (*index >= length) {
    return NULL;
  }
  const char *p = str + *index;
  p += strspn(p, delimiters);
  *index = (unsigned int)(p - str);
  if (*p == '\0') {
    return NULL;
  }
  size_t tokenLength = strcspn(p, delimiters);
  char *token = (char *)malloc(tokenLength + 1);
  ASSERT_MEM_ALLOC(token);
  memcpy(token, p, tokenLength);
  token[tokenLength] = '\0';
  *index += (unsigned int)tokenLength;
  return token;
}

int32 StrUtil_GetNextIntToken(Bool *valid, unsigned int *index, const char *str,
                              const char *delimiters) {
  char *token = StrUtil_GetNextToken(index, str, delimiters);
  if (token == NULL) {
    *valid = FALSE;
    return 0;
  }
  int32 value = StrUtil_StrToInt(valid, token);
  free(token);
  return value;
}

int32 StrUtil_StrToInt(Bool *valid, const char *str) {
  char *end = NULL;
  long value = strtol(str, &end, 0);
  *valid = *end == '\0';
  // long is wider than the result here: saturate at the 32-bit limits, as the
  // conversion itself does at its own.
  if (value > INT32_MAX) {
    return INT32_MAX;
  }
  if (value < INT32_MIN) {
    return INT32_MIN;
  }
  return (int32)value;
}
