#include "lib/misc/privilege.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/file/testChild.h"

namespace {

const uid_t kNobody = 65534;

// The wrappers change ids only where the process has the right: a root child may
// drop to nobody, and from there it can never come back.
TEST(Privilege, DropsButNeverGainsRights) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs a root process to drop from";
  }
  testChild::Child c = testChild::Child::Start([](int report, int) {
    if (Privilege_SetResGid(kNobody, kNobody, kNobody) != 0 ||
        Privilege_SetResUid(kNobody, kNobody, kNobody) != 0) {
      return 1;
    }
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0 || r != kNobody || e != kNobody || s != kNobody) {
      return 2;
    }
    int results[] = {Privilege_SetResUid((uid_t)-1, 0, (uid_t)-1), Privilege_SetUid(0),
                     Privilege_SetReUid(0, 0), Privilege_SetGid(0), Privilege_SetReGid(0, 0),
                     Privilege_SetResGid(0, 0, 0)};
    for (int result : results) {
      if (result != -1 || errno != EPERM) {
        return 3;
      }
    }
    testChild::Report(report, std::to_string(geteuid()));
    return 0;
  });
  std::string euid;
  ASSERT_TRUE(c.ReadLine(&euid));
  EXPECT_EQ(euid, std::to_string(kNobody));
  EXPECT_EQ(c.Finish(), 0);
}

} // namespace
