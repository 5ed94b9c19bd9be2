// Jobs. inCtx carries the input writes, the start transaction and the final
// unset; outCtx (cloned before inCtx moves to "in/") carries the status watch
// and the reads.
#include "apps/lib/vmdbLayout/job.h"

#include "apps/lib/vmdbLayout/rpcInt.h"
#include "lib/misc/panic.h"

namespace vmdbLayout {
namespace rpc {

JobImpl::JobImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath)
    : inCtx(mgrCtx->Clone(kCloneForOperation)),
      outCtx(inCtx->Clone(kCloneAll)),
      hasIn(false),
      hasOut(false) {
  path = inCtx->GetAbsPath(inCtx->NewArrayIndex(arrayPath));
  if (!inCtx->IsSchemaPath(path)) {
    throw vmdb::Error(VMDB_E_NOT_FOUND);
  }
  if (inCtx->IsSchemaPath(path + "in/")) {
    hasIn = true;
    inCtx->SetCurrentPath(path + "in/");
  }
  if (outCtx->IsSchemaPath(path + "out/")) {
    hasOut = true;
    outCtx->SetCurrentPath(path + "out/");
  }
}

JobImpl::~JobImpl() {}

vmdb::ProxyContext JobImpl::In(const std::string &name) {
  if (!hasIn) {
    throw vmdb::Error(VMDB_E_BAD_PATH);
  }
  return vmdb::ProxyContext::Make(inCtx, name);
}

vmdb::ProxyContext JobImpl::Out(const std::string &name) {
  if (!hasOut) {
    throw vmdb::Error(VMDB_E_BAD_PATH);
  }
  return vmdb::ProxyContext::Make(outCtx, name);
}

void JobImpl::Run() {
  outCtx->Register(path + "status/",
                   vmdb::Context::Slot(sigc::mem_fun(*this, &JobImpl::OnVmdbStatus)), false);
  try {
    inCtx->BeginTransaction();
    inCtx->Set(path + "run/", true);
  } catch (const vmdb::Error &) {
    inCtx->EndTransaction(false, vmdb::Context::ErrorSlot(), vmdb::Context::Slot());
    outCtx->UnregisterCallback(path + "status/", nullptr);
    throw;
  }
  vmdb::Ref<JobImpl> self = vmdb::AddRef(this);
  invokedSignal.emit(self);
  inCtx->EndTransaction(true, sigc::mem_fun(*this, &JobImpl::OnError), vmdb::Context::Slot());
}

bool JobImpl::AllowCancel() {
  return outCtx->Get(path + "allowCancel/");
}

void JobImpl::Cancel() {
  inCtx->Set(path + "cancel/", true);
}

void JobImpl::OnVmdbStatus() {
  vmdb::Ref<JobImpl> self = vmdb::AddRef(this);
  std::string status;
  try {
    status = std::string(outCtx->Get(path + "status/"));
  } catch (const vmdb::Error &e) {
    OnError(e);
    return;
  }
  if (status == "progress") {
    int percent;
    try {
      percent = outCtx->Get(path + "status/progress/");
    } catch (const vmdb::Error &e) {
      Warning("vmdbLayout::rpc::JobImpl::OnVmdbStatus: %s: %s\n", path.c_str(), e.what());
      return;
    }
    RpcRunClientSlots("vmdbLayout::rpc::JobImpl::OnVmdbStatus",
                      [&] { progressSignal.emit(self, percent); });
  } else if (status == "done") {
    RpcRunClientSlots("vmdbLayout::rpc::JobImpl::OnVmdbStatus", [&] { doneSignal.emit(self); });
    Completed();
  } else if (status == "canceled") {
    OnError(vmdb::Error(VMDB_E_CANCELLED));
  } else if (status == "error") {
    std::string text;
    try {
      text = std::string(outCtx->Get(path + "status/error/text/"));
    } catch (const vmdb::Error &e) {
      Warning("vmdbLayout::rpc::JobImpl::OnVmdbStatus: %s: %s\n", path.c_str(), e.what());
    }
    OnError(vmdb::Error(VMDB_E_FAIL, text));
  } else if (status.empty()) {
    Log("vmdbLayout::rpc::JobImpl::OnVmdbStatus: status unset\n");
    OnError(vmdb::Error(VMDB_E_CANCELLED));
  } else {
    NOT_IMPLEMENTED();
  }
}

void JobImpl::OnError(const vmdb::Error &error) {
  vmdb::Ref<JobImpl> self = vmdb::AddRef(this);
  RpcRunClientSlots("vmdbLayout::rpc::JobImpl::OnError", [&] { errorSignal.emit(error); });
  Completed();
}

void JobImpl::Completed() {
  vmdb::Ref<JobImpl> self = vmdb::AddRef(this);
  try {
    outCtx->UnregisterCallback(path + "status/", nullptr);
  } catch (const vmdb::Error &e) {
    Warning("vmdbLayout::rpc::JobImpl::Completed: %s: %s\n", path.c_str(), e.what());
  }
  RpcFinalUnset("vmdbLayout::rpc::JobImpl::Completed", path, [&] { inCtx->Unset(path); });
  completedSignal.emit(self);
}

} // namespace rpc
} // namespace vmdbLayout
