/*
 * Exercises the FileIO functions on real files in a temporary directory that the fixture makes
 * before a test and removes after it. Tests open a descriptor, call the functions and compare
 * result codes, byte counts and file contents with what is expected. To see which system calls
 * were made, or to make them stop short, a test resets the global logs calls or vcalls and
 * installs a table of counting functions, which log and then forward to the real calls. The tables
 * apply beyond one descriptor, so they have to be put back before the next test. Checks that need
 * another user or a process-wide limit run in a child process.
 */
#include "lib/file/fileIO.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/file/fileIOInt.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"

namespace {

using qtest::ReadFile;
using qtest::WriteFile;

class FileIOTest : public testing::Test {
 protected:
  // The descriptor is invalidated here so that TearDown can tell whether the test opened it, even
  // when the test stops before its first open.
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/fileIOXXXXXX"));
    FileIO_Invalidate(&fd_);
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body at once, perhaps with the counting calls still
    // installed. They are put back here, before the close, so that neither this close nor the next
    // test runs through them.
    FileIO_SetSysCalls(nullptr);
    // Tests may leave fd_ open; it is closed before the directory that holds its file is removed.
    if (FileIO_IsValid(&fd_)) {
      FileIO_Close(&fd_);
    }
    ASSERT_TRUE(tmp_.Remove());
  }
  std::string Path(const char *name) const { return tmp_.Path(name); }
  qtest::TempDir tmp_;
  FileIODescriptor fd_;
};

