// The console interface on a test database, with the test in the display
// process's part: it sets the values the display process owns, takes requests
// by clearing "new", answers jobs and commands, and runs the poll loop so that
// the interface's callbacks run as they do in the program. Every case runs with
// commits that complete at once and with commits that complete later (commit
// mode 0), and a view commit answered "Stale data" is written again.
#include "lib/mksinterface/mksInterface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/user/warningTestInt.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdb/vmdbTestPolicyInt.h"
#include "lib/vmdbschema/vmSchema.h"

namespace {

// The trailing slash matters: Set, Unset, Get and Elements append a relative path straight to it,
// so "mks/present" becomes "/vm/#1/mks/present".
const char kVm[] = "/vm/#1/";
const char kMks[] = "/vm/#1/mks/";

// The VM tree, the console subtree with it.
VmdbResult DeclareVMs(VmdbDb *db) {
  const VmdbSchemaBuilder builders[] = {VmdbSchema_DeclVM};
  return VmdbSchema_Run(db, "/", builders, 1);
}

// What the callbacks heard, one line each.
struct Heard {
  std::vector<std::string> lines;

  // The callbacks below capture nothing, as they must turn into plain function pointers, so the
  // client data is their one way to the Heard they write to.
  static Heard *Of(void *data) { return (Heard *)data; }
  void Add(const std::string &line) { lines.push_back(line); }

  // cb starts uninitialised, so every member has to be assigned here; a callback added to
  // MKSInterfaceCallbacks and left out would hold an indeterminate pointer rather than NULL.
  static MKSInterfaceCallbacks Callbacks() {
    MKSInterfaceCallbacks cb;
    cb.presentChanged = [](MKSInterface *, void *d, int present) {
      Of(d)->Add("present " + std::to_string(present));
    };
    cb.grabStateChanged = [](MKSInterface *, void *d, MKSGrabState s) {
      Of(d)->Add("grab " + std::to_string((int)s));
    };
    cb.releaseEvent = [](MKSInterface *, void *d, Bool v) {
      Of(d)->Add("release " + std::to_string((int)v));
    };
    cb.virtualScreenChanged = [](MKSInterface *, void *d) { Of(d)->Add("virtualScreen"); };
    cb.windowStateChanged = [](MKSInterface *, void *d, MKSWindowState s) {
      Of(d)->Add("window " + std::to_string((int)s));
    };
    cb.hookedKeyPressed = [](MKSInterface *, void *d, const char *keys) {
      Of(d)->Add(std::string("hookedKey ") + keys);
    };
    cb.msgEvent = [](MKSInterface *, void *d, VmdbChange *c) {
      // A change can carry no value, and appending a null char pointer to a std::string is
      // undefined, so a null is written as empty text. A line ends up as "msgEvent
      // <path>=<value>".
      Of(d)->Add(std::string("msgEvent ") + c->path + "=" + (c->value != nullptr ? c->value : ""));
    };
    cb.resolutionSetDone = [](MKSInterface *, void *d, int index, Bool ok) {
      // The index comes first and the success flag last: job 26 ending well is heard as
      // "resolutionSet 26 1".
      Of(d)->Add("resolutionSet " + std::to_string(index) + " " + std::to_string((int)ok));
    };
    cb.resolutionSetCapChanged = [](MKSInterface *, void *d, Bool can) {
      Of(d)->Add("canSetResolution " + std::to_string((int)can));
    };
    cb.remoteConnectionChanged = [](MKSInterface *, void *d, Bool connected) {
      Of(d)->Add("remote " + std::to_string((int)connected));
    };
    cb.localConsolesChanged = [](MKSInterface *, void *d) { Of(d)->Add("localConsoles"); };
    return cb;
  }
};

// A database with a context of the test's in the display process's part, the
// module on a poll loop and an interface on kVm; the fixtures declare the tree
// in between.
class MksHarness {
 protected:
  // The ASSERT macros only return from the function they stand in, so each SetUp wraps this and
  // StartInterface in ASSERT_NO_FATAL_FAILURE to stop at a failed step. The tree has to be
  // declared after this call and before StartInterface, which needs the VM's nodes.
  void MakeDb(uint32 commitMode) {
    ASSERT_EQ(Vmdb_AllocDb(&db_), VMDB_S_OK);
    Vmdb_SetCommitMode(db_, commitMode);
    ASSERT_EQ(Vmdb_AllocCtx(db_, &display_), VMDB_S_OK);
  }
  void StartInterface() {
    ASSERT_TRUE(MKSInterface_Init(db_, poll_.poll()));
    // One reference is the test poll's own and one the module's. It is counted before the
    // interface exists, so nothing of the interface is in the number.
    EXPECT_EQ(poll_.poll()->refCount, 2);
    MKSInterfaceCallbacks cb = Heard::Callbacks();
    // The client data is the member heard_, which lives as long as the fixture, since callbacks
    // write to it whenever the loop runs later on.
    mks_ = MKSInterface_Create(kVm, &cb, &heard_);
    ASSERT_NE(mks_, nullptr);
  }
  // Goes in the reverse order of the set-up: the interface, the module, whatever the loop still
  // holds, then the context and last the database they all stand on. mks_ may still be NULL here,
  // because googletest runs TearDown after a failed SetUp too.
  void Stop() {
    MKSInterface_Destroy(mks_);
    EXPECT_TRUE(MKSInterface_Exit());
    // Back to the test poll's own reference, which shows that both the interface and the module
    // have let go of theirs.
    EXPECT_EQ(poll_.poll()->refCount, 1);
    poll_.RunUntilIdle();
    Vmdb_FreeCtx(display_);
    Vmdb_FreeDb(db_);
  }

