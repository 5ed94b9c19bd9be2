// The handle table: ids, counting, closing and deferred destruction, the type
// registry, the scan for an open file and event callbacks.
#include "apps/lib/quillon/quillonHandle.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonTestInt.h"
#include "lib/testing/tempDir.h"

namespace {

using qtest::QuillonTest;

// These tests drive the handle table from the outside through ids and, where a check needs it,
// from the inside through the record that QuillonHandle_Lookup returns. This helper makes a
// parentless handle holding one reference, so a test that calls it must release the id once, plus
// once for each reference added later. Since lookups take no reference, a record pointer is good
// only while the test still holds its handle. The file tests build VM handles on top of it, and
// the event tests use an embedded library so that events arrive before the notifying call returns.
QuillonHandle NewHandle(int32 type = QUILLON_HANDLETYPE_HOST, QuillonFile *file = nullptr) {
  QuillonHandle id = 0;
  EXPECT_NE(QuillonHandle_Alloc(type, file, nullptr, &id), nullptr);
  return id;
}

using QuillonHandleTable = QuillonTest;

// The first chunk gives slots 63 down to 1, which makes 63 handles. The 64th needs chunk 1, whose
// top slot is 1 x 64 + 63 = 127.
TEST_F(QuillonHandleTable, IdsComeFromTheTopOfEachChunkAndAFreedOneComesBackFirst) {
  std::vector<QuillonHandle> ids;
  for (int i = 0; i < 63; i++) {
    ids.push_back(NewHandle());
  }
  EXPECT_EQ(ids[0], 63);
  EXPECT_EQ(ids[1], 62);
  EXPECT_EQ(ids[62], 1); // 0 is never handed out
  ids.push_back(NewHandle());
  EXPECT_EQ(ids.back(), 127); // a new chunk, from its top
  // ids[10] is 63 - 10 = 53. Its record goes to the head of the free list, so the next allocation
  // gives 53 again and not 126, the next unused slot of the new chunk.
  QuillonHandle_Release(ids[10]);
  QuillonHandle freed = ids[10];
  ids[10] = NewHandle();
  EXPECT_EQ(ids[10], freed);
  for (QuillonHandle id : ids) {
    QuillonHandle_Release(id);
  }
}

TEST_F(QuillonHandleTable, InvalidIdsAreRefusedQuietly) {
  // The ids cover the reserved 0, negatives (-64 is an exact multiple of the chunk size), a small
  // id that was not allocated and one far up, in chunk 16384.
  for (QuillonHandle id : {0, -1, -64, 5, 1 << 20}) {
    SCOPED_TRACE(id);
    QuillonHandle_AddRef(id);
    QuillonHandle_Release(id);
    QuillonHandle_Close(id);
    EXPECT_EQ(QuillonHandle_GetType(id), 0);
    EXPECT_TRUE(QuillonHandle_IsClosed(id));
    EXPECT_FALSE(QuillonHandle_IsValid(id));
    EXPECT_EQ(QuillonHandle_GetRefCount(id), 0);
    EXPECT_TRUE(QuillonHandle_IsStale(id));
    EXPECT_EQ(QuillonHandle_Lookup(id, QUILLON_LOOKUP_ANY, nullptr), nullptr);
    // 77 is a marker: the call answers QUILLON_OK without writing the out value, so a caller
    // cannot tell a bad id from the code alone.
    uint32 busy = 77;
    EXPECT_EQ(QuillonHandle_GetBusyFlags(id, &busy), QUILLON_OK);
    EXPECT_EQ(busy, 77u);
    EXPECT_EQ(QuillonHandle_LockFile(id, TRUE), QUILLON_INVALID_HANDLE);
  }
}

// Shared by the tests that install CountDestroy; each sets it to 0 before use.
int destroyed;
// Stands in for a type's destroy slot and takes ownership of the private data, which therefore has
// to come from malloc.
void CountDestroy(void *data) {
  destroyed++;
  free(data);
}

TEST_F(QuillonHandleTable, AClosedHandleStaysCountedUntilItsLastRelease) {
  destroyed = 0;
  QuillonHandle id = NewHandle();
  QuillonHandleRecord *rec = QuillonHandle_Lookup(id, QUILLON_LOOKUP_ANY, nullptr);
  // The slots are reached through a pointer to const, so one is replaced in a local copy. The
  // record then points into this stack frame, and the handle must be gone before the test returns.
  QuillonHandleOps ops = *rec->ops;
  ops.destroy = CountDestroy;
  rec->ops = &ops;
  rec->privateData = malloc(1);
  QuillonHandle_AddRef(id);
  QuillonHandle_Close(id);
  EXPECT_EQ(destroyed, 1); // the object goes with the close
  EXPECT_TRUE(QuillonHandle_IsClosed(id));
  EXPECT_TRUE(QuillonHandle_IsValid(id));
  // Only QUILLON_LOOKUP_ANY still finds a closed record; lookups for an open handle or by type
  // refuse it.
  EXPECT_EQ(QuillonHandle_Lookup(id, QUILLON_LOOKUP_OPEN, nullptr), nullptr);
  EXPECT_EQ(QuillonHandle_Lookup(id, QUILLON_HANDLETYPE_HOST, nullptr), nullptr);
  // The count runs 1, 2 with the first AddRef, still 2 after the close, 3 here, then down to 0
  // over three releases. The last one frees the id but does not run the destroy slot a second
  // time.
  QuillonHandle_AddRef(id);
  EXPECT_EQ(QuillonHandle_GetRefCount(id), 3);
  QuillonHandle_Release(id);
  QuillonHandle_Release(id);
  EXPECT_TRUE(QuillonHandle_IsValid(id));
  QuillonHandle_Release(id);
  EXPECT_FALSE(QuillonHandle_IsValid(id));
  EXPECT_EQ(destroyed, 1);
}

TEST_F(QuillonHandleTable, TheLastReleaseWhileAnotherThreadHoldsTheLockWaitsForItsUnlock) {
  destroyed = 0;
  QuillonHandle id = NewHandle();
  QuillonHandleRecord *rec = QuillonHandle_Lookup(id, QUILLON_LOOKUP_ANY, nullptr);
  QuillonHandleOps ops = *rec->ops;
  ops.destroy = CountDestroy;
  rec->ops = &ops;
  rec->privateData = malloc(1);

  // The two promises fix the order: the holder has the lock before the main thread releases, and
  // keeps it until told to go. Without the first wait, the release could destroy the record before
  // the holder locks it.
  std::promise<void> locked, go;
  std::future<void> goSeen = go.get_future();
  std::thread holder([&] {
    QuillonHandle_Lock(rec);
    locked.set_value();
    goSeen.wait();
    QuillonHandle_Unlock(rec); // destroys here
  });
  locked.get_future().wait();
  // The count drops from 1 to 0 here, but the holder is inside the lock, so the record stays
  // allocated and its private data untouched.
  QuillonHandle_Release(id);
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(QuillonHandle_IsValid(id));
  go.set_value();
  // The join comes before the check because destroyed is a plain int that the holder's thread
  // writes.
  holder.join();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(QuillonHandle_IsValid(id));
}

TEST_F(QuillonHandleTable, ChildrenShareTheirParentsLockAndLookupsFollowTheTypeTree) {
  QuillonHandle vm = NewHandle(QUILLON_HANDLETYPE_VM);
  QuillonHandleRecord *vmRec = QuillonHandle_Lookup(vm, QUILLON_HANDLETYPE_VM, nullptr);
  QuillonHandle disk = 0;
  // Allocated directly, since NewHandle passes no parent.
  QuillonHandleRecord *diskRec = QuillonHandle_Alloc(QUILLON_HANDLETYPE_DISK, nullptr, vmRec,
                                                     &disk);
  ASSERT_NE(diskRec, nullptr);
  EXPECT_EQ(diskRec->lock, vmRec->lock);
  EXPECT_EQ(diskRec->parent, vmRec);
  EXPECT_EQ(diskRec->flags & QUILLON_HANDLE_OWNS_LOCK, 0u);
  // A lookup by type accepts descendants: a disk is a VM device, while a NIC is only its sibling.
  EXPECT_EQ(QuillonHandle_Lookup(disk, QUILLON_HANDLETYPE_VM_DEVICE, nullptr), diskRec);
  EXPECT_EQ(QuillonHandle_Lookup(disk, QUILLON_HANDLETYPE_NIC, nullptr), nullptr);
  void *data = nullptr;
  // Asking for the private data makes the lookup fail when the record has none, although the disk
  // is open and the lookup by type above found it.
  EXPECT_EQ(QuillonHandle_Lookup(disk, QUILLON_LOOKUP_OPEN, &data), nullptr); // no data
  // The child goes first, because the lock it uses belongs to the VM's record.
  QuillonHandle_Release(disk);
  QuillonHandle_Release(vm);
}

TEST_F(QuillonHandleTable, TheRegistryKnowsItsTypes) {
  struct Case {
    int32 type;
    const char *name;
    uint32 flags;
    int32 root;
  };
  // The flags are sums of the registry bits: 3 is defined and instantiable, 7 adds persistable, 15
  // adds the device tree, and 13 (1 + 4 + 8) is a type that cannot be instantiated. An undefined
  // id still has an entry, with flags 0 and itself as root.
  const Case cases[] = {
      {QUILLON_HANDLETYPE_JOB, "Callback", 3, QUILLON_HANDLETYPE_JOB},
      {QUILLON_HANDLETYPE_VM, "VM", 7, QUILLON_HANDLETYPE_VM},
      {QUILLON_HANDLETYPE_SOUND_SB16, "Sound SB16", 15, QUILLON_HANDLETYPE_VM_DEVICE},
      {QUILLON_HANDLETYPE_VD_BACKING, "VDBacking", 13, QUILLON_HANDLETYPE_VD_BACKING},
      {QUILLON_HANDLETYPE_NO_BACKING, "Unnamed", 0, QUILLON_HANDLETYPE_NO_BACKING},
      {81, "Unnamed", 0, 81},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    QuillonHandleTypeInfo *info = QuillonHandleType_GetInfo(c.type);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, c.name);
    EXPECT_EQ(info->flags, c.flags);
    EXPECT_EQ(QuillonHandleType_GetRoot(c.type), c.root);
  }
  EXPECT_TRUE(QuillonHandleType_IsA(QUILLON_HANDLETYPE_SOUND_SB16, QUILLON_HANDLETYPE_SOUND));
  EXPECT_FALSE(QuillonHandleType_IsA(QUILLON_HANDLETYPE_DISK, QUILLON_HANDLETYPE_SOUND));
  // Equal ids are not enough: 0 means no type, so it is not even its own ancestor.
  EXPECT_FALSE(QuillonHandleType_IsA(0, 0));
  // 200 is QUILLON_HANDLETYPE_COUNT, the first id past the registry.
  EXPECT_EQ(QuillonHandleType_GetInfo(200), nullptr);
}

