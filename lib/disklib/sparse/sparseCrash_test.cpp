/*
 * Kills a process in the middle of its writes and tests that a sparse disk keeps what was
 * acknowledged. A forked child writes without end and reports each write through a pipe, before it
 * starts and after it succeeds, while a hook on writev can halt it at a chosen step of an
 * allocation. The parent kills it, repairs the disk if the open asks for that, and reads the
 * ranges back. Place and data of a write depend on its number alone, so the parent can work out
 * what the child wrote from the numbers in the pipe.
 */
#include <algorithm>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/disklib/diskLib.h"
#include "lib/disklib/sparse/sparseTestDisk.h"
#include "lib/file/fileIOInt.h"
#include "lib/testing/testChild.h"

namespace {

using sparseTest::Fill;
using sparseTest::Model;
using sparseTest::SparseDiskTest;

// Large enough that nearly every write appends a new grain.
const uint64 CAPACITY = 1 << 21;

struct WriteOp {
  uint64 start, count;
};

// A fresh generator seeded from n gives the same answer in both processes and in any order of
// calls. The count runs from 1 to 200, and the start is chosen so that the write ends within the
// capacity.
WriteOp OpOf(uint64 n) {
  std::mt19937_64 rng(n + 99);
  WriteOp op;
  op.count = 1 + rng() % 200;
  op.start = rng() % (CAPACITY - op.count);
  return op;
}

std::vector<uint8> DataOf(uint64 n) {
  std::vector<uint8> data(OpOf(n).count * 512);
  Fill(&data, n);
  return data;
}

// Where the writer stops, waiting to be killed, once it has written STOP_AFTER
// times: before the redundant table of an allocation, before its primary table,
// before the grain's data, or halfway through the data.
enum Stop { FREE_RUNNING, BEFORE_RGT, BEFORE_GT, BEFORE_DATA, HALF_DATA };
const uint64 STOP_AFTER = 100;

// What the hook needs to know. It is global because the replaced writev has a fixed signature with
// no room for a context, and it is filled in the child, after the fork.
struct Writing {
  Stop stop;
  bool armed;
  int tableWrites; // of the armed write
  int fd;          // the pipe to the parent
  // File positions below this belong to the header and tables, those from here on to grains.
  uint64 overHeadBytes;
  dev_t dev;
  ino_t ino;
};
Writing writing;

// Does not return, so the system call that was about to run is not made. The loop is there because
// pause comes back after a handled signal.
[[noreturn]] void Halt() {
  if (write(writing.fd, "S 0\n", 4) != 4) {
    _exit(3);
  }
  char c;
  for (;;) {
    pause();
    (void)c;
  }
}

// Tells the disk's file by device and inode, and the kind of write by the file position. An
// allocation writes the redundant table, then the primary one, then the data, so a count of 1 or 2
// says how far it has come.
ssize_t StoppingWritev(int fd, const struct iovec *iov, int count) {
  struct stat st;
  if (writing.armed && fstat(fd, &st) == 0 && st.st_dev == writing.dev &&
      st.st_ino == writing.ino) {
    off_t pos = lseek(fd, 0, SEEK_CUR);
    bool table = (uint64)pos < writing.overHeadBytes;
    if (table) {
      writing.tableWrites++;
      if ((writing.stop == BEFORE_RGT && writing.tableWrites == 1) ||
          (writing.stop == BEFORE_GT && writing.tableWrites == 2)) {
        Halt();
      }
    } else if (writing.tableWrites == 2 && writing.stop == BEFORE_DATA) {
      Halt();
    } else if (writing.tableWrites == 2 && writing.stop == HALF_DATA) {
      // Writes half of the first buffer for real and then halts, which leaves a grain that both
      // tables name but that is incomplete.
      struct iovec half = iov[0];
      half.iov_len /= 2;
      FileIO_RealSysCalls()->writev(fd, &half, 1);
      Halt();
    }
  }
  return FileIO_RealSysCalls()->writev(fd, iov, count);
}

// Writes for ever, telling the parent before each write starts ("I n") and
// after it was acknowledged ("A n").
[[noreturn]] void Writer(const std::string &disk, int fd, Stop stop) {
  struct stat st;
  if (stat(disk.c_str(), &st) != 0) {
    _exit(2);
  }
  // Read before the hook is in place and the disk is open, as overHead is what the hook sorts the
  // writes by.
  SparseExtentHeader hd = SparseDiskTest::Header(disk);
  writing = {stop, false, 0, fd, hd.overHead * 512, st.st_dev, st.st_ino};
  // Static, because the library is handed a pointer to it. Apart from writev, it keeps the real
  // calls.
  static FileIOSysCalls calls = *FileIO_RealSysCalls();
  calls.writev = StoppingWritev;
  FileIO_SetSysCalls(&calls);
  DiskHandle *h = nullptr;
  if (DiskLib_Open(disk.c_str(), 0, nullptr, &h) != 0) {
    _exit(2);
  }
  for (uint64 n = 0;; n++) {
    WriteOp op = OpOf(n);
    std::vector<uint8> data = DataOf(n);
    std::string intent = "I " + std::to_string(n) + "\n";
    if (write(fd, intent.data(), intent.size()) != (ssize_t)intent.size()) {
      _exit(3);
    }
    // The first 100 writes, 0 to 99, pass unhindered, so the disk already holds data worth losing
    // when the stop comes.
    writing.armed = stop != FREE_RUNNING && n >= STOP_AFTER;
    if (DiskLib_Write(h, op.start, op.count, data.data(), nullptr, nullptr) != 0) {
      _exit(4);
    }
    std::string ack = "A " + std::to_string(n) + "\n";
    if (write(fd, ack.data(), ack.size()) != (ssize_t)ack.size()) {
      _exit(3);
    }
  }
}

class SparseCrash : public SparseDiskTest {
 protected:
  // expectRepair: 1 the reopen needs repair, 0 it does not, -1 either.
  void Crash(int stop, int expectRepair);
};

TEST_F(SparseCrash, AProcessKilledWhileWritingLosesNoAcknowledgedWrite) {
  struct Case {
    const char *what;
    Stop stop;
    Bool needsRepair;
  };
  const Case cases[] = {
      {"killed wherever it is", FREE_RUNNING, FALSE},
      {"killed before the redundant table", BEFORE_RGT, FALSE},
      {"killed between the two tables", BEFORE_GT, TRUE},
      {"killed before the grain's data", BEFORE_DATA, TRUE},
      {"killed halfway through the data", HALF_DATA, TRUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Crash(c.stop, c.stop == FREE_RUNNING ? -1 : (int)c.needsRepair);
  }
}

void SparseCrash::Crash(int stop, int expectRepair) {
  std::string disk = Path("crash" + std::to_string(stop) + ".qdsk");
  ASSERT_EQ(Create(disk, DISKLIB_CREATETYPE_MONOLITHICSPARSE, CAPACITY), 0u);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each side closes the end it does not use. With the parent's copy of the write end closed,
    // the pipe ends when the child dies.
    close(fds[0]);
    Writer(disk, fds[1], (Stop)stop);
  }
  close(fds[1]);
  int64 acked = -1;
  int64 started = -1;
  std::string line;
  for (;;) {
    ASSERT_TRUE(testChild::ReadLine(fds[0], &line, 20000)) << "the writer stopped";
    // A free-running writer sends no S line, so it is killed at some point after write 150 was
    // acknowledged.
    if (line[0] == 'S' || (stop == FREE_RUNNING && acked >= 150)) {
      break;
    }
    int64 n = std::stoll(line.substr(2));
    (line[0] == 'A' ? acked : started) = n;
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  testChild::WaitChild(pid, 20000, &status);
  // Shows that the child died from the signal and had not left by one of its own error exits.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Lines the child sent before it died may still be in the pipe. Without them, acked would be too
  // low and an acknowledged write could pass for one in flight.
  while (testChild::ReadLine(fds[0], &line, 1000)) {
    if (line[0] != 'S') {
      int64 n = std::stoll(line.substr(2));
      (line[0] == 'A' ? acked : started) = n;
    }
  }
  close(fds[0]);
  EXPECT_EQ(+Header(disk).uncleanShutdown, 1u);

  // Reopen through check and repair.
  DiskHandle *h = nullptr;
  DiskLibError err = DiskLib_Open(disk.c_str(), 0, nullptr, &h);
  if (expectRepair >= 0) {
    EXPECT_EQ(DISKLIB_ERRCODE(err) == DISKLIBERR_NEEDSREPAIR, expectRepair == 1) << err;
  }
  if (DISKLIB_ERRCODE(err) == DISKLIBERR_NEEDSREPAIR) {
    DiskLibCheckInfo *info = nullptr;
    ASSERT_EQ(DiskLib_Check(disk.c_str(), nullptr, &info), 0u);
    EXPECT_FALSE(info->unrepairable);
    EXPECT_FALSE(info->damaged); // only what an interrupted write leaves
    ASSERT_EQ(DiskLib_Repair(disk.c_str(), nullptr, info), 0u);
    DiskLib_FreeCheckInfo(info);
    err = DiskLib_Open(disk.c_str(), 0, nullptr, &h);
  }
  ASSERT_EQ(err, 0u);
  Model before;
  for (int64 n = 0; n <= acked; n++) {
    before.Write(OpOf(n).start, DataOf(n));
  }
  Model after = before;
  // A count of 0 makes the range empty, so with no write in flight no sector is allowed the newer
  // bytes.
  WriteOp inFlight = {0, 0};
  if (started > acked) {
    inFlight = OpOf(started);
    after.Write(inFlight.start, DataOf(started));
  }
  // Every written range, and one never written, read back as acknowledged; the
  // write in flight may have reached the disk in part: each of its sectors holds
  // the old or the new bytes.
  std::vector<WriteOp> ranges = {{CAPACITY - 300, 300}};
  for (int64 n = 0; n <= std::max(acked, started); n++) {
    ranges.push_back(OpOf(n));
  }
  for (const WriteOp &r : ranges) {
    std::vector<uint8> buf(r.count * 512);
    ASSERT_EQ(DiskLib_Read(h, r.start, r.count, buf.data(), nullptr, nullptr), 0u);
    for (uint64 s = 0; s < r.count; s++) {
      std::vector<uint8> sector(buf.begin() + s * 512, buf.begin() + (s + 1) * 512);
      uint64 at = r.start + s;
      Bool open = at >= inFlight.start && at < inFlight.start + inFlight.count;
      // Checked sector by sector, because a write cut off halfway may leave new sectors next to
      // old ones.
      ASSERT_TRUE(before.Matches(at, sector) || (open && after.Matches(at, sector))) << at;
    }
  }
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

} // namespace
