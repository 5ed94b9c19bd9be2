// Configuration files that users and other programs may have written, bound to
// the tree: the input is loaded as a VM's configuration file (its values, with
// its devices, and its raw key list), as the user's preference file
// (preferences and hints) and as the host settings file, each written back
// from the tree. Loading never fails the process; a file that was written back
// loads again.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/vmhsSchema.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"
#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

namespace {

const char kVM[] = "/vm/#1/";
const char kHost[] = "/host2/#h/";

// Declaring the host's schema takes far longer than one input: the database
// is made once and its trees are emptied before every input.
VmdbCtx *VmdbVmCfgFuzzCtx() {
  static VmdbCtx *ctx = [] {
    VmdbDb *db = nullptr;
    FUZZ_CHECK(Vmdb_AllocDb(&db) == VMDB_S_OK);
    FUZZ_CHECK(VmdbSchema_RunTopLevel(db, VMDB_SCHEMA_START_REDUCED) >= 0);
    VmdbCtx *c = nullptr;
    FUZZ_CHECK(Vmdb_AllocCtx(db, &c) == VMDB_S_OK);
    return c;
  }();
  FUZZ_CHECK(Vmdb_SetCurrentPath(ctx, "/") == VMDB_S_OK);
  FUZZ_CHECK(Vmdb_Unset(ctx, "/vm/") >= 0);
  FUZZ_CHECK(Vmdb_Unset(ctx, "/user/prefState/") >= 0);
  FUZZ_CHECK(Vmdb_Unset(ctx, "/user/hintsState/") >= 0);
  FUZZ_CHECK(Vmdb_Unset(ctx, kHost) >= 0);
  return ctx;
}

// The state's value, copied into a new request as a client posts one.
void VmdbVmCfgFuzzPost(VmdbCtx *ctx, const std::string &state, bool reset) {
  char rel[VMDB_MAX_PATH];
  char req[VMDB_MAX_PATH];
  FUZZ_CHECK(Vmdb_NewArrayIndex(ctx, (state + "req/#").c_str(), rel) == VMDB_S_OK);
  FUZZ_CHECK(Vmdb_GetAbsPath(ctx, rel, req) == VMDB_S_OK);
  std::string request = req;
  FUZZ_CHECK(Vmdb_BeginTransaction(ctx) == VMDB_S_OK);
  FUZZ_CHECK(Vmdb_CopyTuples(ctx, ctx, (state + "val/").c_str(), (request + "val/").c_str()) >= 0);
  FUZZ_CHECK(Vmdb_Set(ctx, (state + "new/").c_str(), request.c_str()) >= 0);
  if (reset) {
    FUZZ_CHECK(Vmdb_SetBool(ctx, (request + "param/reset").c_str(), TRUE) >= 0);
  }
  FUZZ_CHECK(Vmdb_EndTransaction(ctx, TRUE) >= 0);
}

VmdbResult VmdbVmCfgFuzzLoadVM(VmdbCtx *ctx, const std::string &file) {
  char *err = nullptr;
  VmdbResult ret = VmdbVmCfg_ReadVM(ctx, kVM, file.c_str(), nullptr, nullptr, &err);
  free(err);
  return ret;
}

// The VM's file written back from its value and from its raw key list; after
// each write that succeeded the file loads again.
void VmdbVmCfgFuzzVM(VmdbCtx *ctx, const std::string &file) {
  if (VmdbVmCfgFuzzLoadVM(ctx, file) < 0) {
    return;
  }
  std::string vm = kVM;
  const char *values[] = {"rux/cfgState/val/", NULL};
  const char *raws[] = {NULL, "rux/rawCfgState/val/"};
  for (int i = 0; i < 2; i++) {
    int32 cfgVersion = 0, hwVersion = 0;
    FUZZ_CHECK(Vmdb_GetInt(ctx, (vm + "rux/cfgVersion").c_str(), &cfgVersion) >= 0);
    FUZZ_CHECK(Vmdb_GetInt(ctx, (vm + "rux/hwVersion").c_str(), &hwVersion) >= 0);
    std::string value = values[i] != NULL ? vm + values[i] : "";
    std::string raw = raws[i] != NULL ? vm + raws[i] : "";
    char *err = nullptr;
    VmdbResult ret = VmdbVmCfg_UpdateVMCfg(ctx, file.c_str(), TRUE, nullptr, nullptr,
                                           value.empty() ? NULL : value.c_str(),
                                           raw.empty() ? NULL : raw.c_str(), (uint32)cfgVersion,
                                           (uint32)hwVersion, &err);
    free(err);
    fuzz::EndInput();
    if (ret >= 0) {
      FUZZ_CHECK(VmdbVmCfgFuzzLoadVM(ctx, file) >= 0);
    }
  }
}

// The preferences and the hints read from the file and written back.
void VmdbVmCfgFuzzPrefs(VmdbCtx *ctx) {
  const struct {
    const char *val;
    const char *state;
    VmdbVmCfgFileKind kind;
  } kinds[] = {
      {"/user/prefState/val/", "/user/prefState/", VMDBVMCFG_KIND_PREFS},
      {"/user/hintsState/val/", "/user/hintsState/", VMDBVMCFG_KIND_HINTS},
  };
  for (const auto &k : kinds) {
    char *err = nullptr;
    VmdbResult ret = VmdbVmCfg_ReadKind(ctx, k.val, nullptr, nullptr, k.kind, &err);
    free(err);
    err = nullptr;
    if (ret < 0) {
      continue;
    }
    VmdbVmCfgFuzzPost(ctx, k.state, k.kind == VMDBVMCFG_KIND_HINTS);
    ret = VmdbVmCfg_UpdateKind(ctx, k.val, nullptr, nullptr, k.kind, &err);
    free(err);
    err = nullptr;
    fuzz::EndInput();
    if (ret >= 0) {
      FUZZ_CHECK(VmdbVmCfg_ReadKind(ctx, k.val, nullptr, nullptr, k.kind, &err) >= 0);
      free(err);
    }
  }
}

// The host settings read from the file and written back from a request made
// after the load, which carries the host's generation.
void VmdbVmCfgFuzzSettings(VmdbCtx *ctx, const std::string &file) {
  FUZZ_CHECK(VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_HOST_SETTINGS, file.c_str()));
  char *err = nullptr;
  VmdbResult ret = VmdbVmCfg_ReadHostSettings(ctx, kHost, nullptr, nullptr, &err);
  free(err);
  err = nullptr;
  if (ret >= 0) {
    VmdbVmCfgFuzzPost(ctx, std::string(kHost) + "settingsState/", false);
    ret = VmdbVmCfg_UpdateHostSettings(ctx, kHost, nullptr, nullptr, &err);
    free(err);
    err = nullptr;
    fuzz::EndInput();
    if (ret >= 0) {
      FUZZ_CHECK(VmdbVmCfg_ReadHostSettings(ctx, kHost, nullptr, nullptr, &err) >= 0);
      free(err);
    }
  }
  VmdbVmCfgInt_SetSystemFile(VMDBVMCFG_KIND_HOST_SETTINGS, NULL);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  FUZZ_CHECK(mkdir(dir.Path(".qorvex").c_str(), 0700) == 0);
  dir.Write("vm.rux", data, size);
  dir.Write(".qorvex/preferences", data, size);
  dir.Write("config", data, size);
  const char *home = getenv("HOME");
  std::string oldHome = home != nullptr ? home : "";
  setenv("HOME", dir.Dir().c_str(), 1);

  VmdbCtx *ctx = VmdbVmCfgFuzzCtx();
  VmdbVmCfgFuzzVM(ctx, dir.Path("vm.rux"));
  VmdbVmCfgFuzzPrefs(ctx);
  VmdbVmCfgFuzzSettings(ctx, dir.Path("config"));

  setenv("HOME", oldHome.c_str(), 1);
  fuzz::EndInput();
  return 0;
}
