// qorvex-rux-standin: a per-VM process of our own for the tests of host
// services. It is started as the real one is:
//   qorvex-rux-standin [controls...] -@ "pipe=<socket>;vm=<id>" <configuration>
// removes a stale socket file, listens on the socket, accepts one connection
// and publishes its database over it, with the VM's "rux" subtree loaded from
// the configuration file and empty "mks", "msg", "led", "guest" and "status".
// It serves power requests and configuration requests posted in "rux", and
// exits 0 soon after the host unmounts it or closes the connection.
//
// Controls (before "-@"):
//   --exit-before-listen     exit 3 before binding the socket
//   --never-listen           wait (up to a minute) without ever listening
//   --listen-in-child        leave the socket to a child process of its own
//   --drop-after-mount       close the connection once the host, having
//                            mounted, has had its first request served
//   --fail-power-on=ID:TEXT  answer a power-on with an error of that id and text
//   --delay=MS               wait that long before answering each request
//   --listen-after=MS        wait that long before listening
// With QORVEX_RUX_STANDIN_LOG set, it appends its arguments, its session and
// standard streams and every request it serves to that file, one line each.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/ruxStandin/ruxStandinSnapshot.h"
#include "lib/dict/dictionary.h"
#include "lib/misc/waitUntil.h"
#include "lib/ssl/ssl.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbPoll.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"
#include "lib/vmdbschema/vmhsSchema.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"

namespace {

// ---- A poll loop on poll(2)

struct StandinReg {
  int cond;
  VmdbPollCallback cb;
  UPtr data;
  int fd;
  uint64 seq;
};

struct StandinPoll {
  VmdbPoll poll;
  std::vector<StandinReg> regs;
  uint64 nextSeq = 1;
};

StandinPoll *StandinPollOf(VmdbPoll *p) {
  return reinterpret_cast<StandinPoll *>(p);
}

void StandinPollInit(StandinPoll *sp) {
  memset(&sp->poll, 0, sizeof sp->poll);
  sp->poll.addRef = [](VmdbPoll *p) {
    p->refCount++;
    return p;
  };
  sp->poll.release = [](VmdbPoll *p) {
    p->refCount--;
    return p;
  };
  sp->poll.addCallback = [](VmdbPoll *p, int cond, VmdbPollCallback cb, UPtr data,
                            int fd) -> VmdbResult {
    StandinPoll *s = StandinPollOf(p);
    s->regs.push_back({cond, cb, data, fd, s->nextSeq++});
    return VMDB_S_OK;
  };
  sp->poll.removeCallback = [](VmdbPoll *p, int cond, VmdbPollCallback cb, UPtr data) {
    std::vector<StandinReg> &regs = StandinPollOf(p)->regs;
    for (auto it = regs.rbegin(); it != regs.rend(); ++it) {
      if (it->cond == cond && it->cb == cb && it->data == data) {
        regs.erase(std::next(it).base());
        return;
      }
    }
  };
  sp->poll.refCount = 1;
}

bool StandinPollStill(StandinPoll *sp, uint64 seq) {
  for (const StandinReg &r : sp->regs) {
    if (r.seq == seq) {
      return true;
    }
  }
  return false;
}

void StandinPollRun(StandinPoll *sp, int timeoutMs) {
  std::vector<StandinReg> snapshot = sp->regs;
  std::vector<struct pollfd> fds;
  for (const StandinReg &r : snapshot) {
    struct pollfd p;
    p.fd = r.fd;
    p.events = (short)((r.cond & VMDB_POLL_READ ? POLLIN : 0) |
                       (r.cond & VMDB_POLL_WRITE ? POLLOUT : 0));
    p.revents = 0;
    fds.push_back(p);
  }
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) {
    return;
  }
  for (size_t i = 0; i < snapshot.size(); i++) {
    if (fds[i].revents != 0 && StandinPollStill(sp, snapshot[i].seq)) {
      snapshot[i].cb(snapshot[i].data);
    }
  }
}

// ---- The stand-in

struct Standin {
  StandinPoll poll;
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  std::string vmNode; // "/vm/#<id>/"
  std::string cfgPath;
  std::string logPath;
  bool dropAfterMount = false;
  bool failPowerOn = false;
  std::string failId;
  std::string failText;
  int delayMs = 0;
  bool mounted = false; // the host has mounted something
  bool dropNow = false;
  bool quit = false;
};

Standin *self = nullptr;

