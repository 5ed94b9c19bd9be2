// The schema dump as a program: what "--shared" prints, line by line, against
// the nodes the same declarations add to a fresh database.
#include "lib/vmdbschema/schemaDump.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/testing/tempDir.h"
#include "lib/vmdbschema/vmdbSchemaTestInt.h"
#include "lib/vmdbschema/vmhsSchema.h"

namespace {

// Runs the dump program through the shell and checks its text, both against the same declarations
// made in this process and against tables of expected lines and words. Run sends the two output
// streams to files, Read loads them, and Lines, SplitTabs and ByPath turn the text into fields
// keyed by path. Each Run replaces both files, so a test has to parse one dump before it starts
// the next. The earlier tests look at form and completeness of whole sets; the later ones pin
// flags, defaults, targets and alias sources of chosen nodes and subtrees.
std::vector<std::string> SplitTabs(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // Empty fields are kept, and a tab at the end gives a last empty field, so lines that end in
    // tabs still split into seven. Without a further tab, npos takes the rest of the line.
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

// getline drops the line ends and gives no extra empty line after the last one, so two terminated
// lines become two entries. A missing final newline goes unnoticed here and is tested on the raw
// text instead.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Gives each test a directory of its own for the program's output; out_ and err_ name the files
// there and are set before the test body runs.
class SchemaDumpTool : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/schemaDumpXXXXXX"));
    out_ = tmp_.Dir() + "/out";
    err_ = tmp_.Dir() + "/err";
  }

  // Runs the dump; its exit status (-1 when it did not end normally).
  int Run(const std::string &args) {
    // The shell splits args, unquoted, into words: "--shared --shared" arrives as two arguments
    // and an empty string as none.
    std::string cmd = std::string(VMDBSCHEMA_DUMP_PATH) + " " + args + " >" + out_ + " 2>" + err_;
    int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The dump of option against the same declarations in this process.
  void CheckEveryAddedNodeOnce(const char *option);

  // Returns the whole file as text; a file that cannot be opened reads as an empty string.
  std::string Read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  qtest::TempDir tmp_;
  std::string out_;
  std::string err_;
};

TEST_F(SchemaDumpTool, SharedPrintsEveryAddedNodeOnceInByteOrder) {
  CheckEveryAddedNodeOnce("--shared");
}

TEST_F(SchemaDumpTool, TopLevelRunsPrintEveryAddedNodeOnceInByteOrder) {
  for (const char *option : {"--full", "--reduced"}) {
    SCOPED_TRACE(option);
    CheckEveryAddedNodeOnce(option);
  }
}

TEST_F(SchemaDumpTool, RootTreesPrintEveryAddedNodeOnceInByteOrder) {
  for (const char *option : {"--user", "--host", "--proj"}) {
    SCOPED_TRACE(option);
    CheckEveryAddedNodeOnce(option);
  }
}

// Runs the program once, checks the form of its text, then declares the same option in this
// process and demands an equal node count and identical text. A failing ASSERT ends only this
// function, so the calling loops go on with the next option.
void SchemaDumpTool::CheckEveryAddedNodeOnce(const char *option) {
  ASSERT_EQ(Run(option), 0) << Read(err_);
  EXPECT_EQ(Read(err_).find("Schema declaration error"), std::string::npos) << Read(err_);
  std::string text = Read(out_);
  std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text.back(), '\n');

  std::set<std::string> paths;
  for (const std::string &line : lines) {
    std::vector<std::string> f = SplitTabs(line);
    ASSERT_EQ(f.size(), 7u) << line;
    EXPECT_EQ(f[0].front(), '/') << line;
    EXPECT_EQ(f[0].back(), '/') << line;
    EXPECT_TRUE(paths.insert(f[0]).second) << "twice: " << line;
    // rfind with position 0 returns 0 exactly when the path begins with the given tree, so these
    // two lines reject the database's own trees.
    EXPECT_NE(f[0].rfind("/db/", 0), 0u) << line;
    EXPECT_NE(f[0].rfind("/rmtDb/", 0), 0u) << line;
  }
  // In the C locale sort compares bytes, as the dump's own sort does; with -c it writes no sorted
  // output and exits with 0 when the order holds.
  std::string sortCheck = "LC_ALL=C sort -c " + out_;
  EXPECT_EQ(system(sortCheck.c_str()), 0);

