/*
 * Exercises the built-in back ends against real files in a temporary directory, and the status
 * codes by themselves. The fixture starts the manager before each of its tests and shuts it down
 * afterwards, so a test that calls AIOMgr_Exit itself must start it again. Transfers are checked
 * both through a callback, recorded in a Completion, and through the returned status. The read and
 * write counters can't be queried, so they are checked by way of the log lines that the back ends
 * write at exit.
 */
#include "lib/aiomgr/aiomgr.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "lib/file/fileIO.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"

namespace {

// The manager is shut down before the directory is removed, the reverse of the order in SetUp.
class AIOMgrTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/aiomgrXXXXXX"));
    ASSERT_TRUE(AIOMgr_Init());
  }
  void TearDown() override {
    AIOMgr_Exit();
    ASSERT_TRUE(tmp_.Remove());
  }
  std::string Path(const char *name) const { return tmp_.Path(name); }
  qtest::TempDir tmp_;
};

// Records what a callback was given. calls exposes a callback that runs twice or not at all, and
// the initial status has kind 15, which none of the back ends here produces, so it can't pass for
// a real one.
struct Completion {
  int calls = 0;
  void *token = nullptr;
  uint64 bytes = 0;
  AIOMgrError status = 0xFFFFFFFF;
  // Static so that it fits AIOMgrCallback; the object comes in through data.
  static void Done(void *data, void *token, uint64 bytes, AIOMgrError status) {
    Completion *c = static_cast<Completion *>(data);
    c->calls++;
    c->token = token;
    c->bytes = bytes;
    c->status = status;
  }
};