  VmdbTestPoll poll_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *display_ = nullptr;
  MKSInterface *mks_ = nullptr;
  Heard heard_;
};

// The harness is a base of its own, apart from the googletest one, so that the fixtures without a
// commit mode parameter can share it. The parameter is the commit mode given to MakeDb.
class MksTest : public testing::TestWithParam<uint32>, protected MksHarness {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDb(GetParam()));
    ASSERT_GE(DeclareVMs(db_), 0);
    // Written before the interface starts, so no case hears of it. MKSInterface_SetResolution
    // needs a powered-on VM, and the resolution cases build on this value.
    Set("rux/execState/val", "poweredOn");
    ASSERT_NO_FATAL_FAILURE(StartInterface());
  }
  void TearDown() override { Stop(); }

  // The display process writes below the VM.
  void Set(const std::string &path, const char *value) {
    // Results of 0 and above count as success. A failure leaves only this function, so the calling
    // test runs on with the failure recorded.
    ASSERT_GE(Vmdb_Set(display_, (kVm + path).c_str(), value), 0) << path;
  }
  void Unset(const std::string &path) {
    ASSERT_GE(Vmdb_Unset(display_, (kVm + path).c_str()), 0) << path;
  }
  // A node without a value reads as "(unset)", or as its default where the schema gives it one.
  std::string Get(const std::string &path) { return VmdbTestRead(display_, (kVm + path).c_str()); }

  // The elements of an array below the VM, as "#id/".
  std::vector<std::string> Elements(const std::string &array) {
    // The walk starts from the bare "#" and asks for the next sibling until there is none. Each
    // path is cut at its last "#", so "/vm/#1/guest/resolutionSetJob/#1a/" gives "#1a/", with the
    // slash kept for appending a child's name.
    std::vector<std::string> out;
    char buf[VMDB_MAX_PATH];
    std::string first = kVm + array + "#";
    VmdbResult r = Vmdb_GetNextSibling(display_, first.c_str(), buf);
    while (r == VMDB_S_OK) {
      std::string elem(buf);
      out.push_back(elem.substr(elem.rfind('#')));
      // elem is a copy of the last path, so the call reads its starting point from there while it
      // overwrites buf.
      r = Vmdb_GetNextSibling(display_, elem.c_str(), buf);
    }
    return out;
  }

  // Runs the loop until nothing is ready; the lines heard meanwhile.
  std::vector<std::string> Run() {
    // The swap leaves heard_ empty, so each call returns just the lines added since the one
    // before; a test that calls it and drops the result is clearing the slate.
    poll_.RunUntilIdle();
    std::vector<std::string> lines;
    lines.swap(heard_.lines);
    return lines;
  }
};

// Every TEST_P of MksTest runs once for each value, so no case may count on when a commit
// completes unless it has run the loop.
INSTANTIATE_TEST_SUITE_P(CommitModes, MksTest, testing::Values(1u, 0u),
                         [](const testing::TestParamInfo<uint32> &info) {
                           // Googletest takes only letters, digits and underscores in these names,
                           // hence no spaces or dashes.
                           return info.param == 0 ? std::string("CompletesLater")
                                                  : std::string("CompletesAtOnce");
                         });

// The console schema gives both states defaults; unset still reads as unset.
TEST_P(MksTest, StatesReadAsTheirWords) {
  struct Case {
    const char *state;
    const char *value; // nullptr: unset
    int read;
    bool warns;
  };
  // An unset grab state and an unknown word both read as 3; the warning alone tells them apart.
  // "grabbedMotion" gets past the schema, as Set asserts that the write succeeded, yet the
  // interface has no state for it.
  const Case cases[] = {
      {"grabState", nullptr, 3, false},         {"grabState", "ungrabbedHard", 0, false},
      {"grabState", "ungrabbedSoft", 1, false}, {"grabState", "grabbed", 2, false},
      {"grabState", "grabbedMotion", 3, true},  {"windowState", nullptr, 0, false},
      {"windowState", "windowed", 1, false},    {"windowState", "fullScreen", 2, false},
  };
  for (const Case &c : cases) {
    std::string name = std::string(c.state) + " " + (c.value != nullptr ? c.value : "(unset)");
    SCOPED_TRACE(name);
    std::string path = std::string("mks/") + c.state + "/val";
    if (c.value == nullptr) {
      Unset(path);
    } else {
      Set(path, c.value);
    }
    // Opened after the write, so what it holds comes from reading the state.
    WarningCapture warnings;
    bool grab = strcmp(c.state, "grabState") == 0;
    EXPECT_EQ(grab ? (int)MKSInterface_GetGrabState(mks_) : (int)MKSInterface_GetWindowState(mks_),
              c.read);
    // 2 stands for MKS_GRAB_GRABBED and for MKS_WINDOW_FULL_SCREEN alike, so one comparison serves
    // both getters. Reordering either enum would break it.
    EXPECT_EQ(grab ? MKSInterface_IsGrabbed(mks_) : MKSInterface_IsFullScreen(mks_), c.read == 2);
    std::string bad = "Bad value for " + std::string(c.state) + ": " + (c.value ? c.value : "");
    // The added line end makes the word match to its end, so a longer word with the same beginning
    // would not pass.
    EXPECT_EQ(warnings.Take().find(bad + "\n") != std::string::npos, c.warns);
    // Drops the lines this case's write caused, so they do not pile up for the next one.
    Run();
  }
}