TEST_F(FileIOTest, OpenActionsAndTheirResults) {
  WriteFile(Path("existing"), "old contents");
  struct Case {
    const char *name;
    uint32 access;
    FileIOOpenAction action;
    FileIOResult result;
    const char *contentsAfter; // nullptr: the file must not exist
  };
  // The rows share one directory and run in order. "existing" keeps its old contents until the
  // OpenTruncate row empties it, so the rows that expect "old contents" must stay above that one.
  const Case cases[] = {
      {"missing", AccessRead, OpenExisting, FILEIO_FILE_NOT_FOUND, nullptr},
      {"missing", AccessWrite, OpenTruncate, FILEIO_FILE_NOT_FOUND, nullptr},
      {"existing", AccessRead | AccessWrite, CreateNew, FILEIO_OPEN_ERROR_EXIST, "old contents"},
      {"existing", AccessRead, OpenExisting, FILEIO_SUCCESS, "old contents"},
      {"existing", AccessRead | AccessWrite, OpenOrCreate, FILEIO_SUCCESS, "old contents"},
      {"existing", AccessWrite, OpenTruncate, FILEIO_SUCCESS, ""},
      {"new1", AccessWrite, OpenOrCreate, FILEIO_SUCCESS, ""},
      {"new2", AccessWrite, CreateNew, FILEIO_SUCCESS, ""},
      {"new3", AccessWrite, CreateOrTruncate, FILEIO_SUCCESS, ""},
      {"nodir/x", AccessWrite, CreateNew, FILEIO_FILE_NOT_FOUND, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FileIODescriptor f;
    FileIO_Invalidate(&f);
    EXPECT_EQ(FileIO_Open(&f, Path(c.name).c_str(), c.access, c.action), c.result);
    // An open that fails must leave the descriptor invalid, otherwise a caller would go on to use
    // or close it.
    EXPECT_EQ(FileIO_IsValid(&f), c.result == FILEIO_SUCCESS);
    if (FileIO_IsValid(&f)) {
      // The flags come back exactly as they were passed in, without additions from the open
      // action.
      EXPECT_EQ(FileIO_GetFlags(&f), c.access);
      EXPECT_EQ(FileIO_Close(&f), 0);
      EXPECT_FALSE(FileIO_IsValid(&f));
    }
    if (c.contentsAfter == nullptr) {
      EXPECT_NE(access(Path(c.name).c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(ReadFile(Path(c.name)), c.contentsAfter);
    }
  }
  // "new2" was made by the CreateNew row. Its mode shows that new files are readable and writable
  // by the owner alone.
  struct stat st;
  ASSERT_EQ(stat(Path("new2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileIOTest, AccessModesFollowTheFlags) {
  ASSERT_EQ(FileIO_Open(&fd_, Path("ro").c_str(), AccessRead, OpenOrCreate), FILEIO_SUCCESS);
  EXPECT_EQ(fcntl(fd_.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  // The descriptor was opened read-only, so the kernel refuses the write; this has no result of
  // its own and comes back as the general FILEIO_ERROR.
  EXPECT_EQ(FileIO_Write(&fd_, "x", 1, nullptr), FILEIO_ERROR);
  FileIO_Close(&fd_);
  ASSERT_EQ(FileIO_Open(&fd_, Path("wo").c_str(), AccessWrite | AccessSync, OpenOrCreate),
            FILEIO_SUCCESS);
  EXPECT_EQ(fcntl(fd_.fd, F_GETFL) & (O_ACCMODE | O_SYNC), O_WRONLY | O_SYNC);
  // The flags given here differ on purpose from how the file was opened (write-only). GetFlags
  // then reports read and write, which shows that the wrapper goes by its argument and does not
  // ask the kernel. Both descriptors hold the same fd number, so only fd_ is closed.
  FileIODescriptor wrapped = FileIO_CreateFDPosix(fd_.fd, O_RDWR | O_SYNC);
  EXPECT_EQ(FileIO_GetFlags(&wrapped), (uint32)(AccessRead | AccessWrite | AccessSync));
  EXPECT_EQ(wrapped.lockPath, nullptr);
  FileIO_Close(&fd_);

  // The name goes at once; the file lives while it is open.
  ASSERT_EQ(FileIO_Open(&fd_, Path("gone").c_str(),
                        AccessRead | AccessWrite | AccessDeleteAfterOpen, CreateNew),
            FILEIO_SUCCESS);
  // The name is already gone while fd_ is open, yet the write and the size below still work
  // through the descriptor.
  EXPECT_NE(access(Path("gone").c_str(), F_OK), 0);
  EXPECT_EQ(FileIO_Write(&fd_, "abc", 3, nullptr), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_GetSize(&fd_), 3);
}

// Root passes the permission checks whatever the mode bits say, so the checks run as an
// unprivileged user. This body runs twice: the parent prepares the files and starts the same test
// again as a child, which takes the first branch.
TEST_F(FileIOTest, NoPermissionForAnUnprivilegedUser) {
  if (testChild::IsNobodyChild()) {
    // The child's own SetUp makes a different directory, so the parent's directory has to reach it
    // through the environment.
    std::string dir = getenv(testChild::ChildVar());
    FileIODescriptor f;
    FileIO_Invalidate(&f);
    EXPECT_EQ(FileIO_Open(&f, (dir + "/private").c_str(), AccessRead, OpenExisting),
              FILEIO_NO_PERMISSION);
    EXPECT_EQ(FileIO_Access((dir + "/private").c_str(), FILEIO_ACCESS_READ), FILEIO_ERROR);
    // Asking whether a file exists needs only search permission on its directory, which 0755
    // grants, so this succeeds where reading is refused.
    EXPECT_EQ(FileIO_Access((dir + "/private").c_str(), FILEIO_ACCESS_EXISTS), FILEIO_SUCCESS);
    // Mode 0755 gives other users no write permission on the directory, so creating a name in it
    // is refused.
    EXPECT_EQ(FileIO_Open(&f, (dir + "/x").c_str(), AccessWrite, CreateNew), FILEIO_NO_PERMISSION);
    return;
  }
  WriteFile(Path("private"), "secret");
  ASSERT_EQ(chmod(Path("private").c_str(), 0600), 0);
  // Without search permission for others on the directory, the child could not reach the file at
  // all, and its FILEIO_ACCESS_EXISTS check would fail.
  ASSERT_EQ(chmod(tmp_.Dir().c_str(), 0755), 0);
  std::string output;
  EXPECT_EQ(testChild::RunCurrentTestAsNobody(tmp_.Dir(), &output), 0) << output;
}

TEST_F(FileIOTest, ShortReadAtEndOfFileGivesTheExactCount) {
  WriteFile(Path("f"), std::string(150, 'x'));
  ASSERT_EQ(FileIO_Open(&fd_, Path("f").c_str(), AccessRead, OpenExisting), FILEIO_SUCCESS);
  // The file has 150 bytes, so 60 are left after offset 90 and the request for 100 below must
  // report 60 together with the end-of-file result.
  EXPECT_EQ(FileIO_Seek(&fd_, 90, FILEIO_SEEK_BEGIN), 90);
  char buf[100];
  size_t got = 0;
  EXPECT_EQ(FileIO_Read(&fd_, buf, sizeof buf, &got), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(got, 60u);
  // Ten bytes before the end is 150 - 10 = 140; five further from there is 145.
  EXPECT_EQ(FileIO_Seek(&fd_, -10, FILEIO_SEEK_END), 140);
  EXPECT_EQ(FileIO_Seek(&fd_, 5, FILEIO_SEEK_CURRENT), 145);
  // Bytes 140 to 149 are the last ten, so this read ends exactly at the end of the file and
  // succeeds. FileIO_Pread has no count to return, so a short read is a plain error and not an
  // end-of-file result.
  EXPECT_EQ(FileIO_Pread(&fd_, buf, 10, 140), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Pread(&fd_, buf, 20, 140), FILEIO_ERROR); // only 10 bytes there
  EXPECT_TRUE(FileIO_IsValid(&fd_));                         // failures leave it open
}

TEST_F(FileIOTest, WriteFailuresMapToTheirResults) {
  // /dev/full answers every write with ENOSPC.
  ASSERT_EQ(FileIO_Open(&fd_, "/dev/full", AccessWrite, OpenExisting), FILEIO_SUCCESS);
  // The start value of 99 shows that the failing write really stores 0 in done.
  size_t done = 99;
  EXPECT_EQ(FileIO_Write(&fd_, "abc", 3, &done), FILEIO_WRITE_ERROR_NOSPC);
  EXPECT_EQ(done, 0u);
  // With nothing to write there is nothing to fail on: a length of 0 succeeds even on this device.
  EXPECT_EQ(FileIO_Write(&fd_, "abc", 0, &done), FILEIO_SUCCESS);
  FileIO_Close(&fd_);

  // Beyond the file size limit the kernel answers EFBIG.
  std::string path = Path("big");
  // The size limit and the ignored signal hold for a whole process, so they are set in a child and
  // do not disturb the later tests. The child reports through its exit code: 10 when the open
  // failed, 20 when the write gave the wrong result or count.
  testChild::Child c = testChild::Child::Start([&](int, int) {
    // By default SIGXFSZ ends the process; only when it is ignored does write return EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {100, 100};
    setrlimit(RLIMIT_FSIZE, &lim);
    FileIODescriptor f;
    FileIO_Invalidate(&f);
    if (FileIO_Open(&f, path.c_str(), AccessWrite, CreateNew) != FILEIO_SUCCESS) {
      return 10;
    }
    std::string data(200, 'x');
    size_t n = 0;
    // Of the 200 bytes the first 100 fit under the limit and are written; going on from there
    // meets EFBIG. The count must therefore say 100 although the result is a failure.
    FileIOResult r = FileIO_Write(&f, data.data(), data.size(), &n);
    return r == FILEIO_FILE_TOO_BIG && n == 100 ? 0 : 20;
  });
  EXPECT_EQ(c.Finish(), 0);
}

// Counts the system calls of the vector paths; writev may be made to stop early.
struct CallLog {
  int reads = 0, writes = 0, readvs = 0, writevs = 0, preads = 0, pwrites = 0;
  std::vector<size_t> writeSizes;
  std::vector<int> writevCounts;
  // -1 means no limit. CountWritev sets it back to -1 on first use, so the call that continues the
  // transfer runs in full.
  ssize_t writevLimit = -1;   // the first writev writes at most this much
  size_t positionedLimit = 0; // every pread and pwrite moves at most this much (0: all)
};
// The functions in the table are plain function pointers without a context argument, so the log
// they fill has to be a global. Tests assign a fresh CallLog before they install the table.
CallLog calls;

ssize_t CountRead(int fd, void *buf, size_t len) {
  calls.reads++;
  return FileIO_RealSysCalls()->read(fd, buf, len);
}
ssize_t CountWrite(int fd, const void *buf, size_t len) {
  calls.writes++;
  calls.writeSizes.push_back(len);
  return FileIO_RealSysCalls()->write(fd, buf, len);
}
ssize_t CountReadv(int fd, const struct iovec *iov, int n) {
  calls.readvs++;
  return FileIO_RealSysCalls()->readv(fd, iov, n);
}
// Cuts a copy of the vector, never the caller's entries. With a limit of 1500 and entries of 1024
// bytes the copy is {1024, 476}, and the real writev returns 1500.
ssize_t CountWritev(int fd, const struct iovec *iov, int n) {
  calls.writevs++;
  calls.writevCounts.push_back(n);
  if (calls.writevLimit >= 0) {
    // Write only what fits the limit, as a full device or a signal would.
    size_t limit = (size_t)calls.writevLimit;
    // Cleared before the real call, with the value kept in limit, so that only this one writev is
    // cut.
    calls.writevLimit = -1;
    std::vector<struct iovec> cut;
    for (int i = 0; i < n && limit > 0; i++) {
      size_t len = std::min(limit, iov[i].iov_len);
      cut.push_back({iov[i].iov_base, len});
      limit -= len;
    }
    return FileIO_RealSysCalls()->writev(fd, cut.data(), (int)cut.size());
  }
  return FileIO_RealSysCalls()->writev(fd, iov, n);
}
ssize_t CountPread(int fd, void *buf, size_t len, off_t off) {
  calls.preads++;
  // This limit stays in force for later calls too, unlike writevLimit, so a long transfer needs
  // several rounds.
  if (calls.positionedLimit != 0) {
    len = std::min(len, calls.positionedLimit);
  }
  return FileIO_RealSysCalls()->pread(fd, buf, len, off);
}
ssize_t CountPwrite(int fd, const void *buf, size_t len, off_t off) {
  calls.pwrites++;
  // Logs the length that was asked for, before the limit cuts it, so a test can see how much was
  // gathered into one call.
  calls.writeSizes.push_back(len);
  if (calls.positionedLimit != 0) {
    len = std::min(len, calls.positionedLimit);
  }
  return FileIO_RealSysCalls()->pwrite(fd, buf, len, off);
}
// The initialisers are matched to the table's fields by position alone, so their order must follow
// FileIOSysCalls.
const FileIOSysCalls countingCalls = {CountRead,   CountWrite, CountReadv,
                                      CountWritev, CountPread, CountPwrite};

// Entries of 1 KB each, filled with 'a', 'b', 'c', ...
struct Entries {
  std::vector<std::string> bufs;
  std::vector<struct iovec> iov;
  // Without a fill each entry gets its own letter, so entries that land in the wrong order or
  // place show up in Joined. Read targets are filled with '.', which no written entry contains.
  explicit Entries(int n, char fill = 0) {
    for (int i = 0; i < n; i++) {
      bufs.push_back(std::string(1024, fill ? fill : (char)('a' + i)));
    }
    // The pointers are taken only after the last string is in place, because bufs may move its
    // elements while it grows. A copy of an Entries would still point into the strings of the
    // original.
    for (auto &b : bufs) {
      iov.push_back({&b[0], b.size()});
    }
  }
  std::string Joined() const {
    std::string s;
    for (auto &b : bufs) {
      s += b;
    }
    return s;
  }
};

TEST_F(FileIOTest, SmallVectorsAreCoalescedIntoOneWrite) {
  struct Case {
    int entries;
    int writes, writevs; // system calls expected
  };
  const Case cases[] = {
      {6, 1, 0}, // more than the count setting (5) of small entries: one plain write
      {5, 0, 1}, // not more than 5: written as a vector
      {1, 0, 1}, // a single entry is never gathered
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entries);
    // Each row needs its own name ("v6", "v5", "v1"), because CreateNew fails on a file that
    // exists.
    std::string path = Path(("v" + std::to_string(c.entries)).c_str());
    ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), AccessWrite, CreateNew), FILEIO_SUCCESS);
    Entries e(c.entries);
    calls = CallLog();
    FileIO_SetSysCalls(&countingCalls);
    size_t done = 0;
    EXPECT_EQ(FileIO_Writev(&fd_, e.iov.data(), c.entries, 1024u * c.entries, &done),
              FILEIO_SUCCESS);
    FileIO_SetSysCalls(nullptr);
    EXPECT_EQ(done, 1024u * c.entries);
    EXPECT_EQ(calls.writes, c.writes);
    EXPECT_EQ(calls.writevs, c.writevs);
    // One plain write alone does not prove that the entries were gathered; its length does: 6
    // entries make one write of 6144 bytes.
    if (c.writes == 1) {
      EXPECT_EQ(calls.writeSizes[0], 1024u * c.entries);
    }
    FileIO_Close(&fd_);
    EXPECT_EQ(ReadFile(path), e.Joined());

    // Reading it back takes the same road.
    ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), AccessRead, OpenExisting), FILEIO_SUCCESS);
    Entries back(c.entries, '.');
    calls = CallLog();
    FileIO_SetSysCalls(&countingCalls);
    EXPECT_EQ(FileIO_Readv(&fd_, back.iov.data(), c.entries, 1024u * c.entries, &done),
              FILEIO_SUCCESS);
    FileIO_SetSysCalls(nullptr);
    // The write columns of the table serve for reading as well: six entries take one plain read
    // that is then spread over the entries, while five or one take a readv.
    EXPECT_EQ(calls.reads, c.writes);
    EXPECT_EQ(calls.readvs, c.writevs);
    EXPECT_EQ(back.Joined(), e.Joined());
    FileIO_Close(&fd_);
  }
}

// Three entries are below the count at which FileIO_Writev gathers, yet Pwritev and Preadv use a
// single buffer and one positioned call for them.
TEST_F(FileIOTest, PositionedVectorsAreAlwaysGathered) {
  ASSERT_EQ(FileIO_Open(&fd_, Path("p").c_str(), AccessRead | AccessWrite, CreateNew),
            FILEIO_SUCCESS);
  Entries e(3);
  calls = CallLog();
  FileIO_SetSysCalls(&countingCalls);
  EXPECT_EQ(FileIO_Pwritev(&fd_, e.iov.data(), 3, 100, 3072), FILEIO_SUCCESS);
  Entries back(3, '.');
  EXPECT_EQ(FileIO_Preadv(&fd_, back.iov.data(), 3, 100, 3072), FILEIO_SUCCESS);
  EXPECT_EQ(back.Joined(), e.Joined());
  // Past the end there are only 1024 + 100 bytes: not the whole vector.
  EXPECT_EQ(FileIO_Preadv(&fd_, back.iov.data(), 3, 2148, 3072), FILEIO_ERROR);
  FileIO_SetSysCalls(nullptr);
  EXPECT_EQ(calls.pwrites, 1);
  EXPECT_EQ(calls.preads, 3); // the short read past the end asks once more and meets the end
  EXPECT_EQ(calls.writeSizes[0], 3072u);
  // The data starts at offset 100 and is 3072 bytes long, so the file ends at 3172; the failed
  // read did not change that.
  EXPECT_EQ(FileIO_GetSize(&fd_), 3172);
}

TEST_F(FileIOTest, ShortPositionedTransfersContinue) {
  ASSERT_EQ(FileIO_Open(&fd_, Path("short").c_str(), AccessRead | AccessWrite, CreateNew),
            FILEIO_SUCCESS);
  Entries e(3);
  calls = CallLog();
  calls.positionedLimit = 1000; // as the kernel does past about 2 GB per call
  FileIO_SetSysCalls(&countingCalls);
  EXPECT_EQ(FileIO_Pwritev(&fd_, e.iov.data(), 3, 10, 3072), FILEIO_SUCCESS);
  Entries back(3, '.');
  EXPECT_EQ(FileIO_Preadv(&fd_, back.iov.data(), 3, 10, 3072), FILEIO_SUCCESS);
  std::string one(1500, '.');
  EXPECT_EQ(FileIO_Pread(&fd_, &one[0], one.size(), 10), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Pread(&fd_, &one[0], one.size(), 2000), FILEIO_ERROR); // 1082 bytes left
  FileIO_SetSysCalls(nullptr);
  // 3072 bytes at no more than 1000 per call take 1000 + 1000 + 1000 + 72, which is four calls.
  EXPECT_EQ(calls.pwrites, 4);
  EXPECT_EQ(back.Joined(), e.Joined());
  // The file starts its data at offset 10, so file offset 2000 is byte 1990 of the entries. The
  // read that failed still stored the 1082 bytes that were there.
  EXPECT_EQ(one.substr(0, 1082), e.Joined().substr(1990, 1082));
  EXPECT_EQ(FileIO_GetSize(&fd_), 3082);
}

// The caller passes the total apart from the entries. Here it claims 7168 bytes while the entries
// hold 6144, and both functions must refuse before the first byte is written.
TEST_F(FileIOTest, EntriesShorterThanTheTotalWriteNothing) {
  ASSERT_EQ(FileIO_Open(&fd_, Path("less").c_str(), AccessRead | AccessWrite, CreateNew),
            FILEIO_SUCCESS);
  Entries e(6); // 6 KB, gathered on every road
  size_t done = 99;
  EXPECT_EQ(FileIO_Writev(&fd_, e.iov.data(), 6, 7 * 1024, &done), FILEIO_ERROR);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FileIO_Pwritev(&fd_, e.iov.data(), 6, 0, 7 * 1024), FILEIO_ERROR);
  EXPECT_EQ(FileIO_GetSize(&fd_), 0) << "bytes the caller never gave reached the file";
}

// Five entries are written as a vector, so the first writev can be cut short and the rest must
// follow in a second one. A cut at 1500 uses 1024 bytes of the first entry and 476 of the second;
// the 548 bytes left of the second and three whole entries make four.
TEST_F(FileIOTest, CutGatherWritesContinue) {
  struct Case {
    ssize_t firstWrite;
    int secondCount; // entries in the second writev
  };
  const Case cases[] = {
      {2048, 3}, // ends exactly after two entries: the other three follow
      {1500, 4}, // ends inside the second entry: its rest and the others follow
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.firstWrite);
    std::string path = Path(("cut" + std::to_string(c.firstWrite)).c_str());
    ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), AccessWrite, CreateNew), FILEIO_SUCCESS);
    Entries e(5);
    calls = CallLog();
    calls.writevLimit = c.firstWrite;
    FileIO_SetSysCalls(&countingCalls);
    size_t done = 0;
    EXPECT_EQ(FileIO_Writev(&fd_, e.iov.data(), 5, 5120, &done), FILEIO_SUCCESS);
    FileIO_SetSysCalls(nullptr);
    EXPECT_EQ(done, 5120u);
    // This has to be an ASSERT, because the next line reads the second element.
    ASSERT_EQ(calls.writevCounts.size(), 2u);
    EXPECT_EQ(calls.writevCounts[1], c.secondCount);
    EXPECT_EQ(e.iov[1].iov_len, 1024u); // the caller's entries stay as they were
    FileIO_Close(&fd_);
    EXPECT_EQ(ReadFile(path), e.Joined());
  }
}

