// The configuration file binding: node ids of files and hosts, the default
// files of the kinds, the load and write-back of the preferences and hints
// file, the write lock with its retry against another process, replacing a file
// safely, removing a VM's file and the layered host configuration.
#include "lib/vmdbvmcfg/vmdbVmCfg.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "lib/file/fileLock.h"
#include "lib/misc/waitUntil.h"
#include "lib/testing/command.h"
#include "lib/testing/takeString.h"
#include "lib/testing/testChild.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/vmdbvmcfg/vmdbVmCfgTestInt.h"

namespace {

using vmcfgtest::kHintsVal;
using vmcfgtest::kPrefVal;

constexpr const char *kHintsState = "/user/hintsState/";

class VmCfgFileTest : public vmcfgtest::VmCfgTest {
 protected:
  // The names in a folder.
  std::set<std::string> Names(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
      return names;
    }
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.insert(name);
      }
    }
    closedir(d);
    return names;
  }
  VmdbResult UpdateKind(const char *statePath, VmdbVmCfgFileKind kind, std::string *err) {
    char *text = nullptr;
    VmdbResult ret = VmdbVmCfg_UpdateKind(ctx_, statePath, nullptr, nullptr, kind, &text);
    *err = text != nullptr ? text : "";
    free(text);
    return ret;
  }
  VmdbResult ReadKind(const char *statePath, VmdbVmCfgFileKind kind) {
    char *text = nullptr;
    VmdbResult ret = VmdbVmCfg_ReadKind(ctx_, statePath, nullptr, nullptr, kind, &text);
    free(text);
    return ret;
  }
};

// The id of a file is the digest of its real path and the host id: the same
// file by any name gives the same node; a host's node hashes the id alone.
TEST_F(VmCfgFileTest, NodeIds) {
  char path[VMDB_MAX_PATH];
  ASSERT_EQ(VmdbVmCfg_HostNodePath("abc", path), VMDB_S_OK);
  EXPECT_STREQ(path, "/host2/#6a810647363e99a9/");
  EXPECT_EQ(qtest::Take(VmdbVmCfgHashStrings("a", "bc")), "6a810647363e99a9");
  EXPECT_EQ(qtest::Take(VmdbVmCfgHashStrings("abc", NULL)), "6a810647363e99a9");

  ASSERT_EQ(mkdir(Path("vms").c_str(), 0700), 0);
  WriteFile(Path("vms/a.rux"), "config.version = \"8\"\n");
  ASSERT_EQ(symlink(Path("vms/a.rux").c_str(), Path("link.rux").c_str()), 0);
  qtest::CommandResult expected = qtest::RunCommand(
      "python3 -c 'import hashlib,os,sys; "
      "d=hashlib.sha1((os.path.realpath(sys.argv[1])+sys.argv[2]).encode()).digest(); "
      "print(d[7::-1].hex())' '" +
      Path("vms/a.rux") + "' host-1");
  ASSERT_EQ(expected.status, 0);
  std::string node = "/vm/#" + expected.output.substr(0, 16) + "/";

  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(Path("vms").c_str()), 0);
  const char *names[] = {"a.rux", "../link.rux", "./../vms/a.rux"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(VmdbVmCfg_VMNodePath(name, "host-1", path), VMDB_S_OK);
    EXPECT_EQ(path, node);
  }
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(VmdbVmCfg_VMNodePath(Path("vms/a.rux").c_str(), "host-2", path), VMDB_S_OK);
  EXPECT_NE(path, node) << "another host gives another id";
  EXPECT_EQ(VmdbVmCfg_VMNodePath(NULL, "host-1", path), VMDB_E_INVALID_ARG);
  EXPECT_EQ(VmdbVmCfg_HashConfigFile(NULL, "host-1"), nullptr);

  // A path that cannot be made canonical is hashed as it is, after a log line.
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  std::string missing = Path("gone/x.rux");
  EXPECT_EQ(qtest::Take(VmdbVmCfg_HashConfigFile(missing.c_str(), "h")),
            qtest::Take(VmdbVmCfgHashStrings(missing.c_str(), "h")));
  EXPECT_NE(log.Text().find("VmdbVmCfg_HashConfigFile: using input path in place of canonical "
                            "path\n"),
            std::string::npos);
}

