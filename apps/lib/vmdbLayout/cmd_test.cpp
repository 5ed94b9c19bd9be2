// Commands against an in-process server that watches "/vm/cmd/##/op/" and
// answers by writing the slot's status, as host services do.
#include "apps/lib/vmdbLayout/cmd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/lib/vmdbLayout/vmdbLayoutTestInt.h"

namespace {

using vmdbLayout::rpc::Cmd;
using vmdbLayout::rpc::CmdImpl;

class CmdTest : public VmdbLayoutOpTest {
 protected:
  void SetUp() override {
    VmdbLayoutTest::SetUp();
    // Serve hands back a server that the fixture only points to. Its handler runs while the tests
    // turn the loop, so a test must wait until slots is filled before it uses slots.back().
    server = &Serve("/vm/cmd/##/op/", true);
    server->onChanges = [this](const VmdbChange *c) {
      for (; c != nullptr; c = c->next) {
        std::string path(c->path);
        // The length check comes first because size() - 4 would wrap round for a shorter path.
        // Only the operation name's own path ends in "/op/": of the two sets that powerOn with an
        // input makes, "op/" adds a slot and "op/powerOn/in/softOption/" does not.
        if (c->action == VMDB_ACTION_SET && path.size() > 4 &&
            path.compare(path.size() - 4, 4, "/op/") == 0) {
          slots.push_back(VmdbLayoutElementOf(path));
        }
      }
    };
  }

  // A new command whose signals are written into heard.
  Cmd Start(const std::string &op) {
    Cmd cmd = mgr->NewCmd("/vm/cmd/##/", op);
    HearProgressAndErrors(cmd);
    cmd->doneSignal.connect([this](const vmdb::Ref<CmdImpl> &) { heard.push_back("done"); });
    return cmd;
  }

  // The serving side writes below the newest slot.
  void Answer(const VmdbLayoutWrites &writes) {
    VmdbLayoutCommitBelow(server->ctx, slots.back(), writes);
  }

  bool SlotExists() { return server->ctx->IsSet(slots.back()); }

  // Has the shape sigc++ wants for a destroy notification. data must point to a bool that outlives
  // the watched command, and the returned pointer carries nothing.
  static void *NoteDeath(void *data) {
    *(bool *)data = true;
    return nullptr;
  }

