// The connection protocol between real databases over a socketpair. The
// connection records are set up by the test itself (the fields the protocol
// reads), and a small hook table stands in for the connection module: it says
// every record is registered and sends asynchronous updates as the protocol
// prescribes.
#include "lib/vmdb/vmdbCnxProto.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/runtime/fdUtil.h"
#include "lib/ssl/ssl.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

// An item holding one newline closes a section's header and each record; where a record would
// start, it closes the section. So {"TUPLES", "/a/", NL, NL} is a section with a base path and no
// records.
const std::string NL = "\n";

// Items as the wire carries them, closed by the message's NUL.
std::string Msg(std::initializer_list<std::string> items) {
  // Each item is its length in hex, a space and its bytes, with no separator after it: {"STATUS",
  // "0", NL, NL} gives "6 STATUS", "1 0", "1 \n", "1 \n" and the closing NUL. An empty item is
  // just "0 ".
  std::string out;
  for (const std::string &i : items) {
    char head[16];
    snprintf(head, sizeof head, "%zx ", i.size());
    out += head + i;
  }
  // The NUL is added as a counted one-character string, because appending the literal "\0" would
  // add nothing.
  return out + std::string(1, '\0');
}

// Worked examples of the wire format.
const std::string kVersionBytes("\x37\x20\x56\x45\x52\x53\x49\x4F\x4E\x31\x20\x0A\x31\x20\x31\x31"
                                "\x20\x32\x31\x20\x0A\x31\x20\x0A\x00",
                                25);
// The explicit length keeps the closing NUL in the string; built from the pointer alone it would
// stop just before it.
const std::string kTuplesBytes(
    "\x36\x20\x54\x55\x50\x4C\x45\x53\x33\x20\x2F\x61\x2F\x31\x20\x0A\x31\x20\x31\x31\x20\x30\x32"
    "\x20\x62\x2F\x31\x20\x33\x31\x20\x78\x31\x20\x0A\x31\x20\x31\x31\x20\x31\x32\x20\x63\x2F\x31"
    "\x20\x61\x32\x20\x79\x7A\x31\x20\x0A\x31\x20\x0A\x00",
    59);
const std::string kSchemaBytes(
    "\x36\x20\x53\x43\x48\x45\x4D\x41\x33\x20\x2F\x61\x2F\x31\x20\x0A\x31\x20\x30\x31\x20\x30\x30"
    "\x20\x31\x20\x31\x31\x20\x30\x30\x20\x30\x20\x30\x20\x30\x20\x31\x20\x30\x31\x20\x0A\x31\x20"
    "\x30\x31\x20\x30\x32\x20\x62\x2F\x31\x20\x31\x31\x20\x31\x31\x20\x78\x30\x20\x30\x20\x30\x20"
    "\x31\x20\x30\x31\x20\x0A\x31\x20\x0A\x00",
    79);

// Lets the peer database answer while a synchronous update waits.
std::function<void()> gServePeer;

// The connection module's part, as far as the protocol needs it: an update is
// sent as one TUPLES section; a synchronous one waits for its STATUS and is then
// applied here, an asynchronous one is queued until its STATUS arrives.
VmdbResult HarnessUpdate(VmdbCnx *cnx, VmdbDb *db, const char *mountPath, VmdbChange *changes,
                         VmdbCtxRecord *committer, Bool async) {
  // The two paths differ in who keeps the change list. Here it is only read, sent and applied; the
  // asynchronous path below stores it in the queue, which then owns it until the update is
  // answered or the Side is destroyed.
  if (!async) {
    VmdbResult r = VmdbCnxSendUpdate(cnx, mountPath, changes);
    if (r == VMDB_S_OK) {
      r = cnx->pipe->flushAndWait(cnx->pipe, 5000);
    }
    if (r < 0) {
      return r;
    }
    // Both databases run on this one thread, so the peer has to be stepped by hand here. Without
    // it the loop below would wait out its five seconds for a STATUS that nobody has written.
    if (gServePeer) {
      gServePeer();
    }
    uint32 section = 0;
    // Sections that arrive ahead of the STATUS are read and passed over. Starting from 0 makes the
    // loop read at least once.
    while (r == VMDB_S_OK && section != VMDB_CNX_SEC_STATUS) {
      // One message can hold several sections, such as the VERSION and STATUS of a publisher's
      // answer, so it waits only when nothing is available already.
      if ((cnx->pipe->status(cnx->pipe) & VMDB_PIPE_AVAILABLE) == 0) {
        r = cnx->pipe->waitForMessage(cnx->pipe, 5000);
      }
      if (r == VMDB_S_OK) {
        r = VmdbCnxRecvSection(cnx, VMDB_CNX_MASK_SUB_UPDATE, &section);
      }
    }
    if (r < 0) {
      return r;
    }
    // The order keeps the two databases equal: the change is applied here only after the peer has
    // accepted it. A refusal such as VMDB_E_ACCESS_DENIED becomes the committer's result and
    // leaves this side as it was.
    return cnx->lastStatus < 0 ? cnx->lastStatus : VmdbDb_ApplyLocal(db, changes, committer);
  }
  // The record comes zeroed, so its next pointer is already null and it can go straight to the end
  // of the queue.
  VmdbCnxAsyncUpdate *u = (VmdbCnxAsyncUpdate *)cnx->allocator.calloc(&cnx->allocator, 1,
                                                                      sizeof *u);
  u->basePath = (char *)cnx->allocator.alloc(&cnx->allocator, strlen(mountPath) + 1);
  strcpy(u->basePath, mountPath);
  u->committer = committer;
  u->changes = changes;
  // New updates go in at the tail, so the head is the oldest one still waiting for its STATUS.
  // With an empty queue the head has to be set as well.
  if (cnx->asyncTail != NULL) {
    cnx->asyncTail->next = u;
  } else {
    cnx->asyncHead = u;
  }
  cnx->asyncTail = u;
  VmdbResult r = VmdbCnxSendUpdate(cnx, mountPath, changes);
  if (r == VMDB_S_OK) {
    r = cnx->pipe->flushAndWait(cnx->pipe, 5000);
  }
  cnx->updateInFlight = TRUE;
  return r;
}

// The entries are positional and must stay in the order of the fields of VmdbCnxHooks. The two
// reference hooks only count up and down and free nothing at zero, because the record belongs to
// the Side that made it.
const VmdbCnxHooks kHooks = {
    [](VmdbCnx *c) -> Bool { return c->registered; },
    [](VmdbCnx *c) -> Bool { return c->mode == VMDB_CNX_PUB; },
    [](VmdbCnx *) -> Bool { return FALSE; },
    [](VmdbCnx *c) { c->refCount++; },
    [](VmdbCnx *c, VmdbDb *) { c->refCount--; },
    HarnessUpdate,
    nullptr,
    [](VmdbCnx *c, VmdbDb *db) -> const char * { return VmdbText(db, c->user); },
    nullptr,
    [](VmdbCnx *c) -> const char * { return c->path; },
    nullptr,
};

