// VM handles: offline opens that make the metadata file beside the
// configuration, the same handle for a second open, metadata paths, files of
// another object; edits sent as one "setCfgState" command to a database whose
// host the test plays; registered opens through real host services; the clone
// clean-up.
#include "apps/lib/quillon/quillonVM.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/dict/dictionary.h"
#include "lib/file/file.h"
#include "lib/misc/waitUntil.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/user/preference.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/schemaDump.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

// Property numbers for the edit tests. A committed name and annotation travel in the command to
// the host, while the type is stored in the metadata file, so one edit of all three shows both
// routes.
#define VM_NAME 60008
#define VM_ANNOTATION 60010
#define VM_TYPE 60002

// Holds no extendedConfigFile line, so a first open has to make the metadata file and name it.
// Version 8 passes the version check, and the comment line shows whether an edit keeps text that
// is not a setting.
const char kConfig[] = "config.version = \"8\"\n"
                       "displayName = \"Alpha\"\n"
                       "# kept as it is\n"
                       "guestOS = \"otherlinux\"\n";

// The spaced text form of a UUID.
bool IsSpacedUuid(const std::string &s) {
  // Sixteen lower-case hex bytes with a dash between the eighth and the ninth, as in "01 02 03 04
  // 05 06 07 08-09 0a 0b 0c 0d 0e 0f 10". regex_match has to cover the whole string, so a trailing
  // space or newline fails.
  static const std::regex form("([0-9a-f]{2} ){7}[0-9a-f]{2}-([0-9a-f]{2} ){7}[0-9a-f]{2}");
  return std::regex_match(s, form);
}

// A value of the "VM" group of a metadata file, or "(none)".
std::string MetadataValue(const std::string &path, const char *name) {
  // Loads the file anew on each call, so a test sees what is on disk and not what a VM handle
  // holds in memory.
  QuillonFile *file = nullptr;
  if (QuillonFile_Load(nullptr, path.c_str(), &file, nullptr) != QUILLON_OK) {
    return "(no file)";
  }
  ulm::NodeLib::Node *group = nullptr;
  char *value = nullptr;
  std::string out = "(none)";
  // A file without a "VM" group and a group without the value both end as "(none)"; "(no file)" is
  // kept for a failed load, so the two outcomes can be told apart in an expectation.
  if (QuillonFile_GetGroup(file, nullptr, "VM", 0, &group) == QUILLON_OK &&
      QuillonFile_GetString(file, group, name, 0, &value) == QUILLON_OK && value != nullptr) {
    out = value;
  }
  // The string belongs to the caller. When a lookup above failed it is still null, which free
  // accepts.
  free(value);
  QuillonFile_Release(file);
  return out;
}

// Runs an open against one reusable job: Open starts the work, and Result drives the job to its
// end and takes the error and handle from it. A test that wants to act while the job is pending
// calls the library directly instead of through Open.
class QuillonVMTest : public qtest::QuillonLibTest {
 protected:
  void SetUp() override {
    QuillonLibTest::SetUp();
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
  }
  void TearDown() override {
    // Released before the base tear-down, the reverse of SetUp. Tests that release the job early
    // set job_ to 0 or create a new one, so that no stale number is released here.
    Quillon_ReleaseHandle(job_);
    QuillonLibTest::TearDown();
  }
  // The open's result: its error, and its handle (a reference the caller
  // releases) in *vm.
  QuillonErrorCode Open(const char *meta, const std::string &config, uint32 flags,
                        QuillonHandle *vm, const char *vmdbPath = nullptr) {
    // An empty config stands for "no configuration path" and is passed on as null, which lets
    // callers hand over a plain std::string.
    QuillonVM_Open(host_, meta, config.empty() ? nullptr : config.c_str(), flags, vmdbPath, job_);
    return Result(vm);
  }
  // Error and handle are independent: a refused open can still report a handle, as the
  // QUILLON_VMOPEN_FAIL_IF_OPEN case shows. If the job does not complete, the result is -1 and *vm
  // keeps the value the caller gave it.
  QuillonErrorCode Result(QuillonHandle *vm) {
    if (!Complete()) {
      return -1;
    }
    QuillonHandle h = 0;
    // h starts at 0, so a job without a result handle gives 0 here and not a leftover from the
    // caller.
    EXPECT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &h, 0), QUILLON_OK);
    *vm = h;
    return QuillonJob_GetError(job_);
  }
  bool Complete() { return CompleteJob(job_); }
  QuillonHandle job_ = 0;
};

