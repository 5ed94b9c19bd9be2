/*
 * Drives the console poll loop one turn at a time with a clock and a poll(2) under the test's
 * control, so due times and waits are checked exactly and without sleeping. The fixture puts both
 * replacements in before the loop is created and takes them out after it is gone. A test registers
 * callbacks, moves fakeNow or makes a descriptor ready, runs Turn for one class, and then compares
 * what ran. Callbacks leave their traces in the shared list of names or in counters of their own,
 * and the recorded poll calls show how long a turn meant to wait.
 */
#include "lib/poll/pollDefault.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/poll/pollDefaultInt.h"
#include "lib/testing/tempDir.h"
#include "lib/user/log.h"

namespace {

// The loop's clock and poll(2) are the test's: time moves only when a test
// moves it, and poll(2) never waits (ready descriptors were written before the
// turn), but what the turn asked for is kept.
VmTimeType fakeNow;
VmTimeType FakeClock(void) {
  return fakeNow;
}

struct PollCall {
  nfds_t count;
  int timeoutMs;
};
std::vector<PollCall> pollCalls;
// Keeps the count and timeout the turn asked for, then polls with 0. Readiness is therefore real
// while the wait is only recorded.
int RecordingPoll(struct pollfd *fds, nfds_t count, int timeoutMs) {
  pollCalls.push_back({count, timeoutMs});
  return poll(fds, count, 0);
}

// Callbacks note their name in one shared list, so tests see the order.
std::vector<std::string> fired;
// Client data of Fire. The loop is handed its address, so a Note has to outlive any turn that can
// fire its entry.
struct Note {
  std::string name;
};
void Fire(void *data) {
  fired.push_back(static_cast<Note *>(data)->name);
}

class PollDefaultTest : public testing::Test {
 protected:
  void SetUp() override {
    fakeNow = 1000000;
    pollCalls.clear();
    fired.clear();
    // Set before Poll_InitDefault and reset after Poll_ExitDefault, so the loop never lives with
    // one clock at its start and another later. Deadlines count from fakeNow: a delay of 500
    // registered at the start is due at 1000500.
    PollDefaultInt_SetClock(FakeClock);
    PollDefaultInt_SetPollFunc(RecordingPoll);
    Poll_InitDefault();
  }
  void TearDown() override {
    Poll_ExitDefault();
    PollDefaultInt_SetClock(NULL);
    PollDefaultInt_SetPollFunc(NULL);
  }
  // One turn, never a loop: by default of class 0 with a timeout of one second.
  static void Turn(int pollClass = 0, int timeoutUs = 1000000) {
    Poll_LoopTimeout(FALSE, NULL, pollClass, timeoutUs);
  }
  // Hands over the names and empties the list, so each check covers only what ran since the check
  // before it.
  static std::vector<std::string> Fired() {
    std::vector<std::string> f = fired;
    fired.clear();
    return f;
  }
};

using Names = std::vector<std::string>;

TEST_F(PollDefaultTest, TimersFireWhenDueAndPeriodicOnesOncePerTurn) {
  Note a{"a"}, b{"b"}, p{"p"}, zero{"zero"};
  // Two one-shot timers due at one moment: the newer fires first.
  Poll_RegisterTimer(Fire, &a, 500, FALSE);
  Poll_RegisterTimer(Fire, &b, 500, FALSE);
  Turn();
  EXPECT_EQ(Fired(), Names{}); // not due yet
  fakeNow += 500;
  Turn();
  EXPECT_EQ(Fired(), (Names{"b", "a"}));
  Turn();
  EXPECT_EQ(Fired(), Names{}); // one-shot: gone

  // A periodic timer far behind fires once, and is due a period after the
  // turn's clock, not after its old due time.
  Poll_RegisterTimer(Fire, &p, 1000000, TRUE);
  // Five periods pass at once. The clock goes from 1000500 to 6000500 while the timer was due at
  // 2000500, and one call is expected, not five.
  fakeNow += 5000000;
  Turn();
  EXPECT_EQ(Fired(), Names{"p"});
  VmTimeType firedAt = fakeNow;
  // At 6997500 the timer must stay quiet, as it is due at 7000500. Had it been advanced from its
  // old due time of 2000500, it would be overdue here and fire.
  fakeNow = firedAt + 1000000 - 3000; // beyond the 2 ms a turn looks ahead
  Turn();
  EXPECT_EQ(Fired(), Names{});
  fakeNow = firedAt + 1000000;
  Turn();
  EXPECT_EQ(Fired(), Names{"p"});
  EXPECT_TRUE(Poll_UnregisterTimer(Fire, &p, TRUE));

  // A period of 0 is due again at once, yet fires once per turn.
  Poll_RegisterTimer(Fire, &zero, 0, TRUE);
  // The clock stands still between these two turns, so the second call shows that no time has to
  // pass.
  Turn();
  Turn();
  EXPECT_EQ(Fired(), (Names{"zero", "zero"}));
  EXPECT_TRUE(Poll_UnregisterTimer(Fire, &zero, TRUE));
  EXPECT_FALSE(Poll_UnregisterTimer(Fire, &zero, TRUE));
}

TEST_F(PollDefaultTest, ATurnWaitsUntilTheNextTimerAtMostTheTimeout) {
  struct Case {
    const char *name;
    int64 delayUs; // -1: no timer
    int timeoutUs;
    bool polls;
    int waitMs;
  };
  // The wait is the smaller of the time to the next timer and the timeout, in whole milliseconds
  // rounded up: 1500 us gives 2, since a wait of 1 ms would end before the timer is due. With 60 s
  // to go, the timeout of 1000000 us wins and gives 1000.
  const Case cases[] = {
      {"a one-shot 1.5 ms ahead waits for the next turn", 1500, 1000000, true, 2},
      {"a far timer: the timeout", 60000000, 1000000, true, 1000},
      {"no timer: the timeout", -1, 250000, true, 250},
      {"no descriptors and no time: no poll at all", -1, 0, false, 0},
      {"a timer does not lengthen a zero timeout", 1500, 0, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Note t{"t"};
    if (c.delayUs >= 0) {
      Poll_RegisterTimer(Fire, &t, c.delayUs, FALSE);
    }
    // Dropped per case, so that the size check below counts the calls of this one turn.
    pollCalls.clear();
    Turn(0, c.timeoutUs);
    EXPECT_EQ(Fired(), Names{});
    ASSERT_EQ(pollCalls.size(), c.polls ? 1u : 0u);
    if (c.polls) {
      EXPECT_EQ(pollCalls[0].count, 0u);
      EXPECT_EQ(pollCalls[0].timeoutMs, c.waitMs);
    }
    if (c.delayUs >= 0) {
      // Fires the one-shot exactly when due. This also empties the loop before t goes out of
      // scope, so the next case starts without a timer.
      fakeNow += c.delayUs;
      Turn(0, 0);
      EXPECT_EQ(Fired(), Names{"t"});
    }
  }
}

// A connected pair: tests register fd[0] and write to fd[1] to make it readable. Both ends are
// writable from the start, because the few bytes sent never fill a buffer.
struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
  void Send(const char *bytes) {
    ASSERT_EQ(write(fd[1], bytes, strlen(bytes)), (ssize_t)strlen(bytes));
  }
};

struct Reader {
  int fd;
  int calls = 0;
};
// Takes up to 64 bytes, enough to drain what the tests send, and counts the call whether or not
// anything was read.
void ReadAll(void *data) {
  Reader *r = static_cast<Reader *>(data);
  char buf[64];
  // Must not block: an entry for read and write is also called when the socket is only writable,
  // and a waiting recv would hang the test there.
  ssize_t n = recv(r->fd, buf, sizeof buf, MSG_DONTWAIT);
  (void)n;
  r->calls++;
}

TEST_F(PollDefaultTest, DescriptorEntriesFireByCondition) {
  struct Case {
    const char *name;
    uint32 flags;
    int events;     // in the slot
    bool sendFirst; // something to read before the turns
    int calls;      // after two turns
  };
  // Two turns follow each registration. In the third case the first turn finds the socket readable
  // and writable but calls once, and the second finds it writable only and calls again, which
  // makes 2. In the first case the byte is gone after one call, so the count stays 1.
  const Case cases[] = {
      {"neither read nor write: read", POLL_FLAG_PERIODIC, POLLIN, true, 1},
      {"periodic read, nothing to read", POLL_FLAG_PERIODIC | POLL_FLAG_READ, POLLIN, false, 0},
      {"read and write by one entry: once per turn",
       POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_WRITE, POLLIN | POLLOUT, true, 2},
      {"one-shot write: once", POLL_FLAG_WRITE, POLLOUT, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    Reader r{sp.fd[0]};
    ASSERT_EQ(Poll_Register(POLL_CS_MAIN, c.flags, ReadAll, &r, POLL_DEVICE, sp.fd[0]), 0);
    EXPECT_EQ(PollDefaultInt_SlotEvents(0, sp.fd[0]), c.events);
    if (c.sendFirst) {
      sp.Send("x");
    }
    Turn(0, 0);
    Turn(0, 0);
    EXPECT_EQ(r.calls, c.calls);
    // A one-shot that ran has already left the loop, so removing it must fail. In the other cases
    // the entry is still there and removal must succeed. Either way the slot is free afterwards.
    bool oneShotGone = !(c.flags & POLL_FLAG_PERIODIC) && c.calls > 0;
    EXPECT_EQ(Poll_Unregister(POLL_CS_MAIN, c.flags, ReadAll, &r), !oneShotGone);
    EXPECT_EQ(PollDefaultInt_SlotCount(0), 0);
  }
}

TEST_F(PollDefaultTest, ClassesSelectWhatATurnFires) {
  SocketPair sp;
  Reader r{sp.fd[0]};
  Note main{"main"}, ipc{"ipc"};
  Poll_Register(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, ReadAll, &r, POLL_DEVICE,
                sp.fd[0]);
  Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Fire, &main, POLL_MAIN_LOOP, 0);
  Poll_Register(POLL_CLASS_SET(0x2), POLL_FLAG_PERIODIC, Fire, &ipc, POLL_MAIN_LOOP, 0);
  // The one registration with POLL_CS_IPC takes a slot in both class 0 and class 1, while class 2
  // stays empty.
  EXPECT_EQ(PollDefaultInt_SlotCount(0), 1);
  EXPECT_EQ(PollDefaultInt_SlotCount(1), 1);
  EXPECT_EQ(PollDefaultInt_SlotCount(2), 0);
  sp.Send("x");
  // The byte is already waiting, so silence here comes from the class and not from a lack of data.
  Turn(2, 0);
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(Fired(), Names{});
  Turn(1, 0);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(Fired(), Names{"ipc"});
  Turn(0, 0);
  EXPECT_EQ(Fired(), Names{"main"});
  // A single removal has to clear the slots in both class tables.
  EXPECT_TRUE(Poll_Unregister(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, ReadAll, &r));
  EXPECT_EQ(PollDefaultInt_SlotCount(0), 0);
  EXPECT_EQ(PollDefaultInt_SlotCount(1), 0);
}

// Each callback registers itself again: the new entry fires on a later turn.
struct Rearm {
  PollType type;
  int fd;
  int calls = 0;
};
// Registers with the same flags, callback and data each time, so one entry is pending after every
// call and the test can remove it with the same arguments.
void RearmSelf(void *data) {
  Rearm *r = static_cast<Rearm *>(data);
  r->calls++;
  Poll_Register(POLL_CS_MAIN, POLL_FLAG_WRITE, RearmSelf, r, r->type, r->fd);
}

TEST_F(PollDefaultTest, AOneShotCallbackThatRegistersAgainRunsOnTheNextTurn) {
  SocketPair sp;
  for (PollType type : {POLL_MAIN_LOOP, POLL_DEVICE}) {
    SCOPED_TRACE(type);
    Rearm r{type, sp.fd[1]};
    Poll_Register(POLL_CS_MAIN, POLL_FLAG_WRITE, RearmSelf, &r, type, sp.fd[1]);
    Turn(0, 0);
    // The socket is still writable and the new entry already registered, so a turn that picked up
    // entries added during it would count more than 1.
    EXPECT_EQ(r.calls, 1);
    Turn(0, 0);
    EXPECT_EQ(r.calls, 2);
    // The second call left a third registration behind. It must go before r does, and before the
    // next type is tried.
    EXPECT_TRUE(Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_WRITE, RearmSelf, &r));
  }
}

