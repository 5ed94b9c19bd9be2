// The virtual network state of a host, "brixState" below its entry: the
// virtual networks with their subnets, adapters, NAT and DHCP services, the
// network interfaces, and the request queues through which changes are asked
// for. VmdbSchema_DeclNetState declares it at the host entry and calls the two
// others inside "brixState/val/". All three leave path, depth and the entry
// level's flag word as they found them.
#pragma once

#include "lib/vmdbschema/vmdbSchema.h"

void VmdbSchema_DeclNetState(VmdbDeclCtx *ctx);
// "brix/#", "defaultVNet" and the service controls, at the state's "val/".
void VmdbSchema_DeclBrixNets(VmdbDeclCtx *ctx);
// "nic/#" with its connection state and request queue, at the state's "val/".
void VmdbSchema_DeclBrixNics(VmdbDeclCtx *ctx);

extern const VmdbSchemaTable vmdbSchemaNetStateTable;
extern const VmdbSchemaTable vmdbSchemaBrixNetsTable;
extern const VmdbSchemaTable vmdbSchemaBrixNicsTable;
