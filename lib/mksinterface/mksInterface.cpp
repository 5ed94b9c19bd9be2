// The console interface over the VM's "mks" subtree. Each interface has a
// context of its own whose current path is the VM's "mks/" node; the context
// calls back through one dispatcher with the interface as its data and the
// handler as the registration's id, so every handler here takes (interface,
// changes). Handlers call the client last: a client may destroy the interface
// from inside its callback.
#include "lib/mksinterface/mksInterface.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "lib/misc/panic.h"
#include "lib/user/log.h"

// Index of a state in mksIFStateNames and in an interface's requests; MKSIF_STATES is the size of
// both, so a new state goes before it and needs a name at the same position.
enum {
  MKSIF_GRAB = 0,
  MKSIF_WINDOW = 1,
  MKSIF_STATES = 2,
};

// Lives in memory from Util_SafeMalloc and is built with placement new, so it ends through
// MKSIFFree, which runs the destructor and then free; delete would not match. The callbacks are a
// copy of the client's table, whose entries may be NULL, and ctx is a clone this object owns.
struct MKSInterface {
  void *clientData = NULL;
  MKSInterfaceCallbacks callbacks;
  VmdbCtx *ctx = NULL;
  // The database's commits complete later, through the completion function.
  Bool completesLater = FALSE;
  // Views whose commits have not completed yet, by completion argument.
  std::map<uint32, int32> views;
  uint32 lastViewId = 0;
  // The request of each state that waits for the display process, absolute.
  std::string requests[MKSIF_STATES];
};

// The dispatchers cast an id back to one of these types without a check, so a handler must have
// exactly this signature and be registered through the matching kind of registration.
typedef void (*MKSIFHandler)(MKSInterface *mks, VmdbChange *changes);
typedef void (*MKSIFCompletion)(MKSInterface *mks, uint32 arg, VmdbResult result);

// References held from MKSInterface_Init to MKSInterface_Exit. MKSInterface_Create needs both;
// MKSInterface_CreateFromCtx works from the caller's context and touches neither.
static VmdbDb *mksIFDb = NULL;
static VmdbPoll *mksIFPoll = NULL;

static const char *const mksIFStateNames[MKSIF_STATES] = {"grabState", "windowState"};

// ---- Dispatch

static void *MKSIFId(MKSIFHandler handler) {
  return reinterpret_cast<void *>(handler);
}

static void *MKSIFCompletionId(MKSIFCompletion handler) {
  return reinterpret_cast<void *>(handler);
}

static void MKSIFDispatch(void *data, void *id, VmdbChange *changes) {
  reinterpret_cast<MKSIFHandler>(id)((MKSInterface *)data, changes);
}

static void MKSIFDispatchCompletion(void *data, void *id, uint32 arg, VmdbResult result) {
  reinterpret_cast<MKSIFCompletion>(id)((MKSInterface *)data, arg, result);
}

static void MKSIFRegister(MKSInterface *mks, const char *path, uint32 flags, MKSIFHandler handler) {
  Vmdb_RegisterCallback(mks->ctx, path, flags, MKSIFId(handler));
}

// ---- Reading

// TRUE for a text that is a decimal number other than 0.
static Bool MKSIFIsNonZeroNumber(const char *text) {
  if (text == NULL || text[0] == '\0') {
    return FALSE;
  }
  char *end = NULL;
  errno = 0;
  long long n = strtoll(text, &end, 10);
  // Text after the digits makes the answer FALSE: "12x" stops at the x. "0" and "00" are FALSE
  // too, while a number too large for long long counts as non-zero.
  return *end == '\0' && (n != 0 || errno == ERANGE);
}

// The first change of a list when it sets a value, else NULL.
static VmdbChange *MKSIFFirstSet(VmdbChange *changes) {
  return changes != NULL && changes->action == VMDB_ACTION_SET ? changes : NULL;
}

// The value of a state's "val": 1 and an empty text when unset, negative when
// it cannot be read.
static VmdbResult MKSIFStateValue(MKSInterface *mks, int which, std::string *value) {
  std::string path = std::string(mksIFStateNames[which]) + "/val";
  char *text = NULL;
  // The text has to be freed here; it starts as NULL so that free has a valid argument even if a
  // failed read leaves it alone.
  VmdbResult r = Vmdb_AllocGet(mks->ctx, NULL, path.c_str(), &text);
  value->assign(r == VMDB_S_OK && text != NULL ? text : "");
  free(text);
  return r;
}

// ---- Callbacks

static void MKSIFPresentChange(MKSInterface *mks, VmdbChange *) {
  int32 present = -1;
  if (Vmdb_GetInt(mks->ctx, "present", &present) < 0) {
    present = -1;
  }
  if (mks->callbacks.presentChanged != NULL) {
    mks->callbacks.presentChanged(mks, mks->clientData, present);
  }
}

static void MKSIFVirtualScreenChange(MKSInterface *mks, VmdbChange *) {
  if (mks->callbacks.virtualScreenChanged != NULL) {
    mks->callbacks.virtualScreenChanged(mks, mks->clientData);
  }
}

