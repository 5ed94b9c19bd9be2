#include "lib/connect/cnx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/connect/cnxInt.h"
#include "lib/connect/cnxTestInt.h"
#include "lib/misc/waitUntil.h"
#include "lib/ssl/ssl.h"
#include "lib/ssl/sslTestInt.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/user/preferenceTestInt.h"

namespace {

using cnxTest::Authd;
using cnxTest::ScopedPlaces;

const char kKey[] = "k3yK3y!!";

// A connection whose working socket is one end of a pair; the test writes the
// daemon's bytes on the other.
class RawCnx {
 public:
  RawCnx() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_);
    cnx_ = Cnx_AllocConnection();
    cnx_->workingFd = sv_[0];
    cnx_->sock = SSLSock_New(sv_[0], FALSE);
  }
  // Closes just the daemon's end. The other end was handed to the connection, which sets workingFd
  // to -1 when it fails, so closing sv_[0] here as well could hit a descriptor number that is
  // already in use again.
  ~RawCnx() {
    Cnx_FreeConnection(cnx_);
    close(sv_[1]);
  }
  // Runs before the client reads, so the bytes must fit in the socket's buffer or the write would
  // block. A failed ASSERT leaves this helper only; the calling test goes on.
  void Daemon(const std::string &bytes) {
    ASSERT_EQ(write(sv_[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  std::string Sent() {
    std::string got;
    char buf[4096];
    // The wait time of 0 collects what is already there without blocking. That is enough on a
    // socket pair, where bytes can be read as soon as the client's write has returned. If the
    // client has closed its end, read gives 0 and the loop stops.
    while (WaitUntil_Fd(sv_[1], POLLIN, 0, nullptr) == 1) {
      ssize_t n = read(sv_[1], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      got.append(buf, (size_t)n);
    }
    return got;
  }
  CnxConnection *cnx_;
  int sv_[2];
};

TEST(CnxReply, ReadsLinesAndCodes) {
  ScopedPlaces places;
  // A code of 0 stands for a failed read. A null text or errorText means that the row does not
  // compare it.
  struct Case {
    const char *name;
    std::string bytes;
    int code;
    const char *text;
    CnxError error;
    const char *errorText;
  };
  // The length limit counts the line end: 4 + 1018 + 2 = 1024 bytes is refused, while 4 + 1017 + 2
  // = 1023 is accepted. In a continued reply the lines are joined by a bare LF and the last line
  // end is dropped. Continuation lines may lack a code, as "    second" does, but a different code
  // is an error.
  const Case cases[] = {
      {"one line", "220 Hello\r\n", 220, "220 Hello", CNX_ERR_NONE, nullptr},
      {"continued", "230-first\r\n    second\r\n230 third\r\n", 230,
       "230-first\n    second\n230 third", CNX_ERR_NONE, nullptr},
      {"code mismatch", "230-first\r\n231 second\r\n", 0, "", CNX_ERR_MALFORMED,
       "Error code mismatch in multi-line qorvex-authd response. First line error code 230, "
       "next line 231."},
      {"bare LF", "220 Hello\n", 0, "", CNX_ERR_MALFORMED, "Malformed response from server"},
      {"1024-byte line", "220 " + std::string(1018, 'x') + "\r\n", 0, "", CNX_ERR_MALFORMED,
       "Buffer overrun while reading from network connection"},
      {"1023-byte line", "220 " + std::string(1017, 'x') + "\r\n", 220, nullptr, CNX_ERR_NONE,
       nullptr},
      {"short line", "22\r\n", 0, "", CNX_ERR_MALFORMED,
       "Badly formed response from qorvex-authd: '22'"},
      {"no blank after the code", "220x\r\n", 0, "", CNX_ERR_MALFORMED,
       "Badly formed response from qorvex-authd: '220x'"},
      {"end of stream", "220-more", 0, "", CNX_ERR_IO, "Connection terminated by server"},
      // 0 is what a failed read gives: no reply may have it as its code.
      {"code zero", "000 Hello\r\n", 0, "", CNX_ERR_MALFORMED,
       "Badly formed response from qorvex-authd: '000 Hello'"},
      {"code zero continued", "0-first\r\n0 last\r\n", 0, "", CNX_ERR_MALFORMED,
       "Badly formed response from qorvex-authd: '0-first'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawCnx raw;
    raw.Daemon(c.bytes);
    if (c.error == CNX_ERR_IO) {
      // Ends the daemon's direction so that the read meets the end of the stream at once. Without
      // it the client would sit out its time limit.
      shutdown(raw.sv_[1], SHUT_WR);
    }
    char buf[1024];
    EXPECT_EQ(CnxReadReply(raw.cnx_, buf, sizeof buf), c.code);
    // After a failed read the buffer is not compared, so the empty texts in the failing rows say
    // nothing about what it holds.
    if (c.text != nullptr && c.code != 0) {
      EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(raw.cnx_->error, c.error);
    if (c.errorText != nullptr) {
      EXPECT_STREQ(Cnx_GetErrorText(raw.cnx_), c.errorText);
    }
    if (c.error != CNX_ERR_NONE) {
      EXPECT_EQ(raw.cnx_->workingFd, -1); // the connection is closed
    }
  }
}

// The line never gets its end and the socket stays open, so nothing but the time limit can finish
// the read. The bound of 250 is below the 300 given to ScopedPlaces, which leaves room for timer
// rounding, and there is no upper bound that a slow machine could miss. Running out of time is
// reported with the same error and text as a closed connection.
TEST(CnxReply, ASilentDaemonRunsOutOfTime) {
  ScopedPlaces places(300);
  RawCnx raw;
  raw.Daemon("220 Hel");
  char buf[64];
  int64 start = WaitUntil_NowMs();
  EXPECT_EQ(CnxReadReply(raw.cnx_, buf, sizeof buf), 0);
  EXPECT_GE(WaitUntil_NowMs() - start, 250);
  EXPECT_EQ(raw.cnx_->error, CNX_ERR_IO);
  EXPECT_STREQ(Cnx_GetErrorText(raw.cnx_), "Connection terminated by server");
}

TEST(CnxReply, StripsCodes) {
  char out[64];
  // The input has the form CnxReadReply produces, lines joined by LF. The code and its separator
  // go from the second line too, not just from the start of the text.
  CnxStripReply("550 No access\n550 at all", out, sizeof out);
  EXPECT_STREQ(out, "No access\nat all");
}

TEST(CnxSend, NeverCutsOrSplitsACommand) {
  ScopedPlaces places;
  struct Case {
    const char *name;
    std::string arg;
    bool ok;
  };
  // The limit is 1016 bytes without CR LF: "USER " takes 5, so 1011 letters pass and 1012 do not.
  // An argument with a line break is refused because the daemon would read the rest as a second
  // command, here a GLOBAL request.
  const Case cases[] = {
      {"plain", "bob", true},
      {"longest", std::string(1016 - 5, 'a'), true},
      {"too long", std::string(1016 - 4, 'a'), false},
      {"line break", "bob\r\nGLOBAL server-vmdb", false},
      {"bare LF", "bob\nX", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawCnx raw;
    EXPECT_EQ(CnxSendLine(raw.cnx_, FALSE, "USER %s", c.arg.c_str()), c.ok);
    std::string sent = raw.Sent();
    // A refused command must leave nothing on the wire, not even a shortened line.
    EXPECT_EQ(sent, c.ok ? "USER " + c.arg + "\r\n" : "");
    if (!c.ok) {
      EXPECT_EQ(raw.cnx_->error, CNX_ERR_ARGS);
    }
  }
}

TEST(CnxScramble, EncodesWithoutPaddingAndDecodesBack) {
  // Lengths 0 to 4 cover each remainder of a division by 3, the group size of Base64. The last
  // entry adds bytes above 127 and a blank.
  const char *passwords[] = {"", "a", "ab", "abc", "abcd", "p\xc3\xa4ss w0rd!"};
  for (const char *pw : passwords) {
    SCOPED_TRACE(pw);
    char *text = CnxScramblePassword(pw, kKey);
    ASSERT_NE(text, nullptr);
    size_t n = strlen(pw);
    // Each started group of 3 bytes gives 4 characters: for "abcd", (4 + 2) / 3 * 4 = 8, and for
    // the empty password 0. A short last group is filled up before encoding, which is why no '='
    // appears.
    EXPECT_EQ(strlen(text), (n + 2) / 3 * 4);
    EXPECT_EQ(strchr(text, '='), nullptr);
    // strstr finds an empty string in every text, so this check would fail for the empty password.
    if (n > 0) {
      EXPECT_EQ(strstr(text, pw), nullptr);
    }
    char *back = CnxUnscramblePassword(text, kKey);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, pw);
    free(back);
    free(text);
  }
  EXPECT_EQ(CnxUnscramblePassword("abc", kKey), nullptr);  // not a multiple of 4
  EXPECT_EQ(CnxUnscramblePassword("ab*d", kKey), nullptr); // outside the alphabet
}

TEST(CnxScramble, KeyIsASetting) {
  prefTest::ScopedStore prefs;
  char *key = CnxScrambleKey();
  EXPECT_EQ(strlen(key), 8u);
  free(key);
  // The preference is looked up at each call, so a change takes effect with the next one. The
  // returned string belongs to the caller, who frees it.
  prefTest::Values()["cnx.xpasKey"] = kKey;
  key = CnxScrambleKey();
  EXPECT_STREQ(key, kKey);
  free(key);
  // A stored key that is not 8 characters long, like this one with 5, is passed over for the
  // default without an error.
  prefTest::Values()["cnx.xpasKey"] = "short";
  key = CnxScrambleKey();
  EXPECT_EQ(strlen(key), 8u); // the default
  EXPECT_STRNE(key, "short");
  free(key);
}

TEST(CnxProxy, NoProxyList) {
  struct Case {
    const char *list;
    const char *host;
    bool proxied;
  };
  // An entry matches when the host ends with it, and the match need not begin at a dot:
  // "ost.example.com" covers "host.example.com". Empty entries have to be skipped because an empty
  // ending fits every host and would switch the proxy off.
  const Case cases[] = {
      {nullptr, "host.example.com", true},
      {"", "host.example.com", true},
      {"example.com", "host.example.com", false},
      {"other.org,,example.com", "host.example.com", false}, // the empty entry is skipped
      {" ,  EXAMPLE.Com ", "host.example.com", false},       // blanks and case do not count
      {"ost.example.com", "host.example.com", false},
      {"xhost.example.com", "host.example.com", true}, // longer than the host
      {"example.org", "host.example.com", true},
      {",", "h", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.list != nullptr ? c.list : "(none)");
    CnxParams *p = Cnx_AllocParams();
    CnxParams_SetTcp(p, c.host, 902, "u", "p");
    CnxParams_SetProxy(p, "proxy", 3128, c.list);
    EXPECT_EQ(CnxUseProxy(p, c.host), c.proxied);
    Cnx_FreeParams(p);
  }
}

// The proxy's reply to the tunnel request, over a socket pair.
TEST(CnxProxy, ReadsTheStatusLineAndHeaders) {
  ScopedPlaces places;
  struct Case {
    const char *name;
    std::string reply;
    const char *error; // null: the tunnel stands
  };
  const Case cases[] = {
      {"established", "HTTP/1.1 200 Connection established\r\nProxy-agent: p\r\n\r\n", nullptr},
      {"refused", "HTTP/1.0 403 Access violation\r\n\r\n",
       "Failed to connect to proxy proxy.example:3128.  Error 403: Access violation."},
      {"not HTTP", "FTP/1.0 200 ok\r\n\r\n", "Response status line did not begin with 'HTTP/'."},
      {"no blank", "HTTP/1.1\r\n\r\n",
       "Premature end of status line while getting version number."},
      {"short code", "HTTP/1.1 20\r\n\r\n",
       "Premature end of status line while getting status code."},
      {"letters in the code", "HTTP/1.1 2x0 ok\r\n\r\n",
       "Invalid data read while getting status code."},
      {"no status line", "", "Invalid response from proxy while requesting tunnel."},
      {"no end of the headers", "HTTP/1.1 200 ok\r\nVia: x\r\n",
       "Tunnel connection was closed unexpectedly."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawCnx raw;
    raw.Daemon(c.reply);
    // The whole reply is in place before the request goes out. Ending the stream lets the rows
    // with no status line or no blank line after the headers fail at once rather than wait for
    // more bytes.
    shutdown(raw.sv_[1], SHUT_WR);
    CnxParams *p = Cnx_AllocParams();
    CnxParams_SetTcp(p, "daemon.example", 902, "u", "pw");
    CnxParams_SetProxy(p, "proxy.example", 3128, nullptr);
    EXPECT_EQ(CnxProxyRequest(p, raw.cnx_), c.error == nullptr);
    // Compared for the failing rows as well, since the request is sent before the reply is looked
    // at.
    EXPECT_EQ(raw.Sent(), "CONNECT daemon.example:902 HTTP/1.1\r\nHost: daemon.example\r\n\r\n");
    if (c.error != nullptr) {
      EXPECT_EQ(raw.cnx_->error, CNX_ERR_PROXY);
      EXPECT_STREQ(Cnx_GetErrorText(raw.cnx_), c.error);
      EXPECT_EQ(raw.cnx_->workingFd, -1);
    } else {
      // On success the descriptor stays the same but its SSLSock is gone, so a new one must be set
      // up on it before the daemon's own protocol can run through the tunnel.
      EXPECT_EQ(raw.cnx_->workingFd, raw.sv_[0]);
      EXPECT_EQ(raw.cnx_->sock, nullptr);
    }
    Cnx_FreeParams(p);
  }
}

TEST(CnxParams, SettersAndBuilders) {
  // Port 0 turns into 902 and a null password into an empty string. A path selects a CONNECT
  // request for "rux-vmdb".
  CnxParams *p = Cnx_BuildParams("h", 0, "u", NULL, "/vm/a.rux", NULL);
  EXPECT_EQ(p->transport, CNX_TRANSPORT_TCP);
  EXPECT_EQ(p->port, 902);
  EXPECT_EQ(p->credKind, CNX_CRED_USER);
  EXPECT_STREQ(p->password, "");
  EXPECT_TRUE(p->scramble);
  EXPECT_EQ(p->serviceKind, CNX_SERVICE_CONNECT);
  EXPECT_STREQ(p->service, "rux-vmdb");
  EXPECT_TRUE(p->start);
  CnxParams_Clear(p);
  EXPECT_EQ(p->user, nullptr);
  EXPECT_EQ(p->transport, 0);
  EXPECT_STREQ(p->service, "rux-vmdb"); // the service stays
  Cnx_FreeParams(p);

  // With no host the transport and the credentials are both local, and with no path the request is
  // a GLOBAL one for "server-vmdb".
  p = Cnx_BuildParams(NULL, 0, NULL, NULL, NULL, NULL);
  EXPECT_EQ(p->transport, CNX_TRANSPORT_LOCAL);
  EXPECT_EQ(p->credKind, CNX_CRED_LOCAL);
  EXPECT_EQ(p->serviceKind, CNX_SERVICE_GLOBAL);
  EXPECT_STREQ(p->service, "server-vmdb");
  Cnx_FreeParams(p);

  // Raw parameters have a default port of their own, 905 instead of 902.
  p = Cnx_BuildRawParams("h", 0);
  EXPECT_EQ(p->port, 905);
  EXPECT_EQ(p->serviceKind, CNX_SERVICE_RAW);
  Cnx_FreeParams(p);

  p = Cnx_BuildServerdParams("server-vmdb");
  EXPECT_EQ(p->transport, CNX_TRANSPORT_SERVERD);
  EXPECT_EQ(p->serviceKind, CNX_SERVICE_GLOBAL);
  Cnx_FreeParams(p);

  char buf[64];
  // Each protocol word is followed by a blank, the last one included.
  EXPECT_TRUE(Cnx_FormatDisplayProtocols(CNX_DISPLAY_IPC | CNX_DISPLAY_VNC, buf, sizeof buf));
  EXPECT_STREQ(buf, "MKSDisplayProtocol:IPC VNC ");
  EXPECT_STREQ(Cnx_GetErrorText(nullptr), "NULL connection handle");
}

// ---- Against the stand-in daemon on a loopback port

class CnxDaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    prefTest::Values()["cnx.xpasKey"] = kKey;
    ASSERT_TRUE(log_.Start());
  }
  void TearDown() override { prefTest::Values().clear(); }

  bool StartAuthd(const std::string &script) {
    return authd_.Start(places_.Dir(), std::string("key ") + kKey + "\n" + script);
  }

  // One connection with params made for the stand-in's port.
  bool Connect(CnxParams *params, CnxConnection **cnx) {
    *cnx = Cnx_AllocConnection();
    // The connection is handed back on failure too, so that its error can be read. The caller
    // frees it in both cases.
    return Cnx_Connect(params, *cnx);
  }

  CnxParams *Tcp(const char *user, const char *password) {
    CnxParams *p = Cnx_AllocParams();
    CnxParams_SetTcp(p, "127.0.0.1", authd_.Port(), user, password);
    return p;
  }

  prefTest::ScopedStore prefs_;
  ScopedPlaces places_;
  qtest::LogCapture log_;
  Authd authd_;
};

TEST_F(CnxDaemonTest, ChecksTheBanner) {
  struct Case {
    const char *banner;
    bool ok;
    int protocols;
    bool soap;
  };
  // Version 1 with a minor number up to 10 is accepted, compared as numbers, so 1.9 counts as
  // older than 1.10. The protocols are bits, 1 for IPC and 2 for VNC, and a banner that names none
  // gives 1. A foreign daemon's banner fails with the version error even though its number fits.
  const Case cases[] = {
      {"220 Qorvex Authentication Daemon Version 1.10", true, 1, false},
      {"220 Qorvex Authentication Daemon Version 1.0 MKSDisplayProtocol:VNC", true, 2, false},
      {"220 Qorvex Authentication Daemon Version 1.9 MKSDisplayProtocol:IPC VNC", true, 3, false},
      {"220 Qorvex Authentication Daemon Version 1.10 MKSDisplayProtocol:", true, 1, false},
      {"220 Qorvex Authentication Daemon Version 1.10 ServerDaemonProtocol:SOAP", true, 1, true},
      {"220 Qorvex Authentication Daemon Version 1.11", false, 0, false},
      {"220 Qorvex Authentication Daemon Version 2.0", false, 0, false},
      {"220 Qorvex Authentication Daemon Version 0.9", false, 0, false},
      {"220 Someone Else's Daemon Version 1.10", false, 0, false},
  };
  std::string script;
  for (size_t i = 0; i < ARRAYSIZE(cases); i++) {
    script += "connection " + std::to_string(i + 1) + "\nbanner " + cases[i].banner + "\n";
  }
  ASSERT_TRUE(StartAuthd(script));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.banner);
    CnxParams *p = Tcp(NULL, NULL);
    CnxParams_SetBannerOnly(p);
    CnxConnection *cnx;
    EXPECT_EQ(Connect(p, &cnx), c.ok);
    if (c.ok) {
      EXPECT_EQ(Cnx_GetDisplayProtocols(cnx), c.protocols);
      EXPECT_EQ(cnx->soap, c.soap);
      EXPECT_STREQ(Cnx_GetHost(cnx), "127.0.0.1");
      EXPECT_GE(Cnx_GetFd(cnx, FALSE), 0);
    } else {
      char *text = nullptr;
      EXPECT_EQ(Cnx_GetError(cnx, &text), CNX_ERR_VERSION);
      // Skips the 8 characters of "Version " and takes the rest of the line. This works because
      // nothing follows the number in the refused banners.
      std::string version = strstr(c.banner, "Version ") + 8;
      EXPECT_EQ(std::string(text != nullptr ? text : ""),
                "qorvex-authd version (" + version + ") does not match that of client (1.10)");
      // Cnx_GetError hands out a copy that the caller must free, unlike Cnx_GetErrorText.
      free(text);
      EXPECT_EQ(Cnx_GetFd(cnx, FALSE), -1);
    }
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
  }
}

TEST_F(CnxDaemonTest, LogsInWithPassAndXpas) {
  struct Case {
    const char *password;
    bool scramble;
  };
  const Case cases[] = {
      {"", true}, {"a", true}, {"ab", true}, {"abc", true}, {"abcd", true}, {"abcd", false},
  };
  std::string script;
  for (size_t i = 0; i < ARRAYSIZE(cases); i++) {
    script += "connection " + std::to_string(i + 1) + "\npassword " + cases[i].password + "\n";
  }
  ASSERT_TRUE(StartAuthd(script));
  size_t seen = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.password) + (c.scramble ? " XPAS" : " PASS"));
    CnxParams *p = Tcp("alice", c.password);
    p->scramble = c.scramble;
    CnxParams_SetGlobal(p, "server-vmdb");
    CnxConnection *cnx;
    EXPECT_TRUE(Connect(p, &cnx)) << Cnx_GetErrorText(cnx);
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
    // The stand-in's own decoding of what went over the wire.
    std::string record = authd_.Record().substr(seen);
    seen += record.size();
    EXPECT_NE(record.find("< USER alice\n"), std::string::npos) << record;
    EXPECT_NE(record.find(std::string(c.scramble ? "< XPAS " : "< PASS ")), std::string::npos);
    EXPECT_NE(record.find("password " + std::string(c.password) + "\n"), std::string::npos)
        << record;
    if (c.scramble) {
      std::string xpas = record.substr(record.find("< XPAS ") + 7);
      xpas = xpas.substr(0, xpas.find('\n'));
      EXPECT_EQ(xpas.find('='), std::string::npos);
    }
    EXPECT_NE(record.find("< GLOBAL server-vmdb\n"), std::string::npos);
  }
  // No password and no scrambled form reached the log.
  std::string logged = log_.Text();
  EXPECT_EQ(logged.find("XPAS"), std::string::npos) << logged;
  // Searches for the longest password only; "a" or "ab" could turn up in ordinary log text.
  EXPECT_EQ(logged.find("abcd"), std::string::npos) << logged;
}

