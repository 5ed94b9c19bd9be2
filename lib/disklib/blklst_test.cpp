// Block-list disks end to end: the map comes from the stand-in lunquery (a real
// process), the test's LUN service maps LUN names to files of a fresh folder and
// reserves nothing, and the test calls the lease renewal itself. Where the test
// must see each transfer a LUN gets, a model of a SAN device takes the place of
// the "UnbufSAN" AIO back end.
#include "lib/disklib/blklst.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/aiomgr/aiomgrInt.h"
#include "lib/disklib/diskLink.h"
#include "lib/disklib/testDisk.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/user/preference.h"

namespace {

// The host's side: LUN names to files, and the renewal the extent registers.
struct FakeHost {
  // Keys are looked up exactly as the map spells them with the protocol, "lunA/1" and not "lunA";
  // a key that is absent makes HostReserve refuse that LUN.
  std::map<std::string, std::string> devices;
  // Tests compare this list whole, so it pins the order of the service calls and not just their
  // number.
  std::vector<std::string> events;
  // Any value but 0 makes HostStart fail, and the open has to return this status in the bits above
  // the error code.
  uint32 startStatus = 0;
  // The id turns up again in "stop renewal 7", which shows that the extent hands back what it was
  // given; -1 stands for a refusal.
  int renewalId = 7;
  // Kept so that a test can call the renewal itself, with the context below, at a moment it
  // chooses; no timer runs.
  void (*renew)(void *) = nullptr;
  void *context = nullptr;
  int period = 0;
} fakeHost;

// Notes the call before answering, so a start that fails leaves "start" in the list. A stop is
// owed only after a start that answered 0.
uint32 HostStart(void) {
  fakeHost.events.push_back("start");
  return fakeHost.startStatus;
}
void HostStop(void) {
  fakeHost.events.push_back("stop");
}
// An unknown LUN returns before anything is noted, so the list holds only reservations that
// succeeded, which are the ones that need a release. The path is a new string that passes to the
// caller.
Bool HostReserve(const char *lun, char **path) {
  auto it = fakeHost.devices.find(lun);
  if (it == fakeHost.devices.end()) {
    return FALSE;
  }
  fakeHost.events.push_back(std::string("reserve ") + lun);
  *path = strdup(it->second.c_str());
  return TRUE;
}
void HostRelease(const char *lun) {
  fakeHost.events.push_back(std::string("release ") + lun);
}
// Only stores its arguments and adds no event, so the event lists show when a renewal stops but
// not when it starts.
int HostStartRenewal(int period, void (*renew)(void *), void *context) {
  fakeHost.period = period;
  fakeHost.renew = renew;
  fakeHost.context = context;
  return fakeHost.renewalId;
}
void HostStopRenewal(int id) {
  fakeHost.events.push_back("stop renewal " + std::to_string(id));
}
// The extent code uses this table for as long as a block-list disk is open, so it has static
// lifetime and outlives every fixture.
const BlklstLunService fakeService = {HostStart,   HostStop,         HostReserve,
                                      HostRelease, HostStartRenewal, HostStopRenewal};

// A model of a SAN device behind the "UnbufSAN" name: it serves the bytes of the
// file it was opened on and notes every transfer.
std::vector<std::string> sanTransfers;
// Lives in the handle's private memory, whose size SanSizes reports. It is a plain array, so
// nothing has to be constructed or destroyed there.
struct SanHandle {
  char path[256];
};
void SanSizes(size_t *globalSize, size_t *handleSize) {
  *globalSize = 8;
  *handleSize = sizeof(SanHandle);
}
Bool SanInit(AIOMgrRegistration *) {
  return TRUE;
}
void SanExit(AIOMgrRegistration *) {}
// Notes only the part of the path from the last slash on, such as "open /lunA", so expectations do
// not depend on the test's temporary folder. The path must contain a slash.
AIOMgrError SanOpen(AIOMgrRegistration *, AIOMgrHandle *h, const char *path, uint32, int) {
  snprintf(static_cast<SanHandle *>(h->priv)->path, sizeof(SanHandle::path), "%s", path);
  sanTransfers.push_back(std::string("open ") + strrchr(path, '/'));
  return 0;
}
void SanClose(AIOMgrHandle *) {}
// Offsets and lengths are in bytes. The transfer is noted before it is served, and the callback
// runs inside this call although the answer is ASYNC, so the layer above must cope with a
// completion that arrives before the queue call returns.
AIOMgrError SanQueue(AIOMgrHandle *h, const struct iovec *entries, int numEntries, Bool write,
                     uint64 offset, uint64 length, void *token, AIOMgrCallback callback,
                     void *data) {
  const char *path = static_cast<SanHandle *>(h->priv)->path;
  sanTransfers.push_back(std::string(write ? "write " : "read ") + strrchr(path, '/') + " " +
                         std::to_string(offset) + " " + std::to_string(length));
  std::string bytes = qtest::ReadFile(path);
  // The position runs on from one entry to the next, so the buffers together receive one
  // contiguous piece of the file; bytes past its end read as zeros.
  uint64 at = offset;
  for (int i = 0; i < numEntries; i++) {
    for (size_t k = 0; k < entries[i].iov_len; k++, at++) {
      static_cast<char *>(entries[i].iov_base)[k] = at < bytes.size() ? bytes[at] : 0;
    }
  }
  callback(data, token, length, 0);
  return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
}
AIOMgrBackend MakeSan() {
  AIOMgrBackend b = {};
  b.name = "UnbufSAN";
  b.sizes = SanSizes;
  b.init = SanInit;
  b.exit = SanExit;
  b.open = SanOpen;
  b.close = SanClose;
  b.queue = SanQueue;
  return b;
}
const AIOMgrBackend sanModel = MakeSan();

// The bytes of a LUN file: distinct for every LUN and offset.
std::string LunBytes(char tag, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) {
    // 251 does not divide 512, so the short cycle is out of step with the sectors, and the step of
    // 3 per sector shifts it further. For tag 'a' (97), offset 0 gives 97 and offset 512 gives 97
    // + 3 + 10 = 110. Sums above 255 keep their low byte: 97 + 45 + 250 = 392 becomes 136.
    s[i] = (char)(tag + i / 512 * 3 + i % 251);
  }
  return s;
}

