// Tree dumps. A line is "(level/depth)", two blanks per printed depth, the node
// and ";" or " {"; the level counts path components below the dumped path, the
// depth printed nodes, which differ where an array node's line stands for its
// template as well ("<vm/#>").
#include "lib/vmdb/vmdbDump.h"

#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/user/log.h"
#include "lib/vmdb/vmdbInt.h"

namespace {

// Prints the schema or the values below a path as an indented tree, and lists mounts, tuples,
// changes and callbacks. For a tree, each node's schema is fetched, its value formatted and its
// children collected, then the walk recurses into them. Children come from the schema; in a value
// dump, array templates are replaced by the elements that exist. The lists of mounts, tuples and
// callbacks are read under the database lock, following stored offsets that VmdbMem turns into
// pointers.
const char kSchemaBegin[] = "====================VMDB=SCHEMA=BEGIN======================\n";
const char kValuesBegin[] = "=======================VMDB=BEGIN==========================\n";
const char kEnd[] = "========================VMDB=END===========================\n";

struct Dump {
  FILE *out;
  VmdbCtx *ctx;
  VmdbDb *db;
  // TRUE prints declarations with templates and defaults, FALSE the values as the context sees
  // them.
  Bool schema;
};

// A node to print: its path and name, and its level.
struct Item {
  std::string path;
  std::string name;
  int level;
};

// Round brackets mark read-only nodes (1), square ones nodes with all three permissions (7), angle
// ones any other mix. Higher flag bits are masked off, so 9 counts as 1.
void Brackets(uint32 flags, char *open, char *close) {
  uint32 f = flags & 7;
  *open = f == 1 ? '(' : f == 7 ? '[' : '<';
  *close = f == 1 ? ')' : f == 7 ? ']' : '>';
}

const char *TypeWord(int type) {
  switch (type) {
  case VMDB_SCHEMA_STR:
    return "STR";
  case VMDB_SCHEMA_INT:
    return "INT";
  case VMDB_SCHEMA_BOOL:
    return "BOOL";
  case VMDB_SCHEMA_ENUM:
    return "ENUM";
  case VMDB_SCHEMA_XREF:
    return "XREF";
  case VMDB_SCHEMA_ONEOF:
    return "ONEOF";
  default:
    return "<Unknown>";
  }
}

// Maps a path with real elements to its declared form, as "/vm/#1/name/" to "/vm/#/name/". A path
// that can't be converted comes back unchanged, leaving the caller's lookup to deal with it.
std::string SchemaForm(const std::string &path) {
  char out[VMDB_MAX_PATH];
  return VmdbPath_ToSchemaPath(path.c_str(), out) < 0 ? path : std::string(out);
}

// Names of the schema children of a schema path, in byte order.
std::vector<std::string> SchemaChildren(VmdbDb *db, const std::string &schemaPath) {
  // Names are copied out, so the result stays valid after the lock is released.
  std::vector<std::string> names;
  VmdbDb_Lock(db);
  PoolRbTree t;
  VmdbTree(db, db->header->schema, &t);
  size_t len = schemaPath.size();
  // The upper bound steps over the entry of the path itself.
  PoolRbTreeNode *n = PoolRbTree_UpperBound(&t, schemaPath.c_str());
  while (n != NULL) {
    const char *key = PoolRbTree_NodeKey(&t, n);
    // The keys are sorted, so the first one outside the path's range ends the search.
    if (!VmdbInRange(key, schemaPath.c_str(), len)) {
      break;
    }
    const char *slash = strchr(key + len, '/');
    if (slash == NULL) {
      break;
    }
    // Keeps the trailing slash. For "/vm/" (length 4) and the key "/vm/#/name/", child is "/vm/#/"
    // (length 6), and the name is the 6 - 4 - 1 = 1 character "#".
    std::string child(key, (size_t)(slash - key) + 1);
    names.push_back(child.substr(len, child.size() - len - 1));
    // Jumps past everything below this child, so each name is listed once however many descendants
    // it has.
    n = PoolRbTree_LowerBound(&t, VmdbRangeEnd(child.c_str()).c_str());
  }
  VmdbDb_Unlock(db);
  return names;
}

// Returns whole element paths, not names; callers take the name with Leaf. The context lock is
// held until the function returns.
std::vector<std::string> Elements(VmdbCtx *ctx, const std::string &arrayPath,
                                  const std::string &prefix) {
  std::vector<std::string> elements;
  VmdbCtxLock lock(ctx);
  VmdbCtxListElements(ctx, arrayPath.c_str(), prefix.c_str(), &elements);
  return elements;
}

Bool IsTemplate(const std::string &name) {
  return name == "#" || name == "##";
}

// Needs a path that ends in a slash: "/vm/#1/" gives "#1".
std::string Leaf(const std::string &path) {
  std::string p = path.substr(0, path.size() - 1);
  return p.substr(p.rfind('/') + 1);
}

// What a value looks like in the dump (type rules shared by both dumps).
std::string ShowValue(int type, const char *value, Bool schema) {
  switch (type) {
  case VMDB_SCHEMA_STR:
    // A schema dump leaves out a missing default, while a value dump always shows quotes, if need
    // be with nothing between them.
    if (schema && value == NULL) {
      return "";
    }
    return std::string(", \"") + (value != NULL ? value : "") + "\"";
  case VMDB_SCHEMA_INT:
    // A default of 0 is left out just like none at all.
    if (schema && (value == NULL || strcmp(value, "0") == 0)) {
      return "";
    }
    return std::string(", ") + (value != NULL ? value : "");
  case VMDB_SCHEMA_BOOL: {
    // Anything but "1" or "true" in any case shows as false, so a BOOL without a default prints ",
    // false" in a schema dump.
    Bool on = value != NULL && (strcmp(value, "1") == 0 || strcasecmp(value, "true") == 0);
    return on ? ", true" : ", false";
  }
  case VMDB_SCHEMA_ENUM:
  case VMDB_SCHEMA_XREF:
  case VMDB_SCHEMA_ONEOF:
    if (value == NULL) {
      return "";
    }
    return std::string(", ") + value;
  default:
    return "<unknown type>";
  }
}

void DumpNode(Dump *d, const Item &item, int depth);

// The children to print below a node, and the text of the node itself.
void Expand(Dump *d, const std::string &path, const std::string &name, int level,
            const VmdbSchemaInfo &info, const std::string &value, std::string *text,
            std::vector<Item> *children) {
  char open, close;
  Brackets(info.flags, &open, &close);
  // The path may hold real elements, so the schema is asked with the template form, while the
  // children keep the real path.
  std::vector<std::string> names = SchemaChildren(d->db, SchemaForm(path));
  size_t first = 0;
  // '#' sorts before digits and letters, so a template is found at the front. Array and template
  // then share one line; should both "#" and "##" exist, "#" is taken here and "##" is left to the
  // loop below.
  if (info.type == VMDB_SCHEMA_NODE && !names.empty() && IsTemplate(names[0])) {
    const std::string &tmpl = names[0];
    std::string tmplPath = path + tmpl + "/";
    VmdbSchemaInfo t;
    if (Vmdb_GetSchema(d->db, SchemaForm(tmplPath).c_str(), &t) == VMDB_S_OK) {
      // The shared line shows the template's permissions; if its schema can't be read, the array
      // node's own brackets stay.
      Brackets(t.flags, &open, &close);
      Vmdb_FreeSchemaInfo(d->db, &t);
    }
    *text = std::string(1, open) + name + "/" + tmpl + close;
    if (d->schema) {
      for (const std::string &g : SchemaChildren(d->db, SchemaForm(tmplPath))) {
        // The template gets no line of its own, so its children lie two path components down but
        // one printed step. With vm at (00/00), the "name" of /vm/#/name/ is at (02/01).
        children->push_back({tmplPath + g + "/", g, level + 2});
      }
    } else {
      // In a value dump the elements themselves are the next lines, one component below the array.
      for (const std::string &e : Elements(d->ctx, path, tmpl)) {
        children->push_back({e, Leaf(e), level + 1});
      }
    }
    // Keeps the loop from listing the merged template a second time.
    first = 1;
  } else if (info.type == VMDB_SCHEMA_NODE) {
    *text = std::string(1, open) + name + close;
  } else {
    *text = std::string(1, open) + name + ", " + TypeWord(info.type) + value + close;
  }
  for (size_t i = first; i < names.size(); i++) {
    // A template that was not merged stands for its elements in a value dump; a schema dump prints
    // it as an ordinary child.
    if (IsTemplate(names[i]) && !d->schema) {
      for (const std::string &e : Elements(d->ctx, path, names[i])) {
        children->push_back({e, Leaf(e), level + 1});
      }
      continue;
    }
    children->push_back({path + names[i] + "/", names[i], level + 1});
  }
}

// The value part of a value node's text.
std::string ValueText(Dump *d, const std::string &path, const VmdbSchemaInfo &info,
                      std::string *raw) {
  std::string extra;
  if (d->schema) {
    // An ENUM with words a and b and default a reads "ENUM:{a, b}, a" in the finished line.
    if (info.type == VMDB_SCHEMA_ENUM) {
      extra += ":{";
      for (int32 i = 0; i < info.enumCount; i++) {
        extra += std::string(i > 0 ? ", " : "") + info.enumWords[i];
      }
      extra += "}";
    } else if (info.type == VMDB_SCHEMA_XREF && info.xrefTarget != NULL) {
      extra += std::string(":") + info.xrefTarget;
    }
    const char *def = info.defaultValue;
    // An empty default is treated as none.
    return extra + ShowValue(info.type, def != NULL && def[0] != '\0' ? def : NULL, TRUE);
  }
  char *v = NULL;
  VmdbResult r = Vmdb_AllocGet(d->ctx, NULL, path.c_str(), &v);
  // The error takes the value's place in the line. raw is left untouched, so the caller finds no
  // chosen branch and the rest of the dump goes on.
  if (r < 0) {
    char buf[128];
    snprintf(buf, sizeof buf, ", error=%d[%s]", (int)r, Vmdb_GetErrorText(r));
    return buf;
  }
  // "@@" marks a value that is really set, as opposed to one that comes from a default.
  if (Vmdb_IsUnset(d->ctx, path.c_str()) == VMDB_S_FALSE) {
    extra += "@@";
  }
  *raw = v != NULL ? v : "";
  // Only the printed text goes through VmdbDbShowValue; raw keeps the value as read, because
  // callers compare it with child names.
  std::string shown = VmdbDbShowValue(d->db, path.c_str(), raw->c_str());
  free(v);
  return extra + ShowValue(info.type, shown.c_str(), FALSE);
}

// The empty string padded to depth * 2 makes the indent: level 2 at depth 1 starts "(02/01)" and
// two blanks.
void Line(Dump *d, int level, int depth, const std::string &text) {
  fprintf(d->out, "(%02d/%02d)%*s%s", level, depth, depth * 2, "", text.c_str());
}

void DumpNode(Dump *d, const Item &item, int depth) {
  VmdbSchemaInfo info;
  VmdbResult r = Vmdb_GetSchema(d->db, SchemaForm(item.path).c_str(), &info);
  // A node whose schema can't be read costs one line; its siblings are still printed.
  if (r < 0) {
    char buf[VMDB_MAX_PATH + 128];
    snprintf(buf, sizeof buf, "(%s:error=%d[%s]);\n", item.name.c_str(), (int)r,
             Vmdb_GetErrorText(r));
    Line(d, item.level, depth, buf);
    return;
  }
  std::string raw;
  std::string value = info.type != VMDB_SCHEMA_NODE ? ValueText(d, item.path, info, &raw) : "";
  std::string text;
  std::vector<Item> children;
  Expand(d, item.path, item.name, item.level, info, value, &text, &children);
  // The value of a ONEOF names its one live child: with raw "sub", the item "pub" is dropped. An
  // empty raw matches no child, so the node prints as a leaf.
  if (!d->schema && info.type == VMDB_SCHEMA_ONEOF) {
    std::vector<Item> chosen;
    for (const Item &c : children) {
      if (c.name == raw) {
        chosen.push_back(c);
      }
    }
    children.swap(chosen);
  }
  // Expand still reads the type and flags from info, so it can be freed only after the text and
  // children are built.
  Vmdb_FreeSchemaInfo(d->db, &info);
  if (children.empty()) {
    Line(d, item.level, depth, text + ";\n");
    return;
  }
  Line(d, item.level, depth, text + " {\n");
  for (const Item &c : children) {
    DumpNode(d, c, depth + 1);
  }
  Line(d, item.level, depth, "}\n");
}

} // namespace

