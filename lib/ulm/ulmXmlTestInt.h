// Helpers for the tests of the ulm node tree and loader: loading a text in one
// mode into a tree or the exception it raised (class, message, place), a short
// text form of a tree for comparisons, and the XML text of a node.
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/ulm/ulmException.h"
#include "lib/ulm/ulmIO.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmNodeFactory.h"
#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmXmlLoader.h"

namespace ulmtest {

// A loaded document, released with the object.
struct Tree {
  // Holds one reference, which the destructor gives back; null for a tree that is empty or was
  // moved from.
  ulm::NodeLib::Node *document = nullptr;
  Tree() = default;
  explicit Tree(ulm::NodeLib::Node *d) : document(d) {}
  // Leaves null behind so that the document is released once. Declaring the moves also removes the
  // implicit copies, which would release it twice.
  Tree(Tree &&other) noexcept : document(other.document) { other.document = nullptr; }
  Tree &operator=(Tree &&other) noexcept {
    // The old document passes to other and is released when that object dies, for the temporary in
    // LoadText at the end of the assignment.
    std::swap(document, other.document);
    return *this;
  }
  ~Tree() {
    if (document != nullptr) {
      document->Release();
    }
  }
};

// After a throw, raised is set and tree stays empty, because the assignment to it never happens.
struct Loaded {
  Tree tree;
  std::string raised; // the class name of what Load raised, or ""
  std::string message;
  // Line and column stay 0 unless the exception is an InputException.
  int line = 0;
  int column = 0;
};

// dynamic_cast also matches derived classes and the first match wins, so a class has to be tested
// before its bases. A class not listed is reported under a listed base, or as "Throwable".
inline std::string ExceptionClass(ulm::Throwable *e) {
  using namespace ulm;
  if (dynamic_cast<XMLParseLib::AttributeException *>(e)) return "AttributeException";
  if (dynamic_cast<XMLParseLib::CloseTagException *>(e)) return "CloseTagException";
  if (dynamic_cast<XMLParseLib::OpenTagException *>(e)) return "OpenTagException";
  if (dynamic_cast<TokenLib::BadCharException *>(e)) return "BadCharException";
  if (dynamic_cast<TokenLib::InputException *>(e)) return "InputException";
  if (dynamic_cast<UnimplementedException *>(e)) return "UnimplementedException";
  if (dynamic_cast<NumberRangeException *>(e)) return "NumberRangeException";
  if (dynamic_cast<IO::EOFException *>(e)) return "EOFException";
  if (dynamic_cast<IO::IOException *>(e)) return "IOException";
  return "Throwable";
}

// Loads the text with a new factory and loader in the given mode.
inline Loaded LoadText(const std::string &text, bool strict = true, bool keepLineBreak = true) {
  Loaded out;
  // Locals are destroyed in reverse order, so the loader goes first, while the reader and the
  // factory it was given still exist.
  std::unique_ptr<ulm::IO::Reader> reader(
      ulm::IO::NewStringReader(text.data(), (int32)text.size()));
  std::unique_ptr<ulm::XMLParseLib::Evaluator> factory(ulm::XMLParseLib::NewNodeFactory());
  std::unique_ptr<ulm::XMLParseLib::Loader> loader(
      ulm::XMLParseLib::NewLoader(reader.get(), factory.get()));
  loader->SetStrict(strict ? TRUE : FALSE);
  loader->SetKeepLineBreakText(keepLineBreak ? TRUE : FALSE);
  try {
    out.tree = Tree(loader->Load());
  } catch (ulm::Throwable *thrown) {
    ulm::Caught<> e(thrown);
    out.raised = ExceptionClass(e.Get());
    out.message = e->GetMessage();
    if (auto *input = dynamic_cast<ulm::TokenLib::InputException *>(e.Get())) {
      out.line = input->GetLine();
      out.column = input->GetColumn();
    }
    // Reached only after a failed load; after a good one the document already belongs to out.tree.
    loader->Discard();
  }
  return out;
}

inline std::string Printable(const std::string &s) {
  std::string out;
  // Going through unsigned char keeps bytes from 128 up positive, so 0xc3 prints as \xc3 and not
  // as a sign-extended number with more digits.
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 32 || c >= 127) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += (char)c;
    }
  }
  return out;
}

// TypeName(tag or value)[name=value ...]{children} with attributes sorted.
inline std::string Describe(ulm::NodeLib::Node *node) {
  using namespace ulm;
  std::string s = node->GetType()->GetName().GetChars();
  const char *tag = node->GetType()->GetTagName(node);
  StringLib::String v;
  node->GetValue(v);
  // A tag name wins over the value. The value is taken by length, so zero bytes inside it reach
  // Printable and show as \x00.
  std::string value = tag != nullptr ? tag : std::string(v.GetChars(), v.GetLength());
  const char *prefix = node->GetPrefix();
  if (prefix != nullptr && prefix[0] != '\0') {
    value = std::string(prefix) + ":" + value;
  }
  s += "(" + Printable(value) + ")";
  StringLib::_StringMapIterator *it = nullptr;
  if (node->GetAttributes(it)) {
    std::unique_ptr<StringLib::_StringMapIterator> owner(it);
    std::vector<std::string> pairs;
    StringLib::String name;
    const char *av = nullptr;
    while (it->Next(name, &av)) {
      pairs.push_back(std::string(name.GetChars(), name.GetLength()) + "=" + av);
    }
    // Sorting makes the text independent of the order in which the iterator delivers the
    // attributes.
    std::sort(pairs.begin(), pairs.end());
    s += "[";
    for (size_t i = 0; i < pairs.size(); i++) {
      s += (i ? " " : "") + pairs[i];
    }
    s += "]";
  }
  NodeLib::Node *c = node->AsElementNode()->GetFirstChild();
  if (c != nullptr) {
    s += "{";
    for (bool first = true; c != nullptr; c = c->AsElementNode()->GetNextSibling()) {
      // Each child is described in full, with its own attributes and children, so the braces nest
      // as deeply as the tree does.
      s += (first ? "" : ",") + Describe(c);
      first = false;
    }
    s += "}";
  }
  return s;
}

// The children of a document, described and joined by ",".
inline std::string DescribeChildren(ulm::NodeLib::Node *node) {
  std::string s;
  for (ulm::NodeLib::Node *c = node->AsElementNode()->GetFirstChild(); c != nullptr;
       c = c->AsElementNode()->GetNextSibling()) {
    // An empty s marks the first child reliably, since Describe returns at least a pair of
    // parentheses.
    s += (s.empty() ? "" : ",") + Describe(c);
  }
  return s;
}

inline std::string XmlText(ulm::NodeLib::Node *node, bool indent = false) {
  std::unique_ptr<ulm::IO::StringWriter> w(ulm::IO::NewStringWriter());
  ulm::NodeLib::WriteNode(w.get(), node, indent ? TRUE : FALSE);
  ulm::StringLib::String s;
  w->GetString(ulm::StringLib::COPY, s);
  return std::string(s.GetChars(), s.GetLength());
}

} // namespace ulmtest