  // One line per node the declarations added, and the same lines in-process.
  VmdbSchemaDb d;
  // Nodes that a new database already holds are subtracted later, which leaves those the
  // declarations added.
  int32 before = Vmdb_CountNodes(d.db(), "/", TRUE);
  ASSERT_EQ(VmdbSchemaDump_Declare(d.db(), option), VMDB_S_OK);
  EXPECT_EQ(Vmdb_CountNodes(d.db(), "/", TRUE) - before, (int32)lines.size());
  char *buf = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&buf, &size);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(VmdbSchemaDump_Write(d.db(), mem), (int32)lines.size());
  // buf and size are final only after the stream is closed; the buffer then belongs to this test
  // and is freed below.
  fclose(mem);
  EXPECT_EQ(std::string(buf, size), text);
  free(buf);
}

TEST_F(SchemaDumpTool, SharedSpotLines) {
  ASSERT_EQ(Run("--shared"), 0) << Read(err_);
  std::vector<std::string> lines = Lines(Read(out_));
  std::set<std::string> all(lines.begin(), lines.end());
  const std::string q = "/VmdbSchema_DeclReqQueue/";
  // In the request queue the copy of a readable value is 7 although its source has 1 at that entry
  // word. The unreadable "val/key", 0 at the source, is 6 in the copy: peers may set it there, but
  // the read bit stays off.
  const std::string expected[] = {
      "/VmdbSchema_DeclCmdStatus/7/status/error/errCode/\tINT\t1\t-1\t\t\t",
      "/VmdbSchema_DeclCmdStatus/7/cancel/\tBOOL\t7\t0\t\t\t",
      "/VmdbSchema_DeclCmdStatus/1/user/\tSTR\t1\t\t\t\t",
      "/VmdbSchema_DeclCmdStatus/7/allowCancel/\tBOOL\t1\t0\t\t\t",
      "/VmdbSchema_DeclCmdStatus/7/status/\tONEOF\t1\t\t\t\t",
      q + "1/req/#/val/\tALIAS\t7\t\t\t\t" + q + "1/val/",
      q + "7/req/#/val/\tALIAS\t7\t\t\t\t" + q + "7/val/",
      q + "1/req/#/val/n/\tINT\t7\t0\t\t\t" + q + "1/val/n/",
      q + "1/req/#/val/key/\tSTR\t6\t\t\t\t" + q + "1/val/key/",
      q + "7/req/#/val/key/\tSTR\t6\t\t\t\t" + q + "7/val/key/",
      q + "1/val/key/\tSTR\t0\t\t\t\t",
      q + "1/val/\tNODE\t1\t\t\t\t",
      q + "1/req/\tNODE\t7\t\t\t\t",
      q + "1/new/\tXREF\t7\t\t\t" + q + "1/req/#/\t",
      q + "7/new/\tXREF\t7\t\t\t" + q + "7/req/#/\t",
      q + "1/req/#/status/progress/\tINT\t7\t0\t\t\t",
      "/VmdbSchema_DeclMsg/1/event/#/type/\tENUM\t1\tinfo\tinfo,warning,error,question,hint,"
      "hintQuestion\t\t",
      "/VmdbSchema_DeclMsg/1/event/#/input/choice/\tSTR\t7\t\t\t\t",
      "/VmdbSchema_DeclMsg/1/event/#/text/\tSTR\t1\t\t\t\t",
      "/VmdbSchema_DeclMsgEvent/1/prompt/\tBOOL\t1\t1\t\t\t",
      "/VmdbSchema_DeclReqStatus/1/answer/#/choice/\tINT\t1\t-1\t\t\t",
      "/VmdbSchema_DeclPerfStats/7/misc/secUptime/\tINT\t7\t-1\t\t\t",
      "/VmdbSchema_DeclVMCfgAll/1/all/#/value/\tSTR\t1\t\t\t\t",
      "/VmdbSchema_DeclCmdStatus/\tNODE\t1\t\t\t\t",
      "/VmdbSchema_DeclCmdStatus/7/\tNODE\t7\t\t\t\t",
  };
  for (const std::string &e : expected) {
    // The set holds complete lines, so one differing field makes the count 0.
    EXPECT_EQ(all.count(e), 1u) << e;
  }

  // The word each builder left at "/B/F/", and the statistics and raw-list rows.
  const struct {
    const char *builder;
    int leaves; // 0: the entry word
    // When true, the entry node and each node below it, apart from the probe, must carry the entry
    // word.
    bool allEntryWord;
  } builders[] = {
      {"VmdbSchema_DeclCmdStatus", 1, false}, {"VmdbSchema_DeclReqQueue", 7, false},
      {"VmdbSchema_DeclReqStatus", 0, true},  {"VmdbSchema_DeclMsg", 0, false},
      {"VmdbSchema_DeclMsgEvent", 7, false},  {"VmdbSchema_DeclPerfStats", 0, true},
      {"VmdbSchema_DeclGuestStats", 0, true}, {"VmdbSchema_DeclVMCfgAll", 0, true},
  };
  std::map<std::string, int> perBuilder; // lines at and below "/B/F/"
  for (const auto &b : builders) {
    for (int word : {1, 7}) {
      SCOPED_TRACE(std::string(b.builder) + " at " + std::to_string(word));
      std::string at = "/" + std::string(b.builder) + "/" + std::to_string(word) + "/";
      // VmdbSchema_DeclCmdStatus leaves 1 in both passes, while VmdbSchema_DeclPerfStats, listed
      // with 0, leaves 1 and then 7.
      int left = b.leaves != 0 ? b.leaves : word;
      EXPECT_EQ(all.count(at + "probe/\tNODE\t" + std::to_string(left) + "\t\t\t\t"), 1u);
      for (const std::string &line : lines) {
        if (line.compare(0, at.size(), at) != 0) {
          continue;
        }
        perBuilder[at]++;
        if (b.allEntryWord && line.compare(0, at.size() + 6, at + "probe/") != 0) {
          EXPECT_EQ(SplitTabs(line)[2], std::to_string(word)) << line;
        }
      }
    }
  }
  // The counts include the entry node and the probe: 6 for VmdbSchema_DeclVMCfgAll means four
  // nodes of its own.
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclVMCfgAll/7/"], 6);
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclPerfStats/1/"], 30);
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclGuestStats/1/"], 36);
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclCmdStatus/1/"], 12);
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclMsgEvent/7/"], 27);
}

