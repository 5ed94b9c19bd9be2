// The connection protocol moving a whole subscription: a publisher database of
// 50,000 tuples answers SUBSCRIBE with SCHEMA, TUPLES and PUBLISH in one
// message over a socketpair, and the subscriber declares and stores all of it.
// Counters give the bytes on the wire and the largest pipe buffers. The baseline
// sends the same number of bytes over a plain socketpair (64 KB writes, 4 KB
// reads, as the pipe does). The transfer runs over a plain socketpair (tls:0)
// and over the same socketpair carrying TLS (tls:1), its handshake made before
// the timing starts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/ssl/ssl.h"
#include "lib/ssl/sslTestInt.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdbCnxProto.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

const int kElements = 10000;
const char *const kFields[] = {"name", "state", "cfg", "mem", "cpus"}; // 5 x 10,000 tuples

const VmdbCnxHooks kHooks = {
    [](VmdbCnx *c) -> Bool { return c->registered; },
    [](VmdbCnx *c) -> Bool { return c->mode == VMDB_CNX_PUB; },
    [](VmdbCnx *) -> Bool { return FALSE; },
    [](VmdbCnx *) {},
    [](VmdbCnx *, VmdbDb *) {},
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A connection record of one database on one end of a socket.
struct End {
  VmdbDb *db;
  VmdbCtx *ctx = nullptr;
  VmdbCnx *cnx = nullptr;
  VmdbPipe *stream = nullptr;
  VmdbTestPoll poll;

  End(VmdbDb *database, int mode, int fd) : End(database, mode, SSLSock_New(fd, TRUE)) {}

  End(VmdbDb *database, int mode, SSLSock *sock) : db(database) {
    Vmdb_AllocCtx(db, &ctx);
    cnx = (VmdbCnx *)VmdbAlloc(db, sizeof *cnx);
    cnx->mode = mode;
    cnx->registered = TRUE;
    cnx->allocator = db->allocator;
    cnx->ctx = ctx;
    cnx->tag = VmdbDupText(db, "1_");
    stream = VmdbPipe_AllocOnStreams(sock, TRUE);
    cnx->pipe = VmdbPipeOnPoll_Alloc(stream, poll.poll());
    cnx->pipe->addRef(cnx->pipe);
  }

  ~End() {
    std::vector<std::string> paths;
    for (int32 i = 0; i < cnx->numPaths; i++) {
      paths.push_back(cnx->localPaths[i]);
    }
    std::vector<const char *> list;
    for (const std::string &p : paths) {
      list.push_back(p.c_str());
    }
    VmdbCnxRemoveMounts(cnx, list.data(), (int32)list.size(), FALSE);
    cnx->pipe->release(cnx->pipe);
    stream->release(stream);
    cnx->allocator.free(&cnx->allocator, cnx->localPaths);
    cnx->allocator.free(&cnx->allocator, cnx->remotePaths);
    VmdbFree(db, cnx->tag);
    VmdbFree(db, cnx);
    Vmdb_FreeCtx(ctx);
  }

  void Mount(const char *remote, const char *local) {
    MemAllocator *a = &cnx->allocator;
    cnx->localPaths = (char **)a->alloc(a, sizeof(char *));
    cnx->remotePaths = (char **)a->alloc(a, sizeof(char *));
    cnx->localPaths[0] = VmdbDupText(db, local);
    cnx->remotePaths[0] = VmdbDupText(db, remote);
    cnx->numPaths = 1;
    VmdbDb_Lock(db);
    PoolRbTree mounts;
    VmdbTree(db, db->header->mounts, &mounts);
    PoolRbTree_Insert(&mounts, local, VmdbOffset(db, cnx));
    VmdbDb_Unlock(db);
  }

  // Reads sections until the one with the until bit.
  bool ReadUntil(uint32 mask, uint32 until) {
    for (;;) {
      if ((cnx->pipe->status(cnx->pipe) & VMDB_PIPE_AVAILABLE) == 0 &&
          cnx->pipe->waitForMessage(cnx->pipe, 60000) < 0) {
        return false;
      }
      uint32 section = 0;
      if (VmdbCnxRecvSection(cnx, mask, &section) < 0) {
        return false;
      }
      if (section & until) {
        return true;
      }
    }
  }
};

VmdbDb *Publisher() {
  static VmdbDb *db = nullptr;
  if (db != nullptr) {
    return db;
  }
  Vmdb_AllocDb(&db);
  VmdbSchemaInfo info;
  memset(&info, 0, sizeof info);
  info.flags = 7;
  info.type = VMDB_SCHEMA_NODE;
  Vmdb_DeclareSchema(db, "/vm/", &info);
  Vmdb_DeclareSchema(db, "/vm/#/", &info);
  info.type = VMDB_SCHEMA_STR;
  for (const char *f : kFields) {
    Vmdb_DeclareSchema(db, ("/vm/#/" + std::string(f) + "/").c_str(), &info);
  }
  VmdbCtx *ctx;
  Vmdb_AllocCtx(db, &ctx);
  Vmdb_BeginTransaction(ctx);
  for (int i = 0; i < kElements; i++) {
    char elem[32];
    snprintf(elem, sizeof elem, "/vm/#%x/", i + 1);
    for (const char *f : kFields) {
      std::string value = std::string(f) + "-value-" + std::to_string(i);
      Vmdb_Set(ctx, (elem + std::string(f) + "/").c_str(), value.c_str());
    }
  }
  Vmdb_EndTransaction(ctx, TRUE);
  Vmdb_FreeCtx(ctx);
  return db;
}

// The subscriber's side: "/rmt/" declared, and the publisher's "/vm/" mounted
// at "/rmt/vm/".
void PrepareSubscriber(VmdbDb *subDb, End *sub) {
  VmdbSchemaInfo info;
  memset(&info, 0, sizeof info);
  info.flags = 7;
  Vmdb_DeclareSchema(subDb, "/rmt/", &info);
  sub->Mount("/vm/", "/rmt/vm/");
}

// One subscription from SUBSCRIBE to PUBLISH, the publisher sending on a thread
// of its own; nullptr, or the side that failed.
const char *Transfer(End *pub, End *sub) {
  const char *remote[] = {"/vm/"};
  VmdbCnxSendSubscribe(sub->cnx, remote, 1);
  sub->cnx->pipe->flushAndWait(sub->cnx->pipe, 60000);
  if (!pub->ReadUntil(VMDB_CNX_MASK_PUB_IDLE, VMDB_CNX_SEC_SUBSCRIBE)) {
    return "publisher failed";
  }
  std::thread sender([pub] { pub->cnx->pipe->flushAndWait(pub->cnx->pipe, 60000); });
  bool ok = sub->ReadUntil(VMDB_CNX_MASK_SUB_MOUNT, VMDB_CNX_SEC_PUBLISH);
  sender.join();
  return ok ? nullptr : "subscriber failed";
}

// A socketpair as two wrappers, carrying TLS when asked (a test authority's
// certificate, made once, serves "localhost"); FALSE when TLS did not start.
bool MakePair(bool tls, SSLSock **pubSock, SSLSock **subSock) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  *pubSock = SSLSock_New(fds[0], TRUE);
  *subSock = SSLSock_New(fds[1], TRUE);
  if (!tls) {
    return true;
  }
  static qtest::TempDir dir;
  static qtest::TestCertFiles certs;
  if (dir.Dir().empty()) {
    if (!dir.Make("/tmp/vmdbWireBenchXXXXXX") ||
        !qtest::MakeTestCertificates(dir.Dir() + "/", {"DNS:localhost"}, &certs)) {
      return false;
    }
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    SSLWrap_SetCertPaths(certs.serverCert.c_str(), certs.serverKey.c_str());
  }
  bool accepted = false;
  std::thread server([&] { accepted = SSLSock_Accept(*pubSock, 10000); });
  bool connected = SSLSock_Connect(*subSock, "localhost", 10000);
  server.join();
  return accepted && connected;
}

