// Test helpers of the undo-point library: a VM folder in a fresh temporary
// folder with its configuration written from text, disks and redo logs made by
// the disk library with known contents, the log and the posted messages read
// back, and a configuration-hooks double that answers from a dictionary loaded
// from the VM's configuration file (the desktop program's own hooks store
// nothing, so the hooks path could not be seen otherwise).
#pragma once

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/dict/dictionary.h"
#include "lib/disklib/diskLib.h"
#include "lib/testing/tempDir.h"
#include "lib/undopoint/undopoint.h"
#include "lib/user/config.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"

namespace undopointTest {

// The configuration hooks answered from one dictionary, written back to its file
// by Config_Write.
class ConfigDouble {
 public:
  // Loads path and points the hooks at it.
  static void Load(const std::string &path) {
    Clear();
    State().path = path;
    State().dict = Dictionary_Create();
    EXPECT_TRUE(Dictionary_Load(State().dict, path.c_str(), 18)) << path;
    static const ConfigHooks hooks = {GetString, GetBool,   GetLong, GetPathName, SetBool,
                                      SetLong,   SetString, Write,   GetCryptoKey};
    Config_SetHooks(&hooks);
  }
  // Puts the hooks back to none (the test main sets none) and frees the dictionary.
  static void Clear() {
    Config_SetHooks(NULL);
    Dictionary_Free(State().dict);
    State().dict = nullptr;
  }
  // A value as the hooks hold it ("" when absent or only read with a default).
  static std::string Value(const std::string &key) {
    if (Dictionary_NotSet(State().dict, key.c_str())) {
      return "";
    }
    char *v = Dictionary_GetStringFmt(State().dict, NULL, "%s", key.c_str());
    std::string s = v != nullptr ? v : "";
    free(v);
    return s;
  }
  static int Writes() { return State().writes; }

