// The job type's operation slots (its result properties and its destroy), for
// the type registry.
#pragma once

#include "apps/lib/quillon/quillonHandleInt.h"

QuillonHandleOps QuillonJobInt_TypeOps(void);
