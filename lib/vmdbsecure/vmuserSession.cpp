// Sessions, registered VMs and the "/access/vmuser/" tree of the per-user
// policy. The owning instance changes its tables and publishes each change at
// once; a mirror takes the same changes from the tree through its watches. What
// a mirror reads comes from a peer, so ids and values from the tree are checked
// like any outside input: a bad element is logged and skipped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/waitUntil.h"
#include "lib/user/log.h"
#include "lib/vmdbsecure/vmuserAuth.h"
#include "lib/vmdbsecure/vmuserSecPolicyInt.h"

// The trailing slash lets literals be joined to it directly, as in VMUSP_ROOT "cmd/##/".
#define VMUSP_ROOT "/access/vmuser/"
// Five minutes in milliseconds, counted over the whole wait for a reply and not for each single
// wait.
#define VMUSP_CMD_TIMEOUT_MS (300 * 1000)
// Ids and positions a peer may name; the tables grow to the largest one.
#define VMUSP_MAX_PEER_ID 65535

// The flag sits in the shared state and decides the direction of flow: an owner writes its table
// changes to the tree, a mirror only changes its tables. Code that publishes has to ask this
// first, or a mirror would write back what it has just read.
static Bool VmuSPIsOwner(VmuSP *sp) {
  return sp->state->instanceLocation != 0;
}

// The result ends in a slash so that node names can be appended as they are, for example
// "/access/vmuser/user/#3/" plus "username".
static std::string VmuSPUserPath(int32 id) {
  return VmuSPFormat(VMUSP_ROOT "user/#%d/", id);
}

static std::string VmuSPVmPath(int32 pos) {
  return VmuSPFormat(VMUSP_ROOT "vm/#%d/", pos);
}

// The decimal id right after prefix in path ("…/vm/#3/cfg/" with "…/vm/#").
static Bool VmuSPIdAfter(const char *path, const char *prefix, int32 *id) {
  size_t len = strlen(prefix);
  if (path == NULL || strncmp(path, prefix, len) != 0) {
    return FALSE;
  }
  // The id must be closed by a slash, so a path that ends right after the digits is refused.
  const char *end = strchr(path + len, '/');
  if (end == NULL) {
    return FALSE;
  }
  std::string digits(path + len, (size_t)(end - (path + len)));
  // An id above the limit has already been stored in *id when FALSE is returned, so callers may
  // use *id only after TRUE. Text such as "#4" or an empty string fails in the parser.
  return VmuSPParseId(digits.c_str(), id) && *id <= VMUSP_MAX_PEER_ID;
}

// ---- Publishing helpers

static VmdbResult VmuSPWriteEntry(VmuSP *sp, int32 id, int32 pos, int32 rights, Bool getsAdmin) {
  std::string e = VmuSPUserPath(id) + VmuSPFormat("vmList/#%d/", pos);
  VmdbResult r = Vmdb_SetInt(sp->ctx, (e + "pos").c_str(), pos);
  if (r >= 0) {
    r = Vmdb_SetInt(sp->ctx, (e + "vmRights").c_str(), rights);
  }
  if (r >= 0) {
    r = Vmdb_SetBool(sp->ctx, (e + "getsAdmin").c_str(), getsAdmin);
  }
  return r;
}

// ---- Sessions

static int32 VmuSPNewSession(VmuSP *sp, const char *user, Bool local) {
  int32 id;
  VmuSPSessionFn startFn;
  void *startData;
  {
    VmuSPLock lock(sp);
    VmuSPState *s = sp->state;
    // Host rights are judged once, here, and stored. A later change to the host rights file does
    // not touch sessions that already exist.
    int32 hostRights = VmuSPUserKind(sp, user) | VmuSPCreateRights(sp, user);
    VmuSPUser *u = (VmuSPUser *)VmuSPCalloc(sp, sizeof *u);
    u->userName = VmuSPDup(sp, user);
    u->hostRights = hostRights;
    u->isLocal = local ? 1 : 0;
    // The entry table starts with 50 slots more than there are VM positions now, so 3 positions
    // give 53 slots.
    LookupTable_Init(&u->vms, LookupTable_Size(&s->vms) + 50, &sp->allocator);
    id = LookupTable_Add(&s->sessions, VmuSPOff(sp, u), &sp->allocator);
    u->sessionId = id;
    Log("SP: New user session for user: %s, pos: %d\n", user, id);
    // The size counts positions, free ones included, which is why both loops test for null. Both
    // run under the same lock and so cover the same positions.
    int32 size = LookupTable_Size(&s->vms);
    for (int32 pos = 0; pos < size; pos++) {
      VmuSPVm *vm = VmuSPVmAt(sp, pos);
      if (vm != NULL) {
        VmuSPSetEntry(sp, u, pos,
                      VmuSPVmRightsFor(sp, user, VmuSPStr(sp, vm->cfgPath),
                                       VmuSPStr(sp, vm->privateUser)),
                      TRUE);
      }
    }
    if (VmuSPIsOwner(sp)) {
      // VmuSPLoadSession on a mirror rejects a session that lacks username, hostRights, userId or
      // isLocalUser, so these must become visible together. The userId node is the one mirrors
      // watch.
      VmuSPPublish(sp, [&]() -> VmdbResult {
        std::string p = VmuSPUserPath(id);
        VmdbResult r = Vmdb_Set(sp->ctx, (p + "username").c_str(), user);
        if (r >= 0) {
          r = Vmdb_SetInt(sp->ctx, (p + "hostRights").c_str(), hostRights);
        }
        if (r >= 0) {
          r = Vmdb_SetInt(sp->ctx, (p + "userId").c_str(), id);
        }
        if (r >= 0) {
          r = Vmdb_SetBool(sp->ctx, (p + "isLocalUser").c_str(), local);
        }
        for (int32 pos = 0; r >= 0 && pos < size; pos++) {
          VmuSPVmRights *e = VmuSPEntry(sp, u, pos);
          if (e != NULL) {
            r = VmuSPWriteEntry(sp, id, pos, e->rights, e->getsAdmin);
          }
        }
        return r;
      });
    }
    // The callback is copied under the lock but called after the lock is released, so other
    // threads and processes do not wait for it. For a createSession command it still runs before
    // the client is told the result.
    startFn = sp->startFn;
    startData = sp->startData;
  }
  if (startFn != NULL) {
    startFn(id, startData);
  }
  return id;
}