// Follows one VM through its handle's life: first open, repeated opens while the handle lives,
// then a fresh open after everything was released, which has to find the files left by the first.
TEST_F(QuillonVMTest, AnOfflineOpenMakesTheMetadataFileAndNamesItInTheConfiguration) {
  std::string config = dir_.Path("a.rux");
  qtest::WriteFile(config, kConfig);
  QuillonHandle vm = 0;
  ASSERT_EQ(Open(nullptr, config, QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
  ASSERT_NE(vm, 0);
  EXPECT_EQ(QuillonHandle_GetType(vm), QUILLON_HANDLETYPE_VM);

  std::string meta = dir_.Path("a.ruxf");
  EXPECT_TRUE(IsSpacedUuid(MetadataValue(meta, "VMId"))) << MetadataValue(meta, "VMId");
  // Stored as the bare file name and not as the full path, since both files share a folder.
  EXPECT_EQ(MetadataValue(meta, "ruxPathName"), "a.rux");
  // The configuration gains one line and keeps every other as it was.
  EXPECT_EQ(qtest::ReadFile(config), std::string(kConfig) + "\nextendedConfigFile = \"a.ruxf\"\n");

  char *url = nullptr;
  ASSERT_EQ(QuillonHandle_GetProperties(vm, QUILLON_PROP_VM_URL, &url, 0), QUILLON_OK);
  EXPECT_EQ(std::string(url), meta);
  free(url);
  char *path = nullptr;
  ASSERT_EQ(QuillonHandle_GetPathProperty(vm, QUILLON_PROP_VM_CONFIG_PATH, &path), QUILLON_OK);
  EXPECT_EQ(std::string(path), config);
  free(path);
  int32 power = 0;
  // Without a database node there is no host to ask, and the VM is reported as powered off.
  ASSERT_EQ(QuillonHandle_GetProperties(vm, 60029, &power, 0), QUILLON_OK);
  EXPECT_EQ(power, QUILLON_VMPOWER_POWERED_OFF);

  // A second open of the same VM, by either file, gives the same handle;
  // with flag 0x80 it fails with 4005.
  std::string metaBefore = qtest::ReadFile(meta);
  // Each successful open hands out a reference of its own, even when the number equals vm, so each
  // one needs its own release.
  QuillonHandle again = 0;
  EXPECT_EQ(Open(nullptr, config, QUILLON_VMOPEN_OFFLINE, &again), QUILLON_OK);
  EXPECT_EQ(again, vm);
  Quillon_ReleaseHandle(again);
  EXPECT_EQ(Open(meta.c_str(), "", QUILLON_VMOPEN_OFFLINE, &again), QUILLON_OK);
  EXPECT_EQ(again, vm);
  Quillon_ReleaseHandle(again);
  EXPECT_EQ(Open(nullptr, config, QUILLON_VMOPEN_OFFLINE | QUILLON_VMOPEN_FAIL_IF_OPEN, &again),
            QUILLON_VM_ALREADY_OPEN);
  // The refused open also reports the handle that is already there, with a reference that has to
  // be released like the others.
  EXPECT_EQ(again, vm);
  Quillon_ReleaseHandle(again);
  // Opening a VM that is already open must not rewrite its metadata file.
  EXPECT_EQ(qtest::ReadFile(meta), metaBefore);
  Quillon_ReleaseHandle(vm);
  // The job still carries the VM as its result handle, so it is let go together with vm. Otherwise
  // the open below could meet a live handle and would not show that the file is read.
  Quillon_ReleaseHandle(job_);
  job_ = 0;
  ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);

  // Once closed, an open reads the file it made: the same "VMId", no new line.
  std::string id = MetadataValue(meta, "VMId");
  ASSERT_EQ(Open(nullptr, config, QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
  // A changed id here would mean that the open made new metadata in place of reading the existing
  // file.
  EXPECT_EQ(MetadataValue(meta, "VMId"), id);
  EXPECT_EQ(qtest::ReadFile(config), std::string(kConfig) + "\nextendedConfigFile = \"a.ruxf\"\n");
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonVMTest, ACloneIsRefusedAsNotSupportedAndMakesNothing) {
  std::string config = dir_.Path("a.rux");
  qtest::WriteFile(config, kConfig);
  QuillonHandle vm = 0;
  ASSERT_EQ(Open(nullptr, config, QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
  std::string dest = dir_.Path("copy/b.rux");
  // The three cases separate the order of refusals: a missing destination and a handle without a
  // configuration path get their own errors, and a well-formed request gets
  // QUILLON_ERROR_NOT_SUPPORTED.
  struct Case {
    const char *name;
    QuillonHandle of;
    const char *destination;
    QuillonErrorCode want;
  } cases[] = {
      {"a VM and a destination", vm, dest.c_str(), QUILLON_ERROR_NOT_SUPPORTED},
      {"no destination", vm, nullptr, QUILLON_INVALID_ARG},
      {"a handle without a configuration path", job_, dest.c_str(), QUILLON_UNRECOGNIZED_PROPERTY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonVM_Clone(c.of, 1, 2, c.destination, job_);
    QuillonHandle about = 1;
    EXPECT_EQ(Result(&about), c.want);
    EXPECT_EQ(about, 0);
    // Starts at 1 so that the 0 expected below must have been written by the property read.
    QuillonHandle opened = 1;
    EXPECT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_OPENED_HANDLE, &opened, 0),
              QUILLON_OK);
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(File_Exists(dest.c_str()));
    // The destination lies in a folder that does not exist yet; a refused clone must not create
    // that folder either.
    EXPECT_FALSE(File_Exists(dir_.Path("copy").c_str()));
  }
  QuillonVM_Clone(vm, 0, 0, dest.c_str(), 0); // no job: nothing to report to
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonVMTest, MetadataPaths) {
  // The folder name has a dot and the file name has none. An extension search over the whole path
  // would cut at the folder and turn "d.x/vm" into "d.ruxf"; the search has to stop at the last
  // path separator.
  mkdir(dir_.Path("d.x").c_str(), 0755);
  qtest::WriteFile(dir_.Path("d.x/vm"), kConfig);
  qtest::WriteFile(dir_.Path("b.rux"), kConfig);
  // The folder part of the name is dropped: "elsewhere/c.ruxf" is looked for as "c.ruxf" beside
  // named.rux. It also wins over a path given by the caller, as the fourth case below shows.
  qtest::WriteFile(dir_.Path("named.rux"), "extendedConfigFile = \"elsewhere/c.ruxf\"\n");
  struct Case {
    const char *config;
    const char *meta;
    const char *want;
  } cases[] = {
      {"d.x/vm", nullptr, "d.x/vm.ruxf"},    // no "." in the name: appended
      {"b.rux", nullptr, "b.ruxf"},          // the extension replaced
      {"b.rux", "given.ruxf", "given.ruxf"}, // the path given
      {"named.rux", "given.ruxf", "c.ruxf"}, // the configuration's own, in its folder
      {nullptr, "only.ruxf", "only.ruxf"},   // no configuration
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.config != nullptr ? c.config : "-") + " " +
                 (c.meta != nullptr ? c.meta : "-"));
    // An empty string marks an absent path in the table; the call below tests the table's pointer
    // again and passes null for it.
    std::string config = c.config != nullptr ? dir_.Path(c.config) : "";
    std::string meta = c.meta != nullptr ? dir_.Path(c.meta) : "";
    char out[QUILLON_VM_PATH_MAX];
    ASSERT_EQ(QuillonVM_GetMetadataPath(c.config != nullptr ? config.c_str() : nullptr,
                                        c.meta != nullptr ? meta.c_str() : nullptr, out,
                                        sizeof out),
              QUILLON_OK);
    EXPECT_EQ(std::string(out), dir_.Path(c.want));
  }
  char out[QUILLON_VM_PATH_MAX];
  // A name could be formed from the path alone, but the configuration is needed to see whether it
  // names a metadata file, so a missing one is an error.
  EXPECT_EQ(QuillonVM_GetMetadataPath(dir_.Path("missing.rux").c_str(), nullptr, out, sizeof out),
            QUILLON_VM_NOT_FOUND);

  // An open of the name without "." makes "vm.ruxf".
  QuillonHandle vm = 0;
  ASSERT_EQ(Open(nullptr, dir_.Path("d.x/vm"), QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
  EXPECT_EQ(MetadataValue(dir_.Path("d.x/vm.ruxf"), "ruxPathName"), "vm");
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonVMTest, OpensThatFail) {
  // Well-formed metadata, but of a team and not of a VM: the open has to look at the content,
  // because the extension is the same.
  qtest::WriteFile(dir_.Path("team.ruxf"), "<Quillon version=\"1\"><VMTeam/></Quillon>");
  qtest::WriteFile(dir_.Path("t.rux"), "extendedConfigFile = \"team.ruxf\"\n");
  std::string teamBefore = qtest::ReadFile(dir_.Path("team.ruxf"));
  // Paths are relative to the test folder and null means not passed. The first two cases reach the
  // same team file by different ways, through the configuration and through the caller, and must
  // end alike.
  struct Case {
    const char *name;
    const char *meta;
    const char *config;
    QuillonErrorCode want;
  } cases[] = {
      {"team metadata named by the configuration", nullptr, "t.rux", 13},
      {"team metadata given", "team.ruxf", "b.rux", 13},
      {"no configuration file", nullptr, "missing.rux", QUILLON_VM_NOT_FOUND},
      {"no metadata and no configuration", "none.ruxf", nullptr, QUILLON_VM_NOT_FOUND},
      {"neither path", nullptr, nullptr, QUILLON_INVALID_ARG},
  };
  // Names no metadata file of its own, so in the second case the path given by the caller decides.
  qtest::WriteFile(dir_.Path("b.rux"), kConfig);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string meta = c.meta != nullptr ? dir_.Path(c.meta) : "";
    // Result leaves this value alone when the job does not complete, so the 0 expected below shows
    // a finished job that reports no handle.
    QuillonHandle vm = -1;
    EXPECT_EQ(Open(c.meta != nullptr ? meta.c_str() : nullptr,
                   c.config != nullptr ? dir_.Path(c.config) : "", QUILLON_VMOPEN_OFFLINE, &vm),
              c.want);
    EXPECT_EQ(vm, 0);
  }
  // A refused open must neither rewrite the file it rejected nor leave a new one behind.
  EXPECT_EQ(qtest::ReadFile(dir_.Path("team.ruxf")), teamBefore);
  EXPECT_FALSE(File_Exists(dir_.Path("none.ruxf").c_str()));
  QuillonVM_Open(host_ + 1000, nullptr, dir_.Path("b.rux").c_str(), 1, nullptr, job_);
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_INVALID_ARG);
}

TEST_F(QuillonVMTest, TeamMembershipLivesInTheMetadataFile) {
  std::string config = dir_.Path("a.rux");
  std::string meta = dir_.Path("a.ruxf");
  qtest::WriteFile(config, kConfig);
  QuillonHandle vm = 0;
  ASSERT_EQ(Open(nullptr, config, QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
  // Membership can be set on an editing copy, not on the VM itself. A number that is no VM handle
  // gives a different error, so the two mistakes can be told apart.
  EXPECT_EQ(QuillonVM_SetTeamMembership(vm, TRUE, "/t/a.vmtm", "team-1"),
            QUILLON_HANDLE_NOT_EDITING);
  EXPECT_EQ(QuillonVM_SetTeamMembership(9999, TRUE, "/t/a.vmtm", "team-1"), QUILLON_INVALID_ARG);

  // The steps build on each other: leaving starts from the state that joining saved. Leaving
  // removes the parent path but keeps the id entry, with the text "NONE" as its value.
  struct Step {
    const char *name;
    Bool inTeam;
    const char *path, *id;
    const char *wantId, *wantPath;
  } steps[] = {
      {"joining", TRUE, "/t/a.vmtm", "team-1", "team-1", "/t/a.vmtm"},
      {"leaving", FALSE, nullptr, nullptr, "NONE", "(none)"},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    QuillonHandle copy = 0;
    ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
    ASSERT_EQ(QuillonVM_SetTeamMembership(copy, st.inTeam, st.path, st.id), QUILLON_OK);
    // The change lives in the copy until the commit, so the file still shows the state before this
    // step: nothing when joining, "team-1" when leaving.
    EXPECT_EQ(MetadataValue(meta, "VMTeamId"), st.inTeam ? "(none)" : "team-1");
    QuillonHandle about = 0;
    // This VM was opened without a database node, so the commit can finish without an answer from
    // a host.
    QuillonHandle_CommitEdit(copy, 0, job_);
    EXPECT_EQ(Result(&about), QUILLON_OK);
    Quillon_ReleaseHandle(about);
    Quillon_ReleaseHandle(copy);
    EXPECT_EQ(MetadataValue(meta, "VMTeamId"), st.wantId);
    EXPECT_EQ(MetadataValue(meta, "ParentVMTeamPathName"), st.wantPath);
  }

  // The team file lists the VM by its id.
  void *state = nullptr;
  // The link check takes the handle's record and not its number, hence the lookup.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &state);
  ASSERT_NE(rec, nullptr);
  std::string id = MetadataValue(meta, "VMId");
  std::string team = dir_.Path("t.vmtm");
  // The file repeats what the leaving step stored, the team id "NONE", and lists the VM's own id,
  // so both flags come back true.
  qtest::WriteFile(team, "<Quillon version=\"1\"><VMTeam>"
                         "<VMTeamId type=\"string\">NONE</VMTeamId><VMList><VM>"
                         "<VMId type=\"string\">" +
                             id + "</VMId></VM></VMList></VMTeam></Quillon>");
  Bool matches = FALSE, listed = FALSE;
  ASSERT_EQ(QuillonVM_CheckTeamLink(rec, team.c_str(), &matches, &listed), QUILLON_OK);
  EXPECT_TRUE(matches);
  EXPECT_TRUE(listed);
  // The VM's own metadata is a readable file of the wrong kind, which is an error and not a mere
  // "no match".
  EXPECT_EQ(QuillonVM_CheckTeamLink(rec, meta.c_str(), &matches, &listed),
            QUILLON_ERROR_INCORRECT_FILE_TYPE);

  // The parent path moves only for the VM it names.
  Bool changed = TRUE;
  ASSERT_EQ(QuillonVM_SetParentTeamPath(vm, "/u/b.vmtm", nullptr, "another id", &changed),
            QUILLON_OK);
  // An id of another VM is not an error: the call succeeds, clears the flag, which started as
  // TRUE, and leaves the file as it was.
  EXPECT_FALSE(changed);
  EXPECT_EQ(MetadataValue(meta, "ParentVMTeamPathName"), "(none)");
  // Here the team id and the VM id both agree with the file. The path is written at once, on the
  // VM itself and without an editing copy.
  ASSERT_EQ(QuillonVM_SetParentTeamPath(vm, "/u/b.vmtm", "NONE", id.c_str(), &changed), QUILLON_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(MetadataValue(meta, "ParentVMTeamPathName"), "/u/b.vmtm");
  Quillon_ReleaseHandle(vm);
}

// The second argument of QuillonVM_CheckEditable picks which condition is tested: the files on
// disk, the configuration in the database, or the power state. The test breaks one condition at a
// time and asks for the matching check.
TEST_F(QuillonVMTest, WhatMakesAVMNotEditable) {
  std::string config = dir_.Path("a.rux");
  qtest::WriteFile(config, kConfig);
  QuillonHandle vm = 0;
  ASSERT_EQ(Open(nullptr, config, QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
  void *state = nullptr;
  ASSERT_NE(QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &state), nullptr);
  // The state behind the handle is changed directly, because a VM without a database node has no
  // host that could report a power change.
  QuillonVMState *rec = static_cast<QuillonVMState *>(state);
  EXPECT_EQ(QuillonVM_CheckEditable(vm, QUILLON_VMEDIT_FILES), QUILLON_OK);
  EXPECT_EQ(QuillonVM_CheckEditable(vm, QUILLON_VMEDIT_CONFIG), QUILLON_VMDB_ERROR); // no node
  rec->powerState = QUILLON_VMPOWER_POWERED_ON;
  EXPECT_EQ(QuillonVM_CheckEditable(vm, QUILLON_VMEDIT_POWER), QUILLON_VM_IS_RUNNING);
  // A running VM fails the power check but still passes the file check, so callers have to ask for
  // each condition they depend on.
  EXPECT_EQ(QuillonVM_CheckEditable(vm, QUILLON_VMEDIT_FILES), QUILLON_OK);
  // A pending question counts as running even though the powered-off bit is set; comparing for
  // exactly powered off is what makes this case fail.
  rec->powerState = QUILLON_VMPOWER_POWERED_OFF | QUILLON_VMPOWER_QUESTION;
  EXPECT_EQ(QuillonVM_CheckEditable(vm, QUILLON_VMEDIT_POWER), QUILLON_VM_IS_RUNNING);
  rec->powerState = QUILLON_VMPOWER_POWERED_OFF;
  ASSERT_EQ(unlink(config.c_str()), 0);
  EXPECT_EQ(QuillonVM_CheckEditable(vm, QUILLON_VMEDIT_FILES), QUILLON_FILE_NOT_FOUND);
  EXPECT_EQ(QuillonVM_CheckEditable(9999, QUILLON_VMEDIT_FILES), QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(vm);
}

// --- Edits, with the test in the place of host services ----------------------------

// The library's database holds the VM tree; the test sets the VM's node and
// answers its commands.
class QuillonVMEditTest : public QuillonVMTest {
 protected:
  // The database is made in the constructor, which runs before SetUp allocates a context on it.
  // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  QuillonVMEditTest() {
    EXPECT_EQ(Vmdb_AllocDb(&db_), 0);
    EXPECT_EQ(VmdbSchemaDump_Declare(db_, "--vm"), 0);
  }
  // Runs after TearDown has freed ctx_, so the database outlives the context that refers to it.
  ~QuillonVMEditTest() override { Vmdb_ReleaseDb(db_); }
  void SetUp() override {
    QuillonVMTest::SetUp();
    ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
    // What a host would publish for a VM that is powered off: a version that passes the check, and
    // the generation number, 5, that a configuration command has to carry.
    for (const auto &kv :
         std::map<std::string, std::string>{{"rux/cfgVersion/", "8"},
                                            {"rux/execState/val/", "poweredOff"},
                                            {"rux/cfgState/val/generationNo/", "5"},
                                            {"rux/cfgState/val/name/", "Alpha"}}) {
      ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kNode) + kv.first).c_str(), kv.second.c_str()), 0)
          << kv.first;
    }
    config_ = dir_.Path("a.rux");
    meta_ = dir_.Path("a.ruxf");
    qtest::WriteFile(config_, kConfig);
  }
  void TearDown() override {
    Vmdb_FreeCtx(ctx_);
    QuillonVMTest::TearDown();
  }
  // The command elements below the VM's node, absolute.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    char buf[VMDB_MAX_PATH];
    // The walk starts at the wildcard "cmd/##" and then uses each element found as the start of
    // the next step; a result other than VMDB_S_OK ends it.
    VmdbResult r = Vmdb_GetNextSibling(ctx_, (std::string(kNode) + "cmd/##").c_str(), buf);
    while (r == VMDB_S_OK) {
      char abs[VMDB_MAX_PATH];
      // The path is made absolute before it is stored, since the tests append "op/" and "status/"
      // to it later.
      EXPECT_EQ(Vmdb_GetAbsPath(ctx_, buf, abs), 0);
      out.push_back(abs);
      r = Vmdb_GetNextSibling(ctx_, abs, buf);
    }
    return out;
  }
  // name = value of every value set below path.
  std::map<std::string, std::string> Values(const std::string &path) {
    std::map<std::string, std::string> out;
    char buf[VMDB_MAX_PATH];
    // Visits direct children and does not descend into them.
    VmdbResult r = Vmdb_GetFirstChild(ctx_, path.c_str(), buf);
    while (r == VMDB_S_OK) {
      char abs[VMDB_MAX_PATH];
      EXPECT_EQ(Vmdb_GetAbsPath(ctx_, buf, abs), 0);
      std::string child(abs);
      // Values the library left unset are skipped, so comparing the whole map also proves that
      // nothing beyond the expected values was sent.
      if (Vmdb_IsUnset(ctx_, abs) == 0) {
        // Keys are relative to path, which therefore has to end in a slash: ".../in/val/name/"
        // below ".../in/val/" gives "name/".
        out[child.substr(path.size())] = VmdbTestRead(ctx_, abs);
      }
      r = Vmdb_GetNextSibling(ctx_, abs, buf);
    }
    return out;
  }
  // The commands not seen before.
  std::vector<std::string> NewCommands() {
    std::vector<std::string> out;
    for (const std::string &c : Commands()) {
      // insert reports whether the path was new. An answered command that is still in the tree is
      // thus not counted a second time.
      if (seen_.insert(c).second) {
        out.push_back(c);
      }
    }
    return out;
  }
  // The one new command: its "op/setCfgState/in/val/" values.
  std::map<std::string, std::string> TheCommand(std::string *elem) {
    // Looking at the commands also marks them as seen, so a later call reports those sent after
    // this one.
    std::vector<std::string> cmds = NewCommands();
    EXPECT_EQ(cmds.size(), 1u);
    // Leaves early so that cmds[0] is not read from an empty list; *elem stays as the caller had
    // it, and the empty map makes the caller's comparison fail too.
    if (cmds.size() != 1) {
      return {};
    }
    *elem = cmds[0];
    EXPECT_EQ(VmdbTestRead(ctx_, (cmds[0] + "op/").c_str()), "setCfgState");
    return Values(cmds[0] + "op/setCfgState/in/val/");
  }
  void Answer(const std::string &elem, const char *status) {
    // Plays the host's reply. "done" lets the waiting job succeed and "error" ends it with
    // QUILLON_VMDB_ERROR; callers then use Result to bring the job to its end.
    ASSERT_EQ(Vmdb_Set(ctx_, (elem + "status/").c_str(), status), 0);
  }
  // A VM bound to the node whose metadata file exists already (made by an
  // offline open before).
  QuillonHandle OpenBound() {
    // Opens twice. The first open, without a node, makes the metadata file and writes its name
    // into the configuration, so the bound open has nothing to tell the host. Otherwise the tests
    // would find a naming command ahead of their own.
    QuillonHandle vm = 0;
    EXPECT_EQ(Open(nullptr, config_, QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
    Quillon_ReleaseHandle(vm);
    EXPECT_EQ(Open(nullptr, config_, QUILLON_VMOPEN_OFFLINE, &vm, kNode), QUILLON_OK);
    EXPECT_TRUE(NewCommands().empty());
    return vm;
  }
  // Ends in a slash, because the tests append relative paths such as "rux/cfgState/val/name/"
  // directly.
  static constexpr const char *kNode = "/vm/#1/";
  VmdbCtx *ctx_ = nullptr;
  // Commands already reported by NewCommands, kept for the whole test.
  std::set<std::string> seen_;
  std::string config_, meta_;
};

TEST_F(QuillonVMEditTest, ACopySendsOneCommandWithTheGenerationAndTheValuesSet) {
  QuillonHandle vm = OpenBound();
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
  // The list of number and value pairs ends with a property number of 0.
  ASSERT_EQ(QuillonHandle_SetProperties(copy, VM_NAME, "Beta", VM_ANNOTATION, "a note", VM_TYPE, 3,
                                        0),
            QUILLON_OK);
  // Nothing reaches the database before the commit.
  EXPECT_TRUE(NewCommands().empty());
  std::string before = qtest::ReadFile(meta_);

  QuillonHandle_CommitEdit(copy, 0, job_);
  std::string elem;
  // The type is missing from the command on purpose: it is no part of the host's configuration and
  // goes to the metadata file once the host has agreed.
  EXPECT_EQ(TheCommand(&elem), (std::map<std::string, std::string>{
                                   {"generationNo/", "5"},
                                   {"name/", "Beta"},
                                   {"annotation/", "a note"},
                               }));
  Bool complete = TRUE;
  ASSERT_EQ(QuillonJob_IsComplete(job_, &complete), QUILLON_OK);
  EXPECT_FALSE(complete); // until the command's status comes
  // The file waits for the host's answer. Saving earlier would leave the type changed on disk if
  // the host then refused the name.
  EXPECT_EQ(qtest::ReadFile(meta_), before);

  Answer(elem, "done");
  QuillonHandle about = 0;
  EXPECT_EQ(Result(&about), QUILLON_OK);
  // The commit reports the VM that was edited and not the copy.
  EXPECT_EQ(about, vm);
  Quillon_ReleaseHandle(about);
  int32 type = 0;
  // Read from the VM itself: the commit has carried the copy's value over to it.
  ASSERT_EQ(QuillonHandle_GetProperties(vm, VM_TYPE, &type, 0), QUILLON_OK);
  EXPECT_EQ(type, 3);
  EXPECT_NE(qtest::ReadFile(meta_).find("<VMType type=\"integer\">3</VMType>"), std::string::npos)
      << qtest::ReadFile(meta_);
  Quillon_ReleaseHandle(copy);

  // The next edit may begin at once and reads the generation anew.
  ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kNode) + "rux/cfgState/val/generationNo/").c_str(), "6"),
            0);
  ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
  QuillonHandle_CommitEdit(copy, 0, job_);
  // An edit without changes still sends a command, with nothing but the generation number. It
  // carries 6, the value the host published after the first commit, and not a remembered 5.
  EXPECT_EQ(TheCommand(&elem), (std::map<std::string, std::string>{{"generationNo/", "6"}}));
  Answer(elem, "done");
  EXPECT_EQ(Result(&about), QUILLON_OK);
  Quillon_ReleaseHandle(about);
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonVMEditTest, AnErrorStatusGivesFourAndSavesNothing) {
  QuillonHandle vm = OpenBound();
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_SetProperties(copy, VM_NAME, "Beta", VM_TYPE, 3, 0), QUILLON_OK);
  std::string before = qtest::ReadFile(meta_);
  QuillonHandle_CommitEdit(copy, 0, job_);
  std::string elem;
  // Called for the element's path; the values sent are checked in the test above.
  TheCommand(&elem);
  Answer(elem, "error");
  QuillonHandle about = 0;
  EXPECT_EQ(Result(&about), QUILLON_VMDB_ERROR);
  EXPECT_EQ(about, vm);
  Quillon_ReleaseHandle(about);
  EXPECT_EQ(qtest::ReadFile(meta_), before);
  int32 type = 0;
  ASSERT_EQ(QuillonHandle_GetProperties(vm, VM_TYPE, &type, 0), QUILLON_OK);
  // The value from before the edit: the 3 set on the copy is dropped together with the refused
  // command.
  EXPECT_EQ(type, 1);
  Quillon_ReleaseHandle(copy);

  // The VM can be edited again.
  ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
  // Beginning again succeeds because the failed commit has ended its edit, although the copy's
  // handle existed for a while longer.
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonVMEditTest, ADiscardSendsNothing) {
  QuillonHandle vm = OpenBound();
  std::string before = qtest::ReadFile(meta_);
  // Both rounds use the same VM, so the one that closes it has to come last. They share the checks
  // below because closing the VM must drop a pending edit just as a discard does.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "discarded" : "the VM closed while its copy edits");
    QuillonHandle copy = 0;
    ASSERT_EQ(QuillonHandle_BeginEdit(vm, 0, &copy), QUILLON_OK);
    ASSERT_EQ(QuillonHandle_SetProperties(copy, VM_NAME, "Beta", VM_TYPE, 3, 0), QUILLON_OK);
    if (i == 0) {
      EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
    } else {
      // Closes the VM while a reference to it and an editing copy still exist; the copy is
      // released afterwards and must not send its values at that point.
      QuillonHandle_Close(vm);
      Quillon_ReleaseHandle(vm);
    }
    Quillon_ReleaseHandle(copy);
    // Gives any queued work its turn first, so the empty command list means that nothing was sent
    // and not that it was still on its way.
    loop_.RunUntilIdle();
    EXPECT_TRUE(NewCommands().empty());
    EXPECT_EQ(VmdbTestRead(ctx_, (std::string(kNode) + "rux/cfgState/val/name/").c_str()), "Alpha");
    EXPECT_EQ(qtest::ReadFile(meta_), before);
  }
}