static void MKSIFGrabStateChange(MKSInterface *mks, VmdbChange *) {
  // Registered without a change list, so the state is read again here and the client gets what the
  // database holds now, already turned into the enum.
  MKSGrabState state = MKSInterface_GetGrabState(mks);
  if (mks->callbacks.grabStateChanged != NULL) {
    mks->callbacks.grabStateChanged(mks, mks->clientData, state);
  }
}

static void MKSIFForwardReleaseEventChange(MKSInterface *mks, VmdbChange *changes) {
  // Removing the node is no release event, so anything but a set at the head of the list is
  // dropped. The value passed on is read from the database, not taken from the change.
  if (MKSIFFirstSet(changes) == NULL) {
    return;
  }
  Bool value = FALSE;
  if (Vmdb_GetBool(mks->ctx, "releaseEvent", &value) < 0) {
    Warning("MKSIFForwardReleaseEventChange unable to retrieve value\n");
    return;
  }
  if (mks->callbacks.releaseEvent != NULL) {
    mks->callbacks.releaseEvent(mks, mks->clientData, value);
  }
}

static void MKSIFWindowStateChange(MKSInterface *mks, VmdbChange *) {
  MKSWindowState state = MKSInterface_GetWindowState(mks);
  if (mks->callbacks.windowStateChanged != NULL) {
    mks->callbacks.windowStateChanged(mks, mks->clientData, state);
  }
}

static void MKSIFHookedKeyChange(MKSInterface *mks, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    // A list may bring several presses; sets are passed on in list order, one call for one change,
    // with a missing value as empty text and removals left out.
    if (c->action == VMDB_ACTION_SET && mks->callbacks.hookedKeyPressed != NULL) {
      mks->callbacks.hookedKeyPressed(mks, mks->clientData, c->value != NULL ? c->value : "");
    }
  }
}

static void MKSIFMsgEventChange(MKSInterface *mks, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    // Unlike the key handler this passes on removals as well: the client gets the change record
    // and must look at its action.
    if (mks->callbacks.msgEvent != NULL) {
      mks->callbacks.msgEvent(mks, mks->clientData, c);
    }
  }
}

static void MKSIFRemoteConnectedChange(MKSInterface *mks, VmdbChange *changes) {
  VmdbChange *c = MKSIFFirstSet(changes);
  if (c != NULL && mks->callbacks.remoteConnectionChanged != NULL) {
    mks->callbacks.remoteConnectionChanged(mks, mks->clientData, MKSIFIsNonZeroNumber(c->value));
  }
}

static void MKSIFLocalConsolesChange(MKSInterface *mks, VmdbChange *) {
  if (mks->callbacks.localConsolesChanged != NULL) {
    mks->callbacks.localConsolesChanged(mks, mks->clientData);
  }
}

static void MKSIFResolutionSetCapChange(MKSInterface *mks, VmdbChange *changes) {
  VmdbChange *c = MKSIFFirstSet(changes);
  if (c != NULL && mks->callbacks.resolutionSetCapChanged != NULL) {
    mks->callbacks.resolutionSetCapChanged(mks, mks->clientData, MKSIFIsNonZeroNumber(c->value));
  }
}

// A view commit completed: one refused as stale is written again. Completions
// of one path may come together, so an answer also settles every older view.
static void MKSIFViewDone(MKSInterface *mks, uint32 arg, VmdbResult result) {
  auto it = mks->views.find(arg);
  if (it == mks->views.end()) {
    return;
  }
  int32 view = it->second;
  // The map is ordered by id, so this drops the answered view and the ones before it: with 4, 5
  // and 6 waiting, an answer for 5 leaves 6, and a later answer for 4 finds nothing and is
  // ignored. The view was copied out first because its element is gone after the erase.
  mks->views.erase(mks->views.begin(), ++it);
  if (result == VMDB_E_STALE) {
    MKSInterface_SetView(mks, view);
  }
}

// ---- Module

Bool MKSInterface_Init(VmdbDb *db, VmdbPoll *poll) {
  // Takes a reference to both objects, given back by MKSInterface_Exit. Call that before another
  // MKSInterface_Init, since the pointers are overwritten without a release. A NULL database is
  // accepted here and makes MKSInterface_Create fail later.
  if (db != NULL) {
    Vmdb_AddRefDb(db);
  }
  mksIFDb = db;
  mksIFPoll = poll != NULL ? poll->addRef(poll) : NULL;
  return TRUE;
}

Bool MKSInterface_Exit(void) {
  if (mksIFPoll != NULL) {
    mksIFPoll->release(mksIFPoll);
    mksIFPoll = NULL;
  }
  if (mksIFDb != NULL) {
    Vmdb_ReleaseDb(mksIFDb);
    mksIFDb = NULL;
  }
  return TRUE;
}

// ---- Life of an interface

static void MKSIFFree(MKSInterface *mks) {
  // The context is NULL when cloning failed. The destructor is called by hand because free would
  // not release the map and the strings.
  if (mks->ctx != NULL) {
    Vmdb_FreeCtx(mks->ctx);
  }
  mks->~MKSInterface();
  free(mks);
}

