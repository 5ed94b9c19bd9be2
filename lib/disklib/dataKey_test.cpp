// Data keys: the per-sector IV and sector encryption against the openssl tool,
// the key set's text form and its sealing, and the encrypted transfer on a
// back end that keeps the file in memory and notes every request.
#include "lib/disklib/dataKey.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgrInt.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/disklib/testDisk.h"
#include "lib/file/fileIO.h"
#include "lib/keyLocator/keySafe.h"
#include "lib/testing/hexBytes.h"
#include "lib/testing/tempDir.h"

namespace {

typedef std::vector<uint8> Bytes;
const uint32 SECTOR = 512;

// A data key of known bytes (AES-128) and IV base.
DataKey *KnownKey(const std::string &keyHex, const std::string &ivHex) {
  // The helper gives KnownKey a fixed cipher, so keyHex must spell 16 bytes; the data key it
  // returns carries one reference, which the caller releases.
  CryptoCipher *cipher = nullptr;
  EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  Bytes k = qtest::FromHex(keyHex);
  CryptoKey *key = nullptr;
  EXPECT_EQ(CryptoKey_Create(cipher, k.data(), (uint32)k.size(), &key), 0u);
  Bytes iv = qtest::FromHex(ivHex);
  // DataKey_New takes over both the cipher key and the IV base, so the IV goes in as a heap copy
  // and not as the vector's own storage, which ends with this function.
  uint8 *ivCopy = static_cast<uint8 *>(malloc(iv.size()));
  memcpy(ivCopy, iv.data(), iv.size());
  return DataKey_New(key, ivCopy, (uint32)iv.size());
}

// Fills n bytes from a multiplicative generator in wrapping uint32 arithmetic. The same seed gives
// the same bytes on each call, so a test can build its expected data again instead of keeping it,
// and a shorter pattern is a prefix of a longer one with the same seed. Bits 16 to 23 are taken
// because the low bits of such a generator repeat after short periods.
Bytes Pattern(size_t n, uint32 seed) {
  Bytes b(n);
  uint32 x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    b[i] = (uint8)(x >> 16);
  }
  return b;
}

const char KEY_HEX[] = "000102030405060708090a0b0c0d0e0f";
const char IV_HEX[] = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

TEST(DataKeySector, EncryptsAsTheOpensslToolWithTheSectorNumberInTheIV) {
  qtest::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/dataKeyXXXXXX"));
  DataKey *key = KnownKey(KEY_HEX, IV_HEX);
  const Bytes plain = Pattern(SECTOR, 7);
  // The numbers cover no change to the IV base (0), a change in the last of its first eight bytes
  // (1), a different value in each of those bytes, and all 64 bits set.
  for (uint64 sector : {0ull, 1ull, 0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull}) {
    SCOPED_TRACE(sector);
    Bytes out(SECTOR);
    DataKey_CryptSector(TRUE, key, sector, plain.data(), out.data());
    // The expected bytes come from outside DataKey_CryptSector. A mistake made alike in encryption
    // and decryption would pass the round trip below but fails here.
    EXPECT_EQ(out, testDisk::OpensslSector(dir.Dir(), KEY_HEX, IV_HEX, sector, plain));
    Bytes back(SECTOR);
    DataKey_CryptSector(FALSE, key, sector, out.data(), back.data());
    EXPECT_EQ(back, plain);
    // In place, as the reads decrypt.
    DataKey_CryptSector(FALSE, key, sector, out.data(), out.data());
    // The in-place call overwrote the ciphertext, so this check has to come after the
    // separate-buffer decryption, which still needed it.
    EXPECT_EQ(out, plain);
  }
  DataKey_Release(key);
}

