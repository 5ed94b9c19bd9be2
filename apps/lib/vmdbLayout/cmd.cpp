// Commands. inCtx carries the transaction with the operation name and the
// inputs, every write and the final local unset; outCtx carries the status
// watch and the reads. A command's status is "inProgress" with "percentDone",
// "done", or "error" with "errMsg" and "errCode".
#include "apps/lib/vmdbLayout/cmd.h"

#include "lib/misc/panic.h"

namespace vmdbLayout {
namespace rpc {

const StatusOpForm CmdImpl::kForm = {
    "vmdbLayout::rpc::CmdImpl",
    "inProgress",
    "status/inProgress/percentDone/",
    nullptr,
    "status/error/errMsg/",
    "status/error/errCode/",
    true,
};

CmdImpl::CmdImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath,
                 const std::string &op)
    : StatusOpImpl(mgrCtx, arrayPath) {
  FindInOut(path + "op/" + op + "/in/", path + "op/" + op + "/out/");
  inCtx->BeginTransaction();
  inCtx->Set(path + "op/", op);
}

CmdImpl::~CmdImpl() {}

void CmdImpl::Invoke() {
  WatchStatus();
  Commit();
}

void CmdImpl::OnUnknownStatus() {
  NOT_IMPLEMENTED();
}

} // namespace rpc
} // namespace vmdbLayout
