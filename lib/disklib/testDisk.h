// Test helpers of the disk library: a fresh folder per test, disks made by the
// library itself (flat files through the link's create, stamped with a create
// type and content id as a finished create does), and file helpers.
// Used only by the tests of this folder.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/diskgeo/geometry.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLink.h"
#include "lib/file/file.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/testing/command.h"
#include "lib/testing/hexBytes.h"

namespace testDisk {

// A user-key list of one fresh random AES-128 key, freed with the object.
class UserKeys {
 public:
  UserKeys() {
    CryptoCipher *cipher = nullptr;
    CryptoKey *key = nullptr;
    EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
    EXPECT_EQ(CryptoKey_Generate(cipher, &key), 0u);
    EXPECT_EQ(KeySafeUserKeyList_Create(&list_), KEYSAFE_SUCCESS);
    EXPECT_EQ(KeySafeUserKeyList_AddKey(list_, key), KEYSAFE_SUCCESS);
    CryptoKey_Release(key);
  }
  ~UserKeys() { KeySafeUserKeyList_Destroy(list_); }
  UserKeys(const UserKeys &) = delete;
  UserKeys &operator=(const UserKeys &) = delete;
  KeySafeUserKeyList *get() const { return list_; }

 private:
  KeySafeUserKeyList *list_ = nullptr;
};

// Device facts for a file that stands in for a host device (set the file's
// path in FakeDevice() and the function with Descriptor_SetDeviceFactsFunc):
// 1000 sectors of an IDE disk.
inline std::string &FakeDevice() {
  static std::string device;
  return device;
}
inline DiskLibError FakeDeviceFacts(const char *device, uint64 *capacity, DiskGeometry *phys,
                                    DiskGeometry *bios, Bool *ide) {
  if (FakeDevice() != device) {
    return DISKLIBERR_INVALIDDEVICE;
  }
  *capacity = 1000;
  *phys = {10, 4, 25};
  *bios = {20, 2, 25};
  *ide = TRUE;
  return DISKLIBERR_SUCCESS;
}

// A sector as the openssl tool encrypts it under an AES-128 key and IV base (hex):
// the IV is the ECB encryption of the base with the sector number, big-endian,
// in its first eight bytes; the sector is one CBC run under that IV. scratch is a
// folder for the tool's input files.
inline std::vector<uint8> OpensslSector(const std::string &scratch, const std::string &keyHex,
                                        const std::string &ivHex, uint64 sector,
                                        const std::vector<uint8> &plain) {
  auto run = [](const std::string &cmd) {
    qtest::CommandResult r = qtest::RunCommand(cmd);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.status, 0) << cmd;
    return r.output;
  };
  std::vector<uint8> t = qtest::FromHex(ivHex);
  for (int i = 0; i < 8; i++) {
    t[i] ^= (uint8)(sector >> (8 * (7 - i)));
  }
  std::string tFile = scratch + "/oracle-t";
  std::string pFile = scratch + "/oracle-p";
  std::ofstream(tFile, std::ios::binary)
      .write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
  std::ofstream(pFile, std::ios::binary)
      .write(reinterpret_cast<const char *>(plain.data()), (std::streamsize)plain.size());
  std::string iv = run("openssl enc -aes-128-ecb -nopad -K " + keyHex + " -in " + tFile);
  std::string c = run("openssl enc -aes-128-cbc -nopad -K " + keyHex + " -iv " +
                      qtest::ToHex(reinterpret_cast<const uint8_t *>(iv.data()), iv.size()) +
                      " -in " + pFile);
  unlink(tFile.c_str());
  unlink(pFile.c_str());
  return std::vector<uint8>(c.begin(), c.end());
}

// The names in a folder, sorted.
inline std::vector<std::string> NamesIn(const std::string &dir) {
  std::vector<std::string> out;
  char **names = nullptr;
  int n = File_ListDirectory(dir.c_str(), &names);
  for (int i = 0; i < n; i++) {
    out.push_back(names[i]);
    free(names[i]);
  }
  free(names);
  std::sort(out.begin(), out.end());
  return out;
}

