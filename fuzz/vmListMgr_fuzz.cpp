// The VM list tree loaded from a favourites file that users and other programs
// may have written: the input is the file under a HOME of the harness's own.
// Numbers, booleans and ids of any size load into the tree without failing
// the manager, a save of the list as it was loaded is answered "done", and the
// file written back loads again.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmlistmgr/vmListMgr.h"

// Posts the state as a save request, as the UI does, and waits for its answer.
static std::string VMListMgrFuzzSave(VmdbCtx *ui, VmdbTestPoll *poll) {
  char rel[VMDB_MAX_PATH];
  char req[VMDB_MAX_PATH];
  FUZZ_CHECK(Vmdb_NewArrayIndex(ui, "/user/vmlistState/req/#", rel) == VMDB_S_OK);
  FUZZ_CHECK(Vmdb_GetAbsPath(ui, rel, req) == VMDB_S_OK);
  std::string request = req;
  FUZZ_CHECK(Vmdb_BeginTransaction(ui) == VMDB_S_OK);
  FUZZ_CHECK(Vmdb_CopyTuples(ui, ui, "/user/vmlistState/val/", (request + "val/").c_str()) >= 0);
  FUZZ_CHECK(Vmdb_Set(ui, "/user/vmlistState/new/", request.c_str()) >= 0);
  FUZZ_CHECK(Vmdb_EndTransaction(ui, TRUE) >= 0);
  poll->RunUntilIdle();
  return VmdbTestRead(ui, (request + "status").c_str());
}

static void VMListMgrFuzzStart(VmdbDb *db, VmdbTestPoll *poll, bool save) {
  VMListMgr *mgr = nullptr;
  FUZZ_CHECK(VMListMgr_Create(db, poll->poll(), &mgr) == VMDB_S_OK);
  if (save) {
    VmdbCtx *ui = nullptr;
    FUZZ_CHECK(Vmdb_AllocCtx(db, &ui) == VMDB_S_OK);
    FUZZ_CHECK(VMListMgrFuzzSave(ui, poll) == "done");
    FUZZ_CHECK(Vmdb_Unset(ui, "/user/vmlistState/") >= 0);
    Vmdb_FreeCtx(ui);
  }
  VMListMgr_Destroy(mgr);
  poll->RunUntilIdle();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  FUZZ_CHECK(mkdir(dir.Path(".qorvex").c_str(), 0700) == 0);
  dir.Write(".qorvex/favorites.vmls", data, size);
  const char *home = getenv("HOME");
  std::string oldHome = home != nullptr ? home : "";
  setenv("HOME", dir.Dir().c_str(), 1);

  VmdbTestPoll poll;
  VmdbDb *db = nullptr;
  FUZZ_CHECK(Vmdb_AllocDb(&db) == VMDB_S_OK);
  VMListMgrFuzzStart(db, &poll, true);
  VMListMgrFuzzStart(db, &poll, false);
  Vmdb_FreeDb(db);

  setenv("HOME", oldHome.c_str(), 1);
  fuzz::EndInput();
  return 0;
}
