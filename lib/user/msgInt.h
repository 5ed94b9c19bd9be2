// Internals of the message catalogue that its tests need.
#pragma once

#include "lib/user/msg.h"

// The built-in callbacks that write to standard error and standard output and
// read standard input (the table every process starts with).
const MsgCallbacks *MsgConsoleCallbacks(void);
