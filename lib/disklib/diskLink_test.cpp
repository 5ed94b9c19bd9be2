#include "lib/disklib/diskLink.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// The slots of the extent table, in order; the size check below keeps the list
// in step with the struct.
#define EXTENT_OPS_SLOTS(X)                                                                        \
  X(open)                                                                                          \
  X(close)                                                                                         \
  X(rwv) X(doIO) X(validateCreateParam) X(getSpaceNeeded) X(create) X(makeDescriptorLine)          \
      X(getFileSpec) X(getDescriptorOffset) X(getInfo) X(setInfo) X(getFragmentation)              \
          X(defragment) X(shrink) X(getWorkSize) X(check) X(repair) X(freeCheckResult)             \
              X(getLegacyInfo) X(setLegacyInfo) X(poll) X(setIOMode) X(flushMetadata)              \
                  X(markAllocated)

#define EXTENT_OPS_COUNT_SLOT(slot) +1
static_assert(sizeof(ExtentOps) == sizeof(void *) * (1 EXTENT_OPS_SLOTS(EXTENT_OPS_COUNT_SLOT)),
              "a slot of ExtentOps is missing from the list");

void ExpectEverySlotSet(const ExtentOps *ops) {
#define EXTENT_OPS_EXPECT_SET(slot) EXPECT_TRUE(ops->slot != nullptr) << #slot;
  EXTENT_OPS_SLOTS(EXTENT_OPS_EXPECT_SET)
#undef EXTENT_OPS_EXPECT_SET
}

// The callers call through every slot, so no back end may leave one empty.
TEST(ExtentOpsTable, EveryBackEndFillsEverySlot) {
  struct Case {
    uint32 type;
    const char *name; // nullptr: no back end
  };
  const Case cases[] = {
      {EXTENT_TYPE_SPARSE, "sparse"},       {EXTENT_TYPE_FLAT, "flat"},
      {EXTENT_TYPE_ZERO, "Zero"},           {EXTENT_TYPE_QUARN, "quarn"},
      {EXTENT_TYPE_VPCSPARSE, "vpcSparse"}, {EXTENT_TYPE_NBD, "nbd"},
      {EXTENT_TYPE_VPCFLAT, "vpcFlat"},     {EXTENT_TYPE_LEGACYQUARN, nullptr},
      {EXTENT_TYPE_QUARNSPARSE, "quarn"},   {EXTENT_TYPE_BLKLST, "blklst"},
      {EXTENT_TYPE_BLKLST + 1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    const ExtentOps *ops = Extent_OpsForType(c.type);
    if (c.name == nullptr) {
      EXPECT_EQ(ops, nullptr);
      continue;
    }
    ASSERT_NE(ops, nullptr);
    EXPECT_STREQ(ops->name, c.name);
    ExpectEverySlotSet(ops);
  }
  const ExtentOps defaults = ExtentOps_Defaults();
  ExpectEverySlotSet(&defaults);
}

// A slot a back end leaves at its default answers as the callers answered for an
// empty slot: nothing to report, nothing done, legacy facts not supported.
TEST(ExtentOpsTable, DefaultsAnswerLikeAnEmptySlot) {
  const ExtentOps ops = ExtentOps_Defaults();
  ExtentNode node = {};
  node.sectors = 8;
  DiskExtent extent = {};
  extent.hdr.ownerArea = &node;
  node.extent = &extent;

  DiskExtent *opened = nullptr;
  EXPECT_EQ(DISKLIB_ERRCODE(ops.open(0, DISKLIB_ACCESS_RW, "\"x\" 0", "", sizeof(ExtentNode), 0, 0,
                                     nullptr, &opened)),
            (uint32)DISKLIBERR_NOTSUPPORTED);
  EXPECT_EQ(opened, nullptr);
  LegacyExtentInfo *legacy = nullptr;
  EXPECT_EQ(DISKLIB_ERRCODE(ops.getLegacyInfo(&extent, &legacy)), (uint32)DISKLIBERR_NOTSUPPORTED);
  LegacyExtentInfo li = {};
  EXPECT_EQ(DISKLIB_ERRCODE(ops.setLegacyInfo(&extent, &li)), (uint32)DISKLIBERR_NOTSUPPORTED);
  EXPECT_FALSE(ops.poll(&extent));
  EXPECT_EQ(ops.setIOMode(&extent, 3), 0u);

  uint64 sectors = 99;
  EXPECT_TRUE(ops.getWorkSize(1, &extent, &sectors));
  EXPECT_EQ(sectors, 0u);
  uint64 fragmented = 1;
  uint64 total = 1;
  EXPECT_EQ(ops.getFragmentation(&extent, &fragmented, &total), 0u);
  EXPECT_EQ(fragmented + total, 0u);
  uint64 meta = 5;
  EXPECT_EQ(ops.markAllocated(&extent, 128, nullptr, &meta), 0u);
  EXPECT_EQ(meta, 0u);
  void *result = &meta;
  EXPECT_EQ(ops.check(&extent, nullptr, &result), 0u);
  EXPECT_EQ(result, nullptr);
  char *spec = ops.getFileSpec(&extent);
  EXPECT_STREQ(spec, "");
  free(spec);

  // A transfer the back end cannot do still finishes its bytes on the tracker.
  struct Done {
    int calls = 0;
    DiskLibError status = DISKLIBERR_SUCCESS;
  } done;
  IOTracker *t = IOTracker_New(
      4096,
      [](void *d, DiskLibError st) {
        static_cast<Done *>(d)->calls++;
        static_cast<Done *>(d)->status = st;
      },
      &done, TRUE);
  IOVector *v = IOVector_Alloc(1);
  v->read = TRUE;
  v->numSectors = 8;
  v->numBytes = 4096;
  EXPECT_EQ(DISKLIB_ERRCODE(ops.doIO(&extent, nullptr, v, t)), (uint32)DISKLIBERR_ASYNC);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(DISKLIB_ERRCODE(done.status), (uint32)DISKLIBERR_NOTSUPPORTED);
  IOVector_Free(v);

  // Defragmenting and shrinking finish the extent's whole share at once.
  done = Done();
  t = IOTracker_New(
      8 * DISKLIB_SECTOR_SIZE,
      [](void *d, DiskLibError st) {
        static_cast<Done *>(d)->calls++;
        static_cast<Done *>(d)->status = st;
      },
      &done, TRUE);
  ops.shrink(&extent, t, nullptr, FALSE, 0);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, 0u);
}

} // namespace
