// Host information: the machine's name, firmware identity, kernel, memory,
// physical network adapters and processors below "info" of the host node, and
// the host's virtual-network state below "brixState/val". Written once at the
// start of host services; the adapter count follows every later change of
// "brixState/val/nic/#".
//
// A missing source (no firmware table, no UUID, no meminfo, an unknown
// processor, no node name) leaves its values out and is no failure. The
// physical adapters are the interfaces with a device behind them in sysfs,
// under their kernel names, so virtual ones (veth, bridges, tunnels) are not
// counted and names such as enp3s0 are.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/hostdeviceinfo/hostDeviceNode.h"
#include "lib/smbios/smbios.h"
#include "lib/user/hostinfo.h"
#include "lib/user/log.h"
#include "lib/uuid/uuid.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"
#include "lib/vmhostsvcs/vmhsInt.h"

static const char kMeminfo[] = "/proc/meminfo";
static const char kCpuinfo[] = "/proc/cpuinfo";
static const char kNetDev[] = "/proc/net/dev";

// Each round reads the file again from its start into a buffer twice as large, so nothing is
// pieced together from separate reads. With 20000 bytes the first read fills all 16384, the second
// returns 20000 of 32768 and the buffer is cut to that. On failure *text keeps its old value.
Bool VmhsHostReadFile(const char *path, std::string *text) {
  // Files under /proc have no size: read until a read comes back short.
  std::string buf(16384, '\0');
  for (;;) {
    ssize_t n = HostDeviceNode_ReadFile(path, &buf[0], buf.size());
    if (n < 0) {
      return FALSE;
    }
    // A full buffer does not show whether more follows, so a file of exactly 16384 bytes also
    // takes a second read.
    if ((size_t)n < buf.size()) {
      buf.resize((size_t)n);
      break;
    }
    // Twelve doublings of 16384 reach this limit of 67108864 bytes. It bounds the memory used, and
    // the text may then be cut short.
    if (buf.size() >= (64u << 20)) {
      break; // no host file is this long; keep what came
    }
    buf.resize(buf.size() * 2);
  }
  *text = buf;
  return TRUE;
}

// Splits at newlines and drops them. "a\n\nb" gives "a", "" and "b", a final newline adds no empty
// line, and a last line without one is kept. Empty text gives no lines.
static std::vector<std::string> VmhsHostInfoLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

