/*
 * Checks the hash tables from outside: which keys count as equal, which bucket a key lands in, the
 * order values come out, and which values reach the free callback. Small integers cast to pointers
 * stand for values, so nothing they point at needs memory. The callback appends to one global
 * list, which has to be emptied before a test or loop pass counts what was freed. Small bucket
 * counts force keys to share chains, where linking and unlinking matter.
 */
#include "lib/misc/hash.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "lib/misc/hashInt.h"

namespace {

// Values handed to the free callback, in order.
std::vector<uintptr_t> freed;
void RecordFree(void *value) {
  freed.push_back((uintptr_t)value);
}

void *V(uintptr_t v) {
  return (void *)v;
}

// Both outputs start with wrong values, so a table that is empty must still set them. The array is
// the caller's to free, and freeing NULL does nothing.
std::vector<uintptr_t> Values(const HashTable *ht) {
  void **array = (void **)V(1); // must be replaced
  size_t count = 99;
  Hash_ToArray(ht, &array, &count);
  std::vector<uintptr_t> out;
  for (size_t i = 0; i < count; i++) {
    out.push_back((uintptr_t)array[i]);
  }
  if (count == 0) {
    EXPECT_EQ(array, nullptr);
  }
  free(array);
  return out;
}

// The callback gets only the value, so it records into a global that outlives a test; clearing it
// here keeps one test's frees out of the next.
class HashTest : public testing::Test {
 protected:
  void SetUp() override { freed.clear(); }
};

TEST_F(HashTest, StringKeysIgnoreCase) {
  // With 1 bucket the mask is 0 and the hash returns 0 without folding; the three keys then share
  // a chain and only the comparison tells them apart.
  for (uint32 buckets : {1u, 2u, 512u}) {
    SCOPED_TRACE(testing::Message() << buckets << " buckets");
    freed.clear();
    HashTable *ht = Hash_AllocStringKeys(buckets, RecordFree);
    const uintptr_t big = (uintptr_t)0x123456789abcULL; // keeps its upper half
    EXPECT_TRUE(Hash_Insert(ht, "NAME", V(big)));
    EXPECT_TRUE(Hash_Insert(ht, "other", V(2)));
    EXPECT_TRUE(Hash_Insert(ht, "", V(3)));
    EXPECT_FALSE(Hash_Insert(ht, "Name", V(4)));
    void *value = NULL;
    EXPECT_TRUE(Hash_Lookup(ht, "name", &value));
    EXPECT_EQ((uintptr_t)value, big);
    EXPECT_TRUE(Hash_Lookup(ht, "OTHER", NULL));
    EXPECT_TRUE(Hash_Lookup(ht, "", &value));
    EXPECT_EQ((uintptr_t)value, 3u);
    EXPECT_FALSE(Hash_Lookup(ht, "nam", &value));
    EXPECT_TRUE(freed.empty()) << "a refused insert must not free anything";
    EXPECT_TRUE(Hash_Delete(ht, "nAmE"));
    EXPECT_EQ(freed, std::vector<uintptr_t>{big});
    EXPECT_FALSE(Hash_Lookup(ht, "NAME", NULL));
    Hash_Free(ht);
    // One value came from the delete and two from the remaining entries; the refused 4 never
    // entered the table.
    EXPECT_EQ(freed.size(), 3u);
  }
}

TEST_F(HashTest, BucketsOfKeys) {
  struct Case {
    uint32 buckets;
    int keyType;
    const void *key;
    uint32 bucket;
  };
  // For "AB" with 512 buckets, 'a' (0x61) rotated left by 5 gives 0xc20; xor 'b' (0x62) gives
  // 0xc42, rotated to 0x18840. Folding by 9 bits gives 0xc4 ^ 0x40 = 0x84.
  const Case cases[] = {
      {512, HASH_INT_KEY, HASH_INT_AS_KEY(0x201), 0},
      {512, HASH_INT_KEY, HASH_INT_AS_KEY(0x001), 1},
      {512, HASH_INT_KEY, HASH_INT_AS_KEY(0x3ffff), 0},      // 0x1ff ^ 0x1ff
      {512, HASH_INT_KEY, HASH_INT_AS_KEY(0x7fe00001), 0x1}, // bits above 18 are dropped
      {32, HASH_INT_KEY, HASH_INT_AS_KEY(0x65), 0x6},        // 0x05 ^ 0x03
      {512, HASH_STRING_KEY, "a", 0x26},
      {512, HASH_STRING_KEY, "AB", 0x84},
      {512, HASH_STRING_KEY, "ab", 0x84},
      {512, HASH_STRING_KEY, "Name", 0x188},
      {32, HASH_STRING_KEY, "dictionary.entry", 0x5},
      {512, HASH_STRING_KEY, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.buckets << " buckets, case " << (&c - cases));
    HashTable *ht = Hash_Alloc(c.buckets, NULL, c.keyType);
    EXPECT_EQ(HashKeyBucket(ht, c.key), c.bucket);
    Hash_Free(ht);
  }
}

TEST_F(HashTest, ToArrayGoesBucketByBucketInInsertionOrder) {
  HashTable *ht = Hash_AllocIntKeys(512, NULL);
  EXPECT_TRUE(Values(ht).empty());
  // 0x001 lands in bucket 1, 0x201 and 0x402 in bucket 0 (in that order).
  ASSERT_TRUE(Hash_Insert(ht, HASH_INT_AS_KEY(0x001), V(10)));
  ASSERT_TRUE(Hash_Insert(ht, HASH_INT_AS_KEY(0x201), V(20)));
  ASSERT_TRUE(Hash_Insert(ht, HASH_INT_AS_KEY(0x402), V(30)));
  ASSERT_FALSE(Hash_Insert(ht, HASH_INT_AS_KEY(0x201), V(40)));
  EXPECT_EQ(Values(ht), (std::vector<uintptr_t>{20, 30, 10}));
  Hash_Clear(ht);
  EXPECT_TRUE(Values(ht).empty());
  Hash_Free(ht);
  Hash_Free(NULL);
}

TEST_F(HashTest, DeleteKeepsChainsIntact) {
  // One bucket: every key shares a chain; delete its head, middle and tail.
  struct Case {
    const char *name;
    std::vector<uint32> deleted;
    std::vector<uintptr_t> left;
  };
  // The "all" case takes 2 from the middle, then 1 as head, 4 as tail and 3 as the only entry,
  // which must leave the bucket NULL.
  const Case cases[] = {
      {"head", {1}, {2, 3, 4}},  {"middle", {3}, {1, 2, 4}},    {"tail", {4}, {1, 2, 3}},
      {"all", {2, 1, 4, 3}, {}}, {"absent", {9}, {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    freed.clear();
    HashTable *ht = Hash_AllocIntKeys(1, RecordFree);
    for (uint32 k = 1; k <= 4; k++) {
      ASSERT_TRUE(Hash_Insert(ht, HASH_INT_AS_KEY(k), V(k)));
    }
    std::vector<uintptr_t> expectFreed;
    for (uint32 k : c.deleted) {
      bool present = k <= 4;
      EXPECT_EQ(Hash_Delete(ht, HASH_INT_AS_KEY(k)), present);
      if (present) {
        expectFreed.push_back(k);
      }
    }
    EXPECT_EQ(freed, expectFreed);
    EXPECT_EQ(Values(ht), c.left);
    // Inserting again links through the head and its prev pointer, so it relies on what the
    // deletes left behind.
    ASSERT_TRUE(Hash_Insert(ht, HASH_INT_AS_KEY(7), V(7)));
    EXPECT_TRUE(Hash_Lookup(ht, HASH_INT_AS_KEY(7), NULL));
    Hash_Free(ht);
    EXPECT_EQ(freed.size(), 5u);
  }
}

TEST_F(HashTest, AgreesWithAMapUnderChurn) {
  HashTable *ht = Hash_AllocIntKeys(32, RecordFree);
  std::map<uint32, uintptr_t> model;
  // A fixed start value makes each run repeat the same steps; the unsigned arithmetic wraps by
  // definition.
  uint32 x = 12345;
  for (int step = 0; step < 5000; step++) {
    x = x * 1103515245u + 12345u;
    uint32 key = (x >> 8) % 300;
    uintptr_t value = (uintptr_t)step + 1;
    if ((x >> 4) % 3 == 0) {
      EXPECT_EQ(Hash_Delete(ht, HASH_INT_AS_KEY(key)), model.erase(key) == 1);
    } else {
      // emplace also keeps the old value when the key is present, so the map matches a refused
      // insert in both result and content.
      EXPECT_EQ(Hash_Insert(ht, HASH_INT_AS_KEY(key), V(value)), model.emplace(key, value).second);
    }
  }
  for (uint32 key = 0; key < 300; key++) {
    void *value = NULL;
    auto it = model.find(key);
    ASSERT_EQ(Hash_Lookup(ht, HASH_INT_AS_KEY(key), &value), it != model.end());
    if (it != model.end()) {
      EXPECT_EQ((uintptr_t)value, it->second);
    }
  }
  EXPECT_EQ(Values(ht).size(), model.size());
  // Drops the values recorded by deletes during the churn, so that only those freed with the table
  // are counted.
  freed.clear();
  Hash_Free(ht);
  EXPECT_EQ(freed.size(), model.size());
}

// Zero needs its own test in Hash_Alloc, since 0 & (0 - 1) is 0 just as for a power of two; 3 & 2
// = 2 and 100 & 99 = 96 are caught by the mask. The death check runs the call in a child process,
// so the panic does not end the test run.
TEST(HashDeathTest, BucketCountMustBeAPowerOfTwo) {
  for (uint32 buckets : {0u, 3u, 100u}) {
    SCOPED_TRACE(buckets);
    EXPECT_DEATH(Hash_AllocStringKeys(buckets, NULL), "Hash_Alloc only takes powers of 2");
  }
}

} // namespace