TEST_F(FileIOTest, VectorReadAtEndOfFile) {
  WriteFile(Path("short"), std::string(1500, 'z'));
  ASSERT_EQ(FileIO_Open(&fd_, Path("short").c_str(), AccessRead, OpenExisting), FILEIO_SUCCESS);
  Entries back(2, '.');
  size_t got = 0;
  EXPECT_EQ(FileIO_Readv(&fd_, back.iov.data(), 2, 2048, &got), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(got, 1500u);
  // A vector without entries is an error, unlike a plain write of no bytes, which succeeds.
  EXPECT_EQ(FileIO_Readv(&fd_, back.iov.data(), 0, 0, &got), FILEIO_ERROR);
}

TEST_F(FileIOTest, TruncateSyncAndSize) {
  ASSERT_EQ(FileIO_Open(&fd_, Path("t").c_str(), AccessRead | AccessWrite, CreateNew),
            FILEIO_SUCCESS);
  // Truncate works in both directions: it extends the empty file to 5000 bytes and then cuts it to
  // 10.
  EXPECT_TRUE(FileIO_Truncate(&fd_, 5000));
  EXPECT_EQ(FileIO_GetSize(&fd_), 5000);
  EXPECT_TRUE(FileIO_Truncate(&fd_, 10));
  EXPECT_EQ(FileIO_GetSize(&fd_), 10);
  EXPECT_EQ(FileIO_Sync(&fd_), 0);
  // An fd number that cannot be open makes each call fail in its own way: size and seek return -1,
  // truncate returns false.
  FileIODescriptor bad = FileIO_CreateFDPosix(-5, O_RDONLY);
  EXPECT_EQ(FileIO_GetSize(&bad), -1);
  EXPECT_FALSE(FileIO_Truncate(&bad, 0));
  EXPECT_EQ(FileIO_Seek(&bad, 0, FILEIO_SEEK_BEGIN), -1);
}

TEST_F(FileIOTest, LockedOpenTakesAndReleasesTheLockFiles) {
  std::string path = Path("locked");
  WriteFile(path, "data");
  ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), AccessRead | AccessWrite | AccessLock, OpenExisting),
            FILEIO_SUCCESS);
  EXPECT_EQ(access((path + ".WRITELOCK").c_str(), F_OK), 0);
  // The descriptor keeps the path so that FileIO_Close, which is given only the descriptor, can
  // find the lock files to remove.
  ASSERT_NE(fd_.lockPath, nullptr);
  EXPECT_EQ(std::string(fd_.lockPath), path);
  EXPECT_EQ(FileIO_Close(&fd_), 0);
  EXPECT_NE(access((path + ".WRITELOCK").c_str(), F_OK), 0);

  ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), AccessRead | AccessLock, OpenExisting), FILEIO_SUCCESS);
  char line[16];
  // The process id is padded to ten characters, so with the newline and the final null the line
  // takes 12 of the 16 bytes. This is the local form, without a host name.
  snprintf(line, sizeof line, "%10d\n", (int)getpid());
  EXPECT_EQ(ReadFile(path + ".READLOCK"), line);
  FileIO_Close(&fd_);
  EXPECT_NE(access((path + ".READLOCK").c_str(), F_OK), 0);
}

