// Process-wide tables of small ids for records that poll callbacks and calls
// from other processes name: a callback carries the id, never the address, so
// one that comes for a record already gone finds nothing. Ids start at 1, are
// never 0 or negative, and skip ids still in use when the counter wraps.
#pragma once

#include <limits>
#include <map>
#include <mutex>

template <typename Id, typename T>
class VmdbHandleTable {
 public:
  Id Add(T *record) {
    std::lock_guard<std::mutex> guard(lock_);
    for (;;) {
      lastId_ = lastId_ >= std::numeric_limits<Id>::max() || lastId_ < 1 ? 1 : lastId_ + 1;
      if (records_.count(lastId_) == 0) {
        records_[lastId_] = record;
        return lastId_;
      }
    }
  }

  void Remove(Id id) {
    std::lock_guard<std::mutex> guard(lock_);
    records_.erase(id);
  }

  // Runs take(record) under the table's lock, so that the record cannot leave
  // the table meanwhile (take adds its reference there); nullptr when the id is
  // unknown, else what take answers.
  template <typename Take>
  T *Find(Id id, Take take) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = records_.find(id);
    return it != records_.end() ? take(it->second) : nullptr;
  }

  T *Find(Id id) {
    return Find(id, [](T *record) { return record; });
  }

 private:
  std::mutex lock_;
  std::map<Id, T *> records_;
  Id lastId_ = 0;
};
