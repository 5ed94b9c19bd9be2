// A team's LAN segments and its power. The segments on VMs registered with
// host services in the library's own loop: their PVNs, the table of their
// records, the segment that a member's adapter uses. The power operations with
// host services that start stand-in VM processes, each logging to a file of
// its own: the order of the groups, the tables the members get and their
// delays, told by the time stamps in those logs; the desktop program started
// for launch mode 1.
#include "apps/lib/quillon/quillonTeamPower.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHostInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonPvnInt.h"
#include "apps/lib/quillon/quillonSnapshot.h"
#include "apps/lib/quillon/quillonSnapshotOps.h"
#include "apps/lib/quillon/quillonTeam.h"
#include "apps/lib/quillon/quillonTeamInt.h"
#include "apps/lib/quillon/quillonTeamSnapshot.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "apps/lib/quillon/quillonVMInt.h"
#include "apps/lib/quillon/quillonVMMsgTestInt.h"
#include "apps/lib/quillon/quillonVMPower.h"
#include "lib/file/file.h"
#include "lib/file/pathUtil.h"
#include "lib/misc/waitUntil.h"
#include "lib/testing/hexBytes.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmhostsvcs/vmhs.h"

namespace {

// Eight lower-case hex pairs on each side of the dash, pairs parted by one space and none at
// either end: 23 + 1 + 23 = 47 characters. Upper-case digits do not match, which matters because a
// segment is looked up by its exact text.
const std::regex kSpacedUUID("([0-9a-f]{2} ){7}[0-9a-f]{2}-([0-9a-f]{2} ){7}[0-9a-f]{2}");

// Reads four bytes as a little-endian number, highest byte first: 04 03 02 01 gives 0x01020304.
// The cast to uint8 keeps a byte of 0x80 or more from being sign-extended into the bits above it.
// The caller sees to it that at + 3 lies inside the string.
uint32 Word(const std::string &bytes, size_t at) {
  uint32 v = 0;
  for (int i = 3; i >= 0; i--) {
    v = (v << 8) | (uint8)bytes[at + i];
  }
  return v;
}

// The returned text belongs to the caller, so it is copied and freed here. When the call fails,
// text is still null: the failure is recorded and the result is "", so a test goes on without a
// null pointer.
std::string StringProperty(QuillonHandle h, int32 id) {
  char *text = nullptr;
  EXPECT_EQ(QuillonHandle_GetProperties(h, id, &text, 0), QUILLON_OK);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

// --- Segments ----------------------------------------------------------------------

VmdbTestPoll *segmentTestLoop;

// Vmdb calls this while it waits, as a plain function pointer, so the loop has to come from a
// global. It turns the fixture's loop once and takes the time that took off the caller's budget:
// 50 ms left and 12 ms spent leaves 38. Overspending gives 0 and not a negative number, since -1
// means no limit and is left as it is.
void SegmentTestWait(int32 *remainingMs) {
  int64 before = WaitUntil_NowMs();
  segmentTestLoop->RunOnce(10);
  if (remainingMs != nullptr && *remainingMs != -1) {
    int64 took = WaitUntil_NowMs() - before;
    *remainingMs = took >= *remainingMs ? 0 : *remainingMs - (int32)took;
  }
}

// Fixture for the segment tests: it sets the wait function of the host's Vmdb context to one that
// turns the test's own loop, so that waits inside the library make progress on this thread. One
// job handle serves all operations in turn, which is why each must be completed before the next
// starts.
class QuillonTeamSegmentTest : public qtest::QuillonLibTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, where the base class builds its
  // host.
  QuillonTeamSegmentTest() { hostServices_ = true; }
  void SetUp() override {
    QuillonLibTest::SetUp();
    // The loop pointer has to be in place before the wait function is registered below, as that
    // function uses it without a check.
    segmentTestLoop = &loop_;
    host = QuillonHost_GetCurrent();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(Vmdb_SetCtxParam(host->ctx, VMDB_P_WAIT_FN, (UPtr)SegmentTestWait), 0);
    ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
  }
  // Handles go first, then the job, then the base's own state. The loop pointer is cleared last,
  // so a wait that happens during the teardown still has a loop to turn.
  void TearDown() override {
    for (QuillonHandle h : handles_) {
      Quillon_ReleaseHandle(h);
    }
    Quillon_ReleaseHandle(job_);
    QuillonLibTest::TearDown();
    segmentTestLoop = nullptr;
  }
  // Hands the caller's reference to the fixture, which drops it in TearDown; a kept handle must
  // not be released by the test as well. It returns the handle so that it can wrap the call that
  // makes it.
  QuillonHandle Keep(QuillonHandle h) {
    handles_.push_back(h);
    return h;
  }
  // Writes a minimal config, with extra appended as it stands, so each extra line needs its own
  // newline. A failure is recorded with ADD_FAILURE and reported as 0, because gtest's ASSERT
  // macros return without a value and cannot be used in a function with a result.
  QuillonHandle MakeVM(const std::string &name, const std::string &extra = "") {
    std::string cfg = dir_.Path(name + ".rux");
    qtest::WriteFile(cfg, "config.version = \"8\"\nvirtualHW.version = \"4\"\n" + extra);
    QuillonVM_Open(host_, nullptr, cfg.c_str(), 0, nullptr, job_);
    QuillonHandle vm = 0;
    if (!CompleteJob(job_) || QuillonJob_GetError(job_) != QUILLON_OK ||
        QuillonHandle_GetProperties(job_, QUILLON_PROP_JOB_HANDLE, &vm, 0) != QUILLON_OK) {
      ADD_FAILURE() << "VM " << name << " did not open";
      return 0;
    }
    return Keep(vm);
  }
  // Gives the job's error, or -1 when the job did not complete. The copy is released on either
  // path, so a caller neither uses nor keeps it afterwards.
  QuillonErrorCode Commit(QuillonHandle copy) {
    QuillonHandle_CommitEdit(copy, 0, job_);
    QuillonErrorCode err = CompleteJob(job_) ? QuillonJob_GetError(job_) : -1;
    Quillon_ReleaseHandle(copy);
    return err;
  }
  // The copy belongs to the caller, who passes it to Commit or to Keep; otherwise its reference
  // stays behind.
  QuillonHandle Edit(QuillonHandle team) {
    QuillonHandle copy = 0;
    EXPECT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
    return copy;
  }
  QuillonTeamState *State(QuillonHandle team) {
    void *state = nullptr;
    QuillonHandle_Lookup(team, QUILLON_HANDLETYPE_VMTEAM, &state);
    return static_cast<QuillonTeamState *>(state);
  }
  // The table of the team's segments as a member gets it.
  QuillonErrorCode Table(QuillonHandle team, int32 *count, std::string *table) {
    // The table is built while the team's record is locked, and the lock is dropped before
    // returning. A handle that cannot be locked as a team gives -1 and leaves count and table
    // untouched.
    QuillonHandleRecord *rec = nullptr;
    QuillonTeamState *state = QuillonVMTeam_Lock(team, &rec);
    if (state == nullptr) {
      return -1;
    }
    QuillonErrorCode err = QuillonVMTeam_BuildLANSegmentTable(state, count, table);
    QuillonHandle_Unlock(rec);
    return err;
  }
  // Writes the power bits straight into the VM's state, so a test can have a suspended or running
  // member without any VM process. The ASSERT inside ends this helper alone, hence the
  // ASSERT_NO_FATAL_FAILURE around its call.
  void SetPower(QuillonHandle vm, uint32 bits) {
    void *data = nullptr;
    QuillonHandleRecord *rec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, &data);
    ASSERT_NE(rec, nullptr);
    QuillonHandle_Lock(rec);
    static_cast<QuillonVMState *>(data)->powerState = bits;
    QuillonHandle_Unlock(rec);
  }

