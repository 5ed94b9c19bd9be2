// Messages for the user: the pending list, the catalogue of the current locale,
// automatic answers and the console callbacks every process starts with.
//
// What must stay true:
// - A catalogue text is only ever used in place of a default whose printf
//   conversions it repeats exactly; anything else falls back to the default, so
//   a catalogue file cannot change what a format reads from its arguments.
// - Message ids that reach us from outside (Msg_StripMsgId, Msg_GetString) may
//   be malformed or over-long: such a string is shown as plain text, never fatal.
// - The console callbacks read standard input only while interactive, and each
//   pass of their loops reads; at end of input they take the default answer
//   (the file chooser answers NULL).
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "lib/dict/dictionary.h"
#include "lib/misc/codeSet.h"
#include "lib/misc/growBuf.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "lib/user/commonState.h"
#include "lib/user/config.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/msgInt.h"
#include "lib/user/preference.h"

#define MSG_SEPARATOR "----------------------------------------\n"
#define MSG_MAX_BUTTONS 9
#define MSG_NUM_SEVERITIES 9
// Longest part of an outside string quoted in a log line.
#define MSG_LOG_QUOTE 160
// Widths and precisions above this are refused in catalogue texts.
#define MSG_MAX_FIELD 1024

struct MsgState {
  MsgCallbacks callbacks;
  GrowBuf localized; // pending messages as the user sees them, one NUL-terminated text
  GrowBuf english;   // the same as "[id] text" for the log
  char *locale;
  Dictionary *dict;
  Bool nonInteractive;
  char *severityNames[MSG_NUM_SEVERITIES]; // localized on the first post
  char *kept;                              // the text Msg_GetMessagesAndReset handed out
};

static void MsgConsolePost(MsgSeverity severity, const char *text, const char *msgId);
static char *MsgConsoleChooseFile(const char *title, const char *suggestion);
static int MsgConsoleQuestion(int defaultAnswer, const char *const *buttons, const char *text,
                              const char *msgId);
static int MsgConsoleProgress(const char *text, int percent, Bool cancellable);
static int MsgConsoleHint(const char *text, int hintType, Bool *showAgain);

#define MSG_CONSOLE_CALLBACKS                                                              \
  {                                                                                        \
    MsgConsolePost, MsgConsoleChooseFile, MsgConsoleQuestion, MsgConsoleProgress,          \
        MsgConsoleHint, MsgConsolePost, MsgConsoleQuestion, MsgConsoleHint, NULL, NULL, NULL \
  }

static const MsgCallbacks msgConsoleCallbacks = MSG_CONSOLE_CALLBACKS;

// The state used until the process has a CommonState (constant-initialised, so
// it is ready before any static constructor runs).
static MsgState msgDefaultState = {
    MSG_CONSOLE_CALLBACKS, {NULL, 0, 0}, {NULL, 0, 0}, NULL, NULL, FALSE, {}, NULL,
};

static const char *const msgSeverityLiterals[MSG_NUM_SEVERITIES] = {
    "@&!*@*@(msg.msg.info)Information",
    "@&!*@*@(msg.msg.info)Information",
    "@&!*@*@(msg.msg.warning)Warning",
    "@&!*@*@(msg.msg.error)Error",
    "@&!*@*@(msg.msg.configEditor)Configuration editor",
    NULL,
    NULL,
    NULL,
    "@&!*@*@(msg.msg.homePageInfo)Home page info",
};

const MsgCallbacks *MsgConsoleCallbacks(void) {
  return &msgConsoleCallbacks;
}

static MsgState *MsgGetState(void) {
  CommonState *common = CommonState_Get();
  if (common == NULL) {
    return &msgDefaultState;
  }
  MsgState *state = (MsgState *)common->slot[COMMONSTATE_MSG];
  if (state == NULL) {
    // The new state takes over everything gathered so far (callbacks, pending
    // messages, catalogue); the static default keeps only its settings.
    state = (MsgState *)Util_SafeCalloc(1, sizeof *state);
    *state = msgDefaultState;
    GrowBuf_Init(&msgDefaultState.localized);
    GrowBuf_Init(&msgDefaultState.english);
    msgDefaultState.locale = NULL;
    msgDefaultState.dict = NULL;
    memset(msgDefaultState.severityNames, 0, sizeof msgDefaultState.severityNames);
    msgDefaultState.kept = NULL;
    common->slot[COMMONSTATE_MSG] = state;
  }
  return state;
}

/*
 * Printf formats.
 */

static Bool MsgReadNumber(const char **p, int *value) {
  const char *q = *p;
  long n = 0;
  if (!isdigit((unsigned char)*q)) {
    return FALSE;
  }
  while (isdigit((unsigned char)*q)) {
    n = n * 10 + (*q - '0');
    if (n > MSG_MAX_FIELD) {
      return FALSE;
    }
    q++;
  }
  *p = q;
  *value = (int)n;
  return TRUE;
}

