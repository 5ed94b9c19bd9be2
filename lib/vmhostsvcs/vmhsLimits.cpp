// Configuration limits: what a VM on this host may be configured with, below
// "cfgLimits" of the host node. The known guest operating systems, grouped in
// families per configuration generation with their recommended hardware, are
// data in the tables below; their memory recommendations depend on the host's
// memory ("info/memory/sizeMb", published before). Nothing here enforces the
// limits: configuration editors and VM creation read them.
//
// A guest's memory rows are read in order: the smallest threshold gives
// "minHostMb", and the last row whose threshold the host reaches gives "minMb",
// "defaultMb" and "warning".
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/vmhostsvcs/vmhsHostInt.h"
#include "lib/vmhostsvcs/vmhsInt.h"

namespace {

// Writes the host's configuration limits into the database from constant guest tables and one
// measured value, the host's memory. VmhsCfgLimits_Populate reads that memory, takes the tables
// from VmhsLimitsGuestOSInfo and walks them twice: once for a flat guest list made from the first
// generation, once for a tree of families per generation. VmhsLimitsWriteGuest writes the nodes of
// one guest and lets VmhsLimitsWriteMemory choose its memory row. All writes go through one
// VmhsLimitsWriter, whose stored result decides whether later writes still happen. The current
// path must be the host's node and its memory size must already be there.
struct VmhsMemRow {
  int32 minHostMb;
  int32 minMb;
  int32 defaultMb;
  bool warning;
};

// A guest's memory rows: one series of rows (see below) under the guest's key.
struct VmhsMemRows {
  // Compared with VmhsGuest::key by strcmp, so the spelling must match in upper and lower case.
  const char *guest;
  // Points at one of the constant arrays below, which several guests may share; nothing is owned
  // here.
  const VmhsMemRow *rows;
  size_t count;
};

// The members are filled by position through the G macro, so their order and the macro's must
// change together.
struct VmhsGuest {
  const char *key;
  const char *name;
  bool supported, scsiDisk, lsiAdapter, usb, audio, is64Bit;
  // In megabytes here but published in bytes. 64 bits are needed: 24576 MB is 25769803776 bytes.
  int64 diskMb;
  int32 colorDepth;
  int32 maxVcpus;
};

struct VmhsFamily {
  const char *key;
  const char *name;
  // Written as it stands, without a check that guests has such a key.
  const char *defaultGuest; // NULL: the first supported guest
  // The order is visible outside: a guest's position becomes part of its node's name.
  std::vector<VmhsGuest> guests;
  std::vector<VmhsMemRows> memory;
};

struct VmhsGuestOSInfo {
  // Names the node, as in "gosinfos/#8/", and decides whether "rawKey" is written.
  int32 number;
  const char *defaultFamily;
  std::vector<VmhsFamily> families;
};

// ---- Memory series: minimum host MB, minimum guest MB, default guest MB, warning.

#define W true
#define N false
// The same 16 MB for each host from 32 MB up, so the host's size changes nothing but whether a row
// is reached at all.
const VmhsMemRow kM1[] = {{32, 16, 16, N},  {64, 16, 16, N},  {96, 16, 16, N},
                          {128, 16, 16, N}, {192, 16, 16, N}, {256, 16, 16, N},
                          {384, 16, 16, N}, {512, 16, 16, N}, {768, 16, 16, N}};
// Levels off early: from 96 MB of host memory on, minimum and default are both 64.
const VmhsMemRow kM2[] = {{32, 16, 16, N},  {64, 32, 32, N},  {96, 64, 64, N},
                          {128, 64, 64, N}, {192, 64, 64, N}, {256, 64, 64, N},
                          {384, 64, 64, N}, {512, 64, 64, N}, {768, 64, 64, N}};
// No row warns. The minimum stops at 64 while the default goes on rising: a host of 300 MB reaches
// the 256 row and gets 64 and 96.
const VmhsMemRow kM3[] = {{64, 32, 32, N},   {96, 64, 64, N},  {128, 64, 64, N},
                          {192, 64, 96, N},  {256, 64, 96, N}, {384, 64, 128, N},
                          {512, 64, 192, N}, {768, 64, 256, N}};
// Warns only on hosts of 64 to 95 MB. Its defaults are above those of kM3 between 192 and 511 MB
// and equal from 512 MB on.
const VmhsMemRow kM4[] = {{64, 32, 32, W},   {96, 64, 64, N},   {128, 64, 64, N},
                          {192, 64, 128, N}, {256, 64, 128, N}, {384, 64, 176, N},
                          {512, 64, 192, N}, {768, 64, 256, N}};
// The warning ends at 192 MB, where the guest's minimum doubles from 64 to 128.
const VmhsMemRow kM5[] = {{64, 32, 32, W},    {96, 64, 64, W},    {128, 64, 64, W},
                          {192, 128, 128, N}, {256, 128, 176, N}, {384, 128, 256, N},
                          {512, 128, 256, N}, {768, 128, 384, N}};
// Has the minimums of kM5, but warns only in the first row and ends with a default of 256 instead
// of 384.
const VmhsMemRow kM6[] = {{64, 32, 32, W},    {96, 64, 64, N},    {128, 64, 64, N},
                          {192, 128, 128, N}, {256, 128, 160, N}, {384, 128, 192, N},
                          {512, 128, 224, N}, {768, 128, 256, N}};
// Warns until the host has 768 MB; from there on the guest gets 512 for both values.
const VmhsMemRow kM7[] = {{64, 32, 32, W},    {96, 64, 64, W},    {128, 64, 64, W},
                          {192, 128, 128, W}, {256, 128, 176, W}, {384, 256, 256, W},
                          {512, 256, 256, W}, {768, 512, 512, N}, {1024, 512, 512, N},
                          {1024, 512, 512, N}};
// Gives the same answer as kM7 for each host size, because the rows of kM7 above 768 repeat the
// values of its 768 row.
const VmhsMemRow kM8[] = {{64, 32, 32, W},    {96, 64, 64, W},    {128, 64, 64, W},
                          {192, 128, 128, W}, {256, 128, 176, W}, {384, 256, 256, W},
                          {512, 256, 256, W}, {768, 512, 512, N}};
// Begins at 32 MB, so small hosts get values too. From 96 MB the minimum stays at 32 and only the
// default grows, to 256 at 768 MB.
const VmhsMemRow kM9[] = {{32, 16, 16, W},   {64, 32, 32, W},   {96, 32, 32, W},
                          {128, 32, 64, N},  {192, 32, 96, N},  {256, 32, 128, N},
                          {384, 32, 160, N}, {512, 32, 192, N}, {768, 32, 256, N}};
// The values of kM9 with the warning kept longer, until the host has 256 MB.
const VmhsMemRow kM10[] = {{32, 16, 16, W},   {64, 32, 32, W},   {96, 32, 32, W},
                           {128, 32, 64, W},  {192, 32, 96, W},  {256, 32, 128, N},
                           {384, 32, 160, N}, {512, 32, 192, N}, {768, 32, 256, N}};
// The values do not depend on the host, only the warning does. The guest's minimum can exceed the
// host's memory: a host of 128 MB gets 256 with a warning.
const VmhsMemRow kM11[] = {{64, 256, 256, W},  {96, 256, 256, W},  {128, 256, 256, W},
                           {192, 256, 256, W}, {256, 256, 256, N}, {384, 256, 256, N},
                           {512, 256, 256, N}, {768, 256, 256, N}};
// The fifth threshold is 512, so a host of 256 to 383 MB gets the 192 row.
const VmhsMemRow kM12[] = {{64, 512, 512, W},  {96, 512, 512, W},  {128, 512, 512, W},
                           {192, 512, 512, W}, {512, 512, 512, N}, {384, 512, 512, N},
                           {512, 512, 512, N}, {768, 512, 512, N}};
// A constant 512 for minimum and default; the warning goes once the host has 512 MB itself.
const VmhsMemRow kM13[] = {{64, 512, 512, W},  {96, 512, 512, W},  {128, 512, 512, W},
                           {192, 512, 512, W}, {256, 512, 512, W}, {384, 512, 512, W},
                           {512, 512, 512, N}, {768, 512, 512, N}};
// From 64 MB up the values are those of kM9, but no row warns and there is no row for 32 MB.
const VmhsMemRow kM14[] = {{64, 32, 32, N},   {96, 32, 32, N},   {128, 32, 64, N},
                           {192, 32, 96, N},  {256, 32, 128, N}, {384, 32, 160, N},
                           {512, 32, 192, N}, {768, 32, 256, N}};
// Level from 192 MB on, with minimum 96 and default 128, and without a warning in any row.
const VmhsMemRow kM15[] = {{64, 32, 32, N},   {96, 64, 64, N},   {128, 96, 96, N},
                           {192, 96, 128, N}, {256, 96, 128, N}, {384, 96, 128, N},
                           {512, 96, 128, N}, {768, 96, 128, N}};
const VmhsMemRow kM16[] = {{64, 32, 32, W},    {96, 64, 64, W},    {128, 96, 96, W},
                           {192, 128, 128, W}, {256, 128, 128, W}, {384, 256, 160, W},
                           {512, 256, 256, W}, {768, 256, 512, N}};
// The values of kM14, with a warning on hosts below 128 MB.
const VmhsMemRow kM17[] = {{64, 32, 32, W},   {96, 32, 32, W},   {128, 32, 64, N},
                           {192, 32, 96, N},  {256, 32, 128, N}, {384, 32, 160, N},
                           {512, 32, 192, N}, {768, 32, 256, N}};
// The minimum stops at 96 from 128 MB on, while the default climbs to 384.
const VmhsMemRow kM18[] = {{64, 32, 32, N},   {96, 64, 64, N},   {128, 96, 96, N},
                           {192, 96, 128, N}, {256, 96, 128, N}, {384, 96, 160, N},
                           {512, 96, 256, N}, {768, 96, 384, N}};
// The values of kM18, with a warning until the host has 512 MB.
const VmhsMemRow kM19[] = {{64, 32, 32, W},   {96, 64, 64, W},   {128, 96, 96, W},
                           {192, 96, 128, W}, {256, 96, 128, W}, {384, 96, 160, W},
                           {512, 96, 256, N}, {768, 96, 384, N}};
#undef W
#undef N

// The row count comes from sizeof, so series must be the array itself; a pointer would give a
// wrong count. kM1 gives 9, kM3 gives 8.
#define MEM(guest, series)                                                                         \
  { guest, series, sizeof series / sizeof series[0] }

// key, name, supported, SCSI disk, LSI Logic adapter, USB, audio, 64-bit,
// disk MB, colour depth, virtual CPUs
#define G(key, name, s, d, l, u, a, x, disk, colour, vcpus)                                        \
  { key, name, s != 0, d != 0, l != 0, u != 0, a != 0, x != 0, disk, colour, vcpus }

// The families and guests of generation 8, which also feed the flat list. Order matters: inserting
// a guest in the middle renumbers the nodes of those after it. A new guest needs a G entry and a
// MEM entry with the same key, otherwise it is published without memory values. Disks are 8192 MB
// except for the two "longhorn" entries, with 16384 and 24576.
std::vector<VmhsFamily> VmhsLimitsRecord8(void) {
  return {
      {"windows",
       "Microsoft Windows",
       "win2000Pro",
       {
           G("win31", "Windows 3.1", 1, 0, 0, 0, 1, 0, 8192, 8, 1),
           G("win95", "Windows 95", 1, 0, 0, 0, 1, 0, 8192, 8, 1),
           G("win98", "Windows 98", 1, 0, 0, 1, 1, 0, 8192, 8, 1),
           G("winMe", "Windows Me", 1, 0, 0, 1, 1, 0, 8192, 8, 1),
           G("winNT", "Windows NT", 1, 1, 0, 0, 1, 0, 8192, 8, 1),
           G("win2000Pro", "Windows 2000 Professional", 1, 1, 0, 1, 1, 0, 8192, 8, 1),
           G("win2000Serv", "Windows 2000 Server", 1, 1, 0, 1, 1, 0, 8192, 8, 2),
           G("win2000AdvServ", "Windows 2000 Advanced Server", 1, 1, 0, 1, 1, 0, 8192, 8, 2),
           G("winXPHome", "Windows XP Home Edition", 1, 0, 0, 1, 1, 0, 8192, 8, 1),
           G("winXPPro", "Windows XP Professional", 1, 0, 0, 1, 1, 0, 8192, 8, 1),
           G("winXPPro-64", "Windows XP Professional x64 Edition", 1, 1, 1, 1, 0, 1, 8192, 8, 1),
           G("winNetWeb", "Windows Server 2003 Web Edition", 1, 1, 1, 1, 1, 0, 8192, 8, 1),
           G("winNetStandard", "Windows Server 2003 Standard Edition", 1, 1, 1, 1, 1, 0, 8192, 8,
             1),
           G("winNetEnterprise", "Windows Server 2003 Enterprise Edition", 1, 1, 1, 1, 1, 0, 8192,
             8, 1),
           G("winNetBusiness", "Windows Server 2003 Small Business", 1, 1, 1, 1, 1, 0, 8192, 8, 1),
           G("winNetStandard-64", "Windows Server 2003 Standard x64 Edition", 1, 1, 1, 1, 0, 1,
             8192, 8, 1),
           G("winNetEnterprise-64", "Windows Server 2003 Enterprise x64 Edition", 1, 1, 1, 1, 0, 1,
             8192, 8, 1),
           G("longhorn", "Windows Vista (experimental)", 1, 1, 1, 1, 1, 0, 16384, 8, 1),
           G("longhorn-64", "Windows Vista x64 Edition (experimental)", 1, 1, 1, 1, 0, 1, 24576, 8,
             1),
       },
       {
           MEM("win31", kM1),
           MEM("win95", kM2),
           MEM("win98", kM3),
           MEM("winMe", kM3),
           MEM("winNT", kM4),
           MEM("win2000Pro", kM4),
           MEM("win2000Serv", kM5),
           MEM("win2000AdvServ", kM5),
           MEM("winXPHome", kM6),
           MEM("winXPPro", kM6),
           MEM("winXPPro-64", kM6),
           MEM("winNetWeb", kM5),
           MEM("winNetStandard", kM5),
           MEM("winNetEnterprise", kM5),
           MEM("winNetBusiness", kM5),
           MEM("winNetStandard-64", kM5),
           MEM("winNetEnterprise-64", kM5),
           MEM("longhorn", kM7),
           MEM("winVista", kM8),
           MEM("longhorn-64", kM7),
           MEM("winVista-64", kM8),
       }},
      {"linux",
       "Linux",
       "redhat",
       {
           G("redhat", "Red Hat Linux", 1, 1, 0, 1, 1, 0, 8192, 16, 2),
           G("rhel2", "Red Hat Enterprise Linux 2", 1, 1, 0, 1, 1, 0, 8192, 16, 2),
           G("rhel3", "Red Hat Enterprise Linux 3", 1, 1, 1, 1, 1, 0, 8192, 16, 2),
           G("rhel3-64", "Red Hat Enterprise Linux 3 64-bit", 1, 1, 1, 1, 1, 1, 8192, 16, 2),
           G("rhel4", "Red Hat Enterprise Linux 4", 1, 1, 1, 1, 1, 0, 8192, 16, 2),
           G("rhel4-64", "Red Hat Enterprise Linux 4 64-bit", 1, 1, 1, 1, 1, 1, 8192, 16, 2),
           G("suse", "SUSE Linux", 1, 1, 1, 1, 1, 0, 8192, 16, 2),
           G("suse-64", "SUSE Linux 64-bit", 1, 1, 1, 1, 1, 1, 8192, 16, 2),
           G("sles", "SUSE Linux Enterprise Server", 1, 1, 1, 1, 1, 0, 8192, 16, 2),
           G("sles-64", "SUSE Linux Enterprise Server 64-bit", 1, 1, 1, 1, 1, 1, 8192, 16, 2),
           G("nld9", "Novell Linux Desktop 9", 1, 0, 0, 1, 1, 0, 8192, 16, 2),
           G("sjds", "Sun Java Desktop System", 1, 1, 1, 1, 1, 0, 8192, 16, 2),
           G("mandrake", "Mandrake Linux", 1, 1, 0, 1, 1, 0, 8192, 16, 2),
           G("turbolinux", "Turbolinux", 1, 1, 0, 1, 1, 0, 8192, 16, 2),
           G("ubuntu", "Ubuntu", 1, 1, 1, 1, 1, 0, 8192, 16, 2),
           G("ubuntu-64", "Ubuntu 64-bit (experimental)", 1, 1, 1, 1, 1, 1, 8192, 16, 2),
           G("other24xlinux", "Other Linux 2.4.x kernel", 1, 1, 0, 1, 1, 0, 8192, 16, 2),
           G("other24xlinux-64", "Other Linux 2.4.x kernel 64-bit", 1, 1, 1, 1, 1, 1, 8192, 16, 2),
           G("other26xlinux", "Other Linux 2.6.x kernel", 1, 1, 1, 1, 1, 0, 8192, 16, 2),
           G("other26xlinux-64", "Other Linux 2.6.x kernel 64-bit", 1, 1, 1, 1, 1, 1, 8192, 16, 2),
           G("otherlinux", "Other Linux", 1, 1, 0, 1, 1, 0, 8192, 16, 2),
           G("otherlinux-64", "Other Linux 64-bit", 1, 1, 1, 1, 1, 1, 8192, 16, 2),
           G("linux", "Other Linux", 0, 1, 0, 1, 1, 0, 8192, 16, 2),
       },
       {
           MEM("redhat", kM9),        MEM("rhel2", kM9),
           MEM("rhel3", kM9),         MEM("rhel3-64", kM9),
           MEM("rhel4", kM9),         MEM("rhel4-64", kM9),
           MEM("suse", kM9),          MEM("suse-64", kM9),
           MEM("sles", kM9),          MEM("sles-64", kM9),
           MEM("nld9", kM9),          MEM("sjds", kM10),
           MEM("mandrake", kM9),      MEM("turbolinux", kM9),
           MEM("ubuntu", kM9),        MEM("ubuntu-64", kM9),
           MEM("other24xlinux", kM9), MEM("other24xlinux-64", kM9),
           MEM("other26xlinux", kM9), MEM("other26xlinux-64", kM9),
           MEM("otherlinux", kM9),    MEM("otherlinux-64", kM9),
           MEM("linux", kM9),
       }},
      {"netware",
       "Novell NetWare",
       "netware5",
       {
           G("netware4", "NetWare 4", 0, 0, 0, 0, 0, 0, 8192, 8, 1),
           G("netware5", "NetWare 5", 1, 0, 1, 0, 0, 0, 8192, 8, 1),
           G("netware6", "NetWare 6", 1, 1, 1, 0, 0, 0, 8192, 8, 1),
       },
       {
           MEM("netware4", kM11),
           MEM("netware5", kM12),
           MEM("netware6", kM13),
       }},
      {"solaris",
       "Sun Solaris",
       "solaris9",
       {
           G("solaris6", "Solaris 6", 0, 0, 0, 0, 1, 0, 8192, 16, 1),
           G("solaris7", "Solaris 7", 0, 0, 0, 0, 1, 0, 8192, 16, 1),
           G("solaris8", "Solaris 8", 0, 0, 0, 0, 1, 0, 8192, 16, 1),
           G("solaris9", "Solaris 9 (experimental)", 1, 0, 1, 0, 1, 0, 8192, 16, 1),
           G("solaris10", "Solaris 10 (experimental)", 1, 0, 1, 0, 1, 0, 8192, 16, 1),
           G("solaris10-64", "Solaris 10 64-bit (experimental)", 1, 1, 1, 0, 1, 1, 8192, 16, 1),
       },
       {
           MEM("solaris6", kM14),
           MEM("solaris7", kM14),
           MEM("solaris8", kM14),
           MEM("solaris9", kM15),
           MEM("solaris10", kM16),
           MEM("solaris10-64", kM16),
       }},
      {"other",
       "Other",
       "dos",
       {
           G("dos", "MS-DOS", 1, 0, 0, 0, 1, 0, 8192, 8, 1),
           G("freeBSD", "FreeBSD", 1, 0, 1, 1, 1, 0, 8192, 16, 1),
           G("freeBSD-64", "FreeBSD 64-bit", 1, 1, 1, 1, 1, 1, 8192, 16, 1),
           G("darwin", "Darwin (unsupported)", 0, 0, 0, 1, 1, 0, 8192, 16, 2),
           G("other", "Other", 1, 0, 0, 0, 1, 0, 8192, 16, 1),
           G("other-64", "Other 64-bit", 1, 0, 1, 0, 1, 1, 8192, 16, 1),
           G("os2", "OS2", 0, 0, 0, 0, 1, 0, 8192, 16, 1),
       },
       {
           MEM("dos", kM1),
           MEM("freeBSD", kM17),
           MEM("freeBSD-64", kM17),
           MEM("darwin", kM12),
           MEM("other", kM14),
           MEM("other-64", kM14),
           MEM("os2", kM17),
       }},
  };
}

// Generation 7 has no 64-bit guests, and its disks are 4096 MB except for "longhorn" with 8192.
// The same key can have other values than in generation 8: "netware5" takes kM11 here and kM12
// there, "solaris9" takes kM18 instead of kM15. A correction to a guest may therefore be needed in
// both tables.
std::vector<VmhsFamily> VmhsLimitsRecord7(void) {
  return {
      {"windows",
       "Microsoft Windows",
       "win2000Pro",
       {
           G("win31", "Windows 3.1", 1, 0, 0, 0, 1, 0, 4096, 8, 1),
           G("win95", "Windows 95", 1, 0, 0, 0, 1, 0, 4096, 8, 1),
           G("win98", "Windows 98", 1, 0, 0, 1, 1, 0, 4096, 8, 1),
           G("winMe", "Windows Me", 1, 0, 0, 1, 1, 0, 4096, 8, 1),
           G("winNT", "Windows NT", 1, 1, 0, 0, 1, 0, 4096, 8, 1),
           G("win2000Pro", "Windows 2000 Professional", 1, 1, 0, 1, 1, 0, 4096, 8, 1),
           G("win2000Serv", "Windows 2000 Server", 1, 1, 0, 1, 1, 0, 4096, 8, 2),
           G("win2000AdvServ", "Windows 2000 Advanced Server", 1, 1, 0, 1, 1, 0, 4096, 8, 2),
           G("winXPHome", "Windows XP Home Edition", 1, 0, 0, 1, 1, 0, 4096, 8, 1),
           G("winXPPro", "Windows XP Professional", 1, 0, 0, 1, 1, 0, 4096, 8, 1),
           G("winNetWeb", "Windows Server 2003 Web Edition", 1, 0, 0, 1, 1, 0, 4096, 8, 1),
           G("winNetStandard", "Windows Server 2003 Standard Edition", 1, 0, 0, 1, 1, 0, 4096, 8,
             1),
           G("winNetEnterprise", "Windows Server 2003 Enterprise Edition", 1, 0, 0, 1, 1, 0, 4096,
             8, 1),
           G("winNetBusiness", "Windows Small Business Server 2003", 1, 0, 0, 1, 1, 0, 4096, 8, 1),
           G("longhorn", "Windows Vista (experimental)", 1, 1, 1, 1, 1, 0, 8192, 8, 1),
       },
       {
           MEM("win31", kM1),
           MEM("win95", kM2),
           MEM("win98", kM3),
           MEM("winMe", kM3),
           MEM("winNT", kM4),
           MEM("win2000Pro", kM4),
           MEM("win2000Serv", kM5),
           MEM("win2000AdvServ", kM5),
           MEM("winXPHome", kM6),
           MEM("winXPPro", kM6),
           MEM("winNetWeb", kM5),
           MEM("winNetStandard", kM5),
           MEM("winNetEnterprise", kM5),
           MEM("winNetBusiness", kM5),
           MEM("longhorn", kM5),
       }},
      {"linux",
       "Linux",
       "redhat",
       {
           G("redhat", "Red Hat Linux", 1, 1, 0, 1, 1, 0, 4096, 16, 2),
           G("rhel2", "Red Hat Enterprise Linux 2", 1, 1, 0, 1, 1, 0, 4096, 16, 2),
           G("rhel3", "Red Hat Enterprise Linux 3", 1, 1, 1, 1, 1, 0, 4096, 16, 2),
           G("suse", "SUSE Linux", 1, 1, 0, 1, 1, 0, 4096, 16, 2),
           G("sles", "SUSE Linux Enterprise Server", 1, 1, 0, 1, 1, 0, 4096, 16, 2),
           G("mandrake", "Mandrake Linux", 1, 1, 0, 1, 1, 0, 4096, 16, 2),
           G("turbolinux", "Turbolinux", 1, 1, 0, 1, 1, 0, 4096, 16, 2),
           G("other24xlinux", "Other Linux 2.4.x kernel", 1, 1, 0, 1, 1, 0, 4096, 16, 2),
           G("other26xlinux", "Other Linux 2.6.x kernel", 1, 1, 0, 1, 1, 0, 4096, 16, 2),
           G("otherlinux", "Other Linux", 1, 1, 0, 1, 1, 0, 4096, 16, 2),
           G("linux", "Other Linux", 0, 1, 0, 1, 1, 0, 4096, 16, 2),
       },
       {
           MEM("redhat", kM9),
           MEM("rhel2", kM9),
           MEM("rhel3", kM9),
           MEM("suse", kM9),
           MEM("sles", kM9),
           MEM("mandrake", kM9),
           MEM("turbolinux", kM9),
           MEM("other24xlinux", kM9),
           MEM("other26xlinux", kM9),
           MEM("otherlinux", kM9),
           MEM("linux", kM9),
       }},
      {"netware",
       "Novell NetWare",
       "netware5",
       {
           G("netware4", "NetWare 4", 0, 0, 0, 0, 1, 0, 4096, 8, 1),
           G("netware5", "NetWare 5", 1, 0, 1, 0, 1, 0, 4096, 8, 1),
           G("netware6", "NetWare 6", 1, 0, 1, 0, 1, 0, 4096, 8, 1),
       },
       {
           MEM("netware4", kM11),
           MEM("netware5", kM11),
           MEM("netware6", kM13),
       }},
      {"solaris",
       "Sun Solaris",
       "solaris9",
       {
           G("solaris6", "Solaris 6", 0, 0, 0, 0, 1, 0, 4096, 16, 1),
           G("solaris7", "Solaris 7", 0, 0, 0, 0, 1, 0, 4096, 16, 1),
           G("solaris8", "Solaris 8", 0, 0, 0, 0, 1, 0, 4096, 16, 1),
           G("solaris9", "Solaris 9 (experimental)", 1, 0, 0, 0, 1, 0, 4096, 16, 1),
           G("solaris10", "Solaris 10 (experimental)", 1, 0, 0, 0, 1, 0, 4096, 16, 1),
       },
       {
           MEM("solaris6", kM14),
           MEM("solaris7", kM14),
           MEM("solaris8", kM14),
           MEM("solaris9", kM18),
           MEM("solaris10", kM19),
       }},
      {"other",
       "Other",
       "dos",
       {
           G("dos", "MS-DOS", 1, 0, 0, 0, 1, 0, 4096, 8, 1),
           G("freeBSD", "FreeBSD", 1, 0, 0, 1, 1, 0, 4096, 16, 1),
           G("other", "Other", 1, 0, 0, 0, 1, 0, 4096, 16, 1),
           G("os2", "OS2", 0, 0, 0, 0, 1, 0, 4096, 16, 1),
       },
       {
           MEM("dos", kM1),
           MEM("freeBSD", kM17),
           MEM("other", kM14),
           MEM("os2", kM17),
       }},
  };
}

#undef G
#undef MEM

// The generations, in the order they are published.
const std::vector<VmhsGuestOSInfo> &VmhsLimitsGuestOSInfo(void) {
  // Built once, at the first call, and kept until the program ends, so references into it stay
  // valid. Generation 8 must stay first, because the flat guest list is made from element 0.
  static const std::vector<VmhsGuestOSInfo> info = {
      {8, "windows", VmhsLimitsRecord8()},
      {7, "windows", VmhsLimitsRecord7()},
  };
  return info;
}

// Makes the published form of a key: "winXPPro-64" becomes "winxppro-64". s must not be null.
std::string VmhsLimitsLower(const char *s) {
  std::string out(s);
  for (char &c : out) {
    // The cast is needed because tolower is undefined for negative values, which a plain char may
    // hold.
    c = (char)tolower((unsigned char)c);
  }
  return out;
}

// A little writer that keeps the first failure and ignores what follows it.
struct VmhsLimitsWriter {
  // Borrowed from the caller; the writer neither clones nor frees it.
  VmdbCtx *ctx;
  // Negative after the first failure, and from then on each method returns without writing.
  // Callers can thus write a long series of nodes and test once at the end.
  VmdbResult ret = VMDB_S_OK;
  void Str(const std::string &path, const std::string &value) {
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, path.c_str(), value.c_str());
    }
  }
  void Int(const std::string &path, int64 value) {
    if (ret >= 0) {
      ret = Vmdb_SetInt64(ctx, path.c_str(), value);
    }
  }
  void Flag(const std::string &path, bool value) {
    if (ret >= 0) {
      ret = Vmdb_SetBool(ctx, path.c_str(), value ? TRUE : FALSE);
    }
  }
  // Counts like a write: a failure here stops everything after it.
  void Unset(const std::string &path) {
    if (ret >= 0) {
      ret = Vmdb_Unset(ctx, path.c_str());
    }
  }
};

