// Schema declaration: the context every schema builder takes, the declaration
// steps it carries out on it, the runner that sets a context up and checks its
// depth at the end, the table form of a builder, and the sub-schemas that
// every command table, request queue and message list shares.
//
// A builder declares relative to the context's current path and restores the
// path and depth it was entered with. Every node it declares gets the flag word
// of the current depth; entering a node copies that word one level down, so a
// subtree inherits the word of the level where it was declared. A builder may
// leave a changed word at its entry level: its table says which.
//
// The first step that fails puts its code in the context's status and reports
// "FILE:LINE: Schema declaration error: CODE, TEXT" through Warning, with the
// builder's source file and the step's line. From then on every declaration
// and path step does nothing, set-level-flags still acts, included builders
// are still called, and nothing already declared is undone.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

#define VMDB_DECL_MAX_DEPTH 256 // flag words per context: depths 0 to 255
#define VMDB_DECL_MAX_WORDS 255 // words of one ENUM
#define VMDB_DECL_PATH_SIZE 256
#define VMDB_DECL_MAX_ROOT 254 // characters of a root path

// The declaration context. It lives in the runner's storage for one run.
struct VmdbDeclCtx {
  // The node declared last, which the next enter step descends into; NULL
  // after a leave or a move step.
  const char *name;
  // The words of the next ENUM node, in order, then NULL. The database keeps
  // its own copy, so the array serves every ENUM in turn.
  const char *enumWords[VMDB_DECL_MAX_WORDS + 1];
  // flags[d]: the flag word every node declared at depth d gets.
  uint32 flags[VMDB_DECL_MAX_DEPTH];
  // The current declaration path: absolute, ending in "/", at most 254 characters.
  char path[VMDB_DECL_PATH_SIZE];
  VmdbDb *db;
  // 0 or more while every step succeeded; else the code of the first failure.
  int32 status;
  // Depth below the root path of the run; 0 at the root.
  int32 depth;
};

// A builder: takes the context, carries out its steps, returns nothing.
typedef void (*VmdbSchemaBuilder)(VmdbDeclCtx *ctx);

// ---- Declaration steps
//
// file and line name the step's position for the check line. The declaration
// and path steps do nothing at all while the status is negative.

// Declares name below the current path with flags[depth]. An ENUM takes the
// words already in enumWords (VmdbDeclCtx_Enum fills them). INT, BOOL and ENUM
// need a default: without one the step fails with -11.
void VmdbDeclCtx_Node(VmdbDeclCtx *ctx, const char *file, int line, const char *name,
                      VmdbSchemaType type, const char *defaultValue);
// Copies the NULL-terminated words into enumWords and declares an ENUM node;
// more than 255 words fail with -6 and nothing is declared.
void VmdbDeclCtx_Enum(VmdbDeclCtx *ctx, const char *file, int line, const char *name,
                      const char *const *words, const char *defaultValue);
// A cross-reference whose target pattern is absolute or relative to the node.
void VmdbDeclCtx_Xref(VmdbDeclCtx *ctx, const char *file, int line, const char *name,
                      const char *target);
// name becomes a copy of the declared subtree at target (relative to the new
// node), each copy reading through to its original while unset.
void VmdbDeclCtx_Alias(VmdbDeclCtx *ctx, const char *file, int line, const char *name,
                       const char *target);
// Gives the node named by name below the current path (the node just declared)
// and everything below it the flag word, except that an alias copy whose
// original peers may not read gets the word without the read bit: peers may
// then write it but never read it. Does nothing while the status is negative
// or after a leave or move step, when no node is named.
void VmdbDeclCtx_SetSubtreeFlags(VmdbDeclCtx *ctx, uint32 flags);
// Descends into name, or into the node declared last when name is NULL; the
// new level starts with the flag word of the level above. More than 255
// levels fail with -16.
void VmdbDeclCtx_Enter(VmdbDeclCtx *ctx, const char *file, int line, const char *name);
// Goes up one level. A leave below the run's root fails with -1.
void VmdbDeclCtx_Leave(VmdbDeclCtx *ctx, const char *file, int line);
// Moves the path by a relative text ("req/#", "../.."); depth and flags stay.
void VmdbDeclCtx_Move(VmdbDeclCtx *ctx, const char *file, int line, const char *relPath);
// flags[depth] = flags, whatever the status.
void VmdbDeclCtx_SetLevelFlags(VmdbDeclCtx *ctx, uint32 flags);
// Calls the builder with the same context, whatever the status.
void VmdbDeclCtx_Include(VmdbDeclCtx *ctx, VmdbSchemaBuilder builder);

