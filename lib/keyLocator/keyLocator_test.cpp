/*
 * Tests key locators: a context's key cache, key lookup by kind of locator, list editing, wrapped
 * pairs and the panic on an unknown kind. The cache tests share a fixture whose context calls back
 * into a table of canned answers, and the callback's call count tells whether a lookup reached it
 * or was served from the cache. Each role locator is made together with a fresh key whose text
 * form goes into the table, so a lookup must return an equal key. The table has one slot per role,
 * so a newer locator of a role replaces the answer for an older one.
 */
#include "lib/keyLocator/keyLocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/cryptoAttrList.h"
#include "lib/crypto/cryptoInt.h"
#include "lib/crypto/cryptoTestInt.h"
#include "lib/keyLocator/keyLocatorInt.h"
#include "lib/user/preference.h"

namespace {

using cryptoTest::NewKey;

// Compares bytes rather than pointers. Null on either side counts as different, so a failed lookup
// fails the check instead of crashing, and equal sizes are required before memcmp reads both
// buffers.
Bool SameKey(CryptoKey *a, CryptoKey *b) {
  return a != nullptr && b != nullptr && a->keyDataSize == b->keyDataSize &&
         memcmp(a->keyData, b->keyData, a->keyDataSize) == 0;
}

// A callback that answers every resolution from a table and counts its calls.
struct Answers {
  int calls = 0;
  std::string passPhrase;         // for "phrase"
  std::vector<std::string> texts; // for the others, by role number or 0
  Bool decline = FALSE;
};

Bool Answer(KeyLocatorCtx *, void *data, const KeyLocatorIndirect *ind, uint8 **out, uint32 *size) {
  Answers *a = (Answers *)data;
  // Declined calls count too, so a count of zero means the callback was not reached at all.
  a->calls++;
  if (a->decline) {
    return FALSE;
  }
  // A role reads the slot with its own number and kinds other than phrase and role read slot 0, so
  // texts must have that slot before the lookup.
  std::string s = ind->type == KEYLOCATOR_TYPE_PHRASE ? a->passPhrase
                  : ind->type == KEYLOCATOR_TYPE_ROLE ? a->texts[ind->u.role.role]
                                                      : a->texts[0];
  *size = (uint32)s.size();
  *out = (uint8 *)malloc(s.size() + 1);
  memcpy(*out, s.c_str(), s.size() + 1);
  return TRUE;
}

// Gives the text form of a locator that carries the key itself. The checks are EXPECT because
// googletest's ASSERT macros need a function returning void.
std::string RawKeyText(CryptoKey *key) {
  KeyLocator *raw;
  EXPECT_EQ(KeyLocator_CreateRawKey(key, &raw), 0);
  char *text;
  EXPECT_EQ(KeyLocator_ToUrl(raw, &text), 0);
  std::string s = text;
  free(text);
  KeyLocator_Destroy(raw);
  return s;
}

// The same entry under index 1.
std::string Renumbered(std::string entry) {
  // The lengths 9 and 7 cover the labels with their digit. Both labels must be present, since
  // replace throws when find returns npos.
  entry.replace(entry.find("uniqueId0"), 9, "uniqueId1");
  entry.replace(entry.find("expKey0"), 7, "expKey1");
  return entry;
}

// Owns the context and whatever Role and Get return, and releases them in TearDown, so a test must
// not free those itself.
class KeyLocatorCache : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KeyLocator_CreateCtx(Answer, &answers_, &ctx_));
    KeyLocator_EnableKeyCache(ctx_);
  }
  void TearDown() override {
    KeyLocator_DestroyCtx(ctx_);
    for (KeyLocator *l : roles_) {
      KeyLocator_Destroy(l);
    }
    for (CryptoKey *k : keys_) {
      CryptoKey_Release(k);
    }
  }
  // A role locator whose callback answers with a fresh key's "rawkey" text.
  KeyLocator *Role(KeyLocatorRole role) {
    KeyLocator *l;
    EXPECT_EQ(KeyLocator_CreateRole(role, &l), 0);
    roles_.push_back(l);
    keys_.push_back(NewKey());
    // Three slots cover role numbers 0 to 2, and resizing keeps the answers already stored for
    // other roles.
    answers_.texts.resize(3);
    answers_.texts[role] = RawKeyText(keys_.back());
    return l;
  }
  CryptoKey *Get(const KeyLocator *l, KeyLocatorError expect = KEYLOCATOR_SUCCESS) {
    CryptoKey *key = nullptr;
    EXPECT_EQ(KeyLocator_GetKey(ctx_, l, TRUE, nullptr, nullptr, &key), expect);
    if (key != nullptr) {
      keys_.push_back(key);
    }
    return key;
  }
  Answers answers_;
  KeyLocatorCtx *ctx_ = nullptr;
  std::vector<KeyLocator *> roles_;
  std::vector<CryptoKey *> keys_;
};