class DiskTest : public testing::Test {
 public:
  static std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/disklibXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(DiskLib_Init());
  }
  void TearDown() override {
    DiskLib_Exit();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  static void Write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Makes the flat extent files through the library's create (no descriptor is
  // kept: the create's descriptor goes to a scratch name).
  void MakeExtentFile(const std::string &name, uint64 sectors) {
    DiskLibExtentCreateParam e = {};
    std::string file = Path(name);
    e.backingFile = const_cast<char *>(file.c_str());
    e.perm = DISKLIB_ACCESS_RW;
    e.length = sectors;
    e.type = EXTENT_TYPE_FLAT;
    e.create = TRUE;
    std::string scratch = Path(name + ".scratch.qdsk");
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
    p.createType = DISKLIB_CREATETYPE_CUSTOM;
    p.descriptorFile = const_cast<char *>(scratch.c_str());
    p.numExtents = 1;
    p.extents = &e;
    ASSERT_EQ(DiskLinkValidateCreateParam(&p), 0u);
    ASSERT_EQ(DiskLinkCreate(&p, nullptr, nullptr), 0u);
    unlink(scratch.c_str());
  }

  // A disk of growable files split by the library's extent size (4096 sectors,
  // 64 KB grains) at path.
  static void MakeSplitSparseDisk(const std::string &path) {
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
    p.createType = DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE;
    p.fileName = const_cast<char *>(path.c_str());
    p.capacity = 4096;
    p.grainSize = 128;
    ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
  }

  // A monolithicFlat disk name.qdsk over name-flat.qdsk, stamped as a finished
  // create leaves it: full descriptor form, a content id, no parent.
  std::string MakeFlatDisk(const std::string &name, uint64 sectors) {
    std::string desc = Path(name + ".qdsk");
    std::string flat = Path(name + "-flat.qdsk");
    DiskLibExtentCreateParam e = {};
    e.backingFile = const_cast<char *>(flat.c_str());
    e.perm = DISKLIB_ACCESS_RW;
    e.length = sectors;
    e.type = EXTENT_TYPE_FLAT;
    e.create = TRUE;
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_LSILOGIC;
    p.createType = DISKLIB_CREATETYPE_CUSTOM;
    p.descriptorFile = const_cast<char *>(desc.c_str());
    p.numExtents = 1;
    p.extents = &e;
    EXPECT_EQ(DiskLinkCreate(&p, nullptr, nullptr), 0u);
    Stamp(desc, DISKLIB_CREATETYPE_MONOLITHICFLAT, DiskLink_NewCID());
    return desc;
  }

  static void Stamp(const std::string &desc, uint32 createType, uint32 cid) {
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_INFO_ONLY, nullptr, &h), 0u);
    DiskLibInfo *info = nullptr;
    ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
    info->createType = createType;
    info->cid = cid;
    info->parentCID = DISKLIB_NO_PARENT_CID;
    EXPECT_EQ(DiskLib_SetInfo(h, info), 0u);
    DiskLib_FreeInfo(info);
    EXPECT_EQ(DiskLib_Close(h), 0u);
  }

  // A disk database value of the disk ("" when it has none).
  static std::string DBValue(const std::string &disk, const char *key) {
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_INFO_ONLY, nullptr, &h), 0u);
    char *v = nullptr;
    if (h != nullptr) {
      DiskLib_DBGet(h, key, &v);
      DiskLib_Close(h);
    }
    std::string s = v != nullptr ? v : "";
    free(v);
    return s;
  }

  static uint32 CIDOf(const std::string &desc) {
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(desc.c_str(), DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READONLY, nullptr,
                           &h),
              0u);
    uint32 cid = h != nullptr ? DiskLib_GetCID(h) : 0;
    if (h != nullptr) {
      DiskLib_Close(h);
    }
    return cid;
  }

  std::string dir_;
};

} // namespace testDisk
