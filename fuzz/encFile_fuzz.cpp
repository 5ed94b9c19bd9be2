// Encrypted data files: the header in block 0 and every block's IV and MAC come
// from the file. Opened with the harnesses' key (fuzz/fuzzKeys.h) the file is
// read to its end, sought and read again; opened for writing on the harness's
// own copy, a block is rewritten and the file closed. The signature check and a
// copy to a plain file end with a status, and a failed copy leaves no target.
#include <string>
#include <vector>

#include "fuzz/fuzzKeys.h"
#include "fuzz/fuzzUtil.h"
#include "lib/encFile/encFile.h"

// Most plaintext the harness reads from one file.
#define ENCFILE_FUZZ_READ_MAX (1u << 20)

static void EncFileFuzzRead(EncFile *f) {
  std::vector<uint8> buf(5000);
  size_t total = 0;
  for (;;) {
    size_t n = 0;
    EncFileResult r = EncFile_Read(f, buf.data(), buf.size(), &n);
    total += n;
    if (r != 0 || n == 0 || total >= ENCFILE_FUZZ_READ_MAX) {
      break;
    }
  }
  int64 size = EncFile_GetSize(f);
  if (size > 10) {
    EncFile_Seek(f, size - 10, SEEK_SET);
    size_t n = 0;
    EncFile_Read(f, buf.data(), 20, &n);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  std::string path = dir.Write("data.enc", data, size);
  EncFile_CheckSignature(path.c_str());

  EncFile *f = nullptr;
  if (EncFile_Open(&f, path.c_str(), AccessRead, OpenExisting, fuzz::UserKey()) == 0) {
    EncFileFuzzRead(f);
    EncFile_Close(f);
  }
  f = nullptr;
  if (EncFile_Open(&f, path.c_str(), AccessRead | AccessWrite, OpenExisting, fuzz::UserKey()) ==
      0) {
    EncFile_Seek(f, 4000, SEEK_SET);
    size_t written = 0;
    EncFile_Write(f, "across a block edge", 19, &written);
    EncFileFuzzRead(f);
    EncFile_Close(f);
  }

  std::string target = dir.Path("plain");
  if (EncFile_Copy(path.c_str(), fuzz::UserKey(), target.c_str(), nullptr, FALSE) != 0) {
    FUZZ_CHECK(!qtest::Exists(target));
  }
  fuzz::EndInput();
  return 0;
}
