// The configuration, NVRAM and screenshots that snapshots keep in checkpoint
// files, checked with the independent reader of the file layout.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "lib/checkpointdumper/checkpointReaderTestInt.h"
#include "lib/checkpointdumper/dumper.h"
#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/user/preferenceTestInt.h"

namespace {

using snapshotTest::Rux;

// Snapshot 1 (powered off) and snapshot 2 (taken while running).
const char kVmsd[] = "snapshot.lastUID = \"2\"\nsnapshot.current = \"2\"\n"
                     "snapshot.numSnapshots = \"2\"\n"
                     "snapshot0.uid = \"1\"\nsnapshot0.filename = \"vm-Snapshot1.vmsn\"\n"
                     "snapshot0.type = \"0\"\n"
                     "snapshot1.uid = \"2\"\nsnapshot1.parent = \"1\"\n"
                     "snapshot1.filename = \"vm-Snapshot2.vmsn\"\nsnapshot1.type = \"1\"\n";

// A configuration text of exactly n bytes.
std::string ConfigOf(size_t n) {
  // Padding lines are added until the text has n or more bytes. The last one can overshoot: with
  // 10 bytes to go it adds 2 + 10 + 1 = 13.
  std::string text = Rux({"vm.qdsk"});
  while (text.size() < n) {
    text += "# " + std::string(std::min<size_t>(60, n - text.size()), 'x') + "\n";
  }
  // The loop ends with at least n bytes, so this resize cuts and does not extend; the newline then
  // brings the text back to n. An n below the length of the starting text keeps just its first n -
  // 1 bytes, as the 10-byte case further down relies on. n must be at least 1, because n - 1 would
  // wrap at 0.
  text.resize(n - 1);
  return text + "\n";
}

// Fixture for tests that write a checkpoint through the snapshot code or the dumper and then look
// at it from two sides: Load uses the product's own reader, Independent uses a separate one. A
// layout mistake shared by the product's writer and reader therefore still shows up.
class SnapshotCheckpoint : public snapshotTest::VmFolder {
 protected:
  void SetUp() override {
    snapshotTest::VmFolder::SetUp();
    ASSERT_TRUE(log_.Start());
  }
  // The reader's lines for a checkpoint in the VM folder.
  std::string Independent(const std::string &name) {
    // Besides printing lines, the reader leaves the contents of items as files in the VM folder,
    // which is why a test can Read "Snapshot.cfgFile.-1.-1" afterwards.
    qtest::CommandResult r = qtest::ReadCheckpointIndependently(Path("reader.py"), Path(name),
                                                                dir_);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  // Writes the VM's configuration and NVRAM into a checkpoint.
  void Store(const std::string &config, const std::string &checkpoint) {
    // A failing ASSERT leaves Store but not the test that called it, so later failures in the same
    // test can be a consequence of this one.
    SnapshotConfigInfo *info = nullptr;
    ASSERT_EQ(SnapshotConfigInfoGet(config.c_str(), SNAPSHOT_LOCK_SHARED, &info).code, 0u);
    SnapshotConfigData *data = nullptr;
    ASSERT_EQ(SnapshotConfigDataGet(info, &data).code, 0u);
    EXPECT_EQ(SnapshotCheckpointConfig(nullptr, Path(checkpoint).c_str(), data, TRUE).code, 0u);
    SnapshotConfigData_Free(data);
    SnapshotConfigInfoFree(info);
  }
  // The caller frees configData and nvramData of the result. The last argument FALSE makes the
  // same function load that Store calls with TRUE to save.
  SnapshotConfigData Load(const std::string &checkpoint, uint32 want = SNAPSHOT_SUCCESS) {
    SnapshotConfigData data = {};
    EXPECT_EQ(SnapshotCheckpointConfig(nullptr, Path(checkpoint).c_str(), &data, FALSE).code, want);
    return data;
  }
  // A checkpoint whose "MKSRUX" group holds image; finished or not.
  void WriteScreenshot(const std::string &name, const std::string &image, bool finish,
                       CryptoKey *key = nullptr) {
    Dumper *d = Dumper_Alloc();
    ASSERT_TRUE(Dumper_BeginSave(d, 2, Path(name).c_str(), TRUE, 1, key));
    ASSERT_TRUE(Dumper_BeginGroup(d, "MKSRUX"));
    // The item call takes the addresses of a pointer and a length, so both need variables here,
    // and the cast drops the const of image.
    void *data = (void *)image.data();
    uint64 length = image.size();
    ASSERT_TRUE(SnapshotCheckpointFileItem(d, TRUE, "imageData", &data, &length, 0));
    ASSERT_TRUE(Dumper_EndGroup(d));
    if (finish) {
      ASSERT_TRUE(Dumper_EndSave(d, 1));
    } else {
      // Ends the file the way a save still in progress leaves it, without Dumper_EndSave.
      ASSERT_TRUE(Dumper_PartialSave(d, 1));
    }
    Dumper_Free(d);
  }
  qtest::LogCapture log_;
};

TEST_F(SnapshotCheckpoint, ConfigurationAndNvramRoundTrip) {
  struct Case {
    const char *what;
    bool nvram;
  };
  const Case cases[] = {{"with NVRAM", true}, {"without NVRAM", false}};
  std::string nvram(3000, '\0');
  for (size_t k = 0; k < nvram.size(); k++) {
    // As 7 is odd, the pattern runs through all 256 byte values before repeating, zeros included.
    // For example k = 37 gives 259, stored as 3. A copy that stopped at a zero byte would fail the
    // comparison.
    nvram[k] = (char)(k * 7);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = ConfigOf(1000);
    std::string config = MakeVm(text, "", {"vm.qdsk"});
    // The first case leaves an NVRAM file in the folder, which would spoil the case without one.
    unlink(Path("nvram").c_str());
    if (c.nvram) {
      Write("nvram", nvram);
    }
    Store(config, "s.vmsn");
    std::string lines = Independent("s.vmsn");
    EXPECT_NE(lines.find("header magic=bed0bed0 version=7 groups=1"), std::string::npos) << lines;
    // 9192 is the 1000 bytes of text plus 8192 zero bytes of spare room, which lets a longer
    // configuration be written into the same item later.
    EXPECT_NE(lines.find("item Snapshot cfgFile -1 -1 type=63 stored=9192 size=9192"),
              std::string::npos)
        << lines;
    EXPECT_EQ(Read("Snapshot.cfgFile.-1.-1"), text + std::string(8192, '\0'));
    EXPECT_EQ(lines.find("nvramFile") != std::string::npos, c.nvram) << lines;

    SnapshotConfigData data = Load("s.vmsn");
    // The spare zeros do not come back on loading: 9192 bytes are stored, 1000 are returned.
    EXPECT_EQ(data.configLength, 1000u);
    EXPECT_EQ(std::string((const char *)data.configData, (size_t)data.configLength), text);
    if (c.nvram) {
      ASSERT_EQ(data.nvramLength, nvram.size());
      EXPECT_EQ(std::string((const char *)data.nvramData, nvram.size()), nvram);
    } else {
      // A checkpoint without NVRAM is told apart from one with empty NVRAM by a length with all
      // bits set and a null pointer.
      EXPECT_EQ(data.nvramLength, ~(uint64)0);
      EXPECT_EQ(data.nvramData, nullptr);
    }
    free(data.configData);
    free(data.nvramData);
  }
  // A checkpoint that is not there, and a VM whose configuration is gone.
  SnapshotConfigData none = Load("absent.vmsn", SNAPSHOT_DUMPER);
  free(none.configData);
  SnapshotConfigInfo *info = nullptr;
  std::string config = MakeVm(ConfigOf(100), "", {"vm.qdsk"});
  ASSERT_EQ(SnapshotConfigInfoGet(config.c_str(), SNAPSHOT_LOCK_SHARED, &info).code, 0u);
  // The file goes away after the information was read, so the failure has to come from
  // SnapshotConfigDataGet itself.
  unlink(config.c_str());
  SnapshotConfigData *data = nullptr;
  log_.Mark();
  EXPECT_EQ(SnapshotConfigDataGet(info, &data).code, (uint32)SNAPSHOT_NOTFOUND);
  EXPECT_NE(log_.Text().find("SNAPSHOT:SnapshotConfigDataGet failed 7\n"), std::string::npos);
  SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotCheckpoint, SetConfigRewritesInPlace) {
  std::string config = MakeVm(ConfigOf(1000), kVmsd, {"vm.qdsk"});
  Store(config, "vm-Snapshot1.vmsn");
  // Remembered to show at the end that the checkpoint was changed in place and not replaced by a
  // new file.
  ino_t inode = Inode("vm-Snapshot1.vmsn");
  struct Case {
    size_t length;
    uint32 want;
  };
  // The item made from 1000 bytes has room for 9192. So 6000 fits, 9192 fits exactly, and 10000 is
  // refused. The final 10 bytes check that shrinking leaves no tail of the longer text behind.
  const Case cases[] = {{1000 + 5000, SNAPSHOT_SUCCESS},
                        {1000 + 8192, SNAPSHOT_SUCCESS},
                        {1000 + 9000, SNAPSHOT_DUMPER},
                        {10, SNAPSHOT_SUCCESS}};
  std::string stored = ConfigOf(1000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    std::string text = ConfigOf(c.length);
    EXPECT_EQ(Snapshot_SetConfig(config.c_str(), 1, text.c_str()).code, c.want);
    if (c.want == SNAPSHOT_SUCCESS) {
      // A refused text must leave the previous one intact, so the expected content moves on just
      // after a success.
      stored = text;
    }
    SnapshotConfigData data = Load("vm-Snapshot1.vmsn");
    EXPECT_EQ(std::string((const char *)data.configData, (size_t)data.configLength), stored);
    free(data.configData);
    free(data.nvramData);
  }
  EXPECT_EQ(Inode("vm-Snapshot1.vmsn"), inode);
  // The dictionary in kVmsd has uids 1 and 2, so 5 is not found; a null text is rejected as an
  // invalid argument.
  EXPECT_EQ(Snapshot_SetConfig(config.c_str(), 5, "x").code, (uint32)SNAPSHOT_NOTFOUND);
  EXPECT_EQ(Snapshot_SetConfig(config.c_str(), 1, nullptr).code, (uint32)SNAPSHOT_INVAL);
}

TEST_F(SnapshotCheckpoint, Screenshots) {
  std::string image(50000, '\0');
  for (size_t k = 0; k < image.size(); k++) {
    // The pattern repeats every 251 bytes, so the image and its copy shifted by 100 differ from
    // the first byte on: 0 against 100.
    image[k] = (char)(k % 251);
  }
  // The suspended screenshot is found through checkpoint.vmState, which names the vm.vmss file
  // written below.
  std::string config = MakeVm(Rux({"vm.qdsk"}, "checkpoint.vmState = \"vm.vmss\"\n"), kVmsd,
                              {"vm.qdsk"});
  WriteScreenshot("vm-Snapshot2.vmsn", image, true);
  WriteScreenshot("vm.vmss", image.substr(100), false); // still being written

  // Start values that are neither null nor zero, so that outputs left untouched would be noticed.
  void *data = (void *)1;
  uint64 length = 1;
  ASSERT_EQ(Snapshot_GetSnapshotScreenshot(config.c_str(), 2, &data, &length).code, 0u);
  ASSERT_EQ(length, image.size());
  EXPECT_TRUE(std::string((const char *)data, (size_t)length) == image);
  free(data);

  ASSERT_EQ(Snapshot_GetSuspendedScreenshot(config.c_str(), &data, &length).code, 0u);
  ASSERT_EQ(length, image.size() - 100);
  EXPECT_TRUE(std::string((const char *)data, (size_t)length) == image.substr(100));
  free(data);

  // A powered-off snapshot has none; a missing uid or checkpoint is NOTFOUND.
  struct Case {
    int uid;
    uint32 want;
  };
  // Snapshot 1 has type 0 in kVmsd, and its missing screenshot counts as success with null data
  // and length 0. This test writes no checkpoint for it.
  const Case cases[] = {{1, SNAPSHOT_SUCCESS}, {9, SNAPSHOT_NOTFOUND}, {0, SNAPSHOT_INVAL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uid);
    data = (void *)1;
    length = 1;
    EXPECT_EQ(Snapshot_GetSnapshotScreenshot(config.c_str(), c.uid, &data, &length).code, c.want);
    // For an invalid uid the outputs are not checked, so callers should not count on them being
    // cleared.
    if (c.want != SNAPSHOT_INVAL) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0u);
    }
  }
  unlink(Path("vm-Snapshot2.vmsn").c_str());
  EXPECT_EQ(Snapshot_GetSnapshotScreenshot(config.c_str(), 2, &data, &length).code,
            (uint32)SNAPSHOT_NOTFOUND);

