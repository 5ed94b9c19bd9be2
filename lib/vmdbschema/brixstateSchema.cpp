// The host's virtual network state as tables: "brixState" with its supported
// flag, its value (the virtual networks with their services, the network
// interfaces, each with a connection state of its own) and its request queue.
// No builder here sets a word of its own; the request queues set theirs one
// level below their callers.
#include "lib/vmdbschema/brixstateSchema.h"

namespace {

// Word lists end at NULL. A row names its default as text and not as an index, so words can be
// reordered freely, but renaming "order" here means changing the "DNSPolicy" row too.
const char *const kDnsPolicyWords[] = {"order", "rotate", "burst", NULL};
const char *const kPortTypeWords[] = {"tcp", "udp", NULL};
// Shared by the dhcp, nat and userif controls, so a word added here is accepted for all three.
// Their default, "none", asks for nothing.
const char *const kServiceWords[] = {"none", "start", "stop", "restart", NULL};
const char *const kNicTypeWords[] = {"physical", "virtual", NULL};
const char *const kConnectWords[] = {"disconnected", "connected", NULL};

// Paths are relative to the including row's prefix: "brix/#/nat/configPort" becomes
// "brixState/val/brix/#/nat/configPort" in the net state table. Every parent stands before its
// children, as with "nat", "nat/portForward" and "nat/portForward/#", and a new row should keep to
// that. An element's "vnet" defaults to -1 while "defaultVNet" defaults to 0, so an element whose
// number was never set does not read as network 0.
const VmdbSchemaRow brixNetsRows[] = {
    VMDB_ROW("brix", NODE, VMDB_INH, NULL),
    VMDB_ROW("brix/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("brix/#/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("brix/#/vnet", INT, VMDB_INH, "-1"),
    VMDB_ROW("brix/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/ipSubnetAddress", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/ipSubnetMask", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/bridged", BOOL, VMDB_INH, "0"),
    VMDB_ROW("brix/#/adapter", NODE, VMDB_INH, NULL),
    VMDB_ROW("brix/#/adapter/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("brix/#/adapter/ipAddress", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat", NODE, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("brix/#/nat/ipGatewayAddress", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/configPort", INT, VMDB_INH, "0"),
    VMDB_ROW("brix/#/nat/activeFTP", BOOL, VMDB_INH, "1"),
    VMDB_ROW("brix/#/nat/allowAnyOUI", BOOL, VMDB_INH, "0"),
    VMDB_ROW("brix/#/nat/UDPTimeOut", INT, VMDB_INH, "30"),
    VMDB_ROW_ENUM("brix/#/nat/DNSPolicy", VMDB_INH, "order", kDnsPolicyWords),
    VMDB_ROW("brix/#/nat/DNSTimeout", INT, VMDB_INH, "2"),
    VMDB_ROW("brix/#/nat/DNSRetries", INT, VMDB_INH, "3"),
    VMDB_ROW("brix/#/nat/DNSAutodetect", BOOL, VMDB_INH, "1"),
    VMDB_ROW("brix/#/nat/NBNSTimeout", INT, VMDB_INH, "2"),
    VMDB_ROW("brix/#/nat/NBNSRetries", INT, VMDB_INH, "3"),
    VMDB_ROW("brix/#/nat/NBDSTimeout", INT, VMDB_INH, "3"),
    VMDB_ROW("brix/#/nat/portForward", NODE, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/portForward/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/portForward/#/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW_ENUM("brix/#/nat/portForward/#/type", VMDB_INH, "tcp", kPortTypeWords),
    VMDB_ROW("brix/#/nat/portForward/#/description", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/portForward/#/hostPort", INT, VMDB_INH, "0"),
    VMDB_ROW("brix/#/nat/portForward/#/guestPort", INT, VMDB_INH, "0"),
    VMDB_ROW("brix/#/nat/portForward/#/ipAddress", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/dnsNameServer", NODE, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/dnsNameServer/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/dnsNameServer/#/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("brix/#/nat/dnsNameServer/#/description", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/dnsNameServer/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/nat/dnsNameServer/#/ipAddress", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/dhcp", NODE, VMDB_INH, NULL),
    VMDB_ROW("brix/#/dhcp/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("brix/#/dhcp/leaseBeginIP", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/dhcp/leaseEndIP", STR, VMDB_INH, NULL),
    VMDB_ROW("brix/#/dhcp/unlimitedLease", BOOL, VMDB_INH, "1"),
    VMDB_ROW("brix/#/dhcp/defaultLeaseDuration", INT, VMDB_INH, "1800"),
    VMDB_ROW("brix/#/dhcp/maxLeaseDuration", INT, VMDB_INH, "7200"),
    VMDB_ROW("defaultVNet", INT, VMDB_INH, "0"),
    VMDB_ROW("services", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("services/dhcp", VMDB_INH, "none", kServiceWords),
    VMDB_ROW_ENUM("services/nat", VMDB_INH, "none", kServiceWords),
    VMDB_ROW_ENUM("services/userif", VMDB_INH, "none", kServiceWords),
};

// Each interface carries a small state of its own: "connectState/val" comes first and the request
// queue is included after it, the same order the whole network state follows. Only the connection
// can be asked for through this inner queue; "vnet", "type" and the other nodes lie outside it and
// belong to the value of the outer state. "id" and "vnet" start at -1, which tells an unset number
// from 0.
const VmdbSchemaRow brixNicsRows[] = {
    VMDB_ROW("nic", NODE, VMDB_INH, NULL),
    VMDB_ROW("nic/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("nic/#/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("nic/#/id", INT, VMDB_INH, "-1"),
    VMDB_ROW("nic/#/name", STR, VMDB_INH, NULL),
    VMDB_ROW("nic/#/printName", STR, VMDB_INH, NULL),
    VMDB_ROW("nic/#/vnet", INT, VMDB_INH, "-1"),
    VMDB_ROW("nic/#/macAddress", STR, VMDB_INH, NULL),
    VMDB_ROW_ENUM("nic/#/type", VMDB_INH, "physical", kNicTypeWords),
    VMDB_ROW("nic/#/active", BOOL, VMDB_INH, "0"),
    VMDB_ROW("nic/#/connectState", NODE, VMDB_INH, NULL),
    VMDB_ROW_ENUM("nic/#/connectState/val", VMDB_INH, "disconnected", kConnectWords),
    VMDB_ROW_INCLUDE("nic/#/connectState/", VMDB_INH, &vmdbSchemaReqQueueTable),
};

} // namespace

// The tables stand outside the unnamed namespace because the header declares them extern; without
// that declaration a const object at namespace scope would be local to this file. The row arrays
// stay private, so other code reaches them only through a table.
const VmdbSchemaTable vmdbSchemaBrixNetsTable = VMDB_SCHEMA_TABLE(brixNetsRows, VMDB_INH);
const VmdbSchemaTable vmdbSchemaBrixNicsTable = VMDB_SCHEMA_TABLE(brixNicsRows, VMDB_INH);

namespace {

// The value is complete before the request queue copies it.
const VmdbSchemaRow netStateRows[] = {
    VMDB_ROW("brixState", NODE, VMDB_INH, NULL),
    VMDB_ROW("brixState/supported", BOOL, VMDB_INH, "0"),
    VMDB_ROW("brixState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("brixState/val/", VMDB_INH, &vmdbSchemaBrixNetsTable),
    VMDB_ROW_INCLUDE("brixState/val/", VMDB_INH, &vmdbSchemaBrixNicsTable),
    VMDB_ROW_INCLUDE("brixState/", VMDB_INH, &vmdbSchemaReqQueueTable),
};

} // namespace

// Defined after the two tables it includes. Both share the prefix "brixState/val/", which works
// because their top names, "brix", "defaultVNet" and "services" against "nic", do not overlap; a
// new top-level row in either must keep them distinct.
const VmdbSchemaTable vmdbSchemaNetStateTable = VMDB_SCHEMA_TABLE(netStateRows, VMDB_INH);

// The context must stand at the host entry, since the rows bring "brixState" themselves.
void VmdbSchema_DeclNetState(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaNetStateTable);
}

// Runs the same table that the net state includes, so a changed row takes effect on both ways in.
// The caller must already be inside "val/", as no row here declares "brixState" or "val".
void VmdbSchema_DeclBrixNets(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaBrixNetsTable);
}

// Like the networks builder, it expects the enclosing value node to exist. The per-interface
// request queues come with the table, so a caller adds none for them.
void VmdbSchema_DeclBrixNics(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaBrixNicsTable);
}