// 16 sectors: 0-3 on lunA at 4096, 4-5 on a "<ZERO>" LUN, 6-11 on lunB at 0,
// 12-15 on lunA at 0.
const char *const diskMap = "Mapping for file vm.qdsk (8192 bytes in Size):\n"
                            "[0:2048] --> [lunA/1:(4096 --> 6144)]\n"
                            "[2048:1024] --> [<ZERO>/1:(0 --> 1024)]\n"
                            "[3072:3072] --> [lunB/1:(0 --> 3072)]\n"
                            "[6144:2048] --> [lunA/1:(0 --> 2048)]\n"
                            "NUM_PROPERTIES: 4\n"
                            "PROPERTY: CID --- 1a2b\n"
                            "PROPERTY: ddb.adapterType --- lsilogic\n"
                            "PROPERTY: ddb.toolsVersion --- 7\n"
                            "PROPERTY: ddb.geometry.cylinders --- 3\n";

class BlklstDisk : public testDisk::DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    DiskLib_GetSettings()->dataCacheMaxSize = 0; // every read reaches the LUNs
    // Clears what an earlier test left in the global. This must come before the devices are filled
    // in below, or they would be lost.
    fakeHost = FakeHost();
    sanTransfers.clear();
    // Both files are longer than the parts the map uses (6144 of 8192 bytes here, 3072 of 4096 in
    // lunB), so a read that runs past an extent gets real bytes that differ from the expected ones
    // instead of a short transfer.
    qtest::WriteFile(Path("lunA"), LunBytes('a', 8192));
    qtest::WriteFile(Path("lunB"), LunBytes('B', 4096));
    fakeHost.devices = {{"lunA/1", Path("lunA")}, {"lunB/1", Path("lunB")}};
    qtest::WriteFile(Path("map"), diskMap);
    // Has to be in place before the open, since the default service answers that it is
    // unavailable.
    BlklstExtent_SetLunService(&fakeService);
    Preference_SetString(QORVEX_TEST_LUNQUERY, "blockList.lunqueryPath");
    env_.emplace_back(new qtest::ScopedEnv("QORVEX_TEST_LUNQUERY_MAP", Path("map").c_str()));
    env_.emplace_back(new qtest::ScopedEnv("QORVEX_TEST_LUNQUERY_RECORD", Path("record").c_str()));
  }
  void TearDown() override {
    env_.clear();
    Preference_SetString(nullptr, "blockList.lunqueryPath");
    // Taken away only after the test body has closed its disks: an open extent still needs the
    // service to stop the renewal and release its LUNs.
    BlklstExtent_SetLunService(nullptr);
    DiskTest::TearDown();
  }

  // What the disk's sectors hold, from the LUN files.
  std::string Expected() const {
    std::string a = LunBytes('a', 8192), b = LunBytes('B', 4096);
    // The pieces follow the map's order: 2048 + 1024 + 3072 + 2048 = 8192 bytes, so sector n
    // starts at n * 512 in the result.
    return a.substr(4096, 2048) + std::string(1024, '\0') + b.substr(0, 3072) + a.substr(0, 2048);
  }
  std::string Record() const { return qtest::ReadFile(Path("record")); }

  static constexpr const char *name = "blklst://vm.qdsk@tarn-1?slave/any";
  std::vector<std::unique_ptr<qtest::ScopedEnv>> env_;
};

