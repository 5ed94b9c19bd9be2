// Messages for the user: the pending list, posting, questions, hints and
// progress through the program's callbacks, and texts looked up in the
// catalogue of the current locale. Printf formats are judged in msgFormat.cpp,
// the console callbacks every process starts with live in msgConsole.cpp, and
// catalogue files are read by lib/msgCatalog.
//
// What must stay true:
// - A catalogue text is only ever used in place of a default whose printf
//   conversions it repeats exactly.
// - Message ids that reach us from outside (Msg_StripMsgId, Msg_GetString) may
//   be malformed or over-long: such a string is shown as plain text, never fatal.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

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
// A tenth and any later button is dropped from a question. The array handed to the callback has
// one slot more than this, so it still ends in NULL.
#define MSG_MAX_BUTTONS 9

// In the slot order of MsgCallbacks. The list variants share the functions of the plain ones, and
// the three NULL slots at the end are progressStart, progressUpdate and progressEnd, whose callers
// test for NULL first.
#define MSG_CONSOLE_CALLBACKS                                                                      \
  {                                                                                                \
    MsgConsolePost, MsgConsoleChooseFile, MsgConsoleQuestion, MsgConsoleProgress, MsgConsoleHint,  \
        MsgConsolePost, MsgConsoleQuestion, MsgConsoleHint, NULL, NULL, NULL                       \
  }

// Stays as it is when Msg_SetCallbacks replaces the table in the state, so the console functions
// can still be reached.
static const MsgCallbacks msgConsoleCallbacks = MSG_CONSOLE_CALLBACKS;

// The state used until the process has a CommonState (constant-initialised, so
// it is ready before any static constructor runs).
static MsgState msgDefaultState = {
    MSG_CONSOLE_CALLBACKS, {NULL, 0, 0}, {NULL, 0, 0}, NULL, {NULL, NULL, NULL}, FALSE, {}, NULL,
};

// Indexed by MsgSeverity. The NULL entries are the numbers 5 to 7, which the enum does not define;
// they keep the home page text at index 8.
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

// Before there is a CommonState this answers the static default. The first call after that creates
// the state in the slot, and later calls return that one.
MsgState *MsgGetState(void) {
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
    // After the struct copy both states point at the same memory, which now belongs to the new
    // state. The buffers are therefore initialised afresh here and not destroyed, and the pointers
    // below are dropped without being freed.
    GrowBuf_Init(&msgDefaultState.localized);
    GrowBuf_Init(&msgDefaultState.english);
    msgDefaultState.locale = NULL;
    msgDefaultState.catalog = MsgCatalog();
    memset(msgDefaultState.severityNames, 0, sizeof msgDefaultState.severityNames);
    msgDefaultState.kept = NULL;
    common->slot[COMMONSTATE_MSG] = state;
  }
  return state;
}

/*
 * Literals and the catalogue.
 */

// Splits "@&!*@*@(id)text". A string without the magic prefix is plain text with
// an empty id; one with the prefix but no well-formed id is plain text as a whole.
static const char *MsgSplitLiteral(const char *s, std::string *id) {
  // For "@&!*@*@(msg.msg.info)Information" the id becomes "msg.msg.info" and the result points at
  // "Information" inside s, so nothing is allocated and the result lives as long as s.
  id->clear();
  if (strncmp(s, MSG_MAGIC, MSG_MAGIC_LEN) != 0) {
    return s;
  }
  const char *start = s + MSG_MAGIC_LEN;
  if (*start == '(') {
    start++;
    const char *p = start;
    // The length test comes first and bounds the scan. An id of 127 characters is the longest
    // accepted: with 128 the loop stops at the limit and the check below refuses it, as it refuses
    // an empty "()".
    while (p - start < MSG_MAX_ID && *p != ')' && *p != '\0' && isgraph((unsigned char)*p) &&
           *p != '(' && *p != '#' && *p != '=') {
      p++;
    }
    if (*p == ')' && p > start && p - start < MSG_MAX_ID) {
      id->assign(start, p - start);
      return p + 1;
    }
  }
  // The quote in the log is cut to MSG_LOG_QUOTE bytes because s may be of any length. The text
  // returned still includes the prefix, and the id stays empty, so no catalogue lookup follows.
  Log("MSG: Malformed or over-long message id in \"%.*s\"; showing it as plain text\n",
      MSG_LOG_QUOTE, s);
  return s;
}

