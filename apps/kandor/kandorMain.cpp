// The entry of kandor: -1 from KandorMain is exit status 255.
#include "apps/kandor/kandor.h"

int main(int argc, char **argv) {
  Kandor_SetHooks();
  return KandorMain(argc, argv);
}