TEST_P(MksTest, GrabInputAsksOnlyWhenTheModeAllows) {
  struct Case {
    const char *state;
    int mode;
    Bool result;
    bool asks;
  };
  // Mode 0 is told apart by the two ungrabbed states: refused from the hard one, asked from the
  // soft one. Mode 4 is refused from both, while a grabbed console answers TRUE for any mode, even
  // 99, without asking.
  const Case cases[] = {
      {"ungrabbedHard", 0, FALSE, false}, {"ungrabbedHard", 1, TRUE, true},
      {"ungrabbedHard", 2, TRUE, true},   {"ungrabbedHard", 3, TRUE, true},
      {"ungrabbedHard", 4, FALSE, false}, {"ungrabbedSoft", 0, TRUE, true},
      {"ungrabbedSoft", 4, FALSE, false}, {"grabbed", 0, TRUE, false},
      {"grabbed", 2, TRUE, false},        {"grabbed", 4, TRUE, false},
      {"grabbed", 99, TRUE, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.state) + " mode " + std::to_string(c.mode));
    // Clears the whole subtree, with the request and the "new" that an asking case leaves behind.
    // A request still waiting would otherwise spoil the next case, which expects exactly one
    // element or none.
    Unset("mks/grabState/");
    Set("mks/grabState/val", c.state);
    Run();
    EXPECT_EQ(MKSInterface_GrabInput(mks_, c.mode), c.result);
    std::vector<std::string> requests = Elements("mks/grabState/req/");
    if (!c.asks) {
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(Get("mks/grabState/new"), "(unset)");
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    // "new" holds the full path of the request element, not just its "#id/", so the display
    // process can follow it directly.
    EXPECT_EQ(Get("mks/grabState/new"), std::string(kMks) + "grabState/req/" + requests[0]);
    EXPECT_EQ(Get("mks/grabState/req/" + requests[0] + "val"), "grabbed");
  }
}

