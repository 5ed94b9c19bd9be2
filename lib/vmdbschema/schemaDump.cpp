// The sets of builders the schema dump declares, and the dump's lines.
#include "lib/vmdbschema/schemaDump.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/vmdbschema/brixstateSchema.h"
#include "lib/vmdbschema/projSchema.h"
#include "lib/vmdbschema/vmSchema.h"
#include "lib/vmdbschema/vmdbSchema.h"
#include "lib/vmdbschema/vmhsSchema.h"

namespace {

// Turns an option into a run of schema builders against a database, and writes the nodes of a
// database as sorted text. VmdbSchemaDump_Declare takes one of three ways: the top-level run, a
// root set through VmdbSchemaDumpAtRoot, or the shared table, where VmdbSchemaDumpRun runs each
// builder twice. One context passes through all builders of a root or shared run, so each has to
// leave it where it found it. VmdbSchemaDump_Write knows nothing of the option and prints what the
// database holds, apart from the skipped paths.
struct VmdbSchemaDumpBuilder {
  const char *name;
  VmdbSchemaBuilder builder;
  Bool needsStateValue; // runs at a state X/ whose X/val is declared
};

// Each name becomes the first path component of that builder's nodes, so it has to be unique, and
// tests look lines up by it. The order here does not show in the dump, which sorts its lines.
const VmdbSchemaDumpBuilder kShared[] = {
    {"VmdbSchema_DeclCmdStatus", VmdbSchema_DeclCmdStatus, FALSE},
    {"VmdbSchema_DeclReqQueue", VmdbSchema_DeclReqQueue, TRUE},
    {"VmdbSchema_DeclReqStatus", VmdbSchema_DeclReqStatus, FALSE},
    {"VmdbSchema_DeclMsg", VmdbSchema_DeclMsg, FALSE},
    {"VmdbSchema_DeclMsgEvent", VmdbSchema_DeclMsgEvent, FALSE},
    {"VmdbSchema_DeclPerfStats", VmdbSchema_DeclPerfStats, FALSE},
    {"VmdbSchema_DeclGuestStats", VmdbSchema_DeclGuestStats, FALSE},
    {"VmdbSchema_DeclVMCfgAll", VmdbSchema_DeclVMCfgAll, FALSE},
    {"VmdbSchema_DeclDiskCreateArgs", VmdbSchema_DeclDiskCreateArgs, FALSE},
    {"VmdbSchema_DeclVMCreateArgs", VmdbSchema_DeclVMCreateArgs, FALSE},
    {"VmdbSchema_DeclCloneList", VmdbSchema_DeclCloneList, FALSE},
    {"VmdbSchema_DeclVM", VmdbSchema_DeclVM, FALSE},
    {"VmdbSchema_DeclRux", VmdbSchema_DeclRux, FALSE},
    {"VmdbSchema_DeclRuxCmds", VmdbSchema_DeclRuxCmds, FALSE},
    {"VmdbSchema_DeclMKS", VmdbSchema_DeclMKS, FALSE},
    {"VmdbSchema_DeclLed", VmdbSchema_DeclLed, FALSE},
    {"VmdbSchema_DeclGuest", VmdbSchema_DeclGuest, FALSE},
    {"VmdbSchema_DeclVMCfg", VmdbSchema_DeclVMCfg, FALSE},
    {"VmdbSchema_DeclSnapshotCmds", VmdbSchema_DeclSnapshotCmds, FALSE},
    {"VmdbSchema_DeclVMUserCmds", VmdbSchema_DeclVMUserCmds, FALSE},
    {"VmdbSchema_DeclHostInfo", VmdbSchema_DeclHostInfo, FALSE},
    {"VmdbSchema_DeclCfgLimits", VmdbSchema_DeclCfgLimits, FALSE},
    {"VmdbSchema_DeclHostDev", VmdbSchema_DeclHostDev, FALSE},
    {"VmdbSchema_DeclHostConfig", VmdbSchema_DeclHostConfig, FALSE},
    {"VmdbSchema_DeclVMList", VmdbSchema_DeclVMList, FALSE},
    {"VmdbSchema_DeclRemoteCaps", VmdbSchema_DeclRemoteCaps, FALSE},
    {"VmdbSchema_DeclFileUtil", VmdbSchema_DeclFileUtil, FALSE},
    {"VmdbSchema_DeclDiskUtil", VmdbSchema_DeclDiskUtil, FALSE},
    {"VmdbSchema_DeclFloppyUtil", VmdbSchema_DeclFloppyUtil, FALSE},
    {"VmdbSchema_DeclCdromUtil", VmdbSchema_DeclCdromUtil, FALSE},
    {"VmdbSchema_DeclVMUtil", VmdbSchema_DeclVMUtil, FALSE},
    {"VmdbSchema_DeclTipUtil", VmdbSchema_DeclTipUtil, FALSE},
    {"VmdbSchema_DeclAccessUtil", VmdbSchema_DeclAccessUtil, FALSE},
    {"VmdbSchema_DeclMemoryUtil", VmdbSchema_DeclMemoryUtil, FALSE},
    {"VmdbSchema_DeclPrinterUtil", VmdbSchema_DeclPrinterUtil, FALSE},
    {"VmdbSchema_DeclPackageUtil", VmdbSchema_DeclPackageUtil, FALSE},
    {"VmdbSchema_DeclHostSetup", VmdbSchema_DeclHostSetup, FALSE},
    {"VmdbSchema_DeclSslSettings", VmdbSchema_DeclSslSettings, FALSE},
    {"VmdbSchema_DeclNetState", VmdbSchema_DeclNetState, FALSE},
    {"VmdbSchema_DeclBrixNets", VmdbSchema_DeclBrixNets, FALSE},
    {"VmdbSchema_DeclBrixNics", VmdbSchema_DeclBrixNics, FALSE},
    {"VmdbSchema_DeclHostSettings", VmdbSchema_DeclHostSettings, FALSE},
    {"VmdbSchema_DeclProjUtil", VmdbSchema_DeclProjUtil, FALSE},
    {"VmdbSchema_DeclPrefs", VmdbSchema_DeclPrefs, FALSE},
    {"VmdbSchema_DeclOpenedObjs", VmdbSchema_DeclOpenedObjs, FALSE},
    {"VmdbSchema_DeclToolbarPosition", VmdbSchema_DeclToolbarPosition, FALSE},
    {"VmdbSchema_DeclToolbarItems", VmdbSchema_DeclToolbarItems, FALSE},
    {"VmdbSchema_DeclHints", VmdbSchema_DeclHints, FALSE},
    {"VmdbSchema_DeclProjVal", VmdbSchema_DeclProjVal, FALSE},
    {"VmdbSchema_DeclProjMVM", VmdbSchema_DeclProjMVM, FALSE},
    {"VmdbSchema_DeclAppPolicy", VmdbSchema_DeclAppPolicy, FALSE},
    {"VmdbSchema_DeclZoneDescription", VmdbSchema_DeclZoneDescription, FALSE},
    {"VmdbSchema_DeclZoneNetRules", VmdbSchema_DeclZoneNetRules, FALSE},
    {"VmdbSchema_DeclGuestZone", VmdbSchema_DeclGuestZone, FALSE},
    {"VmdbSchema_DeclQuarantine", VmdbSchema_DeclQuarantine, FALSE},
    {"VmdbSchema_DeclVMPolicy", VmdbSchema_DeclVMPolicy, FALSE},
    {"VmdbSchema_DeclIntSource", VmdbSchema_DeclIntSource, FALSE},
    {"VmdbSchema_DeclBoolSource", VmdbSchema_DeclBoolSource, FALSE},
    {"VmdbSchema_DeclStrSource", VmdbSchema_DeclStrSource, FALSE},
    {"VmdbSchema_DeclProjPkg", VmdbSchema_DeclProjPkg, FALSE},
    {"VmdbSchema_DeclHotfixVal", VmdbSchema_DeclHotfixVal, FALSE},
    {"VmdbSchema_DeclHotfixMetaData", VmdbSchema_DeclHotfixMetaData, FALSE},
};

// A state value for the request queue to copy: one readable value and one that
// peers may not see.
const VmdbSchemaRow kStateValueRows[] = {
    VMDB_ROW("val", NODE, VMDB_INH, NULL),
    VMDB_ROW("val/n", INT, VMDB_INH, "0"),
    VMDB_ROW("val/key", STR, 0, NULL),
};
const VmdbSchemaTable kStateValue = VMDB_SCHEMA_TABLE(kStateValueRows, VMDB_INH);

// "/B/F/" for both words, the builder at it, then the probe of its word.
void VmdbSchemaDumpRun(VmdbDeclCtx *ctx, const VmdbSchemaDumpBuilder &b) {
  static const char *const kWords[] = {"1", "7"};
  for (const char *word : kWords) {
    // On the second pass this node exists already and keeps the word 1 it got at "/"; the two
    // passes differ below it.
    VMDB_DECL_NODE(ctx, b.name, VMDB_SCHEMA_NODE, NULL);
    VMDB_DECL_ENTER(ctx);
    // Set before the next node is declared, so that the node "/B/7/" carries 7 itself and the
    // builder enters with 7 as its level's word.
    VmdbDeclCtx_SetLevelFlags(ctx, (uint32)(word[0] - '0'));
    VMDB_DECL_NODE(ctx, word, VMDB_SCHEMA_NODE, NULL);
    VMDB_DECL_ENTER(ctx);
    if (b.needsStateValue) {
      // Has to come before the builder, because the queue's "req/#/val" is an alias of this "val".
      // In the copy "val/n" shows 7 and "val/key" 6, while the source has the entry word and 0.
      VmdbSchema_RunTable(ctx, &kStateValue);
    }
    VmdbDeclCtx_Include(ctx, b.builder);
    // Declared without a word of its own, the probe takes whatever the level holds after the
    // builder, for example 1 after VmdbSchema_DeclCmdStatus was entered with 7.
    VMDB_DECL_NODE(ctx, "probe", VMDB_SCHEMA_NODE, NULL);
    // Two leaves match the two enters and bring the context back to "/" for the next word or
    // builder.
    VMDB_DECL_LEAVE(ctx);
    VMDB_DECL_LEAVE(ctx);
  }
}

// Uses the type as an index, so the names must stay in the order of the schema type values; a
// value outside the array gives "?" instead of a read beyond it.
const char *VmdbSchemaDumpTypeName(int32 type) {
  static const char *const kNames[] = {"NODE", "STR",  "INT",   "BOOL",
                                       "ENUM", "XREF", "ONEOF", "BIN"};
  return type >= 0 && type < (int32)(sizeof kNames / sizeof kNames[0]) ? kNames[type] : "?";
}

// The trailing slash in both prefixes spares a name that merely begins alike: "/dbx/" is written,
// "/db/" and all below it are not.
Bool VmdbSchemaDumpSkipped(const char *path) {
  return strcmp(path, "/") == 0 || strncmp(path, "/db/", 4) == 0 ||
         strncmp(path, "/rmtDb/", 7) == 0;
}

int VmdbSchemaDumpCollect(void *data, const char *, const char *key, const void *) {
  if (!VmdbSchemaDumpSkipped(key)) {
    ((std::vector<std::string> *)data)->push_back(key);
  }
  return 0;
}

std::string VmdbSchemaDumpLine(VmdbDb *db, const std::string &path) {
  VmdbSchemaInfo info;
  if (Vmdb_GetSchema(db, path.c_str(), &info) != VMDB_S_OK) {
    // Six tabs keep the count of seven fields even for a node whose schema cannot be read.
    return path + "\t?\t\t\t\t\t";
  }
  char link[VMDB_MAX_PATH];
  char base[VMDB_MAX_PATH];
  Bool copy = VmdbSchema_AliasTarget(path.c_str(), &info, link) == VMDB_S_OK;
  // For the node declared as the alias, joining the base to its path gives the path back; nodes
  // deeper in the copy resolve to another path and keep their own type. Hence "req/#/val/" prints
  // ALIAS and "req/#/val/n/" prints INT.
  Bool aliasRoot = copy &&
                   VmdbPath_Join(path.c_str(), info.aliasBase != NULL ? info.aliasBase : "",
                                 base) == VMDB_S_OK &&
                   path == base;
  std::string words;
  for (int32 i = 0; i < info.enumCount; i++) {
    words += (i > 0 ? "," : "") + std::string(info.enumWords[i]);
  }
  char target[VMDB_MAX_PATH] = "";
  if (info.type == VMDB_SCHEMA_XREF && info.xrefTarget != NULL &&
      VmdbPath_Join(path.c_str(), info.xrefTarget, target) < 0) {
    target[0] = '\0';
  }
  std::string line = path + "\t" + (aliasRoot ? "ALIAS" : VmdbSchemaDumpTypeName(info.type)) +
                     "\t" + std::to_string(info.flags) + "\t" +
                     (info.defaultValue != NULL ? info.defaultValue : "") + "\t" + words + "\t" +
                     target + "\t" + (copy ? link : "");
  // Freed last, because the line takes the default and the enum words out of info; by now it holds
  // its own copies.
  Vmdb_FreeSchemaInfo(db, &info);
  return line;
}

// Builders run at "/" with the word 1, as host services run them. The run
// fails when a builder did not leave path, depth and entry word as it found
// them.
VmdbResult VmdbSchemaDumpAtRoot(VmdbDeclCtx *ctx, const VmdbSchemaBuilder *builders, size_t count) {
  for (size_t i = 0; i < count; i++) {
    VmdbDeclCtx_Include(ctx, builders[i]);
    // Checked only while the status is no error, so an earlier failure keeps its own code rather
    // than becoming VMDB_E_FAIL.
    if (ctx->status >= 0 && (strcmp(ctx->path, "/") != 0 || ctx->depth != 0 ||
                             ctx->flags[0] != VMDB_SCHEMA_FLAG_READ)) {
      ctx->status = VmdbDecl_Check(__FILE__, __LINE__, VMDB_E_FAIL);
    }
  }
  return VmdbDeclCtx_Finish(ctx);
}

// The sets of builders at "/", by option.
struct VmdbSchemaDumpRootSet {
  const char *option;
  VmdbSchemaBuilder builders[2];
  // The number of slots in use; the NULL beside a single builder is never reached.
  size_t count;
};

const VmdbSchemaDumpRootSet kRootSets[] = {
    {"--vm", {VmdbSchema_DeclVM, NULL}, 1},
    {"--user", {VmdbSchema_DeclUser, NULL}, 1},
    {"--host", {VmdbSchema_DeclHost, NULL}, 1},
    {"--proj", {VmdbSchema_DeclProj, VmdbSchema_DeclHotfix}, 2},
};

// Serves recognition only. An option added here also needs its branch in VmdbSchemaDump_Declare,
// or it would pass the check there and run the shared set.
const char *const kTopLevelOptions[] = {"--full", "--reduced"};

} // namespace