// Creates a local session without asking for a password, so the caller has to vouch for the user.
// The result is an id from 0 up, or a negative error code.
int32 VmuSP_NewSession(VmdbSecPolicy *policy, const char *user) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL || user == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  return VmuSPNewSession(sp, user, TRUE);
}

VmdbResult VmuSP_DeleteSession(VmdbSecPolicy *policy, int32 id) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  // The end callback runs before the record is removed, so it can still look the session up, and
  // before the lock is taken. On a mirror it is not called.
  if (VmuSPIsOwner(sp) && sp->endFn != NULL) {
    sp->endFn(id, sp->endData);
  }
  VmuSPLock lock(sp);
  VmuSPUser *u = VmuSPSession(sp, id);
  if (u == NULL) {
    return VMDB_E_NOT_FOUND;
  }
  Log("SP: Deleting user session: %d username: %s\n", id, VmuSPStr(sp, u->userName));
  // The slot is emptied before the record is freed, so the table does not keep an offset to freed
  // memory.
  LookupTable_Remove(&sp->state->sessions, id, &sp->allocator);
  VmuSPFreeUser(sp, u);
  if (VmuSPIsOwner(sp)) {
    // Unsetting the whole element also removes its userId node, which is how the mirrors learn
    // that the session ended.
    VmuSPPublish(sp, [&] { return Vmdb_Unset(sp->ctx, VmuSPUserPath(id).c_str()); });
  }
  return VMDB_S_OK;
}

// ---- VMs

// Stores a VM record at pos (or the lowest free position when pos < 0).
static int32 VmuSPStoreVm(VmuSP *sp, int32 pos, const char *cfgPath, const char *vmPath,
                          const char *regIndex, const char *listIndex, const char *privateUser) {
  VmuSPState *s = sp->state;
  VmuSPVm *vm = (VmuSPVm *)VmuSPCalloc(sp, sizeof *vm);
  vm->cfgPath = VmuSPDup(sp, cfgPath);
  // A missing VM path or list index is stored as an empty string, while a missing registration
  // index or private user stays 0, which means none.
  vm->vmPath = VmuSPDup(sp, vmPath != NULL ? vmPath : "");
  vm->regIndex = VmuSPDup(sp, regIndex);
  vm->listIndex = VmuSPDup(sp, listIndex != NULL ? listIndex : "");
  vm->privateUser = VmuSPDup(sp, privateUser);
  if (pos < 0) {
    pos = LookupTable_Add(&s->vms, VmuSPOff(sp, vm), &sp->allocator);
  } else {
    // A mirror names the position itself and may load the same VM again, so a record already in
    // that slot is freed before the slot is overwritten.
    VmuSPVm *old = VmuSPVmAt(sp, pos);
    if (old != NULL) {
      VmuSPFreeVm(sp, old);
    }
    LookupTable_Set(&s->vms, pos, VmuSPOff(sp, vm), &sp->allocator);
  }
  // This comes after the record is in the table because the prefixes are entered by position and
  // are read from the record found there.
  VmuSPEnterVmPrefixes(sp, pos);
  return pos;
}

// The order matters: the record is stored, waiting private users are applied, rights are judged
// for each session, and the VM's own element is published last. The private user goes into the
// judgement, so applying it later would give sessions rights they should not have. The result is
// the position, or a negative code for missing arguments.
int32 VmuSP_AddVm(VmdbSecPolicy *policy, const char *cfgPath, const char *vmPath,
                  const char *regIndex, const char *listIndex) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL || cfgPath == NULL || vmPath == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  VmuSPLock lock(sp);
  VmuSPState *s = sp->state;
  Log("SP: Adding VM: %s, %s, %s, %s\n", cfgPath, vmPath, regIndex != NULL ? regIndex : "",
      listIndex != NULL ? listIndex : "");
  int32 pos = VmuSPStoreVm(sp, -1, cfgPath, vmPath, regIndex, listIndex, NULL);
  VmuSPVm *vm = VmuSPVmAt(sp, pos);

  // Private users set before the VM registered: the last one wins.
  int32 pendingSize = LookupTable_Size(&s->pending);
  for (int32 i = 0; i < pendingSize; i++) {
    if (!LookupTable_IsUsed(&s->pending, i, &sp->allocator)) {
      continue;
    }
    VmuSPPending *p =
        (VmuSPPending *)VmuSPMem(sp, (MemOffset)LookupTable_Get(&s->pending, i, &sp->allocator));
    if (strcmp(VmuSPStr(sp, p->cfgPath), cfgPath) != 0) {
      continue;
    }
    Log("SP: Setting private user: %s, %s\n", cfgPath, VmuSPStr(sp, p->userName));
    VmuSPFreeStr(sp, vm->privateUser);
    // The name is copied before the pending record and its strings are freed below. Removing a
    // slot does not move the others, so the loop can simply go on with the next index.
    vm->privateUser = VmuSPDup(sp, VmuSPStr(sp, p->userName));
    LookupTable_Remove(&s->pending, i, &sp->allocator);
    VmuSPFreeStr(sp, p->userName);
    VmuSPFreeStr(sp, p->cfgPath);
    VmuSPFree(sp, p);
  }

  int32 sessions = LookupTable_Size(&s->sessions);
  for (int32 id = 0; id < sessions; id++) {
    VmuSPUser *u = VmuSPSession(sp, id);
    if (u == NULL) {
      continue;
    }
    int32 rights = VmuSPVmRightsFor(sp, VmuSPStr(sp, u->userName), cfgPath,
                                    VmuSPStr(sp, vm->privateUser));
    VmuSPSetEntry(sp, u, pos, rights, TRUE);
    if (VmuSPIsOwner(sp)) {
      // Each entry is committed on its own, before the VM's element exists in the tree. Mirrors
      // can take it in this order, because VmuSPOnUserVm needs the session's record but not the
      // VM's.
      VmuSPPublish(sp, [&] { return VmuSPWriteEntry(sp, id, pos, rights, TRUE); });
    }
  }
  if (VmuSPIsOwner(sp)) {
    // Mirrors react to the cfg node and read the rest of the element from the tree, so everything
    // is written in one transaction. Nodes for a missing private user or registration index are
    // left out, and the mirror reads their absence as none.
    VmuSPPublish(sp, [&]() -> VmdbResult {
      std::string e = VmuSPVmPath(pos);
      VmdbResult r = VMDB_S_OK;
      if (vm->privateUser != 0) {
        r = Vmdb_Set(sp->ctx, (e + "privateUser").c_str(), VmuSPStr(sp, vm->privateUser));
      }
      if (r >= 0) {
        r = Vmdb_Set(sp->ctx, (e + "cfg").c_str(), cfgPath);
      }
      if (r >= 0) {
        r = Vmdb_Set(sp->ctx, (e + "vmPath").c_str(), vmPath);
      }
      if (r >= 0 && regIndex != NULL) {
        r = Vmdb_Set(sp->ctx, (e + "regIndex").c_str(), regIndex);
      }
      if (r >= 0) {
        r = Vmdb_Set(sp->ctx, (e + "listIndex").c_str(), listIndex != NULL ? listIndex : "");
      }
      if (r >= 0) {
        r = Vmdb_SetInt(sp->ctx, (e + "pos").c_str(), pos);
      }
      return r;
    });
  }
  return pos;
}

