// A request on one of the database's own state nodes, whose entries know only
// "done" and an integer error code; it cannot be cancelled.
#pragma once

#include "apps/lib/vmdbLayout/req.h"

namespace vmdbLayout {
namespace rpc {

class DbReqImpl : public ReqImpl {
 public:
  ~DbReqImpl() override;

  bool AllowCancel() override;
  // Never called: a database request cannot be cancelled.
  void Cancel() override;

 protected:
  friend class Mgr;

  DbReqImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath);

  void OnVmdbStatus() override;
};

} // namespace rpc
} // namespace vmdbLayout
