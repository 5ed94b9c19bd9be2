// The stand-in programs of the VM client's tests, one program in three roles:
//
//   vmclientTestPeer --host SOCKET [--legacy] [--no-cmd]
//       a remote host: publishes its database to every connection on the UNIX
//       socket (the stand-in daemon relays "server-vmdb" there): the query
//       service ("/db/info/cmdEnabled" 1, or 0 with --no-cmd; with --legacy
//       host queries fail with errCode -2), hosts with registered VMs (and a
//       few paths no server may name) and the VM subtrees. Says "ready".
//   qorvex-remotemks, qorvex-mksCompat (this program under that name)
//       a display client: takes daemon sockets from its control descriptor
//       ("-H"), serves the VM's "mks" subtree on its pipe descriptor ("-@"),
//       and exits at the end of that connection; QORVEX_TEST_MKS_LINGER makes it
//       ignore SIGTERM and stay.
//   qorvex-compat
//       the compatibility program: serves "/db/info", the host and VM queries
//       and the VM subtrees on its pipe descriptor; with QORVEX_TEST_COMPAT_NOVMS
//       it refuses to serve a VM.
//
// Every role appends to the file named by QORVEX_TEST_VMCLIENT_RECORD: "argv
// NAME ARG|ARG|...", "fds N N ...", "socket ok" for each daemon socket that
// answered, "exit NAME".
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/misc/waitUntil.h"
#include "lib/ssl/ssl.h"
#include "lib/vmclient/vmclientSchemaTestInt.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbQuery.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

// The name this process goes by in its record lines; main sets it before the first of them is
// written.
std::string role;

// Opens the file in append mode for each line and closes it again, so several processes can write
// to one record and a line is there even if the process is killed afterwards. Without the variable
// nothing is recorded.
void Record(const std::string &line) {
  const char *path = getenv("QORVEX_TEST_VMCLIENT_RECORD");
  if (path != nullptr) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
  }
}

// ---- A poll object on poll(2)

struct Reg {
  int cond;
  VmdbPollCallback cb;
  UPtr data;
  int fd;
  // Tells registrations apart even when one is removed and an equal one added, which the other
  // fields cannot do.
  uint64 seq;
};

// The VmdbPoll handed to the database library and the registrations behind it. There is one for
// the whole process, and the callbacks reach it as a global because captureless lambdas turned
// into function pointers carry no state.
struct Loop {
  VmdbPoll poll;
  std::vector<Reg> regs;
  uint64 nextSeq = 1;
};

Loop loop;

void LoopInit() {
  memset(&loop.poll, 0, sizeof loop.poll);
  loop.poll.addRef = [](VmdbPoll *p) {
    p->refCount++;
    return p;
  };
  // Counting is all that happens: the object is a static, so there is nothing to free at zero.
  loop.poll.release = [](VmdbPoll *p) {
    p->refCount--;
    return p;
  };
  loop.poll.addCallback = [](VmdbPoll *, int cond, VmdbPollCallback cb, UPtr data,
                             int fd) -> VmdbResult {
    loop.regs.push_back({cond, cb, data, fd, loop.nextSeq++});
    return VMDB_S_OK;
  };
  loop.poll.removeCallback = [](VmdbPoll *, int cond, VmdbPollCallback cb, UPtr data) {
    // Searches from the newest registration backwards and removes just one match. A reverse
    // iterator's base() lies one element further on, so std::next(it).base() is the forward
    // iterator to the element it refers to.
    for (auto it = loop.regs.rbegin(); it != loop.regs.rend(); ++it) {
      if (it->cond == cond && it->cb == cb && it->data == data) {
        loop.regs.erase(std::next(it).base());
        return;
      }
    }
  };
  loop.poll.refCount = 1;
}

// Waits once for the registered descriptors and calls back those that are ready. It works on a
// copy because a callback may add or remove registrations; new ones get their turn in the next
// round. A timeout or a failed poll calls nothing.
void LoopRunOnce(int timeoutMs) {
  std::vector<Reg> snapshot = loop.regs;
  std::vector<struct pollfd> fds;
  for (const Reg &r : snapshot) {
    short events = (short)((r.cond & VMDB_POLL_READ ? POLLIN : 0) |
                           (r.cond & VMDB_POLL_WRITE ? POLLOUT : 0));
    fds.push_back({r.fd, events, 0});
  }
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) {
    return;
  }
  for (size_t i = 0; i < snapshot.size(); i++) {
    // An earlier callback of this round may have removed this registration, and its data may be
    // gone with it, so it is called only if its number is still in the live list.
    bool still = false;
    for (const Reg &r : loop.regs) {
      still = still || r.seq == snapshot[i].seq;
    }
    // Any event counts, including POLLHUP and POLLERR, which poll reports unasked; that is how the
    // end of a connection reaches a reader.
    if (fds[i].revents != 0 && still) {
      snapshot[i].cb(snapshot[i].data);
    }
  }
}

