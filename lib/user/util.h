// Path and process utilities: "~" and "$VAR" expansion, canonical paths, user
// names and homes, checksums, a reporting throttle, backtraces for the log,
// process names and thread ids. Those that need the file layer (derived file
// names, checked directories, the private temporary directory and temporary
// files) are in lib/file/pathUtil.h. Strings handed back are the caller's to
// free.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

#include "lib/misc/basicTypes.h"

// Paths and names.
// New string with a leading "~" or "~user" and every "$NAME" expanded, or NULL.
char *Util_ExpandString(const char *str);
char *Util_GetCanonicalPath(const char *path);
Bool Util_IsAbsolutePath(const char *path);
char *UtilGetUserName(uid_t uid);
// For an empty (or NULL) name the HOME variable, else the user's home directory.
char *UtilGetHomeDirectory(const char *name);
Bool System_GetProcessName(pid_t pid, char *buf, size_t size);
// "/proc/self/exe" opened read-only, or -1.
int Util_OpenSelfExecutable(void);

// Numbers and data.
Bool Util_Throttle(uint32 count);
uint32 Util_Checksum(const void *buf, size_t len);
uint32 Util_ChecksumIov(const struct iovec *iov, int count);
uint32 Util_Crc32(const void *buf, int64 len);
uint32 Util_GetPrime(uint32 n);
// The strings, each ended by a NUL, as one text in which NUL and "#" are written
// "#00" and "#23"; Util_SeparateStrings gives back a new array of new strings.
char *Util_CombineStrings(char **sources, int count);
char **Util_SeparateStrings(const char *source, int *count);
Bool Util_FormatHexBytes(char *buf, size_t size, const void *bytes, size_t count);
void Util_CopyKeepingTail(char *dst, const char *src, size_t size);

// Processes and threads.
pid_t Util_GetThreadId(void);
Bool Util_IsSuperUser(void);

// Output function of Util_BacktraceWithFunc: printf-style.
typedef void (*Util_OutputFunc)(void *data, const char *fmt, ...);
// Writes a backtrace of the calling thread to the log; 0 or -1 for no bug number.
void Util_Backtrace(int bugNr);
void Util_BacktraceWithFunc(int bugNr, Util_OutputFunc out, void *data);
// Walks the saved frame pointers from frame (no heading line).
void Util_BacktraceFromFrame(const uintptr_t *frame);
