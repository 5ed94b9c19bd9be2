// The query language: a tokenizer, a recursive parser into a condition tree, and
// an evaluator that walks the FROM array with the context's current path, so
// that relative path operands read below the element being tested. The
// context's current path is always restored.
#include "lib/vmdb/vmdbQuery.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

enum NodeKind { kLogic = 0, kCompare = 1, kExists = 2 };
enum LogicOp { kAnd = 0, kOr = 1 };
// The lexer puts one of these in Token.op, and the parser copies it unchanged to Node.compare.
enum CompareOp { kEq = 0, kLess = 1, kGreater = 2, kNotEq = 3 };

// One condition of the tree, owning its children; kind decides which of the field groups below
// count.
struct Node {
  int kind = kCompare;
  // Applies to a node of any kind: EvalNode flips the finished result with it.
  bool negate = false;
  // Logic.
  std::unique_ptr<Node> left;
  std::unique_ptr<Node> right;
  int logic = kAnd;
  // Comparison.
  int compare = kEq;
  // Path operands are kept without their leading "$", ready to be passed to the context.
  std::string lhs; // always a path
  std::string rhs;
  bool rhsIsPath = false;
  // EXISTS: the array in path, its condition in right.
  std::string path;
};

enum TokType { kEnd, kWord, kQuoted, kOpen, kClose, kOperator };

struct Token {
  TokType type = kEnd;
  std::string text;
  int offset = 0;
  int op = kEq;
};

struct ParseError {
  int kind;
  int offset;
};

class Lexer {
 public:
  // Keeps the pointer and makes no copy, so the text must outlive the lexer.
  explicit Lexer(const char *text) : s_(text) {}

  // The next token without taking it.
  bool Peek(Token *t, ParseError *err) {
    // The scanned token is kept until Next takes it, so repeated peeks don't move on. A Next right
    // after a successful Peek therefore cannot fail, which is why the parser ignores its result
    // there.
    if (!peeked_) {
      if (!Scan(&next_, err)) {
        return false;
      }
      peeked_ = true;
    }
    *t = next_;
    return true;
  }

  bool Next(Token *t, ParseError *err) {
    if (!Peek(t, err)) {
      return false;
    }
    peeked_ = false;
    return true;
  }

  int EndOffset() const { return (int)strlen(s_); }

 private:
  static bool IsOperatorStart(const char *p) {
    // A "!" without "=" after it is no operator and stays part of a word. p[1] is looked at only
    // when p[0] is "!", so the test does not read past the end of the text.
    return *p == '=' || *p == '<' || *p == '>' || (p[0] == '!' && p[1] == '=');
  }

  bool Scan(Token *t, ParseError *err) {
    while (isspace((unsigned char)s_[pos_])) {
      pos_++;
    }
    *t = Token();
    t->offset = (int)pos_;
    const char *p = s_ + pos_;
    if (*p == '\0') {
      t->type = kEnd;
      return true;
    }
    if (*p == '(' || *p == ')') {
      t->type = *p == '(' ? kOpen : kClose;
      t->text.assign(p, 1);
      pos_++;
      return true;
    }
    if (IsOperatorStart(p)) {
      t->type = kOperator;
      // Operators are one character long except "!=". "<=" thus becomes "<" followed by "=", and
      // the parser refuses the second one as an operand.
      size_t n = *p == '!' ? 2 : 1;
      t->text.assign(p, n);
      t->op = *p == '=' ? kEq : *p == '<' ? kLess : *p == '>' ? kGreater : kNotEq;
      pos_ += n;
      return true;
    }
    if (*p == '"') {
      return ScanQuoted(t, err);
    }
    size_t start = pos_;
    // A word also ends where an operator starts, so "$n/=5" needs no blanks and gives "$n/", "="
    // and "5". A quote inside a word does not end it.
    while (s_[pos_] != '\0' && !isspace((unsigned char)s_[pos_]) && s_[pos_] != '(' &&
           s_[pos_] != ')' && !IsOperatorStart(s_ + pos_)) {
      pos_++;
    }
    t->type = kWord;
    t->text.assign(s_ + start, pos_ - start);
    return true;
  }

