// Sessions and VMs of the per-user policy in the "/access/vmuser/" tree: what the
// owner publishes, a mirror in a second database that follows it through its
// watches, and the session commands checked through PAM.
#include "lib/vmdbsecure/vmuserSecPolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbsecure/vmuserAuth.h"
#include "lib/vmdbsecure/vmuserTestInt.h"

namespace {

// Carries every committed change below "/access/vmuser/" (commands excepted) from
// one database into another, as a connection between them would.
class Relay {
 public:
  Relay(VmdbDb *from, VmdbDb *to, VmdbPoll *poll) {
    EXPECT_EQ(Vmdb_AllocCtx(from, &watch_), VMDB_S_OK);
    EXPECT_EQ(Vmdb_AllocCtx(to, &write_), VMDB_S_OK);
    Vmdb_SetCtxParam(write_, VMDB_P_PRIVILEGED, 1);
    // A plain function pointer can't carry the object, so it is handed over as the callback data
    // and Changed casts it back. The Relay therefore has to stay at one address for as long as
    // watch_ exists.
    Vmdb_SetCtxParam(watch_, VMDB_P_CALLBACK_FN, (UPtr)&Relay::Changed);
    Vmdb_SetCtxParam(watch_, VMDB_P_CALLBACK_CTX, (UPtr)this);
    // Being on the poll means a commit in the source database is not copied at once. It crosses
    // when the loop next runs, so tests call RunUntilIdle before they compare the two sides.
    EXPECT_EQ(Vmdb_PollRegister(watch_, poll), VMDB_S_OK);
    EXPECT_EQ(Vmdb_RegisterCallback(watch_, "/access/vmuser/",
                                    VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, this),
              VMDB_S_OK);
  }
  ~Relay() {
    Vmdb_FreeCtx(watch_);
    Vmdb_FreeCtx(write_);
  }

 private:
  // Replays one change list in a single transaction on the other database, so whoever watches
  // there gets the batch as one commit. Values are copied by path, one list entry at a time and in
  // list order.
  static void Changed(void *data, void *, VmdbChange *changes) {
    Relay *r = (Relay *)data;
    Vmdb_BeginTransaction(r->write_);
    for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      // The prefix is 19 characters long, closing slash included. Command slots stay behind in the
      // source database: a policy on the other side must not see commands, or the passwords in
      // their input.
      if (strncmp(c->path, "/access/vmuser/cmd/", 19) == 0) {
        continue;
      }
      if (c->action == VMDB_ACTION_SET) {
        Vmdb_Set(r->write_, c->path, c->value);
      } else if (c->action == VMDB_ACTION_UNSET && Vmdb_IsUnset(r->write_, c->path) == 0) {
        // Reached only when the target still has something at this path. Removing a parent and its
        // children can list paths that are already gone on this side, and those are passed over.
        Vmdb_Unset(r->write_, c->path);
      }
    }
    Vmdb_EndTransaction(r->write_, TRUE);
  }

  VmdbCtx *watch_ = nullptr;
  VmdbCtx *write_ = nullptr;
};

// Fixture with one owner policy on db_, served by poll_. Tests that need a follower call
// StartMirror, which adds a second database, a Relay into it and a mirror policy there.
class VmuserSessionTest : public vmuserTest::HostUserTest {
 protected:
  void SetUp() override {
    HostUserTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked about here. The members are then still null, which is why TearDown tests each pointer.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(Vmdb_AllocCtx(db_, &reader_), VMDB_S_OK);
    owner_ = VmuSP_Create(db_, nullptr, nullptr);
    ASSERT_NE(owner_, nullptr);
    // This reference belongs to the fixture and is given back in TearDown.
    owner_->addRef(owner_);
    VmuSP_SetHostId(owner_, "/host2/#0/");
    ASSERT_EQ(VmuSP_PollRegister(owner_, poll_.poll()), VMDB_S_OK);
  }

  void TearDown() override {
    // The relay goes first because its contexts belong to both databases. Policies and the reader
    // context follow, then the poll is drained, and only then is the mirror database freed, so
    // nothing still queued can run against a freed one.
    relay_.reset();
    if (mirror_ != nullptr) {
      mirror_->release(mirror_);
    }
    if (owner_ != nullptr) {
      owner_->release(owner_);
    }
    if (reader_ != nullptr) {
      Vmdb_FreeCtx(reader_);
    }
    poll_.RunUntilIdle();
    if (mirrorDb_ != nullptr) {
      Vmdb_FreeDb(mirrorDb_);
    }
    HostUserTest::TearDown();
  }

