// The VMDB log: a trace file for the database and its connections, opened on
// first use as "vmdb-<thread id>.log" in the process's private temporary
// directory (never under a predictable name in a shared directory). When it
// cannot be opened, the text goes to standard error from then on. Every call
// writes and flushes; calls from several threads do not interleave.
#pragma once

#include "lib/misc/basicTypes.h"

void VmdbLogOpen(const char *fmt, ...) PRINTF_DECL(1, 2);
// A connection trace line: ">" for what was sent, "<" for what was received.
void VmdbLogCnx(Bool sent, const char *text, const char *cnxPath);
// The log file's path (the caller frees it), or NULL when the log is standard
// error or not opened yet.
char *VmdbLog_GetPath(void);
