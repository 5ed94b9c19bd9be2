// Consoles: the display client started with exactly its command line and only
// its descriptors, handed daemon sockets, ended by the end of its connection or
// else terminated; the VM process's own console claimed for a VM of this
// machine's server daemon; and the replies to console requests nobody serves.
#include "lib/vmclient/vmclient.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "lib/user/logCaptureTestInt.h"
#include "lib/user/preferenceTestInt.h"
#include "lib/vmclient/vmclientTestInt.h"

namespace {

using vmclientTest::Fields;
using vmclientTest::LinesStarting;

// Fixture over the shared bench. The programs that get started leave text lines in Record(), such
// as argv, fds, socket ok and exit, and the tests read those lines next to the client's own state
// and the database values.
class VMClientMksTest : public vmclientTest::Bench {
 protected:
  // Returning a value rules out the ASSERT macros, which need a void function, so a failed open is
  // recorded and the caller still runs on.
  std::string OpenAlpha() {
    std::string cnx = ConnectAndMount();
    EXPECT_EQ(VMClient_OpenRemoteVM(client_, cnx.c_str(), "/vm/#b1/"), 0) << Error();
    return cnx;
  }
  void CheckDisplayClient(uint32 flags, const char *program, const char *m);
  // Whole lines are compared, unlike LinesStarting which takes a prefix, so two "socket ok" lines
  // give 2 and a longer line that begins the same way adds nothing.
  size_t Count(const std::string &line) {
    size_t n = 0;
    for (const std::string &l : vmclientTest::Lines(Record())) {
      n += l == line;
    }
    return n;
  }
};

// Started with exactly its command line and only the descriptors it names,
// handed daemon sockets, and gone at the end of its connection.
void VMClientMksTest::CheckDisplayClient(uint32 flags, const char *program, const char *m) {
  Start({}, flags);
  OpenAlpha();
  ASSERT_EQ(VMClient_AttachMKS(client_, "/vm/#b1/", nullptr, nullptr), 0) << Error();
  std::string prefix = std::string("argv ") + program + " ";
  std::vector<std::string> argv = LinesStarting(Record(), prefix);
  ASSERT_EQ(argv.size(), 1u) << Record();
  std::vector<std::string> f = Fields(argv[0], prefix);
  // Nine fields are made sure of before f[8] is read. An empty m still counts as a field of its
  // own, so -P stays at index 7.
  ASSERT_EQ(f.size(), 9u) << argv[0];
  std::smatch handle;
  ASSERT_TRUE(
      std::regex_match(f[1], handle, std::regex("vmdbPipeHandle=([0-9]+); vm=b1; gui=true")))
      << f[1];
  EXPECT_EQ(f[0], "-@");
  EXPECT_EQ(f[2], "-H");
  EXPECT_EQ(f[4], "-R");
  EXPECT_EQ(f[5], "-I");
  EXPECT_EQ(f[6], m);
  EXPECT_EQ(f[7], "-P");
  EXPECT_TRUE(std::regex_match(f[8], std::regex("[0-9]+"))) << f[8];
  int pipe = std::stoi(handle[1]), control = std::stoi(f[3]);
  // The two numbers may come in either order while the record is expected ascending: pipe 7 and
  // control 5 make "fds 0 1 2 5 7", and one more inherited descriptor would break the match.
  std::string fds = "fds 0 1 2 " + std::to_string(std::min(pipe, control)) + " " +
                    std::to_string(std::max(pipe, control));
  EXPECT_EQ(LinesStarting(Record(), "fds "), std::vector<std::string>{fds});
  ASSERT_TRUE(WaitRecord("socket ok"));
  EXPECT_EQ(Get("/vm/#b1/mks/served/"), "by the display client");

  // Attached and healthy: no second process; a reconnect hands a new socket.
  EXPECT_EQ(VMClient_AttachMKS(client_, "/vm/#b1/", nullptr, nullptr), 0);
  EXPECT_EQ(LinesStarting(Record(), "argv ").size(), 1u);
  EXPECT_EQ(VMClient_ReconnectMKS(client_, "127.0.0.1", authd_.Port(), "/vms/alpha.rux", "grace",
                                  "pw", "/vm/#b1/"),
            0)
      << Error();
  // One line stems from the attach and one from the reconnect, so a total of 2 means the running
  // client got a second socket.
  ASSERT_TRUE(VmdbTestRunUntil(&loop_, [&] { return Count("socket ok") == 2; }));
  EXPECT_NE(authd_.Record().find("< CONNECT /vms/alpha.rux mks"), std::string::npos);

  // Detached: the client goes at the end of its connection.
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  EXPECT_EQ(VMClient_DetachMKS(client_, "/vm/#b1/"), 0);
  // Nothing waits here, so the exit line must already be in the record when the detach returns.
  EXPECT_EQ(Count(std::string("exit ") + program), 1u);
  EXPECT_EQ(log.Text().find("did not exit"), std::string::npos) << log.Text();
  EXPECT_EQ(Get("/vm/#b1/mks/served/"), "(unset)");
  EXPECT_EQ(VMClient_DetachMKS(client_, "/vm/#b1/"), 0);
}

TEST_F(VMClientMksTest, DisplayClientGetsItsCommandLineAndSockets) {
  CheckDisplayClient(0, "qorvex-remotemks", "");
}

TEST_F(VMClientMksTest, CompatibleDisplayClientWithItsFlag) {
  CheckDisplayClient(VMCLIENT_FLAG_MKS_COMPAT | VMCLIENT_FLAG_MKS_M, "qorvex-mksCompat", "-M");
}

TEST_F(VMClientMksTest, ClientThatStaysIsTerminated) {
  Start();
  OpenAlpha();
  // Set before attaching, because a child process takes its environment when it is started.
  qtest::ScopedEnv linger("QORVEX_TEST_MKS_LINGER", "1");
  ASSERT_EQ(VMClient_AttachMKS(client_, "/vm/#b1/", nullptr, nullptr), 0) << Error();
  pid_t pid = client_->consoles["/vm/#b1/"].pid;
  // Indexing the map adds an empty entry if the path is missing. This check also keeps a pid of 0,
  // which kill would take as the whole process group, from the calls below.
  ASSERT_GT(pid, 0);
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  EXPECT_EQ(VMClient_DetachMKS(client_, "/vm/#b1/"), 0);
  EXPECT_NE(log.Text().find("VMClient_DetachMKS: The MKS process " + std::to_string(pid) +
                            " did not exit within 3000 ms after disconnecting. Terminating it "
                            "forcefully...\n"),
            std::string::npos)
      << log.Text();
  // Signal 0 delivers nothing and only tests for existence. An unreaped child would still be
  // found, so ESRCH shows that it was waited for.
  EXPECT_EQ(kill(pid, 0), -1); // reaped: SIGTERM was ignored, SIGKILL was not
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(Count("lingering qorvex-remotemks"), 1u) << Record();
}

TEST_F(VMClientMksTest, BrokenClientConnectionDetachesAndTells) {
  Start();
  OpenAlpha();
  int told = 0;
  ASSERT_EQ(VMClient_AttachMKS(
                client_, "/vm/#b1/", [](void *data) { ++*(int *)data; }, &told),
            0);
  pid_t pid = client_->consoles["/vm/#b1/"].pid;
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Runs the loop until the callback has counted to exactly 1; a second call before the check
  // would leave 2 and fail the wait.
  ASSERT_TRUE(VmdbTestRunUntil(&loop_, [&] { return told == 1; }));
  EXPECT_TRUE(client_->consoles.empty());
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(Get("/vm/#b1/mks/served/"), "(unset)");
  // Attaching again starts a new one.
  ASSERT_EQ(VMClient_AttachMKS(client_, "/vm/#b1/", nullptr, nullptr), 0) << Error();
  EXPECT_EQ(LinesStarting(Record(), "argv qorvex-remotemks ").size(), 2u);
}

TEST_F(VMClientMksTest, ProgramThatCannotRunIsReported) {
  Start();
  OpenAlpha();
  std::string text = places_.Dir() + "/not-a-program";
  qtest::WriteFile(text, "plain text\n");
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {text, "VMClientExecMKSClientEx: execv(\"" + text + "\") failed: Permission denied"},
      {places_.Dir() + "/missing", "Cannot find executable file \"" + places_.Dir() + "/missing\""},
  };
  // The two programs fail at different stages: the plain text file is found but execv refuses it,
  // while the missing one is turned down earlier, with no execv in its message. Either way no
  // console entry may stay behind.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    VMClient_SetMKSPath(client_, c.program.c_str());
    EXPECT_EQ(VMClient_AttachMKS(client_, "/vm/#b1/", nullptr, nullptr), VMDB_E_MESSAGE);
    EXPECT_EQ(Error(), c.error);
    EXPECT_TRUE(client_->consoles.empty());
  }
}

