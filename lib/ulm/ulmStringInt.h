// The string map behind NewStringMap, for the library's own files and tests.
#pragma once

#include "lib/ulm/ulmString.h"

namespace ulm {
namespace StringLib {

struct StringMapEntry;

class StringMapImpl : public virtual _StringMap {
 public:
  StringMapImpl(int32 valueSize, int32 bucketCount, float loadFactor);
  StringMapImpl(const StringMapImpl &) = delete;
  StringMapImpl &operator=(const StringMapImpl &) = delete;
  ~StringMapImpl() override;
  void ToString(String &out) override;
  Bool Put(const String &key, const void *value, void *oldValue) override;
  Bool Get(const String &key, void *value) override;
  Bool Remove(const String &key, void *value) override;
  void Clear() override;
  _StringMapIterator *NewIterator() override;
  // A new map with the same buckets and the same entries in the same order, so
  // that it iterates exactly as this one does. Values are copied as bytes.
  StringMapImpl *Copy() const;

  int32 GetBucketCount() const { return bucketCount; }
  int32 GetCount() const { return count; }
  int32 GetThreshold() const { return threshold; }

 private:
  friend class StringMapIteratorImpl;

  StringMapEntry **Find(const String &key);
  void Grow(int32 newCount);

  int32 valueSize;
  StringMapEntry **buckets;
  int32 bucketCount;
  int32 count;
  float loadFactor;
  int32 threshold; // bucketCount × loadFactor, truncated
};

} // namespace StringLib
} // namespace ulm
