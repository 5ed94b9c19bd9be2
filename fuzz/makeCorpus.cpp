// The seed maker: writes the seed corpus of every harness with our own writers
// (dictionaries, disk creation, key safe export, the pipe writer, ...), so that
// the seeds are what our programs really write. Each module's folder is emptied
// and written again.
//   makeCorpus <corpus folder> [module...]
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "apps/lib/quillon/quillonAsyncOp.h"
#include "apps/lib/quillon/quillonFile.h"
#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonHostDisk.h"
#include "apps/lib/quillon/quillonInt.h"
#include "apps/lib/quillon/quillonJob.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "apps/ruxStandin/ruxStandinArgs.h"
#include "apps/ruxStandin/ruxStandinRequest.h"
#include "fuzz/fuzzDisk.h"
#include "fuzz/fuzzHooks.h"
#include "fuzz/fuzzIpc.h"
#include "fuzz/fuzzKeys.h"
#include "fuzz/fuzzUtil.h"
#include "lib/checkpointdumper/dumper.h"
#include "lib/connect/cnxInt.h"
#include "lib/crypto/cryptoAttrList.h"
#include "lib/dict/dictionary.h"
#include "lib/disklib/dataKey.h"
#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskLib.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/encFile/encFile.h"
#include "lib/file/fileLock.h"
#include "lib/ipc/ipc.h"
#include "lib/ipc/ruxferMessages.h"
#include "lib/keyLocator/keyLocator.h"
#include "lib/misc/codeSet.h"
#include "lib/partition/partition.h"
#include "lib/preference/preferenceLayers.h"
#include "lib/preference/preferenceLayersInt.h"
#include "lib/quillonMsg/quillonMsg.h"
#include "lib/snapshot/snapshot.h"
#include "lib/snapshot/snapshotInt.h"
#include "lib/ulm/ulmAccountStore.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmNodeFactory.h"
#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmString.h"
#include "lib/ulm/ulmTreeLookup.h"
#include "lib/ulm/ulmXmlLoader.h"
#include "lib/undopoint/undopoint.h"
#include "lib/vmdb/vmdbPipeBuf.h"
#include "lib/vmdb/vmdbScriptInt.h"
#include "lib/vmdbschema/vmSchema.h"
#include "lib/vmdbsecure/vmdbStdSecPolicy.h"
#include "lib/vmdbvmcfg/vmdbVmCfg.h"
#include "lib/vmlist/vmList.h"
#include "lib/vmlistmgr/vmListMgr.h"

