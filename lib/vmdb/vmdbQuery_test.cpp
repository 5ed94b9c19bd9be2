/*
 * Checks how VMDB queries are parsed, evaluated and refused, against small trees built by a
 * VmdbScript. A case takes a VmdbQuery through alloc, parse (one whole text, or a search path and
 * a filter apart), optional settings such as the step limit, execute, reading the matches and
 * free. The fixture parks the context on a known current path, and its Run helper checks that
 * evaluation puts that path back. Parse failures are judged by kind and offset, evaluation
 * failures by result code, kind and path. The peer-read test builds a tree of its own because it
 * needs schema flags.
 */
#include "lib/vmdb/vmdbQuery.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/vmdb/vmdbScriptInt.h"

namespace {

class QueryTest : public testing::Test {
 protected:
  // Builds three elements that differ just enough for each filter to tell them apart: #1 has
  // a.rux, 5 and a cdrom; #2 has a quoted name, 12 and no device; #3 has a.rux, 7 and a disk at
  // #4. GoogleTest makes a new fixture for each test, so no test sees another's changes.
  void SetUp() override {
    std::string out = s_.Run(R"(
      decl /vm/ node
      decl /vm/#/ node
      decl /vm/#/cfg/ str
      decl /vm/#/n/ int
      decl /vm/#/dev/ node
      decl /vm/#/dev/#/ node
      decl /vm/#/dev/#/type/ str
      set /vm/#1/cfg/ a.rux
      set /vm/#1/n/ 5
      set /vm/#1/dev/#1/type/ cdrom
      set /vm/#2/cfg/ b "c".rux
      set /vm/#2/n/ 12
      set /vm/#3/cfg/ a.rux
      set /vm/#3/n/ 7
      set /vm/#3/dev/#4/type/ disk
    )");
    // A script line that failed shows a negative code after "=>", so one search covers the whole
    // setup.
    ASSERT_EQ(out.find("=> -"), std::string::npos) << out;
    ctx_ = s_.ctx("main");
    // The current path lies inside one element, away from the array being searched, so an
    // evaluation that moved it and did not put it back would show in Run.
    ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/vm/#3/dev/"), 0);
  }

  // The matches of a parsed query, "" for none; a failure gives its code.
  std::string Run(VmdbQuery *q, VmdbQueryError *err = nullptr) {
    // Stands in when the caller has no interest in the error details.
    VmdbQueryError local;
    VmdbResult r = VmdbQuery_Execute(q, ctx_, err != nullptr ? err : &local);
    std::string out;
    char buf[VMDB_MAX_PATH];
    // The matches are read even after a failed run: the read must still end, and it must leave buf
    // as an empty string, although buf starts out uninitialized here.
    while (VmdbQuery_NextMatch(q, buf) == 0) {
      out += (out.empty() ? "" : " ") + std::string(buf);
    }
    EXPECT_STREQ(buf, "");
    char cur[VMDB_MAX_PATH];
    Vmdb_GetCurrentPath(ctx_, cur);
    EXPECT_STREQ(cur, "/vm/#3/dev/"); // restored
    // A negative result hides whatever matches were read, so a failing case is compared by its
    // code alone, as in "error -2".
    return r < 0 ? "error " + std::to_string(r) : out;
  }

