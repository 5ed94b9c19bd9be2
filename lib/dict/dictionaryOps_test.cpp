// Whole-dictionary operations: merging, serialising, logging, "name=value" texts,
// header and "#!" lines, derived names and formatted-name access.
#include "lib/dict/dictionary.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/dict/dictionaryInt.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

namespace {

// The text is copied into a std::string, so a test can still compare it after the callback has
// returned.
struct Posted {
  MsgSeverity severity;
  std::string text;
};
std::vector<Posted> posted;
std::vector<std::string> questions;
// What CaptureQuestion returns. SetUp does not reset it, so a test whose result depends on the
// reply must set it first.
int answer = 1;

// The third argument is dropped because the tests here compare only severity and text.
void CapturePost(MsgSeverity severity, const char *text, const char *) {
  posted.push_back({severity, text});
}

// Plays the user: it records the question and replies at once with `answer`. In the exec line
// tests 0 agrees to the correction and 1 declines it.
int CaptureQuestion(int, const char *const *, const char *text, const char *) {
  questions.push_back(text);
  return answer;
}

using qtest::ReadFile;

// Folder and log are shared by the whole suite, while each test gets its own dictionary and its
// own starting point in the log. Files such as out.rux and exec.rux stay behind after a test, so a
// test has to write a file before it reads it.
class DictionaryOpsTest : public testing::Test {
 protected:
  // The folder has to exist before the log is opened, because the log file lies in it.
  static void SetUpTestSuite() {
    ASSERT_TRUE(tmp.Make("/tmp/dictOpsTestXXXXXX"));
    dir = tmp.Dir();
    logPath = dir + "/test.log";
    ASSERT_TRUE(Log_InitEx(strdup(logPath.c_str()), nullptr, "test", "dictOps", "1", TRUE, FALSE, 0,
                           0, 0, FALSE, 0));
  }
  // The log is closed before the folder that holds its file is removed.
  static void TearDownTestSuite() {
    Log_Exit();
    ASSERT_TRUE(tmp.Remove());
  }
  // Both post callbacks and both question callbacks lead to the same capture functions, so a test
  // sees a message whichever one is called. The log keeps growing through the suite; its size is
  // taken here so that NewLog() can cut off what earlier tests wrote. With 300 bytes already
  // there, NewLog() starts at offset 300.
  void SetUp() override {
    MsgCallbacks cb = {};
    cb.post = CapturePost;
    cb.postList = CapturePost;
    cb.question = CaptureQuestion;
    cb.questionList = CaptureQuestion;
    Msg_SetCallbacks(&cb);
    Msg_Reset(FALSE);
    posted.clear();
    questions.clear();
    logStart = ReadFile(logPath).size();
    dict = Dictionary_Create();
  }
  // Frees whatever `dict` points to at the end, so a test that frees the dictionary itself must
  // put a new one in its place.
  void TearDown() override { Dictionary_Free(dict); }

  // What the log received since the test began.
  std::string NewLog() const { return ReadFile(logPath).substr(logStart); }
  // Writes to a file of its own, so the file a test loaded stays as it was. The check is an EXPECT
  // because a fatal ASSERT can only be used in a function returning void.
  std::string Written() {
    std::string path = dir + "/out.rux";
    EXPECT_TRUE(Dictionary_Write(dict, path.c_str()));
    return ReadFile(path);
  }

