// Helpers for the tests of connections, mounts and shared databases: running a
// poll loop until something happened (with a time limit), a wait function for
// contexts that runs that loop, a publisher peer in a child process that
// serves a small VM tree on a UNIX socket and takes orders on a pipe, and a
// publisher in a child process whose tree the test declares, joined to this
// process by socketpairs (VmdbTestPublisher, at the end).
//
// Orders: "set PATH VALUE", "get PATH", "version PATH", "decl PATH node|str
// FLAGS" (a schema node declared while peers are subscribed), "subscriptions"
// and "quit". The peer answers each order with one line "= ANSWER" and
// reports, at any time, lines "event ...": "event name VALUE VERSION" whenever
// /vm/#1/name/ changes, "event connections N" and "event subscriptions M"
// whenever its connection table changes.
#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/misc/waitUntil.h"
#include "lib/ssl/ssl.h"
#include "lib/testing/testChild.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

// Runs the loop until done() holds; FALSE when the time limit passed first.
inline bool VmdbTestRunUntil(VmdbTestPoll *loop, const std::function<bool()> &done,
                             int timeoutMs = 10000) {
  int64 deadline = WaitUntil_NowMs() + timeoutMs;
  while (!done()) {
    int left = WaitUntil_RemainingMs(deadline);
    if (left <= 0) {
      return false;
    }
    loop->RunOnce(left < 100 ? left : 100);
  }
  return true;
}

// The loop that VmdbTestWait runs; one per process.
inline VmdbTestPoll *&VmdbTestWaitLoop() {
  static VmdbTestPoll *loop = nullptr;
  return loop;
}

inline void VmdbTestWait(int32 *remainingMs) {
  int64 start = WaitUntil_NowMs();
  int slice = *remainingMs < 100 ? *remainingMs : 100;
  VmdbTestWaitLoop()->RunOnce(slice > 0 ? slice : 0);
  int64 spent = WaitUntil_NowMs() - start;
  *remainingMs -= (int32)(spent > 0 ? spent : 1);
}

inline void VmdbTestUseWait(VmdbCtx *ctx, VmdbTestPoll *loop) {
  VmdbTestWaitLoop() = loop;
  Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (UPtr)&VmdbTestWait);
}

inline int VmdbTestConnectUnix(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

// A connection of db in the given role on a connected socket, which it owns
// from then on.
inline VmdbResult VmdbTestConnectFd(VmdbDb *db, int mode, VmdbPoll *poll, int fd, const char *user,
                                    char *cnxPath) {
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fd, TRUE), TRUE);
  VmdbResult r = VmdbCnx_Create(db, mode, pipe, poll, user, cnxPath);
  pipe->release(pipe);
  return r;
}

// A connection of db in the subscriber role over a UNIX socket.
inline VmdbResult VmdbTestSubscribe(VmdbDb *db, VmdbPoll *poll, const std::string &socketPath,
                                    const char *user, char *cnxPath) {
  int fd = VmdbTestConnectUnix(socketPath);
  if (fd < 0) {
    return VMDB_E_CONNECT_FAILED;
  }
  return VmdbTestConnectFd(db, VMDB_CNX_MODE_SUB, poll, fd, user, cnxPath);
}

// ---- The publisher peer

struct VmdbTestPeerOptions {
  bool anonymous = false; // connections without a user name
  bool policy = false;    // a policy that lets the empty user only read
};

// The policy of the peer's database: a context without a user may do
// everything (the rule of in-process contexts); the empty user, which is what
// an anonymous connection acts as, may only read, and not "state".
struct VmdbTestPeerPolicy {
  VmdbSecPolicy ops;
  std::recursive_mutex lock;

  VmdbTestPeerPolicy() {
    memset(&ops, 0, sizeof ops);
    ops.addRef = [](VmdbSecPolicy *p) { return p; };
    ops.release = [](VmdbSecPolicy *) {};
    ops.lock = [](VmdbSecPolicy *p, Bool take) {
      std::recursive_mutex &m = ((VmdbTestPeerPolicy *)p)->lock;
      if (take) {
        m.lock();
      } else {
        m.unlock();
      }
    };
    ops.check = [](VmdbSecPolicy *, const char *user, const char *path, int op, const char *,
                   uint32 *, uint32 *) -> VmdbResult {
      if (user == nullptr || user[0] != '\0') {
        return VMDB_S_OK;
      }
      if (op != VMDB_ACTION_READ || strstr(path, "/state/") != nullptr) {
        return VMDB_E_ACCESS_DENIED;
      }
      return VMDB_S_OK;
    };
  }
};