// The first "@" ends the disk name, so "d@h@i" has the host "h@i". The first "?" after it starts
// the protocol, and the first "/" after that starts the parameters, which keep any later "/" or
// "?". A slash before the "@" belongs to the disk name. Empty parts are accepted, but a missing
// "@" is not.
TEST(BlklstNames, TellAndSplitBlockListNames) {
  struct Case {
    const char *name;
    Bool blklst;
    const char *disk = nullptr, *host = nullptr, *protocol = nullptr, *params = nullptr;
  };
  const Case cases[] = {
      {"BLKLST://d@h?slave/p", TRUE, "d", "h", "slave", "p"},
      {"blklst://vm.qdsk@tarn-1", TRUE, "vm.qdsk", "tarn-1", "", ""},
      {"Blklst://dir/d.qdsk@h?file", TRUE, "dir/d.qdsk", "h", "file", ""},
      {"blklst://d@h?slave/p/q?r", TRUE, "d", "h", "slave", "p/q?r"},
      {"blklst://d@h@i?x/", TRUE, "d", "h@i", "x", ""},
      {"blklst://@", TRUE, "", "", "", ""},
      {"blklst://d", FALSE},
      {"blklst:/d@h", FALSE},
      {"xblklst://d@h", FALSE},
      {"d@h:1", FALSE},
      {nullptr, FALSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(BlklstExtent_IsBlklstName(c.name), c.blklst);
    char *disk = nullptr, *host = nullptr, *protocol = nullptr, *params = nullptr;
    ASSERT_EQ(BlklstExtent_SplitName(c.name, &disk, &host, &protocol, &params), c.blklst);
    // Only a successful split hands out strings, and then all four, the empty ones included; each
    // is the caller's to free.
    if (c.blklst) {
      EXPECT_STREQ(disk, c.disk);
      EXPECT_STREQ(host, c.host);
      EXPECT_STREQ(protocol, c.protocol);
      EXPECT_STREQ(params, c.params);
      free(disk);
      free(host);
      free(protocol);
      free(params);
    }
  }
}

TEST(BlklstTexts, AreTheBlockListStatusTexts) {
  EXPECT_STREQ(Blklst_ErrorText(11), "Block map does not describe all blocks");
  // The texts cover statuses 1 to 26, so 0 and 27 are the nearest values on either side that have
  // none.
  EXPECT_STREQ(Blklst_ErrorText(0), "Unknown error code");
  EXPECT_STREQ(Blklst_ErrorText(27), "Unknown error code");
  // A block-list error carries its status above the low byte that holds the code: 18 << 8 is 4608,
  // and the text comes from the status, not from the general code.
  EXPECT_STREQ(DiskLib_Err2String(18 << 8 | DISKLIBERR_BLKLST), "One LUN could not be opened");
}

TEST_F(BlklstDisk, ReadOnlyOpenReadsTheLunsTheMapNames) {
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(name, DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
  EXPECT_EQ(fakeHost.period, 150);
  // Filled with 'x' so that bytes the read leaves alone show up; the zero extent must be written
  // into the buffer, not skipped.
  std::string all(16 * 512, 'x');
  ASSERT_EQ(DiskLib_Read(h, 0, 16, &all[0], nullptr, nullptr), 0u);
  EXPECT_TRUE(all == Expected());
  // Pieces that start and end inside extents, and one inside the zeros.
  struct Case {
    uint64 start, count;
  };
  // {2, 6} runs from lunA through the zeros into lunB. {11, 2} takes the last sector of lunB, at
  // byte 2560, and then the first of lunA, at byte 0. {1, 14} touches all four extents.
  const Case cases[] = {{2, 6}, {5, 1}, {4, 2}, {11, 2}, {15, 1}, {1, 14}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    std::string got(c.count * 512, 'x');
    ASSERT_EQ(DiskLib_Read(h, c.start, c.count, &got[0], nullptr, nullptr), 0u);
    EXPECT_TRUE(got == Expected().substr(c.start * 512, c.count * 512));
  }
  uint8 sector[512] = {};
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Write(h, 0, 1, sector, nullptr, nullptr)),
            (uint32)DISKLIBERR_RDONLY);
  // The disk has sectors 0 to 15, so 16 is the first one outside.
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Read(h, 16, 1, sector, nullptr, nullptr)),
            (uint32)DISKLIBERR_OUTOFRANGE);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  // lunA backs two extents but is reserved and released once, and the "<ZERO>" LUN never reaches
  // the service. The renewal stops before the LUNs are released, and the service stops last.
  EXPECT_EQ(fakeHost.events,
            (std::vector<std::string>{"start", "reserve lunA/1", "reserve lunB/1", "stop renewal 7",
                                      "release lunA/1", "release lunB/1", "stop"}));
  EXPECT_EQ(Record(), "tarn-1|GetBlockList|vm.qdsk|VirtDisk|-\n"
                      "tarn-1|Release|0x0|0x000000aa|-\n");
}