  // Turns each outcome into text so that one EXPECT_EQ covers them all: "(error)" for a failed
  // read, "(none)" for a path without a value, otherwise the value. A path with a schema default
  // yields that default when unset, as vmRights does with "-1".
  std::string Get(const std::string &path, VmdbCtx *ctx = nullptr) {
    char *v = nullptr;
    VmdbResult r = Vmdb_AllocGet(ctx != nullptr ? ctx : reader_, nullptr, path.c_str(), &v);
    std::string out = r < 0 ? "(error)" : v == nullptr ? "(none)" : v;
    free(v);
    return out;
  }

  // Call this before the owner creates sessions or VMs: the Relay forwards changes and makes no
  // copy of what the source tree already holds.
  void StartMirror() {
    ASSERT_EQ(Vmdb_AllocDb(&mirrorDb_), VMDB_S_OK);
    ASSERT_GE(vmuserTest::DeclareVMTree(mirrorDb_), 0);
    // The relay and the mirror share poll_ with the owner, so one RunUntilIdle carries a change
    // the whole way: owner's commit, relay, mirror database, mirror policy.
    relay_.reset(new Relay(db_, mirrorDb_, poll_.poll()));
    mirror_ = VmuSP_Create(mirrorDb_, nullptr, nullptr);
    ASSERT_NE(mirror_, nullptr);
    mirror_->addRef(mirror_);
    VmuSP_SetInstanceLocation(mirror_, FALSE);
    VmuSP_SetHostId(mirror_, "/host2/#0/");
    ASSERT_EQ(VmuSP_PollRegister(mirror_, poll_.poll()), VMDB_S_OK);
  }

  // The session and VM rights a policy holds, as text: "id:host[,pos=rights]...".
  static std::string Rights(VmdbSecPolicy *p) {
    std::string out;
    for (int32 id = 0; id < 8; id++) {
      // Position -1 asks for the host rights, and a negative answer means there is no such
      // session. Session 1 with host rights 3 and rights 7 on VM 1 alone comes out as "1:3,1=7".
      // Ids and positions from 8 up are not shown.
      int32 host = VmuSP_GetRights(p, id, -1);
      if (host < 0) {
        continue;
      }
      out += (out.empty() ? "" : " ") + std::to_string(id) + ":" + std::to_string(host);
      for (int32 pos = 0; pos < 8; pos++) {
        int32 r = VmuSP_GetRights(p, id, pos);
        if (r >= 0) {
          out += "," + std::to_string(pos) + "=" + std::to_string(r);
        }
      }
    }
    return out;
  }

  VmdbTestPoll poll_;
  VmdbDb *mirrorDb_ = nullptr;
  VmdbCtx *reader_ = nullptr;
  VmdbSecPolicy *owner_ = nullptr;
  VmdbSecPolicy *mirror_ = nullptr;
  std::unique_ptr<Relay> relay_;
};

