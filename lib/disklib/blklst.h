// Block-list disk names ("blklst://...@...") and statuses. The block-list extent
// back end ("blklst") does not open disks on this host yet: its open answers
// NOTSUPPORTED.
#pragma once

#include "lib/misc/basicTypes.h"

Bool BlklstExtent_IsBlklstName(const char *name);
const char *Blklst_ErrorText(uint32 status);

struct ExtentOps;
extern const ExtentOps blklstExtentOps;
