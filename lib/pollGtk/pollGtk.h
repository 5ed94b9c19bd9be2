// The poll interface (lib/user/poll.h) on the GTK main loop: timers become GTK
// timeouts and descriptors GTK input sources, so every callback runs on the
// thread that runs the GTK main loop, between user-interface events. Classes are
// only stored and matched on removal. Poll_Loop is not available here: the GTK
// main loop runs instead.
#pragma once

#include "lib/user/poll.h"

// Creates the loop's state and installs it as the program's poll loop.
void Poll_InitGtk(void);
// Removes every registration.
void Poll_ExitGtk(void);
// Removes every registration, frees the state and uninstalls the loop.
void Poll_DestroyGtk(void);