TEST_F(FileIOTest, LockOnlyDescriptorReleasesTheKindItTook) {
  // A descriptor that only holds the lock (never opened) still releases a write
  // lock as a write lock.
  std::string path = Path("lockOnly");
  WriteFile(path, "data");
  FileIODescriptor lock;
  FileIO_Invalidate(&lock);
  // FileIO_Unlock gets neither a path nor flags, so both must be remembered by the descriptor
  // here, without any open to set them.
  ASSERT_EQ(FileIO_Lock(&lock, path.c_str(), AccessWrite | AccessLock), FILEIO_SUCCESS);
  EXPECT_EQ(access((path + ".WRITELOCK").c_str(), F_OK), 0);
  FileIO_Unlock(&lock);
  EXPECT_NE(access((path + ".WRITELOCK").c_str(), F_OK), 0);
}

TEST_F(FileIOTest, FailedLockStepReturnsLockWithoutOpening) {
  // A live process (this test's parent) holds the write lock.
  std::string path = Path("held");
  char line[16];
  // The parent is alive for as long as this test runs, so its lock cannot be taken for the
  // left-over of a dead process and removed.
  snprintf(line, sizeof line, "%10d\n", (int)getppid());
  WriteFile(path + ".WRITELOCK", line);
  EXPECT_EQ(FileIO_Open(&fd_, path.c_str(), AccessWrite | AccessLock, CreateNew),
            FILEIO_LOCK_FAILED);
  EXPECT_FALSE(FileIO_IsValid(&fd_));
  EXPECT_EQ(fd_.lockPath, nullptr);
  EXPECT_NE(access(path.c_str(), F_OK), 0); // never created
  // The holder's line must survive the failed attempt, or the holder would lose its lock.
  EXPECT_EQ(ReadFile(path + ".WRITELOCK"), line);
}

