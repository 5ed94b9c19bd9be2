// Mounts of remote databases. A requester writes a request below the
// connection's "mountState" and waits for its status; the connection carries
// it out on its own poll thread (subscribing or ending subscriptions on the
// wire) and publishes the resulting mount table. Mounts never nest: the mount
// table of the database refuses a path at, above or below an existing mount.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/misc/waitUntil.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbCnxProto.h"
#include "lib/vmdb/vmdbText.h"

namespace {

// VmdbMnt_Unmount takes no time-out from its caller, so this bounds the whole request: the wait
// for a free "new" and the wait for the status together.
const int32 kUnmountTimeoutMs = 10000;
const uint32 kPipeTimeoutMs = VMDB_PIPE_TIMEOUT_MS;
// These three paths are relative. They resolve against the context's current path, which each
// public call moves to the connection before it uses them.
const char kRequests[] = "type/sub/mountState/req/#";
const char kNew[] = "type/sub/mountState/new/";
const char kTable[] = "type/sub/mountState/val/path/";

// ---- The requester's side

// Points "mountState/new" at the request once it is free, so that requests of
// several contexts are carried out one after the other; the request's own
// values are written in the same transaction.
template <typename Fill>
VmdbResult MntPost(VmdbCtx *ctx, const std::string &req, int64 deadline, Fill fill) {
  for (;;) {
    VmdbResult r = Vmdb_BeginTransaction(ctx);
    if (r < 0) {
      return r;
    }
    // "new" is read and set within one transaction, so two requesters that both find it empty
    // cannot both claim it: the later commit comes back as VMDB_E_STALE and that requester starts
    // over.
    Bool busy = !VmdbText_Get(ctx, kNew).empty();
    if (!busy) {
      r = fill();
      if (r >= 0) {
        r = Vmdb_Set(ctx, kNew, req.c_str());
      }
      if (r >= 0) {
        r = Vmdb_EndTransaction(ctx, TRUE);
        if (r != VMDB_E_STALE) {
          return r; // committed, or failed for good
        }
        continue; // another request got in first
      }
      // A failed fill or Set drops all that was written, so "new" never points at a half-filled
      // request.
      Vmdb_EndTransaction(ctx, FALSE);
      return r;
    }
    Vmdb_EndTransaction(ctx, FALSE);
    // Waits until "new" is empty again, then goes round the loop instead of claiming it at once,
    // since another waiting context may take it first.
    r = Vmdb_WaitForValue(ctx, kNew, "", TRUE, WaitUntil_RemainingMs(deadline));
    if (r < 0) {
      return r;
    }
    if (r == VMDB_S_FALSE) {
      return VMDB_E_TIMEOUT;
    }
  }
}

// Waits for the request's status: 0 done, the code on error, -41 on time-out.
VmdbResult MntAwait(VmdbCtx *ctx, const std::string &req, int64 deadline) {
  std::string status = req + "status/";
  VmdbResult r = Vmdb_WaitForValue(ctx, status.c_str(), "", FALSE, WaitUntil_RemainingMs(deadline));
  if (r < 0) {
    return r;
  }
  if (r == VMDB_S_FALSE) {
    return VMDB_E_TIMEOUT;
  }
  std::string value = VmdbText_Get(ctx, status);
  if (value == "done") {
    return VMDB_S_OK;
  }
  // The code lies below the status at "error/"; if it cannot be read, the caller still gets
  // VMDB_E_FAIL rather than a success.
  if (value == "error") {
    int32 code = VMDB_E_FAIL;
    Vmdb_GetInt(ctx, (status + "error/").c_str(), &code);
    return code;
  }
  // VmdbCnxServeMountRequest writes only "done" and "error", so a third value means that the two
  // sides no longer agree.
  NOT_IMPLEMENTED();
}

// A request that timed out and was not taken up yet is withdrawn, so that the
// connection does not carry it out later.
void MntWithdraw(VmdbCtx *ctx, const std::string &req, VmdbResult result) {
  if (result != VMDB_E_TIMEOUT || Vmdb_BeginTransaction(ctx) < 0) {
    return;
  }
  // By now "new" may be empty or name another context's request, so it is cleared only while it
  // still names this one. Reading and clearing share a transaction for the same reason.
  if (VmdbText_Get(ctx, kNew) == req) {
    Vmdb_Unset(ctx, kNew);
  }
  Vmdb_EndTransaction(ctx, TRUE);
}

// Makes a request, has fill write its values, points "new" at it and waits for
// its status; *request gets its path (empty when none could be made).
template <typename Fill>
VmdbResult MntRequest(VmdbCtx *ctx, int64 deadline, std::string *request, Fill fill) {
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  request->clear();
  // The index comes back as a path relative to the current one. It is made absolute because the
  // connection reads it from "new" under a current path of its own, and MntWithdraw compares it as
  // text.
  VmdbResult ret = Vmdb_NewArrayIndex(ctx, kRequests, rel);
  if (ret == VMDB_S_OK) {
    ret = Vmdb_GetAbsPath(ctx, rel, abs);
  }
  if (ret < 0) {
    return ret;
  }
  *request = abs;
  ret = MntPost(ctx, *request, deadline, [&]() { return fill(*request); });
  if (ret >= 0) {
    ret = MntAwait(ctx, *request, deadline);
  }
  // Called on every outcome; it does nothing unless the result is VMDB_E_TIMEOUT.
  MntWithdraw(ctx, *request, ret);
  return ret;
}

// Puts the context's current path back when the scope ends, whichever return is taken, because the
// public calls move it to the connection. If the path could not be read, ok() is FALSE and the
// destructor leaves the current path alone, so callers check ok() before they move it.
class MntSavedPath {
 public:
  MntSavedPath(VmdbCtx *ctx) : ctx_(ctx) { ok_ = Vmdb_GetCurrentPath(ctx, path_) == VMDB_S_OK; }
  ~MntSavedPath() {
    if (ok_) {
      Vmdb_SetCurrentPath(ctx_, path_);
    }
  }
  Bool ok() const { return ok_; }
  const char *path() const { return path_; }

