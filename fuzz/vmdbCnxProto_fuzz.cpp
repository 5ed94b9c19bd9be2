// The connection protocol reader: the bytes a peer sends on a connection, read
// section by section by a subscriber (mounted from "/a/" at "/m/") or by a
// publisher (the first input byte chooses) until no complete message is left. A
// bad section fails the connection with a status; nothing faults, and nothing
// written below the local database leaves the connection's subtree. The
// answers the connection writes are read and dropped.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzUtil.h"
#include "lib/runtime/fdUtil.h"
#include "lib/ssl/ssl.h"
#include "lib/vmdb/vmdbCnxProto.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

// The connection module's part as far as the reader needs it; a reader never
// sends local updates, so the update hook refuses.
const VmdbCnxHooks cnxFuzzHooks = {
    [](VmdbCnx *c) -> Bool { return c->registered; },
    [](VmdbCnx *c) -> Bool { return c->mode == VMDB_CNX_PUB; },
    [](VmdbCnx *) -> Bool { return FALSE; },
    [](VmdbCnx *c) { c->refCount++; },
    [](VmdbCnx *c, VmdbDb *) { c->refCount--; },
    [](VmdbCnx *, VmdbDb *, const char *, VmdbChange *, VmdbCtxRecord *, Bool) -> VmdbResult {
      return VMDB_E_FAIL;
    },
    nullptr,
    [](VmdbCnx *c, VmdbDb *db) -> const char * { return VmdbText(db, c->user); },
    nullptr,
    [](VmdbCnx *c) -> const char * { return c->path; },
    nullptr,
};

// One database with one connection record on one end of a socket pair.
class CnxFuzzSide {
 public:
  CnxFuzzSide(int mode, int fd) {
    FUZZ_CHECK(Vmdb_AllocDb(&db_) == 0);
    FUZZ_CHECK(Vmdb_AllocCtx(db_, &ctx_) == 0);
    cnx_ = (VmdbCnx *)VmdbAlloc(db_, sizeof *cnx_);
    memset(cnx_, 0, sizeof *cnx_);
    cnx_->mode = mode;
    cnx_->registered = TRUE;
    cnx_->allocator = db_->allocator;
    cnx_->ctx = ctx_;
    snprintf(cnx_->path, sizeof cnx_->path, "%s", "/db/connection/#1a/");
    cnx_->tag = VmdbDupText(db_, "1a_");
    VmdbPipe *stream = VmdbPipe_AllocOnStreams(SSLSock_New(fd, TRUE), TRUE);
    cnx_->pipe = VmdbPipeOnPoll_Alloc(stream, poll_.poll());
    cnx_->pipe->addRef(cnx_->pipe);
    stream->release(stream);
  }

  ~CnxFuzzSide() {
    cnx_->pipe->release(cnx_->pipe);
    cnx_->pipe = nullptr;
    std::vector<std::string> locals;
    for (int32 i = 0; i < cnx_->numPaths; i++) {
      locals.push_back(cnx_->localPaths[i]);
    }
    std::vector<const char *> list;
    for (const std::string &l : locals) {
      list.push_back(l.c_str());
    }
    VmdbCnxRemoveMounts(cnx_, list.data(), (int32)list.size(), FALSE);
    MemAllocator *a = &cnx_->allocator;
    a->free(a, cnx_->localPaths);
    a->free(a, cnx_->remotePaths);
    while (cnx_->asyncHead != nullptr) {
      VmdbCnxAsyncUpdate *u = cnx_->asyncHead;
      cnx_->asyncHead = u->next;
      VmdbChangeFreeList(db_, u->changes, TRUE);
      a->free(a, u->basePath);
      a->free(a, u);
    }
    VmdbFree(db_, cnx_->tag);
    VmdbFree(db_, cnx_);
    Vmdb_FreeCtx(ctx_);
    Vmdb_FreeDb(db_);
  }

  VmdbCnx *cnx() { return cnx_; }
  VmdbDb *db() { return db_; }