// The positioned vector calls, counted; each moves at most vectorLimit bytes when
// that is set, as the kernel does past about 2 GB.
struct VectorLog {
  int preadvs = 0, pwritevs = 0, fallocates = 0;
  size_t vectorLimit = 0;
  int refuse = 0; // errno of every fallocate (0: the real call)
};
VectorLog vcalls;

// The entries cut to the limit.
std::vector<struct iovec> Cut(const struct iovec *iov, int n, size_t limit) {
  std::vector<struct iovec> out;
  for (int i = 0; i < n && limit > 0; i++) {
    size_t len = std::min(limit, iov[i].iov_len);
    out.push_back({iov[i].iov_base, len});
    limit -= len;
  }
  return out;
}
ssize_t CountPreadv(int fd, const struct iovec *iov, int n, off_t off) {
  vcalls.preadvs++;
  if (vcalls.vectorLimit != 0) {
    std::vector<struct iovec> cut = Cut(iov, n, vcalls.vectorLimit);
    return FileIO_RealPositionedCalls()->preadv(fd, cut.data(), (int)cut.size(), off);
  }
  return FileIO_RealPositionedCalls()->preadv(fd, iov, n, off);
}
ssize_t CountPwritev(int fd, const struct iovec *iov, int n, off_t off) {
  vcalls.pwritevs++;
  if (vcalls.vectorLimit != 0) {
    std::vector<struct iovec> cut = Cut(iov, n, vcalls.vectorLimit);
    return FileIO_RealPositionedCalls()->pwritev(fd, cut.data(), (int)cut.size(), off);
  }
  return FileIO_RealPositionedCalls()->pwritev(fd, iov, n, off);
}
int CountFallocate(int fd, int mode, off_t off, off_t len) {
  // Refused calls are counted too, so a test can check how often the allocation was tried.
  vcalls.fallocates++;
  if (vcalls.refuse != 0) {
    errno = vcalls.refuse;
    return -1;
  }
  return FileIO_RealPositionedCalls()->fallocate(fd, mode, off, len);
}
const FileIOPositionedCalls countingVectorCalls = {CountPreadv, CountPwritev, CountFallocate};