class QuillonHandleFiles : public QuillonTest {
 protected:
  // A fatal failure here keeps the test body from running, so no test works without its directory.
  void SetUp() override {
    QuillonTest::SetUp();
    ASSERT_TRUE(tmp_.Make("/tmp/quillonHandleXXXXXX"));
  }
  // A VM handle on a new object file at path (null: in memory).
  QuillonHandle NewVM(const char *path) {
    QuillonFile *file = nullptr;
    EXPECT_EQ(QuillonFile_Create(nullptr, path, QUILLON_OBJECT_VM, &file), QUILLON_OK);
    QuillonHandle id = NewHandle(QUILLON_HANDLETYPE_VM, file);
    QuillonFile_Release(file); // the handle holds its own reference
    return id;
  }
  qtest::TempDir tmp_;
};

TEST_F(QuillonHandleFiles, TheScanForAnOpenFileClosesAHandleWhoseFileWasDeleted) {
  std::string path = tmp_.Path("a.ruxf");
  QuillonHandle vm = NewVM(path.c_str());
  QuillonHandle found = 0;
  EXPECT_TRUE(QuillonHandle_FindOpenByPath(path.c_str(), QUILLON_FIND_BY_FILE,
                                           QUILLON_HANDLETYPE_VM, &found));
  EXPECT_EQ(found, vm);
  // The scan returned the same id with a new reference, which the caller has to release.
  EXPECT_EQ(QuillonHandle_GetRefCount(vm), 2);
  QuillonHandle_Release(found);
  EXPECT_FALSE(QuillonHandle_FindOpenByPath(path.c_str(), QUILLON_FIND_BY_FILE,
                                            QUILLON_HANDLETYPE_VMTEAM, nullptr));
  EXPECT_FALSE(
      QuillonHandle_FindOpenByPath(nullptr, QUILLON_FIND_BY_FILE, QUILLON_HANDLETYPE_VM, nullptr));

  // Deleting the file does not touch the handle; the next scan notices that it is gone, closes the
  // handle and reports no match.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(QuillonHandle_FindOpenByPath(path.c_str(), QUILLON_FIND_BY_FILE,
                                            QUILLON_HANDLETYPE_VM, &found));
  EXPECT_TRUE(QuillonHandle_IsClosed(vm)); // stale: closed by the scan
  // Closing left the id allocated, so the test's own reference is still due.
  QuillonHandle_Release(vm);
}

