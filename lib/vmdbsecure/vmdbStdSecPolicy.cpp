// The standard security policy. Tables of a loaded tree are replaced only as a
// whole and only under the policy lock; a check runs under the database lock,
// which always takes the policy lock first, so it never sees half a reload.
// Cookies carry (group id, tree id); every reload moves the group id base past
// the old groups and every tree or sub-policy change moves the tree id base past
// the old slots, so a stale cookie never validates.
#include "lib/vmdbsecure/vmdbStdSecPolicy.h"

#include <syslog.h>

#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/sync/syncRecMutex.h"
#include "lib/user/log.h"
#include "lib/vmdbsecure/vmdbStdSecPolicyInt.h"

#define VMDBSTDSECPOLICY_FILE "lib/vmdbsecure/vmdbStdSecPolicy"

namespace {

// Names that match the rule belong to the group.
struct StdSecEntry {
  std::string rule;
  std::string group;
};

// What is derived from one tree's rules. Index numGroups - 1 is the catch-all for users and paths
// that match no rule; it has no entry in the map.
struct StdSecTables {
  std::vector<StdSecEntry> userEntries; // in secgroup order
  std::vector<StdSecEntry> pathEntries; // sorted for the first-match search
  std::map<std::string, uint32> groups; // name -> index, in strcmp order
  uint32 numGroups = 1;                 // the names plus the catch-all
  std::vector<uint8> matrix;            // numGroups x numGroups

  // The row is the user's group and the column the path's. 0 grants nothing, 1 reading, 2 reading
  // and writing. Both indexes must be below numGroups.
  uint8 Rights(uint32 userIndex, uint32 pathIndex) const {
    return matrix[(size_t)userIndex * numGroups + pathIndex];
  }
};

// Held by pointer because the address is also the callback id and must not change when the vector
// of trees grows.
struct StdSecTree {
  std::string name;
  // The group ids in this tree's cookies run from here to groupIdBase + numGroups - 1.
  uint32 groupIdBase = 1;
  StdSecTables tables;
};

// A name below the bound prefix is checked against the tree in this slot, with the prefix
// exchanged for the replacement.
struct StdSecSubPolicy {
  std::string replacement;
  uint32 slot;
};

// Shared by all policies of the process, each of which has its own lock, hence atomic. NULL
// selects syslog.
std::atomic<VmdbSecSyslogFn> stdSecSyslogSink{nullptr};

void StdSecSystemLog(int priority, const char *text) {
  // The text holds user and path names, so it goes in as an argument; a percent sign in it must
  // not act as a format.
  syslog(priority, "%s", text);
}

} // namespace

struct VmdbStdSecPolicy {
  // Must stay the first member: the interface functions cast the base pointer straight to the
  // whole struct.
  VmdbSecPolicy iface;
  int32 refCount;
  VmdbDb *db;
  VmdbCtx *ctx;
  SyncRecMutex lock;
  uint32 treeIdBase;
  // The position is the slot number that sub-policies and cookies refer to, so trees are never
  // shifted.
  std::vector<StdSecTree *> trees;                    // a freed slot holds NULL
  std::map<std::string, StdSecSubPolicy> subPolicies; // prefix -> binding
};

VmdbSecSyslogFn VmdbStdSecPolicy_SetSyslogSink(VmdbSecSyslogFn sink) {
  return stdSecSyslogSink.exchange(sink);
}

static void StdSecSendToSystemLog(const char *text) {
  VmdbSecSyslogFn sink = stdSecSyslogSink.load();
  (sink != nullptr ? sink : StdSecSystemLog)(LOG_ERR, text);
}

// ---- Rule matching

