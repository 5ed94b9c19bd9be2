// The declaration steps on a context, the runner, the one runner of table
// builders, and the tables of the shared sub-schemas. A table row becomes
// exactly the steps a hand-written builder would take for it, so that a table
// builder fails, reports and leaves its path, depth and flags as a
// hand-written one does; the rows below are the sub-schemas themselves.
#include "lib/vmdbschema/vmdbSchema.h"

#include <cstring>
#include <string>
#include <vector>

#include "lib/vmdbschema/vmSchema.h"

static const uint32 kRead = VMDB_SCHEMA_FLAG_READ;

// Leave can take the depth to -1, so each use of flags[depth] has to pass this test first.
static Bool VmdbSchemaLevelOk(const VmdbDeclCtx *ctx) {
  return ctx->depth >= 0 && ctx->depth < VMDB_DECL_MAX_DEPTH;
}

static uint32 VmdbSchemaLevelFlags(const VmdbDeclCtx *ctx) {
  return VmdbSchemaLevelOk(ctx) ? ctx->flags[ctx->depth] : 0;
}

// The status is overwritten, not merged. The first failure lasts because each declaration step
// returns at once while the status is negative; a new step needs the same guard.
static void VmdbSchemaCheck(VmdbDeclCtx *ctx, const char *file, int line, VmdbResult r) {
  ctx->status = VmdbDecl_Check(file, line, r);
}

// ---- Declaration steps

void VmdbDeclCtx_Node(VmdbDeclCtx *ctx, const char *file, int line, const char *name,
                      VmdbSchemaType type, const char *defaultValue) {
  if (ctx->status < 0) {
    return;
  }
  // The name is kept as a bare pointer, even if the declaration then fails. Enter without a name
  // and SetSubtreeFlags use it later, so the string must outlive those calls.
  ctx->name = name;
  // These three types must come with a non-empty default. An INT row with NULL fails with
  // VMDB_E_TYPE_MISMATCH before the database is touched, while a STR or NODE may pass NULL.
  Bool needsDefault = type == VMDB_SCHEMA_INT || type == VMDB_SCHEMA_BOOL ||
                      type == VMDB_SCHEMA_ENUM;
  VmdbResult r;
  if (needsDefault && (defaultValue == NULL || defaultValue[0] == '\0')) {
    r = VMDB_E_TYPE_MISMATCH;
  } else if (!VmdbSchemaLevelOk(ctx)) {
    r = VMDB_E_FAIL;
  } else {
    // One argument carries either the type code or, for an enum, the address of the word list. The
    // list in the context must therefore be filled before an enum reaches this point, which
    // VmdbDeclCtx_Enum does.
    UPtr typeOrWords = type == VMDB_SCHEMA_ENUM ? (UPtr)ctx->enumWords : (UPtr)type;
    r = VmdbDecl_Node(ctx->db, ctx->path, name, ctx->flags[ctx->depth], typeOrWords, defaultValue);
  }
  VmdbSchemaCheck(ctx, file, line, r);
}

// Copies the word pointers into the context, closes the list with NULL and lets VmdbDeclCtx_Node
// do the rest, including the default and depth checks. The strings themselves are not copied here.
void VmdbDeclCtx_Enum(VmdbDeclCtx *ctx, const char *file, int line, const char *name,
                      const char *const *words, const char *defaultValue) {
  if (ctx->status < 0) {
    return;
  }
  ctx->name = name;
  size_t count = 0;
  // Counting may run one past the limit, so a count of VMDB_DECL_MAX_WORDS + 1 means "too many"
  // without walking the rest of a long list.
  while (words != NULL && words[count] != NULL && count <= VMDB_DECL_MAX_WORDS) {
    count++;
  }
  if (words == NULL || count > VMDB_DECL_MAX_WORDS) {
    VmdbSchemaCheck(ctx, file, line, VMDB_E_INVALID_ARG);
    return;
  }
  memcpy(ctx->enumWords, words, count * sizeof words[0]);
  // The terminator takes a slot of its own: a full list of VMDB_DECL_MAX_WORDS words needs one
  // more element in enumWords.
  ctx->enumWords[count] = NULL;
  VmdbDeclCtx_Node(ctx, file, line, name, VMDB_SCHEMA_ENUM, defaultValue);
}

void VmdbDeclCtx_Xref(VmdbDeclCtx *ctx, const char *file, int line, const char *name,
                      const char *target) {
  if (ctx->status < 0) {
    return;
  }
  ctx->name = name;
  VmdbResult r = VmdbSchemaLevelOk(ctx)
                     ? VmdbDecl_Xref(ctx->db, ctx->path, name, ctx->flags[ctx->depth], target)
                     : VMDB_E_FAIL;
  VmdbSchemaCheck(ctx, file, line, r);
}

