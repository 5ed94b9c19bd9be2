// The mappers: FileMapper over map files in a fresh folder, SlaveMapper over the
// stand-in lunquery (a real process, started from the setting's path), and the
// walk that turns either into a map record.
#include "lib/blockList/mapper.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/blockList/blockListInt.h"
#include "lib/blockList/mapFile.h"
#include "lib/misc/waitUntil.h"
#include "lib/testing/scopedEnv.h"
#include "lib/testing/tempDir.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/user/preference.h"

namespace {

// The second section is the one with the hard parts: a blank before a LUN name, one LUN in two
// separate extents and two properties. The first section stands before it so that the search has
// something to pass over.
const char *const twoSections = "Mapping for file first.qdsk (512 bytes in Size):\n"
                                "[0:512] --> [lunA/1:(0 --> 512)]\n"
                                "NUM_PROPERTIES: 0\n"
                                "Mapping for file second.qdsk (3072 bytes in Size):\n"
                                "[0:1024] --> [ lunB/2:(8192 --> 9216)]\n"
                                "[1024:1024] --> [lunC/1:(0 --> 1024)]\n"
                                "[2048:1024] --> [lunB/2:(0 --> 1024)]\n"
                                "NUM_PROPERTIES: 2\n"
                                "PROPERTY: CID --- fffffffe\n"
                                "PROPERTY: ddb.adapterType --- lsilogic\n";

class MapperTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Make("/tmp/mapperXXXXXX")); }
  // Preferences outlive a test, so the program path and the time limit are unset again for the
  // next one.
  void TearDown() override {
    Preference_SetString(nullptr, "blockList.lunqueryPath");
    Preference_SetString(nullptr, "blockList.lunqueryTimeoutMs");
  }
  std::string Path(const std::string &name) const { return dir_.Path(name); }
  std::string Record() const { return qtest::ReadFile(Path("record")); }

  // The stand-in as the mapping program, recording its runs.
  void UseStandIn() {
    Preference_SetString(QORVEX_TEST_LUNQUERY, "blockList.lunqueryPath");
    // Kept in a member, so the variable stays set until the fixture goes, for all runs of the
    // program in the test.
    record_.reset(new qtest::ScopedEnv("QORVEX_TEST_LUNQUERY_RECORD", Path("record").c_str()));
  }

  qtest::TempDir dir_;
  std::unique_ptr<qtest::ScopedEnv> record_;
};

// Takes a map through its whole life: init, get, renew, release, done. The lists are checked with
// ASSERT where an index follows, since a short list would otherwise be read past its end.
TEST_F(MapperTest, FileMapperWalksTheNamedSectionIntoAMapRecord) {
  qtest::WriteFile(Path("map"), twoSections);
  void *state = nullptr;
  ASSERT_EQ(Mapper_Init("file", Path("map").c_str(), nullptr, nullptr, &state), 0u);
  BlockListMapRecord map;
  ASSERT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_VIRTDISK, "second.qdsk", &map), 0u);
  EXPECT_EQ(map.size, 3072u);
  EXPECT_EQ(map.blockSize, 512u);
  // Three extents but two LUNs: the first and third lines both give "lunB/2" and share one record.
  ASSERT_EQ(map.luns.size(), 2u);
  // One LUN per name and protocol, the name without the blanks before it.
  EXPECT_EQ(map.luns[0].id, "lunB/2");
  EXPECT_EQ(map.luns[0].protocol, 1u);
  ASSERT_EQ(map.luns[0].extents.size(), 2u);
  EXPECT_EQ(map.luns[0].extents[0].fileOffset, 0u);
  EXPECT_EQ(map.luns[0].extents[0].lunOffset, 8192u);
  // The second extent of this LUN starts at 2048, because the 1024 bytes before it belong to lunC.
  EXPECT_EQ(map.luns[0].extents[1].fileOffset, 2048u);
  EXPECT_EQ(map.luns[1].id, "lunC/1");
  ASSERT_EQ(map.properties.size(), 2u);
  EXPECT_EQ(map.properties[0], std::make_pair(std::string("CID"), std::string("fffffffe")));
  EXPECT_EQ(map.properties[1].second, "lsilogic");
  EXPECT_EQ(Mapper_Renew(state, &map), 0u);
  EXPECT_EQ(Mapper_Release(state, &map), 0u);
  EXPECT_EQ(map.mapperHandle, nullptr);
  Mapper_Done(state);
}

