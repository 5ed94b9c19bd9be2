// A stand-in authentication daemon for the tests: it speaks the daemon's line
// protocol from a script the test writes, and records what it was sent.
//
//   cnxTestAuthd -p | -n -p     one connection on standard input and output
//   cnxTestAuthd --listen       connections one after the other on a loopback
//                               port, announced as "port N" on standard output
//   cnxTestAuthd --listen --concurrent
//                               the same, each connection served by a child
//                               process of its own, so that several run at once
//
// The script (file named by QORVEX_TEST_AUTHD_SCRIPT) has one directive a line:
//   banner TEXT            the banner line (default: version 1.10, no words)
//   cert CERT KEY          what TLS serves once the banner holds "SSL"
//   key K                  the 8-character XPAS key
//   password TEXT          the password PASS and XPAS are checked against
//   reply WORD TEXT        the reply to a command beginning with WORD; "\r",
//                          "\n", "\\" and "\xHH" unescaped, CR LF added
//   raw WORD TEXT          the same, sent exactly as written (no CR LF)
//   service NAME TARGET    after a "200 Connect" reply to a command naming NAME:
//                          "echo", or "unix:PATH" (bytes relayed both ways)
//   connection N|*         later directives apply to connection N only, or all
// "$PORT" in a reply is the stand-in's own port.
// Without a scripted reply, USER gets 331, PASS and XPAS 230 or 530 after the
// check, and every other command "200 Connect ok".
//
// The record (file named by QORVEX_TEST_AUTHD_RECORD) gets lines "argv ...",
// "connection N", "< LINE" for each command, "password P" for each decoded
// password, "tls" or "tls-failed REASON", and "service NAME".
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>

#include "lib/misc/waitUntil.h"
#include "lib/ssl/ssl.h"

namespace {

struct Rules {
  std::string banner = "220 Qorvex Authentication Daemon Version 1.10";
  std::string key;
  std::string password;
  std::map<std::string, std::string> replies; // word -> bytes to send
  std::map<std::string, std::string> services;
};

struct Script {
  std::string cert, certKey;
  Rules all;
  std::map<int, Rules> per; // overrides by connection
};

std::string recordPath;
std::string ownPort = "0";

void Record(const std::string &line) {
  if (recordPath.empty()) {
    return;
  }
  std::ofstream out(recordPath, std::ios::app);
  out << line << "\n";
}

std::string Unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < s.size() + 1) {
      out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void Apply(Rules *r, const std::string &cmd, const std::string &rest) {
  std::string word = rest.substr(0, rest.find(' '));
  std::string text = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
  if (cmd == "banner") {
    r->banner = rest;
  } else if (cmd == "key") {
    r->key = rest;
  } else if (cmd == "password") {
    r->password = rest;
  } else if (cmd == "reply") {
    r->replies[word] = Unescape(text) + "\r\n";
  } else if (cmd == "raw") {
    r->replies[word] = Unescape(text);
  } else if (cmd == "service") {
    r->services[word] = text;
  }
}

Script ReadScript(const char *path) {
  Script s;
  std::ifstream in(path != nullptr ? path : "");
  int which = 0;
  std::string line;
  bool copied = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::string cmd = line.substr(0, line.find(' '));
    std::string rest = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (cmd == "connection") {
      which = rest == "*" ? 0 : atoi(rest.c_str());
      copied = false;
      continue;
    }
    if (cmd == "cert") {
      s.cert = rest.substr(0, rest.find(' '));
      s.certKey = rest.substr(rest.find(' ') + 1);
      continue;
    }
    if (which == 0) {
      Apply(&s.all, cmd, rest);
    } else {
      if (!copied && s.per.find(which) == s.per.end()) {
        s.per[which] = s.all;
      }
      copied = true;
      Apply(&s.per[which], cmd, rest);
    }
  }
  return s;
}

// The scrambled password form, decoded here on its own: Base64, then each byte
// XORed with a key byte plus 128, zero padding dropped.
bool Unscramble(const std::string &text, const std::string &key, std::string *out) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0 || key.size() != 8) {
    return false;
  }
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    for (size_t j = 0; j < 4; j++) {
      size_t k = alphabet.find(text[i + j]);
      if (k == std::string::npos) {
        return false;
      }
      v = v << 6 | (unsigned)k;
    }
    bytes += (char)(v >> 16);
    bytes += (char)(v >> 8);
    bytes += (char)v;
  }
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = (char)(bytes[i] ^ (char)((unsigned char)key[i % 8] + 128));
  }
  *out = bytes.substr(0, bytes.find('\0'));
  return true;
}

struct Stream {
  int fd;
  SSLSock *sock;
};

bool WaitIn(Stream *s, int ms) {
  return SSLSock_Pending(s->sock) > 0 || WaitUntil_Fd(s->fd, POLLIN, ms, nullptr) == 1;
}

