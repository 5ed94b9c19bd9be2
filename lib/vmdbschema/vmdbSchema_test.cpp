// The declaration context: its set-up, its steps and how they fail, the table
// runner against the same steps written by hand, the flag words the shared
// builders leave, and the shared sub-schemas as a reader of the database sees
// them.
#include "lib/vmdbschema/vmdbSchema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/vmdbschema/vmdbSchemaTestInt.h"

namespace {

// Runs schema declarations on a VmdbSchemaDb and compares result code, path, depth, flag words and
// reported lines with what each case lists. Builders made from row tables stand beside builders
// made of VMDB_DECL_* steps, and both must meet the same expectations. A VmdbSchemaCheckLines
// object is created ahead of the steps whose reported lines a test compares. Expected line numbers
// come from a row's line field or from __LINE__ + 1, so nothing may be put between such an
// assignment and the macro below it. The VmdbSchemaReads fixture then sets and reads values
// through a finished schema.
const char kThisFile[] = "lib/vmdbschema/vmdbSchema_test.cpp";
// A run that ends away from its starting level reports a line from this file. Tests check that
// line by this prefix and leave its number open.
const char kRunnerFile[] = "lib/vmdbschema/vmdbSchema.cpp";

std::string CheckLine(const char *file, int line, VmdbResult code) {
  return std::string(file) + ":" + std::to_string(line) +
         ": Schema declaration error: " + std::to_string(code) + ", " + Vmdb_GetErrorText(code);
}

// compare clips the range to what s holds, so an s shorter than the prefix compares unequal
// instead of throwing.
bool StartsWith(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(VmdbDeclCtx, SetUpCopiesTheRootAndRefusesLongOnes) {
  VmdbSchemaDb d;
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, d.db(), "/");
  EXPECT_EQ(ctx.name, nullptr);
  EXPECT_EQ(ctx.enumWords[0], nullptr);
  // Level 0 starts with the word 1, which is why nodes declared right after Init read back as 1 in
  // the tests below.
  EXPECT_EQ(ctx.flags[0], 1u);
  EXPECT_STREQ(ctx.path, "/");
  EXPECT_EQ(ctx.db, d.db());
  EXPECT_EQ(ctx.status, 0);
  EXPECT_EQ(ctx.depth, 0);

  // 1 + 252 + 1 characters make the longest root that is accepted; the next case adds a single
  // letter and must be refused.
  const std::string longest = "/" + std::string(252, 'a') + "/"; // 254 characters
  struct Case {
    const char *name;
    std::string root;
    VmdbResult status;
  };
  const Case cases[] = {
      {"254 characters", longest, VMDB_S_OK},
      {"255 characters", longest + "b", VMDB_E_BAD_PATH},
      {"300 characters", "/" + std::string(298, 'x') + "/", VMDB_E_BAD_PATH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Made before Init, since a refused root is reported during the set-up itself.
    VmdbSchemaCheckLines check;
    VmdbDeclCtx_Init(&ctx, d.db(), c.root.c_str());
    EXPECT_EQ(ctx.status, c.status);
    // A refused root leaves an empty path. A shortened one would name some other place, and later
    // steps would declare their nodes there.
    EXPECT_EQ(ctx.path, c.status == 0 ? c.root : std::string()); // never cut short
    EXPECT_EQ(check.Take().size(), c.status < 0 ? 1u : 0u);
  }

  // A refused root declares nothing; a NULL one is refused too.
  int32 before = Vmdb_CountNodes(d.db(), "/", TRUE);
  // This builder declares nodes on a good root, so an unchanged node count shows that the refusal
  // kept it from running.
  const VmdbSchemaBuilder builders[] = {VmdbSchema_DeclCmdStatus};
  {
    VmdbSchemaCheckLines check;
    EXPECT_EQ(VmdbSchema_Run(d.db(), (longest + "b").c_str(), builders, 1), VMDB_E_BAD_PATH);
    // NULL and an overlong root give different codes, but each reports one line, which makes the
    // two lines counted below.
    EXPECT_EQ(VmdbSchema_Run(d.db(), nullptr, builders, 1), VMDB_E_INVALID_ARG);
    EXPECT_EQ(check.Take().size(), 2u);
  }
  EXPECT_EQ(Vmdb_CountNodes(d.db(), "/", TRUE), before);
}

// A default is checked when the node is declared: a node with a bad default is not created, and
// one line is reported for it.
TEST(VmdbDeclCtx, DefaultsMustFitTheirTypes) {
  static const char *const kWords[] = {"on", "off", NULL};
  struct Case {
    const char *name;
    VmdbSchemaType type;
    const char *def;
    VmdbResult status;
  };
  // INT, BOOL and ENUM need a default that fits: BOOL takes "1" but not "true", ENUM only one of
  // its own words. STR may go without one, and an interior node must not have any.
  const Case cases[] = {
      {"INT without default", VMDB_SCHEMA_INT, NULL, VMDB_E_TYPE_MISMATCH},
      {"INT with an empty default", VMDB_SCHEMA_INT, "", VMDB_E_TYPE_MISMATCH},
      {"INT not a number", VMDB_SCHEMA_INT, "five", VMDB_E_TYPE_MISMATCH},
      {"INT", VMDB_SCHEMA_INT, "-1", VMDB_S_OK},
      {"BOOL without default", VMDB_SCHEMA_BOOL, NULL, VMDB_E_TYPE_MISMATCH},
      {"BOOL true", VMDB_SCHEMA_BOOL, "true", VMDB_E_TYPE_MISMATCH},
      {"BOOL", VMDB_SCHEMA_BOOL, "1", VMDB_S_OK},
      {"ENUM outside its words", VMDB_SCHEMA_ENUM, "auto", VMDB_E_TYPE_MISMATCH},
      {"ENUM without default", VMDB_SCHEMA_ENUM, NULL, VMDB_E_TYPE_MISMATCH},
      {"ENUM", VMDB_SCHEMA_ENUM, "off", VMDB_S_OK},
      {"STR without default", VMDB_SCHEMA_STR, NULL, VMDB_S_OK},
      {"STR quoted", VMDB_SCHEMA_STR, "\"Unknown\"", VMDB_S_OK},
      {"interior node with a default", VMDB_SCHEMA_NODE, "x", VMDB_E_TYPE_MISMATCH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database. They all declare /n/, and a second declaration with another
    // type would fail for that reason instead of the default.
    VmdbSchemaDb d;
    VmdbDeclCtx ctx;
    VmdbDeclCtx_Init(&ctx, d.db(), "/");
    VmdbSchemaCheckLines check;
    int line;
    if (c.type == VMDB_SCHEMA_ENUM) {
      // The macro reports the line it stands on, so it has to stay directly below this assignment.
      line = __LINE__ + 1;
      VMDB_DECL_ENUM(&ctx, "n", kWords, c.def);
    } else {
      // The same rule as above: the macro follows on the very next line.
      line = __LINE__ + 1;
      VMDB_DECL_NODE(&ctx, "n", c.type, c.def);
    }
    EXPECT_EQ(ctx.status, c.status);
    EXPECT_EQ(d.Has("/n/"), c.status >= 0);
    std::vector<std::string> lines = check.Take();
    if (c.status < 0) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], CheckLine(kThisFile, line, c.status));
    } else {
      EXPECT_TRUE(lines.empty());
      // Quotes inside a STR default are part of the value and come back with it. A node without a
      // default reads as "(unset)".
      EXPECT_EQ(d.Get("/n/"), c.def != NULL ? c.def : "(unset)"); // exactly as declared
    }
  }
}