TEST_F(VMClientMksTest, OwnConsoleOfTheLocalServerDaemon) {
  prefTest::ScopedStore prefs;
  // This path is set for the process and not for one client, so it is given before connecting and
  // cleared again at the end of the test.
  Cnx_SetAuthdPath(QORVEX_TEST_AUTHD);
  Start();
  char cnx[VMDB_MAX_PATH];
  ASSERT_EQ(VMClient_Connect(client_, nullptr, nullptr, nullptr, cnx), 0) << Error();
  ASSERT_EQ(VMClient_MountHost(client_, cnx, "/host2/#a1/"), 0) << Error();
  VMClientVMInfo *vms = nullptr;
  ASSERT_EQ(VMClient_GetVMList(client_, cnx, &vms), 0);
  VMClient_FreeVMList(vms);
  ASSERT_EQ(VMClient_OpenRemoteVM(client_, cnx, "/vm/#b1/"), 0) << Error();

  ASSERT_EQ(VMClient_AttachMKS(client_, "/vm/#b1/", nullptr, nullptr), 0) << Error();
  std::string owner = Get("/vm/#b1/rux/localMksOwner/");
  char pid[16];
  // The owner value begins with this process id in lower-case hex and a dot, so pid 4660 gives
  // "1234."; eight digits, the dot and the end mark fit in 16 bytes. What follows the dot is not
  // compared.
  snprintf(pid, sizeof pid, "%x.", (unsigned)getpid());
  EXPECT_EQ(owner.compare(0, strlen(pid), pid), 0) << owner;
  EXPECT_EQ(Get("/vm/#b1/mks/served/"), "by the VM process");
  EXPECT_EQ(VMClient_AttachMKS(client_, "/vm/#b1/", nullptr, nullptr), 0);
  EXPECT_TRUE(LinesStarting(Record(), "argv ").empty());
  EXPECT_EQ(VMClient_DetachMKS(client_, "/vm/#b1/"), 0);
  EXPECT_EQ(Get("/vm/#b1/rux/localMksOwner/"), "(unset)");

  // Someone else's console: a display client of our own.
  ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#b1/rux/localMksOwner/", "1234.0xother"), 0);
  ASSERT_EQ(VMClient_AttachMKS(client_, "/vm/#b1/", nullptr, nullptr), 0) << Error();
  EXPECT_EQ(LinesStarting(Record(), "argv qorvex-remotemks ").size(), 1u);
  EXPECT_EQ(Get("/vm/#b1/mks/served/"), "by the display client");
  EXPECT_EQ(Get("/vm/#b1/rux/localMksOwner/"), "1234.0xother");
  EXPECT_EQ(VMClient_DetachMKS(client_, "/vm/#b1/"), 0);
  Cnx_SetAuthdPath(nullptr);
}

