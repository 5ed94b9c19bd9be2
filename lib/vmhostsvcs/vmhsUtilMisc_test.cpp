// The host's other utility commands end to end: blank floppies beside the
// shell's own, the CD-ROM check, tips from a catalogue, access, the memory
// ceiling, printers, projects and host settings, and the watches that write
// preference, hint and settings requests into their files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "lib/file/file.h"
#include "lib/msgCatalog/msgCatalog.h"
#include "lib/testing/command.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/preference.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmhostsvcs/vmhsUtilInt.h"
#include "lib/vmhostsvcs/vmhsUtilTestInt.h"

namespace {

// Runs host utility commands through the in-memory database and checks both the answers and the
// files left on disk. A command test passes a command path, an operation name and its inputs to
// Do, then reads Status() and the values under the returned path's "out/". The watch tests go
// through Request instead, which posts an element under a state's "req/" and waits for its status.
// Derived fixtures add a security policy or the inputs of a project. Tests that change something
// process-wide, such as a resource limit, the log or the message locale, put it back themselves.
class VmhsUtilMisc : public VmhsUtilFixture {
 protected:
  // A request on the queue at state ("/user/prefState/"): a new element, then
  // "new" pointing at it. The request's path once it has a final status.
  std::string Request(const std::string &state,
                      const std::vector<std::pair<std::string, std::string>> &val) {
    char rel[VMDB_MAX_PATH];
    // The checks here are EXPECT because gtest's ASSERT macros return without a value, which a
    // function returning a string cannot do. A failed step is therefore reported and the rest
    // still runs.
    EXPECT_EQ(Vmdb_NewArrayIndex(ctx(), (state + "req/#").c_str(), rel), 0);
    char req[VMDB_MAX_PATH];
    EXPECT_EQ(Vmdb_GetAbsPath(ctx(), rel, req), 0);
    // The values and the "new" pointer are committed in one transaction, so the request is
    // complete by the time the pointer to it appears. Setting "new" outside it could announce an
    // element with values still to come.
    EXPECT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    for (const auto &kv : val) {
      EXPECT_EQ(Set(std::string(req) + "val/" + kv.first, kv.second), 0) << kv.first;
    }
    EXPECT_EQ(Set(state + "new/", req), 0);
    EXPECT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
    std::string path = req;
    // Either final status ends the wait, so a refused request returns at once and the caller's own
    // check on "status/" shows the failure.
    EXPECT_TRUE(Until([&] {
      std::string s = Get(path + "status/");
      return s == "done" || s == "error";
    }));
    return path;
  }
  bool Contains(const std::string &file, const std::string &text) {
    return qtest::ReadFile(file).find(text) != std::string::npos;
  }
};

// ---- Floppies and CD-ROMs

TEST_F(VmhsUtilMisc, CreateFloppyMakesABlankImageTheShellAccepts) {
  std::string image = Path("blank.flp");
  Do("util/floppy/cmd/##", "createFloppy", {{"in/file/", image}});
  ASSERT_EQ(Status(), "done");
  std::string ref = Path("ref.flp");
  // 1474560 bytes are 1440 KiB, or 2880 sectors of 512 bytes. cmp exits with 0 only when both
  // content and length agree, so this proves the image is all zeros and of the exact size.
  ASSERT_EQ(qtest::RunCommand("head -c 1474560 /dev/zero > '" + ref + "'").status, 0);
  EXPECT_EQ(qtest::RunCommand("cmp '" + ref + "' '" + image + "'").status, 0);
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1474560);
  // The mask 0077 keeps the group and other permission bits; none of them may be set.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the image is the user's own";
  // Formatting writes into the image, so it has to come after the comparison with the blank one.
  // minfo runs only if mformat succeeded, and 2>&1 brings their error text into the failure
  // message.
  qtest::CommandResult mformat = qtest::RunCommand(
      "mformat -i '" + image + "' -f 1440 :: 2>&1 && minfo -i '" + image + "' :: 2>&1");
  EXPECT_EQ(mformat.status, 0) << mformat.output;
}

