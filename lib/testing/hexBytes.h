// Bytes as lowercase hexadecimal text and back, for tests that compare with
// known answers or hand keys to other tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qtest {

inline std::string ToHex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string ToHex(const std::vector<uint8_t> &bytes) {
  return ToHex(bytes.data(), bytes.size());
}

// Two digits a byte; a last odd digit is dropped.
inline std::vector<uint8_t> FromHex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

} // namespace qtest
