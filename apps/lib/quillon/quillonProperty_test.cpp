// Handle properties: rows in object files, in the configuration database (read
// below the handle's node, written only into a working copy's command), the
// type's own code; the table list, value maps and paths.
#include "apps/lib/quillon/quillonProperty.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/testing/tempDir.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmdb/vmdbScriptInt.h"

namespace {

// What a VM's tree holds for these tests, with one configuration command; the
// device's class is a one-of, so a number below it only takes once the class
// names it.
const char kSchema[] = R"(
  decl /vm/ node
  decl /vm/#/ node
  decl /vm/#/rux/ node
  decl /vm/#/rux/cfgState/ node
  decl /vm/#/rux/cfgState/val/ node
  decl /vm/#/rux/cfgState/val/name/ str
  decl /vm/#/rux/cfgState/val/dev/ node
  decl /vm/#/rux/cfgState/val/dev/#/ node
  decl /vm/#/rux/cfgState/val/dev/#/class/ oneof
  decl /vm/#/rux/cfgState/val/dev/#/class/vcpu/ node
  decl /vm/#/rux/cfgState/val/dev/#/class/vcpu/num/ int
  decl /vm/#/rux/cfgState/val/dev/#/class/nic/ node
  decl /vm/#/rux/cfgState/val/dev/#/class/nic/hostif/ str
  decl /vm/#/rux/cfgState/val/dev/#/class/nic/endPoint/ str
  decl /vm/#/cmd/ node
  decl /vm/#/cmd/##/ node
  decl /vm/#/cmd/##/op/ node
  decl /vm/#/cmd/##/op/setCfgState/ node
  decl /vm/#/cmd/##/op/setCfgState/in/ node
  decl /vm/#/cmd/##/op/setCfgState/in/val/ node
  decl /vm/#/cmd/##/op/setCfgState/in/val/name/ str
  decl /vm/#/cmd/##/op/setCfgState/in/val/dev/ node
  decl /vm/#/cmd/##/op/setCfgState/in/val/dev/#/ node
  decl /vm/#/cmd/##/op/setCfgState/in/val/dev/#/class/ oneof
  decl /vm/#/cmd/##/op/setCfgState/in/val/dev/#/class/vcpu/ node
  decl /vm/#/cmd/##/op/setCfgState/in/val/dev/#/class/vcpu/num/ int
  set /vm/#1/rux/cfgState/val/name/ Alpha
  set /vm/#1/rux/cfgState/val/dev/#_nic0/class/ nic
  set /vm/#1/rux/cfgState/val/dev/#_nic0/class/nic/hostif/ monitor_dev
  set /vm/#1/rux/cfgState/val/dev/#_nic0/class/nic/endPoint/ client
)";

// Both macros are string literals ending in a slash, so the preprocessor joins them to what
// follows: COMMAND "in/val/name/" is "/vm/#1/cmd/##1/op/setCfgState/in/val/name/".
#define VM_NODE "/vm/#1/"
#define COMMAND VM_NODE "cmd/##1/op/setCfgState/"

// Gives each test its own database and temporary folder. New and Bound make handle records that
// bypass any real connection or open call, and put their ids in handles_ so that TearDown can
// release them.
class QuillonPropertyTest : public qtest::QuillonEmbeddedTest {
 protected:
  void SetUp() override {
    QuillonEmbeddedTest::SetUp();
    ASSERT_TRUE(tmp_.Make("/tmp/quillonPropertyXXXXXX"));
    // Run returns a transcript with one result for each command, "=> 0" for success. A negative
    // code prints as "=> -", so this one search catches any declaration or set that failed.
    std::string out = db_.Run(kSchema);
    ASSERT_EQ(out.find("=> -"), std::string::npos) << out;
  }
  // Runs before the fixture's members are destroyed, so the handles are gone while db_, on which
  // their contexts were allocated, still exists.
  void TearDown() override {
    for (QuillonHandle h : handles_) {
      QuillonHandle_Release(h);
    }
    QuillonEmbeddedTest::TearDown();
  }