void BM_SubscriptionTransfer(benchmark::State &state) {
  vmdbCnxHooks = &kHooks;
  VmdbDb *pubDb = Publisher();
  uint64 bytes = 0;
  uint32 peakWrite = 0;
  uint32 peakRead = 0;
  int stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SSLSock *pubSock, *subSock;
    if (!MakePair(state.range(0) != 0, &pubSock, &subSock)) {
      SSLSock_Close(pubSock);
      SSLSock_Close(subSock);
      state.SkipWithError("TLS did not start");
      break;
    }
    VmdbDb *subDb;
    Vmdb_AllocDb(&subDb);
    {
      End pub(pubDb, VMDB_CNX_PUB, pubSock);
      End sub(subDb, VMDB_CNX_SUB, subSock);
      PrepareSubscriber(subDb, &sub);
      state.ResumeTiming();

      const char *failed = Transfer(&pub, &sub);
      if (failed != nullptr) {
        state.SkipWithError(failed);
        break;
      }

      state.PauseTiming();
      VmdbPipeStreamsStats ps;
      VmdbPipeStreamsStats ss;
      VmdbPipe_GetStreamsStats(pub.stream, &ps);
      VmdbPipe_GetStreamsStats(sub.stream, &ss);
      bytes = ps.bytesSent;
      peakWrite = ps.peakWriteBuffer;
      peakRead = ss.peakReadBuffer;
      stored = Vmdb_CountNodes(subDb, "/rmt/vm/", FALSE);
    }
    Vmdb_FreeDb(subDb);
    state.ResumeTiming();
  }
  state.counters["tuples"] = stored;
  state.counters["wireBytes"] = (double)bytes;
  state.counters["peakWriteBuf"] = peakWrite;
  state.counters["peakReadBuf"] = peakRead;
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
  vmdbCnxHooks = nullptr;
}
BENCHMARK(BM_SubscriptionTransfer)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The subscription's size on the wire, measured by one transfer.
int64_t WireBytes() {
  static int64_t bytes = -1;
  if (bytes >= 0) {
    return bytes;
  }
  vmdbCnxHooks = &kHooks;
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  VmdbDb *subDb;
  Vmdb_AllocDb(&subDb);
  {
    End pub(Publisher(), VMDB_CNX_PUB, fds[0]);
    End sub(subDb, VMDB_CNX_SUB, fds[1]);
    PrepareSubscriber(subDb, &sub);
    Transfer(&pub, &sub);
    VmdbPipeStreamsStats ps = {};
    VmdbPipe_GetStreamsStats(pub.stream, &ps);
    bytes = (int64_t)ps.bytesSent;
  }
  Vmdb_FreeDb(subDb);
  vmdbCnxHooks = nullptr;
  return bytes;
}

// The same number of bytes over a plain socketpair.
void BM_RawSocketpair(benchmark::State &state) {
  const size_t total = (size_t)WireBytes();
  std::vector<char> out(65536, 'x');
  std::vector<char> in(4096);
  for (auto _ : state) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread sender([&] {
      size_t left = total;
      while (left > 0) {
        ssize_t n = write(fds[0], out.data(), left < out.size() ? left : out.size());
        if (n <= 0) {
          break;
        }
        left -= (size_t)n;
      }
    });
    size_t got = 0;
    while (got < total) {
      ssize_t n = read(fds[1], in.data(), in.size());
      if (n <= 0) {
        break;
      }
      got += (size_t)n;
    }
    sender.join();
    close(fds[0]);
    close(fds[1]);
  }
  state.counters["wireBytes"] = (double)total;
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
}
BENCHMARK(BM_RawSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
