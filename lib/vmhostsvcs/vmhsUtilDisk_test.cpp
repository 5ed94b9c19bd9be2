// The disk commands of the host: disks created from the command's inputs and
// read back with the disk library, the progress and cancel of a creation, the
// facts of existing disks against the file system and the disk itself, and the
// partitions of an image laid out by sfdisk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <regex>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/rawDevice.h"
#include "lib/testing/command.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsUtil.h"
#include "lib/vmhostsvcs/vmhsUtilTestInt.h"

namespace {

typedef VmhsUtilInputs Inputs;

// Each test drives a command through Run with inputs given as path and text pairs, then compares
// what the command published with what the disk library, the file system or sfdisk says of the
// same disk.
class VmhsUtilDisk : public VmhsUtilFixture {
 protected:
  // The values of "in" carry their "in/" prefix themselves. elemValues are for values on the
  // command's own element beside its "op", such as "cancel/", which has to be there before the
  // command starts.
  std::string Run(const std::string &op, const Inputs &in, const Inputs &elemValues = {}) {
    return RunCmd("util/disk/", op, in, elemValues);
  }
  // A new disk file in the test folder.
  Inputs File(const std::string &name, const std::string &size, bool mono, bool flat) {
    // "in/hostif/" holds the chosen branch and the values of that branch sit under it, so "file"
    // goes with "in/hostif/file/...". The size is text in bytes: "1048576" is read back as 2048
    // sectors of 512 bytes.
    return {{"in/file/", Path(name)},
            {"in/hostif/", "file"},
            {"in/hostif/file/size/", size},
            {"in/hostif/file/mono/", mono ? "1" : "0"},
            {"in/hostif/file/flat/", flat ? "1" : "0"}};
  }
  struct Facts {
    bool opened = false;
    uint32 createType = 0;
    uint64 capacity = 0;
    std::string hwVersion, adapter;
  };
  // A disk that does not open is an answer here and no failure: the defaults come back with opened
  // false, which the refused creations rely on. The capacity is in sectors.
  Facts Read(const std::string &name) {
    Facts f;
    DiskHandle *h = nullptr;
    if (DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, nullptr,
                     &h) != 0) {
      return f;
    }
    f.opened = true;
    DiskLibInfo *info = nullptr;
    EXPECT_EQ(DiskLib_GetInfo(h, &info), 0u);
    f.createType = info->createType;
    f.capacity = info->capacity;
    DiskLib_FreeInfo(info);
    // Each pair joins a key of the disk's database with the member that takes its value, so one
    // loop fills both. A key without a value becomes an empty string, because a std::string must
    // not be assigned a null pointer.
    for (auto kv : {std::make_pair("virtualHWVersion", &f.hwVersion),
                    std::make_pair("adapterType", &f.adapter)}) {
      char *v = nullptr;
      EXPECT_EQ(DiskLib_DBGet(h, kv.first, &v), 0u);
      *kv.second = v != nullptr ? v : "";
      // DiskLib_DBGet hands the text over to its caller, so it is copied first and then freed
      // here; free accepts null.
      free(v);
    }
    DiskLib_Close(h);
    return f;
  }
};