// One argument that a printf format reads: its position (1-based) and the kind
// of value read for it ("si" signed int, "uil" unsigned long, "s", "p", ...).
struct MsgFormatArg {
  int position;
  std::string kind;
  bool operator==(const MsgFormatArg &o) const {
    return position == o.position && kind == o.kind;
  }
};

// The arguments a printf format reads, in the order its conversions stand ("%%"
// and "%m" read none). FALSE for a format that is malformed, mixes numbered and
// unnumbered arguments, writes through %n or asks for a field wider than
// MSG_MAX_FIELD.
static Bool MsgParseFormat(const char *fmt, std::vector<MsgFormatArg> *args) {
  enum { UNKNOWN, SEQUENTIAL, NUMBERED } mode = UNKNOWN;
  int next = 0;
  args->clear();

  // An argument read at an explicit position (> 0) or at the next one.
  auto take = [&](int position, const char *kind) -> Bool {
    if (position > 0) {
      if (mode == SEQUENTIAL) {
        return FALSE;
      }
      mode = NUMBERED;
    } else {
      if (mode == NUMBERED) {
        return FALSE;
      }
      mode = SEQUENTIAL;
      position = ++next;
    }
    args->push_back(MsgFormatArg{position, kind});
    return TRUE;
  };
  // "n$" after a '%' or a '*'; 0 when absent, -1 when malformed.
  auto position = [](const char **p) -> int {
    const char *q = *p;
    int n;
    if (!MsgReadNumber(&q, &n) || *q != '$') {
      return 0;
    }
    if (n == 0) {
      return -1;
    }
    *p = q + 1;
    return n;
  };
  // A '*' width or precision: an int argument.
  auto star = [&](const char **p) -> Bool {
    (*p)++;
    const char *q = *p;
    int pos = 0;
    if (isdigit((unsigned char)*q)) {
      pos = position(&q);
      if (pos <= 0) {
        return FALSE;
      }
      *p = q;
    }
    return take(pos, "si");
  };

  for (const char *p = fmt; *p != '\0';) {
    if (*p++ != '%') {
      continue;
    }
    if (*p == '%') {
      p++;
      continue;
    }
    int pos = position(&p);
    if (pos < 0) {
      return FALSE;
    }
    while (*p != '\0' && strchr("-+ #0'I", *p) != NULL) {
      p++;
    }
    int n;
    if (*p == '*') {
      if (!star(&p)) {
        return FALSE;
      }
    } else if (isdigit((unsigned char)*p) && !MsgReadNumber(&p, &n)) {
      return FALSE;
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        if (!star(&p)) {
          return FALSE;
        }
      } else if (isdigit((unsigned char)*p) && !MsgReadNumber(&p, &n)) {
        return FALSE;
      }
    }

    enum { LEN_NONE, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T, LEN_LONGDOUBLE } len = LEN_NONE;
    if (p[0] == 'h') {
      p += p[1] == 'h' ? 2 : 1;
    } else if (p[0] == 'l' && p[1] == 'l') {
      len = LEN_LL;
      p += 2;
    } else if (p[0] == 'l') {
      len = LEN_L;
      p++;
    } else if (p[0] == 'L') {
      len = LEN_LONGDOUBLE;
      p++;
    } else if (p[0] == 'q') {
      len = LEN_LL;
      p++;
    } else if (p[0] == 'j') {
      len = LEN_J;
      p++;
    } else if (p[0] == 'z' || p[0] == 'Z') {
      len = LEN_Z;
      p++;
    } else if (p[0] == 't') {
      len = LEN_T;
      p++;
    }

    static const char *const intSuffix[] = {"", "l", "ll", "j", "z", "t", "ll"};
    std::string kind;
    char conv = *p;
    if (conv == '\0') {
      return FALSE;
    }
    p++;
    switch (conv) {
    case 'd':
    case 'i':
      kind = std::string("si") + intSuffix[len];
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      kind = std::string("ui") + intSuffix[len];
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (len == LEN_NONE || len == LEN_L) {
        kind = "f";
      } else if (len == LEN_LONGDOUBLE) {
        kind = "Lf";
      } else {
        return FALSE;
      }
      break;
    case 'c':
    case 's':
      if (len != LEN_NONE && len != LEN_L) {
        return FALSE;
      }
      kind = std::string(len == LEN_L ? "w" : "") + conv;
      break;
    case 'C':
    case 'S':
      if (len != LEN_NONE) {
        return FALSE;
      }
      kind = conv == 'C' ? "wc" : "ws";
      break;
    case 'p':
      if (len != LEN_NONE) {
        return FALSE;
      }
      kind = "p";
      break;
    case 'm': // the text of errno; reads no argument
      if (len != LEN_NONE || pos != 0) {
        return FALSE;
      }
      continue;
    default: // 'n' writes through an argument; anything else is not a conversion
      return FALSE;
    }
    if (!take(pos, kind.c_str())) {
      return FALSE;
    }
  }
  return TRUE;
}

