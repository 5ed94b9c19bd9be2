// Device handles of VMs registered with real host services from configuration
// files the tests write: the refresh, counting and finding, additions,
// removals and connection requests through working copies, read back from the
// configuration file after the commit; the device path steps.
#include "apps/lib/quillon/quillonDevice.h"
#include "apps/lib/quillon/quillonBacking.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonDeviceInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/file.h"
#include "lib/misc/waitUntil.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/schemaDump.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

// Lets DeviceTestWait, a plain function without a fixture argument, reach the running test's loop.
// It borrows loop_: SetUp points it there and TearDown clears it, so the callback works only
// between the two.
VmdbTestPoll *deviceTestLoop;

// The library's wait while a database request waits: one turn of the test loop.
void DeviceTestWait(int32 *remainingMs) {
  // The turn is timed instead of being assumed to last the 10 passed to RunOnce, because events
  // can end a turn early or stretch it.
  int64 before = WaitUntil_NowMs();
  deviceTestLoop->RunOnce(10);
  // A remaining time of -1 stands for a wait without limit and stays as it is. Any other value
  // shrinks by the time used and stops at 0: 25 left after a turn of 10 gives 15, and 8 left gives
  // 0. Going below zero could produce -1 and turn an expired wait into an endless one.
  if (remainingMs != nullptr && *remainingMs != -1) {
    int64 took = WaitUntil_NowMs() - before;
    *remainingMs = took >= *remainingMs ? 0 : *remainingMs - (int32)took;
  }
}

// Shared start of the configurations that Open writes. It names no device, yet a VM opened from it
// has a floppy drive by default, which tests that count devices or add a floppy must allow for.
const char kHead[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\ndisplayName = \"Dev\"\n"
                     "guestOS = \"otherlinux\"\nmemsize = \"64\"\n";

// Fixture for VMs opened through real host services. Open and Commit start an asynchronous
// operation on the one job handle, and JobResult drives it to its end, so two operations must not
// overlap. Node and Refresh work on the open VM's database tree, while FileValue reads the
// configuration file, which is where a commit becomes visible.
class QuillonDeviceTest : public qtest::QuillonLibTest {
 protected:
  // Set in the constructor so that the flag already holds when the base class's SetUp runs.
  QuillonDeviceTest() { hostServices_ = true; }
  void SetUp() override {
    QuillonLibTest::SetUp();
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
    // Has to come before the wait function is installed below, since the callback dereferences the
    // pointer without a check.
    deviceTestLoop = &loop_;
    host = QuillonHost_GetCurrent();
    // A fatal failure in SetUp keeps the test body from running, so the tests use host without
    // checking it again.
    ASSERT_NE(host, nullptr);
    // The parameter takes the function's address as an integer, hence the cast. It is set on the
    // host's own context, the one the tests also write through directly.
    ASSERT_EQ(Vmdb_SetCtxParam(host->ctx, VMDB_P_WAIT_FN, (UPtr)DeviceTestWait), 0);
    config_ = dir_.Path("a.rux");
  }
  void TearDown() override {
    Quillon_ReleaseHandle(job_);
    QuillonLibTest::TearDown();
    // Cleared after the base class's teardown, because a database wait during that teardown would
    // still go through DeviceTestWait and needs the loop.
    deviceTestLoop = nullptr;
  }
  bool Complete() { return CompleteJob(job_); }
  // Finishes the pending operation and returns the job's error code, or -1 with *h untouched when
  // the job does not complete. A caller that passes h owns the reference it receives.
  QuillonErrorCode JobResult(QuillonHandle *h) {
    if (!Complete()) {
      return -1;
    }
    QuillonHandle out = 0;
    // The variable arguments are pairs of a property id and an out pointer, closed by a 0 in the
    // place of an id. Leaving out that 0 would let the call read past its arguments.
    EXPECT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &out, 0), QUILLON_OK);
    if (h != nullptr) {
      *h = out;
    } else {
      // The property hands out a reference, so it has to be dropped here when the caller does not
      // want it, as in Commit.
      Quillon_ReleaseHandle(out);
    }
    return QuillonJob_GetError(job_);
  }
  // The VM registered from a configuration of kHead + body.
  QuillonHandle Open(const std::string &body) {
    // Each call rewrites the same file, so a loop over cases starts every VM from its own
    // configuration and FileValue reads the one opened last.
    qtest::WriteFile(config_, kHead + body);
    QuillonVM_Open(host_, nullptr, config_.c_str(), 0, nullptr, job_);
    // Stays 0 when the job does not complete, which is why the tests check the result against 0
    // before using it.
    QuillonHandle vm = 0;
    EXPECT_EQ(JobResult(&vm), QUILLON_OK);
    return vm;
  }
  // Commits the working copy and waits for the outcome. The copy's handle still belongs to the
  // caller afterwards and needs its own release.
  QuillonErrorCode Commit(QuillonHandle copy) {
    QuillonHandle_CommitEdit(copy, 0, job_);
    return JobResult(nullptr);
  }
  int32 Count(QuillonHandle vm, int32 adapter, int32 ctlr, int32 kind) {
    // Starts at a value that cannot be a count, so a call that fails without writing does not pass
    // for an empty list.
    int32 n = -1;
    EXPECT_EQ(QuillonVM_GetNumDevices(vm, adapter, ctlr, kind, &n), QUILLON_OK);
    return n;
  }
  // The unique ids of every device, in list order.
  std::vector<int32> Ids(QuillonHandle vm) {
    std::vector<int32> out;
    // With QUILLON_ADAPTER_ANY the controller argument does not narrow the list: a device on IDE
    // controller 1 is found although 0 is passed here.
    for (int32 i = 0; i < Count(vm, QUILLON_ADAPTER_ANY, 0, QUILLON_DEVICE_ANY_KIND); i++) {
      QuillonHandle d = 0;
      EXPECT_EQ(QuillonVM_GetDevice(vm, QUILLON_ADAPTER_ANY, 0, QUILLON_DEVICE_ANY_KIND, i, &d),
                QUILLON_OK);
      out.push_back(UniqueId(d));
      Quillon_ReleaseHandle(d);
    }
    return out;
  }
  int32 UniqueId(QuillonHandle d) {
    int32 id = -1;
    EXPECT_EQ(QuillonHandle_GetProperties(d, QUILLON_PROP_DEVICE_UNIQUE_ID, &id, 0), QUILLON_OK);
    return id;
  }
  std::string Node(QuillonHandle vm) {
    char *path = nullptr;
    // The path is a heap string that the caller frees; outputs that are not wanted are passed as
    // null. Callers append relative paths to the result directly, so they rely on it ending in a
    // slash.
    EXPECT_EQ(QuillonHandle_GetVmdb(vm, nullptr, &path, nullptr), QUILLON_OK);
    std::string out = path != nullptr ? path : "";
    free(path);
    return out;
  }
  // Goes below the public interface to the VM's private state to make it read its devices again.
  // Tests need it after writing to the VM's nodes by hand; -1 means the handle is not a VM's.
  QuillonErrorCode Refresh(QuillonHandle vm) {
    void *data = nullptr;
    if (QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &data) == nullptr) {
      return -1;
    }
    return QuillonVM_RefreshDevices(static_cast<QuillonVMState *>(data));
  }
  // A value of the configuration file, "(none)" without it.
  std::string FileValue(const char *name) {
    Dictionary *dict = Dictionary_Create();
    // Remains the answer when the load fails, so an unreadable file is told apart from a file
    // without the entry.
    std::string out = "(no file)";
    if (Dictionary_Load(dict, config_.c_str(), DICT_LEVEL_SET)) {
      // The name is passed as an argument to "%s" so that its own characters are not taken for a
      // format.
      char *v = Dictionary_GetStringFmt(dict, nullptr, "%s", name);
      out = v != nullptr ? v : "(none)";
      free(v);
    }
    Dictionary_Free(dict);
    return out;
  }
  QuillonHandle job_ = 0;
  // Not the same as host_, the handle given to QuillonVM_Open: this is the structure behind the
  // current host, used for its database context and not released here.
  QuillonHost *host = nullptr;
  std::string config_;
};

