// The VM tree as peers meet it: a publisher in a child process declares it
// with the builder and fills one VM element; a database of this process
// subscribes to that element over a socketpair. What a peer may write, what it
// is refused with the publisher's warning, and what never reaches it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/vmdbschema/vmSchema.h"
#include "lib/vmdbschema/vmdbSchemaPeerTestInt.h"

namespace {

const char *const kDiskClass = "/vm/#1/rux/cfgState/val/dev/#_ideDev0:0/class/";
const char *const kScsiClass = "/vm/#1/rux/cfgState/val/dev/#_scsiDev0:1/class/";

// The element "#1" as host services fill it, with keys beside what peers may
// read. (Command slots a database makes itself never reach peers at all.)
bool PublishVM(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *) {
  const VmdbSchemaBuilder builders[] = {VmdbSchema_DeclVM};
  if (VmdbSchema_Run(db, "/", builders, 1) < 0) {
    return false;
  }
  const std::string ide = kDiskClass;
  const std::string scsi = kScsiClass;
  const std::string req = "/vm/#1/rux/cfgState/req/#1/val/";
  const std::string values[][2] = {
      {"/vm/#1/cfgPath/", "/vms/a/a.rux"},
      {"/vm/#1/keyLocatorCache/", "cache-secret"},
      {"/vm/#1/status/", "busy"},
      {"/vm/#1/status/busy/text/", "Creating snapshot."},
      {"/vm/#1/rux/type/", "tarn"},
      {"/vm/#1/rux/cfgState/val/name/", "alpha"},
      {"/vm/#1/rux/cfgState/val/ancillaryFilesKey/", "ancillary-secret"},
      {ide, "ideDev"},
      {ide + "ideDev/subclass/", "disk"},
      {ide + "ideDev/subclass/disk/file/", "a.qdsk"},
      {ide + "ideDev/subclass/disk/key/", "ide-disk-secret"},
      {scsi, "scsiDev"},
      {scsi + "scsiDev/subclass/", "disk"},
      {scsi + "scsiDev/subclass/disk/file/", "b.qdsk"},
      {scsi + "scsiDev/subclass/disk/key/", "scsi-disk-secret"},
      {req + "name/", "beta"},
      {req + "ancillaryFilesKey/", "request-secret"},
      {"/vm/#1/msg/event/#1/type/", "question"},
      {"/vm/#1/msg/event/#1/text/", "Continue?"},
  };
  Vmdb_BeginTransaction(ctx);
  for (const auto &v : values) {
    if (Vmdb_Set(ctx, v[0].c_str(), v[1].c_str()) < 0) {
      return false;
    }
  }
  return Vmdb_EndTransaction(ctx, TRUE) >= 0;
}

class VMTreePeer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers_.Start(PublishVM)) << "publisher did not come up";
    ASSERT_EQ(peers_.Mount(0, "/vm/#1/", "/rmtDb/#1/"), 0);
  }

  std::string Ask(const std::string &order) { return peers_.Ask(order); }

  // The newest slot a peer made below cmd/ as the publisher names it: the one
  // its connection tag marks that was not there before.
  std::string NewSlot(const std::string &cmd) {
    std::string found;
    std::istringstream in(Ask("children " + cmd));
    std::string child;
    while (in >> child) {
      if (child.find('_') != std::string::npos && seen_.insert(child).second) {
        found = child;
      }
    }
    return found;
  }

  std::set<std::string> seen_;

  VmdbSchemaPeers peers_;
};

