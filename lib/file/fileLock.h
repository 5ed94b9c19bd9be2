// Lock files: any number of readers or one writer per file, shared between the
// processes of one host and between hosts on a network file system. The locks
// live in small files beside the locked file P:
//   P".MULTILOCK"  short-lived mutex around every change of the other two,
//   P".WRITELOCK"  the writer's line,
//   P".READLOCK"   one line per reader, replaced as a whole by rename.
// A line is "%10d\n" (process id) on local file systems and "%10d %s\n" (process
// id, host name) on remote ones. Locks of processes that died are removed by the
// next process that meets them. Callers serialise their own calls on one file.
#pragma once

#include "lib/misc/basicTypes.h"

// 1 locked; 0 held by others; -1 error. A read lock on a location this process
// cannot write succeeds without any lock file.
int FileLock_Lock(const char *path, Bool readOnly);
// 1 unlocked; 0 failed (not held by this process, or the lock files could not be
// changed); -1 when the full path cannot be resolved.
int FileLock_Unlock(const char *path, Bool readOnly);

// Removes the left-overs of redo files whose writer died: for every entry of dir
// named <base>".TMPREDO_"<six characters>".WRITELOCK" whose lock belongs to this
// host and whose process is gone, deletes <base>".TMPREDO_"<six characters> and
// then the lock file. Returns the number of redo files removed.
int FileLock_RemoveStaleRedoFiles(const char *dir);
