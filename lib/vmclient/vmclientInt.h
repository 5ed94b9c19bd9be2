// The VM client's records and the steps its files share: the hosts, mounted
// hosts, open VMs and consoles it keeps, remote queries, children it starts and
// reaps, and the older protocol's compatibility connections.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "lib/vmclient/vmclient.h"

#define VMCLIENT_LOG "VMClient: "

// Time limits of the children: a display client or compatibility program gets
// this long to go after its connection ends, then SIGTERM, then SIGKILL.
#define VMCLIENT_CHILD_EXIT_MS 3000
#define VMCLIENT_CHILD_TERM_MS 3000
#define VMCLIENT_CHILD_KILL_MS 10000
// How long a started child may take to reach its program (or report that it
// could not).
#define VMCLIENT_EXEC_MS 10000

// A URL taken apart.
struct VMClientUrl {
  bool given = false; // false: this machine
  std::string protocol;
  std::string host;
  int port = 0;
  std::string path;
  std::string normalised;
};

struct VMClientHostElem {
  std::string hostPath;
  std::string hostName;
};

struct VMClientVMElem {
  std::string hostPath;
  std::string hostName;
  std::string vmPath;
  std::string vmName;
  std::string cfgPath;
  std::string execState;
};

// One connected server. The password is kept to open further connections to
// the same server (consoles, devices, compatibility connections) and wiped when
// the record goes.
struct VMClientHost {
  std::string cnxPath;
  VMClientUrl url;
  std::string rawUrl;
  bool hasUser = false;
  std::string user;
  std::string password;
  std::vector<VMClientHostElem> hosts;
  std::vector<VMClientVMElem> vms;
  bool legacy = false;
  bool ssl = false;
  std::string legacyVmPath;
  std::string rmtDbPath; // the element of "/rmtDb/#" with the server's information

  VMClientHost() = default;
  VMClientHost(const VMClientHost &) = delete;
  VMClientHost &operator=(const VMClientHost &) = delete;
  ~VMClientHost();
};

enum { VMC_MOUNT_NEW = 0, VMC_MOUNT_MOUNTED = 1, VMC_MOUNT_UNMOUNTING = 2 };

struct VMClientMountedHost {
  int state = VMC_MOUNT_NEW;
  std::string cnxPath;
};

enum { VMC_VM_OPENING = 0, VMC_VM_OPEN = 1, VMC_VM_CLOSING = 2 };

struct VMClientOpenVM {
  int state = VMC_VM_OPENING;
  int32 flag = 0;
  std::string cnxPath;       // the connection the VM's subtrees are mounted on ("" local)
  std::string hostCnxPath;   // the host connection that serves it ("" local)
  std::string compatCnxPath; // its own compatibility connection, when it has one
};

enum { VMC_MKS_NEW = 0, VMC_MKS_ATTACHED = 1, VMC_MKS_DETACHED = 2 };

struct VMClientConsole {
  int state = VMC_MKS_NEW;
  std::string cnxPath; // to the display client; "" when the VM's own console is used
  pid_t pid = 0;
  int controlFd = -1;
  VMClientMKSDisconnectFn cb = nullptr;
  void *cbData = nullptr;
  bool claimed = false; // "rux/localMksOwner" was set to our owner text
};

// A function registered on the client's context: called with the client.
typedef void (*VMClientCbFn)(VMClient *client, VmdbChange *changes);

struct VMClient {
  uint32 flags = 0;
  VmdbDb *db = nullptr;
  VmdbCtx *ctx = nullptr;
  VmdbPoll *poll = nullptr;
  bool hasUser = false;
  std::string user;
  VMHSState *vmhs = nullptr;
  bool hasLastError = false;
  std::string lastError;
  std::map<std::string, VMClientHost *> hosts;
  std::map<std::string, VMClientMountedHost> mountedHosts;
  std::map<std::string, VMClientOpenVM> openVMs;
  std::map<std::string, VMClientConsole> consoles;
  std::map<std::string, int> projects;
  std::map<std::string, int> hotFixes;
  std::map<std::string, pid_t> compatChildren; // compatibility connection -> its process
  bool hasMksPath = false;
  std::string mksPath;
};