TEST_F(AIOMgrTest, BackEndsAreFoundByNameInAnyCase) {
  struct Case {
    const char *name;
    uint32 kind;
  };
  const Case cases[] = {
      {nullptr, AIOMGR_KIND_SUCCESS}, {"simple", AIOMGR_KIND_SUCCESS},
      {"UNBUF", AIOMGR_KIND_SUCCESS}, {"unbufsan", AIOMGR_KIND_SUCCESS},
      {"Fancy", AIOMGR_KIND_INVALID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // A marker that is never dereferenced. It shows whether AIOMgr_Open stored anything in the
    // handle.
    AIOMgrHandle *h = reinterpret_cast<AIOMgrHandle *>(0x1);
    // OpenOrCreate because the successful cases all open the same file, which only the first of
    // them creates.
    AIOMgrError err = AIOMgr_Open(&h, Path("f").c_str(), AccessRead | AccessWrite, OpenOrCreate,
                                  c.name);
    EXPECT_EQ(AIOMGR_KIND(err), c.kind);
    if (c.kind == AIOMGR_KIND_SUCCESS) {
      ASSERT_NE(h, reinterpret_cast<AIOMgrHandle *>(0x1));
      AIOMgr_Close(h);
    } else {
      EXPECT_EQ(h, reinterpret_cast<AIOMgrHandle *>(0x1)); // untouched
      EXPECT_STREQ(AIOMgr_Err2String(err), "Invalid IO manager type");
    }
  }
}

TEST_F(AIOMgrTest, OpenFailuresCarryTheFileIOResult) {
  AIOMgrHandle *h = nullptr;
  AIOMgrError err = AIOMgr_Open(&h, Path("missing").c_str(), AccessRead, OpenExisting, "Simple");
  // FileIO results other than success, the general error and end of file are passed on unchanged
  // in bits 4-7, above kind 3.
  EXPECT_EQ(err, (uint32)(FILEIO_FILE_NOT_FOUND << 4 | AIOMGR_KIND_FILEIO));
  EXPECT_EQ(h, nullptr);
}

TEST_F(AIOMgrTest, QueueWritesReadsAndReportsEndOfFile) {
  for (const char *backend : {"Simple", "Unbuf", "UnbufSAN"}) {
    SCOPED_TRACE(backend);
    AIOMgrHandle *h = nullptr;
    // Each back end gets a file named after itself, so CreateNew finds none in the way.
    ASSERT_EQ(AIOMgr_Open(&h, Path(backend).c_str(), AccessRead | AccessWrite, CreateNew, backend),
              0u);
    char a[100], b[412];
    memset(a, 'a', sizeof a);
    memset(b, 'b', sizeof b);
    struct iovec out[2] = {{a, sizeof a}, {b, sizeof b}};
    Completion done;
    void *token = &done;
    // Two buffers, 100 + 412 = 512 bytes, written at offset 512 of an empty file. The size must
    // then be 1024, which shows that the offset was honoured.
    EXPECT_EQ(AIOMgr_Queue(h, out, 2, TRUE, 512, 512, token, Completion::Done, &done),
              (uint32)AIOMGR_KIND_ASYNC);
    EXPECT_EQ(done.calls, 1); // already ran when the call returned
    EXPECT_EQ(done.token, token);
    EXPECT_EQ(done.bytes, 512u);
    EXPECT_EQ(done.status, 0u);

    uint64 size = 0;
    EXPECT_EQ(AIOMgr_GetSize(h, &size), 0u);
    EXPECT_EQ(size, 1024u);

    char in[512];
    struct iovec inv = {in, sizeof in};
    // With no callback the status itself is returned, here plain success.
    EXPECT_EQ(AIOMgr_Queue(h, &inv, 1, FALSE, 512, 512, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(in[0], 'a');
    // The first byte of the second buffer: the entries were written one after the other with no
    // gap.
    EXPECT_EQ(in[100], 'b');

    Completion eof;
    // 768 + 512 = 1280 runs past the 1024 bytes of the file. The call still returns kind 1, and
    // the failure is seen only in the callback's status.
    EXPECT_EQ(AIOMgr_Queue(h, &inv, 1, FALSE, 768, 512, nullptr, Completion::Done, &eof),
              (uint32)AIOMGR_KIND_ASYNC);
    EXPECT_EQ(eof.status, (uint32)AIOMGR_KIND_ENDOFFILE);
    EXPECT_EQ(eof.bytes, 512u); // the requested length
    EXPECT_STREQ(AIOMgr_Err2String(eof.status), "Read beyond the end of file");

    EXPECT_EQ(AIOMgr_Truncate(h, 100), 0u);
    EXPECT_EQ(AIOMgr_GetSize(h, &size), 0u);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(AIOMgr_Sync(h), 0u);
    EXPECT_FALSE(AIOMgr_Poll(h, nullptr, nullptr));
    AIOMgr_Close(h);
  }
}

TEST_F(AIOMgrTest, WholeReadsAreCountedAsQueuedReads) {
  struct Case {
    const char *backend;
    Bool whole; // the back end lets AIOMgr_ReadWhole move a read
  };
  const Case cases[] = {{"Simple", TRUE}, {"Unbuf", TRUE}, {"UnbufSAN", FALSE}};
  std::string logPath = Path("test.log");
  // The log has to be open before AIOMgr_Exit, which writes the lines compared below.
  ASSERT_TRUE(Log_InitEx(strdup(logPath.c_str()), nullptr, "test", "aiomgr", "1", TRUE, FALSE, 0,
                         0, 0, FALSE, 0));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.backend);
    AIOMgrHandle *h = nullptr;
    ASSERT_EQ(
        AIOMgr_Open(&h, Path(c.backend).c_str(), AccessRead | AccessWrite, CreateNew, c.backend),
        0u);
    // Sixteen blocks of 512 bytes, lettered 'a' to 'p'. The half read back from 4096 starts with
    // 'i', so a read from a wrong block would show.
    std::vector<char> data(8192);
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = (char)('a' + i / 512);
    }
    struct iovec out = {data.data(), data.size()};
    ASSERT_EQ(AIOMgr_Queue(h, &out, 1, TRUE, 0, data.size(), nullptr, nullptr, nullptr), 0u);
    std::vector<char> in(4096, '.');
    // "UnbufSAN" refuses here because its handles don't have plainReads set.
    EXPECT_EQ(AIOMgr_ReadWhole(h, in.data(), in.size(), 4096), c.whole);
    if (c.whole) {
      EXPECT_EQ(std::string(in.begin(), in.end()), std::string(data.begin() + 4096, data.end()));
    }
    // Past the end of the file: left to the queued read, and not counted here.
    EXPECT_FALSE(AIOMgr_ReadWhole(h, in.data(), in.size(), 6144));
    struct iovec inv = {in.data(), in.size()};
    EXPECT_EQ(AIOMgr_Queue(h, &inv, 1, FALSE, 0, in.size(), nullptr, nullptr, nullptr), 0u);
    AIOMgr_Close(h);
  }
  // Shut down early so that the statistics are written before the log is closed and read.
  AIOMgr_Exit();
  Log_Exit();
  std::string log = qtest::ReadFile(logPath);
  // "Unbuf" and "UnbufSAN" both log as "AIOMGR-U", the last registered first.
  size_t at = 0;
  // "Simple" and "Unbuf" count one whole read and one queued read, 2 * 4096 = 8192 bytes.
  // "UnbufSAN" counts only the queued one. The refused reads appear in none of the lines.
  for (const char *line : {"AIOMGR-U : stat o=1 r=1 w=1 i=0 br=4096 bw=8192\n",
                           "AIOMGR-U : stat o=1 r=2 w=1 i=0 br=8192 bw=8192\n",
                           "AIOMGR-S : stat o=1 r=2 w=1 i=0 br=8192 bw=8192\n"}) {
    // Each search starts where the last match was found, which also checks the order of the lines.
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << log;
  }
  ASSERT_TRUE(AIOMgr_Init()); // for the fixture's exit
}

