// The per-user policy: its shared state, the rights of sessions and the check.
// Rights on files are judged for the session's user, not for the process (which
// may run as root): the file tests go through Impersonate_Access, and when the
// user cannot be impersonated no right comes from a file.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/misc/waitUntil.h"
#include "lib/user/log.h"
#include "lib/vmdbsecure/impersonate.h"
#include "lib/vmdbsecure/vmuserSecPolicyInt.h"

// ---- Memory and small helpers

MemOffset VmuSPDup(VmuSP *sp, const char *s) {
  // NULL becomes offset 0, the value that stands for "not set" in offset fields such as hostId,
  // keldUser and regIndex.
  if (s == NULL) {
    return 0;
  }
  char *copy = MemAllocator_Strdup(&sp->allocator, s);
  VMUSP_CHECK_ALLOC(copy);
  return VmuSPOff(sp, copy);
}

void VmuSPFreeStr(VmuSP *sp, MemOffset off) {
  sp->allocator.free(&sp->allocator, VmuSPMem(sp, off));
}

void *VmuSPCalloc(VmuSP *sp, size_t size) {
  void *p = sp->allocator.calloc(&sp->allocator, 1, size);
  VMUSP_CHECK_ALLOC(p);
  return p;
}

void VmuSPFree(VmuSP *sp, void *p) {
  sp->allocator.free(&sp->allocator, p);
}

