// The VM client: the desktop program's one entry to virtual machines. It owns
// the program's host services, through which VMs of this machine are opened; it
// connects the program's database to the databases of remote hosts and mounts
// their subtrees into the local tree, so that a remote VM shows up below "/vm/#"
// like a local one; it keeps the lists of hosts and VMs each remote server
// reports; it starts or claims consoles (display clients) and serves local
// removable devices to remote VMs.
//
// Everything runs on the thread of the poll loop of the creator's context, and
// every call clears the client's last error first. Calls give VMDB result codes:
// 0 or positive on success, negative on failure; -44 ("Message") means the text
// for the user is the client's last error (VMClient_GetLastError). Paths are
// absolute VMDB paths ending in "/" in buffers of VMDB_MAX_PATH bytes.
//
// What a remote host names (host and VM paths) is checked before anything is
// mounted or removed here: host paths must be "/host2/#<hex>/" and not this
// machine's own, VM paths "/vm/#<hex>/" and not open from elsewhere; others are
// logged and left out of the lists. Waits on remote commands and mounts give up
// after VMCLIENT_WAIT_MS with -41.
#pragma once

#include <cstddef>

#include "lib/misc/basicTypes.h"
#include "lib/remoteDevice/remoteDevice.h"
#include "lib/vmdb/vmdb.h"
#include "lib/vmhostsvcs/vmhs.h"

struct VMClient;

#define VMCLIENT_WAIT_MS 180000

// Creation flags.
constexpr uint32 VMCLIENT_FLAG_COMPAT_NO_UI = 16;        // the compatibility program gets "-U"
constexpr uint32 VMCLIENT_FLAG_MKS_M = 32;               // display clients get "-M"
constexpr uint32 VMCLIENT_FLAG_MKS_COMPAT = 0x80000000u; // "qorvex-mksCompat" as display client

// A host a server reports.
struct VMClientHostInfo {
  VMClientHostInfo *next;
  char *hostPath; // an element of "/host2/#" on the server
  char *hostName;
};

// A VM a server reports.
struct VMClientVMInfo {
  VMClientVMInfo *next;
  char *hostPath;
  char *hostName;
  char *vmPath; // an element of "/vm/#"
  char *vmName;
  char *cfgPath;
  char *execState;
};

// Called with the data after a display client's connection broke and its
// console was detached.
typedef void (*VMClientMKSDisconnectFn)(void *data);

// ctx must have a wait function and a poll object; the client works on a clone
// of it. On failure *errText (when given) gets a text for the user (caller
// frees).
VmdbResult VMClient_AllocVMClient(VmdbCtx *ctx, VmdbDb *db, uint32 flags, char **errText,
                                  VMClient **client);
// Disconnects every host, ends every console and stops host services. NULL is
// fine.
void VMClient_FreeVMClient(VMClient *client);

// Hosts. A URL reads "[protocol://]host[:port][/path]"; the protocol is "vmcnx"
// (the default), the port 902 by default. No URL (NULL or empty) is this
// machine's own server daemon. A connection with the same URL (in any case) and
// user is reused while it is healthy.
VmdbResult VMClient_Connect(VMClient *client, const char *url, const char *user,
                            const char *password, char *cnxPath);
// 1 for a connection the client does not know.
VmdbResult VMClient_Disconnect(VMClient *client, const char *cnxPath);
Bool VMClient_LocalAuthdUnreachable(VMClient *client);
// 1 without TLS, 0 with, -6 for an unknown connection.
int VMClient_IsHostConnectionUnencrypted(VMClient *client, const char *cnxPath);
// The URL (normalised or as given) into buf, "" when none; -6 for an unknown
// connection.
VmdbResult VMClient_GetHostUrl(VMClient *client, const char *cnxPath, Bool normalised, char *buf,
                               size_t size);
