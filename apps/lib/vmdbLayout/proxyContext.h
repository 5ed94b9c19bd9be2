// The view of one path through one Context: it reads like a value and assigns
// like a variable, and every use is one call of the handle interface (nothing
// is cached). The path is kept as given and resolved by the handle at each
// call, so a relative path follows the Context's current path. A proxy holds
// a reference to its Context and owns nothing else: registrations made
// through it belong to the Context.
#pragma once

#include <string>

#include "apps/lib/vmdbLayout/vmdbContext.h"

namespace vmdb {

class ArrayIterator;

class ProxyContext {
 public:
  ProxyContext(const vmdb::Ref<Context> &context, const std::string &path);
  ProxyContext(const ProxyContext &other);
  virtual ~ProxyContext();

  static ProxyContext Make(const vmdb::Ref<Context> &context, const std::string &path);

  virtual bool Test(const Value &value) const;
  virtual void Set(const Value &value) const;
  virtual Value Get() const;

  // Text comparisons made by the handle: numbers as decimal text, booleans as
  // "1" and "0"; an unset value equals the empty text.
  bool operator==(const char *text) const;
  bool operator==(const std::string &text) const;
  bool operator==(int number) const;
  bool operator==(bool flag) const;
  bool operator!=(const char *text) const;
  bool operator!=(const std::string &text) const;
  bool operator!=(int number) const;
  bool operator!=(bool flag) const;
  bool operator!() const;

  void operator=(const Value &value) const;
  // Copies the other path's value; this proxy keeps its own Context and path.
  ProxyContext &operator=(const ProxyContext &other);

  operator std::string() const;
  operator int() const;
  operator unsigned() const;
  operator int64() const;
  operator bool() const;
  // The text followed by the argument (a string, not a path).
  std::string operator+(const std::string &text) const;
  std::string operator+(const char *text) const;

  std::string GetBinary() const;
  bool IsSet() const;
  void Unset() const;
  void LocalArrayUnset(bool force) const;
  std::string GetParentPath() const;
  std::string GetAbsPath() const;
  std::string GetRelPath() const;
  std::string NewArrayIndex() const;
  Context::CallData *Register(const Context::Slot &slot, bool subtree) const;
  Context::CallData *Register(const Context::ChangeListSlot &slot, bool subtree) const;
  void UnregisterCallback(Context::CallData *data) const;
  // For an array template path ("clones/#/"): its elements in order.
  ArrayIterator GetIterator() const;

 private:
  vmdb::Ref<Context> context;
  std::string path;
};

// Walks the elements of an array: made for the array's template path, it
// starts at the first element; the paths are those the handle returns
// (relative to the Context's current path). Past the last element it is no
// longer valid.
class ArrayIterator {
 public:
  ArrayIterator(const vmdb::Ref<Context> &context, const std::string &arrayPath);

  ArrayIterator &operator++();
  void Next();
  std::string GetPath() const;
  bool IsValid() const;

 private:
  vmdb::Ref<Context> context;
  std::string arrayPath;
  std::string current;
};

} // namespace vmdb