namespace {

// Where one module's seeds go.
class Seeds {
 public:
  // The folder must exist already, since Add does not make it; main creates it afresh before it
  // builds this object.
  explicit Seeds(const std::string &dir) : dir_(dir) {}
  // The string's own length decides how much is written, so seeds may hold NUL bytes and binary
  // data. The file is opened for writing from its start, so a second seed of the same name in one
  // module replaces the first without notice.
  void Add(const std::string &name, const std::string &bytes) {
    std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    // A seed of no bytes skips the write and still leaves an empty file.
    FUZZ_CHECK(bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here rather
    // than at fwrite.
    FUZZ_CHECK(fclose(f) == 0);
  }
  // Copies the file as it stands at this moment. A maker may therefore go on changing the source
  // and add it again under another name, as MakeSnapshot does with vm.vmsd, but it must have
  // closed or saved the file before it calls this.
  void AddFile(const std::string &name, const std::string &path) {
    FUZZ_CHECK(qtest::Exists(path));
    Add(name, qtest::ReadFile(path));
  }

 private:
  std::string dir_;
};

// A dictionary of the kinds of values our programs keep.
Dictionary *SampleDictionary() {
  // The caller owns the result and frees it with Dictionary_Free.
  Dictionary *dict = Dictionary_Create();
  // In this text the file name's quotes are already escaped as |22, the hexadecimal code of a
  // double quote, while the display name set below is given raw and left to the writer.
  FUZZ_CHECK(Dictionary_LoadFromString(dict,
                                       "config.version = \"8\"\n"
                                       "memsize = \"1024\"\n"
                                       "ide0:0.present = \"TRUE\"\n"
                                       "ide0:0.fileName = \"disk |22quoted|22.qdsk\"\n"
                                       "ratio = \"2.5\"\n"
                                       "tristate = \"default\"\n",
                                       0, FALSE));
  // Quotes, bars and a line break, escaped by the writer.
  const char *name = "Build | host \"one\"\nsecond line";
  // Dictionary_Set takes the address of the value, so for a string it is handed a pointer to the
  // char pointer, not the text itself.
  Dictionary_Set(dict, &name, DICT_STRING, "displayName");
  return dict;
}

// One sample dictionary serves two of the seeds, first written plain and then written again after
// it got a key; the third comes from a dictionary loaded from a file and changed, which shows how
// the writer treats text it did not make.
void MakeDictionary(Seeds &seeds) {
  fuzz::Scratch dir;
  Dictionary *dict = SampleDictionary();
  FUZZ_CHECK(Dictionary_Write(dict, dir.Path("plain.cfg").c_str()));
  seeds.AddFile("plain.cfg", dir.Path("plain.cfg"));

  // Kept comments, blank lines and carriage returns are written back as read.
  Dictionary *kept = Dictionary_Create();
  // The lines mix CR LF with LF ends, a quoted value with a bare one, and a comment line with one
  // behind a value, so the rewritten file keeps several styles side by side.
  std::string text = "# a comment\r\n\r\n  a = \"1\"  # trailing\r\nb=2\n\nc = \"x|0Ay\"\n";
  std::string in = dir.Write("kept.in", text.data(), text.size());
  FUZZ_CHECK(Dictionary_Load(kept, in.c_str(), 0));
  // The value comes before the name here and in the next call. This one changes the existing b
  // from 2 to 7; the next gives the value "new" to a name built from the format, added.1, which
  // the text lacks, so the writer has both a changed and an added entry to place.
  Dictionary_SetIntFmt(kept, 7, "b");
  Dictionary_SetStringFmt(kept, "new", "added.%d", 1);
  FUZZ_CHECK(Dictionary_Write(kept, dir.Path("kept.cfg").c_str()));
  seeds.AddFile("kept.cfg", dir.Path("kept.cfg"));
  Dictionary_Free(kept);

  // Encrypted, with a plain entry, for the harnesses' key.
  const char *note = "in the clear";
  Dictionary_Set(dict, &note, DICT_STRING | DICT_PLAIN, "plain.note");
  // From here on dict is written encrypted, so plain.cfg had to be taken above, and the entry with
  // DICT_PLAIN had to be set before the write that follows.
  FUZZ_CHECK(Dictionary_Rekey(dict, fuzz::UserKeys()));
  FUZZ_CHECK(Dictionary_Write(dict, dir.Path("encrypted.cfg").c_str()));
  seeds.AddFile("encrypted.cfg", dir.Path("encrypted.cfg"));
  Dictionary_Free(dict);
}

// Each text gives two seeds, the UTF-8 bytes and the UTF-16LE that our own converter makes of
// them, numbered alike so that a pair is easy to find.
void MakeCodeSet(Seeds &seeds) {
  // The second text has characters of two, three and four UTF-8 bytes. The last one lies beyond
  // U+FFFF and needs a surrogate pair, so the 20 bytes of UTF-8 become 14 units, or 28 bytes, of
  // UTF-16.
  const char *texts[] = {"plain ascii", "gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac \xf0\x9f\x92\xbe",
                         "nul\0inside"};
  int n = 0;
  for (const char *t : texts) {
    // The third text has a NUL inside, where strlen would stop after 3 bytes. Its length is
    // therefore given by hand: 3 for "nul", 1 for the NUL and 6 for "inside" make 10. Moving or
    // editing that entry means changing this line too.
    size_t length = n == 2 ? 10 : strlen(t);
    std::string utf8(t, length);
    seeds.Add("utf8-" + std::to_string(n), utf8);
    char *out = nullptr;
    size_t outLength = 0;
    FUZZ_CHECK(CodeSet_Utf8ToUtf16le(utf8.data(), utf8.size(), &out, &outLength));
    seeds.Add("utf16le-" + std::to_string(n), std::string(out, outLength));
    free(out);
    n++;
  }
}

// The seed maker's password (the attribute-list harness tries it).
const char seedPassword[] = "fuzz";

// One text pointer and one length serve all the exports in turn. Each text is copied into its seed
// and freed before the next call overwrites the pointer; a new step has to keep that order or it
// leaks or frees twice.
void MakeCryptoAttrList(Seeds &seeds) {
  char *text = nullptr;
  uint32 length = 0;
  FUZZ_CHECK(CryptoKey_Export(fuzz::UserKey(), nullptr, &text, &length) == 0);
  seeds.Add("key", std::string(text, length));
  free(text);
  FUZZ_CHECK(CryptoKey_Export(fuzz::UserKey(), seedPassword, &text, &length) == 0);
  seeds.Add("key-password", std::string(text, length));
  free(text);
  const uint8 secret[] = "some wrapped bytes";
  // The password goes in without its closing NUL, 4 bytes, but the secret with it: sizeof counts
  // 18 characters and the NUL, 19 bytes, here and in the base64 attribute below.
  FUZZ_CHECK(Crypto_PasswordWrapData(seedPassword, sizeof seedPassword - 1, secret, sizeof secret,
                                     &text, &length) == 0);
  seeds.Add("wrapped", std::string(text, length));
  free(text);
  CryptoAttrList *list = nullptr;
  FUZZ_CHECK(CryptoAttrList_Create(&list) == 0);
  CryptoAttrList_Set(list, "name", "value with : and = and %");
  CryptoAttrList_SetUInt(list, "rounds", 42);
  CryptoAttrList_SetBase64(list, "key", secret, sizeof secret);
  FUZZ_CHECK(CryptoAttrList_ToText(list, TRUE, &text, &length) == 0);
  seeds.Add("lines", std::string(text, length));
  free(text);
  CryptoAttrList_Free(list);
}

// Builds the locators first, each beside its seed name, and writes them all in one loop at the
// end. The vector owns what is put in it, so l can be used again for the next locator at once, and
// the loop destroys each after its text is written.
void MakeKeyLocator(Seeds &seeds) {
  std::vector<std::pair<std::string, KeyLocator *>> made;
  KeyLocator *l = nullptr;
  FUZZ_CHECK(KeyLocator_CreatePhrase(&l) == 0);
  made.emplace_back("phrase", l);
  FUZZ_CHECK(KeyLocator_CreateRawKey(fuzz::UserKey(), &l) == 0);
  made.emplace_back("rawkey", l);
  FUZZ_CHECK(KeyLocator_CreateLdap("ldap.example", "cn=keys", 389, TRUE, "key-one", &l) == 0);
  made.emplace_back("ldap", l);
  FUZZ_CHECK(KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &l) == 0);
  made.emplace_back("role", l);
  FUZZ_CHECK(KeyLocator_CreateScript("/usr/bin/key-helper", (const uint8 *)"arg", 3, &l) == 0);
  made.emplace_back("script", l);
  KeyLocator *list = nullptr;
  FUZZ_CHECK(KeyLocator_CreateList(&list) == 0);
  KeyLocator *phrase = nullptr, *pair = nullptr;
  FUZZ_CHECK(KeyLocator_CreatePhrase(&phrase) == 0);
  // The phrase stays ours after the pair is made from it, so it is destroyed on the next line. The
  // pair and the null locator go into the list and are not destroyed here one by one; the loop
  // below destroys the list.
  FUZZ_CHECK(KeyLocator_CreatePair(phrase, fuzz::UserKey(), (const uint8 *)"data", 4, &pair) == 0);
  KeyLocator_Destroy(phrase);
  KeyLocator *null = nullptr;
  FUZZ_CHECK(KeyLocator_CreateNull(&null) == 0);
  FUZZ_CHECK(KeyLocator_ListAddLast(list, pair));
  FUZZ_CHECK(KeyLocator_ListAddLast(list, null));
  made.emplace_back("list", list);
  for (auto &m : made) {
    char *url = nullptr;
    FUZZ_CHECK(KeyLocator_ToUrl(m.second, &url) == 0);
    seeds.Add(m.first, url);
    free(url);
    KeyLocator_Destroy(m.second);
  }
}

// The three kinds of text that the key safe harness tries to read from every input: a safe around
// a key, a safe around plain bytes, and an exported list of user keys.
void MakeKeySafe(Seeds &seeds) {
  CryptoKey *dataKey = nullptr;
  KeySafe *safe = nullptr;
  char *text = nullptr;
  uint32 length = 0;
  // One call returns the new key, the safe and the safe's text, and all three are ours to release.
  FUZZ_CHECK(KeySafe_SealKey(fuzz::UserKeys(), &dataKey, &safe, &text, &length) == 0);
  seeds.Add("sealed-key", std::string(text, length));
  free(text);
  CryptoKey_Release(dataKey);
  KeySafe_Destroy(safe);
  // The length 12 is that of the text without its closing NUL.
  FUZZ_CHECK(KeySafe_Seal(fuzz::UserKeys(), (const uint8 *)"sealed bytes", 12, &safe) == 0);
  FUZZ_CHECK(KeySafe_ToText(safe, &text, &length) == 0);
  seeds.Add("sealed-bytes", std::string(text, length));
  free(text);
  KeySafe_Destroy(safe);
  FUZZ_CHECK(KeySafeUserKeyList_Export(fuzz::UserKeys(), &text, &length) == 0);
  seeds.Add("user-keys", std::string(text, length));
  free(text);
}

// Key sets of fixed keys of each cipher: the text, the same with its second key
// damaged, and the text sealed for the harnesses' user key.
void MakeDataKey(Seeds &seeds) {
  DataKeySet *set = DataKeySet_New();
  const char *ciphers[] = {"AES-128", "AES-192", "AES-256"};
  for (uint32 i = 0; i < 3; i++) {
    CryptoCipher *cipher = nullptr;
    FUZZ_CHECK(CryptoCipher_FromString(ciphers[i], &cipher) == 0);
    // Large enough for the longest key. CryptoCipher_GetKeySize says how many of the bytes are
    // used: 16, 24 or 32 for the three ciphers. The values depend on b and i alone, so the keys
    // are the same on every run.
    uint8 bytes[32];
    for (uint32 b = 0; b < sizeof bytes; b++) {
      bytes[b] = (uint8)(b * 13 + i);
    }
    CryptoKey *key = nullptr;
    FUZZ_CHECK(CryptoKey_Create(cipher, bytes, CryptoCipher_GetKeySize(cipher), &key) == 0);
    // The vector comes from the heap because it is handed to DataKey_New and not freed here; a
    // local array would be gone after this turn of the loop. The key is passed on in the same way.
    // Only dk is released, once the set has taken it.
    uint8 *iv = static_cast<uint8 *>(malloc(16));
    memset(iv, (int)(0xa0 + i), 16);
    DataKey *dk = DataKey_New(key, iv, 16);
    DataKeySet_Add(set, 0x1000u + i, dk);
    DataKey_Release(dk);
  }
  char *text = nullptr;
  uint32 length = 0;
  FUZZ_CHECK(DataKeySet_ToText(set, &text, &length) == 0);
  std::string plain(text, length);
  free(text);
  seeds.Add("set", plain);
  std::string damaged = plain;
  // The name searched for is 13 characters long, so key2 + 13 is where the value begins. Eight
  // characters are replaced by eight, which leaves the text's length and all its other fields as
  // they were, and only this one value is bad.
  size_t key2 = damaged.find("dataKey2.key=");
  FUZZ_CHECK(key2 != std::string::npos);
  damaged.replace(key2 + 13, 8, "type%3dx");
  seeds.Add("damaged", damaged);
  KeySafe *safe = nullptr;
  FUZZ_CHECK(DataKeySet_Seal(fuzz::UserKeys(), set, &safe) == 0);
  FUZZ_CHECK(KeySafe_ToText(safe, &text, &length) == 0);
  seeds.Add("sealed", std::string(text, length));
  free(text);
  KeySafe_Destroy(safe);
  DataKeySet_Free(set);
}

// Returns the library's error instead of checking it, so callers compare it with 0 themselves.
// DiskLib_Init must have run. The parameters point into path and the local crypto block, which is
// enough because they are needed only during the call.
DiskLibError CreateDisk(const std::string &path, uint32 createType, uint64 capacity, uint64 grain,
                        Bool encrypted = FALSE) {
  DiskLibCryptoParams crypto = {};
  crypto.encrypt = TRUE;
  crypto.userKeys = fuzz::UserKeys();
  DiskLibCreateParam p = {};
  // The crypto block is filled in every time, but the library sees it only when an encrypted disk
  // is asked for.
  p.cryptoParams = encrypted ? &crypto : nullptr;
  p.adapterType = createType == DISKLIB_CREATETYPE_LEGACYSPARSE ? DISKLIB_ADAPTER_IDE
                                                                : DISKLIB_ADAPTER_LSILOGIC;
  p.createType = createType;
  p.fileName = const_cast<char *>(path.c_str());
  p.capacity = capacity;
  p.grainSize = grain;
  // Flat types get their space allocated at creation; the sparse ones start without it and grow as
  // sectors are written.
  p.allocate = DiskLib_TypeIsFlat(createType);
  return DiskLib_Create(&p, nullptr, nullptr);
}

// Writes a few sectors with a pattern.
void WriteSectors(const std::string &path, uint64 first, uint64 count) {
  // The keys are passed for plain disks too, so the same helper writes to encrypted ones.
  DiskHandle *h = nullptr;
  FUZZ_CHECK(DiskLib_Open(path.c_str(), 0, fuzz::UserKeys(), &h) == 0);
  std::vector<uint8> buf(count * 512);
  for (size_t i = 0; i < buf.size(); i++) {
    // The pattern starts at the low byte of the first sector's number and repeats after 256 bytes,
    // as 7 * 256 wraps to 0. Sectors of one write are therefore alike, while writes at different
    // places differ: at sector 100 the bytes begin 100, 107, 114, at sector 0 they begin 0, 7, 14.
    buf[i] = (uint8)(i * 7 + first);
  }
  FUZZ_CHECK(DiskLib_Write(h, first, count, buf.data(), nullptr, nullptr) == 0);
  FUZZ_CHECK(DiskLib_Close(h) == 0);
}

// Host disks as the automation library creates them, embedded so that each
// creation has ended when its call returns: the descriptor of a split flat disk
// (its extent the harness makes beside it), one of the legacy adapter, one
// without a hardware version, and a whole sparse disk.
void MakeHostDisk(Seeds &seeds) {
  // The library, the handle types, the embedded flag and the workers are set up in this order, and
  // the end of the function stops the workers, clears the flag and leaves the disk library, so
  // that later makers do not run with these settings.
  FUZZ_CHECK(DiskLib_Init());
  FUZZ_CHECK(QuillonHandleTypes_Init() == QUILLON_OK);
  QuillonLib_SetInitFlags(QUILLON_INIT_EMBEDDED);
  FUZZ_CHECK(QuillonAsyncOp_StartWorkers(0) == QUILLON_OK);
  struct Sample {
    const char *name;
    int32 type;
    int32 adapter;
    int32 hwVersion;
  };
  const Sample samples[] = {{"split-flat.qdsk", QUILLON_HOSTDISK_SPLIT_FLAT, 2, 7},
                            {"legacy-adapter.qdsk", QUILLON_HOSTDISK_SPLIT_FLAT, 3, 4},
                            {"no-version.qdsk", QUILLON_HOSTDISK_SPLIT_FLAT, 1, 4},
                            {"monolithic-sparse.qdsk", QUILLON_HOSTDISK_MONOLITHIC_SPARSE, 3, 6}};
  for (const Sample &s : samples) {
    // A new folder for each sample, so the same name host.qdsk is free every time.
    fuzz::Scratch dir;
    std::string path = dir.Path("host.qdsk");
    QuillonHandle list = 0;
    QuillonHandle job = 0;
    // The arguments are pairs of a property and its value, ended by a 0. As they are variadic,
    // nothing converts them: the capacity must be cast to int64, here 2048 sectors of 512 bytes,
    // 1048576 in all, or the callee would read an argument of the wrong width.
    FUZZ_CHECK(QuillonPropertyList_CreateWithProperties(
                   &list, QUILLON_PROP_HOSTDISK_PATH, path.c_str(), QUILLON_PROP_HOSTDISK_TYPE,
                   s.type, QUILLON_PROP_HOSTDISK_CAPACITY, (int64)2048 * 512,
                   QUILLON_PROP_HOSTDISK_ADAPTER_TYPE, s.adapter, QUILLON_PROP_HOSTDISK_HW_VERSION,
                   s.hwVersion, 0) == QUILLON_OK);
    FUZZ_CHECK(QuillonJob_Create(&job) == QUILLON_OK);
    QuillonHost_CreateObject(QUILLON_HANDLETYPE_HOST_DISK, list, 0, job);
    // The error can be read straight away only because the library is embedded; with creation in
    // the background this would have to wait for the job first.
    FUZZ_CHECK(QuillonJob_GetError(job) == QUILLON_OK);
    QuillonHandle_Release(job); // and with it the disk
    QuillonHandle_Release(list);
    std::string text = qtest::ReadFile(path);
    // Two samples are edited after the library wrote them, because it gives them other text than
    // the seed needs. Both edits check that the text they look for is there, so a change in the
    // writer's output stops the maker instead of leaving an unedited seed.
    if (strcmp(s.name, "legacy-adapter.qdsk") == 0) {
      size_t at = text.find("\"ide\"");
      FUZZ_CHECK(at != std::string::npos);
      text.replace(at, 5, "\"legacyBrenn\"");
    } else if (strcmp(s.name, "no-version.qdsk") == 0) {
      size_t at = text.find("ddb.virtualHWVersion");
      FUZZ_CHECK(at != std::string::npos);
      // Removes the whole line, its line feed included: the count runs from the name to one past
      // the next line feed. With the name at 300 and the line feed at 328 it is 29.
      text.erase(at, text.find('\n', at) + 1 - at);
    }
    seeds.Add(s.name, text);
  }
  QuillonAsyncOp_StopWorkers();
  QuillonLib_SetInitFlags(0);
  DiskLib_Exit();
}

void MakeDescriptor(Seeds &seeds) {
  FUZZ_CHECK(DiskLib_Init());
  fuzz::Scratch dir;
  // A split sparse disk and a flat disk keep their descriptors in files of their own.
  std::string split = dir.Path("split.qdsk");
  FUZZ_CHECK(CreateDisk(split, DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 4096, 128) == 0);
  seeds.AddFile("split.qdsk", split);
  std::string flat = dir.Path("flat.qdsk");
  FUZZ_CHECK(CreateDisk(flat, DISKLIB_CREATETYPE_MONOLITHICFLAT, 2048, 128) == 0);
  DiskHandle *h = nullptr;
  // No keys are needed, since this disk was created plain.
  FUZZ_CHECK(DiskLib_Open(flat.c_str(), 0, nullptr, &h) == 0);
  FUZZ_CHECK(DiskLib_DBSet(h, "uuid", "60 00 c2 9a 12 34 56 78-9a bc de f0 12 34 56 78") == 0);
  FUZZ_CHECK(DiskLib_DBSet(h, "geometry.cylinders", "1") == 0);
  // The seed is copied after the close, so that the two entries set above are in the file by then.
  FUZZ_CHECK(DiskLib_Close(h) == 0);
  seeds.AddFile("flat.qdsk", flat);
  // An encrypted disk's descriptor carries its key identifier and key safe.
  std::string encrypted = dir.Path("encrypted.qdsk");
  FUZZ_CHECK(CreateDisk(encrypted, DISKLIB_CREATETYPE_TWOGBMAXEXTENTSPARSE, 4096, 128, TRUE) == 0);
  seeds.AddFile("encrypted.qdsk", encrypted);
  DiskLib_Exit();
}

// Four small disks that differ in what is in them: one never written, one with separate pieces
// written, one of the legacy kind and one encrypted. All are 2048 sectors long.
void MakeSparse(Seeds &seeds) {
  FUZZ_CHECK(DiskLib_Init());
  fuzz::Scratch dir;
  std::string empty = dir.Path("empty.qdsk");
  FUZZ_CHECK(CreateDisk(empty, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2048, 8) == 0);
  seeds.AddFile("monolithic-empty.qdsk", empty);
  std::string written = dir.Path("written.qdsk");
  FUZZ_CHECK(CreateDisk(written, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2048, 8) == 0);
  // With grains of 8 sectors the three writes meet different cases. Sectors 0 to 7 are exactly the
  // first grain. 100 to 119 begin in the middle of grain 12 (96 to 103) and end with grain 14.
  // 2040 to 2047 are the last grain and stop at the disk's end.
  WriteSectors(written, 0, 8);
  WriteSectors(written, 100, 20);
  WriteSectors(written, 2040, 8);
  seeds.AddFile("monolithic-written.qdsk", written);
  std::string legacy = dir.Path("legacy.qdsk");
  FUZZ_CHECK(CreateDisk(legacy, DISKLIB_CREATETYPE_LEGACYSPARSE, 2048, 0) == 0);
  WriteSectors(legacy, 0, 4);
  WriteSectors(legacy, 1000, 4);
  seeds.AddFile("legacy.qdsk", legacy);
  std::string encrypted = dir.Path("encrypted.qdsk");
  FUZZ_CHECK(CreateDisk(encrypted, DISKLIB_CREATETYPE_MONOLITHICSPARSE, 2048, 8, TRUE) == 0);
  WriteSectors(encrypted, 0, 8);
  // Sectors 1000 to 1002 cover only the start of a grain (1000 to 1007), so an encrypted grain is
  // seen partly written as well as full.
  WriteSectors(encrypted, 1000, 3);
  seeds.AddFile("monolithic-encrypted.qdsk", encrypted);
  // Each disk is read through as the harness would do it, so a seed that could not get past
  // opening is noticed here. This must come before DiskLib_Exit.
  for (const std::string &disk : {empty, written, legacy, encrypted}) {
    FUZZ_CHECK(fuzz::DiskReadAll(disk));
  }
  DiskLib_Exit();
}

// Virtual PC images are only read here, so their seeds are laid out by hand
// from the format: a fixed image (data, then the footer) and a dynamic one
// (footer copy, header, block table, blocks each led by its bitmap, footer).
void PutBE32(std::string *b, size_t at, uint32 v) {
  // Puts the highest byte first, overwriting 4 bytes in place: 0x01020304 becomes 01 02 03 04. The
  // string does not grow, so it must already reach at + 4.
  for (int i = 0; i < 4; i++) {
    (*b)[at + i] = (char)(v >> (24 - 8 * i));
  }
}
void PutBE64(std::string *b, size_t at, uint64 v) {
  // The high half goes first, so the 8 bytes are big-endian as a whole.
  PutBE32(b, at, (uint32)(v >> 32));
  PutBE32(b, at + 4, (uint32)v);
}
std::string VpcFooter(uint64 bytes, uint32 type) {
  // One sector; whatever is not set here stays zero. The field at 16 is all ones for the fixed
  // type and otherwise 512, the place where MakeVpc puts the dynamic header. The size in bytes
  // stands twice, at 40 and 48.
  std::string f(512, '\0');
  memcpy(&f[0], "conectix", 8);
  PutBE64(&f, 16, type == 2 ? ~0ull : 512);
  PutBE64(&f, 40, bytes);
  PutBE64(&f, 48, bytes);
  PutBE32(&f, 60, type);
  return f;
}

void MakeVpc(Seeds &seeds) {
  // Sixteen sectors of data, 8192 bytes; with the footer behind them the file has 8704.
  std::string fixed(16 * 512, '\0');
  for (size_t i = 0; i < fixed.size(); i++) {
    fixed[i] = (char)(i * 13);
  }
  seeds.Add("fixed.vhd", fixed + VpcFooter(fixed.size(), 2));

  // Four blocks of 8 sectors each give the disk 16384 bytes, the number both copies of the footer
  // must carry.
  const uint32 blockSectors = 8, entries = 4;
  std::string img = VpcFooter((uint64)blockSectors * entries * 512, 3);
  // Three sectors come before the blocks: the footer copy at 0, the header at 512 and the block
  // table at 1024. The zeros added here are the room that the writes below fill in, as the Put
  // helpers cannot extend the string.
  img.resize(3 * 512, '\0');
  memcpy(&img[512], "cxsparse", 8);
  PutBE64(&img, 512 + 8, ~0ull);
  // The block table's place in the file; the loop writes its entries at the same 2 * 512, so the
  // two must change together.
  PutBE64(&img, 512 + 16, 2 * 512);
  PutBE32(&img, 512 + 28, entries);
  PutBE32(&img, 512 + 32, blockSectors * 512);
  // Blocks 0 and 2 have data, 1 and 3 keep the all-ones entry and take no room. An entry is the
  // sector where the block's bitmap will be, so it is read from the image's length before the
  // block is appended: block 0 gets 1536 / 512 = 3, and after its 512 + 4096 bytes block 2 gets
  // 6144 / 512 = 12.
  for (uint32 b = 0; b < entries; b++) {
    uint32 entry = 0xFFFFFFFFu;
    if (b % 2 == 0) {
      entry = (uint32)(img.size() / 512);
      std::string bitmap(512, '\0');
      // Only four of the first eight bits are set, so a block of 8 sectors has both marked and
      // unmarked ones.
      bitmap[0] = (char)0xA5;
      img += bitmap + std::string((size_t)blockSectors * 512, (char)('a' + b));
    }
    PutBE32(&img, 2 * 512 + 4 * b, entry);
  }
  img += VpcFooter((uint64)blockSectors * entries * 512, 3);
  seeds.Add("dynamic.vhd", img);
  // The harness must get past the headers of both.
  FUZZ_CHECK(DiskLib_Init());
  fuzz::Scratch dir;
  // The joined string is a temporary, which lives until the whole statement ends, so its data
  // pointer is good for the write inside it. The size is spelled out because the temporary has no
  // name: the data plus 512 for the footer.
  FUZZ_CHECK(fuzz::DiskReadAll(
      dir.Write("fixed.vhd", (fixed + VpcFooter(fixed.size(), 2)).data(), fixed.size() + 512)));
  FUZZ_CHECK(fuzz::DiskReadAll(dir.Write("dynamic.vhd", img.data(), img.size())));
  DiskLib_Exit();
}

// No writer of ours makes partition tables, so these are laid out by hand as
// the harness reads them: records of a sector number and its 512 bytes.
void PartitionSetEntry(std::string *sector, int slot, uint8 status, uint8 type, uint32 start,
                       uint32 size) {
  // The table starts at 446 and has 16 bytes a slot, so slots 0 to 3 are at 446, 462, 478 and 494
  // and end right at the signature in 510. The bytes at 1, 2 and 5 to 7 of an entry get fixed
  // values, whatever start and size are. The signature is set again by each call, so a sector with
  // any entry has it.
  size_t at = 446 + 16 * slot;
  (*sector)[at] = (char)status;
  (*sector)[at + 1] = 1;
  (*sector)[at + 2] = 1;
  (*sector)[at + 4] = (char)type;
  (*sector)[at + 5] = (char)254;
  (*sector)[at + 6] = (char)63;
  (*sector)[at + 7] = (char)255;
  // Low byte first, unlike the big-endian fields of the images above.
  for (int i = 0; i < 4; i++) {
    (*sector)[at + 8 + i] = (char)(start >> (8 * i));
    (*sector)[at + 12 + i] = (char)(size >> (8 * i));
  }
  (*sector)[510] = 0x55;
  (*sector)[511] = (char)0xAA;
}
std::string PartitionRecord(uint32 lba, const std::string &sector) {
  // The number is little-endian and 4 bytes long, so a record is always 516 bytes when the sector
  // has its 512.
  std::string r(4, '\0');
  for (int i = 0; i < 4; i++) {
    r[i] = (char)(lba >> (8 * i));
  }
  return r + sector;
}

void MakePartition(Seeds &seeds) {
  std::string mbr(512, '\0'), ebr1(512, '\0'), ebr2(512, '\0');
  PartitionSetEntry(&mbr, 0, 0x80, 0x83, 63, 1000);
  // The chain starts with this entry: the first extended sector is 2000, and ebr1 is recorded
  // under that number. Its second entry counts from there, so start 1000 leads to 3000, where ebr2
  // is recorded. ebr2 has no second entry, which ends the chain. Changing a start means changing
  // the matching record's number.
  PartitionSetEntry(&mbr, 1, 0, 0x0F, 2000, 4000);
  PartitionSetEntry(&mbr, 2, 0, 0xA5, 8000, 2000);
  PartitionSetEntry(&ebr1, 0, 0, 0x83, 63, 900);
  PartitionSetEntry(&ebr1, 1, 0, 0x05, 1000, 1500);
  PartitionSetEntry(&ebr2, 0, 0, 0x82, 63, 1000);
  seeds.Add("extended",
            PartitionRecord(0, mbr) + PartitionRecord(2000, ebr1) + PartitionRecord(3000, ebr2));
  // A BSD slice with its label in the slice's second sector.
  std::string label(512, '\0');
  const uint32 magic = 0x82564557;
  for (int i = 0; i < 4; i++) {
    // The label carries its magic twice, at 0 and at 132, and both must be the same value.
    label[i] = (char)(magic >> (8 * i));
    label[132 + i] = (char)(magic >> (8 * i));
  }
  label[138] = 3; // partitions
  for (int p = 0; p < 3; p++) {
    size_t at = 148 + 16 * p;
    // The offsets count from the start of the disk, not of the slice: 8016, 8616 and 9216. With
    // 500 sectors each the last one ends at 9716, still within the slice that the table places at
    // 8000 with 2000 sectors.
    uint32 size = 500, offset = 8000 + 16 + 600 * p;
    for (int i = 0; i < 4; i++) {
      label[at + i] = (char)(size >> (8 * i));
      label[at + 4 + i] = (char)(offset >> (8 * i));
    }
    label[at + 12] = 7;
  }
  // The label is recorded at 8001, one past the slice's start of 8000 in the table's third slot.
  seeds.Add("bsd", PartitionRecord(0, mbr) + PartitionRecord(8001, label));
  std::string empty(512, '\0');
  empty[510] = 0x55;
  empty[511] = (char)0xAA;
  seeds.Add("empty", PartitionRecord(0, empty));
}

// Messages as the pipe writer sends them: every message of items, ended, and
// the bytes the peer receives (deflated when compressed).
std::string PipeBytes(const std::vector<std::vector<std::string>> &messages, Bool compressed) {
  // One writer serves all the messages, so a compressed result is a single stream that runs across
  // them, not one stream for each message.
  VmdbPipeBuf *out = VmdbPipeBuf_Alloc(VMDB_PIPEBUF_WRITE, compressed);
  FUZZ_CHECK(out != nullptr);
  for (const auto &items : messages) {
    for (const std::string &item : items) {
      // An item goes in as a C string and so would end at its first NUL; an empty item is written
      // too.
      FUZZ_CHECK(VmdbPipeBuf_WriteStr(out, item.c_str()) == 0);
    }
    FUZZ_CHECK(VmdbPipeBuf_EndMessage(out) == 0);
  }
  // The buffer belongs to the writer, so the bytes are copied out before it is freed.
  std::string bytes(VmdbPipeBuf_GetReadPtr(out), VmdbPipeBuf_GetReadLen(out));
  VmdbPipeBuf_Free(out);
  return bytes;
}

void MakeVmdbPipeBuf(Seeds &seeds) {
  const std::vector<std::vector<std::string>> messages = {{"VERSION", "\n", "1", "2", "\n", "\n"},
                                                          {"a long item " + std::string(300, 'x'),
                                                           "", "short"},
                                                          {"last"}};
  // The first byte: bit 0 compressed, the rest how the bytes arrive in pieces.
  seeds.Add("plain", std::string(1, '\x10') + PipeBytes(messages, FALSE));
  // Bit 0 of the first byte has to agree with the flag given to PipeBytes: 0x10 and 0x00 are even
  // for the plain streams, 0x21 below is odd for the compressed one.
  seeds.Add("plain-bytewise", std::string(1, '\x00') + PipeBytes(messages, FALSE));
  seeds.Add("compressed", std::string(1, '\x21') + PipeBytes(messages, TRUE));
}

// The sections of the worked examples, as a peer sends them.
void MakeVmdbCnxProto(Seeds &seeds) {
  // A line end is an item of its own here, not a character at the end of another. Each vector
  // becomes one message in PipeBytes, so the pieces can be put together in any order for the three
  // seeds.
  const std::string NL = "\n";
  const std::vector<std::string> version = {"VERSION", NL, "1", "2", NL, NL};
  const std::vector<std::string> status = {"STATUS", "0", NL, NL};
  const std::vector<std::string> schema = {"SCHEMA", "/a/", NL, "0", "0", "",  "1", "0",  "",
                                           "",       "",    "", "0", NL,  "0", "0", "b/", "1",
                                           "1",      "x",   "", "",  "",  "0", NL,  NL};
  const std::vector<std::string> tuples = {"TUPLES", "/a/", NL,  "1",  "0", "b/", "3", "x",
                                           NL,       "1",   "1", "c/", "a", "yz", NL,  NL};
  const std::vector<std::string> publish = {"PUBLISH", NL, NL};
  const std::vector<std::string> end = {"END", "/a/", NL, NL, NL};
  const std::vector<std::string> subscribe = {"SUBSCRIBE", NL, "/a/", NL, NL};
  // The first byte: bit 0 publisher; for a subscriber bits 1-2 the sections it
  // accepts, bit 3 to go on to a mount's after the handshake.
  seeds.Add("subscriber-handshake",
            std::string(1, '\x08') +
                PipeBytes({version, status, schema, tuples, publish, end}, FALSE));
  // The byte 2 leaves bit 0 clear for a subscriber, gives 1 in bits 1-2 and no handshake to go on
  // from, so the stream starts with the schema at once.
  seeds.Add("subscriber-mount", std::string(1, '\x02') + PipeBytes({schema, tuples, end}, FALSE));
  seeds.Add("publisher",
            std::string(1, '\x01') + PipeBytes({version, subscribe, tuples, schema, end}, FALSE));
}

// What a peer sends: messages whose payloads the layer's own marshalling makes,
// with headers laid out as the wire has them; and single payloads for the
// harness's payload mode.
void MakeIpc(Seeds &seeds) {
  // The messages' memory comes from the IPC layer, so it must be set up before the first payload
  // is marshalled and freed only after the last; the harness's payload mode keeps the same order.
  IPC_Init(NULL);
  const uint8 three[3] = {7, 8, 9};
  const char *strings[2] = {"first", ""};
  const double doubles[2] = {0.5, -2};
  const int64 longs[2] = {1, 1ll << 40};
  // Each part of this format is a value by itself, so six parts take six values, in the same
  // order. An array is different: in a format like *f>d the array and its count are two parts but
  // one value, which holds both the pointer and the number of elements.
  const std::string atomicIn = fuzz::IpcPayload(
      ">d>d>f>l>s>b", RUXferValues_Of({RUXferValue_Int(1), RUXferValue_Int(2),
                                       RUXferValue_Double(1.5), RUXferValue_Int64(1ll << 40),
                                       RUXferValue_String("ab"), RUXferValue_Data(three, 3)}));
  const std::string query =
      fuzz::IpcPayload(">s>d>d", RUXferValues_Of({RUXferValue_String("remoteMKS-temp"),
                                                  RUXferValue_Int(11), RUXferValue_Int(6)}));
  const std::string post = fuzz::IpcMessage(RUXFER_MSG_IPCTest_AtomicIn, 1, 6, atomicIn);
  const std::string negotiate = fuzz::IpcMessage(RUXFER_MSG_IPC_QueryInterface, 2, 6, query);
  // The calls carry rising numbers from 3 to 8. The message at the end has the reply bit and the
  // number 99, which none of the others uses, so it answers nothing that was asked.
  const std::string calls =
      fuzz::IpcMessage(RUXFER_MSG_IPCTest_ReturnInt, 3, 7,
                       fuzz::IpcPayload(">d", RUXferValues_Of({RUXferValue_Int(5)}))) +
      fuzz::IpcMessage(
          RUXFER_MSG_IPCTest_ArrayMixed2, 4, 7,
          fuzz::IpcPayload(">f*s>d>d>b",
                           RUXferValues_Of({RUXferValue_Double(2), RUXferValue_Data(strings, 2),
                                            RUXferValue_Int(4), RUXferValue_Data("zz", 2)}))) +
      fuzz::IpcMessage(RUXFER_MSG_IPCTest_ArrayMixed1, 5, 7,
                       fuzz::IpcPayload("*f>d*a>d>b",
                                        RUXferValues_Of({RUXferValue_Data(doubles, 2),
                                                         RUXferValue_Data(three, 3),
                                                         RUXferValue_Data("b", 1)}))) +
      fuzz::IpcMessage(RUXFER_MSG_IPCTest_ReturnString, 6, 7,
                       fuzz::IpcPayload(">s", RUXferValues_Of({RUXferValue_String("echo")}))) +
      fuzz::IpcMessage(RUXFER_MSG_VUIQuestionX, 7, 7,
                       fuzz::IpcPayload("*s>d>s", RUXferValues_Of({RUXferValue_Data(strings, 2),
                                                                   RUXferValue_String("q")}))) +
      fuzz::IpcMessage(RUXFER_MSG_IPC_CallerID, 8, 7, "") +
      fuzz::IpcMessage(RUXFER_MSG_IPCTest_ReturnInt | IPC_REPLY_BIT, 99, 7,
                       fuzz::IpcPayload("<d", RUXferValues_Of({RUXferValue_Int(1)})));
  // Used twice at the end of the first stream, so the layer gets one more message after the peer
  // has already said farewell.
  const std::string farewell = fuzz::IpcMessage(RUXFER_MSG_IPC_Farewell, 9, 7, "");
  // The first byte: bit 0 clear for a stream, bit 1 a version from the start,
  // bits 2-7 how many bytes a write carries (1 + 37 n).
  seeds.Add("stream-calls",
            std::string(1, '\x0e') + post + negotiate + calls + farewell + farewell);
  // A first byte of 0 means one byte a write and a peer that must negotiate, so here the post
  // comes ahead of the negotiation. The stream above has 0x0e: bit 1 is set and bits 2-7 hold 3,
  // so it arrives in writes of 1 + 37 * 3 = 112 bytes.
  seeds.Add("stream-negotiate", std::string(1, '\x00') + post + negotiate + calls);
  // A good message first, then a header whose first 4 bytes are wrong. The zeros fill it up to
  // IPC_HEADER_SIZE, so the layer has a whole header to look at. 0x06 sets bit 1 and gives writes
  // of 38 bytes.
  seeds.Add("stream-bad-magic", std::string(1, '\x06') + post + std::string("\xef\xbe\xad\xde", 4) +
                                    std::string(IPC_HEADER_SIZE - 4, '\0'));
  // Payloads: bit 0 set, bits 1-7 the index of the format.
  const struct {
    // The text must be in the table of fuzz::IpcFormats letter for letter, as the seed stores only
    // its place there.
    const char *format;
    std::string payload;
  } payloads[] = {
      {">d>d>f>l>s>b", atomicIn},
      {">s>d>d", query},
      {"*f>d*a>d>b", fuzz::IpcPayload("*f>d*a>d>b", RUXferValues_Of({RUXferValue_Data(doubles, 2),
                                                                     RUXferValue_Data(three, 3),
                                                                     RUXferValue_Data("b", 1)}))},
      {"&f<d&a<d<s<d",
       fuzz::IpcPayload("&f<d&a<d<s<d",
                        RUXferValues_Of({RUXferValue_Data(doubles, 2), RUXferValue_Data(three, 3),
                                         RUXferValue_String("n=2"), RUXferValue_Int(11)}))},
      {"&l<d&s<d&d<d<v",
       fuzz::IpcPayload("&l<d&s<d&d<d<v",
                        RUXferValues_Of({RUXferValue_Data(longs, 2), RUXferValue_Data(strings, 2),
                                         RUXferValue_Data(NULL, 0), RUXferValue()}))},
  };
  const std::vector<std::string> &formats = fuzz::IpcFormats();
  // Seven bits of the first byte are left for the index, so 128 formats are the most that a seed
  // can name.
  VERIFY(formats.size() <= 128);
  for (const auto &p : payloads) {
    size_t index = std::find(formats.begin(), formats.end(), p.format) - formats.begin();
    // std::find gives the end for a format the table lacks, which makes the index equal to the
    // size; the check keeps such a seed from standing for a wrong format.
    VERIFY(index < formats.size());
    std::string name = std::string("payload-") + p.format;
    // Characters that are awkward in a file name become underscores, so >s>d>d gives
    // payload-_s_d_d. Formats that differ only in those characters would get one name, and the
    // later seed would replace the earlier.
    for (char &c : name) {
      if (strchr("<>*&|$.", c) != NULL) {
        c = '_';
      }
    }
    // The index moves up by one to leave bit 0 set for the payload mode: index 5 gives the byte
    // 11, and the harness gets 5 back by shifting it down.
    seeds.Add(name, std::string(1, (char)(1 | (index << 1))) + p.payload);
  }
  IPC_Free();
}

// No writer makes query texts; these are the forms the language has.
void MakeVmdbQuery(Seeds &seeds) {
  seeds.Add("select", "SELECT FROM $/vm/# WHERE $cfg/ = \"a.rux\" and $n/ > 6");
  seeds.Add("exists", "SELECT FROM $/vm/# WHERE EXISTS $dev/# WHERE $type/ = \"disk\"");
  seeds.Add("nested",
            "SELECT FROM $/vm/# WHERE not ($n/ < 6 or ($cfg/ != $../#1/cfg/ and $n/ = 12))");
  // This seed and the next have a path on the first line and a bare condition on the second,
  // without the SELECT FROM of the others.
  seeds.Add("search", "/vm/#\nEXISTS $dev/# WHERE $type/ = $../../cfg/");
  seeds.Add("climb", "/vm/##\nEXISTS $../#/ WHERE EXISTS $../#/ WHERE $n/ > 1");
}

// No writer makes server URLs or the paths a server names; these are the forms
// the client meets.
void MakeVmclient(Seeds &seeds) {
  // The first line is the server's URL, and every line after it is one path.
  seeds.Add("bare", "tarn-1\n/vm/#b1/\n/host2/#a1/\n");
  seeds.Add("full", "vmcnx://Host.Example:903/sub/dir\n/vm/#0123456789abcdef/\n");
  seeds.Add("ipv6", "[::1]:902/\n/host2/#1/\n/vm/#b1/../../db/\n");
  seeds.Add("refused", "http://h\n/vm/#zz/\n/vm/#/\n");
}

// ls filters, each with names it must and must not list.
void MakeVmhsUtilFile(Seeds &seeds) {
  using namespace std::string_literals;
  // The s suffix makes these std::string literals, which keep the NULs inside; a plain literal
  // would end at the first. The filter comes first, then the names, each closed by a NUL. A name
  // starting with a digit from 0 to 7 would need care, as it would be read as part of the \0
  // before it.
  seeds.Add("suffix", "*.qdsk\0disk.qdsk\0disk.qdsk.lck\0.qdsk\0"s);
  seeds.Add("question", "disk?.qdsk\0disk?.qdsk\0diskA.qdsk\0"s);
  seeds.Add("special", "a|b(c)[d]{e}^$+.\\\0a|b(c)[d]{e}^$+.\\\0ab\0"s);
  // Runs of stars at both ends and one between: xy and axbyc have an x with a y somewhere after
  // it, yx has them the wrong way round.
  seeds.Add("stars", "**x*y**\0xy\0axbyc\0yx\0"s);
  // The name list ends with an empty name, from the two NULs in a row.
  seeds.Add("all", "*\0.\0..\0\0"s);
}

// No writer of ours makes the host's /proc files; these are laid out as the
// kernel writes them: a release, meminfo, cpuinfo and net/dev, split at form
// feeds.
void MakeVmhsHostInfo(Seeds &seeds) {
  seeds.Add("debian", "6.1.0-13-amd64\fMemTotal:       24678064 kB\nMemFree:        11709312 kB\n"
                      "\fprocessor\t: 0\nmodel name\t: AMD EPYC\ncpu MHz\t\t: 2596.122\n"
                      "\fInter-|   Receive |  Transmit\n face |bytes packets|bytes\n"
                      "    lo: 1 2 3 4\n  eth0: 5 6 7 8\n veth1: 9 9 9 9\n");
  // The two speeds lie on either side of a half, 2399.6 and 2399.4, so rounding gives 2400 for one
  // and 2399 for the other, and the free memory is one kB short of 1048576. The model name comes
  // after the speeds here, not before them.
  seeds.Add("old", "2.6.9-22.ELsmp\fMemTotal: 2097152 kB\nMemFree: 1048575 kB\n"
                   "\fcpu MHz : 2399.6\ncpu MHz : 2399.4\nmodel name : Test CPU\n"
                   "\feth1: 1 2\nenp3s0: 3 4\n");
}

// A VM whose snapshot dictionary the snapshot writer rewrites: two snapshots
// with disks, then renamed, given a description and a recently-used list.
void MakeSnapshot(Seeds &seeds) {
  fuzz::Scratch dir;
  char real[PATH_MAX];
  // The paths below are built on the resolved name of the folder, so a symbolic link on the way to
  // it plays no part in the names that the snapshot code sees.
  FUZZ_CHECK(realpath(dir.Dir().c_str(), real) != nullptr);
  std::string base = real;
  const std::string rux = "config.version = \"8\"\n"
                          "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"cur.qdsk\"\n"
                          "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"base.qdsk\"\n";
  // The state before the writer has touched it: snapshot 7 is the current one and has 3 as its
  // parent. Only the first has disks listed. The uids are not the positions, so 3 and 7 are what
  // the calls below must use.
  const std::string vmsd = "snapshot.lastUID = \"7\"\nsnapshot.current = \"7\"\n"
                           "snapshot.numSnapshots = \"2\"\n"
                           "snapshot0.uid = \"3\"\nsnapshot0.filename = \"s3.vmsn\"\n"
                           "snapshot0.numDisks = \"2\"\n"
                           "snapshot0.disk0.fileName = \"base.qdsk\"\n"
                           "snapshot0.disk0.node = \"ide0:0\"\n"
                           "snapshot0.disk1.fileName = \"old.qdsk\"\n"
                           "snapshot0.disk1.node = \"ide0:1\"\n"
                           "snapshot1.uid = \"7\"\nsnapshot1.parent = \"3\"\n"
                           "snapshot1.filename = \"s7.vmsn\"\n";
  fuzz::Scratch::WriteAt(base + "/vm.rux", rux.data(), rux.size());
  fuzz::Scratch::WriteAt(base + "/vm.vmsd", vmsd.data(), vmsd.size());
  // The files that the two texts name exist, although empty.
  for (const char *f : {"cur.qdsk", "base.qdsk", "old.qdsk", "s3.vmsn", "s7.vmsn"}) {
    fuzz::Scratch::WriteAt(base + "/" + f, "", 0);
  }
  std::string config = base + "/vm.rux";
  FUZZ_CHECK(Snapshot_IsSuccess(Snapshot_SetInfo(config.c_str(), 3, "Before the update",
                                                 "with \"quotes\" | bars\nand two lines")));
  // Copied now, because the next two calls write the same file again.
  seeds.AddFile("two.vmsd", base + "/vm.vmsd");
  int mru[] = {7, 3};
  // The 2 is the number of entries in mru and has to match it.
  FUZZ_CHECK(Snapshot_IsSuccess(Snapshot_SetMRU(config.c_str(), 2, mru)));
  FUZZ_CHECK(Snapshot_IsSuccess(Snapshot_SetInfo(config.c_str(), 7, "After", nullptr)));
  seeds.AddFile("mru.vmsd", base + "/vm.vmsd");
}

// VM configurations the undo-point code wrote: one with an undo point taken
// (disks switched to undoable, a suspend state kept as the checkpoint), and a
// legacy one before and after its disk modes were migrated. The first byte of
// each seed is the harness's choice: 1 runs the migration.
void MakeUndopoint(Seeds &seeds) {
  fuzz::DiskInit();
  // This setting holds for the whole process, so it is put back at the end, before another maker
  // runs.
  Undopoint_SetLoadConfig(TRUE);
  fuzz::Scratch dir;
  char real[PATH_MAX];
  FUZZ_CHECK(realpath(dir.Dir().c_str(), real) != nullptr);
  std::string base = real;
  // The configuration's workingDir and, later, its redoLogDir name this folder, relative to the
  // configuration, so it must exist before an undo point is taken.
  FUZZ_CHECK(mkdir((base + "/wd").c_str(), 0755) == 0);
  fuzz::MakeSparseDisk(base + "/a.qdsk");
  std::string config = base + "/vm.rux";

  const std::string current = "config.version = \"8\"\nworkingDir = \"wd\"\nnvram = \"vm.nvram\"\n"
                              "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.qdsk\"\n"
                              "scsi0.present = \"TRUE\"\n"
                              "scsi0:3.present = \"TRUE\"\nscsi0:3.fileName = \"b.qdsk\"\n"
                              "scsi0:3.mode = \"independent-persistent\"\n"
                              "undopoints.seqNum = \"2\"\n";
  fuzz::Scratch::WriteAt(config, current.data(), current.size());
  // The suspend state that the undo point will take over. It lies in the working folder, not
  // beside the configuration.
  fuzz::Scratch::WriteAt(base + "/wd/vm.vmss", "s", 1);
  // Stored from the text in memory, before Undopoint_Take rewrites the file; the seed after it
  // reads the file back and so shows what the undo-point code made of this one.
  seeds.Add("current", std::string(1, '\0') + current);
  UndopointInfo *info = Undopoint_InitInfo(config.c_str(), nullptr);
  FUZZ_CHECK(info != nullptr);
  FUZZ_CHECK(Undopoint_Take(info, 0, nullptr, nullptr));
  Undopoint_FreeInfo(info);
  seeds.Add("taken", std::string(1, '\0') + qtest::ReadFile(config));

  const std::string legacy = "config.version = \"6\"\nredoLogDir = \"wd\"\n"
                             "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.qdsk\"\n"
                             "ide0:0.mode = \"nonpersistent\"\n"
                             "ide1:1.present = \"TRUE\"\nide1:1.fileName = \"c.qdsk\"\n"
                             "ide1:1.deviceType = \"plainDisk\"\nide1:1.mode = \"persistent\"\n";
  seeds.Add("legacy", std::string(1, '\1') + legacy);
  // The same path is used again: the legacy text replaces the configuration with the undo point,
  // and the migration then changes it in place. The legacy seed is added from memory, the migrated
  // one from the file.
  fuzz::Scratch::WriteAt(config, legacy.data(), legacy.size());
  Bool hasDisks = FALSE, needsUndoPoint = FALSE;
  FUZZ_CHECK(Undopoint_MigrateLegacy(config.c_str(), &hasDisks, &needsUndoPoint));
  seeds.Add("migrated", std::string(1, '\1') + qtest::ReadFile(config));
  Undopoint_SetLoadConfig(FALSE);
}

// Checkpoints of both layouts with the items the snapshot code reads.
void MakeCheckpoint(Seeds &seeds) {
  fuzz::Scratch dir;
  // The same groups and items are written once in each layout, so the two seeds differ in the
  // layout and not in what they hold.
  for (bool v8 : {false, true}) {
    std::string path = dir.Path(v8 ? "v8.vmsn" : "v7.vmsn");
    Dumper *d = Dumper_Alloc();
    FUZZ_CHECK(Dumper_BeginSave(d, 4, path.c_str(), v8, 0, nullptr));
    FUZZ_CHECK(Dumper_BeginGroup(d, "Snapshot"));
    int32 version = 3;
    FUZZ_CHECK(SnapshotCheckpointIntItem(d, TRUE, "version", &version));
    void *cfg = (void *)"config.version = \"8\"\n";
    // The length of the text without its closing NUL: 20 characters and the line feed.
    uint64 cfgLength = 21;
    FUZZ_CHECK(SnapshotCheckpointFileItem(d, TRUE, "cfgFile", &cfg, &cfgLength, 10));
    std::string nvram(600, 'n');
    void *nv = &nvram[0];
    uint64 nvLength = nvram.size();
    // The contents go in through the address of a pointer and the address of a length, so both
    // need a variable of their own; nvram itself must stay alive until the call returns.
    FUZZ_CHECK(SnapshotCheckpointFileItem(d, TRUE, "nvramFile", &nv, &nvLength, 0));
    FUZZ_CHECK(Dumper_EndGroup(d));
    FUZZ_CHECK(Dumper_BeginGroup(d, "cpu"));
    uint32 regs[4] = {1, 2, 3, 4};
    // The sizes are in bytes, so this item holds the first two registers and the next only the
    // first. Both have the same name and are told apart by the two index numbers.
    FUZZ_CHECK(Dumper_WriteItem(d, "Memory", 0, -1, regs, 8));
    FUZZ_CHECK(Dumper_WriteItem(d, "Memory", 1, 2, regs, 4));
    FUZZ_CHECK(Dumper_EndGroup(d));
    FUZZ_CHECK(Dumper_EndSave(d, 2));
    // The save is ended and the dumper freed before the file is copied, so the seed is a finished
    // checkpoint.
    Dumper_Free(d);
    seeds.AddFile(v8 ? "v8.vmsn" : "v7.vmsn", path);
  }
  // A compressed block.
  {
    std::string path = dir.Path("z8.vmsn");
    Dumper *d = Dumper_Alloc();
    FUZZ_CHECK(Dumper_BeginSave(d, 1, path.c_str(), TRUE, 6, nullptr));
    FUZZ_CHECK(Dumper_BeginGroup(d, "Snapshot"));
    std::string cfg(12000, '\0');
    for (size_t k = 0; k < cfg.size(); k++) {
      // Letters in a pattern that shifts by one after every 13 bytes: position 0 is a, 1 is h, and
      // 13 is o, from (91 + 1) % 26 = 14. It is text with much repetition, long enough for the
      // compression to have something to do.
      cfg[k] = (char)('a' + (k * 7 + k / 13) % 26);
    }
    void *data = &cfg[0];
    uint64 length = cfg.size();
    FUZZ_CHECK(SnapshotCheckpointFileItem(d, TRUE, "cfgFile", &data, &length, 0));
    FUZZ_CHECK(Dumper_EndGroup(d));
    FUZZ_CHECK(Dumper_EndSave(d, 1));
    Dumper_Free(d);
    seeds.AddFile("z8.vmsn", path);
  }
  // One that was never finished.
  std::string path = dir.Path("partial.vmss");
  Dumper *d = Dumper_Alloc();
  FUZZ_CHECK(Dumper_BeginSave(d, 4, path.c_str(), TRUE, 0, nullptr));
  FUZZ_CHECK(Dumper_BeginGroup(d, "Snapshot"));
  int32 version = 3;
  FUZZ_CHECK(SnapshotCheckpointIntItem(d, TRUE, "version", &version));
  FUZZ_CHECK(Dumper_EndGroup(d));
  // Dumper_PartialSave takes the place of Dumper_EndSave, which the other two ended with; the
  // group itself is closed as usual.
  FUZZ_CHECK(Dumper_PartialSave(d, 1));
  Dumper_Free(d);
  seeds.AddFile("partial.vmss", path);
}

// Each text goes through a database: the loader puts the policy under /access/, and the writer
// makes the seed from what it finds there. The seed is thus in the writer's form, and nothing of
// the input's layout is copied directly.
void MakeSecPolicy(Seeds &seeds) {
  fuzz::Scratch dir;
  const char *texts[] = {
      "users = joe\nadmins = root\nadmins = /vm/\nallow = \"users admins R\"\n",
      "# host policy\ng = /host/\nusers = joe\nusers = ann\nallow = \"users g W\"\n"
      "allow = \"admins g N\"\n"};
  int n = 0;
  for (const char *text : texts) {
    VmdbDb *db = nullptr;
    FUZZ_CHECK(Vmdb_AllocDb(&db) == VMDB_S_OK);
    const VmdbSchemaBuilder vmTree[] = {VmdbSchema_DeclVM};
    // The schema has to be in place before the policy is loaded, as the loader needs the tree that
    // it declares to store values in.
    FUZZ_CHECK(VmdbSchema_Run(db, "/", vmTree, 1) >= 0);
    VmdbCtx *admin = nullptr;
    FUZZ_CHECK(Vmdb_AllocCtx(db, &admin) == VMDB_S_OK);
    // The loader and the writer both work through this context, so it is given its privilege
    // before either runs.
    Vmdb_SetCtxParam(admin, VMDB_P_PRIVILEGED, 1);
    std::string in = dir.Write("in", text, strlen(text));
    FUZZ_CHECK(VmdbStdSecPolicyFile_Load(admin, in.c_str(), "/access/") == VMDB_S_OK);
    std::string out = dir.Path("policy" + std::to_string(n));
    FUZZ_CHECK(VmdbStdSecPolicyFile_Write(admin, "/access/", out.c_str()) == VMDB_S_OK);
    seeds.AddFile("policy" + std::to_string(n), out);
    // The context belongs to the database and so goes first.
    Vmdb_FreeCtx(admin);
    Vmdb_FreeDb(db);
    n++;
  }
}

// Lock files as the lock module writes them (this process's lines), in the
// harness's layout: a mode byte, the write lock, a NUL, the read lock.
void MakeLockFile(Seeds &seeds) {
  fuzz::Scratch dir;
  std::string locked = dir.Write("vm.rux", "x", 1);
  // TRUE asks for a read lock and FALSE, below, for a write lock. Each file is read while its lock
  // is held, and the read lock is released before the write lock is asked for, since the two would
  // stand in each other's way.
  FUZZ_CHECK(FileLock_Lock(locked.c_str(), TRUE) == 1);
  std::string readLock = qtest::ReadFile(locked + ".READLOCK");
  FUZZ_CHECK(FileLock_Unlock(locked.c_str(), TRUE) == 1);
  FUZZ_CHECK(FileLock_Lock(locked.c_str(), FALSE) == 1);
  std::string writeLock = qtest::ReadFile(locked + ".WRITELOCK");
  FUZZ_CHECK(FileLock_Unlock(locked.c_str(), FALSE) == 1);
  FUZZ_CHECK(!readLock.empty() && !writeLock.empty());
  // In the harness bit 0 makes the write lock file, bit 1 the read lock file, bit 2 asks for a
  // read lock and bit 3 adds a stale redo file. So 6 is a read lock asked for beside existing
  // readers, with the lines doubled; the NUL right after it leaves the write lock's text empty.
  seeds.Add("readers", std::string(1, '\x06') + std::string(1, '\0') + readLock + readLock);
  seeds.Add("writer", std::string(1, '\x01') + writeLock);
  // 0x0b sets bits 0, 1 and 3: both lock files and the redo file exist, and a write lock is asked
  // for. The NUL between the texts is where the harness splits them.
  seeds.Add("both-redo", std::string(1, '\x0b') + writeLock + std::string(1, '\0') + readLock);
}

void MakeMsgCatalog(Seeds &seeds) {
  fuzz::Scratch dir;
  Dictionary *dict = Dictionary_Create();
  // Pairs of a message's id and its translated text. The texts hold a range of printf conversions,
  // a doubled percent sign, a letter outside ASCII and a line feed, which the dictionary writer
  // has to escape.
  const char *entries[][2] = {
      {"msg.fuzz.plain", "Einfacher Text"},
      {"msg.fuzz.format", "Datei \"%s\", Zeile %d, %u von %lld Bytes (%.1f%%)"},
      {"msg.fuzz.pointer", "Bei %p %c %x"},
      {"msg.fuzz.append", "Angef\xc3\xbcgt %s und %d\n"},
  };
  for (auto &e : entries) {
    const char *value = e[1];
    Dictionary_Set(dict, &value, DICT_STRING, e[0]);
  }
  std::string path = dir.Path("de.vmsg");
  FUZZ_CHECK(Dictionary_Write(dict, path.c_str()));
  seeds.AddFile("de.vmsg", path);
  Dictionary_Free(dict);
}

// The four layers the harness reads, joined by NUL bytes: the user's
// preferences as Preference_Exit saves them, the other layers as dictionaries.
void MakePreference(Seeds &seeds) {
  fuzz::Scratch dir;
  // Parents come before their children, because mkdir makes one level at a time.
  for (const char *d : {"/home", "/home/.qorvex", "/etc", "/lib"}) {
    FUZZ_CHECK(mkdir((dir.Dir() + d).c_str(), 0755) == 0);
  }
  std::string host = "libdir = \"" + dir.Dir() + "/lib\"\n";
  dir.Write("etc/config", host.data(), host.size());
  // The old value is copied at once, since setenv may change or free the text that getenv points
  // to. HOME leads the preference code to the user's file, so it must point into the scratch
  // folder before that code starts.
  const char *home = getenv("HOME");
  std::string oldHome = home != nullptr ? home : "";
  setenv("HOME", (dir.Dir() + "/home").c_str(), 1);
  // Set before Preference_Init, which reads the host's settings; the library folder that this file
  // names is the scratch one, so the real host's configuration is not mixed in.
  PreferenceInt_SetHostFile(dir.Path("etc/config").c_str());
  FUZZ_CHECK(Preference_Alloc());
  FUZZ_CHECK(Preference_Init());
  Preference_SetString("a saved \"value\" | here", "fuzz.string");
  Preference_SetBool(TRUE, "hint.fuzz");
  Preference_SetInt(42, "fuzz.int");
  Preference_SetTriState(-1, "fuzz.tristate");
  // The values are saved by this call, so the user's file can be read only after it.
  Preference_Exit();
  std::string user = qtest::ReadFile(dir.Path("home/.qorvex/preferences"));
  FUZZ_CHECK(!user.empty());
  PreferenceInt_SetHostFile(NULL);
  setenv("HOME", oldHome.c_str(), 1);

  // Turns a short text into the form our writer gives it. All calls use the one file "layer", so
  // the result is read back before the next call overwrites it.
  auto written = [&](const char *text) {
    Dictionary *d = Dictionary_Create();
    FUZZ_CHECK(Dictionary_LoadFromString(d, text, 0, FALSE));
    std::string path = dir.Path("layer");
    FUZZ_CHECK(Dictionary_Write(d, path.c_str()));
    Dictionary_Free(d);
    return qtest::ReadFile(path);
  };
  // Some names are in two layers with different values: fuzz.int is 7 here and 42 in the user's
  // file, and fuzz.string is in the user's file and the one below. A reader has to decide between
  // them.
  std::string settings = written("fuzz.int = \"7\"\n");
  std::string config = written("fuzz.path = \"~/disks/$USER\"\nfuzz.string = \"u-config\"\n");
  std::string site = written("fuzz.tristate = \"auto\"\n");
  const std::string NUL(1, '\0');
  seeds.Add("layers", settings + NUL + user + NUL + config + NUL + site);
  // The leading NUL stands for an empty first layer; the layers after the user's are left out.
  seeds.Add("user-only", NUL + user);

  // The user's file encrypted for the harnesses' key.
  Dictionary *d = Dictionary_Create();
  std::string path = dir.Write("plain", user.data(), user.size());
  // The file is loaded, given the key and written back over itself, so the path that held the
  // plain text holds the encrypted one when it is read below.
  FUZZ_CHECK(Dictionary_Load(d, path.c_str(), 0));
  FUZZ_CHECK(Dictionary_Rekey(d, fuzz::UserKeys()));
  FUZZ_CHECK(Dictionary_Write(d, path.c_str()));
  Dictionary_Free(d);
  seeds.Add("user-encrypted", NUL + qtest::ReadFile(path));
}

// Two sizes, one short and one of several thousand bytes. The file is closed before it is copied,
// so whatever the layer writes at the end is in the seed.
void MakeEncFile(Seeds &seeds) {
  fuzz::Scratch dir;
  struct Sample {
    const char *name;
    size_t size;
  };
  for (const Sample &s : {Sample{"small.enc", 100}, Sample{"blocks.enc", 9000}}) {
    std::string path = dir.Path(s.name);
    EncFile *f = nullptr;
    FUZZ_CHECK(
        EncFile_Open(&f, path.c_str(), AccessRead | AccessWrite, CreateNew, fuzz::UserKey()) == 0);
    std::string bytes(s.size, '\0');
    for (size_t i = 0; i < bytes.size(); i++) {
      // The pattern repeats after 256 bytes and is the same on each run; only the key's layer can
      // make the files differ.
      bytes[i] = (char)(i * 31);
    }
    size_t written = 0;
    FUZZ_CHECK(EncFile_Write(f, bytes.data(), bytes.size(), &written) == 0);
    FUZZ_CHECK(EncFile_Close(f) == 0);
    seeds.AddFile(s.name, path);
  }
}

// XML texts as our writer writes what our loader reads; the first byte is the
// harness's mode (strict, keeping line-break text; or lenient).
void MakeXmlLoader(Seeds &seeds) {
  struct Sample {
    const char *name;
    char mode;
    const char *text;
  };
  const Sample samples[] = {
      {"declaration", 0, "<?xml version='1.0'?>\n<a x='1'>t&amp;&#x3C;&#233;</a>\n"},
      {"doctype", 0, "<!DOCTYPE a SYSTEM 'a.dtd'><a><!-- c -- d --><![CDATA[x]]]></a>"},
      {"prefixes", 0, "<p:a q:b=\"v\"><b/>\r\n<:c></:c></p:a>"},
      {"lenient", 1, "<a x=1 y><b>t</a>"},
      {"team", 2, "<Quillon version=\"1\">\n<VMTeam>\n<VMList/></VMTeam></Quillon>"},
  };
  // Loads each text and writes the resulting tree, so the seed is the writer's version and not the
  // text above. The readers are destroyed in the reverse order of their making: the loader goes
  // before the factory and the reader it was given, and those before the text.
  for (const Sample &s : samples) {
    std::string text = s.text;
    std::unique_ptr<ulm::IO::Reader> reader(
        ulm::IO::NewStringReader(text.data(), (int32)text.size()));
    std::unique_ptr<ulm::XMLParseLib::Evaluator> factory(ulm::XMLParseLib::NewNodeFactory());
    std::unique_ptr<ulm::XMLParseLib::Loader> loader(
        ulm::XMLParseLib::NewLoader(reader.get(), factory.get()));
    // Bit 0 alone decides this, so the samples with modes 0 and 2 are both read strictly. Only the
    // sample with bare attributes and unclosed elements needs mode 1 to be loaded at all.
    loader->SetStrict((s.mode & 1) == 0 ? TRUE : FALSE);
    ulm::NodeLib::Node *doc = loader->Load();
    std::unique_ptr<ulm::IO::StringWriter> w(ulm::IO::NewStringWriter());
    ulm::NodeLib::WriteNode(w.get(), doc, FALSE);
    // The writer already holds the finished text, so the tree can go before the string is fetched.
    doc->Release();
    ulm::StringLib::String out;
    w->GetString(ulm::StringLib::COPY, out);
    seeds.Add(s.name,
              std::string(1, s.mode) + std::string(out.GetChars(), (size_t)out.GetLength()));
  }
}

// Token texts: no writer of ours makes them, so they are laid out here from
// the input format of the harness (flags, the operators, the text).
void MakeUlmTokenScan(Seeds &seeds) {
  seeds.Add("expressions", std::string(1, '\1') +
                               "< <= << <<= + += ++ - == != && || ( ) { } ; .\n"
                               "while (a <= 0x1F) { b += 1.5e-3; c = 12L << 2; }\n"
                               "s = \"x\\ty\\\"\" + 'q' + .5 + 3.0f + 1.2.3;\n");
  // The operators known are < and <<= but not <<. A scanner that has read << at the start of the
  // second line, hoping for the third character, finds a blank and has to give a character back.
  seeds.Add("pushBack", std::string(1, '\0') + "< <<=\n<< <<= <");
  seeds.Add("literalLine", std::string(1, '\0') + "+\n'open\nline'");
}

// Stores written by the account store itself in a home of their own, after
// the harness's first byte (no account data of the input's own).
void MakeUlmAccountStore(Seeds &seeds) {
  fuzz::Scratch dir;
  const char *home = getenv("HOME");
  std::string oldHome = home != nullptr ? home : "";
  // The store finds its file through HOME, so this comes before it is created. The block below
  // ends the store's life before HOME is put back.
  setenv("HOME", dir.Dir().c_str(), 1);
  {
    std::unique_ptr<ulm::Crypto::AccountStore> store(ulm::Crypto::NewAccountStore());
    FUZZ_CHECK(store->SetAccount("xbob", nullptr,
                                 ulm::StringLib::String(ulm::StringLib::COPY, "secret", 6)));
    // Read while the store is still alive, so SetAccount must have written the file by the time it
    // returns.
    seeds.Add("account", std::string(1, '\0') + qtest::ReadFile(dir.Path(".ulm-passwd")));
    std::string all;
    // All 256 byte values, NUL included, which is why the password is passed with its length and
    // not as a C string. The second seed also still has the first account in it.
    for (int c = 0; c < 256; c++) {
      all += (char)c;
    }
    FUZZ_CHECK(store->SetAccount("xa.b", nullptr,
                                 ulm::StringLib::String(ulm::StringLib::COPY, all.data(),
                                                        (int32)all.size())));
    static const uint8 kCertificate[] = {'c', 'e', 'r', 't'};
    FUZZ_CHECK(store->SetCertificate("server.pem", kCertificate, sizeof kCertificate));
    seeds.Add("everyByte", std::string(1, '\0') + qtest::ReadFile(dir.Path(".ulm-passwd")));
  }
  setenv("HOME", oldHome.c_str(), 1);
}

// What a peer sends: a document written by our node writer, and text.
void MakeUlmSocketIO(Seeds &seeds) {
  ulm::NodeLib::ElementNode *root = ulm::NodeLib::NewElement("Quillon", FALSE);
  // The text has a < in it, which the writer must escape for the document to be read back.
  ulm::NodeLib::SetChildText(root, "VM", ulm::StringLib::String(ulm::StringLib::COPY, "x<y", 3));
  std::unique_ptr<ulm::IO::StringWriter> w(ulm::IO::NewStringWriter());
  ulm::NodeLib::WriteNode(w.get(), root, FALSE);
  root->Release();
  ulm::StringLib::String out;
  w->GetString(ulm::StringLib::COPY, out);
  seeds.Add("document",
            std::string(1, '\1') + std::string(out.GetChars(), (size_t)out.GetLength()));
  // Program: Get, Read of 5, SetLimit 3, Feed 4, Read of 20.
  std::string program = {(char)0, (char)(1 | 5 << 2), (char)(2 | 3 << 2), (char)(3 | 4 << 2),
                         (char)(1 | 20 << 2)};
  // Each program byte has the operation in its low 2 bits and a number above them: 1 | 5 << 2 is
  // 21, as the shift binds first. The first byte holds the program's 5 bytes shifted up by one,
  // 10, which leaves bit 0 clear. The text's 22 bytes are 5, a NUL, 15 more and the literal's own
  // closing NUL.
  seeds.Add("program", std::string(1, (char)(program.size() << 1)) + program +
                           std::string("hello\0world, and more", 22));
}

// Object files of every kind, written by the object-file layer.
void MakeQuillonFile(Seeds &seeds) {
  fuzz::Scratch dir;
  struct Sample {
    const char *name;
    int32 kind;
    const char *object;
  };
  const Sample samples[] = {{"vm.ruxf", QUILLON_OBJECT_VM, "VM"},
                            {"team.vmtm", QUILLON_OBJECT_VMTEAM, "VMTeam"},
                            {"script.vmac", QUILLON_OBJECT_SCRIPT, "VMScript"},
                            {"batch.vmac", QUILLON_OBJECT_BATCH, "Batch"}};
  for (const Sample &s : samples) {
    std::string path = dir.Path(s.name);
    QuillonFile *f = nullptr;
    // The file object owns the tree. The node pointers that the calls below return only serve as
    // parents for further calls and are not released here.
    FUZZ_CHECK(QuillonFile_Create(nullptr, path.c_str(), s.kind, &f) == QUILLON_OK);
    ulm::NodeLib::Node *object = nullptr, *meta = nullptr, *attrs = nullptr, *list = nullptr;
    // No parent means the group goes directly under the document's root. The rest hangs below it:
    // the id and type on the object, the attributes, the event list and its limit on the metadata
    // group.
    FUZZ_CHECK(QuillonFile_AddGroup(f, nullptr, s.object, -1, &object) == QUILLON_OK);
    FUZZ_CHECK(QuillonFile_SetString(f, object, "VMId", 0,
                                     "52 9d 4c 3a 8e 0f 11 d2-a4 5b 00 c0 4f 8e 7a 21") ==
               QUILLON_OK);
    FUZZ_CHECK(QuillonFile_AddGroup(f, object, "ClientMetaData", -1, &meta) == QUILLON_OK);
    FUZZ_CHECK(QuillonFile_AddGroup(f, meta, "clientMetaDataAttributes", -1, &attrs) == QUILLON_OK);
    // The value has markup characters, both kinds of quotes and a control character, all of which
    // must survive being written as XML.
    FUZZ_CHECK(QuillonFile_SetString(f, attrs, "note", 0, "a<b>&c \x01 'q' \"d\"") == QUILLON_OK);
    FUZZ_CHECK(QuillonFile_AddGroup(f, meta, "HistoryEventList", -1, &list) == QUILLON_OK);
    FUZZ_CHECK(QuillonFile_SetInteger(f, meta, "MaxEvents", nullptr, 0, 2) == QUILLON_OK);
    FUZZ_CHECK(QuillonFile_SetInteger(f, object, "VMType", nullptr, 0, 1) == QUILLON_OK);
    // Saved explicitly, before the release and before the copy into the corpus.
    FUZZ_CHECK(QuillonFile_Save(f) == QUILLON_OK);
    QuillonFile_Release(f);
    seeds.AddFile(s.name, path);
  }
}

// No writer of ours speaks for the daemon or a proxy, so their replies are laid
// out by hand as the stand-in daemon of lib/connect's tests sends them, each led
// by the harness's byte (fuzz/connect_fuzz.cpp); the scrambled password is the
// login's own writer's.
void MakeConnect(Seeds &seeds) {
  const std::string CRLF = "\r\n";
  const std::string banner =
      "220 Qorvex Authentication Daemon Version 1.10 MKSDisplayProtocol:IPC VNC " +
      std::string("ServerDaemonProtocol:SOAP") + CRLF;
  const std::string login = "331 Password required for alice." + CRLF +
                            "230 User alice logged in." + CRLF;
  // Puts the harness's byte in front, so the seeds below list only the mode and the daemon's
  // bytes.
  auto seed = [&](const char *name, uint8 mode, const std::string &bytes) {
    seeds.Add(name, std::string(1, (char)mode) + bytes);
  };
  seed("banner", 0, banner);
  seed("banner-old", 0,
       "220 Qorvex Authentication Daemon Version 1.0 MKSDisplayProtocol:VNC" + CRLF);
  seed("banner-ssl", 0, "220 Qorvex Authentication Daemon Version 1.10 SSL" + CRLF);
  seed("global-xpas", 1 | 0x08, banner + login + "200 Connect server-vmdb" + CRLF);
  seed("global-pass-refused", 1,
       banner + "331 Password required" + CRLF + "530 Login incorrect." + CRLF);
  seed("connect-ticket", 2 | 0x08 | 0x10,
       banner + login + "630 Ticket Tk7-secret,127.0.0.1,902" + CRLF);
  // A hyphen behind the code means that more lines follow; the line in the middle has no code at
  // all, and the code followed by a blank ends the reply.
  seed("connect-multiline", 2,
       banner + login + "550-Permission denied" + CRLF + "    for /vms/a vm/a.rux" + CRLF +
           "550 end" + CRLF);
  seed("kelda", 3, banner + "230 User alice logged in." + CRLF + "500 Unknown command" + CRLF);
  seed("proxy-service", 4, banner + "200 Connect host.invalid:902" + CRLF);
  seed("local", 1 | 0x20, banner + "200 Connect server-vmdb" + CRLF);
  // The empty line at the end closes the proxy's header; without it the reader would go on waiting
  // for more header lines.
  seed("proxy-tunnel", 5,
       "HTTP/1.1 200 Connection established" + CRLF + "Proxy-agent: tinyproxy/1.11.1" + CRLF +
           CRLF);
  seed("proxy-refused", 5,
       "HTTP/1.0 403 Access violation" + CRLF + "Server: tinyproxy" + CRLF + CRLF);
  seed("replies", 7 | 0x18,
       banner + "230-first" + CRLF + "    second" + CRLF + "230 third" + CRLF + "200 Start a.rux" +
           CRLF);
  seed("replies-small", 7 | 0x08, "230-" + std::string(40, 'x') + CRLF + "230 end" + CRLF);
  // The key and the scrambled text are both ours to free, but only the scrambled text goes into
  // the seed.
  char *key = CnxScrambleKey();
  char *scrambled = CnxScramblePassword("pa55 w0rd", key);
  FUZZ_CHECK(scrambled != nullptr);
  seed("xpas", 6, scrambled);
  free(scrambled);
  free(key);
}

// Grow journals as the grow writes them beside a disk (new extent files, a
// lengthened flat file), with the folder written as the harness's "@", in its
// layout: a byte choosing the disk, the journal, a NUL, the files made beside it.
void MakeDiskOwner(Seeds &seeds) {
  fuzz::Scratch scratch;
  char real[PATH_MAX];
  FUZZ_CHECK(realpath(scratch.Dir().c_str(), real) != nullptr);
  const std::string dir = std::string(real) + "/disk";
  FUZZ_CHECK(mkdir(dir.c_str(), 0700) == 0);
  // The vectors are taken by value because the names in them are changed in place. The pointers
  // handed to the library refer into those strings, so the vectors must not change once a pointer
  // has been taken. Both lists end with a null pointer, and oldBytes has one size for each grown
  // file.
  auto journal = [&](std::vector<std::string> added, std::vector<std::string> grown,
                     std::vector<uint64> oldBytes) {
    std::vector<const char *> a, g;
    for (std::string &f : added) {
      f = dir + "/" + f;
      a.push_back(f.c_str());
    }
    for (std::string &f : grown) {
      f = dir + "/" + f;
      g.push_back(f.c_str());
    }
    a.push_back(nullptr);
    g.push_back(nullptr);
    char *name = nullptr;
    // The library chooses the journal's name and returns it. The file is read and then removed, so
    // that no journal is left lying beside the disk for the next call.
    FUZZ_CHECK(DiskLib_WriteGrowJournal((dir + "/vm.qdsk").c_str(), a.data(), g.data(),
                                        oldBytes.data(), &name) == 0);
    std::string text = qtest::ReadFile(name);
    unlink(name);
    free(name);
    // Every mention of the folder becomes @, so /tmp/x/disk/vm-flat.qdsk turns into @/vm-flat.qdsk
    // and the seed does not depend on where it was made. The search starts over each time and
    // still ends, since an @ cannot contain the folder's name.
    for (size_t at; (at = text.find(dir)) != std::string::npos;) {
      text.replace(at, dir.size(), "@");
    }
    return text;
  };
  const std::string NUL(1, '\0');
  // A monolithic flat disk grown in place, dead before its descriptor said so.
  seeds.Add("flat-grown", std::string(1, '\x04') + journal({}, {"vm-flat.qdsk"}, {1024 * 512}) +
                              NUL + "f notes.txt\n");
  // A split flat disk given a third extent, and a split sparse one two more;
  // files of those names lie beside them, and a convert's folder of a new disk.
  seeds.Add("split-flat-new", std::string(1, '\x02') + journal({"vm-f003.qdsk"}, {}, {}) + NUL +
                                  "f vm-f003.qdsk\nf other.bin\n");
  // Here the journal names two new extents but only the first of them lies beside the disk, so one
  // file of the journal is missing.
  seeds.Add("split-sparse-new", std::string(1, '\x09') +
                                    journal({"vm-s003.qdsk", "vm-s004.qdsk"}, {}, {}) + NUL +
                                    "f vm-s003.qdsk\nl n-flat.qdsk\ns n.qdsk\n");
  // A convert's folder of the disk itself, beside a journal of a monolithic
  // sparse disk.
  seeds.Add("sparse-stage",
            std::string(1, '\x13') + journal({}, {}, {}) + NUL + "l vm-flat.qdsk\ns vm.qdsk\n");
}

// Numbers as the formatters print them, base64 as the encoder writes it, and
// node paths (no writer of ours makes those: laid out by hand).
void MakeUlmString(Seeds &seeds) {
  using ulm::StringLib::String;
  auto text = [](const String &s) { return std::string(s.GetChars(), (size_t)s.GetLength()); };
  String s;
  // Written as a subtraction because 2147483648 by itself does not fit an int, and negating it
  // would give a wider type.
  ulm::StringLib::FormatInt(-2147483647 - 1, s);
  seeds.Add("int-min", text(s));
  ulm::StringLib::FormatHex(0x7fffffffu, s);
  seeds.Add("hex", text(s));
  ulm::StringLib::FormatInt64(-1234567890123456789ll, s);
  seeds.Add("int64", text(s));
  ulm::StringLib::FormatHex64(0xfedcba9876543210ull, s);
  // The 0x is put in front here; the hex seed above is left just as the formatter made it.
  seeds.Add("hex64", "0x" + text(s));
  seeds.Add("blanks", "  +42 \t\r\n");
  const std::string bytes = "any bytes\x01\xff";
  int32 need = 0;
  // Called twice: with no buffer it only tells the size needed, then it fills a buffer of that
  // size.
  ulm::StringLib::Base64Encode((const uint8 *)bytes.data(), (int32)bytes.size(), nullptr, need);
  std::string b64((size_t)need, '\0');
  ulm::StringLib::Base64Encode((const uint8 *)bytes.data(), (int32)bytes.size(), &b64[0], need);
  seeds.Add("base64", b64);
  seeds.Add("path", "/config//vm[12]/device[0x1]/name");
  seeds.Add("path-index", "vm[ 7 ]");
}

// The stand-in's command lines as host services write them: the pipe argument
// formatted as the launch formats it, with the id our hash gives a
// configuration file; the controls the tests pass.
void MakeRuxStandinArgs(Seeds &seeds) {
  // The id is a string of its own that we free once it has been copied into the argument, where it
  // stands twice: in the socket's path and as the VM's name.
  char *id = VmdbVmCfg_HashConfigFile("/home/ana/vms/Build host/Build host.rux", "host-1");
  FUZZ_CHECK(id != nullptr);
  std::string pipe = std::string("pipe=/tmp/qorvex-ana/rux") + id + ";vm=" + id;
  free(id);
  std::string sock;
  std::string vm;
  FUZZ_CHECK(RuxStandinArgs_ParsePipe(pipe, &sock, &vm));
  seeds.Add("pipe", std::string(1, '\0') + pipe);
  // The first byte is 1 for a whole command line, against 0 for a lone pipe argument. A NUL stands
  // between the words but not before the first or after the last, so {"-@", "x"} gives 01, "-@",
  // 00, "x".
  auto line = [](const std::vector<std::string> &words) {
    std::string out = "\x01";
    for (size_t i = 0; i < words.size(); i++) {
      out += (i == 0 ? "" : std::string(1, '\0')) + words[i];
    }
    return out;
  };
  seeds.Add("plain", line({"-@", pipe, "/home/ana/vms/Build host/Build host.rux"}));
  seeds.Add("controls",
            line({"--delay=300", "--listen-after=20", "--fail-power-on=errorText:No room",
                  "--drop-after-mount", "--later", "-@", pipe, "/vm.rux"}));
  seeds.Add("daemon",
            line({"-@", "pipe=/tmp/vmhsdaemon-1000-3/rux0123456789abcdef;vm=0123456789abcdef",
                  "/srv/vm.rux"}));
}

// No writer of ours makes scripts: these are written as a user writes them,
// with the line ends and quoting the engine reads.
void MakeKandorScript(Seeds &seeds) {
  seeds.Add("commands", "# nightly\nstart \"%Path%\"\nsleep %X%\n"
                        "runProgram vm.rux /bin/ls \"-l -a\"  # list\nstop vm.rux\n");
  // The harness defines X as 1, so A becomes 11, and B gets 5 because it has no value yet. The
  // third line uses both, along with a doubled percent sign and a percent sign that is never
  // closed.
  seeds.Add("variables", "set A %X%%X%\r\ndefault B 5\r\nset C %A%-%B%-%%-%open\r\n"
                         "getFile vm.rux out/ C:/a/b.txt\r\n");
  // Line ends of all sorts follow each other, with blank and comment-only lines among them, so the
  // line count is put to the test before the first command is reached.
  seeds.Add("lineEnds", "\n\r\n\r\r  \t# c\rsleep 2147\n\rsleep 2148\rwriteRegistry v k int 5");
  // Read one argument a line: four of them start with -d or -D and count as defines, while
  // "script" and the empty piece after the last line feed do not. One define has no equals sign,
  // and one has it inside quotes.
  seeds.Add("defines", "-dX=1\nscript\n-DNAME=\"a b\"\n-dEMPTY\n-d\"q=\"\n");
}

// No writer of ours makes guest commands, so these records are laid out by hand
// as the harness reads them: target, events, data length, command block.
std::string CdromRecord(uint8 target, uint8 events, uint16 dataLen, const char *cdb) {
  // A record is always 16 bytes: target, events, the data length with its low byte first (4096 is
  // 00 10), and a block of 12. The command is given as hexadecimal text; strtoul moves p past one
  // number at a time, and a command shorter than 12 bytes keeps zeros behind it.
  std::string r;
  r += (char)target;
  r += (char)events;
  r += (char)(dataLen & 0xFF);
  r += (char)(dataLen >> 8);
  std::string block(12, '\0');
  const char *p = cdb;
  for (size_t i = 0; i < block.size() && *p != '\0'; i++) {
    char *end = nullptr;
    block[i] = (char)strtoul(p, &end, 16);
    p = end;
  }
  return r + block;
}

void MakeCdromlib(Seeds &seeds) {
  struct Command {
    uint16 dataLen;
    const char *cdb;
  };
  // The records of one seed go to the same device one after another, so their order matters: the
  // command 1b 00 00 00 02 00 comes once between the two that start with 1e and once after them,
  // and the last record follows all of these.
  const Command emulated[] = {
      {0, "00"},
      {36, "12 00 00 00 24 00"},
      {255, "1a 00 2a 00 ff 00"},
      {8, "25"},
      {4096, "28 00 00 00 00 02 00 00 02 00"},
      {255, "43 02 00 00 00 00 00 00 ff 00"},
      {255, "43 00 02 00 00 00 00 00 ff 00"},
      {16, "42 00 40 01 00 00 00 00 10 00"},
      {2352, "be 00 00 00 00 03 00 00 01 f8 00 00"},
      {2048, "b9 08 00 00 02 05 00 02 15 10 00 00"},
      {40, "46 02 00 00 00 00 00 00 28 00"},
      {0, "1e 00 00 00 01 00"},
      {0, "1b 00 00 00 02 00"},
      {0, "1e 00 00 00 00 00"},
      {0, "1b 00 00 00 02 00"},
      {18, "03 00 00 00 12 00"},
  };
  // The same commands make two seeds that differ only in the target byte.
  for (uint8 target : {1, 2}) {
    std::string bytes;
    for (const Command &c : emulated) {
      bytes += CdromRecord(target, 0, c.dataLen, c.cdb);
    }
    seeds.Add(target == 1 ? "image" : "drive", bytes);
  }
  // The drive's disc goes out and comes back, the status cache runs out, the
  // host holds the drive while the guest ejects, audio plays and pauses.
  seeds.Add("changes", CdromRecord(2, 0x01, 0, "00") + CdromRecord(2, 0x90, 0, "00") +
                           CdromRecord(2, 0x01, 0, "00") + CdromRecord(2, 0x00, 0, "00") +
                           CdromRecord(2, 0x08, 0, "1b 00 00 00 02 00") +
                           CdromRecord(2, 0x58, 0, "1b 00 00 00 02 00") +
                           CdromRecord(2, 0x02, 0, "1b 00 00 00 03 00") +
                           CdromRecord(2, 0x00, 0, "47 00 00 00 02 00 00 10 00 00") +
                           CdromRecord(2, 0x00, 0, "4b 00 00 00 00 00 00 00 00 00") +
                           CdromRecord(2, 0x04, 2048, "28 00 00 00 00 01 00 00 01 00"));
  // The target byte is put together from fields: 3 in the low two bits, a flag in bit 2 and a
  // number from bit 3 up. So 3 | 1 << 3 is 11, 3 | 4 | 1 << 3 is 15, and 3 | 4 | 2 << 3 is 23.
  seeds.Add("raw", CdromRecord(3 | 1 << 3, 0, 4096, "28 00 00 00 00 02 00 00 02 00") +
                       CdromRecord(3 | 4 | 1 << 3, 0, 4096, "28 00 00 00 00 02 00 00 02 00") +
                       CdromRecord(3 | 4 | 2 << 3, 0, 2048, "2a 00 00 00 00 00 00 00 01 00") +
                       CdromRecord(3 | 3 << 3, 0, 0, "1e 00 00 00 01 00") +
                       CdromRecord(3 | 1 << 3, 0, 18, "03 00 00 00 12 00"));
  // Target 0 throughout. One record asks for 0xFFFF bytes, the largest length that the 2-byte
  // field can hold.
  seeds.Add("none", CdromRecord(0, 0, 18, "03 00 00 00 12 00") +
                        CdromRecord(0, 0, 96, "12 00 00 00 60 00") +
                        CdromRecord(0, 0, 0xFFFF, "28 00 00 00 00 00 00 00 01 00") +
                        CdromRecord(0, 0, 8, "46 00 00 00 00 00 00 00 08 00"));
}

// Block maps come from the mapping program outside the system, which has no
// writer of ours: the seeds are laid out from the map text's format.
std::string BlockListSection(const std::string &name, const std::vector<std::string> &extents,
                             const std::vector<std::string> &properties, uint64 size) {
  // The size is whatever the caller gives and is not worked out from the extents, so the two must
  // be kept in step by hand. The count of properties is taken from the list and so always agrees
  // with the lines below it.
  std::string s = "Mapping for file " + name + " (" + std::to_string(size) + " bytes in Size):\n";
  for (const std::string &e : extents) {
    s += e + "\n";
  }
  s += "NUM_PROPERTIES: " + std::to_string(properties.size()) + "\n";
  for (const std::string &p : properties) {
    s += "PROPERTY: " + p + "\n";
  }
  return s;
}

std::string BlockListDisk() {
  // An extent reads [start:length] and then the place on the device, from and to, which must be as
  // far apart as the length: 2048 for 4096 --> 6144. The starts follow on from each other, 0,
  // 2048, 3072 and 6144, and the last extent ends at the total of 8192.
  return BlockListSection(
      "disk.qdsk",
      {"[0:2048] --> [lunA/1:(4096 --> 6144)]", "[2048:1024] --> [<ZERO>/1:(0 --> 1024)]",
       "[3072:3072] --> [   lunB/2:(0 --> 3072)]", "[6144:2048] --> [lunA/1:(0 --> 2048)]"},
      {"CID --- 1a2b", "ddb.adapterType --- lsilogic", "ddb.geometry.cylinders --- 3"}, 8192);
}

void MakeBlockList(Seeds &seeds) {
  seeds.Add("two-sections",
            BlockListSection("other.qdsk", {"[0:512] --> [lunC/1:(0 --> 512)]"}, {}, 512) +
                BlockListDisk());
  seeds.Add("one-extent", BlockListSection("disk.qdsk", {"[0:4096] --> [lun0/1:(0 --> 4096)]"},
                                           {"CID --- 1"}, 4096));
  // The second extent starts at 1024 although the first ends at 512, so 512 units in between are
  // not mapped.
  seeds.Add("skips-ahead",
            BlockListSection("disk.qdsk",
                             {"[0:512] --> [l/1:(0 --> 512)]", "[1024:512] --> [l/1:(0 --> 512)]"},
                             {}, 1536));
  // The section announces one property, but a second line follows, and that one has no separator
  // and no value.
  seeds.Add("short-properties",
            BlockListSection("disk.qdsk", {"[0:512] --> [l/1:(0 --> 512)]"}, {"a --- b"}, 512) +
                "PROPERTY: c\n");
}

void MakeLunquery(Seeds &seeds) {
  const std::string handle = "Handle: 0x1 0x00000000000000aa\n";
  // The harness cuts at the marker line together with the line feed before it and the one after
  // it, 9 characters. The map's text already ends with a line feed of its own, which stays with
  // the map.
  seeds.Add("map", handle + BlockListDisk() + "\n#lease#\n*RESULT* 0\n");
  seeds.Add("lease-lost", handle + BlockListDisk() + "\n#lease#\n*RESULT* 9\n");
  // Without a marker the whole text answers the map query, and the harness supplies a successful
  // lease answer itself.
  seeds.Add("no-such-disk", "*RESULT* 4\n");
  seeds.Add("nonsense", "lunquery: something went wrong\n");
}

// What a remote VM's side sends: no writer of ours makes it, so the messages are
// laid out from the protocol (a 20-byte little-endian header, then the record).
// The first byte picks the device: even a CD-ROM image, odd a floppy image.
std::string RemdevLe32(uint32 v) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    s += (char)(v >> (8 * i));
  }
  return s;
}