TEST_F(QuillonVMEditTest, ABoundOpenOfANewVMNamesItsMetadataThroughACommand) {
  // Calls the library directly, since the Open helper would wait for a job that cannot end before
  // the test has answered the command.
  QuillonVM_Open(host_, nullptr, config_.c_str(), QUILLON_VMOPEN_OFFLINE, kNode, job_);
  std::string elem;
  EXPECT_EQ(TheCommand(&elem), (std::map<std::string, std::string>{
                                   {"generationNo/", "5"},
                                   {"extendedConfigFile/", "a.ruxf"},
                               }));
  Bool complete = TRUE;
  ASSERT_EQ(QuillonJob_IsComplete(job_, &complete), QUILLON_OK);
  EXPECT_FALSE(complete);

  // A second open meanwhile gets the same handle at once, and the first one
  // still ends with the command.
  QuillonHandle second = 0;
  // A job of its own, because job_ is still waiting for the first open.
  ASSERT_EQ(QuillonJob_Create(&second), QUILLON_OK);
  QuillonVM_Open(host_, nullptr, config_.c_str(), QUILLON_VMOPEN_OFFLINE, kNode, second);
  ASSERT_EQ(QuillonJob_IsComplete(second, &complete), QUILLON_OK);
  // Complete without a turn of the loop: the second open does not join the wait for the command.
  EXPECT_TRUE(complete);
  EXPECT_EQ(QuillonJob_GetError(second), QUILLON_OK);
  QuillonHandle early = 0;
  // Carries a reference of its own, released further down after it was compared with the first
  // open's handle.
  EXPECT_EQ(QuillonHandle_GetProperties(second, QUILLON_PROP_JOB_HANDLE, &early, 0), QUILLON_OK);
  Quillon_ReleaseHandle(second);

  Answer(elem, "done");
  QuillonHandle vm = 0;
  EXPECT_EQ(Result(&vm), QUILLON_OK);
  EXPECT_NE(vm, 0);
  EXPECT_EQ(early, vm);
  Quillon_ReleaseHandle(early);
  // Host services write the configuration; the library itself did not.
  EXPECT_EQ(qtest::ReadFile(config_), kConfig);
  EXPECT_TRUE(IsSpacedUuid(MetadataValue(meta_, "VMId")));
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonVMEditTest, AVersionBelowEightFailsAndKeepsTheMetadataFile) {
  QuillonHandle vm = 0;
  ASSERT_EQ(Open(nullptr, config_, QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
  // Puts a value into the metadata file that a newly made file would not have, so the byte
  // comparison below catches a file that was replaced. It is set on the VM itself, without an
  // editing copy.
  ASSERT_EQ(QuillonHandle_SetProperties(vm, VM_TYPE, 2, 0), QUILLON_OK);
  Quillon_ReleaseHandle(vm);
  std::string before = qtest::ReadFile(meta_);
  // The version is checked from the host's tree here; the configuration on disk still says 8.
  ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kNode) + "rux/cfgVersion/").c_str(), "7"), 0);
  EXPECT_EQ(Open(nullptr, config_, QUILLON_VMOPEN_OFFLINE, &vm, kNode),
            QUILLON_NOT_SUPPORTED_FOR_VM_VERSION);
  Quillon_ReleaseHandle(vm);
  EXPECT_EQ(qtest::ReadFile(meta_), before);
  // Flag 4 skips the check.
  EXPECT_EQ(Open(nullptr, config_, QUILLON_VMOPEN_OFFLINE | QUILLON_VMOPEN_NO_VERSION_CHECK, &vm,
                 kNode),
            QUILLON_OK);
  Quillon_ReleaseHandle(vm);
}