TEST(DataKeySector, SectorZeroTakesTheBaseAsItIsAndTheNumberGoesInBigEndian) {
  DataKey *key = KnownKey(KEY_HEX, IV_HEX);
  const Bytes plain = Pattern(SECTOR, 3);
  // The IV of a sector is the key's encryption of the base with the number in
  // it; CBC's first block is then plain XOR IV, encrypted.
  auto firstBlock = [&](const Bytes &base) {
    // Rebuilds the start of a sector from the cipher's own calls: one block encryption turns the
    // base into the IV, then a CBC run of a single block encrypts the first 16 plaintext bytes.
    // The caller passes the base with the sector number already mixed in.
    Bytes iv(16);
    EXPECT_EQ(CryptoKey_EncryptBlock(key->key, base.data(), iv.data(), 16), 0u);
    Bytes block(16);
    EXPECT_EQ(CryptoKey_CBCEncrypt(key->key, iv.data(), 16, plain.data(), block.data(), 16), 0u);
    return block;
  };
  Bytes base = qtest::FromHex(IV_HEX);
  Bytes out(SECTOR);
  DataKey_CryptSector(TRUE, key, 0, plain.data(), out.data());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), firstBlock(base));
  Bytes xored = base;
  // The most significant byte of 0x0102030405060708 goes into byte 0: f0 becomes f1 there, and 87
  // in byte 7 becomes 8f. Bytes 8 to 15 of the base stay as they are.
  for (int i = 0; i < 8; i++) {
    xored[i] ^= (uint8)(i + 1); // 01 02 ... 08
  }
  DataKey_CryptSector(TRUE, key, 0x0102030405060708ull, plain.data(), out.data());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), firstBlock(xored));

  // Equal plaintext in two sectors differs; one sector twice is the same.
  Bytes a(SECTOR), b(SECTOR), c(SECTOR);
  DataKey_CryptSector(TRUE, key, 5, plain.data(), a.data());
  DataKey_CryptSector(TRUE, key, 6, plain.data(), b.data());
  // Sector 5 is encrypted again after sector 6 with the same data key. Chaining state left in the
  // key's CBC context by the earlier sector would make c differ from a.
  DataKey_CryptSector(TRUE, key, 5, plain.data(), c.data());
  EXPECT_NE(a, b);
  EXPECT_EQ(a, c);
  DataKey_Release(key);
}

TEST(DataKeyGenerate, GivesAFreshKeyAndABlockOfIVBase) {
  CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), 0u);
  DataKey *a = nullptr;
  DataKey *b = nullptr;
  ASSERT_EQ(DataKey_Generate(cipher, &a), 0u);
  ASSERT_EQ(DataKey_Generate(cipher, &b), 0u);
  EXPECT_EQ(DataKey_GetCipher(a), cipher);
  EXPECT_EQ(a->ivBaseLength, 16u);
  EXPECT_NE(memcmp(a->ivBase, b->ivBase, 16), 0);
  const uint8 *ka = nullptr;
  const uint8 *kb = nullptr;
  uint32 na = 0, nb = 0;
  CryptoKey_GetKeyData(a->key, &ka, &na);
  CryptoKey_GetKeyData(b->key, &kb, &nb);
  // The comparison below reads na bytes, so the length is settled first; an AES-256 key has 32.
  ASSERT_EQ(na, 32u);
  EXPECT_NE(memcmp(ka, kb, na), 0);
  DataKey_Release(a);
  DataKey_Release(b);
  // The pointer starts out as a non-null dummy, so the null check after the call shows that a
  // failing DataKey_Generate writes its output.
  DataKey *none = reinterpret_cast<DataKey *>(1);
  EXPECT_EQ(DataKey_Generate(nullptr, &none), DiskLib_MakeError(DISKLIBERR_CRYPTO, 1));
  EXPECT_EQ(none, nullptr);
}

// ----- Key sets -----

std::string KeyText(DataKey *key) {
  char *text = nullptr;
  uint32 n = 0;
  EXPECT_EQ(CryptoKey_Export(key->key, nullptr, &text, &n), 0u);
  std::string s(text, n);
  free(text);
  return s;
}

// Encodes by storing the bytes in a throwaway attribute list and reading the attribute back as
// text, so the tests use the same base64 form as the key set's text. The result is copied before
// the list is freed.
std::string Base64(const Bytes &b) {
  CryptoAttrList *l = nullptr;
  CryptoAttrList_Create(&l);
  CryptoAttrList_SetBase64(l, "x", b.data(), (uint32)b.size());
  std::string s = CryptoAttrList_Get(l, "x");
  CryptoAttrList_Free(l);
  return s;
}

// One numbered key of a set's text. The number is a field of its own and not the position in the
// vector, so a case can leave a gap; a member left empty leaves its attribute out of the text.
struct TextKey {
  uint32 n;
  std::string keyID;
  std::string key;
  std::string iv;
};

