// The completion callback object: one signal per job from its results, the
// second completion of a job handed on only logged, the results read by index,
// and the signals coming from the loop that runs the library's completions.
#include "apps/lib/quillonxx/callback.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "apps/lib/quillon/quillonHost.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

// What the slots of one object heard, in order: "done" or "error <code>".
struct Heard {
  std::vector<std::string> events;
  quillon::Callback *doneObject = nullptr;

  void Connect(quillon::Callback *cb) {
    cb->doneSignal.connect([this](quillon::Callback *c) {
      events.push_back("done");
      doneObject = c;
    });
    cb->errorSignal.connect([this](const quillon::Error &e) {
      events.push_back("error " + std::to_string(e.GetCode()) + " " + e.what());
    });
  }
};

std::string ErrorEvent(int code) {
  return "error " + std::to_string(code) + " " + quillon::GetErrorText(code);
}

// The code a call throws as quillon::Error; -1 when it returns.
template <typename Call>
int ThrownCode(Call call) {
  try {
    call();
  } catch (const quillon::Error &e) {
    return e.GetCode();
  }
  return -1;
}

// The embedded library: a completion runs at once in the reporting thread.
// The tests play the operations a job waits for through the job itself.
class CallbackTest : public qtest::QuillonEmbeddedTest {};

TEST_F(CallbackTest, OneSignalFromTheResults) {
  struct Case {
    const char *name;
    std::vector<QuillonErrorCode> results; // one operation each, counted under a hold
    std::string heard;
  };
  const Case cases[] = {
      {"no result at all", {}, "done"},
      {"three results free of errors", {0, 0, 0}, "done"},
      {"the second of three is 3006", {0, 3006, 0}, ErrorEvent(3006)},
      {"the first error found counts", {0, 3006, 4000}, ErrorEvent(3006)},
      {"a code without text of its own", {7004}, ErrorEvent(7004)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Heard heard;
    quillon::Callback *cb = new quillon::Callback;
    heard.Connect(cb);
    QuillonHandle job = cb->GetJob();
    ASSERT_EQ(QuillonHandle_GetType(job), QUILLON_HANDLETYPE_JOB);
    ASSERT_EQ(QuillonJob_BeginHold(job), QUILLON_OK);
    for (size_t i = 0; i < c.results.size(); i++) {
      QuillonJob_ExpectMore(job);
    }
    for (QuillonErrorCode e : c.results) {
      QuillonJob_Complete(job, 0, e);
    }
    EXPECT_TRUE(heard.events.empty()); // held: nothing has completed yet
    QuillonJob_EndHold(job);
    EXPECT_EQ(heard.events, std::vector<std::string>{c.heard});
    if (c.heard == "done") {
      EXPECT_EQ(heard.doneObject, cb);
    }
    // The object has gone and taken its job with it.
    EXPECT_FALSE(QuillonHandle_IsValid(job));
  }
}

TEST_F(CallbackTest, ResultsReadByIndex) {
  quillon::Callback *cb = new quillon::Callback;
  Heard heard;
  heard.Connect(cb);
  QuillonHandle job = cb->GetJob();
  QuillonHandle list = 0;
  ASSERT_EQ(Quillon_CreateHandle(QUILLON_HANDLETYPE_PROPERTY_LIST, &list), QUILLON_OK);
  // Two operations, held open while the results are read: result 0 succeeded
  // with a handle and a number, result 1 failed with 4000.
  ASSERT_EQ(QuillonJob_BeginHold(job), QUILLON_OK);
  QuillonJob_ExpectMore(job);
  QuillonJob_ExpectMore(job);
  QuillonJob_Complete(job, 0, QUILLON_OK);
  QuillonJob_SetResultHandle(job, QUILLON_PROP_JOB_OPENED_HANDLE, list);
  QuillonJob_SetResultInt(job, 63014, 77);
  QuillonJob_Complete(job, 0, QUILLON_VM_NOT_FOUND);
  QuillonJob_SetResultInt(job, 63014, 5);

  struct Case {
    const char *name;
    int index;
    int id;
    int thrown; // -1: returns value
    int value;
  };
  const Case cases[] = {
      {"a number of a good result", 0, 63014, -1, 77},
      {"the error of a good result", 0, QUILLON_PROP_JOB_ERROR, -1, 0},
      {"an index below 0 reads the first", -1, 63014, -1, 77},
      {"a failed result throws its error", 1, 63014, QUILLON_VM_NOT_FOUND, 0},
      {"past the last result", 2, 63014, QUILLON_ERROR_BAD_VM_INDEX, 0},
      {"a property the result lacks", 0, 63015, QUILLON_UNRECOGNIZED_PROPERTY, 0},
      {"an id the job has no row for", 0, 12345, QUILLON_UNRECOGNIZED_PROPERTY, 0},
      {"a string property is no integer", 0, QUILLON_PROP_JOB_FOUND_VM_PATH, QUILLON_INVALID_ARG,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int value = -1;
    int thrown = ThrownCode([&] { value = cb->GetIntResult(c.index, c.id); });
    EXPECT_EQ(thrown, c.thrown);
    if (c.thrown == -1) {
      EXPECT_EQ(value, c.value);
    }
  }
  // The exception of a failed result names its code with the code's text.
  try {
    cb->GetIntResult(1, 63014);
    ADD_FAILURE() << "no exception";
  } catch (const cui::Error &e) {
    EXPECT_STREQ(e.what(), "The virtual machine cannot be found");
  }
  // A handle read so is the caller's reference.
  int handle = cb->GetIntResult(0, QUILLON_PROP_JOB_OPENED_HANDLE);
  EXPECT_EQ(handle, list);
  EXPECT_EQ(QuillonHandle_GetRefCount(list), 3); // the test, the result, the read
  QuillonHandle_Release(handle);
  QuillonHandle_Release(list);

  EXPECT_TRUE(heard.events.empty());
  QuillonJob_EndHold(job);
  EXPECT_EQ(heard.events, std::vector<std::string>{ErrorEvent(QUILLON_VM_NOT_FOUND)});
}

TEST_F(CallbackTest, DoneSlotReadsTheHandleTheJobMade) {
  quillon::Callback *cb = new quillon::Callback;
  QuillonHandle made = 0;
  ASSERT_EQ(Quillon_CreateHandle(QUILLON_HANDLETYPE_PROPERTY_LIST, &made), QUILLON_OK);
  QuillonHandle read = 0;
  cb->doneSignal.connect(
      [&](quillon::Callback *c) { read = c->GetIntResult(0, QUILLON_PROP_JOB_OPENED_HANDLE); });
  QuillonJob_CompleteWithHandle(cb->GetJob(), made, QUILLON_OK, QUILLON_PROP_JOB_OPENED_HANDLE,
                                made);
  EXPECT_EQ(read, made);
  QuillonHandle_Release(read);
  QuillonHandle_Release(made);
}

TEST_F(CallbackTest, AThrowingSlotStillEndsTheObject) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  quillon::Callback *cb = new quillon::Callback;
  cb->errorSignal.connect([](const quillon::Error &e) { throw e; });
  QuillonHandle job = cb->GetJob();
  QuillonJob_Complete(job, 0, QUILLON_VM_NOT_RUNNING);
  EXPECT_FALSE(QuillonHandle_IsValid(job));
  std::string expected = "quillon callback " + std::to_string(job) +
                         ": uncaught exception: The virtual machine needs to be powered on\n";
  EXPECT_NE(log.Text().find(expected), std::string::npos) << log.Text();
}

TEST_F(CallbackTest, DeletedBeforeItsJobCompletedSignalsNothing) {
  Heard heard;
  quillon::Callback *cb = new quillon::Callback;
  heard.Connect(cb);
  QuillonHandle job = cb->GetJob();
  QuillonHandle_AddRef(job); // an operation still holds the job
  delete cb;
  QuillonJob_Complete(job, 0, QUILLON_OK);
  EXPECT_TRUE(heard.events.empty());
  QuillonHandle_Release(job);
}

// The library started with a host: the job handed to its own operations.
class CallbackLibTest : public qtest::QuillonLibTest {
 protected:
  void SetUp() override {
    qtest::QuillonLibTest::SetUp();
    vms_ = dir_.Path("vms");
    ASSERT_EQ(mkdir(vms_.c_str(), 0755), 0);
    qtest::WriteFile(vms_ + "/a.rux", "guestOS = \"otherlinux\"\n");
  }
  std::string vms_;
};

TEST_F(CallbackLibTest, AJobHandedToTwoCallsLogsTheSecondCompletion) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  Heard heard;
  quillon::Callback *cb = new quillon::Callback;
  heard.Connect(cb);
  QuillonHandle job = cb->GetJob();
  QuillonHandle_AddRef(job); // kept to hand it to a second call

  Quillon_FindVMFiles(host_, 0, vms_.c_str(), 0x5000, 0, job);
  ASSERT_TRUE(CompleteJob(job));
  EXPECT_EQ(heard.events, std::vector<std::string>{"done"});
  std::string warning = "quillon callback " + std::to_string(job) +
                        " unexpectedly signalled more than once\n";
  EXPECT_EQ(log.Text().find(warning), std::string::npos);

  // The second call fails (its folder is missing), but nobody hears of it.
  Quillon_FindVMFiles(host_, 0, dir_.Path("missing").c_str(), 0x5000, 0, job);
  ASSERT_TRUE(CompleteJob(job));
  EXPECT_EQ(QuillonJob_GetError(job), QUILLON_FILE_NOT_FOUND);
  EXPECT_EQ(heard.events, std::vector<std::string>{"done"});
  std::string text = log.Text();
  size_t at = text.find(warning);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << text;
  QuillonHandle_Release(job);
}

