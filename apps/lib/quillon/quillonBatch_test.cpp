// Batch handles: the new batch file, one handle per file, entries added whole
// or not at all through a working copy, what an entry holds once committed
// and what it gives back, removing entries, and deleting a batch.
#include "apps/lib/quillon/quillonBatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonScript.h"
#include "apps/lib/quillon/quillonTeam.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "apps/lib/quillon/quillonVM.h"
#include "lib/file/file.h"

namespace {

// Common ground of the batch tests: helpers that make batches, edit and commit them, and open a VM
// without a running host service. Handles passed to Keep live until the test ends; working copies
// and jobs are released by the helpers.
class QuillonBatchTest : public qtest::QuillonLibTest {
 protected:
  // The kept handles go before the base fixture takes down its own state.
  void TearDown() override {
    for (QuillonHandle h : handles_) {
      Quillon_ReleaseHandle(h);
    }
    QuillonLibTest::TearDown();
  }
  // Takes over one reference per call, so a handle that was handed out twice has to be kept twice.
  QuillonHandle Keep(QuillonHandle h) {
    handles_.push_back(h);
    return h;
  }
  // Uses EXPECT_EQ because a gtest ASSERT cannot be used in a function that returns a value. After
  // a failure the test goes on with handle 0.
  QuillonHandle NewBatch(const std::string &name) {
    QuillonHandle batch = 0;
    EXPECT_EQ(QuillonBatch_Create(host_, dir_.Path(name).c_str(), &batch), QUILLON_OK);
    return Keep(batch);
  }
  // The copy is not kept: Commit releases it, so each Edit needs a Commit after it.
  QuillonHandle Edit(QuillonHandle h) {
    QuillonHandle copy = 0;
    EXPECT_EQ(QuillonHandle_BeginEdit(h, 0, &copy), QUILLON_OK);
    return copy;
  }
  // The commit reports through a job, which has to be completed before its error can be read. The
  // copy is released whatever the result and must not be used afterwards. -1 stands for a job that
  // did not complete.
  QuillonErrorCode Commit(QuillonHandle copy) {
    QuillonHandle job = 0;
    EXPECT_EQ(QuillonJob_Create(&job), QUILLON_OK);
    QuillonHandle_CommitEdit(copy, 0, job);
    QuillonErrorCode err = CompleteJob(job) ? QuillonJob_GetError(job) : -1;
    Quillon_ReleaseHandle(job);
    Quillon_ReleaseHandle(copy);
    return err;
  }
  // A VM opened without host services, its metadata file on disk.
  QuillonHandle OfflineVM(const std::string &name) {
    std::string config = dir_.Path(name + ".rux");
    // The two settings are the whole configuration of this VM.
    qtest::WriteFile(config, "config.version = \"8\"\nvirtualHW.version = \"4\"\n");
    QuillonHandle job = 0, vm = 0;
    EXPECT_EQ(QuillonJob_Create(&job), QUILLON_OK);
    QuillonVM_Open(host_, nullptr, config.c_str(), QUILLON_VMOPEN_OFFLINE, nullptr, job);
    EXPECT_TRUE(CompleteJob(job));
    EXPECT_EQ(QuillonJob_GetError(job), QUILLON_OK);
    // The opened VM is a result of the job, so it has to be fetched before the job is released.
    // The reference it brings goes to Keep.
    EXPECT_EQ(QuillonHandle_GetProperties(job, QUILLON_PROP_JOB_HANDLE, &vm, 0), QUILLON_OK);
    Quillon_ReleaseHandle(job);
    return Keep(vm);
  }
  int32 Count(QuillonHandle batch) {
    // Starts at -1, so that a failed call cannot pass for an empty batch.
    int32 n = -1;
    EXPECT_EQ(QuillonBatch_GetNumEntries(batch, &n), QUILLON_OK);
    return n;
  }
  // One reference each, released in TearDown.
  std::vector<QuillonHandle> handles_;
};

// Checks the file right after the create, with no commit in between, and then the creates that
// must be refused.
TEST_F(QuillonBatchTest, ANewBatchFileHoldsAnEmptyEntryList) {
  std::string path = dir_.Path("new/b.batch");
  QuillonHandle batch = 0;
  ASSERT_EQ(QuillonBatch_Create(host_, path.c_str(), &batch), QUILLON_OK);
  Keep(batch);
  std::string text = qtest::ReadFile(path);
  // The whole text is compared, including line breaks and the order of the groups, so any change
  // to how a new batch is written shows up here.
  EXPECT_EQ(text,
            "<Quillon version=\"1\">\n<Batch>\n<ClientMetaData>\n<clientMetaDataAttributes/>\n"
            "<HistoryEventList/></ClientMetaData>\n<BatchEntryList/></Batch></Quillon>");
  EXPECT_EQ(Count(batch), 0);

  // A team file serves as an existing file of another kind: a create must not overwrite that
  // either.
  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  Keep(team);
  struct Case {
    const char *name;
    QuillonHandle host;
    std::string path;
    bool out;
    QuillonErrorCode want;
  } cases[] = {
      {"over an existing file", host_, path, true, QUILLON_FILE_ALREADY_EXISTS},
      {"over a team file", host_, dir_.Path("t.vmtm"), true, QUILLON_FILE_ALREADY_EXISTS},
      {"no out", host_, dir_.Path("c.batch"), false, QUILLON_INVALID_ARG},
      {"a batch for a host", batch, dir_.Path("d.batch"), true, QUILLON_INVALID_ARG},
  };
  // In the "no out" case null is passed, so other keeps its 0 there by itself; in the other cases
  // the call has to leave it 0.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonHandle other = 0;
    EXPECT_EQ(QuillonBatch_Create(c.host, c.path.c_str(), c.out ? &other : nullptr), c.want);
    EXPECT_EQ(other, 0);
  }
  // The refused create over the first batch must leave its content alone. The two refused for
  // their arguments must not have made a file, since the arguments are checked before the file is
  // created.
  EXPECT_EQ(qtest::ReadFile(path), text);
  EXPECT_FALSE(File_Exists(dir_.Path("c.batch").c_str()));
  EXPECT_FALSE(File_Exists(dir_.Path("d.batch").c_str()));
}

