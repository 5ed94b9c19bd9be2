// The VM client against a stand-in remote host behind the stand-in daemon:
// URLs, connecting and reusing connections, the lists of hosts and VMs with the
// paths no server may name left out, remote and local VMs opened and closed,
// remote devices, and the start of the client itself.
#include "lib/vmclient/vmclient.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <set>
#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "lib/misc/waitUntil.h"
#include "lib/poll/pollDefault.h"
#include "lib/remoteDevice/remoteDeviceInt.h"
#include "lib/vmclient/vmclientTestInt.h"

namespace {

using vmclientTest::LinesStarting;

// These tests drive the client's public calls, and its URL parser, against the processes and
// database that Bench sets up. Bench's SetUp makes only the database, context and poll loop, so a
// test chooses what else runs: StartClient for the client alone, or Start for the client, the host
// and the daemon in front. A connection yields a database path, and that path is the key for
// mounting the host, listing its VMs and opening them. Results are checked three ways: return
// codes, values read back from the database, and the daemon's record of requested services. The
// start test stands outside the fixture because it needs a context that Bench has not prepared.
class VMClientTest : public vmclientTest::Bench {};

TEST_F(VMClientTest, UrlsAreNormalisedOrRefused) {
  // The client alone is enough here: no host or daemon runs, so a result cannot come from a
  // server's answer.
  StartClient();
  struct Case {
    const char *url;
    VmdbResult result;
    const char *normalised;
    const char *error;
  };
  const Case cases[] = {
      {"h", 0, "vmcnx://h:902/", nullptr},
      {"vmcnx://Host.example:903/x/y", 0, "vmcnx://Host.example:903/x/y", nullptr},
      {"h:0/", 0, "vmcnx://h:902/", nullptr},
      {"http://h", VMDB_E_MESSAGE, "", "Invalid protocol 'http'\n"},
      {"vmcnx://", VMDB_E_INVALID_ARG, "", nullptr},
      {":902/", VMDB_E_INVALID_ARG, "", nullptr},
      {"h:port", VMDB_E_INVALID_ARG, "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    VMClientUrl u;
    VMClientClearError(client_);
    EXPECT_EQ(VMClientParseUrl(client_, c.url, &u), c.result);
    if (c.result == 0) {
      EXPECT_EQ(u.normalised, c.normalised);
    }
    EXPECT_EQ(Error(), c.error != nullptr ? c.error : "(none)");
  }
  // The same refusals through the public call, before anything is tried.
  char cnx[VMDB_MAX_PATH];
  EXPECT_EQ(VMClient_Connect(client_, "http://h", "u", "p", cnx), VMDB_E_MESSAGE);
  EXPECT_EQ(Error(), "Invalid protocol 'http'\n");
  // Nothing clears the error between the two calls, so the "(none)" below also shows that Connect
  // drops the text of the earlier refusal itself.
  EXPECT_EQ(VMClient_Connect(client_, "vmcnx://", "u", "p", cnx), VMDB_E_INVALID_ARG);
  EXPECT_EQ(Error(), "(none)");
}

TEST_F(VMClientTest, ConnectsListsAndReusesConnections) {
  Start();
  char cnx[VMDB_MAX_PATH];
  ASSERT_EQ(VMClient_Connect(client_, Url().c_str(), "grace", "pw", cnx), 0) << Error();
  std::string first(cnx);
  std::string rmtDb = Get(first + "rmtDb/");
  // Eight characters cover "/rmtDb/#" exactly; the id after the "#" is left open because it is
  // assigned at run time.
  EXPECT_EQ(rmtDb.compare(0, 8, "/rmtDb/#"), 0) << rmtDb;
  EXPECT_EQ(Get(rmtDb + "info/cmdEnabled/"), "1");
  EXPECT_EQ(VMClient_IsHostConnectionUnencrypted(client_, cnx), 1);
  char url[64];
  // TRUE asks for the full form with scheme and trailing slash, FALSE for the bare host and port.
  ASSERT_EQ(VMClient_GetHostUrl(client_, cnx, TRUE, url, sizeof url), 0);
  EXPECT_EQ(std::string(url), "vmcnx://" + Url() + "/");
  ASSERT_EQ(VMClient_GetHostUrl(client_, cnx, FALSE, url, sizeof url), 0);
  EXPECT_EQ(std::string(url), Url());

  // The server's own host path is not taken from it.
  VMClientHostInfo *hosts = nullptr;
  ASSERT_EQ(VMClient_GetHostList(client_, cnx, &hosts), 0);
  ASSERT_NE(hosts, nullptr);
  EXPECT_STREQ(hosts->hostPath, "/host2/#a1/");
  EXPECT_STREQ(hosts->hostName, "remote-a");
  EXPECT_EQ(hosts->next, nullptr);
  VMClient_FreeHostList(hosts);
  // This is the path that Bench's host id "1" gives the local host, so a server's tree must not be
  // mounted over it.
  EXPECT_EQ(VMClient_MountHost(client_, cnx, "/host2/#4cb013792b196a35/"), VMDB_E_INVALID_ARG);

  // Its VMs once the host is mounted; paths that are no VM are left out.
  ASSERT_EQ(VMClient_MountHost(client_, cnx, "/host2/#a1/"), 0);
  // Mounting a host again on the same connection succeeds, so callers need not track whether they
  // have done it.
  EXPECT_EQ(VMClient_MountHost(client_, cnx, "/host2/#a1/"), 0);
  char served[VMDB_MAX_PATH];
  ASSERT_EQ(VMClient_GetMountedHostCnx(client_, "/host2/#a1/", served), 0);
  EXPECT_EQ(first, served);
  VMClientVMInfo *vms = nullptr;
  ASSERT_EQ(VMClient_GetVMList(client_, cnx, &vms), 0);
  // A set makes the comparison independent of the list's order. The strings are copied into it, so
  // they outlive VMClient_FreeVMList.
  std::set<std::string> seen;
  for (VMClientVMInfo *v = vms; v != nullptr; v = v->next) {
    seen.insert(std::string(v->vmPath) + " " + v->vmName + " " + v->cfgPath + " " + v->execState +
                " " + v->hostName);
  }
  VMClient_FreeVMList(vms);
  EXPECT_EQ(seen, (std::set<std::string>{"/vm/#b1/ alpha /vms/alpha.rux poweredOn remote-a",
                                         "/vm/#b2/ beta /vms/beta.rux poweredOff remote-a"}));
  char found[VMDB_MAX_PATH];
  // The configuration path is matched without regard to letter case: "/VMS/BETA.rux" finds the VM
  // listed with "/vms/beta.rux".
  EXPECT_EQ(VMClient_FindRemoteVM(client_, cnx, "/host2/#a1/", "/VMS/BETA.rux", found), 0);
  EXPECT_STREQ(found, "/vm/#b2/");
  char *name = nullptr;
  EXPECT_EQ(VMClient_FindRemoteVMName(client_, cnx, "/host2/#a1/", "/vm/#b1/", &name), 0);
  EXPECT_STREQ(name, "alpha");
  // The name is handed over to the caller, who releases it with free.
  free(name);
  EXPECT_EQ(VMClient_FindRemoteVM(client_, cnx, "/host2/#a1/", "/vms/none.rux", found),
            VMDB_E_MESSAGE);
  EXPECT_EQ(Error(), "unable to find config file /vms/none.rux on host /host2/#a1/");

  // The same server and user in other letter case: the same connection.
  std::string port = std::to_string(authd_.Port());
  char lower[VMDB_MAX_PATH], upper[VMDB_MAX_PATH];
  ASSERT_EQ(VMClient_Connect(client_, ("localhost:" + port).c_str(), "grace", "pw", lower), 0)
      << Error();
  ASSERT_EQ(VMClient_Connect(client_, ("vmcnx://LocalHost:" + port).c_str(), "GRACE", "pw", upper),
            0);
  EXPECT_STREQ(lower, upper);
  EXPECT_EQ(LinesStarting(authd_.Record(), "service server-vmdb").size(), 2u);
  EXPECT_EQ(VMClient_Disconnect(client_, lower), 0);
  // Another user gets a connection of its own.
  char other[VMDB_MAX_PATH];
  ASSERT_EQ(VMClient_Connect(client_, Url().c_str(), "henry", "pw", other), 0) << Error();
  EXPECT_NE(first, other);
  EXPECT_EQ(VMClient_Disconnect(client_, other), 0);

  // A connection that reported an error is made anew.
  ASSERT_EQ(Vmdb_SetInt(ctx_, (first + "lastError/").c_str(), 1), 0);
  ASSERT_EQ(VMClient_Connect(client_, Url().c_str(), "grace", "pw", cnx), 0) << Error();
  EXPECT_NE(first, cnx);
  EXPECT_EQ(VMClient_GetHostList(client_, first.c_str(), &hosts), VMDB_S_FALSE);
  // The variable still held the address of the list freed above, so null here shows that the call
  // sets its output even when it has nothing to return.
  EXPECT_EQ(hosts, nullptr);
  // The mount went with the old connection and is not carried over to the new one; a caller has to
  // mount the host again.
  EXPECT_EQ(VMClient_GetMountedHostCnx(client_, "/host2/#a1/", served), VMDB_S_FALSE);
  EXPECT_EQ(Vmdb_CountNodes(db_, rmtDb.c_str(), FALSE), 0);

  EXPECT_EQ(VMClient_Disconnect(client_, cnx), 0);
  EXPECT_EQ(VMClient_Disconnect(client_, cnx), VMDB_S_FALSE);
  EXPECT_EQ(VMClient_IsHostConnectionUnencrypted(client_, cnx), VMDB_E_INVALID_ARG);
}

TEST_F(VMClientTest, ServerWithoutCommandsIsRefused) {
  Start({"--no-cmd"});
  char cnx[VMDB_MAX_PATH];
  EXPECT_EQ(VMClient_Connect(client_, Url().c_str(), "grace", "pw", cnx), VMDB_E_MESSAGE);
  EXPECT_EQ(Error(), "The remote server is not properly configured or is in a bad state");
  // A refused connect must leave neither the remote database's node nor the connection's node
  // behind.
  EXPECT_EQ(Vmdb_CountNodes(db_, "/rmtDb/", FALSE), 0);
  EXPECT_EQ(Vmdb_CountNodes(db_, "/db/connection/", FALSE), 0);
}

TEST_F(VMClientTest, RemoteVMsMountTheirSubtreesInOneRequest) {
  Start();
  std::string cnx = ConnectAndMount();
  int32 before = 0;
  // The mounted host already has entries here, so the test compares counts before and after
  // instead of expecting a fixed total.
  Vmdb_GetArraySize(ctx_, (cnx + "type/sub/mountState/val/path/#").c_str(), &before);
  ASSERT_EQ(VMClient_OpenRemoteVM(client_, cnx.c_str(), "/vm/#b1/"), 0) << Error();
  EXPECT_EQ(VMClient_OpenRemoteVM(client_, cnx.c_str(), "/vm/#b1/"), 0);
  int32 after = 0;
  Vmdb_GetArraySize(ctx_, (cnx + "type/sub/mountState/val/path/#").c_str(), &after);
  // The count is taken after both opens, so nine also shows that opening the same VM twice adds no
  // second set of mounts.
  EXPECT_EQ(after - before, 9);
  struct Read {
    const char *path;
    const char *value;
  };
  // The "host/" row holds the path of the mounted host, and "host/info/hostname/" is read through
  // it, which is why the host must be mounted first. The last row expects a value under "mks/" to
  // stay unset.
  const Read reads[] = {
      {"/vm/#b1/cfgPath/", "/vms/alpha.rux"},
      {"/vm/#b1/rux/execState/val/", "poweredOn"},
      {"/vm/#b1/msg/status/text/", "ready"},
      {"/vm/#b1/led/hdd/", "off"},
      {"/vm/#b1/guest/os/", "other"},
      {"/vm/#b1/status/", "running"},
      {"/vm/#b1/user/username/", "grace"},
      {"/vm/#b1/snapshot/current/", "none"},
      {"/vm/#b1/host/", "/host2/#a1/"},
      {"/vm/#b1/present/", "1"},
      {"/vm/#b1/host/info/hostname/", "remote-a"},
      {"/vm/#b1/mks/served/", "(unset)"},
  };
  for (const Read &r : reads) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(Get(r.path), r.value);
  }
  char served[VMDB_MAX_PATH];
  ASSERT_EQ(VMClient_GetVMCnx(client_, "/vm/#b1/", served), 0);
  EXPECT_EQ(cnx, served);
  EXPECT_EQ(VMClient_IsRemoteVM(client_, "/vm/#b1/"), 1);

  // Not in the server's list: refused, and nothing kept.
  EXPECT_EQ(VMClient_OpenRemoteVM(client_, cnx.c_str(), "/vm/#b9/"), VMDB_E_INVALID_ARG);
  EXPECT_EQ(VMClient_GetVMCnx(client_, "/vm/#b9/", served), VMDB_S_FALSE);
  EXPECT_EQ(VMClient_CloseVM(client_, "/vm/#b9/", FALSE), VMDB_S_FALSE);

  EXPECT_EQ(VMClient_CloseVM(client_, "/vm/#b1/", FALSE), 0);
  EXPECT_EQ(Vmdb_CountNodes(db_, "/vm/#b1/", FALSE), 0);
  Vmdb_GetArraySize(ctx_, (cnx + "type/sub/mountState/val/path/#").c_str(), &after);
  // Closing removes all nine mounts and leaves the host's own in place.
  EXPECT_EQ(after, before);
  EXPECT_EQ(VMClient_GetVMCnx(client_, "/vm/#b1/", served), VMDB_S_FALSE);
}

TEST_F(VMClientTest, DisconnectClosesOnlyTheServersVMs) {
  Start();
  std::string cfg = places_.Dir() + "/local.rux";
  // The version is all this file holds; without a displayName, Bench's readVM sets no name for the
  // VM.
  qtest::WriteFile(cfg, "config.version = \"8\"\n");
  char local[VMDB_MAX_PATH];
  ASSERT_EQ(VMClient_OpenLocalVM(client_, cfg.c_str(), 0, 0, local), 0) << Error();
  EXPECT_EQ(Get(std::string(local) + "cfgStatus/"), "ok");
  EXPECT_EQ(VMClient_IsRemoteVM(client_, local), 0);
  std::string cnx = ConnectAndMount();
  ASSERT_EQ(VMClient_OpenRemoteVM(client_, cnx.c_str(), "/vm/#b1/"), 0) << Error();

  // The remote VM is deliberately left open, so that Disconnect has to close it and unmount the
  // host itself.
  ASSERT_EQ(VMClient_Disconnect(client_, cnx.c_str()), 0);
  EXPECT_EQ(Vmdb_CountNodes(db_, "/vm/#b1/", FALSE), 0);
  EXPECT_EQ(Vmdb_CountNodes(db_, "/host2/#a1/", FALSE), 0);
  EXPECT_EQ(Get(std::string(local) + "cfgStatus/"), "ok");

  // The local VM is still open: closing it waits for host services to let go.
  EXPECT_EQ(VMClient_CloseVMAndWait(client_, local), 0);
  EXPECT_EQ(Get(std::string(local) + "cfgStatus/"), "unmanaged");
  EXPECT_EQ(VMClient_CloseVM(client_, local, FALSE), VMDB_S_FALSE);
  EXPECT_EQ(VMClient_CloseVMAndWait(client_, ""), VMDB_E_INVALID_ARG);

  // A file host services cannot manage: their text is the client's.
  EXPECT_EQ(VMClient_OpenLocalVM(client_, (places_.Dir() + "/none.rux").c_str(), 0, 0, local),
            VMDB_E_MESSAGE);
  EXPECT_NE(Error().find("none.rux"), std::string::npos) << Error();
}

TEST_F(VMClientTest, RemoteDevicesOnlyForRunningRemoteVMs) {
  Start();
  std::string cnx = ConnectAndMount();
  ASSERT_EQ(VMClient_OpenRemoteVM(client_, cnx.c_str(), "/vm/#b1/"), 0) << Error();
  ASSERT_EQ(VMClient_OpenRemoteVM(client_, cnx.c_str(), "/vm/#b2/"), 0) << Error();
  std::string cfg = places_.Dir() + "/local.rux";
  qtest::WriteFile(cfg, "config.version = \"8\"\n");
  char local[VMDB_MAX_PATH];
  ASSERT_EQ(VMClient_OpenLocalVM(client_, cfg.c_str(), 0, 0, local), 0);
  // The local VM is marked as running so that its refusal below can only come from its being
  // local, not from its power state.
  ASSERT_EQ(Vmdb_Set(ctx_, (std::string(local) + "rux/execState/val/").c_str(), "poweredOn"), 0);

  // The device is served on the program's poll loop from an image on the I/O
  // manager.
  Poll_InitDefault();
  ASSERT_TRUE(AIOMgr_Init());
  std::string iso = places_.Dir() + "/a.iso";
  // Sixteen sectors of 2048 bytes, the usual CD data sector size, make an image of 32768 bytes.
  qtest::WriteFile(iso, std::string(16 * 2048, 'c'));
  RemoteDeviceOpenParams cdrom = {REMDEV_TYPE_CDROM_IMAGE, iso.c_str(), nullptr, 0};
  struct Case {
    std::string vm;
    VmdbResult result;
  };
  const Case cases[] = {
      {"/vm/#b2/", VMDB_E_BAD_STATE}, // powered off
      {local, VMDB_E_HOST_ONLY_DEVICE},
      {"/vm/#b1/", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vm);
    EXPECT_EQ(VMClient_ConnectRemoteDevice(client_, c.vm.c_str(), "ide1:0", &cdrom), c.result)
        << Error();
  }
  // Three attempts were made and one succeeded, so a count of one shows that the refused ones left
  // no record.
  ASSERT_EQ(RemoteDeviceInt_Count(), 1u);
  const RemoteDeviceRecord *r = RemoteDeviceInt_Get(0);
  EXPECT_EQ(r->name, "ide1:0");
  EXPECT_EQ(r->mode, (uint32)REMDEV_CONNECT_FD);
  EXPECT_EQ(r->path, iso);
  EXPECT_FALSE(r->encrypted);
  // The socket is the daemon's "remoteDevice" service for the VM.
  char buf[8];
  // Bench configures the daemon's "remoteDevice" service as an echo, so the same four bytes must
  // come back.
  ASSERT_EQ(write(r->fd, "ping", 4), 4);
  ASSERT_EQ(WaitUntil_Fd(r->fd, POLLIN, 10000, nullptr), 1);
  EXPECT_EQ(read(r->fd, buf, sizeof buf), 4);
  // The daemon is given the VM's configuration path, "/vms/alpha.rux", and not its database path
  // "/vm/#b1/".
  EXPECT_NE(authd_.Record().find("< CONNECT /vms/alpha.rux remoteDevice"), std::string::npos);
  // The device uses both the I/O manager and the poll loop, so it is ended first and the two are
  // then shut down in reverse order of their start.
  RemoteDeviceInt_EndAll(REMDEV_END_CLOSED, 0);
  AIOMgr_Exit();
  Poll_ExitDefault();
}

// Bench gives its context a wait function and registers a poll object; this context gets neither,
// and the client must refuse to start on it.
TEST(VMClientStart, NeedsAWaitFunctionAndAPollObject) {
  VmdbDb *db = nullptr;
  ASSERT_EQ(Vmdb_AllocDb(&db), 0);
  ASSERT_EQ(VmclientTestDeclareSchema(db), 0);
  VmdbCtx *ctx = nullptr;
  ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
  // A non-null start value lets the check below prove that a failed call resets the output to
  // null.
  VMClient *client = (VMClient *)1;
  char *err = nullptr;
  EXPECT_EQ(VMClient_AllocVMClient(ctx, db, 0, &err, &client), VMDB_E_NO_CALLBACK);
  EXPECT_EQ(client, nullptr);
  EXPECT_STREQ(err, "Failed to initialize virtual machine.");
  free(err);
  // The error text is optional: passing null for it still gives the result code.
  EXPECT_EQ(VMClient_AllocVMClient(nullptr, db, 0, nullptr, &client), VMDB_E_BAD_POINTER);
  Vmdb_FreeCtx(ctx);
  Vmdb_FreeDb(db);
}

} // namespace