  bool ScanQuoted(Token *t, ParseError *err) {
    size_t start = pos_++;
    bool cut = false; // an unknown escape ends the value there
    for (;;) {
      char c = s_[pos_];
      // A backslash as the last character counts as a missing closing quote too; without this test
      // the escape would step over the terminator. The error points at the opening quote.
      if (c == '\0' || (c == '\\' && s_[pos_ + 1] == '\0')) {
        *err = {VMDB_QUERY_ERR_QUOTE, (int)start};
        return false;
      }
      pos_++;
      if (c == '"') {
        break;
      }
      if (c == '\\') {
        char e = s_[pos_++];
        // The two tables run in parallel: the "t" of "\t" is found at index 7 of from, and index 7
        // of to is the tab.
        static const char from[] = "\"\\abfnrtv";
        static const char to[] = "\"\\\a\b\f\n\r\t\v";
        const char *hit = strchr(from, e);
        if (hit == NULL || e == '\0') {
          // Scanning goes on to the closing quote so that the next token starts after it, but
          // nothing more is added: "ab\qcd" yields ab.
          cut = true;
          continue;
        }
        c = to[hit - from];
      }
      if (!cut) {
        t->text += c;
      }
    }
    t->type = kQuoted;
    return true;
  }

  const char *s_;
  size_t pos_ = 0;
  bool peeked_ = false;
  Token next_;
};

bool IsWord(const Token &t, const char *word) {
  return t.type == kWord && strcasecmp(t.text.c_str(), word) == 0;
}

bool IsKeyword(const Token &t) {
  // "and", "or" and "not" are left out on purpose of the test's callers: as a right operand they
  // pass as plain words, so "$a/ = and" compares with the text and, while "$a/ = where" is a
  // keyword error.
  return IsWord(t, "SELECT") || IsWord(t, "FROM") || IsWord(t, "WHERE") || IsWord(t, "EXISTS");
}

bool IsPathToken(const Token &t) {
  // Quoted tokens don't count, so "$a/ = "$b/"" compares with the literal text $b/ and does not
  // read a second path.
  return t.type == kWord && !t.text.empty() && t.text[0] == '$';
}

// Recursive descent over the lexer's tokens. The methods return false with err_ set at the first
// failure, and callers pass that straight up, so the error kept is the one met first.
class Parser {
 public:
  explicit Parser(const char *text) : lx_(text) {}

  // "SELECT FROM $path WHERE condition".
  bool ParseQuery(std::string *from, std::unique_ptr<Node> *cond) {
    if (!Keyword("SELECT") || !Keyword("FROM")) {
      return false;
    }
    Token t;
    if (!lx_.Next(&t, &err_)) {
      return false;
    }
    if (!IsPathToken(t)) {
      return Fail(VMDB_QUERY_ERR_DOLLAR, t.offset);
    }
    *from = t.text.substr(1);
    if (!Keyword("WHERE")) {
      return false;
    }
    return ParseTop(cond, FALSE);
  }

  // A condition alone; with strict, a ")" without its "(" is an error instead
  // of the end.
  bool ParseTop(std::unique_ptr<Node> *cond, Bool strict) {
    if (!ParseCond(cond)) {
      return false;
    }
    Token t;
    if (!lx_.Peek(&t, &err_)) {
      return false;
    }
    if (strict && t.type == kClose) {
      return Fail(VMDB_QUERY_ERR_PAREN, t.offset);
    }
    // ParseCond accepts an empty condition and leaves the judgement to its callers; here an empty
    // one is an error, so a caller that allows a blank filter must not come this far.
    if (*cond == nullptr) {
      return Fail(VMDB_QUERY_ERR_OPERAND, t.type == kEnd ? lx_.EndOffset() : t.offset);
    }
    return true;
  }

  const ParseError &error() const { return err_; }

 private:
  bool Fail(int kind, int offset) {
    err_ = {kind, offset};
    return false;
  }

  bool Keyword(const char *word) {
    Token t;
    if (!lx_.Next(&t, &err_)) {
      return false;
    }
    if (IsWord(t, word)) {
      return true;
    }
    // A reserved word in the wrong place is told apart from other text: "SELECT WHERE" gives the
    // keyword kind, "SELECT $a" the expected kind.
    return Fail(IsKeyword(t) ? VMDB_QUERY_ERR_KEYWORD : VMDB_QUERY_ERR_EXPECTED,
                t.type == kEnd ? lx_.EndOffset() : t.offset);
  }

