// qorvex-tessel from the outside: its command line, capacities, the disks it
// creates (looked at through the disk library), the log file, and that bad input
// changes nothing.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "apps/diskUtil/tesselTestUtil.h"
#include "lib/disklib/diskLib.h"

using tessel::ToolRun;

namespace {

// Compared byte for byte with the tool's output, spaces included: a change to the help text has to
// be made here as well.
const char kUsage[] =
    "Qorvex Virtual Disk Manager - build 56455.\n"
    "Usage: qorvex-tessel OPTIONS diskName \n"
    "Offline disk manipulation utility\n"
    "  Options:\n"
    "     -c                   : create disk; need to specify other create options\n"
    "     -d                   : defragment the specified virtual disk\n"
    "     -n <source-disk>     : rename the specified virtual disk; need to\n"
    "                            specify destination disk-name\n"
    "     -q                   : do not log messages\n"
    "     -r <source-disk>     : convert the specified disk; need to specify\n"
    "                            destination disk-type\n"
    "     -x <new-capacity>    : expand the disk to the specified capacity\n"
    "\n"
    "     Additional options for create and convert:\n"
    "        -a <adapter>      : (for use with -c only) adapter type (ide, buslogic or lsilogic)\n"
    "        -s <size>         : capacity of the virtual disk\n"
    "        -t <disk-type>    : disk type id\n"
    "\n"
    "     Disk types:\n"
    "        0                 : single growable virtual disk\n"
    "        1                 : growable virtual disk split in 2Gb files\n"
    "        2                 : preallocated virtual disk\n"
    "        3                 : preallocated virtual disk split in 2Gb files\n"
    "\n"
    "     The capacity can be specified in sectors, Kb, Mb or Gb.\n"
    "     The acceptable ranges:\n"
    "                           ide adapter : [100.0Mb, 950.0Gb]\n"
    "                           scsi adapter: [100.0Mb, 950.0Gb]\n"
    "        ex 1: qorvex-tessel -c -s 850Mb -a ide -t 0 myIdeDisk.qdsk\n"
    "        ex 2: qorvex-tessel -d myDisk.qdsk\n"
    "        ex 3: qorvex-tessel -r sourceDisk.qdsk -t 0 destinationDisk.qdsk\n"
    "        ex 4: qorvex-tessel -x 36Gb myDisk.qdsk\n"
    "        ex 5: qorvex-tessel -n sourceName.qdsk destinationName.qdsk\n"
    "\n";

// A create that is out of range prints this and then the usage text; an expand prints this alone.
// The tests check both forms.
const char kRange[] = "The specified disk size does not fall within acceptable range.\n"
                      "The acceptable ranges:\n"
                      "                      ide adapter : [100.0Mb, 950.0Gb]\n"
                      "                      scsi adapter: [100.0Mb, 950.0Gb]\n";

// What the disk library reads back from a disk.
struct DiskFacts {
  // The start values stand for failure: when a disk does not open or gives no information they
  // stay as they are, and a capacity of 0 matches none of the sizes the tests expect.
  bool opened = false;
  uint64 capacity = 0;
  uint32 createType = 0;
  std::string adapter;
  std::string hwVersion;
  bool hasGeometry = false;
};

// Gives an empty string both for a key that is missing and for a lookup that fails. The value is
// copied before it is freed, as the caller here owns what DiskLib_DBGet returns.
std::string DBValue(DiskHandle *h, const char *key) {
  char *value = nullptr;
  std::string text;
  if (DISKLIB_SUCCEEDED(DiskLib_DBGet(h, key, &value)) && value != nullptr) {
    text = value;
  }
  free(value);
  return text;
}

// Opens read-only, gathers the facts and closes again, so the disk is not held open while the tool
// or the test goes on with its files.
DiskFacts ReadDisk(const std::string &path) {
  DiskFacts f;
  DiskHandle *h = nullptr;
  if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h))) {
    return f;
  }
  f.opened = true;
  DiskLibInfo *info = nullptr;
  if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(h, &info))) {
    f.capacity = info->capacity;
    f.createType = info->createType;
  }
  DiskLib_FreeInfo(info);
  f.adapter = DBValue(h, "adapterType");
  f.hwVersion = DBValue(h, "virtualHWVersion");
  // A geometry counts only when cylinders, heads and sectors are all there.
  f.hasGeometry = !DBValue(h, "geometry.cylinders").empty() &&
                  !DBValue(h, "geometry.heads").empty() && !DBValue(h, "geometry.sectors").empty();
  DiskLib_Close(h);
  return f;
}

