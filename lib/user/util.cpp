// Path and process utilities that are text and number work: expansion of "~" and
// "$NAME", derived file names, throttling, checksums, primes, string packing and
// backtraces for the log.
#include "lib/user/util.h"

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <unwind.h>
#include <vector>

#include "lib/misc/escape.h"
#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

#define UTIL_MAX_CHUNKS 100

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
static Bool UtilIsNameChar(char c) {
  return isalnum((unsigned char)c) || c == '_';
}

// Works in two passes, first cutting the name into chunks, then replacing them. Replaced text is
// not scanned again, so a "$" inside a variable's value stays as it is. Returns NULL for a NULL
// name or too many chunks.
char *Util_ExpandString(const char *fileName) {
  if (fileName == NULL) {
    return NULL;
  }
  std::string text = fileName;
  if (text.empty() || (text[0] != '~' && text.find('$') == std::string::npos)) {
    return Util_SafeStrdup(fileName);
  }

  // Cut into chunks: a leading "~..." up to the first "/", "$NAME" references
  // (a lone "$" stays text), and the text between them.
  std::vector<std::string> chunks;
  size_t pos = 0;
  if (text[0] == '~') {
    size_t end = text.find('/');
    pos = end == std::string::npos ? text.size() : end;
    chunks.push_back(text.substr(0, pos));
  }
  // With "~/a$B.c" the chunks are "~", "/a", "$B" and ".c". Each turn moves pos on by at least one
  // character, even for a lone "$", so the loop ends.
  while (pos < text.size()) {
    size_t end;
    if (text[pos] == '$') {
      end = pos + 1;
      while (end < text.size() && UtilIsNameChar(text[end])) {
        end++;
      }
    } else {
      end = text.find('$', pos);
      if (end == std::string::npos) {
        end = text.size();
      }
    }
    // Tested before adding, so exactly 100 chunks are accepted, a leading "~" chunk included, and
    // the next one fails.
    if (chunks.size() == UTIL_MAX_CHUNKS) {
      Msg_Append(MSG_MAGIC "(msg.util.expandStringTooManyChunks)Filename \"%s\" has too many "
                           "chunks.\n",
                 fileName);
      return NULL;
    }
    chunks.push_back(text.substr(pos, end - pos));
    pos = end;
  }

  std::string result;
  for (size_t i = 0; i < chunks.size(); i++) {
    const std::string &chunk = chunks[i];
    // Only the first chunk can name a home: in "$A~b" the second chunk also starts with "~" but
    // stays text.
    if (i == 0 && chunk[0] == '~') {
      if (chunk.size() == 1) {
        const char *home = getenv("HOME");
        if (home == NULL) {
          Log("Could not expand environment variable HOME.\n");
          result += chunk;
        } else {
          result += home;
        }
      } else {
        char *home = UtilGetHomeDirectory(chunk.c_str() + 1);
        if (home == NULL) {
          Log("Could not get information for user '%s'.\n", chunk.c_str() + 1);
          result += chunk;
        } else {
          result += home;
          free(home);
        }
      }
      continue;
    }
    if (chunk[0] != '$' || chunk.size() == 1) {
      result += chunk;
      continue;
    }
    std::string name = chunk.substr(1);
    const char *value = getenv(name.c_str());
    // The environment comes first; PID and USER, in either case, are fallbacks for when it has no
    // such variable. Any other unknown name is replaced by nothing, with a warning.
    if (value != NULL) {
      result += value;
    } else if (strcasecmp(name.c_str(), "PID") == 0) {
      result += std::to_string(getpid());
    } else if (strcasecmp(name.c_str(), "USER") == 0) {
      char *user = UtilGetUserName(getuid());
      result += user != NULL ? user : "unknown";
      free(user);
    } else {
      Warning("Environment variable '%s' not defined in '%s'.\n", name.c_str(), fileName);
    }
  }
  return Util_SafeStrdup(result.c_str());
}

Bool Util_IsAbsolutePath(const char *path) {
  return path != NULL && path[0] == '/';
}

// Lets reports thin out as the count grows: all below 100, then every 100th up to 10000, every
// 10000th up to 1000000, and every millionth after that. So 150 is held back and 200 passes.
Bool Util_Throttle(uint32 count) {
  return count < 100 || (count < 10000 && count % 100 == 0) ||
         (count < 1000000 && count % 10000 == 0) || count % 1000000 == 0;
}

