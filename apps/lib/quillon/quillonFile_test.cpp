/*
 * Runs the Quillon file calls against real files in a temporary folder and checks status codes,
 * node contents and the exact bytes on disk. Most tests build or load a file object through the
 * fixture's helpers, change its node tree, save it and then compare the text or load it again.
 * Objects from those helpers stay in the fixture's list and are released at teardown; tests that
 * call the load or create functions directly release the result themselves. Command-line XML tools
 * give a second opinion on the markup, and child processes hold a lock or run into a file-size
 * limit where one process is not enough.
 */
#include "apps/lib/quillon/quillonFile.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "lib/file/fileLock.h"
#include "lib/testing/command.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmNodeType.h"

namespace {

using qtest::ReadFile;
using qtest::RunCommand;
using qtest::WriteFile;
using ulm::NodeLib::Node;

// The same text stands inside kNewTeam, so the two have to change together.
const char kUuid[] = "52 9d 4c 3a 8e 0f 11 d2-a4 5b 00 c0 4f 8e 7a 21";

// Holds the temporary folder and the file objects of one test, with helpers that report a failure
// through EXPECT and let the test run on.
class QuillonFileTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works without its
  // folder.
  void SetUp() override { ASSERT_TRUE(tmp_.Make("/tmp/quillonFileXXXXXX")); }
  std::string Path(const std::string &name) const { return tmp_.Path(name); }

  // Loads path; the file object is released with the fixture.
  QuillonFile *Load(const std::string &path, QuillonErrorCode *status = nullptr) {
    // Stays null when the load fails, which callers that expect a failure rely on.
    QuillonFile *f = nullptr;
    QuillonErrorCode s = QuillonFile_Load(nullptr, path.c_str(), &f, nullptr);
    // A caller that passes status takes over the check. Without it anything but QUILLON_OK fails
    // the test, though the call still returns and may hand back null.
    if (status != nullptr) {
      *status = s;
    } else {
      EXPECT_EQ(s, QUILLON_OK) << path;
    }
    // A failed load leaves nothing to release at teardown.
    if (f != nullptr) {
      owned_.push_back(f);
    }
    return f;
  }
  // An empty path is passed on as null, which makes a file that lives in memory until
  // QuillonFile_SetPath gives it a place.
  QuillonFile *Create(const std::string &path, int32 kind) {
    QuillonFile *f = nullptr;
    EXPECT_EQ(QuillonFile_Create(nullptr, path.empty() ? nullptr : path.c_str(), kind, &f),
              QUILLON_OK);
    owned_.push_back(f);
    return f;
  }
  // Releases all that Load and Create handed out, so a test must not release those objects itself.
  void TearDown() override {
    for (QuillonFile *f : owned_) {
      QuillonFile_Release(f);
    }
  }
  // Returns a copy and frees the string the call gave out. A null string comes back as "(none)",
  // because a std::string cannot be built from null.
  std::string GetString(QuillonFile *f, Node *parent, const char *name, int32 index = 0) {
    char *s = nullptr;
    EXPECT_EQ(QuillonFile_GetString(f, parent, name, index, &s), QUILLON_OK) << name;
    std::string out = s != nullptr ? s : "(none)";
    free(s);
    return out;
  }
  // Names are matched without regard to case and index counts among the children of that name.
  // Gives null, with a failed expectation, when there is no such group.
  Node *Group(QuillonFile *f, Node *parent, const char *name, int32 index = 0) {
    Node *g = nullptr;
    EXPECT_EQ(QuillonFile_GetGroup(f, parent, name, index, &g), QUILLON_OK) << name;
    return g;
  }

  // A new team file as the team code writes it first.
  QuillonFile *NewTeam(const std::string &path) {
    // The order of the calls below is the order of the elements in kNewTeam. An index of -1
    // appends, and a null last argument means the new node is not wanted.
    QuillonFile *f = Create(path, QUILLON_OBJECT_VMTEAM);
    Node *team = nullptr, *meta = nullptr;
    EXPECT_EQ(QuillonFile_AddGroup(f, nullptr, "VMTeam", -1, &team), QUILLON_OK);
    // Index 0 of a name that is not there yet adds the element; with one present it would
    // overwrite it.
    EXPECT_EQ(QuillonFile_SetString(f, team, "VMTeamId", 0, kUuid), QUILLON_OK);
    EXPECT_EQ(QuillonFile_AddGroup(f, team, "ClientMetaData", -1, &meta), QUILLON_OK);
    EXPECT_EQ(QuillonFile_AddGroup(f, meta, "clientMetaDataAttributes", -1, nullptr), QUILLON_OK);
    EXPECT_EQ(QuillonFile_AddGroup(f, meta, "HistoryEventList", -1, nullptr), QUILLON_OK);
    EXPECT_EQ(QuillonFile_AddGroup(f, team, "NetworkList", -1, nullptr), QUILLON_OK);
    EXPECT_EQ(QuillonFile_AddGroup(f, team, "VMList", -1, nullptr), QUILLON_OK);
    return f;
  }

