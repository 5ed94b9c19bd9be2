#include "lib/connect/cnxUnix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/connect/cnxInt.h"
#include "lib/connect/cnxTestInt.h"
#include "lib/misc/waitUntil.h"
#include "lib/runtime/fdUtil.h"
#include "lib/ssl/ssl.h"
#include "lib/user/preferenceTestInt.h"

namespace {

using cnxTest::ScopedPlaces;

TEST(CnxUnixNames, EscapeEveryByteButLettersAndDigits) {
  ScopedPlaces places;
  // The space and the dot in the name both need escaping, as do the slashes of the folder.
  std::string file = places.Dir() + "/a vm.rux";
  qtest::WriteFile(file, "");
  struct Case {
    std::string path;
    std::string entry; // under the run folder; "" for none
  };
  std::string escapedFile;
  for (char c : file) {
    char buf[4];
    // Builds the expected form independently of the code under test. Four bytes hold the longest
    // piece, such as "%20" and its NUL.
    snprintf(buf, sizeof buf, isalnum((unsigned char)c) ? "%c" : "%%%02x", (unsigned char)c);
    escapedFile += buf;
  }
  // 1366 dots grow to 3 * 1366 = 4098 bytes and are refused, while 1400 letters stay 1400 bytes
  // and fit, so it is the escaped length that counts.
  const Case cases[] = {
      {"vm 1.rux", "vm%201%2erux"}, // absent: escaped as given
      {"qorvex-serverd", "qorvex%2dserverd"},
      {file, escapedFile}, // present: its canonical form
      {places.Dir() + "/./a vm.rux", escapedFile},
      {std::string(1366, '.'), ""}, // 4098 bytes escaped: refused, not cut
      {std::string(1400, 'x'), std::string(1400, 'x')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    char *entry = CnxUnixHashCfg(c.path.c_str());
    if (c.entry.empty()) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(std::string(entry), places.Run() + "/" + c.entry);
    }
    free(entry);
  }
  char *lock = VMAuthdConfigLockPath("vm 1.rux");
  EXPECT_EQ(std::string(lock), places.Dir() + "/log/authd_vm%201%2erux");
  free(lock);
  // Two long names that differ only at their ends are refused, not cut alike.
  std::string longName(1400, '-');
  // The 1400 dashes alone escape to 4200 bytes, past the limit of 4096 before the differing ends
  // are reached.
  EXPECT_EQ(VMAuthdConfigLockPath((longName + "-a").c_str()), nullptr);
  EXPECT_EQ(CnxUnixHashCfg(nullptr), nullptr);
}

TEST(CnxUnixLock, TakesAndReleasesTheConfigLock) {
  ScopedPlaces places;
  // The file is absent, but a lock needs just the name, not the file.
  EXPECT_TRUE(VMAuthdLockConfig("vm 1.rux", 1));
  struct stat st;
  EXPECT_EQ(stat((places.Dir() + "/log/authd_vm%201%2erux.WRITELOCK").c_str(), &st), 0);
  // Another process cannot have it meanwhile.
  testChild::Child other =
      testChild::Child::Start([](int, int) { return VMAuthdLockConfig("vm 1.rux", 0) ? 1 : 0; });
  // The child's exit status tells whether it got the lock. With 0 seconds it makes one attempt and
  // does not wait, so 0 means it was refused.
  EXPECT_EQ(other.Finish(), 0);
  EXPECT_TRUE(VMAuthdUnlockConfig("vm 1.rux"));
  // The lock is already gone, so a second release has to report failure.
  EXPECT_FALSE(VMAuthdUnlockConfig("vm 1.rux"));
}

TEST(CnxUnixSockets, PairsAreNonBlockingAndCloseOnExec) {
  int a, b;
  ASSERT_TRUE(CnxUnix_SocketPair(&a, &b));
  // Both ends are looked at, because each has its own flags.
  for (int fd : {a, b}) {
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  close(a);
  close(b);
}

TEST(CnxAuthdPath, SearchOrder) {
  prefTest::ScopedStore prefs;
  ScopedPlaces places;
  std::string exe = places.Dir() + "/authd-exe";
  std::string plain = places.Dir() + "/authd-plain";
  qtest::WriteFile(exe, "#!/bin/sh\n");
  qtest::WriteFile(plain, "#!/bin/sh\n");
  chmod(exe.c_str(), 0755);
  // Present but not executable, which sets the execute check apart from a plain existence check.
  chmod(plain.c_str(), 0644);
  struct Case {
    const char *name;
    std::string explicitPath;
    std::string setting;
    std::string found;
  };
  const std::string fallback = places.Places().authdDefault;
  // The fourth row shows that an unusable explicit path leads to the default even though the
  // setting names a good program.
  const Case cases[] = {
      {"explicit", exe, plain, exe},
      {"setting", "", exe, exe},
      {"setting not executable", "", plain, fallback},
      {"explicit not executable", plain, exe, fallback},
      {"nothing", "", "", fallback},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The reset must come before Cnx_SetAuthdPath, as it also clears the explicit path.
    CnxInt_ResetAuthdCache();
    prefTest::Values().clear();
    if (!c.setting.empty()) {
      prefTest::Values()["authd.fullpath"] = c.setting;
    }
    Cnx_SetAuthdPath(c.explicitPath.empty() ? nullptr : c.explicitPath.c_str());
    char buf[4096];
    EXPECT_TRUE(Cnx_FindAuthd(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), c.found);
    // Found once per process.
    prefTest::Values()["authd.fullpath"] = exe;
    // A new search would now give exe. In the three rows that expect the fall-back, the unchanged
    // answer therefore shows that the cached path was used.
    Cnx_SetAuthdPath(nullptr);
    EXPECT_TRUE(Cnx_FindAuthd(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), c.found);
  }
}

// The stand-in daemon started by this process on a socket pair.
class LocalDaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    script_ = places_.Dir() + "/authd.script";
    record_ = places_.Dir() + "/authd.record";
    qtest::WriteFile(script_, "password pw\nkey q0rV3xAd\nservice server-vmdb echo\n");
    qtest::WriteFile(record_, "");
    Cnx_SetAuthdPath(QORVEX_TEST_AUTHD);
  }
  // The explicit path is shared by the whole process, so it is taken back rather than left for the
  // next test.
  void TearDown() override { Cnx_SetAuthdPath(nullptr); }

