// The NBD extent: names, the error table, the stub client that keeps every NBD
// disk closed, and a client of the test's own behind the seam, through which
// reads and writes reach the client and its failures come back by the rules.
#include "lib/disklib/nbd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/disklib/diskLink.h"
#include "lib/disklib/testDisk.h"

namespace {

// A disk of 64 sectors in memory; the next transfer answers with the code and
// word the test set.
struct MemoryDisk {
  // 64 sectors of 512 bytes, 32768 in all, zero-filled at the start of each NbdDisk test.
  std::vector<uint8> bytes = std::vector<uint8>(64 * 512);
  NbdError connectCode = 0;
  // Handed out only when connectCode is not 0; ioWord depends on ioCode in the same way.
  DiskLibError connectErr = 0;
  NbdError disconnectCode = 0;
  NbdError ioCode = 0;
  uint32 ioWord = 0;
  // One entry per connect, disconnect or transfer, in order, so a test can check which requests
  // got through to the client.
  std::vector<std::string> calls;
} memDisk;

NbdError MemConnect(const char *name, void **connection, NbdDiskFacts *facts, DiskLibError *err) {
  memDisk.calls.push_back(std::string("connect ") + name);
  // On failure neither the connection nor the facts are set, so the extent has to decide from the
  // code and *err alone.
  if (memDisk.connectCode != 0) {
    *err = memDisk.connectErr;
    return memDisk.connectCode;
  }
  *connection = &memDisk;
  facts->bytes = memDisk.bytes.size();
  facts->sectors = 64;
  facts->capacity = 64;
  // The geometry agrees with the capacity: 2 cylinders * 4 heads * 8 sectors = 64.
  facts->cylinders = 2;
  facts->heads = 4;
  facts->sectorsPerTrack = 8;
  return 0;
}
NbdError MemDisconnect(void *connection, DiskLibError *) {
  // Proves that the extent hands back the very pointer MemConnect gave it.
  EXPECT_EQ(connection, &memDisk);
  memDisk.calls.push_back("disconnect");
  return memDisk.disconnectCode;
}
NbdError MemTransfer(IOVector *v, uint32 *status, bool read) {
  // Logged before the failure check, so a transfer told to fail still leaves its entry, for
  // example "write 10 4".
  memDisk.calls.push_back((read ? "read " : "write ") + std::to_string(v->startSector) + " " +
                          std::to_string(v->numSectors));
  if (memDisk.ioCode != 0) {
    *status = memDisk.ioWord;
    return memDisk.ioCode;
  }
  // Byte offset on the disk: sector 10 starts at 5120. It advances by each entry's length, so a
  // request scattered over several buffers maps to one continuous range of the disk.
  size_t at = v->startSector * 512;
  for (uint32 i = 0; i < v->numEntries; i++) {
    uint8 *b = static_cast<uint8 *>(v->entries[i].iov_base);
    if (read) {
      memcpy(b, &memDisk.bytes[at], v->entries[i].iov_len);
    } else {
      memcpy(&memDisk.bytes[at], b, v->entries[i].iov_len);
    }
    at += v->entries[i].iov_len;
  }
  return 0;
}
NbdError MemRead(void *, IOVector *v, uint32 *status) {
  return MemTransfer(v, status, true);
}
NbdError MemWrite(void *, IOVector *v, uint32 *status) {
  return MemTransfer(v, status, false);
}
// The order must match the fields of NbdClientOps. Read and write have the same signature, so
// swapping them would still compile.
const NbdClientOps memClient = {MemConnect, MemDisconnect, MemRead, MemWrite};

TEST(NbdNames, AnAtSignFollowedLaterByAColonIsAnAddress) {
  struct Case {
    const char *name;
    Bool nbd;
  };
  const Case cases[] = {
      {"a@b:c", TRUE},   {"disk@host:10809", TRUE},
      {"x:y@z:w", TRUE}, {"@:", TRUE},
      {"a@b", FALSE},    {"a:b", FALSE},
      {"a:b@c", FALSE},  {"plain.qdsk", FALSE},
      {"", FALSE},       {nullptr, FALSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(NbdExtent_IsNbdName(c.name), c.nbd);
  }
}

TEST(NbdErrors, EveryCodeHasItsNameAsText) {
  struct Case {
    NbdError code;
    const char *text;
    const char *literal;
  };
  // The codes sample both ends of the table, 0 and 19, two between them, and two past it, where 20
  // is the first invalid one. The literal column spells out the whole message, magic included, so
  // a change of the macro shows up here.
  const Case cases[] = {
      {0, "NBD_ERR_SUCCESS", "@&!*@*@(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS"},
      {5, "NBD_ERR_MALFORMED_NAME",
       "@&!*@*@(msg.nbd.NBD_ERR_MALFORMED_NAME)NBD_ERR_MALFORMED_NAME"},
      {18, "NBD_ERR_NOT_IMPLEMENTED",
       "@&!*@*@(msg.nbd.NBD_ERR_NOT_IMPLEMENTED)NBD_ERR_NOT_IMPLEMENTED"},
      {19, "NBD_ERR_DISKLIB", "@&!*@*@(msg.nbd.NBD_ERR_DISKLIB)NBD_ERR_DISKLIB"},
      {20, "invalid NBD error code", "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
      {0xFFFFFF, "invalid NBD error code", "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(Nbd_Err2String(c.code), c.text);
    EXPECT_STREQ(Nbd_Err2MsgString(c.code), c.literal);
  }
}

// Runs the tests that open disks. The client table and memDisk are global, so both are reset
// around each test to keep one test's settings from reaching the next.
class NbdDisk : public testDisk::DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // Assigning a fresh object clears the bytes, the codes to answer with and the call log in one
    // step.
    memDisk = MemoryDisk();
  }
  void TearDown() override {
    // Without this, a later test would still find memClient installed, and the one that expects
    // the stubs would open a disk.
    Nbd_SetClient(nullptr);
    DiskTest::TearDown();
  }
  // Not a file of this folder: an NBD address.
  std::string Address() const { return Path("disk@host:10809"); }
};

TEST_F(NbdDisk, TheStubClientKeepsEveryNbdDiskClosed) {
  DiskHandle *h = nullptr;
  DiskLibError err = DiskLib_Open(Address().c_str(), 0, nullptr, &h);
  // The status packs the disk-library code in the low eight bits and the NBD code above them, so
  // the shift should leave 18.
  EXPECT_EQ(DISKLIB_ERRCODE(err), (uint32)DISKLIBERR_NBD);
  EXPECT_EQ(err >> 8, (uint32)NBD_ERR_NOT_IMPLEMENTED);
  EXPECT_STREQ(DiskLib_Err2String(err), "NBD_ERR_NOT_IMPLEMENTED");
  EXPECT_EQ(h, nullptr);
  void *connection = nullptr;
  NbdDiskFacts facts = {};
  DiskLibError dl = 0;
  uint32 word = 0;
  EXPECT_EQ(NbdClient_Connect("a@b:c", &connection, &facts, &dl), 18u);
  EXPECT_EQ(NbdClient_Disconnect(nullptr, &dl), 18u);
  // Null arguments are fine here because the stubs look at none of them.
  EXPECT_EQ(NbdClient_Read(nullptr, nullptr, &word), 18u);
  EXPECT_EQ(NbdClient_Write(nullptr, nullptr, &word), 18u);
}

TEST_F(NbdDisk, ReadsAndWritesReachTheClient) {
  Nbd_SetClient(&memClient);
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(Address().c_str(), 0, nullptr, &h), 0u);
  std::vector<uint8> out(4 * 512), in(4 * 512);
  for (size_t i = 0; i < out.size(); i++) {
    // Byte i holds (7 * i + 3) mod 256: 3, 10, 17 and so on. It differs from the zero-filled disk,
    // so a match below shows that the write arrived.
    out[i] = (uint8)(i * 7 + 3);
  }
  ASSERT_EQ(DiskLib_Write(h, 10, 4, out.data(), nullptr, nullptr), 0u);
  // Looks into the client's memory itself, at offset 5120, so the write is checked independently
  // of the read that follows.
  EXPECT_EQ(memcmp(&memDisk.bytes[10 * 512], out.data(), out.size()), 0);
  ASSERT_EQ(DiskLib_Read(h, 10, 4, in.data(), nullptr, nullptr), 0u);
  EXPECT_EQ(in, out);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->capacity, 64u);
  DiskLib_FreeInfo(info);
  // The disk's facts come from the connect.
  struct Key {
    const char *key;
    const char *value;
  };
  // The geometry comes from MemConnect by way of the extent's facts; the adapter type and the two
  // versions are the constants of NbdGetLegacyInfo.
  const Key keys[] = {{"geometry.cylinders", "2"}, {"geometry.heads", "4"},
                      {"geometry.sectors", "8"},   {"adapterType", "buslogic"},
                      {"virtualHWVersion", "4"},   {"toolsVersion", "1"}};
  for (const Key &k : keys) {
    SCOPED_TRACE(k.key);
    char *v = nullptr;
    ASSERT_EQ(DiskLib_DBGet(h, k.key, &v), 0u);
    EXPECT_STREQ(v, k.value);
    free(v);
  }
  EXPECT_EQ(DiskLib_Close(h), 0u);
  // Exactly four calls also shows that DiskLib_GetInfo and the DiskLib_DBGet lookups sent nothing
  // to the client. The assert stops the test before the indexing below could run past the log.
  ASSERT_EQ(memDisk.calls.size(), 4u);
  EXPECT_EQ(memDisk.calls[0], "connect " + Address());
  EXPECT_EQ(memDisk.calls[1], "write 10 4");
  EXPECT_EQ(memDisk.calls[2].substr(0, 5), "read "); // the data cache may read a wider range
  EXPECT_EQ(memDisk.calls[3], "disconnect");
}

