#include "lib/base/sub/bits.h"