// "#/" in a rule stands for one whole array element component of the name. A
// path rule matches as a prefix of the name, a user rule only in full.
static bool StdSecRuleMatch(const char *rule, const char *name, bool isPath) {
  size_t i = 0, j = 0;
  while (rule[i] != '\0' && name[j] != '\0') {
    // The name skips its whole component while the rule skips only "#", so the next round compares
    // the "/" of both. "/vm/#/cfg/" thus matches "/vm/#12/cfg/x". A rule with "#12/" is no
    // wildcard and is compared character by character.
    if (rule[i] == '#' && rule[i + 1] == '/' && name[j] == '#') {
      while (name[j] != '\0' && name[j] != '/') {
        j++;
      }
      i++;
      continue;
    }
    if (rule[i] != name[j]) {
      return false;
    }
    i++;
    j++;
  }
  // The name ended first: "/vm/#/" does not match "/vm/".
  if (rule[i] != '\0') {
    return false;
  }
  return isPath || name[j] == '\0';
}

// TRUE when a must be tried before b: longer rules first, and after a shared
// prefix ending in "#" a concrete element before the "/" of the wildcard.
static bool StdSecPathBefore(const std::string &a, const std::string &b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    i++;
  }
  // "/vm/#1/" comes before "/vm/#/cfg/" although it is shorter, because the two part right after
  // "#" and the first names a concrete element.
  if (i > 0 && i < a.size() && i < b.size() && a[i - 1] == '#') {
    if (a[i] != '/' && b[i] == '/') {
      return true;
    }
    if (a[i] == '/' && b[i] != '/') {
      return false;
    }
  }
  // Rules of equal length come before each other in neither direction, which leaves them in load
  // order.
  return a.size() > b.size();
}

// ---- Loading a tree

VmdbResult VmdbStdSecChildren(VmdbCtx *ctx, const std::string &parent,
                              std::vector<std::string> *children) {
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetFirstChild(ctx, parent.c_str(), rel);
  while (r == VMDB_S_OK) {
    r = Vmdb_GetAbsPath(ctx, rel, abs);
    if (r < 0) {
      return r;
    }
    children->push_back(abs);
    // The next sibling is written into rel, so the current name is passed from a copy.
    std::string cur(rel);
    r = Vmdb_GetNextSibling(ctx, cur.c_str(), rel);
  }
  // A positive code only marks the end of the children and becomes success. On a negative one the
  // list may be partly filled.
  return r < 0 ? r : VMDB_S_OK;
}

// A missing value reads as an empty string with *present false, so a caller can tell it from one
// that is stored empty. On an error neither output is touched.
VmdbResult VmdbStdSecRead(VmdbCtx *ctx, const std::string &path, std::string *value,
                          bool *present) {
  char *v = NULL;
  VmdbResult r = Vmdb_AllocGet(ctx, NULL, path.c_str(), &v);
  if (r < 0) {
    return r;
  }
  if (present != NULL) {
    *present = v != NULL;
  }
  *value = v != NULL ? v : "";
  free(v);
  return VMDB_S_OK;
}

