#include "lib/side/side.h"