void VmdbDumpSchemaTo(FILE *out, VmdbCtx *ctx, const char *path, Bool schema) {
  char abs[VMDB_MAX_PATH];
  // Comes before the opening banner, so a bad path prints just the error line.
  VmdbResult r = Vmdb_GetAbsPath(ctx, path, abs);
  if (r < 0) {
    fprintf(out, "error = %d\n", (int)r);
    return;
  }
  Dump d = {out, ctx, Vmdb_GetDb(ctx), schema};
  fputs(schema ? kSchemaBegin : kValuesBegin, out);
  VmdbSchemaInfo info;
  r = Vmdb_GetSchema(d.db, SchemaForm(abs).c_str(), &info);
  if (r < 0) {
    fprintf(out, "error = %d\n", (int)r);
  } else {
    // The dumped node itself is not printed; its children are, at level 0.
    std::string text;
    std::vector<Item> children;
    std::string raw;
    if (!schema && info.type != VMDB_SCHEMA_NODE) {
      // Called for raw alone; the returned text is dropped because this node gets no line.
      ValueText(&d, abs, info, &raw);
    }
    // Starting at -1 puts direct children at level 0. If the path is itself an array, a schema
    // dump goes straight to its template's children, at -1 + 2 = 1.
    Expand(&d, abs, "", -1, info, "", &text, &children);
    Bool oneOf = info.type == VMDB_SCHEMA_ONEOF;
    Vmdb_FreeSchemaInfo(d.db, &info);
    for (const Item &c : children) {
      // The same choice of the live ONEOF branch as in DumpNode, needed again because the starting
      // node doesn't pass through it.
      if (schema || !oneOf || c.name == raw) {
        DumpNode(&d, {c.path, c.name, c.level < 0 ? 0 : c.level}, 0);
      }
    }
  }
  fputs(kEnd, out);
  fflush(out);
}