static Bool MsgFormatsAgree(const char *defaultText, const char *translation) {
  std::vector<MsgFormatArg> a, b;
  return MsgParseFormat(defaultText, &a) && MsgParseFormat(translation, &b) && a == b;
}

/*
 * Literals and the catalogue.
 */

// Splits "@&!*@*@(id)text". A string without the magic prefix is plain text with
// an empty id; one with the prefix but no well-formed id is plain text as a whole.
static const char *MsgSplitLiteral(const char *s, std::string *id) {
  id->clear();
  if (strncmp(s, MSG_MAGIC, MSG_MAGIC_LEN) != 0) {
    return s;
  }
  const char *start = s + MSG_MAGIC_LEN;
  if (*start == '(') {
    start++;
    const char *p = start;
    while (p - start < MSG_MAX_ID && *p != ')' && *p != '\0' &&
           isgraph((unsigned char)*p) && *p != '(' && *p != '#' && *p != '=') {
      p++;
    }
    if (*p == ')' && p > start && p - start < MSG_MAX_ID) {
      id->assign(start, p - start);
      return p + 1;
    }
  }
  Log("MSG: Malformed or over-long message id in \"%.*s\"; showing it as plain text\n",
      MSG_LOG_QUOTE, s);
  return s;
}

// The text to show for a literal: the catalogue's when there is a catalogue, the
// English option is not given and the catalogue's text agrees with the default
// in its conversions; otherwise the default text.
static const char *MsgLookup(MsgState *state, const char *literal, Bool english,
                             std::string *idOut) {
  std::string id;
  const char *text = MsgSplitLiteral(literal, &id);
  if (!english && state->dict != NULL && !id.empty() &&
      !Dictionary_NotSet(state->dict, id.c_str())) {
    char **value = (char **)Dictionary_Get(state->dict, NULL, DICT_STRING, id.c_str());
    if (value != NULL && *value != NULL) {
      if (MsgFormatsAgree(text, *value)) {
        text = *value;
      } else {
        Log("MSG: Refusing the translation of '%s': its conversions differ from the "
            "default text\n",
            id.c_str());
      }
    }
  }
  if (idOut != NULL) {
    *idOut = id;
  }
  return text;
}

// A new string: the text in the current code set.
static char *MsgToCurrent(const char *utf8) {
  char *out = NULL;
  if (!CodeSet_Utf8ToCurrent(utf8, strlen(utf8), &out, NULL) || out == NULL) {
    Log("%s", "MSG: Cannot convert a message to the current code set; using it as it is\n");
    free(out);
    return Util_SafeStrdup(utf8);
  }
  return out;
}

static char *MsgVFormatText(const char *utf8, va_list args) {
  char *format = MsgToCurrent(utf8);
  char *result = Str_AllocVFormat(NULL, format, args);
  free(format);
  ASSERT_MEM_ALLOC(result);
  return result;
}

static char *MsgFormatLiteral(MsgState *state, const char *literal, ...) PRINTF_DECL(2, 3);
static char *MsgFormatLiteral(MsgState *state, const char *literal, ...) {
  va_list args;
  va_start(args, literal);
  char *result = MsgVFormatText(MsgLookup(state, literal, FALSE, NULL), args);
  va_end(args);
  return result;
}

static char *MsgGetStringOf(MsgState *state, const char *literal) {
  return MsgToCurrent(MsgLookup(state, literal, FALSE, NULL));
}

/*
 * The pending list.
 */

static void MsgBufAppend(GrowBuf *b, const char *data, size_t length) {
  if (!GrowBuf_Append(b, data, length)) {
    Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
  }
}

static void MsgBufDropTerminator(GrowBuf *b) {
  uint32 size = GrowBuf_GetSize(b);
  if (size > 0) {
    GrowBuf_SetSize(b, size - 1);
  }
}

static const char *MsgBufText(const GrowBuf *b) {
  return GrowBuf_GetSize(b) > 0 ? (const char *)GrowBuf_Get(b) : "";
}

static void MsgClear(MsgState *state) {
  GrowBuf_Destroy(&state->localized);
  GrowBuf_Init(&state->localized);
  GrowBuf_Destroy(&state->english);
  GrowBuf_Init(&state->english);
}

