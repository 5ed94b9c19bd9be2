// The udev layer on this machine: its device list against lsblk and udevadm,
// discovery started on it, and a kernel notice of a new loop device reaching
// the classification through the GLib main loop.
#include "lib/hostdeviceinfo/hostDeviceUdev.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <map>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "lib/hostdeviceinfo/hostDeviceHalInt.h"
#include "lib/hostdeviceinfo/hostDeviceInfo.h"
#include "lib/hostdeviceinfo/hostDeviceInfoInt.h"
#include "lib/testing/command.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

struct BlockDevice {
  std::string node;
  std::string majorMinor;
  std::string type;
};

// Scans the JSON as flat text, so partitions nested under a disk are found like the disks
// themselves. The expression relies on the columns coming in the order asked for with -o. A failed
// command is recorded here without stopping the test, and the list is then whatever matched,
// possibly empty.
std::vector<BlockDevice> Lsblk() {
  qtest::CommandResult r = qtest::RunCommand("lsblk --json -o NAME,MAJ:MIN,TYPE");
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<BlockDevice> out;
  std::regex entry("\"name\":\\s*\"([^\"]+)\",\\s*\"maj:min\":\\s*\"([0-9:]+)\",\\s*"
                   "\"type\":\\s*\"([^\"]+)\"");
  for (std::sregex_iterator i(r.output.begin(), r.output.end(), entry), end; i != end; ++i) {
    // An entry with name sda, numbers 8:0 and type disk becomes {"/dev/sda", "8:0", "disk"}.
    out.push_back({"/dev/" + (*i)[1].str(), (*i)[2].str(), (*i)[3].str()});
  }
  return out;
}

// udevadm's properties of a node.
std::map<std::string, std::string> UdevadmProperties(const std::string &node) {
  qtest::CommandResult r = qtest::RunCommand("udevadm info --query=property --name=" + node);
  std::map<std::string, std::string> props;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    // Without a final newline end is npos; the count is then larger than the rest of the text, and
    // substr stops at its end.
    std::string line = r.output.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      // Splits at the first equals sign only, so a value may contain further ones.
      props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    start = end == std::string::npos ? r.output.size() : end + 1;
  }
  return props;
}

// Puts discovery back as it was, whatever a test started.
class UdevTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log.Start()); }
  void TearDown() override {
    HostDeviceHalInt_Reset();
    HostDeviceHalInt_Set05Api(nullptr);
    HostDeviceInfoInt_Reset();
  }
  qtest::LogCapture log;
};

// Returns an empty string for a property the device lacks, so callers read empty as "not there".
// An error raised on the way fails the test but still returns.
std::string Property(const HostDeviceHal05Api *api, LibHalContext *ctx, const char *udi,
                     const char *key) {
  HalDBusError error;
  api->dbus_error_init(&error);
  std::string value;
  if (api->libhal_device_property_exists(ctx, udi, key, &error)) {
    char *s = api->libhal_device_get_property_string(ctx, udi, key, &error);
    value = s != nullptr ? s : "";
    api->libhal_free_string(s);
  }
  EXPECT_FALSE(api->dbus_error_is_set(&error)) << udi << " " << key;
  api->dbus_error_free(&error);
  return value;
}

// Indexes the layer's devices by node, then checks each lsblk entry against that index and against
// udevadm. The layer may list more than lsblk does, but not less.
TEST_F(UdevTest, EveryBlockDeviceOfLsblkIsListedAsUdevadmSeesIt) {
  // Asked first: a device that appears meanwhile is listed by the layer too.
  std::vector<BlockDevice> devices = Lsblk();
  const HostDeviceHal05Api *api = HostDeviceUdevInt_Api();
  LibHalContext *ctx = api->libhal_ctx_new();
  HalDBusError error;
  api->dbus_error_init(&error);
  ASSERT_TRUE(api->libhal_ctx_init(ctx, &error));
  int count = 0;
  char **udis = api->libhal_get_all_devices(ctx, &count, &error);
  ASSERT_NE(udis, nullptr);
  std::map<std::string, std::string> byNode; // node -> identifier
  for (int i = 0; i < count; i++) {
    std::string node = Property(api, ctx, udis[i], "block.device");
    // Devices without a block node are left out of the index.
    if (!node.empty()) {
      byNode[node] = udis[i];
    }
  }
  api->libhal_free_string_array(udis);
  ASSERT_FALSE(devices.empty());
  for (const BlockDevice &d : devices) {
    SCOPED_TRACE(d.node);
    auto it = byNode.find(d.node);
    ASSERT_NE(it, byNode.end());
    const char *udi = it->second.c_str();
    EXPECT_EQ(Property(api, ctx, udi, "block.major") + ":" + Property(api, ctx, udi, "block.minor"),
              d.majorMinor);
    std::map<std::string, std::string> props = UdevadmProperties(d.node);
    std::string driveType = Property(api, ctx, udi, "storage.drive_type");
    // Only a whole disk carries a drive type; a partition, whose DEVTYPE differs, must have none.
    EXPECT_EQ(!driveType.empty(), props["DEVTYPE"] == "disk");
    // Optical drives are sorted out first because their DEVTYPE is "disk" as well.
    if (props["ID_CDROM"] == "1" || d.type == "rom") {
      EXPECT_EQ(driveType, "cdrom");
    } else if (props["DEVTYPE"] == "disk") {
      EXPECT_EQ(driveType, props["ID_TYPE"] == "floppy" ? "floppy" : "disk");
    }
  }
  api->libhal_ctx_free(ctx);
}

