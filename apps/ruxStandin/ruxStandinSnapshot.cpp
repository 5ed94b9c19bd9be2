// The stand-in's snapshot table. Host services forward the snapshot commands
// of a running VM into "rux/snapshot/cmd/##"; the stand-in answers them as a
// VM process would, on a context of its own:
//   take, fork       the snapshot is taken through the snapshot library and its
//                    uid written to "op/<op>/out/snapshotUID"; with
//                    "saveDeviceState" it is recorded as one of a running VM
//   stun, unstun     "rux/snapshot/stunned" set or cleared
//   consolidate      progress 0 to 100 in steps of 25 on a 20 ms timer; the
//                    command's "cancel" stops it with -48
// and it serves "rux/chkptState" requests of a legacy VM (logged, then done).
//
// Controls, in QORVEX_RUX_STANDIN_SNAPSHOT (words separated by commas):
//   exitOnTake        exit at once when a take or fork arrives, unanswered
//   holdConsolidate   stay at 50 percent until the command is cancelled
//   statusBusy        show the VM's "status" as "busy"
//   undoPoints=N/M    list the undo points N, M, ... in "rux/chkptState/val"
#include "apps/ruxStandin/ruxStandinSnapshot.h"
#include "apps/ruxStandin/ruxStandinRequest.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/snapshot/snapshot.h"
#include "lib/vmdb/vmdbPoll.h"

namespace {

// Answers snapshot commands and checkpoint requests that appear under the VM's database node.
// Start fills one shared state object, applies the control words and registers two change
// callbacks; from then on the poll loop calls SnapOnChange, which picks a handler that writes its
// result in a transaction. Only a consolidation outlives its callback, with a timer stepping it
// until it is done or cancelled. The helpers use the shared state unchecked, so they may run only
// between Start and Stop. The message 38 entry point does not touch that state.
struct StandinSnapshot {
  VmdbCtx *ctx = nullptr;
  VmdbPoll *poll = nullptr;
  std::string vmNode;
  std::string cfgPath;
  void (*log)(const std::string &) = nullptr;
  bool exitOnTake = false;
  bool holdConsolidate = false;
  // The consolidation under way: its command element, its percentage.
  std::string consolidating;
  // The last percentage worked out, reset to 0 for each new consolidation.
  int percent = 0;
  // -1 while no timer runs; SnapStopTimer relies on this to be callable at any time.
  int timerFd = -1;
  // Remembers whether DiskLib_Init succeeded, so that Stop calls DiskLib_Exit only to match it.
  bool diskLib = false;
};

// Null before Start and again after Stop.
StandinSnapshot *snap = nullptr;

void SnapLog(const std::string &line) {
  if (snap->log != nullptr) {
    snap->log(line);
  }
}

// Returns "" for a missing value, a failed read and an empty value alike, so callers cannot tell
// these apart. The string the database allocates is freed here after copying.
std::string SnapGet(const std::string &path) {
  char *v = nullptr;
  std::string out;
  if (Vmdb_AllocGet(snap->ctx, nullptr, path.c_str(), &v) >= 0 && v != nullptr) {
    out = v;
  }
  free(v);
  return out;
}

// Ends the transaction the caller began. A failed commit is only logged, with what naming the
// command; the caller is not told.
void SnapCommit(const char *what) {
  VmdbResult r = Vmdb_EndTransaction(snap->ctx, TRUE);
  if (r < 0) {
    SnapLog(std::string("snapshot commit failed ") + what + " " + std::to_string(r));
  }
}

// elem must end in a slash, because the helpers append key names to it directly.
void SnapDone(const std::string &elem) {
  Vmdb_Set(snap->ctx, (elem + "status/").c_str(), "done");
}

// Callers run this inside a transaction, so that the "error" status is committed together with its
// code and text.
void SnapError(const std::string &elem, VmdbResult code, const char *text) {
  Vmdb_Set(snap->ctx, (elem + "status/").c_str(), "error");
  Vmdb_SetInt(snap->ctx, (elem + "status/error/errCode/").c_str(), code);
  Vmdb_Set(snap->ctx, (elem + "status/error/errMsg/").c_str(), text);
}

// Records the snapshot as one taken of a running VM.
void SnapMarkRunning(const std::string &cfgPath, int uid) {
  std::string vmsd = cfgPath;
  size_t dot = vmsd.rfind('.');
  size_t slash = vmsd.rfind('/');
  // Only a dot in the last path component is a suffix: "/vms/a/vm.vmx" becomes "/vms/a/vm.vmsd",
  // while "/vms/a.b/vm" keeps its folder name and becomes "/vms/a.b/vm.vmsd".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    vmsd.resize(dot);
  }
  vmsd += ".vmsd";
  Dictionary *dict = Dictionary_Create();
  if (Dictionary_Load(dict, vmsd.c_str(), DICT_LEVEL_SET)) {
    int n = Dictionary_GetIntFmt(dict, 0, "snapshot.numSnapshots");
    for (int i = 0; i < n; i++) {
      // Matched by uid, since the library returned the snapshot's uid and not its index in the
      // file.
      if (Dictionary_GetIntFmt(dict, -1, "snapshot%d.uid", i) == uid) {
        Dictionary_SetIntFmt(dict, SNAPSHOT_TYPE_POWEREDON, "snapshot%d.type", i);
      }
    }
    Dictionary_Write(dict, vmsd.c_str());
  }
  Dictionary_Free(dict);
}

