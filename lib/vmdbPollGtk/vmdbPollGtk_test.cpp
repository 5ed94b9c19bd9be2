// The GTK poll object: descriptor registrations as GTK input sources, and the
// database's change callbacks delivered on the GLib main loop (no display is
// needed: input sources live on the default main context).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

#include "lib/vmdb/vmdbCallbackCasesInt.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbPollGtk/vmdbPollGtk.h"

namespace {

// Runs the default main context until nothing is ready.
void RunLoopUntilIdle() {
  for (int i = 0; i < 1000 && g_main_context_iteration(NULL, FALSE); i++) {
  }
}

int calls[4];
void Count(UPtr data) {
  calls[data]++;
}

class PollGtkTest : public testing::Test {
 protected:
  void SetUp() override {
    poll_ = VmdbPoll_AllocOnGtk();
    ASSERT_EQ(pipe(fds_), 0);
    ASSERT_EQ(write(fds_[1], "x", 1), 1); // the read end stays readable
    memset(calls, 0, sizeof calls);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
    EXPECT_EQ(poll_->registrations, nullptr);
  }

  VmdbPoll *poll_;
  int fds_[2];
};

TEST_F(PollGtkTest, RegistrationsAreInputSources) {
  EXPECT_EQ(poll_->refCount, 1);
  EXPECT_EQ(poll_->addPeriodic, nullptr);
  EXPECT_EQ(poll_->addRef(poll_), poll_);
  poll_->release(poll_);

  ASSERT_EQ(poll_->addCallback(poll_, VMDB_POLL_READ, Count, 0, fds_[0]), 0);
  ASSERT_EQ(poll_->addCallback(poll_, VMDB_POLL_READ, Count, 0, fds_[0]), 0);
  ASSERT_EQ(poll_->addCallback(poll_, VMDB_POLL_WRITE, Count, 1, fds_[1]), 0);
  ASSERT_EQ(poll_->addCallback(poll_, VMDB_POLL_READ, Count, 2, fds_[0]), 0);
  g_main_context_iteration(NULL, FALSE);
  EXPECT_EQ(calls[0], 2); // two sources for the same callback and data
  EXPECT_EQ(calls[1], 1); // the writable end, on its own
  EXPECT_EQ(calls[2], 1);

  poll_->removeCallback(poll_, VMDB_POLL_READ, Count, 0); // only the newest goes
  poll_->removeCallback(poll_, VMDB_POLL_READ, Count, 3); // none such: nothing changes
  poll_->removeCallback(poll_, VMDB_POLL_WRITE, Count, 1);
  poll_->removeCallback(poll_, VMDB_POLL_READ, Count, 2);
  memset(calls, 0, sizeof calls);
  g_main_context_iteration(NULL, FALSE);
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1] + calls[2], 0);
  poll_->removeCallback(poll_, VMDB_POLL_READ, Count, 0);
}

void RemoveSelf(UPtr data) {
  VmdbPoll *poll = reinterpret_cast<VmdbPoll *>(data);
  calls[3]++;
  poll->removeCallback(poll, VMDB_POLL_READ, RemoveSelf, data);
}

TEST_F(PollGtkTest, CallbackMayRemoveItsOwnRegistration) {
  ASSERT_EQ(poll_->addCallback(poll_, VMDB_POLL_READ, RemoveSelf, (UPtr)poll_, fds_[0]), 0);
  RunLoopUntilIdle();
  EXPECT_EQ(calls[3], 1);
}

TEST(PollGtkVmdb, CallbackCasesOnTheGLibLoop) {
  VmdbPoll *poll = VmdbPoll_AllocOnGtk();
  VmdbRunCallbackCases(kVmdbCallbackReach, poll, RunLoopUntilIdle);
  VmdbRunCallbackCases(kVmdbCallbackRemoval, poll, RunLoopUntilIdle);
  EXPECT_EQ(poll->registrations, nullptr);
}

TEST(PollGtkVmdb, CallbacksOnTheGLibLoop) {
  VmdbPoll *poll = VmdbPoll_AllocOnGtk();
  {
    VmdbScript s(poll, RunLoopUntilIdle);
    EXPECT_EQ(s.Run(R"(
      decl /vm/ node
      decl /vm/#/ node
      decl /vm/#/name/ str
      decl /vm/#/state/ str
      ctx W
      ctx F
      W: register /vm/#/ sl vms
      F: register /vm/ s bye
      F: register /vm/ sf bye
      begin
      set /vm/#1/name/ one
      set /vm/#2/state/ on
      set /vm/#1/state/ off
      commit
      run
      set /vm/#2/name/ two
      run
    )"),
              "decl /vm/ node => 0\n"
              "decl /vm/#/ node => 0\n"
              "decl /vm/#/name/ str => 0\n"
              "decl /vm/#/state/ str => 0\n"
              "W: register /vm/#/ sl vms => 0\n"
              "F: register /vm/ s bye => 0\n"
              "F: register /vm/ sf bye => 0\n"
              "begin => 0\n"
              "set /vm/#1/name/ one => 0\n"
              "set /vm/#2/state/ on => 0\n"
              "set /vm/#1/state/ off => 0\n"
              "commit => 0\n"
              "  F.bye: -\n" // frees F: its other registration never runs
              "  W.vms: set /vm/#1/name/ = \"one\"; set /vm/#1/state/ = \"off\"\n"
              "  W.vms: set /vm/#2/state/ = \"on\"\n"
              "set /vm/#2/name/ two => 0\n"
              "  W.vms: set /vm/#2/name/ = \"two\"\n");
  }
  // Every queue is gone with its source once the database is.
  EXPECT_EQ(poll->registrations, nullptr);
}

} // namespace
