// What commands and jobs share: a fresh node of an array ("cmd/##/",
// "mks/captureScreenJob/#/") with optional in and out parts, whose status is
// watched once the client starts the operation and reported as progress, done
// or error, and which is removed at the end. Each operation ends with exactly
// one done or error signal, then completedSignal. inCtx carries the writes,
// the start transaction and the final unset; outCtx (cloned before inCtx moves
// to the in part) carries the status watch and the reads.
#pragma once

#include <sigc++/sigc++.h>

#include <string>

#include "apps/lib/vmdbLayout/proxyContext.h"

namespace vmdbLayout {
namespace rpc {

class Mgr;

// How one kind of operation reports through its status; paths are relative to
// the operation's node.
struct StatusOpForm {
  const char *className;       // the prefix of its log lines: "vmdbLayout::rpc::CmdImpl"
  const char *progressStatus;  // the status that carries a percentage
  const char *percentPath;     // where that percentage is
  const char *cancelledStatus; // the status that ends it as cancelled; NULL: none
  const char *errorTextPath;   // the error's text
  const char *errorCodePath;   // the error's code; NULL: the code is always -1
  bool localUnset;             // the end removes the node from the local database only
};

// The base of CmdImpl and JobImpl (as Impl). Impl gives its form as
// `static const StatusOpForm kForm` and handles a status that its form does not
// know in `void OnUnknownStatus()`: a fault of this program.
template <typename Impl>
class StatusOpImpl : public vmdb::Object {
 public:
  ~StatusOpImpl() override;

  // A name relative to the in part; -16 when the node has none.
  vmdb::ProxyContext In(const std::string &name);
  // A name relative to the out part; -16 when the node has none.
  vmdb::ProxyContext Out(const std::string &name);
  // The node's "allowCancel/".
  bool AllowCancel();
  // Writes "cancel/" = "1" through inCtx.
  void Cancel();

  sigc::signal<void, const vmdb::Ref<Impl> &, int> progressSignal;
  sigc::signal<void, const vmdb::Ref<Impl> &> doneSignal;
  sigc::signal<void, const vmdb::Error &> errorSignal;

 protected:
  friend class Mgr;

  // Clones the manager's context into inCtx and that into outCtx, and takes a
  // new index of arrayPath as the node.
  StatusOpImpl(const vmdb::Ref<vmdb::Context> &mgrCtx, const std::string &arrayPath);

  // Makes the in and out parts (absolute paths) the current paths of inCtx and
  // outCtx where the schema has them.
  void FindInOut(const std::string &in, const std::string &out);
  void WatchStatus();
  void UnwatchStatus();
  // Tells the manager, then commits the transaction open on inCtx; a failing
  // commit ends the operation with its error.
  void Commit();

  void OnVmdbStatus();
  void OnError(const vmdb::Error &error);
  void Completed();

  vmdb::Ref<vmdb::Context> inCtx;
  vmdb::Ref<vmdb::Context> outCtx;
  std::string path; // the node, absolute, ending with "/"
  bool hasIn;
  bool hasOut;
  sigc::signal<void, const vmdb::Ref<Impl> &> invokedSignal;
  sigc::signal<void, const vmdb::Ref<Impl> &> completedSignal;

 private:
  vmdb::Ref<Impl> Self();
  // "vmdbLayout::rpc::CmdImpl::" followed by the method.
  std::string Where(const char *method) const;
};

// The client's handle of a command or job: one counted reference.
template <typename Impl>
class StatusOpHandle : public vmdb::Ref<Impl> {
 public:
  StatusOpHandle() {}
  explicit StatusOpHandle(const vmdb::Ref<Impl> &impl) : vmdb::Ref<Impl>(impl) {}

  vmdb::ProxyContext In(const std::string &name) const { return (*this)->In(name); }
  vmdb::ProxyContext In(const char *name) const { return (*this)->In(name); }
  vmdb::ProxyContext Out(const std::string &name) const { return (*this)->Out(name); }
  vmdb::ProxyContext Out(const char *name) const { return (*this)->Out(name); }
};

} // namespace rpc
} // namespace vmdbLayout