  // TearDown runs before the members are destroyed, so the file objects are released while the
  // folder object still exists.
  qtest::TempDir tmp_;
  std::vector<QuillonFile *> owned_;
};

// What NewTeam saves, byte for byte: one line end before each element inside the root, none before
// a closing tag and none at the end of the file. Empty groups close themselves, and a string value
// carries its type.
const char kNewTeam[] =
    "<Quillon version=\"1\">\n"
    "<VMTeam>\n"
    "<VMTeamId type=\"string\">52 9d 4c 3a 8e 0f 11 d2-a4 5b 00 c0 4f 8e 7a 21</VMTeamId>\n"
    "<ClientMetaData>\n"
    "<clientMetaDataAttributes/>\n"
    "<HistoryEventList/></ClientMetaData>\n"
    "<NetworkList/>\n"
    "<VMList/></VMTeam></Quillon>";

// The byte comparison fixes the format; the three tools then show that XML readers other than this
// library accept it.
TEST_F(QuillonFileTest, ANewTeamFileHoldsTheFormatsBytesAndOtherReadersAgree) {
  std::string path = Path("team.vmtm");
  QuillonFile *f = NewTeam(path);
  ASSERT_EQ(QuillonFile_Save(f), QUILLON_OK);
  EXPECT_EQ(ReadFile(path), kNewTeam);

  qtest::CommandResult lint = RunCommand("xmllint --noout '" + path + "' 2>&1");
  EXPECT_EQ(lint.status, 0) << lint.output;
  qtest::CommandResult wf = RunCommand("xmlwf '" + path + "' 2>&1");
  EXPECT_EQ(wf.status, 0);
  EXPECT_EQ(wf.output, "") << "xmlwf names only files that are not well formed";
  qtest::CommandResult sel = RunCommand("xmlstarlet sel -t -v /Quillon/@version '" + path + "'");
  EXPECT_EQ(sel.status, 0);
  EXPECT_EQ(sel.output, "1");

  // Loaded without the Load helper because the object kind is wanted too, so this object is
  // released by hand below.
  int32 kind = 0;
  QuillonFile *again = nullptr;
  ASSERT_EQ(QuillonFile_Load(nullptr, path.c_str(), &again, &kind), QUILLON_OK);
  EXPECT_EQ(kind, QUILLON_OBJECT_VMTEAM);
  EXPECT_EQ(QuillonFile_GetVersion(again), 1);
  // Both names are spelled in another case than in the file, and the lookup still has to find
  // them.
  EXPECT_EQ(GetString(again, Group(again, nullptr, "vmteam"), "VMTEAMID"), kUuid);
  QuillonFile_Release(again);
}

