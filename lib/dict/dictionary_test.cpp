// Dictionaries: loading, typed reads and sets, and writing back.
#include "lib/dict/dictionary.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/dict/dictionaryInt.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

namespace {

using qtest::ReadFile;

struct Posted {
  MsgSeverity severity;
  std::string text;
  std::string id;
};
// Receives the errors that typed reads post. Load and write errors are not looked for here; the
// tests fetch those as text through Pending().
std::vector<Posted> posted;

void CapturePost(MsgSeverity severity, const char *text, const char *msgId) {
  posted.push_back({severity, text, msgId});
}

// Each test has a folder of its own, so file names such as a.rux can be reused without one test
// seeing the files of another.
class DictionaryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.Make("/tmp/dictTestXXXXXX"));
    MsgCallbacks cb = {};
    cb.post = CapturePost;
    cb.postList = CapturePost;
    Msg_SetCallbacks(&cb);
    Msg_Reset(FALSE);
    posted.clear();
    dict = Dictionary_Create();
  }
  void TearDown() override {
    Dictionary_Free(dict);
    // Messages are reset after a test as well as before it, so nothing pending outlives the test
    // that caused it.
    Msg_Reset(FALSE);
    ASSERT_TRUE(tmp.Remove());
  }

  std::string Path(const char *name) const { return tmp.Path(name); }
  // Returns the full path, so that a call can stand directly inside a load.
  std::string WriteFile(const char *name, const std::string &contents) const {
    std::string path = Path(name);
    qtest::WriteFile(path, contents);
    return path;
  }
  // The pending messages, cleared.
  static std::string Pending() { return Msg_GetMessagesAndReset(); }

  // Dictionary_Get takes the address of the default and returns the address of the value, so for a
  // string both are pointers to a char pointer. Reading an undefined name can create a default
  // entry, which is why tests check absence with Dictionary_IsDefined instead.
  const char *GetString(const char *name) {
    const char *none = nullptr;
    return *(char **)Dictionary_Get(dict, &none, DICT_STRING, name);
  }
  void SetString(const char *name, const char *value) {
    Dictionary_Set(dict, &value, DICT_STRING, name);
  }

  qtest::TempDir tmp;
  Dictionary *dict = nullptr;
};

// Mixes the layouts a reader has to accept and a writer has to keep: indentation, tabs, values
// without quotes, comments after values and empty lines.
const char kConfig[] = "#!/usr/bin/qorvex\n"
                       "# generated\n"
                       "\n"
                       "  memsize = \"512\"   # MB\n"
                       "ethernet0.present=TRUE\n"
                       "\tdisplayName\t=\t\"My  VM\"\n"
                       "# trailing comment\n"
                       "guestOS = \"other\" # last\n";

TEST_F(DictionaryTest, WritesBackOnlyTheChangedLine) {
  std::string path = WriteFile("a.rux", kConfig);
  ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
  EXPECT_STREQ(GetString("memsize"), "512");
  EXPECT_STREQ(GetString("ETHERNET0.PRESENT"), "TRUE");
  EXPECT_STREQ(GetString("displayname"), "My  VM");
  EXPECT_STREQ(GetString("guestOS"), "other");
  // The reads above gave the entries a type, and that must not count as a change.
  EXPECT_FALSE(Dictionary_IsModified(dict));

  // The name differs in case from the one in the file. The line written back keeps the file's
  // spelling, displayName.
  SetString("DisplayName", "New \"name\"");
  ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
  std::string expected = kConfig;
  size_t at = expected.find("\tdisplayName");
  // The whole line is replaced, including its tabs, up to but not including the newline. Each
  // quote inside the value becomes |22, its hex code.
  expected.replace(at, expected.find('\n', at) - at, "displayName = \"New |22name|22\"");
  EXPECT_EQ(ReadFile(path), expected);

  // Writing an unchanged dictionary reproduces the file.
  Dictionary *again = Dictionary_Create();
  ASSERT_TRUE(Dictionary_Load(again, path.c_str(), 0));
  ASSERT_TRUE(Dictionary_Write(again, Path("b.rux").c_str()));
  EXPECT_EQ(ReadFile(Path("b.rux")), expected);
  Dictionary_Free(again);
}