std::string RemdevMessage(uint32 type, uint32 param, const std::string &payload,
                          uint16 version = 1) {
  // The header is 4 bytes of magic, 2 of version, 2 zeros, then the type, the parameter and the
  // payload's length at 4 each, 20 in all. The length is taken from the payload, so it is right
  // even in the messages that are meant to be refused for other reasons.
  return RemdevLe32(0xFEEDF00D) + (char)version + (char)(version >> 8) + std::string(2, '\0') +
         RemdevLe32(type) + RemdevLe32(param) + RemdevLe32((uint32)payload.size()) + payload;
}

std::string RemdevCdrom(const std::string &cdb, uint32 dataLen) {
  // The command starts at byte 8 and is padded, or cut, to end at 28, so shorter ones need no
  // padding by the caller. After a number at 28 the record is filled up to 300, the data length
  // stands there, and dataLen zero bytes follow: 4096 of them make a payload of 4400.
  std::string r = RemdevLe32(1) + RemdevLe32(0) + cdb;
  r.resize(28, '\0');
  r += RemdevLe32(1);
  r.resize(300, '\0');
  return r + RemdevLe32(dataLen) + std::string(dataLen, '\0');
}

std::string RemdevFloppy(uint32 op, uint8 opcode, uint8 r, uint32 direction, uint32 count,
                         const std::string &data) {
  // The fields add up to 112 bytes before the data: the direction is at 48, the count at 60, the
  // command's 16 bytes at 64 and the data's size at 108. Count and data are separate, so a
  // transfer can ask for 1024 bytes and carry none.
  std::string q = RemdevLe32(1) + RemdevLe32(0) + RemdevLe32(op) + (char)1 + std::string(15, '\0');
  q += RemdevLe32(0) + std::string(16, '\0') + RemdevLe32(direction) + std::string(8, '\0') +
       RemdevLe32(count);
  std::string cmd(16, '\0');
  cmd[0] = (char)opcode;
  cmd[4] = (char)r;
  cmd[5] = 2;
  cmd[6] = 9;
  q += cmd + std::string(16, '\0') + RemdevLe32(4) + std::string(8, '\0') +
       RemdevLe32((uint32)data.size());
  return q + data;
}