// One database with one connection record on one end of a socket.
class Side {
 public:
  Side(int mode, int fd) {
    EXPECT_EQ(Vmdb_AllocDb(&db_), 0);
    // The test reads and writes through main_, while ctx_ belongs to the connection. A commit made
    // on main_ leaves callbacks pending on ctx_, and they run when the test calls Dispatch.
    EXPECT_EQ(Vmdb_AllocCtx(db_, &main_), 0);
    EXPECT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
    // The record is allocated from the database's own memory because Mount stores it in the mount
    // table as an offset into that database. Fields not set here, such as numPaths and the queue
    // pointers, are later read as zero or null, so the memory has to come cleared.
    cnx_ = (VmdbCnx *)VmdbAlloc(db_, sizeof *cnx_);
    cnx_->mode = mode;
    cnx_->registered = TRUE;
    cnx_->allocator = db_->allocator;
    cnx_->ctx = ctx_;
    snprintf(cnx_->path, sizeof cnx_->path, "%s", "/db/connection/#1a/");
    // The tag is put in front of the id of a command slot that a peer sends: with "1a_", the
    // peer's ##7 is stored as ##1a_7.
    cnx_->tag = VmdbDupText(db_, "1a_");
    VmdbPipe *stream = VmdbPipe_AllocOnStreams(SSLSock_New(fd, TRUE), TRUE);
    cnx_->pipe = VmdbPipeOnPoll_Alloc(stream, poll_.poll());
    cnx_->pipe->addRef(cnx_->pipe);
    // This gives up the constructor's own reference to the stream. The stream is still used later
    // through the poll pipe, which therefore has to hold a reference of its own.
    stream->release(stream);
    // The context keeps a raw pointer to this object, so a Side must stay at one address until its
    // destructor has freed ctx_.
    Vmdb_SetCtxParam(ctx_, VMDB_P_CALLBACK_FN, (UPtr)&Side::OnChanges);
    Vmdb_SetCtxParam(ctx_, VMDB_P_CALLBACK_CTX, (UPtr)this);
  }

  ~Side() {
    if (cnx_->pipe != nullptr) {
      cnx_->pipe->release(cnx_->pipe);
    }
    // The paths are copied because VmdbCnxRemoveMounts is asked to take out entries of the very
    // array they are read from; pointers into that array could go stale halfway through.
    std::vector<std::string> locals;
    for (int32 i = 0; i < cnx_->numPaths; i++) {
      locals.push_back(cnx_->localPaths[i]);
    }
    // This is filled only once locals is complete. While locals grows, its strings may move, and
    // c_str pointers taken earlier would dangle.
    std::vector<const char *> list;
    for (const std::string &l : locals) {
      list.push_back(l.c_str());
    }
    // The pipe was released above, so the pointer is cleared before the mounts are removed and
    // nothing called from there can reach it.
    cnx_->pipe = nullptr;
    VmdbCnxRemoveMounts(cnx_, list.data(), (int32)list.size(), FALSE);
    MemAllocator *a = &cnx_->allocator;
    a->free(a, cnx_->localPaths);
    a->free(a, cnx_->remotePaths);
    // Updates whose STATUS never came are still queued, each owning its change list and path copy.
    // The head is moved on before the record is freed, since next lies inside it.
    while (cnx_->asyncHead != nullptr) {
      VmdbCnxAsyncUpdate *u = cnx_->asyncHead;
      cnx_->asyncHead = u->next;
      VmdbChangeFreeList(db_, u->changes, TRUE);
      a->free(a, u->basePath);
      a->free(a, u);
    }
    VmdbFree(db_, cnx_->tag);
    // The allocator used above is a field of this record, so the record goes after the last use of
    // it. The contexts follow, and the database they were allocated in goes last.
    VmdbFree(db_, cnx_);
    Vmdb_FreeCtx(ctx_);
    Vmdb_FreeCtx(main_);
    Vmdb_FreeDb(db_);
  }

  VmdbDb *db() { return db_; }
  VmdbCtx *main() { return main_; }
  VmdbCnx *cnx() { return cnx_; }

  void Decl(const char *path, VmdbSchemaType type, uint32 flags, const char *def = nullptr) {
    VmdbSchemaInfo info;
    // Clearing the whole structure leaves the fields that are not set below at zero or null, so a
    // declaration without def has no default value.
    memset(&info, 0, sizeof info);
    info.flags = flags;
    info.type = type;
    info.defaultValue = (char *)def;
    ASSERT_GE(Vmdb_DeclareSchema(db_, path, &info), 0) << path;
  }

  // A subscriber's mount of remote at local, in the arrays and the mount table.
  void Mount(const char *remote, const char *local) {
    // The two arrays run in parallel: entry i of localPaths is where entry i of remotePaths is
    // mounted. Both get their new entry before numPaths is raised to cover it.
    MemAllocator *a = &cnx_->allocator;
    size_t n = (size_t)cnx_->numPaths + 1;
    cnx_->localPaths = (char **)a->realloc(a, cnx_->localPaths, n * sizeof(char *));
    cnx_->remotePaths = (char **)a->realloc(a, cnx_->remotePaths, n * sizeof(char *));
    cnx_->localPaths[n - 1] = VmdbDupText(db_, local);
    cnx_->remotePaths[n - 1] = VmdbDupText(db_, remote);
    cnx_->numPaths = (int32)n;
    // The mount tree lives in the database's shared header, so it is changed under the database
    // lock. It stores the record's offset and not its address.
    VmdbDb_Lock(db_);
    PoolRbTree mounts;
    VmdbTree(db_, db_->header->mounts, &mounts);
    PoolRbTree_Insert(&mounts, local, VmdbOffset(db_, cnx_));
    VmdbDb_Unlock(db_);
  }

  // Reads one section of the next message and flushes whatever it answered.
  VmdbResult Step(uint32 mask, uint32 *section = nullptr) {
    uint32 s = 0;
    VmdbResult r = VMDB_S_OK;
    // A section may still be left over from a message that has already arrived, so the wait is for
    // the case where nothing is available.
    if ((cnx_->pipe->status(cnx_->pipe) & VMDB_PIPE_AVAILABLE) == 0) {
      r = cnx_->pipe->waitForMessage(cnx_->pipe, 5000);
    }
    if (r == VMDB_S_OK) {
      r = VmdbCnxRecvSection(cnx_, mask, &s);
    }
    // An answer written while reading sits in the pipe until it is flushed, and the other side
    // runs on this same thread, so it has to be out before Step returns. After a failed read
    // nothing is flushed here.
    if (r >= 0 && (cnx_->pipe->status(cnx_->pipe) & VMDB_POLLPIPE_UNFLUSHED) != 0) {
      r = cnx_->pipe->flushAndWait(cnx_->pipe, 5000);
    }
    if (section != nullptr) {
      *section = s;
    }
    return r;
  }