TEST_F(VMTreePeer, PeersFileCommandsAndAnswerButWriteNothingPublished) {
  VmdbSchemaDb &d = peers_.db(0);
  const std::string vm = "/rmtDb/#1/";
  EXPECT_EQ(d.Get(vm + "cfgPath/"), "/vms/a/a.rux");

  // A new command slot with its operation and input.
  char elem[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_BeginTransaction(d.ctx()), VMDB_S_OK);
  ASSERT_EQ(Vmdb_NewArrayIndex(d.ctx(), (vm + "cmd/##/").c_str(), elem), VMDB_S_OK);
  std::string slot = "/" + std::string(elem);
  ASSERT_EQ(d.Set(slot + "op/", "powerOn"), VMDB_S_OK);
  ASSERT_EQ(d.Set(slot + "op/powerOn/in/softOption/", "soft"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_EndTransaction(d.ctx(), TRUE), VMDB_S_OK);
  std::string theirs = NewSlot("/vm/#1/cmd/");
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(Ask("get " + theirs + "op/"), "powerOn");
  EXPECT_EQ(Ask("get " + theirs + "op/powerOn/in/softOption/"), "soft");

  // The two fields of published state that peers may set.
  EXPECT_EQ(d.Set(vm + "status/busy/cancel/", "1"), VMDB_S_OK);
  EXPECT_EQ(Ask("get /vm/#1/status/busy/cancel/"), "1");
  EXPECT_EQ(d.Set(vm + "msg/event/#1/input/choice/", "0"), VMDB_S_OK);
  EXPECT_EQ(Ask("get /vm/#1/msg/event/#1/input/choice/"), "0");
  EXPECT_EQ(Ask("warnings"), "");
  // "cmd" itself holds no value; setting it is what its word refuses.
  struct Case {
    const char *rel;
    const char *value;
    const char *kept; // NULL: nothing to read back
  };
  const Case refused[] = {
      {"cfgPath/", "/elsewhere.rux", "/vms/a/a.rux"},
      {"rux/type/", "lumo", "tarn"},
      {"cmd/", "", nullptr},
      {"msg/event/#1/text/", "Quit?", "Continue?"},
      {"status/busy/text/", "Done.", "Creating snapshot."},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(d.Set(vm + c.rel, c.value), VMDB_E_ACCESS_DENIED);
    std::string published = std::string("/vm/#1/") + c.rel;
    EXPECT_NE(Ask("warnings").find("Attempt to violate field protection bit: " + published),
              std::string::npos);
    if (c.kept != nullptr) {
      EXPECT_EQ(Ask("get " + published), c.kept);
      EXPECT_EQ(d.Get(vm + c.rel), c.kept);
    }
  }
  EXPECT_EQ(Ask("get " + theirs + "op/"), "powerOn");
}

TEST_F(VMTreePeer, KeysAndPasswordsNeverReachAPeer) {
  VmdbSchemaDb &d = peers_.db();
  const std::string vm = "/rmtDb/#1/";
  const std::string ide = std::string(kDiskClass).replace(0, 7, vm);
  const std::string scsi = std::string(kScsiClass).replace(0, 7, vm);
  struct Key {
    std::string hidden; // never present in the peer
    std::string beside; // a sibling that is
  };
  const Key keys[] = {
      {vm + "keyLocatorCache/", vm + "cfgPath/"},
      {vm + "rux/cfgState/val/ancillaryFilesKey/", vm + "rux/cfgState/val/name/"},
      {vm + "rux/cfgState/req/#1/val/ancillaryFilesKey/", vm + "rux/cfgState/req/#1/val/name/"},
      {ide + "ideDev/subclass/disk/key/", ide + "ideDev/subclass/disk/file/"},
      {scsi + "scsiDev/subclass/disk/key/", scsi + "scsiDev/subclass/disk/file/"},
  };
  for (const Key &k : keys) {
    SCOPED_TRACE(k.hidden);
    EXPECT_EQ(d.Present(k.beside), 1);
    EXPECT_EQ(d.Present(k.hidden), 0);
    EXPECT_EQ(d.Get(k.hidden), "(unset)");
  }
  // Later changes: the key stays home, its neighbour arrives.
  ASSERT_EQ(Ask("set /vm/#1/rux/cfgState/req/#1/val/ancillaryFilesKey/ changed-secret"), "0");
  ASSERT_EQ(Ask("set /vm/#1/rux/cfgState/req/#1/val/name/ gamma"), "0");
  ASSERT_TRUE(peers_.WaitFor(0, vm + "rux/cfgState/req/#1/val/name/", "gamma"));
  EXPECT_EQ(d.Present(vm + "rux/cfgState/req/#1/val/ancillaryFilesKey/"), 0);

  // A password the peer writes into its command reaches the publisher; what
  // the publisher later writes there never comes back, while the command's
  // status does.
  struct Secret {
    const char *table; // below the element
    const char *op;
    std::vector<std::string> fields; // below the operation's node
  };
  const Secret secrets[] = {
      {"cmd/", "encryptVM", {"in/password/"}},
      {"cmd/", "changePwd", {"in/oldPwd/", "in/newPwd/"}},
      {"cmd/", "resetPwd", {"in/recKeyPwd/", "in/newPwd/"}},
      {"user/cmd/", "set", {"in/password/"}},
  };
  for (const Secret &c : secrets) {
    SCOPED_TRACE(c.op);
    char elem[VMDB_MAX_PATH];
    ASSERT_EQ(Vmdb_BeginTransaction(d.ctx()), VMDB_S_OK);
    ASSERT_EQ(Vmdb_NewArrayIndex(d.ctx(), (vm + c.table + "##/").c_str(), elem), VMDB_S_OK);
    std::string slot = "/" + std::string(elem);
    std::string op = slot + "op/" + c.op + "/";
    ASSERT_EQ(d.Set(slot + "op/", c.op), VMDB_S_OK);
    for (const std::string &f : c.fields) {
      ASSERT_EQ(d.Set(op + f, "peer-secret"), VMDB_S_OK);
    }
    ASSERT_EQ(Vmdb_EndTransaction(d.ctx(), TRUE), VMDB_S_OK);
    std::string theirs = NewSlot("/vm/#1/" + std::string(c.table));
    ASSERT_FALSE(theirs.empty());
    std::string theirOp = theirs + "op/" + c.op + "/";
    for (const std::string &f : c.fields) {
      EXPECT_EQ(Ask("get " + theirOp + f), "peer-secret") << f;
      EXPECT_EQ(Ask("set " + theirOp + f + " host-secret"), "0") << f;
    }
    ASSERT_EQ(Ask("set " + theirs + "status/ inProgress"), "0");
    ASSERT_TRUE(peers_.WaitFor(0, slot + "status/", "inProgress"));
    for (const std::string &f : c.fields) {
      EXPECT_EQ(d.Get(op + f), "peer-secret") << f;
    }
  }
}

} // namespace