std::string VmuSPFormat(const char *fmt, ...) {
  char buf[VMDB_MAX_PATH * 2];
  va_list args;
  va_start(args, fmt);
  // A result longer than the buffer is cut, not refused, so a very long path would come back
  // shortened.
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// Accepts decimal digits only: no sign, blank or empty text. Leading zeros pass, so "007" and "7"
// name the same session. On FALSE, *id keeps its old value.
Bool VmuSPParseId(const char *text, int32 *id) {
  if (text == NULL || *text == '\0') {
    return FALSE;
  }
  int64 value = 0;
  for (const char *c = text; *c != '\0'; c++) {
    if (*c < '0' || *c > '9') {
      return FALSE;
    }
    value = value * 10 + (*c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
    // "2147483647" passes and "2147483648" is refused at its last digit.
    if (value > INT32_MAX) {
      return FALSE;
    }
  }
  *id = (int32)value;
  return TRUE;
}

// The table holds an offset, which is turned into an address through this instance's own
// allocator. Processes that map the region at different addresses can therefore share the table,
// and the pointer returned here must not be stored in shared memory.
VmuSPUser *VmuSPSession(VmuSP *sp, int32 id) {
  if (!LookupTable_IsUsed(&sp->state->sessions, id, &sp->allocator)) {
    return NULL;
  }
  return (VmuSPUser *)VmuSPMem(sp, (MemOffset)LookupTable_Get(&sp->state->sessions, id,
                                                              &sp->allocator));
}

VmuSPVm *VmuSPVmAt(VmuSP *sp, int32 pos) {
  if (!LookupTable_IsUsed(&sp->state->vms, pos, &sp->allocator)) {
    return NULL;
  }
  return (VmuSPVm *)VmuSPMem(sp, (MemOffset)LookupTable_Get(&sp->state->vms, pos, &sp->allocator));
}

// Compares the path byte for byte over all positions, skipping unused ones, so two spellings of
// the same file count as different VMs.
int32 VmuSPFindVm(VmuSP *sp, const char *cfgPath) {
  if (cfgPath == NULL) {
    return -1;
  }
  int32 size = LookupTable_Size(&sp->state->vms);
  for (int32 pos = 0; pos < size; pos++) {
    VmuSPVm *vm = VmuSPVmAt(sp, pos);
    if (vm != NULL && strcmp(VmuSPStr(sp, vm->cfgPath), cfgPath) == 0) {
      return pos;
    }
  }
  return -1;
}

VmuSPVmRights *VmuSPEntry(VmuSP *sp, VmuSPUser *u, int32 pos) {
  if (!LookupTable_IsUsed(&u->vms, pos, &sp->allocator)) {
    return NULL;
  }
  return (VmuSPVmRights *)VmuSPMem(sp, (MemOffset)LookupTable_Get(&u->vms, pos, &sp->allocator));
}

void VmuSPSetEntry(VmuSP *sp, VmuSPUser *u, int32 pos, int32 rights, Bool getsAdmin) {
  VmuSPVmRights *e = VmuSPEntry(sp, u, pos);
  // An existing entry is overwritten in place; only a new one is allocated and linked, so repeated
  // calls for one position do not leak.
  if (e == NULL) {
    e = (VmuSPVmRights *)VmuSPCalloc(sp, sizeof *e);
    LookupTable_Set(&u->vms, pos, VmuSPOff(sp, e), &sp->allocator);
  }
  e->pos = pos;
  e->rights = rights;
  e->getsAdmin = getsAdmin ? 1 : 0;
}

void VmuSPRemoveEntry(VmuSP *sp, VmuSPUser *u, int32 pos) {
  VmuSPVmRights *e = VmuSPEntry(sp, u, pos);
  if (e != NULL) {
    LookupTable_Remove(&u->vms, pos, &sp->allocator);
    VmuSPFree(sp, e);
  }
}

// Frees the session's rights entries before the table that holds their offsets. The slot in the
// state's sessions table is not touched here, so the caller has to clear it or it would point at
// freed memory.
void VmuSPFreeUser(VmuSP *sp, VmuSPUser *u) {
  int32 size = LookupTable_Size(&u->vms);
  for (int32 pos = 0; pos < size; pos++) {
    VmuSPRemoveEntry(sp, u, pos);
  }
  LookupTable_Destroy(&u->vms, &sp->allocator);
  VmuSPFreeStr(sp, u->userName);
  VmuSPFree(sp, u);
}

// Frees the record and its strings only. The slot in the vms table, the keys in the objects table
// and the sessions' entries for this position are left to the caller.
void VmuSPFreeVm(VmuSP *sp, VmuSPVm *vm) {
  VmuSPFreeStr(sp, vm->cfgPath);
  VmuSPFreeStr(sp, vm->privateUser);
  VmuSPFreeStr(sp, vm->vmPath);
  VmuSPFreeStr(sp, vm->regIndex);
  VmuSPFreeStr(sp, vm->listIndex);
  VmuSPFree(sp, vm);
}

// ---- Path tables

namespace {

// Each mask lists the rights of which one is enough, since VmuSPAccess refuses only when rights
// and mask share no bit. Mask 5 lets a user (1) or an admin (4) through but not a bare writer (2),
// 6 asks for writer or admin, 4 for admin, and 0 refuses everybody, admins included.
struct VmuSPRow {
  const char *prefix;
  uint8 read, write, unset;
  uint8 writeApproval;
};

// Prefixes are compared with paths that went through VmuSPReduce, so ids must be written as "#" or
// "##" here; a row with a real id such as "#1" could not match. Rows with an approval also have
// the written value judged in VmuSPAccess, after the mask has passed.
const VmuSPRow vmuspHostRows[] = {
    {"/", 5, 0, 0, 0},
    {"/access/", 4, 4, 4, 0},
    {"/appdata/", 0, 0, 0, 0},
    {"/db/connection/", 0, 0, 0, 0},
    {"/db/info/", 5, 5, 5, 0},
    {"/rmtDb/", 0, 0, 0, 0},
    {"/stats/", 5, 0, 0, 0},
    {"/stats/cmd/", 4, 4, 4, 0},
    {"/halcor/", 4, 4, 4, 0},
    {"/user/", 0, 0, 0, 0},
    {"/host2/#/brixState/", 5, 4, 4, 0},
    {"/host2/#/setup/sslSettings/", 5, 4, 4, 0},
    {"/host2/#/settingsState/", 5, 4, 4, 0},
    {"/host2/#/util/", 5, 5, 5, 0},
    {"/host2/#/users/", 4, 4, 4, 0},
    {"/host2/#/vms/runningvms/", 4, 0, 0, 0},
    {"/host2/#/vms/list/", 4, 0, 0, 0},
    {"/host2/#/cmd/", 5, 4, 4, 0},
    {"/host2/#/vms/cmd/", 5, 5, 5, 0},
    {"/host2/#/vms/cmd/##/op/register/in/cfgPath/", 5, 5, 5, VMUSP_APPROVE_CFG_PATH},
    {"/host2/#/vms/cmd/##/op/unregister/in/cfgPath/", 5, 5, 5, VMUSP_APPROVE_CFG_PATH},
    {"/host2/#/util/vm/cmd/##/op/createVM/in/file/", 5, 6, 6, 0},
    {"/host2/#/util/vm/cmd/##/op/createVMCfg/in/file/", 5, 6, 6, 0},
    {"/host2/#/util/disk/cmd/##/op/createDisk/in/file/", 5, 6, 6, 0},
    {"/host2/#/util/vm/cmd/##/op/deleteVM/in/cfgPath/", 5, 5, 5, VMUSP_APPROVE_CFG_PATH},
};

// These prefixes are relative to the VM's own path, so "/" is the VM itself. Reading needs any
// right, writing the writer or admin bit, and the two configuration rows admin.
const VmuSPRow vmuspVmRows[] = {
    {"/", 7, 6, 6, 0},
    {"/rux/rawCfgState/", 7, 4, 4, 0},
    {"/rux/cfgState/req/#/val/", 7, 4, 4, 0},
    {"/cmd/##/op/", 7, 6, 6, VMUSP_APPROVE_VM_CMD},
};

// Used for the trees where a VM shows up a second time: the registered list, the VM list and the
// statistics. With write and unset at 0 even an admin cannot change a VM there.
const VmuSPRow vmuspReadOnlyRows[] = {
    {"/", 7, 0, 0, 0},
};

} // namespace

static void VmuSPFillTable(VmuSP *sp, PathInfoTable *t, int32 capacity, const VmuSPRow *rows,
                           size_t count) {
  PathInfoTable_Init(t, capacity, &sp->allocator);
  for (size_t i = 0; i < count; i++) {
    VmuSPPathRule *rule = (VmuSPPathRule *)VmuSPCalloc(sp, sizeof *rule);
    // VmuSPAccess indexes masks and approvals directly with the VMDB action code, so the order
    // read, write, unset must stay in step with those codes. Only writes get an approval; the
    // other two slots stay 0 from the zeroed allocation.
    rule->masks[0] = rows[i].read;
    rule->masks[1] = rows[i].write;
    rule->masks[2] = rows[i].unset;
    rule->approvals[1] = rows[i].writeApproval;
    PathInfoTable_Insert(t, rows[i].prefix, VmuSPOff(sp, rule), &sp->allocator);
  }
}

static void VmuSPFreeTable(VmuSP *sp, PathInfoTable *t) {
  PathInfoTable_IterReset(t);
  int32 index;
  // The table keeps its values as plain numbers, so the rules behind them have to be freed here,
  // before the table is destroyed.
  while (PathInfoEntry *e = PathInfoTable_IterNext(t, &index, &sp->allocator)) {
    VmuSPFree(sp, VmuSPMem(sp, (MemOffset)e->value));
  }
  PathInfoTable_Destroy(t, &sp->allocator);
}

// Ties a path prefix to the thing it belongs to and to the rule table for the paths below it. The
// table is stored as an offset, so it must lie in allocator memory, as the tables embedded in the
// shared state do.
static void VmuSPInsertObject(VmuSP *sp, const std::string &key, int32 pos, int32 type,
                              PathInfoTable *table) {
  VmuSPObject *o = (VmuSPObject *)VmuSPCalloc(sp, sizeof *o);
  o->pos = pos;
  o->type = type;
  o->table = VmuSPOff(sp, table);
  PathInfoTable_Insert(&sp->state->objects, key.c_str(), VmuSPOff(sp, o), &sp->allocator);
}

void VmuSPRemoveVmPrefixes(VmuSP *sp, int32 pos) {
  PathInfoTable *t = &sp->state->objects;
  PathInfoEntry *entries = (PathInfoEntry *)VmuSPMem(sp, t->entries);
  // Walks from the end so that a removal does not disturb the lower indexes still to be visited,
  // and fetches the entries again afterwards because a removal may change the array.
  for (int32 i = t->count - 1; i >= 0; i--) {
    VmuSPObject *o = (VmuSPObject *)VmuSPMem(sp, (MemOffset)entries[i].value);
    // The type has to be compared as well as the position: the host object also carries position
    // 0, and without this test removing the VM at position 0 would take the host's entry with it.
    if (o->type == VMUSP_OBJ_VM && o->pos == pos) {
      VmuSPFree(sp, o);
      PathInfoTable_Remove(t, i, &sp->allocator);
      entries = (PathInfoEntry *)VmuSPMem(sp, t->entries);
    }
  }
}

static std::string VmuSPWithSlash(const char *s) {
  std::string r(s != NULL ? s : "");
  if (r.empty() || r.back() != '/') {
    r += '/';
  }
  return r;
}

// Keys end with "/", so "/vm/#1/" never matches below "/vm/#10/"; the part of a
// path behind an object's key keeps its leading "/".
void VmuSPEnterVmPrefixes(VmuSP *sp, int32 pos) {
  // Old keys go first, so calling this again after a path or index has changed leaves no stale
  // prefix behind. It also means that an unused position ends up with no keys at all.
  VmuSPRemoveVmPrefixes(sp, pos);
  VmuSPVm *vm = VmuSPVmAt(sp, pos);
  if (vm == NULL) {
    return;
  }
  VmuSPState *s = sp->state;
  // The host id is used as a path prefix and must end with "/", because the formats below add
  // none: "/host2/#h/" with index 3 gives "/host2/#h/vms/registeredvms/#3/".
  const char *hostId = s->hostId != 0 ? VmuSPStr(sp, s->hostId) : "";
  std::string vmPath = VmuSPWithSlash(VmuSPStr(sp, vm->vmPath));
  VmuSPInsertObject(sp, vmPath, pos, VMUSP_OBJ_VM, &s->vmPaths);
  if (vm->regIndex != 0) {
    VmuSPInsertObject(sp,
                      VmuSPFormat("%svms/registeredvms/#%s/", hostId, VmuSPStr(sp, vm->regIndex)),
                      pos, VMUSP_OBJ_VM, &s->registeredVmPaths);
  }
  const char *listIndex = vm->listIndex != 0 ? VmuSPStr(sp, vm->listIndex) : "";
  VmuSPInsertObject(sp, VmuSPFormat("%svms/list/#%s/", hostId, listIndex), pos, VMUSP_OBJ_VM,
                    &s->vmListPaths);
  // The statistics key reuses the last id of the VM's path: "/vm/#12/" gives "/stats/vm/#12/". A
  // path without "#" gets no statistics key.
  size_t hash = vmPath.rfind('#');
  if (hash != std::string::npos) {
    VmuSPInsertObject(sp, "/stats/vm/" + vmPath.substr(hash), pos, VMUSP_OBJ_VM, &s->vmStatsPaths);
  }
}

static void VmuSPFreeObjects(VmuSP *sp) {
  PathInfoTable *t = &sp->state->objects;
  PathInfoTable_IterReset(t);
  int32 index;
  while (PathInfoEntry *e = PathInfoTable_IterNext(t, &index, &sp->allocator)) {
    VmuSPFree(sp, VmuSPMem(sp, (MemOffset)e->value));
  }
  PathInfoTable_Destroy(t, &sp->allocator);
}

// The objects go first because they hold offsets into the rule tables. Afterwards none of the
// tables can be used until VmuSPBuildTables has run, so a caller that goes on using the state must
// hold the lock over both calls.
static void VmuSPFreeTables(VmuSP *sp) {
  VmuSPState *s = sp->state;
  VmuSPFreeObjects(sp);
  VmuSPFreeTable(sp, &s->hostPaths);
  VmuSPFreeTable(sp, &s->vmPaths);
  VmuSPFreeTable(sp, &s->registeredVmPaths);
  VmuSPFreeTable(sp, &s->vmListPaths);
  VmuSPFreeTable(sp, &s->vmStatsPaths);
}

static void VmuSPBuildTables(VmuSP *sp) {
  VmuSPState *s = sp->state;
  VmuSPFillTable(sp, &s->hostPaths, 30, vmuspHostRows, ARRAYSIZE(vmuspHostRows));
  VmuSPFillTable(sp, &s->vmPaths, 4, vmuspVmRows, ARRAYSIZE(vmuspVmRows));
  VmuSPFillTable(sp, &s->registeredVmPaths, 1, vmuspReadOnlyRows, 1);
  VmuSPFillTable(sp, &s->vmListPaths, 1, vmuspReadOnlyRows, 1);
  VmuSPFillTable(sp, &s->vmStatsPaths, 1, vmuspReadOnlyRows, 1);
  PathInfoTable_Init(&s->objects, 800, &sp->allocator);
  // The empty key matches at length 0, which makes the host the fallback: a path under no VM key
  // is looked up whole in hostPaths.
  VmuSPInsertObject(sp, "", 0, VMUSP_OBJ_HOST, &s->hostPaths);
  int32 size = LookupTable_Size(&s->vms);
  // Enters the VMs that are already registered once more, since their keys contain the host id and
  // the old object table is gone.
  for (int32 pos = 0; pos < size; pos++) {
    VmuSPEnterVmPrefixes(sp, pos);
  }
}

// ---- Rights

int32 VmuSPUserKind(VmuSP *sp, const char *user) {
  VmuSPState *s = sp->state;
  if (user == NULL) {
    return VMUSP_RIGHT_USER;
  }
  // The management user is recognised by name alone, without asking the user database, and only
  // while it is enabled.
  if (s->keldUserEnabled && s->keldUser != 0 && strcmp(VmuSPStr(sp, s->keldUser), user) == 0) {
    return VMUSP_RIGHT_ADMIN;
  }
  std::vector<char> buf(8192);
  struct passwd pw;
  struct passwd *found = NULL;
  int err = getpwnam_r(user, &pw, buf.data(), buf.size(), &found);
  // getpwnam_r returns 0 with a NULL result for an unknown name, so both values must be tested. An
  // unknown user and a failed lookup both end as a plain user, the lowest kind.
  if (err == 0 && found != NULL) {
    // Admin goes by the numeric id, so any account with uid 0 qualifies, whatever its name.
    return pw.pw_uid == 0 ? VMUSP_RIGHT_ADMIN : VMUSP_RIGHT_USER;
  }
  Log("Failed to get password entry for : %s. Reason: %s\n", user,
      err != 0 ? strerror(err) : "no such user");
  return VMUSP_RIGHT_USER;
}

int32 VmuSPCreateRights(VmuSP *sp, const char *user) {
  VmuSPState *s = sp->state;
  struct stat st;
  // This stat runs as the process, not as the user. With no file set, or a file that does not
  // exist, every user is a writer; any other error, such as EACCES, leads on to the test as the
  // user.
  if (s->hostRightsFile == 0 ||
      (stat(VmuSPStr(sp, s->hostRightsFile), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))) {
    return VMUSP_RIGHT_WRITER;
  }
  if (!Impersonate_Begin(user, NULL)) {
    Log("SP: VmuSPCreateRights: Unable to impersonate: %s, %s\n", user != NULL ? user : "",
        VmuSPStr(sp, s->hostRightsFile));
    return 0;
  }
  int32 rights = Impersonate_Access(VmuSPStr(sp, s->hostRightsFile), W_OK) ? VMUSP_RIGHT_WRITER : 0;
  // The process must be back under its own identity before it goes on, so a failed end is handled
  // as a state that cannot occur rather than as a refusal.
  if (!Impersonate_End()) {
    VMUSP_NOT_REACHED();
  }
  return rights;
}

// Combines the kind of user with file access. An admin starts at 7 and keeps that through the
// early returns; anybody else starts at 0 and gets rights only from the file. For a plain user, a
// file that can only be read gives 1 | 2 = 3, and a writable one gives 7.
int32 VmuSPVmRightsFor(VmuSP *sp, const char *user, const char *cfgPath, const char *privateUser) {
  int32 rights = VmuSPUserKind(sp, user) == VMUSP_RIGHT_ADMIN ? 7 : 0;
  // A private VM is closed to all but its own user and admins, whatever the file's permissions
  // say. A NULL user does not match a private user.
  if (privateUser != NULL && (user == NULL || strcmp(privateUser, user) != 0)) {
    return rights;
  }
  if (!Impersonate_Begin(user, NULL)) {
    Log("SP: Failed to impersonate as : %s\n", user != NULL ? user : "");
    return rights;
  }
  // All three answers are collected while impersonating, because the same tests after
  // Impersonate_End would no longer be made as the user.
  Bool canRead = Impersonate_Access(cfgPath, R_OK);
  Bool canStat = Impersonate_Access(cfgPath, F_OK);
  Bool canWrite = Impersonate_Access(cfgPath, W_OK);
  if (!Impersonate_End()) {
    VMUSP_NOT_REACHED();
  }
  // A file the user cannot read gives no right from its mere existence.
  if (canRead) {
    rights |= VMUSP_RIGHT_USER;
    if (canStat) {
      rights |= VMUSP_RIGHT_WRITER;
    }
  }
  // Write access alone is enough for all three bits, so whoever can write the configuration file
  // is admin of that VM.
  if (canWrite) {
    rights = 7;
  }
  return rights;
}

// ---- The check

// Array ids cut from every component: "#1a" becomes "#", "##2_7" becomes "##".
static std::string VmuSPReduce(const char *rest) {
  std::string out;
  const char *c = rest;
  while (*c != '\0') {
    // Only a "#" at the start of a component begins an id, so "/a#1/" stays as it is. The first
    // test also keeps c[-1] from reading in front of the string.
    bool component = c == rest || c[-1] == '/';
    if (component && *c == '#') {
      while (*c == '#') {
        out += *c++;
      }
      while (*c != '\0' && *c != '/') {
        c++;
      }
      continue;
    }
    out += *c++;
  }
  return out;
}

// Judges a configuration path written as a command argument. A host admin passes at once, even
// with a NULL value. For a registered VM the rights stored in the session decide; for an
// unregistered one they are worked out from the file on the spot, for the session's user.
static Bool VmuSPApproveCfgPath(VmuSP *sp, const char *cfgPath, VmuSPUser *u) {
  if ((u->hostRights & VMUSP_RIGHT_ADMIN) != 0) {
    return TRUE;
  }
  if (cfgPath == NULL) {
    return FALSE;
  }
  int32 pos = VmuSPFindVm(sp, cfgPath);
  if (pos >= 0) {
    VmuSPVmRights *e = VmuSPEntry(sp, u, pos);
    return e != NULL && (e->rights & VMUSP_RIGHT_ADMIN) != 0;
  }
  return (VmuSPVmRightsFor(sp, VmuSPStr(sp, u->userName), cfgPath, NULL) & VMUSP_RIGHT_ADMIN) != 0;
}

static Bool VmuSPApproveVmCmd(const std::string &reduced, const char *value, int32 rights) {
  static const char *const adminOps[] = {"setRawCfgState", "createSnapshot", "revertToSnapshot",
                                         "removeSnapshot"};
  // Only the command name itself is judged here; for longer paths below it the mask already
  // checked is enough.
  if (reduced != "/cmd/##/op/" || value == NULL) {
    return TRUE;
  }
  for (const char *op : adminOps) {
    if (strcmp(value, op) == 0) {
      // These operations need more than the row's mask of 6: a session with rights 3 may write
      // another command name, but "createSnapshot" is refused for lack of bit 4.
      return (rights & VMUSP_RIGHT_ADMIN) != 0;
    }
  }
  return TRUE;
}

// Decides in two lookups. The first finds the object, host or VM, whose key begins the path; the
// second finds the rule for the rest of the path in that object's table. The session's rights on
// the object are then tested against the rule's mask and, in an owning state, the value against
// the rule's approval. A failed step along the way refuses access.
static VmdbResult VmuSPAccess(VmuSP *sp, const char *session, const char *path, int op,
                              const char *value) {
  VmuSPState *s = sp->state;
  if (session == NULL) {
    return VMDB_S_OK;
  }
  // Until a host id has been set, every session is refused.
  if (s->hostId == 0 || path == NULL) {
    return VMDB_E_ACCESS_DENIED;
  }
  int32 id = -1;
  // A malformed id is not refused here but carried on as -1, which finds no session further down
  // and is logged there.
  if (!VmuSPParseId(session, &id)) {
    id = -1;
  }
  size_t matched = 0;
  PathInfoEntry *oe = PathInfoTable_Lookup(&s->objects, path, &matched, NULL, &sp->allocator);
  if (oe == NULL) {
    Log("SP: Not found in path table: %s\n", path);
    return VMDB_E_ACCESS_DENIED;
  }
  const VmuSPObject *obj = (const VmuSPObject *)VmuSPMem(sp, (MemOffset)oe->value);
  const char *key = PathInfoTable_Key(oe, &sp->allocator);
  const char *rest = path + matched;
  // The key's closing "/" also opens the rest of the path. With key "/vm/#12/" and path
  // "/vm/#12/rux/rawCfgState/x", matched is 8 and one step back gives "/rux/rawCfgState/x", the
  // form the rule tables use. The host's empty key has matched 0, and the guard keeps both the
  // index and the step from going below zero.
  if (matched > 0 && key[matched - 1] == '/') {
    rest--;
  }
  std::string reduced = VmuSPReduce(rest);
  const PathInfoTable *table = (const PathInfoTable *)VmuSPMem(sp, obj->table);
  PathInfoEntry *re = PathInfoTable_Lookup(table, reduced.c_str(), NULL, NULL, &sp->allocator);
  if (re == NULL) {
    return VMDB_E_ACCESS_DENIED;
  }
  const VmuSPPathRule *rule = (const VmuSPPathRule *)VmuSPMem(sp, (MemOffset)re->value);
  VmuSPUser *u = id >= 0 ? VmuSPSession(sp, id) : NULL;
  if (u == NULL) {
    Log("SP: Couldnt find user in GetSecAccess: %d Path: %s, Action: %d\n", id, path, op);
    return VMDB_E_ACCESS_DENIED;
  }
  int32 rights;
  if (obj->type == VMUSP_OBJ_HOST) {
    rights = u->hostRights;
  } else if (obj->type == VMUSP_OBJ_VM) {
    VmuSPVmRights *e = VmuSPEntry(sp, u, obj->pos);
    // Host rights do not stand in for a missing entry: even a host admin is refused on a VM for
    // which the session has none.
    if (e == NULL) {
      Log("SP: Couldnt find vm in GetSecAccess: user: %d Path: %s, Action: %d: VM pos: %d\n", id,
          path, op, obj->pos);
      return VMDB_E_ACCESS_DENIED;
    }
    rights = e->rights;
  } else {
    Panic("Unknown object type: %d\n", obj->type);
  }
  // op indexes two arrays next, so an unknown code must stop here.
  if (op < VMDB_ACTION_READ || op > VMDB_ACTION_UNSET) {
    Panic("Unknown VMDB operation: %d\n", op);
  }
  if ((rights & rule->masks[op]) == 0) {
    return VMDB_E_ACCESS_DENIED;
  }
  // Approvals look at the value being written and apply only while the state is marked as owned;
  // otherwise the mask alone decides.
  if (s->instanceLocation) {
    switch (rule->approvals[op]) {
    case VMUSP_APPROVE_CFG_PATH:
      return VmuSPApproveCfgPath(sp, value, u) ? VMDB_S_OK : VMDB_E_ACCESS_DENIED;
    case VMUSP_APPROVE_VM_CMD:
      return VmuSPApproveVmCmd(reduced, value, rights) ? VMDB_S_OK : VMDB_E_ACCESS_DENIED;
    default:
      break;
    }
  }
  return VMDB_S_OK;
}

VmdbResult VmuSP_GetSecAccess(VmdbSecPolicy *policy, const char *session, const char *path, int op,
                              const char *value) {
  VmuSP *sp = VmuSPFrom(policy);
  return sp != NULL ? VmuSPAccess(sp, session, path, op, value) : VMDB_E_INVALID_ARG;
}

static VmdbResult VmuSPCheck(VmdbSecPolicy *policy, const char *user, const char *path, int op,
                             const char *value, uint32 *userCookie, uint32 *pathCookie) {
  (void)userCookie;
  (void)pathCookie;
  return VmuSPAccess((VmuSP *)policy, user, path, op, value);
}

// Checks a list of changes as a unit: the first refusal ends it and is returned for the whole
// list. The session must exist even when the list is empty.
static VmdbResult VmuSPCheckChanges(VmdbSecPolicy *policy, const char *user, uint32 *userCookie,
                                    VmdbChange *changes) {
  (void)userCookie;
  VmuSP *sp = (VmuSP *)policy;
  if (user == NULL) {
    return VMDB_S_OK;
  }
  int32 id;
  VmuSPUser *u = VmuSPParseId(user, &id) ? VmuSPSession(sp, id) : NULL;
  if (u == NULL) {
    return VMDB_E_ACCESS_DENIED;
  }
  std::string effective(user);
  std::string userPath;
  // A host admin may have a command judged with the rights of another session by writing that
  // session's id to the command's "user/" field. The command is taken from the first change:
  // "/host2/#h/cmd/##5_1/op/x" gives "/host2/#h/cmd/##5_1/user/".
  if ((u->hostRights & VMUSP_RIGHT_ADMIN) != 0 && changes != NULL && changes->path != NULL) {
    const char *cmd = strstr(changes->path, "/##");
    if (cmd != NULL) {
      const char *end = strchr(cmd + 1, '/');
      if (end != NULL) {
        userPath = std::string(changes->path, (size_t)(end + 1 - changes->path)) + "user/";
        for (VmdbChange *c = changes; c != NULL; c = c->next) {
          if (c->path != NULL && userPath == c->path && c->value != NULL) {
            // With several writes to the field the last one counts. The value is held as a string,
            // so it cannot turn into the NULL session that VmuSPAccess lets through; a value that
            // is no session id is refused there.
            effective = c->value;
          }
        }
      }
    }
  }
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    VmdbResult r = VmuSPAccess(sp, effective.c_str(), c->path, (int)c->action, c->value);
    if (r != VMDB_S_OK) {
      Log("SP: Rejecting command base on path: %s: %s\n", userPath.c_str(), effective.c_str());
      return r;
    }
  }
  return VMDB_S_OK;
}

// ---- Instances and references

VmuSP *VmuSPFrom(VmdbSecPolicy *policy) {
  // The check function doubles as the type mark: only policies built by VmuSPNewInstance carry it.
  // The cast relies on iface being at the very start of VmuSP. Every public function goes through
  // this test before it touches the state.
  return policy != NULL && policy->check == VmuSPCheck ? (VmuSP *)policy : NULL;
}

Bool VmuSP_IsVmuSP(VmdbSecPolicy *policy) {
  return VmuSPFrom(policy) != NULL;
}

static void VmuSPCallback(void *data, void *cbId, VmdbChange *changes) {
  ((VmuSPHandler)cbId)((VmuSP *)data, changes);
}

// Sleeps at most one second and takes the time it slept off the budget.
static void VmuSPWait(int32 *remainingMs) {
  int32 step = *remainingMs < 1000 ? *remainingMs : 1000;
  int64 start = WaitUntil_NowMs();
  if (step > 0) {
    usleep((useconds_t)step * 1000);
  }
  // At least 1 ms is charged even if the clock shows no progress, so a caller that loops until the
  // budget is used up does reach its end.
  int64 ms = WaitUntil_NowMs() - start;
  *remainingMs -= (int32)(ms > 0 ? ms : 1);
}

static VmdbSecPolicy *VmuSPAddRef(VmdbSecPolicy *policy) {
  VmuSP *sp = (VmuSP *)policy;
  // Two counts are kept: refCount lies in the shared state and is changed atomically, as other
  // instances may do so at the same time, while instanceRefs belongs to this instance alone and
  // tells when it can go.
  uint32 count = __atomic_add_fetch(&sp->state->refCount, 1, __ATOMIC_SEQ_CST);
  sp->instanceRefs++;
  Log("SP: Ref count incremented to :%d\n", (int)count);
  return policy;
}

static void VmuSPFreeInstance(VmuSP *sp) {
  if (sp->ctx != NULL) {
    Vmdb_AddRefDb(sp->db); // the reference the context took and creation gave back
    Vmdb_FreeCtx(sp->ctx);
  }
  free(sp);
}

static void VmuSPRelease(VmdbSecPolicy *policy) {
  VmuSP *sp = (VmuSP *)policy;
  VERIFY(sp->instanceRefs > 0);
  sp->instanceRefs--;
  uint32 count = __atomic_sub_fetch(&sp->state->refCount, 1, __ATOMIC_SEQ_CST);
  Log("SP: Ref count decremented to :%d\n", (int)count);
  // The last reference anywhere frees the shared state and then this instance. The instance has to
  // go last, because its allocator frees everything before it. The lock is not taken, as it is
  // destroyed here too. Either way, the policy pointer may be invalid once this returns.
  if (count == 0) {
    VmuSPState *s = sp->state;
    VmuSPFreeSessionsAndVms(sp);
    VmuSPFreeTables(sp);
    VmuSPFreeStr(sp, s->hostId);
    VmuSPFreeStr(sp, s->keldUser);
    VmuSPFreeStr(sp, s->hostRightsFile);
    SyncRecMutex_Destroy(&s->lock);
    VmuSPFree(sp, s);
    VmuSPFreeInstance(sp);
    Log("SP: Security policy freed\n");
  } else if (sp->instanceRefs == 0) {
    VmuSPFreeInstance(sp);
  }
}

static void VmuSPLockFn(VmdbSecPolicy *policy, Bool lock) {
  VmuSP *sp = (VmuSP *)policy;
  // The lock call itself is the argument of VERIFY, so VERIFY must evaluate it in every build.
  VERIFY(lock ? SyncRecMutex_Lock(&sp->state->lock) : SyncRecMutex_Unlock(&sp->state->lock));
}

static VmuSP *VmuSPNewInstance(VmdbDb *db, const MemAllocator *allocator) {
  // The instance comes from the process's own heap and not from the allocator: it holds function
  // pointers and a context that mean nothing in another process. Only the state is shared.
  VmuSP *sp = (VmuSP *)calloc(1, sizeof *sp);
  VMUSP_CHECK_ALLOC(sp);
  sp->iface.addRef = VmuSPAddRef;
  sp->iface.release = VmuSPRelease;
  sp->iface.lock = VmuSPLockFn;
  sp->iface.check = VmuSPCheck;
  sp->iface.checkChanges = VmuSPCheckChanges;
  sp->db = db;
  if (allocator != NULL) {
    // Copied by value, so the caller's MemAllocator struct itself need not stay around.
    sp->allocator = *allocator;
  } else if (!MemAllocator_InitMalloc(&sp->allocator)) {
    free(sp);
    return NULL;
  }
  VmdbResult r = Vmdb_AllocCtx(db, &sp->ctx);
  if (r != VMDB_S_OK) {
    Log("SP: Failed to allocate a new security policy: %s\n", Vmdb_GetErrorText(r));
    free(sp);
    return NULL;
  }
  // The database holds the policy, so a context that held the database in turn would keep both
  // alive for good. Its reference is given back here, and VmuSPFreeInstance takes it again before
  // the context is freed.
  Vmdb_ReleaseDb(db);
  Vmdb_SetCtxParam(sp->ctx, VMDB_P_CALLBACK_FN, (UPtr)&VmuSPCallback);
  // The instance becomes the data argument of VmuSPCallback, which takes the callback id as the
  // handler to call. Callback ids used with this context must therefore be VmuSPHandler functions.
  Vmdb_SetCtxParam(sp->ctx, VMDB_P_CALLBACK_CTX, (UPtr)sp);
  Vmdb_SetCtxParam(sp->ctx, VMDB_P_WAIT_FN, (UPtr)&VmuSPWait);
  return sp;
}

VmdbSecPolicy *VmuSP_Create(VmdbDb *db, const MemAllocator *allocator, const char *lockName) {
  if (db == NULL) {
    return NULL;
  }
  VmuSP *sp = VmuSPNewInstance(db, allocator);
  if (sp == NULL) {
    VMUSP_NOT_IMPLEMENTED();
  }
  // The state starts zeroed, so no host id is set and sessions are refused until VmuSP_SetHostId
  // is called.
  VmuSPState *s = (VmuSPState *)VmuSPCalloc(sp, sizeof *s);
  sp->state = s;
  if (!SyncRecMutex_Init(&s->lock, lockName != NULL ? lockName : "")) {
    VMUSP_NOT_IMPLEMENTED();
  }
  s->instanceLocation = 1;
  LookupTable_Init(&s->vms, 200, &sp->allocator);
  LookupTable_Init(&s->sessions, 50, &sp->allocator);
  LookupTable_Init(&s->pending, 200, &sp->allocator);
  // Must follow the set-up of the vms table, which it walks to enter the VM prefixes.
  VmuSPBuildTables(sp);
  Log("SP: Allocated a new security policy\n");
  return &sp->iface;
}

VmdbSecPolicy *VmuSP_AttachFromPool(VmdbDb *db, const MemAllocator *allocator, MemOffset state) {
  if (db == NULL || allocator == NULL || state == 0) {
    return NULL;
  }
  Log("SP: Adding from MemPool\n");
  VmuSP *sp = VmuSPNewInstance(db, allocator);
  if (sp == NULL) {
    return NULL;
  }
  // Lock and tables are taken over as they are, so the state must have been fully set up by
  // VmuSP_Create. The new instance does not count in refCount until a reference is added.
  sp->state = (VmuSPState *)VmuSPMem(sp, state);
  return &sp->iface;
}

void VmuSP_DetachFromPool(VmdbSecPolicy *policy) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return;
  }
  Log("SP: Releasing from MemPool\n");
  // References of this instance are also part of the shared refCount. Freeing it with some left
  // would keep that count from reaching zero.
  VERIFY(sp->instanceRefs == 0);
  VmuSPFreeInstance(sp);
}