TEST_F(QuillonHandleFiles, SaveAsNeedsAPersistableTypeAndAFileWithoutPath) {
  QuillonHandle host = NewHandle(QUILLON_HANDLETYPE_HOST);
  std::string path = tmp_.Path("b.ruxf");
  EXPECT_EQ(QuillonHandle_SaveAs(host, path.c_str()), QUILLON_NOT_SUPPORTED_ON_HANDLE_TYPE);
  QuillonHandle inMemory = NewVM(nullptr);
  EXPECT_TRUE(QuillonHandle_IsNew(inMemory));
  EXPECT_EQ(QuillonHandle_SaveAs(inMemory, path.c_str()), QUILLON_OK);
  EXPECT_FALSE(QuillonHandle_IsNew(inMemory));
  // The first save gave the object its path, and a second path is refused.
  EXPECT_NE(QuillonHandle_SaveAs(inMemory, tmp_.Path("c.ruxf").c_str()), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_LockFile(inMemory, FALSE), QUILLON_OK);
  EXPECT_TRUE(QuillonHandle_IsFileLocked(inMemory, FALSE));
  // A second lock of the same kind is refused even to the handle that holds the first.
  EXPECT_EQ(QuillonHandle_LockFile(inMemory, FALSE), QUILLON_FILE_ALREADY_LOCKED);
  EXPECT_EQ(QuillonHandle_UnlockFile(inMemory, FALSE), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_LockFile(host, FALSE), QUILLON_OK); // no file: nothing to lock
  EXPECT_EQ(QuillonHandle_SaveAs(0, path.c_str()), QUILLON_OK);
  QuillonHandle_Release(inMemory);
  QuillonHandle_Release(host);
}