// The first callback of a turn removes the others before they run.
struct Remover {
  std::vector<Note> *notes;
};
void RemoveOthers(void *data) {
  fired.push_back("remover");
  for (Note &n : *static_cast<Remover *>(data)->notes) {
    EXPECT_TRUE(Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Fire, &n));
  }
}

TEST_F(PollDefaultTest, EveryEntryOfATurnFiresUnlessRemovedMeanwhile) {
  // More than a turn collects in its fixed list.
  std::vector<Note> notes(70);
  for (size_t i = 0; i < notes.size(); i++) {
    notes[i].name = std::to_string(i);
    // The vector has its full size from the start and never grows, so the addresses given to the
    // loop stay valid.
    Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Fire, &notes[i], POLL_MAIN_LOOP, 0);
  }
  Turn(0, 0);
  Names all = Fired();
  ASSERT_EQ(all.size(), 70u);
  EXPECT_EQ(all.front(), "69"); // newest first
  EXPECT_EQ(all.back(), "0");

  Remover remover{&notes};
  // Registered last and thus fired first, at a moment when the other 70 are due in the same turn.
  // None of them may run once it has removed them.
  Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC, RemoveOthers, &remover, POLL_MAIN_LOOP, 0);
  Turn(0, 0);
  EXPECT_EQ(Fired(), Names{"remover"});
  EXPECT_TRUE(Poll_Unregister(POLL_CS_MAIN, POLL_FLAG_PERIODIC, RemoveOthers, &remover));
}