  QuillonHost *host = nullptr;
  QuillonHandle job_ = 0;
  std::vector<QuillonHandle> handles_;
};

TEST_F(QuillonTeamSegmentTest, SegmentsGetTheirOwnPVNsAndAreFoundByThemExactly) {
  std::string path = dir_.Path("t.vmtm");
  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, path.c_str(), &team), QUILLON_OK);
  QuillonHandle none = 0;
  // The team's own handle is refused: segments are added through a copy from BeginEdit.
  EXPECT_EQ(QuillonVMTeam_AddLANSegment(team, &none), QUILLON_HANDLE_NOT_EDITING);
  QuillonHandle copy = Edit(team);
  QuillonHandle first = 0, second = 0;
  ASSERT_EQ(QuillonVMTeam_AddLANSegment(copy, &first), QUILLON_OK);
  ASSERT_EQ(QuillonVMTeam_AddLANSegment(copy, &second), QUILLON_OK);
  std::string pvn1 = StringProperty(first, QUILLON_PROP_SEGMENT_PVN);
  std::string pvn2 = StringProperty(second, QUILLON_PROP_SEGMENT_PVN);
  EXPECT_TRUE(std::regex_match(pvn1, kSpacedUUID)) << pvn1;
  EXPECT_TRUE(std::regex_match(pvn2, kSpacedUUID)) << pvn2;
  EXPECT_NE(pvn1, pvn2);
  // Set through the segment's handle before the commit, the name becomes part of the edit and is
  // expected back from the file below. The second segment stays unnamed.
  EXPECT_EQ(QuillonHandle_SetProperties(first, QUILLON_PROP_SEGMENT_NAME, "lab", 0), QUILLON_OK);
  Quillon_ReleaseHandle(first);
  Quillon_ReleaseHandle(second);
  ASSERT_EQ(Commit(copy), QUILLON_OK);
  Quillon_ReleaseHandle(team);

  // Opened again from the file: the same segments, in the same order.
  ASSERT_EQ(QuillonVMTeam_Open(host_, path.c_str(), 0, &team), QUILLON_OK);
  Keep(team);
  int32 count = -1;
  ASSERT_EQ(QuillonVMTeam_GetNumLANSegments(team, &count), QUILLON_OK);
  ASSERT_EQ(count, 2);
  QuillonHandle found = 0;
  ASSERT_EQ(QuillonVMTeam_GetLANSegment(team, 0, &found), QUILLON_OK);
  EXPECT_EQ(StringProperty(found, QUILLON_PROP_SEGMENT_PVN), pvn1);
  EXPECT_EQ(StringProperty(found, QUILLON_PROP_SEGMENT_NAME), "lab");
  Quillon_ReleaseHandle(found);

  struct Case {
    const char *name;
    std::string pvn;
    bool found;
  };
  // This copy differs from pvn2 in the case of its letters and in nothing else, to show that the
  // lookup compares characters and not UUID values.
  std::string upper = pvn2;
  for (char &c : upper) {
    c = (char)toupper((unsigned char)c);
  }
  const Case finds[] = {
      {"the second's PVN", pvn2, true},
      {"the same PVN in upper case", upper, false},
      {"a PVN of no segment", "00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00", false},
  };
  for (const Case &c : finds) {
    SCOPED_TRACE(c.name);
    found = 0;
    // No match is not an error: the call returns QUILLON_OK and leaves the handle at 0. Callers
    // must therefore look at the handle, not at the return code alone.
    ASSERT_EQ(QuillonVMTeam_FindLANSegment(team, c.pvn.c_str(), &found), QUILLON_OK);
    EXPECT_EQ(found != 0, c.found);
    if (found != 0) {
      EXPECT_EQ(StringProperty(found, QUILLON_PROP_SEGMENT_PVN), pvn2);
    }
    Quillon_ReleaseHandle(found);
  }
  EXPECT_EQ(QuillonVMTeam_FindLANSegment(team, nullptr, &found), QUILLON_INVALID_ARG);
  // With two segments the valid indexes are 0 and 1, so 2 is the first one past the end.
  for (int32 index : {2, -1}) {
    SCOPED_TRACE(index);
    // A value other than 0, so that the check below shows the failing call itself cleared the
    // handle.
    found = 7;
    EXPECT_EQ(QuillonVMTeam_GetLANSegment(team, index, &found), QUILLON_INVALID_ARG);
    EXPECT_EQ(found, 0);
  }
  // found is 0 after the loop above, so this asks for the count of a handle that names no team.
  EXPECT_EQ(QuillonVMTeam_GetNumLANSegments(found, &count), QUILLON_INVALID_ARG);
}

