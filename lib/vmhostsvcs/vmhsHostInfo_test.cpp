// The host information below "info" and the virtual-network state: the pieces
// on their own, a host of fake files (meminfo, cpuinfo, the network interfaces),
// and this machine against uname, lscpu, getent and ip.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"
#include "lib/testing/command.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

namespace {

using hostDeviceNodeTest::FakeNodes;

// Two header lines, then one row per interface, with names both padded and flush left. The pieces
// test and the fake host share this text, and the expected lists follow its row order. "br-eth9"
// and "veth1" contain "eth" without being hardware, so a choice made by name would fail the tests.
const char kNetDev[] = "Inter-|   Receive                            |  Transmit\n"
                       " face |bytes    packets errs drop fifo frame |bytes    packets\n"
                       "    lo: 100 1 0 0 0 0 100 1\n"
                       " veth1: 200 2 0 0 0 0 200 2\n"
                       "enp3s0: 300 3 0 0 0 0 300 3\n"
                       "   ib0: 400 4 0 0 0 0 400 4\n"
                       "br-eth9: 500 5 0 0 0 0 500 5\n"
                       "  eth0: 600 6 0 0 0 0 600 6\n";

// A missing third number counts as 0, and the separator before the rest stays part of the service
// pack: "6.1.0-13-amd64" gives 6, 1, 0 and "-13-amd64". Text that starts with no number, such as
// "linux", gives zeros and an empty service pack.
TEST(VmhsHostInfoPieces, KernelReleaseSplitsIntoNumbersAndServicePack) {
  struct Case {
    const char *release;
    int32 major, minor, build;
    const char *servicePack;
  };
  const Case cases[] = {
      {"2.6.9-22.ELsmp", 2, 6, 9, "-22.ELsmp"},
      {"2.6", 2, 6, 0, ""},
      {"6.1.0-13-amd64", 6, 1, 0, "-13-amd64"},
      {"5.15.0", 5, 15, 0, ""},
      {"linux", 0, 0, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.release);
    VmhsRelease r = VmhsHostInfoSplitRelease(c.release);
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.build, c.build);
    EXPECT_EQ(r.servicePack, c.servicePack);
  }
  // The rest stops at 63 characters.
  std::string longRest(80, 'x');
  EXPECT_EQ(VmhsHostInfoSplitRelease(("1.2.3" + longRest).c_str()).servicePack,
            longRest.substr(0, 63));
}