TEST_F(VmhsUtilMisc, CreateFloppyLeavesWhatIsThereAndRefusesNoName) {
  Write("keep.flp", "precious");
  Do("util/floppy/cmd/##", "createFloppy", {{"in/file/", Path("keep.flp")}});
  EXPECT_EQ(Status(), "error -1 File exists");
  EXPECT_EQ(Read("keep.flp"), "precious");

  // The link dangles: target.flp does not exist. An open that followed it while creating would
  // make target.flp, so its absence below shows the link itself counted as the existing file.
  ASSERT_EQ(symlink(Path("target.flp").c_str(), Path("link.flp").c_str()), 0);
  Do("util/floppy/cmd/##", "createFloppy", {{"in/file/", Path("link.flp")}});
  EXPECT_EQ(Status(), "error -1 File exists");
  EXPECT_FALSE(File_Exists(Path("target.flp").c_str())) << "a link is never followed";

  Do("util/floppy/cmd/##", "createFloppy", {{"in/file/", Path("nofolder/a.flp")}});
  EXPECT_EQ(Status(), "error -1 No such file or directory");
  // A missing input is refused with -6, unlike the system errors above, which come back as -1 with
  // the text of errno.
  Do("util/floppy/cmd/##", "createFloppy");
  EXPECT_EQ(Status(), "error -6 Invalid argument");
}

TEST_F(VmhsUtilMisc, CreateFloppyRemovesAnImageItCouldNotFinish) {
  // A file size limit stands in for a full disk: writes past it fail with EFBIG.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore = {};
  struct sigaction oldAction;
  ignore.sa_handler = SIG_IGN;
  // The default action of SIGXFSZ kills the process. With the signal ignored, the write that
  // crosses the limit returns EFBIG instead, which is the error the command has to report.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered; with the hard limit unchanged, an unprivileged process may
  // raise it again afterwards. 100000 bytes is well short of the 1474560 of an image, so the write
  // fails after the file has been created.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string elem = Command(host_ + "util/floppy/cmd/##", "createFloppy",
                             {{"in/file/", Path("short.flp")}});
  // The outcome is kept in a variable and asserted only after the limit and the signal action are
  // restored. An ASSERT here would leave the test early and let the limit hold for the rest of the
  // process.
  bool ended = Until([&] {
    std::string s = Get(elem + "status/");
    return s == "done" || s == "error";
  });
  // The limit goes back before the signal action; in the other order a write in between could
  // raise SIGXFSZ with its default action.
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &oldAction, nullptr);
  // The command was started with Command, not Do, so its element is handed to the fixture here for
  // Status() to read.
  elem_ = elem;
  ASSERT_TRUE(ended);
  EXPECT_EQ(Status(), "error -1 File too large");
  EXPECT_FALSE(File_Exists(Path("short.flp").c_str())) << "a partial image was left";
}

TEST_F(VmhsUtilMisc, RawSupportOfNoCdromIsFalse) {
  Write("notacd", "x");
  // A regular file, a character device that is no CD-ROM and a path that does not exist are all
  // answered with "done" and 0. Only leaving out the device is an error.
  for (const std::string &device : {Path("notacd"), std::string("/dev/null"), Path("missing")}) {
    SCOPED_TRACE(device);
    std::string op = Do("util/cdrom/cmd/##", "getRawSupport", {{"in/device/", device}});
    ASSERT_EQ(Status(), "done");
    EXPECT_EQ(Get(op + "out/rawSupport/"), "0");
  }
  Do("util/cdrom/cmd/##", "getRawSupport");
  EXPECT_EQ(Status(), "error -6 Invalid argument");
}

// ---- Tips

