// The library's start and stop, and the process-wide helpers around them. A
// client starts the library once and stops it once; a second start shares the
// first (one more reference on the same Host handle, the first start's flags).
//
// Standalone (flags 0, the command-line tool): the library makes its own
// console poll loop, preferences, database with one context, host services,
// console interface and worker threads that turn the loop. Embedded (flag 1,
// the desktop program): the caller's poll object and loop; no process set-up,
// no console interface, no workers, and queued operations run at once in the
// calling thread. Flag 2: the caller runs host services on its database
// already. Flag 4: the preference state is allocated before the preferences
// load, and host services start reduced.
//
// Start and stop run on the client's main thread while no other call of the
// library runs.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

struct VmdbDb;
struct VmdbPoll;

// Quillon_InitEx with no poll object, no database and the default workers.
QuillonErrorCode Quillon_Init(uint32 flags, QuillonHandle *hostHandle);
// 3 without out; 2 when the disk library, the poll object or the workers fail;
// 4 when the database, its context, host services or the console interface
// fail; 1002 without a Host handle. A failed start undoes every step it took.
// db may be null (the library makes its own); embedded, poll is the caller's.
QuillonErrorCode Quillon_InitEx(uint32 flags, VmdbPoll *poll, VmdbDb *db, int32 workerCount,
                                QuillonHandle *hostHandle);
// Waits for every operation, then stops what the start started, in reverse
// order, and drops the Host handle; a handle other than the Host handle only
// waits. The handle is not used afterwards.
void Quillon_Exit(QuillonHandle hostHandle);

// Keeps a copy of the client's program path; nothing before the start or for
// null.
void Quillon_SetProgramPath(const char *path);
// The Host handle with one more reference; 0 when the library is not started.
QuillonHandle Quillon_GetHostHandle(void);

// An empty handle of a type clients make themselves: a job (8) or a property
// list (10); 1 for any other type, 3 without out.
QuillonErrorCode Quillon_CreateHandle(int32 type, QuillonHandle *out);

// In place: each "//" becomes "/" (left to right, so "///" becomes "//"), then
// one trailing "/" goes when at least two characters remain.
void Quillon_NormalizePath(char *path);
// A new absolute copy of path (joined to the working folder when relative),
// normalised as above.
char *Quillon_AbsolutePath(const char *path);

// Walks the tree below dir for VM configuration files (".rux", any case) on an
// operation of its own. family 0x5000 with mask 0 takes every such file unread;
// otherwise the file's "guestOS" must name family (0x5000: any) and, with a
// mask, a family whose feature bits share one with it. Each match is a result
// {no handle, 0, 63006 = path}; the walk's own result {no handle, its error}
// comes last and completes the job. Links to folders are not followed; a path
// longer than 512 bytes is skipped. reserved must be 0: 3 through the job.
void Quillon_FindVMFiles(QuillonHandle hostHandle, int32 reserved, const char *dir, uint32 family,
                         uint32 mask, QuillonHandle job);
