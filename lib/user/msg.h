// Messages for the user. Libraries describe what happened in message literals,
// "@&!*@*@(" id ")" default text, collect them on a pending list (Msg_Append) and
// the caller that gives up shows them all at once (Msg_Post). Texts are looked up
// in the catalogue of the current locale, else the default English text is used;
// catalogue files are read by lib/msgCatalog, which hands them over here.
#pragma once

#include <cstdarg>

#include "lib/misc/basicTypes.h"

#define MSG_MAGIC "@&!*@*@"
#define MSG_MAGIC_LEN 7
#define MSG_MAX_ID 128

typedef enum MsgSeverity {
  MSG_INFO = 0,
  MSG_INFO_TIMEOUT = 1,
  MSG_WARNING = 2,
  MSG_ERROR = 3,
  MSG_CONFIG_EDITOR = 4,
  MSG_WEB_LINK_HOME_PAGE = 8,
} MsgSeverity;

typedef enum MsgHintType {
  MSG_HINT_OK = 0,
  MSG_HINT_OKCANCEL = 1,
} MsgHintType;

typedef enum MsgHintResult {
  MSG_HINT_RESULT_OK = 0,
  MSG_HINT_RESULT_CANCEL = 1,
  MSG_HINT_RESULT_NONE = 2, // the hint was not shown
} MsgHintResult;

// The eleven slots through which a program shows messages, in table order.
struct MsgCallbacks {
  void (*post)(MsgSeverity severity, const char *text, const char *msgId);
  char *(*chooseFile)(const char *title, const char *suggestion);
  int (*question)(int defaultAnswer, const char *const *buttons, const char *text,
                  const char *msgId);
  int (*progress)(const char *text, int percent, Bool cancellable);
  int (*hint)(const char *text, int hintType, Bool *showAgain);
  void (*postList)(MsgSeverity severity, const char *text, const char *msgId);
  int (*questionList)(int defaultAnswer, const char *const *buttons, const char *text,
                      const char *msgId);
  int (*hintList)(const char *text, int hintType, Bool *showAgain);
  void *(*progressStart)(const char *text);
  void (*progressUpdate)(void *handle, int percent);
  void (*progressEnd)(void *handle);
};

void Msg_SetCallbacks(const MsgCallbacks *callbacks);

void Msg_Append(const char *fmt, ...) PRINTF_DECL(1, 2);
void Msg_Post(MsgSeverity severity, const char *fmt, ...) PRINTF_DECL(2, 3);
void Msg_PostList(MsgSeverity severity, const char *fmt, ...) PRINTF_DECL(2, 3);

// buttons: NULL-terminated array of literals; returns the chosen index.
int Msg_Question(const char *const *buttons, int defaultAnswer, const char *fmt, ...)
    PRINTF_DECL(3, 4);
int Msg_QuestionList(const char *const *buttons, int defaultAnswer, const char *fmt, ...)
    PRINTF_DECL(3, 4);

int Msg_Hint(Bool defaultShow, int hintType, const char *fmt, ...) PRINTF_DECL(3, 4);
int Msg_HintList(Bool defaultShow, int hintType, const char *fmt, ...) PRINTF_DECL(3, 4);

// fmt may be NULL (no text).
int Msg_Progress(int percent, Bool cancellable, const char *fmt, ...) PRINTF_DECL(3, 4);
int Msg_ProgressScaled(int percent, int done, int total, Bool cancellable);
void *Msg_ProgressStart(const char *fmt, ...) PRINTF_DECL(1, 2);
void Msg_ProgressUpdate(void *handle, int percent);
void Msg_ProgressEnd(void *handle);

char *Msg_AskFileName(const char *title, const char *suggestion);

const char *Msg_GetMessages(void);
Bool Msg_Present(void);
void Msg_Reset(Bool log);
// The module keeps the returned text until the next call; the caller does not free it.
const char *Msg_GetMessagesAndReset(void);

// New strings, which the caller frees. A string whose id is malformed or 128
// characters or longer is taken as plain text (and logged), never fatal.
char *Msg_Format(const char *fmt, ...) PRINTF_DECL(1, 2);
char *Msg_VFormat(const char *fmt, va_list args) PRINTF_DECL(1, 0);
char *Msg_GetString(const char *literal);
char *Msg_StripMsgId(const char *s);
char *Msg_GetPlainString(const char *literal);
char *Msg_FormatFloat(double value, unsigned int decimals);

// A loaded catalogue: lookup answers the text of an id, or NULL when the
// catalogue has none; free releases the data when the catalogue is replaced.
struct MsgCatalog {
  void *data;
  const char *(*lookup)(void *data, const char *id);
  void (*free)(void *data);
};
// Makes catalog (copied; NULL or no data: none) the one texts are looked up in,
// for locale (copied; may be NULL), and frees the previous one.
void Msg_SetCatalog(const MsgCatalog *catalog, const char *locale);
// The current catalogue (its data NULL when there is none).
MsgCatalog Msg_GetCatalog(void);
const char *Msg_GetLocale(void);

void Msg_SetInteractive(Bool interactive);
