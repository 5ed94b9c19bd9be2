// The client side of one command: a fresh slot of a command array ("cmd/##/")
// gets the operation name and its inputs in one transaction, committed by
// Invoke; the slot's status is watched and reported as progress, done or
// error, and the slot is removed from the local database at the end. Each
// command ends with exactly one done or error signal. Commands are made by
// vmdbLayout::rpc::Mgr, which holds each invoked one until it completes.
#pragma once

#include <string>

#include "apps/lib/vmdbLayout/statusOp.h"

namespace vmdbLayout {
namespace rpc {

class CmdImpl : public StatusOpImpl<CmdImpl> {
 public:
  ~CmdImpl() override;

  // A name relative to the operation's in node ("softOption/"); writes join
  // the command's transaction until Invoke. -16 when the operation has no in
  // node.
  using StatusOpImpl::In;
  // A name relative to the operation's out node; read it in the done handler
  // (the slot is gone afterwards). -16 when the operation has no out node.
  using StatusOpImpl::Out;
  // Commits the operation name and the inputs; once.
  void Invoke();
  using StatusOpImpl::AllowCancel;
  // Asks the handler to cancel; before Invoke it joins the inputs' commit.
  using StatusOpImpl::Cancel;
  // progressSignal (command, percentage), doneSignal (command) and errorSignal
  // come with StatusOpImpl.

 private:
  friend class Mgr;
  friend class StatusOpImpl<CmdImpl>;

  static const StatusOpForm kForm;

  CmdImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath,
          const std::string &op);

  void OnUnknownStatus();
};

class Cmd : public StatusOpHandle<CmdImpl> {
 public:
  using StatusOpHandle::StatusOpHandle;
};

} // namespace rpc
} // namespace vmdbLayout