// Builds the text attribute by attribute without DataKeySet_ToText, because the cases need gaps
// and damaged values that a set made of real keys could not produce. A key with n = 2 yields names
// such as "dataKey2.keyID".
std::string SetText(const std::vector<TextKey> &keys) {
  CryptoAttrList *l = nullptr;
  EXPECT_EQ(CryptoAttrList_Create(&l), 0u);
  for (const TextKey &k : keys) {
    std::string p = "dataKey" + std::to_string(k.n) + ".";
    if (!k.keyID.empty()) {
      CryptoAttrList_Set(l, (p + "keyID").c_str(), k.keyID.c_str());
    }
    if (!k.key.empty()) {
      CryptoAttrList_Set(l, (p + "key").c_str(), k.key.c_str());
    }
    if (!k.iv.empty()) {
      CryptoAttrList_Set(l, (p + "iv").c_str(), k.iv.c_str());
    }
  }
  char *text = nullptr;
  uint32 n = 0;
  EXPECT_EQ(CryptoAttrList_ToText(l, TRUE, &text, &n), 0u);
  std::string s(text, n);
  free(text);
  CryptoAttrList_Free(l);
  return s;
}

// The identifiers are sorted so that comparisons do not depend on where DataKeySet_Add links a new
// entry.
std::vector<uint32> IdsOf(const DataKeySet *set) {
  std::vector<uint32> ids;
  for (DataKeySetEntry *e = set->head; e != nullptr; e = e->next) {
    ids.push_back(e->keyID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(DataKeySetText, ScanStopsAtAMissingNumberAndSkipsDamagedKeys) {
  DataKey *k = KnownKey(KEY_HEX, IV_HEX);
  const std::string key = KeyText(k);
  const std::string iv = Base64(qtest::FromHex(IV_HEX));
  // Eight bytes are valid base64 but half of an AES block, so this IV must fail on its length and
  // not on its encoding.
  const std::string shortIV = Base64(Bytes(8, 1));
  DataKey_Release(k);
  struct Case {
    const char *what;
    std::vector<TextKey> keys;
    std::vector<uint32> ids;
  };
  // A missing or unreadable key identifier ends the scan: with 1, 2 and 4 present, the scan stops
  // at 3, never reaches 4 and returns 2. A bad key or IV under a readable identifier costs just
  // that key, so key 3 is still found after a damaged key 2.
  const Case cases[] = {
      {"1, 2 and 4: 3 is missing",
       {{1, "00000001", key, iv}, {2, "00000002", key, iv}, {4, "00000004", key, iv}},
       {1, 2}},
      {"key 2 damaged",
       {{1, "00000001", key, iv},
        {2, "00000002", "type=key:cipher=AES-128", iv},
        {3, "00000003", key, iv}},
       {1, 3}},
      {"key 2 of an unknown cipher",
       {{1, "00000001", key, iv},
        {2, "00000002", "type=key:cipher=ROT13:key=AAAA", iv},
        {3, "00000003", key, iv}},
       {1, 3}},
      {"IV 2 missing",
       {{1, "00000001", key, iv}, {2, "00000002", key, ""}, {3, "00000003", key, iv}},
       {1, 3}},
      {"IV 2 too short",
       {{1, "00000001", key, iv}, {2, "00000002", key, shortIV}, {3, "00000003", key, iv}},
       {1, 3}},
      {"IV 2 not base64",
       {{1, "00000001", key, iv}, {2, "00000002", key, "!!!"}, {3, "00000003", key, iv}},
       {1, 3}},
      {"key identifier 1 not hexadecimal", {{1, "zz", key, iv}, {2, "00000002", key, iv}}, {}},
      {"no key 1", {{2, "00000002", key, iv}}, {}},
      {"nothing", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = SetText(c.keys);
    DataKeySet *set = DataKeySet_New();
    // Both the returned count and the set's contents are checked, so a skipped key may neither be
    // counted nor leave an entry behind.
    EXPECT_EQ(DataKeySet_FromText(set, text.data(), (uint32)text.size()), (int)c.ids.size());
    EXPECT_EQ(IdsOf(set), c.ids);
    DataKeySet_Free(set);
  }
  DataKeySet *set = DataKeySet_New();
  // Text that does not parse and a null text of length 0 both add no key and report 0.
  EXPECT_EQ(DataKeySet_FromText(set, "not=an:attr%list", 16), 0);
  EXPECT_EQ(DataKeySet_FromText(set, nullptr, 0), 0);
  DataKeySet_Free(set);
}

TEST(DataKeySetText, RoundTripKeepsEveryKeyUnderItsIdentifier) {
  CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  DataKeySet *set = DataKeySet_New();
  std::vector<DataKey *> keys;
  // Two of the identifiers have the top bit set, so a signed conversion on the way to text or back
  // would show; 0x11 needs its leading zeros.
  for (uint32 id : {0x11u, 0xdeadbeefu, 0xffffffffu}) {
    DataKey *k = nullptr;
    ASSERT_EQ(DataKey_Generate(cipher, &k), 0u);
    // The set takes a reference of its own. The test keeps the one from DataKey_Generate to
    // encrypt with later and releases it separately.
    DataKeySet_Add(set, id, k);
    keys.push_back(k);
  }
  char *text = nullptr;
  uint32 n = 0;
  ASSERT_EQ(DataKeySet_ToText(set, &text, &n), 0u);
  std::string t(text, n);
  // A new entry goes in at the head, so the key added last becomes number 1 and the first one,
  // 0x11, becomes number 3.
  EXPECT_NE(t.find("dataKey1.keyID=ffffffff\n"), std::string::npos) << "the head comes first";
  EXPECT_NE(t.find("dataKey3.keyID=00000011\n"), std::string::npos);
  DataKeySet *back = DataKeySet_New();
  EXPECT_EQ(DataKeySet_FromText(back, text, n), 3);
  // The text holds the keys in the clear, so it is wiped before its memory goes back to the heap.
  Crypto_Wipe(text, n);
  free(text);
  uint32 ids[] = {0x11u, 0xdeadbeefu, 0xffffffffu};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    DataKey *found = DataKeySet_Find(back, ids[i]);
    ASSERT_NE(found, nullptr);
    Bytes plain = Pattern(SECTOR, i), a(SECTOR), b(SECTOR);
    // Equal ciphertext from the original and the restored key shows that both the cipher key and
    // the IV base came through, since each of them affects the result.
    DataKey_CryptSector(TRUE, keys[i], 9, plain.data(), a.data());
    DataKey_CryptSector(TRUE, found, 9, plain.data(), b.data());
    EXPECT_EQ(a, b);
    // DataKeySet_Find hands out a new reference, which has to be given back even though the set
    // still holds the key.
    DataKey_Release(found);
  }
  EXPECT_EQ(DataKeySet_Find(back, 0x12), nullptr);
  for (DataKey *k : keys) {
    DataKey_Release(k);
  }
  // A new identifier is never 0 and never one the set has.
  for (int i = 0; i < 1000; i++) {
    uint32 id = DataKeySet_NewKeyID(back);
    ASSERT_NE(id, 0u);
    DataKey *taken = DataKeySet_Find(back, id);
    ASSERT_EQ(taken, nullptr);
  }
  DataKeySet_Free(back);
  DataKeySet_Free(set);
}

TEST(DataKeySetSeal, SealsForTheUserKeysOnly) {
  CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0u);
  DataKeySet *set = DataKeySet_New();
  DataKey *k = nullptr;
  ASSERT_EQ(DataKey_Generate(cipher, &k), 0u);
  DataKeySet_Add(set, 42, k);
  // The set's own reference keeps the key alive from here on.
  DataKey_Release(k);
  KeySafe *safe = reinterpret_cast<KeySafe *>(1);
  EXPECT_EQ(DISKLIB_ERRCODE(DataKeySet_Seal(nullptr, set, &safe)), (uint32)DISKLIBERR_NOKEY);
  EXPECT_EQ(safe, nullptr);
  // A list without any user key must be refused just as a null list is; sealing for it would leave
  // a safe that no one could open.
  KeySafeUserKeyList *empty = nullptr;
  ASSERT_EQ(KeySafeUserKeyList_Create(&empty), 0);
  EXPECT_EQ(DISKLIB_ERRCODE(DataKeySet_Seal(empty, set, &safe)), (uint32)DISKLIBERR_NOKEY);

  auto listOf = [](const char *phrase) {
    KeySafeUserKeyList *l = nullptr;
    EXPECT_EQ(KeySafeUserKeyList_Create(&l), 0);
    EXPECT_EQ(KeySafeUserKeyList_AddPassword(l, phrase), 0);
    return l;
  };
  KeySafeUserKeyList *mine = listOf("mine");
  KeySafeUserKeyList *other = listOf("other");
  ASSERT_EQ(DataKeySet_Seal(mine, set, &safe), 0u);
  EXPECT_EQ(safe->data, nullptr) << "handed out locked";
  // The wrong list is tried first and on the same safe, so the next call also shows that a failed
  // unseal leaves the safe usable.
  EXPECT_EQ(KeySafe_Unseal(nullptr, safe, other), KEYSAFE_ERROR_NEED_KEY);
  ASSERT_EQ(KeySafe_Unseal(nullptr, safe, mine), 0);
  const uint8 *data = nullptr;
  uint32 size = 0;
  // The data is not freed here and is parsed before the safe is destroyed; the set built from it
  // stands on its own.
  ASSERT_EQ(KeySafe_GetData(safe, &data, &size), 0);
  DataKeySet *back = DataKeySet_New();
  EXPECT_EQ(DataKeySet_FromText(back, reinterpret_cast<const char *>(data), size), 1);
  EXPECT_EQ(IdsOf(back), std::vector<uint32>{42});
  DataKeySet_Free(back);
  KeySafe_Destroy(safe);
  KeySafeUserKeyList_Destroy(mine);
  KeySafeUserKeyList_Destroy(other);
  KeySafeUserKeyList_Destroy(empty);
  DataKeySet_Free(set);
}

// ----- The encrypted transfer -----

// A file in memory that notes each request and can shorten what it reports.
struct ModelFile {
  // Grows on demand in ModelQueue and in the fixture's PutSector. With a key in use it holds
  // ciphertext.
  Bytes bytes;
  struct Request {
    Bool write;
    uint64 offset;
    uint64 length;
  };
  // Kept in order of arrival, so tests can check that the merge read comes before the write and
  // how a large write is split.
  std::vector<Request> requests;
  long reportDelta = 0; // added to the bytes every read reports
  Bool later = FALSE;   // complete requests at the next poll, not in the queue call
  // Completions held back while later is set; ModelPoll runs them first in, first out.
  std::vector<std::function<void()>> pending;
};
// The back end's functions do not use their handle and reach the file through this pointer. The
// fixture sets it before any request and clears it last, so there is one model file at a time.
ModelFile *model = nullptr;

// The model keeps its state in ModelFile and none in the registration or the handle, so both sizes
// are nominal.
void ModelSizes(size_t *globalSize, size_t *handleSize) {
  *globalSize = 8;
  *handleSize = 8;
}
Bool ModelInit(AIOMgrRegistration *) {
  return TRUE;
}
void ModelExit(AIOMgrRegistration *) {}
AIOMgrError ModelOpen(AIOMgrRegistration *, AIOMgrHandle *, const char *, uint32, int) {
  return 0;
}
void ModelClose(AIOMgrHandle *) {}
// Notes the request, settles its status, then copies the data at once, even when later is set;
// only the callback waits for a poll.
AIOMgrError ModelQueue(AIOMgrHandle *, const struct iovec *entries, int numEntries, Bool write,
                       uint64 offset, uint64 length, void *token, AIOMgrCallback callback,
                       void *data) {
  model->requests.push_back({write, offset, length});
  // A read past the end is answered as a file answers it.
  AIOMgrError status = !write && model->bytes.size() < offset + length
                           ? AIOMgr_MakeError(AIOMGR_KIND_ENDOFFILE, 0)
                           : 0;
  // This has to follow the status above: once the file has grown, the size test could no longer
  // see the old end. The zeros added here are what a read past the end hands out along with its
  // ENDOFFILE status.
  if (model->bytes.size() < offset + length) {
    model->bytes.resize(offset + length, 0);
  }
  uint64 at = offset;
  // The entries must not add up to more than length, because the file is only sure to reach offset
  // + length.
  for (int i = 0; i < numEntries; i++) {
    uint8 *p = static_cast<uint8 *>(entries[i].iov_base);
    if (write) {
      memcpy(&model->bytes[at], p, entries[i].iov_len);
    } else {
      memcpy(p, &model->bytes[at], entries[i].iov_len);
    }
    at += entries[i].iov_len;
  }
  // The sum is signed because reportDelta may be negative: a 1024-byte read with -724 reports 300.
  // Only the count changes; the copy above was complete.
  uint64 reported = write ? length : (uint64)((long)length + model->reportDelta);
  if (callback == nullptr) {
    return 0;
  }
  // The values are captured by copy, since the completion may run from ModelPoll long after this
  // call has returned.
  auto done = [=] { callback(data, token, reported, status); };
  if (model->later) {
    model->pending.push_back(done);
  } else {
    done();
  }
  // ASYNC is the answer even when the callback has already run inside this call, so a caller has
  // to cope with a completion that arrives before the queue call returns.
  return AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0);
}
// Completes at most one request a poll and answers FALSE when none is waiting.
Bool ModelPoll(AIOMgrHandle *, void *, void *) {
  if (model->pending.empty()) {
    return FALSE;
  }
  std::function<void()> next = model->pending.front();
  // The entry is copied out and removed before it runs, because its callback may queue the next
  // transfer, which appends to this same vector.
  model->pending.erase(model->pending.begin());
  next();
  return TRUE;
}

AIOMgrBackend MakeModel() {
  AIOMgrBackend b = {};
  b.name = "CryptModel";
  b.sizes = ModelSizes;
  b.init = ModelInit;
  b.exit = ModelExit;
  b.open = ModelOpen;
  b.close = ModelClose;
  b.queue = ModelQueue;
  b.poll = ModelPoll;
  return b;
}
// The manager is given the address of this record, both to register and to unregister it, so it
// lives as long as the program.
const AIOMgrBackend modelBackend = MakeModel();

class EncryptedTransfer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AIOMgr_Init());
    ASSERT_TRUE(AIOMgrInt_RegisterBackend(&modelBackend));
    model = &file_;
    ASSERT_TRUE(
        AIOMGR_SUCCEEDED(AIOMgr_Open(&aio_, "model", AccessRead | AccessWrite, 0, "CryptModel")));
    key_ = KnownKey(KEY_HEX, IV_HEX);
  }
  void TearDown() override {
    // SetUp is undone backwards: the handle closes while its back end is still registered, and the
    // manager exits after the back end is gone.
    DataKey_Release(key_);
    AIOMgr_Close(aio_);
    AIOMgrInt_UnregisterBackend(&modelBackend);
    AIOMgr_Exit();
    model = nullptr;
  }
  // The plaintext of the model's sector at file sector f, disk sector s.
  Bytes Plain(uint64 fileSector, uint64 sector) {
    Bytes out(SECTOR);
    // The file sector picks the bytes and the disk sector picks the IV; they are separate
    // arguments because a back end may store a sector anywhere.
    DataKey_CryptSector(FALSE, key_, sector, &file_.bytes[fileSector * SECTOR], out.data());
    return out;
  }
  void PutSector(uint64 fileSector, uint64 sector, const Bytes &plain) {
    if (file_.bytes.size() < (fileSector + 1) * SECTOR) {
      file_.bytes.resize((fileSector + 1) * SECTOR, 0);
    }
    DataKey_CryptSector(TRUE, key_, sector, plain.data(), &file_.bytes[fileSector * SECTOR]);
  }
  // Entries over buf cut at the given sizes (the rest in one last entry).
  static std::vector<struct iovec> Cut(Bytes *buf, const std::vector<size_t> &sizes) {
    std::vector<struct iovec> v;
    size_t at = 0;
    // The sizes may be 0 but must not add up to more than the buffer. The entries point into buf,
    // so it must not be resized while they are in use.
    for (size_t n : sizes) {
      v.push_back({buf->data() + at, n});
      at += n;
    }
    if (at < buf->size()) {
      v.push_back({buf->data() + at, buf->size() - at});
    }
    return v;
  }

  ModelFile file_;
  AIOMgrHandle *aio_ = nullptr;
  DataKey *key_ = nullptr;
};

