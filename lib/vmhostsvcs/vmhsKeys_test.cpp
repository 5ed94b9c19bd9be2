// Keys of encrypted VMs: a disk's key found by its slot however the file is
// named, the prompt callback's answers, new-disk parameters of a protected VM,
// and the key cache that lets a later context open a VM's keys without asking.
#include "lib/vmhostsvcs/vmhsKeys.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/dict/dictionary.h"
#include "lib/disklib/dataKey.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/user/logCaptureTestInt.h"
#include "lib/vmhostsvcs/vmhsTestInt.h"

namespace {

// Gives each test started host services and one managed VM with a minimal configuration, to which
// Disk adds devices directly in the tree.
class VmhsKeys : public VmhsFixture {
 protected:
  void SetUp() override {
    VmhsFixture::SetUp();
    ASSERT_EQ(Start(), 0);
    vm_ = Manage("vm.rux", "config.version = \"8\"\n");
  }
  // A disk device of the VM's configuration value.
  void Disk(const std::string &id, const char *kind, int ctlr, int unit, const std::string &file,
            const std::string &key) {
    std::string e = vm_ + "rux/cfgState/val/dev/#" + id + "/";
    std::string cls = e + "class/" + kind + "/";
    // The device is written in one transaction, so it appears complete rather than property by
    // property.
    ASSERT_EQ(Vmdb_BeginTransaction(ctx()), 0);
    EXPECT_EQ(Vmdb_SetBool(ctx(), (e + "present/").c_str(), TRUE), 0);
    // The kind is both the value of class/ and the name of the child below it, which is the layout
    // VMHSFindDiskKeyAt reads.
    EXPECT_EQ(Set(e + "class/", kind), 0);
    EXPECT_EQ(Vmdb_SetInt(ctx(), (cls + "ctlrIx/").c_str(), ctlr), 0);
    EXPECT_EQ(Vmdb_SetInt(ctx(), (cls + "ix/").c_str(), unit), 0);
    EXPECT_EQ(Set(cls + "subclass/", "disk"), 0);
    EXPECT_EQ(Set(cls + "subclass/disk/file/", file), 0);
    // An empty key leaves the value unset, which is how an unencrypted disk looks to the lookup.
    if (!key.empty()) {
      EXPECT_EQ(Set(cls + "subclass/disk/key/", key), 0);
    }
    ASSERT_EQ(Vmdb_EndTransaction(ctx(), TRUE), 0);
  }
  // The VM's node path, ending in a slash, so children are appended directly.
  std::string vm_;
};

// Makes a fresh AES-128 key and returns its exported text. The key itself goes to the caller, who
// releases it.
std::string KeyText(CryptoKey **key) {
  CryptoCipher *cipher = nullptr;
  EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  EXPECT_EQ(CryptoKey_Generate(cipher, key), 0u);
  char *text = nullptr;
  uint32 length = 0;
  EXPECT_EQ(CryptoKey_Export(*key, nullptr, &text, &length), 0u);
  std::string out(text, length);
  free(text);
  return out;
}

// Compares the raw key bytes. Lengths are tested first, so memcmp never reads past the shorter
// key.
bool SameKey(CryptoKey *a, CryptoKey *b) {
  const uint8 *da = nullptr, *db = nullptr;
  uint32 na = 0, nb = 0;
  CryptoKey_GetKeyData(a, &da, &na);
  CryptoKey_GetKeyData(b, &db, &nb);
  return na == nb && memcmp(da, db, na) == 0;
}

// The decoy key sits in the slots searched before the right one, so stopping too early would
// return a key that SameKey rejects.
TEST_F(VmhsKeys, FindsADiskByItsSlotHoweverItIsNamed) {
  CryptoKey *key = nullptr;
  CryptoKey *decoy = nullptr;
  std::string text = KeyText(&key);
  std::string decoyText = KeyText(&decoy);
  // Started before the lookups, so the search of the log at the end covers them.
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  // Every slot before scsi 1:3 holds another disk.
  Disk("1", "ideDev", 0, 0, "other.qdsk", decoyText);
  Disk("2", "scsiDev", 0, 0, "other.qdsk", decoyText);
  // An absolute name here, where the other slots use relative ones, so both forms go through the
  // path resolution.
  Disk("3", "scsiDev", 1, 2, Path("other.qdsk"), decoyText);
  // Differs from the requested disk.qdsk in letter case alone, and must still match.
  Disk("4", "scsiDev", 1, 3, "DISK.Qdsk", text);
  Disk("5", "ideDev", 2, 1, "plain.qdsk", "");
  Write("disk.qdsk", "");
  CryptoKey *found = nullptr;
  KeySafeUserKeyList *keys = nullptr;
  ASSERT_EQ(VMHSGetDiskKey(ctx(), Path("disk.qdsk").c_str(), vm_.c_str(), &found, &keys), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(SameKey(found, key));
  // The imported text yields a list as well as the key, with one entry for the one exported key.
  EXPECT_EQ(KeySafeUserKeyList_GetCount(keys), 1u);
  CryptoKey_Release(found);
  KeySafeUserKeyList_Destroy(keys);

  // Both cases end without a key, so the return value is what tells an unencrypted disk from one
  // the VM does not have.
  struct Case {
    const char *disk;
    VmdbResult ret;
    bool hasKey;
  };
  const Case cases[] = {
      {"plain.qdsk", 0, false}, // an unencrypted disk of the VM opens without keys
      {"nowhere.qdsk", VMDB_E_FAIL, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.disk);
    // A junk pointer that is not null shows that the out is really cleared, also when the search
    // fails.
    found = (CryptoKey *)1;
    EXPECT_EQ(VMHSGetDiskKey(ctx(), Path(c.disk).c_str(), vm_.c_str(), &found, nullptr), c.ret);
    EXPECT_EQ(found != nullptr, c.hasKey);
  }
  // With no out to fill, the call is refused although the disk exists.
  EXPECT_EQ(VMHSGetDiskKey(ctx(), Path("disk.qdsk").c_str(), vm_.c_str(), nullptr, nullptr),
            VMDB_E_FAIL);
  char here[VMDB_MAX_PATH];
  ASSERT_EQ(Vmdb_GetCurrentPath(ctx(), here), 0);
  EXPECT_STREQ(here, "/") << "the current path comes back";
  EXPECT_EQ(log.Text().find(text), std::string::npos) << "a key text is never logged";
  CryptoKey_Release(key);
  CryptoKey_Release(decoy);
}

// The same from a configuration file that host services load.
TEST_F(VmhsKeys, FindsTheKeyOfADiskOfTheFile) {
  CryptoKey *key = nullptr;
  std::string text = KeyText(&key);
  Write("disk.qdsk", "");
  char vm[VMDB_MAX_PATH];
  Write("enc.rux", "config.version = \"8\"\nscsi1.present = \"TRUE\"\n"
                   "scsi1:3.present = \"TRUE\"\nscsi1:3.fileName = \"Disk.QDSK\"\n"
                   "scsi1:3.key = \"" +
                       text + "\"\n");
  // Here the loader builds the device nodes from scsi1:3.* lines, so this checks that its layout
  // agrees with the one the lookup expects, which Disk imitates by hand.
  ASSERT_EQ(VMHS_ManageVM(vmhs_, Path("enc.rux").c_str(), 0, 0, vm), 0);
  CryptoKey *found = nullptr;
  ASSERT_EQ(VMHSGetDiskKey(ctx(), Path("disk.qdsk").c_str(), vm, &found, nullptr), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(SameKey(found, key));
  CryptoKey_Release(found);
  CryptoKey_Release(key);
}

// Each kind of locator must be refused. The kinds that need outside help leave a reason and no log
// line; the unsupported ones leave a log line and no reason.
TEST_F(VmhsKeys, ThePromptNeverAnswersForTheUser) {
  // The role counts only for the role kind; in the other rows it is a filler. A null logged means
  // the callback must log nothing.
  struct Case {
    const char *name;
    KeyLocatorKind kind;
    KeyLocatorRole role;
    const char *reason;
    const char *logged;
  };
  const Case cases[] = {
      {"phrase", KEYLOCATOR_TYPE_PHRASE, KEYLOCATOR_ROLE_OBFUSCATION, "passphrase", nullptr},
      {"ldap", KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_ROLE_OBFUSCATION, "ldap", nullptr},
      {"script", KEYLOCATOR_TYPE_SCRIPT, KEYLOCATOR_ROLE_OBFUSCATION, "script", nullptr},
      {"obfuscation", KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_ROLE_OBFUSCATION, "role", nullptr},
      {"admin role", KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_ROLE_ADMIN_IDENT, "",
       "VMHSKeyLocatorCallback: Unsupported role 1 seen"},
      {"raw key", KEYLOCATOR_TYPE_RAWKEY, KEYLOCATOR_ROLE_OBFUSCATION, "",
       "VMHSKeyLocatorCallback: Unsupported key type 2 seen"},
  };
  // The record is passed as the callback's data, so the reason can be read back from it.
  VMHSVMRecord *vm = vmhs_->vms[vm_];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qtest::LogCapture log;
    ASSERT_TRUE(log.Start());
    KeyLocatorIndirect indirect;
    memset(&indirect, 0, sizeof indirect);
    indirect.type = c.kind;
    indirect.u.role.role = c.role;
    vm->lockedReason.clear();
    // Junk values in both outs show that a refusal resets them too.
    uint8 *out = (uint8 *)1;
    uint32 size = 7;
    EXPECT_FALSE(VMHSKeyLocatorCallback(nullptr, vm, &indirect, &out, &size));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(vm->lockedReason, c.reason);
    if (c.logged != nullptr) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    } else {
      EXPECT_EQ(log.Text().find("VMHSKeyLocatorCallback"), std::string::npos) << log.Text();
    }
  }
  char *text = (char *)1;
  EXPECT_FALSE(VMHSGetObfuscationKeyLocator(&text));
  EXPECT_EQ(text, nullptr);
}

TEST_F(VmhsKeys, NewDisksOfAProtectedVMGetAKey) {
  struct Case {
    const char *word;
    bool encrypted;
    bool isProtected;
  };
  const Case cases[] = {
      {nullptr, false, false},
      {"none", false, false},
      {"obfuscated", false, true},
      {"Encrypted", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word != nullptr ? c.word : "(unset)");
    // The unset case has to run first, because a word once written stays in the node for the cases
    // after it.
    if (c.word != nullptr) {
      ASSERT_EQ(Set(vm_ + "rux/cfgState/val/cryptoState/", c.word), 0);
    }
    // Both start TRUE, so the unset and "none" cases prove that they are cleared.
    Bool encrypted = TRUE, isProtected = TRUE;
    DiskLibCryptoParams *params = nullptr;
    CryptoKey *key = nullptr;
    KeySafeUserKeyList *keys = nullptr;
    ASSERT_EQ(VMHSGetVMCryptoParams(ctx(), vm_.c_str(), &encrypted, &isProtected, &params, &key,
                                    &keys),
              0);
    EXPECT_EQ(encrypted != FALSE, c.encrypted);
    EXPECT_EQ(isProtected != FALSE, c.isProtected);
    EXPECT_EQ(params != nullptr, c.isProtected);
    EXPECT_EQ(key != nullptr, c.isProtected);
    if (params != nullptr) {
      EXPECT_TRUE(params->encrypt);
      // The same pointer, not an equal list: the parameters refer to the list returned to the
      // caller.
      EXPECT_EQ(params->userKeys, keys);
    }
    // In the first two cases these three pointers are null, so the calls also have to accept null.
    DiskLib_FreeCryptoParams(params);
    KeySafeUserKeyList_Destroy(keys);
    CryptoKey_Release(key);
  }
}

// Follows one key cache through its whole life: a locked VM, a key put into its context, a reload
// that opens the VM and saves the cache, and a new context that opens the same file from the saved
// text.
TEST_F(VmhsKeys, TheSavedCacheOpensTheVMWithoutAsking) {
  qtest::LogCapture log;
  ASSERT_TRUE(log.Start());
  // The VM's file under a pass phrase, whose key a context of the test caches.
  KeyLocatorCtx *asked = nullptr;
  // No prompt callback is needed, as the pass phrase is given directly when the list is made.
  ASSERT_TRUE(KeyLocator_CreateCtx(nullptr, nullptr, &asked));
  KeyLocator_EnableKeyCache(asked);
  KeySafeUserKeyList *keys = nullptr;
  ASSERT_EQ(KeySafeUserKeyList_Create(&keys), 0);
  ASSERT_EQ(KeySafeUserKeyList_AddPassword(keys, "a pass phrase", asked), 0);
  // Version 7: the snapshot library does not read encrypted files.
  ASSERT_TRUE(WriteEncrypted("locked.rux", "7", keys));
  KeySafeUserKeyList_Destroy(keys);

  char vm[VMDB_MAX_PATH];
  ASSERT_EQ(VMHS_ManageVM(vmhs_, Path("locked.rux").c_str(), 0, 0, vm), 0);
  // Managing the VM succeeds although its file cannot be opened. The reason is the one the prompt
  // callback stored in the record.
  EXPECT_EQ(Get(std::string(vm) + "cfgStatus/"), "locked");
  EXPECT_EQ(Get(std::string(vm) + "cfgStatus/locked/reason/"), "passphrase");
  // Nothing has been unlocked yet, so there is no cache to save.
  EXPECT_EQ(Get(std::string(vm) + "keyLocatorCache/"), "(unset)");

  // The user answered once: the VM's context now holds the key.
  char *cache = nullptr;
  uint32 length = 0;
  ASSERT_EQ(KeyLocator_ExportKeyCache(asked, &cache, &length), 0);
  ASSERT_EQ(KeyLocator_ImportKeyCache(vmhs_->vms[vm]->keyLoc, cache, length), 0);
  free(cache);
  KeyLocator_DestroyCtx(asked);
  // The reload goes through the command tree as a client would ask for it, and Run lets host
  // services carry it out.
  std::string reload = Command(std::string(vm) + "cmd/##", "reloadCfgState");
  Run();
  EXPECT_EQ(Get(reload + "status/"), "done") << Get(reload + "status/error/errMsg/");
  EXPECT_EQ(Get(std::string(vm) + "cfgStatus/"), "ok");
  EXPECT_EQ(Get(std::string(vm) + "rux/cfgState/val/name/"), "Secret");
  // The successful reload has written the cache to the node without a separate request.
  std::string saved = Get(std::string(vm) + "keyLocatorCache/");
  EXPECT_NE(saved, "(unset)");
  EXPECT_EQ(log.Text().find(saved), std::string::npos) << "the key cache is never logged";
  EXPECT_EQ(log.Text().find("a pass phrase"), std::string::npos);

  KeyLocatorCtx *later = nullptr;
  // This context knows nothing but the saved text, and its callback refuses pass phrases, so the
  // unlock below can succeed only through the cache.
  ASSERT_EQ(VMHSLoadKeyLocatorCache(ctx(), vm, &later), 0);
  Dictionary *again = Dictionary_Create();
  ASSERT_TRUE(Dictionary_Load(again, Path("locked.rux").c_str(), 0));
  EXPECT_TRUE(Dictionary_UnlockWithCtx(again, later, nullptr, 0));
  Dictionary_Free(again);
  KeyLocator_DestroyCtx(later);

  // A node without a cache gives an empty one.
  ASSERT_EQ(VMHSLoadKeyLocatorCache(ctx(), vm_.c_str(), &later), 0);
  Dictionary *locked = Dictionary_Create();
  ASSERT_TRUE(Dictionary_Load(locked, Path("locked.rux").c_str(), 0));
  // The counterpart of the unlock above: same file and same kind of context, but no cached key, so
  // it stays locked.
  EXPECT_FALSE(Dictionary_UnlockWithCtx(locked, later, nullptr, 0));
  Dictionary_Free(locked);
  KeyLocator_DestroyCtx(later);
}

} // namespace
