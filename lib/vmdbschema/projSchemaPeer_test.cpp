// The host services' tree as peers meet it: a publisher in a child process
// runs the full top-level declaration and fills a host, a project and a
// hot-fix with passwords and keys beside plain values; databases of this
// process mirror "/host2/", "/proj/" and "/hotfix/" over socketpairs. What a
// peer may write into a published project, and which secrets never reach it,
// whoever wrote them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/vmdbschema/vmdbSchemaPeerTestInt.h"
#include "lib/vmdbschema/vmhsSchema.h"

namespace {

// The three paths end in a slash so that tests can append a relative name directly. kPolicy and
// kApp lie below kProj, so a change to the project's path has to be made in all three.
const char *const kProj = "/proj/#1/projState/val/";
const char *const kPolicy = "/proj/#1/projState/val/defaultMVM/policyState/val/";
const char *const kApp = "/proj/#1/projState/val/app/policyState/val/";

// Every secret value holds the word "secret"; its neighbour does not.
bool PublishHostServices(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *) {
  // The declaration runs before the first value is set, so the rows below land on nodes that the
  // schema knows, with the access rules the tests are about.
  if (VmdbSchema_RunTopLevel(db, 0) < 0) {
    return false;
  }
  const std::string proj = kProj;
  const std::string policy = kPolicy;
  const std::string app = kApp;
  const std::string hotfixApp = "/hotfix/#1/hotfixState/val/appPolicy/val/";
  // Secrets() recognises a leak only by its text, so a new password or key row needs the word
  // "secret" in its value, and a plain row must not have it. The recovery key is meant to be
  // readable and is therefore "recovery-public". Where a setting has alternatives, its own row
  // names the chosen one, such as "ldap", and the rows below that name fill it.
  const std::string values[][2] = {
      {"/host2/#1/uuid/", "host-uuid"},
      {"/host2/#1/settingsState/val/minVmMemPct/", "60"},
      {"/host2/#1/settingsState/val/lockoutPassword/", "lockout-secret"},
      {"/host2/#1/settingsState/req/#1/val/minVmMemPct/", "70"},
      {"/host2/#1/settingsState/req/#1/val/lockoutPassword/", "request-secret"},
      {proj + "activeDirectory/username/", "admin"},
      {proj + "activeDirectory/password/", "directory-secret"},
      {proj + "host/settingsState/val/lockoutPassword/", "project-lockout-secret"},
      {app + "uiExpose/keys/recoveryKey/", "recovery-public"},
      {app + "uiExpose/keys/configProtectKey/", "protect-secret"},
      {app + "adminOverride/salt/", "salt"},
      {app + "adminOverride/key/", "override-secret"},
      {app + "hotFix/submission/", "ldap"},
      {app + "hotFix/submission/ldap/user/", "submitter"},
      {app + "hotFix/submission/ldap/password/", "submission-secret"},
      {policy + "authentication/keyLocator/", "ldap"},
      {policy + "authentication/keyLocator/ldap/user/", "reader"},
      {policy + "authentication/keyLocator/ldap/password/", "ldap-secret"},
      {policy + "uiExpose/snapshots/", "http"},
      {policy + "uiExpose/snapshots/http/url/", "https://policy.example/snapshots"},
      {"/proj/#1/projState/req/#1/val/activeDirectory/password/", "queued-secret"},
      {"/proj/#1/projState/req/#1/val/activeDirectory/username/", "queued-admin"},
      {hotfixApp + "adminOverride/salt/", "hotfix-salt"},
      {hotfixApp + "adminOverride/key/", "hotfix-override-secret"},
      {"/hotfix/#1/status/", "ok"},
  };
  // One transaction holds the whole tree, and its end is checked like each single set: a negative
  // result makes the publisher report failure.
  Vmdb_BeginTransaction(ctx);
  for (const auto &v : values) {
    if (Vmdb_Set(ctx, v[0].c_str(), v[1].c_str()) < 0) {
      return false;
    }
  }
  return Vmdb_EndTransaction(ctx, TRUE) >= 0;
}

// Each peer mirrors the three trees at "/rmtDb/#1/", "#2/" and "#3/".
class HostServicesPeer : public testing::Test {
 protected:
  void SetUp() override {
    // The position of a name in this list is the index used everywhere else: "peer" is 0 and
    // "other" is 1. The loop below counts to the same two. A fatal failure here keeps the test
    // body from running.
    ASSERT_TRUE(peers_.Start(PublishHostServices, {"peer", "other"}))
        << "publisher did not come up";
    for (size_t i = 0; i < 2; i++) {
      // Local() repeats these mount points, and the request test strips "/rmtDb/#2/" by hand, so a
      // changed mount must be changed there as well.
      ASSERT_EQ(peers_.Mount(i, "/host2/", "/rmtDb/#1/"), 0);
      ASSERT_EQ(peers_.Mount(i, "/proj/", "/rmtDb/#2/"), 0);
      ASSERT_EQ(peers_.Mount(i, "/hotfix/", "/rmtDb/#3/"), 0);
    }
  }

