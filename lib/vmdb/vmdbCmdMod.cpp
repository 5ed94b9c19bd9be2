// The query command module. A query of a peer's command slot runs on a
// context acting for the user of the peer's connection, with the search path
// and the filter parsed apart (never spliced into one query text), and reads
// only nodes a peer may read: the elements walked, the filter's operands and
// the tuple paths. A slot whose connection is gone runs nothing. Whatever
// happens, the slot gets a status, and a peer's slot is then removed here.
#include "lib/vmdb/vmdbCmdMod.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbQuery.h"

static const char kLogPrefix[] = "VmdbCmdMod: ";
static const char kEnabledPath[] = "/db/info/cmdEnabled/";
static const char kOpPath[] = "/db/info/cmd/##/op/";

struct VmdbCmdMod {
  VmdbCtx *ctx = NULL;
};

VmdbResult VmdbCmdMod_Init(VmdbCtx *ctx, VmdbPoll *poll, VmdbCmdMod **mod) {
  if (ctx == NULL || poll == NULL || mod == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  VmdbCmdMod *m = new (std::nothrow) VmdbCmdMod;
  if (m == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  VmdbResult r = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER, &m->ctx);
  if (r >= 0) {
    r = Vmdb_PollRegister(m->ctx, poll);
  }
  if (r >= 0) {
    r = Vmdb_SetCtxParam(m->ctx, VMDB_P_CALLBACK_FN, (UPtr)&VmdbCmdModDispatch);
  }
  if (r >= 0) {
    r = Vmdb_SetCtxParam(m->ctx, VMDB_P_CALLBACK_CTX, (UPtr)m);
  }
  if (r >= 0) {
    r = Vmdb_RegisterCallback(m->ctx, kOpPath, VMDB_CB_CHANGE_LIST, NULL);
  }
  if (r >= 0) {
    r = Vmdb_BeginTransaction(m->ctx);
  }
  if (r >= 0) {
    Bool enabled = FALSE;
    r = Vmdb_GetBool(m->ctx, kEnabledPath, &enabled);
    if (r >= 0 && enabled) {
      r = VMDB_E_EXISTS; // another module serves this database
    }
  }
  if (r >= 0) {
    r = Vmdb_SetBool(m->ctx, kEnabledPath, TRUE);
  }
  if (r >= 0) {
    r = Vmdb_EndTransaction(m->ctx, TRUE);
    if (r == VMDB_E_STALE) {
      r = VMDB_E_EXISTS; // one started beside this one meanwhile
    }
  }
  if (r < 0) {
    if (m->ctx != NULL) {
      Vmdb_FreeCtx(m->ctx); // drops the transaction, the callback and the poll registration
    }
    delete m;
    return r;
  }
  *mod = m;
  return r;
}

void VmdbCmdMod_Exit(VmdbCmdMod *mod) {
  if (mod == NULL) {
    return;
  }
  if (!Vmdb_NotInTransaction(mod->ctx)) {
    Vmdb_EndTransaction(mod->ctx, FALSE);
  }
  // Left at 1, the flag would answer every later start with -5 and tell peers
  // that a module still serves the database.
  VmdbResult r = Vmdb_SetBool(mod->ctx, kEnabledPath, FALSE);
  if (r < 0) {
    Log("%scannot clear %s: (%d) %s\n", kLogPrefix, kEnabledPath, (int)r, Vmdb_GetErrorText(r));
  }
  Vmdb_FreeCtx(mod->ctx);
  delete mod;
}

// ---- One query

// The user a slot's query runs for. A slot made here runs for nobody in
// particular and unchecked (*peer FALSE); a peer's slot for the user of its
// connection, the empty user when the connection has none (as the
// connection's own context acts), and never when the connection is gone.
static VmdbResult VmdbCmdModQueryUser(VmdbCtx *ctx, const char *slot, std::string *user,
                                      Bool *peer) {
  *peer = FALSE;
  VmdbResult local = Vmdb_IsLocalCmd(slot);
  if (local < 0 || local == 1) {
    return local < 0 ? local : VMDB_S_OK;
  }
  char *pair[2] = {NULL, NULL};
  VmdbResult r = Vmdb_GetCmdAuthInfo(ctx, NULL, slot, pair);
  if (r >= 0 && r != VMDB_S_NOT_FOUND) {
    *user = pair[0] != NULL ? pair[0] : "";
    *peer = TRUE;
  }
  free(pair[0]);
  free(pair[1]);
  if (r == VMDB_S_NOT_FOUND) {
    Log("%sthe connection of %s is gone; its query does not run\n", kLogPrefix, slot);
    return VMDB_E_ACCESS_DENIED;
  }
  return r < 0 ? r : VMDB_S_OK;
}

// A peer's query reads a tuple only where a peer may read it.
static VmdbResult VmdbCmdModPeerMayRead(VmdbCtx *qctx, const char *path) {
  char abs[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetAbsPath(qctx, path, abs);
  return r < 0 ? r : Vmdb_CheckSchemaFlags(Vmdb_GetDb(qctx), abs, VMDB_SCHEMA_FLAG_READ);
}

// Writes the tuple values of one match; the module's context stands at the
// operation's node, the query context at the match.
static VmdbResult VmdbCmdModTuples(VmdbCtx *ctx, VmdbCtx *qctx, Bool peer,
                                   const std::string &match) {
  char rel[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetFirstChild(ctx, "in/tuplePath/", rel);
  while (r == VMDB_S_OK) {
    std::string elem(rel);
    char id[VMDB_MAX_PATH];
    r = VmdbPath_GetLeaf(elem.c_str(), id);
    if (r < 0) {
      return r;
    }
    if (strcmp(id, "#") != 0) { // the array's template, not an element
      char tuple[VMDB_MAX_PATH];
      r = Vmdb_Get(ctx, elem.c_str(), tuple, sizeof tuple);
      if (r >= 0 && peer) {
        r = VmdbCmdModPeerMayRead(qctx, tuple);
      }
      char *value = NULL;
      if (r >= 0) {
        r = Vmdb_AllocGet(qctx, NULL, tuple, &value);
      }
      if (r >= 0) {
        std::string out = match + "tupleValue/" + id;
        r = Vmdb_Set(ctx, out.c_str(), value != NULL ? value : "");
      }
      free(value);
      if (r < 0) {
        return r;
      }
    }
    r = Vmdb_GetNextSibling(ctx, elem.c_str(), rel);
  }
  return r < 0 ? r : VMDB_S_OK;
}

// The steps of a query that need the query context and the query object.
static VmdbResult VmdbCmdModRun(VmdbCtx *ctx, VmdbCtx *qctx, Bool peer, VmdbQuery *query) {
  VmdbResult r = Vmdb_SetCurrentPath(ctx, "op/query/");
  char searchPath[VMDB_MAX_PATH];
  if (r >= 0) {
    r = Vmdb_Get(ctx, "in/searchPath", searchPath, sizeof searchPath);
  }
  char *filter = NULL;
  if (r >= 0) {
    r = Vmdb_AllocGet(ctx, NULL, "in/filter", &filter);
  }
  if (r >= 0) {
    // The array as a path of its own: "/vm/#" names "/vm/#/".
    std::string array(searchPath);
    if (!array.empty() && array.back() != '/') {
      array += '/';
    }
    VmdbQueryError err;
    VmdbQuery_SetPeerReads(query, peer);
    r = VmdbQuery_ParseSearch(query, array.c_str(), filter, &err);
    if (r >= 0) {
      r = VmdbQuery_Execute(query, qctx, &err);
    }
  }
  free(filter);
  char match[VMDB_MAX_PATH];
  for (uint64 n = 1; r >= 0; n++) {
    r = VmdbQuery_NextMatch(query, match);
    if (r != VMDB_S_OK) {
      return r < 0 ? r : VMDB_S_FALSE; // 1: every match written
    }
    char id[32];
    snprintf(id, sizeof id, "#%" PRIx64 "/", n);
    std::string out = std::string("out/match/") + id;
    r = Vmdb_Set(ctx, (out + "path").c_str(), match);
    if (r >= 0) {
      r = Vmdb_SetCurrentPath(qctx, match);
    }
    if (r >= 0) {
      r = VmdbCmdModTuples(ctx, qctx, peer, out);
    }
  }
  return r;
}

VmdbResult VmdbCmdModQuery(VmdbCmdMod *mod, const char *slot) {
  VmdbCtx *ctx = mod->ctx;
  std::string user;
  Bool peer = FALSE;
  VmdbResult r = VmdbCmdModQueryUser(ctx, slot, &user, &peer);
  if (r < 0) {
    return r;
  }
  VmdbCtx *qctx = NULL;
  r = Vmdb_AllocCtxEx(Vmdb_GetDb(ctx), 0, peer ? user.c_str() : NULL, &qctx);
  if (r < 0) {
    return r;
  }
  VmdbQuery *query = VmdbQuery_Alloc();
  if (query == NULL) {
    r = VMDB_E_NO_MEMORY;
  } else {
    r = Vmdb_SetCurrentPath(ctx, slot);
    if (r >= 0) {
      r = VmdbCmdModRun(ctx, qctx, peer, query);
    }
  }
  VmdbQuery_Free(query);
  Vmdb_FreeCtx(qctx);
  return r;
}

// ---- Answering commands

// The slot's status inside the open transaction.
static VmdbResult VmdbCmdModStatus(VmdbCtx *ctx, const char *slot, VmdbResult result) {
  VmdbResult r = Vmdb_SetCurrentPath(ctx, slot);
  if (r >= 0) {
    r = Vmdb_Set(ctx, "status", result < 0 ? "error" : "done");
  }
  if (r >= 0 && result < 0) {
    r = Vmdb_SetInt(ctx, "status/error/errCode", result);
  }
  return r;
}

static void VmdbCmdModDrop(VmdbCtx *ctx) {
  if (!Vmdb_NotInTransaction(ctx)) {
    Vmdb_EndTransaction(ctx, FALSE);
  }
}

// Answers one command: its result and status in one commit; when a step of
// that fails, the error alone in a commit of its own. A peer's slot then goes
// from this database, the peer keeping its copy.
static void VmdbCmdModAnswer(VmdbCmdMod *mod, const char *slot, const char *op) {
  VmdbCtx *ctx = mod->ctx;
  VmdbResult result = Vmdb_BeginTransaction(ctx);
  if (result < 0) {
    Log("%scannot open a transaction for %s: (%d) %s\n", kLogPrefix, slot, (int)result,
        Vmdb_GetErrorText(result));
  } else {
    result = op != NULL && strcmp(op, "query") == 0 ? VmdbCmdModQuery(mod, slot)
                                                    : VMDB_E_INVALID_ARG;
    if (result >= 0) {
      VmdbResult r = VmdbCmdModStatus(ctx, slot, result);
      if (r >= 0) {
        r = Vmdb_EndTransaction(ctx, TRUE);
      }
      if (r < 0) {
        Log("%scannot commit the answer of %s: (%d) %s\n", kLogPrefix, slot, (int)r,
            Vmdb_GetErrorText(r));
        result = r;
      }
    }
    VmdbCmdModDrop(ctx); // a failed query's partial results go
  }
  if (result < 0) {
    VmdbResult r = Vmdb_BeginTransaction(ctx);
    if (r >= 0) {
      r = VmdbCmdModStatus(ctx, slot, result);
    }
    if (r >= 0) {
      r = Vmdb_EndTransaction(ctx, TRUE);
    }
    if (r < 0) {
      Log("%scannot set the error status of %s: (%d) %s\n", kLogPrefix, slot, (int)r,
          Vmdb_GetErrorText(r));
      VmdbCmdModDrop(ctx);
    }
  }
  VmdbResult r = Vmdb_LocalArrayUnset(ctx, slot, FALSE);
  if (r < 0) {
    Log("%scannot remove %s: (%d) %s\n", kLogPrefix, slot, (int)r, Vmdb_GetErrorText(r));
  }
}

void VmdbCmdModDispatch(void *cbData, void *, VmdbChange *changes) {
  VmdbCmdMod *mod = (VmdbCmdMod *)cbData;
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    size_t len = c->path != NULL ? strlen(c->path) : 0;
    if (c->action != VMDB_ACTION_SET || len < 4 || strcmp(c->path + len - 4, "/op/") != 0) {
      continue; // removals, our own among them
    }
    char slot[VMDB_MAX_PATH];
    if (VmdbPath_Join(c->path, "..", slot) < 0) {
      Log("%scannot name the slot of %s\n", kLogPrefix, c->path);
      continue;
    }
    VmdbCmdModAnswer(mod, slot, c->value);
  }
}