MKSInterface *MKSInterface_Create(const char *vmPath, const MKSInterfaceCallbacks *callbacks,
                                  void *clientData) {
  if (mksIFDb == NULL) {
    Warning("MKSInterface_Create: fail\n");
    return NULL;
  }
  if (mksIFPoll == NULL) {
    NOT_IMPLEMENTED();
  }
  VmdbCtx *ctx = NULL;
  VmdbResult r = Vmdb_AllocCtx(mksIFDb, &ctx);
  if (r < 0) {
    Warning("Unable to create ctx: %d.\n", r);
    Warning("MKSInterface_Create: fail\n");
    return NULL;
  }
  MKSInterface *mks = NULL;
  // The poll object is registered on a temporary context, and the clone made in
  // MKSInterface_CreateFromCtx takes it over through VMDB_CLONE_POLL. The temporary one is
  // therefore freed on success and failure alike.
  r = Vmdb_PollRegister(ctx, mksIFPoll);
  if (r < 0) {
    Warning("Vmdb_PollRegister: fail, code %d\n", r);
  } else {
    mks = MKSInterface_CreateFromCtx(ctx, vmPath, callbacks, clientData);
  }
  Vmdb_FreeCtx(ctx);
  if (mks == NULL) {
    Warning("MKSInterface_Create: fail\n");
  }
  return mks;
}

MKSInterface *MKSInterface_CreateFromCtx(VmdbCtx *ctx, const char *vmPath,
                                         const MKSInterfaceCallbacks *callbacks, void *clientData) {
  if (ctx == NULL || vmPath == NULL || callbacks == NULL) {
    Warning("MKSInterface_CreateFromCtx: Invalid argument(s).\n");
    return NULL;
  }
  MKSInterface *mks = new (Util_SafeMalloc(sizeof(MKSInterface))) MKSInterface();
  mks->callbacks = *callbacks;
  mks->clientData = clientData;
  // From here a negative r skips the steps that follow, and the one failure block below frees what
  // exists. The dispatcher and its data are set before the first registration, so a callback finds
  // both.
  VmdbResult r = Vmdb_CloneCtx(
      ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH | VMDB_CLONE_POLL, &mks->ctx);
  if (r < 0) {
    Warning("Vmdb_CloneCtx: fail, code %d\n", r);
    mks->ctx = NULL;
  } else {
    mks->completesLater = Vmdb_GetCommitMode(Vmdb_GetDb(mks->ctx)) == 0;
    r = Vmdb_SetCtxParam(mks->ctx, VMDB_P_CALLBACK_FN, (UPtr)&MKSIFDispatch);
    if (r < 0) {
      Warning("Vmdb_SetCtxParam(CALLBACK_FN): fail, code %d\n", r);
    }
  }
  if (r >= 0 && mks->completesLater) {
    r = Vmdb_SetCtxParam(mks->ctx, VMDB_P_COMPLETION_FN, (UPtr)&MKSIFDispatchCompletion);
    if (r < 0) {
      Warning("Vmdb_SetCtxParam(COMPLETION_FN): fail, code %d\n", r);
    }
  }
  if (r >= 0) {
    r = Vmdb_SetCtxParam(mks->ctx, VMDB_P_CALLBACK_CTX, (UPtr)mks);
    if (r < 0) {
      Warning("Vmdb_SetCtxParam(CALLBACK_CTX): fail, code %d\n", r);
    }
  }
  if (r >= 0) {
    r = Vmdb_SetCurrentPath(mks->ctx, vmPath);
    if (r < 0) {
      Warning("Vmdb_SetCurrentPath: fail, path %s, code %d\n", vmPath, r);
    }
  }
  if (r >= 0) {
    // Registered while the current path is still the VM's, because the node lies beside mks/ and
    // not below it. The move to mks/ comes next, and the registrations after it count from there.
    MKSIFRegister(mks, "guest/caps/resolutionSet", VMDB_CB_CHANGE_LIST,
                  MKSIFResolutionSetCapChange);
    r = Vmdb_SetCurrentPath(mks->ctx, "mks/");
    if (r < 0) {
      Warning("Vmdb_SetCurrentPath: fail, path mks/, code %d\n", r);
    }
  }
  if (r < 0) {
    Warning("MKSInterface_CreateFromCtx: fail\n");
    MKSIFFree(mks);
    return NULL;
  }
  MKSIFRegister(mks, "present", 0, MKSIFPresentChange);
  MKSIFRegister(mks, "virtualScreen", VMDB_CB_SUBTREE, MKSIFVirtualScreenChange);
  MKSIFRegister(mks, "grabState/val", 0, MKSIFGrabStateChange);
  MKSIFRegister(mks, "releaseEvent", VMDB_CB_CHANGE_LIST, MKSIFForwardReleaseEventChange);
  MKSIFRegister(mks, "windowState/val", 0, MKSIFWindowStateChange);
  MKSIFRegister(mks, "uiHookedKeys/pressed", VMDB_CB_CHANGE_LIST, MKSIFHookedKeyChange);
  // The change list brings the event's record; without it the call had none.
  MKSIFRegister(mks, "msg/event/#/id", VMDB_CB_DEFERRABLE | VMDB_CB_CHANGE_LIST,
                MKSIFMsgEventChange);
  MKSIFRegister(mks, "remote/connected", VMDB_CB_CHANGE_LIST, MKSIFRemoteConnectedChange);
  MKSIFRegister(mks, "consoles/local/#", VMDB_CB_SUBTREE, MKSIFLocalConsolesChange);
  if (mks->completesLater) {
    Vmdb_RegisterCompletionCallback(mks->ctx, "view/val", VMDB_CB_SUBTREE,
                                    MKSIFCompletionId(MKSIFViewDone));
  }
  return mks;
}

