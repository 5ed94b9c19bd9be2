// The typed copies between a dictionary and the tree, the raw key iterator and
// the schema-driven rewrite of a file, on the VM configuration value and the
// hints value of a database declared as host services declare theirs.
#include "lib/vmdbvmcfg/vmdbVmCfgUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "lib/crypto/crypto.h"
#include "lib/file/fileLock.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/testing/takeString.h"
#include "lib/testing/testChild.h"
#include "lib/user/warningTestInt.h"
#include "lib/vmdbvmcfg/vmdbVmCfgTestInt.h"

namespace {

using vmcfgtest::kCfgVal;
using vmcfgtest::kHintsVal;

// Checks the typed copies, the key naming, the raw key iterator and the file rewrite against a
// real tree and real files. The copy rules are a table: each case prepares one node and one
// dictionary, runs one operation, then compares the result, the node, the dictionary's written
// text and the changed flag. The rewrite tests share a fixture that fills the hints value first
// and then look at the file that comes out. In this map "unused" appears both with a file word and
// as the catch-all, so reading and writing can be told apart.
const VmdbVmCfgEnumMap kHotkeys[] = {
    {"default", "unused"}, {"true", "down"}, {"false", "up"}, {NULL, "unused"}, {NULL, NULL},
};
// Having no row with a NULL file word, this map leaves unknown words unmatched in both directions.
const VmdbVmCfgEnumMap kNoCatchAll[] = {{"a", "keep"}, {"b", "prompt"}, {NULL, NULL}};

class VmCfgUtilTest : public vmcfgtest::VmCfgTest {
 protected:
  // What the dictionary would write: the bytes of a file written from it.
  std::string Written(Dictionary *dict) {
    // The same file is overwritten by every call, so the text has to be taken before the next one.
    // A dictionary without entries is written as a single line break.
    std::string path = Path("written");
    EXPECT_TRUE(Dictionary_Write(dict, path.c_str()));
    return ReadFile(path);
  }
};

// Every rule of the typed copies, each case on a fresh tree node and a
// dictionary loaded from its own text.
TEST_F(VmCfgUtilTest, CopyRules) {
  // All operations share this signature; those that only read ignore the flag, and their cases
  // expect it to stay FALSE.
  typedef std::function<VmdbResult(VmdbCtx *, const VmdbVmCfgDictOps *, Bool *)> Op;
  struct Case {
    const char *name;
    const char *file;   // the dictionary's text
    const char *node;   // below the value node
    const char *before; // the node's stored value first; nullptr: unset
    Op op;
    VmdbResult ret;
    const char *after;   // Get() of the node afterwards
    const char *written; // what the dictionary writes afterwards
    Bool changed;
  };
  const Case cases[] = {
      {"SetBool stores over a node that shows its schema default", "", "opt/templateVM", nullptr,
       [](VmdbCtx *c, const VmdbVmCfgDictOps *, Bool *) {
         // The node already shows 0 from the schema, yet Get() must report "0" and not "(unset)",
         // which proves the value was stored.
         return VmdbVmCfgSetBool(c, "opt/templateVM", FALSE);
       },
       0, "0", "\n", FALSE},
      {"SetInt leaves an equal stored value", "", "autostartOrder", "4",
       [](VmdbCtx *c, const VmdbVmCfgDictOps *, Bool *) {
         return VmdbVmCfgSetInt(c, "autostartOrder", 4);
       },
       0, "4", "\n", FALSE},
      {"ReadString of a missing key without default leaves an unset node", "x = \"1\"\n",
       "annotation", nullptr,
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *) {
         // The dictionary yields NULL and the unset node shows no text; the two count as equal, so
         // nothing is stored.
         return VmdbVmCfgReadString(c, "annotation", o, "annotation", NULL);
       },
       0, "(unset)", "x = \"1\"\n", FALSE},
      {"ReadString of a missing key without default clears a node's text", "", "annotation",
       "old text",
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *) {
         // NULL differs from "old text" and is set; the node is then stored and empty, so Get()
         // gives "" and not "(unset)".
         return VmdbVmCfgReadString(c, "annotation", o, "annotation", NULL);
       },
       0, "", "\n", FALSE},
      {"WriteString over an unset node leaves the file alone", "annotation = \"in file\"\n",
       "annotation", nullptr,
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *ch) {
         // The copy returns before it touches the dictionary, so "in file" survives.
         return VmdbVmCfgWriteString(c, "annotation", o, "annotation", NULL, ch);
       },
       0, "(unset)", "annotation = \"in file\"\n", FALSE},
      {"WriteString of a stored empty value empties the entry", "annotation = \"in file\"\n",
       "annotation", "",
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *ch) {
         // Here the node is stored, so its "" differs from "in file" and replaces it.
         return VmdbVmCfgWriteString(c, "annotation", o, "annotation", NULL, ch);
       },
       0, "", "annotation = \"\"\n", TRUE},
      {"WriteString equal to the default of a missing key adds nothing", "", "nvramFileName",
       "nvram",
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *ch) {
         // The lookup leaves an entry holding the default "nvram", and such an entry is not
         // written, hence the empty text.
         return VmdbVmCfgWriteString(c, "nvramFileName", o, "nvram", "nvram", ch);
       },
       0, "nvram", "\n", FALSE},
      {"WriteBool equal to the default of a missing key adds nothing", "", "opt/enableLogging", "1",
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *ch) {
         return VmdbVmCfgWriteBool(c, "opt/enableLogging", o, "logging", TRUE, ch);
       },
       0, "1", "\n", FALSE},
      {"WriteInt of another value sets the key", "MemTrimRate = \"30\"\n", "opt/memTrimRate", "12",
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *ch) {
         // The key yields 30 from the file and the node 12, so the key is set and the flag raised.
         return VmdbVmCfgWriteInt(c, "opt/memTrimRate", o, "MemTrimRate", 30, ch);
       },
       0, "12", "MemTrimRate = \"12\"\n", TRUE},
      {"ReadEnum matches a file word in any case", "k = \"TRUE\"\n", "guestOS", nullptr,
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *) {
         // "TRUE" matches the row "true" and gives "down"; the file keeps its own spelling because
         // a read sets no key.
         return VmdbVmCfgReadEnum(c, "guestOS", o, "k", "false", kHotkeys);
       },
       0, "down", "k = \"TRUE\"\n", FALSE},
      {"ReadEnum retries an unknown word with the default", "k = \"bogus\"\n", "guestOS", nullptr,
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *) {
         // "bogus" runs to the catch-all, the search restarts with "true" and ends at "down".
         // Without the restart the result would be "unused".
         return VmdbVmCfgReadEnum(c, "guestOS", o, "k", "true", kHotkeys);
       },
       0, "down", "k = \"bogus\"\n", FALSE},
      {"ReadEnum without default takes the catch-all", "", "guestOS", nullptr,
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *) {
         // With no entry and no default there is no word to compare, so the search passes the
         // three words and takes the catch-all at once.
         return VmdbVmCfgReadEnum(c, "guestOS", o, "k", NULL, kHotkeys);
       },
       0, "unused", "\n", FALSE},
      {"ReadEnum without catch-all leaves the node", "k = \"c\"\n", "guestOS", "before",
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *) {
         return VmdbVmCfgReadEnum(c, "guestOS", o, "k", NULL, kNoCatchAll);
       },
       0, "before", "k = \"c\"\n", FALSE},
      {"WriteEnum of a word without row fails with -2", "k = \"a\"\n", "guestOS", "bogus",
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *ch) {
         // The lookup fails before the dictionary is reached, so the key and the flag stay as they
         // were.
         return VmdbVmCfgWriteEnum(c, "guestOS", o, "k", NULL, kNoCatchAll, ch);
       },
       VMDB_E_NOT_FOUND, "bogus", "k = \"a\"\n", FALSE},
      {"WriteEnum takes the first file word of the tree word", "k = \"bogus\"\n", "guestOS",
       "unused",
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *ch) {
         // Two rows have "unused"; the first supplies "default", which differs from "bogus" in the
         // file. Had the catch-all come first, the key would have been left alone.
         return VmdbVmCfgWriteEnum(c, "guestOS", o, "k", "true", kHotkeys, ch);
       },
       0, "unused", "k = \"default\"\n", TRUE},
      {"WriteEnum of an unset node without word leaves the key", "k = \"a\"\n", "guestOS", nullptr,
       [](VmdbCtx *c, const VmdbVmCfgDictOps *o, Bool *ch) {
         // The unset check returns before the lookup; looking up "" in this map would fail with
         // -2.
         return VmdbVmCfgWriteEnum(c, "guestOS", o, "k", NULL, kNoCatchAll, ch);
       },
       0, "(unset)", "k = \"a\"\n", FALSE},
  };
  // The operations use paths relative to this node, and each case checks at its end that the
  // current path has not moved.
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, kCfgVal), VMDB_S_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases use the same node, such as guestOS, so a value left by an earlier one has to
    // go first.
    ASSERT_GE(Vmdb_Unset(ctx_, c.node), 0);
    if (c.before != nullptr) {
      ASSERT_GE(Vmdb_Set(ctx_, c.node, c.before), 0);
    }
    Dictionary *dict = Dictionary_Create();
    Dictionary_LoadFromString(dict, c.file, 0, FALSE);
    VmdbVmCfgDictOps ops;
    VmdbVmCfgInitDictOps(&ops, dict);
    Bool changed = FALSE;
    // The operation must run before the checks below, since the node and the dictionary are
    // compared in the state it leaves.
    EXPECT_EQ(c.op(ctx_, &ops, &changed), c.ret);
    EXPECT_EQ(Get(std::string(kCfgVal) + c.node), c.after);
    EXPECT_EQ(Written(dict), c.written);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(CurrentPath(), kCfgVal);
    Dictionary_Free(dict);
  }
}