// Standalone: completions run on the library's own loop, turned by its worker
// threads, whichever thread reported last.
class CallbackStandaloneTest : public CallbackLibTest {
 protected:
  CallbackStandaloneTest() { standalone_ = true; }
};

TEST_F(CallbackStandaloneTest, SignalsComeFromTheLibrarysLoop) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread::id emittedOn;
  std::string heard;
  quillon::Callback *cb = new quillon::Callback;
  cb->errorSignal.connect([&](const quillon::Error &e) {
    heard = ErrorEvent(e.GetCode());
    emittedOn = std::this_thread::get_id();
    EXPECT_EQ(write(fds[1], "x", 1), 1);
  });
  cb->doneSignal.connect([&](quillon::Callback *) {
    heard = "done";
    EXPECT_EQ(write(fds[1], "x", 1), 1);
  });
  QuillonHandle job = cb->GetJob();
  // The operation ends in this thread; its completion waits for the loop.
  QuillonJob_Complete(job, 0, QUILLON_VM_NOT_RUNNING);
  short revents = 0;
  ASSERT_EQ(WaitUntil_Fd(fds[0], POLLIN, 10000, &revents), 1);
  EXPECT_EQ(heard, ErrorEvent(QUILLON_VM_NOT_RUNNING));
  EXPECT_NE(emittedOn, std::this_thread::get_id());
  close(fds[0]);
  close(fds[1]);
}

} // namespace
