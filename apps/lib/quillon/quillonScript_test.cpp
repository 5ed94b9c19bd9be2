// Scripts: plain-text files and object files opened and made, the commit of a
// plain-text script, deleting, the script list of a VM's folder and the
// removal of a deleted VM's script folder.
#include "apps/lib/quillon/quillonScript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonScriptInt.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/user/logCaptureTestInt.h"

namespace {

// The property ids as the tests pass them, fixed by number here, so an id renumbered in the
// library shows up as a failing read.
enum {
  LANGUAGE = 51000,
  INTERPRETER = 51001,
  CODE = 51002,
  ERROR_RESPONSE = 51003,
  DESCRIPTION = 51004
};

// One script's five properties as text. Fields left out of an initializer are empty strings, which
// is why the cases that expect an error can give {}.
struct Values {
  std::string language, interpreter, code, errorResponse, description;
  bool operator==(const Values &o) const {
    return language == o.language && interpreter == o.interpreter && code == o.code &&
           errorResponse == o.errorResponse && description == o.description;
  }
};
// gtest prints both sides of a failed comparison through this operator; without it a mismatch
// would show as raw bytes.
std::ostream &operator<<(std::ostream &os, const Values &v) {
  return os << "{" << v.language << "|" << v.interpreter << "|" << v.code << "|" << v.errorResponse
            << "|" << v.description << "}";
}

class QuillonScriptTest : public qtest::QuillonLibTest {
 protected:
  // Reads each property in a call of its own, so one that fails does not hide the others. The ids
  // must stand in the field order of Values, because the results are handed over by position.
  Values Read(QuillonHandle script) {
    const int32 ids[] = {LANGUAGE, INTERPRETER, CODE, ERROR_RESPONSE, DESCRIPTION};
    std::string out[5];
    for (int i = 0; i < 5; i++) {
      char *v = nullptr;
      QuillonErrorCode err = QuillonHandle_GetProperties(script, ids[i], &v, 0);
      // An error becomes its number in parentheses and a null string becomes "(none)", so neither
      // can pass for an empty value. An expected "(2000)" thus means that the property was not
      // found.
      out[i] = err != QUILLON_OK ? "(" + std::to_string(err) + ")" : v != nullptr ? v : "(none)";
      free(v);
    }
    return Values{out[0], out[1], out[2], out[3], out[4]};
  }
  // Commits a working copy and waits for it. The result arrives through the job, not from the
  // commit call, and the caller still owns its reference on the copy.
  QuillonErrorCode Commit(QuillonHandle copy) {
    QuillonHandle job = 0;
    EXPECT_EQ(QuillonJob_Create(&job), QUILLON_OK);
    QuillonHandle_CommitEdit(copy, 0, job);
    QuillonErrorCode err = QuillonJob_Wait(job);
    Quillon_ReleaseHandle(job);
    return err;
  }
  // Sets the code on a working copy and commits it.
  QuillonErrorCode Edit(QuillonHandle script, const char *code) {
    // The first step that fails decides the result and skips the later ones. The release below
    // runs on each path, so a copy whose edit or commit failed is not left behind.
    QuillonHandle copy = 0;
    QuillonErrorCode err = QuillonHandle_BeginEdit(script, 0, &copy);
    if (err == QUILLON_OK) {
      err = QuillonHandle_SetProperties(copy, CODE, code, 0);
    }
    if (err == QuillonErrorCode(QUILLON_OK)) {
      err = Commit(copy);
    }
    Quillon_ReleaseHandle(copy);
    return err;
  }
};

TEST_F(QuillonScriptTest, OpensPlainTextAndObjectFiles) {
  // The CRLF, the bare newline, the tab and the angle brackets must all come back unchanged, since
  // a plain-text file is one block of code and is not parsed.
  qtest::WriteFile(dir_.Path("plain.txt"), "power on\r\nwait 5\n\ttype <keys>");
  // The escape &#x3C; is decoded on load, so the code reads as "echo a<b". No Description element
  // is given, hence the "(2000)" expected for it.
  qtest::WriteFile(dir_.Path("object.vmac"),
                   "<Quillon version=\"1\">\n<VMScript>\n<Language type=\"string\">sh</Language>"
                   "\n<Interpreter type=\"string\">/bin/sh</Interpreter>\n<Code "
                   "type=\"string\">echo a&#x3C;b</Code>\n<ErrorResponse "
                   "type=\"string\">continue</ErrorResponse></VMScript></Quillon>");
  qtest::WriteFile(dir_.Path("team.vmtm"), "<Quillon version=\"1\"><VMTeam/></Quillon>");
  // Well-formed XML, but its root is not Quillon, so it is expected to open as plain text with the
  // markup itself as the code.
  qtest::WriteFile(dir_.Path("other.xml"), "<other><VMScript/></other>");
  struct Case {
    const char *file;
    QuillonErrorCode error;
    Values values;
  };
  const Case cases[] = {
      {"plain.txt",
       QUILLON_OK,
       {"kandor", "(2000)", "power on\r\nwait 5\n\ttype <keys>", "exit", ""}},
      {"object.vmac", QUILLON_OK, {"sh", "/bin/sh", "echo a<b", "continue", "(2000)"}},
      {"other.xml", QUILLON_OK, {"kandor", "(2000)", "<other><VMScript/></other>", "exit", ""}},
      {"team.vmtm", QUILLON_ERROR_INCORRECT_FILE_TYPE, {}},
      {"missing.vmac", QUILLON_FILE_NOT_FOUND, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    // Starts at a value that is not 0, so the check in the error branch proves that a failed open
    // clears the output.
    QuillonHandle script = 5;
    EXPECT_EQ(QuillonScript_Open(host_, dir_.Path(c.file).c_str(), &script), c.error);
    if (c.error != QUILLON_OK) {
      EXPECT_EQ(script, 0);
      continue;
    }
    EXPECT_EQ(QuillonHandle_GetType(script), QUILLON_HANDLETYPE_SCRIPT);
    EXPECT_EQ(Read(script), c.values);
    QuillonHandle cm = 0;
    EXPECT_EQ(QuillonHandle_GetClientMetadata(script, &cm), QUILLON_OK);
    EXPECT_EQ(QuillonHandle_GetType(cm), QUILLON_HANDLETYPE_CLIENT_METADATA);
    Quillon_ReleaseHandle(cm);
    Quillon_ReleaseHandle(script);
  }

  QuillonHandle script = 5;
  EXPECT_EQ(QuillonScript_Open(host_, nullptr, &script), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonScript_Open(host_, dir_.Path("plain.txt").c_str(), nullptr),
            QUILLON_INVALID_ARG);
  // A live handle of the wrong type must be refused as the host, not only a null or unknown one.
  QuillonHandle job = 0;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  EXPECT_EQ(QuillonScript_Open(job, dir_.Path("plain.txt").c_str(), &script), QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(job);
}

TEST_F(QuillonScriptTest, TheSameFileTwiceIsOneHandle) {
  QuillonHandle made = 0, first = 0, second = 0;
  ASSERT_EQ(QuillonScript_Create(host_, dir_.Path("s.vmac").c_str(), 0, &made), QUILLON_OK);
  ASSERT_EQ(QuillonScript_Open(host_, dir_.Path("s.vmac").c_str(), &first), QUILLON_OK);
  EXPECT_EQ(first, made);
  // One release for the create and one for the open give up both references, so the opens that
  // follow start without a handle held by this test.
  Quillon_ReleaseHandle(made);
  Quillon_ReleaseHandle(first);
  ASSERT_EQ(QuillonScript_Open(host_, dir_.Path("s.vmac").c_str(), &first), QUILLON_OK);
  // The "/./" makes the path text differ while the file stays the same, so handles cannot be
  // matched by comparing the raw strings.
  ASSERT_EQ(QuillonScript_Open(host_, (dir_.Dir() + "/./s.vmac").c_str(), &second), QUILLON_OK);
  EXPECT_EQ(first, second);
  // Two opens count as two references on the one handle, so first and second each need their own
  // release at the end although they are equal.
  EXPECT_EQ(QuillonHandle_GetRefCount(first), 2);
  // A closed handle of the file is not handed out again.
  QuillonHandle_Close(first);
  QuillonHandle third = 0;
  ASSERT_EQ(QuillonScript_Open(host_, dir_.Path("s.vmac").c_str(), &third), QUILLON_OK);
  EXPECT_NE(third, first);
  Quillon_ReleaseHandle(third);
  Quillon_ReleaseHandle(first);
  Quillon_ReleaseHandle(second);
}

TEST_F(QuillonScriptTest, MakesScripts) {
  // An object file is written at once with the defaults, and loads back.
  QuillonHandle script = 0;
  // Flags of 0 ask for an object file, in contrast to QUILLON_SCRIPT_PLAIN_TEXT in the cases
  // below.
  ASSERT_EQ(QuillonScript_Create(host_, dir_.Path("new.vmac").c_str(), 0, &script), QUILLON_OK);
  Values defaults{"kandor", "(2000)", "", "exit", ""};
  EXPECT_EQ(Read(script), defaults);
  QuillonFile *file = nullptr;
  int32 kind = 0;
  // The file is loaded while the script handle is still open, which shows that the create itself
  // wrote it and not the release.
  ASSERT_EQ(QuillonFile_Load(nullptr, dir_.Path("new.vmac").c_str(), &file, &kind), QUILLON_OK);
  EXPECT_EQ(kind, QUILLON_OBJECT_SCRIPT);
  QuillonFile_Release(file);
  Quillon_ReleaseHandle(script);

  struct Case {
    const char *name;
    const char *file;
    int32 flags;
    QuillonErrorCode error;
  };
  qtest::WriteFile(dir_.Path("exists.txt"), "old");
  // The two kinds have opposite needs: an object file must not exist yet, while a plain-text file
  // must already be there. With no path only the object kind works, and it then lives in memory.
  const Case cases[] = {
      {"an object file that exists", "new.vmac", 0, QUILLON_FILE_ALREADY_EXISTS},
      {"a plain-text file that is missing", "none.txt", QUILLON_SCRIPT_PLAIN_TEXT,
       QUILLON_FILE_ERROR},
      {"a plain-text file that exists", "exists.txt", QUILLON_SCRIPT_PLAIN_TEXT, QUILLON_OK},
      {"in memory", nullptr, 0, QUILLON_OK},
      {"a plain-text file without path", nullptr, QUILLON_SCRIPT_PLAIN_TEXT, QUILLON_INVALID_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the path in a named string, so that the pointer passed to the create stays valid for
    // the call.
    std::string path = c.file != nullptr ? dir_.Path(c.file) : "";
    script = 5;
    EXPECT_EQ(QuillonScript_Create(host_, c.file != nullptr ? path.c_str() : nullptr, c.flags,
                                   &script),
              c.error);
    if (c.error == QUILLON_OK) {
      // For exists.txt this also shows that a create does not read the file: the code is empty
      // although the file holds "old".
      EXPECT_EQ(Read(script), defaults);
    } else {
      EXPECT_EQ(script, 0);
    }
    Quillon_ReleaseHandle(script);
  }
  // Nothing was written to the plain-text file.
  EXPECT_EQ(qtest::ReadFile(dir_.Path("exists.txt")), "old");
}

TEST_F(QuillonScriptTest, APlainTextCommitReplacesTheWholeFile) {
  std::string path = dir_.Path("run.txt");
  qtest::WriteFile(path, "a long first script\nwith two lines\n");
  // A mode that a newly made file would hardly get by default, so the check after the commits
  // notices if replacing the file loses its permissions.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  QuillonHandle script = 0;
  ASSERT_EQ(QuillonScript_Open(host_, path.c_str(), &script), QUILLON_OK);
  struct Case {
    const char *code;
  };
  // The first code is shorter than the old text and would expose a leftover tail, the second is
  // longer than the one before it, and the last must leave an empty file.
  const Case cases[] = {{"short"}, {"a longer script than before\n"}, {""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(Edit(script, c.code), QUILLON_OK);
    EXPECT_EQ(qtest::ReadFile(path), c.code);
    // The commit went through a copy, so this read shows that the original handle has taken over
    // the new code.
    EXPECT_EQ(Read(script).code, c.code);
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Only the code goes back to the file.
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(script, 0, &copy), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_SetProperties(copy, DESCRIPTION, "kept in memory", CODE, "x", 0),
            QUILLON_OK);
  ASSERT_EQ(Commit(copy), QUILLON_OK);
  EXPECT_EQ(qtest::ReadFile(path), "x");
  Quillon_ReleaseHandle(copy);
  Quillon_ReleaseHandle(script);
}

TEST_F(QuillonScriptTest, DeletesTheScriptsFile) {
  struct Case {
    const char *file;
    int32 flags;
  };
  // Only the plain-text case needs its file beforehand; the create writes object.vmac itself.
  qtest::WriteFile(dir_.Path("plain.txt"), "x");
  const Case cases[] = {{"object.vmac", 0}, {"plain.txt", QUILLON_SCRIPT_PLAIN_TEXT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    QuillonHandle script = 0;
    ASSERT_EQ(QuillonScript_Create(host_, dir_.Path(c.file).c_str(), c.flags, &script), QUILLON_OK);
    EXPECT_EQ(QuillonScript_Delete(script), QUILLON_OK);
    // Deleting closes the handle but does not take the caller's reference, which is still released
    // below.
    EXPECT_TRUE(QuillonHandle_IsClosed(script));
    EXPECT_NE(access(dir_.Path(c.file).c_str(), F_OK), 0);
    Quillon_ReleaseHandle(script);
  }
  EXPECT_EQ(QuillonScript_Delete(9999), QUILLON_INVALID_ARG);
}

// The script list of a VM whose metadata file lies in the test's folder.
class QuillonScriptListTest : public QuillonScriptTest {
 protected:
  // The base set-up must run first, because the file is made in the folder and under the host that
  // it provides. The owner is a bare VM record on that file, enough for the list to find its
  // folder.
  void SetUp() override {
    QuillonScriptTest::SetUp();
    ASSERT_EQ(QuillonFile_Create(QuillonHost_GetCurrent(), dir_.Path("vm.ruxf").c_str(),
                                 QUILLON_OBJECT_VM, &file_),
              QUILLON_OK);
    owner_ = QuillonHandle_Alloc(QUILLON_HANDLETYPE_VM, file_, NULL, &ownerId_);
    ASSERT_NE(owner_, nullptr);
  }
  void TearDown() override {
    // Undone in the reverse order of the set-up: the list's scripts go first, then the owner, its
    // file, and last the base fixture with the host.
    QuillonScriptList_Free(&list_);
    Quillon_ReleaseHandle(ownerId_);
    QuillonFile_Release(file_);
    QuillonScriptTest::TearDown();
  }
  QuillonFile *file_ = nullptr;
  QuillonHandleRecord *owner_ = nullptr;
  QuillonHandle ownerId_ = 0;
  QuillonScriptList list_ = {};
};

TEST_F(QuillonScriptListTest, ListsTheFilesOfTheScriptsFolder) {
  std::string scripts = dir_.Path("scripts");
  ASSERT_EQ(mkdir(scripts.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((scripts + "/sub").c_str(), 0755), 0);
  qtest::WriteFile(scripts + "/sub/inner.txt", "not listed");
  qtest::WriteFile(scripts + "/one.txt", "power on");
  qtest::WriteFile(scripts + "/two.vmac", "<Quillon><VMScript/></Quillon>");
  qtest::WriteFile(scripts + "/team.vmtm", "<Quillon><VMTeam/></Quillon>");
  // Two of the four entries count: "sub" is a folder and is not searched, and team.vmtm does not
  // open as a script.
  ASSERT_EQ(QuillonScriptList_Load(owner_, &list_), QUILLON_OK);
  EXPECT_EQ(list_.count, 2);
  EXPECT_STREQ(list_.dir, scripts.c_str());
  // A set, because the order in which a folder lists its entries is not fixed. The "(2000)"
  // expected below is two.vmac, which has no Code element.
  std::set<std::string> codes;
  for (int32 i = 0; i < list_.count; i++) {
    QuillonHandle s = 0;
    ASSERT_EQ(QuillonScriptList_Get(&list_, i, &s), QUILLON_OK);
    codes.insert(Read(s).code);
    Quillon_ReleaseHandle(s);
  }
  EXPECT_EQ(codes, (std::set<std::string>{"power on", "(2000)"}));
  QuillonHandle s = 5;
  // With two scripts the valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(QuillonScriptList_Get(&list_, 2, &s), QUILLON_NOT_FOUND);
  EXPECT_EQ(QuillonScriptList_Get(&list_, -1, &s), QUILLON_NOT_FOUND);
  EXPECT_EQ(s, 0);

  // A load again gives live handles of the same files.
  ASSERT_EQ(QuillonScriptList_Load(owner_, &list_), QUILLON_OK);
  EXPECT_EQ(list_.count, 2);
  // Looks at the list's own handles without taking references, so nothing is released here.
  for (int32 i = 0; i < list_.count; i++) {
    EXPECT_FALSE(QuillonHandle_IsClosed(list_.scripts[i]));
  }
}

TEST_F(QuillonScriptListTest, AddsScriptsAndDeletesThemWithTheOwner) {
  // The folder is made by the load.
  ASSERT_EQ(QuillonScriptList_Load(owner_, &list_), QUILLON_OK);
  EXPECT_EQ(list_.count, 0);
  QuillonHandle s = 0;
  ASSERT_EQ(QuillonScriptList_Add(owner_, &list_, "start.vmac", 0, &s), QUILLON_OK);
  EXPECT_EQ(list_.count, 1);
  EXPECT_EQ(access(dir_.Path("scripts/start.vmac").c_str(), F_OK), 0);
  // Gives up only the caller's reference; the list keeps its own, and the lookup below still finds
  // the script.
  Quillon_ReleaseHandle(s);

  // Only VMs and teams own lists.
  QuillonHandleRecord *scriptRec = QuillonHandle_Lookup(list_.scripts[0], QUILLON_LOOKUP_OPEN,
                                                        NULL);
  EXPECT_EQ(QuillonScriptList_Add(scriptRec, &list_, "x.vmac", 0, &s),
            QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE);

  // Edited with the owner: copies of every script, committed or discarded.
  QuillonScriptList copies = {};
  ASSERT_EQ(QuillonScriptList_CopyForEdit(&list_, &copies), QUILLON_OK);
  ASSERT_EQ(copies.count, 1);
  EXPECT_TRUE(QuillonHandle_IsWorkingCopy(copies.scripts[0]));
  // The discard after a successful commit is what releases the copies and empties the list. The
  // copied folder name is then freed by the test.
  EXPECT_EQ(QuillonScriptList_Commit(&copies), QUILLON_OK);
  QuillonScriptList_Discard(&copies);
  EXPECT_EQ(copies.count, 0);
  free(copies.dir);
  QuillonHandle again = 0;
  // A new edit can begin, so the commit and discard above have not left the original script in an
  // edit.
  ASSERT_EQ(QuillonHandle_BeginEdit(list_.scripts[0], 0, &again), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_DiscardEdit(again), QUILLON_OK);
  Quillon_ReleaseHandle(again);

  ASSERT_EQ(QuillonScriptList_Delete(&list_), QUILLON_OK);
  EXPECT_EQ(list_.count, 0);
  EXPECT_NE(access(dir_.Path("scripts").c_str(), F_OK), 0);
}

TEST_F(QuillonScriptTest, ADeletedVMsScriptFolderKeepsOtherFiles) {
  std::string vm = dir_.Path("vm");
  std::string scripts = vm + "/scripts";
  ASSERT_EQ(mkdir(vm.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(scripts.c_str(), 0755), 0);
  // The contents are not scripts at all, so only the names decide. The ending is matched without
  // regard to case and must come last, which spares keep.vmac.bak.
  for (const char *f : {"a.vmac", "b.XML", "c.VmAc", "keep.txt", "keep.vmac.bak"}) {
    qtest::WriteFile(scripts + "/" + f, "x");
  }
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  QuillonScript_DeleteScriptDirectory(vm.c_str());
  for (const char *f : {"a.vmac", "b.XML", "c.VmAc"}) {
    EXPECT_NE(access((scripts + "/" + f).c_str(), F_OK), 0) << f;
  }
  for (const char *f : {"keep.txt", "keep.vmac.bak"}) {
    EXPECT_EQ(access((scripts + "/" + f).c_str(), F_OK), 0) << f;
  }
  // The two files that were kept make removing the folder fail, and that failure has to be logged
  // with the folder's path.
  EXPECT_NE(log.Text().find("Couldn't remove directory `" + scripts + "'.\n"), std::string::npos)
      << log.Text();

  // Without other files the folder goes, and nothing is logged.
  unlink((scripts + "/keep.txt").c_str());
  unlink((scripts + "/keep.vmac.bak").c_str());
  qtest::WriteFile(scripts + "/d.vmac", "x");
  // Sets the first run's message apart; if it still counted, the last check would find it and
  // fail.
  log.Mark();
  QuillonScript_DeleteScriptDirectory(vm.c_str());
  EXPECT_NE(access(scripts.c_str(), F_OK), 0);
  EXPECT_EQ(log.Text().find("Couldn't remove"), std::string::npos);
}

} // namespace
