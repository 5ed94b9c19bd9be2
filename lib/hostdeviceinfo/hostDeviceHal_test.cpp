// The HAL back end over a scripted device source: classification into the
// kinds, the lists the Find calls get, notices reaching the callback tables,
// and every failure falling back to the probes.
#include "lib/hostdeviceinfo/hostDeviceHal.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceHalTestInt.h"
#include "lib/hostdeviceinfo/hostDeviceInfo.h"
#include "lib/hostdeviceinfo/hostDeviceNodeTestInt.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

using hostDeviceHalTest::ScriptedHal;

// Drives discovery through its public calls while ScriptedHal stands in for HAL and FakeNodes for
// the device nodes. Host scripts the devices, HostDeviceInfo_Init starts the back end and
// classifies them, and the Find calls then show which lists HAL serves and which are probed.
// Describe turns a list into strings and frees it, so it must be given a list the test owns. The
// scripted source and the fake nodes have to exist before Init, because the start reads them.
std::vector<std::string> Describe(HostDeviceInfo *list) {
  std::vector<std::string> out;
  for (HostDeviceInfo *i = list; i != nullptr; i = i->next) {
    out.push_back(std::string(i->name) + (i->isSCSI ? " scsi " : " ") +
                  (i->halUdi != nullptr ? i->halUdi : "-"));
  }
  HostDeviceInfo_FreeList(list);
  return out;
}

// Describe frees the list found. EXPECT is used since the ASSERT macros cannot return from a
// function that yields a value.
std::vector<std::string> Find(Bool (*find)(Bool, HostDeviceInfo **)) {
  HostDeviceInfo *list = nullptr;
  EXPECT_TRUE(find(FALSE, &list));
  return Describe(list);
}

const char *const kIde = "/org/hal/ide_1_0";
const char *const kScsi = "/org/hal/scsi_0";
const char *const kUsb = "/org/hal/usb_2";

// A host with one device of every kind, and a USB CD-ROM.
void Host(ScriptedHal &hal) {
  // Bus entries carry info.bus and the drives name them through info.parent, so a drive's bus is
  // found one step up.
  hal.Device(kIde, {{"info.bus", "ide"}});
  // Upper case here, and in sr0's drive type below, checks that values match whatever their case:
  // sr0 and sda must still come out as SCSI devices.
  hal.Device(kScsi, {{"info.bus", "SCSI"}});
  hal.Device(kUsb, {{"info.bus", "usb"}});
  hal.Device("/org/hal/storage_hdc", {{"storage.drive_type", "cdrom"},
                                      {"block.device", "/dev/hdc"},
                                      {"info.parent", kIde}});
  // A USB parent is neither IDE nor SCSI, so this drive is logged as unclassifiable and left out
  // of the CD-ROM list.
  hal.Device("/org/hal/storage_sr1", {{"storage.drive_type", "cdrom"},
                                      {"block.device", "/dev/sr1"},
                                      {"info.parent", kUsb}});
  hal.Device("/org/hal/storage_sr0", {{"storage.drive_type", "CDROM"},
                                      {"block.device", "/dev/sr0"},
                                      {"info.parent", kScsi}});
  hal.Device("/org/hal/storage_sda", {{"storage.drive_type", "disk"},
                                      {"block.device", "/dev/sda"},
                                      {"info.parent", kScsi}});
  // Has no parent, yet is expected in the floppy list, so a floppy needs no bus.
  hal.Device("/org/hal/storage_fd0",
             {{"storage.drive_type", "floppy"}, {"block.device", "/dev/fd0"}});
  // A drive type that none of the lists checked below is expected to contain.
  hal.Device("/org/hal/storage_tape",
             {{"storage.drive_type", "tape"}, {"block.device", "/dev/st0"}});
  hal.Device("/org/hal/serial_0", {{"serial.device", "/dev/ttyS0"}});
}