TEST_F(QuillonTeamSegmentTest, APVNThatIsNoUUIDGivesNoHandle) {
  std::string path = dir_.Path("hand.vmtm");
  // Written by hand because AddLANSegment makes its own PVN. The first Network holds text that is
  // no UUID, the second a well-formed one.
  qtest::WriteFile(path, "<Quillon version=\"1\"><VMTeam><VMTeamId type=\"string\">x</VMTeamId>"
                         "<NetworkList><Network><PVN type=\"string\">no uuid</PVN></Network>"
                         "<Network><PVN type=\"string\">52 9d 4c 3a 8e 0f 11 d2-a4 5b 00 c0 4f 8e "
                         "7a 21</PVN></Network></NetworkList><VMList/></VMTeam></Quillon>");
  QuillonHandle team = 0;
  // One bad segment does not make the whole team unreadable: the open succeeds and the segment is
  // left out of the count. Node indexes in the file and segment indexes can therefore differ.
  ASSERT_EQ(QuillonVMTeam_Open(host_, path.c_str(), 0, &team), QUILLON_OK);
  Keep(team);
  int32 count = -1;
  ASSERT_EQ(QuillonVMTeam_GetNumLANSegments(team, &count), QUILLON_OK);
  EXPECT_EQ(count, 1); // the good one

  QuillonHandleRecord *rec = nullptr;
  // QuillonLanSegment_Open takes the team's record, so the record stays locked from here to the
  // unlock at the end.
  QuillonTeamState *state = QuillonVMTeam_Lock(team, &rec);
  ASSERT_NE(state, nullptr);
  ulm::NodeLib::Node *bad = nullptr;
  // Index 0 among the Network nodes is the malformed one, which the segment count above passed
  // over.
  ASSERT_EQ(QuillonFile_GetGroup(rec->file, state->networkList, "Network", 0, &bad), QUILLON_OK);
  // The count before the failing open; being equal afterwards shows that no half-made handle was
  // left behind.
  int32 live = QuillonHandleInt_LiveCount();
  QuillonHandle segment = 9;
  EXPECT_EQ(QuillonLanSegment_Open(rec, bad, &segment), QUILLON_INVALID_PROPERTY_VALUE);
  EXPECT_EQ(segment, 0);
  EXPECT_EQ(QuillonHandleInt_LiveCount(), live);
  QuillonHandle_Unlock(rec);
}