// Works for both sides and expects the caller to hold the lock. After VmuSPFreeVm the record and
// its strings are gone, so the later steps use the position alone.
static VmdbResult VmuSPRemoveVmAt(VmuSP *sp, int32 pos) {
  VmuSPState *s = sp->state;
  VmuSPVm *vm = VmuSPVmAt(sp, pos);
  if (vm == NULL) {
    return VMDB_E_NOT_FOUND;
  }
  Log("SP: Removing VM: %s\n", VmuSPStr(sp, vm->cfgPath));
  LookupTable_Remove(&s->vms, pos, &sp->allocator);
  VmuSPFreeVm(sp, vm);
  int32 sessions = LookupTable_Size(&s->sessions);
  // Only the owner walks the sessions here. A mirror drops its entries when the unset of each
  // vmList element reaches VmuSPOnUserVm.
  for (int32 id = 0; VmuSPIsOwner(sp) && id < sessions; id++) {
    VmuSPUser *u = VmuSPSession(sp, id);
    if (u == NULL) {
      continue;
    }
    VmuSPRemoveEntry(sp, u, pos);
    VmuSPPublish(sp, [&] {
      return Vmdb_Unset(sp->ctx, (VmuSPUserPath(id) + VmuSPFormat("vmList/#%d/", pos)).c_str());
    });
  }
  VmuSPRemoveVmPrefixes(sp, pos);
  if (VmuSPIsOwner(sp)) {
    VmuSPPublish(sp, [&] { return Vmdb_Unset(sp->ctx, VmuSPVmPath(pos).c_str()); });
  }
  return VMDB_S_OK;
}

VmdbResult VmuSP_RemoveVm(VmdbSecPolicy *policy, const char *cfgPath) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL || cfgPath == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  VmuSPLock lock(sp);
  int32 pos = VmuSPFindVm(sp, cfgPath);
  if (pos < 0) {
    if (!VmuSPIsOwner(sp)) {
      Log("SP: VM removed that was never added: %s\n", cfgPath);
    }
    return VMDB_E_NOT_FOUND;
  }
  return VmuSPRemoveVmAt(sp, pos);
}

// TRUE is returned both when the VM is known and when the name is only stored for later; FALSE
// means bad arguments. The entries of existing sessions are not judged again, so the new private
// user counts for sessions created from now on.
Bool VmuSP_SetPrivateUser(VmdbSecPolicy *policy, const char *cfgPath, const char *user) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL || cfgPath == NULL) {
    return FALSE;
  }
  VmuSPLock lock(sp);
  VmuSPState *s = sp->state;
  int32 pos = VmuSPFindVm(sp, cfgPath);
  if (pos < 0) {
    // The VM is not registered yet, so the pair waits in the pending table until VmuSP_AddVm finds
    // the same configuration path and uses it up.
    VmuSPPending *p = (VmuSPPending *)VmuSPCalloc(sp, sizeof *p);
    p->userName = VmuSPDup(sp, user != NULL ? user : "");
    p->cfgPath = VmuSPDup(sp, cfgPath);
    int32 slot = LookupTable_Add(&s->pending, VmuSPOff(sp, p), &sp->allocator);
    Log("SP: Set private user config not found, Saving: %s, %d\n", cfgPath, slot);
    return TRUE;
  }
  VmuSPVm *vm = VmuSPVmAt(sp, pos);
  VmuSPFreeStr(sp, vm->privateUser);
  // For a null user VmuSPDup gives 0, which clears the private user, and the owner then unsets the
  // node as well.
  vm->privateUser = VmuSPDup(sp, user);
  Log("SP: Set private user for: %s to %s\n", cfgPath, user != NULL ? user : "");
  if (VmuSPIsOwner(sp)) {
    VmuSPPublish(sp, [&] {
      std::string p = VmuSPVmPath(pos) + "privateUser";
      return user != NULL ? Vmdb_Set(sp->ctx, p.c_str(), user) : Vmdb_Unset(sp->ctx, p.c_str());
    });
  }
  return TRUE;
}

// ---- Lists

static VmuSPListItem *VmuSPNewItem(void) {
  VmuSPListItem *item = (VmuSPListItem *)calloc(1, sizeof *item);
  VMUSP_CHECK_ALLOC(item);
  CircList_Init(&item->links);
  return item;
}

