// Consoles of VMs: a display client started on this machine for a VM that runs
// elsewhere (its "mks" subtree mounted in place of the VM's), the VM process's
// own console claimed through "rux/localMksOwner" for a VM of this machine's
// server daemon, and the replies to console requests that nothing serves.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"
#include "lib/user/log.h"
#include "lib/vmclient/vmclientInt.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

// The text VMCNoMksOpCb puts in "status/error/text" of a request it refuses.
const char kNoMks[] = "Unable to access the mouse, keyboard and screen of the virtual machine";

// Process id and record address together tell this console's claim from those of other processes
// and other records. The address must not change while the claim lasts: std::map keeps its
// elements in place, but a copy of a record would give a different text.
std::string VMClientOwnerText(VMClientConsole *rec) {
  char text[64];
  snprintf(text, sizeof text, "%x.%p", (unsigned)getpid(), (void *)rec);
  return text;
}

// The VM path's last component without its leading "#".
std::string VMClientVMName(const std::string &vmPath) {
  // "/vm/#d1/" loses its last character, then everything up to the last slash, then the "#",
  // leaving "d1". The path must end in a slash, or its last letter would be lost.
  std::string leaf = vmPath.substr(0, vmPath.size() - 1);
  leaf = leaf.substr(leaf.rfind('/') + 1);
  return leaf.compare(0, 1, "#") == 0 ? leaf.substr(1) : leaf;
}

// Declared early because VMClientDetachRemoteMKS needs its address to unregister it, while its
// body in turn calls the detaching code.
void VMCCbMKSDisconnect(VMClient *client, VmdbChange *changes);

} // namespace

// ---- Starting a display client

// The display client's end of a VMDB socket pair and of a control pair; gives
// the pipe on this side, the child and this side's control socket.
static VmdbResult VMClientExecMKSClientEx(VMClient *client, const std::string &program,
                                          const std::string &vmName, int daemonFd, bool ssl,
                                          int protocols, VmdbPipe **pipe, pid_t *pid,
                                          int *controlFd) {
  // In both pairs, end 0 stays here and end 1 goes to the child. Only the VMDB pair is
  // non-blocking.
  int vmdb[2], control[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, vmdb) != 0) {
    VMClientSetError(client, "socketpair() failed: %s", strerror(errno));
    return VMDB_E_MESSAGE;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    VMClientSetError(client, "socketpair() failed: %s", strerror(errno));
    close(vmdb[0]);
    close(vmdb[1]);
    return VMDB_E_MESSAGE;
  }
  char handle[512];
  // The child finds its sockets by number, here and after "-H", so both must be in the keep list
  // below.
  snprintf(handle, sizeof handle, "vmdbPipeHandle=%d; vm=%s; gui=true", vmdb[1], vmName.c_str());
  std::vector<std::string> args = {program,
                                   "-@",
                                   handle,
                                   "-H",
                                   std::to_string(control[1]),
                                   "-R",
                                   ssl ? "" : "-I",
                                   (client->flags & VMCLIENT_FLAG_MKS_M) != 0 ? "-M" : "",
                                   "-P",
                                   std::to_string(protocols)};
  VmdbResult ret = VMClientSpawn(client, "VMClientExecMKSClientEx", args, {vmdb[1], control[1]},
                                 pid);
  // Closed whether or not the start worked; an end left open here would keep this side from
  // noticing that the child has gone.
  close(vmdb[1]);
  close(control[1]);
  // The daemon's socket is not inherited but sent over the control socket once the child runs.
  // VMClient_ReconnectMKS uses the same way to give a running display client a new one.
  if (ret >= 0 && !VMClientSendSocket(control[0], daemonFd)) {
    ret = VMDB_E_FAIL;
  }
  if (ret >= 0) {
    *pipe = VmdbPipe_AllocOnFd(vmdb[0]);
    // The allocation is the last step that can fail, so the clean-up below can close vmdb[0]
    // itself without taking it from a pipe.
    if (*pipe == NULL) {
      VMClientSetError(client, "VmdbPipe_AllocOnStreams(%d, FALSE) failed", vmdb[0]);
      ret = VMDB_E_MESSAGE;
    }
  }
  if (ret < 0) {
    close(vmdb[0]);
    close(control[0]);
    // The caller must pass *pid as 0, so that a value above 0 means a child was started.
    if (*pid > 0) {
      kill(*pid, SIGTERM);
      VMClientReapChild(*pid, "MKS");
      *pid = 0;
    }
    return ret;
  }
  *controlFd = control[0];
  return VMDB_S_OK;
}

