// The shared part of commands and jobs: the two contexts, the status watch and
// its reading through the kind's form, and the end (watch removed, node unset,
// completed signal), for each of the two kinds.
#include "apps/lib/vmdbLayout/statusOp.h"

#include "apps/lib/vmdbLayout/cmd.h"
#include "apps/lib/vmdbLayout/job.h"
#include "apps/lib/vmdbLayout/rpcInt.h"

namespace vmdbLayout {
namespace rpc {

// Members are initialised in declaration order, so inCtx exists by the time outCtx is cloned from
// it.
template <typename Impl>
StatusOpImpl<Impl>::StatusOpImpl(const vmdb::Ref<vmdb::Context> &mgrCtx,
                                 const std::string &arrayPath)
    : inCtx(mgrCtx->Clone(kCloneForOperation)),
      outCtx(inCtx->Clone(kCloneAll)),
      hasIn(false),
      hasOut(false) {
  // Kept absolute because FindInOut may move the current path of either context, while path goes
  // on being used through both.
  path = inCtx->GetAbsPath(inCtx->NewArrayIndex(arrayPath));
}

template <typename Impl>
StatusOpImpl<Impl>::~StatusOpImpl() {}

// A part that the schema lacks is no error here: its flag stays false and the context keeps its
// current path. In and Out raise VMDB_E_BAD_PATH only when the client asks for the part.
template <typename Impl>
void StatusOpImpl<Impl>::FindInOut(const std::string &in, const std::string &out) {
  if (inCtx->IsSchemaPath(in)) {
    hasIn = true;
    inCtx->SetCurrentPath(in);
  }
  if (outCtx->IsSchemaPath(out)) {
    hasOut = true;
    outCtx->SetCurrentPath(out);
  }
}

template <typename Impl>
vmdb::ProxyContext StatusOpImpl<Impl>::In(const std::string &name) {
  if (!hasIn) {
    throw vmdb::Error(VMDB_E_BAD_PATH);
  }
  return vmdb::ProxyContext::Make(inCtx, name);
}

template <typename Impl>
vmdb::ProxyContext StatusOpImpl<Impl>::Out(const std::string &name) {
  if (!hasOut) {
    throw vmdb::Error(VMDB_E_BAD_PATH);
  }
  return vmdb::ProxyContext::Make(outCtx, name);
}

template <typename Impl>
bool StatusOpImpl<Impl>::AllowCancel() {
  return outCtx->Get(path + "allowCancel/");
}

template <typename Impl>
void StatusOpImpl<Impl>::Cancel() {
  inCtx->Set(path + "cancel/", true);
}

template <typename Impl>
void StatusOpImpl<Impl>::WatchStatus() {
  outCtx->Register(path + "status/",
                   vmdb::Context::Slot(sigc::mem_fun(*this, &StatusOpImpl::OnVmdbStatus)), false);
}

template <typename Impl>
void StatusOpImpl<Impl>::UnwatchStatus() {
  // Null data removes every registration outCtx has on this path, so WatchStatus need not keep the
  // CallData it gets.
  outCtx->UnregisterCallback(path + "status/", nullptr);
}

// invokedSignal goes first because a failing commit runs OnError, and with it completedSignal,
// before EndTransaction returns; listeners must hear of the start before the end. Success is
// silent here, since later news comes through the status watch.
template <typename Impl>
void StatusOpImpl<Impl>::Commit() {
  vmdb::Ref<Impl> self = Self();
  invokedSignal.emit(self);
  inCtx->EndTransaction(true, sigc::mem_fun(*this, &StatusOpImpl::OnError), vmdb::Context::Slot());
}

template <typename Impl>
void StatusOpImpl<Impl>::OnVmdbStatus() {
  const StatusOpForm &form = Impl::kForm;
  // Holds the object while client slots and Completed run, as either may lead to other references
  // being dropped.
  vmdb::Ref<Impl> self = Self();
  std::string where = Where("OnVmdbStatus");
  std::string status;
  try {
    status = std::string(outCtx->Get(path + "status/"));
  } catch (const vmdb::Error &e) {
    OnError(e);
    return;
  }
  if (status == form.progressStatus) {
    int percent;
    try {
      percent = outCtx->Get(path + form.percentPath);
    } catch (const vmdb::Error &e) {
      // An unreadable percentage costs only this one report: the watch stays, and a later status
      // can still end the operation.
      Warning("%s: %s: %s\n", where.c_str(), path.c_str(), e.what());
      return;
    }
    RpcRunClientSlots(where.c_str(), [&] { progressSignal.emit(self, percent); });
  } else if (status == "done") {
    RpcRunClientSlots(where.c_str(), [&] { doneSignal.emit(self); });
    Completed();
  } else if (form.cancelledStatus != nullptr && status == form.cancelledStatus) {
    OnError(vmdb::Error(VMDB_E_CANCELLED));
  } else if (status == "error") {
    std::string text;
    // This code stands when the form has no code path or when a read fails. The text is read
    // first, so it survives a failed read of the code.
    int code = VMDB_E_FAIL;
    try {
      text = std::string(outCtx->Get(path + form.errorTextPath));
      if (form.errorCodePath != nullptr) {
        code = outCtx->Get(path + form.errorCodePath);
      }
    } catch (const vmdb::Error &e) {
      Warning("%s: %s: %s\n", where.c_str(), path.c_str(), e.what());
    }
    OnError(vmdb::Error(code, text));
  } else if (status.empty()) {
    Log("%s: status unset\n", where.c_str());
    OnError(vmdb::Error(VMDB_E_CANCELLED));
  } else {
    static_cast<Impl *>(this)->OnUnknownStatus();
  }
}

template <typename Impl>
void StatusOpImpl<Impl>::OnError(const vmdb::Error &error) {
  vmdb::Ref<Impl> self = Self();
  RpcRunClientSlots(Where("OnError").c_str(), [&] { errorSignal.emit(error); });
  Completed();
}

// Every ending comes through here, after the done or error slots have run.
template <typename Impl>
void StatusOpImpl<Impl>::Completed() {
  vmdb::Ref<Impl> self = Self();
  std::string where = Where("Completed");
  try {
    // The watch goes before the node does. Otherwise the unset below could come back as an empty
    // status, which OnVmdbStatus reports as a cancelled operation.
    UnwatchStatus();
  } catch (const vmdb::Error &e) {
    Warning("%s: %s: %s\n", where.c_str(), path.c_str(), e.what());
  }
  RpcFinalUnset(where.c_str(), path, [&] {
    if (Impl::kForm.localUnset) {
      inCtx->LocalArrayUnset(path, true);
    } else {
      inCtx->Unset(path);
    }
  });
  // Emitted last, when watch and node have been dealt with; self keeps the object valid if a
  // listener lets go of its reference.
  completedSignal.emit(self);
}

template <typename Impl>
vmdb::Ref<Impl> StatusOpImpl<Impl>::Self() {
  return vmdb::AddRef(static_cast<Impl *>(this));
}

template <typename Impl>
std::string StatusOpImpl<Impl>::Where(const char *method) const {
  return std::string(Impl::kForm.className) + "::" + method;
}

// The member bodies live in this file only, so a further kind needs its own instantiation here to
// link.
template class StatusOpImpl<CmdImpl>;
template class StatusOpImpl<JobImpl>;

} // namespace rpc
} // namespace vmdbLayout
