// The poll interface: the libraries never run an event loop of their own. They
// register callbacks (timers, descriptor callbacks and callbacks that run on
// every turn of the loop), each tagged with a set of loop classes, and the loop
// the program runs calls them. The desktop program implements the interface on
// the GTK main loop (lib/pollGtk); the command-line tools on a console loop
// (lib/poll). The implementation is installed once at start-up with
// Poll_InitWithImpl.
#pragma once

#include "lib/misc/basicTypes.h"

// Class sets: bit 31 plus one bit per class.
#define POLL_CS_BIT 0x80000000u
#define POLL_CLASS_SET(classBits) (POLL_CS_BIT | (uint32)(classBits))
#define POLL_CS_MAIN 0x80000001u       // the main class; every Poll_RegisterTimer timer
#define POLL_CS_IPC 0x80000003u        // IPC connections
#define POLL_CS_AUTOMATION 0x80000009u // the automation library

// Flags.
#define POLL_FLAG_PERIODIC 0x01 // stays registered after it runs
#define POLL_FLAG_TIMER 0x02    // set on every Poll_RegisterTimer timer; matched only
#define POLL_FLAG_READ 0x04     // descriptor callbacks: readable
#define POLL_FLAG_WRITE 0x08    // descriptor callbacks: writable
#define POLL_FLAG_SOCKET 0x10   // set by the socket layers; matched only

typedef enum PollType {
  POLL_REALTIME = 1,  // a timer; info is the delay in microseconds
  POLL_DEVICE = 2,    // a descriptor callback; info is the descriptor
  POLL_MAIN_LOOP = 3, // runs on every turn of the loop; info is ignored
} PollType;

typedef void (*PollerFunction)(void *clientData);

// One registration. next and prev link the newest first.
struct PollEntry {
  PollEntry *next, *prev;
  int refCount; // 1 at creation
  Bool removed;
  uint32 flags;
  PollerFunction f;
  void *clientData;
  VmTimeType deadline; // timers: when it fires (microseconds); else 0
  uint32 classSet;
  PollType type;
  int64 info;       // periodic timers: the delay; devices: the descriptor; else 0
  uint32 condition; // devices: the loop's own condition bits
  uint32 sourceId;  // the loop's own id of the registration
};

// What a loop provides. register answers 0 (its failures are fatal);
// unregister TRUE when it removed a registration.
struct PollImpl {
  void (*init)(void);
  void (*exit)(void);
  void (*loopTimeout)(Bool loop, Bool *exit, int pollClass, int timeoutUs);
  int (*registerCallback)(uint32 classSet, uint32 flags, PollerFunction f, void *clientData,
                          PollType type, int64 info);
  Bool (*unregisterCallback)(uint32 classSet, uint32 flags, PollerFunction f, void *clientData);
};

// Installs the program's loop and runs its init; NULL uninstalls it.
void Poll_InitWithImpl(const PollImpl *impl);
// Runs the loop's exit and uninstalls it.
void Poll_Exit(void);
// TRUE while a loop is installed.
Bool Poll_IsInitialized(void);

// Registers f(clientData). Registering without a loop is a programming error.
int Poll_Register(uint32 classSet, uint32 flags, PollerFunction f, void *clientData, PollType type,
                  int64 info);
// Removes the newest registration with exactly these four values; FALSE if none.
Bool Poll_Unregister(uint32 classSet, uint32 flags, PollerFunction f, void *clientData);
int Poll_RegisterTimer(PollerFunction f, void *clientData, int64 delayUs, Bool periodic);
Bool Poll_UnregisterTimer(PollerFunction f, void *clientData, Bool periodic);
// Runs the loop for one class (a class number, 0 to 4, not a class set) until
// *exit holds TRUE, or one turn unless loop. A turn waits at most timeoutUs for
// its descriptors (Poll_Loop: one second).
void Poll_Loop(Bool loop, Bool *exit, int pollClass);
void Poll_LoopTimeout(Bool loop, Bool *exit, int pollClass, int timeoutUs);
