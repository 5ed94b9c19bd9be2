// A stand-in for the mapping program lunquery, for the tests. It is started as
// the real one is:
//
//   lunquery HOST GetBlockList NAME VirtDisk|File -
//   lunquery HOST Renew|Release 0x0 LEASE -
//
// and answers, by QORVEX_TEST_LUNQUERY_MODE:
//   ok (or unset)  GetBlockList: "Handle: 0x1 0x00000000000000aa", then the map
//                  text of the file QORVEX_TEST_LUNQUERY_MAP (without one, a
//                  one-extent section for NAME); Renew and Release:
//                  "*RESULT* 0" for the lease 0x000000aa, "*RESULT* 7" otherwise
//   result4        "*RESULT* 4" to everything
//   garbage        a line that is neither answer
//   silent         nothing
//   hang           nothing, for a minute
// Each run appends its arguments, joined by '|', as one line to the file
// QORVEX_TEST_LUNQUERY_RECORD when that is set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string Env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

void Record(int argc, char **argv) {
  std::string path = Env("QORVEX_TEST_LUNQUERY_RECORD");
  if (path.empty()) {
    return;
  }
  FILE *f = fopen(path.c_str(), "a");
  if (f == nullptr) {
    return;
  }
  for (int i = 1; i < argc; i++) {
    fprintf(f, "%s%s", i > 1 ? "|" : "", argv[i]);
  }
  fputc('\n', f);
  fclose(f);
}

void PrintMap(const char *name) {
  std::string path = Env("QORVEX_TEST_LUNQUERY_MAP");
  if (path.empty()) {
    printf("Mapping for file %s (4096 bytes in Size):\n"
           "[0:4096] --> [lun0/1:(0 --> 4096)]\n"
           "NUM_PROPERTIES: 1\n"
           "PROPERTY: CID --- 1a\n",
           name);
    return;
  }
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return;
  }
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    fwrite(buf, 1, n, stdout);
  }
  fclose(f);
}

} // namespace

int main(int argc, char **argv) {
  Record(argc, argv);
  std::string mode = Env("QORVEX_TEST_LUNQUERY_MODE");
  if (mode == "silent") {
    return 0;
  }
  if (mode == "hang") {
    sleep(60);
    return 0;
  }
  if (mode == "garbage") {
    printf("lunquery: something went wrong\n");
    return 1;
  }
  if (mode == "result4") {
    printf("*RESULT* 4\n");
    return 0;
  }
  if (argc == 6 && strcmp(argv[2], "GetBlockList") == 0) {
    printf("Handle: 0x1 0x00000000000000aa\n");
    PrintMap(argv[3]);
    return 0;
  }
  if (argc == 6 && (strcmp(argv[2], "Renew") == 0 || strcmp(argv[2], "Release") == 0)) {
    bool ours = strcmp(argv[3], "0x0") == 0 && strcmp(argv[4], "0x000000aa") == 0 &&
                strcmp(argv[5], "-") == 0;
    printf("*RESULT* %d\n", ours ? 0 : 7);
    return 0;
  }
  printf("*RESULT* 8\n");
  return 0;
}