// Init succeeds in every case, even for a missing file or a folder; the path's trouble shows only
// when a map is asked for. The status must come back both as the return value and in the record.
TEST_F(MapperTest, FileMapperAnswersItsFailuresWithTheirStatuses) {
  qtest::WriteFile(Path("map"), twoSections);
  // The second extent starts at 600, where the first one ended at 512.
  qtest::WriteFile(Path("gap"), "Mapping for file g (1024 bytes in Size):\n"
                                "[0:512] --> [l/1:(0 --> 512)]\n"
                                "[600:424] --> [l/1:(512 --> 936)]\n"
                                "NUM_PROPERTIES: 0\n");
  qtest::WriteFile(Path("props"), "Mapping for file p (512 bytes in Size):\n"
                                  "[0:512] --> [l/1:(0 --> 512)]\n"
                                  "NUM_PROPERTIES: 2\nPROPERTY: a --- b\n");
  // With a size of 0 the walk asks for no extent and goes straight on to the properties, so the
  // section needs no extent line.
  qtest::WriteFile(Path("empty"), "Mapping for file e (0 bytes in Size):\n"
                                  "NUM_PROPERTIES: 0\n");
  struct Case {
    const char *what;
    std::string file;
    const char *name;
    BlockListStatus want;
  };
  const Case cases[] = {
      {"no such section", Path("map"), "third.qdsk", 4},
      {"no such file", Path("missing"), "first.qdsk", 14},
      {"a folder", dir_.Dir(), "first.qdsk", 14},
      {"an extent that skips ahead", Path("gap"), "g", 1},
      {"fewer properties than counted", Path("props"), "p", 14},
      {"a size of 0", Path("empty"), "e", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    void *state = nullptr;
    ASSERT_EQ(Mapper_Init("file", c.file.c_str(), nullptr, nullptr, &state), 0u);
    BlockListMapRecord map;
    EXPECT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_FILE, c.name, &map), c.want);
    EXPECT_EQ(map.status, c.want);
    EXPECT_TRUE(c.want == 0 || map.mapperHandle == nullptr);
    // Holds for the failures too: "gap" and "props" had each read a good extent before failing,
    // and it must not remain in the record.
    EXPECT_TRUE(map.luns.empty());
    if (c.want == 0) {
      // Only a successful map holds a handle that can be released.
      EXPECT_EQ(Mapper_Release(state, &map), 0u);
    }
    Mapper_Done(state);
  }
}

// The file mapper serves one user at a time. Even the same path is refused with 25 until
// Mapper_Done, after which another path is taken.
TEST_F(MapperTest, FileMapperTakesOnePathUntilDone) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  void *state = nullptr, *second = nullptr;
  EXPECT_EQ(Mapper_Init("file", "", nullptr, nullptr, &state), 24u);
  EXPECT_NE(log.Text().find("Map file name missing\n"), std::string::npos);
  ASSERT_EQ(Mapper_Init("file", Path("a").c_str(), nullptr, nullptr, &state), 0u);
  EXPECT_EQ(Mapper_Init("file", Path("a").c_str(), nullptr, nullptr, &second), 25u);
  EXPECT_NE(log.Text().find("FileMapper is already initialized\n"), std::string::npos);
  Mapper_Done(state);
  MapText t = {};
  // Called on the table directly, because Mapper_GetMap needs a state and there is none after
  // Mapper_Done.
  EXPECT_EQ(fileMapperBackend.open("a", FALSE, &t), 23u); // not initialised
  ASSERT_EQ(Mapper_Init("file", Path("b").c_str(), nullptr, nullptr, &second), 0u);
  Mapper_Done(second);
  EXPECT_EQ(Mapper_Init("brenn", "host", nullptr, nullptr, &state), 24u);
  EXPECT_NE(log.Text().find("No backend known with name brenn\n"), std::string::npos);
}