// Works in stages: read the secgroups, order the path rules, read the access cells, then number
// the groups and fill the matrix. The numbering has to wait because the rules may name groups that
// no secgroup mentions. After an error *t is partly filled and the caller must drop it.
static VmdbResult StdSecLoadTables(VmdbCtx *ctx, const std::string &root, StdSecTables *t) {
  std::vector<std::string> elems;
  VmdbResult r = VmdbStdSecChildren(ctx, root + "secgroups/", &elems);
  for (size_t i = 0; r == VMDB_S_OK && i < elems.size(); i++) {
    StdSecEntry e;
    bool hasRule = false, hasGroup = false;
    r = VmdbStdSecRead(ctx, elems[i] + "rule", &e.rule, &hasRule);
    if (r == VMDB_S_OK) {
      r = VmdbStdSecRead(ctx, elems[i] + "group", &e.group, &hasGroup);
    }
    // Skips an element that lacks its rule or group. A read error comes through here too, and the
    // loop condition then ends the loop.
    if (r != VMDB_S_OK || !hasRule || !hasGroup) {
      continue;
    }
    // The 0 is a placeholder until the names are numbered, and a name already present is left as
    // it is. Rules that begin with "/" are for paths, the rest for users.
    t->groups.emplace(e.group, 0);
    (e.rule.compare(0, 1, "/") == 0 ? t->pathEntries : t->userEntries).push_back(e);
  }
  if (r < 0) {
    return r;
  }

  // Insertion sort: the order is not a strict weak ordering for every input.
  std::vector<StdSecEntry> sorted;
  for (const StdSecEntry &e : t->pathEntries) {
    size_t pos = 0;
    // Walks past each rule that the new one need not precede, so ties keep their load order.
    while (pos < sorted.size() && !StdSecPathBefore(e.rule, sorted[pos].rule)) {
      pos++;
    }
    sorted.insert(sorted.begin() + (long)pos, e);
  }
  t->pathEntries.swap(sorted);

  struct Access {
    std::string userGroup, pathGroup, access;
  };
  std::vector<Access> accesses;
  elems.clear();
  r = VmdbStdSecChildren(ctx, root + "rules/", &elems);
  for (size_t i = 0; r == VMDB_S_OK && i < elems.size(); i++) {
    std::string g;
    bool hasG = false;
    r = VmdbStdSecRead(ctx, elems[i] + "group", &g, &hasG);
    if (r != VMDB_S_OK) {
      break;
    }
    if (hasG) {
      t->groups.emplace(g, 0);
    }
    std::vector<std::string> cells;
    r = VmdbStdSecChildren(ctx, elems[i], &cells);
    for (size_t j = 0; r == VMDB_S_OK && j < cells.size(); j++) {
      // The search starts at the last but one character to step over a closing slash:
      // "/access/rules/#0/#1/" gives the component "#1/".
      size_t slash = cells[j].rfind('/', cells[j].size() - 2);
      if (cells[j].compare(slash + 1, 1, "#") != 0) {
        continue; // only the "#" children are path groups
      }
      Access a;
      bool hasH = false, hasA = false;
      r = VmdbStdSecRead(ctx, cells[j] + "group", &a.pathGroup, &hasH);
      if (r == VMDB_S_OK) {
        r = VmdbStdSecRead(ctx, cells[j] + "access", &a.access, &hasA);
      }
      // The path group gets an index even when the row names no user group, but only a complete
      // pair becomes an access.
      if (r == VMDB_S_OK && hasH) {
        t->groups.emplace(a.pathGroup, 0);
        if (hasG) {
          a.userGroup = g;
          accesses.push_back(a);
        }
      }
    }
  }
  if (r < 0) {
    return r;
  }

  // The map is walked in name order, and the index after the last name is the catch-all. With
  // "admin" and "guest" these are 0, 1 and 2, and the matrix is 3 x 3.
  uint32 index = 0;
  for (auto &g : t->groups) {
    g.second = index++;
  }
  t->numGroups = index + 1;
  // Without an access cell a group may read everything and write only paths of its own group, the
  // catch-all included.
  t->matrix.assign((size_t)t->numGroups * t->numGroups, 1);
  for (uint32 k = 0; k < t->numGroups; k++) {
    t->matrix[(size_t)k * t->numGroups + k] = 2;
  }
  for (const Access &a : accesses) {
    // Anything but "R" or "W", a missing access value included, gives 0. A cell overrides the
    // defaults, also on the diagonal, and the later of two cells for one pair wins.
    uint8 rights = a.access == "R" ? 1 : a.access == "W" ? 2 : 0;
    t->matrix[(size_t)t->groups[a.userGroup] * t->numGroups + t->groups[a.pathGroup]] = rights;
  }
  return VMDB_S_OK;
}

static int32 StdSecSlotOf(VmdbStdSecPolicy *p, const char *root) {
  for (size_t i = 0; i < p->trees.size(); i++) {
    if (p->trees[i] != NULL && p->trees[i]->name == root) {
      return (int32)i;
    }
  }
  return -1;
}

