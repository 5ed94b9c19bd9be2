// The remote host proxy: VMs of another host opened and powered over TCP. A
// host handle made by QuillonRemote_ConnectHost remembers the remote host's
// name and port; each VM opened through it gets a TCP connection of its own to
// that host and port, on which its open request and later power requests go
// out and their replies come back, in the plain message framing of the VM
// channel (lib/quillonMsg), which the remote listener speaks.
//
// What the remote side sends is outside input: a message of more than
// QUILLON_REMOTE_MAX_MESSAGE bytes drops the connection (the operations that
// wait on it end with 3008), malformed headers are skipped, requests are read
// whole and ignored, and a reply finishes only an operation of the VM whose
// connection it came on. Connecting waits at most the setting's milliseconds.
//
// Every socket callback runs on the poll loop.
#pragma once

#include "apps/lib/quillon/quillonError.h"
#include "apps/lib/quillon/quillonHandle.h"
#include "lib/misc/basicTypes.h"

struct QuillonAsyncOp;
struct QuillonHandleRecord;
struct QuillonHost;
struct QuillonVMState;

// The largest message (header and body) taken from the remote side.
#define QUILLON_REMOTE_MAX_MESSAGE (1024u * 1024u)
// How long a connect to the remote host may take, in milliseconds.
#define QUILLON_REMOTE_PREF_CONNECT_TIMEOUT "automation.remoteConnectTimeoutMs"
#define QUILLON_REMOTE_CONNECT_TIMEOUT_DEFAULT_MS 30000

// A host handle for hostName:port, in the job's result 63026 once the
// connection is up (0 with the error otherwise). 3 for a null host name, and
// 3 when any of userName, password or options is given: the proxy sends no
// login, so none may seem to have been sent. 1002 without a handle slot;
// 18000 when the connection cannot be started, fails or takes too long.
void QuillonRemote_ConnectHost(const char *hostName, int32 port, const char *userName,
                               const char *password, int32 options, QuillonHandle job);
// TRUE for the host data of a handle made by QuillonRemote_ConnectHost.
Bool QuillonRemote_HasProxy(const QuillonHost *host);
// QuillonVM_Open of a host with a proxy: a new VM handle whose connection
// sends the open request (open flags, then both paths, NUL-terminated, an
// absent one empty). The job completes with the handle, and 63009 = the handle
// on success or 63002 = the error text on failure; 3 without a proxy, 2
// without an operation, 3008 when the connection fails.
void QuillonRemote_OpenVM(QuillonHost *host, const char *metadataPath, const char *configPath,
                          uint32 flags, QuillonHandle job);
// TRUE for a VM handle opened through a proxy.
Bool QuillonRemote_IsRemoteVM(const QuillonVMState *vm);
// Power on of a VM opened through a proxy: the other operations of the VM end
// with 3006, the powering-on bit is set and a power-on request (the options
// as its body) goes out. programPath, launchMode and extra are not used. The
// job completes with the reply's error, 3008 without a connection, 2 without
// an operation.
void QuillonRemote_PowerOn(QuillonHandleRecord *rec, QuillonVMState *vm, uint32 options,
                           const char *programPath, int32 launchMode, void *extra,
                           QuillonHandle job);
// The start of a power operation (kinds 0 to 3, options in op->number1) of a
// VM opened through a proxy: event 4 on the VM, then the request; 3008 without
// a connection or when the request cannot be sent.
void QuillonRemote_StartPowerOp(QuillonAsyncOp *op);
