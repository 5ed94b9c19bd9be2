// The message catalogue through its public entries: the pending list reaching the
// post callback, the preferences that silence or answer messages, catalogue files
// on disk, ids from outside, and the console callbacks reading a real pipe.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "lib/misc/waitUntil.h"
#include "lib/testing/tempDir.h"
#include "lib/user/commonState.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/user/msgInt.h"
#include "lib/user/preference.h"

namespace {

// One call of the post or postList callback. The strings are copies, so a test can compare them
// after the callback has returned; list tells which of the two slots was called.
struct Posted {
  MsgSeverity severity;
  std::string text;
  std::string id;
  bool list;
};

// One call of a question callback. The button labels are kept as they arrived, so a test can see
// whether they were translated.
struct Asked {
  int defaultAnswer;
  std::vector<std::string> buttons;
  std::string text;
  std::string id;
};

// What the capture callbacks saw, and what they answer.
struct Capture {
  std::vector<Posted> posts;
  std::vector<Asked> questions;
  std::vector<std::string> hints;
  std::vector<std::pair<std::string, int>> progress;
  int answer = 0;
  Bool hintShowAgain = TRUE;
};
// The callbacks are plain functions with no context argument, so what they record has to live in a
// global. The fixture's SetUp replaces it before each MsgTest; tests outside the fixture get no
// such reset.
Capture capture;

void CapturePost(MsgSeverity severity, const char *text, const char *id) {
  capture.posts.push_back({severity, text, id, false});
}
void CapturePostList(MsgSeverity severity, const char *text, const char *id) {
  capture.posts.push_back({severity, text, id, true});
}
// Returns heap memory because the receiver of a chosen name frees it, as ChooseFile below does.
char *CaptureChooseFile(const char *, const char *) {
  return strdup("chosen");
}
// Returns the preset answer without checking it against the buttons. A test can therefore preset
// an index that no button has and recognise an answer that really came from here.
int CaptureQuestion(int defaultAnswer, const char *const *buttons, const char *text,
                    const char *id) {
  Asked a{defaultAnswer, {}, text, id};
  // The button array carries no count; a NULL entry ends it.
  for (int i = 0; buttons[i] != NULL; i++) {
    a.buttons.push_back(buttons[i]);
  }
  capture.questions.push_back(a);
  return capture.answer;
}
// The fixed 7 lets a test tell the callback's own result, passed back to the caller, from the 0
// returned when no callback is made.
int CaptureProgress(const char *text, int percent, Bool) {
  capture.progress.emplace_back(text, percent);
  return 7;
}
int CaptureHint(const char *text, int, Bool *showAgain) {
  capture.hints.push_back(text);
  *showAgain = capture.hintShowAgain;
  return MSG_HINT_RESULT_CANCEL;
}

// The entries are positional and must follow the field order of MsgCallbacks. The question and
// hint functions each fill both their plain and their list slot, so a capture cannot tell those
// two entries apart; only posts record the difference.
const MsgCallbacks captureCallbacks = {
    CapturePost,
    CaptureChooseFile,
    CaptureQuestion,
    CaptureProgress,
    CaptureHint,
    CapturePostList,
    CaptureQuestion,
    CaptureHint,
    NULL,
    NULL,
    NULL,
};

// A catalogue in memory, handed over the way catalogue files are.
typedef std::map<std::string, std::string> Texts;

// The returned pointer refers to the string inside the map, so it stays valid only while the map
// lives unchanged. An id that is not found gives nullptr, and the default text is then used, as
// the msg.test.missing case shows.
const char *LookupText(void *data, const char *id) {
  const Texts *texts = static_cast<const Texts *>(data);
  auto it = texts->find(id);
  return it != texts->end() ? it->second.c_str() : nullptr;
}

// Counterpart of the new in UseCatalog; the type must match for the delete to be correct.
void FreeTexts(void *data) {
  delete static_cast<Texts *>(data);
}

// Puts a copy of the map on the heap, so that it outlives both the caller's temporary and this
// function. The catalogue carries FreeTexts along with the data for its later release.
void UseCatalog(const char *locale, const Texts &texts) {
  MsgCatalog catalog = {new Texts(texts), LookupText, FreeTexts};
  Msg_SetCatalog(&catalog, locale);
}

// Each literal is an id in parentheses behind a fixed prefix, followed by the default text. The
// answer to a question is an index into this array: 0 for Yes, 1 for No.
const char *const yesNo[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No", NULL};

// Returns the bytes from offset from to the end, or an empty string when the offset is at or past
// the end or the file cannot be read. Tests note the log's size before an action and read from
// there afterwards.
std::string ReadFile(const std::string &path, size_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  return from < all.size() ? all.substr(from) : std::string();
}

// Counts occurrences that do not overlap. The needle must not be empty, since the search position
// would then never advance.
size_t Count(const std::string &haystack, const std::string &needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    n++;
  }
  return n;
}

// All tests of this fixture share one log file, opened once for the suite. Each test remembers
// where the log ended when it began, so earlier entries do not disturb its checks.
class MsgTest : public testing::Test {
 protected:
  static qtest::TempDir tmp;
  static std::string dir;
  static std::string logPath;

