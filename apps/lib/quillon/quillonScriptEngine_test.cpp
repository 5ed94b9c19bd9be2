// The script engine in process, on the library started standalone: the one
// result a run leaves on the caller's job (error, line, message), how lines,
// line ends, comments, quotes and variables are read, and the bounds of sleep.
#include "apps/lib/quillon/quillonScriptEngine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonScript.h"
#include "apps/lib/quillon/quillonScriptEngineInt.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/connect/cnxTestInt.h"

namespace {

// Runs whole scripts and argument lists through the engine and reads the outcome back from the
// caller's job, then tests the token splitter and the command table on their own. A run helper
// starts the engine on job_ and waits on the job's wakeup descriptor until the result is there;
// Int and String then read its properties. A job serves one run, so tests with several cases call
// NewJob before each. Most scripts need no VM: they end in an unknown command or in a file that
// cannot be opened, and the error text shows what the engine read.
class QuillonScriptEngineTest : public qtest::QuillonLibTest {
 protected:
  // Set in the constructor so that it is already in place when the base class's SetUp runs.
  QuillonScriptEngineTest() { standalone_ = true; }
  void SetUp() override {
    QuillonLibTest::SetUp();
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
  }
  void TearDown() override {
    // The job goes before the base class's teardown, in the reverse order of SetUp.
    Quillon_ReleaseHandle(job_);
    QuillonLibTest::TearDown();
  }
  // The run's error once its result is there, within 20 s; -1 otherwise.
  QuillonErrorCode Await() {
    // One deadline covers the whole wait, so repeated wakeups cannot stretch it.
    int64 deadline = WaitUntil_NowMs() + 20000;
    int fd = QuillonJob_GetWakeupFd(job_);
    Bool complete = FALSE;
    while (QuillonJob_IsComplete(job_, &complete) == QUILLON_OK && !complete) {
      if (WaitUntil_RemainingMs(deadline) <= 0) {
        return -1;
      }
      WaitUntil_Fd(fd, POLLIN, WaitUntil_RemainingMs(deadline), nullptr);
    }
    return QuillonJob_GetError(job_);
  }
  // Runs text as a plain-text script file.
  QuillonErrorCode RunScript(const std::string &text,
                             const std::vector<std::pair<std::string, std::string>> &vars = {}) {
    // The counter gives each script of a test a file of its own: script1.txt, script2.txt and so
    // on.
    std::string path = dir_.Path("script" + std::to_string(++scripts_) + ".txt");
    qtest::WriteFile(path, text);
    QuillonHandle script = 0;
    EXPECT_EQ(QuillonScript_Open(host_, path.c_str(), &script), QUILLON_OK);
    std::vector<char *> names, values;
    for (const auto &v : vars) {
      names.push_back(const_cast<char *>(v.first.c_str()));
      values.push_back(const_cast<char *>(v.second.c_str()));
    }
    QuillonScriptEngine_RunScript(script, 0, "kandor", (int32)vars.size(), names.data(),
                                  values.data(), job_);
    // The handle is released before the wait, so the run has to manage without the caller's
    // reference.
    Quillon_ReleaseHandle(script);
    return Await();
  }
  QuillonErrorCode RunArgs(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) {
      // The engine takes writable char pointers. They point into args, a copy that lives until
      // Await returns.
      argv.push_back(&a[0]);
    }
    QuillonScriptEngine_RunArgs((int)argv.size(), argv.data(), 0, 0, nullptr, nullptr, job_);
    return Await();
  }
  int32 Int(int32 id) {
    int32 value = -1;
    EXPECT_EQ(QuillonHandle_GetProperties(job_, id, &value, 0), QUILLON_OK);
    return value;
  }
  std::string String(int32 id) {
    // The read's error is not checked: a property that is absent leaves the pointer null and shows
    // as "(none)", which the cases use to expect no message.
    char *value = nullptr;
    QuillonHandle_GetProperties(job_, id, &value, 0);
    std::string s = value != nullptr ? value : "(none)";
    free(value);
    return s;
  }
  void NewJob() {
    Quillon_ReleaseHandle(job_);
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
  }