  // The rest of a condition, up to the end of the text or a ")" (not taken).
  bool ParseRest(std::unique_ptr<Node> *out) {
    if (!ParseCond(out)) {
      return false;
    }
    if (*out == nullptr) {
      Token t;
      if (!lx_.Peek(&t, &err_)) {
        return false;
      }
      return Fail(VMDB_QUERY_ERR_OPERAND, t.type == kEnd ? lx_.EndOffset() : t.offset);
    }
    return true;
  }

  // Counts the levels of ParseCond that are running.
  struct Level {
    explicit Level(int *depth) : depth(depth) { ++*depth; }
    ~Level() { --*depth; }
    int *depth;
  };

  bool ParseCond(std::unique_ptr<Node> *out) {
    // Every nesting recurses here (and evaluating and freeing the tree recurse
    // as deep), so the depth a filter may ask for is bounded.
    Level level(&depth_);
    // The outermost condition is level 1 already, so 255 nested parentheses still parse and the
    // 256th makes depth_ 257, which is refused.
    if (depth_ > VMDB_QUERY_MAX_DEPTH) {
      Token t;
      if (!lx_.Peek(&t, &err_)) {
        return false;
      }
      return Fail(VMDB_QUERY_ERR_DEPTH, t.type == kEnd ? lx_.EndOffset() : t.offset);
    }
    std::unique_ptr<Node> cur;
    // cur holds the one operand read so far. A second operand without "and" or "or" between them,
    // as in "$a/ = 1 $b/ = 2", is an error at the second one.
    for (;;) {
      Token t;
      if (!lx_.Peek(&t, &err_)) {
        return false;
      }
      if (t.type == kEnd || t.type == kClose) {
        break;
      }
      if (t.type == kOpen) {
        lx_.Next(&t, &err_);
        if (cur != nullptr) {
          return Fail(VMDB_QUERY_ERR_EXPECTED, t.offset);
        }
        std::unique_ptr<Node> inner;
        if (!ParseCond(&inner)) {
          return false;
        }
        Token close;
        if (!lx_.Next(&close, &err_)) {
          return false;
        }
        if (close.type != kClose) {
          // The inner condition stops at a ")" or at the end of the text, so anything else here
          // means the end; the error names the offset of the opening parenthesis.
          return Fail(VMDB_QUERY_ERR_PAREN, t.offset);
        }
        if (inner == nullptr) {
          return Fail(VMDB_QUERY_ERR_OPERAND, close.offset);
        }
        cur = std::move(inner);
        // Parentheses add no node of their own, and the loop goes on so that "and" or "or" may
        // follow the group.
        continue;
      }
      if (IsWord(t, "and") || IsWord(t, "or")) {
        lx_.Next(&t, &err_);
        if (cur == nullptr) {
          return Fail(VMDB_QUERY_ERR_LOGIC, t.offset);
        }
        std::unique_ptr<Node> logic(new Node);
        logic->kind = kLogic;
        logic->logic = IsWord(t, "and") ? kAnd : kOr;
        logic->left = std::move(cur);
        // The right side takes the whole rest, so "$a/ = 1 and $b/ = 2 or $c/ = 3" becomes a and
        // (b or c). When only the third comparison holds, the result is false. Nothing is left for
        // this loop afterwards but the end or a ")", hence the break.
        if (!ParseRest(&logic->right)) {
          return false;
        }
        cur = std::move(logic);
        break;
      }
      if (IsWord(t, "not")) {
        lx_.Next(&t, &err_);
        if (cur != nullptr) {
          return Fail(VMDB_QUERY_ERR_LOGIC, t.offset);
        }
        if (!ParseRest(&cur)) {
          return false;
        }
        // Flipped and not set, because the rest may already be negated: "not not X" goes from true
        // back to false. As the rest is taken whole, "not A and B" means not (A and B).
        cur->negate = !cur->negate;
        break;
      }
      if (IsWord(t, "EXISTS")) {
        lx_.Next(&t, &err_);
        if (cur != nullptr) {
          return Fail(VMDB_QUERY_ERR_EXPECTED, t.offset);
        }
        Token path;
        if (!lx_.Next(&path, &err_)) {
          return false;
        }
        if (!IsPathToken(path)) {
          return Fail(VMDB_QUERY_ERR_DOLLAR, path.type == kEnd ? lx_.EndOffset() : path.offset);
        }
        if (!Keyword("WHERE")) {
          return false;
        }
        std::unique_ptr<Node> exists(new Node);
        exists->kind = kExists;
        exists->path = path.text.substr(1);
        if (!ParseRest(&exists->right)) {
          return false;
        }
        cur = std::move(exists);
        break;
      }
      if (IsKeyword(t)) {
        return Fail(VMDB_QUERY_ERR_KEYWORD, t.offset);
      }
      // A comparison: $path op ($path | literal).
      if (!IsPathToken(t)) {
        return Fail(VMDB_QUERY_ERR_OPERAND, t.offset);
      }
      if (cur != nullptr) {
        return Fail(VMDB_QUERY_ERR_EXPECTED, t.offset);
      }
      lx_.Next(&t, &err_);
      Token op;
      if (!lx_.Next(&op, &err_)) {
        return false;
      }
      if (op.type != kOperator) {
        return Fail(VMDB_QUERY_ERR_EXPECTED, op.type == kEnd ? lx_.EndOffset() : op.offset);
      }
      Token rhs;
      if (!lx_.Next(&rhs, &err_)) {
        return false;
      }
      if (IsKeyword(rhs)) {
        return Fail(VMDB_QUERY_ERR_KEYWORD, rhs.offset);
      }
      if (rhs.type != kWord && rhs.type != kQuoted) {
        return Fail(VMDB_QUERY_ERR_OPERAND, rhs.type == kEnd ? lx_.EndOffset() : rhs.offset);
      }
      std::unique_ptr<Node> cmp(new Node);
      cmp->kind = kCompare;
      cmp->compare = op.op;
      cmp->lhs = t.text.substr(1);
      // Decided before the "$" is stripped; after that a path and a literal look the same, and
      // rhsIsPath is all that tells EvalNode which one it has.
      cmp->rhsIsPath = IsPathToken(rhs);
      cmp->rhs = cmp->rhsIsPath ? rhs.text.substr(1) : rhs.text;
      cur = std::move(cmp);
    }
    *out = std::move(cur);
    return true;
  }