 private:
  VmdbCtx *ctx_;
  char path_[VMDB_MAX_PATH];
  Bool ok_;
};

// ---- The connection's side

VmdbDb *MntDb(VmdbCnx *cnx) {
  return Vmdb_GetDb(cnx->ctx);
}

// Compares whole strings, so local must have the form VmdbPath_Join gives, with its final "/":
// "/a/b" would not match a mount at "/a/b/".
Bool MntIsMounted(VmdbCnx *cnx, const std::string &local) {
  for (int32 i = 0; i < cnx->numPaths; i++) {
    if (local == cnx->localPaths[i]) {
      return TRUE;
    }
  }
  return FALSE;
}

// Under the database lock: a mount at, above or below the path.
Bool MntConflicts(VmdbDb *db, const std::string &local) {
  // This finds a mount at the path or above it; the search further down finds one below it.
  if (VmdbDbPrefixFind(db, db->header->mounts, local.c_str()) != NULL) {
    return TRUE;
  }
  PoolRbTree t;
  VmdbTree(db, db->header->mounts, &t);
  // Keys that begin with local stand together in the order, so looking at the first key not less
  // than local is enough. For "/a/b/" a mount at "/a/b/c/" is found and conflicts, while "/a/bc/"
  // does not, thanks to the final "/".
  PoolRbTreeNode *n = PoolRbTree_LowerBound(&t, local.c_str());
  return n != NULL && strncmp(PoolRbTree_NodeKey(&t, n), local.c_str(), local.size()) == 0;
}

Bool MntPipeBroken(VmdbCnx *cnx) {
  return cnx->pipe == NULL || (cnx->pipe->status(cnx->pipe) & VMDB_PIPE_BROKEN) != 0;
}

// The pointers borrow the map's own keys, so the map must outlive the result and stay unchanged.
// They come in the map's order, which lets callers pair them by index with values gathered in the
// same way.
std::vector<const char *> MntKeys(const std::map<std::string, std::string> &set) {
  std::vector<const char *> out;
  for (const auto &kv : set) {
    out.push_back(kv.first.c_str());
  }
  return out;
}

// Subscribes the wanted set (local path -> remote path) and waits for the
// peer's contents.
VmdbResult MntMountSet(VmdbCnx *cnx, const std::map<std::string, std::string> &wanted) {
  if (MntPipeBroken(cnx)) {
    return VMDB_E_PIPE_BROKEN;
  }
  VmdbDb *db = MntDb(cnx);
  // The tree is shared by processes that may map the region at different addresses, so the owner
  // of a mount is stored as an offset, not as a pointer.
  MemOffset self = VmdbOffset(db, cnx);
  std::vector<const char *> locals = MntKeys(wanted);
  std::vector<const char *> remotes;
  for (const auto &kv : wanted) {
    remotes.push_back(kv.second.c_str());
  }

  // One hold of the lock covers the conflict check and the insertion, so no other connection can
  // take a path in between. All the paths are checked before anything is changed, so a conflict on
  // the last one leaves the data of the first in place.
  VmdbDb_Lock(db);
  for (const auto &kv : wanted) {
    if (MntConflicts(db, kv.first)) {
      VmdbDb_Unlock(db);
      return VMDB_E_ALREADY_SUBSCRIBED;
    }
  }
  // Whatever was stored at a new mount goes: the peer's contents replace it.
  for (const char *local : locals) {
    VmdbDb_RemoveSubtree(db, local);
    VmdbChange *c = VmdbChangeNew(db, VMDB_ACTION_UNSET, local, NULL, TRUE);
    VmdbDb_NotifyChanges(db, c, cnx->ctx->record);
    VmdbChangeFreeList(db, c, TRUE);
  }
  PoolRbTree mounts;
  VmdbTree(db, db->header->mounts, &mounts);
  // Counts the entries that went in, so that a failure undoes exactly those: if the third of five
  // fails, the first two are removed.
  size_t inserted = 0;
  for (; inserted < locals.size(); inserted++) {
    if (PoolRbTree_Insert(&mounts, locals[inserted], self) == NULL) {
      break;
    }
  }
  if (inserted < locals.size()) {
    for (size_t i = 0; i < inserted; i++) {
      PoolRbTree_Remove(&mounts, PoolRbTree_Find(&mounts, locals[i]));
    }
    VmdbDb_Unlock(db);
    return VMDB_E_NO_MEMORY;
  }
  // The connection's own list follows only once the shared tree holds every path. From here on a
  // failure has to take the mounts back through VmdbCnxRemoveMounts.
  for (const auto &kv : wanted) {
    VmdbCnxAddMount(cnx, kv.first.c_str(), kv.second.c_str());
  }
  // The lock is released before the pipe is used: the waits below can last up to kPipeTimeoutMs
  // each, and other users of the database must not be held up that long.
  VmdbDb_Unlock(db);

  VmdbResult r = cnx->pipe != NULL ? cnx->pipe->waitForFlush(cnx->pipe, kPipeTimeoutMs)
                                   : VMDB_E_PIPE_BROKEN;
  if (r == VMDB_S_OK) {
    r = VmdbCnxSendSubscribe(cnx, remotes.data(), (int32)remotes.size());
  }
  if (r == VMDB_S_OK) {
    r = cnx->pipe->flushAndWait(cnx->pipe, kPipeTimeoutMs);
  }
  uint32 section = 0;
  Bool refused = FALSE;
  // One deadline for the whole reply, however many sections it has; a peer that sends slowly
  // cannot extend it with each section.
  int64 deadline = WaitUntil_NowMs() + kPipeTimeoutMs;
  // The reply is complete with the PUBLISH section. Sections that come before it are handled by
  // VmdbCnxRecvSection and the loop goes on.
  while (r == VMDB_S_OK && section != VMDB_CNX_SEC_PUBLISH) {
    // Waits only when no message is ready, since one that is already there needs no new arrival.
    if ((cnx->pipe->status(cnx->pipe) & VMDB_PIPE_AVAILABLE) == 0) {
      int left = WaitUntil_RemainingMs(deadline);
      r = left > 0 ? cnx->pipe->waitForMessage(cnx->pipe, (uint32)left) : VMDB_E_TIMEOUT;
      if (r < 0 && (cnx->pipe->status(cnx->pipe) & VMDB_PIPE_AVAILABLE) != 0) {
        r = VMDB_S_OK; // the reply came with the peer's hang-up: it is read first
      }
    }
    if (r != VMDB_S_OK) {
      break;
    }
    // Noted before the section is read: a STATUS that arrives while an update is in flight answers
    // that update and must not be taken for a refusal of this subscription.
    Bool answersUpdate = cnx->updateInFlight;
    r = VmdbCnxRecvSection(cnx, VMDB_CNX_MASK_SUB_MOUNT, &section);
    if (r == VMDB_S_OK && section == VMDB_CNX_SEC_STATUS && !answersUpdate) {
      // The publisher answers a subscription it refuses with STATUS.
      r = cnx->lastStatus < 0 ? cnx->lastStatus : VMDB_E_PIPE_BAD_TOKEN;
      refused = TRUE;
    }
  }
  if (r == VMDB_S_OK) {
    VmdbCnxPump(cnx);
    // The pump may itself end the connection, which leaves the pipe NULL; the mount then counts as
    // failed although its contents had arrived.
    if (cnx->pipe == NULL) {
      r = VMDB_E_PIPE_BROKEN;
    }
  }
  if (r < 0) {
    Log("VmdbCnx %s: mounting failed: (%d) %s\n", cnx->path, (int)r, Vmdb_GetErrorText(r));
    // Takes the mounts back together with whatever part of the peer's contents had been stored
    // there.
    VmdbCnxRemoveMounts(cnx, locals.data(), (int32)locals.size(), TRUE);
    if (cnx->pipe != NULL && !refused) {
      // A reply that broke off, ran out of time or was malformed leaves the
      // stream out of step with the peer: the connection ends, as it does for
      // a bad section at any other time.
      VmdbCnxClose(cnx, r == VMDB_E_TIMEOUT ? VMDB_E_PIPE_BROKEN : r);
    } else if (cnx->pipe != NULL) {
      VmdbCnxPump(cnx); // a refusal keeps the connection: it reads on
    }
  }
  return r;
}

// Ends the mounts of both sets: the data below the first goes too, the data below the second stays
// as local data. The peer is told only if the pipe still works, but the local side is undone in
// either case, so a dead peer cannot keep a mount alive.
void MntUnmountSets(VmdbCnx *cnx, const std::map<std::string, std::string> &withData,
                    const std::map<std::string, std::string> &keepData) {
  std::vector<const char *> drop = MntKeys(withData);
  std::vector<const char *> keep = MntKeys(keepData);
  if (!MntPipeBroken(cnx) && cnx->pipe->waitForFlush(cnx->pipe, kPipeTimeoutMs) == VMDB_S_OK) {
    // Sent with the next flush of the pump.
    VmdbCnxSendEnd(cnx, drop.data(), (int32)drop.size(), keep.data(), (int32)keep.size());
  }
  VmdbCnxRemoveMounts(cnx, drop.data(), (int32)drop.size(), TRUE);
  VmdbCnxRemoveMounts(cnx, keep.data(), (int32)keep.size(), FALSE);
}

Bool MntElementTaken(VmdbCtx *ctx, const char *elem) {
  VmdbCtxLock lock(ctx);
  return VmdbCtxElementTaken(ctx, elem);
}

} // namespace

