// Internals shared by the files of the message module and its tests.
#pragma once

#include <string>

#include "lib/misc/growBuf.h"
#include "lib/user/msg.h"

#define MSG_NUM_SEVERITIES 9
// Longest part of an outside string quoted in a log line.
#define MSG_LOG_QUOTE 160

struct MsgState {
  MsgCallbacks callbacks;
  GrowBuf localized; // pending messages as the user sees them, one NUL-terminated text
  GrowBuf english;   // the same as "[id] text" for the log
  char *locale;
  MsgCatalog catalog; // data NULL: no catalogue
  Bool nonInteractive;
  char *severityNames[MSG_NUM_SEVERITIES]; // localized on the first post
  char *kept;                              // the text Msg_GetMessagesAndReset handed out
};

// The process's state: in its slot of the common state once there is one.
MsgState *MsgGetState(void);

// TRUE when a translation reads exactly the arguments of the default text, in
// the same order and of the same kinds (msgFormat.cpp).
Bool MsgFormatsAgree(const char *defaultText, const char *translation);

// The text to show for a literal (see msg.cpp); *idOut (may be NULL) gets its id.
const char *MsgLookup(MsgState *state, const char *literal, Bool english, std::string *idOut);
// New strings in the current code set.
char *MsgGetStringOf(MsgState *state, const char *literal);
char *MsgFormatLiteral(MsgState *state, const char *literal, ...) PRINTF_DECL(2, 3);
const char *MsgSeverityName(MsgState *state, MsgSeverity severity);

// The built-in callbacks that write to standard error and standard output and
// read standard input (the table every process starts with; msgConsole.cpp).
const MsgCallbacks *MsgConsoleCallbacks(void);
void MsgConsolePost(MsgSeverity severity, const char *text, const char *msgId);
char *MsgConsoleChooseFile(const char *title, const char *suggestion);
int MsgConsoleQuestion(int defaultAnswer, const char *const *buttons, const char *text,
                       const char *msgId);
int MsgConsoleProgress(const char *text, int percent, Bool cancellable);
int MsgConsoleHint(const char *text, int hintType, Bool *showAgain);