TEST_F(KeyLocatorCache, RoleAnswersOnceThenFromCache) {
  KeyLocator *role = Role(KEYLOCATOR_ROLE_ADMIN_IDENT);
  // Taken before the lookup, because Get appends the key it returns and would change keys_.back().
  CryptoKey *expected = keys_.back();
  EXPECT_TRUE(SameKey(Get(role), expected));
  EXPECT_EQ(answers_.calls, 1);
  EXPECT_TRUE(SameKey(Get(role), expected));
  EXPECT_EQ(answers_.calls, 1) << "the second lookup is answered by the cache";

  // The unique id matches without regard to case.
  KeyLocator *copy;
  ASSERT_EQ(KeyLocator_Clone(role, &copy), 0);
  roles_.push_back(copy);
  // Only the clone's id is changed. Digits and '=' stay as they are while every letter swaps case,
  // and the unchanged call count shows the entry was still found.
  for (char *p = KeyLocator_GetIndirect(copy)->uniqueId; *p != '\0'; p++) {
    *p = (char)(islower(*p) ? toupper(*p) : tolower(*p));
  }
  EXPECT_TRUE(SameKey(Get(copy), expected));
  EXPECT_EQ(answers_.calls, 1);

  // Off: lookups miss and the entries stay for later.
  KeyLocator_DisableKeyCache(ctx_);
  // The callback is asked again, which raises the count to 2. It stays at 2 once the cache is back
  // on, so that later lookup was answered from an entry.
  EXPECT_TRUE(SameKey(Get(role), expected));
  EXPECT_EQ(answers_.calls, 2);
  char *text;
  uint32 length;
  EXPECT_EQ(KeyLocator_ExportKeyCache(ctx_, &text, &length), KEYLOCATOR_ERROR_CACHE_DISABLED);
  KeyLocator_EnableKeyCache(ctx_);
  EXPECT_TRUE(SameKey(Get(role), expected));
  EXPECT_EQ(answers_.calls, 2);
}

TEST_F(KeyLocatorCache, HoldsFiftyAndEvictsTheOldest) {
  std::vector<KeyLocator *> locators;
  for (int i = 0; i < 51; i++) {
    // The lookup has to follow at once, because the next Role call overwrites the answer for this
    // role. The 51 locators cause 51 callback calls, one more than the cache holds.
    locators.push_back(Role(KEYLOCATOR_ROLE_OBFUSCATION));
    Get(locators.back());
  }
  EXPECT_EQ(answers_.calls, 51);
  char *text;
  uint32 length;
  ASSERT_EQ(KeyLocator_ExportKeyCache(ctx_, &text, &length), 0);
  EXPECT_EQ(std::string(text).find("size=50:"), 0u);
  free(text);
  Get(locators[50]);
  EXPECT_EQ(answers_.calls, 51);
  Get(locators[1]);
  EXPECT_EQ(answers_.calls, 51);
  Get(locators[0]);
  EXPECT_EQ(answers_.calls, 52) << "the first key added was evicted";
}

