// Hosts of the older protocol: a host query answered with errCode -2 sends the
// client through the compatibility program, which gets exactly its command
// line and only its descriptors, lists the server's VMs and carries the
// connection on the first VM it can serve; every compatibility process is
// reaped.
#include "lib/vmclient/vmclient.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/vmclient/vmclientTestInt.h"

namespace {

using vmclientTest::Fields;
using vmclientTest::LinesStarting;

class VMClientLegacyTest : public vmclientTest::Bench {};

TEST_F(VMClientLegacyTest, OlderHostThroughTheCompatibilityProgram) {
  Start({"--legacy"}, VMCLIENT_FLAG_COMPAT_NO_UI);
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  char cnx[VMDB_MAX_PATH];
  ASSERT_EQ(VMClient_Connect(client_, Url().c_str(), "grace", "pw", cnx), 0) << Error();
  EXPECT_NE(log.Text().find("but uses legacy schema.Switching to IPC connection...\n"),
            std::string::npos);

  // The server's connection, then the one that carries the host.
  const std::string prefix = "argv qorvex-compat ";
  std::vector<std::string> argv = LinesStarting(Record(), prefix);
  ASSERT_EQ(argv.size(), 2u) << Record();
  std::string url = "vmcnx://" + Url() + "/";
  char id[17];
  SHA1_ShortId(url.data(), url.size(), id);
  std::vector<std::string> f = Fields(argv[0], prefix);
  ASSERT_EQ(f.size(), 6u) << argv[0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(f[1], m,
                               std::regex("vmdbPipeHandle=([0-9]+); hostUUID=" + std::string(id) +
                                          "; hostName=127.0.0.1")))
      << f[1];
  EXPECT_EQ(f[0], "-@");
  EXPECT_EQ(f[2], "-H");
  EXPECT_EQ(f[4], "-I");
  EXPECT_EQ(f[5], "-U");
  int pipe = std::stoi(m[1]), daemon = std::stoi(f[3]);
  EXPECT_EQ(LinesStarting(Record(), "fds ")[0], "fds 0 1 2 " +
                                                    std::to_string(std::min(pipe, daemon)) + " " +
                                                    std::to_string(std::max(pipe, daemon)));
  f = Fields(argv[1], prefix);
  ASSERT_EQ(f.size(), 8u) << argv[1];
  EXPECT_NE(f[1].find("; hostName=127.0.0.1; vm=d2"), std::string::npos) << f[1];
  EXPECT_EQ(f[6], "-c");
  EXPECT_EQ(f[7], "/legacy/two.rux");
  EXPECT_EQ(LinesStarting(Record(), "socket ok").size(), 2u);
  EXPECT_EQ(LinesStarting(Record(), "exit qorvex-compat").size(), 1u); // the server's is done

  // Its lists, without the VM of a host path no server may name.
  VMClientHostInfo *hosts = nullptr;
  ASSERT_EQ(VMClient_GetHostList(client_, cnx, &hosts), 0);
  ASSERT_NE(hosts, nullptr);
  EXPECT_STREQ(hosts->hostPath, "/host2/#c1/");
  EXPECT_STREQ(hosts->hostName, "legacy-host");
  VMClient_FreeHostList(hosts);
  VMClientVMInfo *vms = nullptr;
  ASSERT_EQ(VMClient_GetVMList(client_, cnx, &vms), 0);
  std::set<std::string> seen;
  for (VMClientVMInfo *v = vms; v != nullptr; v = v->next) {
    seen.insert(std::string(v->vmPath) + " " + v->vmName + " " + v->cfgPath + " " + v->hostPath +
                " " + v->hostName);
  }
  VMClient_FreeVMList(vms);
  EXPECT_EQ(seen, (std::set<std::string>{
                      "/vm/#d1/ one /legacy/one.rux /host2/#c1/ legacy-host",
                      "/vm/#d2/ two /legacy/two.rux /host2/#c1/ legacy-host",
                  }));

  // The carrying VM opens on the host's connection, another on one of its own.
  ASSERT_EQ(VMClient_OpenRemoteVM(client_, cnx, "/vm/#d2/"), 0) << Error();
  EXPECT_EQ(LinesStarting(Record(), prefix).size(), 2u);
  ASSERT_EQ(VMClient_OpenRemoteVM(client_, cnx, "/vm/#d1/"), 0) << Error();
  EXPECT_EQ(LinesStarting(Record(), prefix).size(), 3u);
  EXPECT_EQ(Get("/vm/#d1/cfgPath/"), "/legacy/one.rux");
  EXPECT_EQ(Get("/vm/#d1/rux/execState/val/"), "poweredOn");
  EXPECT_EQ(Get("/vm/#d1/host/"), "/host2/#c1/");
  EXPECT_EQ(Get("/vm/#d1/present/"), "1");
  EXPECT_EQ(Get("/vm/#d2/cfgPath/"), "/legacy/two.rux");
  ASSERT_EQ(VMClient_CloseVM(client_, "/vm/#d1/", FALSE), 0);
  EXPECT_EQ(LinesStarting(Record(), "exit qorvex-compat").size(), 2u);
  EXPECT_EQ(Vmdb_CountNodes(db_, "/vm/#d1/", FALSE), 0);

  // Disconnecting ends the rest.
  ASSERT_EQ(VMClient_Disconnect(client_, cnx), 0);
  EXPECT_EQ(LinesStarting(Record(), "exit qorvex-compat").size(), 3u);
  EXPECT_EQ(Vmdb_CountNodes(db_, "/vm/#d2/", FALSE), 0);
}

TEST_F(VMClientLegacyTest, NoVMTheProgramCanServe) {
  qtest::ScopedEnv none("QORVEX_TEST_COMPAT_NOVMS", "1");
  Start({"--legacy"});
  char cnx[VMDB_MAX_PATH];
  EXPECT_EQ(VMClient_Connect(client_, Url().c_str(), "grace", "pw", cnx), VMDB_E_MESSAGE);
  EXPECT_EQ(Error(), "The remote host does not have any suitable registered VMs");
  EXPECT_EQ(LinesStarting(Record(), "refused ").size(), 2u) << Record();
  EXPECT_TRUE(client_->hosts.empty());
  EXPECT_TRUE(client_->compatChildren.empty());
  EXPECT_EQ(Vmdb_CountNodes(db_, "/db/connection/", FALSE), 0);
}

} // namespace
