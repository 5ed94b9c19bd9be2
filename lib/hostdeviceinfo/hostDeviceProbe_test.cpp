// The probes over fake nodes, one table of hosts with what each Find call lists,
// and over this machine's own nodes against what lsblk and sysfs say.
#include "lib/hostdeviceinfo/hostDeviceInfo.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/serial.h>
#include <regex>
#include <scsi/sg.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceInfoInt.h"
#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"
#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"

namespace {

using hostDeviceNodeTest::FakeNodes;

// Runs the Find calls against fake hosts and against the real machine, and checks the callback and
// list helpers beside them. Each fake host is built by a function that adds nodes and request
// handlers to a FakeNodes table; the list a probe returns is flattened by Describe into strings
// and compared in order. The handlers answer one request each and fail the others with ENOTTY, so
// a node without the right driver behaves like a foreign one. The last test has no fake table
// alive, so its probes reach the host's own nodes.
typedef Bool (*FindFn)(Bool skipDuplicates, HostDeviceInfo **list);

// "name", with " scsi" for SCSI entries and " path=..." where a path is set.
std::vector<std::string> Describe(HostDeviceInfo *list) {
  std::vector<std::string> out;
  for (HostDeviceInfo *i = list; i != nullptr; i = HostDeviceInfo_GetNext(i)) {
    std::string d = HostDeviceInfo_GetName(i);
    if (HostDeviceInfo_IsSCSI(i)) {
      d += " scsi";
    }
    if (HostDeviceInfo_GetPath(i) != nullptr) {
      d += std::string(" path=") + HostDeviceInfo_GetPath(i);
    }
    // The probes and list helpers used here set no long name, so it is checked for every entry
    // instead of being part of the text.
    EXPECT_EQ(HostDeviceInfo_GetLongName(i), nullptr);
    out.push_back(d);
  }
  // Describe consumes the list: the strings are copies, and the caller must not touch the entries
  // afterwards.
  HostDeviceInfo_FreeList(list);
  return out;
}

// Request handlers of fake drivers.
int CDROMStatus(unsigned long request, void *) {
  // An empty drive still answers the status request, so a result of CDS_NO_DISC must be enough to
  // list the drive.
  return request == CDROM_DRIVE_STATUS ? CDS_NO_DISC : (errno = ENOTTY, -1);
}
// The value is captured by copy because the handler outlives this call inside the node.
std::function<int(unsigned long, void *)> Floppy(unsigned char cmos) {
  return [cmos](unsigned long request, void *arg) {
    if (request != FDGETDRVPRM) {
      errno = ENOTTY;
      return -1;
    }
    // Only the CMOS type is written; the other fields keep whatever the probe put there.
    static_cast<floppy_drive_params *>(arg)->cmos = cmos;
    return 0;
  };
}
std::function<int(unsigned long, void *)> Serial(int type) {
  return [type](unsigned long request, void *arg) {
    if (request != TIOCGSERIAL) {
      errno = ENOTTY;
      return -1;
    }
    // Only the UART type is filled in, which is what the expected lists depend on.
    static_cast<serial_struct *>(arg)->type = type;
    return 0;
  };
}
std::function<int(unsigned long, void *)> Generic(int id) {
  return [id](unsigned long request, void *arg) {
    if (request != SG_GET_SCSI_ID) {
      errno = ENOTTY;
      return -1;
    }
    // A negative id makes the request succeed without writing the answer. The probe then sees only
    // what it had stored in the structure itself, and the table below expects such a node to be
    // left out.
    if (id >= 0) {
      static_cast<sg_scsi_id *>(arg)->scsi_id = id;
    }
    return 0;
  };
}
// The argument is an unsigned long holding the disk's size in sectors, as BLKGETSIZE defines it; 0
// stands for a drive without a medium.
std::function<int(unsigned long, void *)> Sectors(unsigned long sectors) {
  return [sectors](unsigned long request, void *arg) {
    if (request != BLKGETSIZE) {
      errno = ENOTTY;
      return -1;
    }
    *static_cast<unsigned long *>(arg) = sectors;
    return 0;
  };
}
int SoundBlock(unsigned long request, void *arg) {
  // A sound node counts as present once it reports a block size; the 4096 answered below is just a
  // plausible positive one.
  if (request != SNDCTL_DSP_GETBLKSIZE) {
    errno = ENOTTY;
    return -1;
  }
  *static_cast<int *>(arg) = 4096;
  return 0;
}

TEST(HostDeviceProbe, FakeHostsListWhatEachProbeFinds) {
  struct Case {
    const char *name;
    std::function<void(FakeNodes &)> host;
    FindFn find;
    Bool skipDuplicates;
    // Compared with the result of Describe including order, so a case also fixes the sequence in
    // which a probe adds its finds.
    std::vector<std::string> expected;
  };
  auto ideCDROM = [](FakeNodes &f) {
    f.File("/proc/ide/hdc/media", "cdrom\n");
    // The hard disk shares the bus with the CD-ROM and differs only in its media file, so a CD-ROM
    // probe must leave hda out and a disk probe must leave hdc out.
    f.File("/proc/ide/hda/media", "disk\n");
    f.Device("/dev/hda", S_IFBLK, 3, 0);
    f.Device("/dev/hdc", S_IFBLK, 22, 0);
    f.Link("/dev/cdrom", "hdc");
  };
  auto scsiCDROM = [](FakeNodes &f) {
    // scd0 and sr0 carry the same device number 11:0, which makes them one drive under two names.
    // With duplicates skipped only scd0 remains, and the link to sr0 goes too.
    f.Device("/dev/scd0", S_IFBLK, 11, 0).ioctl = CDROMStatus;
    f.Device("/dev/sr0", S_IFBLK, 11, 0).ioctl = CDROMStatus;
    f.Device("/dev/sr1", S_IFBLK, 11, 1); // a driver that knows no CD-ROM request
    // This node answers the status request and has major 11, but it is a character device, so it
    // must not be listed.
    f.Device("/dev/scd2", S_IFCHR, 11, 2).ioctl = CDROMStatus;
    f.Link("/dev/cdrom", "sr0");
  };
  const Case cases[] = {
      {"IDE CD-ROM and /dev/cdrom linked to it",
       ideCDROM,
       HostDeviceInfo_FindHostCDROMs,
       FALSE,
       {"/dev/hdc", "/dev/cdrom"}},
      {"IDE CD-ROM, duplicates skipped",
       ideCDROM,
       HostDeviceInfo_FindHostCDROMs,
       TRUE,
       {"/dev/hdc"}},
      {"SCSI CD-ROM under both names, then /dev/cdrom",
       scsiCDROM,
       HostDeviceInfo_FindHostCDROMs,
       FALSE,
       {"/dev/scd0 scsi", "/dev/sr0 scsi", "/dev/cdrom scsi"}},
      {"SCSI CD-ROM, duplicates skipped",
       scsiCDROM,
       HostDeviceInfo_FindHostCDROMs,
       TRUE,
       {"/dev/scd0 scsi"}},
      {"both buses: the IDE list first, /dev/cdrom where its major puts it",
       [](FakeNodes &f) {
         f.File("/proc/ide/hdc/media", "cdrom\n");
         f.Device("/dev/hdc", S_IFBLK, 22, 0);
         f.Device("/dev/sr0", S_IFBLK, 11, 0).ioctl = CDROMStatus;
         // The link has an absolute target here, unlike the relative ones above, and leads to
         // major 11, so the entry is marked as SCSI although an IDE drive is present.
         f.Link("/dev/cdrom", "/dev/sr0");
       },
       HostDeviceInfo_FindHostCDROMs,
       FALSE,
       {"/dev/hdc", "/dev/sr0 scsi", "/dev/cdrom scsi"}},
      {"/dev/cdrom of no CD-ROM major is left out",
       [](FakeNodes &f) {
         f.Device("/dev/sr0", S_IFBLK, 11, 0).ioctl = CDROMStatus;
         // A plain node instead of a link, with the number 4:64 of a serial port, to show that the
         // name /dev/cdrom alone is not enough.
         f.Device("/dev/cdrom", S_IFCHR, 4, 64);
       },
       HostDeviceInfo_FindHostCDROMs,
       FALSE,
       {"/dev/sr0 scsi"}},
      {"disks: IDE then SCSI, sdz included, empty and foreign disks left out",
       [ideCDROM](FakeNodes &f) {
         ideCDROM(f);
         // Disk numbers run in steps of 16 minors, 16 disks to a major. sdq is disk 16 counted
         // from 0 and starts major 65 at minor 0; sdy is disk 24, so (24 - 16) * 16 = 128; sdz is
         // disk 25, so 144.
         f.Device("/dev/sda", S_IFBLK, 8, 0).ioctl = Sectors(2048);
         // Right name and number but no sectors, so this one is the empty disk of the case.
         f.Device("/dev/sdb", S_IFBLK, 8, 16).ioctl = Sectors(0);
         f.Device("/dev/sdq", S_IFBLK, 65, 0).ioctl = Sectors(1);
         // Major 72 lies just past the SCSI disk majors 8 and 65 to 71, so the name fits while the
         // number does not.
         f.Device("/dev/sdx", S_IFBLK, 72, 0).ioctl = Sectors(1);
         f.Device("/dev/sdy", S_IFBLK, 65, 128).ioctl = Sectors(1);
         f.Device("/dev/sdz", S_IFBLK, 65, 144).ioctl = Sectors(1);
       },
       HostDeviceInfo_FindHostHardDisks,
       FALSE,
       {"/dev/hda path=/dev/hda", "/dev/sda scsi path=/dev/sda", "/dev/sdq scsi path=/dev/sdq",
        "/dev/sdy scsi path=/dev/sdy", "/dev/sdz scsi path=/dev/sdz"}},
      {"floppies: CMOS type 0 left out",
       [](FakeNodes &f) {
         f.Device("/dev/fd0", S_IFBLK, 2, 0).ioctl = Floppy(4);
         f.Device("/dev/fd1", S_IFBLK, 2, 1).ioctl = Floppy(0);
         // The gap between fd0 and fd6 shows that the probe does not stop at the first missing
         // node.
         f.Device("/dev/fd6", S_IFBLK, 2, 6).ioctl = Floppy(2);
       },
       HostDeviceInfo_FindHostFloppies,
       FALSE,
       {"/dev/fd0", "/dev/fd6"}},
      {"serial ports: UART type 0 left out",
       [](FakeNodes &f) {
         f.Device("/dev/ttyS0", S_IFCHR, 4, 64).ioctl = Serial(PORT_16550A);
         f.Device("/dev/ttyS1", S_IFCHR, 4, 65).ioctl = Serial(PORT_UNKNOWN);
         f.Device("/dev/ttyS7", S_IFCHR, 4, 71).ioctl = Serial(PORT_16550A);
         // ttyS8 has a working UART but is expected to be missing: the probe covers ttyS0 to ttyS7
         // only.
         f.Device("/dev/ttyS8", S_IFCHR, 4, 72).ioctl = Serial(PORT_16550A);
       },
       HostDeviceInfo_FindHostSerialPorts,
       FALSE,
       {"/dev/ttyS0", "/dev/ttyS7"}},
      {"generic SCSI: sorted by name, no SCSI id left out",
       [](FakeNodes &f) {
         f.Device("/dev/sg2", S_IFCHR, 21, 2).ioctl = Generic(0);
         // Names sort as text, so sg10 comes before sg2 in the expected list because '1' is less
         // than '2'.
         f.Device("/dev/sg10", S_IFCHR, 21, 10).ioctl = Generic(3);
         f.Device("/dev/sg3", S_IFCHR, 21, 3).ioctl = Generic(-1);
         f.Device("/dev/sda", S_IFBLK, 8, 0);
       },
       HostDeviceInfo_FindHostGenericSCSI,
       FALSE,
       {"/dev/sg10 scsi", "/dev/sg2 scsi"}},
      {"parallel ports from /proc/sys/dev/parport",
       [](FakeNodes &f) {
         f.Dir("/proc/sys/dev/parport/parport0");
         f.Dir("/proc/sys/dev/parport/parport1");
         // A file beside the port folders, which must not turn into a port of its own.
         f.File("/proc/sys/dev/parport/default", "");
         f.Device("/dev/parport0", S_IFCHR, 99, 0);
         // Major 6 is not the parport driver's 99, so parport1 is left out in spite of its folder
         // in /proc.
         f.Device("/dev/parport1", S_IFCHR, 6, 0);
       },
       HostDeviceInfo_FindHostParallelPorts,
       FALSE,
       {"/dev/parport0"}},
      {"sound devices",
       [](FakeNodes &f) {
         f.Device("/dev/dsp", S_IFCHR, 14, 3).ioctl = SoundBlock;
         f.Device("/dev/dsp1", S_IFCHR, 14, 19).ioctl = SoundBlock;
         // Without a handler the block size request fails with ENOTTY, so dsp2 is not listed
         // although its minor follows the pattern 3, 19, 35.
         f.Device("/dev/dsp2", S_IFCHR, 14, 35);
       },
       HostDeviceInfo_FindHostSoundDevices,
       FALSE,
       {"/dev/dsp", "/dev/dsp1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, removed at the end of the round, so no node leaks into the next
    // host.
    FakeNodes fake;
    c.host(fake);
    HostDeviceInfo *list = nullptr;
    EXPECT_TRUE(c.find(c.skipDuplicates, &list));
    EXPECT_EQ(Describe(list), c.expected);
    // Nodes that were turned down must have been closed as well, not just those that made it into
    // the list.
    EXPECT_EQ(fake.OpenCount(), 0u);
  }
}

TEST(HostDeviceProbe, UnreadableProcFoldersAreReported) {
  FakeNodes fake;
  HostDeviceInfo *list = nullptr;
  // The parallel port probe has no other source than its /proc folder, so a failed listing fails
  // the whole call and leaves the list untouched.
  EXPECT_FALSE(HostDeviceInfo_FindHostParallelPorts(FALSE, &list));
  EXPECT_EQ(list, nullptr);
  // No /proc/ide: still the SCSI part (none here), and no IDE disks.
  EXPECT_TRUE(HostDeviceInfo_FindHostCDROMs(FALSE, &list));
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(HostDeviceInfo_FindHostHardDisks(FALSE, &list));
  EXPECT_EQ(list, nullptr);
}

TEST(HostDeviceCallbacks, RemovingATableTwiceWarnsAndChangesNothing) {
  HostDeviceInfoCallbacks first = {};
  HostDeviceInfoCallbacks second = {};
  HostDeviceInfo_AddCallbacks(&first);
  HostDeviceInfo_AddCallbacks(&second);
  // Warnings have to reach stderr for the captures below to see them; the log-only setting is put
  // back before the checks.
  Warning_SetLogOnly(FALSE);
  testing::internal::CaptureStderr();
  HostDeviceInfo_RemoveCallbacks(&first);
  std::string once = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  HostDeviceInfo_RemoveCallbacks(&first);
  std::string twice = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  // This removal stays silent only if the failed one before it left the second table registered.
  HostDeviceInfo_RemoveCallbacks(&second);
  std::string other = testing::internal::GetCapturedStderr();
  Warning_SetLogOnly(TRUE);
  EXPECT_EQ(once, "");
  EXPECT_EQ(twice, "HALRemoveCallbacks: Attempted to remvoe a callback that wasn't set.\n");
  EXPECT_EQ(other, "");
  HostDeviceInfoInt_Reset();
}

TEST(HostDeviceList, CopyReversesAndAppendLinks) {
  // New takes the rest of the list as its second argument, so this builds /dev/a followed by
  // /dev/b.
  HostDeviceInfo *list = HostDeviceInfo_New("/dev/a", HostDeviceInfo_New("/dev/b", nullptr));
  list->path = strdup("/dev/a");
  list->isSCSI = TRUE;
  list->number = 7;
  HostDeviceInfo *copy = HostDeviceInfo_CopyList(list);
  // The copy runs backwards: /dev/b with number 0 leads, and /dev/a with number 7 follows.
  EXPECT_EQ(copy->number, 0u);
  EXPECT_EQ(copy->next->number, 7u);
  // Describe frees the copy here while the source list is used further down, so the two must not
  // share entries or strings.
  EXPECT_EQ(Describe(copy), (std::vector<std::string>{"/dev/b", "/dev/a scsi path=/dev/a"}));
  // Appending to an empty list returns the second list itself, not a copy.
  HostDeviceInfo *whole = HostDeviceInfo_AppendList(nullptr, list);
  EXPECT_EQ(whole, list);
  whole = HostDeviceInfo_AppendList(list, HostDeviceInfo_New("/dev/c", nullptr));
  // The entries a, b, c are relinked to c, b, a, and the new head is written back into the same
  // variable.
  HostDeviceInfo_ReverseList(whole, &whole);
  EXPECT_EQ(Describe(whole),
            (std::vector<std::string>{"/dev/c", "/dev/b", "/dev/a scsi path=/dev/a"}));
}

std::set<std::string> Names(FindFn find) {
  HostDeviceInfo *list = nullptr;
  find(FALSE, &list);
  std::set<std::string> out;
  for (const std::string &d : Describe(list)) {
    // The name ends at the first space, so "/dev/sda scsi path=/dev/sda" becomes "/dev/sda".
    out.insert(d.substr(0, d.find(' ')));
  }
  return out;
}

// This machine's disks and CD-ROMs of the probed majors, as lsblk shows them.
TEST(HostDeviceProbe, ThisHostAgreesWithLsblkAndSysfs) {
  qtest::CommandResult r = qtest::RunCommand("lsblk --json -o NAME,MAJ:MIN,TYPE");
  ASSERT_EQ(r.status, 0) << r.output;
  std::set<std::string> disks;
  std::set<std::string> cdroms;
  // The pattern relies on the keys coming in the order given to -o; the \s* parts let the spacing
  // of the JSON vary.
  std::regex entry("\"name\":\\s*\"([^\"]+)\",\\s*\"maj:min\":\\s*\"(\\d+):\\d+\",\\s*"
                   "\"type\":\\s*\"([^\"]+)\"");
  for (std::sregex_iterator i(r.output.begin(), r.output.end(), entry), end; i != end; ++i) {
    std::string name = "/dev/" + (*i)[1].str();
    int major = std::stoi((*i)[2].str());
    std::string type = (*i)[3].str();
    bool scsiDisk = major == 8 || (major >= 65 && major <= 71);
    // A length of 8 admits a single letter after "/dev/sd": "/dev/sda" passes, "/dev/sdaa" has 9
    // characters and is dropped, as the comparison covers sda to sdz only.
    if (type == "disk" && scsiDisk && name.compare(0, 7, "/dev/sd") == 0 && name.size() == 8) {
      disks.insert(name);
    } else if (type == "rom" && major == 11) {
      cdroms.insert(name);
    }
  }
  EXPECT_EQ(Names(HostDeviceInfo_FindHostHardDisks), disks);
  std::set<std::string> found = Names(HostDeviceInfo_FindHostCDROMs);
  // lsblk prints kernel names, so the /dev/cdrom entry and the scd names have no counterpart there
  // and are taken out before comparing.
  found.erase("/dev/cdrom");
  for (auto it = found.begin(); it != found.end();) {
    // erase returns the iterator after the removed element, which keeps the loop valid while it
    // deletes.
    it = it->compare(0, 8, "/dev/scd") == 0 ? found.erase(it) : std::next(it);
  }
  if (geteuid() == 0) {
    EXPECT_EQ(found, cdroms); // an empty drive answers its status only to root here
  }

  std::set<std::string> ports;
  for (int n = 0; n <= 7; n++) {
    std::string dev = "ttyS" + std::to_string(n);
    std::string type = qtest::ReadFile("/sys/class/tty/" + dev + "/type");
    // The empty text is tested first because std::stoi throws on it. Type 0 means no UART was
    // found, and a port this process cannot read could not be opened by the probe either.
    if (!type.empty() && std::stoi(type) != 0 && access(("/dev/" + dev).c_str(), R_OK) == 0) {
      ports.insert("/dev/" + dev);
    }
  }
  EXPECT_EQ(Names(HostDeviceInfo_FindHostSerialPorts), ports);
}

} // namespace
