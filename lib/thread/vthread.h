// Thread ids and names.
#pragma once

#include "lib/misc/basicTypes.h"

// The name of the calling thread; the log puts it in front of its lines.
const char *VThread_CurrentName(void);