TEST_F(QuillonFileTest, ReadsTheVersionAndTheObjectElement) {
  struct Case {
    const char *text;
    QuillonErrorCode status;
    // Cases that fail leave kind and version at these defaults, as neither is compared for them.
    int32 kind = 0;
    int32 version = 0;
  };
  // A missing version counts as 1, and 0 and 1 are accepted, while 2, a word or an empty value is
  // refused. Unknown elements before the object element are skipped, but a file with no known one
  // at all is invalid.
  const Case cases[] = {
      {"<Quillon><VMTeam/></Quillon>", QUILLON_OK, QUILLON_OBJECT_VMTEAM, 1},
      {"<Quillon version='1'><VM/></Quillon>", QUILLON_OK, QUILLON_OBJECT_VM, 1},
      {"<Quillon version='0'><VMScript/></Quillon>", QUILLON_OK, QUILLON_OBJECT_SCRIPT, 0},
      {"<quillon version='1'><bATCH/></quillon>", QUILLON_OK, QUILLON_OBJECT_BATCH, 1},
      {"<Quillon version='2'><VM/></Quillon>", QUILLON_INVALID_XML},
      {"<Quillon version='x'><VM/></Quillon>", QUILLON_INVALID_XML},
      {"<Quillon version=''><VM/></Quillon>", QUILLON_INVALID_XML},
      {"<Quillon><Other/><vmteam/></Quillon>", QUILLON_OK, QUILLON_OBJECT_VMTEAM, 1},
      {"<Quillon><Other/><More/></Quillon>", QUILLON_INVALID_XML},
      {"<Other><VM/></Other>", QUILLON_INVALID_XML},
      {"<Quillon><VM></Quillon>", QUILLON_INVALID_XML},
      {"", QUILLON_INVALID_XML},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = Path("case.ruxf");
    WriteFile(path, c.text);
    QuillonFile *f = nullptr;
    // Starts at a value that none of the cases expects, so that a failed load which wrote to it
    // would show.
    int32 kind = -1;
    EXPECT_EQ(QuillonFile_Load(nullptr, path.c_str(), &f, &kind), c.status);
    if (c.status == QUILLON_OK) {
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(QuillonFile_GetVersion(f), c.version);
    } else {
      // A failed load must leave both out parameters as they were.
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(kind, -1);
    }
    // Runs for the failing cases as well, where f is null, so the release has to accept null.
    QuillonFile_Release(f);
  }
  // A file that does not exist has its own code, apart from the one for a null path or a null
  // place for the result.
  QuillonFile *f = nullptr;
  EXPECT_EQ(QuillonFile_Load(nullptr, Path("missing").c_str(), &f, nullptr),
            QUILLON_FILE_NOT_FOUND);
  EXPECT_EQ(QuillonFile_Load(nullptr, nullptr, &f, nullptr), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonFile_Load(nullptr, Path("x").c_str(), nullptr, nullptr), QUILLON_INVALID_ARG);
}

// Line ends between elements are text nodes of the tree, so adding and removing elements has to
// keep them in step.
TEST_F(QuillonFileTest, KeepsOneLineEndBetweenElements) {
  QuillonFile *f = Create("", QUILLON_OBJECT_VM);
  Node *vm = nullptr;
  ASSERT_EQ(QuillonFile_AddGroup(f, nullptr, "VM", -1, &vm), QUILLON_OK);
  for (const char *v : {"a", "b", "c"}) {
    ASSERT_EQ(QuillonFile_SetString(f, vm, "item", -1, v), QUILLON_OK);
  }
  // The index counts the item elements alone, and ITEM matches them in any case: of a, b and c,
  // number 1 is b. One of the two line ends around it goes as well, leaving a single one between a
  // and c.
  ASSERT_EQ(QuillonFile_RemoveChild(f, vm, "ITEM", 1), QUILLON_OK);
  EXPECT_EQ(ulm::NodeLib::Types().element, QuillonFile_GetRoot(f)->GetType());
  std::string path = Path("vm.ruxf");
  // A file created in memory can be given a path afterwards and is then saved there.
  ASSERT_EQ(QuillonFile_SetPath(f, path.c_str()), QUILLON_OK);
  ASSERT_EQ(QuillonFile_Save(f), QUILLON_OK);
  EXPECT_EQ(ReadFile(path), "<Quillon version=\"1\">\n<VM>\n<item type=\"string\">a</item>\n"
                            "<item type=\"string\">c</item></VM></Quillon>");

  // Only text nodes of exactly one line end are thinned; other text stays.
  WriteFile(path, "<Quillon><VM>\n<a/>\n<b/>\n<c/>\n\n<d/></VM></Quillon>");
  // Removing b leaves two single line ends side by side, of which one is dropped. Removing d
  // leaves the double line end before the closing tag untouched, and the root stays without the
  // version it did not have.
  QuillonFile *g = Load(path);
  Node *vmg = Group(g, nullptr, "VM");
  ASSERT_EQ(QuillonFile_RemoveChild(g, vmg, "b", 0), QUILLON_OK);
  ASSERT_EQ(QuillonFile_RemoveChild(g, vmg, "d", 0), QUILLON_OK);
  ASSERT_EQ(QuillonFile_Save(g), QUILLON_OK);
  EXPECT_EQ(ReadFile(path), "<Quillon><VM>\n<a/>\n<c/>\n\n</VM></Quillon>");

  // A group added by index stands right before the element it was put in
  // front of; removing keeps the line end before a removed element.
  ASSERT_EQ(QuillonFile_AddGroup(g, vmg, "c", 0, nullptr), QUILLON_OK);
  // There are two elements named a after this call, so index 5 in the next one has nothing to
  // stand before and is refused.
  ASSERT_EQ(QuillonFile_AddGroup(g, vmg, "a", 0, nullptr), QUILLON_OK);
  EXPECT_EQ(QuillonFile_AddGroup(g, vmg, "a", 5, nullptr), QUILLON_NOT_FOUND);
  ASSERT_EQ(QuillonFile_Save(g), QUILLON_OK);
  EXPECT_EQ(ReadFile(path), "<Quillon><VM>\n<a/><a/>\n<c/><c/>\n\n</VM></Quillon>");
  // With both c elements gone, the single line end before them meets the text of two line ends
  // after them. That text is not exactly one line end, so nothing is dropped and three remain.
  ASSERT_EQ(QuillonFile_RemoveChildren(g, vmg, "c"), QUILLON_OK);
  ASSERT_EQ(QuillonFile_Save(g), QUILLON_OK);
  EXPECT_EQ(ReadFile(path), "<Quillon><VM>\n<a/><a/>\n\n\n</VM></Quillon>");
  EXPECT_EQ(QuillonFile_CountChildren(g, vmg, "A"), 2);
}