// A type of 0 marks a creation that must be refused: nothing may open under that name afterwards,
// and the null hw and adapter of the row are never read. Sectors of 0 in a row with a type leave
// only the capacity unchecked.
TEST_F(VmhsUtilDisk, CreateDiskFollowsItsTable) {
  struct Case {
    const char *name;
    Inputs extra;
    bool mono, flat;
    const char *size;
    const char *status;
    uint32 type;
    uint64 sectors;
    const char *hw;
    const char *adapter;
  };
  // The type follows from mono, flat and legacy: mono sparse gives 2, mono flat 3, split sparse 7,
  // split flat 8, and legacy split sparse 4. The other legacy forms are refused with -3, except
  // mono flat, which stays 3. Sizes are bytes and sectors are 512 of them, so "2097152" must read
  // back as 4096. A request for hardware 1 reads back as "4", the same as no request.
  const Case cases[] = {
      {"one byte short", {}, true, false, "1048575", "-6", 0, 0, nullptr, nullptr},
      {"the smallest", {}, true, false, "1048576", "done", 2, 2048, "4", "ide"},
      {"hardware 1", {{"in/hwVersion/", "1"}}, true, true, "1048576", "done", 3, 2048, "4", "ide"},
      {"hardware 7", {{"in/hwVersion/", "7"}}, false, true, "2097152", "done", 8, 4096, "7", "ide"},
      {"hardware 100",
       {{"in/hwVersion/", "100"}},
       true,
       false,
       "1048576",
       "-6",
       0,
       0,
       nullptr,
       nullptr},
      {"split sparse", {}, false, false, "1048576", "done", 7, 2048, "4", "ide"},
      {"legacy mono sparse",
       {{"in/legacy/", "1"}},
       true,
       false,
       "1048576",
       "-3",
       0,
       0,
       nullptr,
       nullptr},
      {"legacy split flat",
       {{"in/legacy/", "1"}},
       false,
       true,
       "1048576",
       "-3",
       0,
       0,
       nullptr,
       nullptr},
      {"legacy mono flat",
       {{"in/legacy/", "1"}},
       true,
       true,
       "1048576",
       "done",
       3,
       2048,
       "4",
       "ide"},
      {"legacy split sparse",
       {{"in/legacy/", "1"}},
       false,
       false,
       "104857600",
       "done",
       4,
       0,
       "4",
       "ide"},
      {"lsilogic",
       {{"in/ctlrType/", "scsi"}, {"in/scsiAdapterType/", "lsilogic"}},
       true,
       false,
       "1048576",
       "done",
       2,
       2048,
       "4",
       "lsilogic"},
      {"buslogic",
       {{"in/ctlrType/", "scsi"}},
       true,
       false,
       "1048576",
       "done",
       2,
       2048,
       "4",
       "buslogic"},
      {"a folder made for it", {}, true, false, "1048576", "done", 2, 2048, "4", "ide"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a file of its own, so a refused creation cannot seem to have made a disk that
    // an earlier row left. The folders "new/dir" are not made by the test; the command has to
    // create them.
    std::string name = std::string(c.name) == "a folder made for it"
                           ? "new/dir/d.qdsk"
                           : "d" + std::to_string(n++) + ".qdsk";
    Inputs in = File(name, c.size, c.mono, c.flat);
    in.insert(in.end(), c.extra.begin(), c.extra.end());
    std::string cmd = Run("createDisk", in);
    // This has to be an ASSERT: the facts read below mean nothing if the command ended in another
    // way than the row expects.
    ASSERT_EQ(Status(cmd), c.status) << Get(cmd + "status/error/errMsg/");
    Facts f = Read(name);
    // Checked in both directions: a successful creation leaves a disk that opens, and a refused
    // one leaves none.
    ASSERT_EQ(f.opened, c.type != 0);
    if (c.type == 0) {
      continue;
    }
    EXPECT_EQ(f.createType, c.type);
    if (c.sectors != 0) {
      EXPECT_EQ(f.capacity, c.sectors);
    }
    EXPECT_EQ(f.hwVersion, c.hw);
    EXPECT_EQ(f.adapter, c.adapter);
    // Get shows a value that is not there as "(unset)", which keeps it apart from an empty one.
    EXPECT_EQ(Get(cmd + "op/createDisk/out/key/"), "(unset)") << "no key without a VM";
    EXPECT_EQ(Get(cmd + "allowCancel/"), "1");
  }
}

TEST_F(VmhsUtilDisk, OnlyTheAdaptersOfTheSchemaAreTaken) {
  // The schema keeps controller and adapter words to its own: a client cannot
  // ask for an adapter the disk library lacks.
  std::string elem = host_ + "util/disk/cmd/#9/op/createDisk/in/";
  // The values are written directly and not through Run, since the refusal is expected from the
  // write itself, as a negative result, before any command is started.
  EXPECT_LT(Set(elem + "scsiAdapterType/", "other"), 0);
  EXPECT_LT(Set(elem + "ctlrType/", "floppy"), 0);
}

TEST_F(VmhsUtilDisk, ADiskOfAProtectedVMComesWithItsKey) {
  qtest::LogCapture log;
  // The capture has to run before the first creation, or the search of the log for the key would
  // miss what was written earlier.
  ASSERT_TRUE(log.Start());
  struct Case {
    const char *cryptoState;
    bool key;
  };
  const Case cases[] = {
      {nullptr, false}, {"none", false}, {"obfuscated", true}, {"Encrypted", true}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cryptoState != nullptr ? c.cryptoState : "(unset)");
    std::string vm = Manage("vm" + std::to_string(n) + ".rux", "config.version = \"8\"\n");
    if (c.cryptoState != nullptr) {
      // The state is set straight in the database, so the VM needs no real encryption for the
      // creation to see it as protected.
      ASSERT_EQ(Set(vm + "rux/cfgState/val/cryptoState/", c.cryptoState), 0);
    }
    std::string name = "k" + std::to_string(n++) + ".qdsk";
    Inputs in = File(name, "1048576", true, false);
    in.push_back({"in/vmPath/", vm});
    std::string cmd = Run("createDisk", in);
    ASSERT_EQ(Status(cmd), "done") << Get(cmd + "status/error/errMsg/");
    // Read with VmdbText_Get and not with Get, whose "(unset)" for a missing key would count as a
    // key in the check for emptiness.
    std::string key = VmdbText_Get(ctx(), cmd + "op/createDisk/out/key/");
    EXPECT_EQ(!key.empty(), c.key);
    // Only a real key can be searched for: find with an empty string matches at position 0, so
    // both searches would fail for the rows without a key.
    if (c.key) {
      EXPECT_EQ(qtest::ReadFile(Path(name)).find(key), std::string::npos);
      EXPECT_EQ(log.Text().find(key), std::string::npos) << "the key never reaches the log";
      // The disk's path must be in the captured log. This shows that the creation was logged and
      // captured, and so gives the missing key above its meaning.
      EXPECT_NE(log.Text().find(Path(name)), std::string::npos);
    }
  }
}