// ---- The database every role serves

VmdbDb *db = nullptr;
// The one context of the process: the helpers below read and write through it and OnChange is
// attached to it, so OpenDb has to succeed before any of them is used.
VmdbCtx *ctx = nullptr;
bool legacyHost = false;
int connections = 0;
// Stays true after the first connection, so that ServeUntilEnd can tell "none yet" from "all
// gone"; connections is 0 in both cases.
bool hadConnection = false;

void Set(const std::string &path, const std::string &value) {
  Vmdb_Set(ctx, path.c_str(), value.c_str());
}

// A missing value, a failed read and an empty value all come back as "", and callers such as
// ServeQuery treat them alike.
std::string Get(const std::string &path) {
  char *v = nullptr;
  std::string out;
  if (Vmdb_AllocGet(ctx, nullptr, path.c_str(), &v) >= 0 && v != nullptr) {
    out = v;
  }
  free(v);
  return out;
}

// Fills in one VM subtree. vm must end in "/" because the keys are simply appended. Any state
// other than "poweredOn" gives the status "stopped".
void AddVM(const std::string &vm, const std::string &name, const std::string &cfg,
           const std::string &host, const std::string &state) {
  Set(vm + "cfgPath/", cfg);
  Set(vm + "host/", host);
  Set(vm + "status/", state == "poweredOn" ? "running" : "stopped");
  Set(vm + "rux/execState/val/", state);
  Set(vm + "rux/cfgState/val/name/", name);
  Set(vm + "msg/status/text/", "ready");
  Set(vm + "led/hdd/", "off");
  Set(vm + "guest/os/", "other");
  Set(vm + "user/username/", "grace");
  Set(vm + "snapshot/current/", "none");
  Set(vm + "mks/present/", "1");
  // DisplayClient writes "by the display client" under the same key, so a reader can tell which
  // process supplied the subtree.
  Set(vm + "mks/served/", "by the VM process");
}

// One command of the query service.
void ServeQuery(const std::string &cmd) {
  std::string in = cmd + "op/query/in/";
  std::string search = Get(in + "searchPath/");
  std::vector<std::string> tuples;
  // Tuple paths are numbered from 1 and at most four are read; the first empty one ends the list,
  // so a gap hides those after it.
  for (int i = 1; i <= 4; i++) {
    std::string t = Get(in + "tuplePath/#" + std::to_string(i) + "/");
    if (t.empty()) {
      break;
    }
    tuples.push_back(t);
  }
  if (legacyHost && search == "/host2/#") {
    // The transaction lets the status and its error code appear together, so a client that sees
    // "error" finds the code as well.
    Vmdb_BeginTransaction(ctx);
    Set(cmd + "status/", "error");
    Vmdb_SetInt(ctx, (cmd + "status/error/errCode/").c_str(), VMDB_E_NOT_FOUND);
    Vmdb_EndTransaction(ctx, TRUE);
    return;
  }
  VmdbQuery *q = VmdbQuery_Alloc();
  VmdbQueryError error;
  // The parser is given a path that ends in a slash: "/host2/#" becomes "/host2/#/", while an
  // empty search stays empty and is left for the parser to judge.
  std::string array = search.empty() || search.back() == '/' ? search : search + "/";
  VmdbResult r = VmdbQuery_ParseSearch(q, array.c_str(), nullptr, &error);
  if (r >= 0) {
    r = VmdbQuery_Execute(q, ctx, &error);
  }
  // All matches and their values are collected first and the query freed, so the database is not
  // changed while the search is still walking it.
  std::vector<std::pair<std::string, std::vector<std::string>>> found;
  char match[VMDB_MAX_PATH];
  while (r >= 0 && VmdbQuery_NextMatch(q, match) == VMDB_S_OK) {
    std::vector<std::string> values;
    for (const std::string &t : tuples) {
      values.push_back(Get(match + t + "/"));
    }
    found.emplace_back(match, values);
  }
  VmdbQuery_Free(q);
  if (r < 0) {
    Record("query " + search + " failed: " + std::to_string(r) + " " + error.path);
  }
  Vmdb_BeginTransaction(ctx);
  for (size_t n = 0; n < found.size(); n++) {
    // Matches and values are numbered from 1 like the tuple paths, so value #2 belongs to tuple
    // #2. A value that is missing is written as "" and the later ones keep their places.
    std::string out = cmd + "op/query/out/match/#" + std::to_string(n + 1) + "/";
    Set(out + "path/", found[n].first);
    for (size_t i = 0; i < found[n].second.size(); i++) {
      Set(out + "tupleValue/#" + std::to_string(i + 1) + "/", found[n].second[i]);
    }
  }
  // Set in the same transaction as the matches, so "done" never shows up before the results it
  // announces.
  Set(cmd + "status/", r >= 0 ? "done" : "error");
  if (r < 0) {
    Vmdb_SetInt(ctx, (cmd + "status/error/errCode/").c_str(), r);
  }
  Vmdb_EndTransaction(ctx, TRUE);
}

