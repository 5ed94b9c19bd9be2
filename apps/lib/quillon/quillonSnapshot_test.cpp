// Snapshot handles on a VM that is not running: every property from the tree
// read afresh, the power states, the current snapshot, a handle whose
// snapshot has gone, children, disks and files, and a handle that outlives
// the client's reference on its VM.
#include "apps/lib/quillon/quillonSnapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "apps/lib/quillon/quillonSnapshotTestInt.h"

namespace {

// Checks snapshot handles from the client's side: a test takes a snapshot through the VM handle,
// finds it by name, then reads or acts on it through its own handle. The base fixture supplies the
// VM and runs job calls, while the helpers here read one property and check its error code.
// Several tests change what lies beneath a handle they already hold, such as the snapshot
// dictionary or the VM's power state, and ask the same handle again, so an answer kept from before
// would fail. Handles from ByName are references that the test releases.
class QuillonSnapshotHandleTest : public qtest::QuillonSnapshotTest {
 protected:
  // a (root) with the child b: b is current.
  void TakeTwo() {
    // The order makes the tree: the second take hangs below the snapshot current at that moment,
    // so a gets uid 1 and b uid 2.
    ASSERT_EQ(Take("a", "first"), QUILLON_OK);
    ASSERT_EQ(Take("b", "second"), QUILLON_OK);
  }
  // Passing an error as want turns this into a check that the read fails. The text is copied
  // before the free, and a null value comes back as "(none)", so it can't be confused with an
  // empty string.
  std::string String(QuillonHandle snapshot, int32 id, QuillonErrorCode want = QUILLON_OK) {
    char *v = nullptr;
    EXPECT_EQ(QuillonHandle_GetProperties(snapshot, id, &v, 0), want) << id;
    std::string out = v != nullptr ? v : "(none)";
    free(v);
    return out;
  }
  Bool Current(QuillonHandle snapshot) {
    // Starts as neither TRUE nor FALSE, so a value the call left unwritten can't pass for FALSE.
    Bool v = 2;
    EXPECT_EQ(QuillonHandle_GetProperties(snapshot, QUILLON_PROP_SNAPSHOT_IS_CURRENT, &v, 0),
              QUILLON_OK);
    return v;
  }
};

TEST_F(QuillonSnapshotHandleTest, PropertiesOfARootAndItsChild) {
  ASSERT_NO_FATAL_FAILURE(TakeTwo());
  QuillonHandle a = ByName("a");
  QuillonHandle b = ByName("b");
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_EQ(QuillonHandle_GetType(a), QUILLON_HANDLETYPE_SNAPSHOT);
  EXPECT_EQ(String(a, QUILLON_PROP_SNAPSHOT_DISPLAYNAME), "a");
  EXPECT_EQ(String(b, QUILLON_PROP_SNAPSHOT_DESCRIPTION), "second");
  EXPECT_EQ(Int(a, QUILLON_PROP_SNAPSHOT_UID), 1);
  EXPECT_EQ(Int(b, QUILLON_PROP_SNAPSHOT_UID), 2);
  EXPECT_EQ(Int(a, QUILLON_PROP_SNAPSHOT_PARENT_INDEX), -1);
  // This is a position in the tree, not a uid: a sits at index 0 although its uid is 1, and a root
  // has -1.
  EXPECT_EQ(Int(b, QUILLON_PROP_SNAPSHOT_PARENT_INDEX), 0);
  int64 created = 0;
  EXPECT_EQ(QuillonHandle_GetProperties(a, QUILLON_PROP_SNAPSHOT_CREATE_TIME, &created, 0),
            QUILLON_OK);
  EXPECT_GT(created, 0);
  EXPECT_FALSE(Current(a));
  EXPECT_TRUE(Current(b));
  int32 children = -1;
  EXPECT_EQ(QuillonSnapshot_GetNumChildren(a, &children), QUILLON_OK);
  EXPECT_EQ(children, 1);
  EXPECT_EQ(QuillonSnapshot_GetNumChildren(b, &children), QUILLON_OK);
  EXPECT_EQ(children, 0);
  // Nothing to write: every property is read-only.
  EXPECT_NE(QuillonHandle_SetProperties(a, QUILLON_PROP_SNAPSHOT_DISPLAYNAME, "x", 0), QUILLON_OK);
  EXPECT_EQ(String(a, QUILLON_PROP_SNAPSHOT_DISPLAYNAME), "a");
  Quillon_ReleaseHandle(a);
  Quillon_ReleaseHandle(b);
}

TEST_F(QuillonSnapshotHandleTest, ThePowerStateOfEachKindOfSnapshot) {
  ASSERT_NO_FATAL_FAILURE(TakeTwo());
  ASSERT_EQ(Take("c"), QUILLON_OK);
  QuillonHandle a = ByName("a");
  struct Case {
    int type; // as the dictionary records it
    int32 want;
  };
  // The last row is a type outside the three named ones, which must read as no power state at all.
  const Case cases[] = {
      {SNAPSHOT_TYPE_POWEREDOFF, QUILLON_VMPOWER_POWERED_OFF},
      {SNAPSHOT_TYPE_POWEREDON, QUILLON_VMPOWER_POWERED_ON},
      {SNAPSHOT_TYPE_SUSPENDED, QUILLON_VMPOWER_SUSPENDED},
      {7, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    // Each read sees the dictionary as it is now.
    ASSERT_NO_FATAL_FAILURE(EditVmsd([&](Dictionary *dict) {
      // The key needs the record's index, not its uid: if uid 1 is found in record 0, the key
      // written is snapshot0.type.
      Dictionary_SetIntFmt(dict, c.type, "snapshot%d.type", VmsdIndex(dict, 1));
    }));
    EXPECT_EQ(Int(a, QUILLON_PROP_SNAPSHOT_POWER_STATE), c.want);
  }
  Quillon_ReleaseHandle(a);
}

TEST_F(QuillonSnapshotHandleTest, WithoutACurrentSnapshotNoneIsCurrent) {
  ASSERT_NO_FATAL_FAILURE(TakeTwo());
  QuillonHandle a = ByName("a");
  QuillonHandle b = ByName("b");
  ASSERT_TRUE(Current(b));
  ASSERT_NO_FATAL_FAILURE(
      EditVmsd([](Dictionary *dict) { Dictionary_Unset(dict, "snapshot.current"); }));
  EXPECT_FALSE(Current(a));
  EXPECT_FALSE(Current(b));
  Quillon_ReleaseHandle(a);
  Quillon_ReleaseHandle(b);
}

TEST_F(QuillonSnapshotHandleTest, AHandleWhoseSnapshotWasDeletedAnswersThree) {
  ASSERT_NO_FATAL_FAILURE(TakeTwo());
  QuillonHandle b = ByName("b");
  QuillonHandle other = ByName("b");
  // Two lookups of one snapshot give two handles, so the delete through one shows what happens to
  // the other.
  ASSERT_NE(other, b);
  ASSERT_EQ(QuillonSnapshot_Delete(other, FALSE), QUILLON_OK);
  EXPECT_EQ(List(), "a");
  // The returned text is of no interest; the check is the error passed as the wanted one.
  String(b, QUILLON_PROP_SNAPSHOT_DISPLAYNAME, QUILLON_INVALID_ARG);
  int32 v = 5;
  EXPECT_EQ(QuillonHandle_GetProperties(b, QUILLON_PROP_SNAPSHOT_UID, &v, 0), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonHandle_IsClosed(b), FALSE);
  // Unlike the name and uid reads above, this property still succeeds for a snapshot that is gone,
  // and answers FALSE.
  EXPECT_FALSE(Current(b));
  EXPECT_EQ(QuillonSnapshot_Revert(b), QUILLON_SNAPSHOT_NOTFOUND);
  Quillon_ReleaseHandle(b);
  Quillon_ReleaseHandle(other);
}

TEST_F(QuillonSnapshotHandleTest, DisksAndFilesOfASnapshot) {
  ASSERT_EQ(Take("a"), QUILLON_OK);
  QuillonHandle a = ByName("a");
  int32 count = -1;
  EXPECT_EQ(QuillonSnapshot_GetNumDisks(a, QUILLON_HANDLETYPE_CDROM, &count), QUILLON_INVALID_ARG);
  // The count went in as -1, so the refused call has still written 0.
  EXPECT_EQ(count, 0);
  ASSERT_EQ(QuillonSnapshot_GetNumDisks(a, QUILLON_HANDLETYPE_DISK, &count), QUILLON_OK);
  EXPECT_EQ(count, 1);
  char *file = nullptr;
  char *node = nullptr;
  ASSERT_EQ(QuillonSnapshot_GetDiskInfo(a, QUILLON_HANDLETYPE_DISK, 0, &file, &node), QUILLON_OK);
  ASSERT_NE(file, nullptr);
  // Compares the last path component only. Without a slash, rfind gives npos, and npos + 1 wraps
  // to 0, which keeps the whole name.
  EXPECT_EQ(std::string(file).substr(std::string(file).rfind('/') + 1), "vm.qdsk");
  EXPECT_STREQ(node, "ide0:0");
  free(file);
  free(node);
  // The snapshot has one disk, so index 1 is past the end: no error, but both results null. The
  // two pointers still hold freed addresses here, so the null checks also prove that the call
  // overwrites them.
  EXPECT_EQ(QuillonSnapshot_GetDiskInfo(a, QUILLON_HANDLETYPE_DISK, 1, &file, &node), QUILLON_OK);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(QuillonSnapshot_GetDiskInfo(a, QUILLON_HANDLETYPE_CDROM, 0, &file, &node),
            QUILLON_INVALID_ARG);

  char **files = nullptr;
  ASSERT_EQ(QuillonSnapshot_GetFiles(a, &files, &count), QUILLON_OK);
  std::string all;
  for (int32 i = 0; i < count; i++) {
    all += std::string(files[i]) + "\n";
    // The caller owns the strings as well as the array, so the strings go first.
    free(files[i]);
  }
  free(files);
  // The newline added after each name ties the match to the end of a name, with or without a
  // directory in front.
  EXPECT_NE(all.find("vm-Snapshot1.vmsn\n"), std::string::npos) << all;
  EXPECT_NE(all.find("vm.qdsk\n"), std::string::npos) << all;
  EXPECT_EQ(QuillonSnapshot_GetFiles(vm_, &files, &count), QUILLON_INVALID_HANDLE);
  Quillon_ReleaseHandle(a);
}

TEST_F(QuillonSnapshotHandleTest, CallsOnHandlesThatAreNoSnapshot) {
  ASSERT_EQ(Take("a"), QUILLON_OK);
  int32 count = 0;
  char **files = nullptr;
  // Covers no handle, live handles of two other types, and a number never handed out. The file
  // list answers with a different error from the other calls.
  for (QuillonHandle h : {0, vm_, job_, 99999}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(QuillonSnapshot_Delete(h, FALSE), QUILLON_INVALID_ARG);
    EXPECT_EQ(QuillonSnapshot_Revert(h), QUILLON_INVALID_ARG);
    EXPECT_EQ(QuillonSnapshot_GetNumChildren(h, &count), QUILLON_INVALID_ARG);
    EXPECT_EQ(QuillonSnapshot_GetNumDisks(h, QUILLON_HANDLETYPE_DISK, &count), QUILLON_INVALID_ARG);
    EXPECT_EQ(QuillonSnapshot_GetFiles(h, &files, &count), QUILLON_INVALID_HANDLE);
  }
  // Must be found while the VM is open, since the checks after the close need a handle that was
  // good before.
  QuillonHandle a = ByName("a");
  EXPECT_EQ(QuillonSnapshot_GetNumChildren(a, nullptr), QUILLON_INVALID_ARG);
  // A closed VM: the handle's VM is gone.
  QuillonHandle_Close(vm_);
  EXPECT_EQ(QuillonSnapshot_GetNumChildren(a, &count), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonSnapshot_GetFiles(a, &files, &count), QUILLON_INVALID_HANDLE);
  int32 uid = 0;
  EXPECT_EQ(QuillonHandle_GetProperties(a, QUILLON_PROP_SNAPSHOT_UID, &uid, 0),
            QUILLON_INVALID_ARG);
  Quillon_ReleaseHandle(a);
}

TEST_F(QuillonSnapshotHandleTest, AHandleOutlivesTheClientsReferenceOnItsVM) {
  ASSERT_EQ(Take("a"), QUILLON_OK);
  QuillonHandle a = ByName("a");
  // The VM handle goes from the client's hands first; the snapshot handle,
  // which shares its lock, still reads through it.
  Quillon_ReleaseHandle(vm_);
  Quillon_ReleaseHandle(job_); // its result holds the VM too
  // TearDown releases both members again, so they are cleared to keep these references from being
  // released twice.
  vm_ = job_ = 0;
  QuillonAsyncOp_WaitAllEnded();
  EXPECT_EQ(Int(a, QUILLON_PROP_SNAPSHOT_UID), 1);
  EXPECT_EQ(String(a, QUILLON_PROP_SNAPSHOT_DISPLAYNAME), "a");
  Quillon_ReleaseHandle(a);
}

TEST_F(QuillonSnapshotHandleTest, RevertingAVMThatIsOffAndOneThatIsOn) {
  ASSERT_EQ(Take("a"), QUILLON_OK);
  EXPECT_EQ(CfgValue("ide0:0.fileName"), "vm-000001.qdsk");
  // Added after the take, so the snapshot's configuration lacks this line: it stays at 512 while
  // the revert is refused and disappears once one succeeds.
  qtest::WriteFile(cfg_, qtest::ReadFile(cfg_) + "memsize = \"512\"\n");
  QuillonHandle a = ByName("a");
  // The power state says on: the revert is refused and changes nothing.
  QuillonHandleRecord *rec = QuillonHandle_Lookup(vm_, QUILLON_HANDLETYPE_VM, nullptr);
  QuillonHandle_Lock(rec);
  // The whole word is saved because the OR keeps the other power bits; putting it back restores
  // them exactly. Both changes are made under the VM's lock.
  uint32 before = state_->powerState;
  state_->powerState |= QUILLON_VMPOWER_POWERED_ON;
  QuillonHandle_Unlock(rec);
  EXPECT_EQ(QuillonSnapshot_Revert(a), QUILLON_VM_IS_RUNNING);
  EXPECT_EQ(CfgValue("memsize"), "512");
  QuillonHandle_Lock(rec);
  state_->powerState = before;
  QuillonHandle_Unlock(rec);
  EXPECT_EQ(QuillonSnapshot_Revert(a), QUILLON_OK);
  EXPECT_EQ(CfgValue("memsize"), "");
  EXPECT_TRUE(Current(a));
  Quillon_ReleaseHandle(a);
}

} // namespace