static std::string VmhsHostInfoTrim(const std::string &s) {
  const char *space = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(space);
  // Text made only of white space has no first character to cut from, so it becomes the empty
  // string.
  if (b == std::string::npos) {
    return "";
  }
  size_t e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

// ---- The pieces

VmhsRelease VmhsHostInfoSplitRelease(const char *release) {
  VmhsRelease r;
  int v[3] = {0, 0, 0};
  char rest[64] = "";
  // "5.15.0-91-generic" gives 5, 15, 0 and "-91-generic". Scanning stops at the first mismatch and
  // the rest keep their defaults: "6.1-rc3" gives 6, 1, 0 and an empty service pack. The width 63
  // leaves room for the terminator in rest.
  sscanf(release, "%d.%d.%d%63s", &v[0], &v[1], &v[2], rest);
  r.major = v[0];
  r.minor = v[1];
  r.build = v[2];
  r.servicePack = rest;
  return r;
}

// Asks the resolver for the canonical name and falls back on nodeName when the lookup fails or
// brings none. The lookup may go to a name server, so the call can take as long as the resolver
// waits.
std::string VmhsHostInfoOfficialName(const char *nodeName) {
  struct addrinfo hints;
  // getaddrinfo requires the hint fields that are not used to be zero or null.
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  std::string name = nodeName;
  if (getaddrinfo(nodeName, nullptr, &hints, &found) == 0) {
    // The canonical name is set only in the first entry of the result, so the others need no look.
    if (found != nullptr && found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') {
      name = found->ai_canonname;
    }
    freeaddrinfo(found);
  }
  return name;
}

// Values in the file are in kB and the shift by 10 rounds down to whole MB: 16384256 kB becomes
// 16000. Both results are zeroed first, so a missing or unreadable line gives 0. The colon is part
// of the compared prefix, so a longer key cannot match.
void VmhsHostInfoParseMeminfo(const std::string &text, int64 *totalMb, int64 *freeMb) {
  *totalMb = 0;
  *freeMb = 0;
  for (const std::string &line : VmhsHostInfoLines(text)) {
    int64 *out = nullptr;
    size_t skip = 0;
    if (strncasecmp(line.c_str(), "MemTotal:", 9) == 0) {
      out = totalMb;
      skip = 9;
    } else if (strncasecmp(line.c_str(), "MemFree:", 8) == 0) {
      out = freeMb;
      skip = 8;
    }
    long long kb = 0;
    if (out != nullptr && sscanf(line.c_str() + skip, "%lld", &kb) == 1) {
      *out = (int64)(kb >> 10);
    }
  }
}

// An interface name as the kernel makes them: one path component.
static bool VmhsHostInfoSafeIfName(const std::string &name) {
  // The name is put into a path below /sys/class/net, so a slash or ".." would lead out of that
  // directory. The kernel's limit of 16 bytes includes the terminator, which leaves 15 characters.
  return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

std::vector<std::string> VmhsHostInfoNetDevNames(const std::string &text) {
  std::vector<std::string> names;
  for (const std::string &line : VmhsHostInfoLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue; // the two heading lines
    }
    // The kernel pads the names to line them up, so "  eth0: 1500" has to be trimmed to "eth0".
    std::string name = VmhsHostInfoTrim(line.substr(0, colon));
    if (VmhsHostInfoSafeIfName(name)) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> VmhsHostInfoPhysicalNics(void) {
  std::vector<std::string> nics;
  std::string text;
  // An unreadable list gives an empty result, which callers cannot tell from a machine without
  // adapters. Only the log shows the difference.
  if (!VmhsHostReadFile(kNetDev, &text)) {
    Warning("Could not open %s\n", kNetDev);
    return nics;
  }
  for (const std::string &name : VmhsHostInfoNetDevNames(text)) {
    std::string sys = "/sys/class/net/" + name + "/";
    struct stat st;
    if (HostDeviceNode_Stat((sys + "device").c_str(), &st) != 0) {
      continue; // no hardware behind it: a virtual interface
    }
    // The array is zero-filled and the read takes at most 15 bytes, so the text is terminated for
    // atoi. The file holds a number and a newline: "1\n" passes, while an unreadable or empty file
    // drops the interface.
    char type[16] = "";
    ssize_t n = HostDeviceNode_ReadFile((sys + "type").c_str(), type, sizeof type - 1);
    if (n <= 0 || atoi(type) != 1) {
      continue; // not Ethernet (ARPHRD_ETHER)
    }
    nics.push_back(name);
  }
  return nics;
}

void VmhsHostInfoParseCpuinfo(const std::string &text, std::vector<int32> *mhz,
                              std::vector<std::string> *desc) {
  // The two lists are filled independently, in line order. Nothing ties an entry to a processor
  // number, and their lengths may differ from each other and from the number of cores.
  mhz->clear();
  desc->clear();
  for (const std::string &line : VmhsHostInfoLines(text)) {
    float f = 0;
    // A blank in a scanf format matches any run of white space, so the tabs after "cpu MHz" match
    // as well.
    if (sscanf(line.c_str(), "cpu MHz : %f", &f) == 1) {
      // Adding 0.5 before the cast rounds to the nearest MHz: 2394.454 gives 2394 and 2394.5 gives
      // 2395. The range test must come before the cast, because converting a value out of range is
      // undefined. A NaN fails both comparisons and gives 0, and pushing that 0 keeps later clocks
      // at their positions.
      double rounded = (double)f + 0.5;
      // A clock no processor has (or no number at all) reads as unknown.
      mhz->push_back(rounded > -2147483648.0 && rounded < 2147483647.0 ? (int32)rounded : 0);
    }
    size_t colon = line.find(':');
    // The plain "model" line does not match. The value starts after the first colon, so further
    // colons in a processor's name are kept.
    if (line.find("model name") != std::string::npos && colon != std::string::npos) {
      desc->push_back(VmhsHostInfoTrim(line.substr(colon + 1)));
    }
  }
}

// ---- The steps below "info"

static VmdbResult VmhsHostInfoPopulateHostname(VmdbCtx *ctx, const std::string &info) {
  // Without a node name the step still returns VMDB_S_OK, because a negative result would make
  // VmhsHostInfo_Populate skip the remaining steps. Only a failed write is passed on.
  struct utsname u;
  if (uname(&u) != 0) {
    Warning("VmhsHostInfoPopulateHostname failed: uname returned error '%s'\n", strerror(errno));
    return VMDB_S_OK;
  }
  if (u.nodename[0] == '\0') {
    Warning("VmhsHostInfoPopulateHostname failed: nodename is unset\n");
    return VMDB_S_OK;
  }
  std::string name = VmhsHostInfoOfficialName(u.nodename);
  VmdbResult ret = Vmdb_Set(ctx, (info + "hostname/").c_str(), name.c_str());
  if (ret < 0) {
    Warning("VmhsHostInfoPopulateHostname failed: ret = %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

static VmdbResult VmhsHostInfoPopulateSystem(VmdbCtx *ctx, const std::string &info) {
  std::string at = info + "system/";
  VmdbResult ret = VMDB_S_OK;
  SMBIOSSystemInfo *sys = SMBIOS_GetSystemInfo();
  if (sys != nullptr) {
    ret = Vmdb_Set(ctx, (at + "vendor/").c_str(), sys->manufacturer);
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (at + "model/").c_str(), sys->product);
    }
    // Freed before ret is looked at, so a failed write does not leak it.
    SMBIOS_FreeSystemInfo(sys);
  } else {
    Log("VmhsHostInfoPopulateSystem:  Could not get information from smbios to populate "
        "VMDB.\n");
  }
  if (ret < 0) {
    return ret;
  }
  char *uuid = UUID_GetHostUUID();
  if (uuid == nullptr) {
    Log("VmhsHostInfoPopulateSystem: Could not get UUID of host.\n");
    return VMDB_S_OK;
  }
  ret = Vmdb_Set(ctx, (at + "uuid/").c_str(), uuid);
  // The string belongs to this function and is released whether or not the write succeeded.
  free(uuid);
  return ret;
}

static VmdbResult VmhsHostInfoPopulateOS(VmdbCtx *ctx, const std::string &info) {
  std::string at = info + "os/";
  VmdbResult ret = Vmdb_Set(ctx, (at + "type/").c_str(), "linux");
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (at + "name/").c_str(), "Linux");
  }
  struct utsname u;
  // Unlike the host name step, a failing uname counts as an error here and ends the whole
  // population.
  if (ret >= 0 && uname(&u) != 0) {
    ret = VMDB_E_FAIL;
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, (at + "version/string/").c_str(), u.release);
  }
  if (ret >= 0) {
    VmhsRelease r = VmhsHostInfoSplitRelease(u.release);
    ret = Vmdb_SetInt(ctx, (at + "version/major/").c_str(), r.major);
    if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (at + "version/minor/").c_str(), r.minor);
    }
    if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (at + "version/build/").c_str(), r.build);
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (at + "servicePack/").c_str(), r.servicePack.c_str());
    }
  }
  if (ret < 0) {
    Warning("VmhsHostInfoPopulateOS failed: ret = %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

static VmdbResult VmhsHostInfoPopulateMemory(VmdbCtx *ctx, const std::string &info) {
  std::string text;
  if (!VmhsHostReadFile(kMeminfo, &text)) {
    Warning("Could not open meminfo file %s\n", kMeminfo);
    Warning("Could not open a memory info file.\n");
    // Not a negative code, so the next steps still run. VmhsHostInfo_Populate turns it into
    // VMDB_S_OK for its caller.
    return VMDB_S_FALSE;
  }
  int64 total = 0, avail = 0;
  VmhsHostInfoParseMeminfo(text, &total, &avail);
  VmdbResult ret = Vmdb_SetInt64(ctx, (info + "memory/sizeMb/").c_str(), total);
  if (ret >= 0) {
    // The value published as available is the MemFree line, so memory the kernel could reclaim
    // from its caches is not in it.
    ret = Vmdb_SetInt64(ctx, (info + "memory/sizeAvailMb/").c_str(), avail);
  }
  return ret;
}

// Counts the elements of "brixState/val/nic/#" of type "physical".
static VmdbResult VmhsHostInfoCountHardwareNics(VmdbCtx *ctx, const std::string &hostPath) {
  // Counts afresh each time instead of adjusting the old number, so additions, removals and type
  // changes are all covered by the same code.
  int32 count = 0;
  for (const std::string &elem : VmdbText_Elements(ctx, hostPath + "brixState/val/nic/")) {
    if (Vmdb_TestEqual(ctx, (elem + "type/").c_str(), "physical") == VMDB_S_OK) {
      count++;
    }
  }
  return Vmdb_SetInt(ctx, (hostPath + "info/nic/nicHardwareCount/").c_str(), count);
}

// The change record is not needed because the count is redone in full. The result is written below
// "info/nic/", outside the watched "brixState/val/nic/", so the write does not set off this
// callback again.
static void VmhsHostInfoPopulateHardwareNicCB(VMHSState *vmhs, VmdbChange *) {
  VMHSSavedPath saved(vmhs->ctx);
  VmdbResult ret = VmhsHostInfoCountHardwareNics(vmhs->ctx, vmhs->hostPath);
  if (ret < 0) {
    Warning("VmhsHostInfoPopulateHardwareNicCB Failed: %s\n", Vmdb_GetErrorText(ret));
  }
}

static VmdbResult VmhsHostInfoPopulateHardwareNic(VMHSState *vmhs) {
  // Registering comes before the first count, so adapters added later are followed and those
  // already present are counted at once. The casts hide the function's type from the compiler, so
  // the callback's signature must be kept in step with VMHSStateCbFn by hand.
  VmdbResult ret = Vmdb_RegisterCallback(vmhs->ctx, "/host2/#/brixState/val/nic/",
                                         VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST,
                                         (void *)(VMHSStateCbFn)VmhsHostInfoPopulateHardwareNicCB);
  if (ret >= 0) {
    ret = VmhsHostInfoCountHardwareNics(vmhs->ctx, vmhs->hostPath);
  }
  return ret;
}

// The (index + 1)-th value of the lines that hold key, or the last one.
static bool VmhsHostInfoNthLine(const std::vector<std::string> &values, uint32 index,
                                std::string *out) {
  // Must come before the index below, since size() - 1 would wrap round on an empty vector. With
  // two values, index 5 gives the second one.
  if (values.empty()) {
    return false;
  }
  *out = values[index < values.size() ? index : values.size() - 1];
  return true;
}

static VmdbResult VmhsHostInfoPopulateCpus(VmdbCtx *ctx, const std::string &info) {
  HostCpuCount count;
  memset(&count, 0, sizeof count);
  // Zero cores also counts as unknown, and then nothing about processors is written.
  if (!Hostinfo_CountCpus(&count) || count.cores == 0) {
    Warning("Failed to get information about CPUs.\n");
    return VMDB_S_OK;
  }
  std::vector<int32> mhz;
  std::vector<std::string> desc;
  std::string text;
  // This file is optional: without it each clock is 0 and the descriptions are left out, while the
  // counts and identity come from Hostinfo_CountCpus.
  if (VmhsHostReadFile(kCpuinfo, &text)) {
    VmhsHostInfoParseCpuinfo(text, &mhz, &desc);
  }
  VmdbResult ret = Vmdb_SetInt(ctx, (info + "cpuNum/").c_str(), (int32)count.cores);
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, (info + "logCpuNum/").c_str(), (int32)count.logical);
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, (info + "physCpuNum/").c_str(), (int32)count.packages);
  }
  if (ret >= 0) {
    // Elements from an earlier run are cleared first. Otherwise a run that finds fewer cores would
    // leave the surplus ones standing.
    ret = Vmdb_Unset(ctx, (info + "cpu/").c_str());
  }
  const char *vendor = count.vendor == CPUVENDOR_INTEL ? "intel"
                       : count.vendor == CPUVENDOR_AMD ? "amd"
                                                       : "unknown";
  // There is one element per core, not per logical processor. The index also picks the line from
  // cpuinfo, so with 4 cores and 8 logical processors the first four clocks and descriptions are
  // used.
  for (uint32 i = 0; ret >= 0 && i < count.cores; i++) {
    char elem[32];
    // The index is written as eight hex digits, so i = 10 gives "cpu/#0000000a/".
    snprintf(elem, sizeof elem, "cpu/#%.8x/", i);
    std::string at = info + elem;
    std::string value;
    // Takes the last known clock when there are fewer clocks than cores, as VmhsHostInfoNthLine
    // does for the descriptions.
    int32 clock = mhz.empty() ? 0 : mhz[i < mhz.size() ? i : mhz.size() - 1];
    // The feature words are unsigned bit masks stored as int32, so a mask with its top bit set
    // shows as a negative number. Readers have to treat it as bits.
    struct {
      const char *name;
      int32 value;
    } ints[] = {
        {"id", (int32)i},
        {"mhz", clock},
        {"family", count.family},
        {"model", count.model},
        {"stepping", count.stepping},
        {"type", count.type},
        {"features", (int32)count.featuresEDX},
        {"extfeatures", (int32)count.featuresECX},
    };
    for (const auto &n : ints) {
      // The first failure stays in ret and stops the remaining writes, including those of later
      // cores.
      if (ret >= 0) {
        ret = Vmdb_SetInt(ctx, (at + n.name + "/").c_str(), n.value);
      }
    }
    if (ret >= 0 && VmhsHostInfoNthLine(desc, i, &value)) {
      ret = Vmdb_Set(ctx, (at + "desc/").c_str(), value.c_str());
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (at + "vendor/").c_str(), vendor);
    }
  }
  return ret;
}