  // A handle of the type; with a path, on a new object file there.
  QuillonHandleRecord *New(int32 type, const char *path = nullptr, Bool withFile = FALSE) {
    QuillonFile *file = nullptr;
    // A null path with withFile set still creates an object file, one that has no place on disk.
    // Without either, the handle has no file at all.
    if (path != nullptr || withFile) {
      // EXPECT rather than ASSERT, because ASSERT returns without a value and so can't be used in
      // a function that returns a record.
      EXPECT_EQ(QuillonFile_Create(nullptr, path, QUILLON_OBJECT_VM, &file), QUILLON_OK);
    }
    QuillonHandle id = 0;
    QuillonHandleRecord *rec = QuillonHandle_Alloc(type, file, nullptr, &id);
    // The local reference is dropped once the handle exists; rec->file is used straight after, so
    // the handle must hold a reference of its own. Rows are then read and written in the "VM"
    // group, whatever the handle's type.
    if (file != nullptr) {
      QuillonFile_Release(file);
      EXPECT_EQ(QuillonFile_GetOrAddGroup(rec->file, nullptr, "VM", &rec->fileNode), QUILLON_OK);
    }
    handles_.push_back(id);
    return rec;
  }
  // A handle bound to the VM's node, a working copy when command is given.
  QuillonHandleRecord *Bound(int32 type, const char *vmdbPath, const char *command) {
    QuillonHandleRecord *rec = New(type);
    EXPECT_EQ(Vmdb_AllocCtx(db_.db(), &rec->vmdbCtx), 0);
    // The record gets heap copies of both paths. A null commandPath means that no command is open:
    // the handle can read the database, but a set on it is refused.
    rec->vmdbPath = strdup(vmdbPath);
    rec->commandPath = command != nullptr ? strdup(command) : nullptr;
    return rec;
  }
  // Returns the whole transcript, not the bare value: the command is echoed first, as in "get
  // <path> => 0 \"Alpha\"" and a newline. Exact comparisons must include that echo.
  std::string Get(const char *path) { return db_.Run(std::string("get ") + path); }

  qtest::TempDir tmp_;
  VmdbScript db_;
  // Ids, not records. Tests that create a handle by other means, such as a property list, must add
  // its id here themselves.
  std::vector<QuillonHandle> handles_;
};

TEST_F(QuillonPropertyTest, ObjectFileRowsReadTheirDefaultsAndWriteAtOnce) {
  QuillonHandleRecord *vm = New(QUILLON_HANDLETYPE_VM, nullptr, TRUE);
  int32 type = 0;
  // The arguments after the handle are pairs of id and pointer, ended by an id of 0; leaving out
  // the 0 would make the call read past its arguments.
  EXPECT_EQ(QuillonHandle_GetProperties(vm->id, QUILLON_PROP_VM_TYPE, &type, 0), QUILLON_OK);
  EXPECT_EQ(type, 1); // no "VMType": the row's default
  // A literal shows that the call overwrites the pointer and doesn't free what it held; the caller
  // must release an old string before reusing the variable.
  char *path = (char *)"untouched";
  EXPECT_EQ(QuillonHandle_GetProperties(vm->id, QUILLON_PROP_VM_CONFIG_PATH, &path, 0),
            QUILLON_NOT_FOUND); // a string without default
  EXPECT_EQ(path, nullptr);     // cleared first
  // Starts as TRUE so that the FALSE below can only come from the call.
  Bool readOnly = TRUE;
  EXPECT_EQ(QuillonHandle_GetProperties(vm->id, 60007, &readOnly, 0), QUILLON_OK);
  EXPECT_FALSE(readOnly);

  ASSERT_EQ(QuillonHandle_SetProperties(vm->id, QUILLON_PROP_VM_TYPE, 3,
                                        QUILLON_PROP_VM_CONFIG_PATH, "a.rux", 0),
            QUILLON_OK);
  EXPECT_EQ(QuillonHandle_GetProperties(vm->id, QUILLON_PROP_VM_TYPE, &type,
                                        QUILLON_PROP_VM_CONFIG_PATH, &path, 0),
            QUILLON_OK);
  EXPECT_EQ(type, 3);
  EXPECT_STREQ(path, "a.rux");
  free(path);

  // The first id is read, the second has no row.
  path = nullptr;
  // Pairs are handled in order and a failure doesn't undo the earlier ones, so the caller owns
  // path and must free it although the call returned an error.
  EXPECT_EQ(QuillonHandle_GetProperties(vm->id, QUILLON_PROP_VM_CONFIG_PATH, &path, 99999, &type,
                                        0),
            QUILLON_UNRECOGNIZED_PROPERTY);
  EXPECT_STREQ(path, "a.rux");
  free(path);
  EXPECT_EQ(QuillonHandle_GetProperties(54321, QUILLON_PROP_VM_TYPE, &type, 0),
            QUILLON_INVALID_HANDLE);
  EXPECT_EQ(QuillonHandle_SetProperties(vm->id, QUILLON_PROP_VM_NAME, "x", 0),
            QUILLON_NOT_FOUND); // a database row, and the handle has no context
}