void MakeRemoteDevice(Seeds &seeds) {
  // The length is given because the command has NULs in it; RemdevCdrom adds the zeros that
  // follow.
  const std::string read10("\x28\0\0\0\0\x10\0\0\x02", 9);
  seeds.Add("cdrom", std::string(1, '\0') +
                         RemdevMessage(3, 0, RemdevCdrom(std::string(1, '\0'), 0)) +
                         RemdevMessage(3, 0, RemdevCdrom(read10, 4096)) + RemdevMessage(1, 0, ""));
  // Three things that are wrong in different ways: a message of version 2, one of type 7, and 30
  // bytes without the magic, enough for a full header of 20.
  seeds.Add("cdromBad", std::string(1, '\0') + RemdevMessage(3, 0, "", 2) +
                            RemdevMessage(7, 0, "abc") + std::string(30, '\xEE'));
  seeds.Add("floppy",
            std::string(1, '\1') + RemdevMessage(3, 0, RemdevFloppy(0, 0xE6, 1, 1, 1024, "")) +
                RemdevMessage(3, 0, RemdevFloppy(1, 0xC5, 2, 2, 512, std::string(512, '\x5A'))) +
                RemdevMessage(3, 0, RemdevFloppy(5, 0x04, 1, 0, 0, "")) + RemdevMessage(2, 7, ""));
}

