// The IPC layer between two processes against the bare socket: 100,000 calls of
// IPCTest_ReturnInt next to a raw write and read of the same bytes (a 28-byte
// request, a 28-byte answer) over a socket pair, and a post of a 1 MiB buffer
// next to a memcpy of it and a write of the same bytes. The peer is a child
// process forked before anything else is set up.
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/ipc/ipc.h"
#include "lib/ipc/ruxfer.h"
#include "lib/ipc/ruxferMessages.h"
#include "lib/poll/pollDefault.h"

namespace {

const size_t kBuffer = IPC_MAX_PAYLOAD - 32; // IPCTest_AtomicIn's whole payload: 1 MiB
const size_t kCall = IPC_HEADER_SIZE + 4;

struct Pair {
  int mine = -1, theirs = -1;
  pid_t child = -1;
  ~Pair() {
    if (mine >= 0) {
      close(mine);
    }
    if (child > 0) {
      int status;
      waitpid(child, &status, 0);
    }
  }
};

bool ReadAll(int fd, void *buf, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t r = read(fd, static_cast<char *>(buf) + done, n - done);
    if (r <= 0) {
      return false;
    }
    done += (size_t)r;
  }
  return true;
}

bool WriteAll(int fd, const void *buf, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t r = write(fd, static_cast<const char *>(buf) + done, n - done);
    if (r <= 0) {
      return false;
    }
    done += (size_t)r;
  }
  return true;
}

// A child that runs body on its end of a new socket pair and exits.
template <typename Body>
void Fork(Pair *p, Body body) {
  int fd[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) {
    abort();
  }
  p->child = fork();
  if (p->child == 0) {
    close(fd[0]);
    body(fd[1]);
    _exit(0);
  }
  close(fd[1]);
  p->mine = fd[0];
}

/*
 * The layer on both sides.
 */

int32 ReturnInt(const RUXferValues *in, RUXferValues *) {
  return in->v[0].i;
}

void DiscardPost(const RUXferValues *, RUXferValues *) {}

Bool peerGone;
void PeerGone(IPCThread *, void *, Bool) {
  peerGone = TRUE;
}

// This process (name, type set) and its one peer on fd.
IPCThread *Layer(const char *name, uint32 typeSet, const char *peerName, uint32 peerType, int fd) {
  Poll_InitDefault();
  IPC_Init(NULL);
  RUXfer_Init();
  IPCThreadDesc self, other;
  IPC_InitThreadDesc(&self, name, typeSet, IPC_ROLE_UI | IPC_ROLE_RUX, 0);
  IPC_DeclareSelf(&self);
  IPC_InitThreadDesc(&other, peerName, peerType, IPC_ROLE_UI | IPC_ROLE_RUX, 0);
  IPCThread *peer = IPC_DeclareThread(&other, IPCTransport_Create(IPC_TRANSPORT_SOCKET, fd, TRUE));
  IPC_SetVanishCallback(peer, PeerGone, NULL);
  IPC_PollThread(peer);
  return peer;
}

void ServeIpc(int fd) {
  // "RUX" takes unsafe calls from "MKS", whose priority is higher.
  Layer("RUX", IPC_TYPE_RUX | 6, "MKS", 8 | 6, fd);
  RUXfer_SetIntHandler(RUXFER_MSG_IPCTest_ReturnInt, 6, ReturnInt);
  RUXfer_SetVoidHandler(RUXFER_MSG_IPCTest_AtomicIn, 6, DiscardPost);
  while (!peerGone) {
    Poll_Loop(FALSE, &peerGone, 0);
  }
}

void BM_IpcReturnIntCalls(benchmark::State &state) {
  Pair p;
  Fork(&p, ServeIpc);
  IPCThread *peer = Layer("MKS", 8, "RUX", IPC_TYPE_RUX | 6, p.mine);
  p.mine = -1;
  int32 i = 0;
  for (auto _ : state) {
    int32 result = -1;
    RUXfer_Send(RUXFER_MSG_IPCTest_ReturnInt, peer, i, &result);
    if (result != i++) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  IPC_Free();
  Poll_ExitDefault();
}
BENCHMARK(BM_IpcReturnIntCalls)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_IpcBufferPost(benchmark::State &state) {
  Pair p;
  Fork(&p, ServeIpc);
  IPCThread *peer = Layer("MKS", 8, "RUX", IPC_TYPE_RUX | 6, p.mine);
  p.mine = -1;
  std::vector<uint8> buffer(kBuffer, 5);
  for (auto _ : state) {
    RUXfer_Send(RUXFER_MSG_IPCTest_AtomicIn, peer, 1, 2, 0.0, (int64)0, NULL, buffer.data(),
                (int)buffer.size());
    while (IPC_GetThreadQueuedPackets(peer) > 0) { // until it is all written
      Poll_LoopTimeout(FALSE, NULL, 0, 100000);
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBuffer);
  IPC_Free();
  Poll_ExitDefault();
}
BENCHMARK(BM_IpcBufferPost)->Unit(benchmark::kMicrosecond);

/*
 * The bare socket.
 */

void BM_RawWriteAndRead(benchmark::State &state) {
  Pair p;
  Fork(&p, [](int fd) {
    char call[kCall];
    while (ReadAll(fd, call, sizeof call) && WriteAll(fd, call, sizeof call)) {
    }
  });
  char call[kCall] = {0};
  for (auto _ : state) {
    if (!WriteAll(p.mine, call, sizeof call) || !ReadAll(p.mine, call, sizeof call)) {
      state.SkipWithError("peer gone");
      break;
    }
  }
  close(p.mine);
  p.mine = -1;
}
BENCHMARK(BM_RawWriteAndRead)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_MemcpyAndWrite(benchmark::State &state) {
  Pair p;
  Fork(&p, [](int fd) {
    std::vector<char> sink(1 << 16);
    while (read(fd, sink.data(), sink.size()) > 0) {
    }
  });
  std::vector<uint8> buffer(kBuffer, 5);
  std::vector<uint8> message(IPC_HEADER_SIZE + 32 + kBuffer);
  for (auto _ : state) {
    memcpy(message.data() + IPC_HEADER_SIZE + 32, buffer.data(), buffer.size());
    if (!WriteAll(p.mine, message.data(), message.size())) {
      state.SkipWithError("peer gone");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBuffer);
  close(p.mine);
  p.mine = -1;
}
BENCHMARK(BM_MemcpyAndWrite)->Unit(benchmark::kMicrosecond);

} // namespace