  // Reads sections until one of the until bits; the first failure ends it.
  VmdbResult ReadUntil(uint32 mask, uint32 until) {
    // Section codes are single bits, so until may name several at once. The limit of 100 sections
    // turns a peer that keeps sending other sections into VMDB_E_TIMEOUT and not an endless loop.
    for (int i = 0; i < 100; i++) {
      uint32 s;
      VmdbResult r = Step(mask, &s);
      if (r < 0 || (s & until) != 0) {
        return r;
      }
    }
    return VMDB_E_TIMEOUT;
  }

  VmdbResult Flush() { return cnx_->pipe->flushAndWait(cnx_->pipe, 5000); }

  std::string Get(const char *path) { return VmdbTestRead(main_, path); }

  uint64 Version(const char *path) {
    // A path without a tuple reads as version 0, so a node that is unset, or has only its default,
    // compares as 0.
    VmdbTuple *t = VmdbDbFindTuple(db_, path);
    return t != nullptr ? t->version : 0;
  }

  // Runs the connection context's callbacks: a publisher pushes its changes.
  void Dispatch() { VmdbCtxDispatchCallbacks(ctx_); }

 private:
  static void OnChanges(void *data, void *id, VmdbChange *changes) {
    Side *s = (Side *)data;
    // Other watches on this context, and calls without a change list, have nothing to send.
    if (id != VMDB_CNX_SUBSCRIBED_WATCH || changes == nullptr) {
      return;
    }
    // The first change decides the base for the whole list, which is then sent as one section.
    // Mount paths end in a slash, so the base "/vm/" matches "/vm/#1/name/" but not "/vmx/". A
    // list that lies under no mounted path is not sent.
    for (int32 i = 0; i < s->cnx_->numPaths; i++) {
      const char *base = s->cnx_->localPaths[i];
      if (strncmp(changes->path, base, strlen(base)) == 0) {
        EXPECT_EQ(VmdbCnxSendUpdate(s->cnx_, base, changes), 0);
        break;
      }
    }
  }

  // As a member it is destroyed only after the destructor's body has run, so the poll object
  // outlives the pipe that was built on it.
  VmdbTestPoll poll_;
  VmdbDb *db_ = nullptr;
  VmdbCtx *main_ = nullptr;
  VmdbCtx *ctx_ = nullptr;
  VmdbCnx *cnx_ = nullptr;
};

class CnxProtoTest : public testing::Test {
 protected:
  void SetUp() override {
    // The hook table is a global of the protocol code and has to be in place before a Side is made
    // or a section is read.
    vmdbCnxHooks = &kHooks;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    vmdbCnxHooks = nullptr;
    // Only the raw end is closed here; fds_[0] was handed to the Side's socket in Make.
    if (fds_[1] >= 0) {
      close(fds_[1]);
    }
  }

  // Makes the connection's side on fds_[0]; fds_[1] stays raw for the test.
  Side *Make(int mode) {
    // This is meant to be called once in a test: a second Side would be built on the same
    // descriptor as the first.
    side_.reset(new Side(mode, fds_[0]));
    return side_.get();
  }

  void RawSend(const std::string &bytes) {
    ASSERT_TRUE(FdUtil_WriteAll(fds_[1], bytes.data(), bytes.size(), nullptr, 5000));
  }