// Needs no database, as the key is built from the two strings alone. The cases cover a base that
// is stripped, element ids that lose their "#", and paths with and without a final "/".
TEST(VmCfgUtilKey, PathToKey) {
  struct Case {
    const char *base, *path, *key;
  };
  const Case cases[] = {
      {"/", "mvm/#1f/name/", "mvm.1f.name"},
      {"/", "host/settingsState/val/x/", "host.settingsState.val.x"},
      {"/proj/#3/", "/proj/#3/app/prefState/val/mks/", "app.prefState.val.mks"},
      {"/proj/#3/", "/proj/#3/hint/#a/id", "hint.a.id"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char *key = VmdbVmCfgUtilPathToKey(c.base, c.path);
    EXPECT_STREQ(key, c.key);
    free(key);
  }
}

TEST_F(VmCfgUtilTest, DictIteratorSkipsNamesThatDoNotFit) {
  // 128 characters is the longest name accepted and 129 the first refused, so the pair pins the
  // limit from both sides.
  std::string fits(128, 'k');
  std::string tooLong(129, 'k');
  // The names now differ from their first character, so the accepted one is not a prefix of the
  // refused one.
  tooLong[0] = 'l';
  Dictionary *dict = Dictionary_Create();
  // The value comes before the name in this call: the long string is the key and "a" its text.
  Dictionary_SetStringFmt(dict, "a", "%s", fits.c_str());
  Dictionary_SetStringFmt(dict, "b", "%s", tooLong.c_str());
  // The iterator creates its elements below the current path, so this decides where they appear.
  ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, (std::string(vmcfgtest::kRawVal) + "all").c_str()),
            VMDB_S_OK);
  WarningCapture warnings;
  Dictionary_Iterate(dict, VmdbVmCfgDictIterator, ctx_, FALSE);
  std::string text = warnings.Take();
  std::string all = std::string(vmcfgtest::kRawVal) + "all/";
  EXPECT_EQ(Get(all + "#_" + fits + "/key"), fits);
  EXPECT_EQ(Get(all + "#_" + fits + "/value"), "a");
  // The count shows that the refused name left no element at all, not even an empty one.
  int32 count = 0;
  ASSERT_EQ(Vmdb_GetArraySize(ctx_, (all + "#").c_str(), &count), VMDB_S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_NE(text.find("VmdbVmCfgDictIterator: Skipped key: " + tooLong + "\n"), std::string::npos)
      << text;
  // Had the iterator not restored the path, it would now point into an element.
  EXPECT_EQ(CurrentPath(), all);
  Dictionary_Free(dict);
}

