// Daemons on this host: the local authentication daemon started by this process
// on a socket pair, the hand-off of a socket to the local server daemon, and the
// helpers beneath both: the run-directory entries and lock files named after a
// VM's configuration path, connecting to a named socket in the folder such an
// entry links to (with a wait for the peer's process id), passing a descriptor
// with a short record of strings, and non-blocking socket pairs.
//
// Names are escaped paths: every byte but an ASCII letter or digit becomes "%"
// and two lower-case hexadecimal digits. A name that would not fit in 4096 bytes
// is refused, never cut (two cut names could be the same name).
#pragma once

#include <cstddef>

#include "lib/connect/cnx.h"
#include "lib/misc/basicTypes.h"

// The local daemon's path: the one set with Cnx_SetAuthdPath, else the setting
// "authd.fullpath", when it is an executable file whose path fits; else
// "/usr/sbin/qorvex-authd". Found once per process.
Bool Cnx_FindAuthd(char *buf, size_t size);
void Cnx_SetAuthdPath(const char *path);
// Starts path with argv (NULL-terminated) as a grandchild that no process of
// ours waits for, its standard input and output one end of a socket pair; the
// other end (close-on-exec) becomes the connection's working socket. FALSE with
// error 8.
Bool Cnx_SpawnAuthd(CnxConnection *cnx, const char *path, char *const *argv);
// Finds and starts the daemon for a local connection: "-p" with a user, "-n -p"
// without.
Bool Cnx_StartLocalDaemon(CnxParams *params, CnxConnection *cnx);
// Connects to the server daemon's "<service>-fd" socket and passes it one end
// of a new socket pair, whose other end becomes the connection's socket. Runs
// with this process's own rights, and goes on only when the peer is root or this
// user and the folder the run-directory entry links to is the peer's and not
// writable by others.
Bool Cnx_HandOffToServerd(CnxParams *params, CnxConnection *cnx);

// The run-directory entry of a configuration path (its canonical form when it
// names an existing file or folder), or NULL. A new string.
char *CnxUnixHashCfg(const char *configPath);
// The lock file path of a configuration path (escaped as given), or NULL.
char *VMAuthdConfigLockPath(const char *configPath);
Bool VMAuthdLockConfig(const char *configPath, int seconds);
Bool VMAuthdUnlockConfig(const char *configPath);

// A connected (or connecting) non-blocking, close-on-exec socket to socketName
// in the folder that the configuration path's run-directory entry links to;
// -ENOENT or -1.
int CnxUnix_Connect(const char *configPath, const char *socketName, int domain);
int CnxUnix_ConnectVMSocket(const char *configPath, const char *socketName);
// The socket once the peer sent its 4-byte process id within seconds; -ENOENT
// (socket closed) when it did not, or CnxUnix_Connect's failure.
int CnxUnix_ConnectWaitPid(const char *configPath, const char *socketName, int seconds);
// CnxUnix_ConnectWaitPid for handing a descriptor over: the socket is kept only
// when the folder the entry links to belongs to root or this user and others
// may not write it, and the kernel names the peer as that folder's owner and
// as the process whose id it sent; else -1 (or the connect's failure).
int CnxUnix_ConnectTrusted(const char *configPath, const char *socketName, int seconds);
// The folder of the run-directory entries ("/var/run/qorvex").
const char *CnxUnix_RunDir(void);
// Sends fd (one data byte with SCM_RIGHTS), then the real user's name, the
// origin ("local" when NULL), "SSL" or "", "PROXY" or "" and extra (or ""),
// each with its NUL. 0, or -1 on failure.
int CnxUnix_PassFd(int sock, int fd, const char *origin, Bool ssl, Bool proxy, const char *extra);
// The other side of CnxUnix_PassFd's first step: one data byte with a
// descriptor (made close-on-exec), without blocking. The descriptor; -EAGAIN
// when nothing has come yet; -EPIPE when the peer closed; -1 when it sent no
// descriptor or the socket failed.
// The strings behind it are the caller's to read.
int CnxUnix_ReceiveFd(int sock);
// Two connected non-blocking, close-on-exec UNIX stream sockets; FALSE with
// both -1.
Bool CnxUnix_SocketPair(int *first, int *second);