  static void SetUpTestSuite() {
    ASSERT_TRUE(tmp.Make("/tmp/msgTestXXXXXX"));
    dir = tmp.Dir();
    logPath = dir + "/msg.log";
    // Time stamps and thread names would vary between runs and break up the multi-line log texts
    // that the tests compare literally.
    Preference_SetBool(FALSE, "log.timeStamp");
    Preference_SetBool(FALSE, "log.threadName");
    ASSERT_TRUE(Log_Init(strdup(logPath.c_str()), NULL, "msgtest"));
    // Sends warnings to the log, where the preference test looks for them.
    Warning_SetLogOnly(TRUE);
  }

  static void TearDownTestSuite() {
    // The log file lies in the temporary directory, so the log is shut down before the directory
    // is removed.
    Log_Exit();
    EXPECT_TRUE(tmp.Remove());
  }

  void SetUp() override {
    capture = Capture();
    Msg_SetCallbacks(&captureCallbacks);
    Msg_Reset(FALSE);
    // Taken last, so that anything logged by the calls above falls before the mark.
    logStart = ReadFile(logPath).size();
  }

  // Catalogue, pending list and these preferences belong to the process and would leak into the
  // next test. The answer preferences are not in the list; the tests that set them clear them
  // themselves.
  void TearDown() override {
    Msg_SetCatalog(NULL, NULL);
    Msg_Reset(FALSE);
    for (const char *name : {"msg.noOK", "msg.autoAnswer", "msg.noOKnoWarning", "hints.hideAll"}) {
      Preference_SetBool(FALSE, name);
    }
  }

  std::string LogSince() const { return ReadFile(logPath, logStart); }

  size_t logStart = 0;
};

qtest::TempDir MsgTest::tmp;
std::string MsgTest::dir;
std::string MsgTest::logPath;

TEST_F(MsgTest, PostShowsWholePendingListOnceAndLogsEnglishOnly) {
  Msg_Append("@&!*@*@(msg.test.one)First %d.\n", 1);
  Msg_Append("@&!*@*@(msg.test.two)Second %s.\n", "cause");
  EXPECT_TRUE(Msg_Present());
  // Reading the list does not consume it: the post below still delivers both lines.
  EXPECT_STREQ(Msg_GetMessages(), "First 1.\nSecond cause.\n");
  Msg_Post(MSG_WARNING, "@&!*@*@(msg.test.three)Gave up.\n");

  ASSERT_EQ(capture.posts.size(), 1u);
  EXPECT_EQ(capture.posts[0].severity, MSG_WARNING);
  EXPECT_EQ(capture.posts[0].text, "First 1.\nSecond cause.\nGave up.\n");
  // The id is that of the literal given to Msg_Post, not that of an earlier appended message.
  EXPECT_EQ(capture.posts[0].id, "msg.test.three");
  EXPECT_FALSE(capture.posts[0].list);
  EXPECT_FALSE(Msg_Present());
  EXPECT_STREQ(Msg_GetMessages(), "");

  std::string log = LogSince();
  EXPECT_NE(log.find("Msg_Post: Warning\n[msg.test.one] First 1.\n[msg.test.two] Second "
                     "cause.\n[msg.test.three] Gave up.\n----------------------------------"
                     "------\n"),
            std::string::npos)
      << log;
  // Without a catalogue the user's text equals the English one, so no localized copy is logged.
  // The question test covers the opposite case.
  EXPECT_EQ(log.find("[localized]"), std::string::npos) << log;

  // The first post emptied the list, so this one carries nothing but its own text.
  Msg_PostList(MSG_INFO, "@&!*@*@(msg.test.four)Listed.\n");
  ASSERT_EQ(capture.posts.size(), 2u);
  EXPECT_TRUE(capture.posts[1].list);
  EXPECT_EQ(capture.posts[1].text, "Listed.\n");
}

TEST_F(MsgTest, PendingTextCanBeTakenOrDropped) {
  Msg_Append("@&!*@*@(msg.test.taken)Taken %s\n", "away");
  // The result is not freed here: the message state keeps hold of the text it hands out.
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "Taken away\n");
  EXPECT_FALSE(Msg_Present());