void VmuSP_FreeList(CircList *list) {
  if (list == NULL) {
    return;
  }
  while (CircList_IsNonEmpty(list)) {
    // The first node is taken until only the head is left. It is unlinked before the free because
    // its links lie inside the item.
    CircList *node = list->next;
    CircList_Unlink(node);
    VmuSPListItem *item = CIRCLIST_CONTAINER(node, VmuSPListItem, links);
    free(item->cfgPath);
    free(item);
  }
  free(list);
}

static CircList *VmuSPNewList(void) {
  CircList *head = (CircList *)calloc(1, sizeof *head);
  VMUSP_CHECK_ALLOC(head);
  CircList_Init(head);
  return head;
}

// Null means the policy or the VM is unknown, while a known VM without matching sessions gives an
// empty list. The caller frees the list with VmuSP_FreeList.
CircList *VmuSP_GetVmUsers(VmdbSecPolicy *policy, const char *cfgPath) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return NULL;
  }
  VmuSPLock lock(sp);
  int32 pos = VmuSPFindVm(sp, cfgPath);
  if (pos < 0) {
    return NULL;
  }
  CircList *list = VmuSPNewList();
  int32 sessions = LookupTable_Size(&sp->state->sessions);
  for (int32 id = 0; id < sessions; id++) {
    VmuSPUser *u = VmuSPSession(sp, id);
    VmuSPVmRights *e = u != NULL ? VmuSPEntry(sp, u, pos) : NULL;
    if (e == NULL || (e->rights & VMUSP_RIGHT_USER) == 0 || e->getsAdmin) {
      continue;
    }
    VmuSPListItem *item = VmuSPNewItem();
    item->sessionId = id;
    // Sessions with host admin rights go to the front and the others to the back. If sessions 0
    // and 2 are admins and 1 and 3 are not, the list reads 2, 0, 1, 3.
    if ((u->hostRights & VMUSP_RIGHT_ADMIN) != 0) {
      CircList_LinkAfter(list, &item->links);
    } else {
      CircList_LinkBefore(list, &item->links);
    }
  }
  return list;
}

// An unknown session gives an empty list here and not null, because the loop below does not start
// without a user record.
CircList *VmuSP_GetUserVms(VmdbSecPolicy *policy, int32 sessionId) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return NULL;
  }
  VmuSPLock lock(sp);
  CircList *list = VmuSPNewList();
  VmuSPUser *u = VmuSPSession(sp, sessionId);
  int32 size = LookupTable_Size(&sp->state->vms);
  for (int32 pos = 0; u != NULL && pos < size; pos++) {
    VmuSPVm *vm = VmuSPVmAt(sp, pos);
    VmuSPVmRights *e = VmuSPEntry(sp, u, pos);
    if (vm != NULL && e != NULL && (e->rights & VMUSP_RIGHT_USER) != 0) {
      VmuSPListItem *item = VmuSPNewItem();
      item->sessionId = sessionId;
      // The path is copied to the heap, since the shared string may be freed as soon as the lock
      // is released.
      item->cfgPath = Util_SafeStrdupBug(-1, VmuSPStr(sp, vm->cfgPath), VMUSP_FILE, __LINE__);
      CircList_LinkBefore(list, &item->links);
    }
  }
  return list;
}

// The records are freed before the tables because only the tables hold their offsets. The slots
// are left as they are, which is fine only because the tables are destroyed right after. No lock
// is taken, so nobody else may be using the state.
void VmuSPFreeSessionsAndVms(VmuSP *sp) {
  VmuSPState *s = sp->state;
  for (int32 id = 0; id < LookupTable_Size(&s->sessions); id++) {
    VmuSPUser *u = VmuSPSession(sp, id);
    if (u != NULL) {
      VmuSPFreeUser(sp, u);
    }
  }
  for (int32 pos = 0; pos < LookupTable_Size(&s->vms); pos++) {
    VmuSPVm *vm = VmuSPVmAt(sp, pos);
    if (vm != NULL) {
      VmuSPFreeVm(sp, vm);
    }
  }
  for (int32 i = 0; i < LookupTable_Size(&s->pending); i++) {
    if (LookupTable_IsUsed(&s->pending, i, &sp->allocator)) {
      VmuSPPending *p =
          (VmuSPPending *)VmuSPMem(sp, (MemOffset)LookupTable_Get(&s->pending, i, &sp->allocator));
      VmuSPFreeStr(sp, p->userName);
      VmuSPFreeStr(sp, p->cfgPath);
      VmuSPFree(sp, p);
    }
  }
  LookupTable_Destroy(&s->sessions, &sp->allocator);
  LookupTable_Destroy(&s->vms, &sp->allocator);
  LookupTable_Destroy(&s->pending, &sp->allocator);
}

// ---- Session commands (the owning instance)

static char *VmuSPGet(VmuSP *sp, const std::string &path) {
  char *v = NULL;
  return Vmdb_AllocGet(sp->ctx, NULL, path.c_str(), &v) < 0 ? NULL : v;
}

static void VmuSPScrub(char *secret) {
  if (secret != NULL) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as useless
    // just before the free.
    volatile char *p = secret;
    while (*p != '\0') {
      *p++ = '\0';
    }
    free(secret);
  }
}

// The session id, or a negative code. The password node goes as soon as it is
// read, so no copy of it stays in the tree while the password is checked.
static int32 VmuSPServeCreateSession(VmuSP *sp, const std::string &slot) {
  std::string in = slot + "op/createSession/in/";
  char *user = VmuSPGet(sp, in + "username");
  char *password = VmuSPGet(sp, in + "passwd");
  if (password != NULL) {
    Vmdb_Unset(sp->ctx, (in + "passwd").c_str());
  }
  int32 ret;
  if (user == NULL || *user == '\0') {
    ret = VMDB_E_INVALID_ARG;
  } else {
    // Without an authentication function of its own the instance uses PAM. The stored data belongs
    // to the instance's function and is not passed to the default one.
    VmuSPAuthenticateFn auth = sp->authFn != NULL ? sp->authFn : VmuSPAuth_Pam;
    void *data = sp->authFn != NULL ? sp->authData : NULL;
    // A missing password is a refusal at once, and the authentication function is not called.
    Bool ok = password != NULL && auth(data, user, password);
    VmuSPScrub(password);
    // The pointer is cleared so that the scrub below does not free it a second time. That second
    // scrub serves the branch where the user name was missing.
    password = NULL;
    ret = ok ? VmuSPNewSession(sp, user, FALSE) : VMDB_E_ACCESS_DENIED;
  }
  VmuSPScrub(password);
  free(user);
  return ret;
}

