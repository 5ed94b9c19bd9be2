// The creation form: the short descriptor text a create writes for a new link
// ("# Disk Descriptor file"), before the link's first write-back replaces it
// with the full form.
#include <cstdlib>
#include <string>

#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskLink.h"
#include "lib/misc/panic.h"

namespace {

std::string DescriptorCreationExtentLine(const DiskLibExtentCreateParam *e, const char *dir) {
  char *tail = Extent_OpsForType(e->type)->makeDescriptorLine(e, dir);
  std::string line = std::string(Descriptor_AccessName(e->perm)) + " " +
                     std::to_string((long long)e->length) + " " + tail;
  free(tail);
  return line;
}

} // namespace

void Descriptor_FormatCreation(const DiskLibCreateParam *param, const char *dir, GrowBuf *out) {
  std::string t = "# Disk Descriptor file\nversion=1\n# Extent description\n";
  for (uint32 i = 0; i < param->numExtents; i++) {
    t += DescriptorCreationExtentLine(&param->extents[i], dir);
  }
  t += "\n# The Disk Data Base \n#DDB\n\n";
  if (!GrowBuf_Append(out, t.data(), t.size())) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
}
