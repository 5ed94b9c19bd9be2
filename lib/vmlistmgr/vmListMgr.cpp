// The VM list tree: its schema, the load of the favourites file into it and the
// save requests that write it back. Items live in the tree as elements of
// "/user/vmlistState/val/item/#/" and in the file as entries keyed by their
// config path ("folder%d" for folders); the save request is the tree the UI
// wants, and only what differs from the state is written.
//
// A save changes the file first and the tree after it, so that a save that
// fails anywhere leaves both as they were: the file is put back when the
// tree's commit fails.
#include "lib/vmlistmgr/vmListMgr.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbQuery.h"
#include "lib/vmlist/vmList.h"

// Both this path and VMLISTMGR_ITEMS end in a slash, so names are appended directly and
// VMListMgr_FindVM can cut the prefix off by its length to get a relative path.
#define VMLISTMGR_STATE "/user/vmlistState/"
#define VMLISTMGR_ITEMS VMLISTMGR_STATE "val/item/"
#define VMLISTMGR_NEW VMLISTMGR_STATE "new/"
// The prefix stops at "#" because the element's index follows it: "/user/vmlistState/req/#5/"
// passes the check in VMListMgrSaveRequest, a path outside the queue does not.
#define VMLISTMGR_REQUESTS VMLISTMGR_STATE "req/#"
#define VMLISTMGR_LOG "VMLISTMGR: "

// These numbers are stored in the file as "Type", so they must not be renumbered;
// VMListMgrWriteEntry also spells 2 and 5 out as text. The root's 0 is not accepted from a file
// entry, since VMListMgrLoad makes the root itself.
enum {
  VMLISTMGR_ROOT = 0,
  VMLISTMGR_VM = 1,
  VMLISTMGR_FOLDER = 2,
  VMLISTMGR_TEAM = 5,
};

struct VMListMgr {
  VmdbCtx *ctx = NULL;
  // A counted reference, taken in VMListMgr_Create and released in VMListMgr_Destroy.
  VmdbPoll *poll = NULL;
  std::string itemBase = VMLISTMGR_ITEMS;
  // The open list file, held from the load until VMListMgr_Destroy so that save requests can
  // update it; -1 while no file is open.
  int slot = -1;
};

// An item while it is loaded or saved.
struct VMListMgrItem {
  std::string configPath; // for folders their key "folder%d"
  std::string name;
  std::string guestOS;
  std::string dest;
  std::string user;
  std::string vmPath;
  Bool isClone = FALSE;
  // Kept as text because the tree is given text for it; "-1" is the same default as in the schema.
  std::string cfgVersion = "-1";
  Bool expanded = FALSE;
  int type = -1;
  int64 id = 0;
  // Id 0 is the root, so an item left with parent 0 sits at the top level. The root itself also
  // keeps 0 here.
  int64 parentId = 0;
  // The position among the items with the same parent; a negative value means none yet and is
  // replaced by VMListMgrAssignIds at load.
  int64 seq = -1;
};

// Handlers travel through the database as the callback's id and are cast back in
// VMListMgrDispatch, so a handler registered there must have exactly this signature.
typedef void (*VMListMgrHandler)(VMListMgr *mgr, VmdbChange *changes);

// ---- The schema