static void MsgAppendV(MsgState *state, const char *fmt, va_list args, std::string *idOut) {
  va_list englishArgs;
  va_copy(englishArgs, args);
  std::string id;
  char *localized = MsgVFormatText(MsgLookup(state, fmt, FALSE, &id), args);
  char *english = MsgVFormatText(MsgLookup(state, fmt, TRUE, NULL), englishArgs);
  va_end(englishArgs);

  MsgBufDropTerminator(&state->localized);
  MsgBufAppend(&state->localized, localized, strlen(localized) + 1);
  MsgBufDropTerminator(&state->english);
  if (!id.empty()) {
    MsgBufAppend(&state->english, "[", 1);
    MsgBufAppend(&state->english, id.data(), id.size());
    MsgBufAppend(&state->english, "] ", 2);
  }
  MsgBufAppend(&state->english, english, strlen(english) + 1);
  free(localized);
  free(english);
  if (idOut != NULL) {
    *idOut = id;
  }
}

static void MsgLogLists(MsgState *state, const char *head, const char *arg) {
  std::string english = MsgBufText(&state->english);
  std::string localized = MsgBufText(&state->localized);
  Bool haveCatalog = state->dict != NULL;
  if (arg != NULL) {
    Log("%s%s\n%s%s%s" MSG_SEPARATOR, head, arg, english.c_str(),
        haveCatalog ? "[localized] " : "", haveCatalog ? localized.c_str() : "");
  } else {
    Log("%s\n%s%s%s" MSG_SEPARATOR, head, english.c_str(), haveCatalog ? "[localized] " : "",
        haveCatalog ? localized.c_str() : "");
  }
}

void Msg_SetCallbacks(const MsgCallbacks *callbacks) {
  MsgGetState()->callbacks = *callbacks;
}

void Msg_Append(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  MsgAppendV(MsgGetState(), fmt, args, NULL);
  va_end(args);
}

/*
 * Posting.
 */

static void MsgLocalizeSeverities(MsgState *state) {
  if (state->severityNames[0] != NULL) {
    return;
  }
  for (int i = 0; i < MSG_NUM_SEVERITIES; i++) {
    if (msgSeverityLiterals[i] != NULL) {
      state->severityNames[i] = MsgGetStringOf(state, msgSeverityLiterals[i]);
    }
  }
}

// Severities without a name of their own are titled as information.
static const char *MsgSeverityName(MsgState *state, MsgSeverity severity) {
  MsgLocalizeSeverities(state);
  int i = (int)severity;
  if (i < 0 || i >= MSG_NUM_SEVERITIES || state->severityNames[i] == NULL) {
    i = MSG_INFO;
  }
  return state->severityNames[i];
}

static void MsgPostV(Bool list, MsgSeverity severity, const char *fmt, va_list args) {
  MsgState *state = MsgGetState();
  std::string id;
  MsgAppendV(state, fmt, args, &id);
  MsgLogLists(state, "Msg_Post: ", MsgSeverityName(state, severity));
  std::string text = MsgBufText(&state->localized);
  MsgClear(state);

  Bool shown = FALSE;
  if (!Preference_GetBool(FALSE, "msg.autoAnswer") &&
      (severity == MSG_ERROR || !Preference_GetBool(FALSE, "msg.noOK"))) {
    auto post = list ? state->callbacks.postList : state->callbacks.post;
    VERIFY(post != NULL);
    post(severity, text.c_str(), id.c_str());
    shown = TRUE;
  }
  if (!shown && !Preference_GetBool(FALSE, "msg.noOKnoWarning")) {
    Warning("MSG: %s\n", text.c_str());
  }
}

void Msg_Post(MsgSeverity severity, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  MsgPostV(FALSE, severity, fmt, args);
  va_end(args);
}

void Msg_PostList(MsgSeverity severity, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  MsgPostV(TRUE, severity, fmt, args);
  va_end(args);
}

/*
 * Questions.
 */

static Bool MsgIsQuestionAnswered(MsgState *state, Bool list, const char *const *buttons,
                                  int count, int defaultAnswer, const std::string &id,
                                  int *answer) {
  std::string key = "answer." + id;
  char *configured = list ? Preference_GetString(NULL, key.c_str())
                          : Config_GetString(NULL, "answer.%s", id.c_str());
  if (configured != NULL) {
    for (int i = 0; i < count; i++) {
      if (strcasecmp(configured, MsgLookup(state, buttons[i], TRUE, NULL)) == 0) {
        Log("MsgIsQuestionAnswered: Using config default '%s' as the answer for '%s'\n",
            configured, id.c_str());
        free(configured);
        *answer = i;
        return TRUE;
      }
    }
    free(configured);
  }
  Bool autoAnswer = list ? Preference_GetBool(FALSE, "msg.autoAnswer")
                         : Config_GetBool(FALSE, "msg.autoAnswer");
  if (autoAnswer) {
    char *button = defaultAnswer >= 0 && defaultAnswer < count
                       ? MsgGetStringOf(state, buttons[defaultAnswer])
                       : Util_SafeStrdup("");
    Log("MsgIsQuestionAnswered: Using builtin default '%s' as the answer for '%s'\n", button,
        id.c_str());
    free(button);
    *answer = defaultAnswer;
    return TRUE;
  }
  return FALSE;
}