// Each kind's default file: "~" is HOME, the system files are the test's; a
// kind without one, or kind 0 without a path, loads nothing.
TEST_F(VmCfgFileTest, DefaultFilesOfTheKinds) {
  struct Case {
    int kind;
    std::string path; // "" for none
  };
  const Case cases[] = {
      {VMDBVMCFG_KIND_VM, ""},
      {VMDBVMCFG_KIND_PREFS, Prefs()},
      {VMDBVMCFG_KIND_HOST_SETTINGS, Path("etc-config")},
      {VMDBVMCFG_KIND_USER_CONFIG, Path(".qorvex/config")},
      {VMDBVMCFG_KIND_HINTS, Prefs()},
      {VMDBVMCFG_KIND_SITE_SETTINGS, Path("site-settings")},
      {VMDBVMCFG_KIND_SITE_CONFIG, Path("site-config")},
      {7, ""},
      {-1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    char *path = VmdbVmCfgKindPath((VmdbVmCfgFileKind)c.kind);
    EXPECT_EQ(path != nullptr ? std::string(path) : "", c.path);
    free(path);
  }
  EXPECT_FALSE(VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_PREFS, "/elsewhere"))
      << "the user's files follow HOME";
  VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_HOST_SETTINGS, nullptr);
  EXPECT_EQ(qtest::Take(VmdbVmCfgKindPath(VMDBVMCFG_KIND_HOST_SETTINGS)), "/etc/qorvex/config");

  EXPECT_EQ(ReadKind(kPrefVal, VMDBVMCFG_KIND_VM), VMDB_E_INVALID_ARG);
  char *err = nullptr;
  EXPECT_EQ(VmdbVmCfg_UpdateFile(ctx_, VMDBVMCFG_KIND_VM, NULL, FALSE, nullptr, nullptr, kPrefVal,
                                 NULL, 0, 0, &err, FALSE),
            VMDB_E_INVALID_ARG);
  free(err);
  EXPECT_EQ(CurrentPath(), "/");
}

// A missing or empty preference file reads every preference with its default;
// the user's configuration is read first and the preferences have the last
// word.
TEST_F(VmCfgFileTest, PreferencesLoadWithTheirDefaults) {
  struct Case {
    const char *name;
    VmdbVmCfgFileKind kind;
    const char *prefs;  // nullptr: no file
    const char *config; // the user's configuration, nullptr: no file
    const char *ctrl, *width, *delay;
  };
  const Case cases[] = {
      {"no file", VMDBVMCFG_KIND_PREFS, nullptr, nullptr, "down", "200", "400"},
      {"empty file", VMDBVMCFG_KIND_PREFS, "", nullptr, "down", "200", "400"},
      {"values", VMDBVMCFG_KIND_PREFS, "pref.view.navBar.width = \"310\"\n", nullptr, "down", "310",
       "400"},
      {"user configuration under the preferences", VMDBVMCFG_KIND_USER_CONFIG,
       "pref.view.navBar.width = \"310\"\n",
       "pref.view.navBar.width = \"99\"\npref.hotkey.control = \"false\"\n", "down", "310", "400"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Prefs().c_str());
    unlink(Path(".qorvex/config").c_str());
    if (c.prefs != nullptr) {
      WriteFile(Prefs(), c.prefs);
    }
    if (c.config != nullptr) {
      WriteFile(Path(".qorvex/config"), c.config);
    }
    ASSERT_GE(ReadKind(kPrefVal, c.kind), 0);
    std::string val = kPrefVal;
    EXPECT_EQ(Show(val + "mks/hotkey/ctrl"), c.ctrl);
    EXPECT_EQ(Show(val + "mks/hotkey/alt"), "down");
    EXPECT_EQ(Show(val + "mks/hotkey/shift"), "up");
    EXPECT_EQ(Show(val + "vudo/view/navBar/width"), c.width);
    EXPECT_EQ(Show(val + "vudo/kvmMenuDelay"), c.delay);
    EXPECT_EQ(Get(val + "vudo/tarnwellMode"), "1");
    EXPECT_EQ(Show(val + "vudo/defaultVMPath"), "default");
    EXPECT_EQ(CurrentPath(), "/");
    EXPECT_FALSE(Msg_Present()) << "an unreadable file only takes the defaults";
    if (c.prefs == nullptr) {
      EXPECT_FALSE(qtest::Exists(Prefs())) << "reading writes nothing";
    }
  }
}

