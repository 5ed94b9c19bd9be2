// The security policy file: dictionary lines, each either
//   allow = "G H A"     users of group G get access A (R, W, else none) on paths of H
//   group = "rule"      the rule (a user, or a path pattern beginning with "/")
//                       belongs to the group
// written below a policy tree's prefix. A group name is one path component of
// the tree, so names that would reach outside it (a "/" in them) are refused.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dict/dictll.h"
#include "lib/file/fileReplace.h"
#include "lib/misc/growBuf.h"
#include "lib/user/log.h"
#include "lib/user/msg.h"
#include "lib/vmdbsecure/vmdbStdSecPolicy.h"
#include "lib/vmdbsecure/vmdbStdSecPolicyInt.h"

// Turns the text of a policy file into writes below a tree's prefix, and turns such a tree back
// into text. On loading, one transaction wraps the whole parse: each line is split into a name and
// a value and goes either to the rules matrix or to a new secgroups element, and the first failure
// makes the load drop everything. Writing walks secgroups and then rules, collects the lines in
// memory and replaces the file only when all reads succeeded. Results below zero are errors; the
// helpers turn other results into VMDB_S_OK, because their callers compare with exactly that.
static std::vector<std::string> StdSecFileTokens(const char *value) {
  std::vector<std::string> tokens;
  std::string cur;
  for (const char *c = value;; c++) {
    // The terminating null counts as a separator, so the last word is flushed before the loop
    // ends. Runs of separators give no empty words: "users,admins,N" and "users  admins N" both
    // give three tokens.
    bool sep = *c == '\0' || *c == ' ' || *c == '\t' || *c == ',' || *c == '\r' || *c == '\n';
    if (!sep) {
      cur += *c;
      continue;
    }
    if (!cur.empty()) {
      tokens.push_back(cur);
      cur.clear();
    }
    if (*c == '\0') {
      break;
    }
  }
  return tokens;
}

// A name becomes a component "#name/" of the path, so "a/b" would give "#a/b/", two levels instead
// of one.
static bool StdSecFileGroupNameOk(const std::string &name) {
  return !name.empty() && name.find('/') == std::string::npos;
}

// 0, or the first failure among the line's writes.
static VmdbResult StdSecFileAllow(VmdbCtx *ctx, const char *prefix, const char *value, int lineNo) {
  Warning("rules: '%s'\n", value);
  std::vector<std::string> t = StdSecFileTokens(value);
  if (t.size() < 3) {
    return VMDB_S_OK;
  }
  if (!StdSecFileGroupNameOk(t[0]) || !StdSecFileGroupNameOk(t[1])) {
    Warning("VMDB: security policy file line %d: group names may not contain '/'\n", lineNo);
    return VMDB_E_BAD_PATH;
  }
  // Anything but R and W means no access; the tree stores that as N.
  const char *access = t[2] == "R" ? "R" : t[2] == "W" ? "W" : "N";
  // With the prefix "/access/", the value "users admins R" sets /access/rules/#users/group to
  // users, /access/rules/#users/#admins/group to admins and /access/rules/#users/#admins/access to
  // R. The paths are built from the names, so a later line for the same pair overwrites the
  // earlier one.
  std::string g = std::string(prefix) + "rules/#" + t[0] + "/";
  std::string h = g + "#" + t[1] + "/";
  VmdbResult r = Vmdb_Set(ctx, (g + "group").c_str(), t[0].c_str());
  if (r >= 0) {
    r = Vmdb_Set(ctx, (h + "group").c_str(), t[1].c_str());
  }
  if (r >= 0) {
    r = Vmdb_Set(ctx, (h + "access").c_str(), access);
  }
  // Results above zero count as success here, but the parser takes anything other than VMDB_S_OK
  // as a failed line.
  return r < 0 ? r : VMDB_S_OK;
}

