// A host as its peers meet it: a publisher in a child process declares the VM
// tree with twelve VMs, a host entry with its remote capabilities and disk
// commands, and runs the query command module on its loop; a database of this
// process mounts the publisher's "/db/info/" (as the VM client does) and its
// host entry over a socketpair, files queries and writes host commands.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/vmdb/vmdbCmdMod.h"
#include "lib/vmdbschema/vmSchema.h"
#include "lib/vmdbschema/vmdbSchemaPeerTestInt.h"
#include "lib/vmdbschema/vmhsSchema.h"

namespace {

// PublishHost fills it through VmdbCmdMod_Init, and StopModule passes it to VmdbCmdMod_Exit and
// clears it, so both have to run in the same process.
VmdbCmdMod *gModule = nullptr; // the publisher's, in the child

// "/host2/#/" with the two subtrees peers write to.
const VmdbSchemaRow hostRows[] = {
    VMDB_ROW("host2", NODE, VMDB_INH, NULL),
    VMDB_ROW("host2/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("host2/#/remoteCaps", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/remoteCaps/", VMDB_INH, &vmdbSchemaRemoteCapsTable),
    VMDB_ROW("host2/#/util", NODE, VMDB_INH, NULL),
    VMDB_ROW("host2/#/util/disk", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host2/#/util/disk/", VMDB_INH, &vmdbSchemaDiskUtilTable),
};
const VmdbSchemaTable hostTable = VMDB_SCHEMA_TABLE(hostRows, VMDB_INH);

void DeclHost(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &hostTable);
}

// Works in a fixed order: the schema first, then the values, which need declared nodes, and the
// command module last, so that the twelve VMs are in place before the first query. A false return
// means that setup failed.
bool PublishHost(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *poll) {
  const VmdbSchemaBuilder builders[] = {DeclHost, VmdbSchema_DeclVM};
  if (VmdbSchema_Run(db, "/", builders, 2) < 0) {
    return false;
  }
  Vmdb_BeginTransaction(ctx);
  for (int i = 1; i <= 12; i++) {
    char vm[32];
    // The element number is hexadecimal and the file name decimal: i = 10 gives "/vm/#a/" with
    // "/vms/10.rux", and i = 12 gives "/vm/#c/" with "/vms/12.rux". The expectations of the query
    // test repeat this pairing.
    snprintf(vm, sizeof vm, "/vm/#%x/", i);
    std::string cfg = "/vms/" + std::to_string(i) + ".rux";
    Vmdb_Set(ctx, (std::string(vm) + "cfgPath/").c_str(), cfg.c_str());
    Vmdb_Set(ctx, (std::string(vm) + "keyLocatorCache/").c_str(), "cache-secret");
  }
  // VM 3 alone gets a state. The others keep the default "poweredOff", which a query has to return
  // although no tuple is stored for it.
  Vmdb_Set(ctx, "/vm/#3/rux/execState/val/", "poweredOn");
  Vmdb_Set(ctx, "/host2/#1/remoteCaps/editSettings/", "1");
  if (Vmdb_EndTransaction(ctx, TRUE) < 0) {
    return false;
  }
  return VmdbCmdMod_Init(ctx, poll, &gModule) >= 0;
}

// A policy that keeps the VMs' names from the user "peer".
VmdbSecPolicy *NoNamesPolicy() {
  // Built once, on the first call, and kept until the process ends, which is why addRef and
  // release have nothing to count. The memset leaves the members that are not assigned here at
  // zero.
  static VmdbSecPolicy ops = [] {
    VmdbSecPolicy p;
    memset(&p, 0, sizeof p);
    p.addRef = [](VmdbSecPolicy *q) { return q; };
    p.release = [](VmdbSecPolicy *) {};
    p.lock = [](VmdbSecPolicy *, Bool) {};
    p.check = [](VmdbSecPolicy *, const char *user, const char *path, int, const char *, uint32 *,
                 uint32 *) -> VmdbResult {
      // The null test must come before strcmp. A read is refused when the user is "peer" and the
      // path contains the name node; a null user, another user or another path gets VMDB_S_OK.
      return user != nullptr && strcmp(user, "peer") == 0 &&
                     strstr(path, "/rux/cfgState/val/name/") != nullptr
                 ? VMDB_E_ACCESS_DENIED
                 : VMDB_S_OK;
    };
    return p;
  }();
  return &ops;
}

bool PublishHostWithPolicy(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *poll) {
  if (!PublishHost(db, ctx, poll)) {
    return false;
  }
  Vmdb_Set(ctx, "/vm/#1/rux/cfgState/val/name/", "alpha");
  return Vmdb_SetSecPolicy(db, NoNamesPolicy()) == VMDB_S_OK;
}

void StopModule() {
  VmdbCmdMod_Exit(gModule);
  gModule = nullptr;
}

class HostPeer : public testing::Test {
 protected:
  void SetUp() override { Start(PublishHost); }

  void Start(const VmdbTestPublisher::Setup &setup) {
    // The one entry in the list is the user name of peer 0, the name NoNamesPolicy compares with.
    // StopModule goes along as the counterpart of the setup.
    ASSERT_TRUE(peers_.Start(setup, {"peer"}, nullptr, StopModule));
    // After the two mounts the publisher's "/db/info/cmd/" is "/rmtDb/#1/info/cmd/" here, and its
    // "/host2/#1/util/" is "/rmtDb/#2/util/". Orders sent through Ask keep the publisher's form of
    // the path.
    ASSERT_EQ(peers_.Mount(0, "/db/info/", "/rmtDb/#1/info/"), 0);
    ASSERT_EQ(peers_.Mount(0, "/host2/#1/", "/rmtDb/#2/"), 0);
  }

  VmdbSchemaDb &d() { return peers_.db(); }
  std::string Ask(const std::string &order) { return peers_.Ask(order); }

  // Files a query and waits for its status; the slot as the peer names it.
  std::string Query(const char *searchPath, const char *filter,
                    const std::vector<std::pair<std::string, std::string>> &tuples) {
    char elem[VMDB_MAX_PATH];
    // One transaction holds the whole command, so the publisher does not see an op whose inputs
    // are still to come.
    EXPECT_EQ(Vmdb_BeginTransaction(d().ctx()), VMDB_S_OK);
    EXPECT_EQ(Vmdb_NewArrayIndex(d().ctx(), "/rmtDb/#1/info/cmd/##/", elem), VMDB_S_OK);
    std::string slot = "/" + std::string(elem);
    std::string in = slot + "op/query/in/";
    // The op is a choice among branches, and its inputs can be written once "query" is the chosen
    // one, so this line precedes the others.
    EXPECT_EQ(d().Set(slot + "op/", "query"), VMDB_S_OK);
    EXPECT_EQ(d().Set(in + "searchPath/", searchPath), VMDB_S_OK);
    if (filter != nullptr) {
      EXPECT_EQ(d().Set(in + "filter/", filter), VMDB_S_OK);
    }
    for (const auto &t : tuples) {
      EXPECT_EQ(d().Set(in + "tuplePath/" + t.first + "/", t.second.c_str()), VMDB_S_OK);
    }
    EXPECT_EQ(Vmdb_EndTransaction(d().ctx(), TRUE), VMDB_S_OK);
    // Either end state stops the wait, so a refused query returns its slot as well and the caller
    // checks which of the two it got.
    EXPECT_TRUE(VmdbTestRunUntil(&peers_.loop(), [&] {
      std::string status = d().Get(slot + "status/");
      return status == "done" || status == "error";
    })) << "no answer";
    return slot;
  }

  int32 Matches(const std::string &slot) {
    int32 n = 0;
    Vmdb_GetArraySize(d().ctx(), (slot + "op/query/out/match/#").c_str(), &n);
    return n;
  }

  // The slots the publisher still holds.
  std::string PublisherSlots() {
    std::string left;
    std::istringstream in(Ask("children /db/info/cmd/"));
    std::string child;
    while (in >> child) {
      // "##" is the template that the schema declares and not a filed command, so an empty result
      // means that no slot is left.
      if (child != "/db/info/cmd/##/") {
        left += child + " ";
      }
    }
    return left;
  }

  VmdbSchemaPeers peers_;
};

TEST_F(HostPeer, QueryAnswersThePeerAndLeavesNothingBehind) {
  EXPECT_EQ(d().Get("/rmtDb/#1/info/cmdEnabled/"), "1");
  std::string slot = Query("/vm/#", nullptr, {{"#1", "cfgPath"}, {"#2", "rux/execState/val"}});
  ASSERT_EQ(d().Get(slot + "status/"), "done") << d().Get(slot + "status/error/errCode/");
  EXPECT_EQ(Matches(slot), 12);
  const std::string out = slot + "op/query/out/match/";
  for (int i = 1; i <= 12; i++) {
    char id[16];
    snprintf(id, sizeof id, "#%x/", i);
    SCOPED_TRACE(id);
    EXPECT_EQ(d().Get(out + id + "path/"), std::string("/vm/") + id);
    EXPECT_EQ(d().Get(out + id + "tupleValue/#1/"), "/vms/" + std::to_string(i) + ".rux");
    EXPECT_EQ(d().Get(out + id + "tupleValue/#2/"), i == 3 ? "poweredOn" : "poweredOff");
  }
  EXPECT_EQ(d().Get(out + "#a/path/"), "/vm/#a/");
  EXPECT_EQ(PublisherSlots(), "") << "the publisher removed the slot";
  // Gives a removal that the publisher may have sent the chance to arrive; without this the copy
  // could look intact just because the message was still on its way.
  peers_.loop().RunUntilIdle();
  EXPECT_EQ(d().Get(slot + "status/"), "done") << "the peer keeps its copy";
  EXPECT_EQ(d().Get(out + "#c/tupleValue/#1/"), "/vms/12.rux");

  slot = Query("/vm/#", nullptr, {});
  EXPECT_EQ(d().Get(slot + "status/"), "done");
  EXPECT_EQ(Matches(slot), 12);
  EXPECT_EQ(Vmdb_CountNodes(d().db(), (slot + "op/query/out/match/#5/tupleValue/").c_str(), FALSE),
            0);
  slot = Query("/vm/#", "$cfgPath = \"/vms/7.rux\"", {{"#1", "cfgPath"}});
  EXPECT_EQ(d().Get(slot + "status/"), "done");
  EXPECT_EQ(Matches(slot), 1);
  // Matches are numbered by their place in the answer and not by VM: the one hit is match #1, and
  // its path names VM #7.
  EXPECT_EQ(d().Get(slot + "op/query/out/match/#1/path/"), "/vm/#7/");
  EXPECT_EQ(PublisherSlots(), "");
}

TEST_F(HostPeer, PeersQueriesReadNothingPeersMayNotRead) {
  struct Case {
    const char *name;
    const char *searchPath;
    const char *filter;
    const char *tuple;
    const char *errCode;
  };
  // The first three rows ask for protected nodes and end with -37, the code the policy test gets
  // for a denied read; the rest are malformed and end with -1. The row with the key in its filter
  // matters because a match alone would confirm the key's value.
  const Case cases[] = {
      {"key as a tuple", "/vm/#", nullptr, "keyLocatorCache", "-37"},
      {"key in the filter", "/vm/#", "$keyLocatorCache = \"cache-secret\"", "cfgPath", "-37"},
      {"key of a request copy", "/vm/#", nullptr, "rux/cfgState/req/#1/val/ancillaryFilesKey",
       "-37"},
      {"unparsable filter", "/vm/#", "$cfgPath =", "cfgPath", "-1"},
      {"not an array", "/vm/#/x/", nullptr, "cfgPath", "-1"},
      {"relative", "vm/#", nullptr, "cfgPath", "-1"},
      {"a query spliced in", "/vm/# WHERE $cfgPath = 1", nullptr, "cfgPath", "-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string slot = Query(c.searchPath, c.filter, {{"#1", c.tuple}});
    EXPECT_EQ(d().Get(slot + "status/"), "error");
    EXPECT_EQ(d().Get(slot + "status/error/errCode/"), c.errCode);
    EXPECT_EQ(Matches(slot), 0);
    EXPECT_EQ(Vmdb_CountNodes(d().db(), (slot + "op/query/out/").c_str(), FALSE), 0);
  }
  EXPECT_EQ(PublisherSlots(), "");
}

// The policy of the publisher sees the query as the connection's user.
class PolicyHostPeer : public HostPeer {
 protected:
  void SetUp() override { Start(PublishHostWithPolicy); }
};

TEST_F(PolicyHostPeer, QueriesRunForTheConnectionUser) {
  std::string slot = Query("/vm/#", "$cfgPath = \"/vms/1.rux\"", {{"#1", "cfgPath"}});
  EXPECT_EQ(d().Get(slot + "status/"), "done");
  EXPECT_EQ(d().Get(slot + "op/query/out/match/#1/tupleValue/#1/"), "/vms/1.rux");
  slot = Query("/vm/#", "$cfgPath = \"/vms/1.rux\"", {{"#1", "rux/cfgState/val/name"}});
  // One denied tuple fails the whole query; it is not answered with that value left out. Both
  // queries use the same filter for VM 1, so the tuple alone makes the difference.
  EXPECT_EQ(d().Get(slot + "status/"), "error");
  EXPECT_EQ(d().Get(slot + "status/error/errCode/"), "-37");
  EXPECT_EQ(Matches(slot), 0);
}

TEST_F(HostPeer, HostFlagsHoldForPeers) {
  const std::string host = "/rmtDb/#2/";
  EXPECT_EQ(d().Get(host + "remoteCaps/editSettings/"), "1");
  // The refusal shows in two places: as the result of the write here, and as a warning in the
  // publisher, which names the field by its own path "/host2/#1/" and not by the mount
  // "/rmtDb/#2/".
  EXPECT_EQ(d().Set(host + "remoteCaps/newVM/", "1"), VMDB_E_ACCESS_DENIED);
  EXPECT_NE(Ask("warnings")
                .find("Attempt to violate field protection bit: "
                      "/host2/#1/remoteCaps/newVM/"),
            std::string::npos);
  EXPECT_EQ(d().Set(host + "util/disk/cmd/", ""), VMDB_E_ACCESS_DENIED);
  EXPECT_NE(
      Ask("warnings").find("Attempt to violate field protection bit: /host2/#1/util/disk/cmd/"),
      std::string::npos);
  EXPECT_EQ(Ask("get /host2/#1/remoteCaps/newVM/"), "0");

  // A disk command with its file; what the host writes as its key stays there.
  char elem[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_BeginTransaction(d().ctx()), VMDB_S_OK);
  ASSERT_EQ(Vmdb_NewArrayIndex(d().ctx(), (host + "util/disk/cmd/##/").c_str(), elem), VMDB_S_OK);
  std::string slot = "/" + std::string(elem);
  ASSERT_EQ(d().Set(slot + "op/", "createDisk"), VMDB_S_OK);
  ASSERT_EQ(d().Set(slot + "op/createDisk/in/file/", "/vms/new.qdsk"), VMDB_S_OK);
  ASSERT_EQ(d().Set(slot + "op/createDisk/in/hostif/", "file"), VMDB_S_OK);
  ASSERT_EQ(d().Set(slot + "op/createDisk/in/hostif/file/size/", "1048576"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_EndTransaction(d().ctx(), TRUE), VMDB_S_OK);
  std::string theirs;
  std::istringstream in(Ask("children /host2/#1/util/disk/cmd/"));
  std::string child;
  while (in >> child) {
    // The publisher's slot has a name of its own, told from the "##" template by the underscore in
    // it.
    if (child.find('_') != std::string::npos) {
      theirs = child;
    }
  }
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(Ask("get " + theirs + "op/createDisk/in/file/"), "/vms/new.qdsk");
  EXPECT_EQ(Ask("set " + theirs + "op/createDisk/out/key/ disk-key-text"), "0");
  // The status is written after the key. Once "done" has reached the peer, a key that was sent
  // would have arrived too, so its absence below is real and not a matter of timing.
  EXPECT_EQ(Ask("set " + theirs + "status/ done"), "0");
  ASSERT_TRUE(peers_.WaitFor(0, slot + "status/", "done"));
  EXPECT_EQ(d().Present(slot + "op/createDisk/out/"), 0);
  EXPECT_EQ(d().Get(slot + "op/createDisk/out/key/"), "(unset)");
}

} // namespace
