/*
 * Runs the file readers, writers and path helpers against the real file system, in a temporary
 * folder that belongs to one test. Calls that should fail go through Raises, which reports whether
 * the expected exception came and with what message, and the message is compared with strerror's
 * text. Descriptors are not part of the public interface, so tests that need one cast the object
 * to its concrete class. Process-wide settings are either put back, as with the umask, or changed
 * in a forked child, as with the file-size limit. The replacing writer is also judged by the
 * number of files left in the folder.
 */
#include "lib/ulm/ulmFileIO.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"
#include "lib/ulm/ulmFileIOInt.h"
#include "lib/ulm/ulmPlatform.h"
#include "lib/ulm/ulmTestInt.h"

namespace {

using qtest::ReadFile;
using qtest::WriteFile;
using ulm::StringLib::REFER;
using ulm::StringLib::String;
using ulmtest::Raised;
using ulmtest::Raises;

// googletest makes a new fixture object for each test, so tests do not see each other's files and
// may reuse names.
class UlmFileIOTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a folder.
  void SetUp() override { ASSERT_TRUE(tmp_.Make("/tmp/ulmFileIOXXXXXX")); }
  std::string Path(const char *name) const { return tmp_.Path(name); }
  // The names in the folder, but . and ..
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR *d = opendir(tmp_.Dir().c_str());
    // The order of readdir is up to the file system, so callers compare only the number of names.
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
    return names;
  }
  qtest::TempDir tmp_;
};

TEST_F(UlmFileIOTest, ReadsOnceAndEndsWithMinusOne) {
  std::string p = Path("in");
  WriteFile(p, "0123456789");
  std::unique_ptr<ulm::IO::Reader> r(ulm::IO::OpenFileReader(p.c_str()));
  EXPECT_EQ(r->GetName(), p);
  char buf[8];
  // Ten bytes through a buffer of eight come as 8, then 2, then -1. The short second read is not
  // the end; only the third call reports it.
  EXPECT_EQ(r->Read(buf, 8), 8);
  EXPECT_EQ(r->Read(buf, 8), 2);
  EXPECT_EQ(r->Read(buf, 8), -1);
  r->Close();

  WriteFile(Path("empty"), "");
  std::unique_ptr<ulm::IO::Reader> e(ulm::IO::OpenFileReader(Path("empty").c_str()));
  EXPECT_EQ(e->Read(buf, 8), -1);
  e->Close();
}

TEST_F(UlmFileIOTest, FailuresCarryTheSystemsText) {
  // One call that has to raise, with the error number whose system text the exception must carry.
  struct Case {
    const char *what;
    std::function<void()> call;
    int err;
  };
  std::string missing = Path("missing");
  std::string inMissingDir = Path("no/such/file");
  // The folder given to the appender exists, so its open fails with EISDIR for asking to write,
  // while the other rows fail with ENOENT because a part of the path is missing.
  const Case cases[] = {
      {"reader of a missing file", [&] { ulm::IO::OpenFileReader(missing.c_str()); }, ENOENT},
      {"writer in a missing folder", [&] { ulm::IO::OpenFileWriter(inMissingDir.c_str()); },
       ENOENT},
      {"appender on a folder", [&] { ulm::IO::OpenFileAppender(tmp_.Dir().c_str()); }, EISDIR},
      {"size of a missing file", [&] { ulm::IO::GetFileSize(missing.c_str()); }, ENOENT},
      {"canonical path of a missing file",
       [&] { delete[] ulm::IO::GetCanonicalPath(missing.c_str()); }, ENOENT},
      {"replacing writer in a missing folder",
       [&] { ulm::IO::OpenReplacingWriter(inMissingDir.c_str()); }, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Raised r = Raises<ulm::IO::IOException>(c.call);
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.message, strerror(c.err));
  }
  // This form of SystemErrorText gets no number and has to take it from errno, so errno is set by
  // hand just before the call.
  errno = ENOENT;
  String text;
  ulm::SystemErrorText(text);
  EXPECT_STREQ(text.GetChars(), strerror(ENOENT));
}

