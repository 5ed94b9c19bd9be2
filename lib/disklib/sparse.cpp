// The sparse back end's place in the extent table and its descriptor probes.
#include "lib/disklib/sparse.h"

#include "lib/disklib/diskLink.h"
#include "lib/user/log.h"

// Stands in for the sparse back end with functions that refuse. The two probes answer FALSE and
// leave their output arguments unwritten, while opening and validating a create request both fail
// with DISKLIBERR_NOTSUPPORTED. The table joins these two with shared ExtentDefaults functions,
// and its NULL slots have no function to call.
#define SPARSE_LOG "DISKLIB-SPARSE: "

Bool SparseUtil_GetEmbeddedDescriptorArea(AIOMgrHandle *, uint64, uint64 *, uint64 *,
                                          uint64 *) {
  return FALSE;
}

Bool SparseUtil_IsLegacySparse(AIOMgrHandle *, uint32 *, uint32 *) {
  return FALSE;
}

namespace {

// No extent is allocated and the last argument stays unwritten, so a caller must look at the error
// before it uses the pointer.
DiskLibError SparseExtentOpen(uint32, uint32, const char *fileSpec, const char *, size_t,
                              uint64, uint64, DataKey *, DiskExtent **) {
  Log(SPARSE_LOG "\"%s\" : sparse extents are not supported by this version.\n",
      fileSpec != NULL ? fileSpec : "");
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError SparseExtentValidate(const DiskLibExtentCreateParam *) {
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

} // namespace

const ExtentOps sparseExtentOps = {
    "sparse", SparseExtentOpen, NULL, NULL, NULL, SparseExtentValidate,
    ExtentDefaults_GetSpaceNeeded, ExtentDefaults_Create, NULL, ExtentDefaults_GetFileSpec,
    NULL, NULL, ExtentDefaults_SetInfo, ExtentDefaults_GetFragmentation,
    ExtentDefaults_Defragment, ExtentDefaults_Shrink, ExtentDefaults_GetWorkSize,
    ExtentDefaults_Check, ExtentDefaults_Repair, ExtentDefaults_FreeCheckResult, NULL, NULL,
    NULL, ExtentDefaults_SetIOMode, ExtentDefaults_FlushMetadata,
    ExtentDefaults_MarkAllocated,
};