// VM lists as the list manager writes them (a folder, a VM, a team and the
// root), one with a key that needs escapes, and two the writer never makes, laid
// out from the format: a property ahead of its entry, and an eleventh property.
void MakeVmList(Seeds &seeds) {
  fuzz::Scratch dir;
  VMList_Init();
  std::string path = dir.Path("favorites.vmls");
  int slot = VMList_Open(path.c_str(), TRUE);
  FUZZ_CHECK(slot >= 0);
  // Entries collect in the update, and the file changes only when it is committed, so each seed is
  // copied after a commit.
  VMListUpdate *u = VMList_BeginUpdate(slot);
  FUZZ_CHECK(u != nullptr);
  FUZZ_CHECK(VMList_SetEntry(u, "root", nullptr, 0));
  // The ids tie the entries together: the folder has ItemID 1, and the VM below gives 1 as its
  // ParentID, while 0 is the top. The count passed with each list must match its length.
  const VMListProperty folder[] = {{"Type", "2"},   {"DisplayName", "Work"}, {"ParentID", "0"},
                                   {"ItemID", "1"}, {"SeqID", "0"},          {"Expanded", "true"}};
  FUZZ_CHECK(VMList_SetEntry(u, "folder1", folder, 6));
  const VMListProperty vm[] = {{"DisplayName", "Build host"},
                               {"ParentID", "1"},
                               {"ItemID", "2"},
                               {"SeqID", "0"},
                               {"VmPath", "/vm/#1/"},
                               {"IsClone", "false"},
                               {"CfgVersion", "8"},
                               {"GuestOS", "Linux"},
                               {"Dest", "host.example"},
                               {"User", "alice"}};
  // Ten properties, one less than in the eleven.vmls seed below.
  FUZZ_CHECK(VMList_SetEntry(u, "/vms/build/build.rux", vm, 10));
  const VMListProperty team[] = {{"Type", "5"},   {"DisplayName", "Lab"}, {"ParentID", "0"},
                                 {"ItemID", "3"}, {"SeqID", "1"},         {"IsClone", "true"}};
  FUZZ_CHECK(VMList_SetEntry(u, "/vms/lab/lab.vmtm", team, 6));
  FUZZ_CHECK(VMList_CommitUpdate(u));
  seeds.AddFile("favorites.vmls", path);

  // Works on the same slot and file, which is why the first seed was copied before this update was
  // begun.
  u = VMList_BeginUpdate(slot);
  const VMListProperty odd[] = {{"DisplayName", "two\nlines \"quoted\" |bar|"}};
  FUZZ_CHECK(VMList_SetEntry(u, "/vms/odd \"name\"\n.rux", odd, 1));
  FUZZ_CHECK(VMList_CommitUpdate(u));
  seeds.AddFile("escaped.vmls", path);
  VMList_Close(slot);

  // The middle entry of this text also spells its number with a leading zero, vmlist01, beside
  // vmlist1.
  seeds.Add("early-property.vmls",
            "vmlist1.DisplayName = \"lost\"\nvmlist1.config = \"/vms/a.rux\"\n"
            "vmlist01.config = \"/vms/b.rux\"\nvmlist1.SeqID = \"4\"\n");
  std::string eleven = "vmlist1.config = \"/vms/a.rux\"\n";
  // Names run from Pa to Pk with the values 0 to 10, behind the one line that opens the entry.
  for (int i = 0; i < 11; i++) {
    eleven += "vmlist1.P" + std::string(1, (char)('a' + i)) + " = \"" + std::to_string(i) + "\"\n";
  }
  seeds.Add("eleven.vmls", eleven);
}

