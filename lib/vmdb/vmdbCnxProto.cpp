// The connection protocol. Every section is a name item, items, and a closing
// "\n" item; record paths travel relative to their section's base, each sent as
// the number of leading bytes it shares with the previous record's and the
// rest. In the publisher role, command-slot components ("##id") carry the
// connection's tag in the local store and lose it on the wire.
#include "lib/vmdb/vmdbCnxProto.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/user/log.h"

namespace {

const char kSep[] = "\n";

// ---- Items

VmdbDb *VmdbCnxDb(VmdbCnx *cnx) {
  return Vmdb_GetDb(cnx->ctx);
}

VmdbResult VmdbCnxWrite(VmdbCnx *cnx, const char *s) {
  if (cnx->pipe == NULL) {
    return VMDB_E_PIPE_BROKEN;
  }
  return cnx->pipe->writeStr(cnx->pipe, s);
}

VmdbResult VmdbCnxWriteInt(VmdbCnx *cnx, int64 n) {
  char buf[32];
  *std::to_chars(buf, buf + sizeof buf - 1, n).ptr = '\0';
  return VmdbCnxWrite(cnx, buf);
}

// A run of writes that keeps the first failure.
class VmdbCnxOut {
 public:
  explicit VmdbCnxOut(VmdbCnx *cnx) : cnx_(cnx) {}
  VmdbCnxOut &operator<<(const char *s) {
    if (ret_ == VMDB_S_OK) {
      ret_ = VmdbCnxWrite(cnx_, s);
    }
    return *this;
  }
  VmdbCnxOut &operator<<(const std::string &s) { return *this << s.c_str(); }
  VmdbCnxOut &Int(int64 n) {
    if (ret_ == VMDB_S_OK) {
      ret_ = VmdbCnxWriteInt(cnx_, n);
    }
    return *this;
  }
  VmdbCnxOut &Hex(uint64 n) {
    char buf[32];
    *std::to_chars(buf, buf + sizeof buf - 1, n, 16).ptr = '\0';
    return *this << buf;
  }
  VmdbResult result() const { return ret_; }

 private:
  VmdbCnx *cnx_;
  VmdbResult ret_ = VMDB_S_OK;
};

// One item inside a section: the message may not end before the section does.
VmdbResult VmdbCnxRead(VmdbCnx *cnx, char *buf, uint32 size) {
  if (cnx->pipe == NULL) {
    return VMDB_E_PIPE_BROKEN;
  }
  VmdbResult r = cnx->pipe->readStr(cnx->pipe, buf, size);
  if (r == VMDB_E_PIPE_WOULD_BLOCK) {
    return VMDB_E_PIPE_BAD_TOKEN;
  }
  return r < 0 ? r : VMDB_S_OK;
}

// An unbounded item (values, defaults, words) in the connection's memory; NULL
// for the empty item.
VmdbResult VmdbCnxAllocRead(VmdbCnx *cnx, char **out) {
  *out = NULL;
  if (cnx->pipe == NULL) {
    return VMDB_E_PIPE_BROKEN;
  }
  VmdbResult r = cnx->pipe->allocReadStr(cnx->pipe, &cnx->allocator, out);
  if (r == VMDB_E_PIPE_WOULD_BLOCK) {
    return VMDB_E_PIPE_BAD_TOKEN;
  }
  return r < 0 ? r : VMDB_S_OK;
}

void VmdbCnxFreeText(VmdbCnx *cnx, char *s) {
  if (s != NULL) {
    cnx->allocator.free(&cnx->allocator, s);
  }
}

char *VmdbCnxDup(VmdbCnx *cnx, const char *s) {
  return MemAllocator_Strdup(&cnx->allocator, s);
}

// Skips items up to and including the next "\n"; an empty item is malformed.
VmdbResult VmdbCnxSkipToSep(VmdbCnx *cnx) {
  for (;;) {
    char *s;
    VmdbResult r = VmdbCnxAllocRead(cnx, &s);
    if (r < 0) {
      return r;
    }
    if (s == NULL) {
      return VMDB_E_PIPE_BAD_TOKEN;
    }
    Bool sep = strcmp(s, kSep) == 0;
    VmdbCnxFreeText(cnx, s);
    if (sep) {
      return VMDB_S_OK;
    }
  }
}

Bool VmdbCnxIsSep(const char *s) {
  return strcmp(s, kSep) == 0;
}

// A whole decimal number within [min, max].
Bool VmdbCnxParseInt(const char *s, int64 min, int64 max, int64 *out) {
  if (!isdigit((unsigned char)s[0]) && !(s[0] == '-' && isdigit((unsigned char)s[1]))) {
    return FALSE;
  }
  char *end;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) {
    return FALSE;
  }
  *out = v;
  return TRUE;
}

// ---- Paths

// Components of an absolute path, or of a relative one ("" is the base itself),
// each ending in "/", none of them empty, "." or "..".
Bool VmdbCnxPathIsSafe(const std::string &p, Bool absolute) {
  if (p.empty()) {
    return !absolute;
  }
  if ((p[0] == '/') != absolute || p.back() != '/' || p.size() >= VMDB_MAX_PATH) {
    return FALSE;
  }
  size_t start = absolute ? 1 : 0;
  while (start < p.size()) {
    size_t slash = p.find('/', start);
    std::string comp = p.substr(start, slash - start);
    if (comp.empty() || comp == "." || comp == "..") {
      return FALSE;
    }
    start = slash + 1;
  }
  return TRUE;
}