// Covers the lookup of an open batch by path, and the errors for files that hold no batch.
TEST_F(QuillonBatchTest, OpeningAFileTwiceGivesOneHandle) {
  QuillonHandle made = 0;
  ASSERT_EQ(QuillonBatch_Create(host_, dir_.Path("b.batch").c_str(), &made), QUILLON_OK);
  // Lets go of the only reference, so that the first open below has to read the file and not find
  // the handle that made it.
  Quillon_ReleaseHandle(made);

  QuillonHandle first = 0, second = 0;
  ASSERT_EQ(QuillonBatch_Open(host_, dir_.Path("b.batch").c_str(), &first), QUILLON_OK);
  Keep(first);
  // Another spelling of the same path. It matches only because both are made absolute before the
  // lookup.
  ASSERT_EQ(QuillonBatch_Open(host_, dir_.Path(".//b.batch").c_str(), &second), QUILLON_OK);
  Keep(second);
  EXPECT_EQ(first, second);
  // One reference for each of the two opens, matched by the two Keep calls.
  EXPECT_EQ(QuillonHandle_GetRefCount(first), 2);
  EXPECT_EQ(QuillonHandle_GetType(first), QUILLON_HANDLETYPE_BATCH);
  EXPECT_EQ(Count(first), 0);

  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  Keep(team);
  qtest::WriteFile(dir_.Path("text.batch"), "not a batch");
  struct Case {
    const char *name;
    std::string path;
    QuillonErrorCode want;
  } cases[] = {
      {"a team file", dir_.Path("t.vmtm"), QUILLON_ERROR_INCORRECT_FILE_TYPE},
      {"no file", dir_.Path("none.batch"), QUILLON_FILE_NOT_FOUND},
      {"no object file", dir_.Path("text.batch"), QUILLON_INVALID_XML},
  };
  // Three failures from two places: a missing file and a text that is no XML fail in the load,
  // while the team file loads well and is refused by its kind.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QuillonHandle other = 0;
    EXPECT_EQ(QuillonBatch_Open(host_, c.path.c_str(), &other), c.want);
    EXPECT_EQ(other, 0);
  }
}

