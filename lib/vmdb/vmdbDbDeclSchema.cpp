// The database's own tree, declared into every new database: the table of its
// connections with their state and mount requests ("/db/connection/#/"), the
// switch and command array of its query service ("/db/info/"), and the place
// where remote databases are mounted ("/rmtDb/#/"), whose "info" subtree is the
// same as the local one.
#include "lib/vmdb/vmdbInt.h"

namespace {

// A declaration walk: the path buffer moves down and up the tree, every step is
// checked, and the first failure is kept.
class VmdbDeclWalk {
 public:
  explicit VmdbDeclWalk(VmdbDb *db) : db_(db) {
    path_[0] = '/';
    path_[1] = '\0';
  }

  VmdbResult result() const { return ret_; }

  void Node(const char *name, uint32 flags, UPtr type, const char *def = NULL) {
    Keep(VMDB_DECL_CHECK(VmdbDecl_Node(db_, path_, name, flags, type, def)));
  }
  void Xref(const char *name, uint32 flags, const char *target) {
    Keep(VMDB_DECL_CHECK(VmdbDecl_Xref(db_, path_, name, flags, target)));
  }
  void Alias(const char *name, const char *target) {
    Keep(VMDB_DECL_CHECK(VmdbDecl_Alias(db_, path_, name, target)));
  }
  void Enter(const char *name) { Keep(VMDB_DECL_CHECK(VmdbDecl_Enter(path_, name))); }
  void Leave() { Keep(VMDB_DECL_CHECK(VmdbDecl_Leave(path_))); }

 private:
  void Keep(VmdbResult r) {
    if (r < 0 && ret_ >= 0) {
      ret_ = r;
    }
  }