MemOffset VmuSP_GetPoolOffset(VmdbSecPolicy *policy) {
  VmuSP *sp = VmuSPFrom(policy);
  // The offset is what VmuSP_AttachFromPool expects in another process; 0, given for a foreign
  // policy, is refused there.
  return sp != NULL ? VmuSPOff(sp, sp->state) : 0;
}

// ---- Settings and lookups

static void VmuSPReplace(VmuSP *sp, MemOffset *slot, const char *value) {
  // The new copy is made before the old string is freed, so value may point into the string being
  // replaced. A NULL value leaves the slot at 0.
  MemOffset old = *slot;
  *slot = VmuSPDup(sp, value);
  VmuSPFreeStr(sp, old);
}

void VmuSP_SetHostId(VmdbSecPolicy *policy, const char *hostId) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return;
  }
  VmuSPLock lock(sp);
  VmuSPReplace(sp, &sp->state->hostId, hostId);
  // The host id is part of the VM keys, so all tables are rebuilt, and only after the new id is in
  // place. The lock keeps others from seeing the gap between freeing and building.
  VmuSPFreeTables(sp);
  VmuSPBuildTables(sp);
  if (sp->state->instanceLocation) {
    VmuSPPublish(sp, [&] { return Vmdb_Set(sp->ctx, "/access/vmuser/hostId", hostId); });
  }
  Log("SP: Host ID set to : %s\n", hostId != NULL ? hostId : "");
}

