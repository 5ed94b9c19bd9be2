// Jobs. inCtx carries the input writes, the start transaction and the final
// unset; outCtx carries the status watch and the reads. A job's status has the
// request form: "progress" holding the percentage, "done", "canceled", or
// "error" with a text.
#include "apps/lib/vmdbLayout/job.h"

#include "lib/misc/panic.h"

namespace vmdbLayout {
namespace rpc {

const StatusOpForm JobImpl::kForm = {
    "vmdbLayout::rpc::JobImpl",
    "progress",
    "status/progress/",
    "canceled",
    "status/error/text/",
    nullptr,
    false,
};

JobImpl::JobImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath)
    : StatusOpImpl(mgrCtx, arrayPath) {
  if (!inCtx->IsSchemaPath(path)) {
    throw vmdb::Error(VMDB_E_NOT_FOUND);
  }
  FindInOut(path + "in/", path + "out/");
}

JobImpl::~JobImpl() {}

void JobImpl::Run() {
  WatchStatus();
  try {
    inCtx->BeginTransaction();
    inCtx->Set(path + "run/", true);
  } catch (const vmdb::Error &) {
    inCtx->EndTransaction(false, vmdb::Context::ErrorSlot(), vmdb::Context::Slot());
    UnwatchStatus();
    throw;
  }
  Commit();
}

void JobImpl::OnUnknownStatus() {
  NOT_IMPLEMENTED();
}

} // namespace rpc
} // namespace vmdbLayout