void VmdbDumpSchema(VmdbCtx *ctx, const char *path, Bool schema) {
  VmdbDumpSchemaTo(stdout, ctx, path, schema);
}

void VmdbDumpMounts(FILE *out, VmdbDb *db) {
  VmdbDb_Lock(db);
  PoolRbTree t;
  VmdbTree(db, db->header->mounts, &t);
  for (PoolRbTreeNode *n = PoolRbTree_First(&t); n != NULL; n = PoolRbTree_Next(&t, n)) {
    // The table stores offsets into the database memory, not pointers.
    VmdbCnx *cnx = (VmdbCnx *)VmdbMem(db, (MemOffset)n->value);
    // Both the hook table and this hook may be missing; the line then ends in empty brackets.
    const char *cnxPath = vmdbCnxHooks != NULL && vmdbCnxHooks->getPath != NULL
                              ? vmdbCnxHooks->getPath(cnx)
                              : NULL;
    // Prints the record's distance from the base of the database memory, the number kept in the
    // mount table.
    fprintf(out, "%s -> 0x%x (%s)\n", PoolRbTree_NodeKey(&t, n),
            (unsigned)((VA)cnx - db->allocator.base), cnxPath != NULL ? cnxPath : "");
  }
  VmdbDb_Unlock(db);
  fflush(out);
}

