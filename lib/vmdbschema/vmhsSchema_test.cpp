// The host's builders as a reader of the database meets them: each run alone
// with the entry words 1 and 7 (the schema dump's "--shared"), their defaults
// and ENUM words, ONEOF choices, the shapes that differ from their neighbours,
// and where each builder leaves the context; and the top-level run of host
// services: the defaults of the whole tree, a preferences request, the host
// tree at another root, and runs that fail.
#include "lib/vmdbschema/vmhsSchema.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/vmdbschema/brixstateSchema.h"
#include "lib/vmdbschema/projSchema.h"
#include "lib/vmdbschema/schemaDump.h"
#include "lib/vmdbschema/vmdbSchemaTestInt.h"

namespace {

// Every test gets a database of its own here, with the builders declared below entries named after
// them, so one test's writes cannot reach another. The path helper At leads to the entry run with
// the word 1; WordsOfTheNodesPeersMeet compares the entries run with 1 and with 7.
class HostBuilders : public testing::Test {
 protected:
  void SetUp() override {
    // Has to exist before the declaration, since it collects the check lines printed from then on;
    // a builder that complains but does not fail the run is caught by the empty test below.
    VmdbSchemaCheckLines check;
    ASSERT_GE(VmdbSchemaDump_Declare(d_.db(), "--shared"), 0);
    EXPECT_TRUE(check.Take().empty());
  }

  // The path of rel below builder B's entry with the word 1.
  static std::string At(const char *builder, const std::string &rel) {
    // At("HostInfo", "os/type/") gives "/VmdbSchema_DeclHostInfo/1/os/type/"; rel brings its own
    // trailing slash and no leading one.
    return std::string("/VmdbSchema_Decl") + builder + "/1/" + rel;
  }