  VmdbLayoutServer *server = nullptr;
  std::vector<std::string> slots;
};

TEST_F(CmdTest, PowerOnRunsToDone) {
  bool destroyed = false;
  std::string state;
  {
    Cmd cmd = Start("powerOn");
    cmd.In("softOption/") = "hard";
    // The output is read inside the slot because the command's database entry is already removed
    // once the signal has been handled.
    cmd->doneSignal.connect(
        [&](const vmdb::Ref<CmdImpl> &c) { state = std::string(Cmd(c).Out("state/")); });
    cmd->add_destroy_notify_callback(&destroyed, &CmdTest::NoteDeath);
    Settle();
    // The name and the input sit in an open transaction, so even after the loop has settled the
    // server has seen no change.
    EXPECT_TRUE(server->calls.empty()) << "visible before Invoke";
    cmd->Invoke();
    // One reference is cmd, the other the manager's. When the block ends only the manager's is
    // left, and it alone carries the command to its completion.
    EXPECT_EQ(cmd->GetRefCount(), 2); // the manager holds it
  }
  // The operation name and the input arrive in one commit.
  ASSERT_TRUE(RunUntil([&] { return !slots.empty(); }));
  const std::string &slot = slots.back();
  ASSERT_EQ(server->calls.size(), 1u);
  EXPECT_EQ(server->calls[0], (std::vector<std::string>{
                                  "set " + slot + "op/ = powerOn",
                                  "set " + slot + "op/powerOn/in/softOption/ = hard",
                              }));

  Answer({{"status/", "inProgress"}, {"status/inProgress/percentDone/", 50}});
  ASSERT_TRUE(Hear(1));
  // The output travels with the final status, so it is there when the done slot reads it.
  Answer({{"op/powerOn/out/state/", "on"}, {"status/", "done"}});
  ASSERT_TRUE(Hear(2));
  EXPECT_EQ(heard, (std::vector<std::string>{"progress 50", "done"}));
  EXPECT_EQ(state, "on");
  // Completion removed the slot and let the command go.
  EXPECT_FALSE(SlotExists());
  EXPECT_FALSE(vmdb::ArrayIterator(server->ctx, "/vm/cmd/##/").IsValid());
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(NewLog("failed").empty());
  // Another turn of the loop shows that nothing follows the done signal: the count stays at 2.
  Settle();
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(CmdTest, ErrorStatuses) {
  struct Case {
    const char *name;
    VmdbLayoutWrites status;
    const char *heard;
  };
  // Each status follows a progress report of 10, so the expected text is the second event heard.
  // The last case writes an empty status, which ends the command as cancelled, -48.
  const Case cases[] = {
      {"a code without a message takes the code's text",
       {{"status/", "error"}, {"status/error/errCode/", -41}},
       "error -41 The operation has timed out"},
      {"the handler's message and code",
       {{"status/", "error"}, {"status/error/errCode/", -5}, {"status/error/errMsg/", "no disk"}},
       "error -5 no disk"},
      {"a message without a code",
       {{"status/", "error"}, {"status/error/errMsg/", "failed"}},
       "error -1 failed"},
      {"the status vanished", {{"status/", ""}}, "error -48 Operation cancelled"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    Cmd cmd = Start("powerOn");
    cmd->Invoke();
    ASSERT_TRUE(RunUntil([&] { return !slots.empty(); }));
    Answer({{"status/", "inProgress"}, {"status/inProgress/percentDone/", 10}});
    ASSERT_TRUE(Hear(1));
    Answer(c.status);
    ASSERT_TRUE(Hear(2));
    EXPECT_EQ(heard, (std::vector<std::string>{"progress 10", c.heard}));
    EXPECT_FALSE(SlotExists());
    // Only cmd is left, so the manager drops its reference on errors too.
    EXPECT_EQ(cmd->GetRefCount(), 1);
    // Without this the next round's wait would end at once on the old slot, and Answer would write
    // below an entry that is gone.
    slots.clear();
    server->calls.clear();
  }
  // The log is read once after all four cases, and only the empty status leaves this line.
  EXPECT_EQ(NewLog("vmdbLayout::rpc::CmdImpl::OnVmdbStatus: status unset").size(), 1u);
}

TEST_F(CmdTest, OperationWithoutInOrOut) {
  Cmd cmd = Start("reset");
  const std::function<void()> accesses[] = {[&] { cmd.In("x/"); }, [&] { cmd.Out("x/"); }};
  for (const auto &access : accesses) {
    try {
      access();
      ADD_FAILURE() << "no error";
    } catch (const vmdb::Error &e) {
      EXPECT_EQ(e.GetCode(), -16);
      EXPECT_STREQ(e.what(), "Invalid path");
    }
  }
  cmd->Invoke();
  ASSERT_TRUE(RunUntil([&] { return !slots.empty(); }));
  // The two refused accesses left nothing in the transaction, and the command can still be
  // invoked.
  EXPECT_EQ(server->calls[0], (std::vector<std::string>{"set " + slots.back() + "op/ = reset"}));
  Answer({{"status/", "done"}});
  ASSERT_TRUE(Hear(1));
  EXPECT_EQ(heard, (std::vector<std::string>{"done"}));
}

TEST_F(CmdTest, CancelAndAllowCancel) {
  Cmd cmd = Start("powerOn");
  std::string cancelSeen;
  // Replaces the fixture's handler to read "cancel/" at the moment the commit arrives. The first
  // change is enough to name the slot.
  server->onChanges = [&](const VmdbChange *c) {
    slots.push_back(VmdbLayoutElementOf(c->path));
    cancelSeen = std::string(server->ctx->Get(slots.back() + "cancel/"));
  };
  bool allowed = false;
  // Asked inside the slot, so the answer is the one that holds while progress is being reported.
  cmd->progressSignal.connect(
      [&](const vmdb::Ref<CmdImpl> &c, int) { allowed = c->AllowCancel(); });
  EXPECT_FALSE(cmd->AllowCancel());
  // Before Invoke the request to cancel joins the inputs' commit.
  cmd->Cancel();
  Settle();
  EXPECT_TRUE(slots.empty());
  cmd->Invoke();
  ASSERT_TRUE(RunUntil([&] { return !slots.empty(); }));
  EXPECT_EQ(cancelSeen, "1");
  // A percentage never written reads as the schema's default.
  Answer({{"allowCancel/", true}, {"status/", "inProgress"}});
  ASSERT_TRUE(Hear(1));
  EXPECT_EQ(heard[0], "progress -1");
  EXPECT_TRUE(allowed);
  Answer({{"status/", "done"}});
  ASSERT_TRUE(Hear(2));
}

} // namespace