// Options must match exactly, so "--hosts" is refused although "--host" exists. The program leaves
// with 2 before it creates a database or prints a node, and VmdbSchemaDump_Declare refuses the
// same name, and a null pointer, through its status.
TEST_F(SchemaDumpTool, RefusesOtherCommandLines) {
  for (const char *args : {"", "--hosts", "--shared --shared", "--vm --shared"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(Read(out_), "");
    EXPECT_NE(Read(err_).find("usage: vmdbschema-dump"), std::string::npos);
  }
  VmdbSchemaDb d;
  EXPECT_EQ(VmdbSchemaDump_Declare(d.db(), "--hosts"), VMDB_E_INVALID_ARG);
  EXPECT_EQ(VmdbSchemaDump_Declare(d.db(), nullptr), VMDB_E_INVALID_ARG);
}

// The lines of a dump keyed by path: type, flags, default, words, target, alias.
std::map<std::string, std::vector<std::string>> ByPath(const std::vector<std::string> &lines) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string &line : lines) {
    std::vector<std::string> f = SplitTabs(line);
    std::string path = f[0];
    // With the path gone the indexes shift by one: 0 type, 1 flags, 2 default, 3 enum words, 4
    // reference target, 5 alias source. The tests below use these numbers.
    f.erase(f.begin());
    out[path] = f;
  }
  return out;
}

TEST_F(SchemaDumpTool, VMPrintsTheWholeTreeAsDeclaredInProcess) {
  ASSERT_EQ(Run("--vm"), 0) << Read(err_);
  EXPECT_EQ(Read(err_).find("Schema declaration error"), std::string::npos) << Read(err_);
  std::string text = Read(out_);
  std::vector<std::string> lines = Lines(text);
  VmdbSchemaDb d;
  int32 before = Vmdb_CountNodes(d.db(), "/", TRUE);
  ASSERT_EQ(VmdbSchemaDump_Declare(d.db(), "--vm"), VMDB_S_OK);
  EXPECT_EQ(Vmdb_CountNodes(d.db(), "/", TRUE) - before, (int32)lines.size());
  std::string sortCheck = "LC_ALL=C sort -c " + out_;
  EXPECT_EQ(system(sortCheck.c_str()), 0);

  // Every line below the three places of a configuration value.
  for (const std::string place : {"/vm/#/rux/cfgState/val/", "/vm/#/rux/cfgState/req/#/val/",
                                  "/vm/#/cmd/##/op/setCfgState/in/val/"}) {
    SCOPED_TRACE(place);
    int below = 0;
    for (const std::string &line : lines) {
      // Adds 1 for each line below the place; a tab right after the prefix is the place's own line
      // and is left out.
      below += line.compare(0, place.size(), place) == 0 && line[place.size()] != '\t';
    }
    // The request copy and the command input have as many nodes as the state value itself, so a
    // row missing in one place shows here.
    EXPECT_EQ(below, 298);
  }
  std::map<std::string, std::vector<std::string>> all = ByPath(lines);
  EXPECT_EQ(all["/vm/#/busyOp/"][0], "STR");
  EXPECT_EQ(all["/vm/#/busyOp/type/"][0], "ENUM");
  EXPECT_EQ(all["/vm/#/host/"][4], "/host2/#/");
  EXPECT_EQ(all["/vm/#/rux/cfgState/new/"][4], "/vm/#/rux/cfgState/req/#/");
  EXPECT_EQ(all["/vm/#/rux/cfgState/req/#/val/name/"][5], "/vm/#/rux/cfgState/val/name/");
  EXPECT_EQ(all["/vm/#/mks/cmd/##/op/setScale/in/mode/scaleFactor/value/"][2], "\"1.0\"");
  // "param" is declared inside a request, at "req/#/param", and not beside the value.
  EXPECT_EQ(all.count("/vm/#/rux/chkptState/param/"), 0u);
  // "hwVersion" exists below the scsiDev disk but not below the ideDev disk.
  EXPECT_EQ(all.count("/vm/#/cmd/##/op/setCfgState/in/val/dev/#/class/ideDev/subclass/disk/"
                      "hwVersion/"),
            0u);
}