// Serves both registrations made in OpenDb, told apart by their id: 1 brings the list of changes
// to the query commands, 2 only says that something about the connections has changed, and they
// are counted afresh.
void OnChange(void *, void *id, VmdbChange *changes) {
  if (id == (void *)1) {
    for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      std::string path(c->path);
      if (c->action == VMDB_ACTION_SET && path.size() > 4 &&
          path.compare(path.size() - 4, 4, "/op/") == 0 && c->value != nullptr &&
          strcmp(c->value, "query") == 0) {
        // Cuts the final "op/" off the path, so "/db/info/cmd/#1/op/" leaves "/db/info/cmd/#1/",
        // the root that ServeQuery builds its paths on.
        std::string cmd = path.substr(0, path.size() - 3);
        // A command that has a status is already answered; serving it again would write a second
        // set of results over the first.
        if (Get(cmd + "status/").empty()) {
          ServeQuery(cmd);
        }
      }
    }
    return;
  }
  int32 n = 0;
  Vmdb_GetArraySize(ctx, "/db/connection/#", &n);
  connections = n;
  hadConnection = hadConnection || n > 0;
}

// The order matters: the schema is declared before values are set, and the callback function and
// the poll object are in place before the two registrations. Their ids, 1 and 2, are the ones
// OnChange tests for.
bool OpenDb() {
  if (Vmdb_AllocDb(&db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0 || VmclientTestDeclareSchema(db) < 0) {
    return false;
  }
  Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (UPtr)&OnChange);
  Vmdb_PollRegister(ctx, &loop.poll);
  Vmdb_RegisterCallback(ctx, "/db/info/cmd/", VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, (void *)1);
  Vmdb_RegisterCallback(ctx, "/db/connection/", VMDB_CB_SUBTREE, (void *)2);
  return true;
}

bool Publish(int fd) {
  VmdbPipe *pipe = VmdbPipe_AllocOnFd(fd);
  char path[VMDB_MAX_PATH];
  VmdbResult r = pipe != nullptr
                     ? VmdbCnx_Create(db, VMDB_CNX_MODE_PUB, pipe, &loop.poll, "peer", path)
                     : VMDB_E_NO_MEMORY;
  // The reference from VmdbPipe_AllocOnFd is dropped whether or not the connection was made.
  if (pipe != nullptr) {
    pipe->release(pipe);
  }
  return r >= 0;
}

// Serves until the last connection has ended (or for ever with lingerMs < 0
// capped at a minute).
void ServeUntilEnd(bool linger) {
  int64 deadline = WaitUntil_NowMs() + 120000;
  // Ends once there has been a connection and none is left, or after two minutes if that never
  // happens. Each round waits a second at most, so the deadline is noticed soon after it passes.
  while (WaitUntil_RemainingMs(deadline) > 0 && !(hadConnection && connections == 0)) {
    LoopRunOnce(1000);
  }
  if (linger) {
    Record("lingering " + role);
    int64 until = WaitUntil_NowMs() + 60000;
    while (WaitUntil_RemainingMs(until) > 0) {
      // A plain one-second sleep: no descriptor is watched, so the process just stays for a minute
      // and serves nothing.
      poll(nullptr, 0, 1000);
    }
  }
}

// ---- What every started role records

void RecordStart(int argc, char **argv) {
  // Runs before the role opens its database or any connection, so the descriptor list shows what
  // the process was started with. The arguments are joined with "|", and argv[0] is left out
  // because the role already names the program.
  std::string args;
  for (int i = 1; i < argc; i++) {
    args += (i > 1 ? "|" : "") + std::string(argv[i]);
  }
  Record("argv " + role + " " + args);
  std::string fds;
  DIR *d = opendir("/proc/self/fd");
  std::vector<int> open;
  for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
    // Skips "." and ".." and the descriptor that opendir itself is using, which would otherwise
    // show up in each record.
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) {
      open.push_back(atoi(e->d_name));
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  // The directory promises no order; sorted numbers make the record line comparable as text.
  std::sort(open.begin(), open.end());
  for (int fd : open) {
    fds += " " + std::to_string(fd);
  }
  Record("fds" + fds);
}