TEST_F(QuillonDeviceTest, ARefreshMakesOneHandlePerPresentDevice) {
  // The expected ids are a base for the kind plus the unit. SCSI unit 3 gives 2003; IDE allows two
  // slots per controller, so controller 1 slot 0 gives 3000 + 2 * 1 + 0 = 3002.
  QuillonHandle vm = Open("ide0:0.present = \"TRUE\"\nide0:0.fileName = \"d.qdsk\"\n"
                          "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
                          "floppy0.present = \"TRUE\"\nfloppy1.present = \"TRUE\"\n"
                          "ethernet0.present = \"TRUE\"\nserial0.present = \"TRUE\"\n"
                          "serial1.present = \"FALSE\"\n"
                          "scsi0.present = \"TRUE\"\nscsi0:3.present = \"TRUE\"\n"
                          "scsi0:3.fileName = \"s.qdsk\"\n");
  ASSERT_NE(vm, 0);
  // No handle for the CPU, memory, clock, video or mouse, nor for the absent
  // serial port; list order is the order of the elements.
  EXPECT_EQ(Ids(vm), (std::vector<int32>{8000, 8001, 3000, 3002, 4000, 1000, 2003, 9000}));
  // The base kind also matches the kinds derived from it: the five on no bus are two floppies, the
  // network adapter, the SCSI controller and the serial port. With two IDE devices and one SCSI
  // disk they make up the eight.
  struct Case {
    const char *name;
    int32 adapter, ctlr, kind, count;
  } cases[] = {
      {"every device", QUILLON_ADAPTER_ANY, 0, QUILLON_DEVICE_ANY_KIND, 8},
      {"IDE devices of controller 1", QUILLON_ADAPTER_IDE, 1, QUILLON_DEVICE_ANY_KIND, 1},
      {"IDE disks of controller 0", QUILLON_ADAPTER_IDE, 0, QUILLON_HANDLETYPE_DISK, 1},
      {"SCSI disks", QUILLON_ADAPTER_SCSI, 0, QUILLON_HANDLETYPE_DISK, 1},
      {"floppies", QUILLON_ADAPTER_NONE, 0, QUILLON_HANDLETYPE_FLOPPY, 2},
      {"devices of the base kind on no bus", QUILLON_ADAPTER_NONE, 0, QUILLON_HANDLETYPE_VM_DEVICE,
       5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Count(vm, c.adapter, c.ctlr, c.kind), c.count);
  }
  int32 n = 0;
  // Asking for one kind across all buses is refused as a bad argument, even though the VM does
  // have a CD-ROM drive.
  EXPECT_EQ(QuillonVM_GetNumDevices(vm, QUILLON_ADAPTER_ANY, 0, QUILLON_HANDLETYPE_CDROM, &n),
            QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonVM_GetNumDevices(vm, QUILLON_ADAPTER_IDE, -1, QUILLON_DEVICE_ANY_KIND, &n),
            QUILLON_INVALID_ARG);
  QuillonHandle d = 0;
  // One disk matches, so index 1 is past the end of a filtered list, which has an error of its
  // own.
  EXPECT_EQ(QuillonVM_GetDevice(vm, QUILLON_ADAPTER_IDE, 0, QUILLON_HANDLETYPE_DISK, 1, &d),
            QUILLON_DEVICE_NOT_FOUND);
  // Past the end of the whole list the answer differs: index 8 of 8 devices is a bad argument, not
  // a device that was not found.
  EXPECT_EQ(QuillonVM_GetDevice(vm, QUILLON_ADAPTER_ANY, 0, QUILLON_DEVICE_ANY_KIND, 8, &d),
            QUILLON_INVALID_ARG);
  ASSERT_EQ(QuillonVM_GetDevice(vm, QUILLON_ADAPTER_IDE, 1, QUILLON_HANDLETYPE_CDROM, 0, &d),
            QUILLON_OK);
  // The drive's kind follows from the deviceType entry of ide1:0; the same bus also carries the
  // disk of ide0:0.
  EXPECT_EQ(QuillonHandle_GetType(d), QUILLON_HANDLETYPE_CDROM);
  int32 adapter = -1;
  EXPECT_EQ(QuillonHandle_GetProperties(d, QUILLON_PROP_DEVICE_ADAPTER_TYPE, &adapter, 0),
            QUILLON_OK);
  EXPECT_EQ(adapter, QUILLON_ADAPTER_IDE);
  // No "rux/remDev/#" element carries its key: not connected.
  Bool connected = TRUE;
  EXPECT_EQ(QuillonHandle_GetProperties(d, QUILLON_PROP_DEVICE_CONNECTED, &connected, 0),
            QUILLON_OK);
  EXPECT_FALSE(connected);
  Quillon_ReleaseHandle(d);

  // An element that says its device is absent and that no handle stands for
  // is passed over; one whose device went absent loses its handle.
  std::string node = Node(vm);
  ASSERT_EQ(Vmdb_Set(host->ctx, (node + "rux/cfgState/val/dev/#_parallel2/class/").c_str(),
                     "parallel"),
            0);
  ASSERT_EQ(Vmdb_SetBool(host->ctx, (node + "rux/cfgState/val/dev/#_parallel2/present/").c_str(),
                         FALSE),
            0);
  ASSERT_EQ(Vmdb_SetBool(host->ctx, (node + "rux/cfgState/val/dev/#_floppy0/present/").c_str(),
                         FALSE),
            0);
  // The writes above went straight to the tree, so the device list has to be read again before it
  // can show them.
  EXPECT_EQ(Refresh(vm), QUILLON_OK);
  // Just 8000 is gone. Ids come from the unit and not from the place in the list, so the second
  // floppy is still 8001 although it is now first.
  EXPECT_EQ(Ids(vm), (std::vector<int32>{8001, 3000, 3002, 4000, 1000, 2003, 9000}));
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonDeviceTest, AnAddedDiskIsCommandInputUntilTheCommit) {
  QuillonHandle vm = Open("ide0:0.present = \"TRUE\"\nide0:0.fileName = \"d.qdsk\"\n");
  ASSERT_NE(vm, 0);
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
  QuillonHandle settings = 0;
  // No slot is given, so the addition has to choose one. Controller 1 is empty, which makes it
  // slot 0 and the id 3000 + 2 * 1 + 0 = 3002.
  ASSERT_EQ(QuillonPropertyList_CreateWithProperties(&settings, QUILLON_PROP_DEVICE_CONTROLLER, 1,
                                                     QUILLON_PROP_DEVICE_ADAPTER_TYPE,
                                                     QUILLON_ADAPTER_IDE, 0),
            QUILLON_OK);
  QuillonHandle disk = 0;
  // Both backing arguments are 0: a disk can be added without naming its backing.
  ASSERT_EQ(QuillonVM_AddDevice(copy, QUILLON_HANDLETYPE_DISK, settings, 0, 0, &disk), QUILLON_OK);
  EXPECT_EQ(UniqueId(disk), 3002);
  int32 slot = -1;
  ASSERT_EQ(QuillonPropertyList_GetProperties(settings, QUILLON_PROP_DEVICE_SLOT, &slot, 0),
            QUILLON_OK);
  EXPECT_EQ(slot, 0); // the slot chosen, written back
  // The element lives in the copy's command input only.
  VmdbCtx *ctx = nullptr;
  char *command = nullptr;
  ASSERT_EQ(QuillonHandle_GetVmdb(copy, &ctx, nullptr, &command), QUILLON_OK);
  // The element's name is "#_", the class name and a suffix of controller and slot, the form
  // QuillonDevice_NewNodePath builds from "ideDev" and "1:0".
  std::string in = std::string(command) + "in/val/dev/#_ideDev1:0/";
  free(command);
  std::string cls = in + "class/ideDev/";
  // The database reads booleans back as "1" and "0", while the configuration file holds "TRUE" and
  // "FALSE".
  EXPECT_EQ(VmdbTestRead(ctx, (in + "present/").c_str()), "1");
  EXPECT_EQ(VmdbTestRead(ctx, (in + "class/").c_str()), "ideDev");
  EXPECT_EQ(VmdbTestRead(ctx, (in + "slotNum/").c_str()), "0");
  EXPECT_EQ(VmdbTestRead(ctx, (cls + "ix/").c_str()), "0");
  EXPECT_EQ(VmdbTestRead(ctx, (cls + "ctlrIx/").c_str()), "1");
  EXPECT_EQ(VmdbTestRead(ctx, (cls + "subclass/").c_str()), "disk");
  // Until the commit neither the file nor the edited VM knows the disk; the working copy's own
  // list already counts it.
  EXPECT_EQ(FileValue("ide1:0.present"), "(none)");
  EXPECT_EQ(Count(copy, QUILLON_ADAPTER_IDE, 1, QUILLON_HANDLETYPE_DISK), 1);
  EXPECT_EQ(Count(vm, QUILLON_ADAPTER_IDE, 1, QUILLON_HANDLETYPE_DISK), 0);

  ASSERT_EQ(Commit(copy), QUILLON_OK);
  EXPECT_EQ(FileValue("ide1:0.present"), "TRUE");
  // The commit merges the command's input into the file, so the entries of devices the edit did
  // not touch must survive.
  EXPECT_EQ(FileValue("ide0:0.fileName"), "d.qdsk");
  // The edited VM read its devices anew: the same id.
  QuillonHandle again = 0;
  // This is a reference from the edited VM's own list, separate from disk, which came from the
  // working copy; both need a release.
  ASSERT_EQ(QuillonVM_GetDevice(vm, QUILLON_ADAPTER_IDE, 1, QUILLON_HANDLETYPE_DISK, 0, &again),
            QUILLON_OK);
  EXPECT_EQ(UniqueId(again), 3002);
  Quillon_ReleaseHandle(again);
  Quillon_ReleaseHandle(disk);
  Quillon_ReleaseHandle(settings);
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonDeviceTest, WhatAnAdditionChoosesAndRefuses) {
  std::string scsiFull = "scsi0.present = \"TRUE\"\n";
  // Takes units 0 to 6 so that the next number in line is 7, which SCSI by convention leaves to
  // the controller itself. The automatic choice must therefore land on 8, giving the id 2000 + 8 =
  // 2008.
  for (int i = 0; i <= 6; i++) {
    scsiFull += "scsi0:" + std::to_string(i) + ".present = \"TRUE\"\nscsi0:" + std::to_string(i) +
                ".fileName = \"s" + std::to_string(i) + ".qdsk\"\n";
  }
  // Each row opens its own VM and tries one addition in a working copy. Rows that expect an error
  // leave element null and the last two numbers at 0, since those are read just for successful
  // additions.
  struct Case {
    const char *name;
    std::string config;
    int32 kind;
    // Property ids and values copied into the settings. A slot of -1 asks the addition to choose,
    // the same as giving no slot.
    std::vector<std::pair<int32, int32>> ints;
    const char *addressType; // 2002 when given
    // QUILLON_DEVICE_LIMIT answers both a kind with no unit left and a slot that is already taken;
    // a controller the VM does not have is QUILLON_DEVICE_BAD_BUS instead.
    QuillonErrorCode error;
    const char *element;  // below the command's "in/val/dev/"
    // Off a bus the slot written back is not the unit: the second floppy has unit 1 in its element
    // name and in its id 8001, but slot 0.
    int32 uniqueId, slot; // slots of devices read from a file are -1 until set
  } cases[] = {
      {"a floppy while ix 0 is taken",
       "floppy0.present = \"TRUE\"\n",
       QUILLON_HANDLETYPE_FLOPPY,
       {},
       nullptr,
       QUILLON_OK,
       "#_floppy1/",
       8001,
       0},
      {"a third floppy",
       "floppy0.present = \"TRUE\"\nfloppy1.present = \"TRUE\"\n",
       QUILLON_HANDLETYPE_FLOPPY,
       {},
       nullptr,
       QUILLON_DEVICE_LIMIT,
       nullptr,
       0,
       0},
      {"a SCSI disk past slots 0-6 skips 7",
       scsiFull,
       QUILLON_HANDLETYPE_DISK,
       {{QUILLON_PROP_DEVICE_ADAPTER_TYPE, QUILLON_ADAPTER_SCSI},
        {QUILLON_PROP_DEVICE_CONTROLLER, 0},
        {QUILLON_PROP_DEVICE_SLOT, -1}},
       nullptr,
       QUILLON_OK,
       "#_scsiDev0:8/",
       2008,
       8},
      {"a SCSI disk on a taken slot",
       scsiFull,
       QUILLON_HANDLETYPE_DISK,
       {{QUILLON_PROP_DEVICE_ADAPTER_TYPE, QUILLON_ADAPTER_SCSI},
        {QUILLON_PROP_DEVICE_CONTROLLER, 0},
        {QUILLON_PROP_DEVICE_SLOT, 3}},
       nullptr,
       QUILLON_DEVICE_LIMIT,
       nullptr,
       0,
       0},
      {"a SCSI disk on a missing controller",
       "",
       QUILLON_HANDLETYPE_DISK,
       {{QUILLON_PROP_DEVICE_ADAPTER_TYPE, QUILLON_ADAPTER_SCSI},
        {QUILLON_PROP_DEVICE_CONTROLLER, 1}},
       nullptr,
       QUILLON_DEVICE_BAD_BUS,
       nullptr,
       0,
       0},
      {"a disk without an adapter type",
       "",
       QUILLON_HANDLETYPE_DISK,
       {},
       nullptr,
       QUILLON_MISSING_REQUIRED_PROPERTY,
       nullptr,
       0,
       0},
      {"an IDE slot out of range",
       "",
       QUILLON_HANDLETYPE_CDROM,
       {{QUILLON_PROP_DEVICE_ADAPTER_TYPE, QUILLON_ADAPTER_IDE}, {QUILLON_PROP_DEVICE_SLOT, 2}},
       nullptr,
       QUILLON_INVALID_ARG,
       nullptr,
       0,
       0},
      {"a static address without an address",
       "",
       QUILLON_HANDLETYPE_NIC,
       {},
       "STATIC",
       QUILLON_MISSING_REQUIRED_PROPERTY,
       nullptr,
       0,
       0},
      {"a network adapter",
       "ethernet0.present = \"TRUE\"\n",
       QUILLON_HANDLETYPE_NIC,
       {},
       "generated",
       QUILLON_OK,
       "#_nic1/",
       4001,
       0},
      {"a pass-through device on IDE",
       "",
       QUILLON_HANDLETYPE_SCSI_GENERIC,
       {{QUILLON_PROP_DEVICE_ADAPTER_TYPE, QUILLON_ADAPTER_IDE}},
       nullptr,
       QUILLON_INVALID_PROPERTY_VALUE,
       nullptr,
       0,
       0},
      {"the abstract sound kind",
       "",
       QUILLON_HANDLETYPE_SOUND,
       {},
       nullptr,
       QUILLON_DEVICE_NOT_ADDABLE,
       nullptr,
       0,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonHandle vm = Open(c.config);
    ASSERT_NE(vm, 0);
    QuillonHandle copy = 0;
    ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
    QuillonHandle settings = 0;
    // Created even for rows without settings, because the chosen slot is read back from this list
    // after the addition.
    ASSERT_EQ(QuillonPropertyList_Create(&settings), QUILLON_OK);
    for (const auto &kv : c.ints) {
      ASSERT_EQ(QuillonPropertyList_SetProperties(settings, kv.first, kv.second, 0), QUILLON_OK);
    }
    // Set only for rows that name a type, so that the other rows test a list in which the property
    // is absent.
    if (c.addressType != nullptr) {
      ASSERT_EQ(QuillonPropertyList_SetProperties(settings, 2002, c.addressType, 0), QUILLON_OK);
    }
    // Counts are compared by difference, since the configuration brings devices of its own, the
    // default floppy drive among them.
    int32 before = Count(copy, QUILLON_ADAPTER_ANY, 0, QUILLON_DEVICE_ANY_KIND);
    QuillonHandle d = 0;
    EXPECT_EQ(QuillonVM_AddDevice(copy, c.kind, settings, 0, 0, &d), c.error);
    if (c.error == QUILLON_OK) {
      EXPECT_EQ(UniqueId(d), c.uniqueId);
      // Starts at -2 because -1 is a meaningful slot value; a list that was not written back would
      // otherwise be hard to tell from an unset slot.
      int32 slot = -2;
      EXPECT_EQ(QuillonPropertyList_GetProperties(settings, QUILLON_PROP_DEVICE_SLOT, &slot, 0),
                QUILLON_OK);
      EXPECT_EQ(slot, c.slot);
      VmdbCtx *ctx = nullptr;
      char *command = nullptr;
      ASSERT_EQ(QuillonHandle_GetVmdb(copy, &ctx, nullptr, &command), QUILLON_OK);
      EXPECT_EQ(VmdbTestRead(
                    ctx, (std::string(command) + "in/val/dev/" + c.element + "present/").c_str()),
                "1");
      free(command);
      EXPECT_EQ(Count(copy, QUILLON_ADAPTER_ANY, 0, QUILLON_DEVICE_ANY_KIND), before + 1);
    } else {
      // A refused addition must leave both the output handle and the copy's device list as they
      // were.
      EXPECT_EQ(d, 0);
      EXPECT_EQ(Count(copy, QUILLON_ADAPTER_ANY, 0, QUILLON_DEVICE_ANY_KIND), before);
    }
    // Only a working copy takes devices.
    QuillonHandle none = 0;
    EXPECT_EQ(QuillonVM_AddDevice(vm, QUILLON_HANDLETYPE_FLOPPY, 0, 0, 0, &none),
              QUILLON_HANDLE_NOT_EDITING);
    // After a refused addition d is still 0 and is passed to the release all the same.
    Quillon_ReleaseHandle(d);
    Quillon_ReleaseHandle(settings);
    // Ends the edit without writing anything to the file. The copy's handle outlives the edit and
    // is released separately.
    EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
    Quillon_ReleaseHandle(copy);
    Quillon_ReleaseHandle(vm);
  }
}

TEST_F(QuillonDeviceTest, RemovingAndConnectingInAWorkingCopy) {
  // A disk of several files.
  std::string diskPath = dir_.Path("d.qdsk");
  // The braces zero the parameters that are not set below.
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_IDE;
  p.createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
  // The parameter wants a writable pointer, so it points into the string itself; diskPath must
  // stay alive and unchanged while p is in use.
  p.fileName = &diskPath[0];
  p.capacity = 2048;
  p.grainSize = 128;
  char **files = nullptr;
  // The names come from the creation parameters and not from the device code, so the check after
  // the removal has an independent list of what must be gone.
  ASSERT_EQ(DiskLib_ListCreateFiles(&p, &files), 0u);
  ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  std::vector<std::string> made;
  // The list ends with a null pointer. Its strings and the array are separate allocations, so both
  // are freed here.
  for (char **f = files; *f != nullptr; f++) {
    made.push_back(*f);
    free(*f);
  }
  free(files);
  // With a single file the test could not show that a removal deletes the disk's other files along
  // with the one the configuration names.
  ASSERT_GE(made.size(), 2u);
  // The relative file name is resolved beside the configuration, which lies in the same directory
  // as the disk made above.
  QuillonHandle vm = Open("ide0:0.present = \"TRUE\"\nide0:0.fileName = \"d.qdsk\"\n"
                          "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
                          "ethernet0.present = \"TRUE\"\n");
  ASSERT_NE(vm, 0);
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
  // The first match in the working copy, as a reference the caller releases. Handles have to come
  // from the copy's list for the removals and connections below to accept them.
  auto device = [&](int32 adapter, int32 ctlr, int32 kind) {
    QuillonHandle d = 0;
    EXPECT_EQ(QuillonVM_GetDevice(copy, adapter, ctlr, kind, 0, &d), QUILLON_OK);
    return d;
  };
  VmdbCtx *ctx = nullptr;
  char *commandText = nullptr;
  ASSERT_EQ(QuillonHandle_GetVmdb(copy, &ctx, nullptr, &commandText), QUILLON_OK);
  std::string command = commandText;
  free(commandText);

  // A network adapter has no files to delete: refused, and kept.
  QuillonHandle nic = device(QUILLON_ADAPTER_NONE, 0, QUILLON_HANDLETYPE_NIC);
  EXPECT_EQ(QuillonVM_RemoveDevice(copy, nic, TRUE), QUILLON_INVALID_ARG);
  // (the configuration's default floppy drive is the fourth)
  EXPECT_EQ(Count(copy, QUILLON_ADAPTER_ANY, 0, QUILLON_DEVICE_ANY_KIND), 4);
  EXPECT_EQ(QuillonVM_RemoveDevice(vm, nic, FALSE), QUILLON_HANDLE_NOT_EDITING);
  Quillon_ReleaseHandle(nic);

  // A disk goes with every file of it, and its element is marked absent.
  QuillonHandle disk = device(QUILLON_ADAPTER_IDE, 0, QUILLON_HANDLETYPE_DISK);
  // The files are looked for before any commit: they are deleted during the removal itself, ahead
  // of the change to the configuration.
  EXPECT_EQ(QuillonVM_RemoveDevice(copy, disk, TRUE), QUILLON_OK);
  for (const std::string &f : made) {
    EXPECT_FALSE(File_Exists(f.c_str())) << f;
  }
  EXPECT_EQ(Count(copy, QUILLON_ADAPTER_ANY, 0, QUILLON_DEVICE_ANY_KIND), 3);
  EXPECT_EQ(VmdbTestRead(ctx, (command + "in/val/dev/#_ideDev0:0/present/").c_str()), "0");
  EXPECT_EQ(QuillonVM_RemoveDevice(copy, disk, FALSE), QUILLON_INVALID_ARG); // closed
  Quillon_ReleaseHandle(disk);
  // The edited VM's own device is not in the copy's list.
  QuillonHandle original = 0;
  // The edited VM goes on listing the disk until the commit, although its files are already
  // deleted.
  ASSERT_EQ(QuillonVM_GetDevice(vm, QUILLON_ADAPTER_IDE, 0, QUILLON_HANDLETYPE_DISK, 0, &original),
            QUILLON_OK);
  EXPECT_EQ(QuillonVM_RemoveDevice(copy, original, FALSE), QUILLON_DEVICE_NOT_FOUND);
  Quillon_ReleaseHandle(original);

  // A connection request carries the device's key.
  QuillonHandle cdrom = device(QUILLON_ADAPTER_IDE, 1, QUILLON_HANDLETYPE_CDROM);
  char *key = nullptr;
  ASSERT_EQ(QuillonHandle_GetProperties(cdrom, QUILLON_PROP_DEVICE_KEY, &key, 0), QUILLON_OK);
  ASSERT_NE(key, nullptr);
  EXPECT_STRNE(key, "");
  EXPECT_EQ(QuillonVM_ConnectDevice(copy, cdrom, TRUE), QUILLON_OK);
  char first[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  // The calls below take paths relative to the context's current path, and the device operations
  // move that path on the copy's context, so it is set again here.
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx, command.c_str()), 0);
  // The request is an array element whose index the test does not know, so the first element below
  // "in/remDev/" is asked for.
  ASSERT_EQ(Vmdb_GetNextSibling(ctx, "in/remDev/#", first), VMDB_S_OK);
  ASSERT_EQ(Vmdb_GetAbsPath(ctx, first, abs), 0);
  EXPECT_EQ(VmdbTestRead(ctx, (std::string(abs) + "key/").c_str()), key);
  EXPECT_EQ(VmdbTestRead(ctx, (std::string(abs) + "connected/").c_str()), "1");
  free(key);
  Quillon_ReleaseHandle(cdrom);

  // A device added in this copy has no key yet.
  QuillonHandle floppy = 0;
  // The default drive holds unit 0, so this one becomes unit 1 and shows up as floppy1 in the file
  // after the commit. Passing 0 for the settings is allowed for a kind that requires none.
  ASSERT_EQ(QuillonVM_AddDevice(copy, QUILLON_HANDLETYPE_FLOPPY, 0, 0, 0, &floppy), QUILLON_OK);
  EXPECT_EQ(QuillonVM_ConnectDevice(copy, floppy, TRUE), QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(floppy);

  ASSERT_EQ(Commit(copy), QUILLON_OK);
  // A removed device keeps its entry in the file with the value "FALSE"; the line is not dropped.
  EXPECT_EQ(FileValue("ide0:0.present"), "FALSE");
  EXPECT_EQ(FileValue("floppy1.present"), "TRUE");
  EXPECT_EQ(Count(vm, QUILLON_ADAPTER_IDE, 0, QUILLON_DEVICE_ANY_KIND), 0);
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonDeviceTest, NetworkAdaptersOnALANSegment) {
  QuillonHandle vm = Open("ethernet0.present = \"TRUE\"\nethernet1.present = \"TRUE\"\n");
  ASSERT_NE(vm, 0);
  // Stored in lower case and searched for in upper case below, so the match depends on comparing
  // without case.
  const char kSegment[] = "52 9d 4c 3a 8e 0f 11 d2-a4 5b 00 c0 4f 8e 7a 21";
  std::string nic1 = Node(vm) + "rux/cfgState/val/dev/#_nic1/class/nic/";
  // The second adapter is the one put on the segment, so the expected index 1 differs from both
  // the starting -1 and a plain 0. The host interface word names the node under which the id is
  // stored.
  ASSERT_EQ(Vmdb_Set(host->ctx, (nic1 + "hostif/").c_str(), "pvn"), 0);
  ASSERT_EQ(Vmdb_Set(host->ctx, (nic1 + "hostif/pvn/pvnID/").c_str(), kSegment), 0);
  Bool found = FALSE;
  int32 index = -1;
  // No refresh happens between the writes and this call, so the search must work from what the
  // tree holds now.
  ASSERT_EQ(QuillonVM_FindNICOnLANSegment(vm, "52 9D 4C 3A 8E 0F 11 D2-A4 5B 00 C0 4F 8E 7A 21",
                                          &found, &index),
            QUILLON_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(index, 1);
  // No match is a normal result, QUILLON_OK with found FALSE. The index means nothing then and is
  // not checked.
  ASSERT_EQ(QuillonVM_FindNICOnLANSegment(vm, "another", &found, &index), QUILLON_OK);
  EXPECT_FALSE(found);

  EXPECT_EQ(QuillonVM_DetachNICsFromLANSegments(vm), QUILLON_HANDLE_NOT_EDITING);
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
  ASSERT_EQ(QuillonVM_DetachNICsFromLANSegments(copy), QUILLON_OK);
  VmdbCtx *ctx = nullptr;
  char *command = nullptr;
  ASSERT_EQ(QuillonHandle_GetVmdb(copy, &ctx, nullptr, &command), QUILLON_OK);
  std::string in = std::string(command) + "in/val/dev/";
  free(command);
  EXPECT_EQ(VmdbTestRead(ctx, (in + "#_nic1/class/nic/hostif/").c_str()), "bridged");
  // The first adapter is on no segment, so the command must hold no host interface for it; an
  // entry would change that adapter at the commit.
  EXPECT_NE(Vmdb_IsUnset(ctx, (in + "#_nic0/class/nic/hostif/").c_str()), 0);
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(vm);
}

// --- Backings ---------------------------------------------------------------------

class QuillonBackingTest : public QuillonDeviceTest {
 protected:
  // The kind of backing is the type of its handle. The getter hands out a reference, which is
  // released once the type has been read.
  int32 BackingType(QuillonHandle d) {
    QuillonHandle b = 0;
    EXPECT_EQ(QuillonVMDevice_GetBacking(d, &b), QUILLON_OK);
    int32 type = QuillonHandle_GetType(b);
    Quillon_ReleaseHandle(b);
    return type;
  }
  // The first matching device, as a reference the caller releases.
  QuillonHandle First(QuillonHandle vm, int32 adapter, int32 ctlr, int32 kind) {
    QuillonHandle d = 0;
    EXPECT_EQ(QuillonVM_GetDevice(vm, adapter, ctlr, kind, 0, &d), QUILLON_OK);
    return d;
  }
  // Writes into the VM's own tree and not into a command, so devices show the change after a
  // Refresh. It returns void because ASSERT_EQ requires that, and a failure leaves just this
  // helper while the test goes on.
  void SetNode(QuillonHandle vm, const std::string &rel, const char *value) {
    ASSERT_EQ(Vmdb_Set(host->ctx, (Node(vm) + "rux/cfgState/val/dev/" + rel).c_str(), value), 0)
        << rel;
  }
};

TEST_F(QuillonBackingTest, TheBackingFollowsWhatTheNodeImplies) {
  QuillonHandle vm = Open("ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
                          "ide1:0.fileName = \"/dev/cdrom\"\nethernet0.present = \"TRUE\"\n");
  ASSERT_NE(vm, 0);
  QuillonHandle nic = First(vm, QUILLON_ADAPTER_NONE, 0, QUILLON_HANDLETYPE_NIC);
  // An adapter with no network name of its own gets the legacy switch backing.
  EXPECT_EQ(BackingType(nic), QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING);
  SetNode(vm, "#_nic0/class/nic/networkName/", "lab");
  SetNode(vm, "#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/", "device");
  SetNode(vm, "#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/device/clientDevice/", "1");
  ASSERT_EQ(Refresh(vm), QUILLON_OK);
  // The same adapter handle is asked before and after the refresh: a device that stays present
  // keeps its handle and gets a new backing. The network name written above now makes it a switch
  // backing.
  EXPECT_EQ(BackingType(nic), QUILLON_HANDLETYPE_VD_SWITCH_BACKING);
  QuillonHandle cdrom = First(vm, QUILLON_ADAPTER_IDE, 1, QUILLON_HANDLETYPE_CDROM);
  // The "device" host interface together with its clientDevice flag makes this a remote device.
  EXPECT_EQ(BackingType(cdrom), QUILLON_HANDLETYPE_VD_REMOTE_DEVICE_BACKING);
  Quillon_ReleaseHandle(cdrom);

  // The host interface word of the file reads as the client's word.
  SetNode(vm, "#_nic0/class/nic/networkName/", "");
  SetNode(vm, "#_nic0/class/nic/hostif/", "monitor_dev");
  ASSERT_EQ(Refresh(vm), QUILLON_OK);
  QuillonHandle backing = 0;
  ASSERT_EQ(QuillonVMDevice_GetBacking(nic, &backing), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_GetType(backing), QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING);
  char *hostif = nullptr;
  ASSERT_EQ(QuillonHandle_GetProperties(backing, 18002, &hostif, 0), QUILLON_OK);
  EXPECT_STREQ(hostif, "brennnet");
  free(hostif);
  Quillon_ReleaseHandle(backing);
  Quillon_ReleaseHandle(nic);
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonBackingTest, SettingsAndWritesGoIntoTheCommand) {
  QuillonHandle vm = Open("ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
                          "ide1:0.fileName = \"/dev/cdrom\"\nide0:0.present = \"TRUE\"\n"
                          "ide0:0.fileName = \"d.qdsk\"\n");
  ASSERT_NE(vm, 0);
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
  VmdbCtx *ctx = nullptr;
  char *commandText = nullptr;
  ASSERT_EQ(QuillonHandle_GetVmdb(copy, &ctx, nullptr, &commandText), QUILLON_OK);
  std::string in = std::string(commandText) + "in/val/dev/";
  free(commandText);

  // A disk's backing cannot change.
  QuillonHandle disk = First(copy, QUILLON_ADAPTER_IDE, 0, QUILLON_HANDLETYPE_DISK);
  QuillonHandle none = 0;
  ASSERT_EQ(QuillonPropertyList_Create(&none), QUILLON_OK);
  // The empty list would also lack the file's path, but a disk is refused for its kind; the same
  // list on the CD-ROM drive below gives the missing property instead.
  EXPECT_EQ(QuillonVMDevice_SetBacking(disk, QUILLON_HANDLETYPE_VD_FILE_BACKING, none),
            QUILLON_DEVICE_NO_BACKING);
  Quillon_ReleaseHandle(disk);

  // A write of the image's path names the image host interface first.
  QuillonHandle cdrom = First(copy, QUILLON_ADAPTER_IDE, 1, QUILLON_HANDLETYPE_CDROM);
  QuillonHandle backing = 0;
  ASSERT_EQ(QuillonVMDevice_GetBacking(cdrom, &backing), QUILLON_OK);
  ASSERT_NE(backing, 0);
  ASSERT_EQ(QuillonVMDevice_SetBacking(cdrom, QUILLON_HANDLETYPE_VD_FILE_BACKING, none),
            QUILLON_MISSING_REQUIRED_PROPERTY);
  // Dropped before the variable is filled again below, otherwise this reference would be lost.
  Quillon_ReleaseHandle(backing);
  QuillonHandle image = 0;
  ASSERT_EQ(QuillonPropertyList_CreateWithProperties(&image, 15000, "a.iso", 0), QUILLON_OK);
  ASSERT_EQ(QuillonVMDevice_SetBacking(cdrom, QUILLON_HANDLETYPE_VD_FILE_BACKING, image),
            QUILLON_OK);
  ASSERT_EQ(QuillonVMDevice_GetBacking(cdrom, &backing), QUILLON_OK);
  // A write to the backing of a device in the working copy lands in the copy's command, replacing
  // the "a.iso" that SetBacking put there.
  ASSERT_EQ(QuillonHandle_SetProperties(backing, 15000, "b.iso", 0), QUILLON_OK);
  std::string cd = in + "#_ideDev1:0/class/ideDev/subclass/cdrom/";
  EXPECT_EQ(VmdbTestRead(ctx, (cd + "hostif/").c_str()), "image");
  EXPECT_EQ(VmdbTestRead(ctx, (cd + "hostif/image/filePath/").c_str()), "b.iso");
  Quillon_ReleaseHandle(backing);
  Quillon_ReleaseHandle(image);
  Quillon_ReleaseHandle(cdrom);

  // The rows share one working copy, so an accepted addition is still there for the rows after it.
  // This VM's configuration names no network adapter, which makes the accepted one nic0.
  struct Case {
    const char *name;
    int32 kind, backingType;
    std::vector<std::pair<int32, std::string>> texts;
    std::vector<std::pair<int32, int32>> ints; // adapter and controller
    bool raw;                                  // 16000 given
    QuillonErrorCode error;
  } cases[] = {
      {"a file disk with a raw-access setting",
       QUILLON_HANDLETYPE_DISK,
       QUILLON_HANDLETYPE_VD_FILE_BACKING,
       {{15000, "x.qdsk"}},
       {{QUILLON_PROP_DEVICE_ADAPTER_TYPE, QUILLON_ADAPTER_IDE},
        {QUILLON_PROP_DEVICE_CONTROLLER, 1}},
       true,
       QUILLON_UNRECOGNIZED_PROPERTY},
      {"a host interface given in capitals",
       QUILLON_HANDLETYPE_NIC,
       QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING,
       {{18002, "NAT"}},
       {},
       false,
       QUILLON_OK},
      {"a host interface of no kind",
       QUILLON_HANDLETYPE_NIC,
       QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING,
       {{18002, "wormhole"}},
       {},
       false,
       QUILLON_INVALID_PROPERTY_VALUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonHandle settings = 0, backingSettings = 0;
    ASSERT_EQ(QuillonPropertyList_Create(&settings), QUILLON_OK);
    ASSERT_EQ(QuillonPropertyList_Create(&backingSettings), QUILLON_OK);
    for (const auto &kv : c.ints) {
      ASSERT_EQ(QuillonPropertyList_SetProperties(settings, kv.first, kv.second, 0), QUILLON_OK);
    }
    for (const auto &kv : c.texts) {
      ASSERT_EQ(QuillonPropertyList_SetProperties(backingSettings, kv.first, kv.second.c_str(), 0),
                QUILLON_OK);
    }
    if (c.raw) {
      // The setting does not belong to a file backing, and the addition must report it as
      // unrecognized instead of ignoring it.
      ASSERT_EQ(QuillonPropertyList_SetProperties(backingSettings, 16000, TRUE, 0), QUILLON_OK);
    }
    QuillonHandle d = 0;
    EXPECT_EQ(QuillonVM_AddDevice(copy, c.kind, settings, c.backingType, backingSettings, &d),
              c.error);
    // The host interface checked here is that of the one row that succeeds; a further accepted row
    // would need an expectation of its own.
    if (c.error == QUILLON_OK) {
      EXPECT_EQ(BackingType(d), c.backingType);
      // in the tree's own spelling, the only one its schema takes
      EXPECT_EQ(VmdbTestRead(ctx, (in + "#_nic0/class/nic/hostif/").c_str()), "nat");
    }
    Quillon_ReleaseHandle(d);
    Quillon_ReleaseHandle(settings);
    Quillon_ReleaseHandle(backingSettings);
  }
  Quillon_ReleaseHandle(none);
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(vm);
}

// --- The device path steps, on a database of the VM schema -------------------------

class QuillonDevicePathTest : public qtest::QuillonTest {
 protected:
  void SetUp() override {
    QuillonTest::SetUp();
    ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
    // The VM schema is declared before the first write, so the writes below are made against it.
    ASSERT_EQ(VmdbSchemaDump_Declare(db_, "--vm"), 0);
    ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
    // Writing a value below /vm/#1/ brings the VM's node into being before its path is made
    // current.
    ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#1/rux/cfgVersion/", "8"), 0);
    char rel[VMDB_MAX_PATH], elem[VMDB_MAX_PATH];
    ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/vm/#1/"), 0);
    // "##" asks for a fresh element of the command array. The path returned is relative to the
    // current one, so it is made absolute before it is used from elsewhere.
    ASSERT_EQ(Vmdb_NewArrayIndex(ctx_, "cmd/##", rel), 0);
    ASSERT_EQ(Vmdb_GetAbsPath(ctx_, rel, elem), 0);
    ASSERT_EQ(Vmdb_Set(ctx_, (std::string(elem) + "op/").c_str(), "setCfgState"), 0);
    kCommand = std::string(elem) + "op/setCfgState/";
    rec_ = QuillonHandle_Alloc(QUILLON_HANDLETYPE_VM, nullptr, nullptr, &vm_);
    ASSERT_NE(rec_, nullptr);
    VmdbCtx *own = nullptr;
    // The record gets a context apart from ctx_, because the path steps move their context's
    // current path. The tests read through ctx_ with absolute paths and are not affected.
    ASSERT_EQ(Vmdb_AllocCtx(db_, &own), 0);
    rec_->vmdbCtx = own; // the record frees it
    rec_->vmdbPath = strdup("/vm/#1/");
    rec_->commandPath = strdup(kCommand.c_str());
  }
  void TearDown() override {
    // Goes before the database is released, since the record's context belongs to that database.
    Quillon_ReleaseHandle(vm_);
    Vmdb_FreeCtx(ctx_);
    Vmdb_ReleaseDb(db_);
    QuillonTest::TearDown();
  }
  // Filled in by SetUp despite its name; it ends in a slash, so relative paths are appended
  // directly.
  std::string kCommand;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  QuillonHandle vm_ = 0;
  // Borrowed from vm_ and not valid after that handle's release in TearDown.
  QuillonHandleRecord *rec_ = nullptr;
};

TEST_F(QuillonDevicePathTest, ANewNodeAndItsSubclassInTheCommand) {
  char *path = nullptr;
  ASSERT_EQ(QuillonDevice_NewNodePath(rec_, "serial", "1", &path), QUILLON_OK);
  // The step formats its path without a slash at the end; the closing one comes from
  // Vmdb_GetAbsPath.
  EXPECT_STREQ(path, (kCommand + "in/val/dev/#_serial1/class/serial/").c_str());
  free(path);
  // Reset so that the check after the refused call shows the output was left alone.
  path = nullptr;
  EXPECT_EQ(QuillonDevice_NewNodePath(rec_, nullptr, "1", &path), QUILLON_INVALID_ARG);
  EXPECT_EQ(path, nullptr);

  ASSERT_EQ(QuillonDevice_NewNodePath(rec_, "ideDev", "0:1", &path), QUILLON_OK);
  // QuillonDevice_NewNodePath makes the node current but writes no value, so the class is set here
  // before a subclass is put below it.
  ASSERT_EQ(Vmdb_Set(ctx_, (kCommand + "in/val/dev/#_ideDev0:1/class/").c_str(), "ideDev"), 0);
  // On success the old string is freed and path points to a new one, so a single free at the end
  // is enough.
  ASSERT_EQ(QuillonDevice_SetSubclass(rec_, "cdrom", &path), QUILLON_OK);
  std::string cls = kCommand + "in/val/dev/#_ideDev0:1/class/ideDev/";
  EXPECT_STREQ(path, (cls + "subclass/cdrom/").c_str());
  EXPECT_EQ(VmdbTestRead(ctx_, (cls + "subclass/").c_str()), "cdrom");
  free(path);
}

TEST_F(QuillonDevicePathTest, PathsThatWouldNotFitAreRefusedNotCut) {
  // The limit of 254 counts the terminator, leaving 253 characters. A class of 240 appears twice
  // and needs 13 + 240 + 1 + 7 + 240 = 501; the long suffix needs 13 + 3 + 240 + 7 + 3 = 266. The
  // class of 100 needs 221, so the relative format accepts it and the refusal has to come from a
  // later step.
  struct Case {
    const char *name;
    std::string cls, suffix;
    QuillonErrorCode error;
  } cases[] = {
      {"a short one", "nic", "0", QUILLON_OK},
      {"a class name that overflows the relative path", std::string(240, 'c'), "0",
       QUILLON_VMDB_ERROR},
      {"a suffix that overflows the relative path", "nic", std::string(240, '1'),
       QUILLON_VMDB_ERROR},
      // Fits relative to the command, not as an absolute path.
      {"an absolute path past the limit", std::string(100, 'c'), "0", QUILLON_VMDB_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char *path = nullptr;
    EXPECT_EQ(QuillonDevice_NewNodePath(rec_, c.cls.c_str(), c.suffix.c_str(), &path), c.error);
    if (c.error == QUILLON_OK) {
      ASSERT_NE(path, nullptr);
      EXPECT_LT(strlen(path), (size_t)QUILLON_DEVICE_PATH_MAX);
    } else {
      EXPECT_EQ(path, nullptr);
    }
    // On the refused rows path is null, which free accepts.
    free(path);
  }
}

TEST_F(QuillonDevicePathTest, MarkingAnElementRemoved) {
  // Without "/class" nothing is written.
  EXPECT_EQ(QuillonDevice_MarkRemoved(rec_, "/vm/#1/rux/cfgState/val/dev/#_nic0/"),
            QUILLON_VMDB_ERROR);
  EXPECT_NE(Vmdb_IsUnset(ctx_, (kCommand + "in/val/dev/#_nic0/present/").c_str()), 0);
  const std::string elem = "/vm/#1/rux/cfgState/val/dev/#_ideDev0:0/";
  // The step cuts out the text between "/rux/cfgState/" and "/class", here "val/dev/#_ideDev0:0",
  // and wraps it as "in/val/dev/#_ideDev0:0/present/" below the command. The path handed in may
  // therefore go on to a subclass node without changing the result.
  EXPECT_EQ(QuillonDevice_MarkRemoved(rec_, (elem + "class/ideDev/subclass/disk/").c_str()),
            QUILLON_OK);
  // Checked before the value is read, so that a missing entry cannot be mistaken for a written
  // FALSE.
  EXPECT_EQ(Vmdb_IsUnset(ctx_, (kCommand + "in/val/dev/#_ideDev0:0/present/").c_str()), 0);
  EXPECT_EQ(VmdbTestRead(ctx_, (kCommand + "in/val/dev/#_ideDev0:0/present/").c_str()), "0");
}

} // namespace
