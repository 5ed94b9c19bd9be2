#include "lib/base/base.h"