// Unlike a node or an xref, an alias is declared without the level's flags. A caller that wants
// particular flags on the copy follows up with VmdbDeclCtx_SetSubtreeFlags, as the table runner
// does.
void VmdbDeclCtx_Alias(VmdbDeclCtx *ctx, const char *file, int line, const char *name,
                       const char *target) {
  if (ctx->status < 0) {
    return;
  }
  ctx->name = name;
  VmdbSchemaCheck(ctx, file, line, VmdbDecl_Alias(ctx->db, ctx->path, name, target));
}

// Keys are copied out during the walk so that flags are changed only after it has ended.
static int VmdbSchemaCollectKey(void *data, const char *, const char *key, const void *) {
  ((std::vector<std::string> *)data)->push_back(key);
  return 0;
}

// The flag word a node of a re-flagged subtree gets: the word, without the
// read bit for an alias copy whose original peers may not read.
static uint32 VmdbSchemaSubtreeWord(VmdbDb *db, const char *key, uint32 flags) {
  VmdbSchemaInfo info;
  // With no read bit in the requested word there is nothing to withhold, so the lookup is skipped.
  // A node without a schema entry gets the word unchanged.
  if ((flags & kRead) == 0 || Vmdb_GetSchema(db, key, &info) < 0) {
    return flags;
  }
  char target[VMDB_MAX_PATH];
  Bool hidden = FALSE;
  if (VmdbSchema_AliasTarget(key, &info, target) == VMDB_S_OK) {
    VmdbSchemaInfo original;
    // Starts from hidden, so an original that cannot be looked up counts as unreadable.
    hidden = TRUE;
    if (Vmdb_GetSchema(db, target, &original) == VMDB_S_OK) {
      hidden = (original.flags & kRead) == 0;
      Vmdb_FreeSchemaInfo(db, &original);
    }
  }
  Vmdb_FreeSchemaInfo(db, &info);
  return hidden ? flags & ~kRead : flags;
}

// Works in two passes: first it decides the word of each node in the subtree, then it writes them.
// Errors in here do not reach the status.
void VmdbDeclCtx_SetSubtreeFlags(VmdbDeclCtx *ctx, uint32 flags) {
  // After a failure, or after a leave, the name is not a node this builder has
  // just declared: re-flagging it could open a subtree that should stay shut.
  if (ctx->status < 0 || ctx->name == NULL) {
    return;
  }
  char top[VMDB_MAX_PATH];
  if (VmdbPath_Join(ctx->path, ctx->name, top) < 0) {
    return;
  }
  std::vector<std::string> keys;
  VmdbDb_ForEach(ctx->db, top, TRUE, VmdbSchemaCollectKey, &keys);
  std::vector<uint32> words;
  Bool alike = TRUE;
  for (const std::string &key : keys) {
    // The words are worked out before the first flag is written, so that the answer for an alias
    // copy depends on its original's flags as they stood and not on a change made by this call.
    words.push_back(VmdbSchemaSubtreeWord(ctx->db, key.c_str(), flags));
    alike = alike && words.back() == flags;
  }
  VmdbDecl_SetFlags(ctx->db, ctx->path, ctx->name, flags);
  // If every node is to have the requested word, the single call above has done the work.
  // Otherwise at least one alias copy must lose its read bit and the nodes are set one by one.
  if (alike) {
    return;
  }
  // A node sorts before everything below it: each node gets its own word in
  // its turn, and what lies below it gets theirs in their later turns.
  for (size_t i = 0; i < keys.size(); i++) {
    VmdbSchemaInfo info;
    // The flags are read afresh in each turn, because writing a node higher up may just have
    // changed this one.
    if (Vmdb_GetSchema(ctx->db, keys[i].c_str(), &info) != VMDB_S_OK) {
      continue;
    }
    if (info.flags != words[i]) {
      Vmdb_SetSchemaFlags(ctx->db, keys[i].c_str(), words[i]);
    }
    Vmdb_FreeSchemaInfo(ctx->db, &info);
  }
}

// Goes one level down, into the given name or, for NULL, into the node declared last. Path and
// depth move together, and they stay as they were if the step is refused.
void VmdbDeclCtx_Enter(VmdbDeclCtx *ctx, const char *file, int line, const char *name) {
  if (ctx->status < 0) {
    return;
  }
  const char *node = name != NULL ? name : ctx->name;
  VmdbResult r;
  if (node == NULL || node[0] == '\0') {
    r = VMDB_E_INVALID_ARG;
  } else if (ctx->depth < 0 || ctx->depth + 1 >= VMDB_DECL_MAX_DEPTH) {
    r = VMDB_E_BAD_PATH;
  } else {
    r = VmdbDecl_Enter(ctx->path, node);
  }
  VmdbSchemaCheck(ctx, file, line, r);
  if (r >= 0) {
    ctx->depth++;
    // A level starts with its parent's word. Later changes touch this level's slot only, so the
    // parent's word is in force again after the leave.
    ctx->flags[ctx->depth] = ctx->flags[ctx->depth - 1];
  }
}