  // The next count messages the connection sent.
  std::string RawRecv(int count = 1) {
    std::string got;
    char c;
    // Reading one byte at a time stops exactly at a closing NUL and leaves the next message in the
    // socket. On a timeout or a closed socket it returns what it has, so the caller's comparison
    // fails and shows the partial text.
    while (count > 0 && FdUtil_WaitReadable(fds_[1], 5000) && read(fds_[1], &c, 1) == 1) {
      got += c;
      count -= c == '\0';
    }
    return got;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<Side> side_;
};

TEST_F(CnxProtoTest, WritesTheWorkedExamples) {
  Side *s = Make(VMDB_CNX_PUB);
  s->Decl("/a/", VMDB_SCHEMA_NODE, 1);
  s->Decl("/a/b/", VMDB_SCHEMA_STR, 1, "x");

  ASSERT_EQ(VmdbCnxSendVersion(s->cnx()), 0);
  ASSERT_EQ(s->Flush(), 0);
  EXPECT_EQ(RawRecv(), kVersionBytes);

  const char *base[] = {"/a/"};
  ASSERT_EQ(VmdbCnxSendSchema(s->cnx(), base, 1), 0);
  ASSERT_EQ(s->Flush(), 0);
  EXPECT_EQ(RawRecv(), kSchemaBytes);

  // This node is declared only after the schema has been compared, because the expected schema
  // bytes do not contain it. The tuple examples need it.
  s->Decl("/a/bc/", VMDB_SCHEMA_STR, 1);
  struct Change {
    uint32 action;
    const char *path;
    const char *value;
    uint64 seq;
  };
  struct Case {
    std::vector<Change> changes;
    std::string bytes;
  };
  // In the second case the paths below the base are b/, b/, bc/ and bc/. The first shares nothing,
  // giving 0 and "b/"; the repeat shares 2 and leaves ""; bc/ shares only the "b", giving 1 and
  // "c/"; its repeat shares 3. Sequence numbers go out in hex, and a null value goes out as an
  // empty item.
  const Case cases[] = {
      {{{1, "/a/b/", "x", 3}, {1, "/a/bc/", "yz", 10}}, kTuplesBytes},
      // A path equal to the previous one is the full count and an empty rest;
      // every section starts again from count 0; every record carries the
      // change's value: an unset the value it removed, a read the value it saw.
      {{{1, "/a/b/", "", 4},
        {2, "/a/b/", "old", 5},
        {0, "/a/bc/", "seen", 0x1234abcd5678},
        {0, "/a/bc/", nullptr, 6}},
       Msg({"TUPLES", "/a/", NL,  "1", "0",  "b/",           "4",    "", NL,  "2", "2", "",  "5",
            "old",    NL,    "0", "1", "c/", "1234abcd5678", "seen", NL, "0", "3", "",  "6", "",
            NL,       NL})},
      {{}, Msg({"TUPLES", "/a/", NL, NL})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    VmdbChange *list = nullptr;
    // Appending through a pointer to the last link keeps the table's order, which matters because
    // each record is shortened against the one before it.
    VmdbChange **tail = &list;
    for (const Change &ch : c.changes) {
      VmdbChange *n = VmdbChangeNew(s->db(), ch.action, ch.path, ch.value, TRUE);
      n->seq = ch.seq;
      *tail = n;
      tail = &n->next;
    }
    ASSERT_EQ(VmdbCnxSendUpdate(s->cnx(), "/a/", list), 0);
    ASSERT_EQ(s->Flush(), 0);
    EXPECT_EQ(RawRecv(), c.bytes);
    // Sending only reads the list, so it is still the test's to free.
    VmdbChangeFreeList(s->db(), list, TRUE);
  }
}

TEST_F(CnxProtoTest, SubscriberSendsUpdatesToTheRemotePath) {
  Side *s = Make(VMDB_CNX_SUB);
  s->Decl("/l/", VMDB_SCHEMA_NODE, 1);
  s->Decl("/l/##/", VMDB_SCHEMA_NODE, 1);
  s->Decl("/l/##/op/", VMDB_SCHEMA_STR, 1);
  s->Mount("/r/", "/l/");
  VmdbChange *list = nullptr;
  VmdbChange **tail = &list;
  const struct {
    uint32 action;
    const char *path;
    const char *value;
  } changes[] = {{2, "/l/##3/op/", "y"}, {2, "/l/##3/", nullptr}, {1, "/l/##4/op/", "x"}};
  for (const auto &ch : changes) {
    *tail = VmdbChangeNew(s->db(), ch.action, ch.path, ch.value, TRUE);
    (*tail)->seq = 2;
    tail = &(*tail)->next;
  }
  // The unset of the command slot itself stays here.
  ASSERT_EQ(VmdbCnxSendUpdate(s->cnx(), "/l/", list), 0);
  ASSERT_EQ(s->Flush(), 0);
  // The base /l/ becomes /r/. The skipped record does not count as the previous path: ##4/op/ is
  // compared with ##3/op/, shares the two characters "##" and leaves "4/op/".
  EXPECT_EQ(RawRecv(), Msg({"TUPLES", "/r/", NL, "2", "0", "##3/op/", "2", "y", NL, "1", "2",
                            "4/op/", "2", "x", NL, NL}));
  // A path that is not among the mounts has no remote name, so the update is refused and not sent
  // under a guessed one.
  EXPECT_EQ(VmdbCnxSendUpdate(s->cnx(), "/elsewhere/", list), VMDB_E_BAD_SUBSCRIPTION);
  VmdbChangeFreeList(s->db(), list, TRUE);
}

TEST_F(CnxProtoTest, ReadsTheWorkedExamples) {
  Side *s = Make(VMDB_CNX_SUB);
  // Every remote path under /a/ has to turn up under /m/ on this side, so /a/b/ in the bytes is
  // looked up as /m/b/ below.
  s->Mount("/a/", "/m/");
  uint32 section;
  RawSend(kVersionBytes + Msg({"STATUS", "0", NL, NL}));
  EXPECT_EQ(s->Step(VMDB_CNX_MASK_SUB_HANDSHAKE, &section), 0);
  EXPECT_EQ(section, (uint32)VMDB_CNX_SEC_VERSION);
  EXPECT_EQ(s->cnx()->peerMajor, 1);
  EXPECT_EQ(s->cnx()->peerMinor, 2);
  // The marker 99 is a value the peer does not send, so finding 0 afterwards proves that the
  // STATUS was really read and stored.
  s->cnx()->lastStatus = 99;
  EXPECT_EQ(s->Step(VMDB_CNX_MASK_SUB_HANDSHAKE, &section), 0);
  EXPECT_EQ(section, (uint32)VMDB_CNX_SEC_STATUS);
  EXPECT_EQ(s->cnx()->lastStatus, 0);

  RawSend(kSchemaBytes);
  EXPECT_EQ(s->Step(VMDB_CNX_MASK_SUB_MOUNT, &section), 0);
  EXPECT_EQ(section, (uint32)VMDB_CNX_SEC_SCHEMA);
  VmdbSchemaInfo info;
  ASSERT_EQ(Vmdb_GetSchema(s->db(), "/m/b/", &info), 0);
  EXPECT_EQ(info.type, VMDB_SCHEMA_STR);
  EXPECT_EQ(info.flags, 1u);
  EXPECT_STREQ(info.defaultValue, "x");
  Vmdb_FreeSchemaInfo(s->db(), &info);
  EXPECT_TRUE(Vmdb_SchemaHasPath(s->db(), "/m/"));
  // The same schema again is accepted.
  RawSend(kSchemaBytes);
  EXPECT_EQ(s->Step(VMDB_CNX_MASK_SUB_MOUNT), 0);

  // The schema example declares only b/, so the second node of the tuple example is declared by
  // hand before its value arrives.
  s->Decl("/m/bc/", VMDB_SCHEMA_STR, 1);
  RawSend(kTuplesBytes);
  EXPECT_EQ(s->Step(VMDB_CNX_MASK_SUB_MOUNT, &section), 0);
  EXPECT_EQ(section, (uint32)VMDB_CNX_SEC_TUPLES);
  EXPECT_EQ(s->Get("/m/b/"), "x");
  // Stored versions are the numbers carried in the records, 3 and 10, and not a count kept by this
  // database.
  EXPECT_EQ(s->Version("/m/b/"), 3u);
  EXPECT_EQ(s->Get("/m/bc/"), "yz");
  EXPECT_EQ(s->Version("/m/bc/"), 10u);

  RawSend(Msg({"PUBLISH", NL, NL}));
  EXPECT_EQ(s->Step(VMDB_CNX_MASK_SUB_MOUNT, &section), 0);
  EXPECT_EQ(section, (uint32)VMDB_CNX_SEC_PUBLISH);

  // A node that differs from the one declared fails the section (and with it
  // the connection).
  RawSend(Msg({"SCHEMA", "/a/", NL, "0", "0", "b/", "1", "1", "y", "", "", "", "0", NL, NL}));
  EXPECT_EQ(s->Step(VMDB_CNX_MASK_SUB_MOUNT), VMDB_E_SCHEMA_MISMATCH);
}

TEST_F(CnxProtoTest, PublisherAnswersVersions) {
  struct Case {
    const char *major;
    const char *minor;
    VmdbResult code;
  };
  // The publisher wants exactly its own version: a higher minor is refused just like another
  // major, and a number with trailing characters does not parse.
  const Case cases[] = {
      {"1", "2", 0},
      {"1", "3", VMDB_E_PIPE_BAD_VERSION},
      {"2", "2", VMDB_E_PIPE_BAD_VERSION},
      {"1x", "2", VMDB_E_PIPE_BAD_VERSION},
  };
  Side *s = Make(VMDB_CNX_PUB);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.major) + "." + c.minor);
    RawSend(Msg({"VERSION", NL, c.major, c.minor, NL, NL}));
    EXPECT_EQ(s->Step(VMDB_CNX_MASK_PUB_IDLE), c.code);
    // VERSION and STATUS come back as one message, so the 25 example bytes are cut to 24 to drop
    // their NUL and the STATUS part supplies the only one. The answer is expected for refused
    // versions too, although Step flushes only after success, so the reader has to send it before
    // it fails.
    EXPECT_EQ(RawRecv(),
              kVersionBytes.substr(0, 24) + Msg({"STATUS", std::to_string(c.code), NL, NL}));
  }
}

TEST_F(CnxProtoTest, SubscriberAcceptsAnyParsableVersion) {
  struct Case {
    const char *major;
    const char *minor;
    VmdbResult code;
  };
  const Case cases[] = {
      {"9", "9", 0}, {"1", "", VMDB_E_PIPE_BAD_VERSION}, {"one", "2", VMDB_E_PIPE_BAD_VERSION}};
  Side *s = Make(VMDB_CNX_SUB);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.major) + "." + c.minor);
    RawSend(Msg({"VERSION", NL, c.major, c.minor, NL, NL}));
    EXPECT_EQ(s->Step(VMDB_CNX_MASK_SUB_HANDSHAKE), c.code);
  }
  // This is still the value from the first case. Neither refused version overwrote it, even though
  // one of them had a readable major of 1.
  EXPECT_EQ(s->cnx()->peerMajor, 9);
  RawSend(Msg({"STATUS", "0", NL, NL}));
  EXPECT_EQ(s->Step(VMDB_CNX_MASK_SUB_HANDSHAKE), 0);
  EXPECT_EQ(s->cnx()->lastStatus, 0);
}