void MKSInterface_Destroy(MKSInterface *mks) {
  if (mks == NULL) {
    return;
  }
  // Repeats paths and handlers from MKSInterface_CreateFromCtx; both parts must match the
  // registration, and the paths count from the current path, so it must be mks/ here. A new
  // registration below mks/ needs a row of its own.
  static const struct {
    const char *path;
    MKSIFHandler handler;
  } registered[] = {
      {"present", MKSIFPresentChange},
      {"virtualScreen", MKSIFVirtualScreenChange},
      {"grabState/val", MKSIFGrabStateChange},
      {"releaseEvent", MKSIFForwardReleaseEventChange},
      {"windowState/val", MKSIFWindowStateChange},
      {"uiHookedKeys/pressed", MKSIFHookedKeyChange},
      {"msg/event/#/id", MKSIFMsgEventChange},
      {"remote/connected", MKSIFRemoteConnectedChange},
      {"consoles/local/#", MKSIFLocalConsolesChange},
  };
  for (const auto &reg : registered) {
    Vmdb_UnregisterCallback(mks->ctx, reg.path, MKSIFId(reg.handler));
  }
  if (mks->completesLater) {
    Vmdb_UnregisterCompletionCallback(mks->ctx, "view/val", MKSIFCompletionId(MKSIFViewDone));
  }
  MKSIFFree(mks);
}

// ---- Queries

Bool MKSInterface_IsPresent(MKSInterface *mks) {
  int32 present = 0;
  return Vmdb_GetInt(mks->ctx, "present", &present) >= 0 && present != 0;
}

// One row of a table that turns a node's word into an enum value, held as int so that
// MKSIFReadState can serve both enums. The row counts at the callers must follow their tables.
struct MKSIFWord {
  const char *word;
  int state;
};

// The state a state node's word names; unset, or a word not in the table
// (logged), is the unknown state.
static int MKSIFReadState(MKSInterface *mks, int which, const MKSIFWord *words, size_t count,
                          int unreadable, int unknown) {
  std::string value;
  VmdbResult r = MKSIFStateValue(mks, which, &value);
  if (r < 0) {
    return unreadable;
  }
  if (r == VMDB_S_FALSE) {
    return unknown;
  }
  for (size_t i = 0; i < count; i++) {
    if (value == words[i].word) {
      return words[i].state;
    }
  }
  Warning("Bad value for %s: %s\n", mksIFStateNames[which], value.c_str());
  return unknown;
}

MKSGrabState MKSInterface_GetGrabState(MKSInterface *mks) {
  static const MKSIFWord words[] = {
      {"ungrabbedHard", MKS_GRAB_UNGRABBED_HARD},
      {"ungrabbedSoft", MKS_GRAB_UNGRABBED_SOFT},
      {"grabbed", MKS_GRAB_GRABBED},
  };
  // An unreadable node counts as ungrabbedHard, an unset or unlisted one as unknown.
  // MKSInterface_GrabInput refuses mode 0 in both cases.
  return (MKSGrabState)MKSIFReadState(mks, MKSIF_GRAB, words, 3, MKS_GRAB_UNGRABBED_HARD,
                                      MKS_GRAB_UNKNOWN);
}

Bool MKSInterface_IsGrabbed(MKSInterface *mks) {
  return MKSInterface_GetGrabState(mks) == MKS_GRAB_GRABBED;
}

MKSWindowState MKSInterface_GetWindowState(MKSInterface *mks) {
  static const MKSIFWord words[] = {
      {"windowed", MKS_WINDOW_WINDOWED},
      {"fullScreen", MKS_WINDOW_FULL_SCREEN},
  };
  return (MKSWindowState)MKSIFReadState(mks, MKSIF_WINDOW, words, 2, MKS_WINDOW_UNKNOWN,
                                        MKS_WINDOW_UNKNOWN);
}

Bool MKSInterface_IsFullScreen(MKSInterface *mks) {
  return MKSInterface_GetWindowState(mks) == MKS_WINDOW_FULL_SCREEN;
}

static int32 MKSIFGetIntOr(MKSInterface *mks, const char *path, int32 fallback) {
  int32 value = 0;
  return Vmdb_GetInt(mks->ctx, path, &value) >= 0 ? value : fallback;
}

int32 MKSInterface_GetVirtualScreenWidth(MKSInterface *mks) {
  return MKSIFGetIntOr(mks, "virtualScreen/width", -1);
}