TEST_F(VmhsUtilMisc, NextTipWalksTheCatalogueAndStartsAgain) {
  Write("tips.vmsg", "tip.0 = \"First tip\"\n"
                     "tip.1 = \"Second tip\"\n"
                     "tip.2 = \"Third tip\"\n");
  ASSERT_TRUE(Msg_LoadMessageFile("en", Path("tips.vmsg").c_str()));
  // The input is the index of the last tip shown, and the answer is the one after it. From 0 it is
  // tip.1; from 2 there is no tip.3, so it starts again at tip.0. Negative indexes and INT_MAX,
  // which has no successor in 32 bits, also give tip.0.
  struct Case {
    int32 index;
    const char *text;
    const char *next;
  } cases[] = {
      {0, "Second tip", "1"}, {1, "Third tip", "2"},       {2, "First tip", "0"},
      {-1, "First tip", "0"}, {INT_MAX, "First tip", "0"}, {-7, "First tip", "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    std::string op = Do("util/tip/cmd/##", "getNextTip", {{"in/index/", std::to_string(c.index)}});
    ASSERT_EQ(Status(), "done");
    EXPECT_EQ(Get(op + "out/text/"), c.text);
    EXPECT_EQ(Get(op + "out/index/"), c.next);
  }
  Msg_SetLocale(nullptr, nullptr);
}

// ---- Access, memory, printers

TEST_F(VmhsUtilMisc, AccessWithoutASecurityPolicy) {
  Write("vm.rux", "config.version = \"8\"\n");
  std::string op = Do("util/access/cmd/##", "getVmAccess", {{"in/cfgPath/", Path("vm.rux")}});
  ASSERT_EQ(Status(), "done");
  EXPECT_EQ(Get(op + "out/access/private/"), "0");
  Do("util/access/cmd/##", "getVmAccess");
  EXPECT_EQ(Status(), "error -6 Invalid argument");
  Do("util/access/cmd/##", "setVmAccess", {{"in/cfgPath/", Path("vm.rux")}});
  EXPECT_EQ(Status(), "error -1 Failed to set the private user");
  op = Do("util/access/cmd/##", "hasAdminPriv");
  ASSERT_EQ(Status(), "done");
  // The expected answer depends on who runs the test: "1" for an effective user of root, otherwise
  // "0".
  EXPECT_EQ(Get(op + "out/admin/"), geteuid() == 0 ? "1" : "0");
}

// Host services with the security policy of a file: it gives rights, and keeps
// no private users.
class VmhsUtilAccess : public VmhsUtilMisc {
 protected:
  void BeforeStart() override {
    // The folder must exist before the config file is written into it. The config then names the
    // policy file by its full path.
    ASSERT_EQ(mkdir(Path("home/.qorvex").c_str(), 0755), 0);
    Write("policy", "allow = \"users admins W\"\n");
    Write("home/.qorvex/config", "secpolicy.fileName = \"" + Path("policy") + "\"\n");
  }
};

TEST_F(VmhsUtilAccess, APolicyWithoutPrivateUsersRefusesOne) {
  // Makes sure the policy was really loaded. Without one, the first read below would give the same
  // "0" and prove nothing about policies.
  ASSERT_NE(Vmdb_GetSecPolicy(s_.db()), nullptr);
  Write("vm.rux", "config.version = \"8\"\n");
  std::string op = Do("util/access/cmd/##", "getVmAccess", {{"in/cfgPath/", Path("vm.rux")}});
  ASSERT_EQ(Status(), "done");
  EXPECT_EQ(Get(op + "out/access/private/"), "0");
  Do("util/access/cmd/##", "setVmAccess", {{"in/cfgPath/", Path("vm.rux")}});
  EXPECT_EQ(Status(), "error -1 Failed to set the private user for specified vm");
  // A private owner is the sender of the command, which a local one lacks.
  Do("util/access/cmd/##", "setVmAccess",
     {{"in/cfgPath/", Path("vm.rux")}, {"in/access/private/", "1"}});
  EXPECT_EQ(Status(), "error -6 Invalid argument");
  Do("util/access/cmd/##", "setVmAccess");
  EXPECT_EQ(Status(), "error -1 Could not determine the canonical path");
}

TEST_F(VmhsUtilMisc, VmMaxMbIsAMultipleOfFourNeverAboveTheCeiling) {
  // The result is hostMem * 100 / pct, cut to a multiple of four and capped at 3600. For 1000 and
  // 30 that is 3333, cut to 3332; for 1008 and 7 it is 14400, capped to 3600. A percentage of zero
  // or less gives the ceiling. Negative memory rounds toward zero, -3333 to -3332, and a quotient
  // below the 32-bit range stays at INT_MIN.
  struct Case {
    int32 hostMem;
    int32 pct;
    int32 mb;
  } cases[] = {
      {1000, 30, 3332},      {100000, 50, 3600},   {1000, 0, 3600},       {1000, -5, 3600},
      {900, 30, 3000},       {0, 30, 0},           {1008, 7, 3600},       {-1000, 30, -3332},
      {INT_MAX, 1, 3600},    {INT_MAX, 100, 3600}, {100000000, 99, 3600}, // overflow in 32 bits
      {INT_MIN, 1, INT_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.hostMem) + "/" + std::to_string(c.pct));
    EXPECT_EQ(VMHSGetVmMaxMb(c.hostMem, c.pct), c.mb);
  }
  // A few of the cases are repeated through the command, to check that inputs and result survive
  // the trip as text: a plain one, a capped one, a zero percentage and INT_MAX with 1 percent.
  for (const Case &c : {cases[0], cases[1], cases[2], cases[8]}) {
    SCOPED_TRACE(std::to_string(c.hostMem) + "/" + std::to_string(c.pct));
    std::string op = Do("util/memory/cmd/##", "getVmMaxMb",
                        {{"in/hostMemForVms/", std::to_string(c.hostMem)},
                         {"in/minVmMemPct/", std::to_string(c.pct)}});
    ASSERT_EQ(Status(), "done");
    EXPECT_EQ(Get(op + "out/vmMaxMb/"), std::to_string(c.mb));
  }
}