// The calls are counted so that a completion delivered twice, or not at all, is seen as well as a
// wrong result.
struct Done {
  int calls = 0;
  uint64 bytes = 0;
  AIOMgrError status = 0;
};
void OnDone(void *data, void *, uint64 bytes, AIOMgrError status) {
  Done *d = static_cast<Done *>(data);
  d->calls++;
  d->bytes = bytes;
  d->status = status;
}

TEST_F(EncryptedTransfer, PartialLastSectorOfAWriteIsReadMergedAndWrittenWhole) {
  const Bytes old11 = Pattern(SECTOR, 11);
  // Sector 11 gets known old contents first, which also makes the file reach past the sector that
  // the write has to read back.
  PutSector(11, 11, old11);
  Bytes data = Pattern(700, 1);
  struct iovec v = {data.data(), data.size()};
  ASSERT_EQ(DiskLib_EncryptedRWv(key_, aio_, &v, 1, TRUE, 10 * SECTOR, 700, nullptr, nullptr, 10),
            0u);
  // The 700 bytes fill sector 10 and the first 188 bytes of sector 11. Sector 11 is therefore read
  // whole, merged, and both sectors go down in one write of 1024 bytes.
  ASSERT_EQ(file_.requests.size(), 2u);
  EXPECT_FALSE(file_.requests[0].write);
  EXPECT_EQ(file_.requests[0].offset, 11u * SECTOR);
  EXPECT_EQ(file_.requests[0].length, 512u);
  EXPECT_TRUE(file_.requests[1].write);
  EXPECT_EQ(file_.requests[1].offset, 10u * SECTOR);
  EXPECT_EQ(file_.requests[1].length, 1024u);
  EXPECT_EQ(Plain(10, 10), Bytes(data.begin(), data.begin() + 512));
  Bytes merged(data.begin() + 512, data.end());
  // The old sector supplies its last 324 bytes, from 188 to 511, to complete the 188 new ones.
  merged.insert(merged.end(), old11.begin() + 188, old11.end());
  EXPECT_EQ(Plain(11, 11), merged);
  EXPECT_NE(Bytes(file_.bytes.begin() + 10 * SECTOR, file_.bytes.begin() + 11 * SECTOR),
            Bytes(data.begin(), data.begin() + 512));

  // Past the end of the file the rest of the last sector is zeros.
  file_.requests.clear();
  Bytes tiny = Pattern(100, 2);
  struct iovec t = {tiny.data(), tiny.size()};
  // The file ends after sector 11, so the merge read at file sector 40 is answered ENDOFFILE, and
  // the write must go on regardless. The disk sector is 7 here, so a number derived from the file
  // offset would give the wrong IV.
  ASSERT_EQ(DiskLib_EncryptedRWv(key_, aio_, &t, 1, TRUE, 40 * SECTOR, 100, nullptr, nullptr, 7),
            0u);
  Bytes want = tiny;
  want.resize(SECTOR, 0);
  EXPECT_EQ(Plain(40, 7), want);
}