// Runs the steps in order and stops at the first negative result; what was written before stays in
// place. If a step ahead of the adapter count fails, its callback is not registered and the count
// does not follow later changes.
VmdbResult VmhsHostInfo_Populate(VMHSState *vmhs) {
  VmdbCtx *ctx = vmhs->ctx;
  VMHSSavedPath saved(ctx);
  std::string info = vmhs->hostPath + "info/";
  VmdbResult ret = VmhsHostInfoPopulateHostname(ctx, info);
  if (ret >= 0) {
    ret = VmhsHostInfoPopulateSystem(ctx, info);
  }
  if (ret >= 0) {
    ret = VmhsHostInfoPopulateOS(ctx, info);
  }
  if (ret >= 0) {
    ret = VmhsHostInfoPopulateMemory(ctx, info);
  }
  if (ret >= 0) {
    ret = VmhsHostInfoPopulateHardwareNic(vmhs);
  }
  if (ret >= 0) {
    ret = VmhsHostInfoPopulateCpus(ctx, info);
  }
  return ret < 0 ? ret : VMDB_S_OK;
}

// ---- The virtual networks and the physical adapters

VmdbResult VmhsHostDevPopulateBrixState(VmdbCtx *ctx, const char *hostPath) {
  // Stands ahead of Vmdb_SetCurrentPath so that the path being kept is the caller's own.
  VMHSSavedPath saved(ctx);
  std::string val = std::string(hostPath) + "brixState/val/";
  VmdbResult ret = Vmdb_SetCurrentPath(ctx, hostPath);
  // Makes ten networks, /dev/brix0 to /dev/brix9. Number 1 also gets an adapter and number 8 gets
  // NAT; the others carry only present, vnet and name.
  for (int n = 0; ret >= 0 && n < 10; n++) {
    char rel[VMDB_MAX_PATH], elem[VMDB_MAX_PATH];
    ret = Vmdb_NewArrayIndex(ctx, (val + "brix/#").c_str(), rel);
    if (ret >= 0) {
      ret = Vmdb_GetAbsPath(ctx, rel, elem);
    }
    std::string at = elem;
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, (at + "present/").c_str(), TRUE);
    }
    if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (at + "vnet/").c_str(), n);
    }
    if (ret >= 0) {
      char name[32];
      snprintf(name, sizeof name, "/dev/brix%d", n);
      ret = Vmdb_Set(ctx, (at + "name/").c_str(), name);
    }
    if (ret >= 0 && n == 1) {
      ret = Vmdb_SetBool(ctx, (at + "adapter/present/").c_str(), TRUE);
    }
    if (ret >= 0 && n == 8) {
      ret = Vmdb_SetBool(ctx, (at + "nat/present/").c_str(), TRUE);
    }
  }
  if (ret >= 0) {
    // Written only after all ten networks are complete, so a failure in the loop leaves the NAT
    // service unset.
    ret = Vmdb_Set(ctx, (val + "services/nat/").c_str(), "start");
  }
  if (ret < 0) {
    Warning("VmhsHostDevPopulateBrixStateBrix: %s\n", Vmdb_GetErrorText(ret));
    return ret;
  }
  // With no physical adapters the loop does not run and the result is still VMDB_S_OK.
  for (const std::string &nic : VmhsHostInfoPhysicalNics()) {
    char rel[VMDB_MAX_PATH], elem[VMDB_MAX_PATH];
    ret = Vmdb_NewArrayIndex(ctx, (val + "nic/#").c_str(), rel);
    if (ret >= 0) {
      ret = Vmdb_GetAbsPath(ctx, rel, elem);
    }
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (std::string(elem) + "name/").c_str(), nic.c_str());
    }
    // VmhsHostInfoCountHardwareNics looks for exactly this text, so both places must change
    // together. An adapter starts to count only once its type is written.
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (std::string(elem) + "type/").c_str(), "physical");
    }
    // Adapters written before the failure are left in the database; nothing is rolled back.
    if (ret < 0) {
      Warning("VmhsHostDevPopulateBrixStateNic: Failed %s\n", Vmdb_GetErrorText(ret));
      return ret;
    }
  }
  return VMDB_S_OK;
}
