/*
 * Writes small configurations as text into the fixture's VM folder, builds an UndopointInfo from
 * them and compares what the undo-point library reports about modes, folders, redo logs, disks and
 * state. The usual path is a table of cases, then Write of "vm.rux", then Info(), so the text must
 * be in place before the info is built. Many bodies are lambdas passed to BothSources, because the
 * same answers are expected from the info's own dictionary and from the configuration hooks; the
 * last test gives the two different contents to tell them apart. Files outlive a case, so loops
 * that add some delete the old ones first.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/undopoint/undopoint.h"
#include "lib/undopoint/undopointInt.h"
#include "lib/undopoint/undopointTestVm.h"

namespace {

using undopointTest::Rux;

class UndopointInfoTest : public undopointTest::VmFolder {
 protected:
  // Builds an info from the configuration as it stands now and copies the numbers into a vector,
  // so that a test can compare the whole list at once. The array belongs to the caller and is
  // released with free; an empty list gives an empty vector.
  std::vector<int> Enumerate() {
    int *numbers = nullptr;
    int count = -1;
    EXPECT_TRUE(Undopoint_Enumerate(Info(), &numbers, &count));
    std::vector<int> out(numbers, numbers + count);
    free(numbers);
    return out;
  }
};

// Legacy means a config.version below 7, so "6" and "8" stand on either side of the limit. A
// legacy configuration counts as auto-reverting and protected together, while a current one takes
// each property from its own key.
TEST_F(UndopointInfoTest, LegacyNonpersistentConfigurationsRevertByThemselvesAndAreProtected) {
  struct Case {
    const char *what;
    std::string rux;
    bool autoRevert, isProtected;
  };
  // An empty mode in Rux leaves the disk persistent, which is why the legacy pair of
  // "nonpersistent" and "" gives false for both. Mode and action keywords match in any case. On
  // version 8 a nonpersistent disk has no effect on either answer: "undopoint.action" decides the
  // first and "undopoint.protected" the second.
  const Case cases[] = {
      {"legacy, one nonpersistent disk", Rux("6", {{"a.qdsk", "nonpersistent"}}), true, true},
      {"legacy, mode in capitals", Rux("6", {{"a.qdsk", "NonPersistent"}}), true, true},
      {"legacy, no disks", Rux("6", {}), true, true},
      {"no version at all is legacy", "ide0:0.present = \"TRUE\"\n", true, true},
      {"legacy, a persistent disk beside", Rux("6", {{"a.qdsk", "nonpersistent"}, {"b.qdsk", ""}}),
       false, false},
      {"current, one nonpersistent disk", Rux("8", {{"a.qdsk", "nonpersistent"}}), false, false},
      {"current, no disks", Rux("8", {}), false, false},
      {"current, autoRevert action",
       Rux("8", {{"a.qdsk", ""}}, "undopoint.action = \"AUTOREVERT\"\n"), true, false},
      {"current, other action", Rux("8", {{"a.qdsk", ""}}, "undopoint.action = \"keep\"\n"), false,
       false},
      {"current, protected", Rux("8", {{"a.qdsk", ""}}, "undopoint.protected = \"TRUE\"\n"), false,
       true},
  };
  BothSources([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Write("vm.rux", c.rux);
      UndopointInfo *info = Info();
      // A failed ASSERT returns from the lambda, not from the test body around it.
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(Undopoint_IsAutoRevert(info), c.autoRevert);
      EXPECT_EQ(Undopoint_IsProtected(info), c.isProtected);
      UndopointInfoRecord record = {};
      // The mask names the fields wanted from Undopoint_GetInfo, so it is set before the call. The
      // record must agree with the direct query above.
      record.mask = UNDOPOINT_INFO_AUTOREVERT;
      Undopoint_GetInfo(info, &record);
      EXPECT_EQ(record.autoRevert, c.autoRevert);
    }
  });
}

TEST_F(UndopointInfoTest, WorkingFolderFallsBackToTheRedoLogFolderThenTheCurrentOne) {
  // The folders are made once, ahead of BothSources, because a second mkdir of the same name would
  // fail.
  ASSERT_EQ(mkdir(Path("wd").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("redo").c_str(), 0755), 0);
  // A name that exists without being a folder, to show that existence alone does not qualify a
  // working folder.
  Write("plain", "");
  struct Case {
    const char *what;
    std::string extra, want;
  };
  // The first of workingDir and redoLogDir that is a folder wins, else ".". The result keeps the
  // configured spelling: with workingDir missing, redoLogDir "redo" comes back as "redo" and not
  // as a full path.
  const Case cases[] = {
      {"working folder",
       "workingDir = \"" + Path("wd") + "\"\nredoLogDir = \"" + Path("redo") + "\"\n", Path("wd")},
      {"working folder is a file",
       "workingDir = \"" + Path("plain") + "\"\nredoLogDir = \"" + Path("redo") + "\"\n",
       Path("redo")},
      {"working folder missing", "workingDir = \"" + Path("gone") + "\"\nredoLogDir = \"redo\"\n",
       "redo"},
      {"working folder empty", "workingDir = \"\"\nredoLogDir = \"" + Path("redo") + "\"\n",
       Path("redo")},
      {"neither is a folder", "workingDir = \"plain\"\nredoLogDir = \"" + Path("gone") + "\"\n",
       "."},
      {"none set", "", "."},
  };
  BothSources([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Write("vm.rux", Rux("8", {}, c.extra));
      UndopointInfo *info = Info();
      ASSERT_NE(info, nullptr);
      char *dir = Undopoint_GetWorkingDir(info);
      EXPECT_STREQ(dir, c.want.c_str());
      free(dir);
    }
  });
}

// Needs no fixture, as the names are worked out from the path text and none of these files has to
// exist.
TEST(UndopointNames, NumberedUndoPointsCarryTheirNumberBeforeTheBaseName) {
  struct Case {
    const char *path;
    int number;
    const char *want;
  };
  // Two digits are a minimum and not a limit: 7 becomes "07_", 123 stays "123_". Number 0 stands
  // for the configuration itself and leaves the path unchanged. The prefix goes after the last
  // slash, or to the very front when there is none, as in "02_a.rux".
  const Case cases[] = {
      {"/vm/a.rux", 7, "/vm/07_a.rux"}, {"/vm/a.rux", 123, "/vm/123_a.rux"},
      {"/vm/a.rux", 0, "/vm/a.rux"},    {"/vm/a.rux", 1, "/vm/01_a.rux"},
      {"a.rux", 2, "02_a.rux"},         {"/vm/d/x.qdsk", 100, "/vm/d/100_x.qdsk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.number));
    EXPECT_EQ(UndopointNumberedName(c.path, c.number), c.want);
  }
}

TEST_F(UndopointInfoTest, EnumerateListsNumberedPointsAndTheCurrentOneLast) {
  struct Case {
    const char *what;
    int seqNum;
    std::vector<const char *> files;
    std::vector<int> want;
  };
  // The current point is numbered seqNum + 1. With seqNum 3 and files 01 and 03, the gap at 2 is
  // skipped and 4 closes the list. With seqNum 1 the list is 1 and 2, where 2 is the current point
  // and does not come from "02_vm.rux". With seqNum 0 the current point is listed only if
  // "vm.rux.sav" exists.
  const Case cases[] = {
      {"nothing", 0, {}, {}},
      {"a saved configuration", 0, {"vm.rux.sav"}, {1}},
      {"numbered points 1 and 3", 3, {"01_vm.rux", "03_vm.rux"}, {1, 3, 4}},
      {"numbered point beyond seqNum is not listed", 1, {"01_vm.rux", "02_vm.rux"}, {1, 2}},
  };
  BothSources([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Clears what an earlier case or the earlier source left behind, since a stray numbered file
      // would change the list. Unlinking a name that is absent just fails, and the result is
      // ignored.
      for (const char *f : {"vm.rux.sav", "01_vm.rux", "02_vm.rux", "03_vm.rux"}) {
        unlink(Path(f).c_str());
      }
      Write("vm.rux", Rux("8", {}, "undopoints.seqNum = \"" + std::to_string(c.seqNum) + "\"\n"));
      for (const char *f : c.files) {
        Write(f, "config.version = \"8\"\n");
      }
      EXPECT_EQ(Enumerate(), c.want);
    }
  });
  // An info whose configuration has gone is refused.
  UseHooks(false);
  ASSERT_NE(Info(), nullptr);
  // The info is built while the file still exists and loses it afterwards, so the refusal comes
  // from Undopoint_Enumerate and not from loading.
  unlink(Path("vm.rux").c_str());
  int *numbers = nullptr;
  int count = 0;
  // Uses the info kept in info_; the Enumerate helper would call Info() again and try to load the
  // deleted file.
  EXPECT_FALSE(Undopoint_Enumerate(info_, &numbers, &count));
  EXPECT_NE(LogText().find("Invalid undopoint info.\n"), std::string::npos);
}

TEST_F(UndopointInfoTest, RedoLogsAreFoundByParentContentIdOrBesideTheLegacyDisk) {
  ASSERT_EQ(mkdir(Path("wd").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("empty").c_str(), 0755), 0);
  undopointTest::Content d = MakeDisk("d.qdsk", 1);
  undopointTest::Content e = MakeDisk("e.qdsk", 2);
  // A redo log of another disk under a name that begins the same way, and the
  // disk's own one with more after ".REDO".
  MakeRedo("e.qdsk", "wd/d.qdsk.REDO", 100, 3, e);
  // This log has the longer name but the right parent, so a search of "wd" for d.qdsk must pass
  // over "d.qdsk.REDO", whose parent is e.qdsk, and settle on this one.
  MakeRedo("d.qdsk", "wd/d.qdsk.REDO_a01234", 100, 4, d);
  MakeRedo("d.qdsk", "d.qdsk.REDO", 100, 5, d);
  // The name does not begin with "d.qdsk.REDO", so the folder search cannot find it; it is reached
  // only through the "ide0:0.redo" key.
  MakeRedo("d.qdsk", "recorded.REDO", 100, 6, d);
  struct Case {
    const char *what;
    std::string rux;
    std::string want; // "" for none
  };
  // A recorded redo log wins while its file exists; "gone.REDO" falls back to the search. A legacy
  // configuration without redoLogDir gets the name beside the disk even if no such file exists, as
  // for e.qdsk, whereas a search by CID that finds nothing gives no name at all.
  const Case cases[] = {
      {"current: working folder, by CID",
       Rux("8", {{"d.qdsk", "undoable"}}, "workingDir = \"wd\"\n"), Path("wd/d.qdsk.REDO_a01234")},
      {"current: the configuration's folder by default", Rux("8", {{"d.qdsk", "undoable"}}),
       Path("d.qdsk.REDO")},
      {"current: no match in the working folder",
       Rux("8", {{"d.qdsk", "undoable"}}, "workingDir = \"empty\"\n"), ""},
      {"legacy: beside the disk", Rux("6", {{"d.qdsk", "undoable"}}), Path("d.qdsk.REDO")},
      {"legacy: in the redo-log folder",
       Rux("6", {{"d.qdsk", "undoable"}}, "redoLogDir = \"wd\"\n"), Path("wd/d.qdsk.REDO_a01234")},
      {"legacy: expected name even when missing", Rux("6", {{"e.qdsk", "undoable"}}),
       Path("e.qdsk.REDO")},
      {"recorded redo log", Rux("8", {{"d.qdsk", "undoable"}}, "ide0:0.redo = \"recorded.REDO\"\n"),
       Path("recorded.REDO")},
      {"recorded redo log missing",
       Rux("8", {{"d.qdsk", "undoable"}}, "workingDir = \"wd\"\nide0:0.redo = \"gone.REDO\"\n"),
       Path("wd/d.qdsk.REDO_a01234")},
  };
  BothSources([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Write("vm.rux", c.rux);
      UndopointInfo *info = Info();
      ASSERT_NE(info, nullptr);
      char *fileName = nullptr, *redoLog = nullptr;
      UndopointDiskMode mode = (UndopointDiskMode)0;
      ASSERT_TRUE(Undopoint_GetDiskInfo(info, "ide0:0", &fileName, &redoLog, &mode, nullptr));
      EXPECT_EQ(mode, UNDOPOINT_DISK_UNDOABLE);
      // The file name comes back as a full path although the configuration holds a bare one. Which
      // disk to expect is read from the case's own text, as only one case mentions e.qdsk.
      EXPECT_EQ(std::string(fileName),
                Path(c.rux.find("e.qdsk") != std::string::npos ? "e.qdsk" : "d.qdsk"));
      // A missing redo log is a null pointer, turned into "" here because std::string cannot be
      // built from null.
      EXPECT_EQ(std::string(redoLog != nullptr ? redoLog : ""), c.want);
      free(fileName);
      free(redoLog);
    }
  });
}

TEST_F(UndopointInfoTest, AnUnknownModeKeywordIsRefusedWithAWarning) {
  BothSources([&] {
    Write("vm.rux", Rux("8", {{"a.qdsk", ""}, {"b.qdsk", "sometimes"}}));
    // One bad keyword refuses the whole info, although the first disk is valid.
    EXPECT_EQ(Info(), nullptr);
    EXPECT_NE(LogText().find("Undo: Got invalid disk mode 'sometimes' for 'ide0:1'\n"),
              std::string::npos);
  });
}

TEST_F(UndopointInfoTest, DiskNodesCountOnlyWhenPresentAndOfADiskType) {
  // Each node tests one condition. scsi0:0 is present itself, but its controller has no
  // "scsi0.present", so it does not count. scsi1:14 names an ATA type on a SCSI node and is left
  // out. A node without a deviceType counts as a disk, and the type matches in any case, as ide1:1
  // shows.
  std::string rux = "config.version = \"8\"\n"
                    "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.qdsk\"\n"
                    "ide0:1.present = \"FALSE\"\nide0:1.fileName = \"b.qdsk\"\n"
                    "ide1:0.present = \"TRUE\"\nide1:0.fileName = \"c.iso\"\n"
                    "ide1:0.deviceType = \"cdrom-image\"\n"
                    "ide1:1.present = \"TRUE\"\nide1:1.fileName = \"d.qdsk\"\n"
                    "ide1:1.deviceType = \"ATA-HARDDISK\"\n"
                    "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"e.qdsk\"\n"
                    "scsi1.present = \"TRUE\"\n"
                    "scsi1:15.present = \"TRUE\"\nscsi1:15.fileName = \"f.qdsk\"\n"
                    "scsi1:15.deviceType = \"scsi-hardDisk\"\n"
                    "scsi1:14.present = \"TRUE\"\nscsi1:14.fileName = \"g.qdsk\"\n"
                    "scsi1:14.deviceType = \"ata-hardDisk\"\n"
                    "scsi1:13.present = \"TRUE\"\nscsi1:13.mode = \"independent-persistent\"\n"
                    "scsi1:13.fileName = \"/abs/h.qdsk\"\n";
  BothSources([&] {
    Write("vm.rux", rux);
    UndopointInfo *info = Info();
    ASSERT_NE(info, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < info->disks.numDisks; i++) {
      got.push_back(std::string(info->disks.disks[i].node) + "=" + info->disks.disks[i].path);
    }
    // The table follows the node numbers, not the order of the text: scsi1:13 is written last but
    // comes before scsi1:15. Relative names are joined to the configuration's folder and
    // "/abs/h.qdsk" stays as it is.
    std::vector<std::string> want = {"ide0:0=" + Path("a.qdsk"), "ide1:1=" + Path("d.qdsk"),
                                     "scsi1:13=/abs/h.qdsk", "scsi1:15=" + Path("f.qdsk")};
    EXPECT_EQ(got, want);
    UndopointInfoRecord record = {};
    record.mask = UNDOPOINT_INFO_HAS_INDEPENDENT_DISK;
    Undopoint_GetInfo(info, &record);
    // Comes from scsi1:13, the one node with an independent mode.
    EXPECT_TRUE(record.hasIndependentDisk);
  });
}

TEST_F(UndopointInfoTest, InfoRecordTellsTheSuspendStateAndTheRedoLogs) {
  ASSERT_EQ(mkdir(Path("wd").c_str(), 0755), 0);
  undopointTest::Content d = MakeDisk("d.qdsk", 1);
  MakeDisk("e.qdsk", 2);
  // Only d.qdsk gets a redo log, so undoablesHaveRedo is false as long as e.qdsk is undoable too.
  MakeRedo("d.qdsk", "wd/d.qdsk.REDO", 0, 3, d);
  struct Case {
    const char *what;
    std::string extra;
    std::vector<const char *> files;
    uint32 state;
    bool savedState, undoablesHaveRedo;
    bool savedTime;
  };
  // A "vm.vmsn" counts as the suspend state only together with restoreFromCheckpoint; alone it
  // leaves the state at NONE. hasSavedState is expected in every case, even the last, which writes
  // no files. A saved time is expected just where "vm.rux.sav" exists.
  const Case cases[] = {
      {"suspended", "", {"wd/vm.vmss"}, UNDOPOINT_STATE_SUSPENDED, true, false, false},
      {"named suspend file",
       "checkpoint.cptConfigName = \"other\"\n",
       {"wd/other.vmss"},
       UNDOPOINT_STATE_SUSPENDED,
       true,
       false,
       false},
      {"checkpoint kept as the suspend state",
       "undopoint.restoreFromCheckpoint = \"TRUE\"\n",
       {"wd/vm.vmsn", "vm.rux.sav"},
       UNDOPOINT_STATE_RESTORE_CHECKPOINT,
       true,
       false,
       true},
      {"checkpoint alone", "", {"wd/vm.vmsn"}, UNDOPOINT_STATE_NONE, true, false, false},
      {"only d undoable",
       "ide0:1.mode = \"persistent\"\n",
       {},
       UNDOPOINT_STATE_NONE,
       true,
       true,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *f : {"wd/vm.vmss", "wd/other.vmss", "wd/vm.vmsn", "vm.rux.sav"}) {
      unlink(Path(f).c_str());
    }
    std::string rux = "config.version = \"8\"\nworkingDir = \"wd\"\n"
                      "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"d.qdsk\"\n"
                      "ide0:0.mode = \"undoable\"\n"
                      "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"e.qdsk\"\n" +
                      c.extra;
    // Adds the default mode of the second disk only if the case has not set one, so that the key
    // never stands twice in the text.
    if (c.extra.find("ide0:1.mode") == std::string::npos) {
      rux += "ide0:1.mode = \"undoable\"\n";
    }
    Write("vm.rux", rux);
    for (const char *f : c.files) {
      Write(f, "x");
    }
    UseHooks(false);
    UndopointInfo *info = Info();
    ASSERT_NE(info, nullptr);
    UndopointInfoRecord record = {};
    record.mask = 0x3f;
    Undopoint_GetInfo(info, &record);
    EXPECT_EQ(record.state, c.state);
    EXPECT_EQ(record.hasSavedState, c.savedState);
    EXPECT_EQ(record.undoablesHaveRedo, c.undoablesHaveRedo);
    EXPECT_FALSE(record.hasIndependentDisk);
    EXPECT_EQ(record.savedTime[0] != '\0', c.savedTime);
  }
}

TEST_F(UndopointInfoTest, DiskKeysComeFromTheConfigurationEitherWay) {
  CryptoCipher *cipher = nullptr;
  CryptoKey *key = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
  char *text = nullptr;
  uint32 length = 0;
  ASSERT_EQ(CryptoKey_Export(key, nullptr, &text, &length), CRYPTO_ERROR_SUCCESS);
  // Built from the pointer and the reported length, so it does not depend on a terminator. The
  // copy must be made before the text is freed.
  std::string keyText(text, length);
  free(text);
  CryptoKey_Release(key);
  BothSources([&] {
    Write("vm.rux",
          Rux("8", {{"a.qdsk", ""}, {"b.qdsk", ""}}, "ide0:0.key = \"" + keyText + "\"\n"));
    UndopointInfo *info = Info();
    ASSERT_NE(info, nullptr);
    // Checked as fatal, because the lines below index the first two entries of the table.
    ASSERT_EQ(info->disks.numDisks, 2);
    ASSERT_NE(info->disks.disks[0].key, nullptr);
    EXPECT_EQ(KeySafeUserKeyList_GetCount(info->disks.disks[0].key), 1u);
    // The second disk has no "ide0:1.key", and an absent key leaves a null list, not an empty one.
    EXPECT_EQ(info->disks.disks[1].key, nullptr);
  });
}

} // namespace

namespace {

TEST_F(UndopointInfoTest, WithoutItsOwnDictionaryAnInfoReadsOnlyThroughTheHooks) {
  // The hooks hold one configuration, the file on disk another.
  Write("vm.rux", Rux("6", {{"a.qdsk", "nonpersistent"}}, "undopoints.seqNum = \"4\"\n"));
  // The order matters: the hooks take the version 6 text from the file, and only then is the file
  // overwritten with version 8. From here on each source gives different answers.
  undopointTest::ConfigDouble::Load(Path("vm.rux"));
  Write("vm.rux", Rux("8", {{"a.qdsk", ""}, {"b.qdsk", ""}}));
  struct Case {
    bool load;
    int numDisks, seqNum;
    bool autoRevert;
  };
  // Through the hooks come one disk, seqNum 4 and the legacy auto-revert. From the file come two
  // disks, no auto-revert, and a seqNum of 0 because the key is absent.
  const Case cases[] = {{false, 1, 4, true}, {true, 2, 0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.load ? "own dictionary" : "configuration hooks");
    Undopoint_SetLoadConfig(c.load ? TRUE : FALSE);
    // Built directly and not through Info(), so the loop has to free it itself. The load setting
    // must be chosen before this call.
    UndopointInfo *info = Undopoint_InitInfo(Path("vm.rux").c_str(), nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->disks.numDisks, c.numDisks);
    EXPECT_EQ(info->seqNum, c.seqNum);
    EXPECT_EQ(Undopoint_IsAutoRevert(info), c.autoRevert);
    Undopoint_FreeInfo(info);
  }
}

} // namespace
