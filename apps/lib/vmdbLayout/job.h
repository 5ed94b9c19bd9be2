// The client side of one job: a fresh element of a job array
// ("mks/captureScreenJob/#/") whose inputs are each committed as they are
// written; Run commits "run" = "1", the element's status is watched and
// reported as progress, done or error, and the element is unset at the end.
// Each job ends with exactly one done or error signal. Jobs are made by
// vmdbLayout::rpc::Mgr, which holds each running one until it completes.
#pragma once

#include <string>

#include "apps/lib/vmdbLayout/statusOp.h"

namespace vmdbLayout {
namespace rpc {

class JobImpl : public StatusOpImpl<JobImpl> {
 public:
  ~JobImpl() override;

  // A name relative to the element's "in/"; every write is committed at once.
  // -16 when the element has no "in/".
  using StatusOpImpl::In;
  // A name relative to "out/"; read it in the done handler (the element is
  // gone afterwards). -16 when the element has no "out/".
  using StatusOpImpl::Out;
  // Starts the job; once.
  void Run();
  using StatusOpImpl::AllowCancel;
  using StatusOpImpl::Cancel;
  // progressSignal (job, percentage), doneSignal (job) and errorSignal come
  // with StatusOpImpl.

 private:
  friend class Mgr;
  friend class StatusOpImpl<JobImpl>;

  static const StatusOpForm kForm;

  JobImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath);

  void OnUnknownStatus();
};

class Job : public StatusOpHandle<JobImpl> {
 public:
  using StatusOpHandle::StatusOpHandle;
};

} // namespace rpc
} // namespace vmdbLayout