TEST_F(AIOMgrTest, IoctlResultsAndFailures) {
  // Privileged ioctls run with the rights the process has: the user ids of the
  // process are the same before, during and after them.
  uid_t before[3];
  ASSERT_EQ(getresuid(&before[0], &before[1], &before[2]), 0);
  // Runs once without and once with the access bit, on files "f0" and "f4096"; both must behave
  // alike.
  for (uint32 extra : {0u, (uint32)AIOMGR_ACCESS_PRIVILEGED_IOCTL}) {
    SCOPED_TRACE(extra);
    AIOMgrHandle *h = nullptr;
    std::string file = Path(("f" + std::to_string(extra)).c_str());
    ASSERT_EQ(AIOMgr_Open(&h, file.c_str(), AccessRead | AccessWrite | extra, CreateNew, nullptr),
              0u);
    int pending = -1;
    // FIONREAD on a regular file answers 0 with the bytes left to read.
    EXPECT_EQ(AIOMgr_Ioctl(h, FIONREAD, &pending), 0u);
    EXPECT_EQ(pending, 0);
    Completion done;
    // A request number that a regular file doesn't know, so the kernel answers ENOTTY. It reaches
    // the callback as kind 2 while the call itself returns kind 1.
    AIOMgrError err = AIOMgr_IoctlFull(h, 0xDEAD, nullptr, nullptr, Completion::Done, &done);
    EXPECT_EQ(err, (uint32)AIOMGR_KIND_ASYNC);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(AIOMGR_KIND(done.status), (uint32)AIOMGR_KIND_SYSTEM);
    EXPECT_EQ(AIOMGR_ERRNO(done.status), (uint32)ENOTTY);
    AIOMgr_Close(h);
    uid_t after[3];
    ASSERT_EQ(getresuid(&after[0], &after[1], &after[2]), 0);
    EXPECT_EQ(std::vector<uid_t>(after, after + 3), std::vector<uid_t>(before, before + 3));
  }
}

TEST(AIOMgrError, MakeErrorAndTexts) {
  // The FILEIO_ERROR checks depend on errno, so it is set by hand before each: clear keeps kind 3,
  // EACCES turns the status into kind 2.
  errno = 0;
  EXPECT_EQ(AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, 0), 0u);
  EXPECT_EQ(AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, ENOENT), (uint32)(ENOENT << 8 | 2));
  EXPECT_EQ(AIOMgr_MakeError(AIOMGR_KIND_FILEIO, FILEIO_ERROR), (uint32)(2 << 4 | 3));
  errno = EACCES;
  EXPECT_EQ(AIOMgr_MakeError(AIOMGR_KIND_FILEIO, FILEIO_ERROR), (uint32)(EACCES << 8 | 2));
  // End of file becomes a kind of its own with no detail, whatever errno holds.
  EXPECT_EQ(AIOMgr_MakeError(AIOMGR_KIND_FILEIO, FILEIO_READ_ERROR_EOF), 7u);
  EXPECT_EQ(AIOMgr_MakeError(AIOMGR_KIND_FILEIO, FILEIO_NO_PERMISSION), (uint32)(7 << 4 | 3));
  // The remaining kinds put the detail directly above the kind: 5 << 4 = 0x50, and 18 << 4 | 6 =
  // 0x126.
  EXPECT_EQ(AIOMgr_MakeError(AIOMGR_KIND_SUCCESS, 5), 0x50u);
  EXPECT_EQ(AIOMgr_MakeError(AIOMGR_KIND_NBD, 18), (uint32)(18 << 4 | 6));

  struct Case {
    AIOMgrError err;
    const char *text;
  };
  // Kinds 6, 8 and 15 all end in the default text. The errno case carries no message prefix of
  // this manager, so it has to match strerror directly.
  const Case cases[] = {
      {0, "The command completed successfully"}, {1, "Command completes asynchronously"},
      {ENOENT << 8 | 2, strerror(ENOENT)},       {4, "Invalid IO manager type"},
      {5, "Disk sector size check failed"},      {6, "Invalid IO Manager error"},
      {8, "Invalid IO Manager error"},           {15, "Invalid IO Manager error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_STREQ(AIOMgr_Err2String(c.err), c.text);
  }
  // This variant keeps the magic and the id, which AIOMgr_Err2String would remove.
  EXPECT_STREQ(AIOMgr_Err2MsgString(4), "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type");
  // Only the first 19 characters are compared, 7 of magic and 12 of "(msg.fileio.". That shows the
  // text came from FileIO without fixing which message it is.
  EXPECT_EQ(strncmp(AIOMgr_Err2MsgString(6 << 4 | 3), "@&!*@*@(msg.fileio.", 19), 0);
}

} // namespace