class VmdbTestPeer {
 public:
  // Starts the peer listening on socketPath; FALSE when it did not come up.
  bool Start(const std::string &socketPath, VmdbTestPeerOptions options = VmdbTestPeerOptions()) {
    events_.clear();
    child_ = testChild::Child::Start([socketPath, options](int report, int orders) {
      return Serve(socketPath, options, report, orders);
    });
    std::string line;
    return child_.pid > 0 && child_.ReadLine(&line) && line == "ready";
  }

  // Sends one order and returns its answer ("" when none came).
  std::string Ask(const std::string &order) {
    std::string line = order + "\n";
    if (write(child_.toChild, line.data(), line.size()) != (ssize_t)line.size()) {
      return "";
    }
    while (child_.ReadLine(&line)) {
      if (line.compare(0, 2, "= ") == 0) {
        return line.substr(2);
      }
      events_.push_back(line);
    }
    return "";
  }

  // Waits for an event line (taking it and every event before it).
  bool WaitEvent(const std::string &event, int timeoutMs = 10000) {
    for (;;) {
      while (!events_.empty()) {
        std::string e = events_.front();
        events_.pop_front();
        if (e == event) {
          return true;
        }
      }
      std::string line;
      if (!child_.ReadLine(&line, timeoutMs)) {
        return false;
      }
      events_.push_back(line);
    }
  }

  // Events read so far and not taken.
  std::deque<std::string> &events() { return events_; }

  int Quit() {
    if (child_.pid <= 0) {
      return -1;
    }
    return child_.Finish(10000);
  }

  void Kill() { child_.Kill(SIGKILL); }

  ~VmdbTestPeer() {
    if (child_.pid > 0) {
      child_.Kill(SIGKILL);
    }
  }

 private:
  struct Server {
    VmdbTestPoll poll;
    VmdbDb *db = nullptr;
    VmdbCtx *ctx = nullptr;
    int listenFd = -1;
    int report = -1;
    int orders = -1;
    bool quit = false;
    VmdbTestPeerOptions options;
  };

  static Server *&Self() {
    static Server *s = nullptr;
    return s;
  }

  static void Report(const std::string &line) { testChild::Report(Self()->report, line); }