TEST_F(KeyLocatorCache, ExportNewestFirstAndImport) {
  KeyLocator *first = Role(KEYLOCATOR_ROLE_OBFUSCATION);
  CryptoKey *firstKey = Get(first);
  KeyLocator *second = Role(KEYLOCATOR_ROLE_ADMIN_RECOVERY);
  CryptoKey *secondKey = Get(second);
  char *text;
  uint32 length;
  ASSERT_EQ(KeyLocator_ExportKeyCache(ctx_, &text, &length), 0);
  CryptoAttrList *list;
  ASSERT_EQ(CryptoAttrList_Parse(text, length, &list), 0u);
  std::vector<std::string> names;
  CryptoAttrListIter *it = CryptoAttrListIter_Create(list);
  const char *name, *value;
  while (CryptoAttrListIter_Next(it, &name, &value)) {
    names.push_back(name);
  }
  CryptoAttrListIter_Free(it);
  // Index 0 is the newest entry, so the locator looked up last comes before the one looked up
  // first.
  EXPECT_EQ(names,
            (std::vector<std::string>{"size", "uniqueId0", "expKey0", "uniqueId1", "expKey1"}));
  EXPECT_STREQ(CryptoAttrList_Get(list, "size"), "2");
  EXPECT_STREQ(CryptoAttrList_Get(list, "uniqueId0"), KeyLocator_GetIndirect(second)->uniqueId);
  CryptoAttrList_Free(list);

  KeyLocatorCtx *other;
  Answers none;
  // This callback refuses everything, so a key from the second context can only come from the
  // imported text.
  none.decline = TRUE;
  ASSERT_TRUE(KeyLocator_CreateCtx(Answer, &none, &other));
  EXPECT_EQ(KeyLocator_ImportKeyCache(other, text, length), KEYLOCATOR_ERROR_CACHE_DISABLED);
  KeyLocator_EnableKeyCache(other);
  ASSERT_EQ(KeyLocator_ImportKeyCache(other, text, length), 0);
  CryptoKey *k;
  ASSERT_EQ(KeyLocator_GetKey(other, first, TRUE, nullptr, nullptr, &k), 0);
  EXPECT_TRUE(SameKey(k, firstKey));
  CryptoKey_Release(k);
  ASSERT_EQ(KeyLocator_GetKey(other, second, TRUE, nullptr, nullptr, &k), 0);
  EXPECT_TRUE(SameKey(k, secondKey));
  CryptoKey_Release(k);
  EXPECT_EQ(none.calls, 0);
  char *reexported;
  ASSERT_EQ(KeyLocator_ExportKeyCache(other, &reexported, &length), 0);
  ASSERT_EQ(CryptoAttrList_Parse(reexported, length, &list), 0u);
  EXPECT_STREQ(CryptoAttrList_Get(list, "uniqueId0"), KeyLocator_GetIndirect(first)->uniqueId)
      << "an imported cache holds its entries in reverse order";
  CryptoAttrList_Free(list);
  free(reexported);

  // Bad texts leave the cache empty. entry0 is "uniqueId0=...:expKey0=...".
  std::string all = text;
  size_t from = all.find("uniqueId0="), to = all.find(":uniqueId1=");
  std::string entry0 = all.substr(from, to - from);
  struct Case {
    std::string text;
    KeyLocatorError err;
  };
  // In turn: a count above the fifty-entry limit, an entry without its id, a count that is no
  // number, key text that cannot be imported, and one id under two indexes.
  const Case cases[] = {
      {"size=51", KEYLOCATOR_ERROR_BAD_CACHE},
      {"size=1:expKey0=AAAA", KEYLOCATOR_ERROR_BAD_CACHE},
      {"size=x", KEYLOCATOR_ERROR_CRYPTO},
      {"size=1:uniqueId0=abc:expKey0=AAAA", KEYLOCATOR_ERROR_CRYPTO},
      {"size=2:" + entry0 + ":" + Renumbered(entry0), KEYLOCATOR_ERROR_CACHE_DUPLICATE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(KeyLocator_ImportKeyCache(other, c.text.data(), (uint32)c.text.size()), c.err);
    char *empty;
    // The first bad text meets a cache that still holds two entries, so "size=0" shows that a
    // failed import discards the former contents as well as its own entries.
    ASSERT_EQ(KeyLocator_ExportKeyCache(other, &empty, &length), 0);
    EXPECT_STREQ(empty, "size=0");
    free(empty);
  }

  // Another locator pass phrase on the importing side cannot open the keys.
  Preference_SetString("{00000000-0000-0000-0000-000000000000}", KEYLOCATOR_PASSPHRASE_SETTING);
  // The same text was imported without error above; only the pass phrase setting differs now.
  EXPECT_EQ(KeyLocator_ImportKeyCache(other, all.data(), (uint32)all.size()),
            KEYLOCATOR_ERROR_CRYPTO);
  Preference_SetString(nullptr, KEYLOCATOR_PASSPHRASE_SETTING);
  free(text);
  KeyLocator_DestroyCtx(other);
}

TEST(KeyLocatorGetKey, ResultsByKind) {
  Answers declining;
  declining.decline = TRUE;
  Answers empty;
  empty.texts = {""};
  KeyLocator *nullLoc, *list, *phrase, *ldap;
  ASSERT_EQ(KeyLocator_CreateNull(&nullLoc), 0);
  ASSERT_EQ(KeyLocator_CreateList(&list), 0);
  ASSERT_EQ(KeyLocator_CreatePhrase(&phrase), 0);
  ASSERT_EQ(KeyLocator_CreateLdap(nullptr, "server", 389, TRUE, "cn=x", &ldap), 0);
  struct Case {
    const char *name;
    KeyLocator *l;
    Answers *a;
    KeyLocatorError err;
  };
  const Case cases[] = {
      {"null", nullLoc, nullptr, KEYLOCATOR_ERROR_WRONG_KIND},
      {"list", list, nullptr, KEYLOCATOR_ERROR_WRONG_KIND},
      {"phrase declined", phrase, &declining, KEYLOCATOR_ERROR_DECLINED},
      {"phrase without callback", phrase, nullptr, KEYLOCATOR_ERROR_NO_CALLBACK},
      {"ldap empty answer", ldap, &empty, KEYLOCATOR_ERROR_BAD_LOCATOR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null marker, so the null check after the call proves that a failing lookup
    // writes the output.
    CryptoKey *key = (CryptoKey *)1;
    EXPECT_EQ(KeyLocator_GetKey(nullptr, c.l, TRUE, c.a != nullptr ? Answer : nullptr, c.a, &key),
              c.err);
    EXPECT_EQ(key, nullptr);
  }
  KeyLocator_Destroy(nullLoc);
  KeyLocator_Destroy(list);
  KeyLocator_Destroy(ldap);

  // A phrase derives PBKDF2 of the pass phrase with its own salt and rounds.
  const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(phrase);
  // Twelve characters with one '=' at the end fit the Base64 form of eight bytes: two full groups
  // of three bytes and a last group of two.
  EXPECT_EQ(strlen(ind->uniqueId), 12u);
  EXPECT_EQ(ind->uniqueId[11], '=');
  CryptoAttrList *params;
  ASSERT_EQ(CryptoAttrList_Parse(ind->u.phrase.params, ind->u.phrase.paramsSize, &params), 0u);
  EXPECT_EQ(std::string(ind->u.phrase.params)
                .find("pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt="),
            0u);
  uint8 *salt;
  uint32 saltSize;
  ASSERT_EQ(CryptoAttrList_GetBase64(params, "salt", &salt, &saltSize), 0u);
  EXPECT_EQ(saltSize, 16u);
  CryptoPass2Key *p2k;
  ASSERT_EQ(CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &p2k), 0u);
  uint8 expected[16];
  // The expected key is computed separately with the locator's own salt: 1000 rounds over the 7
  // bytes of "hunter2" give 16 bytes, the key size of AES-128.
  ASSERT_EQ(p2k->derive(1000, (const uint8 *)"hunter2", 7, salt, saltSize, expected, 16), 0u);
  Answers phraseAnswer;
  phraseAnswer.passPhrase = "hunter2";
  CryptoKey *key;
  ASSERT_EQ(KeyLocator_GetKey(nullptr, phrase, TRUE, Answer, &phraseAnswer, &key), 0);
  EXPECT_EQ(memcmp(key->keyData, expected, 16), 0);
  CryptoKey_Release(key);
  free(salt);
  CryptoAttrList_Free(params);
  KeyLocator_Destroy(phrase);
}

TEST(KeyLocatorList, EditsAndPairs) {
  KeyLocator *list, *a, *b, *c;
  ASSERT_EQ(KeyLocator_CreateList(&list), 0);
  EXPECT_TRUE(KeyLocator_ListIsEmpty(list));
  ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_OBFUSCATION, &a), 0);
  ASSERT_EQ(KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &b), 0);
  ASSERT_EQ(KeyLocator_CreateNull(&c), 0);
  ASSERT_TRUE(KeyLocator_ListAddLast(list, b));
  ASSERT_TRUE(KeyLocator_ListAddFirst(list, a));
  ASSERT_TRUE(KeyLocator_ListInsertAfter(list, a, c));
  std::vector<KeyLocator *> order;
  for (KeyLocator *m = KeyLocator_ListFirst(list); m != nullptr; m = KeyLocator_ListNext(list, m)) {
    order.push_back(m);
  }
  EXPECT_EQ(order, (std::vector<KeyLocator *>{a, c, b}));
  EXPECT_EQ(KeyLocator_ListLast(list), b);
  EXPECT_EQ(KeyLocator_ListPrev(list, a), nullptr);
  // Once removed, c no longer goes with the list. That is why the test destroys c itself at the
  // end, while a and b are left to the list.
  ASSERT_TRUE(KeyLocator_ListRemove(list, c));
  EXPECT_EQ(KeyLocator_ListNext(list, a), b);

  // A pair wraps data under a key and keeps a deep copy of its locator.
  CryptoKey *key = NewKey();
  KeyLocator *pair;
  ASSERT_EQ(KeyLocator_CreatePair(list, key, (const uint8 *)"payload", 7, &pair), 0);
  // A pair is not a list: removing from it fails and it has no first member, yet it does not count
  // as empty either.
  EXPECT_FALSE(KeyLocator_ListRemove(pair, c));
  EXPECT_FALSE(KeyLocator_ListIsEmpty(pair));
  EXPECT_EQ(KeyLocator_ListFirst(pair), nullptr);
  EXPECT_EQ(KeyLocator_GetClass(pair), KEYLOCATOR_CLASS_COMPOUND);
  KeyLocatorPair *p = KeyLocator_GetPair(pair);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->locator, list);
  EXPECT_EQ(p->lockedDataSize, 16u + 16u + 20u);
  KeyLocator *clone;
  ASSERT_EQ(KeyLocator_Clone(pair, &clone), 0);
  uint8 *data;
  uint32 size;
  ASSERT_EQ(KeyLocator_UnwrapPair(nullptr, clone, key, TRUE, &data, &size), 0);
  EXPECT_EQ(std::string((char *)data, size), "payload");
  free(data);
  CryptoKey *other = NewKey();
  EXPECT_EQ(KeyLocator_UnwrapPair(nullptr, clone, other, TRUE, &data, &size),
            KEYLOCATOR_ERROR_CRYPTO);
  CryptoKey_Release(other);
  CryptoKey_Release(key);
  KeyLocator_Destroy(clone);
  KeyLocator_Destroy(pair);
  KeyLocator_Destroy(c);
  KeyLocator_Destroy(list);
}

TEST(KeyLocatorDeath, UnknownKindPanics) {
  KeyLocator *l;
  ASSERT_EQ(KeyLocator_CreateNull(&l), 0);
  l->type = (KeyLocatorKind)9;
  // EXPECT_DEATH runs the statement in a child process, so l still exists here afterwards. The
  // valid type is then put back so that the real destroy can free it.
  EXPECT_DEATH(KeyLocator_Destroy(l), "NOT_REACHED");
  l->type = KEYLOCATOR_TYPE_NULL;
  KeyLocator_Destroy(l);
}

} // namespace