TEST(VmdbDeclCtx, EnumWordsStopAt255) {
  // Filled completely before pointers to its strings are taken; a string added later could move
  // the others and leave those pointers dangling.
  std::vector<std::string> texts;
  for (int i = 0; i < 256; i++) {
    texts.push_back("w" + std::to_string(i));
  }
  for (size_t count : {size_t(255), size_t(256)}) {
    SCOPED_TRACE(count);
    std::vector<const char *> words;
    for (size_t i = 0; i < count; i++) {
      words.push_back(texts[i].c_str());
    }
    // The list carries no length, so NULL ends it and is not one of the counted words.
    words.push_back(NULL);
    VmdbSchemaDb d;
    VmdbDeclCtx ctx;
    VmdbDeclCtx_Init(&ctx, d.db(), "/");
    VmdbSchemaCheckLines check;
    // The last word is the default, so the default fits in both rounds and only the number of
    // words can cause a refusal.
    VMDB_DECL_ENUM(&ctx, "e", words.data(), words[count - 1]);
    bool fits = count <= VMDB_DECL_MAX_WORDS;
    EXPECT_EQ(ctx.status, fits ? VMDB_S_OK : VMDB_E_INVALID_ARG);
    EXPECT_EQ(check.Take().size(), fits ? 0u : 1u);
    VmdbSchemaInfo info;
    // ASSERT ends the test on a wrong result, so info is read and freed only when the call has
    // filled it.
    ASSERT_EQ(Vmdb_GetSchema(d.db(), "/e/", &info), fits ? VMDB_S_OK : VMDB_E_NOT_FOUND);
    if (fits) {
      EXPECT_EQ(info.enumCount, 255);
      // 255 words have the indexes 0 to 254, and the last one is "w254".
      EXPECT_STREQ(info.enumWords[254], "w254");
      Vmdb_FreeSchemaInfo(d.db(), &info);
    }
  }
}

TEST(VmdbDeclCtx, RedeclaringKeepsTheFirstFlags) {
  VmdbSchemaDb d;
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, d.db(), "/");
  VmdbSchemaCheckLines check;
  VMDB_DECL_NODE(&ctx, "n", VMDB_SCHEMA_INT, "0");
  EXPECT_EQ(ctx.status, VMDB_S_OK);
  // The second declaration runs under 7, so flags that still read 1 afterwards can only come from
  // the first.
  VmdbDeclCtx_SetLevelFlags(&ctx, 7);
  VMDB_DECL_NODE(&ctx, "n", VMDB_SCHEMA_INT, "0");
  EXPECT_EQ(ctx.status, VMDB_S_FALSE); // identical: 1, nothing changes
  EXPECT_EQ(d.Flags("/n/"), 1);
  EXPECT_TRUE(check.Take().empty());

  // One entry changes the default and the other the type; a difference in either is enough for a
  // mismatch.
  const struct {
    VmdbSchemaType type;
    const char *def;
  } others[] = {{VMDB_SCHEMA_INT, "5"}, {VMDB_SCHEMA_STR, "0"}};
  for (const auto &o : others) {
    VmdbSchemaCheckLines again;
    // A negative status turns later declarations into no-ops, so without this reset the second
    // round would report nothing.
    ctx.status = VMDB_S_OK;
    // Names the macro directly below; the two lines belong together.
    int line = __LINE__ + 1;
    VMDB_DECL_NODE(&ctx, "n", o.type, o.def);
    EXPECT_EQ(ctx.status, VMDB_E_SCHEMA_MISMATCH);
    EXPECT_EQ(again.Take(), std::vector<std::string>{CheckLine(kThisFile, line, -13)});
  }
  EXPECT_EQ(d.Flags("/n/"), 1);
}

// ---- A failing table and the same steps by hand

const VmdbSchemaRow innerRows[] = {
    VMDB_ROW("in", NODE, VMDB_INH, NULL),
    VMDB_ROW("in/x", STR, VMDB_INH, NULL),
};
// The second argument is the word the table leaves on its entry level, here 7. VMDB_INH in that
// place leaves the level as it was.
const VmdbSchemaTable innerTable = VMDB_SCHEMA_TABLE(innerRows, 7);

// Row 2 is the one that fails. The rows after it go on with a node, an include and a leaf, and
// none of them may declare anything.
const VmdbSchemaRow failRows[] = {
    VMDB_ROW("a", NODE, VMDB_INH, NULL),
    VMDB_ROW("a/b", STR, VMDB_INH, NULL),
    VMDB_ROW("missing/c", STR, VMDB_INH, NULL), // "missing" was never declared
    VMDB_ROW("d", NODE, 7, NULL),
    VMDB_ROW_INCLUDE("a/", VMDB_INH, &innerTable),
    VMDB_ROW("e", STR, VMDB_INH, NULL),
};
const VmdbSchemaTable failTable = VMDB_SCHEMA_TABLE(failRows, 7);

