// The block-list client: maps from a protocol of the test's own (registered in
// the "corvel" slot, which the default then picks), from a map file and from the
// stand-in lunquery; the map's checks, offset translation, the LUN life cycle
// and the properties.
#include "lib/blockList/blockList.h"
#include "lib/blockList/blockListInt.h"
#include "lib/blockList/blockListProto.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/user/preference.h"

namespace {

// The test's map service: it answers with the map the test set.
BlockListMapRecord nextMap;
// FakeGetMap returns this after it has filled the record, so a failing status comes together with
// a complete map and the client has to go by the status alone.
BlockListStatus nextStatus = 0;
BlockListStatus renewStatus = 0;
// Counts the calls of FakeRelease, so a test can tell a map that was given back once from one that
// was not given back.
int releases = 0;

// The state is a valid pointer, but the other fakes ignore it and work on the globals above.
BlockListStatus FakeInit(const char *, const char *, const char *, const char *, void **state) {
  *state = &nextMap;
  return 0;
}
void FakeDone(void *) {}
void FakeReportError(BlockListStatus, const char *) {}
// Hands out a copy, so nextMap stays as the test set it and can serve several calls. The mapper
// handle is just a non-null address.
BlockListStatus FakeGetMap(void *, int, const char *, BlockListMapRecord *map) {
  *map = nextMap;
  map->mapperHandle = &nextMap;
  return nextStatus;
}
BlockListStatus FakeRelease(void *, BlockListMapRecord *) {
  releases++;
  return 0;
}
BlockListStatus FakeRenew(void *, BlockListMapRecord *) {
  return renewStatus;
}
// Initialized by position, so the order must follow the fields of BlockListProtocolOps. It has
// static lifetime because the registration keeps using the caller's table.
const BlockListProtocolOps fakeOps = {FakeInit,   FakeDone,    FakeReportError,
                                      FakeGetMap, FakeRelease, FakeRenew};

// The caller's LUN callbacks: each LUN's handle is its number plus one; the
// LUN named in failLun refuses to open.
std::vector<std::string> lunEvents;
std::string failLun;

// The event is recorded before the refusal is decided, so a refused open shows up in lunEvents
// too. The handle is the number of events so far: 1, 2 and 3 for a first StartIO on an empty list,
// but 7, 8 and 9 when three opens and three closes came before.
uint32 TestOpenLun(BlockListHandle *, uint32 protocol, const char *lun, void **handle) {
  lunEvents.push_back(std::string("open ") + lun + " " + std::to_string(protocol));
  // This compares the text, not the pointers. The 13 is an arbitrary non-zero result that has to
  // turn up in the client's log line.
  if (failLun == lun) {
    return 13;
  }
  *handle = reinterpret_cast<void *>((uintptr_t)lunEvents.size());
  return 0;
}
// Leaves the protocol out of the event, so an open reads "open a/1 1" and its close "close a/1".
uint32 TestCloseLun(BlockListHandle *, uint32, const char *lun, void *) {
  lunEvents.push_back(std::string("close ") + lun);
  return 0;
}

// Builds one LUN of a map. Protocol 1 is what the open events end with.
BlockListMapLun Lun(const char *id, std::vector<BlockListMapExtent> extents) {
  BlockListMapLun lun;
  lun.id = id;
  lun.protocol = 1;
  lun.extents = extents;
  return lun;
}

// Runs each test against the fake service. The slot is filled before the client is made and
// emptied after it is gone, which also leaves "corvel" empty for the BlockListSlots tests and for
// the mapper test that relies on the default being "slave".
class BlockListTest : public testing::Test {
 protected:
  void SetUp() override {
    // A slot that is still filled answers 3, so a registration left over from an earlier test
    // stops the next one here.
    ASSERT_EQ(BlockList_RegisterProtocol(BLOCKLIST_PROTO_CORVEL, &fakeOps), 0u);
    // The globals outlive a test, so each one starts by resetting what the previous one may have
    // changed.
    nextMap = BlockListMapRecord();
    nextStatus = 0;
    renewStatus = 0;
    releases = 0;
    lunEvents.clear();
    failLun.clear();
    ASSERT_EQ(BlockList_Init(BLOCKLIST_PROTO_DEFAULT, "host", "", "", &client_), 0u);
  }
  void TearDown() override {
    BlockList_Exit(client_);
    EXPECT_TRUE(BlockListInt_UnregisterProtocol(BLOCKLIST_PROTO_CORVEL));
  }