// The daemon socket answers (the stand-in daemon's echo service).
void CheckSocket(int fd) {
  const char ping[] = "ping";
  // Larger than the four bytes expected, so a longer answer makes read return more than 4 and
  // counts as bad.
  char buf[8];
  bool ok = send(fd, ping, 4, MSG_NOSIGNAL) == 4 && WaitUntil_Fd(fd, POLLIN, 10000, nullptr) == 1 &&
            read(fd, buf, sizeof buf) == 4 && memcmp(buf, ping, 4) == 0;
  Record(ok ? "socket ok" : "socket bad");
}

// Splits "name=value" items at ";". Blanks before a name are dropped and an item without "=" is
// ignored: "vm=d1; vmdbPipeHandle=5" gives vm as "d1" and vmdbPipeHandle as "5". If a name comes
// twice, the later value stays.
std::map<std::string, std::string> Options(const std::string &text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(';', at);
    std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t eq = item.find('=');
    size_t start = item.find_first_not_of(' ');
    if (eq != std::string::npos && start != std::string::npos) {
      out[item.substr(start, eq - start)] = item.substr(eq + 1);
    }
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

std::string Arg(int argc, char **argv, const char *flag) {
  // Stops one short of the end so that a flag always has an argument after it; a flag in last
  // place counts as absent.
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], flag) == 0) {
      return argv[i + 1];
    }
  }
  return "";
}

// ---- The roles

int controlFd = -1;

// Called when the control descriptor is readable. Each message carries one byte and may carry one
// descriptor, which is tested with CheckSocket and closed again.
void OnControl(UPtr) {
  char byte;
  struct iovec iov = {&byte, 1};
  char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(controlFd, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) {
    // At the end of the stream poll would report the descriptor as ready in each round, and the
    // loop would spin. The condition, function and data must equal those given in DisplayClient,
    // or nothing is removed.
    loop.poll.removeCallback(&loop.poll, VMDB_POLL_READ, &OnControl, 0);
    return;
  }
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg != nullptr && cmsg->cmsg_type == SCM_RIGHTS) {
    int fd;
    // Copied rather than read through a cast pointer, since the control data need not be aligned
    // for an int.
    memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    CheckSocket(fd);
    close(fd);
  }
}

int DisplayClient(int argc, char **argv) {
  bool linger = getenv("QORVEX_TEST_MKS_LINGER") != nullptr;
  if (linger) {
    signal(SIGTERM, SIG_IGN);
  }
  std::map<std::string, std::string> opts = Options(Arg(argc, argv, "-@"));
  controlFd = atoi(Arg(argc, argv, "-H").c_str());
  std::string vm = "/vm/#" + opts["vm"] + "/";
  if (!OpenDb()) {
    return 2;
  }
  // The subtree is filled before Publish, so a client finds it complete as soon as it connects.
  // The control callback is registered first as well, because Publish may already run the whole
  // exchange.
  Set(vm + "mks/present/", "1");
  Set(vm + "mks/served/", "by the display client");
  loop.poll.addCallback(&loop.poll, VMDB_POLL_READ, &OnControl, 0, controlFd);
  if (!Publish(atoi(opts["vmdbPipeHandle"].c_str()))) {
    // The whole exchange can happen inside the publisher's start, which then
    // fails when the client hangs up before it returns: the connection is over.
    hadConnection = true;
    // With these two values the wait in ServeUntilEnd is over at once, and the lingering and the
    // "exit" record still take place.
    connections = 0;
  }
  ServeUntilEnd(linger);
  Record("exit " + role);
  return 0;
}

