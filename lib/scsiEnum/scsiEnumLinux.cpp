// The SCSI enumeration entries of this host: none is supported, and each ends
// the process naming itself.
#include "lib/misc/panic.h"
#include "lib/scsiEnum/scsiEnum.h"

#define SCSIENUM_NOT_IMPLEMENTED()                                                                 \
  Panic("NOT_IMPLEMENTED %s:%d\n", "lib/scsiEnum/scsiEnumLinux", __LINE__)

void ScsiEnum_Unsupported1(void) {
  SCSIENUM_NOT_IMPLEMENTED();
}

void ScsiEnum_Unsupported2(void) {
  SCSIENUM_NOT_IMPLEMENTED();
}

void ScsiEnum_Unsupported3(void) {
  SCSIENUM_NOT_IMPLEMENTED();
}

void ScsiEnum_Unsupported4(void) {
  SCSIENUM_NOT_IMPLEMENTED();
}

void ScsiEnum_Unsupported5(void) {
  SCSIENUM_NOT_IMPLEMENTED();
}