  // Three LUNs over 1000 bytes, given out of order: a [0,100) and [600,1000),
  // b [100,350), c [350,600).
  void SetThreeLuns() {
    // Sorted by file offset the extents join without a gap: 0+100=100, 100+250=350, 350+250=600,
    // 600+400=1000. LUN a holds both the first and the last, listed in reverse, so the client has
    // to sort across LUNs.
    nextMap.size = 1000;
    nextMap.luns = {Lun("a/1", {{600, 5000, 400}, {0, 0, 100}}), Lun("b/1", {{100, 7000, 250}}),
                    Lun("c/1", {{350, 0, 250}})};
    // CID occurs twice with different values, to tell a lookup of the first match from one of the
    // last and to show that the key list keeps duplicates.
    nextMap.properties = {{"CID", "1a"}, {"ddb.toolsVersion", "7"}, {"CID", "2b"}};
  }

  // The user data 0x2c is read back in the offset test.
  BlockListStatus GetMap(BlockListHandle **h) {
    return BlockList_GetMap(client_, "disk", BLOCKLIST_MAP_VIRTDISK, 0x2c, TestOpenLun,
                            TestCloseLun, h);
  }

  BlockListClient *client_ = nullptr;
};

TEST_F(BlockListTest, RefusesMapsThatDoNotCoverTheFileExactly) {
  struct Case {
    const char *what;
    uint64 size;
    std::vector<BlockListMapLun> luns;
    BlockListStatus want;
  };
  // Apart from the first, each map breaks one rule: the sorted extents start at 0, each begins
  // where the one before ends, none is empty and the last ends at the size. Two cases are there
  // for wrapped sums: 50 + UINT64_MAX gives 49, and a LUN offset of UINT64_MAX - 10 plus 100 gives
  // 89, both of which would look like harmless ends. A map with no LUN at all gets 10 instead of
  // 11.
  const Case cases[] = {
      {"complete", 300, {Lun("a/1", {{0, 0, 100}, {200, 0, 100}}), Lun("b/1", {{100, 9, 100}})}, 0},
      {"a gap", 300, {Lun("a/1", {{0, 0, 100}, {150, 0, 150}})}, 11},
      {"an overlap", 300, {Lun("a/1", {{0, 0, 100}}), Lun("b/1", {{50, 0, 250}})}, 11},
      {"the same range twice", 100, {Lun("a/1", {{0, 0, 100}}), Lun("b/1", {{0, 0, 100}})}, 11},
      {"a short end", 300, {Lun("a/1", {{0, 0, 100}, {100, 0, 100}})}, 11},
      {"beyond the end", 150, {Lun("a/1", {{0, 0, 100}, {100, 0, 100}})}, 11},
      {"not from 0", 200, {Lun("a/1", {{100, 0, 100}})}, 11},
      {"an empty extent", 100, {Lun("a/1", {{0, 0, 100}, {100, 0, 0}})}, 11},
      {"an end past the largest offset", 100, {Lun("a/1", {{0, 0, 50}, {50, 0, UINT64_MAX}})}, 11},
      {"a LUN end past the largest offset", 100, {Lun("a/1", {{0, UINT64_MAX - 10, 100}})}, 11},
      {"no LUN", 100, {}, 10},
      {"LUNs without extents", 100, {Lun("a/1", {})}, 11},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so that a message from an earlier case cannot satisfy the
    // checks.
    qtest::LogCapture log;
    ASSERT_TRUE(log.Start());
    nextMap.size = c.size;
    nextMap.luns = c.luns;
    releases = 0;
    BlockListHandle *h = nullptr;
    ASSERT_EQ(GetMap(&h), c.want);
    if (c.want == 0) {
      EXPECT_EQ(BlockList_Release(client_, h), 0u);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_NE(log.Text().find(c.want == 11 ? "Incomplete mapping received.\n"
                                             : "Protocol Error detected (No mappings "
                                               "specified)\n"),
                std::string::npos);
      // The LUN table line belongs to the case without LUNs and must be absent from the incomplete
      // maps, including the one whose LUN has no extents.
      EXPECT_EQ(log.Text().find("Could not build LUN table.\n") != std::string::npos, c.want == 10);
    }
    EXPECT_EQ(releases, 1); // the service lets go of a refused map too
  }
}

// Type 3 is neither a file nor a virtual disk. The second call fails in the service itself, whose
// status has to come back unchanged.
TEST_F(BlockListTest, RefusesABadMapTypeAndPassesTheServicesStatusOn) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  SetThreeLuns();
  BlockListHandle *h = nullptr;
  EXPECT_EQ(BlockList_GetMap(client_, "disk", 3, 0, TestOpenLun, TestCloseLun, &h), 13u);
  EXPECT_NE(log.Text().find("Invalid map type.\n"), std::string::npos);
  nextStatus = 4;
  EXPECT_EQ(GetMap(&h), 4u);
  EXPECT_NE(log.Text().find("Could not get block layout: no such file or virtual disk.\n"),
            std::string::npos);
  EXPECT_NE(log.Text().find("RPC call failed.\n"), std::string::npos);
  EXPECT_EQ(h, nullptr);
  // Nothing was obtained, so nothing is given back, unlike a map that arrives and is then refused
  // by the client's checks.
  EXPECT_EQ(releases, 0);
}