static int MsgQuestionV(Bool list, const char *const *buttons, int defaultAnswer,
                        const char *fmt, va_list args) {
  MsgState *state = MsgGetState();
  std::string id;
  MsgAppendV(state, fmt, args, &id);
  MsgLogLists(state, "Msg_Question:", NULL);

  int count = 0;
  while (buttons != NULL && buttons[count] != NULL && count < MSG_MAX_BUTTONS) {
    count++;
  }
  int answer;
  if (MsgIsQuestionAnswered(state, list, buttons, count, defaultAnswer, id, &answer)) {
    MsgClear(state);
  } else {
    char *localized[MSG_MAX_BUTTONS + 1] = {};
    for (int i = 0; i < count; i++) {
      localized[i] = MsgGetStringOf(state, buttons[i]);
    }
    std::string text = MsgBufText(&state->localized);
    MsgClear(state);
    auto question = list ? state->callbacks.questionList : state->callbacks.question;
    VERIFY(question != NULL);
    answer = question(defaultAnswer, localized, text.c_str(), id.c_str());
    for (int i = 0; i < count; i++) {
      free(localized[i]);
    }
  }
  Log("Msg_Question: %s reply=%d\n", id.c_str(), answer);
  return answer;
}

int Msg_Question(const char *const *buttons, int defaultAnswer, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int answer = MsgQuestionV(FALSE, buttons, defaultAnswer, fmt, args);
  va_end(args);
  return answer;
}

int Msg_QuestionList(const char *const *buttons, int defaultAnswer, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int answer = MsgQuestionV(TRUE, buttons, defaultAnswer, fmt, args);
  va_end(args);
  return answer;
}

/*
 * Hints.
 */

static int MsgHintV(Bool list, Bool defaultShow, int hintType, const char *fmt, va_list args) {
  MsgState *state = MsgGetState();
  Bool hidden = Preference_GetBool(FALSE, "hints.hideAll") ||
                Preference_GetBool(FALSE, "msg.autoAnswer");
  std::string id;
  const char *text = MsgLookup(state, fmt, FALSE, &id);
  std::string key = "hint." + id;
  Bool shown = Preference_GetBool(defaultShow, key.c_str()) && !hidden;
  Log("Msg_Hint: %s (%sshown)\n", id.c_str(), shown ? "" : "not ");
  if (!shown) {
    return MSG_HINT_RESULT_NONE;
  }
  char *formatted = MsgVFormatText(text, args);
  auto hint = list ? state->callbacks.hintList : state->callbacks.hint;
  VERIFY(hint != NULL);
  Bool showAgain = FALSE;
  int result = hint(formatted, hintType, &showAgain);
  if (!showAgain) {
    Preference_SetBool(FALSE, key.c_str());
  }
  free(formatted);
  return result;
}

int Msg_Hint(Bool defaultShow, int hintType, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int result = MsgHintV(FALSE, defaultShow, hintType, fmt, args);
  va_end(args);
  return result;
}

int Msg_HintList(Bool defaultShow, int hintType, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int result = MsgHintV(TRUE, defaultShow, hintType, fmt, args);
  va_end(args);
  return result;
}

/*
 * Progress and file names.
 */

int Msg_Progress(int percent, Bool cancellable, const char *fmt, ...) {
  MsgState *state = MsgGetState();
  char *text;
  if (fmt != NULL) {
    va_list args;
    va_start(args, fmt);
    text = MsgVFormatText(MsgLookup(state, fmt, FALSE, NULL), args);
    va_end(args);
  } else {
    text = Util_SafeStrdup("");
  }
  VERIFY(state->callbacks.progress != NULL);
  int result = state->callbacks.progress(text, percent, cancellable);
  free(text);
  return result;
}

static int MsgProgressNoText(int percent, Bool cancellable) {
  MsgState *state = MsgGetState();
  VERIFY(state->callbacks.progress != NULL);
  return state->callbacks.progress("", percent, cancellable);
}

// The percentage of step "done" of "total" mapped onto the whole run.
int Msg_ProgressScaled(int percent, int done, int total, Bool cancellable) {
  if (total == 0) {
    return MsgProgressNoText(percent, cancellable);
  }
  if (percent == -1 || percent == 101) {
    return 0;
  }
  int64 low = (int64)done * 100 / total;
  int64 high = ((int64)done * 100 + 100) / total;
  int64 scaled = low + (high - low) * percent / 100;
  if (scaled > INT_MAX) {
    scaled = INT_MAX;
  } else if (scaled < INT_MIN) {
    scaled = INT_MIN;
  }
  return MsgProgressNoText((int)scaled, cancellable);
}