// Points the first grain of a monolithic sparse file far past the file's end,
// in its grain table and in the redundant one.
void BreakFirstGrain(const std::string &path, uint32 entry = 0x7FFFFF00) {
  // Opened for both reading and writing, which keeps the existing contents; opening for writing
  // alone would truncate the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // Reads a number of the given width at a byte offset. It starts from zero, so a 4-byte read
  // leaves the upper half clear; this relies on the host being little-endian, like the file.
  auto word = [&](uint64 at, int bytes) {
    uint64 v = 0;
    f.seekg((std::streamoff)at);
    f.read(reinterpret_cast<char *>(&v), bytes);
    return v;
  };
  // Both directory positions are read from the header before the loop writes anything. They are
  // sector numbers: a directory at sector 21, for example, is read at byte 10752. Its first entry
  // gives the sector of the first grain table.
  for (uint64 dirAt : {word(48, 8), word(56, 8)}) { // the redundant and the main directory
    uint64 table = word(dirAt * 512, 4);
    f.seekp((std::streamoff)(table * 512));
    // Overwrites the first entry of that table, which places the disk's first grain. Both copies
    // get the same value, so neither can stand in for the other. The default, 0x7FFFFF00 sectors,
    // is an offset of about 1 TB.
    f.write(reinterpret_cast<const char *>(&entry), 4);
  }
  // A stream that has failed stays failed, so one check at the end covers the reads and writes
  // above.
  ASSERT_TRUE(f.good());
}

// Fixture for running the tool from outside. Unlike a helper that always adds -q, Tool passes the
// arguments exactly as given, because the command line and the logging are tested here themselves.
class Tessel : public tessel::ToolTest {
 protected:
  Tessel() : ToolTest(true) {}

  ToolRun Tool(const std::vector<std::string> &args) {
    return tessel::RunTool(args, disks_, home_);
  }
  // Makes an IDE disk through the tool's own create; type is the -t id as text.
  void MakeDisk(const std::string &name, const char *type, const char *size) {
    ToolRun r = Tool({"-q", "-c", "-s", size, "-a", "ide", "-t", type, name});
    ASSERT_EQ(r.status, 0) << r.out;
  }
};

// Each case is one command line, with the exact message expected and whether the usage text
// follows it. No disk may appear, whatever else is wrong.
TEST_F(Tessel, BadCommandLinesPrintTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
    bool usage;
  };
  // The ids "00" and " 1" would both be valid when read as numbers, yet they are refused: the id
  // is matched as text. A size of -1Gb is reported as a missing or invalid option, not as a bad
  // capacity string.
  const Case cases[] = {
      {{}, "", true},
      {{"-d"}, "Diskname or some other argument is missing.\n", true},
      {{"-d", "a.qdsk", "b.qdsk"}, "Diskname or some other argument is missing.\n", true},
      {{"-d", "-d", "a.qdsk"}, "Exactly one major option should be specified.\n", true},
      {{"-c", "-x", "200Mb", "a.qdsk"}, "Exactly one major option should be specified.\n", true},
      {{"a.qdsk"}, "Exactly one major option should be specified.\n", true},
      {{"-r", "s.qdsk", "-a", "ide", "-t", "0", "a.qdsk"},
       "The -a option cannot be used with the -r option.\n",
       true},
      {{"-a", "scsi", "-c", "a.qdsk"}, "Invalid adapter type: 'scsi'\n", true},
      {{"-c", "a.qdsk", "-s"}, "Argument is needed for this option.\n", true},
      {{"-z", "a.qdsk"}, "", true},
      {{"-s", "abc", "-c", "a.qdsk"}, "Invalid capacity string: 'abc'.\n", false},
      {{"-q", "-r", "s.qdsk", "a.qdsk"}, "The type of the destination disk is missing.\n", false},
      {{"-q", "-c", "-s", "100Mb", "-t", "0", "a.qdsk"},
       "One or more of the required options (disktype, disksize, adaptertype) are missing or "
       "invalid.\n",
       true},
      {{"-q", "-c", "-s", "-1Gb", "-a", "ide", "-t", "0", "a.qdsk"},
       "One or more of the required options (disktype, disksize, adaptertype) are missing or "
       "invalid.\n",
       true},
      {{"-q", "-c", "-s", "100Mb", "-a", "ide", "-t", "4", "a.qdsk"},
       "Invalid disk type '4'.\n",
       true},
      {{"-q", "-c", "-s", "100Mb", "-a", "ide", "-t", "00", "a.qdsk"},
       "Invalid disk type '00'.\n",
       true},
      {{"-q", "-c", "-s", "100Mb", "-a", "ide", "-t", " 1", "a.qdsk"},
       "Invalid disk type ' 1'.\n",
       true},
  };
  for (const Case &c : cases) {
    std::string name;
    for (const std::string &a : c.args) {
      name += a + " ";
    }
    SCOPED_TRACE(name);
    // Many of these cases lack -q, so the check for the log file below shows that a bad command
    // line is refused before any log is opened.
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(c.message) + (c.usage ? kUsage : ""));
    EXPECT_TRUE(tessel::List(disks_).empty());
    // None of these runs reached the log.
    EXPECT_FALSE(std::filesystem::exists(tessel::LogPath(home_)));
  }
}