TEST_F(UlmFileIOTest, WriterEmptiesAppenderKeeps) {
  std::string p = Path("log");
  WriteFile(p, std::string(100, 'o'));
  std::unique_ptr<ulm::IO::Writer> a(ulm::IO::OpenFileAppender(p.c_str()));
  EXPECT_EQ(a->Write("new", 3), 3);
  a->Close();
  // The 100 old bytes stay and 3 are added behind them, which makes the size of 103 checked next.
  EXPECT_EQ(ReadFile(p), std::string(100, 'o') + "new");
  EXPECT_EQ(ulm::IO::GetFileSize(p.c_str()), 103);

  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::OpenFileWriter(p.c_str()));
  EXPECT_EQ(ReadFile(p), "") << "emptied before the first write";
  w->Write("x", 1);
  w->Close();
  EXPECT_EQ(ReadFile(p), "x");
}

TEST_F(UlmFileIOTest, NewFilesTakeTheUmask) {
  // A fixed umask makes the result independent of the user's setting: 0666 less 022 is 0644.
  mode_t old = umask(022);
  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::OpenFileWriter(Path("made").c_str()));
  w->Close();
  std::unique_ptr<ulm::IO::Writer> r(ulm::IO::OpenReplacingWriter(Path("replaced").c_str()));
  r->Close();
  // Put back before the checks, so that neither the commands below nor later tests run with the
  // changed value.
  umask(old);
  for (const char *name : {"made", "replaced"}) {
    SCOPED_TRACE(name);
    // Prints the permission bits in octal, followed by a newline.
    qtest::CommandResult stat = qtest::RunCommand("stat -c %a " + Path(name));
    EXPECT_EQ(stat.output, "644\n");
  }
}

TEST_F(UlmFileIOTest, CloseReleasesTheDescriptorOnce) {
  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::OpenFileWriter(Path("twice").c_str()));
  // Fetched before Close, which sets the writer's own copy to -1.
  int fd = dynamic_cast<ulm::IO::PosixWriter *>(w.get())->GetDescriptor();
  w->Close();
  // F_GETFD serves as a probe: it changes nothing and returns -1 when the number is not an open
  // descriptor.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
  Raised r = Raises<ulm::IO::IOException>([&] { w->Close(); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.message, strerror(EBADF));

  // Deleting does not close: the owner closes first.
  ulm::IO::Reader *reader = ulm::IO::OpenFileReader(Path("twice").c_str());
  int rfd = dynamic_cast<ulm::IO::PosixReader *>(reader)->GetDescriptor();
  ulm::Delete(reader);
  EXPECT_NE(fcntl(rfd, F_GETFD), -1);
  // Deleting the reader left the descriptor open, so the test has to close it itself or it would
  // leak into later tests.
  close(rfd);

  // The standard objects ignore Close.
  ulm::IO::StandardOutput()->Close();
  // Descriptor 1 has to survive, since the test program goes on printing its own results to it.
  EXPECT_NE(fcntl(1, F_GETFD), -1);
  ulm::IO::StandardInput()->Close();
  EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST_F(UlmFileIOTest, DescriptorsAreCloseOnExec) {
  WriteFile(Path("r"), "r");
  std::unique_ptr<ulm::IO::Reader> r(ulm::IO::OpenFileReader(Path("r").c_str()));
  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::OpenFileWriter(Path("w").c_str()));
  std::unique_ptr<ulm::IO::Writer> a(ulm::IO::OpenFileAppender(Path("a").c_str()));
  std::unique_ptr<ulm::IO::Writer> x(ulm::IO::OpenReplacingWriter(Path("x").c_str()));
  int fds[] = {
      dynamic_cast<ulm::IO::PosixReader *>(r.get())->GetDescriptor(),
      dynamic_cast<ulm::IO::PosixWriter *>(w.get())->GetDescriptor(),
      dynamic_cast<ulm::IO::PosixWriter *>(a.get())->GetDescriptor(),
  };
  for (int fd : fds) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // A started program sees none of them, the replacing writer's included.
  std::string cmd = "ls -l /proc/self/fd/ | grep -c " + tmp_.Dir();
  // The ls process lists its own descriptors with the files they lead to, and grep counts those in
  // the test folder. All four objects are still open here, so an inherited descriptor would raise
  // the count above 0. This also covers the replacing writer, which has no GetDescriptor to ask.
  qtest::CommandResult inChild = qtest::RunCommand(cmd);
  EXPECT_EQ(inChild.output, "0\n");
  r->Close();
  w->Close();
  a->Close();
  x->Close();
}