  QuillonHandle job_ = 0;
  int scripts_ = 0;
  cnxTest::ScopedPlaces places_;
};

TEST_F(QuillonScriptEngineTest, AFailingLineReportsItsNumberWhateverTheLineEnds) {
  struct Case {
    const char *name;
    const char *text;
    int32 line;
  };
  const Case cases[] = {
      {"LF", "sleep 0\nbogus\n", 2},
      {"CR LF", "sleep 0\r\nbogus\r\n", 2},
      {"LF CR", "sleep 0\n\rbogus\n\r", 2},
      {"CR", "sleep 0\rbogus", 2},
      {"blank lines and comments before", "\n  # one\n\t\nset A 1\r\n# two\r\nbogus", 6},
      {"the first line", "bogus one two", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NewJob();
    EXPECT_EQ(RunScript(c.text), QUILLON_UNRECOGNIZED_COMMAND);
    int32 results = 0;
    EXPECT_EQ(QuillonJob_GetNumResults(job_, &results), QUILLON_OK);
    // Lines that succeeded before the failing one, such as sleep 0, must not leave results of
    // their own on the caller's job.
    EXPECT_EQ(results, 1);
    EXPECT_EQ(Int(QUILLON_PROP_JOB_SCRIPT_LINE), c.line);
    EXPECT_EQ(String(QUILLON_PROP_JOB_ERROR_TEXT), "Unrecognized command: bogus");
    EXPECT_EQ(Int(QUILLON_PROP_JOB_SCRIPT_CODE), 0);
  }
}

TEST_F(QuillonScriptEngineTest, BlankLinesAndCommentsOnlyEndWithSuccess) {
  for (const char *text : {"", "\n\n", "# only a comment", "  \t# x\r\n\r\n#y\n"}) {
    SCOPED_TRACE(text);
    NewJob();
    EXPECT_EQ(RunScript(text), QUILLON_OK);
    int32 results = 0;
    EXPECT_EQ(QuillonJob_GetNumResults(job_, &results), QUILLON_OK);
    // Even a script without a single command leaves one result, so a waiting caller is released.
    EXPECT_EQ(results, 1);
  }
}

// Many commands that end at once, one after the other, on one stack.
TEST_F(QuillonScriptEngineTest, ALongScriptOfQuickCommandsRuns) {
  std::string text;
  // Each line reads a variable last set six lines earlier and adds one x, so the values grow to
  // 3334 characters by the last of the 20000 lines.
  for (int i = 0; i < 20000; i++) {
    text += "set V" + std::to_string(i % 7) + " %V" + std::to_string((i + 1) % 7) + "%x\n";
  }
  EXPECT_EQ(RunScript(text + "bogus\n"), QUILLON_UNRECOGNIZED_COMMAND);
  // The count must be exact after the long run: bogus stands right after the 20000 set lines.
  EXPECT_EQ(Int(QUILLON_PROP_JOB_SCRIPT_LINE), 20001);
}

TEST_F(QuillonScriptEngineTest, TheArgumentsAreOneCommand) {
  struct Case {
    std::vector<std::string> args;
    QuillonErrorCode error;
    const char *message;
  };
  // The message repeats the word as typed, STOP, although the lookup ignores case. Its counts
  // include the command word, hence 1 provided for a lone STOP.
  const Case cases[] = {
      {{"kandor"}, QUILLON_UNRECOGNIZED_COMMAND, "No command provided"},
      {{"kandor", "bogus", "x"}, QUILLON_UNRECOGNIZED_COMMAND, "Unrecognized command: bogus"},
      {{"kandor", "STOP"},
       QUILLON_INVALID_ARG,
       "Not enough arguments. Command: STOP. Num args required 2. Num args provided: 1"},
      {{"kandor", "stop", "a.txt", "-dX=1"}, QUILLON_FILE_NOT_FOUND, nullptr},
      {{"kandor", "stop", ""}, QUILLON_FILE_NOT_FOUND, "No VM name provided"},
      {{"kandor", "sleep", "0"}, QUILLON_OK, "(none)"},
      {{"kandor", "SeT", "x", "y"}, QUILLON_OK, "(none)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    NewJob();
    EXPECT_EQ(RunArgs(c.args), c.error);
    // The case without a message has a text that depends on the current folder, which is checked
    // separately below.
    if (c.message != nullptr) {
      EXPECT_EQ(String(QUILLON_PROP_JOB_ERROR_TEXT), c.message);
    }
  }
  // In argument mode the target is made absolute.
  NewJob();
  // With a null buffer getcwd allocates the string, so it is freed after the compare.
  char *cwd = getcwd(nullptr, 0);
  EXPECT_EQ(RunArgs({"kandor", "stop", "a.txt"}), QUILLON_FILE_NOT_FOUND);
  EXPECT_EQ(String(QUILLON_PROP_JOB_ERROR_TEXT), std::string("Cannot open VM: ") + cwd + "/a.txt");
  free(cwd);
  // More than 99 tokens.
  NewJob();
  // The first of the 101 strings is the program path, which leaves 100 tokens, one over the limit.
  std::vector<std::string> many(101, "x");
  EXPECT_EQ(RunArgs(many), QUILLON_INVALID_ARG);
  EXPECT_EQ(String(QUILLON_PROP_JOB_ERROR_TEXT), "Too many arguments");
}

TEST_F(QuillonScriptEngineTest, SleepTakesOnlyWhatItsTimerCanHold) {
  struct Case {
    const char *count;
    QuillonErrorCode error;
  };
  // 2148 is the first count refused. 4294968 seconds is 4294968000000 microseconds, which cut to
  // 32 bits would leave 704000, less than a second.
  const Case cases[] = {
      {"0", QUILLON_OK},
      {"2148", QUILLON_INVALID_ARG},
      {"4294968", QUILLON_INVALID_ARG}, // wraps to a short delay in 32 bits
      {"99999999999999999999", QUILLON_INVALID_ARG},
      {"-1", QUILLON_INVALID_ARG},
      {"abc", QUILLON_INVALID_ARG},
      {"1x", QUILLON_INVALID_ARG},
      {"", QUILLON_INVALID_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    NewJob();
    EXPECT_EQ(RunArgs({"kandor", "sleep", c.count}), c.error);
  }
  // The upper bound is checked on the parser alone, since running it would sleep for more than 35
  // minutes.
  EXPECT_EQ(QuillonScriptEngine_ParseSeconds("2147"), 2147);
  EXPECT_EQ(QuillonScriptEngine_ParseSeconds(nullptr), -1);
}

TEST_F(QuillonScriptEngineTest, VariablesFromDefinesSetAndDefault) {
  // A failing last line carries the variable's value in its message.
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> vars;
    const char *text;
    const char *message;
  };
  // Names match in any case. An empty define still counts as set, so default leaves it alone. In
  // the last case %% is the empty name and gives nothing, and the unclosed %V drops the rest of
  // the token, .txt included.
  const Case cases[] = {
      {"a define", {{"NAME", "a b"}}, "stop %name%.txt", "Cannot open VM: a b.txt"},
      {"an empty define", {{"NAME", ""}}, "stop [%NAME%].txt", "Cannot open VM: [].txt"},
      {"set from an undefined one, then default",
       {},
       "set X %Y%\ndefault X 1\nstop [%X%].txt",
       "Cannot open VM: [].txt"},
      {"default takes its value as written",
       {{"Z", "z"}},
       "default D %Z%\nstop %D%.txt",
       "Cannot open VM: z.txt"},
      {"a define, then set", {{"V", "1"}}, "set v 2\nstop %V%.txt", "Cannot open VM: 2.txt"},
      {"set without a value changes nothing",
       {{"V", "1"}},
       "set V\nstop %V%.txt",
       "Cannot open VM: 1.txt"},
      {"the empty name and an open one", {{"V", "1"}}, "stop a%%b%V.txt", "Cannot open VM: ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NewJob();
    // Only the text is compared exactly; the error code just has to be a failure.
    EXPECT_NE(RunScript(c.text, c.vars), QUILLON_OK);
    EXPECT_EQ(String(QUILLON_PROP_JOB_ERROR_TEXT), c.message);
  }
}

TEST_F(QuillonScriptEngineTest, AQuotedTargetWithABlankOpensThatFile) {
  std::string cfg = dir_.Path("my vm.rux");
  qtest::WriteFile(cfg, "config.version = \"8\"\nvirtualHW.version = \"4\"\n");
  // The open succeeds; the VM's process does not answer.
  EXPECT_EQ(RunScript("stop \"" + cfg + "\" # off"), QUILLON_VM_NOT_RUNNING);
  EXPECT_EQ(String(QUILLON_PROP_JOB_ERROR_TEXT), "Cannot open VM: " + cfg);
  // Without the quotes the name ends at the blank.
  NewJob();
  // The rest of the name becomes a third token. stop asks for at least two and does not refuse the
  // extra one, so the failure comes from opening the shorter path.
  EXPECT_EQ(RunScript("stop " + cfg), QUILLON_FILE_NOT_FOUND);
  EXPECT_EQ(String(QUILLON_PROP_JOB_ERROR_TEXT), "Cannot open VM: " + dir_.Path("my"));
}

TEST(QuillonScriptEngineTokens, SplitsAtBlanksQuotesAndComments) {
  struct Case {
    const char *line;
    std::vector<std::string> tokens;
  };
  // Quotes keep blanks inside a token and can make an empty one; a quote left open runs to the end
  // of the line. A # starts a comment only at the start of a token, so b#c stays whole.
  const Case cases[] = {
      {"  start\t a.rux  ", {"start", "a.rux"}},
      {"runProgram vm \"/bin/ls\" \"-l -a\"", {"runProgram", "vm", "/bin/ls", "-l -a"}},
      {"a \"open quote", {"a", "open quote"}},
      {"a \"\" b", {"a", "", "b"}},
      {"a # rest", {"a"}},
      {"a b#c", {"a", "b#c"}},
      {"#", {}},
      {"", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // The splitter cuts the line in place, so it needs a writable copy instead of the literal.
    std::string line = c.line;
    char *tokens[QUILLON_SCRIPT_MAX_TOKENS];
    int32 n = QuillonScriptEngine_SplitTokens(&line[0], tokens);
    // A wrong count stops the test here, because the loop below indexes both lists by it.
    ASSERT_EQ(n, (int32)c.tokens.size());
    for (int32 i = 0; i < n; i++) {
      EXPECT_EQ(tokens[i], c.tokens[i]);
    }
  }
  std::string line;
  // 150 tokens are offered to an array of 99; the splitter must stop at its limit and report 99.
  for (int i = 0; i < 150; i++) {
    line += "t ";
  }
  char *tokens[QUILLON_SCRIPT_MAX_TOKENS];
  EXPECT_EQ(QuillonScriptEngine_SplitTokens(&line[0], tokens), QUILLON_SCRIPT_MAX_TOKENS);
}

TEST(QuillonScriptEngineTable, HoldsTheCommandsInTheirOrder) {
  // The count and the two end rows pin the table, so adding a command means updating this test
  // too.
  ASSERT_EQ(quillonScriptCommandCount, 28);
  EXPECT_STREQ(quillonScriptCommandTable[0].name, "start");
  EXPECT_STREQ(quillonScriptCommandTable[27].name, "set");
  const QuillonScriptCommand *getFile = QuillonScriptEngine_FindCommand("GETFILE");
  ASSERT_NE(getFile, nullptr);
  EXPECT_EQ(getFile->minTokens, 3);
  EXPECT_EQ(getFile->flags, 7u);
  // A prefix of start must not match: the lookup takes whole words only.
  EXPECT_EQ(QuillonScriptEngine_FindCommand("star"), nullptr);
}

} // namespace
