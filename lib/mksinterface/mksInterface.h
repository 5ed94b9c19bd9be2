// The console (mouse, keyboard and screen) of one VM as its "mks" subtree in the
// configuration database shows it. A display process outside the system keeps
// that subtree up to date; an interface reads and writes it through a context
// of its own, turns watches on it into the client's callbacks, and asks for
// grab and window changes, guest resolution changes and remote reconnects
// through the database's request, job and command patterns.
//
// The module is given its database and poll object once (MKSInterface_Init);
// every callback of every interface runs on that poll object's loop, and the
// interfaces are used from that loop's thread. Failures of the database are
// logged and answered with FALSE, 0, -1 or NULL.
#pragma once

#include "lib/misc/basicTypes.h"
#include "lib/vmdb/vmdb.h"

struct MKSInterface;

// The grab state, from "grabState/val".
typedef enum {
  MKS_GRAB_UNGRABBED_HARD = 0, // also when the value cannot be read
  MKS_GRAB_UNGRABBED_SOFT = 1,
  MKS_GRAB_GRABBED = 2,
  MKS_GRAB_UNKNOWN = 3, // unset, or a word the interface does not know
} MKSGrabState;

// The window state, from "windowState/val".
typedef enum {
  MKS_WINDOW_UNKNOWN = 0, // unset, unreadable or a word the interface does not know
  MKS_WINDOW_WINDOWED = 1,
  MKS_WINDOW_FULL_SCREEN = 2,
} MKSWindowState;

// The client's callbacks; any may be NULL. Each gets the interface and the
// client data first.
struct MKSInterfaceCallbacks {
  // "present" changed: its value, -1 when it cannot be read.
  void (*presentChanged)(MKSInterface *mks, void *clientData, int present);
  void (*grabStateChanged)(MKSInterface *mks, void *clientData, MKSGrabState state);
  // "releaseEvent" was set: its value.
  void (*releaseEvent)(MKSInterface *mks, void *clientData, Bool value);
  // Something below "virtualScreen" changed.
  void (*virtualScreenChanged)(MKSInterface *mks, void *clientData);
  void (*windowStateChanged)(MKSInterface *mks, void *clientData, MKSWindowState state);
  // Once for every value set in "uiHookedKeys/pressed".
  void (*hookedKeyPressed)(MKSInterface *mks, void *clientData, const char *keys);
  // The change of a message event's "id" ("msg/event/#/id").
  void (*msgEvent)(MKSInterface *mks, void *clientData, VmdbChange *change);
  // A resolution job of MKSInterface_SetResolution ended.
  void (*resolutionSetDone)(MKSInterface *mks, void *clientData, int jobIndex, Bool success);
  // The VM's "guest/caps/resolutionSet" was set: its value.
  void (*resolutionSetCapChanged)(MKSInterface *mks, void *clientData, Bool canSet);
  // "remote/connected" was set: TRUE for a non-zero number.
  void (*remoteConnectionChanged)(MKSInterface *mks, void *clientData, Bool connected);
  // Something below "consoles/local/#" changed.
  void (*localConsolesChanged)(MKSInterface *mks, void *clientData);
};

// Keeps a reference to the database and to the poll object (which may be
// NULL); TRUE.
Bool MKSInterface_Init(VmdbDb *db, VmdbPoll *poll);
// Lets both go; TRUE.
Bool MKSInterface_Exit(void);

// An interface on the VM at vmPath ("/vm/#1/") of the module's database, or
// NULL. The module must have been given a poll object.
MKSInterface *MKSInterface_Create(const char *vmPath, const MKSInterfaceCallbacks *callbacks,
                                  void *clientData);
// The same on a context of the caller's, which the interface clones whole (its
// poll registration too); the caller keeps its context.
MKSInterface *MKSInterface_CreateFromCtx(VmdbCtx *ctx, const char *vmPath,
                                         const MKSInterfaceCallbacks *callbacks, void *clientData);
void MKSInterface_Destroy(MKSInterface *mks); // NULL is fine

// Queries.
Bool MKSInterface_IsPresent(MKSInterface *mks);
MKSGrabState MKSInterface_GetGrabState(MKSInterface *mks);
Bool MKSInterface_IsGrabbed(MKSInterface *mks);
MKSWindowState MKSInterface_GetWindowState(MKSInterface *mks);
Bool MKSInterface_IsFullScreen(MKSInterface *mks);
int32 MKSInterface_GetVirtualScreenWidth(MKSInterface *mks);  // -1 when unreadable
int32 MKSInterface_GetVirtualScreenHeight(MKSInterface *mks); // -1 when unreadable
// The display window ("mksWindow") of the first local console whose "uiWindow"
// is the given window (any console for 0); 0 when there is none.
uint32 MKSInterface_GetLocalMKSWindow(MKSInterface *mks, uint32 uiWindow);
// The VM's "guest/caps/resolutionSet"; 0 when unreadable.
int32 MKSInterface_CanSetResolution(MKSInterface *mks);

// Commands: TRUE when every step succeeded.
Bool MKSInterface_SendFocusEvent(MKSInterface *mks);
Bool MKSInterface_SendCtrlAltDel(MKSInterface *mks);
Bool MKSInterface_SetFullscreenDesktop(MKSInterface *mks, int32 value);
Bool MKSInterface_SetReleaseEvent(MKSInterface *mks, Bool flag);
Bool MKSInterface_AllowButtonDownMotionUngrab(MKSInterface *mks, Bool flag);
Bool MKSInterface_AllowKeyboardUngrab(MKSInterface *mks, Bool flag);
Bool MKSInterface_SetAttemptReconnect(MKSInterface *mks, Bool flag);
Bool MKSInterface_SetHookedKeys(MKSInterface *mks, const char *keys);
// The four "view/clip" values in one commit.
Bool MKSInterface_SetViewClip(MKSInterface *mks, int32 x, int32 y, int32 width, int32 height);
// Writes "view/val"; when commits complete later, one refused as stale is
// written again.
Bool MKSInterface_SetView(MKSInterface *mks, int32 view);
// Asks for "fullScreen" or "windowed"; FALSE while an earlier request waits.
Bool MKSInterface_SetFullScreen(MKSInterface *mks, Bool fullScreen);
// Asks for "grabbed". TRUE at once while grabbed; mode 0 asks only from
// "ungrabbedSoft", modes 1 to 3 from any state, a higher mode never.
Bool MKSInterface_GrabInput(MKSInterface *mks, int mode);
// Starts a resolution job on a powered-on VM whose guest can change its
// resolution; the job's index (its callback names it), or -1.
int MKSInterface_SetResolution(MKSInterface *mks, int32 width, int32 height);
// Issues the remote console's "reconnect" command; its element is removed once
// its status changes.
Bool MKSInterface_RemoteReconnect(MKSInterface *mks, Bool sslRequired);