// --- Registered opens, through host services on the library's database -------------

VmdbTestPoll *quillonVMTestLoop;

// The library's wait while a database request waits: one turn of the test loop.
void QuillonVMTestWait(int32 *remainingMs) {
  // The callback receives just the time left, so the loop has to come from the global that the
  // fixture sets.
  int64 before = WaitUntil_NowMs();
  quillonVMTestLoop->RunOnce(10);
  // A null pointer or -1 means there is no limit to count down. Otherwise the time used is
  // subtracted and stops at 0: 100 left and 12 used gives 88, while 5 left and 12 used gives 0 and
  // not a negative number, which could be read as no limit.
  if (remainingMs != nullptr && *remainingMs != -1) {
    int64 took = WaitUntil_NowMs() - before;
    *remainingMs = took >= *remainingMs ? 0 : *remainingMs - (int32)took;
  }
}

class QuillonVMRegisteredTest : public QuillonVMTest {
 protected:
  // Set in the constructor so that the base set-up, which runs first in SetUp, already finds it.
  QuillonVMRegisteredTest() { hostServices_ = true; }
  void SetUp() override {
    QuillonVMTest::SetUp();
    // Has to be in place before the wait function is registered below, since that function uses
    // the pointer without a check.
    quillonVMTestLoop = &loop_;
    host = QuillonHost_GetCurrent();
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->vmhs, nullptr);
    // Database waits now turn the test's loop. A wait that merely blocked would keep the loop from
    // delivering the reply it is waiting for.
    ASSERT_EQ(Vmdb_SetCtxParam(host->ctx, VMDB_P_WAIT_FN, (UPtr)QuillonVMTestWait), 0);
    config_ = dir_.Path("a.rux");
    meta_ = dir_.Path("a.ruxf");
  }
  void TearDown() override {
    // The loop pointer is cleared after the base tear-down, because waits during that tear-down
    // can still call the function that uses it.
    QuillonVMTest::TearDown();
    quillonVMTestLoop = nullptr;
  }
  std::string NodeOf(QuillonHandle vm) {
    char *path = nullptr;
    // The path is a copy to be freed here. A VM without a node gives an empty string, which fails
    // the tests' check for "/vm/#".
    EXPECT_EQ(QuillonHandle_GetVmdb(vm, nullptr, &path, nullptr), QUILLON_OK);
    std::string out = path != nullptr ? path : "";
    free(path);
    return out;
  }
  std::string Read(const std::string &path) { return VmdbTestRead(host->ctx, path.c_str()); }

  QuillonHost *host = nullptr;
  std::string config_, meta_;
};