TEST_F(VmhsUtilDisk, ProgressRisesAndCancelStops) {
  // The command's element without an "op", so that no handler runs on it.
  std::string elem = NewElement(host_ + "util/disk/cmd/##");
  ASSERT_EQ(Set(elem + "cancel/", "0"), 0);
  std::string op = elem + "op/createDisk/";
  // The progress function gets no command as an argument; it works from the context's current
  // path. With that set to the element's "op/createDisk/", the status appears on the element above
  // it, and "cancel/" is read there too.
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx(), op.c_str()), 0);
  struct Case {
    uint64 done, total;
    const char *percent;
  };
  // Percentages are rounded down: 333 of 1000 is 33.3 and shows "33", and one unit short of 2^40
  // shows "99", not "100". A total of 0 must give "0" without a division. The last row also needs
  // 64-bit arithmetic, as neither number fits in 32 bits.
  const Case cases[] = {{0, 1000, "0"},
                        {333, 1000, "33"},
                        {1000, 1000, "100"},
                        {5, 0, "0"},
                        {(1ull << 40) - 1, 1ull << 40, "99"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
    EXPECT_TRUE(VMHSDiskLibProgressFunc(ctx(), c.done, c.total));
    EXPECT_EQ(Get(elem + "status/"), "inProgress");
    EXPECT_EQ(Get(elem + "status/inProgress/percentDone/"), c.percent);
  }
  ASSERT_EQ(Set(elem + "cancel/", "1"), 0);
  // The result tells the disk library whether to go on: true while "cancel/" is "0", false once it
  // is "1".
  EXPECT_FALSE(VMHSDiskLibProgressFunc(ctx(), 1, 2));
  // The current path belongs to the context that the commands below share, so it goes back to the
  // root before they run.
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx(), "/"), 0);

  // A creation whose command is cancelled from the start ends -48.
  Inputs in = File("c.qdsk", "67108864", true, true);
  in.push_back({"in/progress/", "1"});
  std::string cmd = Run("createDisk", in, {{"cancel/", "1"}});
  EXPECT_EQ(Status(cmd), "-48") << Get(cmd + "status/error/errMsg/");

  // The same inputs and the same file name again: this succeeds only if the cancelled creation
  // left no file in the way.
  std::string again = Run("createDisk", in);
  EXPECT_EQ(Status(again), "done") << Get(again + "status/error/errMsg/");
}

