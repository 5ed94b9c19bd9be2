// Snapshot file helpers: names and search paths, whole files, whole files in
// checkpoint blocks (through the checkpoint file layer), and clone formats.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/checkpointdumper/dumper.h"
#include "lib/disklib/diskLib.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/snapshot/snapshotTestVm.h"

namespace {

// Checks the pure name rules with small tables of input and expected output; the paths in them
// need not exist.
TEST(SnapshotNames, ExtensionsAndSearchPaths) {
  struct Strip {
    const char *in, *out;
  };
  // Covers a plain match, a name with more dots, an extension that is not the last one, a
  // different case and a name without a dot.
  for (const Strip &c :
       {Strip{"vm.rux", "vm"}, Strip{"a.b.cfg", "a.b"}, Strip{"vm.rux.bak", "vm.rux.bak"},
        Strip{"vm.RUX", "vm.RUX"}, Strip{"rux", "rux"}}) {
    std::string s = c.in;
    // The helper writes its terminator straight into the string's buffer, so the result is
    // compared through c_str(); size() would still give the old length.
    SnapshotStripConfigExtension(&s[0]);
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
  struct Prepend {
    const char *path, *dir, *out;
  };
  // The fourth row shows that just one later copy is dropped, since "a;a;b;a" becomes "a;b;a". The
  // last row shows that "ab" does not count as "a".
  for (const Prepend &c :
       {Prepend{"b;a", "a", "a;b"}, Prepend{"a;b", "a", "a;b"}, Prepend{"b", "a", "a;b"},
        Prepend{"a;b;a", "a", "a;b;a"}, Prepend{"ab;b", "a", "a;ab;b"}}) {
    char *p = SearchPath_Prepend(c.path, c.dir);
    EXPECT_STREQ(p, c.out) << c.path;
    free(p);
  }
  // The pair tells a whole element from one that only starts with the same letters.
  EXPECT_TRUE(SearchPath_Contains("x;snaps;y", "snaps"));
  EXPECT_FALSE(SearchPath_Contains("x;snapshots", "snaps"));

  struct Build {
    const char *workingDir, *out;
  };
  // No working directory and "." both mean the VM's folder; a relative one goes below it and an
  // absolute one replaces it.
  for (const Build &c : {Build{nullptr, "/vm/dir/s.vmsn"}, Build{".", "/vm/dir/s.vmsn"},
                         Build{"snaps", "/vm/dir/snaps/s.vmsn"}, Build{"/abs", "/abs/s.vmsn"}}) {
    char *p = SnapshotBuildPath(c.workingDir, "/vm/dir", "s.vmsn");
    EXPECT_STREQ(p, c.out);
    free(p);
  }
  // The last row has an extension that is not a checkpoint's, so ".vmem" is added instead of
  // replacing it.
  for (const Strip &c :
       {Strip{"a.vmsn", "a.vmem"}, Strip{"a.vmss", "a.vmem"}, Strip{"a.bin", "a.bin.vmem"}}) {
    char *p = SnapshotMemFileName(c.in);
    EXPECT_STREQ(p, c.out);
    free(p);
  }
  // Adding puts "two" in front of "one", so the removal takes the last node and leaves the head
  // alone. The second removal finds nothing and must say so.
  StringList *list = nullptr;
  StringList_Add(&list, "one");
  StringList_Add(&list, "two");
  EXPECT_TRUE(StringList_Contains(list, "one"));
  EXPECT_TRUE(StringList_Remove(&list, "one"));
  EXPECT_FALSE(StringList_Remove(&list, "one"));
  EXPECT_STREQ(list->string, "two");
  StringList_Free(list);
}

class SnapshotFiles : public snapshotTest::VmFolder {};

// A number as the checkpoint file stores it.
std::string LE(uint64 value, int bytes) {
  std::string s;
  for (int k = 0; k < bytes; k++) {
    // The lowest byte comes first: LE(0x0104, 2) gives the bytes 04 01.
    s += (char)(value >> (8 * k));
  }
  return s;
}

// A checkpoint with the one group "G": the inline item "v" (4 bytes), then the
// plain block "b" of the 4 bytes "wxyz" announcing size bytes; a back offset
// makes the old layout's stored data offset point at the group's start.
std::string CheckpointWithBlock(bool v8, uint64 size, bool backOffset) {
  // One group descriptor is a name of 64 bytes and two numbers, the group's offset and its size:
  // 64 + 8 + 8 = 80 in version 8, 64 + 4 + 4 = 72 in version 7.
  uint64 desc = v8 ? 80 : 72;
  // The file starts with three 4-byte numbers, the magic, the version and the group count, so the
  // group follows 12 bytes and its one descriptor.
  uint64 group = 12 + desc;
  std::string items = LE(0x0104, 2) + "v" + LE(7, 4) + LE(0x013F, 2) + "b";
  if (v8) {
    // Version 8 records the 4 bytes really stored apart from the announced size, which lets a test
    // make the two disagree.
    items += LE(4, 8) + LE(size, 8) + LE(0, 2);
  } else {
    // The 8 is for the size and offset fields that are still to be added. The items so far take 10
    // bytes, so with the group at 84 the data begins at 84 + 10 + 8 = 102.
    uint64 dataOffset = group + items.size() + 8;
    items += LE(size, 4) + LE(backOffset ? group : dataOffset, 4);
  }
  items += "wxyz" + LE(0, 2);
  std::string name = std::string("G") + std::string(63, '\0');
  return LE(v8 ? DUMPER_MAGIC_V8 : DUMPER_MAGIC_V7, 4) + LE(v8 ? 8 : 7, 4) + LE(1, 4) + name +
         LE(group, v8 ? 8 : 4) + LE(items.size(), v8 ? 8 : 4) + items;
}

TEST_F(SnapshotFiles, WholeFileReadsAndWrites) {
  // Spelled out as a number, so the test also pins the value that the helpers use for a missing
  // file.
  const uint64 none = ~0ull;
  ASSERT_EQ(SnapshotWriteFileData(Path("f").c_str(), "hello", 5).code, 0u);
  void *data = nullptr;
  uint64 length = 0;
  ASSERT_EQ(SnapshotReadFileData(Path("f").c_str(), &data, &length).code, 0u);
  EXPECT_EQ(std::string((char *)data, length), "hello");
  free(data);

  // An empty file must not be mistaken for a missing one: the read succeeds and the length is 0.
  Write("empty", "");
  ASSERT_EQ(SnapshotReadFileData(Path("empty").c_str(), &data, &length).code, 0u);
  EXPECT_EQ(length, 0u);
  free(data);

  // A length of all ones means "no such file".
  EXPECT_EQ(SnapshotWriteFileData(Path("f").c_str(), nullptr, none).code, 0u);
  EXPECT_FALSE(Exists("f"));
  // The file is already gone here, and deleting it again still counts as success.
  EXPECT_EQ(SnapshotWriteFileData(Path("f").c_str(), nullptr, none).code, 0u);
  // The pointer and length hold values from the earlier read, so the checks below prove that a
  // failed read resets both.
  EXPECT_EQ(SnapshotReadFileData(Path("f").c_str(), &data, &length).code,
            (uint32)SNAPSHOT_NOTFOUND);
  EXPECT_EQ(length, none);
  EXPECT_EQ(data, nullptr);

  // A rewrite puts a new file in place (a link to the old one keeps the old
  // bytes); a write that cannot be done is reported and changes nothing.
  Write("g", "old contents");
  // The hard link shares the old file's contents. If the write changed the file in place, the link
  // would show "new" as well.
  ASSERT_EQ(link(Path("g").c_str(), Path("g.link").c_str()), 0);
  ASSERT_EQ(SnapshotWriteFileData(Path("g").c_str(), "new", 3).code, 0u);
  EXPECT_EQ(Read("g"), "new");
  EXPECT_EQ(Read("g.link"), "old contents");
  ASSERT_EQ(mkdir(Path("d").c_str(), 0700), 0);
  // The first is a directory and cannot be replaced by a file; the second lies in a folder that
  // does not exist.
  const char *refused[] = {"d", "missing/f"};
  for (const char *name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SnapshotWriteFileData(Path(name).c_str(), "x", 1).code, (uint32)SNAPSHOT_FILEIO);
  }
  EXPECT_TRUE(Exists("d"));
  EXPECT_FALSE(Exists("missing"));
}

TEST_F(SnapshotFiles, FilesInCheckpointBlocks) {
  // The same steps run against both file layouts, as the helpers must behave alike on either.
  for (bool v8 : {false, true}) {
    SCOPED_TRACE(v8 ? "version 8" : "version 7");
    std::string path = Path(v8 ? "v8.vmsn" : "v7.vmsn");
    Dumper *d = Dumper_Alloc();
    ASSERT_TRUE(Dumper_BeginSave(d, 4, path.c_str(), v8, 0, nullptr));
    ASSERT_TRUE(Dumper_BeginGroup(d, "Snapshot"));
    int32 version = 3;
    EXPECT_TRUE(SnapshotCheckpointIntItem(d, TRUE, "version", &version));
    void *cfg = (void *)"abc";
    uint64 cfgLength = 3;
    // The extra 10 make this a block of 13 bytes, which the later read and the rewrite depend on.
    EXPECT_TRUE(SnapshotCheckpointFileItem(d, TRUE, "cfgFile", &cfg, &cfgLength, 10));
    // Much larger than the other items, and without spare room, so that one byte more must be
    // refused below.
    std::string big(20000, 'n');
    void *nvram = &big[0];
    uint64 nvramLength = big.size();
    EXPECT_TRUE(SnapshotCheckpointFileItem(d, TRUE, "nvramFile", &nvram, &nvramLength, 0));
    ASSERT_TRUE(Dumper_EndGroup(d));
    ASSERT_TRUE(Dumper_EndSave(d, 1));

    // Read out of order: the items passed over wait in the pending list.
    ASSERT_EQ(Dumper_BeginRestoreComplete(d, path.c_str(), TRUE, nullptr), DUMPER_SUCCESS);
    ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
    void *data = nullptr;
    uint64 length = 0;
    ASSERT_TRUE(SnapshotCheckpointFileItem(d, FALSE, "nvramFile", &data, &length, 0));
    EXPECT_EQ(std::string((char *)data, length), big);
    free(data);
    ASSERT_TRUE(SnapshotCheckpointFileItem(d, FALSE, "cfgFile", &data, &length, 0));
    // The zero tail comes back as part of the item, so 13 bytes are expected and not the 3 that
    // were passed in.
    EXPECT_EQ(std::string((char *)data, length), std::string("abc") + std::string(10, '\0'));
    free(data);
    int32 read = 0;
    EXPECT_TRUE(SnapshotCheckpointIntItem(d, FALSE, "version", &read));
    EXPECT_EQ(read, 3);
    // An item that was never written is reported as FALSE, not as a zero value.
    EXPECT_FALSE(SnapshotCheckpointIntItem(d, FALSE, "missing", &read));
    Dumper_EndRestoreGroup(d, "Snapshot");

    // Rewriting in place: what fits goes in with a zero tail, what does not is refused.
    ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
    EXPECT_TRUE(SnapshotCheckpointRewriteItem(d, "cfgFile", "abcdefgh", 8));
    // One byte more than the 20000 stored.
    EXPECT_FALSE(SnapshotCheckpointRewriteItem(d, "nvramFile", big.data(), big.size() + 1));
    Dumper_EndRestoreGroup(d, "Snapshot");
    // The group is selected afresh and the item read back from the checkpoint. Its length is still
    // 13: 8 new bytes and 5 zeros, with nothing left of "abc".
    ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "Snapshot"));
    ASSERT_TRUE(SnapshotCheckpointFileItem(d, FALSE, "cfgFile", &data, &length, 0));
    EXPECT_EQ(std::string((char *)data, length), std::string("abcdefgh") + std::string(5, '\0'));
    free(data);
    Dumper_EndRestoreGroup(d, "Snapshot");
    EXPECT_TRUE(Dumper_EndRestore(d, FALSE));
    Dumper_Free(d);
  }
}

