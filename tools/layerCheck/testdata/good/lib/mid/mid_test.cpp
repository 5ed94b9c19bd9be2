#include "lib/kit/kit.h"
