// Small operations on top of contexts: copying and comparing the values of a
// subtree, the answer text of a question node, two path predicates, and the
// Base64 text in which binary values are stored.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "lib/misc/base64.h"
#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"

namespace {

// Walks one subtree and either writes its values to another place or compares them there, with
// TreeRun setting up a TreeWalk that TreeVisit reads and fills in for each path. The walk's own
// result cannot tell a difference from an error, so both are kept in the TreeWalk and looked at
// afterwards. The remaining functions stand alone: the answer text and the path predicates read
// through a context, and the Base64 functions work on plain buffers without any database.
struct TreeWalk {
  VmdbCtx *dst;
  std::string srcBase;
  std::string dstBase;
  Bool compare;
  Bool differs = FALSE;
  VmdbResult failure = VMDB_S_OK;
};

const VmdbResult kWalkStop = -1000; // a difference ends a comparison

VmdbResult TreeVisit(VmdbCtx *src, const char *path, void *data) {
  TreeWalk *w = (TreeWalk *)data;
  {
    // Held only for the look at the schema. It is released before the destination is read or
    // written, so this function does not hold the source's lock while the destination's is taken.
    VmdbCtxLock lock(src);
    VmdbSchemaNode *node = VmdbDbSchemaOf(src->db, path);
    if (node == NULL || node->type == VMDB_SCHEMA_NODE) {
      return VMDB_S_OK;
    }
  }
  // path starts with srcBase, so what follows it is the part to move below dstBase.
  std::string dstPath = w->dstBase + (path + w->srcBase.size());
  if (dstPath.size() >= VMDB_MAX_PATH) {
    w->failure = VMDB_E_BAD_PATH;
    return w->failure;
  }
  VmdbReadValue v;
  VmdbResult ret = VmdbCtxGet(src, path, &v);
  if (ret < 0) {
    w->failure = ret;
    return ret;
  }
  // VMDB_S_FALSE marks text that only a default or an alias supplied. It is passed on as NULL, so
  // a copy does not store that text as the destination's own value.
  const char *value = ret == VMDB_S_OK && !v.null ? v.text.c_str() : NULL;
  if (w->compare) {
    ret = Vmdb_TestEqual(w->dst, dstPath.c_str(), value);
    if (ret == VMDB_S_FALSE) {
      w->differs = TRUE;
      // Any negative result ends the walk; one difference is enough for the answer.
      return kWalkStop;
    }
  } else {
    ret = Vmdb_SetIfChanged(w->dst, dstPath.c_str(), value, NULL);
  }
  if (ret < 0) {
    w->failure = ret;
    return ret;
  }
  return VMDB_S_OK;
}

VmdbResult TreeRun(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath,
                   Bool compare) {
  char from[VMDB_MAX_PATH];
  char to[VMDB_MAX_PATH];
  VmdbResult ret = VmdbCtxAbsPaths(src, dst, srcPath, dstPath, from, to);
  if (ret < 0) {
    return ret;
  }
  TreeWalk w;
  w.dst = dst;
  w.srcBase = from;
  w.dstBase = to;
  w.compare = compare;
  ret = Vmdb_WalkTree(src, from, TreeVisit, &w, FALSE);
  // Has to be tested before ret, which after a difference is the negative kWalkStop and would pass
  // for an error.
  if (w.differs) {
    return VMDB_S_FALSE;
  }
  if (w.failure < 0) {
    return w.failure;
  }
  return ret < 0 ? ret : VMDB_S_OK;
}

} // namespace

VmdbResult Vmdb_CopyTree(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath) {
  return TreeRun(src, dst, srcPath, dstPath, FALSE);
}

VmdbResult Vmdb_CompareTree(VmdbCtx *first, VmdbCtx *second, const char *firstPath,
                            const char *secondPath) {
  return TreeRun(first, second, firstPath, secondPath, TRUE);
}

// The paths are relative, so the current path of ctx must be the question node. On success the
// text is the caller's, to be released with free; an answer of NULL together with a result that is
// not negative means that the choice has no text.
VmdbResult Vmdb_GetAnswerText(VmdbCtx *ctx, char **answer) {
  *answer = NULL;
  int32 choice = 0;
  VmdbResult ret = Vmdb_GetInt(ctx, "input/choice", &choice);
  if (ret < 0) {
    return ret;
  }
  char type[VMDB_MAX_PATH];
  ret = Vmdb_Get(ctx, "choiceType", type, sizeof type);
  if (ret < 0) {
    return ret;
  }
  if (strcasecmp(type, "custom") == 0) {
    char elem[VMDB_MAX_PATH];
    // Starts from the template "#", so the first sibling returned is the first real element.
    VmdbResult step = Vmdb_GetNextSibling(ctx, "choiceType/custom/choice/#", elem);
    while (step == VMDB_S_OK) {
      std::string e(elem);
      int32 id;
      if (Vmdb_GetInt(ctx, (e + "id").c_str(), &id) >= 0 && id == choice) {
        char *text = NULL;
        ret = Vmdb_AllocGet(ctx, NULL, (e + "text").c_str(), &text);
        if (ret < 0) {
          return ret;
        }
        *answer = text;
        return VMDB_S_OK;
      }
      step = Vmdb_GetNextSibling(ctx, e.c_str(), elem);
    }
    if (step < 0) {
      return step;
    }
    *answer = strdup("Cancel");
    return step;
  }
  static const struct {
    const char *type;
    const char *answers[2];
  } table[] = {
      {"ok", {"OK", NULL}},
      {"yesNo", {"Yes", "No"}},
      {"okCancel", {"OK", "Cancel"}},
      {"retryCancel", {"Retry", "Cancel"}},
      {"retryAbort", {"Retry", "Abort"}},
  };
  for (const auto &row : table) {
    // The range test guards the index into answers. Choice 1 of "ok" has no answer and falls
    // through to the end, as an unknown type does.
    if (strcasecmp(type, row.type) == 0 && (choice == 0 || choice == 1) &&
        row.answers[choice] != NULL) {
      *answer = strdup(row.answers[choice]);
      return *answer != NULL ? VMDB_S_OK : VMDB_E_NO_MEMORY;
    }
  }
  return ret;
}

