// The entry of qorvex-tessel.
#include "apps/diskUtil/diskUtil.h"

int main(int argc, char **argv) {
  DiskUtil_SetHooks();
  DiskUtilMain(argc, argv);
}
