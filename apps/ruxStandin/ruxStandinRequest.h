// The bodies of the automation requests the stand-in per-VM process reads
// itself, by offset, each field only when the body holds all of it.
#pragma once

#include <cstddef>
#include <string>

#include "lib/misc/basicTypes.h"

// A snapshot request (message 38): the options, then the bytes at 4 and 5,
// the lengths of name and description at 6 and 10, then from 14 each string
// present with its NUL (a length of 0 is no string, or an empty one).
struct RuxStandinTakeRequest {
  uint32 options = 0;
  bool hasName = false;
  std::string name;
  bool hasDescription = false;
  std::string description;
};

// FALSE when the body does not hold what it announces: a length that runs
// past its end, a NUL inside a string or none after it.
bool RuxStandinRequest_ParseTake(const uint8 *body, size_t len, RuxStandinTakeRequest *req);