TEST_F(QuillonVMRegisteredTest, ARegisteredOpenManagesTheVMAndNamesItsMetadata) {
  qtest::WriteFile(config_, kConfig);
  QuillonHandle vm = 0;
  ASSERT_EQ(Open(nullptr, config_, 0, &vm), QUILLON_OK);
  std::string node = NodeOf(vm);
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  ASSERT_EQ(node.rfind("/vm/#", 0), 0u) << node;
  EXPECT_EQ(Read(node + "cfgPath/"), config_);
  // Host services wrote the name the open sent them.
  Dictionary *dict = Dictionary_Create();
  // Read as settings and not byte for byte, because here host services and not the library write
  // the file and may lay it out their own way.
  ASSERT_TRUE(Dictionary_Load(dict, config_.c_str(), DICT_LEVEL_SET));
  char *named = Dictionary_GetStringFmt(dict, nullptr, "%s", "extendedConfigFile");
  EXPECT_STREQ(named, "a.ruxf");
  free(named);
  // The other settings have to survive the host's rewrite of the file.
  EXPECT_EQ(Dictionary_GetIntFmt(dict, 0, "%s", "config.version"), 8);
  Dictionary_Free(dict);
  EXPECT_TRUE(IsSpacedUuid(MetadataValue(meta_, "VMId")));
  // No running VM's tree was attached, so nothing waited for its mount.
  EXPECT_EQ(Read(node + "ruxMounted/"), "0");

  // The last release lets host services remove the VM, and waits for that.
  int64 before = WaitUntil_NowMs();
  // Dropping vm alone is not enough: the job holds the VM as its result handle, so the removal can
  // follow once both are gone.
  Quillon_ReleaseHandle(vm);
  Quillon_ReleaseHandle(job_);
  job_ = 0;
  EXPECT_LT(WaitUntil_NowMs() - before, 10000);
  // Read right after the releases without turning the loop in between, which works because the
  // last release waits for the removal.
  EXPECT_EQ(Read(node + "cfgPath/"), "(unset)");
  ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);

  // Open again, the VM reads its metadata back.
  std::string id = MetadataValue(meta_, "VMId");
  ASSERT_EQ(Open(nullptr, config_, 0, &vm), QUILLON_OK);
  EXPECT_EQ(MetadataValue(meta_, "VMId"), id);
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonVMRegisteredTest, AVersionBelowEightFailsAndKeepsTheMetadataFile) {
  qtest::WriteFile(config_, "config.version = \"7\"\n");
  QuillonHandle vm = 0;
  // The metadata file of an earlier offline open, with the client's metadata.
  ASSERT_EQ(Open(nullptr, config_, QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
  // Gives the file content that a newly made one would lack, so the comparison below would notice
  // if the failed open had replaced it.
  ASSERT_EQ(QuillonHandle_SetProperties(vm, 60004, "base.rux", 0), QUILLON_OK);
  Quillon_ReleaseHandle(vm);
  std::string before = qtest::ReadFile(meta_);

  EXPECT_EQ(Open(nullptr, config_, 0, &vm), QUILLON_NOT_SUPPORTED_FOR_VM_VERSION);
  EXPECT_EQ(qtest::ReadFile(meta_), before);
  Quillon_ReleaseHandle(vm);

  // A metadata file the failed open made itself goes again.
  std::string other = dir_.Path("b.rux");
  qtest::WriteFile(other, "config.version = \"7\"\n");
  EXPECT_EQ(Open(nullptr, other, 0, &vm), QUILLON_NOT_SUPPORTED_FOR_VM_VERSION);
  EXPECT_FALSE(File_Exists(dir_.Path("b.ruxf").c_str()));
  // The configuration must not be left naming a metadata file that was removed again.
  EXPECT_EQ(qtest::ReadFile(other), "config.version = \"7\"\n");
  Quillon_ReleaseHandle(vm);
}

TEST_F(QuillonVMRegisteredTest, UnregisteringRemovesTheVMAndItsMetadataFile) {
  qtest::WriteFile(config_, kConfig);
  QuillonHandle vm = 0;
  ASSERT_EQ(Open(nullptr, config_, 0, &vm), QUILLON_OK);
  std::string node = NodeOf(vm);

  // Not while it runs.
  void *state = nullptr;
  // The power state is forced through the handle's state, so that the refusal can be tested
  // without a VM that really runs.
  ASSERT_NE(QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &state), nullptr);
  QuillonVMState *rec = static_cast<QuillonVMState *>(state);
  rec->powerState = QUILLON_VMPOWER_POWERED_ON;
  QuillonHandle about = 0;
  QuillonVM_Unregister(vm, 0, job_);
  EXPECT_EQ(Result(&about), QUILLON_VM_IS_RUNNING);
  Quillon_ReleaseHandle(about);
  // Has to be put back, or the next attempt would be refused for the same reason.
  rec->powerState = QUILLON_VMPOWER_POWERED_OFF;

  QuillonVM_Unregister(vm, 0, job_);
  EXPECT_EQ(Result(&about), QUILLON_OK);
  EXPECT_EQ(about, vm);
  Quillon_ReleaseHandle(about);
  // The handle is closed although the test still holds a reference, and that reference still has
  // to be released below.
  EXPECT_TRUE(QuillonHandle_IsClosed(vm));
  EXPECT_EQ(Read(node + "cfgPath/"), "(unset)");
  EXPECT_FALSE(File_Exists(meta_.c_str()));
  EXPECT_TRUE(File_Exists(config_.c_str())); // without option 2 the VM's files stay
  Quillon_ReleaseHandle(vm);
  QuillonVM_Unregister(vm, 0, job_);
  // The number no longer names a VM. The error is there without running the loop, so bad arguments
  // end the job inside the call.
  EXPECT_EQ(QuillonJob_GetError(job_), QUILLON_INVALID_ARG);
}

TEST_F(QuillonVMRegisteredTest, TheWaitForARunningVMsTreeHasItsLimit) {
  qtest::WriteFile(config_, kConfig);
  QuillonHandle vm = 0;
  ASSERT_EQ(Open(nullptr, config_, 0, &vm), QUILLON_OK);
  // The state pointer is optional; the wait needs the record alone.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, nullptr);
  ASSERT_NE(rec, nullptr);
  Preference_Init();
  // The preference counts seconds: with 1 the wait below has to take about 1000 ms.
  Preference_SetInt(1, QUILLON_VM_PREF_MOUNT_TIMEOUT);
  int64 before = WaitUntil_NowMs();
  EXPECT_EQ(QuillonVM_WaitMounted(rec), QUILLON_VMDB_ERROR);
  int64 took = WaitUntil_NowMs() - before;
  // The lower bound shows that the call really waited and leaves 100 ms for timer rounding; the
  // upper one shows that the shortened limit was used, with room for a slow machine.
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 5000);
  // The test sets the flag in place of a running VM whose tree gets attached; the wait then
  // succeeds.
  ASSERT_EQ(Vmdb_Set(host->ctx, (NodeOf(vm) + "ruxMounted/").c_str(), "1"), 0);
  EXPECT_EQ(QuillonVM_WaitMounted(rec), QUILLON_OK);
  // Takes the shortened limit away again, so that it does not carry over to tests run later in the
  // process.
  Preference_SetString(nullptr, QUILLON_VM_PREF_MOUNT_TIMEOUT);
  Preference_Exit();
  Quillon_ReleaseHandle(vm);
}