TEST(HostDeviceHal, ClassifiesEveryDeviceAndServesItsKinds) {
  // Capturing starts before Init because the classification messages are written during it.
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  hostDeviceNodeTest::FakeNodes nodes; // the probes find nothing
  ScriptedHal hal;
  Host(hal);
  HostDeviceInfo_Init(2);
  std::string logged = log.Text();
  EXPECT_NE(logged.find("Unable to classify bus of cdrom: /dev/sr1.\n"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("HAL05Init: HAL05 Initialized successfully.\n"), std::string::npos)
      << logged;
  EXPECT_TRUE(hal.attachedToMainLoop);

  // Scripted order is hdc, sr1, sr0; with sr1 dropped, hdc and sr0 remain in that order. The
  // identifier after each name shows the entry came from HAL, as a probed one has none.
  EXPECT_EQ(Find(HostDeviceInfo_FindHostCDROMs),
            (std::vector<std::string>{"/dev/hdc /org/hal/storage_hdc",
                                      "/dev/sr0 scsi /org/hal/storage_sr0"}));
  EXPECT_EQ(Find(HostDeviceInfo_FindHostHardDisks),
            (std::vector<std::string>{"/dev/sda scsi /org/hal/storage_sda"}));
  EXPECT_EQ(Find(HostDeviceInfo_FindHostFloppies),
            (std::vector<std::string>{"/dev/fd0 /org/hal/storage_fd0"}));
  // HAL 0.5 keeps serial ports for its notices; the Find call probes.
  EXPECT_EQ(Describe(HostDeviceInfo_CopyList(HostDeviceHalInt_List(HOSTDEVICE_KIND_SERIAL))),
            (std::vector<std::string>{"/dev/ttyS0 scsi /org/hal/serial_0"}));
  // Empty although the kept list holds /dev/ttyS0: this call probes, and the fake nodes offer no
  // such device.
  EXPECT_EQ(Find(HostDeviceInfo_FindHostSerialPorts), std::vector<std::string>{});
  EXPECT_EQ(Find(HostDeviceInfo_FindHostGenericSCSI), std::vector<std::string>{});
  // The attempted open shows that the probe really ran.
  EXPECT_NE(std::find(nodes.calls.begin(), nodes.calls.end(), "open /dev/ttyS0"),
            nodes.calls.end());

  // Running already: a second start asks HAL nothing.
  HostDeviceInfo_Init(1);
  // The single request is the one made by the first Init.
  EXPECT_EQ(hal.allDevicesCalls, 1);
}

// What the callbacks of one table received, as "slot name".
struct Received {
  std::vector<std::string> calls;
};
// Builds a callback for one slot. The lambda captures nothing, so it converts to a plain function
// pointer and finds its Received through the context. Each notice must carry exactly one entry,
// which the callback owns and frees. For hardDiskAdded and /dev/sdb it records "hardDiskAdded
// /dev/sdb".
#define HAL_TEST_SLOT(slot)                                                                        \
  [](void *context, HostDeviceInfo *list) {                                                        \
    static_cast<Received *>(context)->calls.push_back(std::string(#slot " ") + list->name);        \
    EXPECT_EQ(list->next, nullptr);                                                                \
    HostDeviceInfo_FreeList(list);                                                                 \
  }

TEST(HostDeviceHal, NoticesReachTheTablesOnce) {
  hostDeviceNodeTest::FakeNodes nodes;
  ScriptedHal hal;
  Host(hal);
  Received first;
  Received second;
  HostDeviceInfoCallbacks all = {
      HAL_TEST_SLOT(hardDiskAdded),
      HAL_TEST_SLOT(hardDiskRemoved),
      HAL_TEST_SLOT(cdromAdded),
      HAL_TEST_SLOT(cdromRemoved),
      HAL_TEST_SLOT(floppyAdded),
      HAL_TEST_SLOT(floppyRemoved),
      HAL_TEST_SLOT(genericSCSIAdded),
      HAL_TEST_SLOT(genericSCSIRemoved),
      HAL_TEST_SLOT(serialPortAdded),
      HAL_TEST_SLOT(serialPortRemoved),
      &first,
  };
  // The slots left null must be skipped, so this table hears of added disks but not of removals,
  // CD-ROMs or serial ports.
  HostDeviceInfoCallbacks disksOnly = {};
  disksOnly.hardDiskAdded = HAL_TEST_SLOT(hardDiskAdded);
  disksOnly.context = &second;
  // Registered before the start, so this table also receives the devices found by the first
  // classification.
  HostDeviceInfo_AddCallbacks(&all);
  HostDeviceInfo_Init(2);
  first.calls.clear(); // the start-up classification announced every device
  HostDeviceInfo_AddCallbacks(&disksOnly);

  // The two middle lists are the calls each table gets during this step alone; disks is the whole
  // hard disk list afterwards.
  struct Step {
    const char *name;
    std::function<void()> act;
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::vector<std::string> disks;
  };
  const std::vector<std::string> sda = {"/dev/sda scsi /org/hal/storage_sda"};
  // The steps share one back end and run in order, each starting from the lists the one before
  // left: the removal of sdb needs the step that added it.
  const Step steps[] = {
      {"a second notice for a listed device",
       [&] { hal.Added("/ORG/hal/storage_SDA"); },
       {},
       {},
       sda},
      {"removal of an unknown device", [&] { hal.Removed("/org/hal/storage_sdq"); }, {}, {}, sda},
      {"an added disk",
       [&] {
         // The device is scripted before its notice because the back end reads its properties
         // while handling the notice. The IDE parent is why the expected entry has no "scsi".
         hal.Device("/org/hal/storage_sdb", {{"storage.drive_type", "disk"},
                                             {"block.device", "/dev/sdb"},
                                             {"info.parent", kIde}});
         hal.Added("/org/hal/storage_sdb");
       },
       {"hardDiskAdded /dev/sdb"},
       {"hardDiskAdded /dev/sdb"},
       {"/dev/sda scsi /org/hal/storage_sda", "/dev/sdb /org/hal/storage_sdb"}},
      {"its removal",
       [&] { hal.Removed("/org/hal/storage_sdb"); },
       {"hardDiskRemoved /dev/sdb"},
       {},
       sda},
      {"a serial port",
       [&] {
         hal.Device("/org/hal/serial_1", {{"serial.device", "/dev/ttyUSB0"}});
         hal.Added("/org/hal/serial_1");
       },
       {"serialPortAdded /dev/ttyUSB0"},
       {},
       sda},
      // One identifier in two lists: only the CD-ROM list's entry goes.
      {"the first match only",
       [&] {
         // Replaces the properties of a CD-ROM already listed. The added notice then puts the same
         // identifier in the disk list as well, and the removal takes the CD-ROM entry, so
         // /dev/sr0 stays among the disks.
         hal.Device("/org/hal/storage_sr0", {{"storage.drive_type", "disk"},
                                             {"block.device", "/dev/sr0"},
                                             {"info.parent", kScsi}});
         hal.Added("/org/hal/storage_sr0");
         hal.Removed("/org/hal/storage_sr0");
       },
       {"hardDiskAdded /dev/sr0", "cdromRemoved /dev/sr0"},
       {"hardDiskAdded /dev/sr0"},
       {"/dev/sda scsi /org/hal/storage_sda", "/dev/sr0 scsi /org/hal/storage_sr0"}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    // Cleared before each step so that only its own notices are compared.
    first.calls.clear();
    second.calls.clear();
    s.act();
    EXPECT_EQ(first.calls, s.first);
    EXPECT_EQ(second.calls, s.second);
    EXPECT_EQ(Find(HostDeviceInfo_FindHostHardDisks), s.disks);
  }
  // Confirms the last step from the other side: sr0 has left the CD-ROM list and hdc remains.
  EXPECT_EQ(Find(HostDeviceInfo_FindHostCDROMs),
            (std::vector<std::string>{"/dev/hdc /org/hal/storage_hdc"}));
}

TEST(HostDeviceHal, FailuresAreLoggedAndLeaveDiscoveryOnTheProbes) {
  struct Case {
    const char *name;
    std::function<void(ScriptedHal &)> script;
    std::vector<std::string> logged;
  };
  // Lines are given in the order they must appear. Both cases end with the HAL 0.4 line because
  // that version is tried once 0.5 has failed.
  const Case cases[] = {
      {"no daemon",
       [](ScriptedHal &h) { h.noDaemon = true; },
       {"HAL05ClassifyAllDevices: Problem classifying devices. No devices detected.\n",
        "HAL05Init: HAL loaded succesfully, but not functioning, hald may not be running.\n",
        "HAL04LoadHALLibraries: Could not dlopen libhal.so.0.\n"}},
      {"no system bus",
       [](ScriptedHal &h) { h.busError = "no socket"; },
       {"HAL05Init: Error getting DBus connection: no socket.\n",
        "HAL04LoadHALLibraries: Could not dlopen libhal.so.0.\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::LogCapture log;
    ASSERT_TRUE(log.Start());
    hostDeviceNodeTest::FakeNodes nodes;
    // The one node the probes can find; its ioctl handler answers 0 to every request, so the probe
    // accepts it.
    nodes.Device("/dev/sr0", S_IFBLK, 11, 0).ioctl = [](unsigned long, void *) { return 0; };
    ScriptedHal hal;
    Host(hal);
    // Runs before Init, since the start is what reads these settings.
    c.script(hal);
    HostDeviceInfo_Init(2);
    std::string logged = log.Text();
    size_t at = 0;
    for (const std::string &line : c.logged) {
      // Each search begins where the previous line was found, which checks the order. After a miss
      // the position is npos, so the remaining lines of that case fail too.
      at = logged.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << logged;
    }
    // Host scripts sr0 with an identifier, so the "-" shows that this entry came from the probe
    // and not from HAL.
    EXPECT_EQ(Find(HostDeviceInfo_FindHostCDROMs), (std::vector<std::string>{"/dev/sr0 scsi -"}));
  }
}

TEST(HostDeviceHal, AFailingPropertyClassifiesNothing) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  hostDeviceNodeTest::FakeNodes nodes;
  // Leaves out the two GLib entries; the start must manage without them.
  ScriptedHal hal(false);
  Host(hal);
  // Every scripted drive has this property, so reading it fails for each of them.
  hal.failingKey = "block.device";
  HostDeviceInfo_Init(2);
  EXPECT_FALSE(hal.attachedToMainLoop); // no GLib binding: no notices
  std::string logged = log.Text();
  // One failure gives two messages, for the property and then for the device. Each search covers
  // the whole log, so their order is not checked.
  for (const char *line : {"HAL05DeviceAdded: Error getting 'block.device' property: the device "
                           "went away.\n",
                           "HAL05DeviceAdded: DBus Error getting device information: the device "
                           "went away\n"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << logged;
  }
  // The fake nodes are empty as well, so a probe could not fill these lists either.
  EXPECT_EQ(Find(HostDeviceInfo_FindHostCDROMs), std::vector<std::string>{});
  EXPECT_EQ(Find(HostDeviceInfo_FindHostFloppies), std::vector<std::string>{});
}

// Neither HAL version's libraries are on this host.
TEST(HostDeviceHal, WithoutTheLibrariesBothVersionsLogAndTheProbesServe) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  // Nothing is logged at this level, so the messages checked below come from the direct start
  // call.
  HostDeviceInfo_Init(0);
  EXPECT_EQ(log.Text(), "");
  // No ScriptedHal is alive here, so the back end has to load the real libraries, and the start
  // fails only where they are absent.
  EXPECT_FALSE(HostDeviceHal_Start(TRUE));
  std::string logged = log.Text();
  EXPECT_NE(logged.find("HAL05LoadHALLibraries: Could not dlopen libhal.so.1.\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("HAL04LoadHALLibraries: Could not dlopen libhal.so.0.\n"),
            std::string::npos)
      << logged;
  // With no version running, the kind is not served and its Find call is left to the probes.
  EXPECT_FALSE(HostDeviceHal_ServesKind(HOSTDEVICE_KIND_CDROM));
}

} // namespace
