// The seed maker: writes the seed corpus of every harness with our own writers
// (dictionaries, disk creation, key safe export, the pipe writer, ...), so that
// the seeds are what our programs really write. Each module's folder is emptied
// and written again.
//   makeCorpus <corpus folder> [module...]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzzHooks.h"
#include "fuzz/fuzzKeys.h"
#include "fuzz/fuzzUtil.h"
#include "lib/dict/dictionary.h"

namespace {

// Where one module's seeds go.
class Seeds {
 public:
  explicit Seeds(const std::string &dir) : dir_(dir) {}
  void Add(const std::string &name, const std::string &bytes) {
    std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(fclose(f) == 0);
  }
  void AddFile(const std::string &name, const std::string &path) {
    FUZZ_CHECK(qtest::Exists(path));
    Add(name, qtest::ReadFile(path));
  }

 private:
  std::string dir_;
};

// A dictionary of the kinds of values our programs keep.
Dictionary *SampleDictionary() {
  Dictionary *dict = Dictionary_Create();
  FUZZ_CHECK(Dictionary_LoadFromString(dict,
      "config.version = \"8\"\n"
      "memsize = \"1024\"\n"
      "ide0:0.present = \"TRUE\"\n"
      "ide0:0.fileName = \"disk |22quoted|22.vmdk\"\n"
      "ratio = \"2.5\"\n"
      "tristate = \"default\"\n", 0, FALSE));
  // Quotes, bars and a line break, escaped by the writer.
  const char *name = "Build | host \"one\"\nsecond line";
  Dictionary_Set(dict, &name, DICT_STRING, "displayName");
  return dict;
}

void MakeDictionary(Seeds &seeds) {
  fuzz::Scratch dir;
  Dictionary *dict = SampleDictionary();
  FUZZ_CHECK(Dictionary_Write(dict, dir.Path("plain.cfg").c_str()));
  seeds.AddFile("plain.cfg", dir.Path("plain.cfg"));

  // Kept comments, blank lines and carriage returns are written back as read.
  Dictionary *kept = Dictionary_Create();
  std::string text = "# a comment\r\n\r\n  a = \"1\"  # trailing\r\nb=2\n\nc = \"x|0Ay\"\n";
  std::string in = dir.Write("kept.in", text.data(), text.size());
  FUZZ_CHECK(Dictionary_Load(kept, in.c_str(), 0));
  Dictionary_SetIntFmt(kept, 7, "b");
  Dictionary_SetStringFmt(kept, "new", "added.%d", 1);
  FUZZ_CHECK(Dictionary_Write(kept, dir.Path("kept.cfg").c_str()));
  seeds.AddFile("kept.cfg", dir.Path("kept.cfg"));
  Dictionary_Free(kept);

  // Encrypted, with a plain entry, for the harnesses' key.
  const char *note = "in the clear";
  Dictionary_Set(dict, &note, DICT_STRING | DICT_PLAIN, "plain.note");
  FUZZ_CHECK(Dictionary_Rekey(dict, fuzz::UserKeys()));
  FUZZ_CHECK(Dictionary_Write(dict, dir.Path("encrypted.cfg").c_str()));
  seeds.AddFile("encrypted.cfg", dir.Path("encrypted.cfg"));
  Dictionary_Free(dict);
}

const std::map<std::string, std::function<void(Seeds &)>> &Makers() {
  static const std::map<std::string, std::function<void(Seeds &)>> makers = {
      {"dictionary", MakeDictionary},
  };
  return makers;
}

} // namespace

int main(int argc, char **argv) {
  FuzzHooks_Install();
  if (argc < 2) {
    fprintf(stderr, "usage: %s <corpus folder> [module...]\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  std::vector<std::string> wanted(argv + 2, argv + argc);
  int made = 0;
  for (const auto &maker : Makers()) {
    if (!wanted.empty() &&
        std::find(wanted.begin(), wanted.end(), maker.first) == wanted.end()) {
      continue;
    }
    std::string dir = root + "/" + maker.first;
    qtest::RemoveTree(dir);
    std::filesystem::create_directories(dir);
    Seeds seeds(dir);
    maker.second(seeds);
    fuzz::EndInput();
    printf("%s\n", dir.c_str());
    made++;
  }
  return made > 0 ? 0 : 1;
}
