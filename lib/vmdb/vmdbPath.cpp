// The path language every VMDB call accepts. Pure text work: no context, no
// lock. Results go into 254-byte buffers that may be the same as an input, so
// each function builds its result aside and copies it at the end.
#include <cstring>
#include <string>

#include "lib/vmdb/vmdbInt.h"

static VmdbResult VmdbPathStore(const std::string &s, char *out) {
  if (s.size() > VMDB_MAX_PATH - 1) {
    return VMDB_E_BAD_PATH;
  }
  memcpy(out, s.c_str(), s.size() + 1);
  return VMDB_S_OK;
}

static void VmdbPathAddSlash(std::string *s) {
  if (s->empty() || s->back() != '/') {
    s->push_back('/');
  }
}

// The parent of an absolute path that ends in "/"; FALSE for the root.
static Bool VmdbPathParentOf(std::string *s) {
  if (s->size() <= 1) {
    return FALSE;
  }
  size_t slash = s->rfind('/', s->size() - 2);
  if (slash == std::string::npos) {
    return FALSE;
  }
  s->resize(slash + 1);
  return TRUE;
}

VmdbResult VmdbPath_Join(const char *base, const char *path, char *out) {
  std::string result;
  if (path == NULL || path[0] == '\0') {
    result = base != NULL ? base : "/";
    VmdbPathAddSlash(&result);
    return VmdbPathStore(result, out);
  }
  if (path[0] == '/') {
    result = path;
    VmdbPathAddSlash(&result);
    return VmdbPathStore(result, out);
  }
  result = base != NULL && base[0] != '\0' ? base : "/";
  VmdbPathAddSlash(&result);
  const char *rest = path;
  while (rest[0] == '.' && rest[1] == '.' && (rest[2] == '/' || rest[2] == '\0')) {
    if (!VmdbPathParentOf(&result)) {
      return VMDB_E_BAD_PATH;
    }
    rest += rest[2] == '/' ? 3 : 2;
  }
  result += rest;
  VmdbPathAddSlash(&result);
  return VmdbPathStore(result, out);
}

// Components of a path, each with its final "/".
static void VmdbPathSplit(const char *path, std::vector<std::string> *comps) {
  const char *p = path[0] == '/' ? path + 1 : path;
  while (*p != '\0') {
    const char *slash = strchr(p, '/');
    size_t n = slash != NULL ? (size_t)(slash - p) + 1 : strlen(p);
    std::string c(p, n);
    VmdbPathAddSlash(&c);
    comps->push_back(c);
    p += n;
  }
}

static VmdbResult VmdbPathRel(const char *base, const char *path, Bool xref, char *out) {
  if (path == NULL || path[0] != '/' || base == NULL) {
    return VmdbPathStore(path != NULL ? path : "", out);
  }
  std::vector<std::string> b, p;
  VmdbPathSplit(base, &b);
  VmdbPathSplit(path, &p);
  size_t limit = p.size();
  if (xref && limit > 0) {
    limit--; // keep the target's own last component in the text
  }
  size_t common = 0;
  while (common < b.size() && common < limit && b[common] == p[common]) {
    common++;
  }
  std::string result;
  for (size_t i = common; i < b.size(); i++) {
    result += "../";
  }
  for (size_t i = common; i < p.size(); i++) {
    result += p[i];
  }
  return VmdbPathStore(result, out);
}

VmdbResult VmdbPath_MakeRel(const char *base, const char *path, char *out) {
  return VmdbPathRel(base, path, FALSE, out);
}

// The cross-reference form: relative, but always ending with the target's own
// last component (the target /a/ seen from /a/b/ is ../../a/).
VmdbResult VmdbPathMakeXrefRel(const char *base, const char *path, char *out) {
  return VmdbPathRel(base, path, TRUE, out);
}

// The path with its final "/" in *s and, in *slash, the "/" before its last
// component (npos when there is none); FALSE for NULL and for the root.
static Bool VmdbPathSplitLast(const char *path, std::string *s, size_t *slash) {
  if (path == NULL) {
    return FALSE;
  }
  s->assign(path);
  VmdbPathAddSlash(s);
  if (*s == "/") {
    return FALSE;
  }
  *slash = s->rfind('/', s->size() - 2);
  return TRUE;
}

VmdbResult VmdbPath_GetParent(const char *path, char *out) {
  std::string s;
  size_t slash;
  if (!VmdbPathSplitLast(path, &s, &slash) || slash == std::string::npos) {
    return VMDB_E_BAD_PATH;
  }
  s.resize(slash + 1);
  return VmdbPathStore(s, out);
}

VmdbResult VmdbPath_GetLeaf(const char *path, char *out) {
  std::string s;
  size_t slash;
  if (!VmdbPathSplitLast(path, &s, &slash)) {
    return VMDB_E_BAD_PATH;
  }
  std::string leaf = slash == std::string::npos ? s.substr(0, s.size() - 1)
                                                : s.substr(slash + 1, s.size() - slash - 2);
  return VmdbPathStore(leaf, out);
}

VmdbResult VmdbPath_ToSchemaPath(const char *path, char *out) {
  std::string result;
  const char *p = path;
  Bool atStart = TRUE;
  while (*p != '\0') {
    if (atStart && p[0] == '#') {
      result += p[1] == '#' ? "##" : "#";
      while (*p != '\0' && *p != '/') {
        p++;
      }
      atStart = FALSE;
      continue;
    }
    atStart = *p == '/';
    result.push_back(*p++);
  }
  size_t n = result.size() < VMDB_MAX_PATH ? result.size() : VMDB_MAX_PATH - 1;
  memcpy(out, result.data(), n);
  out[n] = '\0';
  return VMDB_S_OK;
}

VmdbResult VmdbPath_MatchPrefix(const char *path, const char *pattern, char *out) {
  std::string result;
  const char *c = path;
  const char *t = pattern;
  Bool atStart = TRUE;
  while (*t != '\0') {
    if (atStart && t[0] == '#') {
      size_t tlen = t[1] == '#' ? 2 : 1;
      if (t[tlen] != '/' && t[tlen] != '\0') {
        return VMDB_E_INVALID_ARG;
      }
      if (c[0] != '#') {
        return VMDB_E_INVALID_ARG;
      }
      while (*c != '\0' && *c != '/') {
        result.push_back(*c++);
      }
      t += tlen;
      atStart = FALSE;
      continue;
    }
    if (*c != *t) {
      return VMDB_E_INVALID_ARG;
    }
    atStart = *t == '/';
    result.push_back(*c);
    c++;
    t++;
  }
  return VmdbPathStore(result, out);
}

// The last component of a path, without its "/".
static std::string VmdbPathLastComponent(const char *path) {
  std::string s(path != NULL ? path : "");
  if (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

Bool VmdbPath_IsArrayElem(const char *path) {
  std::string leaf = VmdbPathLastComponent(path);
  return !leaf.empty() && leaf[0] == '#';
}

Bool VmdbPath_IsCmdArrayElem(const char *path) {
  std::string leaf = VmdbPathLastComponent(path);
  return leaf.size() >= 2 && leaf[0] == '#' && leaf[1] == '#';
}

std::string VmdbRangeEnd(const char *path) {
  std::string end(path);
  if (!end.empty() && end.back() == '/') {
    end.back() = '0';
  } else {
    end.push_back('0');
  }
  return end;
}

Bool VmdbInRange(const char *key, const char *path, size_t pathLen) {
  // [path, path with its final "/" as "0"): the keys that begin with path.
  return strncmp(key, path, pathLen) == 0;
}
