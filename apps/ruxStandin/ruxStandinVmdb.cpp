// The stand-in's "rux-vmdb" service. With --vmdb-service it listens on the
// socket "rux-vmdb" in the private folder its automation side linked the
// run-directory entry to (so it needs --automation or --automation-dir), and
// publishes its database over every connection accepted there, as it does to
// the host on its pipe: a peer mounts what it wants of the VM's node ("rux",
// "mks", "guest", "msg", "led", "status"). The stand-in's "status" then reads
// "busy", with "status/busy/op" "standin" and "status/busy/text" the text of
// --vmdb-status (by default "Served by the VM process."), so that a peer can
// tell the mounted tree from its own. Once it listens it prints "vmdb
// listening" on its standard output and logs "vmdb listening <socket>"; each
// connection logs "vmdb connection <path>" (or "vmdb connection failed").
//
// With --without-host it never listens on its pipe: the VM runs on its own
// ("rux/execState/val" reads "poweredOn"), served only through its automation
// socket and "rux-vmdb", and ends once the last peer that mounted something
// unmounts it or goes (or after two minutes, or at a power off).
#include "apps/ruxStandin/ruxStandinVmdb.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/ruxStandin/ruxStandinAutomation.h"
#include "lib/connect/cnxUnix.h"
#include "lib/ssl/ssl.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbPoll.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

#define RUX_VMDB_SOCKET "rux-vmdb"

struct StandinVmdb {
  VmdbDb *db = nullptr;
  VmdbPoll *poll = nullptr;
  void (*log)(const std::string &line) = nullptr;
  int listenFd = -1;
  bool withoutHost = false;
};

StandinVmdb vmdbService;

// The socket the exit and signal clean-up removes; a fixed buffer, so that a
// signal handler may use it.
char vmdbCleanSocket[PATH_MAX];
struct sigaction vmdbOldTerm, vmdbOldInt;

void StandinVmdbCleanUp() {
  if (vmdbCleanSocket[0] != '\0') {
    unlink(vmdbCleanSocket);
    vmdbCleanSocket[0] = '\0';
  }
}