void VmuSP_SetKeldUser(VmdbSecPolicy *policy, const char *user) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return;
  }
  VmuSPLock lock(sp);
  VmuSPReplace(sp, &sp->state->keldUser, user);
  if (sp->state->instanceLocation) {
    VmuSPPublish(sp, [&] { return Vmdb_Set(sp->ctx, "/access/vmuser/kelduser", user); });
  }
  Log("SP: KELD user set to : %s\n", user != NULL ? user : "");
}

void VmuSP_EnableKeldUser(VmdbSecPolicy *policy, Bool enable) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp != NULL) {
    VmuSPLock lock(sp);
    // Changes only the flag. Rights already stored in sessions stay as they are; the next call of
    // VmuSPUserKind takes it into account.
    sp->state->keldUserEnabled = enable ? 1 : 0;
  }
}

const char *VmuSP_GetKeldUser(VmdbSecPolicy *policy) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL || !sp->state->keldUserEnabled || sp->state->keldUser == 0) {
    return NULL;
  }
  // Points into the shared state, so it is good only until VmuSP_SetKeldUser frees the string.
  return VmuSPStr(sp, sp->state->keldUser);
}

void VmuSP_SetInstanceLocation(VmdbSecPolicy *policy, Bool owner) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp != NULL) {
    VmuSPLock lock(sp);
    // The flag lies in the shared state, so it changes for all instances attached to it, not just
    // for this one.
    sp->state->instanceLocation = owner ? 1 : 0;
    Log("SP: Instance location: %d\n", owner ? 1 : 0);
  }
}

