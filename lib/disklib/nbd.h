// Network block device names and statuses. A disk name with an at sign followed
// later by a colon is an NBD address; its extent back end ("nbd") talks to the
// NBD client, which on this host answers every request "not implemented".
#pragma once

#include "lib/misc/basicTypes.h"

typedef uint32 NbdError;
enum {
  NBD_ERR_SUCCESS = 0,
  NBD_ERR_NOT_IMPLEMENTED = 18,
  NBD_ERR_DISKLIB = 19,
};

Bool NbdExtent_IsNbdName(const char *name);
const char *Nbd_Err2MsgString(NbdError code);
const char *Nbd_Err2String(NbdError code);

struct ExtentOps;
extern const ExtentOps nbdExtentOps;