// Serves a fixed host with three VMs until the connection ends. The daemon socket is tested first,
// so its result is on record even when a VM is refused. It exits with 2 when the database cannot
// be set up and with 3 when it refuses or cannot publish.
int Compat(int argc, char **argv) {
  std::map<std::string, std::string> opts = Options(Arg(argc, argv, "-@"));
  CheckSocket(atoi(Arg(argc, argv, "-H").c_str()));
  if (!opts["vm"].empty() && getenv("QORVEX_TEST_COMPAT_NOVMS") != nullptr) {
    Record("refused " + opts["vm"]);
    return 3;
  }
  if (!OpenDb()) {
    return 2;
  }
  Set("/db/info/cmdEnabled/", "1");
  Set("/host2/#c1/info/hostname/", "legacy-host");
  AddVM("/vm/#d1/", "one", "/legacy/one.rux", "/host2/#c1/", "poweredOn");
  AddVM("/vm/#d2/", "two", "/legacy/two.rux", "/host2/#c1/", "poweredOff");
  // This VM claims a host path that the remote host role also uses for its "impostor", and that is
  // not the host set up above.
  AddVM("/vm/#d3/", "impostor", "/legacy/three.rux", "/host2/#4cb013792b196a35/", "poweredOff");
  if (!Publish(atoi(opts["vmdbPipeHandle"].c_str()))) {
    return 3;
  }
  ServeUntilEnd(false);
  Record("exit " + role);
  return 0;
}

int listenFd = -1;

// Takes one connection per call. If more are waiting, poll reports the socket again in the next
// round.
void OnAccept(UPtr) {
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0 && !Publish(fd)) {
    Record("refused a connection");
  }
}

int RemoteHost(int argc, char **argv) {
  // main has checked that argv[2] is there; the options start at 3 and may come in either order.
  std::string socketPath = argv[2];
  bool cmd = true;
  for (int i = 3; i < argc; i++) {
    legacyHost = legacyHost || strcmp(argv[i], "--legacy") == 0;
    cmd = cmd && strcmp(argv[i], "--no-cmd") != 0;
  }
  if (!OpenDb()) {
    return 2;
  }
  Set("/db/info/cmdEnabled/", cmd ? "1" : "0");
  Set("/host2/#a1/info/hostname/", "remote-a");
  Set("/host2/#4cb013792b196a35/info/hostname/", "impostor"); // the client's own host path
  std::string reg = "/host2/#a1/vms/registeredvms/";
  // The last two rows are the paths no server may name: one lies outside "/vm/", the other climbs
  // out of it with "..". They are only listed as registered; just the first two get a VM subtree
  // below.
  const char *const vms[][4] = {
      {"/vm/#b1/", "alpha", "/vms/alpha.rux", "poweredOn"},
      {"/vm/#b2/", "beta", "/vms/beta.rux", "poweredOff"},
      {"/host2/#4cb013792b196a35/", "not a VM", "/vms/x.rux", "poweredOff"},
      {"/vm/#b1/../../db/", "climbing", "/vms/y.rux", "poweredOff"},
  };
  int n = 1;
  for (const auto &v : vms) {
    std::string e = reg + "#" + std::to_string(n++) + "/";
    Set(e + "vm/", v[0]);
    Set(e + "name/", v[1]);
    Set(e + "canonicalCfgPath/", v[2]);
    Set(e + "execState/", v[3]);
  }
  AddVM("/vm/#b1/", "alpha", "/vms/alpha.rux", "/host2/#a1/", "poweredOn");
  AddVM("/vm/#b2/", "beta", "/vms/beta.rux", "/host2/#a1/", "poweredOff");

  listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  // bind fails if the socket path already exists, so each run needs a fresh one.
  if (listenFd < 0 || bind(listenFd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(listenFd, 8) != 0) {
    return 3;
  }
  loop.poll.addCallback(&loop.poll, VMDB_POLL_READ, &OnAccept, 0, listenFd);
  // Printed only once the socket is listening, so whoever waits for the line can connect straight
  // away. The flush is needed because stdout is buffered when it goes to a pipe.
  printf("ready\n");
  fflush(stdout);
  // Unlike the other roles this one does not stop when its connections end; ten minutes is the
  // limit if nobody kills it.
  int64 deadline = WaitUntil_NowMs() + 600000;
  while (WaitUntil_RemainingMs(deadline) > 0) {
    LoopRunOnce(1000);
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN); // a peer that has gone is seen as a failed write
  LoopInit();
  std::string self = argv[0];
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is used.
  role = self.substr(self.rfind('/') + 1);
  // Tested before the program name counts, so "--host" wins under any name. This role leaves out
  // RecordStart and so writes no "argv" or "fds" line.
  if (argc >= 3 && strcmp(argv[1], "--host") == 0) {
    role = "host";
    return RemoteHost(argc, argv);
  }
  RecordStart(argc, argv);
  if (role == "qorvex-remotemks" || role == "qorvex-mksCompat") {
    return DisplayClient(argc, argv);
  }
  if (role == "qorvex-compat") {
    return Compat(argc, argv);
  }
  fprintf(stderr, "unknown role %s\n", role.c_str());
  return 1;
}
