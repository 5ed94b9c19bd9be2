// What commands and jobs share, through both kinds: client slots that throw
// are logged under the kind and method that ran them, and the operation still
// completes and leaves its node.
#include "apps/lib/vmdbLayout/statusOp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "apps/lib/vmdbLayout/vmdbLayoutTestInt.h"

namespace {

using vmdbLayout::rpc::Cmd;
using vmdbLayout::rpc::Job;

class StatusOpTest : public VmdbLayoutTest {
 protected:
  // A server per kind records the node each start arrives at.
  void SetUp() override {
    VmdbLayoutTest::SetUp();
    for (const char *watched : {"/vm/cmd/##/op/", "/vm/captureJob/#/run/"}) {
      // Only sets are recorded; the removal of a node at the end of an operation must not count as
      // another start.
      Serve(watched, false).onChanges = [this](const VmdbChange *c) {
        if (c->action == VMDB_ACTION_SET) {
          nodes.push_back(VmdbLayoutElementOf(c->path));
        }
      };
    }
  }

  // Impl is deduced from the handle, so one body serves commands and jobs. The error slot differs
  // from the others in receiving no operation.
  template <typename Impl>
  void ThrowFromEverySlot(const vmdb::Ref<Impl> &op) {
    op->progressSignal.connect([this](const vmdb::Ref<Impl> &, int) { Throw("progress"); });
    op->doneSignal.connect([this](const vmdb::Ref<Impl> &) { Throw("done"); });
    op->errorSignal.connect([this](const vmdb::Error &) { Throw("error"); });
  }

  void Throw(const char *what) {
    // Recorded before the throw, so the test can wait for the slot to have run even though it
    // never returns normally.
    thrown.push_back(what);
    throw std::runtime_error(std::string("thrown by ") + what);
  }

  std::vector<std::string> nodes;
  std::vector<std::string> thrown;
};

TEST_F(StatusOpTest, ThrowingClientSlotsAreLoggedAndTheOperationStillEnds) {
  struct Case {
    const char *name;
    bool job;
    VmdbLayoutWrites status;
    const char *logged;
  };
  // The method in the expected line shows the path taken: progress and done slots run directly in
  // OnVmdbStatus, while a job's "canceled" is turned into an error first and so is logged under
  // OnError.
  const Case cases[] = {
      {"command progress",
       false,
       {{"status/", "inProgress"}},
       "vmdbLayout::rpc::CmdImpl::OnVmdbStatus: uncaught exception: thrown by progress"},
      {"command done",
       false,
       {{"status/", "done"}},
       "vmdbLayout::rpc::CmdImpl::OnVmdbStatus: uncaught exception: thrown by done"},
      {"command error",
       false,
       {{"status/", "error"}, {"status/error/errCode/", -5}},
       "vmdbLayout::rpc::CmdImpl::OnError: uncaught exception: thrown by error"},
      {"job progress",
       true,
       {{"status/", "progress"}, {"status/progress/", 5}},
       "vmdbLayout::rpc::JobImpl::OnVmdbStatus: uncaught exception: thrown by progress"},
      {"job done",
       true,
       {{"status/", "done"}},
       "vmdbLayout::rpc::JobImpl::OnVmdbStatus: uncaught exception: thrown by done"},
      {"job cancelled",
       true,
       {{"status/", "canceled"}},
       "vmdbLayout::rpc::JobImpl::OnError: uncaught exception: thrown by error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // nodes grows over all cases, so a start is recognised by growth beyond this count, not by the
    // list being non-empty.
    size_t started = nodes.size();
    // Outlives the typed handle of the inner block, leaving one reference held by the test. A
    // count of 1 then means that the operation has been let go, and a higher one that it is still
    // held elsewhere.
    vmdb::Ref<vmdb::Object> op;
    if (c.job) {
      Job job = mgr->NewJob("/vm/captureJob/#/");
      ThrowFromEverySlot(job);
      job->Run();
      op = job;
    } else {
      Cmd cmd = mgr->NewCmd("/vm/cmd/##/", "powerOn");
      ThrowFromEverySlot(cmd);
      cmd->Invoke();
      op = cmd;
    }
    ASSERT_TRUE(RunUntil([&] { return nodes.size() > started; }));
    const std::string node = nodes.back();
    // Both counts are taken before the status is written, so that exactly one further log line can
    // be demanded afterwards.
    size_t logged = NewLog(c.logged).size();
    size_t heard = thrown.size();
    // The first server's context writes the status for jobs too, since node is the full path of
    // the element.
    VmdbLayoutCommitBelow(servers[0]->ctx, node, c.status);
    ASSERT_TRUE(RunUntil([&] { return thrown.size() > heard; }));
    EXPECT_EQ(NewLog(c.logged).size(), logged + 1);
    if (op->GetRefCount() > 1) {
      // Still running after progress: the manager holds it until it ends.
      VmdbLayoutCommitBelow(servers[0]->ctx, node, {{"status/", "done"}});
      // The done slot throws here as well. Waiting on the reference count instead of on thrown
      // proves that completion went on after the exception.
      ASSERT_TRUE(RunUntil([&] { return op->GetRefCount() == 1; }));
    }
    EXPECT_FALSE(servers[0]->ctx->IsSet(node));
  }
}

} // namespace
