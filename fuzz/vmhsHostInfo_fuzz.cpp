// The host's files as host services read them, from sections of the input
// split at form feeds: a kernel release, a meminfo text, a cpuinfo text and a
// "/proc/net/dev" text (read through a table of fake nodes in which every
// interface named "eth<digit>" has Ethernet hardware behind it). Every interface
// found is a single path component that the table backs.
#include <string>
#include <vector>

#include "fuzz/fuzzUtil.h"
#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t ff = text.find('\f', at);
    parts.push_back(text.substr(at, ff == std::string::npos ? std::string::npos : ff - at));
    if (ff == std::string::npos || parts.size() == 4) {
      break;
    }
    at = ff + 1;
  }
  parts.resize(4);

  VmhsRelease r = VmhsHostInfoSplitRelease(parts[0].c_str());
  FUZZ_CHECK(r.servicePack.size() <= 63);

  int64 total = 0, free = 0;
  VmhsHostInfoParseMeminfo(parts[1], &total, &free);

  std::vector<int32> mhz;
  std::vector<std::string> desc;
  VmhsHostInfoParseCpuinfo(parts[2], &mhz, &desc);

  {
    hostDeviceNodeTest::FakeNodes nodes;
    nodes.File("/proc/net/dev", parts[3]);
    for (const std::string &name : VmhsHostInfoNetDevNames(parts[3])) {
      FUZZ_CHECK(!name.empty() && name.size() < 16 && name.find('/') == std::string::npos &&
                 name != "." && name != "..");
      if (name.size() == 4 && name.compare(0, 3, "eth") == 0 && isdigit((unsigned char)name[3])) {
        nodes.Dir("/sys/devices/" + name);
        nodes.Link("/sys/class/net/" + name + "/device", "/sys/devices/" + name);
        nodes.File("/sys/class/net/" + name + "/type", "1\n");
      }
    }
    for (const std::string &nic : VmhsHostInfoPhysicalNics()) {
      FUZZ_CHECK(nodes.Find("/sys/class/net/" + nic + "/device") != nullptr);
    }
    FUZZ_CHECK(nodes.OpenCount() == 0);
  }
  fuzz::EndInput();
  return 0;
}
