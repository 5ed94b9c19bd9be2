// Security policy files (the host's "/access/" rules): a file is loaded into a
// fresh database and the policy set up from it, or refused whole. A policy that
// was set up answers access checks of users, and the rules written back as a
// policy file load again into the same tree. Syslog lines are dropped.
#include <cstring>
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/vmdbschema/vmSchema.h"
#include "lib/vmdbsecure/vmdbStdSecPolicy.h"

static void SecPolicyFuzzSyslog(int, const char *) {}

// A database with the access and VM trees and a few more nodes.
static VmdbDb *SecPolicyFuzzDb() {
  VmdbDb *db = nullptr;
  FUZZ_CHECK(Vmdb_AllocDb(&db) == VMDB_S_OK);
  const VmdbSchemaBuilder vmTree[] = {VmdbSchema_DeclVM};
  FUZZ_CHECK(VmdbSchema_Run(db, "/", vmTree, 1) >= 0);
  for (const char *p : {"/vm/#/x/", "/host/", "/host/x/"}) {
    UPtr type = p[strlen(p) - 2] == 'x' ? VMDB_SCHEMA_STR : VMDB_SCHEMA_NODE;
    FUZZ_CHECK(VmdbDecl_Node(db, "", p, 7, type, nullptr) == VMDB_S_OK);
  }
  return db;
}

// The rules below "/access/" as a policy file writes them; "" when that fails.
static std::string SecPolicyFuzzRules(VmdbDb *db, const fuzz::Scratch &dir,
                                      const std::string &name) {
  VmdbCtx *admin = nullptr;
  FUZZ_CHECK(Vmdb_AllocCtx(db, &admin) == VMDB_S_OK);
  Vmdb_SetCtxParam(admin, VMDB_P_PRIVILEGED, 1);
  std::string path = dir.Path(name);
  std::string text;
  if (VmdbStdSecPolicyFile_Write(admin, "/access/", path.c_str()) == VMDB_S_OK) {
    text = qtest::ReadFile(path);
  }
  Vmdb_FreeCtx(admin);
  return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  VmdbStdSecPolicy_SetSyslogSink(SecPolicyFuzzSyslog);
  fuzz::Scratch dir;
  std::string path = dir.Write("policy", data, size);

  VmdbDb *db = SecPolicyFuzzDb();
  VmdbStdSecPolicy *policy = nullptr;
  if (VmdbStdSecPolicy_SetupFromFile(db, "root", path.c_str(), nullptr, &policy) == VMDB_S_OK) {
    for (const char *user : {"root", "joe", "nobody"}) {
      VmdbCtx *ctx = nullptr;
      if (Vmdb_AllocUserCtx(db, user, &ctx) == VMDB_S_OK) {
        char buf[256];
        Vmdb_Get(ctx, "/vm/#1/x/", buf, sizeof buf);
        Vmdb_Set(ctx, "/host/x/", "y");
        Vmdb_Get(ctx, "/access/", buf, sizeof buf);
        Vmdb_FreeCtx(ctx);
      }
    }
    std::string rules = SecPolicyFuzzRules(db, dir, "written");
    if (!rules.empty()) {
      VmdbDb *again = SecPolicyFuzzDb();
      VmdbCtx *admin = nullptr;
      FUZZ_CHECK(Vmdb_AllocCtx(again, &admin) == VMDB_S_OK);
      Vmdb_SetCtxParam(admin, VMDB_P_PRIVILEGED, 1);
      FUZZ_CHECK(VmdbStdSecPolicyFile_Load(admin, dir.Path("written").c_str(), "/access/") ==
                 VMDB_S_OK);
      Vmdb_FreeCtx(admin);
      FUZZ_CHECK(SecPolicyFuzzRules(again, dir, "rewritten") == rules);
      Vmdb_FreeDb(again);
    }
  }
  Vmdb_FreeDb(db);
  fuzz::EndInput();
  return 0;
}
