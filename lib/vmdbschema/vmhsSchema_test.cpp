// The host's builders as a reader of the database meets them: each run alone
// with the entry words 1 and 7 (the schema dump's "--shared"), their defaults
// and ENUM words, ONEOF choices, the shapes that differ from their neighbours,
// and where each builder leaves the context.
#include "lib/vmdbschema/vmhsSchema.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/vmdbschema/brixstateSchema.h"
#include "lib/vmdbschema/schemaDump.h"
#include "lib/vmdbschema/vmdbSchemaTestInt.h"

namespace {

class HostBuilders : public testing::Test {
 protected:
  void SetUp() override {
    VmdbSchemaCheckLines check;
    ASSERT_GE(VmdbSchemaDump_Declare(d_.db(), "--shared"), 0);
    EXPECT_TRUE(check.Take().empty());
  }

  // The path of rel below builder B's entry with the word 1.
  static std::string At(const char *builder, const std::string &rel) {
    return std::string("/VmdbSchema_Decl") + builder + "/1/" + rel;
  }

  int64 Flags(const char *builder, const char *word, const std::string &rel) {
    return d_.Flags(std::string("/VmdbSchema_Decl") + builder + "/" + word + "/" + rel);
  }

  VmdbSchemaDb d_;
};

TEST_F(HostBuilders, FreshEntriesReadTheirDefaults) {
  struct Case {
    const char *builder;
    const char *oneOf; // set to the branch first, "path=branch"
    const char *rel;
    const char *value;
  };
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
      {"VMUtil", "deployVM", "cmd/##5/op/deployVM/in/files/#1/type/", "qdsk", "vmdk"},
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
  ASSERT_EQ(d_.Set(vendor, "amd"), VMDB_S_OK);
  EXPECT_EQ(d_.Get(vendor), "amd");
  EXPECT_EQ(d_.Set(vendor, "arm"), VMDB_E_TYPE_MISMATCH);
  const std::string dev = At("HostDev", "class/");
  ASSERT_EQ(d_.Set(dev, "scsiDev"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(dev + "scsiDev/subclass/", "generic"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(dev + "scsiDev/subclass/generic/longName/", "tape"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(dev, "floppy"), VMDB_S_OK);
  EXPECT_EQ(d_.Present(dev + "scsiDev/"), 0);
  EXPECT_FALSE(d_.Has(At("HostDev", "class/floppy/subclass/")));
  EXPECT_LT(d_.Set(dev + "floppy/subclass/", "disk"), 0);
  EXPECT_FALSE(d_.Has(At("HostDev", "class/ideDev/subclass/generic/")));

  // References: each registered VM is itself one, to a list element that
  // refers back; the list's "ref" elements are texts.
  const std::string list = At("VMList", "list/#1/");
  ASSERT_EQ(d_.Set(list + "cfgPath/", "/vms/a.rux"), VMDB_S_OK);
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
  EXPECT_EQ(Vmdb_CountNodes(d_.db(), At("PackageUtil", "cmd/##/op/queryPackage/").c_str(), TRUE),
            1);
}

TEST_F(HostBuilders, WordsOfTheNodesPeersMeet) {
  const struct {
    const char *builder;
    const char *rel;
    int64 at1, at7;
  } cases[] = {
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
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.builder) + " " + c.rel);
    EXPECT_EQ(Flags(c.builder, "1", c.rel), c.at1);
    EXPECT_EQ(Flags(c.builder, "7", c.rel), c.at7);
  }
  // Every builder leaves its entry word: the probe after it has the entry word.
  for (const char *builder :
       {"HostInfo",   "CfgLimits",  "HostDev",     "HostConfig",  "VMList",    "RemoteCaps",
        "FileUtil",   "DiskUtil",   "FloppyUtil",  "CdromUtil",   "VMUtil",    "TipUtil",
        "AccessUtil", "MemoryUtil", "PrinterUtil", "PackageUtil", "HostSetup", "SslSettings",
        "NetState",   "BrixNets",   "BrixNics"}) {
    SCOPED_TRACE(builder);
    EXPECT_EQ(Flags(builder, "1", "probe/"), 1);
    EXPECT_EQ(Flags(builder, "7", "probe/"), 7);
  }
}

} // namespace