// The kB value is divided by 1024 and the fraction dropped: 1048575 kB is just short of 1024 MB
// and gives 1023, and 1023 kB gives 0.
TEST(VmhsHostInfoPieces, MeminfoGivesWholeMegabytesRoundedDown) {
  struct Case {
    const char *name;
    const char *text;
    int64 total, free;
  };
  const Case cases[] = {
      {"two gigabytes", "MemTotal:  2097152 kB\nMemFree:  1048575 kB\n", 2048, 1023},
      {"names in other capitals", "memtotal: 4096 kB\nMEMFREE: 1023 kB\n", 4, 0},
      {"other lines around them",
       "Buffers: 5 kB\nMemTotal: 1048576 kB\nSwapTotal: 99999999 kB\nMemFree: 2048 kB\n", 1024, 2},
      {"missing lines", "Buffers: 5 kB\n", 0, 0},
      {"no number", "MemTotal: many kB\nMemFree:\n", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from -1 shows that the parser itself writes the 0 for a missing or unreadable line
    // and does not just leave the output alone.
    int64 total = -1, free = -1;
    VmhsHostInfoParseMeminfo(c.text, &total, &free);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(free, c.free);
  }
}

// 2399.6 goes up to 2400 and 2399.4 down to 2399. Values that no int32 can hold, such as 1e30 or
// nan, must be caught before the conversion, which C++ leaves undefined for them; they give 0.
TEST(VmhsHostInfoPieces, CpuinfoClocksRoundToTheNearestMegahertz) {
  struct Case {
    const char *line;
    int32 mhz;
  };
  const Case cases[] = {
      {"cpu MHz\t\t: 2399.6", 2400}, {"cpu MHz\t\t: 2399.4", 2399}, {"cpu MHz : 2596.122", 2596},
      {"cpu MHz : 1e30", 0},         {"cpu MHz : nan", 0},          {"cpu MHz : -1e30", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<int32> mhz;
    std::vector<std::string> desc;
    VmhsHostInfoParseCpuinfo(std::string("processor : 0\n") + c.line + "\n", &mhz, &desc);
    // A rejected clock still takes its place in the list as 0, so the clocks of later processors
    // keep their positions.
    EXPECT_EQ(mhz, std::vector<int32>{c.mhz});
    EXPECT_TRUE(desc.empty());
  }
  std::vector<int32> mhz;
  std::vector<std::string> desc;
  VmhsHostInfoParseCpuinfo("model name\t: \t A  B \nmodel name:\nflags : model name x\n", &mhz,
                           &desc);
  // Only the outer white space is trimmed, so the two blanks inside "A  B" stay. A model name with
  // no text still adds an empty entry. The "flags" line counts as well, because "model name"
  // occurs in it, and its value is what follows the colon.
  EXPECT_EQ(desc, (std::vector<std::string>{"A  B", "", "model name x"}));
}

TEST(VmhsHostInfoPieces, NetDevNamesAreTheKernelsNames) {
  EXPECT_EQ(VmhsHostInfoNetDevNames(kNetDev),
            (std::vector<std::string>{"lo", "veth1", "enp3s0", "ib0", "br-eth9", "eth0"}));
  // A name that would leave "/sys/class/net" is no interface name.
  EXPECT_EQ(VmhsHostInfoNetDevNames("../x: 1\na/b: 1\n..: 1\n.: 1\n: 1\n"
                                    "a-name-too-long-for-it: 1\neth1:1 2\n"),
            std::vector<std::string>{"eth1"});
}

// The top-level domain "invalid" is reserved and never resolves, so this takes the fallback path
// whatever network the test runs on.
TEST(VmhsHostInfoPieces, AHostNameThatDoesNotResolveStaysAsItIs) {
  EXPECT_EQ(VmhsHostInfoOfficialName("qorvex-no-such-host.invalid"), "qorvex-no-such-host.invalid");
}

// A host of fake files: two processors' worth of cpuinfo, 2 GB of memory, and
// interfaces of which enp3s0 and eth0 are Ethernet hardware, veth1 and the
// bridge virtual, and ib0 hardware that is not Ethernet.
class VmhsHostInfo : public VmhsFixture {
 protected:
  // The nodes are laid down before a test calls Start(), which reads them. A test can therefore
  // still replace a node between SetUp() and Start(), as the one without meminfo does.
  void SetUp() override {
    VmhsFixture::SetUp();
    nodes_.File("/proc/meminfo", "MemTotal:  2097152 kB\nMemFree:  1048575 kB\n");
    // The two processors differ in name and clock, so a test can tell which entry a published
    // element was filled from.
    nodes_.File("/proc/cpuinfo", "processor\t: 0\n"
                                 "model name\t:   Test CPU @ 2.40GHz  \n"
                                 "cpu MHz\t\t: 2399.6\n"
                                 "processor\t: 1\n"
                                 "model name\t: Second CPU\n"
                                 "cpu MHz\t\t: 2399.4\n");
    nodes_.File("/proc/net/dev", kNetDev);
    for (const char *nic : {"lo", "veth1", "enp3s0", "ib0", "br-eth9", "eth0"}) {
      std::string sys = std::string("/sys/class/net/") + nic + "/";
      // veth1 and br-eth9 get the same type as the real Ethernet cards, so only the lack of a
      // "device" link rules them out. ib0 is the opposite case: it gets a link below, and only its
      // type rules it out. Each of the two conditions is thus tested alone.
      nodes_.File(sys + "type", std::string(nic) == "lo" ? "772\n"
                                : nic[0] == 'i'          ? "32\n"
                                                         : "1\n");
    }
    nodes_.Dir("/sys/devices/pci0000:00/0000:00:03.0");
    nodes_.Link("/sys/class/net/enp3s0/device", "/sys/devices/pci0000:00/0000:00:03.0");
    nodes_.Dir("/sys/devices/virtio2");
    nodes_.Link("/sys/class/net/eth0/device", "/sys/devices/virtio2");
    nodes_.Dir("/sys/devices/ib");
    nodes_.Link("/sys/class/net/ib0/device", "/sys/devices/ib");
  }
  // Gives one "name type" text per published adapter in the order of the database elements, so a
  // comparison checks the order as well as the content. The element paths must end in a slash,
  // since the child names are appended directly.
  std::vector<std::string> NicNames() {
    std::vector<std::string> names;
    for (const std::string &e : VmdbText_Elements(ctx(), host_ + "brixState/val/nic/")) {
      names.push_back(Get(e + "name/") + " " + Get(e + "type/"));
    }
    return names;
  }
  FakeNodes nodes_;
};

TEST_F(VmhsHostInfo, PhysicalEthernetInterfacesGoUnderTheirKernelNames) {
  // The selection is checked by itself before Start(), so a failure here points at the choice of
  // interfaces and one further down at the publishing.
  EXPECT_EQ(VmhsHostInfoPhysicalNics(), (std::vector<std::string>{"enp3s0", "eth0"}));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(NicNames(), (std::vector<std::string>{"enp3s0 physical", "eth0 physical"}));
  EXPECT_EQ(Get(host_ + "info/nic/nicHardwareCount/"), "2");
}

TEST_F(VmhsHostInfo, TenBrixDevicesWithTheAdapterOnOneAndNatOnEight) {
  ASSERT_EQ(Start(), 0);
  std::vector<std::string> brix = VmdbText_Elements(ctx(), host_ + "brixState/val/brix/");
  // The loop takes the position in the list as the device number, so the count has to be right
  // before the numbers from 0 to 9 are compared.
  ASSERT_EQ(brix.size(), 10u);
  for (size_t n = 0; n < brix.size(); n++) {
    SCOPED_TRACE(brix[n]);
    EXPECT_EQ(Get(brix[n] + "present/"), "1");
    EXPECT_EQ(Get(brix[n] + "vnet/"), std::to_string(n));
    EXPECT_EQ(Get(brix[n] + "name/"), "/dev/brix" + std::to_string(n));
    EXPECT_EQ(Get(brix[n] + "adapter/present/"), n == 1 ? "1" : "0");
    EXPECT_EQ(Get(brix[n] + "nat/present/"), n == 8 ? "1" : "0");
  }
  EXPECT_EQ(Get(host_ + "brixState/val/services/nat/"), "start");
}

TEST_F(VmhsHostInfo, MemoryAndProcessorsComeFromTheHostsFiles) {
  ASSERT_EQ(Start(), 0);
  std::string info = host_ + "info/";
  EXPECT_EQ(Get(info + "memory/sizeMb/"), "2048");
  EXPECT_EQ(Get(info + "memory/sizeAvailMb/"), "1023");
  EXPECT_EQ(Get(info + "os/type/"), "linux");
  EXPECT_EQ(Get(info + "os/name/"), "Linux");
  // The number of cores may differ from the two processors in the fake cpuinfo, so the loop below
  // has to hold for any count from one up.
  int cores = atoi(Get(info + "cpuNum/").c_str());
  ASSERT_GE(cores, 1);
  // Element i takes the (i+1)-th line, or the last one when there are fewer.
  for (int i = 0; i < cores; i++) {
    char elem[32];
    // Element keys are eight hexadecimal digits, so core 10 is found at "cpu/#0000000a/", while
    // its "id" is the decimal "10".
    snprintf(elem, sizeof elem, "cpu/#%.8x/", i);
    SCOPED_TRACE(elem);
    EXPECT_EQ(Get(info + elem + "id/"), std::to_string(i));
    // 2399.6 in the first entry rounds to 2400 and 2399.4 in the second to 2399. Cores from the
    // third on repeat the second entry.
    EXPECT_EQ(Get(info + elem + "mhz/"), i == 0 ? "2400" : "2399");
    EXPECT_EQ(Get(info + elem + "desc/"), i == 0 ? "Test CPU @ 2.40GHz" : "Second CPU");
    std::string vendor = Get(info + elem + "vendor/");
    EXPECT_TRUE(vendor == "intel" || vendor == "amd") << vendor;
  }
}

TEST_F(VmhsHostInfo, WithoutMeminfoTheMemoryIsLeftOut) {
  // A directory in place of the file makes the read fail. Start() must still succeed; the memory
  // size then reads as 0, and so does the VM memory limit that is derived from it.
  nodes_.Dir("/proc/meminfo"); // there, but not a file that reads
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(Get(host_ + "info/memory/sizeMb/"), "0");
  EXPECT_EQ(Get(host_ + "cfgLimits/allVMMemoryLimit/maxMb/"), "0");
}

TEST_F(VmhsHostInfo, HardwareCountFollowsChangesOfTheAdapterList) {
  ASSERT_EQ(Start(), 0);
  std::string count = host_ + "info/nic/nicHardwareCount/";
  ASSERT_EQ(Get(count), "2");
  char rel[VMDB_MAX_PATH], added[VMDB_MAX_PATH];
  // A path that ends in "#" asks for a new array element. The path that comes back is made
  // absolute, so it still names the same element if the context's current path changes.
  ASSERT_EQ(Vmdb_NewArrayIndex(ctx(), (host_ + "brixState/val/nic/#").c_str(), rel), 0);
  ASSERT_EQ(Vmdb_GetAbsPath(ctx(), rel, added), 0);
  std::string elem = added;
  // Name and type go in together, so a watch on the list does not see an adapter that has a name
  // but no type yet.
  ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
  ASSERT_EQ(Set(elem + "name/", "vnet3"), 0);
  ASSERT_EQ(Set(elem + "type/", "virtual"), 0);
  ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
  Run();
  EXPECT_EQ(Get(count), "2") << "a virtual adapter is not counted";
  // Changing the type of an adapter already in the list must lead to a new count as well, not just
  // adding or removing one: 2 becomes 3.
  ASSERT_EQ(Set(elem + "type/", "physical"), 0);
  Run();
  EXPECT_EQ(Get(count), "3");
  std::vector<std::string> nics = VmdbText_Elements(ctx(), host_ + "brixState/val/nic/");
  ASSERT_EQ(nics.size(), 3u);
  // Two of the three physical adapters go before the next Run(), one from the start and the one
  // added here, so the count has to drop from 3 to 1 in one go.
  ASSERT_EQ(Vmdb_Unset(ctx(), nics[0].c_str()), 0);
  ASSERT_EQ(Vmdb_Unset(ctx(), elem.c_str()), 0);
  Run();
  EXPECT_EQ(Get(count), "1");
}

// ---- This machine

std::vector<std::string> Split(const std::string &text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string piece;
  // Empty pieces between separators are kept, but a separator at the end adds none: "a,,b" gives
  // "a", "" and "b", and "a\n" gives just "a". Callers that split on blanks or lines therefore
  // skip the empty pieces themselves.
  while (std::getline(in, piece, sep)) {
    out.push_back(piece);
  }
  return out;
}

// No fake nodes are set up here, so host services read the real files of the machine the test runs
// on.
class VmhsHostInfoHere : public VmhsFixture {};

TEST_F(VmhsHostInfoHere, AgreesWithUnameLscpuGetentAndIp) {
  ASSERT_EQ(Start(), 0);
  std::string info = host_ + "info/";
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(Get(info + "os/version/string/"), u.release);
  VmhsRelease r = VmhsHostInfoSplitRelease(u.release);
  EXPECT_EQ(Get(info + "os/version/major/"), std::to_string(r.major));
  EXPECT_EQ(Get(info + "os/servicePack/"), r.servicePack);

  // "getent hosts" prints the address and then the official name.
  qtest::CommandResult getent = qtest::RunCommand(std::string("getent hosts ") + u.nodename);
  std::vector<std::string> words;
  // Only the first line of output counts. The columns are padded with several blanks, which
  // Split() turns into empty pieces, so these are dropped to leave the official name at index 1.
  for (const std::string &w : Split(getent.output.substr(0, getent.output.find('\n')), ' ')) {
    if (!w.empty()) {
      words.push_back(w);
    }
  }
  // When the node name does not resolve, getent prints nothing and there are fewer than two words.
  // The node name itself is then expected, matching the fallback of VmhsHostInfoOfficialName().
  EXPECT_EQ(Get(info + "hostname/"), words.size() >= 2 ? words[1] : u.nodename) << getent.output;

  qtest::CommandResult lscpu = qtest::RunCommand("lscpu -p=SOCKET,CORE,CPU");
  ASSERT_EQ(lscpu.status, 0) << "lscpu (util-linux) is needed";
  std::set<std::string> sockets, cores;
  int threads = 0;
  for (const std::string &line : Split(lscpu.output, '\n')) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::vector<std::string> f = Split(line, ',');
    ASSERT_EQ(f.size(), 3u) << line;
    sockets.insert(f[0]);
    // A core is identified together with its socket, so equal core numbers in two sockets stay
    // apart. Lines "0,3,3" and "0,3,11" are one socket, one core and two threads.
    cores.insert(f[0] + "," + f[1]);
    threads++;
  }
  EXPECT_EQ(Get(info + "physCpuNum/"), std::to_string(sockets.size())) << lscpu.output;
  EXPECT_EQ(Get(info + "cpuNum/"), std::to_string(cores.size())) << lscpu.output;
  EXPECT_EQ(Get(info + "logCpuNum/"), std::to_string(threads)) << lscpu.output;
  // There is one "cpu" element per core, not per thread, so a machine with two threads per core
  // has half as many elements as logical processors.
  EXPECT_EQ(VmdbText_Elements(ctx(), info + "cpu/").size(), cores.size());

  // The Ethernet links with a parent device on a bus.
  qtest::CommandResult ip = qtest::RunCommand(
      "ip -j -d link | python3 -c 'import json, sys\n"
      "for l in json.load(sys.stdin):\n"
      "  if l.get(\"link_type\") == \"ether\" and l.get(\"parentbus\"): print(l[\"ifname\"])'");
  ASSERT_EQ(ip.status, 0) << "ip (iproute2) is needed";
  // Bridges and veth pairs have the link type "ether" too. The parent bus singles out real
  // hardware here, in the role that the "device" link plays in host services.
  std::vector<std::string> expected;
  for (const std::string &name : Split(ip.output, '\n')) {
    if (!name.empty()) {
      expected.push_back(name + " physical");
    }
  }
  std::vector<std::string> published;
  for (const std::string &e : VmdbText_Elements(ctx(), host_ + "brixState/val/nic/")) {
    published.push_back(Get(e + "name/") + " " + Get(e + "type/"));
  }
  // ip and "/proc/net/dev" need not list the interfaces in the same order, so both sides are
  // sorted. The order itself is checked on the fake host.
  std::sort(expected.begin(), expected.end());
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, expected);
  EXPECT_EQ(Get(info + "nic/nicHardwareCount/"), std::to_string(expected.size()));
}

} // namespace
