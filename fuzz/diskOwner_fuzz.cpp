// Leftovers beside a disk: a grow journal and the other temporary files of
// operations whose process died, found in the disk's folder and read when the
// next operation owns the disk (DiskLib_RemoveLeftovers). Whatever they hold,
// the disk keeps its files and its data, nothing outside its folder changes,
// no file beside it whose name is not one of the owned disks' is touched, and
// the journal and a convert's folder are gone afterwards.
//
// Each input gets a small disk "vm.qdsk" written with a pattern in the folder
// "disk" of its own scratch folder, and a folder "outside" beside that holds
// files named as the disk's. The owner owns vm.qdsk and the disk "n.qdsk" that
// does not exist yet (a convert's new disk).
//   byte 0    bits 0-1: the disk (monolithic flat, split sparse, split flat,
//             monolithic sparse; a split one has two extents); bit 2:
//             its extent files are 4 KiB longer than the descriptor gives them,
//             as a grow that died leaves them; bit 3: the journal carries this
//             process's id (the folder the other form); bit 4: the convert's
//             folder is one of vm.qdsk rather than of n.qdsk
//   then      the journal's text, up to a NUL; every "@" in it stands for the
//             disk's folder, so that its lines can name the disk's files
//   then      lines that make more files: "f NAME" beside the disk, "s NAME" in
//             the convert's folder, "l NAME" there and linked beside the disk
//             (NAME one path component; at most FUZZ_OWNER_MAX_FILES lines)
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzzDisk.h"
#include "lib/file/file.h"

#define FUZZ_OWNER_MAX_FILES 32
#define FUZZ_OWNER_SPLIT 512u // sectors of an extent of a split disk

namespace {

// Every disk has 1024 sectors: an IDE geometry needs at least 1008.
struct OwnerFuzzKind {
  uint32 createType;
  uint64 lastExtent; // sectors of its last extent
};

const uint64 ownerFuzzCapacity = 2 * FUZZ_OWNER_SPLIT;
const OwnerFuzzKind ownerFuzzKinds[] = {
    {DISKLIB_CREATETYPE_MONOLITHICFLAT, ownerFuzzCapacity},
    {DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, FUZZ_OWNER_SPLIT},
    {DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT, FUZZ_OWNER_SPLIT},
    {DISKLIB_CREATETYPE_MONOLITHICSPARSE, ownerFuzzCapacity},
};

// The names every disk kind may give its files, and those the harness itself
// makes: an outside folder holds one of each.
const char *const ownerFuzzOutside[] = {"vm.qdsk",      "vm-flat.qdsk", "vm-s001.qdsk",
                                        "vm-s002.qdsk", "vm-f001.qdsk", "vm-f003.qdsk",
                                        "n.qdsk",       "n-flat.qdsk",  "vm.qdsk.dfgshkgrw-tmp"};

// What sectors first .. first + count - 1 hold (made once for the whole disk).
std::string OwnerFuzzPattern(uint64 first, uint64 count) {
  static const std::string whole = [] {
    std::string buf(ownerFuzzCapacity * DISKLIB_SECTOR_SIZE, '\0');
    for (size_t i = 0; i < buf.size(); i++) {
      buf[i] = (char)(i / DISKLIB_SECTOR_SIZE * 13 + i % DISKLIB_SECTOR_SIZE * 7 + 1);
    }
    return buf;
  }();
  return whole.substr(first * DISKLIB_SECTOR_SIZE, count * DISKLIB_SECTOR_SIZE);
}

// The sectors written: the first grain and the whole last extent (a sparse file
// then holds more bytes than its descriptor gives it sectors).
std::vector<std::pair<uint64, uint64>> OwnerFuzzWritten(const OwnerFuzzKind &kind) {
  return {{0, 8}, {ownerFuzzCapacity - kind.lastExtent, kind.lastExtent}};
}

void OwnerFuzzMakeDisk(const std::string &path, const OwnerFuzzKind &kind) {
  DiskLibSettings *settings = DiskLib_GetSettings();
  uint64 sparseSplit = settings->twoGBSparseExtentSize;
  uint64 flatSplit = settings->twoGBFlatExtentSize;
  settings->twoGBSparseExtentSize = FUZZ_OWNER_SPLIT;
  settings->twoGBFlatExtentSize = FUZZ_OWNER_SPLIT;
  DiskLibCreateParam p = {};
  p.adapterType = DISKLIB_ADAPTER_IDE;
  p.createType = kind.createType;
  p.fileName = const_cast<char *>(path.c_str());
  p.capacity = ownerFuzzCapacity;
  p.grainSize = 8;
  p.allocate = DiskLib_TypeIsFlat(kind.createType);
  DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
  settings->twoGBSparseExtentSize = sparseSplit;
  settings->twoGBFlatExtentSize = flatSplit;
  FUZZ_CHECK(DISKLIB_SUCCEEDED(err));
  DiskHandle *h = nullptr;
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_Open(path.c_str(), 0, nullptr, &h)));
  for (const auto &range : OwnerFuzzWritten(kind)) {
    std::string buf = OwnerFuzzPattern(range.first, range.second);
    FUZZ_CHECK(DISKLIB_SUCCEEDED(
        DiskLib_Write(h, range.first, range.second, (uint8 *)&buf[0], nullptr, nullptr)));
  }
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_Close(h)));
}

// The disk's files: the descriptor and its extents' files.
std::vector<std::string> OwnerFuzzDiskFiles(const std::string &dir, const OwnerFuzzKind &kind) {
  std::vector<std::string> files = {dir + "/vm.qdsk"};
  switch (kind.createType) {
  case DISKLIB_CREATETYPE_MONOLITHICFLAT:
    files.push_back(dir + "/vm-flat.qdsk");
    break;
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE:
    files.push_back(dir + "/vm-s001.qdsk");
    files.push_back(dir + "/vm-s002.qdsk");
    break;
  case DISKLIB_CREATETYPE_TWOGBMAXEXTENTFLAT:
    files.push_back(dir + "/vm-f001.qdsk");
    files.push_back(dir + "/vm-f002.qdsk");
    break;
  default:
    break;
  }
  return files;
}

