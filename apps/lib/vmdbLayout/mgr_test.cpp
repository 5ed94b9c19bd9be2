// The manager: which operations it holds, when it lets them go, and what it
// logs about those still pending when it dies.
#include "apps/lib/vmdbLayout/mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/lib/vmdbLayout/vmdbLayoutTestInt.h"

namespace {

using vmdbLayout::rpc::Cmd;
using vmdbLayout::rpc::Job;
using vmdbLayout::rpc::Mgr;
using vmdbLayout::rpc::Req;

// Destroy callback for sigc::trackable; data points to an int that counts the destroyed
// operations.
void *NoteDeath(void *data) {
  (*(int *)data)++;
  return nullptr;
}

class MgrTest : public VmdbLayoutTest {
 protected:
  // Absolute paths, so that they can also be used through another context, such as the server's.
  std::vector<std::string> CmdSlots() {
    std::vector<std::string> slots;
    for (vmdb::ArrayIterator it(app, "/vm/cmd/##/"); it.IsValid(); it.Next()) {
      slots.push_back(app->GetAbsPath(it.GetPath()));
    }
    return slots;
  }
};

TEST_F(MgrTest, DestructionLogsPendingOperations) {
  struct Case {
    int cmds, reqs, jobs;
    std::vector<std::string> lines;
  };
  // The numbers are commands, requests and jobs, followed by the expected log lines. A kind with
  // none pending gets no line, so the second row expects two lines and the last row none.
  const Case cases[] = {
      {2, 0, 0, {"vmdbLayout::rpc::Mgr::~Mgr: 2 cmds pending."}},
      {0,
       1,
       3,
       {"vmdbLayout::rpc::Mgr::~Mgr: 1 reqs pending.",
        "vmdbLayout::rpc::Mgr::~Mgr: 3 jobs pending."}},
      {0, 0, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.cmds) + " " + std::to_string(c.reqs) + " " +
                 std::to_string(c.jobs));
    // The log still holds the lines of earlier rows; their number is noted here and that many are
    // cut off the front below.
    size_t logged = NewLog("vmdbLayout::rpc::Mgr::~Mgr").size();
    int deaths = 0;
    mgr.reset(new Mgr(app));
    for (int i = 0; i < c.cmds; i++) {
      Cmd cmd = mgr->NewCmd("/vm/cmd/##/", "powerOn");
      cmd->add_destroy_notify_callback(&deaths, &NoteDeath);
      cmd->Invoke();
    }
    // No row asks for more than one request: the first leaves the state's "new" link occupied, and
    // with no stale listener a second Invoke would throw.
    for (int i = 0; i < c.reqs; i++) {
      Req req = mgr->NewReq("/vm/windowState/req/#/");
      req->add_destroy_notify_callback(&deaths, &NoteDeath);
      req->Invoke();
    }
    for (int i = 0; i < c.jobs; i++) {
      Job job = mgr->NewJob("/vm/captureJob/#/");
      job->add_destroy_notify_callback(&deaths, &NoteDeath);
      job->Run();
    }
    Settle();
    EXPECT_EQ(deaths, 0); // held by the manager alone
    mgr.reset();
    // Destroying the manager releases the last references, in the second row 0 + 1 + 3 = 4 of
    // them.
    EXPECT_EQ(deaths, c.cmds + c.reqs + c.jobs);
    std::vector<std::string> lines = NewLog("vmdbLayout::rpc::Mgr::~Mgr");
    lines.erase(lines.begin(), lines.begin() + (long)logged);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
      // Text ahead of the message is ignored, but from there on the line must match to its end.
      size_t at = lines[i].find(c.lines[i]);
      ASSERT_NE(at, std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].substr(at), c.lines[i]);
    }
    // Commands that never finish stay in the database of this process.
    EXPECT_EQ(CmdSlots().size(), (size_t)c.cmds);
    // CmdSlots has collected the paths before the loop starts, so unsetting the slots does not
    // disturb the walk.
    for (const std::string &slot : CmdSlots()) {
      app->LocalArrayUnset(slot, true);
    }
    // Empties the link left by a request that was never served, so that the state is not busy for
    // a later row.
    VmdbLayoutCommit(app, {{"/vm/windowState/new/", ""}});
  }
}

// The manager takes its reference on Invoke, so a command that was written to and even cancelled,
// but not invoked, dies with its only handle and is not counted as pending.
TEST_F(MgrTest, UnstartedCommandLeavesNothing) {
  int deaths = 0;
  {
    Cmd cmd = mgr->NewCmd("/vm/cmd/##/", "powerOn");
    cmd.In("softOption/") = "soft";
    cmd->Cancel();
    cmd->add_destroy_notify_callback(&deaths, &NoteDeath);
  }
  EXPECT_EQ(deaths, 1);
  Settle();
  EXPECT_TRUE(CmdSlots().empty());
  mgr.reset();
  EXPECT_TRUE(NewLog("pending").empty());
}

TEST_F(MgrTest, CompletionReleasesExactlyTheCompletedOperation) {
  VmdbLayoutServer &server = Serve("/vm/cmd/##/op/", false);
  std::vector<Cmd> cmds;
  for (int i = 0; i < 3; i++) {
    cmds.push_back(mgr->NewCmd("/vm/cmd/##/", "powerOn"));
    cmds.back()->Invoke();
  }
  ASSERT_TRUE(RunUntil([&] { return server.calls.size() == 3; }));
  // slots and cmds are used with the same index below, so this depends on the array listing its
  // elements in order of creation.
  std::vector<std::string> slots = CmdSlots();
  ASSERT_EQ(slots.size(), 3u);
  std::vector<int> expected = {2, 2, 2};
  // Middle, last, then first: each erase must leave the list positions bound for the others
  // usable. The expected counts go from 2,2,2 to 2,1,2, then 2,1,1 and finally 1,1,1.
  for (int which : {1, 2, 0}) {
    SCOPED_TRACE(which);
    VmdbLayoutCommit(server.ctx, {{slots[which] + "status/", "done"}});
    ASSERT_TRUE(RunUntil([&] { return cmds[which]->GetRefCount() == 1; }));
    expected[which] = 1;
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(cmds[i]->GetRefCount(), expected[i]) << i;
    }
  }
  mgr.reset();
  EXPECT_TRUE(NewLog("pending").empty());
}

TEST_F(MgrTest, PlaceholderAndConstructionErrors) {
  Mgr placeholder;
  EXPECT_THROW(placeholder.NewCmd("/vm/cmd/##/", "powerOn"), vmdb::Error);
  // Assignment brings the context. The command is created afterwards, so its signals are connected
  // to placeholder and not to the temporary; the count of 2 below shows that placeholder holds it.
  placeholder = Mgr(app);
  Cmd cmd = placeholder.NewCmd("/vm/cmd/##/", "powerOn");
  cmd->Invoke();
  EXPECT_EQ(cmd->GetRefCount(), 2);

  struct Case {
    const char *name;
    std::function<void()> create;
  };
  // The calls are wrapped in functions so that they run, and throw, inside EXPECT_THROW rather
  // than while the table is built.
  const Case cases[] = {
      {"command array outside the schema", [&] { mgr->NewCmd("/vm/nowhere/##/", "powerOn"); }},
      {"operation the slot does not declare", [&] { mgr->NewCmd("/vm/cmd/##/", "fly"); }},
      {"request array outside the schema", [&] { mgr->NewReq("/vm/nowhere/req/#/"); }},
      {"job array outside the schema", [&] { mgr->NewJob("/vm/nowhere/#/"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.create(), vmdb::Error);
  }
}

} // namespace
