// The Virtual PC back ends' place in the extent table and their probes.
#include "lib/disklib/vpc.h"

#include "lib/disklib/diskLink.h"

Bool VpcSparse_IsVpcSparse(AIOMgrHandle *) {
  return FALSE;
}

Bool VpcFlat_IsVpcFlat(AIOMgrHandle *) {
  return FALSE;
}

namespace {

DiskLibError VpcOpen(uint32, uint32, const char *, const char *, size_t, uint64, uint64,
                     DataKey *, DiskExtent **) {
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

} // namespace

#define VPC_TABLE(name)                                                                      \
  {                                                                                          \
    name, VpcOpen, NULL, NULL, NULL, ExtentDefaults_ValidateCreateParam,                     \
        ExtentDefaults_GetSpaceNeeded, ExtentDefaults_Create, NULL,                          \
        ExtentDefaults_GetFileSpec, NULL, NULL, ExtentDefaults_SetInfo,                      \
        ExtentDefaults_GetFragmentation, ExtentDefaults_Defragment, ExtentDefaults_Shrink,   \
        ExtentDefaults_GetWorkSize, ExtentDefaults_Check, ExtentDefaults_Repair,             \
        ExtentDefaults_FreeCheckResult, NULL, NULL, NULL, ExtentDefaults_SetIOMode,          \
        ExtentDefaults_FlushMetadata, NULL,                                                  \
  }

const ExtentOps vpcSparseExtentOps = VPC_TABLE("vpcSparse");
const ExtentOps vpcFlatExtentOps = VPC_TABLE("vpcFlat");