TEST_F(QuillonPropertyTest, DatabaseRowsReadBelowTheHandlesNode) {
  // This handle has neither an object file nor a database context, so a database row has nowhere
  // to be read from.
  QuillonHandleRecord *unbound = New(QUILLON_HANDLETYPE_VM);
  char *name = nullptr;
  EXPECT_EQ(QuillonHandle_GetStringProperty(unbound, QUILLON_PROP_VM_NAME, &name),
            QUILLON_NOT_FOUND);
  QuillonHandleRecord *vm = Bound(QUILLON_HANDLETYPE_VM, VM_NODE, nullptr);
  EXPECT_EQ(QuillonHandle_GetStringProperty(vm, QUILLON_PROP_VM_NAME, &name), QUILLON_OK);
  EXPECT_STREQ(name, "Alpha");
  free(name);
  // Starts at -1 so that the 0 below shows that a failed read clears the result too.
  int32 cpus = -1;
  EXPECT_EQ(QuillonHandle_GetIntProperty(vm, QUILLON_PROP_VM_NUM_CPUS, &cpus),
            QUILLON_VMDB_ERROR); // not in this tree's schema
  EXPECT_EQ(cpus, 0);
}

TEST_F(QuillonPropertyTest, DatabaseRowsAreWrittenOnlyIntoAnOpenCommand) {
  QuillonHandleRecord *vm = Bound(QUILLON_HANDLETYPE_VM, VM_NODE, nullptr);
  // Here the handle has a context but no command, which gives a different error from the handle
  // without context, where the same set returns QUILLON_NOT_FOUND.
  EXPECT_EQ(QuillonHandle_SetProperties(vm->id, QUILLON_PROP_VM_NAME, "Beta", 0),
            QUILLON_INVALID_ARG);
  EXPECT_EQ(Get(VM_NODE "rux/cfgState/val/name/"),
            "get " VM_NODE "rux/cfgState/val/name/ => 0 \"Alpha\"\n");
  // Looks only for the absence of "Beta", since nothing has been set below the command yet and the
  // text of such a reply isn't what matters here.
  EXPECT_EQ(Get(VM_NODE "cmd/##1/op/setCfgState/in/val/name/").find("Beta"), std::string::npos);

  // Same node as vm; the command path is the only difference, and it alone makes the set succeed.
  QuillonHandleRecord *copy = Bound(QUILLON_HANDLETYPE_VM, VM_NODE, COMMAND);
  EXPECT_EQ(QuillonHandle_SetProperties(copy->id, QUILLON_PROP_VM_NAME, "Beta", 0), QUILLON_OK);
  EXPECT_EQ(Get(COMMAND "in/val/name/"), "get " COMMAND "in/val/name/ => 0 \"Beta\"\n");
}