  VmdbScript s_;
  VmdbCtx *ctx_ = nullptr;
};

TEST_F(QueryTest, SelectsElementsInSiblingOrder) {
  struct Case {
    const char *filter;
    const char *matches;
  };
  // The cases pin an unusual precedence. "not" covers the whole "and" after it: with cfg a.rux and
  // n 5 the inner part holds for #1, so #2 and #3 match. "and" takes the "or" to its right as its
  // operand: a.rux and (5 or 12) gives #1, and brackets are needed to add #2. In a quoted text \"
  // is a quote, while \q ends the value, so the rest is ignored. Keywords work in either case, and
  // an undeclared path is an error, not a false comparison.
  const Case cases[] = {
      {"$/ = $/", "/vm/#1/ /vm/#2/ /vm/#3/"},
      {"$cfg/ = a.rux", "/vm/#1/ /vm/#3/"},
      {"$cfg/ = \"b \\\"c\\\".rux\"", "/vm/#2/"},
      {"$cfg/ = \"a.rux\\qignored\"", "/vm/#1/ /vm/#3/"},
      {"$cfg/!=a.rux", "/vm/#2/"},
      {"$n/ > 6", "/vm/#2/ /vm/#3/"},
      {"$n/ < 6", "/vm/#1/"},
      {"$cfg/ < x", ""}, // 0 < 0
      {"not $cfg/ = a.rux and $n/ = 5", "/vm/#2/ /vm/#3/"},
      {"$cfg/ = a.rux and $n/ = 5 or $n/ = 12", "/vm/#1/"},
      {"($cfg/ = a.rux and $n/ = 5) or $n/ = 12", "/vm/#1/ /vm/#2/"},
      {"EXISTS $dev/#/ WHERE $type/ = disk", "/vm/#3/"},
      {"NOT exists $dev/#/ where $type/ = $type/", "/vm/#2/"},
      {"$dev/#1/type/ = cdrom OR $n/ = 7", "/vm/#1/ /vm/#3/"},
      {"$missing/ = 1", "error -2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter);
    VmdbQuery *q = VmdbQuery_Alloc();
    VmdbQueryError err;
    // Filter paths are relative to the element under test, so $n/ means /vm/#1/n/, then /vm/#2/n/
    // and so on.
    std::string text = std::string("SELECT FROM $/vm/#/ WHERE ") + c.filter;
    ASSERT_EQ(VmdbQuery_Parse(q, text.c_str(), &err), 0) << err.kind << " @" << err.offset;
    EXPECT_EQ(Run(q), c.matches);
    VmdbQuery_Free(q);
  }
}

TEST_F(QueryTest, ParseErrorsGiveKindAndOffset) {
  struct Case {
    const char *text;
    // Zero is a real error kind here, the one of the unterminated quote, so success needs a mark
    // outside the range.
    int kind; // -1: parses
    int offset;
  };
  // An offset counts from the start of the text to the token at fault: in "$a/ = hello world" the
  // unexpected word starts at 38. An unclosed quote or bracket is reported where it opens, at 32
  // and 26, and a missing operand at the end of the text, at 25 for a query that stops after
  // WHERE. The first case shows that an unmatched closing bracket ends a whole query and what
  // follows it is not parsed.
  const Case cases[] = {
      {"SELECT FROM $/vm/#/ WHERE $/ = $/ ) anything", -1, 0},
      {"FROM $/vm/#/ WHERE $a/ = 1", 8, 0},
      {"SELEC FROM $/vm/#/ WHERE $a/ = 1", 4, 0},
      {"SELECT FROM /vm/#/ WHERE $a/ = 1", 6, 12},
      {"SELECT FROM $/vm/#/ $a/ = 1", 4, 20},
      {"SELECT FROM $/vm/#/ WHERE $a/ = \"open", 0, 32},
      {"SELECT FROM $/vm/#/ WHERE ($a/ = 1", 2, 26},
      {"SELECT FROM $/vm/#/ WHERE $a/ 1", 4, 30},
      {"SELECT FROM $/vm/#/ WHERE and $a/ = 1", 11, 26},
      {"SELECT FROM $/vm/#/ WHERE $a/ = 1 not $b/ = 2", 11, 34},
      {"SELECT FROM $/vm/#/ WHERE a/ = 1", 9, 26},
      {"SELECT FROM $/vm/#/ WHERE", 9, 25},
      {"SELECT FROM $/vm/#/ WHERE $a/ =", 9, 31},
      {"SELECT FROM $/vm/#/ WHERE $a/ = WHERE", 8, 32},
      {"SELECT FROM $/vm/#/ WHERE EXISTS dev/#/ WHERE $a/ = 1", 6, 33},
      {"SELECT FROM $/vm/#/ WHERE $a/ = hello world", 9, 38},
      {"SELECT FROM $/vm/#/ WHERE $a/ = 1 $b/ = 2", 4, 34},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    VmdbQuery *q = VmdbQuery_Alloc();
    VmdbQueryError err;
    VmdbResult r = VmdbQuery_Parse(q, c.text, &err);
    if (c.kind < 0) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(err.kind, VMDB_QUERY_ERR_NONE);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(err.kind, c.kind);
      EXPECT_EQ(err.offset, c.offset);
      EXPECT_EQ(VmdbQuery_Execute(q, ctx_, &err), VMDB_E_INVALID_ARG); // nothing to run
    }
    VmdbQuery_Free(q);
  }
}

TEST_F(QueryTest, EvaluationErrorsNameThePath) {
  VmdbQuery *q = VmdbQuery_Alloc();
  VmdbQueryError err;
  // The same query object is parsed twice in this test, so a second parse must replace the first
  // query and its failed run.
  ASSERT_EQ(VmdbQuery_Parse(q, "SELECT FROM $/nothing/#/ WHERE $/ = $/", &err), 0);
  EXPECT_LT(VmdbQuery_Execute(q, ctx_, &err), 0);
  EXPECT_EQ(err.kind, VMDB_QUERY_ERR_FROM);
  EXPECT_STREQ(err.path, "/nothing/#/");
  // Element #1 has n 5, so the left side is false and the right side is read, which fails there.
  // The error names the path as the filter wrote it, without the $ and without the element.
  ASSERT_EQ(VmdbQuery_Parse(q, "SELECT FROM $/vm/#/ WHERE $n/ = 12 or $missing/ = 1", &err), 0);
  EXPECT_EQ(Run(q, &err), "error -2");
  EXPECT_EQ(err.kind, VMDB_QUERY_ERR_READ);
  EXPECT_STREQ(err.path, "missing/");
  VmdbQuery_Free(q);
}

// An array whose elements cannot be walked (its last component does not fit a
// path buffer) fails the evaluation with the walk's code, and the error names
// the array.
TEST_F(QueryTest, AnArrayThatCannotBeWalkedIsNamed) {
  // Longer than a path buffer by itself, so it cannot fit whatever stands before it.
  const std::string longName(VMDB_MAX_PATH + 10, 'd');
  struct Case {
    std::string query;
    std::string path;
  };
  const Case cases[] = {
      {"SELECT FROM $/vm/# WHERE EXISTS $dev/" + longName + " WHERE $type/ = \"disk\"",
       "dev/" + longName},
      {"SELECT FROM $/vm/" + longName + " WHERE $n/ = 1", "/vm/" + longName},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    VmdbQuery *q = VmdbQuery_Alloc();
    VmdbQueryError err;
    // The overlong name passes the parser; the length matters only once the array is walked.
    ASSERT_EQ(VmdbQuery_Parse(q, c.query.c_str(), &err), 0);
    EXPECT_LT(VmdbQuery_Execute(q, ctx_, &err), 0);
    EXPECT_EQ(err.kind, VMDB_QUERY_ERR_FROM);
    // The error has a fixed path buffer, so the expected name is cut to what fits beside the
    // terminating zero.
    EXPECT_EQ(std::string(err.path), c.path.substr(0, VMDB_MAX_PATH - 1));
    char cur[VMDB_MAX_PATH];
    Vmdb_GetCurrentPath(ctx_, cur);
    EXPECT_STREQ(cur, "/vm/#3/dev/");
    VmdbQuery_Free(q);
  }
}

// The search path and the filter of a query command stay apart: the filter can
// neither end the condition early nor name another array to search.
TEST_F(QueryTest, SearchPathAndFilterParseApart) {
  struct Case {
    const char *searchPath;
    const char *filter;
    const char *matches; // NULL: refused
    int kind;
    int offset;
  };
  // A missing or blank filter selects every element. The search path must be absolute and end in
  // its single open "#": /vm/#3/dev/#/ is accepted because #3 is a fixed element, while
  // /vm/#/dev/#/ and a path with ".." are refused with kind 6 at offset 0. Filter offsets count
  // from the start of the filter. Unlike in a whole query, an unmatched closing bracket is an
  // error, at 7 in "$n/ = 5) or ($n/ = 12".
  const Case cases[] = {
      {"/vm/#/", "$cfg/ = a.rux", "/vm/#1/ /vm/#3/", 0, 0},
      {"/vm/#/", nullptr, "/vm/#1/ /vm/#2/ /vm/#3/", 0, 0},
      {"/vm/#/", "  ", "/vm/#1/ /vm/#2/ /vm/#3/", 0, 0},
      {"/vm/#3/dev/#/", "$type/ = disk", "/vm/#3/dev/#4/", 0, 0},
      {"/vm/#/ WHERE $/ = $/ or", "$n/ = 5", nullptr, 6, 0},
      {"/vm/", "$n/ = 5", nullptr, 6, 0},
      {"/vm/#/dev/#/", "$type/ = disk", nullptr, 6, 0},
      {"/vm/../vm/#/", "$n/ = 5", nullptr, 6, 0},
      {"vm/#/", "$n/ = 5", nullptr, 6, 0},
      {nullptr, "$n/ = 5", nullptr, 6, 0},
      {"/vm/#/", "$n/ = 5) or ($n/ = 12", nullptr, 2, 7},
      {"/vm/#/", "$n/ = 5 SELECT FROM $/db/ WHERE $/ = $/", nullptr, 8, 8},
  };
  for (const Case &c : cases) {
    // A std::string cannot be built from a null pointer, so both texts are replaced for the trace.
    SCOPED_TRACE(std::string(c.searchPath ? c.searchPath : "(null)") + " | " +
                 (c.filter ? c.filter : "(null)"));
    VmdbQuery *q = VmdbQuery_Alloc();
    VmdbQueryError err;
    VmdbResult r = VmdbQuery_ParseSearch(q, c.searchPath, c.filter, &err);
    if (c.matches != nullptr) {
      ASSERT_EQ(r, 0);
      EXPECT_EQ(Run(q), c.matches);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(err.kind, c.kind);
      EXPECT_EQ(err.offset, c.offset);
    }
    VmdbQuery_Free(q);
  }
}

// A filter comes from whoever wrote the query command: nesting deeper than the
// parser takes is a parse error at the token where it goes too deep, never a
// stack overflow; ordinary nesting still parses.
TEST_F(QueryTest, DeepNestingIsRefused) {
  struct Case {
    std::string filter;
    const char *matches; // NULL: refused
  };
  auto repeat = [](const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
      out += s;
    }
    return out;
  };
  // A hundred levels must still parse, and the result shows that each level counts: 101 times
  // "not" is an odd number, so n = 5 is negated and #2 and #3 match. A long chain of "and" is
  // refused as well, since each right operand nests inside the one before.
  const Case cases[] = {
      {repeat("(", 100) + "$n/ = 5" + repeat(")", 100), "/vm/#1/"},
      {repeat("not ", 101) + "$n/ = 5", "/vm/#2/ /vm/#3/"},
      {repeat("$n/ = 1 or ", 100) + "$n/ = 7", "/vm/#3/"},
      {repeat("(", 200000) + "$n/ = 5" + repeat(")", 200000), nullptr},
      {repeat("not ", 200000) + "$n/ = 5", nullptr},
      {repeat("$n/ = 1 and ", 200000) + "$n/ = 7", nullptr},
      {repeat("EXISTS $dev/#/ WHERE ", 100000) + "$type/ = disk", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter.substr(0, 24));
    // Both entry points must apply the depth limit, so each filter goes through both.
    for (bool whole : {false, true}) {
      VmdbQuery *q = VmdbQuery_Alloc();
      VmdbQueryError err;
      // The joined text is a temporary that dies at the end of this statement, while Run comes
      // later, so a parsed query must not point into the text it came from.
      VmdbResult r = whole ? VmdbQuery_Parse(q, ("SELECT FROM $/vm/#/ WHERE " + c.filter).c_str(),
                                             &err)
                           : VmdbQuery_ParseSearch(q, "/vm/#/", c.filter.c_str(), &err);
      if (c.matches != nullptr) {
        ASSERT_EQ(r, 0);
        EXPECT_EQ(Run(q), c.matches);
      } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err.kind, VMDB_QUERY_ERR_DEPTH);
        // The exact depth limit is left open; the test asks only that the error lies past the
        // first token.
        EXPECT_GT(err.offset, 0);
      }
      VmdbQuery_Free(q);
    }
  }
}