// Here a second init for the same host is welcome and counted, unlike with the file mapper.
// Another host is refused with 25 until the last user is done.
TEST_F(MapperTest, SlaveMapperCountsItsUsersOfOneHost) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(Mapper_Init("slave", nullptr, nullptr, nullptr, &a), 24u);
  EXPECT_NE(log.Text().find("Host name missing\n"), std::string::npos);
  ASSERT_EQ(Mapper_Init("slave", "h1", nullptr, nullptr, &a), 0u);
  ASSERT_EQ(Mapper_Init("slave", "h1", nullptr, nullptr, &b), 0u);
  EXPECT_EQ(Mapper_Init("slave", "h2", nullptr, nullptr, &c), 25u);
  EXPECT_NE(log.Text().find("SlaveMapper is already initialized\n"), std::string::npos);
  Mapper_Done(a);
  // The first Mapper_Done only lowered the count, so h1 still holds the place.
  EXPECT_EQ(Mapper_Init("slave", "h2", nullptr, nullptr, &c), 25u); // one user left
  Mapper_Done(b);
  ASSERT_EQ(Mapper_Init("slave", "h2", nullptr, nullptr, &c), 0u); // forgotten
  Mapper_Done(c);
}

// Gives the same map text through the program, so the record must look as it does from a file.
TEST_F(MapperTest, SlaveMapperReadsTheMapAndRenewsAndReleasesItsLease) {
  UseStandIn();
  qtest::WriteFile(Path("map"), twoSections);
  qtest::ScopedEnv mapFile("QORVEX_TEST_LUNQUERY_MAP", Path("map").c_str());
  void *state = nullptr;
  ASSERT_EQ(Mapper_Init("slave", "tarn-7", nullptr, nullptr, &state), 0u);
  BlockListMapRecord map;
  ASSERT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_VIRTDISK, "second.qdsk", &map), 0u);
  EXPECT_EQ(map.size, 3072u);
  ASSERT_EQ(map.luns.size(), 2u);
  EXPECT_EQ(map.luns[0].id, "lunB/2");
  ASSERT_EQ(map.properties.size(), 2u);
  EXPECT_EQ(Mapper_Renew(state, &map), 0u);
  EXPECT_EQ(Mapper_Release(state, &map), 0u);
  Mapper_Done(state);
  // Three runs in the order of the calls. Renew and release must hand back the lease 0xaa that
  // came with the map, and BLOCKLIST_MAP_VIRTDISK must arrive as "VirtDisk".
  EXPECT_EQ(Record(), "tarn-7|GetBlockList|second.qdsk|VirtDisk|-\n"
                      "tarn-7|Renew|0x0|0x000000aa|-\n"
                      "tarn-7|Release|0x0|0x000000aa|-\n");
}

// The names and the host are full of characters a shell would act on, and "--help" looks like an
// option. All must reach the program unchanged.
TEST_F(MapperTest, SlaveMapperPassesEveryNameAsOneArgument) {
  UseStandIn();
  // The stand-in prints a section for the name it was given: the map is found
  // only when the name reached it whole.
  const std::vector<std::string> names = {"disk;$(touch${IFS}x)'\"*.qdsk", "a|b`c`&&d", "--help"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    // The record grows with each run, so it is removed to make the first line belong to this name.
    unlink(Path("record").c_str());
    void *state = nullptr;
    ASSERT_EQ(Mapper_Init("slave", "host name; rm -rf /", nullptr, nullptr, &state), 0u);
    BlockListMapRecord map;
    ASSERT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_FILE, name.c_str(), &map), 0u);
    EXPECT_EQ(map.size, 4096u);
    EXPECT_EQ(Mapper_Release(state, &map), 0u);
    Mapper_Done(state);
    // Only the first line is compared: the release has added a line of its own by now.
    EXPECT_EQ(Record().substr(0, Record().find('\n')),
              "host name; rm -rf /|GetBlockList|" + name + "|File|-");
  }
  EXPECT_FALSE(qtest::Exists(Path("x")));
}