TEST_F(BlockListTest, MapsOffsetsToTheirLunAndTheBytesThatFollowThere) {
  SetThreeLuns();
  BlockListHandle *h = nullptr;
  ASSERT_EQ(GetMap(&h), 0u);
  ASSERT_EQ(BlockList_StartIO(h), 0u);
  // LUN a has two extents but is opened once.
  EXPECT_EQ(lunEvents, (std::vector<std::string>{"open a/1 1", "open b/1 1", "open c/1 1"}));
  struct Case {
    uint64 offset;
    BlockListStatus want;
    uintptr_t lun;
    uint64 lunOffset;
    uint64 length;
  };
  // Both sides of each boundary are tried. Offset 349 is the last byte of b: 7000 + (349 - 100) =
  // 7249 with 1 byte left. Offset 600 is back on a, in its second extent at 5000, and 999 gives
  // 5000 + 399. The size itself, 1000, is already beyond the end.
  const Case cases[] = {
      {0, 0, 1, 0, 100},    {99, 0, 1, 99, 1},   {100, 0, 2, 7000, 250},
      {349, 0, 2, 7249, 1}, {350, 0, 3, 0, 250}, {600, 0, 1, 5000, 400},
      {999, 0, 1, 5399, 1}, {1000, 20, 0, 0, 0}, {UINT64_MAX, 20, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    void *lun = nullptr;
    uint64 lunOffset = 0, length = 0;
    ASSERT_EQ(BlockList_Map(h, c.offset, &lun, &lunOffset, &length), c.want);
    if (c.want == 0) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(lun), c.lun);
      EXPECT_EQ(lunOffset, c.lunOffset);
      EXPECT_EQ(length, c.length);
    }
  }
  EXPECT_EQ(BlockList_GetSize(h), 1000u);
  EXPECT_EQ(BlockList_GetBlockSize(h), 512u);
  EXPECT_EQ(BlockList_GetUserData(h), 0x2cu);
  ASSERT_EQ(BlockList_EndIO(h), 0u);
  EXPECT_EQ(BlockList_Release(client_, h), 0u);
}

