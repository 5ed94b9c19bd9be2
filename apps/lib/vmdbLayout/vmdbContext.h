// Contexts as counted objects. A vmdb::Context owns or borrows one context
// handle and passes every operation straight to it: a negative result becomes
// a vmdb::Error, nothing is cached. Watch callbacks are delivered to sigc++
// slots through one dispatcher installed on the handle; a registration whose
// slot is bound to a sigc::trackable removes itself when that object dies.
//
// Registrations: each table entry holds the only counted reference to its
// record (CallData); the record pointer a registration returns is a plain
// handle, valid until the registration ends. A record holds no reference to
// its Context: its unregister slot is bound to the Context as a trackable and
// goes dead with it.
//
// A Context, its proxies and its registrations belong to the thread that runs
// the poll loop on which the handle dispatches; slots run there, and must not
// let an exception escape (the dispatcher logs and drops any that do).
#pragma once

#include <sigc++/sigc++.h>

#include <map>
#include <string>

#include "apps/lib/vmdbLayout/vmdbError.h"
#include "apps/lib/vmdbLayout/vmdbRef.h"
#include "apps/lib/vmdbLayout/vmdbValue.h"
#include "lib/vmdb/vmdb.h"

namespace vmdb {

class Context : public Object {
 public:
  class CallData;
  typedef sigc::slot<void> Slot;
  typedef sigc::slot<void, const VmdbChange *> ChangeListSlot;
  typedef sigc::slot<void, const Error &> ErrorSlot;

  struct CallbackEntry {
    Slot slot;
    vmdb::Ref<CallData> data;
  };
  struct ChangeListEntry {
    ChangeListSlot slot;
    vmdb::Ref<CallData> data;
  };
  typedef std::multimap<std::string, CallbackEntry> CallbackTable;
  typedef std::multimap<std::string, ChangeListEntry> ChangeListTable;

  // A new handle on the database, registered on poll when one is given, for
  // the user when one is given.
  Context(VmdbDb *db, VmdbPoll *poll, const char *user);
  // A clone of handle (clone true) or the handle itself; hook installs the
  // dispatcher (on a borrowed handle the previous callback function and data
  // are saved and restored at destruction).
  Context(VmdbCtx *handle, bool clone, int cloneFlags, bool hook);
  ~Context() override;

  // Clone flags are those of Vmdb_CloneCtx.
  vmdb::Ref<Context> Clone(int cloneFlags);
  static vmdb::Ref<Context> CreateClone(VmdbCtx *handle, bool clone, int cloneFlags);
  // Neither owns nor hooks the handle: for reading and writing values only;
  // Register refuses such a Context (-40).
  static vmdb::Ref<Context> Wrap(VmdbCtx *handle);

  // Paths are relative to the current path or absolute, passed on unchanged.
  Value Get(const std::string &path);             // unset: empty text
  std::string GetBinary(const std::string &path); // the decoded bytes
  void Set(const std::string &path, const Value &value);
  bool Test(const std::string &path, const Value &value);
  bool IsSet(const std::string &path);
  int Unset(const std::string &path);
  int LocalArrayUnset(const std::string &path, bool force);
  bool IsSchemaPath(const std::string &path);
  int SetCurrentPath(const std::string &path);
  std::string GetCurrentPath();
  std::string GetParentPath(const std::string &path);
  std::string GetAbsPath(const std::string &path);
  std::string GetRelPath(const std::string &path);
  std::string GetNextSibling(const std::string &path); // empty: no next sibling
  std::string NewArrayIndex(const std::string &arrayPath);
  int BeginTransaction();
  // Reports through the slots (either may be empty) and raises nothing of its
  // own; a vmdb::Error raised by the done slot goes to the error slot.
  void EndTransaction(bool commit, const ErrorSlot &onError, const Slot &onDone);
  VmdbCtx *GetVmdbCtx() const { return ctx; }

  // Slots of other callable types must be wrapped in Slot or ChangeListSlot
  // explicitly: both overloads would accept them.
  CallData *Register(const std::string &path, const Slot &slot, bool subtree);
  CallData *Register(const std::string &path, const ChangeListSlot &slot, bool subtree);
  // A null record removes every registration of this Context on the path.
  void UnregisterCallback(const std::string &path, CallData *data);

  // The handle's callback function while the dispatcher is installed.
  static void Callback(void *cbData, void *cbId, VmdbChange *changes);
  // The notice a registered slot gives its parent (the record's unregister
  // slot) when an object it is bound to dies.
  static void *SlotInvalidated(void *parent);

 private:
  VmdbResult InstallDispatcher();
  void CheckCanRegister() const;
  static void Check(VmdbResult result);

  VmdbCtx *ctx;
  bool ownsCtx;
  bool hooked;
  UPtr savedCallbackFn;
  UPtr savedCallbackData;
  CallbackTable callbacks;
  ChangeListTable changeListCallbacks;
};

// One registration.
class Context::CallData : public Object {
 public:
  CallData() : type(0) {}
  ~CallData() override {}

  int32 type; // 0 plain, 1 change list
  CallbackTable::iterator callbackPos;
  ChangeListTable::iterator changeListPos;
  Slot unregisterSlot;
};

} // namespace vmdb