TEST_F(QuillonPropertyTest, ADeviceNumberNamesItsClassFirst) {
  QuillonHandleRecord *copy = Bound(QUILLON_HANDLETYPE_VM, VM_NODE, COMMAND);
  // The class is a one-of: the number takes only after the class is named.
  EXPECT_NE(db_.Run("set " COMMAND "in/val/dev/#_x/class/vcpu/num/ 1").find("=> -"),
            std::string::npos);
  // One property set writes two nodes in this order: class becomes "vcpu", then class/vcpu/num
  // becomes 2. In the reverse order the number would be refused.
  EXPECT_EQ(QuillonHandle_SetProperties(copy->id, QUILLON_PROP_VM_NUM_CPUS, 2, 0), QUILLON_OK);
  EXPECT_EQ(Get(COMMAND "in/val/dev/#_vcpu/class/"),
            "get " COMMAND "in/val/dev/#_vcpu/class/ => 0 \"vcpu\"\n");
  EXPECT_EQ(Get(COMMAND "in/val/dev/#_vcpu/class/vcpu/num/"),
            "get " COMMAND "in/val/dev/#_vcpu/class/vcpu/num/ => 0 \"2\"\n");
}

TEST_F(QuillonPropertyTest, BackingRowsMapTheirWordsAndRefuseReadOnlyOnes) {
  // A network adapter's legacy backing, at the adapter's class node.
  QuillonHandleRecord *nic = Bound(QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING,
                                   VM_NODE "rux/cfgState/val/dev/#_nic0/class/nic/", nullptr);
  // A backing's rows depend on the pair of device type and backing type, so the table is put on
  // the record by hand. Row paths are relative to the bound node, here the adapter's class/nic/.
  nic->propertyTable = QuillonProperty_GetBackingTable(QUILLON_HANDLETYPE_NIC,
                                                       QUILLON_HANDLETYPE_VD_LEGACY_SWITCH_BACKING);
  char *hostif = nullptr;
  // The tree holds "monitor_dev"; the row's read map turns it into the client's word.
  EXPECT_EQ(QuillonHandle_GetStringProperty(nic, 18002, &hostif), QUILLON_OK);
  EXPECT_STREQ(hostif, "brennnet");
  free(hostif);

  // The pipe end point, through a table whose path the test tree holds.
  static const QuillonPropertyDesc endPoint[] = {
      *QuillonProperty_FindInTableList(17000),
      {0, 0, 0, 0, NULL, NULL, NULL, 0, FALSE, NULL, NULL},
  };
  // A copy, so that the shared row keeps its own path. The read map comes along with it, which is
  // why the stored "client" is read as "CLIENT".
  QuillonPropertyDesc row = endPoint[0];
  row.path = "endPoint";
  // The row with id 0 ends the table; a lookup would run past the array without it.
  const QuillonPropertyDesc table[] = {row, endPoint[1]};
  nic->propertyTable = table;
  char *end = nullptr;
  EXPECT_EQ(QuillonHandle_GetStringProperty(nic, 17000, &end), QUILLON_OK);
  EXPECT_STREQ(end, "CLIENT");
  free(end);

  QuillonHandleRecord *disk = New(QUILLON_HANDLETYPE_VD_FILE_BACKING);
  disk->propertyTable = QuillonProperty_GetBackingTable(QUILLON_HANDLETYPE_DISK,
                                                        QUILLON_HANDLETYPE_VD_FILE_BACKING);
  // The handle has no file and no database context, so this error can only come from the row's own
  // flag, checked before any storage is needed.
  EXPECT_EQ(QuillonHandle_SetProperties(disk->id, 18007, 5, 0), QUILLON_READ_ONLY_PROPERTY_ERROR);
  EXPECT_EQ(QuillonProperty_GetBackingTable(QUILLON_HANDLETYPE_DISK,
                                            QUILLON_HANDLETYPE_VD_PIPE_BACKING),
            nullptr);
}