TEST_F(BlklstDisk, RequestsSplitWhereTheLunExtentsEnd) {
  // Registered before the open, so that the LUNs are opened through the model and every transfer
  // is noted.
  ASSERT_TRUE(AIOMgrInt_RegisterBackend(&sanModel));
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(name, DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
  EXPECT_EQ(sanTransfers, (std::vector<std::string>{"open /lunA", "open /lunB"}));
  struct Case {
    uint64 start, count;
    std::vector<std::string> transfers;
  };
  // Worked through for {1, 14}: sectors 1-3 are lunA from 4096 + 512 = 4608 for 1536 bytes, 4-5
  // need no transfer, 6-11 are lunB from 0 for 3072, and 12-14 are lunA from 0 for 1536. With the
  // 1024 zero bytes that makes 7168 = 14 * 512.
  const Case cases[] = {
      {0, 4, {"read /lunA 4096 2048"}},
      {1, 14, {"read /lunA 4608 1536", "read /lunB 0 3072", "read /lunA 0 1536"}},
      {4, 2, {}},
      {3, 4, {"read /lunA 5632 512", "read /lunB 0 512"}},
      {11, 5, {"read /lunB 2560 512", "read /lunA 0 2048"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    // Drops the opens and the transfers of the case before, so that the list holds this read's
    // alone.
    sanTransfers.clear();
    std::string got(c.count * 512, 'x');
    ASSERT_EQ(DiskLib_Read(h, c.start, c.count, &got[0], nullptr, nullptr), 0u);
    EXPECT_EQ(sanTransfers, c.transfers);
    // The transfers show where the bytes came from; this check shows that each piece landed at its
    // place in the buffer.
    EXPECT_TRUE(got == Expected().substr(c.start * 512, c.count * 512));
  }
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(BlklstDisk, ReadWriteOpenFailsAtTheLunsWithEACCES) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  DiskHandle *h = nullptr;
  // Without the read-only flag the open asks for read-write access.
  DiskLibError err = DiskLib_Open(name, 0, nullptr, &h);
  EXPECT_EQ(DISKLIB_ERRCODE(err), (uint32)DISKLIBERR_BLKLST);
  EXPECT_EQ(err >> 8, 18u);
  EXPECT_EQ(h, nullptr);
  std::string eacces = std::to_string(AIOMgr_MakeError(AIOMGR_KIND_SYSTEM, EACCES));
  // The cause is visible only in the log: the returned error carries status 18, which says that a
  // LUN could not be opened but not why.
  EXPECT_NE(log.Text().find("Opening LUN #0, protocol 1 name lunA/1 failed with error " + eacces),
            std::string::npos);
  // Nothing was reserved; the lease was given back and the service stopped.
  EXPECT_EQ(fakeHost.events, (std::vector<std::string>{"start", "stop"}));
  // The map had been fetched before the LUN was refused, so its lease exists and has to be given
  // back.
  EXPECT_EQ(Record(), "tarn-1|GetBlockList|vm.qdsk|VirtDisk|-\n"
                      "tarn-1|Release|0x0|0x000000aa|-\n");
}

TEST_F(BlklstDisk, AfterAFailedRenewalEveryRequestFails) {
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(name, DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
  ASSERT_NE(fakeHost.renew, nullptr);
  uint8 sector[512];
  fakeHost.renew(fakeHost.context); // the lease holds
  EXPECT_EQ(DiskLib_Read(h, 0, 1, sector, nullptr, nullptr), 0u);
  {
    // The mode lasts for this block only, so just the second renewal is answered with result 4;
    // the one further down succeeds again.
    qtest::ScopedEnv mode("QORVEX_TEST_LUNQUERY_MODE", "result4");
    fakeHost.renew(fakeHost.context);
  }
  // Sectors 0 and 15 lie on lunA, and 4 lies on the zeros. That one fails too, although it needs
  // no device: without the lease the map itself no longer holds.
  for (uint64 s : {0, 4, 15}) {
    SCOPED_TRACE(s);
    DiskLibError err = DiskLib_Read(h, s, 1, sector, nullptr, nullptr);
    EXPECT_EQ(DISKLIB_ERRCODE(err), (uint32)DISKLIBERR_BLKLST);
    // Requests report the status of the renewal that failed, not a general one.
    EXPECT_EQ(err >> 8, 4u);
  }
  fakeHost.renew(fakeHost.context); // a later success gives nothing back
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_Read(h, 0, 1, sector, nullptr, nullptr)),
            (uint32)DISKLIBERR_BLKLST);
  EXPECT_EQ(DiskLib_Close(h), 0u);
  // Losing the lease does not shorten the close: the LUNs are still released, once each, and the
  // service is stopped.
  EXPECT_EQ(fakeHost.events.back(), "stop");
  EXPECT_EQ(std::count(fakeHost.events.begin(), fakeHost.events.end(), "release lunA/1"), 1);
  EXPECT_NE(Record().find("tarn-1|Renew|0x0|0x000000aa|-\n"), std::string::npos);
}

// Each case fails at a different step, and the events show that just the steps already taken are
// undone. A failed start gets no stop; an unknown lunB leaves only lunA to release; a lunB that
// was reserved but cannot be opened is released before lunA.
TEST_F(BlklstDisk, FailuresOfTheOpenUndoWhatItDid) {
  struct Case {
    const char *what;
    uint32 startStatus;
    int renewalId;
    std::map<std::string, std::string> devices;
    const char *mode;
    DiskLibError want;
    std::vector<std::string> events;
    bool lunqueryRan;
  };
  // The cases copy fakeHost.devices here, while it still holds what SetUp put there; the loop
  // below overwrites it.
  const Case cases[] = {
      {"enumeration does not start", 26, 7, {}, "", 26 << 8 | DISKLIBERR_BLKLST, {"start"}, false},
      {"the renewal is refused",
       0,
       -1,
       fakeHost.devices,
       "",
       15 << 8 | DISKLIBERR_BLKLST,
       {"start", "reserve lunA/1", "reserve lunB/1", "release lunA/1", "release lunB/1", "stop"},
       true},
      {"an unknown LUN",
       0,
       7,
       {{"lunA/1", Path("lunA")}},
       "",
       18 << 8 | DISKLIBERR_BLKLST,
       {"start", "reserve lunA/1", "release lunA/1", "stop"},
       true},
      {"a LUN whose device cannot be opened",
       0,
       7,
       {{"lunA/1", Path("lunA")}, {"lunB/1", Path("missing")}},
       "",
       18 << 8 | DISKLIBERR_BLKLST,
       {"start", "reserve lunA/1", "reserve lunB/1", "release lunB/1", "release lunA/1", "stop"},
       true},
      {"the disk is not on the host",
       0,
       7,
       fakeHost.devices,
       "result4",
       4 << 8 | DISKLIBERR_BLKLST,
       {"start", "stop"},
       true},
      {"the program answers nonsense",
       0,
       7,
       fakeHost.devices,
       "garbage",
       14 << 8 | DISKLIBERR_BLKLST,
       {"start", "stop"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a record left by the previous case would count as a run of the program in this
    // one.
    unlink(Path("record").c_str());
    fakeHost.events.clear();
    fakeHost.startStatus = c.startStatus;
    fakeHost.renewalId = c.renewalId;
    fakeHost.devices = c.devices;
    qtest::ScopedEnv mode("QORVEX_TEST_LUNQUERY_MODE", c.mode);
    DiskHandle *h = nullptr;
    // Compares the whole error, so both the code and the block-list status above it must match.
    EXPECT_EQ(DiskLib_Open(name, DISKLIB_OPEN_READONLY, nullptr, &h), c.want);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(fakeHost.events, c.events);
    EXPECT_EQ(qtest::Exists(Path("record")), c.lunqueryRan);
  }
}

TEST_F(BlklstDisk, WithoutALunServiceTheOpenTouchesNothing) {
  BlklstExtent_SetLunService(nullptr);
  // Registered although no LUN should be opened: an attempt would show up in sanTransfers.
  ASSERT_TRUE(AIOMgrInt_RegisterBackend(&sanModel));
  DiskHandle *h = nullptr;
  for (uint32 flags : {(uint32)DISKLIB_OPEN_READONLY, 0u}) {
    SCOPED_TRACE(flags);
    DiskLibError err = DiskLib_Open(name, flags, nullptr, &h);
    EXPECT_EQ(DISKLIB_ERRCODE(err), (uint32)DISKLIBERR_BLKLST);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_FALSE(qtest::Exists(Path("record"))); // lunquery never ran
  EXPECT_TRUE(sanTransfers.empty());           // and no LUN was opened
}

TEST_F(BlklstDisk, TheDiskDatabaseIsTheMapsDdbProperties) {
  DiskHandle *h = nullptr;
  ASSERT_EQ(DiskLib_Open(name, DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
  DiskLibInfo *info = nullptr;
  ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
  EXPECT_EQ(info->capacity, 16u);
  // The map's CID text "1a2b" is read as hexadecimal.
  EXPECT_EQ(info->cid, 0x1a2bu);
  DiskLib_FreeInfo(info);
  struct Case {
    const char *key;
    const char *value;
  };
  // Lookups put "ddb." in front of the key, so "ddb.adapterType" finds nothing. Each geometry
  // value is answered on its own: the map's cylinders stay 3 while heads and sectors are worked
  // out.
  const Case cases[] = {
      {"adapterType", "lsilogic"},  {"toolsVersion", "7"},
      {"geometry.cylinders", "3"},                    // the map's own
      {"geometry.heads", "8"},                        // worked out: the map gives no full geometry
      {"geometry.sectors", "64"},   {"CID", nullptr}, // not a "ddb." property
      {"ddb.adapterType", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    char *v = nullptr;
    // A key that does not exist is a success with a NULL value, not an error.
    ASSERT_EQ(DiskLib_DBGet(h, c.key, &v), 0u);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      EXPECT_STREQ(v, c.value);
    }
    free(v);
  }
  // The array ends with a null pointer; the caller frees each key and then the array itself.
  char **keys = DiskLib_DBGetKeys(h);
  std::vector<std::string> got;
  for (char **k = keys; *k != nullptr; k++) {
    got.push_back(*k);
    free(*k);
  }
  free(keys);
  // Sorted because the order of the keys is not part of what is tested.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"adapterType", "geometry.cylinders", "geometry.heads",
                                           "geometry.sectors", "toolsVersion"}));
  EXPECT_EQ(DISKLIB_ERRCODE(DiskLib_DBSet(h, "toolsVersion", "8")), (uint32)DISKLIBERR_RDONLY);
  EXPECT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(BlklstDisk, LegacyInfoComesFromTheMapsProperties) {
  // 2048 sectors, so that the worked-out geometry has 4 cylinders.
  qtest::WriteFile(Path("lunA"), std::string(1 << 20, '\0'));
  struct Case {
    const char *what;
    const char *properties;
    uint32 cid, adapter, tools, hw, cylinders, heads, sectors;
  };
  // A missing CID counts as 1 and a missing adapter as BusLogic, but an adapter name that is not
  // known gives UNKNOWN. One zero discards the map's whole geometry: 2/0/63 becomes the worked-out
  // 4/8/64, where 2048 / (8 * 64) = 4. A negative number, or one beyond 32 bits such as
  // 99999999999, counts as 0.
  const Case cases[] = {
      {"none", "NUM_PROPERTIES: 0\n", 1, DISKLIB_ADAPTER_BUSLOGIC, 0, 0, 4, 8, 64},
      {"all",
       "NUM_PROPERTIES: 7\nPROPERTY: CID --- FFFFFFFE\nPROPERTY: ddb.adapterType --- ide\n"
       "PROPERTY: ddb.toolsVersion --- 3\nPROPERTY: ddb.virtualHWVersion --- 4\n"
       "PROPERTY: ddb.geometry.cylinders --- 2\nPROPERTY: ddb.geometry.heads --- 16\n"
       "PROPERTY: ddb.geometry.sectors --- 63\n",
       0xFFFFFFFE, DISKLIB_ADAPTER_IDE, 3, 4, 2, 16, 63},
      {"a zero in the geometry",
       "NUM_PROPERTIES: 3\nPROPERTY: ddb.geometry.cylinders --- 2\n"
       "PROPERTY: ddb.geometry.heads --- 0\nPROPERTY: ddb.geometry.sectors --- 63\n",
       1, DISKLIB_ADAPTER_BUSLOGIC, 0, 0, 4, 8, 64},
      {"numbers that are none",
       "NUM_PROPERTIES: 4\nPROPERTY: CID --- 1g\nPROPERTY: ddb.toolsVersion --- -3\n"
       "PROPERTY: ddb.virtualHWVersion --- 99999999999\nPROPERTY: ddb.adapterType --- scsi\n",
       1, DISKLIB_ADAPTER_UNKNOWN, 0, 0, 4, 8, 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qtest::WriteFile(Path("map"), std::string("Mapping for file vm.qdsk (1048576 bytes in Size):\n"
                                              "[0:1048576] --> [lunA/1:(0 --> 1048576)]\n") +
                                      c.properties);
    DiskExtent *e = nullptr;
    // Opens the extent through its own operations, with no disk handle above it, so the structures
    // checked below are those the back end fills in.
    ASSERT_EQ(blklstExtentOps.open(DISKLIB_OPEN_READONLY, DISKLIB_ACCESS_RW, name, "", 0, 0, 0,
                                   nullptr, &e),
              0u);
    LegacyExtentInfo *li = nullptr;
    ASSERT_EQ(blklstExtentOps.getLegacyInfo(e, &li), 0u);
    EXPECT_EQ(li->numExtents, 1u);
    EXPECT_EQ(li->memberIndex, 0u);
    EXPECT_EQ(li->capacity, 2048u);
    EXPECT_EQ(li->memberSize, 2048u);
    EXPECT_EQ(li->cid, c.cid);
    EXPECT_EQ(li->adapterType, c.adapter);
    EXPECT_EQ(li->toolsVersion, c.tools);
    EXPECT_EQ(li->virtualHWVersion, c.hw);
    // Only the low byte of the field is compared.
    EXPECT_EQ(li->hasParent & 0xFF, 0u);
    EXPECT_EQ(li->cylinders, c.cylinders);
    EXPECT_EQ(li->heads, c.heads);
    EXPECT_EQ(li->sectors, c.sectors);
    free(li);
    ExtentInfo *info = nullptr;
    ASSERT_EQ(blklstExtentOps.getInfo(e, &info), 0u);
    // The extent reports the whole block-list name it was opened with, not the path of a LUN's
    // device.
    EXPECT_STREQ(info->fileName, name);
    EXPECT_EQ(info->sectors, 2048u);
    EXPECT_EQ(info->hostBytes, 1048576u);
    EXPECT_EQ(info->type, (uint32)EXTENT_TYPE_BLKLST);
    DiskLib_FreeExtentInfo(info);
    EXPECT_NE(BlklstExtent_GetHandle(e), nullptr);
    EXPECT_FALSE(blklstExtentOps.poll(e));
    // Closed in every round, so that the next open fetches the map just rewritten.
    EXPECT_EQ(blklstExtentOps.close(e), 0u);
  }
}

} // namespace