TEST_P(MksTest, ARequestWaitsUntilTheDisplayTakesIt) {
  // The display process has not run yet, so the request has to be readable at once, before any
  // loop run.
  EXPECT_TRUE(MKSInterface_SetFullScreen(mks_, TRUE));
  std::vector<std::string> requests = Elements("mks/windowState/req/");
  ASSERT_EQ(requests.size(), 1u);
  std::string request = "mks/windowState/req/" + requests[0];
  EXPECT_EQ(Get(request + "val"), "fullScreen");

  // A second request while the first is pending writes nothing.
  EXPECT_FALSE(MKSInterface_SetFullScreen(mks_, FALSE));
  // Still one element, holding the first wish: the refused call neither adds a request nor
  // overwrites the waiting one.
  EXPECT_EQ(Elements("mks/windowState/req/").size(), 1u);
  EXPECT_EQ(Get(request + "val"), "fullScreen");
  Run();

  // The display process takes it and changes the state: the request goes.
  ASSERT_GE(Vmdb_BeginTransaction(display_), 0);
  Set("mks/windowState/val", "fullScreen");
  // Clearing "new" is how the display process takes a request. It shares a transaction with the
  // new state, so the interface never sees one without the other.
  Unset("mks/windowState/new");
  ASSERT_GE(Vmdb_EndTransaction(display_, TRUE), 0);
  // Exactly one line: neither the cleared "new" nor the request's removal reaches the client as a
  // window change.
  EXPECT_EQ(Run(), std::vector<std::string>({"window 2"}));
  EXPECT_TRUE(Elements("mks/windowState/req/").empty());
  EXPECT_TRUE(MKSInterface_IsFullScreen(mks_));

  // Accepted now because "new" is free again; the same call was refused above while the first
  // request waited.
  EXPECT_TRUE(MKSInterface_SetFullScreen(mks_, FALSE));
  requests = Elements("mks/windowState/req/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Get("mks/windowState/req/" + requests[0] + "val"), "windowed");
}

TEST_P(MksTest, EachCallbackFiresOncePerChange) {
  struct Case {
    const char *name;
    std::function<void()> change;
    std::vector<std::string> heard;
  };
  // The rows build on each other and must keep their order: "remote disconnected" needs the
  // connection before it, "release event unset" needs the value set earlier, and the queries after
  // the loop read the 800 by 600 written here.
  const Case cases[] = {
      {"present", [&] { Set("mks/present", "1"); }, {"present 1"}},
      {"grab state", [&] { Set("mks/grabState/val", "grabbed"); }, {"grab 2"}},
      {"release event", [&] { Set("mks/releaseEvent", "1"); }, {"release 1"}},
      {"virtual screen in one commit",
       [&] {
         // Both sizes go in one commit, and the subtree is reported once for it, not once per
         // value.
         Vmdb_BeginTransaction(display_);
         Set("mks/virtualScreen/width", "800");
         Set("mks/virtualScreen/height", "600");
         Vmdb_EndTransaction(display_, TRUE);
       },
       {"virtualScreen"}},
      {"window state", [&] { Set("mks/windowState/val", "windowed"); }, {"window 1"}},
      {"hooked keys",
       [&] { Set("mks/uiHookedKeys/pressed", "ctrl-alt-g"); },
       {"hookedKey ctrl-alt-g"}},
      {"two message events in one commit",
       [&] {
         // Unlike the virtual screen, message events are reported one by one even within a single
         // commit, each with its own path and value.
         Vmdb_BeginTransaction(display_);
         Set("mks/msg/event/#a1/id", "msg.one");
         Set("mks/msg/event/#a2/id", "msg.two");
         Vmdb_EndTransaction(display_, TRUE);
       },
       {"msgEvent /vm/#1/mks/msg/event/#a1/id/=msg.one",
        "msgEvent /vm/#1/mks/msg/event/#a2/id/=msg.two"}},
      {"resolution capability",
       [&] { Set("guest/caps/resolutionSet", "1"); },
       {"canSetResolution 1"}},
      {"remote connected", [&] { Set("mks/remote/connected", "1"); }, {"remote 1"}},
      {"remote disconnected", [&] { Set("mks/remote/connected", "0"); }, {"remote 0"}},
      {"local consoles", [&] { Set("mks/consoles/local/#5/uiWindow", "7"); }, {"localConsoles"}},
      {"release event unset", [&] { Unset("mks/releaseEvent"); }, {}},
      {"a node nobody follows", [&] { Set("mks/focusEvent", "1"); }, {}},
  };
  // Throws away anything left from the set-up, as the first row's lines are compared exactly.
  Run();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The whole list is compared, so a second callback or one of another kind fails the case as
    // surely as a missing one. The empty rows check silence the same way.
    EXPECT_EQ(Run(), c.heard);
  }
  EXPECT_TRUE(MKSInterface_IsPresent(mks_));
  EXPECT_EQ(MKSInterface_GetVirtualScreenWidth(mks_), 800);
  EXPECT_EQ(MKSInterface_GetVirtualScreenHeight(mks_), 600);
}

TEST_P(MksTest, LocalMKSWindowOfAUIWindow) {
  EXPECT_EQ(MKSInterface_GetLocalMKSWindow(mks_, 0), 0u);
  Set("mks/consoles/local/#3/uiWindow", "11");
  Set("mks/consoles/local/#3/mksWindow", "21");
  Set("mks/consoles/local/#4/uiWindow", "12");
  Set("mks/consoles/local/#4/mksWindow", "22");
  // Window 0 matches any console, so it finds the first, #3, and gives 21. 12 skips #3 and finds
  // 22 at #4, and 13 matches neither, which gives 0.
  const struct {
    uint32 ui;
    uint32 mks;
  } cases[] = {{0, 21}, {11, 21}, {12, 22}, {13, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ui);
    EXPECT_EQ(MKSInterface_GetLocalMKSWindow(mks_, c.ui), c.mks);
  }
}

