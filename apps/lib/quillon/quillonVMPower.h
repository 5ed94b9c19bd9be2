// Power operations of VM handles: power on through host services' "powerOn"
// command (launch mode 0) or by starting the desktop program (mode 1), power
// off, reset and suspend as requests on the VM process's message channel, and
// the questions a running VM asks.
//
// Every operation reports through its job: one result {63001 = the VM handle,
// 63000 = the error}, with 63002 the text host services gave for a failed
// power-on. A power-on ends when the VM process answers; in mode 1 the
// library tries for the setting's seconds (30 by default), 3008 after that.
#pragma once

#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

// Power options.
enum {
  QUILLON_POWEROP_SOFT = 0x1,
  QUILLON_POWEROP_HARD = 0x2,
  QUILLON_POWEROP_TRY_SOFT = 0x4,      // soft when possible
  QUILLON_POWEROP_STATE_FROM_DB = 0x8, // the reply leaves the power state to the database
  QUILLON_POWEROP_BY_TOOL_SCRIPT = 0x10,
  QUILLON_POWEROP_BY_POWER_TYPE = 0x20,
  QUILLON_POWEROP_ALLOW_HEADLESS = 0x80,  // power on
  QUILLON_POWEROP_CONNECTED_ONLY = 0x100, // power on: succeed only when connected
};

// Launch modes of a power-on.
enum {
  QUILLON_LAUNCH_VMDB = 0,
  QUILLON_LAUNCH_UI = 1,
};

// How long a power-on in mode 1 tries to reach the VM process, in seconds.
#define QUILLON_VM_PREF_CONNECT_TIMEOUT "automation.vmConnectTimeout"
#define QUILLON_VM_CONNECT_TIMEOUT_DEFAULT 30

// 3 for an invalid handle, launch mode 3, mode 2 with an extra argument; 3005
// for a read-only VM; 3006 with option 0x100 and no connection; 3008 without a
// desktop program or connection; 1 when the program cannot be started; 4 when
// the command cannot be written.
void QuillonVM_PowerOn(QuillonHandle vm, uint32 options, const char *programPath, int32 launchMode,
                       const char *extra, QuillonHandle job);
// A VM that is not running completes at once with 0.
void QuillonVM_PowerOff(QuillonHandle vm, uint32 options, QuillonHandle job);
// 3006 when the VM is not powered on.
void QuillonVM_Reset(QuillonHandle vm, uint32 options, QuillonHandle job);
void QuillonVM_Suspend(QuillonHandle vm, uint32 options, QuillonHandle job);

// The desktop program beside the first of QORVEX_BINDIR, the program path,
// VMINSTALL ("qorvex" in that directory); a new string, or null.
char *QuillonVM_FindUIProgram(void);

// The questions not yet answered, one property list each (a reference each,
// *lists a new array) (64000 text, 64001 type, 64002 choice type, 64003
// default, 64004 prompt, 64005 answer, 64006 handled, 64007 question id,
// 64008 choices text, 64009 message id). lists may be null.
QuillonErrorCode QuillonVM_GetPendingQuestions(QuillonHandle vm, QuillonHandle **lists,
                                               int32 *count);
// 3 for an unknown handle or message id, 4004 when the question has an answer
// already, 4 for a database failure.
QuillonErrorCode QuillonVM_AnswerQuestion(QuillonHandle vm, const char *messageId, int32 choice);