// Each value has a type, and a read or write as another type is refused rather than converted.
TEST_F(QuillonFileTest, ReadsAndWritesTypedValues) {
  QuillonFile *f = Create("", QUILLON_OBJECT_VM);
  Node *vm = nullptr;
  // The first call adds the group and the second, in another case, has to find that same node
  // instead of adding a second one.
  ASSERT_EQ(QuillonFile_GetOrAddGroup(f, nullptr, "VM", &vm), QUILLON_OK);
  Node *same = nullptr;
  ASSERT_EQ(QuillonFile_GetOrAddGroup(f, nullptr, "vm", &same), QUILLON_OK);
  EXPECT_EQ(same, vm);

  // Both calls name index 0, so the second overwrites the first: the count stays 1 and the text
  // becomes "second".
  ASSERT_EQ(QuillonFile_SetString(f, vm, "name", 0, "first"), QUILLON_OK);
  ASSERT_EQ(QuillonFile_SetString(f, vm, "Name", 0, "second"), QUILLON_OK);
  EXPECT_EQ(QuillonFile_CountChildren(f, vm, "name"), 1);
  EXPECT_EQ(GetString(f, vm, "NAME"), "second");
  ASSERT_EQ(QuillonFile_SetInteger(f, vm, "VMType", nullptr, 0, -17), QUILLON_OK);
  int32 n = 0;
  EXPECT_EQ(QuillonFile_GetInteger(f, vm, "vmtype", nullptr, 0, &n), QUILLON_OK);
  EXPECT_EQ(n, -17);
  char *s = nullptr;
  EXPECT_EQ(QuillonFile_GetString(f, vm, "VMType", 0, &s), QUILLON_TYPE_MISMATCH);
  EXPECT_EQ(QuillonFile_GetInteger(f, vm, "name", nullptr, 0, &n), QUILLON_TYPE_MISMATCH);
  // Even a write does not change the type of a value that exists.
  EXPECT_EQ(QuillonFile_SetInteger(f, vm, "name", nullptr, 0, 1), QUILLON_TYPE_MISMATCH);
  EXPECT_EQ(QuillonFile_GetString(f, vm, "missing", 0, &s), QUILLON_NOT_FOUND);
  // A null place for the result is allowed, so the call can serve to ask whether a value exists.
  EXPECT_EQ(QuillonFile_GetString(f, vm, "name", 0, nullptr), QUILLON_OK);
  EXPECT_EQ(QuillonFile_GetGroup(f, vm, "name", 0, &same), QUILLON_TYPE_MISMATCH);
  // QuillonFile_GetGroup refuses values, so the node is reached through the tree itself: the node
  // after the first child of VM.
  Node *value = vm->AsElementNode()->GetFirstChild()->AsElementNode()->GetNextSibling();
  EXPECT_EQ(QuillonFile_AddGroup(f, value, "x", -1, nullptr), QUILLON_TYPE_MISMATCH)
      << "a value is no parent";

  // The row with a null name ends the table. The number 1 is found in it and stored, while 2 is in
  // no row and is refused before a second mode is added.
  const QuillonNameTable table[] = {{"off", 0}, {"On", 1}, {nullptr, 0}};
  ASSERT_EQ(QuillonFile_SetInteger(f, vm, "mode", table, -1, 1), QUILLON_OK);
  EXPECT_EQ(QuillonFile_SetInteger(f, vm, "mode", table, -1, 2), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonFile_GetInteger(f, vm, "mode", table, 0, &n), QUILLON_OK);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(QuillonFile_GetString(f, vm, "mode", 0, &s), QUILLON_TYPE_MISMATCH);

  // An untyped value is read by both; a text that is no number is invalid.
  std::string path = Path("typed.ruxf");
  WriteFile(path, "<Quillon><VM><count>12</count><bad type='integer'>1x</bad></VM></Quillon>");
  QuillonFile *g = Load(path);
  Node *gvm = Group(g, nullptr, "VM");
  EXPECT_EQ(QuillonFile_GetInteger(g, gvm, "count", nullptr, 0, &n), QUILLON_OK);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(GetString(g, gvm, "count"), "12");
  // The type says integer, but the text 1x is not wholly a number, so the file is at fault and not
  // the caller's choice of type.
  EXPECT_EQ(QuillonFile_GetInteger(g, gvm, "bad", nullptr, 0, &n), QUILLON_INVALID_XML);
  // A null file object gives QUILLON_FAIL, not the code for a bad argument.
  EXPECT_EQ(QuillonFile_GetString(nullptr, gvm, "count", 0, &s), QUILLON_FAIL);
}

