// Reading and writing exactly n bytes, and waiting for a descriptor to become
// ready, within a time limit in milliseconds (a negative limit fails at once).
// All answer TRUE or FALSE.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"

Bool FdUtil_WaitReadable(int fd, int timeoutMs);
Bool FdUtil_WaitWritable(int fd, int timeoutMs);
// One deadline for the whole call; *bytesRead (required) tells how far it got.
Bool FdUtil_ReadAll(int fd, void *buf, size_t length, size_t *bytesRead, int timeoutMs);
// *bytesWritten may be NULL.
Bool FdUtil_WriteAll(int fd, const void *buf, size_t length, size_t *bytesWritten, int timeoutMs);
Bool FdUtil_SetNonBlocking(int fd);