TEST_F(VmuserSessionTest, SessionsAppearInTheAccessTree) {
  const std::string &user = hostUser.name();
  std::vector<int32> started;
  // The lambda captures nothing, so it converts to the plain callback pointer, and the vector
  // reaches it through the data argument.
  VmuSP_SetSessionStartCallback(
      owner_, [](int32 id, void *data) { ((std::vector<int32> *)data)->push_back(id); }, &started);
  ASSERT_EQ(VmuSP_NewSession(owner_, "root"), 0);
  ASSERT_EQ(VmuSP_NewSession(owner_, user.c_str()), 1);
  EXPECT_EQ(started, (std::vector<int32>{0, 1}));

  struct Case {
    std::string path, value;
  };
  const Case cases[] = {
      {"/access/vmuser/hostId", "/host2/#0/"},     {"/access/vmuser/user/#0/username", "root"},
      {"/access/vmuser/user/#0/hostRights", "6"},  {"/access/vmuser/user/#0/userId", "0"},
      {"/access/vmuser/user/#0/isLocalUser", "1"}, {"/access/vmuser/user/#1/username", user},
      {"/access/vmuser/user/#1/hostRights", "3"},  {"/access/vmuser/user/#1/userId", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get(c.path), c.value);
  }

  // Deleting frees the id for the next session and removes the element.
  ASSERT_EQ(VmuSP_DeleteSession(owner_, 0), VMDB_S_OK);
  EXPECT_EQ(Get("/access/vmuser/user/#0/username"), "(none)");
  // The id is unknown after the first delete, so a second one reports not found. Session 1 is
  // still open at this point, yet the next session gets 0: the freed id is reused instead of
  // counting on to 2.
  EXPECT_EQ(VmuSP_DeleteSession(owner_, 0), VMDB_E_NOT_FOUND);
  ASSERT_EQ(VmuSP_NewSession(owner_, "root"), 0);

  // A VM registered later reaches every session; a private user set before
  // registration applies at registration.
  std::string cfg = dir_.File("a.rux", 0, 0, 0644);
  ASSERT_TRUE(VmuSP_SetPrivateUser(owner_, cfg.c_str(), user.c_str()));
  // The return value is the VM's position, which names its element under vm/ and under each
  // session's vmList/. It is separate from the number in the VM's own path: "/vm/#5/" sits at
  // position 0 here.
  ASSERT_EQ(VmuSP_AddVm(owner_, cfg.c_str(), "/vm/#5/", "r5", "l5"), 0);
  EXPECT_EQ(Get("/access/vmuser/vm/#0/cfg"), cfg);
  EXPECT_EQ(Get("/access/vmuser/vm/#0/privateUser"), user);
  EXPECT_EQ(Get("/access/vmuser/vm/#0/pos"), "0");
  EXPECT_EQ(Get("/access/vmuser/user/#1/vmList/#0/vmRights"), "3");
  // The caller owns the returned string and frees it.
  char *priv = VmuSP_GetVmPrivateUser(owner_, cfg.c_str());
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(std::string(priv), user);
  free(priv);

  CircList *vms = VmuSP_GetUserVms(owner_, 1);
  ASSERT_NE(vms, nullptr);
  // The returned pointer is the list head, so the first VM is vms->next. The links are embedded in
  // VmuSPListItem, and the macro steps back from them to the item around them.
  ASSERT_TRUE(CircList_IsNonEmpty(vms));
  EXPECT_EQ(std::string(CIRCLIST_CONTAINER(vms->next, VmuSPListItem, links)->cfgPath), cfg);
  VmuSP_FreeList(vms);
  // An unknown configuration path gives null and not an empty list, so there is nothing to free.
  EXPECT_EQ(VmuSP_GetVmUsers(owner_, "/no/such.rux"), nullptr);

  ASSERT_EQ(VmuSP_RemoveVm(owner_, cfg.c_str()), VMDB_S_OK);
  EXPECT_EQ(Get("/access/vmuser/vm/#0/cfg"), "(none)");
  EXPECT_EQ(Get("/access/vmuser/user/#1/vmList/#0/vmRights"), "-1") << "unset: the default";
  EXPECT_EQ(VmuSP_GetRights(owner_, 1, 0), -1);
}