TEST_F(NbdDisk, ClientFailuresComeBackByTheRules) {
  Nbd_SetClient(&memClient);
  DiskLib_GetSettings()->dataCacheMaxSize = 0; // every read reaches the client
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(Address().c_str(), 0, nullptr, &h), 0u);
  struct Case {
    const char *what;
    NbdError code;
    uint32 word;
    DiskLibError want;
    const char *text;
  };
  // Each word is what the client leaves in *status. The first failure puts an AIO status above
  // DISKLIBERR_IOMGR, and the extent shifts it down by eight again, so EIO comes back as a system
  // error. DISKLIBERR_NOSPACE is not an I/O manager code, so the transfer reports NBD_ERR_DISKLIB
  // instead, unlike a connect, which passes it on. The 77 must be ignored, because its code is not
  // NBD_ERR_DISKLIB.
  const Case cases[] = {
      {"success", 0, 0, 0, nullptr},
      {"a disk-library I/O manager failure: its AIO status", NBD_ERR_DISKLIB,
       AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EIO) << 8 | DISKLIBERR_IOMGR,
       (uint32)EIO << 16 | DISKLIBERR_SYSTEM, nullptr},
      {"a disk-library I/O manager failure past the end", NBD_ERR_DISKLIB,
       AIOMGR_KIND_ENDOFFILE << 8 | DISKLIBERR_IOMGR, AIOMGR_KIND_ENDOFFILE << 8 | DISKLIBERR_IOMGR,
       "Read beyond the end of file"},
      {"a disk-library I/O manager status of success is still a failure", NBD_ERR_DISKLIB,
       DISKLIBERR_IOMGR, DiskLib_MakeNbdError(NBD_ERR_DISKLIB), "NBD_ERR_DISKLIB"},
      {"another disk-library failure", NBD_ERR_DISKLIB, DISKLIBERR_NOSPACE,
       DiskLib_MakeNbdError(NBD_ERR_DISKLIB), "NBD_ERR_DISKLIB"},
      {"a client failure", NBD_ERR_SOCKET_IO, 0, DiskLib_MakeNbdError(NBD_ERR_SOCKET_IO),
       "NBD_ERR_SOCKET_IO"},
      {"a lost connection", NBD_ERR_LOST_CONNECTION, 77,
       DiskLib_MakeNbdError(NBD_ERR_LOST_CONNECTION), "NBD_ERR_LOST_CONNECTION"},
  };
  uint8 buf[512] = {};
  // All cases share one open handle, so they also show that a failed transfer leaves the disk
  // usable for the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    memDisk.ioCode = c.code;
    memDisk.ioWord = c.word;
    DiskLibError r = DiskLib_Read(h, 0, 1, buf, nullptr, nullptr);
    DiskLibError w = DiskLib_Write(h, 0, 1, buf, nullptr, nullptr);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(w, c.want);
    if (c.text != nullptr) {
      EXPECT_STREQ(DiskLib_Err2String(r), c.text);
    }
  }
  // Transfers succeed again from here, which leaves the disconnect as the only client call set to
  // fail during the close.
  memDisk.ioCode = 0;
  memDisk.disconnectCode = NBD_ERR_LOST_CONNECTION;
  EXPECT_EQ(DiskLib_Close(h), DiskLib_MakeNbdError(NBD_ERR_LOST_CONNECTION));
}