// Fills rec step by step and does not undo it when a later step fails: VMClient_AttachMKS looks at
// pid and cnxPath to see what has to be taken down.
static VmdbResult VMClientStartMKSClient(VMClient *client, const std::string &vmPath,
                                         const VMClientCreds &creds, const std::string &cfgPath,
                                         VMClientConsole *rec) {
  std::string program;
  // A path set through VMClient_SetMKSPath wins over the flag that picks between the two named
  // programs.
  if (client->hasMksPath) {
    program = client->mksPath;
  } else if (VMClientProgramPath(client,
                                 (client->flags & VMCLIENT_FLAG_MKS_COMPAT) != 0
                                     ? "qorvex-mksCompat"
                                     : "qorvex-remotemks",
                                 &program) < 0) {
    return VMDB_E_FAIL;
  }
  VMClientDaemonSocket sock;
  VmdbResult ret = VMClientConnectDaemon(client, creds, cfgPath.c_str(), "mks", &sock);
  if (ret < 0) {
    return ret;
  }
  VmdbPipe *pipe = NULL;
  pid_t pid = 0;
  int controlFd = -1;
  ret = VMClientExecMKSClientEx(client, program, VMClientVMName(vmPath), sock.fd, sock.ssl,
                                sock.protocols, &pipe, &pid, &controlFd);
  // This side is done with the descriptor, whether the display client received it or the start
  // failed.
  close(sock.fd);
  if (ret < 0) {
    return ret;
  }
  char cnxPath[VMDB_MAX_PATH];
  ret = VmdbCnx_Create(client->db, VMDB_CNX_MODE_SUB, pipe, client->poll, VMClientUser(client),
                       cnxPath);
  pipe->release(pipe);
  // Stored before the connection's result is looked at. Otherwise a failed VmdbCnx_Create would
  // leave a child that nobody reaps and a control socket that nobody closes.
  rec->pid = pid;
  rec->controlFd = controlFd;
  if (ret >= 0) {
    rec->cnxPath = cnxPath;
    std::string mks = vmPath + "mks/";
    // Clears this machine's "mks" values so that the display client's subtree can take their place
    // at the same path.
    Vmdb_Unset(client->ctx, mks.c_str());
    ret = VmdbMnt_Mount(client->ctx, cnxPath, mks.c_str(), mks.c_str(), VMCLIENT_WAIT_MS);
  }
  return ret;
}

// ---- Detaching

