// Deleting VMs of configuration version 7 through the VM handle's
// unregistration with option 2: the files of the list beside real
// configurations and disks, what stays (folders, a missing disk), and the
// paths a configuration may name outside the VM's folders, which stay whole.
#include "apps/lib/quillon/quillonLegacyVM.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "lib/disklib/diskLib.h"

namespace {

// Each test lays out a version 7 VM below the temporary folder, deletes it through the library and
// checks which paths are left. Delete carries the main path: the one job made in SetUp opens the
// configuration offline, yields the VM handle, then runs the unregistration whose error comes
// back. The other helpers take paths relative to that same folder, where "outside" stands beside
// the VM's own "vm" and must keep what does not belong to the VM.
class QuillonLegacyVMTest : public qtest::QuillonLibTest {
 protected:
  void SetUp() override {
    QuillonLibTest::SetUp();
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
    ASSERT_EQ(mkdir(dir_.Path("outside").c_str(), 0755), 0);
  }
  void TearDown() override {
    Quillon_ReleaseHandle(job_);
    QuillonLibTest::TearDown();
  }
  std::string P(const std::string &rel) { return dir_.Path(rel); }
  void Touch(const std::string &rel) { qtest::WriteFile(P(rel), "x\n"); }
  // lstat looks at the name itself, so a symbolic link counts even when its target is gone, and
  // the removal of a link can be told from the removal of what it points to.
  bool Exists(const std::string &rel) {
    struct stat st;
    return lstat(P(rel).c_str(), &st) == 0;
  }
  // A fatal assertion here returns from this helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void MakeDisk(const std::string &rel) {
    ASSERT_TRUE(qtest::MakeSmallDisk(P(rel), DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE));
  }
  // Opens the configuration offline and unregisters it with option 2: the
  // job's error.
  QuillonErrorCode Delete(const std::string &rel) {
    QuillonVM_Open(host_, nullptr, P(rel).c_str(), QUILLON_VMOPEN_OFFLINE, nullptr, job_);
    if (!CompleteJob(job_) || QuillonJob_GetError(job_) != QUILLON_OK) {
      // ADD_FAILURE serves here because the ASSERT macros need a function that returns void.
      ADD_FAILURE() << "the open of " << rel << " failed";
      return -1;
    }
    QuillonHandle vm = 0;
    EXPECT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &vm, 0), QUILLON_OK);
    // The job is used again for the second operation, so the VM handle has to be taken out of it
    // before this call.
    QuillonVM_Unregister(vm, QUILLON_VMUNREGISTER_DELETE_FILES, job_);
    QuillonErrorCode err = CompleteJob(job_) ? QuillonJob_GetError(job_) : -1;
    Quillon_ReleaseHandle(vm);
    return err;
  }
  QuillonHandle job_ = 0;
};

TEST_F(QuillonLegacyVMTest, EveryFileOfTheListGoesAndTheVMFolderWithThem) {
  ASSERT_EQ(mkdir(P("vm").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("vm/scripts").c_str(), 0755), 0);
  // The second disk is configured but never made. The test still expects success, so a missing
  // disk must not count as one that cannot be deleted.
  qtest::WriteFile(P("vm/a.rux"), "config.version = \"7\"\nvirtualHW.version = \"3\"\n"
                                  "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"d.qdsk\"\n"
                                  "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"gone.qdsk\"\n"
                                  "nvram = \"a.nvram\"\n");
  ASSERT_NO_FATAL_FAILURE(MakeDisk("vm/d.qdsk"));
  // The names follow the configuration ("a"), the disk ("d.vmss") or neither ("core.4711"), and
  // the last one lies in a folder below the VM's.
  const char *const files[] = {
      "vm/a.rux.bak",   "vm/a.rux.sav",   "vm/qorvex.log", "vm/qorvex-0.log", "vm/qorvex-999.log",
      "vm/a.vmem",      "vm/core",        "vm/core.4711",  "vm/qorvex-core2", "vm/a.nvram",
      "vm/a.nvram.sav", "vm/a.png",       "vm/a.png.sav",  "vm/a.vmsn",       "vm/a.vmss",
      "vm/gmon.perf",   "vm/gmon.kstats", "vm/d.vmss",     "vm/scripts/s.xml"};
  for (const char *f : files) {
    Touch(f);
  }
  EXPECT_EQ(Delete("vm/a.rux"), QUILLON_OK);
  for (const char *f : files) {
    EXPECT_FALSE(Exists(f)) << f;
  }
  // A folder goes only once it is empty, so this also proves that the disk and "scripts", which
  // are not in the list, are gone.
  EXPECT_FALSE(Exists("vm")) << "the emptied folder goes";
}