Bool VmdbCnxHasPrefix(const std::string &path, const char *prefix) {
  return strncmp(path.c_str(), prefix, strlen(prefix)) == 0;
}

std::string VmdbCnxSchemaForm(const std::string &path) {
  char out[VMDB_MAX_PATH];
  if (VmdbPath_ToSchemaPath(path.c_str(), out) < 0) {
    return path;
  }
  return out;
}

// The components of a relative path, each with its "/".
std::vector<std::string> VmdbCnxComponents(const std::string &rel) {
  std::vector<std::string> comps;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) {
      comps.push_back(rel.substr(start));
      break;
    }
    comps.push_back(rel.substr(start, slash - start + 1));
    start = slash + 1;
  }
  return comps;
}

// The components of rel that begin with "##": in the publisher role they carry
// the connection tag locally. The tagged form is returned even when it is too
// long for a path, so that the caller refuses it: falling back to the bare form
// would let a peer make a slot that looks like one of ours.
std::string VmdbCnxAddTag(VmdbCnx *cnx, const std::string &rel) {
  if (cnx->mode != VMDB_CNX_PUB || cnx->tag == NULL || rel.find("##") == std::string::npos) {
    return rel;
  }
  std::string out;
  for (std::string comp : VmdbCnxComponents(rel)) {
    if (comp.compare(0, 2, "##") == 0) {
      comp.insert(2, cnx->tag);
    }
    out += comp;
  }
  return out;
}

// The wire form of rel in the publisher role: our tag removed from command-slot
// components; FALSE when one carries another connection's tag or none.
Bool VmdbCnxStripTag(VmdbCnx *cnx, const std::string &rel, std::string *out) {
  if (cnx->mode != VMDB_CNX_PUB || rel.find("##") == std::string::npos) {
    *out = rel;
    return TRUE;
  }
  const char *tag = cnx->tag != NULL ? cnx->tag : "";
  size_t tagLen = strlen(tag);
  out->clear();
  for (std::string comp : VmdbCnxComponents(rel)) {
    if (comp.compare(0, 2, "##") == 0) {
      if (tagLen == 0 || comp.compare(2, tagLen, tag) != 0) {
        return FALSE;
      }
      comp.erase(2, tagLen);
    }
    *out += comp;
  }
  return TRUE;
}

// Record paths as sent: the count of bytes shared with the previous one and the
// rest.
class VmdbCnxPathWriter {
 public:
  void Write(VmdbCnxOut *out, const std::string &rel) {
    size_t n = 0;
    while (n < prev_.size() && n < rel.size() && prev_[n] == rel[n]) {
      n++;
    }
    out->Int((int64)n) << rel.substr(n);
    prev_ = rel;
  }

 private:
  std::string prev_;
};

VmdbResult VmdbCnxReadPath(VmdbCnx *cnx, std::string *prev, std::string *rel) {
  char count[64];
  VmdbResult r = VmdbCnxRead(cnx, count, sizeof count);
  if (r < 0) {
    return r == VMDB_E_BUFFER_TOO_SMALL ? VMDB_E_PIPE_BAD_TOKEN : r;
  }
  size_t digits = strlen(count);
  if (digits == 0 || digits > 9 || strspn(count, "0123456789") != digits) {
    return VMDB_E_PIPE_BAD_TOKEN;
  }
  size_t n = (size_t)atol(count);
  if (n > prev->size()) {
    return VMDB_E_PIPE_BAD_TOKEN;
  }
  char rest[256];
  r = VmdbCnxRead(cnx, rest, sizeof rest);
  if (r < 0) {
    return r;
  }
  if (n + strlen(rest) >= sizeof rest) {
    return VMDB_E_BUFFER_TOO_SMALL;
  }
  *rel = prev->substr(0, n) + rest;
  *prev = *rel;
  return VMDB_S_OK;
}

// The path of mount i as the peer names it: the remote path for a subscriber,
// the subscribed (local) path for a publisher.
const char *VmdbCnxPeerPath(VmdbCnx *cnx, int32 i) {
  return cnx->mode == VMDB_CNX_SUB ? cnx->remotePaths[i] : cnx->localPaths[i];
}

// The local form of a received base path, and the local path of the mount or
// subscription it lies in. Subscriber: through the mount arrays; publisher: the
// base itself, which must lie in a subscribed path.
VmdbResult VmdbCnxLocalBase(VmdbCnx *cnx, const std::string &base, std::string *local,
                            std::string *mount) {
  if (!VmdbCnxPathIsSafe(base, TRUE)) {
    Warning("VmdbCnx: refusing the base path %s\n", base.c_str());
    return VMDB_E_PIPE_BAD_TOKEN;
  }
  for (int32 i = 0; i < cnx->numPaths; i++) {
    const char *from = VmdbCnxPeerPath(cnx, i);
    if (from != NULL && VmdbCnxHasPrefix(base, from)) {
      *mount = cnx->localPaths[i];
      *local = *mount + base.substr(strlen(from));
      if (local->size() >= VMDB_MAX_PATH) {
        return VMDB_E_BAD_PATH;
      }
      return VMDB_S_OK;
    }
  }
  return VMDB_E_BAD_PATH;
}

// The path a subscriber writes for a local one (its remote form); a publisher
// writes its own. FALSE when the path is not mounted.
Bool VmdbCnxWirePath(VmdbCnx *cnx, const std::string &local, std::string *wire) {
  if (cnx->mode != VMDB_CNX_SUB) {
    *wire = local;
    return TRUE;
  }
  for (int32 i = 0; i < cnx->numPaths; i++) {
    if (cnx->localPaths[i] != NULL && cnx->remotePaths[i] != NULL &&
        VmdbCnxHasPrefix(local, cnx->localPaths[i])) {
      *wire = cnx->remotePaths[i] + local.substr(strlen(cnx->localPaths[i]));
      return TRUE;
    }
  }
  return FALSE;
}

