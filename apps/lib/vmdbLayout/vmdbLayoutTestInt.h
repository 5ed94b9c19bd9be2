// What the binding's tests share: a database with a VM-like tree (a command
// array, a state with a request queue, a database-style state and two job
// arrays), a poll(2) loop to drive it, and in-process servers that watch a
// path through a Context of their own and answer the way host services do.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "apps/lib/vmdbLayout/mgr.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbScriptInt.h"

// One log file for the test binary, in a folder of its own.
class VmdbLayoutLogEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir.Make("/tmp/vmdbLayoutTestXXXXXX"));
    path = dir.Path("test.log");
    ASSERT_TRUE(Log_InitEx(strdup(path.c_str()), nullptr, "test", "vmdbLayout", "1", TRUE, FALSE, 0,
                           0, 0, FALSE, 0));
  }
  void TearDown() override {
    Log_Exit();
    EXPECT_TRUE(dir.Remove());
  }

  static std::string Read() { return qtest::ReadFile(path); }

  static inline qtest::TempDir dir;
  static inline std::string path;
};

static testing::Environment *const vmdbLayoutLogEnvironment =
    testing::AddGlobalTestEnvironment(new VmdbLayoutLogEnvironment);

static const char kVmdbLayoutSchema[] = R"(
  decl /vm/ node
  decl /vm/name/ str
  decl /vm/count/ int
  decl /vm/flag/ bool
  decl /vm/blob/ bin
  decl /vm/list/ node
  decl /vm/list/#/ node
  decl /vm/list/#/name/ str
  decl /vm/cmd/ node
  decl /vm/cmd/##/ node
  decl /vm/cmd/##/op/ oneof
  decl /vm/cmd/##/op/powerOn/ node
  decl /vm/cmd/##/op/powerOn/in/ node
  decl /vm/cmd/##/op/powerOn/in/softOption/ str
  decl /vm/cmd/##/op/powerOn/out/ node
  decl /vm/cmd/##/op/powerOn/out/state/ str
  decl /vm/cmd/##/op/reset/ node
  decl /vm/cmd/##/cancel/ bool =0
  decl /vm/cmd/##/user/ str
  decl /vm/cmd/##/allowCancel/ bool =0
  decl /vm/cmd/##/status/ oneof
  decl /vm/cmd/##/status/done/ node
  decl /vm/cmd/##/status/inProgress/ node
  decl /vm/cmd/##/status/inProgress/percentDone/ int =-1
  decl /vm/cmd/##/status/error/ node
  decl /vm/cmd/##/status/error/errCode/ int =-1
  decl /vm/cmd/##/status/error/errMsg/ str
  decl /vm/windowState/ node
  decl /vm/windowState/val/ node
  decl /vm/windowState/val/width/ int
  decl /vm/windowState/req/ node
  decl /vm/windowState/req/#/ node
  decl /vm/windowState/req/#/val/ node
  decl /vm/windowState/req/#/val/width/ int
  decl /vm/windowState/req/#/allowCancel/ bool =0
  decl /vm/windowState/req/#/status/ oneof
  decl /vm/windowState/req/#/status/progress/ int =0
  decl /vm/windowState/req/#/status/done/ node
  decl /vm/windowState/req/#/status/canceled/ node
  decl /vm/windowState/req/#/status/error/ node
  decl /vm/windowState/req/#/status/error/id/ str
  decl /vm/windowState/req/#/status/error/text/ str
  decl /vm/windowState/req/#/status/error/event/ str
  decl /vm/windowState/req/#/cancel/ bool =0
  decl /vm/windowState/new/ xref:../req/#
  decl /vm/mountState/ node
  decl /vm/mountState/val/ str
  decl /vm/mountState/req/ node
  decl /vm/mountState/req/#/ node
  decl /vm/mountState/req/#/val/ str
  decl /vm/mountState/req/#/status/ oneof
  decl /vm/mountState/req/#/status/done/ node
  decl /vm/mountState/req/#/status/error/ int =0
  decl /vm/mountState/new/ xref:../req/#
  decl /vm/captureJob/ node
  decl /vm/captureJob/#/ node
  decl /vm/captureJob/#/in/ node
  decl /vm/captureJob/#/in/fileName/ str
  decl /vm/captureJob/#/run/ bool =0
  decl /vm/captureJob/#/allowCancel/ bool =0
  decl /vm/captureJob/#/status/ oneof
  decl /vm/captureJob/#/status/progress/ int =0
  decl /vm/captureJob/#/status/done/ node
  decl /vm/captureJob/#/status/canceled/ node
  decl /vm/captureJob/#/status/error/ node
  decl /vm/captureJob/#/status/error/text/ str
  decl /vm/captureJob/#/cancel/ bool =0
  decl /vm/resizeJob/ node
  decl /vm/resizeJob/#/ node
  decl /vm/resizeJob/#/in/ node
  decl /vm/resizeJob/#/in/width/ int
  decl /vm/resizeJob/#/out/ node
  decl /vm/resizeJob/#/out/applied/ int
  decl /vm/resizeJob/#/run/ bool =0
  decl /vm/resizeJob/#/status/ oneof
  decl /vm/resizeJob/#/status/done/ node
  decl /vm/resizeJob/#/status/error/ node
  decl /vm/resizeJob/#/status/error/text/ str
)";

typedef std::vector<std::pair<std::string, vmdb::Value>> VmdbLayoutWrites;

