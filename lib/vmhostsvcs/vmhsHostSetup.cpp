// Host setup: the host id and node of this host, where the per-VM executable,
// the library directory and the security policy file lie, the product's
// identity and help links, the disk library's tunables and the tips
// catalogue, all from the layered host configuration. Runs once at every start
// of host services.
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/msgCatalog/msgCatalog.h"
#include "lib/user/infoLink.h"
#include "lib/user/log.h"
#include "lib/user/preference.h"
#include "lib/uuid/uuid.h"
#include "lib/vmhostsvcs/vmhsInt.h"

// When set, this variable decides the release path of the per-VM executable, ahead of the
// configuration key "rux.fullpath" and the library directory.
static const char kRuxEnv[] = "QORVEX_RUX_FULLPATH";

// The texts the disk library's string tunables point at.
static std::string vmhsSimpleAioMgr = "Simple";
static std::string vmhsUnbufAioMgr = "Unbuf";
static std::string vmhsShrinkExtension = ".dfgshkgrw-tmp";

// The dictionary call takes a printf format, so the key is passed through "%s" and not used as the
// format itself. The caller frees the result, and must expect NULL when the default is NULL.
static char *VmhsHostSetupString(Dictionary *dict, const char *key, const char *def) {
  return Dictionary_GetStringFmt(dict, def, "%s", key);
}

// A NULL value counts as success and leaves the node as it is, so an optional setting that is not
// configured does not end the setup.
static VmdbResult VmhsHostSetupSetString(VmdbCtx *ctx, const char *path, const char *value) {
  return value != nullptr ? Vmdb_Set(ctx, path, value) : VMDB_S_OK;
}

// The release path comes from the environment, else from "rux.fullpath", else from the library
// directory; the debug path has no environment override. With a libdir of "/usr/lib/qorvex" and
// nothing else set, the two are "/usr/lib/qorvex/bin/qorvex-rux" and
// "/usr/lib/qorvex/bin-debug/qorvex-rux".
static VmdbResult VmhsHostSetupPopulateRuxFilePath(VmdbCtx *ctx, Dictionary *dict) {
  char *libdir = VmhsHostSetupString(dict, "libdir", VMHSDefaultLibdir());
  // Without a library directory neither path is published, even if the environment names one, yet
  // the setup goes on.
  if (libdir == nullptr) {
    Warning("VmhsHostSetupPopulateRuxFilePath: NULL libdir\n");
    return VMDB_S_OK;
  }
  std::string release;
  // Not taken from the environment of a set-user-id start: it names what we run.
  const char *env = secure_getenv(kRuxEnv);
  char *fromDict = VmhsHostSetupString(dict, "rux.fullpath", nullptr);
  if (env != nullptr) {
    // The override is logged, so that a log shows why a different executable is being run.
    Warning("Using %s=%s\n", kRuxEnv, env);
    release = env;
  } else if (fromDict != nullptr) {
    release = fromDict;
  } else {
    release = std::string(libdir) + "/bin/qorvex-rux";
  }
  // The chosen path has been copied into a string of its own, so the dictionary's text can go
  // whichever branch was taken.
  free(fromDict);
  char *debugDict = VmhsHostSetupString(dict, "rux.debug.fullpath", nullptr);
  std::string debug = debugDict != nullptr ? debugDict
                                           : std::string(libdir) + "/bin-debug/qorvex-rux";
  free(debugDict);
  free(libdir);
  VmdbResult ret = Vmdb_Set(ctx, "setup/ruxFilePath/release/", release.c_str());
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "setup/ruxFilePath/debug/", debug.c_str());
  }
  return ret;
}

// Each value is written only if the one before it went in, and the first error is returned, which
// makes the caller drop its transaction. The version text repeats the dotted version and the build
// number, so all of these have to be changed together.
static VmdbResult VmhsHostSetupPopulateProduct(VmdbCtx *ctx) {
  VmdbResult ret = Vmdb_Set(ctx, "setup/product/type/", "tarnwell");
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "setup/product/name/", "Qorvex Tarnwell");
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "setup/product/versionString/", "5.5.5 build-56455");
  }
  if (ret >= 0) {
    ret = Vmdb_Set(ctx, "setup/product/versionDotted/", "5.5.5");
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, "setup/product/buildNum/", 56455);
  }
  if (ret >= 0) {
    ret = Vmdb_SetInt(ctx, "setup/product/uiVersion/", 5);
  }
  return ret;
}

