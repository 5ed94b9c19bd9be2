// kandor: runs one VM operation given on its command line, or the commands of
// a script file, through the automation library, and reports the outcome
// through its exit status (0 success, 255 failure, 1 usage) and a few printed
// lines.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// The version text of the usage: version, a blank and the build name.
#define KANDOR_VERSION_TEXT QORVEX_VERSION_TEXT " " QORVEX_BUILD_NAME

// The program: 0 on success, -1 on any failure.
int KandorMain(int argc, char **argv);
// The version line and the usage, then exit status 1.
NORETURN void KandorUsage(void);
// Opens the script (argument 2 with the word "script", else argument 1) and
// hands it to the engine: the error of opening it, 0 once it runs.
QuillonErrorCode KandorRunScriptFile(int argc, char **argv, Bool scriptWord, QuillonHandle host,
                                     QuillonHandle job);
// The variables of every argument that begins with "-d" or "-D" ("-dNAME=value",
// "-dNAME" for the empty value; a value in double quotes loses them). All 0
// and null without any; the arrays are the caller's (KandorFreeDefines).
void KandorCollectDefines(int argc, char **argv, int32 *count, char ***names, char ***values);
void KandorFreeDefines(int32 count, char **names, char **values);
// "label: count" and the strings of the job's list property, one a line.
void KandorPrintResults(QuillonHandle job, int32 id, const char *label);

// The hooks the libraries call (apps/kandor/stub.cpp), set first thing.
void Kandor_SetHooks(void);