// The own context's callback: a change below a tree's root.
static void StdSecReload(void *data, void *cbId, VmdbChange *changes) {
  (void)changes;
  VmdbStdSecPolicy *p = (VmdbStdSecPolicy *)data;
  StdSecTree *tree = (StdSecTree *)cbId;
  SyncRecMutex_Lock(&p->lock);
  bool known = false;
  // The id is only compared with the trees still held, and not followed until it is found among
  // them, since the tree may have been removed after the change was queued.
  for (StdSecTree *t : p->trees) {
    known = known || t == tree;
  }
  if (known) {
    // Loaded aside, so that a failed or partial load leaves the present tables untouched.
    StdSecTables fresh;
    VmdbResult r = StdSecLoadTables(p->ctx, tree->name, &fresh);
    if (r == VMDB_S_OK) {
      // Must use the old group count, so it comes before the tables are replaced. With base 1 and
      // 3 groups the new base is 4, and the ids 1 to 3 already handed out fall below it.
      tree->groupIdBase += tree->tables.numGroups;
      tree->tables = std::move(fresh);
    } else {
      Warning("VMDB: reloading the security policy %s failed (%s); keeping the rules in force\n",
              tree->name.c_str(), Vmdb_GetErrorText(r));
    }
  }
  SyncRecMutex_Unlock(&p->lock);
}

// ---- The interface

static VmdbSecPolicy *StdSecAddRef(VmdbSecPolicy *base) {
  VmdbStdSecPolicy *p = (VmdbStdSecPolicy *)base;
  __atomic_add_fetch(&p->refCount, 1, __ATOMIC_SEQ_CST);
  return base;
}

static void StdSecFree(VmdbStdSecPolicy *p) {
  for (StdSecTree *t : p->trees) {
    delete t;
  }
  p->trees.clear();
  p->subPolicies.clear();
  // Still NULL if creation never got that far; otherwise freed before the lock, which the
  // context's callback takes.
  if (p->ctx != NULL) {
    Vmdb_AddRefDb(p->db); // the reference creation gave back; the context drops it
    Vmdb_FreeCtx(p->ctx);
    p->ctx = NULL;
  }
  SyncRecMutex_Destroy(&p->lock);
  delete p;
}

static void StdSecRelease(VmdbSecPolicy *base) {
  VmdbStdSecPolicy *p = (VmdbStdSecPolicy *)base;
  int32 left = __atomic_sub_fetch(&p->refCount, 1, __ATOMIC_SEQ_CST);
  VERIFY(left >= 0);
  if (left == 0) {
    StdSecFree(p);
  }
}

static void StdSecLock(VmdbSecPolicy *base, Bool lock) {
  VmdbStdSecPolicy *p = (VmdbStdSecPolicy *)base;
  VERIFY(lock ? SyncRecMutex_Lock(&p->lock) : SyncRecMutex_Unlock(&p->lock));
}

static bool StdSecCookieValid(const VmdbStdSecPolicy *p, const uint32 *cookie) {
  // One unsigned comparison checks both ends, since an id below the base wraps to a huge number.
  // With base 5 and two slots, 5 and 6 pass while 4 turns into 0xFFFFFFFF and fails.
  if (cookie == NULL || cookie[1] - p->treeIdBase >= (uint32)p->trees.size()) {
    return false;
  }
  const StdSecTree *t = p->trees[cookie[1] - p->treeIdBase];
  // A freed slot never validates. The group id is checked in the same wrapping way against the
  // tree's current range.
  return t != NULL && cookie[0] - t->groupIdBase < t->tables.numGroups;
}