  static std::string Value(VmdbCtx *ctx, const std::string &path) {
    char *v = nullptr;
    VmdbResult r = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &v);
    std::string out = r < 0 ? "(error " + std::to_string(r) + ")" : v == nullptr ? "" : v;
    free(v);
    return out;
  }

  static void OnChange(void *, void *id, VmdbChange *changes) {
    Server *s = Self();
    if (id == (void *)1) {
      for (VmdbChange *c = changes; c != nullptr; c = c->next) {
        Report("event name " + std::string(c->value != nullptr ? c->value : "") + " " +
               std::to_string(c->seq));
      }
    } else {
      int32 n = 0;
      Vmdb_GetArraySize(s->ctx, "/db/connection/#", &n);
      Report("event connections " + std::to_string(n));
      Report("event subscriptions " + std::to_string(Subscriptions(s)));
    }
  }

  // Mounts its peers hold, over every connection's published table.
  static int32 Subscriptions(Server *s) {
    int32 total = 0;
    char elem[VMDB_MAX_PATH];
    VmdbResult r = Vmdb_GetFirstChild(s->ctx, "/db/connection/", elem);
    while (r == VMDB_S_OK) {
      std::string e = "/" + std::string(elem);
      int32 n = 0;
      if (e != "/db/connection/#/" &&
          Vmdb_GetArraySize(s->ctx, (e + "type/pub/mountState/val/path/#").c_str(), &n) >= 0) {
        total += n;
      }
      std::string cur(elem);
      r = Vmdb_GetNextSibling(s->ctx, cur.c_str(), elem);
    }
    return total;
  }

  static void OnAccept(UPtr) {
    Server *s = Self();
    int fd = accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fd, TRUE), TRUE);
    char path[VMDB_MAX_PATH];
    VmdbResult r = s->options.anonymous
                       ? VmdbCnx_CreateAnon(s->db, VMDB_CNX_MODE_PUB, pipe, s->poll.poll(), path)
                       : VmdbCnx_Create(s->db, VMDB_CNX_MODE_PUB, pipe, s->poll.poll(), "peer",
                                        path);
    pipe->release(pipe);
    if (r < 0) {
      Report("event refused " + std::to_string(r));
    }
  }

  static void OnOrder(UPtr) {
    Server *s = Self();
    std::string line;
    if (!testChild::ReadLine(s->orders, &line, 1000)) {
      s->quit = true;
      return;
    }
    std::istringstream in(line);
    std::string cmd, path, value;
    in >> cmd >> path;
    std::getline(in >> std::ws, value);
    std::string answer;
    if (cmd == "set") {
      answer = std::to_string(Vmdb_Set(s->ctx, path.c_str(), value.c_str()));
    } else if (cmd == "get") {
      answer = Value(s->ctx, path);
    } else if (cmd == "version") {
      VmdbTuple *t = VmdbDbFindTuple(s->db, path.c_str());
      answer = std::to_string(t != nullptr ? t->version : 0);
    } else if (cmd == "decl") {
      std::istringstream words(value);
      std::string type;
      uint32 flags = 0;
      words >> type >> flags;
      VmdbSchemaInfo info;
      memset(&info, 0, sizeof info);
      info.type = type == "str" ? VMDB_SCHEMA_STR : VMDB_SCHEMA_NODE;
      info.flags = flags;
      answer = std::to_string(Vmdb_DeclareSchema(s->db, path.c_str(), &info));
    } else if (cmd == "subscriptions") {
      answer = std::to_string(Subscriptions(s));
    } else if (cmd == "quit") {
      s->quit = true;
      answer = "bye";
    }
    Report("= " + answer);
  }

  static int Serve(const std::string &socketPath, VmdbTestPeerOptions options, int report,
                   int orders) {
    Server server;
    Server *s = &server;
    Self() = s;
    s->report = report;
    s->orders = orders;
    s->options = options;
    static VmdbTestPeerPolicy policy;
    if (Vmdb_AllocDb(&s->db) != 0 || Vmdb_AllocCtx(s->db, &s->ctx) != 0) {
      return 1;
    }
    if (options.policy) {
      Vmdb_SetSecPolicy(s->db, &policy.ops);
    }
    const struct {
      const char *path;
      VmdbSchemaType type;
      uint32 flags;
      const char *def;
    } schema[] = {
        {"/vm/", VMDB_SCHEMA_NODE, 1, nullptr},
        {"/vm/#/", VMDB_SCHEMA_NODE, 1, nullptr},
        {"/vm/#/name/", VMDB_SCHEMA_STR, 7, "none"},
        {"/vm/#/state/", VMDB_SCHEMA_STR, 1, nullptr},
        {"/vm/#/secret/", VMDB_SCHEMA_STR, 0, nullptr},
    };
    for (const auto &d : schema) {
      VmdbSchemaInfo info;
      memset(&info, 0, sizeof info);
      info.type = d.type;
      info.flags = d.flags;
      info.defaultValue = (char *)d.def;
      if (Vmdb_DeclareSchema(s->db, d.path, &info) < 0) {
        return 2;
      }
    }
    Vmdb_Set(s->ctx, "/vm/#1/name/", "alpha");
    Vmdb_Set(s->ctx, "/vm/#1/state/", "off");
    Vmdb_Set(s->ctx, "/vm/#1/secret/", "s3cret");
    Vmdb_Set(s->ctx, "/vm/#2/name/", "two");
    Vmdb_SetCtxParam(s->ctx, VMDB_P_CALLBACK_FN, (UPtr)&OnChange);
    Vmdb_PollRegister(s->ctx, s->poll.poll());
    Vmdb_RegisterCallback(s->ctx, "/vm/#1/name/", VMDB_CB_CHANGE_LIST, (void *)1);
    Vmdb_RegisterCallback(s->ctx, "/db/connection/", VMDB_CB_SUBTREE, (void *)2);

    s->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (s->listenFd < 0 || bind(s->listenFd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(s->listenFd, 4) != 0) {
      return 3;
    }
    s->poll.poll()->addCallback(s->poll.poll(), VMDB_POLL_READ, &OnAccept, 0, s->listenFd);
    s->poll.poll()->addCallback(s->poll.poll(), VMDB_POLL_READ, &OnOrder, 0, orders);
    Report("ready");
    while (!s->quit) {
      s->poll.RunOnce(10000);
    }
    VmdbCnx_Destroy(s->db, nullptr);
    s->poll.RunUntilIdle();
    Vmdb_FreeCtx(s->ctx);
    Vmdb_FreeDb(s->db);
    close(s->listenFd);
    unlink(socketPath.c_str());
    return 0;
  }

  testChild::Child child_;
  std::deque<std::string> events_;
};

