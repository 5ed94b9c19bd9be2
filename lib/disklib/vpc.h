// Virtual PC images: the probes the descriptor layer asks and the "vpcSparse" and
// "vpcFlat" back ends. The image formats arrive with their own module; until then
// the probes answer "not this kind" and the back ends refuse to open.
#pragma once

#include "lib/aiomgr/aiomgr.h"
#include "lib/misc/basicTypes.h"

Bool VpcSparse_IsVpcSparse(AIOMgrHandle *aio);
Bool VpcFlat_IsVpcFlat(AIOMgrHandle *aio);