// Gives the table the form of a VmdbSchemaBuilder, so that Include can run it in the same way as
// HandFail.
void TableFail(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &failTable);
}

// Does by hand what innerTable does: its nodes take the entry word, and 7 is left on the level at
// the end.
void HandInner(VmdbDeclCtx *ctx) {
  VMDB_DECL_NODE(ctx, "in", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  VMDB_DECL_NODE(ctx, "x", VMDB_SCHEMA_STR, NULL);
  VMDB_DECL_LEAVE(ctx);
  VmdbDeclCtx_SetLevelFlags(ctx, 7);
}

// Stored while HandFail runs, so the value means something only after the builder has returned.
int handFailLine = 0;

// The steps a builder writer takes for failRows.
void HandFail(VmdbDeclCtx *ctx) {
  // VMDB_INH rows take the word the level had on entry. It is kept here because "d" puts 7 on this
  // level before "e" needs the old word again.
  uint32 entry = ctx->flags[ctx->depth];
  VMDB_DECL_NODE(ctx, "a", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  VMDB_DECL_NODE(ctx, "b", VMDB_SCHEMA_STR, NULL);
  VMDB_DECL_LEAVE(ctx);
  // Entering extends the path and the depth without looking for the node. The failure therefore
  // comes one step later, with the first node declared below "missing".
  VmdbDeclCtx_Enter(ctx, __FILE__, __LINE__, "missing");
  handFailLine = __LINE__ + 1;
  VMDB_DECL_NODE(ctx, "c", VMDB_SCHEMA_STR, NULL);
  VMDB_DECL_LEAVE(ctx);
  // From here on the status is negative. Declaring, entering and leaving do nothing, but
  // SetLevelFlags still writes its word, at the depth where the failure stopped.
  VmdbDeclCtx_SetLevelFlags(ctx, 7);
  VMDB_DECL_NODE(ctx, "d", VMDB_SCHEMA_NODE, NULL);
  VmdbDeclCtx_Enter(ctx, __FILE__, __LINE__, "a");
  VmdbDeclCtx_SetLevelFlags(ctx, entry);
  VmdbDeclCtx_Include(ctx, HandInner);
  VMDB_DECL_LEAVE(ctx);
  // In a run without a failure this level still holds the 7 that was set for "d", and "e" wants
  // the entry word.
  VmdbDeclCtx_SetLevelFlags(ctx, entry);
  VMDB_DECL_NODE(ctx, "e", VMDB_SCHEMA_STR, NULL);
  VmdbDeclCtx_SetLevelFlags(ctx, 7);
}

// The same failure inside a request template reached by a move.
const VmdbSchemaRow moveFailRows[] = {
    VMDB_ROW("x", NODE, VMDB_INH, NULL),
    VMDB_ROW("x/val", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("x/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW_MOVE("x", 7, "req/#"),
    VMDB_ROW("x/req/#/missing/b", STR, 7, NULL), // "missing" was never declared
    VMDB_ROW("y", STR, 1, NULL),
};
// Leaves 1 where failTable leaves 7, and its failure stops one level deeper, so the 1 does not end
// up in flags[1].
const VmdbSchemaTable moveFailTable = VMDB_SCHEMA_TABLE(moveFailRows, 1);

int handMoveFailLine = 0;

void HandMoveFail(VmdbDeclCtx *ctx) {
  VMDB_DECL_NODE(ctx, "x", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  VMDB_DECL_NODE(ctx, "val", VMDB_SCHEMA_NODE, NULL);
  // Called only after "val" is declared, because the val of each request is a copy of the one
  // beside the queue.
  VmdbSchema_DeclReqQueue(ctx);
  VmdbDeclCtx_SetLevelFlags(ctx, 7);
  // Goes down two names without opening a level: the depth stays 1, and the word set just above
  // applies inside the template.
  VMDB_DECL_MOVE(ctx, "req/#");
  VmdbDeclCtx_Enter(ctx, __FILE__, __LINE__, "missing");
  handMoveFailLine = __LINE__ + 1;
  VMDB_DECL_NODE(ctx, "b", VMDB_SCHEMA_STR, NULL);
  VMDB_DECL_LEAVE(ctx);
  // Takes back the two names of "req/#", so that the leave after it closes "x" and not the
  // template.
  VMDB_DECL_MOVE(ctx, "../..");
  VMDB_DECL_LEAVE(ctx);
  VmdbDeclCtx_SetLevelFlags(ctx, 1);
  VMDB_DECL_NODE(ctx, "y", VMDB_SCHEMA_STR, NULL);
}

void TableMoveFail(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &moveFailTable);
}

// Each failure is met twice, once by a table and once by hand, with the same expected path, depth,
// flag words and nodes. A difference between the table runner and the single steps shows up as one
// of the pair failing.
TEST(VmdbSchemaTable, FailedRowStopsEverythingAfterItLikeHandWrittenSteps) {
  struct Case {
    const char *name;
    VmdbSchemaBuilder builder;
    int failLine; // 0: the hand-written builder's, once it ran
    const int *handLine;
    const char *path; // where the failure left the path, and the depth
    int32 depth;
    std::vector<const char *> declared, later;
    int32 nodes; // below "/t/", 0: not counted
  };
  const std::vector<const char *> plainLater = {"/t/missing/", "/t/d/", "/t/a/in/", "/t/e/"};
  const std::vector<const char *> moveLater = {"/t/y/", "/t/x/req/#/missing/"};
  const Case cases[] = {
      {"table", TableFail, failRows[2].line, nullptr, "/t/missing/", 1, {"/t/a/b/"}, plainLater, 3},
      {"by hand", HandFail, 0, &handFailLine, "/t/missing/", 1, {"/t/a/b/"}, plainLater, 3},
      {"table, inside a move",
       TableMoveFail,
       moveFailRows[4].line,
       nullptr,
       "/t/x/req/#/missing/",
       2,
       {"/t/x/new/"},
       moveLater,
       0},
      {"by hand, inside a move",
       HandMoveFail,
       0,
       &handMoveFailLine,
       "/t/x/req/#/missing/",
       2,
       {"/t/x/new/"},
       moveLater,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VmdbSchemaDb d;
    d.Node("/t/", 1);
    VmdbDeclCtx ctx;
    VmdbDeclCtx_Init(&ctx, d.db(), "/t/");
    VmdbSchemaCheckLines check;
    VmdbDeclCtx_Include(&ctx, c.builder);
    // Read after Include, because the hand-written builders store their line while they run.
    int line = c.failLine != 0 ? c.failLine : *c.handLine;
    EXPECT_EQ(check.Take(), std::vector<std::string>{CheckLine(kThisFile, line, -2)});
    // Spells the text out once, since CheckLine takes it from Vmdb_GetErrorText and would agree
    // with a wrong one.
    EXPECT_EQ(CheckLine(kThisFile, line, -2),
              std::string(kThisFile) + ":" + std::to_string(line) +
                  ": Schema declaration error: -2, Schema path not found");
    // Where the failure left them; the table's last word still went in.
    EXPECT_EQ(ctx.status, VMDB_E_NOT_FOUND);
    EXPECT_STREQ(ctx.path, c.path);
    EXPECT_EQ(ctx.depth, c.depth);
    EXPECT_EQ(ctx.flags[0], 1u);
    // The plain cases stop at depth 1, so the closing 7 is written here. The move cases stop at
    // depth 2: their closing 1 goes to flags[2], and this 7 is the one that the queue and the move
    // had put on the level of "x".
    EXPECT_EQ(ctx.flags[1], 7u);
    for (const char *p : c.declared) {
      EXPECT_TRUE(d.Has(p)) << p;
    }
    for (const char *later : c.later) {
      EXPECT_FALSE(d.Has(later)) << later;
    }
    if (c.nodes != 0) {
      EXPECT_EQ(Vmdb_CountNodes(d.db(), "/t/", TRUE), c.nodes);
    }
  }
}

// A table whose row at the root level fails: the run keeps its code.
const VmdbSchemaRow rootRows[] = {
    VMDB_ROW("a", NODE, VMDB_INH, NULL),
    VMDB_ROW("b", NODE, VMDB_INH, NULL),
};
const VmdbSchemaTable rootTable = VMDB_SCHEMA_TABLE(rootRows, VMDB_INH);

// Its rows stand at the level where the run starts, so a failure in them leaves the depth at 0.
void RootBuilder(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &rootTable);
}

// The failing table one level down, in an included builder.
const VmdbSchemaRow deepRows[] = {
    VMDB_ROW("t", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("t/", VMDB_INH, &failTable),
    VMDB_ROW("u", NODE, VMDB_INH, NULL),
};
// Puts failTable below "t", so the failure at /t/missing/c happens while both tables are
// unfinished.
const VmdbSchemaTable deepTable = VMDB_SCHEMA_TABLE(deepRows, VMDB_INH);

void DeepBuilder(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &deepTable);
}

int extraLeaveLine = 0;

// Enters once and leaves twice. The second leave would climb above the run's root, so it has to
// fail, and "b" must not be declared after it.
void LeavesTooOften(VmdbDeclCtx *ctx) {
  VMDB_DECL_NODE(ctx, "a", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  VMDB_DECL_LEAVE(ctx);
  // Names the leave directly below, the one that is too many.
  extraLeaveLine = __LINE__ + 1;
  VMDB_DECL_LEAVE(ctx);
  VMDB_DECL_NODE(ctx, "b", VMDB_SCHEMA_NODE, NULL);
}

TEST(VmdbSchemaRun, ResultAndCheckLinesOfFailedRuns) {
  {
    SCOPED_TRACE("root path never declared");
    VmdbSchemaDb d;
    VmdbSchemaCheckLines check;
    const VmdbSchemaBuilder b[] = {RootBuilder};
    // The parent /never/ does not exist, so the first row fails with the depth still 0, and the
    // run returns that code unchanged.
    EXPECT_EQ(VmdbSchema_Run(d.db(), "/never/", b, 1), VMDB_E_NOT_FOUND);
    EXPECT_EQ(check.Take(), std::vector<std::string>{CheckLine(kThisFile, rootRows[0].line, -2)});
    EXPECT_FALSE(d.Has("/never/b/"));
  }
  {
    SCOPED_TRACE("inside an included builder");
    VmdbSchemaDb d;
    VmdbSchemaCheckLines check;
    const VmdbSchemaBuilder b[] = {DeepBuilder, RootBuilder};
    // The failure stops at /t/missing/, below the level on which the run began, and the run ends
    // with -1. The actual cause, -2, is found only in the first line reported.
    EXPECT_EQ(VmdbSchema_Run(d.db(), "/", b, 2), VMDB_E_FAIL);
    std::vector<std::string> lines = check.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], CheckLine(kThisFile, failRows[2].line, -2)); // the real code first
    EXPECT_TRUE(StartsWith(lines[1], std::string(kRunnerFile) + ":")) << lines[1];
    EXPECT_NE(lines[1].find(": Schema declaration error: -1, VMDB failure"), std::string::npos);
    EXPECT_TRUE(d.Has("/t/a/b/"));
    // "u" is the row after the include and "a" belongs to the second builder; neither may be
    // declared once the status is negative.
    EXPECT_FALSE(d.Has("/u/"));
    EXPECT_FALSE(d.Has("/a/"));
  }
  {
    SCOPED_TRACE("one leave too many");
    VmdbSchemaDb d;
    d.Node("/x/", 1);
    VmdbSchemaCheckLines check;
    const VmdbSchemaBuilder b[] = {LeavesTooOften};
    EXPECT_EQ(VmdbSchema_Run(d.db(), "/x/", b, 1), VMDB_E_FAIL);
    std::vector<std::string> lines = check.Take();
    // Only the first line is compared here, so the number of lines after it is left open.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], CheckLine(kThisFile, extraLeaveLine, -1));
    EXPECT_TRUE(d.Has("/x/a/"));
    // If the extra leave had climbed out of /x/, "b" would stand at the top of the tree.
    EXPECT_FALSE(d.Has("/b/"));
    EXPECT_FALSE(d.Has("/x/b/"));
  }
  {
    SCOPED_TRACE("success");
    VmdbSchemaDb d;
    VmdbSchemaCheckLines check;
    const VmdbSchemaBuilder b[] = {RootBuilder, RootBuilder};
    EXPECT_EQ(VmdbSchema_Run(d.db(), "/", b, 2), VMDB_S_FALSE); // the second run redeclares
    EXPECT_TRUE(check.Take().empty());
  }
}

TEST(VmdbDeclCtx, StepsGuardTheirBounds) {
  VmdbSchemaDb d;
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, d.db(), "/");
  VmdbSchemaCheckLines check;
  // Enter takes the name of the node declared last, and Init has set that name to NULL.
  VMDB_DECL_ENTER(&ctx); // nothing declared yet
  EXPECT_EQ(ctx.status, VMDB_E_INVALID_ARG);
  EXPECT_EQ(ctx.depth, 0);

  // No level past the last flag word is entered.
  VmdbDeclCtx_Init(&ctx, d.db(), "/");
  // Set by hand instead of entering that many nodes. This is the last depth with a flag word of
  // its own; one level more would write past the array.
  ctx.depth = VMDB_DECL_MAX_DEPTH - 1;
  VmdbDeclCtx_Enter(&ctx, __FILE__, __LINE__, "a");
  EXPECT_EQ(ctx.status, VMDB_E_BAD_PATH);
  EXPECT_EQ(ctx.depth, VMDB_DECL_MAX_DEPTH - 1);
  EXPECT_STREQ(ctx.path, "/");

  // A depth below the root takes no flag word.
  VmdbDeclCtx_Init(&ctx, d.db(), "/");
  // 5 differs from the 7 and the 1 that the steps below would write, so a stray write to level 0
  // would be seen.
  ctx.flags[0] = 5;
  VMDB_DECL_LEAVE(&ctx);
  EXPECT_EQ(ctx.status, VMDB_E_FAIL);
  EXPECT_EQ(ctx.depth, -1);
  VmdbDeclCtx_SetLevelFlags(&ctx, 7);
  // The table ends by putting its word on the current level. At depth -1 there is no such level,
  // so the word has to be dropped like that of the direct call above.
  VmdbSchema_DeclCmdStatus(&ctx);
  EXPECT_EQ(ctx.flags[0], 5u);
  // One line each for the enter without a name, the enter that goes too deep and the extra leave.
  // Steps that follow a failure add none.
  EXPECT_EQ(check.Take().size(), 3u);

  // A move goes by the text and forgets the name.
  VmdbDeclCtx_Init(&ctx, d.db(), "/");
  VMDB_DECL_NODE(&ctx, "m", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_MOVE(&ctx, "m/#");
  EXPECT_STREQ(ctx.path, "/m/#/");
  EXPECT_EQ(ctx.name, nullptr);
  VMDB_DECL_MOVE(&ctx, "../..");
  EXPECT_STREQ(ctx.path, "/");
  EXPECT_EQ(ctx.depth, 0);
  EXPECT_EQ(ctx.status, VMDB_S_OK);
}

// ---- Move rows against the same steps by hand

const VmdbSchemaRow queueValueRows[] = {
    VMDB_ROW("x", NODE, VMDB_INH, NULL),
    VMDB_ROW("x/val", NODE, VMDB_INH, NULL),
    VMDB_ROW("x/val/n", INT, VMDB_INH, "0"),
    VMDB_ROW_INCLUDE("x/", VMDB_INH, &vmdbSchemaReqQueueTable),
    VMDB_ROW_MOVE("x", 7, "req/#"),
    VMDB_ROW("x/req/#/param", NODE, 7, NULL),
    VMDB_ROW("x/req/#/param/a", STR, 7, NULL),
};
// The order is needed: the queue copies a finished val, and the move leads into the request entry
// that the queue has declared.
const VmdbSchemaTable queueValueTable = VMDB_SCHEMA_TABLE(queueValueRows, VMDB_INH);

// The queue with its parameters one table down, then a node back at the entry.
const VmdbSchemaRow moveRows[] = {
    VMDB_ROW_INCLUDE("", VMDB_INH, &queueValueTable),
    VMDB_ROW("y", STR, 1, NULL),
};
const VmdbSchemaTable moveTable = VMDB_SCHEMA_TABLE(moveRows, VMDB_INH);

TEST(VmdbSchemaTable, MoveRowsReachTheRequestTemplateAndComeBack) {
  VmdbSchemaDb d;
  d.Node("/t/", 1);
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, d.db(), "/t/");
  VmdbSchemaCheckLines check;
  VmdbSchema_RunTable(&ctx, &moveTable);
  EXPECT_TRUE(check.Take().empty());
  EXPECT_GE(ctx.status, 0);
  EXPECT_STREQ(ctx.path, "/t/");
  EXPECT_EQ(ctx.depth, 0);
  EXPECT_EQ(ctx.flags[0], 1u);
  const struct {
    const char *path;
    int64 flags;
  } expected[] = {
      {"/t/x/", 1},        {"/t/x/req/#/param/", 7}, {"/t/x/req/#/param/a/", 7}, {"/t/y/", 1},
      {"/t/x/param/", -1}, {"/t/param/", -1},        {"/t/x/req/#/val/n/", 7},
  };
  // -1 stands for a node that is not there: "param" has to land in the template, neither in "x"
  // nor at the entry. "n" was declared with 1 and shows 7 in the request, since the copy takes the
  // queue's word.
  for (const auto &e : expected) {
    EXPECT_EQ(d.Flags(e.path), e.flags) << e.path;
  }

  // A move that climbs is refused and changes nothing.
  const VmdbSchemaRow upRows[] = {VMDB_ROW_MOVE("", 7, "../x")};
  const VmdbSchemaTable up = VMDB_SCHEMA_TABLE(upRows, VMDB_INH);
  VmdbDeclCtx_Init(&ctx, d.db(), "/t/");
  VmdbSchemaCheckLines refused;
  VmdbSchema_RunTable(&ctx, &up);
  EXPECT_EQ(ctx.status, VMDB_E_INVALID_ARG);
  EXPECT_STREQ(ctx.path, "/t/");
  EXPECT_EQ(refused.Take(), std::vector<std::string>{CheckLine(kThisFile, upRows[0].line, -6)});
}

// ---- The shared builders' flag words

const VmdbSchemaRow stateValueRows[] = {
    VMDB_ROW("val", NODE, VMDB_INH, NULL),    VMDB_ROW("val/n", INT, VMDB_INH, "0"),
    VMDB_ROW("val/key", STR, 0, NULL),        VMDB_ROW("val/a", NODE, VMDB_INH, NULL),
    VMDB_ROW("val/a/b", STR, VMDB_INH, NULL),
};
// The queue case runs this first, because a request queue needs a val beside it to copy.
const VmdbSchemaTable stateValueTable = VMDB_SCHEMA_TABLE(stateValueRows, VMDB_INH);

TEST(VmdbSchemaBuilders, RestoreThePathAndLeaveTheirWord) {
  // Borrows VMDB_INH as a mark for the word found on entry, which the loop replaces by 1 or 7.
  const uint32 kUnchanged = VMDB_INH;
  struct Case {
    const char *name;
    VmdbSchemaBuilder builder;
    uint32 leaves;
    // After a failure every level step lands at the entry level, the message
    // event's 7 inside the message list too.
    uint32 leavesAfterFailure;
    bool stateValue;
  };
  const Case cases[] = {
      {"command status", VmdbSchema_DeclCmdStatus, 1, 1, false},
      {"request queue", VmdbSchema_DeclReqQueue, 7, 7, true},
      {"request entry", VmdbSchema_DeclReqStatus, kUnchanged, kUnchanged, false},
      {"message list", VmdbSchema_DeclMsg, kUnchanged, 7, false},
      {"message event", VmdbSchema_DeclMsgEvent, 7, 7, false},
      {"performance counters", VmdbSchema_DeclPerfStats, kUnchanged, kUnchanged, false},
      {"guest statistics", VmdbSchema_DeclGuestStats, kUnchanged, kUnchanged, false},
      {"raw configuration list", VmdbSchema_DeclVMCfgAll, kUnchanged, kUnchanged, false},
  };
  for (const Case &c : cases) {
    // Both words are tried, since a builder that leaves its own 7 looks the same as one that keeps
    // the entry word when only 7 is used.
    for (uint32 word : {1u, 7u}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(word));
      uint32 left = c.leaves == kUnchanged ? word : c.leaves;
      VmdbSchemaDb d;
      d.Node("/x/", 1);
      VmdbDeclCtx ctx;
      // Puts the context one level below /x/, in a node named after the word, with that word on
      // both levels.
      VmdbSchemaTestEnter(&ctx, d.db(), "/x/", word);
      if (c.stateValue) {
        VmdbSchema_RunTable(&ctx, &stateValueTable);
      }
      VmdbSchemaCheckLines check;
      c.builder(&ctx);
      EXPECT_TRUE(check.Take().empty());
      EXPECT_EQ(ctx.status, VMDB_S_OK);
      EXPECT_EQ(ctx.path, "/x/" + std::to_string(word) + "/");
      EXPECT_EQ(ctx.depth, 1);
      EXPECT_EQ(ctx.flags[0], word);
      EXPECT_EQ(ctx.flags[1], left);
      // A node declared next shows the word as a caller would meet it, not only as the context
      // stores it.
      VMDB_DECL_NODE(&ctx, "probe", VMDB_SCHEMA_NODE, NULL);
      EXPECT_EQ(d.Flags("/x/" + std::to_string(word) + "/probe/"), left);

      // Entered after a failure: nothing is declared, the word still goes in.
      VmdbSchemaDb f;
      f.Node("/x/", 1);
      VmdbSchemaTestEnter(&ctx, f.db(), "/x/", word);
      if (c.stateValue) {
        VmdbSchema_RunTable(&ctx, &stateValueTable);
      }
      // Counted after the state value is in, so a difference later can only come from the builder.
      int32 before = Vmdb_CountNodes(f.db(), "/", TRUE);
      // A code put in from outside; finding it again afterwards shows that no step replaced it.
      ctx.status = VMDB_E_EXISTS;
      VmdbSchemaCheckLines quiet;
      c.builder(&ctx);
      EXPECT_TRUE(quiet.Take().empty());
      EXPECT_EQ(Vmdb_CountNodes(f.db(), "/", TRUE), before);
      EXPECT_EQ(ctx.status, VMDB_E_EXISTS);
      EXPECT_EQ(ctx.path, "/x/" + std::to_string(word) + "/");
      EXPECT_EQ(ctx.depth, 1);
      EXPECT_EQ(ctx.flags[1], c.leavesAfterFailure == kUnchanged ? word : c.leavesAfterFailure);
    }
  }
}

// ---- Flags of alias copies and secret rows

const VmdbSchemaRow copyRows[] = {
    VMDB_ROW("s", NODE, VMDB_INH, NULL),       VMDB_ROW("s/val", NODE, VMDB_INH, NULL),
    VMDB_ROW("s/val/n", STR, VMDB_INH, NULL),  VMDB_ROW("s/val/key", STR, 0, NULL),
    VMDB_ROW("s/val/sec", NODE, 0, NULL),      VMDB_ROW("s/val/sec/open", STR, 1, NULL),
    VMDB_ROW("s/val/sec/shut", STR, 0, NULL),  VMDB_ROW_ALIAS("s/copy", 7, "../val"),
    VMDB_ROW("s/plain", NODE, VMDB_INH, NULL), VMDB_ROW("s/plain/k", STR, 0, NULL),
};
const VmdbSchemaTable copyTable = VMDB_SCHEMA_TABLE(copyRows, VMDB_INH);

TEST(VmdbDeclCtx, SubtreeFlagsKeepUnreadableOriginalsUnreadable) {
  VmdbSchemaDb d;
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, d.db(), "/");
  VmdbSchema_RunTable(&ctx, &copyTable);
  ASSERT_EQ(ctx.status, VMDB_S_OK);
  // The copy's 7 loses the read bit where the original has none: "key" with 0 gives 6, while
  // "open" with 1 gives 7 although its parent "sec" gives 6. The originals keep their own words.
  const struct {
    const char *path;
    int64 flags;
  } expected[] = {
      {"/s/copy/", 7},     {"/s/copy/n/", 7},        {"/s/copy/key/", 6},
      {"/s/copy/sec/", 6}, {"/s/copy/sec/open/", 7}, {"/s/copy/sec/shut/", 6},
      {"/s/val/key/", 0},  {"/s/val/sec/open/", 1},  {"/s/plain/k/", 0},
  };
  for (const auto &e : expected) {
    EXPECT_EQ(d.Flags(e.path), e.flags) << e.path;
  }

  // Nodes that are no copies take the word as it is.
  VmdbDeclCtx_Init(&ctx, d.db(), "/s/");
  // Declared again alike, which changes nothing in the database but makes "plain" the current node
  // for the next call.
  VMDB_DECL_NODE(&ctx, "plain", VMDB_SCHEMA_NODE, NULL);
  VmdbDeclCtx_SetSubtreeFlags(&ctx, 7);
  EXPECT_EQ(d.Flags("/s/plain/k/"), 7);
  // After a leave, or a failure, there is no node of its own to re-flag.
  VMDB_DECL_ENTER(&ctx);
  VMDB_DECL_LEAVE(&ctx);
  VmdbDeclCtx_SetSubtreeFlags(&ctx, 0);
  EXPECT_EQ(d.Flags("/s/"), 1);
  VMDB_DECL_NODE(&ctx, "plain", VMDB_SCHEMA_NODE, NULL);
  ctx.status = VMDB_E_NOT_FOUND;
  VmdbDeclCtx_SetSubtreeFlags(&ctx, 0);
  EXPECT_EQ(d.Flags("/s/plain/k/"), 7);
}