// A publisher stores every command slot a peer sends under the connection's
// tag; one whose tagged path would be too long is refused, never stored bare
// where it would pass for a local command.
TEST_F(CnxProtoTest, PublisherTagsEveryCommandSlot) {
  Side *s = Make(VMDB_CNX_PUB);
  s->Decl("/vm/", VMDB_SCHEMA_NODE, 7);
  s->Decl("/vm/#/", VMDB_SCHEMA_NODE, 7);
  s->Decl("/vm/#/cmd/", VMDB_SCHEMA_NODE, 7);
  s->Decl("/vm/#/cmd/##/", VMDB_SCHEMA_NODE, 7);
  s->Decl("/vm/#/cmd/##/op/", VMDB_SCHEMA_STR, 7);
  RawSend(Msg({"SUBSCRIBE", NL, "/vm/", NL, NL}));
  ASSERT_EQ(s->Step(VMDB_CNX_MASK_PUB_IDLE), 0);
  // The answer to the subscription is a single message. It is taken off the socket so that the
  // next RawRecv starts at the STATUS of the first update.
  RawRecv();
  auto send = [&](const std::string &id) {
    RawSend(Msg({"TUPLES", "/vm/", NL, "1", "0", "#1/cmd/##" + id + "/op/", "1", "go", NL, NL}));
    return s->Step(VMDB_CNX_MASK_PUB_IDLE);
  };
  // "/vm/#1/cmd/##1a_" and "/op/" take 20 of the 253 bytes.
  const std::string fits(233, 'f');
  // With the tag this path has 20 + 234 = 254 bytes, one over the limit. Without the three-byte
  // tag it would have 251 and fit, so this length shows that the path is refused and not stored
  // untagged.
  const std::string tooLong(234, 'l');
  for (const std::string &id : {std::string("7"), fits}) {
    SCOPED_TRACE(id.size());
    ASSERT_EQ(send(id), 0);
    EXPECT_EQ(RawRecv(), Msg({"STATUS", "0", NL, NL}));
    EXPECT_EQ(s->Get(("/vm/#1/cmd/##1a_" + id + "/op/").c_str()), "go");
    EXPECT_EQ(s->Get(("/vm/#1/cmd/##" + id + "/op/").c_str()), "(unset)");
  }
  EXPECT_EQ(send(tooLong), VMDB_E_BAD_PATH);
  EXPECT_EQ(s->Get(("/vm/#1/cmd/##" + tooLong + "/op/").c_str()), "(unset)");
}

