// The VM client's test bench: a program-like database with the client on it, the
// stand-in authentication daemon serving several connections at once, the
// stand-in remote host behind it, and a folder that holds the stand-in display
// client and compatibility program under their own names beside a per-VM
// executable that host services publish.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/connect/cnxTestInt.h"
#include "lib/connect/cnxUnix.h"
#include "lib/dict/dictionary.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/vmclient/vmclient.h"
#include "lib/vmclient/vmclientInt.h"
#include "lib/vmclient/vmclientSchemaTestInt.h"
#include "lib/vmdbcnx/vmdbCnxTestInt.h"
#include "lib/vmhostsvcs/vmhsInt.h"

namespace vmclientTest {

// Lines of a record file.
inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// The fields of an "argv" record line after its prefix.
inline std::vector<std::string> Fields(const std::string &line, const std::string &prefix) {
  std::vector<std::string> out;
  std::string rest = line.substr(prefix.size());
  size_t at = 0;
  for (;;) {
    size_t bar = rest.find('|', at);
    out.push_back(rest.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) {
      return out;
    }
    at = bar + 1;
  }
}

inline std::vector<std::string> LinesStarting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &l : Lines(text)) {
    if (l.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

class Bench : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = places_.Dir() + "/bin";
    mkdir(bin_.c_str(), 0755);
    for (const char *name : {"qorvex-remotemks", "qorvex-mksCompat", "qorvex-compat"}) {
      ASSERT_EQ(symlink(QORVEX_TEST_VMCLIENT_PEER, (bin_ + "/" + name).c_str()), 0);
    }
    rux_.reset(new qtest::ScopedEnv("QORVEX_RUX_FULLPATH", (bin_ + "/qorvex-rux").c_str()));
    recordPath_ = places_.Dir() + "/peers.record";
    qtest::WriteFile(recordPath_, "");
    recordEnv_.reset(new qtest::ScopedEnv("QORVEX_TEST_VMCLIENT_RECORD", recordPath_.c_str()));
    socket_ = places_.Dir() + "/host.sock";
    // Host services keep the user's files below HOME; host id "1" puts the
    // local host at "/host2/#4cb013792b196a35/".
    home_.reset(new qtest::ScopedEnv("HOME", places_.Dir().c_str()));
    // The tests declare a small model of the trees, into which the user's
    // preference, hint and settings files do not map, and of a VM's
    // configuration only its versions and name.
    static VMHSCfgOps ops = *VMHSCfg();
    ops.readUserFiles = [](VmdbCtx *, const char *, KeyLocatorCtx *, char **) -> VmdbResult {
      return VMDB_S_OK;
    };
    ops.readVM = [](VmdbCtx *ctx, const char *vmNode, const char *file, KeyLocatorCtx *,
                    const KeySafeUserKeyList *, char **errText) -> VmdbResult {
      Dictionary *dict = Dictionary_Create();
      VmdbResult r = Dictionary_Load(dict, file, 0) ? VMDB_S_OK : VMDB_E_RUX_CORRUPT;
      if (r < 0 && errText != nullptr) {
        *errText = strdup((std::string("Cannot read \"") + file + "\".").c_str());
      }
      std::string node(vmNode);
      char *name = Dictionary_GetStringFmt(dict, nullptr, "displayName");
      if (r >= 0) {
        r = Vmdb_SetInt(ctx, (node + "rux/cfgVersion/").c_str(),
                        Dictionary_GetIntFmt(dict, 0, "config.version"));
      }
      if (r >= 0 && name != nullptr) {
        r = Vmdb_Set(ctx, (node + "rux/cfgState/val/name/").c_str(), name);
      }
      free(name);
      Dictionary_Free(dict);
      return r;
    };
    VMHSInt_SetCfgOps(&ops);
    mkdir((places_.Dir() + "/.qorvex").c_str(), 0755);
    qtest::WriteFile(places_.Dir() + "/.qorvex/config", "hostId = \"1\"\n");
    ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
    ASSERT_EQ(VmclientTestDeclareSchema(db_), 0);
    ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
    VmdbTestUseWait(ctx_, &loop_);
    ASSERT_EQ(Vmdb_PollRegister(ctx_, loop_.poll()), 0);
  }

  void TearDown() override {
    VMClient_FreeVMClient(client_);
    client_ = nullptr;
    VmdbCnx_Destroy(db_, nullptr);
    loop_.RunUntilIdle();
    Vmdb_FreeCtx(ctx_);
    Vmdb_FreeDb(db_);
    host_.Stop();
    authd_.Stop();
    VMHSInt_SetCfgOps(nullptr);
  }

  // The client, the remote host (with its options) and the daemon in front.
  void Start(const std::vector<std::string> &hostOptions = {}, uint32 flags = 0) {
    StartClient(flags);
    StartHost(hostOptions);
  }

  void StartClient(uint32 flags = 0) {
    char *err = nullptr;
    ASSERT_EQ(VMClient_AllocVMClient(ctx_, db_, flags, &err, &client_), 0) << (err ? err : "");
  }

  void StartHost(const std::vector<std::string> &hostOptions) {
    std::vector<std::string> argv = {QORVEX_TEST_VMCLIENT_PEER, "--host", socket_};
    argv.insert(argv.end(), hostOptions.begin(), hostOptions.end());
    std::string line;
    unlink(socket_.c_str());
    ASSERT_TRUE(host_.Start(argv) && host_.WaitFor("ready", &line));
    ASSERT_TRUE(authd_.Start(places_.Dir(),
                             "password pw\nkey q0rV3xAd\n"
                             "service server-vmdb unix:" +
                                 socket_ +
                                 "\n"
                                 "service mks echo\nservice server echo\nservice ui echo\n"
                                 "service remoteDevice echo\n",
                             true));
  }

  std::string Url() const { return "127.0.0.1:" + std::to_string(authd_.Port()); }

  // Connected to the stand-in host, its host mounted.
  std::string ConnectAndMount() {
    char cnx[VMDB_MAX_PATH];
    EXPECT_EQ(VMClient_Connect(client_, Url().c_str(), "grace", "pw", cnx), 0) << Error();
    EXPECT_EQ(VMClient_MountHost(client_, cnx, "/host2/#a1/"), 0) << Error();
    return cnx;
  }

  std::string Error() const {
    const char *e = VMClient_GetLastError(client_);
    return e != nullptr ? e : "(none)";
  }

  std::string Get(const std::string &path) { return VmdbTestRead(ctx_, path.c_str()); }
  std::string Record() const { return qtest::ReadFile(recordPath_); }

  // Runs the loop until the record has the line.
  bool WaitRecord(const std::string &line, int timeoutMs = 10000) {
    return VmdbTestRunUntil(
        &loop_, [&] { return ("\n" + Record()).find("\n" + line + "\n") != std::string::npos; },
        timeoutMs);
  }

  cnxTest::ScopedPlaces places_;
  std::unique_ptr<qtest::ScopedEnv> home_;
  std::string bin_, recordPath_, socket_;
  std::unique_ptr<qtest::ScopedEnv> rux_, recordEnv_;
  cnxTest::Process host_;
  cnxTest::Authd authd_;
  VmdbTestPoll loop_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  VMClient *client_ = nullptr;
};

} // namespace vmclientTest
