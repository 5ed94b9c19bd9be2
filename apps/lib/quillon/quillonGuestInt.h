// The reading of guest operations' reply bodies, for the module and its fuzz
// harness: every field by offset, and only when the body holds all of it.
#pragma once

#include <string>

#include "lib/misc/basicTypes.h"

// What a reply body gives a result; the defaults until read.
struct QuillonGuestResult {
  uint32 word1 = 0;
  uint32 word2 = 0;
  Bool flag = FALSE;
  std::string string1, string2;
  Bool hasString1 = FALSE, hasString2 = FALSE;
  uint64 size1 = 0, size2 = 0; // 47: the capacity and the second size figure
};

// Reads the fields of the reply body (len bytes) of the operation of that code
// into *r: FALSE when the body is too short for one of them (*r may then hold
// some of them; the caller sets the defaults).
Bool QuillonGuest_ParseReply(int32 code, const uint8 *body, uint32 len, QuillonGuestResult *r);
