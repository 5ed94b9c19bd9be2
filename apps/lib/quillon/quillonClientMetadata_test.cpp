// Client metadata of a script: attributes and history changed on the script's
// working copy only, the history's limit, its events, and what a commit keeps.
#include "apps/lib/quillon/quillonClientMetadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonClientMetadataInt.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonProperty.h"
#include "apps/lib/quillon/quillonScript.h"
#include "apps/lib/quillon/quillonTestInt.h"

namespace {

// Runs the metadata calls on a script and on its working copy, each with a metadata handle of its
// own. SetUp creates the script, begins the edit and fetches both handles, so a test can change
// the copy and check what the edited script sees. The helpers fill the history with numbered
// events, read it back as a list of descriptions, and reach the limit through the type's slots
// under the lock. TearDown discards the edit unless a test has committed it and set the copy's id
// to 0.
class QuillonClientMetadataTest : public qtest::QuillonLibTest {
 protected:
  void SetUp() override {
    QuillonLibTest::SetUp();
    path_ = dir_.Path("a.vmac");
    ASSERT_EQ(QuillonScript_Create(host_, path_.c_str(), 0, &script_), QUILLON_OK);
    ASSERT_EQ(QuillonHandle_GetClientMetadata(script_, &cm_), QUILLON_OK);
    ASSERT_EQ(QuillonHandle_BeginEdit(script_, 0, &copy_), QUILLON_OK);
    ASSERT_EQ(QuillonHandle_GetClientMetadata(copy_, &copyCm_), QUILLON_OK);
    ASSERT_NE(copyCm_, cm_);
  }
  void TearDown() override {
    // The edit is discarded while the copy's handle is still held; the metadata handles are then
    // released ahead of the objects they belong to.
    if (copy_ != 0) {
      QuillonHandle_DiscardEdit(copy_);
    }
    for (QuillonHandle h : {copyCm_, copy_, cm_, script_}) {
      Quillon_ReleaseHandle(h);
    }
    QuillonLibTest::TearDown();
  }
  // The descriptions of the history, oldest first.
  std::vector<std::string> History(QuillonHandle cm) {
    // Starting at -1 means that a failed count call leaves the loop with nothing to read.
    int32 count = -1;
    EXPECT_EQ(QuillonClientMetadata_GetNumHistoryEvents(cm, &count), QUILLON_OK);
    std::vector<std::string> out;
    for (int32 i = 0; i < count; i++) {
      char *d = nullptr;
      EXPECT_EQ(QuillonClientMetadata_GetHistoryEvent(cm, i, nullptr, &d, nullptr, nullptr,
                                                      nullptr),
                QUILLON_OK);
      // The placeholder keeps a null description apart from a stored empty one, which one of the
      // tests expects.
      out.push_back(d != nullptr ? d : "(none)");
      free(d);
    }
    return out;
  }
  // Descriptions run from "1" to n, so the list read back shows which events were dropped. A
  // failed assertion leaves only this helper; the calling test goes on.
  void Add(int n) {
    for (int i = 1; i <= n; i++) {
      ASSERT_EQ(QuillonClientMetadata_AddHistoryEvent(copyCm_, 1, std::to_string(i).c_str(), 10, 20,
                                                      0),
                QUILLON_OK);
    }
  }
  // The type's integer slots of property 40000.
  QuillonErrorCode SetMaxEvents(int32 value) {
    // Calls the slot directly to see its own return code, and takes the lock first because the
    // slots expect it to be held.
    QuillonHandleRecord *rec = QuillonHandle_Lookup(copyCm_, QUILLON_HANDLETYPE_CLIENT_METADATA,
                                                    NULL);
    QuillonHandle_Lock(rec);
    QuillonErrorCode err = rec->ops->setInt(rec, QUILLON_PROP_CLIENT_METADATA_MAX_EVENTS, value);
    QuillonHandle_Unlock(rec);
    return err;
  }
  int32 MaxEvents(QuillonHandle cm) {
    QuillonHandleRecord *rec = QuillonHandle_Lookup(cm, QUILLON_HANDLETYPE_CLIENT_METADATA, NULL);
    int32 value = -1;
    QuillonHandle_Lock(rec);
    EXPECT_EQ(rec->ops->getInt(rec, QUILLON_PROP_CLIENT_METADATA_MAX_EVENTS, &value), QUILLON_OK);
    // Each read of the limit also checks that the neighbouring id is refused.
    int32 other = 0;
    EXPECT_EQ(rec->ops->getInt(rec, 40001, &other), QUILLON_UNRECOGNIZED_PROPERTY);
    QuillonHandle_Unlock(rec);
    return value;
  }