// One table over both sets: the flags of a node where the VM tree declares it
// (--vm) and where its builder runs alone with the entry words 1 and 7
// (--shared); -1 where it must not exist, "" to skip a column.
TEST_F(SchemaDumpTool, FlagsOfTheVMTreeInBothSets) {
  ASSERT_EQ(Run("--vm"), 0) << Read(err_);
  std::map<std::string, std::vector<std::string>> vm = ByPath(Lines(Read(out_)));
  ASSERT_EQ(Run("--shared"), 0) << Read(err_);
  std::map<std::string, std::vector<std::string>> shared = ByPath(Lines(Read(out_)));
  // Looks up with find, since operator[] would add a missing path to the map and a later lookup
  // would take it for a node.
  auto flags = [](std::map<std::string, std::vector<std::string>> &m, const std::string &path) {
    auto it = m.find(path);
    return it == m.end() ? std::string("-1") : it->second[1];
  };
  struct Case {
    const char *vmPath;  // in the VM tree
    const char *builder; // the builder that declares it, and the path below its entry
    const char *rel;
    const char *vmFlags, *at1, *at7;
    const char *def; // the default, where the case checks one
  };
  const char *cfg = "/vm/#/rux/cfgState/val/";
  // Case keeps bare pointers, so these strings have to live as long as the table that uses their
  // c_str().
  const std::string scsiHw = "dev/#/class/scsiDev/subclass/disk/hwVersion";
  const std::string ideKey = "dev/#/class/ideDev/subclass/disk/key";
  // The VM tree declares its configuration value with the word 1, so vmFlags equals at1 in each
  // row. The rows show three kinds: "name" follows the entry word, "inVMTeam" is fixed at 7, and
  // "ancillaryFilesKey" is fixed at 0, unreadable in all three columns.
  const Case cases[] = {
      {"name", "VmdbSchema_DeclVMCfg", "name", "1", "1", "7", ""},
      {"inVMTeam", "VmdbSchema_DeclVMCfg", "inVMTeam", "7", "7", "7", "0"},
      {"ancillaryFilesKey", "VmdbSchema_DeclVMCfg", "ancillaryFilesKey", "0", "0", "0", ""},
      {"guestIsolation/shfsDisable", "VmdbSchema_DeclVMCfg", "guestIsolation/shfsDisable", "7", "7",
       "7", "0"},
      {"guestIsolation/copyDisable", "VmdbSchema_DeclVMCfg", "guestIsolation/copyDisable", "1", "1",
       "7", "0"},
      {scsiHw.c_str(), "VmdbSchema_DeclVMCfg", scsiHw.c_str(), "7", "7", "7", "-1"},
      {ideKey.c_str(), "VmdbSchema_DeclVMCfg", ideKey.c_str(), "0", "0", "0", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vmPath);
    std::string inVm = std::string(cfg) + c.vmPath + "/";
    EXPECT_EQ(flags(vm, inVm), c.vmFlags);
    for (const char *word : {"1", "7"}) {
      std::string at = "/" + std::string(c.builder) + "/" + word + "/" + c.rel + "/";
      EXPECT_EQ(flags(shared, at), word[0] == '1' ? c.at1 : c.at7) << at;
    }
    // An empty def means unchecked, so a row cannot demand an empty default.
    if (c.def[0] != '\0') {
      EXPECT_EQ(vm[inVm][2], c.def);
    }
  }

  // The process subtree: the rows that take the entry word, and those with
  // their own.
  const struct {
    // The same relative path serves three lookups: below "/vm/#/rux/" and below the builder's
    // entry for each of the two words.
    const char *rel;
    const char *vmFlags, *at1, *at7;
    const char *def;
  } rux[] = {
      {"cfgVersion", "1", "1", "7", "1"},
      {"type", "1", "1", "7", "unknown"},
      {"caps/hasSuspendedDisk", "1", "1", "7", "0"},
      {"connections/#/ipAddress", "1", "1", "7", ""},
      {"localMksOwner", "7", "7", "7", ""},
      {"allowHeadless", "7", "7", "7", "0"},
      {"autodetect/#/hostdev", "7", "7", "7", ""},
      {"chkptState", "1", "1", "1", ""},
      {"chkptState/req/#/param", "7", "7", "7", ""},
      {"chkptState/param", "-1", "-1", "-1", ""},
      {"execState/val", "1", "1", "1", "poweredOff"},
      {"execState/req/#/param/softOption", "7", "7", "7", "default"},
      {"cfgState/req/#/val/ancillaryFilesKey", "6", "6", "6", ""},
      {"cfgState/req/#/val/dev/#/class/scsiDev/subclass/disk/key", "6", "6", "6", ""},
      {"cfgState/req/#/val/name", "7", "7", "7", ""},
      {"upgradeJob", "1", "1", "1", ""},
      {"upgradeJob/#/run", "7", "7", "7", "0"},
      {"snapshot/powerOffActionEnabled", "7", "7", "7", "0"},
      {"snapshot/stunned", "1", "1", "1", "0"},
      {"migrateState/cancel", "1", "1", "1", "0"},
      {"migrateState/lastStatus/cancel", "1", "1", "1", "0"},
      {"migrateState/lastStatus/status/error/errCode", "1", "1", "1", "-1"},
      {"migrateState/cmd/##/op/to/in/priority", "7", "7", "7", "none"},
      {"testOnly/cmd", "1", "1", "1", ""},
      {"testAutomation/cmd", "7", "7", "7", ""},
      {"dnd/hg/mousePos/x", "7", "7", "7", "-1"},
      {"dnd/hg/feedback", "1", "1", "1", "none"},
      {"probe", "-1", "1", "1", ""},
  };
  // "probe" is the one row where vmFlags and at1 differ: the dump adds that node, so the VM tree
  // has none. Its 1 at entry word 7 shows that the builder leaves 1 behind.
  for (const auto &r : rux) {
    SCOPED_TRACE(r.rel);
    std::string inVm = std::string("/vm/#/rux/") + r.rel + "/";
    EXPECT_EQ(flags(vm, inVm), r.vmFlags);
    EXPECT_EQ(flags(shared, std::string("/VmdbSchema_DeclRux/1/") + r.rel + "/"), r.at1);
    EXPECT_EQ(flags(shared, std::string("/VmdbSchema_DeclRux/7/") + r.rel + "/"), r.at7);
    if (r.def[0] != '\0') {
      EXPECT_EQ(vm[inVm][2], r.def);
    }
  }

  // The guest's resolution jobs: the list takes the entry word, each job 7.
  for (const char *word : {"1", "7"}) {
    std::string at = "/VmdbSchema_DeclGuest/" + std::string(word) + "/resolutionSetJob/";
    EXPECT_EQ(flags(shared, at), word);
    EXPECT_EQ(flags(shared, at + "#/"), "7");
    EXPECT_EQ(flags(shared, at + "#/status/error/text/"), "7");
  }
  // Elsewhere in the VM tree.
  const struct {
    const char *path;
    const char *flags;
  } others[] = {
      {"/vm/#/cfgPath/", "1"},
      {"/vm/#/status/busy/cancel/", "7"},
      {"/vm/#/status/busy/progress/", "1"},
      {"/vm/#/keyLocatorCache/", "0"},
      {"/vm/#/cmd/", "1"},
      {"/vm/#/cmd/##/op/powerOn/in/softOption/", "7"},
      {"/vm/#/cmd/##/status/", "1"},
      {"/vm/#/cmd/##/op/encryptVM/in/password/", "6"},
      {"/vm/#/cmd/##/op/changePwd/in/oldPwd/", "6"},
      {"/vm/#/cmd/##/op/resetPwd/in/recKeyPath/", "7"},
      {"/vm/#/cmd/##/op/resetPwd/in/recKeyPwd/", "6"},
      {"/vm/#/user/cmd/##/op/set/in/password/", "6"},
      {"/vm/#/user/cmd/##/op/set/in/username/", "7"},
      {"/vm/#/mks/view/auth/#/data/", "7"},
      {"/vm/#/mks/uiHookedKeys/pressed/", "1"},
      {"/vm/#/msg/event/#/text/", "1"},
      {"/vm/#/msg/event/#/input/choice/", "7"},
      {"/access/rules/#/#/access/", "1"},
      {"/access/vmuser/cmd/", "1"},
      {"/access/vmuser/cmd/##/op/createSession/in/username/", "7"},
      {"/access/vmuser/cmd/##/op/createSession/in/passwd/", "6"},
      {"/access/vmuser/cmd/##/status/", "1"},
  };
  // Inputs of the commands in this table are 7, with passwords at 6: "recKeyPath" can be read
  // back, "recKeyPwd" cannot. The "status" below a command slot stays 1, so peers can read it but
  // not set it.
  for (const auto &o : others) {
    EXPECT_EQ(flags(vm, o.path), o.flags) << o.path;
  }
  EXPECT_EQ(flags(shared, "/VmdbSchema_DeclVMCreateArgs/7/password/"), "6");
  EXPECT_EQ(flags(shared, "/VmdbSchema_DeclVMCreateArgs/7/cfgVal/inVMTeam/"), "7");
  EXPECT_EQ(flags(shared, "/VmdbSchema_DeclVMCreateArgs/1/disks/#/createDir/"), "1");
  // The default of "createDir" depends on its place: 1 for a disk, 0 directly below the entry.
  EXPECT_EQ(shared["/VmdbSchema_DeclVMCreateArgs/1/disks/#/createDir/"][2], "1");
  EXPECT_EQ(shared["/VmdbSchema_DeclVMCreateArgs/1/createDir/"][2], "0");
}