// Follows entries through their whole life: refused additions, two good ones, the commit, the text
// in the file, reading them back and removing them.
TEST_F(QuillonBatchTest, AnEntryIsAddedWholeOrNotAtAll) {
  QuillonHandle batch = NewBatch("b.batch");
  std::string scriptPath = dir_.Path("s.vmac");
  QuillonHandle script = 0, unsaved = 0, team = 0, memoryTeam = 0;
  ASSERT_EQ(QuillonScript_Create(host_, scriptPath.c_str(), 0, &script), QUILLON_OK);
  Keep(script);
  // A null path gives a script in memory, which has no location to store. The team in memory below
  // plays the same part as a target.
  ASSERT_EQ(QuillonScript_Create(host_, nullptr, 0, &unsaved), QUILLON_OK);
  Keep(unsaved);
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  Keep(team);
  ASSERT_EQ(QuillonVMTeam_Create(host_, nullptr, &memoryTeam), QUILLON_OK);
  Keep(memoryTeam);
  QuillonHandle vm = OfflineVM("a");
  ASSERT_NE(vm, 0);
  // Allocated directly, because all that is needed is a handle that is neither a VM nor a team.
  QuillonHandle segment = 0;
  ASSERT_NE(QuillonHandle_Alloc(QUILLON_HANDLETYPE_LAN_SEGMENT, nullptr, nullptr, &segment),
            nullptr);
  Keep(segment);

  // The batch itself is read-only for entries.
  EXPECT_EQ(QuillonBatch_AddEntry(batch, -1, script, vm), QUILLON_HANDLE_NOT_EDITING);
  EXPECT_EQ(QuillonBatch_RemoveEntry(batch, 0), QUILLON_HANDLE_NOT_EDITING);
  EXPECT_EQ(QuillonBatch_RemoveAllEntries(batch), QUILLON_HANDLE_NOT_EDITING);

  // This one copy serves the refused and the good additions, so a refused one that left something
  // behind would spoil the counts further down.
  QuillonHandle copy = Edit(batch);
  struct Case {
    const char *name;
    QuillonHandle batch;
    int32 position;
    QuillonHandle action;
    QuillonHandle target;
    QuillonErrorCode want;
  } refused[] = {
      {"a LAN segment target", copy, -1, script, segment, QUILLON_INVALID_ARG},
      {"a script target", copy, -1, script, script, QUILLON_INVALID_ARG},
      {"a team without file", copy, -1, script, memoryTeam, QUILLON_INVALID_ARG},
      {"an action without file", copy, -1, unsaved, vm, QUILLON_INVALID_ARG},
      {"no action", copy, -1, 0, vm, QUILLON_INVALID_ARG},
      {"no batch", script, -1, script, vm, QUILLON_INVALID_ARG},
      {"past the last entry", copy, 0, script, vm, QUILLON_NOT_FOUND},
  };
  // The count after each case shows that nothing was added, not even an entry with only one of its
  // two strings. For "past the last entry" the list is empty, so even position 0 does not exist.
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuillonBatch_AddEntry(c.batch, c.position, c.action, c.target), c.want);
    EXPECT_EQ(Count(copy), 0);
  }
  // The VM is appended to the empty list, then the team is inserted at 0, which gives the order
  // team, VM that the checks below expect.
  ASSERT_EQ(QuillonBatch_AddEntry(copy, -1, script, vm), QUILLON_OK);
  ASSERT_EQ(QuillonBatch_AddEntry(copy, 0, script, team), QUILLON_OK); // before the VM's
  EXPECT_EQ(Count(copy), 2);
  // The copy has its own tree, so the batch still shows its old count.
  EXPECT_EQ(Count(batch), 0); // until the commit
  ASSERT_EQ(Commit(copy), QUILLON_OK);
  EXPECT_EQ(Count(batch), 2);

  std::string text = qtest::ReadFile(dir_.Path("b.batch"));
  // Captures the two locations of each entry. The pattern also fixes the order of the two elements
  // and their type attribute.
  std::regex entries("<BatchEntry>\n<ActionURL type=\"string\">([^<]*)</ActionURL>\n"
                     "<ActionTargetURL type=\"string\">([^<]*)</ActionTargetURL></BatchEntry>");
  std::vector<std::pair<std::string, std::string>> held;
  for (std::sregex_iterator it(text.begin(), text.end(), entries), end; it != end; ++it) {
    held.emplace_back((*it)[1], (*it)[2]);
  }
  // An ASSERT, because the lines below index held[0] and held[1].
  ASSERT_EQ(held.size(), 2u) << text;
  EXPECT_EQ(held[0].first, scriptPath);
  EXPECT_EQ(held[0].second, dir_.Path("t.vmtm"));
  EXPECT_EQ(held[1].first, scriptPath);
  // The VM was opened from a.rux, but its stored location is the metadata file a.ruxf, which is
  // its object file.
  EXPECT_EQ(held[1].second, dir_.Path("a.ruxf"));

  // The locations come back as the handles open on them.
  struct Entry {
    int32 position;
    QuillonErrorCode err;
    QuillonHandle action;
    int32 type;
    QuillonHandle target;
  } wanted[] = {
      {0, QUILLON_OK, script, QUILLON_HANDLETYPE_VMTEAM, team},
      {1, QUILLON_OK, script, QUILLON_HANDLETYPE_VM, vm},
      {2, QUILLON_NOT_FOUND, 0, 0, 0},
  };
  for (const Entry &w : wanted) {
    SCOPED_TRACE(w.position);
    // The outs start at 77, so the zeros wanted for position 2 prove that the call itself clears
    // them on a failure.
    QuillonHandle action = 77, target = 77;
    int32 type = 77;
    EXPECT_EQ(QuillonBatch_GetEntry(batch, w.position, &action, &type, &target), w.err);
    EXPECT_EQ(action, w.action);
    EXPECT_EQ(type, w.type);
    EXPECT_EQ(target, w.target);
    // Every successful read hands out new references, which are released here each time; the ones
    // from Keep stay.
    Quillon_ReleaseHandle(action);
    Quillon_ReleaseHandle(target);
  }
  QuillonHandle action = 0, target = 0;
  // Leaving out a single out is enough to be refused.
  EXPECT_EQ(QuillonBatch_GetEntry(batch, 0, &action, nullptr, &target), QUILLON_INVALID_ARG);

  // The new copy starts from the committed list of two, so 2 is the first position without an
  // entry.
  copy = Edit(batch);
  EXPECT_EQ(QuillonBatch_RemoveEntry(copy, 2), QUILLON_NOT_FOUND);
  EXPECT_EQ(QuillonBatch_RemoveEntry(copy, 0), QUILLON_OK);
  EXPECT_EQ(Count(copy), 1);
  ASSERT_EQ(Commit(copy), QUILLON_OK);
  int32 type = 0;
  // With the team's entry gone, the VM's has moved from position 1 to 0.
  EXPECT_EQ(QuillonBatch_GetEntry(batch, 0, &action, &type, &target), QUILLON_OK);
  EXPECT_EQ(target, vm);
  Quillon_ReleaseHandle(action);
  Quillon_ReleaseHandle(target);
  copy = Edit(batch);
  EXPECT_EQ(QuillonBatch_RemoveAllEntries(copy), QUILLON_OK);
  ASSERT_EQ(Commit(copy), QUILLON_OK);
  EXPECT_EQ(Count(batch), 0);
}