// Favourites files as the list manager writes them back at its start: from the
// list writer's sample, and from entries that carried no ids.
void MakeVmListMgr(Seeds &seeds) {
  fuzz::Scratch dir;
  FUZZ_CHECK(mkdir(dir.Path(".qorvex").c_str(), 0700) == 0);
  std::string path = dir.Path(".qorvex/favorites.vmls");
  const char *home = getenv("HOME");
  std::string oldHome = home != nullptr ? home : "";
  // The manager looks for the file under HOME, in the .qorvex folder made above, so HOME has to
  // stay changed until the manager is gone and its result is copied.
  setenv("HOME", dir.Dir().c_str(), 1);
  VMList_Init();
  int slot = VMList_Open(path.c_str(), TRUE);
  FUZZ_CHECK(slot >= 0);
  VMListUpdate *u = VMList_BeginUpdate(slot);
  // The entries have no ItemID or SeqID. The VM below still gives 1 as its ParentID, a number that
  // no entry in the file carries.
  const VMListProperty folder[] = {{"Type", "2"}, {"DisplayName", "Work"}, {"Expanded", "true"}};
  FUZZ_CHECK(VMList_SetEntry(u, "folder1", folder, 3));
  const VMListProperty vm[] = {{"DisplayName", "Build \"host\""},
                               {"VmPath", "/vm/#1/"},
                               {"ParentID", "1"},
                               {"GuestOS", "Other Linux"}};
  FUZZ_CHECK(VMList_SetEntry(u, "/vms/build/build.rux", vm, 4));
  const VMListProperty team[] = {{"Type", "5"},
                                 {"DisplayName", "Lab"},
                                 {"IsClone", "TRUE"},
                                 {"Dest", "far"},
                                 {"User", "alice"}};
  FUZZ_CHECK(VMList_SetEntry(u, "/vms/lab/lab.vmtm", team, 5));
  const VMListProperty noPath[] = {{"DisplayName", "gone"}};
  FUZZ_CHECK(VMList_SetEntry(u, "/vms/gone.rux", noPath, 1));
  FUZZ_CHECK(VMList_CommitUpdate(u));
  // The list is closed before the manager opens the same file.
  VMList_Close(slot);
  seeds.AddFile("without-ids.vmls", path);

  VmdbTestPoll poll;
  VmdbDb *db = nullptr;
  FUZZ_CHECK(Vmdb_AllocDb(&db) == VMDB_S_OK);
  VMListMgr *mgr = nullptr;
  // Creating the manager loads the file and writes it back, which is all that is wanted from it.
  FUZZ_CHECK(VMListMgr_Create(db, poll.poll(), &mgr) == VMDB_S_OK);
  VMListMgr_Destroy(mgr);
  // Work that was queued may still refer to the database, so the poll is run dry before the
  // database is freed.
  poll.RunUntilIdle();
  Vmdb_FreeDb(db);
  seeds.AddFile("loaded.vmls", path);
  setenv("HOME", oldHome.c_str(), 1);
}