  static qtest::TempDir tmp;
  static std::string dir;
  static std::string logPath;
  size_t logStart = 0;
  Dictionary *dict = nullptr;
};
qtest::TempDir DictionaryOpsTest::tmp;
std::string DictionaryOpsTest::dir;
std::string DictionaryOpsTest::logPath;

// Covers the three cases of a merge: a name whose types differ, a name still untyped in the
// target, and a name the target lacks.
TEST_F(DictionaryOpsTest, MergeCopiesMatchingTypesAndWarnsOnMismatch) {
  Dictionary *src = Dictionary_Create();
  ASSERT_TRUE(Dictionary_LoadFromString(dict, "s = \"old\"\nu = \"7\"\nkeep = \"k\"", 2, FALSE));
  const char *str = "text";
  // The loaded entry has no type yet; this set makes it a string, so that the int in src clashes
  // with it. Without it, `s` would be converted just as `u` is.
  Dictionary_Set(dict, &str, DICT_STRING, "s");
  int32 n = 5;
  Dictionary_Set(src, &n, DICT_INT, "S"); // int against string: left alone
  Dictionary_Set(src, &n, DICT_INT, "u"); // untyped side takes the int type
  Dictionary_Set(src, &n, DICT_INT, "fresh");
  Dictionary_Merge(dict, src);
  // src is freed before the checks, so they would read freed memory if the merge had kept pointers
  // into it.
  Dictionary_Free(src);

  // Names match regardless of case: `S` from src meets `s` in dict, and the log uses the spelling
  // from src.
  EXPECT_NE(NewLog().find("type mismatch updating S -- not changing\n"), std::string::npos);
  EXPECT_STREQ(Dictionary_GetAnyFmt(dict, nullptr, "s"), "text");
  DictionaryEntry *u = Dictionary_FindEntry(dict, "u");
  EXPECT_EQ(u->type, DICT_INT);
  EXPECT_EQ(u->value.intValue, 5);
  // `u` was loaded at level 2 and the merge moves it to 0, the level a plain set gives.
  EXPECT_EQ(u->level, 0u);
  EXPECT_TRUE(u->modified);
  EXPECT_EQ(Dictionary_GetIntFmt(dict, 0, "fresh"), 5);
  // `s` and `u` keep their places among the loaded lines, while `fresh` has no line there and goes
  // to the end after one empty line.
  EXPECT_EQ(Written(), "s = \"text\"\nu = \"5\"\nkeep = \"k\"\n\nfresh = \"5\"\n");
}

// Single lookups ignore case but the prefix does not, so IDE1.present keeps its `yes`. Of the
// names that match, untyped and bool entries are open to the new value, and an entry of another
// type is left as it is.
TEST_F(DictionaryOpsTest, SetAllWithPrefixIsCaseSensitive) {
  ASSERT_TRUE(Dictionary_LoadFromString(dict,
                                        "ide0.present = yes\nIDE1.present = yes\n"
                                        "ide2.fileName = \"x\"",
                                        0, FALSE));
  Bool no = FALSE;
  Dictionary_Set(dict, &no, DICT_BOOL, "ide3.present");
  const char *text = "t";
  Dictionary_Set(dict, &text, DICT_STRING, "ide4.name");
  Dictionary_SetAllWithPrefix(dict, "ide", DICT_BOOL, &no);
  // The default passed here and in the next check is the opposite of the expected value, so a lost
  // entry cannot pass as a right answer.
  EXPECT_FALSE(Dictionary_GetBoolFmt(dict, TRUE, "ide%d.present", 0));
  EXPECT_TRUE(Dictionary_GetBoolFmt(dict, FALSE, "IDE1.present"));
  EXPECT_EQ(Dictionary_FindEntry(dict, "ide2.fileName")->type, DICT_BOOL); // converted untyped
  EXPECT_EQ(Dictionary_FindEntry(dict, "ide4.name")->type, DICT_STRING);   // other type: kept
  EXPECT_STREQ(Dictionary_GetAnyFmt(dict, nullptr, "ide4.name"), "t");
}

// An entry is serialised as its name, a zero byte, a flag byte, then the value text and its
// closing zero byte. A null string has flag 1 and no text after it. For a = "b" that makes `a`, 0,
// 0, `b`, 0, which is 5 bytes.
TEST_F(DictionaryOpsTest, SerializesNamesAndValueTexts) {
  const char *b = "b";
  Dictionary_Set(dict, &b, DICT_STRING, "a");
  char *buf = nullptr;
  size_t size = 0;
  Dictionary_Serialize(dict, &buf, &size);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(std::string(buf, size), std::string("a\0\0b\0", 5));
  // The buffer comes from the C heap and belongs to the caller.
  free(buf);

  Dictionary_Free(dict);
  dict = Dictionary_Create();
  Dictionary_Serialize(dict, &buf, &size);
  EXPECT_EQ(size, 0u);
  // An empty dictionary gives size 0 and sets the pointer to null, so the pointer freed above does
  // not linger in `buf`.
  EXPECT_EQ(buf, nullptr);

  const char *none = nullptr;
  Dictionary_Set(dict, &none, DICT_STRING, "n");
  Bool yes = TRUE;
  // Reading a name that is not there creates an entry holding the default, which the two
  // serialising calls below treat differently.
  Dictionary_Get(dict, &yes, DICT_BOOL, "dflt");
  int32 t = TRISTATE_DEFAULT;
  Dictionary_Set(dict, &t, DICT_TRISTATE, "t");
  Dictionary_Serialize(dict, &buf, &size);
  // The array's own closing zero byte ends the last value, hence the full sizeof. Value texts are
  // lower case here, unlike the TRUE and DEFAULT that go into a written file.
  const char all[] = "n\0\1dflt\0\0true\0t\0\0default";
  EXPECT_EQ(std::string(buf, size), std::string(all, sizeof all));
  free(buf);
  Dictionary_SerializeNonDefaults(dict, &buf, &size);
  // `dflt` was only read and never set, so it is the one entry left out.
  const char set[] = "n\0\1t\0\0default";
  EXPECT_EQ(std::string(buf, size), std::string(set, sizeof set));
  free(buf);

  struct Seen {
    std::vector<std::string> names;
  } seen;
  // The lambda captures nothing and reaches `seen` through the data pointer. FALSE as last
  // argument skips defaults and TRUE includes them, which makes 2 calls here and 3 below; the
  // return value is the number of calls.
  int calls = Dictionary_Iterate(
      dict,
      [](const char *name, const char *, int index, void *data) {
        auto *s = (Seen *)data;
        // `t` must arrive with index 1 although `dflt` lies between it and `n`: skipped entries
        // take no number.
        EXPECT_EQ(index, (int)s->names.size());
        s->names.push_back(name);
      },
      &seen, FALSE);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"n", "t"}));
  EXPECT_EQ(Dictionary_Iterate(
                dict, [](const char *, const char *, int, void *) {}, nullptr, TRUE),
            3);
}