// Standalone, as the command-line tool runs it: the workers register the VM
// and, at the last release, remove it again.
class QuillonVMStandaloneTest : public QuillonVMTest {
 protected:
  // Both switches are set in the constructor, before the base SetUp runs.
  QuillonVMStandaloneTest() {
    standalone_ = true;
    hostServices_ = true;
  }
};

TEST_F(QuillonVMStandaloneTest, ARegisteredOpenOnTheWorkers) {
  std::string config = dir_.Path("a.rux");
  qtest::WriteFile(config, kConfig);
  QuillonVM_Open(host_, nullptr, config.c_str(), QUILLON_VMOPEN_UNATTENDED, nullptr, job_);
  // Blocks and turns no loop, since the library's own workers carry the open forward in this mode.
  ASSERT_EQ(QuillonJob_Wait(job_), QUILLON_OK);
  QuillonHandle vm = 0;
  ASSERT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &vm, 0), QUILLON_OK);
  std::string node;
  char *path = nullptr;
  // The path is copied into node now because it is needed after the VM handle is gone.
  ASSERT_EQ(QuillonHandle_GetVmdb(vm, nullptr, &path, nullptr), QUILLON_OK);
  node = path != nullptr ? path : "";
  free(path);
  EXPECT_EQ(node.rfind("/vm/#", 0), 0u) << node;
  // A search and not an exact comparison, as host services write this file.
  EXPECT_NE(qtest::ReadFile(config).find("extendedConfigFile = \"a.ruxf\""), std::string::npos);
  Quillon_ReleaseHandle(vm);
  Quillon_ReleaseHandle(job_);
  job_ = 0;
  // Order matters: once both references are gone the release work runs on the workers, and this
  // waits until that work has ended.
  QuillonAsyncOp_WaitAllEnded();
  // Host services remove the node on their own loop, after the last release.
  int64 deadline = WaitUntil_NowMs() + 10000;
  std::string cfgPath;
  // Polls until the node's value is gone or ten seconds have passed. The last value read stays in
  // cfgPath, so the check after the loop tells removal from a timeout.
  while ((cfgPath = VmdbTestRead(QuillonHost_GetCurrent()->ctx, (node + "cfgPath/").c_str())) !=
             "(unset)" &&
         WaitUntil_RemainingMs(deadline) > 0) {
    // With no descriptors to watch, this is a sleep of 10 ms between reads.
    poll(nullptr, 0, 10);
  }
  EXPECT_EQ(cfgPath, "(unset)");
}