void VmdbDumpTuples(FILE *out, VmdbDb *db, const char *path) {
  VmdbDb_Lock(db);
  VmdbForRange(db, db->header->tuples, path, [&](const char *key, PoolRbTreeNode *n) {
    const VmdbTuple *tuple = (const VmdbTuple *)VmdbMem(db, VmdbNodeOffset(n));
    const char *v = VmdbText(db, tuple->value);
    const char *shown = VmdbDbShowValue(db, key, v != NULL ? v : "");
    // With no stream the lines go to the log in a SET/UNSET form without versions.
    if (out == NULL) {
      // A tuple can remain in the tree while its value is not set, and such tuples are listed too.
      if (tuple->present) {
        Warning("  SET(%s, %s)\n", key, shown);
      } else {
        Warning("UNSET(%s, %s)\n", key, shown);
      }
    } else {
      fprintf(out, "%s = %s (%" PRId64 ")%s\n", key, shown, (int64)tuple->version,
              tuple->present ? "" : " not set");
    }
    return true;
  });
  VmdbDb_Unlock(db);
  if (out != NULL) {
    fflush(out);
  }
}

void VmdbDumpChanges(FILE *out, VmdbDb *db, const VmdbChange *changes) {
  for (const VmdbChange *c = changes; c != NULL; c = c->next) {
    // Any action other than set and unset is printed as GET.
    const char *op = c->action == VMDB_ACTION_SET     ? "SET"
                     : c->action == VMDB_ACTION_UNSET ? (c->local ? "LOCAL_UNSET" : "UNSET")
                                                      : "GET";
    fprintf(out, "%s %s -> %s (%" PRId64 ") (%d)\n", op, c->path,
            VmdbDbShowValue(db, c->path, c->value != NULL ? c->value : ""), (int64)c->seq,
            (int)c->result);
  }
  fflush(out);
}