TEST_F(CnxDaemonTest, LoginOutcomes) {
  // Connection 1 checks the password, while 2 and 3 inherit it and add scripted replies. A
  // scripted reply replaces the outcome of the check, so the third row fails although its password
  // is right.
  ASSERT_TRUE(StartAuthd("password right\n"
                         "connection 2\nreply USER 230 Welcome, no password needed\n"
                         "connection 3\nreply PASS 421 Go away\nreply XPAS 421 Go away\n"));
  struct Case {
    const char *name;
    const char *password;
    bool ok;
    CnxError error;
    const char *text;
  };
  // A 230 reply to USER completes the login, so the password of that row must appear neither on
  // the wire nor in the log. A reply without a meaning of its own is passed on whole, code
  // included.
  const Case cases[] = {
      {"wrong password", "wrong", false, CNX_ERR_ACCESS, "Login (username/password) incorrect"},
      {"USER answered 230", "secret-never-sent", true, CNX_ERR_NONE, nullptr},
      {"other reply", "right", false, CNX_ERR_PROTOCOL, "421 Go away"},
  };
  size_t seen = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CnxParams *p = Tcp("bob", c.password);
    CnxParams_SetGlobal(p, "server-vmdb");
    CnxConnection *cnx;
    EXPECT_EQ(Connect(p, &cnx), c.ok);
    EXPECT_EQ(cnx->error, c.error);
    if (c.text != nullptr) {
      EXPECT_STREQ(Cnx_GetErrorText(cnx), c.text);
    }
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
    std::string record = authd_.Record().substr(seen);
    seen += record.size();
    if (c.ok) {
      EXPECT_EQ(record.find("< XPAS"), std::string::npos) << record;
      EXPECT_EQ(record.find("< PASS"), std::string::npos) << record;
    }
  }
  EXPECT_EQ(log_.Text().find("secret-never-sent"), std::string::npos);
}