TEST_P(MksTest, PlainCommandsWriteTheirNodes) {
  // The node names are relative to "mks/", and the values are the text the database holds: a Bool
  // turns up as "1" or "0", so FALSE is written as "0" and does not unset the node.
  struct Case {
    const char *name;
    std::function<Bool()> command;
    std::vector<std::pair<const char *, const char *>> values;
  };
  const Case cases[] = {
      {"focus", [&] { return MKSInterface_SendFocusEvent(mks_); }, {{"focusEvent", "1"}}},
      {"ctrl-alt-del",
       [&] { return MKSInterface_SendCtrlAltDel(mks_); },
       {{"ctrlAltDelEvent", "1"}}},
      {"full-screen desktop",
       [&] { return MKSInterface_SetFullscreenDesktop(mks_, 3); },
       {{"fullscreenDesktop", "3"}}},
      {"release",
       [&] { return MKSInterface_SetReleaseEvent(mks_, TRUE); },
       {{"releaseEvent", "1"}}},
      {"button-down ungrab",
       [&] { return MKSInterface_AllowButtonDownMotionUngrab(mks_, TRUE); },
       {{"allowButtonDownMotionUngrab", "1"}}},
      {"keyboard ungrab",
       [&] { return MKSInterface_AllowKeyboardUngrab(mks_, FALSE); },
       {{"allowKeyboardUngrab", "0"}}},
      {"reconnect attempts",
       [&] { return MKSInterface_SetAttemptReconnect(mks_, TRUE); },
       {{"remote/attemptReconnect", "1"}}},
      {"hooked keys",
       [&] { return MKSInterface_SetHookedKeys(mks_, "ctrl-g;ctrl-alt"); },
       {{"uiHookedKeys/keylist", "ctrl-g;ctrl-alt"}}},
      {"view", [&] { return MKSInterface_SetView(mks_, 4711); }, {{"view/val", "4711"}}},
      {"view clip",
       [&] { return MKSInterface_SetViewClip(mks_, 1, 2, 300, 400); },
       {{"view/clip/x", "1"},
        {"view/clip/y", "2"},
        {"view/clip/width", "300"},
        {"view/clip/height", "400"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.command());
    for (const auto &v : c.values) {
      // Read before the loop runs: the value is visible to another context as soon as the command
      // returns, in both commit modes.
      EXPECT_EQ(Get(std::string("mks/") + v.first), v.second) << v.first;
    }
    Run();
  }
}

TEST_P(MksTest, ResolutionJobs) {
  // Without the guest's capability, and on a VM that is not powered on, no job.
  EXPECT_EQ(MKSInterface_CanSetResolution(mks_), 0);
  // The VM is powered on here, so it is the missing capability alone that refuses the job.
  EXPECT_EQ(MKSInterface_SetResolution(mks_, 1024, 768), -1);
  Set("guest/caps/resolutionSet", "1");
  // Now the capability is there and the power state is wrong, so the second condition is tested by
  // itself.
  Set("rux/execState/val", "suspended");
  Run();
  {
    WarningCapture warnings;
    EXPECT_EQ(MKSInterface_SetResolution(mks_, 1024, 768), -1);
    // Refusing for the power state is silent; the "Resolution ..." warnings are kept for jobs the
    // database turned down.
    EXPECT_EQ(warnings.Take().find("Resolution"), std::string::npos);
  }
  EXPECT_TRUE(Elements("guest/resolutionSetJob/").empty());
  Set("rux/execState/val", "poweredOn");

  // The next element the database makes is #1a.
  char elem[VMDB_MAX_PATH] = "";
  // New ids run on across arrays, so elements made under "consoles/local" move the job's id too.
  // Ids are hexadecimal, and #1a is wanted because it holds a letter: read as hexadecimal it is
  // 26, while a decimal reading would stop at 1. The loop makes at most 25 elements, and the
  // assertion after it fails if #19 was not met.
  for (int i = 0; i < 0x19 && std::string(elem).find("#19/") == std::string::npos; i++) {
    ASSERT_EQ(Vmdb_NewArrayIndex(display_, "/vm/#1/mks/consoles/local/#", elem), VMDB_S_OK);
  }
  ASSERT_NE(std::string(elem).find("#19/"), std::string::npos) << elem;
  EXPECT_EQ(MKSInterface_SetResolution(mks_, 1024, 768), 26);
  ASSERT_EQ(Elements("guest/resolutionSetJob/"), std::vector<std::string>({"#1a/"}));
  EXPECT_EQ(Get("guest/resolutionSetJob/#1a/in/width"), "1024");
  EXPECT_EQ(Get("guest/resolutionSetJob/#1a/in/height"), "768");
  // "run" is what starts the job, and it is found set together with both sizes.
  EXPECT_EQ(Get("guest/resolutionSetJob/#1a/run"), "1");
  Run();

  struct Case {
    const char *name;
    std::vector<const char *> statuses;
    std::string heard;
    const char *warning;
  };
  // The third field is the success flag the callback reports. "progress" is a status but not an
  // end: the job must stay and the client must hear nothing until "done" or "error" follows.
  const Case cases[] = {
      {"done", {"done"}, "1", nullptr},
      {"progress first, then done", {"progress", "done"}, "1", nullptr},
      {"error", {"error"}, "0", "Resolution set job failed 'no mode'\n"},
  };
  bool first = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The job #1a first, then a new one for each case.
    int index = first ? 26 : MKSInterface_SetResolution(mks_, 640, 480);
    first = false;
    ASSERT_GE(index, 0);
    std::vector<std::string> jobs = Elements("guest/resolutionSetJob/");
    // One job only, so the case before has left nothing behind and jobs.back() is sure to be this
    // case's.
    ASSERT_EQ(jobs.size(), 1u);
    std::string job = "guest/resolutionSetJob/" + jobs.back();
    WarningCapture warnings;
    for (const char *status : c.statuses) {
      // The status and the error text go in one commit, since the warning quotes the text when the
      // job's end is handled.
      ASSERT_GE(Vmdb_BeginTransaction(display_), 0);
      Set(job + "status", status);
      if (strcmp(status, "error") == 0) {
        Set(job + "status/error/text", "no mode");
      }
      ASSERT_GE(Vmdb_EndTransaction(display_, TRUE), 0);
      std::vector<std::string> heard = Run();
      if (strcmp(status, "progress") == 0) {
        EXPECT_TRUE(heard.empty());
        EXPECT_FALSE(Elements("guest/resolutionSetJob/").empty());
      } else {
        EXPECT_EQ(heard, std::vector<std::string>(
                             {"resolutionSet " + std::to_string(index) + " " + c.heard}));
      }
    }
    std::string err = warnings.Take();
    if (c.warning != nullptr) {
      EXPECT_NE(err.find(c.warning), std::string::npos);
    }
    EXPECT_TRUE(Elements("guest/resolutionSetJob/").empty());
    EXPECT_EQ(Get(job + "run"), "0"); // unset: the default
  }
}

TEST_P(MksTest, RefusedResolutionJobsAreLoggedAndLeftNowhere) {
  Set("guest/caps/resolutionSet", "1");
  // Static because the database goes on using the policy until TearDown frees it, after the locals
  // of this body are gone. Both commit modes share the object, so its fields are set anew in each
  // run.
  static VmdbTestRefusingPolicy policy;
  policy.refused = "/resolutionSetJob/";
  ASSERT_EQ(Vmdb_SetSecPolicy(db_, &policy.ops), VMDB_S_OK);
  struct Case {
    VmdbResult code;
    const char *warning;
  };
  // A refusal for lack of permission has wording of its own; any other code is logged as its
  // number, here -6 for VMDB_E_INVALID_ARG.
  const Case cases[] = {
      {VMDB_E_ACCESS_DENIED, "Resolution change permission denied\n"},
      {VMDB_E_INVALID_ARG, "Resolution change failed: -6\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    // Changed in place; the database already has the policy and follows the new code.
    policy.code = c.code;
    WarningCapture warnings;
    EXPECT_EQ(MKSInterface_SetResolution(mks_, 800, 600), -1);
    EXPECT_NE(warnings.Take().find(c.warning), std::string::npos);
    // The refused commit leaves no half-built job element behind.
    EXPECT_TRUE(Elements("guest/resolutionSetJob/").empty());
  }
  policy.refused.clear();
}

TEST_P(MksTest, ReconnectCommandGoesAfterItsFirstStatus) {
  EXPECT_TRUE(MKSInterface_RemoteReconnect(mks_, TRUE));
  std::vector<std::string> cmds = Elements("mks/remote/cmd/#");
  ASSERT_EQ(cmds.size(), 1u);
  std::string cmd = "mks/remote/cmd/#" + cmds[0];
  EXPECT_EQ(Get(cmd + "op"), "reconnect");
  EXPECT_EQ(Get(cmd + "op/reconnect/in/sslRequired"), "1");
  Run();
  // Without a status the command stays, however often the loop runs.
  EXPECT_EQ(Elements("mks/remote/cmd/#").size(), 1u);

  // "inProgress" is no final status, yet it is enough: the first change of the status removes the
  // command, whatever it says.
  ASSERT_GE(Vmdb_BeginTransaction(display_), 0);
  Set(cmd + "status", "inProgress");
  Set(cmd + "status/inProgress/percentDone", "10");
  ASSERT_GE(Vmdb_EndTransaction(display_, TRUE), 0);
  Run();
  EXPECT_TRUE(Elements("mks/remote/cmd/#").empty());

  // The interface is still on its "mks/" node: its queries still answer.
  Set("mks/present", "1");
  EXPECT_TRUE(MKSInterface_IsPresent(mks_));
  EXPECT_EQ(Run(), std::vector<std::string>({"present 1"}));
}

TEST_P(MksTest, BadArgumentsAndDestroyedInterfaces) {
  MKSInterfaceCallbacks cb = Heard::Callbacks();
  {
    WarningCapture warnings;
    // One required argument is missing in each of these three calls: the context, the path, then
    // the callbacks.
    EXPECT_EQ(MKSInterface_CreateFromCtx(nullptr, kVm, &cb, nullptr), nullptr);
    EXPECT_EQ(MKSInterface_CreateFromCtx(display_, nullptr, &cb, nullptr), nullptr);
    EXPECT_EQ(MKSInterface_CreateFromCtx(display_, kVm, nullptr, nullptr), nullptr);
    // The arguments are fine here, so the failure comes later, when the new context is moved to a
    // path that does not exist. Both the database's and the interface's warnings are expected.
    EXPECT_EQ(MKSInterface_Create("/nowhere/", &cb, nullptr), nullptr);
    std::string err = warnings.Take();
    EXPECT_NE(err.find("MKSInterface_CreateFromCtx: Invalid argument(s).\n"), std::string::npos);
    EXPECT_NE(err.find("Vmdb_SetCurrentPath: fail, path /nowhere/, code -2\n"), std::string::npos);
    EXPECT_NE(err.find("MKSInterface_Create: fail\n"), std::string::npos);
  }
  MKSInterface_Destroy(nullptr);

  // A second interface on the same VM hears the same; once destroyed, nothing.
  Heard other;
  MKSInterface *second = MKSInterface_Create(kVm, &cb, &other);
  ASSERT_NE(second, nullptr);
  Set("mks/present", "1");
  // One loop run serves both interfaces, as they share the module's poll object.
  EXPECT_EQ(Run(), std::vector<std::string>({"present 1"}));
  EXPECT_EQ(other.lines, std::vector<std::string>({"present 1"}));
  MKSInterface_Destroy(second);
  Set("mks/present", "0");
  EXPECT_EQ(Run(), std::vector<std::string>({"present 0"}));
  // Still the one line from before, so the "present 0" just heard by the first interface did not
  // reach the destroyed one.
  EXPECT_EQ(other.lines.size(), 1u);
}

// A display process may write what the console schema does not hold: a tree
// that takes any word and number shows what the interface makes of them.
class MksOddValuesTest : public testing::Test, protected MksHarness {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDb(1));
    // Parents stand before their children, as each path is declared in turn. "#" stands for any
    // element, so these nodes cover "/vm/#1/". The string type is what lets any word through.
    const struct {
      const char *path;
      VmdbSchemaType type;
    } nodes[] = {
        {"/vm/", VMDB_SCHEMA_NODE},
        {"/vm/#/", VMDB_SCHEMA_NODE},
        {"/vm/#/mks/", VMDB_SCHEMA_NODE},
        {"/vm/#/mks/grabState/", VMDB_SCHEMA_NODE},
        {"/vm/#/mks/grabState/val/", VMDB_SCHEMA_STR},
        {"/vm/#/mks/windowState/", VMDB_SCHEMA_NODE},
        {"/vm/#/mks/windowState/val/", VMDB_SCHEMA_STR},
        {"/vm/#/mks/remote/", VMDB_SCHEMA_NODE},
        {"/vm/#/mks/remote/connected/", VMDB_SCHEMA_STR},
    };
    for (const auto &n : nodes) {
      VmdbSchemaInfo info;
      // Zeroed first, so the fields not set below have a known value.
      memset(&info, 0, sizeof info);
      info.flags = 1;
      info.type = n.type;
      ASSERT_EQ(Vmdb_DeclareSchema(db_, n.path, &info), VMDB_S_OK) << n.path;
    }
    WarningCapture quiet; // the nodes this tree lacks cannot be watched
    ASSERT_NO_FATAL_FAILURE(StartInterface());
  }
  void TearDown() override { Stop(); }
};