TEST_F(EncryptedTransfer, SectorsThatStraddleEntriesRoundTrip) {
  struct Case {
    const char *what;
    size_t bytes;
    std::vector<size_t> writeCut;
    std::vector<size_t> readCut;
  };
  // The cuts make sectors begin and end inside entries. With the uneven write cuts, sector 0 takes
  // the 100-byte entry and 412 bytes of the 700-byte one; the six cuts cover 2049 bytes and a last
  // entry takes the other 2047.
  const Case cases[] = {
      {"one entry", 4096, {}, {}},
      {"uneven cuts", 4096, {100, 700, 212, 1, 511, 525}, {3, 509, 1, 1024, 1000}},
      {"an entry a byte", 1024, std::vector<size_t>(1024, 1), {512}},
      {"empty entries", 2048, {0, 512, 0, 0, 300, 0}, {0, 0, 2047}},
      {"odd length", 1500, {700, 1}, {499, 2}},
      {"more than one buffer", DATAKEY_WRITE_CHUNK_BYTES + 3 * 512 + 77, {513}, {1}},
  };
  uint64 first = 1000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty file, so a write with an odd length also meets the end of the
    // file when it reads its last sector.
    file_.bytes.clear();
    Bytes data = Pattern(c.bytes, (uint32)c.bytes);
    std::vector<struct iovec> w = Cut(&data, c.writeCut);
    Done done;
    EXPECT_EQ(DiskLib_EncryptedRWv(key_, aio_, w.data(), (int)w.size(), TRUE, 3 * SECTOR, c.bytes,
                                   OnDone, &done, first),
              AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0));
    // One callback with the full length is expected, also in the case where the write is split
    // into several transfers.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.bytes, c.bytes);
    // The file holds each sector encrypted under its own number.
    for (uint64 s = 0; s < c.bytes / SECTOR; s++) {
      EXPECT_EQ(Plain(3 + s, first + s),
                Bytes(data.begin() + s * SECTOR, data.begin() + (s + 1) * SECTOR));
    }
    // The fill value makes bytes that the read failed to deliver stand out.
    Bytes back(c.bytes, 0xee);
    std::vector<struct iovec> r = Cut(&back, c.readCut);
    done = Done();
    EXPECT_EQ(DiskLib_EncryptedRWv(key_, aio_, r.data(), (int)r.size(), FALSE, 3 * SECTOR, c.bytes,
                                   OnDone, &done, first),
              AIOMgr_MakeError(AIOMGR_KIND_ASYNC, 0));
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.bytes, c.bytes);
    // A plain truth test is used because a failed EXPECT_EQ would try to print both buffers, which
    // can exceed a megabyte.
    EXPECT_TRUE(back == data);
    first += 77;
  }
}