#define VMDB_DECL_NODE(ctx, name, type, def)                                                       \
  VmdbDeclCtx_Node((ctx), __FILE__, __LINE__, (name), (type), (def))
#define VMDB_DECL_ENUM(ctx, name, words, def)                                                      \
  VmdbDeclCtx_Enum((ctx), __FILE__, __LINE__, (name), (words), (def))
#define VMDB_DECL_XREF(ctx, name, target)                                                          \
  VmdbDeclCtx_Xref((ctx), __FILE__, __LINE__, (name), (target))
#define VMDB_DECL_ALIAS(ctx, name, target)                                                         \
  VmdbDeclCtx_Alias((ctx), __FILE__, __LINE__, (name), (target))
#define VMDB_DECL_ENTER(ctx) VmdbDeclCtx_Enter((ctx), __FILE__, __LINE__, NULL)
#define VMDB_DECL_LEAVE(ctx) VmdbDeclCtx_Leave((ctx), __FILE__, __LINE__)
#define VMDB_DECL_MOVE(ctx, rel) VmdbDeclCtx_Move((ctx), __FILE__, __LINE__, (rel))

// ---- Running builders

// Sets a context up: no name, no enum words, flags[0] = 1, the root path
// copied, status 0, depth 0. A root of more than 254 characters is refused
// with -16 (and a NULL one with -6): the status then holds the code and every
// declaration is skipped.
void VmdbDeclCtx_Init(VmdbDeclCtx *ctx, VmdbDb *db, const char *root);
// Ends a run: a depth other than 0 sets the status to -1 (reported); returns
// the status.
VmdbResult VmdbDeclCtx_Finish(VmdbDeclCtx *ctx);
// Init, each builder in order, Finish.
VmdbResult VmdbSchema_Run(VmdbDb *db, const char *root, const VmdbSchemaBuilder *builders,
                          size_t count);

// ---- Builders written as tables
//
// A row names a node by its path relative to the builder's entry ("#" and "##"
// as declared, no ".."), in declaration order. One runner turns the rows into
// the steps above: leaves and enters to reach the row's parent, a
// set-level-flags step where the row's word differs from the one in force
// there, then the declaration. An alias row is followed by a set-subtree-flags
// step with its word; an include row names the place where the included table
// runs (its path, "" for the entry) and the word it runs with. A move row names
// a place, the word it sets there and a relative path of names ("req/#") that
// the path then moves by, depth and words staying: the rows after it name
// their nodes through it ("X/req/#/param"), and the first row outside it moves
// the path back in one step. The runner ends back at the entry and leaves there
// the word its table states. Every step of a row reports that row's line; the
// closing steps report the table's own.

#define VMDB_INH 0xFFFFFFFFu // flags: the word of the builder's entry level

enum {
  VMDB_ROW_ALIAS = 0x100, // a row kind beside the VmdbSchemaType numbers
  VMDB_ROW_INCLUDE = 0x101,
  VMDB_ROW_MOVE = 0x102,
};

struct VmdbSchemaTable;

struct VmdbSchemaRow {
  const char *path;
  int32 kind;   // VmdbSchemaType, VMDB_ROW_ALIAS or VMDB_ROW_INCLUDE
  uint32 flags; // VMDB_INH or a constant
  // The node takes its word without the read bit (1 gives 0, 7 gives 6):
  // peers may write it where the word lets them, never read it.
  Bool secret;
  const char *defaultValue;
  const char *const *words; // ENUM words, NULL-terminated
  const char *target;       // XREF target pattern, the alias target, or the move
  const VmdbSchemaTable *include;
  int line;
};

struct VmdbSchemaTable {
  const char *file;
  int line;
  uint32 leaves; // the word left at the entry level; VMDB_INH: unchanged
  const VmdbSchemaRow *rows;
  size_t count;
};

void VmdbSchema_RunTable(VmdbDeclCtx *ctx, const VmdbSchemaTable *table);

