// Requests. One context, whose current path is the request entry, carries
// the transaction, both watches ("status/" and the state's "new" link, which
// is "../../new/" seen from the entry) and every read and write.
#include "apps/lib/vmdbLayout/req.h"

#include "apps/lib/vmdbLayout/rpcInt.h"
#include "lib/misc/panic.h"

namespace vmdbLayout {
namespace rpc {

namespace {

const char kNewLink[] = "../../new/";

} // namespace

ReqImpl::ReqImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath)
    : ctx(mgrCtx->Clone(kCloneForOperation)) {
  ctx->SetCurrentPath(ctx->NewArrayIndex(arrayPath));
  ctx->BeginTransaction();
}

ReqImpl::~ReqImpl() {}

vmdb::ProxyContext ReqImpl::At(const std::string &path) {
  return vmdb::ProxyContext::Make(ctx, path);
}

bool ReqImpl::AllowCancel() {
  return ctx->Get("allowCancel/");
}

void ReqImpl::Cancel() {
  ctx->Set("cancel/", true);
}

// Watches the link and reads it; when it is occupied the open transaction
// (the proposed value with it) is dropped.
bool ReqImpl::QueueIfBusy() {
  ctx->Register(kNewLink, vmdb::Context::Slot(sigc::mem_fun(*this, &ReqImpl::OnNewChanged)), false);
  if (!std::string(ctx->Get(kNewLink)).empty()) {
    ctx->EndTransaction(false, vmdb::Context::ErrorSlot(), vmdb::Context::Slot());
    return true;
  }
  return false;
}

void ReqImpl::Invoke() {
  ctx->Register("status/", vmdb::Context::Slot(sigc::mem_fun(*this, &ReqImpl::OnVmdbStatus)),
                false);
  bool busy;
  try {
    busy = QueueIfBusy();
  } catch (const vmdb::Error &) {
    ctx->UnregisterCallback(kNewLink, nullptr);
    ctx->UnregisterCallback("status/", nullptr);
    throw;
  }
  vmdb::Ref<ReqImpl> self = vmdb::AddRef(this);
  if (busy) {
    if (staleSignal.empty()) {
      ctx->UnregisterCallback(kNewLink, nullptr);
      ctx->UnregisterCallback("status/", nullptr);
      throw vmdb::Error(VMDB_E_STALE);
    }
    invokedSignal.emit(self);
    return;
  }
  ctx->UnregisterCallback(kNewLink, nullptr);
  ctx->Set(kNewLink, ctx->GetCurrentPath());
  invokedSignal.emit(self);
  ctx->EndTransaction(true, sigc::mem_fun(*this, &ReqImpl::OnCommitError), vmdb::Context::Slot());
}

void ReqImpl::OnNewChanged() {
  vmdb::Ref<ReqImpl> self = vmdb::AddRef(this);
  try {
    if (!std::string(ctx->Get(kNewLink)).empty()) {
      return; // still busy, perhaps with another request
    }
  } catch (const vmdb::Error &e) {
    Fail(e);
    return;
  }
  RpcRunClientSlots("vmdbLayout::rpc::ReqImpl::OnNewChanged", [&] { staleSignal.emit(); });
  Completed();
}

void ReqImpl::OnCommitError(const vmdb::Error &error) {
  if (error.GetCode() == VMDB_E_STALE && !staleSignal.empty()) {
    Repost();
    return;
  }
  Fail(error);
}

// After a commit lost to another poster: wait for the link like a request
// that found it busy. When the link is free again already, the proposed value
// (gone with the failed commit) cannot be posted any more: the client hears
// stale at once and builds a new request.
void ReqImpl::Repost() {
  vmdb::Ref<ReqImpl> self = vmdb::AddRef(this);
  try {
    ctx->BeginTransaction();
    if (QueueIfBusy()) {
      return;
    }
    ctx->EndTransaction(false, vmdb::Context::ErrorSlot(), vmdb::Context::Slot());
  } catch (const vmdb::Error &e) {
    ctx->EndTransaction(false, vmdb::Context::ErrorSlot(), vmdb::Context::Slot());
    Fail(e);
    return;
  }
  RpcRunClientSlots("vmdbLayout::rpc::ReqImpl::Repost", [&] { staleSignal.emit(); });
  Completed();
}

void ReqImpl::Fail(const vmdb::Error &error) {
  vmdb::Ref<ReqImpl> self = vmdb::AddRef(this);
  RpcRunClientSlots("vmdbLayout::rpc::ReqImpl::OnCommitError", [&] { errorSignal.emit(error); });
  Completed();
}

void ReqImpl::OnVmdbStatus() {
  vmdb::Ref<ReqImpl> self = vmdb::AddRef(this);
  std::string status;
  try {
    status = std::string(ctx->Get("status/"));
  } catch (const vmdb::Error &e) {
    Fail(e);
    return;
  }
  if (status == "progress") {
    int percent;
    try {
      percent = ctx->Get("status/progress/");
    } catch (const vmdb::Error &e) {
      Warning("vmdbLayout::rpc::ReqImpl::OnVmdbStatus: %s\n", e.what());
      return;
    }
    RpcRunClientSlots("vmdbLayout::rpc::ReqImpl::OnVmdbStatus",
                      [&] { progressSignal.emit(self, percent); });
  } else if (status == "done") {
    RpcRunClientSlots("vmdbLayout::rpc::ReqImpl::OnVmdbStatus", [&] { doneSignal.emit(); });
    Completed();
  } else if (status == "canceled") {
    OnCommitError(vmdb::Error(VMDB_E_CANCELLED));
  } else if (status == "error") {
    std::string text;
    try {
      text = std::string(ctx->Get("status/error/text/"));
    } catch (const vmdb::Error &e) {
      Warning("vmdbLayout::rpc::ReqImpl::OnVmdbStatus: %s\n", e.what());
    }
    OnCommitError(vmdb::Error(VMDB_E_FAIL, text));
  } else if (status.empty()) {
    Log("vmdbLayout::rpc::ReqImpl::OnVmdbStatus: status unset\n");
    OnCommitError(vmdb::Error(VMDB_E_CANCELLED));
  } else {
    NOT_IMPLEMENTED();
  }
}

void ReqImpl::Completed() {
  vmdb::Ref<ReqImpl> self = vmdb::AddRef(this);
  try {
    ctx->UnregisterCallback("status/", nullptr);
    ctx->UnregisterCallback(kNewLink, nullptr);
  } catch (const vmdb::Error &e) {
    Warning("vmdbLayout::rpc::ReqImpl::Completed: %s\n", e.what());
  }
  std::string entry = ctx->GetCurrentPath();
  RpcFinalUnset("vmdbLayout::rpc::ReqImpl::Completed", entry, [&] { ctx->Unset(entry); });
  completedSignal.emit(self);
}

} // namespace rpc
} // namespace vmdbLayout