// The socket goes first, then whatever ran before (the automation side
// removes its folder and ends the stand-in).
void StandinVmdbOnSignal(int sig) {
  StandinVmdbCleanUp();
  struct sigaction *old = sig == SIGTERM ? &vmdbOldTerm : &vmdbOldInt;
  if (old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN) {
    old->sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void StandinVmdbOnAccept(UPtr) {
  int fd = accept4(vmdbService.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(SSLSock_New(fd, TRUE), TRUE);
  if (pipe == nullptr) {
    close(fd);
    vmdbService.log("vmdb connection failed");
    return;
  }
  char cnxPath[VMDB_MAX_PATH];
  VmdbResult r = VmdbCnx_Create(vmdbService.db, VMDB_CNX_MODE_PUB, pipe, vmdbService.poll, "",
                                cnxPath);
  pipe->release(pipe);
  vmdbService.log(r < 0 ? "vmdb connection failed " + std::to_string(r)
                        : std::string("vmdb connection ") + cnxPath);
}

// The folder the run-directory entry links to: the automation side made it.
bool StandinVmdbFolder(const std::string &runDir, const std::string &cfgPath, std::string *folder) {
  std::string entryPath;
  if (!RuxStandinAutomation_EntryPath(runDir, cfgPath, &entryPath)) {
    return false;
  }
  char buf[PATH_MAX];
  ssize_t n = readlink(entryPath.c_str(), buf, sizeof buf - 1);
  if (n <= 0) {
    return false;
  }
  *folder = std::string(buf, (size_t)n);
  return true;
}

bool StandinVmdbListen(const std::string &folder) {
  std::string sockPath = folder + "/" RUX_VMDB_SOCKET;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (sockPath.size() >= sizeof addr.sun_path) {
    return false;
  }
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    close(fd);
    return false;
  }
  snprintf(vmdbCleanSocket, sizeof vmdbCleanSocket, "%s", sockPath.c_str());
  if (listen(fd, 8) != 0) {
    close(fd);
    StandinVmdbCleanUp();
    return false;
  }
  vmdbService.listenFd = fd;
  vmdbService.poll->addCallback(vmdbService.poll, VMDB_POLL_READ, StandinVmdbOnAccept, 0, fd);
  vmdbService.log("vmdb listening " + sockPath);
  return true;
}

// What a peer sees of the running VM once it mounted it.
void StandinVmdbPublish(VmdbDb *db, const std::string &vmNode, const std::string &statusText) {
  VmdbCtx *ctx = nullptr;
  if (Vmdb_AllocCtx(db, &ctx) != 0) {
    return;
  }
  Vmdb_BeginTransaction(ctx);
  if (vmdbService.withoutHost) {
    Vmdb_Set(ctx, (vmNode + "rux/execState/val/").c_str(), "poweredOn");
  }
  Vmdb_Set(ctx, (vmNode + "status/").c_str(), "busy");
  Vmdb_Set(ctx, (vmNode + "status/busy/op/").c_str(), "standin");
  Vmdb_Set(ctx, (vmNode + "status/busy/text/").c_str(), statusText.c_str());
  VmdbResult r = Vmdb_EndTransaction(ctx, TRUE);
  if (r < 0) {
    vmdbService.log("vmdb status failed " + std::to_string(r));
  }
  Vmdb_FreeCtx(ctx);
}

} // namespace

bool RuxStandinVmdb_Start(int argc, char **argv, VmdbDb *db, VmdbPoll *poll,
                          const std::string &vmNode, const std::string &cfgPath,
                          void (*log)(const std::string &line)) {
  bool serve = false;
  bool automation = false;
  std::string runDir;
  std::string statusText = "Served by the VM process.";
  for (int i = 1; i < argc && strcmp(argv[i], "-@") != 0; i++) {
    std::string arg = argv[i];
    std::string v = arg.find('=') != std::string::npos ? arg.substr(arg.find('=') + 1) : "";
    if (arg == "--vmdb-service") {
      serve = true;
    } else if (arg == "--without-host") {
      vmdbService.withoutHost = true;
    } else if (arg.compare(0, 14, "--vmdb-status=") == 0) {
      statusText = v;
    } else if (arg == "--automation") {
      automation = true;
    } else if (arg.compare(0, 17, "--automation-dir=") == 0) {
      automation = true;
      runDir = v;
    }
  }
  vmdbService.db = db;
  vmdbService.poll = poll;
  vmdbService.log = log;
  if (serve || vmdbService.withoutHost) {
    StandinVmdbPublish(db, vmNode, statusText);
  }
  if (!serve) {
    return true;
  }
  std::string folder;
  if (!automation || !StandinVmdbFolder(runDir, cfgPath, &folder)) {
    log("vmdb has no folder");
    return false;
  }
  atexit(StandinVmdbCleanUp);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = StandinVmdbOnSignal;
  sigaction(SIGTERM, &sa, &vmdbOldTerm);
  sigaction(SIGINT, &sa, &vmdbOldInt);
  if (!StandinVmdbListen(folder)) {
    log("vmdb cannot listen");
    return false;
  }
  printf("vmdb listening\n");
  fflush(stdout);
  return true;
}

bool RuxStandinVmdb_WithoutHost(void) {
  return vmdbService.withoutHost;
}

void RuxStandinVmdb_Stop(void) {
  if (vmdbService.listenFd >= 0) {
    vmdbService.poll->removeCallback(vmdbService.poll, VMDB_POLL_READ, StandinVmdbOnAccept, 0);
    close(vmdbService.listenFd);
    vmdbService.listenFd = -1;
  }
  StandinVmdbCleanUp();
}