// 0, or the lookup's negative code; *tree and *pathIndex on success.
static VmdbResult StdSecPathGroup(VmdbStdSecPolicy *p, const char *path, uint32 *pathCookie,
                                  uint32 *slot, uint32 *pathIndex) {
  if (StdSecCookieValid(p, pathCookie)) {
    *slot = pathCookie[1] - p->treeIdBase;
    *pathIndex = pathCookie[0] - p->trees[*slot]->groupIdBase;
    return VMDB_S_OK;
  }
  const StdSecSubPolicy *sub = NULL;
  size_t prefixLen = 0;
  // Of the prefixes that match a path, a longer one sorts after a shorter one, so walking
  // backwards meets the longest first: "/vm/" is tried before "/".
  for (auto it = p->subPolicies.rbegin(); it != p->subPolicies.rend(); ++it) {
    if (strncmp(path, it->first.c_str(), it->first.size()) == 0) {
      sub = &it->second;
      prefixLen = it->first.size();
      break;
    }
  }
  if (sub == NULL || sub->slot >= p->trees.size() || p->trees[sub->slot] == NULL) {
    return VMDB_E_NOT_FOUND;
  }
  const StdSecTables &t = p->trees[sub->slot]->tables;
  // With prefix "/vm/" and replacement "/", the name "/vm/a" is matched against the rules as "/a".
  std::string rewritten = sub->replacement + (path + prefixLen);
  *slot = sub->slot;
  *pathIndex = t.numGroups - 1;
  // The first match decides, which is why the rules were ordered at loading. Without a match the
  // path stays in the catch-all group set above.
  for (const StdSecEntry &e : t.pathEntries) {
    if (StdSecRuleMatch(e.rule.c_str(), rewritten.c_str(), true)) {
      auto g = t.groups.find(e.group);
      if (g == t.groups.end()) {
        return VMDB_E_FAIL;
      }
      *pathIndex = g->second;
      break;
    }
  }
  return VMDB_S_OK;
}

static const char *StdSecOpName(int op) {
  switch (op) {
  case VMDB_ACTION_READ:
    return "read";
  case VMDB_ACTION_SET:
    return "write";
  case VMDB_ACTION_UNSET:
    return "unset";
  default:
    Panic("NOT_REACHED %s:%d\n", VMDBSTDSECPOLICY_FILE, __LINE__);
  }
}

// Finds the path's tree and group first, because a user's group index only has meaning within one
// tree, then the user's group, and reads the right from the matrix. It takes no lock itself, so
// the caller must hold the policy lock through the interface.
static VmdbResult StdSecCheck(VmdbSecPolicy *base, const char *user, const char *path, int op,
                              const char *value, uint32 *userCookie, uint32 *pathCookie) {
  (void)value;
  VmdbStdSecPolicy *p = (VmdbStdSecPolicy *)base;
  const char *opName = StdSecOpName(op);
  if (user == NULL) {
    user = "";
  }
  uint32 slot = 0, pathIndex = 0;
  VmdbResult ret = StdSecPathGroup(p, path, pathCookie, &slot, &pathIndex);
  if (ret == VMDB_S_OK) {
    const StdSecTree *tree = p->trees[slot];
    const StdSecTables &t = tree->tables;
    uint32 treeId = p->treeIdBase + slot;
    uint32 userIndex = t.numGroups - 1;
    // The user cookie counts only if it was made for the tree the path led to; the same user may
    // be in another group elsewhere. Otherwise the user rules are searched in load order.
    if (userCookie != NULL && userCookie[1] == treeId &&
        userCookie[0] - tree->groupIdBase < t.numGroups) {
      userIndex = userCookie[0] - tree->groupIdBase;
    } else {
      for (const StdSecEntry &e : t.userEntries) {
        if (StdSecRuleMatch(e.rule.c_str(), user, false)) {
          auto g = t.groups.find(e.group);
          userIndex = g != t.groups.end() ? g->second : userIndex;
          break;
        }
      }
    }
    uint8 rights = t.Rights(userIndex, pathIndex);
    // The cookies record groups and not the verdict, so they are stored even when access is then
    // denied.
    if (userCookie != NULL) {
      userCookie[0] = tree->groupIdBase + userIndex;
      userCookie[1] = treeId;
    }
    if (pathCookie != NULL) {
      pathCookie[0] = tree->groupIdBase + pathIndex;
      pathCookie[1] = treeId;
    }
    // Reading needs right 1, setting and unsetting need 2.
    bool allowed = op == VMDB_ACTION_READ ? rights >= 1 : rights >= 2;
    ret = allowed ? VMDB_S_OK : VMDB_E_ACCESS_DENIED;
  }
  if (ret != VMDB_S_OK) {
    char line[1024];
    // A line too long for the buffer is cut to 1023 characters.
    snprintf(line, sizeof line, VMDB_STD_SEC_DENIED_FMT, opName, user, path);
    Warning("%s", line);
    // A path without a usable tree is only warned about; the system log gets real denials alone.
    if (ret == VMDB_E_ACCESS_DENIED) {
      StdSecSendToSystemLog(line);
    }
  }
  return ret;
}