int32 MKSInterface_GetVirtualScreenHeight(MKSInterface *mks) {
  return MKSIFGetIntOr(mks, "virtualScreen/height", -1);
}

uint32 MKSInterface_GetLocalMKSWindow(MKSInterface *mks, uint32 uiWindow) {
  char elem[VMDB_MAX_PATH];
  // Walks the local consoles for the entry whose uiWindow is asked for; 0 takes the first entry.
  // With entries for windows 10 and 20, a call for 20 steps past the first and returns the
  // mksWindow of the second. No match gives 0, and so does an entry that cannot be read, which
  // ends the search.
  VmdbResult r = Vmdb_GetNextSibling(mks->ctx, "consoles/local/#", elem);
  while (r == VMDB_S_OK) {
    int64 window = 0;
    if (Vmdb_GetInt64(mks->ctx, (std::string(elem) + "uiWindow").c_str(), &window) < 0) {
      return 0;
    }
    if (uiWindow == 0 || window == (int64)uiWindow) {
      int64 mksWindow = 0;
      if (Vmdb_GetInt64(mks->ctx, (std::string(elem) + "mksWindow").c_str(), &mksWindow) < 0) {
        return 0;
      }
      return (uint32)mksWindow;
    }
    r = Vmdb_GetNextSibling(mks->ctx, elem, elem);
  }
  return 0;
}

int32 MKSInterface_CanSetResolution(MKSInterface *mks) {
  // The capability lies under the VM, one level above the current path mks/. An unreadable one
  // counts as 0, which makes MKSInterface_SetResolution give up at once.
  return MKSIFGetIntOr(mks, "../guest/caps/resolutionSet/", 0);
}

// ---- Plain commands

static Bool MKSIFSetInt(MKSInterface *mks, const char *path, int32 value) {
  return Vmdb_SetInt(mks->ctx, path, value) >= 0;
}

Bool MKSInterface_SendFocusEvent(MKSInterface *mks) {
  return MKSIFSetInt(mks, "focusEvent", 1);
}

Bool MKSInterface_SendCtrlAltDel(MKSInterface *mks) {
  return MKSIFSetInt(mks, "ctrlAltDelEvent", 1);
}

Bool MKSInterface_SetFullscreenDesktop(MKSInterface *mks, int32 value) {
  return MKSIFSetInt(mks, "fullscreenDesktop", value);
}

Bool MKSInterface_SetReleaseEvent(MKSInterface *mks, Bool flag) {
  return Vmdb_Set(mks->ctx, "releaseEvent", flag ? "1" : "0") >= 0;
}

Bool MKSInterface_AllowButtonDownMotionUngrab(MKSInterface *mks, Bool flag) {
  return Vmdb_Set(mks->ctx, "allowButtonDownMotionUngrab", flag ? "1" : "0") >= 0;
}

Bool MKSInterface_AllowKeyboardUngrab(MKSInterface *mks, Bool flag) {
  return Vmdb_Set(mks->ctx, "allowKeyboardUngrab", flag ? "1" : "0") >= 0;
}

Bool MKSInterface_SetAttemptReconnect(MKSInterface *mks, Bool flag) {
  return Vmdb_Set(mks->ctx, "remote/attemptReconnect", flag ? "1" : "0") >= 0;
}

Bool MKSInterface_SetHookedKeys(MKSInterface *mks, const char *keys) {
  return Vmdb_Set(mks->ctx, "uiHookedKeys/keylist", keys) >= 0;
}

Bool MKSInterface_SetViewClip(MKSInterface *mks, int32 x, int32 y, int32 width, int32 height) {
  VmdbCtx *ctx = mks->ctx;
  // The four numbers go out in one transaction, so that a reader does not see a new position with
  // an old size; a failed write cancels them together.
  if (Vmdb_BeginTransaction(ctx) < 0) {
    return FALSE;
  }
  VmdbResult r = Vmdb_SetInt(ctx, "view/clip/x", x);
  if (r >= 0) {
    r = Vmdb_SetInt(ctx, "view/clip/y", y);
  }
  if (r >= 0) {
    r = Vmdb_SetInt(ctx, "view/clip/width", width);
  }
  if (r >= 0) {
    r = Vmdb_SetInt(ctx, "view/clip/height", height);
  }
  if (r < 0) {
    Vmdb_EndTransaction(ctx, FALSE);
    return FALSE;
  }
  return Vmdb_EndTransaction(ctx, TRUE) >= 0;
}