TEST_F(QuillonVMRegisteredTest, ACreateNeedsItsPathAndLeavesNoCommand) {
  QuillonHandle description = 0;
  // Describes a VM by name but without a path, which is what makes the create below fail.
  ASSERT_EQ(QuillonPropertyList_CreateWithProperties(&description, QUILLON_PROP_VM_NAME, "x", 0),
            QUILLON_OK);
  QuillonVM_Create(host_, description, 0, job_);
  // Not 0, so that the 0 checked below has to come from the finished job.
  QuillonHandle vm = -1;
  EXPECT_EQ(Result(&vm), QUILLON_MISSING_REQUIRED_PROPERTY);
  EXPECT_EQ(vm, 0);
  Quillon_ReleaseHandle(description);

  char hostPath[VMDB_MAX_PATH];
  ASSERT_EQ(VMHS_GetLocalHostPath(host->vmhs, hostPath), 0);
  std::string path = dir_.Path("new/n.rux");
  // The folder "new" does not exist beforehand; the create makes it along with the configuration.
  QuillonVM_CreateByPath(host_, path.c_str(), job_);
  ASSERT_EQ(Result(&vm), QUILLON_OK);
  EXPECT_TRUE(File_Exists(path.c_str()));
  EXPECT_EQ(QuillonHandle_GetType(vm), QUILLON_HANDLETYPE_VM);
  Quillon_ReleaseHandle(vm);
  char first[VMDB_MAX_PATH];
  // One look at the end covers both creates: neither the refused nor the successful one may leave
  // a command element below the host's node.
  EXPECT_NE(Vmdb_GetNextSibling(host->ctx, (std::string(hostPath) + "util/vm/cmd/##").c_str(),
                                first),
            VMDB_S_OK);
}

// --- The clone clean-up ------------------------------------------------------------

class QuillonVMCloneTest : public QuillonVMTest {
 protected:
  void SetUp() override {
    QuillonVMTest::SetUp();
    // Source and clone get separate folders, so a relative metadata name copied from the source
    // finds nothing beside the clone.
    mkdir(dir_.Path("src").c_str(), 0755);
    mkdir(dir_.Path("clone").c_str(), 0755);
    source_ = dir_.Path("src/src.rux");
    clone_ = dir_.Path("clone/clone.rux");
    cloneMeta_ = dir_.Path("clone/clone.ruxf");
    // Metadata with a known id and a team membership, the two things a clone must not inherit. The
    // configurations are left to the tests, as their content is what varies.
    qtest::WriteFile(
        dir_.Path("src/src.ruxf"),
        "<Quillon version=\"1\">\n<VM>\n"
        "<VMId type=\"string\">01 02 03 04 05 06 07 08-09 0a 0b 0c 0d 0e 0f 10</VMId>\n"
        "<VMTeamId type=\"string\">team-1</VMTeamId>\n"
        "<ParentVMTeamPathName type=\"string\">/t/a.vmtm</ParentVMTeamPathName>\n"
        "<ruxPathName type=\"string\">src.rux</ruxPathName></VM></Quillon>");
  }
  std::string Value(const std::string &path, const char *name) {
    Dictionary *dict = Dictionary_Create();
    std::string out = "(no file)";
    // Reads one setting. A file that cannot be loaded gives "(no file)" and a missing key
    // "(none)", the same convention as MetadataValue.
    if (Dictionary_Load(dict, path.c_str(), DICT_LEVEL_SET)) {
      char *v = Dictionary_GetStringFmt(dict, nullptr, "%s", name);
      out = v != nullptr ? v : "(none)";
      free(v);
    }
    Dictionary_Free(dict);
    return out;
  }
  std::string source_, clone_, cloneMeta_;
};

