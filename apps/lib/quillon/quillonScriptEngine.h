// The script engine of the command-line tool: runs one command given as the
// tool's arguments, or the lines of a script, one command per line. Each
// command is looked up in a fixed table, its VM or team is opened when it
// needs one, and its operation reports to an inner job; the engine moves on
// from that job's completion, on the poll loop. The first failure ends the
// run. The outcome is one result on the caller's job: 63000 the error, 63003
// the failing line and 63002 a message when there is one, 63004 = 0, and the
// lists 63034 (running VMs), 63035 (snapshot names) and 60031 (upgrade
// results); then the caller's job is counted done, exactly once.
//
// Built into the tool only. The library must be started standalone.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// Echo flags.
enum {
  QUILLON_SCRIPT_ECHO = 0x1,
  QUILLON_SCRIPT_ECHO_TOKENS = 0x2, // each token followed by a blank
};

// Result properties of the caller's job.
enum {
  QUILLON_PROP_JOB_SCRIPT_LINE = 63003,
  QUILLON_PROP_JOB_SCRIPT_CODE = 63004,
  QUILLON_PROP_JOB_RUNNING_VMS = 63034,
  QUILLON_PROP_JOB_SNAPSHOT_NAMES = 63035,
  QUILLON_PROP_VM_UPGRADE_MESSAGE = 60031,
};

// argv[1] onwards are the tokens of one command; argv[0] is the program path.
// The variables (count, names, values) are copied.
void QuillonScriptEngine_RunArgs(int argc, char **argv, uint32 echoFlags, int32 varCount,
                                 char **names, char **values, QuillonHandle job);
// Runs the code of a script object (51002); a Language (51000) other than
// "kandor" (any case) fails with 15000.
void QuillonScriptEngine_RunScript(QuillonHandle script, uint32 echoFlags, const char *programPath,
                                   int32 varCount, char **names, char **values, QuillonHandle job);