  VmdbDb *db_;
  char path_[VMDB_MAX_PATH];
  VmdbResult ret_ = VMDB_S_OK;
};

const uint32 kRead = VMDB_SCHEMA_FLAG_READ;
const uint32 kAll = VMDB_SCHEMA_FLAG_READ | VMDB_SCHEMA_FLAG_SET | VMDB_SCHEMA_FLAG_UNSET;

// "mountState" with its current state and its request pattern: "req/#" holds
// requests whose "val" starts as a view of the state, "new" names the request
// being served.
void VmdbDeclMountState(VmdbDeclWalk *w, bool subscriber) {
  w->Node("mountState", kRead, VMDB_SCHEMA_NODE);
  w->Enter("mountState");
  w->Node("val", kRead, VMDB_SCHEMA_NODE);
  w->Enter("val");
  w->Node("path", kRead, VMDB_SCHEMA_NODE);
  w->Enter("path");
  w->Node("#", kRead, VMDB_SCHEMA_NODE);
  w->Enter("#");
  w->Node("present", kRead, VMDB_SCHEMA_BOOL, "1");
  w->Node("local", kRead, VMDB_SCHEMA_STR);
  if (subscriber) {
    w->Node("remote", kRead, VMDB_SCHEMA_STR);
    w->Node("doUnset", kRead, VMDB_SCHEMA_BOOL, "1");
  }
  w->Leave();
  w->Leave();
  w->Leave();
  w->Node("req", kRead, VMDB_SCHEMA_NODE);
  w->Enter("req");
  w->Node("#", kRead, VMDB_SCHEMA_NODE);
  w->Enter("#");
  w->Alias("val", "../../../val");
  w->Node("status", kRead, VMDB_SCHEMA_ONEOF);
  w->Enter("status");
  w->Node("done", kRead, VMDB_SCHEMA_NODE);
  w->Node("error", kRead, VMDB_SCHEMA_INT, "0");
  w->Leave();
  w->Leave();
  w->Leave();
  w->Xref("new", kRead, "../req/#");
  w->Leave();
}

// "info": the query service's switch and its command array. Peers may create
// and fill commands; "user" and "status" are theirs to read only.
void VmdbDeclInfo(VmdbDeclWalk *w) {
  w->Node("info", kRead, VMDB_SCHEMA_NODE);
  w->Enter("info");
  w->Node("cmdEnabled", kRead, VMDB_SCHEMA_BOOL, "0");
  w->Node("cmd", kRead, VMDB_SCHEMA_NODE);
  w->Enter("cmd");
  w->Node("##", kAll, VMDB_SCHEMA_NODE);
  w->Enter("##");
  w->Node("op", kAll, VMDB_SCHEMA_ONEOF);
  w->Enter("op");
  w->Node("query", kAll, VMDB_SCHEMA_NODE);
  w->Enter("query");
  w->Node("in", kAll, VMDB_SCHEMA_NODE);
  w->Enter("in");
  w->Node("searchPath", kAll, VMDB_SCHEMA_STR);
  w->Node("filter", kAll, VMDB_SCHEMA_STR);
  w->Node("tuplePath", kAll, VMDB_SCHEMA_NODE);
  w->Enter("tuplePath");
  w->Node("#", kAll, VMDB_SCHEMA_STR);
  w->Leave();
  w->Leave();
  w->Node("out", kAll, VMDB_SCHEMA_NODE);
  w->Enter("out");
  w->Node("match", kAll, VMDB_SCHEMA_NODE);
  w->Enter("match");
  w->Node("#", kAll, VMDB_SCHEMA_NODE);
  w->Enter("#");
  w->Node("path", kAll, VMDB_SCHEMA_STR);
  w->Node("tupleValue", kAll, VMDB_SCHEMA_NODE);
  w->Enter("tupleValue");
  w->Node("#", kAll, VMDB_SCHEMA_STR);
  w->Leave();
  w->Leave();
  w->Leave();
  w->Leave();
  w->Leave();
  w->Leave();
  w->Node("user", kRead, VMDB_SCHEMA_STR);
  w->Node("status", kRead, VMDB_SCHEMA_ONEOF);
  w->Enter("status");
  w->Node("done", kRead, VMDB_SCHEMA_NODE);
  w->Node("inProgress", kRead, VMDB_SCHEMA_NODE);
  w->Enter("inProgress");
  w->Node("percentDone", kRead, VMDB_SCHEMA_INT, "-1");
  w->Leave();
  w->Node("error", kRead, VMDB_SCHEMA_NODE);
  w->Enter("error");
  w->Node("errCode", kRead, VMDB_SCHEMA_INT, "-1");
  w->Node("errMsg", kRead, VMDB_SCHEMA_STR);
  w->Leave();
  w->Leave();
  w->Leave();
  w->Leave();
  w->Leave();
}

} // namespace

VmdbResult VmdbDbDeclSchema(VmdbDb *db) {
  VmdbDeclWalk w(db);
  w.Node("db", kRead, VMDB_SCHEMA_NODE);
  w.Enter("db");
  w.Node("connection", kRead, VMDB_SCHEMA_NODE);
  w.Enter("connection");
  w.Node("#", kRead, VMDB_SCHEMA_NODE);
  w.Enter("#");
  w.Node("lastError", kRead, VMDB_SCHEMA_INT, "0");
  w.Node("tag", kRead, VMDB_SCHEMA_STR);
  w.Node("user", kRead, VMDB_SCHEMA_STR);
  w.Xref("rmtDb", kRead, "/rmtDb/#/");
  w.Node("type", kRead, VMDB_SCHEMA_ONEOF);
  w.Enter("type");
  w.Node("sub", kRead, VMDB_SCHEMA_NODE);
  w.Enter("sub");
  VmdbDeclMountState(&w, true);
  w.Leave();
  w.Node("pub", kRead, VMDB_SCHEMA_NODE);
  w.Enter("pub");
  VmdbDeclMountState(&w, false);
  w.Leave();
  w.Leave();
  w.Leave();
  w.Leave();
  VmdbDeclInfo(&w);
  w.Leave();
  w.Node("rmtDb", kRead, VMDB_SCHEMA_NODE);
  w.Enter("rmtDb");
  w.Node("#", kRead, VMDB_SCHEMA_NODE);
  w.Enter("#");
  VmdbDeclInfo(&w);
  w.Leave();
  w.Leave();
  return w.result();
}