// Last error.
void VMClientSetError(VMClient *client, const char *fmt, ...) PRINTF_DECL(2, 3);
void VMClientClearError(VMClient *client);
const char *VMClientUser(VMClient *client);

// Paths and values.
std::string VMClientKey(const char *path); // "" when the path is unusable
std::vector<std::string> VMClientElements(VmdbCtx *ctx, const std::string &array);
bool VMClientIsHexElem(const std::string &path, const char *array);
std::string VMClientLocalHostPath(VMClient *client);

// URLs and hosts.
VmdbResult VMClientParseUrl(VMClient *client, const char *url, VMClientUrl *out);
VMClientHost *VMClientFindHost(VMClient *client, const std::string &cnxPath);
VmdbResult VMClientDisconnect(VMClient *client, const std::string &cnxPath);
// The server's information mounted at a new "/rmtDb/#" element.
VmdbResult VMClientMountInfo(VMClient *client, const std::string &cnxPath, std::string *rmtDb);
// Keeps only the host paths a server may name; logs the others.
bool VMClientAcceptHostPath(VMClient *client, const std::string &hostPath);
bool VMClientAcceptVMPath(VMClient *client, const std::string &vmPath, const std::string &cnxPath);
// The record the map holds for the connection; takes it.
void VMClientInsertHost(VMClient *client, VMClientHost *host);

// Remote queries: the matches of searchPath with the values of the tuple paths.
struct VMClientMatch {
  std::string path;
  std::vector<std::string> values;
};
// 0 with matches, or 1 with *errCode when the server answered an error.
VmdbResult VMClientQuery(VMClient *client, const std::string &cnxPath, const char *searchPath,
                         const std::vector<const char *> &tuples,
                         std::vector<VMClientMatch> *matches, int32 *errCode);
VmdbResult VMClientQueryHosts(VMClient *client, VMClientHost *host);

// Credentials of the host connection that serves a VM: -1 when it names an
// unknown connection, 1 when the VM has none.
struct VMClientCreds {
  bool hasHost = false;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  ~VMClientCreds();
};
VmdbResult VMClientVMCreds(VMClient *client, const std::string &vmPath, VMClientCreds *creds);

// Daemon connections: the socket (plain, handed out as a descriptor), its TLS
// flag and display protocols.
struct VMClientDaemonSocket {
  int fd = -1;
  bool ssl = false;
  int protocols = 0;
};
VmdbResult VMClientConnectDaemon(VMClient *client, const VMClientCreds &creds, const char *cfgPath,
                                 const char *service, VMClientDaemonSocket *sock);

// Children. Starts argv[0] with only the descriptors in keep open (besides 0,
// 1 and 2); a failed exec is reported here, by the child's exit status.
VmdbResult VMClientSpawn(VMClient *client, const char *who, const std::vector<std::string> &argv,
                         const std::vector<int> &keep, pid_t *pid);
// Waits for a child that was told to go; SIGTERM, then SIGKILL, when it stays.
void VMClientReapChild(pid_t pid, const char *what);
VmdbResult VMClientProgramPath(VMClient *client, const char *name, std::string *path);
Bool VMClientSendSocket(int controlFd, int fd);

// Consoles.
VmdbResult VMClientDetachConsole(VMClient *client, const std::string &vmPath, int newState);
void VMClientEndAllConsoles(VMClient *client);
void VMCNoMksRegister(VMClient *client);

// The older protocol.
VmdbResult VMClientLegacyConnect(VMClient *client, const VMClientUrl &url, const char *rawUrl,
                                 const char *user, const char *password, char *cnxPath);
VmdbResult VMClientLegacyOpenVM(VMClient *client, VMClientHost *host, const std::string &vmPath,
                                VMClientOpenVM *rec);
void VMClientDestroyCnx(VMClient *client, const std::string &cnxPath);
