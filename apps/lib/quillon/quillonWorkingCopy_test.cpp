// Working copies on script handles: one copy at a time, the codes of handles
// that are not copies, files that went away or may not be written, a commit
// that writes through, a commit whose save fails, and the synchronous commit
// of a type without asynchronous hooks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "apps/lib/quillon/quillonHandle.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonScript.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/testing/testChild.h"

namespace {

#define CODE 51002

class QuillonWorkingCopyTest : public qtest::QuillonLibTest {
 protected:
  void SetUp() override {
    QuillonLibTest::SetUp();
    path_ = dir_.Path("a.vmac");
    ASSERT_EQ(QuillonScript_Create(host_, path_.c_str(), 0, &script_), QUILLON_OK);
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
  }
  void TearDown() override {
    Quillon_ReleaseHandle(job_);
    Quillon_ReleaseHandle(script_);
    QuillonLibTest::TearDown();
  }
  std::string Code(QuillonHandle h) {
    char *code = nullptr;
    EXPECT_EQ(QuillonHandle_GetProperties(h, CODE, &code, 0), QUILLON_OK);
    std::string s = code != nullptr ? code : "(none)";
    free(code);
    return s;
  }
  // The job's result after a commit: its handle (released here) and error.
  QuillonErrorCode Commit(QuillonHandle copy, QuillonHandle *about = nullptr) {
    QuillonHandle_CommitEdit(copy, 0, job_);
    Bool complete = FALSE;
    EXPECT_EQ(QuillonJob_IsComplete(job_, &complete), QUILLON_OK);
    EXPECT_TRUE(complete);
    QuillonHandle h = -1;
    EXPECT_EQ(QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &h, 0), QUILLON_OK);
    if (about != nullptr) {
      *about = h;
    }
    Quillon_ReleaseHandle(h);
    return QuillonJob_GetError(job_);
  }
  uint32 Busy(QuillonHandle h) {
    uint32 busy = 0xff;
    EXPECT_EQ(QuillonHandle_GetBusyFlags(h, &busy), QUILLON_OK);
    return busy;
  }

  std::string path_;
  QuillonHandle script_ = 0;
  QuillonHandle job_ = 0;
};

TEST_F(QuillonWorkingCopyTest, OneCopyAtATime) {
  QuillonHandle copy = 0, other = 7;
  ASSERT_EQ(QuillonHandle_BeginEdit(script_, 0, &copy), QUILLON_OK);
  EXPECT_TRUE(QuillonHandle_IsWorkingCopy(copy));
  EXPECT_FALSE(QuillonHandle_IsWorkingCopy(script_));
  QuillonHandle got = QuillonHandle_GetWorkingCopy(script_);
  EXPECT_EQ(got, copy);
  Quillon_ReleaseHandle(got);
  got = QuillonHandle_GetEditedHandle(copy);
  EXPECT_EQ(got, script_);
  Quillon_ReleaseHandle(got);

  EXPECT_EQ(QuillonHandle_BeginEdit(script_, 0, &other), QUILLON_HANDLE_WORKING_COPY_EXISTS);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(QuillonHandle_BeginEdit(copy, 0, &other), QUILLON_HANDLE_IS_WORKING_COPY);

  // A discard ends the edit; so does a commit, and the next edit may begin at once.
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
  EXPECT_TRUE(QuillonHandle_IsClosed(copy));
  EXPECT_EQ(QuillonHandle_GetWorkingCopy(script_), 0);
  Quillon_ReleaseHandle(copy);
  ASSERT_EQ(QuillonHandle_BeginEdit(script_, 0, &copy), QUILLON_OK);
  QuillonHandle about = 0;
  EXPECT_EQ(Commit(copy, &about), QUILLON_OK);
  EXPECT_EQ(about, script_);
  ASSERT_EQ(QuillonHandle_BeginEdit(script_, 0, &other), QUILLON_OK);

  // The committed copy is linked to nothing.
  EXPECT_EQ(Commit(copy, &about), QUILLON_HANDLE_NOT_EDITING);
  EXPECT_EQ(about, 0);
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_HANDLE_NOT_EDITING);
  QuillonHandle third = 0;
  EXPECT_EQ(QuillonHandle_BeginEdit(copy, 0, &third), QUILLON_HANDLE_IS_WORKING_COPY);
  EXPECT_EQ(QuillonHandle_GetEditedHandle(copy), 0);
  Quillon_ReleaseHandle(copy);
  EXPECT_EQ(QuillonHandle_DiscardEdit(other), QUILLON_OK);
  Quillon_ReleaseHandle(other);
}