void VmdbDumpCallbacks(FILE *out, VmdbDb *db) {
  VmdbDb_Lock(db);
  fprintf(out, "Call back list : \n");
  int total = 0;
  // Contexts are chained by offset, and the loop relies on VmdbMem giving NULL for the 0 that ends
  // the chain.
  for (VmdbCtxRecord *r = (VmdbCtxRecord *)VmdbMem(db, db->header->contexts); r != NULL;
       r = (VmdbCtxRecord *)VmdbMem(db, r->next)) {
    fprintf(out, "On context %p : \n", (void *)r);
    int i = 0;
    for (MemOffset off = r->callbacks; off != 0;) {
      const VmdbCbEntry *e = (const VmdbCbEntry *)VmdbMem(db, off);
      const VmdbCallback *cb = (const VmdbCallback *)VmdbMem(db, e->callback);
      // Taken before the test below, because its continue would otherwise stay on the same entry
      // for ever.
      off = e->next;
      // Removed callbacks can still be linked in the list. Skipping them before i is raised keeps
      // the printed numbers free of gaps and the total to live ones.
      if (cb->removed) {
        continue;
      }
      fprintf(out, "CB %d : %s (%x) \n", i++, VmdbText(db, e->path), (unsigned)cb->flags);
    }
    total += i;
  }
  fprintf(out, "Total number of callbacks = %d\n", total);
  VmdbDb_Unlock(db);
  fflush(out);
}

// Has to skip removed callbacks just as VmdbDumpCallbacks does, so that both give the same total.
int32 VmdbCountCallbacks(VmdbDb *db) {
  VmdbDb_Lock(db);
  int32 total = 0;
  for (VmdbCtxRecord *r = (VmdbCtxRecord *)VmdbMem(db, db->header->contexts); r != NULL;
       r = (VmdbCtxRecord *)VmdbMem(db, r->next)) {
    for (MemOffset off = r->callbacks; off != 0;) {
      const VmdbCbEntry *e = (const VmdbCbEntry *)VmdbMem(db, off);
      total += ((const VmdbCallback *)VmdbMem(db, e->callback))->removed ? 0 : 1;
      off = e->next;
    }
  }
  VmdbDb_Unlock(db);
  return total;
}