// Names from callers (client metadata keys among them) never reach the markup.
TEST_F(QuillonFileTest, RefusesNamesThatAreNotNames) {
  QuillonFile *f = Create("", QUILLON_OBJECT_VM);
  Node *vm = nullptr;
  ASSERT_EQ(QuillonFile_AddGroup(f, nullptr, "VM", -1, &vm), QUILLON_OK);
  // Covers the empty name, a space, characters with a meaning in markup, a byte pair outside ASCII
  // and a reference. Each one could end or bend the tag it was written into.
  const char *bad[] = {"", "a b", "a<b", "a\"", "a/b", "x>y", "a=b", "\xc3\xa9", "a&amp;"};
  for (const char *name : bad) {
    SCOPED_TRACE(name);
    Node *g = nullptr;
    EXPECT_EQ(QuillonFile_SetString(f, vm, name, -1, "v"), QUILLON_INVALID_ARG);
    EXPECT_EQ(QuillonFile_SetInteger(f, vm, name, nullptr, -1, 1), QUILLON_INVALID_ARG);
    EXPECT_EQ(QuillonFile_AddGroup(f, vm, name, -1, &g), QUILLON_INVALID_ARG);
    EXPECT_EQ(QuillonFile_GetOrAddGroup(f, vm, name, &g), QUILLON_INVALID_ARG);
    // Removing refuses a bad name too, instead of reporting that nothing matched.
    EXPECT_EQ(QuillonFile_RemoveChildren(f, vm, name), QUILLON_INVALID_ARG);
  }
  EXPECT_EQ(QuillonFile_SetString(f, vm, nullptr, -1, "v"), QUILLON_INVALID_ARG);
  // The rule is not that of XML, where a name may not begin with a digit or hold a percent sign;
  // this format accepts both.
  EXPECT_EQ(QuillonFile_SetString(f, vm, "1a_%:-Z", -1, "v"), QUILLON_OK);
  EXPECT_EQ(QuillonFile_CountChildren(f, vm, "1A_%:-z"), 1);
}

