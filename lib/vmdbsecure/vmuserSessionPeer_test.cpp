// The session command through a real connection: a publisher in a child
// process declares the VM tree and serves the per-user policy's commands on its
// loop; one peer logs in through "/access/vmuser/cmd/##", another mirrors
// "/access/". The login password reaches the policy and nobody else.
#include <gtest/gtest.h>

#include <string>

#include "lib/vmdbschema/vmSchema.h"
#include "lib/vmdbschema/vmdbSchemaPeerTestInt.h"
#include "lib/vmdbsecure/vmuserSecPolicy.h"

namespace {

// What the policy's password check was asked, "user:password" each, in the
// publisher process.
std::string gChecked;

Bool CheckPassword(void *, const char *user, const char *password) {
  gChecked += std::string(gChecked.empty() ? "" : " ") + user + ":" + password;
  return strcmp(password, "sesame") == 0;
}

bool PublishPolicy(VmdbDb *db, VmdbCtx *, VmdbPoll *poll) {
  const VmdbSchemaBuilder builders[] = {VmdbSchema_DeclVM};
  if (VmdbSchema_Run(db, "/", builders, 1) < 0) {
    return false;
  }
  VmdbSecPolicy *owner = VmuSP_Create(db, nullptr, nullptr);
  if (owner == nullptr) {
    return false;
  }
  owner->addRef(owner); // the child's for as long as it serves
  VmuSP_SetHostId(owner, "/host2/#0/");
  VmuSP_SetAuthenticator(owner, CheckPassword, nullptr);
  return VmuSP_PollRegister(owner, poll) == VMDB_S_OK;
}

std::string Checked(const std::string &order, const std::string &) {
  return order == "checked" ? gChecked : "(unknown order)";
}

TEST(VmuserSessionPeer, LoginPasswordReachesThePolicyAndNoOtherPeer) {
  VmdbSchemaPeers peers;
  ASSERT_TRUE(peers.Start(PublishPolicy, {"peer", "mirror"}, Checked));
  for (size_t i = 0; i < 2; i++) {
    ASSERT_EQ(peers.Mount(i, "/access/", "/rmtDb/#1/"), 0);
  }
  VmdbSchemaDb &client = peers.db(0);
  VmdbSchemaDb &mirror = peers.db(1);
  const std::string cmd = "/rmtDb/#1/vmuser/cmd/##/";

  struct Case {
    const char *password;
    const char *status;
    const char *errCode;
  };
  const Case cases[] = {
      {"wrong", "error", "-37"},
      {"sesame", "done", nullptr},
  };
  std::string asked;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.password);
    char elem[VMDB_MAX_PATH];
    ASSERT_EQ(Vmdb_BeginTransaction(client.ctx()), VMDB_S_OK);
    ASSERT_EQ(Vmdb_NewArrayIndex(client.ctx(), cmd.c_str(), elem), VMDB_S_OK);
    std::string slot = "/" + std::string(elem);
    ASSERT_EQ(client.Set(slot + "op/", "createSession"), VMDB_S_OK);
    ASSERT_EQ(client.Set(slot + "op/createSession/in/username/", "root"), VMDB_S_OK);
    ASSERT_EQ(client.Set(slot + "op/createSession/in/passwd/", c.password), VMDB_S_OK);
    ASSERT_EQ(Vmdb_EndTransaction(client.ctx(), TRUE), VMDB_S_OK);
    ASSERT_TRUE(VmdbTestRunUntil(&peers.loop(), [&] {
      return client.Get(slot + "status/") == c.status;
    })) << client.Get(slot + "status/");
    if (c.errCode != nullptr) {
      EXPECT_EQ(client.Get(slot + "status/error/errCode/"), c.errCode);
    }
    asked += std::string(asked.empty() ? "" : " ") + "root:" + c.password;
    EXPECT_EQ(peers.Ask("checked"), asked);
  }

  // The mirror follows the session the login opened, and holds no password.
  std::string session = client.Get("/rmtDb/#1/vmuser/user/#0/username/");
  ASSERT_TRUE(VmdbTestRunUntil(&peers.loop(), [&] {
    return mirror.Get("/rmtDb/#1/vmuser/user/#0/username/") == "root";
  }));
  int found = 0;
  VmdbDb_ForEach(
      mirror.db(), "/rmtDb/", FALSE,
      [](void *data, const char *, const char *key, const void *entry) {
        const VmdbTuple *t = (const VmdbTuple *)entry;
        *(int *)data += t->present != 0 && strstr(key, "passwd") != nullptr;
        return 0;
      },
      &found);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(mirror.Present("/rmtDb/#1/vmuser/cmd/"), 0);
  EXPECT_EQ(session, "root");
}

} // namespace
