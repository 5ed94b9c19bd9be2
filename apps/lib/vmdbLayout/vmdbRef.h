// Counted objects of the binding. A counted object starts with one reference,
// which the first vmdb::Ref made from it takes over; copying a Ref adds one,
// dropping it removes one, and the last one deletes the object. Counts are
// plain integers: a counted object belongs to the thread that runs its
// context's poll loop.
#pragma once

#include <sigc++/sigc++.h>

#include "lib/misc/basicTypes.h"

struct VmdbCtx;

namespace vmdb {

class RefCounter {
 public:
  RefCounter() : refCount(1) {}
  virtual ~RefCounter() {}

  RefCounter(const RefCounter &) = delete;
  RefCounter &operator=(const RefCounter &) = delete;

  RefCounter *Ref() {
    refCount++;
    return this;
  }
  void Unref() {
    if (--refCount == 0) {
      delete this;
    }
  }
  int32 GetRefCount() const { return refCount; }

 private:
  int32 refCount;
};

// The base of every counted object that can also be the target of a slot.
class Object : public RefCounter, public sigc::trackable {
 public:
  Object() {}
  ~Object() override {}
};

template <typename T>
class Ref {
 public:
  Ref() : ptr(nullptr) {}
  // Takes over the reference the object was created with.
  explicit Ref(T *object) : ptr(object) {}
  Ref(const Ref &other) : ptr(other.ptr) { Add(ptr); }
  template <typename U>
  Ref(const Ref<U> &other) : ptr(other.Get()) {
    Add(ptr);
  }
  Ref(Ref &&other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
  ~Ref() { Drop(ptr); }

  Ref &operator=(const Ref &other) {
    Add(other.ptr);
    T *old = ptr;
    ptr = other.ptr;
    Drop(old);
    return *this;
  }
  Ref &operator=(Ref &&other) noexcept {
    if (this != &other) {
      T *old = ptr;
      ptr = other.ptr;
      other.ptr = nullptr;
      Drop(old);
    }
    return *this;
  }

  T *operator->() const { return ptr; }
  T &operator*() const { return *ptr; }
  T *Get() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
  bool operator==(const Ref &other) const { return ptr == other.ptr; }
  bool operator!=(const Ref &other) const { return ptr != other.ptr; }

  // For a reference to a Context: its handle.
  VmdbCtx *GetVmdbCtx() const { return ptr->GetVmdbCtx(); }

 private:
  static void Add(T *object) {
    if (object != nullptr) {
      static_cast<RefCounter *>(object)->Ref();
    }
  }
  static void Drop(T *object) {
    if (object != nullptr) {
      static_cast<RefCounter *>(object)->Unref();
    }
  }

  T *ptr;
};

// A new reference to an object that is already held elsewhere (adds one).
template <typename T>
Ref<T> AddRef(T *object) {
  if (object != nullptr) {
    static_cast<RefCounter *>(object)->Ref();
  }
  return Ref<T>(object);
}

} // namespace vmdb