TEST_F(QuillonWorkingCopyTest, HandlesThatAreNoCopiesAreRefused) {
  QuillonHandle about = -1;
  EXPECT_EQ(QuillonHandle_DiscardEdit(script_), QUILLON_HANDLE_NOT_EDITING);
  EXPECT_EQ(Commit(script_, &about), QUILLON_HANDLE_NOT_EDITING);
  EXPECT_EQ(about, 0);
  EXPECT_EQ(QuillonHandle_DiscardEdit(9999), QUILLON_INVALID_ARG);
  EXPECT_EQ(Commit(9999, &about), QUILLON_INVALID_ARG);
  QuillonHandle copy = 5;
  EXPECT_EQ(QuillonHandle_BeginEdit(9999, 0, &copy), QUILLON_INVALID_ARG);
  EXPECT_EQ(copy, 0);
  EXPECT_EQ(QuillonHandle_BeginEdit(script_, 0, nullptr), QUILLON_INVALID_ARG);
  // A job is no persistable object.
  EXPECT_EQ(QuillonHandle_BeginEdit(job_, 0, &copy), QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE);
  EXPECT_EQ(copy, 0);
}

TEST_F(QuillonWorkingCopyTest, AFileThatWentAwayIsNotEdited) {
  ASSERT_EQ(unlink(path_.c_str()), 0);
  QuillonHandle copy = 5;
  EXPECT_EQ(QuillonHandle_BeginEdit(script_, 0, &copy), QUILLON_FILE_NOT_FOUND);
  EXPECT_EQ(copy, 0);
  EXPECT_EQ(QuillonHandle_GetWorkingCopy(script_), 0);

  // Nor is one committed that went away during the edit.
  qtest::WriteFile(path_, "");
  ASSERT_EQ(QuillonHandle_BeginEdit(script_, 0, &copy), QUILLON_OK);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  QuillonHandle about = -1;
  EXPECT_EQ(Commit(copy, &about), QUILLON_FILE_NOT_FOUND);
  EXPECT_EQ(about, 0);
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
  Quillon_ReleaseHandle(copy);
}

// Run as nobody on a file of root's that nobody may read but not write.
TEST_F(QuillonWorkingCopyTest, AFileThatMayNotBeWrittenIsNotEdited) {
  if (testChild::IsNobodyChild()) {
    QuillonHandle script = 0;
    ASSERT_EQ(QuillonScript_Open(host_, getenv(testChild::ChildVar()), &script), QUILLON_OK);
    QuillonHandle copy = 5;
    EXPECT_EQ(QuillonHandle_BeginEdit(script, 0, &copy), QUILLON_FILE_ACCESS_ERROR);
    EXPECT_EQ(copy, 0);
    Quillon_ReleaseHandle(script);
    return;
  }
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  if (geteuid() != 0) {
    QuillonHandle copy = 5;
    EXPECT_EQ(QuillonHandle_BeginEdit(script_, 0, &copy), QUILLON_FILE_ACCESS_ERROR);
    EXPECT_EQ(copy, 0);
    return;
  }
  std::string output;
  EXPECT_EQ(testChild::RunCurrentTestAsNobody(path_, &output), 0) << output;
}

