// Inside host services: what the host node says about the machine. The host's
// devices below "dev/#" with the hot-plug callbacks that keep them current
// (vmhsDevices.cpp), the choice of host devices for a VM's autodetect devices
// (vmhsAutodetect.cpp), the host information below "info" with the virtual
// network state below "brixState/val" (vmhsHostInfo.cpp), and the
// configuration limits with the guest operating system tables below
// "cfgLimits" (vmhsLimits.cpp).
//
// Files of the host ("/proc/meminfo", "/proc/cpuinfo", "/proc/net/dev" and the
// network interfaces of "/sys/class/net") are read through the device-node
// calls of lib/hostdeviceinfo/hostDeviceNode.h, so a test's table of fake
// nodes stands in for all of them.
#pragma once

#include <string>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceInfo.h"
#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct VMHSState;

// ---- Devices

// Publishes every device class below "dev/#" of the context's current path,
// the local host node (which is current again afterwards), then the virtual
// networks, then, unless the preference "scsi.skipProbing" is TRUE, the
// generic SCSI devices.
VmdbResult VmhsHostDev_Populate(VmdbCtx *ctx);
// The hot-plug table for the host node at hostPath, registered with the
// discovery; it and its context are freed by VmhsHostDev_RemoveCallbacks
// (NULL is fine).
HostDeviceInfoCallbacks *VmhsHostDev_AddCallbacks(VmdbCtx *ctx, const char *hostPath);
void VmhsHostDev_RemoveCallbacks(HostDeviceInfoCallbacks *callbacks);
// Unsets the first element of "dev/#" below hostPath whose class and name (and
// subclass and path when given, else NULL) match, compared without case.
VmdbResult VmhsHostDevRemoveDevice(VmdbCtx *ctx, const char *hostPath, const char *cls,
                                   const char *subclass, const char *name, const char *path);

// ---- Autodetect device backings

// Writes "rux/autodetect/#_<key>/hostdev" below vmPath for each autodetect
// device of the VM, chosen among the devices published below hostPath.
VmdbResult VMHSVMResolveAutodetectDeviceBackings(VmdbCtx *ctx, const char *hostPath,
                                                 const char *vmPath);

// ---- Host information and the virtual networks

// Everything below "info" of the instance's host node; registers the watch
// that keeps "info/nic/nicHardwareCount" current.
VmdbResult VmhsHostInfo_Populate(VMHSState *vmhs);
// The ten brix devices and the NAT service, then the physical Ethernet
// interfaces, below "brixState/val" of hostPath.
VmdbResult VmhsHostDevPopulateBrixState(VmdbCtx *ctx, const char *hostPath);

// The pieces of the host information, for tests.
struct VmhsRelease {
  int32 major = 0, minor = 0, build = 0;
  std::string servicePack; // the rest after the third number, up to white space
};
VmhsRelease VmhsHostInfoSplitRelease(const char *release);
// The official name the resolver gives the node name, or the name itself.
std::string VmhsHostInfoOfficialName(const char *nodeName);
// "MemTotal:" and "MemFree:" of a meminfo text, in MB (0 when missing).
void VmhsHostInfoParseMeminfo(const std::string &text, int64 *totalMb, int64 *freeMb);
// The interface names of a "/proc/net/dev" text, in its order; names that
// are no single path component are left out.
std::vector<std::string> VmhsHostInfoNetDevNames(const std::string &text);
// The clocks ("cpu MHz", rounded to the nearest MHz) and model names ("model
// name", trimmed) of a cpuinfo text, in its order.
void VmhsHostInfoParseCpuinfo(const std::string &text, std::vector<int32> *mhz,
                              std::vector<std::string> *desc);
// The physical Ethernet interfaces: the interfaces of "/proc/net/dev" with a
// device behind "/sys/class/net/<name>/device" and the Ethernet type, under
// their kernel names, in the file's order.
std::vector<std::string> VmhsHostInfoPhysicalNics(void);
// Reads a whole host file through the device-node calls; FALSE when it cannot
// be read.
Bool VmhsHostReadFile(const char *path, std::string *text);

// ---- Configuration limits

// Everything below "cfgLimits" of the context's current path, the host node
// (current again afterwards), from "info/memory/sizeMb" and the product type.
VmdbResult VmhsCfgLimits_Populate(VmdbCtx *ctx);
// "maxMb" and "defaultMb" of "cfgLimits/allVMMemoryLimit" for a host memory.
int32 VmhsCfgLimitsAllVMMaxMb(int32 hostMb);