// A readable result is passed on as the status, here 4. Output that cannot be read, no output and
// no answer in time all become 14, and the log tells them apart.
TEST_F(MapperTest, SlaveMapperAnswersWhatTheProgramSaysOrFails) {
  UseStandIn();
  struct Case {
    const char *mode;
    BlockListStatus want;
    const char *logged;
  };
  const Case cases[] = {
      {"result4", 4, nullptr},
      {"garbage", 14, "Could not read block list handle\n"},
      {"silent", 14, "lunquery gave no block list"},
      {"hang", 14, "did not answer in time"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    // A program that never answers is stopped at the time limit.
    Preference_SetInt(strcmp(c.mode, "hang") == 0 ? 300 : 60000, "blockList.lunqueryTimeoutMs");
    qtest::LogCapture log;
    // A new capture for each case, so that a message from an earlier one cannot satisfy the check.
    ASSERT_TRUE(log.Start());
    qtest::ScopedEnv mode("QORVEX_TEST_LUNQUERY_MODE", c.mode);
    void *state = nullptr;
    ASSERT_EQ(Mapper_Init("slave", "h", nullptr, nullptr, &state), 0u);
    BlockListMapRecord map;
    int64 start = WaitUntil_NowMs();
    EXPECT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_VIRTDISK, "d", &map), c.want);
    // Allows for a slow machine, yet lies far above the 300 ms limit and far below the 60000 ms
    // one, so it shows that the short limit was obeyed.
    EXPECT_LT(WaitUntil_NowMs() - start, 10000);
    // No map was made, so the record must hold no handle and there is nothing to release before
    // Mapper_Done.
    EXPECT_EQ(map.mapperHandle, nullptr);
    Mapper_Done(state);
    if (c.logged != nullptr) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
  }
}

// Renew and release report a failing program, but a failed release still ends the handle.
TEST_F(MapperTest, SlaveMapperLeaseAnswersMustBeResults) {
  UseStandIn();
  struct Case {
    const char *mode;
    BlockListStatus want;
  };
  const Case cases[] = {{"result4", 4}, {"garbage", 14}, {"silent", 14}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    qtest::LogCapture log;
    ASSERT_TRUE(log.Start());
    void *state = nullptr;
    ASSERT_EQ(Mapper_Init("slave", "h", nullptr, nullptr, &state), 0u);
    BlockListMapRecord map;
    ASSERT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_VIRTDISK, "d", &map), 0u);
    // Set only after the map has been read, so that the program answers normally for the map and
    // fails just for the lease calls.
    qtest::ScopedEnv mode("QORVEX_TEST_LUNQUERY_MODE", c.mode);
    EXPECT_EQ(Mapper_Renew(state, &map), c.want);
    EXPECT_EQ(Mapper_Release(state, &map), c.want);
    // Mapper_Release frees the handle and clears the pointer whatever the back end answers.
    EXPECT_EQ(map.mapperHandle, nullptr);
    Mapper_Done(state);
    // A result of 4 was read properly, so that case expects no message about an unreadable code.
    if (c.want == 14) {
      EXPECT_NE(log.Text().find("Could not read return code from lunquery\n"), std::string::npos);
    }
  }
}

// A bare name would depend on a search path and "./lunquery" on the current folder, so both are
// refused, as are an unset and an empty setting.
TEST_F(MapperTest, SlaveMapperRunsOnlyAnAbsoluteProgramPath) {
  // UseStandIn is not called, as it would set a valid path; only the record is wanted, to show
  // whether the program ran.
  record_.reset(new qtest::ScopedEnv("QORVEX_TEST_LUNQUERY_RECORD", Path("record").c_str()));
  const char *paths[] = {nullptr, "", "blockListTestLunquery", "./lunquery"};
  for (const char *path : paths) {
    SCOPED_TRACE(path != nullptr ? path : "(not set)");
    Preference_SetString(path, "blockList.lunqueryPath");
    void *state = nullptr;
    ASSERT_EQ(Mapper_Init("slave", "h", nullptr, nullptr, &state), 0u);
    BlockListMapRecord map;
    EXPECT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_VIRTDISK, "d", &map), 14u);
    Mapper_Done(state);
  }
  // An absolute path passes that rule, but nothing can be started from it, and the answer is 14 as
  // well.
  Preference_SetString(Path("no-such-program").c_str(), "blockList.lunqueryPath");
  void *state = nullptr;
  ASSERT_EQ(Mapper_Init("slave", "h", nullptr, nullptr, &state), 0u);
  BlockListMapRecord map;
  EXPECT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_VIRTDISK, "d", &map), 14u);
  Mapper_Done(state);
  EXPECT_FALSE(qtest::Exists(Path("record")));
}