// "memory/" of a guest at at, from the family's rows of the guest's key: the
// smallest threshold, and the last row whose threshold the host reaches.
void VmhsLimitsWriteMemory(VmhsLimitsWriter *w, const std::string &at, const VmhsFamily &family,
                           const VmhsGuest &guest, int32 hostMb) {
  std::string mem = at + "memory/";
  // 0 means that no row has been seen yet. It stays 0 for a guest without rows, and then nothing
  // at all is written below.
  int32 minHost = 0;
  // Points into the constant tables, so it is still good after the loops.
  const VmhsMemRow *reached = nullptr;
  for (const VmhsMemRows &rows : family.memory) {
    if (strcmp(rows.guest, guest.key) != 0) {
      continue;
    }
    // Runs through all the rows without stopping, because the last row reached wins, not the one
    // with the largest threshold. A host of 100 MB with kM1 reaches the rows 32, 64 and 96, uses
    // the 96 row and publishes 32 as "minHostMb".
    for (size_t i = 0; i < rows.count; i++) {
      const VmhsMemRow &row = rows.rows[i];
      minHost = minHost <= 0 ? row.minHostMb : std::min(minHost, row.minHostMb);
      if (hostMb >= row.minHostMb) {
        reached = &row;
      }
    }
  }
  if (minHost > 0) {
    w->Int(mem + "minHostMb/", minHost);
  }
  // A host below the smallest threshold gets only "minHostMb". With kM3 and 48 MB that is 64, and
  // "minMb", "defaultMb" and "warning" are not written.
  if (reached != nullptr) {
    w->Int(mem + "minMb/", reached->minMb);
    w->Int(mem + "defaultMb/", reached->defaultMb);
    w->Flag(mem + "warning/", reached->warning);
  }
}

