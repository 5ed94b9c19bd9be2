// NBD names and statuses, and the "nbd" extent back end. The client behind it
// answers every request "not implemented" on this host, so an NBD disk fails to
// open with that status.
#include "lib/disklib/nbd.h"

#include <cstring>

#include "lib/disklib/diskLink.h"
#include "lib/user/msg.h"

namespace {

#define NBD_MSG(name) MSG_MAGIC "(msg.nbd." #name ")" #name

const char *const nbdErrors[] = {
    NBD_MSG(NBD_ERR_SUCCESS),           NBD_MSG(NBD_ERR_GENERIC),
    NBD_MSG(NBD_ERR_INVALID_INPUT),     NBD_MSG(NBD_ERR_INSUFFICIENT_RESOURCES),
    NBD_MSG(NBD_ERR_SYSTEM_CALL),       NBD_MSG(NBD_ERR_MALFORMED_NAME),
    NBD_MSG(NBD_ERR_HANDSHAKE),         NBD_MSG(NBD_ERR_SOCKET_CREATION),
    NBD_MSG(NBD_ERR_HOSTNAME_LOOKUP),   NBD_MSG(NBD_ERR_NETWORK_CONNECT),
    NBD_MSG(NBD_ERR_SOCKET_IO),         NBD_MSG(NBD_ERR_DEVICE_SERVER),
    NBD_MSG(NBD_ERR_LOST_CONNECTION),   NBD_MSG(NBD_ERR_HASHFILE_VOLUME),
    NBD_MSG(NBD_ERR_HASHFILE_CREATION), NBD_MSG(NBD_ERR_HASHFILE_INIT),
    NBD_MSG(NBD_ERR_HASHFILE_IO),       NBD_MSG(NBD_ERR_WRITE_FAILED),
    NBD_MSG(NBD_ERR_NOT_IMPLEMENTED),   NBD_MSG(NBD_ERR_DISKLIB),
};

DiskLibError NbdExtentOpen(uint32, uint32, const char *, const char *, size_t, uint64, uint64,
                           DataKey *, DiskExtent **) {
  return DiskLib_MakeNbdError(NBD_ERR_NOT_IMPLEMENTED);
}

} // namespace

Bool NbdExtent_IsNbdName(const char *name) {
  const char *at = name != NULL ? strchr(name, '@') : NULL;
  return at != NULL && strchr(at + 1, ':') != NULL;
}

const char *Nbd_Err2MsgString(NbdError code) {
  if (code >= ARRAYSIZE(nbdErrors)) {
    return MSG_MAGIC "(msg.nbd.invalid)invalid NBD error code";
  }
  return nbdErrors[code];
}

const char *Nbd_Err2String(NbdError code) {
  const char *msg = Nbd_Err2MsgString(code);
  const char *close = strchr(msg + MSG_MAGIC_LEN, ')');
  return close != NULL ? close + 1 : msg;
}

const ExtentOps nbdExtentOps = [] {
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "nbd";
  ops.open = NbdExtentOpen;
  return ops;
}();