// Property lists of every type that the byte form carries, written by the
// list's own writer.
void MakePropertyList(Seeds &seeds) {
  FUZZ_CHECK(QuillonHandleTypes_Init() == QUILLON_OK);
  struct Sample {
    const char *name;
    // Fills a new, empty list; the loop below does the creating and writing, so a sample is only a
    // name and its values.
    std::function<void(QuillonPropertyList *)> fill;
  };
  // Starts with a zero byte, so the length has to go along with it.
  const uint8 blob[] = {0, 1, 0xFE, 0xFF, 'q'};
  const Sample samples[] = {
      {"int-string",
       [](QuillonPropertyList *l) {
         QuillonPropertyList_SetInt(l, 1, 7);
         QuillonPropertyList_SetString(l, 2, "abc");
       }},
      {"every-type",
       [&](QuillonPropertyList *l) {
         QuillonPropertyList_SetInt(l, 63000, -3);
         QuillonPropertyList_SetString(l, 63002, "Error: a <text> & more");
         QuillonPropertyList_SetBool(l, 64006, TRUE);
         QuillonPropertyList_SetInt64(l, 18007, (int64)1 << 40);
         QuillonPropertyList_SetBlob(l, 51002, sizeof blob, blob);
         QuillonPropertyList_SetString(l, 63034, "");
       }},
      {"repeated-id",
       [](QuillonPropertyList *l) {
         QuillonPropertyEntry *e;
         for (const char *s : {"/vm/a.rux", "/vm/b.rux", "/vm/c.rux"}) {
           // Append adds another entry under an id that is there already, so one id ends up with
           // three values. The entry keeps the pointer it is given, so each text is a heap copy
           // and not the literal.
           QuillonPropertyList_Append(l, 63034, 2, &e);
           e->value.s = strdup(s);
         }
       }},
  };
  for (const Sample &s : samples) {
    QuillonHandle list = 0;
    FUZZ_CHECK(QuillonPropertyList_Create(&list) == QUILLON_OK);
    // The handle is only a number; the record behind it leads to the list itself, which fill
    // needs, and is also what the writer takes.
    QuillonHandleRecord *rec = QuillonHandle_Lookup(list, QUILLON_HANDLETYPE_PROPERTY_LIST, NULL);
    s.fill(static_cast<QuillonPropertyList *>(rec->privateData));
    int32 size = 0;
    uint8 *bytes = nullptr;
    FUZZ_CHECK(QuillonPropertyList_Serialize(rec, FALSE, &size, &bytes) == QUILLON_OK);
    seeds.Add(s.name, std::string(reinterpret_cast<char *>(bytes), (size_t)size));
    free(bytes);
    QuillonHandle_Release(list);
  }
}

