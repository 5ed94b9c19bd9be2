// The ulm XML loader, strict and lenient: whatever the bytes, a load ends with a
// tree or an exception of the library, never a fault, and a failed load frees
// everything once discarded. What our writer makes of a loaded tree loads again
// in strict mode, and from then on writing it is stable (the same length: the
// order of attributes follows the attribute map). The first input byte picks
// the mode and whether line-break text is kept.
#include <memory>
#include <string>

#include "fuzz/fuzzUtil.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmNodeFactory.h"
#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmXmlLoader.h"

// The document, or null when the text does not load.
static ulm::NodeLib::Node *XmlLoaderFuzzLoad(const std::string &text, bool strict, bool keep) {
  std::unique_ptr<ulm::IO::Reader> reader(
      ulm::IO::NewStringReader(text.data(), (int32)text.size()));
  std::unique_ptr<ulm::XMLParseLib::Evaluator> factory(ulm::XMLParseLib::NewNodeFactory());
  std::unique_ptr<ulm::XMLParseLib::Loader> loader(
      ulm::XMLParseLib::NewLoader(reader.get(), factory.get()));
  loader->SetStrict(strict ? TRUE : FALSE);
  loader->SetKeepLineBreakText(keep ? TRUE : FALSE);
  try {
    return loader->Load();
  } catch (ulm::Throwable *thrown) {
    ulm::Caught<> e(thrown);
    loader->Discard();
    return nullptr;
  }
}

static std::string XmlLoaderFuzzWrite(ulm::NodeLib::Node *node, bool indent) {
  std::unique_ptr<ulm::IO::StringWriter> w(ulm::IO::NewStringWriter());
  ulm::NodeLib::WriteNode(w.get(), node, indent ? TRUE : FALSE);
  ulm::StringLib::String s;
  w->GetString(ulm::StringLib::COPY, s);
  return std::string(s.GetChars(), (size_t)s.GetLength());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t mode = fuzz::TakeByte(&data, &size);
  std::string text = fuzz::Bytes(data, size);
  bool strict = (mode & 1) == 0;
  bool keep = (mode & 2) == 0;

  ulm::NodeLib::Node *first = XmlLoaderFuzzLoad(text, strict, keep);
  if (first != nullptr) {
    std::string written = XmlLoaderFuzzWrite(first, false);
    XmlLoaderFuzzWrite(first, true);
    ulm::NodeLib::Node *copy = first->Clone();
    FUZZ_CHECK(XmlLoaderFuzzWrite(copy, false) == written);
    copy->Release();

    ulm::NodeLib::Node *second = XmlLoaderFuzzLoad(written, true, true);
    FUZZ_CHECK(second != nullptr);
    std::string again = XmlLoaderFuzzWrite(second, false);
    ulm::NodeLib::Node *third = XmlLoaderFuzzLoad(again, true, true);
    FUZZ_CHECK(third != nullptr);
    FUZZ_CHECK(XmlLoaderFuzzWrite(third, false).size() == again.size());
    third->Release();
    second->Release();
    first->Release();
  }
  fuzz::EndInput();
  return 0;
}