// Writes in one commit; a failure fails the test.
static inline void VmdbLayoutCommit(const vmdb::Ref<vmdb::Context> &ctx,
                                    const VmdbLayoutWrites &writes) {
  ctx->BeginTransaction();
  for (const auto &w : writes) {
    ctx->Set(w.first, w.second);
  }
  ctx->EndTransaction(
      true, [](const vmdb::Error &e) { ADD_FAILURE() << "commit failed: " << e.what(); },
      vmdb::Context::Slot());
}

// Writes below element (the paths of writes are relative to it) in one commit.
static inline void VmdbLayoutCommitBelow(const vmdb::Ref<vmdb::Context> &ctx,
                                         const std::string &element,
                                         const VmdbLayoutWrites &writes) {
  VmdbLayoutWrites full;
  for (const auto &w : writes) {
    full.emplace_back(element + w.first, w.second);
  }
  VmdbLayoutCommit(ctx, full);
}

// The element path ("/vm/cmd/##5/") of a path below it.
static inline std::string VmdbLayoutElementOf(const std::string &path) {
  size_t hash = path.find("/#");
  size_t end = hash == std::string::npos ? std::string::npos : path.find('/', hash + 1);
  return end == std::string::npos ? path : path.substr(0, end + 1);
}

// A serving side: a Context of its own on the database watching one path
// with a change list. Each call is recorded as its changes, "set PATH =
// VALUE" or "unset PATH", and handed to onChanges.
class VmdbLayoutServer : public sigc::trackable {
 public:
  VmdbLayoutServer(VmdbDb *db, VmdbPoll *poll, const std::string &path, bool subtree)
      : ctx(new vmdb::Context(db, poll, nullptr)) {
    ctx->Register(path,
                  vmdb::Context::ChangeListSlot(sigc::mem_fun(*this, &VmdbLayoutServer::OnChanges)),
                  subtree);
  }

  std::vector<std::vector<std::string>> calls;
  std::function<void(const VmdbChange *)> onChanges;
  vmdb::Ref<vmdb::Context> ctx;

 private:
  void OnChanges(const VmdbChange *changes) {
    std::vector<std::string> call;
    for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      call.push_back(c->action == VMDB_ACTION_UNSET ? "unset " + std::string(c->path)
                                                    : "set " + std::string(c->path) + " = " +
                                                          (c->value != nullptr ? c->value : ""));
    }
    calls.push_back(call);
    if (onChanges) {
      onChanges(changes);
    }
  }
};

// A fresh database with the schema, the application's Context on the poll
// loop, and a manager on it.
class VmdbLayoutTest : public testing::Test {
 protected:
  VmdbLayoutTest() : script(poll.poll(), [this] { poll.RunUntilIdle(); }) {}

  void SetUp() override {
    logStart = VmdbLayoutLogEnvironment::Read().size();
    ASSERT_EQ(script.Run(kVmdbLayoutSchema).find("=> -"), std::string::npos);
    app = vmdb::Ref<vmdb::Context>(new vmdb::Context(script.db(), poll.poll(), nullptr));
    mgr.reset(new vmdbLayout::rpc::Mgr(app));
  }

  void TearDown() override {
    mgr.reset();
    servers.clear();
    app = vmdb::Ref<vmdb::Context>();
  }

  VmdbLayoutServer &Serve(const std::string &path, bool subtree) {
    servers.emplace_back(new VmdbLayoutServer(script.db(), poll.poll(), path, subtree));
    return *servers.back();
  }

  // Runs the loop until done() holds; FALSE when nothing became ready for
  // five seconds first.
  bool RunUntil(const std::function<bool()> &done) {
    while (!done()) {
      if (!poll.RunOnce(5000)) {
        return false;
      }
    }
    return true;
  }

  // Runs everything that is ready.
  void Settle() { poll.RunUntilIdle(); }

  // The lines the log received since the test began.
  std::vector<std::string> NewLog() const {
    std::vector<std::string> lines;
    std::istringstream in(VmdbLayoutLogEnvironment::Read().substr(logStart));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  // The new log lines that contain text.
  std::vector<std::string> NewLog(const std::string &text) const {
    std::vector<std::string> found;
    for (const std::string &line : NewLog()) {
      if (line.find(text) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }

  size_t logStart = 0;
  VmdbTestPoll poll;
  VmdbScript script;
  vmdb::Ref<vmdb::Context> app;
  std::unique_ptr<vmdbLayout::rpc::Mgr> mgr;
  std::vector<std::unique_ptr<VmdbLayoutServer>> servers;
};

// A test of commands, jobs or requests, which writes what their signals said
// into heard, one line each: "progress 50", "done", "error -48 Operation
// cancelled", ...
class VmdbLayoutOpTest : public VmdbLayoutTest {
 protected:
  template <typename Impl>
  void HearProgressAndErrors(const vmdb::Ref<Impl> &op) {
    op->progressSignal.connect([this](const vmdb::Ref<Impl> &, int percent) {
      heard.push_back("progress " + std::to_string(percent));
    });
    op->errorSignal.connect([this](const vmdb::Error &e) {
      heard.push_back("error " + std::to_string(e.GetCode()) + " " + e.what());
    });
  }

  // Runs the loop until heard has count lines.
  bool Hear(size_t count) {
    return RunUntil([&] { return heard.size() >= count; });
  }

  std::vector<std::string> heard;
};