// A back end of the test's own under the name "file": every entry it gives
// is as long as entryLength says.
uint64 entryLength = 0;
BlockListStatus StuckInit(const char *) {
  return 0;
}
BlockListStatus StuckOpen(const char *, Bool, void *) {
  return 0;
}
BlockListStatus StuckSize(void *, uint64 *size) {
  *size = 4096;
  return 0;
}
// Ignores the offset it is asked for, so progress depends on entryLength alone. The LUN offset
// lies 10 below the largest value; the walk copies it without looking at where the extent ends on
// the LUN.
BlockListStatus StuckNext(void *, uint64, MapperEntry *e) {
  snprintf(e->lunName, sizeof e->lunName, "stuck");
  e->protocol = 1;
  e->lunOffset = UINT64_MAX - 10;
  e->length = entryLength;
  return 0;
}
BlockListStatus StuckKeys(void *, char ***keys) {
  // Static, because the caller keeps using the array after the return and does not free it.
  static char *none[] = {nullptr};
  *keys = none;
  return 0;
}
BlockListStatus StuckValue(void *, const char *, char **value) {
  *value = nullptr;
  return 0;
}
BlockListStatus StuckRelease(void *) {
  return 0;
}
void StuckDone(void) {}
// The initialisers follow the order of MapperBackend's members. StuckRelease stands in two places,
// for renew and for release, which have the same signature. The 8 is the handle size; these
// functions do not use the handle.
const MapperBackend stuckBackend = {"file",       StuckInit,    StuckOpen, StuckSize,
                                    StuckNext,    StuckRelease, StuckKeys, StuckValue,
                                    StuckRelease, StuckDone,    8};

// The built-in "file" is still registered, so "stuck/1" in the record shows that the newer back
// end was found first.
TEST_F(MapperTest, ARegisteredBackEndComesFirstAndEveryEntryMustMoveOn) {
  Mapper_RegisterBackend(&stuckBackend);
  struct Case {
    uint64 length;
    BlockListStatus want;
  };
  // An entry of no bytes would walk for ever; one past the file's end ends the
  // walk (the client's check refuses such a map).
  const Case cases[] = {{4096, 0}, {0, 14}, {UINT64_MAX, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    entryLength = c.length;
    void *state = nullptr;
    ASSERT_EQ(Mapper_Init("file", "anything", nullptr, nullptr, &state), 0u);
    BlockListMapRecord map;
    EXPECT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_FILE, "d", &map), c.want);
    if (c.want == 0) {
      ASSERT_EQ(map.luns.size(), 1u);
      EXPECT_EQ(map.luns[0].id, "stuck/1");
      EXPECT_EQ(Mapper_Release(state, &map), 0u);
    }
    Mapper_Done(state);
  }
  // The registry belongs to the process: left in place, this back end would answer for "file" in
  // later tests. The second call finds nothing to remove.
  EXPECT_TRUE(BlockListInt_UnregisterMapper(&stuckBackend));
  EXPECT_FALSE(BlockListInt_UnregisterMapper(&stuckBackend));
  // The built-in "file" answers again: it wants a map file.
  void *state = nullptr;
  ASSERT_EQ(Mapper_Init("file", Path("none").c_str(), nullptr, nullptr, &state), 0u);
  BlockListMapRecord map;
  // The test's own back end would have answered 0 here, so 14 for the missing file shows that the
  // built-in one is back.
  EXPECT_EQ(Mapper_GetMap(state, BLOCKLIST_MAP_FILE, "d", &map), 14u);
  Mapper_Done(state);
}

} // namespace