  // The peer's name of a published path.
  static std::string Local(const std::string &path) {
    // The matching prefix is swapped and the rest kept: "/proj/#1/present/" becomes
    // "/rmtDb/#2/#1/present/". A path outside the three trees comes back unchanged.
    for (const auto &m :
         {std::make_pair("/host2/", "/rmtDb/#1/"), std::make_pair("/proj/", "/rmtDb/#2/"),
          std::make_pair("/hotfix/", "/rmtDb/#3/")}) {
      std::string from(m.first);
      if (path.compare(0, from.size(), from) == 0) {
        return m.second + path.substr(from.size());
      }
    }
    return path;
  }

  // The values of peer i that hold the word "secret".
  std::vector<std::string> Secrets(size_t i) {
    std::vector<std::string> found;
    // The walk starts at the root, so a secret is found wherever in the peer's database it turned
    // up, not just at its expected place. The callback has no captures and gets the vector through
    // its data pointer; it gathers paths, and the values are read once the walk is over.
    VmdbDb_ForEach(
        peers_.db(i).db(), "/", FALSE,
        [](void *data, const char *, const char *key, const void *) {
          ((std::vector<std::string> *)data)->push_back(key);
          return 0;
        },
        &found);
    std::vector<std::string> secrets;
    for (const std::string &path : found) {
      std::string value = peers_.db(i).Get(path);
      if (value.find("secret") != std::string::npos) {
        // The path goes into the result so that a failed comparison shows where the leak is. The
        // last test also searches for the " = " followed by the value, so this format matters.
        secrets.push_back(path + " = " + value);
      }
    }
    return secrets;
  }

  // A command slot that peer i files below table (its own name), with op.
  std::string File(size_t i, const std::string &table, const char *op,
                   const std::vector<std::pair<std::string, std::string>> &inputs) {
    VmdbSchemaDb &d = peers_.db(i);
    char elem[VMDB_MAX_PATH];
    // The slot, its operation and its inputs are filed in one transaction. The checks are EXPECT
    // and not ASSERT because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(Vmdb_BeginTransaction(d.ctx()), VMDB_S_OK);
    EXPECT_EQ(Vmdb_NewArrayIndex(d.ctx(), (table + "##/").c_str(), elem), VMDB_S_OK);
    // The new element's path comes back without a leading slash, so one is added before names are
    // appended.
    std::string slot = "/" + std::string(elem);
    EXPECT_EQ(d.Set(slot + "op/", op), VMDB_S_OK);
    for (const auto &in : inputs) {
      // Inputs go below the node named after the operation, for example
      // "op/createRecoveryKey/in/keyName/" under the slot.
      EXPECT_EQ(d.Set(slot + "op/" + op + "/" + in.first, in.second.c_str()), VMDB_S_OK)
          << in.first;
    }
    EXPECT_EQ(Vmdb_EndTransaction(d.ctx(), TRUE), VMDB_S_OK);
    return slot;
  }

  // The publisher's name of the newest slot a peer filed below table.
  std::string TheirSlot(const std::string &table) {
    std::string found;
    std::istringstream in(peers_.Ask("children " + table));
    std::string child;
    while (in >> child) {
      // Slots filed by a peer are told apart by an underscore in their name. The last match in the
      // listing wins, which matters when one table receives several commands. With no match the
      // result is empty, and the caller has to check for that.
      if (child.find('_') != std::string::npos) {
        found = child;
      }
    }
    return found;
  }

  // The test framework builds a new fixture for each test, so values changed in one test do not
  // show up in the next.
  VmdbSchemaPeers peers_;
};

TEST_F(HostServicesPeer, NoSecretReachesAPeer) {
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    VmdbSchemaDb &d = peers_.db(i);
    // The neighbours arrive.
    const struct {
      std::string path;
      const char *value;
    } beside[] = {
        {"/host2/#1/uuid/", "host-uuid"},
        {"/host2/#1/settingsState/val/minVmMemPct/", "60"},
        {"/host2/#1/settingsState/req/#1/val/minVmMemPct/", "70"},
        {std::string(kProj) + "activeDirectory/username/", "admin"},
        {std::string(kApp) + "uiExpose/keys/recoveryKey/", "recovery-public"},
        {std::string(kApp) + "adminOverride/salt/", "salt"},
        {std::string(kApp) + "hotFix/submission/ldap/user/", "submitter"},
        {std::string(kPolicy) + "authentication/keyLocator/ldap/user/", "reader"},
        {"/proj/#1/projState/req/#1/val/activeDirectory/username/", "queued-admin"},
        {"/hotfix/#1/hotfixState/val/appPolicy/val/adminOverride/salt/", "hotfix-salt"},
        {"/hotfix/#1/status/", "ok"},
    };
    // These checks come first because an empty mirror would also hold no secrets; they show that
    // the trees did arrive before the absence of secrets is tested.
    for (const auto &b : beside) {
      EXPECT_EQ(d.Get(Local(b.path)), b.value) << b.path;
    }
    EXPECT_EQ(Secrets(i), std::vector<std::string>());
    EXPECT_EQ(d.Present(Local(std::string(kProj) + "activeDirectory/password/")), 0);
    EXPECT_EQ(d.Get(Local("/host2/#1/settingsState/val/lockoutPassword/")), "(unset)");
  }