// An entry holds locations and no references, so its script and team can go away and be opened
// again from their files.
TEST_F(QuillonBatchTest, ATeamTargetThatIsNotOpenIsOpened) {
  QuillonHandle batch = NewBatch("b.batch");
  QuillonHandle script = 0, team = 0;
  ASSERT_EQ(QuillonScript_Create(host_, dir_.Path("s.vmac").c_str(), 0, &script), QUILLON_OK);
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  QuillonHandle copy = Edit(batch);
  ASSERT_EQ(QuillonBatch_AddEntry(copy, -1, script, team), QUILLON_OK);
  ASSERT_EQ(Commit(copy), QUILLON_OK);
  Quillon_ReleaseHandle(script);
  Quillon_ReleaseHandle(team);
  // Shows that the handles are really gone. Otherwise the read below would find them open and
  // never get to opening the files.
  EXPECT_FALSE(QuillonHandle_IsValid(script));
  EXPECT_FALSE(QuillonHandle_IsValid(team));

  QuillonHandle action = 0, target = 0;
  int32 type = 0;
  ASSERT_EQ(QuillonBatch_GetEntry(batch, 0, &action, &type, &target), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_GetType(action), QUILLON_HANDLETYPE_SCRIPT);
  EXPECT_EQ(type, QUILLON_HANDLETYPE_VMTEAM);
  EXPECT_EQ(QuillonHandle_GetType(target), QUILLON_HANDLETYPE_VMTEAM);
  char *url = nullptr;
  // 61000 is the same property that gives the location of a team when an entry is added, so the
  // opened team must give back the path that was stored.
  ASSERT_EQ(QuillonHandle_GetProperties(target, 61000, &url, 0), QUILLON_OK);
  EXPECT_STREQ(url, dir_.Path("t.vmtm").c_str());
  free(url);
  Quillon_ReleaseHandle(action);
  Quillon_ReleaseHandle(target);
}