// Compares the disks found by discovery with what it logged while starting.
TEST_F(UdevTest, DiscoveryStartsOnUdevAndClassifiesEveryDisk) {
  std::vector<BlockDevice> devices = Lsblk();
  HostDeviceUdev_Install();
  HostDeviceInfo_Init(1);
  // A copy taken after the start, so it holds the lines logged by the classification of the disks
  // present then.
  std::string logged = log.Text();
  ASSERT_NE(logged.find("HAL05Init: HAL05 Initialized successfully.\n"), std::string::npos)
      << logged;
  HostDeviceInfo *disks = nullptr;
  ASSERT_TRUE(HostDeviceInfo_FindHostHardDisks(FALSE, &disks));
  std::vector<std::string> listed;
  for (HostDeviceInfo *i = disks; i != nullptr; i = i->next) {
    // The names are copied because the list is freed before they are compared.
    listed.push_back(i->name);
  }
  HostDeviceInfo_FreeList(disks);
  // A disk on neither the IDE nor the SCSI bus is named in the log instead.
  for (const BlockDevice &d : devices) {
    if (d.type != "disk") {
      continue;
    }
    SCOPED_TRACE(d.node);
    bool isListed = std::find(listed.begin(), listed.end(), d.node) != listed.end();
    bool isLogged = logged.find("Unable to classify bus of disk: " + d.node + ".\n") !=
                    std::string::npos;
    // Two booleans that differ: each disk must be either listed or named in the log, not both and
    // not neither.
    EXPECT_NE(isListed, isLogged) << logged;
  }
}

// A loop device made now: the kernel's notice (no udev daemon runs here) or
// udev's reaches the classification, which names its node.
TEST_F(UdevTest, ANewLoopDevicesNoticeReachesTheClassification) {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (geteuid() != 0 || control < 0) {
    GTEST_SKIP() << "adding a loop device needs root";
  }
  HostDeviceUdev_Install();
  // Discovery has to be running before the device is added, or there would be no listener for the
  // notice.
  HostDeviceInfo_Init(2);
  if (log.Text().find("HAL05Init: HAL05 Initialized successfully.\n") == std::string::npos) {
    close(control);
    GTEST_SKIP() << "no device notices here: " << log.Text();
  }
  int index = -1;
  // Takes the first number from 200 to 259 that the kernel accepts; adding one that exists already
  // fails, and the loop moves on.
  for (int n = 200; n < 260 && index < 0; n++) {
    if (ioctl(control, LOOP_CTL_ADD, n) >= 0) {
      index = n;
    }
  }
  ASSERT_GE(index, 0);
  std::string line = "Unable to classify bus of disk: /dev/loop" + std::to_string(index) + ".\n";
  bool timedOut = false;
  // The timer also wakes the blocking iteration below, which could otherwise wait for ever when no
  // notice comes.
  guint timer = g_timeout_add_seconds(
      10,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        // FALSE removes the source from the main loop, so after a timeout its id must not be
        // removed again.
        return FALSE;
      },
      &timedOut);
  while (!timedOut && log.Text().find(line) == std::string::npos) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!timedOut) {
    g_source_remove(timer);
  }
  // Removed before the verdict on the notice, so the device does not outlive the test even when
  // that fails.
  EXPECT_EQ(ioctl(control, LOOP_CTL_REMOVE, index), 0);
  close(control);
  EXPECT_FALSE(timedOut) << "no notice of loop" << index << "\n" << log.Text();
}

} // namespace