  // Later changes: the secret stays home, its neighbour arrives.
  ASSERT_EQ(peers_.Ask("set " + std::string(kProj) + "activeDirectory/password/ changed-secret"),
            "0");
  // The password is changed before the user name. Once "root" has reached a peer, the earlier
  // change has had its chance to arrive too; in the opposite order the check for secrets could run
  // too early and pass for nothing.
  ASSERT_EQ(peers_.Ask("set " + std::string(kProj) + "activeDirectory/username/ root"), "0");
  for (size_t i = 0; i < 2; i++) {
    ASSERT_TRUE(peers_.WaitFor(i, Local(std::string(kProj) + "activeDirectory/username/"), "root"));
    EXPECT_EQ(Secrets(i), std::vector<std::string>());
  }
}

TEST_F(HostServicesPeer, PeersSetCachesAndRequestsButNothingElseOfAProject) {
  VmdbSchemaDb &d = peers_.db(0);
  const std::string http = std::string(kPolicy) + "uiExpose/snapshots/http/";
  EXPECT_EQ(d.Get(Local(http + "url/")), "https://policy.example/snapshots");
  EXPECT_EQ(d.Set(Local(http + "cacheValue/"), "1"), VMDB_S_OK);
  EXPECT_EQ(d.Set(Local(http + "cacheTime/"), "1700000000"), VMDB_S_OK);
  EXPECT_EQ(peers_.Ask("get " + http + "cacheValue/"), "1");
  EXPECT_EQ(peers_.Ask("get " + http + "cacheTime/"), "1700000000");
  // The publisher is asked directly after the write, but the second peer has to be waited for,
  // since the change reaches it through the publisher.
  ASSERT_TRUE(peers_.WaitFor(1, Local(http + "cacheValue/"), "1")) << "the other peer sees it";
  EXPECT_EQ(peers_.Ask("warnings"), "");

  // The third column is what the publisher must still hold after the refused write. The "cache/"
  // and "present/" nodes are not among the values published above, yet both are expected to read
  // "0".
  const struct {
    std::string path;
    const char *value;
    const char *kept;
  } refused[] = {
      {http + "url/", "https://elsewhere.example/", "https://policy.example/snapshots"},
      {http + "cache/", "1", "0"},
      {std::string(kProj) + "activeDirectory/username/", "intruder", "admin"},
      {"/proj/#1/present/", "1", "0"},
      {"/host2/#1/settingsState/val/minVmMemPct/", "10", "60"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(d.Set(Local(r.path), r.value), VMDB_E_ACCESS_DENIED);
    // The warning carries the publisher's own path, not the peer's mounted one, so the text is
    // compared with r.path before translation. Asking also takes the collected warnings away,
    // which is why a later check can expect none.
    EXPECT_NE(peers_.Ask("warnings").find("Attempt to violate field protection bit: " + r.path),
              std::string::npos);
    EXPECT_EQ(peers_.Ask("get " + r.path), r.kept);
  }

  // A published secret is not the peer's to read or to set: what the peer
  // writes there stays in its own database.
  for (const std::string &path : {std::string(kProj) + "activeDirectory/password/",
                                  std::string("/host2/#1/settingsState/val/lockoutPassword/")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(d.Set(Local(path), "guess"), VMDB_S_OK);
    // "guess" lacks the word "secret", so finding that word shows that the published value was not
    // overwritten.
    EXPECT_NE(peers_.Ask("get " + path).find("secret"), std::string::npos);
  }
  EXPECT_EQ(peers_.Ask("warnings"), "");

  // A request on the project's state, with the directory password: the
  // publisher gets both, the other peer only the user name.
  char elem[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_BeginTransaction(d.ctx()), VMDB_S_OK);
  ASSERT_EQ(Vmdb_NewArrayIndex(d.ctx(), Local("/proj/#1/projState/req/#/").c_str(), elem),
            VMDB_S_OK);
  std::string req = "/" + std::string(elem);
  ASSERT_EQ(d.Set(req + "val/activeDirectory/username/", "operator"), VMDB_S_OK);
  ASSERT_EQ(d.Set(req + "val/activeDirectory/password/", "peer-secret"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_EndTransaction(d.ctx(), TRUE), VMDB_S_OK);
  // This is the reverse of Local(): the mount prefix is cut off and "/proj/" put in its place,
  // giving the publisher's name for the same request.
  std::string theirs = "/proj/" + req.substr(std::string("/rmtDb/#2/").size());
  EXPECT_EQ(peers_.Ask("get " + theirs + "val/activeDirectory/username/"), "operator");
  EXPECT_EQ(peers_.Ask("get " + theirs + "val/activeDirectory/password/"), "peer-secret");
  // Waiting for the user name shows that the request has reached the other peer, so a missing
  // password there is no matter of timing. Peer 0 is left out of the check because it still holds
  // the password it wrote itself.
  ASSERT_TRUE(peers_.WaitFor(1, Local(theirs + "val/activeDirectory/username/"), "operator"));
  EXPECT_EQ(Secrets(1), std::vector<std::string>());
}

TEST_F(HostServicesPeer, SecretInputsOfCommandsGoUpAndNeverComeBack) {
  struct Case {
    const char *table; // published
    const char *op;
    std::vector<std::pair<std::string, std::string>> inputs;
    std::vector<std::string> secrets; // below the operation's node
  };
  // Each path listed as a secret must also be among the inputs with the value "peer-secret",
  // because the loop below expects exactly that value back. Two commands share one table, so the
  // second finds the slot of the first already there.
  const Case cases[] = {
      {"/proj/#1/cmd/",
       "createRecoveryKey",
       {{"in/keyName/", "recovery"}, {"in/keyDir/", "/keys/"}, {"in/password/", "peer-secret"}},
       {"in/password/"}},
      {"/host2/#1/util/proj/cmd/",
       "createHotFix",
       {{"in/file/", "/hotfixes/a.hfx"}, {"in/obfusKey/", "peer-secret"}},
       {"in/obfusKey/"}},
      {"/host2/#1/util/proj/cmd/",
       "createProj",
       {{"in/file/", "/projects/a/a.proj"},
        {"in/projVal/activeDirectory/password/", "peer-secret"},
        {"in/projVal/host/settingsState/val/lockoutPassword/", "peer-secret"},
        {"in/projVal/app/policyState/val/adminOverride/key/", "peer-secret"}},
       {"in/projVal/activeDirectory/password/",
        "in/projVal/host/settingsState/val/lockoutPassword/",
        "in/projVal/app/policyState/val/adminOverride/key/"}},
      {"/host2/#1/cmd/",
       "setHostSettings",
       {{"in/val/minVmMemPct/", "80"}, {"in/val/lockoutPassword/", "peer-secret"}},
       {"in/val/lockoutPassword/"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    std::string slot = File(0, Local(c.table), c.op, c.inputs);
    std::string theirs = TheirSlot(c.table);
    ASSERT_FALSE(theirs.empty());
    std::string theirOp = theirs + "op/" + c.op + "/";
    for (const auto &in : c.inputs) {
      EXPECT_EQ(peers_.Ask("get " + theirOp + in.first), in.second) << in.first;
    }
    // The publisher replaces each secret with a different value, so that one travelling back would
    // be visible at the peer as "host-secret".
    for (const std::string &s : c.secrets) {
      EXPECT_EQ(peers_.Ask("set " + theirOp + s + " host-secret"), "0") << s;
    }
    // The status is set after the secrets and serves as the marker: when the peer sees
    // "inProgress", the replaced secrets would have arrived as well, and the peer's own values can
    // be compared.
    ASSERT_EQ(peers_.Ask("set " + theirs + "status/ inProgress"), "0");
    ASSERT_TRUE(peers_.WaitFor(0, slot + "status/", "inProgress"));
    for (const std::string &s : c.secrets) {
      EXPECT_EQ(peers_.db(0).Get(slot + "op/" + c.op + "/" + s), "peer-secret") << s;
    }
  }
  EXPECT_EQ(peers_.Ask("warnings"), "");
  // The writer keeps what it wrote itself; the other peer has none of it.
  for (const std::string &s : Secrets(0)) {
    // A value such as "host-secret" or "directory-secret" fails here, since it could have come
    // only from the publisher.
    EXPECT_NE(s.find(" = peer-secret"), std::string::npos) << s;
  }
  EXPECT_EQ(Secrets(1), std::vector<std::string>());
}

} // namespace