// Walks one handle through start, end, start and end, with a refused call at each point where the
// state does not allow it.
TEST_F(BlockListTest, StartAndEndIOFollowTheHandlesState) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  SetThreeLuns();
  BlockListHandle *h = nullptr;
  ASSERT_EQ(GetMap(&h), 0u);
  EXPECT_EQ(BlockList_EndIO(h), 8u); // nothing started
  EXPECT_NE(log.Text().find("Invalid status for EndIO\n"), std::string::npos);
  ASSERT_EQ(BlockList_StartIO(h), 0u);
  EXPECT_EQ(BlockList_StartIO(h), 17u);
  EXPECT_NE(log.Text().find("Invalid status for StartIO\n"), std::string::npos);
  // Released while started: refused, and the handle still works.
  EXPECT_EQ(BlockList_Release(client_, h), 16u);
  EXPECT_NE(log.Text().find("Call close first before calling done.\n"), std::string::npos);
  // The refusal comes before the service is asked to release the map.
  EXPECT_EQ(releases, 0);
  void *lun = nullptr;
  uint64 lunOffset = 0, length = 0;
  // Offset 120 lies 20 bytes into b, which starts at 7000 on its LUN.
  EXPECT_EQ(BlockList_Map(h, 120, &lun, &lunOffset, &length), 0u);
  EXPECT_EQ(lunOffset, 7020u);
  ASSERT_EQ(BlockList_EndIO(h), 0u);
  EXPECT_EQ(BlockList_EndIO(h), 8u);
  ASSERT_EQ(BlockList_StartIO(h), 0u); // again after an end
  ASSERT_EQ(BlockList_EndIO(h), 0u);
  // Two full rounds and nothing more, so the refused StartIO and EndIO calls did not reach the
  // callbacks.
  EXPECT_EQ(lunEvents,
            (std::vector<std::string>{"open a/1 1", "open b/1 1", "open c/1 1", "close a/1",
                                      "close b/1", "close c/1", "open a/1 1", "open b/1 1",
                                      "open c/1 1", "close a/1", "close b/1", "close c/1"}));
  EXPECT_EQ(BlockList_Release(client_, h), 0u);
  EXPECT_EQ(releases, 1);
}

TEST_F(BlockListTest, ALunThatFailsToOpenClosesTheOnesBeforeIt) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  SetThreeLuns();
  failLun = "c/1";
  BlockListHandle *h = nullptr;
  ASSERT_EQ(GetMap(&h), 0u);
  EXPECT_EQ(BlockList_StartIO(h), 18u);
  // The LUN number in the message counts from 0, so c, the third, is #2.
  EXPECT_NE(log.Text().find("Opening LUN #2, protocol 1 name c/1 failed with error 13\n"),
            std::string::npos);
  // After a failed start the handle still counts as started, and an EndIO is needed before it can
  // be released.
  EXPECT_EQ(BlockList_StartIO(h), 17u);
  // Ending closes nothing twice.
  EXPECT_EQ(BlockList_EndIO(h), 0u);
  // The rollback closes b before a, the reverse of opening, while a normal EndIO closes in the
  // order of opening. LUN c was refused and gets no close.
  EXPECT_EQ(lunEvents, (std::vector<std::string>{"open a/1 1", "open b/1 1", "open c/1 1",
                                                 "close b/1", "close a/1"}));
  EXPECT_EQ(BlockList_Release(client_, h), 0u);
}

// The first renewal succeeds and the second reports an expired lease, with the LUNs open
// throughout.
TEST_F(BlockListTest, AFailedRenewalIsReturnedAndEndsTheLease) {
  SetThreeLuns();
  BlockListHandle *h = nullptr;
  ASSERT_EQ(GetMap(&h), 0u);
  ASSERT_EQ(BlockList_StartIO(h), 0u);
  EXPECT_EQ(BlockList_Renew(client_, h), 0u);
  renewStatus = 9;
  EXPECT_EQ(BlockList_Renew(client_, h), 9u);
  EXPECT_EQ(BlockList_StartIO(h), 17u);
  EXPECT_EQ(BlockList_EndIO(h), 0u); // the LUNs are still to be closed
  // Three opens and three closes: the failed renewal closed nothing itself and EndIO did it all.
  EXPECT_EQ(lunEvents.size(), 6u);
  EXPECT_EQ(BlockList_Release(client_, h), 0u);
}

