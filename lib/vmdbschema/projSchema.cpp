// Projects, their policies, package records and hot-fixes as tables. A "1" of
// the project and hot-fix tables is the entry word of the builder (host
// services include both at "/" with 1); the command slots take 7 from "##"
// down with the command status last, and the cache nodes of the value sources
// take 7 wherever a source is declared, so that peers may fill the caches of a
// published policy. Every state node is declared with its value complete
// before its request queue, whose entries are aliases of that value. The
// directory server's password, the policy keys and the LDAP passwords are
// secret rows: their copies in requests and commands stay unreadable too.
#include "lib/vmdbschema/projSchema.h"

#include "lib/vmdbschema/vmhsSchema.h"

namespace {

// Here the default, "normal", is the third word and not the first, so nothing may assume that an
// unset log level equals the head of the list.
const char *const kLogLevelWords[] = {"mute", "terse", "normal", "verbose", NULL};
// Serves both the host's and the guest's "zonePolicyOnError", each defaulting to "current". Next
// to each stands a "customErrorZone" number that starts at -1, so the word "custom" alone does not
// yet name a zone.
const char *const kZoneErrorWords[] = {"current", "default", "custom", NULL};
const char *const kEnvSourceWords[] = {"vmPolicy", "vmdbVM", NULL};
const char *const kEnvTypeWords[] = {"string", "int32", "int64", "boolean", NULL};
// Starts at "unknown", so a hot-fix entry does not read as "ok" or "locked" until something has
// set its status.
const char *const kHotfixStatusWords[] = {"unknown", "ok", "locked", NULL};
// With a single word, the list lets the type node hold nothing but "password"; a further kind of
// request needs its word added here first.
const char *const kRequestTypeWords[] = {"password", NULL};
// "denied" is the default in the metadata rows, so a response nobody has filled in reads as a
// refusal and not as an approval.
const char *const kResponseTypeWords[] = {"denied", "approved", NULL};

// ---- Policy value sources
//
// What the three variants share, source by source; each variant's own table
// adds the four value nodes around them. Inside "http" and "ldap" the cache
// nodes take 7 and the level's word is the entry word again after them.

// clang-format off
const VmdbSchemaRow scriptSourceRows[] = {
    VMDB_ROW("prefix", STR, VMDB_INH, NULL),
    VMDB_ROW("path", STR, VMDB_INH, NULL),
    VMDB_ROW("suffix", STR, VMDB_INH, NULL),
    VMDB_ROW("hash", BIN, VMDB_INH, NULL),
    VMDB_ROW("timeout", INT, VMDB_INH, "10"),
};
// clang-format on
const VmdbSchemaTable scriptSourceTable = VMDB_SCHEMA_TABLE(scriptSourceRows, VMDB_INH);

// clang-format off
const VmdbSchemaRow httpSourceRows[] = {
    VMDB_ROW("url", STR, VMDB_INH, NULL),
    VMDB_ROW("timeout", INT, VMDB_INH, "0"),
    VMDB_ROW("cache", BOOL, VMDB_INH, "0"),
    VMDB_ROW("cacheSecure", BOOL, VMDB_INH, "0"),
    VMDB_ROW("cacheValue", STR, 7, NULL),
    VMDB_ROW("cacheTime", INT, 7, "0"),
};
// clang-format on
const VmdbSchemaTable httpSourceTable = VMDB_SCHEMA_TABLE(httpSourceRows, VMDB_INH);

// clang-format off
const VmdbSchemaRow ldapSourceRows[] = {
    VMDB_ROW("server", STR, VMDB_INH, NULL),
    VMDB_ROW("domain", STR, VMDB_INH, NULL),
    VMDB_ROW("port", INT, VMDB_INH, "0"),
    VMDB_ROW("ssl", BOOL, VMDB_INH, "0"),
    VMDB_ROW("user", STR, VMDB_INH, NULL),
    VMDB_ROW_SECRET("password", STR, VMDB_INH, NULL),
    VMDB_ROW("timeout", INT, VMDB_INH, "0"),
    VMDB_ROW("readers", STR, VMDB_INH, NULL),
    VMDB_ROW("writers", STR, VMDB_INH, NULL),
    VMDB_ROW("cache", BOOL, VMDB_INH, "0"),
    VMDB_ROW("cacheSecure", BOOL, VMDB_INH, "0"),
    VMDB_ROW("cacheValue", STR, 7, NULL),
    VMDB_ROW("cacheTime", INT, 7, "0"),
};
// clang-format on
const VmdbSchemaTable ldapSourceTable = VMDB_SCHEMA_TABLE(ldapSourceRows, VMDB_INH);

// An integer setting taken from one of four sources. The rows are relative and are meant for a
// ONEOF node that the including table declares just before, such as
// "authentication/passwordPolicy/minLength". Only the value nodes are typed here; the script, http
// and ldap tables bring the rest, which makes 8 + 5 + 6 + 13 = 32 nodes for each setting. The
// script source keeps a "default" of -1 where the others have a "value" of 0. The shared
// "cacheValue" is a string in every variant, so a cached integer is held as text.
const VmdbSchemaRow intSourceRows[] = {
    VMDB_ROW("explicit", NODE, VMDB_INH, NULL),
    VMDB_ROW("explicit/value", INT, VMDB_INH, "0"),
    VMDB_ROW("script", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("script/", VMDB_INH, &scriptSourceTable),
    VMDB_ROW("script/default", INT, VMDB_INH, "-1"),
    VMDB_ROW("http", NODE, VMDB_INH, NULL),
    VMDB_ROW("http/value", INT, VMDB_INH, "0"),
    VMDB_ROW_INCLUDE("http/", VMDB_INH, &httpSourceTable),
    VMDB_ROW("ldap", NODE, VMDB_INH, NULL),
    VMDB_ROW("ldap/value", INT, VMDB_INH, "0"),
    VMDB_ROW_INCLUDE("ldap/", VMDB_INH, &ldapSourceTable),
};

// The boolean variant has the same shape, but its defaults differ by source: "explicit/value"
// starts at 1, while the script default and the http and ldap values start at 0. A setting such as
// "config/editor" therefore reads as on when its explicit source is declared and left alone, and
// as off when it comes from any other source without a value. Changing one of these defaults
// changes every boolean policy setting that includes the table, 23 of them in a VM policy.
const VmdbSchemaRow boolSourceRows[] = {
    VMDB_ROW("explicit", NODE, VMDB_INH, NULL),
    VMDB_ROW("explicit/value", BOOL, VMDB_INH, "1"),
    VMDB_ROW("script", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("script/", VMDB_INH, &scriptSourceTable),
    VMDB_ROW("script/default", BOOL, VMDB_INH, "0"),
    VMDB_ROW("http", NODE, VMDB_INH, NULL),
    VMDB_ROW("http/value", BOOL, VMDB_INH, "0"),
    VMDB_ROW_INCLUDE("http/", VMDB_INH, &httpSourceTable),
    VMDB_ROW("ldap", NODE, VMDB_INH, NULL),
    VMDB_ROW("ldap/value", BOOL, VMDB_INH, "0"),
    VMDB_ROW_INCLUDE("ldap/", VMDB_INH, &ldapSourceTable),
};

// The string variant has no default text at all, so an unset source shows up as a missing value
// and not as an empty setting. It is also included beside other alternatives: "hotFix/submission"
// adds "file" and "email" to the four sources, giving that ONEOF six choices. Names added here
// must therefore not collide with those two.
const VmdbSchemaRow strSourceRows[] = {
    VMDB_ROW("explicit", NODE, VMDB_INH, NULL),
    VMDB_ROW("explicit/value", STR, VMDB_INH, NULL),
    VMDB_ROW("script", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("script/", VMDB_INH, &scriptSourceTable),
    VMDB_ROW("script/default", STR, VMDB_INH, NULL),
    VMDB_ROW("http", NODE, VMDB_INH, NULL),
    VMDB_ROW("http/value", STR, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("http/", VMDB_INH, &httpSourceTable),
    VMDB_ROW("ldap", NODE, VMDB_INH, NULL),
    VMDB_ROW("ldap/value", STR, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("ldap/", VMDB_INH, &ldapSourceTable),
};

} // namespace

// These three tables are public, unlike the script, http and ldap parts they are built from. Those
// parts sit in the unnamed namespace and so must be defined ahead of the rows that take their
// address; they can be reached only through a variant.
const VmdbSchemaTable vmdbSchemaIntSourceTable = VMDB_SCHEMA_TABLE(intSourceRows, VMDB_INH);
// Most settings of the VM policy use this variant: 17 directly and one for each of the six device
// classes.
const VmdbSchemaTable vmdbSchemaBoolSourceTable = VMDB_SCHEMA_TABLE(boolSourceRows, VMDB_INH);
// Within a VM policy it serves the key locator and the two string settings of each quarantine
// block; in the application policy it serves the hot-fix submission.
const VmdbSchemaTable vmdbSchemaStrSourceTable = VMDB_SCHEMA_TABLE(strSourceRows, VMDB_INH);

namespace {

// ---- Application policy, zones and quarantine

// The key that protects the configuration and the administrator's override
// key never reach a peer.
const VmdbSchemaRow appPolicyRows[] = {
    VMDB_ROW("uiExpose", NODE, VMDB_INH, NULL),
    VMDB_ROW("uiExpose/general", NODE, VMDB_INH, NULL),
    VMDB_ROW("uiExpose/general/enableResetPowerOff", BOOL, VMDB_INH, "1"),
    VMDB_ROW("uiExpose/general/alwaysMaximize", BOOL, VMDB_INH, "0"),
    VMDB_ROW("uiExpose/general/enableReimage", BOOL, VMDB_INH, "0"),
    VMDB_ROW("uiExpose/printer", NODE, VMDB_INH, NULL),
    VMDB_ROW("uiExpose/printer/enableAddPrinter", BOOL, VMDB_INH, "0"),
    VMDB_ROW("uiExpose/pref", NODE, VMDB_INH, NULL),
    VMDB_ROW("uiExpose/pref/editExit", BOOL, VMDB_INH, "1"),
    VMDB_ROW("uiExpose/keys", NODE, VMDB_INH, NULL),
    VMDB_ROW_SECRET("uiExpose/keys/configProtectKey", STR, VMDB_INH, NULL),
    VMDB_ROW("uiExpose/keys/recoveryKey", STR, VMDB_INH, NULL),
    VMDB_ROW("uiExpose/support", NODE, VMDB_INH, NULL),
    VMDB_ROW("uiExpose/support/projid", STR, VMDB_INH, NULL),
    VMDB_ROW("adminOverride", NODE, VMDB_INH, NULL),
    VMDB_ROW("adminOverride/enabled", BOOL, VMDB_INH, "0"),
    VMDB_ROW_SECRET("adminOverride/key", STR, VMDB_INH, NULL),
    VMDB_ROW("adminOverride/salt", STR, VMDB_INH, NULL),
    VMDB_ROW("hotFix", NODE, VMDB_INH, NULL),
    VMDB_ROW("hotFix/enabled", BOOL, VMDB_INH, "0"),
    VMDB_ROW("hotFix/submission", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("hotFix/submission/file", NODE, VMDB_INH, NULL),
    VMDB_ROW("hotFix/submission/file/info", STR, VMDB_INH, NULL),
    VMDB_ROW("hotFix/submission/email", NODE, VMDB_INH, NULL),
    VMDB_ROW("hotFix/submission/email/addr", STR, VMDB_INH, NULL),
    VMDB_ROW("hotFix/submission/email/subject", STR, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("hotFix/submission/", VMDB_INH, &vmdbSchemaStrSourceTable),
    VMDB_ROW("zoneDescription", NODE, VMDB_INH, NULL),
    VMDB_ROW("zoneDescription/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("zoneDescription/#/", VMDB_INH, &vmdbSchemaZoneDescriptionTable),
    VMDB_ROW("host", NODE, VMDB_INH, NULL),
    VMDB_ROW("host/useZones", BOOL, VMDB_INH, "0"),
    VMDB_ROW_ENUM("host/logLevel", VMDB_INH, "normal", kLogLevelWords),
    VMDB_ROW_ENUM("host/zonePolicyOnError", VMDB_INH, "current", kZoneErrorWords),
    VMDB_ROW("host/customErrorZone", INT, VMDB_INH, "-1"),
    VMDB_ROW("host/default", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host/default/", VMDB_INH, &vmdbSchemaZoneNetRulesTable),
    VMDB_ROW("host/zone", NODE, VMDB_INH, NULL),
    VMDB_ROW("host/zone/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("host/zone/#/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("host/zone/#/key", STR, VMDB_INH, NULL),
    VMDB_ROW("host/zone/#/descriptionName", STR, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host/zone/#/", VMDB_INH, &vmdbSchemaZoneNetRulesTable),
};

// One network description, included at "zoneDescription/#/" of the application policy. Subnets,
// gateways and the server lists are single string nodes, so a list of several addresses has to fit
// into one text. Both minimum counts start at 1. Host and guest zones carry a "descriptionName", a
// plain string and not an XREF row, so these tables do not tie a zone to an existing description;
// renaming one leaves the zones' text as it was.
const VmdbSchemaRow zoneDescriptionRows[] = {
    VMDB_ROW("present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("key", STR, VMDB_INH, NULL),
    VMDB_ROW("name", STR, VMDB_INH, NULL),
    VMDB_ROW("subnets", STR, VMDB_INH, NULL),
    VMDB_ROW("domainName", STR, VMDB_INH, NULL),
    VMDB_ROW("domainNameExactMatch", BOOL, VMDB_INH, "0"),
    VMDB_ROW("dhcpServers", STR, VMDB_INH, NULL),
    VMDB_ROW("gateways", STR, VMDB_INH, NULL),
    VMDB_ROW("dnsServers", STR, VMDB_INH, NULL),
    VMDB_ROW("minDnsServersToMatch", INT, VMDB_INH, "1"),
    VMDB_ROW("winsServers", STR, VMDB_INH, NULL),
    VMDB_ROW("minWinsServersToMatch", INT, VMDB_INH, "1"),
};

// clang-format off
const VmdbSchemaRow zoneNetRulesRows[] = {
    VMDB_ROW("blockIPv4", BOOL, VMDB_INH, "0"),
    VMDB_ROW("exceptions", NODE, VMDB_INH, NULL),
    VMDB_ROW("exceptions/IPv4", STR, VMDB_INH, NULL),
    VMDB_ROW("restrictARP", BOOL, VMDB_INH, "0"),
    VMDB_ROW("restrictDHCP", BOOL, VMDB_INH, "0"),
    VMDB_ROW("restrictDNS", BOOL, VMDB_INH, "0"),
    VMDB_ROW("restrictICMP", BOOL, VMDB_INH, "0"),
};
// clang-format on

const VmdbSchemaRow guestZoneRows[] = {
    VMDB_ROW("present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("key", STR, VMDB_INH, NULL),
    VMDB_ROW("descriptionName", STR, VMDB_INH, NULL),
    VMDB_ROW("quarantine", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("quarantine/", VMDB_INH, &vmdbSchemaQuarantineTable),
};

// Included twice, by the VM policy itself and by each guest zone, so a new row appears in both.
// Two of its settings are string sources, which makes 13 + 2 * 32 = 77 nodes. The source below
// "descriptor/custom/script" has a "script" alternative of its own, so the doubled name in
// "descriptor/custom/script/script/path" is correct. "webFile" and "showUpdatesAvailMsg" also
// exist at the top of the VM policy; those are separate nodes, and setting one does not set the
// other.
const VmdbSchemaRow quarantineRows[] = {
    VMDB_ROW("configurationBlock", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("configurationBlock/", VMDB_INH, &vmdbSchemaStrSourceTable),
    VMDB_ROW("networkSettings", STR, VMDB_INH, NULL),
    VMDB_ROW("webFile", STR, VMDB_INH, NULL),
    VMDB_ROW("needsDeploy", BOOL, VMDB_INH, "0"),
    VMDB_ROW("showUpdatesAvailMsg", BOOL, VMDB_INH, "1"),
    VMDB_ROW("networkType", NODE, VMDB_INH, NULL),
    VMDB_ROW("networkType/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("networkType/defaultNetwork", STR, VMDB_INH, NULL),
    VMDB_ROW("networkType/disconnectTime", INT, VMDB_INH, "-1"),
    VMDB_ROW("descriptor", NODE, VMDB_INH, NULL),
    VMDB_ROW("descriptor/type", STR, VMDB_INH, NULL),
    VMDB_ROW("descriptor/custom", NODE, VMDB_INH, NULL),
    VMDB_ROW("descriptor/custom/script", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("descriptor/custom/script/", VMDB_INH, &vmdbSchemaStrSourceTable),
};

// ---- VM policy

// One element of a device class: the six classes have the same five nodes.
const VmdbSchemaRow policyDeviceRows[] = {
    VMDB_ROW("name", STR, VMDB_INH, NULL),
    VMDB_ROW("key", STR, VMDB_INH, NULL),
    VMDB_ROW("devIndex", STR, VMDB_INH, NULL),
    VMDB_ROW("present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("allowChange", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("allowChange/", VMDB_INH, &vmdbSchemaBoolSourceTable),
};
// Private to this file, so it must be defined before the VM policy rows that include it. An
// element has 5 nodes of its own plus the 32 of its boolean source, 37 in all, and
// "devices/usb/#/allowChange/explicit/value" is a typical full path. A row added here reaches all
// six device classes.
const VmdbSchemaTable policyDeviceTable = VMDB_SCHEMA_TABLE(policyDeviceRows, VMDB_INH);

// The policy of one VM, relative to a "val/" node. Nearly every setting is a ONEOF row followed at
// once by the include that fills it; the pair must stay together and share the same path, or the
// sources would land under the wrong node. Each VM policy holds 30 sources: 20 in these rows, 2 in
// "quarantine", 2 in each guest zone and 1 in each of the six device classes. Only "minLength" and
// "container" are integers. One row added to the ldap source thus adds 30 nodes here, and its
// password row occurs 30 times.
const VmdbSchemaRow vmPolicyRows[] = {
    VMDB_ROW("support", NODE, VMDB_INH, NULL),
    VMDB_ROW("support/projid", STR, VMDB_INH, NULL),
    VMDB_ROW("support/projName", STR, VMDB_INH, NULL),
    VMDB_ROW("support/mvmid", STR, VMDB_INH, NULL),
    VMDB_ROW("support/version", INT, VMDB_INH, "1"),
    VMDB_ROW("support/versionName", STR, VMDB_INH, NULL),
    VMDB_ROW("support/genId", STR, VMDB_INH, NULL),
    VMDB_ROW("support/bound", BOOL, VMDB_INH, "0"),
    VMDB_ROW("clientVersion", NODE, VMDB_INH, NULL),
    VMDB_ROW("clientVersion/orielTuvel", STR, VMDB_INH, NULL),
    VMDB_ROW("scripts", NODE, VMDB_INH, NULL),
    VMDB_ROW("scripts/envVars", NODE, VMDB_INH, NULL),
    VMDB_ROW("scripts/envVars/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("scripts/envVars/#/source", VMDB_INH, "vmPolicy", kEnvSourceWords),
    VMDB_ROW_ENUM("scripts/envVars/#/type", VMDB_INH, "string", kEnvTypeWords),
    VMDB_ROW("scripts/envVars/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("scripts/envVars/#/path", STR, VMDB_INH, NULL),
    VMDB_ROW("authentication", NODE, VMDB_INH, NULL),
    VMDB_ROW("authentication/authenticate", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("authentication/authenticate/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("authentication/keyLocator", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("authentication/keyLocator/", VMDB_INH, &vmdbSchemaStrSourceTable),
    VMDB_ROW("authentication/allow", STR, VMDB_INH, NULL),
    VMDB_ROW("authentication/passwordPolicy", NODE, VMDB_INH, NULL),
    VMDB_ROW("authentication/passwordPolicy/minLength", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("authentication/passwordPolicy/minLength/", VMDB_INH,
                     &vmdbSchemaIntSourceTable),
    VMDB_ROW("authentication/passwordPolicy/complexity", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("authentication/passwordPolicy/complexity/", VMDB_INH,
                     &vmdbSchemaBoolSourceTable),
    VMDB_ROW("authentication/passwordPolicy/requireUpperAZ", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("authentication/passwordPolicy/requireUpperAZ/", VMDB_INH,
                     &vmdbSchemaBoolSourceTable),
    VMDB_ROW("authentication/passwordPolicy/requireLoweraz", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("authentication/passwordPolicy/requireLoweraz/", VMDB_INH,
                     &vmdbSchemaBoolSourceTable),
    VMDB_ROW("authentication/passwordPolicy/require09", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("authentication/passwordPolicy/require09/", VMDB_INH,
                     &vmdbSchemaBoolSourceTable),
    VMDB_ROW("authentication/passwordPolicy/requireSymbols", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("authentication/passwordPolicy/requireSymbols/", VMDB_INH,
                     &vmdbSchemaBoolSourceTable),
    VMDB_ROW("encryption", NODE, VMDB_INH, NULL),
    VMDB_ROW("encryption/encrypted", BOOL, VMDB_INH, "0"),
    VMDB_ROW("encryption/useRecovery", BOOL, VMDB_INH, "0"),
    VMDB_ROW("encryption/configProtected", BOOL, VMDB_INH, "1"),
    VMDB_ROW("admissibility", NODE, VMDB_INH, NULL),
    VMDB_ROW("admissibility/onlyProjApp", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("admissibility/onlyProjApp/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("uiExpose", NODE, VMDB_INH, NULL),
    VMDB_ROW("uiExpose/snapshots", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("uiExpose/snapshots/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("uiExpose/sharedFolders", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("uiExpose/sharedFolders/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("uiExpose/dragNDrop", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("uiExpose/dragNDrop/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("uiExpose/clipboard", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("uiExpose/clipboard/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("uiExpose/screenshot", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("uiExpose/screenshot/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("uiExpose/container", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("uiExpose/container/", VMDB_INH, &vmdbSchemaIntSourceTable),
    VMDB_ROW("config", NODE, VMDB_INH, NULL),
    VMDB_ROW("config/connect", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("config/connect/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("config/editor", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("config/editor/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("config/addremove", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("config/addremove/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("config/changeHardware", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("config/changeHardware/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("config/changeNetworks", ONEOF, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("config/changeNetworks/", VMDB_INH, &vmdbSchemaBoolSourceTable),
    VMDB_ROW("quarantine", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("quarantine/", VMDB_INH, &vmdbSchemaQuarantineTable),
    VMDB_ROW("webFile", STR, VMDB_INH, NULL),
    VMDB_ROW("httpRoot", STR, VMDB_INH, NULL),
    VMDB_ROW("showUpdatesAvailMsg", BOOL, VMDB_INH, "1"),
    VMDB_ROW("guest", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest/useZones", BOOL, VMDB_INH, "0"),
    VMDB_ROW_ENUM("guest/zonePolicyOnError", VMDB_INH, "current", kZoneErrorWords),
    VMDB_ROW("guest/customErrorZone", INT, VMDB_INH, "-1"),
    VMDB_ROW("guest/zone", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest/zone/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("guest/zone/#/", VMDB_INH, &vmdbSchemaGuestZoneTable),
    VMDB_ROW("devices", NODE, VMDB_INH, NULL),
    VMDB_ROW("devices/cdrom", NODE, VMDB_INH, NULL),
    VMDB_ROW("devices/cdrom/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("devices/cdrom/#/", VMDB_INH, &policyDeviceTable),
    VMDB_ROW("devices/floppy", NODE, VMDB_INH, NULL),
    VMDB_ROW("devices/floppy/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("devices/floppy/#/", VMDB_INH, &policyDeviceTable),
    VMDB_ROW("devices/serial", NODE, VMDB_INH, NULL),
    VMDB_ROW("devices/serial/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("devices/serial/#/", VMDB_INH, &policyDeviceTable),
    VMDB_ROW("devices/parallel", NODE, VMDB_INH, NULL),
    VMDB_ROW("devices/parallel/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("devices/parallel/#/", VMDB_INH, &policyDeviceTable),
    VMDB_ROW("devices/genscsi", NODE, VMDB_INH, NULL),
    VMDB_ROW("devices/genscsi/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("devices/genscsi/#/", VMDB_INH, &policyDeviceTable),
    VMDB_ROW("devices/usb", NODE, VMDB_INH, NULL),
    VMDB_ROW("devices/usb/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("devices/usb/#/", VMDB_INH, &policyDeviceTable),
    VMDB_ROW("upgrade", NODE, VMDB_INH, NULL),
    VMDB_ROW("upgrade/policyFileUpgrade", BOOL, VMDB_INH, "0"),
};

// ---- Project element, value and managed VM entry

const VmdbSchemaRow projMVMRows[] = {
    VMDB_ROW("cfgPath", STR, VMDB_INH, NULL),
    VMDB_ROW("displayName", STR, VMDB_INH, NULL),
    VMDB_ROW("present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("policyFile", STR, VMDB_INH, NULL),
    VMDB_ROW("customPolicies", BOOL, VMDB_INH, "1"),
    VMDB_ROW("ldapDirty", BOOL, VMDB_INH, "0"),
    VMDB_ROW("policyState", NODE, VMDB_INH, NULL),
    VMDB_ROW("policyState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("policyState/val/", VMDB_INH, &vmdbSchemaVMPolicyTable),
    VMDB_ROW_INCLUDE("policyState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("vmPath", STR, VMDB_INH, NULL),
};

// "app" holds a number and has children. Only the default VM policy has the
// "cache" switch beside it. The directory server's password stays home.
const VmdbSchemaRow projValRows[] = {
    VMDB_ROW("displayName", STR, VMDB_INH, NULL),
    VMDB_ROW("notes", STR, VMDB_INH, NULL),
    VMDB_ROW("app", INT, VMDB_INH, "0"),
    VMDB_ROW("app/notes", STR, VMDB_INH, NULL),
    VMDB_ROW("app/policyFile", STR, VMDB_INH, NULL),
    VMDB_ROW("app/policyState", NODE, VMDB_INH, NULL),
    VMDB_ROW("app/policyState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("app/policyState/val/", VMDB_INH, &vmdbSchemaAppPolicyTable),
    VMDB_ROW_INCLUDE("app/policyState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("app/prefFile", STR, VMDB_INH, NULL),
    VMDB_ROW("app/prefState", NODE, VMDB_INH, NULL),
    VMDB_ROW("app/prefState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("app/prefState/val/", VMDB_INH, &vmdbSchemaPrefsTable),
    VMDB_ROW_INCLUDE("app/prefState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("defaultMVM", NODE, VMDB_INH, NULL),
    VMDB_ROW("defaultMVM/policyState", NODE, VMDB_INH, NULL),
    VMDB_ROW("defaultMVM/policyState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW("defaultMVM/policyState/val/cache", BOOL, VMDB_INH, "0"),
    VMDB_ROW_INCLUDE("defaultMVM/policyState/val/", VMDB_INH, &vmdbSchemaVMPolicyTable),
    VMDB_ROW_INCLUDE("defaultMVM/policyState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("mvm", NODE, VMDB_INH, NULL),
    VMDB_ROW("mvm/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("mvm/#/", VMDB_INH, &vmdbSchemaProjMVMTable),
    VMDB_ROW("pkg", NODE, VMDB_INH, NULL),
    VMDB_ROW("pkg/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("pkg/#/", VMDB_INH, &vmdbSchemaProjPkgTable),
    VMDB_ROW("activeDirectory", NODE, VMDB_INH, NULL),
    VMDB_ROW("activeDirectory/server", STR, VMDB_INH, NULL),
    VMDB_ROW("activeDirectory/domain", STR, VMDB_INH, NULL),
    VMDB_ROW("activeDirectory/port", INT, VMDB_INH, "0"),
    VMDB_ROW("activeDirectory/ssl", BOOL, VMDB_INH, "0"),
    VMDB_ROW("activeDirectory/username", STR, VMDB_INH, NULL),
    VMDB_ROW_SECRET("activeDirectory/password", STR, VMDB_INH, NULL),
    VMDB_ROW("host", NODE, VMDB_INH, NULL),
    VMDB_ROW("host/settingsFile", STR, VMDB_INH, NULL),
    VMDB_ROW("host/settingsState", NODE, VMDB_INH, NULL),
    VMDB_ROW("host/settingsState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("host/settingsState/val/", VMDB_INH, &vmdbSchemaHostSettingsTable),
    VMDB_ROW_INCLUDE("host/settingsState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("projid", STR, VMDB_INH, NULL),
    VMDB_ROW("recoveryKeyPath", STR, VMDB_INH, NULL),
};

// The recovery key's password goes to the host, never back to a peer.
const VmdbSchemaRow projRows[] = {
    VMDB_ROW("proj", NODE, VMDB_INH, NULL),
    VMDB_ROW("proj/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_XREF("proj/#/host", VMDB_INH, "/host2/#"),
    VMDB_ROW("proj/#/lastModified", STR, VMDB_INH, NULL),
    VMDB_ROW("proj/#/projPath", STR, VMDB_INH, NULL),
    VMDB_ROW("proj/#/projState", NODE, VMDB_INH, NULL),
    VMDB_ROW("proj/#/projState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("proj/#/projState/val/", VMDB_INH, &vmdbSchemaProjValTable),
    VMDB_ROW_INCLUDE("proj/#/projState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("proj/#/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("proj/#/cmd", NODE, VMDB_INH, NULL),
    VMDB_ROW("proj/#/cmd/##", NODE, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op", ONEOF, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/addMVM", NODE, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/addMVM/in", NODE, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/addMVM/in/mvm", NODE, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/addMVM/in/mvm/#", NODE, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/addMVM/in/mvm/#/dirName", STR, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/addMVM/in/mvm/#/val", NODE, 7, NULL),
    VMDB_ROW_INCLUDE("proj/#/cmd/##/op/addMVM/in/mvm/#/val/", 7, &vmdbSchemaProjMVMTable),
    VMDB_ROW("proj/#/cmd/##/op/createRecoveryKey", NODE, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/createRecoveryKey/in", NODE, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/createRecoveryKey/in/keyName", STR, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/createRecoveryKey/in/keyDir", STR, 7, NULL),
    VMDB_ROW_SECRET("proj/#/cmd/##/op/createRecoveryKey/in/password", STR, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/createRecoveryKey/out", NODE, 7, NULL),
    VMDB_ROW("proj/#/cmd/##/op/createRecoveryKey/out/publicKey", STR, 7, NULL),
    VMDB_ROW_INCLUDE("proj/#/cmd/##/", 7, &vmdbSchemaCmdStatusTable),
};

// ---- Package records and hot-fixes

// clang-format off
const VmdbSchemaRow projPkgRows[] = {
    VMDB_ROW("name", STR, VMDB_INH, NULL),
    VMDB_ROW("outputDir", STR, VMDB_INH, NULL),
    VMDB_ROW("createTime", INT, VMDB_INH, "0"),
    VMDB_ROW("creationTime", STR, VMDB_INH, NULL),
    VMDB_ROW("notes", STR, VMDB_INH, NULL),
    VMDB_ROW("app", INT, VMDB_INH, "0"),
    VMDB_ROW("mvm", NODE, VMDB_INH, NULL),
    VMDB_ROW("mvm/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("mvm/#/cfgPath", STR, VMDB_INH, NULL),
    VMDB_ROW("compress", BOOL, VMDB_INH, "1"),
    VMDB_ROW("mediaType", INT, VMDB_INH, "0"),
    VMDB_ROW("mediaSize", INT, VMDB_INH, "0"),
    VMDB_ROW("diskLabel", STR, VMDB_INH, NULL),
};
// clang-format on

const VmdbSchemaRow hotfixMetaDataRows[] = {
    VMDB_ROW("projid", STR, VMDB_INH, NULL),
    VMDB_ROW("projName", STR, VMDB_INH, NULL),
    VMDB_ROW("version", INT, VMDB_INH, "2"),
    VMDB_ROW("username", STR, VMDB_INH, NULL),
    VMDB_ROW("email", STR, VMDB_INH, NULL),
    VMDB_ROW("hostname", STR, VMDB_INH, NULL),
    VMDB_ROW("hostid", STR, VMDB_INH, NULL),
    VMDB_ROW("cfgPath", STR, VMDB_INH, NULL),
    VMDB_ROW("request", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("request/type", VMDB_INH, "password", kRequestTypeWords),
    VMDB_ROW("request/time", INT, VMDB_INH, "0"),
    VMDB_ROW("request/data", STR, VMDB_INH, NULL),
    VMDB_ROW("request/comments", STR, VMDB_INH, NULL),
    VMDB_ROW("response", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("response/type", VMDB_INH, "denied", kResponseTypeWords),
    VMDB_ROW("response/time", INT, VMDB_INH, "0"),
    VMDB_ROW("response/data", STR, VMDB_INH, NULL),
    VMDB_ROW("response/sentTime", INT, VMDB_INH, "0"),
};

// Each part names its file before its value; "vmConfig" has no value.
const VmdbSchemaRow hotfixValRows[] = {
    VMDB_ROW("metaData", NODE, VMDB_INH, NULL),
    VMDB_ROW("metaData/file", STR, VMDB_INH, NULL),
    VMDB_ROW("metaData/val", NODE, VMDB_INH, NULL),
    VMDB_ROW("metaData/val/projPath", STR, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("metaData/val/", VMDB_INH, &vmdbSchemaHotfixMetaDataTable),
    VMDB_ROW("vmConfig", NODE, VMDB_INH, NULL),
    VMDB_ROW("vmConfig/file", STR, VMDB_INH, NULL),
    VMDB_ROW("vmPolicy", NODE, VMDB_INH, NULL),
    VMDB_ROW("vmPolicy/file", STR, VMDB_INH, NULL),
    VMDB_ROW("vmPolicy/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("vmPolicy/val/", VMDB_INH, &vmdbSchemaVMPolicyTable),
    VMDB_ROW("appPolicy", NODE, VMDB_INH, NULL),
    VMDB_ROW("appPolicy/file", STR, VMDB_INH, NULL),
    VMDB_ROW("appPolicy/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("appPolicy/val/", VMDB_INH, &vmdbSchemaAppPolicyTable),
    VMDB_ROW("appPrefs", NODE, VMDB_INH, NULL),
    VMDB_ROW("appPrefs/file", STR, VMDB_INH, NULL),
    VMDB_ROW("appPrefs/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("appPrefs/val/", VMDB_INH, &vmdbSchemaPrefsTable),
};

// The hot-fix list as it stands at the host. "host" is a reference into "/host2/#", an absolute
// path that does not move with the place of inclusion. Inside "hotfixState" the value comes before
// the request queue. "hotfixPath", "present" and "status" lie beside that state and not in its
// value, so a request against the value does not carry them. "present" starts at 0, so an element
// whose row was never set does not count as present.
const VmdbSchemaRow hotfixRows[] = {
    VMDB_ROW("hotfix", NODE, VMDB_INH, NULL),
    VMDB_ROW("hotfix/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_XREF("hotfix/#/host", VMDB_INH, "/host2/#"),
    VMDB_ROW("hotfix/#/hotfixPath", STR, VMDB_INH, NULL),
    VMDB_ROW("hotfix/#/hotfixState", NODE, VMDB_INH, NULL),
    VMDB_ROW("hotfix/#/hotfixState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("hotfix/#/hotfixState/val/", VMDB_INH, &vmdbSchemaHotfixValTable),
    VMDB_ROW_INCLUDE("hotfix/#/hotfixState/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW("hotfix/#/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW_ENUM("hotfix/#/status", VMDB_INH, "unknown", kHotfixStatusWords),
};

} // namespace

// Included at "app/policyState/val/" of a project and at "appPolicy/val/" of a hot-fix, so a new
// row shows up in both. Making a row secret, or no longer secret, likewise applies to both, along
// with the copies made through request queues.
const VmdbSchemaTable vmdbSchemaAppPolicyTable = VMDB_SCHEMA_TABLE(appPolicyRows, VMDB_INH);
// The rows refer to this table by address before the definition is reached. This works because the
// header has declared it, and an address is a constant that needs no initialization order between
// tables.
const VmdbSchemaTable vmdbSchemaZoneDescriptionTable = VMDB_SCHEMA_TABLE(zoneDescriptionRows,
                                                                         VMDB_INH);
// Used twice by the application policy, for "host/default/" and for every "host/zone/#/". In the
// second place it follows the zone's own "present", "key" and "descriptionName" rows, so these
// names must not be used here. Each switch starts at 0: a zone without settings blocks and
// restricts nothing.
const VmdbSchemaTable vmdbSchemaZoneNetRulesTable = VMDB_SCHEMA_TABLE(zoneNetRulesRows, VMDB_INH);
// A zone has 4 nodes of its own, the last being "quarantine", under which the quarantine table
// adds its 77. The host's zones are built differently: they take the network rules in place of a
// quarantine block.
const VmdbSchemaTable vmdbSchemaGuestZoneTable = VMDB_SCHEMA_TABLE(guestZoneRows, VMDB_INH);
// Its two include sites give for example "quarantine/needsDeploy" and
// "guest/zone/#/quarantine/needsDeploy", which are independent settings with the same default.
const VmdbSchemaTable vmdbSchemaQuarantineTable = VMDB_SCHEMA_TABLE(quarantineRows, VMDB_INH);
// Stands in three places: for each managed VM, for a project's default VM and in a hot-fix. The
// "cache" switch of the default VM is declared by the project's rows and not here, since the other
// two places do not have it.
const VmdbSchemaTable vmdbSchemaVMPolicyTable = VMDB_SCHEMA_TABLE(vmPolicyRows, VMDB_INH);
// Serves both as the record of a managed VM at "mvm/#/" and as the input of the addMVM command,
// where the include row passes 7. A field added to the record can therefore also be given when a
// VM is added. "cfgPath" and "present" are part of it, while "dirName" exists only in the command.
const VmdbSchemaTable vmdbSchemaProjMVMTable = VMDB_SCHEMA_TABLE(projMVMRows, VMDB_INH);
// The value part of a project. Four inner states, for the application policy, the preferences, the
// default VM policy and the host settings, each declare "val" and fill it before their request
// queue. Managed VMs bring a fifth kind through their own table. The inner queues are complete by
// the time the project's rows include the outer one.
const VmdbSchemaTable vmdbSchemaProjValTable = VMDB_SCHEMA_TABLE(projValRows, VMDB_INH);
// The largest tree here. Includes nest seven deep: project value, managed VM, VM policy, guest
// zone, quarantine, string source, ldap source. Its deepest paths run from
// "proj/#/projState/val/mvm/#/policyState/val/guest/zone/#/" down to
// "quarantine/descriptor/custom/script/ldap/password". A VM policy occurs three times, for managed
// VMs, the default VM and addMVM, and the application policy adds one more source, so a single new
// ldap row makes at least 3 * 30 + 1 = 91 nodes.
const VmdbSchemaTable vmdbSchemaProjTable = VMDB_SCHEMA_TABLE(projRows, VMDB_INH);
// A package record, at "pkg/#/" of the project value. Its "app" is a bare number, whereas "app" in
// the project value also has children. Its "mvm/#" keeps only a "cfgPath" and not the full record
// of a managed VM, so a change to that record does not reach packages.
const VmdbSchemaTable vmdbSchemaProjPkgTable = VMDB_SCHEMA_TABLE(projPkgRows, VMDB_INH);
// The including rows declare "projPath" just ahead of this table, inside the same "val". It is not
// part of the table, so metadata declared on its own lacks that node.
const VmdbSchemaTable vmdbSchemaHotfixMetaDataTable = VMDB_SCHEMA_TABLE(hotfixMetaDataRows,
                                                                        VMDB_INH);
// Bundles up to five parts, each with a "file" row. Four of them also have a "val"; the policies
// and the preferences reuse the tables that a project uses, which keeps a hot-fix and its project
// in the same shape.
const VmdbSchemaTable vmdbSchemaHotfixValTable = VMDB_SCHEMA_TABLE(hotfixValRows, VMDB_INH);
// Reaches a VM policy through two includes: "hotfix/#/hotfixState/val/" plus "vmPolicy/val/" plus
// "config/editor/explicit/value", for instance. Only one request queue is added at this level, for
// the whole hot-fix value; the parts have no states of their own.
const VmdbSchemaTable vmdbSchemaHotfixTable = VMDB_SCHEMA_TABLE(hotfixRows, VMDB_INH);

// ---- The builders

void VmdbSchema_DeclProj(VmdbDeclCtx *ctx) {
  // The rows start with "proj" themselves, so the context must stand at the parent and not inside
  // "proj/".
  VmdbSchema_RunTable(ctx, &vmdbSchemaProjTable);
}

// Expects to be inside a value node that already exists. The project's own request queue is not
// part of this table; a caller that needs one has to declare it afterwards, once the value is
// complete.
void VmdbSchema_DeclProjVal(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaProjValTable);
}

// Declares the fields of one record at the current path, without the "mvm/#" element around them.
// The policy state and its request queue do come along.
void VmdbSchema_DeclProjMVM(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaProjMVMTable);
}

// Fills an existing value node; neither "policyState" nor its queue is declared. The zone
// descriptions and network rules are pulled in by include rows, so their builders need not be
// called as well.
void VmdbSchema_DeclAppPolicy(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaAppPolicyTable);
}

// For a single element: the caller supplies "zoneDescription/#".
void VmdbSchema_DeclZoneDescription(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaZoneDescriptionTable);
}

// Adds bare rule names such as "blockIPv4" at the current path, so the caller has to provide the
// node that groups them.
void VmdbSchema_DeclZoneNetRules(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaZoneNetRulesTable);
}

// Covers one zone with its quarantine block. Calling the quarantine builder for the same zone
// would declare those nodes a second time.
void VmdbSchema_DeclGuestZone(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaGuestZoneTable);
}

// The caller declares the "quarantine" node; the rows start directly with its children.
void VmdbSchema_DeclQuarantine(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaQuarantineTable);
}

// Declares the policy without the "cache" switch that the default VM's policy has beside it. A
// caller that wants the same tree as "defaultMVM/policyState/val" must add that row itself.
void VmdbSchema_DeclVMPolicy(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaVMPolicyTable);
}

// The caller declares the ONEOF node first and enters it. Run anywhere else, the four sources
// would become ordinary children with no choice among them.
void VmdbSchema_DeclIntSource(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaIntSourceTable);
}

// Needs the same enclosing ONEOF as the integer variant. Keep in mind that its explicit value
// starts at 1.
void VmdbSchema_DeclBoolSource(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaBoolSourceTable);
}

// Can share its ONEOF with other alternatives, as the hot-fix submission does, provided their
// names differ from "explicit", "script", "http" and "ldap".
void VmdbSchema_DeclStrSource(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaStrSourceTable);
}

// One record only, with the "pkg/#" element left to the caller.
void VmdbSchema_DeclProjPkg(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaProjPkgTable);
}

// Like the project builder, it starts from the parent level, since its rows open with "hotfix".
void VmdbSchema_DeclHotfix(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaHotfixTable);
}

// Fills "hotfixState/val"; the state node and its request queue are the caller's part.
void VmdbSchema_DeclHotfixVal(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaHotfixValTable);
}

// Leaves out "projPath", which the hot-fix value declares itself beside this table.
void VmdbSchema_DeclHotfixMetaData(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaHotfixMetaDataTable);
}
