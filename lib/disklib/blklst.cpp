// Block-list names and the "blklst" extent back end's place in the table.
#include "lib/disklib/blklst.h"

#include <cstring>
#include <strings.h>

#include "lib/disklib/diskLink.h"

namespace {

DiskLibError BlklstExtentOpen(uint32, uint32, const char *, const char *, size_t, uint64, uint64,
                              DataKey *, DiskExtent **) {
  return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

} // namespace

Bool BlklstExtent_IsBlklstName(const char *name) {
  return name != NULL && strncasecmp(name, "blklst://", 9) == 0 && strchr(name, '@') != NULL;
}

const char *Blklst_ErrorText(uint32) {
  return "Unknown error code";
}

// The open refuses; every other slot keeps its default.
const ExtentOps blklstExtentOps = [] {
  ExtentOps ops = ExtentOps_Defaults();
  ops.name = "blklst";
  ops.open = BlklstExtentOpen;
  return ops;
}();
