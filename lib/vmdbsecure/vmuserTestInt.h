// Test set-up shared by the per-user policy's tests: an ordinary host user made
// for the test process (with a password, so that PAM can check it) and removed
// again, a temporary folder others may search, and a fixture with both and a
// database with the access and VM trees declared.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/vmSchema.h"

namespace vmuserTest {

// The access tree with the VM tree, as host services declare them at "/".
inline VmdbResult DeclareVMTree(VmdbDb *db) {
  const VmdbSchemaBuilder builders[] = {VmdbSchema_DeclVM};
  return VmdbSchema_Run(db, "/", builders, 1);
}

// An ordinary user of this host, created with useradd and a password set with
// chpasswd; removed at the end of the test suite. Valid only while made().
class HostUser {
 public:
  void Create() {
    RemoveStale();
    name_ = "qvxsp" + std::to_string(getpid());
    password_ = "Qv-" + std::to_string(getpid()) + "-pw!";
    std::string add = "useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    made_ = system(add.c_str()) == 0;
    if (!made_) {
      return;
    }
    FILE *p = popen("chpasswd >/dev/null 2>&1", "w");
    made_ = p != nullptr && fprintf(p, "%s:%s\n", name_.c_str(), password_.c_str()) > 0;
    made_ = p != nullptr && pclose(p) == 0 && made_;
    struct passwd *pw = getpwnam(name_.c_str());
    made_ = made_ && pw != nullptr;
    if (made_) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    } else {
      Remove();
    }
  }

  void Remove() {
    if (!name_.empty()) {
      system(("userdel -f " + name_ + " >/dev/null 2>&1").c_str());
    }
    made_ = false;
  }

  // Users of test processes that ended without removing theirs.
  static void RemoveStale() {
    setpwent();
    std::vector<std::string> stale;
    while (struct passwd *pw = getpwent()) {
      int pid = 0;
      char rest = 0;
      if (sscanf(pw->pw_name, "qvxsp%d%c", &pid, &rest) == 1 && pid > 0 && kill(pid, 0) != 0 &&
          errno == ESRCH) {
        stale.push_back(pw->pw_name);
      }
    }
    endpwent();
    for (const std::string &name : stale) {
      system(("userdel -f " + name + " >/dev/null 2>&1").c_str());
    }
  }

  bool made() const { return made_; }
  const std::string &name() const { return name_; }
  const std::string &password() const { return password_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  std::string password_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A folder every user may search, removed with its contents.
class TempDir {
 public:
  TempDir() {
    if (dir_.Make("/tmp/vmusertestXXXXXX")) {
      chmod(dir_.Dir().c_str(), 0755);
    }
  }

  const std::string &path() const { return dir_.Dir(); }

  // A file with the given owner and mode.
  std::string File(const std::string &name, uid_t uid, gid_t gid, mode_t mode) const {
    std::string p = dir_.Path(name);
    qtest::WriteFile(p, "config.version = \"8\"\n");
    EXPECT_EQ(chown(p.c_str(), uid, gid), 0) << p;
    EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
    return p;
  }

 private:
  qtest::TempDir dir_;
};

// The host user, made once for the test suite, a folder and a fresh database
// with the access tree declared. Skipped where no host user can be made; a
// fixture built on it returns from its SetUp when IsSkipped() or
// HasFatalFailure(), and calls TearDown last.
class HostUserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hostUser.Create(); }
  static void TearDownTestSuite() { hostUser.Remove(); }

  void SetUp() override {
    if (!hostUser.made()) {
      GTEST_SKIP() << "cannot create a host user here (useradd needs root)";
    }
    ASSERT_EQ(Vmdb_AllocDb(&db_), VMDB_S_OK);
    ASSERT_GE(DeclareVMTree(db_), 0);
  }

  void TearDown() override {
    if (db_ != nullptr) {
      Vmdb_FreeDb(db_);
    }
  }

  static inline HostUser hostUser;
  VmdbDb *db_ = nullptr;
  TempDir dir_;
};

} // namespace vmuserTest