// XORs the data as little-endian 32-bit words, built byte by byte so that neither alignment nor
// the machine's byte order matters. One to three left-over bytes fill the top of a last word in an
// order of their own: 01 02 03 adds 0x01030200.
uint32 Util_Checksum(const void *buf, size_t len) {
  const uint8 *p = static_cast<const uint8 *>(buf);
  uint32 sum = 0;
  size_t words = len / 4;
  for (size_t i = 0; i < words; i++, p += 4) {
    sum ^= (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
  }
  switch (len % 4) {
  case 1:
    sum ^= (uint32)p[0] << 24;
    break;
  case 2:
    sum ^= ((uint32)p[0] | (uint32)p[1] << 8) << 16;
    break;
  case 3:
    sum ^= (uint32)p[0] << 24 | ((uint32)p[1] | (uint32)p[2] << 8) << 8;
    break;
  default:
    break;
  }
  return sum;
}

uint32 Util_ChecksumIov(const struct iovec *iov, int count) {
  VERIFY(count >= 1);
  uint32 sum = 0;
  for (int i = 0; i < count; i++) {
    // Each buffer's left-over bytes are folded in separately, so the sum is sure to equal that of
    // the joined data only if every buffer but the last is a multiple of 4 long.
    sum ^= Util_Checksum(iov[i].iov_base, iov[i].iov_len);
  }
  return sum;
}

uint32 Util_Crc32(const void *buf, int64 len) {
  // Built once, on the first call; C++ makes this initialization thread-safe. Each entry is the
  // effect of one byte on the reflected CRC-32, so the main loop needs one lookup per byte.
  static const std::array<uint32, 256> table = [] {
    std::array<uint32, 256> t{};
    for (uint32 n = 0; n < 256; n++) {
      uint32 c = n;
      for (int k = 0; k < 8; k++) {
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  if (len <= 0) {
    return 0;
  }
  const uint8 *p = static_cast<const uint8 *>(buf);
  uint32 crc = 0xFFFFFFFFu;
  for (int64 i = 0; i < len; i++) {
    crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

// Returns the smallest prime not below n, or 2 for n under 3. For 8 it tries 9, which 3 divides,
// then 11. The limit is the largest 32-bit prime, so candidate cannot wrap before one is found.
uint32 Util_GetPrime(uint32 n) {
  if (n > 0xFFFFFFFBu) {
    NOT_IMPLEMENTED();
  }
  if (n < 3) {
    return 2;
  }
  for (uint32 candidate = n | 1;; candidate += 2) {
    Bool prime = TRUE;
    // d is 64 bits wide because d * d passes 32 bits for the largest candidates.
    for (uint64 d = 3; d * d <= candidate; d += 2) {
      if (candidate % d == 0) {
        prime = FALSE;
        break;
      }
    }
    if (prime) {
      return candidate;
    }
  }
}

char *Util_CombineStrings(char **sources, int count) {
  std::string joined;
  for (int i = 0; i < count; i++) {
    joined += sources[i];
    joined += '\0';
  }
  // "#" is escaped along with NUL so that decoding is unambiguous: "a" and "b#" become
  // "a#00b#23#00".
  int escape[256] = {0};
  escape[0] = 1;
  escape[(unsigned char)'#'] = 1;
  size_t size;
  char *encoded = Escape_Encode('#', escape, joined.data(), joined.size(), &size);
  ASSERT_MEM_ALLOC(encoded);
  return encoded;
}

char **Util_SeparateStrings(const char *source, int *count) {
  size_t size;
  char *decoded = Escape_Decode('#', source, strlen(source), &size);
  ASSERT_MEM_ALLOC(decoded);
  std::vector<char *> parts;
  size_t start = 0;
  // Each NUL closes a string, so two in a row give an empty one. Text after the last NUL counts as
  // a further string; an empty source gives count 0 and an array holding just the closing NULL.
  for (size_t i = 0; i < size; i++) {
    if (decoded[i] == '\0') {
      parts.push_back(Util_SafeStrndup(decoded + start, i - start));
      start = i + 1;
    }
  }
  if (start < size) {
    parts.push_back(Util_SafeStrndup(decoded + start, size - start));
  }
  free(decoded);
  char **array = static_cast<char **>(Util_SafeMalloc((parts.size() + 1) * sizeof(char *)));
  for (size_t i = 0; i < parts.size(); i++) {
    array[i] = parts[i];
  }
  array[parts.size()] = NULL;
  *count = (int)parts.size();
  return array;
}

Bool Util_FormatHexBytes(char *buf, size_t size, const void *bytes, size_t count) {
  const uint8 *b = static_cast<const uint8 *>(bytes);
  size_t used = 0;
  // Each byte takes three characters, and the test leaves room for the NUL: a size of 7 holds two
  // bytes.
  for (size_t i = 0; i < count && used + 3 < size; i++) {
    snprintf(buf + used, size - used, " %02X", b[i]);
    used += 3;
  }
  if (size > 0) {
    buf[used] = '\0';
  }
  return count <= size;
}

void Util_CopyKeepingTail(char *dst, const char *src, size_t size) {
  if (size == 0) {
    return;
  }
  size_t len = strlen(src);
  if (size < 4 || len + 4 < size) {
    snprintf(dst, size, "%s", src);
    return;
  }
  // Here len is at least tail, so the copy starts inside src. With size 10, "/home/a/log.txt"
  // becomes "...og.txt". Sizes below 4 were handled above, as the subtraction would wrap.
  size_t tail = size - 4;
  snprintf(dst, size, "...%s", src + len - tail);
}

// Backtraces. The unwinder finds the frames from the unwind tables, which every
// build carries, so frame pointers are not needed; Util_BacktraceFromFrame walks
// the saved frame pointers that a caller's frame offers.

namespace {

struct UtilFrames {
  std::vector<std::pair<uintptr_t, uintptr_t>> frames; // (frame address, return address)
};

// The unwinder calls this for each frame, innermost first, until it returns something other than
// _URC_NO_REASON. The cap of 256 bounds the walk on deep recursion.
_Unwind_Reason_Code UtilCollectFrame(struct _Unwind_Context *ctx, void *arg) {
  UtilFrames *f = static_cast<UtilFrames *>(arg);
  uintptr_t ip = (uintptr_t)_Unwind_GetIP(ctx);
  if (f->frames.size() >= 256 || ip == 0) {
    return _URC_END_OF_STACK;
  }
  f->frames.emplace_back((uintptr_t)_Unwind_GetCFA(ctx), ip);
  return _URC_NO_REASON;
}

void UtilLogLine(void *, const char *fmt, ...) PRINTF_DECL(2, 3);
void UtilLogLine(void *, const char *fmt, ...) {
  char line[254];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  // The finished line goes through "%s" so that a percent sign in it is not read as a format
  // again.
  Log("%s", line);
}

} // namespace

void Util_BacktraceWithFunc(int bugNr, Util_OutputFunc out, void *data) {
  if (bugNr <= 0) {
    out(data, "Backtrace:\n");
  } else {
    out(data, "Backtrace for bugNr=%d\n", bugNr);
  }
  UtilFrames f;
  _Unwind_Backtrace(UtilCollectFrame, &f);
  // Frame 0 is this function itself.
  for (size_t i = 1; i < f.frames.size(); i++) {
    // Each line pairs a return address with the frame address of the next outer frame, or 0 for
    // the last.
    uintptr_t next = i + 1 < f.frames.size() ? f.frames[i + 1].first : 0;
    out(data, "Backtrace[%d] %#08lx eip %#08lx \n", (int)(i - 1), (unsigned long)next,
        (unsigned long)f.frames[i].second);
  }
}

void Util_Backtrace(int bugNr) {
  Util_BacktraceWithFunc(bugNr, UtilLogLine, NULL);
}

void Util_BacktraceFromFrame(const uintptr_t *frame) {
  // Stay inside this thread's stack, whatever the frames hold.
  uintptr_t low = 0, high = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void *addr;
    size_t size;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      low = (uintptr_t)addr;
      high = low + size;
    }
    pthread_attr_destroy(&attr);
  }
  const uintptr_t first = (uintptr_t)frame;
  uintptr_t fp = first;
  for (int i = 0; i < 256; i++) {
    // Checked before fp is read: it must be aligned, within 32768 bytes above the first frame, and
    // have both its words inside the stack. Frames that point back at each other pass these tests,
    // so the count of 256 is what stops them.
    if (fp < first || fp > first + 32768 || fp % sizeof(uintptr_t) != 0 || fp < low ||
        fp + 2 * sizeof(uintptr_t) > high) {
      break;
    }
    const uintptr_t *words = reinterpret_cast<const uintptr_t *>(fp);
    UtilLogLine(NULL, "Backtrace[%d] %#08lx eip %#08lx \n", i, (unsigned long)words[0],
                (unsigned long)words[1]);
    fp = words[0];
  }
}