Bool VmdbSchemaDump_IsOption(const char *option) {
  if (option == NULL) {
    return FALSE;
  }
  if (strcmp(option, "--shared") == 0) {
    return TRUE;
  }
  for (const VmdbSchemaDumpRootSet &set : kRootSets) {
    if (strcmp(option, set.option) == 0) {
      return TRUE;
    }
  }
  for (const char *top : kTopLevelOptions) {
    if (strcmp(option, top) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

VmdbResult VmdbSchemaDump_Declare(VmdbDb *db, const char *option) {
  // Also rejects NULL, which the strcmp calls below could not take.
  if (!VmdbSchemaDump_IsOption(option)) {
    return VMDB_E_INVALID_ARG;
  }
  if (strcmp(option, "--full") == 0) {
    return VmdbSchema_RunTopLevel(db, 0);
  }
  if (strcmp(option, "--reduced") == 0) {
    return VmdbSchema_RunTopLevel(db, VMDB_SCHEMA_START_REDUCED);
  }
  VmdbDeclCtx ctx;
  VmdbDeclCtx_Init(&ctx, db, "/");
  for (const VmdbSchemaDumpRootSet &set : kRootSets) {
    if (strcmp(option, set.option) == 0) {
      return VmdbSchemaDumpAtRoot(&ctx, set.builders, set.count);
    }
  }
  // "--shared" is the one option left here, since the others have returned above.
  for (const VmdbSchemaDumpBuilder &b : kShared) {
    VmdbSchemaDumpRun(&ctx, b);
  }
  return VmdbDeclCtx_Finish(&ctx);
}

int32 VmdbSchemaDump_Write(VmdbDb *db, FILE *out) {
  std::vector<std::string> paths;
  VmdbDb_ForEach(db, "/", TRUE, VmdbSchemaDumpCollect, &paths);
  std::vector<std::string> lines;
  for (const std::string &p : paths) {
    lines.push_back(VmdbSchemaDumpLine(db, p));
  }
  // Sorting whole lines gives path order, because the tab after a path sorts below printable
  // characters: "/a/" and its tab come before "/a/b/".
  std::sort(lines.begin(), lines.end());
  for (const std::string &l : lines) {
    if (fprintf(out, "%s\n", l.c_str()) < 0) {
      return -1;
    }
  }
  // Output is buffered, so a write error may first appear at the flush. A database with nothing to
  // print gives 0, not an error.
  return fflush(out) == 0 ? (int32)lines.size() : -1;
}