TEST_F(NbdDisk, AFailedConnectGivesTheClientsStatus) {
  Nbd_SetClient(&memClient);
  struct Case {
    const char *what;
    NbdError code;
    DiskLibError err;
    DiskLibError want;
  };
  // The first two cases differ only in the client's status: a real failure is passed on unchanged,
  // while 0 must still become a failure, the NBD status for code 19.
  const Case cases[] = {
      {"a disk-library failure", NBD_ERR_DISKLIB, DISKLIBERR_FILENOTFOUND, DISKLIBERR_FILENOTFOUND},
      {"a disk-library code without a failure", NBD_ERR_DISKLIB, 0,
       DiskLib_MakeNbdError(NBD_ERR_DISKLIB)},
      {"a refused connection", NBD_ERR_NETWORK_CONNECT, 0,
       DiskLib_MakeNbdError(NBD_ERR_NETWORK_CONNECT)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    memDisk.connectCode = c.code;
    memDisk.connectErr = c.err;
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(Address().c_str(), 0, nullptr, &h), c.want);
    // The handle stays null after a failed open, so there is nothing to close before the next
    // case.
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(NbdDisk, TheExtentTellsWhatTheConnectReported) {
  Nbd_SetClient(&memClient);
  DiskExtent *e = nullptr;
  // Goes straight through the operations table, so the results are the extent's own, without the
  // disk layer above it. Start 0, sectors 0 and a null key are the only combination that open
  // accepts.
  ASSERT_EQ(nbdExtentOps.open(0, DISKLIB_ACCESS_RW, "d@h:1", "", 0, 0, 0, nullptr, &e), 0u);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(nbdExtentOps.getInfo(e, &info), 0u);
  EXPECT_STREQ(info->fileName, "d@h:1");
  EXPECT_EQ(info->sectors, 64u);
  EXPECT_EQ(info->hostBytes, 64u * 512);
  EXPECT_EQ(info->type, (uint32)EXTENT_TYPE_NBD);
  DiskLib_FreeExtentInfo(info);
  ExtentInfo rename = {};
  // The cast only satisfies the field's type; NbdSetInfo copies the string and does not write to
  // it.
  rename.fileName = const_cast<char *>("e@h:2");
  ASSERT_EQ(nbdExtentOps.setInfo(e, &rename), 0u);
  // A second query is needed because the first info held its own copy of the name, which a rename
  // does not touch.
  ASSERT_EQ(nbdExtentOps.getInfo(e, &info), 0u);
  EXPECT_STREQ(info->fileName, "e@h:2");
  DiskLib_FreeExtentInfo(info);
  LegacyExtentInfo *li = nullptr;
  ASSERT_EQ(nbdExtentOps.getLegacyInfo(e, &li), 0u);
  EXPECT_EQ(li->numExtents, 1u);
  EXPECT_EQ(li->capacity, 64u);
  EXPECT_EQ(li->memberSize, 64u);
  EXPECT_EQ(li->cid, 1u);
  EXPECT_EQ(li->adapterType, (uint32)DISKLIB_ADAPTER_BUSLOGIC);
  // Compares only the low byte of the flag.
  EXPECT_EQ(li->hasParent & 0xFF, 0u);
  EXPECT_EQ(li->heads, 4u);
  // A plain free is enough: the legacy info is one calloc block filled with numbers, with no
  // strings of its own.
  free(li);
  // The nbd table sets no poll, so this calls the one from ExtentOps_Defaults.
  EXPECT_FALSE(nbdExtentOps.poll(e));
  EXPECT_EQ(nbdExtentOps.close(e), 0u);
  // Only whole disks without a key.
  EXPECT_EQ(DISKLIB_ERRCODE(nbdExtentOps.open(0, 0, "d@h:1", "", 0, 8, 0, nullptr, &e)),
            (uint32)DISKLIBERR_INVAL);
}

} // namespace