TEST_F(PollDefaultTest, MoreThanSixtyFourReadyDescriptorsAllFire) {
  // 64 slots, each with a read and a write entry of its own: 128 ready.
  SocketPair sp;
  // One byte serves all 64 descriptors, since duplicates share one socket. The readers hold -1, so
  // their recv fails and the byte stays unread.
  sp.Send("x");
  std::vector<int> fds;
  std::vector<Reader> readers(128);
  for (int i = 0; i < 64; i++) {
    int fd = dup(sp.fd[0]);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    readers[2 * i].fd = readers[2 * i + 1].fd = -1; // callbacks only count
    Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, ReadAll, &readers[2 * i],
                  POLL_DEVICE, fd);
    Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_WRITE, ReadAll, &readers[2 * i + 1],
                  POLL_DEVICE, fd);
  }
  Turn(0, 0);
  int calls = 0;
  for (const Reader &r : readers) {
    calls += r.calls;
  }
  EXPECT_EQ(calls, 128);
  // No turn may follow this: the entries are still registered, and a turn that meets a closed
  // descriptor is fatal, as MisuseIsFatal shows.
  for (int fd : fds) {
    close(fd);
  }
}

TEST_F(PollDefaultTest, AFullClassTableTakesNothing) {
  std::string logPath;
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/pollDefaultTestXXXXXX"));
  logPath = tmp.Path("test.log");
  // The log goes to a temporary file because the test also looks for the message a full table
  // leaves there.
  ASSERT_TRUE(Log_InitEx(strdup(logPath.c_str()), nullptr, "test", "poll", "1", TRUE, FALSE, 0, 0,
                         0, FALSE, 0));
  SocketPair sp;
  std::vector<int> fds;
  Reader r{-1};
  for (int i = 0; i < 65; i++) {
    int fd = dup(sp.fd[0]);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 64; i++) {
    ASSERT_EQ(Poll_Register(POLL_CS_MAIN, POLL_FLAG_READ, ReadAll, &r, POLL_DEVICE, fds[i]), 0);
  }
  // Class 1 has room, class 0 has none: neither takes the 65th.
  EXPECT_EQ(Poll_Register(POLL_CS_IPC, POLL_FLAG_READ, ReadAll, &r, POLL_DEVICE, fds[64]),
            POLL_DEFAULT_TABLE_FULL);
  EXPECT_EQ(PollDefaultInt_SlotCount(0), 64);
  EXPECT_EQ(PollDefaultInt_SlotCount(1), 0);
  // The refused call must leave no entry behind, not even for class 1, where there was room.
  EXPECT_FALSE(Poll_Unregister(POLL_CS_IPC, POLL_FLAG_READ, ReadAll, &r));
  // A descriptor that has its slot already takes no room.
  EXPECT_EQ(Poll_Register(POLL_CS_MAIN, POLL_FLAG_WRITE, ReadAll, &r, POLL_DEVICE, fds[0]), 0);
  EXPECT_EQ(PollDefaultInt_SlotCount(0), 64);
  // Closed first, so that the file is complete when it is read.
  Log_Exit();
  EXPECT_NE(qtest::ReadFile(logPath).find("reached array limit"), std::string::npos);
  for (int fd : fds) {
    close(fd);
  }
}