TEST_F(Tessel, CapacitiesCarryUnitsAndStayInRange) {
  struct Case {
    const char *size;
    uint64 sectors; // 0: refused by the range check
  };
  // A number without a unit is in sectors; 1 Mb is 2048 of them, so 100Mb is 204800 and 1.5Gb is
  // 3145728. Case and a space before the unit do not matter. 204799 is one sector below the
  // minimum, and "850M" gets the range message too, not the one for an invalid string.
  const Case cases[] = {
      {"100Mb", 204800},   {"204800", 204800}, {"102400Kb", 204800},  {"850MB", 1740800},
      {"850 mb", 1740800}, {"1.5Gb", 3145728}, {"950Gb", 1992294400}, {"204799", 0},
      {"850M", 0},         {"951Gb", 0},       {"99.9Mb", 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    std::string name = "c" + std::to_string(n++) + ".qdsk";
    // The growable type keeps even the 950Gb disk small on the host, so the upper limit can be
    // tested with a real create.
    ToolRun r = Tool({"-q", "-c", "-s", c.size, "-a", "buslogic", "-t", "0", name});
    if (c.sectors == 0) {
      EXPECT_EQ(r.status, 1);
      // Nothing but the range and usage texts may be printed, so the refusal comes before the line
      // that announces the create.
      EXPECT_EQ(r.out, std::string(kRange) + kUsage);
      EXPECT_FALSE(std::filesystem::exists(Disk(name)));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadDisk(Disk(name)).capacity, c.sectors);
    std::filesystem::remove(Disk(name));
  }
}

// Covers each disk type at least once and each adapter with more than one type, and reads the
// results back through the library.
TEST_F(Tessel, CreatesEveryTypeForEveryAdapter) {
  struct Case {
    const char *type;
    const char *adapter;
    const char *size;
    uint64 sectors;
    const char *line;
    uint32 createType;
    const char *adapterName;
    std::vector<std::string> files;
  };
  // 5Gb split in files of about 2 GB gives three extents and the descriptor. "BusLogic" and "IDE"
  // show that the adapter is accepted in any case and stored in lower case.
  const Case cases[] = {
      {"0",
       "ide",
       "100Mb",
       204800,
       "Creating a monolithic growable disk 'd.qdsk'\n",
       DISKLIB_CREATETYPE_MONOLITHICSPARSE,
       "ide",
       {"d.qdsk"}},
      {"0",
       "BusLogic",
       "2Gb",
       4194304,
       "Creating a monolithic growable disk 'd.qdsk'\n",
       DISKLIB_CREATETYPE_MONOLITHICSPARSE,
       "buslogic",
       {"d.qdsk"}},
      {"1",
       "lsilogic",
       "5Gb",
       10485760,
       "Creating a split disk 'd.qdsk'\n",
       DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE,
       "lsilogic",
       {"d-s001.qdsk", "d-s002.qdsk", "d-s003.qdsk", "d.qdsk"}},
      {"2",
       "IDE",
       "100Mb",
       204800,
       "Creating monolithic preallocated disk 'd.qdsk'\n",
       DISKLIB_CREATETYPE_MONOLITHICFLAT,
       "ide",
       {"d-flat.qdsk", "d.qdsk"}},
      {"2",
       "lsilogic",
       "101Mb",
       206848,
       "Creating monolithic preallocated disk 'd.qdsk'\n",
       DISKLIB_CREATETYPE_MONOLITHICFLAT,
       "lsilogic",
       {"d-flat.qdsk", "d.qdsk"}},
      {"3",
       "buslogic",
       "100Mb",
       204800,
       "Creating a split preallocated disk 'd.qdsk'\n",
       DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT,
       "buslogic",
       {"d-f001.qdsk", "d.qdsk"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.adapter + " " + c.size);
    // -k and -p are accepted anywhere and change nothing.
    ToolRun r =
        Tool({"-k", "-q", "-c", "-s", c.size, "-a", c.adapter, "-p", "-t", c.type, "d.qdsk"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The announcing line must come first, while the success line below may stand anywhere after
    // it, since progress can be printed in between.
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Virtual disk creation successful.\n"), std::string::npos) << r.out;
    EXPECT_EQ(tessel::List(disks_), c.files);
    DiskFacts f = ReadDisk(Disk("d.qdsk"));
    EXPECT_TRUE(f.opened);
    EXPECT_EQ(f.capacity, c.sectors);
    EXPECT_EQ(f.createType, c.createType);
    EXPECT_EQ(f.adapter, c.adapterName);
    EXPECT_EQ(f.hwVersion, "4");
    EXPECT_TRUE(f.hasGeometry);
    // The cases share one disk name, and a create does not replace a file, so the files go before
    // the next case.
    for (const std::string &file : c.files) {
      std::filesystem::remove(Disk(file));
    }
  }
}

// Runs the same create with and without -q, and checks the output and the log file in both.
TEST_F(Tessel, LogsToItsFileUnlessQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "logging");
    // A fresh home folder for each round: the log of the first would otherwise still be there when
    // the quiet run is checked for having none.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directory(home_);
    std::vector<std::string> args = {"-c", "-s", "100Mb", "-a", "ide", "-t", "0", "l.qdsk"};
    if (quiet) {
      args.insert(args.begin(), "-q");
    }
    ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 0);
    std::string logPath = tessel::LogPath(home_);
    std::string using_ = "Using log file " + logPath + "\n";
    // One check for both rounds: the line must be missing altogether when quiet and otherwise
    // start at position 0.
    EXPECT_EQ(r.out.find("Using log file"), quiet ? std::string::npos : 0u) << r.out;
    if (!quiet) {
      EXPECT_EQ(r.out.rfind(using_, 0), 0u) << r.out;
      EXPECT_NE(tessel::ReadFile(logPath).find("Log for Qorvex Tarnwell pid="), std::string::npos);
    }
    EXPECT_EQ(std::filesystem::exists(logPath), !quiet);
    std::filesystem::remove(Disk("l.qdsk"));
  }
}

TEST_F(Tessel, AnExtentFileNameGetsTheDescriptorHint) {
  MakeDisk("disk.qdsk", "1", "100Mb");
  // The same extent bytes are copied under the other names, so the files differ in name only and
  // just the name can decide about the hint.
  std::string extent = tessel::ReadFile(Disk("disk-s001.qdsk"));
  for (const char *name : {"disk-x001.qdsk", "disk-s01.qdsk", "disk-f042.qdsk"}) {
    tessel::WriteFile(Disk(name), extent);
  }
  struct Case {
    const char *name;
    const char *descriptor; // nullptr: no hint
  };
  // The hint needs "-s" or "-f" and three digits before the extension; the descriptor's name is
  // what is left without them. "-x001" has the wrong letter and "-s01" too few digits. The name
  // alone counts: disk-f042.qdsk gets the hint although disk.qdsk has no such extent.
  const Case cases[] = {
      {"disk-s001.qdsk", "disk.qdsk"},
      {"disk-f042.qdsk", "disk.qdsk"},
      {"disk-x001.qdsk", nullptr},
      {"disk-s01.qdsk", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto before = tessel::Snapshot(disks_);
    ToolRun r = Tool({"-q", "-x", "200Mb", c.name});
    EXPECT_EQ(r.status, 1);
    std::string failure = std::string("Failed to open disk '") + c.name +
                          "' : The file specified is not a virtual disk (15).\n";
    // The hint takes the place of the first "Failed to open the disk" line. The closing "Failed to
    // open disk" line is printed either way, so the two wordings must not be mixed up.
    if (c.descriptor != nullptr) {
      EXPECT_EQ(r.out, std::string("The file '") + c.name +
                           "' appears to be a sub-component of a virtual disk.\nDid you mean '" +
                           c.descriptor + "'?\n" + failure);
    } else {
      EXPECT_EQ(r.out, std::string("Failed to open the disk '") + c.name +
                           "' : The file specified is not a virtual disk (15).\n" + failure);
    }
    EXPECT_EQ(tessel::Snapshot(disks_), before);
  }
}

// Each case sets up its files, runs one operation that has to fail, and compares the whole folder
// before and after. This also catches half-made destination files that were left behind.
TEST_F(Tessel, BadInputLosesNothing) {
  struct Case {
    const char *name;
    std::function<void()> setUp;
    std::vector<std::string> args;
    const char *expected;
  };
  const std::string foreign = "name = \"not a disk\"\n";
  // Shared by the cases on g.qdsk. A grain has to be written first, so that the first grain table
  // entry is in use before it is pointed elsewhere.
  auto broken = [&] {
    MakeDisk("g.qdsk", "0", "100Mb");
    ASSERT_EQ(tessel::WriteSpots(Disk("g.qdsk"), {{0, 8}}), 0u);
    BreakFirstGrain(Disk("g.qdsk"));
  };
  // The 3Gb split create needs two extents and only the second name is taken, so a first one made
  // before the failure has to be removed again. Where the expected text ends after the colon, the
  // library's reason is left open.
  const Case cases[] = {
      {"a create does not replace a file",
       [&] { tessel::WriteFile(Disk("a.qdsk"), "precious"); },
       {"-c", "-s", "100Mb", "-a", "ide", "-t", "2", "a.qdsk"},
       "Failed to create disk: "},
      {"a create does not take an extent's name",
       [&] { tessel::WriteFile(Disk("a-flat.qdsk"), "precious"); },
       {"-c", "-s", "100Mb", "-a", "ide", "-t", "2", "a.qdsk"},
       "Failed to create disk: "},
      {"a split create does not take a later extent's name",
       [&] { tessel::WriteFile(Disk("a-s002.qdsk"), "precious"); },
       {"-c", "-s", "3Gb", "-a", "ide", "-t", "1", "a.qdsk"},
       "Failed to create disk: "},
      {"a foreign file is not expanded",
       [&] { tessel::WriteFile(Disk("f.qdsk"), foreign); },
       {"-x", "200Mb", "f.qdsk"},
       "Failed to open the disk 'f.qdsk' : "},
      {"a foreign file is not defragmented",
       [&] { tessel::WriteFile(Disk("f.qdsk"), foreign); },
       {"-d", "f.qdsk"},
       "Failed to defragment: "},
      {"a damaged descriptor is not converted",
       [&] {
         // The descriptor itself is readable, but the extent it names does not exist, so the
         // failure comes from opening the source and no destination is made.
         tessel::WriteFile(Disk("d.qdsk"), "# Disk DescriptorFile\nversion=1\n"
                                           "createType=\"monolithicFlat\"\n"
                                           "RW 204800 FLAT \"gone-flat.qdsk\" 0\n");
       },
       {"-r", "d.qdsk", "-t", "0", "out.qdsk"},
       "Failed to open the disk 'd.qdsk' : "},
      {"a foreign file is not converted",
       [&] { tessel::WriteFile(Disk("f.qdsk"), foreign); },
       {"-r", "f.qdsk", "-t", "0", "out.qdsk"},
       "Failed to open the disk 'f.qdsk' : "},
      {"a foreign file is not renamed",
       [&] { tessel::WriteFile(Disk("f.qdsk"), foreign); },
       {"-n", "f.qdsk", "out.qdsk"},
       "Failed to rename: "},
      {"a convert does not replace a file",
       [&] {
         MakeDisk("s.qdsk", "0", "100Mb");
         tessel::WriteFile(Disk("out.qdsk"), "precious");
       },
       {"-r", "s.qdsk", "-t", "2", "out.qdsk"},
       "Failed to convert disk: "},
      {"a convert does not take an extent's name",
       [&] {
         MakeDisk("s.qdsk", "0", "100Mb");
         tessel::WriteFile(Disk("out-flat.qdsk"), "precious");
       },
       {"-r", "s.qdsk", "-t", "2", "out.qdsk"},
       "Failed to convert disk: "},
      {"a disk whose grain table points past its end is not converted",
       broken,
       {"-r", "g.qdsk", "-t", "3", "out.qdsk"},
       "Failed to convert disk: "},
      {"a disk whose grain table points into its header is not converted",
       [&] {
         // Entry 4 is sector 4, byte 2048, which is inside the file but among its own metadata. A
         // check against the file's end alone would let it through, and metadata would be copied
         // as disk data.
         MakeDisk("h.qdsk", "0", "100Mb");
         ASSERT_EQ(tessel::WriteSpots(Disk("h.qdsk"), {{0, 8}}), 0u);
         BreakFirstGrain(Disk("h.qdsk"), 4);
       },
       {"-r", "h.qdsk", "-t", "0", "out.qdsk"},
       "Failed to convert disk: The specified virtual disk needs repair (14).\n"},
      {"a disk whose grain table points into its header is not expanded",
       [&] {
         // The same damage as in the convert case above, but an expand reports it already when
         // opening the disk, hence the other message.
         MakeDisk("h.qdsk", "0", "100Mb");
         ASSERT_EQ(tessel::WriteSpots(Disk("h.qdsk"), {{0, 8}}), 0u);
         BreakFirstGrain(Disk("h.qdsk"), 4);
       },
       {"-x", "200Mb", "h.qdsk"},
       "Failed to open the disk 'h.qdsk' : The specified virtual disk needs repair (14).\n"},
      {"a disk whose grain table points past its end is not defragmented",
       broken,
       {"-d", "g.qdsk"},
       "Failed to defragment: "},
      {"a disk whose grain table points past its end is not expanded",
       broken,
       {"-x", "200Mb", "g.qdsk"},
       "Failed to open the disk 'g.qdsk' : "},
      {"a truncated disk is not converted",
       [&] {
         MakeDisk("t.qdsk", "0", "100Mb");
         // Leaves only the first two sectors of the file, so the tables and grains its header
         // refers to are gone.
         std::filesystem::resize_file(Disk("t.qdsk"), 1024);
       },
       {"-r", "t.qdsk", "-t", "2", "out.qdsk"},
       "Failed to open the disk 't.qdsk' : "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before setUp, because the cases use the same names, such as f.qdsk and out.qdsk,
    // again and again.
    std::filesystem::remove_all(disks_);
    std::filesystem::create_directory(disks_);
    c.setUp();
    // Taken after setUp, so the files it made count as the state that must survive the run.
    auto before = tessel::Snapshot(disks_);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-q");
    ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    EXPECT_EQ(tessel::Snapshot(disks_), before) << r.out;
  }
}

// Refusals that come from the request and not from a damaged disk: sizes out of range or not
// larger, destinations that cannot be used, and names already taken.
TEST_F(Tessel, RefusedWholeDiskOperationsChangeNothing) {
  MakeDisk("d.qdsk", "0", "100Mb");
  std::filesystem::create_directory(Disk("sub"));
  // Stands in the way twice: as the direct target of a rename, and as the first extent of a split
  // convert to e.qdsk.
  tessel::WriteFile(Disk("e-s001.qdsk"), "precious");
  std::string inval = DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_INVAL, 0));
  // A bad destination gives two lines, the first with the name exactly as typed and the second
  // with the library's text for an invalid argument.
  auto invalidDest = [&](const std::string &dest) {
    return "Invalid destination file name '" + dest +
           "' is specified.\nFailed to rename: " + inval + " (1).\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string expected; // the whole output; a prefix when it ends with ": "
  };
  // An existing folder is refused as a destination with or without the slash, and so is a path in
  // a folder that does not exist. The convert of d.qdsk onto itself must fail without touching the
  // source. The two sizes outside the range print no usage text, unlike in a create.
  const Case cases[] = {
      {{"-x", "99Mb", "d.qdsk"}, kRange},
      {{"-x", "951Gb", "d.qdsk"}, kRange},
      {{"-x", "100Mb", "d.qdsk"},
       "Failed to expand the disk 'd.qdsk': " + inval +
           " (1).\nThe new capacity must be larger than the disk's current capacity (100 Mb).\n"},
      {{"-n", "d.qdsk", "sub/"}, invalidDest("sub/")},
      {{"-n", "d.qdsk", "sub"}, invalidDest("sub")},
      {{"-n", "d.qdsk", "none/e.qdsk"}, invalidDest("none/e.qdsk")},
      {{"-n", "d.qdsk", "e-s001.qdsk"}, "Failed to rename: "},
      {{"-r", "d.qdsk", "-t", "0", "d.qdsk"},
       "Creating a monolithic growable disk 'd.qdsk'\nFailed to convert disk: "},
      {{"-r", "d.qdsk", "-t", "1", "e.qdsk"},
       "Creating a split disk 'e.qdsk'\nFailed to convert disk: "},
  };
  // One snapshot serves all the cases: each must leave the folder as it was, so the next starts
  // from the same state.
  auto before = tessel::Snapshot(disks_);
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    // The trace uses the arguments by position, so it is built before -q is put in front.
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args.back());
    args.insert(args.begin(), "-q");
    ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 1);
    // An expected text that ends in ": " leaves the library's reason open and is compared as a
    // prefix. The size test comes first so that the subtraction cannot wrap around.
    if (c.expected.size() > 2 && c.expected.compare(c.expected.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(r.out.rfind(c.expected, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.expected);
    }
    EXPECT_TRUE(tessel::Snapshot(disks_) == before);
  }
}

