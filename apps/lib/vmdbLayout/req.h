// The client side of one request on a state with a request queue ("val",
// "req/#/", "new"). The proposed value is written into a fresh entry and
// posted, in one commit, by pointing the state's "new" link at it. Only one
// request of a state is served at a time: when "new" is already occupied the
// request is withdrawn (its transaction dropped) and, once "new" is cleared,
// the client hears the stale signal and may build a new request. A request
// ends with exactly one done, error or stale signal. Requests are made by
// vmdbLayout::rpc::Mgr, which holds each invoked one until it completes.
#pragma once

#include <sigc++/sigc++.h>

#include <string>

#include "apps/lib/vmdbLayout/proxyContext.h"

namespace vmdbLayout {
namespace rpc {

class Mgr;

class ReqImpl : public vmdb::Object {
 public:
  ~ReqImpl() override;

  // A path relative to the request entry ("val/"); writes join the request's
  // transaction until Invoke.
  vmdb::ProxyContext At(const std::string &path);
  // Posts the request, or queues it behind the one being served. Raises -20
  // ("Stale data") when the state is busy and nobody listens to staleSignal.
  void Invoke();
  virtual bool AllowCancel();
  virtual void Cancel();

  sigc::signal<void, const vmdb::Ref<ReqImpl> &, int> progressSignal;
  sigc::signal<void> doneSignal;
  sigc::signal<void, const vmdb::Error &> errorSignal;
  sigc::signal<void> staleSignal;

 protected:
  friend class Mgr;

  ReqImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath);

  virtual void OnVmdbStatus();
  void OnCommitError(const vmdb::Error &error);
  void Fail(const vmdb::Error &error);
  void Completed();
  vmdb::Ref<vmdb::Context> &Ctx() { return ctx; }

 private:
  bool QueueIfBusy();
  void OnNewChanged();
  void Repost();

  vmdb::Ref<vmdb::Context> ctx;
  sigc::signal<void, const vmdb::Ref<ReqImpl> &> invokedSignal;
  sigc::signal<void, const vmdb::Ref<ReqImpl> &> completedSignal;
};

// The client's handle: one counted reference.
class Req : public vmdb::Ref<ReqImpl> {
 public:
  Req() {}
  explicit Req(const vmdb::Ref<ReqImpl> &impl) : vmdb::Ref<ReqImpl>(impl) {}

  vmdb::ProxyContext At(const std::string &path) const { return (*this)->At(path); }
  vmdb::ProxyContext At(const char *path) const { return (*this)->At(path); }
};

} // namespace rpc
} // namespace vmdbLayout