// ---- Creation and trees

VmdbStdSecPolicy *VmdbStdSecPolicy_Create(VmdbDb *db, const char *user) {
  if (db == NULL) {
    return NULL;
  }
  VmdbStdSecPolicy *p = new (std::nothrow) VmdbStdSecPolicy();
  if (p == NULL) {
    return NULL;
  }
  p->iface.addRef = StdSecAddRef;
  p->iface.release = StdSecRelease;
  p->iface.lock = StdSecLock;
  p->iface.check = StdSecCheck;
  p->iface.checkChanges = NULL;
  // The creator has to take the first reference through addRef. The release that brings the count
  // back to 0 frees the policy.
  p->refCount = 0;
  p->db = db;
  // Starting at 1 keeps a zeroed cookie from validating: 0 - 1 wraps far past the number of slots.
  p->treeIdBase = 1;
  if (Vmdb_AllocUserCtx(db, user, &p->ctx) != VMDB_S_OK) {
    delete p;
    return NULL;
  }
  // Gives back the database reference that came with the context, so the policy does not keep the
  // database alive. It has to be taken again before the context is freed, here on failure and in
  // StdSecFree.
  Vmdb_ReleaseDb(db);
  if (!SyncRecMutex_Init(&p->lock, "")) {
    Vmdb_AddRefDb(db);
    Vmdb_FreeCtx(p->ctx);
    delete p;
    return NULL;
  }
  // The policy reads its own rules whatever they say about its user.
  Vmdb_SetCtxParam(p->ctx, VMDB_P_PRIVILEGED, 1);
  // Changes below a registered root now reach StdSecReload, with the policy as data and the tree
  // as the callback id.
  Vmdb_SetCtxParam(p->ctx, VMDB_P_CALLBACK_FN, (UPtr)&StdSecReload);
  Vmdb_SetCtxParam(p->ctx, VMDB_P_CALLBACK_CTX, (UPtr)p);
  return p;
}

VmdbSecPolicy *VmdbStdSecPolicy_Base(VmdbStdSecPolicy *policy) {
  return policy != NULL ? &policy->iface : NULL;
}

VmdbStdSecPolicy *VmdbStdSecPolicy_FromBase(VmdbSecPolicy *base) {
  // The address of the check function identifies the type, so a policy of another kind gives NULL
  // instead of a wrong cast.
  return base != NULL && base->check == StdSecCheck ? (VmdbStdSecPolicy *)base : NULL;
}

// Holds the policy lock until the end of the scope, so the early returns below cannot leave it
// locked.
class StdSecLockGuard {
 public:
  explicit StdSecLockGuard(VmdbStdSecPolicy *p) : p_(p) { SyncRecMutex_Lock(&p_->lock); }
  ~StdSecLockGuard() { SyncRecMutex_Unlock(&p_->lock); }
  StdSecLockGuard(const StdSecLockGuard &) = delete;
  StdSecLockGuard &operator=(const StdSecLockGuard &) = delete;