void VmdbDeclCtx_Leave(VmdbDeclCtx *ctx, const char *file, int line) {
  if (ctx->status < 0) {
    return;
  }
  VmdbResult r = VmdbDecl_Leave(ctx->path);
  // The path no longer ends where the last declared node lives. Clearing the name makes a nameless
  // Enter fail and SetSubtreeFlags do nothing until another node is declared.
  ctx->name = NULL;
  ctx->depth--;
  // One leave too many turns depth 0 into -1. The failure recorded here stops the later steps from
  // using that depth.
  if (ctx->depth < 0) {
    r = VMDB_E_FAIL;
  }
  VmdbSchemaCheck(ctx, file, line, r);
}

// Changes the path but neither depth nor flags, so a move is undone by another move such as "..",
// not by a leave.
void VmdbDeclCtx_Move(VmdbDeclCtx *ctx, const char *file, int line, const char *relPath) {
  if (ctx->status < 0) {
    return;
  }
  VmdbResult r = VmdbDecl_PathJoin(ctx->path, relPath);
  ctx->name = NULL;
  VmdbSchemaCheck(ctx, file, line, r);
}

// Sets the word for what is declared next on this level and for levels entered from it afterwards;
// nodes already declared keep theirs. It does not look at the status, so the depth test is what
// guards the array.
void VmdbDeclCtx_SetLevelFlags(VmdbDeclCtx *ctx, uint32 flags) {
  if (VmdbSchemaLevelOk(ctx)) {
    ctx->flags[ctx->depth] = flags;
  }
}

void VmdbDeclCtx_Include(VmdbDeclCtx *ctx, VmdbSchemaBuilder builder) {
  if (builder != NULL) {
    builder(ctx);
  }
}

// ---- Running builders

void VmdbDeclCtx_Init(VmdbDeclCtx *ctx, VmdbDb *db, const char *root) {
  // Zeroing gives depth 0, status 0 and no current name, the state in which the first step may
  // run.
  memset(ctx, 0, sizeof *ctx);
  ctx->db = db;
  ctx->flags[0] = VMDB_SCHEMA_FLAG_READ;
  if (root == NULL) {
    VmdbSchemaCheck(ctx, __FILE__, __LINE__, VMDB_E_INVALID_ARG);
  } else if (strlen(root) > VMDB_DECL_MAX_ROOT) {
    VmdbSchemaCheck(ctx, __FILE__, __LINE__, VMDB_E_BAD_PATH);
  } else {
    strcpy(ctx->path, root);
  }
}

// Enters and leaves must balance over the whole run. A builder that failed below the root also
// arrives here with a depth above 0, since leaves are ignored after a failure.
VmdbResult VmdbDeclCtx_Finish(VmdbDeclCtx *ctx) {
  if (ctx->depth != 0) {
    VmdbSchemaCheck(ctx, __FILE__, __LINE__, VMDB_E_FAIL);
  }
  return ctx->status;
}

// The builders share one context, so order matters: a failure in one silences the steps of those
// after it, and a level word that one leaves behind is what the next starts with.
VmdbResult VmdbSchema_Run(VmdbDb *db, const char *root, const VmdbSchemaBuilder *builders,
                          size_t count) {
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, db, root);
  for (size_t i = 0; i < count; i++) {
    VmdbDeclCtx_Include(&ctx, builders[i]);
  }
  return VmdbDeclCtx_Finish(&ctx);
}

// ---- The table runner

// The components of a row's path ("a/#/b" or "a/#/").
static std::vector<std::string> VmdbSchemaSplit(const char *path) {
  std::vector<std::string> comps;
  const char *p = path != NULL ? path : "";
  while (*p != '\0') {
    const char *slash = strchr(p, '/');
    size_t n = slash != NULL ? (size_t)(slash - p) : strlen(p);
    if (n > 0) {
      comps.emplace_back(p, n);
    }
    p += n + (slash != NULL ? 1 : 0);
  }
  return comps;
}

namespace {

// One run of a table: where the rows' steps have taken the path (as if every
// step succeeded) and the word each level holds, which is what a hand-written
// builder knows from its own code.
class VmdbSchemaTableRun {
 public:
  // The entry word is read once, so VMDB_INH keeps meaning the word found at the start, even after
  // rows have changed the level. words_ is built from entry_, which therefore has to be declared
  // before it.
  VmdbSchemaTableRun(VmdbDeclCtx *ctx, const VmdbSchemaTable *table)
      : ctx_(ctx), table_(table), entry_(VmdbSchemaLevelFlags(ctx)), words_(1, entry_) {}

  void Run() {
    // Rows go on after a failure: the steps do nothing by themselves, and a nested run still finds
    // its way back through its own records.
    for (size_t i = 0; i < table_->count; i++) {
      Row(table_->rows[i]);
    }
    // Goes back to the entry path before setting the final word, so that the word lands on the
    // entry level and the caller finds depth and path as before.
    Reach(std::vector<std::string>(), table_->line);
    Word(Resolve(table_->leaves));
  }

