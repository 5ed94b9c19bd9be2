#include "lib/mid/mid.h"