// A missing or negative id is refused here. Everything else goes through VmuSP_DeleteSession, so
// the end callback and the publishing happen as for a local call, and an unknown id comes back as
// an error for the client.
static int32 VmuSPServeDestroySession(VmuSP *sp, const std::string &slot) {
  int32 id = -1;
  if (Vmdb_GetInt(sp->ctx, (slot + "op/destroySession/in/id").c_str(), &id) < 0 || id < 0) {
    return VMDB_E_INVALID_ARG;
  }
  return VmuSP_DeleteSession(&sp->iface, id);
}

// Turns a result into the reply the client waits for. A createSession result of 3 writes out/id 3
// and status "done"; a negative result writes status "error" with its code and text. All of it is
// one transaction, so a client that sees "done" also finds the id.
static void VmuSPCompleteCmd(VmuSP *sp, const std::string &slot, const char *op, int32 result) {
  VmdbResult r = Vmdb_BeginTransaction(sp->ctx);
  if (r >= 0 && result >= 0) {
    if (strcmp(op, "createSession") == 0) {
      r = Vmdb_SetInt(sp->ctx, (slot + "op/createSession/out/id").c_str(), result);
    }
    if (r >= 0) {
      r = Vmdb_Set(sp->ctx, (slot + "status").c_str(), "done");
    }
  } else if (r >= 0) {
    r = Vmdb_Set(sp->ctx, (slot + "status").c_str(), "error");
    if (r >= 0) {
      r = Vmdb_SetInt(sp->ctx, (slot + "status/error/errCode").c_str(), result);
    }
    if (r >= 0) {
      r = Vmdb_Set(sp->ctx, (slot + "status/error/errMsg").c_str(), Vmdb_GetErrorText(result));
    }
  }
  if (r >= 0) {
    r = Vmdb_LocalArrayUnset(sp->ctx, slot.c_str(), FALSE);
  }
  if (r >= 0) {
    r = Vmdb_EndTransaction(sp->ctx, TRUE);
  }
  if (r < 0) {
    Log("SP: SetStatus failed. VMDB error = %s.\n", Vmdb_GetErrorText(r));
    Vmdb_EndTransaction(sp->ctx, FALSE);
  }
}

static void VmuSPHandleCommands(VmuSP *sp, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    size_t len = c->path != NULL ? strlen(c->path) : 0;
    // The watch covers the whole subtree, so it also reports inputs such as
    // ".../op/createSession/in/username/". Only a set whose path ends in "/op/" starts a command,
    // and the length test keeps the comparison from starting before the string.
    if (c->action != VMDB_ACTION_SET || len < 4 || strcmp(c->path + len - 4, "/op/") != 0) {
      continue; // inputs, outputs and removals below the operation node
    }
    // Cutting three characters drops "op/" and keeps the slash, so "/access/vmuser/cmd/##4/op/"
    // becomes "/access/vmuser/cmd/##4/".
    std::string slot(c->path, len - 3);
    char *op = VmuSPGet(sp, slot + "op");
    int32 result;
    if (op != NULL && strcmp(op, "createSession") == 0) {
      result = VmuSPServeCreateSession(sp, slot);
    } else if (op != NULL && strcmp(op, "destroySession") == 0) {
      result = VmuSPServeDestroySession(sp, slot);
    } else {
      // A peer named an operation this table does not have.
      Log("SP: Unknown session command: %s\n", op != NULL ? op : "");
      result = VMDB_E_INVALID_ARG;
    }
    // Unknown operations are answered too, so the client gets an error instead of waiting until
    // its timeout.
    VmuSPCompleteCmd(sp, slot, op != NULL ? op : "", result);
    free(op);
  }
}

// ---- Client side

// Writes a new session command through a clone of the policy's context; the
// clone and the slot's path on success.
static VmdbResult VmuSPPostCmd(VmuSP *sp, const char *op, const char *user, const char *password,
                               int32 id, VmdbCtx **clone, std::string *slot) {
  // On success the clone belongs to the caller, who must free it. If a later step fails it is
  // freed here and *clone is set to null.
  VmdbResult r = Vmdb_CloneCtx(sp->ctx, VMDB_CLONE_CALLBACKS, clone);
  if (r < 0) {
    return r;
  }
  char elem[VMDB_MAX_PATH];
  // The owner acts as soon as it sees the op node, so the operation and its inputs are committed
  // together. Written separately, the command could be served before its inputs exist.
  r = Vmdb_BeginTransaction(*clone);
  if (r >= 0) {
    r = Vmdb_NewArrayIndex(*clone, VMUSP_ROOT "cmd/##/", elem);
  }
  if (r >= 0) {
    char abs[VMDB_MAX_PATH];
    r = Vmdb_GetAbsPath(*clone, elem, abs);
    *slot = abs;
  }
  if (r >= 0) {
    r = Vmdb_Set(*clone, (*slot + "op").c_str(), op);
  }
  if (r >= 0 && strcmp(op, "createSession") == 0) {
    r = Vmdb_Set(*clone, (*slot + "op/createSession/in/username").c_str(), user);
    if (r >= 0) {
      r = Vmdb_Set(*clone, (*slot + "op/createSession/in/passwd").c_str(), password);
    }
  } else if (r >= 0) {
    // Any operation other than createSession ends up here and is given the input of
    // destroySession. A new operation needs a branch of its own.
    r = Vmdb_SetInt(*clone, (*slot + "op/destroySession/in/id").c_str(), id);
  }
  if (r >= 0) {
    r = Vmdb_EndTransaction(*clone, TRUE);
  } else {
    Vmdb_EndTransaction(*clone, FALSE);
  }
  if (r < 0) {
    Vmdb_FreeCtx(*clone);
    *clone = NULL;
  }
  return r;
}

