// The automation library's error codes: 0 is success, every other value a
// failure. Only the codes that the library's files give so far are named here.
#pragma once

#include "lib/misc/basicTypes.h"

typedef int32 QuillonErrorCode;

enum {
  QUILLON_OK = 0,
  QUILLON_FAIL = 1,
  QUILLON_OUT_OF_MEMORY = 2,
  QUILLON_INVALID_ARG = 3,
  QUILLON_FILE_NOT_FOUND = 6,
  QUILLON_FILE_ERROR = 9,
  QUILLON_FILE_ALREADY_EXISTS = 16,
  QUILLON_FILE_ACCESS_ERROR = 17,
  QUILLON_FILE_ALREADY_LOCKED = 20,
  QUILLON_NOT_FOUND = 2000,
  QUILLON_TYPE_MISMATCH = 2001,
  QUILLON_INVALID_XML = 2002,
};
