// The VM's side of the remote device protocol for the tests: a stand-in for the
// per-VM process on the remote host, which runs a script of what to send and
// what it must receive, checking each received byte. It takes its connection as
// an inherited descriptor (--fd N), or listens on loopback TCP (--tcp: prints
// "port N") or on a UNIX socket (--unix PATH: prints "listening"), accepting one
// connection. At the end it prints "ok", or "FAIL line N: ..." and exits 1.
//
// Script lines (blank lines and those starting with # are skipped):
//   send TOKENS      sends the bytes
//   expect TOKENS    reads exactly as many bytes and compares them
//   expect-eof       the peer closes the connection and sends nothing more
//   close            closes this side
// Tokens: two hex digits (a byte), "??" (any byte), z:N (N zero bytes), x:N (N
// bytes of any value), le16:V le32:V le64:V (little-endian numbers), s:TEXT
// (the text's bytes), f:PATH:OFFSET:LENGTH (bytes of a file).
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

const int kLimitMs = 20000;

struct Pattern {
  std::vector<unsigned char> bytes;
  std::vector<bool> any;
};

[[noreturn]] void Fail(int line, const std::string &why) {
  printf("FAIL line %d: %s\n", line, why.c_str());
  fflush(stdout);
  exit(1);
}

void Add(Pattern *p, unsigned char b, bool any = false) {
  p->bytes.push_back(b);
  p->any.push_back(any);
}

void AddLe(Pattern *p, unsigned long long v, int n) {
  for (int i = 0; i < n; i++) {
    Add(p, (unsigned char)(v >> (8 * i)));
  }
}

bool Parse(const std::string &text, Pattern *p, std::string *err) {
  std::istringstream in(text);
  std::string t;
  while (in >> t) {
    if (t == "??") {
      Add(p, 0, true);
    } else if (t.size() == 2 && isxdigit((unsigned char)t[0]) && isxdigit((unsigned char)t[1])) {
      Add(p, (unsigned char)strtoul(t.c_str(), nullptr, 16));
    } else if (t.compare(0, 2, "z:") == 0 || t.compare(0, 2, "x:") == 0) {
      unsigned long n = strtoul(t.c_str() + 2, nullptr, 0);
      for (unsigned long i = 0; i < n; i++) {
        Add(p, 0, t[0] == 'x');
      }
    } else if (t.compare(0, 5, "le16:") == 0) {
      AddLe(p, strtoull(t.c_str() + 5, nullptr, 0), 2);
    } else if (t.compare(0, 5, "le32:") == 0) {
      AddLe(p, strtoull(t.c_str() + 5, nullptr, 0), 4);
    } else if (t.compare(0, 5, "le64:") == 0) {
      AddLe(p, strtoull(t.c_str() + 5, nullptr, 0), 8);
    } else if (t.compare(0, 2, "s:") == 0) {
      for (size_t i = 2; i < t.size(); i++) {
        Add(p, (unsigned char)t[i]);
      }
    } else if (t.compare(0, 2, "f:") == 0) {
      size_t a = t.find(':', 2);
      size_t b = a == std::string::npos ? a : t.find(':', a + 1);
      if (b == std::string::npos) {
        *err = "bad file token " + t;
        return false;
      }
      std::string path = t.substr(2, a - 2);
      long off = strtol(t.c_str() + a + 1, nullptr, 0);
      long len = strtol(t.c_str() + b + 1, nullptr, 0);
      std::ifstream f(path, std::ios::binary);
      f.seekg(off);
      std::vector<char> buf((size_t)len);
      if (!f.read(buf.data(), len)) {
        *err = "cannot read " + t;
        return false;
      }
      for (char c : buf) {
        Add(p, (unsigned char)c);
      }
    } else {
      *err = "bad token " + t;
      return false;
    }
  }
  return true;
}

// Waits for the descriptor within the limit: false when it did not get ready.
bool Wait(int fd, short events) {
  struct pollfd pfd = {fd, events, 0};
  int r;
  do {
    r = poll(&pfd, 1, kLimitMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

void SendAll(int fd, const std::vector<unsigned char> &bytes, int line) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!Wait(fd, POLLOUT)) {
      Fail(line, "send timed out");
    }
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      Fail(line, std::string("send failed: ") + strerror(errno));
    }
    done += (size_t)n;
  }
}

