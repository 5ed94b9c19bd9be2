// The device elements of a VM configuration value: the set of elements one read
// produced, and the removal of every other element of "dev/#" at the end of the
// read, so that the tree holds exactly the devices of the file. Elements of
// devices have fixed ids per slot ("dev/#_vcpu/"); an element that another
// client made under an id of its own is gone after the next read, and its
// device comes back under the fixed id once the file holds it.
#include <cstring>

#include "lib/vmdbvmcfg/vmdbVmCfgInt.h"

VmdbVmCfgDeviceSet *VmdbVmCfgDeviceSet_Create(void) {
  return PoolRbTree_Create();
}

void VmdbVmCfgDeviceSet_Destroy(VmdbVmCfgDeviceSet *set) {
  if (set != NULL) {
    PoolRbTree_Destroy(set);
  }
}

Bool VmdbVmCfgDeviceSet_Add(VmdbVmCfgDeviceSet *set, const char *elementPath) {
  return VmdbVmCfgDeviceSet_Contains(set, elementPath) ||
         PoolRbTree_Insert(set, elementPath, 0) != NULL;
}

Bool VmdbVmCfgDeviceSet_Contains(const VmdbVmCfgDeviceSet *set, const char *elementPath) {
  return PoolRbTree_Find(set, elementPath) != NULL;
}

VmdbResult VmdbVmCfgRemoveGoneDevices(VmdbCtx *ctx, const VmdbVmCfgDeviceSet *set) {
  char element[VMDB_MAX_PATH] = "dev/#";
  VmdbResult ret;
  while ((ret = Vmdb_GetNextSibling(ctx, element, element)) == VMDB_S_OK) {
    if (VmdbVmCfgDeviceSet_Contains(set, element)) {
      continue;
    }
    ret = Vmdb_Unset(ctx, element);
    if (ret < 0) {
      return ret;
    }
  }
  return ret < 0 ? ret : VMDB_S_OK;
}
