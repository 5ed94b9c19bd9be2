// VM list files: the user's favourites file is a dictionary that users and
// other programs may have written. The input is the file; it is read, looked
// up, updated (every entry set again, the first removed, one added whose key
// holds a line break and quotes) and read back. Reading never fails on the
// input, the update is written, the added key comes back as it was, and a list
// that went through our writer reads the same after it is written again.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzUtil.h"
#include "lib/vmlist/vmList.h"

static const char vmListFuzzKey[] = "/vms/odd \"name\"\nvmlist1.config = \"x\"";

// The entries as text, one line each: number-free, so that renumbering is no change.
static std::vector<std::string> VMListFuzzRead(int slot) {
  VMListEntry *entries = nullptr;
  int count = VMList_ReadAll(slot, &entries);
  std::vector<std::string> lines;
  for (int i = 0; i < count; i++) {
    std::string line = entries[i].key;
    for (int32 p = 0; p < entries[i].propCount; p++) {
      line += std::string("\n") + entries[i].props[p].name + "=" + entries[i].props[p].value;
    }
    lines.push_back(line);
  }
  VMList_FreeEntries(entries, count);
  return lines;
}

// Every entry with its properties given again, the first one removed and the
// odd one added; the number of entries the file then holds. An entry whose key
// an earlier one already has takes its properties into that one, so only the
// first of each key is sure to keep within the ten.
static size_t VMListFuzzRewrite(int slot) {
  VMListEntry *entries = nullptr;
  int count = VMList_ReadAll(slot, &entries);
  if (count > 0) {
    VMListEntry *found = VMList_FindEntry(slot, entries[0].key);
    FUZZ_CHECK(found != nullptr);
    VMList_FreeEntries(found, 1);
  }
  VMListUpdate *u = VMList_BeginUpdate(slot);
  FUZZ_CHECK(u != nullptr);
  for (int i = 0; i < count; i++) {
    std::vector<VMListProperty> props;
    for (int32 p = 0; p < entries[i].propCount; p++) {
      props.push_back({entries[i].props[p].name, entries[i].props[p].value});
    }
    bool firstOfKey = true;
    for (int j = 0; j < i; j++) {
      firstOfKey = firstOfKey && strcmp(entries[j].canonicalKey, entries[i].canonicalKey) != 0;
    }
    Bool set = VMList_SetEntry(u, entries[i].key, props.data(), (int)props.size());
    FUZZ_CHECK(set || !firstOfKey || entries[i].key[0] == '\0');
  }
  std::vector<std::string> left;
  for (int i = 0; i < count; i++) {
    if (strcmp(entries[i].canonicalKey, entries[0].canonicalKey) != 0) {
      left.push_back(entries[i].canonicalKey);
    }
  }
  if (count > 0) {
    FUZZ_CHECK(VMList_RemoveEntry(u, entries[0].key));
  }
  const VMListProperty odd[] = {{"DisplayName", vmListFuzzKey}};
  VMList_SetEntry(u, vmListFuzzKey, odd, 1);
  FUZZ_CHECK(VMList_CommitUpdate(u));
  VMList_FreeEntries(entries, count);
  bool oddThere = false;
  for (const std::string &key : left) {
    oddThere = oddThere || key == vmListFuzzKey;
  }
  return left.size() + (oddThere ? 0 : 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  std::string path = dir.Write("favorites.vmls", data, size);
  VMList_Init();
  int slot = VMList_Open(path.c_str(), FALSE);
  FUZZ_CHECK(slot >= 0);

  size_t expected = VMListFuzzRewrite(slot);
  std::vector<std::string> written = VMListFuzzRead(slot);
  FUZZ_CHECK(written.size() == expected);
  VMListEntry *odd = VMList_FindEntry(slot, vmListFuzzKey);
  FUZZ_CHECK(odd != nullptr && strcmp(odd->key, vmListFuzzKey) == 0);
  VMList_FreeEntries(odd, 1);

  VMListUpdate *u = VMList_BeginUpdate(slot);
  FUZZ_CHECK(u != nullptr && VMList_CommitUpdate(u));
  FUZZ_CHECK(VMListFuzzRead(slot) == written);

  VMList_Close(slot);
  fuzz::EndInput();
  return 0;
}