void *Msg_ProgressStart(const char *fmt, ...) {
  MsgState *state = MsgGetState();
  if (state->callbacks.progressStart == NULL) {
    return NULL;
  }
  va_list args;
  va_start(args, fmt);
  char *text = MsgVFormatText(MsgLookup(state, fmt, FALSE, NULL), args);
  va_end(args);
  void *handle = state->callbacks.progressStart(text);
  free(text);
  return handle;
}

void Msg_ProgressUpdate(void *handle, int percent) {
  MsgState *state = MsgGetState();
  if (state->callbacks.progressUpdate != NULL) {
    state->callbacks.progressUpdate(handle, percent);
  }
}

void Msg_ProgressEnd(void *handle) {
  MsgState *state = MsgGetState();
  if (state->callbacks.progressEnd != NULL) {
    state->callbacks.progressEnd(handle);
  }
}

char *Msg_AskFileName(const char *title, const char *suggestion) {
  MsgState *state = MsgGetState();
  VERIFY(state->callbacks.chooseFile != NULL);
  return state->callbacks.chooseFile(title, suggestion);
}

/*
 * The pending text.
 */

const char *Msg_GetMessages(void) {
  return MsgBufText(&MsgGetState()->localized);
}

Bool Msg_Present(void) {
  return GrowBuf_GetSize(&MsgGetState()->localized) > 1;
}

void Msg_Reset(Bool log) {
  MsgState *state = MsgGetState();
  if (log && GrowBuf_GetSize(&state->localized) > 1) {
    MsgLogLists(state, "Msg_Reset:", NULL);
  }
  MsgClear(state);
}

const char *Msg_GetMessagesAndReset(void) {
  MsgState *state = MsgGetState();
  free(state->kept);
  state->kept = Util_SafeStrdup(MsgBufText(&state->localized));
  MsgClear(state);
  return state->kept;
}

/*
 * Strings.
 */

char *Msg_VFormat(const char *fmt, va_list args) {
  return MsgVFormatText(MsgLookup(MsgGetState(), fmt, FALSE, NULL), args);
}

char *Msg_Format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *result = Msg_VFormat(fmt, args);
  va_end(args);
  return result;
}

char *Msg_GetString(const char *literal) {
  return MsgGetStringOf(MsgGetState(), literal);
}

char *Msg_StripMsgId(const char *s) {
  if (s == NULL) {
    return NULL;
  }
  if (strncmp(s, MSG_MAGIC, MSG_MAGIC_LEN) != 0) {
    return Util_SafeStrdup(s);
  }
  return Msg_GetString(s);
}

char *Msg_GetPlainString(const char *literal) {
  return Util_SafeStrdup(MsgLookup(MsgGetState(), literal, FALSE, NULL));
}

// The value with the locale's thousands grouping and the given number of decimals.
char *Msg_FormatFloat(double value, unsigned int decimals) {
  // More decimals than a double can carry only cost memory.
  int precision = decimals > 1100 ? 1100 : (int)decimals;
  char *result = Str_AllocFormat(NULL, "%'.*f", precision, value);
  ASSERT_MEM_ALLOC(result);
  return result;
}

/*
 * Catalogues.
 */

// A locale names one folder below "messages": no separators, not "." or "..".
static Bool MsgIsSafeLocale(const char *locale) {
  return *locale != '\0' && strchr(locale, '/') == NULL && strcmp(locale, ".") != 0 &&
         strcmp(locale, "..") != 0;
}

char *Msg_GetMessageFilePath(const char *locale, const char *name, const char *extension) {
  if (locale == NULL || name == NULL || extension == NULL) {
    return NULL;
  }
  if (!MsgIsSafeLocale(locale)) {
    Log("MSG: Refusing the locale \"%.*s\": it does not name a folder of the message "
        "catalogues\n",
        MSG_LOG_QUOTE, locale);
    return NULL;
  }
  char *libdir = Preference_GetPathName("/usr/lib/qorvex", "libdir");
  char *path = Str_AllocFormat(NULL, "%s%smessages%s%s%s%s.%s",
                               libdir != NULL ? libdir : "/usr/lib/qorvex", "/", "/", locale,
                               "/", name, extension);
  free(libdir);
  ASSERT_MEM_ALLOC(path);
  return path;
}

static void MsgCatalogFailed(const char *path) {
  Msg_Reset(TRUE);
  Warning("Cannot load message dictionary \"%s\".\n", path);
}

