// Proxy contexts and array iterators: thin forwarding to the Context.
#include "apps/lib/vmdbLayout/proxyContext.h"

namespace vmdb {

// Makes no call on the context, so a bad path shows up only when the proxy is first used.
ProxyContext::ProxyContext(const vmdb::Ref<Context> &context, const std::string &path)
    : context(context), path(path) {}

ProxyContext::ProxyContext(const ProxyContext &other) : context(other.context), path(other.path) {}

ProxyContext::~ProxyContext() {}

ProxyContext ProxyContext::Make(const vmdb::Ref<Context> &context, const std::string &path) {
  return ProxyContext(context, path);
}

bool ProxyContext::Test(const Value &value) const {
  return context->Test(path, value);
}

void ProxyContext::Set(const Value &value) const {
  context->Set(path, value);
}

Value ProxyContext::Get() const {
  return context->Get(path);
}

// The == operators wrap their argument in a Value and go through the virtual Test, and the !=
// operators negate them, so overriding Test changes them all.
bool ProxyContext::operator==(const char *text) const {
  return Test(Value(text));
}

bool ProxyContext::operator==(const std::string &text) const {
  return Test(Value(text));
}

bool ProxyContext::operator==(int number) const {
  return Test(Value(number));
}

bool ProxyContext::operator==(bool flag) const {
  return Test(Value(flag));
}

bool ProxyContext::operator!=(const char *text) const {
  return !(*this == text);
}

bool ProxyContext::operator!=(const std::string &text) const {
  return !(*this == text);
}

bool ProxyContext::operator!=(int number) const {
  return !(*this == number);
}

bool ProxyContext::operator!=(bool flag) const {
  return !(*this == flag);
}

// Goes through the bool conversion, hence Get, and not through Test like the comparisons.
bool ProxyContext::operator!() const {
  return !static_cast<bool>(*this);
}

// Const because the write goes to the database and leaves the proxy itself unchanged. It returns
// nothing, so such assignments cannot be chained.
void ProxyContext::operator=(const Value &value) const {
  Set(value);
}

// Has to be written out: the overload for Value does not stop the compiler from generating a copy
// assignment, which would replace context and path instead of writing the value. The source is
// read first, through its own context, so if that read throws, nothing is written.
ProxyContext &ProxyContext::operator=(const ProxyContext &other) {
  Set(other.Get());
  return *this;
}

// This and the following conversions read the value anew and leave the conversion to Value, so the
// type the caller asks for decides how it is read.
ProxyContext::operator std::string() const {
  return Get();
}

ProxyContext::operator int() const {
  return Get();
}

ProxyContext::operator unsigned() const {
  return Get();
}

ProxyContext::operator int64() const {
  return Get();
}

// Gives the value as a flag; whether there is a value at all is answered by IsSet.
ProxyContext::operator bool() const {
  return Get();
}

// Joins text and leaves the stored value alone: with "ab" stored, adding "c" gives "abc".
std::string ProxyContext::operator+(const std::string &text) const {
  return std::string(Get()) + text;
}

std::string ProxyContext::operator+(const char *text) const {
  // A null pointer counts as empty text, since appending null to a std::string is undefined.
  return std::string(Get()) + (text != nullptr ? text : "");
}

std::string ProxyContext::GetBinary() const {
  return context->GetBinary(path);
}

bool ProxyContext::IsSet() const {
  return context->IsSet(path);
}

void ProxyContext::Unset() const {
  context->Unset(path);
}

void ProxyContext::LocalArrayUnset(bool force) const {
  context->LocalArrayUnset(path, force);
}

std::string ProxyContext::GetParentPath() const {
  return context->GetParentPath(path);
}

std::string ProxyContext::GetAbsPath() const {
  return context->GetAbsPath(path);
}

std::string ProxyContext::GetRelPath() const {
  return context->GetRelPath(path);
}

std::string ProxyContext::NewArrayIndex() const {
  return context->NewArrayIndex(path);
}

// Returns the pointer that UnregisterCallback takes to remove this registration from the same
// path.
Context::CallData *ProxyContext::Register(const Context::Slot &slot, bool subtree) const {
  return context->Register(path, slot, subtree);
}

Context::CallData *ProxyContext::Register(const Context::ChangeListSlot &slot, bool subtree) const {
  return context->Register(path, slot, subtree);
}

void ProxyContext::UnregisterCallback(Context::CallData *data) const {
  context->UnregisterCallback(path, data);
}

// The iterator gets its own reference to the context and a copy of the path, so it may outlive
// this proxy.
ArrayIterator ProxyContext::GetIterator() const {
  return ArrayIterator(context, path);
}

// Asking for the sibling after the template path yields the first element. An array without
// elements gives an empty path, so the iterator starts out invalid.
ArrayIterator::ArrayIterator(const vmdb::Ref<Context> &context, const std::string &arrayPath)
    : context(context), arrayPath(arrayPath), current(context->GetNextSibling(arrayPath)) {}

ArrayIterator &ArrayIterator::operator++() {
  Next();
  return *this;
}

// Continues from the current element's path, so check IsValid before stepping; past the end there
// is no element to continue from.
void ArrayIterator::Next() {
  current = context->GetNextSibling(current);
}

std::string ArrayIterator::GetPath() const {
  return current;
}

bool ArrayIterator::IsValid() const {
  return !current.empty();
}

} // namespace vmdb