class FileIOVectorTest : public FileIOTest {
 protected:
  void TearDown() override {
    // The base class puts back only the plain calls, so the positioned ones are put back here,
    // before its TearDown closes fd_.
    FileIO_SetPositionedCalls(nullptr);
    FileIOTest::TearDown();
  }
};

TEST_F(FileIOVectorTest, VectorsAtAnOffsetTakeOneCallAndLeaveThePosition) {
  struct Case {
    const char *what;
    int entries;
    size_t limit; // what one call moves at most (0: everything)
    int calls;    // per transfer
  };
  // The second row has more entries than the count at which FileIO_Writev gathers, and still
  // expects a single vector call.
  const Case cases[] = {
      {"one entry", 1, 0, 1},
      {"many small entries, never gathered", 8, 0, 1},
      {"calls that end inside an entry go on", 3, 1000, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // c refers to an element of the array itself, so the difference of the addresses is the row's
    // index and gives the names "at0", "at1" and "at2".
    std::string path = Path(("at" + std::to_string(&c - cases)).c_str());
    ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), AccessRead | AccessWrite, CreateNew), FILEIO_SUCCESS);
    // A position that is neither 0 nor the offset used below makes it visible if a transfer moves
    // it or starts from it.
    ASSERT_EQ(FileIO_Seek(&fd_, 7, FILEIO_SEEK_BEGIN), 7);
    Entries e(c.entries);
    size_t total = 1024u * c.entries;
    vcalls = VectorLog();
    vcalls.vectorLimit = c.limit;
    calls = CallLog();
    FileIO_SetSysCalls(&countingCalls);
    FileIO_SetPositionedCalls(&countingVectorCalls);
    size_t done = 0;
    EXPECT_EQ(FileIO_WritevAt(&fd_, e.iov.data(), c.entries, 100, total, &done), FILEIO_SUCCESS);
    EXPECT_EQ(done, total);
    Entries back(c.entries, '.');
    EXPECT_EQ(FileIO_ReadvAt(&fd_, back.iov.data(), c.entries, 100, total, &done), FILEIO_SUCCESS);
    EXPECT_EQ(done, total);
    FileIO_SetPositionedCalls(nullptr);
    FileIO_SetSysCalls(nullptr);
    EXPECT_EQ(vcalls.pwritevs, c.calls);
    EXPECT_EQ(vcalls.preadvs, c.calls);
    // The plain table is installed as well, only to prove that no part of the transfer went
    // through it.
    EXPECT_EQ(calls.reads + calls.writes + calls.readvs + calls.writevs + calls.preads +
                  calls.pwrites,
              0);
    EXPECT_EQ(back.Joined(), e.Joined());
    EXPECT_EQ(FileIO_Seek(&fd_, 0, FILEIO_SEEK_CURRENT), 7); // the position is untouched
    EXPECT_EQ(ReadFile(path).substr(100), e.Joined());

    // Past the end: what is there, and the end-of-file result.
    Entries tail(c.entries, '.');
    // The read starts ten bytes before the end of the file. The real calls are back by now, so the
    // short count comes from the file's end and not from a limit.
    EXPECT_EQ(FileIO_ReadvAt(&fd_, tail.iov.data(), c.entries, 100 + total - 10, total, &done),
              FILEIO_READ_ERROR_EOF);
    EXPECT_EQ(done, 10u);
    FileIO_Close(&fd_);
  }
}