TEST_F(QuillonLegacyVMTest, TheWorkingFolderAFolderInTheListAndAPathWithoutADot) {
  struct Case {
    const char *name;
    const char *config; // in the VM's folder "vm"
    const char *body;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    bool folderKept;
  };
  // In the second case nothing follows a dot that could be replaced, so the memory file of "plain"
  // is "plainvmem", while the backup simply adds its ending: "plain.bak". In the first,
  // "vm/a.vmsn" stays because the checkpoint is looked for in "undo".
  const Case cases[] = {
      {"the relative working folder \"undo\" holds the checkpoint and screenshot",
       "a.rux",
       "workingDir = \"undo\"\n",
       {"vm/undo/a.vmsn", "vm/undo/a.vmss", "vm/undo/a.png", "vm/undo/a.png.sav", "vm/a.rux"},
       {"vm/undo", "vm/a.vmsn"},
       true},
      {"a configuration name without a dot",
       "plain",
       "",
       {"vm/plainvmem", "vm/plain.bak", "vm/plain", "vm/qorvex.log"},
       {},
       false},
      {"a listed name that is a folder stays, and with it the VM's folder",
       "a.rux",
       "",
       {"vm/a.rux", "vm/a.rux.bak"},
       {"vm/a.vmem", "vm/a.vmem/inner"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the folder "vm", and the first and last leave it behind, so each starts by
    // clearing it.
    ASSERT_EQ(system(("rm -rf " + P("vm")).c_str()), 0);
    ASSERT_EQ(mkdir(P("vm").c_str(), 0755), 0);
    if (strstr(c.body, "undo") != nullptr) {
      ASSERT_EQ(mkdir(P("vm/undo").c_str(), 0755), 0);
    }
    qtest::WriteFile(P("vm/") + c.config, std::string("config.version = \"7\"\n") + c.body);
    for (const std::string &f : c.gone) {
      // The configuration was written just above, and Touch would put its own text in place of the
      // version line.
      if (f != std::string("vm/") + c.config) {
        Touch(f);
      }
    }
    for (const std::string &f : c.kept) {
      // This name has to be a folder, made before "vm/a.vmem/inner" is touched, so it comes first
      // in the kept list.
      if (f == "vm/a.vmem") {
        ASSERT_EQ(mkdir(P(f).c_str(), 0755), 0);
      } else if (f != "vm/undo") {
        Touch(f);
      }
    }
    EXPECT_EQ(Delete(std::string("vm/") + c.config), QUILLON_OK);
    for (const std::string &f : c.gone) {
      EXPECT_FALSE(Exists(f)) << f;
    }
    for (const std::string &f : c.kept) {
      EXPECT_TRUE(Exists(f)) << f;
    }
    EXPECT_EQ(Exists("vm"), c.folderKept);
  }
}

TEST_F(QuillonLegacyVMTest, PathsOutsideTheVMsFoldersStayWhole) {
  ASSERT_EQ(mkdir(P("vm").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(MakeDisk("outside/e.qdsk"));
  ASSERT_NO_FATAL_FAILURE(MakeDisk("outside/linked.qdsk"));
  ASSERT_NO_FATAL_FAILURE(MakeDisk("vm/own.qdsk"));
  const char *const precious[] = {"outside/victim.log", "outside/nv", "outside/host.log",
                                  "outside/target"};
  // Left out of the list below because this file is expected to go: it lies in the configured
  // working folder.
  Touch("outside/a.vmsn");
  for (const char *f : precious) {
    Touch(f);
  }
  // Links in the VM's folder to files and a disk outside it.
  ASSERT_EQ(symlink(P("outside/target").c_str(), P("vm/a.vmem").c_str()), 0);
  ASSERT_EQ(symlink(P("outside/linked.qdsk").c_str(), P("vm/l.qdsk").c_str()), 0);
  ASSERT_EQ(symlink(P("outside").c_str(), P("vm/scripts").c_str()), 0);
  qtest::WriteFile(P("outside/s.xml"), "<x/>\n");
  // The paths lead outside in several ways: absolute, relative with "..", through a link, and by a
  // working folder that reaches "outside" only after its ".." is resolved.
  qtest::WriteFile(P("vm/a.rux"),
                   "config.version = \"7\"\n"
                   "log.fileName = \"" +
                       P("outside/victim.log") +
                       "\"\n"
                       "nvram = \"../outside/nv\"\n"
                       "migrate.hostlog = \"" +
                       P("outside/host.log") +
                       "\"\n"
                       "workingDir = \"" +
                       P("vm") +
                       "/../outside\"\n"
                       "scsi0.present = \"TRUE\"\n"
                       "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"" +
                       P("outside/e.qdsk") +
                       "\"\n"
                       "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"l.qdsk\"\n"
                       "scsi0:2.present = \"TRUE\"\nscsi0:2.fileName = \"own.qdsk\"\n");
  // A path that is passed over is no failure, so the job still ends well.
  EXPECT_EQ(Delete("vm/a.rux"), QUILLON_OK);
  for (const char *f : precious) {
    EXPECT_TRUE(Exists(f)) << f;
  }
  EXPECT_TRUE(Exists("outside/e.qdsk"));
  EXPECT_TRUE(Exists("outside/linked.qdsk"));
  EXPECT_TRUE(Exists("outside/s.xml")) << "a scripts link is no scripts folder";
  // The working folder holds the checkpoint, and only such files go there.
  EXPECT_FALSE(Exists("outside/a.vmsn"));
  // The links themselves and the VM's own disk go.
  EXPECT_FALSE(Exists("vm/a.vmem"));
  // The link goes while "outside/linked.qdsk", the disk behind it, was found whole above.
  EXPECT_FALSE(Exists("vm/l.qdsk"));
  EXPECT_FALSE(Exists("vm/scripts"));
  EXPECT_FALSE(Exists("vm/own.qdsk"));
  EXPECT_FALSE(Exists("vm/a.rux"));
}

TEST_F(QuillonLegacyVMTest, ADiskTheLibraryCannotDeleteStopsEverything) {
  ASSERT_EQ(mkdir(P("vm").c_str(), 0755), 0);
  // Plain text under a disk's name makes the disk library fail, unlike the missing disk of the
  // first test.
  qtest::WriteFile(P("vm/bad.qdsk"), "not a disk at all\n");
  qtest::WriteFile(P("vm/a.rux"), "config.version = \"7\"\n"
                                  "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"bad.qdsk\"\n");
  Touch("vm/a.vmem");
  // The -1 of the deletion reaches the job as this error. The memory file and the configuration
  // checked next show that disks are tried before anything else.
  EXPECT_EQ(Delete("vm/a.rux"), QUILLON_VMDB_ERROR);
  EXPECT_TRUE(Exists("vm/a.vmem"));
  EXPECT_TRUE(Exists("vm/a.rux"));
  // Without a configuration path there is nothing to go by.
  EXPECT_EQ(QuillonLegacyVM_DeleteFiles(P("vm/none.rux").c_str()), -1);
  EXPECT_EQ(QuillonLegacyVM_DeleteFiles(nullptr), -1);
  EXPECT_EQ(QuillonLegacyVM_Delete(nullptr, "/vm/#1/", TRUE), -1);
}

} // namespace
