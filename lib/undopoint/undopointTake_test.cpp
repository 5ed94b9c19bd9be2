/*
 * Runs the undo point calls on small VMs built in a test folder and checks what is left on disk:
 * file contents, configuration values, logged lines and posted messages. A test writes its files,
 * opens them with Info(), which sets info_, makes the call and reads the files back. Info() has to
 * be called again after the files change, since info_ holds what was read when it was opened.
 * Tests wrapped in BothSources run their body in rounds, and Clean() empties the folder at the
 * start of each. The later fixtures add numbered undo points and encrypted configurations.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/dict/dictionary.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/undopoint/undopoint.h"
#include "lib/undopoint/undopointInt.h"
#include "lib/undopoint/undopointTestVm.h"
#include "lib/user/msg.h"

namespace {

using undopointTest::Content;
using undopointTest::Rux;

// The text of UNDOPOINT_MSG_COMBINE_FAILED without its message id, which does not appear in what
// is posted.
const char kCombineFailed[] = "An error occurred while combining the previous snapshot.  Please "
                              "correct the problem and try again.\n";

// Adds to the VM folder a list of the files a test makes, so that the same body can be run again
// from an empty folder.
class UndopointTakeTest : public undopointTest::VmFolder {
 protected:
  // A fresh VM folder content for each round of BothSources.
  void Clean() {
    // Only names given to Note() are removed. A file that a test makes or causes to be made but
    // does not list would still be there in the next round.
    for (const std::string &name : testFiles_) {
      qtest::RemoveTree(Path(name));
    }
    // Messages left over from the round before would otherwise be found by the checks of this one.
    Msg_Reset(FALSE);
    PostedText().clear();
  }
  // Gives 0 for a file that does not exist. A file replaced through a rename gets a different
  // inode, while one rewritten in place keeps its own, which is how the revert test tells them
  // apart.
  ino_t Inode(const std::string &name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void Note(std::initializer_list<const char *> names) {
    testFiles_.insert(testFiles_.end(), names.begin(), names.end());
  }
  // Starts empty in every test, because gtest builds a new fixture object for each.
  std::vector<std::string> testFiles_;
};

TEST_F(UndopointTakeTest, TakeSwitchesDisksToUndoableAndCopiesTheBackups) {
  Note({"vm.rux", "vm.rux.sav", "vm.nvram", "vm.nvram.sav", "vm.png", "vm.png.sav", "a.qdsk",
        "b.qdsk"});
  BothSources([&] {
    Clean();
    MakeDisk("a.qdsk", 1);
    MakeDisk("b.qdsk", 2);
    // One disk has no mode set and the other is independent, so a single take shows both the
    // switch to undoable and the disk that has to be left alone.
    Write("vm.rux", Rux("8", {{"a.qdsk", ""}, {"b.qdsk", "independent-persistent"}},
                        "nvram = \"vm.nvram\"\nmemsize = \"256\"\n"));
    Write("vm.nvram", "nvram bytes");
    Write("vm.png", "picture");
    ASSERT_NE(Info(), nullptr);
    ASSERT_TRUE(Undopoint_Take(info_, 0, nullptr, nullptr));
    EXPECT_EQ(FileValue("vm.rux", "ide0:0.mode"), "undoable");
    EXPECT_EQ(FileValue("vm.rux", "ide0:1.mode"), "independent-persistent");
    // Values equal to their defaults are left unset, as they were.
    EXPECT_EQ(FileValue("vm.rux", "undopoints.seqNum"), "");
    EXPECT_EQ(FileValue("vm.rux", "undopoint.restoreFromCheckpoint"), "");
    EXPECT_EQ(FileValue("vm.rux", "undopoint.checkpointedOnline"), "");
    // The two are equal because the backup is copied after the configuration has been written with
    // its new modes.
    EXPECT_EQ(Read("vm.rux.sav"), Read("vm.rux"));
    EXPECT_EQ(Read("vm.nvram.sav"), "nvram bytes");
    EXPECT_EQ(Read("vm.png.sav"), "picture");
    // The undo point now exists and is listed as the current one.
    ASSERT_NE(Info(), nullptr);
    EXPECT_TRUE(Undopoint_Exists(info_));
    // Undopoint_Enumerate hands over an array that the caller frees. With sequence number 0 the
    // only entry is 0 + 1 = 1.
    int *numbers = nullptr;
    int count = 0;
    ASSERT_TRUE(Undopoint_Enumerate(info_, &numbers, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(numbers[0], 1);
    free(numbers);
  });
}

TEST_F(UndopointTakeTest, SuspendStateBecomesTheCheckpointAndComesBackOnCommit) {
  Note({"vm.rux", "vm.rux.sav", "a.qdsk", "vm.vmss", "vm.vmsn"});
  BothSources([&] {
    Clean();
    MakeDisk("a.qdsk", 1);
    Write("vm.rux", Rux("8", {{"a.qdsk", ""}}));
    Write("vm.vmss", "suspended state");
    ASSERT_NE(Info(), nullptr);
    ASSERT_TRUE(Undopoint_Take(info_, 0, nullptr, nullptr));
    // The file was moved, not copied: the suspend name is free and the checkpoint has its content.
    EXPECT_FALSE(Exists("vm.vmss"));
    EXPECT_EQ(Read("vm.vmsn"), "suspended state");
    EXPECT_EQ(FileValue("vm.rux", "undopoint.restoreFromCheckpoint"), "TRUE");
    ASSERT_NE(Info(), nullptr);
    UndopointInfoRecord record = {};
    record.mask = UNDOPOINT_INFO_STATE;
    Undopoint_GetInfo(info_, &record);
    EXPECT_EQ(record.state, (uint32)UNDOPOINT_STATE_RESTORE_CHECKPOINT);

    // Committing runs the move the other way, so a VM that was suspended when the undo point was
    // taken can be resumed again.
    ASSERT_TRUE(Undopoint_Delete(info_, 1, nullptr, nullptr));
    EXPECT_EQ(Read("vm.vmss"), "suspended state");
    EXPECT_FALSE(Exists("vm.vmsn"));
    EXPECT_FALSE(Exists("vm.rux.sav"));
    // Here the entry reads "FALSE" and not empty, because the take had already put "TRUE" in the
    // file and the commit overwrites it.
    EXPECT_EQ(FileValue("vm.rux", "undopoint.restoreFromCheckpoint"), "FALSE");
    EXPECT_EQ(FileValue("vm.rux", "ide0:0.mode"), "persistent");
  });
}

TEST_F(UndopointTakeTest, TakeOfARunningVmKeepsItsCheckpointAndAStaleOneGoesOffline) {
  Note({"vm.rux", "vm.rux.sav", "a.qdsk", "vm.vmsn"});
  BothSources([&] {
    Clean();
    MakeDisk("a.qdsk", 1);
    Write("vm.rux", Rux("8", {{"a.qdsk", ""}}));
    // Written before the call because an online take expects the checkpoint to be there and does
    // not make one.
    Write("vm.vmsn", "running checkpoint");
    ASSERT_NE(Info(), nullptr);
    ASSERT_TRUE(Undopoint_TakeOnline(info_, nullptr, nullptr));
    EXPECT_EQ(Read("vm.vmsn"), "running checkpoint");
    EXPECT_EQ(FileValue("vm.rux", "undopoint.restoreFromCheckpoint"), "TRUE");
    ASSERT_NE(Info(), nullptr);
    EXPECT_TRUE(Undopoint_IsCheckpointedOnline(info_));

    // Without an undo point, a take offline finds a checkpoint that belongs to
    // no suspend state and deletes it.
    Write("vm.rux", Rux("8", {{"a.qdsk", ""}}));
    // With the saved configuration gone and the disk no longer undoable, the take does not start
    // with a commit, which would deal with the checkpoint in its own way.
    unlink(Path("vm.rux.sav").c_str());
    Write("vm.vmsn", "stale checkpoint");
    ASSERT_NE(Info(), nullptr);
    ASSERT_TRUE(Undopoint_Take(info_, 0, nullptr, nullptr));
    EXPECT_FALSE(Exists("vm.vmsn"));
    EXPECT_NE(LogText().find("Undo: Deleting unexpected file : '" + Path("vm.vmsn") + "'.\n"),
              std::string::npos);
    // The deleted checkpoint must not be asked for on a revert, and as there was no suspend file
    // the flag stays at its default.
    EXPECT_EQ(FileValue("vm.rux", "undopoint.restoreFromCheckpoint"), "");
    ASSERT_NE(Info(), nullptr);
    EXPECT_FALSE(Undopoint_IsCheckpointedOnline(info_));
  });
}

TEST_F(UndopointTakeTest, TakeWhileAnUndoPointExistsCommitsItFirst) {
  Note({"vm.rux", "vm.rux.sav", "a.qdsk", "a.qdsk.REDO"});
  BothSources([&] {
    Clean();
    Content a = MakeDisk("a.qdsk", 1);
    Write("vm.rux", Rux("8", {{"a.qdsk", "undoable"}}));
    Write("vm.rux.sav", Read("vm.rux"));
    // MakeRedo returns the content as read through the redo log, so from here on a is what the
    // disk itself has to hold after the commit.
    a = MakeRedo("a.qdsk", "a.qdsk.REDO", 10, 7, a);
    ASSERT_TRUE(Reads("a.qdsk.REDO", a));
    ASSERT_NE(Info(), nullptr);
    ASSERT_TRUE(Undopoint_Take(info_, 0, nullptr, nullptr));
    EXPECT_FALSE(Exists("a.qdsk.REDO"));
    EXPECT_TRUE(Reads("a.qdsk", a));
    // The commit set the disk to persistent and the take that followed set it back, so "undoable"
    // together with the missing redo log shows that both ran.
    EXPECT_EQ(FileValue("vm.rux", "ide0:0.mode"), "undoable");
    EXPECT_TRUE(Exists("vm.rux.sav"));
    EXPECT_EQ(PostedText(), "");
  });
}

TEST_F(UndopointTakeTest, LegacySuspendedVmIsRefused) {
  MakeDisk("a.qdsk", 1);
  // The configuration version is what makes this VM a legacy one; the other take tests with a
  // suspend file use version 8 and are allowed to go on.
  std::string rux = Rux("6", {{"a.qdsk", "persistent"}});
  Write("vm.rux", rux);
  Write("vm.vmss", "suspended");
  UseHooks(false);
  ASSERT_NE(Info(), nullptr);
  EXPECT_FALSE(Undopoint_Take(info_, 0, nullptr, nullptr));
  EXPECT_NE(LogText().find("Snapshot failed because an unexpected suspend file is found. In legacy "
                           "compatibility mode, a snapshot cannot be set when the VM is suspended. "
                           "First power off the virtual machine, or remove the suspend file if you "
                           "are sure the virtual machine was not previously suspended.\n"),
            std::string::npos);
  // The refusal comes before any change, so the configuration has to be the same byte for byte.
  EXPECT_EQ(Read("vm.rux"), rux);
  EXPECT_TRUE(Exists("vm.vmss"));
  EXPECT_FALSE(Exists("vm.rux.sav"));
}

TEST_F(UndopointTakeTest, TakeReportsACopyOrAMoveThatFails) {
  MakeDisk("a.qdsk", 1);
  UseHooks(false);
  // The saved configuration cannot be written (a folder holds its name).
  Write("vm.rux", Rux("8", {{"a.qdsk", ""}}));
  // A folder under the target name makes the copy fail whatever rights the test runs with.
  ASSERT_EQ(mkdir(Path("vm.rux.sav").c_str(), 0755), 0);
  ASSERT_NE(Info(), nullptr);
  EXPECT_FALSE(Undopoint_Take(info_, 0, nullptr, nullptr));
  EXPECT_NE(LogText().find("Undo: CreateBackupFiles: failed to copy from " + Path("vm.rux") +
                           " to " + Path("vm.rux.sav") + ".\n"),
            std::string::npos);
  // rmdir works only on an empty folder, so this also shows that the failed copy left nothing
  // inside.
  ASSERT_EQ(rmdir(Path("vm.rux.sav").c_str()), 0);

  // The suspend file cannot take the checkpoint name (a folder that is not
  // empty holds it): no undo point, the suspend state stays where it was.
  std::string rux = Rux("8", {{"a.qdsk", ""}});
  Write("vm.rux", rux);
  Write("vm.vmss", "suspended");
  ASSERT_EQ(mkdir(Path("vm.vmsn").c_str(), 0755), 0);
  Write("vm.vmsn/x", "");
  // Clears messages from the first half, so that the one looked for below can only come from the
  // second take.
  Msg_Reset(FALSE);
  ASSERT_NE(Info(), nullptr);
  EXPECT_FALSE(Undopoint_Take(info_, 0, nullptr, nullptr));
  // A take that fails while creating appends its message without posting it, so it is read from
  // the pending messages and not from PostedText().
  std::string messages = Msg_GetMessages() != nullptr ? Msg_GetMessages() : "";
  EXPECT_NE(messages.find("Unable to rename \"" + Path("vm.vmss") + "\" to \"" + Path("vm.vmsn") +
                          "\".\n"),
            std::string::npos)
      << messages;
  EXPECT_EQ(Read("vm.vmss"), "suspended");
  // The move is tried before the configuration is changed, so nothing had been written when it
  // failed.
  EXPECT_EQ(Read("vm.rux"), rux);
  EXPECT_FALSE(Exists("vm.rux.sav"));
}

TEST_F(UndopointTakeTest, RevertRestoresTheBackupsAndKeepsTheUsersUndoSettings) {
  Note({"vm.rux", "vm.rux.sav", "vm.nvram", "vm.nvram.sav", "vm.png", "vm.png.sav", "a.qdsk", "wd",
        "wd/vm.vmss"});
  BothSources([&] {
    Clean();
    ASSERT_EQ(mkdir(Path("wd").c_str(), 0755), 0);
    Content a = MakeDisk("a.qdsk", 1);
    // The working directory is a folder of its own, so the test also shows that the suspend file,
    // the screenshot and the redo log are looked for there, while the NVRAM file stays beside the
    // configuration.
    std::string extra = "nvram = \"vm.nvram\"\nworkingDir = \"wd\"\nmemsize = \"256\"\n";
    Write("vm.rux", Rux("8", {{"a.qdsk", ""}}, extra));
    Write("vm.nvram", "nvram at the undo point");
    ASSERT_NE(Info(), nullptr);
    ASSERT_TRUE(Undopoint_Take(info_, 0, nullptr, nullptr));
    // No screenshot existed at the take, so none was saved. The revert below relies on that to
    // delete the later one.
    EXPECT_FALSE(Exists("vm.png.sav"));

    // The VM runs on: a redo log, a changed configuration, NVRAM and screenshot,
    // and a suspend state.
    MakeRedo("a.qdsk", "wd/a.qdsk.REDO-000001", 0, 9, a);
    std::string changed = Read("vm.rux");
    changed += "undopoint.action = \"autoRevert\"\nundopoint.protected = \"TRUE\"\n"
               "gui.restricted = \"TRUE\"\n";
    size_t at = changed.find("memsize = \"256\"");
    ASSERT_NE(at, std::string::npos);
    // 15 is the length of the text being replaced: 7 for the name, 3 for the equals sign with its
    // spaces and 5 for the quoted number. This setting is an ordinary one, which the revert has to
    // undo.
    changed.replace(at, 15, "memsize = \"512\"");
    Write("vm.rux", changed);
    Write("vm.nvram", "nvram later");
    Write("wd/vm.png", "screenshot later");
    Write("wd/vm.vmss", "suspended later");

    ASSERT_NE(Info(), nullptr);
    // Taken before the revert. The new file is made while the old one still exists, so the two
    // cannot share an inode.
    ino_t configInode = Inode("vm.rux"), nvramInode = Inode("vm.nvram");
    ASSERT_TRUE(Undopoint_Revert(info_, 1));
    // Put back by a copy beside and a rename, never rewritten in place.
    EXPECT_NE(Inode("vm.rux"), configInode);
    EXPECT_NE(Inode("vm.nvram"), nvramInode);
    // The ordinary setting goes back to its old value, while the three undo settings below survive
    // because they are put into the saved configuration before it is copied back.
    EXPECT_EQ(FileValue("vm.rux", "memsize"), "256");
    EXPECT_EQ(FileValue("vm.rux", "ide0:0.mode"), "undoable");
    EXPECT_EQ(FileValue("vm.rux", "undopoint.action"), "autoRevert");
    EXPECT_EQ(FileValue("vm.rux", "undopoint.protected"), "TRUE");
    EXPECT_EQ(FileValue("vm.rux", "gui.restricted"), "TRUE");
    EXPECT_EQ(Read("vm.nvram"), "nvram at the undo point");
    EXPECT_FALSE(Exists("wd/vm.png")); // none at the undo point
    EXPECT_FALSE(Exists("wd/vm.vmss"));
    EXPECT_FALSE(Exists("wd/a.qdsk.REDO-000001"));
    // The disk was never written after the take; with the redo log gone its old content shows
    // again.
    EXPECT_TRUE(Reads("a.qdsk", a));
    // The undo point stays.
    EXPECT_TRUE(Exists("vm.rux.sav"));
    EXPECT_TRUE(Exists("vm.nvram.sav"));
  });
}

// Starts from a VM that already has older undo points, whose files carry a "01_" or "02_" prefix
// before the current name. MakeNumbered has to be called before Info().
class UndopointNumberedTest : public UndopointTakeTest {
 protected:
  // seqNum 2: numbered points 1 and 2 with their configuration, checkpoint and
  // disk, and the current one.
  void MakeNumbered() {
    UseHooks(false);
    // Each disk gets different content, so that a test can tell which undo point's disk ended up
    // under a name.
    current_ = MakeDisk("a.qdsk", 1);
    one_ = MakeDisk("01_a.qdsk", 2);
    two_ = MakeDisk("02_a.qdsk", 3);
    // With sequence number 2 the current undo point is number 3, and its files are the ones
    // without a prefix.
    Write("vm.rux", Rux("8", {{"a.qdsk", "undoable"}}, "undopoints.seqNum = \"2\"\n"));
    Write("vm.rux.sav", Read("vm.rux"));
    // The memsize values differ for the same reason as the disks: they show which configuration
    // has become the current one.
    Write("01_vm.rux", Rux("8", {{"a.qdsk", ""}}, "memsize = \"1\"\n"));
    Write("02_vm.rux", Rux("8", {{"a.qdsk", ""}}, "memsize = \"2\"\n"));
    Write("vm.vmsn", "checkpoint now");
    Write("01_vm.vmsn", "checkpoint 1");
    Write("02_vm.vmsn", "checkpoint 2");
  }
  Content current_, one_, two_;
};

TEST_F(UndopointNumberedTest, RevertToTheCurrentPointKeepsTheNumberedOnes) {
  MakeNumbered();
  ASSERT_NE(Info(), nullptr);
  // 3 is the sequence number plus one, so nothing is newer than the target and no files are
  // deleted or renumbered. The checkpoint stays too, since a revert throws away the suspend state
  // and not the checkpoint.
  ASSERT_TRUE(Undopoint_Revert(info_, 3));
  for (const char *f : {"01_vm.rux", "02_vm.rux", "01_vm.vmsn", "02_vm.vmsn", "vm.vmsn"}) {
    EXPECT_TRUE(Exists(f)) << f;
  }
  EXPECT_TRUE(Reads("01_a.qdsk", one_));
  EXPECT_TRUE(Reads("02_a.qdsk", two_));
  EXPECT_TRUE(Reads("a.qdsk", current_));
}

TEST_F(UndopointNumberedTest, RevertToAnOlderPointGivesItsFilesTheCurrentNames) {
  MakeNumbered();
  ASSERT_NE(Info(), nullptr);
  // Point 3 loses its files under the current names, point 2 its "02_" files, and the "01_" files
  // are then renamed to the names that have become free.
  ASSERT_TRUE(Undopoint_Revert(info_, 1));
  EXPECT_EQ(FileValue("vm.rux", "memsize"), "1");
  EXPECT_EQ(Read("vm.vmsn"), "checkpoint 1");
  EXPECT_TRUE(Reads("a.qdsk", one_));
  // Those of point 2 were deleted and those of point 1 renamed, so no prefixed name may be left
  // from either.
  for (const char *f :
       {"01_vm.rux", "02_vm.rux", "01_vm.vmsn", "02_vm.vmsn", "01_a.qdsk", "02_a.qdsk"}) {
    EXPECT_FALSE(Exists(f)) << f;
  }
}

TEST_F(UndopointNumberedTest, RevertRefusesNumbersItCannotGoBackTo) {
  MakeNumbered();
  // Point 2 still has its disk and its checkpoint, but without the configuration it counts as
  // missing.
  unlink(Path("02_vm.rux").c_str());
  std::string before = Read("vm.rux");
  struct Case {
    int number;
    const char *log;
  };
  // Numbers below 1 and above 3 fall outside the range for sequence number 2, while 2 lies inside
  // it and is refused only because its configuration is gone.
  const Case cases[] = {
      {0, "Undopoint number out of bounds: 0 \n"},
      {-1, "Undopoint number out of bounds: -1 \n"},
      {4, "Undopoint number out of bounds: 4 \n"},
      {2, "Undopoint number 2 does not exist or is incomplete.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_NE(Info(), nullptr);
    EXPECT_FALSE(Undopoint_Revert(info_, c.number));
    EXPECT_NE(LogText().find(c.log), std::string::npos);
    // Every case must be turned down before the first file is changed, so the same folder serves
    // for all of them.
    EXPECT_EQ(Read("vm.rux"), before);
    EXPECT_TRUE(Exists("01_vm.rux"));
    EXPECT_TRUE(Reads("a.qdsk", current_));
  }
  // A sequence number no VM reaches is refused before any walk over it.
  Write("vm.rux", Rux("8", {{"a.qdsk", "undoable"}}, "undopoints.seqNum = \"2147483647\"\n"));
  ASSERT_NE(Info(), nullptr);
  EXPECT_FALSE(Undopoint_Revert(info_, 1));
  EXPECT_NE(LogText().find("Exceeded maximum of 100000 undopoints\n"), std::string::npos);
  EXPECT_TRUE(Exists("01_vm.rux"));
}

TEST_F(UndopointTakeTest, CommitFoldsEveryRedoLogIntoItsDisk) {
  Note({"vm.rux", "vm.rux.sav", "vm.nvram", "vm.nvram.sav", "a.qdsk", "b.qdsk", "c.qdsk",
        "a.qdsk.REDO", "b.qdsk.REDO"});
  BothSources([&] {
    Clean();
    Content a = MakeDisk("a.qdsk", 1);
    Content b = MakeDisk("b.qdsk", 2);
    Content c = MakeDisk("c.qdsk", 3);
    Write("vm.rux",
          Rux("8", {{"a.qdsk", "undoable"}, {"b.qdsk", "undoable"}, {"c.qdsk", "undoable"}},
              "nvram = \"vm.nvram\"\n"));
    Write("vm.rux.sav", Read("vm.rux"));
    Write("vm.nvram", "n");
    Write("vm.nvram.sav", "n");
    // The two redo logs change different places and hold different data, so changes folded into
    // the wrong disk would show.
    a = MakeRedo("a.qdsk", "a.qdsk.REDO", 0, 11, a);
    b = MakeRedo("b.qdsk", "b.qdsk.REDO", 1000, 12, b);
    // c has no redo log: nothing to fold in, and a's and b's changes are kept.
    ASSERT_NE(Info(), nullptr);
    // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
    // reaches it through the data argument.
    std::vector<int> progress;
    auto record = [](void *data, int percent) {
      static_cast<std::vector<int> *>(data)->push_back(percent);
    };
    ASSERT_TRUE(Undopoint_Delete(info_, 1, record, &progress));
    EXPECT_TRUE(Reads("a.qdsk", a));
    EXPECT_TRUE(Reads("b.qdsk", b));
    EXPECT_TRUE(Reads("c.qdsk", c));
    EXPECT_FALSE(Exists("a.qdsk.REDO"));
    EXPECT_FALSE(Exists("b.qdsk.REDO"));
    // The third disk is ide1:0, as an IDE channel takes two. It had no redo log but is switched
    // back to persistent like the others.
    for (const char *node : {"ide0:0", "ide0:1", "ide1:0"}) {
      EXPECT_EQ(FileValue("vm.rux", std::string(node) + ".mode"), "persistent") << node;
    }
    EXPECT_FALSE(Exists("vm.rux.sav"));
    EXPECT_FALSE(Exists("vm.nvram.sav"));
    ASSERT_FALSE(progress.empty());
    // Each disk reports within its own range and the ranges follow one another, so the percentages
    // may repeat but never go down.
    for (size_t i = 0; i < progress.size(); i++) {
      EXPECT_GE(progress[i], 0);
      EXPECT_LE(progress[i], 100);
      if (i > 0) {
        EXPECT_GE(progress[i], progress[i - 1]) << i;
      }
    }
    // Two of the three disks have redo logs, so the first reports from 0 to 50 and the second from
    // 50 to 100.
    EXPECT_GE(progress.back(), 50); // the second disk's share
  });
}

TEST_F(UndopointTakeTest, ADiskThatCannotBeWrittenStopsTheCommitBeforeAnyCombine) {
  Note({"vm.rux", "vm.rux.sav", "a.qdsk", "a.qdsk.REDO", "b.qdsk.REDO"});
  BothSources([&] {
    Clean();
    Content a = MakeDisk("a.qdsk", 1);
    // Kept apart from a this time: a is the disk alone and chain is the disk seen through its redo
    // log. Both have to read the same after the failed commit.
    Content chain = MakeRedo("a.qdsk", "a.qdsk.REDO", 0, 11, a);
    // b's redo log is there, b itself is gone.
    Write("b.qdsk.REDO", "");
    std::string rux = Rux("6", {{"a.qdsk", "undoable"}, {"b.qdsk", "undoable"}});
    Write("vm.rux", rux);
    Write("vm.rux.sav", rux);
    // The commit is reached both ways, directly and through a take that finds an undo point. The
    // second pass can use the same files because the first must not have changed them.
    for (bool take : {false, true}) {
      SCOPED_TRACE(take ? "take" : "delete");
      PostedText().clear();
      ASSERT_NE(Info(), nullptr);
      EXPECT_FALSE(take ? Undopoint_Take(info_, 0, nullptr, nullptr)
                        : Undopoint_Delete(info_, 1, nullptr, nullptr));
      // The reason and the general sentence have to come together: the check appends the first and
      // the caller posts the second.
      EXPECT_NE(PostedText().find("Unable to open disk \"" + Path("b.qdsk") + "\" for writing: "),
                std::string::npos)
          << PostedText();
      EXPECT_NE(PostedText().find(kCombineFailed), std::string::npos) << PostedText();
      EXPECT_EQ(PostedText().substr(0, 2), "3:");
      EXPECT_TRUE(Reads("a.qdsk", a));
      EXPECT_TRUE(Reads("a.qdsk.REDO", chain));
      EXPECT_EQ(Read("vm.rux"), rux);
      EXPECT_TRUE(Exists("vm.rux.sav"));
    }
  });
}

TEST_F(UndopointTakeTest, DeleteOnlyCommitsTheCurrentPoint) {
  MakeDisk("a.qdsk", 1);
  UseHooks(false);
  std::string rux = Rux("8", {{"a.qdsk", "undoable"}});
  Write("vm.rux", rux);
  ASSERT_NE(Info(), nullptr);
  // The number is refused before the commit starts, whatever the configuration says.
  EXPECT_FALSE(Undopoint_Delete(info_, 2, nullptr, nullptr));
  EXPECT_NE(LogText().find("Undo: Only expecting one undo point.\n"), std::string::npos);
  // Number 1 is accepted this time, but a sequence number of 1 means that there are numbered undo
  // points, and the commit itself refuses that.
  Write("vm.rux", rux + "undopoints.seqNum = \"1\"\n");
  ASSERT_NE(Info(), nullptr);
  EXPECT_FALSE(Undopoint_Delete(info_, 1, nullptr, nullptr));
  EXPECT_NE(LogText().find("Undo: Invalid sequence number 1. An error could have occurred.\n"),
            std::string::npos);
  EXPECT_EQ(FileValue("vm.rux", "ide0:0.mode"), "undoable");
}

TEST_F(UndopointTakeTest, OutdatedCheckpointTakesTheCheckpointName) {
  UseHooks(false);
  Write("vm.rux", Rux("8", {}));
  ASSERT_NE(Info(), nullptr);
  EXPECT_TRUE(Undopoint_RenameOutdated(info_)); // nothing to do
  // The outdated checkpoint name is "vm.cpt" and the current one "vm.vmsn"; the content has to
  // arrive unchanged.
  Write("vm.cpt", "old checkpoint");
  EXPECT_TRUE(Undopoint_RenameOutdated(info_));
  EXPECT_EQ(Read("vm.vmsn"), "old checkpoint");
  EXPECT_FALSE(Exists("vm.cpt"));
  EXPECT_NE(LogText().find("Undo: Renamed outdated " + Path("vm.cpt") + " to " + Path("vm.vmsn")),
            std::string::npos);
}

} // namespace

namespace {

// Repeats the take and the revert on a configuration that can only be opened with keys. A new key
// and a key list are made for every test.
class UndopointEncryptedTest : public UndopointTakeTest {
 protected:
  void SetUp() override {
    UndopointTakeTest::SetUp();
    CryptoCipher *cipher = nullptr;
    CryptoKey *key = nullptr;
    ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(KeySafeUserKeyList_Create(&keys_), KEYSAFE_SUCCESS);
    ASSERT_EQ(KeySafeUserKeyList_AddKey(keys_, key), KEYSAFE_SUCCESS);
    // Gives up the test's own reference to the key; from here on it is used through the list.
    CryptoKey_Release(key);
  }
  void TearDown() override {
    UndopointTakeTest::TearDown();
    KeySafeUserKeyList_Destroy(keys_);
  }
  // Loads the configuration file with the keys, lets change edit it, and
  // writes it back encrypted.
  template <typename F>
  void Edit(const std::string &name, F change) {
    Dictionary *d = Dictionary_Create();
    ASSERT_TRUE(Dictionary_LoadAndUnlock(d, Path(name).c_str(), keys_, nullptr, 18));
    change(d);
    // Only a configuration that is still plain needs the keys set. One that was loaded encrypted
    // is written back encrypted as it is.
    if (!Dictionary_IsEncrypted(d)) {
      ASSERT_TRUE(Dictionary_Rekey(d, keys_));
    }
    ASSERT_TRUE(Dictionary_Write(d, Path(name).c_str()));
    Dictionary_Free(d);
  }
  // FileValue's counterpart for an encrypted file. It uses EXPECT because gtest's ASSERT macros
  // need a function that returns void. A missing entry gives an empty string.
  std::string Value(const std::string &name, const std::string &key) {
    Dictionary *d = Dictionary_Create();
    EXPECT_TRUE(Dictionary_LoadAndUnlock(d, Path(name).c_str(), keys_, nullptr, 18));
    char *v = Dictionary_GetStringFmt(d, NULL, "%s", key.c_str());
    std::string s = v != nullptr ? v : "";
    free(v);
    Dictionary_Free(d);
    return s;
  }
  KeySafeUserKeyList *keys_ = nullptr;
};

TEST_F(UndopointEncryptedTest, AnEncryptedConfigurationOpensWithItsKeysAndStaysEncrypted) {
  UseHooks(false);
  MakeDisk("a.qdsk", 1);
  Write("vm.rux", Rux("8", {{"a.qdsk", ""}}, "memsize = \"256\"\n"));
  // The edit changes no setting; it is there to turn the plain file into an encrypted one.
  Edit("vm.rux", [](Dictionary *) {});
  // A setting's name that can no longer be found in the raw file shows that the content is
  // encrypted.
  ASSERT_EQ(Read("vm.rux").find("memsize"), std::string::npos);

  // Without keys no info is made at all, so a locked VM cannot get as far as a take.
  EXPECT_EQ(Undopoint_InitInfo(Path("vm.rux").c_str(), nullptr), nullptr);
  EXPECT_NE(LogText().find("Undo:Could not open config file " + Path("vm.rux") + ": "),
            std::string::npos);
  // Opened directly and not through Info(), since the keys have to be passed, so the test frees
  // the info itself.
  UndopointInfo *info = Undopoint_InitInfo(Path("vm.rux").c_str(), keys_);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->disks.numDisks, 1);
  EXPECT_TRUE(Undopoint_Take(info, 0, nullptr, nullptr));
  Undopoint_FreeInfo(info);
  EXPECT_EQ(Value("vm.rux", "ide0:0.mode"), "undoable");
  // The take rewrote the file, and the new mode must not be readable in it.
  EXPECT_EQ(Read("vm.rux").find("undoable"), std::string::npos);

  // The user protects the undo point, then goes back to it: the saved copy,
  // opened with the same keys, keeps the protection and stays encrypted.
  Edit("vm.rux", [](Dictionary *d) {
    Dictionary_SetBoolFmt(d, TRUE, "undopoint.protected");
    Dictionary_SetStringFmt(d, "512", "memsize");
  });
  info = Undopoint_InitInfo(Path("vm.rux").c_str(), keys_);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(Undopoint_Revert(info, 1));
  Undopoint_FreeInfo(info);
  // The protection was carried into the saved configuration and came back with it, while memsize
  // was not carried over and returns to its value at the take.
  EXPECT_EQ(Value("vm.rux", "undopoint.protected"), "TRUE");
  EXPECT_EQ(Value("vm.rux", "memsize"), "256");
  EXPECT_EQ(Read("vm.rux").find("protected"), std::string::npos);
  // The saved copy was rewritten to take in the protection, so it is checked as well: the rewrite
  // has to keep it encrypted.
  EXPECT_EQ(Read("vm.rux.sav").find("protected"), std::string::npos);
}

} // namespace
