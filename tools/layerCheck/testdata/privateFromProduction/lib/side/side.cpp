#include "lib/base/baseInt.h"
