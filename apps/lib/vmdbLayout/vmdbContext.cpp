// Context operations: each is one call of the handle interface, a negative
// result raised as a vmdb::Error. The dispatcher is the only place where the
// handle interface calls back into C++; it lets no exception through.
#include "apps/lib/vmdbLayout/vmdbContext.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "lib/user/log.h"

namespace vmdb {

// Only negative results raise. Zero and positive ones pass, which is why callers such as Test and
// IsSchemaPath can still compare the result with VMDB_S_OK afterwards.
void Context::Check(VmdbResult result) {
  if (result < 0) {
    throw Error(result);
  }
}

// ---- Construction and destruction

VmdbResult Context::InstallDispatcher() {
  VmdbResult r = Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (UPtr)&Context::Callback);
  if (r >= 0) {
    // The handle now stores the address of this Context, so a borrowed handle must get its old
    // values back before the Context dies.
    r = Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (UPtr)this);
  }
  return r;
}

// A null user allocates a context without a user name, and a null poll skips the poll
// registration. A failed allocation raises at once, as there is no handle to free yet.
Context::Context(VmdbDb *db, VmdbPoll *poll, const char *user)
    : ctx(nullptr), ownsCtx(true), hooked(false), savedCallbackFn(0), savedCallbackData(0) {
  VmdbResult r = user != nullptr ? Vmdb_AllocUserCtx(db, user, &ctx) : Vmdb_AllocCtx(db, &ctx);
  Check(r);
  if (poll != nullptr) {
    r = Vmdb_PollRegister(ctx, poll);
  }
  if (r >= 0) {
    r = InstallDispatcher();
  }
  if (r < 0) {
    // The destructor does not run for a constructor that throws, so the handle has to be freed
    // here.
    Vmdb_FreeCtx(ctx); // the handle is this constructor's own
    ctx = nullptr;
    throw Error(r);
  }
}

// Three kinds of Context come from here. With clone set, a new handle is made and owned. With only
// hook set, the caller's handle is borrowed and its callback replaced for the lifetime of this
// object. With neither, the handle is merely used and its callback left alone.
Context::Context(VmdbCtx *handle, bool clone, int cloneFlags, bool hook)
    : ctx(nullptr), ownsCtx(false), hooked(false), savedCallbackFn(0), savedCallbackData(0) {
  VmdbResult r = VMDB_S_OK;
  if (clone) {
    Check(Vmdb_CloneCtx(handle, (uint32)cloneFlags, &ctx));
    ownsCtx = true;
  } else {
    ctx = handle;
    if (hook) {
      // Read before InstallDispatcher overwrites them; the destructor puts these values back.
      r = Vmdb_GetCtxParam(ctx, VMDB_P_CALLBACK_FN, &savedCallbackFn);
      if (r >= 0) {
        r = Vmdb_GetCtxParam(ctx, VMDB_P_CALLBACK_CTX, &savedCallbackData);
      }
    }
  }
  hooked = hook;
  if (r >= 0 && hook) {
    r = InstallDispatcher();
  }
  if (r < 0) {
    if (ownsCtx) {
      Vmdb_FreeCtx(ctx);
    } else if (hook) {
      Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, savedCallbackFn);
      Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, savedCallbackData);
    }
    ctx = nullptr;
    throw Error(r);
  }
}

Context::~Context() {
  if (ownsCtx) {
    Vmdb_FreeCtx(ctx); // ends every registration of the handle
  } else if (hooked) {
    // The paths are copied out first because UnregisterCallback erases from the tables being
    // walked. A set is enough: one call with null data clears all registrations of a path from
    // both tables.
    std::set<std::string> paths;
    for (const auto &e : callbacks) {
      paths.insert(e.first);
    }
    for (const auto &e : changeListCallbacks) {
      paths.insert(e.first);
    }
    for (const std::string &p : paths) {
      // An exception leaving a destructor would end the program, so a failure is logged and the
      // remaining paths still get their turn.
      try {
        UnregisterCallback(p, nullptr);
      } catch (const std::exception &e) {
        Warning("vmdb::Context::~Context: unregistering %s failed: %s\n", p.c_str(), e.what());
      }
    }
    // Done after the unregistering, so the dispatcher stays in place as long as registrations of
    // this Context may exist.
    if (Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, savedCallbackFn) < 0 ||
        Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, savedCallbackData) < 0) {
      Warning("vmdb::Context::~Context: could not restore the callback of the handle\n");
    }
  }
  // Dropping the tables must not fire any notice.
  for (auto &e : callbacks) {
    e.second.slot.set_parent(nullptr, nullptr);
  }
  for (auto &e : changeListCallbacks) {
    e.second.slot.set_parent(nullptr, nullptr);
  }
}