 private:
  VmdbStdSecPolicy *p_;
};

VmdbResult VmdbStdSecPolicy_AddPolicyTree(VmdbStdSecPolicy *p, const char *root) {
  if (p == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  // Both slashes are needed because names such as "secgroups/" are appended directly to the root.
  // Testing the first character beforehand also stops an empty string, whose length minus one
  // would wrap.
  if (root == NULL || *root != '/' || root[strlen(root) - 1] != '/') {
    return VMDB_E_BAD_PATH;
  }
  StdSecLockGuard guard(p);
  // Adding a root twice succeeds without loading it again.
  if (StdSecSlotOf(p, root) >= 0) {
    return VMDB_S_OK;
  }
  StdSecTree *tree = new (std::nothrow) StdSecTree();
  if (tree == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  tree->name = root;
  // Registered before loading, so that a change made while the rules are read still leads to a
  // reload. If the load fails it must be undone, as the tree that serves as the id is deleted.
  VmdbResult r = Vmdb_RegisterCallback(p->ctx, root, VMDB_CB_SUBTREE, tree);
  if (r == VMDB_S_OK) {
    r = StdSecLoadTables(p->ctx, tree->name, &tree->tables);
    if (r != VMDB_S_OK) {
      Vmdb_UnregisterCallback(p->ctx, root, tree);
    }
  }
  if (r != VMDB_S_OK) {
    Warning("VMDB: cannot load the security policy tree %s (%s)\n", root, Vmdb_GetErrorText(r));
    delete tree;
    return r;
  }
  // Fills a freed slot first, which keeps the vector and the range of tree ids from growing with
  // each removal and addition.
  for (StdSecTree *&slot : p->trees) {
    if (slot == NULL) {
      slot = tree;
      return VMDB_S_OK;
    }
  }
  p->trees.push_back(tree);
  return VMDB_S_OK;
}

VmdbResult VmdbStdSecPolicy_RemovePolicyTree(VmdbStdSecPolicy *p, const char *root) {
  if (p == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  StdSecLockGuard guard(p);
  int32 slot = root != NULL ? StdSecSlotOf(p, root) : -1;
  if (slot < 0) {
    return VMDB_E_NOT_FOUND;
  }
  StdSecTree *tree = p->trees[(size_t)slot];
  // Must come before the delete, since the tree's address is the callback id.
  Vmdb_UnregisterCallback(p->ctx, tree->name.c_str(), tree);
  // A binding to the freed slot would find no tree.
  for (auto it = p->subPolicies.begin(); it != p->subPolicies.end();) {
    it = it->second.slot == (uint32)slot ? p->subPolicies.erase(it) : std::next(it);
  }
  delete tree;
  p->trees[(size_t)slot] = NULL;
  // The freed slot still counts in the vector's length, so this passes every id given out under
  // the old base: base 1 with two slots becomes 3, and the ids 1 and 2 are stale.
  p->treeIdBase += (uint32)p->trees.size();
  return VMDB_S_OK;
}

VmdbResult VmdbStdSecPolicy_AddSubPolicy(VmdbStdSecPolicy *p, const char *root, const char *prefix,
                                         const char *replacement) {
  if (p == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  if (prefix == NULL || replacement == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  StdSecLockGuard guard(p);
  int32 slot = root != NULL ? StdSecSlotOf(p, root) : -1;
  if (slot < 0) {
    return VMDB_E_NOT_FOUND;
  }
  // A prefix has one binding. Adding it again replaces the old one, even if that pointed to
  // another tree.
  StdSecSubPolicy &sub = p->subPolicies[prefix];
  sub.replacement = replacement;
  sub.slot = (uint32)slot;
  // Names below the new prefix may hold cookies from a shorter one, so all cookies have to lapse.
  p->treeIdBase += (uint32)p->trees.size();
  return VMDB_S_OK;
}

VmdbResult VmdbStdSecPolicy_RemoveSubPolicy(VmdbStdSecPolicy *p, const char *root,
                                            const char *prefix) {
  if (p == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  StdSecLockGuard guard(p);
  int32 slot = root != NULL ? StdSecSlotOf(p, root) : -1;
  auto it = prefix != NULL ? p->subPolicies.find(prefix) : p->subPolicies.end();
  // The binding must belong to the given root; a prefix bound to another tree counts as not found.
  if (slot < 0 || it == p->subPolicies.end() || it->second.slot != (uint32)slot) {
    return VMDB_E_NOT_FOUND;
  }
  p->subPolicies.erase(it);
  p->treeIdBase += (uint32)p->trees.size();
  return VMDB_S_OK;
}

VmdbResult VmdbStdSecPolicy_PollRegister(VmdbStdSecPolicy *p, VmdbPoll *poll) {
  if (p == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  return Vmdb_PollRegister(p->ctx, poll);
}

void VmdbStdSecPolicy_PollUnregister(VmdbStdSecPolicy *p) {
  if (p != NULL) {
    Vmdb_PollUnregister(p->ctx);
  }
}

void VmdbStdSecPolicy_DispatchCallbacks(VmdbStdSecPolicy *p) {
  if (p != NULL) {
    VmdbCtxDispatchCallbacks(p->ctx);
  }
}

// Loads the file into "/access/", builds a policy over that tree and attaches it to the database.
// *out is set only on full success and is NULL after any failure.
VmdbResult VmdbStdSecPolicy_SetupFromFile(VmdbDb *db, const char *user, const char *path,
                                          VmdbPoll *poll, VmdbStdSecPolicy **out) {
  if (out != NULL) {
    *out = NULL;
  }
  if (db == NULL || path == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  // Checked before the file is loaded, so a database that already has a policy is left unchanged.
  if (Vmdb_GetSecPolicy(db) != NULL) {
    return VMDB_E_EXISTS;
  }
  VmdbCtx *ctx = NULL;
  VmdbResult r = Vmdb_AllocCtx(db, &ctx);
  if (r != VMDB_S_OK) {
    return r;
  }
  Vmdb_SetCtxParam(ctx, VMDB_P_PRIVILEGED, 1);
  // Has to come before AddPolicyTree, which reads its rules from the same place.
  r = VmdbStdSecPolicyFile_Load(ctx, path, "/access/");
  Vmdb_FreeCtx(ctx);
  if (r != VMDB_S_OK) {
    Warning("VMDB: no security policy attached: the policy file %s was not loaded\n", path);
    return r;
  }
  VmdbStdSecPolicy *p = VmdbStdSecPolicy_Create(db, user);
  if (p == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  // Creation leaves the count at 0. This takes the first reference, and the failure paths below
  // free the policy by dropping it.
  StdSecAddRef(&p->iface);
  r = VmdbStdSecPolicy_AddPolicyTree(p, "/access/");
  if (r == VMDB_S_OK) {
    // Replacing "/" with "/" leaves a name as it is, so this one tree covers all absolute paths.
    r = VmdbStdSecPolicy_AddSubPolicy(p, "/access/", "/", "/");
  }
  if (r == VMDB_S_OK && poll != NULL) {
    r = VmdbStdSecPolicy_PollRegister(p, poll);
  }
  if (r != VMDB_S_OK) {
    Warning("VMDB: no security policy attached (%s)\n", Vmdb_GetErrorText(r));
    StdSecRelease(&p->iface);
    return r;
  }
  // Attached last, when the tables, the binding and the polling are in place, so the first check
  // already finds the rules.
  r = Vmdb_SetSecPolicy(db, &p->iface);
  if (r != VMDB_S_OK) {
    StdSecRelease(&p->iface);
    return r;
  }
  if (out != NULL) {
    *out = p;
  }
  return VMDB_S_OK;
}