const char *VmdbCnxText(VmdbDb *db, MemOffset off) {
  const char *s = VmdbText(db, off);
  return s != NULL ? s : "";
}

// ---- Mount arrays

// A publisher's new subscribed path, at the end of its array.
VmdbResult VmdbCnxAddSubscription(VmdbCnx *cnx, const char *path) {
  MemAllocator *a = &cnx->allocator;
  size_t n = (size_t)cnx->numPaths + 1;
  char **paths = (char **)a->realloc(a, cnx->localPaths, n * sizeof(char *));
  if (paths == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  cnx->localPaths = paths;
  paths[n - 1] = VmdbCnxDup(cnx, path);
  if (paths[n - 1] == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  cnx->numPaths = (int32)n;
  return VMDB_S_OK;
}

// ---- Writing sections

// A walk over the store that writes one record per entry below a base.
struct VmdbCnxWalk {
  VmdbCnx *cnx;
  VmdbCnxOut *out;
  VmdbCnxPathWriter paths;
  size_t baseLen;
};

int VmdbCnxSendSchemaNode(void *data, const char *, const char *key, const void *entry) {
  VmdbCnxWalk *w = (VmdbCnxWalk *)data;
  VmdbDb *db = VmdbCnxDb(w->cnx);
  const VmdbSchemaNode *node = (const VmdbSchemaNode *)entry;
  VmdbCnxOut &out = *w->out;
  out << "0";
  w->paths.Write(&out, key + w->baseLen);
  out.Int((int64)(int32)node->flags).Int(node->type)
      << VmdbCnxText(db, node->defaultValue) << VmdbCnxText(db, node->aliasLink)
      << VmdbCnxText(db, node->aliasBase) << VmdbCnxText(db, node->xrefTarget);
  out.Int(node->enumCount);
  const MemOffset *words = (const MemOffset *)VmdbMem(db, node->enumWords);
  for (int32 i = 0; words != NULL && i < node->enumCount; i++) {
    out << VmdbCnxText(db, words[i]);
  }
  out << kSep;
  return out.result();
}

// Whether the peer may see a value: the peer-read flag of its node and, for a
// publisher, the connection user's right to read it.
Bool VmdbCnxPeerMayRead(VmdbCnx *cnx, VmdbTuple *tuple, const char *path, const char *value) {
  VmdbDb *db = VmdbCnxDb(cnx);
  const VmdbSchemaNode *node = VmdbDbSchemaOf(db, path);
  if (node == NULL || (node->flags & VMDB_SCHEMA_FLAG_READ) == 0) {
    return FALSE;
  }
  return cnx->mode != VMDB_CNX_PUB ||
         VmdbCtxCheckAccess(cnx->ctx, tuple, path, VMDB_ACTION_READ, value) >= 0;
}

// What of a change goes out with an update: in the publisher role only what
// the peer may read; in the subscriber role, besides that, the peer's own set
// or unset of a node whose word lets peers make it but not read it (a password
// input, a key in a request copy), so that the write reaches the database that
// owns the node. Such a set goes with its value, such an unset without the
// value it removed. FALSE: the change stays here.
static Bool VmdbCnxSendsChange(VmdbCnx *cnx, const VmdbChange *c, const char **value) {
  if (VmdbCnxPeerMayRead(cnx, NULL, c->path, *value)) {
    return TRUE;
  }
  if (cnx->mode == VMDB_CNX_PUB || c->action == VMDB_ACTION_READ) {
    return FALSE;
  }
  const VmdbSchemaNode *node = VmdbDbSchemaOf(VmdbCnxDb(cnx), c->path);
  uint32 bit = c->action == VMDB_ACTION_SET ? VMDB_SCHEMA_FLAG_SET : VMDB_SCHEMA_FLAG_UNSET;
  if (node == NULL || (node->flags & bit) == 0) {
    return FALSE;
  }
  if (c->action != VMDB_ACTION_SET) {
    *value = NULL;
  }
  return TRUE;
}

void VmdbCnxWriteTuple(VmdbCnxOut *out, VmdbCnxPathWriter *paths, const std::string &rel,
                       uint32 kind, uint64 version, const char *value) {
  out->Int(kind);
  paths->Write(out, rel);
  out->Hex(version) << (value != NULL ? value : "") << kSep;
}

int VmdbCnxSendTuple(void *data, const char *, const char *key, const void *entry) {
  VmdbCnxWalk *w = (VmdbCnxWalk *)data;
  VmdbDb *db = VmdbCnxDb(w->cnx);
  VmdbTuple *tuple = (VmdbTuple *)entry;
  const char *value = tuple->present ? VmdbCnxText(db, tuple->value) : NULL;
  std::string rel;
  if (!VmdbCnxPeerMayRead(w->cnx, tuple, key, value) ||
      !VmdbCnxStripTag(w->cnx, key + w->baseLen, &rel)) {
    return 0;
  }
  VmdbCnxWriteTuple(w->out, &w->paths, rel, tuple->present ? VMDB_ACTION_SET : VMDB_ACTION_UNSET,
                    tuple->version, value);
  return w->out->result();
}

// One SCHEMA or TUPLES section per local path with what the store holds below
// it: schema records relative to the path's schema form, tuples to the path.
VmdbResult VmdbCnxSendStore(VmdbCnx *cnx, const char *const *paths, int32 count, Bool schema) {
  VmdbDb *db = VmdbCnxDb(cnx);
  for (int32 i = 0; i < count; i++) {
    std::string wire;
    if (!VmdbCnxWirePath(cnx, paths[i], &wire)) {
      continue;
    }
    std::string base = schema ? VmdbCnxSchemaForm(paths[i]) : std::string(paths[i]);
    VmdbCnxOut out(cnx);
    out << (schema ? "SCHEMA" : "TUPLES") << wire << kSep;
    VmdbCnxWalk walk{cnx, &out, VmdbCnxPathWriter(), base.size()};
    if (out.result() == VMDB_S_OK) {
      VmdbDb_ForEach(db, base.c_str(), schema, schema ? VmdbCnxSendSchemaNode : VmdbCnxSendTuple,
                     &walk);
    }
    out << kSep;
    if (out.result() < 0) {
      return out.result();
    }
  }
  return VMDB_S_OK;
}

// ---- Reading sections

VmdbResult VmdbCnxRecvVersion(VmdbCnx *cnx) {
  char major[16];
  char minor[16];
  VmdbResult r = VmdbCnxRead(cnx, major, sizeof major);
  if (r == VMDB_S_OK) {
    r = VmdbCnxRead(cnx, minor, sizeof minor);
  }
  if (r == VMDB_S_OK) {
    r = VmdbCnxSkipToSep(cnx);
  }
  if (r == VMDB_S_OK) {
    r = VmdbCnxSkipToSep(cnx);
  }
  if (r < 0) {
    return r;
  }
  int64 maj = -1;
  int64 min = -1;
  Bool parsed = VmdbCnxParseInt(major, INT32_MIN, INT32_MAX, &maj) &&
                VmdbCnxParseInt(minor, INT32_MIN, INT32_MAX, &min);
  if (parsed) {
    cnx->peerMajor = (int32)maj;
    cnx->peerMinor = (int32)min;
  }
  if (cnx->mode == VMDB_CNX_SUB) {
    return parsed ? VMDB_S_OK : VMDB_E_PIPE_BAD_VERSION;
  }
  VmdbResult code = parsed && maj == VMDB_CNX_VERSION_MAJOR && min == VMDB_CNX_VERSION_MINOR
                        ? VMDB_S_OK
                        : VMDB_E_PIPE_BAD_VERSION;
  r = VmdbCnxSendVersion(cnx);
  if (r == VMDB_S_OK) {
    r = VmdbCnxSendStatus(cnx, code);
  }
  if (r == VMDB_S_OK && code < 0) {
    // The connection closes on this answer: it has to leave first.
    cnx->pipe->flushAndWait(cnx->pipe, 1000);
  }
  return r < 0 ? r : code;
}

VmdbResult VmdbCnxRecvStatus(VmdbCnx *cnx, const char *arg) {
  VmdbResult r = VmdbCnxSkipToSep(cnx);
  if (r < 0) {
    return r;
  }
  int64 code;
  if (!VmdbCnxParseInt(arg, INT32_MIN, INT32_MAX, &code)) {
    return VMDB_E_PIPE_BAD_TOKEN;
  }
  cnx->lastStatus = (VmdbResult)code;
  VmdbCnxAsyncUpdate *u = cnx->asyncHead;
  // Only an update that was sent is answered; one still queued waits its turn.
  if (cnx->mode == VMDB_CNX_SUB && u != NULL && cnx->updateInFlight) {
    cnx->asyncHead = u->next;
    if (cnx->asyncHead == NULL) {
      cnx->asyncTail = NULL;
    }
    VmdbDb *db = VmdbCnxDb(cnx);
    if (code >= 0) {
      VmdbDb_ApplyLocal(db, u->changes, u->committer);
    } else {
      for (VmdbChange *c = u->changes; c != NULL; c = c->next) {
        c->result = (VmdbResult)code;
      }
      VmdbDb_NotifyChanges(db, u->changes, u->committer);
      if (u->changes != NULL && u->changes->completionArg == 0) {
        Warning("------------------------------------------------------------\n");
        Warning("Bug 68812: Unhandled async transaction failure. %d %s\n", (int)code,
                Vmdb_GetErrorText((VmdbResult)code));
        for (VmdbChange *c = u->changes; c != NULL; c = c->next) {
          Warning("%s action:%u, testAndSet:%u, seq:%u\n", c->path, (unsigned)c->action,
                  (unsigned)c->testAndSet, (unsigned)c->seq);
        }
        Warning("\n");
        Warning("BUG FILING INSTRUCTIONS:\n");
        Warning("Please submit the UI and RUX log files.  Backtraces and core\n");
        Warning("dumps are not necessary.\n");
        Warning("------------------------------------------------------------\n");
      }
    }
    VmdbChangeFreeList(db, u->changes, TRUE);
    VmdbCnxFreeText(cnx, u->basePath);
    cnx->allocator.free(&cnx->allocator, u);
  }
  cnx->updateInFlight = FALSE;
  return VMDB_S_OK;
}

// Reads the list of paths of SUBSCRIBE or END, each followed by "\n".
VmdbResult VmdbCnxReadPathList(VmdbCnx *cnx, uint32 limit, std::vector<std::string> *paths) {
  std::vector<char> buf(limit + 1);
  for (;;) {
    VmdbResult r = VmdbCnxRead(cnx, buf.data(), (uint32)buf.size());
    if (r < 0) {
      return r;
    }
    if (VmdbCnxIsSep(buf.data())) {
      return VMDB_S_OK;
    }
    paths->push_back(buf.data());
    r = VmdbCnxSkipToSep(cnx);
    if (r < 0) {
      return r;
    }
  }
}

Bool VmdbCnxHasBareTemplate(const std::string &path) {
  return path.find("/#/") != std::string::npos || path.find("/##/") != std::string::npos;
}

VmdbResult VmdbCnxRecvSubscribe(VmdbCnx *cnx) {
  std::vector<std::string> paths;
  VmdbResult r = VmdbCnxReadPathList(cnx, 255, &paths);
  if (r < 0) {
    return r;
  }
  VmdbDb *db = VmdbCnxDb(cnx);
  VmdbResult ret = VMDB_S_OK;
  for (const std::string &p : paths) {
    if (!VmdbCnxPathIsSafe(p, TRUE) || VmdbCnxHasBareTemplate(p)) {
      ret = VMDB_E_BAD_PATH;
    } else if (!Vmdb_SchemaHasPath(db, VmdbCnxSchemaForm(p).c_str())) {
      ret = VMDB_E_NOT_FOUND;
    }
    if (ret < 0) {
      break;
    }
  }
  int32 added = 0;
  for (size_t i = 0; ret == VMDB_S_OK && i < paths.size(); i++) {
    ret = VmdbCnxAddSubscription(cnx, paths[i].c_str());
    if (ret == VMDB_S_OK) {
      added++;
      ret = Vmdb_RegisterCallback(cnx->ctx, paths[i].c_str(),
                                  VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST | VMDB_CB_DEFERRABLE,
                                  VMDB_CNX_SUBSCRIBED_WATCH);
    }
  }
  std::vector<const char *> list;
  for (const std::string &p : paths) {
    list.push_back(p.c_str());
  }
  if (ret == VMDB_S_OK) {
    ret = VmdbCnxSendSchema(cnx, list.data(), (int32)list.size());
  }
  if (ret == VMDB_S_OK) {
    ret = VmdbCnxSendTuples(cnx, list.data(), (int32)list.size());
  }
  if (ret == VMDB_S_OK) {
    ret = VmdbCnxSendPublish(cnx);
  }
  if (ret == VMDB_S_OK) {
    return VMDB_S_OK;
  }
  Log("VmdbCnxRecvSubscribe failed: (%d) %s\n", (int)ret, Vmdb_GetErrorText(ret));
  VmdbCnxRemoveMounts(cnx, list.data(), added, FALSE);
  if (cnx->pipe == NULL || (cnx->pipe->status(cnx->pipe) & VMDB_PIPE_BROKEN) != 0) {
    return VMDB_E_PIPE_BROKEN;
  }
  return VmdbCnxSendStatus(cnx, ret);
}

VmdbResult VmdbCnxRecvSchema(VmdbCnx *cnx, const char *arg) {
  std::string local;
  std::string mount;
  VmdbResult r = VmdbCnxLocalBase(cnx, arg, &local, &mount);
  if (r < 0) {
    return r;
  }
  VmdbDb *db = VmdbCnxDb(cnx);
  std::string schemaBase = VmdbCnxSchemaForm(local);
  std::string schemaMount = VmdbCnxSchemaForm(mount);
  std::string prev;
  for (;;) {
    char first[256];
    r = VmdbCnxRead(cnx, first, sizeof first);
    if (r < 0) {
      return r;
    }
    if (VmdbCnxIsSep(first)) {
      return VMDB_S_OK;
    }
    std::string rel;
    char flags[64], type[64], aliasLink[256], aliasBase[256], xref[256], count[64];
    char *def = NULL;
    std::vector<char *> words;
    r = VmdbCnxReadPath(cnx, &prev, &rel);
    if (r == VMDB_S_OK) {
      r = VmdbCnxRead(cnx, flags, sizeof flags);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxRead(cnx, type, sizeof type);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxAllocRead(cnx, &def);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxRead(cnx, aliasLink, sizeof aliasLink);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxRead(cnx, aliasBase, sizeof aliasBase);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxRead(cnx, xref, sizeof xref);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxRead(cnx, count, sizeof count);
    }
    int64 f = 0, t = 0, n = 0;
    if (r == VMDB_S_OK &&
        (!VmdbCnxParseInt(flags, INT32_MIN, INT32_MAX, &f) ||
         !VmdbCnxParseInt(type, 0, VMDB_SCHEMA_BIN, &t) || !VmdbCnxParseInt(count, 0, 65536, &n))) {
      r = VMDB_E_PIPE_BAD_TOKEN;
    }
    for (int64 i = 0; r == VMDB_S_OK && i < n; i++) {
      char *w;
      r = VmdbCnxAllocRead(cnx, &w);
      if (r == VMDB_S_OK) {
        words.push_back(w);
      }
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxSkipToSep(cnx);
    }
    std::string path = schemaBase + rel;
    if (r == VMDB_S_OK &&
        (!VmdbCnxPathIsSafe(rel, FALSE) || !VmdbCnxHasPrefix(path, schemaMount.c_str()))) {
      Warning("VmdbCnxRecvSchema: refusing the record %s below %s\n", rel.c_str(), arg);
      r = VMDB_E_PIPE_BAD_TOKEN;
    } else if (r == VMDB_S_OK && path.size() >= VMDB_MAX_PATH) {
      r = VMDB_E_BAD_PATH;
    }
    if (r == VMDB_S_OK) {
      std::vector<char *> wordList;
      for (char *w : words) {
        wordList.push_back(w != NULL ? w : (char *)"");
      }
      VmdbSchemaInfo info;
      memset(&info, 0, sizeof info);
      info.flags = (uint32)f;
      info.type = (VmdbSchemaType)t;
      info.defaultValue = def;
      info.xrefTarget = xref[0] != '\0' ? xref : NULL;
      info.enumWords = wordList.empty() ? NULL : wordList.data();
      info.enumCount = (int32)wordList.size();
      info.aliasLink = aliasLink[0] != '\0' ? aliasLink : NULL;
      info.aliasBase = aliasBase[0] != '\0' ? aliasBase : NULL;
      r = Vmdb_DeclareSchema(db, path.c_str(), &info);
      if (r < 0) {
        Warning("VmdbCnxRecvSchema failed for '%s': (%d) %s\n", path.c_str(), (int)r,
                Vmdb_GetErrorText(r));
      }
    }
    VmdbCnxFreeText(cnx, def);
    for (char *w : words) {
      VmdbCnxFreeText(cnx, w);
    }
    if (r < 0) {
      return r;
    }
  }
}

// The three groups of an applied list, each in arrival order: unsets of plain
// nodes, unsets of array elements, everything else.
struct VmdbCnxChangeGroups {
  VmdbChange *head[3] = {NULL, NULL, NULL};
  VmdbChange **tail[3] = {&head[0], &head[1], &head[2]};

  void Add(VmdbChange *c) {
    int g = c->action != VMDB_ACTION_UNSET ? 2 : VmdbPath_IsArrayElem(c->path) ? 1 : 0;
    *tail[g] = c;
    tail[g] = &c->next;
  }
  VmdbChange *Join() {
    VmdbChange *list = NULL;
    VmdbChange **t = &list;
    for (int g = 0; g < 3; g++) {
      if (head[g] != NULL) {
        *t = head[g];
        t = tail[g];
      }
    }
    return list;
  }
};

VmdbResult VmdbCnxRecvTuples(VmdbCnx *cnx, const char *arg) {
  std::string local;
  std::string mount;
  VmdbResult r = VmdbCnxLocalBase(cnx, arg, &local, &mount);
  if (r == VMDB_E_PIPE_BAD_TOKEN) {
    return r;
  }
  Bool apply = r == VMDB_S_OK;
  if (!apply) {
    Log("VmdbCnxRecvTuples got invalid remote path %s\n", arg);
  }
  VmdbDb *db = VmdbCnxDb(cnx);
  VmdbCnxChangeGroups groups;
  std::string prev;
  r = VMDB_S_OK;
  for (;;) {
    char kind[16];
    r = VmdbCnxRead(cnx, kind, sizeof kind);
    if (r < 0 || VmdbCnxIsSep(kind)) {
      break;
    }
    std::string rel;
    char version[64];
    char *value = NULL;
    r = VmdbCnxReadPath(cnx, &prev, &rel);
    if (r == VMDB_S_OK) {
      r = VmdbCnxRead(cnx, version, sizeof version);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxAllocRead(cnx, &value);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxSkipToSep(cnx);
    }
    int64 k = 0;
    char *end = NULL;
    unsigned long long seq = 0;
    if (r == VMDB_S_OK) {
      errno = 0;
      seq = strtoull(version, &end, 16);
      if (!VmdbCnxParseInt(kind, VMDB_ACTION_READ, VMDB_ACTION_UNSET, &k) ||
          !isxdigit((unsigned char)version[0]) || *end != '\0' || errno != 0) {
        r = VMDB_E_PIPE_BAD_TOKEN;
      }
    }
    if (r == VMDB_S_OK && !VmdbCnxPathIsSafe(rel, FALSE)) {
      Warning("VmdbCnxRecvTuples: refusing the record %s below %s\n", rel.c_str(), arg);
      r = VMDB_E_PIPE_BAD_TOKEN;
    }
    if (r == VMDB_S_OK && apply) {
      std::string path = local + VmdbCnxAddTag(cnx, rel);
      if (!VmdbCnxHasPrefix(path, mount.c_str())) {
        r = VMDB_E_PIPE_BAD_TOKEN;
      } else if (path.size() >= VMDB_MAX_PATH) {
        r = VMDB_E_BAD_PATH;
      } else {
        VmdbChange *c = VmdbChangeNew(db, (uint32)k, path.c_str(), value, TRUE);
        if (c == NULL) {
          r = VMDB_E_NO_MEMORY;
        } else {
          c->seq = seq;
          groups.Add(c);
        }
      }
    }
    VmdbCnxFreeText(cnx, value);
    if (r < 0) {
      break;
    }
  }
  VmdbChange *list = groups.Join();
  if (r == VMDB_S_OK && !apply && cnx->mode == VMDB_CNX_PUB) {
    r = VmdbCnxSendStatus(cnx, VMDB_E_BAD_SUBSCRIPTION);
  } else if (r == VMDB_S_OK && apply) {
    for (VmdbChange *c = list; c != NULL; c = c->next) {
      c->nextOffset = VmdbOffset(db, c->next);
    }
    UPtr noSelf = 0;
    Vmdb_GetCtxParam(cnx->ctx, VMDB_P_NO_SELF_NOTIFY, &noSelf);
    Vmdb_SetCtxParam(cnx->ctx, VMDB_P_NO_SELF_NOTIFY, TRUE);
    VmdbResult applied = VmdbDbApplyChanges(db, list, cnx->ctx, cnx, FALSE, NULL);
    Vmdb_SetCtxParam(cnx->ctx, VMDB_P_NO_SELF_NOTIFY, noSelf);
    if (cnx->mode == VMDB_CNX_PUB) {
      r = VmdbCnxSendStatus(cnx, applied);
      if (applied == VMDB_E_ACCESS_DENIED) {
        applied = VMDB_S_OK;
      }
      if (r == VMDB_S_OK && applied < 0) {
        // The connection closes on this answer: it has to leave first.
        cnx->pipe->flushAndWait(cnx->pipe, 1000);
      }
    }
    if (r == VMDB_S_OK && applied < 0) {
      Log("VmdbCnxRecvTuples failed: (%d) %s\n", (int)applied, Vmdb_GetErrorText(applied));
      r = applied;
    }
  }
  VmdbChangeFreeList(db, list, TRUE);
  return r;
}

VmdbResult VmdbCnxRecvEnd(VmdbCnx *cnx) {
  std::vector<std::string> paths;
  VmdbResult r = VmdbCnxReadPathList(cnx, 253, &paths);
  if (r < 0) {
    return r;
  }
  std::vector<std::string> local;
  for (const std::string &p : paths) {
    for (int32 i = 0; i < cnx->numPaths; i++) {
      const char *from = VmdbCnxPeerPath(cnx, i);
      if (from != NULL && p == from) {
        local.push_back(cnx->localPaths[i]);
        break;
      }
    }
  }
  std::vector<const char *> list;
  for (const std::string &p : local) {
    list.push_back(p.c_str());
  }
  VmdbCnxRemoveMounts(cnx, list.data(), (int32)list.size(), TRUE);
  return VMDB_S_OK;
}

VmdbResult VmdbCnxRecvPublish(VmdbCnx *cnx) {
  char item[256];
  VmdbResult r = VmdbCnxRead(cnx, item, sizeof item);
  if (r < 0) {
    return r;
  }
  return VmdbCnxIsSep(item) ? VMDB_S_OK : VMDB_E_PIPE_BAD_TOKEN;
}

} // namespace

// ---- Writers

VmdbResult VmdbCnxSendVersion(VmdbCnx *cnx) {
  VmdbCnxOut out(cnx);
  out << "VERSION" << kSep;
  out.Int(VMDB_CNX_VERSION_MAJOR).Int(VMDB_CNX_VERSION_MINOR) << kSep << kSep;
  return out.result();
}

VmdbResult VmdbCnxSendStatus(VmdbCnx *cnx, VmdbResult code) {
  VmdbCnxOut out(cnx);
  out << "STATUS";
  out.Int(code) << kSep << kSep;
  return out.result();
}

VmdbResult VmdbCnxSendSubscribe(VmdbCnx *cnx, const char *const *remotePaths, int32 count) {
  VmdbCnxOut out(cnx);
  out << "SUBSCRIBE" << kSep;
  for (int32 i = 0; i < count; i++) {
    out << remotePaths[i] << kSep;
  }
  out << kSep;
  return out.result();
}

VmdbResult VmdbCnxSendPublish(VmdbCnx *cnx) {
  VmdbCnxOut out(cnx);
  out << "PUBLISH" << kSep << kSep;
  return out.result();
}

VmdbResult VmdbCnxSendSchema(VmdbCnx *cnx, const char *const *paths, int32 count) {
  return VmdbCnxSendStore(cnx, paths, count, TRUE);
}

VmdbResult VmdbCnxSendTuples(VmdbCnx *cnx, const char *const *paths, int32 count) {
  return VmdbCnxSendStore(cnx, paths, count, FALSE);
}

VmdbResult VmdbCnxSendUpdate(VmdbCnx *cnx, const char *basePath, const VmdbChange *changes) {
  std::string base(basePath);
  std::string wire;
  if (!VmdbCnxWirePath(cnx, base, &wire)) {
    return VMDB_E_BAD_SUBSCRIPTION;
  }
  VmdbDb *db = VmdbCnxDb(cnx);
  VmdbCnxOut out(cnx);
  VmdbCnxPathWriter paths;
  out << "TUPLES" << wire << kSep;
  VmdbDb_Lock(db);
  for (const VmdbChange *c = changes; c != NULL && out.result() == VMDB_S_OK; c = c->next) {
    std::string path(c->path);
    if (!VmdbCnxHasPrefix(path, basePath)) {
      continue;
    }
    if (c->action == VMDB_ACTION_UNSET && VmdbPath_IsCmdArrayElem(c->path)) {
      continue; // removing a command slot stays on this side
    }
    // A record carries the change's value whatever its kind: what a set
    // writes, what an unset removed, what a read saw. The peer builds the same
    // change from it, so its watchers see what the watchers here see.
    const char *value = c->value;
    std::string rel;
    if (!VmdbCnxSendsChange(cnx, c, &value) ||
        !VmdbCnxStripTag(cnx, path.substr(base.size()), &rel)) {
      continue;
    }
    VmdbCnxWriteTuple(&out, &paths, rel, c->action, c->seq, value);
  }
  VmdbDb_Unlock(db);
  out << kSep;
  return out.result();
}

VmdbResult VmdbCnxSendEnd(VmdbCnx *cnx, const char *const *dropPaths, int32 dropCount,
                          const char *const *keepPaths, int32 keepCount) {
  VmdbCnxOut out(cnx);
  out << "END" << kSep;
  for (int32 set = 0; set < 2; set++) {
    const char *const *paths = set == 0 ? dropPaths : keepPaths;
    int32 count = set == 0 ? dropCount : keepCount;
    for (int32 i = 0; i < count; i++) {
      std::string wire;
      if (VmdbCnxWirePath(cnx, paths[i], &wire)) {
        out << wire << kSep;
      }
    }
  }
  out << kSep;
  return out.result();
}

// ---- Reader

VmdbResult VmdbCnxRecvSection(VmdbCnx *cnx, uint32 mask, uint32 *section) {
  *section = 0;
  if (cnx->pipe == NULL) {
    return VMDB_E_PIPE_BROKEN;
  }
  char name[64];
  char arg[256];
  VmdbResult r = cnx->pipe->readStr(cnx->pipe, name, sizeof name);
  if (r >= 0) {
    r = VmdbCnxRead(cnx, arg, sizeof arg);
  }
  Bool hasArg = r >= 0 && !VmdbCnxIsSep(arg);
  if (r >= 0 && hasArg) {
    r = VmdbCnxSkipToSep(cnx);
  }
  if (r < 0) {
    if (r != VMDB_E_PIPE_WOULD_BLOCK) {
      Log("VmdbCnxRecvSection failed: %s (%d) %s\n", "", (int)r, Vmdb_GetErrorText(r));
    }
    return r;
  }
  static const struct {
    const char *name;
    uint32 bit;
    Bool needsArg;
  } kSections[] = {
      {"PUBLISH", VMDB_CNX_SEC_PUBLISH, FALSE}, {"SUBSCRIBE", VMDB_CNX_SEC_SUBSCRIBE, FALSE},
      {"SCHEMA", VMDB_CNX_SEC_SCHEMA, TRUE},    {"TUPLES", VMDB_CNX_SEC_TUPLES, TRUE},
      {"STATUS", VMDB_CNX_SEC_STATUS, TRUE},    {"END", VMDB_CNX_SEC_END, FALSE},
      {"VERSION", VMDB_CNX_SEC_VERSION, FALSE},
  };
  uint32 bit = 0;
  Bool needsArg = FALSE;
  for (const auto &s : kSections) {
    if (strcmp(name, s.name) == 0) {
      bit = s.bit;
      needsArg = s.needsArg;
      break;
    }
  }
  if (bit == 0 || (mask & bit) == 0 || needsArg != hasArg) {
    r = VMDB_E_PIPE_BAD_TOKEN;
  } else {
    *section = bit;
    switch (bit) {
    case VMDB_CNX_SEC_PUBLISH:
      r = VmdbCnxRecvPublish(cnx);
      break;
    case VMDB_CNX_SEC_SUBSCRIBE:
      r = VmdbCnxRecvSubscribe(cnx);
      break;
    case VMDB_CNX_SEC_SCHEMA:
      r = VmdbCnxRecvSchema(cnx, arg);
      break;
    case VMDB_CNX_SEC_TUPLES:
      r = VmdbCnxRecvTuples(cnx, arg);
      break;
    case VMDB_CNX_SEC_STATUS:
      r = VmdbCnxRecvStatus(cnx, arg);
      break;
    case VMDB_CNX_SEC_END:
      r = VmdbCnxRecvEnd(cnx);
      break;
    default:
      r = VmdbCnxRecvVersion(cnx);
      break;
    }
  }
  if (r < 0) {
    Log("VmdbCnxRecvSection failed: %s (%d) %s\n", name, (int)r, Vmdb_GetErrorText(r));
  }
  return r;
}

void VmdbCnxRemoveMounts(VmdbCnx *cnx, const char *const *localPaths, int32 count, Bool withData) {
  if (count <= 0) {
    return;
  }
  VmdbDb *db = VmdbCnxDb(cnx);
  std::vector<std::string> removed;
  VmdbDb_Lock(db);
  for (int32 k = 0; k < count; k++) {
    for (int32 i = 0; i < cnx->numPaths; i++) {
      if (cnx->localPaths[i] == NULL || strcmp(cnx->localPaths[i], localPaths[k]) != 0) {
        continue;
      }
      removed.push_back(cnx->localPaths[i]);
      VmdbCnxFreeText(cnx, cnx->localPaths[i]);
      if (cnx->remotePaths != NULL) {
        VmdbCnxFreeText(cnx, cnx->remotePaths[i]);
      }
      for (int32 j = i + 1; j < cnx->numPaths; j++) {
        cnx->localPaths[j - 1] = cnx->localPaths[j];
        if (cnx->remotePaths != NULL) {
          cnx->remotePaths[j - 1] = cnx->remotePaths[j];
        }
      }
      cnx->numPaths--;
      break;
    }
  }
  for (const std::string &p : removed) {
    if (cnx->mode == VMDB_CNX_PUB) {
      Vmdb_UnregisterCallback(cnx->ctx, p.c_str(), VMDB_CNX_SUBSCRIBED_WATCH);
      continue;
    }
    PoolRbTree mounts;
    VmdbTree(db, db->header->mounts, &mounts);
    PoolRbTreeNode *n = PoolRbTree_Find(&mounts, p.c_str());
    if (n != NULL && (VmdbCnx *)VmdbMem(db, (MemOffset)n->value) == cnx) {
      PoolRbTree_Remove(&mounts, n);
    }
    if (withData) {
      VmdbDb_RemoveSubtree(db, p.c_str());
      VmdbChange *c = VmdbChangeNew(db, VMDB_ACTION_UNSET, p.c_str(), NULL, TRUE);
      if (c != NULL) {
        VmdbDb_NotifyChanges(db, c, cnx->ctx->record);
        VmdbChangeFreeList(db, c, TRUE);
      }
    }
  }
  VmdbDb_Unlock(db);
}