static VmdbResult StdSecFileGroup(VmdbCtx *ctx, const char *prefix, const char *name,
                                  const char *value) {
  Warning("secGroup: '%s', '%s'\n", name, value);
  char elem[VMDB_MAX_PATH];
  // Every line gets an element of its own, so a group may have many rules. The path returned in
  // elem ends in "/", which lets the field names be appended directly.
  VmdbResult r = Vmdb_NewArrayIndex(ctx, (std::string(prefix) + "secgroups/#/").c_str(), elem);
  if (r < 0) {
    return r;
  }
  std::string e(elem);
  r = Vmdb_Set(ctx, (e + "rule").c_str(), value);
  if (r >= 0) {
    r = Vmdb_Set(ctx, (e + "group").c_str(), name);
  }
  return r < 0 ? r : VMDB_S_OK;
}

// TRUE for a line that is neither blank, nor a comment, nor a definition.
static bool StdSecFileIsMalformed(const char *line) {
  // A carriage return is skipped like a blank, so an empty line with a CR LF ending is not taken
  // for a broken rule. A "#" may follow leading blanks.
  const char *p = line;
  while (*p == ' ' || *p == '\t' || *p == '\r') {
    p++;
  }
  return *p != '\0' && *p != '#';
}

VmdbResult VmdbStdSecPolicyFile_ParseSecPolicyFile(VmdbCtx *ctx, FILE *file, const char *prefix) {
  Warning("VmdbStdSecPolicyFile_ParseSecPolicyFile() using the security policy file\n");
  if (ctx == NULL || file == NULL || prefix == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  VmdbResult ret = VMDB_S_OK;
  for (int lineNo = 1;; lineNo++) {
    // The pointers start as NULL on each round, so the frees below hold for a line without a name
    // or value, and for the round that ends the loop.
    char *line = NULL, *name = NULL, *value = NULL;
    int status = DictLL_ReadLine(file, &line, &name, &value);
    // Status 2 means a line was read. Status 0 is a read error and fails the parse; any other
    // status is the normal end of the file.
    if (status != 2) {
      if (status == 0) {
        Warning("VMDB: cannot read the security policy file at line %d\n", lineNo);
        ret = VMDB_E_FAIL;
      }
      free(line);
      free(name);
      free(value);
      break;
    }
    VmdbResult r = VMDB_S_OK;
    if (name == NULL && StdSecFileIsMalformed(line)) {
      // A rule the file meant to give must not vanish quietly.
      Warning("VMDB: security policy file line %d is not a name = \"value\" line\n", lineNo);
      r = VMDB_E_FAIL;
    } else if (name != NULL && value != NULL) {
      // The match is case-sensitive: "Allow" is an ordinary group name.
      r = strcmp(name, "allow") == 0 ? StdSecFileAllow(ctx, prefix, value, lineNo)
                                     : StdSecFileGroup(ctx, prefix, name, value);
    }
    // Parsing goes on after a bad line, but a later bad line neither replaces the first error nor
    // gets this message.
    if (r != VMDB_S_OK && ret == VMDB_S_OK) {
      Warning("VMDB: security policy file line %d not taken (%s)\n", lineNo, Vmdb_GetErrorText(r));
      ret = r;
    }
    free(line);
    free(name);
    free(value);
  }
  return ret;
}

VmdbResult VmdbStdSecPolicyFile_Load(VmdbCtx *ctx, const char *path, const char *prefix) {
  if (ctx == NULL || path == NULL || prefix == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    // errno is saved at once, since the logging call may change it before the message list needs
    // it.
    int err = errno;
    Warning("VMDB: cannot open the security policy file %s: %s\n", path, strerror(err));
    Msg_Append(MSG_MAGIC "(msg.vmdb.secPolicy.open)Cannot open the security policy file "
                         "\"%s\": %s.\n",
               path, strerror(err));
    return VMDB_E_FILE_NOT_FOUND;
  }
  VmdbResult r = Vmdb_BeginTransaction(ctx);
  if (r == VMDB_S_OK) {
    r = VmdbStdSecPolicyFile_ParseSecPolicyFile(ctx, f, prefix);
    // The second argument commits only after a clean parse. A failure to commit is reported, but
    // it does not hide an earlier parse error.
    VmdbResult end = Vmdb_EndTransaction(ctx, r == VMDB_S_OK);
    if (r == VMDB_S_OK && end < 0) {
      r = end;
    }
  }
  fclose(f);
  if (r != VMDB_S_OK) {
    Warning("VMDB: the security policy file %s was not loaded (%s)\n", path, Vmdb_GetErrorText(r));
    Msg_Append(MSG_MAGIC "(msg.vmdb.secPolicy.load)The security policy file \"%s\" could not "
                         "be loaded: %s.\n",
               path, Vmdb_GetErrorText(r));
  }
  return r;
}

// ---- Writing

static bool StdSecFileIsElement(const std::string &path) {
  // The search starts before the trailing slash: for "/access/rules/#users/#admins/" it finds the
  // slash before "#admins", and the character after it decides. The path must have at least two
  // characters.
  size_t slash = path.rfind('/', path.size() - 2);
  return slash != std::string::npos && path.compare(slash + 1, 1, "#") == 0;
}

VmdbResult VmdbStdSecPolicyFile_Write(VmdbCtx *ctx, const char *prefix, const char *path) {
  if (ctx == NULL || prefix == NULL || path == NULL) {
    return VMDB_E_INVALID_ARG;
  }
  GrowBuf out;
  GrowBuf_Init(&out);
  // Two failures are tracked apart: r for database reads, ok for adding text to the buffer. Either
  // one stops the loops, and a false ok becomes VMDB_E_NO_MEMORY below.
  bool ok = true;
  std::vector<std::string> elems;
  VmdbResult r = VmdbStdSecChildren(ctx, std::string(prefix) + "secgroups/", &elems);
  for (size_t i = 0; r == VMDB_S_OK && ok && i < elems.size(); i++) {
    std::string rule, group;
    r = VmdbStdSecRead(ctx, elems[i] + "rule", &rule, NULL);
    if (r == VMDB_S_OK) {
      r = VmdbStdSecRead(ctx, elems[i] + "group", &group, NULL);
    }
    // The children include the array template, which holds no rule or group; an element lacking
    // either gives no line.
    if (r == VMDB_S_OK && !rule.empty() && !group.empty()) {
      ok = DictLL_FormatLine(&out, group.c_str(), rule.c_str());
    }
  }
  elems.clear();
  if (r == VMDB_S_OK) {
    r = VmdbStdSecChildren(ctx, std::string(prefix) + "rules/", &elems);
  }
  for (size_t i = 0; r == VMDB_S_OK && ok && i < elems.size(); i++) {
    std::string g;
    r = VmdbStdSecRead(ctx, elems[i] + "group", &g, NULL);
    std::vector<std::string> cells;
    if (r == VMDB_S_OK) {
      r = VmdbStdSecChildren(ctx, elems[i], &cells);
    }
    for (size_t j = 0; r == VMDB_S_OK && ok && j < cells.size(); j++) {
      // The children of a user group include its own "group" value as well as the "#" elements;
      // only the latter are cells of the matrix.
      if (!StdSecFileIsElement(cells[j])) {
        continue;
      }
      std::string h, access;
      r = VmdbStdSecRead(ctx, cells[j] + "group", &h, NULL);
      if (r == VMDB_S_OK) {
        r = VmdbStdSecRead(ctx, cells[j] + "access", &access, NULL);
      }
      if (r == VMDB_S_OK && !g.empty() && !h.empty()) {
        // A cell without an access value is written as N, the same letter the reader stores for no
        // access.
        std::string line = g + " " + h + " " + (access.empty() ? "N" : access);
        ok = DictLL_FormatLine(&out, "allow", line.c_str());
      }
    }
  }
  if (r == VMDB_S_OK && !ok) {
    r = VMDB_E_NO_MEMORY;
  }
  // The file is touched only now, so a failed read or a full buffer leaves the existing file as it
  // was.
  if (r == VMDB_S_OK) {
    int err = File_ReplaceContents(path, GrowBuf_Get(&out), GrowBuf_GetSize(&out), 0600);
    if (err != 0) {
      Warning("VMDB: cannot write the security policy file %s: %s\n", path, strerror(err));
      Msg_Append(MSG_MAGIC "(msg.vmdb.secPolicy.write)Cannot write the security policy file "
                           "\"%s\": %s.\n",
                 path, strerror(err));
      r = VMDB_E_FAIL;
    }
  } else {
    Warning("VMDB: cannot write the security policy file %s (%s)\n", path, Vmdb_GetErrorText(r));
  }
  GrowBuf_Destroy(&out);
  return r;
}