TEST_F(QuillonTeamSegmentTest, TheTableHoldsOneRecordPerSegment) {
  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  Keep(team);
  int32 count = -1;
  // Filled beforehand so that the size check proves the table was emptied, not merely left empty.
  std::string table = "x";
  ASSERT_EQ(Table(team, &count, &table), QUILLON_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(table.size(), 0u);

  // The copy is kept because this test discards the edit at its end and does not go through
  // Commit, which would release it.
  QuillonHandle copy = Keep(Edit(team));
  QuillonHandle a = 0, b = 0;
  ASSERT_EQ(QuillonVMTeam_AddLANSegment(copy, &a), QUILLON_OK);
  ASSERT_EQ(QuillonVMTeam_AddLANSegment(copy, &b), QUILLON_OK);
  Keep(a);
  Keep(b);
  // The property list is id and value in pairs, ended by the 0.
  ASSERT_EQ(QuillonHandle_SetProperties(a, QUILLON_PROP_SEGMENT_BANDWIDTH, 1000,
                                        QUILLON_PROP_SEGMENT_LOSS, 7, 0),
            QUILLON_OK);
  // Four different bytes in the bandwidth, so a swapped byte order or a field off by one shows up
  // in the comparison.
  ASSERT_EQ(QuillonHandle_SetProperties(b, QUILLON_PROP_SEGMENT_BANDWIDTH, 0x01020304,
                                        QUILLON_PROP_SEGMENT_LOSS, 100, 0),
            QUILLON_OK);
  ASSERT_EQ(Table(copy, &count, &table), QUILLON_OK);
  ASSERT_EQ(count, 2);
  // Two records of 117 bytes each, one after the other without a header or padding between them.
  ASSERT_EQ(table.size(), 234u);
  struct Want {
    QuillonHandle segment;
    uint32 bandwidth, loss;
  };
  const Want wants[] = {{a, 1000, 7}, {b, 0x01020304, 100}};
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    // Record i starts at i * 117: the first at 0, the second at 117.
    std::string r = table.substr(i * 117, 117);
    std::string pvn = StringProperty(wants[i].segment, QUILLON_PROP_SEGMENT_PVN);
    EXPECT_EQ(Word(r, 0), 1u);
    // The record carries its own length, the same 117 used to cut it out.
    EXPECT_EQ(Word(r, 4), 117u);
    EXPECT_EQ(r[8], '\0');
    // This field starts at byte 9, right after a single byte, so the fields are packed and not
    // aligned; Word reads them byte by byte for that reason.
    EXPECT_EQ(Word(r, 9), 0xFFFFFFFFu);
    // The PVN's field starts at 13 and the next one at 77, which leaves 64 bytes. A generated PVN
    // of 47 characters ends with its NUL at byte 60.
    EXPECT_EQ(r.substr(13, pvn.size() + 1), pvn + std::string(1, '\0'));
    // The one bandwidth of the segment is expected in three fields in a row, at 77, 81 and 85.
    EXPECT_EQ(Word(r, 77), wants[i].bandwidth);
    EXPECT_EQ(Word(r, 81), wants[i].bandwidth);
    EXPECT_EQ(Word(r, 85), wants[i].bandwidth);
    EXPECT_EQ(Word(r, 89), 1u);
    EXPECT_EQ(Word(r, 93), wants[i].loss);
    EXPECT_EQ(Word(r, 97), 1u);
    EXPECT_EQ(Word(r, 101), 1u);
    // The last twelve bytes are zero and close the record: 105 + 12 = 117.
    EXPECT_EQ(r.substr(105), std::string(12, '\0'));
  }

  // A PVN fills its field with its NUL at most; one longer is never cut.
  struct Case {
    const char *name;
    size_t length;
    QuillonErrorCode want;
  };
  const Case cases[] = {
      {"63 characters and the NUL fit", 63, QUILLON_OK},
      {"64 characters leave no room for the NUL", 64, QUILLON_INVALID_PROPERTY_VALUE},
      {"a much longer one", 200, QUILLON_INVALID_PROPERTY_VALUE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string pvn(c.length, 'p');
    // The property itself accepts a PVN of any of these lengths; the limit is enforced when the
    // table is built.
    ASSERT_EQ(QuillonHandle_SetProperties(a, QUILLON_PROP_SEGMENT_PVN, pvn.c_str(), 0), QUILLON_OK);
    table = "x";
    EXPECT_EQ(Table(copy, &count, &table), c.want);
    if (c.want == QUILLON_OK) {
      ASSERT_EQ(table.size(), 234u);
      // Bytes 13 to 76 are the whole field: 63 characters and the NUL make exactly 64, with
      // nothing to spare.
      EXPECT_EQ(table.substr(13, 64), pvn + std::string(1, '\0'));
    } else {
      // One PVN that is too long fails the whole table, although segment b is still fine: a member
      // gets all records or none, and the count goes back to 0 with them.
      EXPECT_EQ(table.size(), 0u);
      EXPECT_EQ(count, 0);
    }
  }
  EXPECT_EQ(QuillonHandle_DiscardEdit(copy), QUILLON_OK);
}

TEST_F(QuillonTeamSegmentTest, ASegmentInUseByASuspendedMemberStays) {
  // The adapter has to be present in the config, as the test later ties it to the segment through
  // its node in Vmdb.
  QuillonHandle vm = MakeVM("a", "ethernet0.present = \"TRUE\"\n");
  ASSERT_NE(vm, 0);
  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  Keep(team);
  QuillonHandle copy = Edit(team);
  ASSERT_EQ(QuillonVMTeam_AddVM(copy, vm), QUILLON_OK);
  QuillonHandle segment = 0;
  ASSERT_EQ(QuillonVMTeam_AddLANSegment(copy, &segment), QUILLON_OK);
  // The PVN is saved as text because the segment's handle is released here; each round below finds
  // the segment again by it.
  std::string pvn = StringProperty(segment, QUILLON_PROP_SEGMENT_PVN);
  Quillon_ReleaseHandle(segment);
  ASSERT_EQ(Commit(copy), QUILLON_OK);

  // The member's adapter goes onto the segment.
  char *node = nullptr;
  ASSERT_EQ(QuillonHandle_GetVmdb(vm, nullptr, &node, nullptr), QUILLON_OK);
  std::string nic = std::string(node) + "rux/cfgState/val/dev/#_nic0/class/nic/";
  free(node);
  // The adapter is first switched to the pvn kind of connection, then given the segment's PVN.
  // That PVN is what links a member to a segment.
  ASSERT_EQ(Vmdb_Set(host->ctx, (nic + "hostif/").c_str(), "pvn"), 0);
  ASSERT_EQ(Vmdb_Set(host->ctx, (nic + "hostif/pvn/pvnID/").c_str(), pvn.c_str()), 0);

  struct Case {
    const char *name;
    uint32 power;
    QuillonErrorCode want;
  };
  // The case that succeeds must come last: once it is committed the segment is gone, and a later
  // round could not find it.
  const Case cases[] = {
      {"suspended", QUILLON_VMPOWER_SUSPENDED, QUILLON_REMOVE_NETWORK_IN_USE},
      {"powered on", QUILLON_VMPOWER_POWERED_ON, QUILLON_REMOVE_NETWORK_IN_USE},
      {"powered off", QUILLON_VMPOWER_POWERED_OFF, QUILLON_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetPower(vm, c.power));
    copy = Edit(team);
    ASSERT_EQ(QuillonVMTeam_FindLANSegment(copy, pvn.c_str(), &segment), QUILLON_OK);
    ASSERT_NE(segment, 0);
    // The member's power state decides: a suspended VM counts as using the segment just as a
    // running one does.
    EXPECT_EQ(QuillonVMTeam_RemoveLANSegment(copy, segment), c.want);
    Quillon_ReleaseHandle(segment);
    int32 count = -1;
    EXPECT_EQ(QuillonVMTeam_GetNumLANSegments(copy, &count), QUILLON_OK);
    // A refused removal leaves the copy as it was, with its one segment, and the copy can still be
    // committed.
    EXPECT_EQ(count, c.want == QUILLON_OK ? 0 : 1);
    ASSERT_EQ(Commit(copy), QUILLON_OK);
  }
  // The same is checked on the team's own handle and then in its file, since the counts in the
  // loop were those of the edit copies.
  int32 count = -1;
  EXPECT_EQ(QuillonVMTeam_GetNumLANSegments(team, &count), QUILLON_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(qtest::ReadFile(dir_.Path("t.vmtm")).find("<Network>"), std::string::npos);
}

// --- Power -------------------------------------------------------------------------

// One line of a stand-in's log: "request <ms> op <op> options <o> body <hex>".
struct Request {
  int64 ms;
  uint32 op, options;
  // Kept as hex, two characters per byte, and "" for a request without a body.
  std::string body;
};

// Host services in the library's process, on the worker threads, which start
// the stand-in VM processes; each stand-in logs to "<name>.rux.log" in logs/.
class QuillonTeamPowerTest : public qtest::QuillonLibTest, public qtest::JobSteps {
 protected:
  QuillonTeamPowerTest() {
    standalone_ = true;
    hostServices_ = true;
  }
  void SetUp() override {
    rux_ = std::make_unique<qtest::ScopedEnv>("QORVEX_RUX_FULLPATH", QORVEX_RUX_STANDIN);
    QuillonLibTest::SetUp();
    logs_ = dir_.Path("logs");
    mkdir(logs_.c_str(), 0755);
    ruxLog_ = std::make_unique<qtest::ScopedEnv>("QORVEX_RUX_STANDIN_LOG", logs_.c_str());
    qtest::MakeSafeTmpDir();
    arg_ = "--automation-dir=" + places_.Run();
    // The argument list ends with a null pointer.
    const char *argv[] = {arg_.c_str(), nullptr};
    ASSERT_EQ(VMHS_SetRuxExtraArgs(QuillonHost_GetCurrent()->vmhs, argv), 0);
    MakeJob();
  }
  void TearDown() override {
    // VM and team handles go before the jobs and the library. The two environment settings are
    // undone last, in the reverse of the order they were made.
    for (QuillonHandle h : handles_) {
      Quillon_ReleaseHandle(h);
    }
    ReleaseJobs();
    QuillonLibTest::TearDown();
    ruxLog_.reset();
    rux_.reset();
  }
  QuillonHandle Keep(QuillonHandle h) {
    handles_.push_back(h);
    return h;
  }
  // The results of the job awaited last: {VM, error} each.
  std::vector<std::pair<QuillonHandle, QuillonErrorCode>> Results() {
    return qtest::JobResults(last_);
  }
  std::string Cfg(const std::string &name) { return dir_.Path(name + ".rux"); }
  QuillonHandle MakeVM(const std::string &name) {
    qtest::WriteFile(Cfg(name), "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                                "guestOS = \"otherlinux\"\n");
    // Await leaves the finished job in last_, so the handle is read from there; job_ is then the
    // one for the next operation.
    QuillonVM_Open(host_, nullptr, Cfg(name).c_str(), 0, nullptr, job_);
    QuillonHandle vm = 0;
    if (Await() != QUILLON_OK ||
        QuillonHandle_GetProperties(last_, QUILLON_PROP_JOB_HANDLE, &vm, 0) != QUILLON_OK) {
      ADD_FAILURE() << "VM " << name << " did not open";
      return 0;
    }
    return Keep(vm);
  }
  // How one member starts: its group, its start completion and its delay in seconds. The delay
  // holds up the next group when completion is 1; with another value it is not waited for.
  struct Member {
    QuillonHandle vm;
    int32 group, completion, delay;
  };
  // A committed team of the members, with one segment when asked.
  QuillonHandle MakeTeam(const std::vector<Member> &members, bool segment) {
    QuillonHandle team = 0, copy = 0;
    EXPECT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
    EXPECT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
    for (const Member &m : members) {
      EXPECT_EQ(QuillonVMTeam_AddVM(copy, m.vm), QUILLON_OK);
      QuillonHandle member = 0;
      // The member's index comes from its address in the vector, so the loop must go by reference.
      // It relies on AddVM putting each VM at the end, so that the third member added is found at
      // index 2.
      EXPECT_EQ(QuillonVMTeam_GetVM(copy, (int32)(&m - &members[0]), &member), QUILLON_OK);
      EXPECT_EQ(QuillonVMTeam_SetVMStartOptions(copy, member, m.group, m.completion, m.delay),
                QUILLON_OK);
      Quillon_ReleaseHandle(member);
    }
    if (segment) {
      QuillonHandle s = 0;
      EXPECT_EQ(QuillonVMTeam_AddLANSegment(copy, &s), QUILLON_OK);
      EXPECT_EQ(QuillonHandle_SetProperties(s, QUILLON_PROP_SEGMENT_BANDWIDTH, 2000,
                                            QUILLON_PROP_SEGMENT_LOSS, 3, 0),
                QUILLON_OK);
      Quillon_ReleaseHandle(s);
    }
    QuillonHandle_CommitEdit(copy, 0, job_);
    EXPECT_EQ(Await(), QUILLON_OK);
    Quillon_ReleaseHandle(copy);
    // The team is the last handle kept, which a test that wants to release it itself relies on
    // when it pops the list.
    return Keep(team);
  }
  std::string Log(const std::string &name) {
    return qtest::ReadFile(logs_ + "/" + name + ".rux.log");
  }
  std::vector<Request> Requests(const std::string &name) {
    std::vector<Request> out;
    std::istringstream in(Log(name));
    std::string line;
    while (std::getline(in, line)) {
      Request r;
      char body[4096] = "";
      // Three converted fields are enough: with an empty body %s finds nothing and sscanf returns
      // 3. Other lines, such as the listenedAt one, do not match and are skipped. The body is cut
      // at 4095 characters; a table of two segments needs 468.
      if (sscanf(line.c_str(), "request %lld op %u options %u body %4095s",
                 reinterpret_cast<long long *>(&r.ms), &r.op, &r.options, body) >= 3) {
        r.body = body;
        out.push_back(r);
      }
    }
    return out;
  }
  // When the stand-in began to listen; -1 when it did not.
  int64 ListenedAt(const std::string &name) {
    std::string log = Log(name);
    size_t at = log.find("listenedAt ");
    // 11 is the length of "listenedAt " with its space, so atoll starts at the first digit.
    return at == std::string::npos ? -1 : atoll(log.c_str() + at + 11);
  }
  // Gives the first request with that op. The pointer goes into the caller's vector, so the vector
  // has to outlive it; a temporary will do just for a comparison with nullptr.
  const Request *Find(const std::vector<Request> &requests, uint32 op) {
    for (const Request &r : requests) {
      if (r.op == op) {
        return &r;
      }
    }
    return nullptr;
  }
  // The result is a set of bits, to be tested with & and not compared as a whole. The default id
  // is for VM handles; a team is asked with QUILLON_PROP_VMTEAM_POWER_STATE.
  uint32 Power(QuillonHandle h, int32 id = 60029) {
    int32 power = 0;
    EXPECT_EQ(QuillonHandle_GetProperties(h, id, &power, 0), QUILLON_OK);
    return (uint32)power;
  }

  std::unique_ptr<qtest::ScopedEnv> rux_, ruxLog_;
  cnxTest::ScopedPlaces places_;
  std::string logs_, arg_;
  std::vector<QuillonHandle> handles_;
};

TEST_F(QuillonTeamPowerTest, GroupsRunInTurnWithTheirTablesAndDelays) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b"), c = MakeVM("c"), d = MakeVM("d");
  ASSERT_NE(d, 0);
  // d cannot start: its power-on fails, and stops nothing else.
  QuillonHandle copy = 0;
  ASSERT_EQ(QuillonHandle_BeginEdit(d, 0, &copy), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_SetProperties(copy, 60007, TRUE, 0), QUILLON_OK);
  QuillonHandle_CommitEdit(copy, 0, job_);
  ASSERT_EQ(Await(), QUILLON_OK);
  Quillon_ReleaseHandle(copy);
  // Group 0 is a, b and d, each with a delay of one second; group 1 is c alone, without a delay.
  QuillonHandle team = MakeTeam({{a, 0, 1, 1}, {b, 0, 1, 1}, {c, 1, 1, 0}, {d, 0, 1, 1}}, true);
  ASSERT_NE(team, 0);
  // a runs already: it still gets its table, and its delay holds up group 1.
  QuillonVM_PowerOn(a, 0, nullptr, QUILLON_LAUNCH_VMDB, nullptr, job_);
  ASSERT_EQ(Await(), QUILLON_OK) << Log("a");
  // Powering on a VM by itself sends no table, so the first request in a's log below comes from
  // the team's operation.
  ASSERT_TRUE(Requests("a").empty());

  QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_VMDB, job_);
  // The bit is set by the time the call returns, before the job is awaited.
  EXPECT_TRUE(Power(team, QUILLON_PROP_VMTEAM_POWER_STATE) & QUILLON_VMPOWER_POWERING_ON);
  EXPECT_NE(Await(), -1); // its error is that of whichever member reported first
  auto results = Results();
  ASSERT_EQ(results.size(), 4u);
  for (const auto &r : results) {
    // Every member has its own result, including a, which was already on. The failure of d shows
    // up in its own entry and leaves the others at QUILLON_OK.
    EXPECT_EQ(r.second, r.first == d ? QUILLON_CANNOT_START_READ_ONLY_VM : QUILLON_OK) << r.first;
  }
  for (QuillonHandle vm : {a, b, c}) {
    EXPECT_TRUE(Power(vm) & QUILLON_VMPOWER_POWERED_ON) << vm;
  }
  // d was refused before any process was started for it, so it has no listening time.
  EXPECT_EQ(ListenedAt("d"), -1);

  // Group 0 got its tables (options 1) before group 1 started, and group 1
  // waited their delays of a second.
  int64 start = ListenedAt("c");
  ASSERT_GT(start, 0) << Log("c");
  for (const char *name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    std::vector<Request> requests = Requests(name);
    const Request *table = Find(requests, 30);
    ASSERT_NE(table, nullptr) << Log(name);
    EXPECT_EQ(table->options, 1u);
    std::vector<uint8_t> body = qtest::FromHex(table->body);
    ASSERT_EQ(body.size(), 117u);
    std::string bytes(body.begin(), body.end());
    EXPECT_EQ(Word(bytes, 77), 2000u);
    EXPECT_EQ(Word(bytes, 93), 3u);
    // c is left out because its own table can be sent only once it listens, which is after start.
    if (std::string(name) != "c") {
      EXPECT_LT(table->ms, start);
      // The delay is 1000 ms; the 100 ms of slack allow for the time between the steps and their
      // log lines. A table at 5000 and c listening at 5900 passes, 5899 fails.
      EXPECT_GE(start - table->ms, 900) << "group 1 did not wait the delay";
    }
  }
  EXPECT_EQ(Power(team, QUILLON_PROP_VMTEAM_POWER_STATE) & QUILLON_VMPOWER_POWERING_ON, 0u);

  // A commit sends the new table to the running members, with options 0.
  ASSERT_EQ(QuillonHandle_BeginEdit(team, 0, &copy), QUILLON_OK);
  QuillonHandle s = 0;
  ASSERT_EQ(QuillonVMTeam_AddLANSegment(copy, &s), QUILLON_OK);
  Quillon_ReleaseHandle(s);
  QuillonHandle_CommitEdit(copy, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  Quillon_ReleaseHandle(copy);
  for (const char *name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    std::vector<Request> requests = Requests(name);
    // One table from the team's power-on and one from this commit, with nothing else between them.
    ASSERT_EQ(requests.size(), 2u) << Log(name);
    EXPECT_EQ(requests[1].op, 30u);
    EXPECT_EQ(requests[1].options, 0u);
    // Two segments now: 2 * 117 = 234 bytes, and two hex characters for each byte.
    EXPECT_EQ(requests[1].body.size(), 2u * 234);
  }

  // Power off: group 1 first.
  QuillonVMTeam_PowerOff(team, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  // Three results and not four: d never ran, so power off passes it by.
  EXPECT_EQ(Results().size(), 3u);
  std::vector<Request> ra = Requests("a"), rb = Requests("b"), rc = Requests("c");
  const Request *offA = Find(ra, 1);
  const Request *offB = Find(rb, 1);
  const Request *offC = Find(rc, 1);
  ASSERT_TRUE(offA != nullptr && offB != nullptr && offC != nullptr);
  // The stand-ins log in milliseconds: a member whose turn comes after another's
  // may log its request in the same millisecond, never in an earlier one.
  EXPECT_LE(offC->ms, offA->ms);
  EXPECT_LE(offC->ms, offB->ms);
}

// Reset runs the smallest group first and gives each member its table
// again; suspend runs the largest first.
TEST_F(QuillonTeamPowerTest, ResetAndSuspendRunTheGroupsInTheirOrder) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b");
  ASSERT_NE(b, 0);
  QuillonHandle team = MakeTeam({{a, 0, 1, 0}, {b, 1, 1, 0}}, false);
  QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_VMDB, job_);
  ASSERT_EQ(Await(), QUILLON_OK);
  struct Step {
    const char *name;
    // Lambdas without captures turn into plain function pointers, which lets the table hold calls
    // that differ only in their name.
    void (*run)(QuillonHandle team, QuillonHandle job);
    uint32 op;
    bool smallestFirst;
    bool on; // the members after it
  };
  // The order matters: reset needs both members running and leaves them so, while suspend ends
  // with them off and could not be followed by a reset here.
  const Step steps[] = {
      {"reset", [](QuillonHandle t, QuillonHandle j) { QuillonVMTeam_Reset(t, 0, j); }, 2, true,
       true},
      {"suspend", [](QuillonHandle t, QuillonHandle j) { QuillonVMTeam_Suspend(t, 0, j); }, 3,
       false, false},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    step.run(team, job_);
    EXPECT_EQ(Await(), QUILLON_OK);
    EXPECT_EQ(Results().size(), 2u);
    std::vector<Request> ra = Requests("a"), rb = Requests("b");
    const Request *opA = Find(ra, step.op);
    const Request *opB = Find(rb, step.op);
    ASSERT_TRUE(opA != nullptr && opB != nullptr) << Log("a") << Log("b");
    // In milliseconds, as above: the later turn never logs before the earlier.
    if (step.smallestFirst) {
      EXPECT_LE(opA->ms, opB->ms);
    } else {
      EXPECT_LE(opB->ms, opA->ms);
    }
    for (QuillonHandle vm : {a, b}) {
      EXPECT_EQ((Power(vm) & QUILLON_VMPOWER_POWERED_ON) != 0, step.on) << vm;
    }
    // After a reset each member had its table again: once for power on, once now.
    size_t tables = 0;
    for (const Request &r : ra) {
      tables += r.op == 30 ? 1 : 0;
    }
    // This holds in both rounds: the reset adds the second table, and the suspend after it adds
    // none.
    EXPECT_EQ(tables, 2u);
  }
  // Members that are not on need no power off.
  QuillonVMTeam_PowerOff(team, 0, job_);
  EXPECT_EQ(Await(), QUILLON_ERROR_BAD_VM_INDEX);
}

