/*
 * Drives the allocator tables directly, through offsets, exhaustion and threads, and then as the
 * memory under the tree, string map and path tree. The last test lays out a mapped file as a
 * header with a lock and three offsets, followed by a region heap, and a child process attaches to
 * it at another address. Text helpers flatten the structures to strings so that both processes'
 * views can be compared. The heap must be formatted and the offsets stored before Attach can work.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sync/syncMutex.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"
#include "lib/vmdb/memAlloc.h"
#include "lib/vmdb/pathTree.h"
#include "lib/vmdb/poolRbTree.h"
#include "lib/vmdb/regionHeap.h"
#include "lib/vmdb/sortedStrMap.h"

namespace {

TEST(PrivateAllocator, HandsOutOffsetAddressableMemory) {
  MemAllocator a;
  ASSERT_TRUE(MemAllocator_InitMalloc(&a));
  EXPECT_TRUE(MemAllocator_IsPrivate(&a));
  EXPECT_EQ(a.base, (VA)MemAllocator_PrivateRegion());
  EXPECT_EQ(a.data, 0u);

  char *p = (char *)a.alloc(&a, 10);
  strcpy(p, "ninebytes");
  MemOffset off = MemAllocator_Offset(&a, p);
  EXPECT_NE(off, 0u);
  EXPECT_EQ(MemAllocator_Ptr(&a, off), p);
  EXPECT_EQ(MemAllocator_Ptr(&a, 0), nullptr);
  EXPECT_EQ(MemAllocator_Offset(&a, nullptr), 0u);

  uint64 *z = (uint64 *)a.calloc(&a, 16, sizeof(uint64));
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(z[i], 0u);
  }
  EXPECT_EQ((VA)z % 8, 0u);
  // The block may move, so p is replaced; size 0 then answers NULL, and p is not freed again
  // below.
  p = (char *)a.realloc(&a, p, 4000);
  EXPECT_STREQ(p, "ninebytes");
  EXPECT_EQ(a.realloc(&a, p, 0), nullptr);
  a.free(&a, z);
  a.free(&a, nullptr);
  // This heap belongs to the whole process, so only its consistency is checked, not that no block
  // is in use.
  EXPECT_EQ(RegionHeap_Check(MemAllocator_PrivateRegion(), nullptr), nullptr);
}

TEST(Allocators, EndTheProgramWhenMemoryRunsOut) {
  // 512 words make 4096 bytes, so the requests for 100000 and 5000 bytes cannot fit. Each
  // EXPECT_DEATH statement runs in a child process, which leaves both allocators usable for the
  // next one.
  std::vector<uint64> words(512);
  MemAllocator region;
  ASSERT_TRUE(MemAllocator_InitRegionHeap(&region, words.data(), 4096, nullptr));
  MemAllocator priv;
  ASSERT_TRUE(MemAllocator_InitMalloc(&priv));

  EXPECT_DEATH(region.alloc(&region, 100000), "Out of memory trying to allocate 100000 bytes.");
  EXPECT_DEATH(region.realloc(&region, nullptr, 5000),
               "Out of memory trying to allocate 5000 bytes.");
  for (MemAllocator *a : {&region, &priv}) {
    SCOPED_TRACE(MemAllocator_IsPrivate(a) ? "private" : "region");
    // count x size that does not fit a size_t is refused, not wrapped.
    EXPECT_DEATH(a->calloc(a, (size_t)1 << 33, (size_t)1 << 33), "Out of memory");
    // Wrapped to 64 bits, 2^33 x 2^33 would be 0 and SIZE_MAX x 2 would be SIZE_MAX - 1.
    EXPECT_DEATH(a->calloc(a, SIZE_MAX, 2), "Out of memory");
  }
  EXPECT_DEATH(priv.alloc(&priv, (size_t)1 << 40), "Out of memory trying to allocate");
  EXPECT_FALSE(MemAllocator_InitRegionHeap(&region, words.data(), 32, nullptr));
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PrivateAllocator, ReleasedMemoryIsPoisoned) {
  MemAllocator a;
  ASSERT_TRUE(MemAllocator_InitMalloc(&a));
  // volatile keeps both writes in the program; the first is legal, and only the one after the free
  // may end it.
  EXPECT_DEATH(
      {
        volatile char *p = (volatile char *)a.alloc(&a, 32);
        p[0] = 1;
        a.free(&a, (void *)p);
        p[0] = 2;
      },
      "use-after-poison");
}
#endif

TEST(RegionAllocator, ThreadsShareTheHeapUnderItsLock) {
  std::vector<uint64> words(1 << 15);
  SyncMutex lock;
  ASSERT_TRUE(SyncMutex_Init(&lock, nullptr));
  MemAllocator a;
  ASSERT_TRUE(MemAllocator_InitRegionHeap(&a, words.data(), words.size() * 8, &lock));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&a, t] {
      // Two allocations and one free in every three steps: 2000 blocks made, 1000 freed on the way
      // and 1000 left for the final loop, so mine is never empty at a free. The threads take no
      // lock of their own; the table carries it.
      std::vector<uint8 *> mine;
      for (int i = 0; i < 3000; i++) {
        if (i % 3 == 2) {
          a.free(&a, mine.back());
          mine.pop_back();
        } else {
          uint8 *p = (uint8 *)a.alloc(&a, 8 + (size_t)(i % 40));
          memset(p, t, 8);
          mine.push_back(p);
        }
      }
      for (uint8 *p : mine) {
        // The smallest block is 8 bytes, so p[7] is the last byte written; a different value would
        // mean that two threads got overlapping memory.
        EXPECT_EQ(p[7], t);
        a.free(&a, p);
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  RegionHeapStats s;
  EXPECT_EQ(RegionHeap_Check(words.data(), &s), nullptr);
  EXPECT_EQ(s.usedBlocks, 0u);
  SyncMutex_Destroy(&lock);
}

// A map file as the database would lay it out: its own small header with the
// lock and the offsets of the structures, then the region heap.
struct MapHeader {
  SyncMutex lock;
  MemOffset tree;
  MemOffset strMap;
  MemOffset paths;
};

// The first 4096 bytes are left to MapHeader; the heap gets the remaining 1044480.
const size_t kHeapAt = 4096;
const size_t kMapSize = 1 << 20;

std::string TreeText(const PoolRbTree *t) {
  std::string s;
  for (PoolRbTreeNode *n = PoolRbTree_First(t); n != nullptr; n = PoolRbTree_Next(t, n)) {
    s += std::string(PoolRbTree_NodeKey(t, n)) + "=" + std::to_string(n->value) + " ";
  }
  return s;
}

std::string MapText(const SortedStrMap *m) {
  std::string s;
  for (uint32 i = 0; i < SortedStrMap_Count(m); i++) {
    s += std::string(SortedStrMap_KeyAt(m, i)) + "=" + std::to_string(SortedStrMap_ValueAt(m, i)) +
         " ";
  }
  return s;
}

// Pre-order walk; prefix is the full path of n, so a child #1 of "/vm/" prints as "/vm/#1/" ahead
// of its own children.
std::string PathText(const PathTree *t, const PathTreeNode *n, const std::string &prefix) {
  std::string s;
  for (uint32 i = 0; i < PathTree_ChildCount(t, n); i++) {
    const PathTreeNode *c = PathTree_ChildAt(t, n, i);
    std::string path = prefix + PathTree_NodeName(t, c) + "/";
    s += path + "=" + std::to_string(PathTree_NodeValue(t, c)) + " ";
    s += PathText(t, c, path);
  }
  return s;
}

struct Views {
  MemAllocator a;
  PoolRbTree tree;
  SortedStrMap strMap;
  PathTree paths;
};

void Attach(char *map, Views *v) {
  MapHeader *h = (MapHeader *)map;
  // Size 0 attaches without formatting, which would wipe what is there. A failed ASSERT returns
  // from Attach only, not from the test calling it.
  ASSERT_TRUE(MemAllocator_InitRegionHeap(&v->a, map + kHeapAt, 0, &h->lock));
  PoolRbTree_Attach(&v->tree, &v->a, h->tree);
  SortedStrMap_Attach(&v->strMap, &v->a, h->strMap);
  PathTree_Attach(&v->paths, &v->a, h->paths);
}

std::string AllText(Views *v) {
  return TreeText(&v->tree) + "| " + MapText(&v->strMap) + "| " +
         PathText(&v->paths, PathTree_Root(&v->paths), "/");
}

TEST(SharedRegion, ProcessesAtDifferentAddressesShareTheStructures) {
  qtest::TempDir tmp;
  ASSERT_TRUE(tmp.Make("/tmp/qorvex-region-XXXXXX"));
  std::string dir = tmp.Dir();
  std::string file = dir + "/db.map";
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // A new file has length 0, and touching a mapping beyond the end of its file raises SIGBUS.
  ASSERT_EQ(ftruncate(fd, kMapSize), 0);
  char *mapA = (char *)mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mapA, MAP_FAILED);

  // Process A formats the heap and builds a tree, a map and a path tree.
  MapHeader *h = (MapHeader *)mapA;
  ASSERT_TRUE(SyncMutex_Init(&h->lock, (dir + "/memMx").c_str()));
  MemAllocator a;
  ASSERT_TRUE(MemAllocator_InitRegionHeap(&a, mapA + kHeapAt, kMapSize - kHeapAt, &h->lock));
  PoolRbTree *tree = PoolRbTree_CreateEx(&a);
  const char *keys[] = {"delta", "alpha", "charlie", "bravo"};
  for (UPtr i = 0; i < 4; i++) {
    ASSERT_NE(PoolRbTree_Insert(tree, keys[i], i + 1), nullptr);
  }
  h->tree = PoolRbTree_HeaderOffset(tree);
  SortedStrMap *strMap = SortedStrMap_NewWith(&a, 2, 2);
  for (UPtr i = 0; i < 4; i++) {
    ASSERT_TRUE(SortedStrMap_Insert(strMap, keys[i], 10 * (i + 1)));
  }
  h->strMap = SortedStrMap_HeaderOffset(strMap);
  PathTree *paths = PathTree_CreateEx(&a, '/', 0, 10, 10);
  ASSERT_NE(PathTree_AddPath(paths, "/vm/#2/cfg/", 2), nullptr);
  ASSERT_NE(PathTree_AddPath(paths, "/vm/#1/cfg/", 1), nullptr);
  ASSERT_NE(PathTree_AddPath(paths, "/host/info/", 7), nullptr);
  h->paths = PathTree_HeaderOffset(paths);

  // A second set of descriptors beside tree, strMap and paths, built from the stored offsets
  // alone, as process B will do.
  Views mine;
  Attach(mapA, &mine);
  const std::string before = AllText(&mine);
  EXPECT_EQ(before,
            "alpha=2 bravo=4 charlie=3 delta=1 | alpha=20 bravo=40 charlie=30 delta=10 | "
            "/host/=0 /host/info/=7 /vm/=0 /vm/#1/=0 /vm/#1/cfg/=1 /vm/#2/=0 /vm/#2/cfg/=2 ");

  // Process B maps the file elsewhere, reads the same contents and adds to them.
  testChild::Child b = testChild::Child::Start([&](int report, int) {
    int bfd = open(file.c_str(), O_RDWR);
    // Mapped while A's inherited mapping still occupies its address.
    char *mapB = (char *)mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, bfd, 0);
    if (bfd < 0 || mapB == MAP_FAILED) {
      return 2;
    }
    // With A's mapping gone from B, an absolute address kept in the region would fault instead of
    // quietly working.
    munmap(mapA, kMapSize);
    testChild::Report(report, mapB == mapA ? "same address" : "moved");
    Views v;
    Attach(mapB, &v);
    testChild::Report(report, AllText(&v));
    if (PoolRbTree_Insert(&v.tree, "echo", 5) == nullptr ||
        !SortedStrMap_Insert(&v.strMap, "aardvark", 50) ||
        PathTree_AddPath(&v.paths, "/vm/#3/cfg/", 3) == nullptr) {
      return 3;
    }
    return 0;
  });
  std::string line;
  ASSERT_TRUE(b.ReadLine(&line));
  EXPECT_EQ(line, "moved");
  ASSERT_TRUE(b.ReadLine(&line));
  EXPECT_EQ(line, before);
  // B has to be finished before A reads again, so that its additions are complete; exit codes 2
  // and 3 tell which step failed.
  EXPECT_EQ(b.Finish(), 0);

  // A sees what B added.
  EXPECT_EQ(AllText(&mine),
            "alpha=2 bravo=4 charlie=3 delta=1 echo=5 | "
            "aardvark=50 alpha=20 bravo=40 charlie=30 delta=10 | "
            "/host/=0 /host/info/=7 /vm/=0 /vm/#1/=0 /vm/#1/cfg/=1 /vm/#2/=0 /vm/#2/cfg/=2 "
            "/vm/#3/=0 /vm/#3/cfg/=3 ");
  // The root, /host/, /host/info/ and /vm/ make 4, and three instances with a cfg each make 6.
  EXPECT_EQ(PathTree_Count(&mine.paths), 10u);

  // paths came from PathTree_CreateEx, so destroying it also frees its descriptor in the region;
  // destroying mine.paths instead would leave that block in use.
  PathTree_Destroy(paths);
  SortedStrMap_Destroy(strMap);
  PoolRbTree_Destroy(tree);
  RegionHeapStats s;
  EXPECT_EQ(RegionHeap_Check(mapA + kHeapAt, &s), nullptr);
  EXPECT_EQ(s.usedBlocks, 0u); // everything B added was freed through A's descriptors
  SyncMutex_Destroy(&h->lock);
  munmap(mapA, kMapSize);
  close(fd);
  ASSERT_TRUE(tmp.Remove());
}

} // namespace