TEST_F(FileIOVectorTest, WholeReadsUseTheSystemOnlyWhileNoCallsAreReplaced) {
  struct Case {
    const char *what;
    const FileIOSysCalls *sys;
    const FileIOPositionedCalls *positioned;
    Bool whole; // FileIO_PreadWhole moves the read itself
  };
  // The last row repeats the first, to show that putting the real calls back also brings the
  // direct read back after the rows that replaced them.
  const Case cases[] = {
      {"the real calls", nullptr, nullptr, TRUE},
      {"the plain calls replaced", &countingCalls, nullptr, FALSE},
      {"the positioned calls replaced", nullptr, &countingVectorCalls, FALSE},
      {"both replaced", &countingCalls, &countingVectorCalls, FALSE},
      {"both put back", nullptr, nullptr, TRUE},
  };
  std::string path = Path("whole");
  WriteFile(path, std::string(4096, 'w'));
  ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), AccessRead, OpenExisting), FILEIO_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    calls = CallLog();
    vcalls = VectorLog();
    FileIO_SetSysCalls(c.sys);
    FileIO_SetPositionedCalls(c.positioned);
    std::string buf(1024, '.');
    EXPECT_EQ(FileIO_PreadWhole(&fd_, &buf[0], buf.size(), 1024), c.whole);
    // When FileIO_PreadWhole declines, it must leave the buffer untouched, so the dots are still
    // there.
    EXPECT_EQ(buf, std::string(1024, c.whole ? 'w' : '.'));
    // Past the end: never whole, and nothing a test's calls would miss.
    EXPECT_FALSE(FileIO_PreadWhole(&fd_, &buf[0], buf.size(), 3584));
    // The read at 3584 would need 3584 + 1024 = 4608 bytes from a file of 4096. It is declined,
    // and neither attempt has reached a counting function so far.
    EXPECT_EQ(calls.preads + calls.readvs + vcalls.preadvs, 0);
    // The general read after it still goes through the calls in use.
    size_t done = 0;
    struct iovec entry = {&buf[0], buf.size()};
    EXPECT_EQ(FileIO_ReadvAt(&fd_, &entry, 1, 0, buf.size(), &done), FILEIO_SUCCESS);
    // The sum covers both logs: with either table replaced, or both, the general read makes
    // exactly one counted call; with the real calls nothing is counted.
    EXPECT_EQ(calls.preads + calls.readvs + vcalls.preadvs, c.whole ? 0 : 1);
  }
}

