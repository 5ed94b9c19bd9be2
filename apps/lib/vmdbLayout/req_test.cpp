// Requests and database requests against an in-process server that watches a
// state's "new" link, answers through the entry's status and clears "new", as
// host services do.
#include "apps/lib/vmdbLayout/req.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/lib/vmdbLayout/vmdbLayoutTestInt.h"

namespace {

using vmdbLayout::rpc::Req;
using vmdbLayout::rpc::ReqImpl;

const char kWindowReqs[] = "/vm/windowState/req/#/";
const char kWindowNew[] = "/vm/windowState/new/";
const char kMountReqs[] = "/vm/mountState/req/#/";
const char kMountNew[] = "/vm/mountState/new/";

class ReqTest : public VmdbLayoutOpTest {
 protected:
  // Serves the state whose "new" link is newPath: records each request it
  // links to, with the proposed width as the server saw it then.
  void ServeState(const std::string &newPath) {
    newLink = newPath;
    server = &Serve(newPath, false);
    server->onChanges = [this](const VmdbChange *) {
      std::string entry = server->ctx->Get(newLink);
      if (!entry.empty()) {
        posted.push_back(entry);
      }
    };
  }

  Req Start(bool dbRequest, bool listenForStale) {
    Req req = dbRequest ? mgr->NewDbReq(kMountReqs) : mgr->NewReq(kWindowReqs);
    HearProgressAndErrors(req);
    req->doneSignal.connect([this] { heard.push_back("done"); });
    if (listenForStale) {
      req->staleSignal.connect([this] { heard.push_back("stale"); });
    }
    return req;
  }

  // The server writes below the entry it serves, and clears "new" when told.
  void Answer(const VmdbLayoutWrites &writes, bool clearNew) {
    vmdb::Ref<vmdb::Context> &ctx = server->ctx;
    ctx->BeginTransaction();
    for (const auto &w : writes) {
      ctx->Set(posted.back() + w.first, w.second);
    }
    if (clearNew) {
      ctx->Unset(newLink);
    }
    ctx->EndTransaction(
        true, [](const vmdb::Error &e) { ADD_FAILURE() << "answer failed: " << e.what(); },
        vmdb::Context::Slot());
  }

  // Another request, entry "#id", is being served.
  void Occupy(const std::string &id) {
    std::string entry = "/vm/windowState/req/#" + id + "/";
    VmdbLayoutCommit(server->ctx, {{entry + "val/width/", 1}, {newLink, entry}});
  }

  std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    for (vmdb::ArrayIterator it(server->ctx, kWindowReqs); it.IsValid(); it.Next()) {
      entries.push_back(server->ctx->GetAbsPath(it.GetPath()));
    }
    return entries;
  }

  std::string newLink;
  VmdbLayoutServer *server = nullptr;
  std::vector<std::string> posted;
};

TEST_F(ReqTest, PostOnAFreeState) {
  ServeState(kWindowNew);
  std::string widthSeen;
  server->onChanges = [&](const VmdbChange *) {
    std::string entry = server->ctx->Get(kWindowNew);
    if (!entry.empty()) {
      posted.push_back(entry);
      widthSeen = std::string(server->ctx->Get(entry + "val/width/"));
    }
  };
  Req req = Start(false, false);
  req.At("val/width/") = 800;
  EXPECT_FALSE(req->AllowCancel());
  req->Invoke();
  EXPECT_EQ(req->GetRefCount(), 2);
  // The link and the value arrive together.
  ASSERT_TRUE(RunUntil([&] { return !posted.empty(); }));
  EXPECT_EQ(posted[0].compare(0, strlen(kWindowReqs) - 2, "/vm/windowState/req/"), 0);
  EXPECT_EQ(widthSeen, "800");
  EXPECT_EQ(Entries(), posted);

  Answer({{"status/", "done"}}, true);
  ASSERT_TRUE(Hear(1));
  EXPECT_EQ(heard, std::vector<std::string>{"done"});
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(req->GetRefCount(), 1);
  EXPECT_TRUE(NewLog("failed").empty());
}

TEST_F(ReqTest, BusyStateWaitsForTheLinkToClear) {
  ServeState(kWindowNew);
  Occupy("100");
  Settle();
  posted.clear();

  Req req = Start(false, true);
  req.At("val/width/") = 2;
  req->Invoke();
  Settle();
  // Nothing was committed: the link still names the other request.
  EXPECT_EQ(Entries(), std::vector<std::string>{"/vm/windowState/req/#100/"});
  EXPECT_EQ(std::string(server->ctx->Get(kWindowNew)), "/vm/windowState/req/#100/");
  EXPECT_EQ(req->GetRefCount(), 2);

  // The link moving on to a third request does not end the wait.
  Occupy("200");
  Settle();
  EXPECT_TRUE(heard.empty());

  VmdbLayoutCommit(server->ctx, {{kWindowNew, ""}});
  ASSERT_TRUE(Hear(1));
  Settle();
  EXPECT_EQ(heard, std::vector<std::string>{"stale"});
  EXPECT_EQ(req->GetRefCount(), 1);
  // Its watch on the link is gone with it.
  Occupy("300");
  VmdbLayoutCommit(server->ctx, {{kWindowNew, ""}});
  Settle();
  EXPECT_EQ(heard.size(), 1u);
  // The entry that was never committed is removed without complaint.
  EXPECT_TRUE(NewLog("failed").empty());
}

