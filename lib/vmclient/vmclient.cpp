// The VM client: creation, hosts and their connections, remote queries, the
// lists of hosts and VMs, mounted hosts, local and remote VMs, remote devices.
#include "lib/vmclient/vmclient.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/connect/cnx.h"
#include "lib/crypto/crypto.h"
#include "lib/runtime/fdUtil.h"
#include "lib/ssl/ssl.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmclient/vmclientInt.h"
#include "lib/vmdb/vmdbCnx.h"
#include "lib/vmdb/vmdbText.h"
#include "lib/vmdbcnx/vmdbPipeStreams.h"

namespace {

// The parts of a VM's tree that VMClient_OpenRemoteVM mounts from the server in a single call. The
// "host/" and "present/" values are not listed because that method writes them on this side after
// the mount.
const char *const kVMSubtrees[] = {"cfgPath", "rux",  "msg", "led",     "guest",
                                   "status",  "user", "cmd", "snapshot"};

// Overwrites the characters before emptying the string: clear() by itself just resets the length
// and would leave the old bytes readable in the buffer.
void VMClientWipe(std::string *secret) {
  if (!secret->empty()) {
    Crypto_Wipe(&(*secret)[0], secret->size());
  }
  secret->clear();
}

// The context's callbacks: each registered id is a VMClientCbFn.
void VMClientTrampoline(void *data, void *cbId, VmdbChange *changes) {
  ((VMClientCbFn)cbId)((VMClient *)data, changes);
}

// The copy comes from malloc, which is why the list-freeing methods release these strings with
// free() and not delete.
char *VMClientDup(const std::string &s) {
  return strdup(s.c_str());
}

} // namespace

// Deleting a host record is what ends the life of its stored password, so VMClientDisconnect and
// VMClientInsertHost need no wiping step of their own.
VMClientHost::~VMClientHost() {
  VMClientWipe(&password);
}

// Credentials are passed around as a copy of the host's login. The destructor clears that copy on
// whichever return path the holder takes, such as the early returns of
// VMClient_ConnectRemoteDevice.
VMClientCreds::~VMClientCreds() {
  VMClientWipe(&password);
}

// ---- Errors and small helpers