static VmdbResult VMClientDetachRemoteMKS(VMClient *client, const std::string &vmPath,
                                          VMClientConsole *rec, int newState) {
  VmdbResult ret = VMDB_S_OK;
  if (!rec->cnxPath.empty()) {
    // Unregistered first, so that ending the connection on purpose is not reported as a lost
    // display client and does not run the user's callback.
    Vmdb_UnregisterCallback(client->ctx, (rec->cnxPath + "lastError/").c_str(),
                            (void *)&VMCCbMKSDisconnect);
    ret = VmdbCnx_Destroy(client->db, rec->cnxPath.c_str());
  }
  if (rec->pid > 0) {
    // Comes after the connection is destroyed, since its end is what tells the child to go;
    // waiting earlier would use up the time limit and end in signals.
    VMClientReapChild(rec->pid, "MKS");
  }
  if (rec->controlFd >= 0) {
    close(rec->controlFd);
  }
  // An absent subtree is as good as a removed one. Another error here counts only if destroying
  // the connection had not failed already.
  VmdbResult r = Vmdb_Unset(client->ctx, (vmPath + "mks/").c_str());
  if (ret >= 0 && r < 0 && r != VMDB_E_NOT_FOUND) {
    ret = r;
  }
  // Reset even after a failure, so that a later detach does not wait for the same process or close
  // the same descriptor again.
  rec->state = newState;
  rec->cnxPath.clear();
  rec->pid = 0;
  rec->controlFd = -1;
  if (ret < 0) {
    Warning("VMClientDetachRemoteMKS failed: %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

static VmdbResult VMClientDetachLocalMKS(VMClient *client, const std::string &vmPath,
                                         VMClientConsole *rec, int newState) {
  std::string owner = vmPath + "rux/localMksOwner/";
  VmdbResult ret = Vmdb_BeginTransaction(client->ctx);
  if (ret >= 0) {
    // A result of 0 means equal. The owner is removed only while it is still this record's text,
    // so a claim made by someone else since then stays.
    if (Vmdb_TestEqual(client->ctx, owner.c_str(), VMClientOwnerText(rec).c_str()) == 0) {
      Vmdb_Unset(client->ctx, owner.c_str());
    }
    ret = Vmdb_EndTransaction(client->ctx, TRUE);
    // A lost race or a broken pipe at the commit does not stop the detach; the steps below still
    // run.
    if (ret == VMDB_E_STALE || ret == VMDB_E_PIPE_BROKEN) {
      ret = VMDB_S_OK;
    }
  }
  char cnx[VMDB_MAX_PATH];
  if (ret >= 0 && VMClient_GetVMCnx(client, vmPath.c_str(), cnx) != VMDB_S_OK) {
    ret = VMDB_E_FAIL;
  }
  rec->state = newState;
  rec->claimed = false;
  if (ret >= 0) {
    // Reached with ret not negative only if VMClient_GetVMCnx filled cnx; after an earlier failure
    // cnx may hold nothing usable.
    ret = VmdbMnt_Unmount(client->ctx, cnx, (vmPath + "mks/").c_str(), TRUE);
  }
  if (ret < 0) {
    Warning("VMClientDetachLocalMKS failed: %s\n", Vmdb_GetErrorText(ret));
  }
  return ret;
}

static VmdbResult VMClientDetachRecord(VMClient *client, const std::string &vmPath,
                                       VMClientConsole *rec, int newState) {
  // A pid without a connection path occurs when the child started but its connection could not be
  // created; that still needs the remote way. With neither, the console is the VM process's own.
  return !rec->cnxPath.empty() || rec->pid > 0
             ? VMClientDetachRemoteMKS(client, vmPath, rec, newState)
             : VMClientDetachLocalMKS(client, vmPath, rec, newState);
}

// A VM without a record counts as detached. The record is erased even when detaching fails, so the
// result only reports the failure and there is nothing left to try again.
VmdbResult VMClientDetachConsole(VMClient *client, const std::string &vmPath, int newState) {
  auto it = client->consoles.find(vmPath);
  if (it == client->consoles.end()) {
    return VMDB_S_OK;
  }
  VmdbResult ret = VMDB_S_OK;
  if (it->second.state == VMC_MKS_ATTACHED) {
    ret = VMClientDetachRecord(client, vmPath, &it->second, newState);
  }
  client->consoles.erase(vmPath);
  return ret;
}

void VMClientEndAllConsoles(VMClient *client) {
  while (!client->consoles.empty()) {
    // A copy, because VMClientDetachConsole goes on using the path it is given while it erases the
    // map entry that holds the key. As it erases whatever the outcome, the loop comes to an end.
    std::string vm = client->consoles.begin()->first;
    VMClientDetachConsole(client, vm, VMC_MKS_DETACHED);
  }
}

namespace {

// Runs when "lastError" of a display client's connection is set, which VMClient_AttachMKS
// registers for. It finds the VM by connection, detaches its console and then tells the user.
void VMCCbMKSDisconnect(VMClient *client, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    if (c->action != VMDB_ACTION_SET) {
      continue;
    }
    Warning("VMCCbMKSDisconnect\n");
    char cnx[VMDB_MAX_PATH];
    // The change names the "lastError" field, so its parent is the connection path that the
    // console records hold.
    if (VmdbPath_Join(c->path, "..", cnx) < 0) {
      continue;
    }
    std::string vm;
    for (auto &kv : client->consoles) {
      if (kv.second.cnxPath == cnx) {
        vm = kv.first;
      }
    }
    if (vm.empty()) {
      Warning("VMCCbMKSDisconnect: Couldn't find the open VM\n");
      continue;
    }
    // Copied because detaching erases the record, and the callback and its data are needed
    // afterwards.
    VMClientConsole rec = client->consoles[vm];
    VmdbResult ret = VMClientDetachConsole(client, vm, VMC_MKS_DETACHED);
    if (ret < 0) {
      Warning("VMCCbMKSDisconnect failed: ret = %s\n", Vmdb_GetErrorText(ret));
    }
    if (rec.cb != NULL) {
      // Called when the record is gone, so a callback that attaches the same VM again starts
      // afresh instead of meeting the old console.
      rec.cb(rec.cbData);
    }
    return;
  }
}

// The VM process's own console: claimed when "rux/localMksOwner" is free.
// *claimed: we set it; FALSE with 0 when another owner holds it (or the claim
// lost a race).
VmdbResult VMClientClaimOwnConsole(VMClient *client, const std::string &vmPath,
                                   VMClientConsole *rec, bool *claimed) {
  *claimed = false;
  std::string owner = vmPath + "rux/localMksOwner/";
  VmdbResult ret = Vmdb_BeginTransaction(client->ctx);
  if (ret < 0) {
    return ret;
  }
  // The test and the set share one transaction, so a claim made by someone else in between shows
  // up as VMDB_E_STALE at the end. When the owner is taken, the transaction is dropped without a
  // commit.
  if (Vmdb_TestEqual(client->ctx, owner.c_str(), "") != 0) {
    Vmdb_EndTransaction(client->ctx, FALSE);
    return VMDB_S_OK;
  }
  ret = Vmdb_Set(client->ctx, owner.c_str(), VMClientOwnerText(rec).c_str());
  VmdbResult end = Vmdb_EndTransaction(client->ctx, ret >= 0);
  ret = ret < 0 ? ret : end;
  // Losing the race is no error: *claimed stays false, and VMClient_AttachMKS goes on to start a
  // display client.
  if (ret == VMDB_E_STALE) {
    return VMDB_S_OK;
  }
  if (ret < 0) {
    return ret;
  }
  *claimed = true;
  // Noted before the mount, so that if a step below fails, VMClient_AttachMKS sees the claim and
  // gives it back.
  rec->claimed = true;
  char cnx[VMDB_MAX_PATH];
  if (VMClient_GetVMCnx(client, vmPath.c_str(), cnx) != VMDB_S_OK) {
    return VMDB_E_FAIL;
  }
  std::string mks = vmPath + "mks/";
  Vmdb_Unset(client->ctx, mks.c_str());
  return VmdbMnt_Mount(client->ctx, cnx, mks.c_str(), mks.c_str(), VMCLIENT_WAIT_MS);
}

} // namespace

// ---- The console calls

void VMClient_SetMKSPath(VMClient *client, const char *path) {
  VMClientClearError(client);
  // NULL goes back to the program chosen by the client's flags. A display client that is already
  // running is not affected.
  client->hasMksPath = path != NULL;
  client->mksPath = path != NULL ? path : "";
}

// Keeps a console that still works, takes down one that does not, and then either claims the VM
// process's own console or starts a display client. Until that succeeds the record's state is
// VMC_MKS_NEW, and on failure the record is erased.
VmdbResult VMClient_AttachMKS(VMClient *client, const char *vmPath, VMClientMKSDisconnectFn cb,
                              void *data) {
  if (client == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  std::string vm = VMClientKey(vmPath);
  // Also catches an unusable vmPath, for which VMClientKey returns "".
  if (!VMClientIsHexElem(vm, "/vm/")) {
    return VMDB_E_INVALID_ARG;
  }
  std::string cfgPath = VmdbText_Get(client->ctx, vm + "cfgPath/");
  VMClientCreds creds;
  VmdbResult ret = VMClientVMCreds(client, vm, &creds);
  if (ret < 0) {
    return VMDB_E_FAIL;
  }
  // VMClientVMCreds returns 1, which is not negative, for a VM without a host connection, so that
  // case gets past the check above and is told apart here.
  bool hasCnx = ret == VMDB_S_OK;
  Bool force = FALSE;
  Vmdb_GetBool(client->ctx, "/user/prefState/val/mks/forceRemoteMks/", &force);
  auto open = client->openVMs.find(vm);
  bool isOpen = open != client->openVMs.end();
  int32 flag = isOpen ? open->second.flag : 0;
  if (isOpen && !hasCnx && flag >= 0) {
    return VMDB_S_OK; // host services mount a local VM's console
  }

  auto it = client->consoles.find(vm);
  if (it != client->consoles.end()) {
    VMClientConsole &rec = it->second;
    // Such a record belongs to an attach that has not finished, so this call must not touch it.
    if (rec.state != VMC_MKS_ATTACHED) {
      return VMDB_E_IN_PROGRESS;
    }
    if (!rec.cnxPath.empty()) {
      // Starts at 1 so that a value that cannot be read counts as a broken connection. With 0 the
      // display client is still there, and the callback given at the first attach stays in force;
      // the new one is not stored.
      int32 lastError = 1;
      Vmdb_GetInt(client->ctx, (rec.cnxPath + "lastError/").c_str(), &lastError);
      if (lastError == 0) {
        return VMDB_S_OK;
      }
      // Detached directly and not through VMClientDetachConsole, so the record stays in the map
      // and is filled again below.
      VMClientDetachRemoteMKS(client, vm, &rec, VMC_MKS_NEW);
    } else {
      if (Vmdb_TestEqual(client->ctx, (vm + "rux/localMksOwner/").c_str(),
                         VMClientOwnerText(&rec).c_str()) == 0) {
        return VMDB_S_OK;
      }
      VMClientDetachLocalMKS(client, vm, &rec, VMC_MKS_NEW);
    }
  }
  // Gives the record just detached, or a new one. The reference is used to the end of the
  // function, which works because other insertions into a std::map do not move its elements.
  VMClientConsole &rec = client->consoles[vm];
  rec.state = VMC_MKS_NEW;

  bool own = false;
  ret = VMDB_S_OK;
  // The own console is tried only for an open VM of this machine's server daemon with a flag that
  // is not negative, and not when the preference forces a display client.
  if (hasCnx && !creds.hasHost && isOpen && !force && flag >= 0) {
    ret = VMClientClaimOwnConsole(client, vm, &rec, &own);
  }
  // Without an error and without a claim, someone else holds the own console, so a display client
  // is started. An error after a successful claim does not fall back; it goes to the clean-up.
  if (ret >= 0 && !own) {
    ret = VMClientStartMKSClient(client, vm, creds, cfgPath, &rec);
    if (ret >= 0) {
      // Only a display client has a connection to watch, so for the VM process's own console cb is
      // not kept.
      rec.cb = cb;
      rec.cbData = data;
      ret = Vmdb_RegisterCallback(client->ctx, (rec.cnxPath + "lastError/").c_str(),
                                  VMDB_CB_CHANGE_LIST, (void *)&VMCCbMKSDisconnect);
    }
  }
  if (ret >= 0) {
    rec.state = VMC_MKS_ATTACHED;
    return VMDB_S_OK;
  }
  // Any one of the three shows that something was set up and must be undone. The detach result is
  // ignored so that the caller gets the error that made the attach fail.
  if (rec.claimed || rec.pid > 0 || !rec.cnxPath.empty()) {
    VMClientDetachRecord(client, vm, &rec, VMC_MKS_DETACHED);
  }
  client->consoles.erase(vm);
  return ret;
}

VmdbResult VMClient_DetachMKS(VMClient *client, const char *vmPath) {
  if (client == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  std::string vm = VMClientKey(vmPath);
  auto it = client->consoles.find(vm);
  // An unusable path gives the key "", which matches no record, so it also ends in success. A
  // record still being attached is left to the call that is filling it.
  if (it == client->consoles.end() || it->second.state != VMC_MKS_ATTACHED) {
    return VMDB_S_OK;
  }
  return VMClientDetachConsole(client, vm, VMC_MKS_DETACHED);
}

// Opens a new daemon connection and hands it to the display client that is already running, so the
// process, its VMDB connection and its mount stay as they are.
VmdbResult VMClient_ReconnectMKS(VMClient *client, const char *host, int port, const char *cfgPath,
                                 const char *user, const char *password, const char *vmPath) {
  if (client == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  auto it = client->consoles.find(VMClientKey(vmPath));
  if (it == client->consoles.end()) {
    return VMDB_E_FAIL;
  }
  VMClientConsole &rec = it->second;
  if (rec.cnxPath.empty()) {
    NOT_REACHED(); // the VM process's own console has no display client to hand it to
  }
  if (rec.state != VMC_MKS_ATTACHED) {
    return VMDB_E_FAIL;
  }
  VMClientCreds creds;
  // A NULL host leaves hasHost false, the same mark that VMClient_AttachMKS reads as this machine.
  creds.hasHost = host != NULL;
  creds.host = host != NULL ? host : "";
  creds.port = port;
  creds.user = user != NULL ? user : "";
  creds.password = password != NULL ? password : "";
  VMClientDaemonSocket sock;
  if (VMClientConnectDaemon(client, creds, cfgPath, "mks", &sock) < 0) {
    return VMDB_E_FAIL;
  }
  // Goes over the control socket kept since the start. This side's descriptor is closed next,
  // whether or not the sending worked.
  Bool sent = VMClientSendSocket(rec.controlFd, sock.fd);
  close(sock.fd);
  return sent ? VMDB_S_OK : VMDB_E_FAIL;
}

// ---- Console requests that nothing serves

namespace {

// Answers console requests with an error when nothing is mounted that could serve them, so that
// the requester does not wait for a reply that will not come.
void VMCNoMksOpCb(VMClient *client, VmdbChange *changes) {
  for (VmdbChange *c = changes; c != NULL; c = c->next) {
    // Only a set with a value is a request. This also skips the change caused when the code below
    // unsets "new".
    if (c->action != VMDB_ACTION_SET || c->value == NULL || c->value[0] == '\0') {
      continue;
    }
    char served[VMDB_MAX_PATH];
    // Only VMDB_S_FALSE, meaning no mount covers the path, lets the request be answered here; on
    // an error it is left alone as well.
    if (VmdbCnx_GetMountCnxPath(client->db, c->path, served) != VMDB_S_FALSE) {
      continue; // a display client or the VM process answers it
    }
    std::string path(c->path);
    // Two kinds of path arrive. For ".../captureScreenJob/#2/run/" the target is the parent,
    // ".../captureScreenJob/#2/"; for ".../windowState/new/" the value says where the request is.
    bool isNew = path.size() >= 5 && path.compare(path.size() - 5, 5, "/new/") == 0;
    char target[VMDB_MAX_PATH];
    // "new" names its request relative to itself (or absolutely); "run" is a
    // field of its job.
    VmdbResult ret = VmdbPath_Join(c->path, isNew ? c->value : "..", target);
    if (ret >= 0) {
      ret = Vmdb_BeginTransaction(client->ctx);
    }
    if (ret >= 0) {
      std::string t(target);
      // State, id and text are written in one transaction, so the requester does not see an error
      // without its details.
      ret = Vmdb_Set(client->ctx, (t + "status/").c_str(), "error");
      if (ret >= 0) {
        ret = Vmdb_SetInt(client->ctx, (t + "status/error/id/").c_str(), VMDB_E_BAD_STATE);
      }
      if (ret >= 0) {
        ret = Vmdb_Set(client->ctx, (t + "status/error/text/").c_str(), kNoMks);
      }
      char queueNew[VMDB_MAX_PATH];
      // From the request, two levels up and down to "new" is its queue's entry: a target of
      // ".../windowState/x/#3/" gives ".../windowState/new/". Unsetting it marks the request as
      // taken.
      if (ret >= 0 && isNew && (ret = VmdbPath_Join(target, "../../new/", queueNew)) >= 0) {
        ret = Vmdb_Unset(client->ctx, queueNew);
      }
      // Commits only if each step worked; otherwise the partly written reply is dropped, and the
      // first error is the one logged.
      VmdbResult end = Vmdb_EndTransaction(client->ctx, ret >= 0);
      ret = ret < 0 ? ret : end;
    }
    if (ret < 0) {
      Warning("VMCNoMksOpCb failed: %s\n", Vmdb_GetErrorText(ret));
    }
  }
}

} // namespace

// The "#" in the paths stands for any element, so one registration covers every VM. VMCNoMksOpCb
// tells the requests apart by the ending "/new/", so a path added here must fit one of its two
// forms. A failed registration is logged, and the others still go ahead.
void VMCNoMksRegister(VMClient *client) {
  const char *const paths[] = {"/vm/#/mks/windowState/new/", "/vm/#/mks/grabState/new/",
                               "/vm/#/mks/captureScreenJob/#/run/"};
  for (const char *p : paths) {
    VmdbResult ret = Vmdb_RegisterCallback(client->ctx, p, VMDB_CB_CHANGE_LIST,
                                           (void *)&VMCNoMksOpCb);
    if (ret < 0) {
      Warning("VMCNoMksRegister failed: %s\n", Vmdb_GetErrorText(ret));
    }
  }
}