bool Send(Stream *s, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = SSLSock_Write(s->sock, bytes.data() + done, bytes.size() - done);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      WaitUntil_Fd(s->fd, POLLOUT, 5000, nullptr);
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

bool ReadLine(Stream *s, std::string *line) {
  line->clear();
  for (;;) {
    if (!WaitIn(s, 30000)) {
      return false;
    }
    char c;
    ssize_t n = SSLSock_Read(s->sock, &c, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    if (c == '\n') {
      if (!line->empty() && line->back() == '\r') {
        line->pop_back();
      }
      return true;
    }
    *line += c;
  }
}

int ConnectUnix(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// The service after "200 Connect": echo, or a relay to a UNIX socket.
void RunService(Stream *s, const std::string &target) {
  int other = -1;
  if (target.compare(0, 5, "unix:") == 0) {
    other = ConnectUnix(target.substr(5));
    if (other < 0) {
      Record("service-failed " + target);
      return;
    }
  }
  char buf[16384];
  for (;;) {
    struct pollfd fds[2] = {{s->fd, POLLIN, 0}, {other, POLLIN, 0}};
    if (SSLSock_Pending(s->sock) == 0 && poll(fds, other >= 0 ? 2 : 1, 60000) <= 0) {
      break;
    }
    if (SSLSock_Pending(s->sock) > 0 || (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = SSLSock_Read(s->sock, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      std::string bytes(buf, (size_t)n);
      if (other >= 0) {
        if (write(other, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
          break;
        }
      } else if (!Send(s, bytes)) {
        break;
      }
    }
    if (other >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = read(other, buf, sizeof buf);
      if (n <= 0 || !Send(s, std::string(buf, (size_t)n))) {
        break;
      }
    }
  }
  if (other >= 0) {
    close(other);
  }
}

std::string LastWord(const std::string &line) {
  size_t sp = line.rfind(' ');
  return sp == std::string::npos ? "" : line.substr(sp + 1);
}

void Serve(const Script &script, int index, int fd) {
  Rules rules = script.per.count(index) != 0 ? script.per.at(index) : script.all;
  Record("connection " + std::to_string(index));
  Stream s = {fd, SSLSock_New(fd, FALSE)};
  if (!Send(&s, rules.banner + "\r\n")) {
    SSLSock_Close(s.sock);
    return;
  }
  if (rules.banner.find("SSL") != std::string::npos) {
    SSLWrap_SetCertPaths(script.cert.c_str(), script.certKey.c_str());
    if (!SSLSock_Accept(s.sock, 20000)) {
      Record(std::string("tls-failed ") + SSLSock_GetErrorText(s.sock));
      SSLSock_Close(s.sock);
      return;
    }
    Record("tls");
  }
  std::string line;
  while (ReadLine(&s, &line)) {
    Record("< " + line);
    std::string word = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    std::string reply;
    if (word == "PASS" || word == "XPAS") {
      std::string pw = arg;
      bool decoded = word == "PASS" || Unscramble(arg, rules.key, &pw);
      Record(decoded ? "password " + pw : "password-undecodable");
      reply = decoded && pw == rules.password ? "230 Logged in\r\n" : "530 Login incorrect\r\n";
    } else if (word == "USER") {
      reply = "331 Password required\r\n";
    } else {
      reply = "200 Connect ok\r\n";
    }
    if (rules.replies.count(word) != 0) {
      reply = rules.replies.at(word);
      for (size_t at; (at = reply.find("$PORT")) != std::string::npos;) {
        reply.replace(at, 5, ownPort);
      }
    }
    if (!Send(&s, reply)) {
      break;
    }
    std::string service = LastWord(line);
    if (reply.compare(0, 12, "200 Connect ") == 0 && rules.services.count(service) != 0) {
      Record("service " + service);
      RunService(&s, rules.services.at(service));
      break;
    }
  }
  SSLSock_SetCloseFd(s.sock, TRUE);
  SSLSock_Close(s.sock);
}

} // namespace

int main(int argc, char **argv) {
  const char *rec = getenv("QORVEX_TEST_AUTHD_RECORD");
  recordPath = rec != nullptr ? rec : "";
  std::string args;
  for (int i = 1; i < argc; i++) {
    args += std::string(i > 1 ? " " : "") + argv[i];
  }
  Record("argv " + args);
  Script script = ReadScript(getenv("QORVEX_TEST_AUTHD_SCRIPT"));
  if (argc >= 2 && std::string(argv[1]) == "--listen") {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (lfd < 0 || bind(lfd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(lfd, 8) != 0 ||
        getsockname(lfd, (struct sockaddr *)&addr, &len) != 0) {
      return 2;
    }
    ownPort = std::to_string(ntohs(addr.sin_port));
    printf("port %s\n", ownPort.c_str());
    fflush(stdout);
    bool concurrent = argc >= 3 && std::string(argv[2]) == "--concurrent";
    for (int index = 1;; index++) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return 3;
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (!concurrent) {
        Serve(script, index, fd);
        continue;
      }
      pid_t child = fork();
      if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // ends with the stand-in
        close(lfd);
        Serve(script, index, fd);
        _exit(0);
      }
      close(fd);
    }
  }
  Serve(script, 1, STDIN_FILENO);
  return 0;
}
