// Random bytes from the kernel, for keys, temporary names and UUIDs.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

Bool Random_Crypto(size_t size, void *buffer);
