// Test helper of the snapshot library: a VM folder in a fresh temporary folder,
// with its configuration file, snapshot dictionary and disk files written from
// text, and read back.
#pragma once

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/crypto/crypto.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/diskLib.h"
#include "lib/file/fileLock.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/testing/tempDir.h"
#include "lib/testing/testChild.h"

namespace snapshotTest {

class VmFolder : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.Make("/tmp/snapshotTestXXXXXX"));
    char real[PATH_MAX];
    ASSERT_NE(realpath(temp_.Dir().c_str(), real), nullptr);
    dir_ = real;
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  void Write(const std::string &name, const std::string &text) const {
    qtest::WriteFile(Path(name), text);
  }
  std::string Read(const std::string &name) const { return qtest::ReadFile(Path(name)); }
  bool Exists(const std::string &name) const { return qtest::Exists(Path(name)); }
  // The value of key in the dictionary file name ("" when it has none).
  std::string Value(const std::string &name, const std::string &key) const {
    std::string text = "\n" + Read(name);
    size_t at = text.find("\n" + key + " = \"");
    if (at == std::string::npos) {
      return "";
    }
    at += key.size() + 5;
    return text.substr(at, text.find('"', at) - at);
  }
  ino_t Inode(const std::string &name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // A VM: the configuration (vm.rux), the snapshot dictionary (vm.vmsd, when
  // given) and empty files for the disks the test names.
  std::string MakeVm(const std::string &rux, const std::string &vmsd = "",
                     std::initializer_list<const char *> files = {}) const {
    Write("vm.rux", rux);
    if (!vmsd.empty()) {
      Write("vm.vmsd", vmsd);
    }
    for (const char *f : files) {
      Write(f, "");
    }
    return Path("vm.rux");
  }

  qtest::TempDir temp_;
  std::string dir_; // its real path
};

// A VM folder whose disks the disk library makes: small monolithic sparse disks,
// redo-log children of them and encrypted ones under the folder's user key.
class DiskVmFolder : public VmFolder {
 protected:
  void SetUp() override {
    VmFolder::SetUp();
    ASSERT_TRUE(DiskLib_Init());
    CryptoCipher *cipher = nullptr;
    CryptoKey *key = nullptr;
    ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
    ASSERT_EQ(CryptoKey_Generate(cipher, &key), 0u);
    ASSERT_EQ(KeySafeUserKeyList_Create(&userKeys_), KEYSAFE_SUCCESS);
    ASSERT_EQ(KeySafeUserKeyList_AddKey(userKeys_, key), KEYSAFE_SUCCESS);
    CryptoKey_Release(key);
  }
  void TearDown() override {
    DiskLib_Exit();
    KeySafeUserKeyList_Destroy(userKeys_);
  }
  void MakeDisk(const std::string &name, bool encrypted = false) const {
    std::string path = Path(name);
    DiskLibCryptoParams crypto = {};
    crypto.encrypt = TRUE;
    crypto.userKeys = userKeys_;
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
    p.fileName = &path[0];
    p.capacity = 4096;
    p.grainSize = 128;
    p.cryptoParams = encrypted ? &crypto : nullptr;
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u) << name;
  }
  void MakeChild(const std::string &parent, const std::string &name) const {
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(Path(parent).c_str(), 0, nullptr, &h), 0u) << parent;
    std::string child = Path(name);
    DiskLibCreateParam cp;
    EXPECT_EQ(DiskLib_InitChildCreateParam(h, child.c_str(), &cp), 0u);
    EXPECT_EQ(DiskLib_CreateChild(h, &cp), 0u) << name;
    DiskLib_Close(h);
  }
  // The parent hint of a disk ("" for a base disk or one that does not open).
  std::string ParentHint(const std::string &name, KeySafeUserKeyList *keys = nullptr) const {
    DiskHandle *h = nullptr;
    std::string hint;
    if (DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, keys,
                     &h) == 0) {
      DiskLibInfo *info = nullptr;
      if (DiskLib_GetInfo(h, &info) == 0 && info->parentFileNameHint != nullptr) {
        hint = info->parentFileNameHint;
      }
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
    }
    return hint;
  }
  // TRUE when the disk opens and has a cipher.
  bool IsEncrypted(const std::string &name) const {
    DiskHandle *h = nullptr;
    if (DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, userKeys_,
                     &h) != 0) {
      return false;
    }
    bool encrypted = DiskLib_GetCipher(h) != nullptr;
    DiskLib_Close(h);
    return encrypted;
  }

  // The disk's whole content as its chain reads it ("" when it does not open).
  std::string Content(const std::string &name, KeySafeUserKeyList *keys = nullptr) const {
    DiskHandle *h = nullptr;
    if (DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READONLY, keys, &h) !=
        0) {
      return "";
    }
    DiskLibInfo *info = nullptr;
    std::string data;
    if (DiskLib_GetInfo(h, &info) == 0) {
      data.resize(info->capacity * 512);
      if (DiskLib_Read(h, 0, info->capacity, &data[0], nullptr, nullptr) != 0) {
        data.clear();
      }
    }
    DiskLib_FreeInfo(info);
    DiskLib_Close(h);
    return data;
  }
  // Fills count sectors from sector with the byte.
  void Fill(const std::string &name, uint64 sector, uint64 count, char byte,
            KeySafeUserKeyList *keys = nullptr) const {
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_PARENTS, keys, &h), 0u) << name;
    std::string data(count * 512, byte);
    EXPECT_EQ(DiskLib_Write(h, sector, count, data.data(), nullptr, nullptr), 0u) << name;
    DiskLib_Close(h);
  }

  KeySafeUserKeyList *userKeys_ = nullptr;
};

// Another process holding the write lock of a file until the object goes.
class LockHolder {
 public:
  explicit LockHolder(const std::string &path) {
    child_ = testChild::Child::Start([path](int report, int orders) {
      int locked = FileLock_Lock(path.c_str(), FALSE);
      testChild::Report(report, std::to_string(locked));
      testChild::AwaitOrder(orders);
      if (locked == 1) {
        FileLock_Unlock(path.c_str(), FALSE);
      }
      return 0;
    });
    std::string line;
    held_ = child_.ReadLine(&line) && line == "1";
  }
  ~LockHolder() { child_.Finish(); }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  bool Held() const { return held_; }

 private:
  testChild::Child child_;
  bool held_ = false;
};

// A configuration of the current version whose current state uses these disks
// on ide0:0, ide0:1 and so on.
inline std::string Rux(std::initializer_list<const char *> disks, const std::string &extra = "") {
  std::string text = "config.version = \"8\"\n";
  int n = 0;
  for (const char *d : disks) {
    std::string node = "ide" + std::to_string(n / 2) + ":" + std::to_string(n % 2);
    text += node + ".present = \"TRUE\"\n" + node + ".fileName = \"" + d + "\"\n";
    n++;
  }
  return text + extra;
}

// A folder in which no file can be made or replaced: read-only for a user,
// immutable for root. False when the system does not allow either.
inline bool Seal(const std::string &dir, bool sealed) {
  if (geteuid() != 0) {
    return chmod(dir.c_str(), sealed ? 0555 : 0755) == 0;
  }
  std::string cmd = std::string("chattr ") + (sealed ? "+i '" : "-i '") + dir + "' 2>/dev/null";
  return system(cmd.c_str()) == 0;
}

} // namespace snapshotTest