bool OwnerFuzzExists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A new file of a few bytes; FALSE when the name is taken.
bool OwnerFuzzNewFile(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size());
  FUZZ_CHECK(close(fd) == 0);
  return true;
}

std::string OwnerFuzzReplace(const std::string &text, const std::string &dir) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += dir;
    } else {
      out += c;
    }
  }
  return out;
}

// The disk reads back what was written.
void OwnerFuzzCheckData(const std::string &desc, const OwnerFuzzKind &kind) {
  DiskHandle *h = nullptr;
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_READONLY, nullptr, &h)));
  for (const auto &range : OwnerFuzzWritten(kind)) {
    std::string buf(range.second * DISKLIB_SECTOR_SIZE, '\0');
    FUZZ_CHECK(DISKLIB_SUCCEEDED(
        DiskLib_Read(h, range.first, range.second, (uint8 *)&buf[0], nullptr, nullptr)));
    FUZZ_CHECK(buf == OwnerFuzzPattern(range.first, range.second));
  }
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_Close(h)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::DiskInit();
  uint8_t mode = fuzz::TakeByte(&data, &size);
  std::string rest = fuzz::Bytes(data, size);
  size_t nul = rest.find('\0');
  std::string journalText = rest.substr(0, nul);
  std::string list = nul == std::string::npos ? "" : rest.substr(nul + 1);
  const OwnerFuzzKind &kind = ownerFuzzKinds[mode & 3];

  fuzz::Scratch scratch;
  char real[PATH_MAX];
  FUZZ_CHECK(realpath(scratch.Dir().c_str(), real) != nullptr);
  const std::string dir = std::string(real) + "/disk";
  const std::string outside = std::string(real) + "/outside";
  FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0 && mkdir(outside.c_str(), 0700) == 0);
  for (const char *name : ownerFuzzOutside) {
    FUZZ_CHECK(OwnerFuzzNewFile(outside + "/" + name, name));
  }
  const std::string desc = dir + "/vm.qdsk";
  OwnerFuzzMakeDisk(desc, kind);
  std::vector<std::string> diskFiles = OwnerFuzzDiskFiles(dir, kind);
  for (const std::string &f : diskFiles) {
    FUZZ_CHECK(OwnerFuzzExists(f));
  }
  if (mode & 4) {
    for (size_t i = 1; i < diskFiles.size(); i++) {
      FUZZ_CHECK(truncate(diskFiles[i].c_str(), File_GetSizeByName(diskFiles[i].c_str()) + 4096) ==
                 0);
    }
  }

  // The journal and the convert's folder: temporary names of a dead process.
  const std::string ext = ".dfgshkgrw-tmp";
  const std::string withPid = "." + std::to_string((long)getpid()) + ext;
  const std::string journal = desc + ((mode & 8) ? withPid : ext);
  const std::string stage = ((mode & 16) ? desc : dir + "/n.qdsk") + ((mode & 8) ? ext : withPid);
  std::string text = OwnerFuzzReplace(journalText, dir);
  FUZZ_CHECK(OwnerFuzzNewFile(journal, text));
  bool staged = false;

  // What is beside the disk and must stay as it is: names of no disk the owner
  // holds.
  std::vector<std::pair<std::string, std::string>> kept;
  size_t start = 0;
  for (int made = 0; start < list.size() && made < FUZZ_OWNER_MAX_FILES; made++) {
    size_t end = list.find('\n', start);
    end = end == std::string::npos ? list.size() : end;
    std::string line = list.substr(start, end - start);
    start = end + 1;
    if (line.size() < 3 || line[1] != ' ') {
      continue;
    }
    std::string name = line.substr(2);
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.size() > 64) {
      continue;
    }
    std::string bytes = "file " + name;
    if (line[0] == 'f') {
      if (OwnerFuzzNewFile(dir + "/" + name, bytes) && name.compare(0, 2, "vm") != 0 &&
          name[0] != 'n') {
        kept.emplace_back(dir + "/" + name, bytes);
      }
    } else if (line[0] == 's' || line[0] == 'l') {
      if (!staged) {
        staged = mkdir(stage.c_str(), 0700) == 0;
      }
      if (staged && OwnerFuzzNewFile(stage + "/" + name, bytes) && line[0] == 'l') {
        link((stage + "/" + name).c_str(), (dir + "/" + name).c_str());
      }
    }
  }

  DiskLibOwner *owner = DiskLib_NewOwner();
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_OwnDisk(owner, desc.c_str())));
  FUZZ_CHECK(DISKLIB_SUCCEEDED(DiskLib_OwnDisk(owner, (dir + "/n.qdsk").c_str())));
  DiskLib_RemoveLeftovers(owner);
  DiskLib_FreeOwner(owner);

  FUZZ_CHECK(!OwnerFuzzExists(journal));
  FUZZ_CHECK(!OwnerFuzzExists(stage));
  for (const std::string &f : diskFiles) {
    FUZZ_CHECK(OwnerFuzzExists(f));
  }
  for (const auto &k : kept) {
    FUZZ_CHECK(OwnerFuzzExists(k.first) && qtest::ReadFile(k.first) == k.second);
  }
  for (const char *name : ownerFuzzOutside) {
    FUZZ_CHECK(qtest::ReadFile(outside + "/" + name) == name);
  }
  OwnerFuzzCheckData(desc, kind);
  fuzz::EndInput();
  return 0;
}