TEST_F(ReqTest, BusyStateWithoutAStaleListenerRaises) {
  ServeState(kWindowNew);
  Occupy("100");
  Req req = Start(false, false);
  req.At("val/width/") = 2;
  try {
    req->Invoke();
    ADD_FAILURE() << "no error";
  } catch (const vmdb::Error &e) {
    EXPECT_EQ(e.GetCode(), -20);
    EXPECT_STREQ(e.what(), "Stale data");
  }
  EXPECT_EQ(req->GetRefCount(), 1);
  VmdbLayoutCommit(server->ctx, {{kWindowNew, ""}});
  Settle();
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(Entries(), std::vector<std::string>{"/vm/windowState/req/#100/"});
}

TEST_F(ReqTest, Outcomes) {
  struct Case {
    const char *name;
    bool dbRequest;
    VmdbLayoutWrites status;
    const char *heard;
  };
  const Case cases[] = {
      {"done", false, {{"status/", "done"}}, "done"},
      {"an error text",
       false,
       {{"status/", "error"}, {"status/error/text/", "no window"}},
       "error -1 no window"},
      {"cancelled", false, {{"status/", "canceled"}}, "error -48 Operation cancelled"},
      {"the status vanished", false, {{"status/", ""}}, "error -48 Operation cancelled"},
      {"database request done", true, {{"status/", "done"}}, "done"},
      {"database request error code",
       true,
       {{"status/", "error"}, {"status/error/", -5}},
       "error -5 File or directory already exists"},
      {"database request status vanished",
       true,
       {{"status/", ""}},
       "error -48 Operation cancelled"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    servers.clear();
    posted.clear();
    heard.clear();
    ServeState(c.dbRequest ? kMountNew : kWindowNew);
    Req req = Start(c.dbRequest, false);
    req.At("val/") = c.dbRequest ? vmdb::Value("x") : vmdb::Value("");
    req->Invoke();
    ASSERT_TRUE(RunUntil([&] { return !posted.empty(); }));
    std::vector<std::string> expected;
    if (!c.dbRequest) {
      Answer({{"status/", "progress"}, {"status/progress/", 30}}, false);
      ASSERT_TRUE(Hear(1));
      expected.push_back("progress 30");
    }
    Answer(c.status, true);
    expected.push_back(c.heard);
    ASSERT_TRUE(Hear(expected.size()));
    EXPECT_EQ(heard, expected);
    EXPECT_FALSE(server->ctx->IsSet(posted.back()));
    EXPECT_EQ(req->GetRefCount(), 1);
  }
  EXPECT_EQ(NewLog("rpc::ReqImpl::OnVmdbStatus: status unset").size(), 1u);
  EXPECT_EQ(NewLog("rpc::DbReqImpl::OnVmdbStatus: status unset").size(), 1u);
  EXPECT_TRUE(NewLog("failed").empty());
}

// A database request told "Stale data" with a stale listener goes back to
// waiting for the link; it ends with the stale signal either way.
TEST_F(ReqTest, DatabaseRequestRepostsOnStaleData) {
  for (bool linkStaysBusy : {true, false}) {
    SCOPED_TRACE(linkStaysBusy ? "link still busy" : "link already free");
    servers.clear();
    posted.clear();
    heard.clear();
    ServeState(kMountNew);
    Req req = Start(true, true);
    req.At("val/") = "x";
    req->Invoke();
    ASSERT_TRUE(RunUntil([&] { return !posted.empty(); }));
    Answer({{"status/", "error"}, {"status/error/", -20}}, !linkStaysBusy);
    if (linkStaysBusy) {
      Settle();
      EXPECT_TRUE(heard.empty());
      EXPECT_EQ(req->GetRefCount(), 2);
      VmdbLayoutCommit(server->ctx, {{kMountNew, ""}});
    }
    ASSERT_TRUE(Hear(1));
    EXPECT_EQ(heard, std::vector<std::string>{"stale"});
    EXPECT_EQ(req->GetRefCount(), 1);
  }
}

TEST_F(ReqTest, DatabaseRequestMisuseIsFatal) {
  ServeState(kWindowNew);
  EXPECT_DEATH(mgr->NewDbReq(kMountReqs)->Cancel(), "NOT_REACHED .*vmdbLayout/dbReq.cpp");
  // A state whose entries report progress is no database state.
  EXPECT_DEATH(
      {
        Req req = mgr->NewDbReq(kWindowReqs);
        req->Invoke();
        RunUntil([&] { return !posted.empty(); });
        Answer({{"status/", "progress"}}, false);
        Settle();
      },
      "NOT_IMPLEMENTED .*vmdbLayout/dbReq.cpp");
}

} // namespace