// ---- The top-level run of host services

bool StartsWith(const std::string &s, const std::string &prefix) {
  // Also true when s equals prefix; an s shorter than prefix compares unequal.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The paths of passwords and keys: secret rows wherever they are declared.
bool IsSecret(const std::string &path) {
  // Matches the end of a path, and the leading slashes demand whole names, so
  // "lockoutPasswordHashed" does not match. A new secret inside the project value must be added
  // here, or the test of the creation command expects 7 for it. Passwords of other commands, such
  // as encryptVM's, are not covered by this list.
  for (const char *end : {"/lockoutPassword/", "/activeDirectory/password/", "/ldap/password/",
                          "/keys/configProtectKey/", "/adminOverride/key/", "/in/obfusKey/",
                          "/createRecoveryKey/in/password/"}) {
    std::string e(end);
    // The size test comes first, because the subtraction would wrap around for a path shorter than
    // the ending.
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) {
      return true;
    }
  }
  return false;
}

TEST_F(SchemaDumpTool, FullAndReducedRuns) {
  ASSERT_EQ(Run("--full"), 0) << Read(err_);
  std::map<std::string, std::vector<std::string>> full = ByPath(Lines(Read(out_)));
  ASSERT_EQ(Run("--reduced"), 0) << Read(err_);
  std::map<std::string, std::vector<std::string>> reduced = ByPath(Lines(Read(out_)));

  // Declared twice, kept as first declared; the two trees below "Qorvex".
  for (const char *p :
       {"/appdata/", "/appdata/Qorvex/", "/appdata/Qorvex/VMHS/", "/appdata/Qorvex/vmhs/"}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(full.count(p), 1u);
    EXPECT_EQ(full[p][0], "NODE");
    EXPECT_EQ(full[p][1], "1");
    EXPECT_EQ(reduced[p], full[p]);
  }
  // Path names differ by case: "singleUser" belongs to "VMHS", the "vm" and "access" trees to
  // "vmhs".
  EXPECT_EQ(full["/appdata/Qorvex/VMHS/singleUser/"][2], "0");
  EXPECT_EQ(full.count("/appdata/Qorvex/vmhs/singleUser/"), 0u);
  EXPECT_EQ(full.count("/appdata/Qorvex/vmhs/vm/#/cfgPath/"), 1u);
  EXPECT_EQ(full.count("/appdata/Qorvex/vmhs/access/"), 1u);
  for (const char *p : {"/user/", "/host2/#/", "/access/", "/vm/#/", "/proj/#/", "/hotfix/#/"}) {
    EXPECT_EQ(full.count(p), 1u) << p;
  }

  // The reduced run is the full one without "/proj" and "/hotfix"; the
  // project value inside the creation command stays.
  size_t projects = 0;
  for (const auto &f : full) {
    // The leading slash limits this to the two top-level trees; "/host2/#/util/proj/" begins
    // otherwise and has to stay.
    bool skipped = StartsWith(f.first, "/proj/") || StartsWith(f.first, "/hotfix/");
    projects += skipped;
    if (skipped) {
      EXPECT_EQ(reduced.count(f.first), 0u) << f.first;
    } else {
      EXPECT_EQ(reduced[f.first], f.second) << f.first;
    }
  }
  // Guards against a loop that skipped nothing. The size check after it shows that the reduced run
  // adds no node of its own, which the loop over the full run cannot see.
  EXPECT_GT(projects, 10000u);
  EXPECT_EQ(reduced.size(), full.size() - projects);
  EXPECT_EQ(reduced.count("/host2/#/util/proj/cmd/##/op/createProj/in/projVal/projid/"), 1u);

  // In the same way as the run's step below "appdata": the second
  // declaration of the two shared nodes gives 1 and keeps their word.
  VmdbSchemaDb d;
  ASSERT_EQ(VmdbSchema_RunTopLevel(d.db(), 0), VMDB_S_OK);
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, d.db(), "/");
  // 7 differs from the 1 that both nodes were first given, so a second declaration that replaced
  // the word would be seen at the end.
  VmdbDeclCtx_SetLevelFlags(&ctx, 7);
  VMDB_DECL_NODE(&ctx, "appdata", VMDB_SCHEMA_NODE, NULL);
  EXPECT_EQ(ctx.status, VMDB_S_FALSE);
  VMDB_DECL_ENTER(&ctx);
  VMDB_DECL_NODE(&ctx, "Qorvex", VMDB_SCHEMA_NODE, NULL);
  EXPECT_EQ(ctx.status, VMDB_S_FALSE);
  VMDB_DECL_LEAVE(&ctx);
  EXPECT_EQ(VmdbDeclCtx_Finish(&ctx), VMDB_S_OK);
  EXPECT_EQ(d.Flags("/appdata/"), 1);
  EXPECT_EQ(d.Flags("/appdata/Qorvex/"), 1);
}

