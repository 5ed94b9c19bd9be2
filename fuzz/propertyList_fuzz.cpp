// Property lists in their byte form: whatever the bytes hold, reading them ends
// with a status and never reads past the buffer or a record. A list that was
// read is read entry by entry, written again, and what was written reads back.
#include <cstdlib>

#include "apps/lib/quillon/quillonHandleInt.h"
#include "apps/lib/quillon/quillonPropertyList.h"
#include "fuzz/fuzzUtil.h"

// Reads every entry through the typed accessor of its type.
static void PropertyListFuzzReadAll(QuillonPropertyList *list) {
  for (QuillonPropertyEntry *e = list->head; e != nullptr; e = e->next) {
    int32 i;
    Bool b;
    int64 l;
    char *s = nullptr;
    int32 size = 0;
    uint8 *bytes = nullptr;
    QuillonPropertyList_GetInt(list, e->id, 0, &i);
    QuillonPropertyList_GetBool(list, e->id, 0, &b);
    QuillonPropertyList_GetInt64(list, e->id, 0, &l);
    QuillonPropertyList_GetString(list, e->id, 0, &s);
    QuillonPropertyList_GetBlob(list, e->id, 0, &size, &bytes);
    free(s);
    free(bytes);
  }
}

static QuillonHandleRecord *PropertyListFuzzNew(QuillonHandle *id) {
  FUZZ_CHECK(QuillonPropertyList_Create(id) == QUILLON_OK);
  return QuillonHandle_Lookup(*id, QUILLON_HANDLETYPE_PROPERTY_LIST, nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = QuillonHandleTypes_Init() == QUILLON_OK;
  FUZZ_CHECK(ready);
  if (size > 1 << 20) {
    return 0; // a bound of the harness: a megabyte of records is plenty
  }
  QuillonHandle first = 0;
  QuillonHandleRecord *rec = PropertyListFuzzNew(&first);
  if (QuillonPropertyList_Deserialize(rec, data, (int32)size) == QUILLON_OK) {
    QuillonPropertyList *list = static_cast<QuillonPropertyList *>(rec->privateData);
    PropertyListFuzzReadAll(list);
    int32 outSize = 0;
    uint8 *out = nullptr;
    // A list read from bytes holds no handle, so it can always be written.
    FUZZ_CHECK(QuillonPropertyList_Serialize(rec, FALSE, &outSize, &out) == QUILLON_OK);
    if (out != nullptr) {
      QuillonHandle second = 0;
      QuillonHandleRecord *again = PropertyListFuzzNew(&second);
      FUZZ_CHECK(QuillonPropertyList_Deserialize(again, out, outSize) == QUILLON_OK);
      QuillonHandle_Release(second);
      free(out);
    }
  } else {
    // A refused input leaves nothing behind.
    FUZZ_CHECK(static_cast<QuillonPropertyList *>(rec->privateData)->head == nullptr);
  }
  QuillonHandle_Release(first);
  fuzz::EndInput();
  return 0;
}