TEST_F(SnapshotFiles, CheckpointHeadersThatAreRefused) {
  // Builds the 12 bytes at the start of a checkpoint, three 32-bit numbers with the lowest byte
  // first.
  auto header = [](uint32 magic, uint32 version, uint32 groups) {
    std::string h(12, '\0');
    for (int k = 0; k < 4; k++) {
      h[k] = (char)(magic >> (8 * k));
      h[4 + k] = (char)(version >> (8 * k));
      h[8 + k] = (char)(groups >> (8 * k));
    }
    return h;
  };
  struct Case {
    const char *name;
    std::string bytes;
    // Passed on to Dumper_BeginRestore. The two "unfinished" rows have the same bytes and differ
    // only in this flag.
    Bool acceptUnfinished;
    DumperError want;
  };
  // Each row is one kind of file with the exact answer expected. The cut table has 90 bytes where
  // two version 8 descriptors need 160. The last row's group starts at 92, right behind the header
  // and its one descriptor (12 + 80), but claims 1 << 40 bytes.
  const Case cases[] = {
      {"no groups", header(DUMPER_MAGIC_V8, 8, 0), FALSE, DUMPER_SUCCESS},
      {"invalidated", header(DUMPER_MAGIC_INVALIDATED, 8, 0), FALSE, DUMPER_BAD_MAGIC},
      {"never saved", std::string(12, '\0'), FALSE, DUMPER_BAD_MAGIC},
      {"short", "ab", FALSE, DUMPER_BAD_MAGIC},
      {"unfinished", header(DUMPER_MAGIC_PARTIAL, 8, 0), FALSE, DUMPER_BAD_MAGIC},
      {"unfinished accepted", header(DUMPER_MAGIC_PARTIAL, 8, 0), TRUE, DUMPER_SUCCESS},
      {"newer", header(DUMPER_MAGIC_V8, 9, 0), FALSE, DUMPER_NEWER_VERSION},
      {"too many groups", header(DUMPER_MAGIC_V8, 8, 500), FALSE, DUMPER_BAD_FORMAT},
      {"group table cut", header(DUMPER_MAGIC_V8, 8, 2) + std::string(90, '\0'), FALSE,
       DUMPER_IO_ERROR},
      {"group past the end of the file",
       header(DUMPER_MAGIC_V8, 8, 1) + std::string(64, '\0') + LE(92, 8) + LE(1ull << 40, 8), FALSE,
       DUMPER_BAD_FORMAT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Write("c.vmsn", c.bytes);
    Dumper *d = Dumper_Alloc();
    EXPECT_EQ(Dumper_BeginRestore(d, Path("c.vmsn").c_str(), FALSE, c.acceptUnfinished, nullptr),
              c.want);
    if (c.want == DUMPER_SUCCESS) {
      // The accepted files hold no groups, so no name can be found in them.
      EXPECT_FALSE(Dumper_BeginRestoreGroup(d, "Snapshot"));
      Dumper_EndRestoreGroup(d, "Snapshot"); // with no group selected: harmless
      EXPECT_TRUE(Dumper_EndRestore(d, FALSE));
    }
    Dumper_Free(d);
  }
  EXPECT_STREQ(Dumper_ErrorText(DUMPER_NEWER_VERSION), "Checkpoint is from a newer version");
  // A number outside the known errors gets a fixed text.
  EXPECT_STREQ(Dumper_ErrorText((DumperError)42), "Unknown dumper error.");
}

TEST_F(SnapshotFiles, DamagedBlocksAreRefused) {
  struct Case {
    const char *name;
    std::string bytes;
    // Whether the block "b" can be opened; the item "v" before it must be readable in every row.
    bool readable;
  };
  const Case cases[] = {
      {"old layout", CheckpointWithBlock(false, 4, false), true},
      {"new layout", CheckpointWithBlock(true, 4, false), true},
      // Scanning on from the group's start again would never end.
      {"data offset before its own header", CheckpointWithBlock(false, 0, true), false},
      // Reading the announced size would run past the block into what follows.
      {"plain block larger than it stores", CheckpointWithBlock(true, 1000, false), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Write("c.vmsn", c.bytes);
    Dumper *d = Dumper_Alloc();
    // Opening succeeds even for the damaged files, because the fault lies inside the group and
    // shows up only when the block is reached.
    ASSERT_EQ(Dumper_BeginRestoreComplete(d, Path("c.vmsn").c_str(), FALSE, nullptr),
              DUMPER_SUCCESS);
    ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "G"));
    uint64 size = DUMPER_SIZE_ANY;
    Bool opened = Dumper_BeginReadBlock(d, "b", -1, -1, &size);
    EXPECT_EQ(opened, c.readable);
    // The expectation above has already recorded the failure. The rest of the loop relies on the
    // block's state being as expected, so this row is cleaned up and left.
    if (opened != c.readable) {
      Dumper_EndRestore(d, FALSE);
      Dumper_Free(d);
      continue;
    }
    if (c.readable) {
      // The buffer is larger than the block and zeroed. Asking for 8 bytes must give just the 4
      // stored, and the zeros behind them end the string for the comparison.
      char data[8] = {};
      EXPECT_EQ(size, 4u);
      EXPECT_EQ(Dumper_ReadBlockData(d, data, sizeof data), 4u);
      EXPECT_STREQ(data, "wxyz");
      Dumper_EndReadBlock(d);
    }
    // The item before the damage stays readable; the scan past it ends.
    int32 v = 0;
    EXPECT_TRUE(Dumper_ReadItem(d, "v", -1, -1, &v, sizeof v));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(Dumper_FindItem(d, "missing", -1, -1));
    Dumper_EndRestoreGroup(d, "G");
    EXPECT_TRUE(Dumper_EndRestore(d, FALSE));
    Dumper_Free(d);
  }
}

