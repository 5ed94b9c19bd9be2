// Signal hooks that each program supplies to the libraries: the per-thread set-up
// a new thread runs before its start function, and blocking the program's handled
// signals before a thread or the process ends. A program sets its own pair at
// start-up (Sig_SetHooks); without them the libraries use a command-line tool's
// pair: the process's handled signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1,
// SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD, SIGXCPU) belong to the main thread, so every
// other thread blocks them from its start.
#pragma once

#include <csignal>

// Ends the program when the set-up cannot be made.
void Sig_InitThread(void);
// Blocks every signal of the program's handled set in the calling thread; the
// previous mask goes to *oldMask (may be NULL). Returns the mask call's result;
// a failure logs "SIG sigprocmask failed: %s\n" and ends the program.
int Sig_BlockAll(sigset_t *oldMask);

struct SigHooks {
  void (*initThread)(void);
  int (*blockAll)(sigset_t *oldMask);
};

// Copied; a NULL hook (or NULL hooks) keeps the tool's default.
void Sig_SetHooks(const SigHooks *hooks);
