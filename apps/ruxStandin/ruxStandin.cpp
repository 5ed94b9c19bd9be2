// qorvex-rux-standin: a per-VM process of our own for the tests of host
// services. It is started as the real one is:
//   qorvex-rux-standin [controls...] -@ "pipe=<socket>;vm=<id>" <configuration>
// removes a stale socket file, listens on the socket, accepts one connection
// and publishes its database over it, with the VM's "rux" subtree loaded from
// the configuration file and empty "mks", "msg", "led", "guest" and "status".
// It serves what the host posts in "rux" (kStandinWatches): power requests;
// configuration and raw configuration changes, written into the file through
// the binding with the generation raised; upgrade jobs, which move the file to
// the newest hardware version; incoming migrations, which leave the VM
// running. It exits 0 soon after the host unmounts it or closes the
// connection.
//
// Controls (before "-@", read by ruxStandinArgs.cpp):
//   --exit-before-listen     exit 3 before binding the socket
//   --never-listen           wait (up to a minute) without ever listening
//   --listen-in-child        leave the socket to a child process of its own
//   --drop-after-mount       close the connection once the host, having
//                            mounted, has had its first request served
//   --fail-power-on=ID:TEXT  answer a power-on with an error of that id and text
//   --delay=MS               wait that long before answering each request
//   --listen-after=MS        wait that long before listening
//   --upgrade-question=ID:TEXT  before an upgrade job runs, ask this question
//                            (ok or cancel, cancel the default) in
//                            "msg/event/#" and wait for its answer: 0 goes on
//                            (to the next such question, then the job), any
//                            other ends the job with "error"
// The "rux-vmdb" service and a VM without a host: ruxStandinVmdb.cpp.
// With QORVEX_RUX_STANDIN_LOG set, it appends its arguments, its session and
// standard streams and every request it serves to that file, one line each.
// When it names a folder, each stand-in logs to "<configuration's name>.log"
// in it, so that the stand-ins of several VMs keep logs of their own.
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

#include "apps/ruxStandin/ruxStandinArgs.h"
#include "apps/ruxStandin/ruxStandinAutomation.h"
#include "apps/ruxStandin/ruxStandinSnapshot.h"
#include "apps/ruxStandin/ruxStandinVmdb.h"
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
  std::vector<std::pair<std::string, std::string>> upgradeQuestions; // id, text
  size_t nextQuestion = 0;
  std::string questionJob;   // the upgrade job waiting for an answer
  std::string questionEvent; // the question it waits on
  bool mounted = false;      // the host has mounted something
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