class VmCfgWriteFileTest : public VmCfgUtilTest {
 protected:
  void SetUp() override {
    // The base fixture creates the context that Set() needs, so it has to run first.
    VmCfgUtilTest::SetUp();
    std::string hints = kHintsVal;
    Set(hints + "hideAll", "1");
    Set(hints + "hint/#a/id", "x");
    Set(hints + "hint/#a/enabled", "0");
  }
};

// The file is rewritten from the tree alone, in the walk's order; a skip list
// leaves a subtree out.
TEST_F(VmCfgWriteFileTest, RewritesFromTheTree) {
  const char *const skipHints[] = {"hint/", NULL};
  struct Case {
    const char *name;
    const char *const *skip;
    const char *file;
  };
  // "enabled" comes before "id" although SetUp() stored them the other way round: the order is the
  // walk's, not that of storing.
  const Case cases[] = {
      {"whole tree", NULL, "hideAll = \"1\"\nhint.a.enabled = \"0\"\nhint.a.id = \"x\"\n"},
      {"skip list", skipHints, "hideAll = \"1\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The old file holds a key the tree lacks and a different value for one it has: "old" must
    // vanish and hideAll must turn from 0 to 1.
    WriteFile(Path("util.cfg"), "old = \"gone\"\nhideAll = \"0\"\n");
    EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kHintsVal, Path("util.cfg").c_str(), FALSE, nullptr,
                                      nullptr, TRUE, c.skip),
              VMDB_S_OK);
    EXPECT_EQ(ReadFile(Path("util.cfg")), c.file);
    EXPECT_FALSE(qtest::Exists(Path("util.cfg.WRITELOCK"))) << "the lock is dropped";
  }
}