// Without a pending request the write-back answers 1 and touches nothing;
// with one that changes a value the missing file is created.
TEST_F(VmCfgFileTest, PreferenceWriteBack) {
  ASSERT_GE(ReadKind(kPrefVal, VMDBVMCFG_KIND_PREFS), 0);
  ASSERT_GE(ReadKind(kHintsVal, VMDBVMCFG_KIND_HINTS), 0);
  std::string err;
  EXPECT_EQ(UpdateKind(kPrefVal, VMDBVMCFG_KIND_PREFS, &err), VMDB_S_FALSE);
  EXPECT_EQ(UpdateKind(kHintsVal, VMDBVMCFG_KIND_HINTS, &err), VMDB_S_FALSE);
  EXPECT_FALSE(qtest::Exists(Prefs()));
  EXPECT_FALSE(qtest::Exists(Prefs() + ".WRITELOCK"));

  PostRequest("/user/prefState/",
              [&](const std::string &v) { Set(v + "vudo/view/navBar/width", "250"); });
  EXPECT_EQ(UpdateKind(kPrefVal, VMDBVMCFG_KIND_PREFS, &err), VMDB_S_OK) << err;
  std::string text = ReadFile(Prefs());
  EXPECT_NE(text.find("pref.view.navBar.width = \"250\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("pref.grabOnMouseClick"), std::string::npos) << "defaults stay out";
  EXPECT_EQ(Names(Path(".qorvex")), std::set<std::string>{"preferences"})
      << "no temporary or lock file left";
  EXPECT_EQ(CurrentPath(), "/");

  // Written back again unchanged, the file stays the same file.
  struct stat before, after;
  ASSERT_EQ(stat(Prefs().c_str(), &before), 0);
  ASSERT_GE(ReadKind(kPrefVal, VMDBVMCFG_KIND_PREFS), 0);
  PostRequest("/user/prefState/");
  EXPECT_EQ(UpdateKind(kPrefVal, VMDBVMCFG_KIND_PREFS, &err), VMDB_S_OK);
  ASSERT_EQ(stat(Prefs().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(Prefs()), text);
}

// The hints share the preference file: "hint." entries become elements, and a
// write-back with the reset parameter turns every hint on again.
TEST_F(VmCfgFileTest, Hints) {
  WriteFile(Prefs(), "pref.kvm = \"TRUE\"\nhints.hideAll = \"TRUE\"\nhint.welcome = \"TRUE\"\n"
                     "HINT.Tools = \"false\"\nhint.other = \"yes\"\nhinted = \"TRUE\"\n");
  Set(std::string(kHintsVal) + "hint/#9/id", "stale");
  ASSERT_GE(ReadKind(kHintsVal, VMDBVMCFG_KIND_HINTS), 0);
  std::string val = kHintsVal;
  EXPECT_EQ(Show(val + "hideAll"), "1");
  std::map<std::string, std::string> hints;
  char element[VMDB_MAX_PATH];
  snprintf(element, sizeof element, "%shint/#", kHintsVal);
  while (Vmdb_GetNextSibling(ctx_, element, element) == VMDB_S_OK) {
    hints[Show(std::string(element) + "id")] = Show(std::string(element) + "enabled");
  }
  const std::map<std::string, std::string> expected = {
      {"welcome", "1"}, {"Tools", "0"}, {"other", "0"}};
  EXPECT_EQ(hints, expected);

  struct Case {
    const char *name;
    bool reset;
    const char *after;
  };
  const Case cases[] = {
      {"one hint changed", false,
       "pref.kvm = \"TRUE\"\nhints.hideAll = \"TRUE\"\nhint.welcome = \"FALSE\"\n"
       "HINT.Tools = \"FALSE\"\nhint.other = \"FALSE\"\nhinted = \"TRUE\"\n"},
      {"reset", true,
       "pref.kvm = \"TRUE\"\nhints.hideAll = \"TRUE\"\nhint.welcome = \"TRUE\"\n"
       "HINT.Tools = \"TRUE\"\nhint.other = \"TRUE\"\nhinted = \"TRUE\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PostRequest(kHintsState, [&](const std::string &v) {
      char e[VMDB_MAX_PATH];
      snprintf(e, sizeof e, "%shint/#", v.c_str());
      while (Vmdb_GetNextSibling(ctx_, e, e) == VMDB_S_OK) {
        if (Show(std::string(e) + "id") == "welcome") {
          Set(std::string(e) + "enabled", "0");
        }
      }
      if (c.reset) {
        Set(v.substr(0, v.size() - strlen("val/")) + "param/reset", "1");
      }
    });
    std::string err;
    EXPECT_EQ(UpdateKind(kHintsVal, VMDBVMCFG_KIND_HINTS, &err), VMDB_S_OK) << err;
    EXPECT_EQ(ReadFile(Prefs()), c.after);
  }
}

// Another process holds the file's write lock: the write-back asks 19 times
// over about a second, then fails with the message and leaves the file alone.
TEST_F(VmCfgFileTest, LockHeldByAnotherProcess) {
  const std::string file = Prefs();
  WriteFile(file, "hints.hideAll = \"FALSE\"\n");
  ASSERT_GE(ReadKind(kHintsVal, VMDBVMCFG_KIND_HINTS), 0);
  PostRequest(kHintsState, [&](const std::string &v) { Set(v + "hideAll", "1"); });
  bool held = false;
  testChild::Child holder = vmcfgtest::HoldWriteLock(file, &held);
  ASSERT_TRUE(held);

  std::string err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(UpdateKind(kHintsVal, VMDBVMCFG_KIND_HINTS, &err), VMDB_E_MESSAGE);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_EQ(VmdbVmCfgInt_LastLockAttempts(), 19);
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(err, "Failed to obtain a write lock on the file " + file);
  EXPECT_FALSE(Msg_Present()) << "the messages became the text";
  EXPECT_EQ(ReadFile(file), "hints.hideAll = \"FALSE\"\n");
  EXPECT_EQ(holder.Finish(), 0);
  EXPECT_EQ(CurrentPath(), "/");

  // Once the lock is free the same request goes through, and the lock goes.
  EXPECT_EQ(UpdateKind(kHintsVal, VMDBVMCFG_KIND_HINTS, &err), VMDB_S_OK) << err;
  EXPECT_EQ(VmdbVmCfgInt_LastLockAttempts(), 1);
  EXPECT_EQ(ReadFile(file), "hints.hideAll = \"TRUE\"\n");
  EXPECT_FALSE(qtest::Exists(file + ".WRITELOCK"));
}

int lockWaitPipe = -1;

// Two programs write back the same file, one its hints, the other its
// preferences: the second waits for the first one's lock before it loads the
// file, so the hint written while it was waiting is kept.
TEST_F(VmCfgFileTest, WriteBackLoadsTheFileUnderItsLock) {
  const std::string file = Prefs();
  WriteFile(file, "pref.kvm = \"FALSE\"\n");
  ASSERT_GE(ReadKind(kPrefVal, VMDBVMCFG_KIND_PREFS), 0);
  PostRequest("/user/prefState/",
              [&](const std::string &v) { Set(v + "vudo/view/navBar/width", "250"); });
  testChild::Child other = testChild::Child::Start([&](int report, int orders) {
    int locked = FileLock_Lock(file.c_str(), FALSE);
    testChild::Report(report, locked > 0 ? "locked" : "failed");
    testChild::AwaitOrder(orders);
    qtest::WriteFile(file, "pref.kvm = \"FALSE\"\nhint.fromOther = \"TRUE\"\n");
    FileLock_Unlock(file.c_str(), FALSE);
    return 0;
  });
  std::string line;
  ASSERT_TRUE(other.ReadLine(&line));
  ASSERT_EQ(line, "locked");

  int waits[2];
  ASSERT_EQ(pipe(waits), 0);
  lockWaitPipe = waits[1];
  VmdbVmCfgInt_SetLockWaitHook([](const char *, int attempt) {
    if (attempt == 1) {
      ssize_t n = write(lockWaitPipe, "w", 1);
      (void)n;
    }
  });
  VmdbResult ret = VMDB_E_FAIL;
  std::string err;
  std::thread writer([&] { ret = UpdateKind(kPrefVal, VMDBVMCFG_KIND_PREFS, &err); });
  EXPECT_EQ(WaitUntil_Fd(waits[0], POLLIN, 5000, nullptr), 1) << "the write-back waits";
  ssize_t n = write(other.toChild, "go", 2);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(other.Finish(), 0);
  writer.join();
  VmdbVmCfgInt_SetLockWaitHook(nullptr);
  close(waits[0]);
  close(waits[1]);
  EXPECT_EQ(ret, VMDB_S_OK) << err;
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("hint.fromOther = \"TRUE\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("pref.view.navBar.width = \"250\"\n"), std::string::npos) << text;
}

// A write that fails half-way (the file-size limit) leaves the old file whole
// and no temporary file behind; the failure comes back as -44 with its text.
TEST_F(VmCfgFileTest, FailedWriteKeepsTheOldFile) {
  std::string old;
  for (int i = 0; i < 2000; i++) {
    old += "pref.filler" + std::to_string(i) + " = \"some text to make the file long\"\n";
  }
  WriteFile(Prefs(), old);
  ASSERT_GE(ReadKind(kPrefVal, VMDBVMCFG_KIND_PREFS), 0);
  PostRequest("/user/prefState/", [&](const std::string &v) { Set(v + "vudo/kvm", "1"); });
  testChild::Child writer = testChild::Child::Start([&](int report, int) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    char *text = nullptr;
    VmdbResult ret = VmdbVmCfg_UpdateKind(ctx_, kPrefVal, nullptr, nullptr, VMDBVMCFG_KIND_PREFS,
                                          &text);
    testChild::Report(report, std::to_string(ret) + " " + (text != nullptr ? text : ""));
    free(text);
    return 0;
  });
  std::string line;
  ASSERT_TRUE(writer.ReadLine(&line));
  EXPECT_EQ(writer.Finish(), 0);
  EXPECT_EQ(line.substr(0, 4), "-44 ") << line;
  EXPECT_NE(line.find(Prefs()), std::string::npos) << line;
  EXPECT_EQ(ReadFile(Prefs()), old);
  EXPECT_EQ(Names(Path(".qorvex")), std::set<std::string>{"preferences"});
}