// The configuration names the suspend state first, then the state is written.
void StandinWriteSuspendState() {
  std::string vmss = StandinVmssPath();
  StandinSetCheckpoint(vmss);
  FILE *f = fopen(vmss.c_str(), "w");
  if (f != nullptr) {
    fputs("suspended state of the stand-in\n", f);
    fclose(f);
  }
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
      StandinWriteSuspendState();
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

// Ends a request of one of the "rux" queues: "status" and, on failure, its id
// ("errorText" when the text says it all) and text. Written in the open
// transaction.
void StandinSetReqStatus(const std::string &req, VmdbResult code, const char *text) {
  VmdbCtx *ctx = self->ctx;
  if (code >= 0) {
    Vmdb_Set(ctx, (req + "status/").c_str(), "done");
    return;
  }
  Vmdb_Set(ctx, (req + "status/").c_str(), "error");
  if (code == VMDB_E_MESSAGE) {
    Vmdb_Set(ctx, (req + "status/error/id/").c_str(), "errorText");
  } else {
    Vmdb_SetInt(ctx, (req + "status/error/id/").c_str(), code);
  }
  Vmdb_Set(ctx, (req + "status/error/text/").c_str(),
           text != nullptr && text[0] != '\0' ? text : Vmdb_GetErrorText(code));
}

// The generation of the configuration value, raised by every change.
int32 StandinGeneration() {
  int32 generation = 0;
  if (Vmdb_GetInt(self->ctx, (self->vmNode + "rux/cfgState/val/generationNo/").c_str(),
                  &generation) < 0) {
    generation = 0;
  }
  return generation;
}

// After the file changed: the values read again from it, one generation on.
VmdbResult StandinReload(int32 generation, char **text) {
  VmdbResult r = VmdbVmCfg_ReadVM(self->ctx, self->vmNode.c_str(), self->cfgPath.c_str(), nullptr,
                                  nullptr, text);
  if (r >= 0) {
    r = Vmdb_SetInt(self->ctx, (self->vmNode + "rux/cfgState/val/generationNo/").c_str(),
                    generation + 1);
  }
  return r;
}

// Ends the open transaction: commits what was done with the result written
// (and the queue's "new" unset when one is named), or, on failure, drops what
// was done and commits the result alone.
void StandinFinish(const std::string &req, const std::string &newPath, VmdbResult code,
                   const char *text,
                   void (*writeResult)(const std::string &, VmdbResult, const char *)) {
  VmdbCtx *ctx = self->ctx;
  if (code < 0) {
    Vmdb_EndTransaction(ctx, FALSE);
    Vmdb_BeginTransaction(ctx);
  }
  writeResult(req, code, text);
  if (!newPath.empty()) {
    Vmdb_Unset(ctx, newPath.c_str());
  }
  VmdbResult r = Vmdb_EndTransaction(ctx, TRUE);
  if (r < 0) {
    StandinLog("commit failed " + std::to_string(r));
  }
}

// One configuration change ("rux/cfgState") or raw change ("rux/rawCfgState"):
// the file written through the binding, read back, the generation raised, the
// request ended and "new" unset in one commit. A typed change that names
// another generation than the current one is stale and changes nothing.
void StandinServeCfgState(const std::string &newPath, const std::string &req) {
  bool typed = newPath == self->vmNode + "rux/cfgState/new/";
  StandinLog(std::string(typed ? "cfgState" : "rawCfgState") + " " + req);
  StandinDelay();
  VmdbCtx *ctx = self->ctx;
  Vmdb_BeginTransaction(ctx);
  int32 generation = StandinGeneration();
  VmdbResult r = VMDB_S_OK;
  char *text = nullptr;
  if (typed) {
    int32 asked = -1;
    if (Vmdb_GetInt(ctx, (req + "val/generationNo/").c_str(), &asked) < 0) {
      asked = -1;
    }
    if (asked != -1 && asked != generation) {
      r = VMDB_E_STALE;
    }
  }
  if (r >= 0) {
    r = VmdbVmCfg_UpdateVMFromReq(ctx, self->vmNode.c_str(), self->cfgPath.c_str(), TRUE, nullptr,
                                  nullptr, newPath.c_str(), &text);
  }
  if (r >= 0) {
    free(text);
    text = nullptr;
    r = StandinReload(generation, &text);
  }
  StandinLog(std::string(typed ? "cfgState" : "rawCfgState") + " " +
             (r >= 0 ? "done" : "failed " + std::to_string(r)));
  StandinFinish(req, newPath, r, text, StandinSetReqStatus);
  free(text);
}

// The newest virtual hardware the stand-in runs: what an upgrade moves to.
const int32 kStandinNewestHw = 7;

// Writes the hardware version into the configuration file when it holds
// another one. FALSE when the file was not rewritten.
bool StandinSetHardware(int32 version) {
  Dictionary *dict = Dictionary_Create();
  bool ok = Dictionary_Load(dict, self->cfgPath.c_str(), DICT_LEVEL_SET) != FALSE;
  if (ok && Dictionary_GetIntFmt(dict, 0, "%s", "virtualHW.version") != version) {
    Dictionary_SetIntFmt(dict, version, "%s", "virtualHW.version");
    ok = Dictionary_Write(dict, self->cfgPath.c_str()) != FALSE;
  }
  Dictionary_Free(dict);
  return ok;
}

// An upgrade job's end in the open transaction: its status, "run" unset.
void StandinEndUpgradeJob(const std::string &job, VmdbResult code, const char *text) {
  StandinSetReqStatus(job, code, text);
  Vmdb_Unset(self->ctx, (job + "run/").c_str());
}

// The upgrade itself: the file moves to the newest hardware version and is
// read back; the job ends with "run" unset, in one commit. A VM at that
// version already stays as it is.
void StandinRunUpgrade(const std::string &job) {
  StandinDelay();
  VmdbCtx *ctx = self->ctx;
  Vmdb_BeginTransaction(ctx);
  int32 cfgVersion = 0;
  int32 hwVersion = 0;
  Vmdb_GetInt(ctx, (self->vmNode + "rux/cfgVersion/").c_str(), &cfgVersion);
  Vmdb_GetInt(ctx, (self->vmNode + "rux/hwVersion/").c_str(), &hwVersion);
  VmdbResult r = VMDB_S_OK;
  char *text = nullptr;
  if (hwVersion < kStandinNewestHw) {
    int32 generation = StandinGeneration();
    std::string val = self->vmNode + "rux/cfgState/val/";
    r = VmdbVmCfg_UpdateVMCfg(ctx, self->cfgPath.c_str(), TRUE, nullptr, nullptr, val.c_str(),
                              nullptr, (uint32)(cfgVersion > 0 ? cfgVersion : 0),
                              (uint32)kStandinNewestHw, &text);
    // The write-back leaves a file alone when only its versions differ.
    if (r >= 0 && !StandinSetHardware(kStandinNewestHw)) {
      r = VMDB_E_MESSAGE;
    }
    if (r >= 0) {
      free(text);
      text = nullptr;
      r = StandinReload(generation, &text);
    }
  }
  StandinLog("upgradeJob from hardware " + std::to_string(hwVersion));
  StandinLog("upgradeJob " + std::string(r >= 0 ? "done" : "failed " + std::to_string(r)));
  StandinFinish(job, "", r, text, StandinEndUpgradeJob);
  free(text);
}

// The next question of --upgrade-question as a new event below "msg", in one
// commit; the job waits for its answer.
void StandinAskUpgradeQuestion(const std::string &job) {
  const auto &q = self->upgradeQuestions[self->nextQuestion++];
  VmdbCtx *ctx = self->ctx;
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  Vmdb_BeginTransaction(ctx);
  if (Vmdb_NewArrayIndex(ctx, (self->vmNode + "msg/event/#").c_str(), rel) < 0 ||
      Vmdb_GetAbsPath(ctx, rel, abs) < 0) {
    StandinLog("question failed");
    StandinFinish(job, "", VMDB_E_MESSAGE, "The question could not be asked.",
                  StandinEndUpgradeJob);
    return;
  }
  std::string e = abs;
  Vmdb_Set(ctx, (e + "text/").c_str(), q.second.c_str());
  Vmdb_Set(ctx, (e + "id/").c_str(), q.first.c_str());
  Vmdb_SetInt(ctx, (e + "defaultChoice/").c_str(), 1); // cancel, unless answered
  Vmdb_SetInt(ctx, (e + "cancelChoice/").c_str(), -1);
  Vmdb_Set(ctx, (e + "choiceType/").c_str(), "okCancel");
  Vmdb_SetBool(ctx, (e + "prompt/").c_str(), TRUE);
  Vmdb_Set(ctx, (e + "type/").c_str(), "question");
  VmdbResult r = Vmdb_EndTransaction(ctx, TRUE);
  StandinLog("question " + q.first + (r < 0 ? " failed " + std::to_string(r) : ""));
  self->questionJob = job;
  self->questionEvent = e;
}

// An upgrade job whose "run" the host set: its questions first, then the
// upgrade.
void StandinServeUpgradeJob(const std::string &runPath, const std::string &job) {
  Bool run = FALSE;
  if (Vmdb_GetBool(self->ctx, runPath.c_str(), &run) != VMDB_S_OK || !run) {
    return;
  }
  StandinLog("upgradeJob " + job);
  self->nextQuestion = 0;
  if (!self->upgradeQuestions.empty()) {
    StandinAskUpgradeQuestion(job);
    return;
  }
  StandinRunUpgrade(job);
}

// The answer to the question an upgrade job waits on: 0 goes on, any other
// choice ends the job with "error".
void StandinServeAnswer(const std::string &, const std::string &input) {
  std::string event = input.substr(0, input.size() - strlen("input/"));
  if (self->questionJob.empty() || event != self->questionEvent) {
    return;
  }
  int32 choice = -1;
  Vmdb_GetInt(self->ctx, (input + "choice/").c_str(), &choice);
  StandinLog("answer " + std::to_string(choice));
  std::string job = self->questionJob;
  self->questionJob.clear();
  self->questionEvent.clear();
  if (choice != 0) {
    Vmdb_BeginTransaction(self->ctx);
    StandinFinish(job, "", VMDB_E_MESSAGE, "The upgrade was declined.", StandinEndUpgradeJob);
  } else if (self->nextQuestion < self->upgradeQuestions.size()) {
    StandinAskUpgradeQuestion(job);
  } else {
    StandinRunUpgrade(job);
  }
}

// A migration command the host handed over: an incoming VM ("from") arrives
// running, recorded as the last migration; the command ends done in the same
// commit. The stand-in sends no VM away, so other operations end -3.
void StandinServeMigrate(const std::string &opPath, const std::string &cmd) {
  std::string op = StandinGet(opPath);
  StandinLog("migrate " + op);
  StandinDelay();
  VmdbCtx *ctx = self->ctx;
  Vmdb_BeginTransaction(ctx);
  if (op == "from") {
    std::string uuid = StandinGet(opPath + "from/in/uuid/");
    std::string last = self->vmNode + "rux/migrateState/lastStatus/";
    Vmdb_Set(ctx, (last + "type/").c_str(), "from");
    Vmdb_Set(ctx, (last + "uuid/").c_str(), uuid.c_str());
    Vmdb_Set(ctx, (last + "status/").c_str(), "done");
    Vmdb_Set(ctx, (self->vmNode + "rux/execState/val/").c_str(), "poweredOn");
    Vmdb_Set(ctx, (cmd + "status/").c_str(), "done");
  } else {
    Vmdb_Set(ctx, (cmd + "status/").c_str(), "error");
    Vmdb_SetInt(ctx, (cmd + "status/error/errCode/").c_str(), VMDB_E_NOT_IMPLEMENTED);
    Vmdb_Set(ctx, (cmd + "status/error/errMsg/").c_str(),
             Vmdb_GetErrorText(VMDB_E_NOT_IMPLEMENTED));
  }
  VmdbResult r = Vmdb_EndTransaction(ctx, TRUE);
  if (r < 0) {
    StandinLog("commit failed " + std::to_string(r));
  }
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

// What the stand-in serves: each row watches one path below the VM node
// (change lists) and is called for every change that sets it, with the changed
// path and the element the row names from it. To serve something more, add a
// row.
enum StandinTarget {
  STANDIN_TARGET_REQUEST, // the request a queue's "new" link names
  STANDIN_TARGET_PARENT,  // the element above the changed value
};

struct StandinWatch {
  const char *path; // below the VM node
  StandinTarget target;
  void (*serve)(const std::string &changed, const std::string &target);
};

const StandinWatch kStandinWatches[] = {
    {"rux/execState/new/", STANDIN_TARGET_REQUEST,
     [](const std::string &, const std::string &req) { StandinServeExecState(req); }},
    {"rux/cfgState/new/", STANDIN_TARGET_REQUEST, StandinServeCfgState},
    {"rux/rawCfgState/new/", STANDIN_TARGET_REQUEST, StandinServeCfgState},
    {"rux/upgradeJob/#/run/", STANDIN_TARGET_PARENT, StandinServeUpgradeJob},
    {"msg/event/#/input/choice/", STANDIN_TARGET_PARENT, StandinServeAnswer},
    {"rux/migrateState/cmd/##/op/", STANDIN_TARGET_PARENT, StandinServeMigrate},
};

// The registration id of the connection watch; the rows are their own ids.
char kStandinCnxWatch;

std::string StandinDir(const char *path) {
  std::string p = path;
  if (p.empty() || p.back() != '/') {
    p += '/';
  }
  return p;
}

void StandinDispatch(const StandinWatch *w, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != nullptr; c = c->next) {
    if (c->action != VMDB_ACTION_SET || c->path == nullptr || c->value == nullptr ||
        c->value[0] == '\0') {
      continue;
    }
    char abs[VMDB_MAX_PATH];
    const char *rel = w->target == STANDIN_TARGET_REQUEST ? c->value : "..";
    if (VmdbPath_Join(c->path, rel, abs) < 0) {
      continue;
    }
    w->serve(StandinDir(c->path), StandinDir(abs));
  }
}

void StandinOnChange(void *, void *id, VmdbChange *changes) {
  for (const StandinWatch &w : kStandinWatches) {
    if (id == (void *)&w) {
      StandinDispatch(&w, changes);
      return;
    }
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
  for (const StandinWatch &w : kStandinWatches) {
    Vmdb_RegisterCallback(self->ctx, (self->vmNode + w.path).c_str(), VMDB_CB_CHANGE_LIST,
                          (void *)&w);
  }
  Vmdb_RegisterCallback(self->ctx, "/db/connection/", VMDB_CB_SUBTREE, &kStandinCnxWatch);
  return true;
}

// A VM that runs without a host on its pipe: its loop until the last peer
// of its "rux-vmdb" service goes, a power off, or two minutes.
int StandinRunWithoutHost() {
  StandinLog("without a host");
  int64 deadline = WaitUntil_NowMs() + 120000;
  while (!self->quit && WaitUntil_RemainingMs(deadline) > 0) {
    StandinPollRun(&self->poll, 100);
  }
  VmdbCnx_Destroy(self->db, nullptr);
  RuxStandinVmdb_Stop();
  RuxStandinSnapshot_Stop();
  Vmdb_FreeCtx(self->ctx);
  Vmdb_FreeDb(self->db);
  StandinLog("exit");
  return 0;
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
  struct stat logDir;
  if (!standin.logPath.empty() && argc > 1 && stat(standin.logPath.c_str(), &logDir) == 0 &&
      S_ISDIR(logDir.st_mode)) {
    std::string cfg = argv[argc - 1];
    size_t slash = cfg.rfind('/');
    standin.logPath += "/" + (slash != std::string::npos ? cfg.substr(slash + 1) : cfg) + ".log";
  }
  for (int i = 0; i < argc; i++) {
    StandinLog("arg " + std::to_string(i) + " " + argv[i]);
  }
  StandinLog("pid " + std::to_string(getpid()));
  StandinLog("session " + std::string(getsid(0) == getpid() ? "own" : "inherited"));
  for (const char *fd : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
    StandinLog(std::string("stream ") + StandinLink(fd));
  }

  RuxStandinArgs args;
  std::string err;
  if (!RuxStandinArgs_Parse(argc, argv, &args, &err)) {
    fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
    StandinLog("refused: " + err);
    return 2;
  }
  standin.cfgPath = args.cfgPath;
  standin.dropAfterMount = args.dropAfterMount;
  standin.failPowerOn = args.failPowerOn;
  standin.failId = args.failId;
  standin.failText = args.failText;
  standin.delayMs = args.delayMs;
  for (const std::string &other : args.others) {
    static const char question[] = "--upgrade-question=";
    size_t colon = other.find(':');
    if (other.compare(0, sizeof question - 1, question) == 0 && colon != std::string::npos) {
      standin.upgradeQuestions.push_back(
          {other.substr(sizeof question - 1, colon - (sizeof question - 1)),
           other.substr(colon + 1)});
    }
  }
  const std::string &sockPath = args.sockPath;
  const std::string &id = args.vmId;
  if (args.exitBeforeListen) {
    StandinLog("exit before listening");
    return 3;
  }
  if (args.neverListen) {
    poll(nullptr, 0, 60000);
    return 0;
  }
  if (args.listenInChild) {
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
  int automation = RuxStandinAutomation_Start(argc, argv,
                                              {&standin.poll.poll, standin.ctx, standin.vmNode,
                                               standin.cfgPath, standin.logPath, &standin.quit,
                                               StandinWriteSuspendState});
  if (automation >= 0) {
    return automation;
  }
  RuxStandinSnapshot_Start(standin.db, &standin.poll.poll, standin.vmNode, standin.cfgPath,
                           StandinLog);
  if (!RuxStandinVmdb_Start(argc, argv, standin.db, &standin.poll.poll, standin.vmNode,
                            standin.cfgPath, StandinLog)) {
    return 5;
  }
  if (RuxStandinVmdb_WithoutHost()) {
    return StandinRunWithoutHost();
  }
  if (args.listenAfterMs > 0) {
    poll(nullptr, 0, args.listenAfterMs);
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
  RuxStandinVmdb_Stop();
  RuxStandinSnapshot_Stop();
  Vmdb_FreeCtx(standin.ctx);
  Vmdb_FreeDb(standin.db);
  StandinLog("exit");
  return 0;
}