// Each EXISTS over "$../#/" walks every sibling again, so the work grows with
// the power of the depth: the evaluation stops at its step limit.
TEST_F(QueryTest, ClimbingExistsStopsAtTheStepLimit) {
  struct Case {
    int depth;
    uint32 limit;
    std::string result;
  };
  // With three siblings, depth 2 visits 3 + 9 + 27 = 39 elements and stays under 2000. Depth 12
  // would reach 3^13, about 1.6 million, at its innermost level, so it must time out. The limit of
  // 5 shows that a shallow query is stopped too.
  const Case cases[] = {
      {2, 2000, ""},
      {12, 2000, "error " + std::to_string(VMDB_E_TIMEOUT)},
      {2, 5, "error " + std::to_string(VMDB_E_TIMEOUT)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.depth);
    std::string filter;
    for (int i = 0; i < c.depth; i++) {
      filter += "EXISTS $../#/ WHERE ";
    }
    filter += "$n/ = 99"; // never true: every level walks all its siblings
    VmdbQuery *q = VmdbQuery_Alloc();
    VmdbQueryError err;
    ASSERT_EQ(VmdbQuery_ParseSearch(q, "/vm/#/", filter.c_str(), &err), 0);
    VmdbQuery_SetStepLimit(q, c.limit);
    EXPECT_EQ(Run(q, &err), c.result);
    if (c.result.compare(0, 5, "error") == 0) {
      EXPECT_EQ(err.kind, VMDB_QUERY_ERR_LIMIT);
      EXPECT_STRNE(err.path, "");
    }
    VmdbQuery_Free(q);
  }
}

} // namespace