void VMClientSetError(VMClient *client, const char *fmt, ...) {
  // The text is built in a local buffer and assigned afterwards, so an argument may point into the
  // old lastError. Anything beyond 4095 characters is cut off, and the result is still terminated.
  char text[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  client->lastError = text;
  client->hasLastError = true;
}

// The flag is kept apart from the text because an error may carry an empty text.
// VMClient_GetLastError then returns "" for such an error and NULL when there is none.
void VMClientClearError(VMClient *client) {
  client->lastError.clear();
  client->hasLastError = false;
}

// NULL means that no user is known, which differs from an empty name. The pointer refers to the
// client's own string, so it must not be freed or kept beyond a change of that string.
const char *VMClientUser(VMClient *client) {
  return client->hasUser ? client->user.c_str() : NULL;
}

// Turns a caller's path into the absolute form under which the client's maps are searched. A NULL,
// empty or unjoinable path gives an empty key, which the callers' lookups then treat like an
// unknown entry.
std::string VMClientKey(const char *path) {
  char out[VMDB_MAX_PATH];
  if (path == NULL || path[0] == '\0' || VmdbPath_Join("/", path, out) < 0) {
    return "";
  }
  return out;
}

// Walks the array by asking for the sibling after the "#/" placeholder, then for the one after
// each element found. It collects absolute paths. Any result other than VMDB_S_OK ends the walk,
// and the elements found so far are returned.
std::vector<std::string> VMClientElements(VmdbCtx *ctx, const std::string &array) {
  std::vector<std::string> out;
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetNextSibling(ctx, (array + "#/").c_str(), rel);
  while (r == VMDB_S_OK && Vmdb_GetAbsPath(ctx, rel, abs) == VMDB_S_OK) {
    out.push_back(abs);
    // The output buffer of the next call is rel itself, so the current element is copied first and
    // the copy serves as the input.
    std::string cur(rel);
    r = Vmdb_GetNextSibling(ctx, cur.c_str(), rel);
  }
  return out;
}

// path is array (such as "/vm/") followed by "#", hexadecimal digits and "/".
bool VMClientIsHexElem(const std::string &path, const char *array) {
  size_t n = strlen(array);
  // The shortest match adds three characters to the array name: "#", one digit and "/". For
  // "/vm/#1a/" with array "/vm/", n is 4, path[4] is "#", and the loop below tests positions 5 and
  // 6, stopping before the final slash.
  if (path.size() < n + 3 || path.compare(0, n, array) != 0 || path[n] != '#' ||
      path.back() != '/') {
    return false;
  }
  // A further slash inside the path fails the digit test, so a path that leads deeper than one
  // element is refused. The cast is needed because isxdigit is undefined for negative char values.
  for (size_t i = n + 1; i + 1 < path.size(); i++) {
    if (!isxdigit((unsigned char)path[i])) {
      return false;
    }
  }
  return true;
}

std::string VMClientLocalHostPath(VMClient *client) {
  char host[VMDB_MAX_PATH];
  return VMHS_GetLocalHostPath(client->vmhs, host) == VMDB_S_OK ? host : "";
}

bool VMClientAcceptHostPath(VMClient *client, const std::string &hostPath) {
  // VMClient_MountHost mounts a host at the same path it has on the server. A server path equal to
  // this machine's own host path would therefore land on the local tree, so it is refused.
  if (VMClientIsHexElem(hostPath, "/host2/") && hostPath != VMClientLocalHostPath(client)) {
    return true;
  }
  Log(VMCLIENT_LOG "Leaving out the host path \"%s\" that the server named.\n", hostPath.c_str());
  return false;
}

bool VMClientAcceptVMPath(VMClient *client, const std::string &vmPath, const std::string &cnxPath) {
  auto it = client->openVMs.find(vmPath);
  // A path that is not open yet is accepted. One that is open must be served by the same
  // connection; a local VM has an empty hostCnxPath, so a server cannot name the path of a local
  // VM or of another server's VM.
  if (VMClientIsHexElem(vmPath, "/vm/") &&
      (it == client->openVMs.end() ||
       (!it->second.hostCnxPath.empty() && it->second.hostCnxPath == cnxPath))) {
    return true;
  }
  Log(VMCLIENT_LOG "Leaving out the VM path \"%s\" that the server named.\n", vmPath.c_str());
  return false;
}

// ---- Creation

VmdbResult VMClient_AllocVMClient(VmdbCtx *ctx, VmdbDb *db, uint32 flags, char **errText,
                                  VMClient **out) {
  // Both outputs are set to NULL ahead of the steps that can fail, so the caller can look at them
  // after any return.
  if (errText != NULL) {
    *errText = NULL;
  }
  if (out == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  *out = NULL;
  if (ctx == NULL || db == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VmdbResult ret = VMDB_S_OK;
  UPtr waitFn = 0;
  VmdbPoll *poll = NULL;
  // The caller's context must supply a wait function and a poll. Their absence is just noted in
  // ret: the client object is still made, every step below is skipped by its ret test, and the
  // shared failure path at the end cleans up.
  if (Vmdb_GetCtxParam(ctx, VMDB_P_WAIT_FN, &waitFn) < 0 || waitFn == 0 ||
      Vmdb_GetCtxPoll(ctx, &poll) != VMDB_S_OK) {
    ret = VMDB_E_NO_CALLBACK;
  }
  VMClient *client = new VMClient;
  client->flags = flags;
  client->poll = poll;
  char *vmhsError = NULL;
  if (ret >= 0) {
    // The reference is taken together with storing db in the client, because VMClient_FreeVMClient
    // releases the database exactly when client->db is set.
    Vmdb_AddRefDb(db);
    client->db = db;
    ret = Vmdb_CloneCtx(ctx,
                        VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH | VMDB_CLONE_POLL,
                        &client->ctx);
  }
  if (ret >= 0) {
    char *user = NULL;
    ret = Vmdb_GetCtxUser(ctx, NULL, &user);
    if (user != NULL) {
      client->hasUser = true;
      client->user = user;
    }
    // The name was copied into the client, so the returned string is freed here whether or not the
    // call succeeded.
    free(user);
  }
  if (ret >= 0) {
    // The cloned context gets the client's own dispatcher and the client as its data, so ids
    // registered on it reach VMClientCbFn functions with this client as their argument.
    Vmdb_SetCtxParam(client->ctx, VMDB_P_CALLBACK_FN, (UPtr)&VMClientTrampoline);
    Vmdb_SetCtxParam(client->ctx, VMDB_P_CALLBACK_CTX, (UPtr)client);
    ret = VMHS_Init(db, poll, NULL, VMClientUser(client), VMHS_FLAG_SINGLE_USER, &client->vmhs,
                    &vmhsError);
  }
  if (ret >= 0) {
    std::string host = VMClientLocalHostPath(client);
    // The local host becomes the context's current path, so relative paths such as
    // "setup/libdirPath/" just below are resolved under it. The step must come before any such
    // read.
    ret = host.empty() ? VMDB_E_BAD_POINTER : Vmdb_SetCurrentPath(client->ctx, host.c_str());
  }
  if (ret >= 0) {
    std::string libdir = VmdbText_Get(client->ctx, "setup/libdirPath/");
    SSLSock_Init(NULL, libdir.c_str(), NULL);
    VMCNoMksRegister(client);
    *out = client;
    return VMDB_S_OK;
  }
  char *text = NULL;
  // The message changes owner here: vmhsError is set to NULL after the move, so that the free
  // further down does not release the text handed to the caller.
  if (ret == VMDB_E_MESSAGE && vmhsError != NULL) {
    text = vmhsError;
    vmhsError = NULL;
  } else {
    text = Msg_Format("@&!*@*@(msg.vmclient.initFailure)Failed to initialize virtual machine.");
  }
  Log("VMClient_AllocVMClient failed: %s, %s\n", Vmdb_GetErrorText(ret), text != NULL ? text : "");
  if (errText != NULL) {
    *errText = text;
  } else {
    free(text);
  }
  free(vmhsError);
  // The client may be half built at this point. The freeing method tests ctx, poll and db one by
  // one, so it can be used after a failure at any step.
  VMClient_FreeVMClient(client);
  return ret;
}

void VMClient_FreeVMClient(VMClient *client) {
  if (client == NULL) {
    return;
  }
  // Consoles and hosts are ended while the context, the database and the host services still
  // exist, because closing VMs and unmounting hosts uses all three. Releasing any of them earlier
  // would break that work.
  if (client->ctx != NULL) {
    VMClientEndAllConsoles(client);
    // VMClientDisconnect erases the entry from this map, which would invalidate a running
    // iterator. The loop takes the first key afresh each time and ends because every call removes
    // one host.
    while (!client->hosts.empty()) {
      std::string cnx = client->hosts.begin()->first;
      VMClientDisconnect(client, cnx);
    }
    // Handles the programs that disconnecting the hosts did not end. The connection is destroyed
    // before the process is reaped, in the same order as in VMClientDestroyCnx.
    for (auto &kv : client->compatChildren) {
      VmdbCnx_Destroy(client->db, kv.first.c_str());
      VMClientReapChild(kv.second, "compatibility program");
    }
    client->compatChildren.clear();
    Vmdb_FreeCtx(client->ctx);
  }
  // Host services were started with the poll and the database, so they are shut down before the
  // client gives up its references to those two.
  VMHS_Exit(client->vmhs);
  if (client->poll != NULL) {
    client->poll->release(client->poll);
  }
  if (client->db != NULL) {
    Vmdb_ReleaseDb(client->db);
  }
  delete client;
}

// The text belongs to the client and lasts until the next call that sets or clears the error. A
// caller who needs it longer must copy it.
const char *VMClient_GetLastError(VMClient *client) {
  return client != NULL && client->hasLastError ? client->lastError.c_str() : NULL;
}

// ---- URLs

VmdbResult VMClientParseUrl(VMClient *client, const char *url, VMClientUrl *out) {
  *out = VMClientUrl();
  // No URL stands for this machine. The result keeps given as false, and VMClientConnectServer
  // then passes NULL as the host.
  if (url == NULL || url[0] == '\0') {
    return VMDB_S_OK;
  }
  out->given = true;
  std::string rest(url);
  size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    out->protocol = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  }
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    out->path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  size_t colon = rest.rfind(':');
  // A colon followed by "]" lies inside a bracketed IPv6 address and does not start a port.
  // "[::1]" is thus all host, while "[::1]:903" gives host "[::1]" and port 903.
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    std::string port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
    char *end = NULL;
    long value = strtol(port.c_str(), &end, 10);
    // The whole port text must be a number from 0 to 65535. "box:" fails for its empty port and
    // "box:90x" for the leftover letter. Port 0 passes and is replaced by the default further
    // down.
    if (port.empty() || *end != '\0' || value < 0 || value > 65535) {
      return VMDB_E_INVALID_ARG;
    }
    out->port = (int)value;
  }
  out->host = rest;
  if (out->host.empty()) {
    return VMDB_E_INVALID_ARG;
  }
  if (out->protocol.empty()) {
    out->protocol = "vmcnx";
  } else if (out->protocol != "vmcnx") {
    VMClientSetError(client, "Invalid protocol '%s'\n", out->protocol.c_str());
    return VMDB_E_MESSAGE;
  }
  if (out->port == 0) {
    out->port = 902;
  }
  out->normalised = out->protocol + "://" + out->host + ":" + std::to_string(out->port) + "/" +
                    out->path;
  return VMDB_S_OK;
}

// The record stays owned by the map. The pointer is good until VMClientDisconnect or a replacing
// insert deletes the host.
VMClientHost *VMClientFindHost(VMClient *client, const std::string &cnxPath) {
  auto it = client->hosts.find(cnxPath);
  return it != client->hosts.end() ? it->second : NULL;
}

// The map takes ownership of host. A record already stored under the same path is deleted, so host
// must not be that same object.
void VMClientInsertHost(VMClient *client, VMClientHost *host) {
  auto it = client->hosts.find(host->cnxPath);
  if (it != client->hosts.end()) {
    delete it->second;
  }
  client->hosts[host->cnxPath] = host;
}

// ---- Daemon connections

VmdbResult VMClientConnectDaemon(VMClient *client, const VMClientCreds &creds, const char *cfgPath,
                                 const char *service, VMClientDaemonSocket *sock) {
  // A remote daemon gets empty strings for missing credentials; this machine's
  // own is asked without a login then.
  bool login = creds.hasHost || !creds.user.empty();
  CnxParams *params = Cnx_BuildParams(creds.hasHost ? creds.host.c_str() : NULL, creds.port,
                                      login ? creds.user.c_str() : NULL,
                                      login ? creds.password.c_str() : NULL, cfgPath, service);
  CnxConnection *cnx = Cnx_AllocConnection();
  if (params == NULL || cnx == NULL) {
    Cnx_FreeParams(params);
    Cnx_FreeConnection(cnx);
    return VMDB_E_NO_MEMORY;
  }
  VmdbResult ret = VMDB_S_OK;
  if (!Cnx_Connect(params, cnx)) {
    char *text = NULL;
    Cnx_GetError(cnx, &text);
    VMClientSetError(client, "%s", text != NULL ? text : "");
    free(text);
    ret = VMDB_E_MESSAGE;
  } else if (Cnx_UsesSSL(cnx)) {
    // The TLS state lives in this process: the stream cannot be handed on.
    VMClientSetError(client,
                     "The connection to the %s service of %s runs in TLS and cannot be "
                     "handed to another program.",
                     service, creds.hasHost ? creds.host.c_str() : "this machine");
    ret = VMDB_E_MESSAGE;
  } else {
    // The descriptor is used after the connection object is freed below, so it is taken out of it
    // here. From then on the caller has to close it or pass it on, as VMClient_ConnectRemoteDevice
    // does.
    sock->fd = Cnx_GetFd(cnx, TRUE);
    sock->ssl = FALSE;
    sock->protocols = Cnx_GetDisplayProtocols(cnx);
    if (sock->fd < 0) {
      VMClientSetError(client, "No socket came from the %s service.", service);
      ret = VMDB_E_MESSAGE;
    } else {
      // Programs started by this process would otherwise inherit the socket and hold it open. A
      // program that is meant to receive it needs the flag cleared or the descriptor duplicated.
      fcntl(sock->fd, F_SETFD, FD_CLOEXEC);
    }
  }
  Cnx_FreeParams(params);
  Cnx_FreeConnection(cnx);
  return ret;
}

// The server's VMDB through its daemon, as a subscriber connection.
static VmdbResult VMClientConnectServer(VMClient *client, const VMClientUrl &url, const char *user,
                                        const char *password, Bool *ssl, char *cnxPath) {
  // A named server or a given user means a login, with empty strings for the parts that are
  // missing. With neither, both values go out as NULL and the local daemon is asked without a
  // login.
  bool login = url.given || user != NULL;
  CnxParams *params = Cnx_BuildParams(url.given ? url.host.c_str() : NULL, url.port,
                                      login ? (user != NULL ? user : "") : NULL,
                                      login ? (password != NULL ? password : "") : NULL, NULL,
                                      "server-vmdb");
  CnxConnection *cnx = Cnx_AllocConnection();
  if (params == NULL || cnx == NULL) {
    Cnx_FreeParams(params);
    Cnx_FreeConnection(cnx);
    return VMDB_E_NO_MEMORY;
  }
  VmdbResult ret = VMDB_S_OK;
  SSLSock *sock = NULL;
  if (!Cnx_Connect(params, cnx)) {
    char *text = NULL;
    CnxError code = Cnx_GetError(cnx, &text);
    // A named server that answers in an unexpected protocol is reported as VMDB_E_NO_PEER with no
    // error text. VMClient_Connect takes that code as its cue to try the legacy connection; for
    // this machine the same errors are ordinary failures.
    if (url.given && (code == CNX_ERR_PROTOCOL || code == CNX_ERR_MALFORMED)) {
      ret = VMDB_E_NO_PEER;
    } else {
      VMClientSetError(client, "%s", text != NULL ? text : "");
      ret = VMDB_E_MESSAGE;
    }
    free(text);
  } else {
    *ssl = Cnx_UsesSSL(cnx);
    sock = Cnx_GetSock(cnx, TRUE);
    // The pipe is served through the client's poll, where a blocking read could hold up everything
    // else the poll drives. The close-on-exec flag keeps the socket out of started programs.
    if (sock == NULL || !FdUtil_SetNonBlocking(SSLSock_GetFd(sock)) ||
        fcntl(SSLSock_GetFd(sock), F_SETFD, FD_CLOEXEC) != 0) {
      SSLSock_Close(sock);
      sock = NULL;
      VMClientSetError(client, "Failed to create a VMDB pipe");
      ret = VMDB_E_NO_MEMORY;
    }
  }
  Cnx_FreeParams(params);
  Cnx_FreeConnection(cnx);
  if (ret < 0) {
    return ret;
  }
  // Once the pipe exists it holds the socket. If it could not be made, the socket is still this
  // method's and must be closed here.
  VmdbPipe *pipe = VmdbPipe_AllocOnStreams(sock, TRUE);
  if (pipe == NULL) {
    SSLSock_Close(sock);
    VMClientSetError(client, "Failed to create a VMDB pipe");
    return VMDB_E_NO_MEMORY;
  }
  ret = VmdbCnx_Create(client->db, VMDB_CNX_MODE_SUB, pipe, client->poll, VMClientUser(client),
                       cnxPath);
  // This method's reference to the pipe is dropped whether or not the connection was created, so
  // the failure path needs no extra cleanup.
  pipe->release(pipe);
  return ret;
}

VmdbResult VMClientMountInfo(VMClient *client, const std::string &cnxPath, std::string *rmtDb) {
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  // Reserves a new element under "/rmtDb/" for this server and mounts the server's "/db/info/"
  // below it as "info/". Commands to the server are later written there by VMClientQuery.
  VmdbResult ret = Vmdb_NewArrayIndex(client->ctx, "/rmtDb/#", rel);
  if (ret >= 0) {
    ret = Vmdb_GetAbsPath(client->ctx, rel, abs);
  }
  if (ret < 0) {
    return ret;
  }
  *rmtDb = abs;
  ret = VmdbMnt_Mount(client->ctx, cnxPath.c_str(), "/db/info/", (*rmtDb + "info/").c_str(),
                      VMCLIENT_WAIT_MS);
  // A server without this subtree does not fail the mount step. Whether it can be used is decided
  // by VMClient_Connect, which reads "info/cmdEnabled/" afterwards.
  if (ret == VMDB_E_NOT_FOUND) {
    ret = VMDB_S_OK;
  }
  if (ret >= 0) {
    // The path is also stored under the connection, where VMClientQuery looks it up when there is
    // no host record carrying it.
    ret = Vmdb_Set(client->ctx, (cnxPath + "rmtDb/").c_str(), rmtDb->c_str());
  }
  return ret;
}

// ---- Remote queries

VmdbResult VMClientQuery(VMClient *client, const std::string &cnxPath, const char *searchPath,
                         const std::vector<const char *> &tuples,
                         std::vector<VMClientMatch> *matches, int32 *errCode) {
  // The query is sent by writing a command element into the server's mounted tree and waiting for
  // its status. VMDB_S_OK comes with the matches, VMDB_S_FALSE with errCode means that the server
  // answered with an error, and a negative result means that the exchange itself failed.
  matches->clear();
  *errCode = 0;
  VMClientHost *host = VMClientFindHost(client, cnxPath);
  std::string rmtDb = host != NULL && !host->rmtDbPath.empty()
                          ? host->rmtDbPath
                          : VmdbText_Get(client->ctx, cnxPath + "rmtDb/");
  if (rmtDb.empty()) {
    return VMDB_E_NOT_FOUND;
  }
  VmdbCtx *ctx = NULL;
  VmdbResult ret = Vmdb_CloneCtx(client->ctx, 15, &ctx);
  if (ret < 0) {
    return ret;
  }
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  ret = Vmdb_NewArrayIndex(ctx, (rmtDb + "info/cmd/##").c_str(), rel);
  if (ret >= 0) {
    ret = Vmdb_GetAbsPath(ctx, rel, abs);
  }
  std::string cmd = ret >= 0 ? abs : "";
  // The operation and its inputs are written in one transaction, so the server does not see a
  // query whose search path or tuples are still missing.
  if (ret >= 0 && (ret = Vmdb_BeginTransaction(ctx)) >= 0) {
    std::string in = cmd + "op/query/in/";
    ret = Vmdb_Set(ctx, (cmd + "op/").c_str(), "query");
    if (ret >= 0) {
      ret = Vmdb_Set(ctx, (in + "searchPath/").c_str(), searchPath);
    }
    for (size_t i = 0; ret >= 0 && i < tuples.size(); i++) {
      // Tuples are numbered from 1, and the answers are read back by the same numbers. The single
      // tuple "info/hostname" is written to "tuplePath/#1/", and its value arrives in
      // "tupleValue/#1/" as values[0].
      ret = Vmdb_Set(ctx, (in + "tuplePath/#" + std::to_string(i + 1) + "/").c_str(), tuples[i]);
    }
    // The transaction is ended even after a failed write, with the flag telling whether to keep
    // the changes. The first error takes precedence over the result of ending it.
    VmdbResult end = Vmdb_EndTransaction(ctx, ret >= 0);
    ret = ret < 0 ? ret : end;
  }
  std::string status = cmd + "status/";
  if (ret >= 0) {
    // Waits for the status to become something other than empty. Running out of time yields
    // VMDB_S_FALSE, which must be translated because this method uses that value for an error
    // reported by the server.
    ret = Vmdb_WaitForValue(ctx, status.c_str(), "", FALSE, VMCLIENT_WAIT_MS);
    if (ret == VMDB_S_FALSE) {
      ret = VMDB_E_TIMEOUT;
    }
  }
  if (ret >= 0) {
    if (VmdbText_Get(ctx, status) != "error") {
      for (const std::string &m : VMClientElements(ctx, cmd + "op/query/out/match/")) {
        VMClientMatch match;
        match.path = VmdbText_Get(ctx, m + "path/");
        // Every match gets one value per requested tuple, so a caller may index values by tuple
        // position without testing the size, as VMClientQueryHosts does with values[0].
        for (size_t i = 0; i < tuples.size(); i++) {
          match.values.push_back(
              VmdbText_Get(ctx, m + "tupleValue/#" + std::to_string(i + 1) + "/"));
        }
        matches->push_back(match);
      }
      ret = VMDB_S_OK;
    } else {
      // This default stands if the server reports an error without a readable code.
      int32 code = VMDB_E_FAIL;
      Vmdb_GetInt(ctx, (status + "error/errCode/").c_str(), &code);
      *errCode = code;
      ret = VMDB_S_FALSE;
    }
  }
  // The command element is removed on success and failure alike; otherwise each query would leave
  // one behind in the tree.
  if (!cmd.empty()) {
    Vmdb_LocalArrayUnset(ctx, cmd.c_str(), TRUE);
  }
  Vmdb_FreeCtx(ctx);
  return ret;
}

// The server's hosts: 0, 1 for a server of the legacy schema, or the failure.
VmdbResult VMClientQueryHosts(VMClient *client, VMClientHost *host) {
  std::vector<VMClientMatch> matches;
  int32 errCode = 0;
  VmdbResult ret = VMClientQuery(client, host->cnxPath, "/host2/#", {"info/hostname"}, &matches,
                                 &errCode);
  if (ret < 0) {
    return ret;
  }
  if (ret == VMDB_S_FALSE) {
    // An answer saying that "/host2/" does not exist marks the legacy schema. Other error codes
    // are real failures and get a message.
    if (errCode == VMDB_E_NOT_FOUND) {
      return VMDB_S_FALSE;
    }
    VMClientSetError(client, "Failed to query for the list of hosts. errCode = %s",
                     Vmdb_GetErrorText(errCode));
    return VMDB_E_MESSAGE;
  }
  // The old list is dropped only after a good answer, so a failed query leaves it as it was.
  host->hosts.clear();
  for (const VMClientMatch &m : matches) {
    if (VMClientAcceptHostPath(client, m.path)) {
      // Inserting at the front reverses the server's order: matches A, B, C are kept as C, B, A.
      host->hosts.insert(host->hosts.begin(), VMClientHostElem{m.path, m.values[0]});
    }
  }
  return VMDB_S_OK;
}

// ---- Connecting and disconnecting

VmdbResult VMClient_Connect(VMClient *client, const char *url, const char *user,
                            const char *password, char *cnxPath) {
  if (client == NULL || cnxPath == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  cnxPath[0] = '\0';
  // An empty user name is treated as none, so that both forms match the same existing connection
  // and lead to the same login decision.
  if (user != NULL && user[0] == '\0') {
    user = NULL;
  }
  VMClientUrl u;
  VmdbResult ret = VMClientParseUrl(client, url, &u);
  if (ret < 0) {
    return ret;
  }
  // The keys are copied because the loop below may disconnect a host, which erases it from the
  // map. For the same reason each key is looked up again and may no longer be found.
  std::vector<std::string> keys;
  for (const auto &kv : client->hosts) {
    keys.push_back(kv.first);
  }
  for (const std::string &key : keys) {
    VMClientHost *h = VMClientFindHost(client, key);
    // A connection is a candidate for reuse when it has the same kind of target, URL and user,
    // ignoring case. A missing user compares equal to an empty one.
    if (h == NULL || h->url.given != u.given ||
        strcasecmp(h->url.normalised.c_str(), u.normalised.c_str()) != 0 ||
        strcasecmp(h->hasUser ? h->user.c_str() : "", user != NULL ? user : "") != 0) {
      continue;
    }
    snprintf(cnxPath, VMDB_MAX_PATH, "%s", key.c_str());
    int32 lastError = -1;
    // The connection is reused only if its element is still set and its lastError reads as 0.
    // Starting from -1 makes an unreadable value count as broken; such a connection is dropped and
    // a new one is made below.
    Bool set = Vmdb_IsUnset(client->ctx, key.c_str()) == 0;
    if (set && Vmdb_GetInt(client->ctx, (key + "lastError/").c_str(), &lastError) >= 0 &&
        lastError == 0) {
      return VMDB_S_OK;
    }
    VMClientDisconnect(client, key);
  }

  Bool ssl = FALSE;
  ret = VMClientConnectServer(client, u, user, password, &ssl, cnxPath);
  if (ret == VMDB_E_NO_PEER && u.given) {
    return VMClientLegacyConnect(client, u, url, user, password, cnxPath);
  }
  if (ret < 0) {
    return ret;
  }
  std::string cnx(cnxPath);
  std::string rmtDb;
  ret = VMClientMountInfo(client, cnx, &rmtDb);
  if (ret < 0) {
    // There is no host record yet, so VMClientDisconnect would not find this connection. The
    // connection and the reserved "/rmtDb/" element are therefore removed by hand.
    VmdbCnx_Destroy(client->db, cnx.c_str());
    if (!rmtDb.empty()) {
      Vmdb_Unset(client->ctx, rmtDb.c_str());
    }
    return ret;
  }
  VMClientHost *host = new VMClientHost;
  host->cnxPath = cnx;
  host->url = u;
  host->rawUrl = url != NULL ? url : "";
  host->hasUser = user != NULL;
  host->user = user != NULL ? user : "";
  host->password = password != NULL ? password : "";
  host->ssl = ssl;
  host->rmtDbPath = rmtDb;
  // The record is stored before the query because VMClientQuery takes the command path from it,
  // and because from here on VMClientDisconnect can undo everything.
  VMClientInsertHost(client, host);

  Bool enabled = FALSE;
  Vmdb_GetBool(client->ctx, (rmtDb + "info/cmdEnabled/").c_str(), &enabled);
  if (!enabled) {
    VMClientSetError(client, "The remote server is not properly configured or is in a bad state");
    ret = VMDB_E_MESSAGE;
  } else {
    ret = VMClientQueryHosts(client, host);
  }
  if (ret == VMDB_S_FALSE) {
    Log("VMClient: The remote host supports VMDB connections, but uses legacy "
        "schema.Switching to IPC connection...\n");
    VMClientDisconnect(client, cnx);
    return VMClientLegacyConnect(client, u, url, user, password, cnxPath);
  }
  if (ret < 0) {
    // Disconnecting may close VMs and unmount hosts, and those calls clear the client's error. The
    // reason for the failure is saved and put back so that the caller can still read it.
    std::string keep = client->lastError;
    bool had = client->hasLastError;
    VMClientDisconnect(client, cnx);
    client->lastError = keep;
    client->hasLastError = had;
    cnxPath[0] = '\0';
    return ret;
  }
  return VMDB_S_OK;
}

void VMClientDestroyCnx(VMClient *client, const std::string &cnxPath) {
  VmdbCnx_Destroy(client->db, cnxPath.c_str());
  auto it = client->compatChildren.find(cnxPath);
  if (it != client->compatChildren.end()) {
    // The pid is copied because erasing the entry invalidates the iterator. The connection has
    // already been destroyed by then, so the program's channel is gone before it is reaped.
    pid_t pid = it->second;
    client->compatChildren.erase(it);
    VMClientReapChild(pid, "compatibility program");
  }
}

VmdbResult VMClientDisconnect(VMClient *client, const std::string &cnxPathRef) {
  const std::string cnxPath = cnxPathRef; // the caller's may be a key of the map
  VMClientHost *host = VMClientFindHost(client, cnxPath);
  if (host == NULL) {
    return VMDB_S_FALSE;
  }
  // The VMs this server serves, not the local ones.
  std::vector<std::string> vms;
  // Paths are gathered first and closed afterwards, since VMClient_CloseVM erases from the map
  // being read. The mounted hosts below are treated the same way.
  for (const auto &kv : client->openVMs) {
    if (kv.second.hostCnxPath == cnxPath) {
      vms.push_back(kv.first);
    }
  }
  // VMs go first, then mounted hosts, then the host record. Both closing methods look the host up
  // by its connection; with the record already gone, VMClient_UnmountHost would skip the actual
  // unmount.
  for (const std::string &vm : vms) {
    VMClient_CloseVM(client, vm.c_str(), TRUE);
  }
  std::vector<std::string> mounted;
  for (const auto &kv : client->mountedHosts) {
    if (kv.second.cnxPath == cnxPath) {
      mounted.push_back(kv.first);
    }
  }
  for (const std::string &h : mounted) {
    VMClient_UnmountHost(client, h.c_str());
    // VMClient_UnmountHost returns early for a record that is not in the mounted state and leaves
    // it in place, so it is erased here in any case.
    client->mountedHosts.erase(h);
  }
  // Copied because the record that holds it is deleted before the element is unset.
  std::string rmtDb = host->rmtDbPath;
  client->hosts.erase(cnxPath);
  delete host; // wipes the password
  VMClientDestroyCnx(client, cnxPath);
  if (!rmtDb.empty()) {
    Vmdb_Unset(client->ctx, rmtDb.c_str());
  }
  return VMDB_S_OK;
}

VmdbResult VMClient_Disconnect(VMClient *client, const char *cnxPath) {
  if (client == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  return VMClientDisconnect(client, VMClientKey(cnxPath));
}

Bool VMClient_LocalAuthdUnreachable(VMClient *client) {
  if (client != NULL) {
    VMClientClearError(client);
  }
  // The answer concerns the machine and not the client, which is why a NULL client is allowed.
  return !Cnx_CheckLocalDaemon();
}

// Three-way result: 1 for a plain connection, 0 for one in TLS and an error code for an unknown
// connection. Testing it as a plain boolean would take the error for "unencrypted".
int VMClient_IsHostConnectionUnencrypted(VMClient *client, const char *cnxPath) {
  VMClientClearError(client);
  VMClientHost *host = VMClientFindHost(client, VMClientKey(cnxPath));
  if (host == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  return host->ssl ? 0 : 1;
}

VmdbResult VMClient_GetHostUrl(VMClient *client, const char *cnxPath, Bool normalised, char *buf,
                               size_t size) {
  VMClientClearError(client);
  VMClientHost *host = VMClientFindHost(client, VMClientKey(cnxPath));
  if (host == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  // Without a buffer the call just tells whether the connection is known. A URL that does not fit
  // is cut to size - 1 characters and terminated.
  if (buf != NULL && size > 0) {
    snprintf(buf, size, "%s", normalised ? host->url.normalised.c_str() : host->rawUrl.c_str());
  }
  return VMDB_S_OK;
}

// ---- Host and VM lists

void VMClient_FreeHostList(VMClientHostInfo *list) {
  while (list != NULL) {
    VMClientHostInfo *next = list->next;
    free(list->hostPath);
    free(list->hostName);
    free(list);
    list = next;
  }
}

void VMClient_FreeVMList(VMClientVMInfo *list) {
  while (list != NULL) {
    VMClientVMInfo *next = list->next;
    free(list->hostPath);
    free(list->hostName);
    free(list->vmPath);
    free(list->vmName);
    free(list->cfgPath);
    free(list->execState);
    free(list);
    list = next;
  }
}

VmdbResult VMClient_GetHostList(VMClient *client, const char *cnxPath, VMClientHostInfo **list) {
  if (client == NULL || list == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  *list = NULL;
  VMClientHost *host = VMClientFindHost(client, VMClientKey(cnxPath));
  if (host == NULL) {
    return VMDB_S_FALSE;
  }
  // The tail pointer keeps the order of the stored list, and calloc leaves next at NULL, so the
  // list is well formed after each step and can be freed midway. The caller releases the result
  // with VMClient_FreeHostList.
  VMClientHostInfo **tail = list;
  for (const VMClientHostElem &h : host->hosts) {
    VMClientHostInfo *e = (VMClientHostInfo *)calloc(1, sizeof *e);
    if (e == NULL) {
      VMClient_FreeHostList(*list);
      *list = NULL;
      return VMDB_E_NO_MEMORY;
    }
    e->hostPath = VMClientDup(h.hostPath);
    e->hostName = VMClientDup(h.hostName);
    *tail = e;
    tail = &e->next;
  }
  return VMDB_S_OK;
}

// The VMs registered on a mounted host, in place of the ones listed before.
static void VMClientRefreshHostVMs(VMClient *client, VMClientHost *host,
                                   const std::string &hostPath) {
  // Entries of other hosts are kept and those of this host are read anew from its mounted tree.
  // The swap at the end replaces the vector, so pointers into host->vms do not survive this call.
  std::vector<VMClientVMElem> keep;
  for (const VMClientVMElem &v : host->vms) {
    if (v.hostPath != hostPath) {
      keep.push_back(v);
    }
  }
  std::string hostName = VmdbText_Get(client->ctx, hostPath + "info/hostname/");
  for (const std::string &e : VMClientElements(client->ctx, hostPath + "vms/registeredvms/")) {
    VMClientVMElem v;
    v.hostPath = hostPath;
    v.hostName = hostName;
    v.vmPath = VmdbText_Get(client->ctx, e + "vm/");
    v.vmName = VmdbText_Get(client->ctx, e + "name/");
    v.cfgPath = VmdbText_Get(client->ctx, e + "canonicalCfgPath/");
    v.execState = VmdbText_Get(client->ctx, e + "execState/");
    // The path comes from the server and will later be used as a local mount point, so a refused
    // one is left out of the list altogether.
    if (VMClientAcceptVMPath(client, v.vmPath, host->cnxPath)) {
      keep.push_back(v);
    }
  }
  host->vms.swap(keep);
}

VmdbResult VMClient_GetVMList(VMClient *client, const char *cnxPath, VMClientVMInfo **list) {
  if (client == NULL || list == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  *list = NULL;
  VMClientHost *host = VMClientFindHost(client, VMClientKey(cnxPath));
  if (host == NULL) {
    return VMDB_S_FALSE;
  }
  // The list can be refreshed only for mounted hosts, as it is read from their local tree. For the
  // others, and for legacy servers, the entries stored earlier are returned.
  if (!host->legacy) {
    for (const VMClientHostElem &h : host->hosts) {
      if (client->mountedHosts.count(h.hostPath) != 0) {
        VMClientRefreshHostVMs(client, host, h.hostPath);
      }
    }
  }
  for (const VMClientVMElem &v : host->vms) {
    VMClientVMInfo *e = (VMClientVMInfo *)calloc(1, sizeof *e);
    if (e == NULL) {
      VMClient_FreeVMList(*list);
      *list = NULL;
      return VMDB_E_NO_MEMORY;
    }
    e->hostPath = VMClientDup(v.hostPath);
    e->hostName = VMClientDup(v.hostName);
    e->vmPath = VMClientDup(v.vmPath);
    e->vmName = VMClientDup(v.vmName);
    e->cfgPath = VMClientDup(v.cfgPath);
    e->execState = VMClientDup(v.execState);
    // Each entry is put in front, so the caller gets the VMs in the reverse of the stored order.
    e->next = *list;
    *list = e;
  }
  return VMDB_S_OK;
}

// ---- Mounted hosts

VmdbResult VMClient_MountHost(VMClient *client, const char *cnxPath, const char *hostPath) {
  if (client == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  std::string hp = VMClientKey(hostPath);
  std::string cnx = VMClientKey(cnxPath);
  auto it = client->mountedHosts.find(hp);
  if (it != client->mountedHosts.end()) {
    // A repeated mount succeeds at once. A record in another state belongs to a mount or unmount
    // that is still under way.
    return it->second.state == VMC_MOUNT_MOUNTED ? VMDB_S_OK : VMDB_E_IN_PROGRESS;
  }
  VMClientHost *host = VMClientFindHost(client, cnx);
  if (host == NULL || hp.empty() || !VMClientAcceptHostPath(client, hp)) {
    return VMDB_E_INVALID_ARG;
  }
  // The record exists before the mount starts, so a second call made during the wait gets
  // VMDB_E_IN_PROGRESS. A failed mount erases it again, which lets the caller retry.
  VMClientMountedHost &rec = client->mountedHosts[hp];
  rec.state = VMC_MOUNT_NEW;
  rec.cnxPath = cnx;
  VmdbResult ret = VmdbMnt_Mount(client->ctx, cnx.c_str(), hp.c_str(), hp.c_str(),
                                 VMCLIENT_WAIT_MS);
  if (ret < 0) {
    client->mountedHosts.erase(hp);
    return ret;
  }
  // The record is looked up again instead of through rec, because a reference would dangle if the
  // entry had been erased during the wait.
  client->mountedHosts[hp].state = VMC_MOUNT_MOUNTED;
  if (!host->legacy) {
    VMClientRefreshHostVMs(client, host, hp);
  }
  return VMDB_S_OK;
}

VmdbResult VMClient_UnmountHost(VMClient *client, const char *hostPath) {
  if (client == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  std::string hp = VMClientKey(hostPath);
  auto it = client->mountedHosts.find(hp);
  if (it == client->mountedHosts.end() || it->second.state != VMC_MOUNT_MOUNTED) {
    return VMDB_S_FALSE;
  }
  // Leaving the mounted state first makes a nested or repeated unmount return VMDB_S_FALSE instead
  // of starting over.
  it->second.state = VMC_MOUNT_UNMOUNTING;
  std::string cnx = it->second.cnxPath;
  VMClientHost *host = VMClientFindHost(client, cnx);
  if (host == NULL) {
    client->mountedHosts.erase(hp); // its connection is gone: nothing left to end
    return VMDB_S_FALSE;
  }
  bool own = hp == VMClientLocalHostPath(client);
  VmdbResult ret = VmdbMnt_UnmountPrefix(client->ctx, cnx.c_str(), hp.c_str(), !own,
                                         VMCLIENT_WAIT_MS);
  Vmdb_Unset(client->ctx, (hp + "vms/").c_str());
  client->mountedHosts.erase(hp);
  // The host's VMs leave the list as well, so VMClient_OpenRemoteVM will refuse them until the
  // host is mounted again.
  std::vector<VMClientVMElem> keep;
  for (const VMClientVMElem &v : host->vms) {
    if (v.hostPath != hp) {
      keep.push_back(v);
    }
  }
  host->vms.swap(keep);
  // To this method's callers VMDB_S_FALSE means that the host was not mounted, so that result of
  // the unmount itself is turned into success.
  return ret == VMDB_S_FALSE ? VMDB_S_OK : ret;
}

VmdbResult VMClient_GetMountedHostCnx(VMClient *client, const char *hostPath, char *cnxPath) {
  VMClientClearError(client);
  auto it = client->mountedHosts.find(VMClientKey(hostPath));
  if (it == client->mountedHosts.end() || it->second.state != VMC_MOUNT_MOUNTED) {
    return VMDB_S_FALSE;
  }
  snprintf(cnxPath, VMDB_MAX_PATH, "%s", it->second.cnxPath.c_str());
  return VMDB_S_OK;
}

VmdbResult VMClient_GetVMCnx(VMClient *client, const char *vmPath, char *cnxPath) {
  auto it = client->openVMs.find(VMClientKey(vmPath));
  // A local VM has an empty cnxPath and gets the same answer as one that is not open.
  if (it == client->openVMs.end() || it->second.cnxPath.empty()) {
    return VMDB_S_FALSE;
  }
  snprintf(cnxPath, VMDB_MAX_PATH, "%s", it->second.cnxPath.c_str());
  return VMDB_S_OK;
}

// ---- VMs

static const VMClientVMElem *VMClientFindListed(VMClientHost *host, const std::string &vmPath) {
  // Returns a pointer into host->vms, which is valid only until that list is refreshed or trimmed.
  for (const VMClientVMElem &v : host->vms) {
    if (v.vmPath == vmPath) {
      return &v;
    }
  }
  return NULL;
}

VmdbResult VMClient_OpenRemoteVM(VMClient *client, const char *cnxPath, const char *vmPath) {
  if (client == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  std::string vm = VMClientKey(vmPath);
  std::string cnx = VMClientKey(cnxPath);
  auto it = client->openVMs.find(vm);
  if (it != client->openVMs.end()) {
    return it->second.state == VMC_VM_OPEN ? VMDB_S_OK : VMDB_E_IN_PROGRESS;
  }
  VMClientHost *host = VMClientFindHost(client, cnx);
  // A VM can be opened only after it has been listed, which happens when its host is mounted or
  // VMClient_GetVMList runs. A path the client has not seen from this server is refused.
  const VMClientVMElem *listed = host != NULL ? VMClientFindListed(host, vm) : NULL;
  if (listed == NULL || listed->hostPath.empty()) {
    return VMDB_E_INVALID_ARG;
  }
  // Copied because VMClient_MountHost may rebuild host->vms, after which listed would point into
  // freed memory.
  std::string hostPath = listed->hostPath;
  VMClientOpenVM &rec = client->openVMs[vm];
  // The record is entered before mounting for two reasons: a second open gets VMDB_E_IN_PROGRESS,
  // and with hostCnxPath set the list refresh inside VMClient_MountHost still accepts this VM's
  // path.
  rec.state = VMC_VM_OPENING;
  rec.cnxPath = cnx;
  rec.hostCnxPath = cnx;
  VmdbResult ret = VMClient_MountHost(client, cnx.c_str(), hostPath.c_str());
  bool mounted = false;
  if (ret >= 0 && host->legacy) {
    // The legacy path works on a copy and stores it back on success only, so a failed attempt does
    // not leave half-filled fields in the map.
    VMClientOpenVM made = client->openVMs[vm];
    ret = VMClientLegacyOpenVM(client, host, vm, &made);
    if (ret >= 0) {
      client->openVMs[vm] = made;
    }
  } else if (ret >= 0) {
    ret = VmdbMnt_MountList(client->ctx, cnx.c_str(), vm.c_str(), vm.c_str(), kVMSubtrees,
                            (int32)(sizeof kVMSubtrees / sizeof kVMSubtrees[0]), VMCLIENT_WAIT_MS);
    // Remembers that the subtrees are mounted, so that a failure in one of the two writes below
    // unmounts them again. The host's own mount is left in place.
    mounted = ret >= 0;
    if (ret >= 0) {
      ret = Vmdb_Set(client->ctx, (vm + "host/").c_str(), hostPath.c_str());
    }
    if (ret >= 0) {
      ret = Vmdb_SetBool(client->ctx, (vm + "present/").c_str(), TRUE);
    }
  }
  if (ret < 0) {
    client->openVMs.erase(vm);
    if (mounted) {
      VmdbMnt_UnmountPrefix(client->ctx, cnx.c_str(), vm.c_str(), TRUE, VMCLIENT_WAIT_MS);
    }
    return ret;
  }
  client->openVMs[vm].state = VMC_VM_OPEN;
  return VMDB_S_OK;
}

VmdbResult VMClient_OpenLocalVM(VMClient *client, const char *cfgPath, int32 flags,
                                uint32 launchArg, char *vmPath) {
  if (client == NULL || vmPath == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  // Only the start flag is passed on to host services; the full set of flags is kept in the VM's
  // record.
  VmdbResult ret = VMHS_ManageVM(client->vmhs, cfgPath, (uint32)flags & VMHS_MANAGE_START,
                                 launchArg, vmPath);
  if (ret < 0) {
    const char *text = VMHS_GetLastError(client->vmhs);
    if (text != NULL) {
      VMClientSetError(client, "%s", text);
    }
    return ret;
  }
  std::string vm = VMClientKey(vmPath);
  // A VM that is already open keeps its record and its first flags. A new record leaves cnxPath
  // empty, which is how the other methods recognise a local VM.
  if (client->openVMs.count(vm) == 0) {
    VMClientOpenVM &rec = client->openVMs[vm];
    rec.state = VMC_VM_OPEN;
    rec.flag = flags;
  }
  return ret;
}

VmdbResult VMClient_CloseVM(VMClient *client, const char *vmPath, Bool keepLocked) {
  if (client == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  std::string vm = VMClientKey(vmPath);
  auto it = client->openVMs.find(vm);
  if (it == client->openVMs.end() || it->second.state != VMC_VM_OPEN) {
    return VMDB_S_FALSE;
  }
  it->second.state = VMC_VM_CLOSING;
  // Work continues on a copy, so the steps below do not depend on the map entry staying where it
  // is.
  VMClientOpenVM rec = it->second;
  VMClientDetachConsole(client, vm, VMC_MKS_DETACHED);
  VmdbResult ret = VMDB_S_OK;
  if (!rec.cnxPath.empty()) {
    // A VM reached through a compatibility connection is mounted there and not on the server's
    // connection, so the unmount has to address that one.
    std::string on = !rec.compatCnxPath.empty() ? rec.compatCnxPath : rec.cnxPath;
    ret = VmdbMnt_UnmountPrefix(client->ctx, on.c_str(), vm.c_str(), TRUE, VMCLIENT_WAIT_MS);
    if (ret == VMDB_S_FALSE) {
      ret = VMDB_S_OK;
    }
    VMClientHost *host = VMClientFindHost(client, rec.hostCnxPath);
    // A compatibility connection of the VM's own ends with it, along with the VM's tree. If it is
    // the same as the host's connection, it stays, since other VMs may still use it.
    if (!rec.compatCnxPath.empty() && (host == NULL || rec.compatCnxPath != host->cnxPath)) {
      VMClientDestroyCnx(client, rec.compatCnxPath);
      Vmdb_Unset(client->ctx, vm.c_str());
    }
  } else {
    // For a local VM there is no mount to undo; host services let go of it. keepLocked matters in
    // this branch alone.
    ret = VMHS_UnmanageVM(client->vmhs, vm.c_str(), keepLocked);
  }
  // The record goes even if the unmount or release failed, so a second close returns VMDB_S_FALSE.
  client->openVMs.erase(vm);
  return ret;
}

VmdbResult VMClient_CloseVMAndWait(VMClient *client, const char *vmPath) {
  if (client == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  if (vmPath == NULL || vmPath[0] == '\0') {
    return VMDB_E_INVALID_ARG;
  }
  std::string vm = VMClientKey(vmPath);
  auto it = client->openVMs.find(vm);
  // Whether the VM is local must be read before closing, because VMClient_CloseVM erases the
  // record that tells.
  bool local = it != client->openVMs.end() && it->second.cnxPath.empty();
  VmdbResult ret = VMClient_CloseVM(client, vm.c_str(), FALSE);
  if (ret != VMDB_S_OK || !local) {
    return ret;
  }
  // Only a local VM is waited for: its "cfgStatus/" must become "unmanaged". Running out of time
  // is reported as VMDB_E_TIMEOUT, so that it is not mistaken for a VM that was not open.
  ret = Vmdb_WaitForValue(client->ctx, (vm + "cfgStatus/").c_str(), "unmanaged", TRUE,
                          VMCLIENT_WAIT_MS);
  return ret == VMDB_S_FALSE ? VMDB_E_TIMEOUT : ret;
}

VmdbResult VMClient_UnlockVM(VMClient *client, const char *vmPath, const char *password) {
  VMClientClearError(client);
  std::string vm = VMClientKey(vmPath);
  if (client->openVMs.count(vm) == 0) {
    return VMDB_S_FALSE;
  }
  return VMHS_UnlockVM(client->vmhs, vm.c_str(), password);
}

VmdbResult VMClient_FindRemoteVM(VMClient *client, const char *cnxPath, const char *hostPath,
                                 const char *cfgPath, char *vmPath) {
  VMClientVMInfo *list = NULL;
  VmdbResult ret = VMClient_GetVMList(client, cnxPath, &list);
  if (ret < 0) {
    return ret;
  }
  for (VMClientVMInfo *v = list; v != NULL; v = v->next) {
    // The host path must match exactly, the configuration path regardless of case. An unknown
    // connection yields an empty list and so ends in the "unable to find" error below.
    if (hostPath != NULL && cfgPath != NULL && strcmp(v->hostPath, hostPath) == 0 &&
        strcasecmp(v->cfgPath, cfgPath) == 0) {
      snprintf(vmPath, VMDB_MAX_PATH, "%s", v->vmPath);
      VMClient_FreeVMList(list);
      return VMDB_S_OK;
    }
  }
  VMClient_FreeVMList(list);
  VMClientSetError(client, "unable to find config file %s on host %s", cfgPath ? cfgPath : "",
                   hostPath ? hostPath : "");
  return VMDB_E_MESSAGE;
}

// Serves both the name and the configuration lookup, with name choosing the field. The result is
// copied before the list that holds it is freed, and the caller releases it with free().
static VmdbResult VMClientFindRemoteField(VMClient *client, const char *cnxPath,
                                          const char *hostPath, const char *vmPath, bool name,
                                          char **out) {
  *out = NULL;
  VMClientVMInfo *list = NULL;
  VmdbResult ret = VMClient_GetVMList(client, cnxPath, &list);
  if (ret < 0) {
    return ret;
  }
  for (VMClientVMInfo *v = list; v != NULL; v = v->next) {
    if (hostPath != NULL && vmPath != NULL && strcmp(v->hostPath, hostPath) == 0 &&
        strcmp(v->vmPath, vmPath) == 0) {
      *out = strdup(name ? v->vmName : v->cfgPath);
      VMClient_FreeVMList(list);
      return *out != NULL ? VMDB_S_OK : VMDB_E_NO_MEMORY;
    }
  }
  VMClient_FreeVMList(list);
  VMClientSetError(client,
                   name ? "unable to find name for %s on host %s"
                        : "unable to find config file for %s on host %s",
                   vmPath ? vmPath : "", hostPath ? hostPath : "");
  return VMDB_E_MESSAGE;
}

VmdbResult VMClient_FindRemoteVMConfig(VMClient *client, const char *cnxPath, const char *hostPath,
                                       const char *vmPath, char **out) {
  return VMClientFindRemoteField(client, cnxPath, hostPath, vmPath, false, out);
}

VmdbResult VMClient_FindRemoteVMName(VMClient *client, const char *cnxPath, const char *hostPath,
                                     const char *vmPath, char **out) {
  return VMClientFindRemoteField(client, cnxPath, hostPath, vmPath, true, out);
}

VmdbResult VMClient_IsRemoteVM(VMClient *client, const char *vmPath) {
  VMClientClearError(client);
  std::string vm = VMClientKey(vmPath);
  char host[VMDB_MAX_PATH];
  VmdbResult ret = Vmdb_Get(client->ctx, (vm + "host/").c_str(), host, sizeof host);
  if (ret < 0) {
    return ret;
  }
  char abs[VMDB_MAX_PATH];
  if (VmdbPath_Join("/", host, abs) < 0) {
    return VMDB_S_FALSE;
  }
  return VMClientLocalHostPath(client) == abs ? VMDB_S_OK : VMDB_S_FALSE;
}

// ---- Forwarded to host services

VmdbResult VMClient_GetLocalHostPath(VMClient *client, char *hostPath) {
  VMClientClearError(client);
  return VMHS_GetLocalHostPath(client->vmhs, hostPath);
}

VmdbResult VMClient_GetVMPath(VMClient *client, const char *cfgPath, char *vmPath) {
  VMClientClearError(client);
  return VMHS_GetVMPath(client->vmhs, cfgPath, vmPath);
}

VmdbResult VMClient_SetRuxExtraArgs(VMClient *client, const char *const *args) {
  VMClientClearError(client);
  return VMHS_SetRuxExtraArgs(client->vmhs, args);
}

void VMClient_SetProgressCallback(VMClient *client, VMHSProgressFn progress) {
  VMClientClearError(client);
  VMHS_SetProgressCallback(client->vmhs, progress);
}

void VMClient_SetLocale(VMClient *client, const char *locale) {
  VMClientClearError(client);
  VMHS_SetLocale(client->vmhs, locale);
}

typedef VmdbResult (*VMClientManageFn)(VMHSState *, const char *, uint32, char *);
typedef VmdbResult (*VMClientUnmanageFn)(VMHSState *, const char *, Bool);

// Opens projects and hot fixes alike: the caller supplies the map to record in and the host
// services function to call.
static VmdbResult VMClientOpenFile(VMClient *client, std::map<std::string, int> *open,
                                   VMClientManageFn manage, const char *file, int32 flags,
                                   char *path) {
  VMClientClearError(client);
  VmdbResult ret = manage(client->vmhs, file, (uint32)flags & VMHS_MANAGE_START, path);
  if (ret < 0) {
    const char *text = VMHS_GetLastError(client->vmhs);
    if (text != NULL) {
      VMClientSetError(client, "%s", text);
    }
    return ret;
  }
  // emplace does not overwrite, so a file opened twice has one entry with the flags of the first
  // call.
  open->emplace(VMClientKey(path), flags);
  return ret;
}

static VmdbResult VMClientCloseFile(VMClient *client, std::map<std::string, int> *open,
                                    VMClientUnmanageFn unmanage, const char *path,
                                    Bool keepLocked) {
  VMClientClearError(client);
  std::string key = VMClientKey(path);
  // The entry is removed before host services are asked, so even after a failed release the file
  // counts as closed, and closing it again returns VMDB_S_FALSE.
  if (open->erase(key) == 0) {
    return VMDB_S_FALSE;
  }
  return unmanage(client->vmhs, key.c_str(), keepLocked);
}

VmdbResult VMClient_OpenProject(VMClient *client, const char *projFile, int32 flags,
                                char *projPath) {
  return VMClientOpenFile(client, &client->projects, VMHS_ManageProj, projFile, flags, projPath);
}

VmdbResult VMClient_CloseProject(VMClient *client, const char *projPath, Bool keepLocked) {
  return VMClientCloseFile(client, &client->projects, VMHS_UnmanageProj, projPath, keepLocked);
}

VmdbResult VMClient_OpenHotFix(VMClient *client, const char *hotFixFile, int32 flags,
                               char *hotFixPath) {
  return VMClientOpenFile(client, &client->hotFixes, VMHS_ManageHotFix, hotFixFile, flags,
                          hotFixPath);
}

VmdbResult VMClient_CloseHotFix(VMClient *client, const char *hotFixPath, Bool keepLocked) {
  return VMClientCloseFile(client, &client->hotFixes, VMHS_UnmanageHotFix, hotFixPath, keepLocked);
}

VmdbResult VMClient_HotFixOp(VMClient *client, const char *, const char *) {
  VMClientClearError(client);
  return VMDB_E_FAIL;
}

VmdbResult VMClient_CryptoOp(VMClient *client, const char *, const char *) {
  VMClientClearError(client);
  return VMDB_E_FAIL;
}

// ---- Credentials and remote devices

VmdbResult VMClientVMCreds(VMClient *client, const std::string &vmPath, VMClientCreds *creds) {
  auto it = client->openVMs.find(vmPath);
  // VMDB_S_FALSE stands for a VM that is local or not open, which has no server login. A missing
  // host record for a remote VM is a failure instead.
  if (it == client->openVMs.end() || it->second.hostCnxPath.empty()) {
    return VMDB_S_FALSE;
  }
  VMClientHost *host = VMClientFindHost(client, it->second.hostCnxPath);
  if (host == NULL) {
    return VMDB_E_FAIL;
  }
  creds->hasHost = host->url.given;
  creds->host = host->url.host;
  creds->port = host->url.port;
  creds->user = host->user;
  creds->password = host->password;
  return VMDB_S_OK;
}

static void VMClientRemoteDeviceEnd(void *, int reason, int detail) {
  Log("RemoteDeviceDisconnect %d:%d\n", reason, detail);
}

VmdbResult VMClient_ConnectRemoteDevice(VMClient *client, const char *vmPath, const char *deviceKey,
                                        const RemoteDeviceOpenParams *device) {
  if (client == NULL || device == NULL) {
    return VMDB_E_BAD_POINTER;
  }
  VMClientClearError(client);
  std::string vm = VMClientKey(vmPath);
  if (vm.empty() ||
      Vmdb_TestEqual(client->ctx, (vm + "rux/execState/val/").c_str(), "poweredOn") != 0) {
    return VMDB_E_BAD_STATE;
  }
  std::string cfgPath = VmdbText_Get(client->ctx, vm + "cfgPath/");
  VMClientCreds creds;
  VmdbResult ret = VMClientVMCreds(client, vm, &creds);
  if (ret != VMDB_S_OK) {
    // No credentials without an error means that the VM is not served by a remote connection, and
    // this call then has no server to link the device to.
    return ret < 0 ? ret : VMDB_E_HOST_ONLY_DEVICE;
  }
  VMClientDaemonSocket sock;
  ret = VMClientConnectDaemon(client, creds, cfgPath.c_str(), "remoteDevice", &sock);
  if (ret < 0) {
    return ret;
  }
  RemoteDevice *dev = RemoteDevice_Open(device);
  if (dev == NULL) {
    // Nothing else holds the socket yet, so it would leak without this close. After the connect
    // call below, this method no longer closes it.
    close(sock.fd);
    return VMDB_E_INVALID_ARG;
  }
  std::string key = deviceKey != NULL ? deviceKey : "";
  RemoteDeviceConnectParams params = {};
  params.mode = REMDEV_CONNECT_FD;
  // Points into the local string key, so key has to stay alive until the connect call has
  // returned.
  params.name = key.c_str();
  params.fd = sock.fd;
  params.encrypted = sock.ssl;
  RemoteDevice_Connect(&params, dev, VMClientRemoteDeviceEnd, client);
  return VMDB_S_OK;
}