 private:
  uint32 Resolve(uint32 flags) const { return flags == VMDB_INH ? entry_ : flags; }

  void Word(uint32 flags) {
    // Sends a flag step only when the word differs from the one recorded for this level. The
    // record must match the context, or a needed change would be left out.
    if (words_.back() != flags) {
      VmdbDeclCtx_SetLevelFlags(ctx_, flags);
      words_.back() = flags;
    }
  }

  // Leaves, moves back and enters until the path is at the entry joined with
  // parent. Names reached by a move go back by one move step together.
  void Reach(const std::vector<std::string> &parent, int line) {
    size_t common = 0;
    while (common < at_.size() && common < parent.size() && at_[common].name == parent[common]) {
      common++;
    }
    while (at_.size() > common) {
      if (!at_.back().moved) {
        VmdbDeclCtx_Leave(ctx_, table_->file, line);
        // An entered name owns a level, so its word goes with it. Moved names below share the
        // level's word and pop none.
        at_.pop_back();
        words_.pop_back();
        continue;
      }
      std::string up;
      while (at_.size() > common && at_.back().moved) {
        // Two moved names in a row, "a" and "b", give "../.." and thus one move step back.
        up += up.empty() ? ".." : "/..";
        at_.pop_back();
      }
      VmdbDeclCtx_Move(ctx_, table_->file, line, up.c_str());
    }
    while (at_.size() < parent.size()) {
      const std::string &name = parent[at_.size()];
      VmdbDeclCtx_Enter(ctx_, table_->file, line, name.c_str());
      at_.push_back({name, false});
      // Mirrors VmdbDeclCtx_Enter, which gives the new level its parent's word.
      words_.push_back(words_.back());
    }
  }

  // Moves the path by the row's target without adding a level. Each component is recorded as
  // moved, so that Reach can later go back by the same number of "..".
  void Move(const VmdbSchemaRow &row, const std::vector<std::string> &place, uint32 flags) {
    std::vector<std::string> rel = VmdbSchemaSplit(row.target);
    for (const std::string &c : rel) {
      if (c == "." || c == "..") {
        rel.clear(); // a move goes down by names only
        break;
      }
    }
    if (rel.empty()) {
      // Checks the status by hand, because writing the error directly would replace an earlier
      // failure.
      if (ctx_->status >= 0) {
        VmdbSchemaCheck(ctx_, table_->file, row.line, VMDB_E_INVALID_ARG);
      }
      return;
    }
    Reach(place, row.line);
    Word(flags);
    VmdbDeclCtx_Move(ctx_, table_->file, row.line, row.target);
    for (const std::string &c : rel) {
      at_.push_back({c, true});
    }
  }

  void Row(const VmdbSchemaRow &row) {
    std::vector<std::string> comps = VmdbSchemaSplit(row.path);
    uint32 flags = Resolve(row.flags);
    // Applied after the inherited word is resolved, so a secret row loses the read bit whether its
    // flags are its own or the level's.
    if (row.secret) {
      flags &= ~kRead;
    }
    if (row.kind == VMDB_ROW_INCLUDE) {
      Reach(comps, row.line);
      // The included run reads this word from the context as its own entry word, so it has to be
      // set first.
      Word(flags);
      if (row.include != NULL) {
        VmdbSchemaTableRun(ctx_, row.include).Run();
        // A table with a word of its own in leaves has changed this level behind the record, and
        // the record must follow. For VMDB_INH the nested run has already put back the word set
        // above.
        if (row.include->leaves != VMDB_INH) {
          words_.back() = row.include->leaves;
        }
      }
      return;
    }
    if (row.kind == VMDB_ROW_MOVE) {
      Move(row, comps, flags);
      return;
    }
    if (comps.empty()) {
      VmdbSchemaCheck(ctx_, table_->file, row.line, VMDB_E_INVALID_ARG);
      return;
    }
    // The name is the row's own last component: it outlives the run.
    size_t end = strlen(row.path);
    while (end > 0 && row.path[end - 1] == '/') {
      end--;
    }
    size_t start = end;
    while (start > 0 && row.path[start - 1] != '/') {
      start--;
    }
    const char *name = row.path + start;
    // What remains is the parent: "status/error/errMsg" declares "errMsg" with the path at
    // "status/error".
    comps.pop_back();
    Reach(comps, row.line);
    switch (row.kind) {
    case VMDB_ROW_ALIAS:
      VmdbDeclCtx_Alias(ctx_, table_->file, row.line, name, row.target);
      // The flags go onto the copied subtree and not into the level's word, so the rows after an
      // alias are not affected by them.
      VmdbDeclCtx_SetSubtreeFlags(ctx_, flags);
      break;
    case VMDB_SCHEMA_XREF:
      // Comes after Reach, so that the word lands on the right level, and before the declaration,
      // which takes its flags from there.
      Word(flags);
      VmdbDeclCtx_Xref(ctx_, table_->file, row.line, name, row.target);
      break;
    case VMDB_SCHEMA_ENUM:
      Word(flags);
      VmdbDeclCtx_Enum(ctx_, table_->file, row.line, name, row.words, row.defaultValue);
      break;
    default:
      Word(flags);
      // Schema types and the special row kinds share one field, so their values must not overlap;
      // whatever is not handled above is passed on as a type.
      VmdbDeclCtx_Node(ctx_, table_->file, row.line, name, (VmdbSchemaType)row.kind,
                       row.defaultValue);
      break;
    }
  }