  ScopedPlaces places_;
  prefTest::ScopedStore prefs_;
  std::string script_, record_;
  qtest::ScopedEnv scriptEnv_{"QORVEX_TEST_AUTHD_SCRIPT", nullptr};
  qtest::ScopedEnv recordEnv_{"QORVEX_TEST_AUTHD_RECORD", nullptr};
};

TEST_F(LocalDaemonTest, StartsTheDaemonAsAnOrphanAndTalksToIt) {
  setenv("QORVEX_TEST_AUTHD_SCRIPT", script_.c_str(), 1);
  setenv("QORVEX_TEST_AUTHD_RECORD", record_.c_str(), 1);
  struct Case {
    const char *user;
    const char *argv;
  };
  // A user leads to "-p" alone; without one "-n" is added.
  const Case cases[] = {{"dave", "argv -p"}, {nullptr, "argv -n -p"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argv);
    // Emptied for each round, so the checks below read this round's lines and not those of the one
    // before.
    qtest::WriteFile(record_, "");
    CnxParams *p = Cnx_BuildParams(NULL, 0, c.user, "pw", NULL, NULL);
    CnxConnection *cnx = Cnx_AllocConnection();
    ASSERT_TRUE(Cnx_Connect(p, cnx)) << Cnx_GetErrorText(cnx);
    // No child of ours is left to reap: the daemon is a grandchild.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    SSLSock *sock = Cnx_GetSock(cnx, TRUE);
    ASSERT_NE(sock, nullptr);
    // The echo has to pass through the daemon's standard input and output, so getting five bytes
    // back shows that both were joined to the socket pair.
    EXPECT_EQ(SSLSock_Write(sock, "echo!", 5), 5);
    char buf[8];
    ASSERT_TRUE(WaitUntil_Fd(SSLSock_GetFd(sock), POLLIN, 10000, nullptr) == 1);
    EXPECT_EQ(SSLSock_Read(sock, buf, sizeof buf), 5);
    SSLSock_Close(sock);
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
    std::string record = qtest::ReadFile(record_);
    // The first line of the record holds the arguments the daemon was started with.
    EXPECT_EQ(record.substr(0, record.find('\n')), c.argv);
    EXPECT_NE(record.find(c.user != nullptr ? "< USER dave" : "< GLOBAL server-vmdb"),
              std::string::npos)
        << record;
    // Checks the other direction too: without a user, no USER command may be sent at all.
    EXPECT_EQ(record.find("< USER") != std::string::npos, c.user != nullptr) << record;
  }
}