  VmdbSchemaDb d_;
};

TEST_F(HostBuilders, FreshEntriesReadTheirDefaults) {
  // oneOf is null for a node that can be read at once. Nodes below a command's op need their
  // branch chosen first, and that is a write, so the rows fall into two groups which the test
  // reads in separate passes.
  struct Case {
    const char *builder;
    const char *oneOf; // set to the branch first, "path=branch"
    const char *rel;
    const char *value;
  };
  // The elements named here, such as "#1" or "##1", are not created beforehand: reading below them
  // falls back to what the template "#" or "##" declares. Rows of one builder that need different
  // ops use different slots, as VMUtil does with ##1, ##2 and ##3, because a slot holds one op at
  // a time.
  const Case cases[] = {
      {"HostInfo", nullptr, "logCpuNum/", "-1"},
      {"HostInfo", nullptr, "physCpuNum/", "-1"},
      {"HostInfo", nullptr, "cpuNum/", "0"},
      {"HostInfo", nullptr, "os/type/", "unknown"},
      {"HostInfo", nullptr, "system/vendor/", "\"Unknown\""},
      {"HostInfo", nullptr, "system/model/", "\"Unknown\""},
      {"HostInfo", nullptr, "cpu/#00000000/mhz/", "0"},
      {"CfgLimits", nullptr, "allVMMemoryLimit/hostLimitMb/", "-1"},
      {"CfgLimits", nullptr, "perVMMemoryLimit/vmLimitMb/", "-1"},
      {"CfgLimits", nullptr, "allVMMemoryLimit/minMb/", "0"},
      {"CfgLimits", nullptr, "dev/audio/max/", "1"},
      {"CfgLimits", nullptr, "dev/floppy/max/", "2"},
      {"CfgLimits", nullptr, "dev/ideDev/maxCtlr/", "2"},
      {"CfgLimits", nullptr, "dev/ideDev/maxPerCtlr/", "2"},
      {"CfgLimits", nullptr, "dev/nic/max/", "3"},
      {"CfgLimits", nullptr, "dev/parallel/max/", "3"},
      {"CfgLimits", nullptr, "dev/scsiDev/maxCtlr/", "1"},
      {"CfgLimits", nullptr, "dev/scsiDev/maxPerCtlr/", "7"},
      {"CfgLimits", nullptr, "dev/serial/max/", "4"},
      {"CfgLimits", nullptr, "dev/usbCtlr/max/", "1"},
      {"CfgLimits", nullptr, "gosinfos/#8/families/#0/guests/#0001/is64Bit/", "0"},
      {"HostConfig", nullptr, "datastoreChangeEvent/", "0"},
      {"VMList", nullptr, "list/#1/execState/", "poweredOff"},
      {"VMList", "cmd/##1/op/=register", "cmd/##1/op/register/in/inVmList/", "1"},
      {"VMList", "cmd/##2/op/=unregister", "cmd/##2/op/unregister/in/inVmList/", "1"},
      {"VMList", "cmd/##3/op/=registerBatch", "cmd/##3/op/registerBatch/out/#1/vmerr/", "0"},
      {"RemoteCaps", nullptr, "newVM/", "0"},
      {"FileUtil", "cmd/##1/op/=ls", "cmd/##1/op/ls/in/listDirs/", "1"},
      {"FileUtil", "cmd/##1/op/=ls", "cmd/##1/op/ls/in/listFiles/", "1"},
      {"DiskUtil", "cmd/##1/op/=getDiskInfo", "cmd/##1/op/getDiskInfo/out/hwVersion/", "-1"},
      {"DiskUtil", "cmd/##1/op/=getDiskInfo", "cmd/##1/op/getDiskInfo/out/ctlrType/", "other"},
      {"DiskUtil", "cmd/##2/op/=createDisk", "cmd/##2/op/createDisk/in/createDir/", "1"},
      {"DiskUtil", "cmd/##2/op/=createDisk", "cmd/##2/op/createDisk/in/ctlrType/", "ide"},
      {"CdromUtil", "cmd/##1/op/=getRawSupport", "cmd/##1/op/getRawSupport/out/rawSupport/", "1"},
      {"VMUtil", "cmd/##1/op/=createVMCfg", "cmd/##1/op/createVMCfg/in/createDir/", "1"},
      {"VMUtil", "cmd/##1/op/=createVMCfg", "cmd/##1/op/createVMCfg/in/access/private/", "1"},
      {"VMUtil", "cmd/##1/op/=createVMCfg", "cmd/##1/op/createVMCfg/in/cfgVal/autostop/",
       "poweroff"},
      {"VMUtil", "cmd/##2/op/=deployVM", "cmd/##2/op/deployVM/out/nfcParams/portnum/", "-1"},
      {"VMUtil", "cmd/##2/op/=deployVM", "cmd/##2/op/deployVM/in/files/#1/type/", "unknown"},
      {"VMUtil", "cmd/##3/op/=createVM", "cmd/##3/op/createVM/in/createDir/", "0"},
      {"VMUtil", "cmd/##3/op/=createVM", "cmd/##3/op/createVM/in/disks/#1/createDir/", "1"},
      {"TipUtil", "cmd/##1/op/=getNextTip", "cmd/##1/op/getNextTip/in/index/", "0"},
      {"MemoryUtil", "cmd/##1/op/=getVmMaxMb", "cmd/##1/op/getVmMaxMb/out/vmMaxMb/", "0"},
      {"PackageUtil", "cmd/##1/op/=createPackage", "cmd/##1/op/createPackage/in/compress/", "1"},
      {"HostSetup", nullptr, "product/uiVersion/", "0"},
      {"HostSetup", nullptr, "useSELinux/", "0"},
      {"HostSetup", nullptr, "sslSettings/authd/enabled/", "1"},
      {"SslSettings", nullptr, "mui/enabled/", "1"},
      {"SslSettings", "cmd/##1/op/=setSSLEnabled", "cmd/##1/op/setSSLEnabled/in/component/",
       "authd"},
      {"SslSettings", "cmd/##1/op/=setSSLEnabled", "cmd/##1/op/setSSLEnabled/in/enabled/", "1"},
      {"NetState", nullptr, "brixState/supported/", "0"},
      {"NetState", nullptr, "brixState/val/brix/#1/vnet/", "-1"},
      {"NetState", nullptr, "brixState/val/brix/#1/nat/UDPTimeOut/", "30"},
      {"NetState", nullptr, "brixState/val/brix/#1/nat/DNSPolicy/", "order"},
      {"NetState", nullptr, "brixState/val/brix/#1/nat/activeFTP/", "1"},
      {"NetState", nullptr, "brixState/val/brix/#1/nat/NBDSTimeout/", "3"},
      {"NetState", nullptr, "brixState/val/brix/#1/dhcp/defaultLeaseDuration/", "1800"},
      {"NetState", nullptr, "brixState/val/brix/#1/dhcp/maxLeaseDuration/", "7200"},
      {"NetState", nullptr, "brixState/val/brix/#1/nat/portForward/#1/type/", "tcp"},
      {"NetState", nullptr, "brixState/val/services/nat/", "none"},
      {"NetState", nullptr, "brixState/val/defaultVNet/", "0"},
      {"NetState", nullptr, "brixState/val/nic/#1/type/", "physical"},
      {"NetState", nullptr, "brixState/val/nic/#1/id/", "-1"},
      {"NetState", nullptr, "brixState/val/nic/#1/connectState/val/", "disconnected"},
      {"NetState", nullptr, "brixState/val/nic/#1/connectState/req/#1/val/", "disconnected"},
      {"BrixNics", nullptr, "nic/#1/vnet/", "-1"},
  };
  // Taken before the first read. Default reads must leave the number of tuples as it is, and this
  // can be checked just for the first pass, as the second one stores its choices.
  int32 before = d_.Present("/");
  for (const Case &c : cases) {
    if (c.oneOf == nullptr) {
      SCOPED_TRACE(std::string(c.builder) + " " + c.rel);
      EXPECT_EQ(d_.Get(At(c.builder, c.rel)), c.value);
    }
  }
  EXPECT_EQ(d_.Present("/"), before) << "reading added tuples";
  for (const Case &c : cases) {
    if (c.oneOf != nullptr) {
      SCOPED_TRACE(std::string(c.builder) + " " + c.rel);
      std::string choice(c.oneOf);
      size_t eq = choice.find('=');
      // A failed choice ends the test here, as a read below a branch that was not chosen gives an
      // error and not the default.
      ASSERT_EQ(d_.Set(At(c.builder, choice.substr(0, eq)), choice.substr(eq + 1).c_str()),
                VMDB_S_OK);
      EXPECT_EQ(d_.Get(At(c.builder, c.rel)), c.value);
    }
  }
}

TEST_F(HostBuilders, WordsChoicesAndShapes) {
  // Words outside the lists.
  const struct {
    const char *builder;
    const char *oneOf;
    const char *rel;
    const char *good;
    const char *bad;
  } words[] = {
      {"HostInfo", nullptr, "os/type/", "linux", "macos"},
      {"DiskUtil", "getDiskInfo", "cmd/##5/op/getDiskInfo/out/ctlrType/", "scsi", "sata"},
      {"NetState", nullptr, "brixState/val/services/dhcp/", "restart", "pause"},
      {"BrixNets", nullptr, "services/userif/", "stop", "halt"},
      {"VMList", nullptr, "list/#2/execState/", "suspended", "paused"},
      {"VMUtil", "deployVM", "cmd/##5/op/deployVM/in/files/#1/type/", "qdsk", "image"},
  };
  for (const auto &w : words) {
    SCOPED_TRACE(w.rel);
    if (w.oneOf != nullptr) {
      ASSERT_EQ(d_.Set(At(w.builder, "cmd/##5/op/"), w.oneOf), VMDB_S_OK);
    }
    EXPECT_EQ(d_.Set(At(w.builder, w.rel), w.bad), VMDB_E_TYPE_MISMATCH);
    EXPECT_EQ(d_.Set(At(w.builder, w.rel), w.good), VMDB_S_OK);
    EXPECT_EQ(d_.Get(At(w.builder, w.rel)), w.good);
  }

  // One vendor at a time, and one class with its subclass.
  const std::string vendor = At("HostInfo", "cpu/#00000000/vendor/");
  ASSERT_EQ(d_.Set(vendor, "intel"), VMDB_S_OK);
  // The vendor is a one-of, so the second choice takes the place of "intel"; a name without a
  // branch, such as "arm", is refused as a type mismatch just like a word outside an enum.
  ASSERT_EQ(d_.Set(vendor, "amd"), VMDB_S_OK);
  EXPECT_EQ(d_.Get(vendor), "amd");
  EXPECT_EQ(d_.Set(vendor, "arm"), VMDB_E_TYPE_MISMATCH);
  const std::string dev = At("HostDev", "class/");
  ASSERT_EQ(d_.Set(dev, "scsiDev"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(dev + "scsiDev/subclass/", "generic"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(dev + "scsiDev/subclass/generic/longName/", "tape"), VMDB_S_OK);
  // Leaving scsiDev takes its subclass and the stored longName along, so no tuple is left below
  // the old class.
  ASSERT_EQ(d_.Set(dev, "floppy"), VMDB_S_OK);
  EXPECT_EQ(d_.Present(dev + "scsiDev/"), 0);
  // Has asks for the declared node and not for a stored value. The floppy class has no subclass at
  // all, so the write after this line fails too, and ideDev has no subclass called generic.
  EXPECT_FALSE(d_.Has(At("HostDev", "class/floppy/subclass/")));
  EXPECT_LT(d_.Set(dev + "floppy/subclass/", "disk"), 0);
  EXPECT_FALSE(d_.Has(At("HostDev", "class/ideDev/subclass/generic/")));

  // References: each registered VM is itself one, to a list element that
  // refers back; the list's "ref" elements are texts.
  const std::string list = At("VMList", "list/#1/");
  ASSERT_EQ(d_.Set(list + "cfgPath/", "/vms/a.rux"), VMDB_S_OK);
  // The value of a reference is the path of its target, and the write checks that path against the
  // place the schema allows: an element of list is taken, one of runningvms is refused as a type
  // mismatch.
  EXPECT_EQ(d_.Set(At("VMList", "registeredvms/#1/"), list.c_str()), VMDB_S_OK);
  EXPECT_EQ(d_.Get(At("VMList", "registeredvms/#1/")), list);
  EXPECT_EQ(d_.Set(At("VMList", "registeredvms/#2/"), At("VMList", "runningvms/#1/").c_str()),
            VMDB_E_TYPE_MISMATCH);
  EXPECT_EQ(d_.Set(list + "registeredvm/", At("VMList", "registeredvms/#1/").c_str()), VMDB_S_OK);
  EXPECT_EQ(d_.Set(list + "ref/#1/", "a text"), VMDB_S_OK);
  EXPECT_EQ(d_.Set(list + "vm/", "/vm/#1/"), VMDB_S_OK) << "a VM tree that is not declared here";
  VmdbSchemaInfo info;
  ASSERT_EQ(Vmdb_GetSchema(d_.db(), At("HostConfig", "networkSwitch/#/adapters/").c_str(), &info),
            VMDB_S_OK);
  EXPECT_EQ(info.type, VMDB_SCHEMA_XREF);
  Vmdb_FreeSchemaInfo(d_.db(), &info);
  EXPECT_FALSE(d_.Has("/halcor/"));
  // With TRUE the count covers declared nodes. One node leaves no room for an in and an out
  // branch, unlike createPackage, which takes inputs.
  EXPECT_EQ(Vmdb_CountNodes(d_.db(), At("PackageUtil", "cmd/##/op/queryPackage/").c_str(), TRUE),
            1);
}

TEST_F(HostBuilders, WordsOfTheNodesPeersMeet) {
  // The two numbers are the words expected below the entries run with 1 and with 7. "1, 7" thus
  // marks a node that takes over its entry's word, and equal numbers one whose word the builder
  // fixes: a slot "cmd/##/" has 7 even below an entry with 1, and its status has 1 even below an
  // entry with 7. The out/key of createDisk has 0 in both, and the peer test finds that key unset
  // at the peer.
  const std::vector<VmdbSchemaWords> cases = {
      {"RemoteCaps", "newVM/", 1, 7},
      {"HostInfo", "system/vendor/", 1, 7},
      {"DiskUtil", "cmd/", 1, 7},
      {"DiskUtil", "cmd/##/", 7, 7},
      {"DiskUtil", "cmd/##/op/createDisk/in/file/", 7, 7},
      {"DiskUtil", "cmd/##/op/createDisk/out/key/", 0, 0},
      {"DiskUtil", "cmd/##/status/", 1, 1},
      {"DiskUtil", "cmd/##/cancel/", 7, 7},
      {"VMUtil", "cmd/##/op/createVMCfg/in/account/user/name/", 7, 7},
      {"VMUtil", "cmd/##/op/createVMCfg/in/account/user/pass/", 6, 6},
      {"VMUtil", "cmd/##/op/deployVM/in/nfcParams/clientSecret/", 6, 6},
      {"VMUtil", "cmd/##/op/deployVM/in/nfcParams/serverSecret/", 6, 6},
      {"VMUtil", "cmd/##/op/createVM/in/password/", 6, 6},
      {"VMUtil", "cmd/##/op/createVMCfg/in/cfgVal/ancillaryFilesKey/", 0, 0},
      {"VMUtil", "cmd/##/op/createVMCfg/in/cfgVal/name/", 7, 7},
      {"SslSettings", "cmd/", 1, 7},
      {"SslSettings", "authd/enabled/", 1, 7},
      {"NetState", "brixState/val/", 1, 7},
      {"NetState", "brixState/req/#/val/brix/#/vnet/", 7, 7},
      {"NetState", "brixState/new/", 7, 7},
      {"HostSetup", "sslSettings/cmd/##/op/setSSLEnabled/in/enabled/", 7, 7},
  };
  VmdbSchemaExpectWords(d_, cases,
                        {"HostInfo",    "CfgLimits", "HostDev",     "HostConfig", "VMList",
                         "RemoteCaps",  "FileUtil",  "DiskUtil",    "FloppyUtil", "CdromUtil",
                         "VMUtil",      "TipUtil",   "AccessUtil",  "MemoryUtil", "PrinterUtil",
                         "PackageUtil", "HostSetup", "SslSettings", "NetState",   "BrixNets",
                         "BrixNics"});
}

// ---- The top-level run

VmdbResult DeclareFull(VmdbDb *db) {
  // Flag 0 asks for the full run, with the projects and hot-fixes that a run with
  // VMDB_SCHEMA_START_REDUCED leaves out.
  return VmdbSchema_RunTopLevel(db, 0);
}

// One database with the full run, shared by the tests below; each test writes
// its own elements.
class HostServicesTree : public VmdbSchemaSuite<DeclareFull> {
 protected:
  // Sets "path=choice" (a ONEOF or a command's "op"), relative to the root.
  void Choose(const char *oneOf) {
    // "host2/#1/settingsState/val/allVMMemoryLimit=sizeMb" becomes a write of "sizeMb" to
    // "/host2/#1/settingsState/val/allVMMemoryLimit"; the leading slash is added here. A failing
    // ASSERT leaves this helper alone and the caller goes on to its read, so oneOf is printed to
    // name the case.
    std::string choice(oneOf);
    size_t eq = choice.find('=');
    ASSERT_EQ(d_->Set("/" + choice.substr(0, eq), choice.substr(eq + 1).c_str()), VMDB_S_OK)
        << oneOf;
  }
};

TEST_F(HostServicesTree, FreshElementsReadTheirDefaults) {
  const std::string hs = "host2/#1/settingsState/val/";
  // There is one user tree and no element number in its path, so some rows below read nodes that
  // WordsAndValuedNodesWithChildren and the preferences test write, such as the hotkeys and
  // navBar. A new row or test has to keep that in mind.
  const std::string prefs = "user/prefState/val/";
  const std::string proj = "proj/#1/projState/val/";
  const std::string policy = proj + "defaultMVM/policyState/val/";
  const std::string app = proj + "app/policyState/val/";
  const std::string created = "host2/#1/util/proj/cmd/##1/op/createProj/in/";
  const std::string meta = "hotfix/#1/hotfixState/val/metaData/val/";
  struct Case {
    const char *oneOf; // chosen first, "path=choice"
    std::string rel;
    const char *value;
  };
  // Several rows share a node with different choices: minLength is read as script and then as
  // explicit, config/editor as script, http and ldap. Such a row makes its choice again right
  // before its read, so it does not depend on the choice of the row before it.
  const Case cases[] = {
      {nullptr, hs + "generationNo", "0"},
      {"host2/#1/settingsState/val/allVMMemoryLimit=sizeMb", hs + "allVMMemoryLimit/sizeMb", "32"},
      {nullptr, hs + "minVmMemPct", "50"},
      {nullptr, hs + "lockoutEnabled", "0"},
      {nullptr, hs + "autoStartDefaultContinueWhenToolsRun", "1"},
      {nullptr, hs + "rux/priority/grabbed", "default"},
      {nullptr, hs + "rux/priority/ungrabbed", "default"},
      {nullptr, hs + "rux/snapshot/lazySave", "1"},
      {nullptr, hs + "rux/snapshot/lazyRestore", "1"},
      {nullptr, "host2/#1/settingsState/req/#1/val/minVmMemPct", "50"},
      {nullptr, "appdata/Qorvex/VMHS/singleUser", "0"},
      {nullptr, "appdata/Qorvex/VMHS/ruxRestrictedMode", "0"},
      {nullptr, prefs + "mks/hotkey/ctrl", "down"},
      {nullptr, prefs + "mks/hotkey/shift", "up"},
      {nullptr, prefs + "mks/hotkey/alt", "down"},
      {nullptr, prefs + "vudo/autoFitFullScreen", "fitHostToGuest"},
      {nullptr, prefs + "vudo/kvmMenuDelay", "400"},
      {nullptr, prefs + "vudo/view/navBar", "1"},
      {nullptr, prefs + "vudo/view/navBar/width", "200"},
      {nullptr, prefs + "vudo/view/toolbars/style", "default"},
      {nullptr, prefs + "vudo/cnxType", "local"},
      {nullptr, prefs + "vudo/mruDest/maxItems", "8"},
      {nullptr, prefs + "vudo/vmtuvel/maxVMPos", "8"},
      {nullptr, prefs + "vudo/webUpdate/checkValue", "1"},
      {nullptr, prefs + "vudo/tip/startup", "1"},
      {nullptr, prefs + "vudo/view/toolbars/menu", "1"},
      {nullptr, prefs + "vudo/view/toolbars/menu/position/ix", "-1"},
      {nullptr, prefs + "vudo/view/toolbars/view/position/ix", "-1"},
      {nullptr, prefs + "vudo/view/toolbars/power/items/count", "-1"},
      {nullptr, prefs + "vudo/view/toolbars/view/items/count", "-1"},
      {nullptr, prefs + "vudo/tarn/openedObj/#1/present", "1"},
      {nullptr, prefs + "vudo/tarn/currentObj/type", "home"},
      {nullptr, "user/hintsState/val/hideAll", "0"},
      {nullptr, "user/hintsState/val/hint/#1/enabled", "1"},
      {nullptr, "user/hintsState/req/#1/param/reset", "0"},
      {nullptr, "proj/#1/present", "0"},
      {nullptr, proj + "app", "0"},
      {nullptr, proj + "activeDirectory/port", "0"},
      {nullptr, proj + "activeDirectory/ssl", "0"},
      {nullptr, proj + "mvm/#1/present", "0"},
      {nullptr, proj + "mvm/#1/customPolicies", "1"},
      {nullptr, proj + "mvm/#1/ldapDirty", "0"},
      {nullptr, proj + "pkg/#1/compress", "1"},
      {nullptr, proj + "pkg/#1/createTime", "0"},
      {nullptr, proj + "host/settingsState/val/minVmMemPct", "50"},
      {nullptr, policy + "cache", "0"},
      {nullptr, policy + "support/version", "1"},
      {nullptr, policy + "support/bound", "0"},
      {nullptr, policy + "encryption/configProtected", "1"},
      {nullptr, policy + "encryption/encrypted", "0"},
      {nullptr, policy + "showUpdatesAvailMsg", "1"},
      {nullptr, policy + "guest/zonePolicyOnError", "current"},
      {nullptr, policy + "guest/customErrorZone", "-1"},
      {nullptr, policy + "upgrade/policyFileUpgrade", "0"},
      {nullptr, policy + "scripts/envVars/#1/source", "vmPolicy"},
      {nullptr, policy + "scripts/envVars/#1/type", "string"},
      {nullptr, policy + "devices/usb/#1/present", "0"},
      {nullptr, policy + "quarantine/showUpdatesAvailMsg", "1"},
      {nullptr, policy + "quarantine/needsDeploy", "0"},
      {nullptr, policy + "quarantine/networkType/disconnectTime", "-1"},
      {nullptr, policy + "guest/zone/#1/quarantine/networkType/disconnectTime", "-1"},
      {"proj/#1/projState/val/defaultMVM/policyState/val/uiExpose/snapshots=explicit",
       policy + "uiExpose/snapshots/explicit/value", "1"},
      {"proj/#1/projState/val/defaultMVM/policyState/val/authentication/passwordPolicy/"
       "minLength=script",
       policy + "authentication/passwordPolicy/minLength/script/default", "-1"},
      {"proj/#1/projState/val/defaultMVM/policyState/val/authentication/passwordPolicy/"
       "minLength=script",
       policy + "authentication/passwordPolicy/minLength/script/timeout", "10"},
      {"proj/#1/projState/val/defaultMVM/policyState/val/authentication/passwordPolicy/"
       "minLength=explicit",
       policy + "authentication/passwordPolicy/minLength/explicit/value", "0"},
      {"proj/#1/projState/val/defaultMVM/policyState/val/config/editor=script",
       policy + "config/editor/script/default", "0"},
      {"proj/#1/projState/val/defaultMVM/policyState/val/config/editor=http",
       policy + "config/editor/http/value", "0"},
      {"proj/#1/projState/val/defaultMVM/policyState/val/config/editor=ldap",
       policy + "config/editor/ldap/port", "0"},
      {nullptr, app + "uiExpose/general/enableResetPowerOff", "1"},
      {nullptr, app + "uiExpose/pref/editExit", "1"},
      {nullptr, app + "adminOverride/enabled", "0"},
      {nullptr, app + "host/logLevel", "normal"},
      {nullptr, app + "host/zonePolicyOnError", "current"},
      {nullptr, app + "host/customErrorZone", "-1"},
      {nullptr, app + "zoneDescription/#1/minDnsServersToMatch", "1"},
      {nullptr, app + "zoneDescription/#1/minWinsServersToMatch", "1"},
      {nullptr, app + "host/zone/#1/restrictICMP", "0"},
      {"host2/#1/util/proj/cmd/##1/op=createProj", created + "createDir", "1"},
      {"host2/#1/util/proj/cmd/##1/op=createProj", created + "createContentsDir", "1"},
      {"host2/#1/util/proj/cmd/##1/op=createProj", created + "createObfuscationKey", "1"},
      {"host2/#1/util/proj/cmd/##1/op=createProj",
       created + "projVal/host/settingsState/val/minVmMemPct", "50"},
      {"host2/#1/util/proj/cmd/##1/op=createProj", created + "projVal/mvm/#1/customPolicies", "1"},
      {nullptr, "hotfix/#1/present", "0"},
      {nullptr, "hotfix/#1/status", "unknown"},
      {nullptr, meta + "version", "2"},
      {nullptr, meta + "request/type", "password"},
      {nullptr, meta + "response/type", "denied"},
      {nullptr, meta + "response/sentTime", "0"},
      {nullptr, "appdata/Qorvex/vmhs/vm/#1/rux/execState/val", "poweredOff"},
  };
  // The tests of this suite share the database, so the number of tuples is compared with the one
  // found here and not with a fixed figure.
  int32 before = d_->Present("/");
  for (const Case &c : cases) {
    if (c.oneOf == nullptr) {
      SCOPED_TRACE(c.rel);
      EXPECT_EQ(d_->Get("/" + c.rel + "/"), c.value);
    }
  }
  EXPECT_EQ(d_->Present("/"), before) << "reading added tuples";
  for (const Case &c : cases) {
    if (c.oneOf != nullptr) {
      SCOPED_TRACE(c.rel);
      Choose(c.oneOf);
      EXPECT_EQ(d_->Get("/" + c.rel + "/"), c.value);
    }
  }
}

TEST_F(HostServicesTree, WordsAndValuedNodesWithChildren) {
  const std::string policy = "/proj/#2/projState/val/defaultMVM/policyState/val/";
  const struct {
    std::string path;
    std::vector<const char *> good;
    const char *bad;
  } words[] = {
      {"/host2/#2/settingsState/val/rux/priority/grabbed/",
       {"high", "normal", "low", "default"},
       "urgent"},
      {"/user/prefState/val/mks/hotkey/shift/", {"down", "up", "unused"}, "held"},
      {"/user/prefState/val/vudo/view/toolbars/style/",
       {"icons", "text", "both", "selectiveText", "default"},
       "small"},
      {policy + "scripts/envVars/#1/source/", {"vmPolicy", "vmdbVM"}, "vm"},
      {policy + "scripts/envVars/#1/type/", {"string", "int32", "int64", "boolean"}, "float"},
      {"/proj/#2/projState/val/app/policyState/val/host/logLevel/",
       {"mute", "terse", "normal", "verbose"},
       "loud"},
      {"/hotfix/#2/status/", {"unknown", "ok", "locked"}, "broken"},
      {"/hotfix/#2/hotfixState/val/metaData/val/request/type/", {"password"}, "key"},
      {"/hotfix/#2/hotfixState/val/metaData/val/response/type/", {"denied", "approved"}, "granted"},
  };
  for (const auto &w : words) {
    SCOPED_TRACE(w.path);
    // Each word replaces the one before, so the node ends up with the last of the list. For
    // rux/priority/grabbed that is "default", and after the refused "urgent" the read must still
    // give "default": a failed write leaves the old value.
    for (const char *good : w.good) {
      EXPECT_EQ(d_->Set(w.path, good), VMDB_S_OK) << good;
      EXPECT_EQ(d_->Get(w.path), good);
    }
    EXPECT_EQ(d_->Set(w.path, w.bad), VMDB_E_TYPE_MISMATCH);
    EXPECT_EQ(d_->Get(w.path), w.good.back());
  }

  // A number or a switch that holds children beside its value.
  const struct {
    std::string node;
    const char *value;
    std::string child;
    const char *childValue;
  } valued[] = {
      {"/user/prefState/val/vudo/view/navBar/", "0", "width/", "150"},
      {"/user/prefState/val/vudo/view/toolbars/power/", "0", "items/count/", "3"},
      {"/user/prefState/val/vudo/view/toolbars/menu/", "0", "position/ix/", "2"},
      {"/proj/#2/projState/val/app/", "5", "policyFile/", "app.vmpl"},
  };
  for (const auto &v : valued) {
    SCOPED_TRACE(v.node);
    // navBar reads "0" and its width "150" at the same time: a switch that is off can still hold
    // children, unlike a one-of, where the value decides which child may be used.
    ASSERT_EQ(d_->Set(v.node, v.value), VMDB_S_OK);
    ASSERT_EQ(d_->Set(v.node + v.child, v.childValue), VMDB_S_OK);
    EXPECT_EQ(d_->Get(v.node), v.value);
    EXPECT_EQ(d_->Get(v.node + v.child), v.childValue);
  }
  // The type of such a node is checked like that of a leaf: a switch does not take "2", and app,
  // which took "5" above, does not take "one".
  EXPECT_EQ(d_->Set("/user/prefState/val/vudo/view/navBar/", "2"), VMDB_E_TYPE_MISMATCH);
  EXPECT_EQ(d_->Set("/proj/#2/projState/val/app/", "one"), VMDB_E_TYPE_MISMATCH);
  EXPECT_FALSE(d_->Has("/user/prefState/val/vudo/view/toolbars/menu/items/"))
      << "the menu bar has no buttons";

  // The cache of a number or a switch is text; the sources of a text have no
  // default anywhere.
  ASSERT_EQ(d_->Set(policy + "uiExpose/container/", "http"), VMDB_S_OK);
  EXPECT_EQ(d_->Set(policy + "uiExpose/container/http/cacheValue/", "not a number"), VMDB_S_OK);
  EXPECT_EQ(d_->Set(policy + "uiExpose/container/http/value/", "not a number"),
            VMDB_E_TYPE_MISMATCH);
  // The declarations are read and not the values, so no source has to be chosen first. A null
  // defaultValue means that no default is declared, which is not the same as an empty text.
  for (const char *rel : {"explicit/value/", "script/default/", "http/value/", "ldap/value/"}) {
    VmdbSchemaInfo info;
    std::string path = policy + "authentication/keyLocator/" + rel;
    ASSERT_EQ(Vmdb_GetSchema(d_->db(), path.c_str(), &info), VMDB_S_OK) << path;
    EXPECT_EQ(info.type, VMDB_SCHEMA_STR) << path;
    EXPECT_EQ(info.defaultValue, nullptr) << path;
    Vmdb_FreeSchemaInfo(d_->db(), &info);
  }
}

TEST_F(HostServicesTree, PlacesOfTheSameShape) {
  // Only the default VM policy has "cache" beside it; the hot-fix's VM
  // configuration is a file name alone.
  EXPECT_TRUE(d_->Has("/proj/#/projState/val/defaultMVM/policyState/val/cache/"));
  for (const char *p : {"/proj/#/projState/val/mvm/#/policyState/val/cache/",
                        "/hotfix/#/hotfixState/val/vmPolicy/val/cache/",
                        "/proj/#/cmd/##/op/addMVM/in/mvm/#/val/policyState/val/cache/"}) {
    EXPECT_FALSE(d_->Has(p)) << p;
  }
  EXPECT_TRUE(d_->Has("/hotfix/#/hotfixState/val/vmConfig/file/"));
  EXPECT_FALSE(d_->Has("/hotfix/#/hotfixState/val/vmConfig/val/"));
  EXPECT_TRUE(d_->Has("/hotfix/#/hotfixState/val/appPrefs/val/vudo/view/navBar/width/"));
  // Requests of the hints have a param branch, as "user/hintsState/req/#1/param/reset" in the
  // defaults test shows. It stands in the request and not beside val, and requests of the
  // preferences have none.
  EXPECT_FALSE(d_->Has("/user/prefState/param/"));
  EXPECT_FALSE(d_->Has("/user/hintsState/param/"));
  EXPECT_FALSE(d_->Has("/user/prefState/req/#/param/"));

  // The same subtrees, node for node, wherever a builder runs.
  std::set<std::string> paths;
  // A dump line starts with the node's path, ended by a tab; the rest is cut off. The set keeps
  // the paths sorted, which the search below depends on.
  for (const std::string &line : DumpLines(d_->db())) {
    paths.insert(line.substr(0, line.find('\t')));
  }
  // Gives the paths under root with root itself cut off: for "/a/" the path "/a/b/c/" becomes
  // "b/c/". In sorted order the paths that start with root follow it in one run, so upper_bound
  // skips root and the loop ends at the first path with another start.
  auto below = [&paths](const std::string &root) {
    std::set<std::string> rels;
    for (auto it = paths.upper_bound(root);
         it != paths.end() && it->compare(0, root.size(), root) == 0; ++it) {
      rels.insert(it->substr(root.size()));
    }
    return rels;
  };
  const std::string app = "/proj/#/projState/val/app/policyState/val/";
  const std::string policy = "/proj/#/projState/val/defaultMVM/policyState/val/";
  const struct {
    std::string a, b;
    // The exact number of nodes expected below both roots once the known differences are taken
    // out; 0 means that the number is not checked.
    size_t count;
  } same[] = {
      {app + "host/default/", app + "host/zone/#/", 7},
      {policy + "quarantine/", policy + "guest/zone/#/quarantine/", 0},
      {policy + "devices/cdrom/#/", policy + "devices/genscsi/#/", 0},
      {policy, "/proj/#/projState/val/mvm/#/policyState/val/", 0},
      {policy, "/hotfix/#/hotfixState/val/vmPolicy/val/", 0},
      {policy, "/host2/#/util/proj/cmd/##/op/createProj/in/projVal/defaultMVM/policyState/val/", 0},
      {"/user/prefState/val/", "/proj/#/projState/val/app/prefState/val/", 0},
      {"/user/prefState/val/", "/hotfix/#/hotfixState/val/appPrefs/val/", 0},
      {"/host2/#/settingsState/val/", "/proj/#/projState/val/host/settingsState/val/", 23},
      {"/proj/#/projState/val/mvm/#/", "/proj/#/cmd/##/op/addMVM/in/mvm/#/val/", 0},
      {"/hotfix/#/hotfixState/val/metaData/val/",
       "/host2/#/util/proj/cmd/##/op/createHotFix/in/hfVal/", 0},
  };
  for (const auto &s : same) {
    SCOPED_TRACE(s.a + " and " + s.b);
    std::set<std::string> a = below(s.a);
    std::set<std::string> b = below(s.b);
    // A zone holds what host/default holds and three nodes of its own: 10 nodes less 3 leave the 7
    // of the table. The test for "/default/" in a keeps out the row of the two quarantine roots,
    // whose b also contains "/zone/#/".
    if (s.b.find("/zone/#/") != std::string::npos && s.a.find("/default/") != std::string::npos) {
      for (const char *own : {"present/", "key/", "descriptionName/"}) {
        EXPECT_EQ(b.erase(own), 1u) << own;
      }
    }
    // Compares the whole root, so the quarantine and devices rows, which begin with policy, are
    // left alone. b has a cache of its own just in the createProj row, whose root ends in
    // defaultMVM/policyState/val/.
    if (s.a == policy) {
      EXPECT_EQ(a.erase("cache/"), 1u);
      if (s.b.find("/defaultMVM/") != std::string::npos) {
        EXPECT_EQ(b.erase("cache/"), 1u);
      }
    }
    // Here both sides have something of their own: projPath stands in the metadata, and hfVal adds
    // four nodes. erase takes out one path and leaves its children, so the comparison that follows
    // also shows that these four have none.
    if (s.b.find("/hfVal/") != std::string::npos) {
      EXPECT_EQ(a.erase("projPath/"), 1u);
      for (const char *own : {"vmConfig/", "vmPolicy/", "appPolicy/", "appPrefs/"}) {
        EXPECT_EQ(b.erase(own), 1u) << own;
      }
    }
    // Two empty sets are equal, so a mistyped pair of roots would pass without this.
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b);
    if (s.count != 0) {
      EXPECT_EQ(a.size(), s.count);
    }
  }
}

TEST_F(HostServicesTree, PreferencesRequestReadsTheCurrentValueWhereUnset) {
  const std::string val = "/user/prefState/val/";
  const std::string req = "/user/prefState/req/#1/val/";
  // ctrl is "up" where the default is "down", kvmMenuDelay 250 where it is 400, and navBar/width
  // 120 where it is 200. A request that fell back to the default, and not to the current value,
  // would give itself away.
  const struct {
    const char *rel;
    const char *value;
  } current[] = {
      {"mks/hotkey/ctrl/", "up"},
      {"mks/grabOnKeyPress/", "1"},
      {"vudo/kvmMenuDelay/", "250"},
      {"vudo/defaultProjPath/", "path"},
      {"vudo/defaultProjPath/path/", "/projects"},
      {"vudo/view/statusBar/", "1"},
      {"vudo/view/navBar/", "0"},
      {"vudo/view/navBar/width/", "120"},
      {"vudo/view/toolbars/power/items/count/", "2"},
      {"vudo/view/toolbars/power/item/#1/id/", "powerOn"},
      {"vudo/mruDest/item/#1/destString/", "host-a"},
      {"vudo/console/openedObj/#1/type/", "vm"},
      {"vudo/console/openedObj/#1/path/", "/vms/a.rux"},
  };
  ASSERT_EQ(Vmdb_BeginTransaction(d_->ctx()), VMDB_S_OK);
  for (const auto &c : current) {
    ASSERT_EQ(d_->Set(val + c.rel, c.value), VMDB_S_OK) << c.rel;
  }
  // The one node the request sets itself: "0" against the current "1". It shows that a value in
  // the request wins over the current one.
  ASSERT_EQ(d_->Set(req + "vudo/view/statusBar/", "0"), VMDB_S_OK);
  ASSERT_EQ(Vmdb_EndTransaction(d_->ctx(), TRUE), VMDB_S_OK);
  // One stored tuple, the statusBar: what else the request returns is looked up at the read and
  // not copied in.
  EXPECT_EQ(d_->Present(req), 1);

  // Every valued node of the value, element templates as "#1". Below a ONEOF
  // a read needs the choice stored at the path's own place (the database's
  // one-of check), so there the choices are compared.
  int32 compared = 0;
  std::vector<std::string> oneOfs;
  // Going through the dump also covers nodes that were not written above; there request and value
  // must agree on the default or on "(unset)". The walk needs a one-of listed before the nodes
  // below it, since oneOfs fills up on the way.
  for (const std::string &line : DumpLines(d_->db())) {
    std::string path = line.substr(0, line.find('\t'));
    if (path.compare(0, val.size(), val) != 0 || line.find("\tNODE\t") != std::string::npos) {
      continue;
    }
    // For a one-of this stays false unless it lies below another one, as its own path is added
    // after the test. Its choice is therefore compared, while the nodes below it are skipped.
    bool belowOneOf = false;
    for (const std::string &o : oneOfs) {
      belowOneOf = belowOneOf || path.compare(0, o.size(), o) == 0;
    }
    if (line.find("\tONEOF\t") != std::string::npos) {
      oneOfs.push_back(path);
    }
    if (belowOneOf) {
      continue;
    }
    // Turns a template path into one that can be read: "vudo/mruDest/item/#/destString/" becomes
    // "vudo/mruDest/item/#1/destString/". Element #1 is the one filled above.
    std::string rel = Replace(path.substr(val.size()), "#/", "#1/");
    SCOPED_TRACE(rel);
    if (rel == "vudo/view/statusBar/") {
      EXPECT_EQ(d_->Get(req + rel), "0");
      EXPECT_EQ(d_->Get(val + rel), "1");
    } else {
      EXPECT_EQ(d_->Get(req + rel), d_->Get(val + rel));
    }
    compared++;
  }
  // A lower bound that fails if the filters above skip nearly everything, for example after a
  // change of the dump's format.
  EXPECT_GT(compared, 130);
  // The loop shows that the two sides agree; these reads with fixed strings show that they agree
  // on the values written above.
  EXPECT_EQ(d_->Get(req + "vudo/kvmMenuDelay/"), "250");
  EXPECT_EQ(d_->Get(req + "vudo/defaultProjPath/"), "path");
  EXPECT_EQ(d_->Get(req + "vudo/view/navBar/width/"), "120");
  EXPECT_EQ(d_->Get(req + "vudo/console/openedObj/#1/path/"), "/vms/a.rux");
}

TEST_F(HostServicesTree, OneOfChoicesReplaceEachOther) {
  const std::string path = "/user/prefState/val/vudo/defaultVMPath/";
  ASSERT_EQ(d_->Set(path, "default"), VMDB_S_OK);
  ASSERT_EQ(d_->Set(path + "default/", "/home/u/qorvex"), VMDB_S_OK);
  ASSERT_EQ(d_->Set(path, "path"), VMDB_S_OK);
  ASSERT_EQ(d_->Set(path + "path/", "/vms"), VMDB_S_OK);
  // Choosing "path" removed the text stored below "default". A read there now gives error -19,
  // while the same read after going back gives "(unset)": the branch may be read again but starts
  // empty.
  EXPECT_EQ(d_->Present(path + "default/"), 0);
  EXPECT_EQ(d_->Get(path + "default/"), "(error -19)") << "an unchosen branch";
  EXPECT_EQ(d_->Get(path), "path");
  EXPECT_EQ(d_->Get(path + "path/"), "/vms");
  ASSERT_EQ(d_->Set(path, "default"), VMDB_S_OK);
  EXPECT_EQ(d_->Get(path + "default/"), "(unset)") << "the old choice is gone";
  EXPECT_EQ(d_->Set(path, "chosen"), VMDB_E_TYPE_MISMATCH);

  // The host's memory limit, and the hot-fix submission's six alternatives.
  const std::string limit = "/host2/#3/settingsState/val/allVMMemoryLimit/";
  ASSERT_EQ(d_->Set(limit, "sizeMb"), VMDB_S_OK);
  ASSERT_EQ(d_->Set(limit + "sizeMb/", "4096"), VMDB_S_OK);
  ASSERT_EQ(d_->Set(limit, "useDefault"), VMDB_S_OK);
  EXPECT_EQ(d_->Present(limit + "sizeMb/"), 0);
  const std::string submission = "/proj/#3/projState/val/app/policyState/val/hotFix/submission/";
  for (const char *choice : {"file", "email", "explicit", "script", "http", "ldap"}) {
    EXPECT_EQ(d_->Set(submission, choice), VMDB_S_OK) << choice;
  }
  EXPECT_EQ(d_->Set(submission, "ftp"), VMDB_E_TYPE_MISMATCH);
}

TEST(HostTreeRoot, DeclaresBelowTheContextPathAndNothingAfterAFailure) {
  VmdbSchemaDb d;
  d.Node("/x/", 1);
  // Counted after "/x/" is declared, so that node itself does not add to the growth that is
  // checked further down.
  int32 before = Vmdb_CountNodes(d.db(), "/", TRUE);
  VmdbDeclCtx ctx;
  VmdbSchemaExpectClean(&ctx, d.db(), "/x/", VmdbSchema_DeclHost);
  for (const char *p :
       {"/x/appdata/Qorvex/VMHS/singleUser/", "/x/appdata/Qorvex/VMHS/ruxRestrictedMode/",
        "/x/host2/#/settingsState/val/generationNo/", "/x/host2/#/brixState/val/",
        "/x/host2/#/util/proj/cmd/##/op/createProj/in/projVal/projid/", "/x/host2/#/config/",
        "/x/host2/#/cmd/##/status/"}) {
    EXPECT_TRUE(d.Has(p)) << p;
  }
  // The builder must not use absolute paths: the same names at the top would mean that it ignored
  // the context's path.
  EXPECT_FALSE(d.Has("/appdata/"));
  EXPECT_FALSE(d.Has("/host2/"));
  VmdbSchemaInfo info;
  // The command's input is an alias for the host's setting, so its target has to move with the
  // root as well. Resolved, it names "/x/host2/...", where a fixed "/host2/..." would point to a
  // node that is not declared here.
  const char *in = "/x/host2/#/cmd/##/op/setHostSettings/in/val/minVmMemPct/";
  ASSERT_EQ(Vmdb_GetSchema(d.db(), in, &info), VMDB_S_OK);
  char target[VMDB_MAX_PATH];
  EXPECT_EQ(VmdbSchema_AliasTarget(in, &info, target), VMDB_S_OK);
  EXPECT_STREQ(target, "/x/host2/#/settingsState/val/minVmMemPct/");
  Vmdb_FreeSchemaInfo(d.db(), &info);
  EXPECT_GT(Vmdb_CountNodes(d.db(), "/", TRUE), before);

  // With a failure before it, the builder declares nothing and leaves the
  // context where it was.
  VmdbSchemaDb e;
  e.Node("/x/", 1);
  before = Vmdb_CountNodes(e.db(), "/", TRUE);
  VmdbDeclCtx failed;
  VmdbDeclCtx_Init(&failed, e.db(), "/x/");
  // Set by hand to stand for the failure of an earlier builder. The include has to keep this very
  // code and print no line for it, since the failure is not its own.
  failed.status = VMDB_E_SCHEMA_MISMATCH;
  VmdbSchemaCheckLines quiet;
  VmdbDeclCtx_Include(&failed, VmdbSchema_DeclHost);
  EXPECT_TRUE(quiet.Take().empty());
  EXPECT_EQ(failed.status, VMDB_E_SCHEMA_MISMATCH);
  EXPECT_STREQ(failed.path, "/x/");
  EXPECT_EQ(failed.depth, 0);
  EXPECT_EQ(Vmdb_CountNodes(e.db(), "/", TRUE), before);
}

// A node declared before the run with another type: the first check line
// names the builder's own file and the real code, the run ends with -1.
TEST(TopLevelRun, AFailureInsideABuilderNamesItsFileAndEndsTheRunWithMinusOne) {
  struct Case {
    std::vector<std::pair<const char *, VmdbSchemaType>> before; // parents first
    // A prefix of the first check line, colon included. What stands between that colon and the
    // message is not compared, so edits that move code inside the builder's file do not matter.
    const char *file;
  };
  // The last entry of each case is the one that clashes: the entries before it agree with the
  // builders, so the run gets that deep before it fails. "/user/prefState/val/mks/" is a text
  // where the builder needs a node with children, and minVmMemPct is a switch, which its real
  // default of 50 rules out.
  const Case cases[] = {
      {{{"/user/", VMDB_SCHEMA_NODE},
        {"/user/prefState/", VMDB_SCHEMA_NODE},
        {"/user/prefState/val/", VMDB_SCHEMA_NODE},
        {"/user/prefState/val/mks/", VMDB_SCHEMA_STR}},
       "lib/vmdbschema/vmhsSchema.cpp:"},
      {{{"/host2/", VMDB_SCHEMA_NODE},
        {"/host2/#/", VMDB_SCHEMA_NODE},
        {"/host2/#/settingsState/", VMDB_SCHEMA_NODE},
        {"/host2/#/settingsState/val/", VMDB_SCHEMA_NODE},
        {"/host2/#/settingsState/val/minVmMemPct/", VMDB_SCHEMA_BOOL}},
       "lib/vmdbschema/vmhsSchema.cpp:"},
      {{{"/proj/", VMDB_SCHEMA_NODE},
        {"/proj/#/", VMDB_SCHEMA_NODE},
        {"/proj/#/host/", VMDB_SCHEMA_STR}},
       "lib/vmdbschema/projSchema.cpp:"},
      {{{"/hotfix/", VMDB_SCHEMA_NODE},
        {"/hotfix/#/", VMDB_SCHEMA_NODE},
        {"/hotfix/#/hotfixState/", VMDB_SCHEMA_NODE},
        {"/hotfix/#/hotfixState/val/", VMDB_SCHEMA_NODE},
        {"/hotfix/#/hotfixState/val/metaData/", VMDB_SCHEMA_STR}},
       "lib/vmdbschema/projSchema.cpp:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.before.back().first);
    VmdbSchemaDb d;
    for (const auto &b : c.before) {
      VmdbSchemaInfo info = {};
      info.flags = 1;
      info.type = b.second;
      info.defaultValue = b.second == VMDB_SCHEMA_BOOL ? (char *)"0" : nullptr;
      ASSERT_EQ(Vmdb_DeclareSchema(d.db(), b.first, &info), VMDB_S_OK);
    }
    VmdbSchemaCheckLines check;
    // The caller gets the general VMDB_E_FAIL; the reason, -13, appears in the first of the two
    // check lines. The second line carries the -1 of the run itself.
    EXPECT_EQ(VmdbSchema_RunTopLevel(d.db(), 0), VMDB_E_FAIL);
    std::vector<std::string> lines = check.Take();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with start 0 finds the text at position 0 or not at all, so this tests how the line
    // begins.
    EXPECT_EQ(lines[0].rfind(c.file, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(": Schema declaration error: -13, Schema mismatch"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(": Schema declaration error: -1, "), std::string::npos) << lines[1];
    // The lower-case vmhs tree is declared after the builders that fail here. The upper-case VMHS
    // node belongs to VmdbSchema_DeclHost, may be there already and says nothing about where the
    // run stopped.
    EXPECT_FALSE(d.Has("/appdata/Qorvex/vmhs/")) << "nothing after the failure";
  }

  // A reduced start does not meet the projects at all.
  VmdbSchemaDb d;
  VmdbSchemaInfo info = {};
  info.flags = 1;
  info.type = VMDB_SCHEMA_STR;
  // "/proj/" as a text would clash with a full run, which needs it as a node. That the reduced run
  // ends with VMDB_S_OK and without check lines shows that it does not try to declare it.
  ASSERT_EQ(Vmdb_DeclareSchema(d.db(), "/proj/", &info), VMDB_S_OK);
  VmdbSchemaCheckLines check;
  EXPECT_EQ(VmdbSchema_RunTopLevel(d.db(), VMDB_SCHEMA_START_REDUCED), VMDB_S_OK);
  EXPECT_TRUE(check.Take().empty());
  EXPECT_TRUE(d.Has("/appdata/Qorvex/vmhs/vm/#/cfgPath/"));
  EXPECT_FALSE(d.Has("/hotfix/"));
}

} // namespace