// Gives -x an adapter that differs from the disk's own. 409600 / (16 * 63) is 406 cylinders for
// IDE, while 64 heads and 32 sectors would give 200.
TEST_F(Tessel, ExpandIgnoresTheAdapterOption) {
  MakeDisk("d.qdsk", "0", "100Mb");
  ToolRun r = Tool({"-q", "-x", "200Mb", "-a", "lsilogic", "d.qdsk"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The disk's own adapter decides: IDE geometry, not that of a SCSI disk.
  EXPECT_NE(tessel::WithoutProgress(r.out).find(
                "The new geometry C/H/S of the disk is: 406/16/63\n"),
            std::string::npos)
      << r.out;
  DiskFacts f = ReadDisk(Disk("d.qdsk"));
  EXPECT_EQ(f.capacity, 409600u);
  EXPECT_EQ(f.adapter, "ide");
}

// A disk that is a FIFO, or whose extent leads out of its folder through a
// link, is refused at once by every operation, which names the file and says
// why; the file a link points to is neither read nor changed.
TEST_F(Tessel, NoFifoAndNoLinkOutOfTheFolderIsFollowed) {
  // Lies in the parent of the disk folder, where the link below can reach it but the snapshot of
  // the disk folder does not see it.
  const std::string outside = root_.File("outside.bin");
  // 1 MB is 2048 sectors, exactly what the descriptor below claims for its extent, so a wrong size
  // cannot be the reason for the refusal.
  tessel::WriteFile(outside, std::string(1 << 20, 'o'));
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here: a
  // tool that simply opened it would hang and not fail.
  ASSERT_EQ(mkfifo(Disk("p.qdsk").c_str(), 0600), 0);
  // A relative link target is resolved from the folder the link is in, so this leads to
  // outside.bin one level up.
  ASSERT_EQ(symlink("../outside.bin", Disk("ext.bin").c_str()), 0);
  tessel::WriteFile(Disk("l.qdsk"), "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                                    "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
                                    "RW 2048 FLAT \"ext.bin\" 0\n"
                                    "ddb.adapterType = \"ide\"\n"
                                    "ddb.geometry.cylinders = \"2\"\n"
                                    "ddb.geometry.heads = \"16\"\n"
                                    "ddb.geometry.sectors = \"63\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string why;
  };
  const std::string fifo = "'" + Disk("p.qdsk") + "': not a regular file.\n";
  // The line names the link, the extent's backing file, and not the descriptor that was given on
  // the command line.
  const std::string link = "'" + Disk("ext.bin") +
                           "': Backing file leads outside the disk's folder.\n";
  const std::string notDisk = "The file specified is not a virtual disk (15).\n";
  // The wording differs by operation: a convert says "Failed to open the disk" and an expand
  // "Failed to open disk", while defragment and rename use their own failure line.
  const Case cases[] = {
      {{"-r", "p.qdsk", "-t", "0", "o.qdsk"},
       "Failed to open the disk 'p.qdsk' : " + notDisk,
       fifo},
      {{"-x", "200Mb", "p.qdsk"}, "Failed to open disk 'p.qdsk' : " + notDisk, fifo},
      {{"-d", "p.qdsk"}, "Failed to defragment: " + notDisk, fifo},
      {{"-n", "p.qdsk", "q.qdsk"}, "Failed to rename: " + notDisk, fifo},
      {{"-r", "l.qdsk", "-t", "0", "o.qdsk"},
       "Failed to open the disk 'l.qdsk' : " + notDisk,
       link},
      {{"-x", "200Mb", "l.qdsk"}, "Failed to open disk 'l.qdsk' : " + notDisk, link},
      {{"-d", "l.qdsk"}, "Failed to defragment: " + notDisk, link},
  };
  auto before = tessel::Snapshot(disks_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-q");
    ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 1) << r.out;
    // The operation's own line, then the one that names the file.
    EXPECT_NE(r.out.find(c.line + c.why), std::string::npos) << r.out << "\n" << c.line + c.why;
    // Neither o.qdsk nor q.qdsk may appear, so a refused source leaves no destination behind.
    EXPECT_EQ(tessel::List(disks_), std::vector<std::string>({"ext.bin", "l.qdsk", "p.qdsk"}));
    EXPECT_TRUE(tessel::Snapshot(disks_) == before);
    // The snapshot covers the disk folder only, so the file outside it is looked at separately.
    EXPECT_EQ(std::filesystem::file_size(outside), 1u << 20);
  }
}

// What a failure's own line leaves out comes on the next line: which file and
// why. A failure never continues a progress line.
TEST_F(Tessel, AFailureNamesItsFileOnALineOfItsOwn) {
  // A split disk of 100 MB has one extent, s-s001.qdsk. Expanding it adds s-s002.qdsk, the name
  // taken on the next line.
  MakeDisk("s.qdsk", "1", "100Mb");
  tessel::WriteFile(Disk("s-s002.qdsk"), "precious");
  MakeDisk("f.qdsk", "2", "100Mb");
  // Blocks both the preallocated convert to out.qdsk and the rename of f.qdsk to it, since each
  // needs this name for its extent.
  tessel::WriteFile(Disk("out-flat.qdsk"), "precious");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string exists = "The file already exists (39).\n";
  // The whole output is compared: the operation's failure line with the library's reason, then a
  // line with the full path of the file in the way. Here that file is never the one named on the
  // command line.
  const Case cases[] = {
      {{"-x", "300Mb", "s.qdsk"},
       "Failed to expand the disk 's.qdsk': " + exists + "The file '" + Disk("s-s002.qdsk") +
           "' already exists.\n"},
      {{"-r", "f.qdsk", "-t", "2", "out.qdsk"},
       "Creating monolithic preallocated disk 'out.qdsk'\nFailed to convert disk: " + exists +
           "The file '" + Disk("out-flat.qdsk") + "' already exists.\n"},
      {{"-n", "f.qdsk", "out.qdsk"},
       "Failed to rename: " + exists + "The file '" + Disk("out-flat.qdsk") +
           "' already exists.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto before = tessel::Snapshot(disks_);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-q");
    ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tessel::WithoutProgress(r.out), c.out);
    EXPECT_TRUE(tessel::Snapshot(disks_) == before);
  }

  // A source that cannot be read further fails a convert half-way: the failure
  // starts a line of its own after the progress line it interrupts.
  tessel::HeldRun run({"-q", "-r", "f.qdsk", "-t", "0", "g.qdsk"}, disks_, home_, "Convert", 30);
  // The source may be cut only while the tool is held: before that the open could fail, and after
  // it the convert might already be done.
  ASSERT_TRUE(run.Held()) << run.Finish().out;
  // Cuts the 100 MB extent to 1 MB, so a read beyond that point fails once the run goes on.
  std::filesystem::resize_file(Disk("f-flat.qdsk"), 1 << 20);
  run.Resume();
  ToolRun r = run.Finish();
  EXPECT_EQ(r.status, 1) << r.out;
  // A line break must stand between the interrupted progress text and the failure; the next check
  // rules out the two run together.
  EXPECT_NE(r.out.find("% done.\nFailed to convert disk: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("done.Failed"), std::string::npos) << r.out;
  // The destination had already been created when the read failed, so the tool has to remove it
  // again.
  EXPECT_FALSE(std::filesystem::exists(Disk("g.qdsk")));
}

} // namespace