VmdbResult VmdbMnt_Mount(VmdbCtx *ctx, const char *cnxPath, const char *remotePath,
                         const char *localPath, int32 timeoutMs) {
  // A negative time-out counts as 0. The deadline is a point in time that all waits share: of 5000
  // ms, if 2000 pass before "new" is free, 3000 remain for the status.
  int64 deadline = WaitUntil_NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  MntSavedPath saved(ctx);
  if (!saved.ok()) {
    Warning("VmdbMnt_Mount: Could not get current path.\n");
    return VMDB_E_FAIL;
  }
  char local[VMDB_MAX_PATH];
  char remote[VMDB_MAX_PATH];
  // The local path is resolved against the caller's current path and so has to be joined before
  // that path moves to the connection; the remote one starts from the peer's root. With "/vm/" as
  // current path, "x" gives "/vm/x/" locally and "/x/" remotely.
  if (cnxPath == NULL || remotePath == NULL || localPath == NULL ||
      VmdbPath_Join(saved.path(), localPath, local) < 0 ||
      VmdbPath_Join("/", remotePath, remote) < 0 || Vmdb_SetCurrentPath(ctx, cnxPath) < 0) {
    return VMDB_E_FAIL;
  }
  // An early check that can name the culprit in a warning. It sees only equal paths in this
  // connection's table; a path above or below a mount, or one taken by another connection, is
  // refused later by MntMountSet under the database lock.
  for (const std::string &elem : VmdbText_Elements(ctx, kTable)) {
    std::string l = VmdbText_Get(ctx, elem + "local/");
    std::string r = VmdbText_Get(ctx, elem + "remote/");
    if (l == local) {
      Warning("The local path %s is busy. Remote path %s is already mounted there.\n", local,
              r.c_str());
      return VMDB_E_FAIL;
    }
    if (r == remote) {
      Warning("Remote path %s is already mounted at %s. Multiple mounts not supported.\n", remote,
              l.c_str());
      return VMDB_E_FAIL;
    }
  }
  std::string req;
  // The element gets no "present" value, which the connection reads as a wish to mount.
  VmdbResult ret = MntRequest(ctx, deadline, &req, [&](const std::string &request) {
    char e[VMDB_MAX_PATH];
    VmdbResult r = Vmdb_NewArrayIndex(ctx, (request + "val/path/#").c_str(), e);
    char elem[VMDB_MAX_PATH];
    if (r == VMDB_S_OK) {
      r = Vmdb_GetAbsPath(ctx, e, elem);
    }
    if (r == VMDB_S_OK) {
      r = Vmdb_Set(ctx, (std::string(elem) + "local/").c_str(), local);
    }
    if (r == VMDB_S_OK) {
      r = Vmdb_Set(ctx, (std::string(elem) + "remote/").c_str(), remote);
    }
    return r;
  });
  // The request is of no use once its status has been read, so it goes after a failure as well.
  // Its path is absolute, so the current path does not matter here.
  if (!req.empty()) {
    Vmdb_Unset(ctx, req.c_str());
  }
  return ret;
}