TEST_F(BlockListTest, KeepsThePropertiesInTheMapsOrder) {
  SetThreeLuns();
  BlockListHandle *h = nullptr;
  ASSERT_EQ(GetMap(&h), 0u);
  char **keys = BlockList_GetPropertyKeys(h);
  std::vector<std::string> got;
  // The array ends with a null pointer. Each key is a copy of its own, so the strings are freed
  // one by one and then the array.
  for (char **k = keys; *k != nullptr; k++) {
    got.push_back(*k);
    free(*k);
  }
  free(keys);
  EXPECT_EQ(got, (std::vector<std::string>{"CID", "ddb.toolsVersion", "CID"}));
  struct Case {
    const char *key;
    const char *value;
  };
  // A key must match whole and in its case: "toolsVersion" does not find "ddb.toolsVersion", nor
  // "cid" the CID. Of the two CID values the first is returned.
  const Case cases[] = {{"CID", "1a"},
                        {"ddb.toolsVersion", "7"},
                        {"toolsVersion", nullptr},
                        {"cid", nullptr},
                        {"", nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    char *v = BlockList_GetProperty(h, c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      EXPECT_STREQ(v, c.value);
    }
    free(v);
  }
  EXPECT_EQ(BlockList_Release(client_, h), 0u);
}

// Uses no fixture, so "corvel" has no operations here.
TEST(BlockListSlots, PicksTheSlotAndRefusesOnesWithoutOperations) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  BlockListClient *client = nullptr;
  EXPECT_EQ(BlockList_Init(BLOCKLIST_PROTO_ONC, "h", "", "", &client), 3u);
  EXPECT_NE(log.Text().find("Protocol onc is not supported\n"), std::string::npos);
  EXPECT_EQ(BlockList_Init(BLOCKLIST_PROTO_CORVEL, "h", "", "", &client), 3u);
  // Slot 9 lies outside the table of six and is refused like an empty slot.
  EXPECT_EQ(BlockList_Init(9, "h", "", "", &client), 3u);
  // Without corvel the default is the slave mapper, which wants a host.
  EXPECT_EQ(BlockList_Init(BLOCKLIST_PROTO_DEFAULT, "", "", "", &client), 24u);
  EXPECT_NE(log.Text().find("Host name missing\n"), std::string::npos);
  EXPECT_EQ(BlockList_Init(BLOCKLIST_PROTO_BRENN, "h", "", "", &client), 24u);
  // None of the failed inits above may have stored a client.
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(BlockList_RegisterProtocol(BLOCKLIST_PROTO_SLAVE, &fakeOps), 3u);
  EXPECT_NE(log.Text().find("Protocol slave is already registered\n"), std::string::npos);
  EXPECT_FALSE(BlockListInt_UnregisterProtocol(BLOCKLIST_PROTO_SLAVE));
}

