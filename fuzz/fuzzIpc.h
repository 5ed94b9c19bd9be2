// What the IPC harness and the seed maker share: the formats the harness's
// payload mode chooses among (by index), and messages laid out as a peer sends
// them, with payloads made by the layer's own marshalling.
#pragma once

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/ipc/ipcInt.h"
#include "lib/ipc/ruxferInt.h"
#include "lib/misc/panic.h"

namespace fuzz {

// Every argument part and result part of the table's rows, and a few with
// records, in sorted order.
inline const std::vector<std::string> &IpcFormats() {
  static const std::vector<std::string> formats = [] {
    std::set<std::string> parts = {">.", ">d>.", "*s>d>.>b"};
    int count;
    const RUXferRowDef *rows = RUXferTable_Rows(&count);
    for (int i = 0; i < count; i++) {
      if (rows[i].format == NULL) {
        continue;
      }
      std::string f = rows[i].format;
      size_t split = f.size();
      for (size_t j = 0; j + 1 < f.size(); j += 2) {
        if (strchr("<&|$", f[j]) != NULL) {
          split = j;
          break;
        }
      }
      parts.insert(f.substr(0, split));
      if (split < f.size()) {
        parts.insert(f.substr(split));
      }
    }
    return std::vector<std::string>(parts.begin(), parts.end());
  }();
  return formats;
}

inline bool IpcIsOutputPart(const std::string &format) {
  return !format.empty() && strchr("<&|$", format[0]) != NULL;
}

// The payload of the values under the format; the layer must be initialised.
inline std::string IpcPayload(const std::string &format, const RUXferValues &values) {
  RUXferFormat f;
  VERIFY(RUXferParseFormat(format.c_str(), IpcIsOutputPart(format), RUXFER_MAX_WORDS, &f));
  IPCMessageBuffer *m = IPCMsgAlloc(0);
  uint32 length = 0;
  VERIFY(RUXferMarshal(&f, &values, &m, &length));
  std::string bytes(reinterpret_cast<char *>(IPCMsgPayload(m)), length);
  IPCMsgFree(m);
  return bytes;
}

// A header and its payload.
inline std::string IpcMessage(uint16 type, uint32 sequence, int16 priority,
                              const std::string &payload) {
  IPCMessageHeader h = {};
  h.magic = IPC_MAGIC;
  h.length = (uint32)payload.size();
  h.sequence = sequence;
  h.type = type;
  h.priority = (uint16)priority;
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + payload;
}

} // namespace fuzz