// Sections a subscriber refuses, and that nothing of them reaches its store.
TEST_F(CnxProtoTest, SubscriberRefusesBadSections) {
  struct Case {
    const char *name;
    std::string bytes;
    VmdbResult code;
  };
  // In "climbing by prefix" the second record keeps the 2 characters of "b/" and adds "../../x/",
  // so the climb shows only once the path is put together. The ten-digit count has the value 0 and
  // is refused for its length. A section for an unmounted base is no error: it is read to its end
  // and dropped.
  const Case cases[] = {
      {"unknown section", Msg({"HELLO", NL, NL}), VMDB_E_PIPE_BAD_TOKEN},
      {"subscribe at a subscriber", Msg({"SUBSCRIBE", NL, "/a/", NL, NL}), VMDB_E_PIPE_BAD_TOKEN},
      {"status without a code", Msg({"STATUS", NL, NL}), VMDB_E_PIPE_BAD_TOKEN},
      {"status not a number", Msg({"STATUS", "abc", NL, NL}), VMDB_E_PIPE_BAD_TOKEN},
      {"climbing record", Msg({"TUPLES", "/a/", NL, "1", "0", "../x/", "1", "v", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"climbing inside", Msg({"TUPLES", "/a/", NL, "1", "0", "b/../../x/", "1", "v", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"climbing by prefix",
       Msg({"TUPLES", "/a/", NL, "1", "0", "b/", "1", "v", NL, "1", "2", "../../x/", "1", "v", NL,
            NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"absolute record", Msg({"TUPLES", "/a/", NL, "1", "0", "/x/", "1", "v", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"climbing base", Msg({"TUPLES", "/a/../db/", NL, "1", "0", "x/", "1", "v", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"climbing schema",
       Msg({"SCHEMA", "/a/", NL, "0", "0", "../x/", "1", "1", "", "", "", "", "0", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"count past the previous path", Msg({"TUPLES", "/a/", NL, "1", "3", "b/", "1", "v", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"count not a number", Msg({"TUPLES", "/a/", NL, "1", "1x", "b/", "1", "v", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"count of ten digits", Msg({"TUPLES", "/a/", NL, "1", "0000000000", "b/", "1", "v", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"kind out of range", Msg({"TUPLES", "/a/", NL, "7", "0", "b/", "1", "v", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"version not hex", Msg({"TUPLES", "/a/", NL, "1", "0", "b/", "zz", "v", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"empty item while skipping",
       Msg({"TUPLES", "/a/", NL, "1", "0", "b/", "1", "v", "", NL, NL}), VMDB_E_PIPE_BAD_TOKEN},
      {"message ends inside the section", Msg({"TUPLES", "/a/", NL, "1", "0", "b/"}),
       VMDB_E_PIPE_BAD_TOKEN},
      {"rest too long", Msg({"TUPLES", "/a/", NL, "1", "0", std::string(300, 'r'), NL, NL}),
       VMDB_E_BUFFER_TOO_SMALL},
      {"section name too long", Msg({std::string(64, 'S'), NL, NL}), VMDB_E_BUFFER_TOO_SMALL},
      {"base not mounted", Msg({"TUPLES", "/other/", NL, "1", "0", "b/", "1", "v", NL, NL}), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own socket and database, so a message left half read by one failure
    // cannot disturb the next case.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
      Side s(VMDB_CNX_SUB, fds[0]);
      s.Decl("/m/", VMDB_SCHEMA_NODE, 7);
      s.Decl("/m/b/", VMDB_SCHEMA_STR, 7);
      s.Mount("/a/", "/m/");
      ASSERT_TRUE(FdUtil_WriteAll(fds[1], c.bytes.data(), c.bytes.size(), nullptr, 5000));
      EXPECT_EQ(s.Step(VMDB_CNX_MASK_SUB_IDLE), c.code);
      EXPECT_EQ(s.Get("/m/b/"), "(unset)");
      // No node anywhere in the database means that nothing was stored, wherever a path might have
      // led. /x/ is where the climbing paths would end up: /m/ followed by ../x/.
      EXPECT_EQ(Vmdb_CountNodes(s.db(), "/", FALSE), 0);
      EXPECT_FALSE(Vmdb_SchemaHasPath(s.db(), "/x/"));
    }
    close(fds[1]);
  }
}

// A publisher and a subscriber database joined by a socketpair.
class TwoDbTest : public testing::Test {
 protected:
  void SetUp() override {
    vmdbCnxHooks = &kHooks;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pub_.reset(new Side(VMDB_CNX_PUB, fds[0]));
    sub_.reset(new Side(VMDB_CNX_SUB, fds[1]));
    // The number decides what peers may do with a node: 7 lets them read and write, 1 only read
    // (state), 6 only write (password), and 0 neither (secret). The tests below depend on these
    // four combinations.
    pub_->Decl("/vm/", VMDB_SCHEMA_NODE, 7);
    pub_->Decl("/vm/#/", VMDB_SCHEMA_NODE, 7);
    pub_->Decl("/vm/#/name/", VMDB_SCHEMA_STR, 7, "none");
    pub_->Decl("/vm/#/secret/", VMDB_SCHEMA_STR, 0);
    pub_->Decl("/vm/#/state/", VMDB_SCHEMA_STR, 1);
    pub_->Decl("/vm/#/password/", VMDB_SCHEMA_STR, 6);
    pub_->Decl("/vm/#/cmd/", VMDB_SCHEMA_NODE, 7);
    pub_->Decl("/vm/#/cmd/##/", VMDB_SCHEMA_NODE, 7);
    pub_->Decl("/vm/#/cmd/##/op/", VMDB_SCHEMA_STR, 7);
    pub_->Decl("/vm/#/cmd/##/status/", VMDB_SCHEMA_STR, 7);
    // These values exist before anyone subscribes, so they reach the subscriber in the first
    // TUPLES section and not as later changes.
    EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/name/", "alpha"), 0);
    EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/secret/", "s3cret"), 0);
    EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/state/", "on"), 0);
    sub_->Decl("/rmt/", VMDB_SCHEMA_NODE, 7);
    // A synchronous commit by the subscriber calls this while it waits, and the publisher then
    // reads the update, applies it and flushes its STATUS.
    gServePeer = [this] { EXPECT_EQ(pub_->Step(VMDB_CNX_MASK_PUB_IDLE), 0); };
  }
  void TearDown() override {
    // The function captures this fixture and is held in a global, so it is cleared before the
    // fixture goes away.
    gServePeer = nullptr;
    sub_.reset();
    pub_.reset();
    vmdbCnxHooks = nullptr;
  }

  void Handshake() {
    // Everything runs on one thread, so each message must be flushed before the other side is
    // stepped. A failed ASSERT in this helper ends only the helper, and the test that called it
    // carries on.
    ASSERT_EQ(VmdbCnxSendVersion(sub_->cnx()), 0);
    ASSERT_EQ(sub_->Flush(), 0);
    uint32 section;
    ASSERT_EQ(pub_->Step(VMDB_CNX_MASK_PUB_IDLE, &section), 0);
    EXPECT_EQ(section, (uint32)VMDB_CNX_SEC_VERSION);
    sub_->cnx()->lastStatus = 99;
    ASSERT_EQ(sub_->ReadUntil(VMDB_CNX_MASK_SUB_HANDSHAKE, VMDB_CNX_SEC_STATUS), 0);
    EXPECT_EQ(sub_->cnx()->lastStatus, 0);
    EXPECT_EQ(sub_->cnx()->peerMajor, 1);
    EXPECT_EQ(sub_->cnx()->peerMinor, 2);
    EXPECT_EQ(pub_->cnx()->peerMinor, 2);
  }

  void Subscribe() {
    // The mount comes first because the publisher's answer names /vm/, and the subscriber can only
    // place it under /rmt/vm/ once it knows the pair.
    sub_->Mount("/vm/", "/rmt/vm/");
    const char *remote[] = {"/vm/"};
    ASSERT_EQ(VmdbCnxSendSubscribe(sub_->cnx(), remote, 1), 0);
    ASSERT_EQ(sub_->Flush(), 0);
    uint32 section;
    ASSERT_EQ(pub_->Step(VMDB_CNX_MASK_PUB_IDLE, &section), 0);
    EXPECT_EQ(section, (uint32)VMDB_CNX_SEC_SUBSCRIBE);
    ASSERT_EQ(pub_->cnx()->numPaths, 1);
    EXPECT_STREQ(pub_->cnx()->localPaths[0], "/vm/");
    // SCHEMA, TUPLES, then PUBLISH.
    std::vector<uint32> seen;
    for (int i = 0; i < 3; i++) {
      uint32 s = 0;
      ASSERT_EQ(sub_->Step(VMDB_CNX_MASK_SUB_MOUNT, &s), 0);
      seen.push_back(s);
    }
    EXPECT_EQ(seen, (std::vector<uint32>{VMDB_CNX_SEC_SCHEMA, VMDB_CNX_SEC_TUPLES,
                                         VMDB_CNX_SEC_PUBLISH}));
  }

  // The subscriber's commit goes out; the publisher applies it and answers.
  void ServeUpdate() {
    uint32 section;
    ASSERT_EQ(pub_->Step(VMDB_CNX_MASK_PUB_IDLE, &section), 0);
    EXPECT_EQ(section, (uint32)VMDB_CNX_SEC_TUPLES);
    sub_->cnx()->lastStatus = 99;
    // A refusal is still a STATUS that was read successfully, so this passes either way. The
    // caller has to look at lastStatus for the verdict.
    ASSERT_EQ(sub_->ReadUntil(VMDB_CNX_MASK_SUB_UPDATE, VMDB_CNX_SEC_STATUS), 0);
  }

  // The publisher's committed changes go out to the subscriber.
  void Push() {
    // Dispatch runs the connection's watch, which writes the pending changes to the pipe. There
    // must be at least one change the peer may read; otherwise the wait for TUPLES below ends in a
    // failure.
    pub_->Dispatch();
    ASSERT_EQ(pub_->Flush(), 0);
    ASSERT_EQ(sub_->ReadUntil(VMDB_CNX_MASK_SUB_IDLE, VMDB_CNX_SEC_TUPLES), 0);
  }

  std::unique_ptr<Side> pub_;
  std::unique_ptr<Side> sub_;
};

TEST_F(TwoDbTest, SubscriptionAndUpdatesInBothDirections) {
  Handshake();
  Subscribe();
  EXPECT_TRUE(Vmdb_SchemaHasPath(sub_->db(), "/rmt/vm/#/cmd/##/op/"));
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/name/"), "alpha");
  EXPECT_EQ(sub_->Version("/rmt/vm/#1/name/"), pub_->Version("/vm/#1/name/"));
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/secret/"), "(unset)"); // not for peers to read

  // A subscriber update is answered by STATUS 0 and then applied here too.
  EXPECT_EQ(Vmdb_Set(sub_->main(), "/rmt/vm/#1/name/", "beta"), 0);
  EXPECT_EQ(sub_->cnx()->lastStatus, 0);
  EXPECT_EQ(pub_->Get("/vm/#1/name/"), "beta");
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/name/"), "beta");
  EXPECT_EQ(sub_->Version("/rmt/vm/#1/name/"), pub_->Version("/vm/#1/name/"));

  // An asynchronous one is applied here only once its STATUS has come.
  Vmdb_SetCommitMode(sub_->db(), 0);
  EXPECT_EQ(Vmdb_Set(sub_->main(), "/rmt/vm/#1/name/", "epsilon"), 0);
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/name/"), "beta");
  ASSERT_NE(sub_->cnx()->asyncHead, nullptr);
  EXPECT_TRUE(sub_->cnx()->updateInFlight);
  ServeUpdate();
  EXPECT_EQ(sub_->cnx()->lastStatus, 0);
  EXPECT_EQ(sub_->cnx()->asyncHead, nullptr);
  EXPECT_FALSE(sub_->cnx()->updateInFlight);
  EXPECT_EQ(pub_->Get("/vm/#1/name/"), "epsilon");
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/name/"), "epsilon");
  Vmdb_SetCommitMode(sub_->db(), 1);

  // The publisher's own change reaches the subscriber; its answer does not
  // come back to it.
  EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/name/", "gamma"), 0);
  Push();
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/name/"), "gamma");

  // An update the publisher refuses reports its code and changes nothing; the
  // publisher keeps the connection.
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/state/"), "on");
  EXPECT_EQ(Vmdb_Set(sub_->main(), "/rmt/vm/#1/state/", "off"), VMDB_E_ACCESS_DENIED);
  EXPECT_EQ(pub_->Get("/vm/#1/state/"), "on");
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/state/"), "on");
  Vmdb_SetCommitMode(sub_->db(), 0);
  // The commit itself returns 0 because the verdict is not known yet. The refusal shows up later
  // in lastStatus, and the queued update is then dropped without being applied.
  EXPECT_EQ(Vmdb_Set(sub_->main(), "/rmt/vm/#1/state/", "off"), 0);
  ServeUpdate();
  EXPECT_EQ(sub_->cnx()->lastStatus, VMDB_E_ACCESS_DENIED);
  EXPECT_EQ(sub_->cnx()->asyncHead, nullptr);
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/state/"), "on");
  Vmdb_SetCommitMode(sub_->db(), 1);
  uint32 section;

  // END drops the subscription: later changes stay home.
  const char *drop[] = {"/rmt/vm/"};
  ASSERT_EQ(VmdbCnxSendEnd(sub_->cnx(), drop, 1, nullptr, 0), 0);
  ASSERT_EQ(sub_->Flush(), 0);
  ASSERT_EQ(pub_->Step(VMDB_CNX_MASK_PUB_IDLE, &section), 0);
  EXPECT_EQ(section, (uint32)VMDB_CNX_SEC_END);
  EXPECT_EQ(pub_->cnx()->numPaths, 0);
  EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/name/", "delta"), 0);
  // Push cannot be used here, since it waits for a TUPLES section that must not come. An empty
  // output buffer after Dispatch shows that nothing was written.
  pub_->Dispatch();
  EXPECT_EQ(pub_->cnx()->pipe->status(pub_->cnx()->pipe) & VMDB_POLLPIPE_UNFLUSHED, 0u);
}

// A watch on one database: "ACTION PATH=VALUE" for every change it is told of.
class ChangeLog {
 public:
  ChangeLog(VmdbDb *db, const char *path) {
    EXPECT_EQ(Vmdb_AllocCtx(db, &ctx_), 0);
    Vmdb_SetCtxParam(ctx_, VMDB_P_CALLBACK_FN, (UPtr)&ChangeLog::OnChanges);
    Vmdb_SetCtxParam(ctx_, VMDB_P_CALLBACK_CTX, (UPtr)this);
    // The watch covers the whole subtree and asks for change lists. The context holds a raw
    // pointer to this object until the destructor frees it.
    EXPECT_EQ(Vmdb_RegisterCallback(ctx_, path, VMDB_CB_SUBTREE | VMDB_CB_CHANGE_LIST, this), 0);
  }
  ~ChangeLog() { Vmdb_FreeCtx(ctx_); }

  // Runs the pending callbacks and hands over what they saw.
  std::vector<std::string> Take() {
    VmdbCtxDispatchCallbacks(ctx_);
    std::vector<std::string> out;
    // Swapping empties the log, so each call returns only what was seen since the call before.
    out.swap(seen_);
    return out;
  }

 private:
  static void OnChanges(void *data, void *, VmdbChange *changes) {
    ChangeLog *log = (ChangeLog *)data;
    for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      // The number is the change's action: 1 for a set, 2 for an unset. A missing value prints as
      // nothing, so an unset that carries no old value reads "2 /vm/#1/password/=".
      log->seen_.push_back(std::to_string(c->action) + " " + c->path + "=" +
                           (c->value != nullptr ? c->value : ""));
    }
  }

  VmdbCtx *ctx_ = nullptr;
  std::vector<std::string> seen_;
};

// An unset that crosses the connection reaches the watches on the other side
// as it reaches those beside it: with the value it removed, whichever side
// made it.
TEST_F(TwoDbTest, UnsetsReachBothSidesWithTheValueTheyRemoved) {
  Handshake();
  Subscribe();
  ChangeLog pubLog(pub_->db(), "/vm/#1/");
  ChangeLog subLog(sub_->db(), "/rmt/vm/#1/");
  const struct {
    const char *name;
    bool bySubscriber;
    const char *value; // set at the publisher first
  } cases[] = {
      {"publisher unsets", false, "alpha"},
      {"subscriber unsets", true, "beta"},
      {"publisher unsets again", false, "gamma"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/name/", c.value), 0);
    Push();
    ASSERT_EQ(sub_->Get("/rmt/vm/#1/name/"), c.value);
    // Both logs have also recorded the set that prepared this case. Emptying them leaves only the
    // unset to be compared.
    pubLog.Take();
    subLog.Take();
    if (c.bySubscriber) {
      // This synchronous commit is applied at the publisher and then here before it returns, so no
      // Push is needed. The publisher's own unset in the other branch has to be pushed.
      EXPECT_EQ(Vmdb_Unset(sub_->main(), "/rmt/vm/#1/name/"), 0);
      EXPECT_EQ(sub_->cnx()->lastStatus, 0);
    } else {
      EXPECT_EQ(Vmdb_Unset(pub_->main(), "/vm/#1/name/"), 0);
      Push();
    }
    EXPECT_EQ(pubLog.Take(), (std::vector<std::string>{"2 /vm/#1/name/=" + std::string(c.value)}));
    EXPECT_EQ(subLog.Take(),
              (std::vector<std::string>{"2 /rmt/vm/#1/name/=" + std::string(c.value)}));
    EXPECT_EQ(pub_->Get("/vm/#1/name/"), "none"); // the default again
    EXPECT_EQ(sub_->Get("/rmt/vm/#1/name/"), "none");
    EXPECT_EQ(sub_->Version("/rmt/vm/#1/name/"), pub_->Version("/vm/#1/name/"));
  }
}

// A node peers may write but not read: the subscriber's set reaches the
// publisher with its value, its unset without the value it removed; nothing of
// the node ever comes down, and a node peers may not write stays at home.
TEST_F(TwoDbTest, WriteOnlyNodesGoUpAndNeverComeDown) {
  Handshake();
  Subscribe();
  ChangeLog pubLog(pub_->db(), "/vm/#1/");
  EXPECT_EQ(Vmdb_Set(sub_->main(), "/rmt/vm/#1/password/", "hunter2"), 0);
  EXPECT_EQ(sub_->cnx()->lastStatus, 0);
  EXPECT_EQ(pub_->Get("/vm/#1/password/"), "hunter2");
  EXPECT_EQ(pubLog.Take(), (std::vector<std::string>{"1 /vm/#1/password/=hunter2"}));

  EXPECT_EQ(Vmdb_Unset(sub_->main(), "/rmt/vm/#1/password/"), 0);
  EXPECT_EQ(sub_->cnx()->lastStatus, 0);
  EXPECT_EQ(pub_->Get("/vm/#1/password/"), "(unset)");
  EXPECT_EQ(pubLog.Take(), (std::vector<std::string>{"2 /vm/#1/password/="}));

  // The publisher's own change stays there; a readable one beside it arrives.
  EXPECT_EQ(Vmdb_Set(sub_->main(), "/rmt/vm/#1/password/", "hunter3"), 0);
  EXPECT_EQ(pub_->Get("/vm/#1/password/"), "hunter3");
  EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/password/", "swordfish"), 0);
  EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/name/", "after"), 0);
  // The name change is what makes this work: a change to the password alone would send nothing,
  // and the wait for TUPLES would fail. Its arrival also proves that the password was left out and
  // not merely late.
  Push();
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/name/"), "after");
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/password/"), "hunter3");
  pubLog.Take();

  // A key no peer may write or read: the value never leaves this side.
  Vmdb_Set(sub_->main(), "/rmt/vm/#1/secret/", "mine");
  EXPECT_EQ(pub_->Get("/vm/#1/secret/"), "s3cret");
  EXPECT_TRUE(pubLog.Take().empty());
}

TEST_F(TwoDbTest, RefusedSubscriptionsAnswerStatus) {
  Handshake();
  struct Case {
    const char *path;
    VmdbResult code;
  };
  // The four are a path with no declaration, a schema wildcard where a real key is needed, a path
  // that climbs, and one without its leading slash.
  const Case cases[] = {
      {"/nothing/", VMDB_E_NOT_FOUND},
      {"/vm/#/", VMDB_E_BAD_PATH},
      {"/vm/../db/", VMDB_E_BAD_PATH},
      {"vm/", VMDB_E_BAD_PATH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const char *remote[] = {c.path};
    ASSERT_EQ(VmdbCnxSendSubscribe(sub_->cnx(), remote, 1), 0);
    ASSERT_EQ(sub_->Flush(), 0);
    // Refusing a subscription is an answer and not a failed section, so the connection stays
    // usable and all the cases share one handshake.
    EXPECT_EQ(pub_->Step(VMDB_CNX_MASK_PUB_IDLE), 0);
    EXPECT_EQ(pub_->cnx()->numPaths, 0);
    sub_->cnx()->lastStatus = 99;
    EXPECT_EQ(sub_->ReadUntil(VMDB_CNX_MASK_SUB_MOUNT, VMDB_CNX_SEC_STATUS), 0);
    EXPECT_EQ(sub_->cnx()->lastStatus, c.code);
  }
}

TEST_F(TwoDbTest, CommandSlotsCarryTheConnectionTag) {
  Handshake();
  Subscribe();
  // The subscriber's command ##7 is stored as ##1a_7 on this connection.
  EXPECT_EQ(Vmdb_Set(sub_->main(), "/rmt/vm/#1/cmd/##7/op/", "go"), 0);
  EXPECT_EQ(pub_->Get("/vm/#1/cmd/##1a_7/op/"), "go");
  EXPECT_EQ(pub_->Get("/vm/#1/cmd/##7/op/"), "(unset)");
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/cmd/##7/op/"), "go");

  // Its answer goes back as ##7; slots of other connections or of nobody stay.
  ASSERT_EQ(Vmdb_BeginTransaction(pub_->main()), 0);
  EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/cmd/##1a_7/status/", "done"), 0);
  EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/cmd/##2b_4/op/", "theirs"), 0);
  EXPECT_EQ(Vmdb_Set(pub_->main(), "/vm/#1/cmd/##5/op/", "local"), 0);
  ASSERT_EQ(Vmdb_EndTransaction(pub_->main(), TRUE), 0);
  Push();
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/cmd/##7/status/"), "done");
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/cmd/##2b_4/op/"), "(unset)");
  // This is the name the other connection's slot would get if its tag were cut off without
  // comparing it: ##2b_4 would become ##4.
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/cmd/##4/op/"), "(unset)");
  EXPECT_EQ(sub_->Get("/rmt/vm/#1/cmd/##5/op/"), "(unset)");
}

TEST_F(TwoDbTest, PublisherKeepsUpdatesInsideItsSubscriptions) {
  Handshake();
  Subscribe();
  struct Case {
    const char *name;
    std::string bytes;
    VmdbResult section; // what reading it gives the publisher
    VmdbResult status;  // what it answers (99: nothing)
  };
  // The first case is a well-formed section for the wrong base, so it is read normally and
  // answered with a code. The second breaks the path rules, so reading it fails and no STATUS is
  // expected. It stands last because it ends in a failed read.
  const Case cases[] = {
      {"base not subscribed",
       Msg({"TUPLES", "/db/", NL, "1", "0", "connection/#1a/user/", "1", "root", NL, NL}), 0,
       VMDB_E_BAD_SUBSCRIPTION},
      {"record climbing out",
       Msg({"TUPLES", "/vm/", NL, "1", "0", "../db/connection/#1a/user/", "1", "root", NL, NL}),
       VMDB_E_PIPE_BAD_TOKEN, 99},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes go straight to the descriptor under the subscriber's pipe, since the sending
    // functions refuse a base that is not mounted.
    int fd = sub_->cnx()->pipe->pipe->getFd(sub_->cnx()->pipe->pipe, VMDB_PIPE_FD_WRITE);
    ASSERT_TRUE(FdUtil_WriteAll(fd, c.bytes.data(), c.bytes.size(), nullptr, 5000));
    EXPECT_EQ(pub_->Step(VMDB_CNX_MASK_PUB_IDLE), c.section);
    if (c.status != 99) {
      sub_->cnx()->lastStatus = 99;
      EXPECT_EQ(sub_->ReadUntil(VMDB_CNX_MASK_SUB_UPDATE, VMDB_CNX_SEC_STATUS), 0);
      EXPECT_EQ(sub_->cnx()->lastStatus, c.status);
    }
    // Both cases aim at this one path: /db/ plus the record's path in the first, and /vm/ followed
    // by ../db/ in the second.
    EXPECT_EQ(pub_->Get("/db/connection/#1a/user/"), "(unset)");
  }
}

} // namespace