// A member whose start completion is not 1 waits no delay, so its group ends.
TEST_F(QuillonTeamPowerTest, AStartCompletionOtherThanOneWaitsForNoDelay) {
  QuillonHandle a = MakeVM("a");
  ASSERT_NE(a, 0);
  QuillonHandle team = MakeTeam({{a, 0, 0, QUILLON_VMTEAM_MAX_START_DELAY}}, false);
  // A member that is not on gets no table when asked.
  QuillonVMTeam_SendLANSegmentsToVM(team, a, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  QuillonVMTeam_SendLANSegmentsToVM(team, 0, job_);
  EXPECT_EQ(Await(), QUILLON_INVALID_ARG);
  int64 began = WaitUntil_NowMs();
  QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_VMDB, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  EXPECT_LT(WaitUntil_NowMs() - began, 30000);
  // Without segments the table is empty, but it is sent.
  std::vector<Request> requests = Requests("a");
  const Request *table = Find(requests, 30);
  ASSERT_NE(table, nullptr) << Log("a");
  // An empty table still makes a log line, one that Requests accepts with three fields.
  EXPECT_EQ(table->body, "");
  // Asked for, the running member gets it again.
  QuillonVMTeam_SendLANSegmentsToVM(team, a, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  requests = Requests("a");
  ASSERT_EQ(requests.size(), 2u) << Log("a");
  EXPECT_EQ(requests[1].op, 30u);
  EXPECT_EQ(requests[1].options, 1u);
  // All on: done at once, without a result, and nothing is sent.
  QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_VMDB, job_);
  // This is the error of a team operation that finds no member to act on. It is an outcome that
  // callers must expect, not a sign of a broken team.
  EXPECT_EQ(Await(), QUILLON_ERROR_BAD_VM_INDEX);
  EXPECT_TRUE(Results().empty());
  EXPECT_EQ(Requests("a").size(), 2u);
  QuillonVMTeam_PowerOff(team, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  EXPECT_EQ(Results().size(), 1u);
  // All off: the same.
  QuillonVMTeam_PowerOff(team, 0, job_);
  EXPECT_EQ(Await(), QUILLON_ERROR_BAD_VM_INDEX);
  EXPECT_TRUE(Results().empty());
  // Two tables and the one power off; the second power off reached nobody.
  EXPECT_EQ(Requests("a").size(), 3u);
}

TEST_F(QuillonTeamPowerTest, ATeamLetGoOfDuringADelayStaysUntilItEnds) {
  QuillonHandle a = MakeVM("a");
  ASSERT_NE(a, 0);
  QuillonHandle team = MakeTeam({{a, 0, 1, 1}}, false);
  // Drops the team that MakeTeam kept last; the VM's handle stays in the list and is released in
  // TearDown.
  handles_.pop_back();          // the test lets go of it itself
  Quillon_ReleaseHandle(last_); // the commit's result names the team
  last_ = 0;
  QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_VMDB, job_);
  Quillon_ReleaseHandle(team);
  // The id may still be used after the test's release because the running operation holds a
  // reference. The member's delay of one second keeps that operation under way long enough to
  // look.
  EXPECT_EQ(QuillonHandle_GetRefCount(team), 1); // the operation's own
  EXPECT_EQ(Await(), QUILLON_OK);
  ASSERT_EQ(Results().size(), 1u);
  // Once the operation and its timer are over, the team goes (its id may
  // name a new handle by then).
  int64 deadline = WaitUntil_NowMs() + 10000;
  // The loop goes by the type and not the reference count, since the id stops naming a team as
  // soon as the last reference is dropped. The deadline keeps a leaked reference from hanging the
  // test.
  while (QuillonHandle_GetType(team) == QUILLON_HANDLETYPE_VMTEAM &&
         WaitUntil_RemainingMs(deadline) > 0) {
    QuillonAsyncOp_LockPoll();
    QuillonAsyncOp_UnlockPoll();
    sched_yield();
  }
  EXPECT_NE(QuillonHandle_GetType(team), QUILLON_HANDLETYPE_VMTEAM);
  // The member is still running after its team is gone, and is powered off through its own handle.
  QuillonVM_PowerOff(a, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
}

TEST_F(QuillonTeamPowerTest, ANewOperationDropsTheOneUnderWay) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b");
  ASSERT_NE(b, 0);
  QuillonHandle team = MakeTeam({{a, 0, 1, 2}, {b, 1, 1, 0}}, false);
  // The fixture's job goes to the power-on and a new one takes its place, so that two operations
  // can be outstanding at once. From here on the test owns first and must release it.
  QuillonHandle first = job_;
  ASSERT_EQ(QuillonJob_Create(&job_), QUILLON_OK);
  QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_VMDB, first);
  // Once a runs and waits its delay, power off takes over; the power-on ends
  // with what it has.
  int64 deadline = WaitUntil_NowMs() + 30000;
  // The table in a's log is the sign that a is up. Its delay of two seconds then leaves time to
  // start the power off before group 1 has its turn.
  while (Find(Requests("a"), 30) == nullptr && WaitUntil_RemainingMs(deadline) > 0) {
    WaitUntil_Fd(-1, 0, 20, nullptr);
  }
  QuillonVMTeam_PowerOff(team, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  Bool complete = FALSE;
  int64 until = WaitUntil_NowMs() + 10000;
  while (QuillonJob_IsComplete(first, &complete) == QUILLON_OK && !complete &&
         WaitUntil_RemainingMs(until) > 0) {
    // Await serves the fixture's job, so this one is waited for by hand, through its wakeup
    // descriptor and with a time limit.
    WaitUntil_Fd(QuillonJob_GetWakeupFd(first), POLLIN, WaitUntil_RemainingMs(until), nullptr);
  }
  EXPECT_TRUE(complete);
  Quillon_ReleaseHandle(first);
  // Looked at after both jobs are over, when a late start of group 1 would have shown in the log.
  EXPECT_EQ(ListenedAt("b"), -1) << "group 1 was started after all";
  EXPECT_FALSE(Power(a) & QUILLON_VMPOWER_POWERED_ON);
}

// A running member without a snapshot of the handle's name is neither
// reverted nor powered off: it gets 13003, the member that has it reverts.
TEST_F(QuillonTeamPowerTest, ARevertLeavesAMemberWithoutThatSnapshotRunning) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b");
  ASSERT_NE(b, 0);
  QuillonHandle team = MakeTeam({{a, 0, 1, 0}, {b, 0, 1, 0}}, false);
  // a gets the snapshot while it is off and b never gets one, so the members differ both in power
  // and in what they can revert to.
  QuillonVM_CreateSnapshot(a, "s", nullptr, 0, job_);
  ASSERT_EQ(Await(), QUILLON_OK);
  QuillonVM_PowerOn(b, 0, nullptr, QUILLON_LAUNCH_VMDB, nullptr, job_);
  ASSERT_EQ(Await(), QUILLON_OK) << Log("b");
  QuillonHandle s = 0;
  ASSERT_EQ(QuillonVMTeam_GetRootSnapshot(team, 0, &s), QUILLON_OK);
  ASSERT_NE(s, 0);
  QuillonVMTeam_RevertToSnapshot(team, s, 0, job_);
  // The members end differently and the job's error may be either one's, so this checks just that
  // the job completed.
  EXPECT_NE(Await(), -1);
  auto results = Results();
  // The results may come in any order, so both lists are sorted before they are compared.
  std::sort(results.begin(), results.end());
  std::vector<std::pair<QuillonHandle, QuillonErrorCode>> expected = {
      {a, QUILLON_OK}, {b, QUILLON_SNAPSHOT_NOTFOUND}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(results, expected);
  // No op 1 in its log means b was not powered off on the way, even for a moment.
  EXPECT_EQ(Find(Requests("b"), 1), nullptr) << Log("b");
  EXPECT_TRUE(Power(b) & QUILLON_VMPOWER_POWERED_ON);
  Bool current = FALSE;
  EXPECT_EQ(QuillonHandle_GetProperties(s, QUILLON_PROP_SNAPSHOT_IS_CURRENT, &current, 0),
            QUILLON_OK);
  EXPECT_TRUE(current);
  Quillon_ReleaseHandle(s);
}

// Mode 1: the desktop program in QORVEX_BINDIR gets the team file.
TEST_F(QuillonTeamPowerTest, LaunchModeOneHandsTheTeamFileToTheDesktopProgram) {
  std::string bin = dir_.Path("bin");
  mkdir(bin.c_str(), 0755);
  std::string args = dir_.Path("args");
  std::string script = bin + "/qorvex";
  // The script writes its own path and then its arguments, one per line, to a .part file and
  // renames that when it is complete. The wait below looks for the final name and so cannot read
  // half a file.
  qtest::WriteFile(script, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > " + args +
                               ".part\nmv " + args + ".part " + args + "\n");
  chmod(script.c_str(), 0755);
  qtest::ScopedEnv bindir("QORVEX_BINDIR", (bin + "/").c_str());
  QuillonHandle a = MakeVM("a");
  QuillonHandle team = MakeTeam({{a, 0, 1, 0}}, false);
  QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_UI, job_);
  EXPECT_EQ(Await(5000), QUILLON_OK);
  auto results = Results();
  ASSERT_EQ(results.size(), 1u);
  // One result for the whole launch, with 0 in place of a VM: this process started a program, not
  // the members.
  EXPECT_EQ(results[0].first, 0);
  int64 deadline = WaitUntil_NowMs() + 10000;
  // The job ends without waiting for the program to do its work, so the file may appear some time
  // later.
  while (!File_Exists(args.c_str()) && WaitUntil_RemainingMs(deadline) > 0) {
    WaitUntil_Fd(-1, 0, 20, nullptr);
  }
  EXPECT_EQ(qtest::ReadFile(args), bin + "/qorvex\n-q\n-x\n" + dir_.Path("t.vmtm") + "\n");
  EXPECT_FALSE(Power(a) & QUILLON_VMPOWER_POWERING_ON);

  // Both variables are unset until the end of the test, on top of the earlier bindir setting.
  qtest::ScopedEnv noBindir("QORVEX_BINDIR", nullptr);
  qtest::ScopedEnv noInstall("VMINSTALL", nullptr);
  char *program = QuillonVM_FindUIProgram();
  // A machine may have the desktop program elsewhere, so the error is checked only when the search
  // finds none. Otherwise the call would start a real program.
  if (program == nullptr) {
    QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_UI, job_);
    EXPECT_EQ(Await(5000), QUILLON_ERROR_CANNOT_CONNECT_TO_VM);
  }
  free(program);
  // A handle of 0 is refused in this mode too, whether or not a program was found.
  QuillonVMTeam_PowerOn(0, 0, nullptr, QUILLON_LAUNCH_UI, job_);
  EXPECT_EQ(Await(5000), QUILLON_INVALID_ARG);
}