Bool Msg_SetLocale(const char *locale, const char *catalogName) {
  MsgState *state = MsgGetState();
  if (locale == NULL) {
    Dictionary_Free(state->dict);
    state->dict = NULL;
    free(state->locale);
    state->locale = NULL;
    return TRUE;
  }
  char *path = Msg_GetMessageFilePath(locale, catalogName, "vmsg");
  if (path == NULL) {
    MsgCatalogFailed(locale);
    return FALSE;
  }
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, path, 0)) {
    Dictionary_Free(dict);
    MsgCatalogFailed(path);
    free(path);
    return FALSE;
  }
  free(path);
  Dictionary_Free(state->dict);
  state->dict = dict;
  free(state->locale);
  state->locale = Util_SafeStrdup(locale);
  return TRUE;
}

Bool Msg_LoadMessageFile(const char *locale, const char *path) {
  if (path == NULL) {
    return FALSE;
  }
  MsgState *state = MsgGetState();
  // Load on the side, so that a bad file leaves the current catalogue as it was.
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_Load(dict, path, 0)) {
    Dictionary_Free(dict);
    MsgCatalogFailed(path);
    return FALSE;
  }
  if (state->dict == NULL) {
    state->dict = dict;
    free(state->locale);
    state->locale = Util_SafeStrdup(locale);
  } else {
    Dictionary_Merge(state->dict, dict);
    Dictionary_Free(dict);
  }
  return TRUE;
}

const char *Msg_GetLocale(void) {
  return MsgGetState()->locale;
}

void Msg_SetInteractive(Bool interactive) {
  MsgGetState()->nonInteractive = !interactive;
}

/*
 * Console callbacks.
 */

typedef enum MsgLine {
  MSG_LINE_EOF,  // end of input, nothing read
  MSG_LINE_OK,   // a line ending in a newline
  MSG_LINE_LAST, // the last line of the input, without a newline
  MSG_LINE_LONG, // longer than the limit: read and dropped whole
} MsgLine;

// Reads one line of standard input, at most limit bytes of it into *line (without
// the newline).
static MsgLine MsgConsoleReadLine(size_t limit, std::string *line) {
  line->clear();
  Bool any = FALSE;
  Bool tooLong = FALSE;
  int c;
  while ((c = getchar()) != EOF) {
    any = TRUE;
    if (c == '\n') {
      return tooLong ? MSG_LINE_LONG : MSG_LINE_OK;
    }
    if (line->size() < limit) {
      *line += (char)c;
    } else {
      tooLong = TRUE;
    }
  }
  clearerr(stdin);
  return !any ? MSG_LINE_EOF : tooLong ? MSG_LINE_LONG : MSG_LINE_LAST;
}

// Optional blanks, decimal digits, optional blanks: a number below count.
static Bool MsgConsoleParseChoice(const std::string &line, int count, int *choice) {
  size_t i = 0;
  auto blank = [&](size_t j) {
    return j < line.size() && (line[j] == ' ' || line[j] == '\t' || line[j] == '\r');
  };
  while (blank(i)) {
    i++;
  }
  size_t digits = i;
  long n = 0;
  while (i < line.size() && isdigit((unsigned char)line[i])) {
    if (n < INT_MAX) {
      n = n * 10 + (line[i] - '0');
    }
    i++;
  }
  if (i == digits) {
    return FALSE;
  }
  while (blank(i)) {
    i++;
  }
  if (i != line.size() || n >= count) {
    return FALSE;
  }
  *choice = (int)n;
  return TRUE;
}

static void MsgConsolePost(MsgSeverity severity, const char *text, const char *) {
  MsgState *state = MsgGetState();
  Bool interactive = !state->nonInteractive;
  char *pressEnter = interactive
      ? MsgGetStringOf(state, "@&!*@*@(msg.msg.pressEnter)Press \"Enter\" to continue...")
      : Util_SafeStrdup("");
  fprintf(stderr, "\n\n%s %s:\n%s\n%s", PRODUCT_TITLE, MsgSeverityName(state, severity), text,
          pressEnter);
  fflush(stderr);
  free(pressEnter);
  if (interactive) {
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
    clearerr(stdin);
  }
  fputc('\n', stderr);
}

static int MsgConsoleQuestion(int defaultAnswer, const char *const *buttons, const char *text,
                              const char *) {
  MsgState *state = MsgGetState();
  char *title = MsgGetStringOf(state, "@&!*@*@(msg.msg.question)Question");
  printf("\n\n%s %s:\n%s\n", PRODUCT_TITLE, title, text);
  free(title);
  int count = 0;
  for (; buttons != NULL && buttons[count] != NULL; count++) {
    printf("%d) %s\n", count, buttons[count]);
  }
  printf("\n");
  fflush(stdout);
  if (count == 0 || state->nonInteractive) {
    return defaultAnswer;
  }
  char *prompt = MsgFormatLiteral(
      state, "@&!*@*@(msg.msg.chooseNumber)Please choose a number [0-%d]: ", count - 1);
  int answer = defaultAnswer;
  for (;;) {
    fputs(prompt, stdout);
    fflush(stdout);
    std::string line;
    MsgLine read = MsgConsoleReadLine(1024, &line);
    printf("\n");
    fflush(stdout);
    if (read == MSG_LINE_EOF) {
      Log("MSG: End of input; taking the default answer %d\n", defaultAnswer);
      break;
    }
    if (read == MSG_LINE_OK && MsgConsoleParseChoice(line, count, &answer)) {
      break;
    }
  }
  free(prompt);
  return answer;
}

