// What the CD-ROM library's tests and its test driver share: the settings they
// start the library with, one command run from start to answer with buffers of
// exactly the data length (so that AddressSanitizer sees any write beyond it),
// hex text both ways, and the log and message captures. Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/cdromlib/cdromlib.h"
#include "lib/cdromlib/cdromlibInt.h"
#include "lib/user/msg.h"
#include "lib/user/msgInt.h"

namespace cdromTest {

// Bytes from text such as "28 00 00 00 00 10 00 00 02 00 00 00"; a CDB is padded
// to 12 bytes.
inline std::vector<uint8_t> Bytes(const std::string &hex) {
  std::vector<uint8_t> out;
  const char *p = hex.c_str();
  char *end = nullptr;
  for (;;) {
    unsigned long v = strtoul(p, &end, 16);
    if (end == p) {
      break;
    }
    out.push_back((uint8_t)v);
    p = end;
  }
  return out;
}

inline std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", p[i]);
    s += b;
  }
  return s;
}

inline std::string Hex(const std::vector<uint8_t> &v) {
  return Hex(v.data(), v.size());
}

inline std::string SenseText(const CDROMStatus &s) {
  char b[16];
  snprintf(b, sizeof b, "%x/%02x/%02x", s.senseKey, s.asc, s.ascq);
  return b;
}

// The settings of the remote CD-ROM glue, with the host drives on the fake back
// end (cdromFakeDriveTestInt.h).
inline CDROMConfig Config(const char *hostBackend = "FakeCdrom") {
  CDROMConfig c = {};
  c.hostBackend = hostBackend;
  c.imageBackend = "Simple";
  c.statusTtl = 8;
  c.mediaChangeWorkaround = 1;
  return c;
}

// The untouched bytes of a data buffer.
const uint8_t kFill = 0xEE;

struct Answer {
  int calls = 0;
  int result = 0;
  CDROMStatus status = {};
  int32_t dataLen = 0;
  std::vector<uint8_t> data;  // the whole buffer afterwards
  std::vector<uint8_t> sense; // the whole sense area afterwards
  std::string Sense() const { return SenseText(status); }
  // The bytes the count names.
  std::vector<uint8_t> Counted() const {
    return std::vector<uint8_t>(data.begin(),
                                data.begin() + std::min<size_t>(status.count, data.size()));
  }
};

struct Pending {
  Answer *answer;
  static void Done(int result, void *data) {
    Answer *a = static_cast<Pending *>(data)->answer;
    a->calls++;
    a->result = result;
  }
};

// Runs one command and lets the device's handles finish it. The buffer holds
// exactly dataLen bytes (filled with kFill, or with toDevice); preset is the
// status block as the caller hands it in.
inline Answer Command(CDROMDevice *dev, const std::string &cdbHex, int32_t dataLen,
                      uint32_t direction = CDROM_DIR_READ, CDROMStatus preset = CDROMStatus(),
                      const std::vector<uint8_t> &toDevice = std::vector<uint8_t>()) {
  std::vector<uint8_t> cdb = Bytes(cdbHex);
  cdb.resize(CDROM_CDB_LEN, 0);
  size_t size = dataLen > 0 ? (size_t)dataLen : 0;
  std::unique_ptr<uint8_t[]> data(new uint8_t[size + (size == 0)]);
  memset(data.get(), kFill, size);
  if (!toDevice.empty()) {
    memcpy(data.get(), toDevice.data(), std::min(size, toDevice.size()));
  }
  std::unique_ptr<uint8_t[]> sense(new uint8_t[CDROM_SENSE_AREA_LEN]);
  memset(sense.get(), 0, CDROM_SENSE_AREA_LEN);
  Answer answer;
  answer.status = preset;
  answer.dataLen = dataLen;
  Pending pending{&answer};
  CDROM_Command(dev, cdb.data(), &answer.status, data.get(), &answer.dataLen, direction,
                sense.get(), Pending::Done, &pending);
  if (answer.calls == 0 && dev != nullptr) {
    CDROM_FinishPending(dev);
  }
  answer.data.assign(data.get(), data.get() + size);
  answer.sense.assign(sense.get(), sense.get() + CDROM_SENSE_AREA_LEN);
  return answer;
}

// Messages posted and hints shown while it lives; the console callbacks come back
// with its end.
class MessageCapture {
 public:
  struct Posted {
    MsgSeverity severity;
    std::string text;
    std::string id;
  };
  MessageCapture() {
    Current() = this;
    MsgCallbacks cb = {};
    cb.post = Post;
    cb.postList = Post;
    cb.hint = Hint;
    cb.hintList = Hint;
    cb.question = Question;
    cb.questionList = Question;
    Msg_SetCallbacks(&cb);
    Msg_Reset(FALSE);
  }
  ~MessageCapture() {
    Msg_Reset(FALSE);
    Msg_SetCallbacks(MsgConsoleCallbacks());
    Current() = nullptr;
  }
  MessageCapture(const MessageCapture &) = delete;
  MessageCapture &operator=(const MessageCapture &) = delete;

  std::vector<Posted> posts;
  std::vector<std::string> hints;
  // Posts whose id is the given one.
  int Count(const std::string &id) const {
    int n = 0;
    for (const Posted &p : posts) {
      n += p.id == id;
    }
    return n;
  }

 private:
  static MessageCapture *&Current() {
    static MessageCapture *current = nullptr;
    return current;
  }
  static void Post(MsgSeverity severity, const char *text, const char *id) {
    Current()->posts.push_back({severity, text, id != nullptr ? id : ""});
  }
  // Shown, and to be shown again: no hint is switched off for later tests.
  static int Hint(const char *text, int, Bool *showAgain) {
    Current()->hints.push_back(text);
    *showAgain = TRUE;
    return MSG_HINT_RESULT_OK;
  }
  static int Question(int defaultAnswer, const char *const *, const char *, const char *) {
    return defaultAnswer;
  }
};

} // namespace cdromTest