TEST_F(VmhsUtilMisc, PrinterCommandsAreNotImplemented) {
  for (const char *op : {"enumPrinters", "getDefaultPrinter", "sharePrinter"}) {
    SCOPED_TRACE(op);
    Do("util/printer/cmd/##", op);
    EXPECT_EQ(Status(), "error -3 Not implemented");
  }
}

// ---- Projects

class VmhsUtilProj : public VmhsUtilMisc {
 protected:
  // The inputs of a project in "<dir>/proj/p.qprj" whose files lie beside it.
  std::vector<std::pair<std::string, std::string>> Project(bool withPolicy = true) {
    // The project and settings files are given by full path, the preference and policy files by
    // bare name. The tests expect those two in "proj" as well, so a bare name is taken relative to
    // the project file's folder.
    std::vector<std::pair<std::string, std::string>> in = {
        {"in/file/", Path("proj/p.qprj")},
        {"in/projVal/displayName/", "Lab"},
        {"in/projVal/app/prefFile/", "prefs.ini"},
        {"in/projVal/app/prefState/val/vudo/view/navBar/width/", "250"},
        {"in/projVal/host/settingsFile/", Path("proj/settings.ini")},
        {"in/projVal/host/settingsState/val/minVmMemPct/", "30"},
        // A settings value starts from the host's own, of its generation.
        {"in/projVal/host/settingsState/val/generationNo/",
         Get(host_ + "settingsState/val/generationNo/")},
        {"in/projVal/app/policyState/val/uiExpose/general/alwaysMaximize/", "1"},
    };
    // Without the policy file name the policy state is still sent, which makes an input with
    // values but nowhere to write them.
    if (withPolicy) {
      in.push_back({"in/projVal/app/policyFile/", "policy.ini"});
    }
    return in;
  }
};