TEST_F(SchemaDumpTool, WordsOfTheHostServicesTree) {
  ASSERT_EQ(Run("--full"), 0) << Read(err_);
  std::map<std::string, std::vector<std::string>> all = ByPath(Lines(Read(out_)));

  // Inside the project creation command everything is 7 but the secrets.
  const std::string projVal = "/host2/#/util/proj/cmd/##/op/createProj/in/projVal/";
  size_t inside = 0, secrets = 0;
  // upper_bound starts after the projVal node itself. The map is ordered, so the paths with this
  // prefix follow one another and the first other path ends the loop.
  for (auto it = all.upper_bound(projVal); it != all.end() && StartsWith(it->first, projVal);
       ++it) {
    inside++;
    secrets += IsSecret(it->first);
    EXPECT_EQ(it->second[1], IsSecret(it->first) ? "6" : "7") << it->first;
  }
  // Lower bounds, so that the loop cannot pass by finding nothing to compare.
  EXPECT_GT(inside, 5000u);
  EXPECT_GT(secrets, 100u);

  // A secret never has the read bit: 0 where it is published, 6 in requests
  // and commands.
  size_t published = 0;
  for (const auto &a : all) {
    if (!IsSecret(a.first)) {
      continue;
    }
    SCOPED_TRACE(a.first);
    // Published means outside request queues and commands alike:
    // "/host2/#/settingsState/val/lockoutPassword/" counts, its copy below "/host2/#/cmd/##/" does
    // not.
    bool state = a.first.find("/req/") == std::string::npos &&
                 a.first.find("/cmd/") == std::string::npos;
    published += state;
    EXPECT_EQ(a.second[1], state ? "0" : "6");
  }
  EXPECT_GT(published, 90u);
  EXPECT_EQ(all["/host2/#/settingsState/val/lockoutPassword/"][1], "0");
  EXPECT_EQ(all["/proj/#/cmd/##/op/createRecoveryKey/in/password/"][1], "6");
  EXPECT_EQ(all["/host2/#/util/proj/cmd/##/op/createHotFix/in/obfusKey/"][1], "6");

  // Below "/proj/#" peers may set only command slots, request queues and the
  // caches of the value sources; the value itself is 1.
  size_t caches = 0;
  for (auto it = all.upper_bound("/proj/"); it != all.end() && StartsWith(it->first, "/proj/");
       ++it) {
    uint32 flags = (uint32)std::stoul(it->second[1]);
    // Bit 2 lets peers set a node: words 0 and 1 are passed over, while 6 and 7 have to be
    // explained by one of the three cases below.
    if ((flags & 2) == 0) {
      continue;
    }
    const std::string &p = it->first;
    // 12 and 11 are the lengths of the two endings; the size test keeps the subtraction from
    // wrapping.
    bool cache = p.size() > 12 && (p.compare(p.size() - 12, 12, "/cacheValue/") == 0 ||
                                   p.compare(p.size() - 11, 11, "/cacheTime/") == 0);
    bool inQueue = p.find("/req/") != std::string::npos || p.find("/new/") != std::string::npos;
    bool inCommand = StartsWith(p, "/proj/#/cmd/##/");
    // Copies of the caches in queues and commands are left out, so that the total counts published
    // ones.
    caches += cache && !inQueue && !inCommand;
    EXPECT_TRUE(cache || inQueue || inCommand) << p;
  }
  // Two caches of two sources each: the application policy's one source and
  // the 30 of each VM policy (the default and the managed VM's).
  EXPECT_EQ(caches, 4u * (1 + 2 * 30));
  EXPECT_EQ(all["/proj/#/projState/val/app/policyState/val/hotFix/submission/http/url/"][1], "1");
  EXPECT_EQ(all["/proj/#/projState/val/app/policyState/val/hotFix/submission/http/cacheTime/"][1],
            "7");
  EXPECT_EQ(all["/proj/#/cmd/##/status/"][1], "1");
  EXPECT_EQ(all["/proj/#/cmd/"][1], "1");

  // The host's command input is a copy of its settings, 7 over the whole copy.
  const std::string settings = "/host2/#/settingsState/val/";
  const std::string in = "/host2/#/cmd/##/op/setHostSettings/in/val/";
  ASSERT_EQ(all.count(in), 1u);
  EXPECT_EQ(all[in][0], "ALIAS");
  EXPECT_EQ(all[in][1], "7");
  EXPECT_EQ(all[in][5], settings);
  size_t copied = 0;
  for (auto it = all.upper_bound(settings); it != all.end() && StartsWith(it->first, settings);
       ++it) {
    // Swaps the prefix: "/host2/#/settingsState/val/minVmMemPct/" becomes
    // "/host2/#/cmd/##/op/setHostSettings/in/val/minVmMemPct/".
    std::string copy = in + it->first.substr(settings.size());
    SCOPED_TRACE(copy);
    ASSERT_EQ(all.count(copy), 1u);
    const std::vector<std::string> &c = all[copy];
    EXPECT_EQ(c[0], it->second[0]);              // type
    EXPECT_EQ(c[1], IsSecret(copy) ? "6" : "7"); // flags
    EXPECT_EQ(c[2], it->second[2]);              // default
    EXPECT_EQ(c[3], it->second[3]);              // words
    // Each copy names its own source node, not the root of the alias.
    EXPECT_EQ(c[5], it->first);                  // reads through to
    copied++;
  }
  EXPECT_EQ(copied, 23u);
  EXPECT_EQ(all[in + "rux/priority/grabbed/"][3], "high,normal,low,default");
  EXPECT_EQ(all[in + "allVMMemoryLimit/sizeMb/"][2], "32");

  // Flags 1 in the host tree but for its command slots, the request queues
  // and what the sub-schemas set themselves.
  const struct {
    const char *path;
    const char *flags;
  } spots[] = {
      {"/host2/#/uuid/", "1"},
      {"/host2/#/settingsState/val/minVmMemPct/", "1"},
      {"/host2/#/settingsState/req/#/val/minVmMemPct/", "7"},
      {"/host2/#/settingsState/new/", "7"},
      {"/host2/#/cmd/", "1"},
      {"/host2/#/cmd/##/", "7"},
      {"/host2/#/cmd/##/op/setHostSettings/", "7"},
      {"/host2/#/cmd/##/status/", "1"},
      {"/host2/#/util/proj/", "1"},
      {"/host2/#/util/proj/cmd/", "1"},
      {"/host2/#/util/proj/cmd/##/op/createProj/in/createDir/", "7"},
      {"/host2/#/brixState/val/", "1"},
      {"/host2/#/config/", "1"},
      {"/user/prefState/val/vudo/view/navBar/", "1"},
      {"/user/prefState/req/#/val/vudo/view/navBar/", "7"},
      {"/user/hintsState/req/#/param/reset/", "7"},
      {"/user/hintsState/val/hideAll/", "1"},
      {"/user/cmd/", "1"},
      {"/user/cmd/##/op/httpDownload/in/url/", "7"},
      {"/hotfix/#/status/", "1"},
      {"/hotfix/#/hotfixState/req/#/val/metaData/val/version/", "7"},
  };
  for (const auto &s : spots) {
    ASSERT_EQ(all.count(s.path), 1u) << s.path;
    EXPECT_EQ(all[s.path][1], s.flags) << s.path;
  }
  EXPECT_EQ(all["/user/hintsState/req/#/param/reset/"][2], "0");
  // "param" with its "reset" belongs to a request and has no counterpart beside the value.
  EXPECT_EQ(all.count("/user/hintsState/param/"), 0u);
  EXPECT_EQ(all["/proj/#/host/"][4], "/host2/#/");
  EXPECT_EQ(all["/hotfix/#/host/"][4], "/host2/#/");
}

} // namespace
