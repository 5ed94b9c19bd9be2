// The manager of commands, requests and jobs. Clients create every operation
// through it; it holds each started operation alive until the operation has
// completed, so that a client may drop its handle right after starting one.
// Its context is a clone (user name, wait function and poll registration) of
// the one it was built on, with the root as current path: the paths given to
// it are absolute.
#pragma once

#include <sigc++/sigc++.h>

#include <list>
#include <string>

#include "apps/lib/vmdbLayout/cmd.h"
#include "apps/lib/vmdbLayout/dbReq.h"
#include "apps/lib/vmdbLayout/job.h"
#include "apps/lib/vmdbLayout/req.h"

namespace vmdbLayout {
namespace rpc {

class Mgr : public sigc::trackable {
 public:
  // A place holder until a manager built on a context is assigned to it.
  Mgr();
  explicit Mgr(const vmdb::Ref<vmdb::Context> &context);
  Mgr(const Mgr &) = delete;
  // Member by member.
  Mgr &operator=(const Mgr &other) = default;
  // Logs the operations still pending, one line per kind.
  virtual ~Mgr();

  // "cmd/##/" below a node, and the operation name.
  Cmd NewCmd(const std::string &arrayPath, const std::string &op);
  // A request array ("/user/prefState/req/#/").
  Req NewReq(const std::string &arrayPath);
  Req NewDbReq(const std::string &arrayPath);
  // A job array ("mks/captureScreenJob/#/" below a VM).
  Job NewJob(const std::string &arrayPath);

 private:
  typedef std::list<vmdb::Ref<CmdImpl>> CmdList;
  typedef std::list<vmdb::Ref<ReqImpl>> ReqList;
  typedef std::list<vmdb::Ref<JobImpl>> JobList;

  const vmdb::Ref<vmdb::Context> &GetContext() const;
  void OnCmdInvoked(const vmdb::Ref<CmdImpl> &cmd);
  void OnReqInvoked(const vmdb::Ref<ReqImpl> &req);
  void OnJobInvoked(const vmdb::Ref<JobImpl> &job);
  void OnCmdCompleted(const vmdb::Ref<CmdImpl> &cmd, CmdList::iterator pos);
  void OnReqCompleted(const vmdb::Ref<ReqImpl> &req, ReqList::iterator pos);
  void OnJobCompleted(const vmdb::Ref<JobImpl> &job, JobList::iterator pos);

  vmdb::Ref<vmdb::Context> ctx;
  CmdList cmds;
  ReqList reqs;
  JobList jobs;
};

} // namespace rpc
} // namespace vmdbLayout