TEST_F(VmhsUtilProj, CreateProjWritesEveryFile) {
  ASSERT_TRUE(Log_Init(strdup(Path("proj.log").c_str()), nullptr, "projtest"));
  Do("util/proj/cmd/##", "createProj", Project());
  // The status is saved and the log closed before the first ASSERT, so a failed command does not
  // leave the log open for later tests. Closing it also comes before the log is read below.
  std::string status = Status();
  Log_Exit();
  ASSERT_EQ(status, "done");
  EXPECT_TRUE(File_IsDirectory(Path("proj/Project contents").c_str()));
  std::string proj = qtest::ReadFile(Path("proj/p.qprj"));
  // The added newline lets the search match "projid" only at the start of a line, the first line
  // included. It also makes the match offset equal to the key's offset in proj. The key, " = " and
  // the quote take 10 characters, so for projid = "ab" at 0 the value starts at 10, ends at the
  // quote at 12 and has length 2.
  size_t at = ("\n" + proj).find("\nprojid = \"");
  ASSERT_NE(at, std::string::npos) << proj;
  std::string id = proj.substr(at + 10, proj.find('"', at + 10) - at - 10);
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(Contains(Path("proj/p.qprj"), "displayName = \"Lab\"")) << proj;
  EXPECT_TRUE(Contains(Path("proj/p.qprj"), "app.policyFile = \"policy.ini\"")) << proj;
  // The state subtrees belong in the files they are written to; the project file keeps only the
  // names of those files.
  for (const char *left : {"app.policyState", "app.prefState", "host.settingsState"}) {
    EXPECT_EQ(proj.find(left), std::string::npos) << left << " in " << proj;
  }

  std::string policy = qtest::ReadFile(Path("proj/policy.ini"));
  EXPECT_NE(policy.find("uiExpose.support.projid = \"" + id + "\""), std::string::npos) << policy;
  at = policy.find("uiExpose.keys.configProtectKey = \"");
  ASSERT_NE(at, std::string::npos) << policy;
  // 34 is the length of the searched text up to and including the opening quote, so the key runs
  // from there to the next quote.
  std::string key = policy.substr(at + 34, policy.find('"', at + 34) - at - 34);
  EXPECT_EQ(key.compare(0, 9, "type=key:"), 0) << key;
  // The log must mention the policy file first; otherwise the next check would also pass on an
  // empty log.
  EXPECT_TRUE(Contains(Path("proj.log"), Path("proj/policy.ini"))) << "the log was not kept";
  EXPECT_FALSE(Contains(Path("proj.log"), key)) << "the key text was logged";

  EXPECT_TRUE(Contains(Path("proj/prefs.ini"), "pref.view.navBar.width = \"250\""))
      << qtest::ReadFile(Path("proj/prefs.ini"));
  EXPECT_TRUE(Contains(Path("proj/settings.ini"), "prefrux.minVmMemPct = \"30\""))
      << qtest::ReadFile(Path("proj/settings.ini"));
}

TEST_F(VmhsUtilProj, CreateProjEndsAtTheFirstMissingOrFailingFile) {
  // The project file is written, then the missing policy file name stops the command. Preferences
  // come after the policy, so prefs.ini must not appear.
  Do("util/proj/cmd/##", "createProj", Project(false));
  EXPECT_EQ(Status(), "error -1 createProj.invalidAppPolicy");
  EXPECT_TRUE(File_Exists(Path("proj/p.qprj").c_str())) << "the project file is written first";
  EXPECT_FALSE(File_Exists(Path("proj/prefs.ini").c_str()));

  Do("util/proj/cmd/##", "createProj", {{"in/projVal/displayName/", "Lab"}});
  EXPECT_EQ(Status(), "error -1 createProj.invalidProjFile");

  // A file that cannot be written ends the command with an error, not done.
  ASSERT_EQ(mkdir(Path("proj/policy.ini").c_str(), 0755), 0);
  Do("util/proj/cmd/##", "createProj", Project());
  std::string status = Status();
  // Only the error code is compared, 10 characters with the trailing space, so the message text
  // may vary.
  EXPECT_EQ(status.compare(0, 10, "error -44 "), 0) << status;
  EXPECT_FALSE(File_Exists(Path("proj/prefs.ini").c_str()));
}

