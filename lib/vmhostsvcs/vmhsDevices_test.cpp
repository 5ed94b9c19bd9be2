// The host's devices below "dev/#": every class from a host of fake device
// nodes, the generic SCSI devices left out on request, the hot-plug notices that
// add and remove single devices through the discovery's dispatch, and this
// machine's devices as the discovery lists them.
#include <gtest/gtest.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/serial.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceInfoInt.h"
#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/user/preferenceTestInt.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsHostInt.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

namespace {

using hostDeviceNodeTest::FakeNodes;

// A driver that answers one request, filling its argument.
template <typename T>
std::function<int(unsigned long, void *)> Answers(unsigned long request,
                                                  std::function<void(T *)> fill) {
  // Both captures are by value, so the returned driver can outlive this call. Other requests fail
  // with ENOTTY, as a Linux driver answers an ioctl it does not know. The cast takes the argument
  // on trust, so T must be the struct that belongs to the request.
  return [request, fill](unsigned long r, void *arg) {
    if (r != request) {
      errno = ENOTTY;
      return -1;
    }
    fill(static_cast<T *>(arg));
    return 0;
  };
}

// An IDE CD-ROM that "/dev/cdrom" also names, a SCSI CD-ROM, an IDE and a
// SCSI disk, a floppy drive, a serial and a parallel port, a sound device and
// a generic SCSI device.
void FakeHost(FakeNodes &f) {
  // The IDE nodes get no ioctl handler. The media file under /proc/ide is where Linux says whether
  // an IDE drive is a disk or a CD-ROM.
  f.File("/proc/ide/hdc/media", "cdrom\n");
  f.File("/proc/ide/hda/media", "disk\n");
  f.Device("/dev/hda", S_IFBLK, 3, 0);
  f.Device("/dev/hdc", S_IFBLK, 22, 0);
  // The target is relative to /dev. The link is published under its own name beside /dev/hdc, so
  // this one drive gives two entries in everything_.
  f.Link("/dev/cdrom", "hdc");
  // CDROM_DRIVE_STATUS answers through the return value and not through the argument, so Answers
  // does not fit here. The comma expression sets errno and still yields -1. An empty drive has to
  // be listed too.
  f.Device("/dev/sr0", S_IFBLK, 11, 0).ioctl = [](unsigned long r, void *) {
    return r == CDROM_DRIVE_STATUS ? CDS_NO_DISC : (errno = ENOTTY, -1);
  };
  // BLKGETSIZE counts 512-byte sectors, so 2048 of them make a disk of 1 MiB.
  f.Device("/dev/sda", S_IFBLK, 8, 0).ioctl =
      Answers<unsigned long>(BLKGETSIZE, [](unsigned long *n) { *n = 2048; });
  f.Device("/dev/fd0", S_IFBLK, 2, 0).ioctl =
      Answers<floppy_drive_params>(FDGETDRVPRM, [](floppy_drive_params *p) { p->cmos = 4; });
  // The type has to differ from PORT_UNKNOWN, which the serial driver reports for a port with no
  // hardware behind it.
  f.Device("/dev/ttyS0", S_IFCHR, 4, 64).ioctl =
      Answers<serial_struct>(TIOCGSERIAL, [](serial_struct *s) { s->type = PORT_16550A; });
  f.Dir("/proc/sys/dev/parport/parport0");
  f.Device("/dev/parport0", S_IFCHR, 99, 0);
  f.Device("/dev/dsp", S_IFCHR, 14, 3).ioctl = Answers<int>(SNDCTL_DSP_GETBLKSIZE,
                                                            [](int *n) { *n = 4096; });
  f.Device("/dev/sg2", S_IFCHR, 21, 2).ioctl =
      Answers<sg_scsi_id>(SG_GET_SCSI_ID, [](sg_scsi_id *id) { id->scsi_id = 0; });
}

// Shared by the tests on fake nodes and those on the real machine. Published turns the device
// elements in the database back into short strings, and Notify plays the part of a hot-plug event,
// so a test compares plain lists before and after.
class VmhsDevicesBase : public VmhsFixture {
 protected:
  // The discovery keeps its state outside the fixture, so it is reset after each test. Otherwise
  // what one test left there would reach the next.
  void TearDown() override {
    VmhsFixture::TearDown();
    HostDeviceInfoInt_Reset();
  }
  // "name path class subclass" of each published device, in element order.
  std::vector<std::string> Published() {
    std::vector<std::string> out;
    for (const std::string &e : VmdbText_Elements(ctx(), host_ + "dev/")) {
      std::string cls = Get(e + "class/");
      std::string d = Get(e + "name/") + " " + Get(e + "path/") + " " + cls;
      // Only these two classes carry a subclass, so an IDE disk gives four words, "/dev/hda
      // /dev/hda ideDev disk", and a floppy three, "/dev/fd0 /dev/fd0 floppy".
      if (cls == "ideDev" || cls == "scsiDev") {
        d += " " + Get(e + "class/" + cls + "/subclass/");
      }
      out.push_back(d);
    }
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // A one-entry list as the discovery hands it to a callback.
  static HostDeviceInfo *Entry(const char *name, Bool scsi) {
    // The entry has no path of its own. The expected strings show the name in both places, so
    // publishing has to fall back on the name.
    HostDeviceInfo *e = HostDeviceInfo_New(name, nullptr);
    e->isSCSI = scsi;
    return e;
  }
  // The entry stays the caller's and is freed as soon as the dispatch returns, so a callback must
  // copy what it wants to keep.
  void Notify(int kind, Bool added, const char *name, Bool scsi) {
    HostDeviceInfo *e = Entry(name, scsi);
    HostDeviceInfoInt_Notify(kind, added, e);
    HostDeviceInfo_FreeList(e);
  }
  // The generic SCSI device must stay last, because the skipProbing test drops it with pop_back.
  const std::vector<std::string> everything_ = {
      "/dev/hdc /dev/hdc ideDev cdrom",
      "/dev/cdrom /dev/cdrom ideDev cdrom",
      "/dev/sr0 /dev/sr0 scsiDev cdrom",
      "/dev/fd0 /dev/fd0 floppy",
      "/dev/dsp /dev/dsp audio",
      "/dev/ttyS0 /dev/ttyS0 serial",
      "/dev/parport0 /dev/parport0 parallel",
      "/dev/hda /dev/hda ideDev disk",
      "/dev/sda /dev/sda scsiDev disk",
      "/dev/sg2 /dev/sg2 scsiDev generic",
  };
};

// The fake nodes are a member, so they are in place before the test body calls Start and stay
// until after TearDown. A test that adds no devices to them starts with an empty list.
class VmhsDevices : public VmhsDevicesBase {
 protected:
  FakeNodes nodes_;
};

TEST_F(VmhsDevices, EveryClassIsPublishedWithItsClassAndSubclass) {
  FakeHost(nodes_);
  ASSERT_EQ(Start(), 0);
  // Both sides are sorted because the order inside one class is not part of the check. The class
  // order is looked at separately below.
  EXPECT_EQ(Sorted(Published()), Sorted(everything_));
  // The classes come in their publishing order, CD-ROMs first, SCSI last.
  std::vector<std::string> p = Published();
  // This has to be an ASSERT, since p[0] and p.back() are undefined on an empty vector.
  ASSERT_EQ(p.size(), everything_.size());
  EXPECT_NE(p[0].find(" cdrom"), std::string::npos) << p[0];
  EXPECT_EQ(p.back(), "/dev/sg2 /dev/sg2 scsiDev generic");
  // The probes need open nodes to send their ioctls, so zero here means that each one was closed
  // again.
  EXPECT_EQ(nodes_.OpenCount(), 0u);
}

TEST_F(VmhsDevices, SkippingScsiProbingLeavesOutOnlyTheGenericDevices) {
  FakeHost(nodes_);
  prefTest::ScopedStore prefs;
  // The preference has to be set before Start, because the probing happens during it. The log
  // capture likewise has to run first to catch the message.
  Preference_SetBool(TRUE, "scsi.skipProbing");
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  ASSERT_EQ(Start(), 0);
  std::vector<std::string> expected = everything_;
  expected.pop_back();
  EXPECT_EQ(Sorted(Published()), Sorted(expected));
  EXPECT_NE(log.Text().find("scsi.skipProbing = TRUE. Skipping scsi device probing.\n"),
            std::string::npos);
  // The virtual networks come before the skipped probe.
  EXPECT_EQ(VmdbText_Elements(ctx(), host_ + "brixState/val/brix/").size(), 10u);
}

TEST_F(VmhsDevices, HotPlugNoticesAddAndRemoveSingleDevices) {
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(Published(), std::vector<std::string>{});
  // The steps build on each other: "after" is the whole list once this step and all earlier ones
  // have run. Inserting or moving a step therefore changes the expected lists of those that
  // follow.
  struct Step {
    const char *name;
    int kind;
    Bool added;
    const char *device;
    Bool scsi;
    std::vector<std::string> after;
  };
  const Step steps[] = {
      {"a SCSI CD-ROM comes",
       HOSTDEVICE_KIND_CDROM,
       TRUE,
       "/dev/sr1",
       TRUE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom"}},
      {"an IDE disk comes",
       HOSTDEVICE_KIND_HARD_DISK,
       TRUE,
       "/dev/hdb",
       FALSE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom", "/dev/hdb /dev/hdb ideDev disk"}},
      {"a removal of a device never published changes nothing",
       HOSTDEVICE_KIND_CDROM,
       FALSE,
       "/dev/sr7",
       TRUE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom", "/dev/hdb /dev/hdb ideDev disk"}},
      {"a removal of the right name but another subclass changes nothing",
       HOSTDEVICE_KIND_CDROM,
       FALSE,
       "/dev/hdb",
       FALSE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom", "/dev/hdb /dev/hdb ideDev disk"}},
      {"a floppy, a serial port and a generic device come",
       HOSTDEVICE_KIND_FLOPPY,
       TRUE,
       "/dev/fd1",
       FALSE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom", "/dev/hdb /dev/hdb ideDev disk",
        "/dev/fd1 /dev/fd1 floppy"}},
      {"",
       HOSTDEVICE_KIND_SERIAL,
       TRUE,
       "/dev/ttyS2",
       FALSE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom", "/dev/hdb /dev/hdb ideDev disk",
        "/dev/fd1 /dev/fd1 floppy", "/dev/ttyS2 /dev/ttyS2 serial"}},
      {"",
       HOSTDEVICE_KIND_GENERIC_SCSI,
       TRUE,
       "/dev/sg4",
       TRUE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom", "/dev/hdb /dev/hdb ideDev disk",
        "/dev/fd1 /dev/fd1 floppy", "/dev/ttyS2 /dev/ttyS2 serial",
        "/dev/sg4 /dev/sg4 scsiDev generic"}},
      {"and go",
       HOSTDEVICE_KIND_SERIAL,
       FALSE,
       "/dev/ttyS2",
       FALSE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom", "/dev/hdb /dev/hdb ideDev disk",
        "/dev/fd1 /dev/fd1 floppy", "/dev/sg4 /dev/sg4 scsiDev generic"}},
      {"",
       HOSTDEVICE_KIND_GENERIC_SCSI,
       FALSE,
       "/dev/sg4",
       TRUE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom", "/dev/hdb /dev/hdb ideDev disk",
        "/dev/fd1 /dev/fd1 floppy"}},
      {"",
       HOSTDEVICE_KIND_FLOPPY,
       FALSE,
       "/dev/fd1",
       FALSE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom", "/dev/hdb /dev/hdb ideDev disk"}},
      {"the disk goes",
       HOSTDEVICE_KIND_HARD_DISK,
       FALSE,
       "/dev/hdb",
       FALSE,
       {"/dev/sr1 /dev/sr1 scsiDev cdrom"}},
      {"the CD-ROM goes", HOSTDEVICE_KIND_CDROM, FALSE, "/dev/sr1", TRUE, {}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(s.name) + " " + s.device);
    // The list is compared unsorted, so a new device must come at the end and a removal must keep
    // the order of the rest. Steps with an empty name are told apart in the trace by their device.
    Notify(s.kind, s.added, s.device, s.scsi);
    EXPECT_EQ(Published(), s.after);
  }
}

TEST_F(VmhsDevices, ARemovalTakesTheFirstOfTwoMatchesOnly) {
  ASSERT_EQ(Start(), 0);
  Notify(HOSTDEVICE_KIND_CDROM, TRUE, "/dev/sr1", TRUE);
  Notify(HOSTDEVICE_KIND_CDROM, TRUE, "/dev/sr1", TRUE);
  // Both elements read the same through Published, so the test keeps the element paths. Only these
  // can show which of the two was removed.
  std::vector<std::string> before = VmdbText_Elements(ctx(), host_ + "dev/");
  ASSERT_EQ(before.size(), 2u);
  Notify(HOSTDEVICE_KIND_CDROM, FALSE, "/dev/sr1", TRUE);
  EXPECT_EQ(VmdbText_Elements(ctx(), host_ + "dev/"), std::vector<std::string>{before[1]});
}

TEST_F(VmhsDevices, RemovalComparesClassAndNameWithoutCase) {
  ASSERT_EQ(Start(), 0);
  Notify(HOSTDEVICE_KIND_CDROM, TRUE, "/dev/sr1", TRUE);
  // Calls the removal directly, as a notice would pass the class and subclass in their usual
  // spelling. "SCSIDEV", "CDROM" and "/DEV/SR1" must match scsiDev, cdrom and /dev/sr1.
  ASSERT_EQ(VmhsHostDevRemoveDevice(ctx(), host_.c_str(), "SCSIDEV", "CDROM", "/DEV/SR1", nullptr),
            0);
  EXPECT_EQ(Published(), std::vector<std::string>{});
}

TEST_F(VmhsDevices, NoticesAfterTheEndReachNothing) {
  ASSERT_EQ(Start(), 0);
  Stop();
  Notify(HOSTDEVICE_KIND_CDROM, TRUE, "/dev/sr1", TRUE); // must not reach the freed table
  EXPECT_EQ(Published(), std::vector<std::string>{});
}

TEST_F(VmhsDevices, ACallbackThatFailsLogsItAndStillFreesItsList) {
  ASSERT_EQ(Start(), 0);
  // A table for a host node the tree cannot hold: every publish fails.
  HostDeviceInfoCallbacks *table = VmhsHostDev_AddCallbacks(ctx(), "/no/such/host/");
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  Notify(HOSTDEVICE_KIND_CDROM, TRUE, "/dev/sr1", TRUE);
  Notify(HOSTDEVICE_KIND_HARD_DISK, TRUE, "/dev/sdb", TRUE);
  Notify(HOSTDEVICE_KIND_CDROM, FALSE, "/dev/sr1", TRUE);
  EXPECT_NE(log.Text().find("VmhsHostDevOnCDROMAdd: "), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("VmhsHostDevOnDiskAdd: "), std::string::npos) << log.Text();
  // The test registered this second table itself, so it also takes it out before the fixture is
  // torn down.
  VmhsHostDev_RemoveCallbacks(table);
  // The instance's own table published both; the failing one changed nothing.
  EXPECT_EQ(Published(), std::vector<std::string>{"/dev/sdb /dev/sdb scsiDev disk"});
}

// ---- This machine

typedef Bool (*FindFn)(Bool skipDuplicates, HostDeviceInfo **list);

// Without a FakeNodes member the discovery looks at the real machine, so the expected list cannot
// be fixed and is worked out at run time.
class VmhsDevicesHere : public VmhsDevicesBase {};

TEST_F(VmhsDevicesHere, ThisHostsDevicesAreTheDiscoverysLists) {
  ASSERT_EQ(Start(), 0);
  struct Class {
    FindFn find;
    const char *cls; // nullptr: by the SCSI flag
    const char *subclass;
  };
  const Class classes[] = {
      {HostDeviceInfo_FindHostCDROMs, nullptr, "cdrom"},
      {HostDeviceInfo_FindHostFloppies, "floppy", nullptr},
      {HostDeviceInfo_FindHostSoundDevices, "audio", nullptr},
      {HostDeviceInfo_FindHostSerialPorts, "serial", nullptr},
      {HostDeviceInfo_FindHostParallelPorts, "parallel", nullptr},
      {HostDeviceInfo_FindHostHardDisks, nullptr, "disk"},
      {HostDeviceInfo_FindHostGenericSCSI, "scsiDev", "generic"},
  };
  std::vector<std::string> expected;
  for (const Class &c : classes) {
    HostDeviceInfo *list = nullptr;
    // A class that cannot be listed adds nothing to the expected devices, so the test also holds
    // on a machine without such hardware.
    if (!c.find(FALSE, &list)) {
      continue;
    }
    for (HostDeviceInfo *e = list; e != nullptr; e = HostDeviceInfo_GetNext(e)) {
      std::string cls = c.cls != nullptr ? c.cls : HostDeviceInfo_IsSCSI(e) ? "scsiDev" : "ideDev";
      // Follows the same rule as publishing: a device without a path is shown with its name in
      // both places.
      const char *path = HostDeviceInfo_GetPath(e) != nullptr ? HostDeviceInfo_GetPath(e)
                                                              : HostDeviceInfo_GetName(e);
      std::string d = std::string(HostDeviceInfo_GetName(e)) + " " + path + " " + cls;
      if (c.subclass != nullptr) {
        d += std::string(" ") + c.subclass;
      }
      expected.push_back(d);
    }
    // The strings in expected are copies, so the list can go before the comparison.
    HostDeviceInfo_FreeList(list);
  }
  EXPECT_EQ(Sorted(Published()), Sorted(expected));
}

} // namespace