TEST(QuillonPropertyMaps, TheWriteMapTurnsTheClientsWordIntoTheConfigurations) {
  const QuillonPropertyDesc *endPoint = QuillonProperty_FindInTableList(17000);
  const QuillonPropertyDesc *hostif = QuillonProperty_FindInTableList(18002);
  struct Case {
    const char *value;
    const char *map;
    const char *out;
  };
  // A map is a run of [key=value] groups. A read map leads from the stored word to the client's
  // and a write map back; a value that matches no key comes out unchanged, so "monitor_dev" also
  // passes through the write map as it is.
  const Case cases[] = {
      {"SERVER", endPoint->writeMap, "server"},
      {"client", endPoint->readMap, "CLIENT"},
      {"pipe", endPoint->readMap, "pipe"}, // no group names it
      {"monitor_dev", hostif->readMap, "brennnet"},
      {"brennnet", hostif->writeMap, "monitor_dev"},
      {"monitor_dev", hostif->writeMap, "monitor_dev"},
      {"Server", "[server=a][SERVER=b]", "a"}, // the first group, without regard to case
      {"serve", "[server=a]", "serve"},        // the key's length counts
      {"x", "[x]", "x"},                       // a group without "="
      {"x", "[x=open", "open"},                // to the end of the map
      {"x", nullptr, "x"},
  };
  for (const Case &c : cases) {
    // The check for null is needed because adding a null char pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(c.value) + " " + (c.map != nullptr ? c.map : "(none)"));
    char *out = nullptr;
    // The result is a heap string even when nothing was mapped or there is no map, so the caller
    // frees it in each case.
    EXPECT_EQ(QuillonProperty_MapValue(c.value, c.map, &out), QUILLON_OK);
    EXPECT_STREQ(out, c.out);
    free(out);
  }
}