  VmdbDeclCtx *ctx_;
  const VmdbSchemaTable *table_;
  uint32 entry_;
  // The names below the entry the steps have reached, each by an enter or a
  // move; one word per level entered.
  struct Place {
    std::string name;
    bool moved;
  };
  std::vector<Place> at_;
  // Never empty: the first word belongs to the entry level, and one is added or removed with each
  // name entered, not with moved ones.
  std::vector<uint32> words_;
};

} // namespace

void VmdbSchema_RunTable(VmdbDeclCtx *ctx, const VmdbSchemaTable *table) {
  if (table != NULL) {
    VmdbSchemaTableRun(ctx, table).Run();
  }
}

// Finds the original of a node inside an alias by replacing the alias base in its path with the
// link's target. With path "/a/c/d", base "/a/c" and target "/a/x", the result is "/a/x/d". Gives
// VMDB_S_FALSE for a node without an alias; out must hold VMDB_MAX_PATH characters and is empty
// unless the result is VMDB_S_OK.
VmdbResult VmdbSchema_AliasTarget(const char *path, const VmdbSchemaInfo *info, char *out) {
  out[0] = '\0';
  if (info->aliasLink == NULL) {
    return VMDB_S_FALSE;
  }
  char root[VMDB_MAX_PATH];
  char base[VMDB_MAX_PATH];
  if (VmdbPath_Join(path, info->aliasLink, root) < 0 ||
      VmdbPath_Join(path, info->aliasBase != NULL ? info->aliasBase : "", base) < 0) {
    return VMDB_E_BAD_PATH;
  }
  size_t baseLen = strlen(base);
  if (strncmp(path, base, baseLen) != 0) {
    return VMDB_E_BAD_PATH;
  }
  std::string target = std::string(root) + (path + baseLen);
  // Equal length is refused too, since the terminator needs the last place.
  if (target.size() >= VMDB_MAX_PATH) {
    return VMDB_E_BAD_PATH;
  }
  memcpy(out, target.c_str(), target.size() + 1);
  return VMDB_S_OK;
}

// ---- The shared sub-schemas

static const VmdbSchemaRow cmdStatusRows[] = {
    VMDB_ROW("cancel", BOOL, VMDB_INH, "0"),
    VMDB_ROW("user", STR, VMDB_INH, NULL),
    VMDB_ROW("allowCancel", BOOL, 1, "0"),
    VMDB_ROW("status", ONEOF, 1, NULL),
    VMDB_ROW("status/done", NODE, 1, NULL),
    VMDB_ROW("status/inProgress", NODE, 1, NULL),
    VMDB_ROW("status/inProgress/percentDone", INT, 1, "-1"),
    VMDB_ROW("status/error", NODE, 1, NULL),
    VMDB_ROW("status/error/errCode", INT, 1, "-1"),
    VMDB_ROW("status/error/errMsg", STR, 1, NULL),
};
// "cancel" and "user" take the includer's word while the rest have 1. The level is left at 1, so a
// builder that declares more nodes after this must set its own flags.
const VmdbSchemaTable vmdbSchemaCmdStatusTable = VMDB_SCHEMA_TABLE(cmdStatusRows, 1);