TEST_F(VmCfgFileTest, RemoveCfgFile) {
  std::string file = Path("gone.rux");
  WriteFile(file, "config.version = \"8\"\n");
  EXPECT_EQ(VmdbVmCfg_RemoveCfgFile(ctx_, file.c_str()), VMDB_S_OK);
  EXPECT_FALSE(qtest::Exists(file));
  EXPECT_FALSE(qtest::Exists(file + ".WRITELOCK"));
  EXPECT_EQ(VmdbVmCfg_RemoveCfgFile(ctx_, file.c_str()), VMDB_E_FAIL) << "nothing to remove";
  Msg_Reset(FALSE);
}

// The five files layered: a later one overrides an earlier one, the site
// settings have the last word, missing files are no error, an unreadable one
// fails the whole with -44.
TEST_F(VmCfgFileTest, LayeredDictionary) {
  struct Layer {
    std::string path;
    const char *own;
  };
  const Layer layers[] = {
      {Path("site-config"), "a"},    {Path("etc-config"), "b"},
      {Path(".qorvex/config"), "c"}, {Prefs(), "d"},
      {Path("site-settings"), "e"},
  };
  struct Case {
    const char *name;
    unsigned present; // bit i: layer i exists
    const char *who;  // the value of the shared key, nullptr: none
  };
  const Case cases[] = {
      {"all five", 0x1f, "e"},
      {"no site settings", 0x0f, "d"},
      {"only the site configuration and the host settings", 0x03, "b"},
      {"none", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 5; i++) {
      unlink(layers[i].path.c_str());
      if (c.present & (1u << i)) {
        WriteFile(layers[i].path,
                  std::string("who = \"") + layers[i].own + "\"\n" + layers[i].own + " = \"1\"\n");
      }
    }
    Dictionary *dict = nullptr;
    char *err = nullptr;
    ASSERT_EQ(VmdbVmCfg_GetDictionary(nullptr, &dict, &err), VMDB_S_OK);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(err, nullptr);
    char *who = Dictionary_GetStringFmt(dict, NULL, "%s", "who");
    EXPECT_EQ(who != nullptr ? std::string(who) : "(none)", c.who != nullptr ? c.who : "(none)");
    free(who);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(!Dictionary_NotSet(dict, layers[i].own), (c.present & (1u << i)) != 0)
          << layers[i].own;
    }
    Dictionary_Free(dict);
  }

  WriteFile(Path(".qorvex/config"), "this is no line of a dictionary\n");
  Dictionary *dict = reinterpret_cast<Dictionary *>(1);
  char *err = nullptr;
  EXPECT_EQ(VmdbVmCfg_GetDictionary(nullptr, &dict, &err), VMDB_E_MESSAGE);
  EXPECT_EQ(dict, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find(Path(".qorvex/config")), std::string::npos) << err;
  free(err);
  EXPECT_FALSE(Msg_Present());
}

} // namespace
