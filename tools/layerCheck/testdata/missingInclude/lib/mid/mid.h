#include "lib/base/gone.h"