TEST_F(CnxDaemonTest, ConnectReplies) {
  struct Case {
    const char *reply;
    bool ok;
    CnxError error;
    const char *text;
  };
  // A 200 code is not enough: the text after it must begin with "Connect". For 550, 551, 511 and
  // 599 the daemon's text is passed on without the code, while 552, 553 and 513 give a fixed
  // message instead.
  const Case cases[] = {
      {"200 Connect to the VM", true, CNX_ERR_NONE, nullptr},
      {"200 Something else", false, CNX_ERR_PROTOCOL, "200 Something else"},
      {"630 Not a ticket", false, CNX_ERR_PROTOCOL, nullptr},
      {"550 Permission denied", false, CNX_ERR_ACCESS, "Permission denied"},
      {"551 Bad config file", false, CNX_ERR_CONFIG, "Bad config file"},
      {"553 Gone", false, CNX_ERR_CONFIG, "Virtual machine config file does not exist."},
      {"552 Busy", false, CNX_ERR_LOCALCONSOLE,
       "Check to see if it is running in a Local Console."},
      {"513 No ticket", false, CNX_ERR_VERSION, "Error creating ticket."},
      {"511 Cannot start", false, CNX_ERR_PROTOCOL, "Cannot start"},
      {"599 Odd", false, CNX_ERR_PROTOCOL, "Odd"},
  };
  std::string script = "password pw\n";
  for (size_t i = 0; i < ARRAYSIZE(cases); i++) {
    script += "connection " + std::to_string(i + 1) + "\nreply CONNECT " + cases[i].reply + "\n";
  }
  ASSERT_TRUE(StartAuthd(script));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    CnxParams *p = Tcp("u", "pw");
    CnxParams_SetConnect(p, "/vms/a.rux", "rux-vmdb", TRUE, FALSE);
    CnxConnection *cnx;
    EXPECT_EQ(Connect(p, &cnx), c.ok);
    EXPECT_EQ(cnx->error, c.error);
    if (c.text != nullptr) {
      EXPECT_STREQ(Cnx_GetErrorText(cnx), c.text);
    }
    if (!c.ok) {
      EXPECT_EQ(Cnx_GetPendingFd(cnx, FALSE), -1);
    }
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
  }
  EXPECT_NE(authd_.Record().find("< CONNECT /vms/a.rux rux-vmdb\n"), std::string::npos);
}