static int MsgConsoleProgress(const char *text, int percent, Bool) {
  static char remembered[80];
  if (percent < 0 && text != NULL) {
    snprintf(remembered, sizeof remembered, "%s", text);
  }
  char line[128];
  snprintf(line, sizeof line, "%.*s (%d%%)", 64, remembered, percent);
  printf("\r%-*.*s", 79, 79, line);
  if (percent >= 101) {
    printf("\n");
  }
  fflush(stdout);
  return 0;
}

// Without a reader (not interactive, end of input) the hint counts as seen with
// OK and goes on being shown.
static int MsgConsoleHint(const char *text, int hintType, Bool *showAgain) {
  MsgState *state = MsgGetState();
  *showAgain = TRUE;
  char *title = MsgGetStringOf(state, "@&!*@*@(msg.msg.hint)Hint");
  printf("\n\n%s %s:\n%s\n", PRODUCT_TITLE, title, text);
  free(title);
  if (hintType != MSG_HINT_OK && hintType != MSG_HINT_OKCANCEL) {
    fflush(stdout);
    return MSG_HINT_RESULT_OK;
  }
  char *ok = MsgGetStringOf(state, "@&!*@*@(button.ok)OK");
  printf("%d) %s\n", 0, ok);
  free(ok);
  int highest = 0;
  if (hintType == MSG_HINT_OKCANCEL) {
    char *cancel = MsgGetStringOf(state, "@&!*@*@(button.cancel)Cancel");
    printf("%d) %s\n", 1, cancel);
    free(cancel);
    highest = 1;
  }
  fflush(stdout);
  if (state->nonInteractive) {
    return MSG_HINT_RESULT_OK;
  }

  char *prompt = MsgFormatLiteral(
      state, "@&!*@*@(msg.msg.chooseNumber)Please choose a number [0-%d]: ", highest);
  int choice = -1;
  while (choice < 0) {
    fputs(prompt, stdout);
    fflush(stdout);
    std::string line;
    MsgLine read = MsgConsoleReadLine(64, &line);
    if (read == MSG_LINE_EOF) {
      printf("\n");
      free(prompt);
      return MSG_HINT_RESULT_OK;
    }
    char *end;
    long n = strtol(line.c_str(), &end, 10);
    if (read != MSG_LINE_LONG && end != line.c_str() && n >= 0 && n <= highest) {
      choice = (int)n;
    }
  }
  free(prompt);

  char *refuse = MsgGetStringOf(
      state, "@&!*@*@(msg.msg.refuseHint)Never show this hint again [y/n]: ");
  for (;;) {
    fputs(refuse, stdout);
    fflush(stdout);
    int c = getchar();
    if (c == EOF) {
      clearerr(stdin);
      printf("\n");
      break;
    }
    int rest = c;
    while (rest != '\n' && rest != EOF) {
      rest = getchar();
    }
    if (c == 'y' || c == 'Y') {
      *showAgain = FALSE;
      break;
    }
    if (c == 'n' || c == 'N') {
      break;
    }
  }
  free(refuse);
  fflush(stdout);
  return choice;
}

static char *MsgConsoleChooseFile(const char *title, const char *suggestion) {
  MsgState *state = MsgGetState();
  if (title != NULL && *title != '\0') {
    printf("-- %s --\n", title);
  }
  for (;;) {
    if (suggestion != NULL && *suggestion != '\0') {
      printf("Enter a file name (suggestion: %s) > ", suggestion);
    } else {
      printf("Enter a file name > ");
    }
    fflush(stdout);
    if (state->nonInteractive) {
      printf("\n");
      return NULL;
    }
    std::string line;
    MsgLine read = MsgConsoleReadLine(1050, &line);
    if (read == MSG_LINE_EOF) {
      printf("\n");
      return NULL;
    }
    // A line over the limit might hold a cut name: ask again.
    if (read == MSG_LINE_LONG) {
      continue;
    }
    size_t start = 0;
    while (start < line.size() && isspace((unsigned char)line[start])) {
      start++;
    }
    size_t end = start;
    while (end < line.size() && !isspace((unsigned char)line[end])) {
      end++;
    }
    // A NUL byte would cut the name short, naming another file (or none): ask again.
    if (end > start && line.find('\0', start) >= end) {
      return Util_SafeStrdup(line.substr(start, end - start).c_str());
    }
  }
}