// ---- Host settings and the request watches

TEST_F(VmhsUtilMisc, SetHostSettingsWritesTheFileAndReloadsTheTree) {
  std::string file = dir_ + "/system-" + std::to_string(VMDBVMCFG_KIND_HOST_SETTINGS);
  std::string op = Do("cmd/##", "setHostSettings", {{"in/val/minVmMemPct/", "30"}});
  ASSERT_EQ(Status(), "done");
  EXPECT_TRUE(Contains(file, "prefrux.minVmMemPct = \"30\"")) << qtest::ReadFile(file);
  // The value is read from the host's tree, not from the command's output, which shows that the
  // written setting got back there.
  EXPECT_EQ(Get(host_ + "settingsState/val/minVmMemPct/"), "30");
}

TEST_F(VmhsUtilMisc, SettingsRequestsAreWrittenAndCompletedOnce) {
  std::string file = dir_ + "/system-" + std::to_string(VMDBVMCFG_KIND_HOST_SETTINGS);
  std::string req = Request(host_ + "settingsState/", {{"minVmMemPct/", "40"}});
  EXPECT_EQ(Get(req + "status/"), "done");
  EXPECT_TRUE(Contains(file, "prefrux.minVmMemPct = \"40\"")) << qtest::ReadFile(file);
  EXPECT_EQ(Get(host_ + "settingsState/val/minVmMemPct/"), "40");
  // The pointer is cleared once the request has been handled, so the same request is not left
  // waiting to be picked up again.
  EXPECT_EQ(Get(host_ + "settingsState/new/"), "(unset)");
}

TEST_F(VmhsUtilMisc, PreferenceRequestsWriteThePreferenceFile) {
  std::string prefs = dir_ + "/home/.qorvex/preferences";
  std::string req = Request("/user/prefState/", {{"vudo/view/navBar/width/", "250"}});
  EXPECT_EQ(Get(req + "status/"), "done") << Get(req + "status/error/text/");
  // The path under "val/" and the name in the file differ: "vudo/view/navBar/width" is stored as
  // "pref.view.navBar.width".
  EXPECT_TRUE(Contains(prefs, "pref.view.navBar.width = \"250\"")) << qtest::ReadFile(prefs);
  EXPECT_EQ(Get("/user/prefState/val/vudo/view/navBar/width/"), "250");
  EXPECT_EQ(Get("/user/prefState/new/"), "(unset)");
}

TEST_F(VmhsUtilMisc, HintRequestsWriteTheFileAndReloadTheTree) {
  std::string prefs = dir_ + "/home/.qorvex/preferences";
  // A hint only the file knows shows that the tree is read again.
  Write("home/.qorvex/preferences", "hint.fromFile = \"FALSE\"\n");
  std::string req = Request("/user/hintsState/", {{"hideAll/", "1"}});
  EXPECT_EQ(Get(req + "status/"), "done") << Get(req + "status/error/text/");
  EXPECT_TRUE(Contains(prefs, "hints.hideAll = \"TRUE\"")) << qtest::ReadFile(prefs);
  EXPECT_TRUE(Contains(prefs, "hint.fromFile = \"FALSE\"")) << qtest::ReadFile(prefs);
  bool found = false;
  // Hints are array elements, so the one sought is found by its "id/" and not by position. The id
  // is the name in the file without the "hint." prefix.
  for (const std::string &e : VmdbText_Elements(ctx(), "/user/hintsState/val/hint/")) {
    found = found || VmdbText_Get(ctx(), e + "id/") == "fromFile";
  }
  EXPECT_TRUE(found) << "the hints were not read again";
  EXPECT_EQ(Get("/user/hintsState/new/"), "(unset)");
}

} // namespace