void SnapTake(const std::string &elem, const std::string &op) {
  if (snap->exitOnTake) {
    SnapLog("snapshot " + op + ": exiting");
    // _exit skips the atexit handlers, and the command is left without any status.
    _exit(0);
  }
  std::string in = elem + "op/" + op + "/in/";
  // A fork's request is not read for a name or description; it gets the fixed name "fork" and an
  // empty description.
  std::string name = op == "take" ? SnapGet(in + "displayName/") : "fork";
  std::string description = op == "take" ? SnapGet(in + "description/") : "";
  // Only an explicit "0" turns this off; a take that leaves the value out still counts as one of a
  // running VM.
  bool running = op == "fork" || SnapGet(in + "saveDeviceState/") != "0";
  int uid = 0;
  SnapshotError err = Snapshot_Take(snap->cfgPath.c_str(), name.c_str(), description.c_str(), &uid);
  // The type is changed only after a successful take, as the uid identifies an entry only then.
  if (Snapshot_IsSuccess(err) && running) {
    SnapMarkRunning(snap->cfgPath, uid);
  }
  SnapLog("snapshot " + op + " " + std::to_string(uid));
  // The take is finished before the transaction opens. The uid and "done" are committed together,
  // so a reader that sees "done" also finds the uid.
  Vmdb_BeginTransaction(snap->ctx);
  if (Snapshot_IsSuccess(err)) {
    Vmdb_SetInt(snap->ctx, (elem + "op/" + op + "/out/snapshotUID/").c_str(), uid);
    SnapDone(elem);
  } else {
    SnapError(elem, VMDB_E_MESSAGE, Snapshot_Err2String(err));
  }
  SnapCommit(op.c_str());
}

void SnapStun(const std::string &elem, bool stun) {
  SnapLog(stun ? "snapshot stun" : "snapshot unstun");
  Vmdb_BeginTransaction(snap->ctx);
  Vmdb_SetBool(snap->ctx, (snap->vmNode + "rux/snapshot/stunned/").c_str(), stun);
  SnapDone(elem);
  SnapCommit("stun");
}

// Declared ahead because SnapStopTimer needs the function to remove its callback, while the
// function itself calls SnapStopTimer.
void SnapTick(UPtr);

void SnapStopTimer() {
  if (snap->timerFd >= 0) {
    // The callback goes before the descriptor is closed, so that the loop is not left watching a
    // closed or reused number.
    snap->poll->removeCallback(snap->poll, VMDB_POLL_READ, SnapTick, 0);
    close(snap->timerFd);
    snap->timerFd = -1;
  }
}

// One step of the consolidation under way.
void SnapTick(UPtr) {
  uint64 expirations = 0;
  // Reading resets the expiration count; without it the descriptor would stay readable. Several
  // missed periods still make one step, and a read with nothing pending fails without blocking.
  if (read(snap->timerFd, &expirations, sizeof expirations) < 0) {
    return;
  }
  const std::string elem = snap->consolidating;
  if (elem.empty()) {
    SnapStopTimer();
    return;
  }
  Vmdb_BeginTransaction(snap->ctx);
  // Checked before the percentage, so a cancel still wins when 100 has been shown but "done" has
  // not.
  if (SnapGet(elem + "cancel/") == "1") {
    SnapLog("snapshot consolidate cancelled");
    SnapError(elem, VMDB_E_CANCELLED, Vmdb_GetErrorText(VMDB_E_CANCELLED));
    snap->consolidating.clear();
  } else if (snap->percent >= 100) {
    SnapLog("snapshot consolidate done");
    SnapDone(elem);
    snap->consolidating.clear();
  } else {
    // With the hold, ticks give 25 and 50 and then repeat 50, while the timer keeps running so
    // that a cancel is noticed.
    if (!snap->holdConsolidate || snap->percent < 50) {
      snap->percent += 25;
    }
    Vmdb_Set(snap->ctx, (elem + "status/").c_str(), "inProgress");
    Vmdb_SetInt(snap->ctx, (elem + "status/inProgress/percentDone/").c_str(), snap->percent);
  }
  SnapCommit("consolidate");
  // Stopped only after the final status is committed.
  if (snap->consolidating.empty()) {
    SnapStopTimer();
  }
}