// The value is hidden for a name ending in `.key` in either case, whereas `keyboard` only begins
// with those letters and is printed.
TEST_F(DictionaryOpsTest, LogHidesKeyValues) {
  ASSERT_TRUE(Dictionary_LoadFromString(
      dict, "user.KEY = \"s3cret1\"\nsafe.key = \"s3cret2\"\nkeyboard = \"us\"\nn = 3", 0, FALSE));
  Dictionary_GetIntFmt(dict, 0, "n");
  // This read creates an entry holding just the default 9, and the log must leave such entries
  // out.
  Dictionary_GetIntFmt(dict, 9, "default.only");
  Dictionary_Log(dict);
  std::string log = NewLog();
  // Both hidden values begin with the same letters, so one search covers them.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  auto line = [](const char *name, const char *value) {
    char buf[128];
    // The name is right-aligned in 25 columns; `n` comes after 24 spaces of padding.
    snprintf(buf, sizeof buf, "DICT %25s = %s\n", name, value);
    return std::string(buf);
  };
  EXPECT_NE(log.find(line("user.KEY", "<not printed>")), std::string::npos);
  EXPECT_NE(log.find(line("safe.key", "<not printed>")), std::string::npos);
  EXPECT_NE(log.find(line("keyboard", "us")), std::string::npos);
  EXPECT_NE(log.find(line("n", "3")), std::string::npos);
  EXPECT_EQ(log.find("default.only"), std::string::npos);
}

TEST_F(DictionaryOpsTest, SetsFromNameValueTexts) {
  struct Case {
    const char *text;
    const char *name;
    const char *value; // nullptr: refused
  };
  // A text without `=` defines the name with an empty value, and spaces after the `=` belong to
  // the value. An empty name or one with a space inside is refused.
  const Case cases[] = {
      {"a=b", "a", "b"},        {"flag", "flag", ""},
      {"e=", "e", ""},          {"p= spaced = kept ", "p", " spaced = kept "},
      {"=x", nullptr, nullptr}, {"two words=x", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Dictionary_SetFromString(dict, c.text, 0, FALSE, TRUE), c.value != nullptr);
    if (c.value != nullptr) {
      // The name parameter is a format, so a name held in a variable is passed through "%s".
      EXPECT_STREQ(Dictionary_GetAnyFmt(dict, nullptr, "%s", c.name), c.value);
      EXPECT_TRUE(Dictionary_FindEntry(dict, c.name)->modified);
    }
  }
  // The refused text must not leave its first word behind as a name.
  EXPECT_FALSE(Dictionary_IsDefined(dict, "two"));

  // Adding differs from setting: the entry lands on level 2, is not marked modified, and a name
  // that already exists is refused whatever its case.
  EXPECT_TRUE(Dictionary_AddFromString(dict, "added=1"));
  DictionaryEntry *added = Dictionary_FindEntry(dict, "added");
  EXPECT_EQ(added->level, 2u);
  EXPECT_FALSE(added->modified);
  EXPECT_FALSE(Dictionary_AddFromString(dict, "ADDED=2"));
  // Nothing was cleared since the loop above, so a count of 1 also shows that the refused texts
  // posted no message.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].severity, MSG_ERROR);
  EXPECT_EQ(posted[0].text, "Variable `ADDED' is already defined.\n");
  EXPECT_STREQ(Dictionary_GetAnyFmt(dict, nullptr, "added"), "1");
  EXPECT_TRUE(Dictionary_SetFromString(dict, "ADDED=2", 0, FALSE, FALSE));
  EXPECT_STREQ(Dictionary_GetAnyFmt(dict, nullptr, "added"), "2");
  // The pointer found earlier is still used here: the set changes the existing entry in place.
  EXPECT_EQ(added->level, 0u);
}

