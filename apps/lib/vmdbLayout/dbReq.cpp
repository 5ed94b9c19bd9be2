// Database requests: the reduced status of the database's own request
// entries, "done" or "error" holding a VMDB result code.
#include "apps/lib/vmdbLayout/dbReq.h"

#include "apps/lib/vmdbLayout/rpcInt.h"
#include "lib/misc/panic.h"

namespace vmdbLayout {
namespace rpc {

DbReqImpl::DbReqImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath)
    : ReqImpl(mgrCtx, arrayPath) {}

DbReqImpl::~DbReqImpl() {}

bool DbReqImpl::AllowCancel() {
  return false;
}

// AllowCancel is false in every state, so a caller that asks first never gets here.
void DbReqImpl::Cancel() {
  NOT_REACHED();
}

void DbReqImpl::OnVmdbStatus() {
  // Keeps the object alive to the end of the method, even if a slot or the completion drops the
  // last other reference.
  vmdb::Ref<ReqImpl> self = vmdb::AddRef<ReqImpl>(this);
  std::string status;
  try {
    status = std::string(Ctx()->Get("status/"));
  } catch (const vmdb::Error &e) {
    Fail(e);
    return;
  }
  if (status == "done") {
    RpcRunClientSlots("vmdbLayout::rpc::DbReqImpl::OnVmdbStatus", [&] { doneSignal.emit(); });
    Completed();
  } else if (status == "error") {
    // Stays the result when the code cannot be read, so the request still ends with an error. A
    // readable -41 replaces it.
    int code = VMDB_E_FAIL;
    try {
      code = Ctx()->Get("status/error/");
    } catch (const vmdb::Error &e) {
      Warning("vmdbLayout::rpc::DbReqImpl::OnVmdbStatus: %s\n", e.what());
    }
    OnCommitError(vmdb::Error(code));
  } else if (status.empty()) {
    Warning("vmdbLayout::rpc::DbReqImpl::OnVmdbStatus: status unset\n");
    OnCommitError(vmdb::Error(VMDB_E_CANCELLED));
  } else {
    // Any other text lands here, "inProgress" included, since these requests report no progress.
    NOT_IMPLEMENTED();
  }
}

} // namespace rpc
} // namespace vmdbLayout