TEST_F(QuillonVMCloneTest, TheCloneGetsItsOwnMetadataAndNoLANSegments) {
  // Four adapters for four outcomes: 0 is on a PVN, written in capitals, with an id; 1 uses
  // another type; 2 is a PVN adapter that is not present; 3 is on a PVN without an id or a
  // startConnected line.
  std::string cfg = "config.version = \"8\"\n"
                    "inVMTeam = \"TRUE\"\n"
                    "ethernet0.present = \"TRUE\"\n"
                    "ethernet0.connectionType = \"PVN\"\n"
                    "ethernet0.pvnId = \"52 aa\"\n"
                    "ethernet0.startConnected = \"TRUE\"\n"
                    "ethernet1.present = \"TRUE\"\n"
                    "ethernet1.connectionType = \"nat\"\n"
                    "ethernet2.present = \"FALSE\"\n"
                    "ethernet2.connectionType = \"pvn\"\n"
                    "ethernet3.present = \"TRUE\"\n"
                    "ethernet3.connectionType = \"pvn\"\n";
  qtest::WriteFile(source_, cfg + "extendedConfigFile = \"src.ruxf\"\n");
  // The clone starts as an exact copy, still naming the source's metadata file and still claiming
  // to be in a team.
  qtest::WriteFile(clone_, cfg + "extendedConfigFile = \"src.ruxf\"\n");
  ASSERT_EQ(QuillonVM_FixCloneFiles(source_.c_str(), clone_.c_str()), QUILLON_OK);

  EXPECT_EQ(Value(clone_, "extendedConfigFile"), "clone.ruxf");
  EXPECT_EQ(Value(clone_, "inVMTeam"), "FALSE");
  struct Adapter {
    int n;
    // A present PVN adapter becomes bridged, loses its pvnId and starts disconnected. The type is
    // matched without regard to case, so adapter 0's "PVN" counts, and adapter 3 gains a
    // startConnected line it did not have.
    const char *type, *pvnId, *startConnected;
  } adapters[] = {
      {0, "bridged", "(none)", "FALSE"},
      {1, "nat", "(none)", "(none)"},
      {2, "pvn", "(none)", "(none)"}, // not present: kept
      {3, "bridged", "(none)", "FALSE"},
  };
  for (const Adapter &a : adapters) {
    SCOPED_TRACE(a.n);
    std::string e = "ethernet" + std::to_string(a.n) + ".";
    EXPECT_EQ(Value(clone_, (e + "connectionType").c_str()), a.type);
    EXPECT_EQ(Value(clone_, (e + "pvnId").c_str()), a.pvnId);
    EXPECT_EQ(Value(clone_, (e + "startConnected").c_str()), a.startConnected);
  }
  std::string id = MetadataValue(cloneMeta_, "VMId");
  EXPECT_TRUE(IsSpacedUuid(id)) << id;
  EXPECT_NE(id, MetadataValue(dir_.Path("src/src.ruxf"), "VMId"));
  EXPECT_EQ(MetadataValue(cloneMeta_, "VMTeamId"), "(none)");
  EXPECT_EQ(MetadataValue(cloneMeta_, "ParentVMTeamPathName"), "(none)");
  EXPECT_EQ(MetadataValue(cloneMeta_, "ruxPathName"), "clone.rux");
  // The source keeps its own.
  EXPECT_EQ(MetadataValue(dir_.Path("src/src.ruxf"), "VMTeamId"), "team-1");
  // The original spelling also shows that the source configuration was not rewritten.
  EXPECT_EQ(Value(source_, "ethernet0.connectionType"), "PVN");

  // The clone opens as a VM of its own.
  QuillonHandle vm = 0, srcVm = 0;
  ASSERT_EQ(Open(nullptr, clone_, QUILLON_VMOPEN_OFFLINE, &vm), QUILLON_OK);
  ASSERT_EQ(Open(nullptr, source_, QUILLON_VMOPEN_OFFLINE, &srcVm), QUILLON_OK);
  // Both are open at once. Had the clone kept the source's identity, the second open could have
  // returned the first handle.
  EXPECT_NE(vm, srcVm);
  Quillon_ReleaseHandle(vm);
  Quillon_ReleaseHandle(srcVm);
}

TEST_F(QuillonVMCloneTest, WhatTheCleanUpLeavesAlone) {
  // Has a present PVN adapter, which a full clean-up would change to bridged; an unchanged clone
  // therefore shows that the clean-up stopped before editing it.
  std::string plain = "config.version = \"8\"\nethernet0.present = \"TRUE\"\n"
                      "ethernet0.connectionType = \"pvn\"\n";
  // Two groups of cases: without source metadata there is nothing to separate, so the call
  // succeeds and the clone stays byte for byte; after an error the clone's configuration must be
  // gone.
  struct Case {
    const char *name;
    const char *source; // null: no source file
    const char *clone;  // null: no clone file
    QuillonErrorCode want;
    bool cloneKept;
  } cases[] = {
      {"a source without metadata", "", "", QUILLON_OK, true},
      {"a metadata file that is not there", "extendedConfigFile = \"gone.ruxf\"\n", "", QUILLON_OK,
       true},
      {"no clone", "", nullptr, QUILLON_FILE_NOT_FOUND, false},
      {"no source", nullptr, "", QUILLON_FILE_NOT_FOUND, false},
      {"the older key naming a team", "quillonFile = \"team.vmtm\"\n", "",
       QUILLON_ERROR_INCORRECT_FILE_TYPE, false},
  };
  // Reached through the "quillonFile" key in the last case, which shows that this key is followed
  // too when extendedConfigFile is absent.
  qtest::WriteFile(dir_.Path("src/team.vmtm"), "<Quillon version=\"1\"><VMTeam/></Quillon>");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, including a clone that was kept. Failures of these calls
    // are ignored because the files may already be gone.
    unlink(source_.c_str());
    unlink(clone_.c_str());
    unlink(cloneMeta_.c_str());
    // A failed clean-up may have taken the folder along with the clone; if it is still there,
    // mkdir fails without harm.
    mkdir(dir_.Path("clone").c_str(), 0755);
    if (c.source != nullptr) {
      qtest::WriteFile(source_, plain + c.source);
    }
    if (c.clone != nullptr) {
      qtest::WriteFile(clone_, plain + c.clone);
    }
    EXPECT_EQ(QuillonVM_FixCloneFiles(source_.c_str(), clone_.c_str()), c.want);
    EXPECT_EQ(File_Exists(clone_.c_str()), c.cloneKept);
    if (c.cloneKept) {
      EXPECT_EQ(qtest::ReadFile(clone_), plain);
    }
    // Holds for all the cases: neither success without source metadata nor an error may leave a
    // metadata file beside the clone.
    EXPECT_FALSE(File_Exists(cloneMeta_.c_str()));
  }
}

} // namespace
