// A plain driver for a harness: runs LLVMFuzzerTestOneInput once on every file
// it is given and on every file of the folders it is given (not below them), in
// name order, so that a replay is the same on every machine. A path after
// "--if-present" may be missing (a module with no kept crash yet). Exit status
// 0 when every input ran; a fault ends the process through the sanitizers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz/fuzzHooks.h"
#include "fuzz/fuzzUtil.h"

static bool ReplayReadFile(const std::string &path, std::vector<uint8_t> *bytes) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return false;
  }
  bytes->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    bytes->insert(bytes->end(), buf, buf + n);
  }
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

// The regular files named by path (itself, or those in the folder).
static bool ReplayCollect(const std::string &path, bool optional, std::vector<std::string> *files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (optional) {
      return true;
    }
    fprintf(stderr, "replay: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return true;
  }
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) {
    fprintf(stderr, "replay: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  std::vector<std::string> found;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') {
      continue; // ".", ".." and hidden files such as .gitkeep
    }
    std::string file = path + "/" + e->d_name;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found.push_back(file);
    }
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  files->insert(files->end(), found.begin(), found.end());
  return true;
}

int main(int argc, char **argv) {
  FuzzHooks_Install();
  std::vector<std::string> files;
  bool optional = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--if-present") == 0) {
      optional = true;
      continue;
    }
    if (!ReplayCollect(argv[i], optional, &files)) {
      return 2;
    }
  }
  std::vector<uint8_t> bytes;
  for (const std::string &file : files) {
    if (!ReplayReadFile(file, &bytes)) {
      fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      return 2;
    }
    fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    // A copy of exactly the input's size, so that a read past its end is seen.
    uint8_t *copy = new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)];
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    delete[] copy;
  }
  printf("replay: %zu inputs\n", files.size());
  return 0;
}