// Posts the command, waits for its status, reads the new id and removes the slot. Bad arguments, a
// refused login, a timeout and a database error all give -1, and only the log tells them apart.
int32 VmuSP_CreateRemoteSession(VmdbSecPolicy *policy, const char *user, const char *password) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL || user == NULL || password == NULL) {
    return -1;
  }
  VmdbCtx *c = NULL;
  std::string slot;
  VmdbResult r = VmuSPPostCmd(sp, "createSession", user, password, 0, &c, &slot);
  int32 id = -1;
  if (r >= 0) {
    int64 start = WaitUntil_NowMs();
    Bool finished = FALSE;
    for (;;) {
      char status[32];
      r = Vmdb_Get(c, (slot + "status").c_str(), status, sizeof status);
      if (r < 0) {
        break;
      }
      if (strcmp(status, "done") == 0) {
        finished = TRUE;
        break;
      }
      if (strcmp(status, "error") == 0) {
        Log("SP: Cmd failed\n");
        break;
      }
      // The time is measured from the start of the loop, so repeated wakeups cannot stretch the
      // limit. After 100000 ms the next wait may last 200000 ms at most.
      int64 elapsed = WaitUntil_NowMs() - start;
      if (elapsed > VMUSP_CMD_TIMEOUT_MS) {
        Log("SP: Cmd timed out: %u\n", (unsigned)elapsed);
        r = VMDB_E_TIMEOUT;
        break;
      }
      r = Vmdb_WaitForValue(c, (slot + "status/").c_str(), status, FALSE,
                            (int32)(VMUSP_CMD_TIMEOUT_MS - elapsed));
      if (r < 0) {
        break;
      }
    }
    if (finished) {
      int32 value = -1;
      r = Vmdb_GetInt(c, (slot + "op/createSession/out/id").c_str(), &value);
      // The id comes from the peer, so a negative one counts as a failure even though the status
      // was "done".
      if (r >= 0 && value >= 0) {
        id = value;
        Log("SP: Created new remote session: %d\n", id);
      }
    }
    if (id < 0) {
      Log("SP: Create remote session failed\n");
    }
    // The client's copy of the slot, with whatever of the password it still holds.
    Vmdb_Unset(c, slot.c_str());
  }
  if (r < 0) {
    Log("SP: Failed with error code: %s\n", Vmdb_GetErrorText(r));
  }
  if (c != NULL) {
    Vmdb_FreeCtx(c);
  }
  return id;
}

// TRUE means only that the command was committed. The owner's answer is not awaited, so an id that
// no session has gives TRUE as well.
Bool VmuSP_DestroyRemoteSession(VmdbSecPolicy *policy, int32 sessionId) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return FALSE;
  }
  VmdbCtx *c = NULL;
  std::string slot;
  VmdbResult r = VmuSPPostCmd(sp, "destroySession", NULL, NULL, sessionId, &c, &slot);
  if (r < 0) {
    Log("SP: Failed with error code: %s\n", Vmdb_GetErrorText(r));
    return FALSE;
  }
  Vmdb_FreeCtx(c);
  return TRUE;
}

// ---- Mirror

static Bool VmuSPReadInt(VmuSP *sp, const std::string &path, int32 *value) {
  return Vmdb_GetInt(sp->ctx, path.c_str(), value) >= 0;
}

// Loads "/access/vmuser/vm/#pos/" into the tables.
static VmdbResult VmuSPLoadVm(VmuSP *sp, int32 pos) {
  std::string e = VmuSPVmPath(pos);
  char *cfg = VmuSPGet(sp, e + "cfg");
  // The configuration path is the one node a VM cannot do without. The others may be missing, and
  // VmuSPStoreVm takes null for them. The caller holds the lock.
  if (cfg == NULL) {
    return VMDB_E_NOT_FOUND;
  }
  char *privateUser = VmuSPGet(sp, e + "privateUser");
  char *vmPath = VmuSPGet(sp, e + "vmPath");
  char *regIndex = VmuSPGet(sp, e + "regIndex");
  char *listIndex = VmuSPGet(sp, e + "listIndex");
  VmuSPStoreVm(sp, pos, cfg, vmPath, regIndex, listIndex, privateUser);
  free(cfg);
  free(privateUser);
  free(vmPath);
  free(regIndex);
  free(listIndex);
  return VMDB_S_OK;
}

// The element ids below an array node, template excluded.
static std::vector<int32> VmuSPElementIds(VmuSP *sp, const std::string &array) {
  // The ids are collected before anything is loaded, so the walk over the children is finished
  // when the caller starts on the elements. Names that are not plain numbers or exceed the limit
  // are left out.
  std::vector<int32> ids;
  std::string prefix = array + "#";
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetFirstChild(sp->ctx, array.c_str(), rel);
  while (r == VMDB_S_OK && Vmdb_GetAbsPath(sp->ctx, rel, abs) == VMDB_S_OK) {
    int32 id;
    if (VmuSPIdAfter(abs, prefix.c_str(), &id)) {
      ids.push_back(id);
    }
    // The buffer rel is both the current child and the place for the next one, so the current name
    // is copied first.
    std::string cur(rel);
    r = Vmdb_GetNextSibling(sp->ctx, cur.c_str(), rel);
  }
  return ids;
}

