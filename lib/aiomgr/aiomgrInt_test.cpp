// Back ends that tests register beside the built-in ones: found by name before a
// built-in one of the same name, given their own private records, shut down
// once when dropped or at exit.
#include "lib/aiomgr/aiomgrInt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/file/fileIO.h"

namespace {

// A back end that answers every request with the path it was opened on, and
// notes which of its slots ran.
struct ModelGlobal {
  // Counts opens and is not lowered by a close, so the "exit N" event tells how many handles were
  // opened in all.
  int handles;
};
struct ModelHandle {
  char path[64];
};

// Shared by the model's slots and the tests. The built-in back ends write nothing here, so the
// expected lists hold the model's events alone.
std::vector<std::string> events;
bool refuseInit = false;

void ModelSizes(size_t *globalSize, size_t *handleSize) {
  *globalSize = sizeof(ModelGlobal);
  *handleSize = sizeof(ModelHandle);
}
// Notes the event before it refuses, so a refused registration still shows up as "init".
Bool ModelInit(AIOMgrRegistration *reg) {
  events.push_back("init");
  static_cast<ModelGlobal *>(reg->priv)->handles = 0;
  return !refuseInit;
}
void ModelExit(AIOMgrRegistration *reg) {
  events.push_back("exit " + std::to_string(static_cast<ModelGlobal *>(reg->priv)->handles));
}
AIOMgrError ModelOpen(AIOMgrRegistration *reg, AIOMgrHandle *handle, const char *path, uint32,
                      int) {
  static_cast<ModelGlobal *>(reg->priv)->handles++;
  // A path longer than 63 characters is cut to fit and stays terminated.
  snprintf(static_cast<ModelHandle *>(handle->priv)->path, sizeof(ModelHandle::path), "%s", path);
  return 0;
}
void ModelClose(AIOMgrHandle *) {
  events.push_back("close");
}
// Treats reads and writes alike: each buffer is zeroed, then gets as much of the path as fits. The
// callback is called without a check, so a request on this model must bring one.
AIOMgrError ModelQueue(AIOMgrHandle *handle, const struct iovec *entries, int numEntries, Bool,
                       uint64, uint64 length, void *token, AIOMgrCallback callback, void *data) {
  const char *path = static_cast<ModelHandle *>(handle->priv)->path;
  for (int i = 0; i < numEntries; i++) {
    memset(entries[i].iov_base, 0, entries[i].iov_len);
    memcpy(entries[i].iov_base, path, std::min(strlen(path), entries[i].iov_len));
  }
  callback(data, token, length, 0);
  return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
}
AIOMgrError ModelIoctl(AIOMgrHandle *, unsigned long request, void *, void *token,
                       AIOMgrCallback callback, void *data) {
  // Answers request + 1, which shows that the request number went in and the value came back:
  // 0x5326 gives 0x5327.
  AIOMgrError err = AIOMgr_MakeError(AIOMGR_KIND_SUCCESS, (uint32)request + 1);
  if (callback == NULL) {
    return err;
  }
  callback(data, token, 0, err);
  return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
}

// Slots not set here stay NULL. Poll, size, truncate, sync and hint must not be called on a model
// handle, because the manager calls the slot without looking.
AIOMgrBackend MakeModel(const char *name) {
  AIOMgrBackend b = {};
  b.name = name;
  b.sizes = ModelSizes;
  b.init = ModelInit;
  b.exit = ModelExit;
  b.open = ModelOpen;
  b.close = ModelClose;
  b.queue = ModelQueue;
  b.ioctl = ModelIoctl;
  return b;
}
// Static tables, so they outlive each registration, as the registry keeps only their address.
const AIOMgrBackend modelDrive = MakeModel("ModelDrive");
const AIOMgrBackend modelSimple = MakeModel("Simple");

class AIOMgrRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    refuseInit = false;
    ASSERT_TRUE(AIOMgr_Init());
  }
  // Also shuts down a model that a failed test left registered; SetUp clears the events this adds.
  void TearDown() override { AIOMgr_Exit(); }
};

void Ignore(void *, void *, uint64, AIOMgrError) {}

TEST_F(AIOMgrRegistryTest, RegisteredBackEndIsOpenedByNameAndAnswersItsRequests) {
  ASSERT_TRUE(AIOMgrInt_RegisterBackend(&modelDrive));
  EXPECT_FALSE(AIOMgrInt_RegisterBackend(&modelDrive)); // once only
  AIOMgrHandle *h = nullptr;
  // The name is given in lower case on purpose, as the lookup ignores case.
  ASSERT_TRUE(AIOMGR_SUCCEEDED(AIOMgr_Open(&h, "/dev/model0", AccessRead, 0, "modeldrive")));
  char buf[16];
  struct iovec v = {buf, sizeof buf};
  EXPECT_EQ(AIOMgr_Queue(h, &v, 1, FALSE, 0, sizeof buf, nullptr, Ignore, nullptr),
            AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0));
  // The buffer can be compared as a string because the model zeroed all 16 bytes before it copied
  // the 11 of the path.
  EXPECT_STREQ(buf, "/dev/model0");
  EXPECT_EQ(AIOMGR_VALUE(AIOMgr_Ioctl(h, 0x5326, nullptr)), 0x5327u);
  AIOMgr_Close(h);
  EXPECT_TRUE(AIOMgrInt_UnregisterBackend(&modelDrive));
  EXPECT_FALSE(AIOMgrInt_UnregisterBackend(&modelDrive));
  // One "init" only: the duplicate registration was turned away before init could run.
  EXPECT_EQ(events, (std::vector<std::string>{"init", "close", "exit 1"}));
  // Gone: the name is unknown again.
  EXPECT_EQ(AIOMGR_KIND(AIOMgr_Open(&h, "/dev/model0", AccessRead, 0, "ModelDrive")),
            (uint32)AIOMGR_KIND_INVALID);
}

TEST_F(AIOMgrRegistryTest, RegisteredNameComesBeforeTheBuiltInOneUntilDropped) {
  ASSERT_TRUE(AIOMgrInt_RegisterBackend(&modelSimple));
  AIOMgrHandle *h = nullptr;
  // No name means "Simple", and the model now answers to it. Success on a path that doesn't exist
  // shows that the built-in one was not asked.
  ASSERT_TRUE(AIOMGR_SUCCEEDED(AIOMgr_Open(&h, "/no/such/file", AccessRead, 0, NULL)));
  EXPECT_EQ(h->backend, &modelSimple);
  AIOMgr_Close(h);
  ASSERT_TRUE(AIOMgrInt_UnregisterBackend(&modelSimple));
  // The built-in "Simple" answers again: the file does not exist.
  EXPECT_TRUE(AIOMGR_FAILED(AIOMgr_Open(&h, "/no/such/file", AccessRead, 0, NULL)));
}

TEST_F(AIOMgrRegistryTest, RefusedInitLeavesNothingRegisteredAndExitShutsDownTheRest) {
  refuseInit = true;
  EXPECT_FALSE(AIOMgrInt_RegisterBackend(&modelDrive));
  EXPECT_FALSE(AIOMgrInt_UnregisterBackend(&modelDrive));
  refuseInit = false;
  ASSERT_TRUE(AIOMgrInt_RegisterBackend(&modelDrive));
  AIOMgr_Exit();
  // Two inits but one exit: the refused registration was never linked, so there was nothing to
  // shut down. The count is 0 because no handle was opened.
  EXPECT_EQ(events, (std::vector<std::string>{"init", "init", "exit 0"}));
  ASSERT_TRUE(AIOMgr_Init()); // for TearDown
}

} // namespace