vmdb::Ref<Context> Context::Clone(int cloneFlags) {
  return vmdb::Ref<Context>(new Context(ctx, true, cloneFlags, true));
}

// With clone false no clone is made: the result borrows the handle and hooks its callback until it
// is destroyed.
vmdb::Ref<Context> Context::CreateClone(VmdbCtx *handle, bool clone, int cloneFlags) {
  return vmdb::Ref<Context>(new Context(handle, clone, cloneFlags, true));
}

// The result neither owns nor hooks the handle, so Register on it raises VMDB_E_NO_CALLBACK.
vmdb::Ref<Context> Context::Wrap(VmdbCtx *handle) {
  return vmdb::Ref<Context>(new Context(handle, false, 0, false));
}

// ---- Values and paths

Value Context::Get(const std::string &path) {
  char *text = nullptr;
  VmdbResult r = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &text);
  // A null text becomes the empty string, which callers such as OnVmdbStatus take as unset. The
  // copy is made and the buffer freed before Check, so a raised error does not leak it.
  std::string copy(text != nullptr ? text : "");
  free(text);
  Check(r);
  return Value(copy);
}

std::string Context::GetBinary(const std::string &path) {
  uint32 size = 0;
  // The first call passes no buffer and only asks for the size. Success at this point means there
  // is nothing to fetch; otherwise VMDB_E_BUFFER_TOO_SMALL is the expected answer, with the needed
  // size. For a value of 5 bytes, size becomes 5 and the second call fills a buffer of 5.
  VmdbResult r = Vmdb_GetBinary(ctx, path.c_str(), nullptr, &size);
  if (r >= 0) {
    return std::string();
  }
  if (r != VMDB_E_BUFFER_TOO_SMALL || size == 0) {
    throw Error(r);
  }
  std::unique_ptr<char[]> buf(new char[size]);
  r = Vmdb_GetBinary(ctx, path.c_str(), buf.get(), &size);
  Check(r);
  // Built from the size, not up to a terminator, so zero bytes inside the value are kept.
  return std::string(buf.get(), size);
}

void Context::Set(const std::string &path, const Value &value) {
  Check(Vmdb_Set(ctx, path.c_str(), std::string(value).c_str()));
}

// A difference is a non-negative result other than VMDB_S_OK, so it returns false; only a failed
// comparison raises.
bool Context::Test(const std::string &path, const Value &value) {
  VmdbResult r = Vmdb_TestEqual(ctx, path.c_str(), std::string(value).c_str());
  Check(r);
  return r == VMDB_S_OK;
}

bool Context::IsSet(const std::string &path) {
  // Despite the name of the call, VMDB_S_OK is read as "set" and any other non-negative result as
  // "unset".
  VmdbResult r = Vmdb_IsUnset(ctx, path.c_str());
  Check(r);
  return r == VMDB_S_OK;
}

int Context::Unset(const std::string &path) {
  VmdbResult r = Vmdb_Unset(ctx, path.c_str());
  Check(r);
  return r;
}

int Context::LocalArrayUnset(const std::string &path, bool force) {
  VmdbResult r = Vmdb_LocalArrayUnset(ctx, path.c_str(), force);
  Check(r);
  return r;
}

// A path unknown to the schema gives false when the call reports it with a non-negative result.
// FindInOut relies on this to probe for optional parts.
bool Context::IsSchemaPath(const std::string &path) {
  VmdbResult r = Vmdb_CheckSchemaPath(ctx, path.c_str());
  Check(r);
  return r == VMDB_S_OK;
}

int Context::SetCurrentPath(const std::string &path) {
  VmdbResult r = Vmdb_SetCurrentPath(ctx, path.c_str());
  Check(r);
  return r;
}

std::string Context::GetCurrentPath() {
  // The call is given no length, so the buffer must have VMDB_MAX_PATH characters; the same holds
  // for the path methods below.
  char out[VMDB_MAX_PATH] = "";
  Check(Vmdb_GetCurrentPath(ctx, out));
  return out;
}

