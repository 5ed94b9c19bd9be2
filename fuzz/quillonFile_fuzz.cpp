// Object files: whatever a file holds, loading it ends with a status. A loaded
// file is read whole (every value of every element, as a string and as an
// integer, and every group), changed through the value layer, saved and loaded
// again: the save succeeds, the file loads as the same kind of object, and a
// value holding every character the format encodes reads back unchanged.
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/lib/quillon/quillonFile.h"
#include "fuzz/fuzzUtil.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmNodeType.h"

using ulm::NodeLib::Node;

// The element's name as the value layer takes it.
static std::string QuillonFileFuzzName(Node *node) {
  std::string name;
  const char *prefix = node->GetPrefix();
  if (prefix != nullptr && prefix[0] != '\0') {
    name = std::string(prefix) + ":";
  }
  return name + node->GetLocalName();
}

// Every element below the root, each read as a group, a string and an integer
// by its name and index.
static void QuillonFileFuzzReadAll(QuillonFile *file) {
  std::vector<Node *> parents = {QuillonFile_GetRoot(file)};
  while (!parents.empty()) {
    Node *parent = parents.back();
    parents.pop_back();
    for (Node *c = parent->AsElementNode()->GetFirstChild(); c != nullptr;
         c = c->AsElementNode()->GetNextSibling()) {
      if (c->GetType() != ulm::NodeLib::Types().element || c->GetLocalName() == nullptr) {
        continue;
      }
      std::string name = QuillonFileFuzzName(c);
      int32 count = QuillonFile_CountChildren(file, parent, name.c_str());
      for (int32 i = 0; i < count && i < 4; i++) {
        char *s = nullptr;
        QuillonFile_GetString(file, parent, name.c_str(), i, &s);
        free(s);
        int32 n = 0;
        QuillonFile_GetInteger(file, parent, name.c_str(), nullptr, i, &n);
        Node *group = nullptr;
        QuillonFile_GetGroup(file, parent, name.c_str(), i, &group);
      }
      parents.push_back(c);
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch dir;
  std::string path = dir.Write("in.vmtm", data, size);
  QuillonFile *file = nullptr;
  int32 kind = 0;
  if (QuillonFile_Load(nullptr, path.c_str(), &file, &kind) == QUILLON_OK) {
    FUZZ_CHECK(file != nullptr);
    QuillonFileFuzzReadAll(file);

    const std::string value = std::string("<>&'\"\t\n\x01") + "]]>&#x3C;&amp;";
    Node *group = nullptr;
    bool set = false;
    if (QuillonFile_GetOrAddGroup(file, nullptr, "FuzzGroup", &group) == QUILLON_OK) {
      // A "value" of another type in the input is refused, and then not checked.
      set = QuillonFile_SetString(file, group, "value", 0, value.c_str()) == QUILLON_OK;
      QuillonFile_RemoveChild(file, nullptr, "FuzzGroup", 1);
    }
    FUZZ_CHECK(QuillonFile_Save(file) == QUILLON_OK);
    QuillonFile_Release(file);

    QuillonFile *again = nullptr;
    int32 kindAgain = 0;
    FUZZ_CHECK(QuillonFile_Load(nullptr, path.c_str(), &again, &kindAgain) == QUILLON_OK);
    FUZZ_CHECK(kindAgain == kind);
    QuillonFileFuzzReadAll(again);
    if (set) {
      FUZZ_CHECK(QuillonFile_GetGroup(again, nullptr, "FuzzGroup", 0, &group) == QUILLON_OK);
      char *s = nullptr;
      FUZZ_CHECK(QuillonFile_GetString(again, group, "value", 0, &s) == QUILLON_OK);
      FUZZ_CHECK(s != nullptr && value == s);
      free(s);
    }
    QuillonFile_Release(again);
  } else {
    FUZZ_CHECK(file == nullptr);
  }
  fuzz::EndInput();
  return 0;
}
