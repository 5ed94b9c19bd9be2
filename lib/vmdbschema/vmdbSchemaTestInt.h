// Helpers for the tests of schema declarations: a fresh database with a
// context, the check lines that declarations report, and the flags and
// presence of declared nodes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "lib/user/log.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbInt.h"
#include "lib/vmdbschema/schemaDump.h"
#include "lib/vmdbschema/vmdbSchema.h"

// Collects what Warning writes from construction until Take(): the check
// lines ("...: Schema declaration error: ...") among it.
class VmdbSchemaCheckLines {
 public:
  VmdbSchemaCheckLines() : logOnly_(Warning_IsLogOnly()) {
    Warning_SetLogOnly(FALSE);
    testing::internal::CaptureStderr();
  }
  ~VmdbSchemaCheckLines() {
    if (!taken_) {
      Take();
    }
  }

  std::vector<std::string> Take() {
    taken_ = true;
    std::string err = testing::internal::GetCapturedStderr();
    Warning_SetLogOnly(logOnly_);
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(": Schema declaration error: ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

 private:
  Bool logOnly_;
  bool taken_ = false;
};

// A fresh database and a context on it.
class VmdbSchemaDb {
 public:
  VmdbSchemaDb() {
    EXPECT_EQ(Vmdb_AllocDb(&db_), VMDB_S_OK);
    EXPECT_EQ(Vmdb_AllocCtx(db_, &ctx_), VMDB_S_OK);
  }
  ~VmdbSchemaDb() {
    Vmdb_FreeCtx(ctx_);
    Vmdb_FreeDb(db_);
  }
  VmdbSchemaDb(const VmdbSchemaDb &) = delete;
  VmdbSchemaDb &operator=(const VmdbSchemaDb &) = delete;

  VmdbDb *db() { return db_; }
  VmdbCtx *ctx() { return ctx_; }

  // The flags of a declared node, or -1 when it is not declared.
  int64 Flags(const std::string &path) {
    VmdbSchemaInfo info;
    if (Vmdb_GetSchema(db_, path.c_str(), &info) != VMDB_S_OK) {
      return -1;
    }
    int64 flags = info.flags;
    Vmdb_FreeSchemaInfo(db_, &info);
    return flags;
  }

  bool Has(const std::string &path) { return Vmdb_SchemaHasPath(db_, path.c_str()); }

  // Declares an interior node with the given flags (its parent must exist).
  void Node(const char *path, uint32 flags) {
    VmdbSchemaInfo info = {};
    info.flags = flags;
    info.type = VMDB_SCHEMA_NODE;
    ASSERT_EQ(Vmdb_DeclareSchema(db_, path, &info), VMDB_S_OK) << path;
  }

  std::string Get(const std::string &path) {
    char *v = nullptr;
    VmdbResult r = Vmdb_AllocGet(ctx_, nullptr, path.c_str(), &v);
    std::string out = r < 0 ? "(error " + std::to_string(r) + ")" : v == nullptr ? "(unset)" : v;
    free(v);
    return out;
  }

  VmdbResult Set(const std::string &path, const char *value) {
    return Vmdb_Set(ctx_, path.c_str(), value);
  }

  // Values present at and below path (removed ones keep a stored version).
  int32 Present(const std::string &path) {
    int32 count = 0;
    VmdbDb_ForEach(
        db_, path.c_str(), FALSE,
        [](void *data, const char *, const char *, const void *entry) {
          *(int32 *)data += ((const VmdbTuple *)entry)->present != 0;
          return 0;
        },
        &count);
    return count;
  }

 private:
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
};

// A context set up at root (declared as interior nodes with the word 1) and
// entered one level into "F" with the word F, as a caller includes a builder.
inline void VmdbSchemaTestEnter(VmdbDeclCtx *ctx, VmdbDb *db, const char *root, uint32 word) {
  VmdbDeclCtx_Init(ctx, db, root);
  VmdbDeclCtx_SetLevelFlags(ctx, word);
  VmdbDeclCtx_Node(ctx, __FILE__, __LINE__,
                   word == 1   ? "1"
                   : word == 7 ? "7"
                               : "0",
                   VMDB_SCHEMA_NODE, NULL);
  VMDB_DECL_ENTER(ctx);
}

// The dump lines of a database (schemaDump.h).
inline std::vector<std::string> DumpLines(VmdbDb *db) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&buf, &size);
  EXPECT_NE(mem, nullptr);
  EXPECT_GT(VmdbSchemaDump_Write(db, mem), 0);
  fclose(mem);
  std::vector<std::string> lines;
  std::istringstream in(std::string(buf, size));
  free(buf);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Every occurrence of from in s replaced by to.
inline std::string Replace(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A node below a builder's entry in the "--shared" set of the schema dump, and
// its flags where the builder ran with the entry words 1 and 7.
struct VmdbSchemaWords {
  const char *builder; // the name after "VmdbSchema_Decl"
  std::string rel;
  int64 at1, at7;
};

// The flags of each case in d (which holds the "--shared" set); then, for each
// of builders, the entry word on the probe declared after it: every builder
// leaves the word of its entry level as it found it.
inline void VmdbSchemaExpectWords(VmdbSchemaDb &d, const std::vector<VmdbSchemaWords> &cases,
                                  const std::vector<const char *> &builders) {
  auto flags = [&d](const char *builder, const char *word, const std::string &rel) {
    return d.Flags(std::string("/VmdbSchema_Decl") + builder + "/" + word + "/" + rel);
  };
  for (const VmdbSchemaWords &c : cases) {
    SCOPED_TRACE(std::string(c.builder) + " " + c.rel);
    EXPECT_EQ(flags(c.builder, "1", c.rel), c.at1);
    EXPECT_EQ(flags(c.builder, "7", c.rel), c.at7);
  }
  for (const char *builder : builders) {
    SCOPED_TRACE(builder);
    EXPECT_EQ(flags(builder, "1", "probe/"), 1);
    EXPECT_EQ(flags(builder, "7", "probe/"), 7);
  }
}

// Includes builder on a fresh context at root, which must be declared, and
// expects it to report nothing and to leave path, depth and the word 1 as it
// found them.
inline void VmdbSchemaExpectClean(VmdbDeclCtx *ctx, VmdbDb *db, const char *root,
                                  VmdbSchemaBuilder builder) {
  VmdbDeclCtx_Init(ctx, db, root);
  VmdbSchemaCheckLines check;
  VmdbDeclCtx_Include(ctx, builder);
  EXPECT_TRUE(check.Take().empty());
  EXPECT_GE(ctx->status, 0);
  EXPECT_STREQ(ctx->path, root);
  EXPECT_EQ(ctx->depth, 0);
  EXPECT_EQ(ctx->flags[0], 1u);
}

// The fixture of a suite whose tests share one database, declared once by
// Declare (which returns the run's status) without a check line. Its tests
// read it, or write elements of their own.
template <VmdbResult (*Declare)(VmdbDb *db)>
class VmdbSchemaSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new VmdbSchemaDb;
    VmdbSchemaCheckLines check;
    status_ = Declare(d_->db());
    checkLines_ = check.Take().size();
  }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(status_, VMDB_S_OK);
    ASSERT_EQ(checkLines_, 0u);
  }

  static inline VmdbSchemaDb *d_ = nullptr;
  static inline VmdbResult status_ = VMDB_E_FAIL;
  static inline size_t checkLines_ = 0;
};