TEST(BlockListTexts, HasALongAndAShortTextForEachStatus) {
  struct Case {
    BlockListStatus status;
    const char *longText;
    const char *shortText;
  };
  // The two texts are independent: 0 has just a short text, 8 and 26 just a long one. Status 27 is
  // the first past the known ones.
  const Case cases[] = {
      {0, "Unknown error code", "success"},
      {1, "Unspecified error", "generic error"},
      {8, "The specified request is invalid", "undefined error code"},
      {11, "Block map does not describe all blocks", "server returned an incomplete block map"},
      {18, "One LUN could not be opened", "one or more LUNs could not be opened"},
      {26, "Invalid SCSI disk ID specified", "undefined error code"},
      {27, "Unknown error code", "undefined error code"},
      {0xFFFFFF, "Unknown error code", "undefined error code"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(BlockList_ErrorText(c.status), c.longText);
    EXPECT_STREQ(BlockList_ShortText(c.status), c.shortText);
  }
}

// The whole road: a client of the "file" and of the "slave" slot.
class BlockListMapperTest : public testing::Test {
 protected:
  // The file describes 2048 bytes in two halves, the first on lun0 from 4096 and the second on
  // lun1 from 0.
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/blockListXXXXXX"));
    qtest::WriteFile(dir_.Path("map"), "Mapping for file d.qdsk (2048 bytes in Size):\n"
                                       "[0:1024] --> [lun0/1:(4096 --> 5120)]\n"
                                       "[1024:1024] --> [lun1/1:(0 --> 1024)]\n"
                                       "NUM_PROPERTIES: 1\n"
                                       "PROPERTY: ddb.geometry.heads --- 16\n");
  }
  void TearDown() override { Preference_SetString(nullptr, "blockList.lunqueryPath"); }

  // Both slots are given the same map text, so the same checks serve for both.
  void ExpectTheMap(BlockListClient *client) {
    BlockListHandle *h = nullptr;
    ASSERT_EQ(BlockList_GetMap(client, "d.qdsk", BLOCKLIST_MAP_VIRTDISK, 0, TestOpenLun,
                               TestCloseLun, &h),
              0u);
    // This fixture does not reset the globals, so events of earlier tests may still be in the
    // list.
    lunEvents.clear();
    ASSERT_EQ(BlockList_StartIO(h), 0u);
    EXPECT_EQ(lunEvents, (std::vector<std::string>{"open lun0/1 1", "open lun1/1 1"}));
    void *lun = nullptr;
    uint64 lunOffset = 0, length = 0;
    // Offset 1000 is in the first half: 4096 + 1000 = 5096, with 1024 - 1000 = 24 bytes left
    // there.
    ASSERT_EQ(BlockList_Map(h, 1000, &lun, &lunOffset, &length), 0u);
    EXPECT_EQ(lunOffset, 5096u);
    EXPECT_EQ(length, 24u);
    char *heads = BlockList_GetProperty(h, "ddb.geometry.heads");
    EXPECT_STREQ(heads, "16");
    free(heads);
    EXPECT_EQ(BlockList_EndIO(h), 0u);
    EXPECT_EQ(BlockList_Release(client, h), 0u);
  }

  qtest::TempDir dir_;
};

TEST_F(BlockListMapperTest, ReadsAMapFile) {
  BlockListClient *client = nullptr;
  // For the "file" slot the host argument carries the path of the map file.
  ASSERT_EQ(BlockList_Init(BLOCKLIST_PROTO_FILE, dir_.Path("map").c_str(), "", "", &client), 0u);
  ExpectTheMap(client);
  BlockList_Exit(client);
}

TEST_F(BlockListMapperTest, ReadsWhatTheMappingProgramPrints) {
  Preference_SetString(QORVEX_TEST_LUNQUERY, "blockList.lunqueryPath");
  qtest::ScopedEnv map("QORVEX_TEST_LUNQUERY_MAP", dir_.Path("map").c_str());
  BlockListClient *client = nullptr;
  ASSERT_EQ(BlockList_Init(BLOCKLIST_PROTO_DEFAULT, "host", "slave", "", &client), 0u);
  ExpectTheMap(client);
  // The program's status reaches the caller as it is.
  qtest::ScopedEnv mode("QORVEX_TEST_LUNQUERY_MODE", "result4");
  BlockListHandle *h = nullptr;
  EXPECT_EQ(BlockList_GetMap(client, "d.qdsk", BLOCKLIST_MAP_VIRTDISK, 0, TestOpenLun, TestCloseLun,
                             &h),
            4u);
  BlockList_Exit(client);
}

} // namespace