TEST_F(VmCfgWriteFileTest, KeepsAnEncryptedFileEncrypted) {
  CryptoCipher *cipher;
  CryptoKey *key;
  KeySafeUserKeyList *keys;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  ASSERT_EQ(CryptoKey_Generate(cipher, &key), 0u);
  ASSERT_EQ(KeySafeUserKeyList_Create(&keys), 0);
  ASSERT_EQ(KeySafeUserKeyList_AddKey(keys, key), 0);
  Dictionary *dict = Dictionary_Create();
  // "secret text" is the value and "old" the name; the entry makes sure there is old content that
  // the rewrite has to drop.
  Dictionary_SetStringFmt(dict, "secret text", "%s", "old");
  ASSERT_TRUE(Dictionary_Rekey(dict, keys));
  ASSERT_TRUE(Dictionary_Write(dict, Path("enc.cfg").c_str()));
  Dictionary_Free(dict);

  const char *const skip[] = {"hint/", NULL};
  // The file loads but cannot be unlocked, so the call ends before any write and the next one
  // still finds the file intact.
  EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kHintsVal, Path("enc.cfg").c_str(), TRUE, nullptr,
                                    nullptr, FALSE, skip),
            VMDB_E_NEED_KEY)
      << "without a key the file cannot be opened";
  EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kHintsVal, Path("enc.cfg").c_str(), TRUE, nullptr, keys,
                                    FALSE, skip),
            VMDB_S_OK);
  std::string text = ReadFile(Path("enc.cfg"));
  // The key safe entry stays readable in the file, while the names of the other entries must not
  // be.
  EXPECT_NE(text.find("encryption.keySafe = "), std::string::npos) << text;
  EXPECT_EQ(text.find("hideAll"), std::string::npos) << "nothing in the clear";
  Dictionary *back = Dictionary_Create();
  // Reading the file back with the same keys shows that the new content can still be opened by
  // their holder.
  ASSERT_TRUE(Dictionary_LoadAndUnlock(back, Path("enc.cfg").c_str(), keys, nullptr, 0));
  EXPECT_TRUE(Dictionary_NotSet(back, "old"));
  EXPECT_EQ(qtest::Take(Dictionary_GetStringFmt(back, NULL, "%s", "hideAll")), "1");
  Dictionary_Free(back);
  // The list and the key are released separately; adding the key to the list did not end the
  // test's own hold on it.
  KeySafeUserKeyList_Destroy(keys);
  CryptoKey_Release(key);
}

// A lock that cannot be had or a write that fails is the caller's to know:
// -44, with the text pending.
TEST_F(VmCfgWriteFileTest, FailuresAreReported) {
  std::string file = Path("held.cfg");
  WriteFile(file, "hideAll = \"0\"\n");
  bool held = false;
  // The lock is held by another process until Finish(), so the rewrite meets it as a foreign lock.
  testChild::Child holder = vmcfgtest::HoldWriteLock(file, &held);
  ASSERT_TRUE(held);
  EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kHintsVal, file.c_str(), FALSE, nullptr, nullptr, TRUE,
                                    NULL),
            VMDB_E_MESSAGE);
  // The pending text is compared without the message id that precedes it in the source string.
  EXPECT_EQ(std::string(Msg_GetMessages()), "Failed to obtain a write lock on the file " + file);
  EXPECT_EQ(ReadFile(file), "hideAll = \"0\"\n");
  EXPECT_EQ(holder.Finish(), 0);
  // The text of the first failure would otherwise satisfy the Msg_Present() check below.
  Msg_Reset(FALSE);

  ASSERT_EQ(mkdir(Path("a folder").c_str(), 0700), 0);
  // A folder gives no dictionary to load, which is tolerated here as stopIfUnreadable is FALSE;
  // the failure then comes from the write.
  EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, kHintsVal, Path("a folder").c_str(), FALSE, nullptr,
                                    nullptr, FALSE, NULL),
            VMDB_E_MESSAGE);
  EXPECT_TRUE(Msg_Present());
  // An empty base path is refused before the file is opened.
  EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, "", file.c_str(), FALSE, nullptr, nullptr, FALSE, NULL),
            VMDB_E_INVALID_ARG);
}

} // namespace