VmdbResult VmdbMnt_Unmount(VmdbCtx *ctx, const char *cnxPath, const char *localPath, Bool doUnset) {
  int64 deadline = WaitUntil_NowMs() + kUnmountTimeoutMs;
  MntSavedPath saved(ctx);
  if (!saved.ok()) {
    Warning("VmdbMnt_Mount: Could not get current path.\n");
    return VMDB_E_FAIL;
  }
  char local[VMDB_MAX_PATH];
  local[0] = '\0';
  // A NULL localPath means all mounts of the connection; local then stays empty and is not used.
  if (cnxPath == NULL || (localPath != NULL && VmdbPath_Join(saved.path(), localPath, local) < 0) ||
      Vmdb_SetCurrentPath(ctx, cnxPath) < 0) {
    return VMDB_E_FAIL;
  }
  std::string req;
  VmdbResult ret = MntRequest(ctx, deadline, &req, [&](const std::string &request) {
    // The request's elements start as a view of the table.
    for (const std::string &elem : VmdbText_Elements(ctx, request + "val/path/")) {
      // Elements passed over still describe existing mounts, which the connection finds present
      // and mounted and leaves as they are. If nothing matches, the request changes nothing and
      // still succeeds.
      if (localPath != NULL && VmdbText_Get(ctx, elem + "local/") != local) {
        continue;
      }
      VmdbResult r = Vmdb_SetBool(ctx, (elem + "present/").c_str(), FALSE);
      if (r == VMDB_S_OK) {
        r = Vmdb_SetBool(ctx, (elem + "doUnset/").c_str(), doUnset);
      }
      if (r < 0) {
        return r;
      }
    }
    return (VmdbResult)VMDB_S_OK;
  });
  if (doUnset && !req.empty()) {
    Vmdb_Unset(ctx, req.c_str());
  }
  return ret;
}

