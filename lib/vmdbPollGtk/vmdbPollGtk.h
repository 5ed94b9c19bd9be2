// The VMDB poll object on the GTK main loop: descriptor callbacks become GTK
// input sources, so that pipe traffic, connection events and watch callbacks
// all run on the GTK main thread. There is one such object per process.
#pragma once

#include "lib/vmdb/vmdbPoll.h"

// The process's GTK poll object, set to one reference and no registrations;
// called once at start-up, before anything registers. It is static: releasing
// the last reference frees nothing. Timers are not offered (those slots are
// empty). All its operations run on the GTK main thread.
VmdbPoll *VmdbPoll_AllocOnGtk(void);