  Lexer lx_;
  ParseError err_ = {VMDB_QUERY_ERR_NONE, 0};
  int depth_ = 0;
};

// ---- Evaluation

// The error of an evaluation, and the steps (elements visited, comparisons) it
// may still take: nested EXISTS over paths that climb back up can multiply the
// work with every level, and a filter may come from outside.
struct EvalError {
  VmdbQueryError *out;
  uint32 stepsLeft;
  bool peerReads;
  // FALSE, with the error set, once the evaluation is out of steps.
  bool Step(const std::string &path) {
    // One budget is shared by the whole evaluation, nested EXISTS included. Three elements with
    // one comparison each need six steps; with a limit of 5 the third comparison fails. A limit of
    // 0 stops at the first step.
    if (stepsLeft == 0) {
      Set(VMDB_QUERY_ERR_LIMIT, path);
      return false;
    }
    stepsLeft--;
    return true;
  }
  void Set(int kind, const std::string &path) {
    if (out != NULL) {
      out->kind = kind;
      out->offset = 0;
      // The copy is cut to the size of the error's buffer, so a longer path is reported shortened.
      snprintf(out->path, sizeof out->path, "%s", path.c_str());
    }
  }
};

// Declared ahead because the two evaluators recurse into each other: EvalSelect tests its elements
// with EvalNode, which calls EvalSelect for EXISTS.
VmdbResult EvalNode(VmdbCtx *ctx, const Node *node, bool *result, EvalError *err);

// With peer reads, what path names (relative to the current path; NULL: the
// current path itself) must be a node a peer may read; shown is the path the
// error names.
VmdbResult PeerMayRead(VmdbCtx *ctx, const char *path, const std::string &shown, EvalError *err) {
  if (!err->peerReads) {
    return VMDB_S_OK;
  }
  char abs[VMDB_MAX_PATH];
  // The schema check is given an absolute path, so the name is resolved against the current path
  // first. Failing to resolve it and lacking the read bit are reported alike.
  VmdbResult r = path != NULL ? Vmdb_GetAbsPath(ctx, path, abs) : Vmdb_GetCurrentPath(ctx, abs);
  if (r >= 0) {
    r = Vmdb_CheckSchemaFlags(Vmdb_GetDb(ctx), abs, VMDB_SCHEMA_FLAG_READ);
  }
  if (r < 0) {
    err->Set(VMDB_QUERY_ERR_READ, shown);
    return r;
  }
  return VMDB_S_OK;
}