TEST_F(VmhsUtilDisk, GetDiskInfoDescribesTheDisk) {
  MakeDisk("flat.qdsk", DISKLIB_CREATETYPE_MONOLITHICFLAT, 2048, DISKLIB_ADAPTER_LSILOGIC);
  // A disk of the oldest kind: a plain list of extents.
  Write("plain.dat", std::string(60 * 512, '\0'));
  // The geometry and the extent agree: 3 cylinders of 4 heads and 5 sectors are 60 sectors, the
  // length of plain.dat, and 60 * 512 is the capacity of 30720 expected below.
  Write("plain.qdsk", "DRIVETYPE scsi\n#vm|VERSION 2\nCYLINDERS 3\nHEADS 4\nSECTORS 5\n"
                      "ACCESS \"plain.dat\" 0 60\n");
  // 6 GiB plus one sector, so a capacity cut to 32 bits or rounded to larger units would show.
  MakeDisk("big.qdsk", DISKLIB_CREATETYPE_MONOLITHICSPARSE, (6ull << 30) / 512 + 1,
           DISKLIB_ADAPTER_LSILOGIC);
  // A descriptor of the disk without the adapter's key.
  MakeDisk("bare.qdsk", DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 2048);
  // The descriptor of this split kind is a text file apart from its extents, so it can be read,
  // changed and written back as plain text. Without the adapter line the controller is expected as
  // "other".
  std::string desc = qtest::ReadFile(Path("bare.qdsk"));
  desc = std::regex_replace(desc, std::regex("ddb.adapterType = \"[a-z]*\"\n"), "");
  Write("bare.qdsk", desc);
  struct Case {
    const char *file;
    const char *ctlr, *legacy, *mono, *flat;
    std::string capacity;
    const char *hw;
  };
  // Capacities are in bytes: the 2048 sectors given to MakeDisk appear as "1048576". A null ctlr
  // leaves the controller unchecked.
  const Case cases[] = {
      {"flat.qdsk", "scsi", "0", "1", "1", "1048576", "-1"},
      {"plain.qdsk", nullptr, "1", "0", "1", "30720", "2"},
      {"big.qdsk", "scsi", "0", "1", "0", std::to_string((6ull << 30) + 512), "-1"},
      {"bare.qdsk", "other", "0", "0", "0", "1048576", "-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    // The free space is measured before and after the command, because it can change while the
    // command runs; the reported value has to lie between the two, give or take the slack. tail
    // drops the heading that df prints.
    std::string before = qtest::RunCommand("df -B1 --output=avail " + dir_ + " | tail -1").output;
    std::string cmd = Run("getDiskInfo", {{"in/file/", Path(c.file)}});
    std::string after = qtest::RunCommand("df -B1 --output=avail " + dir_ + " | tail -1").output;
    ASSERT_EQ(Status(cmd), "done") << Get(cmd + "status/error/errMsg/");
    std::string out = cmd + "op/getDiskInfo/out/";
    if (c.ctlr != nullptr) {
      EXPECT_EQ(Get(out + "ctlrType/"), c.ctlr);
    }
    EXPECT_EQ(Get(out + "legacy/"), c.legacy);
    EXPECT_EQ(Get(out + "hostif/"), "file");
    EXPECT_EQ(Get(out + "hostif/file/mono/"), c.mono);
    EXPECT_EQ(Get(out + "hostif/file/flat/"), c.flat);
    if (!c.capacity.empty()) {
      EXPECT_EQ(Get(out + "capacity/"), c.capacity);
    }
    EXPECT_EQ(Get(out + "hwVersion/"), c.hw);
    int64 free = std::stoll(Get(out + "hostif/file/freeSpace/"));
    int64 lo = std::min(std::stoll(before), std::stoll(after));
    int64 hi = std::max(std::stoll(before), std::stoll(after));
    // 16 MiB in bytes.
    const int64 slack = 16 << 20; // other programs write meanwhile
    EXPECT_GE(free, lo - slack);
    EXPECT_LE(free, hi + slack);
  }
}

TEST_F(VmhsUtilDisk, GetDiskInfoRefusesWhatItCannotDescribe) {
  MakeDisk("base.qdsk", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2048);
  DiskHandle *parent = nullptr;
  // The parent is opened with flags 0, and not for information only as in Read, because a child is
  // created from this handle. It is closed again before getDiskInfo looks at the child.
  ASSERT_EQ(DiskLib_Open(Path("base.qdsk").c_str(), 0, nullptr, &parent), 0u);
  std::string childName = Path("child.qdsk");
  DiskLibCreateParam child = {};
  ASSERT_EQ(DiskLib_InitChildCreateParam(parent, childName.c_str(), &child), 0u);
  ASSERT_EQ(DiskLib_CreateChild(parent, &child), 0u);
  DiskLib_Close(parent);
  Write("text.qdsk", "no disk here\n");
  struct Case {
    Inputs in;
    const char *status;
  };
  // -6 answers inputs that the command does not take, a disk with a parent or no file at all; -1
  // answers a file that cannot be opened as a disk, being missing or holding other text.
  const Case cases[] = {
      {{{"in/file/", Path("child.qdsk")}}, "-6"},
      {{}, "-6"},
      {{{"in/file/", Path("missing.qdsk")}}, "-1"},
      {{{"in/file/", Path("text.qdsk")}}, "-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in.empty() ? "no file" : c.in[0].second);
    std::string cmd = Run("getDiskInfo", c.in);
    EXPECT_EQ(Status(cmd), c.status);
    EXPECT_NE(Get(cmd + "status/error/errMsg/"), "");
  }
}

// An image file that answers the block-device requests of a SCSI disk.
std::string fakeDevice;
// The one path in fakeDevice counts as a block device. The fixture below sets it for the length of
// a test and clears it afterwards.
Bool FakeIsBlock(const char *path) {
  return path != nullptr && fakeDevice == path;
}
// Requests other than the two handled here fail with ENOTTY, the error a kernel gives for a
// request that a device does not know. The size comes from the image file in bytes, the unit of
// BLKGETSIZE64.
AIOMgrError FakeIoctl(AIOMgrHandle *aio, const char *path, unsigned long request, void *arg) {
  if (!FakeIsBlock(path)) {
    return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, ENOTTY);
  }
  switch (request) {
  case BLKGETSIZE64:
    return AIOMgr_GetSize(aio, static_cast<uint64 *>(arg));
  case 0x5382: // SCSI_IOCTL_GET_IDLUN
    return 0;
  default:
    return AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, ENOTTY);
  }
}
const DeviceBackend fakeBackend = {FakeIsBlock, FakeIoctl};

