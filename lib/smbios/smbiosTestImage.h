// Test helper: a synthetic image of the first megabyte of physical memory
// holding SMBIOS entry points and a structure table, written to a file that
// the SMBIOS reader is pointed at instead of "/dev/mem". Used only by tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace smbiosTest {

// One structure: type, formatted bytes after the 4-byte header, strings.
inline std::vector<uint8_t> Structure(uint8_t type, const std::vector<uint8_t> &formatted,
                                      const std::vector<std::string> &strings) {
  std::vector<uint8_t> s = {type, (uint8_t)(4 + formatted.size()), 0x34, 0x12};
  s.insert(s.end(), formatted.begin(), formatted.end());
  for (const std::string &str : strings) {
    s.insert(s.end(), str.begin(), str.end());
    s.push_back(0);
  }
  if (strings.empty()) {
    s.push_back(0);
  }
  s.push_back(0);
  return s;
}

// A system-information structure naming manufacturer and product (string
// numbers 1 and 2 unless given) with the 16-byte UUID.
inline std::vector<uint8_t> SystemInfo(const std::vector<std::string> &strings,
                                       const uint8_t uuid[16], uint8_t manufacturerNr = 1,
                                       uint8_t productNr = 2) {
  std::vector<uint8_t> f = {manufacturerNr, productNr, 0, 0};
  f.insert(f.end(), uuid, uuid + 16);
  f.insert(f.end(), {6, 0, 0});
  return Structure(1, f, strings);
}

struct Image {
  std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 20, 0);

  static void FixChecksum(uint8_t *p, size_t len, size_t at) {
    p[at] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < len; i++) {
      sum = (uint8_t)(sum + p[i]);
    }
    p[at] = (uint8_t)(0x100 - sum);
  }
  static void Put16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
  }
  static void Put32(uint8_t *p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
  }

  void PutTable(uint32_t address, const std::vector<uint8_t> &table) {
    memcpy(&mem[address], table.data(), table.size());
  }
  // The legacy 15-byte entry point.
  void PutLegacyEntry(uint32_t offset, uint32_t tableAddress, uint32_t length, uint32_t count) {
    uint8_t *p = &mem[offset];
    memcpy(p, "_DMI_", 5);
    Put16(p + 6, length);
    Put32(p + 8, tableAddress);
    Put16(p + 12, count);
    p[14] = 0x24;
    FixChecksum(p, 15, 5);
  }
  // The 31-byte entry point with the legacy one at its offset 16.
  void PutEntry(uint32_t offset, uint32_t tableAddress, uint32_t length, uint32_t count) {
    uint8_t *p = &mem[offset];
    memcpy(p, "_SM_", 4);
    p[5] = 0x1f;
    p[6] = 2;
    p[7] = 4;
    PutLegacyEntry(offset + 16, tableAddress, length, count);
    FixChecksum(p, 0x1f, 4);
  }
  bool Write(const std::string &path) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(mem.data()), (std::streamsize)mem.size());
    return (bool)out;
  }
};

// A table of the structures, in order, ending with the end-of-table one.
inline std::vector<uint8_t> Table(const std::vector<std::vector<uint8_t>> &structures) {
  std::vector<uint8_t> t;
  for (const auto &s : structures) {
    t.insert(t.end(), s.begin(), s.end());
  }
  std::vector<uint8_t> end = Structure(127, {}, {});
  t.insert(t.end(), end.begin(), end.end());
  return t;
}

} // namespace smbiosTest
