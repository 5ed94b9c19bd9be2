/*
 * Runs the GTK poll loop on the real GLib main loop and the real clock, so its checks are lower
 * bounds and quiet periods, not exact times. Each test gets a freshly installed loop, registers
 * callbacks that count their calls, and turns the main loop with RunUntil until something has
 * happened or with RunFor to show that nothing more does. No callback runs unless the test turns
 * the loop, so a count read between turns is stable.
 */
#include "lib/pollGtk/pollGtk.h"

#include <atomic>
#include <ctime>
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "lib/pollGtk/pollGtkTestInt.h"

namespace {

// Client data of Count: how often it ran and on which thread it ran last.
struct Counter {
  std::atomic<int> calls{0};
  pthread_t thread{};
};

void Count(void *data) {
  Counter *c = static_cast<Counter *>(data);
  // Stored before the count goes up, so whoever sees the new count also sees the thread that
  // belongs to it.
  c->thread = pthread_self();
  c->calls++;
}

using pollGtkTest::RunFor;
using pollGtkTest::RunUntil;

class PollGtkTest : public testing::Test {
 protected:
  void SetUp() override { Poll_InitGtk(); }
  void TearDown() override { Poll_DestroyGtk(); }
};

TEST_F(PollGtkTest, TimersRunOnceOrUntilRemoved) {
  struct Case {
    const char *name;
    int64 delayUs;
    bool periodic;
  };
  // GTK gets whole milliseconds: 1500 us becomes 1 ms, and 300 us would become 0 but is raised to
  // 1 because the timer is periodic. A one-shot of 0 stays 0.
  const Case cases[] = {
      {"one-shot, next turn", 0, false},
      {"one-shot, 2 ms", 2000, false},
      {"periodic below a millisecond", 300, true},
      {"periodic, 1.5 ms", 1500, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Counter counter;
    EXPECT_EQ(Poll_RegisterTimer(Count, &counter, c.delayUs, c.periodic), 0);
    if (c.periodic) {
      ASSERT_TRUE(RunUntil([&] { return counter.calls >= 5; }));
      EXPECT_TRUE(Poll_UnregisterTimer(Count, &counter, TRUE));
      int seen = counter.calls;
      // Ten periods of a 1 ms timer, enough for a source that survived its removal to show up.
      RunFor(10);
      EXPECT_EQ(counter.calls, seen); // removed for good
    } else {
      ASSERT_TRUE(RunUntil([&] { return counter.calls >= 1; }));
      RunFor(10);
      EXPECT_EQ(counter.calls, 1);
      EXPECT_FALSE(Poll_UnregisterTimer(Count, &counter, FALSE)); // gone once it ran
    }
    EXPECT_TRUE(pthread_equal(counter.thread, pthread_self()));
  }
}

// Twins agree in callback, data, class set and flags; the delay is not compared. The list is
// searched from its newest entry, so that one goes first.
TEST_F(PollGtkTest, UnregisteringRemovesTheNewestOfTwinRegistrations) {
  Counter counter;
  Poll_RegisterTimer(Count, &counter, 2000, TRUE);     // older, fast
  // A minute is far beyond the 5 s limit of RunUntil. Were the older timer removed instead, the
  // wait below would fail.
  Poll_RegisterTimer(Count, &counter, 60000000, TRUE); // newer, never fires in this test
  EXPECT_TRUE(Poll_UnregisterTimer(Count, &counter, TRUE));
  ASSERT_TRUE(RunUntil([&] { return counter.calls >= 3; }));  // the older one is left
  EXPECT_FALSE(Poll_UnregisterTimer(Count, &counter, FALSE)); // flags must match too
  EXPECT_FALSE(Poll_Unregister(POLL_CS_IPC, POLL_FLAG_TIMER | POLL_FLAG_PERIODIC, Count,
                               &counter)); // and the class set
  EXPECT_TRUE(Poll_UnregisterTimer(Count, &counter, TRUE));
  EXPECT_FALSE(Poll_UnregisterTimer(Count, &counter, TRUE));
}

struct Rearm {
  int calls = 0;
  bool foundSelf = false;
};

void RearmSelf(void *data) {
  Rearm *r = static_cast<Rearm *>(data);
  r->calls++;
  // Looks for itself before registering again, as afterwards it would find the new entry. The
  // result is kept across calls, so one hit in any of them fails the test.
  r->foundSelf = r->foundSelf || Poll_UnregisterTimer(RearmSelf, r, FALSE);
  if (r->calls < 3) {
    // The delays are 1000 us after the first call and 2000 us after the second. The third call
    // registers nothing, which ends the chain.
    Poll_RegisterTimer(RearmSelf, r, 1000 * r->calls, FALSE);
  }
}

TEST_F(PollGtkTest, AOneShotTimerMayRegisterItselfAgain) {
  Rearm r;
  Poll_RegisterTimer(RearmSelf, &r, 0, FALSE);
  ASSERT_TRUE(RunUntil([&] { return r.calls >= 3; }));
  RunFor(10);
  EXPECT_EQ(r.calls, 3);
  EXPECT_FALSE(r.foundSelf);
}

struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
};

struct Reader {
  int fd;
  int calls = 0;
};

// Takes a single byte, so two bytes in the pipe keep it readable for a second call. The read
// blocks, so a call without data would hang here.
void ReadOne(void *data) {
  Reader *r = static_cast<Reader *>(data);
  char c;
  EXPECT_EQ(read(r->fd, &c, 1), 1);
  r->calls++;
}

TEST_F(PollGtkTest, DescriptorCallbacksRunWhenTheConditionHolds) {
  struct Case {
    const char *name;
    uint32 flags;
  };
  // The second case sets neither direction, and registration then falls back to waiting for input.
  const Case cases[] = {
      {"periodic read", POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET},
      {"neither read nor write waits for readability", POLL_FLAG_PERIODIC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    Reader r{p.fd[0]};
    Poll_Register(POLL_CS_MAIN, c.flags, ReadOne, &r, POLL_DEVICE, p.fd[0]);
    RunFor(20);
    EXPECT_EQ(r.calls, 0); // nothing to read yet
    ASSERT_EQ(write(p.fd[1], "ab", 2), 2);
    ASSERT_TRUE(RunUntil([&] { return r.calls == 2; })); // once per byte, still registered
    // Removed before the pipe closes at the end of the case, so no input source is left on a
    // closed descriptor.
    EXPECT_TRUE(Poll_Unregister(POLL_CS_MAIN, c.flags, ReadOne, &r));
  }

  // A one-shot write callback runs once and is gone.
  Pipe p;
  Counter counter;
  // The write end of an empty pipe is ready at once and stays ready, so an entry that was not
  // removed would be called again in the 10 ms below.
  Poll_Register(POLL_CS_IPC, POLL_FLAG_WRITE, Count, &counter, POLL_DEVICE, p.fd[1]);
  ASSERT_TRUE(RunUntil([&] { return counter.calls >= 1; }));
  RunFor(10);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_FALSE(Poll_Unregister(POLL_CS_IPC, POLL_FLAG_WRITE, Count, &counter));
}

TEST_F(PollGtkTest, EveryTurnCallbacksRunOnEachTurn) {
  Counter every, once;
  Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Count, &every, POLL_MAIN_LOOP, 0);
  Poll_Register(POLL_CS_MAIN, 0, Count, &once, POLL_MAIN_LOOP, 0);
  for (int i = 0; i < 20; i++) {
    // Does not wait. Both entries are timeouts of 0 ms and so are due in every turn: 20 turns give
    // 20 calls to the periodic one and a single call to the other.
    g_main_context_iteration(NULL, FALSE);
  }
  EXPECT_EQ(every.calls, 20);
  EXPECT_EQ(once.calls, 1);
  EXPECT_TRUE(Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Count, &every));
  g_main_context_iteration(NULL, FALSE);
  EXPECT_EQ(every.calls, 20);
}

