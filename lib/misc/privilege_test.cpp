#include "lib/misc/privilege.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/testing/testChild.h"

namespace {

const uid_t kNobody = 65534;

// The wrappers change ids only where the process has the right: a root child may
// drop to nobody, and from there it can never come back. A child that does not
// run as root starts where the dropped one ends.
TEST(Privilege, DropsButNeverGainsRights) {
  const uid_t self = geteuid() == 0 ? kNobody : geteuid();
  testChild::Child c = testChild::Child::Start([self](int report, int) {
    if (geteuid() == 0 && (Privilege_SetResGid(kNobody, kNobody, kNobody) != 0 ||
                           Privilege_SetResUid(kNobody, kNobody, kNobody) != 0)) {
      return 1;
    }
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0 || r != self || e != self || s != self) {
      return 2;
    }
    int results[] = {Privilege_SetResUid((uid_t)-1, 0, (uid_t)-1),
                     Privilege_SetUid(0),
                     Privilege_SetReUid(0, 0),
                     Privilege_SetGid(0),
                     Privilege_SetReGid(0, 0),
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
  EXPECT_EQ(euid, std::to_string(self));
  EXPECT_EQ(c.Finish(), 0);
}

} // namespace