// The text to show for a literal: the catalogue's when there is a catalogue, the
// English option is not given and the catalogue's text agrees with the default
// in its conversions; otherwise the default text.
const char *MsgLookup(MsgState *state, const char *literal, Bool english, std::string *idOut) {
  std::string id;
  const char *text = MsgSplitLiteral(literal, &id);
  if (!english && state->catalog.data != NULL && !id.empty()) {
    const char *value = state->catalog.lookup(state->catalog.data, id.c_str());
    if (value != NULL) {
      // The chosen text is mostly used as a printf format with the arguments meant for the
      // default, so a differing conversion would misread them. A default that is itself no valid
      // format, such as "50%", never agrees and keeps its own text.
      if (MsgFormatsAgree(text, value)) {
        text = value;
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
    // The conversion may have failed after setting out; freeing NULL does nothing.
    free(out);
    return Util_SafeStrdup(utf8);
  }
  return out;
}

// Only the format is converted to the current code set. The arguments go in as they are, so
// strings among them must already be in that code set. Uses up args; the caller frees the result.
static char *MsgVFormatText(const char *utf8, va_list args) {
  char *format = MsgToCurrent(utf8);
  char *result = Str_AllocVFormat(NULL, format, args);
  free(format);
  ASSERT_MEM_ALLOC(result);
  return result;
}

char *MsgFormatLiteral(MsgState *state, const char *literal, ...) {
  va_list args;
  va_start(args, literal);
  char *result = MsgVFormatText(MsgLookup(state, literal, FALSE, NULL), args);
  va_end(args);
  return result;
}

// Looks up and converts, but does not format: a "%%" in the text stays two characters. The caller
// frees the result.
char *MsgGetStringOf(MsgState *state, const char *literal) {
  return MsgToCurrent(MsgLookup(state, literal, FALSE, NULL));
}

/*
 * The pending list.
 */

static void MsgBufAppend(GrowBuf *b, const char *data, size_t length) {
  // Running out of memory ends the process here, so callers need no failure path and a text is
  // never left half appended.
  if (!GrowBuf_Append(b, data, length)) {
    Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
  }
}

// A buffer that is not empty ends in one NUL, which has to go before more text is added. "ab"
// takes 3 bytes; dropping the NUL leaves 2, and appending "cd" with its own NUL gives "abcd" in 5.
static void MsgBufDropTerminator(GrowBuf *b) {
  uint32 size = GrowBuf_GetSize(b);
  if (size > 0) {
    GrowBuf_SetSize(b, size - 1);
  }
}

// Never NULL. The pointer leads into the buffer, so the next append or clear may make it invalid.
static const char *MsgBufText(const GrowBuf *b) {
  return GrowBuf_GetSize(b) > 0 ? (const char *)GrowBuf_Get(b) : "";
}

static void MsgClear(MsgState *state) {
  GrowBuf_Destroy(&state->localized);
  GrowBuf_Init(&state->localized);
  GrowBuf_Destroy(&state->english);
  GrowBuf_Init(&state->english);
}

// Adds one message to both lists: the localized one, which is shown, and the English one, which
// goes to the log with the id in brackets. The two are kept in step, each ending in a single NUL.
static void MsgAppendV(MsgState *state, const char *fmt, va_list args, std::string *idOut) {
  va_list englishArgs;
  // Formatting uses up a va_list, and the message is formatted twice.
  va_copy(englishArgs, args);
  std::string id;
  char *localized = MsgVFormatText(MsgLookup(state, fmt, FALSE, &id), args);
  char *english = MsgVFormatText(MsgLookup(state, fmt, TRUE, NULL), englishArgs);
  va_end(englishArgs);

  // Both texts are finished before either buffer changes, so an argument may point into the
  // pending text itself, as the result of Msg_GetMessages does.
  MsgBufDropTerminator(&state->localized);
  MsgBufAppend(&state->localized, localized, strlen(localized) + 1);
  MsgBufDropTerminator(&state->english);
  if (!id.empty()) {
    // These pieces are added without a NUL; the English text that follows brings the terminator.
    // The entry then reads like "[some.id] Default text".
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

// Logs the English list, and the localized one as well when a catalogue is loaded, since without
// one it would only repeat the same texts. The lists themselves are left unchanged.
static void MsgLogLists(MsgState *state, const char *head, const char *arg) {
  std::string english = MsgBufText(&state->english);
  std::string localized = MsgBufText(&state->localized);
  Bool haveCatalog = state->catalog.data != NULL;
  if (arg != NULL) {
    Log("%s%s\n%s%s%s" MSG_SEPARATOR, head, arg, english.c_str(), haveCatalog ? "[localized] " : "",
        haveCatalog ? localized.c_str() : "");
  } else {
    Log("%s\n%s%s%s" MSG_SEPARATOR, head, english.c_str(), haveCatalog ? "[localized] " : "",
        haveCatalog ? localized.c_str() : "");
  }
}

// The table is copied, so the caller's may go away afterwards. Only the three slots progressStart,
// progressUpdate and progressEnd may be NULL; the others are checked with VERIFY when they are
// used.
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
  // Entry 0 has a literal, so once it is set the whole table has been filled. The names are looked
  // up only once per state.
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
const char *MsgSeverityName(MsgState *state, MsgSeverity severity) {
  MsgLocalizeSeverities(state);
  int i = (int)severity;
  if (i < 0 || i >= MSG_NUM_SEVERITIES || state->severityNames[i] == NULL) {
    i = MSG_INFO;
  }
  return state->severityNames[i];
}

// Puts the message at the end of the pending list and then shows the whole list as one text. The
// id given to the callback is that of this last message, not of those appended earlier.
static void MsgPostV(Bool list, MsgSeverity severity, const char *fmt, va_list args) {
  MsgState *state = MsgGetState();
  std::string id;
  MsgAppendV(state, fmt, args, &id);
  MsgLogLists(state, "Msg_Post: ", MsgSeverityName(state, severity));
  // The text is copied and the list emptied before the callback runs, so messages the callback
  // appends or posts start a list of their own and are not lost afterwards.
  std::string text = MsgBufText(&state->localized);
  MsgClear(state);

  Bool shown = FALSE;
  // "msg.autoAnswer" keeps every message from being shown, while "msg.noOK" spares errors. With
  // only "msg.noOK" set, a warning ends up in Warning() below and an error still reaches the
  // callback.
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

// Differs from Msg_Post only in the callback slot used.
void Msg_PostList(MsgSeverity severity, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  MsgPostV(TRUE, severity, fmt, args);
  va_end(args);
}

/*
 * Questions.
 */

static Bool MsgIsQuestionAnswered(MsgState *state, Bool list, const char *const *buttons, int count,
                                  int defaultAnswer, const std::string &id, int *answer) {
  // A list question takes its settings from the preferences, a plain one from the configuration;
  // the key is the same for both.
  std::string key = "answer." + id;
  char *configured = list ? Preference_GetString(NULL, key.c_str())
                          : Config_GetString(NULL, "answer.%s", id.c_str());
  if (configured != NULL) {
    for (int i = 0; i < count; i++) {
      // Compared with the English button text, ignoring case, so a configured answer works in any
      // locale: "ok" picks the button "@&!*@*@(button.ok)OK". A value that matches no button is
      // ignored and the automatic default is tried next.
      if (strcasecmp(configured, MsgLookup(state, buttons[i], TRUE, NULL)) == 0) {
        Log("MsgIsQuestionAnswered: Using config default '%s' as the answer for '%s'\n", configured,
            id.c_str());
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
    // The button text is needed only for the log. A default outside the buttons, such as -1, is
    // logged as an empty name and still returned as the answer.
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

// Like a post, a question takes in everything pending and leaves the list empty, whether a setting
// or the callback answers it.
static int MsgQuestionV(Bool list, const char *const *buttons, int defaultAnswer, const char *fmt,
                        va_list args) {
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
    // Zero-filled, so the entry after the last button is the NULL that ends the list for the
    // callback.
    char *localized[MSG_MAX_BUTTONS + 1] = {};
    for (int i = 0; i < count; i++) {
      localized[i] = MsgGetStringOf(state, buttons[i]);
    }
    // Copied and cleared before the callback, so that messages arising while the question is open
    // do not mix with it.
    std::string text = MsgBufText(&state->localized);
    MsgClear(state);
    auto question = list ? state->callbacks.questionList : state->callbacks.question;
    VERIFY(question != NULL);
    // The callback's answer is passed on without a range check. The button texts are freed only
    // after it returns, so it must not keep them.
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
  // Hints bypass the pending list: nothing is appended, and whatever is pending stays there.
  MsgState *state = MsgGetState();
  Bool hidden = Preference_GetBool(FALSE, "hints.hideAll") ||
                Preference_GetBool(FALSE, "msg.autoAnswer");
  std::string id;
  const char *text = MsgLookup(state, fmt, FALSE, &id);
  std::string key = "hint." + id;
  // The preference "hint." plus the id decides, with defaultShow standing in when it is not set.
  // The two general settings above hide the hint whatever this one says.
  Bool shown = Preference_GetBool(defaultShow, key.c_str()) && !hidden;
  Log("Msg_Hint: %s (%sshown)\n", id.c_str(), shown ? "" : "not ");
  if (!shown) {
    return MSG_HINT_RESULT_NONE;
  }
  char *formatted = MsgVFormatText(text, args);
  auto hint = list ? state->callbacks.hintList : state->callbacks.hint;
  VERIFY(hint != NULL);
  // Starts as FALSE, so a callback that leaves it alone turns the hint off for good: the
  // preference written below is the one read above on the next call.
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
  // Unlike the posting functions, this neither uses nor clears the pending list. The result is
  // whatever the callback returns.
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
  // There are no steps to scale by, and dividing by zero is avoided: the percentage goes through
  // unchanged.
  if (total == 0) {
    return MsgProgressNoText(percent, cancellable);
  }
  // These values mark the start and the end of a display; the console callback, for one, ends its
  // line at 101. Coming from a single step they would do so in the middle of the whole run, so
  // they are swallowed.
  if (percent == -1 || percent == 101) {
    return 0;
  }
  // Each step ends exactly where the next begins. With done 1, total 4 and percent 50, low is 25,
  // high is 50 and the result is 25 + 25 * 50 / 100 = 37. The 64-bit arithmetic keeps done * 100
  // from overflowing.
  int64 low = (int64)done * 100 / total;
  int64 high = ((int64)done * 100 + 100) / total;
  int64 scaled = low + (high - low) * percent / 100;
  // Limited before the cast to int: done far beyond total, say INT_MAX of 1, gives a value that
  // does not fit.
  if (scaled > INT_MAX) {
    scaled = INT_MAX;
  } else if (scaled < INT_MIN) {
    scaled = INT_MIN;
  }
  return MsgProgressNoText((int)scaled, cancellable);
}

// Returns the callback's handle, to be passed to Msg_ProgressUpdate and Msg_ProgressEnd. Without a
// callback the result is NULL and the text is not even formatted.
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
  // The slot is tested, not the handle, so a callback that is set must cope with a NULL handle if
  // its progressStart can return one.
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

// Title and suggestion are passed on without lookup or conversion, so a title has to be localized
// beforehand. The console callback answers a new string, or NULL at end of input or when not
// interactive.
char *Msg_AskFileName(const char *title, const char *suggestion) {
  MsgState *state = MsgGetState();
  VERIFY(state->callbacks.chooseFile != NULL);
  return state->callbacks.chooseFile(title, suggestion);
}

/*
 * The pending text.
 */

const char *Msg_GetMessages(void) {
  // Points into the pending buffer: the next append, post, question or reset may make it invalid.
  // Msg_GetMessagesAndReset gives a text that outlasts these.
  return MsgBufText(&MsgGetState()->localized);
}

Bool Msg_Present(void) {
  // The size counts the terminating NUL, so a list holding only empty messages has size 1 and
  // counts as nothing pending.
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
  // Copied before the clear, which frees the buffer the text is read from. With nothing pending
  // the result is "", not NULL.
  state->kept = Util_SafeStrdup(MsgBufText(&state->localized));
  MsgClear(state);
  return state->kept;
}

/*
 * Strings.
 */

char *Msg_VFormat(const char *fmt, va_list args) {
  // Leaves the pending list alone. After the call args is used up, and the caller may only end it.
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

// A string with the prefix goes through the full lookup, so the result may be the translation and
// not the text behind the id. One without it is copied as it is, with no code set conversion. The
// caller frees either.
char *Msg_StripMsgId(const char *s) {
  if (s == NULL) {
    return NULL;
  }
  if (strncmp(s, MSG_MAGIC, MSG_MAGIC_LEN) != 0) {
    return Util_SafeStrdup(s);
  }
  return Msg_GetString(s);
}

// Unlike Msg_GetString, this leaves out the conversion to the current code set, so the text stays
// in UTF-8.
char *Msg_GetPlainString(const char *literal) {
  return Util_SafeStrdup(MsgLookup(MsgGetState(), literal, FALSE, NULL));
}

// The value with the locale's thousands grouping and the given number of decimals.
char *Msg_FormatFloat(double value, unsigned int decimals) {
  // More decimals than a double can carry only cost memory.
  int precision = decimals > 1100 ? 1100 : (int)decimals;
  // The star takes an int, and printf treats a negative one as no precision at all; the cap above
  // also keeps huge counts from turning negative. In a locale that groups with commas, 1234567.891
  // with 2 decimals gives "1,234,567.89".
  char *result = Str_AllocFormat(NULL, "%'.*f", precision, value);
  ASSERT_MEM_ALLOC(result);
  return result;
}

/*
 * The catalogue and the locale.
 */

void Msg_SetCatalog(const MsgCatalog *catalog, const char *locale) {
  MsgState *state = MsgGetState();
  MsgCatalog old = state->catalog;
  if (catalog != NULL && catalog->data != NULL) {
    state->catalog = *catalog;
  } else {
    state->catalog = MsgCatalog();
  }
  // The same data may be set again, for instance the result of Msg_GetCatalog with another locale;
  // it is still in use then and must not be freed.
  if (old.data != NULL && old.free != NULL && old.data != state->catalog.data) {
    old.free(old.data);
  }
  // Copied before the old one is freed, so the caller may pass the pointer it got from
  // Msg_GetLocale.
  char *copy = Util_SafeStrdup(locale);
  free(state->locale);
  state->locale = copy;
}

// The struct is a copy, but its data still belongs to the state and is released when other data
// replaces it.
MsgCatalog Msg_GetCatalog(void) {
  return MsgGetState()->catalog;
}

// Valid until the next Msg_SetCatalog, which frees the string.
const char *Msg_GetLocale(void) {
  return MsgGetState()->locale;
}

// Stored negated: the flag starts as FALSE, so a process counts as interactive until told
// otherwise. The console callbacks consult it before they read standard input.
void Msg_SetInteractive(Bool interactive) {
  MsgGetState()->nonInteractive = !interactive;
}