// Values survive save and load however often, whatever bytes they hold.
TEST_F(QuillonFileTest, ValuesComeBackUnchangedFromEverySave) {
  struct Case {
    const char *what;
    std::string value;
    bool xmllint; // libxml2 reads the file too
  };
  const Case cases[] = {
      {"markup characters", "a<b>c&d'e\"f&amp;g&#x3C;]]>", true},
      {"line ends and tabs", "one\ntwo\tthree", true},
      // XML 1.0 has no form of the byte 1 at all; the file holds "&#x01;".
      {"a control byte", std::string("x\x01y\x1f"), false},
  };
  // Every case goes through the same path: create, set, then three rounds of save, release and
  // load.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Path("values.ruxf");
    // QuillonFile_Create refuses a path that exists, and the case before left its file there.
    unlink(path.c_str());
    QuillonFile *f = nullptr;
    // Not made through the Create helper: each round releases the object, and the fixture would
    // release it a second time.
    ASSERT_EQ(QuillonFile_Create(nullptr, path.c_str(), QUILLON_OBJECT_VM, &f), QUILLON_OK);
    Node *vm = nullptr;
    ASSERT_EQ(QuillonFile_AddGroup(f, nullptr, "VM", -1, &vm), QUILLON_OK);
    ASSERT_EQ(QuillonFile_SetString(f, vm, "value", 0, c.value.c_str()), QUILLON_OK);
    EXPECT_EQ(GetString(f, vm, "value"), c.value) << "before any save";
    // One round would not show an error that grows. A text such as &amp; that was escaped once too
    // often would get longer with each save.
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      ASSERT_EQ(QuillonFile_Save(f), QUILLON_OK);
      QuillonFile_Release(f);
      f = nullptr;
      ASSERT_EQ(QuillonFile_Load(nullptr, path.c_str(), &f, nullptr), QUILLON_OK);
      vm = Group(f, nullptr, "VM");
      EXPECT_EQ(GetString(f, vm, "value"), c.value);
      std::string bytes = ReadFile(path);
      qtest::CommandResult lint = RunCommand("xmllint --noout '" + path + "' 2>&1");
      // For the control byte the refusal by xmllint is the expected outcome, and the file has to
      // hold the reference instead of the raw byte.
      if (c.xmllint) {
        EXPECT_EQ(lint.status, 0) << lint.output << bytes;
      } else {
        EXPECT_NE(bytes.find("&#x01;"), std::string::npos) << bytes;
        EXPECT_EQ(bytes.find('\x01'), std::string::npos) << "no raw control byte";
        EXPECT_NE(lint.output.find("invalid xmlChar value 1"), std::string::npos) << lint.output;
      }
    }
    // This is the object loaded in the last round; the earlier ones were released inside the loop.
    QuillonFile_Release(f);
  }
}