TEST_F(QuillonWorkingCopyTest, ACommitWritesThroughAndTellsBothHandles) {
  int copyEvents = 0, editedEvents = 0;
  auto count = [](QuillonHandle, int32, QuillonHandle, void *n) { ++*static_cast<int *>(n); };
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(script_, 0, &copy), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_AddEventCallback(copy, QUILLON_EVENT_PROPERTIES_CHANGED, count,
                                           &copyEvents),
            QUILLON_OK);
  ASSERT_EQ(QuillonHandle_AddEventCallback(script_, QUILLON_EVENT_PROPERTIES_CHANGED, count,
                                           &editedEvents),
            QUILLON_OK);
  ASSERT_EQ(QuillonHandle_SetProperties(copy, CODE, "power on", 0), QUILLON_OK);
  copyEvents = 0;
  EXPECT_EQ(Code(script_), "");
  EXPECT_EQ(qtest::ReadFile(path_).find("power on"), std::string::npos);

  QuillonHandle about = 0;
  EXPECT_EQ(Commit(copy, &about), QUILLON_OK);
  EXPECT_EQ(about, script_);
  EXPECT_EQ(Code(script_), "power on");
  EXPECT_NE(qtest::ReadFile(path_).find("power on"), std::string::npos);
  EXPECT_EQ(copyEvents, 1);
  EXPECT_EQ(editedEvents, 1);
  EXPECT_EQ(Busy(script_), 0u);
  EXPECT_EQ(Busy(copy), 0u);
  Quillon_ReleaseHandle(copy);

  // A script opened from the file afterwards reads the committed code.
  QuillonHandle again = 0;
  ASSERT_EQ(QuillonScript_Open(host_, path_.c_str(), &again), QUILLON_OK);
  EXPECT_EQ(again, script_);
  Quillon_ReleaseHandle(again);
}

TEST_F(QuillonWorkingCopyTest, ASaveThatFailsLeavesBothHandlesIdle) {
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(script_, 0, &copy), QUILLON_OK);
  std::string big(64 * 1024, 'x');
  ASSERT_EQ(QuillonHandle_SetProperties(copy, CODE, big.c_str(), 0), QUILLON_OK);
  std::string before = qtest::ReadFile(path_);

  // Files of this process may not grow beyond 4 KB while the commit runs.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore = {}, oldAction;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  QuillonHandle about = 0;
  QuillonErrorCode err = Commit(copy, &about);
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &oldAction, nullptr);

  EXPECT_NE(err, QUILLON_OK);
  EXPECT_EQ(about, script_);
  EXPECT_EQ(Busy(script_), 0u);
  EXPECT_EQ(Busy(copy), 0u);
  EXPECT_EQ(qtest::ReadFile(path_), before);
  // Both are idle: the copy takes no second commit, the script a new edit.
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_HANDLE_NOT_EDITING);
  QuillonHandle next = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(script_, 0, &next), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_DiscardEdit(next), QUILLON_OK);
  Quillon_ReleaseHandle(next);
  Quillon_ReleaseHandle(copy);
}

// Standalone, where completions run on the workers: a script has no
// asynchronous hook, so its job is complete when the commit returns.
class QuillonWorkingCopyStandaloneTest : public QuillonWorkingCopyTest {
 protected:
  QuillonWorkingCopyStandaloneTest() { standalone_ = true; }
};

TEST_F(QuillonWorkingCopyStandaloneTest, ATypeWithoutAsynchronousHooksCommitsAtOnce) {
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    QuillonHandle copy = 0;
    ASSERT_EQ(QuillonHandle_BeginEdit(script_, 0, &copy), QUILLON_OK);
    std::string code = "step " + std::to_string(i);
    ASSERT_EQ(QuillonHandle_SetProperties(copy, CODE, code.c_str(), 0), QUILLON_OK);
    EXPECT_EQ(Commit(copy), QUILLON_OK);
    EXPECT_EQ(Code(script_), code);
    EXPECT_EQ(QuillonJob_Wait(job_), QUILLON_OK);
    Quillon_ReleaseHandle(copy);
  }
}

} // namespace