std::string Context::GetParentPath(const std::string &path) {
  char out[VMDB_MAX_PATH] = "";
  Check(Vmdb_GetParentPath(ctx, path.c_str(), out));
  return out;
}

std::string Context::GetAbsPath(const std::string &path) {
  char out[VMDB_MAX_PATH] = "";
  Check(Vmdb_GetAbsPath(ctx, path.c_str(), out));
  return out;
}

std::string Context::GetRelPath(const std::string &path) {
  char out[VMDB_MAX_PATH] = "";
  Check(Vmdb_GetRelPath(ctx, path.c_str(), out));
  return out;
}

std::string Context::GetNextSibling(const std::string &path) {
  char out[VMDB_MAX_PATH];
  memset(out, 0, sizeof out);
  Check(Vmdb_GetNextSibling(ctx, path.c_str(), out));
  return out;
}

std::string Context::NewArrayIndex(const std::string &arrayPath) {
  char out[VMDB_MAX_PATH] = "";
  Check(Vmdb_NewArrayIndex(ctx, arrayPath.c_str(), out));
  return out;
}

int Context::BeginTransaction() {
  VmdbResult r = Vmdb_BeginTransaction(ctx);
  Check(r);
  return r;
}

// A failure is handed to onError, not thrown. onDone runs after a successful end, also when commit
// is false, and an Error it raises goes to onError too. With an empty onError the failure is
// dropped, so a caller that needs to know must pass a slot.
void Context::EndTransaction(bool commit, const ErrorSlot &onError, const Slot &onDone) {
  std::unique_ptr<Error> failure;
  VmdbResult r = Vmdb_EndTransaction(ctx, commit);
  if (r < 0) {
    failure.reset(new Error(r));
  } else if (!onDone.empty()) {
    try {
      onDone();
    } catch (const Error &e) {
      failure.reset(new Error(e));
    }
  }
  if (failure && !onError.empty()) {
    // Called outside the try block, so an exception from onError itself reaches the caller.
    onError(*failure);
  }
}

// ---- Callbacks

void Context::CheckCanRegister() const {
  // Only a Context made by Wrap has both flags false.
  if (!ownsCtx && !hooked) {
    // Nothing would remove the registration from the handle when this
    // Context dies, and its calls would not reach this Context.
    throw Error(VMDB_E_NO_CALLBACK);
  }
}

// The table entry and its CallData point at each other: the entry holds the reference, and the
// CallData keeps the entry's position so that one registration can be removed among several on the
// same path. The returned pointer stays good until that registration ends, unless the caller takes
// a reference.
Context::CallData *Context::Register(const std::string &path, const Slot &slot, bool subtree) {
  CheckCanRegister();
  std::string abs = GetAbsPath(path);
  auto pos = callbacks.insert(std::make_pair(abs, CallbackEntry{slot, vmdb::Ref<CallData>()}));
  CallData *data = new CallData;
  pos->second.data = vmdb::Ref<CallData>(data);
  data->type = 0;
  data->callbackPos = pos;
  // Bound to this very registration, so that when the slot's target dies, SlotInvalidated removes
  // it and leaves others on the path alone.
  data->unregisterSlot = sigc::bind(sigc::mem_fun(*this, &Context::UnregisterCallback), abs, data);
  pos->second.slot.set_parent(&data->unregisterSlot, &Context::SlotInvalidated);
  VmdbResult r = Vmdb_RegisterCallback(ctx, abs.c_str(), subtree ? VMDB_CB_SUBTREE : 0, data);
  if (r < 0) {
    // Detached before the erase, so that dropping the slot cannot try to unregister something the
    // handle never accepted.
    pos->second.slot.set_parent(nullptr, nullptr);
    callbacks.erase(pos);
    throw Error(r);
  }
  return data;
}