void VmuSP_SetHostRightsFile(VmdbSecPolicy *policy, const char *path) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp != NULL) {
    VmuSPReplace(sp, &sp->state->hostRightsFile, path);
  }
}

void VmuSP_SetSessionStartCallback(VmdbSecPolicy *policy, VmuSPSessionFn fn, void *data) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp != NULL) {
    VmuSPLock lock(sp);
    // Kept in the instance and not in the state, because a function address is valid only in its
    // own process.
    sp->startFn = fn;
    sp->startData = data;
  }
}

void VmuSP_SetSessionEndCallback(VmdbSecPolicy *policy, VmuSPSessionFn fn, void *data) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp != NULL) {
    VmuSPLock lock(sp);
    sp->endFn = fn;
    sp->endData = data;
  }
}

void VmuSP_SetAuthenticator(VmdbSecPolicy *policy, VmuSPAuthenticateFn fn, void *data) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp != NULL) {
    VmuSPLock lock(sp);
    sp->authFn = fn;
    sp->authData = data;
  }
}

char *VmuSP_GetUsername(VmdbSecPolicy *policy, const char *session) {
  VmuSP *sp = VmuSPFrom(policy);
  int32 id;
  if (sp == NULL || !VmuSPParseId(session, &id)) {
    return NULL;
  }
  VmuSPLock lock(sp);
  VmuSPUser *u = VmuSPSession(sp, id);
  if (u == NULL) {
    return NULL;
  }
  // Copied while the lock is held, since the session and its name may be freed once it is
  // released.
  char *name = Util_SafeStrdupBug(-1, VmuSPStr(sp, u->userName), VMUSP_FILE, __LINE__);
  Log("SP: Retrieved username: %s\n", name);
  return name;
}

