// Running VMs: each VM process links an entry of the run directory, named after
// its configuration path, to a folder holding its automation socket. A VM is
// listed when that socket answers; it runs when the process behind it also
// sends its pid within a second. And starting other programs (the desktop
// program for a power-on), without touching the process's handling of SIGCHLD.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// The configuration paths of the VMs whose process answers, in directory
// order, numbered from 0; with a last index other than -1 only those numbered
// first to last. paths (may be null) receives new strings and must have room
// for them. 3 without count; a run directory that cannot be read lists nothing.
QuillonErrorCode Quillon_ListRunningVMs(QuillonHandle hostHandle, int32 first, int32 last,
                                        char **paths, int32 *count);
QuillonErrorCode Quillon_GetNumRunningVMs(QuillonHandle hostHandle, int32 *count);
// A connection to the VM's automation socket can be made (closed at once).
Bool QuillonVM_ProcessAnswers(const char *configPath);
// It can, and the process sends its pid within a second (closed at once).
Bool QuillonVM_IsRunning(const char *configPath);

// Starts path (no search of PATH) with argv (ending with null); with quiet its
// standard output and error go to "/dev/null". With wait, returns once it has
// ended; without, at once, and the program is left to no process of ours
// (started by a child that ends at once), so nothing needs to reap it. A
// program that cannot be executed ends with 127. FALSE when the fork fails.
Bool Quillon_SpawnProgram(const char *path, char *const *argv, Bool wait, Bool quiet);
