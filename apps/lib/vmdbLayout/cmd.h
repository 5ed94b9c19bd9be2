// The client side of one command: a fresh slot of a command array ("cmd/##/")
// gets the operation name and its inputs in one transaction, committed by
// Invoke; the slot's status is watched and reported as progress, done or
// error, and the slot is removed from the local database at the end. Each
// command ends with exactly one done or error signal. Commands are made by
// vmdbLayout::rpc::Mgr, which holds each invoked one until it completes.
#pragma once

#include <sigc++/sigc++.h>

#include <string>

#include "apps/lib/vmdbLayout/proxyContext.h"

namespace vmdbLayout {
namespace rpc {

class Mgr;

class CmdImpl : public vmdb::Object {
 public:
  ~CmdImpl() override;

  // A name relative to the operation's in node ("softOption/"); writes join
  // the command's transaction until Invoke. -16 when the operation has no in
  // node.
  vmdb::ProxyContext In(const std::string &name);
  // A name relative to the operation's out node; read it in the done handler
  // (the slot is gone afterwards). -16 when the operation has no out node.
  vmdb::ProxyContext Out(const std::string &name);
  // Commits the operation name and the inputs; once.
  void Invoke();
  bool AllowCancel();
  // Asks the handler to cancel; before Invoke it joins the inputs' commit.
  void Cancel();

  sigc::signal<void, const vmdb::Ref<CmdImpl> &, int> progressSignal;
  sigc::signal<void, const vmdb::Ref<CmdImpl> &> doneSignal;
  sigc::signal<void, const vmdb::Error &> errorSignal;

 private:
  friend class Mgr;

  CmdImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath,
          const std::string &op);

  void OnVmdbStatus();
  void OnError(const vmdb::Error &error);
  void Completed();

  vmdb::Ref<vmdb::Context> inCtx;
  vmdb::Ref<vmdb::Context> outCtx;
  std::string path;
  bool hasIn;
  bool hasOut;
  sigc::signal<void, const vmdb::Ref<CmdImpl> &> invokedSignal;
  sigc::signal<void, const vmdb::Ref<CmdImpl> &> completedSignal;
};

// The client's handle: one counted reference.
class Cmd : public vmdb::Ref<CmdImpl> {
 public:
  Cmd() {}
  explicit Cmd(const vmdb::Ref<CmdImpl> &impl) : vmdb::Ref<CmdImpl>(impl) {}

  vmdb::ProxyContext In(const std::string &name) const { return (*this)->In(name); }
  vmdb::ProxyContext In(const char *name) const { return (*this)->In(name); }
  vmdb::ProxyContext Out(const std::string &name) const { return (*this)->Out(name); }
  vmdb::ProxyContext Out(const char *name) const { return (*this)->Out(name); }
};

} // namespace rpc
} // namespace vmdbLayout