// Processor time used by the whole process, which stands nearly still while the loop sleeps.
double CpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double WallSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

TEST_F(PollGtkTest, AShortPeriodicTimerDoesNotSpinTheProcessor) {
  // Each of these is 0 after division by 1000 and is raised to 1 ms, so 40 calls take some 40 ms
  // that are mostly sleep.
  for (int64 delayUs : {0, 100, 999}) {
    SCOPED_TRACE(delayUs);
    Counter counter;
    Poll_RegisterTimer(Count, &counter, delayUs, TRUE);
    double cpu = CpuSeconds(), wall = WallSeconds();
    ASSERT_TRUE(RunUntil([&] { return counter.calls >= 40; }));
    // From here on both variables hold the time spent, no longer the start.
    cpu = CpuSeconds() - cpu;
    wall = WallSeconds() - wall;
    Poll_UnregisterTimer(Count, &counter, TRUE);
    // A spinning loop burns the processor for the whole run; one that sleeps
    // between millisecond ticks uses a small part of it.
    EXPECT_LT(cpu, wall * 0.5) << "cpu " << cpu << " s, wall " << wall << " s";
  }
}

TEST_F(PollGtkTest, OtherThreadsRegisterForTheLoopsThread) {
  Counter counter;
  std::thread other([&] { Poll_RegisterTimer(Count, &counter, 0, FALSE); });
  // The registering thread has ended before the loop turns, so the callback can only run on the
  // thread of the test.
  other.join();
  ASSERT_TRUE(RunUntil([&] { return counter.calls == 1; }));
  EXPECT_TRUE(pthread_equal(counter.thread, pthread_self()));
}

TEST_F(PollGtkTest, ShuttingDownRemovesEverything) {
  Counter counter;
  Pipe p;
  // This timer and the writable pipe would both fire within the 10 ms below if either were left.
  Poll_RegisterTimer(Count, &counter, 0, TRUE);
  Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_WRITE, Count, &counter, POLL_DEVICE,
                p.fd[1]);
  Poll_ExitGtk();
  RunFor(10);
  EXPECT_EQ(counter.calls, 0);
  // Poll_ExitGtk keeps the state, so a later removal is still allowed and simply finds nothing.
  // After Poll_DestroyGtk, using the loop is fatal, as the last test shows.
  EXPECT_FALSE(Poll_UnregisterTimer(Count, &counter, TRUE));
}

using PollGtkDeathTest = PollGtkTest;

TEST_F(PollGtkDeathTest, MisuseIsFatal) {
  Bool exitFlag = FALSE;
  EXPECT_DEATH(Poll_Loop(TRUE, &exitFlag, 0), "NOT_IMPLEMENTED");
  Counter counter;
  EXPECT_DEATH(Poll_RegisterTimer(Count, &counter, -1, FALSE), "ASSERT");
  EXPECT_DEATH(Poll_Register(POLL_CS_MAIN, 0, Count, &counter, (PollType)7, 0), "NOT_IMPLEMENTED");
  // The loop is destroyed only in the child process that EXPECT_DEATH starts, so TearDown still
  // has one to destroy here.
  EXPECT_DEATH(
      {
        Poll_DestroyGtk();
        Poll_RegisterTimer(Count, &counter, 0, FALSE);
      },
      "ASSERT");
}

} // namespace
