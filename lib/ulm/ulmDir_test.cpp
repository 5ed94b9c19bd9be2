/*
 * Checks the directory reader and the rename and remove calls on real files in a temporary folder.
 * Listings are gathered into a map, so the tests do not depend on the order in which the system
 * returns entries. Failures are compared with the system's own text for the expected error number.
 */
#include "lib/ulm/ulmDir.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/testing/tempDir.h"
#include "lib/ulm/ulmPlatform.h"
#include "lib/ulm/ulmServiceTestInt.h"

namespace {

using ulm::IO::DirEntry;
using ulm::IO::DirReader;
using ulm::StringLib::String;

// name -> (path, directory) of every entry.
std::map<std::string, std::pair<std::string, bool>> List(const std::string &path) {
  std::map<std::string, std::pair<std::string, bool>> out;
  std::unique_ptr<DirReader> r(ulm::IO::OpenDirectory(ulmtest::Copy(path)));
  EXPECT_NE(r, nullptr);
  if (r == nullptr) {
    return out;
  }
  // One entry object serves all the calls, so values left from the entry before would show up in
  // the map.
  DirEntry e;
  while (r->NextEntry(e)) {
    out[ulmtest::Str(e.name)] = {ulmtest::Str(e.path), e.isDirectory != FALSE};
  }
  EXPECT_FALSE(r->NextEntry(e)) << "the end stays the end";
  return out;
}

class UlmDirTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Make("/tmp/ulmDirXXXXXX")); }
  qtest::TempDir dir;
};

TEST_F(UlmDirTest, ListsEveryEntryWithItsPathAndKind) {
  using Listing = std::map<std::string, std::pair<std::string, bool>>;
  std::string d = dir.Dir();
  // A new folder holds just these two entries, and the reader passes them on.
  EXPECT_EQ(List(d), (Listing{{".", {d + "/.", true}}, {"..", {d + "/..", true}}}));

  qtest::WriteFile(dir.Path("file"), "x");
  ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("sub", dir.Path("toSub").c_str()), 0);
  ASSERT_EQ(symlink("nothing", dir.Path("dangling").c_str()), 0);
  // The recorder must exist before the listing, since the skipped link is logged while the entries
  // are read.
  ulmtest::RecordedLog log(ulm::SystemEventLib::LEVEL_INFO);
  // The path is joined as given: d with its "/" plus another "/" and the name makes "//". toSub
  // counts as a directory because its link is followed.
  EXPECT_EQ(List(d + "/"), (Listing{{".", {d + "//.", true}},
                                    {"..", {d + "//..", true}},
                                    {"file", {d + "//file", false}},
                                    {"sub", {d + "//sub", true}},
                                    {"toSub", {d + "//toSub", true}}}))
      << "a trailing / stays; the dangling link is skipped";
  EXPECT_TRUE(log.Has("info] Couldn't stat " + d + "//dangling\n")) << log.Text();

  // For a plain file stat succeeds and opendir fails; for the missing one stat already fails. Both
  // give null.
  EXPECT_EQ(ulm::IO::OpenDirectory(ulmtest::Copy(dir.Path("file"))), nullptr);
  EXPECT_EQ(ulm::IO::OpenDirectory(ulmtest::Copy(dir.Path("missing"))), nullptr);
}

TEST_F(UlmDirTest, ModifiedTimesNeedSixtyFourBits) {
  // These seconds still fit in a signed 32-bit number (at most 2147483647), but the 1780000000000
  // milliseconds do not.
  const int64 kIn2026 = 1780000000; // 2026-05-28
  struct timeval times[2] = {{kIn2026, 0}, {kIn2026, 0}};
  ASSERT_EQ(utimes(dir.Dir().c_str(), times), 0);
  // The reader takes the time when it is opened, so it has to be opened after utimes.
  std::unique_ptr<DirReader> r(ulm::IO::OpenDirectory(ulmtest::Copy(dir.Dir())));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetModifiedTime(), kIn2026 * 1000);
  // The bounds are floating-point constants, so a product cut to 32 bits on both sides of the
  // check above would still fail here.
  EXPECT_GT(r->GetModifiedTime(), 1.7e12);
  EXPECT_LT(r->GetModifiedTime(), 1.9e12);
}

TEST_F(UlmDirTest, RenamesAndRemovesOrRaisesTheSystemsText) {
  qtest::WriteFile(dir.Path("a"), "a");
  ulm::IO::RenameFile(dir.Path("a").c_str(), dir.Path("b").c_str());
  EXPECT_FALSE(qtest::Exists(dir.Path("a")));
  EXPECT_EQ(qtest::ReadFile(dir.Path("b")), "a");
  ASSERT_EQ(mkdir(dir.Path("full").c_str(), 0700), 0);
  // This file keeps the folder from being empty, which makes the first case below fail with
  // ENOTEMPTY.
  qtest::WriteFile(dir.Path("full/x"), "x");
  struct Case {
    const char *what;
    std::function<void()> call;
    int err;
  };
  const Case cases[] = {
      {"a folder that is not empty", [&] { ulm::IO::RemoveFile(dir.Path("full").c_str()); },
       ENOTEMPTY},
      {"a missing file", [&] { ulm::IO::RemoveFile(dir.Path("missing").c_str()); }, ENOENT},
      {"renaming a missing file",
       [&] { ulm::IO::RenameFile(dir.Path("missing").c_str(), dir.Path("c").c_str()); }, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ulmtest::Raised r = ulmtest::Raises<ulm::IO::IOException>(c.call);
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.message, ulmtest::SystemText(c.err));
  }
  // The file has to go before its folder: remove deletes a directory only when it is empty.
  ulm::IO::RemoveFile(dir.Path("full/x").c_str());
  ulm::IO::RemoveFile(dir.Path("full").c_str());
  ulm::IO::RemoveFile(dir.Path("b").c_str());
  EXPECT_FALSE(qtest::Exists(dir.Path("full")));
  EXPECT_FALSE(qtest::Exists(dir.Path("b")));
}

} // namespace