#define VMDB_ROW(path, TYPE, flags, def)                                                           \
  { (path), VMDB_SCHEMA_##TYPE, (flags), FALSE, (def), NULL, NULL, NULL, __LINE__ }
#define VMDB_ROW_SECRET(path, TYPE, flags, def)                                                    \
  { (path), VMDB_SCHEMA_##TYPE, (flags), TRUE, (def), NULL, NULL, NULL, __LINE__ }
#define VMDB_ROW_ENUM(path, flags, def, words)                                                     \
  { (path), VMDB_SCHEMA_ENUM, (flags), FALSE, (def), (words), NULL, NULL, __LINE__ }
#define VMDB_ROW_XREF(path, flags, target)                                                         \
  { (path), VMDB_SCHEMA_XREF, (flags), FALSE, NULL, NULL, (target), NULL, __LINE__ }
#define VMDB_ROW_ALIAS(path, flags, target)                                                        \
  { (path), VMDB_ROW_ALIAS, (flags), FALSE, NULL, NULL, (target), NULL, __LINE__ }
#define VMDB_ROW_INCLUDE(place, flags, table)                                                      \
  { (place), VMDB_ROW_INCLUDE, (flags), FALSE, NULL, NULL, NULL, (table), __LINE__ }
#define VMDB_ROW_MOVE(place, flags, rel)                                                           \
  { (place), VMDB_ROW_MOVE, (flags), FALSE, NULL, NULL, (rel), NULL, __LINE__ }
#define VMDB_SCHEMA_TABLE(rows, leaves)                                                            \
  { __FILE__, __LINE__, (leaves), (rows), sizeof(rows) / sizeof((rows)[0]) }

// The schema path that the alias copy at path (with its record) reads through
// to, into a 254-byte buffer; 1 and an empty buffer when the node is no copy.
VmdbResult VmdbSchema_AliasTarget(const char *path, const VmdbSchemaInfo *info, char *out);

// ---- Shared sub-schemas

// Command status fields, at a command slot ("cmd/##/") after its "op"
// subtree: "cancel" and "user" with the slot's word, then the word 1 for the
// level, "allowCancel" and the "status" ONEOF. Leaves 1 at its entry level.
void VmdbSchema_DeclCmdStatus(VmdbDeclCtx *ctx);
// Request queue of a state X, at X/ once X/val is complete: "req/#" whose
// "val" is an alias of X/val, the request entry fields, and "new" naming the
// request being served. Leaves 7 at its entry level.
void VmdbSchema_DeclReqQueue(VmdbDeclCtx *ctx);
// Request entry fields, at a request entry or a job array element.
void VmdbSchema_DeclReqStatus(VmdbDeclCtx *ctx);
// A message list at its root ("msg/"): "event/#" with a message event each.
void VmdbSchema_DeclMsg(VmdbDeclCtx *ctx);
// One message event; only "input" and below get 7. Leaves 7 at its entry level.
void VmdbSchema_DeclMsgEvent(VmdbDeclCtx *ctx);
// Performance counters and guest statistics: INT counters, -1 when unreported.
void VmdbSchema_DeclPerfStats(VmdbDeclCtx *ctx);
void VmdbSchema_DeclGuestStats(VmdbDeclCtx *ctx);
// A configuration file as plain key and value texts: "all/#/key", "all/#/value".
void VmdbSchema_DeclVMCfgAll(VmdbDeclCtx *ctx);
// Command inputs declared once for several commands, at the "in" node (or an
// element of a list): the arguments of a new disk, of a new VM (with a whole
// configuration value below "cfgVal" and a disk list), and the clones to make
// of a VM. None sets a word of its own; the VM's "password" is a secret row.
void VmdbSchema_DeclDiskCreateArgs(VmdbDeclCtx *ctx);
void VmdbSchema_DeclVMCreateArgs(VmdbDeclCtx *ctx);
void VmdbSchema_DeclCloneList(VmdbDeclCtx *ctx);

// The tables of the builders above, for include rows of other tables.
extern const VmdbSchemaTable vmdbSchemaCmdStatusTable;
extern const VmdbSchemaTable vmdbSchemaReqQueueTable;
extern const VmdbSchemaTable vmdbSchemaReqStatusTable;
extern const VmdbSchemaTable vmdbSchemaMsgTable;
extern const VmdbSchemaTable vmdbSchemaMsgEventTable;
extern const VmdbSchemaTable vmdbSchemaPerfStatsTable;
extern const VmdbSchemaTable vmdbSchemaGuestStatsTable;
extern const VmdbSchemaTable vmdbSchemaVMCfgAllTable;
extern const VmdbSchemaTable vmdbSchemaDiskCreateArgsTable;
extern const VmdbSchemaTable vmdbSchemaVMCreateArgsTable;
extern const VmdbSchemaTable vmdbSchemaCloneListTable;