// An image of 6 GiB laid out by sfdisk, standing in for a device: the starts
// and byte sizes of its partitions as "sfdisk --json" shows them, without the
// extended one, which only holds others.
class VmhsUtilDiskDevice : public VmhsUtilDisk {
 protected:
  void SetUp() override {
    VmhsUtilDisk::SetUp();
    image_ = Path("disk.img");
    int fd = open(image_.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file, so the 6 GiB take up hardly any space. The "ll" is needed
    // because 6 << 30 does not fit in an int.
    ASSERT_EQ(ftruncate(fd, 6ll << 30), 0); // partitions above 4 GiB too
    close(fd);
    // Starts and sizes are in sectors of 512 bytes. The first partition ends at 2048 + 20480 =
    // 22528, where the second starts; the second ends at 22528 + 8388608 = 8411136, where the
    // extended one starts. The second is exactly 4 GiB long, so its size in bytes passes 32 bits,
    // and the two partitions inside the extended one start above 4 GiB. The last takes the space
    // that is left.
    qtest::CommandResult made =
        qtest::RunCommand("printf 'label: dos\\nstart=2048, size=20480, type=83, bootable\\n"
                          "start=22528, size=8388608, type=7\\nstart=8411136, type=5\\n"
                          "start=8413184, size=4096, type=82\\nstart=8419328, type=83\\n' | "
                          "sfdisk --no-reread --no-tell-kernel -q '" +
                          image_ + "' 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    qtest::CommandResult json = qtest::RunCommand("sfdisk --json '" + image_ + "'");
    ASSERT_EQ(json.status, 0);
    // The pattern needs start, size and type next to each other in this order, as sfdisk prints
    // them.
    std::regex entry("\"start\": *([0-9]+),\\s*\"size\": *([0-9]+),\\s*\"type\": *\"([0-9a-f]+)\"");
    for (std::sregex_iterator it(json.output.begin(), json.output.end(), entry), end; it != end;
         ++it) {
      if ((*it)[3] != "5") {
        // The start stays in sectors while the size becomes bytes, the units getDiskPartitions
        // answers in: 20480 sectors become "10485760".
        expected_.push_back({(*it)[1], std::to_string(std::stoull((*it)[2]) * 512)});
      }
    }
    // Five partitions were laid out and the extended one is dropped. The tests index expected_ up
    // to 3 and depend on this count.
    ASSERT_EQ(expected_.size(), 4u) << json.output;
    fakeDevice = image_;
    Device_SetBackend(&fakeBackend);
  }
  // A null backend brings back the host's own device requests. This also runs when SetUp or the
  // test stopped at a failed ASSERT, so the fake does not reach the next test.
  void TearDown() override {
    Device_SetBackend(nullptr);
    fakeDevice.clear();
    VmhsUtilDisk::TearDown();
  }
  std::string image_;
  // Start in sectors and size in bytes, both as text, so they compare directly with what Get
  // returns.
  std::vector<std::pair<std::string, std::string>> expected_;
};

TEST_F(VmhsUtilDiskDevice, PartitionsAreThoseSfdiskLaidOut) {
  std::string image = image_;
  std::vector<std::pair<std::string, std::string>> expected = expected_;
  std::string cmd = Run("getDiskPartitions", {{"in/hostdev/", image}});
  ASSERT_EQ(Status(cmd), "done") << Get(cmd + "status/error/errMsg/");
  std::vector<std::pair<std::string, std::string>> got;
  for (const std::string &p :
       VmdbText_Elements(ctx(), cmd + "op/getDiskPartitions/out/partition/")) {
    got.push_back({Get(p + "start/"), Get(p + "size/")});
    EXPECT_NE(Get(p + "type/"), "");
  }
  // The vectors are compared whole, so the order of the partitions counts as well as their values.
  EXPECT_EQ(got, expected);

  // Not a device, and no device named.
  EXPECT_EQ(Status(Run("getDiskPartitions", {{"in/hostdev/", Path("none.img")}})), "-1");
  EXPECT_EQ(Status(Run("getDiskPartitions", {})), "-6");
}

// The same image behind a loop device, where this user may make one: the host's
// own device requests, which a loop device answers without an IDE identity.
TEST_F(VmhsUtilDiskDevice, PartitionsOfALoopDeviceOverTheImage) {
  // The error output is joined in so that the skip message can say why there is no loop device.
  qtest::CommandResult loop = qtest::RunCommand("losetup -f --show '" + image_ + "' 2>&1");
  std::string dev = loop.output.substr(0, loop.output.find('\n'));
  // The name is checked as well as the status, since it is used as the device and later passed to
  // "losetup -d".
  if (loop.status != 0 || dev.rfind("/dev/loop", 0) != 0) {
    GTEST_SKIP() << "no loop device here: " << loop.output;
  }
  Device_SetBackend(nullptr);
  std::string cmd = Run("getDiskPartitions", {{"in/hostdev/", dev}});
  std::vector<std::pair<std::string, std::string>> got;
  for (const std::string &p :
       VmdbText_Elements(ctx(), cmd + "op/getDiskPartitions/out/partition/")) {
    got.push_back({Get(p + "start/"), Get(p + "size/")});
  }
  // The status and message are taken before the device is detached, and the ASSERT comes after it:
  // a failed ASSERT leaves the function at once and would leave the loop device attached.
  std::string status = Status(cmd);
  std::string why = Get(cmd + "status/error/errMsg/");
  qtest::RunCommand("losetup -d '" + dev + "'");
  ASSERT_EQ(status, "done") << why;
  EXPECT_EQ(got, expected_);
}

TEST_F(VmhsUtilDiskDevice, APartitionedDiskMapsTheChosenPartitions) {
  std::string list = Run("getDiskPartitions", {{"in/hostdev/", image_}});
  std::vector<std::string> parts = VmdbText_Elements(ctx(),
                                                     list + "op/getDiskPartitions/out/partition/");
  ASSERT_EQ(parts.size(), 4u);
  // The type text is taken from the command's own list, because createDisk accepts a partition
  // only if its start, size and type match what it finds on the device.
  std::string type = Get(parts[0] + "type/");
  // Only the first partition is named. The others are left for createDisk to find on the device,
  // and they turn up below as not accessible.
  auto chosen = [&](const std::string &size, const std::string &typeText) {
    return Inputs{{"in/file/", Path("raw.qdsk")},
                  {"in/ctlrType/", "scsi"}, // the image answers as a SCSI disk
                  {"in/hostif/", "device"},
                  {"in/hostif/device/hostdev/", image_},
                  {"in/hostif/device/accessType/", "partition"},
                  {"in/hostif/device/accessType/partition/#1/start/", "2048"},
                  {"in/hostif/device/accessType/partition/#1/size/", size},
                  {"in/hostif/device/accessType/partition/#1/type/", typeText},
                  {"in/hostif/device/accessType/partition/#1/accessible/", "1"}};
  };
  struct Case {
    const char *name;
    Inputs in;
    const char *status;
  };
  // The right size is 20480 * 512 = 10485760, and "10485248" is one sector less. All rows use the
  // same raw.qdsk, so the one that succeeds comes last: it leaves the disk read below and shows
  // that the refused ones did not block its name.
  const Case cases[] = {
      {"another size", chosen("10485248", type), "-6"},
      {"another type", chosen("10485760", type + "x"), "-6"},
      {"legacy",
       [&] {
         Inputs in = chosen("10485760", type);
         in.push_back({"in/legacy/", "1"});
         return in;
       }(),
       "-3"},
      {"the first partition", chosen("10485760", type), "done"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = Run("createDisk", c.in);
    EXPECT_EQ(Status(cmd), c.status) << Get(cmd + "status/error/errMsg/");
  }
  std::string info = Run("getDiskInfo", {{"in/file/", Path("raw.qdsk")}});
  ASSERT_EQ(Status(info), "done") << Get(info + "status/error/errMsg/");
  std::string out = info + "op/getDiskInfo/out/";
  EXPECT_EQ(Get(out + "hostif/"), "device");
  EXPECT_EQ(Get(out + "hostif/device/hostdev/"), image_);
  EXPECT_EQ(Get(out + "hostif/device/accessType/"), "partition");
  std::vector<std::string> mapped = VmdbText_Elements(ctx(),
                                                      out + "hostif/device/accessType/partition/");
  // The count has to be certain before the loop, which uses the same index for expected_.
  ASSERT_EQ(mapped.size(), 4u);
  for (size_t i = 0; i < mapped.size(); i++) {
    SCOPED_TRACE(i);
    // Only the partition that was asked for is open to the guest; the other three are mapped with
    // their true places and sizes but stay closed.
    EXPECT_EQ(Get(mapped[i] + "accessible/"), i == 0 ? "1" : "0");
    EXPECT_EQ(Get(mapped[i] + "start/"), expected_[i].first);
    EXPECT_EQ(Get(mapped[i] + "size/"), expected_[i].second);
  }
  // The capacity is that of the whole device, 6442450944 bytes, and not of the accessible
  // partition.
  EXPECT_EQ(Get(out + "capacity/"), std::to_string(6ll << 30));
}

TEST_F(VmhsUtilDisk, ReparentAndDefragmentNeedTheirFiles) {
  // A child without the other file of the command is refused for its inputs, with -6. Neither
  // refusal needs a disk to exist, as a.qdsk is never made.
  EXPECT_EQ(Status(Run("reparentDisk", {{"in/child/", Path("a.qdsk")}})), "-6");
  EXPECT_EQ(Status(Run("defragmentDisk", {})), "-6");
  MakeDisk("d.qdsk", DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2048);
  Write("vm.rux", "config.version = \"7\"\n");
  // With a real disk, a configuration file beside it and progress asked for, the command has to
  // run to its end.
  std::string cmd =
      Run("defragmentDisk",
          {{"in/file/", Path("d.qdsk")}, {"in/cfgFile/", Path("vm.rux")}, {"in/progress/", "1"}});
  EXPECT_EQ(Status(cmd), "done") << Get(cmd + "status/error/errMsg/");
}

} // namespace