// The nodes of one guest at at; the flat list leaves out the audio and
// 64-bit flags, and "rawKey" only goes into records of generation 7 or less.
void VmhsLimitsWriteGuest(VmhsLimitsWriter *w, const std::string &at, const VmhsFamily &family,
                          const VmhsGuest &guest, int32 hostMb, bool flat, int32 record) {
  // The flat list carries the family key as spelled in the table, the tree in lower case. In these
  // tables the family keys are lower case already, so both come out alike.
  w->Str(at + "family/", flat ? family.key : VmhsLimitsLower(family.key));
  w->Str(at + "key/", VmhsLimitsLower(guest.key));
  // Keeps the table's spelling, such as "winXPPro", beside the lowered "key/".
  if (!flat && record <= 7) {
    w->Str(at + "rawKey/", guest.key);
  }
  w->Str(at + "name/", guest.name);
  w->Flag(at + "supported/", guest.supported);
  w->Flag(at + "defaultScsiDisk/", guest.scsiDisk);
  w->Flag(at + "defaultLsiAdapter/", guest.lsiAdapter);
  w->Flag(at + "defaultUsb/", guest.usb);
  if (!flat) {
    w->Flag(at + "defaultAudio/", guest.audio);
    w->Flag(at + "is64Bit/", guest.is64Bit);
  }
  // diskMb is 64-bit, so the product is too: 8192 MB gives 8589934592, more than 32 bits can hold.
  w->Int(at + "defaultDiskSize/", guest.diskMb * 1048576);
  w->Int(at + "defaultColorDepth/", guest.colorDepth);
  w->Int(at + "maxVcpuNum/", guest.maxVcpus);
  VmhsLimitsWriteMemory(w, at, family, guest, hostMb);
}

} // namespace