// Mounts several names in one request, so that they are subscribed together and a conflict at one
// refuses all new ones. There is no early look at the table as in VmdbMnt_Mount: a path this
// connection has already mounted is skipped by it, so repeating a list succeeds.
VmdbResult VmdbMnt_MountList(VmdbCtx *ctx, const char *cnxPath, const char *remoteBase,
                             const char *localBase, const char *const *names, int32 count,
                             int32 timeoutMs) {
  int64 deadline = WaitUntil_NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  MntSavedPath saved(ctx);
  if (!saved.ok()) {
    Warning("VmdbMnt_MountList: Could not get current path.\n");
    return VMDB_E_FAIL;
  }
  char local[VMDB_MAX_PATH];
  char remote[VMDB_MAX_PATH];
  if (cnxPath == NULL || remoteBase == NULL || localBase == NULL || names == NULL || count <= 0 ||
      VmdbPath_Join(saved.path(), localBase, local) < 0 ||
      VmdbPath_Join("/", remoteBase, remote) < 0) {
    return VMDB_E_INVALID_ARG;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int32 i = 0; i < count; i++) {
    char l[VMDB_MAX_PATH];
    char r[VMDB_MAX_PATH];
    // Each name is joined to both bases: "cpu" with "/vm/" and "/host/" gives "/vm/cpu/" and
    // "/host/cpu/". A name that starts with "/" replaces both bases, so the two paths come out
    // equal.
    if (names[i] == NULL || VmdbPath_Join(local, names[i], l) < 0 ||
        VmdbPath_Join(remote, names[i], r) < 0) {
      return VMDB_E_BAD_PATH;
    }
    pairs.emplace_back(l, r);
  }
  if (Vmdb_SetCurrentPath(ctx, cnxPath) < 0) {
    return VMDB_E_FAIL;
  }
  std::string req;
  VmdbResult ret = MntRequest(ctx, deadline, &req, [&](const std::string &request) {
    for (const auto &p : pairs) {
      char e[VMDB_MAX_PATH];
      char elem[VMDB_MAX_PATH];
      VmdbResult r = Vmdb_NewArrayIndex(ctx, (request + "val/path/#").c_str(), e);
      if (r == VMDB_S_OK) {
        r = Vmdb_GetAbsPath(ctx, e, elem);
      }
      if (r == VMDB_S_OK) {
        r = Vmdb_Set(ctx, (std::string(elem) + "local/").c_str(), p.first.c_str());
      }
      if (r == VMDB_S_OK) {
        r = Vmdb_Set(ctx, (std::string(elem) + "remote/").c_str(), p.second.c_str());
      }
      if (r < 0) {
        return r;
      }
    }
    return (VmdbResult)VMDB_S_OK;
  });
  if (!req.empty()) {
    Vmdb_Unset(ctx, req.c_str());
  }
  return ret;
}

