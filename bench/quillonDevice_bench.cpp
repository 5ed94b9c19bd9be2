// A VM's device refresh: a VM node with 4 SCSI controllers and their disks
// (15, 30 or 60 disks in all), refreshed while every device already has its
// handle, against reading the same values of every element from the database
// alone. The refresh matches each element to its handle through one map, so
// its time per device stays flat as the device count grows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/schemaDump.h"

namespace {

const char kNode[] = "/vm/#1/";

// A database holding the VM's controllers and disks.
struct DeviceDb {
  explicit DeviceDb(int disks) {
    Vmdb_AllocDb(&db);
    VmdbSchemaDump_Declare(db, "--vm");
    Vmdb_AllocCtx(db, &ctx);
    std::string dev = std::string(kNode) + "rux/cfgState/val/dev/";
    for (int c = 0; c < 4; c++) {
      std::string e = dev + "#_scsiCtlr" + std::to_string(c) + "/";
      Vmdb_SetBool(ctx, (e + "present/").c_str(), TRUE);
      Vmdb_Set(ctx, (e + "class/").c_str(), "scsiCtlr");
      Vmdb_SetInt(ctx, (e + "class/scsiCtlr/ix/").c_str(), c);
    }
    for (int i = 0; i < disks; i++) {
      int c = i / 15, u = i % 15 < 7 ? i % 15 : i % 15 + 1;
      std::string e = dev + "#_scsiDev" + std::to_string(c) + ":" + std::to_string(u) + "/";
      std::string cls = e + "class/scsiDev/";
      Vmdb_SetBool(ctx, (e + "present/").c_str(), TRUE);
      Vmdb_Set(ctx, (e + "class/").c_str(), "scsiDev");
      Vmdb_SetInt(ctx, (cls + "ctlrIx/").c_str(), c);
      Vmdb_SetInt(ctx, (cls + "ix/").c_str(), u);
      Vmdb_Set(ctx, (cls + "subclass/").c_str(), "disk");
      Vmdb_Set(ctx, (cls + "subclass/disk/hostif/").c_str(), "file");
      Vmdb_Set(ctx, (cls + "subclass/disk/file/").c_str(), "d.qdsk");
    }
  }
  ~DeviceDb() {
    Vmdb_FreeCtx(ctx);
    Vmdb_ReleaseDb(db);
  }
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
};

void BM_QuillonRefreshDevices(benchmark::State &state) {
  QuillonLib_SetInitFlags(0);
  QuillonHandleTypes_Init();
  DeviceDb d((int)state.range(0));
  QuillonHandle id = 0;
  QuillonHandleRecord *rec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_VM, nullptr, nullptr, &id);
  Vmdb_AllocCtx(d.db, &rec->vmdbCtx); // the record frees it
  rec->vmdbPath = strdup(kNode);
  QuillonVMState vm = {};
  vm.handle = rec;
  if (QuillonVM_RefreshDevices(&vm) != QUILLON_OK || vm.deviceCount != state.range(0) + 4) {
    state.SkipWithError("the first refresh failed");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(QuillonVM_RefreshDevices(&vm));
  }
  state.counters["devices"] = vm.deviceCount;
  state.SetItemsProcessed(state.iterations() * vm.deviceCount);
  for (int32 i = 0; i < vm.deviceCount; i++) {
    QuillonHandle_Close(vm.devices[i]);
    QuillonHandle_Release(vm.devices[i]);
  }
  free(vm.devices);
  QuillonHandle_Release(id);
}
BENCHMARK(BM_QuillonRefreshDevices)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMicrosecond);

// The same elements and values read from the database, nothing else.
void BM_VmdbReadDeviceElements(benchmark::State &state) {
  DeviceDb d((int)state.range(0));
  std::string arr = std::string(kNode) + "rux/cfgState/val/dev/#";
  int64 n = 0;
  for (auto _ : state) {
    char next[VMDB_MAX_PATH], elem[VMDB_MAX_PATH], text[64];
    Vmdb_SetCurrentPath(d.ctx, kNode);
    VmdbResult r = Vmdb_GetNextSibling(d.ctx, arr.c_str(), next);
    n = 0;
    while (r == VMDB_S_OK && Vmdb_GetAbsPath(d.ctx, next, elem) >= 0) {
      std::string e(elem);
      Bool present = FALSE;
      int32 v = 0;
      Vmdb_GetBool(d.ctx, (e + "present/").c_str(), &present);
      Vmdb_Get(d.ctx, (e + "class/").c_str(), text, sizeof text);
      std::string cls = e + "class/" + text + "/";
      Vmdb_GetInt(d.ctx, (cls + "ix/").c_str(), &v);
      if (strcmp(text, "scsiDev") == 0) {
        Vmdb_GetInt(d.ctx, (cls + "ctlrIx/").c_str(), &v);
        Vmdb_Get(d.ctx, (cls + "subclass/disk/hostif/").c_str(), text, sizeof text);
      }
      n++;
      r = Vmdb_GetNextSibling(d.ctx, elem, next);
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["devices"] = (double)n;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VmdbReadDeviceElements)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMicrosecond);

} // namespace