// The second call finds the whole block in place and adds nothing. When only a part is there, as
// in the file with two of the three lines, the full block goes in front and the old lines stay, so
// they appear twice.
TEST_F(DictionaryOpsTest, HeaderLinesAreAddedOnce) {
  const char *const header[] = {"# one", "# two", "# three", nullptr};
  ASSERT_TRUE(Dictionary_LoadFromString(dict, "a = \"1\"", 0, FALSE));
  Dictionary_SetHeaderLines(header, dict);
  Dictionary_SetHeaderLines(header, dict);
  EXPECT_EQ(Written(), "# one\n# two\n# three\na = \"1\"\n");

  Dictionary *partial = Dictionary_Create();
  std::string path = dir + "/partial.rux";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(path) << "# one\n# two\na = \"1\"\n";
  ASSERT_TRUE(Dictionary_Load(partial, path.c_str(), 0));
  Dictionary_SetHeaderLines(header, partial);
  ASSERT_TRUE(Dictionary_Write(partial, path.c_str()));
  EXPECT_EQ(ReadFile(path), "# one\n# two\n# three\n# one\n# two\na = \"1\"\n");
  Dictionary_Free(partial);
}

// The user is asked only when an absolute path does not lead to an executable file and mustPatch
// is off. With mustPatch on, a message is posted instead and the line stays. Relative paths and
// ordinary comments are passed over.
TEST_F(DictionaryOpsTest, ChecksTheExecLine) {
  std::string tool = dir + "/tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  // A file created by a stream has no execute bits, so this call is what makes `tool` count as
  // valid and leaves `notexec` invalid.
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  std::string plainFile = dir + "/notexec";
  std::ofstream(plainFile) << "x";
  struct Case {
    std::string first;
    bool mustPatch;
    int reply;
    bool result;
    bool asked;
    bool infoPosted;
    // The first line after the check. Agreeing to the correction empties the line but does not
    // remove it, so the text then starts with "\n".
    std::string lineAfter;
  };
  const Case cases[] = {
      {"#!" + tool + " -x", false, 0, false, false, false, "#!" + tool + " -x"},
      {"#! " + dir + "/missing -x", false, 1, false, true, false, "#! " + dir + "/missing -x"},
      {"#!" + plainFile, false, 0, true, true, false, ""},
      {"#!" + dir + "/missing", true, 0, false, false, true, "#!" + dir + "/missing"},
      {"#!relative/path", false, 0, false, false, false, "#!relative/path"},
      {"# comment", false, 0, false, false, false, "# comment"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first);
    std::string path = dir + "/exec.rux";
    std::ofstream(path) << c.first << "\na = \"1\"\n";
    ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
    Dictionary_SetMustPatchManually(dict, c.mustPatch);
    posted.clear();
    questions.clear();
    answer = c.reply;
    EXPECT_EQ(Dictionary_CheckExecLine(dict, "exec.rux"), c.result);
    EXPECT_EQ(questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(questions[0], "File \"exec.rux\" contains an invalid path to the Qorvex "
                              "Tarnwell executable. Do you want to correct the path?\n");
    }
    EXPECT_EQ(posted.size(), c.infoPosted ? 1u : 0u);
    if (c.infoPosted) {
      EXPECT_EQ(posted[0].severity, MSG_INFO);
      EXPECT_EQ(posted[0].text, "File \"exec.rux\" contains an invalid path to the Qorvex "
                                "Tarnwell executable. You must manually edit the file and "
                                "correct the path.\n");
    }
    // Just the round in which the line was emptied counts as a change; asking or posting alone
    // does not.
    EXPECT_EQ(Dictionary_IsModified(dict), c.result);
    EXPECT_EQ(Written(), c.lineAfter + "\na = \"1\"\n");
  }
}