  Msg_Append("@&!*@*@(msg.test.dropped)Dropped\n");
  // TRUE writes the dropped text to the log, which is checked below; the fixture passes FALSE.
  Msg_Reset(TRUE);
  EXPECT_FALSE(Msg_Present());
  EXPECT_NE(LogSince().find("[msg.test.dropped] Dropped\n"), std::string::npos);
  EXPECT_TRUE(capture.posts.empty());
}

// The table fixes how the three preferences combine. msg.noOK turns warnings and infos into log
// warnings but still shows errors, msg.autoAnswer holds back even an error, and msg.noOKnoWarning
// suppresses the log warning as well.
TEST_F(MsgTest, PreferencesDecideWhatIsShownAndWhatOnlyWarns) {
  struct Case {
    const char *name;
    Bool noOK, autoAnswer, noWarning;
    MsgSeverity severity;
    bool shown, warned;
  };
  const Case cases[] = {
      {"plain warning", FALSE, FALSE, FALSE, MSG_WARNING, true, false},
      {"noOK warning", TRUE, FALSE, FALSE, MSG_WARNING, false, true},
      {"noOK info", TRUE, FALSE, FALSE, MSG_INFO, false, true},
      {"noOK error", TRUE, FALSE, FALSE, MSG_ERROR, true, false},
      {"noOK and no warning", TRUE, FALSE, TRUE, MSG_WARNING, false, false},
      {"autoAnswer error", FALSE, TRUE, FALSE, MSG_ERROR, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    capture.posts.clear();
    Preference_SetBool(c.noOK, "msg.noOK");
    Preference_SetBool(c.autoAnswer, "msg.autoAnswer");
    Preference_SetBool(c.noWarning, "msg.noOKnoWarning");
    size_t from = ReadFile(logPath).size();
    Msg_Post(c.severity, "@&!*@*@(msg.test.pref)Case %s\n", c.name);
    EXPECT_EQ(capture.posts.size(), c.shown ? 1u : 0u);
    // The first newline ends the message itself; the second comes after it in the warning.
    std::string warning = std::string("MSG: Case ") + c.name + "\n\n";
    EXPECT_EQ(ReadFile(logPath, from).find(warning) != std::string::npos, c.warned);
  }
}

// Checks the order in which an answer is found: first the answer preference for the id, compared
// with the English button texts regardless of case, then the default button if msg.autoAnswer is
// set, and last the callback. For example, "maybe" matches no button, so with autoAnswer the
// default 1 is returned unasked.
TEST_F(MsgTest, QuestionsAnswerFromPreferencesByEnglishButtonText) {
  struct Case {
    const char *name;
    bool catalog;
    const char *answer; // "answer.msg.test.q"
    Bool autoAnswer;
    int expected;
    bool asked;
  };
  const Case cases[] = {
      {"exact", false, "No", FALSE, 1, false},
      {"other case", false, "yES", FALSE, 0, false},
      {"translated buttons", true, "NO", FALSE, 1, false},
      {"translated text is no answer", true, "Nein", FALSE, 3, true},
      {"unknown answer, builtin default", false, "maybe", TRUE, 1, false},
      {"nothing configured", true, NULL, FALSE, 3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    capture.questions.clear();
    // No button has index 3, so a reply of 3 can only have come from the callback.
    capture.answer = 3;
    if (c.catalog) {
      UseCatalog("qq", {{"button.yes", "Ja"}, {"button.no", "Nein"}});
    } else {
      Msg_SetCatalog(NULL, NULL);
    }
    // A NULL answer clears the value left by the previous case.
    Preference_SetString(c.answer, "answer.msg.test.q");
    Preference_SetBool(c.autoAnswer, "msg.autoAnswer");
    Msg_Append("@&!*@*@(msg.test.context)Context\n");
    size_t from = ReadFile(logPath).size();
    EXPECT_EQ(Msg_QuestionList(yesNo, 1, "@&!*@*@(msg.test.q)Go on with %s?\n", "it"), c.expected);
    // The pending context is used up even when a preference answers and nobody is asked; otherwise
    // it would turn up in the next case's text.
    EXPECT_FALSE(Msg_Present());
    ASSERT_EQ(capture.questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      const Asked &a = capture.questions[0];
      EXPECT_EQ(a.text, "Context\nGo on with it?\n");
      EXPECT_EQ(a.id, "msg.test.q");
      EXPECT_EQ(a.defaultAnswer, 1);
      std::vector<std::string> want = c.catalog ? std::vector<std::string>{"Ja", "Nein"}
                                                : std::vector<std::string>{"Yes", "No"};
      EXPECT_EQ(a.buttons, want);
    }
    std::string log = ReadFile(logPath, from);
    EXPECT_NE(log.find("Msg_Question: msg.test.q reply=" + std::to_string(c.expected)),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[localized] ") != std::string::npos, c.catalog) << log;
  }
  Preference_SetString(NULL, "answer.msg.test.q");
}

TEST_F(MsgTest, QuestionTakesItsAnswersFromTheConfigurationHooks) {
  // The program's hooks know no answer, so a preference does not answer Msg_Question.
  Preference_SetString("no", "answer.msg.test.hooks");
  // The preference "no" and the default would both give 1, so a result of 0 shows that the
  // callback was asked.
  capture.answer = 0;
  EXPECT_EQ(Msg_Question(yesNo, 1, "@&!*@*@(msg.test.hooks)Really?\n"), 0);
  EXPECT_EQ(capture.questions.size(), 1u);
  Preference_SetString(NULL, "answer.msg.test.hooks");
}

TEST_F(MsgTest, HintRemembersNotToShowAgain) {
  capture.hintShowAgain = FALSE;
  EXPECT_EQ(Msg_Hint(TRUE, MSG_HINT_OKCANCEL, "@&!*@*@(msg.test.hint)Tip %d\n", 5),
            MSG_HINT_RESULT_CANCEL);
  ASSERT_EQ(capture.hints.size(), 1u);
  EXPECT_EQ(capture.hints[0], "Tip 5\n");
  // The default passed in is TRUE, so FALSE means the refusal was really stored under the hint's
  // id.
  EXPECT_FALSE(Preference_GetBool(TRUE, "hint.msg.test.hint"));
  EXPECT_EQ(Msg_Hint(TRUE, MSG_HINT_OK, "@&!*@*@(msg.test.hint)Tip %d\n", 5), MSG_HINT_RESULT_NONE);
  EXPECT_EQ(capture.hints.size(), 1u);

  // Hiding all hints must also work for an id that has no preference of its own, hence the new id
  // below.
  Preference_SetBool(TRUE, "hints.hideAll");
  EXPECT_EQ(Msg_HintList(TRUE, MSG_HINT_OK, "@&!*@*@(msg.test.hint2)Other\n"),
            MSG_HINT_RESULT_NONE);
  EXPECT_EQ(capture.hints.size(), 1u);
  EXPECT_NE(LogSince().find("Msg_Hint: msg.test.hint2 (not shown)\n"), std::string::npos);
}

// The expected values follow (100 * done + percent) / total, rounded down: 50 percent of step 1 of
// 4 gives 150 / 4 = 37. With a total of 0 the percentage passes through unchanged, and percentages
// outside 0 to 100 make no call. In the last case 100 * 21474836 + 50 exceeds INT_MAX, so the sum
// needs a wider type to reach 99.
TEST_F(MsgTest, ProgressScalesOneStepOntoTheWhole) {
  struct Case {
    int percent, done, total;
    int reported; // -1: no call
  };
  const Case cases[] = {
      {50, 1, 4, 37},  {0, 0, 4, 0},   {100, 3, 4, 100}, {-1, 1, 4, -1},
      {101, 1, 4, -1}, {50, 1, 0, 50}, {0, 2, 3, 66},    {50, INT_MAX / 100, INT_MAX / 100 + 1, 99},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.percent << " " << c.done << "/" << c.total);
    capture.progress.clear();
    int result = Msg_ProgressScaled(c.percent, c.done, c.total, FALSE);
    if (c.reported < 0) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(capture.progress.empty());
    } else {
      EXPECT_EQ(result, 7);
      ASSERT_EQ(capture.progress.size(), 1u);
      EXPECT_EQ(capture.progress[0].second, c.reported);
      EXPECT_EQ(capture.progress[0].first, "");
    }
  }
  capture.progress.clear();
  EXPECT_EQ(Msg_Progress(20, TRUE, "@&!*@*@(msg.test.copy)Copying %s", "disk"), 7);
  ASSERT_EQ(capture.progress.size(), 1u);
  EXPECT_EQ(capture.progress[0].first, "Copying disk");
  EXPECT_EQ(Msg_ProgressStart("@&!*@*@(msg.test.start)Start"), nullptr);
}

// A translation is used only if it reads the same arguments in the same order as the default text.
// Width, zero padding, %% and numbering in the original order are accepted; swapped, extra,
// missing, starred, %n, oversized or incomplete conversions bring back the default text and a log
// entry.
TEST_F(MsgTest, CatalogueTranslationsMustKeepTheConversions) {
  UseCatalog("de", {{"msg.test.good", "Gut %s, %d"},
                    {"msg.test.numbered", "%1$s und %2$d"},
                    {"msg.test.width", "%-6s|%05d"},
                    {"msg.test.percent", "100%% %s %d"},
                    {"msg.test.swapped", "%d %s"},
                    {"msg.test.reordered", "%2$d %1$s"},
                    {"msg.test.extra", "%s %d %s"},
                    {"msg.test.fewer", "%s"},
                    {"msg.test.star", "%*s %d"},
                    {"msg.test.writes", "%s%n %d"},
                    {"msg.test.huge", "%s %99999d"},
                    {"msg.test.broken", "%s %d %"},
                    {"msg.test.plain", "Klar\n"}});
  EXPECT_STREQ(Msg_GetLocale(), "de");

  struct Case {
    const char *literal;
    const char *expected;
    bool refused;
  };
  const Case cases[] = {
      {"@&!*@*@(msg.test.good)Good %s, %d", "Gut x, 3", false},
      {"@&!*@*@(msg.test.numbered)%s and %d", "x und 3", false},
      {"@&!*@*@(msg.test.width)%s|%d", "x     |00003", false},
      {"@&!*@*@(msg.test.percent)%s %d", "100% x 3", false},
      {"@&!*@*@(msg.test.missing)Missing %s %d", "Missing x 3", false},
      {"@&!*@*@(msg.test.swapped)Swapped %s %d", "Swapped x 3", true},
      {"@&!*@*@(msg.test.reordered)Reordered %s %d", "Reordered x 3", true},
      {"@&!*@*@(msg.test.extra)Extra %s %d", "Extra x 3", true},
      {"@&!*@*@(msg.test.fewer)Fewer %s %d", "Fewer x 3", true},
      {"@&!*@*@(msg.test.star)Star %s %d", "Star x 3", true},
      {"@&!*@*@(msg.test.writes)Writes %s %d", "Writes x 3", true},
      {"@&!*@*@(msg.test.huge)Huge %s %d", "Huge x 3", true},
      {"@&!*@*@(msg.test.broken)Broken %s %d", "Broken x 3", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.literal);
    size_t from = ReadFile(logPath).size();
    // Each literal gets a string and then an int. Using "%d %s" with these arguments would read
    // the int as a pointer, which is why such a translation has to be refused. An id absent from
    // the catalogue also yields the default text, but without a refusal in the log.
    char *text = Msg_Format(c.literal, "x", 3);
    EXPECT_STREQ(text, c.expected);
    free(text);
    EXPECT_EQ(ReadFile(logPath, from).find("Refusing the translation") != std::string::npos,
              c.refused);
  }
  char *plain = Msg_GetPlainString("@&!*@*@(msg.test.plain)Clear");
  EXPECT_STREQ(plain, "Klar\n");
  free(plain);

  // Dropping the catalogue brings the default texts back.
  Msg_SetCatalog(NULL, NULL);
  EXPECT_EQ(Msg_GetLocale(), nullptr);
  char *good = Msg_GetString("@&!*@*@(msg.test.good)Good %s, %d");
  EXPECT_STREQ(good, "Good %s, %d");
  free(good);
}

// An id may have at most 127 characters: "msg." plus 123 letters is accepted, and one letter more
// is refused. A refused input is kept whole, prefix included, so no text is lost, and the refusal
// is logged.
TEST_F(MsgTest, MalformedIdsFromOutsideAreShownAsPlainText) {
  const std::string longId = "@&!*@*@(msg." + std::string(200, 'a') + ")Long";
  const std::string id127 = "@&!*@*@(msg." + std::string(123, 'b') + ")Kept";
  const std::string id128 = "@&!*@*@(msg." + std::string(124, 'c') + ")Cut";
  struct Case {
    std::string input;
    std::string expected;
    bool logged;
  };
  const Case cases[] = {
      {"plain text", "plain text", false},
      {"@&!*@*@(msg.test.ok)Fine", "Fine", false},
      {longId, longId, true},
      {id127, "Kept", false},
      {id128, id128, true},
      {"@&!*@*@(msg.unterminated", "@&!*@*@(msg.unterminated", true},
      {"@&!*@*@noParen", "@&!*@*@noParen", true},
      {"@&!*@*@()empty id", "@&!*@*@()empty id", true},
      {"@&!*@*@(bad id)text", "@&!*@*@(bad id)text", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    size_t from = ReadFile(logPath).size();
    char *stripped = Msg_StripMsgId(c.input.c_str());
    EXPECT_EQ(std::string(stripped), c.expected);
    free(stripped);
    char *got = Msg_GetString(c.input.c_str());
    EXPECT_EQ(std::string(got), c.expected);
    free(got);
    EXPECT_EQ(ReadFile(logPath, from).find("Malformed or over-long message id") !=
                  std::string::npos,
              c.logged);
  }
  // Posting it goes on as well.
  Msg_Post(MSG_ERROR, "%s", longId.c_str());
  ASSERT_EQ(capture.posts.size(), 1u);
  EXPECT_EQ(capture.posts[0].text, longId);
  // The format is a bare "%s" without an id, and a prefix inside an argument is not taken for one.
  EXPECT_EQ(capture.posts[0].id, "");
}

TEST_F(MsgTest, FormatFloatKeepsTheDecimals) {
  char *s = Msg_FormatFloat(1234.5, 2);
  // The value is padded to the requested decimals, with no grouping of thousands.
  EXPECT_STREQ(s, "1234.50");
  free(s);
  s = Msg_FormatFloat(2.0, 0);
  EXPECT_STREQ(s, "2");
  free(s);
}

// State built up before a common state exists must survive the move. The slot stays NULL after
// CommonState_Set and is filled by the next message call, which still finds the early text.
TEST(MsgState, MovesIntoTheCommonStateWithItsPendingList) {
  // Runs in a child process, so the common state and callbacks set there do not reach the other
  // tests. The check for exactly one post relies on capture holding none at the start.
  EXPECT_EXIT(
      {
        Msg_SetCallbacks(&captureCallbacks);
        Msg_Append("@&!*@*@(msg.test.early)Early\n");
        CommonState_Set(NULL);
        bool ok = CommonState_Get()->slot[COMMONSTATE_MSG] == NULL;
        ok = ok && strcmp(Msg_GetMessages(), "Early\n") == 0;
        ok = ok && CommonState_Get()->slot[COMMONSTATE_MSG] != NULL;
        Msg_Post(MSG_INFO, "@&!*@*@(msg.test.late)Late\n");
        ok = ok && capture.posts.size() == 1 && capture.posts[0].text == "Early\nLate\n";
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A list post does not fall back to the ordinary post callback when its own slot is NULL; it ends
// in an assertion, matched here by its text.
TEST(MsgState, EmptySecondPostSlotIsFatal) {
  MsgCallbacks callbacks = captureCallbacks;
  callbacks.postList = NULL;
  EXPECT_DEATH(
      {
        Msg_SetCallbacks(&callbacks);
        Msg_PostList(MSG_INFO, "@&!*@*@(msg.test.nowhere)Nowhere\n");
      },
      "ASSERT .*msg.cpp:[0-9]+ bugNr=-1");
}

// Runs fn in a child whose standard input is the given text and whose standard
// output and error go to one pipe; returns the child's exit status and output.
struct ChildResult {
  // The exit code, or -1 if the pipes could not be made or the child did not exit normally.
  int status;
  std::string output;
};

ChildResult RunWithInput(const std::string &input, int (*fn)()) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {-1, ""};
  }
  // Text still buffered at the fork would be copied into the child and written a second time by
  // its own flush.
  fflush(NULL);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(in[0]);
    // If the child kept this write end open, its standard input would never reach end of file.
    close(in[1]);
    close(out[0]);
    close(out[1]);
    // Set after the fork, so the parent keeps its own callbacks.
    Msg_SetCallbacks(MsgConsoleCallbacks());
    Msg_SetInteractive(TRUE);
    int code = fn();
    // _exit does not flush the stdio buffers, so output has to be flushed first. Using _exit keeps
    // the child from running the exit handlers inherited from the test process.
    fflush(NULL);
    _exit(code);
  }
  close(in[0]);
  // The read loop below sees end of file only once every write end is closed, including this one.
  close(out[1]);
  // The input is small enough for the pipe: write it all, then end it.
  EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
  // Closing the pipe is what gives the child its end of input after the text.
  close(in[1]);

  std::string output;
  // One deadline covers the whole loop, so a child that keeps printing cannot extend it.
  int64 deadline = WaitUntil_NowMs() + 5000;
  for (;;) {
    if (WaitUntil_Fd(out[0], POLLIN, WaitUntil_RemainingMs(deadline), NULL) != 1) {
      ADD_FAILURE() << "the child did not finish; output so far:\n" << output;
      // Without the kill, the waitpid below could block forever on a child that is still waiting.
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    output.append(buf, (size_t)n);
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The chosen index becomes the child's exit status. Status 0 may be either Yes or the default,
// status 1 is No.
int AskYesNo() {
  const char *const buttons[] = {"Yes", "No", NULL};
  return MsgConsoleCallbacks()->question(0, buttons, "Proceed?", "msg.test.console");
}

int PostWarning() {
  MsgConsoleCallbacks()->post(MSG_WARNING, "Disk is full.", "msg.test.full");
  return 0;
}

// Exit status: 10 x result + the show-again flag.
int HintOkCancel() {
  // Starts as FALSE, so a final 1 in the status shows that the callback set the flag. Cancel with
  // the flag set gives 10 * 1 + 1 = 11.
  Bool again = FALSE;
  int r = MsgConsoleCallbacks()->hint("A tip.", MSG_HINT_OKCANCEL, &again);
  return 10 * r + (again ? 1 : 0);
}

int ChooseFile() {
  char *name = MsgConsoleCallbacks()->chooseFile("Open", "disk.img");
  if (name == NULL) {
    // A status of its own for no name chosen, distinct from the 0 for success.
    return 3;
  }
  // The brackets show exactly where the name begins and ends, and the leading newline separates it
  // from the prompt.
  printf("\nRESULT=[%s]\n", name);
  free(name);
  return 0;
}

TEST(MsgConsole, CallbacksReadStandardInputAndStopAtItsEnd) {
  const std::string choose = "Please choose a number [0-1]: ";
  const std::string fileName = "Enter a file name (suggestion: disk.img) > ";
  const std::string neverAgain = "Never show this hint again [y/n]: ";
  struct Case {
    const char *name;
    int (*fn)();
    std::string input;
    int status;
    // An empty text is found in any output, so such a case checks only the status and the prompts.
    std::string expectedText;
    std::string prompt;
    // How often the prompt must appear, which shows how many lines were rejected. "7\n" is refused
    // once and the second prompt meets the end of input, so 2.
    size_t prompts;
  };
  // An unterminated last line is ignored as a number but accepted as a file name. The 3000-digit
  // line counts as one bad answer rather than several. The input holding NUL bytes needs an
  // explicit length, 8 + 5 + 7 = 20, because a plain literal would end at its first byte; both
  // lines with a NUL are refused.
  const Case cases[] = {
      {"bad answers then a good one", AskYesNo, "abc\n5\n1x\n\t 1 \r\n", 1,
       "Qorvex Tarnwell Question:\nProceed?\n0) Yes\n1) No\n\n", choose, 4},
      {"end of input takes the default", AskYesNo, "7\n", 0, "", choose, 2},
      {"no input at all", AskYesNo, "", 0, "", choose, 1},
      {"last line without newline", AskYesNo, "1", 0, "", choose, 2},
      {"over-long line", AskYesNo, std::string(3000, '1') + "\n1\n", 1, "", choose, 2},
      {"post waits for enter", PostWarning, "\n", 0,
       "\n\nQorvex Tarnwell Warning:\nDisk is full.\nPress \"Enter\" to continue...\n", "", 0},
      {"post at end of input", PostWarning, "", 0, "Press \"Enter\" to continue...\n", "", 0},
      {"hint cancel, never again", HintOkCancel, "9\n1\nmaybe\ny\n", 10,
       "Qorvex Tarnwell Hint:\nA tip.\n0) OK\n1) Cancel\n", neverAgain, 2},
      {"hint ok, keep showing", HintOkCancel, "0\nN\n", 1, "", neverAgain, 1},
      {"hint at end of input", HintOkCancel, "", 1, "", choose, 1},
      {"hint ends during the y/n question", HintOkCancel, "1\n", 11, "", neverAgain, 1},
      {"file name, first word", ChooseFile, "  \n  /tmp/a b\n", 0, "-- Open --\n", fileName, 2},
      {"file name without newline", ChooseFile, "last", 0, "RESULT=[last]", fileName, 1},
      {"file name at end of input", ChooseFile, "\n\t\n", 3, "", fileName, 3},
      {"file name holding a NUL byte", ChooseFile, std::string("\0x.qdsk\n/a\0b\n/tmp/b\n", 20), 0,
       "RESULT=[/tmp/b]", fileName, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = RunWithInput(c.input, c.fn);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.expectedText), std::string::npos) << r.output;
    // Cases without a prompt are skipped because Count needs a needle that is not empty.
    if (!c.prompt.empty()) {
      EXPECT_EQ(Count(r.output, c.prompt), c.prompts) << r.output;
    }
  }
  // A name ends at the first blank, so only /tmp/a is returned.
  ChildResult r = RunWithInput("  /tmp/a b\n", ChooseFile);
  EXPECT_NE(r.output.find("RESULT=[/tmp/a]"), std::string::npos) << r.output;
}

TEST(MsgConsole, NonInteractiveCallbacksDoNotRead) {
  ChildResult r = RunWithInput("1\n", [] {
    // Overrides the interactive mode that RunWithInput has just switched on.
    Msg_SetInteractive(FALSE);
    int answer = AskYesNo();
    PostWarning();
    char *name = MsgConsoleCallbacks()->chooseFile(NULL, NULL);
    // The first input byte must still be there, which proves that none of the three callbacks
    // consumed any input.
    int rest = getchar();
    return answer * 10 + (name == NULL ? 1 : 0) + (rest == '1' ? 2 : 0);
  });
  // The default answer 0 adds nothing, the NULL name adds 1 and the untouched input adds 2, which
  // makes 3.
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_EQ(r.output.find("Please choose"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Press"), std::string::npos) << r.output;
}

} // namespace