// Mode 1 with our desktop program as "qorvex": it opens the team file with
// this library and powers the team on group by group through host services
// of its own; it ends once every member is off.
TEST_F(QuillonTeamPowerTest, TheDesktopProgramPowersTheTeamOn) {
  QuillonHandle a = MakeVM("a"), b = MakeVM("b");
  ASSERT_NE(b, 0);
  MakeTeam({{a, 0, 1, 0}, {b, 1, 1, 0}}, true);
  // Nothing of this process holds the VMs registered any more.
  for (QuillonHandle h : handles_) {
    Quillon_ReleaseHandle(h);
  }
  handles_.clear();
  std::string bin = dir_.Path("bin");
  mkdir(bin.c_str(), 0755);
  ASSERT_EQ(symlink(QORVEX_DESKTOP_STANDIN, (bin + "/qorvex").c_str()), 0);
  std::string desktopLog = dir_.Path("desktop.log");
  qtest::ScopedEnv bindir("QORVEX_BINDIR", (bin + "/").c_str());
  qtest::ScopedEnv log("QORVEX_DESKTOP_STANDIN_LOG", desktopLog.c_str());
  qtest::ScopedEnv run("QORVEX_DESKTOP_STANDIN_RUN_DIR", places_.Run().c_str());

  std::string path = dir_.Path("t.vmtm");
  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_Open(host_, path.c_str(), QUILLON_VMOPEN_OFFLINE, &team), QUILLON_OK);
  QuillonVMTeam_PowerOn(team, 0, nullptr, QUILLON_LAUNCH_UI, job_);
  EXPECT_EQ(Await(5000), QUILLON_OK);
  // Released straight after the launch: from here the power-on goes on in the other process and
  // needs nothing from this one.
  Quillon_ReleaseHandle(team);
  // A line the program writes once every member is on.
  auto logged = [&](const std::string &line, int ms) {
    int64 deadline = WaitUntil_NowMs() + ms;
    while (qtest::ReadFile(desktopLog).find(line) == std::string::npos &&
           WaitUntil_RemainingMs(deadline) > 0) {
      WaitUntil_Fd(-1, 0, 50, nullptr);
    }
    return qtest::ReadFile(desktopLog).find(line) != std::string::npos;
  };
  // The 0 and the newline belong to the text looked for, so a line with another result does not
  // pass for success.
  ASSERT_TRUE(logged("powerOnTeam 0\n", 60000)) << qtest::ReadFile(desktopLog);
  EXPECT_NE(qtest::ReadFile(desktopLog).find("start " + path + "\nopenTeam 0\n"),
            std::string::npos);
  std::vector<Request> ra = Requests("a");
  const Request *table = Find(ra, 30);
  ASSERT_NE(table, nullptr) << Log("a");
  EXPECT_EQ(table->options, 1u);
  // One segment here: 117 bytes written as 234 hex characters, not the 234 bytes of a table with
  // two segments.
  EXPECT_EQ(table->body.size(), 234u);
  // The delays are 0 in this team, so the order is checked and no gap is asked for.
  EXPECT_LT(table->ms, ListenedAt("b")) << "group 1 started before group 0 was done";

  // Powered off from here, the processes end, and with them the program.
  ASSERT_EQ(QuillonVMTeam_Open(host_, path.c_str(),
                               QUILLON_VMOPEN_OFFLINE | QUILLON_VMTEAMOPEN_WAIT, &team),
            QUILLON_OK);
  QuillonVMTeam_PowerOff(team, 0, job_);
  EXPECT_EQ(Await(), QUILLON_OK);
  // Both members are found running and powered off, though another process started them.
  EXPECT_EQ(Results().size(), 2u);
  Quillon_ReleaseHandle(team);
  // The program's last line is waited for, so the test does not end while it still uses the
  // directory.
  EXPECT_TRUE(logged("poweredOff\n", 30000)) << qtest::ReadFile(desktopLog);
}

} // namespace