  // A checkpoint without the group gives DUMPER and no data.
  std::string plain = MakeVm(ConfigOf(200), kVmsd, {"vm.qdsk"});
  // Store writes configuration and NVRAM but no "MKSRUX" group, so the file is there and the
  // screenshot is not.
  Store(plain, "vm-Snapshot2.vmsn");
  EXPECT_EQ(Snapshot_GetSnapshotScreenshot(config.c_str(), 2, &data, &length).code,
            (uint32)SNAPSHOT_DUMPER);
  EXPECT_EQ(data, nullptr);
}

TEST_F(SnapshotCheckpoint, EncryptedCheckpointsUseTheInstallationKey) {
  prefTest::ScopedStore prefs;
  Preference_SetBool(TRUE, "snapshots.encrypt");
  // The test creates neither the folder nor the key; both have to appear when the first encrypted
  // checkpoint is stored.
  std::string keyFile = Path("keys/checkpoint.key");
  Preference_SetString(keyFile.c_str(), "snapshots.keyFile");

  std::string text = ConfigOf(1000);
  std::string config = MakeVm(text, kVmsd, {"vm.qdsk"});
  log_.Mark();
  Store(config, "vm-Snapshot1.vmsn");
  struct stat st;
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string keyText = Read("keys/checkpoint.key");
  // The 4 skips "key=" itself; the next 20 characters are enough to recognise the key in the log.
  std::string secret = keyText.substr(keyText.find("key=") + 4, 20);
  EXPECT_EQ(log_.Text().find(secret), std::string::npos) << "the key is never logged";
  std::string raw = Read("vm-Snapshot1.vmsn");
  // Item names must be hidden as well as contents: "cfgFile" is the name that the independent
  // reader lists for a plain checkpoint.
  EXPECT_EQ(raw.find("cfgFile"), std::string::npos);
  EXPECT_EQ(raw.find("config.version"), std::string::npos);

  SnapshotConfigData data = Load("vm-Snapshot1.vmsn");
  EXPECT_EQ(std::string((const char *)data.configData, (size_t)data.configLength), text);
  free(data.configData);
  free(data.nvramData);
  // Rewriting in place has to work on an encrypted file too, with the key that is already there.
  std::string longer = ConfigOf(3000);
  EXPECT_EQ(Snapshot_SetConfig(config.c_str(), 1, longer.c_str()).code, 0u);
  data = Load("vm-Snapshot1.vmsn");
  EXPECT_EQ(std::string((const char *)data.configData, (size_t)data.configLength), longer);
  free(data.configData);
  free(data.nvramData);
  EXPECT_EQ(Read("keys/checkpoint.key"), keyText) << "made once";

  // Without encryption the same file is refused; new files are plain.
  Preference_SetBool(FALSE, "snapshots.encrypt");
  // The key file still exists at this point, so it is the preference that decides, and an
  // encrypted file is not opened on the strength of its key alone.
  Load("vm-Snapshot1.vmsn", SNAPSHOT_DUMPER);
  Store(config, "plain.vmsn");
  Independent("plain.vmsn");
}

} // namespace