void SnapConsolidate(const std::string &elem) {
  // There is one path, one percentage and one timer, so a second command is refused and the
  // running one goes on undisturbed.
  if (!snap->consolidating.empty()) {
    Vmdb_BeginTransaction(snap->ctx);
    SnapError(elem, VMDB_E_BAD_STATE, "A consolidation is under way");
    SnapCommit("consolidate");
    return;
  }
  SnapLog("snapshot consolidate");
  snap->consolidating = elem;
  snap->percent = 0;
  snap->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  struct itimerspec period = {};
  period.it_interval.tv_nsec = 20 * 1000 * 1000;
  // The first expiry must be nonzero, as a zero it_value would leave the timer disarmed whatever
  // the interval.
  period.it_value.tv_nsec = 20 * 1000 * 1000;
  timerfd_settime(snap->timerFd, 0, &period, nullptr);
  snap->poll->addCallback(snap->poll, VMDB_POLL_READ, SnapTick, 0, snap->timerFd);
  // Shows 0 percent at once instead of leaving the command without a status until the first tick.
  Vmdb_BeginTransaction(snap->ctx);
  Vmdb_Set(snap->ctx, (elem + "status/").c_str(), "inProgress");
  Vmdb_SetInt(snap->ctx, (elem + "status/inProgress/percentDone/").c_str(), 0);
  SnapCommit("consolidate");
}

// The "ix:present" words of a request's items, in their order.
std::string SnapChkptItems(const std::string &req) {
  std::string out;
  char elem[VMDB_MAX_PATH];
  std::string items = req + "val/item/";
  VmdbResult r = Vmdb_GetFirstChild(snap->ctx, items.c_str(), elem);
  // Stops at the end of the items or at an error, returning what was gathered. Each word has a
  // leading space, so index 3 with present 1 adds " 3:1".
  while (r == VMDB_S_OK) {
    char abs[VMDB_MAX_PATH];
    if (Vmdb_GetAbsPath(snap->ctx, elem, abs) >= 0) {
      std::string e = abs;
      // An element whose path ends in "/#/" is not listed; the size test keeps the subtraction
      // from wrapping on a short path.
      if (e.size() < 3 || e.compare(e.size() - 3, 3, "/#/") != 0) {
        out += " " + SnapGet(e + "ix/") + ":" + SnapGet(e + "present/");
      }
    }
    // The next call writes into elem, so the current path is passed from a copy.
    std::string cur = elem;
    r = Vmdb_GetNextSibling(snap->ctx, cur.c_str(), elem);
  }
  return out;
}

// A checkpoint request of a legacy VM: logged ("chkptState revert N items
// ix:present ...") and answered.
void SnapChkptState(const std::string &req) {
  std::string revert = SnapGet(req + "param/revertToChkptIx/");
  SnapLog("chkptState revert " + revert + " items" + SnapChkptItems(req));
  Vmdb_BeginTransaction(snap->ctx);
  Vmdb_Set(snap->ctx, (req + "status/").c_str(), "done");
  // Cleared in the same transaction as the answer. An unset is not a SET action, so SnapOnChange
  // would not take it for a request.
  Vmdb_Unset(snap->ctx, (snap->vmNode + "rux/chkptState/new/").c_str());
  SnapCommit("chkptState");
}

// Passed as callback data, so that one function can tell the two registrations apart.
enum { SNAP_CB_CMD = 1, SNAP_CB_CHKPT = 2 };

void SnapOnChange(void *, void *id, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != nullptr; c = c->next) {
    // Removals and empty values are not commands, so clearing a key starts nothing.
    if (c->action != VMDB_ACTION_SET || c->value == nullptr || c->value[0] == '\0') {
      continue;
    }
    char abs[VMDB_MAX_PATH];
    if (id == (void *)SNAP_CB_CHKPT) {
      // The value is itself a path to the request, resolved against the changed key; the trailing
      // slash is added when missing because key names are appended to it.
      if (VmdbPath_Join(c->path, c->value, abs) >= 0) {
        std::string req = abs;
        SnapChkptState(req.back() == '/' ? req : req + "/");
      }
      continue;
    }
    // The changed key is the command's "op", so its parent is the element that holds the inputs,
    // "cancel" and the status.
    if (VmdbPath_Join(c->path, "../", abs) < 0) {
      continue;
    }
    std::string elem = abs;
    std::string op = c->value;
    if (op == "take" || op == "fork") {
      SnapTake(elem, op);
    } else if (op == "stun" || op == "unstun") {
      SnapStun(elem, op == "stun");
    } else if (op == "consolidate") {
      SnapConsolidate(elem);
    }
  }
}

} // namespace

