// The batch type's slots, for the type registry.
#pragma once

#include "apps/lib/quillon/quillonHandleInt.h"

QuillonHandleOps QuillonBatchInt_TypeOps(void);