static void VmuSPLoadEntries(VmuSP *sp, VmuSPUser *u, int32 id) {
  std::string list = VmuSPUserPath(id) + "vmList/";
  for (int32 pos : VmuSPElementIds(sp, list)) {
    std::string e = list + VmuSPFormat("#%d/", pos);
    int32 rights = -1;
    Bool getsAdmin = FALSE;
    // Negative rights must be refused before the mask is applied, because -1 & 7 is 7 and would
    // grant every right. The mask then drops unknown higher bits, so 15 becomes 7 and 8 becomes 0.
    if (VmuSPReadInt(sp, e + "vmRights", &rights) && rights >= 0 &&
        Vmdb_GetBool(sp->ctx, (e + "getsAdmin").c_str(), &getsAdmin) >= 0) {
      VmuSPSetEntry(sp, u, pos, rights & 7, getsAdmin);
    }
  }
}

// Loads "/access/vmuser/user/#id/" into the tables.
static VmdbResult VmuSPLoadSession(VmuSP *sp, int32 id) {
  std::string e = VmuSPUserPath(id);
  char *user = VmuSPGet(sp, e + "username");
  int32 hostRights = -1, userId = -1;
  Bool local = TRUE;
  // Everything is read and checked before the tables are touched, so a bad element leaves an
  // existing session as it was. The userId node must repeat the id in the path.
  if (user == NULL || !VmuSPReadInt(sp, e + "hostRights", &hostRights) || hostRights < 0 ||
      !VmuSPReadInt(sp, e + "userId", &userId) || userId != id ||
      Vmdb_GetBool(sp->ctx, (e + "isLocalUser").c_str(), &local) < 0) {
    free(user);
    return VMDB_E_BAD_STATE;
  }
  VmuSPState *s = sp->state;
  VmuSPUser *old = VmuSPSession(sp, id);
  if (old != NULL) {
    VmuSPFreeUser(sp, old);
  }
  VmuSPUser *u = (VmuSPUser *)VmuSPCalloc(sp, sizeof *u);
  u->sessionId = id;
  u->userName = VmuSPDup(sp, user);
  u->hostRights = hostRights & 7;
  u->isLocal = local ? 1 : 0;
  LookupTable_Init(&u->vms, LookupTable_Size(&s->vms) + 50, &sp->allocator);
  // The session goes into the slot the owner chose, not into the next free one, so that an id
  // means the same session on both sides.
  LookupTable_Set(&s->sessions, id, VmuSPOff(sp, u), &sp->allocator);
  Log("SP: New user session for user: %s, pos: %d\n", user, id);
  free(user);
  VmuSPLoadEntries(sp, u, id);
  return VMDB_S_OK;
}

// A change of the host id is only logged, and the tables stay as they are.
static void VmuSPOnHostId(VmuSP *sp, VmdbChange *changes) {
  (void)sp;
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    if (c->action == VMDB_ACTION_SET) {
      Log("SP: Publisher sec policy set host id to : %s\n", c->value != NULL ? c->value : "");
    }
  }
}

static void VmuSPOnKeldUser(VmuSP *sp, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    if (c->action == VMDB_ACTION_SET) {
      VmuSP_SetKeldUser(&sp->iface, c->value);
    }
  }
}

// The record is found by the configuration path read from the tree. If the VM is not loaded yet
// nothing is done, since VmuSPLoadVm reads the private user itself later. Session rights are not
// judged again here; they arrive as changes to the vmList entries.
static void VmuSPOnPrivateUser(VmuSP *sp, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    int32 pos;
    if (!VmuSPIdAfter(c->path, VMUSP_ROOT "vm/#", &pos)) {
      continue;
    }
    char *cfg = NULL;
    VmdbResult r = Vmdb_AllocGet(sp->ctx, NULL, (VmuSPVmPath(pos) + "cfg").c_str(), &cfg);
    if (r < 0) {
      Log("SP: Failed to change VM private user: %s\n", Vmdb_GetErrorText(r));
    } else if (cfg != NULL) {
      VmuSPLock lock(sp);
      int32 at = VmuSPFindVm(sp, cfg);
      if (at >= 0) {
        VmuSPVm *vm = VmuSPVmAt(sp, at);
        VmuSPFreeStr(sp, vm->privateUser);
        vm->privateUser = c->action == VMDB_ACTION_SET ? VmuSPDup(sp, c->value) : 0;
      }
    }
    free(cfg);
  }
}

// A set loads the VM again from the tree and replaces the record at that position. Any other
// action counts as a removal. The lock is taken anew for each change.
static void VmuSPOnVmCfg(VmuSP *sp, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    int32 pos;
    if (!VmuSPIdAfter(c->path, VMUSP_ROOT "vm/#", &pos)) {
      Log("SP: Failed to load VM: %s\n", c->path != NULL ? c->path : "");
      continue;
    }
    VmuSPLock lock(sp);
    if (c->action == VMDB_ACTION_SET) {
      if (VmuSPLoadVm(sp, pos) < 0) {
        Log("SP: Failed to load VM: %s\n", c->path);
      }
    } else if (VmuSPVmAt(sp, pos) == NULL) {
      Log("SP: VM removed that was never added: %s\n", c->value != NULL ? c->value : c->path);
    } else {
      VmuSPRemoveVmAt(sp, pos);
    }
  }
}

static void VmuSPOnUserId(VmuSP *sp, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    int32 id;
    if (!VmuSPIdAfter(c->path, VMUSP_ROOT "user/#", &id)) {
      Log("SP: Failed to create session from vmdb: %s\n", c->path != NULL ? c->path : "");
      continue;
    }
    if (c->action == VMDB_ACTION_SET) {
      VmuSPLock lock(sp);
      if (VmuSPLoadSession(sp, id) < 0) {
        Log("SP: Failed to create session from vmdb: %s\n", c->path);
      }
    } else {
      // The deletion takes the lock itself and, on a mirror, neither calls the end callback nor
      // writes to the tree.
      VmuSP_DeleteSession(&sp->iface, id);
    }
  }
}