bool RuxStandinSnapshot_Start(VmdbDb *db, VmdbPoll *poll, const std::string &vmNode,
                              const std::string &cfgPath, void (*log)(const std::string &line)) {
  snap = new StandinSnapshot;
  snap->poll = poll;
  snap->vmNode = vmNode;
  snap->cfgPath = cfgPath;
  snap->log = log;
  const char *controls = getenv("QORVEX_RUX_STANDIN_SNAPSHOT");
  // Commas at both ends let every word be matched whole, first and last included: "statusBusy"
  // becomes ",statusBusy,".
  std::string words = controls != nullptr ? std::string(",") + controls + "," : "";
  snap->exitOnTake = words.find(",exitOnTake,") != std::string::npos;
  snap->holdConsolidate = words.find(",holdConsolidate,") != std::string::npos;
  snap->diskLib = DiskLib_Init() != FALSE;
  if (Vmdb_AllocCtx(db, &snap->ctx) != 0) {
    return false;
  }
  size_t points = words.find(",undoPoints=");
  if (points != std::string::npos) {
    // 12 is the length of ",undoPoints=". For ",undoPoints=3/7," the next comma is at 15, so three
    // characters, "3/7", are taken.
    std::string list = words.substr(points + 12, words.find(',', points + 1) - points - 12);
    for (size_t at = 0; at < list.size();) {
      // atoi stops at the slash, and the search below moves on to the number after it.
      int n = atoi(list.c_str() + at);
      char item[96];
      // The element's name is the number in eight hex digits, so 10 is stored under "#0000000a"
      // with "ix" 10.
      snprintf(item, sizeof item, "rux/chkptState/val/item/#%.8x/ix/", (unsigned)n);
      Vmdb_SetInt(snap->ctx, (vmNode + item).c_str(), n);
      size_t slash = list.find('/', at);
      at = slash == std::string::npos ? list.size() : slash + 1;
    }
  }
  if (words.find(",statusBusy,") != std::string::npos) {
    Vmdb_Set(snap->ctx, (vmNode + "status/").c_str(), "busy");
  }
  Vmdb_SetCtxParam(snap->ctx, VMDB_P_CALLBACK_FN, (UPtr)&SnapOnChange);
  // Keeps this context's own writes, such as statuses and the cleared request, from coming back to
  // SnapOnChange.
  Vmdb_SetCtxParam(snap->ctx, VMDB_P_NO_SELF_NOTIFY, TRUE);
  Vmdb_PollRegister(snap->ctx, poll);
  Vmdb_RegisterCallback(snap->ctx, (vmNode + "rux/snapshot/cmd/##/op/").c_str(),
                        VMDB_CB_CHANGE_LIST, (void *)SNAP_CB_CMD);
  Vmdb_RegisterCallback(snap->ctx, (vmNode + "rux/chkptState/new/").c_str(), VMDB_CB_CHANGE_LIST,
                        (void *)SNAP_CB_CHKPT);
  return true;
}

// Can run without Start, as it takes the path and log as arguments and opens the disk library for
// the length of the call.
uint32 RuxStandinSnapshot_TakeRequest(const std::string &cfgPath, const uint8 *body, uint32 len,
                                      void (*log)(const std::string &line)) {
  RuxStandinTakeRequest req;
  // A malformed body is refused before the disk or snapshot library is called.
  if (!RuxStandinRequest_ParseTake(body, len, &req)) {
    log("snapshot message 38: a short body");
    return 10001;
  }
  bool diskLib = DiskLib_Init() != FALSE;
  int uid = 0;
  // An absent name or description goes in as null. An empty one does too, since the parser leaves
  // its flag false.
  SnapshotError err = Snapshot_Take(cfgPath.c_str(), req.hasName ? req.name.c_str() : nullptr,
                                    req.hasDescription ? req.description.c_str() : nullptr, &uid);
  if (Snapshot_IsSuccess(err)) {
    SnapMarkRunning(cfgPath, uid);
  }
  if (diskLib) {
    DiskLib_Exit();
  }
  log("snapshot message 38 " + (Snapshot_IsSuccess(err) ? std::to_string(uid) : "failed") +
      " name " + req.name + " description " + req.description);
  return Snapshot_IsSuccess(err) ? 0 : 1;
}

void RuxStandinSnapshot_Stop(void) {
  // Makes a second Stop, or one without a Start, do nothing.
  if (snap == nullptr) {
    return;
  }
  // The timer goes first because its callback uses the context freed next.
  SnapStopTimer();
  Vmdb_FreeCtx(snap->ctx);
  if (snap->diskLib) {
    DiskLib_Exit();
  }
  delete snap;
  snap = nullptr;
}