 private:
  struct Data {
    Dictionary *dict = nullptr;
    std::string path;
    int writes = 0;
  };
  static Data &State() {
    static Data data;
    return data;
  }
  static std::string Key(const char *fmt, va_list args) {
    char key[1025];
    vsnprintf(key, sizeof key, fmt, args);
    return key;
  }
  static char *GetString(const char *def, const char *fmt, va_list args) {
    return Dictionary_GetStringFmt(State().dict, def, "%s", Key(fmt, args).c_str());
  }
  static Bool GetBool(Bool def, const char *fmt, va_list args) {
    return Dictionary_GetBoolFmt(State().dict, def, "%s", Key(fmt, args).c_str());
  }
  static int32 GetLong(int32 def, const char *fmt, va_list args) {
    return Dictionary_GetIntFmt(State().dict, def, "%s", Key(fmt, args).c_str());
  }
  static char *GetPathName(const char *def, const char *fmt, va_list args) {
    return GetString(def, fmt, args);
  }
  static void SetBool(Bool value, const char *fmt, va_list args) {
    Dictionary_SetBoolFmt(State().dict, value, "%s", Key(fmt, args).c_str());
  }
  static void SetLong(int32 value, const char *fmt, va_list args) {
    Dictionary_SetIntFmt(State().dict, value, "%s", Key(fmt, args).c_str());
  }
  static void SetString(const char *value, const char *fmt, va_list args) {
    Dictionary_SetStringFmt(State().dict, value, "%s", Key(fmt, args).c_str());
  }
  static Bool Write(void) {
    State().writes++;
    return Dictionary_Write(State().dict, State().path.c_str());
  }
  static Bool GetCryptoKey(const char *name, CryptoKey **key, KeySafe **keySafe) {
    *keySafe = nullptr;
    char *text = Dictionary_GetStringFmt(State().dict, NULL, "%s.key", name);
    if (text == nullptr) {
      return FALSE;
    }
    CryptoError err = CryptoKey_Import(text, (uint32)strlen(text), NULL, key);
    free(text);
    return err == CRYPTO_ERROR_SUCCESS;
  }
};

// The number of sectors of every test disk.
constexpr uint64 kCapacity = 2048;

// The bytes a test disk should read as, sector by sector.
typedef std::vector<uint8> Content;

class VmFolder : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.Make("/tmp/undopointTestXXXXXX"));
    char real[PATH_MAX];
    ASSERT_NE(realpath(temp_.Dir().c_str(), real), nullptr);
    dir_ = real;
    ASSERT_TRUE(DiskLib_Init());
    logPath_ = dir_ + "/test.log";
    ASSERT_TRUE(Log_InitEx(strdup(logPath_.c_str()), nullptr, "test", "undo", "1", TRUE, FALSE, 0,
                           0, 0, FALSE, 0));
    Warning_SetLogOnly(TRUE);
    static const MsgCallbacks callbacks = [] {
      MsgCallbacks cb = {};
      cb.post = Posted;
      cb.postList = Posted;
      return cb;
    }();
    Msg_SetCallbacks(&callbacks);
    Msg_Reset(FALSE);
    PostedText().clear();
  }
  void TearDown() override {
    Undopoint_FreeInfo(info_);
    info_ = nullptr;
    ConfigDouble::Clear();
    Undopoint_SetLoadConfig(FALSE);
    Msg_Reset(FALSE);
    Warning_SetLogOnly(FALSE);
    Log_Exit();
    DiskLib_Exit();
  }

  // The configuration source of the infos the test builds: the info's own
  // dictionary, or the hooks double loaded from the configuration file.
  void UseHooks(bool hooks) {
    hooks_ = hooks;
    Undopoint_SetLoadConfig(hooks ? FALSE : TRUE);
  }
  // Runs body once with the info's own dictionary and once through the hooks.
  template <typename F>
  void BothSources(F body) {
    for (bool hooks : {false, true}) {
      SCOPED_TRACE(hooks ? "configuration hooks" : "own dictionary");
      UseHooks(hooks);
      body();
    }
  }
  // A new info of the configuration (the previous one freed); with the hooks,
  // the double is loaded from the file first.
  UndopointInfo *Info(const std::string &config = "vm.rux") {
    Undopoint_FreeInfo(info_);
    info_ = nullptr;
    if (hooks_) {
      ConfigDouble::Load(Path(config));
    }
    info_ = Undopoint_InitInfo(Path(config).c_str(), nullptr);
    return info_;
  }

  std::string Path(const std::string &name) const {
    return name.empty() || name[0] == '/' ? name : dir_ + "/" + name;
  }
  void Write(const std::string &name, const std::string &text) const {
    qtest::WriteFile(Path(name), text);
  }
  std::string Read(const std::string &name) const { return qtest::ReadFile(Path(name)); }
  bool Exists(const std::string &name) const { return qtest::Exists(Path(name)); }
  // A value of a configuration file as it stands on disk ("" when absent).
  std::string FileValue(const std::string &file, const std::string &key) const {
    Dictionary *dict = Dictionary_Create();
    EXPECT_TRUE(Dictionary_Load(dict, Path(file).c_str(), 18)) << file;
    char *v = Dictionary_GetStringFmt(dict, NULL, "%s", key.c_str());
    std::string s = v != nullptr ? v : "";
    free(v);
    Dictionary_Free(dict);
    return s;
  }
  std::string LogText() const { return Read(logPath_); }
  static std::string &PostedText() {
    static std::string text;
    return text;
  }

  // A sparse disk whose sectors [seed * 16, seed * 16 + 64) hold a pattern of
  // seed; the content is returned.
  Content MakeDisk(const std::string &name, int seed) {
    std::string path = Path(name);
    DiskLibCreateParam p = {};
    p.adapterType = DISKLIB_ADAPTER_IDE;
    p.createType = DISKLIB_CREATETYPE_MONOLITHICSPARSE;
    p.fileName = &path[0];
    p.capacity = kCapacity;
    p.grainSize = 128;
    EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u) << name;
    Content content(kCapacity * 512, 0);
    Put(name, (uint64)seed * 16, 64, seed, &content, 0);
    return content;
  }
  // A redo log of the disk at name, holding sectors [start, start + 40) of a
  // pattern of seed over what content says the disk holds.
  Content MakeRedo(const std::string &disk, const std::string &name, uint64 start, int seed,
                   Content content) {
    DiskHandle *h = nullptr;
    EXPECT_EQ(DiskLib_Open(Path(disk).c_str(), 0, nullptr, &h), 0u) << disk;
    if (h == nullptr) {
      return content;
    }
    std::string child = Path(name);
    DiskLibCreateParam cp;
    EXPECT_EQ(DiskLib_InitChildCreateParam(h, child.c_str(), &cp), 0u);
    EXPECT_EQ(DiskLib_CreateChild(h, &cp), 0u);
    DiskLib_Close(h);
    Put(name, start, 40, seed, &content, DISKLIB_OPEN_PARENTS);
    return content;
  }
  // Writes count sectors of a pattern of seed at start.
  void Put(const std::string &name, uint64 start, uint64 count, int seed, Content *content,
           uint32 flags) {
    std::vector<uint8> buf(count * 512);
    for (size_t i = 0; i < buf.size(); i++) {
      buf[i] = (uint8)(seed * 31 + i * 7 + (i >> 9));
    }
    DiskHandle *h = nullptr;
    ASSERT_EQ(DiskLib_Open(Path(name).c_str(), flags, nullptr, &h), 0u) << name;
    EXPECT_EQ(DiskLib_Write(h, start, count, buf.data(), nullptr, nullptr), 0u);
    DiskLib_Close(h);
    memcpy(content->data() + start * 512, buf.data(), buf.size());
  }
  // Whether the disk (with its parents) reads as content, sector by sector.
  ::testing::AssertionResult Reads(const std::string &name, const Content &content) {
    DiskHandle *h = nullptr;
    DiskLibError err = DiskLib_Open(Path(name).c_str(),
                                    DISKLIB_OPEN_PARENTS | DISKLIB_OPEN_READONLY, nullptr, &h);
    if (err != 0) {
      return ::testing::AssertionFailure() << name << ": open " << DiskLib_Err2String(err);
    }
    std::vector<uint8> buf(kCapacity * 512);
    err = DiskLib_Read(h, 0, kCapacity, buf.data(), nullptr, nullptr);
    DiskLib_Close(h);
    if (err != 0) {
      return ::testing::AssertionFailure() << name << ": read " << DiskLib_Err2String(err);
    }
    for (uint64 s = 0; s < kCapacity; s++) {
      if (memcmp(buf.data() + s * 512, content.data() + s * 512, 512) != 0) {
        return ::testing::AssertionFailure() << name << ": sector " << s << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }

  qtest::TempDir temp_;
  std::string dir_; // its real path
  std::string logPath_;
  bool hooks_ = false;
  UndopointInfo *info_ = nullptr;

 private:
  static void Posted(MsgSeverity severity, const char *text, const char *msgId) {
    (void)msgId;
    PostedText() += std::to_string((int)severity) + ":" + text;
  }
};

// A configuration: its version, then a disk on ide0:0, ide0:1, ide1:0, ide1:1 for
// each (file, mode) pair ("" mode: no mode key), then extra lines.
inline std::string Rux(const std::string &version,
                       std::initializer_list<std::pair<const char *, const char *>> disks,
                       const std::string &extra = "") {
  std::string text = "config.version = \"" + version + "\"\n";
  int n = 0;
  for (const auto &d : disks) {
    std::string node = "ide" + std::to_string(n / 2) + ":" + std::to_string(n % 2);
    text += node + ".present = \"TRUE\"\n" + node + ".fileName = \"" + d.first + "\"\n";
    if (d.second[0] != '\0') {
      text += node + ".mode = \"" + d.second + "\"\n";
    }
    n++;
  }
  return text + extra;
}

} // namespace undopointTest
