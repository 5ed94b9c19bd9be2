// Warnings, the log file and the library body of the panic entry.
// Log and Warning format into 4,096 bytes (longer text is cut); each piece of a
// message reaches the file with one write, so threads do not interleave inside it.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "lib/misc/basicTypes.h"

// Product identity, fixed when the program is built.
#define PRODUCT_TITLE "Qorvex Tarnwell"

void Warning(const char *fmt, ...) PRINTF_DECL(1, 2);
void Warning_SetLogOnly(Bool logOnly);
Bool Warning_IsLogOnly(void);

void Log(const char *fmt, ...) PRINTF_DECL(1, 2);
void Log_VWrite(const char *fmt, va_list args) PRINTF_DECL(1, 0);

struct IPCThread;

// What the log needs of the floors above it. A program sets them once at
// start-up (Log_SetHooks); a NULL hook keeps its default.
struct LogHooks {
  // The calling thread's name, for the line prefix and the panic message.
  // Default: no name.
  const char *(*threadName)(void);
  // A new string naming the process's private temporary folder, for log names
  // that need one. Default: none, so such a name cannot be made.
  char *(*safeTmpDir)(Bool useConf);
  // The IPC peer record of this process whose type mask holds the given bits.
  // Default: none (this process is no IPC peer).
  IPCThread *(*findIpcPeer)(uint32 typeBits);
};

// Copied; NULL restores every default.
void Log_SetHooks(const LogHooks *hooks);
// The threadName hook's answer, or NULL.
const char *Log_ThreadName(void);

// fileName, when given, is a heap string whose ownership passes to the log.
Bool Log_Init(char *fileName, const char *configKey, const char *prefix);
Bool Log_InitWithConfig(char *fileName, const char *configKey, const char *prefix,
                        const char *appName, const char *version);
Bool Log_InitEx(char *fileName, const char *configKey, const char *prefix, const char *appName,
                const char *version, Bool logging, Bool append, int keepOld,
                uint32 throttleThreshold, uint32 throttleRate, Bool rotate, uint64 maxFileSize);
void Log_Exit(void);
void Log_SetDirectory(const char *dir);
const char *Log_GetFileName(void);
void Log_DisableThrottling(void);
void Log_SetAlwaysKeep(Bool alwaysKeep);
Bool Log_RemoveFile(Bool force);

void Log_HexDump(const char *prefix, const void *data, size_t length);
void Log_Timing(VmTimeType *record, int count, const char *name);
void Log_Histogram(uint32 value, uint32 *buckets, int numBuckets, const char *name,
                   int *sampleCount, int limit);

// The body of a program's Panic entry: reports and ends the process.
NORETURN void Panic_Report(const char *fmt, va_list args) PRINTF_DECL(1, 0);
void Panic_SetPostMessage(Bool post);
void Panic_SetCoreFileName(const char *name);

NORETURN void Util_ExitProcess(int status);