void StandinLog(const std::string &line) {
  if (self == nullptr || self->logPath.empty()) {
    return;
  }
  FILE *f = fopen(self->logPath.c_str(), "a");
  if (f != nullptr) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

std::string StandinGet(const std::string &path) {
  char *v = nullptr;
  std::string out;
  if (Vmdb_AllocGet(self->ctx, nullptr, path.c_str(), &v) >= 0 && v != nullptr) {
    out = v;
  }
  free(v);
  return out;
}

std::string StandinLink(const char *fdPath) {
  char buf[256];
  ssize_t n = readlink(fdPath, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : "(closed)";
}

void StandinDelay() {
  if (self->delayMs > 0) {
    poll(nullptr, 0, self->delayMs);
  }
}

// The suspend-state file beside the configuration file: "<name>.vmss".
std::string StandinVmssPath() {
  std::string vmss = self->cfgPath;
  size_t dot = vmss.rfind('.');
  size_t slash = vmss.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    vmss.resize(dot);
  }
  return vmss + ".vmss";
}

// Names the suspend state in the configuration file ("checkpoint.vmState"),
// or drops it (an empty name) and its file. FALSE when the file was not
// rewritten.
bool StandinSetCheckpoint(const std::string &vmss) {
  Dictionary *dict = Dictionary_Create();
  bool ok = Dictionary_Load(dict, self->cfgPath.c_str(), DICT_LEVEL_SET) != FALSE;
  if (ok) {
    if (vmss.empty()) {
      Dictionary_Unset(dict, "checkpoint.vmState");
    } else {
      size_t slash = vmss.rfind('/');
      std::string base = slash == std::string::npos ? vmss : vmss.substr(slash + 1);
      Dictionary_SetStringFmt(dict, base.c_str(), "%s", "checkpoint.vmState");
    }
    ok = Dictionary_Write(dict, self->cfgPath.c_str()) != FALSE;
  }
  Dictionary_Free(dict);
  StandinLog(std::string("checkpoint ") + (vmss.empty() ? "cleared" : "written") +
             (ok ? "" : " failed"));
  return ok;
}

// The state the VM starts in: suspended when the configuration file names a
// suspend state that is there.
const char *StandinStartState() {
  Dictionary *dict = Dictionary_Create();
  char *name = Dictionary_Load(dict, self->cfgPath.c_str(), DICT_LEVEL_SET)
                   ? Dictionary_GetStringFmt(dict, nullptr, "%s", "checkpoint.vmState")
                   : nullptr;
  Dictionary_Free(dict);
  bool suspended = false;
  if (name != nullptr && name[0] != '\0') {
    std::string file = name;
    size_t slash = self->cfgPath.rfind('/');
    if (file[0] != '/' && slash != std::string::npos) {
      file = self->cfgPath.substr(0, slash + 1) + file;
    }
    struct stat st;
    suspended = stat(file.c_str(), &st) == 0;
  }
  free(name);
  return suspended ? "suspended" : "poweredOff";
}

// One power request: the new state, the request's status and "new" unset in
// one commit.
void StandinServeExecState(const std::string &req) {
  std::string want = StandinGet(req + "val/");
  bool reset = StandinGet(req + "param/reset/") == "1";
  StandinLog("execState " + want + (reset ? " reset" : ""));
  StandinDelay();
  std::string state = want;
  if (want == "poweredOff" && reset) {
    state = "poweredOn"; // a reset keeps the VM running
  }
  VmdbCtx *ctx = self->ctx;
  Vmdb_BeginTransaction(ctx);
  if (want == "poweredOn" && self->failPowerOn) {
    Vmdb_Set(ctx, (req + "status/").c_str(), "error");
    Vmdb_Set(ctx, (req + "status/error/id/").c_str(), self->failId.c_str());
    Vmdb_Set(ctx, (req + "status/error/text/").c_str(), self->failText.c_str());
  } else {
    if (want == "suspended") {
      // The configuration names the state first, then the state is written.
      std::string vmss = StandinVmssPath();
      StandinSetCheckpoint(vmss);
      FILE *f = fopen(vmss.c_str(), "w");
      if (f != nullptr) {
        fputs("suspended state of the stand-in\n", f);
        fclose(f);
      }
    } else if (want == "poweredOn" && !reset &&
               StandinGet(self->vmNode + "rux/execState/val/") == "suspended") {
      // A resume uses up the suspend state.
      StandinSetCheckpoint("");
      unlink(StandinVmssPath().c_str());
    }
    Vmdb_Set(ctx, (self->vmNode + "rux/execState/val/").c_str(), state.c_str());
    Vmdb_Set(ctx, (req + "status/").c_str(), "done");
  }
  Vmdb_Unset(ctx, (self->vmNode + "rux/execState/new/").c_str());
  VmdbResult r = Vmdb_EndTransaction(ctx, TRUE);
  if (r < 0) {
    StandinLog("commit failed " + std::to_string(r));
  }
  // The host is connected once its first request arrives.
  self->dropNow = self->dropAfterMount;
}

// How many paths the host holds mounted, over every connection.
int32 StandinMounts() {
  int32 total = 0;
  char elem[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetFirstChild(self->ctx, "/db/connection/", elem);
  int cnx = 0;
  while (r == VMDB_S_OK) {
    std::string e = "/" + std::string(elem);
    int32 n = 0;
    if (e != "/db/connection/#/") {
      cnx++;
      if (Vmdb_GetArraySize(self->ctx, (e + "type/pub/mountState/val/path/#").c_str(), &n) >= 0) {
        total += n;
      }
    }
    std::string cur(elem);
    r = Vmdb_GetNextSibling(self->ctx, cur.c_str(), elem);
  }
  return cnx == 0 ? -1 : total;
}

enum { STANDIN_CB_EXEC = 1, STANDIN_CB_CNX = 2 };

void StandinOnChange(void *, void *id, VmdbChange *changes) {
  if (id == (void *)STANDIN_CB_EXEC) {
    for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->action == VMDB_ACTION_SET && c->value != nullptr && c->value[0] != '\0') {
        char abs[VMDB_MAX_PATH];
        if (VmdbPath_Join(c->path, c->value, abs) < 0) {
          continue;
        }
        std::string req = abs;
        if (req.empty() || req.back() != '/') {
          req += '/';
        }
        StandinServeExecState(req);
      }
    }
    return;
  }
  int32 mounts = StandinMounts();
  if (mounts > 0 && !self->mounted) {
    self->mounted = true;
    StandinLog("mounted");
  } else if (mounts < 0 || (self->mounted && mounts == 0)) {
    StandinLog(mounts < 0 ? "closed" : "unmounted");
    self->quit = true;
  }
}

