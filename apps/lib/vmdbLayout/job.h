// The client side of one job: a fresh element of a job array
// ("mks/captureScreenJob/#/") whose inputs are each committed as they are
// written; Run commits "run" = "1", the element's status is watched and
// reported as progress, done or error, and the element is unset at the end.
// Each job ends with exactly one done or error signal. Jobs are made by
// vmdbLayout::rpc::Mgr, which holds each running one until it completes.
#pragma once

#include <sigc++/sigc++.h>

#include <string>

#include "apps/lib/vmdbLayout/proxyContext.h"

namespace vmdbLayout {
namespace rpc {

class Mgr;

class JobImpl : public vmdb::Object {
 public:
  ~JobImpl() override;

  // A name relative to the element's "in/"; every write is committed at once.
  // -16 when the element has no "in/".
  vmdb::ProxyContext In(const std::string &name);
  // A name relative to "out/"; read it in the done handler (the element is
  // gone afterwards). -16 when the element has no "out/".
  vmdb::ProxyContext Out(const std::string &name);
  // Starts the job; once.
  void Run();
  bool AllowCancel();
  void Cancel();

  sigc::signal<void, const vmdb::Ref<JobImpl> &, int> progressSignal;
  sigc::signal<void, const vmdb::Ref<JobImpl> &> doneSignal;
  sigc::signal<void, const vmdb::Error &> errorSignal;

 private:
  friend class Mgr;

  JobImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath);

  void OnVmdbStatus();
  void OnError(const vmdb::Error &error);
  void Completed();

  vmdb::Ref<vmdb::Context> inCtx;
  vmdb::Ref<vmdb::Context> outCtx;
  std::string path;
  bool hasIn;
  bool hasOut;
  sigc::signal<void, const vmdb::Ref<JobImpl> &> invokedSignal;
  sigc::signal<void, const vmdb::Ref<JobImpl> &> completedSignal;
};

// The client's handle: one counted reference.
class Job : public vmdb::Ref<JobImpl> {
 public:
  Job() {}
  explicit Job(const vmdb::Ref<JobImpl> &impl) : vmdb::Ref<JobImpl>(impl) {}

  vmdb::ProxyContext In(const std::string &name) const { return (*this)->In(name); }
  vmdb::ProxyContext In(const char *name) const { return (*this)->In(name); }
  vmdb::ProxyContext Out(const std::string &name) const { return (*this)->Out(name); }
  vmdb::ProxyContext Out(const char *name) const { return (*this)->Out(name); }
};

} // namespace rpc
} // namespace vmdbLayout
