// Queries and search filters as they come from peers and command nodes: parsing
// ends with a status and an offset inside the text; a parsed query runs on a
// small database within the step limit and restores the current path. The
// first line of the input is the search path, the rest the filter (run once
// as this process's and once as a peer's, which may not read "key"); the whole
// input is also parsed as one query text.
#include <algorithm>
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/vmdb/vmdbQuery.h"
#include "lib/vmdb/vmdbScriptInt.h"

static VmdbCtx *VmdbQueryFuzzCtx() {
  static VmdbScript *script = [] {
    VmdbScript *s = new VmdbScript;
    std::string out = s->Run(R"(
      decl /vm/ node
      decl /vm/#/ node
      decl /vm/#/cfg/ str
      decl /vm/#/n/ int
      decl /vm/#/dev/ node
      decl /vm/#/dev/#/ node
      decl /vm/#/dev/#/type/ str
      decl /vm/#/key/ str 0
      set /vm/#1/cfg/ a.rux
      set /vm/#1/key/ k
      set /vm/#1/n/ 5
      set /vm/#1/dev/#1/type/ cdrom
      set /vm/#2/cfg/ b "c".rux
      set /vm/#2/n/ 12
      set /vm/#3/cfg/ a.rux
      set /vm/#3/n/ 7
      set /vm/#3/dev/#4/type/ disk
    )");
    FUZZ_CHECK(out.find("=> -") == std::string::npos);
    return s;
  }();
  return script->ctx("main");
}

static void VmdbQueryFuzzRun(VmdbQuery *q, VmdbCtx *ctx) {
  VmdbQueryError err;
  err.kind = VMDB_QUERY_ERR_NONE;
  if (VmdbQuery_Execute(q, ctx, &err) < 0) {
    FUZZ_CHECK(err.kind != VMDB_QUERY_ERR_NONE);
  }
  char buf[VMDB_MAX_PATH];
  int n = 0;
  while (VmdbQuery_NextMatch(q, buf) == 0) {
    FUZZ_CHECK(++n < 100000);
  }
  char cur[VMDB_MAX_PATH];
  Vmdb_GetCurrentPath(ctx, cur);
  FUZZ_CHECK(std::string(cur) == "/vm/#3/dev/");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  VmdbCtx *ctx = VmdbQueryFuzzCtx();
  FUZZ_CHECK(Vmdb_SetCurrentPath(ctx, "/vm/#3/dev/") == 0);
  std::string text = fuzz::Text(data, size);

  VmdbQuery *q = VmdbQuery_Alloc();
  FUZZ_CHECK(q != nullptr);
  VmdbQueryError err;
  if (VmdbQuery_Parse(q, text.c_str(), &err) == 0) {
    VmdbQueryFuzzRun(q, ctx);
  } else {
    FUZZ_CHECK(err.offset >= 0 && (size_t)err.offset <= text.size());
  }
  VmdbQuery_Free(q);

  size_t nl = text.find('\n');
  std::string path = text.substr(0, nl);
  std::string filter = nl == std::string::npos ? "" : text.substr(nl + 1);
  q = VmdbQuery_Alloc();
  FUZZ_CHECK(q != nullptr);
  if (VmdbQuery_ParseSearch(q, path.c_str(), filter.c_str(), &err) == 0) {
    VmdbQueryFuzzRun(q, ctx);
    VmdbQuery_SetPeerReads(q, TRUE);
    VmdbQueryFuzzRun(q, ctx);
  } else {
    FUZZ_CHECK(err.offset >= 0 && (size_t)err.offset <= std::max(path.size(), filter.size()));
  }
  VmdbQuery_Free(q);
  fuzz::EndInput();
  return 0;
}