// Ends the connection's mounts at or below prefix and keeps their data; with removeLocal, the
// whole local subtree is then removed in one step, including data that never belonged to a mount.
VmdbResult VmdbMnt_UnmountPrefix(VmdbCtx *ctx, const char *cnxPath, const char *prefix,
                                 Bool removeLocal, int32 timeoutMs) {
  int64 deadline = WaitUntil_NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  char local[VMDB_MAX_PATH];
  VmdbResult ret;
  {
    MntSavedPath saved(ctx);
    if (!saved.ok()) {
      Warning("VmdbMnt_UnmountPrefix: Could not get current path.\n");
      return VMDB_E_FAIL;
    }
    if (cnxPath == NULL || prefix == NULL || VmdbPath_Join(saved.path(), prefix, local) < 0 ||
        Vmdb_SetCurrentPath(ctx, cnxPath) < 0) {
      return VMDB_E_FAIL;
    }
    // local ends in "/", so "/a/b/" matches mounts at "/a/b/" and "/a/b/c/" but not one at
    // "/a/bc/".
    auto matches = [&](const std::string &elem) {
      return VmdbText_Get(ctx, elem + "local/").compare(0, strlen(local), local) == 0;
    };
    Bool any = FALSE;
    for (const std::string &elem : VmdbText_Elements(ctx, kTable)) {
      any = any || matches(elem);
    }
    // The result when there is nothing to unmount: no request is made, and since the value is not
    // negative, removeLocal is still honoured below.
    ret = VMDB_S_FALSE;
    if (any) {
      std::string req;
      ret = MntRequest(ctx, deadline, &req, [&](const std::string &request) {
        // The request's elements start as a view of the table.
        for (const std::string &elem : VmdbText_Elements(ctx, request + "val/path/")) {
          if (!matches(elem)) {
            continue;
          }
          VmdbResult r = Vmdb_SetBool(ctx, (elem + "present/").c_str(), FALSE);
          if (r == VMDB_S_OK) {
            r = Vmdb_SetBool(ctx, (elem + "doUnset/").c_str(), FALSE);
          }
          if (r < 0) {
            return r;
          }
        }
        return (VmdbResult)VMDB_S_OK;
      });
      if (!req.empty()) {
        Vmdb_Unset(ctx, req.c_str());
      }
    }
  }
  if (ret >= 0 && removeLocal) {
    VmdbResult r = Vmdb_Unset(ctx, local);
    // Having nothing to remove is no failure; ret then keeps the result of the unmount.
    if (r < 0 && r != VMDB_E_NOT_FOUND) {
      ret = r;
    }
  }
  return ret;
}