TEST_F(MksOddValuesTest, UnknownWordsReadAsTheNeutralStateAndNumbersAsFlags) {
  struct Case {
    const char *path;
    const char *value;
    // -1 marks the state a row does not test; the loop picks the getter by it.
    int grab;
    int window;
    const char *warning;
  };
  // The names are compared with their case, so "Grabbed" is unknown. An empty string is a value
  // too: it warns, where an unset node reads as 3 without a word.
  const Case cases[] = {
      {"grabState/val", "Grabbed", 3, -1, "Bad value for grabState: Grabbed\n"},
      {"grabState/val", "", 3, -1, "Bad value for grabState: \n"},
      {"windowState/val", "FullScreen", -1, 0, "Bad value for windowState: FullScreen\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_GE(Vmdb_Set(display_, (std::string(kMks) + c.path).c_str(), c.value), 0);
    WarningCapture warnings;
    if (c.grab >= 0) {
      EXPECT_EQ((int)MKSInterface_GetGrabState(mks_), c.grab);
    } else {
      EXPECT_EQ((int)MKSInterface_GetWindowState(mks_), c.window);
    }
    EXPECT_NE(warnings.Take().find(c.warning), std::string::npos);
  }
  // The state writes above have callbacks of their own waiting; they are run and dropped so that
  // each connection case below hears exactly one line.
  poll_.RunUntilIdle();
  heard_.lines.clear();

  // "remote/connected" is a connection when it holds a number other than 0.
  const struct {
    const char *value;
    const char *heard;
  } connected[] = {{"2", "remote 1"},
                   {"0", "remote 0"},
                   {"-1", "remote 1"},
                   {"yes", "remote 0"},
                   {"12x", "remote 0"}};
  // The whole text must be a number: "12x" counts as no connection although it starts with one,
  // just like "yes". Any number but 0 will do, so "-1" is a connection.
  for (const auto &c : connected) {
    SCOPED_TRACE(c.value);
    ASSERT_GE(Vmdb_Set(display_, "/vm/#1/mks/remote/connected/", c.value), 0);
    poll_.RunUntilIdle();
    EXPECT_EQ(heard_.lines, std::vector<std::string>({c.heard}));
    heard_.lines.clear();
  }
}

// Commits that complete later, through a connection, may be refused after they
// returned: the connection then reports the commit's changes with the code to
// every watcher (VmdbDb_NotifyChanges). Here the test plays that part: it learns
// the completion argument of the interface's view commit from a watcher of its
// own, and answers the commit "Stale data" before the interface hears of it.
class MksStaleViewTest : public testing::Test, protected MksHarness {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDb(0));
    ASSERT_GE(DeclareVMs(db_), 0);
    ASSERT_EQ(Vmdb_AllocCtx(db_, &watcher_), VMDB_S_OK);
    // Parameters are passed as integers, so the function and the object are cast. The watcher is
    // given no poll object, so running poll_ does not deliver its callbacks; LastCompletion has
    // to.
    Vmdb_SetCtxParam(watcher_, VMDB_P_COMPLETION_FN, (UPtr)&MksStaleViewTest::Completed);
    Vmdb_SetCtxParam(watcher_, VMDB_P_CALLBACK_CTX, (UPtr)this);
    ASSERT_EQ(Vmdb_RegisterCompletionCallback(watcher_, kView, VMDB_CB_SUBTREE, this), 0);
    ASSERT_NO_FATAL_FAILURE(StartInterface());
  }
  void TearDown() override {
    // The watcher belongs to the database that Stop frees, so it goes first.
    Vmdb_FreeCtx(watcher_);
    Stop();
  }

  // Static to fit a plain function pointer; the fixture comes back as data, the value set with
  // VMDB_P_CALLBACK_CTX.
  static void Completed(void *data, void *, uint32 arg, VmdbResult result) {
    ((MksStaleViewTest *)data)->completions.emplace_back(arg, result);
  }

  // The completion the watcher has been given last (its own loop is run here).
  std::pair<uint32, VmdbResult> LastCompletion() {
    completions.clear();
    VmdbCtxDispatchCallbacks(watcher_);
    // With nothing delivered the argument is 0, which the test rejects before it uses it.
    return completions.empty() ? std::make_pair(0u, (VmdbResult)1) : completions.back();
  }

  // What the connection does when the other side refuses an update.
  void Answer(uint32 arg, VmdbResult code) {
    // The value "0" is neither view the test writes. The interface has to write its own last view
    // again, not what the answer carries, and the test's final read shows that.
    VmdbChange *c = VmdbChangeNew(db_, VMDB_ACTION_SET, kView, "0", TRUE);
    ASSERT_NE(c, nullptr);
    // The argument names the commit being answered and the result says how it went; the interface
    // goes by the two together.
    c->completionArg = arg;
    c->result = code;
    VmdbDb_NotifyChanges(db_, c, nullptr);
    VmdbChangeFreeList(db_, c, TRUE);
  }

  // The tuple's version goes up with every write, even one of the same value, so it counts
  // rewrites that the text alone would not show. An absent tuple gives 0.
  uint64 Version() {
    VmdbTuple *t = VmdbDbFindTuple(db_, kView);
    return t != nullptr ? t->version : 0;
  }

  static constexpr const char *kView = "/vm/#1/mks/view/val/";
  VmdbCtx *watcher_ = nullptr;
  std::vector<std::pair<uint32, VmdbResult>> completions;
};