TEST_F(VmuserSessionTest, MirrorFollowsSessionsAndVms) {
  StartMirror();
  const std::string &user = hostUser.name();
  // The files differ in owner and mode to give the user different rights: 3 on a.rux, which root
  // owns with mode 0644, and 7 on b.rux, the user's own with mode 0600. Root gets 7 on both.
  std::string cfgA = dir_.File("a.rux", 0, 0, 0644);
  std::string cfgB = dir_.File("b.rux", hostUser.uid(), hostUser.gid(), 0600);

  ASSERT_EQ(VmuSP_NewSession(owner_, "root"), 0);
  ASSERT_EQ(VmuSP_AddVm(owner_, cfgA.c_str(), "/vm/#1/", "r1", "l1"), 0);
  ASSERT_EQ(VmuSP_NewSession(owner_, user.c_str()), 1);
  ASSERT_EQ(VmuSP_AddVm(owner_, cfgB.c_str(), "/vm/#2/", nullptr, "l2"), 1);
  poll_.RunUntilIdle();
  EXPECT_EQ(Rights(owner_), "0:6,0=7,1=7 1:3,0=3,1=7");
  EXPECT_EQ(Rights(mirror_), Rights(owner_));
  // Session 1 has rights 7 on "/vm/#2/" and 3 on "/vm/#1/". The mirror has to reach both verdicts
  // from the rights it followed, without asking the owner.
  EXPECT_EQ(VmuSP_GetSecAccess(mirror_, "1", "/vm/#2/x/", 1, "v"), VMDB_S_OK);
  EXPECT_EQ(VmuSP_GetSecAccess(mirror_, "1", "/vm/#1/rux/rawCfgState/x/", 1, "v"),
            VMDB_E_ACCESS_DENIED);

  // A second mirror reads what is there already.
  VmdbSecPolicy *late = VmuSP_Create(mirrorDb_, nullptr, nullptr);
  late->addRef(late);
  VmuSP_SetInstanceLocation(late, FALSE);
  // This policy is never put on the poll, so the explicit load is its only source of sessions and
  // VMs.
  ASSERT_EQ(VmuSP_LoadFromVmdb(late), VMDB_S_OK);
  EXPECT_EQ(Rights(late), Rights(owner_));
  late->release(late);

  ASSERT_TRUE(VmuSP_SetPrivateUser(owner_, cfgB.c_str(), "root"));
  ASSERT_EQ(VmuSP_RemoveVm(owner_, cfgA.c_str()), VMDB_S_OK);
  ASSERT_EQ(VmuSP_DeleteSession(owner_, 0), VMDB_S_OK);
  poll_.RunUntilIdle();
  // Session 0 and VM 0 are gone, and b.rux keeps position 1: removing a VM does not shift the ones
  // after it.
  EXPECT_EQ(Rights(mirror_), "1:3,1=7");
  char *priv = VmuSP_GetVmPrivateUser(mirror_, cfgB.c_str());
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(std::string(priv), "root");
  free(priv);

  // An unset of a VM the mirror never loaded changes nothing.
  VmdbCtx *w = nullptr;
  // Writes straight into the mirror's database, bypassing owner and relay, to produce a change the
  // owner would not make.
  ASSERT_EQ(Vmdb_AllocCtx(mirrorDb_, &w), VMDB_S_OK);
  // Set and removed before the mirror's loop runs: it only sees the removal.
  ASSERT_EQ(Vmdb_Set(w, "/access/vmuser/vm/#7/cfg", "/never/added.rux"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_Unset(w, "/access/vmuser/vm/#7/"), VMDB_S_OK);
  poll_.RunUntilIdle();
  // Position 7 is the last one Rights looks at, so a VM wrongly added there with rights for
  // session 1 would show up in the text.
  EXPECT_EQ(Rights(mirror_), "1:3,1=7");

  // Unregistered, the mirror hears nothing more.
  VmuSP_PollUnregister(mirror_);
  // The relay is still on the poll and goes on filling mirrorDb_. Only the policy has stopped
  // listening, so its rights and the private user "root" must stay as they were.
  ASSERT_TRUE(VmuSP_SetPrivateUser(owner_, cfgB.c_str(), user.c_str()));
  ASSERT_EQ(VmuSP_NewSession(owner_, "root"), 0);
  poll_.RunUntilIdle();
  EXPECT_EQ(Rights(mirror_), "1:3,1=7");
  priv = VmuSP_GetVmPrivateUser(mirror_, cfgB.c_str());
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(std::string(priv), "root");
  free(priv);
  Vmdb_FreeCtx(w);
}

// A PAM service file in a folder the test owns.
std::string PamService(const vmuserTest::TempDir &dir, const std::string &name,
                       const std::string &lines) {
  std::string conf = dir.path() + "/pam.d";
  // The result is ignored because a test may call this repeatedly: from the second call on, the
  // folder is already there. The folder is what gets returned, since the service name travels
  // separately in VmuSPPamService.
  mkdir(conf.c_str(), 0755);
  qtest::WriteFile(conf + "/" + name, lines);
  return conf;
}

TEST_F(VmuserSessionTest, PamDecidesWhetherThePasswordFits) {
  std::string unix = "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
  struct Case {
    const char *name;
    std::string lines;
    std::string user;
    std::string password;
    bool ok;
  };
  // The permit and deny cases do not depend on the password and so test the two PAM steps one at a
  // time. In "account refused" authentication succeeds and only the account step fails, which must
  // still refuse the login.
  const Case cases[] = {
      {"right password", unix, hostUser.name(), hostUser.password(), true},
      {"wrong password", unix, hostUser.name(), "not-" + hostUser.password(), false},
      {"empty password", unix, hostUser.name(), "", false},
      {"unknown user", unix, "qvxnosuchuser", hostUser.password(), false},
      {"permit", "auth required pam_permit.so\naccount required pam_permit.so\n", "root", "x",
       true},
      {"deny", "auth required pam_deny.so\naccount required pam_permit.so\n", "root", "x", false},
      {"account refused", "auth required pam_permit.so\naccount required pam_deny.so\n", "root",
       "x", false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a service file of its own, qvxtest0, qvxtest1 and so on, so no case can run
    // with the lines of the one before.
    std::string service = "qvxtest" + std::to_string(n++);
    std::string conf = PamService(dir_, service, c.lines);
    VmuSPPamService svc = {service.c_str(), conf.c_str()};
    EXPECT_EQ(VmuSPAuth_Pam(&svc, c.user.c_str(), c.password.c_str()) != FALSE, c.ok);
  }
  // The folder holds no file of that name. A service that is not configured has to refuse the
  // login, not let it through.
  VmuSPPamService missing = {"qvxnosuchservice", dir_.path().c_str()};
  EXPECT_FALSE(VmuSPAuth_Pam(&missing, "root", "x"));
}

TEST_F(VmuserSessionTest, CreateSessionCommandsAreCheckedThroughPam) {
  std::string conf = PamService(
      dir_, "qvxsession", "auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
  // The policy is given the address of svc, which itself points into conf, so both must live until
  // the last command has been served.
  VmuSPPamService svc = {"qvxsession", conf.c_str()};
  VmuSP_SetAuthenticator(owner_, VmuSPAuth_Pam, &svc);
  // Everything logged meanwhile goes to a file of the test's, to look for the
  // passwords in afterwards.
  std::string logPath = dir_.path() + "/session.log";
  ASSERT_TRUE(Log_InitEx(strdup(logPath.c_str()), nullptr, "test", "vmuserSession", "1", TRUE,
                         FALSE, 0, 0, 0, FALSE, 0));
  Warning_SetLogOnly(TRUE);
  // Root takes id 0, so the first session opened by a command must get id 1, the value expected in
  // the first case.
  ASSERT_EQ(VmuSP_NewSession(owner_, "root"), 0);

  struct Case {
    const char *name;
    const char *op;
    std::string user; // empty: not given
    std::string password;
    std::string status;
    std::string errCode;
    int32 newSession; // -1: none
  };
  const Case cases[] = {
      // With "done" the error branch is not there to read.
      {"right password", "createSession", hostUser.name(), hostUser.password(), "done", "(error)",
       1},
      {"wrong password", "createSession", hostUser.name(), "Wrong-" + hostUser.password(), "error",
       "-37", -1},
      {"no user name", "createSession", "", "x", "error", "-6", -1},
  };
  VmdbCtx *client = nullptr;
  ASSERT_EQ(Vmdb_AllocCtx(db_, &client), VMDB_S_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char elem[VMDB_MAX_PATH];
    // The operation and its inputs are committed together, so the owner never finds a command
    // whose user name or password is still to come.
    ASSERT_EQ(Vmdb_BeginTransaction(client), VMDB_S_OK);
    ASSERT_EQ(Vmdb_NewArrayIndex(client, "/access/vmuser/cmd/##/", elem), VMDB_S_OK);
    // The new element's path comes back without a leading slash but with a trailing one, so the
    // slash is added in front and names are appended directly.
    std::string slot = std::string("/") + elem;
    ASSERT_GE(Vmdb_Set(client, (slot + "op").c_str(), c.op), 0);
    std::string in = slot + "op/createSession/in/";
    if (strcmp(c.op, "createSession") == 0) {
      if (!c.user.empty()) {
        ASSERT_GE(Vmdb_Set(client, (in + "username").c_str(), c.user.c_str()), 0);
      }
      ASSERT_GE(Vmdb_Set(client, (in + "passwd").c_str(), c.password.c_str()), 0);
    }
    ASSERT_EQ(Vmdb_EndTransaction(client, TRUE), VMDB_S_OK);
    poll_.RunUntilIdle();

    EXPECT_EQ(Get(slot + "status", client), c.status);
    EXPECT_EQ(Get(slot + "status/error/errCode", client), c.errCode);
    if (strcmp(c.op, "createSession") == 0) {
      EXPECT_EQ(Get(in + "passwd", client), "(none)") << "the password is gone once read";
      EXPECT_EQ(Get(slot + "op/createSession/out/id", client),
                c.newSession >= 0 ? std::to_string(c.newSession) : "-1");
    }
    if (c.newSession >= 0) {
      // Sessions opened through a command count as not local, whereas those made by calling
      // VmuSP_NewSession directly show "1".
      EXPECT_EQ(Get("/access/vmuser/user/#" + std::to_string(c.newSession) + "/isLocalUser"), "0");
    }
    Vmdb_Unset(client, slot.c_str());
  }
  // Ids 0 and 1 are in use, so a session made by a refused command would have taken 2.
  EXPECT_EQ(VmuSP_GetRights(owner_, 2, -1), -1) << "refused commands made no session";

  // destroySession ends the session and its element.
  char elem[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_BeginTransaction(client), VMDB_S_OK);
  ASSERT_EQ(Vmdb_NewArrayIndex(client, "/access/vmuser/cmd/##/", elem), VMDB_S_OK);
  std::string slot = std::string("/") + elem;
  ASSERT_GE(Vmdb_Set(client, (slot + "op").c_str(), "destroySession"), 0);
  ASSERT_GE(Vmdb_SetInt(client, (slot + "op/destroySession/in/id").c_str(), 1), 0);
  ASSERT_EQ(Vmdb_EndTransaction(client, TRUE), VMDB_S_OK);
  poll_.RunUntilIdle();
  EXPECT_EQ(Get(slot + "status", client), "done");
  EXPECT_EQ(VmuSP_GetRights(owner_, 1, -1), -1);
  EXPECT_EQ(Get("/access/vmuser/user/#1/username"), "(none)");
  Vmdb_FreeCtx(client);

  // The log is closed before it is read back. The line searched for first shows that logging
  // reached this file, without which a missing password would prove nothing. The wrong password
  // contains the right one, so a single search covers both attempts.
  Log_Exit();
  std::string log = qtest::ReadFile(logPath);
  EXPECT_NE(log.find("SP: New user session for user: " + hostUser.name()), std::string::npos)
      << "the log was written";
  EXPECT_EQ(log.find(hostUser.password()), std::string::npos) << "no password is ever logged";
}

TEST_F(VmuserSessionTest, RemoteSessionWaitsForTheOwner) {
  VmuSP_SetAuthenticator(
      owner_,
      [](void *data, const char *user, const char *password) -> Bool {
        return strcmp(user, (const char *)data) == 0 && strcmp(password, "sesame") == 0;
      },
      (void *)hostUser.name().c_str());
  VmdbSecPolicy *client = VmuSP_Create(db_, nullptr, nullptr);
  client->addRef(client);
  VmuSP_SetInstanceLocation(client, FALSE);

  // The owner serves commands on a thread of its own while the client waits.
  std::atomic<bool> stop{false};
  // VmuSP_CreateRemoteSession waits for the owner's answer on the calling thread, so the poll has
  // to be run by another one. Without it nobody would serve the command.
  std::thread loop([&] {
    while (!stop) {
      poll_.RunOnce(50);
    }
  });
  int32 id = VmuSP_CreateRemoteSession(client, hostUser.name().c_str(), "sesame");
  int32 refused = VmuSP_CreateRemoteSession(client, hostUser.name().c_str(), "wrong");
  stop = true;
  // Joining before anything else touches poll_ or the owner leaves this thread as their only user
  // again.
  loop.join();

  EXPECT_EQ(id, 0);
  EXPECT_EQ(refused, -1);
  char rel[VMDB_MAX_PATH];
  int slots = 0;
  VmdbResult r = Vmdb_GetFirstChild(reader_, "/access/vmuser/cmd/", rel);
  while (r == VMDB_S_OK) {
    std::string cur(rel);
    // The path is copied because rel is overwritten by the next call, which needs the current path
    // to go on from. The "##" entry is the template for new slots and is not counted.
    slots += cur != "access/vmuser/cmd/##/";
    r = Vmdb_GetNextSibling(reader_, cur.c_str(), rel);
  }
  EXPECT_EQ(slots, 0) << "the client removed its command slots";
  // No thread runs the poll any more, so the owner only gets to this command in the RunUntilIdle
  // below, and the session is checked after that.
  EXPECT_TRUE(VmuSP_DestroyRemoteSession(client, 0));
  poll_.RunUntilIdle();
  EXPECT_EQ(VmuSP_GetRights(owner_, 0, -1), -1);
  client->release(client);
}

} // namespace