void VmdbCnxServeMountRequest(VmdbCnx *cnx) {
  VmdbCtx *ctx = cnx->ctx;
  std::string role(cnx->rolePath);
  std::string newPath = role + "mountState/new/";
  // The context is privileged only while it handles the connection's own mountState; each way out
  // of this function has to take the privilege back.
  Vmdb_SetCtxParam(ctx, VMDB_P_PRIVILEGED, 1);
  std::string req = VmdbText_Get(ctx, newPath);
  if (req.empty()) {
    Vmdb_SetCtxParam(ctx, VMDB_P_PRIVILEGED, 0);
    return;
  }
  Bool sub = cnx->mode == VMDB_CNX_SUB;
  std::map<std::string, std::string> wanted, dropWith, dropKeep;
  for (const std::string &elem : VmdbText_Elements(ctx, req + "val/path/")) {
    char local[VMDB_MAX_PATH];
    std::string l = VmdbText_Get(ctx, elem + "local/");
    if (l.empty() || VmdbPath_Join("/", l.c_str(), local) < 0) {
      continue;
    }
    // These defaults count: a mount request writes neither value, and must read as present.
    Bool present = TRUE;
    Bool doUnset = FALSE;
    Vmdb_GetBool(ctx, (elem + "present/").c_str(), &present);
    std::string remote;
    // Only a subscriber has remote paths and a choice about the data. On the other side doUnset
    // stays FALSE, so a mount dropped there keeps its data.
    if (sub) {
      Vmdb_GetBool(ctx, (elem + "doUnset/").c_str(), &doUnset);
      char r[VMDB_MAX_PATH];
      std::string rv = VmdbText_Get(ctx, elem + "remote/");
      if (!rv.empty()) {
        if (VmdbPath_Join("/", rv.c_str(), r) < 0) {
          continue;
        }
        remote = r;
      }
    }
    Bool mounted = MntIsMounted(cnx, local);
    // Sorts the element by what is asked and what exists. An element that already matches the
    // state falls into no set, which is why a request may carry the whole table.
    if (present) {
      if (!mounted && (!sub || !remote.empty())) {
        wanted[local] = remote;
      }
    } else if (mounted) {
      (doUnset ? dropWith : dropKeep)[local] = remote;
    }
  }
  VmdbResult ret = VMDB_S_OK;
  if (!wanted.empty()) {
    if (!sub) {
      ret = VMDB_E_INVALID_ARG;
    } else {
      // The privilege is off while the peer's contents are received.
      Vmdb_SetCtxParam(ctx, VMDB_P_PRIVILEGED, 0);
      ret = MntMountSet(cnx, wanted);
      Vmdb_SetCtxParam(ctx, VMDB_P_PRIVILEGED, 1);
    }
  }
  // Unmounts run only after the mounts of the same request have succeeded, so a failed request
  // ends no existing mount by this path.
  if (ret == VMDB_S_OK && (!dropWith.empty() || !dropKeep.empty())) {
    MntUnmountSets(cnx, dropWith, dropKeep);
  }
  // The status, its error code and the clearing of "new" are committed together: a requester woken
  // by "error" finds the code, and the next request cannot start before this one has its answer.
  if (Vmdb_BeginTransaction(ctx) == VMDB_S_OK) {
    std::string status = req + "status/";
    if (ret == VMDB_S_OK) {
      Vmdb_Set(ctx, status.c_str(), "done");
    } else {
      Vmdb_Set(ctx, status.c_str(), "error");
      Vmdb_SetInt(ctx, (status + "error/").c_str(), ret);
    }
    Vmdb_Unset(ctx, newPath.c_str());
    Vmdb_EndTransaction(ctx, TRUE);
  }
  Vmdb_SetCtxParam(ctx, VMDB_P_PRIVILEGED, 0);
  VmdbCnxUpdateMountStateVal(cnx);
  // MntPipeBroken is also TRUE for a NULL pipe, so the first test keeps a connection that was
  // already closed from being closed again.
  if (cnx->pipe != NULL && MntPipeBroken(cnx)) {
    VmdbCnxClose(cnx, ret < 0 ? ret : VMDB_E_PIPE_BROKEN);
  }
}