// Reading an entry has to succeed even if its locations lead nowhere: the outs tell what was
// found, not the error code.
TEST_F(QuillonBatchTest, LocationsOfOtherFilesGiveNoHandles) {
  // A batch file written by hand: its locations name a plain text file, a
  // team file as the action, a VM that is not open and a missing file.
  std::string path = dir_.Path("hand.batch");
  qtest::WriteFile(dir_.Path("notes.txt"), "not a script");
  // This is enough for the file to count as a VM's, which gives the type without a handle.
  qtest::WriteFile(dir_.Path("v.ruxf"), "<Quillon version=\"1\"><VM/></Quillon>");
  QuillonHandle team = 0;
  ASSERT_EQ(QuillonVMTeam_Create(host_, dir_.Path("t.vmtm").c_str(), &team), QUILLON_OK);
  Keep(team);
  // Builds one entry as text. The locations go in as they are, without XML escaping.
  auto entry = [](const std::string &action, const std::string &target) {
    return "<BatchEntry><ActionURL type=\"string\">" + action +
           "</ActionURL><ActionTargetURL type=\"string\">" + target +
           "</ActionTargetURL></BatchEntry>";
  };
  // The batch has no client metadata group, and opening it must work all the same.
  qtest::WriteFile(path, "<Quillon version=\"1\"><Batch><BatchEntryList>" +
                             entry(dir_.Path("notes.txt"), dir_.Path("v.ruxf")) +
                             entry(dir_.Path("t.vmtm"), dir_.Path("gone.vmtm")) +
                             "</BatchEntryList></Batch></Quillon>");
  QuillonHandle batch = 0;
  ASSERT_EQ(QuillonBatch_Open(host_, path.c_str(), &batch), QUILLON_OK);
  Keep(batch);
  EXPECT_EQ(Count(batch), 2);
  // At position 0 the text file gives no action and the closed VM gives its type alone. At
  // position 1 the team file is no script, and the missing target gives neither type nor handle.
  struct Entry {
    int32 position;
    int32 type;
  } wanted[] = {{0, QUILLON_HANDLETYPE_VM}, {1, 0}};
  for (const Entry &w : wanted) {
    SCOPED_TRACE(w.position);
    // Set to 77 first, so that a 0 afterwards must come from the call.
    QuillonHandle action = 77, target = 77;
    int32 type = 77;
    EXPECT_EQ(QuillonBatch_GetEntry(batch, w.position, &action, &type, &target), QUILLON_OK);
    EXPECT_EQ(action, 0);
    EXPECT_EQ(type, w.type);
    EXPECT_EQ(target, 0);
  }
}

// Follows a batch through its delete: the file goes at once, while the handle stays closed until
// the client releases it.
TEST_F(QuillonBatchTest, DeletingABatchRemovesItsFile) {
  std::string path = dir_.Path("b.batch");
  QuillonHandle batch = 0;
  ASSERT_EQ(QuillonBatch_Create(host_, path.c_str(), &batch), QUILLON_OK);
  ASSERT_EQ(QuillonBatch_Delete(batch), QUILLON_OK);
  EXPECT_FALSE(File_Exists(path.c_str()));
  EXPECT_TRUE(QuillonHandle_IsClosed(batch));
  int32 n = 0;
  // The handle still exists here but is closed, so the entry calls no longer accept it.
  EXPECT_EQ(QuillonBatch_GetNumEntries(batch, &n), QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(batch);
  // After the release the id names no handle at all, and a second delete is refused as well.
  EXPECT_EQ(QuillonBatch_Delete(batch), QUILLON_INVALID_ARG);

  // A batch in memory has no file to delete.
  ASSERT_EQ(QuillonBatch_Create(host_, nullptr, &batch), QUILLON_OK);
  // The delete succeeds although nothing was on disk, and it closes the handle the same way, so
  // the client still has to release it.
  EXPECT_EQ(QuillonBatch_Delete(batch), QUILLON_OK);
  Quillon_ReleaseHandle(batch);
}

} // namespace