TEST_F(SnapshotFiles, CloneFormatFollowsTheSource) {
  ASSERT_TRUE(DiskLib_Init());
  struct Case {
    uint32 source, clone;
  };
  // All the sources are small, so each is expected to keep its own type; the change to split files
  // for large disks is not exercised here.
  const Case cases[] = {
      {DISKLIB_CREATETYPE_MONOLITHICSPARSE, DISKLIB_CREATETYPE_MONOLITHICSPARSE},
      {DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE},
      {DISKLIB_CREATETYPE_MONOLITHICFLAT, DISKLIB_CREATETYPE_MONOLITHICFLAT},
      {DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    // The counter gives every source its own file, since they share one folder.
    std::string name = Path("src" + std::to_string(n++) + ".qdsk");
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = c.source;
    p.fileName = &name[0];
    // 20480 sectors are 10 MB, far below the 2 GB limit, so one file is enough whatever the file
    // system supports.
    p.capacity = 20480;
    p.grainSize = 128;
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(name.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h), 0u);
    // Left uninitialized on purpose of the check: the helper has to clear the structure itself,
    // which the look at allocate below relies on for the sparse types.
    DiskLibCreateParam params;
    std::string dest = Path("dest.qdsk");
    ASSERT_EQ(SnapshotCloneCreateParams(h, dest.c_str(), &params), 0u);
    EXPECT_EQ(params.createType, c.clone);
    EXPECT_EQ(params.capacity, 20480u);
    EXPECT_STREQ(params.fileName, dest.c_str());
    EXPECT_FALSE(params.allocate);
    DiskLib_Close(h);
  }
  DiskLib_Exit();
}

} // namespace