void VmdbCnxUpdateMountStateVal(VmdbCnx *cnx) {
  VmdbCtx *keeper = NULL;
  // Works on a clone, so that the privilege and the transaction used here do not touch those of
  // the connection's context.
  if (Vmdb_CloneCtx(cnx->ctx, 0, &keeper) < 0) {
    return;
  }
  Vmdb_SetCtxParam(keeper, VMDB_P_PRIVILEGED, 1);
  VmdbResult r = VMDB_S_OK;
  // When the connection's element is not taken, nothing is written and r stays VMDB_S_OK, so no
  // warning follows.
  if (MntElementTaken(keeper, cnx->path) && (r = Vmdb_BeginTransaction(keeper)) == VMDB_S_OK) {
    std::string table = std::string(cnx->rolePath) + "mountState/val/path/";
    // The table is emptied and written anew in one transaction, so readers see the former table or
    // the new one, never a mixture.
    r = Vmdb_Unset(keeper, table.c_str());
    for (int32 i = 0; r >= 0 && i < cnx->numPaths; i++) {
      char elem[32];
      // Indexes start at 1 and are written in hex: the tenth path becomes "#a/", the sixteenth
      // "#10/".
      snprintf(elem, sizeof elem, "#%x/", (unsigned)(i + 1));
      std::string e = table + elem;
      r = Vmdb_Set(keeper, (e + "local/").c_str(), cnx->localPaths[i]);
      if (r >= 0 && cnx->mode == VMDB_CNX_SUB) {
        r = Vmdb_Set(keeper, (e + "remote/").c_str(), cnx->remotePaths[i]);
      }
    }
    // Commits only if every write succeeded; the result of ending the transaction counts only when
    // no earlier error has to be kept.
    VmdbResult end = Vmdb_EndTransaction(keeper, r >= 0);
    if (r >= 0) {
      r = end;
    }
  }
  if (r < 0 && r != VMDB_E_DISTRIBUTED_COMMIT) {
    Warning("VmdbCnxUpdateMountStateVal failed: %s\n", Vmdb_GetErrorText(r));
  }
  Vmdb_FreeCtx(keeper);
}
