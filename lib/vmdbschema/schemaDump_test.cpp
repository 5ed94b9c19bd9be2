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

namespace {

std::vector<std::string> SplitTabs(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

class SchemaDumpTool : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Make("/tmp/schemaDumpXXXXXX"));
    out_ = tmp_.Dir() + "/out";
    err_ = tmp_.Dir() + "/err";
  }

  // Runs the dump; its exit status (-1 when it did not end normally).
  int Run(const std::string &args) {
    std::string cmd = std::string(VMDBSCHEMA_DUMP_PATH) + " " + args + " >" + out_ + " 2>" + err_;
    int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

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
  ASSERT_EQ(Run("--shared"), 0) << Read(err_);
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
    EXPECT_NE(f[0].rfind("/db/", 0), 0u) << line;
    EXPECT_NE(f[0].rfind("/rmtDb/", 0), 0u) << line;
  }
  std::string sortCheck = "LC_ALL=C sort -c " + out_;
  EXPECT_EQ(system(sortCheck.c_str()), 0);

  // One line per node the declarations added, and the same lines in-process.
  VmdbSchemaDb d;
  int32 before = Vmdb_CountNodes(d.db(), "/", TRUE);
  ASSERT_EQ(VmdbSchemaDump_Declare(d.db(), "--shared"), VMDB_S_OK);
  EXPECT_EQ(Vmdb_CountNodes(d.db(), "/", TRUE) - before, (int32)lines.size());
  char *buf = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&buf, &size);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(VmdbSchemaDump_Write(d.db(), mem), (int32)lines.size());
  fclose(mem);
  EXPECT_EQ(std::string(buf, size), text);
  free(buf);
}

TEST_F(SchemaDumpTool, SharedSpotLines) {
  ASSERT_EQ(Run("--shared"), 0) << Read(err_);
  std::vector<std::string> lines = Lines(Read(out_));
  std::set<std::string> all(lines.begin(), lines.end());
  const std::string q = "/VmdbSchema_DeclReqQueue/";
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
    EXPECT_EQ(all.count(e), 1u) << e;
  }

  // The word each builder left at "/B/F/", and the statistics and raw-list rows.
  const struct {
    const char *builder;
    int leaves; // 0: the entry word
    bool allEntryWord;
  } builders[] = {
      {"VmdbSchema_DeclCmdStatus", 1, false},   {"VmdbSchema_DeclReqQueue", 7, false},
      {"VmdbSchema_DeclReqStatus", 0, true},    {"VmdbSchema_DeclMsg", 0, false},
      {"VmdbSchema_DeclMsgEvent", 7, false},    {"VmdbSchema_DeclPerfStats", 0, true},
      {"VmdbSchema_DeclGuestStats", 0, true},   {"VmdbSchema_DeclVMCfgAll", 0, true},
  };
  std::map<std::string, int> perBuilder; // lines at and below "/B/F/"
  for (const auto &b : builders) {
    for (int word : {1, 7}) {
      SCOPED_TRACE(std::string(b.builder) + " at " + std::to_string(word));
      std::string at = "/" + std::string(b.builder) + "/" + std::to_string(word) + "/";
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
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclVMCfgAll/7/"], 6);
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclPerfStats/1/"], 30);
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclGuestStats/1/"], 36);
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclCmdStatus/1/"], 12);
  EXPECT_EQ(perBuilder["/VmdbSchema_DeclMsgEvent/7/"], 27);
}

TEST_F(SchemaDumpTool, RefusesOtherCommandLines) {
  for (const char *args : {"", "--vm", "--shared --shared"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(Read(out_), "");
    EXPECT_NE(Read(err_).find("usage: vmdbschema-dump"), std::string::npos);
  }
  VmdbSchemaDb d;
  EXPECT_EQ(VmdbSchemaDump_Declare(d.db(), "--vm"), VMDB_E_INVALID_ARG);
}

} // namespace
