// Reads of the database for C++ callers.
#include "lib/vmdb/vmdbText.h"

#include <cstdlib>

// Adapts the C-style reads of the database to std::string; both functions treat a failed call as
// the end, giving an empty string or the elements found so far.
std::string VmdbText_Get(VmdbCtx *ctx, const std::string &path) {
  char *v = NULL;
  std::string out;
  if (Vmdb_AllocGet(ctx, NULL, path.c_str(), &v) >= 0 && v != NULL) {
    out = v;
  }
  free(v);
  return out;
}

std::vector<std::string> VmdbText_Elements(VmdbCtx *ctx, const std::string &array) {
  std::vector<std::string> out;
  char rel[VMDB_MAX_PATH];
  char abs[VMDB_MAX_PATH];
  VmdbResult r = Vmdb_GetFirstChild(ctx, array.c_str(), rel);
  while (r == VMDB_S_OK && Vmdb_GetAbsPath(ctx, rel, abs) == VMDB_S_OK) {
    std::string elem(abs);
    if (elem.size() < 3 || elem.compare(elem.size() - 3, 3, "/#/") != 0) {
      out.push_back(elem);
    }
    // A copy is passed in because rel is also the output buffer.
    std::string cur(rel);
    r = Vmdb_GetNextSibling(ctx, cur.c_str(), rel);
  }
  return out;
}