TEST_F(EncryptedTransfer, WritesLargerThanTheBufferGoDownInBufferSizedTransfers) {
  // Three full buffers and two sectors. The length is a whole number of sectors, so no merge read
  // appears among the requests.
  const size_t bytes = 3 * DATAKEY_WRITE_CHUNK_BYTES + 1024;
  Bytes data = Pattern(bytes, 5);
  struct iovec v = {data.data(), data.size()};
  file_.later = TRUE; // each transfer completes at a poll, after the queue call
  // Without a callback the call has to poll the handle itself until the last transfer is done; it
  // then returns the final status, 0, and not ASYNC.
  ASSERT_EQ(DiskLib_EncryptedRWv(key_, aio_, &v, 1, TRUE, 0, bytes, nullptr, nullptr, 0), 0u);
  ASSERT_EQ(file_.requests.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_TRUE(file_.requests[i].write);
    EXPECT_EQ(file_.requests[i].offset, i * DATAKEY_WRITE_CHUNK_BYTES);
    // The last transfer starts at 3145728 and carries just the 1024 bytes that are left.
    EXPECT_EQ(file_.requests[i].length, i < 3 ? DATAKEY_WRITE_CHUNK_BYTES : 1024u);
  }
  Bytes back(bytes);
  struct iovec r = {back.data(), back.size()};
  ASSERT_EQ(DiskLib_EncryptedRWv(key_, aio_, &r, 1, FALSE, 0, bytes, nullptr, nullptr, 0), 0u);
  EXPECT_TRUE(back == data);
}