// Callbacks note who was called, in order.
std::vector<std::string> calls;
void NoteA(QuillonHandle, int32 kind, QuillonHandle, void *) {
  calls.push_back("a" + std::to_string(kind));
}
void NoteB(QuillonHandle, int32 kind, QuillonHandle, void *) {
  calls.push_back("b" + std::to_string(kind));
}
// The client data carries a small integer in the pointer itself, so nothing has to be freed.
void NoteData(QuillonHandle, int32, QuillonHandle extra, void *data) {
  calls.push_back(std::to_string(reinterpret_cast<intptr_t>(data)) + "/" + std::to_string(extra));
}

using QuillonHandleEvents = qtest::QuillonEmbeddedTest;

// Embedded, a notification calls its callbacks before it returns, so calls can be checked straight
// away with no worker to wait for.
TEST_F(QuillonHandleEvents, CallbacksOfOneKindRunNewestFirst) {
  calls.clear();
  QuillonHandle h = NewHandle();
  QuillonHandleRecord *rec = QuillonHandle_Lookup(h, QUILLON_LOOKUP_ANY, nullptr);
  EXPECT_EQ(QuillonHandle_AddEventCallback(h, 1, NoteA, nullptr), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_AddEventCallback(h, 1, NoteB, nullptr), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_AddEventCallback(h, 2, NoteA, nullptr), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_CountEventCallbacks(rec, 1), 2);
  QuillonHandle_NotifyEvent(rec, 1, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"b1", "a1"}));
  calls.clear();
  QuillonHandle_NotifyEvent(rec, 4, 0); // nobody listens
  EXPECT_TRUE(calls.empty());

  EXPECT_EQ(QuillonHandle_RemoveEventCallback(h, 1, NoteB, nullptr), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_RemoveEventCallback(h, 1, NoteB, nullptr), QUILLON_NOT_FOUND);
  // NoteA is registered for kinds 1 and 2 only; a removal has to match the kind as well as the
  // function and data.
  EXPECT_EQ(QuillonHandle_RemoveEventCallback(h, 3, NoteA, nullptr), QUILLON_NOT_FOUND);
  EXPECT_EQ(QuillonHandle_AddEventCallback(h, 1, nullptr, nullptr), QUILLON_INVALID_ARG);
  EXPECT_EQ(QuillonHandle_AddEventCallback(12345, 1, NoteA, nullptr), QUILLON_OK);
  EXPECT_EQ(QuillonHandle_RemoveEventCallback(12345, 1, NoteA, nullptr), QUILLON_OK);

  // NoteA is still registered for kind 1 at this point, so the silence comes from the close. The
  // record can still be passed because the test holds its reference.
  QuillonHandle_Close(h); // a closed handle hears nothing
  QuillonHandle_NotifyEvent(rec, 1, 0);
  EXPECT_TRUE(calls.empty());
  QuillonHandle_Release(h);
}

TEST_F(QuillonHandleEvents, EveryCallbackOfAKindIsDeliveredBeyondTheLocalArray) {
  calls.clear();
  QuillonHandle h = NewHandle();
  QuillonHandle extra = NewHandle();
  // One function with 20 different data values makes 20 separate registrations. Newest first means
  // data 19 is called first and data 0 last.
  for (intptr_t i = 0; i < 20; i++) {
    QuillonHandle_AddEventCallback(h, 1, NoteData, reinterpret_cast<void *>(i));
  }
  QuillonHandle_FireEvent(QuillonHandle_Lookup(h, QUILLON_LOOKUP_ANY, nullptr), 1, extra);
  ASSERT_EQ(calls.size(), 20u);
  EXPECT_EQ(calls.front(), "19/" + std::to_string(extra));
  EXPECT_EQ(calls.back(), "0/" + std::to_string(extra));
  QuillonHandle_Release(extra);
  QuillonHandle_Release(h);
}

} // namespace
