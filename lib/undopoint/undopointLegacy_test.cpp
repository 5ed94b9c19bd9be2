/*
 * Checks how legacy configurations are classified, migrated to the current scheme and turned into
 * an undo point. Each test writes a "vm.rux", calls one of the legacy operations and reads the
 * resulting keys back, from ConfigDouble when the hooks serve and from the file when the info has
 * its own dictionary. That difference matters: through the hooks a migration only sets keys, while
 * with a dictionary it also writes the file.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/undopoint/undopoint.h"
#include "lib/undopoint/undopointTestVm.h"

namespace {

using undopointTest::ConfigDouble;
using undopointTest::Rux;

// Adds nothing to the fixture; the separate type gives these tests a suite name of their own.
class UndopointLegacyTest : public undopointTest::VmFolder {};

TEST_F(UndopointLegacyTest, MigrationMovesDiskModesToTheCurrentScheme) {
  struct Case {
    const char *what;
    std::string rux;
    UndopointLegacyMode mode;
    bool result, hasDisks, needsUndoPoint;
    std::vector<const char *> modes; // of ide0:0, ide0:1 afterwards ("" absent)
    const char *action;              // "undopoint.action" afterwards
    const char *log;                 // a line the log must hold, or ""
  };
  // In a mixed configuration persistent and nonpersistent disks become independent, so each keeps
  // its behaviour without an undo point. An undoable disk becomes plain "persistent" and raises
  // needsUndoPoint. An absent mode stays absent, because the setter skips a value equal to its
  // default. An independent disk makes the result INVALID before mixing is considered, and
  // hasDisks is still true there, as only NO_DISKS clears it.
  const Case cases[] = {
      {"one nonpersistent disk",
       Rux("6", {{"a.qdsk", "nonpersistent"}}),
       UNDOPOINT_LEGACY_NONPERSISTENT,
       true,
       true,
       true,
       {"persistent", ""},
       "autoRevert",
       ""},
      {"persistent and nonpersistent",
       Rux("6", {{"a.qdsk", ""}, {"b.qdsk", "nonpersistent"}}),
       UNDOPOINT_LEGACY_MIXED,
       true,
       true,
       false,
       {"independent-persistent", "independent-nonpersistent"},
       "",
       ""},
      {"persistent and undoable",
       Rux("6", {{"a.qdsk", "persistent"}, {"b.qdsk", "undoable"}}),
       UNDOPOINT_LEGACY_MIXED,
       true,
       true,
       true,
       {"independent-persistent", "persistent"},
       "",
       ""},
      {"every disk undoable",
       Rux("6", {{"a.qdsk", "undoable"}, {"b.qdsk", "UNDOABLE"}}),
       UNDOPOINT_LEGACY_UNDOABLE,
       true,
       true,
       true,
       {"persistent", "persistent"},
       "",
       ""},
      {"every disk persistent",
       Rux("5", {{"a.qdsk", ""}, {"b.qdsk", "persistent"}}),
       UNDOPOINT_LEGACY_PERSISTENT,
       true,
       true,
       false,
       {"", "persistent"}, // an absent mode is persistent already
       "",
       ""},
      {"no disks", Rux("6", {}), UNDOPOINT_LEGACY_NO_DISKS, true, false, false, {"", ""}, "", ""},
      {"current version",
       Rux("8", {{"a.qdsk", "nonpersistent"}}),
       UNDOPOINT_LEGACY_NOT_LEGACY,
       false,
       true,
       false,
       {"nonpersistent", ""},
       "",
       ""},
      {"independent disk",
       Rux("6", {{"a.qdsk", ""}, {"b.qdsk", "independent-persistent"}}),
       UNDOPOINT_LEGACY_INVALID,
       false,
       true,
       false,
       {"", "independent-persistent"},
       "",
       "Undo: Cannot migrate: invalid legacy mode.\n"},
      {"independent first disk",
       Rux("6", {{"a.qdsk", "independent-nonpersistent"}, {"b.qdsk", ""}}),
       UNDOPOINT_LEGACY_INVALID,
       false,
       true,
       false,
       {"independent-nonpersistent", ""},
       "",
       "has illegal mode \"independent-nonpersistent\" for legacy vm\n"},
  };
  UseHooks(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Write("vm.rux", c.rux);
    ASSERT_NE(Info(), nullptr);
    EXPECT_EQ(Undopoint_GetLegacyMode(info_), c.mode);

    // The migration builds an info of its own from what the hooks hold, so this case's text is
    // loaded into them first.
    ConfigDouble::Load(Path("vm.rux"));
    // hasDisks starts as the opposite of the expected value and needsUndoPoint as TRUE, so an
    // expected FALSE must have been stored by the call.
    Bool hasDisks = !c.hasDisks, needsUndoPoint = TRUE;
    EXPECT_EQ(Undopoint_MigrateLegacy(Path("vm.rux").c_str(), &hasDisks, &needsUndoPoint),
              c.result);
    EXPECT_EQ(hasDisks, c.hasDisks);
    EXPECT_EQ(needsUndoPoint, c.needsUndoPoint);
    EXPECT_EQ(ConfigDouble::Value("ide0:0.mode"), c.modes[0]);
    EXPECT_EQ(ConfigDouble::Value("ide0:1.mode"), c.modes[1]);
    EXPECT_EQ(ConfigDouble::Value("undopoint.action"), c.action);
    if (c.log[0] != '\0') {
      EXPECT_NE(LogText().find(c.log), std::string::npos);
    }
    // Through the hooks the keys are only set; the owner writes them.
    EXPECT_EQ(ConfigDouble::Writes(), 0);
    // The info has no dictionary here, so WriteConfigForUndopoint is never reached and the file
    // keeps its text.
    EXPECT_EQ(Read("vm.rux"), c.rux);
  }
}

TEST_F(UndopointLegacyTest, MigrationWithAConfigurationOfItsOwnWritesIt) {
  UseHooks(false);
  Write("vm.rux", Rux("6", {{"a.qdsk", "nonpersistent"}}));
  Bool hasDisks = FALSE, needsUndoPoint = FALSE;
  ASSERT_TRUE(Undopoint_MigrateLegacy(Path("vm.rux").c_str(), &hasDisks, &needsUndoPoint));
  EXPECT_TRUE(hasDisks);
  EXPECT_TRUE(needsUndoPoint);
  EXPECT_EQ(FileValue("vm.rux", "ide0:0.mode"), "persistent");
  EXPECT_EQ(FileValue("vm.rux", "undopoint.action"), "autoRevert");
  // A missing configuration builds no info.
  EXPECT_FALSE(Undopoint_MigrateLegacy(Path("gone.rux").c_str(), nullptr, &needsUndoPoint));
  // Still TRUE from the first migration; the call clears it before it tries to build the info. The
  // null hasDisks is allowed.
  EXPECT_FALSE(needsUndoPoint);
}

TEST_F(UndopointLegacyTest, OnlyTheAutoRevertModeCanBeSet) {
  UseHooks(false);
  Write("vm.rux", Rux("8", {}));
  ASSERT_NE(Info(), nullptr);
  EXPECT_FALSE(Undopoint_IsAutoRevert(info_));
  // The bits must equal UNDOPOINT_FLAG_AUTOREVERT exactly, and a refusal leaves flags and keys
  // untouched.
  EXPECT_FALSE(Undopoint_SetLegacyMode(info_, 0x4));
  EXPECT_NE(LogText().find("Undo: Don't know how to set mode 0x4\n"), std::string::npos);
  EXPECT_FALSE(Undopoint_IsAutoRevert(info_));
  EXPECT_TRUE(Undopoint_SetLegacyMode(info_, UNDOPOINT_FLAG_AUTOREVERT));
  // Visible at once on the same info, since the setter raises the flag in memory besides setting
  // "undopoint.action".
  EXPECT_TRUE(Undopoint_IsAutoRevert(info_));
}

TEST_F(UndopointLegacyTest, AdoptedRedoLogsBecomeTheNewUndoPoint) {
  UseHooks(false);
  undopointTest::Content a = MakeDisk("a.qdsk", 1);
  // From here a holds what d disk and redo log give together, which the last read compares.
  a = MakeRedo("a.qdsk", "a.qdsk.REDO", 5, 2, a);
  MakeDisk("b.qdsk", 3);
  Write("vm.rux", Rux("6", {{"a.qdsk", "undoable"}, {"b.qdsk", ""}}));
  Write("vm.vmss", "stale suspend state");
  // Passes discardSuspend as TRUE to UndopointCreate, which is why the stale "vm.vmss" is gone
  // afterwards.
  ASSERT_TRUE(Undopoint_AdoptLegacyRedo(Path("vm.rux").c_str()));
  EXPECT_EQ(FileValue("vm.rux", "ide0:0.mode"), "undoable");
  EXPECT_EQ(FileValue("vm.rux", "ide0:0.redo"), Path("a.qdsk.REDO"));
  // The formerly persistent disk becomes undoable as well, but with no redo log to adopt its
  // "redo" key stays empty.
  EXPECT_EQ(FileValue("vm.rux", "ide0:1.mode"), "undoable");
  EXPECT_EQ(FileValue("vm.rux", "ide0:1.redo"), "");
  EXPECT_EQ(FileValue("vm.rux", "undopoint.restoreFromCheckpoint"), "");
  EXPECT_FALSE(Exists("vm.vmss"));
  EXPECT_EQ(Read("vm.rux.sav"), Read("vm.rux"));
  // The existing log is taken over with its content, not replaced by an empty one.
  EXPECT_TRUE(Reads("a.qdsk.REDO", a));
  EXPECT_FALSE(Undopoint_AdoptLegacyRedo(Path("gone.rux").c_str()));
}

} // namespace