namespace {

// Peer reads: the same queries with and without the option, over a tree with
// nodes peers may not read.
TEST(QueryPeerReads, UnreadableNodesEndTheEvaluation) {
  // The last number of a decl is the flag that decides here: nodes declared with 1 can be read by
  // peers, those with 0 cannot. Under /pv/ the key and the device elements are closed while the
  // device type is open; under /shut/ the elements themselves are closed.
  VmdbScript s;
  std::string out = s.Run(R"(
    decl /pv/ node 1
    decl /pv/#/ node 1
    decl /pv/#/name/ str 1
    decl /pv/#/key/ str 0
    decl /pv/#/dev/ node 1
    decl /pv/#/dev/#/ node 0
    decl /pv/#/dev/#/type/ str 1
    decl /shut/ node 1
    decl /shut/#/ node 0
    set /pv/#1/name/ a
    set /pv/#1/key/ k1
    set /pv/#1/dev/#1/type/ disk
    set /pv/#2/name/ b
    set /shut/#1/ ""
  )");
  ASSERT_EQ(out.find("=> -"), std::string::npos) << out;
  VmdbCtx *ctx = s.ctx("main");
  struct Case {
    const char *searchPath;
    const char *filter;
    const char *matches;  // without the option
    VmdbResult peerCode;  // with it
    const char *peerPath; // the path the error names (an element: within its array)
  };
  // A closed node fails the whole evaluation instead of being skipped or counted as false. In the
  // third case #1 is not named b, so its key is read and the run ends, although #2 would match by
  // name. The fourth fails on the device element, before its readable type matters. The last has
  // no filter at all, so listing closed elements is itself refused.
  const Case cases[] = {
      {"/pv/#/", "$name/ = a", "/pv/#1/", VMDB_S_OK, ""},
      {"/pv/#/", "$key/ = k1", "/pv/#1/", VMDB_E_ACCESS_DENIED, "key/"},
      {"/pv/#/", "$name/ = b or $key/ = k1", "/pv/#1/ /pv/#2/", VMDB_E_ACCESS_DENIED, "key/"},
      {"/pv/#/", "EXISTS $dev/#/ WHERE $type/ = disk", "/pv/#1/", VMDB_E_ACCESS_DENIED, "#1/"},
      {"/shut/#/", nullptr, "/shut/#1/", VMDB_E_ACCESS_DENIED, "#1/"},
  };
  for (const Case &c : cases) {
    for (bool peer : {false, true}) {
      SCOPED_TRACE(std::string(c.searchPath) + " " + (c.filter ? c.filter : "") +
                   (peer ? " (peer)" : ""));
      VmdbQuery *q = VmdbQuery_Alloc();
      VmdbQueryError err;
      ASSERT_EQ(VmdbQuery_ParseSearch(q, c.searchPath, c.filter, &err), 0);
      VmdbQuery_SetPeerReads(q, peer);
      VmdbResult r = VmdbQuery_Execute(q, ctx, &err);
      std::string matches;
      char buf[VMDB_MAX_PATH];
      while (VmdbQuery_NextMatch(q, buf) == 0) {
        matches += (matches.empty() ? "" : " ") + std::string(buf);
      }
      // A filter that touches nothing closed must give the same matches with and without the
      // option.
      if (!peer || c.peerCode == VMDB_S_OK) {
        EXPECT_EQ(r, VMDB_S_OK);
        EXPECT_EQ(matches, c.matches);
      } else {
        EXPECT_EQ(r, c.peerCode);
        EXPECT_EQ(err.kind, VMDB_QUERY_ERR_READ);
        EXPECT_STREQ(err.path, c.peerPath);
      }
      VmdbQuery_Free(q);
    }
  }
}

} // namespace