Context::CallData *Context::Register(const std::string &path, const ChangeListSlot &slot,
                                     bool subtree) {
  CheckCanRegister();
  std::string abs = GetAbsPath(path);
  auto pos =
      changeListCallbacks.insert(std::make_pair(abs, ChangeListEntry{slot, vmdb::Ref<CallData>()}));
  CallData *data = new CallData;
  pos->second.data = vmdb::Ref<CallData>(data);
  // The type tells Callback and UnregisterCallback which table, and which of the two stored
  // positions, belongs to this registration.
  data->type = 1;
  data->changeListPos = pos;
  data->unregisterSlot = sigc::bind(sigc::mem_fun(*this, &Context::UnregisterCallback), abs, data);
  pos->second.slot.set_parent(&data->unregisterSlot, &Context::SlotInvalidated);
  VmdbResult r = Vmdb_RegisterCallback(ctx, abs.c_str(),
                                       VMDB_CB_CHANGE_LIST | (subtree ? VMDB_CB_SUBTREE : 0), data);
  if (r < 0) {
    pos->second.slot.set_parent(nullptr, nullptr);
    changeListCallbacks.erase(pos);
    throw Error(r);
  }
  return data;
}

// With data, ends that one registration, and path must resolve to the path it was made on. With
// null, ends all registrations of the path in both tables; a path without any is no error.
void Context::UnregisterCallback(const std::string &path, CallData *data) {
  std::string abs = GetAbsPath(path);
  if (data != nullptr) {
    // Erasing the entry drops the table's reference, yet data is still passed to
    // Vmdb_UnregisterCallback below.
    vmdb::Ref<CallData> hold = vmdb::AddRef(data);
    if (data->type == 0) {
      data->callbackPos->second.slot.set_parent(nullptr, nullptr);
      callbacks.erase(data->callbackPos);
    } else if (data->type == 1) {
      data->changeListPos->second.slot.set_parent(nullptr, nullptr);
      changeListCallbacks.erase(data->changeListPos);
    } else {
      throw Error("cannot unregister " + abs + ": unknown type");
    }
    Check(Vmdb_UnregisterCallback(ctx, abs.c_str(), data));
    return;
  }
  // Keeps each CallData alive past the erase of its entry, until the handle has been told to
  // forget it.
  std::vector<vmdb::Ref<CallData>> removed;
  auto range = callbacks.equal_range(abs);
  for (auto it = range.first; it != range.second;) {
    removed.push_back(it->second.data);
    it->second.slot.set_parent(nullptr, nullptr);
    it = callbacks.erase(it);
    Check(Vmdb_UnregisterCallback(ctx, abs.c_str(), removed.back().Get()));
  }
  auto listRange = changeListCallbacks.equal_range(abs);
  for (auto it = listRange.first; it != listRange.second;) {
    removed.push_back(it->second.data);
    it->second.slot.set_parent(nullptr, nullptr);
    it = changeListCallbacks.erase(it);
    Check(Vmdb_UnregisterCallback(ctx, abs.c_str(), removed.back().Get()));
  }
}

void *Context::SlotInvalidated(void *parent) {
  // Copied because unregistering can destroy the CallData that contains the original slot while it
  // is being called.
  Slot unregister = *static_cast<Slot *>(parent);
  if (!unregister.empty() && !unregister.blocked()) {
    try {
      unregister();
    } catch (const std::exception &e) {
      Warning("vmdb::Context::SlotInvalidated: %s\n", e.what());
    }
  }
  return nullptr;
}

void Context::Callback(void *cbData, void *cbId, VmdbChange *changes) {
  // cbId is the CallData given to Vmdb_RegisterCallback; cbData serves only the error message.
  CallData *data = static_cast<CallData *>(cbId);
  try {
    // The slot is called through a copy: it may end its own registration, or
    // the Context, while it runs.
    if (data->type == 0) {
      const Slot &stored = data->callbackPos->second.slot;
      if (!stored.empty() && !stored.blocked()) {
        // A status watch ends itself this way: Completed unregisters it from inside this call.
        // Neither stored nor data may be read once slot() has returned.
        Slot slot = stored;
        slot();
      }
    } else if (data->type == 1) {
      const ChangeListSlot &stored = data->changeListPos->second.slot;
      if (!stored.empty() && !stored.blocked()) {
        ChangeListSlot slot = stored;
        slot(changes);
      }
    } else {
      std::ostringstream msg;
      msg << "Context::Callback(" << cbData << ", " << cbId << "): "
          << "unknown data->type = " << data->type;
      throw Error(msg.str());
    }
  } catch (const std::exception &e) {
    Warning("vmdb::Context::Callback: uncaught exception: %s\n", e.what());
  } catch (...) {
    Warning("vmdb::Context::Callback: uncaught exception.\n");
  }
}

} // namespace vmdb