TEST_F(MksStaleViewTest, AStaleViewIsWrittenAgainOncePerAnswer) {
  // Each view commit answered "Stale data" is written once more, and no more.
  uint64 first = 0;
  for (int32 view : {5, 6}) {
    SCOPED_TRACE(view);
    EXPECT_TRUE(MKSInterface_SetView(mks_, view));
    uint64 written = Version();
    if (first == 0) {
      first = written;
    }
    // The interface's loop must not run before the answer. Its commit has already completed well,
    // as the watcher sees, and once the interface hears that it stops waiting, and a later "Stale
    // data" would be ignored. The last completion is taken because the watcher may also hold those
    // of the view before.
    std::pair<uint32, VmdbResult> last = LastCompletion();
    ASSERT_NE(last.first, 0u);
    ASSERT_EQ(last.second, VMDB_S_OK);
    Answer(last.first, VMDB_E_STALE);
    poll_.RunUntilIdle();
    // Exactly one more write. With the first view at version v, its rewrite is v+1, the second
    // view v+2 and that one's rewrite v+3.
    EXPECT_EQ(Version(), written + 1);
    EXPECT_EQ(VmdbTestRead(watcher_, kView), std::to_string(view));
  }
  first += 3; // two views, the first written twice: the version after the last write

  // Answers of commits that are not waited for, and other codes, write nothing.
  std::pair<uint32, VmdbResult> last = LastCompletion();
  // Lets the interface hear that its last rewrite completed, so no commit is waited for when the
  // answers below arrive.
  poll_.RunUntilIdle();
  ASSERT_EQ(Version(), first);
  struct Case {
    const char *name;
    uint32 arg;
    VmdbResult code;
  };
  // The first row reuses a real argument whose commit is over, the second one that belongs to no
  // commit of the interface, and the third an argument far from the last one together with a code
  // other than stale.
  const Case cases[] = {
      {"a commit that completed", last.first, VMDB_E_STALE},
      {"a commit of someone else", 0, VMDB_E_STALE},
      {"another code", last.first + 1000, VMDB_E_ACCESS_DENIED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.arg, c.code);
    poll_.RunUntilIdle();
    EXPECT_EQ(Version(), first);
  }
}

} // namespace
