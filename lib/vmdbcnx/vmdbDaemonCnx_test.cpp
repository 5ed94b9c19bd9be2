// A database mounted through the authentication daemon in TLS: the stand-in
// daemon announces "SSL", this process logs in and asks for "server-vmdb", and
// the socket handed out (with its TLS) carries a VMDB subscription to a
// publisher behind the daemon. A daemon that cannot show the right certificate
// gets no byte in clear text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/connect/cnx.h"
#include "lib/connect/cnxTestInt.h"
#include "lib/ssl/ssl.h"
#include "lib/ssl/sslTestInt.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdbcnx/vmdbCnxTestInt.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

// Fixture for a login through the daemon to a publisher. The daemon's service entry and the
// publisher must both name socket_, so a test passes that path to peer_.Start and lets StartDaemon
// write it into the configuration.
class DaemonCnxTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qtest::MakeTestCertificates(places_.Dir() + "/", {"DNS:localhost"}, &certs_));
    // Makes the CA of certs_ the trusted one for this process; a server certificate from another
    // CA then fails verification.
    trust_.reset(new qtest::ScopedEnv("SSL_CERT_FILE", certs_.caCert.c_str()));
    socket_ = places_.Dir() + "/pub.sock";
    ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
    ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
    VmdbTestUseWait(ctx_, &loop_);
  }
  void TearDown() override {
    // A null path takes down whatever connections exist, possibly none. The loop then runs what
    // the teardown left pending while the context and database are still there.
    VmdbCnx_Destroy(db_, nullptr);
    loop_.RunUntilIdle();
    Vmdb_FreeCtx(ctx_);
    Vmdb_FreeDb(db_);
    peer_.Quit();
  }

  bool StartDaemon(const qtest::TestCertFiles &served) {
    return authd_.Start(places_.Dir(), "banner 220 Qorvex Authentication Daemon Version 1.10 SSL\n"
                                       "cert " +
                                           served.serverCert + " " + served.serverKey +
                                           "\n"
                                           "key q0rV3xAd\npassword pw\n"
                                           "service server-vmdb unix:" +
                                           socket_ + "\n");
  }

  cnxTest::ScopedPlaces places_;
  qtest::TestCertFiles certs_;
  // Held by pointer because the CA path is known only once SetUp has made the certificates.
  std::unique_ptr<qtest::ScopedEnv> trust_;
  std::string socket_;
  cnxTest::Authd authd_;
  VmdbTestPeer peer_;
  VmdbTestPoll loop_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  char cnx_[VMDB_MAX_PATH] = "";
};

TEST_F(DaemonCnxTest, MirrorsAPublisherThroughTLS) {
  ASSERT_TRUE(peer_.Start(socket_));
  ASSERT_TRUE(StartDaemon(certs_));
  SSLSock *sock = nullptr;
  ASSERT_EQ(Cnx_ConnectSocket("localhost", authd_.Port(), "grace", "pw", NULL, NULL, &sock), 0);
  // Without this check the mirroring below would pass over a clear-text socket too.
  ASSERT_TRUE(SSLSock_UsesTLS(sock));
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(sock, TRUE);
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(VmdbCnx_Create(db_, VMDB_CNX_MODE_SUB, pipe, loop_.poll(), "tester", cnx_), 0);
  // Drops only this test's reference; the mount below still runs over the pipe.
  pipe->release(pipe);
  ASSERT_EQ(VmdbMnt_Mount(ctx_, cnx_, "/vm/#1/", "/rmtDb/#1/", 10000), 0);
  EXPECT_EQ(VmdbTestRead(ctx_, "/rmtDb/#1/name/"), "alpha");

  // A change at the publisher comes through the same TLS connection.
  EXPECT_EQ(peer_.Ask("set /vm/#1/name/ beta"), "0");
  // The peer's "0" says only that the publisher made the change; the local copy follows when this
  // loop reads the update.
  EXPECT_TRUE(
      VmdbTestRunUntil(&loop_, [&] { return VmdbTestRead(ctx_, "/rmtDb/#1/name/") == "beta"; }));
  std::string record = authd_.Record();
  // The user name must come directly after the TLS line, so the login began only once the channel
  // was encrypted.
  EXPECT_NE(record.find("tls\n< USER grace\n"), std::string::npos) << record;
  EXPECT_NE(record.find("service server-vmdb"), std::string::npos) << record;
}

TEST_F(DaemonCnxTest, NoClearTextForAServerWithTheWrongCertificate) {
  qtest::TestCertFiles stranger;
  // The "x-" prefix keeps these files apart from certs_. The host name matches here, leaving the
  // unknown issuer as the only reason to fail.
  ASSERT_TRUE(qtest::MakeTestCertificates(places_.Dir() + "/x-", {"DNS:localhost"}, &stranger));
  struct Case {
    const char *name;
    const qtest::TestCertFiles *served;
    const char *host;
  };
  const Case cases[] = {
      {"untrusted certificate", &stranger, "localhost"},
      {"wrong host name", &certs_, "127.0.0.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartDaemon(*c.served));
    SSLSock *sock = nullptr;
    EXPECT_EQ(Cnx_ConnectSocket(c.host, authd_.Port(), "grace", "pw", NULL, NULL, &sock),
              CNX_ERR_CONNECT);
    EXPECT_EQ(sock, nullptr);
    ASSERT_TRUE(authd_.Sync());
    std::string record = authd_.Record();
    // Shows that the handshake was tried; an empty record would also satisfy the next check.
    EXPECT_NE(record.find("tls-failed"), std::string::npos) << record;
    EXPECT_EQ(record.find("< "), std::string::npos) << record;
    authd_.Stop();
  }
}

} // namespace
