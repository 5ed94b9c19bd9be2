// Hosts that only speak the older protocol: a compatibility program on this
// machine bridges each connection to such a server, one for the server itself
// (to list its hosts and VMs) and one for each VM opened there; the first VM's
// connection carries the host connection.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/crypto/crypto.h"
#include "lib/user/log.h"
#include "lib/vmclient/vmclientInt.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

// The parts of a VM taken over from its compatibility connection. "host" and "present" are not
// among them, so VMClientLegacyOpenVM sets those two itself after the mount.
const char *const kLegacySubtrees[] = {"cfgPath", "rux", "msg", "led", "guest", "status", "cmd"};

// The host identity the compatibility program is given: the short id of the
// server's URL.
std::string VMClientHostIdentity(const std::string &url) {
  char id[17];
  SHA1_ShortId(url.data(), url.size(), id);
  return id;
}

// Texts that go into the option text "name=value; ..." must not carry its
// separators.
bool VMClientFitsOptionText(const std::string &s) {
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise compare as
  // negative and be refused as a control character, and with it any UTF-8 name. An empty text
  // passes.
  for (char c : s) {
    if (c == ';' || c == '=' || (unsigned char)c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

// What VMClientOpenCompat hands back. On success the process also stands in client->compatChildren
// under cnxPath; on failure pid is back to 0 because the child has been reaped.
struct VMClientCompat {
  std::string cnxPath;
  pid_t pid = 0;
  bool ssl = false;
};

// A compatibility connection for the server, or for one of its VMs.
VmdbResult VMClientOpenCompat(VMClient *client, const VMClientUrl &url, const char *user,
                              const char *password, const VMClientVMElem *vm, VMClientCompat *out) {
  std::string program;
  if (VMClientProgramPath(client, "qorvex-compat", &program) < 0) {
    return VMDB_E_FAIL;
  }
  // Strips "/vm/#" in front and the slash behind: "/vm/#d2/" has 8 characters, so substr(5, 2)
  // gives "d2". This relies on a path of that form, which is why listed VMs first pass
  // VMClientAcceptVMPath.
  std::string name = vm != NULL ? vm->vmPath.substr(5, vm->vmPath.size() - 6) : "";
  // Checked before anything is opened, so this return has nothing to release. The id is not
  // checked because it is made here and does not come from the server.
  if (!VMClientFitsOptionText(url.host) || !VMClientFitsOptionText(name)) {
    return VMDB_E_INVALID_ARG;
  }
  VMClientCreds creds;
  creds.hasHost = true;
  creds.host = url.host;
  creds.port = url.port;
  creds.user = user != NULL ? user : "";
  creds.password = password != NULL ? password : "";
  VMClientDaemonSocket sock;
  // The server's own connection asks the daemon for "server" and names no configuration file; a
  // VM's connection asks for "ui" with that VM's file.
  VmdbResult ret = VMClientConnectDaemon(client, creds, vm != NULL ? vm->cfgPath.c_str() : NULL,
                                         vm != NULL ? "ui" : "server", &sock);
  if (ret < 0) {
    return ret;
  }
  int pair[2];
  // pair[0] stays here and pair[1] goes to the child. Both are close-on-exec, so the child gets
  // its end only because VMClientSpawn is told to keep it.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    VMClientSetError(client, "socketpair() failed: %s", strerror(errno));
    close(sock.fd);
    return VMDB_E_MESSAGE;
  }
  char handle[512];
  // Taken from the normalised URL, so spellings that normalise alike give the program the same
  // identity.
  std::string id = VMClientHostIdentity(url.normalised);
  if (vm != NULL) {
    snprintf(handle, sizeof handle, "vmdbPipeHandle=%d; hostUUID=%s; hostName=%s; vm=%s", pair[1],
             id.c_str(), url.host.c_str(), name.c_str());
  } else {
    snprintf(handle, sizeof handle, "vmdbPipeHandle=%d; hostUUID=%s; hostName=%s", pair[1],
             id.c_str(), url.host.c_str());
  }
  // A switch that does not apply keeps its place in the list as an empty string. The two numbers
  // name descriptors the child inherits, so they must match the keep list given to VMClientSpawn.
  std::vector<std::string> args = {program,
                                   "-@",
                                   handle,
                                   "-H",
                                   std::to_string(sock.fd),
                                   sock.ssl ? "" : "-I",
                                   (client->flags & VMCLIENT_FLAG_COMPAT_NO_UI) != 0 ? "-U" : ""};
  if (vm != NULL) {
    args.push_back("-c");
    args.push_back(vm->cfgPath);
  }
  ret = VMClientSpawn(client, "VMClientExecMKSClient", args, {pair[1], sock.fd}, &out->pid);
  // The child holds its own copies by now. Keeping pair[1] open here would hide the child's exit,
  // since pair[0] would never read end of file.
  close(pair[1]);
  close(sock.fd);
  VmdbPipe *pipe = NULL;
  if (ret >= 0) {
    pipe = VmdbPipe_AllocOnFd(pair[0]);
    if (pipe == NULL) {
      VMClientSetError(client, "VmdbPipe_AllocOnStreams(%d, FALSE) failed", pair[0]);
      ret = VMDB_E_MESSAGE;
    }
  }
  // Only steps up to the pipe's allocation lead here, so pair[0] still belongs to this function.
  // Once the pipe exists, the descriptor goes with it and must not be closed separately.
  if (ret < 0) {
    close(pair[0]);
    if (out->pid > 0) {
      kill(out->pid, SIGTERM);
      VMClientReapChild(out->pid, "compatibility program");
      out->pid = 0;
    }
    return ret;
  }
  char cnxPath[VMDB_MAX_PATH];
  ret = VmdbCnx_Create(client->db, VMDB_CNX_MODE_SUB, pipe, client->poll, VMClientUser(client),
                       cnxPath);
  // Drops this function's reference whether or not the connection was made; from here on only the
  // connection uses the pipe.
  pipe->release(pipe);
  if (ret < 0) {
    // No signal is sent first, unlike above: VMClientReapChild waits for the child to go by itself
    // and signals it only when it stays.
    VMClientReapChild(out->pid, "compatibility program");
    out->pid = 0;
    return ret;
  }
  out->cnxPath = cnxPath;
  out->ssl = sock.ssl;
  // Ties the process to its connection, so that it can be found again from the connection path
  // alone.
  client->compatChildren[out->cnxPath] = out->pid;
  return VMDB_S_OK;
}

// The server's VMs through its compatibility connection.
VmdbResult VMClientLegacyQueryVMs(VMClient *client, VMClientHost *host) {
  std::vector<VMClientMatch> matches;
  int32 errCode = 0;
  // Each match carries its values in the order of these tuple paths, and the loop below reads them
  // by index, so the two must change together.
  VmdbResult ret = VMClientQuery(client, host->cnxPath, "/vm/#",
                                 {"rux/cfgState/val/name", "cfgPath", "host", "host/info/hostname"},
                                 &matches, &errCode);
  if (ret < 0) {
    return ret;
  }
  // VMDB_S_FALSE is not negative, so the check above lets it through. It means the server answered
  // with an error, and the matches must not be used.
  if (ret == VMDB_S_FALSE) {
    VMClientSetError(client, "Failed to query for the list of VMs. errCode = %s",
                     Vmdb_GetErrorText(errCode));
    return VMDB_E_MESSAGE;
  }
  host->vms.clear();
  for (const VMClientMatch &m : matches) {
    VMClientVMElem v;
    v.vmPath = m.path;
    v.vmName = m.values[0];
    v.cfgPath = m.values[1];
    char hostPath[VMDB_MAX_PATH];
    // Joining to "/" gives the host value the form of a full path. A value that cannot be joined
    // becomes "" and is still put to the host path check below.
    v.hostPath = VmdbPath_Join("/", m.values[2].c_str(), hostPath) >= 0 ? hostPath : "";
    v.hostName = m.values[3];
    if (VMClientAcceptVMPath(client, v.vmPath, host->cnxPath) &&
        VMClientAcceptHostPath(client, v.hostPath)) {
      // Inserting in front reverses the order of the matches: d1, d2 become d2, d1.
      // VMClientLegacyConnect tries the list from its start, so d2 is then the first candidate to
      // carry the connection.
      host->vms.insert(host->vms.begin(), v);
    }
  }
  return VMDB_S_OK;
}

} // namespace

// Works in two rounds: a first compatibility connection serves only to fill the lists and is then
// destroyed, and a second one, opened for a VM from that list, becomes the host connection. A host
// without a usable VM therefore cannot be connected.
VmdbResult VMClientLegacyConnect(VMClient *client, const VMClientUrl &url, const char *rawUrl,
                                 const char *user, const char *password, char *cnxPath) {
  cnxPath[0] = '\0';
  VMClientCompat server;
  VmdbResult ret = VMClientOpenCompat(client, url, user, password, NULL, &server);
  if (ret < 0) {
    return ret;
  }
  VMClientHost *host = new VMClientHost;
  // Provisional: the queries below go through host->cnxPath, so it must name the server's
  // connection until a VM's connection takes over.
  host->cnxPath = server.cnxPath;
  host->url = url;
  host->rawUrl = rawUrl != NULL ? rawUrl : "";
  host->hasUser = user != NULL;
  host->user = user != NULL ? user : "";
  host->password = password != NULL ? password : "";
  host->legacy = true;
  host->ssl = server.ssl;
  std::string rmtDb;
  ret = VMClientMountInfo(client, server.cnxPath, &rmtDb);
  host->rmtDbPath = rmtDb;
  if (ret >= 0) {
    ret = VMClientQueryHosts(client, host);
    // VMClientQueryHosts passes no error code out, so the message uses a fixed one, and the
    // positive result is turned into a failure that skips the VM query.
    if (ret == VMDB_S_FALSE) {
      VMClientSetError(client, "Failed to query for the list of hosts. errCode = %s",
                       Vmdb_GetErrorText(VMDB_E_NOT_FOUND));
      ret = VMDB_E_MESSAGE;
    }
  }
  if (ret >= 0) {
    ret = VMClientLegacyQueryVMs(client, host);
  }
  // The server's own connection has done its work.
  VMClientDestroyCnx(client, server.cnxPath);
  if (!rmtDb.empty()) {
    Vmdb_Unset(client->ctx, rmtDb.c_str());
  }
  // The element has just been unset, so the record must not go on naming it.
  host->rmtDbPath.clear();
  if (ret >= 0) {
    // Starts from failure, so an empty list ends like one in which no VM could be opened. A VM
    // that fails only moves the loop to the next; the first that works ends it.
    ret = VMDB_E_MESSAGE;
    for (const VMClientVMElem &v : host->vms) {
      VMClientCompat carrier;
      if (VMClientOpenCompat(client, url, user, password, &v, &carrier) >= 0) {
        host->cnxPath = carrier.cnxPath;
        host->legacyVmPath = v.vmPath;
        host->ssl = carrier.ssl;
        ret = VMDB_S_OK;
        break;
      }
    }
    if (ret < 0) {
      // Replaces whatever message the last failed attempt left.
      VMClientSetError(client, "The remote host does not have any suitable registered VMs");
    }
  }
  if (ret < 0) {
    delete host;
    return ret;
  }
  // Copied out before VMClientInsertHost takes over the record.
  snprintf(cnxPath, VMDB_MAX_PATH, "%s", host->cnxPath.c_str());
  VMClientInsertHost(client, host);
  return VMDB_S_OK;
}

// Only VMs in the host's list can be opened. On failure rec is left as it was, and the mounts and
// any connection made here are undone.
VmdbResult VMClientLegacyOpenVM(VMClient *client, VMClientHost *host, const std::string &vmPath,
                                VMClientOpenVM *rec) {
  const VMClientVMElem *listed = NULL;
  for (const VMClientVMElem &v : host->vms) {
    if (v.vmPath == vmPath) {
      listed = &v;
    }
  }
  if (listed == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  std::string cnx = host->cnxPath;
  std::string made;
  // The carrying VM shares the host connection. Any other VM gets its own, and only then is "made"
  // filled, which later tells whether there is a connection to destroy.
  if (vmPath != host->legacyVmPath) {
    VMClientCompat compat;
    VmdbResult ret = VMClientOpenCompat(client, host->url,
                                        host->hasUser ? host->user.c_str() : NULL,
                                        host->password.c_str(), listed, &compat);
    if (ret < 0) {
      return ret;
    }
    cnx = made = compat.cnxPath;
  }
  VmdbResult ret = VmdbMnt_MountList(client->ctx, cnx.c_str(), vmPath.c_str(), vmPath.c_str(),
                                     kLegacySubtrees,
                                     (int32)(sizeof kLegacySubtrees / sizeof kLegacySubtrees[0]),
                                     VMCLIENT_WAIT_MS);
  if (ret >= 0) {
    // Set from the list, as the host path does not come with the mounted subtrees.
    ret = Vmdb_Set(client->ctx, (vmPath + "host/").c_str(), listed->hostPath.c_str());
  }
  if (ret >= 0) {
    ret = Vmdb_SetBool(client->ctx, (vmPath + "present/").c_str(), TRUE);
  }
  if (ret < 0) {
    // Unmounting goes first, while the connection still exists. It is limited to this VM's prefix
    // because a shared connection still serves the host.
    VmdbMnt_UnmountPrefix(client->ctx, cnx.c_str(), vmPath.c_str(), TRUE, VMCLIENT_WAIT_MS);
    if (!made.empty()) {
      VMClientDestroyCnx(client, made);
    }
    return ret;
  }
  rec->cnxPath = cnx;
  // Empty for the carrying VM, so that closing it is not taken as a reason to end the host
  // connection.
  rec->compatCnxPath = made;
  return VMDB_S_OK;
}