Bool MKSInterface_SetView(MKSInterface *mks, int32 view) {
  VmdbCtx *ctx = mks->ctx;
  uint32 id = 0;
  VmdbResult r = Vmdb_BeginTransaction(ctx);
  if (r >= 0) {
    r = Vmdb_SetInt(ctx, "view/val", view);
  }
  if (r >= 0) {
    if (mks->completesLater) {
      id = ++mks->lastViewId;
      // The counter wraps from 4294967295 to 0, which stands for no id, so the next number, 1, is
      // taken.
      if (id == 0) {
        id = ++mks->lastViewId;
      }
      // Noted before the commit, so that MKSIFViewDone finds the id however soon the completion
      // comes. A commit that fails here takes its note out again below.
      mks->views[id] = view;
      r = Vmdb_EndTransactionEx(ctx, TRUE, id);
    } else {
      r = Vmdb_EndTransaction(ctx, TRUE);
    }
  }
  // A failed write leaves the transaction open, and so may a failed commit; it has to be closed
  // before the context can be used for the next one.
  if (!Vmdb_NotInTransaction(ctx)) {
    Vmdb_EndTransaction(ctx, FALSE);
  }
  if (r < 0) {
    if (id != 0) {
      mks->views.erase(id);
    }
    return FALSE;
  }
  return TRUE;
}

// ---- State-change requests

static void MKSIFHandleStateChangeComplete(MKSInterface *mks, VmdbChange *changes) {
  // Runs when the "new" node of a state changes. Once it is emptied or removed the request has
  // been dealt with, so the handler unregisters itself and removes the request's node.
  VmdbChange *c = changes;
  if (c == NULL || (c->action == VMDB_ACTION_SET && c->value != NULL && c->value[0] != '\0')) {
    return; // "new" still names a request
  }
  VmdbResult r = Vmdb_UnregisterCallback(mks->ctx, c->path,
                                         MKSIFId(MKSIFHandleStateChangeComplete));
  if (r < 0) {
    Warning("MKSIFHandleStateChangeComplete: can't unregister cb (%d)\n", r);
  }
  // One handler serves both states, so the path tells them apart: with "/grabState/new/" in it the
  // change is the grab's, else the window's.
  int which = strstr(c->path, "/grabState/new/") != NULL ? MKSIF_GRAB : MKSIF_WINDOW;
  // The request this interface made; else the one the old value named.
  std::string request = mks->requests[which];
  mks->requests[which].clear();
  if (request.empty()) {
    char joined[VMDB_MAX_PATH];
    r = c->value != NULL && c->value[0] != '\0' ? VmdbPath_Join(c->path, c->value, joined)
                                                : VMDB_E_BAD_PATH;
    if (r < 0) {
      Warning("MKSIFHandleStateChangeComplete: can't compute path (%d)\n", r);
      return;
    }
    request = joined;
  }
  r = Vmdb_Unset(mks->ctx, request.c_str());
  if (r < 0) {
    Warning("MKSIFHandleStateChangeComplete: can't destroy job (%d)\n", r);
  }
}

static Bool MKSIFRequestStateChange(MKSInterface *mks, int which, const char *value) {
  VmdbCtx *ctx = mks->ctx;
  const char *state = mksIFStateNames[which];
  std::string newPath = std::string(state) + "/new";
  // Builds a request in one transaction: a new element of the state's "req" array gets the wanted
  // word as "val", and "new" gets that element's absolute path. For full screen, windowState/new
  // then names a windowState/req element whose val is "fullScreen".
  if (Vmdb_BeginTransaction(ctx) < 0) {
    return FALSE;
  }
  char *pending = NULL;
  VmdbResult r = Vmdb_AllocGet(ctx, NULL, newPath.c_str(), &pending);
  Bool wrote = FALSE;
  char request[VMDB_MAX_PATH] = "";
  // A non-empty "new" names a request still waiting, so this call makes none and returns FALSE;
  // the check is inside the transaction with the write that depends on it.
  if (r >= 0 && (pending == NULL || pending[0] == '\0')) {
    std::string array = std::string(state) + "/req/#";
    char elem[VMDB_MAX_PATH];
    r = Vmdb_NewArrayIndex(ctx, array.c_str(), elem);
    if (r < 0) {
      Warning("Vmdb_NewArrayIndex(%s): fail, code %d\n", array.c_str(), r);
    }
    if (r >= 0) {
      std::string val = std::string(elem) + "val";
      r = Vmdb_Set(ctx, val.c_str(), value);
      if (r < 0) {
        Warning("Vmdb_Set(%s): fail, code %d\n", val.c_str(), r);
      }
    }
    if (r >= 0) {
      r = Vmdb_GetAbsPath(ctx, elem, request);
      if (r < 0) {
        Warning("Vmdb_GetAbsPath: fail, code %d\n", r);
      }
    }
    if (r >= 0) {
      r = Vmdb_Set(ctx, newPath.c_str(), request);
      if (r < 0) {
        Warning("Vmdb_Set(%s/new): fail, code %d\n", state, r);
      }
    }
    wrote = r >= 0;
  }
  free(pending);
  if (!wrote) {
    Vmdb_EndTransaction(ctx, FALSE);
    return FALSE;
  }
  if (Vmdb_EndTransaction(ctx, TRUE) < 0) {
    return FALSE;
  }
  // Stored after the commit, so a cancelled request leaves no trace, and before the registration,
  // whose handler uses it to find the node to remove.
  mks->requests[which] = request;
  r = Vmdb_RegisterCallback(ctx, newPath.c_str(), VMDB_CB_CHANGE_LIST,
                            MKSIFId(MKSIFHandleStateChangeComplete));
  if (r < 0) {
    Warning("Vmdb_RegisterCallback(%s): fail, code %d\n", newPath.c_str(), r);
  }
  return TRUE;
}