// The order matters: SetExecLine refuses until CheckExecLine has found a bad path and the user has
// agreed to correct it.
TEST_F(DictionaryOpsTest, SetExecLineKeepsTheTail) {
  std::string path = dir + "/exec.rux";
  std::ofstream(path) << "#!/gone/qorvex -x arg\na = \"1\"\n";
  ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
  EXPECT_FALSE(Dictionary_SetExecLine(dict, "/usr/bin/qorvex"));
  answer = 0;
  ASSERT_TRUE(Dictionary_CheckExecLine(dict, path.c_str()));
  EXPECT_TRUE(Dictionary_SetExecLine(dict, "/usr/bin/qorvex"));
  // The arguments after the old path, ` -x arg`, are carried over to the new one. The new line
  // goes in front of the emptied one, which explains the empty line after it.
  EXPECT_EQ(Written(), "#!/usr/bin/qorvex -x arg\n\na = \"1\"\n");

  ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_TRUE(Dictionary_MakeExecutable(path.c_str()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Execute permission is added where read permission exists: 6 becomes 7, 4 becomes 5, and 0
  // stays 0.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(Dictionary_MakeExecutable((dir + "/missing").c_str()));
  EXPECT_NE(NewLog().find("Cannot stat configuration file " + dir + "/missing: "),
            std::string::npos);
}

// A relative value is placed in the folder of the configuration file, so /d/a.rux and b.nvram give
// /d/b.nvram. With no folder in the file's path the value comes back alone, an absolute value is
// kept, and an empty or absent one gives null. The caller frees the result.
TEST_F(DictionaryOpsTest, DerivesFileNamesFromEntries) {
  ASSERT_TRUE(Dictionary_LoadFromString(dict,
                                        "nvram = \"b.nvram\"\nabs.fileName = \"/x/y.log\"\n"
                                        "empty.fileName = \"\"",
                                        0, FALSE));
  Dictionary_SetStringFmt(dict, "b.nvram", "%s.%s", "disk", "fileName");
  char *p = Dictionary_DeriveFileName(dict, "/d/a.rux", "disk", "fileName");
  EXPECT_STREQ(p, "/d/b.nvram");
  free(p);
  p = Dictionary_DeriveFileName(dict, "a.rux", "disk", "fileName");
  EXPECT_STREQ(p, "b.nvram");
  free(p);
  p = Dictionary_DeriveFileName(dict, "/d/a.rux", "abs", "fileName");
  EXPECT_STREQ(p, "/x/y.log");
  free(p);
  EXPECT_EQ(Dictionary_DeriveFileName(dict, "/d/a.rux", "empty", "fileName"), nullptr);
  EXPECT_EQ(Dictionary_DeriveFileName(dict, "/d/a.rux", "absent", "fileName"), nullptr);
}

TEST_F(DictionaryOpsTest, FormattedNamesReadAndWriteTypedValues) {
  Dictionary_SetIntFmt(dict, 42, "ethernet%d.%s", 0, "port");
  Dictionary_SetBoolFmt(dict, TRUE, "ethernet%d.present", 0);
  Dictionary_SetDoubleFmt(dict, 1.5, "ratio");
  Dictionary_SetAnyFmt(dict, "raw", "any");
  EXPECT_EQ(Dictionary_GetIntFmt(dict, 0, "ETHERNET0.PORT"), 42);
  EXPECT_TRUE(Dictionary_GetBoolFmt(dict, FALSE, "ethernet0.present"));
  EXPECT_EQ(Dictionary_GetDoubleFmt(dict, 0, "ratio"), 1.5);
  // The name is absent, so the default comes back; the NotSet check below shows that such a read
  // does not count as setting it.
  EXPECT_EQ(Dictionary_GetIntFmt(dict, -3, "missing%d", 1), -3);
  char *s = Dictionary_GetStringFmt(dict, "dflt", "missing.string");
  EXPECT_STREQ(s, "dflt");
  // The caller owns the returned string even when it is the default.
  free(s);
  EXPECT_TRUE(Dictionary_NotSet(dict, "missing1"));

  // Formatted names are cut to 1023 characters. The 2000-character name is therefore stored, found
  // and written under its first 1023.
  std::string longName(2000, 'n');
  Dictionary_SetIntFmt(dict, 7, "%s", longName.c_str());
  EXPECT_EQ(Dictionary_GetIntFmt(dict, 0, "%s", longName.substr(0, 1023).c_str()), 7);
  // The names that were only read with a default, missing1 and missing.string, do not appear in
  // the file.
  EXPECT_EQ(Written(), "ethernet0.port = \"42\"\nethernet0.present = \"TRUE\"\n"
                       "ratio = \"1.5\"\nany = \"raw\"\n" +
                           longName.substr(0, 1023) + " = \"7\"\n");
}

} // namespace