static void VmuSPOnUserVm(VmuSP *sp, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    int32 id, pos;
    if (!VmuSPIdAfter(c->path, VMUSP_ROOT "user/#", &id)) {
      continue;
    }
    // The path is parsed twice: the session id first, and then the position, with a prefix that
    // contains that id. ".../user/#2/vmList/#5/pos/" gives 2 and 5.
    std::string list = VmuSPUserPath(id) + "vmList/#";
    if (!VmuSPIdAfter(c->path, list.c_str(), &pos)) {
      continue;
    }
    VmuSPLock lock(sp);
    VmuSPUser *u = VmuSPSession(sp, id);
    if (c->action == VMDB_ACTION_SET) {
      Log("SP: Received set for user-vm rights: %d, %d\n", id, pos);
      std::string e = VmuSPUserPath(id) + VmuSPFormat("vmList/#%d/", pos);
      int32 rights = -1;
      Bool getsAdmin = FALSE;
      // An entry for a session that is not loaded yet can be dropped, because VmuSPLoadSession
      // reads the session's whole vmList. The checks on the rights are the same as in
      // VmuSPLoadEntries.
      if (u != NULL && VmuSPReadInt(sp, e + "vmRights", &rights) && rights >= 0 &&
          Vmdb_GetBool(sp->ctx, (e + "getsAdmin").c_str(), &getsAdmin) >= 0) {
        VmuSPSetEntry(sp, u, pos, rights & 7, getsAdmin);
        Log("SP: Added user vm combo: %d, %d\n", id, pos);
      }
    } else {
      Log("SP: Received unset for user-vm rights: %d, %d\n", id, pos);
      if (u != NULL) {
        Log("SP: Fetching user id: %d\n", id);
        VmuSPRemoveEntry(sp, u, pos);
        Log("SP: Deleted user vm combo: %d, %d\n", id, pos);
      }
    }
  }
}

namespace {

struct VmuSPWatch {
  const char *path;
  VmuSPHandler handler;
};

// A bare # in a path stands for any element, and the handlers take the actual ids from the path of
// each change. One node per element is watched, so a new VM or session is loaded once and not once
// for each of its nodes.
const VmuSPWatch vmuspMirrorWatches[] = {
    {VMUSP_ROOT "hostId/", VmuSPOnHostId},
    {VMUSP_ROOT "kelduser/", VmuSPOnKeldUser},
    {VMUSP_ROOT "vm/#/privateUser/", VmuSPOnPrivateUser},
    {VMUSP_ROOT "vm/#/cfg/", VmuSPOnVmCfg},
    {VMUSP_ROOT "user/#/userId/", VmuSPOnUserId},
    {VMUSP_ROOT "user/#/vmList/#/pos/", VmuSPOnUserVm},
};

const VmuSPWatch vmuspOwnerWatch = {VMUSP_ROOT "cmd/##/op/", VmuSPHandleCommands};

} // namespace

// The owner listens for commands and a mirror listens for changes to the published tree, so an
// instance has one kind of watch and not both. A failed registration ends the program, so the only
// error returned is the one for bad arguments.
VmdbResult VmuSP_PollRegister(VmdbSecPolicy *policy, VmdbPoll *poll) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL || poll == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  sp->poll = poll;
  VmdbResult r = Vmdb_PollRegister(sp->ctx, poll);
  if (r >= 0 && VmuSPIsOwner(sp)) {
    r = Vmdb_RegisterCallback(sp->ctx, vmuspOwnerWatch.path, VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST,
                              (void *)vmuspOwnerWatch.handler);
    sp->ownerWatch = r >= 0;
  } else if (r >= 0) {
    for (const VmuSPWatch &w : vmuspMirrorWatches) {
      r = Vmdb_RegisterCallback(sp->ctx, w.path, VMDB_CB_CHANGE_LIST, (void *)w.handler);
      if (r < 0) {
        break;
      }
    }
    sp->mirrorWatches = r >= 0;
  }
  if (r < 0) {
    Panic("SP: Failed to register with poll loop: %s\n", Vmdb_GetErrorText(r));
  }
  Log("SP: Registered with poll loop\n");
  return VMDB_S_OK;
}

// The two flags make sure that only watches that were registered are removed. The watches go
// before the poll registration, the reverse of the order in VmuSP_PollRegister.
void VmuSP_PollUnregister(VmdbSecPolicy *policy) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return;
  }
  if (sp->ownerWatch) {
    Vmdb_UnregisterCallback(sp->ctx, vmuspOwnerWatch.path, (void *)vmuspOwnerWatch.handler);
    sp->ownerWatch = FALSE;
  }
  if (sp->mirrorWatches) {
    for (const VmuSPWatch &w : vmuspMirrorWatches) {
      Vmdb_UnregisterCallback(sp->ctx, w.path, (void *)w.handler);
    }
    sp->mirrorWatches = FALSE;
  }
  Vmdb_PollUnregister(sp->ctx);
  sp->poll = NULL;
  Log("SP: Unregistered from the poll loop\n");
}

// Fills a mirror's tables from the whole published tree, using the same loaders as the watches. A
// bad element is logged and left out, and the result is still VMDB_S_OK.
VmdbResult VmuSP_LoadFromVmdb(VmdbSecPolicy *policy) {
  VmuSP *sp = VmuSPFrom(policy);
  if (sp == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  char *hostId = VmuSPGet(sp, VMUSP_ROOT "hostId");
  free(hostId); // the mirror keeps the host id it was given
  char *keld = VmuSPGet(sp, VMUSP_ROOT "kelduser");
  if (keld != NULL) {
    VmuSP_SetKeldUser(policy, keld);
    free(keld);
  }
  VmuSPLock lock(sp);
  // The VMs are loaded before the sessions because each session's entry table is sized from the VM
  // table.
  for (int32 pos : VmuSPElementIds(sp, VMUSP_ROOT "vm/")) {
    if (VmuSPLoadVm(sp, pos) < 0) {
      Log("SP: Failed to load VM: %s\n", VmuSPVmPath(pos).c_str());
    }
  }
  for (int32 id : VmuSPElementIds(sp, VMUSP_ROOT "user/")) {
    if (VmuSPLoadSession(sp, id) < 0) {
      Log("SP: Failed to create session from vmdb: %s\n", VmuSPUserPath(id).c_str());
    }
  }
  Log("SP: Access rules loaded\n");
  return VMDB_S_OK;
}