TEST_F(QuillonFileTest, ReadsReferencesAsTheirCharacters) {
  struct Case {
    const char *text;
    const char *value;
  };
  // Names that are not known, such as nbsp, stay in the value as written. A number reference such
  // as &#233; gives the single byte 0xe9 and not its UTF-8 pair, and text in a CDATA section is
  // not decoded at all.
  const Case cases[] = {
      {"&#x3C;&#x3E;&#x26;", "<>&"}, // as the format writes them
      {"&#X41;", nullptr},           // not a reference: the file does not load
      {"&#60;&#62;&#38;", "<>&"},    // decimal
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
      {"a&nbsp;b&foo;", "a&nbsp;b&foo;"},
      {"&#xe9;&#233;", "\xe9\xe9"},
      {"<![CDATA[&lt;]]>", "&lt;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = Path("refs.ruxf");
    WriteFile(path, std::string("<Quillon><VM><v type='string'>") + c.text + "</v></VM></Quillon>");
    QuillonErrorCode status;
    // Passing status keeps the helper from failing the test on the case that must not load.
    QuillonFile *f = Load(path, &status);
    if (c.value == nullptr) {
      EXPECT_EQ(status, QUILLON_INVALID_XML);
      // Nothing was loaded, so there is nothing to read or save.
      continue;
    }
    ASSERT_EQ(status, QUILLON_OK);
    EXPECT_EQ(GetString(f, Group(f, nullptr, "VM"), "v"), c.value);
    // Saved again, every reference keeps its form and still reads the same.
    ASSERT_EQ(QuillonFile_Save(f), QUILLON_OK);
    // The text between the tags is the same as before, while the quotes around the type change
    // from single to double.
    EXPECT_EQ(ReadFile(path),
              std::string("<Quillon><VM><v type=\"string\">") + c.text + "</v></VM></Quillon>");
    QuillonFile *g = Load(path);
    EXPECT_EQ(GetString(g, Group(g, nullptr, "VM"), "v"), c.value);
  }
}

TEST_F(QuillonFileTest, LoadsWhatXmllintFormatsAndDropsTheDeclarationOnSave) {
  std::string plain = Path("plain.vmtm");
  // The pointer is not kept, as NewTeam leaves the new object at the end of owned_, where the next
  // line takes it.
  NewTeam(plain);
  ASSERT_EQ(QuillonFile_Save(owned_.back()), QUILLON_OK);
  std::string formatted = Path("formatted.vmtm");
  // The output of xmllint goes into the file, so the echoed word is the sign that it succeeded.
  qtest::CommandResult fmt =
      RunCommand("xmllint --format '" + plain + "' > '" + formatted + "' && echo ok");
  ASSERT_EQ(fmt.output, "ok\n");
  std::string text = ReadFile(formatted);
  ASSERT_EQ(text.substr(0, 21), "<?xml version=\"1.0\"?>");
  ASSERT_NE(text.find("\n  <VMTeam>"), std::string::npos) << text;

  QuillonFile *f = Load(formatted);
  Node *team = Group(f, nullptr, "VMTeam");
  EXPECT_EQ(GetString(f, team, "VMTeamId"), kUuid);
  // The lookups have to pass over the indentation, which stands as text between the elements.
  EXPECT_EQ(QuillonFile_CountChildren(f, Group(f, team, "ClientMetaData"), "HistoryEventList"), 1);
  ASSERT_EQ(QuillonFile_Save(f), QUILLON_OK);
  std::string saved = ReadFile(formatted);
  EXPECT_EQ(saved.substr(0, 9), "<Quillon ") << "the declaration is gone";
  EXPECT_NE(saved.find("\n  <VMTeam>\n    <VMTeamId"), std::string::npos) << saved;
  // The declaration is 21 characters and its line end one more, so the comparison starts at 22.
  // The length is 23 shorter because the final line end of the formatted file is not saved either.
  EXPECT_EQ(saved, text.substr(22, text.size() - 23)) << "the indentation stays as it was";
}

// The second argument of QuillonFile_IsLocked changes the question: with FALSE a lock of this
// object counts, with TRUE only one held elsewhere.
TEST_F(QuillonFileTest, LocksThroughTheLockFiles) {
  std::string path = Path("locked.vmtm");
  QuillonFile *f = NewTeam(path);
  EXPECT_FALSE(QuillonFile_IsLocked(f, FALSE));
  EXPECT_EQ(QuillonFile_Lock(f, FALSE), QUILLON_OK);
  // Locks do not nest, so the holder itself is refused a second one.
  EXPECT_EQ(QuillonFile_Lock(f, FALSE), QUILLON_FILE_ALREADY_LOCKED);
  EXPECT_TRUE(QuillonFile_IsLocked(f, FALSE));
  EXPECT_FALSE(QuillonFile_IsLocked(f, TRUE));
  EXPECT_EQ(QuillonFile_Unlock(f, FALSE), QUILLON_OK);
  EXPECT_FALSE(QuillonFile_IsLocked(f, FALSE));

  // Another process holds the write lock until it is told to let go.
  testChild::Child child = testChild::Child::Start([&](int report, int orders) {
    // The exit codes tell the failures apart: 1 when the lock was not obtained, 2 when the report
    // could not be written.
    if (FileLock_Lock(path.c_str(), FALSE) != 1) {
      return 1;
    }
    if (write(report, "locked\n", 7) != 7) {
      return 2;
    }
    std::string line;
    // The result is not looked at, so the child unlocks also when the order does not come in time.
    testChild::ReadLine(orders, &line, 30000);
    FileLock_Unlock(path.c_str(), FALSE);
    return 0;
  });
  std::string line;
  // Waiting for the report makes sure that the child holds the lock before the checks run.
  ASSERT_TRUE(testChild::ReadLine(child.fromChild, &line, 30000));
  ASSERT_EQ(line, "locked");
  EXPECT_TRUE(QuillonFile_IsLocked(f, FALSE));
  EXPECT_TRUE(QuillonFile_IsLocked(f, TRUE));
  EXPECT_EQ(QuillonFile_Lock(f, FALSE), QUILLON_FILE_ALREADY_LOCKED);
  ASSERT_EQ(write(child.toChild, "go\n", 3), 3);
  int status = 0;
  // The child unlocks before it exits, so after this wait the lock must be free.
  ASSERT_TRUE(testChild::WaitChild(child.pid, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(QuillonFile_IsLocked(f, FALSE));
}

// A save cut short by the file-size limit leaves the old file as it was.
TEST_F(QuillonFileTest, AFailedSaveLeavesTheOldBytes) {
  std::string path = Path("big.ruxf");
  QuillonFile *f = NewTeam(path);
  ASSERT_EQ(QuillonFile_Save(f), QUILLON_OK);
  std::string before = ReadFile(path);
  std::string big(200000, 'x');
  ASSERT_EQ(QuillonFile_SetString(f, Group(f, nullptr, "VMTeam"), "name", 0, big.c_str()),
            QUILLON_OK);
  // Runs in a child because the limit is for the whole process, and an ordinary process cannot
  // raise a lowered hard limit again.
  testChild::Child child = testChild::Child::Start([&](int, int) {
    // The default action of this signal ends the process. Ignored, it turns the write past the
    // limit into an error that the save can return.
    signal(SIGXFSZ, SIG_IGN);
    // The name alone is 200,000 bytes, so writing the file is sure to cross 4,096.
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    return QuillonFile_Save(f) == QUILLON_FAIL ? 0 : 1;
  });
  int status = 0;
  ASSERT_TRUE(testChild::WaitChild(child.pid, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(path), before);
  std::vector<std::string> names;
  qtest::CommandResult ls = RunCommand("ls -A '" + tmp_.Dir() + "'");
  // The -A makes ls list names that begin with a dot too, so a hidden temporary file would be
  // found.
  EXPECT_EQ(ls.output, "big.ruxf\n") << "no file of the failed save is left";
}

TEST_F(QuillonFileTest, CreatesPathsCopiesAndDeletes) {
  std::string deep = Path("a/b/c.vmac");
  // The folders a and b do not exist yet; creating the file makes them along with an empty file.
  QuillonFile *f = Create(deep, QUILLON_OBJECT_SCRIPT);
  EXPECT_EQ(ReadFile(deep), "");
  QuillonFile *g = nullptr;
  EXPECT_EQ(QuillonFile_Create(nullptr, deep.c_str(), QUILLON_OBJECT_SCRIPT, &g),
            QUILLON_FILE_ALREADY_EXISTS);
  // A file that has a path does not take another one.
  EXPECT_EQ(QuillonFile_SetPath(f, Path("other").c_str()), QUILLON_FAIL);

  QuillonFile *memory = Create("", QUILLON_OBJECT_BATCH);
  // Without a path there is nowhere to write, and saving succeeds without doing anything on disk.
  EXPECT_EQ(QuillonFile_Save(memory), QUILLON_OK);
  EXPECT_EQ(QuillonFile_GetPath(memory), nullptr);
  EXPECT_EQ(QuillonFile_SetPath(memory, deep.c_str()), QUILLON_FILE_ALREADY_EXISTS);

  Node *script = nullptr;
  ASSERT_EQ(QuillonFile_AddGroup(f, nullptr, "VMScript", -1, &script), QUILLON_OK);
  ASSERT_EQ(QuillonFile_SetString(f, script, "Code", 0, "start"), QUILLON_OK);
  // The copy takes over the object kind as well, so a batch file becomes a script file. It shares
  // no nodes with its source: the later change to f must not show in memory.
  ASSERT_EQ(QuillonFile_CopyFrom(memory, f), QUILLON_OK);
  EXPECT_EQ(QuillonFile_GetObjectKind(memory), QUILLON_OBJECT_SCRIPT);
  ASSERT_EQ(QuillonFile_SetString(f, script, "Code", 0, "changed"), QUILLON_OK);
  EXPECT_EQ(GetString(memory, Group(memory, nullptr, "VMScript"), "Code"), "start");

  // The object outlives its file and merely loses its path, after which the access check has
  // nothing to refuse.
  EXPECT_EQ(QuillonFile_DeleteFromDisk(f), QUILLON_OK);
  EXPECT_EQ(QuillonFile_GetPath(f), nullptr);
  EXPECT_FALSE(std::ifstream(deep).good());
  EXPECT_EQ(QuillonFile_CheckAccess(f, 2), QUILLON_OK);
  EXPECT_EQ(QuillonFile_CopyFrom(nullptr, f), QUILLON_FAIL);
}

// 200,000 nested elements load, are copied, saved and released.
TEST_F(QuillonFileTest, HandlesFilesOfGreatDepth) {
  // Both loops start at 1, giving 199,999 open elements around the one that closes itself, 200,000
  // in all. Code that called itself once per level could run out of stack here.
  const int kDepth = 200000;
  std::string text = "<Quillon version=\"1\"><VM>";
  for (int i = 1; i < kDepth; i++) {
    text += "<g>";
  }
  text += "<g/>";
  for (int i = 1; i < kDepth; i++) {
    text += "</g>";
  }
  text += "</VM></Quillon>";
  std::string path = Path("deep.ruxf");
  WriteFile(path, text);
  QuillonFile *f = Load(path);
  QuillonFile *copy = Create("", QUILLON_OBJECT_VM);
  ASSERT_EQ(QuillonFile_CopyFrom(copy, f), QUILLON_OK);
  ASSERT_EQ(QuillonFile_SetPath(copy, Path("copy.ruxf").c_str()), QUILLON_OK);
  ASSERT_EQ(QuillonFile_Save(copy), QUILLON_OK);
  // Compared as a plain truth value, so that a failure does not print two texts of about 1.4
  // million characters.
  EXPECT_TRUE(ReadFile(Path("copy.ruxf")) == text);
}

} // namespace