TEST_F(UlmFileIOTest, ReplacingWriterLeavesTheOldFileUntilClose) {
  std::string p = Path("obj.ruxf");
  WriteFile(p, "old contents\n");
  // A mode that differs from the 0666 default less a common umask, so the later check can tell
  // kept bits from newly made ones.
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  {
    // The inner block ends without a Close, so the destructor has to abandon the new version.
    std::unique_ptr<ulm::IO::Writer> w(ulm::IO::OpenReplacingWriter(p.c_str()));
    w->Write("half", 4);
    EXPECT_EQ(ReadFile(p), "old contents\n") << "nothing reaches the name before Close";
  }
  EXPECT_EQ(ReadFile(p), "old contents\n") << "deleted without Close: the old file stays";
  EXPECT_EQ(Names().size(), 1u) << "and no temporary file is left";

  std::unique_ptr<ulm::IO::Writer> w(ulm::IO::OpenReplacingWriter(p.c_str()));
  w->Write("new\n", 4);
  w->Close();
  EXPECT_EQ(ReadFile(p), "new\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask strips the file-type bits from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the old file's bits stay";
  EXPECT_EQ(Names().size(), 1u);
  // After a successful Close the writer holds no replacement any more, so both a second Close and
  // a late Write raise.
  EXPECT_TRUE(Raises<ulm::IO::IOException>([&] { w->Close(); }).raised);
  EXPECT_TRUE(Raises<ulm::IO::IOException>([&] { w->Write("x", 1); }).raised);
}

TEST_F(UlmFileIOTest, ReplacingWriterFailingHalfWayKeepsTheOldBytes) {
  std::string p = Path("store");
  WriteFile(p, "good\n");
  // A file-size limit makes the second write fail, in a child so the limit
  // stays there.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over the limit sends SIGXFSZ, which would end the child by default. Ignored, it lets
    // write fail with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // Eight bytes let the first write of 4 through. The second, of 6, can place only 4 more; the
    // writer's loop then tries the last 2 and that call fails.
    struct rlimit limit = {8, 8};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The exit status carries the outcome to the parent: 0 for the expected error, 2 when no write
    // failed, 3 for another message.
    int status = 1;
    try {
      std::unique_ptr<ulm::IO::Writer> w(ulm::IO::OpenReplacingWriter(p.c_str()));
      w->Write("0123", 4);
      w->Write("456789", 6);
      status = 2; // the limit did not hold
    } catch (ulm::IO::IOException *thrown) {
      // The writer was declared inside the try block, so its destructor has already removed the
      // temporary file by the time this handler runs.
      ulm::Caught<ulm::IO::IOException> e(thrown);
      status = strcmp(e->GetMessage(), strerror(EFBIG)) == 0 ? 0 : 3;
    }
    // Leaves at once, without destructors or exit handlers. A normal return would let the child
    // delete the folder the parent still needs and go on with the remaining tests.
    _exit(status);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status to read, so that case stops here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(p), "good\n");
  EXPECT_EQ(Names().size(), 1u);
}

TEST_F(UlmFileIOTest, PathHelpers) {
  struct Case {
    const char *dir, *name, *joined;
  };
  const Case cases[] = {
      {"/tmp", "a.xml", "/tmp/a.xml"},
      {"/tmp/", "a.xml", "/tmp//a.xml"},
      {"d/", "a.xml", "d//a.xml"},
      {"", "a.xml", "/a.xml"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.joined);
    String out;
    ulm::IO::JoinPath(String(REFER, c.dir, (int32)strlen(c.dir)),
                      String(REFER, c.name, (int32)strlen(c.name)), out);
    EXPECT_STREQ(out.GetChars(), c.joined);
    // The result must not merely refer to the characters of the two arguments.
    EXPECT_TRUE(out.IsOwned());
  }
  std::string sub = Path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(symlink(sub.c_str(), Path("link").c_str()), 0);
  // The link is followed before the ".." is applied, so link/.. is the folder that holds sub, and
  // the whole path leads back to sub.
  std::unique_ptr<char[]> canonical(
      ulm::IO::GetCanonicalPath((Path("link") + "/../sub/.").c_str()));
  char expected[PATH_MAX];
  // The expected text also goes through realpath, since the temporary folder may itself lie behind
  // a link.
  ASSERT_NE(realpath(sub.c_str(), expected), nullptr);
  EXPECT_STREQ(canonical.get(), expected);
}

} // namespace