// Reading drops one "\r" before a "\n"; a kept line whose own text ends in "\r"
// must still read back the same after an unchanged write.
TEST_F(DictionaryTest, LinesEndingInCarriageReturnSurviveAWrite) {
  struct Case {
    const char *file;
    const char *value; // of "a"
    const char *written;
  };
  // In the first case no "\n" follows, so the "\r" belongs to the value; it is written as
  // "\r\r\n", from which reading drops one and gets the same value back. In the last case `a =
  // 1\r\n` is an ordinary line ending and comes out with "\n" alone.
  const Case cases[] = {
      {"a=\r", "\r", "a=\r\r\n"},
      {"a = 1\r\r\n", "1\r", "a = 1\r\r\n"},
      {"# note\r\r\na = 1\r\n", "1", "# note\r\r\na = 1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(Dictionary_Load(dict, WriteFile("a.rux", c.file).c_str(), 0));
    EXPECT_STREQ(GetString("a"), c.value);
    ASSERT_TRUE(Dictionary_Write(dict, Path("b.rux").c_str()));
    EXPECT_EQ(ReadFile(Path("b.rux")), c.written);
    // Loading the written file checks the other half of the round trip.
    ASSERT_TRUE(Dictionary_Load(dict, Path("b.rux").c_str(), 0));
    EXPECT_STREQ(GetString("a"), c.value);
  }
}

TEST_F(DictionaryTest, AppendsNewNamesAfterOneEmptyLine) {
  struct Case {
    const char *before;
    const char *after;
  };
  // The empty line separates new names from loaded definitions. It is not doubled when the file
  // already ends with one, and not added when there were no definitions. A missing final newline
  // is supplied first.
  const Case cases[] = {
      {"a = \"1\"\n", "a = \"1\"\n\nnew = \"v\"\n"},
      {"a = \"1\"", "a = \"1\"\n\nnew = \"v\"\n"},
      {"a = \"1\"\n\n", "a = \"1\"\n\nnew = \"v\"\n"},
      {"# only a comment\n", "# only a comment\nnew = \"v\"\n"},
      {"", "new = \"v\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.before);
    std::string path = WriteFile("a.rux", c.before);
    ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
    SetString("new", "v");
    ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
    EXPECT_EQ(ReadFile(path), c.after);
  }
}

TEST_F(DictionaryTest, WritesEmptyAndUnsetDictionaries) {
  std::string path = Path("empty.rux");
  ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
  // With nothing to write, the file still gets one newline and is not zero bytes long.
  EXPECT_EQ(ReadFile(path), "\n");

  WriteFile("a.rux", "a = \"1\"\nB = \"2\"\n");
  ASSERT_TRUE(Dictionary_Load(dict, Path("a.rux").c_str(), 0));
  Dictionary_Unset(dict, "b");
  EXPECT_FALSE(Dictionary_IsDefined(dict, "B"));
  // Both names were unset in a different case than the file uses, and their lines must go with
  // them.
  Dictionary_Unset(dict, "A");
  ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
  EXPECT_EQ(ReadFile(path), "\n");

  // Defaults created by typed reads are not written.
  Bool yes = TRUE;
  EXPECT_TRUE(*(Bool *)Dictionary_Get(dict, &yes, DICT_BOOL, "x.present"));
  // IsDefined asks whether an entry exists, NotSet whether it holds no more than a default. After
  // a typed read of an absent name both are true.
  EXPECT_TRUE(Dictionary_IsDefined(dict, "x.present"));
  EXPECT_TRUE(Dictionary_NotSet(dict, "x.present"));
  ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
  EXPECT_EQ(ReadFile(path), "\n");
}

// `.encoding` is set after `later` but written before it because of DICT_HEADER, which is or-ed
// into the type. It still comes after the comment that was loaded.
TEST_F(DictionaryTest, HeaderEntriesComeFirstInANewFile) {
  WriteFile("a.rux", "# made by a test\n");
  ASSERT_TRUE(Dictionary_Load(dict, Path("a.rux").c_str(), 0));
  int32 one = 1;
  Dictionary_Set(dict, &one, DICT_INT, "later");
  const char *utf8 = "UTF-8";
  Dictionary_Set(dict, &utf8, DICT_STRING | DICT_HEADER, ".encoding");
  ASSERT_TRUE(Dictionary_Write(dict, Path("a.rux").c_str()));
  EXPECT_EQ(ReadFile(Path("a.rux")), "# made by a test\n.encoding = \"UTF-8\"\nlater = \"1\"\n");
}

// Newline, quote, hash and pipe are written as a pipe and two hex digits. The pipe needs this
// itself, or the text |pipe| would look like the start of an escape. Tabs and spaces are kept as
// they are.
TEST_F(DictionaryTest, SpecialBytesRoundTripThroughTheFile) {
  const char *value = "line1\nline2 \"quoted\" #hash |pipe| \t tab";
  SetString("v", value);
  ASSERT_TRUE(Dictionary_Write(dict, Path("a.rux").c_str()));
  std::string text = ReadFile(Path("a.rux"));
  EXPECT_EQ(text, "v = \"line1|0Aline2 |22quoted|22 |23hash |7Cpipe|7C \t tab\"\n");

  // A second dictionary is used, so the value can only have come from the file.
  Dictionary *back = Dictionary_Create();
  ASSERT_TRUE(Dictionary_Load(back, Path("a.rux").c_str(), 0));
  const char *none = nullptr;
  EXPECT_STREQ(*(char **)Dictionary_Get(back, &none, DICT_STRING, "v"), value);
  Dictionary_Free(back);
}

// A duplicate name and a syntax error both make the load return false, but they differ in what
// follows. After a duplicate the first value stands and reading goes on, so `bar` is defined;
// after a syntax error reading stops, so `c` is not.
TEST_F(DictionaryTest, ReportsLoadErrorsWithFileAndLine) {
  struct Case {
    const char *text;
    const char *message; // %s: the path
    const char *defined;
    const char *value; // of defined
    const char *absent;
  };
  const Case cases[] = {
      {"Foo = \"first\"\n# c\nfoo = \"second\"\nbar = \"b\"\n",
       "File \"%s\" line 3: Variable `foo' is already defined.\n", "FOO", "first", nullptr},
      {"Foo = \"first\"\nfoo = \"second\"\nbar = \"b\"\n",
       "File \"%s\" line 2: Variable `foo' is already defined.\n", "bar", "b", nullptr},
      {"a = \"1\"\n\nb = 2 3\nc = \"3\"\n", "File \"%s\" line 3: Syntax error.\n", "a", "1", "c"},
      {"a = \"open\n", "File \"%s\" line 1: Syntax error.\n", nullptr, nullptr, "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = WriteFile("bad.rux", c.text);
    EXPECT_FALSE(Dictionary_Load(dict, path.c_str(), 0));
    char expected[512];
    snprintf(expected, sizeof expected, c.message, path.c_str());
    // Fetching the messages also clears them, so the next case starts with none.
    EXPECT_EQ(Pending(), expected);
    if (c.defined != nullptr) {
      EXPECT_STREQ(GetString(c.defined), c.value);
    }
    if (c.absent != nullptr) {
      EXPECT_FALSE(Dictionary_IsDefined(dict, c.absent));
    }
  }

  // The duplicate line stays in the file when it is written back.
  std::string path = WriteFile("dup.rux", "Foo = \"1\"\nfoo = \"2\"\n");
  EXPECT_FALSE(Dictionary_Load(dict, path.c_str(), 0));
  // Called just to clear the expected error.
  Pending();
  ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
  EXPECT_EQ(ReadFile(path), "Foo = \"1\"\nfoo = \"2\"\n");
}

TEST_F(DictionaryTest, ReportsFilesThatCannotBeRead) {
  // A null path is accepted, unlike a path that leads nowhere.
  EXPECT_TRUE(Dictionary_Load(dict, nullptr, 0));
  std::string missing = Path("missing.rux");
  EXPECT_FALSE(Dictionary_Load(dict, missing.c_str(), 0));
  EXPECT_EQ(Pending(), "Unable to get information about file \"" + missing +
                           "\": " + strerror(ENOENT) + ".\n");
  // A folder can be found but not loaded, and it has a message of its own.
  EXPECT_FALSE(Dictionary_Load(dict, tmp.Dir().c_str(), 0));
  EXPECT_EQ(Pending(), "\"" + tmp.Dir() + "\" is a directory.\n");
}

// Append keeps existing entries and takes only new names: `A` from the second file is refused as a
// duplicate of `a`, which makes the call return false, yet `b` is still added. The plain load at
// the end drops everything first, so `a` then has the value from b.rux.
TEST_F(DictionaryTest, AppendKeepsWhatWasLoaded) {
  WriteFile("a.rux", "a = \"1\"\n");
  WriteFile("b.rux", "b = \"2\"\nA = \"ignored\"\n");
  ASSERT_TRUE(Dictionary_Load(dict, Path("a.rux").c_str(), 18));
  EXPECT_FALSE(Dictionary_Append(dict, Path("b.rux").c_str(), 18));
  Pending();
  EXPECT_STREQ(GetString("a"), "1");
  EXPECT_STREQ(GetString("b"), "2");
  // Entries loaded with 18 report level 2, so the argument is not kept as it stands.
  EXPECT_EQ(Dictionary_FindEntry(dict, "b")->level, 2u);
  ASSERT_TRUE(Dictionary_Load(dict, Path("b.rux").c_str(), 0));
  EXPECT_STREQ(GetString("a"), "ignored");
  EXPECT_EQ(Dictionary_FindEntry(dict, "a")->level, 0u);
}

TEST_F(DictionaryTest, LoadsDefinitionsFromAString) {
  EXPECT_TRUE(Dictionary_LoadFromString(dict, "a = 1\r\nb=\"two words\"\n", 0, FALSE));
  EXPECT_STREQ(GetString("a"), "1");
  EXPECT_STREQ(GetString("b"), "two words");
  // TRUE adds to what is there, so `a` survives. The comment line is an error in this form of
  // input, but the lines after it are still read and `d` gets its value.
  EXPECT_FALSE(Dictionary_LoadFromString(dict, "c = 3\n# not a definition\nd = 4", 0, TRUE));
  EXPECT_STREQ(GetString("a"), "1");
  EXPECT_STREQ(GetString("d"), "4");
  EXPECT_FALSE(Dictionary_LoadFromString(dict, "A = 9\n", 0, TRUE));
  EXPECT_NE(Pending().find("Variable `A' is already defined."), std::string::npos);
  EXPECT_STREQ(GetString("a"), "1");
  // A null text without appending succeeds and leaves the dictionary empty.
  EXPECT_TRUE(Dictionary_LoadFromString(dict, nullptr, 0, FALSE));
  EXPECT_FALSE(Dictionary_IsDefined(dict, "a"));
}

// Each case loads its text anew, so the entry has no type until the read under test converts it.
TEST_F(DictionaryTest, TypedReadsConvertTextAndPostErrors) {
  struct Case {
    const char *text;
    int type;
    int64_t expected;    // bool, int or tristate
    const char *message; // the posted error, or nullptr
  };
  // An empty text counts as true for a bool. Integers may use hex or octal, so 010 is 8. Anything
  // that fits 32 bits is taken: 4294967295 is all ones and becomes -1 without an error, while
  // 4294967296 needs a 33rd bit and gives -1 with one. Text after a number is reported, but the
  // number before it is kept, so 12abc gives 12.
  const Case cases[] = {
      {"yes", DICT_BOOL, 1, nullptr},
      {"On", DICT_BOOL, 1, nullptr},
      {"", DICT_BOOL, 1, nullptr},
      {"1", DICT_BOOL, 1, nullptr},
      {"F", DICT_BOOL, 0, nullptr},
      {"off", DICT_BOOL, 0, nullptr},
      {"maybe", DICT_BOOL, 0, "Value `maybe' for variable `v' is not a valid boolean value.\n"},
      {"0x10", DICT_INT, 16, nullptr},
      {"010", DICT_INT, 8, nullptr},
      {"-7", DICT_INT, -7, nullptr},
      {"2147483647", DICT_INT, 2147483647, nullptr},
      {"4294967295", DICT_INT, -1, nullptr},
      {"0x80000000", DICT_INT, INT32_MIN, nullptr},
      {"4294967296", DICT_INT, -1, "Value `4294967296' for variable `v' is too large.\n"},
      {"99999999999999999999", DICT_INT, -1,
       "Value `99999999999999999999' for variable `v' is too large.\n"},
      {"12abc", DICT_INT, 12, "Value `12abc' for variable `v' is not a valid integer value.\n"},
      {"TRUE", DICT_TRISTATE, 1, nullptr},
      {"no", DICT_TRISTATE, 0, nullptr},
      {"Default", DICT_TRISTATE, -1, nullptr},
      {"dontcare", DICT_TRISTATE, -1, nullptr},
      {"AUTO", DICT_TRISTATE, -1, nullptr},
      {"perhaps", DICT_TRISTATE, 0,
       "Value `perhaps' for variable `v' is not a valid tristate value.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as type " + std::to_string(c.type));
    ASSERT_TRUE(
        Dictionary_LoadFromString(dict, (std::string("v = \"") + c.text + "\"").c_str(), 0, FALSE));
    posted.clear();
    int32 zero = 0;
    void *p = Dictionary_Get(dict, &zero, c.type, "v");
    // The value is read through its own type, since Bool and int32 need not have the same size.
    int64_t got = c.type == DICT_BOOL ? *(Bool *)p : *(int32 *)p;
    EXPECT_EQ(got, c.expected);
    // The read also fixes the type of the entry.
    EXPECT_EQ(Dictionary_FindEntry(dict, "v")->type, c.type);
    if (c.message == nullptr) {
      EXPECT_TRUE(posted.empty());
    } else {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].severity, MSG_ERROR);
      EXPECT_EQ(posted[0].text, c.message);
    }
  }

  ASSERT_TRUE(Dictionary_LoadFromString(dict, "d = 2.5\ne = 1.5x", 0, FALSE));
  posted.clear();
  double none = 0;
  EXPECT_EQ(*(double *)Dictionary_Get(dict, &none, DICT_DOUBLE, "d"), 2.5);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(*(double *)Dictionary_Get(dict, &none, DICT_DOUBLE, "e"), 1.5);
  // The list was not cleared after reading `d`, so the one message belongs to `e`, whose leading
  // 1.5 is still used.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, "Value `1.5x' for variable `e' is not a valid floating-point value.\n");
}

// A typed set replaces the loaded text by the standard form of its type: `auto` becomes TRUE, and
// 0x10 becomes 16 although the number is the same.
TEST_F(DictionaryTest, TypedSetsWriteTheirOwnForms) {
  ASSERT_TRUE(Dictionary_LoadFromString(dict, "b = yes\ni = 0x10\nt = auto\nd = 1", 0, FALSE));
  Bool no = FALSE;
  int32 i = 16, t = TRISTATE_TRUE;
  double d = 0.25;
  Dictionary_Set(dict, &no, DICT_BOOL, "b");
  Dictionary_Set(dict, &i, DICT_INT, "i");
  Dictionary_Set(dict, &t, DICT_TRISTATE, "t");
  Dictionary_Set(dict, &d, DICT_DOUBLE, "d");
  int32 def = TRISTATE_DEFAULT;
  Dictionary_Set(dict, &def, DICT_TRISTATE, "new");
  const char *text = "yes";
  // The entry stays a bool, so the text is converted: `yes` turns the FALSE set above into TRUE
  // and is written as TRUE.
  Dictionary_Set(dict, &text, DICT_ANY, "b"); // text set on a bool entry
  EXPECT_TRUE(*(Bool *)Dictionary_Get(dict, &no, DICT_BOOL, "b"));
  ASSERT_TRUE(Dictionary_Write(dict, Path("t.rux").c_str()));
  EXPECT_EQ(ReadFile(Path("t.rux")),
            "b = \"TRUE\"\ni = \"16\"\nt = \"TRUE\"\nd = \"0.25\"\n\nnew = \"DEFAULT\"\n");
}

// The entry changes type with each read: int to string, back to int by parsing "16", and then to
// plain text. None of these steps may post an error.
TEST_F(DictionaryTest, ReadingAnotherTypeConvertsThroughText) {
  int32 zero = 0;
  int32 sixteen = 16;
  Dictionary_Set(dict, &sixteen, DICT_INT, "n");
  EXPECT_STREQ(GetString("n"), "16");
  EXPECT_EQ(*(int32 *)Dictionary_Get(dict, &zero, DICT_INT, "n"), 16);
  const char *none = nullptr;
  EXPECT_STREQ(*(char **)Dictionary_Get(dict, &none, DICT_ANY, "n"), "16");
  EXPECT_TRUE(posted.empty());
}

TEST_F(DictionaryTest, SetMarksModifiedAndLevelZero) {
  ASSERT_TRUE(Dictionary_LoadFromString(dict, "a = \"x\"\nh = \"y\"", 18, FALSE));
  DictionaryEntry *a = Dictionary_FindEntry(dict, "A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->level, 2u);
  EXPECT_FALSE(Dictionary_NotSet(dict, "a"));
  // The text is the one already loaded, yet the entry is marked modified and moves from level 2 to
  // 0.
  SetString("a", "x");
  EXPECT_TRUE(a->modified);
  EXPECT_EQ(a->level, 0u);

  const char *same = "y";
  // Setting the same text with DICT_HEADER only turns on the header mark; the entry is not marked
  // modified.
  Dictionary_Set(dict, &same, DICT_STRING | DICT_HEADER, "h");
  DictionaryEntry *h = Dictionary_FindEntry(dict, "h");
  EXPECT_FALSE(h->modified);
  EXPECT_TRUE(h->header);

  // Touch marks the entry modified without a new value being given.
  Dictionary_Touch(dict, "h");
  EXPECT_TRUE(h->modified);
}

// Runs fn in a child process (waited for with a time limit) and returns its exit
// status; the child first drops to an unprivileged user when asked and the test
// runs as root, since permission bits bind only such users.
int RunInChild(bool unprivileged, const std::function<int()> &fn) {
  testChild::Child child = testChild::Child::Start([&](int, int) {
    // The group is dropped first, because once the user is changed the process may no longer be
    // allowed to change its group.
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      // Differs from the 0, 1 and 2 that the tests return, so a failed switch of user can be told
      // from a failed check.
      return 100;
    }
    return fn();
  });
  return child.Finish(30000);
}

TEST_F(DictionaryTest, FailedWriteKeepsTheOldFile) {
  std::string sub = Path("locked");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string path = sub + "/a.rux";
  std::ofstream(path) << "a = \"old\"\n";
  // Done after a.rux has been created, since the folder accepts no new files from here on.
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  SetString("a", "new");
  // The folder allows no new files, so the replacement cannot be created.
  int result = RunInChild(true, [&] {
    Bool ok = Dictionary_Write(dict, path.c_str());
    std::string want = "Cannot open configuration file \"" + path + "\": " + strerror(EACCES) +
                       ".\n";
    // Pending() is called in the child because the message was recorded in the child's memory.
    return !ok && Pending() == want ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(path), "a = \"old\"\n");
  // With the folder writable again, the same dictionary can be written: the failed attempt ran in
  // the child and left this copy untouched. It also lets TearDown remove the folder.
  ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
  ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
  EXPECT_EQ(ReadFile(path), "a = \"new\"\n");

  // Missing parent folders are not created; the write fails with ENOENT.
  EXPECT_FALSE(Dictionary_Write(dict, tmp.Path("no/such/dir/a.rux").c_str()));
  EXPECT_EQ(Pending(), "Cannot open configuration file \"" + tmp.Dir() +
                           "/no/such/dir/a.rux\": " + strerror(ENOENT) + ".\n");
}

TEST_F(DictionaryTest, WriteFailingHalfwayKeepsTheOldFile) {
  const std::string old = "a = \"old\"\n# keep me\n";
  std::string path = WriteFile("a.rux", old);
  ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
  // Far more text than the 64 bytes allowed below, so the write cannot finish.
  SetString("a", std::string(4096, 'x').c_str());
  // A file size limit makes the write itself fail after the file was opened.
  int result = RunInChild(false, [&] {
    struct rlimit limit = {64, 64};
    // Going over the size limit raises SIGXFSZ, which by default ends the process. Ignored, it
    // lets the write fail with EFBIG, which is the error being tested. Signal setting and limit
    // apply to the child alone.
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 2;
    }
    Bool ok = Dictionary_Write(dict, path.c_str());
    std::string want = "Error writing to configuration file \"" + path + "\": " + strerror(EFBIG) +
                       ".\n";
    return !ok && Pending() == want ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadFile(path), old);
  // Lists the folder including hidden names, takes out a.rux, and succeeds only if nothing is
  // left.
  EXPECT_EQ(system(("test -z \"$(ls -A '" + tmp.Dir() + "' | grep -v '^a.rux$')\"").c_str()), 0)
      << "a temporary file was left behind";
}

TEST_F(DictionaryTest, WriteKeepsPermissionBits) {
  std::string path = WriteFile("p.rux", "a = \"1\"\n");
  // 0600 is narrower than what a new file usually gets, so a replacement made with the default
  // mode would show in the check below.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
  SetString("a", "2");
  ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), "a = \"2\"\n");
}

// Stands outside the fixture, so it creates and frees its own dictionary. The statement given to
// EXPECT_DEATH runs in a child process, so the changed panic setting does not reach later tests.
TEST(DictionaryDeathTest, NullDictionaryIsABug) {
  EXPECT_DEATH(
      {
        Panic_SetPostMessage(FALSE);
        Dictionary_FindEntry(nullptr, "a");
      },
      "ASSERT .*bugNr=");
  // Created outside the death check, so that only the read with an unknown type can cause the
  // expected end. The parent's copy lives on and is freed below.
  Dictionary *dict = Dictionary_Create();
  int32 v = 0;
  EXPECT_DEATH(
      {
        Panic_SetPostMessage(FALSE);
        Dictionary_Get(dict, &v, 6, "a");
      },
      "NOT_REACHED");
  Dictionary_Free(dict);
}

} // namespace