const VmdbSchemaRow secretRows[] = {
    VMDB_ROW_SECRET("pw", STR, VMDB_INH, NULL), VMDB_ROW("after", STR, VMDB_INH, NULL),
    VMDB_ROW_SECRET("box", NODE, 7, NULL),      VMDB_ROW("box/in", STR, VMDB_INH, NULL),
    VMDB_ROW_SECRET("box/key", BIN, 1, NULL),
};
const VmdbSchemaTable secretTable = VMDB_SCHEMA_TABLE(secretRows, VMDB_INH);

TEST(VmdbSchemaTable, SecretRowsLoseTheReadBit) {
  for (uint32 word : {1u, 7u}) {
    SCOPED_TRACE(word);
    VmdbSchemaDb d;
    d.Node("/x/", 1);
    VmdbDeclCtx ctx;
    VmdbSchemaTestEnter(&ctx, d.db(), "/x/", word);
    VmdbSchema_RunTable(&ctx, &secretTable);
    ASSERT_EQ(ctx.status, VMDB_S_OK);
    EXPECT_EQ(ctx.flags[1], word);
    std::string at = "/x/" + std::to_string(word) + "/";
    // The lowest bit is cleared, so 1 becomes 0 and 7 becomes 6. Each row counts for itself: "box"
    // has its own 7, "box/in" returns to the entry word, and "box/key" turns its 1 into 0.
    EXPECT_EQ(d.Flags(at + "pw/"), word == 1 ? 0 : 6);
    EXPECT_EQ(d.Flags(at + "after/"), word);
    EXPECT_EQ(d.Flags(at + "box/"), 6);
    EXPECT_EQ(d.Flags(at + "box/in/"), word);
    EXPECT_EQ(d.Flags(at + "box/key/"), 0);
  }
}