TEST(QuillonPropertyTables, TheTableListTakesTheFirstRowOfAnId) {
  struct Case {
    int32 id;
    int32 type;
    int32 storage;
  };
  // The same id can stand in several tables with different types. The search runs over the list of
  // tables without knowing the handle's type, so the order of that list decides which row is
  // found.
  const Case cases[] = {
      {18007, QUILLON_PROPTYPE_INT64, QUILLON_STORAGE_OP}, // the host disk's, before the backing's
      {15000, QUILLON_PROPTYPE_STRING, QUILLON_STORAGE_OP},
      {60030, QUILLON_PROPTYPE_STRING, QUILLON_STORAGE_OP}, // the VM's, before the results'
      {64006, QUILLON_PROPTYPE_BOOL, QUILLON_STORAGE_NONE},
      {500, QUILLON_PROPTYPE_INT, QUILLON_STORAGE_OP},
      {61001, QUILLON_PROPTYPE_STRING, QUILLON_STORAGE_FILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    const QuillonPropertyDesc *row = QuillonProperty_FindInTableList(c.id);
    // ASSERT ends the test at a missing row, before the dereferences below.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->type, c.type);
    EXPECT_EQ(row->storage, c.storage);
  }
  EXPECT_EQ(QuillonProperty_FindInTableList(99999), nullptr);
  // A property list has no table because it accepts ids without looking up a row.
  EXPECT_EQ(QuillonProperty_GetTypeTable(QUILLON_HANDLETYPE_PROPERTY_LIST), nullptr);
  // Read-only rows of the device tables, by kind.
  const QuillonPropertyDesc *scsi =
      QuillonProperty_GetTypeTable(QUILLON_HANDLETYPE_SCSI_CONTROLLER);
  const QuillonPropertyDesc *nic = QuillonProperty_GetTypeTable(QUILLON_HANDLETYPE_NIC);
  // These checks pin the position of the rows as well as their content: index 1 is the second row
  // of each table.
  EXPECT_EQ(scsi[1].id, 502);
  EXPECT_EQ(scsi[1].flags, 0u);
  EXPECT_EQ(nic[1].flags, (uint32)QUILLON_PROPFLAG_READ_ONLY);
  // Relative to the bound node: from dev/#_nic0/class/nic/ two steps up lead to dev/#_nic0/, so
  // the row reads dev/#_nic0/name. The CD-ROM's row climbs four levels, from a node that lies
  // deeper.
  EXPECT_STREQ(nic[1].path, "../../name");
  EXPECT_STREQ(QuillonProperty_GetTypeTable(QUILLON_HANDLETYPE_CDROM)[1].path, "../../../../name");
}

TEST_F(QuillonPropertyTest, APropertyListTakesEveryIdAndASetReplacesItsFirstEntry) {
  QuillonHandle list;
  ASSERT_EQ(QuillonPropertyList_Create(&list), QUILLON_OK);
  handles_.push_back(list);
  // Setting through the list's own function appends: the same id twice gives two entries, 1 at
  // index 0 and 2 at index 1. The general set below replaces index 0 only, leaving 9 and 2.
  ASSERT_EQ(QuillonPropertyList_SetProperties(list, 63003, 1, 63003, 2, 0), QUILLON_OK);
  ASSERT_EQ(QuillonHandle_SetProperties(list, 63003, 9, 0), QUILLON_OK);
  int32 first = 0, second = 0;
  // Arguments come in threes here, id, index and pointer, again ended by an id of 0.
  EXPECT_EQ(QuillonPropertyList_GetIndexedProperties(list, 0, 63003, 0, &first, 63003, 1, &second,
                                                     0),
            QUILLON_OK);
  EXPECT_EQ(first, 9);
  EXPECT_EQ(second, 2);
  int64 capacity = 0;
  // The value needs more than 32 bits, so a list that kept it as an int32 would fail the
  // comparison. The cast must come before the shift, which would overflow an int.
  ASSERT_EQ(QuillonHandle_SetProperties(list, 18007, (int64)1 << 40, 0), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_GetProperties(list, 18007, &capacity, 0), QUILLON_OK);
  EXPECT_EQ(capacity, (int64)1 << 40);
}

// Shared by the callback and the test, which must reset it before it registers the callback.
int changes;
void CountChanges(QuillonHandle, int32 kind, QuillonHandle, void *) {
  changes += kind == QUILLON_EVENT_PROPERTIES_CHANGED;
}

TEST_F(QuillonPropertyTest, ASuccessfulSetRaisesOneChangeEvent) {
  changes = 0;
  QuillonHandleRecord *vm = New(QUILLON_HANDLETYPE_VM, nullptr, TRUE);
  QuillonHandle_AddEventCallback(vm->id, QUILLON_EVENT_PROPERTIES_CHANGED, CountChanges, nullptr);
  EXPECT_EQ(QuillonHandle_SetProperties(vm->id, QUILLON_PROP_VM_TYPE, 2, 60025, "id", 0),
            QUILLON_OK);
  // Events are counted for each property, not for each call: one call with two ids gives 2. They
  // have arrived by the time the set returns.
  EXPECT_EQ(changes, 2);
  // The name is a database row and this handle has no context, so the set fails and the count must
  // stay at 2.
  EXPECT_NE(QuillonHandle_SetProperties(vm->id, QUILLON_PROP_VM_NAME, "x", 0), QUILLON_OK);
  EXPECT_EQ(changes, 2);
}

TEST_F(QuillonPropertyTest, APathPropertyJoinsABareNameToTheObjectFilesFolder) {
  std::string file = tmp_.Path("vm.ruxf");
  // The folder used for joining is that of this object file, the test's temporary folder.
  QuillonHandleRecord *vm = New(QUILLON_HANDLETYPE_VM, file.c_str());
  struct Case {
    const char *value;
    std::string path;
  };
  // Only a name without any slash is joined. A relative path with a folder in it, such as
  // "sub/c.rux", comes back as it was set, just like an absolute one.
  const Case cases[] = {
      {"a.rux", tmp_.Path("a.rux")},
      {"/elsewhere/b.rux", "/elsewhere/b.rux"},
      {"sub/c.rux", "sub/c.rux"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(QuillonHandle_SetProperties(vm->id, QUILLON_PROP_VM_CONFIG_PATH, c.value, 0),
              QUILLON_OK);
    char *out = nullptr;
    EXPECT_EQ(QuillonHandle_GetPathProperty(vm->id, QUILLON_PROP_VM_CONFIG_PATH, &out), QUILLON_OK);
    // Keeps a null result from reaching the std::string constructor, so a failure shows as
    // "(null)" and not as a crash.
    EXPECT_EQ(out != nullptr ? std::string(out) : "(null)", c.path);
    free(out);
  }
  // An object file without a path has no folder to offer, so the bare name is returned and the
  // call still succeeds.
  QuillonHandleRecord *inMemory = New(QUILLON_HANDLETYPE_VM, nullptr, TRUE);
  ASSERT_EQ(QuillonHandle_SetProperties(inMemory->id, QUILLON_PROP_VM_CONFIG_PATH, "d.rux", 0),
            QUILLON_OK);
  char *out = nullptr;
  EXPECT_EQ(QuillonHandle_GetPathProperty(inMemory->id, QUILLON_PROP_VM_CONFIG_PATH, &out),
            QUILLON_OK);
  EXPECT_STREQ(out, "d.rux");
  free(out);
  EXPECT_EQ(QuillonHandle_GetPathProperty(vm->id, QUILLON_PROP_VM_CONFIG_PATH, nullptr),
            QUILLON_INVALID_ARG);
  // An unknown handle gives QUILLON_INVALID_ARG here, while QuillonHandle_GetProperties answers
  // the same id with QUILLON_INVALID_HANDLE.
  EXPECT_EQ(QuillonHandle_GetPathProperty(54321, QUILLON_PROP_VM_CONFIG_PATH, &out),
            QUILLON_INVALID_ARG);
}

TEST_F(QuillonPropertyTest, BlobsLiveAsBase64AndAHandleListsItsRows) {
  QuillonHandleRecord *script = New(QUILLON_HANDLETYPE_SCRIPT, nullptr, TRUE);
  static const QuillonPropertyDesc table[] = {
      {51002, QUILLON_PROPTYPE_BLOB, QUILLON_STORAGE_FILE, 0, "Code", NULL, NULL, 0, FALSE, NULL,
       NULL},
      {51000, QUILLON_PROPTYPE_STRING, QUILLON_STORAGE_FILE, 0, "Language", NULL, NULL, 0, FALSE,
       NULL, NULL},
      {0, 0, 0, 0, NULL, NULL, NULL, 0, FALSE, NULL, NULL},
  };
  script->propertyTable = table;
  // The zero bytes and 0xFF show that the blob goes by its size and not by a terminator.
  const uint8 bytes[] = {0, 1, 2, 0xFF, 'x'};
  EXPECT_EQ(QuillonHandle_SetBlobProperty(script, nullptr, 51002, -1, bytes), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonHandle_SetBlobProperty(script, nullptr, 51002, 5, nullptr), QUILLON_INVALID_ARG);
  ASSERT_EQ(QuillonHandle_SetBlobProperty(script, nullptr, 51002, 5, bytes), QUILLON_OK);
  char *text = nullptr;
  // Reads the row's key directly from the file, past the property layer, to see the stored form.
  // The bytes 00 01 02 encode as "AAEC", and FF 78 as "/3g=" with one character of padding.
  ASSERT_EQ(QuillonFile_GetString(script->file, script->fileNode, "Code", 0, &text), QUILLON_OK);
  EXPECT_STREQ(text, "AAEC/3g=");
  free(text);
  int32 size = 0;
  uint8 *back = nullptr;
  ASSERT_EQ(QuillonHandle_GetBlobProperty(script, 51002, &size, &back), QUILLON_OK);
  ASSERT_EQ(size, 5);
  EXPECT_EQ(memcmp(back, bytes, 5), 0);
  free(back);

  // The list skips the string without value.
  QuillonHandle list = 0;
  ASSERT_EQ(QuillonHandle_GetPropertyList(script, &list), QUILLON_OK);
  handles_.push_back(list);
  // The list's entries hang on the handle's record and belong to it, so they aren't freed here;
  // they last until TearDown releases the handle.
  QuillonHandleRecord *listRec = QuillonHandle_Lookup(list, QUILLON_LOOKUP_ANY, nullptr);
  QuillonPropertyList *entries = static_cast<QuillonPropertyList *>(listRec->privateData);
  EXPECT_EQ(QuillonPropertyList_CountId(entries, 51002), 1);
  EXPECT_EQ(QuillonPropertyList_CountId(entries, 51000), 0);

  // Plants text with characters outside the base64 alphabet behind the property's back, so that
  // decoding must fail.
  ASSERT_EQ(QuillonFile_SetString(script->file, script->fileNode, "Code", 0, "not base64!"),
            QUILLON_OK);
  EXPECT_EQ(QuillonHandle_GetBlobProperty(script, 51002, &size, &back), QUILLON_FAIL);
  // back still held the address freed above; the failed read must clear it, so that a caller can
  // free the result without checking the error.
  EXPECT_EQ(back, nullptr);
}

} // namespace
