// The manager's lists: an operation enters its list when its client starts
// it and leaves it (through the position bound into its completion slot)
// when it completes.
#include "apps/lib/vmdbLayout/mgr.h"

#include "apps/lib/vmdbLayout/rpcInt.h"

namespace vmdbLayout {
namespace rpc {

Mgr::Mgr() {}

Mgr::Mgr(const vmdb::Ref<vmdb::Context> &context) : ctx(context->Clone(kCloneForOperation)) {}

// The counts are logged before the lists are cleared. Clearing drops the manager's references,
// which destroys those pending operations whose clients have already let go of their handles.
Mgr::~Mgr() {
  if (!cmds.empty()) {
    Log("vmdbLayout::rpc::Mgr::~Mgr: %u cmds pending.\n", (unsigned)cmds.size());
  }
  if (!reqs.empty()) {
    Log("vmdbLayout::rpc::Mgr::~Mgr: %u reqs pending.\n", (unsigned)reqs.size());
  }
  if (!jobs.empty()) {
    Log("vmdbLayout::rpc::Mgr::~Mgr: %u jobs pending.\n", (unsigned)jobs.size());
  }
  cmds.clear();
  reqs.clear();
  jobs.clear();
  ctx = vmdb::Ref<vmdb::Context>();
}

const vmdb::Ref<vmdb::Context> &Mgr::GetContext() const {
  if (!ctx) {
    // A default-constructed manager has nothing to create operations on.
    throw vmdb::Error(VMDB_E_BAD_STATE);
  }
  return ctx;
}

// A failing GetContext or constructor throws before anything is connected, so no list is touched.
// The command joins cmds only when invokedSignal fires; until then the caller's handle alone keeps
// it alive.
Cmd Mgr::NewCmd(const std::string &arrayPath, const std::string &op) {
  vmdb::Ref<CmdImpl> cmd(new CmdImpl(GetContext(), arrayPath, op));
  cmd->invokedSignal.connect(sigc::mem_fun(*this, &Mgr::OnCmdInvoked));
  return Cmd(cmd);
}

Req Mgr::NewReq(const std::string &arrayPath) {
  vmdb::Ref<ReqImpl> req(new ReqImpl(GetContext(), arrayPath));
  req->invokedSignal.connect(sigc::mem_fun(*this, &Mgr::OnReqInvoked));
  return Req(req);
}

// Held as a plain ReqImpl, so it shares the reqs list and the completion path with ordinary
// requests; the differences lie in the virtual methods.
Req Mgr::NewDbReq(const std::string &arrayPath) {
  vmdb::Ref<ReqImpl> req(new DbReqImpl(GetContext(), arrayPath));
  req->invokedSignal.connect(sigc::mem_fun(*this, &Mgr::OnReqInvoked));
  return Req(req);
}

Job Mgr::NewJob(const std::string &arrayPath) {
  vmdb::Ref<JobImpl> job(new JobImpl(GetContext(), arrayPath));
  job->invokedSignal.connect(sigc::mem_fun(*this, &Mgr::OnJobInvoked));
  return Job(job);
}

// The position is bound into the completion slot so that the entry can be erased without a search.
// This relies on std::list, whose iterators stay valid while other entries come and go; a vector
// would not do.
void Mgr::OnCmdInvoked(const vmdb::Ref<CmdImpl> &cmd) {
  CmdList::iterator pos = cmds.insert(cmds.end(), cmd);
  cmd->completedSignal.connect(sigc::bind(sigc::mem_fun(*this, &Mgr::OnCmdCompleted), pos));
}

// ReqImpl::Invoke emits invokedSignal before it commits, so a commit that fails at once already
// finds its completion slot connected. A request queued behind a busy state is entered here too.
void Mgr::OnReqInvoked(const vmdb::Ref<ReqImpl> &req) {
  ReqList::iterator pos = reqs.insert(reqs.end(), req);
  req->completedSignal.connect(sigc::bind(sigc::mem_fun(*this, &Mgr::OnReqCompleted), pos));
}

void Mgr::OnJobInvoked(const vmdb::Ref<JobImpl> &job) {
  JobList::iterator pos = jobs.insert(jobs.end(), job);
  job->completedSignal.connect(sigc::bind(sigc::mem_fun(*this, &Mgr::OnJobCompleted), pos));
}

// Each pos is good for a single erase, so completedSignal must fire no more than once per
// operation.
void Mgr::OnCmdCompleted(const vmdb::Ref<CmdImpl> &, CmdList::iterator pos) {
  cmds.erase(pos);
}

// The erased entry may be the last reference outside the request; ReqImpl::Completed holds one of
// its own, so the request survives until the emission has returned.
void Mgr::OnReqCompleted(const vmdb::Ref<ReqImpl> &, ReqList::iterator pos) {
  reqs.erase(pos);
}

void Mgr::OnJobCompleted(const vmdb::Ref<JobImpl> &, JobList::iterator pos) {
  jobs.erase(pos);
}

} // namespace rpc
} // namespace vmdbLayout