Bool MKSInterface_SetFullScreen(MKSInterface *mks, Bool fullScreen) {
  return MKSIFRequestStateChange(mks, MKSIF_WINDOW, fullScreen ? "fullScreen" : "windowed");
}

Bool MKSInterface_GrabInput(MKSInterface *mks, int mode) {
  // Modes 1 to 3 ask for the grab from whatever state is not grabbed; mode 0 does so from
  // ungrabbedSoft alone. The mode decides nothing else: the request is "grabbed" for all four.
  MKSGrabState state = MKSInterface_GetGrabState(mks);
  if (state == MKS_GRAB_GRABBED) {
    return TRUE;
  }
  if (mode < 0 || mode > 3 || (mode == 0 && state != MKS_GRAB_UNGRABBED_SOFT)) {
    return FALSE;
  }
  return MKSIFRequestStateChange(mks, MKSIF_GRAB, "grabbed");
}

// ---- Resolution jobs

// The hexadecimal number after the last "#" of a job's path, or -1.
static int MKSIFJobIndex(const char *path) {
  const char *hash = strrchr(path, '#');
  if (hash == NULL) {
    return -1;
  }
  int64 index = 0;
  int digits = 0;
  for (const char *c = hash + 1; isxdigit((unsigned char)*c); c++, digits++) {
    index = index * 16 + (isdigit((unsigned char)*c) ? *c - '0' : (*c | 0x20) - 'a' + 10);
    // Checked at each digit, so index is at most INT32_MAX before the next multiplication and
    // int64 cannot overflow. For "#1F/" the steps are 1, then 1 * 16 + 15 = 31.
    if (index > INT32_MAX) {
      return -1;
    }
  }
  return digits > 0 ? (int)index : -1;
}

static void MKSIFResolutionSetJobDone(MKSInterface *mks, VmdbChange *changes) {
  VmdbChange *c = changes;
  while (c != NULL && (c->action != VMDB_ACTION_SET || c->value == NULL || c->value[0] == '\0')) {
    c = c->next;
  }
  // Progress reports come before the result; the job ends with the result.
  if (c == NULL || strcmp(c->value, "progress") == 0) {
    return;
  }
  char job[VMDB_MAX_PATH];
  if (VmdbPath_GetParent(c->path, job) < 0) {
    return;
  }
  // A text other than "progress" ends the job, and "done" alone is success. "error" also has a
  // message in the job, which must be read before the job is unset.
  Bool success = strcmp(c->value, "done") == 0;
  if (strcmp(c->value, "error") == 0) {
    char *text = NULL;
    Vmdb_AllocGet(mks->ctx, NULL, (std::string(job) + "status/error/text/").c_str(), &text);
    Warning("Resolution set job failed '%s'\n", text != NULL ? text : "");
    free(text);
  }
  int index = MKSIFJobIndex(job);
  // Unregistered first, so that removing the job does not call this handler for its own clean-up.
  Vmdb_UnregisterCallback(mks->ctx, c->path, MKSIFId(MKSIFResolutionSetJobDone));
  Vmdb_Unset(mks->ctx, job);
  if (mks->callbacks.resolutionSetDone != NULL) {
    mks->callbacks.resolutionSetDone(mks, mks->clientData, index, success);
  }
}

int MKSInterface_SetResolution(MKSInterface *mks, int32 width, int32 height) {
  if (MKSInterface_CanSetResolution(mks) == 0) {
    return -1;
  }
  VmdbCtx *ctx = mks->ctx;
  char current[VMDB_MAX_PATH];
  char vm[VMDB_MAX_PATH];
  char elem[VMDB_MAX_PATH];
  char job[VMDB_MAX_PATH] = "";
  std::string status;
  Bool registered = FALSE;
  // The current path is mks/, so its parent is the VM; the job's paths are built from it.
  VmdbResult r = Vmdb_GetCurrentPath(ctx, current);
  if (r >= 0) {
    r = VmdbPath_GetParent(current, vm);
  }
  if (r >= 0) {
    char *state = NULL;
    r = Vmdb_AllocGet(ctx, NULL, (std::string(vm) + "rux/execState/val").c_str(), &state);
    Bool poweredOn = r >= 0 && state != NULL && strcmp(state, "poweredOn") == 0;
    free(state);
    if (r >= 0 && !poweredOn) {
      return -1;
    }
  }
  if (r >= 0) {
    r = Vmdb_NewArrayIndex(ctx, (std::string(vm) + "guest/resolutionSetJob/#").c_str(), elem);
  }
  if (r >= 0) {
    // job stays empty until the element has an absolute path, and the clean-up below takes an
    // empty job as nothing to remove.
    r = Vmdb_GetAbsPath(ctx, elem, job);
  }
  if (r >= 0) {
    r = Vmdb_SetInt(ctx, (std::string(job) + "in/width/").c_str(), width);
  }
  if (r >= 0) {
    r = Vmdb_SetInt(ctx, (std::string(job) + "in/height/").c_str(), height);
  }
  if (r >= 0) {
    status = std::string(job) + "status/";
    // The listener and both inputs are in place before "run" is set, since the job may start at
    // that write and its result could otherwise be missed.
    r = Vmdb_RegisterCallback(ctx, status.c_str(), VMDB_CB_CHANGE_LIST,
                              MKSIFId(MKSIFResolutionSetJobDone));
    registered = r >= 0;
  }
  if (r >= 0) {
    r = Vmdb_Set(ctx, (std::string(job) + "run/").c_str(), "1");
  }
  if (r >= 0) {
    return MKSIFJobIndex(job);
  }
  if (r == VMDB_E_ACCESS_DENIED) {
    Warning("Resolution change permission denied\n");
  } else {
    Warning("Resolution change failed: %d\n", r);
  }
  // A job that will never run is not left behind.
  if (registered) {
    Vmdb_UnregisterCallback(ctx, status.c_str(), MKSIFId(MKSIFResolutionSetJobDone));
  }
  if (job[0] != '\0') {
    Vmdb_Unset(ctx, job);
  }
  return -1;
}