// One element of "setup/help/url/#" per row of the information-link table, in
// the table's order; the first failure ends the walk. The elements of an
// earlier start on the same database go first, so that each link is there once.
static VmdbResult VmhsHostSetupPopulateHelpUrls(VmdbCtx *ctx) {
  int id = 0;
  const char *name = nullptr;
  VmdbResult ret = Vmdb_Unset(ctx, "setup/help/url/");
  // The result is tested before the table is asked for a row, so if the old elements could not be
  // removed, no new ones are added next to them. Otherwise the walk ends at the first index for
  // which the table has no row.
  for (int i = 0; ret >= 0 && InfoLink_GetTopic(i, &id, &name); i++) {
    char elem[VMDB_MAX_PATH];
    ret = Vmdb_NewArrayIndex(ctx, "setup/help/url/#", elem);
    if (ret < 0) {
      break;
    }
    std::string at(elem);
    ret = Vmdb_Set(ctx, (at + "name/").c_str(), name);
    if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (at + "id/").c_str(), id);
    }
    if (ret >= 0) {
      // The address is a new string that has to be freed here. A NULL is reported as lack of
      // memory, which ends the loop through its condition.
      char *address = InfoLink_GetUrl(id, FALSE);
      ret = address != nullptr ? Vmdb_Set(ctx, (at + "address/").c_str(), address)
                               : VMDB_E_NO_MEMORY;
      free(address);
    }
  }
  return ret;
}

// Nothing is returned, so missing or bad tips cannot stop host services from starting. When
// neither lookup gives a path, nothing is loaded.
void VMHSLoadTips(const char *locale) {
  char *path = Preference_GetPathName(nullptr, "tips.fileName");
  if (path == nullptr) {
    path = Msg_GetMessageFilePath(locale, "tip_list", "vmsg");
  }
  if (path != nullptr) {
    // The catalogue reports its own failure.
    Msg_LoadMessageFile(locale, path);
    free(path);
  }
}

// Words are compared without case, and two spellings share policy 2. "PERIODIC" gives 4; an
// unknown word is logged under the given name and gives 0, the same as "noDelay".
void VmhsHostSetupParseWritePolicy(int *policy, const char *word, const char *name) {
  static const struct {
    const char *word;
    int policy;
  } kWords[] = {
      {"noDelay", 0},   {"delayToFlush", 1},    {"delayToGTChange", 2},
      {"delayToGT", 2}, {"delayToNChanges", 3}, {"periodic", 4},
  };
  if (word == nullptr) {
    return;
  }
  for (const auto &w : kWords) {
    if (strcasecmp(word, w.word) == 0) {
      *policy = w.policy;
      return;
    }
  }
  Log("RUX Config: %s metadata write policy '%s' unknown, assume 'noDelay'\n", name, word);
  *policy = 0;
}

// The field's present value goes in as the starting point, so a key that is not configured leaves
// the policy as the disk library has it. The local int is needed because the parser writes through
// an int pointer and the field is unsigned.
static void VmhsHostSetupPolicy(Dictionary *dict, const char *key, const char *name,
                                uint32 *field) {
  char *word = VmhsHostSetupString(dict, key, nullptr);
  int policy = (int)*field;
  VmhsHostSetupParseWritePolicy(&policy, word, name);
  *field = (uint32)policy;
  free(word);
}

// The settings keep a bare pointer, so the text must live in a string that outlasts the call; the
// callers pass the file's static ones. The pointer is taken after the assignment, because
// assigning can move the string's buffer. When the key is missing, the text already in the store
// serves as the default.
static void VmhsHostSetupText(Dictionary *dict, const char *key, std::string *store,
                              const char **field) {
  char *text = VmhsHostSetupString(dict, key, store->c_str());
  if (text != nullptr) {
    *store = text;
    free(text);
  }
  *field = store->c_str();
}

