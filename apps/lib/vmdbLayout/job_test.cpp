// Jobs against an in-process server that watches the "run" flag of a job
// array and answers through the element's status.
#include "apps/lib/vmdbLayout/job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/lib/vmdbLayout/vmdbLayoutTestInt.h"

namespace {

using vmdbLayout::rpc::Job;
using vmdbLayout::rpc::JobImpl;

// Fixture that plays both ends of a job: the client side through mgr, the answering side through
// server. ServeJobs has to come first, since Answer uses both server and the last entry of
// started.
class JobTest : public VmdbLayoutOpTest {
 protected:
  // Serves the "run" flags of arrayPath ("/vm/captureJob/#/").
  void ServeJobs(const std::string &arrayPath) {
    server = &Serve(arrayPath + "run/", false);
    server->onChanges = [this](const VmdbChange *c) {
      // Only a set to "1" counts as a start. Other changes of the flag, such as its removal with
      // the element, must not add to started, because Answer writes to the last path in it.
      if (c->action == VMDB_ACTION_SET && c->value != nullptr && strcmp(c->value, "1") == 0) {
        started.push_back(VmdbLayoutElementOf(c->path));
      }
    };
  }

  // Returns a job that is wired up but not running, so a test can still write inputs or connect
  // more slots before Run. Completion is recorded as "done" in the same heard list as progress and
  // errors, which lets a test check their order.
  Job Start(const std::string &arrayPath) {
    Job job = mgr->NewJob(arrayPath);
    HearProgressAndErrors(job);
    job->doneSignal.connect([this](const vmdb::Ref<JobImpl> &) { heard.push_back("done"); });
    return job;
  }

  // Needs at least one started job, as back() on an empty vector is undefined; tests wait with
  // RunUntil before they call it.
  void Answer(const VmdbLayoutWrites &writes) {
    VmdbLayoutCommitBelow(server->ctx, started.back(), writes);
  }

  VmdbLayoutServer *server = nullptr;
  std::vector<std::string> started;
};

TEST_F(JobTest, RunToDoneRemovesTheElement) {
  ServeJobs("/vm/resizeJob/#/");
  int applied = 0;
  Job job = Start("/vm/resizeJob/#/");
  // The output is read inside the done handler, while the element still exists. The slot receives
  // the counted reference, so it is wrapped in a Job to reach Out.
  job->doneSignal.connect([&](const vmdb::Ref<JobImpl> &j) { applied = Job(j).Out("applied/"); });
  job.In("width/") = 1024;
  // Inputs are visible before the job runs.
  vmdb::ArrayIterator it(server->ctx, "/vm/resizeJob/#/");
  ASSERT_TRUE(it.IsValid());
  // The iterator's path is relative to the context's current path; the absolute form can be
  // compared with the paths collected in started.
  std::string element = server->ctx->GetAbsPath(it.GetPath());
  EXPECT_EQ((int)server->ctx->Get(element + "in/width/"), 1024);
  EXPECT_FALSE((bool)server->ctx->Get(element + "run/"));

  job->Run();
  // One reference is the local handle, the other is the manager's list entry made when Run started
  // the job. After completion only the handle is left.
  EXPECT_EQ(job->GetRefCount(), 2);
  ASSERT_TRUE(RunUntil([&] { return !started.empty(); }));
  EXPECT_EQ(started.back(), element);
  Answer({{"out/applied/", 1000}, {"status/", "done"}});
  ASSERT_TRUE(Hear(1));
  EXPECT_EQ(heard, std::vector<std::string>{"done"});
  EXPECT_EQ(applied, 1000);
  EXPECT_FALSE(server->ctx->IsSet(element));
  EXPECT_EQ(job->GetRefCount(), 1);
  EXPECT_TRUE(NewLog("failed").empty());
}

TEST_F(JobTest, Outcomes) {
  struct Case {
    const char *name;
    VmdbLayoutWrites status;
    const char *heard;
  };
  // Each row gives the final status writes and the one message they must lead to. A cancelled
  // status and a vanished one both end as error -48, while an error status carries its own text
  // with code -1.
  const Case cases[] = {
      {"done", {{"status/", "done"}}, "done"},
      {"cancelled", {{"status/", "canceled"}}, "error -48 Operation cancelled"},
      {"an error text",
       {{"status/", "error"}, {"status/error/text/", "no display"}},
       "error -1 no display"},
      {"the status vanished", {{"status/", ""}}, "error -48 Operation cancelled"},
  };
  ServeJobs("/vm/captureJob/#/");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    Job job = Start("/vm/captureJob/#/");
    job.In("fileName/") = "/tmp/shot.png";
    // This job declares no outputs.
    EXPECT_THROW(job.Out("x/"), vmdb::Error);
    // started keeps growing over the rows, so waiting for it to be non-empty would succeed at once
    // from the second row on and Answer would write to the previous job's element.
    size_t before = started.size();
    job->Run();
    ASSERT_TRUE(RunUntil([&] { return started.size() > before; }));
    Answer({{"allowCancel/", true}, {"status/", "progress"}, {"status/progress/", 20}});
    ASSERT_TRUE(Hear(1));
    EXPECT_TRUE(job->AllowCancel());
    Answer(c.status);
    ASSERT_TRUE(Hear(2));
    EXPECT_EQ(heard, (std::vector<std::string>{"progress 20", c.heard}));
    EXPECT_FALSE(server->ctx->IsSet(started.back()));
    EXPECT_EQ(job->GetRefCount(), 1);
  }
  // Of the four rows only the one with the vanished status logs this line, hence exactly one.
  EXPECT_EQ(NewLog("vmdbLayout::rpc::JobImpl::OnVmdbStatus: status unset").size(), 1u);
}

TEST_F(JobTest, CancelIsCommittedAtOnce) {
  ServeJobs("/vm/captureJob/#/");
  Job job = Start("/vm/captureJob/#/");
  job->Run();
  ASSERT_TRUE(RunUntil([&] { return !started.empty(); }));
  job->Cancel();
  // Read straight after Cancel, with no RunUntil in between, so the flag must already be
  // committed. It does not end the job by itself: the error comes only with the "canceled" status
  // below.
  EXPECT_TRUE((bool)server->ctx->Get(started.back() + "cancel/"));
  Answer({{"status/", "canceled"}});
  ASSERT_TRUE(Hear(1));
  EXPECT_EQ(heard, std::vector<std::string>{"error -48 Operation cancelled"});
}

} // namespace