// Takes the larger of 75% of the host's memory and "all but 128 MB, at most 90%". With 256 MB that
// is 192 against 128, so 192. With 1024 MB it is 768 against 896, so 896. With 2048 MB the 90%
// bound applies and gives 1843. The second amount overtakes the first above 512 MB.
int32 VmhsCfgLimitsAllVMMaxMb(int32 hostMb) {
  double threeQuarters = hostMb * 7.5 / 10;
  // Negative on a host below 128 MB; the larger 75% then wins, so 100 MB gives 75.
  int32 other = std::min(hostMb - 128, hostMb * 9 / 10);
  // The cast drops the fraction: 101 MB gives 75.75 and so 75.
  return (int32)std::max(threeQuarters, (double)other);
}

// No transaction is opened here, so nodes written before a failure stay unless the caller has one
// open.
VmdbResult VmhsCfgLimits_Populate(VmdbCtx *ctx) {
  VMHSSavedPath saved(ctx);
  char host[VMDB_MAX_PATH];
  // An empty relative path gives the current node, the host. Paths made from it are absolute and
  // do not depend on the current path.
  VmdbResult ret = Vmdb_GetAbsPath(ctx, "", host);
  int32 hostMb = 0;
  if (ret >= 0) {
    ret = Vmdb_GetInt(ctx, "info/memory/sizeMb/", &hostMb);
  }
  // All memory values rest on this number, so without it nothing is written and the old limits
  // stay.
  if (ret < 0) {
    return ret;
  }
  std::string limits = std::string(host) + "cfgLimits/";
  VmhsLimitsWriter w{ctx};
  const std::vector<VmhsGuestOSInfo> &records = VmhsLimitsGuestOSInfo();

  // Removed first, so that no old entry outlives a shorter list.
  w.Unset(limits + "guest/");
  // Counts on across the families. "redhat" comes after the 19 Windows guests, so it is
  // "guest/#0013/" in hex here, but the first guest, "#0000", of its own family in the tree.
  int n = 0;
  for (const VmhsFamily &family : records[0].families) {
    for (const VmhsGuest &guest : family.guests) {
      char elem[32];
      snprintf(elem, sizeof elem, "guest/#%.4x/", n++);
      VmhsLimitsWriteGuest(&w, limits + elem, family, guest, hostMb, true, records[0].number);
    }
  }

  for (const VmhsGuestOSInfo &record : records) {
    std::string at = limits + "gosinfos/#" + std::to_string(record.number) + "/";
    // Clears this generation only; nodes of other numbers are left alone.
    w.Unset(at);
    w.Str(at + "defaultFamily/", record.defaultFamily);
    for (size_t i = 0; i < record.families.size(); i++) {
      const VmhsFamily &family = record.families[i];
      std::string fam = at + "families/#" + std::to_string(i) + "/";
      w.Str(fam + "key/", VmhsLimitsLower(family.key));
      w.Str(fam + "name/", family.name);
      const char *def = family.defaultGuest;
      // Searches only if the family names no default guest, and stops at the first supported one.
      // If there is none either, "defaultGuest/" is not written.
      for (size_t j = 0; def == nullptr && j < family.guests.size(); j++) {
        if (family.guests[j].supported) {
          def = family.guests[j].key;
        }
      }
      if (def != nullptr) {
        w.Str(fam + "defaultGuest/", VmhsLimitsLower(def));
      }
      for (size_t j = 0; j < family.guests.size(); j++) {
        char elem[32];
        // Numbered from 0 again in each family, in hex like the flat list, while the family's own
        // index is decimal.
        snprintf(elem, sizeof elem, "guests/#%.4zx/", j);
        VmhsLimitsWriteGuest(&w, fam + elem, family, family.guests[j], hostMb, false,
                             record.number);
      }
    }
  }

  std::string all = limits + "allVMMemoryLimit/";
  int32 maxMb = VmhsCfgLimitsAllVMMaxMb(hostMb);
  // A fixed number, unlike "maxMb/", which follows the host's memory.
  w.Int(all + "hostLimitMb/", 4096);
  w.Int(all + "minMb/", 16);
  w.Int(all + "maxMb/", maxMb);
  // The default is the maximum itself, so both change together.
  w.Int(all + "defaultMb/", maxMb);
  w.Int(limits + "perVMMemoryLimit/vmLimitMb/", 3600);
  w.Int(limits + "dev/scsiDev/maxCtlr/", 4);
  if (w.ret >= 0) {
    char type[40] = "";
    // A product type that cannot be read is no error: the result is not stored in w, and the two
    // limits below are simply left out. They are written only for an exact match with one of the
    // three names.
    if (Vmdb_Get(ctx, (std::string(host) + "setup/product/type/").c_str(), type, sizeof type) ==
            VMDB_S_OK &&
        (strcmp(type, "tarnwell") == 0 || strcmp(type, "lumo-server") == 0 ||
         strcmp(type, "brenn-server") == 0)) {
      w.Int(limits + "dev/scsiDev/maxPerCtlr/", 16);
      w.Int(limits + "dev/nic/max/", 4);
    }
  }
  // A positive result of the last write is turned into plain VMDB_S_OK.
  return w.ret < 0 ? w.ret : VMDB_S_OK;
}