// ---- What readers see

void ReadTree(VmdbDeclCtx *ctx) {
  // Two states with the same value and queue, so that a request reading from the wrong state can
  // be noticed.
  for (const char *state : {"st", "other"}) {
    VMDB_DECL_NODE(ctx, state, VMDB_SCHEMA_NODE, NULL);
    VMDB_DECL_ENTER(ctx);
    VmdbSchema_RunTable(ctx, &stateValueTable);
    VmdbSchema_DeclReqQueue(ctx);
    VMDB_DECL_LEAVE(ctx);
  }
  VMDB_DECL_NODE(ctx, "cmd", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  // Set inside "cmd", so the slot "##" is declared with 7 while "cmd" keeps the word it was
  // declared with.
  VmdbDeclCtx_SetLevelFlags(ctx, 7);
  VMDB_DECL_NODE(ctx, "##", VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
  VmdbSchema_DeclCmdStatus(ctx);
  VMDB_DECL_LEAVE(ctx);
  VMDB_DECL_LEAVE(ctx);
  const struct {
    const char *name;
    VmdbSchemaBuilder builder;
  } places[] = {{"msg", VmdbSchema_DeclMsg},
                {"perf", VmdbSchema_DeclPerfStats},
                {"guest", VmdbSchema_DeclGuestStats},
                {"raw", VmdbSchema_DeclVMCfgAll}};
  for (const auto &p : places) {
    VMDB_DECL_NODE(ctx, p.name, VMDB_SCHEMA_NODE, NULL);
    VMDB_DECL_ENTER(ctx);
    VmdbDeclCtx_Include(ctx, p.builder);
    VMDB_DECL_LEAVE(ctx);
  }
}

class VmdbSchemaReads : public testing::Test {
 protected:
  // A fatal failure here makes Google Test skip the test body, so the tests below may rely on the
  // schema being in place.
  void SetUp() override {
    const VmdbSchemaBuilder b[] = {ReadTree};
    ASSERT_EQ(VmdbSchema_Run(d_.db(), "/", b, 1), VMDB_S_OK);
  }
  // Google Test builds a new fixture object for each test, so a value set in one test is not seen
  // by another.
  VmdbSchemaDb d_;
};

TEST_F(VmdbSchemaReads, RequestValueReadsTheStateUntilSet) {
  ASSERT_EQ(d_.Set("/st/req/#1/cancel/", "0"), VMDB_S_OK); // the entry exists
  EXPECT_EQ(d_.Get("/st/req/#1/val/n/"), "0");
  // The second value shows that the request reads through to the state each time and did not keep
  // the first one.
  for (const char *value : {"5", "6"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(d_.Set("/st/val/n/", value), VMDB_S_OK);
    ASSERT_EQ(d_.Set("/st/val/a/b/", value), VMDB_S_OK);
    EXPECT_EQ(d_.Get("/st/req/#1/val/n/"), value);
    EXPECT_EQ(d_.Get("/st/req/#1/val/a/b/"), value);
  }
  ASSERT_EQ(d_.Set("/st/req/#1/val/n/", "9"), VMDB_S_OK);
  EXPECT_EQ(d_.Get("/st/req/#1/val/n/"), "9");
  EXPECT_EQ(d_.Get("/st/val/n/"), "6");
  EXPECT_EQ(d_.Get("/other/req/#1/val/n/"), "0"); // another state's queue reads its own
}

TEST_F(VmdbSchemaReads, UnsetFieldsReadTheirDefaults) {
  // A field below a ONEOF child reads once the ONEOF names that child.
  const struct {
    const char *oneOf;
    const char *child;
    const char *path;
    const char *value;
  } cases[] = {
      {"/cmd/##1/status/", "inProgress", "/cmd/##1/status/inProgress/percentDone/", "-1"},
      {"/cmd/##1/status/", "error", "/cmd/##1/status/error/errCode/", "-1"},
      {NULL, NULL, "/cmd/##1/cancel/", "0"},
      {NULL, NULL, "/cmd/##1/allowCancel/", "0"},
      {"/st/req/#1/status/", "progress", "/st/req/#1/status/progress/", "0"},
      {NULL, NULL, "/st/req/#1/answer/#1/choice/", "-1"},
      {NULL, NULL, "/st/req/#1/answer/#1/suppress/", "0"},
      {NULL, NULL, "/msg/event/#1/type/", "info"},
      {NULL, NULL, "/msg/event/#1/prompt/", "1"},
      {NULL, NULL, "/msg/event/#1/seq/", "0"},
      {NULL, NULL, "/msg/event/#1/defaultChoice/", "0"},
      {NULL, NULL, "/msg/event/#1/cancelChoice/", "-1"},
      {"/msg/event/#1/choiceType/", "custom", "/msg/event/#1/choiceType/custom/choice/#1/id/",
       "-1"},
      {NULL, NULL, "/msg/event/#1/input/suppress/", "0"},
      {NULL, NULL, "/perf/cpu/#1/msUsage/", "-1"},
      {NULL, NULL, "/perf/misc/secUptime/", "-1"},
      {NULL, NULL, "/guest/memory/kbPlonder/", "-1"},
      {NULL, NULL, "/guest/guest/secHeartbeat/", "-1"},
      {NULL, NULL, "/raw/all/#1/key/", "(unset)"},
  };
  // The cases share one database, so a later one finds what an earlier one set: the status of ##1
  // goes from "inProgress" to "error".
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    if (c.oneOf != NULL) {
      ASSERT_EQ(d_.Set(c.oneOf, c.child), VMDB_S_OK);
    }
    EXPECT_EQ(d_.Get(c.path), c.value);
  }
}

TEST_F(VmdbSchemaReads, OneOfChildReplacesTheOther) {
  const char *slot = "/cmd/##1/status/";
  const char *percent = "/cmd/##1/status/inProgress/percentDone/";
  ASSERT_EQ(d_.Set(slot, "inProgress"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(percent, "50"), VMDB_S_OK);
  EXPECT_EQ(d_.Present(percent), 1);
  ASSERT_EQ(d_.Set(slot, "error"), VMDB_S_OK);
  EXPECT_EQ(d_.Present("/cmd/##1/status/inProgress/"), 0);
  EXPECT_EQ(d_.Get(percent), "(error -19)"); // not the present child
  ASSERT_EQ(d_.Set(slot, "inProgress"), VMDB_S_OK);
  // The 50 was dropped when "error" was chosen, so choosing "inProgress" again starts from the
  // default.
  EXPECT_EQ(d_.Get(percent), "-1");
  EXPECT_EQ(d_.Set(slot, "busy"), VMDB_E_TYPE_MISMATCH);

  const std::string type = "/msg/event/#1/choiceType/";
  ASSERT_EQ(d_.Set(type, "yesNo"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(type, "custom"), VMDB_S_OK);
  EXPECT_EQ(d_.Get(type), "custom");
  EXPECT_EQ(d_.Present(type + "yesNo/"), 0);
  ASSERT_EQ(d_.Set(type + "custom/choice/#1/id/", "3"), VMDB_S_OK);
  ASSERT_EQ(d_.Set(type + "custom/choice/#1/text/", "Later"), VMDB_S_OK);
  EXPECT_EQ(d_.Present(type + "custom/"), 2);
  ASSERT_EQ(d_.Set(type, "yesNo"), VMDB_S_OK);
  EXPECT_EQ(d_.Present(type + "custom/"), 0);
  EXPECT_EQ(d_.Get(type), "yesNo");
}

TEST_F(VmdbSchemaReads, NewNamesOnlyItsOwnQueue) {
  ASSERT_EQ(d_.Set("/st/req/#1/cancel/", "0"), VMDB_S_OK);
  ASSERT_EQ(d_.Set("/other/req/#1/cancel/", "0"), VMDB_S_OK);
  // Both targets exist. They are refused for their place: one lies in another state's queue, the
  // other outside a queue.
  EXPECT_EQ(d_.Set("/st/new/", "/other/req/#1/"), VMDB_E_TYPE_MISMATCH);
  EXPECT_EQ(d_.Set("/st/new/", "/st/val/"), VMDB_E_TYPE_MISMATCH);
  EXPECT_EQ(d_.Get("/st/new/"), "(unset)");
  EXPECT_EQ(d_.Set("/st/new/", "/st/req/#1/"), VMDB_S_OK);
  EXPECT_EQ(d_.Get("/st/new/"), "/st/req/#1/");
}

} // namespace
