// The project, policy and hot-fix builders as a reader of the database meets
// them, each run alone with the entry words 1 and 7 (the schema dump's
// "--shared"): the words of the nodes peers meet, the three variants of a
// value source, and where each builder leaves the context, after a failure
// too.
#include "lib/vmdbschema/projSchema.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/vmdbschema/vmdbSchemaTestInt.h"
#include "lib/vmdbschema/vmhsSchema.h"

namespace {

// Compares the nodes that builders declare with tables written by hand: their flag words, types
// and defaults. The first two tests read one database that DeclareShared fills with the dump's own
// set, so a builder's nodes sit below a path such as "/VmdbSchema_DeclIntSource/1/", once for each
// entry word. The last test instead calls builders directly on a new database for each case,
// because it needs a context that has already failed before the builder starts.
VmdbResult DeclareShared(VmdbDb *db) {
  return VmdbSchemaDump_Declare(db, "--shared");
}

// The "--shared" set, declared once for the tests below, which only read it.
class ProjBuilders : public VmdbSchemaSuite<DeclareShared> {};

TEST_F(ProjBuilders, WordsOfTheNodesPeersMeet) {
  const std::string createProj = "cmd/##/op/createProj/in/projVal/";
  // Each row gives a builder, a path below its entry, and the words expected there for entry word
  // 1 and then 7. A row of 1, 7 takes the entry word; 7, 7 or 1, 1 is fixed by the builder.
  // Secrets lack the read bit 1: lockoutPassword is 0 and 6 where 1 and 7 would otherwise stand,
  // and 6, 6 in a request, where a readable neighbour is 7, 7.
  const std::vector<VmdbSchemaWords> cases = {
      {"IntSource", "http/url/", 1, 7},
      {"IntSource", "http/cacheValue/", 7, 7},
      {"IntSource", "http/cacheTime/", 7, 7},
      {"IntSource", "http/cacheSecure/", 1, 7},
      {"BoolSource", "ldap/cacheValue/", 7, 7},
      {"StrSource", "ldap/cacheTime/", 7, 7},
      {"StrSource", "ldap/readers/", 1, 7},
      {"StrSource", "ldap/password/", 0, 6},
      {"StrSource", "ldap/user/", 1, 7},
      {"AppPolicy", "uiExpose/keys/configProtectKey/", 0, 6},
      {"AppPolicy", "uiExpose/keys/recoveryKey/", 1, 7},
      {"AppPolicy", "adminOverride/key/", 0, 6},
      {"AppPolicy", "adminOverride/salt/", 1, 7},
      {"AppPolicy", "hotFix/submission/http/cacheValue/", 7, 7},
      {"AppPolicy", "hotFix/submission/ldap/password/", 0, 6},
      {"AppPolicy", "host/zone/#/restrictDNS/", 1, 7},
      {"VMPolicy", "devices/usb/#/allowChange/ldap/cacheTime/", 7, 7},
      {"VMPolicy", "quarantine/descriptor/custom/script/http/cacheValue/", 7, 7},
      {"VMPolicy", "guest/zone/#/quarantine/configurationBlock/ldap/password/", 0, 6},
      {"VMPolicy", "support/version/", 1, 7},
      {"Quarantine", "networkType/disconnectTime/", 1, 7},
      {"GuestZone", "quarantine/webFile/", 1, 7},
      {"HostSettings", "lockoutPassword/", 0, 6},
      {"HostSettings", "lockoutPasswordHashed/", 1, 7},
      {"ProjVal", "activeDirectory/password/", 0, 6},
      {"ProjVal", "activeDirectory/username/", 1, 7},
      {"ProjVal", "app/policyState/val/uiExpose/keys/configProtectKey/", 0, 6},
      {"ProjVal", "app/policyState/req/#/val/uiExpose/keys/configProtectKey/", 6, 6},
      {"ProjVal", "app/policyState/req/#/val/uiExpose/keys/recoveryKey/", 7, 7},
      {"ProjVal", "host/settingsState/req/#/val/lockoutPassword/", 6, 6},
      {"ProjVal", "defaultMVM/policyState/val/cache/", 1, 7},
      {"ProjVal", "defaultMVM/policyState/new/", 7, 7},
      {"ProjVal", "mvm/#/policyState/req/#/val/authentication/keyLocator/ldap/password/", 6, 6},
      {"ProjVal", "pkg/#/compress/", 1, 7},
      {"ProjMVM", "policyState/val/config/connect/ldap/password/", 0, 6},
      {"ProjMVM", "customPolicies/", 1, 7},
      {"ProjUtil", "cmd/", 1, 7},
      {"ProjUtil", "cmd/##/", 7, 7},
      {"ProjUtil", "cmd/##/status/", 1, 1},
      {"ProjUtil", "cmd/##/cancel/", 7, 7},
      {"ProjUtil", "cmd/##/op/createHotFix/in/obfusKey/", 6, 6},
      {"ProjUtil", "cmd/##/op/createHotFix/in/hfVal/version/", 7, 7},
      {"ProjUtil", "cmd/##/op/createHotFix/in/hfVal/appPrefs/", 7, 7},
      {"ProjUtil", createProj + "activeDirectory/password/", 6, 6},
      {"ProjUtil", createProj + "host/settingsState/val/lockoutPassword/", 6, 6},
      {"ProjUtil", createProj + "app/prefState/val/vudo/view/navBar/width/", 7, 7},
      {"ProjUtil", createProj + "defaultMVM/policyState/val/support/version/", 7, 7},
      {"HotfixVal", "appPolicy/val/adminOverride/key/", 0, 6},
      {"HotfixVal", "vmConfig/file/", 1, 7},
      {"HotfixMetaData", "request/type/", 1, 7},
      {"ProjPkg", "mvm/#/cfgPath/", 1, 7},
      {"Prefs", "vudo/view/toolbars/proj/item/#/id/", 1, 7},
      {"Hints", "hint/#/enabled/", 1, 7},
  };
  // The list follows the order of the dump's shared table and also names builders with no row
  // above, such as OpenedObjs and ZoneNetRules.
  VmdbSchemaExpectWords(
      *d_, cases, {"HostSettings",    "ProjUtil",     "Prefs",     "OpenedObjs", "ToolbarPosition",
                   "ToolbarItems",    "Hints",        "ProjVal",   "ProjMVM",    "AppPolicy",
                   "ZoneDescription", "ZoneNetRules", "GuestZone", "Quarantine", "VMPolicy",
                   "IntSource",       "BoolSource",   "StrSource", "ProjPkg",    "HotfixVal",
                   "HotfixMetaData"});
}

// The three variants, line by line: only the four value nodes differ, and
// only in their type and default.
TEST_F(ProjBuilders, ValueSourcesDifferOnlyInTheirFourValueNodes) {
  std::map<std::string, std::map<std::string, std::string>> variants; // rel -> builder -> line
  const char *const builders[] = {"IntSource", "BoolSource", "StrSource"};
  for (const std::string &line : DumpLines(d_->db())) {
    for (const char *b : builders) {
      for (const char *word : {"1/", "7/"}) {
        std::string at = std::string("/VmdbSchema_Decl") + b + "/" + word;
        // A tab right after the prefix marks the line of the entry node itself, and "probe/" is
        // the dump's own node; neither belongs to the value source.
        if (line.compare(0, at.size(), at) == 0 && line[at.size()] != '\t' &&
            line.find("probe/") == std::string::npos) {
          std::string rest = line.substr(at.size());
          // Cutting off the builder's prefix makes the lines comparable: the line of
          // "/VmdbSchema_DeclIntSource/1/http/value/" is filed under "1/http/value/" and
          // "IntSource", and what is stored starts at its first tab.
          variants[word + rest.substr(0, rest.find('\t'))][b] = rest.substr(rest.find('\t'));
        }
      }
    }
  }
  // F stands for the entry word and is replaced before the comparison, so one template serves both
  // words. The three templates of a node follow the order of the builders array.
  const std::map<std::string, std::vector<std::string>> valueNodes = {
      {"explicit/value/", {"\tINT\tF\t0\t\t\t", "\tBOOL\tF\t1\t\t\t", "\tSTR\tF\t\t\t\t"}},
      {"script/default/", {"\tINT\tF\t-1\t\t\t", "\tBOOL\tF\t0\t\t\t", "\tSTR\tF\t\t\t\t"}},
      {"http/value/", {"\tINT\tF\t0\t\t\t", "\tBOOL\tF\t0\t\t\t", "\tSTR\tF\t\t\t\t"}},
      {"ldap/value/", {"\tINT\tF\t0\t\t\t", "\tBOOL\tF\t0\t\t\t", "\tSTR\tF\t\t\t\t"}},
  };
  // There are 32 nodes below the entry for each of the two words, 64 keys in all. A node that one
  // variant lacks would show up as a key with fewer than three builders.
  EXPECT_EQ(variants.size(), 2u * 32u);
  for (const auto &v : variants) {
    SCOPED_TRACE(v.first);
    ASSERT_EQ(v.second.size(), 3u);
    std::string word = v.first.substr(0, 1);
    auto value = valueNodes.find(v.first.substr(2));
    if (value == valueNodes.end()) {
      EXPECT_EQ(v.second.at("IntSource"), v.second.at("BoolSource"));
      EXPECT_EQ(v.second.at("IntSource"), v.second.at("StrSource"));
      continue;
    }
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(v.second.at(builders[i]), Replace(value->second[i], "F", word)) << builders[i];
    }
  }
  // The loop compares most nodes only between the variants, so a change made alike in all three
  // would pass it; these lines pin absolute values. The caches keep 7 although the entry word is
  // 1.
  EXPECT_EQ(variants["1/http/cacheValue/"]["IntSource"], "\tSTR\t7\t\t\t\t");
  EXPECT_EQ(variants["1/ldap/cacheTime/"]["BoolSource"], "\tINT\t7\t0\t\t\t");
  EXPECT_EQ(variants["1/script/hash/"]["StrSource"], "\tBIN\t1\t\t\t\t");
  EXPECT_EQ(variants["1/script/timeout/"]["StrSource"], "\tINT\t1\t10\t\t\t");
}