Bool VmuSP_IsAdminUser(VmdbSecPolicy *policy, const char *user) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return FALSE;
  }
  VmuSPLock lock(sp);
  // Worked out afresh from the name, not from a session, so a user without a session can be asked
  // about too.
  return VmuSPUserKind(sp, user) == VMUSP_RIGHT_ADMIN;
}

char *VmuSP_GetVmPrivateUser(VmdbSecPolicy *policy, const char *cfgPath) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return NULL;
  }
  VmuSPLock lock(sp);
  int32 pos = VmuSPFindVm(sp, cfgPath);
  // NULL can mean an unknown VM or a VM without a private user; only the log line tells them
  // apart.
  if (pos < 0) {
    Log("SP: Cannot find VM info for %s\n", cfgPath != NULL ? cfgPath : "");
    return NULL;
  }
  VmuSPVm *vm = VmuSPVmAt(sp, pos);
  return vm->privateUser != 0
             ? Util_SafeStrdupBug(-1, VmuSPStr(sp, vm->privateUser), VMUSP_FILE, __LINE__)
             : NULL;
}

int32 VmuSP_GetRights(VmdbSecPolicy *policy, int32 sessionId, int32 vmPos) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return -1;
  }
  VmuSPLock lock(sp);
  VmuSPUser *u = VmuSPSession(sp, sessionId);
  if (u == NULL) {
    // Test for -1 before looking at bits: as a number it has all of them set, so a missing session
    // would look like an admin. 0 is a real answer, an existing entry without rights.
    return -1;
  }
  // Any negative position, not just -1, asks for the host's rights.
  if (vmPos < 0) {
    return u->hostRights;
  }
  VmuSPVmRights *e = VmuSPEntry(sp, u, vmPos);
  return e != NULL ? e->rights : -1;
}