  std::string path_;
  QuillonHandle script_ = 0, cm_ = 0, copy_ = 0, copyCm_ = 0;
};

using Events = std::vector<std::string>;

TEST_F(QuillonClientMetadataTest, TheHistoryKeepsItsLimit) {
  // Two by default: a third event drops the oldest.
  EXPECT_EQ(MaxEvents(copyCm_), 2);
  // The third addition finds two events at a limit of 2, drops "1" and appends "3".
  Add(3);
  EXPECT_EQ(History(copyCm_), (Events{"2", "3"}));

  // A limit of 3 set on five events leaves two; adding then keeps three.
  ASSERT_EQ(SetMaxEvents(10), QUILLON_OK);
  // Emptying the history first makes the next five events the only ones, and a limit of 10 lets
  // them all stay.
  ASSERT_EQ(QuillonClientMetadata_ClearHistory(copyCm_), QUILLON_OK);
  Add(5);
  // Five is not below 3, so "1", "2" and "3" go and two events remain.
  ASSERT_EQ(SetMaxEvents(3), QUILLON_OK);
  EXPECT_EQ(MaxEvents(copyCm_), 3);
  EXPECT_EQ(History(copyCm_), (Events{"4", "5"}));
  // Two events are below the limit of 3, so nothing is dropped and "six" becomes the third. The
  // next addition finds three, drops "4", and stores its null description as an empty string.
  ASSERT_EQ(QuillonClientMetadata_AddHistoryEvent(copyCm_, 7, "six", 1, 2, 3), QUILLON_OK);
  ASSERT_EQ(QuillonClientMetadata_AddHistoryEvent(copyCm_, 7, NULL, 1, 2, 3), QUILLON_OK);
  EXPECT_EQ(History(copyCm_), (Events{"5", "six", ""}));

  // A limit of 0 empties the history, and an addition then fails.
  ASSERT_EQ(SetMaxEvents(10), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_SetProperties(copyCm_, QUILLON_PROP_CLIENT_METADATA_MAX_EVENTS, 0, 0),
            QUILLON_OK);
  // With a limit of 0 the trim asks for one more removal from an empty history; that not-found
  // result ends the call before a new event is added.
  EXPECT_EQ(QuillonClientMetadata_AddHistoryEvent(copyCm_, 1, "x", 0, 0, 0), QUILLON_NOT_FOUND);
  EXPECT_EQ(History(copyCm_), Events{});
}

TEST_F(QuillonClientMetadataTest, AnEventReadsBackFieldByField) {
  // The five values all differ, so two fields swapped on writing or reading would show.
  ASSERT_EQ(QuillonClientMetadata_AddHistoryEvent(copyCm_, 4, "power on", 100, 250, 3006),
            QUILLON_OK);
  int32 type = 0, start = 0, stop = 0, result = 0;
  char *description = nullptr;
  ASSERT_EQ(QuillonClientMetadata_GetHistoryEvent(copyCm_, 0, &type, &description, &start, &stop,
                                                  &result),
            QUILLON_OK);
  EXPECT_EQ(type, 4);
  EXPECT_STREQ(description, "power on");
  EXPECT_EQ(start, 100);
  EXPECT_EQ(stop, 250);
  EXPECT_EQ(result, 3006);
  free(description);
  // With no outs at all, the call only tells whether the event exists.
  EXPECT_EQ(QuillonClientMetadata_GetHistoryEvent(copyCm_, 0, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr),
            QUILLON_OK);
  // A pointer that is not null shows that the call clears it even on failure. Index 1 is just past
  // the only event, and the made-up pointer is overwritten before anything could free it.
  description = (char *)1;
  EXPECT_EQ(QuillonClientMetadata_GetHistoryEvent(copyCm_, 1, &type, &description, nullptr, nullptr,
                                                  nullptr),
            QUILLON_NOT_FOUND);
  EXPECT_EQ(description, nullptr);
}

TEST_F(QuillonClientMetadataTest, AttributesChangeOnTheCopyOnly) {
  struct Case {
    const char *name;
    QuillonHandle handle;
    const char *key;
    QuillonErrorCode set;
  };
  // The two bad keys go to the editable copy, so their error comes from the name and not from the
  // edit state. The script's own id fails because it is a handle of another type.
  const Case cases[] = {
      {"the copy", copyCm_, "ui_color", QUILLON_OK},
      {"the edited handle", cm_, "ui_color", QUILLON_HANDLE_NOT_EDITING},
      {"a key with a blank", copyCm_, "ui color", QUILLON_INVALID_ARG},
      {"an empty key", copyCm_, "", QUILLON_INVALID_ARG},
      {"no client metadata", script_, "ui_color", QUILLON_INVALID_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuillonClientMetadata_SetString(c.handle, c.key, "blue"), c.set);
  }
  char *value = nullptr;
  // Stored as "ui_color" and read as "UI_Color": attribute names match without regard to case.
  ASSERT_EQ(QuillonClientMetadata_GetString(copyCm_, "UI_Color", &value), QUILLON_OK);
  EXPECT_STREQ(value, "blue");
  free(value);
  // The edited script does not see the copy's attribute before a commit. The failed read also
  // resets value, which still held the freed pointer.
  EXPECT_EQ(QuillonClientMetadata_GetString(cm_, "ui_color", &value), QUILLON_NOT_FOUND);
  EXPECT_EQ(QuillonClientMetadata_GetString(copyCm_, "ui_color", nullptr), QUILLON_INVALID_ARG);

  // Appending needs the attribute; a missing one is not made.
  EXPECT_EQ(QuillonClientMetadata_AppendString(copyCm_, "ui_color", "-green"), QUILLON_OK);
  EXPECT_EQ(QuillonClientMetadata_AppendString(copyCm_, "ui_size", "10"), QUILLON_NOT_FOUND);
  // Confirms that the failed append left no attribute behind.
  EXPECT_EQ(QuillonClientMetadata_GetString(copyCm_, "ui_size", &value), QUILLON_NOT_FOUND);
  ASSERT_EQ(QuillonClientMetadata_GetString(copyCm_, "ui_color", &value), QUILLON_OK);
  EXPECT_STREQ(value, "blue-green");
  free(value);
  EXPECT_EQ(QuillonClientMetadata_RemoveString(copyCm_, "ui_color"), QUILLON_OK);
  // Removing an attribute that is already gone is reported, not ignored.
  EXPECT_EQ(QuillonClientMetadata_RemoveString(copyCm_, "ui_color"), QUILLON_NOT_FOUND);
  EXPECT_EQ(QuillonClientMetadata_RemoveString(cm_, "ui_color"), QUILLON_HANDLE_NOT_EDITING);
  EXPECT_EQ(QuillonClientMetadata_AddHistoryEvent(cm_, 1, "x", 0, 0, 0),
            QUILLON_HANDLE_NOT_EDITING);
  EXPECT_EQ(QuillonClientMetadata_ClearHistory(cm_), QUILLON_HANDLE_NOT_EDITING);
}

TEST_F(QuillonClientMetadataTest, ASetTellsTheCopyAndItsOwner) {
  int cmEvents = 0, ownerEvents = 0, editedEvents = 0;
  // The lambda captures nothing, so it can be passed as a plain callback; the counter travels in
  // the user data pointer.
  auto count = [](QuillonHandle, int32, QuillonHandle, void *n) { ++*static_cast<int *>(n); };
  const int32 kind = QUILLON_EVENT_PROPERTIES_CHANGED;
  ASSERT_EQ(QuillonHandle_AddEventCallback(copyCm_, kind, count, &cmEvents), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_AddEventCallback(copy_, kind, count, &ownerEvents), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_AddEventCallback(script_, kind, count, &editedEvents), QUILLON_OK);
  ASSERT_EQ(QuillonClientMetadata_SetString(copyCm_, "a", "1"), QUILLON_OK);
  // One set raises one event on the metadata handle and one on the working copy, its owner; the
  // script being edited hears nothing.
  EXPECT_EQ(cmEvents, 1);
  EXPECT_EQ(ownerEvents, 1);
  EXPECT_EQ(editedEvents, 0);
  // Appending raises none.
  ASSERT_EQ(QuillonClientMetadata_AppendString(copyCm_, "a", "2"), QUILLON_OK);
  EXPECT_EQ(cmEvents, 1);
  EXPECT_EQ(ownerEvents, 1);
}

TEST_F(QuillonClientMetadataTest, ACommitKeepsAttributesAndHistoryInTheFile) {
  // The "<" is a markup character in the file, so it has to be escaped on saving and restored on
  // loading for the value to come back whole.
  ASSERT_EQ(QuillonClientMetadata_SetString(copyCm_, "note", "a<b"), QUILLON_OK);
  Add(1);
  QuillonHandle job = 0;
  ASSERT_EQ(QuillonJob_Create(&job), QUILLON_OK);
  QuillonHandle_CommitEdit(copy_, 0, job);
  // The outcome of the commit arrives through the job, so it is awaited before any handle is
  // released.
  EXPECT_EQ(QuillonJob_Wait(job), QUILLON_OK);
  Quillon_ReleaseHandle(job);
  Quillon_ReleaseHandle(copyCm_);
  Quillon_ReleaseHandle(copy_);
  // Zeroed so that TearDown neither discards the committed edit nor releases these ids again.
  copy_ = copyCm_ = 0;

  // The edited script's own handle reads the committed tree.
  char *value = nullptr;
  ASSERT_EQ(QuillonClientMetadata_GetString(cm_, "note", &value), QUILLON_OK);
  EXPECT_STREQ(value, "a<b");
  free(value);
  EXPECT_EQ(History(cm_), Events{"1"});

  // So does the file, loaded afresh.
  QuillonFile *file = nullptr;
  // Loads a separate file object from the path, so the checks below see what was saved and not the
  // tree the handles share.
  ASSERT_EQ(QuillonFile_Load(nullptr, path_.c_str(), &file, nullptr), QUILLON_OK);
  ulm::NodeLib::Node *script = nullptr, *group = nullptr, *attributes = nullptr;
  ASSERT_EQ(QuillonFile_GetGroup(file, nullptr, "VMScript", 0, &script), QUILLON_OK);
  ASSERT_EQ(QuillonFile_GetGroup(file, script, "ClientMetaData", 0, &group), QUILLON_OK);
  ASSERT_EQ(QuillonFile_GetGroup(file, group, "clientMetaDataAttributes", 0, &attributes),
            QUILLON_OK);
  ASSERT_EQ(QuillonFile_GetString(file, attributes, "note", 0, &value), QUILLON_OK);
  EXPECT_STREQ(value, "a<b");
  free(value);
  // A single list shows that the edit and the commit left no second history group beside the
  // first.
  EXPECT_EQ(QuillonFile_CountChildren(file, group, "HistoryEventList"), 1);
  QuillonFile_Release(file);
}

} // namespace