static const VmdbSchemaRow reqStatusRows[] = {
    VMDB_ROW("allowCancel", BOOL, VMDB_INH, "0"),
    VMDB_ROW("status", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("status/progress", INT, VMDB_INH, "0"),
    VMDB_ROW("status/done", NODE, VMDB_INH, NULL),
    VMDB_ROW("status/canceled", NODE, VMDB_INH, NULL),
    VMDB_ROW("status/error", NODE, VMDB_INH, NULL),
    VMDB_ROW("status/error/id", STR, VMDB_INH, NULL),
    VMDB_ROW("status/error/text", STR, VMDB_INH, NULL),
    VMDB_ROW("status/error/event", STR, VMDB_INH, NULL),
    VMDB_ROW("answer", NODE, VMDB_INH, NULL),
    VMDB_ROW("answer/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("answer/#/id", STR, VMDB_INH, NULL),
    VMDB_ROW("answer/#/choice", INT, VMDB_INH, "-1"),
    VMDB_ROW("answer/#/suppress", BOOL, VMDB_INH, "0"),
    VMDB_ROW("cancel", BOOL, VMDB_INH, "0"),
};
// Every row inherits, so the includer alone decides the access: the request queue below includes
// this with 7.
const VmdbSchemaTable vmdbSchemaReqStatusTable = VMDB_SCHEMA_TABLE(reqStatusRows, VMDB_INH);

// "val" copies the state's value tree as it stands: X/val must be complete.
static const VmdbSchemaRow reqQueueRows[] = {
    VMDB_ROW("req", NODE, 7, NULL),
    VMDB_ROW("req/#", NODE, 7, NULL),
    VMDB_ROW_ALIAS("req/#/val", 7, "../../../val"),
    VMDB_ROW_INCLUDE("req/#/", 7, &vmdbSchemaReqStatusTable),
    VMDB_ROW_XREF("new", 7, "../req/#"),
};
// Targets count from the node itself. From X/req/#/val, three steps up reach X, giving X/val; from
// X/new, one step up gives X/req/#.
const VmdbSchemaTable vmdbSchemaReqQueueTable = VMDB_SCHEMA_TABLE(reqQueueRows, 7);

// The closing NULL is what ends the count in VmdbDeclCtx_Enum.
static const char *const msgTypeWords[] = {"info", "warning",      "error", "question",
                                           "hint", "hintQuestion", NULL};

static const VmdbSchemaRow msgEventRows[] = {
    VMDB_ROW("id", STR, VMDB_INH, NULL),
    VMDB_ROW_ENUM("type", VMDB_INH, "info", msgTypeWords),
    VMDB_ROW("text", STR, VMDB_INH, NULL),
    VMDB_ROW("op", STR, VMDB_INH, NULL),
    VMDB_ROW("seq", INT, VMDB_INH, "0"),
    VMDB_ROW("revoked", BOOL, VMDB_INH, "0"),
    VMDB_ROW("prompt", BOOL, VMDB_INH, "1"),
    VMDB_ROW("choiceType", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("choiceType/ok", NODE, VMDB_INH, NULL),
    VMDB_ROW("choiceType/yesNo", NODE, VMDB_INH, NULL),
    VMDB_ROW("choiceType/okCancel", NODE, VMDB_INH, NULL),
    VMDB_ROW("choiceType/retryCancel", NODE, VMDB_INH, NULL),
    VMDB_ROW("choiceType/retryAbort", NODE, VMDB_INH, NULL),
    VMDB_ROW("choiceType/custom", NODE, VMDB_INH, NULL),
    VMDB_ROW("choiceType/custom/choice", NODE, VMDB_INH, NULL),
    VMDB_ROW("choiceType/custom/choice/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("choiceType/custom/choice/#/id", INT, VMDB_INH, "-1"),
    VMDB_ROW("choiceType/custom/choice/#/text", STR, VMDB_INH, NULL),
    VMDB_ROW("defaultChoice", INT, VMDB_INH, "0"),
    VMDB_ROW("cancelChoice", INT, VMDB_INH, "-1"),
    VMDB_ROW("input", NODE, 7, NULL),
    VMDB_ROW("input/choice", STR, 7, NULL),
    VMDB_ROW("input/suppress", BOOL, 7, "0"),
    VMDB_ROW("input/data", STR, 7, NULL),
    VMDB_ROW("input/password", BOOL, 7, "0"),
};
// The "input" rows have 7 whatever the includer uses, and the level is left at 7 as well.
const VmdbSchemaTable vmdbSchemaMsgEventTable = VMDB_SCHEMA_TABLE(msgEventRows, 7);

static const VmdbSchemaRow msgRows[] = {
    VMDB_ROW("event", NODE, VMDB_INH, NULL),
    VMDB_ROW("event/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("event/#/", VMDB_INH, &vmdbSchemaMsgEventTable),
};
// The 7 left by the event table stays on the level "event/#". Going back to the entry drops that
// level, so the caller's own word is unchanged.
const VmdbSchemaTable vmdbSchemaMsgTable = VMDB_SCHEMA_TABLE(msgRows, VMDB_INH);

// The counters need a default because an INT without one is refused; "-1" keeps an unset counter
// distinct from a count of 0.
static const VmdbSchemaRow perfStatsRows[] = {
    VMDB_ROW("cpu", NODE, VMDB_INH, NULL),
    VMDB_ROW("cpu/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("cpu/#/msUsage", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory", NODE, VMDB_INH, NULL),
    VMDB_ROW("memory/kbGranted", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbActive", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbUnreserved", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbSwapUsed", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbSwapUnreserved", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbShared", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbSharedCommon", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbHeap", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbHeapFree", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/state", INT, VMDB_INH, "-1"),
    VMDB_ROW("disk", NODE, VMDB_INH, NULL),
    VMDB_ROW("disk/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("disk/#/numReads", INT, VMDB_INH, "-1"),
    VMDB_ROW("disk/#/numWrites", INT, VMDB_INH, "-1"),
    VMDB_ROW("disk/#/kbRead", INT, VMDB_INH, "-1"),
    VMDB_ROW("disk/#/kbWritten", INT, VMDB_INH, "-1"),
    VMDB_ROW("network", NODE, VMDB_INH, NULL),
    VMDB_ROW("network/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("network/#/packetsRx", INT, VMDB_INH, "-1"),
    VMDB_ROW("network/#/packetsTx", INT, VMDB_INH, "-1"),
    VMDB_ROW("network/#/kbRx", INT, VMDB_INH, "-1"),
    VMDB_ROW("network/#/kbTx", INT, VMDB_INH, "-1"),
    VMDB_ROW("misc", NODE, VMDB_INH, NULL),
    VMDB_ROW("misc/secUptime", INT, VMDB_INH, "-1"),
};
const VmdbSchemaTable vmdbSchemaPerfStatsTable = VMDB_SCHEMA_TABLE(perfStatsRows, VMDB_INH);

// Rows of one parent stand together, which keeps the steps few: the six "cpu/#" counters need one
// enter each for "cpu" and "#", and "memory" then takes two leaves.
static const VmdbSchemaRow guestStatsRows[] = {
    VMDB_ROW("guest", NODE, VMDB_INH, NULL),
    VMDB_ROW("guest/secHeartbeat", INT, VMDB_INH, "-1"),
    VMDB_ROW("guest/secUptime", INT, VMDB_INH, "-1"),
    VMDB_ROW("cpu", NODE, VMDB_INH, NULL),
    VMDB_ROW("cpu/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("cpu/#/msUsage", INT, VMDB_INH, "-1"),
    VMDB_ROW("cpu/#/msSystem", INT, VMDB_INH, "-1"),
    VMDB_ROW("cpu/#/msWait", INT, VMDB_INH, "-1"),
    VMDB_ROW("cpu/#/msReady", INT, VMDB_INH, "-1"),
    VMDB_ROW("cpu/#/msExtra", INT, VMDB_INH, "-1"),
    VMDB_ROW("cpu/#/milGuarantee", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory", NODE, VMDB_INH, NULL),
    VMDB_ROW("memory/kbGranted", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbActive", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbShared", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbSwapped", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbSwapTgt", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbSwapIn", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbSwapOut", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbPlonder", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbPlonderTgt", INT, VMDB_INH, "-1"),
    VMDB_ROW("memory/kbOverhead", INT, VMDB_INH, "-1"),
    VMDB_ROW("disk", NODE, VMDB_INH, NULL),
    VMDB_ROW("disk/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("disk/#/numReads", INT, VMDB_INH, "-1"),
    VMDB_ROW("disk/#/numWrites", INT, VMDB_INH, "-1"),
    VMDB_ROW("disk/#/kbRead", INT, VMDB_INH, "-1"),
    VMDB_ROW("disk/#/kbWritten", INT, VMDB_INH, "-1"),
    VMDB_ROW("network", NODE, VMDB_INH, NULL),
    VMDB_ROW("network/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("network/#/packetsRx", INT, VMDB_INH, "-1"),
    VMDB_ROW("network/#/packetsTx", INT, VMDB_INH, "-1"),
    VMDB_ROW("network/#/kbRx", INT, VMDB_INH, "-1"),
    VMDB_ROW("network/#/kbTx", INT, VMDB_INH, "-1"),
};
const VmdbSchemaTable vmdbSchemaGuestStatsTable = VMDB_SCHEMA_TABLE(guestStatsRows, VMDB_INH);

static const VmdbSchemaRow vmCfgAllRows[] = {
    VMDB_ROW("all", NODE, VMDB_INH, NULL),
    VMDB_ROW("all/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("all/#/key", STR, VMDB_INH, NULL),
    VMDB_ROW("all/#/value", STR, VMDB_INH, NULL),
};
const VmdbSchemaTable vmdbSchemaVMCfgAllTable = VMDB_SCHEMA_TABLE(vmCfgAllRows, VMDB_INH);

static const char *const ctlrTypeWords[] = {"ide", "scsi", NULL};
static const char *const scsiAdapterWords[] = {"buslogic", "lsilogic", NULL};

// The deepest rows enter five levels, "hostif/device/accessType/partition/#". Included at
// "disks/#/" by the VM creation table that makes seven, all of which must fit within
// VMDB_DECL_MAX_DEPTH.
static const VmdbSchemaRow diskCreateArgsRows[] = {
    VMDB_ROW("file", STR, VMDB_INH, NULL),
    VMDB_ROW("createDir", BOOL, VMDB_INH, "1"),
    VMDB_ROW_ENUM("ctlrType", VMDB_INH, "ide", ctlrTypeWords),
    VMDB_ROW_ENUM("scsiAdapterType", VMDB_INH, "buslogic", scsiAdapterWords),
    VMDB_ROW("legacy", BOOL, VMDB_INH, "0"),
    VMDB_ROW("progress", BOOL, VMDB_INH, "0"),
    VMDB_ROW("vmPath", STR, VMDB_INH, NULL),
    VMDB_ROW("hwVersion", INT, VMDB_INH, "0"),
    VMDB_ROW("hostif", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("hostif/file", NODE, VMDB_INH, NULL),
    VMDB_ROW("hostif/file/size", INT, VMDB_INH, "0"),
    VMDB_ROW("hostif/file/quarn", BOOL, VMDB_INH, "0"),
    VMDB_ROW("hostif/file/flat", BOOL, VMDB_INH, "0"),
    VMDB_ROW("hostif/file/mono", BOOL, VMDB_INH, "0"),
    VMDB_ROW("hostif/device", NODE, VMDB_INH, NULL),
    VMDB_ROW("hostif/device/hostdev", STR, VMDB_INH, NULL),
    VMDB_ROW("hostif/device/accessType", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("hostif/device/accessType/wholeDisk", NODE, VMDB_INH, NULL),
    VMDB_ROW("hostif/device/accessType/partition", NODE, VMDB_INH, NULL),
    VMDB_ROW("hostif/device/accessType/partition/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("hostif/device/accessType/partition/#/accessible", BOOL, VMDB_INH, "0"),
    VMDB_ROW("hostif/device/accessType/partition/#/start", INT, VMDB_INH, "0"),
    VMDB_ROW("hostif/device/accessType/partition/#/size", INT, VMDB_INH, "0"),
    VMDB_ROW("hostif/device/accessType/partition/#/type", STR, VMDB_INH, NULL),
};
const VmdbSchemaTable vmdbSchemaDiskCreateArgsTable = VMDB_SCHEMA_TABLE(diskCreateArgsRows,
                                                                        VMDB_INH);

// The configuration value must be complete below "cfgVal" before anything
// refers to it; the host's VM creation never reads "user", "runAsUser" or
// "password", and peers may write the password but never read it back.
static const VmdbSchemaRow vmCreateArgsRows[] = {
    VMDB_ROW("file", STR, VMDB_INH, NULL),
    VMDB_ROW("createDir", BOOL, VMDB_INH, "0"),
    VMDB_ROW("access", NODE, VMDB_INH, NULL),
    VMDB_ROW("access/private", BOOL, VMDB_INH, "1"),
    VMDB_ROW("flags", INT, VMDB_INH, "0"),
    VMDB_ROW("user", STR, VMDB_INH, NULL),
    VMDB_ROW("runAsUser", STR, VMDB_INH, NULL),
    VMDB_ROW_SECRET("password", STR, VMDB_INH, NULL),
    VMDB_ROW("cfgVal", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("cfgVal/", VMDB_INH, &vmdbSchemaVMCfgTable),
    VMDB_ROW("disks", NODE, VMDB_INH, NULL),
    VMDB_ROW("disks/#", NODE, VMDB_INH, NULL),
    VMDB_ROW_INCLUDE("disks/#/", VMDB_INH, &vmdbSchemaDiskCreateArgsTable),
};
// "password" drops the read bit from the level's word and the "cfgVal" row puts it back, so the
// secret does not spill over onto the rows after it.
const VmdbSchemaTable vmdbSchemaVMCreateArgsTable = VMDB_SCHEMA_TABLE(vmCreateArgsRows, VMDB_INH);

static const VmdbSchemaRow cloneListRows[] = {
    VMDB_ROW("clones", NODE, VMDB_INH, NULL),
    VMDB_ROW("clones/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("clones/#/displayName", STR, VMDB_INH, NULL),
    VMDB_ROW("clones/#/cfgFile", STR, VMDB_INH, NULL),
    VMDB_ROW("disconnectRemovable", BOOL, VMDB_INH, "0"),
};
const VmdbSchemaTable vmdbSchemaCloneListTable = VMDB_SCHEMA_TABLE(cloneListRows, VMDB_INH);

// These functions give the tables the builder signature, for VmdbSchema_Run and
// VmdbDeclCtx_Include. They return nothing: a failure shows in the context's status.
void VmdbSchema_DeclDiskCreateArgs(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaDiskCreateArgsTable);
}

void VmdbSchema_DeclVMCreateArgs(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaVMCreateArgsTable);
}

void VmdbSchema_DeclCloneList(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaCloneListTable);
}

// Leaves the current level's flags at 1, not as the caller had them.
void VmdbSchema_DeclCmdStatus(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaCmdStatusTable);
}

// The caller must have declared "val" completely on the same level first, as the alias copies it.
// The level's flags are 7 afterwards.
void VmdbSchema_DeclReqQueue(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaReqQueueTable);
}

void VmdbSchema_DeclReqStatus(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaReqStatusTable);
}

void VmdbSchema_DeclMsg(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaMsgTable);
}

// Declares the fields of one event directly at the current path and leaves the level at 7, whereas
// VmdbSchema_DeclMsg adds the "event/#" list around them and keeps the caller's flags.
void VmdbSchema_DeclMsgEvent(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaMsgEventTable);
}

void VmdbSchema_DeclPerfStats(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaPerfStatsTable);
}

void VmdbSchema_DeclGuestStats(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaGuestStatsTable);
}

void VmdbSchema_DeclVMCfgAll(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmdbSchemaVMCfgAllTable);
}