TEST_F(VMClientMksTest, UnservedConsoleRequestsAreRefused) {
  StartClient();
  struct Case {
    const char *job;     // what gets the status
    const char *trigger; // the value that asks
    const char *value;
  };
  const Case cases[] = {
      {"/vm/#e1/mks/grabState/req/#1/", "/vm/#e1/mks/grabState/new/",
       "/vm/#e1/mks/grabState/req/#1/"},
      {"/vm/#e1/mks/windowState/req/#2/", "/vm/#e1/mks/windowState/new/", "../req/#2/"},
      {"/vm/#e1/mks/captureScreenJob/#3/", "/vm/#e1/mks/captureScreenJob/#3/run/", "1"},
  };
  // The grab case names its request by full path and the window case by a path relative to new/,
  // so both forms of reference are tried. The capture job has no queue and is asked through its
  // own run flag.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.trigger);
    std::string job(c.job);
    // Only queued requests have a val/ node, and it is filled before new/ is set, since setting
    // new/ is what asks.
    if (job.find("/req/") != std::string::npos) {
      ASSERT_EQ(Vmdb_Set(ctx_, (job + "val/").c_str(), "asked"), 0);
    }
    ASSERT_EQ(Vmdb_Set(ctx_, c.trigger, c.value), 0);
    ASSERT_TRUE(VmdbTestRunUntil(&loop_, [&] { return Get(job + "status/") == "error"; }));
    EXPECT_EQ(Get(job + "status/error/id/"), "-43");
    EXPECT_EQ(Get(job + "status/error/text/"),
              "Unable to access the mouse, keyboard and screen of the virtual machine");
    if (job.find("/req/") != std::string::npos) {
      EXPECT_EQ(Get(c.trigger), "(unset)");
    }
  }
}

} // namespace