// ---- Remote reconnect

static void MKSIFReconnectCmdComplete(MKSInterface *mks, VmdbChange *changes) {
  if (changes == NULL) {
    return;
  }
  VmdbCtx *ctx = mks->ctx;
  std::string path(changes->path);
  size_t status = path.rfind("/status/");
  if (status == std::string::npos) {
    return;
  }
  // Keeps the slash before "status": "/x/cmd/##3/status/a/" gives "/x/cmd/##3/". The callback
  // covers the subtree, so the change may lie deeper than status itself.
  std::string cmd = path.substr(0, status + 1);
  char previous[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetCurrentPath(ctx, previous);
  if (r < 0) {
    Warning("MKSIFReconnectCmdComplete failed to clean up command state\n");
    return;
  }
  // The callback was registered as "status" from inside the command's node, so it is unregistered
  // from there as well.
  r = Vmdb_SetCurrentPath(ctx, cmd.c_str());
  if (r >= 0) {
    r = Vmdb_BeginTransaction(ctx);
  }
  if (r >= 0) {
    r = Vmdb_LocalArrayUnset(ctx, cmd.c_str(), TRUE);
  }
  if (r >= 0) {
    r = Vmdb_UnregisterCallback(ctx, "status", MKSIFId(MKSIFReconnectCmdComplete));
  }
  if (r >= 0) {
    r = Vmdb_SetCurrentPath(ctx, previous);
  }
  if (r >= 0) {
    r = Vmdb_EndTransaction(ctx, TRUE);
  }
  if (r < 0) {
    Warning("MKSIFReconnectCmdComplete failed to clean up command state\n");
    if (!Vmdb_NotInTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
    // The path must go back to where it was even after a failure: the other methods use paths
    // relative to it.
    Vmdb_SetCurrentPath(ctx, previous);
  }
}

Bool MKSInterface_RemoteReconnect(MKSInterface *mks, Bool sslRequired) {
  VmdbCtx *ctx = mks->ctx;
  char cmd[VMDB_MAX_PATH];
  char previous[VMDB_MAX_PATH];
  char status[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_NewArrayIndex(ctx, "remote/cmd/##", cmd);
  if (r >= 0) {
    r = Vmdb_GetCurrentPath(ctx, previous);
  }
  if (r >= 0) {
    // Taken as an absolute path now, because the failure branch unregisters after the current path
    // has moved back, where a bare "status" would name another node.
    r = Vmdb_GetAbsPath(ctx, (std::string(cmd) + "status").c_str(), status);
  }
  if (r < 0) {
    return FALSE;
  }
  Bool registered = FALSE;
  r = Vmdb_SetCurrentPath(ctx, cmd);
  if (r >= 0) {
    r = Vmdb_BeginTransaction(ctx);
  }
  if (r >= 0) {
    r = Vmdb_Set(ctx, "op", "reconnect");
  }
  if (r >= 0) {
    r = Vmdb_SetBool(ctx, "op/reconnect/in/sslRequired", sslRequired);
  }
  if (r >= 0) {
    // Registered before the commit, so the answer to the command cannot arrive unheard.
    r = Vmdb_RegisterCallback(ctx, "status", VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST,
                              MKSIFId(MKSIFReconnectCmdComplete));
    registered = r >= 0;
  }
  if (r >= 0) {
    r = Vmdb_SetCurrentPath(ctx, previous);
  }
  if (r >= 0) {
    r = Vmdb_EndTransaction(ctx, TRUE);
  }
  if (r < 0) {
    if (!Vmdb_NotInTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, FALSE);
    }
    Vmdb_SetCurrentPath(ctx, previous);
    if (registered) {
      Vmdb_UnregisterCallback(ctx, status, MKSIFId(MKSIFReconnectCmdComplete));
    }
    return FALSE;
  }
  // The command has been handed over; how it ends is seen by MKSIFReconnectCmdComplete, which
  // removes it at the first change of its status.
  return TRUE;
}