// Whether the host has gone: no connection left, or one that failed.
bool StandinPeerGone() {
  char elem[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetFirstChild(self->ctx, "/db/connection/", elem);
  int cnx = 0;
  while (r == VMDB_S_OK) {
    std::string e = "/" + std::string(elem);
    if (e != "/db/connection/#/") {
      cnx++;
      int32 err = 0;
      if (Vmdb_GetInt(self->ctx, (e + "lastError/").c_str(), &err) == VMDB_S_OK && err != 0) {
        return true;
      }
    }
    std::string cur(elem);
    r = Vmdb_GetNextSibling(self->ctx, cur.c_str(), elem);
  }
  return cnx == 0;
}

bool StandinDeclare(const std::string &id) {
  if (Vmdb_AllocDb(&self->db) != 0 || VmdbSchema_RunTopLevel(self->db, 0) < 0 ||
      Vmdb_AllocCtx(self->db, &self->ctx) != 0) {
    return false;
  }
  self->vmNode = "/vm/#" + id + "/";
  char *errText = nullptr;
  VmdbResult r = VmdbVmCfg_ReadVM(self->ctx, self->vmNode.c_str(), self->cfgPath.c_str(), nullptr,
                                  nullptr, &errText);
  if (r < 0) {
    StandinLog("load failed " + std::to_string(r) + " " + (errText != nullptr ? errText : ""));
  }
  free(errText);
  const char *exec = StandinStartState();
  Vmdb_Set(self->ctx, (self->vmNode + "rux/execState/val/").c_str(), exec);
  for (const char *sub : {"mks", "msg", "led", "guest", "status"}) {
    std::string path = self->vmNode + sub + "/";
    Vmdb_Set(self->ctx, path.c_str(), "");
  }
  Vmdb_SetCtxParam(self->ctx, VMDB_P_CALLBACK_FN, (UPtr)&StandinOnChange);
  Vmdb_SetCtxParam(self->ctx, VMDB_P_NO_SELF_NOTIFY, TRUE);
  Vmdb_PollRegister(self->ctx, &self->poll.poll);
  Vmdb_RegisterCallback(self->ctx, (self->vmNode + "rux/execState/new/").c_str(),
                        VMDB_CB_CHANGE_LIST, (void *)STANDIN_CB_EXEC);
  Vmdb_RegisterCallback(self->ctx, "/db/connection/", VMDB_CB_SUBTREE, (void *)STANDIN_CB_CNX);
  return true;
}

int StandinListen(const std::string &sockPath) {
  unlink(sockPath.c_str()); // a stale socket of an earlier run
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (fd < 0 || sockPath.size() >= sizeof addr.sun_path) {
    return -1;
  }
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace

int main(int argc, char **argv) {
  Standin standin;
  self = &standin;
  const char *log = getenv("QORVEX_RUX_STANDIN_LOG");
  standin.logPath = log != nullptr ? log : "";
  for (int i = 0; i < argc; i++) {
    StandinLog("arg " + std::to_string(i) + " " + argv[i]);
  }
  StandinLog("pid " + std::to_string(getpid()));
  StandinLog("session " + std::string(getsid(0) == getpid() ? "own" : "inherited"));
  for (const char *fd : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
    StandinLog(std::string("stream ") + StandinLink(fd));
  }

  bool exitBeforeListen = false;
  bool neverListen = false;
  bool listenInChild = false;
  int listenAfterMs = 0;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "-@") != 0; i++) {
    std::string a = argv[i];
    if (a == "--exit-before-listen") {
      exitBeforeListen = true;
    } else if (a == "--never-listen") {
      neverListen = true;
    } else if (a == "--listen-in-child") {
      listenInChild = true;
    } else if (a == "--drop-after-mount") {
      standin.dropAfterMount = true;
    } else if (a.compare(0, 16, "--fail-power-on=") == 0) {
      std::string v = a.substr(16);
      size_t colon = v.find(':');
      standin.failPowerOn = true;
      standin.failId = v.substr(0, colon);
      standin.failText = colon == std::string::npos ? "" : v.substr(colon + 1);
    } else if (a.compare(0, 15, "--listen-after=") == 0) {
      listenAfterMs = atoi(a.c_str() + 15);
    } else if (a.compare(0, 8, "--delay=") == 0) {
      standin.delayMs = atoi(a.c_str() + 8);
    }
  }
  if (i + 2 >= argc) {
    fprintf(stderr, "usage: %s [controls] -@ pipe=SOCKET;vm=ID CONFIG\n", argv[0]);
    return 2;
  }
  std::string pipeArg = argv[i + 1];
  standin.cfgPath = argv[i + 2];
  size_t semi = pipeArg.find(";vm=");
  if (pipeArg.compare(0, 5, "pipe=") != 0 || semi == std::string::npos) {
    fprintf(stderr, "%s: bad pipe argument\n", argv[0]);
    return 2;
  }
  std::string sockPath = pipeArg.substr(5, semi - 5);
  std::string id = pipeArg.substr(semi + 4);
  if (exitBeforeListen) {
    StandinLog("exit before listening");
    return 3;
  }
  if (neverListen) {
    poll(nullptr, 0, 60000);
    return 0;
  }
  if (listenInChild) {
    pid_t child = fork();
    if (child != 0) {
      int status = 0;
      WaitUntil_Process(child, 60000, &status);
      return 0;
    }
  }
  StandinPollInit(&standin.poll);
  if (!StandinDeclare(id)) {
    return 4;
  }
  RuxStandinSnapshot_Start(standin.db, &standin.poll.poll, standin.vmNode, standin.cfgPath,
                           StandinLog);
  if (listenAfterMs > 0) {
    poll(nullptr, 0, listenAfterMs);
  }
  int listenFd = StandinListen(sockPath);
  if (listenFd < 0) {
    StandinLog("cannot listen");
    return 5;
  }
  StandinLog("listening");
  StandinLog("listenedAt " + std::to_string(WaitUntil_NowMs()));
  int fd = WaitUntil_Fd(listenFd, POLLIN, 60000, nullptr) == 1
               ? accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)
               : -1;
  close(listenFd);
  unlink(sockPath.c_str());
  if (fd < 0) {
    StandinLog("nobody connected");
    return 6;
  }
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fd, TRUE), TRUE);
  char cnxPath[VMDB_MAX_PATH];
  VmdbResult r = VmdbCnx_Create(standin.db, VMDB_CNX_MODE_PUB, pipe, &standin.poll.poll, "",
                                cnxPath);
  pipe->release(pipe);
  if (r < 0) {
    StandinLog("connection failed " + std::to_string(r)); // the host went first
    return 0;
  }
  StandinLog("connected");
  int64 deadline = WaitUntil_NowMs() + 120000;
  while (!standin.quit && WaitUntil_RemainingMs(deadline) > 0) {
    StandinPollRun(&standin.poll, 100);
    if (standin.dropNow) {
      StandinLog("dropping the connection");
      VmdbCnx_Flush(standin.db, nullptr);
      VmdbCnx_Destroy(standin.db, nullptr);
      standin.quit = true;
    } else if (StandinPeerGone()) {
      StandinLog("closed");
      standin.quit = true;
    }
  }
  VmdbCnx_Destroy(standin.db, nullptr);
  RuxStandinSnapshot_Stop();
  Vmdb_FreeCtx(standin.ctx);
  Vmdb_FreeDb(standin.db);
  StandinLog("exit");
  return 0;
}