static void VmhsHostSetupLoadDiskLibConfig(Dictionary *dict) {
  // The library's settings are written in place, one field after the other, and nothing here can
  // undo them.
  DiskLibSettings *s = DiskLib_GetSettings();
  // The value is read as a signed number and widened with its sign, so a configured -1 becomes the
  // largest uint64, not 4294967295. No range is checked here.
  auto i64 = [dict](const char *key, uint64 *field, int32 def) {
    *field = (uint64)(int64)Dictionary_GetIntFmt(dict, def, "%s", key);
  };
  auto i32 = [dict](const char *key, uint32 *field, int32 def) {
    *field = (uint32)Dictionary_GetIntFmt(dict, def, "%s", key);
  };
  auto b = [dict](const char *key, Bool *field, Bool def) {
    *field = Dictionary_GetBoolFmt(dict, def, "%s", key);
  };
  i64("diskLib.flatAllocWriteSize", &s->flatAllocWriteSize, 128);
  i64("diskLib.createSpaceSafetyMargin", &s->createSpaceSafetyMargin, 8192);
  i64("diskLib.defaultEmbeddedDescSize", &s->defaultEmbeddedDescSize, 20);
  i64("diskLib.twoGBSparseExtentSize", &s->twoGBSparseExtentSize, 4192256);
  i64("diskLib.twoGBFlatExtentSize", &s->twoGBFlatExtentSize, 4193792);
  i32("diskLib.defaultGTEsPerGT", &s->defaultGTEsPerGT, 512);
  i32("diskLib.gtCacheMode", &s->gtCacheMode, 0);
  i32("diskLib.gtCacheSize", &s->gtCacheSize, 0);
  // The policies name no default of their own, unlike the numbers around them; without a key the
  // value already in the settings stays.
  VmhsHostSetupPolicy(dict, "disklib.sparse.gtWritePolicy", "GT", &s->gtWritePolicy);
  VmhsHostSetupPolicy(dict, "disklib.sparse.rgtWritePolicy", "RGT", &s->rgtWritePolicy);
  i32("disklib.sparse.maxChangesBeforeFlush", &s->maxChangesBeforeFlush, 5);
  VmhsHostSetupPolicy(dict, "disklib.sparse.bigJobGTWritePolicy", "bigJobGT",
                      &s->bigJobGTWritePolicy);
  VmhsHostSetupPolicy(dict, "disklib.sparse.bigJobRGTWritePolicy", "bigJobRGT",
                      &s->bigJobRGTWritePolicy);
  i32("disklib.sparse.bigJobMaxChangesBeforeFlush", &s->bigJobMaxChangesBeforeFlush, 1000);
  i32("disklib.sparse.bigJobMaxDirtyGTEs", &s->bigJobMaxDirtyGTEs, 1000);
  VmhsHostSetupText(dict, "diskLib.tmpShrinkDefragExtension", &vmhsShrinkExtension,
                    &s->tmpShrinkDefragExtension);
  b("disk.locking", &s->locking, TRUE);
  b("diskLib.redundantGrainMetadata", &s->redundantGrainMetadata, TRUE);
  i32("diskLib.maxUnsyncedWrites", &s->maxUnsyncedWrites, 64);
  b("diskLib.disableSparseChecker", &s->disableSparseChecker, FALSE);
  b("diskLib.ignorePermissions", &s->ignorePermissions, FALSE);
  i32("diskLib.traceLevel", &s->traceLevel, 0);
  i32("diskLib.dataCachePageSize", &s->dataCachePageSize, 8);
  i32("diskLib.dataCacheMinReadAheadSize", &s->dataCacheMinReadAheadSize, 0);
  i32("diskLib.dataCacheMaxReadAheadSize", &s->dataCacheMaxReadAheadSize, 512);
  i32("diskLib.dataCacheMaxSeqRA", &s->dataCacheMaxSeqRA, 0);
  i32("diskLib.dataCacheMaxRABusyCnt", &s->dataCacheMaxRABusyCnt, 4);
  i32("diskLib.dataCacheSeqThreshold", &s->dataCacheSeqThreshold, 8);
  i32("diskLib.dataCacheUseExtraRA", &s->dataCacheUseExtraRA, 1);
  i64("diskLib.dataCacheMaxSize", &s->dataCacheMaxSize, 2048);
  i32("diskLib.dataCacheUpdateFrequency", &s->dataCacheUpdateFrequency, 10000);
  i32("diskLib.bufferedMigrate", &s->bufferedMigrate, 1);
  s->grainCoalescing = Dictionary_GetBoolFmt(dict, TRUE, "diskLib.grainCoalescing");
  i32("diskLib.maxNumGrainsCoalesced", &s->maxNumGrainsCoalesced, 10);
  i32("diskLib.sparseRFPWriteSizeThreshold", &s->sparseRFPWriteSizeThreshold, 32);
  i32("diskLib.sparseSplitStress", &s->sparseSplitStress, 0);
  s->legacyCheckerTolerateHoles = Dictionary_GetBoolFmt(dict, TRUE,
                                                        "diskLib.legacyCheckerTolerateHoles");
  i32("diskLib.redoGrainSize", &s->redoGrainSize, 128);
  s->sparseOpenForceCheck = Dictionary_GetBoolFmt(dict, FALSE, "diskLib.sparseOpenForceCheck");
  VmhsHostSetupText(dict, "diskLib.vmhsDefaultSimpleAioMgr", &vmhsSimpleAioMgr,
                    &s->defaultSimpleAioMgr);
  VmhsHostSetupText(dict, "diskLib.vmhsDefaultUnbufAioMgr", &vmhsUnbufAioMgr,
                    &s->defaultUnbufAioMgr);
}

