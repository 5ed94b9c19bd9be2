// The poll interface's entry points: each hands over to the loop the program
// installed at start-up.
#include "lib/user/poll.h"

#include <atomic>

#include "lib/misc/panic.h"

static std::atomic<const PollImpl *> pollImpl{nullptr};

// The installed loop; none is a programming error of the caller.
static const PollImpl *PollGetImpl(void) {
  const PollImpl *impl = pollImpl.load();
  ASSERT_BUG(-1, impl != NULL);
  return impl;
}

// The pointer is stored before init runs, so init can already register callbacks through this
// interface. Only the pointer is kept: the structure must outlive its installation. Replacing a
// loop does not run the old one's exit.
void Poll_InitWithImpl(const PollImpl *impl) {
  pollImpl.store(impl);
  if (impl != NULL && impl->init != NULL) {
    impl->init();
  }
}

void Poll_Exit(void) {
  // Taking the pointer and clearing it is one step, so two callers cannot both run exit. While
  // exit runs, Poll_IsInitialized already answers FALSE.
  const PollImpl *impl = pollImpl.exchange(nullptr);
  if (impl != NULL && impl->exit != NULL) {
    impl->exit();
  }
}

Bool Poll_IsInitialized(void) {
  return pollImpl.load() != nullptr;
}

int Poll_Register(uint32 classSet, uint32 flags, PollerFunction f, void *clientData, PollType type,
                  int64 info) {
  return PollGetImpl()->registerCallback(classSet, flags, f, clientData, type, info);
}

Bool Poll_Unregister(uint32 classSet, uint32 flags, PollerFunction f, void *clientData) {
  return PollGetImpl()->unregisterCallback(classSet, flags, f, clientData);
}

int Poll_RegisterTimer(PollerFunction f, void *clientData, int64 delayUs, Bool periodic) {
  return Poll_Register(POLL_CS_MAIN, POLL_FLAG_TIMER | (periodic ? POLL_FLAG_PERIODIC : 0), f,
                       clientData, POLL_REALTIME, delayUs);
}

// periodic must be the value given at registration, since the flags have to match exactly: a
// periodic timer carries 0x03, a one-shot timer 0x02.
Bool Poll_UnregisterTimer(PollerFunction f, void *clientData, Bool periodic) {
  return Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_TIMER | (periodic ? POLL_FLAG_PERIODIC : 0), f,
                         clientData);
}

void Poll_Loop(Bool loop, Bool *exit, int pollClass) {
  Poll_LoopTimeout(loop, exit, pollClass, 1000000);
}

void Poll_LoopTimeout(Bool loop, Bool *exit, int pollClass, int timeoutUs) {
  PollGetImpl()->loopTimeout(loop, exit, pollClass, timeoutUs);
}
