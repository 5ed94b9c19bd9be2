// The map from string keys to fixed-size values: chained buckets indexed by the
// key's Hash. An entry is one block holding its key (an owned copy), its link
// and the value bytes. The table grows to (2 × count) / load factor buckets when
// a new entry would pass the threshold; it never shrinks.
#include <cstring>
#include <new>

#include "lib/ulm/ulmString.h"
#include "lib/ulm/ulmStringInt.h"

namespace ulm {
namespace StringLib {

// One map entry, with its value bytes lying directly behind the struct in the same allocation.
// Entries must therefore be made by StringMapNewEntry and released by StringMapFreeEntry. The
// value has no type here, so it is only moved with memcpy.
struct StringMapEntry {
  String key;
  StringMapEntry *next;

  uint8 *Value() { return reinterpret_cast<uint8 *>(this + 1); }
};

static StringMapEntry *StringMapNewEntry(const String &key, const void *value, int32 size) {
  void *block = ::operator new(sizeof(StringMapEntry) + (size_t)size);
  StringMapEntry *e = new (block) StringMapEntry{String(COPY, key), nullptr};
  memcpy(e->Value(), value, (size_t)size);
  return e;
}

// Undoes the placement new by hand: the destructor frees the key's characters, then the raw block
// goes, value bytes included.
static void StringMapFreeEntry(StringMapEntry *e) {
  e->~StringMapEntry();
  ::operator delete(e);
}

// Truncates: 16 buckets at 0.75 give 12, but 1 bucket gives 0, so the first Put already calls
// Grow, which makes (int32)(2 / 0.75) = 2 buckets with threshold 1.
static int32 StringMapThreshold(int32 buckets, float loadFactor) {
  return (int32)((float)buckets * loadFactor);
}

StringMapImpl::StringMapImpl(int32 valueSize, int32 bucketCount, float loadFactor)
    : valueSize(valueSize < 0 ? 0 : valueSize),
      bucketCount(bucketCount < 1 ? 1 : bucketCount),
      count(0),
      // A factor that is not positive would grow the table without end.
      loadFactor(loadFactor > 0.0f ? loadFactor : 0.75f) {
  // The trailing parentheses zero the array, and Find relies on null to end a chain. The
  // parameters hide the members, so this-> is needed to get the corrected values.
  buckets = new StringMapEntry *[(size_t)this->bucketCount]();
  threshold = StringMapThreshold(this->bucketCount, this->loadFactor);
}

StringMapImpl::~StringMapImpl() {
  Clear();
  delete[] buckets;
}

void StringMapImpl::ToString(String &out) {
  FormatObjectName(out, this, "StringMapImpl");
}

// The link that points at key's entry, or at the null that ends its chain.
StringMapEntry **StringMapImpl::Find(const String &key) {
  int32 h = Hash(key.GetChars(), key.GetLength());
  // Hash clears bit 31, so the remainder is never negative.
  StringMapEntry **link = &buckets[h % bucketCount];
  while (*link != nullptr) {
    const String &k = (*link)->key;
    // Comparing lengths first keeps memcmp inside both keys, which may hold NUL bytes or lack a
    // final one.
    if (k.GetLength() == key.GetLength() &&
        memcmp(k.GetChars(), key.GetChars(), (size_t)key.GetLength()) == 0) {
      break;
    }
    link = &(*link)->next;
  }
  // Handing back the link rather than the entry lets Remove unlink the head of a chain and a later
  // entry in the same way.
  return link;
}

void StringMapImpl::Grow(int32 newCount) {
  // Doubling in 64 bits cannot overflow, and the cap below keeps the float within int32 range for
  // the cast.
  float wanted = (float)(2 * (int64)newCount) / loadFactor;
  const float kMost = (float)(INT32_MAX / 16);
  int32 newBuckets = wanted >= kMost ? (int32)kMost : (int32)wanted;
  // Once the cap is reached the table stays as it is, and Put goes on with longer chains.
  if (newBuckets <= bucketCount) {
    return;
  }
  StringMapEntry **table = new StringMapEntry *[(size_t)newBuckets]();
  for (int32 b = 0; b < bucketCount; b++) {
    StringMapEntry *e = buckets[b];
    while (e != nullptr) {
      StringMapEntry *next = e->next;
      int32 h = Hash(e->key.GetChars(), e->key.GetLength()) % newBuckets;
      // Entries are relinked, not copied, so their addresses survive. Pushing at the head changes
      // the iteration order.
      e->next = table[h];
      table[h] = e;
      e = next;
    }
  }
  delete[] buckets;
  buckets = table;
  bucketCount = newBuckets;
  threshold = StringMapThreshold(newBuckets, loadFactor);
}

StringMapImpl *StringMapImpl::Copy() const {
  StringMapImpl *copy = new StringMapImpl(valueSize, bucketCount, loadFactor);
  for (int32 b = 0; b < bucketCount; b++) {
    // Appending at the tail keeps each chain's order, whereas Put would insert at the head and
    // reverse it.
    StringMapEntry **tail = &copy->buckets[b];
    for (StringMapEntry *e = buckets[b]; e != nullptr; e = e->next) {
      *tail = StringMapNewEntry(e->key, e->Value(), valueSize);
      tail = &(*tail)->next;
    }
  }
  copy->count = count;
  copy->threshold = threshold;
  return copy;
}

Bool StringMapImpl::Put(const String &key, const void *value, void *oldValue) {
  StringMapEntry **link = Find(key);
  if (*link != nullptr) {
    if (oldValue != nullptr) {
      memcpy(oldValue, (*link)->Value(), (size_t)valueSize);
    }
    memcpy((*link)->Value(), value, (size_t)valueSize);
    return TRUE;
  }
  int32 newCount = count + 1;
  if (newCount > threshold) {
    Grow(newCount);
  }
  StringMapEntry *e = StringMapNewEntry(key, value, valueSize);
  // Grow may have replaced the table, so the link from Find can be stale and the bucket is worked
  // out afresh.
  int32 h = Hash(key.GetChars(), key.GetLength()) % bucketCount;
  e->next = buckets[h];
  buckets[h] = e;
  count = newCount;
  return FALSE;
}

Bool StringMapImpl::Get(const String &key, void *value) {
  StringMapEntry *e = *Find(key);
  if (e == nullptr) {
    return FALSE;
  }
  if (value != nullptr) {
    memcpy(value, e->Value(), (size_t)valueSize);
  }
  return TRUE;
}

Bool StringMapImpl::Remove(const String &key, void *value) {
  StringMapEntry **link = Find(key);
  StringMapEntry *e = *link;
  if (e == nullptr) {
    return FALSE;
  }
  if (value != nullptr) {
    memcpy(value, e->Value(), (size_t)valueSize);
  }
  *link = e->next;
  count--;
  // The key is not read after Find, so it may be one that Next returned; from here on such a key
  // dangles.
  StringMapFreeEntry(e);
  return TRUE;
}

void StringMapImpl::Clear() {
  for (int32 b = 0; b < bucketCount; b++) {
    StringMapEntry *e = buckets[b];
    while (e != nullptr) {
      StringMapEntry *next = e->next;
      StringMapFreeEntry(e);
      e = next;
    }
    // The bucket array keeps its size, and null heads leave the map ready for use.
    buckets[b] = nullptr;
  }
  count = 0;
}

class StringMapIteratorImpl : public virtual _StringMapIterator {
 public:
  // Bucket 0 can be read at once because the map's constructor guarantees at least one bucket.
  explicit StringMapIteratorImpl(StringMapImpl *map)
      : active(TRUE), map(map), bucket(0), next(map->buckets[0]) {}
  void ToString(String &out) override { FormatObjectName(out, this, "StringMapIteratorImpl"); }
  Bool Next(String &key, void *value) override;

 private:
  Bool active;
  StringMapImpl *map;
  int32 bucket;
  StringMapEntry *next;
};

Bool StringMapIteratorImpl::Next(String &key, void *value) {
  if (!active) {
    return FALSE;
  }
  while (next == nullptr) {
    if (++bucket >= map->bucketCount) {
      // Latches the end, so later calls return before bucket is advanced again.
      active = FALSE;
      return FALSE;
    }
    next = map->buckets[bucket];
  }
  StringMapEntry *e = next;
  key.Assign(REFER, e->key);
  if (value != nullptr) {
    memcpy(value, e->Value(), (size_t)map->valueSize);
  }
  // The iterator already holds the following entry, so removing that one from the map would leave
  // it pointing at freed memory.
  next = e->next;
  return TRUE;
}

_StringMapIterator *StringMapImpl::NewIterator() {
  return new StringMapIteratorImpl(this);
}

_StringMap *NewStringMap(int32 valueSize, int32 bucketCount, float loadFactor) {
  return new StringMapImpl(valueSize, bucketCount, loadFactor);
}

} // namespace StringLib
} // namespace ulm