TEST_F(EncryptedTransfer, CallerLearnsAtMostTheBytesItAskedFor) {
  PutSector(10, 10, Pattern(SECTOR, 1));
  PutSector(11, 11, Pattern(SECTOR, 2));
  struct Case {
    const char *what;
    long delta; // what the file transfer reports beyond the 1024 bytes it was asked
    uint64 reported;
  };
  // A 700-byte read is rounded up to 1024. Reports of 1024 and of 1024 + 4096 = 5120 are both cut
  // to 700, while 1024 - 724 = 300 is below the limit and goes through as it is.
  const Case cases[] = {
      {"the whole rounded read", 0, 700},
      {"more than the rounded read", 4096, 700},
      {"a short transfer", -724, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    file_.reportDelta = c.delta;
    Bytes buf(700);
    struct iovec v = {buf.data(), buf.size()};
    Done done;
    DiskLib_EncryptedRWv(key_, aio_, &v, 1, FALSE, 10 * SECTOR, 700, OnDone, &done, 10);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.bytes, c.reported);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 512), Pattern(SECTOR, 1));
    const Bytes second = Pattern(SECTOR, 2);
    // The model copies the whole request whatever count it reports, so all 700 plaintext bytes are
    // expected even in the case that reports 300.
    EXPECT_EQ(Bytes(buf.begin() + 512, buf.end()), Bytes(second.begin(), second.begin() + 188));
  }
}

TEST_F(EncryptedTransfer, WithoutAKeyTheRequestGoesDownUnchanged) {
  Bytes data = Pattern(700, 9);
  struct iovec v = {data.data(), data.size()};
  ASSERT_EQ(
      DiskLib_EncryptedRWv(nullptr, aio_, &v, 1, TRUE, 10 * SECTOR, 700, nullptr, nullptr, 10), 0u);
  // A single request of 700 bytes means no rounding to sectors and no merge read, and the file
  // holds the caller's bytes as they were given.
  ASSERT_EQ(file_.requests.size(), 1u);
  EXPECT_EQ(file_.requests[0].length, 700u);
  EXPECT_EQ(Bytes(file_.bytes.begin() + 10 * SECTOR, file_.bytes.begin() + 10 * SECTOR + 700),
            data);
}

} // namespace