Bool Vmdb_PathIsSchemaPath(VmdbCtx *ctx, const char *path, const char *schemaPath) {
  // Both paths must end in "/", since the forms are compared as whole strings at the end.
  if (path == NULL || schemaPath == NULL || path[0] == '\0' || schemaPath[0] == '\0' ||
      path[strlen(path) - 1] != '/' || schemaPath[strlen(schemaPath) - 1] != '/') {
    return FALSE;
  }
  char abs[VMDB_MAX_PATH];
  // Without a context there is no current path, so path is taken from the root.
  VmdbResult ret = ctx != NULL ? Vmdb_GetAbsPath(ctx, path, abs) : VmdbPath_Join("/", path, abs);
  if (ret < 0) {
    return FALSE;
  }
  char form[VMDB_MAX_PATH];
  VmdbPath_ToSchemaPath(abs, form);
  return strcmp(form, schemaPath) == 0;
}

Bool Vmdb_PathIsSet(VmdbCtx *ctx, const char *path) {
  if (path == NULL || (path[0] != '\0' && path[strlen(path) - 1] != '/')) {
    return FALSE;
  }
  char abs[VMDB_MAX_PATH];
  if (Vmdb_GetAbsPath(ctx, path, abs) < 0 || Vmdb_CheckSchemaPath(ctx, abs) != VMDB_S_OK) {
    return FALSE;
  }
  VmdbCtxLock lock(ctx);
  VmdbSchemaNode *node = VmdbDbSchemaOf(ctx->db, abs);
  if (node == NULL) {
    return FALSE;
  }
  // For any other type it is enough that the schema knows the path; no stored value is needed. A
  // cross-reference counts only when its stored tuple is present and has a target, and pending
  // operations are not looked at.
  if (node->type != VMDB_SCHEMA_XREF) {
    return TRUE;
  }
  VmdbTuple *t = VmdbDbFindTuple(ctx->db, abs);
  return t != NULL && t->present && t->value != 0;
}

// ---- Base64 (RFC 4648 alphabet, "=" padding). Decoding stays here: a value
// may end in a partial group of digits, which the shared decoder refuses when
// the output is full.

static const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint32 VmdbBase64_EncodedSize(uint32 count) {
  // Four digits for each started group of three bytes, plus the terminator: 4 bytes give 4 * 2 + 1
  // = 9.
  return 4 * ((count + 2) / 3) + 1;
}

int32 VmdbBase64_Encode(const void *bytes, uint32 count, char *text, uint32 size) {
  size_t length;
  return Base64_Encode((const uint8 *)bytes, count, text, size, &length) ? (int32)length : -1;
}

static int VmdbBase64Value(char c) {
  // strchr also finds the terminator, so without this test '\0' would count as digit 64.
  const char *p = c != '\0' ? strchr(kBase64Alphabet, c) : NULL;
  return p != NULL ? (int)(p - kBase64Alphabet) : -1;
}

// Stops at the first "=" or at the end and skips white space; returns the number of bytes, or -1
// for a foreign character or a full buffer. Bits left over from a partial group are dropped: "QQ"
// gives 12 bits, hence one byte, 65.
int32 VmdbBase64_Decode(const char *text, void *bytes, uint32 size) {
  uint8 *out = (uint8 *)bytes;
  uint32 n = 0;
  uint32 acc = 0;
  int bits = 0;
  for (const char *p = text; *p != '\0' && *p != '='; p++) {
    if (isspace((unsigned char)*p)) {
      continue;
    }
    int v = VmdbBase64Value(*p);
    if (v < 0) {
      return -1;
    }
    acc = (acc << 6) | (uint32)v;
    bits += 6;
    // For "QUI=", Q and U give 16 * 64 + 20 = 1044 in 12 bits; the top 8 are 65 and the low 4
    // bits, value 4, stay. With I (8) they make 264 in 10 bits, whose top 8 are 66.
    if (bits >= 8) {
      bits -= 8;
      if (n >= size) {
        return -1;
      }
      out[n++] = (uint8)(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return (int32)n;
}

Bool VmdbBase64_IsValid(const char *text) {
  return Base64_IsValid(text, strlen(text));
}

uint32 VmdbBase64_DecodedLength(const char *text) {
  size_t n = strlen(text);
  // For padded text: "QUI=" has 4 characters, so 3 bytes less one for the "=" makes 2.
  uint32 len = (uint32)(n / 4 * 3);
  if (n >= 1 && text[n - 1] == '=') {
    len--;
  }
  if (n >= 2 && text[n - 2] == '=') {
    len--;
  }
  return len;
}