TEST_F(CnxDaemonTest, TicketsReconnect) {
  struct Case {
    const char *name;
    std::string script;
    bool ok;
    const char *text;
    int connections;
  };
  // The ticket names the stand-in itself, which then takes the ticket as the
  // user name and the password.
  const std::string ticket = "reply CONNECT 630 Ticket Tk7-secret,127.0.0.1,$PORT\n";
  const Case cases[] = {
      {"one ticket", "connection 1\n" + ticket, true, nullptr, 2},
      {"no commas", "reply CONNECT 630 Ticket Tk7-secret\n", false,
       "Malformed ticket in reply from qorvex-authd.", 1},
      {"overflowing port", "reply CONNECT 630 Ticket Tk7-secret,h,99999999999999999999\n", false,
       "Malformed ticket in reply from qorvex-authd.", 1},
      {"tickets for ever", ticket, false,
       "qorvex-authd sent more than 4 tickets in a row; giving up.", CNX_MAX_TICKET_RECONNECTS + 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.Mark();
    // One password for the first login and the ticket's.
    ASSERT_TRUE(StartAuthd("password Tk7-secret\n" + c.script));
    CnxParams *p = Tcp("carol", "Tk7-secret");
    CnxParams_SetConnect(p, "/vms/b.rux", "rux-vmdb", TRUE, FALSE);
    CnxConnection *cnx;
    EXPECT_EQ(Connect(p, &cnx), c.ok) << Cnx_GetErrorText(cnx);
    if (c.text != nullptr) {
      EXPECT_EQ(cnx->error, CNX_ERR_PROTOCOL);
      EXPECT_STREQ(Cnx_GetErrorText(cnx), c.text);
    }
    std::string record = authd_.Record();
    int connections = 0;
    for (size_t at = 0; (at = record.find("connection ", at)) != std::string::npos; at++) {
      connections++;
    }
    EXPECT_EQ(connections, c.connections) << record;
    if (c.ok) {
      EXPECT_NE(record.find("< USER Tk7-secret\n"), std::string::npos) << record;
      EXPECT_NE(record.find("password Tk7-secret\n"), std::string::npos) << record;
      EXPECT_NE(record.find("< USER carol\n"), std::string::npos) << record;
      EXPECT_STREQ(p->user, "Tk7-secret"); // the parameters now hold the ticket's
    }
    // A ticket works as user name and password at once, so it is kept out of the log like a
    // password.
    EXPECT_EQ(log_.Text().find("Tk7"), std::string::npos) << log_.Text();
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
    authd_.Stop();
  }
}

TEST_F(CnxDaemonTest, HandsOutANonBlockingCloseOnExecSocket) {
  ASSERT_TRUE(StartAuthd("password pw\nservice server-vmdb echo\n"));
  SSLSock *sock = nullptr;
  ASSERT_EQ(Cnx_ConnectSocket("127.0.0.1", authd_.Port(), "u", "pw", NULL, NULL, &sock), 0);
  ASSERT_NE(sock, nullptr);
  int fd = SSLSock_GetFd(sock);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(SSLSock_UsesTLS(sock));
  EXPECT_EQ(SSLSock_Close(sock), 0);
  EXPECT_EQ(Cnx_ConnectSocket("127.0.0.1", authd_.Port(), "u", "pw", NULL, NULL, nullptr),
            CNX_ERR_ARGS);
  EXPECT_EQ(Cnx_ConnectSocket("127.0.0.1", authd_.Port(), "u", "wrong", NULL, NULL, &sock),
            CNX_ERR_ACCESS);
  // Before the failing call sock still held the pointer closed above, so null here shows that a
  // failure overwrites the caller's variable.
  EXPECT_EQ(sock, nullptr);
}

// With "SSL" in the banner everything after it runs in one TLS connection, and
// a server that cannot show the right certificate gets nothing in clear text.
TEST_F(CnxDaemonTest, RunsInTLSWhenTheBannerSaysSSL) {
  qtest::TestCertFiles trusted, stranger;
  // The two sets have separate authorities, and SSL_CERT_FILE names the first one's. The "x-"
  // prefix keeps the second set from overwriting the first in the same directory.
  ASSERT_TRUE(qtest::MakeTestCertificates(places_.Dir() + "/", {"DNS:localhost"}, &trusted));
  ASSERT_TRUE(qtest::MakeTestCertificates(places_.Dir() + "/x-", {"DNS:localhost"}, &stranger));
  qtest::ScopedEnv trust("SSL_CERT_FILE", trusted.caCert.c_str());
  struct Case {
    const char *name;
    const qtest::TestCertFiles *served;
    const char *host;
    CnxError error;
  };
  const Case cases[] = {
      {"trusted", &trusted, "localhost", CNX_ERR_NONE},
      {"untrusted certificate", &stranger, "localhost", CNX_ERR_CONNECT},
      {"wrong host name", &trusted, "127.0.0.1", CNX_ERR_CONNECT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.Mark();
    ASSERT_TRUE(StartAuthd("banner 220 Qorvex Authentication Daemon Version 1.10 SSL\n"
                           "cert " +
                           c.served->serverCert + " " + c.served->serverKey +
                           "\n"
                           "password pw\nservice server-vmdb echo\n"));
    SSLSock *sock = nullptr;
    EXPECT_EQ(Cnx_ConnectSocket(c.host, authd_.Port(), "erin", "pw", NULL, NULL, &sock), c.error);
    if (c.error != CNX_ERR_NONE) {
      ASSERT_TRUE(authd_.Sync());
    }
    std::string record = authd_.Record();
    if (c.error == CNX_ERR_NONE) {
      ASSERT_NE(sock, nullptr);
      EXPECT_TRUE(SSLSock_UsesTLS(sock));
      // The two lines must be adjacent: the first command comes after the handshake, with none
      // before it.
      EXPECT_NE(record.find("tls\n< USER erin\n"), std::string::npos) << record;
      // The service runs in the same TLS connection.
      ASSERT_EQ(SSLSock_Write(sock, "through", 7), 7);
      char buf[16];
      std::string got;
      // Bytes that TLS has already decrypted are invisible to poll, so pending data is checked
      // first. EAGAIN means that a TLS record is not complete yet, and the loop waits again.
      while (got.size() < 7 && (SSLSock_Pending(sock) > 0 ||
                                WaitUntil_Fd(SSLSock_GetFd(sock), POLLIN, 10000, nullptr) == 1)) {
        ssize_t n = SSLSock_Read(sock, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, (size_t)n);
        } else if (n == 0 || errno != EAGAIN) {
          break;
        }
      }
      EXPECT_EQ(got, "through");
      SSLSock_Close(sock);
    } else {
      EXPECT_EQ(sock, nullptr);
      EXPECT_EQ(record.find("< "), std::string::npos) << record; // not a line in clear text
      EXPECT_NE(log_.Text().find("Cannot establish an SSL connection to " + std::string(c.host) +
                                 ": certificate verify failed"),
                std::string::npos)
          << log_.Text();
    }
    authd_.Stop();
  }
}

TEST_F(CnxDaemonTest, TunnelsThroughAnHTTPProxy) {
  ASSERT_TRUE(StartAuthd("password pw\n"));
  cnxTest::TinyProxy proxy;
  if (!proxy.Start(places_.Dir(), authd_.Port())) {
    GTEST_SKIP() << "tinyproxy is not installed (make deps installs it)";
  }
  cnxTest::TinyProxy strict;
  ASSERT_TRUE(strict.Start(places_.Dir() + "", authd_.Port() + 1)) << "a second tinyproxy";
  struct Case {
    const char *name;
    int proxyPort;
    const char *noProxy;
    bool ok;
    std::string text;
  };
  // The bypassed row names port 1, where no proxy answers, so its success shows that the proxy was
  // left out: "0.0.1" is an ending of 127.0.0.1. The same port without a list fails, and an empty
  // list bypasses nothing.
  const Case cases[] = {
      {"through the tunnel", proxy.Port(), nullptr, true, ""},
      {"bypassed", 1, "nothing.example, 0.0.1", true, ""},
      {"refused by the proxy", strict.Port(), "", false,
       "Failed to connect to proxy 127.0.0.1:" + std::to_string(strict.Port()) +
           ".  Error 403: Access violation."},
      {"no proxy there", 1, nullptr, false, "Could not establish a connection to the proxy."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CnxParams *p = Tcp("frank", "pw");
    CnxParams_SetGlobal(p, "server-vmdb");
    CnxParams_SetProxy(p, "127.0.0.1", c.proxyPort, c.noProxy);
    CnxConnection *cnx;
    EXPECT_EQ(Connect(p, &cnx), c.ok) << Cnx_GetErrorText(cnx);
    if (!c.ok) {
      EXPECT_EQ(cnx->error, CNX_ERR_PROXY);
      // A std::string must not be built from a null pointer, so a missing error text is compared
      // as an empty one.
      EXPECT_EQ(std::string(Cnx_GetErrorText(cnx) != nullptr ? Cnx_GetErrorText(cnx) : ""), c.text);
    }
    Cnx_FreeConnection(cnx);
    Cnx_FreeParams(p);
  }
  EXPECT_NE(authd_.Record().find("< USER frank"), std::string::npos);
}

} // namespace