// A value source entered after a failure leaves the word of its caller's
// level as it was, although its cache rows set 7 there: with the enters
// skipped, they act at the caller's level.
TEST(ValueSources, TheCallersWordSurvivesAFailure) {
  for (VmdbSchemaBuilder b :
       {VmdbSchema_DeclIntSource, VmdbSchema_DeclBoolSource, VmdbSchema_DeclStrSource,
        VmdbSchema_DeclVMPolicy, VmdbSchema_DeclAppPolicy, VmdbSchema_DeclQuarantine}) {
    // Neither word is 7, so a 7 left behind by a cache row would show in either pass.
    for (uint32 word : {0u, 1u}) {
      VmdbSchemaDb d;
      d.Node("/x/", 1);
      VmdbDeclCtx ctx;
      VmdbSchemaTestEnter(&ctx, d.db(), "/x/", word);
      ctx.status = VMDB_E_SCHEMA_MISMATCH;
      // Counted after "/x/" exists, so an equal count afterwards means that the builder declared
      // nothing once the status was an error.
      int32 before = Vmdb_CountNodes(d.db(), "/", TRUE);
      b(&ctx);
      EXPECT_EQ(ctx.flags[1], word);
      EXPECT_EQ(ctx.depth, 1);
      EXPECT_EQ(ctx.status, VMDB_E_SCHEMA_MISMATCH);
      EXPECT_EQ(Vmdb_CountNodes(d.db(), "/", TRUE), before);
    }
  }
}

} // namespace