  void Mount(const char *remote, const char *local) {
    MemAllocator *a = &cnx_->allocator;
    size_t n = (size_t)cnx_->numPaths + 1;
    cnx_->localPaths = (char **)a->realloc(a, cnx_->localPaths, n * sizeof(char *));
    cnx_->remotePaths = (char **)a->realloc(a, cnx_->remotePaths, n * sizeof(char *));
    cnx_->localPaths[n - 1] = VmdbDupText(db_, local);
    cnx_->remotePaths[n - 1] = VmdbDupText(db_, remote);
    cnx_->numPaths = (int32)n;
    VmdbDb_Lock(db_);
    PoolRbTree mounts;
    VmdbTree(db_, db_->header->mounts, &mounts);
    PoolRbTree_Insert(&mounts, local, VmdbOffset(db_, cnx_));
    VmdbDb_Unlock(db_);
  }

  void Decl(const char *path, VmdbSchemaType type) {
    VmdbSchemaInfo info;
    memset(&info, 0, sizeof info);
    info.type = type;
    FUZZ_CHECK(Vmdb_DeclareSchema(db_, path, &info) >= 0);
  }

  // One section of the next message, with what it answered flushed; 1 when no
  // complete message is left. Every byte of the peer is in the socket from the
  // start, so the loop only needs to run until nothing more happens.
  VmdbResult Step(uint32 mask) {
    uint32 s = 0;
    VmdbResult r = VMDB_S_OK;
    if ((cnx_->pipe->status(cnx_->pipe) & VMDB_PIPE_AVAILABLE) == 0) {
      cnx_->pipe->waitForMessage(cnx_->pipe, 0);
    }
    uint32 status = cnx_->pipe->status(cnx_->pipe);
    if ((status & VMDB_PIPE_AVAILABLE) == 0) {
      return (status & VMDB_PIPE_BROKEN) != 0 ? VMDB_E_PIPE_BROKEN : 1;
    }
    r = VmdbCnxRecvSection(cnx_, mask, &s);
    if (r >= 0 && (cnx_->pipe->status(cnx_->pipe) & VMDB_POLLPIPE_UNFLUSHED) != 0) {
      r = cnx_->pipe->flushAndWait(cnx_->pipe, 1000);
    }
    return r;
  }

 private:
  VmdbTestPoll poll_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  VmdbCnx *cnx_ = nullptr;
};

// Reads and drops what the connection wrote, without waiting.
void CnxFuzzDrain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t mode = fuzz::TakeByte(&data, &size);
  // Big enough for every input the fuzzer makes, so that the peer's bytes are
  // all in the socket before the first read.
  if (size > 200000) {
    return 0;
  }
  vmdbCnxHooks = &cnxFuzzHooks;
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  int bufSize = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  {
    bool publisher = (mode & 1) != 0;
    CnxFuzzSide side(publisher ? VMDB_CNX_PUB : VMDB_CNX_SUB, fds[0]);
    if (publisher) {
      side.Decl("/a/", VMDB_SCHEMA_NODE);
      side.Decl("/a/b/", VMDB_SCHEMA_STR);
      side.Decl("/a/#/", VMDB_SCHEMA_NODE);
      side.Decl("/a/#/n/", VMDB_SCHEMA_INT);
    } else {
      side.Mount("/a/", "/m/");
    }
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = write(fds[1], data + sent, size - sent);
      if (n <= 0) {
        break;
      }
      sent += (size_t)n;
    }
    static const uint32 masks[] = {VMDB_CNX_MASK_SUB_HANDSHAKE, VMDB_CNX_MASK_SUB_MOUNT,
                                   VMDB_CNX_MASK_SUB_UPDATE, VMDB_CNX_MASK_PUB_IDLE};
    uint32 mask = publisher ? (uint32)VMDB_CNX_MASK_PUB_IDLE : masks[((mode >> 1) & 3) % 3];
    for (int i = 0; i < 1000; i++) {
      VmdbResult r = side.Step(mask);
      CnxFuzzDrain(fds[1]);
      if (r != 0) {
        break;
      }
      if (!publisher && mask == VMDB_CNX_MASK_SUB_HANDSHAKE && (mode & 8) != 0) {
        mask = VMDB_CNX_MASK_SUB_MOUNT;
      }
    }
  }
  close(fds[1]);
  vmdbCnxHooks = nullptr;
  fuzz::EndInput();
  return 0;
}