TEST_F(FileIOVectorTest, AllocatedRangesReadAsZerosAndKeepWhatWasThere) {
  std::string path = Path("alloc");
  ASSERT_EQ(FileIO_Open(&fd_, path.c_str(), AccessRead | AccessWrite, CreateNew), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_Pwrite(&fd_, "data", 4, 0), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_Allocate(&fd_, 0, 1 << 20), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_GetSize(&fd_), 1 << 20);
  std::string want = "data" + std::string((1 << 20) - 4, '\0');
  EXPECT_EQ(ReadFile(path), want);
  struct stat st;
  ASSERT_EQ(fstat(fd_.fd, &st), 0);
  // st_blocks counts units of 512 bytes. Size alone would not prove the reservation, since a file
  // with a hole has the same size but fewer blocks.
  EXPECT_GE((int64)st.st_blocks * 512, 1 << 20) << "the blocks are reserved";

  // A file system that cannot: the caller is told so and nothing changes.
  vcalls = VectorLog();
  vcalls.refuse = EOPNOTSUPP;
  FileIO_SetPositionedCalls(&countingVectorCalls);
  // Cleared first, so that the value checked below can only come from this call. The general
  // FILEIO_ERROR does not tell the reason, so errno must still hold it when the function returns.
  errno = 0;
  EXPECT_EQ(FileIO_Allocate(&fd_, 0, 2 << 20), FILEIO_ERROR);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // A full device has a result of its own, which lets a caller tell it from a file system that
  // cannot allocate.
  vcalls.refuse = ENOSPC;
  EXPECT_EQ(FileIO_Allocate(&fd_, 0, 2 << 20), FILEIO_WRITE_ERROR_NOSPC);
  FileIO_SetPositionedCalls(nullptr);
  // One attempt for each of the two refused requests: neither was tried again.
  EXPECT_EQ(vcalls.fallocates, 2);
  EXPECT_EQ(FileIO_GetSize(&fd_), 1 << 20);
  // The real call is back in place, and the kernel rejects a length of 0 with EINVAL, so
  // FileIO_Allocate has to treat an empty range as done by itself.
  EXPECT_EQ(FileIO_Allocate(&fd_, 5, 0), FILEIO_SUCCESS);
  FileIO_Close(&fd_);
}

TEST(FileIOText, ResultsCarryTheirMessages) {
  struct Case {
    int result;
    const char *literal;
  };
  // 11 and -1 lie outside the known results and share the unknown text. 9 and 10 differ only in
  // the identifier within the parentheses, so their plain messages are equal.
  const Case cases[] = {
      {0, "@&!*@*@(msg.fileio.success)Success"},
      {3, "@&!*@*@(msg.fileio.exists)The file already exists"},
      {5, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file"},
      {7, "@&!*@*@(msg.fileio.noPerm)Insufficient permissions to access the file"},
      {9, "@&!*@*@(msg.fileio.noSpc)There is no space left on the device"},
      {10, "@&!*@*@(msg.fileio.dQuot)There is no space left on the device"},
      {11, "@&!*@*@(msg.fileio.unknown)XXX Error message not implemented"},
      {-1, "@&!*@*@(msg.fileio.unknown)XXX Error message not implemented"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_STREQ(FileIO_ErrorText((FileIOResult)c.result), c.literal);
    // The plain message is whatever follows the first closing parenthesis: the first row gives
    // "Success".
    EXPECT_STREQ(FileIO_MsgError((FileIOResult)c.result), strchr(c.literal, ')') + 1);
  }
  EXPECT_STREQ(FileIO_MsgError(FILEIO_WRITE_ERROR_NOSPC), "There is no space left on the device");
}

} // namespace