// Reads exactly n bytes; fewer when the peer closed.
size_t ReadAll(int fd, unsigned char *buf, size_t n, int line) {
  size_t done = 0;
  while (done < n) {
    if (!Wait(fd, POLLIN)) {
      Fail(line, "receive timed out after " + std::to_string(done) + " of " + std::to_string(n) +
                     " bytes");
    }
    ssize_t r = recv(fd, buf + done, n - done, 0);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      Fail(line, std::string("receive failed: ") + strerror(errno));
    }
    if (r == 0) {
      break;
    }
    done += (size_t)r;
  }
  return done;
}

void Expect(int fd, const Pattern &p, int line) {
  std::vector<unsigned char> got(p.bytes.size());
  size_t n = ReadAll(fd, got.data(), got.size(), line);
  if (n < got.size()) {
    Fail(line, "connection ended after " + std::to_string(n) + " of " + std::to_string(got.size()) +
                   " bytes");
  }
  for (size_t i = 0; i < got.size(); i++) {
    if (!p.any[i] && got[i] != p.bytes[i]) {
      char why[96];
      snprintf(why, sizeof why, "byte %zu: expected %02x, got %02x", i, p.bytes[i], got[i]);
      Fail(line, why);
    }
  }
}

int Accept(int listener) {
  if (!Wait(listener, POLLIN)) {
    Fail(0, "nobody connected");
  }
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) {
    Fail(0, std::string("accept failed: ") + strerror(errno));
  }
  close(listener);
  return fd;
}

int ListenTcp() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s < 0 || bind(s, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(s, 1) != 0 ||
      getsockname(s, (struct sockaddr *)&addr, &len) != 0) {
    Fail(0, std::string("cannot listen: ") + strerror(errno));
  }
  printf("port %d\n", ntohs(addr.sin_port));
  fflush(stdout);
  return Accept(s);
}

int ListenUnix(const char *path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  unlink(path);
  if (s < 0 || bind(s, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(s, 1) != 0) {
    Fail(0, std::string("cannot listen: ") + strerror(errno));
  }
  printf("listening\n");
  fflush(stdout);
  return Accept(s);
}

} // namespace

int main(int argc, char **argv) {
  int fd = -1;
  const char *script = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--fd" && i + 1 < argc) {
      fd = atoi(argv[++i]);
    } else if (a == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else if (a == "--tcp") {
      fd = -2;
    } else if (a == "--unix" && i + 1 < argc) {
      fd = -3;
      i++;
    }
  }
  if (script == nullptr) {
    Fail(0, "no script");
  }
  std::ifstream in(script);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  if (fd == -2) {
    fd = ListenTcp();
  } else if (fd == -3) {
    for (int i = 1; i < argc; i++) {
      if (std::string(argv[i]) == "--unix") {
        fd = ListenUnix(argv[i + 1]);
      }
    }
  }
  if (fd < 0) {
    Fail(0, "no connection");
  }
  for (size_t i = 0; i < lines.size(); i++) {
    int line = (int)i + 1;
    std::string l = lines[i];
    if (l.empty() || l[0] == '#') {
      continue;
    }
    size_t sp = l.find(' ');
    std::string cmd = l.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : l.substr(sp + 1);
    Pattern p;
    std::string err;
    if (!Parse(rest, &p, &err)) {
      Fail(line, err);
    }
    if (cmd == "send") {
      SendAll(fd, p.bytes, line);
    } else if (cmd == "expect") {
      Expect(fd, p, line);
    } else if (cmd == "expect-eof") {
      unsigned char b;
      if (ReadAll(fd, &b, 1, line) != 0) {
        Fail(line, "more bytes where the end was expected");
      }
    } else if (cmd == "close") {
      close(fd);
      fd = -1;
    } else {
      Fail(line, "unknown command " + cmd);
    }
  }
  printf("ok\n");
  fflush(stdout);
  return 0;
}