TEST_F(LocalDaemonTest, StartsAVM) {
  setenv("QORVEX_TEST_AUTHD_SCRIPT", script_.c_str(), 1);
  setenv("QORVEX_TEST_AUTHD_RECORD", record_.c_str(), 1);
  struct Case {
    const char *reply;
    Bool wait;
    bool ok;
    CnxError error;
    const char *text;
  };
  // Each reply is matched with the error it must turn into. "200 Odd" shows that the code 200 is
  // not enough: the text after it has to be a known one as well.
  const Case cases[] = {
      {"200 Start done", TRUE, true, CNX_ERR_NONE, nullptr},
      {"200 Start later", FALSE, true, CNX_ERR_NONE, nullptr},
      {"200 Odd", TRUE, false, CNX_ERR_PROTOCOL, "200 Odd"},
      {"550 Not yours", TRUE, false, CNX_ERR_ACCESS, "Not yours"},
      {"551 Broken config", FALSE, false, CNX_ERR_CONFIG, "Broken config"},
      {"552 Elsewhere", TRUE, false, CNX_ERR_LOCALCONSOLE,
       "Check to see if it is running in a Local Console."},
      {"513 No ticket here", TRUE, false, CNX_ERR_PROTOCOL, "No ticket here"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    qtest::WriteFile(script_,
                     std::string("key q0rV3xAd\npassword pw\nreply START ") + c.reply + "\n");
    qtest::WriteFile(record_, "");
    CnxParams *p = Cnx_AllocParams();
    CnxParams_SetLocal(p, "dave", "pw");
    CnxParams_SetConnect(p, "/vms/c.rux", "rux-vmdb", TRUE, FALSE);
    CnxConnection *cnx = Cnx_AllocConnection();
    Bool ok = Cnx_StartVM(p, c.wait, cnx);
    if (!c.wait) {
      // Without waiting, the start itself succeeds even for "551 Broken config"; the refusal comes
      // out in Cnx_FinishStart.
      ASSERT_TRUE(ok);
      ok = Cnx_FinishStart(cnx, nullptr);
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(cnx->error, c.error);
    if (c.text != nullptr) {
      EXPECT_STREQ(Cnx_GetErrorText(cnx), c.text);
    }
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
    // Holds for the refused rows too: the command reached the daemon, so the error came from its
    // reply and not from an earlier step.
    EXPECT_NE(qtest::ReadFile(record_).find("< START /vms/c.rux\n"), std::string::npos);
  }
  // Giving a host name makes the start count as remote, even when that name is "localhost".
  CnxParams *p = Cnx_BuildParams("localhost", 0, "u", "pw", "/vms/c.rux", NULL);
  CnxConnection *cnx = Cnx_AllocConnection();
  EXPECT_FALSE(Cnx_StartVM(p, TRUE, cnx));
  EXPECT_EQ(cnx->error, CNX_ERR_ACCESS);
  EXPECT_STREQ(Cnx_GetErrorText(cnx), "Starting a VM on remote machine is not supported");
  Cnx_FreeConnection(cnx);
  Cnx_FreeParams(p);
}

TEST_F(LocalDaemonTest, RefusesWhatCannotRun) {
  CnxConnection *cnx = Cnx_AllocConnection();
  char arg0[] = "x";
  char *argv[] = {arg0, nullptr};
  std::string missing = places_.Dir() + "/missing";
  // The access check fails before a fork, which is why the error can name the path.
  EXPECT_FALSE(Cnx_SpawnAuthd(cnx, missing.c_str(), argv));
  EXPECT_EQ(cnx->error, CNX_ERR_AUTHD);
  EXPECT_EQ(std::string(Cnx_GetErrorText(cnx)),
            missing + " (qorvex-authd) does not exist or is not executable");
  Cnx_FreeConnection(cnx);
  Cnx_SetAuthdPath(missing.c_str());
  CnxInt_ResetAuthdCache();
  // Set again because the reset just above has cleared it.
  Cnx_SetAuthdPath(missing.c_str());
  EXPECT_FALSE(Cnx_CheckLocalDaemon()); // the fall-back is no program either
}

// The stand-in server daemon in a folder that the run folder's entry names.
class ServerdTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = places_.Dir() + "/serverd";
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    // The link must bear the escaped form of "qorvex-serverd", with "%2d" for the dash, since that
    // is the entry Cnx_HandOffToServerd looks up.
    ASSERT_EQ(symlink(folder_.c_str(), (places_.Run() + "/qorvex%2dserverd").c_str()), 0);
  }
  bool StartServerd(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {QORVEX_TEST_SERVERD, folder_ + "/server-vmdb-fd"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string line;
    return serverd_.Start(argv) && serverd_.ReadLine(&line) && line == "ready";
  }
  ScopedPlaces places_;
  std::string folder_;
  cnxTest::Process serverd_;
};

TEST_F(ServerdTest, HandsASocketToTheServerDaemon) {
  ASSERT_TRUE(StartServerd());
  CnxParams *p = Cnx_BuildServerdParams("server-vmdb");
  CnxConnection *cnx = Cnx_AllocConnection();
  ASSERT_TRUE(Cnx_Connect(p, cnx)) << Cnx_GetErrorText(cnx);
  // Set by the hand-off itself, not learned from the daemon.
  EXPECT_EQ(Cnx_GetDisplayProtocols(cnx), CNX_DISPLAY_VNC);
  int fd = Cnx_GetFd(cnx, TRUE);
  ASSERT_GE(fd, 0);
  std::string line;
  ASSERT_TRUE(serverd_.ReadLine(&line));
  EXPECT_EQ(line, "fd received");
  ASSERT_TRUE(serverd_.ReadLine(&line));
  struct passwd *pw = getpwuid(getuid());
  // The five strings joined by bars: the user, "local" for the missing origin, then empty ones for
  // SSL, proxy and extra.
  EXPECT_EQ(line, "strings " + std::string(pw->pw_name) + "|local|||");
  char buf[8];
  size_t got = 0;
  EXPECT_TRUE(FdUtil_ReadAll(fd, buf, 6, &got, 10000));
  EXPECT_EQ(std::string(buf, got), "hello\n");
  EXPECT_EQ(serverd_.Wait(), 0);
  close(fd);
  Cnx_FreeConnection(cnx);
  Cnx_FreeParams(p);
}

TEST_F(ServerdTest, NeverHandsASocketIntoAFolderOthersMayWrite) {
  // chmod is not subject to the umask, so the write bit for others is certain to be set.
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  ASSERT_TRUE(StartServerd());
  SSLSock *sock = nullptr;
  // The error is that of a failed connect, not CNX_ERR_SERVERD, because the refusal comes before
  // the step that passes the socket.
  EXPECT_EQ(Cnx_ConnectServerdSocket("server-vmdb", &sock), CNX_ERR_CONNECT);
  EXPECT_EQ(sock, nullptr);
  std::string line;
  EXPECT_FALSE(serverd_.ReadLine(&line, 500)); // it never got a descriptor
}

TEST_F(ServerdTest, APeerThatSendsLessThanItsPidIsNoPeer) {
  // Two bytes are half of the four-byte pid, so the read keeps waiting for the rest until its
  // second is over.
  ASSERT_TRUE(StartServerd({"--send", "2"}));
  int64 start = WaitUntil_NowMs();
  EXPECT_EQ(CnxUnix_ConnectWaitPid("qorvex-serverd", "server-vmdb-fd", 1), -ENOENT);
  // 900 instead of 1000 ms leaves some slack for timer rounding.
  EXPECT_GE(WaitUntil_NowMs() - start, 900);
  EXPECT_EQ(serverd_.Wait(), 0); // it saw our end close
  // With no entry to read, the link step fails with -1, unlike the -ENOENT for a silent peer.
  EXPECT_EQ(CnxUnix_ConnectWaitPid("no such config", "server-vmdb-fd", 1), -1);
}

// A VM's socket in a folder of its own that the entry of "/vms/a.rux" links
// to. This process listens on it (so the kernel names this process as the
// peer) and a child accepts and sends the pid it is told to.
TEST(CnxUnixTrusted, HandsOverOnlyToTheProcessThatListensInASafeFolder) {
  struct Case {
    const char *name;
    mode_t folderMode;
    bool sendOurPid; // else the child's own
    bool trusted;
  };
  // Each refused row breaks one condition: the wrong pid in a private folder, or the right pid in
  // a folder with the write bit for others. The sticky bit makes no difference to that.
  const Case cases[] = {
      {"the listener's pid, private folder", 0700, true, true},
      {"the listener's pid, folder others may read", 0755, true, true},
      {"another pid", 0700, false, false},
      {"folder others may write", 0777, true, false},
      {"folder others may write, sticky", 01777, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPlaces places;
    std::string folder = places.Dir() + "/vm";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A separate chmod is needed because mkdir's mode is reduced by the umask, which would usually
    // drop the write bit for others from 0777.
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    char *entry = CnxUnixHashCfg("/vms/a.rux");
    ASSERT_EQ(symlink(folder.c_str(), entry), 0);
    free(entry);
    // Listening happens in this process, before the child starts, so the kernel reports this pid
    // although the child does the accepting.
    int lfd = cnxTest::ListenAt(folder + "/testAutomation-fd");
    ASSERT_GE(lfd, 0);
    // Read before the child is started, as getpid in the child would give the child's own id. 0
    // tells the child to send that one.
    int32 pid = c.sendOurPid ? (int32)getpid() : 0;
    testChild::Child child = testChild::Child::Start([&](int, int) {
      int fd = WaitUntil_Fd(lfd, POLLIN, 10000, nullptr) == 1 ? accept(lfd, nullptr, nullptr) : -1;
      int32 sent = pid != 0 ? pid : (int32)getpid();
      if (fd < 0 || write(fd, &sent, sizeof sent) != (ssize_t)sizeof sent) {
        return 1;
      }
      char byte;
      // Keeps the connection open until our side closes it, so the child does not end while the
      // peer is still being checked.
      while (WaitUntil_Fd(fd, POLLIN, 10000, nullptr) == 1 && read(fd, &byte, 1) > 0) {
      }
      return 0;
    });
    int sock = CnxUnix_ConnectTrusted("/vms/a.rux", "testAutomation-fd", 5);
    EXPECT_EQ(sock >= 0, c.trusted);
    if (sock >= 0) {
      close(sock);
    }
    // The child succeeds in the refused rows too, which means its pid was sent in full and the
    // refusal was not caused by a missing pid.
    EXPECT_EQ(child.Finish(), 0);
    close(lfd);
  }
}

} // namespace