// The parent of a (possibly relative) array path, and its last component.
void SplitArrayPath(const std::string &from, std::string *parent, std::string *leaf) {
  // For "/vm/#/" the parent is "/vm/" and the leaf "#/"; a trailing slash makes no difference.
  // "#/" alone has no parent, and EvalSelect then stays where it is.
  std::string p = from;
  while (!p.empty() && p.back() == '/') {
    p.pop_back();
  }
  size_t slash = p.rfind('/');
  *parent = slash == std::string::npos ? "" : p.substr(0, slash + 1);
  *leaf = (slash == std::string::npos ? p : p.substr(slash + 1)) + "/";
}

// Walks the elements of the array "from"; collecting, every element that holds
// the condition goes to matches, else the first one ends the walk (EXISTS).
VmdbResult EvalSelect(VmdbCtx *ctx, const std::string &from, const Node *cond,
                      std::vector<std::string> *matches, bool *result, EvalError *err) {
  *result = false;
  char saved[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetCurrentPath(ctx, saved);
  if (r < 0) {
    err->Set(VMDB_QUERY_ERR_CURRENT, from);
    return r;
  }
  // The exits below go through this, so that the caller's current path comes back on errors too.
  // An earlier error wins: a failed restore is reported only when the walk itself succeeded.
  auto restore = [&](VmdbResult ret) {
    VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
    if (back < 0 && ret >= 0) {
      err->Set(VMDB_QUERY_ERR_CURRENT, saved);
      return back;
    }
    return ret;
  };
  std::string parent;
  std::string leaf;
  SplitArrayPath(from, &parent, &leaf);
  if (!parent.empty()) {
    r = Vmdb_SetCurrentPath(ctx, parent.c_str());
    if (r < 0) {
      err->Set(VMDB_QUERY_ERR_FROM, from);
      return restore(r);
    }
  }
  char elem[VMDB_MAX_PATH];
  // The walk starts from the template component and then asks for the sibling after each element;
  // a positive result ends it normally, a negative one is an error.
  r = Vmdb_GetNextSibling(ctx, leaf.c_str(), elem);
  while (r == VMDB_S_OK) {
    std::string cur(elem);
    if (!err->Step(cur)) {
      return restore(VMDB_E_TIMEOUT);
    }
    VmdbResult e = Vmdb_SetCurrentPath(ctx, cur.c_str());
    if (e < 0) {
      err->Set(VMDB_QUERY_ERR_CURRENT, cur);
      return restore(e);
    }
    // The element itself is checked before its condition runs, so a walk without any filter is
    // also held to what a peer may read.
    e = PeerMayRead(ctx, NULL, cur, err);
    if (e < 0) {
      return restore(e);
    }
    bool hit = false;
    e = EvalNode(ctx, cond, &hit, err);
    if (e < 0) {
      return restore(e);
    }
    if (hit) {
      // EXISTS needs one hit only, so the remaining elements are not visited and cost no steps.
      if (matches == nullptr) {
        *result = true;
        return restore(VMDB_S_OK);
      }
      // elem is relative to the array's parent, while matches must stay valid after the current
      // path is restored, so the absolute path is stored.
      char abs[VMDB_MAX_PATH];
      e = Vmdb_GetCurrentPath(ctx, abs);
      if (e < 0) {
        err->Set(VMDB_QUERY_ERR_CURRENT, cur);
        return restore(e);
      }
      matches->push_back(abs);
      *result = true;
    }
    // Nested walks have put the current path back on this element, so ".." leads to the array's
    // parent, where the next sibling has to be looked up.
    e = Vmdb_SetCurrentPath(ctx, "..");
    if (e < 0) {
      err->Set(VMDB_QUERY_ERR_CURRENT, cur);
      return restore(e);
    }
    r = Vmdb_GetNextSibling(ctx, cur.c_str(), elem);
  }
  if (r < 0) {
    // The walk itself failed (a path too long to name an element, say).
    err->Set(VMDB_QUERY_ERR_FROM, from);
    return restore(r);
  }
  return restore(VMDB_S_OK);
}

VmdbResult ReadOperand(VmdbCtx *ctx, const std::string &path, std::string *value, EvalError *err) {
  // The permission comes first, so a value the peer may not read is not even fetched.
  VmdbResult r = PeerMayRead(ctx, path.c_str(), path, err);
  if (r < 0) {
    return r;
  }
  char *v = NULL;
  r = Vmdb_AllocGet(ctx, NULL, path.c_str(), &v);
  if (r < 0) {
    err->Set(VMDB_QUERY_ERR_READ, path);
    return r;
  }
  *value = v != NULL ? v : "";
  free(v);
  return VMDB_S_OK;
}

VmdbResult EvalNode(VmdbCtx *ctx, const Node *node, bool *result, EvalError *err) {
  // No condition means that every element matches; this is how a blank filter from
  // VmdbQuery_ParseSearch works.
  if (node == nullptr) {
    *result = true;
    return VMDB_S_OK;
  }
  bool v = false;
  VmdbResult r = VMDB_S_OK;
  if (node->kind == kCompare) {
    std::string a;
    std::string b = node->rhs;
    if (!err->Step(node->lhs)) {
      return VMDB_E_TIMEOUT;
    }
    r = ReadOperand(ctx, node->lhs, &a, err);
    if (r == VMDB_S_OK && node->rhsIsPath) {
      r = ReadOperand(ctx, node->rhs, &b, err);
    }
    if (r < 0) {
      return r;
    }
    switch (node->compare) {
    case kEq:
      v = a == b;
      break;
    case kNotEq:
      v = a != b;
      break;
    default: {
      // Equality compares text but the order compares leading integers: "10" > "9" holds although
      // it sorts first as text, and "12abc" counts as 12. Text without leading digits counts as 0,
      // so "01" and "1" are unequal and yet neither is less.
      long long x = strtoll(a.c_str(), NULL, 10);
      long long y = strtoll(b.c_str(), NULL, 10);
      v = node->compare == kLess ? x < y : x > y;
      break;
    }
    }
  } else if (node->kind == kLogic) {
    r = EvalNode(ctx, node->left.get(), &v, err);
    if (r < 0) {
      return r;
    }
    // The right side runs only if the left has not settled the matter: a true left under "and", a
    // false left under "or". Otherwise v is the result already, and errors or steps of the right
    // side don't arise.
    if (v == (node->logic == kAnd)) {
      r = EvalNode(ctx, node->right.get(), &v, err);
    }
  } else {
    r = EvalSelect(ctx, node->path, node->right.get(), nullptr, &v, err);
  }
  if (r < 0) {
    return r;
  }
  *result = node->negate ? !v : v;
  return VMDB_S_OK;
}

void ClearError(VmdbQueryError *error) {
  if (error != NULL) {
    error->kind = VMDB_QUERY_ERR_NONE;
    error->offset = 0;
    error->path[0] = '\0';
  }
}

void SetParseError(VmdbQueryError *error, const ParseError &e) {
  if (error != NULL) {
    error->kind = e.kind;
    error->offset = e.offset;
    error->path[0] = '\0';
  }
}

// One absolute array path: components that are neither empty, "." nor "..", no
// template but the last, which is one.
bool IsArrayPath(const char *path) {
  // The length test leaves room for the terminator in a buffer of VMDB_MAX_PATH.
  if (path == NULL || path[0] != '/' || strlen(path) >= VMDB_MAX_PATH) {
    return false;
  }
  std::string p(path);
  if (p.back() != '/') {
    return false;
  }
  std::vector<std::string> comps;
  size_t start = 1;
  while (start < p.size()) {
    // The path is known to end in "/", so find always hits. "/vm/#/" gives "vm" and "#"; a doubled
    // slash gives an empty component, refused below.
    size_t slash = p.find('/', start);
    comps.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  if (comps.empty()) {
    return false;
  }
  for (size_t i = 0; i < comps.size(); i++) {
    const std::string &c = comps[i];
    bool tmpl = c == "#" || c == "##";
    // The last comparison demands a template exactly at the last place: "/#/vm/" fails at its
    // first component, "/vm/" at its only one.
    if (c.empty() || c == "." || c == ".." || tmpl != (i + 1 == comps.size())) {
      return false;
    }
    for (char ch : c) {
      if (isspace((unsigned char)ch) || iscntrl((unsigned char)ch)) {
        return false;
      }
    }
  }
  return true;
}

} // namespace

struct VmdbQuery {
  bool parsed = false;
  std::string from;
  std::unique_ptr<Node> cond;
  std::vector<std::string> matches;
  // Index in matches of the one VmdbQuery_NextMatch hands out next.
  size_t cursor = 0;
  uint32 stepLimit = VMDB_QUERY_MAX_STEPS;
  bool peerReads = false;
};

VmdbQuery *VmdbQuery_Alloc(void) {
  return new (std::nothrow) VmdbQuery;
}

void VmdbQuery_Free(VmdbQuery *query) {
  delete query;
}

// Forgets the last parse and runs parse(&from, &cond), which sets error when it
// fails; the query keeps what a successful one found.
template <typename Fn>
static VmdbResult VmdbQueryParseWith(VmdbQuery *query, VmdbQueryError *error, Fn parse) {
  ClearError(error);
  // Cleared first and set again as the last step, so a parse that fails or runs out of memory
  // leaves a query that VmdbQuery_Execute refuses. Matches of an earlier run are not touched here.
  query->parsed = false;
  query->cond.reset();
  query->from.clear();
  try {
    std::unique_ptr<Node> cond;
    std::string from;
    if (!parse(&from, &cond)) {
      return VMDB_E_FAIL;
    }
    query->from = from;
    query->cond = std::move(cond);
    query->parsed = true;
    return VMDB_S_OK;
  } catch (const std::bad_alloc &) {
    SetParseError(error, {VMDB_QUERY_ERR_OPERAND, 0});
    return VMDB_E_FAIL;
  }
}

VmdbResult VmdbQuery_Parse(VmdbQuery *query, const char *text, VmdbQueryError *error) {
  return VmdbQueryParseWith(query, error, [&](std::string *from, std::unique_ptr<Node> *cond) {
    Parser p(text != NULL ? text : "");
    if (!p.ParseQuery(from, cond)) {
      SetParseError(error, p.error());
      return false;
    }
    return true;
  });
}

VmdbResult VmdbQuery_ParseSearch(VmdbQuery *query, const char *searchPath, const char *filter,
                                 VmdbQueryError *error) {
  return VmdbQueryParseWith(query, error, [&](std::string *from, std::unique_ptr<Node> *cond) {
    if (!IsArrayPath(searchPath)) {
      SetParseError(error, {VMDB_QUERY_ERR_DOLLAR, 0});
      return false;
    }
    const char *f = filter != NULL ? filter : "";
    // A blank filter skips the parser, which would refuse an empty condition, and leaves cond
    // null.
    if (f[strspn(f, " \t\r\n\v\f")] != '\0') {
      Parser p(f);
      // Strict, so that a stray ")" cannot end the filter early and leave the rest of it unread.
      if (!p.ParseTop(cond, TRUE)) {
        SetParseError(error, p.error());
        return false;
      }
    }
    *from = searchPath;
    return true;
  });
}

VmdbResult VmdbQuery_Execute(VmdbQuery *query, VmdbCtx *ctx, VmdbQueryError *error) {
  ClearError(error);
  // Earlier matches go even when the query turns out not to be parsed.
  query->matches.clear();
  query->cursor = 0;
  if (!query->parsed) {
    return VMDB_E_INVALID_ARG;
  }
  EvalError err{error, query->stepLimit, query->peerReads};
  try {
    // Not passed on: a run without any match also returns 0, and the caller finds out from
    // VmdbQuery_NextMatch.
    bool any = false;
    return EvalSelect(ctx, query->from, query->cond.get(), &query->matches, &any, &err);
  } catch (const std::bad_alloc &) {
    return VMDB_E_NO_MEMORY;
  }
}

void VmdbQuery_SetStepLimit(VmdbQuery *query, uint32 steps) {
  query->stepLimit = steps;
}

void VmdbQuery_SetPeerReads(VmdbQuery *query, Bool peerReads) {
  query->peerReads = peerReads != FALSE;
}

VmdbResult VmdbQuery_NextMatch(VmdbQuery *query, char *buf) {
  if (query->cursor >= query->matches.size()) {
    buf[0] = '\0';
    return VMDB_S_FALSE;
  }
  // buf must hold VMDB_MAX_PATH bytes. The cursor moves on with each match handed out and stays at
  // the end afterwards, so further calls keep returning 1.
  snprintf(buf, VMDB_MAX_PATH, "%s", query->matches[query->cursor++].c_str());
  return VMDB_S_OK;
}