struct Stopper {
  Bool *exitFlag;
  int calls = 0;
};
void StopOnThird(void *data) {
  Stopper *s = static_cast<Stopper *>(data);
  if (++s->calls == 3) {
    *s->exitFlag = TRUE;
  }
}

TEST_F(PollDefaultTest, TheExitFlagEndsTheLoop) {
  Bool exitFlag = FALSE;
  Stopper s{&exitFlag};
  Poll_Register(POLL_CS_MAIN, POLL_FLAG_PERIODIC, StopOnThird, &s, POLL_MAIN_LOOP, 0);
  // Loops until the callback sets the flag in its third call. Two full turns poll, the third does
  // not.
  Poll_LoopTimeout(TRUE, &exitFlag, 0, 1000);
  EXPECT_EQ(s.calls, 3);
  EXPECT_EQ(pollCalls.size(), 2u);            // the third turn ended before its descriptors
  Poll_LoopTimeout(TRUE, &exitFlag, 0, 1000); // asked to return before starting
  EXPECT_EQ(s.calls, 3);
}

using PollDefaultDeathTest = PollDefaultTest;

// Each EXPECT_DEATH runs its statement in a child process, so what is registered there never
// reaches the loop of this process, and TearDown still finds it intact.
TEST_F(PollDefaultDeathTest, MisuseIsFatal) {
  Note n{"n"};
  EXPECT_DEATH(Poll_RegisterTimer(Fire, &n, -1, FALSE), "ASSERT");
  EXPECT_DEATH(Poll_Register(POLL_CS_IPC, 0, Fire, &n, POLL_REALTIME, 10), "NOT_IMPLEMENTED");
  // The casts get numbers past the enum's type check. The values 0 and 7 are refused with
  // different messages.
  EXPECT_DEATH(Poll_Register(POLL_CS_MAIN, 0, Fire, &n, (PollType)0, 0), "NOT_IMPLEMENTED");
  EXPECT_DEATH(Poll_Register(POLL_CS_MAIN, 0, Fire, &n, (PollType)7, 0), "NOT_REACHED");
  // A descriptor closed while still registered.
  EXPECT_DEATH(
      {
        int fd = dup(STDERR_FILENO);
        Poll_Register(POLL_CS_MAIN, POLL_FLAG_READ, Fire, &n, POLL_DEVICE, fd);
        close(fd);
        Poll_LoopTimeout(FALSE, NULL, 0, 0);
      },
      "NOT_REACHED");
}

} // namespace