// ---- A publisher on socketpairs

// A database published by a child process, joined to this one by one
// socketpair per peer. The child runs setup (declarations, values, services on
// its poll object) before it serves, publishes its database to each peer under
// the given connection user, and takes orders on a pipe, each answered by one
// line: "get PATH" (its value, "(unset)" or "(error N)"), "set PATH VALUE"
// (the result), "unset PATH", "present PATH" (values stored at and below it),
// "children PATH" (the absolute paths of its children, blank-separated),
// "warnings" (the warning lines since the last such order, joined by " | "),
// "quit"; any other order goes to the optional handler. Warnings in the child
// are collected, not printed. The optional end runs in the child before it
// frees its database (to stop what the set-up started).
class VmdbTestPublisher {
 public:
  typedef std::function<bool(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *poll)> Setup;
  typedef std::function<std::string(const std::string &order, const std::string &rest)> Orders;

  // FALSE when the child did not come up; then every peer's socket is -1.
  bool Start(const Setup &setup, const std::vector<std::string> &users = {"peer"},
             const Orders &orders = nullptr, const std::function<void()> &end = nullptr) {
    std::vector<int> theirs;
    fds_.clear();
    for (size_t i = 0; i < users.size(); i++) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
      }
      fds_.push_back(pair[1]);
      theirs.push_back(pair[0]);
    }
    child_ = testChild::Child::Start([&](int report, int in) {
      for (int fd : fds_) {
        close(fd);
      }
      return Serve(setup, users, orders, end, theirs, report, in);
    });
    for (int fd : theirs) {
      close(fd);
    }
    std::string line;
    if (child_.pid <= 0 || !child_.ReadLine(&line) || line != "ready") {
      for (int &fd : fds_) {
        close(fd);
        fd = -1;
      }
      return false;
    }
    return true;
  }

  // This side's socket of peer i; the caller takes it over (-1 afterwards).
  int TakeFd(size_t i) {
    int fd = i < fds_.size() ? fds_[i] : -1;
    if (i < fds_.size()) {
      fds_[i] = -1;
    }
    return fd;
  }

  std::string Ask(const std::string &order) {
    std::string line = order + "\n";
    if (child_.pid <= 0 ||
        write(child_.toChild, line.data(), line.size()) != (ssize_t)line.size()) {
      return "(no answer)";
    }
    while (child_.ReadLine(&line)) {
      if (line.compare(0, 2, "= ") == 0) {
        return line.substr(2);
      }
    }
    return "(no answer)";
  }

  // Ends the child; its exit status (0 when it served and cleaned up).
  int Quit() {
    if (child_.pid <= 0) {
      return -1;
    }
    Ask("quit");
    return child_.Finish(10000);
  }

  ~VmdbTestPublisher() {
    for (int fd : fds_) {
      if (fd >= 0) {
        close(fd);
      }
    }
    if (child_.pid > 0) {
      child_.Kill(SIGKILL);
    }
  }

 private:
  struct Server {
    VmdbTestPoll poll;
    VmdbDb *db = nullptr;
    VmdbCtx *ctx = nullptr;
    int report = -1;
    int orders = -1;
    int warnings = -1; // where the child's standard error goes
    off_t warningsRead = 0;
    bool quit = false;
    Orders extra;
  };

  static Server *&Self() {
    static Server *s = nullptr;
    return s;
  }

  static std::string NewWarnings(Server *s) {
    off_t end = lseek(s->warnings, 0, SEEK_END);
    std::string text;
    if (end > s->warningsRead) {
      text.resize((size_t)(end - s->warningsRead));
      ssize_t n = pread(s->warnings, &text[0], text.size(), s->warningsRead);
      text.resize(n > 0 ? (size_t)n : 0);
      s->warningsRead = end;
    }
    std::string joined;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      joined += (joined.empty() ? "" : " | ") + line;
    }
    return joined;
  }

  static void OnOrder(UPtr) {
    Server *s = Self();
    std::string line;
    if (!testChild::ReadLine(s->orders, &line, 1000)) {
      s->quit = true;
      return;
    }
    std::istringstream in(line);
    std::string cmd, path, value;
    in >> cmd;
    std::getline(in >> std::ws, path);
    std::string rest = path;
    size_t space = path.find(' ');
    if (space != std::string::npos) {
      value = path.substr(space + 1);
      path.resize(space);
    }
    std::string answer;
    if (cmd == "get") {
      answer = VmdbTestRead(s->ctx, path.c_str());
    } else if (cmd == "set") {
      answer = std::to_string(Vmdb_Set(s->ctx, path.c_str(), value.c_str()));
    } else if (cmd == "unset") {
      answer = std::to_string(Vmdb_Unset(s->ctx, path.c_str()));
    } else if (cmd == "present") {
      int32 count = 0;
      VmdbDb_ForEach(
          s->db, path.c_str(), FALSE,
          [](void *data, const char *, const char *, const void *entry) {
            *(int32 *)data += ((const VmdbTuple *)entry)->present != 0;
            return 0;
          },
          &count);
      answer = std::to_string(count);
    } else if (cmd == "children") {
      char rel[VMDB_MAX_PATH];
      VmdbResult r = Vmdb_GetFirstChild(s->ctx, path.c_str(), rel);
      while (r == VMDB_S_OK) {
        std::string child = "/" + std::string(rel);
        answer += (answer.empty() ? "" : " ") + child;
        r = Vmdb_GetNextSibling(s->ctx, child.c_str(), rel);
      }
    } else if (cmd == "warnings") {
      answer = NewWarnings(s);
    } else if (cmd == "quit") {
      s->quit = true;
      answer = "bye";
    } else if (s->extra) {
      answer = s->extra(cmd, rest);
    }
    testChild::Report(s->report, "= " + answer);
  }

  static int Serve(const Setup &setup, const std::vector<std::string> &users, const Orders &extra,
                   const std::function<void()> &end, const std::vector<int> &fds, int report,
                   int orders) {
    Server server;
    Server *s = &server;
    Self() = s;
    s->report = report;
    s->orders = orders;
    s->extra = extra;
    s->warnings = memfd_create("warnings", MFD_CLOEXEC);
    if (s->warnings < 0 || dup2(s->warnings, 2) < 0) {
      return 1;
    }
    Warning_SetLogOnly(FALSE);
    if (Vmdb_AllocDb(&s->db) != VMDB_S_OK || Vmdb_AllocCtx(s->db, &s->ctx) != VMDB_S_OK) {
      return 2;
    }
    if (setup && !setup(s->db, s->ctx, s->poll.poll())) {
      return 3;
    }
    for (size_t i = 0; i < fds.size(); i++) {
      char path[VMDB_MAX_PATH];
      if (VmdbTestConnectFd(s->db, VMDB_CNX_MODE_PUB, s->poll.poll(), fds[i], users[i].c_str(),
                            path) != VMDB_S_OK) {
        return 4;
      }
    }
    s->poll.poll()->addCallback(s->poll.poll(), VMDB_POLL_READ, &OnOrder, 0, orders);
    NewWarnings(s); // what the set-up said is not the tests' business
    testChild::Report(report, "ready");
    while (!s->quit) {
      s->poll.RunOnce(10000);
    }
    if (end) {
      end();
    }
    VmdbCnx_Destroy(s->db, nullptr);
    s->poll.RunUntilIdle();
    Vmdb_FreeCtx(s->ctx);
    Vmdb_FreeDb(s->db);
    return 0;
  }

  testChild::Child child_;
  std::vector<int> fds_;
};
