// The script engine's state and command table, for its own files and tests.
// One engine per run; after its first steps, which run in the caller's
// thread, it runs only from its inner job's completion event and its timer,
// both on the poll loop with the poll mutex held.
#pragma once

#include <mutex>

#include "apps/lib/quillon/quillonScriptEngine.h"

#define QUILLON_SCRIPT_MAX_TOKENS 99
// The run's error when a script is written for another language.
#define QUILLON_SCRIPT_WRONG_LANGUAGE 15000
// Longest sleep: the delay in microseconds is a signed 32-bit number.
#define QUILLON_SCRIPT_MAX_SLEEP_SECONDS 2147
#define QUILLON_SCRIPT_TOOLS_WAIT_SECONDS 300

// Command states.
enum {
  QUILLON_SCRIPT_STATE_NEW = 0,
  QUILLON_SCRIPT_STATE_OPENING = 1,
  QUILLON_SCRIPT_STATE_WAITING_FOR_TOOLS = 2,
  QUILLON_SCRIPT_STATE_READY = 3,
  QUILLON_SCRIPT_STATE_STARTED = 4,
};

// Row flags.
enum {
  QUILLON_SCRIPT_HAS_TARGET = 0x1,    // token 2 names a VM or team, opened first
  QUILLON_SCRIPT_NEEDS_RUNNING = 0x2, // a VM target's process must answer
  QUILLON_SCRIPT_WAITS_FOR_TOOLS = 0x4,
};

struct QuillonScriptEngine;
typedef void (*QuillonScriptHandler)(QuillonScriptEngine *engine);

struct QuillonScriptCommand {
  const char *name;
  int32 minTokens; // the command word included
  QuillonScriptHandler handler;
  uint32 flags;
  uint32 openFlags;
};

struct QuillonScriptEngine {
  uint32 echoFlags;
  char *text; // owned; lines are cut in place
  char *textEnd;
  char *pos;
  char *lineEnd;
  char lineEndChar; // what stood at lineEnd before it was cut
  int32 lineNumber;
  Bool tokensOwned;
  int32 tokenCount;
  char *tokens[QUILLON_SCRIPT_MAX_TOKENS];
  Bool argumentMode;
  char *programPath;
  int32 state;
  QuillonScriptHandler handler;
  const QuillonScriptCommand *command;
  QuillonHandle target;
  int32 targetType;
  char *targetName;
  int32 varCount;
  char **varNames;
  char **varValues;
  char *message;
  QuillonHandle host;
  QuillonHandle innerJob;
  QuillonHandle callerJob;
  Bool done; // results posted
  // Lines read one after the other, not one inside the other: a script of
  // many commands that end at once must not deepen the stack.
  Bool readingLines;
  Bool nextLinePending;
  // Every entry (the first steps, the inner job's event, the timer) holds it.
  std::recursive_mutex mutex;
};

extern const QuillonScriptCommand quillonScriptCommandTable[];
extern const int32 quillonScriptCommandCount;

QuillonErrorCode QuillonScriptEngine_Create(QuillonHandle callerJob, uint32 echoFlags,
                                            const char *programPath, int32 varCount, char **names,
                                            char **values, QuillonScriptEngine **out);
void QuillonScriptEngine_Destroy(QuillonScriptEngine *engine);

// A new string: the text with each %NAME% replaced by its value (nothing for
// an unknown or empty name); null for null.
char *QuillonScriptEngine_ExpandVariables(QuillonScriptEngine *engine, const char *text);
// The variable's value (borrowed), or null; names compare without regard to case.
const char *QuillonScriptEngine_GetVariable(QuillonScriptEngine *engine, const char *name);
void QuillonScriptEngine_SetVariable(QuillonScriptEngine *engine, const char *name,
                                     const char *value);
// Splits the line (cut in place) into at most 99 tokens pointing into it.
int32 QuillonScriptEngine_SplitTokens(char *line, char **tokens);
// The text of a script: from pos, the next line's tokens (TRUE), or the end of
// the text (FALSE). Line ends and comments are counted into the line number.
Bool QuillonScriptEngine_ReadLine(QuillonScriptEngine *engine);
// Moves past the current line's end; FALSE at the end of the text.
Bool QuillonScriptEngine_SkipLineEnd(QuillonScriptEngine *engine);
// A sleep count in seconds: 0 .. 2147 in decimal, else -1.
int32 QuillonScriptEngine_ParseSeconds(const char *text);

const QuillonScriptCommand *QuillonScriptEngine_FindCommand(const char *name);
void QuillonScriptEngine_NextLine(QuillonScriptEngine *engine);
void QuillonScriptEngine_Lookup(QuillonScriptEngine *engine);
void QuillonScriptEngine_Step(QuillonScriptEngine *engine);
void QuillonScriptEngine_OpenTarget(QuillonScriptEngine *engine, const char *name);
QuillonErrorCode QuillonScriptEngine_GetTarget(QuillonScriptEngine *engine);
// Ends the command: the next line in a script, else the results.
void QuillonScriptEngine_Finish(QuillonScriptEngine *engine, QuillonErrorCode error);
// Finish with a message (printf-style), replacing an earlier one.
void QuillonScriptEngine_Fail(QuillonScriptEngine *engine, QuillonErrorCode error, const char *fmt,
                              ...) PRINTF_DECL(3, 4);
void QuillonScriptEngine_PostResults(QuillonScriptEngine *engine, QuillonErrorCode error);
void QuillonScriptEngine_Echo(QuillonScriptEngine *engine);
Bool QuillonScriptEngine_IsPoweredOn(QuillonScriptEngine *engine);
void QuillonScriptEngine_OnJobDone(QuillonHandle job, int32 kind, QuillonHandle extra,
                                   void *clientData);
// The expanded token (1-based; token 1 is the command word), a new string or
// null when absent.
char *QuillonScriptEngine_Token(QuillonScriptEngine *engine, int32 number);

// The handlers of the table.
void QuillonScriptEngine_RunCommand(QuillonScriptEngine *engine);
void QuillonScriptEngine_CmdStart(QuillonScriptEngine *engine);
void QuillonScriptEngine_CmdExists(QuillonScriptEngine *engine);
void QuillonScriptEngine_CmdUpgradeVM(QuillonScriptEngine *engine);
void QuillonScriptEngine_CmdList(QuillonScriptEngine *engine);
void QuillonScriptEngine_CmdDefault(QuillonScriptEngine *engine);
void QuillonScriptEngine_CmdSet(QuillonScriptEngine *engine);

// Snapshot commands (snapshot, listSnapshots, deleteSnapshot,
// revertToSnapshot), started on the inner job in state 3.
void QuillonScriptEngine_StartSnapshotCommand(QuillonScriptEngine *engine);

// Team power, started on the inner job.
enum {
  QUILLON_SCRIPT_TEAM_POWER_ON = 0,
  QUILLON_SCRIPT_TEAM_POWER_OFF = 1,
  QUILLON_SCRIPT_TEAM_RESET = 2,
  QUILLON_SCRIPT_TEAM_SUSPEND = 3,
};
void QuillonScriptEngine_StartTeamPower(QuillonScriptEngine *engine, int32 operation);