// Works in three stages: get the configuration, publish the host node in one transaction, then
// load the disk library settings and tips. A reduced instance goes through the same stages without
// the configuration files, the product identity and the help links.
VmdbResult VmhsHostSetup_Populate(VMHSState *vmhs) {
  bool reduced = (vmhs->flags & VMHS_FLAG_REDUCED) != 0;
  Dictionary *dict = nullptr;
  VmdbResult ret = VMDB_S_OK;
  if (!reduced) {
    char *errText = nullptr;
    ret = VMHSCfg()->getDictionary(vmhs->keyLoc, &dict, &errText);
    // The text is looked at before the result and independently of it, so a message that comes
    // with a success is kept as the last error too. It goes through "%s" because it may itself
    // contain percent signs.
    if (errText != nullptr) {
      VMHSSetLastError(vmhs, "%s", errText);
      free(errText);
    }
    if (ret < 0) {
      return ret;
    }
  } else {
    // An empty dictionary lets the rest run unchanged: each lookup finds no key and falls back to
    // its default.
    dict = Dictionary_Create();
    if (dict == nullptr) {
      return VMDB_E_NO_MEMORY;
    }
  }
  VmdbCtx *ctx = nullptr;
  // The current path is changed below. Working on a clone keeps the instance's own context where
  // it is.
  ret = Vmdb_CloneCtx(vmhs->ctx, 0, &ctx);
  if (ret >= 0) {
    char *host = UUID_GetHostUUID();
    // A configured "hostId" wins over the UUID of the machine. With neither, the id is the empty
    // text.
    char *id = VmhsHostSetupString(dict, "hostId", host != nullptr ? host : "");
    free(host);
    vmhs->hostId = id != nullptr ? id : "";
    free(id);
    char path[VMDB_MAX_PATH];
    ret = VMHSHostNodePath(vmhs->hostId.c_str(), path);
    if (ret >= 0) {
      // The path is kept in the instance for later use, and also made the clone's current path, so
      // that relative paths such as "uuid/" and "setup/..." land below this host's node.
      vmhs->hostPath = path;
      ret = Vmdb_SetCurrentPath(ctx, path);
    }
  }
  if (ret >= 0) {
    // All values of the host node go in as one unit: a failure at any step below drops the earlier
    // ones as well.
    ret = Vmdb_BeginTransaction(ctx);
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, "uuid/", vmhs->hostId.c_str());
      if (ret >= 0) {
        ret = VmhsHostSetupPopulateRuxFilePath(ctx, dict);
      }
      if (ret >= 0) {
        char *libdir = VmhsHostSetupString(dict, "libdir", VMHSDefaultLibdir());
        ret = VmhsHostSetupSetString(ctx, "setup/libdirPath/", libdir);
        free(libdir);
      }
      if (ret >= 0) {
        // There is no default for the policy file, so without the key "setup/secpolicyPath/" is
        // not written.
        char *policy = VmhsHostSetupString(dict, "secpolicy.fileName", nullptr);
        ret = VmhsHostSetupSetString(ctx, "setup/secpolicyPath/", policy);
        free(policy);
      }
      if (ret >= 0 && Dictionary_GetBoolFmt(dict, FALSE, "useSELinux")) {
        // SELinux support is asked for and this host has none: starting
        // without what the configuration asks for would leave it unenforced.
        VMHSSetLastError(vmhs, "The host configuration asks for SELinux support "
                               "(\"useSELinux\"), which this host does not have.");
        Log(VMHS_LOG "%s\n", vmhs->lastError.c_str());
        ret = VMDB_E_NOT_IMPLEMENTED;
      }
      if (ret >= 0 && !reduced) {
        ret = VmhsHostSetupPopulateProduct(ctx);
      }
      if (ret >= 0 && !reduced) {
        ret = VmhsHostSetupPopulateHelpUrls(ctx);
      }
      // Once begun, the transaction is ended on success and failure alike, and the flag decides
      // whether its changes are kept. An earlier error is returned in preference to the result of
      // ending, so the caller learns the first cause.
      VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
      ret = ret < 0 ? ret : end;
    }
  }
  // These loads change state outside the database, which the transaction cannot take back, so they
  // wait until the host node has been committed.
  if (ret >= 0) {
    VmhsHostSetupLoadDiskLibConfig(dict);
    VMHSLoadTips("en");
  }
  // Each failure after the dictionary was obtained also comes through here, so the clone and the
  // dictionary are released on one path. A new step should set the result and not return early.
  Vmdb_FreeCtx(ctx);
  Dictionary_Free(dict);
  return ret;
}