// Configuration files as the binding's own writer leaves them: a VM file with
// every section that is no device (old and new key names), one with every kind
// of device, a preference file with the list-like preferences and hints, and
// host settings.
void MakeVmdbVmCfg(Seeds &seeds) {
  typedef std::vector<std::pair<const char *, const char *>> Entries;
  // The lists have gaps: shared folders 0 and 2 without 1, only the third opened object, only the
  // sixth recent destination. A reader that stops at the first missing number would not see the
  // later ones. The hints also mix upper and lower case in their prefix.
  const std::vector<std::pair<const char *, Entries>> files = {
      {"vm8.rux",
       {{"config.version", "8"},
        {"virtualHW.version", "4"},
        {"displayName", "Test VM"},
        {"guestOS", "WinXP"},
        {"autostart", "TRUE"},
        {"autostop", "softsuspend"},
        {"workingDir", "/work"},
        {"snapshot.action", "keep"},
        {"priority.grabbed", "idle"},
        {"powerType.reset", "soft"},
        {"sharedFolder.maxNum", "3"},
        {"sharedFolder0.present", "TRUE"},
        {"sharedFolder0.hostPath", "/a"},
        {"sharedFolder2.present", "TRUE"},
        {"sharedFolder2.expiration", "session"},
        {"toolScripts.afterResume", "TRUE"},
        {"isolation.tools.setGUIOptions.disable", "TRUE"},
        {"quillonFile", "vm.ruxf"},
        {"MemTrimRate", "0"}}},
      {"vm7.rux",
       {{"config.version", "7"},
        {"snapshot.version", "1"},
        {"guestOS", "nt4"},
        {"redoLogDir", "/redo"},
        {"undopoint.action", "autoCommit"},
        {"undopoint.disableSnapshots", "TRUE"}}},
      {"devices.rux",
       {{"config.version", "8"},
        {"virtualHW.version", "3"},
        {"numvcpus", "2"},
        {"memsize", "512"},
        {"scsi0.present", "TRUE"},
        {"scsi0.virtualDev", "lsilogic"},
        {"scsi0:0.present", "TRUE"},
        {"scsi0:0.fileName", "s.qdsk"},
        {"scsi0:1.present", "TRUE"},
        {"scsi0:1.deviceType", "scsi-passthru"},
        {"scsi1:15.present", "TRUE"},
        {"scsi1:15.deviceType", "scsi-passthru-rdm"},
        {"ide0:0.present", "TRUE"},
        {"ide0:0.deviceType", "plainDisk"},
        {"ide1:0.present", "TRUE"},
        {"ide1:0.deviceType", "cdrom-image"},
        {"ide1:0.fileName", "a.iso"},
        {"ide1:1.present", "TRUE"},
        {"ide1:1.fileName", "auto detect"},
        {"ide1:1.deviceType", "atapi-cdrom"},
        {"floppy1.present", "TRUE"},
        {"floppy1.fileType", "file"},
        {"ethernet0.present", "TRUE"},
        {"ethernet0.connectionType", "custom"},
        {"ethernet0.vnet", "brix2"},
        {"ethernet0.addressType", "static"},
        {"ethernet0.address", "00:50:56:00:00:01"},
        {"ethernet1.present", "TRUE"},
        {"ethernet1.virtualDev", "E1000"},
        {"ethernet1.connectionType", "pvn"},
        {"sound.present", "TRUE"},
        {"sound.fileName", "-1"},
        {"serial0.present", "TRUE"},
        {"serial0.fileType", "pipe"},
        {"parallel2.present", "TRUE"},
        {"mouse.hostType", "PS/2"}}},
      {"settings.cfg",
       {{"prefrux.useRecommendedLockedMemSize", "FALSE"},
        {"prefrux.allVMMemoryLimit", "512"},
        {"lockout.enabled", "TRUE"},
        {"autoStart.DefaultContinueWhenToolsRun", "FALSE"},
        {"mainMem.partialLazySave", "FALSE"},
        {"priority.grabbed", "idle"}}},
      {"prefs.cfg",
       {{"pref.hotkey.control", "default"},
        {"pref.hotkey.shift", "true"},
        {"prefrux.defaultVMPath", "/vms"},
        {"pref.view.navBar.width", "310"},
        {"pref.view.toolbars.power.items.count", "2"},
        {"pref.view.toolbars.power.item0.id", "on"},
        {"pref.view.toolbars.power.item1.id", "off"},
        {"pref.console.openedObj.maxNum", "3"},
        {"pref.console.openedObj2.present", "TRUE"},
        {"pref.console.openedObj2.path", "/vms/a.rux"},
        {"pref.mruDest.maxItems", "6"},
        {"pref.mruDest5.present", "TRUE"},
        {"pref.mruDest5.destString", "far"},
        {"pref.vmtuvel.maxVMPos", "2"},
        {"pref.vmtuvel.vmPos1.index", "3"},
        {"pref.vmtuvel.vmPos1.geometry", "10x20"},
        {"hints.hideAll", "TRUE"},
        {"hint.welcome", "TRUE"},
        {"HINT.tools", "false"}}},
  };
  fuzz::Scratch dir;
  for (const auto &f : files) {
    Dictionary *dict = Dictionary_Create();
    for (const auto &e : f.second) {
      // The value comes first and the name is built from the format, so each pair is passed the
      // other way round. The "%s" keeps a percent sign in a name from being taken as a conversion.
      Dictionary_SetStringFmt(dict, e.second, "%s", e.first);
    }
    std::string path = dir.Path(f.first);
    FUZZ_CHECK(Dictionary_Write(dict, path.c_str()));
    Dictionary_Free(dict);
    seeds.AddFile(f.first, path);
  }
}

// Channel streams made by the message constructors: replies (first byte 0)
// and requests (first byte 1).
void MakeQuillonMsg(Seeds &seeds) {
  // A request is always 39 bytes here. The number in body is written into it, but no bytes are
  // added for it, so a request can announce 4 more bytes, or 0xFFFFFFFF, that it does not bring
  // along.
  auto request = [](uint32 op, uint32 cookie, uint32 body) {
    char *m = QuillonMsg_NewRequest(39, op, cookie, 0);
    QuillonMsg_PutUint32(m, 39, QUILLONMSG_REQUEST_LENGTH, body);
    std::string s(m, 39);
    free(m);
    return s;
  };
  // A reply is made from the request it answers, so a request with the same cookie is built first.
  // An empty body is passed as a null pointer with length 0, and the constructor reports the
  // finished size.
  auto reply = [&](uint32 cookie, uint32 error, const std::string &body) {
    std::string req = request(1, cookie, 0);
    uint32 size = 0;
    char *m = QuillonMsg_NewReply(req.data(), error, 7, 0, (uint32)body.size(),
                                  body.empty() ? nullptr : body.data(), &size);
    std::string s(m, size);
    free(m);
    return s;
  };
  std::string bad = reply(3, 0, "");
  // Flipping bits in the first byte is enough to spoil the magic; the rest of the message stays as
  // it was. A good reply follows it in the seed.
  bad[0] ^= 0x5a;
  seeds.Add("replies", std::string(1, '\0') + reply(1, 0, "") + reply(2, 0, "body bytes") +
                           reply(3, 3006, ""));
  seeds.Add("reply-bad-magic", std::string(1, '\0') + bad + reply(3, 0, ""));
  seeds.Add("requests", std::string(1, '\1') + request(1, 5, 0) + request(2, 6, 4) +
                            request(4, 7, 0xFFFFFFFFu));
}

// What a remote listener sends a VM's connection: replies (an open reply with
// its power state), a request of its own, a header alone, a bad magic and a
// message over the limit.
void MakeQuillonProxy(Seeds &seeds) {
  auto request = [](uint32 op, uint32 cookie) {
    char *m = QuillonMsg_NewRequest(39, op, cookie, 0);
    std::string s(m, 39);
    free(m);
    return s;
  };
  auto reply = [&](uint32 cookie, uint32 error, const std::string &body) {
    std::string req = request(46, cookie);
    uint32 size = 0;
    char *m = QuillonMsg_NewReply(req.data(), error, 0, 0, (uint32)body.size(),
                                  body.empty() ? nullptr : body.data(), &size);
    std::string s(m, size);
    free(m);
    return s;
  };
  std::string state("\x02\0\0\0", 4);
  // Cut down to 15 bytes, then both length fields are set to match, 15 for the header and 0 for
  // the body. The message is therefore complete in itself and not a truncated one.
  std::string headerOnly = reply(1, 0, "").substr(0, 15);
  QuillonMsg_PutUint32(&headerOnly[0], 15, QUILLONMSG_OFF_HEADER_LENGTH, 15);
  QuillonMsg_PutUint32(&headerOnly[0], 15, QUILLONMSG_OFF_BODY_LENGTH, 0);
  std::string bad = reply(2, 0, state);
  bad[0] ^= 0x5a;
  std::string huge = reply(3, 0, "");
  // Only the length field says 1048576; the bytes are not there, so a reader has to refuse the
  // message from its header.
  QuillonMsg_PutUint32(&huge[0], huge.size(), QUILLONMSG_OFF_BODY_LENGTH, 1024u * 1024u);
  seeds.Add("open-reply", reply(1, 0, state) + reply(2, 3008, ""));
  seeds.Add("request-then-reply", request(1, 9) + headerOnly + reply(1, 0, state));
  seeds.Add("bad-magic", bad + reply(2, 0, state));
  seeds.Add("too-long", reply(1, 0, state) + huge);
}

void MakeQuillonGuest(Seeds &seeds) {
  // Uses the message layer's own function, so the byte order is the one that the replies have.
  auto word = [](uint32 v) {
    std::string w(4, '\0');
    QuillonMsg_PutUint32(&w[0], 4, 0, v);
    return w;
  };
  std::string nul(1, '\0');
  // The first byte picks the operation in the harness's table.
  seeds.Add("program", std::string(1, '\0') + word(7) + word(1234));
  seeds.Add("registry-string", std::string(1, '\2') + "value" + nul);
  seeds.Add("exists", std::string(1, '\3') + std::string(1, '\1'));
  seeds.Add("shared-folder",
            std::string(1, '\6') + word(3) + word(0) + word(5) + "abc" + nul + "/host" + nul);
}

// Snapshot requests as the automation library lays them out: name and
// description, a name alone, neither.
void MakeRuxStandinRequest(Seeds &seeds) {
  auto body = [](uint32 options, const char *name, const char *description) {
    size_t n = name != nullptr ? strlen(name) : 0;
    size_t d = description != nullptr ? strlen(description) : 0;
    // 14 bytes of fixed fields and two texts with a NUL each make 16 + n + d. The buffer starts
    // out as zeros, so the NULs need no writing. For the name "s" alone that is 17 bytes: the s at
    // 14 and the two NULs at 15 and 16.
    std::string b(16 + n + d, '\0');
    QuillonMsg_PutUint32(&b[0], b.size(), 0, options);
    b[5] = 1;
    // The two lengths leave out the closing NULs, while at moves past the name's NUL below.
    QuillonMsg_PutUint32(&b[0], b.size(), 6, (uint32)n);
    QuillonMsg_PutUint32(&b[0], b.size(), 10, (uint32)d);
    size_t at = 14;
    if (name != nullptr) {
      memcpy(&b[at], name, n);
      at += n + 1;
    }
    if (description != nullptr) {
      memcpy(&b[at], description, d);
    }
    RuxStandinTakeRequest req;
    FUZZ_CHECK(RuxStandinRequest_ParseTake((const uint8 *)b.data(), b.size(), &req));
    return b;
  };
  seeds.Add("take", body(0, "Before the upgrade", "Tools installed"));
  seeds.Add("take-name", body(5, "s", nullptr));
  seeds.Add("take-none", body(0, nullptr, nullptr));
}

const std::map<std::string, std::function<void(Seeds &)>> &Makers() {
  // The name is both the seed folder and the word for the command line, so it must be the
  // harness's own. A maker that is not listed never runs. The map is sorted by name, so the makers
  // run in that order and not in the one written here.
  static const std::map<std::string, std::function<void(Seeds &)>> makers = {
      {"blockList", MakeBlockList},
      {"cdromlib", MakeCdromlib},
      {"checkpoint", MakeCheckpoint},
      {"codeSet", MakeCodeSet},
      {"connect", MakeConnect},
      {"cryptoAttrList", MakeCryptoAttrList},
      {"dataKey", MakeDataKey},
      {"descriptor", MakeDescriptor},
      {"dictionary", MakeDictionary},
      {"diskOwner", MakeDiskOwner},
      {"encFile", MakeEncFile},
      {"hostDisk", MakeHostDisk},
      {"ipc", MakeIpc},
      {"lunquery", MakeLunquery},
      {"keyLocator", MakeKeyLocator},
      {"keySafe", MakeKeySafe},
      {"lockFile", MakeLockFile},
      {"msgCatalog", MakeMsgCatalog},
      {"partition", MakePartition},
      {"preference", MakePreference},
      {"propertyList", MakePropertyList},
      {"quillonMsg", MakeQuillonMsg},
      {"quillonProxy", MakeQuillonProxy},
      {"quillonGuest", MakeQuillonGuest},
      {"quillonFile", MakeQuillonFile},
      {"remoteDevice", MakeRemoteDevice},
      {"kandorScript", MakeKandorScript},
      {"ruxStandinArgs", MakeRuxStandinArgs},
      {"ruxStandinRequest", MakeRuxStandinRequest},
      {"secPolicy", MakeSecPolicy},
      {"snapshot", MakeSnapshot},
      {"ulmString", MakeUlmString},
      {"undopoint", MakeUndopoint},
      {"sparse", MakeSparse},
      {"vmdbCnxProto", MakeVmdbCnxProto},
      {"vmdbPipeBuf", MakeVmdbPipeBuf},
      {"vmclient", MakeVmclient},
      {"vmhsUtilFile", MakeVmhsUtilFile},
      {"vmdbQuery", MakeVmdbQuery},
      {"vmList", MakeVmList},
      {"vmListMgr", MakeVmListMgr},
      {"vmdbVmCfg", MakeVmdbVmCfg},
      {"vmhsHostInfo", MakeVmhsHostInfo},
      {"vpc", MakeVpc},
      {"ulmAccountStore", MakeUlmAccountStore},
      {"ulmSocketIO", MakeUlmSocketIO},
      {"ulmTokenScan", MakeUlmTokenScan},
      {"xmlLoader", MakeXmlLoader},
  };
  return makers;
}

} // namespace

int main(int argc, char **argv) {
  // Comes before any maker, as they all use the libraries that the hooks are meant for.
  FuzzHooks_Install();
  if (argc < 2) {
    fprintf(stderr, "usage: %s <corpus folder> [module...]\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  // Empty when no module is named, which the loop takes to mean all of them.
  std::vector<std::string> wanted(argv + 2, argv + argc);
  int made = 0;
  for (const auto &maker : Makers()) {
    // Names that match no maker are passed over without a message.
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), maker.first) == wanted.end()) {
      continue;
    }
    std::string dir = root + "/" + maker.first;
    // Only the folders of the chosen modules are emptied, so naming one module leaves the others'
    // seeds alone. Removing the old folder first keeps seeds that are no longer made from staying
    // behind.
    qtest::RemoveTree(dir);
    std::filesystem::create_directories(dir);
    Seeds seeds(dir);
    maker.second(seeds);
    // The harnesses end each input with the same call; here each maker counts as one input.
    fuzz::EndInput();
    printf("%s\n", dir.c_str());
    made++;
  }
  // Fails only when nothing was made at all: one good name among several unknown ones still gives
  // 0.
  return made > 0 ? 0 : 1;
}
