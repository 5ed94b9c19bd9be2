// The creation form: the short descriptor text a create writes for a new link
// ("# Disk Descriptor file"), before the link's first write-back replaces it
// with the full form.
#include <cstdlib>
#include <string>

#include "lib/disklib/descriptor.h"
#include "lib/disklib/diskLink.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"

namespace {

std::string DescriptorCreationExtentLine(const DiskLibExtentCreateParam *e, const char *dir) {
  char *tail = Extent_OpsForType(e->type)->makeDescriptorLine(e, dir);
  std::string line = std::string(Descriptor_AccessName(e->perm)) + " " +
                     std::to_string((long long)e->length) + " " + tail;
  free(tail);
  return line;
}

} // namespace

void Descriptor_FormatCreation(const DiskLibCreateParam *param, const char *dir, uint32 keyID,
                               const char *keySafeText, GrowBuf *out) {
  std::string t = "# Disk Descriptor file\n";
  if (keyID != 0) {
    char line[32];
    Str_Format(line, sizeof line, "version=2\nkeyID=%08x\n", keyID);
    t += line;
    t += std::string("encryptionKeys=\"") + (keySafeText != NULL ? keySafeText : "") + "\"\n";
  } else {
    t += "version=1\n";
  }
  t += "# Extent description\n";
  for (uint32 i = 0; i < param->numExtents; i++) {
    t += DescriptorCreationExtentLine(&param->extents[i], dir);
  }
  t += "\n# The Disk Data Base \n#DDB\n\n";
  if (!GrowBuf_Append(out, t.data(), t.size())) {
    Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
  }
}