static const VmdbSchemaRow vmListMgrRows[] = {
    VMDB_ROW("user", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/present", BOOL, VMDB_INH, "0"),
    VMDB_ROW("user/vmlistState/val/item/#/id", INT, VMDB_INH, "-1"),
    VMDB_ROW("user/vmlistState/val/item/#/parentID", INT, VMDB_INH, "-1"),
    VMDB_ROW("user/vmlistState/val/item/#/ix", INT, VMDB_INH, "-1"),
    VMDB_ROW("user/vmlistState/val/item/#/type", ONEOF, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/folder", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/folder/name", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/folder/expanded", BOOL, VMDB_INH, "0"),
    VMDB_ROW("user/vmlistState/val/item/#/type/vm", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/vm/name", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/vm/cfgPath", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/vm/dest", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/vm/user", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/vm/vmPath", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/vm/isClone", BOOL, VMDB_INH, "0"),
    VMDB_ROW("user/vmlistState/val/item/#/type/vm/isMissing", BOOL, VMDB_INH, "0"),
    VMDB_ROW("user/vmlistState/val/item/#/type/vm/cfgVersion", INT, VMDB_INH, "-1"),
    VMDB_ROW("user/vmlistState/val/item/#/type/team", NODE, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/team/name", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/team/cfgPath", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/team/dest", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/team/user", STR, VMDB_INH, NULL),
    VMDB_ROW("user/vmlistState/val/item/#/type/team/isClone", BOOL, VMDB_INH, "0"),
    VMDB_ROW("user/vmlistState/val/item/#/type/team/isMissing", BOOL, VMDB_INH, "0"),
    // "val" is complete: the request queue copies it.
    VMDB_ROW_INCLUDE("user/vmlistState/", VMDB_INH, &vmdbSchemaReqQueueTable),
};
static const VmdbSchemaTable vmListMgrTable = VMDB_SCHEMA_TABLE(vmListMgrRows, VMDB_INH);

void VMListMgr_DeclareSchema(VmdbDeclCtx *ctx) {
  VmdbSchema_RunTable(ctx, &vmListMgrTable);
}

// ---- Texts of the file

static std::string VMListMgrText(int64 n) {
  return std::to_string((long long)n);
}

static const char *VMListMgrBoolText(Bool b) {
  return b ? "true" : "false";
}

// The value of a property (names without regard to case), or NULL.
static const char *VMListMgrProperty(const VMListEntry &e, const char *name) {
  // The first match wins when a name occurs twice. The pointer belongs to the entry, so callers
  // copy the text before VMList_FreeEntries.
  for (int32 i = 0; i < e.propCount; i++) {
    if (strcasecmp(e.props[i].name, name) == 0) {
      return e.props[i].value;
    }
  }
  return NULL;
}

// A decimal number, or the default when the text is none or not one.
static int64 VMListMgrNumber(const char *text, int64 def) {
  if (text == NULL || text[0] == '\0') {
    return def;
  }
  char *end = NULL;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise turn a good number into the default. The end check rejects trailing characters: "12"
  // gives 12, "12x" gives the default.
  errno = 0;
  long long n = strtoll(text, &end, 10);
  return *end == '\0' && errno == 0 ? (int64)n : def;
}

static Bool VMListMgrBool(const char *text, Bool def) {
  if (text == NULL) {
    return def;
  }
  if (strcasecmp(text, "true") == 0) {
    return TRUE;
  }
  if (strcasecmp(text, "false") == 0) {
    return FALSE;
  }
  int64 n = VMListMgrNumber(text, -1);
  // The number parser returns -1 both for text that is no number and for a real "-1", so the text
  // is compared to tell them apart: "yes" gives the default, "-1" and "2" give TRUE, "0" gives
  // FALSE.
  return n == -1 && strcmp(text, "-1") != 0 ? def : n != 0;
}

// The item of a file entry; FALSE for an entry of a kind this manager does
// not keep (left in the file as it is).
static Bool VMListMgrItemOfEntry(const VMListEntry &e, VMListMgrItem *item) {
  // An entry without a readable "Type" is taken as a VM. VMListMgrWriteEntry relies on this, as it
  // writes no "Type" for VMs.
  item->type = (int)VMListMgrNumber(VMListMgrProperty(e, "Type"), VMLISTMGR_VM);
  if (item->type != VMLISTMGR_VM && item->type != VMLISTMGR_FOLDER &&
      item->type != VMLISTMGR_TEAM) {
    return FALSE;
  }
  item->configPath = e.key;
  item->parentId = VMListMgrNumber(VMListMgrProperty(e, "ParentID"), -1);
  // An entry that names no parent hangs below the root. The id and the sequence number instead
  // keep -1 as the mark for VMListMgrAssignIds, which has to see the whole list to choose them.
  if (item->parentId == -1) {
    item->parentId = 0;
  }
  item->id = VMListMgrNumber(VMListMgrProperty(e, "ItemID"), -1);
  item->seq = VMListMgrNumber(VMListMgrProperty(e, "SeqID"), -1);
  item->cfgVersion = VMListMgrText(VMListMgrNumber(VMListMgrProperty(e, "CfgVersion"), -1));
  const char *text = VMListMgrProperty(e, "DisplayName");
  item->name = text != NULL ? text : "";
  text = VMListMgrProperty(e, "VmPath");
  item->vmPath = text != NULL ? text : "";
  item->isClone = VMListMgrBool(VMListMgrProperty(e, "IsClone"), FALSE);
  if (item->type == VMLISTMGR_VM && (text = VMListMgrProperty(e, "GuestOS")) != NULL) {
    item->guestOS = text;
  }
  if (item->type != VMLISTMGR_FOLDER) {
    if ((text = VMListMgrProperty(e, "Dest")) != NULL) {
      item->dest = text;
    }
    if ((text = VMListMgrProperty(e, "User")) != NULL) {
      item->user = text;
    }
  } else {
    // Just the exact text "true" counts as expanded, which is what VMListMgrBoolText writes; a
    // missing property means collapsed.
    text = VMListMgrProperty(e, "Expanded");
    item->expanded = text != NULL && strcmp(text, "true") == 0;
  }
  return TRUE;
}

// Writes the item's entry into the update.
static Bool VMListMgrWriteEntry(VMListUpdate *u, const VMListMgrItem &item) {
  // The root has no properties of its own in the file, so its entry is handed over as a bare key.
  if (item.type == VMLISTMGR_ROOT) {
    return VMList_SetEntry(u, item.configPath.c_str(), NULL, 0);
  }
  // The properties hold bare pointers into these strings and into the item, so the strings are
  // named locals that live until VMList_SetEntry has returned. A temporary inside the lists below
  // would leave a dangling pointer.
  std::string parent = VMListMgrText(item.parentId);
  std::string id = VMListMgrText(item.id);
  std::string seq = VMListMgrText(item.seq);
  std::vector<VMListProperty> props;
  if (item.type == VMLISTMGR_FOLDER) {
    props = {{"Type", "2"},
             {"DisplayName", item.name.c_str()},
             {"ParentID", parent.c_str()},
             {"ItemID", id.c_str()},
             {"SeqID", seq.c_str()},
             {"Expanded", VMListMgrBoolText(item.expanded)}};
  } else if (item.type == VMLISTMGR_TEAM) {
    props = {{"Type", "5"},
             {"DisplayName", item.name.c_str()},
             {"ParentID", parent.c_str()},
             {"ItemID", id.c_str()},
             {"SeqID", seq.c_str()},
             {"IsClone", VMListMgrBoolText(item.isClone)}};
  } else {
    props = {{"DisplayName", item.name.c_str()},
             {"ParentID", parent.c_str()},
             {"ItemID", id.c_str()},
             {"SeqID", seq.c_str()},
             {"VmPath", item.vmPath.c_str()},
             {"IsClone", VMListMgrBoolText(item.isClone)},
             {"CfgVersion", item.cfgVersion.c_str()}};
    // Guest OS, destination and user are left out when empty; VMListMgrItemOfEntry reads a missing
    // one back as empty, so nothing is lost.
    if (!item.guestOS.empty()) {
      props.push_back({"GuestOS", item.guestOS.c_str()});
    }
  }
  if (item.type != VMLISTMGR_FOLDER) {
    if (!item.dest.empty()) {
      props.push_back({"Dest", item.dest.c_str()});
    }
    if (!item.user.empty()) {
      props.push_back({"User", item.user.c_str()});
    }
  }
  return VMList_SetEntry(u, item.configPath.c_str(), props.data(), (int)props.size());
}

// ---- Loading

// 1 + the largest of the numbers, or 0 + 1 when all are below 0; never past
// the largest number.
static int64 VMListMgrAfter(int64 largest) {
  // A largest of -1 gives 0 and 4 gives 5. INT64_MAX is returned unchanged, since adding 1 would
  // be signed overflow.
  return largest < 0 ? 0 : largest == INT64_MAX ? largest : largest + 1;
}

// Fills the gaps one item at a time, each search seeing the numbers given before it, so two items
// without ids get different ones. With just the root and one item without numbers below it, the
// root keeps id 0 and gets sequence 0, and the item gets id 1 and sequence 1.
static void VMListMgrAssignIds(std::vector<VMListMgrItem> *items) {
  for (VMListMgrItem &item : *items) {
    if (item.id == -1) {
      int64 largest = 0;
      for (const VMListMgrItem &other : *items) {
        // Parent ids count too, so a new id does not match a parent that other items refer to but
        // that is not in the list; the new item would otherwise adopt them.
        largest = std::max(largest, std::max(other.id, other.parentId));
      }
      item.id = VMListMgrAfter(largest);
    }
    if (item.seq < 0) {
      int64 largest = -1;
      for (const VMListMgrItem &other : *items) {
        // Sequence numbers are compared among items with the same parent. The root has parent 0 as
        // well, so it takes part in the numbering of the top level.
        if (&other != &item && other.parentId == item.parentId) {
          largest = std::max(largest, other.seq);
        }
      }
      item.seq = VMListMgrAfter(largest);
    }
  }
}

// The item's values in a new element of the tree, inside the open transaction.
static VmdbResult VMListMgrLoadItem(VmdbCtx *ctx, const VMListMgrItem &item) {
  char rel[VMDB_MAX_PATH];
  char elem[VMDB_MAX_PATH];
  // A new element is made on each load, so the element's index is unrelated to the item's id.
  VmdbResult r = Vmdb_NewArrayIndex(ctx, VMLISTMGR_ITEMS "#", rel);
  if (r >= 0) {
    r = Vmdb_GetAbsPath(ctx, rel, elem);
  }
  std::string e(elem);
  // The three helpers do nothing once r is negative. The calls below can therefore follow one
  // another unchecked, and the first error is the one returned.
  auto text = [&](const char *path, const std::string &value) {
    if (r >= 0) {
      r = Vmdb_Set(ctx, (e + path).c_str(), value.c_str());
    }
  };
  auto number = [&](const char *path, int64 value) {
    if (r >= 0) {
      r = Vmdb_SetInt64(ctx, (e + path).c_str(), value);
    }
  };
  auto flag = [&](const char *path, Bool value) {
    if (r >= 0) {
      r = Vmdb_SetBool(ctx, (e + path).c_str(), value);
    }
  };
  number("id", item.id);
  number("parentID", item.parentId);
  number("ix", item.seq);
  // The root matches none of the branches and gets just its numbers and "present". The guest OS is
  // not loaded, as the schema has no place for it; it lives in the file alone.
  if (item.type == VMLISTMGR_VM) {
    text("type", "vm");
    text("type/vm/name", item.name);
    text("type/vm/cfgPath", item.configPath);
    text("type/vm/dest", item.dest);
    text("type/vm/user", item.user);
    text("type/vm/vmPath", item.vmPath);
    flag("type/vm/isClone", item.isClone);
    text("type/vm/cfgVersion", item.cfgVersion);
  } else if (item.type == VMLISTMGR_FOLDER) {
    text("type", "folder");
    text("type/folder/name", item.name);
    flag("type/folder/expanded", item.expanded);
  } else if (item.type == VMLISTMGR_TEAM) {
    text("type", "team");
    text("type/team/name", item.name);
    text("type/team/cfgPath", item.configPath);
    text("type/team/dest", item.dest);
    text("type/team/user", item.user);
    flag("type/team/isClone", item.isClone);
  }
  flag("present", TRUE);
  return r;
}

// Reads the file, completes the numbers and then fills the tree and the file update together.
// Having no usable file is not an error: the tree stays empty and the manager is still made.
static VmdbResult VMListMgrLoad(VMListMgr *mgr) {
  VMList_Init();
  if (!VMList_IsUsable(NULL) && !VMList_Create(NULL)) {
    Log(VMLISTMGR_LOG "no VM list file: the list starts empty\n");
    return VMDB_S_OK;
  }
  mgr->slot = VMList_Open(NULL, FALSE);
  if (mgr->slot < 0) {
    return VMDB_S_OK;
  }
  std::vector<VMListMgrItem> items(1);
  // The reference points into the vector and may dangle after the first push_back, so the root is
  // filled in before entries are added. Being first, it is also the first item loaded.
  VMListMgrItem &root = items[0];
  root.type = VMLISTMGR_ROOT;
  root.configPath = "root";
  root.name = "My favorites";
  VMListEntry *entries = NULL;
  int count = VMList_ReadAll(mgr->slot, &entries);
  for (int i = 0; i < count; i++) {
    VMListMgrItem item;
    if (VMListMgrItemOfEntry(entries[i], &item)) {
      items.push_back(item);
    } else {
      Log(VMLISTMGR_LOG "keeping the entry of %s: its type is not one of a VM list\n",
          entries[i].key);
    }
  }
  VMList_FreeEntries(entries, count);
  // This runs after the last entry is read because a fresh number depends on the largest one in
  // the list.
  VMListMgrAssignIds(&items);

  // The file is written first; without its lock the tree is loaded all the same.
  VMListUpdate *u = VMList_BeginUpdate(mgr->slot);
  VmdbResult r = Vmdb_BeginTransaction(mgr->ctx);
  for (size_t i = 0; i < items.size() && r >= 0; i++) {
    const VMListMgrItem &item = items[i];
    // A VM without a "VmPath" is dropped from the list: its entry is taken out of the file and it
    // gets no element in the tree.
    if (item.type == VMLISTMGR_VM && item.vmPath.empty()) {
      VMList_RemoveEntry(u, item.configPath.c_str());
      continue;
    }
    // With an update open, an item goes into the tree only if its entry was accepted, so the tree
    // does not show an item the file refused. A refused entry does not stop the load.
    if (u == NULL || VMListMgrWriteEntry(u, item)) {
      r = VMListMgrLoadItem(mgr->ctx, item);
    }
  }
  if (r < 0) {
    Vmdb_EndTransaction(mgr->ctx, FALSE);
    VMList_AbortUpdate(u);
    return r;
  }
  VMList_CommitUpdate(u);
  return Vmdb_EndTransaction(mgr->ctx, TRUE);
}

// ---- Save requests

// Writes a value with write() unless the path is set and same() finds the
// value there already; *changed when written.
template <typename Same, typename Write>
static VmdbResult VMListMgrPut(VmdbCtx *ctx, const std::string &path, Bool *changed, Same same,
                               Write write) {
  // A result of 0 means the path holds a value and can be compared; a positive one means it is
  // unset and goes straight to the write. *changed is set but never cleared, so one flag can
  // collect the outcome of many calls, and its owner must start it as FALSE.
  VmdbResult r = Vmdb_IsUnset(ctx, path.c_str());
  if (r == 0) {
    Bool equal = FALSE;
    r = same(&equal);
    if (r >= 0 && equal) {
      return VMDB_S_OK;
    }
  }
  if (r < 0) {
    return r;
  }
  *changed = TRUE;
  return write();
}

static VmdbResult VMListMgrPutText(VmdbCtx *ctx, const std::string &path, const std::string &value,
                                   Bool *changed) {
  return VMListMgrPut(
      ctx, path, changed,
      [&](Bool *equal) {
        // Three outcomes are kept apart: VMDB_S_OK is equal, another non-negative code is
        // different and leads to the write, and a negative code is an error that stops it.
        VmdbResult r = Vmdb_TestEqual(ctx, path.c_str(), value.c_str());
        *equal = r == VMDB_S_OK;
        return r;
      },
      [&] { return Vmdb_Set(ctx, path.c_str(), value.c_str()); });
}

static VmdbResult VMListMgrPutNumber(VmdbCtx *ctx, const std::string &path, int64 value,
                                     Bool *changed) {
  return VMListMgrPut(
      ctx, path, changed,
      [&](Bool *equal) {
        int64 stored = 0;
        VmdbResult r = Vmdb_GetInt64(ctx, path.c_str(), &stored);
        *equal = stored == value;
        return r;
      },
      [&] { return Vmdb_SetInt64(ctx, path.c_str(), value); });
}

static VmdbResult VMListMgrPutBool(VmdbCtx *ctx, const std::string &path, Bool value,
                                   Bool *changed) {
  return VMListMgrPut(
      ctx, path, changed,
      [&](Bool *equal) {
        // The two are compared by truth rather than by number, so 1 and another non-zero value
        // count as the same and cause no write.
        Bool stored = FALSE;
        VmdbResult r = Vmdb_GetBool(ctx, path.c_str(), &stored);
        *equal = !stored == !value;
        return r;
      },
      [&] { return Vmdb_SetBool(ctx, path.c_str(), value); });
}

// The value is assigned in each case, as empty text when the read fails or finds nothing, so a
// caller may look at it without checking first. The database's copy is freed here.
static VmdbResult VMListMgrGetText(VmdbCtx *ctx, const std::string &path, std::string *value) {
  char *text = NULL;
  VmdbResult r = Vmdb_AllocGet(ctx, NULL, path.c_str(), &text);
  value->assign(r >= 0 && text != NULL ? text : "");
  free(text);
  return r;
}

// The name the host gives a guest OS key ("/host/cfgLimits/guest/#/"), else the key.
static std::string VMListMgrGuestName(VMListMgr *mgr, const std::string &vmPath) {
  // Returns empty text when the VM's path is not absolute or its guest OS cannot be read; the
  // entry is then written without "GuestOS".
  std::string os;
  char path[VMDB_MAX_PATH];
  if (vmPath[0] != '/' || VmdbPath_Join(vmPath.c_str(), "rux/cfgState/val/guestOS", path) < 0 ||
      VMListMgrGetText(mgr->ctx, path, &os) < 0 || os.empty()) {
    return "";
  }
  char elem[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetNextSibling(mgr->ctx, "/host/cfgLimits/guest/#", elem);
  while (r == VMDB_S_OK) {
    char abs[VMDB_MAX_PATH];
    std::string key;
    if (Vmdb_GetAbsPath(mgr->ctx, elem, abs) >= 0 &&
        VMListMgrGetText(mgr->ctx, std::string(abs) + "key", &key) >= 0 &&
        strcasecmp(key.c_str(), os.c_str()) == 0) {
      std::string name;
      VMListMgrGetText(mgr->ctx, std::string(abs) + "name", &name);
      return name;
    }
    // The path is copied because elem is both the place to continue from and the buffer for the
    // next result.
    std::string current(elem);
    r = Vmdb_GetNextSibling(mgr->ctx, current.c_str(), elem);
  }
  return os;
}

// One item of a request (at elem, absolute) into the state item and the file.
static VmdbResult VMListMgrSaveItem(VMListMgr *mgr, VmdbCtx *ctx, VMListUpdate *u,
                                    const std::string &request, const std::string &elem) {
  // Works in three steps: read the requested item, derive its file key and state path, then either
  // remove it or store the values that differ. An error return makes VMListMgrSaveRequest roll
  // back the whole request, so nothing is undone here.
  VMListMgrItem item;
  Bool present = FALSE;
  std::string type;
  VmdbResult r = Vmdb_GetBool(ctx, (elem + "present").c_str(), &present);
  if (r >= 0) {
    r = Vmdb_GetInt64(ctx, (elem + "id").c_str(), &item.id);
  }
  if (r >= 0) {
    r = Vmdb_GetInt64(ctx, (elem + "parentID").c_str(), &item.parentId);
  }
  if (r >= 0) {
    r = Vmdb_GetInt64(ctx, (elem + "ix").c_str(), &item.seq);
  }
  if (r >= 0) {
    r = VMListMgrGetText(ctx, elem + "type", &type);
  }
  // Fields lie below the chosen type, so the type has to be read first: for "vm" the name is at
  // "type/vm/name" under the element.
  std::string t = elem + "type/" + type + "/";
  auto text = [&](const char *name, std::string *value) {
    if (r >= 0) {
      r = VMListMgrGetText(ctx, t + name, value);
    }
  };
  auto flag = [&](const char *name, Bool *value) {
    if (r >= 0) {
      r = Vmdb_GetBool(ctx, (t + name).c_str(), value);
    }
  };
  if (r < 0) {
    return r;
  }
  if (type == "folder") {
    item.type = VMLISTMGR_FOLDER;
    text("name", &item.name);
    flag("expanded", &item.expanded);
    // A folder has no config path, so its key is made from its id: id 7 gives "folder7".
    item.configPath = "folder" + VMListMgrText(item.id);
  } else if (type == "vm" || type == "team") {
    item.type = type == "vm" ? VMLISTMGR_VM : VMLISTMGR_TEAM;
    text("name", &item.name);
    text("cfgPath", &item.configPath);
    text("dest", &item.dest);
    text("user", &item.user);
    flag("isClone", &item.isClone);
    if (item.type == VMLISTMGR_VM) {
      text("cfgVersion", &item.cfgVersion);
      text("vmPath", &item.vmPath);
      if (r >= 0 && !item.vmPath.empty()) {
        item.guestOS = VMListMgrGuestName(mgr, item.vmPath);
      }
    }
  } else if (type.empty() && item.id == 0) {
    item.type = VMLISTMGR_ROOT; // the root has no type
    item.configPath = "root";
  } else {
    Warning(VMLISTMGR_LOG "request item %s has no type the list knows (\"%s\")\n", elem.c_str(),
            type.c_str());
    return VMDB_E_INVALID_ARG;
  }
  if (r < 0) {
    return r;
  }
  // Swaps the request's prefix for the state's and keeps the element's index:
  // "/user/vmlistState/req/#5/val/item/#3/" becomes "/user/vmlistState/val/item/#3/". The request
  // path must end in a slash for this to fit.
  std::string state = VMLISTMGR_STATE + elem.substr(request.size());
  if (!present) {
    // A removal needs the key of the file entry. Without a config path, or with a negative folder
    // id, there is no entry to name, and the request fails rather than dropping the element from
    // the tree alone.
    if (item.configPath.empty() || (item.type == VMLISTMGR_FOLDER && item.id < 0)) {
      Warning(VMLISTMGR_LOG "request item %s is removed without its key\n", elem.c_str());
      return VMDB_E_INVALID_ARG;
    }
    VMList_RemoveEntry(u, item.configPath.c_str());
    r = Vmdb_SetBool(ctx, (state + "present").c_str(), FALSE);
    return r >= 0 ? Vmdb_Unset(ctx, state.c_str()) : r;
  }

  // Shared by the writes below; it ends up TRUE if at least one value was unset or different.
  Bool changed = FALSE;
  std::string s = state + "type/" + type + "/";
  r = VMListMgrPutNumber(ctx, state + "id", item.id, &changed);
  auto number = [&](const std::string &path, int64 value) {
    if (r >= 0) {
      r = VMListMgrPutNumber(ctx, path, value, &changed);
    }
  };
  auto putText = [&](const std::string &path, const std::string &value) {
    if (r >= 0) {
      r = VMListMgrPutText(ctx, path, value, &changed);
    }
  };
  auto putFlag = [&](const std::string &path, Bool value) {
    if (r >= 0) {
      r = VMListMgrPutBool(ctx, path, value, &changed);
    }
  };
  number(state + "parentID", item.parentId);
  number(state + "ix", item.seq);
  if (item.type != VMLISTMGR_ROOT) {
    putText(state + "type", type);
    putText(s + "name", item.name);
  }
  if (item.type == VMLISTMGR_FOLDER) {
    putFlag(s + "expanded", item.expanded);
  } else if (item.type != VMLISTMGR_ROOT) {
    putText(s + "cfgPath", item.configPath);
    putText(s + "dest", item.dest);
    putText(s + "user", item.user);
    putFlag(s + "isClone", item.isClone);
  }
  if (item.type == VMLISTMGR_VM) {
    putText(s + "vmPath", item.vmPath);
    putText(s + "cfgVersion", item.cfgVersion);
  }
  // An item equal to the state touches neither tree nor file. Otherwise the entry is written
  // whole, not just the changed properties, so the item must have been read completely above.
  if (r >= 0 && changed) {
    r = Vmdb_SetBool(ctx, (state + "present").c_str(), TRUE);
    if (r >= 0 && !VMListMgrWriteEntry(u, item)) {
      Warning(VMLISTMGR_LOG "the list file cannot take the entry of %s\n", item.configPath.c_str());
      r = VMDB_E_INVALID_ARG;
    }
  }
  return r;
}

static VmdbResult VMListMgrSaveAll(VMListMgr *mgr, VmdbCtx *ctx, VMListUpdate *u,
                                   const std::string &request) {
  char elem[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetNextSibling(ctx, (request + "val/item/#").c_str(), elem);
  // A positive code from the search means there are no more elements and ends the loop as success;
  // a negative one, from the search or from an item, ends it as the result.
  while (r == VMDB_S_OK) {
    char abs[VMDB_MAX_PATH];
    r = Vmdb_GetAbsPath(ctx, elem, abs);
    if (r >= 0) {
      r = VMListMgrSaveItem(mgr, ctx, u, request, abs);
    }
    if (r >= 0) {
      std::string current(elem);
      r = Vmdb_GetNextSibling(ctx, current.c_str(), elem);
    }
  }
  return r < 0 ? r : VMDB_S_OK;
}

static void VMListMgrAnswerError(VmdbCtx *ctx, const std::string &request, VmdbResult code) {
  // The failed save's transaction has been rolled back, along with a "done" it may have set, so
  // the answer needs a transaction of its own.
  VmdbResult r = Vmdb_BeginTransaction(ctx);
  if (r >= 0) {
    r = Vmdb_Set(ctx, (request + "status").c_str(), "error");
  }
  if (r >= 0) {
    r = Vmdb_Set(ctx, (request + "status/error/id").c_str(), std::to_string(code).c_str());
  }
  if (r >= 0) {
    r = Vmdb_Set(ctx, (request + "status/error/text").c_str(), Vmdb_GetErrorText(code));
  }
  r = Vmdb_EndTransaction(ctx, r >= 0);
  if (r < 0) {
    Warning(VMLISTMGR_LOG "cannot answer the save request %s: %d\n", request.c_str(), r);
  }
}

static void VMListMgrSaveRequest(VMListMgr *mgr, VmdbChange *changes) {
  VmdbChange *c = changes;
  if (c == NULL || c->action != VMDB_ACTION_SET || c->value == NULL || c->value[0] == '\0') {
    return;
  }
  VmdbCtx *ctx = NULL;
  // The save runs on its own context, which keeps its transaction apart from the manager's context
  // and is freed at the end.
  VmdbResult r = Vmdb_CloneCtx(mgr->ctx, VMDB_CLONE_USER | VMDB_CLONE_PATH, &ctx);
  if (r < 0) {
    Warning(VMLISTMGR_LOG "cannot serve a save request: %d\n", r);
    return;
  }
  char joined[VMDB_MAX_PATH];
  std::string request;
  r = VmdbPath_Join(c->path, c->value, joined);
  // The value posted must lead into the request queue. Otherwise request stays empty, which later
  // also suppresses the error answer, as there is no request to write it to.
  if (r >= 0 && strncmp(joined, VMLISTMGR_REQUESTS, strlen(VMLISTMGR_REQUESTS)) == 0) {
    request = joined;
  } else {
    Warning(VMLISTMGR_LOG "a save request names no request: %s\n", c->value);
    r = VMDB_E_BAD_PATH;
  }
  VMListUpdate *u = NULL;
  if (r >= 0) {
    r = Vmdb_BeginTransaction(ctx);
  }
  if (r >= 0) {
    u = VMList_BeginUpdate(mgr->slot);
    r = u != NULL ? VMDB_S_OK : VMDB_E_FAIL;
  }
  if (r >= 0) {
    r = VMListMgrSaveAll(mgr, ctx, u, request);
  }
  if (r >= 0) {
    // Set in the same transaction as the items, so "done" becomes visible together with the
    // changes it reports.
    r = Vmdb_Set(ctx, (request + "status").c_str(), "done");
  }
  // The order matters: the file is written while it can still be put back, then the tree is
  // committed, and only then is the update made final. Finishing the update earlier would leave
  // the new file beside an old tree if the tree's commit failed.
  if (r >= 0 && !VMList_WriteUpdate(u)) {
    r = VMDB_E_FAIL;
  }
  if (r >= 0) {
    r = Vmdb_EndTransaction(ctx, TRUE);
  }
  if (r >= 0) {
    VMList_CommitUpdate(u);
  } else {
    // The failure may come from ending the transaction itself, in which case it can be closed
    // already; it is rolled back only if still open.
    if (!Vmdb_NotInTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
    VMList_AbortUpdate(u);
    Log(VMLISTMGR_LOG "save request %s failed: (%d) %s\n", request.c_str(), r,
        Vmdb_GetErrorText(r));
    if (!request.empty()) {
      VMListMgrAnswerError(ctx, request, r);
    }
  }
  // The posted name is cleared after success and failure alike.
  Vmdb_Unset(ctx, VMLISTMGR_NEW);
  Vmdb_FreeCtx(ctx);
}

// ---- The manager

static void VMListMgrDispatch(void *data, void *id, VmdbChange *changes) {
  // The id is the handler given to Vmdb_RegisterCallback and data is the manager set as
  // VMDB_P_CALLBACK_CTX; both casts depend on VMListMgr_Create passing exactly these.
  reinterpret_cast<VMListMgrHandler>(id)((VMListMgr *)data, changes);
}

VmdbResult VMListMgr_Create(VmdbDb *db, VmdbPoll *poll, VMListMgr **out) {
  *out = NULL;
  if (db == NULL || poll == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  VMListMgr *mgr = new (std::nothrow) VMListMgr();
  if (mgr == NULL) {
    return VMDB_E_NO_MEMORY;
  }
  mgr->poll = poll->addRef(poll);
  const VmdbSchemaBuilder builders[] = {VMListMgr_DeclareSchema};
  // The schema is declared before the context is used, and the callback's function and data are
  // set before the registration that needs them. The load comes last, when the tree's paths exist.
  VmdbResult r = VmdbSchema_Run(db, "/", builders, 1);
  if (r >= 0) {
    r = Vmdb_AllocCtx(db, &mgr->ctx);
  }
  if (r >= 0) {
    r = Vmdb_SetCtxParam(mgr->ctx, VMDB_P_CALLBACK_FN, (UPtr)&VMListMgrDispatch);
  }
  if (r >= 0) {
    r = Vmdb_SetCtxParam(mgr->ctx, VMDB_P_CALLBACK_CTX, (UPtr)mgr);
  }
  if (r >= 0) {
    r = Vmdb_SetCtxParam(mgr->ctx, VMDB_P_NO_SELF_NOTIFY, TRUE);
  }
  if (r >= 0) {
    r = Vmdb_PollRegister(mgr->ctx, poll);
  }
  if (r >= 0) {
    r = Vmdb_RegisterCallback(mgr->ctx, VMLISTMGR_NEW, VMDB_CB_CHANGE_LIST,
                              reinterpret_cast<void *>(&VMListMgrSaveRequest));
  }
  if (r >= 0) {
    r = VMListMgrLoad(mgr);
  }
  if (r < 0) {
    // Destroy copes with a half-made manager: a context still NULL or a slot still -1 is skipped.
    // The poll reference is held from the start, so it can be released unconditionally.
    VMListMgr_Destroy(mgr);
    return r;
  }
  *out = mgr;
  return VMDB_S_OK;
}

void VMListMgr_Destroy(VMListMgr *mgr) {
  if (mgr == NULL) {
    return;
  }
  if (mgr->ctx != NULL) {
    // The context leaves the poll loop before the poll reference is dropped, as that reference may
    // be the last one.
    Vmdb_PollUnregister(mgr->ctx);
  }
  mgr->poll->release(mgr->poll);
  if (mgr->ctx != NULL) {
    Vmdb_FreeCtx(mgr->ctx);
  }
  if (mgr->slot >= 0) {
    VMList_Close(mgr->slot);
  }
  delete mgr;
}

VmdbResult VMListMgr_FindVM(VMListMgr *mgr, const char *vmPath, char *buf, size_t size) {
  VmdbCtx *ctx = mgr->ctx;
  char path[VMDB_MAX_PATH];
  std::string cfgPath;
  // Joining with "/" gives an absolute path, so the lookup does not depend on the context's
  // current path.
  VmdbResult r = VmdbPath_Join("/", vmPath, path);
  if (r >= 0) {
    r = VMListMgrGetText(ctx, std::string(path) + "cfgPath", &cfgPath);
  }
  if (r < 0) {
    return r;
  }
  // The query's "$val/item/#/" is relative, so the manager's own context is moved to the state and
  // put back before returning. The returns up to here happen before the query is allocated and the
  // path changed, so they have nothing to undo.
  char previous[VMDB_MAX_PATH];
  r = Vmdb_GetCurrentPath(ctx, previous);
  if (r < 0) {
    return r;
  }
  r = Vmdb_SetCurrentPath(ctx, VMLISTMGR_STATE);
  VmdbQuery *query = VmdbQuery_Alloc();
  VmdbQueryError error;
  if (r >= 0) {
    r = VmdbQuery_Parse(query, "SELECT FROM $val/item/#/ WHERE ($type = \"vm\" AND $present = 1)",
                        &error);
  }
  if (r >= 0) {
    r = VmdbQuery_Execute(query, ctx, &error);
  }
  VmdbResult found = VMDB_S_NOT_FOUND;
  char match[VMDB_MAX_PATH];
  // The first item with the same config path ends the search, and so does a buffer that is too
  // small, since both change found.
  while (r >= 0 && found == VMDB_S_NOT_FOUND && VmdbQuery_NextMatch(query, match) == 0) {
    std::string item = match;
    std::string itemCfg;
    if (item.back() != '/') {
      item += "/";
    }
    if (VMListMgrGetText(ctx, item + "type/vm/cfgPath", &itemCfg) >= 0 && itemCfg == cfgPath) {
      std::string rel = item.substr(strlen(VMLISTMGR_STATE));
      // The terminating zero is counted: "val/item/#3/" has 12 characters and needs a buffer of
      // 13. When it does not fit, buf is left untouched.
      if (rel.size() + 1 > size) {
        found = VMDB_E_BUFFER_TOO_SMALL;
      } else {
        memcpy(buf, rel.c_str(), rel.size() + 1);
        found = VMDB_S_OK;
      }
    }
  }
  VmdbQuery_Free(query);
  Vmdb_SetCurrentPath(ctx, previous);
  // An error in the query takes precedence, so it is not mistaken for a VM that is not in the
  // list.
  return r < 0 ? r : found;
}
