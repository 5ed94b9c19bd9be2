// Commands. inCtx carries the transaction with the operation name and the
// inputs, every write and the final local unset; outCtx (cloned before inCtx
// moves to the in node) carries the status watch and the reads.
#include "apps/lib/vmdbLayout/cmd.h"

#include "apps/lib/vmdbLayout/rpcInt.h"
#include "lib/misc/panic.h"

namespace vmdbLayout {
namespace rpc {

CmdImpl::CmdImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath,
                 const std::string &op)
    : inCtx(mgrCtx->Clone(kCloneForOperation)),
      outCtx(inCtx->Clone(kCloneAll)),
      hasIn(false),
      hasOut(false) {
  path = inCtx->GetAbsPath(inCtx->NewArrayIndex(arrayPath));
  std::string in = path + "op/" + op + "/in/";
  if (inCtx->IsSchemaPath(in)) {
    hasIn = true;
    inCtx->SetCurrentPath(in);
  }
  std::string out = path + "op/" + op + "/out/";
  if (outCtx->IsSchemaPath(out)) {
    hasOut = true;
    outCtx->SetCurrentPath(out);
  }
  inCtx->BeginTransaction();
  inCtx->Set(path + "op/", op);
}

CmdImpl::~CmdImpl() {}

vmdb::ProxyContext CmdImpl::In(const std::string &name) {
  if (!hasIn) {
    throw vmdb::Error(VMDB_E_BAD_PATH);
  }
  return vmdb::ProxyContext::Make(inCtx, name);
}

vmdb::ProxyContext CmdImpl::Out(const std::string &name) {
  if (!hasOut) {
    throw vmdb::Error(VMDB_E_BAD_PATH);
  }
  return vmdb::ProxyContext::Make(outCtx, name);
}

void CmdImpl::Invoke() {
  outCtx->Register(path + "status/",
                   vmdb::Context::Slot(sigc::mem_fun(*this, &CmdImpl::OnVmdbStatus)), false);
  vmdb::Ref<CmdImpl> self = vmdb::AddRef(this);
  invokedSignal.emit(self);
  inCtx->EndTransaction(true, sigc::mem_fun(*this, &CmdImpl::OnError), vmdb::Context::Slot());
}

bool CmdImpl::AllowCancel() {
  return outCtx->Get(path + "allowCancel/");
}

void CmdImpl::Cancel() {
  inCtx->Set(path + "cancel/", true);
}

void CmdImpl::OnVmdbStatus() {
  vmdb::Ref<CmdImpl> self = vmdb::AddRef(this);
  std::string status;
  try {
    status = std::string(outCtx->Get(path + "status/"));
  } catch (const vmdb::Error &e) {
    OnError(e);
    return;
  }
  if (status == "inProgress") {
    int percent;
    try {
      percent = outCtx->Get(path + "status/inProgress/percentDone/");
    } catch (const vmdb::Error &e) {
      Warning("vmdbLayout::rpc::CmdImpl::OnVmdbStatus: %s: %s\n", path.c_str(), e.what());
      return;
    }
    RpcRunClientSlots("vmdbLayout::rpc::CmdImpl::OnVmdbStatus",
                      [&] { progressSignal.emit(self, percent); });
  } else if (status == "done") {
    RpcRunClientSlots("vmdbLayout::rpc::CmdImpl::OnVmdbStatus", [&] { doneSignal.emit(self); });
    Completed();
  } else if (status == "error") {
    std::string message;
    int code = VMDB_E_FAIL;
    try {
      message = std::string(outCtx->Get(path + "status/error/errMsg/"));
      code = outCtx->Get(path + "status/error/errCode/");
    } catch (const vmdb::Error &e) {
      Warning("vmdbLayout::rpc::CmdImpl::OnVmdbStatus: %s: %s\n", path.c_str(), e.what());
    }
    OnError(vmdb::Error(code, message));
  } else if (status.empty()) {
    Log("vmdbLayout::rpc::CmdImpl::OnVmdbStatus: status unset\n");
    OnError(vmdb::Error(VMDB_E_CANCELLED));
  } else {
    NOT_IMPLEMENTED();
  }
}

void CmdImpl::OnError(const vmdb::Error &error) {
  vmdb::Ref<CmdImpl> self = vmdb::AddRef(this);
  RpcRunClientSlots("vmdbLayout::rpc::CmdImpl::OnError", [&] { errorSignal.emit(error); });
  Completed();
}

void CmdImpl::Completed() {
  vmdb::Ref<CmdImpl> self = vmdb::AddRef(this);
  try {
    outCtx->UnregisterCallback(path + "status/", nullptr);
  } catch (const vmdb::Error &e) {
    Warning("vmdbLayout::rpc::CmdImpl::Completed: %s: %s\n", path.c_str(), e.what());
  }
  RpcFinalUnset("vmdbLayout::rpc::CmdImpl::Completed", path,
                [&] { inCtx->LocalArrayUnset(path, true); });
  completedSignal.emit(self);
}

} // namespace rpc
} // namespace vmdbLayout
