// Request bodies of the stand-in's automation channel, read by offset.
#include "apps/ruxStandin/ruxStandinRequest.h"

#include <cstring>

namespace {

bool RequestWord(const uint8 *body, size_t len, size_t offset, uint32 *out) {
  if (body == nullptr || len < 4 || offset > len - 4) {
    return false;
  }
  *out = (uint32)body[offset] | (uint32)body[offset + 1] << 8 | (uint32)body[offset + 2] << 16 |
         (uint32)body[offset + 3] << 24;
  return true;
}

// The n bytes at *at and the NUL after them; *at moves past the NUL.
bool RequestString(const uint8 *body, size_t len, uint32 n, size_t *at, std::string *out) {
  if (*at >= len || n >= len - *at || body[*at + n] != '\0' ||
      memchr(body + *at, '\0', n) != nullptr) {
    return false;
  }
  out->assign(reinterpret_cast<const char *>(body + *at), n);
  *at += (size_t)n + 1;
  return true;
}

} // namespace

bool RuxStandinRequest_ParseTake(const uint8 *body, size_t len, RuxStandinTakeRequest *req) {
  *req = RuxStandinTakeRequest();
  uint32 nameLength = 0;
  uint32 descriptionLength = 0;
  if (!RequestWord(body, len, 0, &req->options) || !RequestWord(body, len, 6, &nameLength) ||
      !RequestWord(body, len, 10, &descriptionLength)) {
    return false;
  }
  size_t at = 14;
  if (nameLength > 0) {
    if (!RequestString(body, len, nameLength, &at, &req->name)) {
      return false;
    }
    req->hasName = true;
  } else if (descriptionLength > 0 && at < len && body[at] == '\0') {
    at++; // an empty name, present
  }
  if (descriptionLength > 0) {
    if (!RequestString(body, len, descriptionLength, &at, &req->description)) {
      return false;
    }
    req->hasDescription = true;
  }
  return true;
}
