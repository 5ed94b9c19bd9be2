// Disk descriptor text: parsing ends with a status and names the rule that
// failed. A parsed descriptor written back parses again and writes the same
// lines. As a file beside no extents, a descriptor opens read-only or is
// refused; it never faults.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzDisk.h"
#include "lib/disklib/ddb.h"
#include "lib/disklib/descriptor.h"
#include "lib/file/fileIO.h"

static DiskDescriptor *DescriptorFuzzNew(const char *fileName) {
  DiskDescriptor *d = static_cast<DiskDescriptor *>(calloc(1, sizeof(DiskDescriptor)));
  FUZZ_CHECK(d != nullptr);
  d->fileName = strdup(fileName);
  d->ddb = DDB_New();
  d->cid = DISKLIB_NO_PARENT_CID;
  d->parentCID = DISKLIB_NO_PARENT_CID;
  FileIO_Invalidate(&d->lock);
  return d;
}

// The written text; FALSE when formatting failed.
static bool DescriptorFuzzFormat(const DiskDescriptor *d, std::string *text) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = DISKLIB_SUCCEEDED(Descriptor_FormatText(d, &buf));
  text->assign(static_cast<const char *>(GrowBuf_Get(&buf)), GrowBuf_GetSize(&buf));
  GrowBuf_Destroy(&buf);
  return ok;
}

// The lines of a text in sorted order: the disk database is written newest
// first, so each write reverses the order of its lines.
static std::vector<std::string> DescriptorFuzzSortedLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::DiskInit();
  const char *text = reinterpret_cast<const char *>(data);
  DiskDescriptor *d = DescriptorFuzzNew("/fuzz/disk.qdsk");
  const char *reason = nullptr;
  if (DISKLIB_SUCCEEDED(Descriptor_ParseText(d, text, size, &reason))) {
    std::string written;
    if (DescriptorFuzzFormat(d, &written)) {
      DiskDescriptor *again = DescriptorFuzzNew("/fuzz/disk.qdsk");
      FUZZ_CHECK(
          DISKLIB_SUCCEEDED(Descriptor_ParseText(again, written.data(), written.size(), &reason)));
      std::string rewritten;
      FUZZ_CHECK(DescriptorFuzzFormat(again, &rewritten));
      FUZZ_CHECK(DescriptorFuzzSortedLines(rewritten) == DescriptorFuzzSortedLines(written));
      Descriptor_Free(again);
    }
  }
  Descriptor_Free(d);

  fuzz::Scratch dir;
  fuzz::DiskReadAll(dir.Write("disk.qdsk", data, size));
  fuzz::EndInput();
  return 0;
}
