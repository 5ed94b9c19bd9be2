// The shared sub-schemas ("--shared" of the schema dump, about 43,800 nodes)
// declared into a fresh database: by the declaration runner from the builders'
// tables, against the same nodes given straight to VmdbDecl_Node (aliases with
// VmdbDecl_Alias and VmdbDecl_SetFlags) from a list made beforehand. 100 runs
// each; creating and freeing the database is not timed.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/vmdb/vmdb.h"
#include "lib/vmdbschema/schemaDump.h"

namespace {

// Compares two ways of declaring the same nodes. SharedDecls() has the schema declared once into a
// scratch database, dumps it as tab-separated text in memory and parses the lines back into
// records; DeclareStraight() then replays those records one by one. The list is made before the
// clock starts, so only the replay is timed against the runner. Both benchmarks report how many
// nodes they added, which shows whether the replay builds a tree of the same size.
struct Decl {
  std::string parent;
  std::string name;
  std::string type;
  uint32 flags = 0;
  std::string def;
  std::vector<std::string> words;
  std::string target; // XREF target or alias target, absolute
};

std::vector<std::string> Fields(const std::string &line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) {
    out.push_back(field);
  }
  // getline yields no field after a final separator, so that empty one is added by hand: "a,b,"
  // gives "a", "b" and "". An empty line gives no fields.
  if (!line.empty() && line.back() == sep) {
    out.push_back("");
  }
  return out;
}

// The dump of one declaration, turned back into declarations: parents before
// children, aliases last (their targets complete), alias copies left to them.
std::vector<Decl> SharedDecls() {
  VmdbDb *db = nullptr;
  Vmdb_AllocDb(&db);
  VmdbSchemaDump_Declare(db, "--shared");
  char *text = nullptr;
  size_t size = 0;
  FILE *mem = open_memstream(&text, &size);
  VmdbSchemaDump_Write(db, mem);
  // The stream has to be closed before text and size are read, since open_memstream settles them
  // only on a flush or close; the buffer is then the caller's to free.
  fclose(mem);
  Vmdb_FreeDb(db);
  std::vector<Decl> nodes, aliases;
  std::vector<std::string> copied;
  std::istringstream in(std::string(text, size));
  free(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = Fields(line, '\t');
    // Short lines are padded so that the columns up to f[6] can be read without a check.
    while (f.size() < 7) {
      f.push_back("");
    }
    const std::string &path = f[0];
    bool underAlias = false;
    for (const std::string &a : copied) {
      // Paths end in a slash, so an alias "/a/b/" covers "/a/b/c/" but not "/a/bc/". This relies
      // on the dump listing an alias before the nodes below it.
      underAlias = underAlias || path.compare(0, a.size(), a) == 0;
    }
    if (underAlias) {
      continue;
    }
    Decl d;
    // The search starts before the closing slash. For "/vm/#/name/" (11 characters) it finds the
    // slash at 5, so the parent is "/vm/#/" and the name, 4 characters from 6, is "name".
    size_t cut = path.rfind('/', path.size() - 2);
    d.parent = path.substr(0, cut + 1);
    d.name = path.substr(cut + 1, path.size() - cut - 2);
    d.type = f[1];
    d.flags = (uint32)std::stoul(f[2]);
    d.def = f[3];
    d.words = f[4].empty() ? std::vector<std::string>() : Fields(f[4], ',');
    d.target = d.type == "ALIAS" ? f[6] : f[5];
    if (d.type == "ALIAS") {
      copied.push_back(path);
      aliases.push_back(d);
    } else {
      nodes.push_back(d);
    }
  }
  nodes.insert(nodes.end(), aliases.begin(), aliases.end());
  return nodes;
}

void DeclareStraight(VmdbDb *db, const std::vector<Decl> &decls) {
  // The position of a name is the type number passed to VmdbDecl_Node; ENUM and XREF are handled
  // earlier but must keep their places.
  static const char *const kTypes[] = {"NODE", "STR",  "INT",   "BOOL",
                                       "ENUM", "XREF", "ONEOF", "BIN"};
  for (const Decl &d : decls) {
    const char *def = d.def.empty() ? NULL : d.def.c_str();
    if (d.type == "ALIAS") {
      VmdbDecl_Alias(db, d.parent.c_str(), d.name.c_str(), d.target.c_str());
      VmdbDecl_SetFlags(db, d.parent.c_str(), d.name.c_str(), d.flags);
    } else if (d.type == "XREF") {
      VmdbDecl_Xref(db, d.parent.c_str(), d.name.c_str(), d.flags, d.target.c_str());
    } else if (d.type == "ENUM") {
      // An enum passes its NULL-terminated word list in the type argument; the pointers borrow
      // from d.words, which outlives the call.
      std::vector<const char *> words;
      for (const std::string &w : d.words) {
        words.push_back(w.c_str());
      }
      words.push_back(NULL);
      VmdbDecl_Node(db, d.parent.c_str(), d.name.c_str(), d.flags, (UPtr)words.data(), def);
    } else {
      UPtr type = 0;
      while (type < 8 && d.type != kTypes[type]) {
        type++;
      }
      VmdbDecl_Node(db, d.parent.c_str(), d.name.c_str(), d.flags, type, def);
    }
  }
}

void BM_SharedByRunner(benchmark::State &state) {
  int32 nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VmdbDb *db = nullptr;
    Vmdb_AllocDb(&db);
    int32 before = Vmdb_CountNodes(db, "/", TRUE);
    state.ResumeTiming();
    if (VmdbSchemaDump_Declare(db, "--shared") < 0) {
      state.SkipWithError("declaration failed");
    }
    state.PauseTiming();
    // Subtracting the count of the fresh database leaves only the nodes declared here.
    nodes = Vmdb_CountNodes(db, "/", TRUE) - before;
    Vmdb_FreeDb(db);
    state.ResumeTiming();
  }
  state.counters["nodes"] = nodes;
}
BENCHMARK(BM_SharedByRunner)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_SharedStraightToDecl(benchmark::State &state) {
  const std::vector<Decl> decls = SharedDecls();
  int32 nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VmdbDb *db = nullptr;
    Vmdb_AllocDb(&db);
    int32 before = Vmdb_CountNodes(db, "/", TRUE);
    state.ResumeTiming();
    DeclareStraight(db, decls);
    state.PauseTiming();
    nodes = Vmdb_CountNodes(db, "/", TRUE) - before;
    Vmdb_FreeDb(db);
    state.ResumeTiming();
  }
  state.counters["nodes"] = nodes;
}
BENCHMARK(BM_SharedStraightToDecl)->Iterations(100)->Unit(benchmark::kMicrosecond);

} // namespace