// Copies the caller frees with the free calls below; 1 and NULL for an unknown
// connection.
VmdbResult VMClient_GetHostList(VMClient *client, const char *cnxPath, VMClientHostInfo **list);
VmdbResult VMClient_GetVMList(VMClient *client, const char *cnxPath, VMClientVMInfo **list);
void VMClient_FreeHostList(VMClientHostInfo *list);
void VMClient_FreeVMList(VMClientVMInfo *list);
// Mounts a host of the connection at its own path and lists its VMs.
VmdbResult VMClient_MountHost(VMClient *client, const char *cnxPath, const char *hostPath);
// 1 when not mounted.
VmdbResult VMClient_UnmountHost(VMClient *client, const char *hostPath);
// 0 with the connection path, 1 when not mounted (or not open remotely).
VmdbResult VMClient_GetMountedHostCnx(VMClient *client, const char *hostPath, char *cnxPath);
VmdbResult VMClient_GetVMCnx(VMClient *client, const char *vmPath, char *cnxPath);

// VMs.
VmdbResult VMClient_OpenRemoteVM(VMClient *client, const char *cnxPath, const char *vmPath);
// flags: the lowest bit goes to host services (start the VM's process); a
// negative value means the console is not host services' to mount. launchArg
// goes to host services unchanged.
VmdbResult VMClient_OpenLocalVM(VMClient *client, const char *cfgPath, int32 flags,
                                uint32 launchArg, char *vmPath);
// 1 when not open.
VmdbResult VMClient_CloseVM(VMClient *client, const char *vmPath, Bool keepLocked);
// Closes, then waits until a local VM's "cfgStatus" reads "unmanaged"; -6 for
// an empty path.
VmdbResult VMClient_CloseVMAndWait(VMClient *client, const char *vmPath);
// 1 when not open.
VmdbResult VMClient_UnlockVM(VMClient *client, const char *vmPath, const char *password);
VmdbResult VMClient_FindRemoteVM(VMClient *client, const char *cnxPath, const char *hostPath,
                                 const char *cfgPath, char *vmPath);
// *out: a new string (caller frees).
VmdbResult VMClient_FindRemoteVMConfig(VMClient *client, const char *cnxPath, const char *hostPath,
                                       const char *vmPath, char **out);
VmdbResult VMClient_FindRemoteVMName(VMClient *client, const char *cnxPath, const char *hostPath,
                                     const char *vmPath, char **out);
// 1 when the VM's host is not this machine, 0 when it is.
VmdbResult VMClient_IsRemoteVM(VMClient *client, const char *vmPath);

// Forwarded to host services.
VmdbResult VMClient_GetLocalHostPath(VMClient *client, char *hostPath);
VmdbResult VMClient_GetVMPath(VMClient *client, const char *cfgPath, char *vmPath);
VmdbResult VMClient_SetRuxExtraArgs(VMClient *client, const char *const *args);
void VMClient_SetProgressCallback(VMClient *client, VMHSProgressFn progress);
void VMClient_SetLocale(VMClient *client, const char *locale);
VmdbResult VMClient_OpenProject(VMClient *client, const char *projFile, int32 flags,
                                char *projPath);
VmdbResult VMClient_CloseProject(VMClient *client, const char *projPath, Bool keepLocked);
VmdbResult VMClient_OpenHotFix(VMClient *client, const char *hotFixFile, int32 flags,
                               char *hotFixPath);
VmdbResult VMClient_CloseHotFix(VMClient *client, const char *hotFixPath, Bool keepLocked);
// Not provided by host services: -1.
VmdbResult VMClient_HotFixOp(VMClient *client, const char *hotFixPath, const char *op);
VmdbResult VMClient_CryptoOp(VMClient *client, const char *vmPath, const char *op);

const char *VMClient_GetLastError(VMClient *client);

// Serves a local device to a powered-on remote VM: -43 unless it runs, -53 for a
// VM that is not remote. The key is passed on unchanged.
VmdbResult VMClient_ConnectRemoteDevice(VMClient *client, const char *vmPath, const char *deviceKey,
                                        const RemoteDeviceOpenParams *device);

// Consoles. The display client program is the path set here, else the one beside
// the local host's per-VM executable.
void VMClient_SetMKSPath(VMClient *client, const char *path);
VmdbResult VMClient_AttachMKS(VMClient *client, const char *vmPath, VMClientMKSDisconnectFn cb,
                              void *data);
// 0 also when no console is attached.
VmdbResult VMClient_DetachMKS(VMClient *client, const char *vmPath);
// Hands the display client of an attached console a new daemon socket: 0 or -1.
VmdbResult VMClient_ReconnectMKS(VMClient *client, const char *host, int port, const char *cfgPath,
                                 const char *user, const char *password, const char *vmPath);
